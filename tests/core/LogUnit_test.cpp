/*
 * Exercises the numbered loggers under fake clocks: opening and closing lines, time and thread
 * columns, size and time limits with rotation, deletion of files that got nothing worth keeping,
 * the memory ring written out as an exception log, rate limits on those logs, and refusals for
 * shared, unsafe or uncreatable names. SetUp installs clock hooks that read g_nowUs, g_tickMs and
 * t_threadId, so every stamped column is predictable, and Advance moves both clocks together. Each
 * test gets a fresh logger number and temporary directory; TearDown closes the file and ring
 * before removing the directory and restoring the real clocks.
 */
#include "core/LogUnit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/PrivateMount.h"
#include "core/SysHelpers.h"
#include "platform/Clock.h"
#include "PlantedFiles.h"
#include "TestSupport.h"

namespace qv {
namespace {

using test::ReadFile;

namespace fs = std::filesystem;

// 2026-12-14 06:07:08.123 UTC; local time is UTC in these tests.
constexpr int64_t kStartUs = (1797228428LL * 1000 + 123) * 1000;
// Wall clock in microseconds, read by the realtime hook; atomic because logging threads read it
// while tests advance it.
std::atomic<int64_t> g_nowUs{kStartUs};
// Monotonic milliseconds for the monotonic hook; only its steps matter, not its starting value.
std::atomic<uint64_t> g_tickMs{1000000};
// thread_local so a thread started in a test can report its own id while the main thread keeps
// 0xABC.
thread_local uint64_t t_threadId = 0;

// Moving both clocks by the same amount keeps wall time and monotonic time in step within a test.
void Advance(int64_t ms) {
  g_nowUs += ms * 1000;
  g_tickMs += static_cast<uint64_t>(ms);
}

// One expected log line: time (12 characters or empty), thread (16 digits or empty), text.
std::string L(std::string time, std::string thread, std::string_view text) {
  // The time column is 12 characters and the thread column 16; a column that is not stamped is
  // blank, so unstamped text starts after 30 characters.
  time.resize(12, ' ');
  thread.resize(16, ' ');
  return time + " " + thread + " " + std::string(text) + "\r\n";
}

// The hook ids 0xABC and 0xDEF as the logger prints them, zero-padded to 16 hex digits.
constexpr const char* kMain = "0000000000000ABC";
constexpr const char* kOther = "0000000000000DEF";

class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    g_nowUs = kStartUs;
    g_tickMs = 1000000;
    t_threadId = 0xABC;
    hooks_.monotonicMs = [] { return g_tickMs.load(); };
    hooks_.realtimeUs = [] { return g_nowUs.load(); };
    hooks_.localOffsetSeconds = [](int64_t) { return int32_t{0}; };
    hooks_.threadId = [] { return t_threadId; };
    // The hooks are in place before AddLogger and any opening, so no line carries a real time or
    // thread.
    SetClockHooks(&hooks_);
    dir_ = test::MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    n_ = AddLogger();
    ASSERT_GE(n_, 0);
  }
  void TearDown() override {
    // An empty name closes the file, writing its closing line or deleting it under the deletion
    // rules.
    SetLogFileName(n_, "", false);
    SetLogMemoryRing(n_, false);
    SetClockHooks(nullptr);
    fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // An opened file starts with a stamped opening line and an unstamped line giving the logger id
  // and its limit settings; time defaults to the clock as SetUp sets it.
  std::string OpeningLines(const std::string& name, const std::string& settings, std::string time = "06:07:08.123") {
    return L(time, kMain, "2026-12-14 06:07:08 Log file opened: " + name) +
           L("", "", "ID=" + std::to_string(n_) + ", " + settings);
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // Sorted so comparisons do not depend on directory order.
    std::sort(names.begin(), names.end());
    return names;
  }

  TClockHooks hooks_;
  std::string dir_;
  int n_ = -1;
};

TEST_F(LogTest, ColumnsStampTimeAndThreadOnlyWhenChanged) {
  const std::string name = Path("a.txt");
  SetLogFileName(n_, name, false);
  ASSERT_TRUE(IsLogOpen(n_)) << GetLogLastError(n_);
  // first and second print no time or thread because both match the opening line's stamp; after
  // Advance(5) the third line shows .128.
  Log(n_, "first");
  LogWarn(n_, "second");
  Advance(5);
  LogError(n_, "third");
  // The other thread's line gets its id stamped but no time, since the clock did not move.
  std::thread([&] {
    t_threadId = 0xDEF;
    Log(n_, "fourth");
  }).join();
  // LogWrite adds text without ending the line, so part and +more share one line, and the thread
  // column shows kMain again because the writer changed back.
  LogWrite(n_, "part");
  LogWrite(n_, "+more");
  LogNewLine(n_);
  LogNewLine(n_);  // already at a line start: nothing
  // Text left open is finished with a line break by the next Log, which then begins its own line.
  LogWrite(n_, "open end");
  Log(n_, "after");
  SetLogFileName(n_, "", false);
  EXPECT_FALSE(IsLogOpen(n_));
  // The last file name stays readable after closing.
  EXPECT_EQ(GetLogFileName(n_), name);

  const std::string expected =
      OpeningLines(name, "SizeLimit=0, Type=logUnlimited, errorLog=False") +
      "\r\n" +  // a new logger begins mid-line
      L("", "", "first") + L("", "", "WARN:  second") + L("06:07:08.128", "", "ERROR: third") +
      L("", kOther, "fourth") + std::string(12, ' ') + " " + kMain + " part+more\r\n" +
      std::string(30, ' ') + "open end\r\n" + L("", "", "after") + L("", "", "Log file closed, 2026-12-14 06:07:08");
  EXPECT_EQ(ReadFile(name), expected);
}

TEST_F(LogTest, HeaderLinesFollowTheOpeningLines) {
  // Header lines can be set before any file exists; they are written after the opening lines and
  // followed by a blank line.
  SetLogHeader(n_, {"Header one", "Header two"});
  EXPECT_EQ(GetLogHeader(n_), (std::vector<std::string>{"Header one", "Header two"}));
  // A size of 0 with logOverwrite falls back to 20971520 bytes, as the settings line shows.
  SetLogLimit(n_, TLogLimitType::logOverwrite, 0);
  const std::string name = Path("h.txt");
  // true makes this an error-only log; the logged error keeps the file, which closes between two
  // pairs of 57-star rows.
  SetLogFileName(n_, name, true);
  LogError(n_, "x");
  SetLogFileName(n_, "", false);
  const std::string stars = std::string(57, '*') + "\r\n";
  EXPECT_EQ(ReadFile(name), OpeningLines(name, "SizeLimit=20971520, Type=logOverwrite, errorLog=True") +
                                L("", "", "Header one") + L("", "", "Header two") + "\r\n" + L("", "", "ERROR: x") +
                                "\r\n" + stars + stars + L("", "", "Log file closed, 2026-12-14 06:07:08") + stars + stars);
}

TEST_F(LogTest, LimitSettings) {
  TLogger* logger = GetLogger(n_);
  ASSERT_NE(logger, nullptr);
  // For the limited types a size of 0 means the 20971520 default, while logUnlimited reports 0
  // even when given 5000.
  const struct {
    TLogLimitType type;
    uint32_t size;
    uint32_t expected;
  } cases[] = {{TLogLimitType::logOverwrite, 0, 20971520},
               {TLogLimitType::logUnlimited, 5000, 0},
               {TLogLimitType::logCreateNew, 1000, 1000},
               {TLogLimitType::logCreateNew, 0, 20971520}};
  for (const auto& c : cases) {
    SetLogLimit(n_, c.type, c.size);
    EXPECT_EQ(logger->LimitType(), c.type);
    EXPECT_EQ(logger->SizeLimit(), c.expected) << static_cast<int>(c.type) << " " << c.size;
  }
  EXPECT_EQ(LogTypeToStr(2), "logCreateNew");
  // A value outside the enum is printed as its number.
  EXPECT_EQ(LogTypeToStr(7), "7");
}

TEST_F(LogTest, SameNameKeepsTheFileUntilSettingsChange) {
  const std::string name = Path("same.txt");
  SetLogFileName(n_, name, false);
  Log(n_, "kept");
  // The same name with unchanged settings keeps the open file and what it already holds.
  SetLogFileName(n_, name, false);
  EXPECT_NE(ReadFile(name).find("kept"), std::string::npos);
  // Changing the limit alone does not reopen; the following SetLogFileName with the same name
  // does, and the file starts empty.
  SetLogLimit(n_, TLogLimitType::logOverwrite, 5000);
  Advance(1000);
  SetLogFileName(n_, name, false);  // reopens and starts afresh
  EXPECT_EQ(ReadFile(name), L("06:07:09.123", kMain, "2026-12-14 06:07:09 Log file opened: " + name) +
                                L("", "", "ID=" + std::to_string(n_) + ", SizeLimit=5000, Type=logOverwrite, errorLog=False"));
}

TEST_F(LogTest, CreateNewContinuesInNextFileWithoutOverwriting) {
  SetLogLimit(n_, TLogLimitType::logCreateNew, 400);
  // A file from an earlier rotation in the same second must survive.
  { std::ofstream(Path("c_20261214_060708_1.txt")) << "earlier"; }
  // logCreateNew adds the opening date and second to the base name; that name is free, so no
  // numeric suffix is needed.
  SetLogFileName(n_, Path("c.txt"), false);
  const std::string first = GetLogFileName(n_);
  ASSERT_EQ(first, Path("c_20261214_060708.txt"));
  const std::string text(100, 'x');
  std::string expected = OpeningLines(first, "SizeLimit=400, Type=logCreateNew, errorLog=False") + "\r\n";
  // Opening lines take 194 bytes here, so the second line of 132 bytes reaches 400.
  Log(n_, text);
  Log(n_, text);
  // Suffix _1 is taken by the planted file, so the continuation uses _2 rather than overwrite it.
  const std::string second = Path("c_20261214_060708_2.txt");
  // At the limit the full file gets a limit line, the next file's name and a closing line, and the
  // new file begins with its own opening lines.
  expected += L("", "", text) + L("", "", text) + L("", "", "LogSizeLimit (400) reached 2026-12-14 06:07:08") +
              L("", "", "Continue in next Log file: " + second) + L("", "", "Log file closed, 2026-12-14 06:07:08");
  EXPECT_EQ(ReadFile(first), expected);
  EXPECT_EQ(GetLogFileName(n_), second);
  EXPECT_EQ(ReadFile(Path("c_20261214_060708_1.txt")), "earlier");
  EXPECT_EQ(ReadFile(second), OpeningLines(second, "SizeLimit=400, Type=logCreateNew, errorLog=False"));
  Advance(1000);
  Log(n_, text);
  Log(n_, text);
  // A second later the time part differs, so the next rotation needs no suffix.
  EXPECT_EQ(GetLogFileName(n_), Path("c_20261214_060709.txt"));
}

TEST_F(LogTest, OverwriteRestartsAtTheBeginning) {
  // A 1-byte limit is exceeded at once; logOverwrite then restarts the same file with an
  // overwritten line instead of the opening lines.
  SetLogLimit(n_, TLogLimitType::logOverwrite, 1);
  const std::string name = Path("o.txt");
  SetLogFileName(n_, name, false);
  Log(n_, "a");
  Log(n_, "b");
  const std::string overwritten = L("06:07:08.123", kMain, "Log file overwritten: " + name + ", 2026-12-14 06:07:08");
  // The file holds only the overwritten line, b and the limit line: a did not survive the restart.
  EXPECT_EQ(ReadFile(name), overwritten + L("", "", "b") + L("", "", "LogSizeLimit (1) reached 2026-12-14 06:07:08"));
}

TEST_F(LogTest, DeletionRules) {
  // An error-only log without an error, and a log that got nothing after its opening lines.
  SetLogLimit(n_, TLogLimitType::logCreateNew, 0);
  // An error-only log that saw no error is deleted when closed.
  SetLogFileName(n_, Path("err.txt"), true);
  Log(n_, "no error here");
  SetLogFileName(n_, "", false);
  SetLogLimit(n_, TLogLimitType::logUnlimited, 0);
  // A file with nothing after its opening lines is deleted too, and the logger's file name returns
  // to empty.
  SetLogFileName(n_, Path("empty.txt"), false);
  SetLogFileName(n_, "", false);
  // gtest builds the message only on failure, when Files() is not empty, so Files()[0] names the
  // file left behind.
  EXPECT_TRUE(Files().empty()) << Files()[0];
  EXPECT_EQ(GetLogFileName(n_), "");

  // An error line in an error-only log, or any content in a plain log, keeps the file.
  SetLogFileName(n_, Path("err2.txt"), true);
  LogError(n_, "something failed");
  SetLogFileName(n_, "", false);
  SetLogFileName(n_, Path("plain.txt"), false);
  Log(n_, "content");
  SetLogFileName(n_, "", false);
  EXPECT_EQ(Files(), (std::vector<std::string>{"err2.txt", "plain.txt"}));
}

TEST_F(LogTest, ErrorOnlyLogRotatesEveryHalfHourKeepingFilesWithErrors) {
  SetLogLimit(n_, TLogLimitType::logCreateNew, 0);
  SetLogFileName(n_, Path("e.txt"), true);
  const std::string first = GetLogFileName(n_);
  // The error comes one minute after opening, inside the first half hour.
  Advance(60000);
  LogError(n_, "failure");
  Advance(30 * 60000);
  Log(n_, "after half an hour");  // first file holds an error: kept
  // The next file is named by the moment of rotation, 31 minutes after opening.
  const std::string second = Path("e_20261214_063808.txt");
  EXPECT_EQ(GetLogFileName(n_), second);
  const std::string content = ReadFile(first);
  EXPECT_NE(content.find("ERROR: failure\r\n"), std::string::npos);
  EXPECT_NE(content.find("LogTimeLimit (half an hour) reached 2026-12-14 06:38:08\r\n"), std::string::npos);
  EXPECT_NE(content.find("Continue in next Log file: " + second + "\r\n"), std::string::npos);

  Advance(31 * 60000);
  Log(n_, "quiet half hour");  // second file has no error: deleted at its end
  // Only the first file and the third one, opened at the second rotation, remain.
  EXPECT_EQ(Files(), (std::vector<std::string>{"e_20261214_060708.txt", "e_20261214_070908.txt"}));
}

TEST_F(LogTest, UnlimitedErrorOnlyLogKeepsItsErrorsAcrossTheHalfHour) {
  const std::string name = Path("u.txt");
  SetLogFileName(n_, name, true);
  LogError(n_, "kept error");
  // Without logCreateNew the half-hour rotation reopens the same name.
  Advance(31 * 60000);
  Log(n_, "rotate");
  ASSERT_TRUE(IsLogOpen(n_));
  const std::string content = ReadFile(name);
  EXPECT_NE(content.find("ERROR: kept error"), std::string::npos) << content;
  // Two different positions of the opening line show the file was begun again while the earlier
  // error stayed in it.
  EXPECT_NE(content.find("Log file opened: " + name), content.rfind("Log file opened: " + name));

  Advance(31 * 60000);
  Log(n_, "rotate again");
  EXPECT_NE(ReadFile(name).find("ERROR: kept error"), std::string::npos);

  // A half hour without an error: the file is dropped and begun afresh.
  const std::string quiet = Path("quiet.txt");
  // Moving to a new name closes u.txt, which holds an error and is kept.
  SetLogFileName(n_, quiet, true);
  Log(n_, "before");
  Advance(31 * 60000);
  Log(n_, "rotate");
  ASSERT_TRUE(IsLogOpen(n_));
  EXPECT_EQ(ReadFile(quiet).find("before"), std::string::npos);
  SetLogFileName(n_, "", false);
  // quiet.txt holds no error, so it is deleted at close, leaving only u.txt.
  EXPECT_EQ(Files(), std::vector<std::string>{"u.txt"});
}

TEST_F(LogTest, MemoryRingGoesToTheExceptionLog) {
  // The ring keeps recent lines in memory with no file open; an exception writes them to a new
  // file under the exception path, whose missing directories are created.
  SetLogMemoryRing(n_, true);
  SetLogExceptionPath(n_, dir_ + "/exc/deeper");
  for (int i = 0; i < 1500; ++i) Log(n_, "line " + std::to_string(i));
  LogException(n_, "Work failed", std::runtime_error("boom"));
  // The name carries the logger id and the exception time to the millisecond.
  const std::string name = dir_ + "/exc/deeper/ExceptionLog_" + std::to_string(n_) + "_20261214_060708.123.txt";
  const std::string content = ReadFile(name);
  std::vector<std::string> lines;
  std::istringstream in(content);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(lines[0], std::string(30, ' ') + "line 503");
  EXPECT_EQ(lines[996], std::string(30, ' ') + "line 1499");
  EXPECT_EQ(lines[997], std::string(30, ' ') + "ERROR: Work failed");
  EXPECT_EQ(lines[998], std::string(30, ' ') + "EXCEP: std::runtime_error boom");
  EXPECT_EQ(lines[999].rfind(std::string(30, ' ') + "ExceptAdr: ", 0), 0u);
  // A second exception in the same millisecond gets a file of its own.
  LogException(n_, "Again");
  EXPECT_TRUE(fs::exists(dir_ + "/exc/deeper/ExceptionLog_" + std::to_string(n_) + "_20261214_060708.123_1.txt"));
}

// A fault that repeats with every report used to write one exception log of up to some
// hundred KB each time, until the disk was full.
TEST_F(LogTest, ExceptionLogsAreBoundedAndTheRestCounted) {
  SetLogMemoryRing(n_, true);
  SetLogExceptionPath(n_, dir_ + "/exc");
  auto count = [&] {
    return std::distance(fs::directory_iterator(dir_ + "/exc"), fs::directory_iterator());
  };
  // Five exceptions within one minute write ExceptionLogsPerMinute files; the rest are only
  // counted.
  for (int i = 0; i < 5; ++i) LogException(n_, "Bad line " + std::to_string(i), std::runtime_error("x"));
  EXPECT_EQ(count(), ExceptionLogsPerMinute);
  Advance(60 * 1000);
  LogException(n_, "Next minute", std::runtime_error("x"));
  ASSERT_EQ(count(), ExceptionLogsPerMinute + 1);
  // The log written next holds the count of those left out.
  const std::string first = dir_ + "/exc/ExceptionLog_" + std::to_string(n_) + "_20261214_060808.123.txt";
  // The count left out is 2, the five attempts minus the three written in the first minute.
  const std::string content = ReadFile(first);
  EXPECT_NE(content.find("ExceptionLog not written (at most 3 a minute and 20 an hour), not written since the last one: 2"),
            std::string::npos)
      << content;
  EXPECT_NE(content.find("ERROR: Next minute"), std::string::npos);
  // Three a minute all hour long still stop at 20 an hour; the next hour starts afresh.
  for (int minute = 0; minute < 10; ++minute) {
    Advance(60 * 1000);
    for (int i = 0; i < 3; ++i) LogException(n_, "Again", std::runtime_error("x"));
  }
  // The four files already written plus 30 attempts over ten minutes stop at ExceptionLogsPerHour
  // in total.
  EXPECT_EQ(count(), ExceptionLogsPerHour);
  Advance(60 * 60 * 1000);
  LogException(n_, "Next hour", std::runtime_error("x"));
  EXPECT_EQ(count(), ExceptionLogsPerHour + 1);
}

TEST_F(LogTest, ExceptionLinesInAnOpenFile) {
  const std::string name = Path("x.txt");
  SetLogFileName(n_, name, true);
  try {
    // An int is no std::exception, yet LogException still names its type.
    throw 42;
  } catch (...) {
    LogException(n_, "Unknown failure");
  }
  SetLogFileName(n_, "", false);  // the error line keeps the error-only file
  const std::string content = ReadFile(name);
  // The type prints as int with a trailing space and no message text.
  EXPECT_NE(content.find(L("", "", "ERROR: Unknown failure") + L("", "", "EXCEP: int ")), std::string::npos);
  EXPECT_NE(content.find("ExceptAdr: "), std::string::npos);
}

TEST_F(LogTest, RefusesAFileAnotherLoggerHasOpen) {
  const int other = AddLogger();
  const std::string name = Path("shared.txt");
  SetLogFileName(n_, name, false);
  Log(n_, "mine");
  // The ./ spelling still resolves to the file logger n_ holds, and the refusal names that
  // logger's id.
  SetLogFileName(other, dir_ + "/./shared.txt", false);
  EXPECT_FALSE(IsLogOpen(other));
  EXPECT_EQ(GetLogLastError(other),
            "Logfile already in use by logger " + std::to_string(n_) + ", Logfile not created: " + dir_ + "/./shared.txt");
  EXPECT_NE(ReadFile(name).find("mine"), std::string::npos);
  SetLogFileName(n_, "", false);
  // Once n_ has closed it, the other logger may take the file.
  SetLogFileName(other, name, false);
  EXPECT_TRUE(IsLogOpen(other));
  SetLogFileName(other, "", false);
}

TEST_F(LogTest, LogFileIsNotInheritedByStartedPrograms) {
  const std::string name = Path("cloexec.txt");
  SetLogFileName(n_, name, false);
  ASSERT_TRUE(IsLogOpen(n_));
  int found = 0;
  // Each entry in /proc/self/fd links to an open file; exactly one should point at the log, and it
  // must carry FD_CLOEXEC.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) != name) continue;
    ++found;
    const int flags = ::fcntl(std::stoi(e.path().filename().string()), F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << "log file descriptor without close-on-exec";
  }
  EXPECT_EQ(found, 1);
}

TEST_F(LogTest, UncreatableFileLeavesTheLoggerClosed) {
  const std::string name = Path("missing/dir/log.txt");
  // The missing directories are not created; the logger stays closed, its name empty and the error
  // names the path.
  SetLogFileName(n_, name, false);
  EXPECT_FALSE(IsLogOpen(n_));
  EXPECT_EQ(GetLogLastError(n_), "Logfile not created: " + name);
  EXPECT_EQ(GetLogFileName(n_), "");
}

// A FIFO at the log name hung the opening thread in open(); a link made the log truncate and
// overwrite the file it points to. Both are refused with the reason in the last error.
TEST_F(LogTest, RefusesAFifoOrALinkAtTheName) {
  for (const test::TPlant plant :
       {test::TPlant::FifoWithoutReader, test::TPlant::FifoWithReader, test::TPlant::LinkToVictim}) {
    SCOPED_TRACE(test::PlantName(plant));
    const std::string name = Path("planted.txt");
    fs::remove(name);
    test::TPlantedFile planted(plant, name, Path("victim.txt"));
    ASSERT_TRUE(planted.Ok());
    SetLogFileName(n_, name, false);
    EXPECT_FALSE(planted.WatchdogFired()) << "SetLogFileName blocked in open()";
    EXPECT_FALSE(IsLogOpen(n_));
    EXPECT_EQ(GetLogLastError(n_), "Logfile not created: " + name + " (" + test::PlantRefusal(plant) + ")");
    // Logging through the refused logger writes nowhere: the FIFO stays empty and the link's
    // target keeps its content.
    Log(n_, "line");
    EXPECT_EQ(planted.BytesInFifo(), 0);
    if (plant == test::TPlant::LinkToVictim) {
      EXPECT_EQ(ReadFile(Path("victim.txt")), "precious\n");
    }
  }
  // The ordinary rules stand: a regular file is reopened and starts empty again.
  fs::remove(Path("planted.txt"));
  SetLogFileName(n_, Path("planted.txt"), false);
  EXPECT_TRUE(IsLogOpen(n_));
}

TEST(LogNumbers, InvalidNumbersDoNothing) {
  // A negative number and one far beyond any added logger are ignored by each call below, with no
  // file created.
  for (int n : {-1, 1 << 30}) {
    EXPECT_EQ(GetLogger(n), nullptr);
    Log(n, "x");
    LogException(n, "x", std::runtime_error("y"));
    SetLogFileName(n, "/tmp/never_created_qv.txt", false);
    EXPECT_FALSE(IsLogOpen(n));
    EXPECT_EQ(GetLogFileName(n), "");
    EXPECT_TRUE(GetLogHeader(n).empty());
  }
  EXPECT_FALSE(fs::exists("/tmp/never_created_qv.txt"));
}

TEST(LogNumbers, ListStaysReadableWhileItGrows) {
  const int first = AddLogger();
  std::atomic<bool> done{false};
  std::atomic<int> lookups{0};
  // The reader walks up from first until GetLogger returns null while the main thread keeps
  // appending; any logger it finds must already report its own ID.
  std::thread reader([&] {
    while (!done) {
      for (int n = first; GetLogger(n); ++n) {
        if (GetLogger(n)->ID() != n) ADD_FAILURE() << n;
        Log(n, "closed");
        ++lookups;
      }
    }
  });
  // Numbers are handed out consecutively after first.
  for (int i = 0; i < 600; ++i) EXPECT_EQ(AddLogger(), first + 1 + i);
  done = true;
  reader.join();
  EXPECT_EQ(GetLogger(first + 600)->ID(), first + 600);
}

TEST(LogFreeDisk, RefusesToCreateBelowTenPercent) {
  const std::string dir = test::MakeTempDir();
  ASSERT_FALSE(dir.empty());
  // A private mount namespace lets the test mount a small tmpfs over the directory without
  // touching the host.
  const auto result = test::RunInPrivateMountNamespace([&]() -> std::string {
    if (!test::MountTmpfs(dir, 100)) return "tmpfs mount failed";
    TStatFs stat;
    if (!PlatformStatFs(dir, stat, nullptr) || stat.total <= 0) return "statfs failed";
    // block is one percent of the filesystem; 91 of them in ballast leave 9 percent free.
    const int64_t block = stat.total / 100;
    std::ofstream(dir + "/ballast", std::ios::binary) << std::string(static_cast<size_t>(91 * block), 'b');
    const std::string name = dir + "/log.txt";
    if (GetFreeDiskPercent(name) != 9.0) return "free percent " + std::to_string(GetFreeDiskPercent(name));
    const int n = AddLogger();
    SetLogFileName(n, name, false);
    if (IsLogOpen(n) || fs::exists(name)) return "log opened on a full disk";
    const std::string expected = "Insufficient free disk space (9.00%), Logfile not created: " + name;
    if (GetLogLastError(n) != expected) return "last error: " + GetLogLastError(n);
    // Shrinking the ballast to 89 blocks leaves 11 percent free, above the ten percent needed, so
    // the same name now opens.
    fs::resize_file(dir + "/ballast", static_cast<uintmax_t>(89 * block));
    SetLogFileName(n, name, false);
    if (!IsLogOpen(n)) return "log not opened at 11 % free: " + GetLogLastError(n);
    SetLogFileName(n, "", false);
    return {};
  });
  fs::remove_all(dir);
  // Where namespaces cannot be created the test is skipped rather than failed.
  if (!result.available) GTEST_SKIP() << "mount namespaces are not available here";
  EXPECT_EQ(result.failure, "");
}

TEST(LogLifetime, DestroyingALoggerClosesItsFile) {
  const std::string dir = test::MakeTempDir();
  {
    // A logger made directly, outside the numbered list, writes a destroy line with its id and
    // closes its file when it leaves scope.
    TLogger logger(77);
    logger.SetFileName(dir + "/d.txt", false);
    logger.Log("x");
  }
  const std::string content = ReadFile(dir + "/d.txt");
  EXPECT_NE(content.find("TLogger.Destroy(77)\r\n"), std::string::npos);
  EXPECT_NE(content.find("Log file closed, "), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qv
