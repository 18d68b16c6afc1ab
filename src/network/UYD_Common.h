// The records, status codes and texts of the network-instrument library libqvm_link, the only
// road to UYD network instruments. The two records cross a C interface inside this process:
// they are C-layout structs in host byte order, not a wire format.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/QV_CommonTypes.h"

namespace qv {

// Status byte of every library call; 20 is this system's own "command ignored".
enum TUYDStatus : uint8_t {
  EcNoError = 0,
  EcBufferTooSmall = 1,
  EcBadFormat = 2,
  EcLibIdNotFound = 3,
  EcLastError = 4,
  EcSystemError = 5,
  EcAlreadyConnected = 6,
  EcNotUYDDevice = 7,
  EcNotConnected = 8,
  EcError = 9,
  EcTimedOut = 10,
  EcConnectionRefused = 11,
  EcClosed = 12,
  EcDataLoss = 13,
  UYDCommandIgnored = 20,
};

// The size of every text buffer handed to the library, its terminating NUL included.
inline constexpr size_t UYDBufferSize = 1024;
using TUYDBuffer = std::array<char, UYDBufferSize>;

struct TUYDConnectionConfig {
  uint8_t channel_count = 0;
  uint8_t mode = 3;
  uint16_t interval_ms = 0;
  uint8_t reserved[4] = {};
  double nom_freqs[4] = {};
};
static_assert(sizeof(TUYDConnectionConfig) == 40);
static_assert(offsetof(TUYDConnectionConfig, channel_count) == 0);
static_assert(offsetof(TUYDConnectionConfig, mode) == 1);
static_assert(offsetof(TUYDConnectionConfig, interval_ms) == 2);
static_assert(offsetof(TUYDConnectionConfig, reserved) == 4);
static_assert(offsetof(TUYDConnectionConfig, nom_freqs) == 8);

inline constexpr int32_t UYDValueBytes = 64;

struct TUYDDataRecord {
  uint64_t time_ms = 0;     // the instrument's time
  uint64_t header2 = 0;     // a second header value, only logged
  int32_t value_count = 0;
  int32_t value_size = 0;   // 16: phases, 8: doubles
  uint8_t values[UYDValueBytes] = {};
};
static_assert(sizeof(TUYDDataRecord) == 88);
static_assert(offsetof(TUYDDataRecord, time_ms) == 0);
static_assert(offsetof(TUYDDataRecord, header2) == 8);
static_assert(offsetof(TUYDDataRecord, value_count) == 16);
static_assert(offsetof(TUYDDataRecord, value_size) == 20);
static_assert(offsetof(TUYDDataRecord, values) == 24);

// The status's name; empty for values without one (20 among them).
std::string_view GetUYDErrorName(uint8_t status);
TQV_ErrorCode UYDErrorToErrorCode(uint8_t status);

// The report header word of a configuration: interval index in bits 8..11, mode in bits
// 12..15; 0xFF00 when the interval is not one of the instrument intervals.
uint16_t GetUYDIntervalCode(const TUYDConnectionConfig& config);
std::string ConnectionConfigToText(const TUYDConnectionConfig& config);

// The bytes up to and including the first NUL (the text keeps it), or the whole buffer when
// it holds none.
std::string UYDBufferToString(const TUYDBuffer& buffer);
// The text with a NUL added unless it ends with one. False, buffer untouched, when that does
// not fit the buffer.
bool StringToUYDBuffer(std::string_view text, TUYDBuffer& buffer);

bool IsUYDPhaseRecord(const TUYDDataRecord& record);
// False for a negative count, or values of a size other than 8 or 16.
bool IsValidUYDRecord(const TUYDDataRecord& record);
// The values of a valid record that lie within its value bytes; 0 for an invalid one.
int32_t UYDRecordValueCount(const TUYDDataRecord& record);
// Header fields in decimal, then " (<i>): <hex>" per value, never past the value bytes.
std::string UYDDataRecordToText(const TUYDDataRecord& record);

}  // namespace qv
