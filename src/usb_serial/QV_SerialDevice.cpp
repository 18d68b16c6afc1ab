/*
 * Drives one instrument on a serial line: opening and configuring the port, telling the instrument
 * generation apart from its first bytes, reading and writing, and recovering a lost or reset line.
 * After opening, DeviceRead calls CheckPeer until the peer type is known. A ColdFire peer is then
 * read directly on the caller's thread. An ESP peer gets a TQV_SerialThread that sends queued
 * commands one at a time and calls ESPRead in a loop. Read or write failures set FRecoverNeeded,
 * close the port and start a reopen wait; CheckDeviceClosed, called after empty reads, reopens the
 * line, restarts the thread, waits out a reset and reports a silent line.
 */
#include "usb_serial/QV_SerialDevice.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "core/CircularBuffer.h"
#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "platform/Clock.h"
#include "usb_serial/QV_LocalDevice.h"

namespace qv {

namespace {

constexpr const char* InterruptedText = "Data transfer interrupted. Please check connection cable";
constexpr const char* RecoveredText = "Data transmission recovered";
constexpr const char* ResettedText = "Device resetted!";
constexpr const char* NoDataText =
    "Serial device does not send measurement data: Please check measurement hardware and baud rate settings!";
constexpr const char* TerminatedLine =
    "############################## TERMINATED ##############################";

// All times are in milliseconds and are compared with NowTick differences: the reopen wait, the
// pause after a reset, the age of the last receive before the port list is checked, and the
// silence before the no-data fault.
constexpr uint64_t ReopenWaitMs = 500;
constexpr uint64_t RestartAfterResetMs = 1500;
constexpr uint64_t PortCheckAfterMs = 2000;
constexpr uint64_t NoDataMs = 1000;
constexpr uint64_t StopQueueWaitMs = 1000;
// 4u << 20 is 4,194,304 bytes.
constexpr size_t SerialThreadStack = 4u << 20;

std::string Hex(std::string_view bytes) { return ByteStringToHex(bytes); }
std::string Hex5(uint32_t v) { return IntToHex(v, 5); }

// Used both when a command has been written, to flag the reset, and when a read times out, to tell
// whether the silence follows a reset.
bool IsResetCommand(std::string_view c) {
  return c.size() >= 2 && static_cast<uint8_t>(c[0]) == 0x85 &&
         (static_cast<uint8_t>(c[1]) == 0x50 || static_cast<uint8_t>(c[1]) == 0x51);
}

}  // namespace

// ===== serial thread =======================================================================

TQV_SerialThread::TQV_SerialThread(TQV_SerialDevice& device) : FDevice(device), FLoggerNo(device.LoggerNo()) {}

// Terminate makes the loop leave at its next check before the join; ReapThread never destroys a
// thread from that thread itself, so this join cannot wait on itself.
TQV_SerialThread::~TQV_SerialThread() {
  Terminate();
  FThread.Join();
  Log(FLoggerNo, "QV_SerialThread.Destroy");
}

bool TQV_SerialThread::Start(std::string* error) {
  return FThread.Start([this] { Execute(); }, SerialThreadStack, error);
}

// Each pass sends at most one queued command, then reads. The loop ends on termination, a closed
// port or an exception. FEnded is set last, so ReapThread(false) only reaps a thread that has left
// Execute.
void TQV_SerialThread::Execute() {
  Log(FLoggerNo, "QV_SerialThread.Execute started");
  try {
    while (!FTerminated) {
      SendNextCommand();
      if (FTerminated) break;
      // A thread never outlives its port: reads of a closed port would return at once.
      if (FDevice.IsPortClosed()) break;
      FDevice.ESPRead();
    }
  } catch (const std::exception& e) {
    LogException(FLoggerNo, "TQV_SerialThread.Execute failed -> terminate", e);
  } catch (...) {
    LogException(FLoggerNo, "TQV_SerialThread.Execute failed -> terminate");
  }
  FTerminated = true;
  Log(FLoggerNo, "QV_SerialThread.Execute terminated");
  FEnded = true;
}

void TQV_SerialThread::AddCommand(const std::string& entry) {
  // An entry is a length byte followed by the command, so the log shows the entry without its
  // first byte.
  Log(FLoggerNo, "QV_SerialThread.AddCommand " + TQV_BaseDevice::CommandToLogText(entry.substr(entry.empty() ? 0 : 1)));
  std::lock_guard lock(FLock);
  FCommands.push_back(entry);
}

void TQV_SerialThread::DeleteCommands() {
  std::lock_guard lock(FLock);
  if (FCommands.empty()) return;
  Log(FLoggerNo, "QV_SerialThread.DeleteCommands " + std::to_string(FCommands.size()));
  FCommands.clear();
}

int32_t TQV_SerialThread::CommandCount() const {
  std::lock_guard lock(FLock);
  return static_cast<int32_t>(FCommands.size());
}

std::vector<std::string> TQV_SerialThread::Commands() const {
  std::lock_guard lock(FLock);
  return {FCommands.begin(), FCommands.end()};
}

// The queue lock is held only while the next entry is chosen and popped; the write itself happens
// outside it, so AddCommand is never blocked by a slow line. A delay other than 0 or 1 holds the
// whole queue. A delay of 1 is consumed here as a one-shot and lets this entry go. While an answer
// is awaited nothing is sent, so commands go out one answer at a time.
void TQV_SerialThread::SendNextCommand() {
  try {
    std::string entry;
    {
      std::lock_guard lock(FLock);
      if (FCommands.empty()) return;
      const int32_t delay = FDevice.GetDelayNextCmdMs();
      if (delay != 0 && delay != 1) {
        LogError(FLoggerNo, "TQV_SerialThread.SendNextCommand: delay cmd " + std::to_string(delay) + "ms");
        return;
      }
      if (delay == 1) FDevice.SetDelayNextCmdMs(0);
      if (const auto kind = FDevice.GetCmdResponse(); kind != TQV_CommandKind::none) {
        LogError(FLoggerNo, "TQV_SerialThread.SendNextCommand: Wait CmdResponse " + GetCommandKindName(kind));
        return;
      }
      entry = std::move(FCommands.front());
      FCommands.pop_front();
    }
    if (entry.empty()) {
      LogError(FLoggerNo, "TQV_SerialThread.SendNextCommand: cmd is empty");
      return;
    }
    // The whole entry, length byte included, is written; CommandWritten gets the command without
    // it.
    const std::string cmd = entry.substr(1);
    Log(FLoggerNo, "TQV_SerialThread.SendNextCommand: " + TQV_BaseDevice::CommandToLogText(cmd));
    if (FDevice.SerialWrite(entry)) FDevice.CommandWritten(cmd);
  } catch (const std::exception& e) {
    LogException(FLoggerNo, "TQV_SerialThread.SendNextCommand failed", e);
    // Rethrowing ends Execute's loop, so a failed send terminates the thread.
    throw;
  }
}

// ===== device: creation and text ===========================================================

TQV_SerialDevice::TQV_SerialDevice(int loggerNo, int sourceId, TQV_Event* receiveEvent, bool resetEventWhenEmpty,
                                   const std::string& portPath, int32_t baud)
    : TQV_BaseDevice(loggerNo, sourceId, receiveEvent, resetEventWhenEmpty, TQV_DeviceKind::QV_Serial), FBaud(baud) {
  // The path becomes the port name that IsSameDevice and PortStillListed compare.
  SetPortName(portPath);
}

std::unique_ptr<TQV_SerialDevice> TQV_SerialDevice::CreateFromDevice(int loggerNo, int sourceId,
                                                                     TQV_Event* receiveEvent, bool resetEventWhenEmpty,
                                                                     const TQV_SerialDevice& from, int32_t baud) {
  // Only the template's port path is taken; none of its state or open port is shared.
  return std::make_unique<TQV_SerialDevice>(loggerNo, sourceId, receiveEvent, resetEventWhenEmpty, from.GetPortName(),
                                            baud);
}

TQV_SerialDevice::~TQV_SerialDevice() {
  CloseDevice();
  // ReapThread(true) joins any thread still held, so none outlives the device it refers to.
  ReapThread(true);
}

std::string TQV_SerialDevice::ToString() const {
  std::string s = GetDeviceKindName(GetDeviceKind()) + ": , Path=" + GetPortName();
  // The baud rate is shown only when it differs from the default.
  if (FBaud != DefaultSerialBaud) s += ", Baud=" + std::to_string(FBaud);
  if (GetPortIsOpened()) s += ", PortIsOpened";
  return s;
}

bool TQV_SerialDevice::IsSameDevice(const TQV_BaseDevice* other) const {
  if (other == this) return true;
  const auto* serial = dynamic_cast<const TQV_SerialDevice*>(other);
  // Two serial devices are the same only when their port names are equal; a device of another
  // class never matches.
  return serial != nullptr && serial->GetPortName() == GetPortName();
}

// ===== small state helpers =================================================================

std::shared_ptr<TSerialPort> TQV_SerialDevice::Port() const {
  // The shared reference keeps the port object alive for a reader even if CloseSerialPort runs
  // meanwhile; the port may still be closed under it.
  std::lock_guard lock(FPortLock);
  return FPort;
}

void TQV_SerialDevice::Pause(uint32_t ms) {
  // A pause function supplied in FEnv takes precedence; otherwise the wait on FWake ends early
  // when ClosePort signals it.
  if (FEnv.Pause)
    FEnv.Pause(ms);
  else
    FWake.WaitFor(ms);
}

bool TQV_SerialDevice::HasRunningThread() const {
  std::lock_guard lock(FThreadLock);
  // A thread told to terminate but not yet reaped counts as not running, while HasThreadObject
  // still reports it.
  return FThread && !FThread->Terminated();
}

bool TQV_SerialDevice::HasThreadObject() const {
  std::lock_guard lock(FThreadLock);
  return FThread != nullptr;
}

std::vector<std::string> TQV_SerialDevice::QueuedCommands() const {
  std::lock_guard lock(FThreadLock);
  return FThread ? FThread->Commands() : std::vector<std::string>();
}

bool TQV_SerialDevice::StartThread(const std::string& firstEntry) {
  // The previous thread is joined first, and FWake is cleared so that a stale signal does not cut
  // short the new thread's waits.
  ReapThread(true);
  FWake.Clear();
  auto thread = std::make_unique<TQV_SerialThread>(*this);
  // The first entry is queued before Start, so it is the first thing the thread sends; an empty
  // entry queues nothing.
  if (!firstEntry.empty()) thread->AddCommand(firstEntry);
  std::string error;
  std::lock_guard lock(FThreadLock);
  // On a failed start the new object is dropped and FThread stays empty.
  if (!thread->Start(&error)) {
    LogError(LoggerNo(), Prefix() + ".StartThread failed: " + error);
    return false;
  }
  FThread = std::move(thread);
  return true;
}

void TQV_SerialDevice::TerminateThread(const char* logText) {
  std::lock_guard lock(FThreadLock);
  if (!FThread || FThread->Terminated()) return;
  if (logText != nullptr) Log(LoggerNo(), logText);
  // This only requests the end; the join happens later in ReapThread. The banner goes to the next
  // logger number.
  FThread->Terminate();
  LogError(LoggerNo() + 1, TerminatedLine);
}

// Ownership leaves FThread under the lock, but the join runs outside it, because the ending thread
// itself takes FThreadLock through HasRunningThread and TerminateThread. With wait false, only a
// thread that has already left Execute is reaped.
void TQV_SerialDevice::ReapThread(bool wait) {
  std::unique_ptr<TQV_SerialThread> done;
  {
    std::lock_guard lock(FThreadLock);
    if (!FThread || FThread->IsCurrentThread()) return;
    if (!wait && !FThread->Ended()) return;
    done = std::move(FThread);
  }
  done->Terminate();
  done.reset();  // joins
}

bool TQV_SerialDevice::PortStillListed() const {
  std::vector<std::string> ports;
  if (FEnv.PortList) {
    ports = FEnv.PortList();
  } else {
    std::string error;
    ports = GetSerialPortList(error);
  }
  // The comparison is exact, so the port counts as listed only when one of the paths equals its
  // name character for character.
  return std::find(ports.begin(), ports.end(), GetPortName()) != ports.end();
}

bool TQV_SerialDevice::ReopenWaitRunning() {
  const uint64_t start = FReopenWaitStart.load();
  // A start of 0 means no wait; StartReopenWait stores at least 1, so a tick of 0 is never taken
  // for no wait.
  return start != 0 && NowTick() - start < ReopenWaitMs;
}

void TQV_SerialDevice::StartReopenWait() { FReopenWaitStart = std::max<uint64_t>(NowTick(), 1); }

void TQV_SerialDevice::ApplyReadTimeout() {
  // Blocking I/O uses FEnv's timeout; otherwise 0 is passed to every read.
  const uint32_t ms = GetBlockingIO() ? FEnv.BlockingReadTimeoutMs : 0;
  FPortReadTimeoutMs = ms;
  Log(LoggerNo(), "QV_SerialDevice.SetTimeouts ReadTimeout=" + std::to_string(ms));
}

// ===== error states ========================================================================

void TQV_SerialDevice::SetErrorDataTransferInterrupted() {
  LogError(LoggerNo(), "TQV_SerialDevice.SetErrorDataTransferInterrupted");
  SetLastError(QV_Err_DataTransferInterrupted, InterruptedText);
}

void TQV_SerialDevice::ResetErrorDataTransferInterrupted() {
  Log(LoggerNo(), "TQV_SerialDevice.ResetErrorDataTransferInterrupted");
  SetLastError(QV_No_Err_Recovered, RecoveredText);
}

void TQV_SerialDevice::ErrorCleared() {
  // This lets the next open failure be logged again, since SerialOpen logs only the first of a
  // run.
  FOpenErrorLogged = false;
}

// ===== opening and closing =================================================================

bool TQV_SerialDevice::SerialOpen() {
  // The port is built and configured locally and is published under FPortLock only when both steps
  // have succeeded, so other threads never see a half-configured port. A failure leaves the
  // previous FPort untouched.
  auto port = std::make_shared<TSerialPort>();
  const std::string name = WithoutDevicePrefix(GetPortName());
  if (!port->Open(GetPortName(), FEnv.LockDir, FWake.Fd())) {
    SetSystemError(static_cast<uint32_t>(port->LastError()), "Error open Serial Device " + name, port->LastErrorText());
    // exchange logs only the first failure until ErrorCleared resets the flag, so repeated reopen
    // attempts do not flood the log.
    if (!FOpenErrorLogged.exchange(true)) LogError(LoggerNo(), Prefix() + ".SerialOpen " + GetLastErrorText());
    return false;
  }
  if (!port->LockWarning().empty()) LogError(LoggerNo(), Prefix() + ".SerialOpen without lock file: " + port->LockWarning());
  // The receive buffer size of 1024 is the driver's business on Linux: nothing to set up.
  if (!port->Configure(FBaud)) {
    SetSystemError(static_cast<uint32_t>(port->LastError()), "Error Config DCB " + name, port->LastErrorText());
    LogError(LoggerNo(), "### " + GetLastErrorText() + " ###");
    return false;
  }
  ApplyReadTimeout();
  TQV_BaseDevice::ClearError();
  {
    std::lock_guard lock(FPortLock);
    FPort = std::move(port);
    FHandle = FPort->Fd();
  }
  return true;
}

// The port is taken out under the lock and closed outside it. A second call finds no port and does
// nothing, and the result is always true.
bool TQV_SerialDevice::CloseSerialPort() {
  std::shared_ptr<TSerialPort> port;
  {
    std::lock_guard lock(FPortLock);
    port = std::move(FPort);
    FPort.reset();
    FHandle = -1;
  }
  if (port) {
    Log(LoggerNo(), "### CloseSerialPort ###");
    port->Close();
  }
  return true;
}

bool TQV_SerialDevice::OpenPort(std::string& errText) {
  // ClosePort ends any previous thread and port, then every per-connection state is reset before
  // the new open, including the recovery flags and both wait timers.
  ClosePort();
  Log(LoggerNo(), Prefix() + ".OpenPort " + ToString() + (GetBlockingIO() ? " (BlockingIO)" : ""));
  errText.clear();
  FWake.Clear();
  SetCFUserID(255);
  FFirstReceive = true;
  SetZRAReportHeader(0xFFFF);
  SetCmdResponse(TQV_CommandKind::none);
  SetChannelCount(0);
  FRemainingData.clear();
  FRecoverNeeded = false;
  FResumptionSent = false;
  FRecoverAfterReset = false;
  FReopenWaitStart = 0;
  FRestartWaitStart = 0;
  FLastReceiveTick = NowTick();
  if (!SerialOpen()) {
    errText = GetLastErrorText();
    return false;
  }
  SetPortIsOpened(true);
  // This goes out before the peer is known; CheckPeer later removes a leading 01 byte when it
  // comes back as the first byte received.
  const std::string openCmd("\x01\xBE", 2);
  Log(LoggerNo(), Prefix() + ".OpenPort send openCmd " + Hex(openCmd));
  SerialWrite(openCmd);
  Log(LoggerNo(), Prefix() + ".OpenPort Device opened " + ToString());
  if (!GetBlockingIO()) {
    Log(LoggerNo(), Prefix() + ".OpenPort delay first read");
    Pause(100);
  }
  FNoDataStart = NowTick();
  // This is set for every peer except ColdFire, so that DeviceWrite swallows the first version
  // command once CheckPeer has chosen ESP.
  FIgnoreFirstVersion = GetPeerType() != TQV_PeerType::Coldfire;
  if (GetToolsMode()) {
    Pause(100);
    Log(LoggerNo(), Prefix() + ".OpenPort ESP ContextTool");
    // The bytes are already in the thread's framing: length byte 2 followed by the two command
    // bytes.
    SerialWrite(std::string("\x02\x85\x10", 3));
    Pause(100);
  }
  return true;
}

bool TQV_SerialDevice::ClosePort() {
  bool result = true;
  if (GetPortIsOpened()) {
    Log(LoggerNo(), "### Close Device " + ToString() + " ###");
    // The order matters. The stop command goes out while the thread can still deliver it. The
    // thread is then told to end, woken and joined, and only then is the port closed. FClosing
    // makes reads that fail meanwhile end the thread instead of starting a recovery.
    FClosing = true;
    const bool esp = GetPeerType() == TQV_PeerType::ESP;
    if (esp) {
      Log(LoggerNo(), "TQV_SerialDevice.ClosePort ESP -> send stop cmd");
      SendStopCmd();
    }
    TerminateThread(nullptr);
    // The wake-up ends any wait of the thread, so the join is short.
    FWake.Signal();
    Log(LoggerNo(), "TQV_SerialDevice.ClosePort wait thread terminated");
    ReapThread(true);
    result = CloseSerialPort();
    FClosing = false;
    SetPortIsOpened(false);
    Log(LoggerNo(), "### Device Closed " + ToString() + " ###");
  } else {
    // Even when not marked open, a leftover thread and port are cleaned up.
    ReapThread(true);
    CloseSerialPort();
  }
  return result;
}

bool TQV_SerialDevice::SendStopCmd() {
  // An awaited answer is cleared first; otherwise SendNextCommand would hold the stop commands in
  // the queue.
  if (const auto kind = GetCmdResponse(); kind != TQV_CommandKind::none) {
    Log(LoggerNo(), "TQV_SerialDevice.SendStopCmd: clear CmdResponse=" + GetCommandKindName(kind));
    SetCmdResponse(TQV_CommandKind::none);
  }
  // The queue drains on the serial thread; the waits end when it is empty, the thread has
  // ended, or after a second.
  auto waitQueue = [this](const char* text) {
    const uint64_t end = PlatformMonotonicMs() + StopQueueWaitMs;
    while (PlatformMonotonicMs() < end) {
      {
        std::lock_guard lock(FThreadLock);
        if (!FThread || FThread->Ended() || FThread->CommandCount() == 0) return;
      }
      Log(LoggerNo(), text);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  bool ok = true;
  // In tools mode an extra command precedes the stop. Without a running thread nothing drains the
  // queue, so a short sleep replaces the wait. The stop follows only when this first write was
  // accepted.
  if (GetToolsMode()) {
    ok = DeviceWrite(std::string("\x85\x11", 2));
    if (HasRunningThread())
      waitQueue("TQV_SerialDevice.SendStopCmd wait CmdColdfireDownloadEnd");
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (ok) {
    ok = DeviceWrite(std::string("\x85\x60", 2));
    waitQueue("TQV_SerialDevice.SendStopCmd wait CmdColdfireStop");
  }
  return ok;
}

// ===== settings ============================================================================

void TQV_SerialDevice::SetReceivedSec(uint32_t value) {
  TQV_BaseDevice::SetReceivedSec(value);
  SetReportCounter(0);
  // A zero count restarts the no-data timer, so CheckDeviceClosed measures the silence from now.
  if (value == 0) {
    Log(LoggerNo(), "SerialDevice.ReceivedSec = 0");
    FNoDataStart = NowTick();
  }
}

void TQV_SerialDevice::SetBlockingIO(bool flag) {
  if (flag == GetBlockingIO()) return;
  // The flag is stored without side effects; the timeout is reapplied only to an open port, and
  // SerialOpen applies it to later opens.
  StoreBlockingIO(flag);
  Log(LoggerNo(), std::string("TQV_SerialDevice.SetBlockingIO ") + (flag ? "True" : "False"));
  if (!IsPortClosed()) {
    Log(LoggerNo(), "TQV_SerialDevice.SetBlockingIO -> set timeouts");
    ApplyReadTimeout();
  }
}

int32_t TQV_SerialDevice::GetPendingCmdsCount() {
  std::lock_guard lock(FThreadLock);
  return FThread ? FThread->CommandCount() : 0;
}

void TQV_SerialDevice::DeleteCommands() {
  std::lock_guard lock(FThreadLock);
  if (FThread) FThread->DeleteCommands();
}

// ===== peer check and reads ================================================================

void TQV_SerialDevice::CheckPeer() {
  // The peer is decided from up to 16 bytes held in FRemainingData. If the last byte read is 0xBD
  // or 0xBF, the data must be one length byte plus that many bytes to count as ColdFire: 03 aa bb
  // cc is four bytes and matches. Otherwise it is dropped and the check repeats at the next read.
  // Sixteen bytes without BinReportMagic also mean ColdFire, and with it ESP. Fewer bytes without
  // an end marker leave the peer unknown.
  Log(LoggerNo(), Prefix() + ".CheckPeer");
  const bool lowLevel = GetLowLevelLog();
  std::string d;
  if (FRemainingData.size() < 16) {
    // Only the shortfall is requested, so repeated calls grow the buffer towards 16 bytes.
    SerialReadAnsi(d, static_cast<uint8_t>(16 - FRemainingData.size()));
    if (lowLevel && !d.empty())
      Log(LoggerNo(), Prefix() + ".CheckPeer Received(" + std::to_string(d.size()) + "): " + Hex(d));
    FRemainingData += d;
  }
  TQV_PeerType peer = TQV_PeerType::unknown;
  size_t magicAt = std::string::npos;
  if (!d.empty() && (static_cast<uint8_t>(d.back()) == 0xBD || static_cast<uint8_t>(d.back()) == 0xBF)) {
    // The leading 01 is removed only when every held byte came in this read, that is, at the very
    // start of the stream.
    if (d.size() == FRemainingData.size() && static_cast<uint8_t>(d[0]) == 0x01) {
      FRemainingData.erase(0, 1);
      Log(LoggerNo(), Prefix() + ".CheckPeer: delete echo Byte 01 -> " + Hex(FRemainingData));
    }
    if (!FRemainingData.empty() && FRemainingData.size() == static_cast<size_t>(static_cast<uint8_t>(FRemainingData[0])) + 1) {
      peer = TQV_PeerType::Coldfire;
    } else {
      Log(LoggerNo(), Prefix() + ".CheckPeer: no valid Coldfire report " + Hex(FRemainingData));
      FRemainingData.clear();
      return;
    }
  } else if (FRemainingData.size() >= 16) {
    magicAt = FRemainingData.find(BinReportMagic);
    if (magicAt == std::string::npos) {
      peer = TQV_PeerType::Coldfire;
      if (!d.empty() && static_cast<uint8_t>(d[0]) == 0x01 && d.size() == FRemainingData.size()) {
        FRemainingData.erase(0, 1);
        Log(LoggerNo(), Prefix() + ".CheckPeer: Coldfire delete first Byte -> " + Hex(FRemainingData));
      }
    } else {
      peer = TQV_PeerType::ESP;
    }
  }
  if (peer == TQV_PeerType::Coldfire) {
    StorePeerType(TQV_PeerType::Coldfire);
    FIgnoreFirstVersion = false;
    SetDirectWrite(false);
    Log(LoggerNo(), Prefix() + ".CheckPeer: Coldfire received=" + Hex(FRemainingData));
    if (lowLevel) Log(LoggerNo(), Prefix() + ".CheckPeer: Coldfire");
  } else if (peer == TQV_PeerType::ESP) {
    FIgnoreFirstVersion = true;
    ReceiveBuffer().SetNoEOL();
    SetDirectWrite(true);
    if (!GetBlockingIO()) {
      Log(LoggerNo(), Prefix() + ".CheckPeer BlockingIO needed");
      StoreBlockingIO(true);
      ApplyReadTimeout();
    }
    if (magicAt > 0) {
      // Bytes before the magic are discarded, and the same count is read again to refill the
      // buffer: magic at index 3 drops 3 bytes and asks for 3 more.
      FRemainingData.erase(0, magicAt);
      Log(LoggerNo(), Prefix() + ".CheckPeer: ESP delete " + std::to_string(magicAt) + " byte(s) leading magic ");
      std::string more;
      SerialReadAnsi(more, static_cast<uint8_t>(magicAt));
      Log(LoggerNo(), Prefix() + ".CheckPeer ESP Received(" + std::to_string(more.size()) + "): " + Hex(more));
      FRemainingData += more;
    }
    // The peer type goes public only now: the report device's readers switch on it.
    StorePeerType(TQV_PeerType::ESP);
    // The request is queued before the thread starts, so that it goes out before the thread
    // reads the answer.
    std::string first;
    if (!GetToolsMode()) {
      const std::string request("\x85\x45\x69\x05", 4);
      FHardFeaturePending = true;
      Log(LoggerNo(), Prefix() + ".CheckPeer ESP -> read hard feature");
      Log(LoggerNo(), "TQV_SerialDevice.DeviceWrite " + CommandToLogText(request));
      // This is framed like a queue entry, with length byte 4 and then the request.
      first = std::string(1, static_cast<char>(request.size())) + request;
    }
    // The thread also starts in tools mode, with an empty first entry that StartThread does not
    // queue.
    StartThread(first);
  }
  // GetDeviceInfo runs only once a peer has been decided.
  if (peer != TQV_PeerType::unknown) GetDeviceInfo();
}

void TQV_SerialDevice::DeviceRead(std::string& data, uint8_t count) {
  data.clear();
  if (GetPeerType() == TQV_PeerType::unknown && !IsPortClosed()) {
    CheckPeer();
    // The caller may be a frame reader that asked before the generation was known: it gets
    // nothing this time and chooses the record readers at its next call, so that no record
    // byte is read as a frame byte.
    if (GetPeerType() == TQV_PeerType::ESP) return;
  }
  switch (GetPeerType()) {
    case TQV_PeerType::Coldfire: {
      // With count 8 and 5 bytes held, the 5 bytes are taken and 3 more are read from the line.
      const size_t held = std::min<size_t>(count, FRemainingData.size());
      data.assign(FRemainingData, 0, held);
      FRemainingData.erase(0, held);
      if (data.size() < count) {
        std::string more;
        SerialReadAnsi(more, static_cast<uint8_t>(count - data.size()));
        data += more;
      }
      break;
    }
    case TQV_PeerType::ESP:
      TQV_BaseDevice::DeviceRead(data, count);
      return;  // the base read has asked CheckDeviceClosed already
    default:
      break;
  }
  // An empty read lets CheckDeviceClosed run the recovery and the no-data check.
  if (data.empty()) CheckDeviceClosed();
}

// Reads at most count bytes and then classifies the outcome. A short ESP read is a time-out, which
// starts a recovery unless it follows a reset, the device is closing, or tools mode still has
// commands queued. A hang-up or code 13 closes the port and starts the reopen wait. A full
// ColdFire read clears a pending recovery.
void TQV_SerialDevice::SerialReadAnsi(std::string& data, uint8_t count) {
  data.clear();
  if (count == 0) return;
  // While the reopen wait runs no read is tried; the caller gets nothing and the interruption
  // error.
  if (ReopenWaitRunning()) {
    SetLastError(QV_Err_DataTransferInterrupted, InterruptedText);
    return;
  }
  const bool esp = GetPeerType() == TQV_PeerType::ESP;
  const bool coldfire = GetPeerType() == TQV_PeerType::Coldfire;
  auto port = Port();
  int error = 0;
  // A read source from FEnv replaces the port entirely and skips every check below.
  if (FEnv.ReadSource) {
    // count is at most 255, so it always fits this 256-byte buffer.
    uint8_t buffer[256];
    data.assign(reinterpret_cast<const char*>(buffer), FEnv.ReadSource(buffer, count));
    return;
  }
  if (!port) {
    // The port was closed by ClosePort during the stop, so the thread is ended instead of an error
    // being reported.
    if (FClosing && HasRunningThread()) {
      TerminateThread("TQV_SerialDevice.SerialReadAnsi invalid handle after stop cmd -> terminate thread");
      return;
    }
    if (FRecoverNeeded) {
      // The wait ends in CheckDeviceClosed, which then opens the line again. A read after its
      // end (a ColdFire instrument is read on the fetching thread) must not start it anew, or
      // the line would never be opened again.
      if (FReopenWaitStart.load() == 0) {
        LogError(LoggerNo(), "TQV_SerialDevice.SerialReadAnsi: wait for re-open 500ms");
        StartReopenWait();
      }
      SetErrorDataTransferInterrupted();
      return;
    }
    LogError(LoggerNo(), "TQV_SerialDevice.SerialReadAnsi connection closed");
    SetSystemError(9, "Serial read failed", "Connection closed");
    // Code 9 is carried below, where a running thread is ended.
    error = 9;
  } else {
    uint8_t buffer[256];
    ++FPortReads;
    const auto r = port->Read(buffer, count, FPortReadTimeoutMs.load());
    data.assign(reinterpret_cast<const char*>(buffer), r.Count);
    if (r.Error != 0 && r.Error != SerialErrTimeout) {
      error = r.Error;
      SetSystemError(static_cast<uint32_t>(r.Error), "Serial read failed", TSerialPort::ErrorText(r.Error));
      LogError(LoggerNo(), "### " + GetLastErrorText() + " ###");
    }
    // Only reads of more than one byte refresh the last-receive time that the port-list check
    // uses.
    if (r.Count > 1) FLastReceiveTick = NowTick();
  }

  if (error == 0 && data.size() < count) {
    // An empty ColdFire read is left to CheckDeviceClosed's silence check and is not logged.
    if (!(data.empty() && coldfire))
      LogError(LoggerNo(), "TQV_SerialDevice.SerialReadAnsi too less bytes, expected=" + std::to_string(count) +
                               " received=" + std::to_string(data.size()) + ": " + Hex(data));
    if (data.empty() && esp) {
      if (!FClosing) {
        // exchange clears the flag, so one empty read is ignored each time it is set.
        if (FEmptyReport.exchange(false)) {
          Log(LoggerNo(), "TQV_SerialDevice.SerialReadAnsi ignore empty report");
        } else if (GetToolsMode() && GetPendingCmdsCount() > 0) {
          Log(LoggerNo(), "TQV_SerialDevice.SerialReadAnsi ignore Timeout ContextTool -> cmds to send");
        } else if (FRecoverNeeded) {
          // During a recovery, silence older than 2000 ms makes the code look at the port list. A
          // port no longer listed has its thread ended and its handle closed. The receive time is
          // then reset, so the check repeats at most every 2 s.
          if (NowTick() - FLastReceiveTick.load() > PortCheckAfterMs) {
            LogError(LoggerNo(), "TQV_SerialDevice.SerialReadAnsi timeout check port");
            if (!PortStillListed()) {
              Log(LoggerNo(), "TQV_SerialDevice.SerialReadAnsi unknown port " + GetPortName());
              TerminateThread("TQV_SerialDevice.SerialReadAnsi terminate thread");
              Log(LoggerNo(), "TQV_SerialDevice.SerialReadAnsi close handle");
              CloseSerialPort();
              Pause(400);
            }
            FLastReceiveTick = NowTick();
          }
          Pause(100);
        } else {
          // A time-out right after a reset command starts no recovery; the thread is ended so that
          // CheckDeviceClosed can handle the reset.
          const bool afterReset = IsResetCommand(GetLastCommand());
          if (!afterReset) {
            LogError(LoggerNo(), "TQV_SerialDevice.SerialReadAnsi Timeout -> recover needed RepeatAddr=" +
                                     Hex5(GetRepeatAddress()));
            LogError(LoggerNo() + 1, "ERROR timeout");
            FRecoverNeeded = true;
          } else {
            Log(LoggerNo(), "TQV_SerialDevice.SerialReadAnsi Timeout -> no recover after reset");
            if (HasRunningThread())
              TerminateThread(nullptr);
            else
              LogError(LoggerNo() + 1, "ERROR timeout");
            FRecoverNeeded = false;
          }
          FResumptionSent = false;
          // The interruption is reported unless a reset was sent or a restart after one is
          // pending, in which case the reset error is reported; tools mode always reports the
          // interruption.
          if ((!GetResetCmdSent() && !FRecoverAfterReset) || GetToolsMode()) {
            SetErrorDataTransferInterrupted();
          } else {
            LogError(LoggerNo(), "TQV_SerialDevice.SerialReadAnsi: device resetted");
            SetLastError(QV_Err_DeviceResetted, ResettedText);
          }
        }
      } else if (HasRunningThread()) {
        TerminateThread("TQV_SerialDevice.SerialReadAnsi nothing received after stop cmd -> terminate thread");
      }
    }
  }
  // exchange clears the flag and returns its old value, so the recovered message appears once per
  // recovery.
  if (error == 0 && coldfire && data.size() == count && FRecoverNeeded.exchange(false))
    ResetErrorDataTransferInterrupted();

  // The port is dropped and the reopen wait starts, so CheckDeviceClosed reopens it after 500 ms.
  // An ESP thread is ended first and is restarted after the reopen.
  if (error == SerialErrHangUp || error == 13) {
    LogError(LoggerNo(), "TQV_SerialDevice.SerialReadAnsi -> recover needed RepeatAddr=" + Hex5(GetRepeatAddress()));
    FRecoverNeeded = true;
    FResumptionSent = false;
    SetErrorDataTransferInterrupted();
    if (esp) TerminateThread("TQV_SerialDevice.SerialReadAnsi terminate thread");
    Log(LoggerNo(), "TQV_SerialDevice.SerialReadAnsi close handle");
    CloseSerialPort();
    // Re-opening waits too, so that a vanished line is not tried again at every read.
    StartReopenWait();
    if (esp) Pause(500);
  } else if (error == 9 && HasRunningThread()) {
    TerminateThread("TQV_SerialDevice.SerialReadAnsi connection closed -> terminate thread");
  } else if (error == SerialErrPortNotOpen && esp) {
    Pause(500);
  }
  // Every ColdFire byte read is passed on, partial reads included.
  if (coldfire && !data.empty()) WriteBinaryData(data.data(), data.size());
}

// ===== writes ==============================================================================

bool TQV_SerialDevice::DeviceWrite(const std::string& command) {
  // ColdFire and still-unknown peers write straight to the line on the caller's thread. ESP
  // commands are queued for the serial thread behind a length byte, which limits them to 1 to 255
  // bytes.
  const auto peer = GetPeerType();
  if (peer != TQV_PeerType::Coldfire) Log(LoggerNo(), "TQV_SerialDevice.DeviceWrite " + CommandToLogText(command));
  if (peer != TQV_PeerType::ESP) return SerialWrite(command);
  if (command.empty() || command.size() > 255) return false;
  // The first version command after opening is swallowed and reported as sent.
  if (FIgnoreFirstVersion) {
    const auto c = static_cast<uint8_t>(command[0]);
    if (c == 0x01 || c == 0x80 || c == 0x81) {
      FIgnoreFirstVersion = false;
      Log(LoggerNo(), Prefix() + ".DeviceWrite(" + CommandToLogText(command) + "): ignore first version command");
      return true;
    }
  }
  // The lock keeps the thread object alive while the command is queued.
  std::lock_guard lock(FThreadLock);
  if (!FThread || FThread->Terminated()) {
    LogError(LoggerNo(), "TQV_SerialDevice.DeviceWrite: thread terminated");
    // The caller reports the device's error: the line is being recovered.
    if (GetLastError() == QV_No_Err) SetLastError(QV_Err_DataTransferInterrupted, InterruptedText);
    return false;
  }
  // The answer to this request is then treated as connected-user data.
  if (command == std::string("\x85\x42\x01", 3)) {
    FConnectedUsersPending = true;
    Log(LoggerNo(), Prefix() + ".DeviceWrite -> ReadConnectedUsers");
  }
  FThread->AddCommand(std::string(1, static_cast<char>(command.size())) + command);
  return true;
}

bool TQV_SerialDevice::SerialWrite(const std::string& bytes) {
  const bool coldfire = GetPeerType() == TQV_PeerType::Coldfire;
  const bool esp = GetPeerType() == TQV_PeerType::ESP;
  if (!coldfire) Log(LoggerNo(), "TQV_SerialDevice.SerialWrite " + CommandToLogText(bytes));
  auto port = Port();
  if (!port) {
    LogError(LoggerNo(), "TQV_SerialDevice.SerialWrite invalid handle");
    return false;
  }
  TSerialPort::TResult r;
  {
    // Writes are serialised, because the serial thread, DeviceWrite, OpenPort and
    // CheckDeviceClosed can all write.
    std::lock_guard lock(FSerialWriteLock);
    r = port->Write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), FEnv.WriteDeadlineMs);
  }
  if (r.Error == 0 && r.Count == bytes.size()) {
    if (!coldfire) {
      const std::string shown = "{" + CommandToLogText(bytes) + "}";
      Log(LoggerNo(), shown);
      Log(LoggerNo() + 1, shown);
    }
    return true;
  }
  // A line that cannot take the bytes within the deadline is treated like one that refuses
  // access: both end in a recovery.
  const uint32_t code = r.Error == SerialErrTxFull ? 13u : static_cast<uint32_t>(r.Error != 0 ? r.Error : EIO);
  SetSystemError(code, "SerialWrite failed", TSerialPort::ErrorText(r.Error != 0 ? r.Error : EIO));
  LogError(LoggerNo(), "### " + GetLastErrorText() + " ###");
  LogError(LoggerNo(), Prefix() + ".SerialWrite failed " + GetLastErrorText());
  // The recovery mirrors the read path: the ESP thread is ended, the port is closed and the reopen
  // wait starts.
  if (code == 5 || code == 13) {
    LogError(LoggerNo(), "TQV_SerialDevice.SerialWrite -> recover needed RepeatAddr=" + Hex5(GetRepeatAddress()));
    FRecoverNeeded = true;
    FResumptionSent = false;
    SetErrorDataTransferInterrupted();
    if (esp) TerminateThread("TQV_SerialDevice.SerialWrite terminate thread");
    LogError(LoggerNo(), "TQV_SerialDevice.SerialWrite close handle");
    CloseSerialPort();
    StartReopenWait();
    if (esp) Pause(500);
  }
  return false;
}

// Records the last written command and, from its first bytes, which answer SendNextCommand must
// wait for before it sends more.
void TQV_SerialDevice::CommandWritten(const std::string& cmd) {
  Log(LoggerNo(), Prefix() + ".CommandWritten: cmd=" + CommandToLogText(cmd));
  SetLastCommand(cmd);
  if (cmd.empty()) return;
  if (IsResetCommand(cmd)) {
    Log(LoggerNo(), Prefix() + ".CommandWritten ResetCmdSent");
    SetResetCmdSent(true);
  } else if (IsModeChangeCommand(cmd)) {
    Log(LoggerNo(), Prefix() + ".CommandWritten: Is7020Cmd");
    // The low seven bits select the kind: first byte 0xA5 gives 0x25, an interval command, and
    // 0x8A gives 0x0A, a phase reset.
    const uint8_t v = static_cast<uint8_t>(cmd[0]) & 0x7F;
    if (v == 0x0A) {
      SetCmdResponse(TQV_CommandKind::PhaseReset);
    } else if (v >= 0x20 && v <= 0x2F) {
      SetCmdResponse(TQV_CommandKind::interval);
    } else if (v >= 0x40 && v <= 0x4F) {
      SetCmdResponse(TQV_CommandKind::mode);
    } else if (v >= 0x50 && v <= 0x5F) {
      const uint16_t header = GetZRAReportHeader();
      // With a known header whose two bits 0x30 are both set, no scrambler answer is awaited;
      // 0xFFFF means the header is unknown, and the wait is kept.
      if (header != 0xFFFF && (header & 0x30) == 0x30)
        Log(LoggerNo(), Prefix() + ".CommandWritten: Header=" + IntToHex(header, 4) +
                            " invalid scrambler cmd -> no wait CmdResponse");
      else
        SetCmdResponse(TQV_CommandKind::scrambler);
    }
  } else if (IsChannelCommand(cmd)) {
    Log(LoggerNo(), Prefix() + ".CommandWritten: IsChannelCmd");
    SetCmdResponse(TQV_CommandKind::channel);
  } else if (cmd.size() >= 2 && static_cast<uint8_t>(cmd[0]) == 0x85 &&
             (static_cast<uint8_t>(cmd[1]) == 0x45 || static_cast<uint8_t>(cmd[1]) == 0x47)) {
    SetCmdResponse(TQV_CommandKind::readNVS);
    Log(LoggerNo(), Prefix() + ".CommandWritten: IsReadNVSCmd -> wait CmdResponse=" +
                        GetCommandKindName(TQV_CommandKind::readNVS));
  }
}

// ===== closed and silent lines =============================================================

bool TQV_SerialDevice::CheckDeviceClosed() {
  // This runs after empty reads and returns true only for the no-data fault. An ended thread is
  // reaped first. The cases are then handled in priority order: a pending recovery, a reset just
  // sent, the restart wait after a reset, and the silence of a peer without a thread.
  ReapThread(false);
  const uint64_t now = NowTick();
  if (FRecoverNeeded) {
    // Nothing happens until the 500 ms reopen wait has ended; the exchange then clears the timer,
    // so the log line appears once.
    if (ReopenWaitRunning()) return false;
    if (FReopenWaitStart.exchange(0) != 0) Log(LoggerNo(), "TQV_SerialDevice.CheckDeviceClosed: sleep finished");
    // A thread told to end is gone (reaped above) before the line opens again.
    if (IsPortClosed() && !HasThreadObject()) {
      if (!FReopenLogged.exchange(true)) Log(LoggerNo(), "TQV_SerialDevice.CheckDeviceClosed -> ReOpen");
      // The interruption error is set before the attempt, so callers see it throughout the
      // recovery.
      if (GetLastError() == QV_No_Err) SetLastError(QV_Err_DataTransferInterrupted, InterruptedText);
      // The attempt's own error never stands: the error the recovery reports stays meanwhile.
      TQV_CallError attempt;
      bool reopened;
      {
        const TCallErrorScope own(*this, attempt);
        reopened = SerialOpen();
      }
      if (reopened) {
        ClearError();
        FReopenLogged = false;
        // An answer awaited over the lost line never comes: it would hold back the resumption
        // command, and the instrument sends nothing until it gets that.
        if (const auto kind = GetCmdResponse(); kind != TQV_CommandKind::none) {
          Log(LoggerNo(), "TQV_SerialDevice.CheckDeviceClosed: clear CmdResponse=" + GetCommandKindName(kind));
          SetCmdResponse(TQV_CommandKind::none);
        }
        if (GetPeerType() == TQV_PeerType::ESP) {
          Log(LoggerNo(), "TQV_SerialDevice.CheckDeviceClosed ReOpen ok -> start thread");
          // Bytes held from the lost line are dropped, and the receive time restarts so that the 2
          // s port check does not fire at once.
          FRemainingData.clear();
          FLastReceiveTick = now;
          StartThread();
        } else {
          Log(LoggerNo(), "TQV_SerialDevice.CheckDeviceClosed ReOpen ok");
        }
      } else {
        // A failed reopen waits another 500 ms before the next try.
        StartReopenWait();
      }
    }
    return false;
  }
  // A reset command was sent and its thread is gone, so the reset is reported and the restart wait
  // takes over.
  if (GetResetCmdSent() && !HasThreadObject()) {
    LogError(LoggerNo(), "TQV_SerialDevice.CheckDeviceClosed device resetted");
    SetLastError(QV_Err_DeviceResetted, ResettedText);
    SetResetCmdSent(false);
    FRecoverAfterReset = true;
    return false;
  }
  if (FRecoverAfterReset && !HasThreadObject()) {
    // The instrument needs its time to come back; the fetch is not held up meanwhile.
    if (FRestartWaitStart.load() == 0) {
      Log(LoggerNo(), "TQV_SerialDevice.CheckDeviceClosed RecoverAfterReset -> wait");
      // Storing at least 1 keeps 0 meaning not waiting.
      FRestartWaitStart = std::max<uint64_t>(now, 1);
      return false;
    }
    // A wait started at tick 10000 restarts at the first call at or after tick 11500.
    if (now - FRestartWaitStart.load() < RestartAfterResetMs) return false;
    FRestartWaitStart = 0;
    // A closed port keeps the reset state but clears the timer, so the wait begins again at the
    // next call.
    if (IsPortClosed()) return false;
    Log(LoggerNo(), "TQV_SerialDevice.CheckDeviceClosed RecoverAfterReset -> start thread");
    FFirstReceive = true;
    SetZRAReportHeader(0xFFFF);
    SetCmdResponse(TQV_CommandKind::none);
    SetChannelCount(0);
    FRemainingData.clear();
    FLastReceiveTick = now;
    const uint8_t uid = GetCFUserID();
    // A user ID from 1 to 16 is sent as a third byte one less: ID 3 sends 02 BE 02. Any other
    // value, such as the 255 set by OpenPort, sends the two-byte form.
    const std::string openCmd = (uid >= 1 && uid <= 16) ? std::string("\x02\xBE", 2) + static_cast<char>(uid - 1)
                                                         : std::string("\x01\xBE", 2);
    StartThread();
    Log(LoggerNo(), Prefix() + ".CheckDeviceClosed RecoverAfterRest -> send openCmd " + Hex(openCmd));
    SerialWrite(openCmd);
    // The open is now the last command: a first time-out after the restart must not be taken for
    // the reset's own time-out again, which would end the new thread.
    SetLastCommand(openCmd);
    FNoDataStart = now;
    return false;
  }
  if (!HasThreadObject() && GetPeerType() != TQV_PeerType::ESP) {
    // Only a peer without a thread that is not ESP is watched. After more than 1000 ms with no
    // seconds and no reports counted since FNoDataStart, the hardware fault is reported; any
    // counted report restarts the timer.
    if (now - FNoDataStart.load() > NoDataMs && GetReceivedSec() == 0 && GetReportCounter() == 0) {
      SetLastError(QV_HardwareFault, NoDataText);
      LogError(LoggerNo(), std::string("TQV_SerialDevice.CheckDeviceClosed ") + NoDataText);
      return true;
    }
    if (GetReportCounter() != 0) FNoDataStart = now;
  }
  return false;
}

}  // namespace qv
