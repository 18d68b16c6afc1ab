// Cost of logging on the data paths: a closed logger must cost next to nothing; an open one
// one formatted line and one write per call.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/LogUnit.h"

namespace {

void BM_LogOnClosedLogger(benchmark::State& state) {
  const int n = qv::AddLogger();
  for (auto _ : state) qv::Log(n, "TSourceItem[0] report 7000; nothing to see");
}
BENCHMARK(BM_LogOnClosedLogger);

void BM_IsLogOpenOnClosedLogger(benchmark::State& state) {
  const int n = qv::AddLogger();
  for (auto _ : state) benchmark::DoNotOptimize(qv::IsLogOpen(n));
}
BENCHMARK(BM_IsLogOpenOnClosedLogger);

void BM_LogLineToOpenFile(benchmark::State& state) {
  const int n = qv::AddLogger();
  const std::string path = std::filesystem::temp_directory_path().string() + "/qv_bench_log_" +
                           std::to_string(::getpid()) + ".txt";
  // Overwrite mode keeps the file within the default 20 MiB however long the run.
  qv::SetLogLimit(n, qv::TLogLimitType::logOverwrite, 0);
  qv::SetLogFileName(n, path, false);
  const std::string text(80, 'x');
  for (auto _ : state) qv::Log(n, text);
  qv::SetLogFileName(n, "", false);
  std::filesystem::remove(path);
}
BENCHMARK(BM_LogLineToOpenFile);

void BM_LogLineToMemoryRing(benchmark::State& state) {
  const int n = qv::AddLogger();
  qv::SetLogMemoryRing(n, true);
  const std::string text(80, 'x');
  for (auto _ : state) qv::Log(n, text);
  qv::SetLogMemoryRing(n, false);
}
BENCHMARK(BM_LogLineToMemoryRing);

}  // namespace
