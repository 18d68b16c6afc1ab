// The measuring-data store: the writer against plain writes of the same bytes, the cost of
// AddData on the report fetch over an hour of data, and the loader against plain reads.
// A short run (QV_BENCH_IDLE_SECONDS=1, as the test script's smoke run sets) scales the
// amounts down a hundredfold.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "IdleMeasure.h"
#include "TestSupport.h"
#include "core/SysHelpers.h"
#include "platform/Clock.h"
#include "tcp_service/StoreData.h"
#include "tcp_service/TcpProtocol.h"

namespace {

using Clock = std::chrono::steady_clock;

using qv::bench::ShortRun;

std::atomic<int64_t> GNowUs{0};
int64_t FakeRealtimeUs() { return GNowUs.load(std::memory_order_relaxed); }
const qv::TClockHooks GHooks{nullptr, &FakeRealtimeUs, nullptr, nullptr};
// 2026-12-14 10:00:00 UTC.
constexpr int64_t StartUs = 1797242400LL * 1000000;

std::string Item200() {
  std::string s(200, 'x');
  s[0] = static_cast<char>(199);
  return s;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Minute records of itemsPerMinute 200-byte items: the store's writer (AddData on this thread,
// then Flush) against one plain write per record of the same bytes into the same directory.
void BM_StoreWriterVsPlainWrite(benchmark::State& state) {
  const int minutes = 20;
  const int itemsPerMinute = ShortRun() ? 600 : 60000;
  const std::string item = Item200();
  std::string record;
  qv::AppendArchiveBlock(record, 46000.0, 46000.1, std::string(static_cast<size_t>(itemsPerMinute) * 200, 'x'));
  double plainSeconds = 0, storeSeconds = 0;
  for (auto _ : state) {
    qv::test::TTempDir dir("qv_bench_store");
    {
      const auto t0 = Clock::now();
      const int fd = ::open(dir.File("plain.dat").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      for (int m = 0; m < minutes; ++m) benchmark::DoNotOptimize(::write(fd, record.data(), record.size()));
      ::close(fd);
      plainSeconds += Seconds(Clock::now() - t0);
    }
    GNowUs = StartUs;
    qv::SetClockHooks(&GHooks);
    {
      qv::TStoreDataClass store(-1, dir.Path());
      store.SetEnabled(true);
      const int64_t stepUs = 60000000 / itemsPerMinute;
      const auto t0 = Clock::now();
      for (int m = 0; m < minutes; ++m)
        for (int i = 0; i < itemsPerMinute; ++i) {
          store.AddData(item);
          GNowUs += stepUs;
        }
      store.AddData(item);  // ends the last minute
      store.Flush(600000);
      storeSeconds += Seconds(Clock::now() - t0);
    }
    qv::SetClockHooks(nullptr);
  }
  const double bytes = static_cast<double>(record.size()) * minutes * static_cast<double>(state.iterations());
  state.counters["plain_MBps"] = bytes / plainSeconds / 1e6;
  state.counters["store_MBps"] = bytes / storeSeconds / 1e6;
  state.counters["store_to_plain"] = plainSeconds / storeSeconds;
}
BENCHMARK(BM_StoreWriterVsPlainWrite)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// AddData as the report fetch calls it: an hour of 200-byte items at 1000 a second (60 minute
// switches and an hour switch); the time of each call.
void BM_AddDataOverAnHour(benchmark::State& state) {
  const int perSecond = ShortRun() ? 10 : 1000;
  const int64_t calls = 3600LL * perSecond + perSecond * 2;
  const std::string item = Item200();
  std::vector<float> ns;
  ns.reserve(static_cast<size_t>(calls));
  for (auto _ : state) {
    qv::test::TTempDir dir("qv_bench_add");
    GNowUs = StartUs;
    qv::SetClockHooks(&GHooks);
    {
      qv::TStoreDataClass store(-1, dir.Path());
      store.SetEnabled(true);
      const int64_t stepUs = 1000000 / perSecond;
      for (int64_t i = 0; i < calls; ++i) {
        const auto t0 = Clock::now();
        store.AddData(item);
        ns.push_back(static_cast<float>(std::chrono::duration<double, std::nano>(Clock::now() - t0).count()));
        GNowUs += stepUs;
      }
      state.counters["dropped_minutes"] = static_cast<double>(store.DroppedRecords());
      state.PauseTiming();
      store.Flush(600000);
      state.ResumeTiming();
    }
    qv::SetClockHooks(nullptr);
  }
  std::sort(ns.begin(), ns.end());
  const double p50 = ns[ns.size() / 2];
  const double p999 = ns[std::min(ns.size() - 1, ns.size() * 999 / 1000)];
  state.counters["p50_ns"] = p50;
  state.counters["p99_9_ns"] = p999;
  state.counters["max_ns"] = ns.back();
  state.counters["p99_9_percent_of_1ms"] = p999 / 1e6 * 100.0;
}
BENCHMARK(BM_AddDataOverAnHour)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Streaming an hour file record by record against plain reads of it in 1 MiB pieces.
void BM_LoaderVsPlainRead(benchmark::State& state) {
  const size_t recordData = ShortRun() ? 12000 : 1200000;
  qv::test::TTempDir dir("qv_bench_load");
  const std::string file = dir.File("hour.dat");
  {
    std::string hour;
    for (int m = 0; m < 60; ++m) qv::AppendArchiveBlock(hour, 46000.0 + m / 1440.0, 46000.0 + (m + 1) / 1440.0, std::string(recordData, 'x'));
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    benchmark::DoNotOptimize(::write(fd, hour.data(), hour.size()));
    ::close(fd);
  }
  double plainSeconds = 0, loaderSeconds = 0;
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    auto t0 = Clock::now();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
    plainSeconds += Seconds(Clock::now() - t0);
    t0 = Clock::now();
    qv::TStoreFileReader reader(-1);
    reader.Open(file);
    qv::TStoreDataRecord r;
    size_t n = 0;
    while (reader.Next(r)) n += r.Data.size();
    benchmark::DoNotOptimize(n);
    loaderSeconds += Seconds(Clock::now() - t0);
  }
  state.counters["loader_to_plain"] = plainSeconds / loaderSeconds;
}
BENCHMARK(BM_LoaderVsPlainRead)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// A server with storage off serving 200 ended hours one after another: its work per hour
// (settling the hour and finding its file) in a store of 10,000 hour files, against the same
// 200 hours in a store that holds only them. The ratio stays near 1 when an hour is looked up by
// its own names rather than found in a listing of the root.
void BM_StorageOffHourLookup(benchmark::State& state) {
  const int served = ShortRun() ? 20 : 200;
  const int stored = ShortRun() ? 1000 : 10000;
  const double hour = 1.0 / 24;
  const double first = qv::EncodeDateTime({2025, 6, 1, 0, 0, 0, 0});
  const int step = stored / served;
  // count hour files, one every step hours from the first.
  const auto writeHours = [&](const std::string& root, int count, int every) {
    std::string record;
    qv::AppendArchiveBlock(record, first, first + 1.0 / 1440, std::string(30, 'x'));
    for (int h = 0; h < count; ++h) {
      const std::string name =
          root + "/" + std::string(qv::StoreArchivePrefix) + qv::MakeStoreFileName(first + h * every * hour);
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      benchmark::DoNotOptimize(::write(fd, record.data(), record.size()));
      ::close(fd);
    }
  };
  const auto serve = [&](const std::string& root) {
    qv::TStoreDataClass store(-1, root);  // storage off, as the server makes it
    const auto t0 = Clock::now();
    for (int h = 0; h < served; ++h) {
      // Spread over the store, as a reader of a long range asks.
      const double t = first + h * step * hour;
      std::string reason;
      if (!store.SettleHour(t, 5000, &reason) || !store.ArchiveFileExists(t)) state.SkipWithError(reason.c_str());
    }
    return Seconds(Clock::now() - t0);
  };
  double largeSeconds = 0, smallSeconds = 0;
  qv::test::TTempDir large("qv_bench_off_large"), small("qv_bench_off_small");
  writeHours(large.Path(), stored, 1);
  writeHours(small.Path(), served, step);
  for (auto _ : state) {
    largeSeconds += serve(large.Path());
    smallSeconds += serve(small.Path());
  }
  const double n = static_cast<double>(state.iterations()) * served;
  state.counters["ms_per_hour_10000_files"] = largeSeconds / n * 1e3;
  state.counters["ms_per_hour_200_files"] = smallSeconds / n * 1e3;
  state.counters["large_to_small"] = largeSeconds / smallSeconds;
}
BENCHMARK(BM_StorageOffHourLookup)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
