/*
 * Wraps one handle of the network-instrument library as a device of this system. The constructor
 * creates the handle, which loads the library on first use, and takes the GUI-ID from the
 * library's local device id. OpenPort pings the address, connects, disables all trackers, waits,
 * starts the measurement job and caches the report header. DeviceWrite turns a command into a
 * configuration change, and GetData fetches one data record. Every library status passes through
 * SetErrorLocked, which turns it into the base device's error code and text. FLibLock is
 * recursive, so OpenPort can call CheckIP and SetErrorLocked while it already holds the lock.
 */
#include "network/QV_UYD_Device.h"

#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "network/PingUtils.h"

namespace qv {

namespace {
constexpr uint32_t kPingTimeoutMs = 1500;
constexpr uint32_t kTrackerWaitMs = 100;
}  // namespace

TQV_UYDDevice::TQV_UYDDevice(int loggerNo, int sourceId, TQV_Event* receiveEvent, bool resetEventWhenEmpty,
                             std::string ip, bool libLog)
    : TQV_BaseDevice(loggerNo, sourceId, receiveEvent, resetEventWhenEmpty, TQV_DeviceKind::QV_UYDNet),
      FIPAddress(std::move(ip)) {
  // The TUYDLib constructor may raise EUYDLibException. It then escapes this constructor, so no
  // device exists without a handle.
  FLib = std::make_unique<TUYDLib>(libLog, loggerNo);
  FLib->SetLoggerNo(loggerNo);
  // 0 when the library's get_local_device_id is not bound.
  FGUIID = FLib->GetLocalDeviceId();
  StorePeerType(TQV_PeerType::UYD);
  Log(loggerNo, Label() + ".Created: " + ToString());
}

TQV_UYDDevice::~TQV_UYDDevice() {
  // A device freed while open still ends its library connection.
  CloseDevice();
  Log(LoggerNo(), Label() + ".Destroy: " + ToString());
}

std::string TQV_UYDDevice::ToString() const {
  return "QV_UYDDevice: IP=" + FIPAddress + ", GUI-ID=" + std::to_string(FGUIID) + ", PeerType=UYD";
}

std::string TQV_UYDDevice::GetPingReply() const {
  std::lock_guard lock(FLibLock);
  return FPingReply;
}

bool TQV_UYDDevice::CheckIP(const std::string& ip) {
  std::lock_guard lock(FLibLock);
  const uint64_t start = NowTick();
  // Cleared first, so a refused address or a ping without output leaves no earlier reply for
  // OpenPort to append to its error text.
  FPingReply.clear();
  try {
    // Only an address goes to the ping: any other text could reach the ping program as an
    // option of its own.
    if (!IsValidIPv4(ip)) {
      LogError(LoggerNo(), Label() + ".CheckIP(" + ip + "): not an IPv4 address");
      return false;
    }
    // A ping set by SetPing replaces the system ping. Either one writes its reply line into
    // FPingReply.
    const bool ok = FPing ? FPing(ip, kPingTimeoutMs, FPingReply) : Ping(ip, kPingTimeoutMs, FPingReply);
    if (!ok)
      LogError(LoggerNo(), Label() + ".CheckIP(" + ip + "): Ping failed (" + FPingReply + ") after ticks=" +
                               std::to_string(NowTick() - start));
    return ok;
  } catch (const std::exception& e) {
    // The exception text becomes the reply, so OpenPort's error text carries it.
    FPingReply = e.what();
    LogException(LoggerNo(), Label() + ".CheckIP failed", e);
    return false;
  }
}

bool TQV_UYDDevice::OpenPort(std::string& errText) {
  std::lock_guard lock(FLibLock);
  const std::string label = Label();
  Log(LoggerNo(), label + ".OpenPort: " + ToString());
  errText.clear();
  // An open port answers true with errText empty and makes no second connection.
  if (GetPortIsOpened()) return true;
  if (!CheckIP(FIPAddress)) {
    std::string text = "No connection to network device " + FIPAddress;
    if (!FPingReply.empty()) text += ": " + FPingReply;
    SetLastError(QV_Err_ConnectFailed, text);
    LogError(LoggerNo(), label + ".OpenPort failed " + FIPAddress);
    errText = text;
    return false;
  }
  bool result = false;
  Log(LoggerNo(), label + ".OpenPort -> UYDLib.OpenConnectionIpV4");
  // An address text too long for the library buffer comes back as EcBadFormat without a library
  // call.
  uint8_t status = FLib->OpenConnectionIpV4(FIPAddress);
  if (status != EcNoError) {
    SetErrorLocked(status);
    errText = GetLastErrorText();
    LogError(LoggerNo(), label + ".OpenPort failed: " + GetErrorName(GetLastError()) + "=" + errText);
  } else {
    Log(LoggerNo(), label + ".OpenPort get version string=" + FLib->GetDeviceVersion());
    Log(LoggerNo(), label + ".OpenPort -> UYDLib.DisableAllTracker");
    // A failed tracker disable only logs and skips the wait. Opening still goes on to StartJob.
    if (FLib->DisableAllTracker() != EcNoError) {
      LogError(LoggerNo(), label + ".OpenPort.DisableAllTracker failed: " + GetErrorName(GetLastError()) + "=" +
                               GetLastErrorText());
    } else {
      Log(LoggerNo(), label + ".OpenPort.DisableAllTracker auf Antwort warten -> Sleep(100)");
      if (FSleeper)
        FSleeper(kTrackerWaitMs);
      else
        WaitSleep(kTrackerWaitMs);
    }
    Log(LoggerNo(), label + ".OpenPort -> UYDLib.StartJob");
    // StartJob also reads the configuration back, so a failed read also arrives here as a failure.
    status = FLib->StartJob();
    if (status != EcNoError) {
      SetErrorLocked(status);
      errText = GetLastErrorText();
      LogError(LoggerNo(), label + ".OpenPort.StartJob failed: " + GetErrorName(GetLastError()) + "=" + errText);
      Log(LoggerNo(), label + ".OpenPort-> UYDLib.CloseConnection");
      // The connection is closed again so it does not stay up while the port counts as closed. The
      // close status is not checked.
      FLib->CloseConnection();
    } else {
      Log(LoggerNo(), label + ".OpenPort: StartJob ok");
      // Built from the configuration StartJob read back; 0xFF00 when its interval is not in the
      // interval table.
      FReportHeader = FLib->GetReportHeader();
      SetPortIsOpened(true);
      result = true;
    }
  }
  Log(LoggerNo(), label + ".OpenPort: END");
  return result;
}

bool TQV_UYDDevice::ClosePort() {
  std::lock_guard lock(FLibLock);
  // Closing a closed port answers true without a library call.
  if (!GetPortIsOpened()) return true;
  Log(LoggerNo(), Label() + ".Close " + ToString());
  const uint8_t status = FLib->CloseConnection();
  Log(LoggerNo(), Label() + ".Close: CloseConnection=" + std::string(GetUYDErrorName(status)));
  // The port counts as closed even when CloseConnection fails; only the return value reports that.
  SetPortIsOpened(false);
  return status == EcNoError;
}

bool TQV_UYDDevice::DeviceWrite(const std::string& command) {
  std::lock_guard lock(FLibLock);
  Log(LoggerNo(), Label() + ".DeviceWrite: -> SetCommand");
  const uint16_t old = FReportHeader;
  const uint8_t status = FLib->SetCommand(command);
  // Read back whatever the status. The library keeps its configuration only after a successful
  // write, so a refused or ignored command leaves the header unchanged.
  FReportHeader = FLib->GetReportHeader();
  Log(LoggerNo(), Label() + ".DeviceWrite.SetCommand: libRes=" + std::string(GetUYDErrorName(status)) +
                      ", oldHeader=" + IntToHex(old, 4) + ", newHeader=" + IntToHex(FReportHeader.load(), 4));
  // Success clears the device error. An ignored command is stored as QV_CmdIgnored.
  SetErrorLocked(status);
  return status == EcNoError;
}

TQV_ErrorCode TQV_UYDDevice::GetData(TUYDDataRecord& record) {
  try {
    std::lock_guard lock(FLibLock);
    const uint8_t status = FLib->GetData(record);
    SetErrorLocked(status);
    const TQV_ErrorCode code = GetLastError();
    // Records go to the logger after the device's own, and only when that log is open and the
    // fetch succeeded.
    const int streamLog = LoggerNo() + 1;
    if (code == QV_No_Err && IsLogOpen(streamLog)) Log(streamLog, UYDDataRecordToText(record));
    return code;
  } catch (const std::exception& e) {
    LogException(LoggerNo(), Label() + ".GetData failed", e);
    // Any exception, from the lock or from logging as well, becomes QV_Err_Exception. GetData
    // therefore never raises.
    SetLastError(QV_Err_Exception, std::string("GetData failed: ") + e.what());
    return QV_Err_Exception;
  }
}

void TQV_UYDDevice::SetError(uint8_t status) {
  std::lock_guard lock(FLibLock);
  SetErrorLocked(status);
}

// The caller must hold FLibLock, because reading the error text uses the handle's shared text
// buffer.
void TQV_UYDDevice::SetErrorLocked(uint8_t status) {
  if (status == EcNoError) {
    ClearError();
    return;
  }
  std::string text;
  uint8_t textStatus = EcNoError;
  // UYDCommandIgnored belongs to this system, so the library has no text for it and is not asked.
  if (status == UYDCommandIgnored)
    text = "Command ignored";
  else
    textStatus = FLib->ReadErrorText(text);
  Log(LoggerNo(), Label() + ".SetError(" + std::string(GetUYDErrorName(status)) + ") Text=" + text);
  // When the text cannot be read, the error is still stored with whatever text came back.
  if (textStatus != EcNoError)
    LogError(LoggerNo(), Label() + ".SetError: GetErrorText failed " + std::string(GetUYDErrorName(textStatus)));
  SetLastError(UYDErrorToErrorCode(status), text);
  // Only these two statuses carry a further number from the library: the OS error goes to the base
  // device, the library's own code goes into FLibLastError.
  if (status == EcSystemError) StoreLastOSError(FLib->GetLastOsError());
  if (status == EcLastError) FLibLastError = FLib->GetLastError();
}

}  // namespace qv
