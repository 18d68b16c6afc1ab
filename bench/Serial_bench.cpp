// Serial ESP instruments: the CPU an open, idle connection costs, how long closing takes
// against the 600 ms read time-out, and the record assembly of ESPRead fed from memory against
// memcpy of the same bytes in the same run.
#include "IdleMeasure.h"
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "core/CircularBuffer.h"
#include "rigs/SerialInstrument.h"
#include "usb_serial/QV_SerialDevice.h"

namespace {

using namespace qv;

// A device whose generation the benchmark sets, so that ESPRead runs on the benchmark's thread.
class TBenchSerial : public TQV_SerialDevice {
 public:
  using TQV_SerialDevice::TQV_SerialDevice;
  void MakeEsp() { StorePeerType(TQV_PeerType::ESP); }
};

using qv::bench::CpuSeconds;

// Opens an ESP instrument streaming every intervalMs; the device reads it on its thread.
bool OpenEsp(test::TPty& pty, test::TEspInstrument& esp, std::unique_ptr<TQV_SerialDevice>& dev,
             const std::string& lockDir, int intervalMs) {
  dev = std::make_unique<TQV_SerialDevice>(0, 0, nullptr, true, pty.SlavePath());
  TQV_SerialDevice::TEnvironment env;
  env.LockDir = lockDir;
  dev->SetEnvironment(env);
  dev->SetBlockingIO(true);
  std::string error;
  if (!dev->OpenPort(error)) return false;
  esp.Start(intervalMs);
  std::string d;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (dev->GetPeerType() != TQV_PeerType::ESP && std::chrono::steady_clock::now() < end) dev->DeviceRead(d, 1);
  return dev->GetPeerType() == TQV_PeerType::ESP;
}

// An instrument sending a record every 100 ms, read by an application that polls every
// 100 ms: process CPU over QV_BENCH_IDLE_SECONDS (10 by default) in percent of one core.
// The goal is below 1 %.
void BM_SerialEspIdleCpu(benchmark::State& state) {
  const char* env = std::getenv("QV_BENCH_IDLE_SECONDS");
  const int seconds = env ? std::max(1, std::atoi(env)) : 10;
  test::TTempDir dir("qv_serial_bench");
  for (auto _ : state) {
    test::TPty pty;
    test::TEspInstrument esp(pty);
    std::unique_ptr<TQV_SerialDevice> dev;
    if (!OpenEsp(pty, esp, dev, dir.Path(), 100)) {
      state.SkipWithError("open failed");
      return;
    }
    const double cpu0 = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::string d;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
      dev->ReceiveBuffer().ReadAnsiString(d, dev->ReceiveBuffer().GetAmount());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["cpu_percent_of_core"] = 100.0 * (CpuSeconds() - cpu0) / wall;
    dev.reset();
    esp.Stop();
  }
}
BENCHMARK(BM_SerialEspIdleCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Closing an open ESP connection (stop command, thread ended, port and lock released) while
// the instrument streams every 10 ms: the 99th percentile against the 600 ms read time-out.
// The goal is a ratio below 0.1.
void BM_SerialEspCloseLatency(benchmark::State& state) {
  test::TTempDir dir("qv_serial_bench");
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    test::TPty pty;
    test::TEspInstrument esp(pty);
    std::unique_ptr<TQV_SerialDevice> dev;
    const bool ok = OpenEsp(pty, esp, dev, dir.Path(), 10);
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("open failed");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    dev->ClosePort();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    state.PauseTiming();
    dev.reset();
    esp.Stop();
    state.ResumeTiming();
  }
  std::sort(ms.begin(), ms.end());
  const double p99 = ms.empty() ? 0 : ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["p99_ms"] = p99;
  state.counters["p99_of_read_timeout"] = p99 / 600.0;
}
BENCHMARK(BM_SerialEspCloseLatency)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

// A stream of one-value measurements, as the line would deliver it.
std::string Stream(size_t records) {
  std::string s;
  uint32_t ptr = 0x100;
  for (size_t i = 0; i < records; ++i) {
    s += test::EspMeasurement(ptr);
    ptr = test::EspNextPtr(ptr, 1);
  }
  return s;
}

// ESPRead assembling records from memory into the receive ring, in bytes per second.
void BM_ESPReadAssembly(benchmark::State& state) {
  const std::string stream = Stream(4096);
  size_t at = 0;
  TBenchSerial dev(-1, 0, nullptr, true, "/nonexistent");
  TQV_SerialDevice::TEnvironment env;
  env.ReadSource = [&](uint8_t* buffer, size_t n) {
    if (at >= stream.size()) at = 0;
    n = std::min(n, stream.size() - at);
    std::memcpy(buffer, stream.data() + at, n);
    at += n;
    return n;
  };
  dev.SetEnvironment(env);
  dev.MakeEsp();
  std::string sink;
  for (auto _ : state) {
    for (int i = 0; i < 4096; ++i) dev.ESPRead();
    dev.ReceiveBuffer().ReadAnsiString(sink, dev.ReceiveBuffer().GetAmount());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_ESPReadAssembly);

// The limit of the same run: copying the same bytes.
void BM_ESPReadAssemblyMemcpyLimit(benchmark::State& state) {
  const std::string stream = Stream(4096);
  std::string out(stream.size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), stream.data(), stream.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_ESPReadAssemblyMemcpyLimit);

}  // namespace
