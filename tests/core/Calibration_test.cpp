/*
 * Tests calibration channels written as "A;B;Enabled" text, tables of such items joined by '/', a
 * 512-byte image of the table and the reading of a raw record taken from the application. Each
 * channel's A and B are parsed first, and its Factor is computed afterwards by
 * CalcLPWChannelFactor or CalcLPWFactors. Format settings pick the decimal separator used for
 * output. Parsing accepts both '.' and ','. Parse failures show up as a false result, an
 * EConvertError or an error text, depending on the entry point.
 */
#include "core/QV_CommonTypes.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qv {
namespace {

TEST(Calibration, ParseChannel) {
  const TFormatSettings dot{};
  const TFormatSettings comma{',', '.'};
  struct Case {
    const char* text;
    double a, b;
    bool enabled;
    double factor;
  };
  // The expected factors follow 1e7 / (A - B): 1e7 / (1000000 - 990000) = 1000 and 1e7 / (1.5 -
  // 2.5) = -1e7. Equal values, or an A of 0, give 1.0. An A of 0 also disables the channel even
  // when its flag is 1.
  const Case cases[] = {
      {"1000000;990000;1", 1000000, 990000, true, 1000},
      {"0;5;1", 0, 5, false, 1.0},
      {"5;5;1", 5, 5, true, 1.0},
      {"1,5;2,5;1", 1.5, 2.5, true, -1e7},
      {"1.5;2.5;1", 1.5, 2.5, true, -1e7},
      {" 3 ; 2 ; 0 ", 3, 2, false, 1e7},
      {"3;2;yes;extra", 3, 2, true, 1e7},
  };
  // Each case must parse the same under both settings, so either separator is read whichever one
  // the settings name.
  for (const auto* fs : {&dot, &comma}) {
    for (const auto& c : cases) {
      TLPWChannel ch;
      ASSERT_TRUE(ParseLPWChannel(ch, c.text, *fs)) << c.text;
      EXPECT_DOUBLE_EQ(ch.A, c.a) << c.text;
      EXPECT_DOUBLE_EQ(ch.B, c.b) << c.text;
      EXPECT_EQ(ch.Enabled != 0, c.enabled) << c.text;
      CalcLPWChannelFactor(ch);
      EXPECT_DOUBLE_EQ(ch.Factor, c.factor) << c.text;
    }
  }
  TLPWChannel ch;
  ch.A = 9;
  // Fewer than three fields returns false, but A has already been reset to zero. A non-numeric
  // field throws instead of returning false.
  EXPECT_FALSE(ParseLPWChannel(ch, "1;2", dot));
  EXPECT_EQ(ch.A, 0.0);  // reset before parsing
  EXPECT_THROW(ParseLPWChannel(ch, "1;x;1", dot), EConvertError);
}

TEST(Calibration, TableFromText) {
  TLPWSettings s;
  std::string error = "old";
  EXPECT_TRUE(LPWSettingsFromStr(s, "", error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(s.Channels[0].Factor, 1.0);

  // The second item has only two fields, so the whole call fails after channel 0 has been filled.
  EXPECT_FALSE(LPWSettingsFromStr(s, "4;3;1/1;2", error));
  EXPECT_EQ(error, "Format error");
  EXPECT_EQ(s.Channels[0].A, 4.0);  // channels before the bad item keep their values

  // Unlike ParseLPWChannel, a bad number comes back as error text rather than as an exception.
  EXPECT_FALSE(LPWSettingsFromStr(s, "1;x;1", error));
  EXPECT_EQ(error, "'x' is not a valid floating point value");

  std::string text;
  // Item i is "i+1;i;1", so channel 23 holds item 24 with A = 25. Of the 30 items, 24 end up
  // enabled, and channel 0 gets 1e7 / (2 - 1) = 1e7.
  for (int i = 1; i <= 30; ++i) text += std::to_string(i + 1) + ";" + std::to_string(i) + ";1/";
  EXPECT_TRUE(LPWSettingsFromStr(s, text, error));
  EXPECT_EQ(s.Channels[23].A, 25.0);
  CalcLPWFactors(s);
  EXPECT_EQ(s.EnabledCount, 24);
  EXPECT_DOUBLE_EQ(s.Channels[0].Factor, 1e7);
}

TEST(Calibration, TextRoundTrip) {
  TLPWSettings s;
  std::string expected;
  for (int i = 0; i < 24; ++i) expected += i ? "/0;0;0" : "0;0;0";
  EXPECT_EQ(LPWSettingsToStr(s), expected);

  s.Channels[0] = TLPWChannel{1.5, -2.0, 1.0, 1};
  s.Channels[23] = TLPWChannel{1000000, 990000.25, 1.0, 0};
  const std::string text = LPWSettingsToStr(s);
  EXPECT_EQ(text.substr(0, 34), "1.500000000000;-2.000000000000;1/0");
  EXPECT_EQ(text.substr(text.rfind('/') + 1), "1000000.000000000000;990000.250000000000;0");

  TLPWSettings back;
  SetLPWFormatSettings(back, TFormatSettings{',', '.'});  // the text's "." is still read
  std::string error;
  ASSERT_TRUE(LPWSettingsFromStr(back, text, error)) << error;
  EXPECT_EQ(back.Channels[0].A, 1.5);
  EXPECT_EQ(back.Channels[23].B, 990000.25);
  // Output follows the comma setting even though the input used dots.
  EXPECT_EQ(LPWSettingsToStr(back).substr(0, 16), "1,500000000000;-");
  SetLPWFormatSettings(back, TFormatSettings{});
  EXPECT_EQ(LPWSettingsToStr(back), text);
}

TEST(Calibration, Image) {
  TLPWSettings s;
  std::string img = LPWSettingsToBytes(s);
  ASSERT_EQ(img.size(), 512u);
  for (size_t i = 0; i < img.size(); ++i) {
    // Four 128-byte blocks, each starting with its block number 1 to 4, with the rest zero.
    const int expected = i % 128 == 0 ? static_cast<int>(i / 128) + 1 : 0;
    ASSERT_EQ(static_cast<uint8_t>(img[i]), expected) << i;
  }
  // channel 8 is the second of block 2
  s.Channels[7] = TLPWChannel{1.0, 2.0, 1.0, 1};
  img = LPWSettingsToBytes(s);
  double a, b;
  // Each block holds a number byte and then six 17-byte records (A, B, enable byte). Index 7 is
  // block 1, slot 1: 128 + 1 + 17 = 146 = 128 + 18. Byte 103 = 1 + 6 * 17 is the first byte past
  // the six records.
  std::memcpy(&a, img.data() + 128 + 18, 8);
  std::memcpy(&b, img.data() + 128 + 26, 8);
  EXPECT_EQ(a, 1.0);
  EXPECT_EQ(b, 2.0);
  EXPECT_EQ(img[128 + 34], 1);
  EXPECT_EQ(img[128 + 103], 0);
}

TEST(Calibration, RecordFromTheApplicationIsReadByValueOnly) {
  uint8_t raw[sizeof(TLPWSettings)];
  std::memset(raw, 0xEE, sizeof raw);  // a dangling error-text reference, junk formats, junk flags
  const double a = 7.0, b = 3.0;
  // Channel records are 32 bytes from offset 8. Channel 2 starts at 8 + 64, with A at +0, B at +8
  // and the enable byte at +24.
  std::memcpy(raw + 8 + 32 * 2, &a, 8);
  std::memcpy(raw + 8 + 32 * 2 + 8, &b, 8);
  raw[8 + 32 * 2 + 24] = 7;  // any non-zero byte enables
  raw[8 + 32 * 3 + 24] = 0;
  const TLPWSettings s = LPWSettingsFromApplication(raw);
  // Only channel values are taken from the junk: the reference is zeroed, the formats revert to
  // '.', Factor is reset to 1.0 and any non-zero enable byte (0xEE here) becomes 1.
  EXPECT_EQ(s.ErrorTextRef, 0u);
  EXPECT_EQ(s.Channels[2].A, 7.0);
  EXPECT_EQ(s.Channels[2].B, 3.0);
  EXPECT_EQ(s.Channels[2].Enabled, 1);
  EXPECT_EQ(s.Channels[2].Factor, 1.0);
  EXPECT_EQ(s.Channels[3].Enabled, 0);
  EXPECT_EQ(LPWFormatSettings(s).DecimalSeparator, '.');
  EXPECT_EQ(s.Channels[0].Enabled, 1);
  EXPECT_EQ(LPWSettingsFromApplication(nullptr).Channels[0].A, 0.0);
}

}  // namespace
}  // namespace qv
