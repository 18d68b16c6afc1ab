/*
 * Decodes the 32-byte header from eight big-endian words and rejects any header whose magic, block
 * length or payload end is out of range. It checks that a whole block is present, cuts the payload
 * of the first block out of a byte string, and derives the flag bits, user ID and buffer fill from
 * the address words. TakeCdcPayload relies on CheckCdcBlock, and CheckCdcBlock relies on the
 * decode, before any bytes are copied or erased.
 */
#include "core/CdcHeader.h"

#include "core/CommonUtils.h"

namespace qv {

namespace {

// Sums in 64 bits: a header is outside input, and 32-bit sums of its words could wrap round
// to a small value that passes the checks.
uint64_t PayloadEnd(const TQV_CdcHeader& h) { return uint64_t{h.ByteCount} + CdcOffset(h); }

}  // namespace

// Example: BlockLength 1024 and OffsetMask 0xF give offset 1023 & 0xF = 15, so ByteCount 1009 ends
// at 1024 and passes, while 1010 is refused. With BlockLength 0 the offset wraps to the mask, and
// the 64-bit end then exceeds 0.
bool IsValidCdcHeader(const TQV_CdcHeader& h) {
  return h.Magic == CdcMagic && h.BlockLength <= CdcMaxBlockLength && PayloadEnd(h) <= h.BlockLength;
}

int DecodeCdcHeader(const uint8_t* data, size_t size, TQV_CdcHeader& h) {
  h = TQV_CdcHeader{};
  // On this return the header stays zeroed from the line above.
  if (data == nullptr || size < CdcHeaderSize) return 1;
  uint32_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = LoadBE32(data + 4 * i);
  h.Magic = w[0];
  h.BlockLength = w[1];
  h.ByteCount = w[2];
  h.OffsetMask = w[3];
  h.Flags = w[4];
  h.WriteAddress = w[5];
  h.ReadAddress = w[6];
  h.Reserved = w[7];
  return IsValidCdcHeader(h) ? 0 : -1;
}

int DecodeCdcHeader(std::string_view data, TQV_CdcHeader& header) {
  return DecodeCdcHeader(reinterpret_cast<const uint8_t*>(data.data()), data.size(), header);
}

int CheckCdcBlock(std::string_view data) {
  TQV_CdcHeader h;
  const int r = DecodeCdcHeader(data, h);
  if (r != 0) return r;
  // The block is complete when the header and BlockLength bytes are present; for example,
  // BlockLength 100 needs 132 bytes.
  return data.size() < CdcHeaderSize + uint64_t{h.BlockLength} ? 1 : 0;
}

void TakeCdcPayload(std::string& payload, std::string& data) {
  payload.clear();
  TQV_CdcHeader h;
  // CheckCdcBlock keeps its decoded header to itself, so the header is decoded once more here.
  if (CheckCdcBlock(data) != 0 || DecodeCdcHeader(data, h) != 0) return;
  // The validity check keeps offset + count inside the block, and the block is present.
  payload.assign(data, CdcHeaderSize + CdcOffset(h), h.ByteCount);
  // The whole data area is erased, including any bytes before and after the payload.
  data.erase(0, CdcHeaderSize + h.BlockLength);
}

bool CdcChannelSelection(const TQV_CdcHeader& h, uint32_t& value) {
  if ((h.Flags & 0x04) == 0) return false;
  value = h.Flags >> 8;
  return true;
}

uint32_t CdcAddressMask(const TQV_CdcHeader& h) { return h.WriteAddress < 0x70000000u ? 0x1FFFFu : 0x7FFFFu; }

int CdcUserID(const TQV_CdcHeader& h) {
  // The user number is the two bits just above the address mask, giving 1 to 4. Example:
  // WriteAddress 0x00040000 shifts by 17 to 2, and 2 + 1 gives 3.
  const int shift = h.WriteAddress < 0x70000000u ? 17 : 19;
  return static_cast<int>((h.WriteAddress >> shift) & 3) + 1;
}

uint32_t CdcUserBufferAmount(const TQV_CdcHeader& h) {
  const uint32_t m = CdcAddressMask(h);
  // Example: mask 0x1FFFF, write 0x10 and read 0x1FFF0 wrap to an amount of 0x20.
  return ((h.WriteAddress & m) - (h.ReadAddress & m)) & m;  // m + 1 is a power of two
}

bool CdcDeviceRestarted(const TQV_CdcHeader& h) {
  // True when the low 16 bits of the repeat address equal the offset plus the byte count, taken
  // modulo 65536.
  return ((CdcRepeatAddress(h) - CdcOffset(h) - h.ByteCount) & 0xFFFF) == 0;
}

std::string CdcHeaderToHexText(const TQV_CdcHeader& h) {
  const uint32_t w[8] = {h.Magic, h.BlockLength, h.ByteCount, h.OffsetMask, h.Flags, h.WriteAddress, h.ReadAddress, h.Reserved};
  std::string s;
  // 78 characters are eight 8-digit words plus seven ", " separators.
  s.reserve(78);
  for (int i = 0; i < 8; ++i) {
    if (i) s += ", ";
    AppendHexNumber(s, w[i], 8);
  }
  return s;
}

std::string CdcHeaderToStr(const TQV_CdcHeader& h) {
  std::string s = "CDC ByteCount=" + std::to_string(h.ByteCount) + ", Offset=" + std::to_string(CdcOffset(h)) + ", Flags=";
  // The upper 24 flag bits are written as 6 hex digits and the low byte as 2.
  AppendHexNumber(s, h.Flags >> 8, 6);
  s += '.';
  AppendHexNumber(s, h.Flags & 0xFF, 2);
  if (CdcIsToolsData(h)) s += " ToolsData";
  return s;
}

}  // namespace qv
