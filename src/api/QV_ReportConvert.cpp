/*
 * Turns instrument reports into semicolon-separated text lines handed to the host, or into
 * TQV_ReportStruct records. Reports arrive as 7-byte values, 8-byte ESP values, simulator doubles,
 * FPGA reports, packed blocks of several parts, or text lines. A header check comes first
 * (CheckHeader, CheckESPHeader, CheckASCIIHeader or the inline one of the FPGA and text roads); it
 * fills FState, which the value readers and message handlers then read. FChannels holds
 * per-channel state across reports, mainly the phase offsets that unwrap wrapping counters, so one
 * converter must see one source's reports in order. Archive form items only note how the next
 * report is to be read.
 */
#include "api/QV_ReportConvert.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "api/QV_Header.h"
#include "core/CommonUtils.h"
#include "core/LogUnit.h"

namespace qv {

namespace {

// Phase offsets of the 7-byte road are kept modulo 2^62: every addition in DecodePhaseValues is
// masked with this, so an offset stays below 2^62 and a downward step can be written as adding
// 2^62 minus the step.
constexpr uint64_t kMask62 = (uint64_t{1} << 62) - 1;
// Values at or beyond this size cannot be a phase or a frequency of these instruments and
// would not fit the 64-bit whole part; they take the invalid-value path.
constexpr double kValueLimit = 0x1p62;

// Reads the characters as unsigned bytes, so bytes at or above 0x80 compare and combine as
// 128..255 instead of sign-extending.
const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// 24 characters hold any 64-bit integer in decimal, sign included (at most 20 digits), so the
// conversion never runs out of room.
template <class Int>
void AppendDec(std::string& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A small text for log lines built from numbers.
struct NumText {
  // A fixed buffer, so log arguments are built without allocating when a report is converted.
  char buf[40];
  size_t len = 0;
  operator std::string_view() const { return {buf, len}; }
};
// Decimal text of an integer for the log helpers, which take string_view pieces.
template <class Int>
NumText Dec(Int v) {
  NumText t;
  t.len = static_cast<size_t>(std::to_chars(t.buf, t.buf + sizeof t.buf, v).ptr - t.buf);
  return t;
}
// Shortest round-trip decimal text of a double. Non-finite values become the words NAN, INF or
// -INF; a conversion error gives an empty text.
NumText Shortest(double v) {
  NumText t;
  if (!std::isfinite(v)) {
    const std::string_view s = std::isnan(v) ? "NAN" : v < 0 ? "-INF" : "INF";
    t.len = s.copy(t.buf, sizeof t.buf);
    return t;
  }
  auto r = std::to_chars(t.buf, t.buf + sizeof t.buf, v);
  t.len = r.ec == std::errc() ? static_cast<size_t>(r.ptr - t.buf) : 0;
  return t;
}
// Hex text of v with at least the given digits, cut to the 40 characters the buffer holds.
NumText Hex(uint64_t v, int digits) {
  std::string s;
  AppendHexNumber(s, v, digits);
  NumText t;
  t.len = std::min(s.size(), sizeof t.buf);
  std::memcpy(t.buf, s.data(), t.len);
  return t;
}

// Strips leading and trailing bytes below 0x21: spaces and every control character, CR, LF and tab
// included. An all-blank input gives an empty view.
std::string_view TrimView(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) < 0x21) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) < 0x21) s.remove_suffix(1);
  return s;
}

// Right-aligns text in width characters. A text that is already as long or longer is appended
// whole, so callers cut it first when the field must keep its width.
void AppendPadded(std::string& out, std::string_view text, size_t width) {
  if (text.size() < width) out.append(width - text.size(), ' ');
  out.append(text);
}

// Fixed notation with the given decimals; a value the buffer cannot hold (never for the
// ranges checked by the callers) gives "0".
size_t FormatFixed(char* buf, size_t size, double v, int decimals) {
  // Non-finite values are written as words here, so the fixed-notation conversion below only ever
  // sees finite values.
  if (!std::isfinite(v)) return std::string_view(std::isnan(v) ? "NAN" : v < 0 ? "-INF" : "INF").copy(buf, size);
  auto r = FixedToChars(buf, buf + size, v, decimals);
  if (r.ec != std::errc()) {
    buf[0] = '0';
    return 1;
  }
  return static_cast<size_t>(r.ptr - buf);
}

// Rewrites each '.' in place to the separator from the settings; with ',' the text "12.50" becomes
// "12,50". The length does not change.
void ReplacePoint(char* buf, size_t len, char sep) {
  for (size_t i = 0; i < len; ++i)
    if (buf[i] == '.') buf[i] = sep;
}

// Rejects NaN, infinities and magnitudes of 2^62 or more. Because of this, truncating a valid
// value and casting it to a 64-bit integer cannot overflow.
bool ValidValue(double v) { return std::isfinite(v) && std::fabs(v) < kValueLimit; }

// A phase: its whole cycles and the digits of its fraction, rounded to the decimals; a
// fraction that rounds up to 1 carries into the whole part.
struct PhaseText {
  // Whole cycles, offset included; a carry from rounding the fraction is added to it.
  uint64_t whole = 0;
  uint64_t frac = 0;  // below 10^decimals
  // Number of fraction digits, limited to 0..19 so that 10^decimals fits in 64 bits.
  int decimals = 0;
};
// frac is in [0, 1) for every caller (a value minus its whole part); anything else would show
// as a zero fraction.
PhaseText SplitPhase(uint64_t whole, double frac, int decimals) {
  PhaseText t;
  // 10^19 is the largest power of ten below 2^64, which bounds the decimals.
  t.decimals = std::clamp(decimals, 0, 19);
  TFixedDigits d;
  // For a fraction in [0, 1), rounding gives 0 or 1 as its whole part. With 3 decimals 0.9996
  // rounds to 1.000: whole grows by 1 and the fraction shows as 000. If the split fails, the
  // fraction stays 0 and whole is left as given.
  if (SplitFixedDigits(frac, t.decimals, d) && !d.Negative && d.Whole <= 1) {
    t.frac = d.Whole == 1 ? 0 : d.Fraction;
    whole += d.Whole;
  }
  t.whole = whole;
  return t;
}

// The width of a phase field: ";" and the phase right-aligned in 26 characters, its fraction
// cut so that the number takes at most 25.
constexpr size_t kPhaseFieldWidth = 27;
// Fills exactly kPhaseFieldWidth characters, writing backward from the end: fraction digits, the
// separator, then the whole digits; the rest becomes spaces and field[0] becomes ';'. fracLen is
// cut so that whole, separator and fraction take at most 25 characters. For example whole 123456
// (6 digits) with 19 decimals gives 24 - 6 = 18 fraction digits, so the fraction is divided by
// 10^1. A 20-digit whole still leaves 4 fraction digits, so fracLen is never negative.
void WritePhaseField(char* field, const PhaseText& t, char sep) {
  const int wholeLen = DecimalLength(t.whole);
  const int fracLen = std::min(t.decimals, 24 - wholeLen);
  char* p = field + kPhaseFieldWidth;
  p = WriteDigitsBackward(p, fracLen == t.decimals ? t.frac : t.frac / PowersOfTen[t.decimals - fracLen], fracLen);
  *--p = sep;
  p = WriteDecimalBackward(p, t.whole);
  std::memset(field, ' ', static_cast<size_t>(p - field));
  field[0] = ';';
}

int32_t Shift(int idx) { return idx >= 0 && idx <= 20 ? AveragingShift[idx] : 0; }
int32_t Divisor(int idx) { return idx >= 0 && idx <= 20 ? AveragingDivisor[idx] : 1; }

// Replaces the whole line of a raw-data report when RawDataAllowed is off.
constexpr std::string_view kUnsupported = "7FF0; unsupported mode";

}  // namespace

// ---- Shared pieces -----------------------------------------------------------------------------

void TChannelState::ResetPhaseData() {
  // Clears every per-channel unwrap and sign value, so the next phase of each channel is taken as
  // a first value. The decimals are left as they are.
  PhaseOffset.fill(0);
  LastValue.fill(0.0);
  RangeOrExponent.fill(0);
  Flags.fill(0);
  Negative.fill(false);
  LastRawValue.fill(0.0);
}

// The high nibble of byte 0 is the exponent; 0 stands for 16, so the range is 1..16. The low
// nibble and the next six bytes form a 52-bit mantissa, big-endian. For p[0] = 0x3A the exponent
// is 3 and 0xA gives the mantissa's top four bits. LowNibble is kept apart because
// DecodePhaseValues reads its bit 3 when it unwraps.
TSevenByteValue SplitSevenByteValue(const unsigned char* p) {
  TSevenByteValue v;
  v.Exponent = p[0] >> 4;
  if (v.Exponent == 0) v.Exponent = 16;
  v.LowNibble = p[0] & 0x0F;
  uint64_t m = v.LowNibble;
  for (int i = 1; i <= 6; ++i) m = (m << 8) | p[i];
  v.Mantissa = m;
  return v;
}

// Checks one HTB group and decodes it. Byte 0 must have its high bit set, bytes 2 and 3 must have
// it clear, and byte 1 has it set only when pos > 1. Callers count pos from the end, so only the
// last group has pos 1. a and b combine two 7-bit halves each; c is a 24-bit little-endian count.
// For example a = 3000, b = 1000 and c = 5 give (5 + 2000/2000) * 100 = 600. A zero a or b yields
// the marker -9.99, a failed check yields NaN, and results are capped at 999999999.999. Only the
// first seven bytes are read, so the eighth byte of an ESP group is ignored.
double DecodeHTBValue(const unsigned char* g, int pos) {
  const bool valid = g[0] >= 0x80 && ((g[1] >= 0x80) == (pos > 1)) && g[2] < 0x80 && g[3] < 0x80;
  if (!valid) return std::nan("");
  const int32_t a = (g[0] & 0x7F) + (g[1] & 0x7F) * 128;
  const int32_t b = (g[2] & 0x7F) + (g[3] & 0x7F) * 128;
  const int32_t c = g[4] + g[5] * 256 + g[6] * 65536;
  if (a * b == 0) return -9.99;
  const double x = (c + (a - b) / 2000.0) * 100.0;
  return std::min(x, 999999999.999);
}

// Keeps a reference to host: the host must outlive the converter.
TReportConverter::TReportConverter(TConvertSettings settings, IReportConvertHost& host)
    : FSettings(std::move(settings)), FHost(host) {}

// Returns before building the text when the log is closed, so the routines can call this for every
// report at little cost.
void TReportConverter::LogInfo(std::string_view a, std::string_view b, std::string_view c,
                               std::string_view d) {
  if (!IsLogOpen(FSettings.LoggerNo)) return;
  std::string s;
  s.reserve(a.size() + b.size() + c.size() + d.size());
  s.append(a).append(b).append(c).append(d);
  Log(FSettings.LoggerNo, s);
}

// Unlike LogInfo, the error text is built and handed to LogError whether or not the log is open.
void TReportConverter::LogErr(std::string_view a, std::string_view b, std::string_view c,
                              std::string_view d) {
  std::string s;
  s.reserve(a.size() + b.size() + c.size() + d.size());
  s.append(a).append(b).append(c).append(d);
  LogError(FSettings.LoggerNo, s);
}

// Bits 8..11 of the report code give 0..15, and bit 1 adds 14. For code 0x1302 the index is 3 + 14
// = 17; for 0x0F02 it is 29, which Shift and Divisor treat as out of range.
int TReportConverter::AveragingIndex() const {
  const uint32_t code = static_cast<uint32_t>(FState.ReportCode);
  return static_cast<int>(((code >> 8) & 0x0F) + ((code & 0x0002) ? 14 : 0));
}

// Bit 15 of a data code: counts a transmit-buffer overflow on the host and restarts its
// data/time-stamp checks.
void TReportConverter::LostData(std::string_view where) {
  FHost.AddTransmitBufferOverflow();
  FHost.ResetTimestampDataCounter();
  LogInfo(FSettings.LogPrefix, where, ": Device reports lost data -> reset data/timestamp checks");
}

// ---- Header rules ------------------------------------------------------------------------------

int32_t ParseReportCode(std::string_view line) {
  // Reads the first four characters as a hex number, either letter case, which gives 0..0xFFFF;
  // "7F2A; text" gives 0x7F2A. Fewer than four characters, or any non-hex character among them
  // (leading blanks included), throws EConvertError quoting those characters.
  int32_t code = 0;
  const std::string_view digits = line.substr(0, 4);
  if (digits.size() < 4) throw EConvertError("'" + std::string(digits) + "' is not a valid report code");
  for (const char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else throw EConvertError("'" + std::string(digits) + "' is not a valid report code");
    code = code * 16 + d;
  }
  return code;
}

// The payload is what follows the code, without one optional ';' and trimmed: "1000; 12,5" gives
// "12,5". A bad code throws before FState changes. Data codes (ReportKind up to 6) check the
// lost-data bit, and DataHeader gets the code without it.
std::string_view TReportConverter::CheckASCIIHeader(std::string_view line) {
  const int32_t code = ParseReportCode(line);
  std::string_view payload = line.substr(4);
  if (!payload.empty() && payload.front() == ';') payload.remove_prefix(1);
  payload = TrimView(payload);

  FState.ReportCode = code;
  FState.FromPackedBlock = false;
  FState.IsData = ReportKind(code) <= 6;
  if (FState.IsData && (code & 0x8000)) LostData(".CheckASCIIHeader");
  if (FState.IsData) FState.DataHeader = code & 0x7FFF;
  return payload;
}

// The ESP road's header: the first two bytes, big-endian. Codes below 0x7000 count as data here,
// without ReportKind, so a code with bit 15 set is taken as a message and no lost-data check is
// made. A report of 0 or 1 byte is the empty report 0x7000 with no payload.
std::string_view TReportConverter::CheckESPHeader(std::string_view report) {
  FState.FromPackedBlock = false;
  if (report.size() < 2) {
    // Too short to carry a code: the empty report.
    FState.ReportCode = 0x7000;
    FState.IsData = false;
    return {};
  }
  const int32_t code = LoadBE16(Bytes(report));
  FState.ReportCode = code;
  FState.IsData = code < 0x7000;
  if (FState.IsData) FState.DataHeader = code & 0x7FFF;
  return report.substr(2);
}

// Values are 8 bytes for simulator data or an ESP peer, otherwise 7. A first byte of 0xF0 or more
// marks a packed block: its low nibble plus one is the count of parts, bytes 1..2 hold the code,
// and the rest is the block. Example: 0xF2, a code and 42 bytes give PartsLeft 3 and PartLength
// 14, two 7-byte values per part. A packed report needs 3 bytes and a plain one 2; a shorter
// report becomes the empty report 0x7000 with no parts left.
std::string_view TReportConverter::CheckHeader(std::string_view report, bool eightByteValues) {
  const size_t valueSize = (eightByteValues || FSettings.Peer == TQV_PeerType::ESP) ? 8 : 7;
  std::string_view payload;
  FState.FromPackedBlock = false;
  const bool packed = !report.empty() && static_cast<unsigned char>(report[0]) >= 0xF0;
  if (report.size() < (packed ? 3u : 2u)) {
    FState.ReportCode = 0x7000;
    FState.IsData = false;
    FState.PartsLeft = 0;
    return {};
  }
  int32_t code;
  if (packed) {
    FState.FromPackedBlock = true;
    FState.PartsLeft = (static_cast<unsigned char>(report[0]) & 0x0F) + 1;
    code = LoadBE16(Bytes(report) + 1);
    // The block is copied because later calls (ProcessPackedReport, TakePackedPart) take its parts
    // after the caller's report buffer is gone. The returned payload views this copy and is valid
    // only until the block changes.
    FState.PackedBlock.assign(report.substr(3));
    // Integer division: bytes left over after equal parts stay at the end of the block and are
    // never read as a part.
    FState.PartLength = static_cast<int32_t>(FState.PackedBlock.size()) / FState.PartsLeft;
    FState.PackedDemo = eightByteValues;
    payload = FState.PackedBlock;
  } else {
    code = LoadBE16(Bytes(report));
    payload = report.substr(2);
  }
  FState.ReportCode = code;
  FState.IsData = ReportKind(code) <= 6;
  if (FState.IsData && (code & 0x8000)) LostData(".CheckHeader");
  if (FState.IsData) {
    // For a packed block the channel count is that of one part, not of the whole block.
    const size_t channels = (packed ? static_cast<size_t>(FState.PartLength) : payload.size()) / valueSize;
    if (channels > MaxReportChannels) {
      LogErr(FSettings.LogPrefix, ".CheckHeader Measured data too long, ", Dec(channels),
             " channels reported, truncated to 24 channels");
      // A packed block stays whole so that its parts keep their places; each part is read
      // with its first 24 values only.
      if (!packed) payload = payload.substr(0, MaxReportChannels * valueSize);
    }
    FState.DataHeader = code & 0x7FFF;
  }
  return payload;
}

// ---- Rules shared by the text-road routines ----------------------------------------------------

bool TReportConverter::IgnoreRule(std::string_view where) {
  // While the counter is positive, each data report is dropped and counts down; a packed report
  // also uses up one part. True tells the caller to skip the report, so nothing is written for it.
  // The counter is set by 0x7114/0x7115.
  if (FState.ignoreDataPerSecondCounter == 0) return false;
  if (--FState.ignoreDataPerSecondCounter == 0) LogInfo(FSettings.LogPrefix, where, " END ignore Data");
  if (FState.FromPackedBlock && FState.PartsLeft > 0) --FState.PartsLeft;
  return true;
}

// Data reports are counted for the per-second check only once a first time stamp has arrived, so
// the first, partial interval is not counted.
void TReportConverter::FirstDataRule(std::string_view where) {
  if (!FState.FirstDataReceived) LogInfo(FSettings.LogPrefix, where, ": FirstDataReceived");
  FState.FirstDataReceived = true;
  if (FState.FirstTimestampReceived) ++FState.dataCounter;
}

// Time stamps are counted only after data has started. LastIntervalCount keeps the count of data
// reports since the previous stamp before dataCounter restarts at zero for the next interval.
void TReportConverter::TimestampRule(uint32_t v, bool setReceivedSec, std::string_view where) {
  if (FState.FirstDataReceived) ++FState.timestampCounter;
  if (!FState.FirstTimestampReceived) {
    LogInfo(FSettings.LogPrefix, where, ": FirstTimestampReceived");
    FState.FirstTimestampReceived = true;
  }
  if (setReceivedSec) FHost.SetReceivedSec(v);
  FState.LastIntervalCount = FState.dataCounter;
  FState.dataCounter = 0;
}

// Stores the stamp's code, runs the counting rule, then lets the host check the data per second;
// the host may leave a text in CheckMessage. PreviousCheckCode is set only after the host check,
// so it holds the earlier code while the check runs.
void TReportConverter::TimestampCheck(int32_t code, uint32_t v, bool setReceivedSec, std::string_view where,
                                      bool addPrefix) {
  FState.ReportCode = code;
  TimestampRule(v, setReceivedSec, where);
  FHost.CheckDataPerSecondCounter(FState.CheckMessage, addPrefix);
  FState.PreviousCheckCode = code;
}

// v counts tenths: v = 1230 is a whole second and gives "7015; 123". Otherwise a pending check
// message is written once and cleared, else "7016; v" when Send7016 is on, else the empty report
// line "7000;".
void TReportConverter::Line7016(std::string& line, uint32_t v, bool setReceivedSec, std::string_view where) {
  TimestampCheck(0x7016, v, setReceivedSec, where, true);
  if (v % 10 == 0) {
    line.assign("7015; ");
    AppendDec(line, v / 10);
  } else if (!FState.CheckMessage.empty()) {
    line.assign(FState.CheckMessage);
    FState.CheckMessage.clear();
  } else if (FSettings.Send7016) {
    line.assign("7016; ");
    AppendDec(line, v);
  } else {
    line.assign("7000;");
  }
}

// Remembers the last stamp or data code, leaving out 0x7015 codes and any line that Line7016
// turned into a whole-second 7015 line.
void TReportConverter::UpdatePreviousCheckCode(std::string_view line) {
  if (IsTimestampOrDataReportCode(FState.ReportCode) && FState.ReportCode != 0x7015 &&
      !line.starts_with("7015; "))
    FState.PreviousCheckCode = FState.ReportCode;
}

// The echo in the log is indented by nine spaces and skipped for an empty line; the host gets the
// line even when it is empty.
void TReportConverter::EchoAndWrite(std::string& line) {
  if (FSettings.ReportLog && !line.empty() && IsLogOpen(FSettings.LoggerNo)) LogInfo("         ", line);
  FHost.WriteReportLine(line);
}

// Form used for messages without a layout of their own: the code already in line, then ": " and
// the trimmed payload.
void TReportConverter::AppendDefaultMessage(std::string& line, std::string_view payload) {
  line.append(": ").append(TrimView(payload));
}

// The instrument refused the connection because our user ID is taken: name the ID when we
// know it.
void TReportConverter::AppendUserIDInUse(std::string& line, std::string_view payload) {
  // 255 means the user ID is not known, and the device's own text is shown instead.
  const uint8_t id = FHost.UserID();
  if (id == 255) {
    AppendDefaultMessage(line, payload);
    return;
  }
  line.assign("7FFA: UserID ");
  AppendDec(line, id);
  line.append(" already in use");
}

// ---- Text road ---------------------------------------------------------------------------------

void TReportConverter::ProcessBinReport(std::string& line, std::string_view report) {
  // Chooses the ESP or the 7-byte header and readers from the configured peer.
  ProcessBinReport(line, report, FSettings.Peer == TQV_PeerType::ESP);
}

// Header check first, which sets FState. A data report may then be dropped by the ignore rule (no
// line, nothing written) or counted by the first-data rule. Then the line is built, echoed, handed
// to the host, and remembered for the next per-second check.
void TReportConverter::ProcessBinReport(std::string& line, std::string_view report, bool esp) {
  const std::string_view payload = esp ? CheckESPHeader(report) : CheckHeader(report, false);
  line.clear();
  if (FState.IsData) {
    if (IgnoreRule(".ProcessBinReport")) return;
    FirstDataRule(".ProcessBinReport");
  }
  if (esp) ProcessESPBinData(line, payload);
  else ProcessBinData(line, payload);
  EchoAndWrite(line);
  UpdatePreviousCheckCode(line);
}

// ReportKind pairs the data kinds: 0/1 phase, 2/3 frequency, 4/5 phase difference, 6 raw data. Any
// other kind appends no fields, so the line is only its code.
void TReportConverter::AppendDataFields7(std::string& line, std::string_view part) {
  switch (ReportKind(FState.ReportCode)) {
    case 0:
    case 1: ReadPhase(line, part); break;
    case 2:
    case 3: ReadFrequency(line, part); break;
    case 4:
    case 5: ReadPhaseDiff(line, part); break;
    case 6:
      if (!ReadRawData(line, part)) line.assign(kUnsupported);
      break;
    default: break;
  }
}

// The line starts with the code as four hex digits, bit 15 included. For a packed block only the
// first part is read here; it stays in the block, and ProcessPackedReport erases it before reading
// the next part. Clearing bit 15 afterwards means the lines of the following parts show the code
// without the lost-data bit.
void TReportConverter::ProcessBinData(std::string& line, std::string_view payload) {
  line.clear();
  AppendHexNumber(line, static_cast<uint32_t>(FState.ReportCode) & 0xFFFF, 4);
  if (FState.FromPackedBlock) {
    const size_t len = std::min<size_t>(static_cast<size_t>(std::max(FState.PartLength, 0)),
                                        FState.PackedBlock.size());
    const std::string_view part = std::string_view(FState.PackedBlock).substr(0, len);
    if (FState.PackedDemo) ReadDemoValues(line, part);
    else AppendDataFields7(line, part);
    if (FState.PartsLeft > 0) --FState.PartsLeft;
    FState.ReportCode &= 0x7FFF;
    return;
  }
  if (ReportKind(FState.ReportCode) <= 6) AppendDataFields7(line, payload);
  else ProcessMessage(line, payload, false);
}

// The ESP line also starts with the four-digit code. ESP reports have no packed form, and every
// kind above 6 goes to the message handler with the ESP rules.
void TReportConverter::ProcessESPBinData(std::string& line, std::string_view payload) {
  line.clear();
  AppendHexNumber(line, static_cast<uint32_t>(FState.ReportCode) & 0xFFFF, 4);
  switch (ReportKind(FState.ReportCode)) {
    case 0:
    case 1: ReadESPPhase(line, payload); break;
    case 2:
    case 3: ReadESPFrequency(line, payload); break;
    case 4:
    case 5: ReadESPPhaseDiff(line, payload); break;
    case 6:
      if (!ReadESPRawData(line, payload)) line.assign(kUnsupported);
      break;
    default: ProcessMessage(line, payload, true); break;
  }
}

// line already holds the four-digit code; each case appends its fields or replaces the line. Some
// cases also act on the host: time-stamp checks, resets, re-sync, clock state.
void TReportConverter::ProcessMessage(std::string& line, std::string_view payload, bool esp) {
  const unsigned char* b = Bytes(payload);
  const size_t len = payload.size();
  const int32_t code = FState.ReportCode;
  const std::string_view where = esp ? ".ProcessESPBinData" : ".ProcessBinData";
  const std::string& prefix = FSettings.LogPrefix;

  // Codes that ESP instruments never send in these forms take the plain message form there.
  if (esp) {
    switch (code) {
      case 0x7000: case 0x7001: case 0x7005: case 0x7016: case 0x7019: case 0x7020:
      case 0x7021: case 0x7022: case 0x7030: case 0x7040: case 0x7900: case 0x7901:
      case 0x7902: case 0x7EFF: case 0x7F21: case 0x7F23: case 0x7F51: case 0x7FF2:
      case 0x7FF8: case 0x7FF9:
        break;
      default: AppendDefaultMessage(line, payload); return;
    }
  }

  // Fixed layouts read fixed positions: a payload too short for its layout is shown as a
  // plain message instead, with none of the layout's side effects.
  auto needs = [&](size_t n) {
    if (len >= n) return true;
    AppendDefaultMessage(line, payload);
    return false;
  };
  // Big-endian 16-bit word at offset i; each caller's needs() covers i + 2.
  auto word = [&](size_t i) { return LoadBE16(b + i); };

  switch (code) {
    case 0x7000: line.push_back(';'); break;
    case 0x7001: {
      std::string_view version = payload;
      if (esp) {
        line.append(version).append(" / SW: ").append(FSettings.LibraryVersion);
      } else {
        // Keeps the version text up to "User" and one more character: "V1.2 User3 extra" becomes
        // "V1.2 User3".
        const size_t pos = version.find("User");
        if (pos != std::string_view::npos) version = version.substr(0, std::min(version.size(), pos + 5));
        line.append(version).append(" / ").append(FSettings.LibraryVersion);
      }
      FHost.UpdateIsHTBonly();
      break;
    }
    case 0x7002:
      if (!needs(2)) break;
      line.append("; $");
      AppendHexNumber(line, word(0), 4);
      break;
    case 0x7003: line.append("; Block done"); break;
    case 0x7004:
      if (!needs(4)) break;
      line.append("; $");
      AppendHexNumber(line, word(0), 4);
      line.append(", $");
      AppendHexNumber(line, word(2), 4);
      break;
    case 0x7005:
      if (!needs(3)) break;
      line.append("; $");
      // Three bytes read as one 24-bit big-endian value.
      AppendHexNumber(line, (uint32_t{b[0]} << 16) | (uint32_t{b[1]} << 8) | b[2], 6);
      break;
    case 0x7015: {
      if (!needs(4)) break;
      const uint32_t v = LoadBE32(b);
      // The stamp's line replaces the code written before, and the host's received second is set
      // from it.
      TimestampCheck(code, v, true, where, true);
      line.assign("7015; ");
      AppendDec(line, v);
      break;
    }
    case 0x7016:
      if (!needs(4)) break;
      Line7016(line, LoadBE32(b), true, esp ? std::string_view(".ProcessESPBinReport") : where);
      break;
    case 0x7019:
      if (!needs(4)) break;
      line.append("; $");
      // Unlike the other words, these four bytes are read little-endian.
      AppendHexNumber(line, uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24),
                8);
      break;
    case 0x7020:
      if (!needs(2)) break;
      line.append("; $");
      AppendHexNumber(line, word(0), 4);
      FHost.ResetTimestampDataCounter();
      LogInfo(prefix, esp ? "ProcessESPBinData" : "ProcessBinData",
              ": header changed -> reset data/timestamp checks");
      break;
    case 0x7021:
      // The line is cleared, so the host gets an empty line for this report.
      line.clear();
      LogInfo(prefix, where, " Do NOT report ChannelSelection data to app");
      break;
    case 0x7022:
      line.append("; Buffer cleared");
      FHost.ResetTimestampDataCounter();
      LogInfo(prefix, where, ": receive buffer cleared -> reset data/timestamp checks");
      break;
    case 0x7030:
      FScratch.clear();
      FHost.ConnectedUsersToText(FScratch, payload);
      line.append("; Connected users:").append(FScratch);
      break;
    case 0x7040: line.assign("7040; ").append(payload); break;
    case 0x7055:
      if (!needs(15)) break;
      line.append("; $");
      AppendHexNumber(line, b[0], 2);
      // One byte, then seven big-endian words at offsets 1, 3, ... 13, which is why 15 bytes are
      // needed.
      for (size_t i = 1; i < 15; i += 2) {
        line.append("; $");
        AppendHexNumber(line, word(i), 4);
      }
      break;
    case 0x7114:
    case 0x7115: {
      // These reports never show a line. When the stamp equals the host's received second, that
      // second is being sent again, so its data reports are ignored: as many as dataCounter holds,
      // or SavedDataCount when nothing was counted yet.
      line.clear();
      if (len < 4) break;
      const uint32_t v = LoadBE32(b);
      if (FHost.GetReceivedSec() == v) {
        if (FState.dataCounter == 0) FState.dataCounter = FState.SavedDataCount;
        FState.ignoreDataPerSecondCounter = FState.dataCounter;
      }
      if (FState.ignoreDataPerSecondCounter > 0) {
        if (code == 0x7114)
          LogInfo(prefix, where, " START ignore Data");
        else
          LogInfo(prefix, where, " START ignore Data, ignoreDataPerSecondCounter=",
                  Dec(FState.ignoreDataPerSecondCounter));
      }
      break;
    }
    case 0x7900: AppendHTBLine(line, payload, esp); break;
    case 0x7901: {
      FScratch.clear();
      FHost.BinValuesToText(FScratch, payload, FSettings.CalibrationFactor);
      // The host's text uses '.', so the separator from the settings is put in afterwards.
      ReplacePoint(FScratch.data(), FScratch.size(), Sep());
      line.append(";").append(FScratch);
      break;
    }
    case 0x7902:
      FScratch.clear();
      FHost.Check7902Report(FScratch, payload);
      // The host's text becomes the whole line, the code included.
      line.assign(FScratch);
      break;
    case 0x79A0:
      if (!needs(11)) break;
      line.append("; $");
      AppendHexNumber(line, b[0], 2);
      line.append("; $");
      AppendHexNumber(line, word(1), 4);
      line.append("; $");
      // 32-bit big-endian words at offsets 3 and 7 follow a byte and a word: 11 bytes in all.
      AppendHexNumber(line, LoadBE32(b + 3), 4);
      line.append("; $");
      AppendHexNumber(line, LoadBE32(b + 7), 4);
      break;
    case 0x7ADC:
      // Every payload byte as two hex digits after a space; an empty payload leaves the code
      // alone.
      for (unsigned char c : payload) {
        line.push_back(' ');
        AppendHexNumber(line, c, 2);
      }
      break;
    case 0x7ADD:
      if (!needs(16)) break;
      line.push_back(' ');
      // The first four bytes run together as eight hex digits; six pairs of bytes follow, each
      // pair after a space.
      for (int i = 0; i < 4; ++i) AppendHexNumber(line, b[i], 2);
      for (size_t i = 4; i < 16; i += 2) {
        line.push_back(' ');
        AppendHexNumber(line, b[i], 2);
        AppendHexNumber(line, b[i + 1], 2);
      }
      break;
    case 0x7D1A:
      if (!needs(2)) break;
      line.append("; $");
      AppendHexNumber(line, word(0), 4);
      break;
    case 0x7E1A:
      if (!needs(11)) break;
      line.append("; $");
      AppendHexNumber(line, b[0], 2);
      line.append("=$");
      AppendHexNumber(line, b[2], 2);
      line.append(": $");
      AppendHexNumber(line, word(3), 4);
      // Byte 0, byte 2, then big-endian words at offsets 3, 5, 7 and 9, so 11 bytes are needed.
      for (size_t i = 5; i <= 9; i += 2) {
        line.append("; $");
        AppendHexNumber(line, word(i), 4);
      }
      break;
    case 0x7E1B:
      if (!needs(10)) break;
      line.append("; $");
      AppendHexNumber(line, b[0], 2);
      // Words at 1, 3, 5 and 8; the last ends at byte 10.
      for (size_t i : {1u, 3u, 5u, 8u}) {
        line.append("; $");
        AppendHexNumber(line, word(i), 4);
      }
      break;
    case 0x7EFF: line.append(payload); break;
    case 0x7F21:
      FHost.ResetTimestampDataCounter();
      LogInfo(prefix, where, ": 7F21 Data loss  -> reset data/timestamp checks");
      if (esp) line.append(": ").append(payload);
      break;
    case 0x7F23:
      line.append("; Receive Buffer cleared after buffer overflow");
      FHost.ResetTimestampDataCounter();
      LogInfo(prefix, where, ": receive buffer cleared  -> reset data/timestamp checks");
      break;
    case 0x7F51:
      AppendDefaultMessage(line, payload);
      FHost.ResetTimestampDataCounter();
      FHost.ReSync();
      LogInfo(prefix, where, ": Re-Sync -> reset data/timestamp checks");
      break;
    case 0x7FF2:
      // On the 7-byte road this exact text is only logged; any other 7FF2 resets the checks. Both
      // show the payload.
      if (!esp && payload == "Scrambler in use!") {
        LogInfo(prefix, where, ": Scrambler in use");
      } else {
        FHost.ResetTimestampDataCounter();
        LogInfo(prefix, where, ": receive input data overrun -> reset data/timestamp checks");
      }
      line.append(": ").append(payload);
      break;
    case 0x7FF8:
    case 0x7FF9:
      AppendDefaultMessage(line, payload);
      // 7FF9 sets the reference-clock error and 7FF8 clears it.
      FHost.SetReferenceClockError(code == 0x7FF9);
      break;
    case 0x7FFA: AppendUserIDInUse(line, payload); break;
    default: AppendDefaultMessage(line, payload); break;
  }
}

// Groups are 7 bytes, or 8 for ESP. HTBMode 0 picks by length: a payload shorter than one group
// (plus one byte for ESP) is a single short value (mode 1), anything else is a list of groups
// (mode 2).
void TReportConverter::AppendHTBLine(std::string& line, std::string_view payload, bool esp) {
  const size_t group = esp ? 8 : 7;
  const size_t len = payload.size();
  const unsigned char* b = Bytes(payload);
  const std::string_view where = esp ? ".ProcessESPBinData" : ".ProcessBinData";
  int mode = FSettings.HTBMode;
  if (mode == 0) mode = len < group + (esp ? 1 : 0) ? 1 : 2;
  // Only a device that has no time stamp yet is given one: a later 0x7114/0x7115 still has
  // to find the instrument's own time-stamp value there.
  if (FHost.GetReceivedSec() == 0) FHost.SetReceivedSec(1);

  // Each value takes 13 characters, right-aligned with two decimals, and is followed by ';'.
  auto appendField = [&](double x) {
    char buf[48];
    size_t n = FormatFixed(buf, sizeof buf, x, 2);
    ReplacePoint(buf, n, Sep());
    AppendPadded(line, {buf, n}, 13);
    line.push_back(';');
  };

  if (mode == 1) {
    // A short value needs exactly 6 bytes, 8 on ESP; any other length gives an empty line.
    if (len != group - 1 + (esp ? 1 : 0)) {
      line.clear();
      return;
    }
    // a takes 12 bits from byte 0 and the low nibble of byte 1, bb the high nibble of byte 1 and
    // byte 2, and c is 24 bits little-endian. Bytes D0 07 00 01 00 00 give a = 2000, bb = 0, c =
    // 1, so (1 + 1) * 100 = 200 and the line "7900; " plus "200.00" padded and ';'.
    const int32_t a = b[0] + (b[1] & 0x0F) * 256;
    const int32_t bb = (b[1] >> 4) + b[2] * 16;
    const int32_t c = b[3] + b[4] * 256 + b[5] * 65536;
    const double x = std::min((c + (a - bb) / 2000.0) * 100.0, 999999999.999);
    line.append("; ");
    appendField(x);
    return;
  }

  // At least one 7-byte group, or two 8-byte groups on ESP.
  if (len < (esp ? 16u : 7u)) {
    line.clear();
    return;
  }
  // Once HTB data has been received, a sync error turns the line into 7F90 and sets that code.
  // Before that the first error is only logged and false is returned, so the caller decides what
  // to keep.
  auto syncError = [&](std::string_view detail, std::string_view bytes) {
    if (FState.HTBDataReceived) {
      FState.ReportCode = 0x7F90;
      line.assign("7F90: Sync Error with HTB data");
      return true;
    }
    LogInfo(FSettings.LogPrefix, where, detail, ByteStringToHex(bytes));
    return false;
  };
  const size_t n = len / group;
  // A length that does not divide into whole groups, or more than MaxReportChannels groups, is a
  // sync error; before HTB data it gives an empty line.
  if (len % group != 0 || n > MaxReportChannels) {
    if (!syncError(": ignore first 7900 SyncError (Length): ", payload)) line.clear();
    return;
  }
  double values[MaxReportChannels];
  size_t good = 0;
  // Decoding stops at the first bad group. Before HTB data the groups decoded before it are still
  // shown.
  for (size_t k = 0; k < n; ++k) {
    const double v = DecodeHTBValue(b + k * group, static_cast<int>(n - k));
    if (std::isnan(v)) {
      if (syncError(": ignore first 7900 SyncError ", payload.substr(k * group, group))) return;
      break;
    }
    values[good++] = v;
  }
  if (good == 0) {
    line.clear();
    return;
  }
  line.push_back(';');
  // Groups are shown in reverse order: the last group of the payload comes first.
  for (size_t k = good; k > 0; --k) appendField(values[k - 1]);
}

// Called for each following part of a packed block, after CheckHeader stored it. It erases the
// part read last time, then reads the new front part. The ignore counter is used up here directly
// rather than through IgnoreRule, which would count the part a second time. The line goes to the
// host without echo and without updating PreviousCheckCode. Once the block is empty, the part is
// empty and the line is only the code.
void TReportConverter::ProcessPackedReport(std::string& line) {
  line.clear();
  const size_t drop = std::min<size_t>(static_cast<size_t>(std::max(FState.PartLength, 0)),
                                       FState.PackedBlock.size());
  FState.PackedBlock.erase(0, drop);
  if (FState.PartsLeft > 0) --FState.PartsLeft;
  FState.ReportCode &= 0x7FFF;
  if (FState.ignoreDataPerSecondCounter > 0) {
    if (--FState.ignoreDataPerSecondCounter == 0)
      LogInfo(FSettings.LogPrefix, ".ProcessPackedReport END ignore Data");
    return;
  }
  FirstDataRule(".ProcessPackedReport");
  AppendHexNumber(line, static_cast<uint32_t>(FState.ReportCode), 4);
  const size_t len = std::min<size_t>(static_cast<size_t>(std::max(FState.PartLength, 0)),
                                      FState.PackedBlock.size());
  const std::string_view part = std::string_view(FState.PackedBlock).substr(0, len);
  if (FState.PackedDemo) ReadDemoValues(line, part);
  else AppendDataFields7(line, part);
  FHost.WriteReportLine(line);
}

void TReportConverter::ProcessDemoReport(std::string& line, std::string_view report) {
  line.clear();
  // A report starting with the text "7902" is already a line and is handed on unchanged.
  if (report.starts_with("7902")) {
    line.assign(report);
    FHost.WriteReportLine(line);
    return;
  }
  // Simulator values are 8-byte doubles, so the header is read with 8-byte values.
  const std::string_view payload = CheckHeader(report, true);
  if (FState.IsData) {
    if (IgnoreRule(".ProcessDemoReport")) return;
    FirstDataRule(".ProcessDemoReport");
  }
  const int32_t code = FState.ReportCode;
  AppendHexNumber(line, static_cast<uint32_t>(code) & 0xFFFF, 4);
  const unsigned char* b = Bytes(payload);
  const std::string& prefix = FSettings.LogPrefix;
  if (FState.FromPackedBlock) {
    // PackedDemo is set by this header check, so ProcessBinData reads the first part as doubles.
    ProcessBinData(line, payload);
  } else if (ReportKind(code) <= 6) {
    ReadDemoValues(line, payload);
  } else {
    switch (code) {
      case 0x7000: line.push_back(';'); break;
      case 0x7001: line.append(TrimView(payload)).append(" / ").append(FSettings.LibraryVersion); break;
      case 0x7015: {
        if (payload.size() < 4) {
          AppendDefaultMessage(line, payload);
          break;
        }
        const uint32_t v = LoadBE32(b);
        // Unlike the device roads, the simulator's stamp does not set the host's received second.
        TimestampCheck(code, v, false, ".ProcessDemoReport", true);
        line.assign("7015; ");
        AppendDec(line, v);
        break;
      }
      case 0x7016:
        if (payload.size() < 4) {
          AppendDefaultMessage(line, payload);
          break;
        }
        Line7016(line, LoadBE32(b), false, ".ProcessDemoReport");
        break;
      case 0x7020:
        if (payload.size() < 2) {
          AppendDefaultMessage(line, payload);
          break;
        }
        line.append("; $");
        AppendHexNumber(line, LoadBE16(b), 4);
        FHost.ResetTimestampDataCounter();
        LogInfo(prefix, ".ProcessDemoReport: header changed -> reset data/timestamp checks");
        break;
      case 0x7022:
        line.append("; Buffer cleared");
        FHost.ResetTimestampDataCounter();
        LogInfo(prefix, ".ProcessDemoReport:receive buffer cleared -> reset data/timestamp checks");
        break;
      case 0x7900: ReadDemoValues(line, payload); break;
      case 0x7901:
        FScratch.clear();
        FHost.BinValuesToText(FScratch, payload, FSettings.CalibrationFactor);
        ReplacePoint(FScratch.data(), FScratch.size(), Sep());
        line.append(";").append(FScratch);
        break;
      case 0x7F23:
        line.append("; Receive Buffer cleared after buffer overflow");
        FHost.ResetTimestampDataCounter();
        LogInfo(prefix, ".ProcessDemoReport: receive buffer cleared -> reset data/timestamp checks");
        break;
      case 0x7FFA: AppendUserIDInUse(line, payload); break;
      default:
        // Codes in DemoCodeOnly keep only their four-digit code; every other unknown code gets its
        // text.
        if (!DemoCodeOnly(code)) AppendDefaultMessage(line, payload);
        break;
    }
  }
  FHost.WriteReportLine(line);
  if (IsTimestampOrDataReportCode(FState.ReportCode) && FState.ReportCode != 0x7015)
    FState.PreviousCheckCode = FState.ReportCode;
}

void TReportConverter::ProcessFPGAReport(std::string& line, std::string_view report) {
  line.clear();
  const std::string& prefix = FSettings.LogPrefix;
  // A report shorter than two bytes is taken as the empty report 0x7000.
  const int32_t code = report.size() >= 2 ? LoadBE16(Bytes(report)) : 0x7000;
  FState.ReportCode = code;
  FState.FromPackedBlock = false;
  FState.IsData = ReportKind(code) <= 6;
  if (FState.IsData) {
    if (code & 0x8000) {
      FHost.AddTransmitBufferOverflow();
      FHost.ResetTimestampDataCounter();
      LogInfo(prefix, ".ProcessFPGAReport: Device reports lost data  -> reset data/timestamp checks");
    }
    FState.DataHeader = code & 0x7FFF;
    if (IgnoreRule(".ProcessFPGAReport")) return;
    FirstDataRule(".ProcessFPGAReport");
    // The converter gets the whole report, code bytes included, and the code with bit 0 cleared.
    ConvertFpgaPhaseData(line, FSettings.FormatSettings, report, static_cast<uint16_t>(code & 0xFFFE));
  } else {
    // FromPackedBlock was cleared above, so ProcessBinData formats this as a single report.
    ProcessBinData(line, report.size() >= 2 ? report.substr(2) : std::string_view{});
  }
  EchoAndWrite(line);
  if (IsTimestampOrDataReportCode(FState.ReportCode) && FState.ReportCode != 0x7015)
    FState.PreviousCheckCode = FState.ReportCode;
}

// Bookkeeping only: the line is already text and nothing is written here. An empty line is
// skipped; a malformed code throws from ParseReportCode before any state changes. Data lines are
// counted but never ignored, and stamp lines run the per-second check with the value 0 and without
// setting the received second.
void TReportConverter::ProcessTxtReport(std::string_view line) {
  if (line.empty()) return;
  const std::string_view where = ".ProcessTxtReport";
  const std::string& prefix = FSettings.LogPrefix;
  const int32_t code = ParseReportCode(line);
  FState.ReportCode = code;
  FState.FromPackedBlock = false;
  FState.IsData = ReportKind(code) <= 6;
  if (FState.IsData) {
    if (code & 0x8000) LostData(where);
    FState.DataHeader = code & 0x7FFF;
    FirstDataRule(where);
    if (FState.FirstTimestampReceived) LogInfo(prefix, where, ": dataCounter=", Dec(FState.dataCounter));
  }
  switch (code) {
    case 0x7001: FHost.UpdateIsHTBonly(); break;
    case 0x7015:
      TimestampCheck(code, 0, false, where, true);
      if (FState.FirstDataReceived) LogInfo(prefix, where, ": timestampCounter=", Dec(FState.timestampCounter));
      break;
    case 0x7020:
      FHost.ResetTimestampDataCounter();
      LogInfo("ProcessTxtReport: header changed -> reset data/timestamp checks");
      break;
    case 0x7022:
    case 0x7F23:
      FHost.ResetTimestampDataCounter();
      LogInfo("ProcessTxtReport: receive buffer cleared -> reset data/timestamp checks");
      break;
    case 0x7F51:
      FHost.ResetTimestampDataCounter();
      FHost.ReSync();
      LogInfo("ProcessTxtReport: Re-Sync -> reset data/timestamp checks");
      break;
    case 0x7FF2:
      FHost.ResetTimestampDataCounter();
      LogInfo(prefix, where, ": receive input data overrun -> reset data/timestamp checks");
      break;
    case 0x7FF8:
      FHost.SetReferenceClockError(false);
      LogInfo("ProcessTxtReport: Reference Clock Ok");
      break;
    case 0x7FF9:
      FHost.SetReferenceClockError(true);
      LogInfo("ProcessTxtReport: Reference Clock Error");
      break;
    default: break;
  }
  // A line of a text source is what its source delivered: its 100 ms stamps were checked
  // there. Here the seconds mark the intervals (a source without Send7016 sends no others),
  // so a 100 ms stamp line is neither a stamp nor a measurement of the check.
  if (IsTimestampOrDataReportCode(code) && code != 0x7015 && code != 0x7016) FState.PreviousCheckCode = code;
}

// ---- Archive items -----------------------------------------------------------------------------

std::string_view ArchiveFormItem(TArchiveForm form) {
  // A form item is three bytes: the big-endian code 0x7FA8 and one letter.
  static constexpr char kEsp[] = {'\x7F', '\xA8', 'E'};
  static constexpr char kDemo[] = {'\x7F', '\xA8', 'D'};
  static constexpr char kFpga[] = {'\x7F', '\xA8', 'F'};
  static constexpr char kText[] = {'\x7F', '\xA8', 'T'};
  static constexpr char kTextPart[] = {'\x7F', '\xA8', 'P'};
  switch (form) {
    case TArchiveForm::Esp: return {kEsp, 3};
    case TArchiveForm::Demo: return {kDemo, 3};
    case TArchiveForm::Fpga: return {kFpga, 3};
    case TArchiveForm::Text: return {kText, 3};
    case TArchiveForm::TextPart: return {kTextPart, 3};
    // Seven and Unknown have no item and give an empty view.
    default: return {};
  }
}

// Only a report of exactly three bytes with the form code is an item. '7' is recognised here,
// although ArchiveFormItem writes no item for Seven.
TArchiveForm ArchiveFormOfReport(std::string_view report) {
  if (report.size() != 3 || LoadBE16(Bytes(report)) != ArchiveFormCode) return TArchiveForm::Unknown;
  switch (report[2]) {
    case 'E': return TArchiveForm::Esp;
    case 'D': return TArchiveForm::Demo;
    case 'F': return TArchiveForm::Fpga;
    case '7': return TArchiveForm::Seven;
    case 'T': return TArchiveForm::Text;
    case 'P': return TArchiveForm::TextPart;
    default: return TArchiveForm::Unknown;
  }
}

TArchiveForm GuessArchiveForm(std::string_view report) {
  // Hour files of earlier versions hold no form items. 7-byte fields read as they always did;
  // values that only 8 bytes divide are an ESP instrument's (a simulator's cannot be told
  // from them), and an HTB report whose 8-byte groups are no HTB groups holds Doubles.
  if (report.size() < 2 || static_cast<unsigned char>(report[0]) >= 0xF0) return TArchiveForm::Seven;
  const int32_t code = LoadBE16(Bytes(report));
  const std::string_view payload = report.substr(2);
  const size_t n = payload.size();
  const bool data = ReportKind(code) <= 6;
  // A 16-byte data payload divides by 8 and not by 7, so it is taken as ESP. A 56-byte payload
  // divides by both and stays Seven. Messages other than HTB, and packed reports, also stay Seven.
  if ((!data && code != 0x7900) || n == 0 || n % 7 == 0 || n % 8 != 0) return TArchiveForm::Seven;
  if (data) return TArchiveForm::Esp;
  const size_t groups = n / 8;
  // For HTB, one group that fails the HTB check means the 8-byte groups hold simulator doubles.
  for (size_t k = 0; k < groups; ++k)
    if (std::isnan(DecodeHTBValue(Bytes(payload) + k * 8, static_cast<int>(groups - k)))) return TArchiveForm::Demo;
  return TArchiveForm::Esp;
}

TArchiveForm TReportConverter::TakeArchiveForm(std::string_view report) {
  // A noted form is used only once: it is reset to Unknown, so a later report without an item is
  // guessed again.
  const TArchiveForm noted = std::exchange(FArchiveForm, TArchiveForm::Unknown);
  // A time stamp is stored in the archive's own form whatever the source.
  if (report.size() >= 2 && LoadBE16(Bytes(report)) == 0x7015) return TArchiveForm::Seven;
  return noted != TArchiveForm::Unknown ? noted : GuessArchiveForm(report);
}

void TReportConverter::ProcessArchiveItem(std::string& line, std::string_view report) {
  line.clear();
  // An item writes no line; it only notes how the next report is to be read.
  if (const TArchiveForm form = ArchiveFormOfReport(report); form != TArchiveForm::Unknown) {
    FArchiveForm = form;
    return;
  }
  switch (TakeArchiveForm(report)) {
    case TArchiveForm::Demo: ProcessDemoReport(line, report); break;
    case TArchiveForm::Esp: ProcessBinReport(line, report, true); break;
    case TArchiveForm::Fpga: ProcessFPGAReport(line, report); break;
    // Seven, Text, TextPart and Unknown all take the 7-byte road.
    default: ProcessBinReport(line, report, false); break;
  }
}

// ---- Value readers -----------------------------------------------------------------------------

void TReportConverter::ReadESPPhase(std::string& line, std::string_view payload) {
  // Each value is an 8-byte little-endian word. Bits 2..5 of its top byte carry a range r, and
  // these bits are rewritten from bit 6 (cleared when bit 6 is set, set otherwise) so that the
  // word reads as the double. The fields are written in place after resizing the line by
  // kPhaseFieldWidth per channel.
  const size_t n = std::min<size_t>(payload.size() / 8, MaxReportChannels);
  const char sep = Sep();
  const size_t start = line.size();
  line.resize(start + n * kPhaseFieldWidth);
  for (size_t i = 0; i < n; ++i) {
    uint64_t raw = LoadLE64(Bytes(payload) + i * 8);
    unsigned top = static_cast<unsigned>(raw >> 56);
    const unsigned r = (top >> 2) & 0x0F;
    top = (top & 0x40) ? (top & ~0x3Cu) : (top | 0x3Cu);
    raw = (raw & 0x00FFFFFFFFFFFFFFull) | (uint64_t{top} << 56);
    double value = std::bit_cast<double>(raw);

    uint64_t whole = 0;
    double frac = 0.0;
    // An invalid value is shown as 0 with a log line; the channel's LastRawValue and offset stay
    // as they were.
    if (!ValidValue(value)) {
      LogErr("ReadESPPhase[", Dec(i + 1), "] invalid Phase");
    } else {
      if (value < 0) {
        LogErr("ReadESPPhase[", Dec(i + 1), "] Double < 0 =", Shortest(value));
        value = 0.0;
      }
      const double w = std::trunc(value);
      frac = value - w;
      whole = static_cast<uint64_t>(static_cast<int64_t>(w));
      const uint64_t step = ESPUnwrapStep(r);
      // A raw value below the last one means the counter wrapped, and the offset grows by the step
      // for range r. Only channel 1 logs the wrap.
      if (FChannels.LastRawValue[i] > value) {
        if (i == 0 && IsLogOpen(FSettings.LoggerNo))
          LogInfo("ReadESPPhase[1] Overflow old=", Shortest(FChannels.LastRawValue[i]), " new=",
                  std::string(Shortest(value)) + " Mask=" + std::string(Hex(step, 10)));
        FChannels.PhaseOffset[i] += step;
      }
      whole += FChannels.PhaseOffset[i];
      FChannels.LastRawValue[i] = value;
    }
    // The decimals and range are updated even for an invalid value.
    FChannels.Decimals[i] = ESPDecimals[r];
    FChannels.RangeOrExponent[i] = static_cast<int32_t>(r);

    WritePhaseField(line.data() + start + i * kPhaseFieldWidth, SplitPhase(whole, frac, ESPDecimals[r]), sep);
  }
}

namespace {
// Fixed text of an ESP frequency or phase difference: cut to 25, right-aligned in 26.
void AppendESPFixedField(std::string& line, double v, int decimals, char sep) {
  // Cuts the text to its first 25 characters, so digits are lost at the right; the field is ';'
  // and 26 characters.
  char buf[64];
  size_t n = FormatFixed(buf, sizeof buf, v, decimals);
  ReplacePoint(buf, n, sep);
  n = std::min<size_t>(n, 25);
  line.push_back(';');
  AppendPadded(line, {buf, n}, 26);
}
}  // namespace

// The range sits in the same top-byte bits as for phases, but the double is read without rewriting
// them and shown divided by 1000. An invalid value is shown as 0.
void TReportConverter::ReadESPFrequency(std::string& line, std::string_view payload) {
  const size_t n = std::min<size_t>(payload.size() / 8, MaxReportChannels);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t raw = LoadLE64(Bytes(payload) + i * 8);
    const unsigned r = static_cast<unsigned>(raw >> 58) & 0x0F;
    double v = std::bit_cast<double>(raw) / 1000.0;
    if (!ValidValue(v)) {
      LogErr("ReadESPFrequency[", Dec(i + 1), "] invalid value");
      v = 0.0;
    }
    FChannels.Decimals[i] = ESPDecimals[r];
    AppendESPFixedField(line, v, ESPDecimals[r], Sep());
  }
}

void TReportConverter::ReadESPPhaseDiff(std::string& line, std::string_view payload) {
  const size_t n = std::min<size_t>(payload.size() / 8, MaxReportChannels);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t raw = LoadLE64(Bytes(payload) + i * 8);
    const unsigned r = static_cast<unsigned>(raw >> 58) & 0x0F;
    double v = std::bit_cast<double>(raw);
    if (!ValidValue(v)) {
      LogErr("ReadESPPhaseDiff[", Dec(i + 1), "] invalid value");
      v = 0.0;
    }
    FChannels.Decimals[i] = ESPDecimals[r];
    FChannels.RangeOrExponent[i] = static_cast<int32_t>(r);
    AppendESPFixedField(line, v, ESPDecimals[r], Sep());
  }
}

// Three 16-bit little-endian words per 8-byte value, written in reverse order of position: bytes
// 4-5, 2-3, then 0-1. Bytes 6-7 are not shown.
bool TReportConverter::ReadESPRawData(std::string& line, std::string_view payload) {
  if (!FSettings.RawDataAllowed) return false;
  const size_t n = std::min<size_t>(payload.size() / 8, MaxReportChannels);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char* p = Bytes(payload) + i * 8;
    line.append("; ");
    AppendHexNumber(line, p[4] + p[5] * 256u, 4);
    line.push_back(',');
    AppendHexNumber(line, p[2] + p[3] * 256u, 4);
    line.push_back(',');
    AppendHexNumber(line, p[0] + p[1] * 256u, 4);
  }
  return true;
}

// g = mantissa * 2^(E-35), shifted and divided when bit 12 of the code marks averaging. The
// mantissa is below 2^52, so g stays below 2^(E+17), and a counter that wraps at one exponent
// moves by exactly that much. Example: E = 3 and mantissa 2^40 give g = 2^8 = 256. The offset is
// adjusted only when the channel already had a positive value; the new value, exponent and flags
// are stored either way.
int TReportConverter::DecodePhaseValues(std::string_view payload) {
  const int n = static_cast<int>(std::min<size_t>(payload.size() / 7, MaxReportChannels));
  const bool averaging = (FState.ReportCode & 0x1000) != 0;
  const int idx = AveragingIndex();
  for (int i = 0; i < n; ++i) {
    const TSevenByteValue sv = SplitSevenByteValue(Bytes(payload) + i * 7);
    const int E = sv.Exponent;
    const double m = static_cast<double>(sv.Mantissa);
    const double g = averaging ? std::ldexp(m, E - 35 + Shift(idx)) / Divisor(idx) : std::ldexp(m, E - 35);
    uint64_t& offset = FChannels.PhaseOffset[i];
    const double last = FChannels.LastValue[i];
    const int lastE = FChannels.RangeOrExponent[i];
    if (last > 0) {
      const uint64_t up16 = uint64_t{1} << (E + 16);
      const uint64_t up17 = uint64_t{1} << (E + 17);
      const uint64_t up18 = uint64_t{1} << (E + 18);
      // One exponent up: a smaller value wrapped, so 2^(E+16), the previous exponent's range, is
      // added. A value beyond last + 2^(E+16) had not wrapped, so that amount is taken back modulo
      // 2^62.
      if (lastE + 1 == E) {
        if (g < last) offset = (offset + up16) & kMask62;
        else if (g > last + std::ldexp(1.0, E + 16)) offset = (offset + (uint64_t{1} << 62) - up16) & kMask62;
      } else if (lastE == E + 1 && g < last) {
        const bool curBit3 = (sv.LowNibble & 0x08) != 0;
        switch (FChannels.Flags[i] & 0x0C) {
          case 0x04: if (!curBit3) offset = (offset + up17) & kMask62; break;
          case 0x08: offset = (offset + up17) & kMask62; break;
          case 0x0C: offset = (offset + (curBit3 ? up17 : up18)) & kMask62; break;
          default: break;
        }
      } else if (lastE != E) {
        offset = 0;
      } else if (g < last) {
        offset = (offset + up17) & kMask62;
      }
    }
    FChannels.LastValue[i] = g;
    FChannels.RangeOrExponent[i] = E;
    FChannels.Flags[i] = sv.LowNibble;
    FChannels.Decimals[i] = SevenByteDecimals[E];
  }
  return n;
}

// Each field shows trunc(g) plus the unwrap offset, with the fraction rounded to the decimals of
// its exponent.
void TReportConverter::ReadPhase(std::string& line, std::string_view payload) {
  const int n = DecodePhaseValues(payload);
  const char sep = Sep();
  const size_t start = line.size();
  line.resize(start + static_cast<size_t>(n) * kPhaseFieldWidth);
  for (int i = 0; i < n; ++i) {
    const double g = FChannels.LastValue[i];
    const double w = std::trunc(g);
    WritePhaseField(line.data() + start + static_cast<size_t>(i) * kPhaseFieldWidth,
                    SplitPhase(static_cast<uint64_t>(w) + FChannels.PhaseOffset[i], g - w, FChannels.Decimals[i]),
                    sep);
  }
}

// Without averaging the value is still divided once by the table divisor (1 for an index beyond
// 20); with averaging it is shifted and divided twice. Frequencies show five more decimals than
// phases of the same exponent.
int TReportConverter::DecodeFrequencyValues(std::string_view payload) {
  const int n = static_cast<int>(std::min<size_t>(payload.size() / 7, MaxReportChannels));
  const bool averaging = (FState.ReportCode & 0x1000) != 0;
  const int idx = AveragingIndex();
  for (int i = 0; i < n; ++i) {
    const TSevenByteValue sv = SplitSevenByteValue(Bytes(payload) + i * 7);
    const double m = static_cast<double>(sv.Mantissa);
    const double d = Divisor(idx);
    const double g = averaging ? std::ldexp(m, sv.Exponent - 35 + Shift(idx)) / d / d
                               : std::ldexp(m, sv.Exponent - 35) / d;
    FChannels.LastValue[i] = g;
    FChannels.RangeOrExponent[i] = sv.Exponent;
    FChannels.Decimals[i] = static_cast<uint8_t>(SevenByteDecimals[sv.Exponent] + 5);
  }
  return n;
}

void TReportConverter::ReadFrequency(std::string& line, std::string_view payload) {
  const int n = DecodeFrequencyValues(payload);
  for (int i = 0; i < n; ++i) {
    char buf[64];
    size_t len = FormatFixed(buf, sizeof buf, FChannels.LastValue[i], FChannels.Decimals[i]);
    ReplacePoint(buf, len, Sep());
    std::string_view text(buf, len);
    // A text longer than 25 characters loses characters from its left end.
    if (text.size() > 25) text.remove_prefix(text.size() - 25);
    line.push_back(';');
    AppendPadded(line, text, 26);
  }
}

int TReportConverter::DecodePhaseDiffValues(std::string_view payload) {
  const int n = static_cast<int>(std::min<size_t>(payload.size() / 7, MaxReportChannels));
  const bool averaging = (FState.ReportCode & 0x1000) != 0;
  const int idx = AveragingIndex();
  for (int i = 0; i < n; ++i) {
    const TSevenByteValue sv = SplitSevenByteValue(Bytes(payload) + i * 7);
    // 52-bit two's complement.
    const int64_t m = (sv.Mantissa & (uint64_t{1} << 51)) ? static_cast<int64_t>(sv.Mantissa) - (int64_t{1} << 52)
                                                           : static_cast<int64_t>(sv.Mantissa);
    const double mag = static_cast<double>(m < 0 ? -m : m);
    // With averaging, every channel after the first is scaled, and the first only when it is the
    // only channel.
    const bool scaled = averaging && (i > 0 || n == 1);
    const double g = scaled ? std::ldexp(mag, sv.Exponent - 35 + Shift(idx)) / Divisor(idx)
                            : std::ldexp(mag, sv.Exponent - 35);
    FChannels.LastValue[i] = g;
    FChannels.RangeOrExponent[i] = sv.Exponent;
    // Flags keep the low 32 bits of the signed mantissa; Negative keeps the sign, since g is a
    // magnitude.
    FChannels.Flags[i] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(m)));
    FChannels.Negative[i] = m < 0;
    FChannels.Decimals[i] = SevenByteDecimals[sv.Exponent];
  }
  return n;
}

// The '-' goes right before the digits. With the sign the number takes 26 characters, padded on
// the left or cut from the left.
void TReportConverter::ReadPhaseDiff(std::string& line, std::string_view payload) {
  const int n = DecodePhaseDiffValues(payload);
  for (int i = 0; i < n; ++i) {
    char buf[64];
    const size_t len = FormatFixed(buf, sizeof buf, FChannels.LastValue[i], FChannels.Decimals[i]);
    ReplacePoint(buf, len, Sep());
    std::string_view digits(buf, len);
    const bool neg = FChannels.Negative[i];
    line.push_back(';');
    const size_t total = digits.size() + (neg ? 1 : 0);
    if (total < 26) {
      line.append(26 - total, ' ');
    } else {
      digits.remove_prefix(total - 26);
    }
    if (neg) line.push_back('-');
    line.append(digits);
  }
}

// Three big-endian words at offsets 0, 2 and 4 of each 7-byte value; byte 6 is not shown.
bool TReportConverter::ReadRawData(std::string& line, std::string_view payload) {
  if (!FSettings.RawDataAllowed) return false;
  const size_t n = std::min<size_t>(payload.size() / 7, MaxReportChannels);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char* p = Bytes(payload) + i * 7;
    line.append("; ");
    AppendHexNumber(line, LoadBE16(p), 4);
    line.push_back(',');
    AppendHexNumber(line, LoadBE16(p + 2), 4);
    line.push_back(',');
    AppendHexNumber(line, LoadBE16(p + 4), 4);
  }
  return true;
}

// Decodes an HTB payload of 7-byte groups into HTBValues and returns their count; any failure
// returns 0. Values are stored in reverse order, the last group at index 0. A sync error after HTB
// data sets ReportCode to 0x7F90, which ConvertBinHTBReport checks. The host's received second is
// set to 1 when it is still 0, even after a failure.
int TReportConverter::ReadHTB(std::string_view payload) {
  const size_t len = payload.size();
  int mode = FSettings.HTBMode;
  if (mode == 0) mode = len < 7 ? 1 : 2;
  int count = 0;
  if (mode == 1) {
    // A short value needs exactly 6 bytes; it is decoded the same way as in AppendHTBLine.
    if (len == 6) {
      const unsigned char* b = Bytes(payload);
      const int32_t a = b[0] + (b[1] & 0x0F) * 256;
      const int32_t bb = (b[1] >> 4) + b[2] * 16;
      const int32_t c = b[3] + b[4] * 256 + b[5] * 65536;
      FChannels.HTBValues[0] = std::min((c + (a - bb) / 2000.0) * 100.0, 999999999.999);
      FChannels.Decimals[0] = 2;
      count = 1;
    }
  } else if (len >= 7) {
    const size_t n = len / 7;
    auto syncError = [&](std::string_view detail, std::string_view bytes) {
      if (FState.HTBDataReceived) FState.ReportCode = 0x7F90;
      else LogInfo(FSettings.LogPrefix, ".ReadHTB: ignore first 7900 SyncError", detail, ByteStringToHex(bytes));
    };
    if (len % 7 != 0 || n > MaxReportChannels) {
      syncError(" (Length): ", payload);
    } else {
      double values[MaxReportChannels];
      bool ok = true;
      for (size_t k = 0; k < n && ok; ++k) {
        values[k] = DecodeHTBValue(Bytes(payload) + k * 7, static_cast<int>(n - k));
        if (std::isnan(values[k])) {
          syncError(" ", payload.substr(k * 7, 7));
          ok = false;
        }
      }
      if (ok) {
        for (size_t k = 0; k < n; ++k) {
          FChannels.HTBValues[n - k - 1] = values[k];
          FChannels.Decimals[n - k - 1] = 2;
        }
        count = static_cast<int>(n);
      }
    }
  }
  if (FHost.GetReceivedSec() == 0) FHost.SetReceivedSec(1);
  return count;
}

// Little-endian doubles, at most MaxReportChannels of them. The decimals are recorded for data
// codes only; HTB values keep their 2 in the line.
void TReportConverter::ReadDemoValues(std::string& line, std::string_view payload) {
  const int32_t code = FState.ReportCode & 0xFFFF;
  const size_t n = std::min<size_t>(payload.size() / 8, MaxReportChannels);
  double values[MaxReportChannels] = {};
  for (size_t i = 0; i < n; ++i) values[i] = std::bit_cast<double>(LoadLE64(Bytes(payload) + i * 8));
  AppendDemoFields(line, code, values, n);
  if (code != 0x7900)
    for (size_t i = 0; i < n; ++i) FChannels.Decimals[i] = static_cast<uint8_t>(DemoDecimals(code));
}

// Frequencies (0x2000..0x3FFF) get 15 decimals, HTB 2, everything else 11.
int TReportConverter::DemoDecimals(int32_t code) {
  return (code >= 0x2000 && code <= 0x3FFF) ? 15 : code == 0x7900 ? 2 : 11;
}

// Fields are 26 characters, 13 for HTB, cut to that width at the right end of the text. Invalid
// values are shown as 0 and logged. An HTB line ends with an extra ';'.
void TReportConverter::AppendDemoFields(std::string& line, int32_t code, const double* values, size_t n) {
  const bool htb = code == 0x7900;
  const int decimals = DemoDecimals(code);
  const size_t width = htb ? 13 : 26;
  for (size_t i = 0; i < n; ++i) {
    double v = values[i];
    if (!ValidValue(v)) {
      LogErr("ReadDemoValues[", Dec(i + 1), "] invalid value");
      v = 0.0;
    }
    char buf[64];
    size_t len = FormatFixed(buf, sizeof buf, v, decimals);
    ReplacePoint(buf, len, Sep());
    line.push_back(';');
    AppendPadded(line, {buf, std::min(len, width)}, width);
  }
  if (htb) line.push_back(';');
}

// Simulator messages whose line is their code alone.
bool TReportConverter::DemoCodeOnly(int32_t code) {
  switch (code) {
    case 0x7002: case 0x7003: case 0x7004: case 0x7005: case 0x7021: case 0x7040: case 0x7055:
    case 0x7114: case 0x7115: case 0x79A0: case 0x7ADC: case 0x7ADD: case 0x7D1A: case 0x7E1A:
    case 0x7E1B: case 0x7FF2: case 0x7FF8: case 0x7FF9:
      return true;
    default: return false;
  }
}

// Builds a simulator line from a record instead of a report. Double data and HTB records get the
// demo fields. The listed message codes and every other kind of record take the record's own
// ToText. Any other message is its code, plus its text unless DemoCodeOnly says otherwise.
void TReportConverter::DemoRecordLine(std::string& line, const TQV_ReportStruct& rec) {
  const int32_t code = rec.GetReportCode();
  line.clear();
  if (rec.GetKind() == TQV_ValueKind::Double && (ReportKind(code) <= 6 || code == 0x7900)) {
    AppendHexNumber(line, static_cast<uint32_t>(code), 4);
    const TQV_DoubleValues values = rec.GetDoubles();
    // The value count is clamped to 0..MaxReportChannels before the array is read.
    AppendDemoFields(line, code, values.data(),
                     static_cast<size_t>(std::clamp(rec.GetValueCount(), 0, MaxReportChannels)));
    return;
  }
  if (rec.GetKind() == TQV_ValueKind::Message) {
    switch (code) {
      // Their record's text is their line already (the version, stamps, states, the kept and
      // the application's texts).
      case 0x7000: case 0x7001: case 0x7015: case 0x7016: case 0x7020: case 0x7022: case 0x7901:
      case 0x7902: case 0x7F23: case 0x7F40: case 0x7FFA:
        break;
      default:
        AppendHexNumber(line, static_cast<uint32_t>(code), 4);
        if (!DemoCodeOnly(code)) AppendDefaultMessage(line, rec.GetDataString());
        return;
    }
  }
  rec.ToText(line, FSettings.FormatSettings);
}

// ---- Record road ---------------------------------------------------------------------------

void TReportConverter::TakePackedPart(std::string& part) {
  // Copies the front part of the packed block into part and removes it from the block; a block
  // shorter than PartLength gives what is left. Bit 15 is cleared as on the text road.
  const size_t len = std::min<size_t>(static_cast<size_t>(std::max(FState.PartLength, 0)),
                                      FState.PackedBlock.size());
  part.assign(FState.PackedBlock, 0, len);
  FState.PackedBlock.erase(0, len);
  if (FState.PartsLeft > 0) --FState.PartsLeft;
  FState.ReportCode &= 0x7FFF;
}

// Converts an ESP record in place. Frequencies (0x2000..0x3FFF) keep their doubles and only get
// decimals. Phase differences (0x4000 and up) become phases without unwrapping. Phases below
// 0x2000 have their top-byte bits rewritten as in ReadESPPhase and are unwrapped with the same
// per-channel state. Non-double records and codes from 0x6000 on are left alone.
void TReportConverter::ProcessESPreport(TQV_ReportStruct& rec) {
  if (rec.Kind != TQV_ValueKind::Double || rec.ReportCode >= 0x6000) return;
  const uint16_t code = rec.ReportCode;
  const int n = std::min(rec.GetValueCount(), MaxReportChannels);
  const TQV_DoubleValues values = rec.GetDoubles();
  TQV_Decimals decimals{};
  TQV_PhaseValues phases{};
  for (int i = 0; i < n; ++i) {
    uint64_t raw = std::bit_cast<uint64_t>(values[i]);
    unsigned top = static_cast<unsigned>(raw >> 56);
    const unsigned r = (top >> 2) & 0x0F;
    decimals[i] = ESPDecimals[r];
    if (code >= 0x2000 && code <= 0x3FFF) continue;
    if (code >= 0x4000) {
      if (ValidValue(values[i])) phases[i] = TQV_Phase::Normalized(0, values[i]);
      else LogErr("ProcessESPreport Phase[", Dec(i + 1), "] invalid Phase");
      continue;
    }
    top = (top & 0x40) ? (top & ~0x3Cu) : (top | 0x3Cu);
    raw = (raw & 0x00FFFFFFFFFFFFFFull) | (uint64_t{top} << 56);
    double value = std::bit_cast<double>(raw);
    if (!ValidValue(value)) {
      LogErr("ProcessESPreport Phase[", Dec(i + 1), "] invalid Phase");
      continue;  // phase 0, the channel keeps its state
    }
    if (value < 0) {
      LogErr("ProcessESPreport Phase[", Dec(i + 1), "] Double < 0 =", Shortest(value));
      value = 0.0;
    }
    // The wrap is detected from the raw value before it is split, as in ReadESPPhase.
    if (FChannels.LastRawValue[i] > value) FChannels.PhaseOffset[i] += ESPUnwrapStep(r);
    const double w = std::trunc(value);
    // The offset is added in unsigned arithmetic, then the sum is stored as a signed whole.
    phases[i].Whole = static_cast<int64_t>(static_cast<uint64_t>(static_cast<int64_t>(w)) + FChannels.PhaseOffset[i]);
    phases[i].Fraction = value - w;
    FChannels.LastRawValue[i] = value;
  }
  for (int i = 0; i < n; ++i) FChannels.Decimals[i] = decimals[i];
  if (code >= 0x2000 && code <= 0x3FFF) rec.SetDoubles(code, n, values.data());
  else rec.SetPhases(code, n, phases.data());
  rec.SetDecimals(decimals);
}

// Group i = 1 is the last 8-byte group of the data, so it takes the pos 1 check and its value goes
// first. A count above MaxReportChannels fails as a sync error. After HTB data a failure turns the
// record into a 7F90 message; before that the record is cleared.
void TReportConverter::ProcessESP_HTBreport(TQV_ReportStruct& rec) {
  if (rec.ReportCode != 0x7900 || rec.Kind != TQV_ValueKind::Double) return;
  const int n = rec.GetValueCount();
  double values[MaxReportChannels];
  TQV_Decimals decimals{};
  for (int i = 1; i <= n; ++i) {
    const double v = i <= MaxReportChannels ? DecodeHTBValue(rec.Data + (n - i) * 8, i) : std::nan("");
    if (std::isnan(v)) {
      if (FState.HTBDataReceived) {
        LogErr(FSettings.LogPrefix, ".ProcessESP_HTBreport: HTB[", Dec(i), "] Sync error");
        rec.SetMessage(0x7F90, "Sync Error with HTB data");
      } else {
        LogInfo(FSettings.LogPrefix, ".ProcessESP_HTBreport: ignore first 7900 SyncError (Length): ",
                IsLogOpen(FSettings.LoggerNo) ? rec.ToLogText() : std::string());
        rec.Clear();
      }
      return;
    }
    values[i - 1] = v;
    decimals[i - 1] = 2;
  }
  rec.SetDoubles(0x7900, n, values);
  rec.SetDecimals(decimals);
  if (FHost.GetReceivedSec() == 0) FHost.SetReceivedSec(1);
}

void TReportConverter::ProcessESP_ConnectedUsersReport(TQV_ReportStruct& rec) {
  if (rec.ReportCode != 0x7030 || rec.Kind != TQV_ValueKind::Message) return;
  const std::string data = rec.GetDataString();
  const int32_t saved = FState.ReportCode;
  // ConvertBinMessageReport chooses by FState.ReportCode, so the code is set for the call and
  // restored afterwards.
  FState.ReportCode = 0x7030;
  ConvertBinMessageReport(rec, data);
  FState.ReportCode = saved;
}

void TReportConverter::ProcessUYDreport(TQV_ReportStruct& rec) {
  if ((rec.Kind != TQV_ValueKind::Phase && rec.Kind != TQV_ValueKind::Double) || rec.ReportCode >= 0x6000) return;
  // The values stay where they are; every value gets 15 decimals where the data leaves the
  // decimals their room.
  if (rec.Length() > ReportDecimalsOffset) return;
  // Phase and double records only; codes from 0x6000 on and records too long for the decimals are
  // left unchanged.
  TQV_Decimals decimals{};
  const int n = std::min(rec.GetValueCount(), MaxReportChannels);
  for (int i = 0; i < n; ++i) decimals[i] = 15;
  rec.SetDecimals(decimals);
}

// DataHeader picks the decoder: below 0x2000 phases with their unwrap offsets, up to 0x3FFF
// frequencies multiplied by 1000, up to 0x5FFF signed phase differences; anything else leaves the
// record cleared. These decoders use the same FChannels state as the text road.
void TReportConverter::ConvertBinMeasurementReport(TQV_ReportStruct& rec, std::string_view payload) {
  rec.Clear();
  const int32_t header = FState.DataHeader;
  const uint16_t code = static_cast<uint16_t>(FState.ReportCode);
  TQV_PhaseValues phases{};
  if (header < 0x2000) {
    const int n = DecodePhaseValues(payload);
    for (int i = 0; i < n; ++i)
      phases[i] = TQV_Phase::Normalized(static_cast<int64_t>(FChannels.PhaseOffset[i]), FChannels.LastValue[i]);
    rec.SetPhases(code, n, phases.data());
  } else if (header <= 0x3FFF) {
    const int n = DecodeFrequencyValues(payload);
    double values[MaxReportChannels];
    for (int i = 0; i < n; ++i) values[i] = FChannels.LastValue[i] * 1000.0;
    rec.SetDoubles(code, n, values);
  } else if (header <= 0x5FFF) {
    const int n = DecodePhaseDiffValues(payload);
    for (int i = 0; i < n; ++i)
      phases[i] = TQV_Phase::Normalized(0, FChannels.Negative[i] ? -FChannels.LastValue[i] : FChannels.LastValue[i]);
    rec.SetPhases(code, n, phases.data());
  } else {
    return;
  }
  rec.SetDecimals(FChannels.Decimals.data());
}

// No values and a 7F90 code from ReadHTB make a sync-error message; any other failure leaves the
// record empty.
void TReportConverter::ConvertBinHTBReport(TQV_ReportStruct& rec, std::string_view payload) {
  rec.Clear();
  const int n = ReadHTB(payload);
  if (n > 0) {
    rec.SetDoubles(static_cast<uint16_t>(FState.ReportCode), n, FChannels.HTBValues.data());
    rec.SetDecimals(FChannels.Decimals.data());
  } else if (FState.ReportCode == 0x7F90) {
    rec.SetMessage(0x7F90, "7F90: Sync Error with HTB data");
  }
}

void TReportConverter::ConvertBinMessageReport(TQV_ReportStruct& rec, std::string_view payload) {
  const uint16_t code = static_cast<uint16_t>(FState.ReportCode);
  switch (code) {
    case 0x7901: {
      // 0x7901 always fills MaxReportChannels values, all with 3 decimals.
      const TQV_DoubleValues values = BigEndianToDoubles(payload, FSettings.CalibrationFactor);
      rec.SetDoubles(0x7901, MaxReportChannels, values.data());
      TQV_Decimals decimals;
      decimals.fill(3);
      rec.SetDecimals(decimals);
      break;
    }
    case 0x7902:
      FScratch.clear();
      FHost.Check7902Report(FScratch, payload);
      if (FScratch.empty()) rec.Clear();
      else rec.SetMessage(0x7902, std::string_view(FScratch).substr(std::min<size_t>(5, FScratch.size())));
      break;
    case 0x7030:
      FScratch.clear();
      FHost.ConnectedUsersToText(FScratch, payload);
      FScratch.insert(0, "Connected users:");
      rec.SetMessage(0x7030, FScratch);
      break;
    default: rec.SetMessage(code, payload); break;
  }
}

namespace {
// Counts the characters after the first separator: "12,345" gives 3, and a text without a
// separator gives 0. DecimalsByte clamps the count to one byte.
int CountDecimals(std::string_view item, char sep) {
  const size_t p = item.find(sep);
  return p == std::string_view::npos ? 0 : static_cast<int>(item.size() - p - 1);
}
uint8_t DecimalsByte(int d) { return static_cast<uint8_t>(std::clamp(d, 0, 255)); }
}  // namespace

// Reads up to MaxReportChannels ';'-separated items of a text data line. FState.ReportCode must
// already hold its code, as CheckASCIIHeader leaves it. Frequencies are read as numbers times
// 1000. Phases are split into a whole and a fraction so that large wholes keep their digits. Each
// item's decimals are counted from its own text.
void TReportConverter::ConvertAsciiZRAMeasurmentReport(TQV_ReportStruct& rec, std::string_view text) {
  LogInfo("ConvertAsciiZRAMeasurmentReport ", text);
  rec.Clear();
  const char sep = Sep();
  const uint16_t code = static_cast<uint16_t>(FState.ReportCode);
  const bool frequency = code >= 0x2000 && code <= 0x3FFF;
  TQV_Decimals decimals{};
  TQV_PhaseValues phases{};
  double values[MaxReportChannels];
  int n = 0;
  size_t pos = 0;
  // An empty text breaks at once and gives no values; "1,5;2,25;" gives the items "1,5" and
  // "2,25".
  while (pos <= text.size() && n < MaxReportChannels) {
    const size_t end = std::min(text.find(';', pos), text.size());
    if (end == text.size() && pos == text.size()) break;  // a trailing separator adds no item
    const std::string_view item = TrimView(text.substr(pos, end - pos));
    pos = end + 1;
    decimals[n] = DecimalsByte(CountDecimals(item, sep));
    if (frequency) {
      values[n] = StrToFloat(item, FSettings.FormatSettings) * 1000.0;
    } else {
      const size_t p = item.find(sep);
      const std::string_view wholeText = item.substr(0, p);
      const std::string_view fracDigits = p == std::string_view::npos ? std::string_view{} : item.substr(p + 1);
      // The sign belongs to the whole value: "-0,5" is -0.5 and "-3,25" is -3.25.
      const bool negative = !wholeText.empty() && wholeText.front() == '-';
      // A lone "-" reads as zero, so "-,5" is taken as -0.5.
      const int64_t whole = StrToInt64(wholeText == "-" ? std::string_view("-0") : wholeText);
      double fraction = 0.0;
      if (!fracDigits.empty()) {
        char buf[64];
        // The fraction is read as "0" + separator + its digits; more digits than the buffer holds
        // throws.
        if (fracDigits.size() + 2 > sizeof buf) throw EConvertError("'" + std::string(item) + "' is not a valid number");
        buf[0] = '0';
        buf[1] = sep;
        std::memcpy(buf + 2, fracDigits.data(), fracDigits.size());
        fraction = StrToFloat(std::string_view(buf, fracDigits.size() + 2), FSettings.FormatSettings);
        // A fraction that reads as negative is refused as not a valid number.
        if (fraction < 0) throw EConvertError("'" + std::string(item) + "' is not a valid number");
      }
      phases[n] = TQV_Phase::Normalized(whole, negative ? -fraction : fraction);
    }
    ++n;
  }
  if (frequency) rec.SetDoubles(code, n, values);
  else rec.SetPhases(code, n, phases.data());
  rec.SetDecimals(decimals);
}

void TReportConverter::ConvertAsciiHTBMeasurmentReport(TQV_ReportStruct& rec, std::string_view text) {
  LogInfo("ConvertAsciiHTBMeasurmentReport ", text);
  rec.Clear();
  double values[MaxReportChannels];
  int n = 0;
  // Up to MaxReportChannels values; items beyond that are ignored.
  for (const std::string& item : SplitString(text, ';')) {
    if (n == MaxReportChannels) break;
    values[n++] = StrToFloat(TrimView(item), FSettings.FormatSettings);
  }
  rec.SetDoubles(0x7900, n, values);
}

void TReportConverter::ConvertAscii7EFFReport(TQV_ReportStruct& rec, std::string_view text) {
  LogInfo("ConvertAscii7EFFReport ", text);
  rec.Clear();
  int32_t values[ReportMaxInt32Values];
  int n = 0;
  for (const std::string& raw : SplitString(text, ';')) {
    if (n == ReportMaxInt32Values) break;
    const std::string_view item = TrimView(raw);
    uint32_t v = 0;
    // Each item must be hex without a prefix and be read whole; an empty or partly read item
    // throws. Values go in as 32-bit patterns.
    const auto r = std::from_chars(item.data(), item.data() + item.size(), v, 16);
    if (item.empty() || r.ec != std::errc() || r.ptr != item.data() + item.size())
      throw EConvertError("'" + std::string(item) + "' is not a valid integer value");
    values[n++] = static_cast<int32_t>(v);
  }
  rec.SetInt32Values(0x7EFF, n, values);
}

void TReportConverter::ConvertAsciiMessageReport(TQV_ReportStruct& rec, std::string_view text) {
  LogInfo("ConvertAsciiMessageReport ", text);
  const uint16_t code = static_cast<uint16_t>(FState.ReportCode);
  switch (code) {
    case 0x7015:
    case 0x7016: {
      uint8_t b[4];
      // The stamp text is read as a decimal number and stored as four big-endian bytes.
      StoreBE32(b, static_cast<uint32_t>(StrToInt64(text)));
      rec.SetMessage(code, 4, b);
      break;
    }
    case 0x7020: {
      const std::string_view t = TrimView(text);
      uint32_t v = 0;
      // "$" marks hex, otherwise decimal; only the low 16 bits are stored, big-endian.
      const bool hex = t.starts_with("$");
      const std::string_view digits = hex ? t.substr(1) : t;
      const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 10);
      if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size())
        throw EConvertError("'" + std::string(t) + "' is not a valid integer value");
      const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
      rec.SetMessage(code, 2, b);
      break;
    }
    case 0x7901: {
      // As with the binary 7901, MaxReportChannels values with 3 decimals each.
      const TQV_DoubleValues values = ParseDoubleList(text, FSettings.FormatSettings);
      rec.SetDoubles(0x7901, MaxReportChannels, values.data());
      TQV_Decimals decimals;
      decimals.fill(3);
      rec.SetDecimals(decimals);
      break;
    }
    default: rec.SetMessage(code, text); break;
  }
}

}  // namespace qv
