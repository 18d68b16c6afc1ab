#include "tcp_service/StoreData.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <random>
#include <thread>

#include "PlantedFiles.h"
#include "StoreTestSupport.h"
#include "TestSupport.h"
#include "core/CommonUtils.h"
#include "core/PrivateMount.h"
#include "usb_serial/LogCapture.h"
#include "platform/FileSystem.h"
#include "tcp_service/App_Settings.h"
#include "tcp_service/TcpProtocol.h"

namespace qv {
namespace {

using test::FindItems;
using test::Item;
using test::ReadFile;
using test::SetUtc;
using test::StepSeconds;
using test::TTempDir;

constexpr int Y = 2026, Mo = 12, D = 14;

std::string Slurp(const std::string& path) { return ReadFile(path); }

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Seconds since 00:00 of the test day as the injected clock.
void At(int seconds, int ms = 0) { SetUtc(Y, Mo, D, 0, 0, 0, ms), StepSeconds(seconds); }
constexpr int H(int h, int m = 0, int s = 0) { return h * 3600 + m * 60 + s; }

class StoreTest : public ::testing::Test {
 public:
  test::TClockGuard clock;
  TTempDir dir{"qv_store"};
  std::string root = dir.Path();
  std::vector<uint32_t> added;
  uint32_t nextId = 1;
  int logger = -1;

  std::unique_ptr<TStoreDataClass> Open() {
    auto s = std::make_unique<TStoreDataClass>(logger, root);
    s->SetEnabled(true);
    return s;
  }
  // One item every step seconds from the clock's present time while it is before end.
  void Feed(TStoreDataClass& s, int end, int step = 10, size_t size = 5) { Feed(&s, end, step, size); }
  // Without a store: the items another process fed as Feed does.
  void Feed(TStoreDataClass* s, int end, int step = 10, size_t size = 5) {
    while (test::GStoreNowUs.load() < ClockAt(end)) {
      if (s) s->AddData(Item(nextId, size));
      added.push_back(nextId++);
      StepSeconds(step);
    }
  }
  static int64_t ClockAt(int seconds) {
    const int64_t saved = test::GStoreNowUs;
    At(seconds);
    const int64_t v = test::GStoreNowUs;
    test::GStoreNowUs = saved;
    return v;
  }
  std::string Archive(int hourOfDay, int day = D) const {
    char name[64];
    std::snprintf(name, sizeof name, "%04d%02d%02d_%02d0000.dat", Y, Mo, day, hourOfDay);
    return root + "/MeasuringData_Archive\\" + name;
  }
  std::string Minute(int h, int m, int day = D) const {
    char name[64];
    std::snprintf(name, sizeof name, "%04d%02d%02d_%02d%02d00.dat", Y, Mo, day, h, m);
    return root + "/MeasuringData_Current\\" + name;
  }
  std::vector<TStoreDataRecord> Records(const std::string& file) {
    std::vector<TStoreDataRecord> r;
    TStoreDataLoader(-1).ReadRecords(file, r, -1);
    return r;
  }
  void ExpectAllItemsOnce() {
    const auto found = FindItems(root);
    EXPECT_FALSE(found.damaged);
    EXPECT_EQ(found.ids, added);
  }
};

TEST_F(StoreTest, NamesPathsAndTheFirstRecord) {
  At(H(13, 7, 20));
  auto s = Open();
  EXPECT_EQ(s->GetCurrentFileName(NowUTC()), Minute(13, 7));
  EXPECT_EQ(s->GetArchiveFileName(NowUTC()), Archive(13));
  EXPECT_EQ(s->GetArchiveFileName(NowUTC() + 52.0 / 1440), Archive(13));
  EXPECT_TRUE(PlatformIsDirectory(root + "/MeasuringData_Archive\\"));
  EXPECT_TRUE(PlatformIsDirectory(root + "/MeasuringData_Current\\"));
  EXPECT_EQ(Slurp(root + "/Measuring Data Write Access is exclusive"), GetProgramPath());

  s->AddData(Item(1, 12));
  At(H(13, 7, 40));
  s->AddData(Item(2, 12));
  At(H(13, 7, 59), 999);
  ASSERT_TRUE(s->Flush(5000));
  EXPECT_FALSE(PlatformFileExists(Minute(13, 7)));  // nothing before 13:08:00
  At(H(13, 8, 0));
  s->AddData(Item(3, 30));
  ASSERT_TRUE(s->Flush(5000));
  EXPECT_EQ(Slurp(Minute(13, 7)).size(), 74u);
  const auto r = Records(Minute(13, 7));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Data.size(), 54u);
  EXPECT_EQ(DateTimeToText(r[0].StartTime), "2026-12-14 13:07:20");
  EXPECT_EQ(DateTimeToText(r[0].EndTime), "2026-12-14 13:08:00");
  EXPECT_EQ(r[0].Data, Item(1, 12) + Item(2, 12) + Item(3, 30));

  // The longest item; longer ones and ones whose length byte lies are refused.
  s->AddData(Item(4, 256));
  s->AddData(Item(5, 257));
  std::string liar = Item(6, 10);
  liar[0] = 20;
  s->AddData(liar);
  s->AddData("");
  At(H(13, 9, 0));
  s->AddData(Item(7));
  s.reset();
  const auto r2 = Records(Minute(13, 8));
  ASSERT_EQ(r2.size(), 1u);
  EXPECT_EQ(r2[0].Data, Item(4, 256) + Item(7));
  EXPECT_FALSE(PlatformFileExists(root + "/Measuring Data Write Access is exclusive"));
}

TEST_F(StoreTest, APauseOverAnHourPutsEachMinuteIntoItsOwnHour) {
  At(H(13, 55));
  auto s = Open();
  Feed(*s, H(13, 58, 30), 60);  // 13:55 .. 13:58
  At(H(14, 3));
  Feed(*s, H(15, 0, 30), 60);  // 14:03 .. 15:00
  ASSERT_TRUE(s->Flush(5000));
  std::vector<uint32_t> ids13, ids14;
  for (const auto& r : Records(Archive(13))) test::ItemIds(r.Data, ids13);
  for (const auto& r : Records(Archive(14))) test::ItemIds(r.Data, ids14);
  // 13:58's record ends with the item of 14:03, the first after the pause.
  EXPECT_EQ(ids13, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(ids14.front(), 6u);
  EXPECT_EQ(ids14.back(), 62u);  // 15:00's item ends 14:59's record
  EXPECT_FALSE(PlatformFileExists(Minute(13, 58)));
  EXPECT_FALSE(PlatformFileExists(Minute(14, 3)));
  s.reset();
  ExpectAllItemsOnce();
}

// A reader asks for an hour that has just ended before the next report merges it: the store
// merges it then, whole, and the reports after it go on into later hours, every item once.
TEST_F(StoreTest, AnHourSettledForAReaderBeforeTheNextReportIsWholeAndEveryItemStaysOnce) {
  At(H(13, 55));
  auto s = Open();
  Feed(*s, H(13, 59, 50), 20);
  At(H(14, 0, 10));
  const TDateTime hour13 = NowUTC() - 1.0 / 24;
  EXPECT_FALSE(s->ArchiveFileExists(hour13));
  EXPECT_TRUE(s->SettleHour(NowUTC(), 5000));  // the running hour: nothing to do
  EXPECT_FALSE(s->ArchiveFileExists(NowUTC()));
  ASSERT_TRUE(s->SettleHour(hour13, 5000));
  std::vector<uint32_t> ids13;
  for (const auto& r : Records(Archive(13))) test::ItemIds(r.Data, ids13);
  EXPECT_EQ(ids13, added);
  EXPECT_FALSE(PlatformFileExists(Minute(13, 59)));
  ASSERT_TRUE(s->SettleHour(hour13, 5000));  // again: nothing more
  EXPECT_EQ(Records(Archive(13)).size(), 5u);
  Feed(*s, H(15, 0, 30), 20);
  ASSERT_TRUE(s->Flush(5000));
  s.reset();
  ExpectAllItemsOnce();
}

// An ended hour asked for by a reader is whole in its archive file after SettleHour, or the
// store says why it is not, whatever state the store is in: restored within the hour with no
// report since, restored twice, or with storage switched off while an earlier run's minute
// files of the hour lie unmerged.
TEST_F(StoreTest, AnEndedHourIsSettledWholeOrRefusedWhateverTheStoresState) {
  struct TCase {
    const char* name;
    std::vector<std::pair<int, int>> runs;  // each run: open at first, items until second (none when equal)
    bool disabledAtTheEnd;                  // the last store is never enabled
    bool settled;                           // whole, or refused with a reason
  };
  const TCase cases[] = {
      {"restored within the hour, no report since", {{H(14, 10), H(14, 30)}, {H(14, 40), H(14, 40)}}, false, true},
      {"restored twice within the hour",
       {{H(15, 5), H(15, 20)}, {H(15, 25), H(15, 35)}, {H(15, 40), H(15, 40)}}, false, true},
      // Merged under the lock, which storage off takes for that alone.
      {"storage off, the last run's minute files unmerged", {{H(13, 10), H(13, 30)}}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir caseDir("qv_settle");
    root = caseDir.Path();
    added.clear();
    const int hour = c.runs.front().first / 3600;
    // Every run but the last ends with its shutdown; the last one stays open unless it is
    // the one whose shutdown never came.
    const size_t closed = c.disabledAtTheEnd ? c.runs.size() : c.runs.size() - 1;
    for (size_t i = 0; i < closed; ++i) {
      At(c.runs[i].first);
      auto s = Open();
      Feed(*s, c.runs[i].second, 10);
      ASSERT_TRUE(s->Flush(5000));
    }
    if (c.disabledAtTheEnd) {
      // The earlier run ended without its shutdown: its minute files stay, its archive file
      // holds the first minute only.
      auto records = Records(Archive(hour));
      ASSERT_GT(records.size(), 1u);
      std::filesystem::resize_file(Archive(hour), 20 + records.front().Data.size());
      std::filesystem::remove(root + "/MeasuringData_Current\\StoreData.ini");
      for (int m = 10; m < 30; ++m) ASSERT_TRUE(PlatformFileExists(Minute(hour, m))) << m;
      At(H(hour + 1, 0, 10));
      TStoreDataClass s(-1, root);
      std::string reason;
      const bool settled = s.SettleHour(NowUTC() - 1.0 / 24, 5000, &reason);
      std::vector<uint32_t> ids;
      for (const auto& r : Records(Archive(hour))) test::ItemIds(r.Data, ids);
      EXPECT_TRUE(settled ? ids == added : !reason.empty()) << ids.size() << " of " << added.size() << ", " << reason;
      EXPECT_EQ(settled, c.settled);
      continue;
    }
    // The last store: restored within the hour, which ends without a report.
    At(c.runs.back().first);
    auto s = Open();
    At(H(hour + 1, 0, 10));
    std::string reason;
    ASSERT_TRUE(s->SettleHour(NowUTC() - 1.0 / 24, 5000, &reason)) << reason;
    std::vector<uint32_t> ids;
    for (const auto& r : Records(Archive(hour))) test::ItemIds(r.Data, ids);
    EXPECT_EQ(ids, added);
    s.reset();
    ExpectAllItemsOnce();
  }
}

// A merge that keeps failing (its hour's file cannot be written) holds up only its own hour: a
// reader of an earlier, complete hour, or of an hour whose data was written, is not kept
// waiting for it, nor for the appends of the running hour.
TEST_F(StoreTest, AMergeThatKeepsFailingHoldsUpOnlyItsOwnHour) {
  At(H(11, 50));
  auto s = Open();
  Feed(*s, H(12, 30), 10);
  ASSERT_TRUE(s->Flush(5000));
  ASSERT_TRUE(PlatformFileExists(Archive(11)));
  // Nothing can be written as the hour's file: the merge of 12:xx fails at every try.
  ASSERT_TRUE(std::filesystem::create_directory(Archive(12)));
  At(H(13, 0, 10));
  Feed(*s, H(13, 0, 30), 10);
  EXPECT_FALSE(s->Flush(3000));
  const uint64_t start = GetTickMs();
  std::string reason;
  EXPECT_TRUE(s->SettleHour(NowUTC() - 2.0 / 24, 5000, &reason)) << reason;
  EXPECT_LT(TicksSince(start), 1000u);
  EXPECT_FALSE(s->SettleHour(NowUTC() - 1.0 / 24, 5000, &reason));
  // The failure itself, not "still being written": asking again will not help until it is gone.
  EXPECT_EQ(reason, "the hour could not be written: MeasuringData_Archive\\20261214_120000.dat Is a directory (21)");
  std::filesystem::remove(Archive(12));
  StepSeconds(1);  // within the retry time a reader is told the last failure
  EXPECT_TRUE(s->SettleHour(NowUTC() - 1.0 / 24, 5000, &reason)) << reason;
  s.reset();
  ExpectAllItemsOnce();
}

// One ended hour whose file cannot be written (a directory at its name) holds up nothing but
// itself: the running hour's minutes are written and the next hour is merged, whole, while the
// failing hour is tried again; a reader of it is told the failure at once, and once its cause
// is gone the hour is merged, every item once.
TEST_F(StoreTest, AnHourWhoseFileCannotBeWrittenHoldsUpNoOtherHourAndNamesItsFailure) {
  At(H(11, 50));
  auto s = Open();
  // The directory stands before the hour ends: the item of 12:00:00 queues the hour's merge,
  // which the writer may run at once.
  Feed(*s, H(11, 59, 55), 10);
  ASSERT_TRUE(std::filesystem::create_directory(Archive(11)));
  Feed(*s, H(12, 0, 5), 10);  // the item of 12:00:00 ends 11:59's record
  const size_t hour11 = added.size();
  Feed(*s, H(13, 3), 10);  // 11:xx is merged at 12:00 and fails, 12:xx at 13:00
  std::string reason;
  ASSERT_TRUE(s->SettleHour(NowUTC() - 1.0 / 24, 5000, &reason)) << reason;
  std::vector<uint32_t> ids12;
  for (const auto& r : Records(Archive(12))) test::ItemIds(r.Data, ids12);
  EXPECT_TRUE(ids12 == std::vector<uint32_t>(added.begin() + static_cast<std::ptrdiff_t>(hour11), added.end() - 17));  // 13:00:00's item ends 12:59's record
  // The running hour's minutes reach their files.
  EXPECT_TRUE(test::WaitUntil([&] { return Records(Minute(13, 1)).size() == 1; }));
  EXPECT_FALSE(s->SettleHour(NowUTC() - 2.0 / 24, 5000, &reason));
  EXPECT_EQ(reason, "the hour could not be written: MeasuringData_Archive\\20261214_110000.dat Is a directory (21)");
  std::filesystem::remove(Archive(11));
  StepSeconds(1);  // within the retry time a reader is told the last failure
  ASSERT_TRUE(s->SettleHour(NowUTC() - 2.0 / 24, 5000, &reason)) << reason;
  std::vector<uint32_t> ids11;
  for (const auto& r : Records(Archive(11))) test::ItemIds(r.Data, ids11);
  EXPECT_TRUE(ids11 == std::vector<uint32_t>(added.begin(), added.begin() + static_cast<std::ptrdiff_t>(hour11)));
  s.reset();
  ExpectAllItemsOnce();
}

// Every minute's record wakes the writer; a failing hour's merge keeps its pause through those
// wake-ups (a long full disk would otherwise be tried and logged once a minute per hour).
TEST_F(StoreTest, AFailingHourKeepsItsPauseWhileLaterMinutesAreWritten) {
  test::TLogCapture log;
  const auto failures = [&] {
    const std::string text = log.Text();
    size_t n = 0;
    for (size_t at = text.find("Is a directory"); at != std::string::npos; at = text.find("Is a directory", at + 1)) ++n;
    return n;
  };
  At(H(11, 59, 50));
  auto s = std::make_unique<TStoreDataClass>(log.Logger(), root);
  s->SetEnabled(true);
  ASSERT_TRUE(std::filesystem::create_directory(Archive(11)));
  Feed(*s, H(12, 0, 5), 10);  // the item of 12:00:00 queues 11:xx's merge, which fails
  ASSERT_TRUE(test::WaitUntil([&] { return failures() >= 1; }));
  for (int m = 1; m <= 40; ++m) {  // 40 minute switches, each a wake-up the writer takes
    Feed(*s, H(12, m, 5), 10);
    ASSERT_TRUE(test::WaitUntil([&] { return Records(Minute(12, m - 1)).size() == 1; }));
  }
  // Tried again after 1, 2, 4 ... s of its own pause only.
  EXPECT_LT(failures(), 8u) << log.Text();
  std::filesystem::remove(Archive(11));
  std::string reason;
  ASSERT_TRUE(s->SettleHour(NowUTC() - 1.0 / 24, 5000, &reason)) << reason;
  s.reset();
  ExpectAllItemsOnce();
}

TEST_F(StoreTest, ADayBoundary) {
  At(H(23, 58, 30));
  auto s = Open();
  Feed(*s, H(24, 1, 30), 30);
  ASSERT_TRUE(s->Flush(5000));
  EXPECT_EQ(Records(Archive(23)).size(), 2u);  // 23:58 and 23:59
  EXPECT_TRUE(PlatformFileExists(Minute(0, 0, D + 1)));
  s.reset();
  ExpectAllItemsOnce();
}

TEST_F(StoreTest, LoaderDropsTornAndInsaneTails) {
  std::string one;
  AppendArchiveBlock(one, 46000.0, 46000.5, Item(1) + Item(2));
  std::string negative = one;
  negative[19] = '\xFF';
  std::string beyond = one;
  beyond[16] = 11;
  std::string nan = one;
  nan.replace(8, 8, std::string("\0\0\0\0\0\0\xF8\x7F", 8));
  struct TCase {
    const char* name;
    std::string bytes;
    int count;
    bool damaged;
  } cases[] = {
      {"empty", "", 0, false},
      {"one", one, 1, false},
      {"two", one + one, 2, false},
      {"torn header", one + one.substr(0, 13), 1, true},
      {"torn data", one + one.substr(0, 25), 1, true},
      {"negative length", one + negative, 1, true},
      {"length beyond the end", beyond, 0, true},
      {"NaN end time", nan + one, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(dir.File("f.dat"), c.bytes);
    int count = -1;
    ASSERT_TRUE(TStoreDataLoader(-1).CountRecords(dir.File("f.dat"), count));
    EXPECT_EQ(count, c.count);
    TStoreFileReader reader(-1);
    ASSERT_TRUE(reader.Open(dir.File("f.dat")));
    TStoreDataRecord r;
    while (reader.Next(r)) EXPECT_EQ(r.Data, Item(1) + Item(2));
    EXPECT_EQ(reader.Damaged(), c.damaged);
    size_t n = 0;
    EXPECT_EQ(SaneStoreRecordsLength(c.bytes, &n), reader.Position());
    EXPECT_EQ(static_cast<int>(n), c.count);
  }
  std::vector<TStoreDataRecord> records;
  WriteText(dir.File("f.dat"), one + one + one);
  ASSERT_TRUE(TStoreDataLoader(-1).ReadRecords(dir.File("f.dat"), records, 0));
  EXPECT_EQ(records.size(), 1u);
  EXPECT_FALSE(TStoreDataLoader(-1).ReadRecords(dir.File("missing.dat"), records, -1));
  // A file that grows meanwhile is read as long as it was at opening.
  TStoreFileReader reader(-1);
  ASSERT_TRUE(reader.Open(dir.File("f.dat")));
  std::ofstream(dir.File("f.dat"), std::ios::app | std::ios::binary) << one;
  int n = 0;
  TStoreDataRecord r;
  while (reader.Next(r)) ++n;
  EXPECT_EQ(n, 3);
  // A record being appended (a merge) when the reader opened the file is read whole once it
  // is, not taken for damage, and nothing appended after it; a tail that stays cut short is
  // damage.
  for (const size_t cut : {size_t{13}, size_t{25}}) {
    SCOPED_TRACE(cut);
    WriteText(dir.File("g.dat"), one + one.substr(0, cut));
    TStoreFileReader growing(-1);
    ASSERT_TRUE(growing.Open(dir.File("g.dat")));
    std::ofstream(dir.File("g.dat"), std::ios::app | std::ios::binary) << one.substr(cut) << one;
    n = 0;
    while (growing.Next(r)) ++n;
    EXPECT_EQ(n, 2);
    EXPECT_EQ(growing.Length(), 2 * one.size());
    EXPECT_FALSE(growing.Damaged()) << growing.DamageText();
  }
}

TEST_F(StoreTest, AnUnreadableOrTornMinuteFileDoesNotStopTheMerge) {
  At(H(9, 10));
  {
    auto s = Open();
    Feed(*s, H(9, 12, 30), 60);
  }
  // Left behind by an earlier run: a link (never followed) and a file torn by a crash.
  ASSERT_EQ(::symlink(dir.File("elsewhere").c_str(), Minute(9, 30).c_str()), 0);
  std::string torn;
  AppendArchiveBlock(torn, 46000.0, 46000.1, Item(100));
  WriteText(Minute(9, 40), torn + torn.substr(0, 7));
  At(H(10, 5));
  auto s = Open();
  ASSERT_TRUE(s->Flush(5000));
  std::vector<uint32_t> ids;
  for (const auto& r : Records(Archive(9))) test::ItemIds(r.Data, ids);
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 100}));
  EXPECT_FALSE(PlatformFileExists(dir.File("elsewhere")));
  EXPECT_FALSE(PlatformFileExists(Minute(9, 40)));
  // What could not be read is not deleted: a file unreadable for the moment keeps its data.
  struct stat st {};
  EXPECT_EQ(::lstat(Minute(9, 30).c_str(), &st), 0);
}

// A minute file that is there but cannot be read (here the descriptors run out once the hour's
// file is open) fails its hour's merge: the reader is told which file and why, the hour's file
// is not left behind empty, the minute files stay, and the hour is merged whole once they can
// be read.
TEST_F(StoreTest, AMinuteFileThatCannotBeReadFailsItsHourUntilItIsRead) {
  At(H(10));
  auto s = Open();
  Feed(*s, H(10, 5, 30), 60);
  ASSERT_TRUE(s->Flush(5000));
  At(H(11, 0, 10));
  std::string reason;
  {
    test::TDescriptorLimit limit(1);
    ASSERT_TRUE(limit.Set());
    EXPECT_FALSE(s->SettleHour(NowUTC() - 1.0 / 24, 5000, &reason));
  }
  EXPECT_EQ(reason,
            "the hour could not be written: MeasuringData_Current\\20261214_100000.dat could not be read: Too many "
            "open files (24)");
  EXPECT_FALSE(PlatformFileExists(Archive(10)));
  for (int m = 0; m < 5; ++m) EXPECT_TRUE(PlatformFileExists(Minute(10, m))) << m;
  StepSeconds(1);
  ASSERT_TRUE(s->SettleHour(NowUTC() - 1.0 / 24, 5000, &reason)) << reason;
  std::vector<uint32_t> ids;
  for (const auto& r : Records(Archive(10))) test::ItemIds(r.Data, ids);
  EXPECT_EQ(ids, added);
  EXPECT_FALSE(PlatformFileExists(Minute(10, 0)));
}

// While it lives, every read of one chosen file fails with EIO, as on a failing or removable disk.
std::atomic<dev_t> GUnreadableDev{0};
std::atomic<ino_t> GUnreadableIno{0};
bool ReadsOfOneFileFail(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) != 0 || st.st_dev != GUnreadableDev.load() || st.st_ino != GUnreadableIno.load();
}
class TUnreadableFile {
 public:
  explicit TUnreadableFile(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    GUnreadableDev = st.st_dev;
    GUnreadableIno = st.st_ino;
    SetFileReadHook(&ReadsOfOneFileFail);
  }
  ~TUnreadableFile() { Lift(); }
  void Lift() { SetFileReadHook(nullptr); }
};

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// An ended hour whose file holds its first half, its second half in minute files beside it, and
// the hour's file cannot be read: a failed read is no torn tail. The merge cuts nothing and
// deletes nothing, fails naming the file, and a reader gets that failure rather than half the
// hour; once the file can be read, the hour is merged whole.
TEST_F(StoreTest, AnHourFileThatCannotBeReadIsNeitherCutNorMergedInto) {
  const TDateTime hour10 = EncodeDateTime({Y, Mo, D, 10, 0, 0, 0});
  test::WriteLeftMinutes(root, hour10, 0, 30, nextId, &added);
  std::string firstHalf;
  for (int m = 0; m < 30; ++m) {
    firstHalf += Slurp(Minute(10, m));
    ::unlink(Minute(10, m).c_str());
  }
  WriteText(Archive(10), firstHalf);
  test::WriteLeftMinutes(root, hour10, 30, 60, nextId, &added);
  At(H(11, 0, 10));
  TUnreadableFile bad(Archive(10));
  auto s = Open();
  std::string reason;
  EXPECT_FALSE(s->SettleHour(hour10, 5000, &reason));
  EXPECT_EQ(reason,
            "the hour could not be written: MeasuringData_Archive\\20261214_100000.dat could not be read: "
            "Input/output error (5)");
  EXPECT_EQ(FileSize(Archive(10)), static_cast<int64_t>(firstHalf.size()));
  for (int m = 30; m < 60; ++m) EXPECT_TRUE(PlatformFileExists(Minute(10, m))) << m;
  bad.Lift();
  StepSeconds(1);
  ASSERT_TRUE(s->SettleHour(hour10, 5000, &reason)) << reason;
  std::vector<uint32_t> ids;
  for (const auto& r : Records(Archive(10))) test::ItemIds(r.Data, ids);
  EXPECT_EQ(ids, added);
  EXPECT_FALSE(PlatformFileExists(Minute(10, 30)));
}

// A minute file of the running hour that cannot be read at the start is not cut back as a torn
// one: the start fails naming it and is tried again, and the minute's items stay.
TEST_F(StoreTest, ARunningHourMinuteFileThatCannotBeReadAtTheStartFailsTheStartAndKeepsItsItems) {
  test::WriteLeftMinutes(root, EncodeDateTime({Y, Mo, D, 10, 0, 0, 0}), 0, 5, nextId, &added);
  const int64_t size = FileSize(Minute(10, 3));
  At(H(10, 20));
  TUnreadableFile bad(Minute(10, 3));
  auto s = Open();
  // The root stays this store's while its read is tried again.
  EXPECT_TRUE(s->Locked());
  EXPECT_EQ(FileSize(Minute(10, 3)), size);
  std::string reason;
  EXPECT_FALSE(s->SettleHour(EncodeDateTime({Y, Mo, D, 9, 0, 0, 0}), 5000, &reason));
  EXPECT_EQ(reason,
            "storage could not start: MeasuringData_Current\\20261214_100300.dat could not be read: Input/output "
            "error (5)");
  bad.Lift();
  StepSeconds(1);
  Feed(*s, H(10, 22));
  At(H(11, 0, 10));
  ASSERT_TRUE(s->SettleHour(EncodeDateTime({Y, Mo, D, 10, 0, 0, 0}), 5000, &reason)) << reason;
  std::vector<uint32_t> ids;
  for (const auto& r : Records(Archive(10))) test::ItemIds(r.Data, ids);
  EXPECT_EQ(ids, added);
}

// Reports made while another program holds the store wait as unwritten minutes and are stored
// once it has started; beyond the limit of unwritten data the oldest minutes go, and a store
// that never starts drops what waited: either is counted and named.
TEST_F(StoreTest, ReportsMadeWhileAnotherProgramHoldsTheStoreAreStoredOnceItStarts) {
  struct TCase {
    const char* name;
    size_t limit;
    bool released;
    size_t lostItems;  // the leading items not stored
    std::vector<std::string> losses;
  };
  // Minutes of six 5-byte items (the first of seven): two unwritten ones fit the small limit
  // beside the running one.
  const TCase cases[] = {
      {"released", StoreDefaultPendingLimit, true, 0, {}},
      {"beyond the limit", 3 * (20 + 6 * 5), true, 7 + 6 + 6,
       {"unwritten data above 150 bytes, the oldest minute dropped (MeasuringData_Current\\20261214_100000.dat): 1 "
        "record dropped, 1 in all",
        "unwritten data above 150 bytes, the oldest minute dropped (MeasuringData_Current\\20261214_100100.dat): 1 "
        "record dropped, 2 in all",
        "unwritten data above 150 bytes, the oldest minute dropped (MeasuringData_Current\\20261214_100200.dat): 1 "
        "record dropped, 3 in all"}},
      {"never released", StoreDefaultPendingLimit, false, 31,
       {"the store never started, minutes not saved: 5 records dropped, 5 in all"}},
  };
  const std::string base = root;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    root = base + "/" + c.name;
    ASSERT_TRUE(PlatformForceDirectories(root));
    added.clear();
    const std::string lock = root + "/" + std::string(StoreLockFileName);
    WriteText(lock, "/usr/bin/another-program");
    int holder = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    std::vector<std::string> losses;
    At(H(10));
    auto s = std::make_unique<TStoreDataClass>(-1, root, TStoreDataClass::TStartReport{},
                                               [&](const std::string& loss) { losses.push_back(loss); });
    s->SetPendingLimit(c.limit);
    s->SetEnabled(true);
    Feed(*s, H(10, 5, 5));  // five minutes end meanwhile
    EXPECT_FALSE(s->Locked());
    if (c.released) {
      ::close(holder);
      holder = -1;
      Feed(*s, H(10, 5, 15));  // the report that starts the store
      EXPECT_TRUE(s->Locked());
      EXPECT_TRUE(s->Flush(5000));
      Feed(*s, H(10, 7, 5));
      EXPECT_TRUE(s->Flush(5000));
    }
    s.reset();
    if (holder >= 0) ::close(holder);
    EXPECT_EQ(losses, c.losses);
    const auto found = FindItems(root);
    EXPECT_FALSE(found.damaged);
    EXPECT_EQ(found.ids, std::vector<uint32_t>(added.begin() + static_cast<std::ptrdiff_t>(c.lostItems), added.end()));
  }
}

// Another program's live hold on the store of root: its lock file, locked.
class THeldStore {
 public:
  explicit THeldStore(const std::string& root) {
    const std::string lock = root + "/" + std::string(StoreLockFileName);
    WriteText(lock, "/usr/bin/another-program");
    FFd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    FHeld = FFd >= 0 && ::flock(FFd, LOCK_EX | LOCK_NB) == 0;
  }
  ~THeldStore() { Release(); }
  THeldStore(const THeldStore&) = delete;
  THeldStore& operator=(const THeldStore&) = delete;
  bool Held() const { return FHeld; }
  void Release() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

 private:
  int FFd = -1;
  bool FHeld = false;
};

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// While the store cannot start (another program holds it) the log tells so once, and again
// when that changes, with the attempts it lasted: not a line per attempt. A minute dropped
// beyond the bound meanwhile is named once, by its drop: the merge that later finds no file
// for it says nothing more.
TEST_F(StoreTest, WhileTheStoreCannotStartTheLogTellsItsStateOnceAndADroppedMinuteOnce) {
  test::TLogCapture log;
  logger = log.Logger();
  THeldStore other(root);
  ASSERT_TRUE(other.Held());
  At(H(10));
  auto s = Open();
  s->SetPendingLimit(2 * (20 + 6 * 5));  // two minutes of six 5-byte items
  Feed(*s, H(10, 5, 5));  // 31 reports, an attempt at each: five minutes end, three dropped
  EXPECT_FALSE(s->Locked());
  other.Release();
  Feed(*s, H(11, 0, 5));  // started at the first report; hour 10 merged at 11:00
  ASSERT_TRUE(s->Locked());
  ASSERT_TRUE(s->Flush(5000));
  const std::string text = log.Text();
  EXPECT_EQ(Occurrences(text, "is already used by"), 1u) << text;
  EXPECT_EQ(Occurrences(text, "could not start: the store is used by another program"), 1u) << text;
  EXPECT_EQ(Occurrences(text, "### Store could not start in 31 attempts: the store is used by another program"), 1u)
      << text;
  EXPECT_EQ(Occurrences(text, "oldest minute dropped"), s->DroppedRecords());
  EXPECT_GE(s->DroppedRecords(), 3u);
  EXPECT_EQ(Occurrences(text, "Can't read file"), 0u) << text;
  EXPECT_EQ(Occurrences(text, "Error on reading file"), 0u) << text;
}

// What the store holds in memory while it cannot start stays within the bound, the running
// minute included: a minute larger than the bound goes to the writer in parts, the oldest of
// which give way, and the newest items are stored once the store starts, in order.
TEST_F(StoreTest, TheMemoryBoundCoversTheRunningMinute) {
  THeldStore other(root);
  ASSERT_TRUE(other.Held());
  At(H(10));
  auto s = Open();
  constexpr size_t Limit = 1000, ItemSize = 20;
  s->SetPendingLimit(Limit);
  size_t most = 0;
  while (test::GStoreNowUs.load() < ClockAt(H(10, 0, 50))) {  // 10 000 bytes within one minute
    s->AddData(Item(nextId, ItemSize));
    added.push_back(nextId++);
    most = std::max(most, s->HeldBytes());
    StepSeconds(0.1);
  }
  EXPECT_LE(most, Limit + StoreRecordHeaderSize + ItemSize);
  EXPECT_GT(s->DroppedRecords(), 0u);
  other.Release();
  StepSeconds(1);
  Feed(*s, H(10, 1, 5), 1, ItemSize);
  ASSERT_TRUE(s->Locked());
  s.reset();
  const auto found = FindItems(root);
  EXPECT_FALSE(found.damaged);
  ASSERT_FALSE(found.ids.empty());
  EXPECT_TRUE(test::StrictlyIncreasing(found.ids));
  EXPECT_EQ(found.ids.back(), added.back());
  // The items kept are the newest, with none missing among them.
  EXPECT_EQ(found.ids, std::vector<uint32_t>(added.end() - static_cast<std::ptrdiff_t>(found.ids.size()), added.end()));
}

// A root that cannot be listed when the store is made (no descriptor left) is a start that
// failed: a reader is told why, and the next start lists it, so that the hours an earlier run
// left in minute files are merged and served rather than taken for gaps.
TEST_F(StoreTest, ARootThatCouldNotBeListedIsListedAtTheNextStart) {
  test::WriteLeftMinutes(root, EncodeDateTime({Y, Mo, D, 10, 0, 0, 0}), 10, 15, nextId, &added);
  At(H(11, 0, 10));
  std::unique_ptr<TStoreDataClass> s;
  std::string reason;
  {
    // One for the lock file, taken before the root is read.
    test::TDescriptorLimit limit(1);
    ASSERT_TRUE(limit.Set());
    s = std::make_unique<TStoreDataClass>(-1, root);
    s->SetEnabled(true);
    EXPECT_FALSE(s->SettleHour(NowUTC() - 1.0 / 24, 5000, &reason));
  }
  EXPECT_EQ(reason, "storage could not start: the store's root not listed: Too many open files (24)");
  StepSeconds(1);
  ASSERT_TRUE(s->SettleHour(NowUTC() - 1.0 / 24, 5000, &reason)) << reason;
  std::vector<uint32_t> ids;
  for (const auto& r : Records(Archive(10))) test::ItemIds(r.Data, ids);
  EXPECT_EQ(ids, added);
}

// Readers that ask for a failing hour again and again make the store try again at most once per
// retry time, as the report path does; within it they are told the last failure. Whatever a
// peer sends, the disk and the processor see one attempt per interval and hour.
TEST_F(StoreTest, ReadersAskingAgainWithinTheRetryTimeAreToldTheLastFailureWithoutAnAttempt) {
  struct TCase {
    const char* name;
    std::function<void(const std::string& root)> block;
    std::string told;
    uint64_t (TStoreDataClass::*attempts)() const;
  };
  const TCase cases[] = {
      {"storage that cannot start",
       [](const std::string& r) { WriteText(r + "/MeasuringData_Archive\\", ""); },
       "storage could not start: directory MeasuringData_Archive\\ not created", &TStoreDataClass::StartAttempts},
      {"an hour whose merge fails",
       [](const std::string& r) { std::filesystem::create_directory(r + "/MeasuringData_Archive\\20261214_100000.dat"); },
       "the hour could not be written: MeasuringData_Archive\\20261214_100000.dat Is a directory (21)",
       &TStoreDataClass::MergeAttempts},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir caseDir("qv_store_flood");
    root = caseDir.Path();
    test::WriteLeftMinutes(root, EncodeDateTime({Y, Mo, D, 10, 0, 0, 0}), 10, 15, nextId);
    c.block(root);
    At(H(11, 0, 10));
    auto s = Open();
    const TDateTime hour = NowUTC() - 1.0 / 24;
    std::string reason;
    EXPECT_FALSE(s->SettleHour(hour, 5000, &reason));
    EXPECT_EQ(reason, c.told);
    const uint64_t before = ((*s).*c.attempts)();
    for (int i = 0; i < 200; ++i) {
      reason.clear();
      if (s->SettleHour(hour, 5000, &reason) || reason != c.told) {
        ADD_FAILURE() << "request " << i << " told: " << reason;
        break;
      }
    }
    // The writer's own retries (after 1, 2, 4 ... s) may fall into the flood; readers add none.
    EXPECT_LE(((*s).*c.attempts)() - before, 3u);
    StepSeconds(1);
    const uint64_t later = ((*s).*c.attempts)();
    EXPECT_FALSE(s->SettleHour(hour, 5000, &reason));
    EXPECT_EQ(reason, c.told);
    EXPECT_GT(((*s).*c.attempts)(), later) << "not tried again after the retry time";
  }
}

TEST_F(StoreTest, LockFiles) {
  const std::string lock = root + "/Measuring Data Write Access is exclusive";
  // A lock file that no process holds was left by a program that has ended (or died between
  // creating and writing it), whichever program it names: the root is free.
  for (const std::string& left : {std::string("/opt/other/program"), GetProgramPath(), std::string()}) {
    SCOPED_TRACE("left by \"" + left + "\"");
    WriteText(lock, left);
    {
      auto s = Open();
      EXPECT_TRUE(s->Locked());
      EXPECT_EQ(Slurp(lock), GetProgramPath());
    }
    EXPECT_FALSE(PlatformFileExists(lock));
  }
  EXPECT_TRUE(PlatformFileExists(GetProgramPath()));

  // A live holder in another process, even of this program, keeps the root: the store is made
  // but does not start, a reader is told why, and a report starts it once the holder has gone.
  At(H(11, 0, 10));
  int toParent[2], toChild[2];
  ASSERT_EQ(::pipe(toParent), 0);
  ASSERT_EQ(::pipe(toChild), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 1;
    {
      TStoreDataClass s(-1, root);
      s.SetEnabled(true);
      char c = s.Locked() ? 'L' : 'x';
      (void)!::write(toParent[1], &c, 1);
      (void)!::read(toChild[0], &c, 1);
      rc = 0;
    }
    ::_exit(rc);
  }
  char c = 0;
  ASSERT_EQ(::read(toParent[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  {
    std::unique_ptr<TStoreDataClass> s;
    ASSERT_NO_THROW(s = Open());
    EXPECT_FALSE(s->Locked());
    std::string reason;
    EXPECT_FALSE(s->SettleHour(NowUTC() - 1.0 / 24, 5000, &reason));
    EXPECT_EQ(reason, "storage could not start: the store is used by another program");
    EXPECT_EQ(Slurp(lock), GetProgramPath());
    (void)!::write(toChild[1], &c, 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    StepSeconds(1);
    s->AddData(Item(1));
    EXPECT_TRUE(s->Locked());
  }
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);

  // A FIFO planted at the lock: the store does not start, says why and leaves it alone.
  ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0);
  std::string refusal;
  bool locked = true;
  EXPECT_TRUE(test::RunUnhung(
      [&] {
        try {
          auto s = Open();
          locked = s->Locked();
          s->SettleHour(NowUTC() - 1.0 / 24, 5000, &refusal);
        } catch (const EStoreError& e) {
          refusal = std::string("raised: ") + e.what();
        }
      },
      {lock}, std::chrono::seconds(30)));
  EXPECT_FALSE(locked);
  EXPECT_EQ(refusal, "storage could not start: Measuring Data Write Access is exclusive is not a regular file");
  struct stat st {};
  EXPECT_TRUE(::lstat(lock.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
}

// ----- Two programs on one root -----------------------------------------------------------------

// Another program (a forked child) that takes the root and stores items from first to end of
// the day's seconds, one a minute, until it is killed; their ids join added.
class TOtherProgram {
 public:
  TOtherProgram(StoreTest& t, int first, int end) {
    int ready[2], hold[2];
    if (::pipe(ready) != 0) return;
    if (::pipe(hold) != 0) return;
    const uint32_t firstId = t.nextId;
    FPid = ::fork();
    if (FPid == 0) {
      ::close(hold[1]);
      At(first);
      auto s = t.Open();
      t.Feed(*s, end, 60);
      char c = s->Locked() && s->Flush(5000) ? 'L' : 'x';
      (void)!::write(ready[1], &c, 1);
      // Until killed, or until the parent has ended without killing it.
      (void)!::read(hold[0], &c, 1);
      ::_exit(0);
    }
    ::close(hold[0]);
    FHold = hold[1];
    char c = 0;
    FHolds = FPid > 0 && ::read(ready[0], &c, 1) == 1 && c == 'L';
    ::close(ready[0]);
    ::close(ready[1]);
    t.nextId = firstId;
    At(first);
    t.Feed(nullptr, end, 60);
  }
  ~TOtherProgram() { Kill(); }
  bool Holds() const { return FHolds; }
  void Kill() {
    if (FPid > 0) {
      ::kill(FPid, SIGKILL);
      int status = 0;
      ::waitpid(FPid, &status, 0);
    }
    if (FHold >= 0) ::close(FHold);
    FPid = FHold = -1;
  }

 private:
  pid_t FPid = -1;
  int FHold = -1;
  bool FHolds = false;
};

// A store that does not hold its root's lock does not read it: asked for an ended hour while
// another program holds the root it says so, and once it takes the lock (here storage switched
// on after that program was killed) it reads the root afresh and serves the hour that program
// left in minute files whole, not a root as it was before that program wrote there.
TEST_F(StoreTest, OnlyTheHolderReadsTheRootAndATakerReadsItAfresh) {
  At(H(10, 0));
  TStoreDataClass off(-1, root);  // storage off, the root free
  TOtherProgram other(*this, H(10, 0), H(10, 59, 1));  // minutes 10:00 .. 10:58 written
  ASSERT_TRUE(other.Holds());
  At(H(11, 0, 10));
  const TDateTime hour10 = NowUTC() - 1.0 / 24;
  std::string reason;
  EXPECT_FALSE(off.SettleHour(hour10, 5000, &reason));
  EXPECT_EQ(reason, "the hour is not merged: the store is used by another program");
  EXPECT_FALSE(off.Locked());
  other.Kill();
  off.SetEnabled(true);
  ASSERT_TRUE(off.Locked());
  ASSERT_TRUE(off.SettleHour(hour10, 5000, &reason)) << reason;
  std::vector<uint32_t> ids;
  for (const auto& r : Records(Archive(10))) test::ItemIds(r.Data, ids);
  EXPECT_EQ(ids, added);
}

// The archive file of an ended hour that whoever stored it has merged whole: three minutes of
// three items each, numbered on; their ids go to added.
void WriteMergedHour(const std::string& file, TDateTime hourStart, uint32_t& nextId, std::vector<uint32_t>& added) {
  std::string bytes;
  for (int m = 0; m < 3; ++m) {
    TStoreDataRecord r;
    r.StartTime = hourStart + m / 1440.0;
    r.EndTime = r.StartTime + 1.0 / 1440;
    for (int k = 0; k < 3; ++k) {
      r.Data += Item(nextId);
      added.push_back(nextId++);
    }
    bytes += EncodeStoreRecord(r);
  }
  WriteText(file, bytes);
}

// A server with storage off stores nothing and keeps no program from storing. An hour merged
// whole is served without the lock; an hour left in minute files is merged under the lock, which
// is given back at once. Another program then stores into the same directory, reached through a
// link, and while it holds the store an hour it has not merged is refused with the reason,
// never served in part. Whatever it stored is on disk once
// it stops, and the hour it left in minute files is merged by the server with storage off.
TEST_F(StoreTest, StorageOffHoldsTheLockOnlyWhileItMergesAnHourAndKeepsNoProgramFromStoring) {
  const std::string lock = root + "/" + std::string(StoreLockFileName);
  TTempDir linkDir("qv_store_link");
  const std::string link = linkDir.Path() + "/store";
  ASSERT_EQ(::symlink(root.c_str(), link.c_str()), 0);
  WriteMergedHour(Archive(9), EncodeDateTime({Y, Mo, D, 9, 0, 0, 0}), nextId, added);
  test::WriteLeftMinutes(root, EncodeDateTime({Y, Mo, D, 10, 0, 0, 0}), 10, 15, nextId, &added);
  At(H(11, 0, 10));
  std::vector<std::string> told;
  TStoreDataClass off(-1, root, [&](const std::string& failure) { told.push_back(failure); });
  const auto settled = [&](int hourOfDay) -> std::string {
    std::string reason;
    const TDateTime hour = EncodeDateTime({Y, Mo, D, hourOfDay, 0, 0, 0});
    if (!off.SettleHour(hour, 5000, &reason)) return reason;
    if (off.Locked()) return "the lock kept";
    return off.ArchiveFileExists(hour) ? "" : "no archive file";
  };
  EXPECT_EQ(settled(9), "");
  EXPECT_FALSE(PlatformFileExists(lock));
  EXPECT_EQ(settled(10), "");
  EXPECT_FALSE(PlatformFileExists(lock));
  EXPECT_FALSE(PlatformFileExists(Minute(10, 10)));

  auto on = std::make_unique<TStoreDataClass>(-1, link);
  on->SetEnabled(true);
  ASSERT_TRUE(on->Locked()) << "the store is not taken by the program that stores";
  Feed(*on, H(11, 59, 30), 60);  // 11:00 .. 11:59, whose minute stays in that program's memory
  ASSERT_TRUE(on->Flush(5000));
  At(H(12, 0, 5));
  // Hour 11 lies in minute files that the program holding the store has not merged yet.
  EXPECT_EQ(settled(11), "the hour is not merged: the store is used by another program");
  Feed(*on, H(12, 1, 30), 60);  // 12:00:05 ends hour 11, which that program merges
  ASSERT_TRUE(on->Flush(5000));
  EXPECT_EQ(settled(11), "");
  EXPECT_EQ(settled(10), "");
  EXPECT_TRUE(on->Locked());
  EXPECT_EQ(told, std::vector<std::string>{}) << "storage off named a start";
  on.reset();  // the program that stores stops first
  ExpectAllItemsOnce();
  At(H(13, 0, 10));
  EXPECT_EQ(settled(12), "");
  EXPECT_TRUE(Records(Minute(12, 0)).empty());
  ExpectAllItemsOnce();
}

// A program that stores and then falls idle, with no report to end the hour's last minute,
// writes that minute shortly after its end and merges the hour: beside it, a server with
// storage off serves the hour whole while that program keeps the store. Until the minute's end
// is that far behind, an hour with no minute files left is refused with the reason.
TEST_F(StoreTest, AnIdleProgramWritesTheHoursLastMinuteAndStorageOffServesTheHourWhole) {
  At(H(10, 58, 0));
  auto on = Open();
  Feed(*on, H(10, 59, 0));
  const TDateTime ten = EncodeDateTime({Y, Mo, D, 10, 0, 0, 0});
  At(H(10, 59, 59), 900);  // the last report of the hour, then none
  on->AddData(Item(nextId));
  added.push_back(nextId++);
  ASSERT_TRUE(on->Flush(5000));
  TStoreDataClass off(-1, root);
  At(H(11, 0, 1));
  std::string reason;
  EXPECT_FALSE(off.SettleHour(ten, 5000, &reason));
  EXPECT_EQ(reason, "the hour is not merged: the store is used by another program");
  At(H(11, 0, 30));
  bool written = false;
  for (int i = 0; i < 3000 && !written; ++i) {
    written = PlatformFileExists(Archive(10)) && !PlatformFileExists(Minute(10, 58)) && on->Flush(5000);
    if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(written) << "the idle program did not write the hour's last minute";
  EXPECT_TRUE(off.SettleHour(ten, 5000, &reason)) << reason;
  EXPECT_TRUE(off.ArchiveFileExists(ten));
  EXPECT_FALSE(off.Locked());
  EXPECT_TRUE(on->Locked());
  ExpectAllItemsOnce();
}

// A server with storage off on a root it can read but not write (a read-only mount, another
// user's directory, one it may not even list) serves the hours merged there, and names, for an
// hour left in minute files, why it cannot merge it, with no start failure reported. It looks
// up an hour by its own files' names: the root's listing, which grows with every hour stored,
// is none of its work.
TEST_F(StoreTest, StorageOffServesWhatItCanReadOnARootItCannotWrite) {
  WriteMergedHour(Archive(9), EncodeDateTime({Y, Mo, D, 9, 0, 0, 0}), nextId, added);
  const std::vector<uint32_t> hour9 = added;
  test::WriteLeftMinutes(root, EncodeDateTime({Y, Mo, D, 10, 0, 0, 0}), 10, 15, nextId, &added);
  At(H(11, 0, 10));
  const struct {
    test::TUnwritableRoot how;
    std::string why;
  } cases[] = {{test::TUnwritableRoot::ReadOnlyMount, "Read-only file system (30)"},
               {test::TUnwritableRoot::AnotherUsersDirectory, "Permission denied (13)"},
               {test::TUnwritableRoot::SearchOnlyDirectory, "Permission denied (13)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(test::UnwritableRootName(c.how));
    const auto result = test::RunOnUnwritableRoot(root, c.how, [&]() -> std::string {
      std::vector<std::string> told;
      TStoreDataClass off(-1, root, [&](const std::string& failure) { told.push_back(failure); });
      std::string reason;
      const TDateTime nine = EncodeDateTime({Y, Mo, D, 9, 0, 0, 0}), ten = nine + 1.0 / 24;
      if (!off.SettleHour(nine, 5000, &reason)) return "hour 9 refused: " + reason;
      if (!off.ArchiveFileExists(nine)) return "hour 9 not there";
      std::vector<uint32_t> ids;
      for (const auto& r : Records(Archive(9))) test::ItemIds(r.Data, ids);
      if (ids != hour9) return "hour 9: " + std::to_string(ids.size()) + " of " + std::to_string(hour9.size());
      if (off.SettleHour(ten, 5000, &reason)) return "hour 10 settled";
      if (reason != "the hour is not merged, and the store's root cannot be written here: " + c.why)
        return "hour 10 told: " + reason;
      if (off.Locked()) return "locked";
      if (!told.empty()) return "a start reported: " + told.front();
      return {};
    });
    if (!result.available) {
      std::printf("[ SKIPPED  ] %s: cannot be set up here\n", test::UnwritableRootName(c.how));
      continue;
    }
    EXPECT_EQ(result.failure, "");
  }
  // Nothing under the root changed.
  ExpectAllItemsOnce();
  EXPECT_TRUE(PlatformFileExists(Minute(10, 10)));
}

// Two stores that start at once on one root: one takes it, the other is told that the store is
// used by another program (never a file error of the race) and answers an ended hour so, not
// from a root it read while the first was taking it.
TEST_F(StoreTest, OfTwoStoresStartingAtOnceOneHoldsTheRootAndTheOtherIsToldItIsUsed) {
  At(H(11, 0, 10));
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    TTempDir trialDir("qv_race");
    std::unique_ptr<TStoreDataClass> stores[2];
    std::latch go(2);
    std::thread starts[2];
    for (int i = 0; i < 2; ++i)
      starts[i] = std::thread([&, i] {
        go.arrive_and_wait();
        stores[i] = std::make_unique<TStoreDataClass>(-1, trialDir.Path());
        stores[i]->SetEnabled(true);
      });
    for (std::thread& t : starts) t.join();
    ASSERT_EQ(stores[0]->Locked() + stores[1]->Locked(), 1);
    TStoreDataClass& loser = stores[0]->Locked() ? *stores[1] : *stores[0];
    std::string reason;
    EXPECT_FALSE(loser.SettleHour(NowUTC() - 1.0 / 24, 5000, &reason));
    EXPECT_EQ(reason, "storage could not start: the store is used by another program");
  }
}

// Replaces the name of the lock file being written by another program's file and fails that
// write, as a full disk would.
std::function<void()>* GOnLockWrite = nullptr;
bool ReplaceTheLockWhileItIsWritten(TFileStep step, int, const void* data, size_t size) {
  if (step != TFileStep::Write || std::string_view(static_cast<const char*>(data), size) != GetProgramPath()) return true;
  (*GOnLockWrite)();
  return false;
}

// A lock file's name is deleted only while it still leads to the file this store holds: another
// program's lock file that has taken the name meanwhile stays, at the store's end and when its
// own attempt to take the root failed.
TEST_F(StoreTest, ALockFileIsDeletedOnlyWhileItsNameLeadsToTheStoresOwn) {
  const std::string lock = root + "/" + std::string(StoreLockFileName);
  int held = -1;
  std::function<void()> plant = [&] {
    const std::string other = root + "/other";
    WriteText(other, "/usr/bin/another-program");
    held = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(::rename(other.c_str(), lock.c_str()), 0);
  };
  {
    SCOPED_TRACE("at the store's end");
    auto s = Open();
    ASSERT_TRUE(s->Locked());
    plant();
    s.reset();
    EXPECT_EQ(Slurp(lock), "/usr/bin/another-program");
    ::close(held);
    ::unlink(lock.c_str());
  }
  SCOPED_TRACE("at an attempt that failed");
  GOnLockWrite = &plant;
  SetFileStepHook(&ReplaceTheLockWhileItIsWritten);
  auto s = Open();
  SetFileStepHook(nullptr);
  EXPECT_FALSE(s->Locked());
  EXPECT_EQ(Slurp(lock), "/usr/bin/another-program");
  At(H(11, 0, 10));
  std::string reason;
  EXPECT_FALSE(s->SettleHour(NowUTC() - 1.0 / 24, 5000, &reason));
  EXPECT_EQ(reason, "storage could not start: the store is used by another program");
  ::close(held);
}

TEST_F(StoreTest, AFailedPreparationIsTriedAgainAfterTheRetryTimeNotAtEveryReport) {
  const std::string blocker = root + "/MeasuringData_Archive\\";  // a file where a directory belongs
  WriteText(blocker, "");
  At(H(10));
  auto s = Open();
  s->AddData(Item(1));
  EXPECT_FALSE(s->Locked());
  ASSERT_EQ(std::remove(blocker.c_str()), 0);
  StepSeconds(0.5);
  s->AddData(Item(2));
  EXPECT_FALSE(s->Locked()) << "prepared again within the retry time";
  StepSeconds(0.5);
  s->AddData(Item(3));
  EXPECT_TRUE(s->Locked());
}

// Storage switched on that could not start (a directory it needs cannot be made; its lock file
// cannot be written on a full disk) tells a reader why, and starts when an hour is asked for:
// once the cause is gone the hour that an earlier run left unmerged is merged and whole, with
// no report needed. Storage switched off merges such an hour under the lock, taken for that only.
TEST_F(StoreTest, StorageThatCouldNotStartNamesTheFailureAndStartsWhenAnHourIsAsked) {
  // What went wrong, or "".
  const auto run = [&](const std::function<bool(bool)>& cause, const std::string& failure) -> std::string {
    added.clear();
    // An earlier run ended without its shutdown: its 10:xx minute files lie unmerged.
    for (int m = 10; m < 15; ++m) {
      TStoreDataRecord r;
      r.StartTime = EncodeDateTime({Y, Mo, D, 10, m, 0, 0});
      r.EndTime = r.StartTime + 1.0 / 1440;
      for (int k = 0; k < 3; ++k) {
        r.Data += Item(nextId);
        added.push_back(nextId++);
      }
      WriteText(Minute(10, m), EncodeStoreRecord(r));
    }
    At(H(11, 0, 10));
    if (!cause(true)) return "cause not set up";
    auto s = Open();
    if (s->Locked()) return "started";
    std::string reason;
    if (s->SettleHour(NowUTC() - 1.0 / 24, 5000, &reason)) return "settled";
    if (reason != "storage could not start: " + failure) return "told: " + reason;
    if (!cause(false)) return "cause not removed";
    StepSeconds(1);  // asked again within the retry time, it would be told the last failure
    if (!s->SettleHour(NowUTC() - 1.0 / 24, 5000, &reason)) return "not settled once the cause was gone: " + reason;
    if (!s->Locked()) return "not locked";
    std::vector<uint32_t> ids;
    for (const auto& r : Records(Archive(10))) test::ItemIds(r.Data, ids);
    if (ids != added) return "items " + std::to_string(ids.size()) + " of " + std::to_string(added.size());
    PlatformForceDirectories(root + "/off");
    WriteText(root + "/off/MeasuringData_Current\\20261214_101000.dat", Slurp(Archive(10)));
    TStoreDataClass never(-1, root + "/off");
    if (!never.SettleHour(NowUTC() - 1.0 / 24, 5000, &reason)) return "switched off: " + reason;
    if (never.Locked() || PlatformFileExists(root + "/off/" + std::string(StoreLockFileName)))
      return "switched off: the lock kept";
    if (Slurp(root + "/off/MeasuringData_Archive\\20261214_100000.dat") != Slurp(Archive(10)))
      return "switched off: the hour not merged whole";
    return {};
  };
  {
    SCOPED_TRACE("a file where a directory belongs");
    const std::string blocker = root + "/MeasuringData_Archive\\";
    EXPECT_EQ(run([&](bool on) { return on ? (WriteText(blocker, ""), true) : std::filesystem::remove(blocker); },
                  "directory MeasuringData_Archive\\ not created"),
              "");
  }
  SCOPED_TRACE("a full disk");
  const auto result = test::RunInPrivateMountNamespace([&]() -> std::string {
    if (!test::MountTmpfs(root, 64)) return "tmpfs not mounted";
    return run(
        [&](bool on) {
          if (!on) return ::unlink((root + "/filler").c_str()) == 0;
          int error = 0;
          TFileHandle filler = PlatformOpenForWrite(root + "/filler", TCreateMode::CreateTruncate, &error);
          const std::string block(4096, 'f');
          while (PlatformWriteData(filler, block.data(), block.size(), &error)) {
          }
          while (PlatformWriteData(filler, block.data(), 1, &error)) {
          }
          return error == ENOSPC;
        },
        "Measuring Data Write Access is exclusive No space left on device (28)");
  });
  if (!result.available) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(result.failure, "");
}

TEST(StoreRoot, DefaultRootFollowsHome) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/user", "/home/userQV"}, {"/", "/QV"}, {"", ""}, {"relative/dir", ""}, {nullptr, ""}};
  for (const auto& [home, root] : cases) {
    const int rc = test::RunInChild([home = home, root = root] {
      if (home) ::setenv("HOME", home, 1);
      else ::unsetenv("HOME");
      return GetDefaultStoreRoot(-1) == root ? 0 : 1;
    });
    EXPECT_EQ(rc, 0) << (home ? home : "(unset)");
  }
  EXPECT_THROW(TStoreDataClass(-1, ""), EStoreError);
}

TEST(StoreRoot, StoreTimeTexts) {
  TDateTime t = 1;
  EXPECT_TRUE(StrToStoreTime("20261214_130700", t));
  EXPECT_EQ(DateTimeToText(t), "2026-12-14 13:07:00");
  EXPECT_TRUE(StrToStoreTime("20261214x130700", t));  // the ninth character is not read
  for (const char* bad : {"", "2026121", "2026121a_130700", "20261314_130700", "20260231_130700", "20261214_136000"}) {
    EXPECT_FALSE(StrToStoreTime(bad, t)) << bad;
    EXPECT_EQ(t, 0);
  }
  EXPECT_EQ(MakeStoreFileName(t + 46000.25), "20251209_060000.dat");
}

// ----- Shutdown and resumption ----------------------------------------------------------------

// How a run ends: its shutdown; a shutdown whose state file cannot be saved (as on a full
// disk); killed after its minutes were written, leaving its lock file, or with the lock file
// removed after it.
enum class TRunEnd { Shutdown, StateNotSaved, Killed, KilledLockRemoved };

struct TSegment {
  int open, first, end;  // seconds of the day: creation, first item, destruction
  TRunEnd how = TRunEnd::Shutdown;
};

struct TResumeCase {
  const char* name;
  std::vector<TSegment> segments;
};

bool FailRenames(TFileStep step, int, const void*, size_t) { return step != TFileStep::Rename; }

// Several runs in one hour, whatever state files earlier runs left: every item is stored once, in
// order, and the items of a run whose minute files a later run merged stay in the hour's file.
TEST_F(StoreTest, ResumptionKeepsEveryItemOnceInOrder) {
  // A killed run's last item ends its last minute, so that nothing it fed is only in memory.
  const TResumeCase cases[] = {
      {"same minute", {{H(10, 20), H(10, 20), H(10, 25, 30)}, {H(10, 25, 50), H(10, 25, 55), H(11, 0, 30)}}},
      {"first item after the saved minute",
       {{H(10, 20), H(10, 20), H(10, 25, 30)}, {H(10, 25, 50), H(10, 27, 10), H(11, 0, 30)}}},
      {"same hour", {{H(10, 20), H(10, 20), H(10, 25, 30)}, {H(10, 40), H(10, 40), H(11, 0, 30)}}},
      {"later hour", {{H(10, 20), H(10, 20), H(10, 25, 30)}, {H(12, 10), H(12, 10), H(12, 11, 30)}}},
      {"two resumptions in one hour",
       {{H(10, 20), H(10, 20), H(10, 25, 30)}, {H(10, 30), H(10, 30), H(10, 45, 30)}, {H(10, 50), H(10, 50), H(11, 0, 30)}}},
      {"two in one minute",
       {{H(10, 20), H(10, 20), H(10, 25, 10)}, {H(10, 25, 20), H(10, 25, 20), H(10, 25, 40)}, {H(10, 25, 50), H(10, 25, 50), H(11, 0, 30)}}},
      {"a state file not saved",
       {{H(10, 5), H(10, 5), H(10, 10, 30)},
        {H(10, 20), H(10, 20), H(10, 25, 30), TRunEnd::StateNotSaved},
        {H(10, 40), H(10, 40), H(11, 0, 30)}}},
      {"a killed run, then one whose state file is not saved",
       {{H(10, 5), H(10, 5), H(10, 10, 30)},
        {H(10, 20), H(10, 20), H(10, 25, 1), TRunEnd::Killed},
        {H(10, 30), H(10, 30), H(10, 35, 30), TRunEnd::StateNotSaved},
        {H(10, 40), H(10, 40), H(11, 0, 30)}}},
      {"a killed run whose lock file was removed",
       {{H(10, 5), H(10, 5), H(10, 10, 30)},
        {H(10, 20), H(10, 20), H(10, 25, 1), TRunEnd::KilledLockRemoved},
        {H(10, 40), H(10, 40), H(11, 0, 30)}}},
  };
  test::TLogCapture log;
  logger = log.Logger();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir caseDir("qv_resume");
    root = caseDir.Path();
    added.clear();
    for (const auto& seg : c.segments) {
      SCOPED_TRACE("run from " + std::to_string(seg.open));
      if (seg.how == TRunEnd::Killed || seg.how == TRunEnd::KilledLockRemoved) {
        const uint32_t firstId = nextId;
        ASSERT_EQ(test::RunInChild([&] {
                    At(seg.open);
                    auto s = Open();
                    At(seg.first);
                    Feed(*s, seg.end);
                    ::_exit(s->Flush(5000) ? 0 : 1);
                    return 1;
                  }),
                  0);
        nextId = firstId;
        At(seg.first);
        Feed(nullptr, seg.end);
        if (seg.how == TRunEnd::KilledLockRemoved) {
          ASSERT_EQ(::unlink((root + "/" + std::string(StoreLockFileName)).c_str()), 0);
        }
        continue;
      }
      At(seg.open);
      auto s = Open();
      At(seg.first);
      Feed(*s, seg.end);
      At(seg.end);
      if (seg.how == TRunEnd::StateNotSaved) {
        SetFileStepHook(&FailRenames);
        s.reset();
        SetFileStepHook(nullptr);
        EXPECT_TRUE(log.Has("### Store.SaveSettings: state file not saved: " + root + "/MeasuringData_Current\\StoreData.ini"));
      }
    }
    ExpectAllItemsOnce();
    const auto found = FindItems(root);
    // Every finished hour is one archive file; only the running hour has minute files.
    // By the file's own name: the case's directory is named at random and may hold "_10" too.
    for (const auto& m : found.minutes) EXPECT_EQ(m.substr(m.rfind('/') + 1).find("_10"), std::string::npos) << m;
  }
}

// The snapshot a shutdown writes into the running hour's file stays: a resumption cuts nothing
// on the word of the state file, which it reads once and removes before it writes, and the
// minute files the snapshot copied are merged without doubling a record.
TEST_F(StoreTest, SnapshotStaysOnResumptionAndTheStateFileIsReadOnce) {
  At(H(10, 20));
  {
    auto s = Open();
    Feed(*s, H(10, 25, 30));
  }
  const std::string snapshot = Slurp(Archive(10));
  EXPECT_EQ(Records(Archive(10)).size(), 6u);  // 10:20 .. 10:24 and the saved 10:25
  const std::string state = Slurp(root + "/MeasuringData_Current\\StoreData.ini");
  EXPECT_NE(state.find("CurrentStartTime=20261214_102500\n"), std::string::npos);
  EXPECT_NE(state.find("ArchivFileSize=0\n"), std::string::npos);
  EXPECT_NE(state.find("CurrentFile6=" + Minute(10, 25) + "\n"), std::string::npos);
  EXPECT_EQ(state.rfind("INI_Version=0\n"), state.size() - 14);

  // Same hour: the minute files the snapshot copied go into it at the first item, each once.
  const std::string copy = root + "_copy";
  std::filesystem::copy(root, copy, std::filesystem::copy_options::recursive);
  At(H(10, 40));
  {
    auto s = Open();
    EXPECT_EQ(Slurp(Archive(10)), snapshot);
    EXPECT_TRUE(PlatformFileExists(Minute(10, 25)));
    EXPECT_FALSE(PlatformFileExists(root + "/MeasuringData_Current\\StoreData.ini"));
    s->AddData(Item(nextId++));
    ASSERT_TRUE(s->Flush(5000));
    EXPECT_EQ(Slurp(Archive(10)), snapshot);
    EXPECT_FALSE(PlatformFileExists(Minute(10, 25)));
  }
  // A later hour: the snapshot stays as it is and the minute files go.
  const std::string sameHourRoot = root;
  root = copy;
  At(H(12, 10));
  {
    auto s = Open();
    ASSERT_TRUE(s->Flush(5000));
    EXPECT_EQ(Slurp(Archive(10)), snapshot);
    EXPECT_FALSE(PlatformFileExists(Minute(10, 25)));
  }
  std::filesystem::remove_all(copy);
  root = sameHourRoot;
}

TEST_F(StoreTest, StateFilesThatCannotBeTrusted) {
  TTempDir outside("qv_outside");
  const std::string victim = outside.File("victim.dat");
  const std::string ini = "/MeasuringData_Current\\StoreData.ini";
  const std::pair<const char*, std::function<void(const std::string&)>> cases[] = {
      {"no state file", [&](const std::string& r) { ::unlink((r + ini).c_str()); }},
      {"no CurrentStartTime",
       [&](const std::string& r) {
         std::string s = Slurp(r + ini);
         s.erase(s.find("CurrentStartTime"), s.find('\n', s.find("CurrentStartTime")) + 1 - s.find("CurrentStartTime"));
         WriteText(r + ini, s);
       }},
      {"names outside the root and a huge count",
       [&](const std::string& r) {
         WriteText(r + ini, "CurrentStartTime=20261214_102500\nDataListCount=3\nArchivFileName=" + victim +
                                "\nArchivFileSize=1\nArchivListCount=2000000000\nCurrentFile1=/etc/hostname\n"
                                "CurrentFile2=" + victim + "\n");
       }},
      {"a count that is no number", [&](const std::string& r) { WriteText(r + ini, "DataListCount=abc\n"); }},
  };
  for (const auto& [name, spoil] : cases) {
    SCOPED_TRACE(name);
    TTempDir caseDir("qv_state");
    root = caseDir.Path();
    added.clear();
    WriteText(victim, "precious");
    At(H(10, 20));
    {
      auto s = Open();
      Feed(*s, H(10, 25, 30));
    }
    spoil(root);
    At(H(10, 40));
    {
      auto s = Open();
      Feed(*s, H(11, 0, 30));
    }
    ExpectAllItemsOnce();
    EXPECT_EQ(Slurp(victim), "precious");
  }
}

// ----- Crashes --------------------------------------------------------------------------------

// The child's hook: ends the process at step GKillAt, half-way into a write (or before the
// step when GKillBefore), and first notes in GMustFd the ids of every minute record whose
// write completed.
std::atomic<int> GKillAt{0};
std::atomic<bool> GKillBefore{false};
std::atomic<int> GSteps{0};
int GMustFd = -1;
std::string* GPendingIds = nullptr;

bool IsMinuteFile(int fd) {
  char link[64], path[512];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  const std::string p(path, static_cast<size_t>(n));
  return p.find("MeasuringData_Current\\") != std::string::npos && p.size() > 4 && p.compare(p.size() - 4, 4, ".dat") == 0;
}

bool CrashHook(TFileStep step, int fd, const void* data, size_t size) {
  // Everything before this step completed.
  if (!GPendingIds->empty()) (void)!::write(GMustFd, GPendingIds->data(), GPendingIds->size());
  GPendingIds->clear();
  if (++GSteps == GKillAt) {
    if (step == TFileStep::Write && !GKillBefore && size > 1) (void)!::write(fd, data, size / 2);
    ::kill(::getpid(), SIGKILL);
  }
  if (step == TFileStep::Write && IsMinuteFile(fd)) {
    const std::string bytes(static_cast<const char*>(data), size);
    size_t pos = 0;
    while (bytes.size() - pos >= StoreRecordHeaderSize) {
      const uint32_t len = LoadLE32(reinterpret_cast<const uint8_t*>(bytes.data()) + pos + 16);
      std::vector<uint32_t> ids;
      test::ItemIds(bytes.substr(pos + StoreRecordHeaderSize, len), ids);
      for (uint32_t id : ids) GPendingIds->append(reinterpret_cast<const char*>(&id), sizeof id);
      pos += StoreRecordHeaderSize + len;
    }
  }
  return true;
}

class StoreCrashTest : public StoreTest {
 protected:
  // Runs the scenario in a child killed at every step in turn, both ways; after each kill the
  // store is reopened on what the child left and checked.
  void Matrix(const std::function<void()>& prepare, const std::function<void(StoreTest&)>& scenario, int resumeAt) {
    int completedRuns = 0;
    for (int step = 1; step < 400 && completedRuns == 0; ++step) {
      for (bool before : {false, true}) {
        // On a memory file system: the merges' syncs would make the matrix slow on a disk.
        std::string pattern = "/dev/shm/qv_crash_XXXXXX";
        if (!::mkdtemp(pattern.data())) pattern = test::MakeTempDir("qv_crash");
        struct TRemove {
          std::string path;
          ~TRemove() { std::error_code ec; std::filesystem::remove_all(path, ec); }
        } runDir{pattern};
        root = runDir.path;
        added.clear();
        nextId = 1;
        prepare();
        const std::vector<uint32_t> preparedIds = added;
        const std::string mustFile = runDir.path + "_must";
        const int rc = test::RunInChild([&] {
          std::string pending;
          GPendingIds = &pending;
          GMustFd = ::open(mustFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
          GKillAt = step;
          GKillBefore = before;
          GSteps = 0;
          SetFileStepHook(&CrashHook);
          scenario(*this);
          return 0;
        });
        if (rc == 0) {
          ++completedRuns;
          ::unlink(mustFile.c_str());
          break;
        }
        ASSERT_EQ(rc, 128 + SIGKILL) << "step " << step;
        // The child's ids are known by replaying its feed here without a store.
        std::vector<uint32_t> all = preparedIds;
        {
          const std::string m = Slurp(mustFile);
          ::unlink(mustFile.c_str());
          std::vector<uint32_t> must = preparedIds;
          for (size_t i = 0; i + 4 <= m.size(); i += 4) {
            uint32_t id;
            std::memcpy(&id, m.data() + i, 4);
            must.push_back(id);
          }
          At(resumeAt);
          {
            auto s = Open();
            ASSERT_TRUE(s->Flush(5000));
          }
          const auto found = FindItems(root);
          SCOPED_TRACE("killed at step " + std::to_string(step) + (before ? " before it" : " mid-write"));
          EXPECT_FALSE(found.damaged);
          EXPECT_TRUE(test::StrictlyIncreasing(found.ids));
          for (uint32_t id : must)
            EXPECT_TRUE(std::binary_search(found.ids.begin(), found.ids.end(), id)) << "written item " << id << " lost";
        }
      }
    }
    EXPECT_EQ(completedRuns, 1);
  }
};

TEST_F(StoreCrashTest, MinuteSwitchHourMergeAndShutdownKilledAtEveryStep) {
  Matrix([] {},
         [](StoreTest& t) {
           At(H(10, 58, 10));
           auto s = t.Open();
           t.Feed(*s, H(11, 1, 30), 20);
           s->Flush(5000);
         },
         H(11, 2));
}

TEST_F(StoreCrashTest, ResumptionKilledAtEveryStep) {
  Matrix(
      [this] {
        At(H(10, 52));
        auto s = Open();
        Feed(*s, H(10, 55, 30), 20);
      },
      [](StoreTest& t) {
        At(H(10, 55, 50));
        auto s = t.Open();
        At(H(10, 55, 55));
        t.Feed(*s, H(11, 0, 50), 60);
      },
      H(11, 1));
}

TEST_F(StoreTest, KilledAtRandomMomentsNoTsan) {
  // (Under ThreadSanitizer a forked child of a threaded process may stall in its runtime.)
  std::mt19937 rng(7);
  for (int run = 0; run < 6; ++run) {
    TTempDir runDir("qv_random");
    root = runDir.Path();
    const pid_t pid = ::fork();
    if (pid == 0) {
      At(H(8, 0));
      auto s = Open();
      for (uint32_t id = 1; id < 20000; ++id) {
        s->AddData(Item(id, 40));
        StepSeconds(1);
      }
      ::_exit(0);
    }
    ::usleep(1000 + rng() % 40000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    At(H(23, 0));
    {
      auto s = Open();
      ASSERT_TRUE(s->Flush(5000));
    }
    const auto found = FindItems(root);
    EXPECT_FALSE(found.damaged);
    EXPECT_TRUE(test::StrictlyIncreasing(found.ids));
  }
}

// ----- Full disks and failing writes ----------------------------------------------------------

TEST_F(StoreTest, DiskFullWaitsAndWritesWhenSpaceReturns) {
  const auto result = test::RunInPrivateMountNamespace([&]() -> std::string {
    if (!test::MountTmpfs(root, 64)) return "tmpfs not mounted";
    At(H(10, 0));
    auto s = Open();
    // Fill the file system; the store's own writes must then fail.
    {
      int error = 0;
      TFileHandle filler = PlatformOpenForWrite(root + "/filler", TCreateMode::CreateTruncate, &error);
      const std::string block(4096, 'f');
      while (PlatformWriteData(filler, block.data(), block.size(), &error)) {
      }
      if (error != ENOSPC) return "no ENOSPC but " + std::to_string(error);
      (void)PlatformWriteData(filler, block.data(), 1, &error);
    }
    Feed(*s, H(10, 5, 30), 10, 200);
    if (s->Flush(2000)) return "writes succeeded on a full disk";
    auto found = FindItems(root);
    if (found.damaged) return "a torn record on the full disk";
    ::unlink((root + "/filler").c_str());
    // A write the writer began before the space returned may still fail once.
    if (!s->Flush(5000) && !s->Flush(5000)) return "not written after space returned";
    s.reset();
    found = FindItems(root);
    if (found.damaged) return "a torn record";
    if (found.ids != added) return "items lost or doubled: " + std::to_string(found.ids.size()) + " of " + std::to_string(added.size());
    return {};
  });
  if (!result.available) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(result.failure, "");
}

std::atomic<bool> GFailWrites{false};
bool FailWrites(TFileStep step, int, const void*, size_t) { return step != TFileStep::Write || !GFailWrites; }

TEST_F(StoreTest, UnwrittenDataAboveTheLimitDropsTheOldestMinute) {
  At(H(10, 0));
  auto s = Open();
  s->SetPendingLimit(3 * (20 + 6 * 5));  // three minutes of six 5-byte items
  GFailWrites = true;
  SetFileStepHook(&FailWrites);
  Feed(*s, H(10, 5, 5));  // five minutes end: two too many
  EXPECT_FALSE(s->Flush(2000));
  // Two minutes too many; a third goes when the writer held the oldest one at that moment.
  const uint64_t dropped = s->DroppedRecords();
  EXPECT_GE(dropped, 2u);
  EXPECT_LE(dropped, 3u);
  GFailWrites = false;
  // A write the writer began before the switch may still fail once.
  ASSERT_TRUE(s->Flush(5000) || s->Flush(5000));
  SetFileStepHook(nullptr);
  s.reset();
  const auto found = FindItems(root);
  EXPECT_FALSE(found.damaged);
  EXPECT_TRUE(test::StrictlyIncreasing(found.ids));
  ASSERT_FALSE(found.ids.empty());
  EXPECT_EQ(found.ids.back(), added.back());
  // Whole minutes of six (the first of seven) items are missing, nothing else.
  const size_t missing = added.size() - found.ids.size();
  EXPECT_GE(missing, 6 * dropped);
  EXPECT_LE(missing, 6 * dropped + 1);
}

// ----- The same hour file on every architecture ------------------------------------------------

TEST_F(StoreTest, HourFileMatchesTheGoldenFileRecordForRecord) {
  At(H(10, 0));
  {
    auto s = Open();
    while (test::GStoreNowUs.load() < ClockAt(H(11, 0, 15))) {
      s->AddData(Item(nextId, 5 + nextId % 7 * 10));
      added.push_back(nextId++);
      StepSeconds(15);
    }
  }
  const std::string golden = std::string(QV_TEST_DATA_DIR) + "/hour_20261214_100000.dat";
  if (const char* w = ::getenv("QV_WRITE_GOLDEN"); w && *w) WriteText(golden, Slurp(Archive(10)));
  EXPECT_EQ(Slurp(Archive(10)), Slurp(golden));

  const auto records = Records(golden);
  ASSERT_EQ(records.size(), 60u);
  uint32_t id = 1;
  for (size_t m = 0; m < records.size(); ++m) {
    SCOPED_TRACE(m);
    EXPECT_EQ(DateTimeToText(records[m].StartTime), DateTimeToText(records.front().StartTime + static_cast<double>(m) / 1440.0));
    EXPECT_EQ(DateTimeToText(records[m].EndTime), DateTimeToText(records[m].StartTime + 1.0 / 1440));
    std::string expected;
    for (int k = 0; k < (m == 0 ? 5 : 4); ++k, ++id) expected += Item(id, 5 + id % 7 * 10);
    EXPECT_EQ(records[m].Data, expected);
  }
  EXPECT_EQ(DateTimeToText(records.front().StartTime), "2026-12-14 10:00:00");
}

}  // namespace
}  // namespace qv
