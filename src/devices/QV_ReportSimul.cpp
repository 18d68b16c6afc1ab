// Readers and command steps of the simulator.
// Not built yet: every reader answers that it is not supported.
#include "devices/QV_Report.h"

namespace qv {

TQV_ErrorCode TQV_ReportDevice::DemoGetReport(std::string& report) { return NotSupported(report, "DemoGetReport"); }

TQV_ErrorCode TQV_ReportDevice::DemoProcessCommand(std::string& report) {
  FReadTurn = true;
  return NotSupported(report, "DemoProcessCommand");
}

TQV_ErrorCode TQV_ReportDevice::DemoGetReportStruct(TQV_ReportStruct& rec) { return NotSupported(rec, "DemoGetReportStruct"); }

TQV_ErrorCode TQV_ReportDevice::DemoProcessCommandStruct(TQV_ReportStruct& rec) {
  FReadTurn = true;
  return NotSupported(rec, "DemoProcessCommandStruct");
}

}  // namespace qv
