/*
 * Tests the two report records. TQV_ReportStruct is a 512-byte host record: a kind, a 16-bit
 * report code, a length and a millisecond time, then one 496-byte area that holds a message, an
 * error text, doubles, 32-bit values or phases with their decimals. TQV_BinReport is a 16-byte
 * binary header that begins with a four-byte magic, followed by up to 24 values of 8 bytes each.
 * RecordSpec, Bytes and WithChecksum lay out binary records byte by byte. Each test can then parse
 * them and compare rendered texts, legacy reports and dumps with exact strings.
 */
#include "core/QV_CommonTypes.h"

#include <gtest/gtest.h>

#include <cstring>

#include "TestSupport.h"

namespace qv {
namespace {

using test::Bytes;

// Builds the padding of spaces that ToText puts before a right-aligned number, so each expected
// text can state its field width as a count.
std::string Blanks(int n) { return std::string(static_cast<size_t>(n), ' '); }

// ----- Application report record -----------------------------------------------------------

TEST(ReportStruct, HostLayoutAsTheApplicationSeesIt) {
  // Copies the record's first 512 bytes to check the field offsets. The kind is at 0, the code at
  // 2, the length at 4, the 64-bit time at 8 and the data from 16.
  TQV_ReportStruct r;
  r.SetMessage(0x7030, Bytes({0xAA, 0xBB}));
  r.SetTimeMs(0x0102030405060708);
  uint8_t raw[512];
  std::memcpy(raw, &r, sizeof raw);
  EXPECT_EQ(raw[0], 2);                    // Message
  EXPECT_EQ(raw[2], 0x30);                 // report code, little-endian host
  EXPECT_EQ(raw[3], 0x70);
  EXPECT_EQ(raw[4], 2);                    // DataLength
  EXPECT_EQ(raw[8], 0x08);                 // TimeMs low byte first
  EXPECT_EQ(raw[15], 0x01);
  EXPECT_EQ(raw[16], 0xAA);
  EXPECT_EQ(raw[17], 0xBB);
}

TEST(ReportStruct, LengthsOutsideTheRecordBecomeErrors) {
  TQV_ReportStruct r;
  // 497 bytes is one more than the 496-byte data area (512 minus the 16 bytes ahead of it). The
  // record turns into an error whose text names the refused length.
  const std::string big(497, 'x');
  r.SetMessage(0x7030, big);
  EXPECT_EQ(r.GetKind(), TQV_ValueKind::Error);
  EXPECT_EQ(r.GetErrorCode(), QV_Err_BadFormat);
  EXPECT_EQ(r.GetErrorText(), "Message too long (497)");

  // A negative length is refused the same way, and the stored DataLength is expected to end at
  // zero or above, not at -5.
  r.SetMessage(0x7030, -5, "abc");
  EXPECT_EQ(r.GetKind(), TQV_ValueKind::Error);
  EXPECT_EQ(r.GetErrorText(), "Invalid data len -5");
  EXPECT_GE(r.DataLength, 0);

  // The error text uses the same area, so an over-long text replaces the requested
  // QV_DeviceNotConnected with QV_Err_BadFormat.
  r.SetError(QV_DeviceNotConnected, big);
  EXPECT_EQ(r.GetErrorCode(), QV_Err_BadFormat);
  EXPECT_EQ(r.GetErrorText(), "Error text too long (497)");

  // The byte form of the double setter refuses 20 bytes, which is 2.5 doubles. It also refuses 504
  // bytes, which is more than the record holds.
  r.SetDoublesFromBytes(0x7901, 20, big.data());
  EXPECT_EQ(r.GetErrorText(), "Invalid data len 20");
  r.SetDoublesFromBytes(0x7901, 504, big.data());
  EXPECT_EQ(r.GetErrorText(), "Invalid data len 504");

  // count setters cut to what the record holds
  double d[30] = {};
  // The count setters cut instead of failing. 30 doubles keep 24 (192 bytes), 130 int32 values
  // keep 124 (496 bytes, the whole area), and a negative count stores nothing.
  r.SetDoubles(0x7901, 30, d);
  EXPECT_EQ(r.DataLength, 24 * 8);
  int32_t v[130] = {};
  r.SetInt32Values(0x7EFF, 130, v);
  EXPECT_EQ(r.DataLength, 124 * 4);
  r.SetInt32Values(0x7EFF, -3, v);
  EXPECT_EQ(r.DataLength, 0);
}

TEST(ReportStruct, DataAndDecimalsShareTheArea) {
  TQV_ReportStruct r;
  const std::string msg(400, 'm');
  // A 400-byte message reads back whole, so a message may fill most of the area.
  r.SetMessage(0x7030, msg);
  EXPECT_EQ(r.GetDataString(), msg);

  TQV_Phase phases[24];
  for (int i = 0; i < 24; ++i) phases[i] = TQV_Phase{i, 0.5};
  TQV_Decimals dec{};
  for (int i = 0; i < 24; ++i) dec[i] = static_cast<uint8_t>(7 + i % 5);
  // 24 phases is the same limit as the double setter. SetDecimals stores one digit count per
  // value, here cycling 7, 8, 9, 10, 11.
  r.SetPhases(0x1000, 24, phases);
  r.SetDecimals(dec);
  EXPECT_EQ(r.GetValueCount(), 24);
  EXPECT_EQ(r.GetPhases()[23].Whole, 23);
  EXPECT_EQ(r.GetDecimals(), dec);

  // a long message leaves the decimals behind its end alone, a short one resets them
  r.SetMessage(0x7030, msg);
  // Entry 20 of the decimals lies beyond what the 400-byte message covers, so it keeps its earlier
  // value.
  EXPECT_EQ(r.GetDecimals()[20], dec[20]);
  r.SetMessage(0x7030, "ab");
  EXPECT_EQ(r.GetDecimals(), TQV_Decimals{});
}

TEST(ReportStruct, Getters) {
  TQV_ReportStruct r;
  r.SetError(QV_DeviceNotConnected, "gone");
  // After SetError the report code reads -1, the same value a cleared record gives at the end of
  // this test.
  EXPECT_EQ(r.GetReportCode(), -1);
  EXPECT_EQ(r.GetErrorText(), "gone");

  r.SetMessage(0x7015, Bytes({0x01, 0x00}));
  EXPECT_EQ(r.GetErrorCode(), 0);
  // Only a 0x7016 record yields a timestamp. Set7016 writes its value as four big-endian bytes,
  // and GetDataWord likewise reads 01 00 as 0x0100.
  EXPECT_EQ(r.GetTimestamp(), -1);
  EXPECT_EQ(r.GetDataWord(), 0x0100);
  r.Set7016(0xFFFFFFF0);
  EXPECT_EQ(r.GetDataString(), Bytes({0xFF, 0xFF, 0xFF, 0xF0}));
  EXPECT_EQ(r.GetTimestamp(), 0xFFFFFFF0);
  r.SetMessage(0x7015, Bytes({0x01}));
  // With a single data byte, the word and 32-bit getters fall back to all ones: 0xFFFF and -1.
  EXPECT_EQ(r.GetDataWord(), 0xFFFF);
  EXPECT_EQ(r.GetDataUInt32(), -1);

  r.Kind = TQV_ValueKind::Double;  // a record as it may arrive from elsewhere
  r.DataLength = 20;
  // A Double record with length 20 is no whole number of 8-byte values, so it reports no values
  // rather than two.
  EXPECT_EQ(r.GetValueCount(), 0);
  // An impossible length is clamped when read.
  r.DataLength = 100000;
  EXPECT_EQ(r.GetDataString().size(), 496u);  // never past the data area

  const double d[3] = {1.5, -2.0, 3.0};
  r.SetDoubles(0x7901, 3, d);
  const TQV_DoubleValues dv = r.GetDoubles();
  EXPECT_EQ(dv[1], -2.0);
  // Index 3 was never set by the three-value setter and reads 0.0.
  EXPECT_EQ(dv[3], 0.0);
  int32_t iv[124];
  for (int i = 0; i < 124; ++i) iv[i] = i;
  r.SetInt32Values(0x7EFF, 124, iv);
  EXPECT_EQ(r.GetInt32Values()[47], 47);
  r.Clear();
  // Clear resets both the kind and the report code.
  EXPECT_EQ(r.GetKind(), TQV_ValueKind::None);
  EXPECT_EQ(r.GetReportCode(), -1);
}

TEST(ReportStruct, ApplicationText) {
  const TFormatSettings dot{};
  auto message = [](uint16_t code, const std::string& data) {
    TQV_ReportStruct r;
    r.SetMessage(code, data);
    return r;
  };
  // Message records render as four hex digits of the code followed by data formatted by code.
  // 0x7001 text follows with no separator. 0x7015 and 0x7016 decode big-endian integers; FF FF FF
  // FF gives -1 and three bytes give 0. 0x7020 shows two binary bytes as $ plus hex, but plain
  // text as it is. 0x7019 prints every byte as hex. Other codes put "; " before the text.
  const std::pair<TQV_ReportStruct, std::string> cases[] = {
      {TQV_ReportStruct{}, ""},
      {message(0x7001, "ZRA:V1.2"), "7001ZRA:V1.2"},
      {message(0x7016, Bytes({0x00, 0x00, 0x01, 0x00})), "7016; 256"},
      {message(0x7015, Bytes({0xFF, 0xFF, 0xFF, 0xFF})), "7015; -1"},
      {message(0x7015, Bytes({0x01, 0x00})), "7015; 256"},
      {message(0x7016, Bytes({1, 2, 3})), "7016; 0"},
      {message(0x7020, Bytes({0x12, 0x34})), "7020; $1234"},
      {message(0x7020, "abc"), "7020; abc"},
      {message(0x7030, "users"), "7030; users"},
      {message(0x7902, "1;2;1"), "7902; 1;2;1"},
      {message(0x7100, " 0000ABCD"), "7100;  0000ABCD"},
      {message(0x7FFA, "Too many users"), "7FFA; Too many users"},
      {message(0x7019, Bytes({0xAB, 0xCD})), "7019; ABCD"},
      {message(0x7019, Bytes({1, 2, 3, 4})), "7019; 01020304"},
      {message(0x7019, Bytes({1, 2, 3})), "7019; 010203"},
  };
  for (const auto& [r, text] : cases) EXPECT_EQ(r.ToText(dot), text);

  TQV_ReportStruct r;
  r.SetError(QV_DeviceNotConnected, "gone");
  // An error record names its code before the text and shows no report code.
  EXPECT_EQ(r.ToText(dot), "ERROR QV_DeviceNotConnected: gone");

  const double d1 = 1.5, d2[2] = {2.5, -0.25};
  r.SetDoubles(0x7901, 1, &d1);
  // Each double sits right-aligned in a field whose width and number of places depend on the code.
  // 0x7901 gives 14 characters with three places. 0x7900 gives 13 with two, so "2.50" has 9 blanks
  // and "-0.25" has 8. 0x2000 prints 1500 as 1.5 with eleven places in 26 characters.
  EXPECT_EQ(r.ToText(dot), "7901;" + Blanks(9) + "1.500");
  r.SetDoubles(0x7900, 2, d2);
  EXPECT_EQ(r.ToText(dot), "7900;" + Blanks(9) + "2.50;" + Blanks(8) + "-0.25");
  const double f = 1500;
  r.SetDoubles(0x2000, 1, &f);
  EXPECT_EQ(r.ToText(dot), "2000;" + Blanks(13) + "1.50000000000");
  // With a comma as the first setting, the decimal point is printed as a comma.
  EXPECT_EQ(r.ToText(TFormatSettings{',', '.'}), "2000;" + Blanks(13) + "1,50000000000");

  const int32_t iv[2] = {1, -1};
  r.SetInt32Values(0x7EFF, 2, iv);
  // Int32 values print as eight hex digits each, -1 as FFFFFFFF, separated by ';' with no padding.
  EXPECT_EQ(r.ToText(dot), "7EFF;00000001;FFFFFFFF");

  const TQV_Phase ph[2] = {{12, 0.5}, {0, -0.5}};
  r.SetPhases(0x1000, 2, ph);
  TQV_Decimals dec{};
  dec[0] = 7;
  dec[1] = 9;
  r.SetDecimals(dec);
  // A phase prints as Whole plus fraction, with that value's decimals: 12 + 0.5 with 7 places and
  // 0 + -0.5 with 9. Each sits in a 26-character field (16 + 10 and 14 + 12).
  EXPECT_EQ(r.ToText(dot), "1000;" + Blanks(16) + "12.5000000;" + Blanks(14) + "-0.500000000");

  // the buffer form reuses its string and replaces what was there
  std::string out = "old";
  r.ToText(out, dot);
  EXPECT_EQ(out, r.ToText(dot));
}

TEST(ReportStruct, LogText) {
  TQV_ReportStruct r;
  r.SetMessage(0x7030, "abc");
  r.SetTimeMs(1234567);
  // A log line gives the kind name, the time in ms with dots between thousands, the hex code and
  // the byte length. Message data follows as text.
  EXPECT_EQ(r.ToLogText(), "Message ms=1.234.567 header=0x7030 len=3 abc");
  r.SetMessage(0x7020, Bytes({0x12, 0x34}));
  // For 0x7020 and 0x7016 the binary data prints as one 0x number. The three bytes of 0x7021 print
  // as bare hex.
  EXPECT_EQ(r.ToLogText(), "Message ms=1.234.567 header=0x7020 len=2 0x1234");
  r.SetMessage(0x7016, Bytes({0, 0, 1, 0}));
  EXPECT_EQ(r.ToLogText(), "Message ms=1.234.567 header=0x7016 len=4 0x00000100");
  r.SetMessage(0x7021, Bytes({1, 2, 3}));
  EXPECT_EQ(r.ToLogText(), "Message ms=1.234.567 header=0x7021 len=3 010203");
  r.SetTimeMs(0);
  const double d[2] = {1.5, -2};
  r.SetDoubles(0x7901, 2, d);
  // Doubles print in their shortest form. The 16-byte length is 2 × 8.
  EXPECT_EQ(r.ToLogText(), "Double ms=0 header=0x7901 len=16 Doubles: 1.5 -2");
  const int32_t iv[2] = {1, -1};
  r.SetInt32Values(0x7EFF, 2, iv);
  EXPECT_EQ(r.ToLogText(), "Int32 ms=0 header=0x7EFF len=8 Int32:   00000001 FFFFFFFF");
  const TQV_Phase ph[2] = {{7, 0.25}, {0, -0.5}};
  r.SetPhases(0x1000, 2, ph);
  // Each phase is 16 bytes, so two give len=32. The values shown are Whole plus fraction: 7 + 0.25
  // and 0 + -0.5.
  EXPECT_EQ(r.ToLogText(), "Phase ms=0 header=0x1000 len=32 Phases:  7.25 -0.5");
  r.SetError(QV_Err_BadFormat, "x");
  // The error form leaves out the time, code and length.
  EXPECT_EQ(r.ToLogText(), "Error QV_Err_BadFormat: x");
  r.Clear();
  EXPECT_EQ(r.ToLogText(), "");
}

// ----- Binary report record ----------------------------------------------------------------

struct RecordSpec {
  // Header fields of one binary record in the order Bytes lays them out. values must hold 8 bytes
  // per count for a strict parse, and magic can be changed to build a refused record.
  uint8_t type;
  uint8_t count;
  uint16_t code = 0;
  uint32_t counterOrFlags = 0;
  uint32_t control = 0;
  std::string values = {};  // 8 × count bytes
  const char* magic = "ZRA2";
};

// Writes the magic, type and count, then the code low byte first, then the counter and the control
// word as little-endian 32-bit values, then the values unchanged. The checksum is not fixed up
// here.
std::string Bytes(const RecordSpec& s) {
  std::string b = s.magic;
  b += static_cast<char>(s.type);
  b += static_cast<char>(s.count);
  b += Bytes({s.code & 0xFF, s.code >> 8});
  for (int i = 0; i < 4; ++i) b += static_cast<char>((s.counterOrFlags >> (8 * i)) & 0xFF);
  for (int i = 0; i < 4; ++i) b += static_cast<char>((s.control >> (8 * i)) & 0xFF);
  b += s.values;
  return b;
}

// Sets the checksum byte so that all bytes sum to 0.
std::string WithChecksum(std::string b) {
  // Byte 15 is the top byte of the control word, which the record reads as its checksum. Zeroing
  // it first keeps its old value out of the sum.
  b[15] = 0;
  uint8_t sum = 0;
  for (char c : b) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  // Negating the sum modulo 256 makes all bytes total 0. For example, if the other bytes sum to
  // 0x10, byte 15 becomes 0xF0.
  b[15] = static_cast<char>(static_cast<uint8_t>(0 - sum));
  return b;
}

// A refused parse records a test failure without stopping, so the caller still gets a record to
// check.
TQV_BinReport Parse(const RecordSpec& s) {
  TQV_BinReport r;
  EXPECT_TRUE(r.ParseFromBytes(Bytes(s)));
  return r;
}

TEST(BinReport, ParseRefusesBadRecords) {
  TQV_BinReport r;
  // Two values make a 16 + 16 = 32-byte record that ToBytes gives back unchanged.
  const std::string good = Bytes({0x05, 2, 0, 0, 0, std::string(16, '\x01')});
  EXPECT_TRUE(r.ParseFromBytes(good));
  EXPECT_EQ(r.ToBytes(), good);
  // 15 bytes is shorter than the 16-byte header.
  EXPECT_FALSE(r.ParseFromBytes(good.substr(0, 15)));
  EXPECT_FALSE(r.ParseFromBytes(good.substr(0, 24)));  // 8 of 16 value bytes
  // The second argument lets a record whose values end early still parse.
  EXPECT_TRUE(r.ParseFromBytes(good.substr(0, 24), true));
  EXPECT_FALSE(r.ParseFromBytes(Bytes({0x05, 0, 0, 0, 0, "", "ZRA3"})));
  // A count of 25 exceeds the 24 values a record can hold (16 + 24 × 8 = 208 bytes).
  EXPECT_FALSE(r.ParseFromBytes(Bytes({0x05, 25, 0, 0, 0, std::string(200, '\0')})));
  // A null pointer is refused even with a nonzero length.
  EXPECT_FALSE(r.ParseFromBytes(nullptr, 100));
  // whatever a refused header left behind, sizes stay inside the record
  EXPECT_LE(r.GetSize(), 208);
  EXPECT_LE(r.ToBytes().size(), 208u);
}

TEST(BinReport, ChecksumUserPointerAndScrambler) {
  const std::string good = WithChecksum(Bytes({0x05, 1, 1234, 0, 0x00300010, Bytes({1, 2, 3, 4, 5, 6, 7, 8})}));
  TQV_BinReport r;
  ASSERT_TRUE(r.ParseFromBytes(good));
  EXPECT_EQ(r.GetCheckSumError(), "");
  std::string bad = good;
  // Raising one value byte by one leaves the total at 1, so the error shows the stored checksum
  // and Sum: 01. Lowering it by two from there nets -1 and gives Sum: FF.
  bad[16] = static_cast<char>(bad[16] + 1);
  ASSERT_TRUE(r.ParseFromBytes(bad));
  EXPECT_EQ(r.GetCheckSumError(), "CheckSum: " + StrToHex(good.substr(15, 1)) + " Sum: 01");
  bad[16] = static_cast<char>(bad[16] - 2);
  ASSERT_TRUE(r.ParseFromBytes(bad));
  EXPECT_EQ(r.GetCheckSumError().substr(12), " Sum: FF");

  // The top byte of the control word is the checksum, 0x23. The low 18 bits hold the buffer
  // pointer, 0x10.
  const TQV_BinReport c = Parse({0x05, 3, 0, 0x5, 0x23300010, std::string(24, '\0')});
  EXPECT_EQ(c.GetCheckSum(), 0x23);
  EXPECT_EQ(c.GetUserID(), 4);
  EXPECT_EQ(c.GetScrambler(false), 0);
  EXPECT_EQ(c.GetScrambler(true), 1);
  EXPECT_EQ(c.GetFlags(), 1);
  EXPECT_EQ(c.GetBufferPtr(), 0x10u);
  // The next pointer advances by the record size in 4-byte units. Three values make 16 + 24 = 40
  // bytes, which is 10 units, so 0x10 + 10 = 0x1A.
  EXPECT_EQ(c.GetNextBufferPtr(), 0x1Au);

  const TQV_BinReport w = Parse({0x05, 0, 0, 0, 0x0003FFFE});  // pointers wrap at 18 and 17 bits
  // A record with no values is 16 bytes, or 4 units. 0x3FFFE + 4 = 0x40002 wraps at 18 bits to
  // 0x2. The 17-bit pointer is 0x1FFFE, and 0x1FFFE + 4 wraps to 0x2 as well.
  EXPECT_EQ(w.GetNextBufferPtr(), 0x2u);
  EXPECT_EQ(w.GetBufferPtr17(), 0x1FFFEu);
  EXPECT_EQ(w.GetNextBufferPtr17(), 0x2u);
}

TEST(BinReport, BuiltMessages) {
  TQV_BinReport m = TQV_BinReport::MakeMessage("1234567");
  // Seven characters plus the length byte fill exactly one 8-byte value.
  EXPECT_EQ(m.ValueCount, 1);
  EXPECT_EQ(m.ToBytes(), Bytes({'p', 1, 0x7030, 0, 0, "\x07" "1234567"}));
  m = TQV_BinReport::MakeMessage("12345678");
  // Eight characters need 9 bytes, so a second value is used, padded with 7 zeros.
  EXPECT_EQ(m.ValueCount, 2);
  EXPECT_EQ(m.ToBytes().substr(16), "\x08" "12345678" + std::string(7, '\0'));
  // The legacy form is the code high byte first, then the text without its length byte.
  EXPECT_EQ(m.ToLegacyReport(false), "\x70\x30" "12345678");

  m = TQV_BinReport::MakeMessage(std::string(300, 'a'));  // more than the values hold: cut
  // The text is cut to 24 values, which is 192 bytes minus the length byte, or 191 characters.
  EXPECT_EQ(m.ValueCount, 24);
  EXPECT_EQ(m.GetPayloadText(), std::string(191, 'a'));

  m = TQV_BinReport::MakeDataLossMessage("Read error on Network. Data lost!");
  EXPECT_EQ(m.Code, 0x7F21);
  // For the data-loss record, the new-format legacy text repeats the code in hex before the
  // message.
  EXPECT_EQ(m.ToLegacyReport(true), "\x7F\x21" "7F21: Read error on Network. Data lost!");
  // what a reader cuts out of a ring parses back to the same record
  TQV_BinReport back;
  ASSERT_TRUE(back.ParseFromBytes(m.ToBytes()));
  EXPECT_EQ(back.ToBytes(), m.ToBytes());
}

TEST(BinReport, LegacyReports) {
  const std::string v1 = Bytes({1, 2, 3, 4, 5, 6, 7, 8});
  const std::string p3 = Bytes({3, 'a', 'b', 'c', 0, 0, 0, 0});
  const std::string t1 = Bytes({0xDD, 0xCC, 0xBB, 0xAA, 0x44, 0x33, 0x22, 0x11});
  const std::string pair = Bytes({1, 0, 0, 0, 2, 0, 0, 0});
  struct Case {
    RecordSpec spec;
    bool newFormat;
    std::string legacy;
  };
  // Each case pairs a record with its expected legacy report. The 'x' cases read the code's low
  // byte as the page kind and its high byte as the page: 'b' pages 0 and 3 map to 0x7901 and
  // 0x7902 and 'i' to 0x7019. 's' status codes map to fixed reports. 't' prints the first 32-bit
  // value as eight hex digits after a blank, and '}' prints each value after ';'.
  const Case cases[] = {
      {{0x05, 1, 0, 0, 2u << 18, v1}, false, Bytes({0x05, 0x20}) + v1},
      {{0x05, 1, 0, 0x7, 2u << 18, v1}, true, Bytes({0x05, 0x70}) + v1},  // scrambler 3, flags 1
      {{'w', 1, 0, 0, 0, v1}, false, Bytes({0x79, 0x00}) + v1},
      {{'r', 0, 0, 0x01020304}, false, Bytes({0x70, 0x16, 1, 2, 3, 4})},
      {{'p', 1, 0x7030, 0, 0, p3}, false, "\x70\x30" "abc"},
      {{'x', 1, 0x0062, 0, 0, p3}, false, "\x79\x01" "abc"},  // NVS 'b' page 0
      {{'x', 1, 0x0362, 0, 0, p3}, false, "\x79\x02" "abc"},  // NVS 'b' page 3
      {{'x', 1, 0x0569, 0, 0, p3}, false, "\x70\x19" "abc"},  // NVS 'i' page 5
      {{'s', 0, 0x23, 0, 1u << 18}, false, Bytes({0x70, 0x20, 0x23, 0x10})},
      {{'s', 0, 0x23, 0x6, 1u << 18}, true, Bytes({0x70, 0x20, 0x23, 0x60})},  // scrambler 2, flags 1
      {{'s', 0, 0xFF}, false, Bytes({0x70, 0x22})},
      {{'s', 0, 0xFE}, false, "\x7F\xFA" "Too many users"},
      {{'s', 0, 0xFD}, false, Bytes({0x7E, 0xFE})},
      {{'s', 0, 0xFB}, false, Bytes({0x7E, 0xFD})},
      {{'s', 0, 0xFC}, false, "\x7F\xF2" "Transmit Buffer Overflow"},
      {{'t', 1, 0, 0, 0, t1}, false, Bytes({0x71, 0x00}) + " AABBCCDD"},
      {{'}', 1, 0, 0, 0, pair}, false, "\x7E\xFF" ";00000001;00000002"},
      // no report of their own: a dump from the type byte on
      {{'s', 0, 0xF5}, false, "\x7F\x20" "7300F500" "00000000" "00000000"},
      {{'x', 1, 0x0562, 0, 0, p3}, false, "\x7F\x20" "7801620500000000000000000361626300000000"},
      {{'z', 0, 0x0102, 0x03, 0x04}, false, "\x7F\x20" "7A000201" "03000000" "04000000"},
  };
  // One string is reused for every case, so the buffer form must replace what the previous case
  // left rather than append to it.
  std::string reused;
  for (const auto& c : cases) {
    const TQV_BinReport r = Parse(c.spec);
    // Hex is compared so that a failure stays readable, since legacy reports hold raw binary
    // bytes.
    EXPECT_EQ(StrToHex(r.ToLegacyReport(c.newFormat)), StrToHex(c.legacy)) << StrToHex(Bytes(c.spec));
    r.ToLegacyReport(reused, c.newFormat);
    EXPECT_EQ(reused, c.legacy);
  }
  // Both 0x7016 builders store the value big-endian after the code.
  EXPECT_EQ(Make7016Report(0x01020304), Bytes({0x70, 0x16, 1, 2, 3, 4}));
  EXPECT_EQ(Make7016ReportBytes(5), (std::vector<uint8_t>{0x70, 0x16, 0, 0, 0, 5}));
}

TEST(BinReport, TypesPayloadAndSearch) {
  // Type 0x09 selects IntervalTable[9], 1000. Message types have no interval and give -1.
  EXPECT_EQ(Parse({0x09, 0}).GetInterval(), 1000);
  EXPECT_EQ(Parse({0x1E, 0}).GetInterval(), -1);  // index 14 names no interval
  EXPECT_EQ(Parse({'p', 0}).GetInterval(), -1);
  // The report header is the type byte followed by the same second byte the legacy report uses.
  // Types without one give 0xFFFF.
  EXPECT_EQ(Parse({0x05, 0, 0, 0x7, 2u << 18}).GetReportHeader(false), 0x0520);
  EXPECT_EQ(Parse({0x05, 0, 0, 0x7, 2u << 18}).GetReportHeader(true), 0x0570);
  EXPECT_EQ(Parse({'p', 0}).GetReportHeader(true), 0xFFFF);
  // For 'x' records the code's high byte is the page and its low byte the kind.
  const TQV_BinReport nvs = Parse({'x', 0, 0x0362});
  EXPECT_EQ(nvs.GetNVSPage(), 3);
  EXPECT_EQ(nvs.GetNVSKind(), 'b');
  EXPECT_EQ(nvs.GetNVSBlockPage(), 3);
  EXPECT_EQ(Parse({'p', 0}).GetNVSPage(), -1);

  // a length byte larger than the values is cut to what they hold
  EXPECT_EQ(Parse({'p', 1, 0x7030, 0, 0, Bytes({20, 'a', 'b', 'c', 'd', 'e', 'f', 'g'})}).GetPayloadText(), "abcdefg");
  // For 'v' the payload is all 8 value bytes, length byte included. Type 0x05 and records with no
  // values give none.
  EXPECT_EQ(Parse({'v', 1, 0, 0, 0, Bytes({20, 1, 2, 3, 4, 5, 6, 7})}).GetPayloadBytes().size(), 8u);
  EXPECT_EQ(Parse({0x05, 1, 0, 0, 0, Bytes({20, 1, 2, 3, 4, 5, 6, 7})}).GetPayloadBytes().size(), 0u);
  EXPECT_EQ(Parse({'p', 0}).GetPayloadBytes().size(), 0u);

  EXPECT_EQ(FindNextMagic("ZRA2xxZRA2"), 7u);
  EXPECT_EQ(FindNextMagic("ZRA2"), 0u);
  EXPECT_EQ(FindNextMagic("ZRA2ZRA"), 0u);
  // A second magic at offset 8 counts only when 4 more bytes follow it: 16 bytes pass and 15 do
  // not.
  EXPECT_TRUE(TQV_BinReport::HasSecondMagic("12345678ZRA2abcd"));
  EXPECT_FALSE(TQV_BinReport::HasSecondMagic("12345678ZRA2abc"));
  EXPECT_EQ(Parse({0x05, 3, 0, 0, 0, std::string(8, 'x') + "ZRA2abcd" + "ZRA2abcd"}).FindMagicInValues(), 2);

  TQV_BinReport e;
  // A default record is empty, and both its bytes and its log text are empty strings.
  EXPECT_TRUE(e.IsEmpty());
  EXPECT_EQ(e.ToBytes(), "");
  EXPECT_EQ(e.ToLogText(true), "");
}

TEST(BinReport, Dumps) {
  // These are the little-endian bytes of the double 1.0.
  const std::string one = Bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F});
  const TQV_BinReport m = Parse({0x05, 1, 1234, 77, 0x23340010, one});
  EXPECT_EQ(m.HeaderToText(false),
            "Magic: ZRA2 Type: 0x05 ValueCount: 1 FPGAtime: 1234 100msCounter: 77 CheckSum: 0x23 UserID: 0x3 "
            "Scrambler: 0x1 BufferPtr: 0x00010");
  // In the new format the 100msCounter field is replaced by the flags, the counter 77 printed as
  // 0x0000004D.
  EXPECT_EQ(m.HeaderToText(true).substr(51, 18), " Flags: 0x0000004D");
  EXPECT_EQ(m.ValuesToText(), " Values: 0x000000000000F03F");
  EXPECT_EQ(m.ToLogText(false), m.HeaderToText(false) + m.ValuesToText());
  // values below type 0x20 carry flag bits in the exponent: 1.0 with flags 0101 still prints 1
  const TQV_BinReport flagged = Parse({0x05, 1, 1234, 77, 0x23340010, Bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x17})});
  // The short form is fixed-width columns: the magic in hex, type, count, time, flags, checksum,
  // user, scrambler, a five-digit pointer, the raw value and the value as printed.
  EXPECT_EQ(flagged.HeaderToShortText(), "5A524132 05 01  1234 0000004D 23 3 1 00010 000000000000F017   1 ");

  const TQV_BinReport msg = Parse({'p', 1, 0x7030, 0, 0, Bytes({2, 'a', 'b', 0, 0, 0, 0, 0})});
  EXPECT_EQ(msg.HeaderToText(true).substr(0, 53), "Magic: ZRA2 Type: 0x70 ValueCount: 1 Message: 0x7030 ");
  // For a message record, the value dump shows the decoded text before the raw hex.
  EXPECT_EQ(msg.ValuesToText(), " Values: ab=0x0261620000000000");
  EXPECT_EQ(msg.HeaderToShortText().substr(0, 21), "5A524132 70 01 x7030 ");

  EXPECT_EQ(Parse({'s', 0, 0x23}).HeaderToText(true).substr(36, 16), " Header: 0x0023 ");
  // A status code of 0x00FE is labelled Status, while 0x23 is labelled Header.
  EXPECT_EQ(Parse({'s', 0, 0xFE}).HeaderToText(true).substr(36, 16), " Status: 0x00FE ");
  EXPECT_EQ(Parse({'x', 0, 0x0362}).HeaderToText(true).substr(36, 8), " NVS b 3");
  EXPECT_EQ(Parse({'x', 0, 0x0362}).HeaderToShortText().substr(15, 6), "   b3 ");
  // An 'r' record keeps its counter in the new-format dump.
  EXPECT_EQ(Parse({'r', 0, 0, 42}).HeaderToText(true).substr(48, 19), " 100msCounter: 42 C");

  const TQV_BinReport t = Parse({'t', 1, 0, 0, 0, Bytes({0xDD, 0xCC, 0xBB, 0xAA, 0x44, 0x33, 0x22, 0x11})});
  // 't' values are shown as one little-endian 64-bit number.
  EXPECT_EQ(t.ValuesToText(), " Values: 0x11223344AABBCCDD");
  const TQV_BinReport pr = Parse({'}', 1, 0, 0, 0, Bytes({1, 0, 0, 0, 2, 0, 0, 0})});
  // '}' values are shown in the short form as two 32-bit hex words.
  EXPECT_EQ(pr.HeaderToShortText().substr(43), "00000001 00000002 ");
}

}  // namespace
}  // namespace qv
