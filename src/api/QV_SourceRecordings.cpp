// The source's recordings: the report recording (the lines and records it delivered, for a
// later replay) and its control of the device's binary recording.
// Locks: starts and stops run under the API lock, the lines are written by the fetching thread
// (fetch lock); the recording's own lock lets a start or stop wait for a write in progress.
// The binary recording is the device's, reached through a snapshot of the connection.
#include "api/QV_Source.h"

#include "core/LogUnit.h"
#include "core/SysHelpers.h"
#include "devices/QV_BaseDevice.h"

namespace qv {

void TSourceItem::WriteReportLine(std::string_view line) {
  if (FReportRecording->IsRunning()) FReportRecording->WriteLine(line);
}

void TSourceItem::WriteReportStructLine(const TQV_ReportStruct& record) {
  if (!FReportRecording->IsRunning()) return;
  RecordLine(FRecordLine, record);
  FReportRecording->WriteLine(FRecordLine);
}

bool TSourceItem::StartSaveReportData(const std::string& name, std::string& error) {
  return FReportRecording->Start(ReportRecordingFileName(FOutputPath, Now(), name), error);
}

bool TSourceItem::StopSaveReportData() { return FReportRecording->Stop(); }

bool TSourceItem::StartSaveBinaryData(const std::string& name) {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
  if (!device) return false;
  try {
    return device->SaveBinaryData(BinaryRecordingFileName(FOutputPath, Now(), name));
  } catch (const std::exception& e) {
    LogException(FMainLogger, FLogPrefix + ".StartSaveBinaryData failed", e);
    return false;
  }
}

bool TSourceItem::StopSaveBinaryData() {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
 return device && device->StopSaveBinaryData(); }

}  // namespace qv
