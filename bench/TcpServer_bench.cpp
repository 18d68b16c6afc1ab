// The TCP report server's fan-out: 24-channel report lines through TakeDllData to 1, 16 and
// 128 reading receivers on loopback, against a plain loop that sends the same lines to the
// same number of sockets in the same run; the fetch thread's time per report, also with one
// receiver among 16 that stops reading; and GETDATA of an hour file against plain sending of
// its bytes. Receivers are plain sockets drained by one poll thread.
// A short run (QV_BENCH_IDLE_SECONDS=1, as the test script's smoke run sets) sends a tenth.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "IdleMeasure.h"
#include "TestSupport.h"
#include "core/LogUnit.h"
#include "rigs/TcpReceiverRig.h"
#include "tcp_service/QV_TcpServer.h"
#include "tcp_service/StoreData.h"

namespace {

using Clock = std::chrono::steady_clock;
using qv::rig::TRigDataListener;

using qv::bench::ShortRun;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of the calling thread.
double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A 24-channel report line as the conversion writes it (~650 characters).
std::string ReportLine(int n) {
  std::string line = "0900";
  for (int c = 0; c < 24; ++c) {
    std::string v = std::to_string(1000 + n) + "." + std::to_string(100000 + c);
    line += ";" + std::string(26 - v.size(), ' ') + v;
  }
  return line;
}

// Drains a set of sockets on one thread and counts the lines of each. Sockets listed in
// `stalled` are never read.
class TDrain {
 public:
  TDrain(std::vector<int> fds, std::vector<bool> stalled) : FFds(std::move(fds)), FStalled(std::move(stalled)) {
    FCounts = std::make_unique<std::atomic<int64_t>[]>(FFds.size());
    for (size_t i = 0; i < FFds.size(); ++i) FCounts[i] = 0;
    FThread = std::thread([this] { Run(); });
  }
  ~TDrain() {
    FStop = true;
    FThread.join();
  }
  // Lines the slowest reading socket has received.
  int64_t MinCount() const {
    int64_t m = INT64_MAX;
    for (size_t i = 0; i < FFds.size(); ++i)
      if (!FStalled[i]) m = std::min(m, FCounts[i].load());
    return m == INT64_MAX ? 0 : m;
  }
  int64_t TotalReading() const {
    int64_t t = 0;
    for (size_t i = 0; i < FFds.size(); ++i)
      if (!FStalled[i]) t += FCounts[i].load();
    return t;
  }

 private:
  void Run() {
    std::vector<pollfd> p;
    std::vector<size_t> index;
    for (size_t i = 0; i < FFds.size(); ++i)
      if (!FStalled[i]) {
        p.push_back({FFds[i], POLLIN, 0});
        index.push_back(i);
      }
    std::vector<char> buffer(1 << 16);
    while (!FStop) {
      if (::poll(p.data(), p.size(), 20) <= 0) continue;
      for (size_t k = 0; k < p.size(); ++k) {
        if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(p[k].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n <= 0) {
          if (n == 0) p[k].events = 0;
          continue;
        }
        FCounts[index[k]] += std::count(buffer.begin(), buffer.begin() + n, '\n');
      }
    }
  }

  std::vector<int> FFds;
  std::vector<bool> FStalled;
  std::unique_ptr<std::atomic<int64_t>[]> FCounts;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// The harness (not the fetch) keeps at most this many lines ahead of the slowest reading
// receiver, so that the measured throughput is the fan-out's and no queue limit is met.
constexpr int64_t kAhead = 2000;

struct TFanOutResult {
  double Seconds = 0;       // first line handed over until every reading receiver has all
  double FetchSeconds = 0;  // time spent inside TakeDllData (or the plain sends)
  double FetchCpuSeconds = 0;  // the fetch thread's CPU time inside TakeDllData
  int64_t Lost = 0;
  uint64_t Dropped = 0;
};

// clients receivers; the first `stalled` of them never read.
TFanOutResult RunServer(int clients, int stalled, int lines, const std::vector<std::string>& text) {
  qv::test::TTempDir dir("qv_bench_tcp");
  qv::TQV_TcpServer server(-1);
  std::string answer;
  server.SetArchivePath(answer, dir.Path());
  server.StartServer(0);
  std::vector<std::unique_ptr<TRigDataListener>> listeners;
  std::vector<std::unique_ptr<qv::rig::TRigStream>> streams;
  std::vector<int> fds;
  std::vector<bool> isStalled;
  for (int c = 0; c < clients; ++c) {
    listeners.push_back(std::make_unique<TRigDataListener>());
    streams.push_back(std::make_unique<qv::rig::TRigStream>());
    qv::rig::RigRequest(server.BoundPort(), "CONNECT " + listeners.back()->Address());
    listeners.back()->AcceptAuthenticated(*streams.back(), std::string(qv::TcpAuthLine));
    fds.push_back(streams.back()->Fd());
    isStalled.push_back(c < stalled);
  }
  TFanOutResult r;
  {
    TDrain drain(fds, isStalled);
    const auto t0 = Clock::now();
    Clock::duration inFetch{};
    double cpu = 0;
    for (int i = 0; i < lines; ++i) {
      const auto f0 = Clock::now();
      const double c0 = ThreadCpuSeconds();
      server.TakeDllData(text[static_cast<size_t>(i) % text.size()]);
      cpu += ThreadCpuSeconds() - c0;
      inFetch += Clock::now() - f0;
      while (i - drain.MinCount() > kAhead) std::this_thread::yield();
    }
    const int reading = clients - stalled;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (drain.TotalReading() < static_cast<int64_t>(lines) * reading && Clock::now() < deadline)
      std::this_thread::yield();
    r.Seconds = Seconds(Clock::now() - t0);
    r.FetchSeconds = Seconds(inFetch);
    r.FetchCpuSeconds = cpu;
    r.Lost = static_cast<int64_t>(lines) * reading - drain.TotalReading();
  }
  r.Dropped = server.DroppedClients();
  return r;
}

// The same lines written by one loop with one send per line and socket.
TFanOutResult RunPlain(int clients, int lines, const std::vector<std::string>& text) {
  std::vector<std::unique_ptr<TRigDataListener>> listeners;
  std::vector<std::unique_ptr<qv::rig::TRigStream>> streams;
  std::vector<int> senders, fds;
  for (int c = 0; c < clients; ++c) {
    listeners.push_back(std::make_unique<TRigDataListener>());
    senders.push_back(qv::rig::ConnectTcp("127.0.0.1", listeners.back()->Port()));
    streams.push_back(std::make_unique<qv::rig::TRigStream>());
    listeners.back()->Accept(*streams.back());
    fds.push_back(streams.back()->Fd());
  }
  std::vector<std::string> bytes;
  for (const auto& t : text) bytes.push_back(t + "\r\n");
  TFanOutResult r;
  {
    TDrain drain(fds, std::vector<bool>(static_cast<size_t>(clients), false));
    const auto t0 = Clock::now();
    for (int i = 0; i < lines; ++i) {
      const std::string& b = bytes[static_cast<size_t>(i) % bytes.size()];
      for (int fd : senders) (void)::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
      while (i - drain.MinCount() > kAhead) std::this_thread::yield();
    }
    while (drain.TotalReading() < static_cast<int64_t>(lines) * clients) std::this_thread::yield();
    r.Seconds = Seconds(Clock::now() - t0);
    r.FetchSeconds = r.Seconds;
  }
  for (int fd : senders) ::close(fd);
  return r;
}

void BM_FanOut(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int lines = ShortRun() ? 2000 : 20000;
  std::vector<std::string> text;
  for (int i = 0; i < 64; ++i) text.push_back(ReportLine(i));
  TFanOutResult server, plain;
  for (auto _ : state) {
    plain = RunPlain(clients, lines, text);
    server = RunServer(clients, 0, lines, text);
    state.SetIterationTime(server.Seconds);
  }
  const double serverRate = lines / server.Seconds, plainRate = lines / plain.Seconds;
  state.counters["lines_per_s_per_client"] = serverRate;
  state.counters["plain_lines_per_s_per_client"] = plainRate;
  state.counters["server_to_plain"] = serverRate / plainRate;
  // Wall time includes the fetch thread's waits for a core on a loaded machine; its CPU time
  // is the work the fan-out puts on the fetch. Both against the 1 ms top-rate interval.
  state.counters["fetch_us_per_report"] = server.FetchSeconds / lines * 1e6;
  state.counters["fetch_pct_of_1ms"] = server.FetchSeconds / lines * 1e6 / 1000 * 100;
  state.counters["fetch_cpu_us_per_report"] = server.FetchCpuSeconds / lines * 1e6;
  state.counters["fetch_cpu_pct_of_1ms"] = server.FetchCpuSeconds / lines * 1e6 / 1000 * 100;
  state.counters["lost_lines"] = static_cast<double>(server.Lost);
}
BENCHMARK(BM_FanOut)->Arg(1)->Arg(16)->Arg(128)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// One receiver of 16 stops reading: it is dropped at its queue limit; the fetch thread's time
// per report against the run where all 16 read.
void BM_OneStalledAmong16(benchmark::State& state) {
  const int lines = ShortRun() ? 2000 : 30000;
  std::vector<std::string> text;
  for (int i = 0; i < 64; ++i) text.push_back(ReportLine(i));
  TFanOutResult all, stalled;
  for (auto _ : state) {
    all = RunServer(16, 0, lines, text);
    stalled = RunServer(16, 1, lines, text);
    state.SetIterationTime(stalled.Seconds);
  }
  state.counters["fetch_us_all_reading"] = all.FetchSeconds / lines * 1e6;
  state.counters["fetch_us_one_stalled"] = stalled.FetchSeconds / lines * 1e6;
  state.counters["fetch_cpu_us_all_reading"] = all.FetchCpuSeconds / lines * 1e6;
  state.counters["fetch_cpu_us_one_stalled"] = stalled.FetchCpuSeconds / lines * 1e6;
  state.counters["stalled_to_all"] = stalled.FetchSeconds / all.FetchSeconds;
  state.counters["dropped_clients"] = static_cast<double>(stalled.Dropped);
  state.counters["lost_lines_of_readers"] = static_cast<double>(stalled.Lost);
}
BENCHMARK(BM_OneStalledAmong16)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// GETDATA of an hour file (60 records) against sending the file's bytes over one socket.
void BM_GetDataVsPlainSend(benchmark::State& state) {
  const size_t recordBytes = ShortRun() ? 20000 : 400000;
  qv::test::TTempDir dir("qv_bench_getdata");
  qv::TQV_TcpServer server(-1);
  std::string answer;
  server.SetArchivePath(answer, dir.Path());
  server.StartServer(0);
  const std::string root = server.StorePath();
  std::filesystem::create_directories(root);
  const double hour = qv::EncodeDateTime({2026, 12, 14, 10, 0, 0, 0});
  std::string file;
  for (int m = 0; m < 60; ++m) {
    std::string data;
    while (data.size() + 201 <= recordBytes) data += std::string(1, static_cast<char>(200)) + std::string(200, 'x');
    qv::AppendArchiveBlock(file, hour + m / 1440.0, hour + (m + 1) / 1440.0, data);
  }
  std::ofstream(root + std::string(qv::StoreArchivePrefix) + "20261214_100000.dat", std::ios::binary) << file;

  double plainSeconds = 0, getSeconds = 0;
  for (auto _ : state) {
    {
      TRigDataListener l;
      const int fd = qv::rig::ConnectTcp("127.0.0.1", l.Port());
      qv::rig::TRigStream in;
      l.Accept(in);
      std::string got;
      const auto t0 = Clock::now();
      std::thread reader([&] { in.ReadBytes(file.size(), got, 60000); });
      for (size_t off = 0; off < file.size(); off += 65536) {
        const size_t n = std::min<size_t>(65536, file.size() - off);
        (void)::send(fd, file.data() + off, n, MSG_NOSIGNAL);
      }
      reader.join();
      plainSeconds = Seconds(Clock::now() - t0);
      ::close(fd);
    }
    {
      TRigDataListener l;
      qv::rig::TRigStream in;
      qv::rig::RigRequest(server.BoundPort(), "ARCHIVE " + l.Address() + " 20261214_100000");
      l.AcceptAuthenticated(in, std::string(qv::TcpAuthLine));
      std::string got;
      const auto t0 = Clock::now();
      std::thread reader([&] { in.ReadBytes(file.size(), got, 60000); });
      qv::rig::RigRequest(server.BoundPort(), "GETDATA " + l.Address() + " 20261214_100000");
      reader.join();
      getSeconds = Seconds(Clock::now() - t0);
      if (got != file) state.SkipWithError("GETDATA bytes differ from the file");
    }
    state.SetIterationTime(getSeconds);
  }
  state.counters["file_MB"] = static_cast<double>(file.size()) / 1e6;
  state.counters["getdata_MB_per_s"] = static_cast<double>(file.size()) / 1e6 / getSeconds;
  state.counters["plain_MB_per_s"] = static_cast<double>(file.size()) / 1e6 / plainSeconds;
  state.counters["getdata_to_plain"] = plainSeconds / getSeconds;
}
BENCHMARK(BM_GetDataVsPlainSend)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
