// Readers of TCP report sources (live and archive).
// Not built yet: every reader answers that it is not supported.
#include "devices/QV_Report.h"

namespace qv {

TQV_ErrorCode TQV_ReportDevice::TCPGetReport(std::string& report) { return NotSupported(report, "TCPGetReport"); }

TQV_ErrorCode TQV_ReportDevice::TCPArchiveGetReport(std::string& report) { return NotSupported(report, "TCPArchiveGetReport"); }

}  // namespace qv
