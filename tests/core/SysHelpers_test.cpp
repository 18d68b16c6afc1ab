/*
 * Tests the system helpers: tick and date-time arithmetic, wall-clock reads through replaceable
 * hooks, disk-space and writability probes, recognition of tool data commands, and number texts.
 * FakeWallClock installs hooks that read two atomics, so a test sets the exact microsecond time
 * and local offset. Its destructor removes the hooks again, so it must outlive every clock read
 * that relies on them. The read-only check runs in a forked child inside a private mount namespace
 * and is skipped where namespaces cannot be entered.
 */
#include "core/SysHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "core/PrivateMount.h"
#include "platform/Clock.h"
#include "TestSupport.h"

namespace qv {
namespace {

using test::ReadFile;

// The hook lambdas capture nothing, so the fake time and offset live in these globals.
std::atomic<int64_t> g_fakeRealtimeUs{0};
std::atomic<int32_t> g_fakeOffset{0};

struct FakeWallClock {
  TClockHooks hooks;
  FakeWallClock() {
    hooks.realtimeUs = [] { return g_fakeRealtimeUs.load(); };
    hooks.localOffsetSeconds = [](int64_t) { return g_fakeOffset.load(); };
    SetClockHooks(&hooks);
  }
  // Clearing the hooks keeps tests that run later from reading the fake values.
  ~FakeWallClock() { SetClockHooks(nullptr); }
};

TEST(Clocks, TickDiffNeverNegative) {
  EXPECT_EQ(TickDiff(100, 250), 150u);
  EXPECT_EQ(TickDiff(250, 250), 0u);
  // A later tick read first (another thread's stamp) is no elapsed time, not 49.7 days.
  EXPECT_EQ(TickDiff(4294967280u, 16), 0u);
  // With a 64-bit end the difference is real elapsed time: 4294967280 + 32 - 16 = 4294967296.
  EXPECT_EQ(TickDiff(16, uint64_t{4294967280} + 32), uint64_t{4294967296});
  const uint64_t start = GetTickMs();
  EXPECT_LT(TicksSince(start), 60000u);
  // A start that lies in the future counts as no time elapsed.
  EXPECT_EQ(TicksSince(start + 1000000), 0u);
}

TEST(Clocks, MsBetweenRoundsToNearestEitherOrder) {
  const TDateTime base = EncodeDateTime({2026, 12, 14, 6, 0, 0, 0});
  const struct {
    double ms;
    int64_t expected;
  } cases[] = {{1.4, 1}, {1.6, 2}, {0.0, 0}, {86400000.0, 86400000}, {1500.49, 1500}};
  for (const auto& c : cases) {
    const TDateTime other = base + c.ms / 86400000.0;
    EXPECT_EQ(MsBetween(base, other), c.expected) << c.ms;
    EXPECT_EQ(MsBetween(other, base), c.expected) << c.ms;
  }
  // TDateTime counts days, so 43200000 ms, half a day, is 0.5.
  EXPECT_DOUBLE_EQ(MsToDateTime(43200000), 0.5);
}

TEST(Clocks, WallClockDateTimes) {
  FakeWallClock fake;
  // 2026-12-14 06:07:08.999 UTC, local time two hours ahead.
  g_fakeRealtimeUs = (1797228428LL * 1000 + 999) * 1000 + 456;
  g_fakeOffset = 7200;
  const TDateTimeParts utc = DecodeDateTime(NowUTC());
  EXPECT_EQ(DateTimeToText(NowUTC()), "2026-12-14 06:07:08");
  EXPECT_EQ(utc.millisecond, 999);
  const TDateTimeParts noMs = DecodeDateTime(NowUTCNoMs());
  EXPECT_EQ(noMs.second, 8);
  EXPECT_EQ(noMs.millisecond, 0);
  EXPECT_EQ(DateTimeToText(Now()), "2026-12-14 08:07:08");
  // MsSince reads the same frozen clock, so a stamp 250 ms back gives exactly 250.
  EXPECT_EQ(MsSince(Now() - MsToDateTime(250)), 250);
  // GetMicroseconds returns the hook value unchanged, sub-millisecond part included.
  EXPECT_EQ(GetMicroseconds(), g_fakeRealtimeUs.load());

  // Before the Unix epoch and across a day boundary.
  g_fakeRealtimeUs = -1000;  // 1969-12-31 23:59:59.999
  g_fakeOffset = 0;
  EXPECT_EQ(DateTimeToText(NowUTC()), "1969-12-31 23:59:59");
  // Dropping the milliseconds of a time just below zero keeps the earlier second rather than
  // moving forward to zero.
  EXPECT_EQ(DateTimeToText(NowUTCNoMs()), "1969-12-31 23:59:59");
}

TEST(Clocks, DateTimeTexts) {
  const TDateTime t = EncodeDateTime({2024, 2, 29, 23, 59, 58, 7});
  EXPECT_EQ(DateTimeToText(t), "2024-02-29 23:59:58");
  EXPECT_EQ(DateTimeToFileStamp(t), "20240229_235958");
  char tod[12];
  FormatTimeOfDay(t, tod);
  // FormatTimeOfDay fills 12 characters as HH:MM:SS.mmm, and the test reads exactly those 12.
  EXPECT_EQ(std::string(tod, 12), "23:59:58.007");
  EXPECT_DOUBLE_EQ(EncodeDateTime({1899, 12, 30, 0, 0, 0, 0}), 0.0);
  // Day 0.0 is the base date, and 25569 days later is the Unix epoch, so noon adds 0.5.
  EXPECT_DOUBLE_EQ(EncodeDateTime({1970, 1, 1, 12, 0, 0, 0}), 25569.5);
  // 0.999999999 of a day rounds to the next midnight, never to "24:00:00".
  EXPECT_EQ(DateTimeToText(45000.0 - 1e-10), DateTimeToText(45000.0));
}

TEST(DiskSpace, MissingDirectoryCountsAsFree) {
  // A missing path reports 100 percent free and sets Total and Free to -1 with no error text.
  EXPECT_DOUBLE_EQ(GetFreeDiskPercent("/nonexistent/qv/dir/file.txt"), 100.0);
  TDiskSpace info;
  GetDiskSpace(info, "/nonexistent/qv/dir/file.txt");
  EXPECT_EQ(info.Total, -1);
  EXPECT_EQ(info.Free, -1);
  EXPECT_EQ(info.ErrorText, "");
  // The file itself need not exist; the space of its directory's file system is measured.
  GetDiskSpace(info, "/tmp/x.txt");
  EXPECT_GT(info.Total, 0);
  EXPECT_GE(info.Free, 0);
  const double percent = GetFreeDiskPercent("/tmp/x.txt");
  EXPECT_GE(percent, 0.0);
  EXPECT_LE(percent, 100.0);
}

TEST(DiskSpace, DirWritableNeverTouchesUserFiles) {
  const std::string dir = test::MakeTempDir();
  ASSERT_FALSE(dir.empty());
  { std::ofstream(dir + "/test.txt") << "user data"; }
  EXPECT_TRUE(IsDirWritable(dir));
  // A trailing slash on the directory is accepted as well.
  EXPECT_TRUE(IsDirWritable(dir + "/"));
  EXPECT_FALSE(IsDirWritable(dir + "/missing"));
  EXPECT_EQ(ReadFile(dir + "/test.txt"), "user data");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u) << "the probe file was left behind";
  std::filesystem::remove_all(dir);
}

TEST(DiskSpace, ReadOnlyDirIsNotWritable) {
  const std::string dir = test::MakeTempDir();
  ASSERT_FALSE(dir.empty());
  const auto result = test::RunInPrivateMountNamespace([&]() -> std::string {
    // 16 blocks keep the tmpfs tiny. test.txt is written before the remount, so the probe then
    // meets a read-only directory holding a user file.
    if (!test::MountTmpfs(dir, 16)) return "tmpfs mount failed";
    { std::ofstream(dir + "/test.txt") << "user data"; }
    if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return "remount failed";
    if (IsDirWritable(dir)) return "read-only directory reported writable";
    if (ReadFile(dir + "/test.txt") != "user data") return "test.txt was changed";
    return {};
  });
  // The parent removes the directory after the child has finished, since the tmpfs existed only in
  // the child's namespace.
  std::filesystem::remove_all(dir);
  if (!result.available) GTEST_SKIP() << "mount namespaces are not available here";
  EXPECT_EQ(result.failure, "");
}

TEST(Commands, ToolsDataCommands) {
  const struct {
    std::string bytes;
    bool expected;
  } cases[] = {
      {"\x85\x3A", true},      {"\x85\x38\x01", true}, {"\x85\x48", true},  {"\x85\x3F", false},
      {"\x85\x41", false},     {"\x85", false},        {"\x84\x3A", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsToolsDataCommand(c.bytes), c.expected) << testing::PrintToString(c.bytes);
  // A null pointer gives false even with a length of 2.
  EXPECT_FALSE(IsToolsDataCommand(nullptr, 2));
}

TEST(NumberTexts, LocaleIndependentWrappers) {
  EXPECT_EQ(FloatToString(0.1), "0.1");
  EXPECT_EQ(FloatToString(-2.5), "-2.5");
  // The same texts as every other number text of the library, never "nan" or "inf".
  EXPECT_EQ(FloatToString(std::nan("")), "NAN");
  EXPECT_EQ(FloatToString(-HUGE_VAL), "-INF");
  EXPECT_EQ(IntToHexString(255, 4), "00FF");
  // A negative value prints all 32 bits of its two's complement, more digits than the width of 2.
  EXPECT_EQ(IntToHexString(-1, 2), "FFFFFFFF");
  EXPECT_EQ(Int64ToHexString(0x1234567890ABLL, 16), "00001234567890AB");
  EXPECT_EQ(CardinalToString(4294967295u), "4294967295");
  // The smallest int is written as an expression because the literal 2147483648 does not fit in an
  // int.
  EXPECT_EQ(IntegerToString(-2147483647 - 1), "-2147483648");
  EXPECT_EQ(Int64ToString(INT64_MIN), "-9223372036854775808");
  // 2 to the power 40 is exact in a double, so the conversion must match it exactly.
  EXPECT_DOUBLE_EQ(Int64ToFloat(1LL << 40), 1099511627776.0);
}

}  // namespace
}  // namespace qv
