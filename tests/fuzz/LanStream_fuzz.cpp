// The LAN data connection's parsers over any byte stream cut into any pieces: nothing may read
// past the bytes present, and at most one incomplete block or record may wait for the next piece.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/CdcHeader.h"
#include "core/CircularBuffer.h"
#include "core/LogUnit.h"
#include "core/QV_CommonTypes.h"
#include "network/QV_NetworkDevice.h"

namespace {

int Logger() {
  static const int logger = [] {
    qv::InitializeLogUnit();
    qv::InitializeNetworkUnit();
    return qv::AddLogger();
  }();
  return logger;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv;
  if (size < 2) return 0;
  // The first byte seeds the piece lengths; the rest is the stream.
  uint32_t seed = data[0] | 1u;
  const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
  TQV_NetworkDevice device(Logger(), 1, nullptr, false, "127.0.0.99", "");
  device.RequestHardFeature = false;
  size_t at = 0;
  std::string drained;
  while (at < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    const size_t piece = 1 + (seed >> 16) % 300;
    device.ProcessReceived(stream.substr(at, piece));
    at += piece;
    // One incomplete CDC block (header and the largest data area) or one record at most.
    if (device.GetRemainingSize() > CdcHeaderSize + CdcMaxBlockLength + BinReportMaxSize) std::abort();
    device.ReceiveBuffer().ReadAnsiString(drained, device.GetBufferAmount());
  }
  return 0;
}
