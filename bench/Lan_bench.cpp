// LAN instruments over loopback against the emulator: the data path per record against a plain
// recv loop of the same bytes, one command against a bare connect-exchange-close, and the CPU
// an idle source costs. Ratios are computed against limits measured in the same run.
#include "IdleMeasure.h"
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "api/MultiSource.h"
#include "core/LogUnit.h"
#include "core/QV_CommonTypes.h"
#include "devices/QV_Report.h"
#include "network/QV_NetworkDevice.h"
#include "platform/Socket.h"
#include "rigs/LanEmulator.h"

namespace {

using namespace qv;
using rig::LanEmulator;

constexpr int kRecords = 2000;

void InitOnce() {
  static const bool done = [] {
    InitializeLogUnit();
    InitializeNetworkUnit();
    return true;
  }();
  (void)done;
}

using qv::bench::CpuSeconds;

// The stream the emulator would send: a version message, then 24-value measurements.
std::string Records(LanEmulator& emu, int n) {
  std::string all;
  for (int i = 0; i < n; ++i) all += emu.NextItem();
  return all;
}

// Plain loopback: the same bytes written by one thread and read back by a recv loop.
double RecvLoopSeconds(const std::string& bytes) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  const auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fds[0], bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  });
  char buffer[65536];
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::recv(fds[1], buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  writer.join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fds[0]);
  ::close(fds[1]);
  return s;
}

std::unique_ptr<TQV_NetworkDevice> OpenDevice(LanEmulator& emu) {
  InitOnce();
  auto d = std::make_unique<TQV_NetworkDevice>(AddLogger(), 1, nullptr, false, emu.Ip(), "");
  d->SetPingFunction([](const std::string&, uint32_t, std::string& r) {
    r = "ok";
    return true;
  });
  std::string err;
  if (!d->OpenPort(err)) return nullptr;
  return d;
}

// ns per record from the data connection through the report device, and the ratio to a plain
// recv loop of the same bytes.
void BM_LanDataPathPerRecord(benchmark::State& state) {
  LanEmulator emu(LanEmulator::Generation::ESP);
  emu.SetIntervalMs(0);  // the test sends the stream itself
  emu.SetValueCount(24);
  if (!emu.Start()) return state.SkipWithError("emulator");
  auto d = OpenDevice(emu);
  if (!d) return state.SkipWithError("open");
  // The version message first: the generation is known before the report device chooses.
  emu.SendData(emu.NextItem());
  for (int i = 0; i < 1000 && d->GetPeerType() != TQV_PeerType::ESP; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  TQV_ReportDevice report(*d);
  double device = 0, plain = 0;
  int64_t records = 0;
  for (auto _ : state) {
    const std::string bytes = Records(emu, kRecords);
    const auto start = std::chrono::steady_clock::now();
    emu.SendData(bytes);
    int got = 0;
    TQV_ReportStruct rec;
    for (int idle = 0; got < kRecords - 1 && idle < 20000;) {
      if (report.GetReportStruct(rec) == QV_No_Err && rec.Kind != TQV_ValueKind::None && rec.ReportCode < 0x7000) {
        ++got;
      } else if (d->GetBufferAmount() == 0) {
        ++idle;
        std::this_thread::yield();
      }
    }
    device += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    plain += RecvLoopSeconds(bytes);
    records += got;
  }
  state.counters["ns_per_record"] = records ? 1e9 * device / static_cast<double>(records) : 0;
  state.counters["ratio_to_recv_loop"] = plain > 0 ? device / plain : 0;
  d->ClosePort();
}
BENCHMARK(BM_LanDataPathPerRecord)->Unit(benchmark::kMillisecond)->UseRealTime();

// One command to the emulator against a bare connect, one-byte exchange and close.
void BM_LanCommand(benchmark::State& state) {
  LanEmulator emu(LanEmulator::Generation::ColdFire);
  emu.SetIntervalMs(0);
  if (!emu.Start()) return state.SkipWithError("emulator");
  auto d = OpenDevice(emu);
  if (!d) return state.SkipWithError("open");
  // The bare exchange: a listener that answers one byte with one byte.
  TTcpServer echo;
  TTcpServerHandlers h;
  h.OnExecute = [](const std::shared_ptr<TTcpConnection>& c) {
    std::string b;
    if (c->Socket().Read(b, 1, 1000) == TSocketStatus::Ok) c->Socket().WriteAll(b, 1000);
  };
  int error = 0;
  if (!echo.Start("127.0.0.1", 0, h, &error, nullptr)) return state.SkipWithError("echo");
  double command = 0, bare = 0;
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    d->SendServerCmd(std::string(1, '\x24'));
    auto t1 = std::chrono::steady_clock::now();
    TSocket s;
    s.Connect("127.0.0.1", echo.Port(), 1000);
    s.WriteAll("x", 1000);
    std::string b;
    s.Read(b, 1, 1000);
    s.Close();
    auto t2 = std::chrono::steady_clock::now();
    command += std::chrono::duration<double>(t1 - t0).count();
    bare += std::chrono::duration<double>(t2 - t1).count();
    ++n;
  }
  state.counters["command_us"] = n ? 1e6 * command / static_cast<double>(n) : 0;
  state.counters["ratio_to_bare_exchange"] = bare > 0 ? command / bare : 0;
  d->ClosePort();
}
BENCHMARK(BM_LanCommand)->Unit(benchmark::kMicrosecond)->UseRealTime();

// An open LAN source through the exports, a record a second (or the top rate, a record per
// ms fetched every 10 ms), polled: the process's CPU over the run as a share of one core.
void LanSourceCpu(benchmark::State& state, int intervalMs, int pollMs) {
  const char* env = std::getenv("QV_BENCH_IDLE_SECONDS");
  const int seconds = env ? std::max(1, std::atoi(env)) : 10;
  LanEmulator emu(LanEmulator::Generation::ESP);
  emu.SetIntervalMs(intervalMs);
  emu.SetValueCount(24);
  if (!emu.Start()) return state.SkipWithError("emulator");
  for (auto _ : state) {
    const int id = CreateMultiSource();
    char buffer[QV_TEXT_BUFFER_SIZE] = {};
    emu.Ip().copy(buffer, sizeof buffer - 1);
    if (Multi_OpenConnection(id, buffer, 0) != QV_Result_Ok) return state.SkipWithError(buffer);
    const double before = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    int64_t lines = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
      while (Multi_GetReport(id, buffer) == QV_Result_Ok && buffer[0] != '\0') ++lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["cpu_percent_of_core"] = 100.0 * (CpuSeconds() - before) / wall;
    state.counters["lines"] = static_cast<double>(lines);
    Multi_CloseConnection(id);
  }
}
void BM_LanIdleSourceCpu(benchmark::State& state) { LanSourceCpu(state, 1000, 100); }
void BM_LanTopRateSourceCpu(benchmark::State& state) { LanSourceCpu(state, 1, 10); }
BENCHMARK(BM_LanIdleSourceCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_LanTopRateSourceCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Waits until the device has placed one more item than before; false after 10 s.
bool WaitPlaced(TQV_NetworkDevice& d, uint32_t before) {
  for (int i = 0; i < 100000 && d.GetBufferAmount() <= before; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
  return d.GetBufferAmount() > before;
}

// From a refused test request (the instrument forgot the log-on) to the first data after the
// reopen, against a plain open and first data of the same emulator.
void BM_LanReconnectTime(benchmark::State& state) {
  LanEmulator emu(LanEmulator::Generation::ColdFire);
  emu.SetSilent(true);
  if (!emu.Start()) return state.SkipWithError("emulator");
  double reconnect = 0, open = 0;
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto plain = OpenDevice(emu);
    if (!plain || !emu.SendData(emu.NextItem()) || !WaitPlaced(*plain, 0)) return state.SkipWithError("plain open");
    auto t1 = std::chrono::steady_clock::now();
    plain.reset();

    std::atomic<uint64_t> clock{1000};
    InitOnce();
    auto d = std::make_unique<TQV_NetworkDevice>(AddLogger(), 1, nullptr, false, emu.Ip(), "");
    d->SetPingFunction([](const std::string&, uint32_t, std::string& r) {
      r = "ok";
      return true;
    });
    d->SetTickSource([&] { return clock.load(); });
    d->SetReceivedSec(1);
    std::string err, data;
    if (!d->OpenPort(err)) return state.SkipWithError("open");
    emu.ForgetLogOns();
    clock += 10001;
    d->DeviceRead(data, 1);  // starts the test request
    d->WaitTestEnded(10000);
    auto t2 = std::chrono::steady_clock::now();
    clock += 10001;
    d->DeviceRead(data, 1);  // refused: logs on again
    for (int i = 0; i < 10000 && !emu.DataConnected(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (!d->GetPortIsOpened() || !emu.SendData(emu.NextItem()) || !WaitPlaced(*d, 0)) return state.SkipWithError("reconnect");
    auto t3 = std::chrono::steady_clock::now();
    d.reset();
    open += std::chrono::duration<double>(t1 - t0).count();
    reconnect += std::chrono::duration<double>(t3 - t2).count();
    ++n;
  }
  state.counters["reconnect_ms"] = n ? 1e3 * reconnect / static_cast<double>(n) : 0;
  state.counters["open_ms"] = n ? 1e3 * open / static_cast<double>(n) : 0;
  state.counters["ratio_to_open"] = open > 0 ? reconnect / open : 0;
}
BENCHMARK(BM_LanReconnectTime)->Unit(benchmark::kMillisecond)->UseRealTime();

// A silent instrument (the data connection kept, nothing sent) read every 100 ms on the real
// clock: the recovery cycles through its test requests and reconnects. The process's CPU over
// the run as a share of one core.
void BM_LanRecoveryCycleCpu(benchmark::State& state) {
  const char* env = std::getenv("QV_BENCH_IDLE_SECONDS");
  const int seconds = env ? std::max(1, std::atoi(env)) : 60;
  LanEmulator emu(LanEmulator::Generation::ColdFire);
  emu.SetSilent(true);
  emu.SetIntervalMs(1000);
  if (!emu.Start()) return state.SkipWithError("emulator");
  for (auto _ : state) {
    auto d = OpenDevice(emu);
    if (!d) return state.SkipWithError("open");
    d->SetReceivedSec(1);
    const double before = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::string data;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
      d->DeviceRead(data, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["cpu_percent_of_core"] = 100.0 * (CpuSeconds() - before) / wall;
    state.counters["test_requests"] = static_cast<double>(emu.CountRequests("TRYBABY"));
    state.counters["log_ons"] = static_cast<double>(emu.CountRequests("CONNECT"));
  }
}
BENCHMARK(BM_LanRecoveryCycleCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
