#include "usb_serial/QV_UsbDevice.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>

#include "core/CircularBuffer.h"
#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "core/SysHelpers.h"
#include "platform/Thread.h"
#include "usb_serial/QV_LocalDevice.h"

namespace qv {

namespace {
// A lost instrument is looked for again at most this often.
constexpr uint64_t RecoverRetryMs = 1000;
constexpr uint32_t ReconnectTimeoutMs = 7000;
// The bound of SendStopCmd's wait in tools mode, where nothing but the wait drives the queue.
constexpr uint64_t kToolsStopWaitMs = 1000;
constexpr std::string_view UsbConnectionLostText = "the connection to the USB device was lost";

std::string Bool(bool b) { return b ? "True" : "False"; }

bool ParseHex32(const std::string& text, uint32_t& value) {
  if (text.empty() || text.size() > 8) return false;
  value = 0;
  for (const char c : text) {
    uint32_t digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<uint32_t>(c - '0');
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<uint32_t>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<uint32_t>(c - 'a' + 10);
    else
      return false;
    value = (value << 4) | digit;
  }
  return true;
}
}  // namespace

std::string GetBaseSerialNumber(const std::string& serial) {
  const auto underscore = serial.find('_');
  return underscore == std::string::npos || underscore == 0 ? serial : serial.substr(0, underscore);
}

std::string GetFriendlyName(const std::string& serial) {
  const auto underscore = serial.find('_');
  return underscore == std::string::npos || underscore == 0 ? std::string() : serial.substr(underscore + 1);
}

TQV_UsbDevice::TQV_UsbDevice(int loggerNo, int sourceId, TQV_Event* receiveEvent, bool resetEventWhenEmpty,
                             TQV_DeviceKind kind, const std::string& port, uint16_t vid, uint16_t pid,
                             const std::string& serialNumber, const std::string& product,
                             const std::string& manufacturer)
    : TQV_BaseDevice(loggerNo, sourceId, receiveEvent, resetEventWhenEmpty, kind),
      FFriendlyName(qv::GetFriendlyName(serialNumber)),
      FSerialNumber(serialNumber),
      FProduct(product),
      FManufacturer(manufacturer),
      FPID(pid),
      FVID(vid) {
  SetPortName(port);
  if (IsESPUsbId(vid, pid)) {
    StorePeerType(TQV_PeerType::ESP);
    FMultiUSB = true;
    TQV_BaseDevice::SetReadTimeoutMs(EspUsbReadTimeoutMs);
    // Whole binary records, not frames, go into the ring.
    ReceiveBuffer().SetNoEOL();
  } else {
    StorePeerType(TQV_PeerType::Coldfire);
  }
  FIgnoreFirstVersionCmd = GetPeerType() == TQV_PeerType::ESP;
}

std::unique_ptr<TQV_UsbDevice> TQV_UsbDevice::CreateFromDevice(int loggerNo, int sourceId, TQV_Event* receiveEvent,
                                                               bool resetEventWhenEmpty, const TQV_UsbDevice& from) {
  return std::make_unique<TQV_UsbDevice>(loggerNo, sourceId, receiveEvent, resetEventWhenEmpty, from.GetDeviceKind(),
                                         from.GetPortName(), from.FVID, from.FPID, from.FSerialNumber, from.FProduct,
                                         from.FManufacturer);
}

TQV_UsbDevice::~TQV_UsbDevice() {
  CloseDevice();
  // A device never leaves a thread that still lists it.
  if (auto thread = GetUsbThread()) ReleaseThread(thread);
}

std::string TQV_UsbDevice::ToString() const {
  const std::string port = GetPortName();
  std::string s = GetDeviceKindName(GetDeviceKind()) + ": User/CF=" + std::to_string(GetUserID()) + "/" +
                  std::to_string(GetCFUserID());
  if (!FFriendlyName.empty())
    s += ", Friendly=" + FFriendlyName;
  else
    s += ", VID=" + IntToHex(FVID, 4) + ", PID=" + IntToHex(FPID, 4) + ", Serialnumber=" + FSerialNumber +
         ", Path=" + port + ", PeerType=" + GetPeerTypeName(GetPeerType());
  s += ", DevicePath=" + port;
  if (GetPortIsOpened()) s += ", PortIsOpened";
  return s;
}

int32_t TQV_UsbDevice::GetSerialNumberValue() {
  const std::string base = GetBaseSerialNumber(FSerialNumber);
  int32_t value = -1;
  if (base != "V1.0" && base.find("ZRA2") == std::string::npos) {
    uint32_t parsed = 0;
    if (ParseHex32(base, parsed))
      value = static_cast<int32_t>(parsed);
    else
      LogError(LoggerNo(), "UsbDevice.GetSerialNumberValue: not a LongWord: " + base);
  }
  SetSerialNumberValue(value);
  return value;
}

bool TQV_UsbDevice::IsSameDevice(const TQV_BaseDevice* other) const {
  if (other == this) return true;
  const auto* usb = dynamic_cast<const TQV_UsbDevice*>(other);
  return usb != nullptr && usb->GetPortName() == GetPortName();
}

std::string TQV_UsbDevice::GetDisplayName() const {
  std::string name;
  if (!FFriendlyName.empty())
    name = FFriendlyName;
  else if (!FSerialNumber.empty())
    name = "USB: " + FSerialNumber;
  else
    name = "USB: " + WithoutDevicePrefix(GetPortName());
  if (IsBootloader()) name += " (" + FProduct + ")";
  return name;
}

bool TQV_UsbDevice::IsBootloader() const {
  return FPID == 4 || (FPID == 0x0611 && FProduct.find("Bootloader") != std::string::npos);
}

bool TQV_UsbDevice::IsPortClosed() const {
  if (GetDeviceKind() == TQV_DeviceKind::QV_HID) return !GetHIDDevice();
  const auto thread = GetUsbThread();
  return !thread || !thread->GetUSBOpened();
}

bool TQV_UsbDevice::IsDevicePresent() const {
  const auto kind = GetDeviceKind();
  if (kind != TQV_DeviceKind::QV_HID && kind != TQV_DeviceKind::QV_CDC) return false;
  std::string error;
  const auto list = kind == TQV_DeviceKind::QV_HID ? QV_EnumHIDDevices_Linux(LoggerNo(), error)
                                                   : QV_EnumCDCDevices_Linux(LoggerNo(), error);
  return list->Contains(this);
}

std::string GetLoginStateName(uint8_t state) {
  switch (state) {
    case 0: return "waitBufferCleared";
    case 1: return "waitVersion";
    case 2: return "registered";
    default: return "unknown " + std::to_string(state);
  }
}

// ===== state the reader thread sets ==============================================================

void TQV_UsbDevice::SetLoginState(TQV_LoginState state) {
  if (FLoginState.exchange(state) != state)
    Log(LoggerNo(), "TQV_UsbDevice.SetLoginState " + GetLoginStateName(static_cast<uint8_t>(state)));
}

void TQV_UsbDevice::SetBufferOverflow() {
  FBufferOverflow = true;
  LogError(LoggerNo(), "TQV_UsbDevice.SetBufferOverflow");
}

void TQV_UsbDevice::SetTooManyUsers() {
  FTooManyUsers = true;
  LogError(LoggerNo(), "TQV_UsbDevice.SetTooManyUsers");
}

void TQV_UsbDevice::SetMultiUSB() {
  if (!FMultiUSB.exchange(true)) Log(LoggerNo(), "TQV_UsbDevice.SetMultiUSB");
}

void TQV_UsbDevice::SetDataLoss(bool on) {
  Log(LoggerNo(), "TQV_UsbDevice.SetDataLoss " + Bool(on));
  FDataLoss = on;
}

void TQV_UsbDevice::SetResetCmdSet() {
  if (!GetResetCmdSent()) Log(LoggerNo(), "TQV_UsbDevice.SetResetCmdSet");
  SetResetCmdSent(true);
}

void TQV_UsbDevice::SetDeviceResetted() {
  Log(LoggerNo(), "TQV_UsbDevice.SetDeviceResetted: " + ToString());
  SetRepeatAddress(0);
  FIsReconnected = false;
  FDeviceResetted = true;
}

void TQV_UsbDevice::SetReconnectFailed(bool deviceRestarted, bool bufferCleared) {
  LogError(LoggerNo(), "TQV_UsbDevice.SetReconnectFailed deviceRestarted=" + Bool(deviceRestarted) +
                           ", bufferCleared=" + Bool(bufferCleared));
  SetLastError(QV_Err_Reconnected,
               deviceRestarted ? "Data lost! Device restarted" : "Data lost! Data transfer restarted");
  LogError(LoggerNo(), "TQV_UsbDevice.SetReconnectFailed: QV_Err_Reconnected=" + GetLastErrorText());
  if (!bufferCleared) ReceiveBuffer().SetReceivedDataIgnored();
}

void TQV_UsbDevice::SetStandingSystemError(uint32_t code, std::string_view message, std::string_view osText) {
  const TCallErrorScope connection(*this);
  SetSystemError(code, message, osText);
}

void TQV_UsbDevice::SetStandingError(TQV_ErrorCode code, std::string_view text) {
  const TCallErrorScope connection(*this);
  SetLastError(code, text);
}

void TQV_UsbDevice::NoteUnsent(const std::vector<std::string>& commands) {
  if (commands.empty()) return;
  std::lock_guard lock(FUnsentLock);
  for (const auto& cmd : commands) {
    LogError(LoggerNo(), "TQV_UsbDevice: command " + CommandToLogText(cmd) + " not sent, its connection was lost");
    FUnsent.push_back(cmd);
  }
}

void TQV_UsbDevice::WithdrawUnsent(TQV_UsbThread* thread) {
  // The reader thread's entries are older than those the source still holds above it. A HID
  // thread is this device's own, and outlives a reopening: what it holds would go out after it.
  std::vector<std::string> unsent;
  if (GetDeviceKind() == TQV_DeviceKind::QV_HID) {
    if (const auto hid = GetHIDThread()) unsent = hid->TakeCommands();
  } else if (thread) {
    unsent = thread->TakeCommands(this);
  }
  std::vector<std::string> above = TakeQueuedAbove();
  unsent.insert(unsent.end(), std::make_move_iterator(above.begin()), std::make_move_iterator(above.end()));
  NoteUnsent(unsent);
}

std::string TQV_UsbDevice::UnsentText() const {
  if (FUnsent.empty()) return {};
  return UnsentCommandsText(FUnsent, UsbConnectionLostText);
}

void TQV_UsbDevice::ReportUnsent() {
  std::lock_guard lock(FUnsentLock);
  if (FUnsent.empty()) return;
  const TCallErrorScope connection(*this);
  // Not a write error: that would end the source's connection, which goes on (or comes back).
  if (SetLastErrorIfNone(QV_CmdIgnored, UnsentText())) FUnsent.clear();
}

std::string TQV_UsbDevice::TakeUnsentNote() {
  WithdrawUnsent(GetUsbThread().get());
  std::lock_guard lock(FUnsentLock);
  std::string text = UnsentText();
  FUnsent.clear();
  return text;
}

bool TQV_UsbDevice::NoteHeldUnsent(const std::string& command) {
  // Between the loss and the reopening a CDC source has no reader thread; the health check that
  // meets the loss names it (a HID thread outlives the reopening).
  if (GetDeviceKind() != TQV_DeviceKind::QV_CDC) return false;
  NoteUnsent({command});
  return true;
}

void TQV_UsbDevice::ResetErrorDataTransferInterrupted() {
  Log(LoggerNo(), "TQV_UsbDevice.ResetErrorDataTransferInterrupted");
  SetLastError(QV_No_Err_Recovered, "Data transmission recovered");
}

void TQV_UsbDevice::SetDeviceNotConnected() {
  SetOSError(6, GetDisplayName(), QV_DeviceNotConnected);
  if (!FNotConnectedLogged.exchange(true)) LogError(LoggerNo(), "### " + GetLastErrorText() + " ###");
}

void TQV_UsbDevice::SetTimeouts(TQV_UsbThread& thread) {
  const auto readConst = static_cast<int32_t>(GetReadTimeoutMs());
  Log(LoggerNo(), "TQV_UsbDevice Read Timeouts: ReadTimeoutMultiplier=0, ReadTimeoutConstant=" + std::to_string(readConst));
  Log(LoggerNo(), "TQV_UsbDevice Write Timeouts: WriteTimeoutMultiplier=40, WriteTimeoutConstant=0");
  thread.ApplyTimeouts(0, readConst, 40, 0);
}

std::string TQV_UsbDevice::GetUserText() const {
  return GetDisplayName() + ": User/CF=" + std::to_string(GetUserID()) + "/" + std::to_string(GetCFUserID()) +
         ", MultiUSB=" + Bool(FMultiUSB) + ", TooManyUsers=" + Bool(FTooManyUsers);
}

std::shared_ptr<TQV_UsbThread> TQV_UsbDevice::GetUsbThread() const {
  std::lock_guard lock(FThreadRefLock);
  return FUsbThread;
}

TQV_UsbDevice* TQV_UsbDevice::GetThreadOwner() const {
  const auto thread = GetUsbThread();
  return thread ? thread->GetOwner() : nullptr;
}

// ===== overrides =================================================================================

int32_t TQV_UsbDevice::GetPendingCmdsCount() {
  int32_t n = 0;
  if (GetDeviceKind() == TQV_DeviceKind::QV_HID) {
    const auto hid = GetHIDThread();
    n = hid && !GetToolsMode() ? hid->GetPendingCmdsCount() : 0;
  } else if (const auto thread = GetUsbThread()) {
    n = thread->GetPendingCmdsCount(this);
  }
  if (n != 0) Log(LoggerNo(), "UsbDevice.GetPendingCmdsCount: " + std::to_string(n));
  return n;
}

void TQV_UsbDevice::SetReadTimeoutMs(uint32_t ms) {
  if (ms == GetReadTimeoutMs()) return;
  Log(LoggerNo(), "TQV_UsbDevice.SetReadTimeoutMs: " + std::to_string(ms));
  TQV_BaseDevice::SetReadTimeoutMs(ms);
  if (const auto thread = GetUsbThread()) SetTimeouts(*thread);
}

int32_t TQV_UsbDevice::GetDelayNextCmdMs() {
  const auto thread = GetUsbThread();
  return thread ? thread->DelayNextCmdMs(this) : TQV_BaseDevice::GetDelayNextCmdMs();
}

void TQV_UsbDevice::SetDelayNextCmdMs(int32_t ms) {
  if (const auto thread = GetUsbThread())
    thread->SetDelayNextCmdMs(this, ms);
  else
    TQV_BaseDevice::SetDelayNextCmdMs(ms);
}

void TQV_UsbDevice::AnswerReceived(uint16_t code, std::string_view data) {
  if (const auto thread = GetUsbThread())
    thread->AnswerArrived(this, code, data);
  else
    TQV_BaseDevice::AnswerReceived(code, data);
}

void TQV_UsbDevice::DeleteCommands() { WithdrawUnsent(GetUsbThread().get()); }

void TQV_UsbDevice::SetDeviceBufferAmount(uint32_t bytes) {
  TQV_BaseDevice::SetDeviceBufferAmount(bytes);
  if (FIsReconnected) {
    Log(LoggerNo(), "TQV_UsbDevice.SetDeviceBufferAmount: clear flag reconnected");
    FIsReconnected = false;
    ResetErrorDataTransferInterrupted();
  }
}

void TQV_UsbDevice::ErrorCleared() {
  FNotConnectedLogged = false;
  FHIDOpenErrorLogged = false;
}

TQV_ErrorCode TQV_UsbDevice::SimulateDataLoss() {
  const auto thread = GetUsbThread();
  if (!thread || GetPeerType() != TQV_PeerType::ESP) return QV_DLL_internalError;
  thread->SimulateDataLoss();
  return QV_No_Err;
}

bool TQV_UsbDevice::RefusedWhileRecovering(const std::string& command) {
  const uint64_t recovering = FRecoverThread.load();
  if (recovering == 0 || recovering == PlatformCurrentThreadId()) return false;
  SetLastError(QV_WriteError, UnsentCommandsText({command}, "the connection to the USB device is being recovered"));
  LogError(LoggerNo(), "TQV_UsbDevice.DeviceWrite: " + GetLastErrorText());
  return true;
}

bool TQV_UsbDevice::DeviceWrite(const std::string& command) {
  if (GetDeviceKind() != TQV_DeviceKind::QV_HID) return CDCWrite(command);
  if (GetToolsMode()) return HIDWrite(command);
  // As on a CDC connection: nothing of another thread goes out ahead of the restart command.
  const std::lock_guard gate(FRecoverGate);
  if (RefusedWhileRecovering(command)) return false;
  const auto hid = GetHIDThread();
  if (!hid) {
    SetLastError(QV_DeviceNotConnected, "USB device is not open");
    return false;
  }
  return hid->WriteCommand(command);
}

// ===== opening and closing =======================================================================

bool TQV_UsbDevice::OpenPort(std::string& errText) {
  ClosePort();
  Log(LoggerNo(), "TQV_UsbDevice.OpenPort " + ToString() + (GetBlockingIO() ? " (BlockingIO)" : ""));
  errText.clear();
  SetCFUserID(255);
  SetZRAReportHeader(0xFFFF);
  SetChannelCount(0);
  SetCmdResponse(TQV_CommandKind::none);
  FTooManyUsers = false;
  FBufferOverflow = false;
  FDataLoss = false;
  if (GetDeviceKind() == TQV_DeviceKind::QV_HID) return OpenHID(errText);
  const bool tools = GetToolsMode();
  const bool esp = GetPeerType() == TQV_PeerType::ESP;
  SetPortIsOpened(CDCOpen(true));
  if (GetPortIsOpened()) {
    SetDirectWrite(true);
    const uint8_t user = GetUserID();
    const std::string first = tools && !esp  ? std::string("\x85\x10", 2)
                              : user == 255 ? std::string("\xBE", 1)
                                            : std::string{'\xBE', static_cast<char>(user - 1)};
    // The login answer may come before this thread would set the wait after the write: the wait
    // is set first (a login command passes its own wait).
    if (esp && !tools) SetCmdResponse(TQV_CommandKind::Login);
    FLoginSent = false;
    if (!DeviceWrite(first)) {
      SetCmdResponse(TQV_CommandKind::none);
      SetPortIsOpened(false);
      errText = "Can not write to device";
    } else if (esp && tools) {
      WaitSleep(100);
      Log(LoggerNo(), "TQV_UsbDevice.OpenPort ESP ContextTool");
      DeviceWrite(std::string("\x85\x10", 2));
    } else if (const auto thread = GetUsbThread(); esp && thread && thread->IsOwner(this)) {
      if (GetHardFeature32() != 0) {
        Log(LoggerNo(), "TQV_UsbDevice.OpenPort ESP HardFeature=0x" + IntToHex(GetHardFeature32(), 8));
      } else {
        Log(LoggerNo(), "TQV_UsbDevice.OpenPort ESP -> read HardFeature");
        WaitSleep(100);
        thread->RequestHardFeature();
      }
    }
  }
  if (GetPortIsOpened()) {
    Log(LoggerNo(), "### Device opened " + ToString() + " ###");
    if (tools) {
      Log(LoggerNo(), "TQV_UsbDevice.OpenPort ContextTool without login");
      SetLoginState(TQV_LoginState::registered);
    }
    return true;
  }
  if (errText.empty()) errText = GetLastErrorText();
  // A device that did not open leaves its thread at once.
  if (auto thread = GetUsbThread()) ReleaseThread(thread);
  return false;
}

bool TQV_UsbDevice::OpenHID(std::string& errText) {
  ReceiveBuffer().Clear();
  SetPortIsOpened(HIDOpen());
  if (GetPortIsOpened()) {
    std::string first;
    if (GetToolsMode()) {
      SetDirectWrite(false);
      first = std::string("\x85\x10", 2);
    } else {
      SetDirectWrite(true);
      HIDOpenThread();
      if (!IsBootloader()) first = std::string(1, '\x01');
    }
    if (!first.empty() && !DeviceWrite(first)) {
      SetPortIsOpened(false);
      errText = "Can not write to device";
    }
  }
  if (GetPortIsOpened()) {
    Log(LoggerNo(), "### Device opened " + ToString() + " ###");
    if (GetToolsMode()) {
      Log(LoggerNo(), "TQV_UsbDevice.OpenPort ContextTool without login");
      SetLoginState(TQV_LoginState::registered);
    }
    return true;
  }
  if (errText.empty()) errText = GetLastErrorText();
  HIDCloseThread();
  HIDClose();
  return false;
}

bool TQV_UsbDevice::CDCOpen(bool clearBuffer) {
  Log(LoggerNo(), "TQV_UsbDevice.CDCOpen clearBuffer=" + Bool(clearBuffer) + ", ContextTool=" + Bool(GetToolsMode()));
  if (clearBuffer) ReceiveBuffer().Clear();
  // In tools mode the caller's thread does the reading: one instrument at a time.
  if (GetToolsMode() && UsbThreadList::Count() > 0) {
    SetLastError(QV_DLL_internalError, "No other USB connection allowed");
    return false;
  }
  // The one way onto a reader thread. A thread lists a device once, and only the thread the
  // device holds, which its close and its destructor leave: a device that still holds one (a
  // user's recovery on the running connection it shares) leaves it first, or that thread would
  // list it twice and hand blocks to the second listing after the device has gone.
  if (const auto held = GetUsbThread()) ReleaseThread(held);
  const bool isReconnected = !FSlave && GetRepeatAddress() != 0;
  auto thread = UsbThreadList::GetOrCreateThread(this, isReconnected, FThreadEnv, GetToolsMode());
  if (!thread) {
    LogError(LoggerNo(), "TQV_UsbDevice.CDCOpen Thread=nil -> TooManyUser");
    SetLastError(QV_TooManyUser, "Error open QV device \"" + GetDisplayName() + "\": USB device is already in use");
    return false;
  }
  if (thread->Terminated()) {
    FLastOpenError = thread->GetOpenError();
    LogError(LoggerNo(), "TQV_UsbDevice.CDCOpen Thread.Terminated");
    Log(LoggerNo(), "Free CDC Thread");
    // Listed before the thread ended (joined, or opened, just before): this device never holds
    // it, so it leaves it here.
    if (thread->GetDeviceCount() > 0) thread->RemoveDevice(this);
    thread->Stop();
    UsbThreadList::RemoveThread(thread.get());
    if (GetLastError() == QV_No_Err) SetLastError(QV_System_Err, "Error open QV device \"" + GetDisplayName() + "\"");
    return false;
  }
  {
    std::lock_guard lock(FThreadRefLock);
    FUsbThread = thread;
  }
  return GetLastError() == QV_No_Err;
}

bool TQV_UsbDevice::CDCWrite(const std::string& command) {
  // Until the recovery has sent its restart command, a command of another thread would go out
  // ahead of it on the reopened connection, or be queued for the connection this user leaves.
  std::unique_lock gate(FRecoverGate);
  if (RefusedWhileRecovering(command)) return false;
  const auto thread = GetUsbThread();
  if (!thread) {
    SetLastError(QV_DeviceNotConnected, "USB device is not open");
    return false;
  }
  if (FIgnoreFirstVersionCmd && GetPeerType() == TQV_PeerType::ESP && !command.empty()) {
    const uint8_t first = static_cast<uint8_t>(command[0]);
    if (first == 0x01 || first == 0x80 || first == 0x81) {
      Log(LoggerNo(), "TQV_UsbDevice.CDCWrite(" + ByteStringToHex(command) + "): ignore first version command");
      FIgnoreFirstVersionCmd = false;
      return true;
    }
  }
  // The instrument refused this user: only its login and its stop go out.
  if (FTooManyUsers && !command.empty() && static_cast<uint8_t>(command[0]) != 0xBE &&
      command.compare(0, 2, "\x85\x60", 2) != 0) {
    SetLastError(QV_TooManyUser, UnsentCommandsText({command}, "too many users"));
    LogError(LoggerNo(), "TQV_UsbDevice.CDCWrite: " + GetLastErrorText());
    return false;
  }
  // The entry's length byte counts the command: a longer command would go out with a wrong
  // length and the instrument would read its tail as the next command.
  if (command.size() > 255) {
    SetLastError(QV_Err_BadFormat, "Command too long: " + std::to_string(command.size()) + " bytes (at most 255)");
    LogError(LoggerNo(), "TQV_UsbDevice.CDCWrite: " + GetLastErrorText());
    return false;
  }
  // The caller learns what became of its own command whenever the outcome is known before it
  // returns; in tools mode the write runs on this thread and sets its error itself.
  const bool suspended = thread->Suspended();
  const uint64_t entry =
      thread->AddCommand(std::string(1, static_cast<char>(command.size())) + command, this, !suspended,
                         OwnCallError() != nullptr);
  gate.unlock();
  if (suspended && !thread->Terminated()) {
    if (thread->TrySendNextCommand()) return true;
    SetOSError(static_cast<uint32_t>(thread->GetErrorCode()), thread->GetErrorText());
    {
      const TCallErrorScope connection(*this);
      CDCCheckThreadEnd();
    }
    return false;
  }
  TQV_UsbThread::TCommandOutcome outcome;
  auto release = TQV_UsbThread::TRelease::ended;
  if (!thread->Terminated()) {
    // Queued on a running thread: reported written. Taken and failed already (the thread has
    // ended since): that failure is this call's.
    release = thread->ReleaseOutcome(entry, outcome);
    if (release == TQV_UsbThread::TRelease::released) return true;
    if (release == TQV_UsbThread::TRelease::taken && outcome.Kind == TQV_UsbThread::TCommandOutcome::TKind::sent)
      return true;
  }
  if (release == TQV_UsbThread::TRelease::ended) {
    // The thread has ended: its write of this entry failed, or it is taken back unwritten (an
    // ended thread writes nothing more; the reopened connection starts a queue of its own).
    outcome = thread->SendOnEnded(entry);
  }
  using TKind = TQV_UsbThread::TCommandOutcome::TKind;
  switch (outcome.Kind) {
    case TKind::sent:
      return true;
    case TKind::failed:
      if (outcome.FromOS)
        SetOSError(outcome.OSError, outcome.Text);
      else if (outcome.Code != QV_No_Err)
        SetCallError(TQV_CallError{outcome.Code, outcome.Text, outcome.OSError});
      else
        SetLastErrorIfNone(QV_WriteError, UnsentCommandsText({command}, {}));
      break;
    case TKind::tooManyUsers:
      SetLastError(QV_TooManyUser, UnsentCommandsText({command}, "too many users"));
      break;
    case TKind::empty:
      SetLastError(QV_CmdIgnored, "Command not sent: it is empty");
      break;
    case TKind::held:
      SetLastErrorIfNone(QV_WriteError, UnsentCommandsText({command}, UsbConnectionLostText));
      break;
  }
  LogError(LoggerNo(), "TQV_UsbDevice.CDCWrite after Thread terminated: " + GetLastErrorText());
  return false;
}

bool TQV_UsbDevice::SendStopCmd(TQV_UsbThread* ended) {
  const auto write = [&](const std::string& command) {
    return ended ? ended->SendAlone(this, command) : DeviceWrite(command);
  };
  if (GetCmdResponse() != TQV_CommandKind::none) {
    Log(LoggerNo(), "TQV_UsbDevice.SendStopCmd: clear CmdResponse=" + GetCommandKindName(GetCmdResponse()));
    SetCmdResponse(TQV_CommandKind::none);
  }
  // A refused device holds no user slot: a stop would end the stream of whichever user the
  // instrument is switched to.
  if (FTooManyUsers) {
    Log(LoggerNo(), "TQV_UsbDevice.SendStopCmd: too many users -> no stop command");
    return true;
  }
  if (GetToolsMode() && !IsBootloader()) {
    if (!write(std::string("\x85\x11", 2))) return false;
    // Nothing but this wait drives the queue in tools mode, and a command held for an answer
    // that never comes would hold it for ever: the wait sends what it can and is bounded.
    const auto thread = GetDeviceKind() == TQV_DeviceKind::QV_CDC && !ended ? GetUsbThread() : nullptr;
    const uint64_t start = NowTick();
    while (thread && !thread->Terminated() && thread->GetPendingCmdsCount() != 0 &&
           NowTick() - start < kToolsStopWaitMs) {
      if (GetCmdResponse() != TQV_CommandKind::none) {
        Log(LoggerNo(), "TQV_UsbDevice.SendStopCmd: clear CmdResponse=" + GetCommandKindName(GetCmdResponse()));
        SetCmdResponse(TQV_CommandKind::none);
      }
      if (!thread->TrySendNextCommand()) break;
      if (thread->GetPendingCmdsCount() != 0) WaitSleep(5);
    }
  }
  return write(std::string("\x85\x60", 2));
}

void TQV_UsbDevice::DeviceRead(std::string& data, uint8_t count) {
  if (GetDeviceKind() == TQV_DeviceKind::QV_HID && GetToolsMode()) {
    HIDReadDirect(data, count);
    return;
  }
  TQV_BaseDevice::DeviceRead(data, count);
  if (!data.empty() || !GetToolsMode()) return;
  if (const auto thread = GetUsbThread(); thread && thread->Read()) TQV_BaseDevice::DeviceRead(data, count);
}

void TQV_UsbDevice::ToolsRead(std::string& data, uint8_t count) {
  if (GetDeviceKind() == TQV_DeviceKind::QV_HID) {
    DeviceRead(data, count);
    return;
  }
  // A flash read under way takes its block from the tools ring before anyone else reads it.
  auto flashStep = [this] {
    const int32_t flash = GetFlashStatus();
    if (flash != 1 && flash != 2) return;
    Log(LoggerNo(), "UsbDevice.ToolsRead -> ReadFlash");
    ReadFlash();
  };
  flashStep();
  TQV_BaseDevice::ToolsRead(data, count);
  if (!data.empty() || !GetToolsMode()) return;
  if (const auto thread = GetUsbThread()) {
    thread->Read();
    flashStep();
    TQV_BaseDevice::ToolsRead(data, count);
  }
}

void TQV_UsbDevice::GetToolsData(std::string& data) {
  if (GetToolsMode() && ToolsBuffer().GetAmount() == 0)
    if (const auto thread = GetUsbThread()) thread->Read();
  TQV_BaseDevice::GetToolsData(data);
}

void TQV_UsbDevice::PeekData(std::string& data, uint32_t count) {
  TQV_BaseDevice::PeekData(data, count);
  if (!data.empty() || count == 0 || !GetToolsMode()) return;
  if (const auto thread = GetUsbThread(); thread && thread->Read()) TQV_BaseDevice::PeekData(data, count);
}

bool TQV_UsbDevice::PeekChar(uint8_t& c) {
  if (TQV_BaseDevice::PeekChar(c)) return true;
  if (!GetToolsMode()) return false;
  const auto thread = GetUsbThread();
  return thread && thread->Read() && TQV_BaseDevice::PeekChar(c);
}

bool TQV_UsbDevice::ClosePort() {
  const bool hid = GetDeviceKind() == TQV_DeviceKind::QV_HID;
  const bool attached = hid ? GetHIDThread() || GetHIDDevice() : GetUsbThread() != nullptr;
  bool result = true;
  if (GetPortIsOpened() || FRecoverNeeded || attached) {
    const bool sendStop = GetPortIsOpened() && !FTooManyUsers;
    Log(LoggerNo(), "### Close Device " + ToString() + " ###");
    FClosing = true;
    if (hid) {
      if (sendStop && !IsBootloader()) SendStopCmd();
      HIDCloseThread();
      result = HIDClose();
    } else {
      result = CDCClose(sendStop);
    }
    FClosing = false;
    SetPortIsOpened(false);
    FLoginState = TQV_LoginState::waitBufferCleared;
    Log(LoggerNo(), "### Device Closed " + ToString() + ", Self=" + std::to_string(reinterpret_cast<uintptr_t>(this)) +
                        " ###");
  }
  // Nothing of a recovery outlives the connection; the users that shared an ended thread with
  // this device come back without it.
  LeaveEndedThread();
  {
    std::lock_guard lock(FUnsentLock);
    FUnsent.clear();
  }
  FRecoverNeeded = false;
  FIsReconnected = false;
  FReconnectStart = 0;
  FClosedByRecover = false;
  FSlave = false;
  FReturningUsers = 0;
  FLastReopenTick = 0;
  std::lock_guard lock(FStandingLock);
  FStandingError = QV_No_Err;
  FStandingText.clear();
  return result;
}

bool TQV_UsbDevice::CDCClose(bool sendStop) {
  auto thread = GetUsbThread();
  if (!thread) {
    FRecoverNeeded = false;
    return true;
  }
  bool result = true;
  if (sendStop && !thread->Terminated()) {
    WaitSleep(10);
    result = SendStopCmd();
  }
  // ESP: 100 ms -> 10 retries of 100 ms.
  const uint32_t budgetMs = (GetReadTimeoutMs() / 100) * (GetPeerType() == TQV_PeerType::ESP ? 10 : 2) * 100 + 100;
  if (sendStop && result) {
    // The thread writes the stop from its loop; wait for it (or its end) within the budget.
    Log(LoggerNo(), "TQV_UsbDevice.CDCClose MultiUSB wait StopSent");
    // At least as long as an ESP device waits: leaving the thread drops a stop still queued,
    // and the instrument would keep the user (a ColdFire loop may be in a read of 200 ms).
    if (!thread->WaitFor([this] { return FStopSent.load(); }, std::max<uint32_t>(budgetMs, 1100)))
      Log(LoggerNo(), "TQV_UsbDevice.CDCClose MultiUSB wait StopSent -> no stop sent");
    Log(LoggerNo(), "TQV_UsbDevice.CDCClose MultiUSB end procedure");
  }
  FStopSent = false;
  FRecoverNeeded = false;
  ReleaseThread(thread, budgetMs);
  return result;
}

void TQV_UsbDevice::ReleaseThread(const std::shared_ptr<TQV_UsbThread>& thread, uint32_t waitMs) {
  const int32_t remaining = thread->RemoveDevice(this);
  {
    std::lock_guard lock(FThreadRefLock);
    if (FUsbThread == thread) FUsbThread.reset();
  }
  if (remaining > 0 && !thread->Terminated()) return;
  if (remaining == 0) {
    Log(LoggerNo(), "TQV_UsbDevice.CDCClose MultiUSB last device -> wait CDC Thread End");
    // After the stop the instrument falls silent and the next empty read ends the thread.
    if (waitMs > 0 && !thread->WaitEnded(waitMs))
      LogError(LoggerNo(), "TQV_UsbDevice.CDCClose: thread <> nil -> terminate");
  }
  if (remaining == 0 || thread->Terminated()) {
    thread->Stop();
    UsbThreadList::RemoveThread(thread.get());
  }
}

// ===== health check ==============================================================================

bool TQV_UsbDevice::CheckDeviceClosed() {
  if (GetDeviceKind() == TQV_DeviceKind::QV_HID) {
    const auto hid = GetHIDThread();
    if (!hid || !hid->SuspendedAfterRead()) return false;
    if (GetReceivedSec() != 0) {
      if (!FRecoverNeeded || !ReopenNotDue()) RecoverFromUSBError();
      const bool absent = GetLastError() == QV_DeviceNotConnected;
      ReportUnsent();
      return absent;
    }
    SetLastError(QV_HardwareFault, "UsbDevice does not send measurement data: Please check measurement hardware!");
    LogError(LoggerNo(), GetLastErrorText() + " -> no recover");
    return true;
  }
  if (GetDeviceKind() != TQV_DeviceKind::QV_CDC) return false;
  return CDCCheckThreadEnd();
}

bool TQV_UsbDevice::ReopenNotDue() {
  // While the instrument is away a reopen is tried at most once a second: a fetch in between
  // gets the error of the last attempt at once.
  const uint64_t last = FLastReopenTick.load();
  if (last == 0 || NowTick() - last >= RecoverRetryMs) return false;
  std::lock_guard lock(FStandingLock);
  if (FStandingError != QV_No_Err) SetLastErrorIfNone(FStandingError, FStandingText);
  return true;
}

bool TQV_UsbDevice::CDCCheckThreadEnd() {
  bool result = false;
  auto thread = GetUsbThread();
  if (!thread) {
    if (FRecoverNeeded) {
      if (!ReopenNotDue()) {
        Log(LoggerNo(), "TQV_UsbDevice.CDCCheckThreadEnd: Thread=nil");
        RecoverFromUSBError();
      }
    } else if (GetPortIsOpened()) {
      Log(LoggerNo(), "TQV_UsbDevice.CDCCheckThreadEnd: Thread=nil");
    }
    result = true;
  } else if (thread->Terminated()) {
    Log(LoggerNo(), "TQV_UsbDevice.CDCCheckThreadEnd: Thread terminated");
    // What this source queued and was told is on its way, in the thread's queue and in its own
    // list, goes with the connection: a reopened connection restarts the stream, and it would
    // reach the instrument after that, behind commands made later; nor does the stop or reset
    // below drive it out. It is not sent, and a fetch is told.
    WithdrawUnsent(thread.get());
    bool noData;
    const bool timeout = thread->GetErrorCode() == UsbThreadTimeout;
    if (timeout) {
      SetLastError(QV_WriteError, "Writing to USB device failed: timeout");
      noData = false;
    } else {
      noData = !GetToolsMode() && !GetResetCmdSent() && !GetIsGPL() && GetReceivedSec() == 0;
    }
    // Once a close has begun nothing goes out for this connection: a reset reaches every user
    // of the instrument, and the close ends this user itself.
    const bool closing = FClosing || CloseBegun();
    if (!closing && timeout) {
      if (GetPeerType() == TQV_PeerType::ESP && FIsReconnected) {
        LogError(LoggerNo(), "TQV_UsbDevice.CDCCheckThreadEnd: after timeout ESP reconnect failed -> reset device");
        SendOnEnded(*thread, true);
      } else {
        Log(LoggerNo(), "TQV_UsbDevice.CDCCheckThreadEnd: after timeout -> send stop cmd");
        SendOnEnded(*thread, false);
      }
      if (GetLastError() != QV_WriteError) SetLastError(QV_WriteError, "Writing to USB device failed: timeout");
    }
    const bool owner = thread->IsOwner(this);
    {
      std::lock_guard lock(FThreadRefLock);
      FEndedThread = thread;
    }
    if (owner) {
      Log(LoggerNo(), "TQV_UsbDevice.CDCCheckThreadEnd Free CDC Thread");
      FSlave = false;
      FReturningUsers = thread->ReturningUsers(this);
      thread->SetReopener(this);
    } else {
      Log(LoggerNo(), "TQV_UsbDevice.CDCCheckThreadEnd: SLAVE no close");
      FSlave = true;
      thread->NoteReturningUser(this);
    }
    // The thread has ended: it is stopped (joined, pipe closed) by whoever gets here first, and
    // this device leaves it so that no other device can make it the owner.
    thread->Stop();
    ReleaseThread(thread, 0);
    if (FTooManyUsers) {
      Log(LoggerNo(), "TQV_UsbDevice.CDCCheckThreadEnd: UsbDevice reports too many users -> no recover");
    } else if (noData) {
      SetLastError(QV_HardwareFault, "UsbDevice does not send measurement data: Please check measurement hardware!");
      LogError(LoggerNo(), "TQV_UsbDevice.CDCCheckThreadEnd: " + GetLastErrorText() + " -> no recover");
    } else if (GetLastError() != QV_WriteError && !FClosing) {
      const double last = FLastInterruptTime.load();
      if (last != 0 && ReceiveBuffer().LastWriteTime() > last) FInterruptCount = 0;
      if (FInterruptCount == 0) {
        if (GetResetCmdSent())
          SetLastError(QV_Err_DeviceResetted, "Device resetted!");
        else
          SetLastError(QV_Err_DataTransferInterrupted, "UsbDevice: Data transfer interrupted. Please wait...");
      }
      FLastInterruptTime = Now();
      const int32_t count = ++FInterruptCount;
      LogError(LoggerNo(), "TQV_UsbDevice.CDCCheckThreadEnd: " + GetLastErrorText() + " (" + std::to_string(count) +
                               ") ErrorCode=" + GetErrorName(GetLastError()));
      SetPortIsOpened(false);
      RecoverFromUSBError();
    } else {
      // No recovery: the users that shared the thread come back without this device.
      LeaveEndedThread();
    }
    result = true;
  } else if (FIsReconnected || thread->OwnerIsReconnected()) {
    Log(LoggerNo(), "TQV_UsbDevice.CDCCheckThreadEnd isReconnected " + GetLastErrorText());
    FReconnectTimeoutMs = ReconnectTimeoutMs;
    const uint64_t start = FReconnectStart.load();
    if (start != 0 && NowTick() - start > FReconnectTimeoutMs) {
      LogError(LoggerNo(), "TQV_UsbDevice.CDCCheckThreadEnd isReconnected timed out (" +
                               std::to_string(FReconnectTimeoutMs.load()) + ") -> recover");
      RecoverFromUSBError();
      result = true;
    }
  }
  if (FBufferOverflow.exchange(false)) {
    SetLastError(QV_Err_ReceiveBufferOverflow, "UsbDevice: Receive buffer overflow, buffer cleared");
    LogError(LoggerNo(), "TQV_UsbDevice.CDCCheckThreadEnd " + GetLastErrorText());
  }
  ReportUnsent();
  return result;
}

bool TQV_UsbDevice::IsRecovering() const { return FRecoverIsRunning || FRecoverNeeded; }

void TQV_UsbDevice::Interrupt() {
  // The generation moves on first: a wait that looks at it after the wake-up below sees it.
  TQV_BaseDevice::Interrupt();
  // A reset that passed its closing check goes out before the close that interrupts goes on.
  { std::lock_guard reset(FResetLock); }
  { std::lock_guard lock(FRecoverWakeLock); }
  FRecoverWake.notify_all();
  if (const auto thread = GetUsbThread()) thread->Wake();
}

void TQV_UsbDevice::SendOnEnded(TQV_UsbThread& thread, bool reset) {
  // The closing check and the reset or stop are one step: a close marks itself begun before its
  // interrupt, which waits for this lock, so it either stops the command here or comes after it.
  std::lock_guard lock(FResetLock);
  if (FClosing || CloseBegun()) {
    Log(LoggerNo(), std::string("TQV_UsbDevice.CDCCheckThreadEnd: closing -> no ") + (reset ? "reset" : "stop"));
    return;
  }
  if (reset ? !thread.SendAlone(this, std::string("\x85\x50", 2)) : !SendStopCmd(&thread))
    LogError(LoggerNo(), std::string("TQV_UsbDevice.CDCCheckThreadEnd: ") + (reset ? "reset" : "stop") + " not sent " +
                             GetLastErrorText());
}

bool TQV_UsbDevice::InterruptedSince(uint64_t start) const {
  return InterruptGeneration() != start || IsClosing();
}

bool TQV_UsbDevice::AwaitLoginSent(uint32_t ms) {
  if (GetDeviceKind() == TQV_DeviceKind::QV_HID || GetToolsMode()) return true;
  const auto thread = GetUsbThread();
  if (!thread || thread->Suspended()) return true;
  Log(LoggerNo(), "TQV_UsbDevice.AwaitLoginSent");
  // An operation of its own: a close begun before the wait (after the opening looked for one)
  // ends it at once, as one that comes during it does.
  const TOperationScope operation(*this);
  const uint64_t start = OperationStart();
  const bool sent = thread->WaitFor([&] { return FLoginSent.load() || InterruptedSince(start); }, ms) && FLoginSent;
  if (!sent) {
    const char* why = thread->Terminated() ? "thread ended" : InterruptedSince(start) ? "interrupted" : "timed out";
    Log(LoggerNo(), std::string("TQV_UsbDevice.AwaitLoginSent: ") + why);
  }
  return sent;
}

bool TQV_UsbDevice::RecoverPause(uint32_t ms, uint64_t start) {
  std::unique_lock lock(FRecoverWakeLock);
  if (!FRecoverWake.wait_for(lock, std::chrono::milliseconds(ms), [&] { return InterruptedSince(start); }))
    return true;
  Log(LoggerNo(), "TQV_UsbDevice.RecoverFromUSBError: closing -> stop");
  // The interrupt ended this recovery, not the need for one: the next health check goes on
  // with it unless a close has ended the connection meanwhile.
  FRecoverNeeded = true;
  return false;
}

void TQV_UsbDevice::SetDataWatchdogMs(uint32_t ms) {
  if (FDataWatchdogMs.exchange(ms) != ms) Log(LoggerNo(), "TQV_UsbDevice.SetDataWatchdog " + std::to_string(ms) + " ms");
}

void TQV_UsbDevice::RecoverFromUSBError() {
  if (FRecoverIsRunning.exchange(true)) {
    LogError(LoggerNo(), "TQV_UsbDevice.RecoverFromUSBError cancel: RecoverIsRunning");
    return;
  }
  Log(LoggerNo(), "##### TQV_UsbDevice.RecoverFromUSBError     ###############");
  FRecoverNeeded = false;
  // An interrupt ends the waits of a recovery that began before it, never of a later one; a
  // recovery that begins after a close of this connection began (a fetch still running) is
  // ended from its start: the connection is never opened again.
  const TOperationScope operation(*this);
  const uint64_t start = OperationStart();
  {
    std::lock_guard gate(FRecoverGate);
    FRecoverThread = PlatformCurrentThreadId();
  }
  struct TEnd {
    TQV_UsbDevice& D;
    ~TEnd() {
      Log(D.LoggerNo(), "##### TQV_UsbDevice.RecoverFromUSBError END ###############");
      {
        std::lock_guard gate(D.FRecoverGate);
        D.FRecoverThread = 0;
      }
      D.FRecoverIsRunning = false;
    }
  } end{*this};
  if (InterruptedSince(start)) {
    Log(LoggerNo(), "TQV_UsbDevice.RecoverFromUSBError: closing -> stop");
    return;
  }

  // A retry closes nothing: the pause after a close is for the instrument, not for the retry.
  const bool retry = FLastReopenTick.load() != 0;
  if (FIsReconnected) {
    // Commands held for this user would go out ahead of the stop, or be dropped when this user
    // leaves the thread: they are not sent, and a fetch is told.
    WithdrawUnsent(GetUsbThread().get());
    Log(LoggerNo(), "TQV_UsbDevice.RecoverFromUSBError reconnect failed -> StopCmd");
    FStopSent = false;
    const bool stopped = SendStopCmd();
    if (!stopped) LogError(LoggerNo(), "TQV_UsbDevice.RecoverFromUSBError reconnect failed, StopCmd failed");
    if (auto thread = GetUsbThread()) {
      // The thread writes the stop from its loop: it must be out before this user leaves,
      // or the instrument keeps the slot the login below asks for.
      if (stopped)
        thread->WaitFor([&] { return FStopSent.load() || InterruptedSince(start); }, 2 * GetReadTimeoutMs() + 100);
      FStopSent = false;
      Log(LoggerNo(), "TQV_UsbDevice.RecoverFromUSBError reconnect failed -> RemoveDevice");
      ReleaseThread(thread);
    }
  } else if (!FSlave) {
    // What this source queued before the loss goes with the connection, before anything of the
    // reopened one: a HID thread would write it first after the reopening.
    WithdrawUnsent(GetUsbThread().get());
    if (!FClosedByRecover) Log(LoggerNo(), "### Close Device ");
    if (auto thread = GetUsbThread()) thread->ResetUSB();
    // A HID device's thread stays: it rests until the restart command resumes it.
    const bool closed = GetDeviceKind() == TQV_DeviceKind::QV_HID ? HIDClose() : CDCClose(false);
    FClosedByRecover = true;
    if (!closed) return;
  }
  if (!retry && !RecoverPause(100, start)) return;
  // A reopened connection must not fail on the error that caused the recovery.
  std::string interruptText;
  const bool wasInterrupted = TakeLastError(interruptText) == QV_Err_DataTransferInterrupted;

  // A retry waits for nothing: a close begun meanwhile is looked for here.
  if (InterruptedSince(start)) {
    Log(LoggerNo(), "TQV_UsbDevice.RecoverFromUSBError: closing -> stop");
    FRecoverNeeded = true;
    return;
  }
  bool reopened = false;
  FLastOpenError = 0;
  if (FSlave) {
    Log(LoggerNo(), "TQV_UsbDevice.RecoverFromUSBError SLAVE -> CheckThread");
    if (UsbThreadList::CheckThread(this)) {
      reopened = CDCOpen(false);
    } else {
      std::shared_ptr<TQV_UsbThread> ended;
      {
        std::lock_guard lock(FThreadRefLock);
        ended = FEndedThread;
      }
      // The owner was closed while the instrument was away: nobody else opens it again for
      // this user, which does it as that owner would have.
      if (ended && ended->TakeOverReopening(this)) {
        Log(LoggerNo(), "TQV_UsbDevice.RecoverFromUSBError SLAVE: the owner has left -> reopen");
        FSlave = false;
        const uint8_t own = GetCFUserID();
        FReturningUsers = static_cast<uint8_t>(ended->ReturningUsers(this) &
                                               ~(own >= 1 && own <= 4 ? 1u << (own - 1) : 0u));
      }
    }
  }
  if (!FSlave) {
    reopened = GetDeviceKind() == TQV_DeviceKind::QV_HID ? HIDOpen() : CDCOpen(false);
    // Before the restart command brings their records.
    if (const uint8_t users = FReturningUsers.load(); reopened && users != 0) {
      if (const auto thread = GetUsbThread(); thread && thread->IsOwner(this))
        thread->AwaitUsers(users, NowTick() + ReconnectTimeoutMs);
      FReturningUsers = 0;
    }
  }
  if (reopened)
    FinishReopen(wasInterrupted, interruptText);
  else
    RecoverReopenFailed();
}

std::string TQV_UsbDevice::ChooseRestartCommand() {
  auto login = [](uint8_t user) {
    return user == 255 ? std::string("\xBE", 1) : std::string{'\xBE', static_cast<char>(user - 1)};
  };
  const uint8_t cfUser = GetCFUserID();
  const bool knownUser = cfUser >= 1 && cfUser <= 4;
  // An instrument user the instrument never assigned: log in as the opening did.
  const std::string relogin = knownUser ? login(cfUser) : login(GetUserID());
  if (FIsReconnected) {
    SetLastError(QV_Err_Reconnected, "Data lost! Data transfer restarted");
    LogError(LoggerNo(), "TQV_UsbDevice.RecoverFromUSBError after reconnect: " + GetLastErrorText());
    ReceiveBuffer().Clear();
    SetRepeatAddress(0);
    return relogin;
  }
  if (GetResetCmdSent()) return relogin;
  if (const uint32_t address = GetRepeatAddress(); address != 0) {
    std::string cmd;
    if (GetPeerType() == TQV_PeerType::ESP) {
      if (FSlave) {
        Log(LoggerNo(), "TQV_UsbDevice.RecoverFromUSBError ESP-RecoverSlave: no cmd");
        return {};
      }
      cmd = std::string("\x04\x73", 2);
    } else if (GetFirmwareVersion() < 64) {
      cmd = std::string("\x85\x73", 2);
    } else {
      const uint8_t second = cfUser >= 2 && cfUser <= 4 ? static_cast<uint8_t>(0x73 + cfUser) : uint8_t{0x74};
      cmd = std::string{'\x85', static_cast<char>(second)};
    }
    for (int shift = 24; shift >= 0; shift -= 8) cmd += static_cast<char>((address >> shift) & 0xFF);
    return cmd;
  }
  if (GetReceivedSec() != 0 && GetPeerType() == TQV_PeerType::Coldfire)
    return std::string{'\x85', '\x72', static_cast<char>(GetReceivedSec() & 0xFF)};
  if (GetToolsMode()) return std::string("\x85\x10", 2);
  return relogin;
}

void TQV_UsbDevice::LeaveEndedThread() {
  std::shared_ptr<TQV_UsbThread> ended;
  {
    std::lock_guard lock(FThreadRefLock);
    ended.swap(FEndedThread);
  }
  if (ended) ended->LeaveReopener(this);
}

void TQV_UsbDevice::FinishReopen(bool wasInterrupted, const std::string& interruptText) {
  // A close begun while the device was being opened again (the recovery's operation runs on this
  // thread): the new connection is that close's to end; nothing goes out on it.
  if (InterruptedSince(OperationStart())) {
    Log(LoggerNo(), "TQV_UsbDevice.RecoverFromUSBError: closing -> stop");
    return;
  }
  FClosedByRecover = false;
  FLastReopenTick = 0;
  LeaveEndedThread();
  {
    std::lock_guard lock(FStandingLock);
    FStandingError = QV_No_Err;
    FStandingText.clear();
  }
  Log(LoggerNo(), "TQV_UsbDevice.RecoverFromUSBError: reopened USB:" + GetPortName() + " #####################");
  SetPortIsOpened(true);
  Log(LoggerNo(), "### Open Device ");
  // An answer awaited over the lost connection never comes: it would hold back the restart
  // command, and the instrument sends nothing until it gets that.
  if (GetCmdResponse() != TQV_CommandKind::none) {
    Log(LoggerNo(), "TQV_UsbDevice.RecoverFromUSBError: clear CmdResponse=" + GetCommandKindName(GetCmdResponse()));
    SetCmdResponse(TQV_CommandKind::none);
  }
  const bool afterReset = !FIsReconnected && GetResetCmdSent();
  const std::string cmd = ChooseRestartCommand();
  const bool hadRepeatAddress = GetRepeatAddress() != 0;
  if (!cmd.empty() && !DeviceWrite(cmd)) {
    LogError(LoggerNo(), "TQV_UsbDevice.RecoverFromUSBError: restart command failed " + GetLastErrorText());
    return;
  }
  // A restart after a failed reconnect has lost data: that is what the application must learn,
  // not that it should wait.
  if (wasInterrupted && GetLastError() != QV_Err_Reconnected) {
    if (FDataLoss) {
      Log(LoggerNo(), "TQV_UsbDevice.RecoverFromUSBError: DataLoss -> isInterrupted ignorieren");
      SetDataLoss(false);
    } else {
      Log(LoggerNo(), "TQV_UsbDevice.RecoverFromUSBError: QV_Err_DataTransferInterrupted reassigned");
      SetLastError(QV_Err_DataTransferInterrupted, interruptText);
    }
  }
  if (afterReset) {
    Log(LoggerNo(), "TQV_UsbDevice.RecoverFromUSBError re-Open ok after reset -> clear flag");
    SetResetCmdSent(false);
    SetRepeatAddress(0);
  } else {
    if (!hadRepeatAddress) {
      Log(LoggerNo(), "TQV_UsbDevice.RecoverFromUSBError: clear receive buffer");
      ReceiveBuffer().Clear();
    }
    const auto thread = GetUsbThread();
    if (GetPeerType() == TQV_PeerType::Coldfire || (thread && thread->IsOwner(this))) {
      Log(LoggerNo(), "TQV_UsbDevice.RecoverFromUSBError: is reconnected");
      FIsReconnected = true;
      const uint64_t now = NowTick();
      FReconnectStart = now == 0 ? 1 : now;
    } else {
      Log(LoggerNo(), "TQV_UsbDevice.RecoverFromUSBError: ignore reconnect, no Owner");
    }
  }
  if (FDeviceResetted.exchange(false)) {
    SetLastError(QV_Err_Reconnected, "Data lost! Data transfer restarted");
    LogError(LoggerNo(), "TQV_UsbDevice.RecoverFromUSBError after device resetted: " + GetLastErrorText());
  }
}

void TQV_UsbDevice::RecoverReopenFailed() {
  // Just after a replug the instrument is listed before it can be opened: those failures are
  // worth another attempt, as is an instrument that is not there at all.
  const int32_t usbError = FLastOpenError.load();
  const bool transient = usbError == -4 || usbError == -5 || usbError == -6 || usbError == -3;
  if (transient) StoreLastOSError(2);
  const uint32_t osError = GetLastOSError();
  if (!FSlave)
    LogError(LoggerNo(), "TQV_UsbDevice.RecoverFromUSBError: failed to reopen USB:" + GetPortName() +
                             ", SystemLastError=" + std::to_string(osError));
  const uint64_t now = NowTick();
  if (osError != 2 && osError != 433 && IsDevicePresent()) {
    if (FSlave) {
      FRecoverNeeded = true;
      FLastReopenTick = now == 0 ? 1 : now;
      Log(LoggerNo(), "TQV_UsbDevice.RecoverFromUSBError SLAVE: RecoverNeeded = True");
    }
    return;
  }
  if (GetResetCmdSent())
    SetLastError(QV_Err_DeviceResetted, "Device resetted!");
  else
    SetDeviceNotConnected();
  {
    std::string text;
    const TQV_ErrorCode standing = PeekLastError(text);
    std::lock_guard lock(FStandingLock);
    FStandingError = standing;
    FStandingText = std::move(text);
  }
  FLastReopenTick = now == 0 ? 1 : now;
  FRecoverNeeded = true;
  Log(LoggerNo(), "TQV_UsbDevice.RecoverFromUSBError: RecoverNeeded = True, ErrorCode=" + GetErrorName(GetLastError()));
}

}  // namespace qv
