// A serial line for instrument connections: raw 8N1 without flow control, reads that wait in
// poll up to a time-out, writes with a deadline, a UUCP-style lock file while the port is open,
// and a wake-up descriptor in every wait so that closing never waits out a time-out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qv {

// Error numbers of the serial layer beyond errno. A read that ends early is SerialErrTimeout,
// which is no failure; a write that cannot finish within its deadline is SerialErrTxFull.
inline constexpr int SerialErrPortNotOpen = 9994;
inline constexpr int SerialErrTimeout = 9997;
inline constexpr int SerialErrTxFull = 10003;
// The line hung up (the device vanished or the other end closed): reads report this number,
// the one the device's recovery treats as "port gone, re-open later".
inline constexpr int SerialErrHangUp = 125;

inline constexpr const char* DefaultSerialLockDir = "/var/lock/";

// A level-triggered wake-up: once signalled, every wait that includes it returns at once until
// it is cleared. One eventfd; a failed creation leaves waits plain time-outs.
class TWakeEvent {
 public:
  TWakeEvent();
  ~TWakeEvent();
  TWakeEvent(const TWakeEvent&) = delete;
  TWakeEvent& operator=(const TWakeEvent&) = delete;

  void Signal();
  void Clear();
  bool IsSignaled() const { return FSignaled.load(); }
  int Fd() const { return FFd; }
  // Sleeps ms milliseconds or until signalled; true when signalled.
  bool WaitFor(uint32_t ms) const;

 private:
  int FFd = -1;
  std::atomic<bool> FSignaled{false};
};

// The lock file "<dir>LCK..<device file name>" with the owner's PID. Created exclusively and
// never through a link; a lock whose process is gone is replaced; only our own lock is removed.
class TSerialLockFile {
 public:
  enum class TOutcome { Taken, InUse, Unavailable };
  ~TSerialLockFile() { Release(); }
  TSerialLockFile() = default;
  TSerialLockFile(const TSerialLockFile&) = delete;
  TSerialLockFile& operator=(const TSerialLockFile&) = delete;

  // text: why the port is in use, or why no lock could be made (Unavailable: the caller may go
  // on without a lock).
  TOutcome Acquire(const std::string& dir, const std::string& devicePath, std::string& text);
  void Release();
  bool Held() const { return FFd >= 0; }
  const std::string& Path() const { return FPath; }

  static std::string LockPathFor(const std::string& dir, const std::string& devicePath);

 private:
  int FFd = -1;
  std::string FPath;
};

class TSerialPort {
 public:
  TSerialPort();
  ~TSerialPort();
  TSerialPort(const TSerialPort&) = delete;
  TSerialPort& operator=(const TSerialPort&) = delete;

  // Opens the line (no controlling terminal, non-blocking, close-on-exec) after taking its lock
  // file in lockDir. wakeFd (may be -1) joins every wait of this port. False with LastError.
  bool Open(const std::string& path, const std::string& lockDir, int wakeFd);
  // Raw 8N1, no software or hardware flow control, DTR and RTS held on. A rate without a
  // standard constant fails with EINVAL.
  bool Configure(int32_t baud);
  // Each call reports its own outcome, so a read and a write on two threads never see each
  // other's error.
  struct TResult {
    size_t Count = 0;
    int Error = 0;
  };
  // Up to count bytes within timeoutMs; fewer bytes give SerialErrTimeout (also when woken).
  TResult Read(uint8_t* dest, size_t count, uint32_t timeoutMs);
  // Every byte within deadlineMs, else SerialErrTxFull; a vanished line gives EIO. The wake-up
  // does not end a write (Close does).
  TResult Write(const uint8_t* data, size_t count, uint32_t deadlineMs);
  // Ends every wait on this port, releases the lock file and closes the line. The descriptor
  // itself is closed by the destructor, so a reader still inside Read never polls a reused one.
  void Close();

  bool IsOpen() const { return FFd >= 0 && !FClosed.load(); }
  int Fd() const { return FFd; }
  // Of Open and Configure.
  int LastError() const { return FLastError; }
  const std::string& LastErrorText() const { return FLastErrorText; }
  // Set when the port opened without a lock file (the directory was not writable).
  const std::string& LockWarning() const { return FLockWarning; }

  static bool IsStandardBaud(int32_t baud);
  // The text of an error number of this layer or of the system.
  static std::string ErrorText(int error);

 private:
  void SetError(int code, std::string text);
  // poll on the line plus the close's wake-up and, with withWake, the caller's: the line's
  // revents, 0 on time-out or wake-up, -1 when poll itself failed (errno kept).
  int WaitLine(short events, int timeoutMs, bool withWake);

  int FFd = -1;
  int FCancelFd = -1;  // eventfd signalled by Close()
  int FWakeFd = -1;    // not owned
  std::atomic<bool> FClosed{false};
  TSerialLockFile FLock;
  std::string FLockWarning;
  int FLastError = 0;  // of the opening thread
  std::string FLastErrorText;
};

}  // namespace qv
