// The memory of an application that runs for weeks with several sources at once, accelerated:
// two simulator sources read as text and as records, a looping replay of a recording, a source
// whose TCP report server stores and serves its reports, a "TCP:" source reading that server
// live, an "ARCHIVE:" source opened and read back again and again, commands, and sources closed
// and reopened all the time. It reports the resident size at the start, after the cycles and
// after closing everything; QV_SOAK_SECONDS sets the length (a long run also prints a line of
// figures every QV_SOAK_REPORT_SECONDS, 30 by default), a smoke run takes a few seconds.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "IdleMeasure.h"
#include "qv_multisource.h"
#include "core/SysHelpers.h"
#include "tcp_service/StoreData.h"

namespace {

double ResidentMb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

size_t MappingCount() {
  std::ifstream maps("/proc/self/maps");
  size_t n = 0;
  for (std::string line; std::getline(maps, line);) ++n;
  return n;
}

// What the allocator holds from the system (arenas and mapped chunks) and what is in use of it.
void HeapMb(double& held, double& used) {
  const struct mallinfo2 m = mallinfo2();
  held = static_cast<double>(m.arena + m.hblkhd) / (1024.0 * 1024.0);
  used = static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

int Seconds(const char* name, int fallback) {
  const char* env = std::getenv(name);
  return env ? std::max(1, std::atoi(env)) : fallback;
}

bool Open(int32_t id, const std::string& connection) {
  char buffer[1024] = {};
  connection.copy(buffer, sizeof buffer - 1);
  return Multi_OpenConnection(id, buffer, 0) == QV_Result_Ok;
}

// A thread that fetches one source the whole run, as text lines or as records; a closed source
// answers at once, so it waits a little between empty fetches.
class TFetcher {
 public:
  TFetcher(int32_t id, bool records) : FId(id), FRecords(records), FThread([this] { Run(); }) {}
  ~TFetcher() {
    FStop = true;
    FThread.join();
  }
  uint64_t Lines() const { return FLines.load(); }

 private:
  void Run() {
    char text[1024];
    alignas(8) unsigned char record[QV_REPORT_RECORD_SIZE];
    while (!FStop.load()) {
      bool got = false;
      if (FRecords) {
        got = Multi_GetReportStruct(FId, record) == QV_Result_Ok && record[0] != 0;
      } else {
        got = Multi_GetReport(FId, text) == QV_Result_Ok && text[0] != '\0';
      }
      if (got)
        ++FLines;
      else
        usleep(2000);
    }
  }
  const int32_t FId;
  const bool FRecords;
  std::atomic<bool> FStop{false};
  std::atomic<uint64_t> FLines{0};
  std::thread FThread;
};

// An ended hour in the server's store, as its store writes one: 60 records of 50 items.
constexpr int kArchiveItems = 3000;
void PlantArchiveHour(const std::string& store) {
  const qv::TDateTime hourStart = qv::EncodeDateTime({2025, 6, 1, 10, 0, 0, 0});
  std::string file;
  int next = 0;
  for (int m = 0; m < 60; ++m) {
    qv::TStoreDataRecord r;
    r.StartTime = hourStart + m / 1440.0;
    r.EndTime = hourStart + (m + 1) / 1440.0;
    for (int k = 0; k < kArchiveItems / 60; ++k) {
      const std::string text = "item " + std::to_string(next++);
      r.Data += static_cast<char>(text.size() + 2);
      r.Data += std::string("\x70\x40", 2) + text;
    }
    file += qv::EncodeStoreRecord(r);
  }
  std::ofstream(store + std::string(qv::StoreArchivePrefix) + qv::MakeStoreFileName(hourStart), std::ios::binary) << file;
}

// Opens the planted hour, reads it to its end (or a bound), closes it. end: how the reading
// ended (the opening's error text, or the fetch's last answer).
uint64_t ReadArchive(int32_t id, uint16_t port, std::string& end) {
  char text[1024] = {};
  const std::string connection = "ARCHIVE:127.0.0.1:" + std::to_string(port) + " 20250601_100000;20250601_110000";
  connection.copy(text, sizeof text - 1);
  if (Multi_OpenConnection(id, text, 0) != QV_Result_Ok) {
    end = std::string("opening: ") + text;
    return 0;
  }
  uint64_t lines = 0;
  for (int empty = 0; empty < 500 && lines <= kArchiveItems;) {
    const int32_t r = Multi_GetReport(id, text);
    if (r != QV_Result_Ok) {  // the end of the archive data
      end = std::to_string(r) + ": " + text;
      break;
    }
    if (text[0] == '\0') {
      ++empty;
      usleep(2000);
    } else {
      ++lines;
    }
  }
  Multi_CloseConnection(id);
  return lines;
}

void BM_LongRunMemory(benchmark::State& state) {
  const bool smoke = qv::bench::ShortRun() || !std::getenv("QV_SOAK_SECONDS");
  const int runSeconds = smoke ? 6 : Seconds("QV_SOAK_SECONDS", 60);
  const int reportSeconds = Seconds("QV_SOAK_REPORT_SECONDS", 30);
  // Accelerated: what the application does every few minutes happens every few seconds.
  const int reopenSeconds = 2, archiveSeconds = 3, commandSeconds = 1;
  char scratchPattern[] = "/tmp/qv_soak_XXXXXX";
  const std::string scratch = mkdtemp(scratchPattern) ? scratchPattern : "/tmp";

  for (auto _ : state) {
    const double rssStart = ResidentMb();
    const int32_t text = CreateMultiSource(), records = CreateMultiSource(), replay = CreateMultiSource(),
                  served = CreateMultiSource(), live = CreateMultiSource(), archive = CreateMultiSource();
    Multi_SetOutputPath(text, scratch.c_str());
    Open(text, "DemoData");
    Open(records, "DemoData");
    std::vector<char> archiveRoot(scratch.begin(), scratch.end());
    archiveRoot.push_back('\0');
    Multi_SetupArchive(served, archiveRoot.data());
    Multi_EnableArchive(served, 1);
    uint16_t port = 0;
    Multi_StartTcpServer(served, &port);
    PlantArchiveHour(scratch + "/" + std::to_string(port) + "/");
    Open(served, "DemoData");
    auto fetchers = std::make_unique<std::vector<std::unique_ptr<TFetcher>>>();
    for (const auto& [id, asRecords] : {std::pair{text, false}, std::pair{records, true}, std::pair{replay, false},
                                        std::pair{served, false}, std::pair{live, false}})
      fetchers->push_back(std::make_unique<TFetcher>(id, asRecords));
    // A recording of the text source to replay in a loop.
    Multi_StartSaveReportData(text, "soak");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Multi_StopSaveReportData(text);
    std::string recording;
    if (FILE* p = popen(("ls " + scratch + "/*_soak_QV_ReportData.txt 2>/dev/null").c_str(), "r")) {
      char line[1024] = {};
      if (fgets(line, sizeof line, p)) recording = std::string(line, strcspn(line, "\n"));
      pclose(p);
    }
    Open(replay, recording + " LOOP_FOR_EVER WAIT_INTERVAL");
    Open(live, "TCP:127.0.0.1:" + std::to_string(port));
    const double rssRunning = ResidentMb();

    const auto began = std::chrono::steady_clock::now();
    auto elapsed = [&] {
      return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count());
    };
    uint64_t reopens = 0, archiveReads = 0, archiveLines = 0, commands = 0;
    std::string archiveEnd;
    int nextReopen = reopenSeconds, nextArchive = archiveSeconds, nextCommand = commandSeconds, nextReport = 0;
    const int32_t reopened[] = {text, records, replay, live};
    for (int now = 0; now < runSeconds; now = elapsed()) {
      if (now >= nextReport) {
        double held = 0, used = 0;
        HeapMb(held, used);
        std::fprintf(stderr, "soak t=%ds reopens=%llu archive_reads=%llu rss=%.1fMB heap_held=%.1fMB heap_used=%.1fMB maps=%zu\n",
                     now, static_cast<unsigned long long>(reopens), static_cast<unsigned long long>(archiveReads),
                     ResidentMb(), held, used, MappingCount());
        nextReport += reportSeconds;
      }
      if (now >= nextCommand) {
        char command[] = {'\x01', '\x02'};
        Multi_SendCommand(text, command, 2);
        ++commands;
        nextCommand += commandSeconds;
      }
      if (now >= nextReopen) {
        const int32_t id = reopened[reopens % 4];
        Multi_CloseConnection(id);
        const std::string connection = id == replay ? recording + " LOOP_FOR_EVER WAIT_INTERVAL"
                                       : id == live ? "TCP:127.0.0.1:" + std::to_string(port)
                                                    : std::string("DemoData");
        Open(id, connection);
        ++reopens;
        nextReopen += reopenSeconds;
      }
      if (now >= nextArchive) {
        archiveLines += ReadArchive(archive, port, archiveEnd);
        ++archiveReads;
        nextArchive += archiveSeconds;
      }
      usleep(100000);
    }
    const double rssCycled = ResidentMb();
    std::string lines;
    for (const auto& f : *fetchers) lines += (lines.empty() ? "" : "/") + std::to_string(f->Lines());
    std::fprintf(stderr, "soak lines fetched (text/records/replay/served/live): %s; the last archive reading ended with %s\n",
                 lines.c_str(), archiveEnd.c_str());
    fetchers.reset();
    for (const int32_t id : {text, records, replay, live, served, archive}) Multi_CloseConnection(id);
    Multi_StopTcpServer(served);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double rssClosed = ResidentMb();
    double held = 0, used = 0;
    HeapMb(held, used);
    std::fprintf(stderr, "soak end t=%ds reopens=%llu archive_reads=%llu archive_lines=%llu commands=%llu rss start=%.1fMB running=%.1fMB cycled=%.1fMB closed=%.1fMB heap_held=%.1fMB heap_used=%.1fMB maps=%zu\n",
                 elapsed(), static_cast<unsigned long long>(reopens), static_cast<unsigned long long>(archiveReads),
                 static_cast<unsigned long long>(archiveLines), static_cast<unsigned long long>(commands), rssStart,
                 rssRunning, rssCycled, rssClosed, held, used, MappingCount());
    state.counters["rss_start_mb"] = rssStart;
    state.counters["rss_running_mb"] = rssRunning;
    state.counters["rss_cycled_mb"] = rssCycled;
    state.counters["rss_closed_mb"] = rssClosed;
    state.counters["cycles"] = static_cast<double>(reopens + archiveReads);
  }
  (void)std::system(("rm -rf " + scratch).c_str());
}
BENCHMARK(BM_LongRunMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
