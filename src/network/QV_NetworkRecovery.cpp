// What happens when data stop coming: the silence check on each empty read, the recovery that
// asks the instrument with the test request on a worker, counts the failed checks and, when the
// log-on is gone, closes and reopens the whole connection; the give-up that later reads report;
// and the one-day reconnect of ColdFire connections.
//
// Locks. Every step runs on the reading application thread, one step per read. The test runs on
// its own thread (FTestThread, under FHardFeatureLock), which EndTest joins with no lock held; it
// publishes its result through atomics with FTryState written last. FGaveUpCode with its
// FGaveUpText is under FStateLock. While a step runs, FOperationGen holds the generation that a
// close or reopen of the source interrupts.
#include "network/QV_NetworkDevice.h"

#include <atomic>

#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "core/QV_CommonTypes.h"
#include "core/TCPThread.h"
#include "platform/Socket.h"

namespace qv {

// ===== silence on empty reads ================================================================

bool TQV_NetworkDevice::ReceiveTimeExceeded() {
  const uint64_t last = FLastReceive.load();
  if (last == ReceiveNone) return false;
  if (last != ReceiveExpired) {
    // The connection thread may note data after this thread read the clock.
    const uint64_t now = NowTick() + 1;
    if (now <= last || now - last <= 10000) return false;
  }
  const int32_t unprocessed = FUnprocessedBytes.load();
  if (unprocessed >= 1) {
    LogError(LoggerNo(), "NetworkDevice: ReceiveTimeExceeded BUT unprocessedBytes=" + D(unprocessed));
    return false;
  }
  LogError(LoggerNo(), "NetworkDevice: ReceiveTimeExceeded");
  return true;
}

bool TQV_NetworkDevice::AfterEmptyRing() {
  if (FGaveUp.load()) {
    // Nothing reopens by itself after the recovery gave up; every read says so again.
    std::string text;
    TQV_ErrorCode code;
    {
      std::lock_guard<std::mutex> lock(FStateLock);
      code = FGaveUpCode;
      text = FGaveUpText;
    }
    SetLastError(code, text);
    return false;
  }
  if (!ReceiveTimeExceeded()) return GetBlockingIO() && WaitReceiveEvent();
  if (GetReceivedSec() != 0) {
    RecoverFromTCPError();
  } else {
    const std::string text = "NetworkDevice does not send measurement data: Please check measurement hardware!";
    SetLastError(QV_HardwareFault, text);
    LogError(LoggerNo(), text + " -> no recover");
  }
  return false;
}

void TQV_NetworkDevice::AfterRead(bool gotData, bool resetInterrupt) {
  if (gotData && resetInterrupt && FInterruptCount.load() != 0) {
    Log(LoggerNo(), "### NetworkDevice: Fehler Empfangsunterbrechung zurücksetzen ###");
    FInterruptCount = 0;
    ClearError();
  }
}

// ===== recovery ==============================================================================

void TQV_NetworkDevice::StartTest() {
  std::shared_ptr<TTCPThread> previous;
  {
    std::lock_guard<std::mutex> lock(FHardFeatureLock);
    previous = std::move(FTestThread);
  }
  // Only started from TryState 0, so an earlier test has reported; its thread is ending.
  if (previous) previous->WaitFor(UINT32_MAX);
  FTryState = 1;  // before the start: a read in between must not start a second test
  auto thread = TTCPThread::Create(LoggerNo(), [this] { return TestDataConnected(); }, "");
  std::lock_guard<std::mutex> lock(FHardFeatureLock);
  if (!thread) FTryState = 0;
  FTestThread = std::move(thread);
}

void TQV_NetworkDevice::EndTest() {
  std::shared_ptr<TTCPThread> thread;
  {
    std::lock_guard<std::mutex> lock(FHardFeatureLock);
    thread = std::move(FTestThread);
  }
  if (thread) {
    FTestAbort = true;
    {
      std::lock_guard<std::mutex> lock(FSocketsLock);
      if (FTestSocket) FTestSocket->Abort();
    }
    thread->WaitFor(UINT32_MAX);
    FTestAbort = false;
  }
  FTryState = 0;
}

bool TQV_NetworkDevice::WaitTestEnded(uint32_t ms) {
  std::shared_ptr<TTCPThread> thread;
  {
    std::lock_guard<std::mutex> lock(FHardFeatureLock);
    thread = FTestThread;
  }
  return !thread || thread->WaitFor(ms);
}

void TQV_NetworkDevice::GiveUp() {
  // Code and text in one look: the data connection's thread may set another error meanwhile.
  std::string text;
  const TQV_ErrorCode code = PeekLastError(text);
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    FGaveUpCode = code;
    FGaveUpText = std::move(text);
  }
  FGaveUp = true;
}

bool TQV_NetworkDevice::RecoverFromTCPError() {
  if (GetToolsMode()) return true;
  // Closing or reopening the source interrupts every wait and exchange of this step, on this
  // thread (the close and reopen inside it keep this start) and on the test's.
  const TOperationScope operation(*this);
  FOperationGen = OperationStart();
  struct TEnd {
    std::atomic<uint64_t>& gen;
    ~TEnd() { gen = NoOperation; }
  } end{FOperationGen};
  const uint64_t generation = FOperationGen.load();
  const std::string label = Label() + ".RecoverFromTCPError";

  if (GetResetCmdSent()) {
    SetLastError(QV_Err_DeviceResetted, "Device Resetted");
    if (FErrorFlags.load() != 0) return LostConnection(generation);
    FErrorFlags.fetch_or(2);
    Log(LoggerNo(), label + " device resetted");
    return true;
  }
  const uint8_t flags = FErrorFlags.fetch_or(2) | 2;
  Log(LoggerNo(), label + " FErrorFlags=" + IntToHex(flags, 2) + " #####");
  if (!DataConnection()) {
    Log(LoggerNo(), label + " connection for measurement data already closed");
    return LostConnection(generation);
  }
  switch (FTryState.load()) {
    case 0:
      if (FInterruptCount.load() == 0) {
        SetLastError(QV_Err_DataTransferInterrupted, "Network device: Data transfer interrupted. Please wait...");
        Log(LoggerNo(), label + " Peer antwortet nicht (QV_Err_DataTransferInterrupted) -> 1. TRY-Request ausführen");
      }
      StartTest();
      MarkReceived();
      Log(LoggerNo(), label + " END #####");
      return true;
    case 1:
      MarkReceived();
      Log(LoggerNo(), "##### RecoverFromTCPError END, TryIsRunning #####");
      return true;
    default: break;
  }
  // The test has reported: its fields are complete once TryState is 2.
  const TQV_ErrorCode tryCode = FTryCode.load();
  if (FTryResult.load()) {
    if (flags >= 4) {
      Log(LoggerNo(), label + " FErrorFlags=" + IntToHex(flags, 2) + " TRY-Request antwortet ok, aber kein Empfang -> ClosePort");
      if (!FServer) {
        Log(LoggerNo(), label + " Server=nil -> force close");
        SetForcedClose(true);
      }
      ClosePort();
      return LostConnection(generation);
    }
    FErrorFlags.fetch_or(4);
    FInterruptCount = 0;
    MarkReceived();
    ClearError();
    Log(LoggerNo(), "##### RecoverFromTCPError END, Verbindung besteht noch #####");
    FTryState = 0;
    return true;
  }
  if (tryCode == QV_Err_ConnectFailed || tryCode == QV_Err_RequestTimeout || tryCode == QV_Err_RequestFailed ||
      tryCode == QV_Err_RepeatRequest || tryCode == QV_Err_PingFailed) {
    // The instrument or the network did not answer properly: wait on and count.
    FErrorFlags.fetch_and(static_cast<uint8_t>(~4));
    if (ReceiveTimeExceeded()) {
      const uint32_t count = FInterruptCount.fetch_add(1) + 1;
      const std::string text = "Network device: Data transfer interrupted (" + D(count) + "). " +
                               (count < 4 ? "Please wait..." : "Please check device and network.");
      SetLastError(tryCode, text);
      Log(LoggerNo(), "### Peer antwortet nicht (" + D(count) + ") -> weiter warten, ErrorCode=" + GetErrorName(tryCode) + " ###");
      MarkReceived();
      LogError(LoggerNo(), "(" + GetErrorName(tryCode) + ") " + text);
      Log(LoggerNo(), "##### RecoverFromTCPError END #####");
    } else {
      FInterruptCount = 0;
      ClearError();
      Log(LoggerNo(), "##### RecoverFromTCPError END, Messdaten empfangen #####");
    }
    FTryState = 0;
    return true;
  }
  // The instrument refused the test: the log-on is gone.
  Log(LoggerNo(), "##### RecoverFromTCPError TRY-Request failed -> CF lost connection");
  FErrorFlags.fetch_and(static_cast<uint8_t>(~4));
  FTryState = 0;
  return LostConnection(generation);
}

bool TQV_NetworkDevice::LostConnection(uint64_t generation) {
  const std::string label = Label() + ".RecoverFromTCPError";
  LogError(LoggerNo(), label + " connection lost");
  EndTest();
  if (auto connection = DataConnection(); connection && connection->Connected()) {
    Log(LoggerNo(), label + ": Disconnect DeviceDataConnection ####");
    FExpectedDisconnect = true;
    // The connection thread may be reading it; the server keeps the object until that ends.
    connection->Disconnect();
    if (connection->Connected())
      LogError(LoggerNo(), label + ".DeviceDataConnection NOT disconnected");
    else
      LogError(LoggerNo(), label + ".DeviceDataConnection disconnected");
  }
  Log(LoggerNo(), label + ": Close Device ");
  ClosePort();
  if (GetResetCmdSent() && !Interrupted(generation)) {
    Log(LoggerNo(), label + " after reset wait before re-Open");
    Pause(GetPeerType() == TQV_PeerType::ESP ? 3000 : 1000, generation);
    Log(LoggerNo(), label + " clear ResetCmdSent");
    SetResetCmdSent(false);
  }
  FInterruptCount = 0;
  FReconnectUserID = GetCFUserID();  // the reopened log-on asks for the slot it had
  bool result = false;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (Interrupted(generation)) {
      Log(LoggerNo(), label + " interrupted");
      break;
    }
    Log(LoggerNo(), label + " -> OpenPort");
    // Set before the open: the instrument may send its first block before OpenPort returns.
    FAfterReconnect = true;
    std::string errText;
    result = OpenPort(errText);
    if (result) {
      Log(LoggerNo(), "##### RecoverFromTCPError: reopened  #####################");
      Log(LoggerNo(), "### Open Device ");
      ClearError();
      break;
    }
    FAfterReconnect = false;
    if (GetLastError() == QV_Err_RepeatRequest) {
      Log(LoggerNo(), "#### RecoverFromTCPError: retry reopen");
      continue;
    }
    SetLastErrorText("Network device lost, connection closed!");
    break;
  }
  Log(LoggerNo(), "(" + GetErrorName(GetLastError()) + ") " + GetLastErrorText());
  Log(LoggerNo(), label + " END #####");
  if (!result) GiveUp();
  return result;
}

void TQV_NetworkDevice::CheckReconnect() {
  const uint64_t opened = FOpenedAtTick.load();
  if (opened == 0 || GetPeerType() == TQV_PeerType::ESP) return;
  const uint64_t now = NowTick() + 1;
  if (now <= opened || now - opened <= 86400000) return;
  Log(LoggerNo(), Label() + "CheckReconnect: more than one day elapsed");
  if (!ClosePort()) {
    LogError(LoggerNo(), Label() + "CheckReconnect: close failed");
    return;
  }
  FAfterRequestedReconnect = true;
  std::string errText;
  if (!OpenPort(errText)) {
    LogError(LoggerNo(), Label() + "CheckReconnect: open failed " + errText);
    FAfterRequestedReconnect = false;
    GiveUp();
  }
}

}  // namespace qv
