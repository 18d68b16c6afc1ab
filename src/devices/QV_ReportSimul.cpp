// The simulator readers of the report device: they take the values and message reports that the
// simulator writes into its receive ring and deliver them as internal reports or records.
#include <algorithm>

#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "core/QV_CommonTypes.h"
#include "devices/QV_BaseDevice.h"
#include "devices/QV_Report.h"

namespace qv {

namespace {

// Every simulator report begins with a run of this byte; the resync search scans the ring for such
// runs.
constexpr uint8_t kIdByte = 0xFB;
constexpr uint8_t kMessageIdByte = 0xFC;
// The first four header bytes read big-endian: four 0xFB mark a values report, three 0xFB and 0xFC
// a message report.
constexpr uint32_t kValuesId = 0xFBFBFBFB;
constexpr uint32_t kMessageId = 0xFBFBFBFC;
// Four id bytes, a big-endian 16-bit code and a count byte.
constexpr size_t kHeaderSize = 7;
// A search peeks at most this many bytes, so one call drops at most 260 bytes of garbage.
constexpr size_t kSearchWindow = 260;
constexpr const char* kSkippedText = " missingKennung \xFC" "berlesen (";  // the u-umlaut as one Latin-1 byte

// The outcome of one ring read: What names the case, Code and Id come from the header, and Raw
// refers to the caller's buffer so that every read reuses it.
struct TDemoRead {
  explicit TDemoRead(std::string& raw) : Raw(raw) {}
  enum TWhat { Nothing, Values, Message, BadId, SearchEmpty } What = Nothing;
  uint16_t Code = 0;
  uint32_t Id = 0;
  std::string& Raw;  // the whole report as it stood in the ring, in the device's reused buffer
  // Only valid when Raw holds a whole report, that is in the Values and Message cases; a shorter
  // Raw would make substr throw.
  std::string_view Body() const { return std::string_view(Raw).substr(kHeaderSize); }
};

// Where the report that a run of 0xFB bytes belongs to starts: a values report begins with four
// of them, a message report with three and 0xFC. Returns npos when the run starts none.
size_t ReportStartOfRun(std::string_view data, size_t runStart, size_t runEnd) {
  // Runs inside the window: FB FB FB FC at indices 1 to 4 returns 1, and six FB bytes then 05
  // returns the start of the last four, dropping the first two. A run that reaches the window's
  // end keeps up to its last four bytes, enough for either header, because the rest of the report
  // may not have arrived.
  const size_t length = runEnd - runStart;
  if (runEnd == data.size()) return std::max(runStart, runEnd >= 4 ? runEnd - 4 : 0);  // may still come
  if (static_cast<uint8_t>(data[runEnd]) == kMessageIdByte) return length >= 3 ? runEnd - 3 : std::string_view::npos;
  return length >= 4 ? runEnd - 4 : std::string_view::npos;
}

// The first report start at index 1 or later: the byte at 0 is the one that was found bad, so
// every search drops at least one byte and a stream of garbage can never stall the reader.
size_t FindReportStart(std::string_view data) {
  // Starting at 1 drops the byte at 0 even when it is 0xFB.
  size_t i = 1;
  while (i < data.size()) {
    if (static_cast<uint8_t>(data[i]) != kIdByte) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < data.size() && static_cast<uint8_t>(data[j]) == kIdByte) ++j;
    const size_t start = ReportStartOfRun(data, i, j);
    if (start != std::string_view::npos) return start;
    // Skips past a run that starts no report; the byte at j is not 0xFB and is passed on the next
    // pass.
    i = j;
  }
  return std::string_view::npos;
}

// One read of the ring, shared by both roads. road is "DemoGetReport" or "DemoGetReportStruct".
void ReadDemoReport(TDemoRead& r, TQV_BaseDevice& device, bool& search, const std::string& prefix, int logger,
                    std::string_view road) {
  // Raw is cleared first, so any case that leaves What as Nothing also leaves Raw empty.
  r.Raw.clear();
  std::string data;
  if (search) {
    const uint32_t amount = device.GetBufferAmount();
    // At least one byte is asked for even when the ring reports none, and never more than the
    // search window.
    device.PeekData(data, std::min<uint32_t>(std::max<uint32_t>(amount, 1), kSearchWindow));
    if (data.empty()) return;
    const size_t start = FindReportStart(data);
    // The whole window is garbage: all of it is consumed and the caller returns without an error
    // or a report, still in its read turn, so the next call searches again.
    if (start == std::string_view::npos) {
      if (!device.ConfirmPeekedData(static_cast<uint16_t>(data.size())))
        LogError(logger, prefix + ".DemoGetReportStruct confirmPeekedData failed!");
      LogError(logger, prefix + ".DemoGetReport" + kSkippedText + std::to_string(data.size()) + "): " + StrToHex(data));
      r.What = TDemoRead::SearchEmpty;
      return;
    }
    // The search stays off until a bad id turns it on again.
    search = false;
    device.ConfirmPeekedData(static_cast<uint16_t>(start));
    LogError(logger, prefix + "." + std::string(road) + kSkippedText + std::to_string(start) +
                         "): " + StrToHex(std::string_view(data).substr(0, start)));
  }
  // Fewer than seven bytes leaves What as Nothing, and the caller then looks for a device error.
  device.PeekData(data, kHeaderSize);
  if (data.size() < kHeaderSize) return;
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  // FB FB FB FC reads as 0xFBFBFBFC, a message report.
  r.Id = LoadBE32(p);
  r.Code = LoadBE16(p + 4);
  size_t length;
  if (r.Id == kValuesId) {
    // A values report's count byte is its number of doubles: count 4 makes 7 + 32 = 39 bytes. A
    // message report's count is its payload length in bytes, at most 255.
    length = kHeaderSize + 8 * size_t{p[6]};
    r.What = TDemoRead::Values;
  } else if (r.Id == kMessageId) {
    length = kHeaderSize + size_t{p[6]};
    r.What = TDemoRead::Message;
  } else {
    LogError(logger, prefix + "." + std::string(road) + " falsche Kennung: " + IntToHex(r.Id, 8));
    // Nothing is consumed; the search on the next call starts at index 1 and so drops at least the
    // first header byte.
    search = true;
    r.What = TDemoRead::BadId;
    return;
  }
  // An incomplete report is left in the ring and read again whole on a later call.
  device.PeekData(r.Raw, static_cast<uint32_t>(length));
  if (r.Raw.size() < length) {
    r.What = TDemoRead::Nothing;
    return;
  }
  // Bytes are consumed only once the whole report has been peeked.
  device.ConfirmPeekedData(static_cast<uint16_t>(length));
}

uint16_t VersionFeature(std::string_view text) {
  // Chosen by whether the version text contains HTB.
  return text.find("HTB") != std::string_view::npos ? 0x4003 : 0x4001;
}

}  // namespace

// Only a simulator device carries commands; any other refuses with an internal error and sets
// FReadTurn, so the next call reads.
TQV_ErrorCode TQV_ReportDevice::DemoProcessCommand(std::string& report) {
  report.clear();
  if (FDevice.GetDeviceKind() == TQV_DeviceKind::QV_Simul) return BaseProcessCommand(report);
  FReadTurn = true;
  report = "Commands not supported";
  return QV_DLL_internalError;
}

TQV_ErrorCode TQV_ReportDevice::DemoProcessCommandStruct(TQV_ReportStruct& rec) {
  rec.Clear();
  if (FDevice.GetDeviceKind() == TQV_DeviceKind::QV_Simul) return BaseProcessCommandStruct(rec);
  FReadTurn = true;
  rec.SetError(QV_DLL_internalError, "Commands not supported");
  LogError(".DemoProcessCommandStruct no demo device -> Commands not supported");
  return QV_DLL_internalError;
}

// While FReadTurn is false a command is processed first. Without demo data the text reader is
// replaced by the USB reader for all later calls.
TQV_ErrorCode TQV_ReportDevice::DemoGetReport(std::string& report) {
  report.clear();
  if (!FReadTurn) return DemoProcessCommand(report);
  if (!FDevice.GetDemoData()) {
    Log(".DemoGetReport umschalten auf CDC-Daten");
    InstallTextReader(&TQV_ReportDevice::USBGetReport, &TQV_ReportDevice::BaseProcessCommand);
    return USBGetReport(report);
  }
  TDemoRead r(FDemoRaw);
  ReadDemoReport(r, FDevice, FSearch, FLogPrefix, FLoggerNo, "DemoGetReport");
  switch (r.What) {
    // SearchEmpty leaves the read turn as it is.
    case TDemoRead::SearchEmpty: return QV_No_Err;
    case TDemoRead::BadId:
      EndReadTurn();
      return QV_Err_BadFormat;
    case TDemoRead::Values:
      // The report is the two code bytes followed by the body; the id bytes and the count byte are
      // dropped.
      report.assign(r.Raw, 4, 2);
      report.append(r.Body());
      UpdateDeviceMsFromReport(report, 1);
      if (FReportLog && IsLogOpen(FLoggerNo)) qv::Log(FLoggerNo, std::string(15, ' ') + DoubleReportToText(r.Raw));
      EndReadTurn();
      return QV_No_Err;
    case TDemoRead::Message: {
      if (FReportLog && IsLogOpen(FLoggerNo)) qv::Log(FLoggerNo, std::string(15, ' ') + BinReportToText(r.Raw));
      report.assign(r.Raw, 4, 2);
      report.append(r.Body());
      if (r.Code == 0x7015 || r.Code == 0x7016) {
        UpdateDeviceMsFromReport(report, 1);
      } else if (r.Code == 0x7001) {
        Log(".DemoGetReport " + std::string(r.Body()));
        FFeature = VersionFeature(r.Body());
        FDevice.SetHardFeature(FFeature);
      } else if (r.Code == 0x7902) {
        std::string answer;
        FDevice.Check7902Report(answer, r.Body());
        // For a 0x7902 report the text from Check7902Report replaces the report.
        report = answer;
        Log(".DemoGetReport -> 7902=" + report);
      }
      EndReadTurn();
      return QV_No_Err;
    }
    case TDemoRead::Nothing: break;
  }
  // Nothing arrived: the read turn ends and any pending device error becomes the result, with its
  // text in report.
  EndReadTurn();
  const TQV_ErrorCode e = CheckDeviceError(report);
  if (e != QV_No_Err) LogError(".DemoGetReport.DeviceError(" + GetErrorName(e) + ")=" + report);
  return e;
}

// Without demo data an ESP peer switches to the ESP record reader, and any other peer removes the
// record reader and returns an empty record without an error.
TQV_ErrorCode TQV_ReportDevice::DemoGetReportStruct(TQV_ReportStruct& rec) {
  rec.Clear();
  if (!FReadTurn) return DemoProcessCommandStruct(rec);
  if (!FDevice.GetDemoData()) {
    if (FDevice.GetPeerType() == TQV_PeerType::ESP) {
      Log(".DemoGetReportStruct umschalten auf ESP");
      InstallRecordReader(&TQV_ReportDevice::ESPGetReportStruct, &TQV_ReportDevice::BaseProcessCommandStruct);
      return ESPGetReportStruct(rec);
    }
    Log(".DemoGetReportStruct umschalten auf nil");
    InstallRecordReader(nullptr, nullptr);
    return QV_No_Err;
  }
  TQV_ErrorCode result = QV_No_Err;
  TDemoRead r(FDemoRaw);
  ReadDemoReport(r, FDevice, FSearch, FLogPrefix, FLoggerNo, "DemoGetReportStruct");
  switch (r.What) {
    case TDemoRead::SearchEmpty: return QV_No_Err;
    case TDemoRead::BadId:
      rec.SetError(QV_Err_BadFormat, "missing demo ID");
      result = QV_Err_BadFormat;
      break;
    case TDemoRead::Values: {
      const std::string_view values = r.Body();
      UpdateDeviceMs(r.Code, values);
      // The count passed on is the body's length in bytes, not the number of doubles.
      rec.SetDoublesFromBytes(r.Code, static_cast<int32_t>(values.size()), values.data());
      if (FReportLog && IsLogOpen(FLoggerNo)) qv::Log(FLoggerNo, std::string(15, ' ') + DoubleReportToText(r.Raw));
      break;
    }
    case TDemoRead::Message: {
      const std::string_view payload = r.Body();
      if (FReportLog && IsLogOpen(FLoggerNo)) qv::Log(FLoggerNo, std::string(15, ' ') + BinReportToText(r.Raw));
      rec.SetMessage(r.Code, payload);
      if (r.Code == 0x7015 || r.Code == 0x7016) {
        UpdateDeviceMs(r.Code, payload);
      } else if (r.Code == 0x7001) {
        Log(".DemoGetReportStruct Version " + std::string(payload));
        FFeature = VersionFeature(payload);
        FDevice.SetHardFeature(FFeature);
      } else if (r.Code == 0x7901) {
        // An unset calibration factor would turn every value into infinity.
        const int32_t factor = FDevice.GetCalibFactorFloatToInt() > 0 ? FDevice.GetCalibFactorFloatToInt() : 1000;
        const TQV_DoubleValues values = BigEndianToDoubles(payload, factor);
        rec.SetDoubles(0x7901, static_cast<int>(values.size()), values.data());
      } else if (r.Code == 0x7902) {
        std::string answer;
        FDevice.Check7902Report(answer, payload);
        if (answer.empty()) {
          // An empty answer clears the record, so its kind is None and no time is stamped on it
          // below.
          rec.Clear();
        } else {
          // The answer's first six bytes are skipped; a shorter answer gives an empty message.
          rec.SetMessage(0x7902, answer.size() > 6 ? std::string_view(answer).substr(6) : std::string_view());
          Log(".DemoGetReportStruct report=" + rec.ToLogText());
        }
      }
      break;
    }
    case TDemoRead::Nothing: {
      std::string text;
      result = CheckDeviceError(text);
      if (result != QV_No_Err) {
        LogError(".DemoGetReportStruct.DeviceError(" + GetErrorName(result) + ")=" + text);
        rec.SetError(result, text);
      }
      break;
    }
  }
  EndReadTurn();
  // Only a record that carries something gets the device time.
  if (rec.GetKind() != TQV_ValueKind::None) rec.SetTimeMs(FDeviceMs);
  return result;
}

}  // namespace qv
