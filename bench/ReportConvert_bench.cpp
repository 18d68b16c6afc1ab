// Cost of turning one 24-channel data report into its text line, against std::to_chars of
// the same 24 Doubles in the same run; heap allocations per report are counted too.
#include <benchmark/benchmark.h>

#include <bit>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "AllocationCount.h"
#include "QuietReportHost.h"
#include "api/QV_ReportConvert.h"

namespace {

using namespace qv;
using bench::AllocationCount;

constexpr int kReports = 64;

// 24 growing phase counts per report, as Doubles with range 0 in the top byte (so the
// counter wraps now and then, as a real one does).
std::vector<std::vector<double>> PhaseValues() {
  std::vector<std::vector<double>> all(kReports, std::vector<double>(24));
  for (int r = 0; r < kReports; ++r)
    for (int c = 0; c < 24; ++c) all[r][c] = 1000.0 + r * 4001.123456789 + c * 17.25;
  return all;
}

std::vector<std::string> EspReports(const std::vector<std::vector<double>>& values) {
  std::vector<std::string> reports;
  for (const auto& v : values) {
    std::string rep("\x03\x00", 2);  // phase, 10 ms
    for (double d : v) {
      const uint64_t raw = std::bit_cast<uint64_t>(d);
      for (int i = 0; i < 8; ++i) rep.push_back(static_cast<char>(raw >> (8 * i)));
    }
    reports.push_back(rep);
  }
  return reports;
}

void ReportAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs_per_report"] = benchmark::Counter(
      static_cast<double>(AllocationCount() - before) / static_cast<double>(state.iterations()));
}

// Converts the reports in turn; the first one is converted once before timing so that the
// line and the converter's own buffers have their size already.
void ConvertReports(benchmark::State& state, TQV_PeerType peer, const std::vector<std::string>& reports) {
  bench::QuietReportHost host;
  TConvertSettings settings;
  settings.Peer = peer;
  TReportConverter conv(settings, host);
  std::string line;
  line.reserve(1024);
  size_t k = 0;
  conv.ProcessBinReport(line, reports[0]);
  const uint64_t before = AllocationCount();
  for (auto _ : state) {
    conv.ProcessBinReport(line, reports[k]);
    benchmark::DoNotOptimize(line.data());
    k = (k + 1) % reports.size();
  }
  ReportAllocations(state, before);
}

void BM_ToChars24(benchmark::State& state) {
  const auto values = PhaseValues();
  char buf[24 * 32];
  int k = 0;
  const uint64_t before = AllocationCount();
  for (auto _ : state) {
    char* p = buf;
    for (double d : values[k]) p = std::to_chars(p, buf + sizeof buf, d).ptr;
    benchmark::DoNotOptimize(p);
    k = (k + 1) % kReports;
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_ToChars24);

void BM_EspPhaseLine24(benchmark::State& state) {
  ConvertReports(state, TQV_PeerType::ESP, EspReports(PhaseValues()));
}
BENCHMARK(BM_EspPhaseLine24);

// The ratio itself, with the two measured in alternating blocks of all 64 reports, so that a
// loaded machine slows both alike: "vs_to_chars" is conversion time over to_chars time.
void BM_EspPhaseLine24VsToChars(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto values = PhaseValues();
  const auto reports = EspReports(values);
  bench::QuietReportHost host;
  TConvertSettings settings;
  settings.Peer = TQV_PeerType::ESP;
  TReportConverter conv(settings, host);
  std::string line;
  line.reserve(1024);
  conv.ProcessBinReport(line, reports[0]);
  char buf[24 * 32];
  std::chrono::duration<double> convert{}, toChars{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (const auto& r : reports) {
      conv.ProcessBinReport(line, r);
      benchmark::DoNotOptimize(line.data());
    }
    const auto t1 = Clock::now();
    for (const auto& v : values) {
      char* p = buf;
      for (double d : v) p = std::to_chars(p, buf + sizeof buf, d).ptr;
      benchmark::DoNotOptimize(p);
    }
    const auto t2 = Clock::now();
    convert += t1 - t0;
    toChars += t2 - t1;
  }
  if (toChars.count() > 0) state.counters["vs_to_chars"] = convert / toChars;
}
BENCHMARK(BM_EspPhaseLine24VsToChars);

void BM_SevenBytePhaseLine24(benchmark::State& state) {
  std::vector<std::string> reports;
  for (int r = 0; r < kReports; ++r) {
    std::string rep("\x03\x00", 2);
    for (int c = 0; c < 24; ++c) {
      const uint64_t m = (uint64_t{1} << 44) + uint64_t(r) * 123456789 + uint64_t(c) * 1000;
      rep.push_back(static_cast<char>(0x30 | ((m >> 48) & 0x0F)));
      for (int i = 5; i >= 0; --i) rep.push_back(static_cast<char>(m >> (8 * i)));
    }
    reports.push_back(rep);
  }
  ConvertReports(state, TQV_PeerType::Coldfire, reports);
}
BENCHMARK(BM_SevenBytePhaseLine24);

}  // namespace
