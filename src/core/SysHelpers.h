// Clocks, date-time values, disk space, the tools-data command classifier and number texts.
// Durations are measured on the 64-bit monotonic tick; date-time values (days since
// 1899-12-30, fraction = time of day) serve display, file names and the archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

using TDateTime = double;

// Days from 1899-12-30 to 1970-01-01.
inline constexpr double UnixDateDelta = 25569.0;
inline constexpr int64_t MsPerDay = 86400000;

// ===== Clocks ====================================================================================

// Monotonic milliseconds; never wraps within the life of a process.
uint64_t GetTickMs();
// Milliseconds from tick a to tick b; 0 when b lies before a.
uint64_t TickDiff(uint64_t a, uint64_t b);
uint64_t TicksSince(uint64_t a);
// Wall clock in microseconds since 1970-01-01 UTC.
int64_t GetMicroseconds();

// Local date and time, millisecond resolution.
TDateTime Now();
// Local wall time as milliseconds counted like Unix time (for cheap time-of-day stamps).
int64_t LocalUnixMs();
TDateTime NowUTC();
TDateTime NowUTCNoMs();
// A duration in days.
TDateTime MsToDateTime(int64_t ms);
// Whole milliseconds between two date-time values, absolute, rounded to the nearest.
int64_t MsBetween(TDateTime a, TDateTime b);
// MsBetween of t and the local date and time.
int64_t MsSince(TDateTime t);

struct TDateTimeParts {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};
// Rounded to the nearest millisecond.
TDateTimeParts DecodeDateTime(TDateTime value);
TDateTime EncodeDateTime(const TDateTimeParts& parts);
// "YYYY-MM-DD hh:nn:ss", independent of the locale.
std::string DateTimeToText(TDateTime value);
// "YYYYMMDD_hhnnss".
std::string DateTimeToFileStamp(TDateTime value);
// "hh:nn:ss.zzz" into out (12 characters, no terminating zero).
void FormatTimeOfDay(TDateTime value, char* out);
void FormatTimeOfDayMs(int64_t localUnixMs, char* out);

// ===== Files and disks ===========================================================================

// True when a file can be created and deleted in the directory. Probes with a file of its own,
// so no file of the user is touched.
bool IsDirWritable(std::string_view dir);

struct TDiskSpace {
  int64_t Total = 0;  // bytes of the file system, -1 when it could not be queried
  int64_t Free = 0;   // bytes available to unprivileged users, -1 when it could not be queried
  std::string ErrorText;
};
// Queries the file system that holds the directory part of path (before the last '/').
void GetDiskSpace(TDiskSpace& info, std::string_view path);
// Free / Total in percent; 100 when the file system cannot be queried, 0 on an internal error.
double GetFreeDiskPercent(std::string_view path);

// ===== Commands ==================================================================================

// A command whose answer arrives as tools data: 0x85 followed by one of the tools requests.
bool IsToolsDataCommand(const uint8_t* data, size_t size);
bool IsToolsDataCommand(std::string_view command);

// ===== Number texts (locale-independent) =========================================================

std::string FloatToString(double value);
// Upper-case hexadecimal with at least `digits` digits; negative values in two's complement.
std::string IntToHexString(int32_t value, int digits);
std::string Int64ToHexString(int64_t value, int digits);
std::string CardinalToString(uint32_t value);
std::string IntegerToString(int32_t value);
std::string Int64ToString(int64_t value);
double Int64ToFloat(int64_t value);

}  // namespace qv
