/*
 * Wraps the platform clocks as monotonic ticks, Unix-millisecond wall time and TDateTime values
 * (days since 1899-12-30, fraction = time of day). It converts between those values and calendar
 * parts with integer day arithmetic, and builds fixed-width texts from the parts. DecodeDateTime
 * rounds to the millisecond, splits the value into whole days and milliseconds of the day, and
 * maps the days to a civil date; the formatters all start from its result. The rest probes a
 * directory with an exclusively created file, reads disk space, classifies a two-byte command
 * prefix, and writes locale-independent number texts through std::to_chars.
 */
#include "core/SysHelpers.h"

#include "core/CommonUtils.h"
#include "core/LogUnit.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <exception>
#include <typeinfo>

#include "platform/Clock.h"
#include "platform/FileSystem.h"

namespace qv {

// ===== Clocks ====================================================================================

uint64_t GetTickMs() { return PlatformMonotonicMs(); }

// Clamps instead of wrapping: a = 500, b = 300 gives 0 rather than an unsigned value near 2^64.
uint64_t TickDiff(uint64_t a, uint64_t b) { return b >= a ? b - a : 0; }

uint64_t TicksSince(uint64_t a) { return TickDiff(a, GetTickMs()); }

int64_t GetMicroseconds() { return PlatformRealtimeUs(); }

namespace {

// Rounds toward minus infinity, where C++ division truncates; b must be positive. FloorDiv(-1500,
// 1000) = -((1500 + 999) / 1000) = -2, so the remainder a - q*b stays in 0..b-1.
int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

TDateTime UnixMsToDateTime(int64_t unixMs) {
  // Unix ms 0 gives 25569.0, and 43200000 (noon) gives 25569.5.
  return UnixDateDelta + static_cast<double>(unixMs) / static_cast<double>(MsPerDay);
}

// Floor rather than truncation keeps instants before 1970 on the earlier millisecond.
int64_t RealtimeMs() { return FloorDiv(PlatformRealtimeUs(), 1000); }

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  // Shifts the count so days start at a year 0 that begins in March, putting the leap day last in
  // each year; an era is 400 years = 146097 days. Trace for z = 0: era 4, doe 135080, yoe 369, doy
  // 306, mp 10, d 1, m 1, year 369 + 1600 + 1 = 1970, giving 1970-01-01.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
  month = static_cast<int>(m);
  day = static_cast<int>(d);
}

int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years begin in March, so January and February belong to the year before.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Writes exactly width digits right to left with no terminator, keeping only the low digits; value
// must be non-negative. For example, 7 with width 2 gives "07".
void PutDigits(char* out, int value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

int64_t LocalUnixMs() {
  const int64_t ms = RealtimeMs();
  // Adds the local offset that applies at that UTC second, converted to milliseconds.
  return ms + static_cast<int64_t>(PlatformLocalOffsetSeconds(FloorDiv(ms, 1000))) * 1000;
}

TDateTime Now() { return UnixMsToDateTime(LocalUnixMs()); }

TDateTime NowUTC() { return UnixMsToDateTime(RealtimeMs()); }

// Floors to a whole second, so the fraction holds no milliseconds.
TDateTime NowUTCNoMs() { return UnixMsToDateTime(FloorDiv(RealtimeMs(), 1000) * 1000); }

// Adds no UnixDateDelta: the result is a length in days, not a point in time.
TDateTime MsToDateTime(int64_t ms) { return static_cast<double>(ms) / static_cast<double>(MsPerDay); }

int64_t MsBetween(TDateTime a, TDateTime b) {
  const double ms = std::fabs(a - b) * static_cast<double>(MsPerDay) + 0.5;
  // 9.2e18 lies just below INT64_MAX, so the cast below stays defined.
  if (!(ms < 9.2e18)) return INT64_MAX;  // also NaN
  return static_cast<int64_t>(ms);
}

int64_t MsSince(TDateTime t) { return MsBetween(t, Now()); }

TDateTimeParts DecodeDateTime(TDateTime value) {
  TDateTimeParts p;
  // Rounds to the nearest millisecond before splitting, so 0.1 s below a second boundary does not
  // print as 59.999 s.
  const double msDouble = std::round(value * static_cast<double>(MsPerDay));
  // An out-of-range value or NaN returns the default parts, 1899-12-30 00:00:00.000.
  if (!(std::fabs(msDouble) < 9.0e18)) return p;
  const int64_t total = static_cast<int64_t>(msDouble);
  // FloorDiv keeps rest non-negative before the epoch: -0.25 gives total -21600000, days -1, rest
  // 64800000, which reads as 18:00 on 1899-12-29.
  const int64_t days = FloorDiv(total, MsPerDay);
  int64_t rest = total - days * MsPerDay;
  // Subtracting 25569 turns epoch days into Unix days for CivilFromDays.
  CivilFromDays(days - static_cast<int64_t>(UnixDateDelta), p.year, p.month, p.day);
  p.hour = static_cast<int>(rest / 3600000);
  rest %= 3600000;
  p.minute = static_cast<int>(rest / 60000);
  rest %= 60000;
  p.second = static_cast<int>(rest / 1000);
  p.millisecond = static_cast<int>(rest % 1000);
  return p;
}

TDateTime EncodeDateTime(const TDateTimeParts& p) {
  const int64_t days = DaysFromCivil(p.year, p.month, p.day) + static_cast<int64_t>(UnixDateDelta);
  // The fields are not range-checked; an overflowing field carries into the day, so hour 24 reads
  // as 00:00 of the next day.
  const int64_t ms = ((static_cast<int64_t>(p.hour) * 60 + p.minute) * 60 + p.second) * 1000 + p.millisecond;
  return static_cast<double>(days) + static_cast<double>(ms) / static_cast<double>(MsPerDay);
}

std::string DateTimeToText(TDateTime value) {
  const TDateTimeParts p = DecodeDateTime(value);
  char text[19];
  // The buffer holds exactly 19 characters with no terminator; year % 10000 keeps the year to four
  // digits.
  PutDigits(text, p.year % 10000, 4);
  text[4] = '-';
  PutDigits(text + 5, p.month, 2);
  text[7] = '-';
  PutDigits(text + 8, p.day, 2);
  text[10] = ' ';
  PutDigits(text + 11, p.hour, 2);
  text[13] = ':';
  PutDigits(text + 14, p.minute, 2);
  text[16] = ':';
  PutDigits(text + 17, p.second, 2);
  return std::string(text, sizeof text);
}

std::string DateTimeToFileStamp(TDateTime value) {
  const TDateTimeParts p = DecodeDateTime(value);
  char text[15];
  PutDigits(text, p.year % 10000, 4);
  PutDigits(text + 4, p.month, 2);
  PutDigits(text + 6, p.day, 2);
  text[8] = '_';
  PutDigits(text + 9, p.hour, 2);
  PutDigits(text + 11, p.minute, 2);
  PutDigits(text + 13, p.second, 2);
  return std::string(text, sizeof text);
}

// out must have room for 12 characters.
void FormatTimeOfDay(TDateTime value, char* out) {
  const TDateTimeParts p = DecodeDateTime(value);
  PutDigits(out, p.hour, 2);
  out[2] = ':';
  PutDigits(out + 3, p.minute, 2);
  out[5] = ':';
  PutDigits(out + 6, p.second, 2);
  out[8] = '.';
  PutDigits(out + 9, p.millisecond, 3);
}

void FormatTimeOfDayMs(int64_t localUnixMs, char* out) {
  // The millisecond of the day, 0..MsPerDay-1, even for negative input.
  int64_t rest = localUnixMs - FloorDiv(localUnixMs, MsPerDay) * MsPerDay;
  PutDigits(out, static_cast<int>(rest / 3600000), 2);
  rest %= 3600000;
  out[2] = ':';
  PutDigits(out + 3, static_cast<int>(rest / 60000), 2);
  rest %= 60000;
  out[5] = ':';
  PutDigits(out + 6, static_cast<int>(rest / 1000), 2);
  out[8] = '.';
  PutDigits(out + 9, static_cast<int>(rest % 1000), 3);
}

// ===== Files and disks ===========================================================================

bool IsDirWritable(std::string_view dir) {
  try {
    // An empty dir means the current directory; a trailing '/' is added so the probe name can be
    // appended.
    std::string base = dir.empty() ? std::string(".") : std::string(dir);
    if (base.back() != '/') base.push_back('/');
    // A name of our own, created exclusively: an existing file (or a link planted under the
    // name) is never opened, truncated or deleted.
    static std::atomic<uint32_t> counter{0};
    // The pid and the process-wide counter keep names apart across processes and threads. EEXIST
    // tries the next counter value, up to 16 times, and any other open error gives false. The
    // result is whether the probe could be deleted again.
    for (int attempt = 0; attempt < 16; ++attempt) {
      const std::string probe = base + ".qv_write_probe_" + std::to_string(::getpid()) + "_" +
                                std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + ".tmp";
      int error = 0;
      TFileHandle file = PlatformOpenForWrite(probe, TCreateMode::CreateExclusive, &error);
      if (!file.IsOpen()) {
        if (error == EEXIST) continue;
        return false;
      }
      file.Close();
      return PlatformDeleteFile(probe);
    }
    return false;
  } catch (...) {
    return false;
  }
}

void GetDiskSpace(TDiskSpace& info, std::string_view path) {
  info = TDiskSpace{};
  // Until the query answered, the sizes are unknown: a failure must not read as an empty disk.
  info.Total = -1;
  info.Free = -1;
  try {
    std::string dir;
    // "/var/log/a.txt" gives "/var/log", "/a" gives "/" and "a" gives ".".
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
      dir = ".";
    else if (slash == 0)
      dir = "/";
    else
      dir = std::string(path.substr(0, slash));
    TStatFs fs;
    int error = 0;
    PlatformStatFs(dir, fs, &error);
    info.Total = fs.total;
    info.Free = fs.free;
  } catch (const std::exception& e) {
    // An exception leaves both sizes at -1 with ErrorText set.
    info.ErrorText = DemangledClassName(e) + ": " + e.what();
  }
}

double GetFreeDiskPercent(std::string_view path) {
  TDiskSpace info;
  GetDiskSpace(info, path);
  // A non-empty ErrorText marks an internal failure, reported as no space at all.
  if (!info.ErrorText.empty()) return 0.0;
  // A file system that cannot be queried, or reports no size at all, does not block logging.
  if (info.Total <= 0 || info.Free < 0) return 100.0;
  // For example, Free 25 and Total 100 give 25.0.
  return static_cast<double>(info.Free) / static_cast<double>(info.Total) * 100.0;
}

// ===== Commands ==================================================================================

bool IsToolsDataCommand(const uint8_t* data, size_t size) {
  // Only the first two bytes are checked, and any bytes after them are ignored. Null data or fewer
  // than two bytes gives false.
  if (!data || size < 2 || data[0] != 0x85) return false;
  switch (data[1]) {
    case 0x38: case 0x39: case 0x3A: case 0x3B: case 0x3C: case 0x3D: case 0x3E:
    case 0x40: case 0x42: case 0x44: case 0x46: case 0x48:
      return true;
    default:
      return false;
  }
}

bool IsToolsDataCommand(std::string_view command) {
  // Reads the chars as unsigned bytes, so values above 0x7F compare correctly against the table.
  return IsToolsDataCommand(reinterpret_cast<const uint8_t*>(command.data()), command.size());
}

// ===== Number texts ==============================================================================

namespace {

template <typename T>
std::string ToDecimal(T value) {
  // 32 characters hold any 64-bit integer in decimal (at most 20 digits and a sign), so to_chars
  // cannot run out of room.
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string ToHex(uint64_t value, int digits) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
  std::string text(buffer, result.ptr);
  for (char& c : text)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  // Pads on the left and never truncates: 0xAB with digits 4 gives "00AB". digits <= 0 leaves the
  // text as it is.
  if (digits > 0 && text.size() < static_cast<size_t>(digits)) text.insert(0, static_cast<size_t>(digits) - text.size(), '0');
  return text;
}

}  // namespace

// Non-finite values read "NAN", "INF" and "-INF", as in every other number text of the library.
std::string FloatToString(double value) { return FloatToShortest(value); }

// The cast keeps the 32-bit width: -1 gives "FFFFFFFF", not 16 digits.
std::string IntToHexString(int32_t value, int digits) { return ToHex(static_cast<uint32_t>(value), digits); }

std::string Int64ToHexString(int64_t value, int digits) { return ToHex(static_cast<uint64_t>(value), digits); }

std::string CardinalToString(uint32_t value) { return ToDecimal(value); }

std::string IntegerToString(int32_t value) { return ToDecimal(value); }

std::string Int64ToString(int64_t value) { return ToDecimal(value); }

// Values beyond 2^53 round to the nearest double.
double Int64ToFloat(int64_t value) { return static_cast<double>(value); }

}  // namespace qv
