/*
 * Checks the lookup helpers that turn a small numeric code into a name or an interval. Each test
 * probes codes inside the table, its last entry and values just past it, which fixes what every
 * lookup gives for an unknown code.
 */
#include "core/QV_CommonTypes.h"

#include <gtest/gtest.h>

namespace qv {

TEST(NameTables, ErrorNames) {
  // Codes 1, 51 and 255 all expect "QV_No_Err", the same text as 0. So unnamed and out-of-range
  // codes fall back to that name rather than to an empty text.
  const std::pair<int, const char*> cases[] = {{0, "QV_No_Err"},          {1, "QV_No_Err"},
                                               {2, "QV_No_Err_Recovered"}, {16, "QV_Err_Exception"},
                                               {50, "QV_Err_WatchErrorMsg"}, {51, "QV_No_Err"},
                                               {255, "QV_No_Err"}};
  for (auto [code, name] : cases) EXPECT_EQ(GetErrorName(static_cast<uint8_t>(code)), name) << code;
}

TEST(NameTables, EnumerationTexts) {
  EXPECT_EQ(GetCommandKindName(uint8_t{0}), "none");
  EXPECT_EQ(GetCommandKindName(uint8_t{7}), "readNVS");
  // Past the last command kind, the name carries the number itself. The peer, vendor and
  // value-kind lookups below give an empty text instead.
  EXPECT_EQ(GetCommandKindName(uint8_t{8}), "unknown 8");
  EXPECT_EQ(GetCommandKindName(uint8_t{255}), "unknown 255");
  EXPECT_EQ(GetPeerTypeName(uint8_t{1}), "Coldfire");
  EXPECT_EQ(GetPeerTypeName(uint8_t{2}), "ESP");
  EXPECT_EQ(GetPeerTypeName(uint8_t{3}), "");
  EXPECT_EQ(GetFPGAVendorName(uint8_t{3}), "MicroSemi");
  EXPECT_EQ(GetFPGAVendorName(uint8_t{4}), "");
  EXPECT_EQ(GetValueKindName(5), "Int32");
  EXPECT_EQ(GetValueKindName(6), "");
}

TEST(NameTables, IntervalTable) {
  EXPECT_EQ(IntervalTable[0], 1);
  EXPECT_EQ(IntervalTable[9], 1000);
  EXPECT_EQ(IntervalTable[13], 20000);
  EXPECT_EQ(IntervalFromIndex(13), 20000);
  // Index 13 is the last entry of IntervalTable. Indexes 14 and 15 and negative indexes give -1
  // rather than a value read past the table.
  EXPECT_EQ(IntervalFromIndex(14), -1);
  EXPECT_EQ(IntervalFromIndex(15), -1);
  EXPECT_EQ(IntervalFromIndex(-1), -1);
}

}  // namespace qv
