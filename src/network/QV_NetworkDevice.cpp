// The device: creation and destruction, the interrupt, the ping test, open and close with their
// retries, the command write and the reads from the receive ring.
//
// Locks. All of it runs on application threads (a recovery's reopen on the reading one), the ping
// test also on the test worker. FStateLock guards only texts and is never held across a call out;
// FDataLock is held only to read the data connection pointer and for the waits on FDataChanged
// (the open's, the close's, a pause); FParseLock only to forget the last connection's tail before
// a log-on. Requests and joins run with no lock of the device held. Interrupt may come from any
// thread: it only moves the generation on, aborts the listed sockets and wakes the waits.
#include "network/QV_NetworkDevice.h"

#include <chrono>
#include <exception>

#include "core/CircularBuffer.h"
#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "core/QV_CommonTypes.h"
#include "core/TCPThread.h"
#include "network/PingUtils.h"
#include "platform/Socket.h"

namespace qv {

// ===== construction ==========================================================================

TQV_NetworkDevice::TQV_NetworkDevice(int loggerNo, int sourceId, TQV_Event* receiveEvent, bool resetEventWhenEmpty,
                                     const std::string& ip, const std::string& hostName)
    : TQV_BaseDevice(loggerNo, sourceId, receiveEvent, resetEventWhenEmpty, TQV_DeviceKind::QV_Remote),
      FHostName(hostName),
      FIPAddress(Trim(ip)),
      FDeviceName(FIPAddress + ":1024"),
      FPing([](const std::string& host, uint32_t ms, std::string& reply) { return Ping(host, ms, reply); }) {
  SetDirectWrite(true);
  ListDevice(true);
  Log(LoggerNo(), Label() + ".Created: " + ToString() + ", Self=" + D(reinterpret_cast<intptr_t>(this)));
}

TQV_NetworkDevice::~TQV_NetworkDevice() {
  Log(LoggerNo(), Label() + ".Destroy: " + ToString() + ", Self=" + D(reinterpret_cast<intptr_t>(this)));
  CloseDevice();
  Interrupt();
  EndTest();
  std::shared_ptr<TTCPThread> worker;
  {
    std::lock_guard<std::mutex> lock(FHardFeatureLock);
    worker = FHardFeatureThread;
  }
  // Its exchange was aborted above; the wait covers an exchange that began just after.
  while (worker && !worker->WaitFor(1000)) Interrupt();
  if (FServer) {
    FServer->Stop();  // a server ClosePort left running; joins its connection threads
    FListeningPort = 0;
    FServer.reset();
  }
  ListDevice(false);
  Log(LoggerNo(), Label() + " Destroyed");
}

void TQV_NetworkDevice::Interrupt() {
  TQV_BaseDevice::Interrupt();  // first: an exchange that registers its socket later sees it
  {
    std::lock_guard<std::mutex> lock(FSocketsLock);
    for (const auto& s : FActiveSockets) s->Abort();
  }
  // Taken once so that a waiter between its check and its wait cannot miss the wake-up.
  { std::lock_guard<std::mutex> lock(FDataLock); }
  FDataChanged.notify_all();
  WakeLogOffWaiters();
}

uint64_t TQV_NetworkDevice::OperationGeneration() const {
  if (HasOperation()) return OperationStart();
  const uint64_t operation = FOperationGen.load();
  return operation != NoOperation ? operation : InterruptGeneration();
}

void TQV_NetworkDevice::Pause(uint32_t ms, uint64_t generation) {
  if (FSleeper) {
    FSleeper(ms);
    return;
  }
  std::unique_lock<std::mutex> lock(FDataLock);
  FDataChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] { return Interrupted(generation); });
}

int32_t TQV_NetworkDevice::GetDelayNextCmdMs() {
  if (GetPeerType() != TQV_PeerType::Coldfire) return TQV_BaseDevice::GetDelayNextCmdMs();
  return DelayRestMs() != 0 ? TQV_BaseDevice::GetDelayNextCmdMs() : 0;
}

void TQV_NetworkDevice::NoteFirmware(int32_t firmware) {
  if (firmware <= 0 || GetFirmwareVersion() == firmware) return;
  Log(LoggerNo(), Label() + ".NoteFirmware: the instrument's version report gives firmware " + D(firmware));
  SetFirmwareVersionNumber(firmware);
  WakeIdentityWaiters();
}

void TQV_NetworkDevice::WakeIdentityWaiters() {
  { std::lock_guard<std::mutex> lock(FDataLock); }
  FDataChanged.notify_all();
}

bool TQV_NetworkDevice::AwaitFirmware(uint32_t ms) {
  const TOperationScope operation(*this);
  const uint64_t generation = OperationGeneration();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // An ESP instrument is asked for its hardware-feature word at the opening: the command that
  // waits for that answer would be held for the fetch.
  // Waited for once per connection: an answer that never comes holds no later write.
  const auto learned = [this] {
    const bool hardFeatureAwaited = GetPeerType() == TQV_PeerType::ESP && FHardFeatureRequested.load() &&
                                    GetCmdResponse() == TQV_CommandKind::readNVS && !FHardFeatureWaitOver.load();
    return GetFirmwareVersion() > 0 && !hardFeatureAwaited;
  };
  std::unique_lock<std::mutex> lock(FDataLock);
  for (;;) {
    if (learned()) return true;
    if (Interrupted(generation) || !GetPortIsOpened()) return false;
    if (GetPeerType() == TQV_PeerType::Coldfire && !FVersionAsked.exchange(true)) {
      lock.unlock();
      Log(LoggerNo(), Label() + ".AwaitFirmware: the instrument is asked its version");
      TQV_CallError error;
      if (!WriteCommand(std::string(1, '\x01'), error))
        LogError(LoggerNo(), Label() + ".AwaitFirmware: version command failed: " + error.Text);
      lock.lock();
      continue;
    }
    if (FDataChanged.wait_until(lock, end) == std::cv_status::timeout) {
      if (!learned()) FHardFeatureWaitOver = true;
      return GetFirmwareVersion() > 0;
    }
  }
}

std::string TQV_NetworkDevice::ToString() const {
  std::string s = "QV_Network: Device=" + FDeviceName;
  if (FServer) {
    std::string peer;
    {
      std::lock_guard<std::mutex> lock(FStateLock);
      peer = FServerIPforPeer;
    }
    if (!peer.empty())
      s += ", real Server=" + GetServerAddress() + ", Server for peer=" + peer;
    else
      s += ", Server=" + GetServerAddress();
    s += std::string(", active=") + (IsServerActive() ? "True" : "False");
  }
  const auto peerType = GetPeerType();
  s += std::string(", PeerType=") +
       (peerType == TQV_PeerType::Coldfire ? "Coldfire" : peerType == TQV_PeerType::ESP ? "ESP" : "unknown");
  if (peerType == TQV_PeerType::ESP && !FHostName.empty()) s += ", Host=" + FHostName;
  return s;
}

int32_t TQV_NetworkDevice::GetSerialNumberValue() {
  const int32_t value = TQV_BaseDevice::GetSerialNumberValue();
  if (GetSerialNumberKnown() || value != -1) return value;
  if (GetPeerType() == TQV_PeerType::Coldfire) {
    Log(LoggerNo(), "NetworkDevice.GetSerialNumberValue -> ReadFlash");
    ReadFlash();
  } else if (GetPeerType() == TQV_PeerType::ESP) {
    Log(LoggerNo(), "NetworkDevice.GetSerialNumberValue -> TODO ESP");
  }
  return TQV_BaseDevice::GetSerialNumberValue();
}

std::string TQV_NetworkDevice::GetPingReply() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FPingReply;
}

bool TQV_NetworkDevice::CheckIP(const std::string& ip) {
  const uint64_t start = NowTick();
  std::string reply;
  bool ok = false;
  try {
    ok = FPing(ip, 1500, reply);
  } catch (const std::exception& e) {
    reply = e.what();
    LogException(LoggerNo(), Label() + ".CheckIP failed", e);
  }
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    FPingReply = reply;
  }
  if (!ok)
    LogError(LoggerNo(), Label() + ".CheckIP(" + ip + "): Ping failed (" + reply + ") after ticks=" +
                             D(static_cast<int64_t>(NowTick() - start)));
  return ok;
}

// ===== open, close, write ====================================================================

bool TQV_NetworkDevice::OpenPort(std::string& errText) {
  const TOperationScope operation(*this);
  errText.clear();
  FGaveUp = false;
  if (GetPortIsOpened()) return true;
  const uint64_t generation = OperationGeneration();
  FOpenedAtTick = 0;
  Log(LoggerNo(), Label() + ".OpenPort " + FDeviceName + (GetBlockingIO() ? " (BlockingIO)" : ""));
  StopServerIfDue();
  if (!CheckIP(FIPAddress)) {
    const std::string reply = GetPingReply();
    SetLastError(QV_Err_ConnectFailed,
                 "No connection to network device " + FIPAddress + (reply.empty() ? std::string() : ": " + reply));
    LogError(LoggerNo(), Label() + ".OpenPort failed " + FDeviceName);
    errText = GetLastErrorText();
    return false;
  }
  FPlaceGranted = false;
  FVersionAsked = false;
  FHardFeatureWaitOver = false;
  bool go = WaitForLogOffs(generation);
  if (go && HasUnansweredLogOn(FIPAddress)) {
    // A log-on of this process to the instrument went unanswered: another one written blindly
    // would be one more place the instrument may grant with nobody to give it back. The
    // instrument is asked about the earlier one first; silent, it gets no new log-on.
    const TGiveBack back = GiveBackRemembered(true, {}, generation);
    if (back.Silent && !Interrupted(generation)) {
      SetLastError(QV_Err_RequestTimeout,
                   "CONNECT-Request to " + FDeviceName + " not sent: an earlier log-on to it is still unanswered");
      LogError(LoggerNo(), Label() + ".OpenPort failed " + FDeviceName + ": " + GetLastErrorText());
      errText = GetLastErrorText();
      return false;
    }
  }
  if (!go || Interrupted(generation)) {
    SetLastError(QV_Err_RequestFailed, "Connect to " + FDeviceName + " interrupted, the connection is being closed");
    LogError(LoggerNo(), Label() + ".OpenPort: " + GetLastErrorText());
    errText = GetLastErrorText();
    return false;
  }
  {
    std::lock_guard<std::mutex> parse(FParseLock);
    ResetStreamTail();
  }
  if (!FTestCloseDataConnection) SetCFUserID(255);
  SetDeviceBufferAmount(0);
  SetChannelCount(0);
  FLastReceive = ReceiveNone;
  // A log-on of this process to the instrument whose answer never came may hold a place under its
  // data port. An opening without a port of its own announces that one: to the instrument it is
  // then the same client, which holds one place at most, and the answer "sv" has that place
  // confirmed and freed. A new port would be a new client, and every unanswered log-on one more
  // place taken.
  const bool portChosen = FServer || FServerPort.load() != 0;
  if (!portChosen) {
    const uint16_t remembered = UnansweredLogOnPort(FIPAddress);
    if (remembered != 0 && !PortServedInProcess(remembered)) {
      Log(LoggerNo(), Label() + ".OpenPort: data port " + D(remembered) + " of an unanswered log-on announced again");
      FServerPort = remembered;
    }
  }
  bool result = StartServer();
  if (!result && !portChosen && FServerPort.load() != 0) {
    FServerPort = 0;  // another party took it meanwhile: a free one
    result = StartServer();
  }
  if (result) {
    result = false;
    bool logOffSent = false;  // the last log-on's log-off went out (answered or not)
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (attempt > 0) Pause(100, generation);
      if (Interrupted(generation)) break;
      logOffSent = false;
      bool ok = StartData();
      const bool granted = ok;  // the instrument holds a slot for this log-on
      // A log-on written but not answered is not a place held: it is remembered, and given back
      // only once the instrument confirms it. The opening fails with the log-on's own error, and
      // sends no log-off of its own.
      if (!ok && FConnectUnanswered.load()) {
        logOffSent = true;
        break;
      }
      if (!ok && (GetLastError() == QV_TooManyUser || GetLastError() == QV_Err_AlreadyConnected)) {
        // No place for this log-on, or this client (address and port) holds one already: the
        // places this process may hold there unconfirmed are asked about and given back where
        // the instrument confirms them, then the log-on is tried again. "sv" is no place of
        // this log-on's own: only the instrument's confirmation makes it one to give back.
        const TQV_ErrorCode code = GetLastError();
        const std::string text = GetLastErrorText();
        std::string slots;
        if (code == QV_Err_AlreadyConnected) {
          RememberClientPlace();
        } else {
          std::lock_guard<std::mutex> lock(FStateLock);
          slots = FLastSlots;
        }
        const TGiveBack back = GiveBackRemembered(false, slots, generation);
        SetLastError(code, text);
        if (back.Freed > 0) {
          if (code == QV_TooManyUser) Log(LoggerNo(), Label() + ".OpenPort fehlende Abmeldung wiederholen");
          if (attempt < 3) {
            Log(LoggerNo(), Label() + ".OpenPort Too many user/ Already connected -> retry StopData");
            SetLastError(QV_Err_RepeatRequest, text);
          }
          if (GetToolsMode()) break;
        }
      }
      if (ok) {
        FIgnoreFirstVersionCmd = GetPeerType() != TQV_PeerType::Coldfire;
        if (WaitDataConnection(DataConnectionWaitMs.load(), generation)) {
          Log(LoggerNo(), Label() + ".OpenPort DataConnection connected");
        } else {
          SetLastError(QV_Err_RequestFailed, "No Data connection to " + FIPAddress + ". Please check firewall settings");
          LogError(LoggerNo(), Label() + ".OpenPort: " + GetLastErrorText());
          FDeviceDisconnectNeccessary = true;
          Log(LoggerNo(), Label() + ".OpenPort -> Abmeldung senden");
          ok = false;
        }
      }
      if (ok) {
        result = true;
        break;
      }
      bool last = false;
      if (FDeviceDisconnectNeccessary) {
        if (GetLastError() == QV_TooManyUser) Log(LoggerNo(), Label() + ".OpenPort fehlende Abmeldung wiederholen");
        Pause(50, generation);
        logOffSent = true;
        // An interrupted opening still gives its slot back, within InterruptedLogOffMs; a slot
        // that stays taken is remembered for the next log-on to free.
        if (!StopData() && granted && GetLastError() != QV_Err_RepeatRequest) RememberMissingLogOff("OpenPort");
        if ((GetLastError() == QV_TooManyUser || GetLastError() == QV_Err_AlreadyConnected) && attempt < 3) {
          Log(LoggerNo(), Label() + ".OpenPort Too many user/ Already connected -> retry StopData");
          SetLastError(QV_Err_RepeatRequest, GetLastErrorText());
        }
        last = GetToolsMode();
      }
      if (last || Interrupted(generation) || GetLastError() != QV_Err_RepeatRequest) break;
    }
    if (!result) StopServer(logOffSent);
  }
  if (result && GetToolsMode()) {
    bool ok = true;
    if (GetPeerType() == TQV_PeerType::Coldfire) {
      Log(LoggerNo(), Label() + ".OpenPort ToolsMode -> send ClearBuffer cmd");
      ok = DeviceWrite(std::string(1, '\x80'));
    }
    if (ok) ok = DeviceWrite(std::string("\x85\x10", 2));
    if (!ok) {
      result = false;
      StopServer();
    }
  }
  SetPortIsOpened(result);
  if (result) {
    ClearError();
    Log(LoggerNo(), Label() + ".OpenPort ok " + FDeviceName);
    FOpenedAtTick = NowTick() + 1;
  } else {
    LogError(LoggerNo(), Label() + ".OpenPort failed " + FDeviceName);
    if (Interrupted(generation))
      SetLastError(QV_Err_RequestFailed, "Connect to " + FDeviceName + " interrupted, the connection is being closed");
    else if (GetLastError() == QV_Err_RepeatRequest)
      SetLastError(QV_Err_RepeatRequest, "Connect to " + FDeviceName + " failed - command execution denied");
    errText = GetLastErrorText();
  }
  return result;
}

bool TQV_NetworkDevice::WaitDataConnection(uint32_t ms, uint64_t generation) {
  std::unique_lock<std::mutex> lock(FDataLock);
  return FDataChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] {
    return (FDataConnection && FDataConnection->Connected()) || Interrupted(generation);
  }) && FDataConnection && FDataConnection->Connected();
}

bool TQV_NetworkDevice::ClosePort() {
  const TOperationScope operation(*this);
  EndTest();
  FGaveUp = false;
  FOpenedAtTick = 0;
  if (!GetPortIsOpened()) {
    StopServerIfDue();
    return true;
  }
  // The data connection closes because of this close: its thread sends no log-off of its own.
  ++FOwnStops;
  struct TEnd {
    std::atomic<int>& count;
    ~TEnd() { --count; }
  } end{FOwnStops};
  const TLogOffScope logOff(FIPAddress);
  Log(LoggerNo(), "### Close NetworkDevice " + FDeviceName + " ###");
  if (CheckIP(FIPAddress)) {
    if (GetCmdResponse() != TQV_CommandKind::none) {
      Log(LoggerNo(), "TQV_NetworkDevice.ClosePort: clear CmdResponse");
      SetCmdResponse(TQV_CommandKind::none);
    }
    if (GetToolsMode()) DeviceWrite(std::string("\x85\x11", 2));
    if (GetForcedClose()) {
      LogError(LoggerNo(), "TQV_NetworkDevice.ClosePort ForcedClose -> DeviceDisconnectNeccessary");
      FDeviceDisconnectNeccessary = true;
      SetForcedClose(false);
    }
    bool stopped = false;
    for (int i = 0; i < 4; ++i) {
      stopped = StopData();
      if (stopped || GetLastError() != QV_Err_RepeatRequest) break;
    }
    // The one log-off of this close has been tried: a slot it did not free is remembered for
    // the next log-on, and nothing below sends another.
    if (!stopped) RememberMissingLogOff("ClosePort");
    if (stopped) {
      // The instrument closes the data connection after the log-off; give it that moment.
      std::unique_lock<std::mutex> lock(FDataLock);
      if (FDataChanged.wait_for(lock, std::chrono::milliseconds(200), [&] { return !FDataConnection; })) {
        Log(LoggerNo(), "### NetworkDevice.ClosePort: DeviceDataConnection closed");
      } else if (FDataConnection->Connected()) {
        LogError(LoggerNo(), "### NetworkDevice.ClosePort: DeviceDataConnection NOT closed -> force");
        FDataConnection->Disconnect();
      } else {
        Log(LoggerNo(), "### NetworkDevice.ClosePort: DeviceDataConnection disconnected but not nil");
      }
    }
    const bool result = StopServer(true);
    SetPortIsOpened(false);
    return result;
  }
  LogError(LoggerNo(), "TQV_NetworkDevice.ClosePort " + FDeviceName + ": no connection -> do not send DISCONNECT");
  RememberMissingLogOff("ClosePort");
  SetPortIsOpened(false);
  if (DataConnection()) {
    FExpectedDisconnect = true;
    LogError(LoggerNo(), "TQV_NetworkDevice.ClosePort disconnect DeviceDataConnection");
    DisconnectData();
  } else {
    Log(LoggerNo(), "TQV_NetworkDevice.ClosePort DeviceDataConnection already disconnected");
  }
  Log(LoggerNo(), "TQV_NetworkDevice.ClosePort END");
  return false;
}

bool TQV_NetworkDevice::DeviceWrite(const std::string& command) {
  const TOperationScope operation(*this);
  if (command.empty()) return true;
  const uint8_t b = static_cast<uint8_t>(command[0]);
  const bool esp = GetPeerType() == TQV_PeerType::ESP;
  if (FIgnoreFirstVersionCmd.load() && (b == 0x01 || b == 0x80 || b == 0x81) && esp) {
    Log(LoggerNo(), Label() + ".DeviceWrite(" + CommandToLogText(command) + "): ignore first version command");
    FIgnoreFirstVersionCmd = false;
    return true;
  }
  if (esp && b == 0x05) {
    LogError(LoggerNo(), Label() + ".DeviceWrite(" + CommandToLogText(command) + "): -> TestCloseDataConnection");
    TestCloseDataConnection();
    return true;
  }
  if (command == std::string("\x85\x42\x01", 3)) {
    FAwaitingConnectedUsers = true;
    Log(LoggerNo(), Label() + ".DeviceWrite -> ReadConnectedUsers");
  }
  const bool restart = (b & 0x80) && b != 0x85 && !(b >= 0xBC && b <= 0xBF);
  bool oldIgnore = false;
  if (restart) {
    oldIgnore = FIgnoreDataUntilStreamInterrupted.exchange(true);
    Log(LoggerNo(), Label() + ".DeviceWrite(" + CommandToLogText(command) + "): IgnoreDataUntilStreamInterrupted ###");
  }
  bool ok = false;
  for (int send = 0; send < 4; ++send) {
    ok = SendServerCmd(command);
    if (ok || GetLastError() != QV_Err_RepeatRequest || send == 3) break;
    Log(LoggerNo(), Label() + ".DeviceWrite: Repeat");
    SetDelayNextCmdMs(30);
  }
  if (ok) {
    Log(LoggerNo(), "{" + CommandToLogText(command) + "}");
    if (command == std::string("\x85\x50", 2) || command == std::string("\x85\x51", 2)) {
      Log(LoggerNo(), Label() + ".DeviceWrite ResetCmdSent");
      SetResetCmdSent(true);
    }
  } else if (StartsWith(command, "\x85\x12") && GetLastError() == QV_Err_RequestDenied) {
    Log(LoggerNo(), Label() + ".DeviceWrite(8512...): change error message ###");
    SetLastError(QV_Err_RequestDenied, "Login failed: invalid password");
  }
  if (restart) {
    if (!ok) {
      LogError(LoggerNo(), Label() + ".DeviceWrite(" + CommandToLogText(command) +
                               ") failed -> restore IgnoreDataUntilStreamInterrupted " + (oldIgnore ? "-1" : "0"));
      FIgnoreDataUntilStreamInterrupted = oldIgnore;
    } else if (FIgnoreDataUntilStreamInterrupted.load()) {
      ReceiveBuffer().Clear();
    }
  }
  return ok;
}

void TQV_NetworkDevice::TestCloseDataConnection() {
  auto connection = DataConnection();
  if (!connection) {
    LogError(LoggerNo(), Label() + ".TestCloseDataConnection: no data connection");
  } else if (connection->Connected()) {
    LogError(LoggerNo(), Label() + ".TestCloseDataConnection: disconnect data connection");
    FTestCloseDataConnection = true;
    connection->Disconnect();
  } else {
    LogError(LoggerNo(), Label() + ".TestCloseDataConnection: data connection NOT connected");
  }
}

// ===== reads =================================================================================

void TQV_NetworkDevice::DeviceRead(std::string& data, uint8_t count) {
  data.clear();
  ReceiveBuffer().ReadAnsiString(data, count);
  if (data.empty()) {
    if (GetToolsMode()) {
      Log(LoggerNo(), "NetworkDevice.DeviceRead: ToolsModus nichts gelesen");
      return;
    }
    if (AfterEmptyRing()) ReceiveBuffer().ReadAnsiString(data, count);
  }
  AfterRead(!data.empty(), true);
  CheckReconnect();
}

void TQV_NetworkDevice::PeekData(std::string& data, uint32_t count) {
  data.clear();
  ReceiveBuffer().PeekAnsiString(data, count);
  if (!data.empty() || count == 0) return;
  if (AfterEmptyRing()) ReceiveBuffer().PeekAnsiString(data, count);
}

bool TQV_NetworkDevice::PeekChar(uint8_t& c) {
  if (ReceiveBuffer().PeekChar(c)) return true;
  return AfterEmptyRing() && ReceiveBuffer().PeekChar(c);
}

bool TQV_NetworkDevice::ConfirmPeekedData(uint16_t count) {
  const bool consumed = TQV_BaseDevice::ConfirmPeekedData(count);
  AfterRead(consumed && count > 0, true);
  return consumed;
}

void TQV_NetworkDevice::ToolsRead(std::string& data, uint8_t count) {
  const int32_t status = GetFlashStatus();
  if (status == 1 || status == 2) {
    Log(LoggerNo(), "NetworkDevice.ToolsRead -> ReadFlash");
    ReadFlash();
  }
  TQV_BaseDevice::ToolsRead(data, count);
}

}  // namespace qv
