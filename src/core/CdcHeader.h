// The 32-byte header of the data blocks that ColdFire instruments send on USB and on the LAN
// data connection: decoding, the validity and completeness checks, cutting the payload out
// of a byte string, the flag bits, the address words and the log texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// The eight big-endian words of the header, in host order.
struct TQV_CdcHeader {
  uint32_t Magic = 0;
  uint32_t BlockLength = 0;   // bytes of the data area after the header
  uint32_t ByteCount = 0;     // payload bytes in the data area
  uint32_t OffsetMask = 0;
  uint32_t Flags = 0;
  uint32_t WriteAddress = 0;
  uint32_t ReadAddress = 0;
  uint32_t Reserved = 0;
};

inline constexpr uint32_t CdcMagic = 0xBFBFBFBF;
inline constexpr size_t CdcHeaderSize = 32;
// The largest data area an instrument sends (the USB reader's block buffer). A header that
// announces more is not a header: no reader waits for, or copies, more than this.
inline constexpr uint32_t CdcMaxBlockLength = 1024;
inline constexpr std::string_view CdcMagicBytes = "\xBF\xBF\xBF\xBF";
inline constexpr std::string_view CdcStreamLogColumns =
    "Magic     Size      ByteCount Offset    Flags     WritePtr  ReadPtr   Reserved";

// 0 valid; 1 fewer than 32 bytes (header zeroed); -1 not a valid header.
int DecodeCdcHeader(const uint8_t* data, size_t size, TQV_CdcHeader& header);
int DecodeCdcHeader(std::string_view data, TQV_CdcHeader& header);
bool IsValidCdcHeader(const TQV_CdcHeader& header);
// 0 valid header and whole block present; 1 bytes missing; -1 invalid header.
int CheckCdcBlock(std::string_view data);
// Cuts the payload of the first block out of data and removes the block; when no valid
// complete block stands at the front, payload is empty and data unchanged.
void TakeCdcPayload(std::string& payload, std::string& data);

inline uint32_t CdcBlockLength(const TQV_CdcHeader& h) { return h.BlockLength; }
inline uint32_t CdcByteCount(const TQV_CdcHeader& h) { return h.ByteCount; }
inline uint32_t CdcFlags(const TQV_CdcHeader& h) { return h.Flags; }
inline uint32_t CdcOffset(const TQV_CdcHeader& h) { return (h.BlockLength - 1) & h.OffsetMask; }
inline uint32_t CdcReadAddress(const TQV_CdcHeader& h) { return h.ReadAddress; }
inline uint32_t CdcWriteAddress(const TQV_CdcHeader& h) { return h.WriteAddress; }

inline bool CdcBufferCleared(const TQV_CdcHeader& h) { return (h.Flags & 0x01) != 0; }
inline bool CdcIsToolsData(const TQV_CdcHeader& h) { return (h.Flags & 0x02) != 0; }
bool CdcChannelSelection(const TQV_CdcHeader& h, uint32_t& value);
inline bool CdcHasRepeatAddress(const TQV_CdcHeader& h) { return (h.Flags & 0x08) != 0; }
inline bool CdcMultiUsb(const TQV_CdcHeader& h) { return (h.Flags & 0x20) != 0; }

inline uint32_t CdcRepeatAddress(const TQV_CdcHeader& h) { return h.ReadAddress & 0x300FFFFF; }
uint32_t CdcAddressMask(const TQV_CdcHeader& h);
int CdcUserID(const TQV_CdcHeader& h);
uint32_t CdcUserBufferAmount(const TQV_CdcHeader& h);
bool CdcDeviceRestarted(const TQV_CdcHeader& h);

std::string CdcHeaderToHexText(const TQV_CdcHeader& h);
std::string CdcHeaderToStr(const TQV_CdcHeader& h);

}  // namespace qv
