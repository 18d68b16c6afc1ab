#include "api/QV_Source.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>
#include <typeinfo>

#include "api/MultiSource.h"
#include "core/LogUnit.h"
#include "core/SysHelpers.h"
#include "devices/QV_BaseDevice.h"
#include "devices/QV_Report.h"
#include "platform/FileSystem.h"

namespace qv {

namespace {

const char* BoolText(bool b) { return b ? "True" : "False"; }

std::string TrimControl(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return std::string(s.substr(b, e - b));
}

std::string UpperAscii(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && UpperAscii(s.substr(0, prefix.size())) == prefix;
}

// Removes a case-insensitive keyword; true when it was there.
bool RemoveKeyword(std::string& text, std::string_view keyword) {
  const size_t pos = UpperAscii(text).find(keyword);
  if (pos == std::string::npos) return false;
  text.erase(pos, keyword.size());
  return true;
}

[[maybe_unused]] uint16_t CodeOf(std::string_view report) {
  return report.size() >= 2 ? static_cast<uint16_t>((static_cast<uint8_t>(report[0]) << 8) | static_cast<uint8_t>(report[1]))
                            : 0;
}

uint64_t CurrentThreadId() { return static_cast<uint64_t>(pthread_self()); }

std::string ExceptionClassName(const std::exception& e) { return typeid(e).name(); }

// Measurements per time stamp (or time stamps per measurement) by rate index.
constexpr uint32_t kPer100ms[14] = {100, 50, 20, 10, 5, 2, 1, 2, 5, 10, 20, 50, 100, 200};
constexpr uint32_t kPerSecond[14] = {1000, 500, 200, 100, 50, 20, 10, 5, 2, 1, 2, 5, 10, 20};

// The rate index of a data header: bits 8-11, plus 13 when bit 1 is set; -1 when the header
// names no rate that the tables know.
int RateIndexOf(int32_t header) {
  if (header < 0 || header > 0xFFFF || header == 0xFFFF) return -1;
  const int field = (header >> 8) & 0x0F;
  if ((header & 0x0002) != 0 && field == 0) return -1;
  const int p = field + ((header & 0x0002) != 0 ? 13 : 0);
  return p <= 13 ? p : -1;
}

std::string ShortestText(double x) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

// ----- report-order tables: plain arrays so that nothing runs before load or after unload -----
TGetReportItem* g_textOrders[CmaxOrder];
int g_textOrderCount = 0;
TGetReportItemStruct* g_structOrders[CmaxOrder];
int g_structOrderCount = 0;

template <class Item>
void FreeDoneOrders(Item* (&table)[CmaxOrder], int& count) {
  for (auto& entry : table)
    if (entry && entry->State.load() == osToBeFreed) {
      delete entry;
      entry = nullptr;
      --count;
    }
}

}  // namespace

// ===== creation and destruction ================================================================

TSourceItem::TSourceItem(int id, TQV_Event* receiveEvent, bool resetEventWhenEmpty)
    : FID(id), FReceiveEvent(receiveEvent), FResetEventWhenEmpty(resetEventWhenEmpty) {
  FMainLogger = AddLogger();
  AddLogger();
  AddLogger();
  SetLogLimit(StreamLogger(), TLogLimitType::logCreateNew, 0);
  SetLogLimit(StreamDebugLogger(), TLogLimitType::logCreateNew, 0);
  FLogPrefix = "TSourceItem[" + std::to_string(FID) + "]";
  UpdateLogHeaders();
  FFormatSettings = DefaultFormatSettings();
  FOutputPath = GetProgramDir();
  if (!FOutputPath.empty() && FOutputPath.back() != '/') FOutputPath += '/';
  SetLogMemoryRing(FMainLogger, true);
  SetLogExceptionPath(FMainLogger, FOutputPath);
}

TSourceItem::~TSourceItem() {
  try {
    CloseConnection();
    SetLogFileName(StreamLogger(), "", false);
    SetLogFileName(StreamDebugLogger(), "", false);
    SetLogFileName(FMainLogger, "", false);
  } catch (const std::exception& e) {
    LogException(FMainLogger, FLogPrefix + ".Destroy failed", e);
  }
}

void TSourceItem::UpdateLogHeaders() {
  const std::string line = "QV-DLL Version: " + std::string(DLLVersionText) + ", ReportLog=" + BoolText(FReportLog) +
                           ", LowLevelLog=" + BoolText(FLowLevelLog);
  SetLogHeader(FMainLogger, {line, ""});
  SetLogHeader(StreamLogger(), {line, "", StreamLogHeader()});
}

std::string TSourceItem::StreamLogHeader() const {
  if (!FDevice) return "";
  switch (FDevice->GetPeerType()) {
    case TQV_PeerType::Coldfire:
      return "Magic     Size      ByteCount Offset    Flags     WritePtr  ReadPtr   Reserved";
    case TQV_PeerType::ESP:
      return "Magic    t  c  FPGA  Flags   Chk U S Ptr   Values";
    default:
      return "";
  }
}

void TSourceItem::SetOutputPath(std::string& errorText, const std::string& path) {
  errorText.clear();
  std::string dir = path + "/";
  try {
    if (!PlatformIsDirectory(dir)) PlatformForceDirectories(dir);
    if (IsDirWritable(dir)) {
      FOutputPath = dir;
      SetLogExceptionPath(FMainLogger, dir);
    } else {
      LogError(FMainLogger, FLogPrefix + ".SetOutputPath no write permission: " + dir);
      errorText = "Invalid path(" + dir + "): no write permission";
    }
  } catch (const std::exception& e) {
    LogException(FMainLogger, FLogPrefix + ".SetOutputPath(" + dir + ") failed", e);
    errorText = "Invalid path(" + dir + "): " + e.what();
  }
}

TQV_ErrorCode TSourceItem::SetServerIPforPeer(const std::string& ip) {
  Log(FMainLogger, FLogPrefix + ".SetServerIPforPeer old=" + FServerIPforPeer + ", new=" + ip);
  FServerIPforPeer = ip;
  return QV_No_Err;
}

// ===== connection string =======================================================================

TQV_ErrorCode TSourceItem::SplitConnectionString(std::string text, uint8_t& userId, std::string& port,
                                                 std::string& parameter) {
  port.clear();
  parameter.clear();
  text = TrimControl(text);
  FRawZRA = FUYDConnection = FUYDLibraryLog = false;
  if (text.rfind("UYD:/", 0) == 0) {
    FUYDConnection = true;
    text.erase(0, 5);
    if (auto pos = text.find(" LIBLOG"); pos != std::string::npos) {
      FUYDLibraryLog = true;
      text.erase(pos, 7);
    }
  }
  if (text.rfind("RawZRA:/", 0) == 0) {
    FRawZRA = true;
    text.erase(0, 8);
  }
  FHostConnection = text.rfind("HOST:/", 0) == 0;
  if (FHostConnection) text.erase(0, 6);
  FKeptAnswerIsRecord = false;
  userId = 255;

  if (const size_t pos = UpperAscii(text).find("USERID="); pos != std::string::npos) {
    text.erase(pos, 7);
    size_t end = pos;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    const std::string digits = text.substr(pos, end - pos);
    text.erase(pos, end - pos);
    text = TrimControl(text);
    uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
      const std::invalid_argument e("'" + digits + "' is not a valid integer value");
      LogException(FMainLogger, FLogPrefix + ".SplitConnectionString extract UserID failed", e);
    } else if (n < 1 || n > 4) {
      LogError(FMainLogger, FLogPrefix + ".SplitConnectionString: invalid UserID " + std::to_string(n));
    } else {
      userId = static_cast<uint8_t>(n);
    }
  }
  FLoopForEver = RemoveKeyword(text, " LOOP_FOR_EVER");
  if (FLoopForEver) Log(FMainLogger, FLogPrefix + ".SplitConnectionString: LOOP FOR EVER");
  FWaitInterval = RemoveKeyword(text, " WAIT_INTERVAL");
  if (FWaitInterval) Log(FMainLogger, FLogPrefix + ".SplitConnectionString: WAIT INTERVALL");

  const size_t last = text.rfind(':');
  const size_t c = last == std::string::npos ? 0 : last + 1;  // 1-based, 0 = none
  if (c == 2 && PlatformFileExists(text)) {
    Log(FMainLogger, FLogPrefix + ".SplitConnectionString: FileExists " + text);
    port = text;
  } else if (c == 1) {
    return QV_Err_BadFormat;
  } else if (c == 0) {
    port = text;
  } else {
    port = text.substr(0, c - 1);
    parameter = text.substr(c);
  }
  return QV_No_Err;
}

TQV_ErrorCode OpenSourceConnection(TSourceItem& source, std::string& connection, bool blocking, bool tools) {
  uint8_t userId = 255;
  std::string port, parameter;
  if (source.SplitConnectionString(connection, userId, port, parameter) == QV_Err_BadFormat) {
    const std::string error = "Invalid connection string: " + connection;
    LogError(source.MainLogger(), "SplitConnectionString: " + error);
    connection = error;
    return QV_Err_BadFormat;
  }
  Log(source.MainLogger(), "Multi_OpenConnection_i: UserID=" + std::to_string(userId) + ", Port=" + port +
                               ", Baud=" + parameter);
  source.CloseConnection();
  const TQV_ErrorCode code = source.OpenConnection(userId, port, parameter, blocking, tools);
  if (code != QV_No_Err) {
    std::string error = source.LastErrorText();
    if (code == QV_Err_BadFormat) error += connection;
    LogError(source.MainLogger(), "Multi_OpenConnection_i: " + error);
    connection = error;
  }
  return code;
}

// ===== device factory ==========================================================================

TQV_ErrorCode TSourceItem::OpenConnection(uint8_t userId, std::string port, const std::string& parameter,
                                          bool blocking, bool tools) {
  (void)userId;
  (void)blocking;
  (void)tools;
  try {
    ResetPhaseData();
    std::unique_ptr<TQV_BaseDevice> device;
    FLastErrorText.clear();

    if (StartsWithNoCase(port, "TCP:")) {
      const std::string ip = port.substr(4);
      if (!IsValidIPv4(ip) || !IsWordStr(parameter)) {
        FLastErrorText = "Invalid TCP-Server address: ";
        return QV_Err_BadFormat;
      }
      FLastErrorText = "TCP report sources are not supported by this build";
      return QV_DLL_internalError;
    }
    if (StartsWithNoCase(port, "ARCHIVE:")) {
      const std::string ip = port.substr(8);
      const size_t blank = parameter.find(' ');
      if (blank == std::string::npos || blank < 1) {
        FLastErrorText = "TCP-Archive StartTime missing: ";
        return QV_Err_BadFormat;
      }
      const std::string tcpPort = Trim(parameter.substr(0, blank));
      const std::string times = parameter.substr(blank + 1);
      if (!IsValidIPv4(ip) || !IsWordStr(tcpPort)) {
        FLastErrorText = "Invalid TCP-Server address: ";
        return QV_Err_BadFormat;
      }
      const size_t semi = times.find(';');
      const bool hasEnd = semi != std::string::npos && semi >= 1;
      try {
        (void)ArchiveStrToDateTime(hasEnd ? times.substr(0, semi) : times);
      } catch (const std::exception&) {
        FLastErrorText = "Invalid TCP-Archive StartTime: ";
        return QV_Err_BadFormat;
      }
      if (hasEnd) try {
          (void)ArchiveStrToDateTime(times.substr(semi + 1));
        } catch (const std::exception&) {
          FLastErrorText = "Invalid TCP-Archive EndTime: ";
          return QV_Err_BadFormat;
        }
      FLastErrorText = "TCP archive sources are not supported by this build";
      return QV_DLL_internalError;
    }
    if (port == "DemoData") {
      FLastErrorText = "The simulator is not available in this build";
      return QV_DLL_internalError;
    }
    if (FUYDConnection) {
      FLastErrorText = "UYD network instruments are not supported by this build";
      return QV_DLL_internalError;
    }
    if (FHostConnection || (IsValidIPv4(port) && (parameter.empty() || IsWordStr(parameter)))) {
      FLastErrorText = "LAN instruments are not supported by this build";
      return QV_DLL_internalError;
    }
    FLastErrorText = "No QV Devices found";
    return QV_DeviceNotFound;
  } catch (const std::exception& e) {
    LogException(FMainLogger, FLogPrefix + ".OpenConnection failed", e);
    FLastErrorText = "Open connection failed: EXCEP(" + ExceptionClassName(e) + ") " + e.what();
    return QV_Err_Exception;
  }
}

void TSourceItem::ApplyDeviceSettings(TQV_BaseDevice& device) {
  device.SetLowLevelLog(FLowLevelLog);
  device.SetCalibFactorFloatToInt(FCalibFactor);
}

void TSourceItem::SetActualDevice(std::unique_ptr<TQV_BaseDevice> device, bool freeOld) {
  std::lock_guard fetch(FFetchLock);
  if (!device && !FActualDevice && !FDevice) return;
  Log(FMainLogger, FLogPrefix + ".SetActualDevice " + (device ? device->ToString() : std::string("nil")));
  FActualDevice.reset();
  std::unique_ptr<TQV_BaseDevice> old = std::move(FDevice);
  if (old && freeOld) {
    Log(FMainLogger, FLogPrefix + ".SetActualDevice free old device=" + old->ToString());
    old.reset();
  } else {
    // A device that is not to be freed here is owned elsewhere.
    (void)old.release();
  }
  if (device) {
    FDevice = std::move(device);
    ApplyDeviceSettings(*FDevice);
    FActualDevice = std::make_unique<TQV_ReportDevice>(*FDevice);
    FActualDevice->SetReportLog(FReportLog);
    UpdateLogHeaders();
    const auto kind = FDevice->GetDeviceKind();
    FCheck.TextSource = kind == TQV_DeviceKind::QV_TxtFile || kind == TQV_DeviceKind::QV_TCP_Device;
  }
}

void TSourceItem::CloseConnection() {
  try {
    std::lock_guard fetch(FFetchLock);
    if (FActualDevice) {
      Log(FMainLogger, FLogPrefix + ".CloseConnection");
      try {
        FDevice->ClosePort();
      } catch (const std::exception& e) {
        LogException(FMainLogger, FLogPrefix + ".CloseConnection FActualDevice.Device.ClosePort failed", e);
      }
    }
    SetActualDevice(nullptr, true);
  } catch (const std::exception& e) {
    LogException(FMainLogger, FLogPrefix + ".CloseConnection failed", e);
  }
}

// ===== settings =================================================================================

void TSourceItem::SetOpt7019(bool on) {
  if (on != FOpt7019.load()) Log(FMainLogger, FLogPrefix + ".SetOpt7019=" + BoolText(on));
  FOpt7019 = on;
}

void TSourceItem::SetLowLevelLog(bool on) {
  if (on != FLowLevelLog) Log(FMainLogger, FLogPrefix + ".SetLowLevelLog=" + BoolText(on));
  FLowLevelLog = on;
  if (FDevice) FDevice->SetLowLevelLog(on);
}

void TSourceItem::SetReportLog(bool on) {
  if (on != FReportLog) Log(FMainLogger, FLogPrefix + ".SetReportLog=" + BoolText(on));
  FReportLog = on;
  if (FActualDevice) FActualDevice->SetReportLog(on);
}

bool TSourceItem::SetDecimalSeparator(char c) {
  if (c != '.' && c != ',') return false;
  const char thousand = c == '.' ? ',' : '.';
  if (FFormatSettings.DecimalSeparator != c || FFormatSettings.ThousandSeparator != thousand) {
    Log(FMainLogger, FLogPrefix + ".SetDecimalSeparator " + std::string(1, c));
    FFormatSettings.DecimalSeparator = c;
    FFormatSettings.ThousandSeparator = thousand;
  }
  return true;
}

void TSourceItem::SetHTB(int32_t value) {
  if (value >= 0 && value <= 2) FHTB = value;
}

void TSourceItem::SetIsHTBonly(bool on) {
  if (on == FHTBOnly) return;
  FHTBOnly = on;
  Log(FMainLogger, FLogPrefix + ".SetIsHTBonly " + BoolText(on));
  if (on && FDevice) FDevice->SetReadTimeoutMs(1200);
}

void TSourceItem::SetReferenceClockError(bool on) {
  if (FDevice) FDevice->SetReferenceClockError(on);
  if (!on) ResetPhaseData();
}

// ===== measurement rhythm check =================================================================

void TSourceItem::ResetTimestampDataCounter() {
  Log(FMainLogger, "TSourceItem.ResetTimestampDataCounter");
  FCheck.FirstTimestampReceived = false;
  FCheck.FirstDataReceived = false;
  FCheck.TimestampCounter = 0;
  FCheck.DataCounter = 0;
  FCheck.FirstCheckFlag = true;
}

bool TSourceItem::IsTimestampOrDataReport() const {
  const int32_t c = FCheck.ReportCode;
  return c == 0x7015 || c == 0x7016 || c == 0x7114 || c == 0x7115 || c < 0x7000;
}

uint32_t TSourceItem::GetDataRate() const {
  if (FCheck.DataHeader < 0 || FCheck.DataHeader > 0xFFFF) return 0;
  const int32_t ms = IntervalFromIndex((FCheck.DataHeader >> 8) & 0x0F);
  return ms < 0 ? 0 : static_cast<uint32_t>(ms);
}

void TSourceItem::CheckDataPerSecondCounter(std::string& message, bool addPrefix) {
  message.clear();
  auto& c = FCheck;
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
  const int p = RateIndexOf(c.DataHeader);
  if (p < 0) {
    // A rate the tables do not know cannot be checked; the stream goes on unchecked.
    Log(FMainLogger, FLogPrefix + ".CheckDataPerSecondCounter NO data/timestamp checks: invalid rate");
    return;
  }
  const uint32_t m = c.LastIntervalCount, t = c.TimestampCounter;
  std::string failLine;
  if (is7016) {
    const uint32_t n = kPer100ms[p];
    if (p <= 6) {
      if (m != n)
        message = std::string(m > n ? "Timestamp" : "Measurement") + " missing: expected " + std::to_string(n) +
                  ", found " + std::to_string(m);
      c.TimestampCounter = 0;
    } else {
      const std::string d = t < 10 ? std::to_string(t * 100) + "ms" : ShortestText(t / 10.0) + "s";
      if (t < n && m > 0) {
        message = "Timestamp missing: " + std::to_string(m) + " measurements, found after " + d;
      } else if (t >= n && m != 1) {
        message = "Measurement missing: expected 1, found " + std::to_string(m) + " after " + d;
        c.TimestampCounter = 0;
      }
      if (m == 1) c.TimestampCounter = 0;
    }
    if (!message.empty()) failLine = FLogPrefix + ".CheckDataPerSecondCounter failed: " + message;
  } else {
    const uint32_t n = kPerSecond[p];
    if (p <= 9) {
      if (m != n)
        message = std::string(m > n ? "Timestamp" : "Measurement") + " missing: expected " + std::to_string(n) +
                  ", found " + std::to_string(m);
      c.TimestampCounter = 0;
    } else {
      if (t < n && m > 0) {
        message = "Timestamp missing: " + std::to_string(m) + " measurements found after " + std::to_string(t) + "s";
      } else if (t >= n && m != 1) {
        message = "Measurement missing: expected 1, found " + std::to_string(m) + " after " + std::to_string(t) + "s";
        c.TimestampCounter = 0;
      }
      if (m == 1) c.TimestampCounter = 0;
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
    c.TimestampCounter = 0;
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

void TSourceItem::ResetPhaseData() {
  FCheck.DataHeader = 0x10000;
  FCheck.PreviousCheckCode = 0x10000;
  ResetTimestampDataCounter();
  Log(FMainLogger, FLogPrefix + ".ResetPhaseData -> reset data/timestamp checks");
}

void TSourceItem::ReSync() {
  Log(FMainLogger, "TSourceItem.ReSync");
  if (FActualDevice) FActualDevice->ReSync();
}

TQV_ErrorCode TSourceItem::GetToolsData(std::string& text) {
  if (!FDevice || !FDevice->IsConnected()) {
    text = "No connection";
    return QV_DeviceNotConnected;
  }
  std::string bytes;
  FDevice->GetToolsData(bytes);
  text = ByteStringToHex(bytes);
  return QV_No_Err;
}

void TSourceItem::ExecuteReportOrder(TGetReportItem& order) {
  FCurrentReportOrder = &order;
  order.State = osRunning;
  order.ReportText.clear();
  order.Result = GetReport(order.ReportText, order.TimeValue);
  FCurrentReportOrder = nullptr;
  order.State = osDone;
}

void TSourceItem::GetReportStruct(TGetReportItemStruct& order) {
  order.Report.Clear();
  order.State = osDone;
}

TQV_ErrorCode TSourceItem::ProcessString(std::string& text) {
  (void)text;
  return QV_No_Err;
}

TQV_ErrorCode TSourceItem::GetReportString(std::string& text) {
  (void)text;
  return QV_No_Err;
}

TQV_ErrorCode TSourceItem::GetReport(std::string& text, int64_t& time) {
  text.clear();
  time = -1;
  return QV_No_Err;
}

// ===== report orders ============================================================================

int RunReportOrder(int sourceId, std::string& text, int64_t* time) {
  text.clear();
  TGetReportItem* mine = nullptr;
  TSourceItem* source = nullptr;
  {
    ApiLockGuard lock;
    FreeDoneOrders(g_textOrders, g_textOrderCount);
    source = GetSource(sourceId);
    if (!source) {
      text = SourceIdNotFoundText(sourceId);
      return QV_Result_SourceNotFound;
    }
    if (g_textOrderCount >= CmaxOrder) {
      LogError(source->MainLogger(), "GetReportEx OrderCount = CmaxOrder " + std::to_string(g_textOrderCount));
      return QV_Result_Ok;
    }
    for (auto* entry : g_textOrders)
      if (entry && entry->SourceID == sourceId) {
        LogError(source->MainLogger(), "GetReportEx is running yet");
        return QV_Result_Ok;
      }
    for (int i = 0; i < CmaxOrder; ++i)
      if (!g_textOrders[i]) {
        mine = new TGetReportItem;
        mine->CallerThread = CurrentThreadId();
        mine->SourceID = sourceId;
        mine->Source = source;
        g_textOrders[i] = mine;
        ++g_textOrderCount;
        break;
      }
  }
  // Only the order this call registered is executed here: other entries belong to other
  // threads and may be freed by them at any time.
  try {
    std::lock_guard fetch(source->FetchLock());
    source->ExecuteReportOrder(*mine);
  } catch (const std::exception& e) {
    const bool hasDevice = source->HasDevice();
    const std::string what = e.what(), cls = ExceptionClassName(e);
    ApiLockGuard lock;
    mine->State = osToBeFreed;
    if (hasDevice) {
      LogException(source->MainLogger(),
                   "Multi_GetReportEx Exception bei GetReport: count=" + std::to_string(g_textOrderCount), e);
      return QV_Result_Exception;
    }
    LogError(source->MainLogger(), "Multi_GetReportEx ignore exception(connection closed): " + cls + " " + what);
    return QV_Result_Ok;
  }
  ApiLockGuard lock;
  int result = ErrorToResultCode(mine->Result);
  text = std::move(mine->ReportText);
  if (time) *time = mine->TimeValue;
  mine->State = osToBeFreed;
  return result;
}

void GetReportStructOrder(int sourceId, TQV_ReportStruct& record) {
  record.Clear();
  TGetReportItemStruct* mine = nullptr;
  TSourceItem* source = nullptr;
  {
    ApiLockGuard lock;
    source = GetSource(sourceId);
    if (!source) {
      record.SetError(QV_Err_SourceNotFound, SourceIdNotFoundText(sourceId));
      return;
    }
    FreeDoneOrders(g_structOrders, g_structOrderCount);
    if (g_structOrderCount >= CmaxOrder) {
      LogError(source->MainLogger(), "Multi_GetReportStruct OrderCount=CmaxOrder=" + std::to_string(g_structOrderCount));
      return;
    }
    for (auto* entry : g_structOrders)
      if (entry && entry->SourceID == sourceId) {
        LogError(source->MainLogger(), "Multi_GetReportStruct is running yet");
        return;
      }
    for (int i = 0; i < CmaxOrder; ++i)
      if (!g_structOrders[i]) {
        mine = new TGetReportItemStruct;
        mine->CallerThread = CurrentThreadId();
        mine->SourceID = sourceId;
        mine->Source = source;
        g_structOrders[i] = mine;
        ++g_structOrderCount;
        break;
      }
  }
  try {
    std::lock_guard fetch(source->FetchLock());
    source->GetReportStruct(*mine);
  } catch (const std::exception& e) {
    const bool hasDevice = source->HasDevice();
    ApiLockGuard lock;
    if (hasDevice) {
      LogException(source->MainLogger(),
                   "Multi_GetReportStruct Exception bei GetReportStruct: count=" + std::to_string(g_structOrderCount), e);
      record.SetError(QV_Err_Exception, e.what());
    } else {
      LogError(source->MainLogger(),
               "Multi_GetReportStruct ignore exception(connection closed): " + ExceptionClassName(e) + " " + e.what());
    }
    mine->State = osToBeFreed;
    return;
  }
  ApiLockGuard lock;
  record = mine->Report;
  mine->State = osToBeFreed;
}

void FreeReportOrders() {
  for (auto& entry : g_textOrders) {
    delete entry;
    entry = nullptr;
  }
  for (auto& entry : g_structOrders) {
    delete entry;
    entry = nullptr;
  }
  g_textOrderCount = g_structOrderCount = 0;
}

}  // namespace qv
