/*
 * Tests the decoding of a 32-byte CDC header made of eight big-endian 32-bit words: magic, block
 * length, byte count, offset mask, flags, write, read and reserved. DecodeCdcHeader and
 * CheckCdcBlock return 1 when too few bytes are present, 0 for a valid header and -1 for an
 * invalid one. A block is the header followed by block-length bytes, and its payload is byte-count
 * bytes starting at the offset. The remaining helpers derive flags, user IDs, buffer amounts and
 * text forms from a decoded header.
 */
#include "core/CdcHeader.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// The defaults form a valid header: a byte count of 49 plus an offset of 15 fills the 64-byte
// block exactly.
struct Words {
  uint32_t magic = CdcMagic, blockLength = 64, byteCount = 49, offsetMask = 0x0F, flags = 0, write = 0, read = 0,
           reserved = 0;
};

// Most significant byte first, as the decoder expects.
std::string Header(const Words& w) {
  std::string s;
  for (uint32_t v : {w.magic, w.blockLength, w.byteCount, w.offsetMask, w.flags, w.write, w.read, w.reserved})
    for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

TQV_CdcHeader Decoded(const Words& w) {
  TQV_CdcHeader h;
  DecodeCdcHeader(Header(w), h);
  return h;
}

TEST(CdcHeader, DecodeAndCompleteness) {
  TQV_CdcHeader h;
  h.Magic = 1;
  // One byte short of a header reports "need more" and zeroes the output.
  EXPECT_EQ(DecodeCdcHeader(std::string(31, '\xBF'), h), 1);
  EXPECT_EQ(h.Magic, 0u);  // zeroed

  const std::string head = Header({});
  EXPECT_EQ(DecodeCdcHeader(head, h), 0);
  EXPECT_EQ(h.BlockLength, 64u);
  EXPECT_EQ(CdcOffset(h), 15u);
  std::string block = head;
  // A block needs 32 + 64 = 96 bytes, so every length from 32 to 95 still reports 1. Trailing
  // bytes after a complete block do not matter.
  for (int n = 32; n < 96; ++n, block += 'd') ASSERT_EQ(CheckCdcBlock(block), 1) << n;
  EXPECT_EQ(CheckCdcBlock(block), 0);
  EXPECT_EQ(CheckCdcBlock(block + "more"), 0);
  EXPECT_EQ(CheckCdcBlock(head.substr(0, 20)), 1);
}

TEST(CdcHeader, Validity) {
  struct Case {
    Words w;
    int result;
  };
  const Case cases[] = {
      {{}, 0},                                                         // 49 + 15 = 64
      {{CdcMagic, 64, 50}, -1},                                        // 50 + 15 > 64
      {{0xBFBFBFBE}, -1},
      // 32-bit sums would wrap round to 15 and pass
      {{CdcMagic, 64, 0xFFFFFFF0, 0x1F}, -1},
      {{CdcMagic, 1024, 0, 0}, 0},
      {{CdcMagic, 1025, 0, 0}, -1},                                    // more than any instrument sends
      {{CdcMagic, 0xFFFFFFFF, 0, 0}, -1},
      {{CdcMagic, 0, 0, 0xFFFFFFFF}, -1},                              // offset 0xFFFFFFFF
      {{CdcMagic, 0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    TQV_CdcHeader h;
    EXPECT_EQ(DecodeCdcHeader(Header(c.w), h), c.result) << CdcHeaderToHexText(h);
    // 2048 padding bytes cover the largest accepted block of 1024, so CheckCdcBlock sees a
    // complete block and must agree with the decoder.
    EXPECT_EQ(CheckCdcBlock(Header(c.w) + std::string(2048, '\0')), c.result) << CdcHeaderToHexText(h);
  }
}

TEST(CdcHeader, TakePayloadCutsOneBlock) {
  // block length 8, mask 3: offset 3, four payload bytes
  const std::string block = Header({CdcMagic, 8, 4, 3}) + "...PAY!";
  // Header, 8 block bytes ("...PAY!X"), then the next data. The payload is the 4 bytes at offset
  // 3, and the whole 40-byte block is removed from data, including "X".
  std::string data = block + "X" + "next";
  std::string payload = "stale";
  TakeCdcPayload(payload, data);
  EXPECT_EQ(payload, "PAY!");
  EXPECT_EQ(data, "next");

  // Incomplete, invalid or too-short input empties the payload and leaves the data untouched.
  for (std::string unchanged : {block.substr(0, block.size() - 1),          // one byte missing
                                Header({CdcMagic, 8, 6, 3}) + "12345678",  // invalid
                                std::string("short")}) {
    std::string d = unchanged;
    TakeCdcPayload(payload, d);
    EXPECT_EQ(payload, "");
    EXPECT_EQ(d, unchanged);
  }
}

TEST(CdcHeader, FlagsAndTexts) {
  const TQV_CdcHeader h = Decoded({CdcMagic, 64, 49, 0x0F, 0x12345605});
  uint32_t value = 0;
  EXPECT_TRUE(CdcBufferCleared(h));
  EXPECT_FALSE(CdcIsToolsData(h));
  EXPECT_TRUE(CdcChannelSelection(h, value));
  EXPECT_EQ(value, 0x123456u);
  EXPECT_FALSE(CdcHasRepeatAddress(h));
  EXPECT_FALSE(CdcMultiUsb(h));
  // Flags print as the upper 24 bits, a dot and the low byte in hex.
  EXPECT_EQ(CdcHeaderToStr(h), "CDC ByteCount=49, Offset=15, Flags=123456.05");
  EXPECT_EQ(CdcHeaderToHexText(h),
            "BFBFBFBF, 00000040, 00000031, 0000000F, 12345605, 00000000, 00000000, 00000000");
  // Eight 8-digit words plus seven ", " separators: 64 + 14 = 78.
  EXPECT_EQ(CdcHeaderToHexText(h).size(), 78u);

  const TQV_CdcHeader t = Decoded({CdcMagic, 64, 49, 0x0F, 0x2A});
  EXPECT_FALSE(CdcChannelSelection(t, value));
  EXPECT_TRUE(CdcIsToolsData(t));
  EXPECT_TRUE(CdcHasRepeatAddress(t));
  EXPECT_TRUE(CdcMultiUsb(t));
  EXPECT_EQ(CdcHeaderToStr(t), "CDC ByteCount=49, Offset=15, Flags=000000.2A ToolsData");
}

TEST(CdcHeader, AddressesUsersAndAmounts) {
  const TQV_CdcHeader low = Decoded({CdcMagic, 64, 49, 0x0F, 0, 0x00060000});
  EXPECT_EQ(CdcUserID(low), 4);
  EXPECT_EQ(CdcAddressMask(low), 0x1FFFFu);
  const TQV_CdcHeader high = Decoded({CdcMagic, 64, 49, 0x0F, 0, 0x70180000});
  EXPECT_EQ(CdcUserID(high), 4);
  EXPECT_EQ(CdcAddressMask(high), 0x7FFFFu);
  EXPECT_EQ(CdcUserID(Decoded({CdcMagic, 64, 49, 0x0F, 0, 0x00020000})), 2);

  // masked write 16, masked read 131056: the write pointer wrapped round
  EXPECT_EQ(CdcUserBufferAmount(Decoded({CdcMagic, 64, 49, 0x0F, 0, 0x00020010, 131056})), 32u);
  // Without wrap-around the amount is simply 0x100 - 0x40 = 0xC0.
  EXPECT_EQ(CdcUserBufferAmount(Decoded({CdcMagic, 64, 49, 0x0F, 0, 0x100, 0x40})), 0xC0u);

  EXPECT_EQ(CdcRepeatAddress(Decoded({CdcMagic, 64, 49, 0x0F, 0, 0, 0xFFFFFFFF})), 0x300FFFFFu);
  EXPECT_TRUE(CdcDeviceRestarted(Decoded({CdcMagic, 64, 49, 0x0F, 0, 0, 64})));  // 64 - 15 - 49 = 0
  EXPECT_TRUE(CdcDeviceRestarted(Decoded({CdcMagic, 64, 49, 0x0F, 0, 0, 0x10040})));
  EXPECT_FALSE(CdcDeviceRestarted(Decoded({CdcMagic, 64, 49, 0x0F, 0, 0, 65})));
}

}  // namespace
}  // namespace qv
