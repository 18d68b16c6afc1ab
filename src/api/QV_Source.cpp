// The source's lifecycle and the opening of its connection: creation and destruction, the
// connection string, the device factory, the replacement of the current device, closing, and
// the "too many users" check after a USB or serial instrument opened.
// Locks: the connection string, the factory's reading of settings and of the device list, and
// the tickets of openings and closes run under the API lock. Everything that may wait for a peer
// runs without it: the close of the old connection, the making and opening of the new device
// and the users check, under the source's fetch lock (an opening resets the report-check state
// a fetch uses); a close after a fatal device error and the destruction at unload likewise.
// WakeFetch ends the waits of an opening (its device's Interrupt) and of a running fetch.
// Replacing the device takes the fetch lock (re-entrant) and, for the swap itself,
// FDeviceStateLock, the leaf lock behind Connection().
#include "api/QV_Source.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>
#include <utility>

#include "api/NetHelpers.h"
#include "api/QV_DeviceEnum.h"
#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "core/SysHelpers.h"
#include "devices/QV_BaseDevice.h"
#include "devices/QV_FileDevices.h"
#include "devices/QV_Report.h"
#include "devices/QV_Simulator.h"
#include "network/QV_NetworkDevice.h"
#include "network/QV_UYD_Device.h"
#include "platform/FileSystem.h"
#include "tcp_service/QV_TcpDevice.h"
#include "usb_serial/QV_SerialDevice.h"
#include "usb_serial/QV_UsbDevice.h"

namespace qv {

namespace {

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
    if (releaseApiLock) releaseApiLock();
    return QV_Err_BadFormat;
  }
  Log(source.MainLogger(), "Multi_OpenConnection_i: UserID=" + std::to_string(userId) + ", Port=" + port +
                               ", Baud=" + parameter);
  TSourceItem::TPreparedOpening prepared = source.PrepareOpening(userId, port, parameter, blocking, tools);
  // The new opening replaces whatever came before it: an earlier opening's waits end now.
  const uint64_t ticket = source.BeginClose();
  if (releaseApiLock) releaseApiLock();
  std::string error;
  const TQV_ErrorCode code = source.OpenPrepared(std::move(prepared), ticket, error);
  if (code != QV_No_Err) {
    if (code == QV_Err_BadFormat) error += connection;
    LogError(source.MainLogger(), "Multi_OpenConnection_i: " + error);
    connection = error;
  }
  return code;
}

// ===== device factory ==========================================================================

TSourceItem::TPreparedOpening TSourceItem::PrepareOpening(uint8_t userId, std::string port, const std::string& parameter,
                                                         bool blocking, bool tools) {
  TPreparedOpening p;
  p.UserID = userId;
  p.Blocking = blocking;
  p.Tools = tools;
  auto fail = [&p](TQV_ErrorCode code, std::string text) -> TPreparedOpening {
    p.Code = code;
    p.ErrorText = std::move(text);
    return std::move(p);
  };
  // What the makers need is copied here: they run without the API lock.
  const int logger = FMainLogger;
  const int id = FID;
  TQV_Event* const event = FReceiveEvent;
  const bool reset = FResetEventWhenEmpty;
  try {
    if (StartsWithNoCase(port, "TCP:")) {
      const std::string ip = port.substr(4);
      if (!IsValidIPv4(ip) || !IsWordStr(parameter)) return fail(QV_Err_BadFormat, "Invalid TCP-Server address: ");
      const auto tcpPort = static_cast<uint16_t>(StrToInt64(parameter));
      p.Make = [=](std::string&, TQV_ErrorCode&) -> std::unique_ptr<TQV_BaseDevice> {
        return std::make_unique<TQV_TcpDevice>(logger, id, event, reset, ip, tcpPort);
      };
      return p;
    }
    if (StartsWithNoCase(port, "ARCHIVE:")) {
      const std::string ip = port.substr(8);
      const size_t blank = parameter.find(' ');
      if (blank == std::string::npos || blank < 1) return fail(QV_Err_BadFormat, "TCP-Archive StartTime missing: ");
      const std::string tcpPort = Trim(parameter.substr(0, blank));
      const std::string times = parameter.substr(blank + 1);
      if (!IsValidIPv4(ip) || !IsWordStr(tcpPort)) return fail(QV_Err_BadFormat, "Invalid TCP-Server address: ");
      const size_t semi = times.find(';');
      const bool hasEnd = semi != std::string::npos && semi >= 1;
      TDateTime start = 0, end = 0;
      try {
        start = ArchiveStrToDateTime(hasEnd ? times.substr(0, semi) : times);
      } catch (const std::exception&) {
        return fail(QV_Err_BadFormat, "Invalid TCP-Archive StartTime: ");
      }
      if (hasEnd) try {
          end = ArchiveStrToDateTime(times.substr(semi + 1));
        } catch (const std::exception&) {
          return fail(QV_Err_BadFormat, "Invalid TCP-Archive EndTime: ");
        }
      const auto serverPort = static_cast<uint16_t>(StrToInt64(tcpPort));
      p.Make = [=](std::string&, TQV_ErrorCode&) -> std::unique_ptr<TQV_BaseDevice> {
        return TQV_TcpDevice::CreateArchive(logger, id, event, reset, ip, serverPort, start, end);
      };
      return p;
    }
    if (port == "DemoData") {
      p.Make = [=](std::string&, TQV_ErrorCode&) -> std::unique_ptr<TQV_BaseDevice> {
        return std::make_unique<TQV_SimulDevice>(logger, id, event, reset);
      };
      return p;
    }
    if (FUYDConnection) {
      // The network-instrument library is loaded and asked for its handle here: it may block.
      const bool libLog = FUYDLibraryLog;
      p.Make = [=](std::string& errorText, TQV_ErrorCode& code) -> std::unique_ptr<TQV_BaseDevice> {
        try {
          return std::make_unique<TQV_UYDDevice>(logger, id, event, reset, port, libLog);
        } catch (const EUYDLibException& e) {
          errorText = e.what();
          code = QV_DLL_internalError;
          return nullptr;
        }
      };
      return p;
    }
    if (FHostConnection || (IsValidIPv4(port) && (parameter.empty() || IsWordStr(parameter)))) {
      // A host name takes the data ports that an address takes: a larger number cut to 16 bits
      // would name another port, and the instrument would be sent there.
      if (!parameter.empty() && !IsWordStr(parameter)) return fail(QV_Err_BadFormat, "Invalid data port: ");
      p.SetServerPort = true;
      p.ServerPort = parameter.empty() ? 0 : static_cast<uint16_t>(StrToInt64(parameter));
      const bool host = FHostConnection;
      const std::string peerIP = FServerIPforPeer;
      const TNetTools tools = NetTools();
      const std::string prefix = FLogPrefix;
      const uint32_t connectAnswerMs = FLanConnectAnswerMs.load();
      p.Make = [=](std::string& errorText, TQV_ErrorCode& code) -> std::unique_ptr<TQV_BaseDevice> {
        std::string address = port;
        if (host) {
          std::string error;
          const auto addresses = ResolveHostName(port, error, tools);
          if (addresses.size() != 1) {
            LogError(logger, prefix + ".OpenConnection hostname not found " + port);
            errorText = "Host name " + port + " not found" + (error.empty() ? std::string() : ": " + error);
            code = QV_DeviceNotFound;
            return nullptr;
          }
          Log(logger, prefix + ".OpenConnection hostname " + port + " -> " + addresses[0]);
          address = addresses[0];
        }
        auto lan = std::make_unique<TQV_NetworkDevice>(logger, id, event, reset, address, host ? port : std::string());
        if (connectAnswerMs != 0) lan->ConnectAnswerMs = connectAnswerMs;
        if (!peerIP.empty()) {
          Log(logger, prefix + ".OpenConnection set server IP for peer " + peerIP);
          lan->SetServerIPforPeer(peerIP);
        }
        return lan;
      };
      return p;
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
    p.ErrorText = lookupError;
    if (const auto* usb = dynamic_cast<const TQV_UsbDevice*>(found)) {
      auto device = TQV_UsbDevice::CreateFromDevice(FMainLogger, FID, FReceiveEvent, FResetEventWhenEmpty, *usb);
      if (!device->HasSerialNumber())
        return fail(QV_System_Err, "USB state of QV Device is invalid. Please re-power QV Device and try again");
      p.CheckUsers = true;
      p.Device = std::move(device);
      return p;
    }
    if (const auto* serial = dynamic_cast<const TQV_SerialDevice*>(found)) {
      int64_t baud = 0;
      if (parameter.empty() || !TryStrToInt64(parameter, baud) || baud < INT32_MIN || baud > INT32_MAX)
        baud = DefaultSerialBaud;
      p.CheckUsers = true;
      p.Device = TQV_SerialDevice::CreateFromDevice(FMainLogger, FID, FReceiveEvent, FResetEventWhenEmpty, *serial,
                                                    static_cast<int32_t>(baud));
      return p;
    }
    if (!PlatformFileExists(port)) return fail(QV_DeviceNotFound, lookupError);
    const bool loop = FLoopForEver;
    const std::string prefix = FLogPrefix;
    // The file's lock refuses every other source; this source's connection to it goes first.
    p.MakeAfterClose = true;
    p.Make = [=](std::string& errorText, TQV_ErrorCode& code) -> std::unique_ptr<TQV_BaseDevice> {
      try {
        auto file = std::make_unique<TQV_FileDeviceItem>(logger, id, event, reset, port);
        file->SetLoopForEver(loop);
        return file;
      } catch (const std::exception& e) {
        LogException(logger, prefix + ".OpenConnection as file failed", e);
        errorText = std::string("QV Device ") + port + " not found: " + e.what();
        code = QV_DeviceNotFound;
        return nullptr;
      }
    };
    return p;
  } catch (const std::exception& e) {
    LogException(FMainLogger, FLogPrefix + ".OpenConnection failed", e);
    return fail(QV_Err_Exception, "Open connection failed: EXCEP(" + DemangledClassName(e) + ") " + e.what());
  }
}

TQV_ErrorCode TSourceItem::OpenPrepared(TPreparedOpening prepared, uint64_t ticket, std::string& errorText) {
  std::unique_ptr<TQV_BaseDevice> device = std::move(prepared.Device);
  TQV_ErrorCode code = prepared.Code;
  std::string error = prepared.ErrorText;
  auto make = [&] {
    try {
      if (code == QV_No_Err && !device && prepared.Make) device = prepared.Make(error, code);
    } catch (const std::exception& e) {
      LogException(FMainLogger, FLogPrefix + ".OpenConnection failed", e);
      error = "Open connection failed: EXCEP(" + DemangledClassName(e) + ") " + e.what();
      code = QV_Err_Exception;
      device.reset();
    }
  };
  if (!prepared.MakeAfterClose) make();
  const auto commands = TakeCommandLockForClose(ticket);
  std::lock_guard fetch(FFetchLock);
  // The connection before this opening goes first (its log-off waits here, without the API lock).
  CloseConnectionUpTo(ticket);
  BeginOpening(ticket);
  if (OpeningAborted()) {
    // A later opening or close decides what the source holds: this one leaves it as it is.
    errorText = "Opening aborted: the source was closed or opened again meanwhile";
    LogError(FMainLogger, FLogPrefix + ".OpenConnection " + errorText);
    return QV_DeviceNotConnected;
  }
  if (prepared.MakeAfterClose) make();
  ResetPhaseData();
  if (code == QV_No_Err && !device) code = QV_DeviceNotFound;
  if (code != QV_No_Err) {
    device.reset();
    FLastErrorText = error;
    Log(FMainLogger, FLogPrefix + ".OpenConnection END");
  } else {
    try {
      code = OpenDevice(std::move(device), prepared, ticket);
    } catch (const std::exception& e) {
      LogException(FMainLogger, FLogPrefix + ".OpenConnection failed", e);
      FLastErrorText = "Open connection failed: EXCEP(" + DemangledClassName(e) + ") " + e.what();
      code = QV_Err_Exception;
    }
  }
  errorText = FLastErrorText;
  return code;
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

void TSourceItem::SetActualDevice(std::unique_ptr<TQV_BaseDevice> device, bool freeOld, uint64_t generation,
                                  bool publish) {
  std::lock_guard fetch(FFetchLock);
  if (!device && !FConnection && !FPendingConnection) return;
  Log(FMainLogger, FLogPrefix + ".SetActualDevice " + (device ? device->ToString() : std::string("nil")));
  std::shared_ptr<TConnection> old, unpublished;
  {
    std::lock_guard state(FDeviceStateLock);
    old = std::move(FConnection);
    unpublished = std::move(FPendingConnection);
    FConnection.reset();
    FPendingConnection.reset();
    FDevice = nullptr;
    FActualDevice = nullptr;
  }
  // Parts of a packed block belong to the device that sent it.
  auto& check = Check();
  check.PackedBlock.clear();
  check.PartsLeft = 0;
  check.PartLength = 0;
  check.FromPackedBlock = false;
  // The source owns its devices, published or still opening; there is no other owner to leave
  // them to. A snapshot still held by an application call frees one when that call ends.
  for (std::shared_ptr<TConnection>* gone : {&old, &unpublished}) {
    if (*gone && freeOld && (*gone)->Device) {
      Log(FMainLogger, FLogPrefix + ".SetActualDevice free old device=" + (*gone)->Device->ToString());
      UnregisterUsedDevice((*gone)->Device.get());
    }
    gone->reset();
  }
  if (device) {
    // The fetch measures repeated error answers within one connection only.
    ++FConnectionSerial;
    ApplyDeviceSettings(*device);
    auto conn = std::make_shared<TConnection>();
    conn->Report = std::make_unique<TQV_ReportDevice>(*device);
    conn->Device = std::move(device);
    conn->Generation = generation;
    conn->Report->SetReportLog(FReportLog);
    const auto kind = conn->Device->GetDeviceKind();
    FTextSource = kind == TQV_DeviceKind::QV_TxtFile || kind == TQV_DeviceKind::QV_TCP_Device;
    {
      std::lock_guard state(FDeviceStateLock);
      FDevice = conn->Device.get();
      FActualDevice = conn->Report.get();
      (publish ? FConnection : FPendingConnection) = std::move(conn);
    }
    UpdateStreamColumnLine();
    SyncConvertSettings();
  }
}

void TSourceItem::BeginOpening(uint64_t ticket) {
  // Cleared first, compared second: a later ticket taken meanwhile still counts (its WakeFetch
  // sets the flag after it moved the generation on).
  FUsersCheckAbort = false;
  if (FOpenGeneration.load() != ticket) FUsersCheckAbort = true;
}

void TSourceItem::WakeFetch(uint64_t ticket) {
  // A fetch waiting on the receive event or in a replay's pacing holds the fetch lock for that
  // long: wake it so that closing or opening does not wait it out. An opening waiting for its
  // peer (it holds the fetch lock) ends at once too.
  FUsersCheckAbort = true;
  EndWaitsBefore(ticket);
  std::lock_guard state(FDeviceStateLock);
  if (FDevice && FDevice->ReceiveEvent()) FDevice->ReceiveEvent()->SetEvent();
  if (auto* file = dynamic_cast<TQV_FileDeviceItem*>(FDevice)) file->InterruptWait();
}

void TSourceItem::EndWaitsBefore(uint64_t ticket) {
  // Only what this call will close: an opening after it made a connection this call never
  // closes, and its commands and exchanges are not this call's to end.
  std::lock_guard state(FDeviceStateLock);
  for (const auto* conn : {&FConnection, &FPendingConnection})
    if (*conn && (*conn)->Device && (*conn)->Generation < ticket) (*conn)->Device->BeginClosing();
  if (FOpeningDevice && FOpeningTicket < ticket) FOpeningDevice->BeginClosing();
}

uint64_t TSourceItem::BeginClose() {
  const uint64_t ticket = ++FOpenGeneration;
  WakeFetch(ticket);
  return ticket;
}

void TSourceItem::EndClose(uint64_t ticket) {
  const auto commands = TakeCommandLockForClose(ticket);
  CloseConnectionUpTo(ticket);
}

bool TSourceItem::CloseHasWork() {
  {
    std::lock_guard state(FDeviceStateLock);
    if (FConnection || FPendingConnection || FOpeningDevice) return true;
  }
  if (FCommandLock.Busy()) return true;
  const std::unique_lock fetch(FFetchLock, std::try_to_lock);
  return !fetch.owns_lock();
}

std::unique_lock<TSourceItem::TCommandLock> TSourceItem::TakeCommandLockForClose(uint64_t ticket) {
  // Each round reaches a connection published since the last one (an earlier opening's); a
  // device whose waits cannot be ended (the network-instrument library) is waited for.
  FCommandLock.LockInterrupting([this, ticket] { EndWaitsBefore(ticket); });
  return std::unique_lock(FCommandLock, std::adopt_lock);
}

void TSourceItem::TCommandLock::lock() {
  std::unique_lock lock(FLock);
  FFree.wait(lock, [&] { return !FBusy; });
  FBusy = true;
  FOwner = std::this_thread::get_id();
}

bool TSourceItem::TCommandLock::try_lock() {
  std::lock_guard lock(FLock);
  if (FBusy) return false;
  FBusy = true;
  FOwner = std::this_thread::get_id();
  return true;
}

bool TSourceItem::TCommandLock::Busy() {
  std::lock_guard lock(FLock);
  return FBusy;
}

bool TSourceItem::TCommandLock::HeldByThisThread() {
  std::lock_guard lock(FLock);
  return FBusy && FOwner == std::this_thread::get_id();
}

void TSourceItem::TCommandLock::unlock() {
  {
    std::lock_guard lock(FLock);
    FBusy = false;
    FOwner = {};
  }
  FFree.notify_all();
}

void TSourceItem::TCommandLock::LockInterrupting(const std::function<void()>& interrupt) {
  std::unique_lock lock(FLock);
  while (FBusy) {
    // Not under FLock: the command being interrupted may be just about to let go.
    lock.unlock();
    interrupt();
    lock.lock();
    FFree.wait_for(lock, std::chrono::milliseconds(20), [&] { return !FBusy; });
  }
  FBusy = true;
  FOwner = std::this_thread::get_id();
}

void TSourceItem::CloseConnection() {
  WakeFetch(UINT64_MAX);
  CloseConnectionUpTo(UINT64_MAX);
}

void TSourceItem::CloseConnectionAfterFatalError() {
  uint64_t generation;
  {
    std::lock_guard state(FDeviceStateLock);
    const auto& conn = FConnection ? FConnection : FPendingConnection;
    if (!conn || !conn->Device) return;
    generation = conn->Generation;
    // A command on it ends now, and none begins.
    conn->Device->BeginClosing();
  }
  // An opening or a command of this thread holds the command lock already; a free one is
  // taken without waiting. Else the command holding it is waited for after the fetch.
  if (FCommandLock.HeldByThisThread()) {
    CloseConnectionUpTo(generation, true);
  } else if (FCommandLock.try_lock()) {
    const std::unique_lock commands(FCommandLock, std::adopt_lock);
    CloseConnectionUpTo(generation, true);
  } else {
    FFatalClose = generation;
    Log(FMainLogger, FLogPrefix + ".CloseConnection after the running command");
  }
}

void TSourceItem::FinishFatalClose() {
  if (FFatalClose.load() == NoFatalClose) return;
  const uint64_t generation = FFatalClose.exchange(NoFatalClose);
  if (generation == NoFatalClose) return;
  try {
    const auto commands = TakeCommandLockForClose(generation + 1);
    CloseConnectionUpTo(generation, true);
  } catch (const std::exception& e) {
    LogException(FMainLogger, FLogPrefix + ".CloseConnection failed", e);
  }
}

void TSourceItem::CloseConnectionUpTo(uint64_t ticket, bool fatal) {
  try {
    std::lock_guard fetch(FFetchLock);
    // A connection that an opening after this close made stays.
    if (FConnection && FConnection->Generation > ticket) return;
    if (FActualDevice) {
      Log(FMainLogger, FLogPrefix + ".CloseConnection");
      try {
        // Marked first (a command or wait begun from now on ends at once), but this thread's
        // own close still logs off.
        FDevice->BeginClosing();
        const TQV_BaseDevice::TClosingScope closing(*FDevice);
        if (fatal) {
          std::string note = FDevice->TakeUnsentNote();
          if (!note.empty()) FUnsentNote = std::move(note);
        }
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

TQV_ErrorCode TSourceItem::OpenDevice(std::unique_ptr<TQV_BaseDevice> device, const TOpenOptions& options,
                                      uint64_t ticket) {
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
  if (OpenPort(*device, ticket)) {
    // Until its check passed, the device is the opening's: nobody else sees it as open.
    SetActualDevice(std::move(device), false, ticket, !options.CheckUsers);
    result = QV_No_Err;
    if (options.CheckUsers) {
      result = CheckTooManyUsers(FLastErrorText);
      if (result != QV_No_Err) {
        LogError(FMainLogger, FLogPrefix + ".OpenConnection failed " + GetErrorName(result));
        SetActualDevice(nullptr, true);
      } else {
        {
          std::lock_guard state(FDeviceStateLock);
          FConnection = std::move(FPendingConnection);
        }
        // The stream log's columns are the published device's.
        UpdateStreamColumnLine();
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

bool TSourceItem::OpenPort(TQV_BaseDevice& device, uint64_t ticket) {
  // The wait for the peer runs outside the API lock: other exports go on, and a close, a new
  // opening or the unload of this source ends it (WakeFetch) and then waits for it on the fetch
  // lock. Registered first, looked at second: a WakeFetch before the registration left its
  // mark, one after it reaches the device.
  {
    std::lock_guard state(FDeviceStateLock);
    FOpeningDevice = &device;
    FOpeningTicket = ticket;
  }
  const bool opened = !FUsersCheckAbort && device.OpenPort(FLastErrorText);
  {
    std::lock_guard state(FDeviceStateLock);
    FOpeningDevice = nullptr;
  }
  if (!opened && FUsersCheckAbort) {
    FLastErrorText = "Opening aborted: the source was closed or opened again meanwhile";
    LogError(FMainLogger, FLogPrefix + ".OpenConnection " + FLastErrorText);
  }
  return opened;
}

TQV_ErrorCode TSourceItem::CheckTooManyUsers(std::string& errorText) {
  // Runs right after opening, without the API lock; the fetch lock keeps every fetch of this
  // source out, so the answer it keeps is delivered exactly once, by the next fetch.
  std::lock_guard fetch(FFetchLock);
  FProcessStringReceived.clear();
  errorText.clear();
  bool stop = false;
  // The first answer can only follow the login, which the USB reader thread writes after its
  // first read: on a busy machine long after the opening. The tries count from there. A login
  // that did not go out fails the opening: a write that failed ended the thread, whose error the
  // first try finds; one still queued when the wait ends is a write that timed out. A wait that
  // closing or a new opening ends counts as nothing received: that call ends this connection.
  bool loginSent = true;
  if (auto* usb = dynamic_cast<TQV_UsbDevice*>(FDevice); usb && !FUsersCheckAbort)
    loginSent = usb->AwaitLoginSent(usb->GetLoginWaitMs()) || FUsersCheckAbort;
  const int tries = FDevice && FDevice->GetBlockingIO() ? 3 : 100;
  TQV_ErrorCode result = QV_No_Err;
  for (int i = 0; i < tries; ++i) {
    Log(FMainLogger, FLogPrefix + ".CheckTooManyUsers: CallCounter=" + std::to_string(i));
    result = CheckTooManyUsersAnswer(errorText, stop);
    if (result != QV_No_Err || !FProcessStringReceived.empty() || stop || !loginSent) break;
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
  if (!loginSent && result == QV_No_Err) {
    result = QV_WriteError;
    errorText = "Writing to USB device failed: timeout";
    LogError(FMainLogger, FLogPrefix + ".CheckTooManyUsers - login not sent: " + errorText);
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

}  // namespace qv
