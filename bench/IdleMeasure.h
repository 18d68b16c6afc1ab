// What the benchmarks measure with: the process's CPU time, how long to stay idle, and whether
// this is a smoke run.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>

namespace qv::bench {

// User and system time of the whole process, every thread included, in seconds.
inline double CpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// QV_BENCH_IDLE_SECONDS shortens the idle measurements for a smoke run; 5 s otherwise.
inline int IdleSeconds() {
  const char* env = std::getenv("QV_BENCH_IDLE_SECONDS");
  return env ? std::max(1, std::atoi(env)) : 5;
}

// A smoke run (QV_BENCH_IDLE_SECONDS at 1 or less) also shortens the throughput benchmarks.
inline bool ShortRun() {
  const char* env = std::getenv("QV_BENCH_IDLE_SECONDS");
  return env && std::atoi(env) <= 1;
}

}  // namespace qv::bench
