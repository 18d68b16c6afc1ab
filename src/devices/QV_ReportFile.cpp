// Readers and command steps of recorded-file replays.
// Not built yet: every reader answers that it is not supported.
#include "devices/QV_Report.h"

namespace qv {

TQV_ErrorCode TQV_ReportDevice::FileGetBinReport(std::string& report) { return NotSupported(report, "FileGetBinReport"); }

TQV_ErrorCode TQV_ReportDevice::FileGetTextReport(std::string& report) { return NotSupported(report, "FileGetTextReport"); }

TQV_ErrorCode TQV_ReportDevice::FileProcessCommand(std::string& report) {
  FReadTurn = true;
  return NotSupported(report, "FileProcessCommand");
}

TQV_ErrorCode TQV_ReportDevice::FileProcessCommandStruct(TQV_ReportStruct& rec) {
  FReadTurn = true;
  return NotSupported(rec, "FileProcessCommandStruct");
}

}  // namespace qv
