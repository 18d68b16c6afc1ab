/*
 * Decodes a 16-bit report header word into the public fields of TQVHeader; the constructor runs
 * Decode once. Bit 15 is the lost-data flag and is stripped from Header, bits 12-14 give the kind,
 * and bits 8-11 plus 13 when bit 1 is set give the rate index. The rate in milliseconds follows
 * the series {1, 2, 5} x 10^(index div 3), and RateName maps a valid index to its text.
 */
#include "api/QV_Header.h"

#include <array>

namespace qv {

namespace {
constexpr std::array<std::string_view, 20> kRateNames = {
    "1ms",  "2ms",  "5ms",  "10ms", "20ms", "50ms",  "100ms", "200ms", "500ms", "1s",
    "2s",   "5s",   "10s",  "20s",  "50s",  "100s",  "200s",  "500s",  "1000s", "2000s"};
}  // namespace

TQVHeader::TQVHeader(uint16_t header) : Header(header) { Decode(); }

void TQVHeader::Decode() {
  KindValid = true;
  RateValid = true;
  if (Header == InvalidHeader) {
    KindValid = false;
    RateValid = false;
  }
  LostData = (Header & 0x8000) != 0;
  Header &= 0x7FFF;
  Kind = static_cast<uint8_t>((Header >> 12) & 0x07);
  KindValid = KindValid && Kind < 7;

  const int32_t field = (Header >> 8) & 0x0F;
  const bool bit1 = (Header & 0x0002) != 0;
  RateIndex = field;
  // Field 0 with bit 1 would give index 13, which field 13 already gives without bit 1, so it is
  // refused. For example, field 6 with bit 1 gives 19, which is "2000s" and stays valid.
  if ((field == 0 && bit1) || field > 13) RateValid = false;
  if (bit1) RateIndex += 13;
  if (RateIndex >= 20) RateValid = false;

  // {1, 2, 5} x 10^(p div 3); p is at most 28, which still fits 32 bits only up to 10^9,
  // so an out-of-table index keeps its last representable decade.
  static constexpr int32_t kMantissa[3] = {1, 2, 5};
  int32_t rate = kMantissa[RateIndex % 3];
  // Example: index 10 takes mantissa kMantissa[1] = 2 and three decades, giving 2000 ms, whose
  // name is "2s".
  for (int32_t d = RateIndex / 3; d > 0 && rate <= 100000000; --d) rate *= 10;
  RateMs = rate;

  Bits67 = (Header >> 6) & 0x03;
  Bit0 = (Header & 0x0001) != 0;
  Bit5Value = (Header & 0x0020) ? 5 : 10;
  Bit4 = (Header & 0x0010) != 0;
  Bit3 = (Header & 0x0008) != 0;
  Scale = Bit0 ? 100000.0 : 1000.0;
  Bits67Byte = static_cast<uint8_t>(Bits67);
  Bits45 = static_cast<uint8_t>((Header >> 4) & 0x03);
  // Bits67Byte was taken before this point, so broadband keeps the raw bits 6-7 there even though
  // Bits67 is cleared.
  if (Header & 0x0004) {
    Band = "BB";
    Bits67 = 0;
    Bit5Value = 0;
    Scale = 1.0;
  } else {
    Band = "NB";
  }
}

std::string_view TQVHeader::RateName() const {
  if (!RateValid || RateIndex < 0 || RateIndex >= static_cast<int32_t>(kRateNames.size())) return {};
  return kRateNames[RateIndex];
}

}  // namespace qv
