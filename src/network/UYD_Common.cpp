/*
 * Turns the library's status bytes into names and error codes of this system. Builds the report
 * header word from a connection configuration, formats configurations and data records for the
 * log, and moves text into and out of fixed NUL-terminated buffers. Every read of record values is
 * bounded by the record's own 64 value bytes, whatever count and size its header states.
 */
#include "network/UYD_Common.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "core/CommonUtils.h"

namespace qv {

namespace {

// Indexed by the status value, so the order must follow TUYDStatus. Statuses from 14 up, 20 among
// them, have no entry.
constexpr std::string_view kStatusNames[] = {
    "EcNoError",          "EcBufferTooSmall", "EcBadFormat",    "EcLibIdNotFound", "EcLastError",
    "EcSystemError",      "EcAlreadyConnected", "EcNotUYDDevice", "EcNotConnected",  "EcError",
    "EcTimedOut",         "EcConnectionRefused", "EcClosed",      "EcDataLoss",
};

template <typename T>
void AppendDec(std::string& out, T v) {
  // 24 characters hold any 64-bit integer in decimal: 20 digits plus a sign.
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// label, then the number in decimal.
template <typename T>
void AppendField(std::string& out, std::string_view label, T v) {
  out += label;
  AppendDec(out, v);
}

}  // namespace

std::string_view GetUYDErrorName(uint8_t status) {
  // For example, 4 gives "EcLastError", and 20 gives an empty view.
  return status < std::size(kStatusNames) ? kStatusNames[status] : std::string_view();
}

TQV_ErrorCode UYDErrorToErrorCode(uint8_t status) {
  switch (status) {
    case EcNoError: return QV_No_Err;
    case EcBufferTooSmall: return QV_UYD_BufferToSmall;
    case EcBadFormat: return QV_Err_BadFormat;
    case EcLibIdNotFound: return QV_UYD_LibIdNotFound;
    case EcLastError: return QV_UYD_LastError;
    case EcSystemError: return QV_System_Err;
    case EcTimedOut: return QV_Err_RequestTimeout;
    case EcConnectionRefused: return QV_Err_ConnectFailed;
    case EcClosed: return QV_Err_Disconnected;
    case EcDataLoss: return QV_Err_DataTransferInterrupted;
    case UYDCommandIgnored: return QV_CmdIgnored;
    // EcAlreadyConnected, EcNotUYDDevice, EcNotConnected, EcError and any unknown status all map
    // here.
    default: return QV_UYD_Error;
  }
}

uint16_t GetUYDIntervalCode(const TUYDConnectionConfig& config) {
  // Only an exact match counts; a value between two table intervals gives 0xFF00.
  const auto it = std::find(IntervalTable.begin(), IntervalTable.end(), int32_t{config.interval_ms});
  if (it == IntervalTable.end()) return 0xFF00;
  const unsigned index = static_cast<unsigned>(it - IntervalTable.begin());
  // For example, an interval at index 2 with mode 3 gives (2 + 48) << 8 = 0x3200. The mask keeps
  // 16 bits, so bits of a mode above 15 are lost.
  return static_cast<uint16_t>(((index + unsigned{config.mode} * 16u) << 8) & 0xFFFFu);
}

std::string ConnectionConfigToText(const TUYDConnectionConfig& config) {
  std::string s;
  AppendField(s, "channel_count=", config.channel_count);
  AppendField(s, ", mode=", config.mode);
  AppendField(s, ", interval_ms=", config.interval_ms);
  s += ", nom_freqs=";
  // Each frequency, the last one included, is followed by ';'.
  for (double f : config.nom_freqs) {
    AppendShortest(s, f);
    s += ';';
  }
  return s;
}

std::string UYDBufferToString(const TUYDBuffer& buffer) {
  const void* zero = std::memchr(buffer.data(), 0, buffer.size());
  // The count includes the NUL, so the string ends with it.
  const size_t n = zero ? static_cast<size_t>(static_cast<const char*>(zero) - buffer.data()) + 1 : buffer.size();
  return std::string(buffer.data(), n);
}

bool StringToUYDBuffer(std::string_view text, TUYDBuffer& buffer) {
  const bool hasNul = !text.empty() && text.back() == '\0';
  // "abc" needs 4 bytes, and so does "abc\0". Without a NUL, at most 1023 characters fit.
  const size_t needed = text.size() + (hasNul ? 0 : 1);
  if (needed > buffer.size()) return false;
  // Bytes after the terminator keep their old content. OpenConnectionIpV4 zeroes the buffer before
  // this call.
  std::memcpy(buffer.data(), text.data(), text.size());
  if (!hasNul) buffer[text.size()] = '\0';
  return true;
}

bool IsUYDPhaseRecord(const TUYDDataRecord& record) { return record.value_size == 16; }

bool IsValidUYDRecord(const TUYDDataRecord& record) {
  // A record without values says nothing about its value size.
  return record.value_count == 0 ||
         (record.value_count > 0 && (record.value_size == 8 || record.value_size == 16));
}

int32_t UYDRecordValueCount(const TUYDDataRecord& record) {
  if (!IsValidUYDRecord(record) || record.value_count == 0) return 0;
  // For example, count 10 with size 8 gives min(10, 8) = 8, and with size 16 gives 4.
  return std::min(record.value_count, UYDValueBytes / record.value_size);
}

std::string UYDDataRecordToText(const TUYDDataRecord& record) {
  std::string s;
  s.reserve(64 + 3 * UYDValueBytes + 8 * 8);
  AppendDec(s, record.time_ms);
  AppendField(s, ", ", record.header2);
  AppendField(s, ", ", record.value_count);
  AppendField(s, ", ", record.value_size);
  // Whatever the header claims, only the record's own value bytes are shown.
  const int64_t size = record.value_size;
  // Only a positive size and count are dumped. A size of 4, which IsValidUYDRecord refuses, still
  // shows up to 16 values here.
  if (size <= 0 || record.value_count <= 0) return s;
  const int64_t n = std::min<int64_t>(record.value_count, UYDValueBytes / size);
  for (int64_t i = 0; i < n; ++i) {
    AppendField(s, " (", i + 1);
    s += "): ";
    // Each value is shown as the hex of its own size bytes, taken from the raw byte array.
    AppendHex(s, std::string_view(reinterpret_cast<const char*>(record.values) + i * size, static_cast<size_t>(size)));
  }
  return s;
}

}  // namespace qv
