// The thread of a HID instrument outside tools mode: writes the queued command records and
// reads reports into the device's receive ring. It starts suspended, runs while reports come,
// suspends itself after a read that brought nothing, and is resumed by the next command, by a
// reopening or by closing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Thread.h"

namespace qv {

class TCircularBuffer;

class THIDThread {
 public:
  // data: one byte with the payload length, then the payload; true with empty data: a report
  // was dropped. False: the read failed or brought nothing.
  using TReadMethod = std::function<bool(std::string& data)>;
  using TWriteMethod = std::function<bool(const std::string& record)>;

  THIDThread(int loggerNo, TCircularBuffer& ring, TReadMethod read, TWriteMethod write, int recordLength,
             std::function<bool()> lowLevelLog);
  // Terminates and joins.
  ~THIDThread();
  THIDThread(const THIDThread&) = delete;
  THIDThread& operator=(const THIDThread&) = delete;

  // Starts the thread suspended; false when it could not be started.
  bool Start();
  // Queues the command as records (length byte, command, zero bytes to whole records) and
  // resumes the thread.
  bool WriteCommand(const std::string& command);
  // Takes off the commands not yet written whole, oldest first: one whose first records are out
  // is not written either. The caller names them (they never go out later).
  std::vector<std::string> TakeCommands();
  // The commands not yet written whole.
  int32_t GetPendingCmdsCount();
  void Resume();
  // Asks the thread to end (a suspended one is resumed to see it).
  void Terminate();
  bool WaitFinished(uint32_t ms);
  void Join();
  bool Finished() const { return FFinished.load(); }
  // Suspended by itself after a read that failed or brought nothing.
  bool SuspendedAfterRead() const { return FSuspendedAfterRead.load(); }
  bool GetIgnoreData() const { return FIgnoreData.load(); }
  // The records of a command (for the synchronous writes of tools mode too).
  static std::string MakeRecords(const std::string& command, size_t recordLength);

 private:
  void Execute();
  void SendFirstRecord(bool closing);
  void HandleData(const std::string& data);
  // Waits until resumed or told to terminate.
  void Suspend(bool afterRead);

  const int FLogger;
  TCircularBuffer& FRing;
  const TReadMethod FRead;
  const TWriteMethod FWrite;
  const size_t FRecordLength;
  const std::function<bool()> FLowLevelLog;
  TPlatformThread FThread;
  std::mutex FLock;  // the command buffer and the resume request; ring and logger locks inside
  std::condition_variable FWake;
  struct TQueued {
    std::string Command;
    std::string Records;  // those not yet written
  };
  // Each queued command with its records not yet written, oldest first: a command is pending
  // until its last record is out, however many records it takes.
  std::deque<TQueued> FCommands;  // FLock
  bool FWriting = false;          // FLock; a record of the front command is being written
  // The longest TakeCommands waits for a record under way (well past a transfer's time-out).
  static constexpr uint32_t HidWriteWaitMs = 10000;
  bool FResume = false;   // FLock
  std::atomic<bool> FTerminate{false};
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FSuspendedAfterRead{false};
  std::atomic<bool> FIgnoreData{false};  // IgnoreDataUntilStreamInterrupted; the thread's
};

}  // namespace qv
