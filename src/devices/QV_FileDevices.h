// Replay of a recorded file as if it were an instrument: a binary recording of an instrument's
// byte stream, or a report recording of text lines. There is no thread: the fetching thread
// reads the file into the receive ring on demand and the report readers take it from there.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "devices/QV_BaseDevice.h"
#include "devices/QV_Report.h"

namespace qv {

class TQV_FileDeviceItem : public TQV_BaseDevice {
 public:
  // Longest report text line returned whole; a longer run of bytes without CR LF is no
  // report line and is returned in pieces of this size.
  static constexpr size_t MaxTextLine = 64 * 1024;
  // Bytes that the refills of one fetch may take from a binary file: a file that is not a
  // recording cannot keep a reader searching through it (and a close waiting) for long.
  static constexpr uint32_t FetchRefillBudget = 256 * 1024;
  // Text replays hand the report readers pieces of this size.
  static constexpr uint32_t RawLineChunk = 700;
  static constexpr uint32_t ReadPiece = 10240;

  // "QV_ReportData.txt" anywhere in the name: text lines; "QV_RawData.bin": raw file; else a
  // binary recording. Case-sensitive.
  static TQV_DeviceKind KindOfFileName(std::string_view fileName);

  // Opens the file (regular files only, other writers and replays shut out). Throws
  // std::runtime_error with the system's message when it cannot.
  TQV_FileDeviceItem(int loggerNo, int sourceId, TQV_Event* receiveEvent, bool resetEventWhenEmpty,
                     const std::string& fileName);
  ~TQV_FileDeviceItem() override;

  std::string ToString() const override;
  bool CheckDeviceClosed() override;
  void ResetDevice() override;  // rewind
  bool ClosePort() override;
  bool OpenPort(std::string& errText) override;
  void DeviceRead(std::string& data, uint8_t count) override;
  bool DeviceWrite(const std::string& command) override;  // replays drop commands
  bool ConfirmPeekedData(uint16_t count) override;
  void PeekData(std::string& data, uint32_t count) override;
  bool PeekChar(uint8_t& c) override;

  // Pacing: the next read waits until ms have passed since this call (0: no wait).
  void SetWaitMs(uint32_t ms);
  uint32_t GetRemainingWaitMs();
  // Ends a pacing wait in progress at once and lets no new one start: the device is about
  // to be closed. For the close path; callable from any thread, also while a fetch runs (a
  // rewind inside that fetch must not undo it, so it is never taken back).
  void InterruptWait();

  void SetTimestampReceived(bool flag);
  bool GetTimestampReceived() const { return FTimestampReceived.load(); }
  void SetLoopForEver(bool flag) { FLoopForEver = flag; }
  bool GetLoopForEver() const { return FLoopForEver.load(); }
  const std::string& GetFileName() const { return FFileName; }
  bool HasStream() const { return FFd >= 0; }

  // Starts the byte budget of one fetch (the report device's file readers call it).
  void BeginFetch() { FRefillBudget = FetchRefillBudget; }

  // Fills the receive ring from the file; false at the end of the file (error 20 set), when
  // the file is closed, or when the ring refuses the bytes (error 7 set).
  bool ReadFileIntoBuffer();
  // Takes up to RawLineChunk bytes from the ring into the line buffer (refilling the ring
  // first when it is empty); the number of bytes taken.
  size_t ReadRawLine();
  // The next line without its CR LF; at the end of the file the rest, then empty lines.
  void ReadLine(std::string& line);
  bool SetEOF();

  // The reader that the file's content chose (binary replays; set by the report device).
  TQV_ReportDevice::TTextReader DetectedTextReader = nullptr;
  bool DetectionDone = false;

 private:
  enum class TRefill { Ok, Failed, BudgetUsed };
  TRefill Refill(bool budgeted);
  // false: the call delivers nothing now (non-blocking and still pacing, or interrupted).
  bool PacingWait(const char* method);
  void CloseStream();
  bool IsTextReplay() const { return GetDeviceKind() == TQV_DeviceKind::QV_TxtFile; }

  const std::string FFileName;
  int FFd = -1;               // fetching thread (and the close path under the fetch lock)
  std::string FLineBuffer;    // fetching thread
  uint32_t FRefillBudget = FetchRefillBudget;  // fetching thread
  uint64_t FRefillCount = 0;                   // fetching thread; pieces written into the ring
  std::atomic<uint32_t> FWaitMs{0};
  std::atomic<uint64_t> FWaitStart{0};
  std::atomic<bool> FTimestampReceived{false};
  std::atomic<bool> FLoopForEver{false};

  std::mutex FWaitLock;
  std::condition_variable FWaitWake;
  bool FWaitInterrupted = false;  // FWaitLock
};

}  // namespace qv
