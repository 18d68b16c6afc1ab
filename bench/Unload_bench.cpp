// What the unload of the built library costs with thousands of sources created: idle, and with
// a few of them open (simulators). The limit, measured in the same run, is what a close thread
// per source costs by itself: starting and joining that many threads side by side.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "IdleMeasure.h"

namespace {

const std::string kLibrary = std::string(QV_BINARY_DIR) + "/lib/libqv_linux_aarch64.so";

int Sources() { return qv::bench::ShortRun() ? 300 : 3000; }

// Seconds that dlclose took after `sources` were created and `open` of them opened DemoData.
double UnloadSeconds(benchmark::State& state, int sources, int open) {
  void* lib = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    state.SkipWithError(dlerror());
    return 0;
  }
  auto create = reinterpret_cast<int32_t (*)()>(dlsym(lib, "CreateMultiSource"));
  auto openConnection = reinterpret_cast<int32_t (*)(int32_t, char*, int32_t)>(dlsym(lib, "Multi_OpenConnection"));
  for (int i = 0; i < sources; ++i) create();
  for (int id = 1; id <= open; ++id) {
    char connection[1024] = "DemoData";
    if (openConnection(id, connection, 0) != 1) state.SkipWithError(connection);
  }
  const auto start = std::chrono::steady_clock::now();
  dlclose(lib);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The limit: `count` threads started and joined side by side, as a close thread per source.
double ThreadsSeconds(int count) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<pthread_t> threads(static_cast<size_t>(count));
  for (auto& t : threads) pthread_create(&t, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
  for (auto& t : threads) pthread_join(t, nullptr);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Unload(benchmark::State& state, int open) {
  double unload = 0, limit = 0;
  for (auto _ : state) {
    unload += UnloadSeconds(state, Sources(), open);
    limit += ThreadsSeconds(Sources());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["sources"] = Sources();
  state.counters["dlclose_ms"] = 1000.0 * unload / n;
  state.counters["thread_per_source_ms"] = 1000.0 * limit / n;
  state.counters["ratio_to_thread_per_source"] = limit > 0 ? unload / limit : 0;
}

void BM_UnloadIdleSources(benchmark::State& state) { Unload(state, 0); }
BENCHMARK(BM_UnloadIdleSources)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_UnloadWithFourOpen(benchmark::State& state) { Unload(state, 4); }
BENCHMARK(BM_UnloadWithFourOpen)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
