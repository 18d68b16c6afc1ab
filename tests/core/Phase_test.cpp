/*
 * Pins down the phase type's whole-plus-fraction arithmetic and its text forms, plus two helpers
 * that turn big-endian bytes or separated text into fixed-length lists of doubles. Normalizing
 * moves whole cycles out of the fraction so it lies strictly between -1 and 1 with the sign of a
 * nonzero whole part; a value that cannot be held marks the phase invalid instead of wrapping.
 * FormatPhase is checked to give 26 right-aligned characters with its decimal count clamped to 7
 * through 11.
 */
#include "core/QV_CommonTypes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv {
namespace {

std::string Blanks(int n) { return std::string(static_cast<size_t>(n), ' '); }

TEST(Phase, Normalization) {
  struct Case {
    int64_t w;
    double f, nf;
    int64_t nw;
  };
  // 5 and -0.25 borrows a cycle to give 4 and 0.75; 2 and 3.5 moves three cycles to give 5 and
  // 0.5; with a zero whole part the fraction keeps its own sign, so 0 and -2.5 gives -2 and -0.5.
  const Case cases[] = {
      {5, -0.25, 0.75, 4}, {-5, 0.25, -0.75, -4}, {2, 3.5, 0.5, 5},     {-2, -3.5, -0.5, -5},
      {0, 0.25, 0.25, 0},  {0, -0.25, -0.25, 0},  {0, -2.5, -0.5, -2},  {3, 0.0, 0.0, 3},
      // whole cycles in the fraction move over entirely; no fraction of 1 is left behind
      {5, -1.0, 0.0, 4},   {-5, 1.0, 0.0, -4},
  };
  for (const auto& c : cases) {
    const TQV_Phase n = TQV_Phase::Normalized(c.w, c.f);
    EXPECT_EQ(n.Whole, c.nw) << c.w << " " << c.f;
    EXPECT_DOUBLE_EQ(n.Fraction, c.nf) << c.w << " " << c.f;
  }
  TQV_Phase p{5, -0.25};
  p.Normalize();
  EXPECT_EQ(p.Whole, 4);

  // Nothing out of range reaches an integer conversion or wraps the whole part.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN, infinity, a fraction beyond the int64 range and a carry past either int64 limit each
  // leave the result invalid.
  for (auto [w, f] : {std::pair<int64_t, double>{0, nan},
                      {0, std::numeric_limits<double>::infinity()},
                      {0, 1e19},
                      {std::numeric_limits<int64_t>::max(), 1.5},
                      {std::numeric_limits<int64_t>::min(), -1.5}})
    EXPECT_FALSE(TQV_Phase::Normalized(w, f).IsValid()) << w << " " << f;
}

TEST(Phase, FromDoubleAndLogText) {
  TQV_Phase p;
  // FromDouble truncates toward zero, so both parts carry the value's sign: -7.25 becomes -7 and
  // -0.25.
  ASSERT_TRUE(p.FromDouble(7.25));
  EXPECT_EQ(p.Whole, 7);
  EXPECT_DOUBLE_EQ(p.Fraction, 0.25);
  EXPECT_DOUBLE_EQ(p.ToDouble(), 7.25);
  ASSERT_TRUE(p.FromDouble(-7.25));
  EXPECT_EQ(p.Whole, -7);
  EXPECT_DOUBLE_EQ(p.Fraction, -0.25);
  // Values whose whole part cannot fit an int64 are rejected and leave the phase invalid; -9.3e18
  // lies just below the int64 minimum.
  for (double bad : {std::nan(""), double{INFINITY}, -double{INFINITY}, 1e19, -9.3e18}) {
    EXPECT_FALSE(p.FromDouble(bad)) << bad;
    EXPECT_FALSE(p.IsValid());
  }

  // ToText prints the combined value, so 2 and 1.5 reads 3.5; a zero fraction drops the point and
  // NaN prints as NAN.
  const std::pair<TQV_Phase, const char*> texts[] = {
      {{7, 0.25}, "7.25"}, {{-7, -0.25}, "-7.25"}, {{0, -0.25}, "-0.25"}, {{7, 0.0}, "7"},
      {{2, 1.5}, "3.5"},   {{0, 0.0}, "0"},        {{0, std::nan("")}, "NAN"},
  };
  for (const auto& [ph, text] : texts) EXPECT_EQ(ph.ToText(), text);
}

TEST(Phase, FormatPhaseFixedWidth) {
  const TFormatSettings dot{};
  // The first separator is the decimal mark, as the 1,25000000 case shows.
  const TFormatSettings comma{',', '.'};
  struct Case {
    TQV_Phase p;
    int d;
    const TFormatSettings* fs;
    std::string text;
  };
  // 12.5 with 7 decimals is 10 characters, so 16 blanks pad it to 26; rounding at the chosen
  // precision can carry into the whole part, as -3 and -0.99999999 gives -4.0000000, and a carry
  // past the int64 maximum prints NAN.
  const Case cases[] = {
      {{12, 0.5}, 7, &dot, Blanks(16) + "12.5000000"},
      {{0, -0.5}, 7, &dot, Blanks(16) + "-0.5000000"},
      {{-12, -0.5}, 7, &dot, Blanks(15) + "-12.5000000"},
      {{12, 0.5}, 3, &dot, Blanks(16) + "12.5000000"},          // clamped up to 7
      {{12, 0.5}, 20, &dot, Blanks(12) + "12.50000000000"},     // clamped down to 11
      {{1, 0.25}, 8, &comma, Blanks(16) + "1,25000000"},
      {{5, -0.25}, 7, &dot, Blanks(17) + "4.7500000"},          // normalised first
      // a fraction that rounds up to a whole cycle carries into the whole part
      {{0, 0.99999999}, 7, &dot, Blanks(17) + "1.0000000"},
      {{0, -0.99999999}, 7, &dot, Blanks(16) + "-1.0000000"},
      {{-3, -0.99999999}, 7, &dot, Blanks(16) + "-4.0000000"},
      {{9, 0.99999999999}, 11, &dot, Blanks(13) + "9.99999999999"},
      // a whole part too wide for its field: cut to 26 characters
      {{1234567890123456789, 0.5}, 11, &dot, "1234567890123456789.500000"},
      {{std::numeric_limits<int64_t>::min(), 0.0}, 7, &dot, "-9223372036854775808.00000"},
      {{0, std::nan("")}, 7, &dot, Blanks(23) + "NAN"},
      {{std::numeric_limits<int64_t>::max(), 0.999999999}, 7, &dot, Blanks(23) + "NAN"},
  };
  for (const auto& c : cases) {
    const std::string text = FormatPhase(c.p, c.d, *c.fs);
    EXPECT_EQ(text, c.text) << c.p.Whole << " " << c.p.Fraction << " d=" << c.d;
    // Each case, overflowing whole parts included, comes out at 26 characters.
    EXPECT_EQ(text.size(), 26u);
  }
}

TEST(ValueLists, BigEndianToDoubles) {
  auto bytes = [](std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s.push_back(static_cast<char>(x));
    return s;
  };
  // Each 4-byte group is a big-endian signed integer divided by the divisor: 0x000003E8 is 1000,
  // giving 1.0; slots without a group stay 0.
  TQV_DoubleValues v = BigEndianToDoubles(bytes({0x00, 0x00, 0x03, 0xE8}), 1000);
  EXPECT_DOUBLE_EQ(v[0], 1.0);
  for (size_t i = 1; i < v.size(); ++i) EXPECT_EQ(v[i], 0.0);

  // An all-ones group yields 0 here, while 0xFFFFFFFE below still reads as -2, so only all-ones is
  // treated as no value.
  v = BigEndianToDoubles(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01}), 1000);
  EXPECT_EQ(v[0], 0.0);
  EXPECT_DOUBLE_EQ(v[1], 0.001);
  // All-ones groups and empty input both equal ZeroCalibrationData.
  EXPECT_EQ(BigEndianToDoubles(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 1000), ZeroCalibrationData());
  EXPECT_EQ(BigEndianToDoubles("", 1000), ZeroCalibrationData());

  v = BigEndianToDoubles(bytes({0x00, 0x00, 0x07, 0xD0, 0x12, 0x34}), 1000);  // trailing 2 bytes ignored
  EXPECT_DOUBLE_EQ(v[0], 2.0);
  EXPECT_EQ(v[1], 0.0);
  EXPECT_DOUBLE_EQ(BigEndianToDoubles(bytes({0xFF, 0xFF, 0xFF, 0xFE}), 1000)[0], -0.002);

  std::string many;
  for (int i = 1; i <= 30; ++i) many += bytes({0, 0, 0, i});
  v = BigEndianToDoubles(many, 1);
  // The list holds 24 values; groups beyond that are dropped.
  EXPECT_DOUBLE_EQ(v[23], 24.0);  // 24 values, no more
}

TEST(ValueLists, ParseDoubleList) {
  // Items are split on ';' with spaces trimmed and read with the settings' decimal mark; slots
  // without an item stay 0.
  TQV_DoubleValues v = ParseDoubleList(" 1,5 ; 2 ", TFormatSettings{',', '.'});
  EXPECT_DOUBLE_EQ(v[0], 1.5);
  EXPECT_DOUBLE_EQ(v[1], 2.0);
  EXPECT_EQ(v[2], 0.0);

  std::string items;
  for (int i = 1; i <= 30; ++i) items += std::to_string(i) + ";";
  v = ParseDoubleList(items, TFormatSettings{});
  EXPECT_DOUBLE_EQ(v[0], 1.0);
  EXPECT_DOUBLE_EQ(v[23], 24.0);

  // A non-number, an empty item and a dot where the decimal mark is a comma each throw
  // EConvertError.
  EXPECT_THROW(ParseDoubleList("1;x", TFormatSettings{}), EConvertError);
  EXPECT_THROW(ParseDoubleList("1;;2", TFormatSettings{}), EConvertError);
  EXPECT_THROW(ParseDoubleList("1.5", TFormatSettings{',', '.'}), EConvertError);
}

}  // namespace
}  // namespace qv
