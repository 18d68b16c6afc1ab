// Request lines from any peer on the network: the split, the CONNECT options and the time
// patterns they carry must refuse or accept every text without reading past it.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/CommonUtils.h"
#include "tcp_service/TcpProtocol.h"

namespace qv_fuzz {

inline void CheckRequest(bool ok) {
  if (!ok) std::abort();
}

inline int FuzzTcpRequest(const uint8_t* data, size_t size) {
  using namespace qv;
  const std::string line(reinterpret_cast<const char*>(data), size);
  TTcpRequest r;
  std::string answer;
  if (ParseTcpRequest(line, r, answer)) {
    CheckRequest(answer.empty() && r.Keyword.size() == 7 && IsValidIPv4(r.Ip));
    // What the receiver would build from the parts splits back into them.
    TTcpRequest again;
    CheckRequest(ParseTcpRequest(r.Keyword + " " + TcpDataAddress(r.Ip, r.Port) + (r.Data.empty() ? "" : " " + r.Data),
                                 again, answer));
    CheckRequest(again.Port == r.Port && again.Data == r.Data);
  } else {
    CheckRequest(answer.rfind("ERR ", 0) == 0);
  }
  TConnectOptions o;
  if (ParseConnectOptions(line, o)) {
    try {
      const std::string prefix = BuildDataLinePrefix(o, 46000.5, std::nan(""));
      CheckRequest(!o.Zra || prefix.find(std::string(o.ZraPattern.size(), '-')) != std::string::npos);
      (void)BuildDataLinePrefix(o, -1e6, 3e6);
    } catch (const EConvertError&) {
    }
  }
  try {
    (void)FormatDateTimePattern(line, 46000.123456);
  } catch (const EConvertError&) {
  }
  return 0;
}

}  // namespace qv_fuzz

#ifndef QV_FUZZ_BODY_ONLY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return qv_fuzz::FuzzTcpRequest(data, size); }
#endif
