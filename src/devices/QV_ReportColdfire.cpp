// Readers of ColdFire frames (serial and USB) and the record reader that waits for the peer type.
// Not built yet: every reader answers that it is not supported.
#include "devices/QV_Report.h"

namespace qv {

TQV_ErrorCode TQV_ReportDevice::SerialGetReport(std::string& report) { return NotSupported(report, "SerialGetReport"); }

TQV_ErrorCode TQV_ReportDevice::ProcessCommandSerial(std::string& report) {
  FReadTurn = true;
  return NotSupported(report, "ProcessCommandSerial");
}

TQV_ErrorCode TQV_ReportDevice::USBGetReport(std::string& report) { return NotSupported(report, "USBGetReport"); }

TQV_ErrorCode TQV_ReportDevice::UnknownGetReportStruct(TQV_ReportStruct& rec) { return NotSupported(rec, "UnknownGetReportStruct"); }

}  // namespace qv
