// Readers of the binary records of ESP-based instruments.
// Not built yet: every reader answers that it is not supported.
#include "devices/QV_Report.h"

namespace qv {

TQV_ErrorCode TQV_ReportDevice::ESPGetReport(std::string& report) { return NotSupported(report, "ESPGetReport"); }

TQV_ErrorCode TQV_ReportDevice::ESPGetReportStruct(TQV_ReportStruct& rec) { return NotSupported(rec, "ESPGetReportStruct"); }

}  // namespace qv
