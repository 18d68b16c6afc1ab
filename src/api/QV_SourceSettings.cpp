// The source's settings, logs and device queries: its three log files and their headers, the
// options and number formats that reach the device and the conversion, the HTB states, the
// simulator's channels, and the read-only queries of the current device.
// Locks: the API lock, with the device reached through a snapshot of the connection
// (Connection()), which a fetch that closes it meanwhile cannot free. What a fetch reads is
// atomic and taken once per fetch. SetIsHTBonly and SetReferenceClockError are the fetch's own
// (fetch lock held): they use its view of the device.
#include "api/QV_Source.h"

#include <string>
#include <vector>

#include "api/ExportTexts.h"
#include "core/LogUnit.h"
#include "devices/QV_BaseDevice.h"
#include "devices/QV_Report.h"
#include "devices/QV_Simulator.h"

namespace qv {

// ===== logs ====================================================================================

void TSourceItem::UpdateLogHeaders() {
  // The header line reads the report-log and low-level-log flags once each; the main log gets it
  // followed by an empty line, and the stream log also gets the column line from StreamLogHeader
  // as its third entry.
  const std::string line = "QV-DLL Version: " + std::string(DLLVersionText) + ", ReportLog=" + BoolText(FReportLog.load()) +
                           ", LowLevelLog=" + BoolText(FLowLevelLog.load());
  SetLogHeader(FMainLogger, {line, ""});
  SetLogHeader(StreamLogger(), {line, "", StreamLogHeader()});
}

// Earlier lines are kept and only index 2 is replaced; a shorter header is padded first, so an
// empty header becomes {"", "", columns}.
void TSourceItem::UpdateStreamColumnLine() {
  // Line 0 may hold the instrument's version text by now: only the column line changes.
  std::vector<std::string> header = GetLogHeader(StreamLogger());
  if (header.size() < 3) header.resize(3);
  header[2] = StreamLogHeader();
  SetLogHeader(StreamLogger(), std::move(header));
}

// The column line depends on the peer type of the device in the connection snapshot; with no
// connection or device, or any other peer type, it is empty.
std::string TSourceItem::StreamLogHeader() const {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
  if (!device) return "";
  switch (device->GetPeerType()) {
    case TQV_PeerType::Coldfire:
      return "Magic     Size      ByteCount Offset    Flags     WritePtr  ReadPtr   Reserved";
    case TQV_PeerType::ESP:
      return "Magic    t  c  FPGA  Flags   Chk U S Ptr   Values";
    default:
      return "";
  }
}

// Switching on remembers errorOnly so that switching off later passes the same flag; name "A"
// gives FOutputPath + "QV_DLL_LOG_A.txt". The result is the main logger's last error text after
// the change.
std::string TSourceItem::SetDebugLogFile(bool on, const std::string& name, bool errorOnly) {
  if (on) {
    FDebugLogErrorOnly = errorOnly;
    SetLogFileName(FMainLogger, FOutputPath + "QV_DLL_LOG_" + name + ".txt", errorOnly);
  } else {
    SetLogFileName(FMainLogger, "", FDebugLogErrorOnly);
  }
  return GetLogLastError(FMainLogger);
}

// The column line is refreshed before the file opens, so the new file starts with the current
// device's columns; the stream and stream-debug logs open and close together, but only the stream
// log's last error text is returned.
std::string TSourceItem::SetStreamLogFile(bool on, const std::string& name, bool errorOnly) {
  if (on) {
    FStreamLogErrorOnly = errorOnly;
    UpdateStreamColumnLine();
    SetLogFileName(StreamLogger(), FOutputPath + "QV_Stream_LOG_" + name + ".txt", errorOnly);
    SetLogFileName(StreamDebugLogger(), FOutputPath + "QV_StreamDbg_LOG_" + name + ".txt", errorOnly);
  } else {
    SetLogFileName(StreamLogger(), "", FStreamLogErrorOnly);
    SetLogFileName(StreamDebugLogger(), "", FStreamLogErrorOnly);
  }
  return GetLogLastError(StreamLogger());
}

bool TSourceItem::SetDebugLogLimit(uint8_t type, uint32_t size) {
  // Valid types run from 0 up to logCreateNew; for example type 3 is logged as an error and
  // returns false, leaving the limit unchanged.
  if (type > static_cast<uint8_t>(TLogLimitType::logCreateNew)) {
    LogError(FMainLogger, FLogPrefix + ".SetDebugLogLimit invalid type " + std::to_string(type) +
                              ", valid: 0 (logUnlimited), 1 (logOverwrite), 2 (logCreateNew)");
    return false;
  }
  SetLogLimit(FMainLogger, static_cast<TLogLimitType>(type), size);
  return true;
}

// ===== device queries ==========================================================================

uint8_t TSourceItem::GetDeviceStartState() const {
  // Each query takes its own connection snapshot; without a device these return 0 for the start
  // state, both buffer amounts and the hard feature.
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
  return device ? static_cast<uint8_t>(device->GetDeviceStartState()) : 0;
}
int32_t TSourceItem::GetBufferAmount() const {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
 return device ? static_cast<int32_t>(device->GetBufferAmount()) : 0; }
int32_t TSourceItem::GetTransmitBufferAmount() const {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
  return device ? static_cast<int32_t>(device->GetTransmitBufferAmount()) : 0;
}
int32_t TSourceItem::GetHardFeature() const {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
 return device ? device->GetHardFeature() : 0; }
int32_t TSourceItem::GetFirmwareVersion() const {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
  TQV_ReportDevice* const reportDevice = conn ? conn->Report.get() : nullptr;
  // Without a device the result is -1; otherwise the report device's firmware version wins unless
  // it is -1 or there is no report device, and then the device's own version is used.
  if (!device) return -1;
  if (reportDevice && reportDevice->GetFirmwareVersion() != -1) return reportDevice->GetFirmwareVersion();
  return device->GetFirmwareVersion();
}
uint8_t TSourceItem::GetUserID() const {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
 // User ID and device kind fall back to 255 without a device, and the serial number falls back to
 // -1.
 return device ? device->GetCFUserID() : 255; }
uint8_t TSourceItem::GetDeviceKind() const {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
 return device ? static_cast<uint8_t>(device->GetDeviceKind()) : 255; }
int32_t TSourceItem::GetSerialNumber() const {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
 return device ? device->GetSerialNumberValue() : -1; }
bool TSourceItem::IsFileDevice() const {
  const uint8_t kind = GetDeviceKind();
  // This range check relies on the enum order: every kind numbered from QV_BinFile through
  // QV_RawFile counts as a file device.
  return kind >= static_cast<uint8_t>(TQV_DeviceKind::QV_BinFile) && kind <= static_cast<uint8_t>(TQV_DeviceKind::QV_RawFile);
}

// ===== settings =================================================================================

void TSourceItem::SetOpt7019(bool on) {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
  // Only a change is logged, but the flag is stored and passed to the current device on every
  // call.
  if (on != FOpt7019.load()) Log(FMainLogger, FLogPrefix + ".SetOpt7019=" + BoolText(on));
  FOpt7019 = on;
  if (device) device->SetOpt7019(on);
}

void TSourceItem::SetLowLevelLog(bool on) {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
  if (on != FLowLevelLog) Log(FMainLogger, FLogPrefix + ".SetLowLevelLog=" + BoolText(on));
  FLowLevelLog = on;
  if (device) device->SetLowLevelLog(on);
  // The low-level setting also goes to the TCP server when one exists.
  if (FTcpServer) FTcpServer->SetLowLevelLog(on);
}

void TSourceItem::SetReportLog(bool on) {
  const auto conn = Connection();
  TQV_ReportDevice* const reportDevice = conn ? conn->Report.get() : nullptr;
  if (on != FReportLog) Log(FMainLogger, FLogPrefix + ".SetReportLog=" + BoolText(on));
  FReportLog = on;
  if (reportDevice) reportDevice->SetReportLog(on);
}

bool TSourceItem::SetDecimalSeparator(char c) {
  // Only '.' and ',' are accepted, and the thousand separator becomes the other one, so ',' gives
  // '.'. The device receives new format settings only when either separator actually changes.
  if (c != '.' && c != ',') return false;
  const char thousand = c == '.' ? ',' : '.';
  if (FDecimalSeparator.load() != c || FThousandSeparator.load() != thousand) {
    Log(FMainLogger, FLogPrefix + ".SetDecimalSeparator " + std::string(1, c));
    FThousandSeparator = thousand;
    FDecimalSeparator = c;
    const auto conn = Connection();
    if (conn && conn->Device) conn->Device->SetFormatSettings(FormatSettings());
  }
  return true;
}

void TSourceItem::SetHTB(int32_t value) {
  // Values outside 0..2 are ignored and not logged.
  if (value >= 0 && value <= 2) FHTB = value;
}

void TSourceItem::SetIsHTBonly(bool on) {
  if (on == FHTBOnly) return;
  FHTBOnly = on;
  Log(FMainLogger, FLogPrefix + ".SetIsHTBonly " + BoolText(on));
  // Only switching on sets the device's read timeout to 1200 ms; switching off leaves the timeout
  // as it is.
  if (on && FDevice) FDevice->SetReadTimeoutMs(1200);
}

void TSourceItem::SetReferenceClockError(bool on) {
  if (FDevice) FDevice->SetReferenceClockError(on);
  // Phase data is reset whenever the error is cleared, even when there is no device.
  if (!on) ResetPhaseData();
}

TQV_ErrorCode TSourceItem::ConfigSimulatorChannel(int32_t channel, double base, double stdDev) {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
  // dynamic_cast selects the simulator; any other device, or none, logs an error and gives
  // QV_DeviceNotFound, and the channel values are passed on without a check here.
  auto* simulator = dynamic_cast<TQV_SimulDevice*>(device);
  if (!simulator) {
    LogError(FMainLogger, "TSourceItem.ConfigSimulatorChannel: no simul device");
    return QV_DeviceNotFound;
  }
  simulator->ConfigChannel(channel, base, stdDev);
  return QV_No_Err;
}

}  // namespace qv
