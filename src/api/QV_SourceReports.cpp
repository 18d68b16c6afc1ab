// Report retrieval: the pull of the source's next report, device errors turned into report
// texts (closing the connection where they are fatal), kept answers, the measuring-rhythm
// check, and the delivery as a text line (GetReport) or a record (GetReportStruct), with what
// the report conversion asks of its source.
// Locks: runs on the fetching application thread without the API lock, holding the source's
// fetch lock (taken by ReportOrders; an opening holds it too while its users check pulls the
// first answer). Settings written under the API lock are read through atomics, taken once per
// fetch (SyncConvertSettings); the TCP server only through its atomic view. GetToolsData alone
// runs under the API lock, on a snapshot of the connection.
#include "api/QV_Source.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "api/ExportTexts.h"
#include "api/QV_CommandCheck.h"
#include "api/QV_Header.h"
#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "devices/QV_BaseDevice.h"
#include "devices/QV_FileDevices.h"
#include "devices/QV_Report.h"

namespace qv {

namespace {

// Measurements per time stamp (or time stamps per measurement) by rate index.
constexpr uint32_t kPer100ms[14] = {100, 50, 20, 10, 5, 2, 1, 2, 5, 10, 20, 50, 100, 200};
constexpr uint32_t kPerSecond[14] = {1000, 500, 200, 100, 50, 20, 10, 5, 2, 1, 2, 5, 10, 20};

// HTB values carry 2 decimals and 7901 answers 3, whatever the channel.
void SetAllDecimals(TQV_ReportStruct& r, uint8_t n) {
  uint8_t decimals[24];
  std::fill(std::begin(decimals), std::end(decimals), n);
  r.SetDecimals(decimals);
}

std::string ShortestText(double x) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

}  // namespace

// ===== measurement rhythm check =================================================================

void TSourceItem::ResetTimestampDataCounter() {
  Log(FMainLogger, "TSourceItem.ResetTimestampDataCounter");
  Check().FirstTimestampReceived = false;
  Check().FirstDataReceived = false;
  Check().timestampCounter = 0;
  Check().dataCounter = 0;
  Check().FirstCheckFlag = true;
}

bool TSourceItem::IsTimestampOrDataReport() const {
  const int32_t c = Check().ReportCode;
  return c == 0x7015 || c == 0x7016 || c == 0x7114 || c == 0x7115 || c < 0x7000;
}

uint32_t TSourceItem::GetDataRate() const {
  if (Check().DataHeader < 0 || Check().DataHeader > 0xFFFF) return 0;
  const int32_t ms = IntervalFromIndex((Check().DataHeader >> 8) & 0x0F);
  return ms < 0 ? 0 : static_cast<uint32_t>(ms);
}

void TSourceItem::CheckDataPerSecondCounter(std::string& message, bool addPrefix) {
  message.clear();
  auto& c = Check();
  const bool is7015 = c.ReportCode == 0x7015, is7016 = c.ReportCode == 0x7016;
  if (!(c.FirstDataReceived && c.FirstTimestampReceived && (is7015 || is7016))) {
    if (IsLogOpen(FMainLogger))
      Log(FMainLogger, FLogPrefix + ".CheckDataPerSecondCounter NO data/timestamp checks: FirstDataReceived=" +
                           BoolText(c.FirstDataReceived) + ", FirstTimestampReceived=" +
                           BoolText(c.FirstTimestampReceived) + ", Header=" +
                           IntToHex(static_cast<uint32_t>(c.ReportCode) & 0xFFFF, 4));
    return;
  }
  if (c.DataHeader == 0x10000) {
    Log(FMainLogger, FLogPrefix + ".CheckDataPerSecondCounter NO data/timestamp checks:  invalid DataHeader");
    return;
  }
  TQVHeader header(static_cast<uint16_t>(c.DataHeader));
  header.Decode();
  const int p = header.RateValid && header.RateIndex <= 13 ? header.RateIndex : -1;
  if (p < 0) {
    // A rate the tables do not know cannot be checked; the stream goes on unchecked.
    Log(FMainLogger, FLogPrefix + ".CheckDataPerSecondCounter NO data/timestamp checks: invalid rate");
    return;
  }
  const uint32_t m = c.LastIntervalCount, t = c.timestampCounter;
  std::string failLine;
  if (is7016) {
    const uint32_t n = kPer100ms[p];
    if (p <= 6) {
      if (m != n)
        message = std::string(m > n ? "Timestamp" : "Measurement") + " missing: expected " + std::to_string(n) +
                  ", found " + std::to_string(m);
      c.timestampCounter = 0;
    } else {
      const std::string d = t < 10 ? std::to_string(t * 100) + "ms" : ShortestText(t / 10.0) + "s";
      if (t < n && m > 0) {
        message = "Timestamp missing: " + std::to_string(m) + " measurements, found after " + d;
      } else if (t >= n && m != 1) {
        message = "Measurement missing: expected 1, found " + std::to_string(m) + " after " + d;
        c.timestampCounter = 0;
      }
      if (m == 1) c.timestampCounter = 0;
    }
    if (!message.empty()) failLine = FLogPrefix + ".CheckDataPerSecondCounter failed: " + message;
  } else {
    const uint32_t n = kPerSecond[p];
    if (p <= 9) {
      if (m != n)
        message = std::string(m > n ? "Timestamp" : "Measurement") + " missing: expected " + std::to_string(n) +
                  ", found " + std::to_string(m);
      c.timestampCounter = 0;
    } else {
      if (t < n && m > 0) {
        message = "Timestamp missing: " + std::to_string(m) + " measurements found after " + std::to_string(t) + "s";
      } else if (t >= n && m != 1) {
        message = "Measurement missing: expected 1, found " + std::to_string(m) + " after " + std::to_string(t) + "s";
        c.timestampCounter = 0;
      }
      if (m == 1) c.timestampCounter = 0;
    }
    if (!message.empty()) failLine = "CheckDataPerSecondCounter failed: " + message;
  }
  if (!failLine.empty()) {
    if (c.FirstCheckFlag)
      Log(FMainLogger, failLine);
    else
      LogError(FMainLogger, failLine);
  }
  if (addPrefix && !message.empty()) message = "7F22: " + message;
  if (c.FirstCheckFlag && c.PreviousCheckCode < 0x7000) {
    c.timestampCounter = 0;
    c.LastIntervalCount = 0;
    const bool loopingReplay = FDevice && FLoopForEver &&
                               (FDevice->GetDeviceKind() == TQV_DeviceKind::QV_BinFile ||
                                FDevice->GetDeviceKind() == TQV_DeviceKind::QV_TxtFile ||
                                FDevice->GetDeviceKind() == TQV_DeviceKind::QV_RawFile);
    if (loopingReplay) {
      Log(FMainLogger, "CheckDataPerSecondCounter: FileData with LoopForEver -> NO reset");
    } else {
      c.FirstCheckFlag = false;
      Log(FMainLogger, "CheckDataPerSecondCounter reset FirstCheckFlag and counter");
    }
    if (!message.empty()) {
      Log(FMainLogger, "CheckDataPerSecondCounter ignore error message");
      message.clear();
    }
  }
  if (is7015) c.PreviousCheckCode = 0x7015;
}

// ===== report retrieval =========================================================================

void TSourceItem::SyncConvertSettings() {
  TConvertSettings& cs = FConverter.Settings();
  cs.Peer = FDevice ? FDevice->GetPeerType() : TQV_PeerType::unknown;
  cs.FormatSettings = FormatSettings();
  cs.HTBMode = static_cast<uint8_t>(FHTB.load());
  cs.RawDataAllowed = FRawDataAllowed;
  cs.CalibrationFactor = FCalibFactor;
  cs.Send7016 = FSend7016;
  cs.ReportLog = FReportLog;
  cs.LoggerNo = FMainLogger;
  cs.LogPrefix = FLogPrefix;
  cs.LibraryVersion = DLLVersionText;
}

void TSourceItem::ResetPhaseData() {
  FConverter.Channels().ResetPhaseData();
  FConverter.NoteArchiveForm(TArchiveForm::Unknown);
  FArchiveLineForm = TArchiveForm::Unknown;
  FArchiveLinePieces.clear();
  Check().DataHeader = 0x10000;
  Check().PreviousCheckCode = 0x10000;
  ResetTimestampDataCounter();
  Log(FMainLogger, FLogPrefix + ".ResetPhaseData -> reset data/timestamp checks");
}

void TSourceItem::ReSync() {
  Log(FMainLogger, "TSourceItem.ReSync");
  if (FActualDevice) FActualDevice->ReSync();
}

TQV_ErrorCode TSourceItem::GetToolsData(std::string& text) {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
  if (!device || !device->IsConnected()) {
    text = "No connection";
    return QV_DeviceNotConnected;
  }
  // A command held back for its delay goes out from here too, else an application that only
  // fetches tools data would wait for its answer for ever.
  if (device->GetToolsMode() && conn->Report && conn->Report->CmdListCount() != 0) {
    std::string failure;
    if (const TQV_ErrorCode result = conn->Report->SendHeldCommand(failure); result != QV_No_Err) {
      text = failure;
      return result;
    }
  }
  std::string bytes;
  device->GetToolsData(bytes);
  text = ByteStringToHex(bytes);
  return QV_No_Err;
}

void TSourceItem::ExecuteReportOrder(TGetReportItem& order) {
  // The order is the source's own and outlives the call; only the pointer to it is dropped.
  struct Current {
    TGetReportItem*& slot;
    ~Current() { slot = nullptr; }
  } current{FCurrentReportOrder};
  FCurrentReportOrder = &order;
  order.State = osRunning;
  order.ReportText.clear();
  order.Result = GetReport(order.ReportText, order.TimeValue);
  order.State = osDone;
}

void TSourceItem::ApplyBufferCleared(const char* where) {
  LogWrite(FMainLogger, FLogPrefix + where + " Reset nach BufferCleared ###");
  auto& c = Check();
  c.SavedDataCount = c.dataCounter;
  c.dataCounter = 0;
  c.ignoreDataPerSecondCounter = 0;
  if (FActualDevice && FDevice && FDevice->GetPeerType() == TQV_PeerType::ESP) FActualDevice->ResetLastFPGA();
}

TQV_ErrorCode TSourceItem::ProcessString(std::string& text) {
  if (!FProcessStringReceived.empty()) {
    Log(FMainLogger, FLogPrefix + ".ProcessString: deliver ProcessStringReceived=" + ByteStringToHex(FProcessStringReceived));
    text = std::move(FProcessStringReceived);
    FProcessStringReceived.clear();
    return QV_No_Err;
  }
  if (!FProcessStringReceived_ASCII.empty()) {
    Log(FMainLogger, FLogPrefix + ".ProcessString: deliver ProcessStringReceived_ASCII=" + FProcessStringReceived_ASCII);
    text = std::move(FProcessStringReceived_ASCII);
    FProcessStringReceived_ASCII.clear();
    return QV_No_Err_ASCII;
  }
  if (!FActualDevice) {
    text.clear();
    return QV_No_Err;
  }
  if (!FActualDevice->HasTextReader())
    throw std::logic_error("this connection delivers no report texts (use report records)");
  TQV_ErrorCode code = FActualDevice->GetReport(text);
  if (code != QV_No_Err) {
    if (RepeatsPreviousAnswer(code, text)) {
      text.clear();
      code = QV_No_Err;
    }
  } else {
    FPreviousAnswer.clear();
    if ((FDevice && FDevice->IsBufferCleared()) || FActualDevice->TakeCmdBufferCleared()) {
      ApplyBufferCleared(".ProcessString");
      code = QV_Err_ReceiveBufferCleared;
    }
  }
  if (code == QV_Err_ReceiveBufferOverflow) {
    text.assign("\x7F\x23", 2);
    Log(FMainLogger, "               7F23 BufferCleared erzeugt");
  } else if (code == QV_Err_ReceiveBufferCleared) {
    FProcessStringReceived = text;
    if (!text.empty())
      Log(FMainLogger, FLogPrefix + ".ProcessString: BufferCleared - Empfangsstring aufbewahren: " + ByteStringToHex(text));
    text.assign("\x70\x22", 2);
    Log(FMainLogger, "               7022 BufferCleared erzeugt");
  }
  if (!text.empty() && code == QV_No_Err) StoreArchiveReport(text);
  return code;
}

TQV_ErrorCode TSourceItem::MapDeviceError(TQV_ErrorCode code, std::string& text, const char* where, bool recordRoad,
                                          TQV_ReportStruct* record) {
  const std::string prefix = FLogPrefix + where;
  auto closeWith = [&](const char* deliver, const std::string& line) {
    text = deliver;
    if (record) record->SetError(code, text);
    CloseConnectionAfterFatalError();
    LogError(FMainLogger, prefix + line);
  };
  switch (code) {
    case QV_Err_ReceiveBufferCleared:
      if (recordRoad) return code;
      text.assign("\x70\x22", 2);
      if (std::string_view(where) == ".GetReportString") text += "Receive Buffer cleared";
      return QV_No_Err;
    case QV_Err_ReceiveBufferOverflow:
      if (recordRoad) {
        if (record) record->SetMessage(0x7F23, "Receive Buffer cleared after buffer overflow");
        return QV_No_Err;
      }
      text.assign("\x7F\x23", 2);
      if (std::string_view(where) == ".GetReportString") text += "Receive Buffer cleared after buffer overflow";
      return QV_No_Err;
    case QV_WriteError:
      closeWith("No connection to device. Port closed", ": Port closed because of WriteError");
      return code;
    case QV_DeviceNotConnected:
      if (FDevice && FDevice->IsUsbDevice()) {
        text = "No connection to USB device. Please check connector";
        if (record) record->SetError(code, text);
        LogError(FMainLogger, prefix + ": USB DeviceNotConnectedError -> try again");
        return code;
      }
      closeWith("No connection to device. Port closed", ": Port closed because of DeviceNotConnectedError");
      return code;
    case QV_HardwareFault: {
      // text was taken with the code: the device's error is cleared by now or already another's.
      text += " Connection closed";
      if (record) record->SetError(code, text);
      CloseConnectionAfterFatalError();
      LogError(FMainLogger, prefix + ": Port closed because of HardwareFault");
      return code;
    }
    case QV_Err_ServerDown:
      closeWith("No connection to server. Please check if server is running", ": PortClosed because of ServerDownError");
      return code;
    case QV_Err_Reconnected:
      if (record) record->SetError(code, text);
      Check().HTBDataReceived = false;
      ResetTimestampDataCounter();
      LogError(FMainLogger, prefix + ": Reconnected -> clear HTBData received, reset data/timestamp checks");
      return code;
    case QV_Err_Disconnected:
      closeWith("No connection to device. Port closed", ": Port closed because of DisconnectedError");
      return code;
    default:
      if (record) record->SetError(code, text);
      return code;
  }
}

TQV_ErrorCode TSourceItem::TakeUnsentNote(std::string& text) {
  if (FUnsentNote.empty()) return QV_No_Err;
  text = std::move(FUnsentNote);
  FUnsentNote.clear();
  LogError(FMainLogger, FLogPrefix + ".TakeUnsentNote: " + text);
  return QV_CmdIgnored;
}

TQV_ErrorCode TSourceItem::TakeClosedDeviceError(std::string& text, const char* where, TQV_ReportStruct* record) {
  // A device that closed its connection by itself (the instrument dropped it, a recovery gave
  // up) is read no more, so no read would find the error that closed it: it is handed on here,
  // once, as a read hands it on. Notices of a running stream (recovered, buffer cleared) mean
  // nothing once the stream has ended.
  auto isError = [](TQV_ErrorCode c) {
    return c > QV_No_Err_Recovered && c != QV_Err_ReceiveBufferCleared && c != QV_Err_ReceiveBufferOverflow;
  };
  text.clear();
  if (!isError(FDevice->GetLastError())) return QV_No_Err;
  const TQV_ErrorCode code = FActualDevice->CheckDeviceError(text);
  if (!isError(code)) {
    text.clear();
    return QV_No_Err;
  }
  FPreviousAnswer = text;
  FPreviousAnswerCode = code;
  return MapDeviceError(code, text, where, record != nullptr, record);
}

bool TSourceItem::RepeatsPreviousAnswer(TQV_ErrorCode code, const std::string& text) {
  // An error without text carries nothing to repeat; the same text under another error is news
  // (a USB instrument found gone is named in the words of the read that failed before). A new
  // connection's first error is news too, whatever the last one's was.
  if (const uint64_t serial = FConnectionSerial.load(); serial != FPreviousAnswerSerial) {
    FPreviousAnswerSerial = serial;
    FPreviousAnswer.clear();
  }
  if (!text.empty() && text == FPreviousAnswer && code == FPreviousAnswerCode) return true;
  FPreviousAnswer = text;
  FPreviousAnswerCode = code;
  return false;
}

bool TSourceItem::HoldsKeptReport(bool recordRoad) const {
  if (recordRoad) return FActualDevice && FActualDevice->HasSavedReport();
  return Check().PartsLeft > 0 || !FProcessStringReceived.empty() || !FProcessStringReceived_ASCII.empty() ||
         (FActualDevice && FActualDevice->HasPendingTextReport());
}

TQV_ErrorCode TSourceItem::PullReport(std::string& text) {
  FArchiveItemIsLine = false;
  TQV_ErrorCode code = ProcessString(text);
  // Only a report can be a form item: an empty pull looks at nothing of the device.
  if (code != QV_No_Err || text.empty() || !FDevice || FDevice->GetDeviceKind() != TQV_DeviceKind::QV_TCP_Archive) return code;
  // A form item is stored right in front of its item: that one is pulled with it, so that the
  // form item costs the application no empty pull; so are the pieces of a stored line. When the
  // rest has not arrived yet, the form and the pieces wait.
  for (size_t pulls = 0; pulls < 2 * ArchiveLinePiecesMax + 2; ++pulls) {
    const TArchiveForm form = ArchiveFormOfReport(text);
    if (form == TArchiveForm::Text || form == TArchiveForm::TextPart) {
      FArchiveLineForm = form;
    } else if (form != TArchiveForm::Unknown) {
      FConverter.NoteArchiveForm(form);
    } else if (FArchiveLineForm == TArchiveForm::Unknown) {
      return code;  // an internal report
    } else {
      const bool last = FArchiveLineForm == TArchiveForm::Text;
      FArchiveLineForm = TArchiveForm::Unknown;
      FArchiveLinePieces += text;
      if (last) {
        text = std::move(FArchiveLinePieces);
        FArchiveLinePieces.clear();
        FArchiveItemIsLine = true;
        return code;
      }
      if (FArchiveLinePieces.size() > 255 * ArchiveLinePiecesMax) {
        LogError(FMainLogger, FLogPrefix + ".PullReport: stored line without its end, left out");
        FArchiveLinePieces.clear();
      }
    }
    text.clear();
    if ((code = ProcessString(text)) != QV_No_Err || text.empty()) return code;
  }
  text.clear();
  return code;
}

TQV_ErrorCode TSourceItem::GetReportString(std::string& text) {
  if (Check().PartsLeft > 0) {
    FConverter.TakePackedPart(text);
    return QV_No_Err;
  }
  TQV_ErrorCode code = PullReport(text);
  FMadeReport = code == QV_Err_ReceiveBufferCleared || code == QV_Err_ReceiveBufferOverflow;
  if (code != QV_No_Err && code != QV_No_Err_ASCII) code = MapDeviceError(code, text, ".GetReportString", false, nullptr);
  if (code >= 2 || text.empty()) return code;
  if (code == QV_No_Err && FDevice && FDevice->GetDeviceKind() == TQV_DeviceKind::QV_TxtFile &&
      ReplayErrorLine(text, code))
    return code;
  FLastReceivedText = text;
  std::string_view payload;
  const auto kind = FDevice ? FDevice->GetDeviceKind() : TQV_DeviceKind::QV_Simul;
  FArchiveItemForm = code == QV_No_Err && kind == TQV_DeviceKind::QV_TCP_Archive && !FArchiveItemIsLine
                         ? FConverter.TakeArchiveForm(FLastReceivedText)
                         : TArchiveForm::Seven;
  if (FMadeReport && FTextSource)
    payload = FConverter.CheckESPHeader(FLastReceivedText);  // a code and a text, no line
  else if (code == QV_No_Err_ASCII || kind == TQV_DeviceKind::QV_TxtFile || kind == TQV_DeviceKind::QV_TCP_Device ||
           FArchiveItemIsLine)
    payload = FConverter.CheckASCIIHeader(FLastReceivedText);
  else if (FArchiveItemForm == TArchiveForm::Esp)
    payload = FConverter.CheckESPHeader(FLastReceivedText);
  else if (FArchiveItemForm == TArchiveForm::Demo)
    payload = FConverter.CheckHeader(FLastReceivedText, true);
  else if (FDevice && FDevice->GetPeerType() == TQV_PeerType::ESP)
    payload = FConverter.CheckESPHeader(FLastReceivedText);
  else
    payload = FConverter.CheckHeader(FLastReceivedText, kind == TQV_DeviceKind::QV_Simul);
  if (code == QV_No_Err_ASCII) {
    LogError(FMainLogger, FLogPrefix + ".GetReportString: QV_No_Err_ASCII umsetzen auf QV_No_Err");
    code = QV_No_Err;
  }
  if (Check().FromPackedBlock && Check().PartsLeft > 0)
    FConverter.TakePackedPart(text);
  else
    text.assign(payload);
  return code;
}

void TSourceItem::ConvertReport(std::string& line, const std::string& raw) {
  switch (FDevice->GetDeviceKind()) {
    case TQV_DeviceKind::QV_Simul:
      FConverter.ProcessDemoReport(line, raw);
      break;
    case TQV_DeviceKind::QV_FPGAUSB:
    case TQV_DeviceKind::QV_FPGANet:
      FConverter.ProcessFPGAReport(line, raw);
      break;
    case TQV_DeviceKind::QV_TCP_Archive:
      FConverter.ProcessArchiveItem(line, raw);
      break;
    default:
      FConverter.ProcessBinReport(line, raw);
      break;
  }
}

namespace {
// A USB instrument learns how long it may stay silent between measurements.
void KeepUsbDataWatchdog(TQV_BaseDevice* device, int32_t reportCode, int32_t dataHeader, uint32_t dataRate) {
  if (device && reportCode < 0x7000 && dataHeader != 0x10000 && device->GetDeviceKind() == TQV_DeviceKind::QV_CDC)
    device->SetDataWatchdogMs(device->GetReadTimeoutMs() + dataRate);
}
}  // namespace

void TSourceItem::KeepCheckMessage(const char* logText) {
  std::string& message = Check().CheckMessage;
  if (message.empty()) return;
  FProcessStringReceived_ASCII = std::move(message);
  message.clear();
  Log(FMainLogger, FLogPrefix + logText + FProcessStringReceived_ASCII);
}

void TSourceItem::CheckDeliveredLine(const std::string& text) {
  KeepCheckMessage(".GetReport - Fehlermeldung aufbewahren: ");
  if (text.rfind("7001", 0) == 0) {
    if (text != FVersionText) UpdateVersionText(text);
  } else if (text.rfind("7900;", 0) == 0) {
    Check().HTBDataReceived = true;
  }
  if (!text.empty()) KeepUsbDataWatchdog(FDevice, Check().ReportCode, Check().DataHeader, GetDataRate());
  // An empty pull delivers no line: it must not count the instrument's channels as zero.
  if (FDevice && !text.empty() && Check().ReportCode < 0x7000 && FDevice->GetPeerType() == TQV_PeerType::Coldfire)
    FDevice->SetChannelCount(static_cast<int32_t>(std::count(text.begin(), text.end(), ';')));
}

void TSourceItem::UpdateVersionText(const std::string& text) {
  FVersionText = text;
  std::vector<std::string> header = GetLogHeader(FMainLogger);
  if (!header.empty()) {
    header[0] = text;
    SetLogHeader(FMainLogger, header);
  }
  header = GetLogHeader(StreamLogger());
  if (!header.empty()) {
    header[0] = text;
    SetLogHeader(StreamLogger(), header);
  }
}

TQV_ErrorCode TSourceItem::GetReport(std::string& text, int64_t& time) {
  text.clear();
  time = -1;
  FMadeReport = false;
  // Application data from the server's receivers goes before every report.
  if (TQV_TcpServer* const server = FTcpServerView.load(); server && server->HasAppData()) {
    if (std::string data = server->GetAppData(); !data.empty()) {
      text = "7F40; " + data;
      Log(FMainLogger, FLogPrefix + ".GetReport AppData " + text);
      return QV_No_Err;
    }
  }
  // A recording that stopped on a write error (a full disk) is reported by the fetch after the
  // one whose report it could not write: that report was delivered, nothing is lost.
  if (FReportRecording->TakeFailure(text)) return QV_Err_Exception;
  if (!FDevice || !FActualDevice) return TakeUnsentNote(text);
  // A device that closed itself hands on its error only after what the source still holds.
  if (!FDevice->IsConnected() && !FDevice->IsRecovering() && !HoldsKeptReport(false))
    return TakeClosedDeviceError(text, ".GetReport", nullptr);
  SyncConvertSettings();
  if (FKeptAnswerIsRecord) {
    FActualDevice->ClearSavedReport();
    FKeptAnswerIsRecord = false;
  }
  TQV_ErrorCode code = QV_No_Err;
  std::string raw;
  if (Check().PartsLeft > 0) {
    FConverter.ProcessPackedReport(text);
    TcpTakeDllData(text);
  } else {
    try {
      code = PullReport(raw);
    } catch (const std::exception& e) {
      if (FDevice) {
        LogException(FMainLogger, FLogPrefix + ".GetReport ProcessString failed", e);
        text = "ProcessString failed: EXCEP(" + DemangledClassName(e) + ") " + e.what();
        return QV_Err_Exception;
      }
      LogError(FMainLogger, FLogPrefix + ".GetReport ignore exception ProcessString(ActualDevice=nil): " +
                                DemangledClassName(e) + " " + e.what());
      return QV_No_Err;
    }
    // A buffer clear is an internal report also on a source of text lines: converted below.
    FMadeReport = code == QV_Err_ReceiveBufferCleared || code == QV_Err_ReceiveBufferOverflow;
    if (FMadeReport) code = QV_No_Err;
    // A fatal error below closes the connection: from there on no device may be touched.
    const auto kind = FDevice ? FDevice->GetDeviceKind() : TQV_DeviceKind::QV_Simul;
    if (code == QV_No_Err_ASCII) {
      text = raw;
      TcpTakeDllData(text);
      code = QV_No_Err;
    } else if (kind == TQV_DeviceKind::QV_TxtFile && !FMadeReport) {
      // The receivers get the lines the application gets; an error (the recording's end) is
      // this source's own.
      text = raw;
      if (code == QV_No_Err && !ReplayErrorLine(text, code)) {
        FConverter.ProcessTxtReport(text);
        TcpTakeDllData(text);
      }
    } else if ((kind == TQV_DeviceKind::QV_TCP_Device || FArchiveItemIsLine) && code == QV_No_Err && !FMadeReport) {
      // A stored line comes back as a "TCP:" source delivers it live.
      text = ReplaceDecimalSeparatorInFields(raw, FetchDecimalSeparator());
      TcpTakeDllData(text);
      FConverter.ProcessTxtReport(text);
    } else {
      if (code != QV_No_Err) {
        text = raw;
        code = MapDeviceError(code, text, ".GetReport", false, nullptr);
      } else if (!raw.empty()) {
        ConvertReport(text, raw);
        TcpTakeDllData(text);
      }
    }
    if (!raw.empty() && code == QV_No_Err && FDevice) ApplyReplayPacing(Check().IsData);
  }
  if (FActualDevice) time = FActualDevice->GetDeviceMs();
  CheckDeliveredLine(text);
  return code;
}

bool TSourceItem::ReplayErrorLine(std::string& text, TQV_ErrorCode& code) {
  // Record fetches record an Error record as "ERROR <error name>: <text>" (no report code):
  // replayed, it is that error report again, not a line that fails to convert.
  static constexpr std::string_view kError = "ERROR ";
  if (text.rfind(kError, 0) != 0) return false;
  const size_t colon = text.find(": ", kError.size());
  const std::string name = text.substr(kError.size(), colon == std::string::npos ? std::string::npos : colon - kError.size());
  // The name table ends where the names turn into "QV_No_Err" again.
  for (int c = QV_No_Err_Recovered; c <= 255 && GetErrorName(static_cast<uint8_t>(c)) != "QV_No_Err"; ++c) {
    if (GetErrorName(static_cast<uint8_t>(c)) != name) continue;
    code = static_cast<TQV_ErrorCode>(c);
    text = colon == std::string::npos ? std::string() : text.substr(colon + 2);
    return true;
  }
  LogError(FMainLogger, FLogPrefix + ".ReplayErrorLine: unknown error, line skipped: " + text);
  text.clear();
  return true;
}

void TSourceItem::ApplyReplayPacing(bool isData) {
  auto* file = dynamic_cast<TQV_FileDeviceItem*>(FDevice);
  if (!file) return;
  if (FWaitInterval) {
    if (isData) file->SetWaitMs(GetDataRate());
  } else if (!file->GetTimestampReceived()) {
    file->SetWaitMs(200);
  }
}

bool TSourceItem::IgnoreRule(TQV_ReportStruct& rec) {
  auto& c = Check();
  if (c.ignoreDataPerSecondCounter == 0) return false;
  if (--c.ignoreDataPerSecondCounter == 0) Log(FMainLogger, FLogPrefix + ".GetReportStruct END ignore Data");
  rec.Clear();
  if (c.FromPackedBlock && c.PartsLeft > 0) --c.PartsLeft;
  return true;
}

void TSourceItem::GetReportStruct(TGetReportItemStruct& order) {
  TQV_ReportStruct& r = order.Report;
  r.Clear();
  FMadeReport = false;
  struct Tail {
    TSourceItem& self;
    TGetReportItemStruct& order;
    ~Tail() {
      try {
        self.RecordTail(order.Report);
      } catch (const std::exception& e) {
        LogException(self.FMainLogger, self.FLogPrefix + ".GetReportStruct tail failed", e);
      }
      order.State = osDone;
    }
  } tail{*this, order};
  SyncConvertSettings();
  auto& c = Check();
  if (FKeptAnswerIsRecord) {
    FProcessStringReceived_ASCII.clear();
    FKeptAnswerIsRecord = false;
  }
  if (std::string failure; FReportRecording->TakeFailure(failure)) {
    r.SetError(QV_Err_Exception, failure);
    return;
  }
  if (!FProcessStringReceived_ASCII.empty()) {
    r.SetMessage(0x7F22, FProcessStringReceived_ASCII);
    Log(FMainLogger, FLogPrefix + ".GetReportStruct: deliver ProcessStringReceived_ASCII=" + FProcessStringReceived_ASCII);
    FProcessStringReceived_ASCII.clear();
    return;
  }
  const bool hasDevice = FDevice && FActualDevice;
  const auto peer = hasDevice ? FDevice->GetPeerType() : TQV_PeerType{};
  const bool recordKind = hasDevice && (FDevice->GetDeviceKind() == TQV_DeviceKind::QV_Simul ||
                                        peer == TQV_PeerType::ESP || peer == TQV_PeerType::UYD);
  // A device that closed itself hands on its error only after what the source still holds.
  const bool connected =
      hasDevice && (FDevice->IsConnected() || FDevice->IsRecovering() || HoldsKeptReport(recordKind));
  const bool recordRoad = connected && recordKind;
  if (!recordRoad) {
    if (TQV_TcpServer* const server = FTcpServerView.load(); server && server->HasAppData()) {
      if (std::string data = server->GetAppData(); !data.empty()) {
        r.SetMessage(0x7F40, data);
        Log(FMainLogger, FLogPrefix + ".GetReportStruct AppData 7F40; " + data);
        return;
      }
    }
  }
  if (!connected) {
    std::string text;
    if (hasDevice)
      TakeClosedDeviceError(text, ".GetReportStruct", &r);
    else if (const TQV_ErrorCode code = TakeUnsentNote(text); code != QV_No_Err)
      r.SetError(code, text);
    return;
  }
  if (recordRoad) {
    FActualDevice->GetReportStruct(r);
    switch (r.GetKind()) {
      case TQV_ValueKind::None:
        if (FDevice->IsBufferCleared() || FActualDevice->TakeCmdBufferCleared()) {
          ApplyBufferCleared(".GetReportStruct");
          r.SetMessage(0x7022, "Buffer cleared");
        }
        break;
      case TQV_ValueKind::Error: {
        const std::string errorText = r.GetErrorText();
        if (RepeatsPreviousAnswer(r.ErrorCode, errorText)) {
          r.Clear();
          break;
        }
        std::string text = errorText;
        MapDeviceError(r.ErrorCode, text, ".GetReportStruct", true, &r);
        break;
      }
      default: {
        FPreviousAnswer.clear();
        c.FromPackedBlock = false;
        c.ReportCode = r.GetReportCode();
        c.IsData = ((c.ReportCode >> 12) & 7) <= 6;
        if (c.IsData) {
          c.DataHeader = c.ReportCode & 0x7FFF;
          if (IgnoreRule(r)) return;
          FConverter.FirstDataRule(".GetReportStruct");
          if (peer == TQV_PeerType::ESP)
            FConverter.ProcessESPreport(r);
          else if (peer == TQV_PeerType::UYD)
            FConverter.ProcessUYDreport(r);
        } else if (c.ReportCode == 0x7030 && peer == TQV_PeerType::ESP) {
          FConverter.ProcessESP_ConnectedUsersReport(r);
        } else if (c.ReportCode == 0x7900) {
          if (peer == TQV_PeerType::ESP) {
            FConverter.ProcessESP_HTBreport(r);
          } else {
            SetAllDecimals(r, 2);
          }
          c.HTBDataReceived = true;
        } else if (c.ReportCode == 0x7901) {
          SetAllDecimals(r, 3);
        }
        break;
      }
    }
    return;
  }
  // Text road: the report as a text payload, completed into a record.
  std::string payload;
  TQV_ErrorCode code;
  try {
    code = GetReportString(payload);
  } catch (const std::exception& e) {
    if (FDevice) {
      LogException(FMainLogger, FLogPrefix + ".GetReportStruct GetReportString failed", e);
      r.SetError(QV_Err_Exception, "GetReportString failed: EXCEP(" + DemangledClassName(e) + ") " + e.what());
    } else {
      LogError(FMainLogger, FLogPrefix + ".GetReportStruct ignore exception GetReportString(ActualDevice=nil): " +
                                DemangledClassName(e) + " " + e.what());
    }
    return;
  }
  if (payload.empty() && code == QV_No_Err) return;
  if (code != QV_No_Err) {
    r.SetError(code, payload);
    return;
  }
  const bool isData = ((c.ReportCode >> 12) & 7) <= 6 && c.ReportCode < 0x10000;
  if ((FTextSource && !FMadeReport) || FArchiveItemIsLine) {
    const uint16_t code16 = static_cast<uint16_t>(c.ReportCode & 0xFFFF);
    if (isData) FConverter.FirstDataRule(".GetReportStruct ASCII");
    // The line holds the separator it was recorded with; the values are read with the one this
    // fetch converts with (its snapshot: another thread may change the source's meanwhile).
    if (isData || code16 == 0x7900 || code16 == 0x7901)
      payload = ReplaceDecimalSeparator(payload, FetchDecimalSeparator());
    // An archive's line goes on as its record, as every report of an archive does.
    if (FTextSource) {
      TcpTakeDllData(FLastReceivedText);
      WriteReportLine(FLastReceivedText);
    }
    if (isData)
      FConverter.ConvertAsciiZRAMeasurmentReport(r, payload);
    else if (code16 == 0x7900)
      FConverter.ConvertAsciiHTBMeasurmentReport(r, payload);
    else if (code16 == 0x7EFF)
      FConverter.ConvertAscii7EFFReport(r, payload);
    else
      FConverter.ConvertAsciiMessageReport(r, payload);
    return;
  }
  const uint16_t code16 = static_cast<uint16_t>(c.ReportCode & 0xFFFF);
  if (FArchiveItemForm == TArchiveForm::Esp || FArchiveItemForm == TArchiveForm::Demo) {
    // An archive item of 8-byte values becomes the record its live source's record road gave.
    const bool esp = FArchiveItemForm == TArchiveForm::Esp;
    if (isData) {
      if (IgnoreRule(r)) return;
      FConverter.FirstDataRule(".GetReportStruct");
      r.SetDoublesFromBytes(code16, static_cast<int32_t>(payload.size()), payload.data());
      if (esp) FConverter.ProcessESPreport(r);
      return;
    }
    if (code16 == 0x7900) {
      r.SetDoublesFromBytes(code16, static_cast<int32_t>(payload.size()), payload.data());
      if (esp) {
        FConverter.ProcessESP_HTBreport(r);
      } else {
        SetAllDecimals(r, 2);
      }
      c.HTBDataReceived = true;
      return;
    }
  }
  if (isData) {
    if (IgnoreRule(r)) return;
    FConverter.FirstDataRule(".GetReportStruct");
    FConverter.ConvertBinMeasurementReport(r, payload);
  } else if ((c.ReportCode & 0xFFFF) == 0x7900) {
    FConverter.ConvertBinHTBReport(r, payload);
  } else {
    FConverter.ConvertBinMessageReport(r, payload);
  }
}

void TSourceItem::RecordTail(TQV_ReportStruct& r) {
  if (r.GetKind() == TQV_ValueKind::None) return;
  auto& c = Check();
  if (FActualDevice) r.SetTimeMs(FActualDevice->GetDeviceMs());
  if (r.GetKind() != TQV_ValueKind::Error && FDevice) ApplyReplayPacing(c.IsData);
  switch (r.GetReportCode()) {
    case 0x7001: {
      std::string text = r.GetDataString();
      if (!FTextSource) {
        if (FDevice && FDevice->GetPeerType() == TQV_PeerType::Coldfire) {
          if (const size_t user = text.find("User"); user != std::string::npos && user + 5 <= text.size())
            text.resize(user + 5);
        }
        text += " / SW: ";
        text += DLLVersionText;
        r.SetMessage(0x7001, text);
      }
      if (text != FVersionText) UpdateVersionText(text);
      if (FActualDevice) SetIsHTBonly(FActualDevice->GetIsHTBOnly());
      break;
    }
    case 0x7015:
    case 0x7016: {
      const uint32_t v = static_cast<uint32_t>(r.GetDataUInt32());
      const int32_t code = r.GetReportCode();
      // A text source's record is the line its source delivered, 100 ms stamps included: the
      // text road's rule (only seconds are stamps there), and the stamp stays as it came.
      if (FTextSource && code == 0x7016) break;
      FConverter.TimestampCheck(code, v, !FTextSource, ".GetReportStruct", false);
      KeepCheckMessage(code == 0x7015 ? ".GetReportStruct 7015 - Fehlerreport 7F22 aufbewahren: "
                                      : ".GetReportStruct 7016 - Fehlerreport 7F22 aufbewahren: ");
      if (code == 0x7016) {
        if (v % 10 == 0) {
          uint8_t data[4] = {static_cast<uint8_t>((v / 10) >> 24), static_cast<uint8_t>((v / 10) >> 16),
                             static_cast<uint8_t>((v / 10) >> 8), static_cast<uint8_t>(v / 10)};
          const int64_t t = r.TimeMs;
          r.SetMessage(0x7015, 4, data);
          r.SetTimeMs(t);
        } else if (!FSend7016) {
          r.Clear();
        }
      }
      break;
    }
    case 0x7020:
      ResetTimestampDataCounter();
      Log(FMainLogger, FLogPrefix + "GetReportStruct: header changed -> reset data/timestamp checks");
      break;
    case 0x7021:
      Log(FMainLogger, FLogPrefix + ".GetReportStruct Do NOT report ChannelSelection data to app");
      r.Clear();
      break;
    case 0x7022:
      ResetTimestampDataCounter();
      Log(FMainLogger, FLogPrefix + ".GetReportStruct: receive buffer cleared -> reset data/timestamp checks");
      break;
    case 0x7114:
    case 0x7115: {
      const uint32_t v = static_cast<uint32_t>(r.GetDataUInt32());
      if (FDevice && FDevice->GetReceivedSec() == v) {
        if (c.dataCounter == 0) c.dataCounter = c.SavedDataCount;
        c.ignoreDataPerSecondCounter = c.dataCounter;
        if (c.ignoreDataPerSecondCounter > 0)
          Log(FMainLogger, FLogPrefix + (r.GetReportCode() == 0x7114
                                             ? std::string(".GetReportStruct START ignore Data")
                                             : ".GetReportStruct START ignore Data, ignoreDataPerSecondCounter=" +
                                                   std::to_string(c.ignoreDataPerSecondCounter)));
      }
      r.Clear();
      break;
    }
    case 0x7900:
      c.HTBDataReceived = true;
      break;
    case 0x7F21:
      ResetTimestampDataCounter();
      Log(FMainLogger, FLogPrefix + ".GetReportStruct: 7F21 Data loss  -> reset data/timestamp checks");
      break;
    case 0x7F23:
      ResetTimestampDataCounter();
      Log(FMainLogger, FLogPrefix + ".GetReportStruct: receive buffer cleared  -> reset data/timestamp checks");
      break;
    case 0x7F51:
      ResetTimestampDataCounter();
      ReSync();
      Log(FMainLogger, FLogPrefix + ".GetReportStruct: Re-Sync -> reset data/timestamp checks");
      break;
    case 0x7FF2:
      if (r.GetDataString() == "Scrambler in use!") {
        Log(FMainLogger, FLogPrefix + ".GetReportStruct: Scrambler in use");
      } else {
        ResetTimestampDataCounter();
        Log(FMainLogger, FLogPrefix + ".GetReportStruct: receive input data overrun -> reset data/timestamp checks");
      }
      break;
    case 0x7FF8:
      SetReferenceClockError(false);
      break;
    case 0x7FF9:
      SetReferenceClockError(true);
      break;
    case 0x7FFA:
      if (FDevice && FDevice->GetUserID() != 255)
        r.SetMessage(0x7FFA, "UserID " + std::to_string(FDevice->GetUserID()) + " already in use");
      break;
    default:
      break;
  }
  if (r.GetKind() == TQV_ValueKind::Error)
    LogError(FMainLogger, FLogPrefix + ".GetReportStruct failed: " + r.ToLogText());
  else if (r.GetKind() != TQV_ValueKind::None && FReportLog && IsLogOpen(FMainLogger))
    Log(FMainLogger, r.ToLogText());
  // An error record has no report code and no values: the check state and the channel count
  // stay as the last report left them.
  const bool delivered = r.GetKind() != TQV_ValueKind::None && r.GetKind() != TQV_ValueKind::Error;
  if (delivered) c.ReportCode = r.GetReportCode();
  if (IsTimestampOrDataReport() && !(FTextSource && c.ReportCode == 0x7016)) c.PreviousCheckCode = c.ReportCode;
  if ((!FTextSource || FMadeReport) && r.GetKind() != TQV_ValueKind::None) {
    WriteReportStructLine(r);
    SendReportToTcpClients(r);
  }
  if (delivered) KeepUsbDataWatchdog(FDevice, c.ReportCode, c.DataHeader, GetDataRate());
  if (FDevice && c.IsData && delivered && FDevice->GetPeerType() == TQV_PeerType::Coldfire)
    FDevice->SetChannelCount(r.GetValueCount());
}

void TSourceItem::RecordLine(std::string& line, const TQV_ReportStruct& record) {
  // The line the text road gives of the same report: the simulator's records (live, or an
  // archive's items of a simulator) carry its values as it sends them, which the record's own
  // text would read as a thousandfold.
  const auto kind = FDevice ? FDevice->GetDeviceKind() : TQV_DeviceKind::QV_Simul;
  const bool simulatorValues =
      FDevice && ((kind == TQV_DeviceKind::QV_TCP_Archive && FArchiveItemForm == TArchiveForm::Demo) ||
                  (kind == TQV_DeviceKind::QV_Simul && FDevice->GetPeerType() != TQV_PeerType::ESP));
  if (simulatorValues)
    FConverter.DemoRecordLine(line, record);
  else
    record.ToText(line, FConverter.Settings().FormatSettings);
}

// ===== what the report conversion asks of its source and device ===============================

void TSourceItem::UpdateIsHTBonly() {
  if (FActualDevice) SetIsHTBonly(FActualDevice->GetIsHTBOnly());
}
void TSourceItem::AddTransmitBufferOverflow() {
  if (FDevice) FDevice->AddTransmitBufferOverflow();
}
void TSourceItem::SetReceivedSec(uint32_t value) {
  if (FDevice) FDevice->SetReceivedSec(value);
}
uint32_t TSourceItem::GetReceivedSec() { return FDevice ? FDevice->GetReceivedSec() : 0; }
uint8_t TSourceItem::UserID() { return FDevice ? FDevice->GetUserID() : 255; }
void TSourceItem::ConnectedUsersToText(std::string& text, std::string_view payload) {
  text.clear();
  if (FDevice) FDevice->ConnectedUsersToText(text, payload, FDevice->GetOwnAddressForUsers());
}
void TSourceItem::Check7902Report(std::string& result, std::string_view payload) {
  if (FDevice)
    FDevice->Check7902Report(result, payload);
  else
    result.assign(payload);
}
void TSourceItem::BinValuesToText(std::string& text, std::string_view bytes, int32_t divisor) {
  ::qv::BinValuesToText(text, bytes, divisor);
}

}  // namespace qv
