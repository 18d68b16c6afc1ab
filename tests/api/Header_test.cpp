// The report code as a data header, and the header rules that split it off a report.
#include <gtest/gtest.h>

#include <string>

#include "api/QV_Header.h"
#include "api/QV_ReportConvert.h"

namespace qv {
namespace {

// Each case is one header word with its decoded rate and kind. The rate index is the field in bits
// 8..11, plus 13 when bit 1 is set. For example, 0x0602 gives 6 + 13 = 19, the last named rate
// (2000 s), and 0x0702 gives 20, which has no name. The kind is the top nibble without bit 15:
// 0x2900 gives kind 2, and 7 is not a valid kind.
TEST(HeaderDecode, RateKindAndValidity) {
  struct Case {
    uint16_t word;
    int32_t rateIndex;
    int32_t rateMs;
    bool rateValid;
    bool kindValid;
    uint8_t kind;
    std::string_view rateName;
  };
  const Case cases[] = {
      {0x0000, 0, 1, true, true, 0, "1ms"},
      {0x0300, 3, 10, true, true, 0, "10ms"},
      {0x0102, 14, 50000, true, true, 0, "50s"},     // rate field 1 plus 13
      {0x0602, 19, 2000000, true, true, 0, "2000s"}, // the last named rate
      {0x0702, 20, 5000000, false, true, 0, ""},     // p = 20 has no name
      {0x0002, 13, 20000, false, true, 0, ""},       // rate field 0 with bit 1
      {0x0E00, 14, 50000, false, true, 0, ""},       // rate field above 13
      {0x2900, 9, 1000, true, true, 2, "1s"},
      {0x7000, 0, 1, true, false, 7, "1ms"},
      {0xFFFF, 28, 200000000, false, false, 7, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const TQVHeader h(c.word);
    EXPECT_EQ(h.RateIndex, c.rateIndex);
    EXPECT_EQ(h.RateMs, c.rateMs);
    EXPECT_EQ(h.RateValid, c.rateValid);
    EXPECT_EQ(h.KindValid, c.kindValid);
    EXPECT_EQ(h.Kind, c.kind);
    EXPECT_EQ(h.RateName(), c.rateName);
  }
}

TEST(HeaderDecode, FlagsBandAndScale) {
  // Bit 15 is the lost-data flag, and Header keeps the word without it: 0x8301 becomes 0x0301.
  const TQVHeader lost(0x8301);
  EXPECT_TRUE(lost.LostData);
  EXPECT_EQ(lost.Header, 0x0301);
  EXPECT_TRUE(lost.Bit0);
  EXPECT_EQ(lost.Scale, 100000.0);
  EXPECT_EQ(lost.Band, "NB");

  const TQVHeader nb(0x03F8);  // bits 3..7 set, bit 2 clear
  EXPECT_EQ(nb.Bits67, 3);
  EXPECT_EQ(nb.Bit5Value, 5);
  EXPECT_TRUE(nb.Bit4);
  EXPECT_TRUE(nb.Bit3);
  EXPECT_EQ(nb.Bits45, 3);
  EXPECT_EQ(nb.Scale, 1000.0);

  // 0x03FD differs from 0x03F8 only in bits 0 and 2. It reads as broadband, with the narrowband
  // fields zeroed and scale 1.
  const TQVHeader bb(0x03FD);  // broadband clears the narrowband fields
  EXPECT_EQ(bb.Band, "BB");
  EXPECT_EQ(bb.Bits67, 0);
  EXPECT_EQ(bb.Bit5Value, 0);
  EXPECT_EQ(bb.Scale, 1.0);
}

// This host stub counts only timestamp resets and transmit-buffer overflows. Every hook that
// returns text clears its output, so the converter's lines hold only its own fields.
class NullHost : public IReportConvertHost {
 public:
  int Resets = 0, Overflows = 0;
  void ResetTimestampDataCounter() override { ++Resets; }
  void CheckDataPerSecondCounter(std::string& m, bool) override { m.clear(); }
  void ReSync() override {}
  void WriteReportLine(std::string_view) override {}
  void UpdateIsHTBonly() override {}
  void SetReferenceClockError(bool) override {}
  void AddTransmitBufferOverflow() override { ++Overflows; }
  void SetReceivedSec(uint32_t) override {}
  uint32_t GetReceivedSec() override { return 0; }
  uint8_t UserID() override { return 255; }
  void ConnectedUsersToText(std::string& t, std::string_view) override { t.clear(); }
  void Check7902Report(std::string& r, std::string_view) override { r.clear(); }
  void BinValuesToText(std::string& t, std::string_view, int32_t) override { t.clear(); }
};

TEST(HeaderRules, TextLineHeader) {
  NullHost host;
  TReportConverter conv({}, host);
  // A code of 0x7000 or above is not data, and the header plus "; " is split off.
  EXPECT_EQ(conv.CheckASCIIHeader("7015; 123"), "123");
  EXPECT_EQ(conv.State().ReportCode, 0x7015);
  EXPECT_FALSE(conv.State().IsData);

  // For a data line, the spaces around the values and the trailing " \r" are trimmed. Bit 15 of
  // 0x8300 is stripped to give DataHeader 0x0300, and it counts one timestamp reset and one
  // transmit-buffer overflow.
  EXPECT_EQ(conv.CheckASCIIHeader("8300;  1.5;  2.5 \r"), "1.5;  2.5");
  EXPECT_TRUE(conv.State().IsData);
  EXPECT_EQ(conv.State().DataHeader, 0x0300);
  EXPECT_EQ(host.Resets, 1);
  EXPECT_EQ(host.Overflows, 1);

  // A non-hex code and a line shorter than a header both throw EConvertError.
  EXPECT_THROW(conv.CheckASCIIHeader("X015; 1"), EConvertError);
  EXPECT_THROW(conv.CheckASCIIHeader("701"), EConvertError);
}

TEST(HeaderRules, PackedBlockOfThreeParts) {
  NullHost host;
  TReportConverter conv({}, host);
  // The lead byte 0xF2 marks a packed block of three parts (0xF1 below gives two), followed by the
  // code bytes 05 00. The 63 payload bytes split into 3 parts of 21, that is three 7-byte values
  // each.
  std::string report("\xF2\x05\x00", 3);
  for (int i = 0; i < 63; ++i) report.push_back(static_cast<char>(0x30 + i % 7));
  const std::string_view payload = conv.CheckHeader(report, false);
  const auto& s = conv.State();
  EXPECT_TRUE(s.FromPackedBlock);
  EXPECT_EQ(s.ReportCode, 0x0500);
  EXPECT_EQ(s.PartsLeft, 3);
  EXPECT_EQ(s.PartLength, 21);
  EXPECT_EQ(payload.size(), 63u);

  // Three pulls deliver the three parts with three phase fields each.
  std::string line;
  conv.ProcessBinData(line, payload);
  // Each part's line is a 4-character prefix plus 27 characters per value: 4 + 3 * 27 = 85. The
  // first part comes from ProcessBinData, and each ProcessPackedReport call pulls the next until
  // PartsLeft is 0.
  EXPECT_EQ(line.size(), 4u + 3 * 27);
  for (int k = 0; k < 2; ++k) {
    conv.ProcessPackedReport(line);
    EXPECT_EQ(line.size(), 4u + 3 * 27);
  }
  EXPECT_EQ(s.PartsLeft, 0);
}

TEST(HeaderRules, MoreThan24ValuesAreCut) {
  NullHost host;
  TReportConverter conv({}, host);
  std::string report("\x00\x00", 2);
  // 26 values of 7 bytes are cut to 24, giving a payload of 168 bytes and a line of 4 + 24 * 27.
  report.append(26 * 7, '\x31');
  EXPECT_EQ(conv.CheckHeader(report, false).size(), 24u * 7);
  std::string line;
  conv.ProcessBinReport(line, report);
  EXPECT_EQ(line.size(), 4u + 24 * 27);

  // Eight-byte values count by 8.
  std::string demo("\x00\x00", 2);
  demo.append(25 * 8, '\x00');
  // With the 8-byte flag set, 25 values are cut to 24 * 8 = 192 bytes.
  EXPECT_EQ(conv.CheckHeader(demo, true).size(), 24u * 8);

  // A packed block keeps every part in its place; each part shows its first 24 values.
  std::string packed("\xF1\x05\x00", 3);
  packed.append(2 * 25 * 7, '\x31');
  // The packed payload stays whole at 2 * 25 * 7 = 350 bytes. Only each part's line stops after 24
  // values.
  EXPECT_EQ(conv.CheckHeader(packed, false).size(), 2u * 25 * 7);
  conv.ProcessBinData(line, conv.State().PackedBlock);
  EXPECT_EQ(line.size(), 4u + 24 * 27);
  conv.ProcessPackedReport(line);
  EXPECT_EQ(line.size(), 4u + 24 * 27);
}

TEST(HeaderRules, EspHeaderHasNoLostDataTest) {
  NullHost host;
  TReportConverter conv({}, host);
  // The ESP header is the two code bytes alone, with no lead byte: "\x83\x00" is code 0x8300 and
  // the rest is payload. Bit 15 is not read as lost data, so no reset is counted, and 0x8300 is
  // not data because only codes below 0x7000 are.
  EXPECT_EQ(conv.CheckESPHeader(std::string("\x83\x00\x01", 3)), "\x01");
  EXPECT_EQ(conv.State().ReportCode, 0x8300);
  EXPECT_FALSE(conv.State().IsData);  // ESP: only codes below 0x7000 are data
  EXPECT_EQ(host.Resets, 0);
  // Two bytes with no payload leave an empty rest. 0x0100 is below 0x7000, so it is data with
  // DataHeader 0x0100.
  EXPECT_EQ(conv.CheckESPHeader(std::string("\x01\x00", 2)), "");
  EXPECT_TRUE(conv.State().IsData);
  EXPECT_EQ(conv.State().DataHeader, 0x0100);
}

}  // namespace
}  // namespace qv
