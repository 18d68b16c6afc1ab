#include "api/ExportTexts.h"

#include <algorithm>
#include <cstring>

#include "core/QV_CommonTypes.h"
#include "qv_multisource.h"

namespace qv {

std::string SourceIdNotFoundText(int id) { return "Source-ID " + std::to_string(id) + " not found"; }

bool CopyToCallerBuffer(char* buffer, size_t size, std::string_view text) {
  if (!buffer || size == 0) return !text.empty();
  // A text that already ends with its zero byte gets no second one; zero bytes inside it are
  // copied like any other byte (binary answers may hold them).
  if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  const size_t n = std::min(text.size(), size - 1);
  if (n > 0) std::memcpy(buffer, text.data(), n);  // an empty view may have no data at all
  buffer[n] = '\0';
  return n < text.size();
}

int ErrorToResultCode(uint8_t code) {
  switch (code) {
    case QV_No_Err: return QV_Result_Ok;
    case QV_No_Err_Recovered: return QV_Result_Recovered;
    case QV_Err_ReceiveBufferOverflow: return QV_Result_BufferOverflow;
    case QV_CmdIgnored: return QV_Result_CmdIgnored;
    case QV_WriteError: return QV_Result_WriteError;
    case QV_DeviceNotConnected:
    case QV_Err_EndOfFile:
    case QV_Err_Disconnected: return QV_Result_NotConnected;
    case QV_HardwareFault: return QV_Result_HardwareFault;
    case QV_Err_Exception: return QV_Result_Exception;
    case QV_Err_SourceNotFound: return QV_Result_SourceNotFound;
    case QV_Err_ServerDown: return QV_Result_ServerDown;
    case QV_Err_Reconnected: return QV_Result_Reconnected;
    default: return QV_Result_Failed;
  }
}

}  // namespace qv
