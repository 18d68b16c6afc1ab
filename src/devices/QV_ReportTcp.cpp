// Readers of TCP report sources. A live source's ring holds one frame per received line
// (0x01, the length in decimal digits, 0x02, the line); an archive source's ring holds the
// archive's items back to back (a length byte and an internal report).
#include <algorithm>
#include <charconv>
#include <exception>

#include "core/CircularBuffer.h"
#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "devices/QV_BaseDevice.h"
#include "devices/QV_Report.h"

namespace qv {

namespace {

constexpr uint8_t FrameStart = 0x01;
constexpr uint8_t LengthEnd = 0x02;
// The start byte, the length digits and their end byte lie within this many bytes.
constexpr uint32_t FrameHeadWindow = 8;
constexpr uint32_t MaxResyncScan = 4096;
constexpr size_t MaxErrorBytes = 255;

std::string Num(int64_t v) {
  char buf[24];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Digits only: a sign, a blank or hexadecimal would let a broken header pass as a length.
bool ParseFrameLength(std::string_view digits, uint32_t& value) {
  if (digits.empty() || digits.size() > 6) return false;
  for (const char c : digits)
    if (c < '0' || c > '9') return false;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return r.ec == std::errc() && r.ptr == digits.data() + digits.size();
}

// The ring's consume takes at most 65535 bytes per call.
bool ConsumeAll(TQV_BaseDevice& device, uint32_t n) {
  while (n > 0) {
    const auto step = static_cast<uint16_t>(std::min<uint32_t>(n, 0xFFFF));
    if (!device.ConfirmPeekedData(step)) return false;
    n -= step;
  }
  return true;
}

}  // namespace

TQV_ErrorCode TQV_ReportDevice::TCPGetReport(std::string& report) {
  report.clear();
  auto nothing = [&]() {
    const TQV_ErrorCode e = CheckDeviceError(report);
    EndReadTurn();
    return e;
  };
  TCircularBuffer& ring = FDevice.ReceiveBuffer();
  std::string& bytes = FTcpBytes;

  if (FResync) {
    uint8_t c = 0;
    if (ring.GetAmount() == 0 && !FDevice.PeekChar(c)) return nothing();
    ring.PeekAnsiString(bytes, std::min(ring.GetAmount(), MaxResyncScan));
    const size_t found = bytes.find(static_cast<char>(FrameStart));
    const size_t dropped = found == std::string::npos ? bytes.size() : found;
    if (dropped > 0) {
      FDevice.ConfirmPeekedData(static_cast<uint16_t>(dropped));
      LogError(".TCPGetReport.missingBF \xFC" "berlesen (" + Num(static_cast<int64_t>(dropped)) +
               "): " + StrToHex(std::string_view(bytes).substr(0, std::min(dropped, MaxErrorBytes))));
    }
    if (found == std::string::npos) return nothing();
    FResync = false;
  }

  // The header window; a frame shorter than the window is taken once all of it is there.
  auto peekHead = [&]() {
    const uint32_t have = ring.GetAmount();
    if (have >= FrameHeadWindow) {
      ring.PeekAnsiString(bytes, FrameHeadWindow);
      return bytes.size() == FrameHeadWindow;
    }
    ring.PeekAnsiString(bytes, have);
    if (bytes.empty()) return false;
    // Garbage is reported at once; the resync then finds the frame behind it.
    if (static_cast<uint8_t>(bytes[0]) != FrameStart) return true;
    const size_t i02 = bytes.find(static_cast<char>(LengthEnd));
    uint32_t len = 0;
    return i02 != std::string::npos && ParseFrameLength(std::string_view(bytes).substr(1, i02 - 1), len) &&
           i02 + 1 + len <= bytes.size();
  };
  if (!peekHead()) {
    // Wait for data once (a blocking device), then look again.
    std::string probe;
    FDevice.PeekData(probe, FrameHeadWindow);
    if (!peekHead()) return nothing();
  }
  const std::string_view head(bytes.data(), std::min<size_t>(bytes.size(), FrameHeadWindow));
  const size_t i01 = head.find(static_cast<char>(FrameStart));
  const size_t i02 = head.find(static_cast<char>(LengthEnd));
  if (i01 != 0 || i02 == std::string_view::npos) {
    const int64_t p01 = i01 == std::string_view::npos ? 0 : static_cast<int64_t>(i01) + 1;
    const int64_t p02 = i02 == std::string_view::npos ? 0 : static_cast<int64_t>(i02) + 1;
    report = "GetReport: Format error, no TCP string: " + std::string(head);
    FResync = true;
    // The start byte itself must go, or the resync would stop at it again.
    if (i01 == 0) FDevice.ConfirmPeekedData(1);
    LogError(".TCPGetReport.FormatError i01=" + Num(p01) + ", i02=" + Num(p02) + ", s=" + StrToHex(head));
    EndReadTurn();
    return QV_Err_BadFormat;
  }
  uint32_t len = 0;
  const std::string_view digits = head.substr(1, i02 - 1);
  if (!ParseFrameLength(digits, len)) {
    report = "GetReport: Format error, no TCP string: " + std::string(head);
    FResync = true;
    FDevice.ConfirmPeekedData(1);
    LogError(".TCPGetReport.FormatError sub(len)=" + std::string(digits));
    EndReadTurn();
    return QV_Err_BadFormat;
  }
  const uint32_t total = static_cast<uint32_t>(i02) + 1 + len;
  ring.PeekAnsiString(bytes, total);
  if (bytes.size() != total) {
    // A frame is written into the ring whole: one that is not all there is broken. Only its
    // start byte goes, so that a frame behind the broken header is found again.
    const uint32_t have = std::min(ring.GetAmount(), total);
    ring.PeekAnsiString(bytes, have);
    report = "GetReport: Format error, not enough bytes: " + bytes.substr(0, MaxErrorBytes);
    FResync = true;
    FDevice.ConfirmPeekedData(1);
    LogError(".TCPGetReport.FormatError sub empty, subAnz=" + Num(static_cast<int64_t>(total - have)));
    EndReadTurn();
    return QV_Err_BadFormat;
  }
  if (!ConsumeAll(FDevice, total)) {
    // The ring was cleared under the peek: these bytes are gone, the next call starts afresh.
    EndReadTurn();
    return QV_No_Err;
  }
  report.assign(bytes, i02 + 1, len);
  UpdateDeviceMsFromReport(report, 1);
  if (FReportLog && IsLogOpen(FLoggerNo)) qv::Log(FLoggerNo, "               " + report);
  FIgnoreNextFormatError = false;
  EndReadTurn();
  return QV_No_Err;
}

TQV_ErrorCode TQV_ReportDevice::TCPArchiveGetReport(std::string& report) {
  report.clear();
  uint8_t n = 0;
  if (!FDevice.PeekChar(n)) {
    const TQV_ErrorCode e = CheckDeviceError(report);
    EndReadTurn();
    return e;
  }
  std::string& bytes = FTcpBytes;
  FDevice.ReceiveBuffer().PeekAnsiString(bytes, n + 1u);
  if (bytes.size() != n + 1u) {
    // Nothing consumed: the entry is read again once the rest has come.
    report = "GetReport: Format error, not enough bytes. Expected: " + Num(n);
    EndReadTurn();
    return QV_Err_BadFormat;
  }
  if (FReportLog && IsLogOpen(FLoggerNo)) qv::Log(FLoggerNo, "               " + StrToHex(bytes));
  if (!FDevice.ConfirmPeekedData(static_cast<uint16_t>(n + 1u))) {
    EndReadTurn();
    return QV_No_Err;
  }
  report.assign(bytes, 1, n);
  UpdateDeviceMsFromReport(report, 1);
  EndReadTurn();
  return QV_No_Err;
}

}  // namespace qv
