// Ring throughput with one writer and one reader thread, set against a plain memcpy of the same
// bytes in the same run. The counter "vs_memcpy" is ring bytes per second over memcpy bytes per
// second, where memcpy does what the ring must do at least: copy each block in and out
// again. "vs_single_memcpy" sets it against one memcpy of the bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/CircularBuffer.h"

namespace {

constexpr uint32_t kRingSize = 1048576;  // a device's receive ring
constexpr size_t kBytesPerRound = 64u << 20;

// Seconds for memcpy of kBytesPerRound bytes in blocks of blockSize, through a buffer the size
// of the ring, as the ring's own copies would go.
double MemcpySeconds(size_t blockSize, bool copyOut) {
  std::vector<char> src(blockSize, 'a');
  std::vector<char> dst(kRingSize);
  std::vector<char> out(blockSize);
  const auto start = std::chrono::steady_clock::now();
  size_t pos = 0;
  for (size_t done = 0; done < kBytesPerRound; done += blockSize) {
    std::memcpy(dst.data() + pos, src.data(), blockSize);  // in
    if (copyOut) std::memcpy(out.data(), dst.data() + pos, blockSize);
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(dst.data());
    pos = (pos + blockSize) & (kRingSize - 1);
  }
  benchmark::ClobberMemory();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_RingWriterReader(benchmark::State& state) {
  const auto blockSize = static_cast<uint32_t>(state.range(0));
  double ringSeconds = 0;
  double memcpySeconds = 0;
  double singleSeconds = 0;
  for (auto _ : state) {
    qv::TQV_Event dataEvent;
    qv::TQV_Event spaceEvent;
    qv::TCircularBuffer ring(-1, kRingSize, &dataEvent, true);
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
      const std::string block(blockSize, 'a');
      for (size_t sent = 0; sent < kBytesPerRound; sent += blockSize)
        while (!ring.WriteString(block)) spaceEvent.WaitFor(100);
    });
    std::vector<uint8_t> out(blockSize);
    for (size_t got = 0; got < kBytesPerRound;) {
      if (ring.Read(out.data(), blockSize)) {
        got += blockSize;
        spaceEvent.SetEvent();
      } else {
        dataEvent.WaitFor(100);
      }
    }
    writer.join();
    ringSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    memcpySeconds += MemcpySeconds(blockSize, true);
    singleSeconds += MemcpySeconds(blockSize, false);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerRound));
  state.counters["vs_memcpy"] = memcpySeconds / ringSeconds;
  state.counters["vs_single_memcpy"] = singleSeconds / ringSeconds;
}
BENCHMARK(BM_RingWriterReader)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
