// The report device's readers for recorded files: the binary replay finds out from the bytes
// whether an ESP instrument, a ColdFire USB instrument or a ColdFire serial line was recorded;
// the text replay hands report lines on as they stand. Commands sent to a replay are dropped,
// one per report request.
#include <exception>
#include <string>

#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "devices/QV_BaseDevice.h"
#include "devices/QV_FileDevices.h"
#include "devices/QV_Report.h"

namespace qv {

TQV_ErrorCode TQV_ReportDevice::FileGetBinReport(std::string& report) {
  report.clear();
  auto* file = dynamic_cast<TQV_FileDeviceItem*>(&FDevice);
  if (file == nullptr) return NotSupported(report, "FileGetBinReport");
  // Every fetch starts a new refill budget, so this reader stays in place after the content
  // decided which reader does the work.
  file->BeginFetch();
  if (file->DetectionDone) return (this->*(file->DetectedTextReader))(report);

  Log(".FileGetBinReport: Bin\xE4" "rdaten von ESP, USB oder seriell?");
  bool esp = false;
  try {
    std::string header;
    FDevice.PeekData(header, 16);
    if (header.size() < 16) {
      // The error stays in the device: the reader chosen below reports it.
      Log(".FileGetBinReport - ESP, ReadTransmitReport failed " + GetErrorName(FDevice.GetLastError()) + ": " +
          FDevice.GetLastErrorText());
    } else if (header.compare(0, 4, "ZRA2") != 0) {
      Log(".FileGetBinReport - no ESP");
    } else {
      esp = true;
    }
  } catch (const std::exception& e) {
    LogException(FLoggerNo, FLogPrefix + ".FileGetBinReport - ESP, ReadTransmitReport failed", e);
  }

  file->DetectionDone = true;
  if (esp) {
    Log(".FileGetBinReport: Umschalten auf ESP-Bin\xE4" "rdaten");
    file->DetectedTextReader = &TQV_ReportDevice::ESPGetReport;
    InstallRecordReader(&TQV_ReportDevice::ESPGetReportStruct, &TQV_ReportDevice::BaseProcessCommandStruct);
    FDevice.SetPeerType(TQV_PeerType::ESP);
    FDevice.ResetDevice();
    return ESPGetReport(report);
  }

  FDevice.ResetDevice();
  FDevice.SetPeerType(TQV_PeerType::Coldfire);
  TQV_ErrorCode e = USBGetReport(report);
  if (e != QV_No_Err) e = USBGetReport(report);
  if (e == QV_No_Err) {
    Log(".FileGetBinReport: Umschalten auf USB-Bin\xE4" "rdaten");
    file->DetectedTextReader = &TQV_ReportDevice::USBGetReport;
    return e;
  }
  Log(".FileGetBinReport - no CF-USB");
  FDevice.ResetDevice();
  Log(".FileGetBinReport: Umschalten auf serielle Bin\xE4" "rdaten");
  file->DetectedTextReader = &TQV_ReportDevice::SerialGetReport;
  report.clear();
  return SerialGetReport(report);
}

TQV_ErrorCode TQV_ReportDevice::FileGetTextReport(std::string& report) {
  report.clear();
  if (!FReadTurn.load()) {
    if (FTextCommand != nullptr) return (this->*FTextCommand)(report);
    FReadTurn = true;
    return QV_No_Err;
  }
  std::string line;
  FDevice.DeviceRead(line, 255);
  if (line.empty()) {
    std::string text;
    TQV_ErrorCode e = CheckDeviceError(text);
    if (e != QV_No_Err) {
      LogError(".FileGetTextReport.DeviceError(" + GetErrorName(e) + ")=" + text);
      report = text;
    }
    EndReadTurn();
    return e;
  }
  // The replay learns the instrument's identity and its time from the lines as they pass.
  if (line.rfind("7001VERSION", 0) == 0) {
    ExtractFirmwareVersionDateTextReport(line);
    Log(".FileGetTextReport FirmwareVersion=" + std::to_string(FVersion) + ", Feature=" + IntToHex(FFeature, 4) +
        ", Date=" + FVersionDate);
  } else {
    CheckTimestampsTextReport(line);
  }
  if (GetReportLog() && IsLogOpen(FLoggerNo)) qv::Log(FLoggerNo, std::string(15, ' ') + line);
  report = std::move(line);
  EndReadTurn();
  return QV_No_Err;
}

TQV_ErrorCode TQV_ReportDevice::FileProcessCommand(std::string& report) {
  report.clear();
  THeldCommand command;
  // A replay takes no command: a refused one is as ignored as the others.
  if (std::string refused; TakeCommand(command, refused)) {
    Log(".FileProcessCommand: ignore " + TQV_BaseDevice::CommandToLogText(command.Bytes));
    std::string none;
    EndCommand(command, true, none);
  }
  FReadTurn = true;
  return QV_No_Err;
}

TQV_ErrorCode TQV_ReportDevice::FileProcessCommandStruct(TQV_ReportStruct& rec) {
  rec.Clear();
  THeldCommand command;
  // A replay takes no command: a refused one is as ignored as the others.
  if (std::string refused; TakeCommand(command, refused)) {
    Log(".FileProcessCommandStruct: ignore " + TQV_BaseDevice::CommandToLogText(command.Bytes));
    std::string none;
    EndCommand(command, true, none);
  }
  FReadTurn = true;
  return QV_No_Err;
}

}  // namespace qv
