// Frame writer of the ColdFire instruments and the small conversions every unit shares:
// hexadecimal dumps, byte-string copies, thousands separators, big-endian packing, IPv4 and
// port texts, archive time-stamp texts, text splitting and the simulator template printers.
//
// Byte strings are std::string holding raw bytes; byte arrays are std::vector<uint8_t>.
// Number texts never depend on the process locale.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/SysHelpers.h"

namespace qv {

// Raised by conversions that parse a number or a date and were handed something else.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The number format of a source or a device. Only the two separators are used by the texts
// this library writes and parses; a zero separator stands for the default.
struct TFormatSettings {
  char DecimalSeparator = '.';
  char ThousandSeparator = ',';
};

inline TFormatSettings DefaultFormatSettings() { return TFormatSettings{}; }
inline char DecimalSeparatorOf(const TFormatSettings& fs) {
  return fs.DecimalSeparator != 0 ? fs.DecimalSeparator : '.';
}

// ----- Frames ------------------------------------------------------------------------------

inline constexpr uint8_t FrameEnd = 0xBF;
inline constexpr uint8_t FrameEscape = 0xBC;
inline constexpr size_t MaxFrameSize = 260;  // readers accept no longer frame

std::string BuildFrame(std::string_view payload);
std::string BuildChannelSelectionFrame(uint32_t value);
std::string BuildUsbFramesLostFrame();

// ----- Hexadecimal -------------------------------------------------------------------------

std::string StrToHex(std::string_view text);
std::string ByteStringToHex(std::string_view bytes);
std::string BytesToHex(std::span<const uint8_t> bytes);
std::string StrToHexGrouped(std::string_view text);
std::string DoubleToHex(double x);
// Empty for the empty text, an odd length or any character that is no hex digit.
std::string HexToStr(std::string_view text);

// Appends the two upper-case hex digits of each byte; for hot paths with a reused buffer.
void AppendHex(std::string& out, std::string_view bytes);
// Appends value as upper-case hex, at least `digits` digits.
void AppendHexNumber(std::string& out, uint64_t value, int digits);
std::string IntToHex(uint64_t value, int digits);

// ----- Byte strings and texts --------------------------------------------------------------

inline std::string AnsiToByteString(std::string_view text) { return std::string(text); }
inline std::string ByteStringToAnsi(std::string_view bytes) { return std::string(bytes); }
std::string BytesToString(std::span<const uint8_t> bytes);
std::vector<uint8_t> StringToBytes(std::string_view bytes);

std::string ReplaceLineBreaks(std::string_view text, char c);
// Appends the parts of text between separators to list; always true.
bool SplitString(std::string_view text, char separator, std::vector<std::string>& list);
std::vector<std::string> SplitString(std::string_view text, char separator);
std::string ReplaceDecimalSeparator(std::string_view text, char c);
// The same for a report line from another instance: only the ";"-separated fields that are
// decimal numbers (blanks around them allowed) get c for their ".", so that version texts,
// addresses and application data keep their dots.
std::string ReplaceDecimalSeparatorInFields(std::string_view line, char c);
std::string Trim(std::string_view text);
std::string PtrToStr(const void* object);
std::string GetProgramPath();
std::string GetProgramDir();

// ----- Numbers -----------------------------------------------------------------------------

std::string InsertThousandSeparators(std::string_view digits, char c);
std::string IntToStrSep(int64_t value, char c);
std::string UIntToStrSep(uint64_t value, char c);
std::string PercentToStr(double x);

// Shortest decimal text that reads back as the same Double, "." as separator; "NAN", "INF"
// and "-INF" for the non-finite values.
std::string FloatToShortest(double x);
void AppendShortest(std::string& out, double x);
// Exactly the text of std::to_chars(first, last, x, std::chars_format::fixed, decimals), in a
// fraction of its time for the values reports carry (|x| < 2^64, up to 19 decimals), which
// are formatted with integer arithmetic; every other value goes to std::to_chars.
std::to_chars_result FixedToChars(char* first, char* last, double x, int decimals);
// The numbers behind that text: sign, whole part and the digits after the point as an integer
// below 10^decimals, rounded as to_chars rounds. false outside the range above.
struct TFixedDigits {
  bool Negative = false;
  uint64_t Whole = 0;
  uint64_t Fraction = 0;
};
bool SplitFixedDigits(double x, int decimals, TFixedDigits& out);
// 10^0 .. 10^19: every power that fits 64 bits.
inline constexpr uint64_t PowersOfTen[20] = {1ull,
                                             10ull,
                                             100ull,
                                             1000ull,
                                             10000ull,
                                             100000ull,
                                             1000000ull,
                                             10000000ull,
                                             100000000ull,
                                             1000000000ull,
                                             10000000000ull,
                                             100000000000ull,
                                             1000000000000ull,
                                             10000000000000ull,
                                             100000000000000ull,
                                             1000000000000000ull,
                                             10000000000000000ull,
                                             100000000000000000ull,
                                             1000000000000000000ull,
                                             10000000000000000000ull};
inline constexpr char DigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The number of decimal digits of v (1 for 0).
inline int DecimalLength(uint64_t v) {
  // bit_width * log10(2) (1233 / 4096) is the length or one less, and at most 19.
  const int guess = static_cast<int>(((64 - __builtin_clzll(v | 1)) * 1233) >> 12);
  return guess + (v >= PowersOfTen[guess] ? 1 : 0) + (v == 0 ? 1 : 0);
}

inline void WritePairAt(char* p, uint32_t v) {  // v < 100
  p[0] = DigitPairs[2 * v];
  p[1] = DigitPairs[2 * v + 1];
}

// Writes exactly n digits of v (leading zeros; v < 10^n) so that they end just before end;
// returns where they begin. Eight digits at a time in 32-bit halves whose pairs do not wait
// for each other: a chain of 64-bit divisions by 100 costs more than the rest of a number.
inline char* WriteDigitsBackward(char* end, uint64_t v, int n) {
  while (n >= 8) {
    const auto eight = static_cast<uint32_t>(v % 100000000);
    v /= 100000000;
    const uint32_t hi = eight / 10000;
    const uint32_t lo = eight % 10000;
    end -= 8;
    WritePairAt(end, hi / 100);
    WritePairAt(end + 2, hi % 100);
    WritePairAt(end + 4, lo / 100);
    WritePairAt(end + 6, lo % 100);
    n -= 8;
  }
  auto rest = static_cast<uint32_t>(v);  // below 10^7 now
  while (n >= 2) {
    end -= 2;
    WritePairAt(end, rest % 100);
    rest /= 100;
    n -= 2;
  }
  if (n == 1) *--end = static_cast<char>('0' + rest % 10);
  return end;
}
// The same with as many digits as v has.
inline char* WriteDecimalBackward(char* end, uint64_t v) { return WriteDigitsBackward(end, v, DecimalLength(v)); }
// Fixed-point text with the given decimals and separator, right-aligned in width characters
// (a wider text is not cut).
void AppendFixed(std::string& out, double x, int decimals, int width, char separator);
std::string FormatFixed(double x, int decimals, int width, char separator);

// Parses a floating-point text with the given decimal separator (no thousands separators,
// no blanks); raises EConvertError for anything else.
double StrToFloat(std::string_view text, const TFormatSettings& fs);
// Parses a decimal integer; raises EConvertError for anything else (also out of range).
int64_t StrToInt64(std::string_view text);
bool TryStrToInt64(std::string_view text, int64_t& value);

constexpr uint32_t SwapBytes32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
constexpr uint16_t SwapBytes16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
std::string WordToBytesBE(uint16_t v);
std::string IntToBytesBE(uint32_t v);

// Explicit-endian loads and stores on raw bytes (the caller guarantees the size).
constexpr uint16_t LoadBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
constexpr uint32_t LoadBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
constexpr uint16_t LoadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
constexpr uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
constexpr uint64_t LoadLE64(const uint8_t* p) {
  return uint64_t{LoadLE32(p)} | (uint64_t{LoadLE32(p + 4)} << 32);
}
constexpr void StoreLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
constexpr void StoreLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
constexpr void StoreBE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

bool IsByteStr(std::string_view text);
bool IsWordStr(std::string_view text);

// ----- IPv4 --------------------------------------------------------------------------------

bool IsValidIPv4(std::string_view text);
// Empty for every text that IsValidIPv4 refuses.
std::string IPv4StrToBytes(std::string_view text);
std::string BytesToIPv4Str(std::string_view bytes);

// ----- Time --------------------------------------------------------------------------------

std::string DateTimeToArchiveStr(TDateTime t);
// Raises EConvertError "Invalid archiv data time string: <text>".
TDateTime ArchiveStrToDateTime(std::string_view text);
TDateTime RecodeMinuteStart(int minute, TDateTime t);
TDateTime RecodeSecondStart(int second, TDateTime t);

// ----- Simulator templates to text ---------------------------------------------------------

std::string DoubleReportToText(std::string_view data);
std::string BinReportToText(std::string_view data);

}  // namespace qv
