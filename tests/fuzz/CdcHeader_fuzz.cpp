// A stream of CDC blocks from an instrument or a LAN peer: the header checks, the payload cut
// and the texts must never read past the bytes present or wait for more than a block holds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/CdcHeader.h"
#include "core/CommonUtils.h"

namespace qv_fuzz {

inline void CheckCdc(bool ok) {
  if (!ok) std::abort();
}

inline int FuzzCdcHeader(const uint8_t* data, size_t size) {
  using namespace qv;
  std::string stream(reinterpret_cast<const char*>(data), size);
  std::string payload;
  // Cut blocks as the LAN reader does: an invalid header drops bytes up to the next magic.
  for (int guard = 0; !stream.empty() && guard < 10000; ++guard) {
    TQV_CdcHeader h;
    const int decoded = DecodeCdcHeader(stream, h);
    const int check = CheckCdcBlock(stream);
    (void)CdcHeaderToHexText(h);
    (void)CdcHeaderToStr(h);
    (void)CdcUserID(h);
    (void)CdcUserBufferAmount(h);
    (void)CdcDeviceRestarted(h);
    uint32_t selection = 0;
    if (CdcChannelSelection(h, selection)) CheckCdc(BuildChannelSelectionFrame(selection).size() >= 9);
    if (decoded == 1) break;
    if (decoded == -1) {
      CheckCdc(check == -1);
      const size_t next = stream.find(CdcMagicBytes, 1);
      stream.erase(0, next == std::string::npos ? stream.size() : next);
      continue;
    }
    CheckCdc(h.BlockLength <= CdcMaxBlockLength);
    if (check == 1) {
      CheckCdc(stream.size() < CdcHeaderSize + h.BlockLength);
      break;
    }
    const size_t before = stream.size();
    TakeCdcPayload(payload, stream);
    CheckCdc(payload.size() == h.ByteCount);
    CheckCdc(stream.size() == before - CdcHeaderSize - h.BlockLength);
  }
  return 0;
}

}  // namespace qv_fuzz

#ifndef QV_FUZZ_BODY_ONLY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return qv_fuzz::FuzzCdcHeader(data, size); }
#endif
