/*
 * Drives a serial line that is opened only after its lock file is taken, set to raw 8N1, and read
 * and written without blocking: the descriptor is non-blocking and every wait is a poll with a
 * time-out. Open must come before Configure, Read or Write, and an object that was opened or
 * closed once cannot be opened again. Close marks the port closed, signals a cancel eventfd that
 * every WaitLine includes, and releases the lock, but it leaves the line's descriptor to the
 * destructor, so a concurrent Read never polls a reused number. TWakeEvent pairs an atomic flag
 * with an eventfd, so a waiter can check the flag cheaply or poll the descriptor.
 */
#include "platform/SerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/Clock.h"
#include "platform/FileSystem.h"

namespace qv {

namespace {

// Reads until the non-blocking eventfd answers EAGAIN: the first read takes and zeroes the whole
// counter, and the next one fails, which ends the loop.
void DrainEventFd(int fd) {
  uint64_t v;
  while (::read(fd, &v, sizeof v) > 0) {
  }
}

// Adds 1 to the counter so the descriptor polls readable. A failed write is ignored: it can only
// fail when the counter is already near its maximum, and the descriptor is then readable anyway.
void SignalEventFd(int fd) {
  const uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

struct TBaud {
  int32_t Rate;
  speed_t Code;
};

constexpr TBaud BaudTable[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// Linear search of the table. A rate with no constant, for example 14400, gives false, and
// Configure then fails with EINVAL.
bool BaudCode(int32_t baud, speed_t& code) {
  for (const auto& b : BaudTable) {
    if (b.Rate == baud) {
      code = b.Code;
      return true;
    }
  }
  return false;
}

// "/dev/ttyUSB0" gives "ttyUSB0". A path without a slash is returned whole.
std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The PID of a lock file in either of the customary forms: ASCII (usually "%10d\n") or the
// old 4-byte binary integer. 0 when the content names none.
pid_t ParseLockPid(const char* data, size_t n) {
  // Only exactly 4 bytes can be the binary form. Four bytes of digits, spaces or LF still count as
  // text, so "  42" gives 42.
  if (n == sizeof(int32_t)) {
    bool ascii = true;
    for (size_t i = 0; i < n; ++i)
      if (!(data[i] == ' ' || data[i] == '\n' || (data[i] >= '0' && data[i] <= '9'))) ascii = false;
    if (!ascii) {
      int32_t v;
      std::memcpy(&v, data, sizeof v);
      // Read in host byte order. A value of zero or below names no process.
      return v > 0 ? static_cast<pid_t>(v) : 0;
    }
  }
  // "     1234\n" skips the spaces and parses 1234. Empty content, letters, zero, or a value above
  // INT32_MAX all give 0.
  size_t i = 0;
  while (i < n && data[i] == ' ') ++i;
  long v = 0;
  const auto r = std::from_chars(data + i, data + n, v);
  if (r.ec != std::errc() || v <= 0 || v > INT32_MAX) return 0;
  return static_cast<pid_t>(v);
}

// Signal 0 only tests whether the process exists. EPERM means it exists under another user, so it
// counts as alive.
bool ProcessAlive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// A lock whose content names no process is left alone while it is young (its owner may be
// writing it) and counts as stale after this long.
constexpr time_t UnreadableLockStaleSeconds = 10;

}  // namespace

// ===== wake-up =============================================================================

TWakeEvent::TWakeEvent() : FFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Only the eventfd is closed here; the flag needs no cleanup.
TWakeEvent::~TWakeEvent() {
  if (FFd >= 0) ::close(FFd);
}

void TWakeEvent::Signal() {
  // The flag is set before the eventfd is written, so a waiter woken by poll also finds the flag
  // set.
  FSignaled = true;
  if (FFd >= 0) SignalEventFd(FFd);
}

void TWakeEvent::Clear() {
  FSignaled = false;
  if (FFd >= 0) DrainEventFd(FFd);
}

// Returns at once when already signalled. The end time comes from the monotonic clock, so an EINTR
// only restarts poll with the time that is left. With ms 0 it returns the flag on the first pass.
bool TWakeEvent::WaitFor(uint32_t ms) const {
  if (FSignaled) return true;
  const uint64_t end = PlatformMonotonicMs() + ms;
  for (;;) {
    const uint64_t now = PlatformMonotonicMs();
    if (now >= end) return FSignaled.load();
    if (FFd < 0) {
      // No descriptor: a plain sleep in short steps, so that a signal still ends it soon.
      const uint64_t step = std::min<uint64_t>(end - now, 10);
      timespec ts{0, static_cast<long>(step * 1000000)};
      ::nanosleep(&ts, nullptr);
      if (FSignaled) return true;
      continue;
    }
    pollfd p{FFd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(end - now));
    if (rc > 0 || FSignaled) return true;
    // When poll fails for a reason other than EINTR, it reports the flag instead of looping.
    if (rc < 0 && errno != EINTR) return FSignaled.load();
  }
}

// ===== lock file ===========================================================================

std::string TSerialLockFile::LockPathFor(const std::string& dir, const std::string& devicePath) {
  std::string d = dir;
  // A missing slash is added, so "/var/lock" and "/var/lock/" give the same path. An empty dir
  // gives the relative "LCK..name".
  if (!d.empty() && d.back() != '/') d += '/';
  return d + "LCK.." + FileNameOf(devicePath);
}

TSerialLockFile::TOutcome TSerialLockFile::Acquire(const std::string& dir, const std::string& devicePath,
                                                   std::string& text) {
  // Dropping any earlier lock first means a repeated Acquire never holds two lock files.
  Release();
  text.clear();
  const std::string path = LockPathFor(dir, devicePath);
  // A stale lock is removed and the creation tried again; another process may win that race.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // O_EXCL makes the creation itself the test for an existing lock. O_NOFOLLOW refuses a
    // symbolic link placed at the path.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      char buffer[16];
      // "%10d\n" writes 11 bytes, which fit the 16-byte buffer.
      const int n = std::snprintf(buffer, sizeof buffer, "%10d\n", static_cast<int>(::getpid()));
      // A short write removes the file again, so no lock without a PID is left behind. The caller
      // gets Unavailable and may go on without a lock.
      if (::write(fd, buffer, static_cast<size_t>(n)) != n) {
        const int e = errno;
        ::close(fd);
        ::unlink(path.c_str());
        text = "Writing lock file " + path + " failed: " + PlatformErrorText(e);
        return TOutcome::Unavailable;
      }
      FFd = fd;
      FPath = path;
      return TOutcome::Taken;
    }
    // Any failure other than an existing file, such as EACCES on a directory that is not writable,
    // gives Unavailable.
    if (errno != EEXIST) {
      text = "Creating lock file " + path + " failed: " + PlatformErrorText(errno);
      return TOutcome::Unavailable;
    }
    // Someone's lock, or something planted there: read it without following a link.
    const int rfd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (rfd < 0) {
      if (errno == ENOENT) continue;  // went away meanwhile
      text = "Port is in use: lock file " + path + " cannot be read (" + PlatformErrorText(errno) + ")";
      return TOutcome::InUse;
    }
    struct stat st {};
    char data[64];
    ssize_t n = -1;
    // Only a regular file is read, up to 64 bytes. Anything else leaves n at -1 and is reported as
    // in use.
    if (::fstat(rfd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(rfd, data, sizeof data);
    ::close(rfd);
    if (n < 0) {
      text = "Port is in use: " + path + " is not a lock file";
      return TOutcome::InUse;
    }
    const pid_t pid = ParseLockPid(data, static_cast<size_t>(n));
    if (pid > 0 && ProcessAlive(pid)) {
      text = "Port is in use by process " + std::to_string(pid) + " (lock file " + path + ")";
      return TOutcome::InUse;
    }
    // A lock naming no process (pid 0) may still be being written. Modified 3 s ago it is in use;
    // modified 12 s ago it is stale.
    if (pid == 0 && ::time(nullptr) - st.st_mtime < UnreadableLockStaleSeconds) {
      text = "Port is in use: lock file " + path + " names no process yet";
      return TOutcome::InUse;
    }
    // Stale. Remove it only while the path still is the file just read.
    struct stat now {};
    // The device and inode are compared so the unlink cannot remove a file that replaced the one
    // just read. The loop then tries the exclusive create again.
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
      ::unlink(path.c_str());
  }
  text = "Port is in use: lock file " + path + " keeps coming back";
  return TOutcome::InUse;
}

void TSerialLockFile::Release() {
  if (FFd < 0) return;
  // Ours only while the path still is the file we created.
  struct stat mine {};
  struct stat there {};
  // The lock is removed only while the path still holds our file, so a lock another process
  // recreated at the path is left alone.
  if (::fstat(FFd, &mine) == 0 && ::lstat(FPath.c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
      mine.st_ino == there.st_ino)
    ::unlink(FPath.c_str());
  ::close(FFd);
  FFd = -1;
  FPath.clear();
}

// ===== port ================================================================================

TSerialPort::TSerialPort() : FCancelFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TSerialPort::~TSerialPort() {
  // Close never closes FFd, so the line's descriptor is closed here, after any reader has left
  // Read.
  Close();
  if (FFd >= 0) ::close(FFd);
  if (FCancelFd >= 0) ::close(FCancelFd);
}

bool TSerialPort::IsStandardBaud(int32_t baud) {
  speed_t code;
  return BaudCode(baud, code);
}

std::string TSerialPort::ErrorText(int error) {
  switch (error) {
    case 0: return "OK";
    case SerialErrPortNotOpen: return "Port not open";
    case SerialErrTimeout: return "Timeout";
    case SerialErrTxFull: return "Transmit buffer full";
    case SerialErrHangUp: return "Line hung up";
    default: return PlatformErrorText(error);
  }
}

void TSerialPort::SetError(int code, std::string text) {
  FLastError = code;
  FLastErrorText = std::move(text);
}

bool TSerialPort::Open(const std::string& path, const std::string& lockDir, int wakeFd) {
  // FClosed stays set after Close, so a closed object cannot be reopened.
  if (FFd >= 0 || FClosed) {
    SetError(EBUSY, "Port object already used");
    return false;
  }
  FWakeFd = wakeFd;
  std::string lockText;
  switch (FLock.Acquire(lockDir, path, lockText)) {
    case TSerialLockFile::TOutcome::Taken: break;
    case TSerialLockFile::TOutcome::InUse: SetError(EBUSY, lockText); return false;
    // Without a writable lock directory the port still opens, and the reason is kept in
    // FLockWarning.
    case TSerialLockFile::TOutcome::Unavailable: FLockWarning = lockText; break;
  }
  // O_NOCTTY keeps the device from becoming the controlling terminal. O_NONBLOCK keeps the open
  // from waiting for carrier.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    SetError(e, PlatformErrorText(e));
    // The lock taken above is released when the device itself cannot be opened.
    FLock.Release();
    return false;
  }
  FFd = fd;
  SetError(0, {});
  return true;
}

bool TSerialPort::Configure(int32_t baud) {
  if (!IsOpen()) {
    SetError(SerialErrPortNotOpen, ErrorText(SerialErrPortNotOpen));
    return false;
  }
  speed_t code;
  if (!BaudCode(baud, code)) {
    SetError(EINVAL, "Unsupported baud rate " + std::to_string(baud));
    return false;
  }
  termios t{};
  if (::tcgetattr(FFd, &t) != 0) {
    SetError(errno, PlatformErrorText(errno));
    return false;
  }
  ::cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // With O_NONBLOCK and VMIN 1 an empty line answers EAGAIN, so that a 0-byte read means the
  // line hung up (with VMIN 0 both would read 0 bytes).
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  // Input and output get the same rate, and TCSANOW applies the settings at once.
  if (::cfsetispeed(&t, code) != 0 || ::cfsetospeed(&t, code) != 0 || ::tcsetattr(FFd, TCSANOW, &t) != 0) {
    SetError(errno, PlatformErrorText(errno));
    return false;
  }
  // Lines without modem control (pseudo-terminals, some adapters) refuse these; that is fine.
  int bits = TIOCM_DTR | TIOCM_RTS;
  if (::ioctl(FFd, TIOCMBIS, &bits) != 0 && errno != ENOTTY && errno != EINVAL) {
    SetError(errno, PlatformErrorText(errno));
    return false;
  }
  ::tcflush(FFd, TCIOFLUSH);
  SetError(0, {});
  return true;
}

// Entry 0 is always the line. Readiness on the cancel or wake descriptor gives 0 even when the
// line is also ready, and EINTR gives 0 too, so the caller checks its time again.
int TSerialPort::WaitLine(short events, int timeoutMs, bool withWake) {
  pollfd p[3];
  nfds_t n = 0;
  p[n++] = {FFd, events, 0};
  if (FCancelFd >= 0) p[n++] = {FCancelFd, POLLIN, 0};
  if (withWake && FWakeFd >= 0) p[n++] = {FWakeFd, POLLIN, 0};
  const int rc = ::poll(p, n, timeoutMs);
  if (rc < 0) return errno == EINTR ? 0 : -1;
  for (nfds_t i = 1; i < n; ++i)
    if (p[i].revents != 0) return 0;
  return p[0].revents;
}

// Keeps reading until count bytes arrive. For example, count 10 with only 4 bytes before the
// time-out returns Count 4 with SerialErrTimeout.
TSerialPort::TResult TSerialPort::Read(uint8_t* dest, size_t count, uint32_t timeoutMs) {
  TResult r;
  if (!IsOpen()) {
    r.Error = SerialErrPortNotOpen;
    return r;
  }
  const uint64_t end = PlatformMonotonicMs() + timeoutMs;
  while (r.Count < count) {
    const ssize_t n = ::read(FFd, dest + r.Count, count - r.Count);
    if (n > 0) {
      r.Count += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      // End of file on a non-blocking line with VMIN 1: the line is gone.
      r.Error = SerialErrHangUp;
      return r;
    }
    if (errno == EINTR) continue;
    // These errors come from a device that was unplugged or closed at the other end.
    if (errno == EIO || errno == ENXIO || errno == ENODEV) {
      r.Error = SerialErrHangUp;
      return r;
    }
    if (errno != EAGAIN) {
      r.Error = errno;
      return r;
    }
    const uint64_t now = PlatformMonotonicMs();
    // The closed check comes before the wait, so a read started after Close does not sleep.
    if (now >= end || FClosed) break;
    const int ev = WaitLine(POLLIN, static_cast<int>(end - now), true);
    if (ev < 0) {
      r.Error = errno;
      return r;
    }
    // A return of 0 has four causes: time-out, signal, cancel, or wake-up. A zero-time poll on the
    // wake descriptor tells a wake-up from EINTR. The wake-up is not drained here, so it stays
    // signalled.
    if (ev == 0) {
      // Time-out or wake-up: give up unless time is left and nobody woke us.
      if (PlatformMonotonicMs() >= end || FClosed) break;
      if (FWakeFd >= 0) {
        pollfd w{FWakeFd, POLLIN, 0};
        if (::poll(&w, 1, 0) > 0) break;
      }
      continue;
    }
    // A hang-up that comes with POLLIN goes round once more, so the remaining bytes are read first
    // or the read returns 0.
    if ((ev & POLLIN) == 0 && (ev & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      r.Error = SerialErrHangUp;
      return r;
    }
  }
  if (r.Count < count) r.Error = SerialErrTimeout;
  return r;
}

TSerialPort::TResult TSerialPort::Write(const uint8_t* data, size_t count, uint32_t deadlineMs) {
  TResult r;
  if (!IsOpen()) {
    r.Error = SerialErrPortNotOpen;
    return r;
  }
  const uint64_t end = PlatformMonotonicMs() + deadlineMs;
  while (r.Count < count) {
    const ssize_t n = ::write(FFd, data + r.Count, count - r.Count);
    if (n > 0) {
      r.Count += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      const int e = errno;
      // These errnos mean the device is gone, and all are reported as EIO.
      r.Error = (e == ENXIO || e == ENODEV || e == EPIPE) ? EIO : e;
      return r;
    }
    const uint64_t now = PlatformMonotonicMs();
    if (now >= end || FClosed) {
      r.Error = SerialErrTxFull;
      return r;
    }
    // A write goes on to its deadline when woken; the wake-up stays signalled until cleared,
    // so waiting on it here would spin.
    const int ev = WaitLine(POLLOUT, static_cast<int>(end - now), false);
    if (ev < 0) {
      r.Error = errno;
      return r;
    }
    // A time-out or cancel (ev 0) loops, and the next pass reports SerialErrTxFull through the
    // deadline or FClosed check.
    if (ev != 0 && (ev & POLLOUT) == 0 && (ev & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      r.Error = EIO;
      return r;
    }
  }
  return r;
}

void TSerialPort::Close() {
  // exchange makes only the first call do the work. The cancel eventfd ends any poll running in
  // WaitLine.
  if (FClosed.exchange(true)) return;
  if (FCancelFd >= 0) SignalEventFd(FCancelFd);
  FLock.Release();
}

}  // namespace qv
