#include "usb_serial/QV_HidThread.h"

#include <algorithm>
#include <chrono>

#include "core/CircularBuffer.h"
#include "core/CommonUtils.h"
#include "core/LogUnit.h"

namespace qv {

namespace {
constexpr size_t ThreadStackSize = 4u << 20;
}

THIDThread::THIDThread(int loggerNo, TCircularBuffer& ring, TReadMethod read, TWriteMethod write, int recordLength,
                       std::function<bool()> lowLevelLog)
    : FLogger(loggerNo),
      FRing(ring),
      FRead(std::move(read)),
      FWrite(std::move(write)),
      FRecordLength(static_cast<size_t>(std::max(recordLength, 1))),
      FLowLevelLog(std::move(lowLevelLog)) {}

THIDThread::~THIDThread() {
  Terminate();
  Join();
}

bool THIDThread::Start() {
  std::string error;
  if (!FThread.Start([this] { Execute(); }, ThreadStackSize, &error)) {
    LogError(FLogger, "THIDThread.Start failed: " + error);
    FFinished = true;
    return false;
  }
  return true;
}

std::string THIDThread::MakeRecords(const std::string& command, size_t recordLength) {
  std::string records(1, static_cast<char>(command.size() & 0xFF));
  records += command;
  const size_t whole = std::max<size_t>(1, (records.size() + recordLength - 1) / recordLength);
  records.resize(whole * recordLength, '\0');
  return records;
}

bool THIDThread::WriteCommand(const std::string& command) {
  Log(FLogger, "### HIDThread.WriteCommand " + ByteStringToHex(command));
  const std::string records = MakeRecords(command, FRecordLength);
  {
    std::lock_guard lock(FLock);
    FCommands.push_back(TQueued{command, records});
    FResume = true;
    // Told to go on, the thread no longer counts as resting, even before it wakes: the health
    // check would otherwise start a second recovery right after a reopen.
    FSuspendedAfterRead = false;
  }
  FWake.notify_all();
  return true;
}

std::vector<std::string> THIDThread::TakeCommands() {
  std::unique_lock lock(FLock);
  // A record being written decides its command (written whole, or not): taken only after it, so
  // that no command is both named and written. The transfer's own time-out bounds the wait.
  if (!FWake.wait_for(lock, std::chrono::milliseconds(HidWriteWaitMs), [this] { return !FWriting; }))
    LogError(FLogger, "THIDThread.TakeCommands: a record write did not end");
  std::vector<std::string> taken;
  if (FCommands.empty()) return taken;
  std::string all;
  for (auto& c : FCommands) {
    all += c.Records;
    taken.push_back(std::move(c.Command));
  }
  Log(FLogger, "THIDThread.TakeCommands " + ByteStringToHex(all));
  FCommands.clear();
  return taken;
}

int32_t THIDThread::GetPendingCmdsCount() {
  std::lock_guard lock(FLock);
  return static_cast<int32_t>(FCommands.size());
}

void THIDThread::Resume() {
  {
    std::lock_guard lock(FLock);
    FResume = true;
    FSuspendedAfterRead = false;
  }
  FWake.notify_all();
}

void THIDThread::Terminate() {
  FTerminate = true;
  Resume();
}

bool THIDThread::WaitFinished(uint32_t ms) {
  std::unique_lock lock(FLock);
  return FWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return FFinished.load(); });
}

void THIDThread::Join() {
  if (!FThread.IsCurrentThread()) FThread.Join();
}

void THIDThread::Suspend(bool afterRead) {
  std::unique_lock lock(FLock);
  // A command or resume that came while the thread was busy is not lost: it ends the wait at once.
  FSuspendedAfterRead = afterRead && !FResume && !FTerminate.load();
  FWake.wait(lock, [this] { return FResume || FTerminate.load(); });
  FResume = false;
  FSuspendedAfterRead = false;
}

void THIDThread::SendFirstRecord(bool closing) {
  std::string record;
  {
    std::lock_guard lock(FLock);
    if (FCommands.empty()) return;
    record = FCommands.front().Records.substr(0, FRecordLength);
    FWriting = true;
  }
  Log(FLogger, closing ? "################### HIDThread Abschluss-Kdo ####################"
                       : "### HIDThread: zuerst Kommando senden ###");
  // Written without the lock: a command queued meanwhile need not wait for the transfer.
  bool ok = false;
  struct TWriteEnd {
    THIDThread& T;
    bool& Ok;
    ~TWriteEnd() {
      {
        std::lock_guard lock(T.FLock);
        T.FWriting = false;
        // TakeCommands waits for this write: the front command is still the one written.
        if (Ok && !T.FCommands.empty()) {
          T.FCommands.front().Records.erase(0, T.FRecordLength);
          if (T.FCommands.front().Records.empty()) T.FCommands.pop_front();
        }
      }
      T.FWake.notify_all();
    }
  };
  {
    const TWriteEnd end{*this, ok};
    ok = FWrite(record);
  }
  if (!ok) return;
  const auto command = static_cast<uint8_t>(record.size() > 1 ? record[1] : 0);
  if (!closing && (command & 0x80) != 0 && command != 0x85) {
    FIgnoreData = true;
    Log(FLogger, "### HIDThread: IgnoreDataUntilStreamInterrupted ###");
    FRing.Clear();
  }
}

void THIDThread::HandleData(const std::string& data) {
  const std::string_view payload = std::string_view(data).substr(1);
  if (std::all_of(payload.begin(), payload.end(), [](char c) { return c == 0; })) {
    FRing.Clear();
    Log(FLogger, "################### HIDThread: Null-String empfangen -> Empfangspuffer gel\xF6scht #####################");
    if (FIgnoreData.exchange(false)) Log(FLogger, "################### HIDThread: Reset IgnoreDataUntilStreamInterrupted");
    return;
  }
  if (FIgnoreData) {
    Log(FLogger, "################### HIDThread: IgnoreDataUntilStreamInterrupted (" + std::to_string(payload.size()) +
                     "): " + ByteStringToHex(payload));
    FRing.SetReceivedDataIgnored();
    return;
  }
  if (!FRing.WriteString(payload)) {
    FRing.ClearAfterOverflow();
    LogError(FLogger, "################### HIDThread: Buffer overflow -> Buffer cleared");
    FRing.WriteString(payload);
  }
  if (FLowLevelLog())
    Log(FLogger, "####   HIDThread: read(" + std::to_string(payload.size()) + ")=" + ByteStringToHex(payload));
}

void THIDThread::Execute() {
  try {
    Suspend(false);  // created suspended: the first command starts it
    std::string data;
    while (!FTerminate) {
      SendFirstRecord(false);
      if (FTerminate) break;
      const bool ok = FRead(data);
      if (ok && !data.empty()) {
        HandleData(data);
        continue;
      }
      if (ok) continue;  // a dropped report: the instrument still talks
      if (FTerminate) break;
      Log(FLogger, "################### HIDThread.Suspend ####################");
      Suspend(true);
    }
    Log(FLogger, "################### HIDThread.Terminated ####################");
    SendFirstRecord(true);
  } catch (const std::exception& e) {
    LogException(FLogger, "THIDThread.Execute failed", e);
  }
  {
    std::lock_guard lock(FLock);
    FFinished = true;
  }
  FWake.notify_all();
}

}  // namespace qv
