/*
 * Replays a recorded file as if it were an instrument. The constructor opens and locks the file,
 * OpenPort fills the receive ring and may mark an ESP recording by its first bytes, and reads take
 * bytes from the ring, refilling it from the file when it runs dry. Binary replays read through
 * the base device's ring; text replays gather CR LF lines in FLineBuffer. SetWaitMs paces reads:
 * PacingWait sleeps when I/O is blocking, and InterruptWait cuts that sleep short. Refill keeps a
 * byte budget per fetch and a count of pieces written, and the read wrappers compare that count to
 * decide whether to try again.
 */
#include "devices/QV_FileDevices.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "core/CircularBuffer.h"
#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "platform/FileSystem.h"

namespace qv {

namespace {

// Replays in one process are told apart in the device information by these numbers.
std::atomic<int32_t> GFileSerialNumber{0x11000000};

// Returns the descriptor, or -1 with error filled. Only a regular file passes, and an exclusive
// non-blocking flock refuses a file that another replay already holds. O_NONBLOCK is cleared again
// before return, so later reads block normally.
int OpenRecording(const std::string& fileName, std::string& error) {
  // Non-blocking open: a FIFO or device node must not hold the opening; it is refused below.
  int fd;
  // A signal during open is retried instead of being reported as a failure.
  do {
    fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = PlatformErrorText(errno);
    return -1;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    error = PlatformErrorText(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = "not a regular file: " + fileName;
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = "file in use: " + fileName;
  } else {
    int flags = ::fcntl(fd, F_GETFL);
    // If F_GETFL fails, the descriptor stays non-blocking.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
  }
  ::close(fd);
  // Every refusal after a successful open reaches this point with the descriptor closed, which
  // also releases any lock taken.
  return -1;
}

}  // namespace

// Substring tests in this order: a name containing both markers is a text replay.
// "old_QV_RawData.bin.1", for example, is still a raw file.
TQV_DeviceKind TQV_FileDeviceItem::KindOfFileName(std::string_view fileName) {
  if (fileName.find("QV_ReportData.txt") != std::string_view::npos) return TQV_DeviceKind::QV_TxtFile;
  if (fileName.find("QV_RawData.bin") != std::string_view::npos) return TQV_DeviceKind::QV_RawFile;
  return TQV_DeviceKind::QV_BinFile;
}

// Throws instead of leaving a device without a file, so the serial number below is only drawn for
// files that opened.
TQV_FileDeviceItem::TQV_FileDeviceItem(int loggerNo, int sourceId, TQV_Event* receiveEvent,
                                       bool resetEventWhenEmpty, const std::string& fileName)
    : TQV_BaseDevice(loggerNo, sourceId, receiveEvent, resetEventWhenEmpty, KindOfFileName(fileName)),
      FFileName(fileName) {
  Log(loggerNo, "TQV_FileDeviceItem.Create filename=" + fileName);
  // The report device's HeldLocked lets a command go straight to DeviceWrite when direct write is
  // set and nothing is held; here that write simply drops it.
  SetDirectWrite(true);
  SetPortName(fileName);
  std::string error;
  FFd = OpenRecording(fileName, error);
  if (FFd < 0) {
    SetLastError(QV_DeviceNotFound, error);
    LogError(loggerNo, "FileDeviceItem: " + error);
    throw std::runtime_error(error);
  }
  // fetch_add returns the old value, so the first replay gets 0x11000001.
  int32_t serial = GFileSerialNumber.fetch_add(1) + 1;
  SetSerialNumberValue(serial);
  Log(loggerNo, "TQV_FileDeviceItem.Create SerialNumberValue=" + IntToHex(static_cast<uint32_t>(serial), 8));
}

TQV_FileDeviceItem::~TQV_FileDeviceItem() {
  // Wakes a fetch sleeping in PacingWait before the stream it reads is closed.
  InterruptWait();
  CloseDevice();
  CloseStream();
}

// Safe to call twice: the descriptor is reset to -1.
void TQV_FileDeviceItem::CloseStream() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

std::string TQV_FileDeviceItem::ToString() const { return "QV_File: Filename=" + FFileName; }

bool TQV_FileDeviceItem::OpenPort(std::string& errText) {
  errText.clear();
  FLineBuffer.clear();
  if (GetPortIsOpened()) return true;
  if (GetLastError() == QV_DeviceNotFound) {
    errText = GetLastErrorText();
    return false;
  }
  Log(LoggerNo(), "### Open FileDevice " + FFileName + " ###");
  // The first fill is unbudgeted, so OpenPort succeeds only if Refill returns Ok.
  if (FFd >= 0 && ReadFileIntoBuffer()) {
    // A recording of an ESP instrument says so in its first bytes; knowing it before the
    // report device chooses its readers lets the record road deliver from the first fetch.
    std::string magic;
    // PeekAnsiString leaves the four bytes in the ring for the readers.
    if (GetDeviceKind() == TQV_DeviceKind::QV_BinFile && GetPeerType() == TQV_PeerType::unknown &&
        ReceiveBuffer().PeekAnsiString(magic, 4) == "ZRA2") {
      Log(LoggerNo(), "TQV_FileDeviceItem.OpenPort: ESP recording");
      SetPeerType(TQV_PeerType::ESP);
    }
    SetPortIsOpened(true);
    ClearError();
    Log(LoggerNo(), "### Opened FileDevice " + FFileName + " ###");
    return true;
  }
  // A replay closed at its end has no file any more: say so instead of failing silently.
  if (FFd < 0) SetEOF();
  LogError(LoggerNo(), "### Failed Open FileDevice " + FFileName + " ###");
  errText = GetLastErrorText();
  // After a failed open the stream is gone, so every later OpenPort call takes the SetEOF path.
  CloseStream();
  return false;
}

bool TQV_FileDeviceItem::ClosePort() {
  if (GetPortIsOpened()) {
    Log(LoggerNo(), "### Close FileDevice " + FFileName + " ###");
    CloseStream();
    SetPortIsOpened(false);
  } else {
    Log(LoggerNo(), "FileDevice.ClosePort already closed");
  }
  return true;
}

// Does nothing once the stream is closed. Otherwise it rewinds, empties the ring and goes through
// OpenPort again to refill from offset 0.
void TQV_FileDeviceItem::ResetDevice() {
  if (FFd < 0) return;
  Log(LoggerNo(), "TQV_FileDeviceItem.ResetDevice");
  ::lseek(FFd, 0, SEEK_SET);
  // Without this, OpenPort would return early and skip the refill.
  SetPortIsOpened(false);
  ReceiveBuffer().Clear();
  ReceiveBuffer().TakeBufferCleared();
  std::string ignored;
  OpenPort(ignored);
}

bool TQV_FileDeviceItem::DeviceWrite(const std::string&) { return true; }

// A text replay closes only after the end-of-file error is set. A binary replay closes only when a
// budgeted Refill fails; BudgetUsed keeps it open and restores the budget.
bool TQV_FileDeviceItem::CheckDeviceClosed() {
  Log(LoggerNo(), "FileDevice.CheckDeviceClosed");
  if (IsTextReplay()) {
    if (GetLastError() != QV_Err_EndOfFile) return false;
    ClosePort();
    return true;
  }
  if (Refill(true) != TRefill::Failed) return false;
  ClosePort();
  return true;
}

void TQV_FileDeviceItem::DeviceRead(std::string& data, uint8_t count) {
  data.clear();
  if (!PacingWait("FileDevice.DeviceRead")) return;
  if (!IsTextReplay()) {
    // A read that found the ring empty has refilled it from the file: the bytes are there
    // now, so take them instead of answering "nothing" once per refill.
    const uint64_t refills = FRefillCount;
    TQV_BaseDevice::DeviceRead(data, count);
    // A second try happens only when the counter moved during the first read and no error was set.
    if (data.empty() && FRefillCount != refills && GetLastError() == QV_No_Err) TQV_BaseDevice::DeviceRead(data, count);
    return;
  }
  // A text replay ignores count and delivers one line.
  ReadLine(data);
  if (data.empty()) {
    // An empty CR LF line also gets here; the port closes only once the end-of-file error is set.
    CheckDeviceClosed();
    return;
  }
  // The code is the line's first four characters; "7015" elsewhere in a line is a value.
  std::string_view code = std::string_view(data).substr(0, 4);
  if (code == "7015" || code == "7016") SetTimestampReceived(true);
}

bool TQV_FileDeviceItem::PeekChar(uint8_t& c) {
  if (FFd < 0) return false;
  if (!PacingWait("FileDevice.PeekChar")) return false;
  const uint64_t refills = FRefillCount;
  if (TQV_BaseDevice::PeekChar(c)) return true;
  // Same retry rule as DeviceRead: only after a refill, and only without an error.
  return FRefillCount != refills && GetLastError() == QV_No_Err && TQV_BaseDevice::PeekChar(c);
}

void TQV_FileDeviceItem::PeekData(std::string& data, uint32_t count) {
  data.clear();
  if (FFd < 0) return;
  if (!PacingWait("FileDevice.PeekData")) return;
  const uint64_t refills = FRefillCount;
  TQV_BaseDevice::PeekData(data, count);
  if (data.empty() && FRefillCount != refills && GetLastError() == QV_No_Err) TQV_BaseDevice::PeekData(data, count);
}

// No pacing here; once the stream is closed, nothing is confirmed.
bool TQV_FileDeviceItem::ConfirmPeekedData(uint16_t count) {
  if (FFd < 0) return false;
  return TQV_BaseDevice::ConfirmPeekedData(count);
}

// The start and the length are two separate atomics, written in this order.
void TQV_FileDeviceItem::SetWaitMs(uint32_t ms) {
  FWaitStart = NowTick();
  FWaitMs = ms;
  Log(LoggerNo(), "FileDevice.SetWaitMs " + std::to_string(ms));
}

// For example, a wait of 500 set at tick 1000 gives 300 at tick 1200. At tick 1600 it clears
// FWaitMs, so later calls skip the clock. A clock that went back counts as no time passed.
uint32_t TQV_FileDeviceItem::GetRemainingWaitMs() {
  uint32_t wait = FWaitMs.load();
  if (wait == 0) return 0;
  uint64_t now = NowTick();
  uint64_t start = FWaitStart.load();
  uint64_t elapsed = now > start ? now - start : 0;
  if (elapsed < wait) return static_cast<uint32_t>(wait - elapsed);
  FWaitMs = 0;
  return 0;
}

void TQV_FileDeviceItem::InterruptWait() {
  {
    // Set under the lock, so a waiter between its predicate check and its sleep cannot miss the
    // notify.
    std::lock_guard<std::mutex> guard(FWaitLock);
    FWaitInterrupted = true;
  }
  FWaitWake.notify_all();
}

// In non-blocking mode a pending wait just makes the call deliver nothing. FWaitInterrupted is
// never cleared, so after InterruptWait every blocking wait returns false at once.
bool TQV_FileDeviceItem::PacingWait(const char* method) {
  uint32_t rest = GetRemainingWaitMs();
  if (rest == 0) return true;
  if (!GetBlockingIO()) {
    if (std::string_view(method) == "FileDevice.DeviceRead")
      Log(LoggerNo(), "FileDevice.DeviceRead remaining wait [ms] " + std::to_string(rest));
    return false;
  }
  Log(LoggerNo(), std::string(method) + " BlockingIO wait [ms] " + std::to_string(rest));
  {
    // Closing the source must not wait out a long data interval.
    std::unique_lock<std::mutex> lock(FWaitLock);
    if (FWaitWake.wait_for(lock, std::chrono::milliseconds(rest), [this] { return FWaitInterrupted; }))
      return false;
  }
  // The wait ran out, so the next call does not wait again.
  FWaitMs = 0;
  return true;
}

void TQV_FileDeviceItem::SetTimestampReceived(bool flag) {
  if (flag && !FTimestampReceived.load()) {
    Log(LoggerNo(), "FileDevice.SetTimestampReceived");
    FTimestampReceived = true;
  }
}

// Unbudgeted: only the ring's free space and the bytes left in the file limit it.
bool TQV_FileDeviceItem::ReadFileIntoBuffer() { return Refill(false) == TQV_FileDeviceItem::TRefill::Ok; }

// Reads from the current offset min(ring free space, bytes left, budget if budgeted) bytes, in
// pieces of ReadPiece. For example: file 30000 bytes, offset 5000, plenty of free space,
// unbudgeted gives pieces of 10240, 10240 and 4520, and FRefillCount rises by 3.
TQV_FileDeviceItem::TRefill TQV_FileDeviceItem::Refill(bool budgeted) {
  if (FFd < 0) return TRefill::Failed;
  struct stat st{};
  off_t pos = ::lseek(FFd, 0, SEEK_CUR);
  if (pos < 0 || ::fstat(FFd, &st) != 0) {
    SetOSError(static_cast<uint32_t>(errno), "FileDevice.ReadFileIntoBuffer");
    return TRefill::Failed;
  }
  // At the end, a looping replay rewinds and reads from 0; any other replay gets the end-of-file
  // error.
  if (pos >= st.st_size) {
    if (!GetLoopForEver()) {
      SetEOF();
      Log(LoggerNo(), "FileDevice.ReadFileIntoBuffer: EOF");
      return TRefill::Failed;
    }
    ::lseek(FFd, 0, SEEK_SET);
    pos = 0;
  }
  // A spent budget yields one empty refill, then starts over at the full budget.
  if (budgeted && FRefillBudget == 0) {
    // The record road has no fetch start of its own: it gets a new budget after each pause.
    FRefillBudget = FetchRefillBudget;
    return TRefill::BudgetUsed;
  }
  uint64_t left = static_cast<uint64_t>(st.st_size - pos);
  // A full ring makes n zero: Ok with an unchanged counter, so no wrapper retries.
  uint64_t n = std::min<uint64_t>(ReceiveBuffer().GetFreeAmount(), left);
  if (budgeted) n = std::min<uint64_t>(n, FRefillBudget);
  Log(LoggerNo(), "FileDevice.ReadFileIntoBuffer: " + std::to_string(n) + " Bytes aus Datei lesen");
  std::string piece;
  while (n > 0) {
    size_t ask = static_cast<size_t>(std::min<uint64_t>(n, ReadPiece));
    piece.resize(ask);
    ssize_t got;
    do {
      got = ::read(FFd, piece.data(), ask);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      SetOSError(static_cast<uint32_t>(errno), "FileDevice.ReadFileIntoBuffer.Read");
      LogError(LoggerNo(), GetLastErrorText());
      return TRefill::Failed;
    }
    // A short read is only logged; the loop asks for the rest.
    if (static_cast<size_t>(got) < ask)
      LogError(LoggerNo(), "FileDevice.ReadFileIntoBuffer.Read: soll=" + std::to_string(ask) +
                               ", ist=" + std::to_string(got));
    if (got == 0) break;  // the file shrank under us: what came is all there is
    piece.resize(static_cast<size_t>(got));
    if (!ReceiveBuffer().WriteString(piece)) {
      SetLastError(QV_Err_ReceiveBufferOverflow,
                   "FileDevice.ReadFileIntoBuffer.Write failed: anz=" + std::to_string(piece.size()) +
                       ", Available=" + std::to_string(ReceiveBuffer().GetFreeAmount()));
      LogError(LoggerNo(), GetLastErrorText());
      return TRefill::Failed;
    }
    n -= static_cast<uint64_t>(got);
    ++FRefillCount;
    // got never exceeds ask, which never exceeds the budget, so this cannot wrap.
    if (budgeted) FRefillBudget -= static_cast<uint32_t>(got);
  }
  return TRefill::Ok;
}

// Closed: end-of-file error, true. Looping: rewinds, sets no error, and is true only if the ring
// is empty. Otherwise: end-of-file error, true.
bool TQV_FileDeviceItem::SetEOF() {
  if (FFd < 0) {
    SetLastError(QV_Err_EndOfFile, "File " + FFileName + " already closed");
    LogError(LoggerNo(), "FileDeviceItem.SetEOF " + GetLastErrorText());
    return true;
  }
  if (GetLoopForEver()) {
    ::lseek(FFd, 0, SEEK_SET);
    return GetBufferAmount() == 0;
  }
  SetLastError(QV_Err_EndOfFile, "File " + FFileName + " EOF reached");
  Log(LoggerNo(), "FileDeviceItem.SetEOF " + GetLastErrorText() + ", Bytes left=" + std::to_string(GetBufferAmount()));
  return true;
}

size_t TQV_FileDeviceItem::ReadRawLine() {
  // The ring is refilled only when it is empty, so a partial line waits for the next call.
  if (GetBufferAmount() == 0) {
    LogError(LoggerNo(), "FileDeviceItem.ReadRawLine GetBufferAmount=0");
    if (!ReadFileIntoBuffer()) LogError(LoggerNo(), "FileDeviceItem.ReadRawLine failed: EOF");
  }
  // 1500 bytes in the ring are taken as 700, 700 and 100 over three calls.
  uint32_t n = std::min<uint32_t>(RawLineChunk, GetBufferAmount());
  if (n == 0) return 0;
  std::string chunk;
  ReceiveBuffer().ReadAnsiString(chunk, n);
  FLineBuffer += chunk;
  return chunk.size();
}

void TQV_FileDeviceItem::ReadLine(std::string& line) {
  // A line longer than one chunk is gathered whole, so that it is never split into two reports.
  for (;;) {
    size_t end = FLineBuffer.find("\r\n");
    if (end != std::string::npos) {
      line.assign(FLineBuffer, 0, end);
      FLineBuffer.erase(0, end + 2);
      return;
    }
    // 70000 bytes without CR LF: the first 65536 are returned and the rest stays buffered.
    if (FLineBuffer.size() >= MaxTextLine) {
      line.assign(FLineBuffer, 0, MaxTextLine);
      FLineBuffer.erase(0, MaxTextLine);
      return;
    }
    if (ReadRawLine() == 0) break;
  }
  // At the end, the remainder comes back even without CR LF; after that the buffer is empty, so
  // empty lines follow.
  line = std::move(FLineBuffer);
  FLineBuffer.clear();
}

}  // namespace qv
