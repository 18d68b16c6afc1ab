// The two report records of QV_CommonTypes.h: the binary report record as ESP instruments send
// it (parsing, building, checksums and its log and legacy report texts) and the application
// report record that crosses the C interface (filling and reading it, its text forms). Both are
// plain values: nothing here is shared between threads or locked.
#include "core/QV_CommonTypes.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

namespace qv {

// ===== Binary report record and internal report ===========================================

size_t TQV_BinReport::HeaderBytes(uint8_t out[BinReportHeaderSize]) const {
  // Writes the header fields at the offsets ParseFromBytes reads them from: magic 0..3, type 4,
  // count 5, code 6, counter or flags 8 and control 12. RecordByteSum and the 0x7F20 dump
  // therefore see the header in the same byte layout it had when it was parsed.
  std::memcpy(out, Magic, 4);
  out[4] = Type;
  out[5] = ValueCount;
  StoreLE16(out + 6, Code);
  StoreLE32(out + 8, CounterOrFlags);
  StoreLE32(out + 12, Control);
  return BinReportHeaderSize;
}

// The header fields are overwritten before any check. After a false return for a wrong magic or a
// count above 24, the record already holds the rejected header, and Values still holds whatever it
// held before.
bool TQV_BinReport::ParseFromBytes(const uint8_t* data, size_t size, bool headerOnly) {
  if (data == nullptr || size < BinReportHeaderSize) return false;
  std::memcpy(Magic, data, 4);
  Type = data[4];
  ValueCount = data[5];
  Code = LoadLE16(data + 6);
  CounterOrFlags = LoadLE32(data + 8);
  Control = LoadLE32(data + 12);
  // The count is checked before any copy, so Values (8 × 24 = 192 bytes) is never written past.
  // With headerOnly the value bytes are neither checked nor copied.
  if (!IsMagicValid() || ValueCount > BinReportMaxValues) return false;
  if (headerOnly) return true;
  const size_t valuesSize = 8u * ValueCount;
  // size is at least 16 here, so the subtraction cannot wrap. Example: ValueCount 3 needs at least
  // 16 + 24 = 40 bytes.
  if (size - BinReportHeaderSize < valuesSize) return false;
  std::memcpy(Values, data + BinReportHeaderSize, valuesSize);
  return true;
}

// Resets to the default record: zero magic and Type 0xFF, so IsEmpty is true and ToBytes and
// ToLogText return "".
void TQV_BinReport::Clear() { *this = TQV_BinReport{}; }

bool TQV_BinReport::IsMagicValid() const { return std::memcmp(Magic, BinReportMagic.data(), 4) == 0; }

// The result is 16 + 8 × Count() bytes; a record with 3 values gives 40 bytes.
std::string TQV_BinReport::ToBytes() const {
  if (IsEmpty()) return {};
  std::string s(static_cast<size_t>(GetSize()), '\0');
  HeaderBytes(reinterpret_cast<uint8_t*>(s.data()));
  std::memcpy(s.data() + BinReportHeaderSize, Values, static_cast<size_t>(GetValuesSize()));
  return s;
}

// Compares only bytes 8..11 with the magic, and needs at least 16 bytes to look at all.
bool TQV_BinReport::HasSecondMagic(std::string_view bytes) {
  return bytes.size() >= BinReportHeaderSize && bytes.substr(8, 4) == BinReportMagic;
}

// Returns the 1-based index of the first value whose first four bytes equal the magic, or 0 if
// none does. Only the first Count() values are searched.
int TQV_BinReport::FindMagicInValues() const {
  for (int i = 0; i < Count(); ++i)
    if (std::memcmp(Values + 8 * i, BinReportMagic.data(), 4) == 0) return i + 1;
  return 0;
}

size_t FindNextMagic(std::string_view bytes) {
  // The search starts at offset 4, so a magic at the very start is skipped. Example:
  // "ZRA2xxxxZRA2" finds offset 8 and returns 9.
  if (bytes.size() <= 4) return 0;
  const size_t pos = bytes.find(BinReportMagic, 4);
  return pos == std::string_view::npos ? 0 : pos + 1;
}

TQV_BinReport TQV_BinReport::MakeMessage(std::string_view text) {
  // The values hold a length byte and at most 191 bytes; a longer text is cut rather than
  // written past the record.
  text = text.substr(0, BinReportMaxMessageText);
  TQV_BinReport r;
  std::memcpy(r.Magic, BinReportMagic.data(), 4);
  // Code 0x7030 is the default message code; MakeDataLossMessage replaces it.
  r.Type = 'p';
  r.Code = 0x7030;
  // Values[0] is the length byte. After the cut to 191 bytes it always fits in a uint8_t, and
  // GetPayloadBytes reads it back.
  r.Values[0] = static_cast<uint8_t>(text.size());
  std::memcpy(r.Values + 1, text.data(), text.size());
  // ceil((length + 1) / 8) values. A 10-byte text uses 11 bytes, so 2 values; 191 bytes give
  // exactly 24; an empty text still gives 1 value that holds only the length byte 0.
  r.ValueCount = static_cast<uint8_t>((text.size() + 1 + 7) / 8);
  return r;
}

TQV_BinReport TQV_BinReport::MakeDataLossMessage(std::string_view text) {
  // The "7F21: " prefix counts towards MakeMessage's 191-byte cut, so at most 185 bytes of text
  // survive.
  TQV_BinReport r = MakeMessage("7F21: " + std::string(text));
  r.Code = 0x7F21;
  return r;
}

uint64_t TQV_BinReport::GetValue(int i) const {
  // An index outside 0..Count()-1 yields 0, which GetDouble turns into +0.0.
  return (i >= 0 && i < Count()) ? LoadLE64(Values + 8 * i) : 0;
}

double TQV_BinReport::GetDouble(int i) const { return std::bit_cast<double>(GetValue(i)); }

// The low nibble of a measurement's type indexes IntervalTable. Type 0x23 gives index 3, so 10 ms;
// Type 0x2E gives index 14, so -1.
int TQV_BinReport::GetInterval() const { return IsMeasurement() ? IntervalFromIndex(Type & 0x0F) : -1; }

int TQV_BinReport::GetReportHeader(bool newFormat) const {
  if (!IsMeasurement()) return 0xFFFF;
  // Example, new format: Type 0x23, scrambler 2 and flags 1 give 0x2300 + 0x20 + 0x40 = 0x2360.
  // The old format takes the scrambler from Control bits 18..19 and adds no flags.
  return Type * 256 + GetScrambler(newFormat) * 16 + (newFormat ? GetFlags() * 64 : 0);
}

std::string_view TQV_BinReport::GetPayloadBytes() const {
  const auto* v = reinterpret_cast<const char*>(Values);
  // The Count() == 0 test also keeps GetValuesSize() - 1 below from wrapping around.
  if (IsMeasurement() || Is7900() || Count() == 0) return {};
  if (IsToolsRaw() || Is7EFF()) return std::string_view(v, static_cast<size_t>(GetValuesSize()));
  // The length byte is clamped to the value bytes that follow it. A length byte of 200 with 2
  // values gives 15 bytes.
  const size_t n = std::min<size_t>(Values[0], static_cast<size_t>(GetValuesSize()) - 1);
  return std::string_view(v + 1, n);
}

namespace {

// Adds the 16 header bytes (the checksum byte in Control's top byte included) and the value bytes
// modulo 256. GetCheckSumError accepts a record only when this is 0.
uint8_t RecordByteSum(const TQV_BinReport& r) {
  uint8_t head[BinReportHeaderSize];
  r.HeaderBytes(head);
  uint8_t sum = 0;
  for (uint8_t b : head) sum = static_cast<uint8_t>(sum + b);
  for (int i = 0; i < r.GetValuesSize(); ++i) sum = static_cast<uint8_t>(sum + r.Values[i]);
  return sum;
}

// Measurement values of the types below 0x20 carry flag bits in their exponent.
double RestoreFlaggedDouble(uint64_t raw) {
  // Works on the top byte only: it clears the bits under mask 0x3C, then sets all four again when
  // bit 0x40 is clear. Example: top 0x7C becomes 0x40 and stays 0x40; top 0x3F becomes 0x03 and
  // then 0x3F.
  uint8_t top = static_cast<uint8_t>(raw >> 56);
  top &= static_cast<uint8_t>(~0x3C);
  if ((top & 0x40) == 0) top |= 0x3C;
  raw = (raw & 0x00FFFFFFFFFFFFFFull) | (uint64_t{top} << 56);
  return std::bit_cast<double>(raw);
}

// 24 characters hold the 20 digits of the largest uint64_t, so to_chars cannot fail here.
void AppendUInt(std::string& out, uint64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

}  // namespace

// Both numbers are printed as two hex digits: the checksum byte stored in Control and the byte sum
// actually found.
std::string TQV_BinReport::GetCheckSumError() const {
  const uint8_t sum = RecordByteSum(*this);
  if (sum == 0) return {};
  std::string s = "CheckSum: ";
  AppendHexNumber(s, GetCheckSum(), 2);
  s += " Sum: ";
  AppendHexNumber(s, sum, 2);
  return s;
}

std::string TQV_BinReport::HeaderToText(bool newFormat) const {
  std::string s = "Magic: " + GetMagic() + " Type: 0x";
  AppendHexNumber(s, Type, 2);
  s += " ValueCount: ";
  AppendUInt(s, ValueCount);
  // Is7020 must be tested before IsStatus. A status with a code below 0xF0 is also IsStatus, so
  // swapping the tests would label it "Status" instead of "Header".
  if (IsMessage()) {
    s += " Message: 0x";
    AppendHexNumber(s, Code, 4);
  } else if (Is7020()) {
    s += " Header: 0x";
    AppendHexNumber(s, Code, 4);
  } else if (IsStatus()) {
    s += " Status: 0x";
    AppendHexNumber(s, Code, 4);
  } else if (IsNVS()) {
    s += " NVS ";
    s += static_cast<char>(Code & 0xFF);
    s += ' ';
    AppendUInt(s, Code >> 8);
  } else {
    s += " FPGAtime: ";
    AppendUInt(s, Code);
  }
  // The counter is printed in decimal for 'r' records and for measurements in the old format;
  // everywhere else the field is shown as hex flags.
  if (Is100msCounter() || (IsMeasurement() && !newFormat)) {
    s += " 100msCounter: ";
    AppendUInt(s, CounterOrFlags);
  } else {
    s += " Flags: 0x";
    AppendHexNumber(s, CounterOrFlags, 8);
  }
  s += " CheckSum: 0x";
  AppendHexNumber(s, GetCheckSum(), 2);
  s += " UserID: 0x";
  // The raw user nibble is printed here, whereas GetUserID adds 1 to it.
  AppendHexNumber(s, (Control >> 20) & 0xF, 1);
  s += " Scrambler: 0x";
  AppendHexNumber(s, (Control >> 18) & 3, 1);
  s += " BufferPtr: 0x";
  AppendHexNumber(s, GetBufferPtr(), 5);
  return s;
}

std::string TQV_BinReport::ValuesToText() const {
  std::string s = " Values: ";
  // For messages, the payload text comes first and is followed by "=", then the hex values.
  if (IsMessage()) {
    s.append(GetPayloadBytes());
    s += '=';
  }
  // These types print each value as a 64-bit number from GetValue; all others print their 8 bytes
  // in record order. Bytes 01 00 00 00 00 00 00 00 print as 0x0000000000000001 here, and as
  // 0x0100000000000000 otherwise.
  const bool asNumber = Is7100() || IsDebug() || Is7EFF();
  for (int i = 0; i < Count(); ++i) {
    if (i) s += "; ";
    s += "0x";
    if (asNumber) AppendHexNumber(s, GetValue(i), 16);
    else AppendHex(s, std::string_view(reinterpret_cast<const char*>(Values + 8 * i), 8));
  }
  return s;
}

std::string TQV_BinReport::ToLogText(bool newFormat) const {
  if (IsEmpty()) return {};
  return HeaderToText(newFormat) + ValuesToText();
}

std::string TQV_BinReport::HeaderToShortText() const {
  // A record without the magic is dumped whole as hex. An empty record dumps as "", because
  // ToBytes returns nothing for it.
  if (!IsMagicValid()) return StrToHex(ToBytes());
  std::string s;
  AppendHex(s, std::string_view(reinterpret_cast<const char*>(Magic), 4));
  s += ' ';
  AppendHexNumber(s, Type, 2);
  s += ' ';
  AppendHexNumber(s, ValueCount, 2);
  s += ' ';
  std::string code;
  if (IsNVS()) {
    code += static_cast<char>(Code & 0xFF);
    AppendUInt(code, Code >> 8);
  } else if (IsMessage()) {
    code += 'x';
    AppendHexNumber(code, Code, 4);
  } else if (IsStatus()) {
    code += 'x';
    AppendHexNumber(code, Code, 2);
  } else {
    AppendUInt(code, Code);
  }
  // The code column is padded on the left to five characters to line up under
  // BinReportShortTextColumns; a longer code shifts the later columns.
  if (code.size() < 5) s.append(5 - code.size(), ' ');
  s += code;
  s += ' ';
  AppendHexNumber(s, CounterOrFlags, 8);
  s += ' ';
  AppendHexNumber(s, GetCheckSum(), 2);
  s += ' ';
  AppendHexNumber(s, (Control >> 20) & 0xF, 1);
  s += ' ';
  AppendHexNumber(s, (Control >> 18) & 3, 1);
  s += ' ';
  AppendHexNumber(s, GetBufferPtr(), 5);
  s += ' ';
  // 0x7EFF records show each value as its low and then its high 32-bit half, and no byte dump or
  // doubles follow.
  if (Is7EFF()) {
    for (int i = 0; i < Count(); ++i) {
      const uint64_t v = GetValue(i);
      AppendHexNumber(s, v & 0xFFFFFFFFu, 8);
      s += ' ';
      AppendHexNumber(s, v >> 32, 8);
      s += ' ';
    }
    return s;
  }
  AppendHex(s, std::string_view(reinterpret_cast<const char*>(Values), static_cast<size_t>(GetValuesSize())));
  // Types below 0x60 also get each value decoded as a double. Types below 0x20 first pass through
  // RestoreFlaggedDouble.
  if (Type < 0x60) {
    s += "   ";
    for (int i = 0; i < Count(); ++i) {
      AppendShortest(s, Type < 0x20 ? RestoreFlaggedDouble(GetValue(i)) : GetDouble(i));
      s += ' ';
    }
  }
  return s;
}

// out is cleared first, so it holds only this record. A caller that reuses one buffer keeps its
// capacity.
void TQV_BinReport::ToLegacyReport(std::string& out, bool newFormat) const {
  out.clear();
  const auto* values = reinterpret_cast<const char*>(Values);
  const auto valuesSize = static_cast<size_t>(GetValuesSize());
  auto code = [&out](uint16_t c) {
    out.push_back(static_cast<char>(c >> 8));
    out.push_back(static_cast<char>(c & 0xFF));
  };
  // The same header byte as the low byte of GetReportHeader; measurements and 0x7020 reports carry
  // it.
  const uint8_t headerByte = static_cast<uint8_t>(GetScrambler(newFormat) * 16 + (newFormat ? GetFlags() * 64 : 0));
  // For measurements, the type byte and the header byte take the place of the two code bytes, and
  // the raw values follow unchanged.
  if (IsMeasurement()) {
    out.push_back(static_cast<char>(Type));
    out.push_back(static_cast<char>(headerByte));
    out.append(values, valuesSize);
    return;
  }
  switch (Type) {
    case 'w':
      code(0x7900);
      out.append(values, valuesSize);
      return;
    case 'r': {
      code(0x7016);
      uint8_t be[4];
      // The counter goes out big-endian in 4 bytes, the same form Make7016Report builds.
      StoreBE32(be, CounterOrFlags);
      out.append(reinterpret_cast<const char*>(be), 4);
      return;
    }
    case 'p':
      code(Code);
      out.append(GetPayloadBytes());
      return;
    case 'x':
      // NVS block page 0 maps to 0x7901, pages 1..4 to 0x7902 and the 'i' record of page 5 to
      // 0x7019. Every other NVS record breaks out to the dump below.
      if (IsNVSBlock() && GetNVSPage() == 0) {
        code(0x7901);
        out.append(GetPayloadBytes());
        return;
      }
      if (IsNVSBlock() && GetNVSPage() >= 1 && GetNVSPage() <= 4) {
        code(0x7902);
        out.append(GetPayloadBytes());
        return;
      }
      if (IsNVS7019()) {
        code(0x7019);
        out.append(GetPayloadBytes());
        return;
      }
      break;
    case 's':
      if (Is7020()) {
        code(0x7020);
        out.push_back(static_cast<char>(Code & 0xFF));
        out.push_back(static_cast<char>(headerByte));
        return;
      }
      // return code(...) works because the lambda returns void; these status reports carry no data
      // after the code.
      if (IsBufferCleared()) return code(0x7022);
      if (IsTooManyUsers()) {
        code(0x7FFA);
        out += "Too many users";
        return;
      }
      if (Is7EFE()) return code(0x7EFE);
      if (Is7EFD()) return code(0x7EFD);
      if (IsTransmitBufferOverflow()) {
        code(0x7FF2);
        out += "Transmit Buffer Overflow";
        return;
      }
      break;
    case 't':
      code(0x7100);
      // Each 't' value contributes only its low 32 bits, each preceded by a space.
      for (int i = 0; i < Count(); ++i) {
        out += ' ';
        AppendHexNumber(out, GetValue(i) & 0xFFFFFFFFu, 8);
      }
      return;
    case '}':
      code(0x7EFF);
      for (int i = 0; i < Count(); ++i) {
        const uint64_t v = GetValue(i);
        out += ';';
        AppendHexNumber(out, v & 0xFFFFFFFFu, 8);
        out += ';';
        AppendHexNumber(out, v >> 32, 8);
      }
      return;
    default:
      break;
  }
  // Everything without a report of its own (NVS blocks of pages above 4 included) is shown
  // as a dump of the record from its type byte on.
  code(0x7F20);
  uint8_t head[BinReportHeaderSize];
  HeaderBytes(head);
  // The dump starts after the magic: 12 header bytes, then the value bytes, all as hex.
  AppendHex(out, std::string_view(reinterpret_cast<const char*>(head) + 4, BinReportHeaderSize - 4));
  AppendHex(out, std::string_view(values, valuesSize));
}

std::string TQV_BinReport::ToLegacyReport(bool newFormat) const {
  std::string s;
  ToLegacyReport(s, newFormat);
  return s;
}

// Six bytes: 0x70, 0x16, then the four big-endian bytes IntToBytesBE appends.
std::string Make7016Report(uint32_t value) {
  std::string s = "\x70\x16";
  s += IntToBytesBE(value);
  return s;
}

std::vector<uint8_t> Make7016ReportBytes(uint32_t value) { return StringToBytes(Make7016Report(value)); }

// ----- end of binary report record ---------------------------------------------------------


// ===== Application report record ==========================================================

namespace {

// Builds prefix + decimal number + suffix for the error texts of SetError and SetMessage.
std::string LengthText(const char* prefix, int64_t n, const char* suffix) {
  char buf[24];
  return std::string(prefix) + std::string(buf, std::to_chars(buf, buf + sizeof buf, n).ptr) + suffix;
}

// Messages with these codes are printed as text by both ToText and ToLogText.
bool IsTextMessageCode(uint16_t code) {
  return code == 0x7001 || code == 0x7022 || code == 0x7030 || code == 0x7F23 || code == 0x7F40;
}

}  // namespace

void TQV_ReportStruct::Clear() { *this = TQV_ReportStruct{}; }

// Stores kind, code and data; the caller has checked 0 <= length <= 496.
void TQV_ReportStruct::Store(TQV_ValueKind kind, uint16_t code, int32_t length, const void* bytes) {
  Kind = kind;
  ReportCode = code;
  DataLength = length;
  // memmove also copes with bytes that point into Data itself.
  if (length > 0) std::memmove(Data, bytes, static_cast<size_t>(length));
  // Nothing of an earlier report stays behind the new data, except decimals that a caller
  // may still set for a data length that leaves them room.
  const int32_t from = length <= ReportDecimalsOffset ? length : std::max(length, ReportDecimalsOffset + 24);
  std::memset(Data + from, 0, static_cast<size_t>(ReportDataSize - from));
}

void TQV_ReportStruct::SetError(TQV_ErrorCode code, std::string_view text) {
  // A text longer than 496 bytes is replaced by a note giving its length: 600 bytes becomes "Error
  // text too long (600)" with QV_Err_BadFormat.
  if (text.size() > static_cast<size_t>(ReportDataSize)) {
    const std::string t = LengthText("Error text too long (", static_cast<int64_t>(text.size()), ")");
    ErrorCode = QV_Err_BadFormat;
    // Error records keep the previous ReportCode; GetReportCode reports -1 for them instead.
    Store(TQV_ValueKind::Error, ReportCode, static_cast<int32_t>(t.size()), t.data());
    return;
  }
  ErrorCode = code;
  Store(TQV_ValueKind::Error, ReportCode, static_cast<int32_t>(text.size()), text.data());
}

void TQV_ReportStruct::SetMessage(uint16_t code, int32_t length, const void* bytes) {
  // The length is tested first, then the sign and a null pointer. 500 becomes "Message too long
  // (500)"; -1 becomes "Invalid data len -1".
  if (length > ReportDataSize) return SetError(QV_Err_BadFormat, LengthText("Message too long (", length, ")"));
  if (length < 0 || (length > 0 && bytes == nullptr))
    return SetError(QV_Err_BadFormat, LengthText("Invalid data len ", length, ""));
  Store(TQV_ValueKind::Message, code, length, bytes);
}

void TQV_ReportStruct::Set7016(uint32_t value) {
  uint8_t be[4];
  StoreBE32(be, value);
  SetMessage(0x7016, 4, be);
}

void TQV_ReportStruct::SetDoublesFromBytes(uint16_t code, int32_t length, const void* bytes) {
  // The length must be a whole number of doubles, so 20 becomes "Invalid data len 20".
  if (length < 0 || length > ReportDataSize || length % 8 != 0 || (length > 0 && bytes == nullptr))
    return SetError(QV_Err_BadFormat, LengthText("Invalid data len ", length, ""));
  Store(TQV_ValueKind::Double, code, length, bytes);
}

void TQV_ReportStruct::SetDoubles(uint16_t code, int count, const double* values) {
  // Unlike SetDoublesFromBytes, a bad count is clamped instead of turned into an error. A count of
  // 30 stores 24 values (192 bytes); a null pointer stores an empty Double record.
  count = values == nullptr ? 0 : std::clamp(count, 0, ReportMaxValues);
  Store(TQV_ValueKind::Double, code, count * 8, values);
}

void TQV_ReportStruct::SetInt32Values(uint16_t code, int count, const int32_t* values) {
  // 124 values fill all 496 bytes, so the decimals area then holds values.
  count = values == nullptr ? 0 : std::clamp(count, 0, ReportMaxInt32Values);
  Store(TQV_ValueKind::Int32, code, count * 4, values);
}

void TQV_ReportStruct::SetInt32Pairs(uint16_t code, int count, const TQV_Int32Pair* items) {
  static_assert(sizeof(TQV_Int32Pair) == 8);
  // Each pair takes 8 bytes under kind Int32, so GetValueCount reports two values per pair.
  count = items == nullptr ? 0 : std::clamp(count, 0, ReportMaxValues);
  Store(TQV_ValueKind::Int32, code, count * 8, items);
}

void TQV_ReportStruct::SetPhases(uint16_t code, int count, const TQV_Phase* phases) {
  count = phases == nullptr ? 0 : std::clamp(count, 0, ReportMaxValues);
  // 24 phases take 384 bytes, which ends exactly at the decimals offset.
  Store(TQV_ValueKind::Phase, code, count * 16, phases);
}

void TQV_ReportStruct::SetDecimals(const uint8_t decimals[24]) {
  // Writes Data bytes 384..407 whatever the kind, and leaves DataLength alone.
  std::memcpy(Data + ReportDecimalsOffset, decimals, 24);
}

void TQV_ReportStruct::ClearDecimals() { std::memset(Data + ReportDecimalsOffset, 0, 24); }

std::string TQV_ReportStruct::GetErrorText() const {
  return Kind == TQV_ValueKind::Error ? GetDataString() : std::string();
}

int32_t TQV_ReportStruct::GetReportCode() const {
  return (Kind == TQV_ValueKind::None || Kind == TQV_ValueKind::Error) ? -1 : ReportCode;
}

int TQV_ReportStruct::GetValueCount() const {
  int size = 0;
  switch (Kind) {
    case TQV_ValueKind::Phase: size = 16; break;
    case TQV_ValueKind::Double: size = 8; break;
    case TQV_ValueKind::Int32: size = 4; break;
    default: return 0;
  }
  // A length that is not a whole number of values counts as 0 values: a Double record with length
  // 20 has none.
  return Length() % size == 0 ? Length() / size : 0;
}

std::string TQV_ReportStruct::GetDataString() const {
  return std::string(reinterpret_cast<const char*>(Data), static_cast<size_t>(Length()));
}

// The first two bytes, big-endian; 0xFFFF when fewer than two bytes are present.
int32_t TQV_ReportStruct::GetDataWord() const { return Length() > 1 ? LoadBE16(Data) : 0xFFFF; }

// Every 32-bit value fits in the int64_t, so -1 can only mean fewer than 4 bytes.
int64_t TQV_ReportStruct::GetDataUInt32() const { return Length() > 3 ? int64_t{LoadBE32(Data)} : -1; }

int64_t TQV_ReportStruct::GetTimestamp() const {
  return (ReportCode == 0x7015 || ReportCode == 0x7016) ? GetDataUInt32() : -1;
}

TQV_DoubleValues TQV_ReportStruct::GetDoubles() const {
  TQV_DoubleValues v{};
  // Copies at most 192 bytes and never reads past Length(); the rest of the array stays zero.
  std::memcpy(v.data(), Data, std::min<size_t>(sizeof v, static_cast<size_t>(Length())));
  return v;
}

TQV_Int32Values TQV_ReportStruct::GetInt32Values() const {
  TQV_Int32Values v{};
  // The array holds 48 values, so an Int32 record of up to 124 values gives only its first 48.
  std::memcpy(v.data(), Data, std::min<size_t>(sizeof v, static_cast<size_t>(Length())));
  return v;
}

TQV_PhaseValues TQV_ReportStruct::GetPhases() const {
  TQV_PhaseValues v{};
  std::memcpy(v.data(), Data, std::min<size_t>(sizeof v, static_cast<size_t>(Length())));
  return v;
}

TQV_Decimals TQV_ReportStruct::GetDecimals() const {
  TQV_Decimals d{};
  std::memcpy(d.data(), Data + ReportDecimalsOffset, d.size());
  return d;
}

void TQV_ReportStruct::ToText(std::string& out, const TFormatSettings& fs) const {
  out.clear();
  const auto* data = reinterpret_cast<const char*>(Data);
  const auto len = static_cast<size_t>(Length());
  const std::string_view bytes(data, len);
  if (Kind == TQV_ValueKind::None) return;
  if (Kind == TQV_ValueKind::Error) {
    out += "ERROR ";
    out += GetErrorName(ErrorCode);
    out += ": ";
    out.append(bytes);
    return;
  }
  AppendHexNumber(out, ReportCode, 4);
  switch (Kind) {
    case TQV_ValueKind::Message: {
      // 0x7001 is the only code printed without "; " after it.
      if (ReportCode != 0x7001) out += "; ";
      const uint16_t c = ReportCode;
      if (IsTextMessageCode(c) || c == 0x7902 || c == 0x7100 || c >= 0x7FF0) {
        out.append(bytes);
      } else if (c == 0x7015 || c == 0x7016) {
        int64_t v = 0;
        // With 4 bytes the value is read as signed, so FF FF FF FE prints -2. With 2 bytes it is
        // unsigned; any other length prints 0.
        if (len == 4) v = static_cast<int32_t>(LoadBE32(Data));
        else if (len == 2) v = LoadBE16(Data);
        char buf[24];
        out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
      } else if (c == 0x7020) {
        if (len == 2) {
          out += '$';
          AppendHexNumber(out, LoadBE16(Data), 4);
        } else {
          out.append(bytes);
        }
      } else if (len == 2) {
        AppendHexNumber(out, LoadBE16(Data), 4);
      } else if (len == 4) {
        AppendHexNumber(out, LoadBE32(Data), 8);
      } else {
        AppendHex(out, bytes);
      }
      return;
    }
    case TQV_ValueKind::Phase: {
      out += ';';
      const int n = GetValueCount();
      for (int i = 0; i < n; ++i) {
        if (i) out += ';';
        TQV_Phase p;
        std::memcpy(&p, Data + 16 * i, sizeof p);
        // Each phase uses its own decimals byte. A zero byte, as left after Store, is clamped by
        // FormatPhase to 7 decimals.
        AppendPhase(out, p, Data[ReportDecimalsOffset + i], fs);
      }
      return;
    }
    case TQV_ValueKind::Double: {
      out += ';';
      const char sep = DecimalSeparatorOf(fs);
      const int n = GetValueCount();
      for (int i = 0; i < n; ++i) {
        if (i) out += ';';
        double v;
        std::memcpy(&v, Data + 8 * i, sizeof v);
        // 0x7900 and 0x7901 print the stored value with 2 or 3 decimals. Every other code prints
        // it divided by 1000 with 11 decimals, so 1500 prints as 1.5 with 11 decimals.
        if (ReportCode == 0x7900) AppendFixed(out, v, 2, 13, sep);
        else if (ReportCode == 0x7901) AppendFixed(out, v, 3, 14, sep);
        else AppendFixed(out, v / 1000, 11, 26, sep);
      }
      return;
    }
    case TQV_ValueKind::Int32: {
      out += ';';
      const int n = GetValueCount();
      for (int i = 0; i < n; ++i) {
        if (i) out += ';';
        int32_t v;
        std::memcpy(&v, Data + 4 * i, sizeof v);
        // Printed as an unsigned 8-digit hex number: -1 gives FFFFFFFF.
        AppendHexNumber(out, static_cast<uint32_t>(v), 8);
      }
      return;
    }
    default:
      return;
  }
}

std::string TQV_ReportStruct::ToText(const TFormatSettings& fs) const {
  std::string s;
  ToText(s, fs);
  return s;
}

std::string TQV_ReportStruct::ToLogText() const {
  const std::string_view bytes(reinterpret_cast<const char*>(Data), static_cast<size_t>(Length()));
  if (Kind == TQV_ValueKind::None) return {};
  if (Kind == TQV_ValueKind::Error) return "Error " + GetErrorName(ErrorCode) + ": " + std::string(bytes);
  std::string s = GetKindName();
  s += " ms=";
  s += IntToStrSep(TimeMs, '.');
  s += " header=0x";
  AppendHexNumber(s, ReportCode, 4);
  s += " len=";
  char buf[24];
  // Prints DataLength as stored, while the data use Length(). A record from elsewhere with
  // DataLength 600 shows len=600 over 496 bytes.
  s.append(buf, std::to_chars(buf, buf + sizeof buf, DataLength).ptr);
  switch (Kind) {
    case TQV_ValueKind::Message:
      // Unlike ToText, 2- and 4-byte messages always print as hex here, even for text codes,
      // because the size tests come first.
      if (bytes.size() == 2) {
        s += " 0x";
        AppendHexNumber(s, LoadBE16(Data), 4);
      } else if (bytes.size() == 4) {
        s += " 0x";
        AppendHexNumber(s, LoadBE32(Data), 8);
      } else if (IsTextMessageCode(ReportCode) || ReportCode == 0x7100 || ReportCode >= 0x7FF0) {
        s += ' ';
        s.append(bytes);
      } else {
        s += ' ';
        AppendHex(s, bytes);
      }
      break;
    case TQV_ValueKind::Phase:
      s += " Phases: ";
      for (int i = 0; i < GetValueCount(); ++i) {
        TQV_Phase p;
        std::memcpy(&p, Data + 16 * i, sizeof p);
        s += ' ';
        s += p.ToText();
      }
      break;
    case TQV_ValueKind::Double:
      s += " Doubles:";
      for (int i = 0; i < GetValueCount(); ++i) {
        double v;
        std::memcpy(&v, Data + 8 * i, sizeof v);
        s += ' ';
        AppendShortest(s, v);
      }
      break;
    case TQV_ValueKind::Int32:
      s += " Int32:  ";
      for (int i = 0; i < GetValueCount(); ++i) {
        int32_t v;
        std::memcpy(&v, Data + 4 * i, sizeof v);
        s += ' ';
        AppendHexNumber(s, static_cast<uint32_t>(v), 8);
      }
      break;
    default:
      break;
  }
  return s;
}

// ----- end of application report record ----------------------------------------------------

}  // namespace qv
