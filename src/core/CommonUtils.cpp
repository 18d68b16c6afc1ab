/*
 * Implements the header's shared helpers: instrument frames with a checksum and byte stuffing, hex
 * dumps and parsing, text splitting and separator rewriting, thousands grouping, fixed-point
 * number texts, number parsing, IPv4 and archive time-stamp texts, and the simulator report
 * printers. Most string-returning functions wrap an Append* variant that writes into a caller's
 * buffer. Number texts go through std::to_chars and std::from_chars, so the process locale never
 * affects them. Fixed-point texts come from SplitFixedDigits, which splits a double into integer
 * whole and fraction parts; FixedToChars writes those digits backward and hands any value outside
 * that range to std::to_chars. Parsers raise EConvertError, while the Try, hex and IPv4 helpers
 * report failure as false or an empty string.
 */
#include "core/CommonUtils.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace qv {

namespace {

// Indexed by a nibble value 0..15, so the hex output is always upper case.
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Accepts both letter cases and returns -1 for anything else; HexToStr treats -1 as failure of the
// whole text.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <typename T>
void AppendDecimal(std::string& out, T value) {
  // 24 characters hold any 64-bit integer (at most 20 digits and a sign), so to_chars cannot run
  // out of room here.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

}  // namespace

// ----- Frames ------------------------------------------------------------------------------

std::string BuildFrame(std::string_view payload) {
  std::string body;
  body.reserve(payload.size() + 2);
  // The length byte counts the payload plus the length byte and the checksum, kept to 8 bits: a
  // 3-byte payload gives 5.
  body.push_back(static_cast<char>((payload.size() + 2) & 0xFF));
  body.append(payload);
  // The checksum is the two's complement of the byte sum, so the body's bytes including it add up
  // to 0 mod 256. For body 05 01 02 the sum is 8 and the checksum F8.
  uint8_t sum = 0;
  for (char c : body) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  body.push_back(static_cast<char>(static_cast<uint8_t>(0 - sum)));

  std::string frame;
  frame.reserve(2 * body.size() + 2);
  // The frame starts with a count of escaped bytes. Reserving twice the body plus two covers the
  // case where every byte is escaped.
  frame.push_back(0);  // escape count, filled in below
  uint8_t escapes = 0;
  for (char c : body) {
    const auto b = static_cast<uint8_t>(c);
    // Bytes 0xBC..0xBF become FrameEscape followed by the byte plus 4 (0xC0..0xC3), so 0xBF turns
    // into BC C3. Inside the frame no stuffed byte equals FrameEnd, and the only FrameEnd is the
    // one appended last.
    if (b >= FrameEscape && b <= FrameEnd) {
      frame.push_back(static_cast<char>(FrameEscape));
      frame.push_back(static_cast<char>(b + 4));
      ++escapes;
    } else {
      frame.push_back(c);
    }
  }
  frame[0] = static_cast<char>(escapes);
  frame.push_back(static_cast<char>(FrameEnd));
  return frame;
}

std::string BuildChannelSelectionFrame(uint32_t value) {
  // Only the low three bytes of value go into the payload, high byte first: 0x010203 gives 70 21
  // 01 02 03.
  const char payload[] = {0x70, 0x21, static_cast<char>((value >> 16) & 0xFF), static_cast<char>((value >> 8) & 0xFF),
                          static_cast<char>(value & 0xFF)};
  return BuildFrame(std::string_view(payload, sizeof payload));
}

std::string BuildUsbFramesLostFrame() {
  return BuildFrame(std::string("\x7F\x21", 2) + "Read error on USB. USB frames lost");
}

// ----- Hexadecimal -------------------------------------------------------------------------

void AppendHex(std::string& out, std::string_view bytes) {
  const size_t at = out.size();
  // Grows the string once and fills it in place with two characters per byte, so byte 0x3A appends
  // "3A".
  out.resize(at + 2 * bytes.size());
  char* p = out.data() + at;
  for (char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    *p++ = kHexDigits[b >> 4];
    *p++ = kHexDigits[b & 0x0F];
  }
}

void AppendHexNumber(std::string& out, uint64_t value, int digits) {
  char buf[16];
  int n = 0;
  // Collects digits from the least significant end and then emits them reversed. The loop runs at
  // least once, so 0 gives "0". Zeros pad up to digits, but a longer number is never cut: 0x1F
  // with 4 digits gives "001F".
  do {
    buf[n++] = kHexDigits[value & 0x0F];
    value >>= 4;
  } while (value != 0 && n < 16);
  for (int i = n; i < digits; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

std::string IntToHex(uint64_t value, int digits) {
  std::string s;
  AppendHexNumber(s, value, digits);
  return s;
}

std::string StrToHex(std::string_view text) {
  std::string s;
  AppendHex(s, text);
  return s;
}

std::string ByteStringToHex(std::string_view bytes) { return StrToHex(bytes); }

std::string BytesToHex(std::span<const uint8_t> bytes) {
  return StrToHex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Groups as the first two bytes, the next two, then the rest: bytes 01 02 03 04 05 give "0102 0304
// 05".
std::string StrToHexGrouped(std::string_view text) {
  std::string s;
  AppendHex(s, text.substr(0, 2));
  if (text.size() > 2) {
    s.push_back(' ');
    AppendHex(s, text.substr(2, 2));
  }
  if (text.size() > 4) {
    s.push_back(' ');
    AppendHex(s, text.substr(4));
  }
  return s;
}

std::string DoubleToHex(double x) {
  char bytes[sizeof x];
  // The bytes come out in the host's memory order of the double.
  std::memcpy(bytes, &x, sizeof x);
  return StrToHex(std::string_view(bytes, sizeof bytes));
}

std::string HexToStr(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return {};
  std::string out(text.size() / 2, '\0');
  // Each pair of characters gives one byte, so "4a" yields 0x4A. A single bad character empties
  // the whole result.
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexValue(text[2 * i]);
    const int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return {};
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

// ----- Byte strings and texts --------------------------------------------------------------

std::string BytesToString(std::span<const uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::vector<uint8_t> StringToBytes(std::string_view bytes) {
  return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                              reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size());
}

std::string ReplaceLineBreaks(std::string_view text, char c) {
  std::string s(text);
  // CR and LF are replaced one by one, so a CRLF pair becomes two copies of c.
  for (char& ch : s)
    if (ch == '\r' || ch == '\n') ch = c;
  return s;
}

bool SplitString(std::string_view text, char separator, std::vector<std::string>& list) {
  size_t start = 0;
  // Consecutive separators give empty parts, a leading separator gives an empty first part, and a
  // trailing one adds no empty last part: "a;b;" gives "a","b". An empty text adds nothing, and
  // list is never cleared first.
  while (start < text.size()) {
    const size_t pos = text.find(separator, start);
    if (pos == std::string_view::npos) {
      list.emplace_back(text.substr(start));
      break;
    }
    list.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
  return true;
}

std::vector<std::string> SplitString(std::string_view text, char separator) {
  std::vector<std::string> list;
  SplitString(text, separator, list);
  return list;
}

std::string ReplaceDecimalSeparator(std::string_view text, char c) {
  std::string s(text);
  // Position 1 (index 0) does not count: a text that begins with its separator is left alone.
  char from = 0;
  const size_t dot = s.find('.');
  if (dot != std::string::npos && dot >= 1) {
    from = '.';
  } else {
    const size_t comma = s.find(',');
    if (comma != std::string::npos && comma >= 1) from = ',';
  }
  // Only the chosen character is replaced, in every position; with c = '.' the text "1,5" becomes
  // "1.5".
  if (from != 0)
    for (char& ch : s)
      if (ch == from) ch = c;
  return s;
}

namespace {
// [blanks][sign]digits.digits[E[sign]digits][blanks], with at least one digit before the point.
bool IsDecimalField(std::string_view f) {
  size_t i = 0;
  const size_t n = f.size();
  while (i < n && f[i] == ' ') ++i;
  if (i < n && (f[i] == '-' || f[i] == '+')) ++i;
  // The lambda moves the shared index i past a run of digits and reports whether there was at
  // least one, so each call resumes where the last one stopped. " -12.50E+3 " passes; "12." and
  // ".5" do not.
  const auto digits = [&] {
    const size_t from = i;
    while (i < n && f[i] >= '0' && f[i] <= '9') ++i;
    return i > from;
  };
  if (!digits() || i >= n || f[i] != '.') return false;
  ++i;
  if (!digits()) return false;
  if (i < n && (f[i] == 'E' || f[i] == 'e')) {
    ++i;
    if (i < n && (f[i] == '-' || f[i] == '+')) ++i;
    if (!digits()) return false;
  }
  while (i < n && f[i] == ' ') ++i;
  return i == n;
}
}  // namespace

std::string ReplaceDecimalSeparatorInFields(std::string_view line, char c) {
  std::string s(line);
  // A '.' target would change nothing, since only fields already holding a '.' are rewritten.
  if (c == '.') return s;
  size_t start = 0;
  // The <= lets the empty field after a trailing ';' be looked at too; it is never decimal. The
  // loop ends because start passes the size after the last field.
  while (start <= s.size()) {
    size_t end = s.find(';', start);
    if (end == std::string::npos) end = s.size();
    if (IsDecimalField(std::string_view(s).substr(start, end - start))) {
      // IsDecimalField has proved the field holds a '.' with only blanks, a sign and digits before
      // it, so the first '.' from start lies inside this field: "1.5;v1.2" with ',' gives
      // "1,5;v1.2".
      const size_t dot = s.find('.', start);
      s[dot] = c;
    }
    start = end + 1;
  }
  return s;
}

std::string Trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<uint8_t>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<uint8_t>(text[e - 1]) <= ' ') --e;
  return std::string(text.substr(b, e - b));
}

std::string PtrToStr(const void* object) {
  std::string s;
  AppendDecimal(s, reinterpret_cast<uintptr_t>(object));
  return s;
}

std::string GetProgramPath() {
  std::error_code ec;
  // Linux-specific: the executable's path comes from the /proc link, and it is empty when the link
  // cannot be read.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string GetProgramDir() {
  const std::string path = GetProgramPath();
  const size_t slash = path.rfind('/');
  // The directory keeps its trailing slash; with no slash (an empty path included) it is "./".
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// ----- Numbers -----------------------------------------------------------------------------

std::string InsertThousandSeparators(std::string_view digits, char c) {
  std::string s(digits);
  // Separators go in from the right, and each one already inserted moves the positions by one,
  // hence the group/3 - 1 offset. "1234567": group 3 inserts at 4 ("1234,567"), group 6 at 8-6-1 =
  // 1 ("1,234,567"). The text must hold digits only.
  for (size_t group = 3; group <= 15; group += 3) {
    if (digits.size() <= group) break;
    s.insert(s.size() - group - (group / 3 - 1), 1, c);
  }
  return s;
}

std::string UIntToStrSep(uint64_t value, char c) {
  std::string digits;
  AppendDecimal(digits, value);
  return InsertThousandSeparators(digits, c);
}

// Negative values group the digits of the magnitude; the sign stays in front.
std::string IntToStrSep(int64_t value, char c) {
  if (value >= 0) return UIntToStrSep(static_cast<uint64_t>(value), c);
  std::string s(1, '-');
  // Negating in unsigned arithmetic also gives the magnitude of INT64_MIN, which no positive int64
  // can hold.
  s += UIntToStrSep(0 - static_cast<uint64_t>(value), c);
  return s;
}

// Two decimals, '.' and no padding: 0.5 gives "0.50%".
std::string PercentToStr(double x) { return FormatFixed(x, 2, 0, '.') + "%"; }

void AppendShortest(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NAN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-INF" : "INF";
    return;
  }
  char buf[32];
  // Without a format, to_chars gives the shortest round-trip text and may choose exponent form; 32
  // characters hold any such text.
  auto r = std::to_chars(buf, buf + sizeof buf, x);
  out.append(buf, r.ptr);
}

std::string FloatToShortest(double x) {
  std::string s;
  AppendShortest(s, x);
  return s;
}

// The value is M * 2^e exactly. Its whole part is M shifted right; its fraction f / 2^k times
// 10^decimals is below 2^117, so one 128-bit product and shift give the decimal digits, and the
// bits shifted out decide the rounding: half to even on the exact binary value, as to_chars does.
bool SplitFixedDigits(double x, int decimals, TFixedDigits& out) {
  if (!std::isfinite(x) || decimals < 0 || decimals > 19 || !(std::fabs(x) < 0x1p64)) return false;
  const uint64_t bits = std::bit_cast<uint64_t>(x);
  // The IEEE fields are decoded here. A biased exponent of 0 means a subnormal, with no hidden bit
  // and e = -1074. For 1.5, mant = 3*2^51 and e = -52, so Whole = 1 and f = 2^51; with 1 decimal,
  // q = 2^51*10 >> 52 = 5 and rest = 0, giving "1.5".
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t mant = bits & ((uint64_t{1} << 52) - 1);
  int e = -1074;
  if (biased != 0) {
    mant |= uint64_t{1} << 52;
    e = biased - 1075;
  }
  out.Negative = (bits >> 63) != 0;
  out.Whole = 0;
  out.Fraction = 0;
  if (e >= 0) {
    out.Whole = mant << e;  // |x| < 2^64 keeps e at or below 11
    return true;
  }
  const int k = -e;
  if (k >= 128) return true;  // f * 10^decimals < 2^117 is below half a unit of the last digit
  uint64_t f = mant;
  // When k is 64 or more, Whole stays 0 and all of mant is fraction; the guard also avoids
  // shifting a 64-bit value by 64 or more.
  if (k < 64) {
    out.Whole = mant >> k;
    f = mant & ((uint64_t{1} << k) - 1);
  }
  const unsigned __int128 p = static_cast<unsigned __int128>(f) * PowersOfTen[decimals];
  // q is floor(f*10^decimals / 2^k), rest is the remainder and half is 2^(k-1), the rounding
  // threshold.
  uint64_t q = static_cast<uint64_t>(p >> k);
  const unsigned __int128 rest = p - (static_cast<unsigned __int128>(q) << k);
  const unsigned __int128 half = static_cast<unsigned __int128>(1) << (k - 1);
  // With decimals the last digit written is the fraction's; without, it is the whole part's.
  const bool lastOdd = decimals > 0 ? (q & 1) != 0 : (out.Whole & 1) != 0;
  if (rest > half || (rest == half && lastOdd)) {
    // A round-up that reaches 10^decimals carries into the whole part: 0.96 with 1 decimal gives q
    // = 9, rest above half, q = 10, and so fraction 0 with Whole 1, "1.0".
    if (++q == PowersOfTen[decimals]) {
      q = 0;
      ++out.Whole;  // below 2^64 - 2^11 before, so it cannot wrap
    }
  }
  out.Fraction = q;
  return true;
}

std::to_chars_result FixedToChars(char* first, char* last, double x, int decimals) {
  TFixedDigits d;
  if (!SplitFixedDigits(x, decimals, d)) return std::to_chars(first, last, x, std::chars_format::fixed, decimals);
  // The exact length is known up front, so a short buffer fails like to_chars, with nothing
  // written. -3.25 with 1 decimal needs 4 characters: rest equals half and q = 2 is even, so the
  // text is "-3.2".
  const auto n = static_cast<size_t>((d.Negative ? 1 : 0) + DecimalLength(d.Whole) + (decimals > 0 ? 1 + decimals : 0));
  if (static_cast<size_t>(last - first) < n) return {last, std::errc::value_too_large};
  char* p = first + n;
  if (decimals > 0) {
    p = WriteDigitsBackward(p, d.Fraction, decimals);
    *--p = '.';
  }
  p = WriteDecimalBackward(p, d.Whole);
  if (d.Negative) *--p = '-';
  return {first + n, std::errc()};
}

void AppendFixed(std::string& out, double x, int decimals, int width, char separator) {
  // 400 characters hold the fixed text of any double with modest decimals; if FixedToChars still
  // reports no room, the shortest text is used instead.
  char buf[400];
  size_t n;
  if (!std::isfinite(x)) {
    const char* t = std::isnan(x) ? "NAN" : (x < 0 ? "-INF" : "INF");
    n = std::strlen(t);
    std::memcpy(buf, t, n);
  } else {
    auto r = FixedToChars(buf, buf + sizeof buf, x, decimals);
    if (r.ec != std::errc()) r = std::to_chars(buf, buf + sizeof buf, x);  // more decimals than any text needs
    n = static_cast<size_t>(r.ptr - buf);
    // The separator is swapped only for finite values; padding goes on the left, and only when the
    // text is shorter than width.
    if (separator != '.')
      for (size_t i = 0; i < n; ++i)
        if (buf[i] == '.') buf[i] = separator;
  }
  if (static_cast<int>(n) < width) out.append(static_cast<size_t>(width) - n, ' ');
  out.append(buf, n);
}

std::string FormatFixed(double x, int decimals, int width, char separator) {
  std::string s;
  AppendFixed(s, x, decimals, width, separator);
  return s;
}

double StrToFloat(std::string_view text, const TFormatSettings& fs) {
  const char sep = DecimalSeparatorOf(fs);
  std::string s = Trim(text);
  // One leading '+' is dropped because from_chars refuses it; a second one, as in "++1", is caught
  // by the check below.
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  bool ok = !s.empty() && s[0] != '+';
  // The configured separator becomes '.', which is what from_chars expects. A literal '.' under
  // another separator, or any letter other than e/E (compared lower-cased), fails. With ',',
  // "1,5e3" reads 1500; a thousands separator makes from_chars stop early, so the text fails.
  for (char& c : s) {
    if (c == sep) {
      c = '.';
    } else if (c == '.' || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z' && (c | 0x20) != 'e')) {
      ok = false;  // another separator, or "nan"/"inf", which no instrument text holds
    }
  }
  double v = 0;
  if (ok) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    ok = r.ec == std::errc() && r.ptr == s.data() + s.size();
  }
  if (!ok) throw EConvertError("'" + std::string(text) + "' is not a valid floating point value");
  return v;
}

bool TryStrToInt64(std::string_view text, int64_t& value) {
  std::string s = Trim(text);
  const char* b = s.data();
  const char* e = b + s.size();
  // Only '+' needs skipping; from_chars takes a '-' itself and reports overflow as an error, so "
  // +42 " gives 42 and out-of-range texts give false.
  if (b != e && *b == '+') ++b;
  if (b == e) return false;
  auto r = std::from_chars(b, e, value, 10);
  return r.ec == std::errc() && r.ptr == e;
}

int64_t StrToInt64(std::string_view text) {
  int64_t v = 0;
  if (!TryStrToInt64(text, v)) throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
  return v;
}

std::string WordToBytesBE(uint16_t v) {
  // The high byte comes first.
  return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

std::string IntToBytesBE(uint32_t v) {
  std::string s(4, '\0');
  // 0x01020304 becomes the bytes 01 02 03 04.
  StoreBE32(reinterpret_cast<uint8_t*>(s.data()), v);
  return s;
}

bool IsByteStr(std::string_view text) {
  int64_t v = 0;
  // Trimmed texts with an optional sign pass, so " +7" is a byte text and "-0" reads as 0.
  return TryStrToInt64(text, v) && v >= 0 && v <= 255;
}

bool IsWordStr(std::string_view text) {
  int64_t v = 0;
  return TryStrToInt64(text, v) && v >= 0 && v <= 65535;
}

// ----- IPv4 --------------------------------------------------------------------------------

bool IsValidIPv4(std::string_view text) {
  const std::string t = Trim(text);
  int dots = 0;
  // After trimming only digits and dots may appear, and there must be exactly three dots. The
  // parts must be non-empty and between 0 and 255; leading zeros are accepted.
  for (char c : t) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  if (dots != 3) return false;
  const auto parts = SplitString(t, '.');
  if (parts.size() != 4) return false;  // a trailing dot leaves only three parts
  for (const auto& p : parts)
    if (p.empty() || !IsByteStr(p)) return false;
  return true;
}

std::string IPv4StrToBytes(std::string_view text) {
  if (!IsValidIPv4(text)) return {};
  std::string out;
  // Validation has already bounded each part to one byte, so the result is always four bytes.
  for (const auto& p : SplitString(Trim(text), '.')) out.push_back(static_cast<char>(StrToInt64(p) & 0xFF));
  return out;
}

std::string BytesToIPv4Str(std::string_view bytes) {
  // Gives an empty text unless there are exactly four bytes; each byte is printed in decimal.
  if (bytes.size() != 4) return {};
  std::string s;
  for (size_t i = 0; i < 4; ++i) {
    if (i) s.push_back('.');
    AppendDecimal(s, static_cast<unsigned>(static_cast<uint8_t>(bytes[i])));
  }
  return s;
}

// ----- Time --------------------------------------------------------------------------------

namespace {

// Gregorian rule: years divisible by 4 are leap years, except centuries not divisible by 400.
bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

bool DateTimeExists(const TDateTimeParts& p) {
  // Refuses, for example, day 29 of month 2 in a year that is not a leap year, and any year
  // outside 1..9999.
  return p.year >= 1 && p.year <= 9999 && p.month >= 1 && p.month <= 12 && p.day >= 1 &&
         p.day <= DaysInMonth(p.year, p.month) && p.hour >= 0 && p.hour <= 23 && p.minute >= 0 && p.minute <= 59 &&
         p.second >= 0 && p.second <= 59 && p.millisecond >= 0 && p.millisecond <= 999;
}

}  // namespace

std::string DateTimeToArchiveStr(TDateTime t) { return DateTimeToFileStamp(t); }

TDateTime ArchiveStrToDateTime(std::string_view text) {
  // fail throws, so its TDateTime return type only lets the early returns compile.
  auto fail = [&]() -> TDateTime { throw EConvertError("Invalid archiv data time string: " + std::string(text)); };
  // The expected form is eight date digits (YYYYMMDD), '_' at index 8, then six time digits
  // (hhmmss): 15 characters in all.
  if (text.size() != 15 || text[8] != '_') return fail();
  for (size_t i = 0; i < text.size(); ++i)
    if (i != 8 && (text[i] < '0' || text[i] > '9')) return fail();
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  TDateTimeParts p;
  p.year = num(0, 4);
  p.month = num(4, 2);
  p.day = num(6, 2);
  p.hour = num(9, 2);
  p.minute = num(11, 2);
  p.second = num(13, 2);
  p.millisecond = 0;
  if (!DateTimeExists(p)) return fail();
  return EncodeDateTime(p);
}

TDateTime RecodeMinuteStart(int minute, TDateTime t) {
  TDateTimeParts p = DecodeDateTime(t);
  // Year, month, day and hour stay as they were; minute is not range-checked here.
  p.minute = minute;
  p.second = 0;
  p.millisecond = 0;
  return EncodeDateTime(p);
}

TDateTime RecodeSecondStart(int second, TDateTime t) {
  TDateTimeParts p = DecodeDateTime(t);
  p.second = second;
  p.millisecond = 0;
  return EncodeDateTime(p);
}

// ----- Simulator templates to text ---------------------------------------------------------

std::string DoubleReportToText(std::string_view data) {
  // Positions below are 0-based: code in bytes 4-5, value count in byte 6, values from 7.
  if (data.size() < 7) return {};
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  std::string s;
  AppendHexNumber(s, LoadBE16(p + 4), 4);
  // The count comes from byte 6, but the loop stops at the end of data, so a short report prints
  // fewer values. Each double is copied in host byte order and printed after "; " in shortest
  // form.
  const size_t count = p[6];
  for (size_t i = 0; i < count && 7 + 8 * i + 8 <= data.size(); ++i) {
    double v;
    std::memcpy(&v, p + 7 + 8 * i, sizeof v);
    s += "; ";
    AppendShortest(s, v);
  }
  return s;
}

std::string BinReportToText(std::string_view data) {
  if (data.size() < 6) return {};
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  const uint16_t code = LoadBE16(p + 4);
  // The payload starts at byte 7 (byte 6 is skipped) and is empty when the data ends earlier.
  const std::string_view payload = data.size() > 7 ? data.substr(7) : std::string_view();
  std::string s;
  AppendHexNumber(s, code, 4);
  // The code picks how the payload is printed: as raw text, as a big-endian 32-bit decimal, as
  // 16-bit hex, or as a hex dump. A payload too short for its number prints 0, and code 0x7001
  // gets no "; " before its text.
  switch (code) {
    case 0x7001:
      s.append(payload);
      break;
    case 0x7015:
    case 0x7016:
      s += "; ";
      AppendDecimal(s, payload.size() >= 4 ? LoadBE32(reinterpret_cast<const uint8_t*>(payload.data())) : 0u);
      break;
    case 0x7020:
      s += "; ";
      AppendHexNumber(s, payload.size() >= 2 ? LoadBE16(reinterpret_cast<const uint8_t*>(payload.data())) : 0, 4);
      break;
    case 0x7100:
    case 0x7F51:
      s += "; ";
      s.append(payload);
      break;
    default:
      s += "; ";
      AppendHex(s, payload);
      break;
  }
  return s;
}

}  // namespace qv
