#include "api/QV_Source.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>
#include <typeinfo>

#include "api/ExportTexts.h"
#include "qv_multisource.h"
#include "api/NetHelpers.h"
#include "network/QV_NetworkDevice.h"
#include "api/QV_CommandCheck.h"
#include "api/QV_DeviceEnum.h"
#include "api/QV_Header.h"
#include "api/SourceDirectory.h"
#include "core/LogUnit.h"
#include "core/SysHelpers.h"
#include "devices/QV_BaseDevice.h"
#include "devices/QV_FileDevices.h"
#include "devices/QV_Simulator.h"
#include "devices/QV_Report.h"
#include "network/QV_UYD_Device.h"
#include "platform/FileSystem.h"
#include "tcp_service/QV_TcpDevice.h"
#include "tcp_service/QV_TcpReceiver.h"
#include "usb_serial/QV_SerialDevice.h"
#include "usb_serial/QV_UsbDevice.h"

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

// Measurements per time stamp (or time stamps per measurement) by rate index.
constexpr uint32_t kPer100ms[14] = {100, 50, 20, 10, 5, 2, 1, 2, 5, 10, 20, 50, 100, 200};
constexpr uint32_t kPerSecond[14] = {1000, 500, 200, 100, 50, 20, 10, 5, 2, 1, 2, 5, 10, 20};

std::string ShortestText(double x) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

}  // namespace

// ===== creation and destruction ================================================================

TSourceItem::TSourceItem(int id, TQV_Event* receiveEvent, bool resetEventWhenEmpty)
    : FID(id), FReceiveEvent(receiveEvent), FResetEventWhenEmpty(resetEventWhenEmpty), FConverter(TConvertSettings{}, *this) {
  // Three in a row or none: a source with a logger number of another source would switch and
  // close that source's logs.
  FMainLogger = AddLoggers(3);
  if (FMainLogger < 0) throw ENoLoggersLeft("no logger numbers left for source " + std::to_string(FID));
  SetLogLimit(StreamLogger(), TLogLimitType::logCreateNew, 0);
  SetLogLimit(StreamDebugLogger(), TLogLimitType::logCreateNew, 0);
  FLogPrefix = "TSourceItem[" + std::to_string(FID) + "]";
  UpdateLogHeaders();
  const TFormatSettings defaults = DefaultFormatSettings();
  FDecimalSeparator = defaults.DecimalSeparator;
  FThousandSeparator = defaults.ThousandSeparator;
  SyncConvertSettings();
  FOutputPath = GetProgramDir();
  if (!FOutputPath.empty() && FOutputPath.back() != '/') FOutputPath += '/';
  SetLogMemoryRing(FMainLogger, true);
  SetLogExceptionPath(FMainLogger, FOutputPath);
  FReportRecording = std::make_unique<TReportRecording>(FMainLogger, FLogPrefix);
}

TSourceItem::~TSourceItem() {
  try {
    StopSaveReportData();
    CloseConnection();
    CloseTcpLog();
    // Its threads are joined here, where the owner holds no lock a handler could wait for.
    FTcpServerView = nullptr;
    FTcpServer.reset();
    SetLogFileName(StreamLogger(), "", false);
    SetLogFileName(StreamDebugLogger(), "", false);
    SetLogFileName(FMainLogger, "", false);
  } catch (const std::exception& e) {
    LogException(FMainLogger, FLogPrefix + ".Destroy failed", e);
  }
}

void TSourceItem::UpdateLogHeaders() {
  const std::string line = "QV-DLL Version: " + std::string(DLLVersionText) + ", ReportLog=" + BoolText(FReportLog.load()) +
                           ", LowLevelLog=" + BoolText(FLowLevelLog.load());
  SetLogHeader(FMainLogger, {line, ""});
  SetLogHeader(StreamLogger(), {line, "", StreamLogHeader()});
}

void TSourceItem::UpdateStreamColumnLine() {
  // Line 0 may hold the instrument's version text by now: only the column line changes.
  std::vector<std::string> header = GetLogHeader(StreamLogger());
  if (header.size() < 3) header.resize(3);
  header[2] = StreamLogHeader();
  SetLogHeader(StreamLogger(), std::move(header));
}

std::string TSourceItem::StreamLogHeader() const {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
  if (!device) return "";
  switch (device->GetPeerType()) {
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

TQV_ErrorCode OpenSourceConnection(TSourceItem& source, std::string& connection, bool blocking, bool tools,
                                   std::function<void()> releaseApiLock) {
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
  // The whole opening holds the fetch lock: it resets the report-check state that a fetch uses.
  source.WakeFetch();
  std::lock_guard fetch(source.FetchLock());
  source.CloseConnection();
  source.BeginOpening(std::move(releaseApiLock));
  const TQV_ErrorCode code = source.OpenConnection(userId, port, parameter, blocking, tools);
  source.BeginOpening(nullptr);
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
      TOpenOptions options;
      options.UserID = userId;
      options.Blocking = blocking;
      options.Tools = tools;
      return OpenDevice(std::make_unique<TQV_TcpDevice>(FMainLogger, FID, FReceiveEvent, FResetEventWhenEmpty, ip,
                                                        static_cast<uint16_t>(StrToInt64(parameter))),
                        options);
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
      TDateTime start = 0, end = 0;
      try {
        start = ArchiveStrToDateTime(hasEnd ? times.substr(0, semi) : times);
      } catch (const std::exception&) {
        FLastErrorText = "Invalid TCP-Archive StartTime: ";
        return QV_Err_BadFormat;
      }
      if (hasEnd) try {
          end = ArchiveStrToDateTime(times.substr(semi + 1));
        } catch (const std::exception&) {
          FLastErrorText = "Invalid TCP-Archive EndTime: ";
          return QV_Err_BadFormat;
        }
      TOpenOptions options;
      options.UserID = userId;
      options.Blocking = blocking;
      options.Tools = tools;
      return OpenDevice(TQV_TcpDevice::CreateArchive(FMainLogger, FID, FReceiveEvent, FResetEventWhenEmpty, ip,
                                                     static_cast<uint16_t>(StrToInt64(tcpPort)), start, end),
                        options);
    }
    TOpenOptions options;
    options.UserID = userId;
    options.Blocking = blocking;
    options.Tools = tools;
    if (port == "DemoData")
      return OpenDevice(std::make_unique<TQV_SimulDevice>(FMainLogger, FID, FReceiveEvent, FResetEventWhenEmpty), options);
    if (FUYDConnection) {
      std::unique_ptr<TQV_UYDDevice> uyd;
      try {
        uyd = std::make_unique<TQV_UYDDevice>(FMainLogger, FID, FReceiveEvent, FResetEventWhenEmpty, port, FUYDLibraryLog);
      } catch (const EUYDLibException& e) {
        FLastErrorText = e.what();
        return QV_DLL_internalError;
      }
      return OpenDevice(std::move(uyd), options);
    }
    if (FHostConnection || (IsValidIPv4(port) && (parameter.empty() || IsWordStr(parameter)))) {
      const std::string hostName = port;
      // A host name takes the data ports that an address takes: a larger number cut to 16 bits
      // would name another port, and the instrument would be sent there.
      if (!parameter.empty() && !IsWordStr(parameter)) {
        FLastErrorText = "Invalid data port: ";
        return QV_Err_BadFormat;
      }
      if (FHostConnection) {
        std::string error;
        const auto addresses = ResolveHostName(port, error, NetTools());
        if (addresses.size() != 1) {
          LogError(FMainLogger, FLogPrefix + ".OpenConnection hostname not found " + port);
          FLastErrorText = "Host name " + port + " not found" + (error.empty() ? std::string() : ": " + error);
          return QV_DeviceNotFound;
        }
        Log(FMainLogger, FLogPrefix + ".OpenConnection hostname " + port + " -> " + addresses[0]);
        port = addresses[0];
      }
      auto lan = std::make_unique<TQV_NetworkDevice>(FMainLogger, FID, FReceiveEvent, FResetEventWhenEmpty, port,
                                                     FHostConnection ? hostName : std::string());
      if (!FServerIPforPeer.empty()) {
        Log(FMainLogger, FLogPrefix + ".OpenConnection set server IP for peer " + FServerIPforPeer);
        lan->SetServerIPforPeer(FServerIPforPeer);
      }
      options.SetServerPort = true;
      options.ServerPort = parameter.empty() ? 0 : static_cast<uint16_t>(StrToInt64(parameter));
      return OpenDevice(std::move(lan), options);
    }
    // A local instrument by its enumerated name (a name may itself hold a ":"), else a file.
    std::string lookupError;
    TQV_BaseDevice* found = FindLocalDevice(port, lookupError);
    if (!found) {
      // Without a parameter the caller typed no ":": the first lookup's text names what he typed.
      std::string nameError;
      found = FindLocalDevice(port + ":" + parameter, nameError);
      if (!parameter.empty()) lookupError = nameError;
    }
    FLastErrorText = lookupError;
    if (const auto* usb = dynamic_cast<const TQV_UsbDevice*>(found)) {
      auto device = TQV_UsbDevice::CreateFromDevice(FMainLogger, FID, FReceiveEvent, FResetEventWhenEmpty, *usb);
      if (!device->HasSerialNumber()) {
        FLastErrorText = "USB state of QV Device is invalid. Please re-power QV Device and try again";
        device.reset();
        ResetPhaseData();
        Log(FMainLogger, FLogPrefix + ".OpenConnection END");
        return QV_System_Err;
      }
      options.CheckUsers = true;
      return OpenDevice(std::move(device), options);
    }
    if (const auto* serial = dynamic_cast<const TQV_SerialDevice*>(found)) {
      int64_t baud = 0;
      if (parameter.empty() || !TryStrToInt64(parameter, baud) || baud < INT32_MIN || baud > INT32_MAX)
        baud = DefaultSerialBaud;
      options.CheckUsers = true;
      return OpenDevice(TQV_SerialDevice::CreateFromDevice(FMainLogger, FID, FReceiveEvent, FResetEventWhenEmpty,
                                                           *serial, static_cast<int32_t>(baud)),
                        options);
    }
    if (!PlatformFileExists(port)) return QV_DeviceNotFound;
    try {
      auto file = std::make_unique<TQV_FileDeviceItem>(FMainLogger, FID, FReceiveEvent, FResetEventWhenEmpty, port);
      file->SetLoopForEver(FLoopForEver);
      return OpenDevice(std::move(file), options);
    } catch (const std::exception& e) {
      LogException(FMainLogger, FLogPrefix + ".OpenConnection as file failed", e);
      FLastErrorText = std::string("QV Device ") + port + " not found: " + e.what();
      ResetPhaseData();
      Log(FMainLogger, FLogPrefix + ".OpenConnection END");
      return QV_DeviceNotFound;
    }
  } catch (const std::exception& e) {
    LogException(FMainLogger, FLogPrefix + ".OpenConnection failed", e);
    FLastErrorText = "Open connection failed: EXCEP(" + DemangledClassName(e) + ") " + e.what();
    return QV_Err_Exception;
  }
}

void TSourceItem::ApplyDeviceSettings(TQV_BaseDevice& device) {
  device.SetLowLevelLog(FLowLevelLog);
  device.SetCalibFactorFloatToInt(FCalibFactor);
  device.SetOpt7019(FOpt7019);
  device.SetFormatSettings(FormatSettings());
}

TSourceItem::TConnection::~TConnection() {
  // The report device reads through the device: it goes first.
  Report.reset();
  Device.reset();
}

std::shared_ptr<TSourceItem::TConnection> TSourceItem::Connection() const {
  std::lock_guard state(FDeviceStateLock);
  return FConnection;
}

void TSourceItem::SetActualDevice(std::unique_ptr<TQV_BaseDevice> device, bool freeOld) {
  std::lock_guard fetch(FFetchLock);
  if (!device && !FConnection) return;
  Log(FMainLogger, FLogPrefix + ".SetActualDevice " + (device ? device->ToString() : std::string("nil")));
  std::shared_ptr<TConnection> old;
  {
    std::lock_guard state(FDeviceStateLock);
    old = std::move(FConnection);
    FConnection.reset();
    FDevice = nullptr;
    FActualDevice = nullptr;
  }
  // Parts of a packed block belong to the device that sent it.
  auto& check = Check();
  check.PackedBlock.clear();
  check.PartsLeft = 0;
  check.PartLength = 0;
  check.FromPackedBlock = false;
  if (old) {
    // The source owns its device; there is no other owner to leave it to. A snapshot still
    // held by an application call frees it when that call ends.
    if (freeOld && old->Device) {
      Log(FMainLogger, FLogPrefix + ".SetActualDevice free old device=" + old->Device->ToString());
      UnregisterUsedDevice(old->Device.get());
    }
    old.reset();
  }
  if (device) {
    ApplyDeviceSettings(*device);
    auto conn = std::make_shared<TConnection>();
    conn->Report = std::make_unique<TQV_ReportDevice>(*device);
    conn->Device = std::move(device);
    conn->Report->SetReportLog(FReportLog);
    const auto kind = conn->Device->GetDeviceKind();
    FTextSource = kind == TQV_DeviceKind::QV_TxtFile || kind == TQV_DeviceKind::QV_TCP_Device;
    {
      std::lock_guard state(FDeviceStateLock);
      FConnection = std::move(conn);
      FDevice = FConnection->Device.get();
      FActualDevice = FConnection->Report.get();
    }
    UpdateStreamColumnLine();
    SyncConvertSettings();
  }
}

void TSourceItem::BeginOpening(std::function<void()> beforeUsersCheck) {
  FUsersCheckAbort = false;
  FBeforeUsersCheck = std::move(beforeUsersCheck);
}

void TSourceItem::WakeFetch() {
  // A fetch waiting on the receive event or in a replay's pacing holds the fetch lock for that
  // long: wake it so that closing or opening does not wait it out.
  FUsersCheckAbort = true;
  std::lock_guard state(FDeviceStateLock);
  if (FDevice && FDevice->ReceiveEvent()) FDevice->ReceiveEvent()->SetEvent();
  if (auto* file = dynamic_cast<TQV_FileDeviceItem*>(FDevice)) file->InterruptWait();
  if (FDevice) FDevice->Interrupt();
}

void TSourceItem::CloseConnection() {
  try {
    WakeFetch();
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

TQV_ErrorCode TSourceItem::OpenDevice(std::unique_ptr<TQV_BaseDevice> device, const TOpenOptions& options) {
  const auto kind = device->GetDeviceKind();
  const bool simulator = kind == TQV_DeviceKind::QV_Simul;
  const bool uyd = kind == TQV_DeviceKind::QV_UYDNet;
  const bool file = kind == TQV_DeviceKind::QV_BinFile || kind == TQV_DeviceKind::QV_TxtFile ||
                    kind == TQV_DeviceKind::QV_RawFile;
  device->SetLowLevelLog(FLowLevelLog);
  if (!simulator) device->SetBlockingIO(options.Blocking);
  if (options.Tools && !simulator && !uyd) device->ContextTool(true);
  if (!simulator && !uyd && !file) device->SetUserID(options.UserID);
  if (options.SetServerPort)
    if (auto* lan = dynamic_cast<TQV_NetworkDevice*>(device.get())) lan->SetServerPort(options.ServerPort);
  FLastErrorText.clear();
  TQV_ErrorCode result;
  if (device->OpenPort(FLastErrorText)) {
    SetActualDevice(std::move(device), false);
    result = QV_No_Err;
    if (options.CheckUsers) {
      if (auto before = std::exchange(FBeforeUsersCheck, nullptr)) before();
      result = CheckTooManyUsers(FLastErrorText);
      if (result != QV_No_Err) {
        LogError(FMainLogger, FLogPrefix + ".OpenConnection failed " + GetErrorName(result));
        SetActualDevice(nullptr, true);
      }
    }
  } else {
    result = device->GetLastError();
    if (FLastErrorText.empty()) FLastErrorText = device->GetLastErrorText();
    // A port that did not open is never reported as success.
    if (result == QV_No_Err) result = QV_DeviceNotConnected;
    if (FLastErrorText.empty()) FLastErrorText = "Open port failed";
    device.reset();
  }
  ResetPhaseData();
  Log(FMainLogger, FLogPrefix + ".OpenConnection END");
  return result;
}

TQV_ErrorCode TSourceItem::CheckTooManyUsers(std::string& errorText) {
  // Runs under the API lock right after opening; the fetch lock keeps every fetch of this
  // source out, so the answer it keeps is delivered exactly once, by the next fetch.
  std::lock_guard fetch(FFetchLock);
  FProcessStringReceived.clear();
  errorText.clear();
  bool stop = false;
  const int tries = FDevice && FDevice->GetBlockingIO() ? 3 : 100;
  TQV_ErrorCode result = QV_No_Err;
  for (int i = 0; i < tries; ++i) {
    Log(FMainLogger, FLogPrefix + ".CheckTooManyUsers: CallCounter=" + std::to_string(i));
    result = CheckTooManyUsersAnswer(errorText, stop);
    if (result != QV_No_Err || !FProcessStringReceived.empty() || stop) break;
    Log(FMainLogger, FLogPrefix + ".CheckTooManyUsers - nichts empfangen");
    if (FReceiveEvent)
      FReceiveEvent->WaitFor(100);
    else if (FDevice && FDevice->ReceiveEvent())
      FDevice->ReceiveEvent()->WaitFor(1);
    // Closing, a new opening or the unload is waiting for this source: what came counts, the
    // rest of the wait is given up (as if nothing was received).
    if (FUsersCheckAbort) {
      Log(FMainLogger, FLogPrefix + ".CheckTooManyUsers aborted");
      break;
    }
  }
  return result;
}

TQV_ErrorCode TSourceItem::CheckTooManyUsersAnswer(std::string& errorText, bool& stop) {
  if (!FDevice || !FActualDevice) return QV_No_Err;
  const bool recordAnswer =
      FDevice->GetDeviceKind() == TQV_DeviceKind::QV_Simul || FDevice->GetPeerType() == TQV_PeerType::ESP;
  TQV_ErrorCode code = QV_No_Err;
  std::string text;
  TQV_ReportStruct record;
  if (recordAnswer) {
    FKeptAnswerIsRecord = true;
    if (FActualDevice->HasRecordReader()) FActualDevice->GetReportStruct(record);
    // A ring marked cleared (in tools mode the login's buffer-cleared status marks it) holds
    // back every record behind the mark until it is taken: taken as the fetch takes it.
    if (record.GetKind() == TQV_ValueKind::None && (FDevice->IsBufferCleared() || FActualDevice->TakeCmdBufferCleared())) {
      ApplyBufferCleared(".CheckTooManyUsers");
      record.SetMessage(0x7022, "Buffer cleared");
    }
    if (record.GetKind() == TQV_ValueKind::Error) {
      code = record.ErrorCode;
      text = record.GetErrorText();
    } else if (record.GetKind() == TQV_ValueKind::Message) {
      text = record.GetDataString();
    }
  } else {
    code = ProcessString(text);
  }
  if (code == QV_Err_ReceiveBufferCleared || code == QV_Err_ReceiveBufferOverflow) code = QV_No_Err;
  if (code != QV_No_Err && text.find("unexpected end character received") != std::string::npos) {
    text.clear();
    code = QV_No_Err;
    LogError(FMainLogger, FLogPrefix + ".CheckTooManyUsers: Formatfehler ignorieren");
  }
  if (code != QV_No_Err) {
    errorText = text;
    LogError(FMainLogger, FLogPrefix + ".CheckTooManyUsers - Fehler aufgetreten: " + text);
    return code;
  }
  std::string lower = text;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower.find("too many users") == std::string::npos) {
    if (recordAnswer) {
      if (record.GetKind() != TQV_ValueKind::None) {
        FActualDevice->SaveReport(record);
        stop = true;
        FProcessStringReceived_ASCII = record.ToText(FormatSettings());
      }
    } else if (!text.empty()) {
      FProcessStringReceived = text;
      Log(FMainLogger, FLogPrefix + ".CheckTooManyUsers - Empfangsstring aufbewahren: " + ByteStringToHex(text));
    }
    return QV_No_Err;
  }
  uint16_t reportCode;
  if (recordAnswer) {
    reportCode = static_cast<uint16_t>(record.GetReportCode());
  } else {
    reportCode = text.size() >= 2 ? static_cast<uint16_t>((static_cast<uint8_t>(text[0]) << 8) | static_cast<uint8_t>(text[1])) : 0;
    text.erase(0, std::min<size_t>(2, text.size()));
  }
  const uint8_t userId = FDevice->GetUserID();
  errorText = IntToHex(reportCode, 4) + ": " + (userId != 255 ? "UserID " + std::to_string(userId) + " already in use" : text);
  Log(FMainLogger, FLogPrefix + ".CheckTooManyUsers - Fehlermeldung eingetroffen: " + errorText);
  const std::string connected = FDevice->GetConnectedUsers();
  if (!connected.empty()) {
    errorText += " " + connected;
    Log(FMainLogger, FLogPrefix + ".CheckTooManyUsers - inkl. connected: " + errorText);
  }
  return QV_TooManyUser;
}

// ===== logs and device queries ==================================================================

std::string TSourceItem::SetDebugLogFile(bool on, const std::string& name, bool errorOnly) {
  if (on) {
    FDebugLogErrorOnly = errorOnly;
    SetLogFileName(FMainLogger, FOutputPath + "QV_DLL_LOG_" + name + ".txt", errorOnly);
  } else {
    SetLogFileName(FMainLogger, "", FDebugLogErrorOnly);
  }
  return GetLogLastError(FMainLogger);
}

std::string TSourceItem::SetStreamLogFile(bool on, const std::string& name, bool errorOnly) {
  if (on) {
    FStreamLogErrorOnly = errorOnly;
    UpdateStreamColumnLine();
    SetLogFileName(StreamLogger(), FOutputPath + "QV_Stream_LOG_" + name + ".txt", errorOnly);
    SetLogFileName(StreamDebugLogger(), FOutputPath + "QV_StreamDbg_LOG_" + name + ".txt", errorOnly);
  } else {
    SetLogFileName(StreamLogger(), "", FStreamLogErrorOnly);
    SetLogFileName(StreamDebugLogger(), "", FStreamLogErrorOnly);
  }
  return GetLogLastError(StreamLogger());
}

bool TSourceItem::SetDebugLogLimit(uint8_t type, uint32_t size) {
  if (type > static_cast<uint8_t>(TLogLimitType::logCreateNew)) {
    LogError(FMainLogger, FLogPrefix + ".SetDebugLogLimit invalid type " + std::to_string(type) +
                              ", valid: 0 (logUnlimited), 1 (logOverwrite), 2 (logCreateNew)");
    return false;
  }
  SetLogLimit(FMainLogger, static_cast<TLogLimitType>(type), size);
  return true;
}

bool TSourceItem::SetCommandLimit(int32_t limit) {
  if (limit < 0) {
    LogError(FMainLogger, FLogPrefix + ".SetCommandLimit invalid limit " + std::to_string(limit) + ", valid: 0 (none) or more");
    return false;
  }
  FCommandLimit = limit;
  return true;
}

uint8_t TSourceItem::GetDeviceStartState() const {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
  return device ? static_cast<uint8_t>(device->GetDeviceStartState()) : 0;
}
int32_t TSourceItem::GetBufferAmount() const {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
 return device ? static_cast<int32_t>(device->GetBufferAmount()) : 0; }
int32_t TSourceItem::GetTransmitBufferAmount() const {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
  return device ? static_cast<int32_t>(device->GetTransmitBufferAmount()) : 0;
}
int32_t TSourceItem::GetHardFeature() const {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
 return device ? device->GetHardFeature() : 0; }
int32_t TSourceItem::GetFirmwareVersion() const {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
  TQV_ReportDevice* const reportDevice = conn ? conn->Report.get() : nullptr;
  if (!device) return -1;
  if (reportDevice && reportDevice->GetFirmwareVersion() != -1) return reportDevice->GetFirmwareVersion();
  return device->GetFirmwareVersion();
}
uint8_t TSourceItem::GetUserID() const {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
 return device ? device->GetCFUserID() : 255; }
uint8_t TSourceItem::GetDeviceKind() const {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
 return device ? static_cast<uint8_t>(device->GetDeviceKind()) : 255; }
int32_t TSourceItem::GetSerialNumber() const {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
 return device ? device->GetSerialNumberValue() : -1; }
bool TSourceItem::IsFileDevice() const {
  const uint8_t kind = GetDeviceKind();
  return kind >= static_cast<uint8_t>(TQV_DeviceKind::QV_BinFile) && kind <= static_cast<uint8_t>(TQV_DeviceKind::QV_RawFile);
}

// ===== calibration of the instrument ===========================================================

namespace {
// Firmware below which an instrument generation has no calibration table (0: none at all).
bool FirmwareBelow(TQV_PeerType peer, int32_t firmware, int32_t coldfire, int32_t esp) {
  return (peer == TQV_PeerType::Coldfire && firmware < coldfire) || (peer == TQV_PeerType::ESP && firmware < esp);
}
}  // namespace

int32_t TSourceItem::SetHTBCalibrationData(const std::string& text) {
  const auto conn = Connection();
  if (!conn) return QV_Result_SourceNotFound;
  TQV_BaseDevice& device = *conn->Device;
  const auto peer = device.GetPeerType();
  if (device.GetDeviceKind() == TQV_DeviceKind::QV_Simul || device.IsSerialDevice() ||
      FirmwareBelow(peer, conn->Report->GetFirmwareVersion(), 62, 109))
    return QV_Result_NotSupported;
  return device.SetCalibrationDataString(text) ? QV_Result_Ok : QV_Result_Failed;
}

int32_t TSourceItem::ReadLPWData() {
  const auto conn = Connection();
  if (!conn) return QV_Result_SourceNotFound;
  if (FirmwareBelow(conn->Device->GetPeerType(), conn->Report->GetFirmwareVersion(), 67, 109))
    return QV_Result_NotSupported;
  if (const int32_t slice = conn->Device->GetLastLPWSlice(); slice != -1) {
    Log(FMainLogger, "Multi_ReadLPWData is running (slice=" + std::to_string(slice) + ") -> ignore");
    return QV_Result_Ok;
  }
  return conn->Device->ReadLPWData(*conn->Report) ? QV_Result_Ok : QV_Result_Failed;
}

int32_t TSourceItem::SetLPWData(const std::string& text) {
  const auto conn = Connection();
  if (!conn) return QV_Result_SourceNotFound;
  if (conn->Device->GetDeviceKind() == TQV_DeviceKind::QV_Simul ||
      FirmwareBelow(conn->Device->GetPeerType(), conn->Report->GetFirmwareVersion(), 67, 109))
    return QV_Result_NotSupported;
  return conn->Device->SetLPWDataString(text) ? QV_Result_Ok : QV_Result_Failed;
}

// ===== settings =================================================================================

void TSourceItem::SetOpt7019(bool on) {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
  if (on != FOpt7019.load()) Log(FMainLogger, FLogPrefix + ".SetOpt7019=" + BoolText(on));
  FOpt7019 = on;
  if (device) device->SetOpt7019(on);
}

void TSourceItem::SetLowLevelLog(bool on) {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
  if (on != FLowLevelLog) Log(FMainLogger, FLogPrefix + ".SetLowLevelLog=" + BoolText(on));
  FLowLevelLog = on;
  if (device) device->SetLowLevelLog(on);
  if (FTcpServer) FTcpServer->SetLowLevelLog(on);
}

void TSourceItem::SetReportLog(bool on) {
  const auto conn = Connection();
  TQV_ReportDevice* const reportDevice = conn ? conn->Report.get() : nullptr;
  if (on != FReportLog) Log(FMainLogger, FLogPrefix + ".SetReportLog=" + BoolText(on));
  FReportLog = on;
  if (reportDevice) reportDevice->SetReportLog(on);
}

bool TSourceItem::SetDecimalSeparator(char c) {
  if (c != '.' && c != ',') return false;
  const char thousand = c == '.' ? ',' : '.';
  if (FDecimalSeparator.load() != c || FThousandSeparator.load() != thousand) {
    Log(FMainLogger, FLogPrefix + ".SetDecimalSeparator " + std::string(1, c));
    FThousandSeparator = thousand;
    FDecimalSeparator = c;
    const auto conn = Connection();
    if (conn && conn->Device) conn->Device->SetFormatSettings(FormatSettings());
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
    // Only a repeated non-empty answer is dropped: an error without text carries nothing to repeat.
    if (!text.empty() && text == FPreviousAnswer) {
      text.clear();
      code = QV_No_Err;
    } else {
      FPreviousAnswer = text;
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

void TSourceItem::StoreArchiveReport(const std::string& report) {
  TQV_TcpServer* const server = FTcpServerView.load();
  if (report.empty() || !server || !FArchiveEnabled) return;
  if (BuildArchiveItems(report, FArchiveItem) == TArchiveVerdict::TooLong) {
    ++FArchiveSkipped;
    LogError(FMainLogger, FLogPrefix + ".StoreArchiveReport: report of " + std::to_string(report.size()) +
                              " bytes too long for the archive, left out (" + std::to_string(FArchiveSkipped) + " so far)");
    return;
  }
  const std::string_view items = FArchiveItem;
  for (size_t pos = 0; pos < items.size();) {
    const size_t n = static_cast<uint8_t>(items[pos]) + 1u;
    server->StoreArchive(items.substr(pos, n));
    pos += n;
  }
}

void TSourceItem::TcpTakeDllData(std::string_view line) {
  if (TQV_TcpServer* const server = FTcpServerView.load(); server && !line.empty()) server->TakeDllData(line);
}

void TSourceItem::SendReportToTcpClients(const TQV_ReportStruct& record) {
  TQV_TcpServer* const server = FTcpServerView.load();
  if (!server) return;
  const auto kind = record.GetKind();
  if (kind == TQV_ValueKind::None || kind == TQV_ValueKind::Error) return;
  if (kind == TQV_ValueKind::Message && record.GetReportCode() == 0x7F40) return;
  FTcpLine.clear();
  record.ToText(FTcpLine, FConverter.Settings().FormatSettings);
  server->TakeDllData(FTcpLine);
}

// ===== TCP report server =====================================================================

bool TSourceItem::StartTcpServer(uint16_t& port) {
  if (!FTcpServer) {
    FTcpServer = std::make_unique<TQV_TcpServer>(FMainLogger);
    FTcpServer->SetLowLevelLog(FLowLevelLog);
    FTcpServer->SetStorageEnabled(FArchiveEnabled);
    if (FArchivePathSet) {
      std::string ignored;
      FTcpServer->SetArchivePath(ignored, FArchivePath);
    }
    FTcpServerView = FTcpServer.get();
  }
  if (!FTcpServer->StartServer(port)) return false;
  port = FTcpServer->BoundPort();
  return true;
}

bool TSourceItem::StopTcpServer() { return FTcpServer && FTcpServer->StopServer(); }

std::string TSourceItem::GetTcpServerError() const { return FTcpServer ? FTcpServer->LastErrorText() : std::string(); }

void TSourceItem::EnableArchive(bool on) {
  FArchiveEnabled = on;
  if (FTcpServer) FTcpServer->SetStorageEnabled(on);
}

void TSourceItem::SetupArchive(std::string& errorText, const std::string& path) {
  FArchivePath = path;
  FArchivePathSet = true;
  errorText.clear();
  if (FTcpServer) FTcpServer->SetArchivePath(errorText, path);
}

void TSourceItem::TcpReportLogTime(std::string_view data, int32_t logType, double time) {
  if (FTcpServer && !data.empty()) FTcpServer->TakeLogData(data, logType, time);
}

void TSourceItem::TcpSaveLogData(std::string_view data, int32_t logType, int32_t code, int32_t subCode) {
  if (FTcpServer && !data.empty()) FTcpServer->SaveLogData(data, logType, code, subCode);
}

void TSourceItem::TcpClearLogData(int32_t logType, int32_t code, int32_t subCode) {
  if (FTcpServer) FTcpServer->ClearSavedLogData(logType, code, subCode);
}

// ===== TCP log client and application data ===================================================

TQV_ErrorCode TSourceItem::OpenTcpLog(std::string& address, const std::string& mode, bool useUtc,
                                      const std::string& utcFormat, bool useZra, const std::string& zraFormat) {
  std::string message, ip;
  uint16_t port = 0;
  auto refuse = [&](TQV_ErrorCode code) {
    address = message;
    LogError(FMainLogger, "TSourceItem.OpenTcpLog: " + message);
    return code;
  };
  if (!SplitTcpLogAddress(address, ip, port, message)) return refuse(QV_Err_BadFormat);
  if (useUtc && utcFormat.empty()) useUtc = false;
  if (useZra && zraFormat.empty()) useZra = false;
  if ((useUtc && !CheckTcpTimeFormat(utcFormat, message)) || (useZra && !CheckTcpTimeFormat(zraFormat, message)) ||
      !CheckTcpMode(mode, message))
    return refuse(QV_Err_BadFormat);
  CloseTcpLog();
  FTcpLog = std::make_unique<TQV_TcpReceiver>(FMainLogger, ip, port,
                                              [this](const std::string* line) { TcpReceiverReceived(line); });
  FTcpLog->SetLowLevelLog(FLowLevelLog);
  if (FTcpLog->Open("MODE=" + mode, useUtc, utcFormat, useZra, zraFormat)) return QV_No_Err;
  message = FTcpLog->ErrorText();
  const TQV_ErrorCode code = FTcpLog->ErrorCode();
  CloseTcpLog();
  return refuse(code == QV_No_Err ? TQV_ErrorCode{QV_Err_RequestFailed} : code);
}

void TSourceItem::CloseTcpLog() {
  if (FTcpLog) {
    Log(FMainLogger, "TSourceItem.CloseTcpLog");
    // The receiver's threads end here: no line arrives after it is gone.
    FTcpLog.reset();
  }
  FTcpLogLines.Clear();
}

void TSourceItem::TcpReceiverReceived(const std::string* line) {
  if (!line) return;  // the error waits in the receiver for the next GetTcpLog
  if (FLowLevelLog) Log(FMainLogger, "TcpReceiver.received " + *line);
  bool firstDrop = false;
  // One error line per overflow: at a high rate a line per dropped record would flood the log.
  if (!FTcpLogLines.Add(*line, firstDrop) && firstDrop) LogError(FMainLogger, "TcpReceiver.Overflow ignore data");
}

TQV_ErrorCode TSourceItem::GetTcpLog(std::string& line) {
  line.clear();
  bool overflow = false;
  if (FTcpLogLines.Take(line, overflow)) return overflow ? QV_Err_ReceiveBufferOverflow : QV_No_Err;
  if (!FTcpLog) {
    CloseTcpLog();
    return QV_No_Err;
  }
  const TQV_ErrorCode code = FTcpLog->ErrorCode();
  if (code == QV_No_Err) return QV_No_Err;
  line = FTcpLog->ErrorText();
  LogError(FMainLogger, "TSourceItem.GetTcpLog: TcpReceiver meldet Fehler(" + GetErrorName(code) + "): " + line);
  FTcpLog->ClearError();
  return code;
}

TQV_ErrorCode TSourceItem::TcpAppData(std::string& text) {
  if (FTcpLog) {
    Log(FMainLogger, "TSourceItem.TcpAppData LOG Level: " + text);
    return FTcpLog->SendAppData(text);
  }
  if (const auto conn = Connection()) {
    if (auto* tcp = dynamic_cast<TQV_TcpDevice*>(conn->Device.get()); tcp && !tcp->IsArchive()) {
      Log(FMainLogger, "TSourceItem.TcpAppData Library Level: " + text);
      return tcp->SendAppData(text);
    }
  }
  text = "No TCP-Server connection";
  return QV_Err_ServerDown;
}

TQV_ErrorCode TSourceItem::SetTcpAppDataCallback(TTcpAppDataCallback callback, void* data) {
  if (!FTcpServer) return QV_Err_ServerDown;
  FTcpServer->SetOnAppData(callback, data);
  return QV_No_Err;
}

TQV_ErrorCode TSourceItem::MapDeviceError(TQV_ErrorCode code, std::string& text, const char* where, bool recordRoad,
                                          TQV_ReportStruct* record) {
  const std::string prefix = FLogPrefix + where;
  auto closeWith = [&](const char* deliver, const std::string& line) {
    text = deliver;
    if (record) record->SetError(code, text);
    CloseConnection();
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
      const std::string deviceText = (FDevice ? FDevice->GetLastErrorText() : std::string());
      text = (deviceText.empty() ? text : deviceText) + " Connection closed";
      if (record) record->SetError(code, text);
      CloseConnection();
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
  return MapDeviceError(code, text, where, record != nullptr, record);
}

TQV_ErrorCode TSourceItem::GetReportString(std::string& text) {
  if (Check().PartsLeft > 0) {
    FConverter.TakePackedPart(text);
    return QV_No_Err;
  }
  TQV_ErrorCode code = ProcessString(text);
  if (code != QV_No_Err && code != QV_No_Err_ASCII) code = MapDeviceError(code, text, ".GetReportString", false, nullptr);
  if (code >= 2 || text.empty()) return code;
  if (code == QV_No_Err && FDevice && FDevice->GetDeviceKind() == TQV_DeviceKind::QV_TxtFile &&
      ReplayErrorLine(text, code))
    return code;
  FLastReceivedText = text;
  std::string_view payload;
  const auto kind = FDevice ? FDevice->GetDeviceKind() : TQV_DeviceKind::QV_Simul;
  if (code == QV_No_Err_ASCII || kind == TQV_DeviceKind::QV_TxtFile || kind == TQV_DeviceKind::QV_TCP_Device)
    payload = FConverter.CheckASCIIHeader(FLastReceivedText);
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

void TSourceItem::CheckDeliveredLine(const std::string& text) {
  if (text.rfind("7001", 0) == 0) {
    if (text != FVersionText) UpdateVersionText(text);
  } else if (text.rfind("7015;", 0) == 0) {
    std::string message;
    CheckDataPerSecondCounter(message, true);
    FProcessStringReceived_ASCII = message;
    if (!message.empty()) Log(FMainLogger, FLogPrefix + ".GetReport - Fehlermeldung aufbewahren: " + message);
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
  if (!FDevice || !FActualDevice) return QV_No_Err;
  if (!FDevice->IsConnected() && !FDevice->IsRecovering()) return TakeClosedDeviceError(text, ".GetReport", nullptr);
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
      code = ProcessString(raw);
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
    if (code == QV_Err_ReceiveBufferCleared || code == QV_Err_ReceiveBufferOverflow) code = QV_No_Err;
    // A fatal error below closes the connection: from there on no device may be touched.
    const auto kind = FDevice ? FDevice->GetDeviceKind() : TQV_DeviceKind::QV_Simul;
    if (code == QV_No_Err_ASCII) {
      text = raw;
      TcpTakeDllData(text);
      code = QV_No_Err;
    } else if (kind == TQV_DeviceKind::QV_TxtFile) {
      text = raw;
      TcpTakeDllData(text);
      if (code == QV_No_Err && !ReplayErrorLine(text, code)) FConverter.ProcessTxtReport(text);
    } else if (kind == TQV_DeviceKind::QV_TCP_Device && code == QV_No_Err) {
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

TQV_ErrorCode TSourceItem::ConfigSimulatorChannel(int32_t channel, double base, double stdDev) {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
  auto* simulator = dynamic_cast<TQV_SimulDevice*>(device);
  if (!simulator) {
    LogError(FMainLogger, "TSourceItem.ConfigSimulatorChannel: no simul device");
    return QV_DeviceNotFound;
  }
  simulator->ConfigChannel(channel, base, stdDev);
  return QV_No_Err;
}

void TSourceItem::FirstDataRule(const char* where) {
  auto& c = Check();
  if (!c.FirstDataReceived) {
    Log(FMainLogger, FLogPrefix + where);
    c.FirstDataReceived = true;
    if (c.FirstTimestampReceived) ++c.dataCounter;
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
  const bool connected = FDevice && FActualDevice && (FDevice->IsConnected() || FDevice->IsRecovering());
  const auto peer = connected ? FDevice->GetPeerType() : TQV_PeerType{};
  const bool recordRoad = connected && (FDevice->GetDeviceKind() == TQV_DeviceKind::QV_Simul ||
                                        peer == TQV_PeerType::ESP || peer == TQV_PeerType::UYD);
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
    if (FDevice && FActualDevice) {
      std::string text;
      TakeClosedDeviceError(text, ".GetReportStruct", &r);
    }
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
        if (!errorText.empty() && errorText == FPreviousAnswer) {
          r.Clear();
          break;
        }
        FPreviousAnswer = errorText;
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
          FirstDataRule(".GetReportStruct: FirstDataReceived");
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
            uint8_t decimals[24];
            std::fill(std::begin(decimals), std::end(decimals), uint8_t{2});
            r.SetDecimals(decimals);
          }
          c.HTBDataReceived = true;
        } else if (c.ReportCode == 0x7901) {
          uint8_t decimals[24];
          std::fill(std::begin(decimals), std::end(decimals), uint8_t{3});
          r.SetDecimals(decimals);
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
  if (FTextSource) {
    const uint16_t code16 = static_cast<uint16_t>(c.ReportCode & 0xFFFF);
    if (isData) FirstDataRule(".GetReportStruct ASCII: FirstDataReceived");
    // The line holds the separator it was recorded with; the values are read with the one this
    // fetch converts with (its snapshot: another thread may change the source's meanwhile).
    if (isData || code16 == 0x7900 || code16 == 0x7901)
      payload = ReplaceDecimalSeparator(payload, FetchDecimalSeparator());
    TcpTakeDllData(FLastReceivedText);
    WriteReportLine(FLastReceivedText);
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
  if (isData) {
    if (IgnoreRule(r)) return;
    FirstDataRule(".GetReportStruct: FirstDataReceived");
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
      c.ReportCode = r.GetReportCode();
      if (c.FirstDataReceived) IncDataCounter();
      if (!c.FirstTimestampReceived) {
        Log(FMainLogger, FLogPrefix + ".GetReportStruct: FirstTimestampReceived");
        c.FirstTimestampReceived = true;
      }
      if (FDevice) FDevice->SetReceivedSec(v);
      c.LastIntervalCount = c.dataCounter;
      c.dataCounter = 0;
      std::string message;
      CheckDataPerSecondCounter(message, false);
      FProcessStringReceived_ASCII = message;
      if (!message.empty())
        Log(FMainLogger, FLogPrefix + (r.GetReportCode() == 0x7015 ? ".GetReportStruct 7015" : ".GetReportStruct 7016") +
                             " - Fehlerreport 7F22 aufbewahren: " + message);
      if (r.GetReportCode() == 0x7016) {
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
  if (IsTimestampOrDataReport()) c.PreviousCheckCode = c.ReportCode;
  if (!FTextSource && r.GetKind() != TQV_ValueKind::None) {
    WriteReportStructLine(r);
    SendReportToTcpClients(r);
  }
  if (delivered) KeepUsbDataWatchdog(FDevice, c.ReportCode, c.DataHeader, GetDataRate());
  if (FDevice && c.IsData && delivered && FDevice->GetPeerType() == TQV_PeerType::Coldfire)
    FDevice->SetChannelCount(r.GetValueCount());
}

// ===== what the report conversion asks of its source and device ===============================

void TSourceItem::WriteReportLine(std::string_view line) {
  if (FReportRecording->IsRunning()) FReportRecording->WriteLine(line);
}

void TSourceItem::WriteReportStructLine(const TQV_ReportStruct& record) {
  if (!FReportRecording->IsRunning()) return;
  record.ToText(FRecordLine, FConverter.Settings().FormatSettings);
  FReportRecording->WriteLine(FRecordLine);
}

bool TSourceItem::StartSaveReportData(const std::string& name, std::string& error) {
  return FReportRecording->Start(ReportRecordingFileName(FOutputPath, Now(), name), error);
}

bool TSourceItem::StopSaveReportData() { return FReportRecording->Stop(); }

bool TSourceItem::StartSaveBinaryData(const std::string& name) {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
  if (!device) return false;
  try {
    return device->SaveBinaryData(BinaryRecordingFileName(FOutputPath, Now(), name));
  } catch (const std::exception& e) {
    LogException(FMainLogger, FLogPrefix + ".StartSaveBinaryData failed", e);
    return false;
  }
}

bool TSourceItem::StopSaveBinaryData() {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
 return device && device->StopSaveBinaryData(); }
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

namespace qv {

// ===== commands =================================================================================

TCommandContext TSourceItem::CommandContext() const {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
  TQV_ReportDevice* const reportDevice = conn ? conn->Report.get() : nullptr;
  TCommandContext ctx;
  ctx.LogPrefix = FLogPrefix;
  ctx.CommandLimit = FCommandLimit;
  ctx.RawDataAllowed = FRawDataAllowed;
  if (device) {
    ctx.PeerType = device->GetPeerType();
    ctx.DeviceKind = device->GetDeviceKind();
    ctx.HardFeature = device->GetHardFeature();
    ctx.ChannelCount = device->GetChannelCount();
    ctx.Firmware = GetFirmwareVersion();
  }
  if (reportDevice && device) {
    ctx.Connected = device->IsConnected();
    ctx.Pending = reportDevice->GetPendingCmdsCount();
  }
  return ctx;
}

void TSourceItem::WriteCommandLog(const std::vector<TCommandLogLine>& lines) const {
  for (const auto& line : lines) {
    if (line.Error)
      LogError(FMainLogger, line.Text);
    else
      Log(FMainLogger, line.Text);
  }
}

TQV_ErrorCode TSourceItem::SendCommand(std::string& command) {
  const auto conn = Connection();
  TQV_ReportDevice* const reportDevice = conn ? conn->Report.get() : nullptr;
  try {
    std::string error;
    TCommandLogLines lines;
    const TQV_ErrorCode code = ValidateCommand(CommandContext(), command, error, lines);
    WriteCommandLog(lines);
    if (code != QV_No_Err) {
      command = std::move(error);
      return code;
    }
    return reportDevice->SendCommand(command);
  } catch (const std::exception& e) {
    LogException(FMainLogger, FLogPrefix + ".SendCommand failed", e);
    command = "Command failed: EXCEP(" + DemangledClassName(e) + ") " + e.what();
    return QV_Err_Exception;
  }
}

TQV_ErrorCode TSourceItem::RemoteLogin(uint32_t value, std::string& errorText) {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
  errorText.clear();
  // A source without a device goes on: SendCommand refuses it as not connected.
  if (device && device->GetDeviceKind() != TQV_DeviceKind::QV_Remote) {
    Log(FMainLogger, FLogPrefix + ".RemoteLogin ignored, no network connection");
    errorText = "No network connection";
    return QV_CmdIgnored;
  }
  std::string command = BuildLoginCommand(value, NextLoginRandom());
  const TQV_ErrorCode code = SendCommand(command);
  // A refused command holds its text; an accepted one still holds the password bytes.
  if (code != QV_No_Err) errorText = std::move(command);
  return code;
}

TQV_ErrorCode TSourceItem::RequestConnectedUser() {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
  if (!device) {
    LogError(FMainLogger, FLogPrefix + ".RequestConnectedUser: ActualDevice=nil");
    return QV_DeviceNotFound;
  }
  std::string line;
  if (const TQV_ErrorCode code = CheckConnectedUserRequest(CommandContext(), device->GetFirmwareVersion(), line);
      code != QV_No_Err) {
    LogError(FMainLogger, line);
    return code;
  }
  Log(FMainLogger, FLogPrefix + ".RequestConnectedUser");
  std::string command = BuildConnectedUserCommand();
  const TQV_ErrorCode code = SendCommand(command);
  if (code != QV_No_Err) LogError(FMainLogger, FLogPrefix + ".RequestConnectedUser failed: " + command);
  return code;
}

TQV_ErrorCode TSourceItem::ResetDevice() {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
  if (!device) {
    LogError(FMainLogger, FLogPrefix + ".ResetDevice: ActualDevice=nil");
    return QV_DeviceNotFound;
  }
  std::string command, line;
  if (const TQV_ErrorCode code = BuildResetCommand(CommandContext(), command, line); code != QV_No_Err) {
    if (!line.empty()) LogError(FMainLogger, line);
    return code;
  }
  Log(FMainLogger, FLogPrefix + ".ResetDevice " + TQV_BaseDevice::CommandToLogText(command));
  const TQV_ErrorCode code = SendCommand(command);
  if (code != QV_No_Err) LogError(FMainLogger, FLogPrefix + ".ResetDevice failed: " + command);
  return code;
}

int32_t TSourceItem::GetPendingCmdsCount() {
  const auto conn = Connection();
  TQV_ReportDevice* const reportDevice = conn ? conn->Report.get() : nullptr;
 return reportDevice ? reportDevice->GetPendingCmdsCount() : 0; }

void TSourceItem::SetCalibFactorFloatToInt(int32_t factor) {
  const auto conn = Connection();
  TQV_BaseDevice* const device = conn ? conn->Device.get() : nullptr;
  if (factor <= 0) {
    LogError(FMainLogger, FLogPrefix + ".SetCalibFactorFloatToInt invalid " + std::to_string(factor));
    return;
  }
  if (factor == FCalibFactor) return;
  Log(FMainLogger, FLogPrefix + ".SetCalibFactorFloatToInt old=" + std::to_string(FCalibFactor.load()) +
                       ", new=" + std::to_string(factor));
  FCalibFactor = factor;  // the next fetch hands it to the conversion
  if (device) device->SetCalibFactorFloatToInt(factor);
}

}  // namespace qv
