// Commands to the source's instrument: validation and queueing (SendCommand), the login, the
// connected-user request and the reset, the command limit and the calibration factor, and the
// instrument's calibration data.
// Locks: what reaches the instrument (commands, the login, the connected-user request, the
// reset, the calibration data) runs outside the API lock, as it may wait for the instrument's
// answer, under the source's command lock (the exports take it), so that commands go out in the
// order they were made; a close of the source ends such a wait (the device's Interrupt). The
// device and report device are reached through a snapshot of the connection (Connection()),
// which a close meanwhile cannot free. The limits and the calibration factor are atomic: the
// next fetch hands the factor to the conversion.
#include "api/QV_Source.h"

#include <string>
#include <vector>

#include "api/ExportTexts.h"
#include "api/QV_CommandCheck.h"
#include "core/LogUnit.h"
#include "devices/QV_BaseDevice.h"
#include "devices/QV_Report.h"
#include "qv_multisource.h"

namespace qv {

// ===== commands =================================================================================

TCommandContext TSourceItem::CommandContext() const {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
  TQV_ReportDevice* const reportDevice = conn ? conn->Report.get() : nullptr;
  TCommandContext ctx;
  ctx.LogPrefix = FLogPrefix;
  ctx.CommandLimit = FCommandLimit;
  ctx.RawDataAllowed = FRawDataAllowed;
  if (device) {
    ctx.PeerType = device->GetPeerType();
    ctx.DeviceKind = device->GetDeviceKind();
    ctx.HardFeature = device->GetHardFeature();
    ctx.ChannelCount = device->GetChannelCount();
    ctx.Firmware = GetFirmwareVersion();
  }
  if (reportDevice && device) {
    ctx.Connected = device->IsConnected();
    ctx.Pending = reportDevice->GetPendingCmdsCount();
  }
  return ctx;
}

void TSourceItem::WriteCommandLog(const std::vector<TCommandLogLine>& lines) const {
  for (const auto& line : lines) {
    if (line.Error)
      LogError(FMainLogger, line.Text);
    else
      Log(FMainLogger, line.Text);
  }
}

TQV_ErrorCode TSourceItem::SendCommand(std::string& command) {
  const auto conn = Connection();
  TQV_ReportDevice* const reportDevice = conn ? conn->Report.get() : nullptr;
  try {
    std::string error;
    TCommandLogLines lines;
    const TQV_ErrorCode code = ValidateCommand(CommandContext(), command, error, lines);
    WriteCommandLog(lines);
    if (code != QV_No_Err) {
      command = std::move(error);
      return code;
    }
    return reportDevice->SendCommand(command);
  } catch (const std::exception& e) {
    LogException(FMainLogger, FLogPrefix + ".SendCommand failed", e);
    command = "Command failed: EXCEP(" + DemangledClassName(e) + ") " + e.what();
    return QV_Err_Exception;
  }
}

TQV_ErrorCode TSourceItem::RemoteLogin(uint32_t value, std::string& errorText) {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
  errorText.clear();
  // A source without a device goes on: SendCommand refuses it as not connected.
  if (device && device->GetDeviceKind() != TQV_DeviceKind::QV_Remote) {
    Log(FMainLogger, FLogPrefix + ".RemoteLogin ignored, no network connection");
    errorText = "No network connection";
    return QV_CmdIgnored;
  }
  std::string command = BuildLoginCommand(value, NextLoginRandom());
  const TQV_ErrorCode code = SendCommand(command);
  // A refused command holds its text; an accepted one still holds the password bytes.
  if (code != QV_No_Err) errorText = std::move(command);
  return code;
}

TQV_ErrorCode TSourceItem::RequestConnectedUser() {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
  if (!device) {
    LogError(FMainLogger, FLogPrefix + ".RequestConnectedUser: ActualDevice=nil");
    return QV_DeviceNotFound;
  }
  std::string line;
  if (const TQV_ErrorCode code = CheckConnectedUserRequest(CommandContext(), device->GetFirmwareVersion(), line);
      code != QV_No_Err) {
    LogError(FMainLogger, line);
    return code;
  }
  Log(FMainLogger, FLogPrefix + ".RequestConnectedUser");
  std::string command = BuildConnectedUserCommand();
  const TQV_ErrorCode code = SendCommand(command);
  if (code != QV_No_Err) LogError(FMainLogger, FLogPrefix + ".RequestConnectedUser failed: " + command);
  return code;
}

TQV_ErrorCode TSourceItem::ResetDevice() {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
  if (!device) {
    LogError(FMainLogger, FLogPrefix + ".ResetDevice: ActualDevice=nil");
    return QV_DeviceNotFound;
  }
  std::string command, line;
  if (const TQV_ErrorCode code = BuildResetCommand(CommandContext(), command, line); code != QV_No_Err) {
    if (!line.empty()) LogError(FMainLogger, line);
    return code;
  }
  Log(FMainLogger, FLogPrefix + ".ResetDevice " + TQV_BaseDevice::CommandToLogText(command));
  const TQV_ErrorCode code = SendCommand(command);
  if (code != QV_No_Err) LogError(FMainLogger, FLogPrefix + ".ResetDevice failed: " + command);
  return code;
}

int32_t TSourceItem::GetPendingCmdsCount() {
  const auto conn = Connection();
  TQV_ReportDevice* const reportDevice = conn ? conn->Report.get() : nullptr;
 return reportDevice ? reportDevice->GetPendingCmdsCount() : 0; }

bool TSourceItem::SetCommandLimit(int32_t limit) {
  if (limit < 0) {
    LogError(FMainLogger, FLogPrefix + ".SetCommandLimit invalid limit " + std::to_string(limit) + ", valid: 0 (none) or more");
    return false;
  }
  FCommandLimit = limit;
  return true;
}

void TSourceItem::SetCalibFactorFloatToInt(int32_t factor) {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
  if (factor <= 0) {
    LogError(FMainLogger, FLogPrefix + ".SetCalibFactorFloatToInt invalid " + std::to_string(factor));
    return;
  }
  if (factor == FCalibFactor) return;
  Log(FMainLogger, FLogPrefix + ".SetCalibFactorFloatToInt old=" + std::to_string(FCalibFactor.load()) +
                       ", new=" + std::to_string(factor));
  FCalibFactor = factor;  // the next fetch hands it to the conversion
  if (device) device->SetCalibFactorFloatToInt(factor);
}

// ===== calibration of the instrument ===========================================================

namespace {
// The lowest firmware of each instrument generation that has these tables.
constexpr TQV_ReportDevice::TFirmwareFloor HTBFloor{62, 109};
constexpr TQV_ReportDevice::TFirmwareFloor LPWFloor = TQV_ReportDevice::LPWFloor;

// A known firmware below the floor: the instrument has no such table. An unknown one (the
// version not read yet) is no reason to refuse: the write waits for the version in the queue.
bool KnownBelow(const TQV_ReportDevice& report, const TQV_ReportDevice::TFirmwareFloor& floor) {
  const int32_t firmware = report.KnownFirmware();
  return firmware > 0 && report.FirmwareBelow(floor, firmware);
}

// On a transport that learns the instrument's firmware itself (a LAN instrument), a write with a
// floor does not wait for the version (nor for the answer to the opening's own questions) in the
// queue, where only the application's fetches would send it: they are awaited here, bounded, and
// the write goes out now. False (the write is refused, logged why) when the version did not come.
bool FirmwareLearned(TQV_BaseDevice& device, const TQV_ReportDevice& report, const TQV_ReportDevice::TFirmwareFloor& floor,
                     int logger, const std::string& what) {
  if (!device.LearnsFirmware()) return true;
  const uint32_t ms = 5000;
  if (device.AwaitFirmware(ms) || !report.AwaitsVersion(floor)) return true;
  LogError(logger, what + " refused: the instrument's firmware version is not known (no version report within " +
                       std::to_string(ms / 1000) + " s), so whether it takes the data cannot be told");
  return false;
}

// The result of a calibration write whose text was refused (writeError 0: nothing went out) or
// whose write failed: the instrument did not take the data, which is never a success.
int32_t CalibrationFailure(const TQV_CallError& writeError, int logger, const std::string& what) {
  if (writeError.Code == QV_No_Err) return QV_Result_Failed;
  LogError(logger, what + " write failed: " + writeError.Text);
  const int result = ErrorToResultCode(writeError.Code);
  return result == QV_Result_Ok ? QV_Result_Failed : result;
}

// Calibration data is queued as commands are, all blocks of a write as one: behind the commands
// made before it, and on a line that sends only from the fetch, held for the fetch.
TQV_BaseDevice::TCommandWriter InOrder(TQV_ReportDevice& report, TQV_ReportDevice::TFirmwareFloor floor) {
  return [&report, floor](std::string_view name, const TQV_BaseDevice::TBlockBuilder& build, TQV_CallError& error) {
    return report.WriteInOrder(name, build, error, floor);
  };
}
}  // namespace

int32_t TSourceItem::SetHTBCalibrationData(const std::string& text) {
  const auto conn = Connection();
  if (!conn) return QV_Result_SourceNotFound;
  TQV_BaseDevice& device = *conn->Device;
  if (device.GetDeviceKind() == TQV_DeviceKind::QV_Simul || device.IsSerialDevice() ||
      !FirmwareLearned(device, *conn->Report, HTBFloor, FMainLogger, FLogPrefix + ".SetHTBCalibrationData") ||
      KnownBelow(*conn->Report, HTBFloor))
    return QV_Result_NotSupported;
  TQV_CallError writeError;
  if (device.SetCalibrationDataString(text, &writeError, InOrder(*conn->Report, HTBFloor))) return QV_Result_Ok;
  return CalibrationFailure(writeError, FMainLogger, FLogPrefix + ".SetHTBCalibrationData");
}

int32_t TSourceItem::ReadLPWData() {
  const auto conn = Connection();
  if (!conn) return QV_Result_SourceNotFound;
  if (!FirmwareLearned(*conn->Device, *conn->Report, LPWFloor, FMainLogger, FLogPrefix + ".ReadLPWData") ||
      KnownBelow(*conn->Report, LPWFloor))
    return QV_Result_NotSupported;
  if (const int32_t slice = conn->Device->GetLastLPWSlice(); slice != -1) {
    Log(FMainLogger, "Multi_ReadLPWData is running (slice=" + std::to_string(slice) + ") -> ignore");
    return QV_Result_Ok;
  }
  return conn->Device->ReadLPWData(*conn->Report) ? QV_Result_Ok : QV_Result_Failed;
}

int32_t TSourceItem::SetLPWData(const std::string& text) {
  const auto conn = Connection();
  if (!conn) return QV_Result_SourceNotFound;
  if (conn->Device->GetDeviceKind() == TQV_DeviceKind::QV_Simul ||
      !FirmwareLearned(*conn->Device, *conn->Report, LPWFloor, FMainLogger, FLogPrefix + ".SetLPWData") ||
      KnownBelow(*conn->Report, LPWFloor))
    return QV_Result_NotSupported;
  TQV_CallError writeError;
  if (conn->Device->SetLPWDataString(text, &writeError, InOrder(*conn->Report, LPWFloor))) return QV_Result_Ok;
  return CalibrationFailure(writeError, FMainLogger, FLogPrefix + ".SetLPWData");
}

}  // namespace qv
