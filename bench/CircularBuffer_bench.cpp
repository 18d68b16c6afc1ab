// Ring throughput with one writer and one blocking reader thread, pinned to two cores (or both to
// one core), set against two yardsticks measured in the same run on the same cores:
// - "vs_spin": a minimal lock-free ring whose reader spins, the most that moving the bytes
//   between these two cores allows;
// - "vs_memcpy": one thread copying the same bytes in and out of warm buffers.
// Every buffer is made and touched once before any timing. The wake-up latency of a reader
// waiting on the ring's event comes last, with a bare condition variable's as its yardstick.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/CircularBuffer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kRingSize = 1048576;  // a device's receive ring
constexpr size_t kBytesPerRound = 32u << 20;

// The first two CPUs this process may run on; both the same on a one-CPU machine.
std::pair<int, int> TwoCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  if (cpus.empty()) return {-1, -1};
  return {cpus[0], cpus.size() > 1 ? cpus[1] : cpus[0]};
}

void PinTo(std::thread& t, int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(t.native_handle(), sizeof set, &set);
}

// Runs writer and reader on their cores, both started together; the seconds from the start
// until both ended.
double RunPair(int writerCpu, int readerCpu, const std::function<void()>& writer, const std::function<void()>& reader) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  auto wrap = [&](const std::function<void()>& body) {
    return [&, body] {
      ++ready;
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      body();
    };
  };
  std::thread w(wrap(writer)), r(wrap(reader));
  PinTo(w, writerCpu);
  PinTo(r, readerCpu);
  while (ready.load() < 2) std::this_thread::yield();
  const auto start = Clock::now();
  go.store(true, std::memory_order_release);
  w.join();
  r.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The yardstick ring: one writer, one reader, positions on cache lines of their own, both
// spinning (and yielding now and then, so that two threads on one core still make progress).
class TSpinRing {
 public:
  TSpinRing() : FData(new uint8_t[kRingSize]) { std::memset(FData.get(), 0, kRingSize); }
  void Write(const uint8_t* src, uint32_t n) {
    const uint32_t w = FWrite.load(std::memory_order_relaxed);
    for (int spins = 0; kRingSize - (w - FRead.load(std::memory_order_acquire)) < n; ++spins)
      if (spins % 64 == 63) std::this_thread::yield();
    const uint32_t at = w & (kRingSize - 1), first = std::min(n, kRingSize - at);
    std::memcpy(FData.get() + at, src, first);
    std::memcpy(FData.get(), src + first, n - first);
    FWrite.store(w + n, std::memory_order_release);
  }
  void Read(uint8_t* dst, uint32_t n) {
    const uint32_t r = FRead.load(std::memory_order_relaxed);
    for (int spins = 0; FWrite.load(std::memory_order_acquire) - r < n; ++spins)
      if (spins % 64 == 63) std::this_thread::yield();
    const uint32_t at = r & (kRingSize - 1), first = std::min(n, kRingSize - at);
    std::memcpy(dst, FData.get() + at, first);
    std::memcpy(dst + first, FData.get(), n - first);
    FRead.store(r + n, std::memory_order_release);
  }

 private:
  std::unique_ptr<uint8_t[]> FData;
  alignas(64) std::atomic<uint32_t> FWrite{0};
  alignas(64) std::atomic<uint32_t> FRead{0};
};

// Copying each block into a ring-sized buffer and out again, on one thread.
double MemcpySeconds(std::vector<uint8_t>& ring, const std::string& block, std::vector<uint8_t>& out) {
  const size_t n = block.size();
  const auto start = Clock::now();
  size_t pos = 0;
  for (size_t done = 0; done < kBytesPerRound; done += n) {
    std::memcpy(ring.data() + pos, block.data(), n);
    std::memcpy(out.data(), ring.data() + pos, n);
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(ring.data());
    pos = (pos + n) & (kRingSize - 1);
  }
  benchmark::ClobberMemory();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Arguments: block size; 1 when writer and reader share one core.
void BM_RingWriterReader(benchmark::State& state) {
  const auto blockSize = static_cast<uint32_t>(state.range(0));
  auto [cpuA, cpuB] = TwoCpus();
  if (state.range(1)) cpuB = cpuA;

  qv::TQV_Event dataEvent, spaceEvent;
  qv::TCircularBuffer ring(-1, kRingSize, &dataEvent, true);
  TSpinRing spin;
  const std::string block(blockSize, 'a');
  std::vector<uint8_t> out(blockSize), memcpyRing(kRingSize);
  MemcpySeconds(memcpyRing, block, out);  // warms every buffer the yardstick touches

  auto ringWriter = [&] {
    for (size_t sent = 0; sent < kBytesPerRound; sent += blockSize)
      while (!ring.WriteString(block)) spaceEvent.WaitFor(100);
  };
  auto ringReader = [&] {
    std::vector<uint8_t> got(blockSize);
    for (size_t done = 0; done < kBytesPerRound;) {
      if (ring.Read(got.data(), blockSize)) {
        done += blockSize;
        spaceEvent.SetEvent();
      } else {
        dataEvent.WaitFor(100);
      }
    }
  };
  auto spinWriter = [&] {
    for (size_t sent = 0; sent < kBytesPerRound; sent += blockSize)
      spin.Write(reinterpret_cast<const uint8_t*>(block.data()), blockSize);
  };
  auto spinReader = [&] {
    std::vector<uint8_t> got(blockSize);
    for (size_t done = 0; done < kBytesPerRound; done += blockSize) spin.Read(got.data(), blockSize);
  };
  RunPair(cpuA, cpuB, ringWriter, ringReader);  // warms the ring's storage
  RunPair(cpuA, cpuB, spinWriter, spinReader);

  double ringSeconds = 0, spinSeconds = 0, memcpySeconds = 0;
  for (auto _ : state) {
    const double seconds = RunPair(cpuA, cpuB, ringWriter, ringReader);
    state.SetIterationTime(seconds);
    ringSeconds += seconds;
    spinSeconds += RunPair(cpuA, cpuB, spinWriter, spinReader);
    memcpySeconds += MemcpySeconds(memcpyRing, block, out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerRound));
  state.counters["vs_spin"] = spinSeconds / ringSeconds;
  state.counters["vs_memcpy"] = memcpySeconds / ringSeconds;
  state.counters["spin_GBps"] = static_cast<double>(state.iterations() * kBytesPerRound) / spinSeconds / 1e9;
}
BENCHMARK(BM_RingWriterReader)
    ->ArgNames({"block", "same_core"})
    ->Args({64, 0})
    ->Args({4096, 0})
    ->Args({64, 1})
    ->Args({4096, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void ReportPercentiles(benchmark::State& state, std::vector<double>& latencies) {
  std::sort(latencies.begin(), latencies.end());
  if (latencies.empty()) return;
  state.counters["p50_us"] = latencies[latencies.size() / 2];
  state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
}

// From a write into the empty ring to the return of a reader that waited on the ring's event,
// writer and reader on two cores.
void BM_RingWakeUp(benchmark::State& state) {
  const auto [cpuA, cpuB] = TwoCpus();
  qv::TQV_Event dataEvent;
  qv::TCircularBuffer ring(-1, kRingSize, &dataEvent, true);
  const std::string block(64, 'a');
  std::vector<double> latencies;
  latencies.reserve(1000);
  for (auto _ : state) {
    std::atomic<bool> waiting{false};
    Clock::time_point written;
    auto writer = [&] {
      while (!waiting.load()) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(300));  // the reader sleeps by now
      written = Clock::now();
      ring.WriteString(block);
    };
    Clock::time_point woke;
    auto reader = [&] {
      uint8_t got[64];
      waiting = true;
      while (!ring.Read(got, sizeof got)) dataEvent.WaitFor(1000);
      woke = Clock::now();
    };
    RunPair(cpuA, cpuB, writer, reader);
    latencies.push_back(std::chrono::duration<double, std::micro>(woke - written).count());
  }
  ReportPercentiles(state, latencies);
}
BENCHMARK(BM_RingWakeUp)->Iterations(500)->UseRealTime();

// The yardstick for the wake-up: a bare condition variable hand-off between the same two cores,
// what the system itself takes to wake a sleeping thread.
void BM_CondVarWakeUp(benchmark::State& state) {
  const auto [cpuA, cpuB] = TwoCpus();
  std::vector<double> latencies;
  latencies.reserve(1000);
  for (auto _ : state) {
    std::mutex lock;
    std::condition_variable cond;
    bool ready = false;
    std::atomic<bool> waiting{false};
    Clock::time_point written, woke;
    auto writer = [&] {
      while (!waiting.load()) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(300));  // the reader sleeps by now
      written = Clock::now();
      {
        std::lock_guard<std::mutex> g(lock);
        ready = true;
      }
      cond.notify_one();
    };
    auto reader = [&] {
      std::unique_lock<std::mutex> g(lock);
      waiting = true;
      while (!ready) cond.wait_for(g, std::chrono::seconds(1));
      woke = Clock::now();
    };
    RunPair(cpuA, cpuB, writer, reader);
    latencies.push_back(std::chrono::duration<double, std::micro>(woke - written).count());
  }
  ReportPercentiles(state, latencies);
}
BENCHMARK(BM_CondVarWakeUp)->Iterations(500)->UseRealTime();

}  // namespace
