// Cost of the record path per report: cutting a binary record and turning it into the
// internal report, and printing a 24-value record as its application text. Allocations are
// counted through a replaced global operator new and reported per iteration.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "AllocationCount.h"
#include "core/QV_CommonTypes.h"

namespace {

using namespace qv;
using bench::AllocationCount;

// Layout: "ZRA2", type byte 0x09, value count 24, ten fixed header bytes, then 24 host-order
// doubles. Value i is 1000*i + 0.125 (value 3 is 3000.125), so the record is 4+1+1+10+192 = 208
// bytes.
std::string MeasurementRecord() {
  std::string b = "ZRA2";
  b += static_cast<char>(0x09);
  b += static_cast<char>(24);
  b += std::string("\x34\x12\x05\x00\x00\x00\x10\x00\x30\x00", 10);
  for (int i = 0; i < 24; ++i) {
    const double v = 1000.0 * i + 0.125;
    char raw[8];
    std::memcpy(raw, &v, 8);
    b.append(raw, 8);
  }
  return b;
}

// kAvgIterations divides the total allocation difference by the iteration count. For example, 2000
// allocations over 1000 iterations report 2.
void CountAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs/iter"] = benchmark::Counter(static_cast<double>(AllocationCount() - before),
                                                     benchmark::Counter::kAvgIterations);
}

void TextLoop(benchmark::State& state, const TQV_ReportStruct& rec) {
  std::string out;
  // Reserved before `before` is read, so this allocation stays out of the count and the loop
  // reuses the capacity.
  out.reserve(1024);
  const TFormatSettings fs{};
  const uint64_t before = AllocationCount();
  for (auto _ : state) {
    rec.ToText(out, fs);
    benchmark::DoNotOptimize(out.data());
  }
  CountAllocations(state, before);
}

void BM_BinRecordParseAndLegacyReport(benchmark::State& state) {
  const std::string bytes = MeasurementRecord();
  TQV_BinReport r;
  std::string legacy;
  // Reserved ahead of the count for the same reason, so only allocations inside the parse or
  // conversion are counted.
  legacy.reserve(BinReportMaxSize * 2 + 2);
  const uint64_t before = AllocationCount();
  for (auto _ : state) {
    // The same bytes are parsed every iteration, so `r` is overwritten with identical content each
    // time.
    const bool ok = r.ParseFromBytes(bytes);
    r.ToLegacyReport(legacy, true);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(legacy.data());
  }
  CountAllocations(state, before);
}
BENCHMARK(BM_BinRecordParseAndLegacyReport);

void BM_BinRecordParse(benchmark::State& state) {
  const std::string bytes = MeasurementRecord();
  TQV_BinReport r;
  const uint64_t before = AllocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.ParseFromBytes(bytes));
    // ClobberMemory makes the writes into `r` count as observed, so the parse cannot be dropped.
    benchmark::ClobberMemory();
  }
  CountAllocations(state, before);
}
BENCHMARK(BM_BinRecordParse);

void BM_PhaseRecordToText24(benchmark::State& state) {
  TQV_ReportStruct rec;
  TQV_Phase phases[24];
  TQV_Decimals dec{};
  for (int i = 0; i < 24; ++i) {
    // The second member cycles 0, -0.123456789, -0.246913578, and the decimals cycle 7 to 11.
    phases[i] = TQV_Phase{123456789 + i, -0.123456789 * (i % 3)};
    dec[i] = static_cast<uint8_t>(7 + i % 5);
  }
  rec.SetPhases(0x1000, 24, phases);
  rec.SetDecimals(dec);
  TextLoop(state, rec);
}
BENCHMARK(BM_PhaseRecordToText24);

void BM_DoubleRecordToText24(benchmark::State& state) {
  TQV_ReportStruct rec;
  double values[24];
  // The values run 0.123456, 1000.123456, up to 23000.123456.
  for (int i = 0; i < 24; ++i) values[i] = 1000.0 * i + 0.123456;
  rec.SetDoubles(0x2000, 24, values);
  TextLoop(state, rec);
}
BENCHMARK(BM_DoubleRecordToText24);

}  // namespace
