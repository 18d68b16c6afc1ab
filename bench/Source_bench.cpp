// The report path of a source through the exports: the cost of Multi_GetReport beyond the
// conversion, the wake-up latency of a blocking read, and the CPU an idle simulator costs.
#include <benchmark/benchmark.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QuietReportHost.h"
#include "api/MultiSource.h"
#include "api/QV_Source.h"
#include "devices/QV_Report.h"
#include "devices/TestDevice.h"

namespace {

using namespace qv;

// One simulator values report as the simulator thread writes it: start mark, code, value
// count, then eight bytes per value.
std::string DemoValuesReport(int channels) {
  std::string r("\xFB\xFB\xFB\xFB\x09\x00", 6);
  r.push_back(static_cast<char>(channels));
  for (int i = 0; i < channels; ++i) {
    const double v = 1000000.0 + i + 0.123456789;
    char bytes[8];
    std::memcpy(bytes, &v, 8);
    r.append(bytes, 8);
  }
  return r;
}

// A source whose device is a test device of the simulator's kind, so that the simulator
// readers and conversion run on bytes the benchmark puts into its ring.
struct FilledSource {
  int id;
  test::TTestDevice* device;
  std::string report;
  explicit FilledSource(int channels) : id(CreateMultiSource()), report(DemoValuesReport(channels)) {
    auto d = std::make_unique<test::TTestDevice>(TQV_DeviceKind::QV_Simul, TQV_PeerType::unknown, false);
    d->SetDemoData(true);  // what the simulator device sets at its creation
    std::string error;
    d->OpenPort(error);
    device = d.get();
    GetSource(id)->SetActualDevice(std::move(d), true);
  }
  void Fill() {
    std::string block;
    for (int i = 0; i < 2000; ++i) block += report;
    device->Push(block);
  }
};

double ProcessCpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Each thread fetches its own source. Argument 1: meanwhile another thread keeps the API lock
// nearly all the time, as a slow export would. "cpu_us_per_call" is the process's CPU time over
// all calls of all threads.
void BM_GetReportOnFilledRing(benchmark::State& state) {
  static std::vector<std::unique_ptr<FilledSource>>* sources = nullptr;
  static std::atomic<bool> holding{false};
  static std::thread* holder = nullptr;
  static double cpuAtStart = 0;
  if (state.thread_index() == 0) {
    sources = new std::vector<std::unique_ptr<FilledSource>>;
    for (int i = 0; i < state.threads(); ++i) sources->push_back(std::make_unique<FilledSource>(24));
    if (state.range(0)) {
      holding = true;
      holder = new std::thread([] {
        while (holding.load()) {
          ApiLockGuard lock;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
    }
  }
  // Google Benchmark starts the threads' loops together, after thread 0's setup above, and
  // ends them together before the code after the loop.
  char buffer[QV_TEXT_BUFFER_SIZE];
  FilledSource* mine = nullptr;
  for (auto _ : state) {
    if (!mine) {
      mine = (*sources)[static_cast<size_t>(state.thread_index())].get();
      if (state.thread_index() == 0) cpuAtStart = ProcessCpuSeconds();
    }
    if (mine->device->GetBufferAmount() < mine->report.size()) {
      state.PauseTiming();
      mine->Fill();
      state.ResumeTiming();
    }
    if (Multi_GetReport(mine->id, buffer) != QV_Result_Ok || std::strncmp(buffer, "0900;", 5) != 0) {
      state.SkipWithError(buffer);
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    const double calls = static_cast<double>(state.iterations()) * state.threads();
    if (calls > 0) state.counters["cpu_us_per_call"] = (ProcessCpuSeconds() - cpuAtStart) * 1e6 / calls;
    if (holder) {
      holding = false;
      holder->join();
      delete holder;
      holder = nullptr;
    }
    for (auto& s : *sources) GetSource(s->id)->CloseConnection();
    delete sources;
    sources = nullptr;
  }
}
BENCHMARK(BM_GetReportOnFilledRing)
    ->ArgName("api_lock_held")
    ->Arg(0)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_GetReportOnFilledRing)->ArgName("api_lock_held")->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

// Empty fetches, as an application that polls its sources as fast as they answer: each thread
// polls its own "DemoData" source (one report a second, so nearly every call finds nothing).
// Threads on different sources share no order, so the calls per second should grow with the
// threads. Argument 1: the sources share the application's global receive event, which every
// empty read resets. "calls_per_s" counts the calls of all threads over the wall time until the
// last thread ended; "vs_one_thread" is that over the one-thread run with the same argument just
// before in the same process; "cpu_us_per_call" is the process's CPU time per call.
void BM_EmptyFetchScaling(benchmark::State& state) {
  static std::vector<int>* ids = nullptr;
  static double oneThreadRate[2] = {0, 0};
  static double cpuAtStart = 0;
  static std::chrono::steady_clock::time_point wallAtStart;
  static int eventFd = -1;
  const bool globalEvent = state.range(0) != 0;
  if (state.thread_index() == 0) {
    if (globalEvent) {
      eventFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      Multi_ConfigGlobalReceiveEvent(&eventFd, 1);
    }
    ids = new std::vector<int>;
    for (int i = 0; i < state.threads(); ++i) {
      const int id = CreateMultiSource();
      char buffer[QV_TEXT_BUFFER_SIZE] = "DemoData";
      if (Multi_OpenConnection(id, buffer, 0) != QV_Result_Ok) state.SkipWithError(buffer);
      ids->push_back(id);
    }
    if (globalEvent) Multi_ConfigGlobalReceiveEvent(nullptr, 1);  // only for the sources above
  }
  char buffer[QV_TEXT_BUFFER_SIZE];
  int mine = -1;
  for (auto _ : state) {
    if (mine < 0) {
      mine = (*ids)[static_cast<size_t>(state.thread_index())];
      if (state.thread_index() == 0) {
        cpuAtStart = ProcessCpuSeconds();
        wallAtStart = std::chrono::steady_clock::now();
      }
    }
    if (Multi_GetReport(mine, buffer) != QV_Result_Ok) {
      state.SkipWithError(buffer);
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Every thread has left its loop by now.
    const double calls = static_cast<double>(state.iterations()) * state.threads();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallAtStart).count();
    if (calls > 0 && wall > 0) {
      state.counters["cpu_us_per_call"] = (ProcessCpuSeconds() - cpuAtStart) * 1e6 / calls;
      const double rate = calls / wall;
      state.counters["calls_per_s"] = rate;
      double& one = oneThreadRate[globalEvent ? 1 : 0];
      if (state.threads() == 1) one = rate;
      if (one > 0) state.counters["vs_one_thread"] = rate / one;
    }
    for (const int id : *ids) Multi_CloseConnection(id);
    delete ids;
    ids = nullptr;
    if (eventFd >= 0) ::close(eventFd);
    eventFd = -1;
  }
}
BENCHMARK(BM_EmptyFetchScaling)
    ->ArgName("global_event")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

// The conversion alone, on the same report, for the difference.
void BM_ConversionOnly(benchmark::State& state) {
  bench::QuietReportHost host(0);
  TReportConverter converter(TConvertSettings{}, host);
  std::string internal("\x09\x00", 2);
  const std::string values = DemoValuesReport(24).substr(7);
  internal += values;
  std::string line;
  for (auto _ : state) {
    converter.ProcessDemoReport(line, internal);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConversionOnly);

// From a write into the empty receive ring to the return of the blocking read waiting on it.
void BM_BlockingReadWakeUp(benchmark::State& state) {
  test::TTestDevice device(TQV_DeviceKind::QV_Simul, TQV_PeerType::unknown, false);
  device.SetBlockingIO(true);
  device.SetDemoData(true);
  std::string error;
  device.OpenPort(error);
  TQV_ReportDevice reportDevice(device);
  const std::string report = DemoValuesReport(4);
  std::vector<double> latencies;
  for (auto _ : state) {
    std::atomic<bool> reading{false};
    std::chrono::steady_clock::time_point written;
    std::thread writer([&] {
      while (!reading.load()) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(300));  // the reader is waiting by now
      written = std::chrono::steady_clock::now();
      device.Push(report);
    });
    std::string out;
    reading = true;
    TQV_ErrorCode code;
    do {
      code = reportDevice.GetReport(out);
    } while (out.empty() && code == QV_No_Err);
    const auto returned = std::chrono::steady_clock::now();
    writer.join();
    if (code != QV_No_Err) {
      state.SkipWithError(out.c_str());
      break;
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(returned - written).count());
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
}
BENCHMARK(BM_BlockingReadWakeUp)->Iterations(500)->UseRealTime();

// An idle simulator source (one data report a second) polled every 100 ms: the process's CPU
// time over the run, as a share of one core.
void BM_IdleDemoDataCpu(benchmark::State& state) {
  const char* env = std::getenv("QV_BENCH_IDLE_SECONDS");
  const int seconds = env ? std::max(1, std::atoi(env)) : 10;
  for (auto _ : state) {
    const int id = CreateMultiSource();
    char buffer[QV_TEXT_BUFFER_SIZE] = "DemoData";
    Multi_OpenConnection(id, buffer, 0);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
      while (Multi_GetReport(id, buffer) == QV_Result_Ok && buffer[0] != '\0') {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    getrusage(RUSAGE_SELF, &after);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto cpu = [](const rusage& r) {
      return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    state.counters["cpu_percent_of_core"] = 100.0 * (cpu(after) - cpu(before)) / wall;
    Multi_CloseConnection(id);
  }
}
BENCHMARK(BM_IdleDemoDataCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
