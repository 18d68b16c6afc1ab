// TCP report sources end to end over loopback, each against a limit measured in the same run:
// - live: lines/s a "TCP:" source delivers (server fan-out, receiver, ring, reader, GetReport)
//   against GetReport of the same lines from a TCP source's ring filled beforehand;
// - archive: items/s an "ARCHIVE:" source delivers of an hour file against the store's loader
//   reading that file;
// - idle: process CPU of an open TCP source without data, polled every 100 ms, in percent of
//   one core over QV_BENCH_IDLE_SECONDS (10 by default).
// A short run (QV_BENCH_IDLE_SECONDS=1, as the test script's smoke run sets) moves a tenth.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "IdleMeasure.h"
#include "TestSupport.h"
#include "api/MultiSource.h"
#include "api/QV_Source.h"
#include "devices/TestDevice.h"
#include "tcp_service/QV_TcpServer.h"
#include "tcp_service/StoreData.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qv;

using qv::bench::ShortRun;

int IdleSeconds() {
  const char* env = std::getenv("QV_BENCH_IDLE_SECONDS");
  const int s = env ? std::atoi(env) : 10;
  return s > 0 ? s : 10;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double ProcessCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// An 8-channel measurement line as the conversion writes it.
std::string ReportLine(int n) {
  std::string line = "0900";
  for (int c = 0; c < 8; ++c) {
    std::string v = std::to_string(1000 + n % 1000) + "." + std::to_string(100000 + c);
    line += ";" + std::string(26 - v.size(), ' ') + v;
  }
  return line;
}

// A server of its own on a free port, its store in a scratch directory.
struct TServer {
  TServer() {
    std::string answer;
    server.SetArchivePath(answer, dir.Path());
    server.StartServer(0);
    std::filesystem::create_directories(server.StorePath());
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(server.BoundPort()); }
  test::TTempDir dir{"qv_tcpsrc_bench"};
  TQV_TcpServer server{-1, TTcpServerLimits{}};
};

bool OpenSource(TSourceItem& source, const std::string& connection, bool blocking = false) {
  std::string text = connection;
  return OpenSourceConnection(source, text, blocking, false) == QV_No_Err;
}

// The server stays at most Window lines ahead of the reader, so that no queue limit drops
// one; the reader lets it go on every WindowStep lines.
constexpr int64_t Window = 2000;
constexpr int64_t WindowStep = 250;

void BM_LiveVsPrefilledRing(benchmark::State& state) {
  const int lines = ShortRun() ? 2000 : 20000;
  double liveSeconds = 0, ringSeconds = 0;
  int64_t received = 0;
  // Built beforehand on both sides: only the moving of the lines is timed.
  std::vector<std::string> reportLines;
  for (int i = 0; i < lines; ++i) reportLines.push_back(ReportLine(i));
  for (auto _ : state) {
    // Live: the server hands each line to its receivers as the serving source's fetch does.
    {
      TServer s;
      TSourceItem source{CreateMultiSource(), nullptr, true};
      // An application's blocking fetch: it sleeps on the receive event while nothing is there.
      if (!OpenSource(source, "TCP:" + s.Address(), true)) {
        state.SkipWithError("TCP source did not open");
        return;
      }
      // Neither side spins: on a busy machine a spinning thread takes the core that the
      // sender or the receiver needs.
      std::atomic<int64_t> got{0};
      const auto start = Clock::now();
      std::thread producer([&] {
        for (int i = 0; i < lines; ++i) {
          for (int64_t seen = got.load(); i - seen > Window; seen = got.load()) got.wait(seen);
          s.server.TakeDllData(reportLines[static_cast<size_t>(i)]);
        }
      });
      std::string text;
      int64_t time = 0;
      const auto deadline = Clock::now() + std::chrono::seconds(60);
      while (got.load() < lines && Clock::now() < deadline) {
        if (source.GetReport(text, time) != QV_No_Err) break;
        if (text.empty()) continue;
        if ((got.fetch_add(1) + 1) % WindowStep == 0) got.notify_one();
      }
      liveSeconds = Seconds(Clock::now() - start);
      received = got.load();
      // A reader that stopped early must not leave the server waiting.
      got = std::numeric_limits<int64_t>::max() / 2;
      got.notify_one();
      producer.join();
      source.CloseConnection();
    }
    // The same lines from a ring filled beforehand, through the same reader and GetReport.
    {
      TSourceItem source{CreateMultiSource(), nullptr, true};
      auto device = std::make_unique<test::TTestDevice>(TQV_DeviceKind::QV_TCP_Device, TQV_PeerType::unknown);
      test::TTestDevice* d = device.get();
      std::string err;
      d->OpenPort(err);
      source.SetActualDevice(std::move(device), true);
      std::string text;
      int64_t time = 0;
      int done = 0;
      const auto start = Clock::now();
      for (int i = 0; i < lines;) {
        // Filled in batches that fit the ring; only the reading is timed.
        const auto pause = Clock::now();
        for (int k = 0; k < 1000 && i + k < lines; ++k) {
          const std::string& line = reportLines[static_cast<size_t>(i + k)];
          d->Push("\x01" + std::to_string(line.size()) + "\x02" + line);
        }
        const auto resume = Clock::now();
        i += 1000;
        while (done < i && done < lines && source.GetReport(text, time) == QV_No_Err && !text.empty()) ++done;
        ringSeconds -= Seconds(resume - pause);
      }
      ringSeconds += Seconds(Clock::now() - start);
      if (done != lines) state.SkipWithError("prefilled ring did not deliver every line");
    }
    state.SetIterationTime(liveSeconds);
  }
  state.counters["lines"] = lines;
  state.counters["received"] = static_cast<double>(received);
  state.counters["tcp_lines_per_s"] = lines / liveSeconds;
  state.counters["ring_lines_per_s"] = lines / ringSeconds;
  state.counters["tcp_to_ring"] = ringSeconds / liveSeconds;
}
BENCHMARK(BM_LiveVsPrefilledRing)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// An hour of time stamps, one record per minute, and one record after the end time so that
// the source ends at once after the last wanted record.
void BM_ArchiveVsLoader(benchmark::State& state) {
  const int perMinute = ShortRun() ? 100 : 1000;
  const TDateTime hour = EncodeDateTime({2026, 12, 14, 10, 0, 0, 0});
  double sourceSeconds = 0, loaderSeconds = 0;
  int64_t items = 0, loaded = 0;
  for (auto _ : state) {
    TServer s;
    std::string file;
    for (int m = 0; m < 60; ++m) {
      TStoreDataRecord r;
      r.StartTime = hour + m / 1440.0;
      r.EndTime = r.StartTime + 1 / 1440.0;
      for (int k = 0; k < perMinute; ++k) {
        const uint32_t v = static_cast<uint32_t>((m * perMinute + k) * 10);
        r.Data += std::string("\x06\x70\x15", 3);
        for (int b = 3; b >= 0; --b) r.Data.push_back(static_cast<char>(v >> (8 * b)));
      }
      file += EncodeStoreRecord(r);
    }
    const std::string path = s.server.StorePath() + std::string(StoreArchivePrefix) + MakeStoreFileName(hour);
    std::ofstream(path, std::ios::binary) << file;

    TSourceItem source{CreateMultiSource(), nullptr, true};
    const auto start = Clock::now();
    if (!OpenSource(source, "ARCHIVE:" + s.Address() + " 20261214_100000;20261214_105830")) {
      state.SkipWithError("archive source did not open");
      return;
    }
    std::string text;
    int64_t time = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline) {
      const TQV_ErrorCode code = source.GetReport(text, time);
      if (code == QV_Err_EndOfFile) break;
      if (code == QV_No_Err && !text.empty()) ++items;
    }
    sourceSeconds = Seconds(Clock::now() - start);
    source.CloseConnection();

    const auto loadStart = Clock::now();
    std::vector<TStoreDataRecord> records;
    TStoreDataLoader(-1).ReadRecords(path, records, -1);
    for (const auto& r : records)
      for (size_t pos = 0; pos < r.Data.size(); pos += 1 + static_cast<uint8_t>(r.Data[pos])) ++loaded;
    loaderSeconds = Seconds(Clock::now() - loadStart);
    state.SetIterationTime(sourceSeconds);
  }
  // 59 of the 60 minutes lie before the end time.
  state.counters["items_delivered"] = static_cast<double>(items);
  state.counters["items_expected"] = 59.0 * perMinute;
  state.counters["source_items_per_s"] = static_cast<double>(items) / sourceSeconds;
  state.counters["loader_items_per_s"] = static_cast<double>(loaded) / loaderSeconds;
  state.counters["source_to_loader"] = (static_cast<double>(items) / sourceSeconds) / (static_cast<double>(loaded) / loaderSeconds);
}
BENCHMARK(BM_ArchiveVsLoader)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_IdleTcpSource(benchmark::State& state) {
  const int seconds = IdleSeconds();
  double cpuPercent = 0;
  for (auto _ : state) {
    TServer s;
    TSourceItem source{CreateMultiSource(), nullptr, true};
    if (!OpenSource(source, "TCP:" + s.Address())) {
      state.SkipWithError("TCP source did not open");
      return;
    }
    std::string text;
    int64_t time = 0;
    const double cpu0 = ProcessCpuSeconds();
    const auto start = Clock::now();
    for (int i = 0; i < seconds * 10; ++i) {
      source.GetReport(text, time);
      std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * (i + 1)));
    }
    const double wall = Seconds(Clock::now() - start);
    cpuPercent = (ProcessCpuSeconds() - cpu0) / wall * 100;
    state.SetIterationTime(wall);
    source.CloseConnection();
  }
  state.counters["cpu_pct_of_core"] = cpuPercent;
}
BENCHMARK(BM_IdleTcpSource)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
