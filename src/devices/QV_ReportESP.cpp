// Readers of the binary records of ESP-based instruments: one record per call, on the record
// road (TQV_ReportStruct) and on the text road (internal report). On the way they check the
// continuity of the FPGA time, keep the device time from the 100 ms counter, make time stamps
// for firmware that sends none, raise 0x7FF7 when only heartbeats arrive, and take the
// instrument's identity from its version record.
#include <charconv>
#include <exception>

#include "core/CircularBuffer.h"
#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "devices/QV_BaseDevice.h"
#include "devices/QV_FileDevices.h"
#include "devices/QV_Report.h"

namespace qv {

namespace {

// InstrumentSilent counts a tick older than this as long ago.
constexpr uint64_t HeartbeatSilenceMs = 5000;
// The FPGA ms time runs from 0 to 19999 and wraps; after 19990 with a 20 ms interval, the next
// expected time is 10.
constexpr int32_t FPGATimeWrap = 20000;
// How far one call looks for the next record start after bytes that cannot begin one.
constexpr uint32_t MaxResyncScan = 4096;

// The FPGA time of a measurement; type 0x60 stamps the end of its interval one ms late.
int32_t MeasurementFPGATime(const TQV_BinReport& bin) {
  // A Code of 0 for type 0x60 belongs to the end of the previous wrap, hence 19999.
  if (bin.Type == 0x60) return bin.Code == 0 ? FPGATimeWrap - 1 : bin.Code - 1;
  return bin.Code;
}

std::string Num(int64_t v) {
  char buf[24];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Big-endian, high byte first, as the text road's code prefix.
void AppendCode(std::string& out, uint16_t code) {
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code & 0xFF));
}

// The whole text must parse, so "12a" fails.
bool ParseDec(std::string_view text, int64_t& v) {
  if (text.empty()) return false;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// One to eight hex digits and nothing else, so the value fits uint32_t.
bool ParseHex32(std::string_view text, uint32_t& v) {
  if (text.empty() || text.size() > 8) return false;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Empty parts are kept, and at least one part is returned: "a / b" split at " / " gives "a" and
// "b", and an empty text gives one empty part.
std::vector<std::string_view> SplitAt(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t p = text.find(sep, start);
    if (p == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, p - start));
    start = p + sep.size();
  }
}

}  // namespace

// ===== one record from the ring ============================================================

bool TQV_ReportDevice::PeekBytes(std::string& out, uint32_t n, bool& waitAllowed) {
  // A replay fills its ring from the file inside the device's peek, so it always goes there.
  const bool replay = FDevice.GetDeviceKind() == TQV_DeviceKind::QV_BinFile;
  // On a live device a short ring still lets the first short peek of a call go to the device;
  // later short peeks return false at once with out empty.
  if (!replay && FDevice.GetBufferAmount() < n) {
    if (!waitAllowed) {
      out.clear();
      return false;
    }
    waitAllowed = false;
  }
  FDevice.PeekData(out, n);
  // True only when exactly n bytes came back.
  return out.size() == n;
}

// Called when no record starts at the ring's front: bytes are dropped up to the next
// BinReportMagic found after the first byte, within MaxResyncScan bytes, and the record becomes a
// data-loss message.
void TQV_ReportDevice::SkipToNextRecord(TQV_BinReport& rec) {
  TCircularBuffer& ring = FDevice.ReceiveBuffer();
  const uint32_t scan = std::min(ring.GetAmount(), MaxResyncScan);
  ring.PeekAnsiString(FESPScratch, scan);
  size_t drop = 1;
  // If the scan holds no further start, all but the last magic-size-minus-one bytes go: 100
  // scanned bytes with an m-byte magic drop 100-(m-1). With no more than the magic's size scanned,
  // one byte goes, so each call drops at least one byte and repeated calls move on.
  if (FESPScratch.size() > BinReportMagic.size()) {
    const size_t pos = FESPScratch.find(BinReportMagic, 1);
    // Without a further start the last bytes may be the beginning of one and stay.
    drop = pos != std::string::npos ? pos : FESPScratch.size() - (BinReportMagic.size() - 1);
  }
  FDevice.ConfirmPeekedData(static_cast<uint16_t>(drop));
  const std::string text = "ReadTransmitReport: no record start, " + Num(static_cast<int64_t>(drop)) + " bytes skipped";
  LogError("." + text);
  rec = TQV_BinReport::MakeDataLossMessage(text);
}

// Reads one binary record: the header is peeked and checked, its size decides the full peek, and
// the bytes are consumed only when the whole record is there; a heartbeat also updates the
// device's buffer level.
TQV_ErrorCode TQV_ReportDevice::ReadTransmitReport(TQV_BinReport& rec, std::string& text) {
  text.clear();
  rec.Clear();
  std::string& bytes = FESPBytes;
  bool waitAllowed = true;
  // An overflow or a lost connection restarts the FPGA time check; a lost connection also clears
  // the ticks InstrumentSilent uses.
  auto readFailed = [&](TQV_ErrorCode e, bool withText) {
    if (e == QV_Err_ReceiveBufferOverflow) {
      FLastFPGA = -1;
      if (withText) text = "Buffer cleared after buffer overflow";
    } else if (e == QV_DeviceNotConnected) {
      FLastFPGA = -1;
      FFirstRecordTick = FLastTimestampTick = FLastMeasurementTick = 0;
    }
  };
  try {
    PeekBytes(bytes, BinReportHeaderSize, waitAllowed);
  } catch (const std::exception& e) {
    LogException(FLoggerNo, FLogPrefix + ".ReadTransmitReport Header failed", e);
    throw;
  }
  // With too few header bytes the device's error is returned, or QV_No_Err with an empty record
  // when there is none; end of file is logged as normal.
  if (bytes.size() < BinReportHeaderSize) {
    const TQV_ErrorCode e = CheckDeviceError(text);
    if (e != QV_No_Err) {
      const std::string line = ".ReadTransmitReport Header DeviceError(" + GetErrorName(e) + ")=" + text;
      if (e == QV_Err_EndOfFile)
        Log(line);
      else
        LogError(line);
    }
    readFailed(e, true);
    EndReadTurn();
    return e;
  }
  // The header is checked before its count decides how much to read: bytes that are no
  // record start are skipped up to the next one, and the loss is reported.
  if (!rec.ParseFromBytes(bytes, true)) {
    SkipToNextRecord(rec);
    return QV_No_Err;
  }
  // The second peek starts where the header did, so n is the size of the whole record, header
  // included.
  const auto n = static_cast<uint32_t>(rec.GetSize());
  bytes.clear();
  // The record is consumed only when complete; a short record stays in the ring for a later call.
  if (PeekBytes(bytes, n, waitAllowed)) {
    FDevice.ConfirmPeekedData(static_cast<uint16_t>(n));
  }
  if (bytes.size() < n) {
    TQV_ErrorCode e = CheckDeviceError(text);
    if (e != QV_No_Err) LogError(".ReadTransmitReport total DeviceError(" + GetErrorName(e) + ")=" + text);
    readFailed(e, false);
    LogError(".ReadTransmitReport Header=" + rec.HeaderToText(FDevice.GetFlagVersion() != 0));
    rec.Clear();
    EndReadTurn();
    return e;
  }
  // The ring may have been cleared between the two peeks: what was read must still be a record.
  if (!rec.ParseFromBytes(bytes)) {
    rec = TQV_BinReport::MakeDataLossMessage("ReadTransmitReport: record changed while read");
    LogError(".ReadTransmitReport: record changed while read");
  }

  if (FDevice.GetLowLevelLog() && IsLogOpen(FLoggerNo)) {
    const std::string line = ".ReadTransmitReport " + rec.ToLogText(FDevice.GetFlagVersion() != 0);
    // Messages with a code above 0x7EFF go to the error log.
    if (rec.IsMessage() && rec.Code > 0x7EFF)
      LogError(line);
    else
      Log(line);
  }
  if (FDevice.GetDeviceKind() == TQV_DeviceKind::QV_BinFile && IsLogOpen(FLoggerNo + 1))
    qv::Log(FLoggerNo + 1, rec.HeaderToShortText());

  // Value 2 of a heartbeat holds the write pointer in its low 32 bits and the read pointer in its
  // high 32 bits. The level is their distance in 4-byte units, wrapping at FTransmitBufferSize/4:
  // write 0x10, read 0x30 and size 0x400 give 256+16-48 = 224 units, or 896 bytes.
  if (rec.Is7EFF() && rec.Count() >= 3) {
    const uint64_t v = rec.GetValue(2);
    const auto w = static_cast<uint32_t>(v & 0xFFFFFFFFu);
    const auto r = static_cast<uint32_t>(v >> 32);
    const uint32_t level = w >= r ? w - r : FTransmitBufferSize / 4 + w - r;
    if (IsLogOpen(FLoggerNo))
      Log(".ReadTransmitReport Heartbeat WritePtr=" + IntToHex(w, 8) + " ReadPtr=" + IntToHex(r, 8) +
          " Result=" + Num(level));
    FDevice.SetDeviceBufferAmount(level * 4);
  }
  // The first record starts the clock InstrumentSilent falls back to.
  if (FFirstRecordTick == 0) FFirstRecordTick = FDevice.NowTick();
  return QV_No_Err;
}

// ===== checks ==============================================================================

bool TQV_ReportDevice::CheckESPMeasurement(const TQV_BinReport& rec, std::string& text, std::string_view method) {
  // Checks one measurement's FPGA time against its interval grid and its predecessor. It returns
  // false only on a live device without a version string, and the measurement is then dropped; a
  // non-empty text reports a sequence error while it still returns true.
  text.clear();
  const bool replay = FDevice.GetDeviceKind() == TQV_DeviceKind::QV_BinFile;
  // Texts are built only on the paths that log: this runs for every measurement.
  auto m = [method] { return std::string(method); };
  if (!replay && FVersionString.empty()) {
    if (IsLogOpen(FLoggerNo)) Log(m() + " no version string -> ignore measurement");
    return false;
  }
  // Each measurement counts as a sign of life and clears the heartbeat alarm.
  FLastMeasurementTick = FDevice.NowTick();
  FHeartbeatAlarm = false;
  // 255 means no type has been seen yet; a change of record type restarts the sequence check.
  if (FModeRate == 255) {
    FModeRate = rec.Type;
  } else if (rec.Type != FModeRate) {
    Log(m() + " ModeRate changed old=" + IntToHex(FModeRate, 2) + " new=" + IntToHex(rec.Type, 2));
    FLastFPGA = -1;
    FModeRate = rec.Type;
  }
  const int32_t iv = rec.GetInterval();
  // For interval-end firmware below 114, the 100 ms counter is taken from the measurement itself.
  if (FZRAMeasIntervalEnd && FVersion < 114) F100msCount = rec.CounterOrFlags;
  const int32_t t = MeasurementFPGATime(rec);
  if (iv <= 0) {
    // Interval indexes without an interval: the sequence cannot be checked from here on.
    FLastFPGA = -1;
    return true;
  }
  // A replay with an unknown version guesses from the grid. With a 100 ms interval, t 199 lies
  // only on the end grid and gives 114, and t 200 only on the start grid and gives 110; when both
  // or neither hold, FVersion stays -1 and the next measurement tries again.
  if (replay && FVersion == -1) {
    const bool endGrid = (t + 1) % iv == 0;
    const bool startGrid = t % iv == 0;
    if (endGrid && !startGrid) {
      FZRAMeasIntervalEnd = true;
      FVersion = 114;
    } else if (startGrid && !endGrid) {
      FZRAMeasIntervalEnd = false;
      FVersion = 110;
    }
    Log(m() + " FileData FVersion=" + Num(FVersion) + " FZRAMeasIntervalEnd=" + (FZRAMeasIntervalEnd ? "True" : "False"));
  }
  // On the interval-end grid, t+1 must be a multiple of the interval; otherwise t itself must be.
  const bool onGrid = FZRAMeasIntervalEnd ? (t + 1) % iv == 0 : t % iv == 0;
  // An off-grid first value is reported; interval 100 and t 250 expect 200. The two checks cannot
  // both fire, since one needs FLastFPGA at -1 and the other does not.
  if (!onGrid && FLastFPGA == -1) {
    text = "FPGA time Error, expected=" + Num(t - t % iv) + " found=" + Num(t);
    LogError(m() + " falscher Startwert: " + text + " ms=" + Num(iv) + " aInt=" + Num(t % iv));
  }
  if (FLastFPGA != -1 && (FLastFPGA + iv) % FPGATimeWrap != t) {
    text = "FPGA time Error, expected=" + Num((FLastFPGA + iv) % FPGATimeWrap) + " found=" + Num(t);
    LogError(m() + ": " + text);
  }
  // The check chains on from this time even after an error, so one gap is reported once.
  FLastFPGA = t;
  return true;
}

bool TQV_ReportDevice::CheckESP_ZRAMeasurement(const TQV_BinReport& rec, std::string& text) {
  return CheckESPMeasurement(rec, text, ".CheckESP_ZRAMeasurement");
}

// Takes a 100 ms counter record: the device time is the counter times 100 plus the FPGA time
// within its 100 ms, so counter 42 and FPGA time 1250 give 4250 and a base of 1200. Only a stamp
// on a whole 100 ms is accepted.
bool TQV_ReportDevice::CheckESP_Timestamp(const TQV_BinReport& rec) {
  F100msCount = rec.CounterOrFlags;
  const int32_t t = rec.Code;
  FDeviceMs = int64_t{F100msCount} * 100 + t % 100;
  FFPGA100msBase = t - t % 100;
  if (t % 100 == 0) {
    FDevice.UpdateRunningSince(FDeviceMs);
    // The very first stamp at device time 0 only marks a power-up; any other accepted stamp
    // restarts the heartbeat clock.
    if (FLastTimestampTick != 0 || FDeviceMs != 0) {
      FLastTimestampTick = FDevice.NowTick();
      FHeartbeatAlarm = false;
    } else {
      FPowerUpSeen = true;
    }
    if (auto* file = dynamic_cast<TQV_FileDeviceItem*>(&FDevice)) file->SetTimestampReceived(true);
    return true;
  }
  // A stamp off the 100 ms grid has still set the device time, but it restarts the FPGA check and
  // the caller drops it.
  if (FDevice.GetLowLevelLog() && IsLogOpen(FLoggerNo))
    Log(".CheckESP_Timestamp ersten timestamp ignorieren: FPGAtime=" + Num(t) + " 100msCount=" + Num(F100msCount) +
        " FDeviceMs=" + IntToStrSep(FDeviceMs, '.'));
  FLastFPGA = -1;
  return false;
}

// Silent when no time stamp or measurement came for HeartbeatSilenceMs. Before the first of them,
// the first record's tick decides: a first record at 1000 and now at 6001 count as silent.
bool TQV_ReportDevice::InstrumentSilent() const {
  const uint64_t now = FDevice.NowTick();
  // A zero tick counts as long ago.
  auto longAgo = [now](uint64_t tick) { return tick == 0 || (now > tick && now - tick > HeartbeatSilenceMs); };
  if (FLastTimestampTick != 0 || FLastMeasurementTick != 0)
    return longAgo(FLastTimestampTick) && longAgo(FLastMeasurementTick);
  return longAgo(FFirstRecordTick);
}

// Replaces a heartbeat by 0x7FF7 once the instrument is silent, and saves the heartbeat for the
// next call. The alarm stays raised until a measurement or an accepted stamp clears it, and a
// reference clock error already seen suppresses it.
void TQV_ReportDevice::CheckESP_Heartbeat(TQV_ReportStruct& out, const TQV_ReportStruct& rec) {
  if (&out != &rec) out = rec;
  if (FHeartbeatAlarm || FReferenceClockErrorSeen || !InstrumentSilent()) return;
  LogError(".CheckESP_Heartbeat: no measurement/timestamp received -> 7FF7");
  SaveReport(out);
  out.SetMessage(0x7FF7, FPowerUpSeen
                             ? "Device does not send measurement data: Please check reference clock and re-power!"
                             : "Device does not send measurement data: Please check reference!");
  out.SetTimeMs(FDeviceMs);
  LogError(".CheckESP_Heartbeat: " + out.ToLogText());
  FHeartbeatAlarm = true;
  // Clearing the ticks makes the silence count start again from the next record.
  FFirstRecordTick = FLastTimestampTick = FLastMeasurementTick = 0;
}

// For firmware below 114 with intervals up to 100 ms, it advances the 100 ms counter from the
// measurement's FPGA time (start grid only). On a 100 ms boundary it makes a 0x7016 stamp and
// orders stamp and measurement through the saved reports.
void TQV_ReportDevice::ESPGenerateTimestamps(TQV_ReportStruct& out, const TQV_BinReport& bin,
                                             const TQV_ReportStruct& data) {
  // out and data may be the same record.
  if (&out != &data) out = data;
  const int32_t iv = bin.GetInterval();
  if (!(FVersion < 114 && iv > 0 && iv <= 100)) return;
  const int32_t t = MeasurementFPGATime(bin);
  if (!FZRAMeasIntervalEnd) {
    // Counts whole 100 ms steps since the base, across the wrap: base 19900 and t 50 give 150,
    // which is one step, and a new base of 0.
    int32_t c = t - FFPGA100msBase;
    if (c < 0) c += FPGATimeWrap;
    F100msCount += static_cast<uint32_t>(c / 100);
    FFPGA100msBase = t - t % 100;
    // The measurement carries the time of the period it opens, not of the one before.
    if (FDeviceMs >= 0) {
      FDeviceMs = int64_t{F100msCount} * 100 + t % 100;
      out.SetTimeMs(FDeviceMs);
    }
  }
  // A closing measurement (t 99, 199, ...) on the interval-end grid stamps the next count; an
  // opening one (t 0, 100, ...) stamps the current count.
  const bool closes = FZRAMeasIntervalEnd && (t + 1) % 100 == 0;
  const bool opens = !FZRAMeasIntervalEnd && t % 100 == 0;
  if (!closes && !opens) return;
  TQV_ReportStruct ts;
  ts.Set7016(closes ? F100msCount + 1 : F100msCount);
  ts.SetTimeMs(FDeviceMs);
  if (FDevice.GetLowLevelLog() && IsLogOpen(FLoggerNo))
    Log(".ESPGenerateTimestamps create timestampReport=" + ts.ToLogText());
  // After a recovered error both records are saved in delivery order and the call returns the
  // error first.
  const bool recovered = FDevice.GetLastError() == QV_No_Err_Recovered;
  // When closing, the measurement comes before its stamp; when opening, the stamp comes first.
  if (closes) {
    if (recovered) {
      SaveReport(out);
      SaveReport(ts);
      std::string text;
      const TQV_ErrorCode e = CheckDeviceError(text);
      out.SetError(e, text);
      Log(".ESPGenerateTimestamps save ZRA- and timestampReport, return error message");
    } else {
      SaveReport(ts);
      Log(".ESPGenerateTimestamps save timestampReport, return ZRA-Report");
    }
    return;
  }
  if (recovered) {
    SaveReport(ts);
    SaveReport(out);
    std::string text;
    const TQV_ErrorCode e = CheckDeviceError(text);
    out.SetError(e, text);
    Log(".ESPGenerateTimestamps save ZRA- and timestampReport, return error message");
  } else {
    SaveReport(out);
    out = ts;
    Log(".ESPGenerateTimestamps save ZRA-Report, return timeReport");
  }
}

// ===== version ============================================================================

void TQV_ReportDevice::ResetVersionFields() {
  // The values -1, 255 and 0x8000 mark unknown fields, and the parsers test them; a user id of
  // 255, for example, is not passed to the device.
  FVersionString.clear();
  FVersionDevice.clear();
  FVersionFW.clear();
  FVersionFirmware.clear();
  FVersionDate.clear();
  FVersionHW.clear();
  FVersionIP.clear();
  FVersionMajor = -1;
  FVersionMinor = -1;
  FVersion = -1;
  FVersionSerialNumber = -1;
  FVersionUserID = 255;
  FFeature = 0x8000;
}

// Under FCmdLock it drops the queue's front, and only when that is the one-byte 0x01 or 0x81
// command; it looks at the front only.
void TQV_ReportDevice::DeleteHeldVersionCommand(std::string_view method) {
  bool deleted = false;
  {
    std::lock_guard<std::mutex> lock(FCmdLock);
    if (!FCmdList.empty() && FCmdList.front().Bytes.size() == 1 &&
        (static_cast<uint8_t>(FCmdList.front().Bytes[0]) == 0x01 || static_cast<uint8_t>(FCmdList.front().Bytes[0]) == 0x81)) {
      FCmdList.pop_front();
      deleted = true;
    }
  }
  if (deleted) Log(std::string(method) + " version received -> delete version cmd");
}

// Rebuilds a version text from the parsed fields; an unknown serial number prints as FFFFFFFF and
// an unknown user as 255.
std::string TQV_ReportDevice::ComposeESPVersion() const {
  std::string s = "VERSION " + FVersionDevice + " / # " + IntToHex(static_cast<uint32_t>(FVersionSerialNumber), 8) +
                  " User " + Num(FVersionUserID) + " / " + FVersionFW + " / HW: " + FVersionHW;
  if (!FVersionIP.empty()) s += " / IP: " + FVersionIP;
  return s;
}

// Reads the version number from the FW field without touching any state: major times 100 plus
// minor, or 0 when it is absent.
int32_t TQV_ReportDevice::ESPFirmwareOf(std::string_view text) {
  // "... / FW: <name>-<major>.<minor><one character><date> / ...": the name may hold dashes.
  const size_t fw = text.find(" / FW: ");
  if (fw == std::string_view::npos) return 0;
  std::string_view s = text.substr(fw + 7);
  s = s.substr(0, s.find(" / "));
  // The first dash followed by digits and a dot is used, so "my-tool-1.14a..." skips "-tool" and
  // gives 114.
  for (size_t p = s.find('-'); p != std::string_view::npos; p = s.find('-', p + 1)) {
    size_t q = p + 1;
    while (q < s.size() && s[q] >= '0' && s[q] <= '9') ++q;
    if (q == p + 1 || q >= s.size() || s[q] != '.') continue;
    size_t r = q + 1;
    while (r < s.size() && s[r] >= '0' && s[r] <= '9') ++r;
    int64_t major = 0, minor = 0;
    // The minor takes one to five digits, checked through r - q, which counts the dot.
    if (r == q + 1 || r - q > 6 || !ParseDec(s.substr(p + 1, q - p - 1), major) || !ParseDec(s.substr(q + 1, r - q - 1), minor))
      return 0;
    return static_cast<int32_t>(major * 100 + minor);
  }
  return 0;
}

// Parses the " / "-separated ESP version record: device name, serial and user, FW, HW and IP, in
// that order. Parsing stops at the first missing or bad field, and the result is true once FW gave
// major and minor.
bool TQV_ReportDevice::ESPExtractFirmware(std::string_view report) {
  if (report.size() < 2 || static_cast<uint8_t>(report[0]) != 0x70 || static_cast<uint8_t>(report[1]) != 0x01)
    return false;
  std::string_view raw = report.substr(2);
  while (!raw.empty() && static_cast<uint8_t>(raw.back()) < 0x20) raw.remove_suffix(1);
  const std::string text = Trim(raw);
  ResetVersionFields();
  if (text.empty()) {
    LogError(".ESPExtractFirmware: empty VersionString");
    return false;
  }
  FVersionString = text;
  Log(".ESPExtractFirmware: VersionString=" + text);
  const auto parts = SplitAt(FVersionString, " / ");
  bool result = false;
  bool serialRead = false;
  // The lambda allows early returns while keeping the device update below in one place.
  [&] {
    FVersionDevice = std::string(parts[0]);
    Log(".ESPExtractFirmware device hardfeature string=" + FVersionDevice);
    // The feature word comes from the device, not from the text.
    FFeature = FDevice.GetHardFeature();
    if (parts.size() < 2) return;

    // The second field is "<hex serial> <user>", for example "0000ABCD 3".
    const std::string idPart = Trim(parts[1]);
    const size_t blank = idPart.find(' ');
    const std::string serialText = idPart.substr(0, blank);
    uint32_t serial = 0;
    if (ParseHex32(serialText, serial)) {
      FVersionSerialNumber = static_cast<int32_t>(serial);
      serialRead = true;
      Log(".ESPExtractFirmware SerialNumber=" + IntToHex(serial, 8));
    } else {
      LogError(".ESPExtractFirmware invalid SerialNumber=" + serialText);
    }
    const std::string userText = blank == std::string::npos ? std::string() : Trim(idPart.substr(blank + 1));
    int64_t user = 0;
    // 255 stays free to mean that no user id was read.
    if (ParseDec(userText, user) && user >= 0 && user < 255) {
      FVersionUserID = static_cast<uint8_t>(user);
      Log(".ESPExtractFirmware UserID=" + userText);
    } else {
      LogError(".ESPExtractFirmware invalid UserID=" + userText);
    }
    if (parts.size() < 3) return;

    const std::string_view fw = parts[2];
    if (fw.substr(0, 4) != "FW: ") {
      LogError(".ESPExtractFirmware invalid FW=" + std::string(fw));
      return;
    }
    FVersionFW = std::string(fw.substr(4));
    Log(".ESPExtractFirmware FW-String=" + std::string(fw));
    // "<name>-<major>.<minor><one character><date>": the name may hold dashes of its own.
    size_t dash = std::string::npos;
    // Uses the same rule as ESPFirmwareOf: the first dash followed by digits and a dot.
    for (size_t p = FVersionFW.find('-'); p != std::string::npos; p = FVersionFW.find('-', p + 1)) {
      size_t q = p + 1;
      while (q < FVersionFW.size() && FVersionFW[q] >= '0' && FVersionFW[q] <= '9') ++q;
      if (q > p + 1 && q < FVersionFW.size() && FVersionFW[q] == '.') {
        dash = p;
        break;
      }
    }
    if (dash == std::string::npos) {
      LogError(".ESPExtractFirmware: invalid major=" + FVersionFW);
      return;
    }
    // The loop guarantees a dot after the digits, so dot is found.
    const size_t dot = FVersionFW.find('.', dash);
    int64_t major = 0;
    ParseDec(std::string_view(FVersionFW).substr(dash + 1, dot - dash - 1), major);
    FVersionMajor = static_cast<int32_t>(major);
    Log(".ESPExtractFirmware: major=" + Num(major));
    size_t q = dot + 1;
    while (q < FVersionFW.size() && FVersionFW[q] >= '0' && FVersionFW[q] <= '9') ++q;
    int64_t minor = 0;
    // One to five digits, as in ESPFirmwareOf.
    if (q == dot + 1 || q - dot > 6 || !ParseDec(std::string_view(FVersionFW).substr(dot + 1, q - dot - 1), minor)) {
      LogError(".ESPExtractFirmware: invalid minor=" + FVersionFW.substr(dot + 1));
      return;
    }
    FVersionMinor = static_cast<int32_t>(minor);
    Log(".ESPExtractFirmware: minor=" + Num(minor));
    // Major 1 and minor 14 give 114.
    FVersion = FVersionMajor * 100 + FVersionMinor;
    FVersionFirmware = Num(FVersionMajor) + "." + Num(FVersionMinor);
    // One character after the minor is skipped, so "name-1.14_<date>" gives the date after "_".
    FVersionDate = q + 1 < FVersionFW.size() ? Trim(std::string_view(FVersionFW).substr(q + 1)) : std::string();
    Log(".ESPExtractFirmware: date=" + FVersionDate);
    result = true;
    if (parts.size() < 4) return;

    const std::string_view hw = parts[3];
    if (hw.substr(0, 3) != "HW:") {
      LogError(".ESPExtractFirmware invalid HW=" + std::string(hw));
      return;
    }
    FVersionHW = Trim(hw.substr(3));
    Log(".ESPExtractFirmware: FPGA=" + FVersionHW);
    if (parts.size() < 5) return;

    const std::string_view ip = parts[4];
    uint32_t address = 0;
    if (ip.substr(0, 4) != "IP: " || !ParseHex32(Trim(ip.substr(4)), address)) {
      LogError(".ESPExtractFirmware invalid IP=" + std::string(ip));
      return;
    }
    // The IP comes as hex, and its lowest byte is printed first.
    FVersionIP = Num(address & 0xFF) + "." + Num((address >> 8) & 0xFF) + "." + Num((address >> 16) & 0xFF) + "." +
                 Num(address >> 24);
    Log(".ESPExtractFirmware: IP=" + FVersionIP);
  }();

  if (result) {
    if (FVersionUserID != 255) FDevice.SetCFUserID(FVersionUserID);
    FDevice.SetESPFirmwareVersion(FVersionMajor, FVersionMinor);
    FDevice.SetFirmwareVersionNumber(FVersion);
    Log(".ESPExtractFirmware -> FlagVersion=" + Num(FDevice.GetFlagVersion()));
    // Above 110, measurements are checked against the interval-end grid, and timestamps are made
    // on closing measurements.
    FZRAMeasIntervalEnd = FVersion > 110;
    if (FZRAMeasIntervalEnd) Log(".ESPExtractFirmware -> FZRAMeasIntervalEnd");
    if (!FVersionHW.empty()) FDevice.SetFFPGAVersion(FVersionHW);
    // Only a device name of exactly "GPL3" sets the flag.
    if (FVersionDevice == "GPL3") FDevice.SetIsGPL();
    if (serialRead) {
      FDevice.SetSerialNumberValue(FVersionSerialNumber);
      if (TQV_DeviceInfo* info = FDevice.GetDeviceInfo()) {
        info->SetIP(FVersionIP);
        Log(".ESPExtractFirmware set IP in DeviceInfo=" + info->ToString());
      }
    }
  }
  return result;
}

// Handles a 0x7001 on the record road: the held version command is dropped each time, only the
// first valid version string is parsed, and an invalid one sends the version command again. It
// returns false only for a repeat.
bool TQV_ReportDevice::CheckESP_Version(const std::string& text) {
  DeleteHeldVersionCommand(".CheckESP_Version");
  if (FVersionReceived) {
    if (FDevice.GetLowLevelLog()) Log(".CheckESP_Version Ignore multiple version string: " + StrToHex(text));
    return false;
  }
  // The two code bytes are put in front so ESPExtractFirmware can serve both roads.
  FESPScratch.assign("\x70\x01", 2);
  FESPScratch += text;
  if (ESPExtractFirmware(FESPScratch)) {
    Log(".CheckESP_Version FirmwareVersion=" + Num(FVersionMajor) + "." + Num(FVersionMinor) + " -> " + Num(FVersion) +
        " Date=" + FVersionDate + " Feature=" + IntToHex(FFeature, 4) + " FPGAVersion=" + FVersionHW +
        " SerialNumber=0x" + IntToHex(static_cast<uint32_t>(FVersionSerialNumber), 8) + " IP=" + FVersionIP +
        " User-ID=" + Num(FVersionUserID));
    FVersionReceived = true;
    return true;
  }
  LogError(".CheckESP_Version invalid version string -> send cmd");
  FDevice.WriteCommand(std::string(1, '\x01'));
  return true;
}

// ===== record road =========================================================================

// A status message restarts the FPGA time check and keeps the reference clock state. False for
// the overflow message that only repeats a transmit-buffer overflow already counted from the
// status: the caller drops it.
bool TQV_ReportDevice::ESPStatusMessage(uint16_t code, std::string_view text, std::string_view dropLog) {
  switch (code) {
    case 0x7F21:
    case 0x7F51:
      FLastFPGA = -1;
      break;
    case 0x7FF8:
    case 0x7FF9:
      FLastFPGA = -1;
      FReferenceClockErrorSeen = code == 0x7FF9;
      break;
    case 0x7FF2:
      FLastFPGA = -1;
      // Only a 0x7FF2 whose text names a transmit buffer overflow is counted here. If the overflow
      // record already counted it, the message is dropped and the pending flag cleared.
      if (text.find("Transmit Buffer Overflow") == std::string_view::npos) break;
      if (FTBOPending) {
        Log(dropLog);
        FTBOPending = false;
        return false;
      }
      FDevice.AddTransmitBufferOverflow();
      break;
    default:
      break;
  }
  return true;
}

// Record road for ESP: a saved report goes out first; otherwise one binary record is read and
// turned into one record, and the others it implies are saved for later calls. Read errors come
// back inside the record, and the call itself returns QV_No_Err.
TQV_ErrorCode TQV_ReportDevice::ESPGetReportStruct(TQV_ReportStruct& rec) {
  TakeSavedReport(rec);
  if (rec.Kind != TQV_ValueKind::None) {
    if (FDevice.GetLowLevelLog() && IsLogOpen(FLoggerNo)) Log(".ESPGetReportStruct saved report=" + rec.ToLogText());
    return QV_No_Err;
  }
  TQV_BinReport bin;
  std::string text;
  const TQV_ErrorCode e = ReadTransmitReport(bin, text);
  if (e != QV_No_Err) {
    rec.SetError(e, text);
    rec.SetTimeMs(FDeviceMs);
    if (FDevice.GetLowLevelLog()) LogError(".ESPGetReportStruct SetError " + rec.ToLogText());
    return QV_No_Err;
  }
  // An empty binary record, as after a short ring, gives an empty record.
  if (bin.IsEmpty()) return QV_No_Err;

  try {
    const bool nf = FDevice.GetFlagVersion() != 0;
    bool overflowStatus = false;
    // A non-empty answer becomes a 0x7902 message without its first six bytes.
    auto toolsAnswer = [&](std::string_view payload) {
      std::string answer;
      FDevice.Check7902Report(answer, payload);
      if (!answer.empty()) rec.SetMessage(0x7902, answer.size() > 6 ? std::string_view(answer).substr(6) : "");
    };
    auto calibration = [&](std::string_view payload) {
      const TQV_DoubleValues d = BigEndianToDoubles(payload, FDevice.GetCalibFactorFloatToInt());
      rec.SetDoubles(0x7901, static_cast<int>(d.size()), d.data());
    };

    // A four-byte payload is a 0x7019. Otherwise a non-zero last read block makes it a tools
    // answer, and a zero one a calibration block.
    if (bin.IsToolsReply()) {
      const std::string_view payload = bin.GetPayloadBytes();
      if (payload.size() == 4)
        rec.SetMessage(0x7019, payload);
      else if (FDevice.GetLastReadBlock() != 0)
        toolsAnswer(payload);
      else
        calibration(payload);
    } else if (bin.IsMeasurement()) {
      if (!CheckESP_ZRAMeasurement(bin, text)) {
        rec.Clear();
        EndReadTurn();
        return QV_No_Err;
      }
      rec.SetDoublesFromBytes(static_cast<uint16_t>(bin.GetReportHeader(nf)), bin.GetValuesSize(), bin.Values);
      // A negative device time stays negative, since there is none to stamp with yet.
      if (FDeviceMs >= 0) {
        FDeviceMs = int64_t{F100msCount} * 100 + MeasurementFPGATime(bin) % 100;
        rec.SetTimeMs(FDeviceMs);
      }
      // On a sequence error the measurement is saved and 0x7FF4 goes out first; no timestamps are
      // generated for it.
      if (!text.empty()) {
        SaveReport(rec);
        rec.SetMessage(0x7FF4, text);
      } else {
        ESPGenerateTimestamps(rec, bin, rec);
      }
    } else if (bin.Is7900()) {
      rec.SetDoublesFromBytes(0x7900, bin.GetValuesSize(), bin.Values);
    } else if (bin.Is7100()) {
      bin.ToLegacyReport(FESPScratch, nf);
      rec.SetMessage(0x7100, std::string_view(FESPScratch).substr(2));
    } else if (bin.Is100msCounter()) {
      if (CheckESP_Timestamp(bin)) {
        rec.Set7016(bin.CounterOrFlags);
        rec.SetTimeMs(FDeviceMs);
      } else {
        rec.Clear();
      }
    } else if (bin.IsMessage()) {
      const std::string_view payload = bin.GetPayloadBytes();
      rec.SetMessage(bin.Code, payload);
      switch (bin.Code) {
        case 0x7001:
          // A repeated version gives an empty record; otherwise the record is replaced by the text
          // rebuilt from the parsed fields.
          if (CheckESP_Version(std::string(payload)))
            rec.SetMessage(0x7001, ComposeESPVersion());
          else
            rec.Clear();
          break;
        default:
          if (!ESPStatusMessage(bin.Code, payload, ".ESPGetReportStruct ignore 7FF2 TransmitBufferOverflow"))
            rec.Clear();
          break;
      }
    } else if (bin.IsNVSBlock()) {
      if (bin.GetNVSBlockPage() != 0)
        toolsAnswer(bin.GetPayloadBytes());
      else
        calibration(bin.GetPayloadBytes());
    } else if (bin.IsNVS7019()) {
      rec.SetMessage(0x7019, bin.GetPayloadBytes());
    } else if (bin.Is7020()) {
      // The Code goes in the high byte; the low byte holds the scrambler times 16 and, with the
      // flag version, the flags times 64. Code 1, scrambler 2 and flags 1 give 01 60.
      const uint16_t w = static_cast<uint16_t>((bin.Code << 8) | (bin.GetScrambler(nf) * 16) | (nf ? bin.GetFlags() * 64 : 0));
      const char b[2] = {static_cast<char>(w >> 8), static_cast<char>(w & 0xFF)};
      rec.SetMessage(0x7020, std::string_view(b, 2));
      FLastFPGA = -1;
    } else if (bin.IsBufferCleared()) {
      rec.SetMessage(0x7022, std::string_view());
      FLastFPGA = -1;
    } else if (bin.IsTooManyUsers()) {
      rec.SetMessage(0x7FFA, "Too many users");
    } else if (bin.Is7EFE()) {
      rec.SetMessage(0x7EFE, std::string_view());
    } else if (bin.Is7EFD()) {
      rec.SetMessage(0x7EFD, std::string_view());
    } else if (bin.IsTransmitBufferOverflow()) {
      rec.SetMessage(0x7FF2, "Transmit Buffer Overflow");
      FTBOPending = true;
      overflowStatus = true;
      FLastFPGA = -1;
      FDevice.AddTransmitBufferOverflow();
    } else if (bin.Is7EFF()) {
      // Each value splits into its low and high 32 bits.
      TQV_Int32Pair pairs[BinReportMaxValues];
      for (int i = 0; i < bin.Count(); ++i) {
        const uint64_t v = bin.GetValue(i);
        pairs[i].Low = static_cast<int32_t>(v & 0xFFFFFFFFu);
        pairs[i].High = static_cast<int32_t>(v >> 32);
      }
      rec.SetInt32Pairs(0x7EFF, bin.Count(), pairs);
      rec.SetTimeMs(FDeviceMs);
      // The heartbeat may be replaced by 0x7FF7 and saved for the next call.
      CheckESP_Heartbeat(rec, rec);
    } else {
      // Unknown records go out as 0x7F20, with the header bytes after the first four and the
      // values in hex.
      uint8_t head[BinReportHeaderSize];
      bin.HeaderBytes(head);
      FESPScratch.clear();
      AppendHex(FESPScratch, std::string_view(reinterpret_cast<const char*>(head) + 4, BinReportHeaderSize - 4));
      AppendHex(FESPScratch, std::string_view(reinterpret_cast<const char*>(bin.Values), bin.GetValuesSize()));
      rec.SetMessage(0x7F20, FESPScratch);
    }

    // Every non-empty record gets the current device time set again here.
    if (rec.Kind != TQV_ValueKind::None) rec.SetTimeMs(FDeviceMs);
    // The pending overflow mark lasts one record: unless the overflow record or a matching 0x7FF2
    // used it in this call, it is dropped with a log.
    if (FTBOPending && !overflowStatus) {
      LogError(".ESPGetReportStruct Status TransmitBufferOverflow ohne 7FF2");
      FTBOPending = false;
    }
    // After a recovered error the record is saved and the error goes out first.
    if (FDevice.GetLastError() == QV_No_Err_Recovered) {
      if (rec.Kind != TQV_ValueKind::None) SaveReport(rec);
      std::string errText;
      const TQV_ErrorCode err = CheckDeviceError(errText);
      rec.SetError(err, errText);
      Log(".ESPGetReportStruct QV_No_Err_Recovered vorziehen");
    }
    EndReadTurn();
  } catch (const std::exception& ex) {
    LogException(FLoggerNo, FLogPrefix + ".ESPGetReportStruct.finishReport", ex);
    throw;
  }
  return QV_No_Err;
}

// ===== text road ===========================================================================

TQV_ErrorCode TQV_ReportDevice::ESPGetReport(std::string& report) {
  // Text road for ESP: queued text reports go first, then one binary record is converted to its
  // legacy text form; the same checks as on the record road run, and extra reports are queued in
  // FPendingTextReports. Unlike the record road, a read error is returned as the call's result,
  // with its text in report.
  report.clear();
  if (FDevice.GetDemoData()) {
    Log(".ESPGetReport umschalten auf Demodaten");
    InstallTextReader(&TQV_ReportDevice::DemoGetReport, FTextCommand);
    return DemoGetReport(report);
  }
  if (!FPendingTextReports.empty()) {
    report = std::move(FPendingTextReports.front());
    FPendingTextReports.pop_front();
    if (FDevice.GetLowLevelLog() && IsLogOpen(FLoggerNo)) Log(".ESPGetReport saved data=" + StrToHex(report));
    return QV_No_Err;
  }
  TQV_BinReport bin;
  std::string text;
  TQV_ErrorCode result = ReadTransmitReport(bin, text);
  if (result != QV_No_Err) {
    report = text;
    return result;
  }
  if (bin.IsEmpty()) return QV_No_Err;

  try {
    const bool nf = FDevice.GetFlagVersion() != 0;
    bool overflowStatus = false;
    if (bin.IsToolsReply()) {
      const std::string_view payload = bin.GetPayloadBytes();
      // Tools replies get a big-endian code in front, chosen as on the record road.
      AppendCode(report, payload.size() == 4 ? 0x7019 : (FDevice.GetLastReadBlock() != 0 ? 0x7902 : 0x7901));
      report.append(payload);
    } else {
      bin.ToLegacyReport(report, nf);
    }

    // Timestamps are made here inline, in text form, by the same rule as in ESPGenerateTimestamps.
    if (bin.Is100msCounter()) {
      if (!CheckESP_Timestamp(bin)) report.clear();
    } else if (bin.IsMeasurement()) {
      if (!CheckESPMeasurement(bin, text, ".ESPGetReport")) {
        report.clear();
      } else {
        const int32_t t = MeasurementFPGATime(bin);
        const int32_t iv = bin.GetInterval();
        if (!text.empty()) {
          // The measurement waits in the queue behind the 0x7FF4 text.
          FPendingTextReports.push_back(report);
          report.assign("\x7F\xF4", 2);
          report += text;
        } else if (FVersion < 114 && iv > 0 && iv <= 100) {
          if (!FZRAMeasIntervalEnd) {
            int32_t c = t - FFPGA100msBase;
            if (c < 0) c += FPGATimeWrap;
            F100msCount += static_cast<uint32_t>(c / 100);
            FFPGA100msBase = t - t % 100;
          }
          const bool closes = FZRAMeasIntervalEnd && (t + 1) % 100 == 0;
          const bool opens = !FZRAMeasIntervalEnd && t % 100 == 0;
          if (closes || opens) {
            std::string ts = Make7016Report(closes ? F100msCount + 1 : F100msCount);
            if (FDevice.GetLowLevelLog() && IsLogOpen(FLoggerNo))
              Log(".ESPGetReport create QVtimestampReport=" + StrToHex(ts));
            const bool recovered = FDevice.GetLastError() == QV_No_Err_Recovered;
            // After a recovered error both reports are queued in order and the device's error is
            // returned now.
            if (recovered) {
              if (closes) {
                FPendingTextReports.push_back(std::move(report));
                FPendingTextReports.push_back(std::move(ts));
              } else {
                FPendingTextReports.push_back(std::move(ts));
                FPendingTextReports.push_back(std::move(report));
              }
              report.clear();
              result = CheckDeviceError(report);
            } else if (closes) {
              // When closing, the measurement goes now and its stamp next call; when opening, the
              // stamp goes now and the measurement next.
              FPendingTextReports.push_back(std::move(ts));
            } else {
              FPendingTextReports.push_back(std::move(report));
              report = std::move(ts);
            }
          }
        }
        // The device time is set after the counter moved, but it is not written into the text
        // report.
        if (FDeviceMs >= 0) FDeviceMs = int64_t{F100msCount} * 100 + t % 100;
      }
    } else if (bin.IsMessage() && bin.Code == 0x7001) {
      DeleteHeldVersionCommand(".ESPGetReport");
      if (FVersionReceived) {
        if (FDevice.GetLowLevelLog()) Log(".ESPGetReport Ignore multiple version string: " + StrToHex(report));
        report.clear();
      } else if (!ESPExtractFirmware(report)) {
        LogError(".ESPGetReport invalid version string -> send cmd");
        FDevice.WriteCommand(std::string(1, '\x01'));
      } else {
        Log(".ESPGetReport FirmwareVersion=" + Num(FVersionMajor) + "." + Num(FVersionMinor) + " -> " + Num(FVersion) +
            " Date=" + FVersionDate + " Feature=" + IntToHex(FFeature, 4) + " FPGAVersion=" + FVersionHW +
            " SerialNumber=0x" + IntToHex(static_cast<uint32_t>(FVersionSerialNumber), 8) + " IP=" + FVersionIP +
            " User-ID=" + Num(FVersionUserID));
        FVersionReceived = true;
        report.assign("\x70\x01", 2);
        report += ComposeESPVersion();
      }
    } else if (bin.IsTransmitBufferOverflow()) {
      FTBOPending = true;
      overflowStatus = true;
      FDevice.AddTransmitBufferOverflow();
      FLastFPGA = -1;
    } else if (bin.Is7EFF()) {
      // The alarm is also held back in tools mode; the heartbeat itself waits in the queue behind
      // the alarm.
      if (!FDevice.GetToolsMode() && !FHeartbeatAlarm && !FReferenceClockErrorSeen && InstrumentSilent()) {
        const std::string_view msg = FPowerUpSeen
                                         ? "Device does not send measurement data: Please check reference clock and re-power!"
                                         : "Device does not send measurement data: Please check reference!";
        LogError(".ESPGetReport.Heartbeat: no measurement/timestamp received -> 7FF7");
        FPendingTextReports.push_back(std::move(report));
        report.assign("\x7F\xF7", 2);
        report += msg;
        LogError(".ESPGetReport: " + std::string(msg));
        FHeartbeatAlarm = true;
        FFirstRecordTick = FLastTimestampTick = FLastMeasurementTick = 0;
      }
    } else if (report.size() >= 2 && !bin.IsMeasurement()) {
      const uint16_t code = LoadBE16(reinterpret_cast<const uint8_t*>(report.data()));
      if (code == 0x7020 || code == 0x7022)
        FLastFPGA = -1;
      else if (!ESPStatusMessage(code, report, ".ESPGetReport StatusTBO -> ignore 7FF2 Transmit Buffer Overflow"))
        report.clear();
    }

    // A recovered error goes first, and the report waits in the queue.
    if (result == QV_No_Err && FDevice.GetLastError() == QV_No_Err_Recovered) {
      if (!report.empty()) FPendingTextReports.push_back(report);
      report.clear();
      result = CheckDeviceError(report);
    }
    if (FTBOPending && !overflowStatus) {
      LogError(".ESPGetReport Status TransmitBufferOverflow ohne 7FF2");
      FTBOPending = false;
    }
    EndReadTurn();
  } catch (const std::exception& ex) {
    LogException(FLoggerNo, FLogPrefix + ".ESPGetReport.finishReport", ex);
    throw;
  }
  return result;
}

}  // namespace qv
