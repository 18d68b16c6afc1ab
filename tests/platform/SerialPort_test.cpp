/*
 * Tests the serial port wrapper against the slave end of a pseudo-terminal, with a temporary lock
 * directory. The tests check raw byte transfer, which baud rates are accepted, hang-up, write
 * deadlines, wake-ups and lock-file rules. SetUp asserts that both the directory and the pty
 * exist, so each test can rely on them. Tests write from the master side to feed the port and read
 * it to see what the port sent. The lock tests plant files at the path LockPathFor derives, then
 * check both whether Open succeeds and what it leaves behind.
 */
#include "platform/SerialPort.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "rigs/SerialInstrument.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class SerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FLockDir.Ok());
    ASSERT_FALSE(FPty.SlavePath().empty());
  }
  // Because of the short-circuit, a failed Open skips Configure; the caller reads LastErrorText to
  // learn which step failed.
  bool OpenPort(TSerialPort& port, int32_t baud = 115200, int wakeFd = -1) {
    return port.Open(FPty.SlavePath(), FLockDir.Path(), wakeFd) && port.Configure(baud);
  }
  std::string LockPath() const { return TSerialLockFile::LockPathFor(FLockDir.Path(), FPty.SlavePath()); }

  test::TTempDir FLockDir{"qv_serial_lock"};
  test::TPty FPty;
};

TEST_F(SerialPortTest, ReadsWhatArrivesAndReportsShortReadsAsTimeout) {
  TSerialPort port;
  ASSERT_TRUE(OpenPort(port)) << port.LastErrorText();
  // Raw mode: the line discipline must pass control bytes and CR/LF untouched.
  const std::string sent = test::Bytes({0x5A, 0x0D, 0x0A, 0x03, 0x11, 0x13, 0x7F, 0x00});
  ASSERT_TRUE(FPty.Send(sent));
  uint8_t buffer[16] = {};
  auto r = port.Read(buffer, sent.size(), 2000);
  EXPECT_EQ(r.Error, 0);
  ASSERT_EQ(r.Count, sent.size());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), r.Count), sent);

  ASSERT_TRUE(FPty.Send("ab"));
  // Only 2 of the 5 bytes asked for ever arrive, so after 30 ms the read returns those 2 along
  // with SerialErrTimeout, not a count of zero.
  r = port.Read(buffer, 5, 30);
  EXPECT_EQ(r.Error, SerialErrTimeout);
  EXPECT_EQ(r.Count, 2u);

  // What the port writes reaches the other end unchanged.
  const std::string cmd = test::Bytes({0x01, 0xBE, 0x0A, 0x0D});
  r = port.Write(reinterpret_cast<const uint8_t*>(cmd.data()), cmd.size(), 1000);
  EXPECT_EQ(r.Error, 0);
  EXPECT_EQ(r.Count, cmd.size());
  EXPECT_EQ(FPty.Receive(1000), cmd);
}

TEST_F(SerialPortTest, BaudRatesOutsideTheStandardSetAreRefused) {
  for (int32_t baud : {9600, 115200, 921600}) {
    TSerialPort port;
    ASSERT_TRUE(port.Open(FPty.SlavePath(), FLockDir.Path(), -1));
    EXPECT_TRUE(port.Configure(baud)) << baud;
    // Each accepted rate must leave 8 data bits, no parity, one stop bit, and no RTS/CTS or
    // XON/XOFF flow control.
    termios t{};
    ASSERT_EQ(::tcgetattr(port.Fd(), &t), 0);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
  }
  // A zero rate, an unlisted rate and a negative rate are all refused with EINVAL.
  for (int32_t baud : {0, 12345, -9600}) {
    TSerialPort port;
    ASSERT_TRUE(port.Open(FPty.SlavePath(), FLockDir.Path(), -1));
    EXPECT_FALSE(port.Configure(baud)) << baud;
    EXPECT_EQ(port.LastError(), EINVAL);
  }
}

TEST_F(SerialPortTest, AHungUpLineIsReportedNotTimedOut) {
  TSerialPort port;
  ASSERT_TRUE(OpenPort(port));
  ASSERT_TRUE(FPty.Send("xy"));
  // Closing the master hangs up the line while "xy" is still queued for the slave.
  FPty.CloseMaster();
  uint8_t buffer[8];
  // Bytes already sent are still delivered; then the hang-up, without waiting the time-out.
  auto r = port.Read(buffer, 8, 60000);
  EXPECT_EQ(r.Error, SerialErrHangUp);
  // The hang-up persists: a later read gets no bytes and the same error, and the write below fails
  // with EIO.
  r = port.Read(buffer, 1, 60000);
  EXPECT_EQ(r.Error, SerialErrHangUp);
  EXPECT_EQ(r.Count, 0u);
  const uint8_t b = 1;
  EXPECT_EQ(port.Write(&b, 1, 1000).Error, EIO);
}

// CPU time of the calling thread in ms, e.g. 2 s plus 500000 ns gives 2000.5; this tells a blocked
// wait apart from a busy loop.
double ThreadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

TEST_F(SerialPortTest, AWriteThatCannotDrainFailsAtItsDeadline) {
  // With the wake-up signalled, the write still waits for the line instead of spinning on the
  // wake-up, which stays signalled until cleared.
  for (bool woken : {false, true}) {
    // Reopened on each pass, because the previous pass left the buffers full.
    ASSERT_TRUE(FPty.Open());  // empty buffers
    TSerialPort port;
    TWakeEvent wake;
    ASSERT_TRUE(OpenPort(port, 115200, wake.Fd()));
    if (woken) wake.Signal();
    // Nobody reads the master: the pty's buffers fill and the rest cannot go out.
    const std::string block(1 << 20, 'x');
    const double cpuStart = ThreadCpuMs();
    const auto r = port.Write(reinterpret_cast<const uint8_t*>(block.data()), block.size(), 300);
    EXPECT_EQ(r.Error, SerialErrTxFull) << woken;
    EXPECT_LT(r.Count, block.size()) << woken;
    // A write that spun on the signalled wake-up would burn most of the 300 ms deadline as CPU
    // time; staying under 150 ms shows it blocked instead.
    EXPECT_LT(ThreadCpuMs() - cpuStart, 150.0) << woken;
  }
}

TEST_F(SerialPortTest, WakeUpAndCloseEndALongRead) {
  for (bool byClose : {false, true}) {
    TSerialPort port;
    TWakeEvent wake;
    ASSERT_TRUE(OpenPort(port, 115200, wake.Fd()));
    const auto start = std::chrono::steady_clock::now();
    // After 20 ms, another thread ends the read, either by closing the port or by signalling the
    // wake event.
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (byClose)
        port.Close();
      else
        wake.Signal();
    });
    uint8_t buffer[4];
    const auto r = port.Read(buffer, 4, 60000);
    stopper.join();
    EXPECT_EQ(r.Count, 0u);
    EXPECT_NE(r.Error, 0);
    // Far below the 60 s time-out: only the wake-up can have ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << byClose;
  }
  // A signalled event stays set until Clear, so the first wait returns at once; after Clear, even
  // a 1 ms wait fails.
  TWakeEvent pause;
  pause.Signal();
  EXPECT_TRUE(pause.WaitFor(60000));
  pause.Clear();
  EXPECT_FALSE(pause.WaitFor(1));
}

// ----- lock file ---------------------------------------------------------------------------

pid_t DeadPid() {
  // The child exits at once and is reaped, so the returned pid names a process that has ended.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status;
  ::waitpid(child, &status, 0);
  return child;
}

std::string PidText(pid_t pid) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%10d\n", static_cast<int>(pid));
  return buffer;
}

TEST_F(SerialPortTest, LockFileRules) {
  const std::string lock = LockPath();
  // The lock name is "LCK.." plus the device's file name, e.g. slave /dev/pts/3 gives LCK..3.
  EXPECT_EQ(fs::path(lock).filename().string(), "LCK.." + fs::path(FPty.SlavePath()).filename().string());
  const std::string victim = FLockDir.File("victim");
  struct TCase {
    const char* Name;
    std::function<void()> Plant;
    bool Opens;
  };
  // Symlinks are refused whether or not their target exists. A lock naming the parent (alive) is
  // refused. A dead pid, written as text or as a raw 4-byte integer, is stale and taken over.
  const TCase cases[] = {
      {"planted symlink", [&] { WriteFile(victim, "keep"); fs::create_symlink(victim, lock); }, false},
      {"dangling symlink", [&] { fs::create_symlink(FLockDir.File("nowhere"), lock); }, false},
      {"live lock", [&] { WriteFile(lock, PidText(::getppid())); }, false},
      {"stale lock", [&] { WriteFile(lock, PidText(DeadPid())); }, true},
      {"stale binary lock", [&] {
         const int32_t pid = DeadPid();
         WriteFile(lock, std::string(reinterpret_cast<const char*>(&pid), sizeof pid));
       }, true},
      {"no lock", [] {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts with neither lock nor victim, since the previous case may leave either
    // behind.
    fs::remove(lock);
    fs::remove(victim);
    c.Plant();
    TSerialPort port;
    EXPECT_EQ(port.Open(FPty.SlavePath(), FLockDir.Path(), -1), c.Opens) << port.LastErrorText();
    if (c.Opens) {
      EXPECT_EQ(test::ReadFile(lock), PidText(::getpid()));
      port.Close();
      // symlink_status is used so that a dangling symlink still counts as present.
      EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));
    } else {
      EXPECT_EQ(port.LastError(), EBUSY);
      EXPECT_NE(port.LastErrorText().find("in use"), std::string::npos) << port.LastErrorText();
      EXPECT_TRUE(fs::exists(fs::symlink_status(lock)));
    }
    // Open must not have written through the planted symlink into its target.
    if (fs::exists(victim)) {
      EXPECT_EQ(test::ReadFile(victim), "keep");
    }
  }
  fs::remove(lock);
}

TEST_F(SerialPortTest, OnlyOurOwnLockIsRemovedAndAMissingLockDirectoryIsNoObstacle) {
  const std::string lock = LockPath();
  {
    TSerialPort port;
    ASSERT_TRUE(port.Open(FPty.SlavePath(), FLockDir.Path(), -1));
    // A second opener in this process finds our live lock.
    TSerialPort second;
    // The lock names this process, which is alive, so the second Open is refused.
    EXPECT_FALSE(second.Open(FPty.SlavePath(), FLockDir.Path(), -1));
    // Someone replaces our lock meanwhile: closing leaves theirs alone.
    fs::remove(lock);
    // The lock now names another live process; the port's destruction at the end of the scope must
    // leave it in place, as checked below.
    WriteFile(lock, PidText(::getppid()));
  }
  EXPECT_EQ(test::ReadFile(lock), PidText(::getppid()));
  fs::remove(lock);

  TSerialPort port;
  // With no lock directory, Open still succeeds and reports the problem only through LockWarning.
  ASSERT_TRUE(port.Open(FPty.SlavePath(), FLockDir.File("missing"), -1));
  EXPECT_FALSE(port.LockWarning().empty());
}

}  // namespace
}  // namespace qv
