// The record road of a UYD source: what Multi_GetReportStruct costs beyond the network-
// instrument library's own get_data, and the heap allocations of the reader and the
// conversion per record (goal 0). The library is the project's test double, loaded by path
// so that the library's by-name load finds it, and always holding a 4-phase record.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "AllocationCount.h"
#include "QuietReportHost.h"
#include "api/MultiSource.h"
#include "api/QV_ReportConvert.h"
#include "devices/QV_Report.h"
#include "network/QV_UYD_Device.h"
#include "rigs/QvmLinkDouble.h"

namespace {

using namespace qv;

using TGetData = uint8_t (*)(int32_t, QvmDataRecord*);

// The double, loaded for the whole run, with its record and the job's configuration.
test::TQvmDouble& Double() {
  static test::TQvmDouble* d = [] {
    auto* dbl = new test::TQvmDouble();
    const QvmDataRecord record = test::QvmPhases(1000, {{1, 0.25}, {2, 0.5}, {3, 0.75}, {4, 0.125}});
    dbl->SetRepeatData(&record);
    QvmConfig job{};
    job.channel_count = 4;
    job.mode = 3;
    job.interval_ms = 100;
    dbl->SetJobConfig(&job);
    return dbl;
  }();
  return *d;
}

// The calling thread's CPU time: on a loaded machine the wall time mostly measures the others.
double ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// CPU ns per call of the double's get_data alone, over n calls.
double DirectGetDataNs(int n) {
  const auto getData = Double().Symbol<TGetData>("get_data");
  QvmDataRecord r{};
  const double start = ThreadCpuNs();
  for (int i = 0; i < n; ++i) {
    getData(7, &r);
    benchmark::DoNotOptimize(r);
  }
  return (ThreadCpuNs() - start) / n;
}

void BM_DoubleGetDataDirect(benchmark::State& state) {
  const auto getData = Double().Symbol<TGetData>("get_data");
  QvmDataRecord r{};
  for (auto _ : state) {
    getData(7, &r);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DoubleGetDataDirect);

void BM_GetReportStructUYD(benchmark::State& state) {
  Double();
  const int id = CreateMultiSource();
  char connection[QV_TEXT_BUFFER_SIZE] = "UYD:/127.0.0.2";
  if (Multi_OpenConnection(id, connection, 0) != QV_Result_Ok) {
    state.SkipWithError(connection);
    return;
  }
  const double direct = DirectGetDataNs(20000);
  TQV_ReportStruct record;
  const uint64_t allocationsBefore = bench::AllocationCount();
  const double start = ThreadCpuNs();
  for (auto _ : state) {
    if (Multi_GetReportStruct(id, &record) != QV_Result_Ok || record.Kind != TQV_ValueKind::Phase) {
      state.SkipWithError("no phase record");
      break;
    }
  }
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  const double perCall = (ThreadCpuNs() - start) / n;
  // CPU ns per call: the double's get_data alone, and what the export adds to it.
  state.counters["direct_get_data_cpu_ns"] = direct;
  state.counters["beyond_direct_cpu_ns"] = perCall - direct;
  state.counters["allocs_per_call_export"] = static_cast<double>(bench::AllocationCount() - allocationsBefore) / n;
  state.SetItemsProcessed(state.iterations());
  Multi_CloseConnection(id);
}
BENCHMARK(BM_GetReportStructUYD);

// The reader and the conversion alone: the UYD device's record, the record reader, and the
// conversion that completes the record.
void BM_UYDReaderAndConversion(benchmark::State& state) {
  Double();
  TQV_UYDDevice device(0, 0, nullptr, true, "127.0.0.2", false);
  device.SetPing([](const std::string&, uint32_t, std::string&) { return true; });
  device.SetSleeper([](uint32_t) {});
  std::string error;
  if (!device.OpenPort(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  TQV_ReportDevice reportDevice(device);
  bench::QuietReportHost host(0);
  TReportConverter converter(TConvertSettings{}, host);
  TQV_ReportStruct record;
  reportDevice.GetReportStruct(record);  // the first record logs the device time once
  const uint64_t allocationsBefore = bench::AllocationCount();
  for (auto _ : state) {
    reportDevice.GetReportStruct(record);
    converter.ProcessUYDreport(record);
    benchmark::DoNotOptimize(record);
  }
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["allocs_per_record"] = static_cast<double>(bench::AllocationCount() - allocationsBefore) / n;
  state.SetItemsProcessed(state.iterations());
  device.ClosePort();
}
BENCHMARK(BM_UYDReaderAndConversion);

}  // namespace
