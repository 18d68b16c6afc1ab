// The report code read as a data header: measuring kind, rate, band and scale.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv {

class TQVHeader {
 public:
  // The word that carries no header at all: both validity flags come out false.
  static constexpr uint16_t InvalidHeader = 0xFFFF;

  explicit TQVHeader(uint16_t header);
  virtual ~TQVHeader() = default;

  virtual void Decode();

  bool LostData = false;
  int32_t RateMs = 0;
  uint16_t Header = 0;  // without the lost-data bit once decoded
  bool KindValid = false;
  bool RateValid = false;
  uint8_t Kind = 0;       // bits 12-14
  int32_t RateIndex = 0;  // p
  int32_t Bits67 = 0;
  bool Bit0 = false;
  uint8_t Bit5Value = 0;
  bool Bit4 = false;
  bool Bit3 = false;
  std::string_view Band = "NB";
  double Scale = 1000.0;
  uint8_t Bits67Byte = 0;
  uint8_t Bits45 = 0;

  // "1ms" .. "2000s" for a valid rate index, empty otherwise.
  std::string_view RateName() const;
};

// Rate index p of a header word: bits 8-11, plus 13 when bit 1 is set.
constexpr int32_t HeaderRateIndex(uint16_t header) {
  return ((header >> 8) & 0x0F) + ((header & 0x0002) ? 13 : 0);
}

// Measuring kind of a report code (bits 12-14); 7 is a message.
constexpr uint8_t ReportKind(uint32_t code) { return static_cast<uint8_t>((code >> 12) & 0x07); }

}  // namespace qv
