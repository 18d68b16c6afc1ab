// Report fetches through the exports while other threads fetch, refuse or hold the API lock:
// the order a call claims is its own, the table of a hundred entries refuses the next caller,
// and no export that keeps the API lock for long holds up a fetch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "api/MultiSource.h"
#include "api/NetHelpers.h"
#include "api/QV_Source.h"
#include "api/ReportOrders.h"
#include "devices/QV_Report.h"
#include "devices/TestDevice.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 60s;  // generous: the machine may be loaded

// A simulator values report with one channel holding `value`.
std::string ValuesReport(double value) {
  std::string r("\xFB\xFB\xFB\xFB\x09\x00\x01", 7);
  char bytes[8];
  std::memcpy(bytes, &value, 8);
  return r.append(bytes, 8);
}

// Holds every fetch that finds its ring empty until opened; counts the fetches it holds.
class TGate {
 public:
  void Enter() {
    std::unique_lock lock(FLock);
    ++FEntered;
    FChanged.notify_all();
    FChanged.wait(lock, [&] { return FOpen; });
  }
  bool WaitEntered(int count) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, kDeadline, [&] { return FEntered >= count; });
  }
  void Open() {
    std::lock_guard lock(FLock);
    FOpen = true;
    FChanged.notify_all();
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  int FEntered = 0;
  bool FOpen = false;
};

// A source whose device is a test device of the simulator's kind: the test fills its ring.
struct TOrderSource {
  int Id = -1;
  test::TTestDevice* Device = nullptr;
  TSourceItem* Source() const { return GetSource(Id); }
};

TOrderSource MakeSource(std::function<void(test::TTestDevice&)> onEmptyRing = {}) {
  TOrderSource s;
  s.Id = CreateMultiSource();
  auto d = std::make_unique<test::TTestDevice>(TQV_DeviceKind::QV_Simul, TQV_PeerType::unknown, false);
  d->SetDemoData(true);
  std::string error;
  d->OpenPort(error);
  d->OnEmptyRing = std::move(onEmptyRing);
  s.Device = d.get();
  s.Source()->SetActualDevice(std::move(d), true);
  return s;
}

// The source's main log, written to a file in a scratch directory while the object lives.
class TSourceLog {
 public:
  explicit TSourceLog(TSourceItem& source) : FSource(source), FDir("qv_orders") {
    std::string error;
    FSource.SetOutputPath(error, FDir.Path());
    EXPECT_EQ(error, "");
    EXPECT_EQ(FSource.SetDebugLogFile(true, "orders", false), "");
  }
  ~TSourceLog() { FSource.SetDebugLogFile(false, "", false); }
  // Closes the file and gives what it holds.
  std::string Text() {
    FSource.SetDebugLogFile(false, "", false);
    return test::ReadFile(FDir.File("QV_DLL_LOG_orders.txt"));
  }

 private:
  TSourceItem& FSource;
  test::TTempDir FDir;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

int FetchText(int id, std::string& line) {
  char buffer[QV_TEXT_BUFFER_SIZE];
  std::memset(buffer, 'x', sizeof buffer);
  const int result = Multi_GetReport(id, buffer);
  line = buffer;
  return result;
}

int FetchRecord(int id, unsigned char (&record)[512]) {
  std::memset(record, 0xEE, sizeof record);
  return Multi_GetReportStruct(id, record);
}

// Byte 0 of the handed-out record is its kind; a refused call hands out an empty record.
constexpr unsigned char kKindNone = 0;

// The table alone: a claim takes the lowest free entry, a full table refuses, and a given-back
// entry is the next one taken; the count follows.
TEST(ReportOrders, TableGivesTheLowestFreeEntry) {
  auto table = std::make_unique<TOrderTable>();
  for (int i = 0; i < CmaxOrder; ++i) ASSERT_EQ(table->Claim(), i);
  EXPECT_EQ(table->InUse(), CmaxOrder);
  EXPECT_EQ(table->Claim(), -1);
  table->Release(57);
  table->Release(3);
  EXPECT_EQ(table->InUse(), CmaxOrder - 2);
  EXPECT_EQ(table->Claim(), 3);
  EXPECT_EQ(table->Claim(), 57);
  EXPECT_EQ(table->Claim(), -1);
  table->ReleaseAll();
  EXPECT_EQ(table->InUse(), 0);
  EXPECT_EQ(table->Claim(), 0);
}

// Threads that claim and give back all the time, more of them than the table holds: no entry
// is ever held twice, and at the end every entry is free.
TEST(ReportOrders, TableNeverGivesOneEntryTwice) {
  auto table = std::make_unique<TOrderTable>();
  std::vector<std::atomic<int>> holders(CmaxOrder);
  constexpr int kThreads = 8, kRounds = 20000;
  // Each thread holds a few entries at once, so that the table runs full now and then.
  constexpr int kHeld = CmaxOrder / 6;
  std::atomic<int> twice{0};
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      std::vector<int> mine;
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        const int entry = table->Claim();
        if (entry >= 0) {
          if (holders[static_cast<size_t>(entry)].fetch_add(1) != 0) ++twice;
          mine.push_back(entry);
        }
        if (mine.size() > static_cast<size_t>(kHeld) || (entry < 0 && !mine.empty())) {
          const int back = mine.front();
          mine.erase(mine.begin());
          holders[static_cast<size_t>(back)].fetch_sub(1);
          table->Release(back);
        }
      }
      for (const int back : mine) {
        holders[static_cast<size_t>(back)].fetch_sub(1);
        table->Release(back);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(twice.load(), 0);
  EXPECT_EQ(table->InUse(), 0);
}

// Many threads on a few sources, text and record fetches mixed: every report comes out once,
// whole, to exactly one caller; a caller that finds its source busy gets the empty answer.
TEST(ReportOrders, ConcurrentCallersOnOneSourceNeverShareAnOrder) {
  constexpr int kSources = 3, kThreadsPerSource = 4, kReports = 600;
  std::vector<TOrderSource> sources;
  for (int s = 0; s < kSources; ++s) {
    sources.push_back(MakeSource());
    std::string block;
    for (int i = 0; i < kReports; ++i) block += ValuesReport(1000.0 * s + i + 0.5);
    ASSERT_TRUE(sources.back().Device->Push(block));
  }
  std::mutex lock;
  std::vector<std::multiset<std::string>> lines(kSources);
  std::atomic<int> records{0}, refusedTexts{0}, bad{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < kSources; ++s)
    for (int t = 0; t < kThreadsPerSource; ++t)
      threads.emplace_back([&, s, t] {
        const int id = sources[static_cast<size_t>(s)].Id;
        // A thread stops once the source's ring is empty.
        while (sources[static_cast<size_t>(s)].Device->GetBufferAmount() > 0) {
          if (t == 0) {
            unsigned char record[512];
            const int result = FetchRecord(id, record);
            if (result != QV_Result_Ok || record[1] != QV_Result_Ok) ++bad;
            if (record[0] != kKindNone) ++records;
            continue;
          }
          std::string line;
          if (FetchText(id, line) != QV_Result_Ok) ++bad;
          if (line.empty()) {
            ++refusedTexts;
          } else if (line.rfind("0900;", 0) == 0) {
            std::lock_guard guard(lock);
            lines[static_cast<size_t>(s)].insert(line);
          } else if (line != "7000;") {
            ++bad;
          }
        }
      });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  size_t texts = 0;
  for (const auto& set : lines) {
    texts += set.size();
    for (const auto& line : set) EXPECT_EQ(set.count(line), 1u) << line;
  }
  EXPECT_EQ(texts + static_cast<size_t>(records.load()), static_cast<size_t>(kSources * kReports));
  for (auto& s : sources) s.Source()->CloseConnection();
}

// A second caller on a busy source is refused at once with the empty answer, for either order,
// and its refusal is logged; once the first call ended the source's order is free again.
TEST(ReportOrders, SecondCallerOnABusySourceIsRefused) {
  for (const bool record : {false, true}) {
    SCOPED_TRACE(record ? "record" : "text");
    auto gate = std::make_shared<TGate>();
    TOrderSource busy = MakeSource([gate](test::TTestDevice&) { gate->Enter(); });
    TSourceLog log(*busy.Source());
    unsigned char firstRecord[512];
    std::string firstLine;
    std::thread first([&] {
      if (record)
        FetchRecord(busy.Id, firstRecord);
      else
        FetchText(busy.Id, firstLine);
    });
    ASSERT_TRUE(gate->WaitEntered(1));
    if (record) {
      unsigned char refused[512];
      EXPECT_EQ(FetchRecord(busy.Id, refused), QV_Result_Ok);
      EXPECT_EQ(refused[0], kKindNone);
      EXPECT_EQ(refused[1], QV_Result_Ok);
      // The text order of the same source is another order: it is not refused, it waits for
      // the source's fetch lock like any fetch.
    } else {
      std::string line = "unchanged";
      EXPECT_EQ(FetchText(busy.Id, line), QV_Result_Ok);
      EXPECT_EQ(line, "");
    }
    gate->Open();
    first.join();
    busy.Device->Push(ValuesReport(7.5));
    std::string line;
    EXPECT_EQ(FetchText(busy.Id, line), QV_Result_Ok);
    EXPECT_EQ(line.rfind("0900;", 0), 0u) << line;
    const std::string text = log.Text();
    EXPECT_EQ(Count(text, record ? "Multi_GetReportStruct is running yet" : "GetReportEx is running yet"), 1u) << text;
    busy.Source()->CloseConnection();
  }
}

// A crowd of callers refused on a busy source takes no places from other sources: with one fetch
// waiting on source A and more threads polling A than a table holds, every fetch of the same
// kind on an idle source B that has a report waiting gets it. A's log is open, so that each
// refusal takes a while.
TEST(ReportOrders, CallersRefusedOnABusySourceTakeNoPlaces) {
  constexpr int kPollers = 140, kFetches = 20000;
  for (const bool record : {false, true}) {
    SCOPED_TRACE(record ? "record" : "text");
    auto fetch = [record](int id) {
      if (record) {
        unsigned char out[512];
        return FetchRecord(id, out) == QV_Result_Ok && out[0] != kKindNone;
      }
      std::string line;
      return FetchText(id, line) == QV_Result_Ok && !line.empty();
    };
    auto gate = std::make_shared<TGate>();
    TOrderSource busy = MakeSource([gate](test::TTestDevice&) { gate->Enter(); });
    TSourceLog busyLog(*busy.Source());
    std::thread waiting([&] { fetch(busy.Id); });
    if (!gate->WaitEntered(1)) {
      gate->Open();
      waiting.join();
      FAIL() << "the fetch on A never started";
    }
    std::atomic<bool> stop{false};
    std::latch polling(kPollers);
    std::vector<std::thread> pollers;
    for (int i = 0; i < kPollers; ++i)
      pollers.emplace_back([&] {
        polling.count_down();
        while (!stop.load()) fetch(busy.Id);
      });
    polling.wait();

    TOrderSource idle = MakeSource();
    int empty = 0;
    for (int i = 0; i < kFetches; ++i) {
      // A refused fetch leaves its report in the ring for the next one.
      if (idle.Device->GetBufferAmount() == 0) { EXPECT_TRUE(idle.Device->Push(ValuesReport(i + 0.5))); }
      empty += fetch(idle.Id) ? 0 : 1;
    }
    stop = true;
    for (auto& t : pollers) t.join();
    gate->Open();
    waiting.join();
    EXPECT_EQ(empty, 0);
    busy.Source()->CloseConnection();
    idle.Source()->CloseConnection();
  }
}

// A hundred callers on a hundred sources fill a table; the next caller, on any source, gets the
// empty answer and the table's log line. A failing fetch names its entry and the entries in use.
// When the hundred end, the table is free again.
TEST(ReportOrders, HundredOrdersFillTheTable) {
  for (const bool record : {false, true}) {
    SCOPED_TRACE(record ? "record" : "text");
    auto gate = std::make_shared<TGate>();
    std::vector<TOrderSource> held;
    for (int i = 0; i < CmaxOrder; ++i) held.push_back(MakeSource([gate](test::TTestDevice&) { gate->Enter(); }));
    std::vector<std::thread> callers;
    for (int i = 0; i < CmaxOrder - 1; ++i)
      callers.emplace_back([&, i] {
        unsigned char out[512];
        std::string line;
        record ? FetchRecord(held[static_cast<size_t>(i)].Id, out) : FetchText(held[static_cast<size_t>(i)].Id, line);
      });
    ASSERT_TRUE(gate->WaitEntered(CmaxOrder - 1));

    TOrderSource next = MakeSource();
    next.Device->Push(ValuesReport(1.5));
    TSourceLog log(*next.Source());
    if (record) {
      // The last free entry goes to a fetch that raises: its line names entry and count.
      TOrderSource raising = MakeSource([](test::TTestDevice&) -> void { throw std::runtime_error("ring broke"); });
      TSourceLog raisingLog(*raising.Source());
      unsigned char out[512];
      EXPECT_EQ(FetchRecord(raising.Id, out), QV_Result_Exception);
      EXPECT_NE(raisingLog.Text().find("Multi_GetReportStruct Exception bei GetReportStruct: i=100, count=100"),
                std::string::npos);
      raising.Source()->CloseConnection();
    }
    callers.emplace_back([&] {
      unsigned char out[512];
      std::string line;
      record ? FetchRecord(held.back().Id, out) : FetchText(held.back().Id, line);
    });
    ASSERT_TRUE(gate->WaitEntered(CmaxOrder));

    if (record) {
      unsigned char out[512];
      EXPECT_EQ(FetchRecord(next.Id, out), QV_Result_Ok);
      EXPECT_EQ(out[0], kKindNone);
      EXPECT_EQ(out[1], QV_Result_Ok);
    } else {
      std::string line = "unchanged";
      EXPECT_EQ(FetchText(next.Id, line), QV_Result_Ok);
      EXPECT_EQ(line, "");
    }
    gate->Open();
    for (auto& t : callers) t.join();
    // Every entry was given back at the end of its own call.
    if (record) {
      unsigned char out[512];
      EXPECT_EQ(FetchRecord(next.Id, out), QV_Result_Ok);
      EXPECT_NE(out[0], kKindNone);
    } else {
      std::string line;
      EXPECT_EQ(FetchText(next.Id, line), QV_Result_Ok);
      EXPECT_EQ(line.rfind("0900;", 0), 0u) << line;
    }
    const std::string text = log.Text();
    EXPECT_EQ(Count(text, record ? "Multi_GetReportStruct OrderCount=CmaxOrder=100" : "GetReportEx OrderCount = CmaxOrder 100"),
              1u)
        << text;
    for (auto& s : held) s.Source()->CloseConnection();
    next.Source()->CloseConnection();
  }
}

// An export that keeps the API lock while a system tool runs (here a stand-in for "ip" that
// waits until the test lets it go) holds up no fetch: eight threads fetch eight sources, text
// and records, to the end while the export is still inside.
TEST(ReportOrders, SlowExportHoldingTheApiLockDoesNotStallFetches) {
  test::TTempDir dir("qv_slowip");
  ASSERT_TRUE(dir.Ok());
  const std::string fifo = dir.File("release"), started = dir.File("started");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    std::ofstream(dir.File("ip")) << "#!/bin/sh\n: > '" << started << "'\nread line < '" << fifo
                                  << "'\necho '    inet 192.168.1.20/24 brd 192.168.1.255 scope global eth0'\n";
  }
  ASSERT_EQ(::chmod(dir.File("ip").c_str(), 0755), 0);
  TNetTools tools;
  tools.Ip = {dir.File("ip")};
  tools.Ifconfig = {};
  tools.Options.TimeoutMs = 120000;  // the test ends the tool itself
  tools.LocalHostName = [] { return std::string("bench-pc"); };
  tools.ResolveLocal = [](const std::string&) { return std::vector<std::string>{}; };
  SetHostExportTools(&tools);

  constexpr int kThreads = 8, kRounds = 200;
  std::vector<TOrderSource> sources;
  for (int i = 0; i < kThreads; ++i) sources.push_back(MakeSource());

  std::atomic<bool> exportDone{false};
  char host[80], ips[80], error[80];
  int exportResult = -1;
  std::thread slow([&] {
    exportResult = Multi_GetHostAndIPs(host, ips, error);
    exportDone = true;
  });
  // The tool runs only once the export holds the API lock.
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (::access(started.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(2ms);
  const bool toolStarted = ::access(started.c_str(), F_OK) == 0;
  EXPECT_TRUE(toolStarted) << "the stand-in tool never started";

  std::atomic<int> finished{0}, bad{0};
  std::vector<std::thread> fetchers;
  for (int i = 0; i < kThreads; ++i)
    fetchers.emplace_back([&, i] {
      const TOrderSource& s = sources[static_cast<size_t>(i)];
      for (int round = 0; round < kRounds; ++round) {
        s.Device->Push(ValuesReport(round + 0.25));
        if (round % 2) {
          unsigned char record[512];
          if (FetchRecord(s.Id, record) != QV_Result_Ok || record[0] == kKindNone) ++bad;
        } else {
          std::string line;
          if (FetchText(s.Id, line) != QV_Result_Ok || line.rfind("0900;", 0) != 0) ++bad;
        }
      }
      ++finished;
    });
  // Every fetcher ends while the export still holds the lock; should one hang on it, the
  // deadline passes and the tool is let go so that nothing stays blocked.
  {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (finished < kThreads && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(finished.load(), kThreads) << "fetches waited for the export";
  EXPECT_FALSE(exportDone.load());
  if (toolStarted) {
    // Blocks until the tool has opened its end: it may not have got there yet.
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
  }
  slow.join();
  for (auto& t : fetchers) t.join();
  SetHostExportTools(nullptr);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(exportResult, QV_Result_Ok);
  EXPECT_STREQ(ips, "192.168.1.20");
  for (auto& s : sources) s.Source()->CloseConnection();
}

// A close reaches the connection it will close and no other, and once it has begun nothing of
// that connection starts any more: neither a command or wait begun after its wake-up, nor a
// command queued before it. A fetch that finds its connection broken closes it only after the
// command talking to it ended.
class CloseOfAConnection : public ::testing::Test {
 protected:
  // A write that takes its time: it waits for an interrupt (at most waitMs), then lingers
  // (at most lingerMs) as a command that cannot end at once does. Whether an interrupt came is
  // kept.
  void SlowWrites(test::TTestDevice& d, uint32_t waitMs, uint32_t lingerMs) {
    d.SetDirect(true);
    d.DuringWrite = [this, waitMs, lingerMs](test::TTestDevice& self) {
      const uint64_t start = self.InterruptGeneration();
      {
        std::lock_guard lock(FLock);
        ++FWrites;
      }
      FChanged.notify_all();
      if (self.WaitInterruptAfter(start, waitMs)) {
        FInterrupted = true;
        std::unique_lock lock(FLock);
        FChanged.wait_for(lock, std::chrono::milliseconds(lingerMs), [&] { return FLingerEnd; });
      }
    };
  }
  bool WaitWriting(int writes) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, kDeadline, [&] { return FWrites >= writes; });
  }
  std::thread Command(TSourceItem& source, test::TTestDevice& d, std::atomic<bool>& written) {
    return std::thread([&source, &d, &written] {
      std::lock_guard command(source.CommandLock());
      written = d.WriteCommand(std::string("\x0F", 1));
    });
  }

  std::mutex FLock;
  std::condition_variable FChanged;
  int FWrites = 0;
  bool FLingerEnd = false;
  std::atomic<bool> FInterrupted{false};
};

TEST_F(CloseOfAConnection, WaitsAndCommandsBegunAfterItsWakeUpEndAtOnce) {
  auto s = MakeSource();
  TSourceItem& source = *s.Source();
  const uint64_t ticket = source.BeginClose();
  // Between the close's wake-up and its close: what begins now is not let run its time.
  const auto start = std::chrono::steady_clock::now();
  s.Device->WaitSleep(5000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(s.Device->WriteCommand(std::string("\x0F", 1)));
  EXPECT_EQ(s.Device->WrittenCount(), 0u);
  source.EndClose(ticket);
  EXPECT_FALSE(source.HasDevice());
}

TEST_F(CloseOfAConnection, QueuedCommandsStayUnsentOnceItBegan) {
  auto s = MakeSource();
  TSourceItem& source = *s.Source();
  for (int i = 0; i < 5; ++i) {
    std::string command("\x0F", 1);
    ASSERT_EQ(source.ActualDevice()->SendCommand(command), QV_No_Err);
  }
  ASSERT_EQ(s.Device->WrittenCount(), 0u);  // queued: the device takes no direct writes
  const uint64_t ticket = source.BeginClose();
  for (int i = 0; i < 6; ++i) {
    std::string line;
    FetchText(s.Id, line);
  }
  EXPECT_EQ(s.Device->WrittenCount(), 0u);
  source.EndClose(ticket);
  EXPECT_FALSE(source.HasDevice());
}

// A close that lost its race to a later opening leaves that opening's connection alone: its
// wait for the command lock interrupts nothing of it, and it closes nothing.
TEST_F(CloseOfAConnection, ALostCloseLeavesTheNewerConnectionAlone) {
  auto s = MakeSource();
  TSourceItem& source = *s.Source();
  const uint64_t closeTicket = source.BeginClose();
  const uint64_t openTicket = source.BeginClose();  // as an opening takes it
  auto fresh = std::make_unique<test::TTestDevice>(TQV_DeviceKind::QV_Simul, TQV_PeerType::unknown, false);
  test::TTestDevice& newer = *fresh;
  TSourceItem::TPreparedOpening prepared;
  prepared.Device = std::move(fresh);
  std::string error;
  ASSERT_EQ(source.OpenPrepared(std::move(prepared), openTicket, error), QV_No_Err) << error;
  ASSERT_EQ(source.Connection()->Device.get(), &newer);
  SlowWrites(newer, 400, 0);
  std::atomic<bool> written{false};
  std::thread command = Command(source, newer, written);
  ASSERT_TRUE(WaitWriting(1));
  std::thread close([&] { source.EndClose(closeTicket); });
  command.join();
  close.join();
  EXPECT_FALSE(FInterrupted.load());
  EXPECT_TRUE(written.load());
  ASSERT_TRUE(source.HasDevice());
  EXPECT_EQ(source.Connection()->Device.get(), &newer);
  newer.DuringWrite = nullptr;
  EXPECT_TRUE(newer.WriteCommand(std::string("\x0F", 1)));  // nothing of it is marked closing
  source.CloseConnection();
}

// The fetch finds its connection broken while a command is still inside a write to it: the
// port is closed after that command, and before the fetch's caller gets the answer.
TEST_F(CloseOfAConnection, AFetchClosesItsBrokenConnectionOnlyAfterTheRunningCommand) {
  auto s = MakeSource();
  TSourceItem& source = *s.Source();
  SlowWrites(*s.Device, 10000, 500);
  const auto closesDuringWrite = s.Device->ClosesDuringWrite;
  std::atomic<bool> written{false};
  std::thread command = Command(source, *s.Device, written);
  ASSERT_TRUE(WaitWriting(1));
  s.Device->SetOpened(false);
  s.Device->SetLastError(QV_Err_Disconnected, "data connection closed");
  std::string line;
  EXPECT_EQ(FetchText(s.Id, line), QV_Result_NotConnected);
  EXPECT_EQ(line, "No connection to device. Port closed");
  EXPECT_FALSE(source.HasDevice());
  command.join();
  EXPECT_EQ(closesDuringWrite->load(), 0);
  EXPECT_TRUE(FInterrupted.load());  // the command was ended, not waited out
}

}  // namespace
}  // namespace qv
