// Cost of reading one ESP measurement record through the report device, on the record road
// and on the text road, with the FPGA time checks running. Allocations are counted through a
// replaced global operator new and reported per iteration.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "AllocationCount.h"
#include "core/CircularBuffer.h"
#include "core/QV_CommonTypes.h"
#include "devices/QV_BaseDevice.h"
#include "devices/QV_Report.h"

namespace {

using namespace qv;
using bench::AllocationCount;

// A USB ESP connection whose ring the benchmark fills itself.
class TBenchDevice : public TQV_BaseDevice {
 public:
  TBenchDevice() : TQV_BaseDevice(0, 0, nullptr, true, TQV_DeviceKind::QV_CDC) {
    StorePeerType(TQV_PeerType::ESP);
    SetDirectWrite(true);
  }
  ~TBenchDevice() override { CloseDevice(); }
  bool CheckDeviceClosed() override { return false; }
  bool OpenPort(std::string& errText) override {
    errText.clear();
    return true;
  }
  bool ClosePort() override { return true; }
  bool DeviceWrite(const std::string&) override { return true; }
};

std::string Record(uint8_t type, uint16_t code, int values, std::string_view payload = {}) {
  TQV_BinReport r;
  std::memcpy(r.Magic, "ZRA2", 4);
  r.Type = type;
  r.Code = code;
  if (!payload.empty()) {
    r.Values[0] = static_cast<uint8_t>(payload.size());
    std::memcpy(r.Values + 1, payload.data(), payload.size());
    r.ValueCount = static_cast<uint8_t>((payload.size() + 8) / 8);
  } else {
    for (int i = 0; i < values; ++i) {
      const double v = 1000.0 * i + 0.125;
      std::memcpy(r.Values + 8 * i, &v, 8);
    }
    r.ValueCount = static_cast<uint8_t>(values);
  }
  return r.ToBytes();
}

// A version record, then 24-value measurements every 10 ms; a batch of 2000 covers the
// FPGA time's whole 20 s turn, so batches follow each other without a jump.
template <bool RecordRoad>
void BM_ESPMeasurement24(benchmark::State& state) {
  TBenchDevice dev;
  TQV_ReportDevice rd(dev);
  dev.ReceiveBuffer().WriteString(Record('p', 0x7001, 0, "ZRA2 / 2A 2 / FW: ZRA2-1.14 240826 / HW: 3.1"));
  TQV_ReportStruct rec;
  std::string report;
  report.reserve(512);
  if (RecordRoad) rd.GetReportStruct(rec); else rd.GetReport(report);
  std::string batch;
  for (int i = 0; i < 2000; ++i) batch += Record(0x03, static_cast<uint16_t>(9 + 10 * i), 24);
  uint64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    dev.ReceiveBuffer().WriteString(batch);
    const uint64_t before = AllocationCount();
    state.ResumeTiming();
    for (int i = 0; i < 2000; ++i) {
      if (RecordRoad) {
        rd.GetReportStruct(rec);
        benchmark::DoNotOptimize(rec.Data);
      } else {
        rd.GetReport(report);
        benchmark::DoNotOptimize(report.data());
      }
    }
    allocations += AllocationCount() - before;
  }
  state.SetItemsProcessed(state.iterations() * 2000);
  state.counters["allocs/record"] =
      benchmark::Counter(static_cast<double>(allocations) / 2000.0, benchmark::Counter::kAvgIterations);
}
BENCHMARK_TEMPLATE(BM_ESPMeasurement24, true)->Name("BM_ESPMeasurement24_RecordRoad");
BENCHMARK_TEMPLATE(BM_ESPMeasurement24, false)->Name("BM_ESPMeasurement24_TextRoad");

}  // namespace
