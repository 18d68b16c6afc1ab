/*
 * Tests for the shared utility functions: building escaped and checksummed frames, hex dumps and
 * parsing, splitting and separator rewriting of texts, number texts that ignore the process
 * locale, a fast fixed formatter checked byte for byte against std::to_chars, IPv4 texts, archive
 * date-time texts and the conversion of binary reports to text lines. A local decoder, Unframe,
 * reverses BuildFrame, so random payloads can be checked by round trip without fixing their wire
 * bytes.
 */
#include "core/CommonUtils.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <limits>
#include <locale>
#include <cstring>
#include <random>

#include "TestSupport.h"

namespace qv {
namespace {

using test::Bytes;

// Reads a frame back as a ColdFire reader would: unescape, then check count, length and sum.
struct DecodedFrame {
  bool ok = false;
  std::string payload;
};
DecodedFrame Unframe(const std::string& frame) {
  DecodedFrame d;
  // A frame has at least four bytes (escape count, LEN, checksum and the 0xBF end), which is what
  // an empty payload gives.
  if (frame.size() < 4 || static_cast<uint8_t>(frame.back()) != 0xBF) return d;
  std::string body;
  int escapes = 0;
  // Byte 0 is the escape count and the last byte is the end marker, so only the bytes between them
  // are unescaped.
  for (size_t i = 1; i + 1 < frame.size(); ++i) {
    const auto b = static_cast<uint8_t>(frame[i]);
    if (b == 0xBD || b == 0xBF) return d;  // an unescaped frame end inside the frame
    if (b == 0xBC) {
      // An escape byte must be followed by a data byte before the end marker; otherwise the frame
      // is rejected.
      if (i + 2 >= frame.size()) return d;
      // The escaped byte is stored plus 4, so the pair BC C3 gives back 0xBF.
      body.push_back(static_cast<char>(static_cast<uint8_t>(frame[++i]) - 4));
      ++escapes;
    } else {
      body.push_back(static_cast<char>(b));
    }
  }
  uint8_t sum = 0;
  for (char c : body) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  // The escape count is compared modulo 256, and the LEN, payload and checksum bytes together must
  // sum to zero modulo 256.
  if (static_cast<uint8_t>(frame[0]) != (escapes & 0xFF) || sum != 0) return d;
  if (static_cast<uint8_t>(body[0]) != ((body.size()) & 0xFF)) return d;  // LEN = payload + 2
  // Drops the LEN byte at the front and the checksum at the back.
  d.payload = body.substr(1, body.size() - 2);
  d.ok = true;
  return d;
}

TEST(Frames, BuildFrameGivesTheWireBytes) {
  // First case: LEN is 7, the sum 07+70+21+00+00+01 is 0x99, so the checksum is 0x100-0x99 = 0x67
  // and no byte needs escaping.
  const std::pair<std::string, std::string> cases[] = {
      {Bytes({0x70, 0x21, 0x00, 0x00, 0x01}), Bytes({0x00, 0x07, 0x70, 0x21, 0x00, 0x00, 0x01, 0x67, 0xBF})},
      {Bytes({0x70, 0x21, 0x00, 0x00, 0xBC}), Bytes({0x01, 0x07, 0x70, 0x21, 0x00, 0x00, 0xBC, 0xC0, 0xAC, 0xBF})},
      // payload byte 0xBF and a checksum of 0xBF must both be escaped
      {Bytes({0xBF}), Bytes({0x01, 0x03, 0xBC, 0xC3, 0x3E, 0xBF})},
      {Bytes({0x3E}), Bytes({0x01, 0x03, 0x3E, 0xBC, 0xC3, 0xBF})},
      {Bytes({0xBD, 0xBE}), Bytes({0x02, 0x04, 0xBC, 0xC1, 0xBC, 0xC2, 0x81, 0xBF})},
  };
  for (const auto& [payload, frame] : cases) EXPECT_EQ(StrToHex(BuildFrame(payload)), StrToHex(frame)) << StrToHex(payload);
  // The channel number follows 70 21 as three big-endian bytes.
  EXPECT_EQ(StrToHex(BuildChannelSelectionFrame(0x123456)), "00077021123456CCBF");
  // With 00 01 02 the sum 07+70+21+00+01+02 is 0x9B, so the checksum is 0x65.
  EXPECT_EQ(StrToHex(BuildChannelSelectionFrame(0xFF000102)), "0007702100010265BF");  // only the low 24 bits
}

TEST(Frames, EveryFrameReadsBackToItsPayload) {
  std::mt19937 rng(7);
  for (int n = 0; n < 300; ++n) {
    // Lengths run from 0 to 257, so LEN (payload + 2) wraps past 255, which the masks in Unframe
    // allow for.
    std::string payload(rng() % 258, '\0');
    // Bytes from 0xBA to 0xC1 cover every byte that has to be escaped and its neighbours.
    for (char& c : payload) c = static_cast<char>(0xBA + rng() % 8);  // crowd the escape range
    const DecodedFrame d = Unframe(BuildFrame(payload));
    ASSERT_TRUE(d.ok) << StrToHex(payload);
    EXPECT_EQ(d.payload, payload);
  }
  const DecodedFrame lost = Unframe(BuildUsbFramesLostFrame());
  ASSERT_TRUE(lost.ok);
  EXPECT_EQ(lost.payload, "\x7F\x21Read error on USB. USB frames lost");
}

TEST(Hex, DumpsAndParses) {
  EXPECT_EQ(StrToHex(Bytes({0x00, 0x0A, 0xAB, 0xFF})), "000AABFF");
  EXPECT_EQ(BytesToHex(std::vector<uint8_t>{0xDE, 0xAD}), "DEAD");
  EXPECT_EQ(StrToHexGrouped(Bytes({1, 2, 3, 4, 5, 6, 7})), "0102 0304 050607");
  EXPECT_EQ(StrToHexGrouped(Bytes({1, 2, 3})), "0102 03");
  EXPECT_EQ(StrToHexGrouped(Bytes({1})), "01");
  // The eight bytes of 1.0 come out in little-endian order.
  EXPECT_EQ(DoubleToHex(1.0), "000000000000F03F");
  EXPECT_EQ(HexToStr("0a1B"), Bytes({0x0A, 0x1B}));
  // Empty text, odd length, non-hex digits, a 0x prefix and a leading space all give an empty
  // result.
  for (const char* bad : {"", "0a1", "0g", "0x12", " 12"}) EXPECT_EQ(HexToStr(bad), "") << bad;
  // The width is a minimum: longer values are not cut.
  EXPECT_EQ(IntToHex(0xABC, 2), "ABC");
  EXPECT_EQ(IntToHex(0x1, 8), "00000001");
}

TEST(Texts, SplitString) {
  // Inner empty pieces are kept but a trailing empty piece is dropped.
  EXPECT_EQ(SplitString("a;;b;", ';'), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(SplitString(";a", ';'), (std::vector<std::string>{"", "a"}));
  EXPECT_EQ(SplitString("abc", ';'), (std::vector<std::string>{"abc"}));
  EXPECT_TRUE(SplitString("", ';').empty());
  std::vector<std::string> list{"x"};
  // This overload appends to the given list instead of replacing it.
  EXPECT_TRUE(SplitString("y;z", ';', list));
  EXPECT_EQ(list, (std::vector<std::string>{"x", "y", "z"}));
}

TEST(Texts, ReplaceDecimalSeparatorAndLineBreaks) {
  // A separator with no digit in front, as in ".5", is left alone, and text that already uses the
  // target separator stays the same.
  const std::tuple<const char*, char, const char*> cases[] = {
      {"1.5", ',', "1,5"},   {"1,5", '.', "1.5"}, {".5", ',', ".5"}, {",5", '.', ",5"},
      {"12", ',', "12"},     {"1.2.3", ',', "1,2,3"}, {"1,5", ',', "1,5"},
  };
  for (auto [in, c, out] : cases) EXPECT_EQ(ReplaceDecimalSeparator(in, c), out) << in;
  // CR and LF are replaced one by one, so "\r\n" becomes two spaces.
  EXPECT_EQ(ReplaceLineBreaks("a\r\nb\n", ' '), "a  b ");
  EXPECT_EQ(Trim("  a b \t"), "a b");
}

TEST(Texts, DecimalSeparatorOnlyInDecimalFieldsOfALine) {
  // Only number fields change: version numbers, addresses, names and forms such as "2.", ".5" or
  // "1.2.3" keep their dots, while "1.5E-03" becomes "1,5E-03".
  const std::tuple<const char*, const char*> cases[] = {
      {"1000;          1.500000;         -0.25", "1000;          1,500000;         -0,25"},
      {"7001; VERSION 1.2.3 127.0.0.1", "7001; VERSION 1.2.3 127.0.0.1"},
      {"7F40; app.data 1.5", "7F40; app.data 1.5"},
      {"1000; 1.5E-03;2.;.5;1.2.3", "1000; 1,5E-03;2.;.5;1.2.3"},
      {"7015;         12", "7015;         12"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(ReplaceDecimalSeparatorInFields(in, ','), out) << in;
}

TEST(Numbers, ThousandSeparators) {
  EXPECT_EQ(UIntToStrSep(1234567, '.'), "1.234.567");
  EXPECT_EQ(UIntToStrSep(999, '.'), "999");
  EXPECT_EQ(UIntToStrSep(1000, '.'), "1.000");
  EXPECT_EQ(UIntToStrSep(0, '.'), "0");
  // at most five separators: the 19th to 16th digits from the right stay together
  EXPECT_EQ(UIntToStrSep(1234567890123456789ull, '.'), "1234.567.890.123.456.789");
  EXPECT_EQ(IntToStrSep(-1234, '.'), "-1.234");
  EXPECT_EQ(IntToStrSep(-123, '.'), "-123");
  EXPECT_EQ(PercentToStr(12.345), "12.35%");
}

TEST(Numbers, ByteAndWordTexts) {
  // A byte text must be 0 to 255 and a word text 0 to 65535; signs, empty text, other characters
  // and values too large for any integer are refused.
  const std::tuple<const char*, bool, bool> cases[] = {
      {"0", true, true},      {"255", true, true},    {"256", false, true}, {"65535", false, true},
      {"65536", false, false}, {"-1", false, false},  {"", false, false},   {"1a", false, false},
      {"99999999999999999999", false, false},
  };
  for (auto [text, isByte, isWord] : cases) {
    EXPECT_EQ(IsByteStr(text), isByte) << text;
    EXPECT_EQ(IsWordStr(text), isWord) << text;
  }
}

TEST(Numbers, BigEndianPacking) {
  EXPECT_EQ(WordToBytesBE(0x1234), Bytes({0x12, 0x34}));
  EXPECT_EQ(IntToBytesBE(0x12345678), Bytes({0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(SwapBytes32(0x12345678), 0x78563412u);
  EXPECT_EQ(SwapBytes16(0x1234), 0x3412);
}

TEST(Numbers, StrToFloatFollowsTheSeparator) {
  // With ',' as the first setting, the comma is accepted as the decimal point and a dot is
  // refused.
  const TFormatSettings comma{',', '.'};
  EXPECT_DOUBLE_EQ(StrToFloat("1,5", comma), 1.5);
  EXPECT_DOUBLE_EQ(StrToFloat(" -2 ", comma), -2.0);
  EXPECT_DOUBLE_EQ(StrToFloat("+1e3", TFormatSettings{}), 1000.0);
  // Surrounding spaces are allowed, but an inner space, a trailing separator, a double sign, nan
  // and inf all throw.
  for (const char* bad : {"1.5", "", "abc", "nan", "inf", "1,5,", "--1", "1 5"})
    EXPECT_THROW(StrToFloat(bad, comma), EConvertError) << bad;
  try {
    StrToFloat("x", comma);
  } catch (const EConvertError& e) {
    // The message quotes the input between single quotes.
    EXPECT_STREQ(e.what(), "'x' is not a valid floating point value");
  }
}

// A host program may switch the process locale; our texts must not follow it.
struct CommaNumbers : std::numpunct<char> {
  // Swaps the classic roles: comma as decimal point, dot as thousands separator, grouped by
  // threes.
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

TEST(Numbers, TextsIgnoreTheProcessLocale) {
  // locale::global returns the previous global locale, which is restored at the end of the test;
  // the new locale owns the facet.
  const std::locale savedCpp = std::locale::global(std::locale(std::locale::classic(), new CommaNumbers));
  // Copied to a std::string because a later setlocale call may overwrite the text the returned
  // pointer refers to.
  const std::string savedC = std::setlocale(LC_ALL, nullptr);
  // The C locale switches too where a German one is installed.
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) std::setlocale(LC_ALL, "de_DE");
  EXPECT_EQ(FormatFixed(1234.5, 3, 0, '.'), "1234.500");
  EXPECT_EQ(FloatToShortest(0.25), "0.25");
  EXPECT_EQ(UIntToStrSep(1234567, '.'), "1.234.567");
  EXPECT_DOUBLE_EQ(StrToFloat("1.5", TFormatSettings{}), 1.5);
  std::setlocale(LC_ALL, savedC.c_str());
  std::locale::global(savedCpp);
}

// The fast fixed formatter must write the very bytes std::to_chars writes: report lines and
// golden files depend on every digit. Values of every size the reports carry, exact ties at
// the last digit (where the rounding rule shows), carries into the whole part, the range
// limits, and values outside them.
std::string ToCharsFixed(double x, int decimals) {
  // DBL_MAX in fixed notation has 309 whole digits, so with a sign, point and 20 decimals it still
  // fits in 400 bytes; "<too large>" marks a failed call.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : "<too large>";
}
std::string FastFixed(double x, int decimals) {
  char buf[400];
  auto r = FixedToChars(buf, buf + sizeof buf, x, decimals);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : "<too large>";
}

TEST(Numbers, FixedToCharsWritesWhatToCharsWrites) {
  std::vector<double> values = {0.0, -0.0, 0.5, 1.5, 2.5, -2.5, 0.125, 0.375, 9.5, 0.05, 0.995,
                                0.9999999999995, 0.99999999999949, 123456789.99999999,
                                0x1p-1074, 0x1p-1022, 0x1p-60, 0x1p52 - 0.5, 0x1p53, 0x1p62,
                                0x1p64 - 2048, -(0x1p64 - 2048), 0x1p64, 1e300,
                                std::numeric_limits<double>::max()};
  std::mt19937_64 rng(20261214);
  std::uniform_int_distribution<int> exponent(-80, 66);
  for (int i = 0; i < 3000; ++i) {
    // Shifting out 11 of 64 bits leaves a 53-bit mantissa, and ldexp by exponent - 53 gives a
    // magnitude below 2 to the drawn exponent, from -80 to 66.
    const double m = static_cast<double>(rng() >> 11);  // 53 random bits
    values.push_back(std::ldexp(m, exponent(rng) - 53) * ((rng() & 1) ? -1 : 1));
    // Few significant bits after the point: exact ties for some decimals.
    values.push_back(std::ldexp(static_cast<double>(rng() >> 40), -static_cast<int>(rng() % 24)));
    // Any bit pattern at all.
    values.push_back(std::bit_cast<double>(rng()));
  }
  int compared = 0;
  for (double x : values) {
    if (std::isnan(x)) continue;
    for (int d = 0; d <= 20; ++d, ++compared)
      ASSERT_EQ(FastFixed(x, d), ToCharsFixed(x, d)) << std::hexfloat << x << " decimals " << d;
  }
  // About 9025 values times 21 decimal counts; the bound shows that almost no value was skipped.
  EXPECT_GT(compared, 150000);

  char small[8];
  // "1234.500" is eight characters, so the buffer fits exactly with no room for a terminator.
  const auto r = FixedToChars(small, small + sizeof small, 1234.5, 3);  // needs exactly 8
  EXPECT_EQ(std::string(small, r.ptr), "1234.500");
  // One byte short gives value_too_large.
  EXPECT_EQ(FixedToChars(small, small + 7, 1234.5, 3).ec, std::errc::value_too_large);
}

TEST(IPv4, ValidationAndConversion) {
  // Surrounding spaces are accepted, while empty octets, five octets, octets over 255, signs,
  // letters and trailing text are not.
  const std::pair<const char*, bool> cases[] = {
      {" 10.0.0.255 ", true}, {"192.168.1.2", true}, {"10.0.0.256", false}, {"10.0..1", false},
      {"10.0.0.1.5", false},  {"10.0.0.", false},    {".10.0.0", false},    {"10.0.0.-1", false},
      {"a.b.c.d", false},     {"", false},           {"10.0.0.1 x", false},
  };
  for (auto [text, valid] : cases) {
    EXPECT_EQ(IsValidIPv4(text), valid) << text;
    // conversion refuses exactly what validation refuses
    EXPECT_EQ(IPv4StrToBytes(text).empty(), !valid) << text;
  }
  EXPECT_EQ(IPv4StrToBytes(" 10.0.0.255 "), Bytes({10, 0, 0, 255}));
  EXPECT_EQ(BytesToIPv4Str(Bytes({192, 168, 0, 1})), "192.168.0.1");
  // Three bytes are not an address and give an empty text.
  EXPECT_EQ(BytesToIPv4Str(Bytes({1, 2, 3})), "");
}

TEST(Time, ArchiveTexts) {
  // 2024-01-31 is day 45322 after 1899-12-30 (2000-01-01 = 36526, + 8766 to 2024, + 30)
  const TDateTime t = ArchiveStrToDateTime("20240131_235959");
  // 86399 seconds past midnight become the fraction 86399/86400 of day 45322.
  EXPECT_NEAR(t, 45322 + 86399.0 / 86400, 1e-9);
  EXPECT_EQ(DateTimeToArchiveStr(t), "20240131_235959");
  // The fraction .5 is noon.
  EXPECT_EQ(DateTimeToArchiveStr(45322.5), "20240131_120000");
  EXPECT_EQ(DateTimeToArchiveStr(36526.0), "20000101_000000");
  // Checks that the 2024 leap day survives the round trip.
  EXPECT_EQ(DateTimeToArchiveStr(ArchiveStrToDateTime("20240229_010203")), "20240229_010203");

  // Impossible dates (31 February, 29 February 2023), a wrong separator, short or long fields,
  // hour 24, month 13, a letter and empty text must all throw.
  for (const char* bad : {"20240231_000000", "20230229_000000", "20240131-235959", "20240131_23595",
                          "20240131_2359599", "2024013_1235959", "20240131_240000", "20241301_000000",
                          "2024a131_000000", ""}) {
    try {
      ArchiveStrToDateTime(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const EConvertError& e) {
      // The message ends with the refused text exactly as given.
      EXPECT_EQ(std::string(e.what()), std::string("Invalid archiv data time string: ") + bad);
    }
  }
}

TEST(Time, RecodeSliceStarts) {
  const TDateTime t = EncodeDateTime(TDateTimeParts{2024, 1, 31, 23, 59, 59, 500});
  // The minute is set to 5 and the seconds to zero; the date and hour stay.
  EXPECT_EQ(DateTimeToArchiveStr(RecodeMinuteStart(5, t)), "20240131_230500");
  EXPECT_EQ(DateTimeToArchiveStr(RecodeSecondStart(7, t)), "20240131_235907");
  // Starting a second also clears the 500 milliseconds.
  EXPECT_EQ(DecodeDateTime(RecodeSecondStart(7, t)).millisecond, 0);
}

TEST(SimulatorTemplates, PrintAsReportLines) {
  // Four header bytes, the code 79 00 and the byte 2, matching the two doubles appended in host
  // byte order.
  std::string d = Bytes({0, 0, 0, 0, 0x79, 0x00, 2});
  for (double v : {1.5, -2.0}) {
    char raw[8];
    std::memcpy(raw, &v, 8);
    d.append(raw, 8);
  }
  EXPECT_EQ(DoubleReportToText(d), "7900; 1.5; -2");
  EXPECT_EQ(DoubleReportToText(d.substr(0, 7 + 8)), "7900; 1.5");  // a missing value is not read

  const std::string head = Bytes({0, 0, 0, 0});
  // Code 7001 text follows the code directly; 7015 and 7016 read four big-endian bytes as an
  // unsigned number; 7020 and 7F22 show their bytes as hex; 7100 and 7F51 text follows "; ".
  const std::pair<std::string, const char*> cases[] = {
      {head + Bytes({0x70, 0x01, 0}) + "hello", "7001hello"},
      {head + Bytes({0x70, 0x16, 0, 0x00, 0x00, 0x01, 0x00}), "7016; 256"},
      {head + Bytes({0x70, 0x15, 0, 0xFF, 0xFF, 0xFF, 0xFF}), "7015; 4294967295"},
      {head + Bytes({0x70, 0x20, 0, 0x12, 0x34}), "7020; 1234"},
      {head + Bytes({0x71, 0x00, 0}) + "abc", "7100; abc"},
      {head + Bytes({0x7F, 0x51, 0}) + "x", "7F51; x"},
      {head + Bytes({0x7F, 0x22, 0, 0xAB, 0x01}), "7F22; AB01"},
  };
  for (const auto& [data, text] : cases) EXPECT_EQ(BinReportToText(data), text);
}

}  // namespace
}  // namespace qv
