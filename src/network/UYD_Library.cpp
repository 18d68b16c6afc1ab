/*
 * Loads the network-instrument library at run time into a process-wide state that
 * InitializeUYDLibraryUnit must create before any load, handle or enumeration; without it these
 * raise EUYDLibException. Loading opens the library and binds every function by name, all or
 * nothing, and init_lib runs in the same locked step as the load that TUYDLib or the enumeration
 * triggers. A TUYDLib object holds one lib_id and calls the bound functions through Call, which
 * answers EcError when a function is not bound. Each handle shares one text buffer among its
 * address, version and error-text calls. SetCommand turns the first command byte into one
 * configuration write.
 */
#include "network/UYD_Library.h"

#include <atomic>
#include <mutex>

#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "devices/QV_BaseDevice.h"
#include "platform/DynamicLibrary.h"

namespace qv {

namespace {

// The library's functions in the order they are looked up.
enum TUYDFunction : int {
  // The enum value is the index into kFunctionNames and Functions, so the two lists must stay in
  // the same order.
  fInitLib,
  fCreateLibId,
  fGetHwConfigStr,
  fGetTrackerConfigStr,
  fCloseConnection,
  fOpenConnectionIpV4,
  fGetConnectionConfig,
  fSetConnectionConfig,
  fDbgLogLocalJobs,
  fDbgLogRemoteJobs,
  fDbgLogRunningJobs,
  fDisableAllTracker,
  fGetDeviceVersion,
  fEnumerateZrkIpV4,
  fGetErrorText,
  fGetLastError,
  fGetLastOsError,
  fGetLocalDeviceId,
  fGetVersionDate,
  fStartJob,
  fGetData,
  fFunctionCount
};

// Sized by fFunctionCount: a name left out becomes a null entry at the end.
constexpr const char* kFunctionNames[fFunctionCount] = {
    "init_lib",           "create_lib_id",       "get_hw_config_str",     "get_tracker_config_str",
    "close_connection",   "open_connection_ipV4", "get_connection_config", "set_connection_config",
    "dbg_log_local_jobs", "dbg_log_remote_jobs", "dbg_log_running_jobs",  "disable_all_tracker",
    "get_device_version", "enumerate_zrk_ipV4",  "get_error_text",        "get_last_error",
    "get_last_os_error",  "get_local_device_id", "get_version_date",      "start_job",
    "get_data",
};

using TInitLib = void (*)(uint8_t logToFile);
using TCreateLibId = int32_t (*)();
using TLibIdCall = uint8_t (*)(int32_t libId);
using TOpenConnection = uint8_t (*)(int32_t libId, const char* ip);
using TGetConfig = uint8_t (*)(int32_t libId, TUYDConnectionConfig* config);
using TSetConfig = uint8_t (*)(int32_t libId, const TUYDConnectionConfig* config);
using TGetDeviceVersion = uint8_t (*)(int32_t libId, char* buffer, int32_t* size);
using TEnumerate = uint8_t (*)(char* buffer, int32_t size);
using TGetErrorText = uint8_t (*)(int32_t libId, char* buffer, int32_t size);
using TGetNumber = uint32_t (*)(int32_t libId);
using TGetLocalId = uint64_t (*)();
using TGetData = uint8_t (*)(int32_t libId, TUYDDataRecord* record);

constexpr char kLoadErrorPrefix[] = "Load error libqvm_link.so: ";

struct TUYDUnitState {
  std::mutex Lock;
  TDynamicLibrary Library;             // Lock
  // LoadLocked and UnloadLocked change these only under Lock; Fn reads them without it.
  void* Functions[fFunctionCount] = {};  // written under Lock while no handle exists
  std::atomic<bool> Loaded{false};
  std::string LoadError;               // Lock
  TUYDBuffer EnumBuffer{};             // Lock
};

// Null before InitializeUYDLibraryUnit and after FinalizeUYDLibraryUnit; every entry point checks
// for that.
TUYDUnitState* g_uyd = nullptr;

template <class F>
F Fn(TUYDFunction f) {
  // Null when the unit does not exist or the function is not bound.
  return g_uyd ? reinterpret_cast<F>(g_uyd->Functions[f]) : nullptr;
}

void UnloadLocked() {
  // Pointers are cleared and Loaded dropped before the library closes, so a caller finds null
  // instead of an address in a closed library.
  for (auto& f : g_uyd->Functions) f = nullptr;
  g_uyd->Loaded = false;
  g_uyd->Library.Close();
}

void LoadLocked(int loggerNo) {
  // Nothing is done for a loaded library, and init_lib is not called here.
  if (g_uyd->Loaded) return;
  std::string detail;
  if (!g_uyd->Library.Open(UYDLibraryName, &detail)) {
    // The loader's own detail goes only to the log; the exception and LoadError carry the fixed
    // text.
    g_uyd->LoadError = std::string(kLoadErrorPrefix) + "not found";
    LogError(loggerNo, "LoadUYDLib: " + detail);
    throw EUYDLibException(g_uyd->LoadError);
  }
  for (int i = 0; i < fFunctionCount; ++i) {
    g_uyd->Functions[i] = g_uyd->Library.Symbol(kFunctionNames[i]);
    if (!g_uyd->Functions[i]) {
      g_uyd->LoadError = std::string(kLoadErrorPrefix) + kFunctionNames[i] + ": not found";
      LogError(loggerNo, "LoadUYDLib: " + g_uyd->LoadError);
      // One missing function unbinds the others and closes the library, so nothing counts as
      // loaded.
      UnloadLocked();
      throw EUYDLibException(g_uyd->LoadError);
    }
  }
  // A successful load clears the text of an earlier failed one.
  g_uyd->LoadError.clear();
  g_uyd->Loaded = true;
  Log(loggerNo, std::string("LoadUYDLib: ") + UYDLibraryName + " loaded");
}

std::string Dec(int64_t v) { return std::to_string(v); }

}  // namespace

void InitializeUYDLibraryUnit() {
  // A second call keeps the existing state.
  if (!g_uyd) g_uyd = new TUYDUnitState;
}

void FinalizeUYDLibraryUnit() {
  if (!g_uyd) return;
  {
    std::lock_guard lock(g_uyd->Lock);
    UnloadLocked();
  }
  delete g_uyd;
  g_uyd = nullptr;
}

void LoadUYDLib(int loggerNo) {
  // Without the unit, the error text is the same as for a library that is missing.
  if (!g_uyd) throw EUYDLibException(std::string(kLoadErrorPrefix) + "not found");
  std::lock_guard lock(g_uyd->Lock);
  LoadLocked(loggerNo);
}

void UnloadUYDLib() {
  if (!g_uyd) return;
  std::lock_guard lock(g_uyd->Lock);
  UnloadLocked();
}

// No lock is needed: Loaded is atomic.
bool IsUYDLibLoaded() { return g_uyd && g_uyd->Loaded; }

std::string GetUYDLoadError() {
  if (!g_uyd) return {};
  std::lock_guard lock(g_uyd->Lock);
  return g_uyd->LoadError;
}

// ===== TUYDLib ===============================================================================

TUYDLib::TUYDLib(bool logToFile, int loggerNo) : FLoggerNo(loggerNo) {
  if (!g_uyd) throw EUYDLibException(std::string(kLoadErrorPrefix) + "not found");
  {
    std::lock_guard lock(g_uyd->Lock);
    // init_lib runs only together with the load, inside the lock, so it runs once per load. After
    // an unload the next object's logToFile counts again.
    if (!g_uyd->Loaded) {
      LoadLocked(loggerNo);
      Fn<TInitLib>(fInitLib)(logToFile ? 1 : 0);
    }
  }
  // Each object gets its own lib_id; all its later calls pass it.
  FLibID = Fn<TCreateLibId>(fCreateLibId)();
}

// Only logs; the destructor makes no library call.
TUYDLib::~TUYDLib() { Log(FLoggerNo, "TUYDLib.Destroy lib_id=" + Dec(FLibID)); }

// A call of a function that is gone (the library was unloaded under a live handle) answers
// EcError instead of jumping to nowhere.
namespace {
template <class F, class... TArgs>
uint8_t Call(TUYDFunction fn, TArgs... args) {
  // Fn is read once, so the null check and the call see the same pointer.
  const F f = Fn<F>(fn);  // read once: a second read could find it gone
  return f ? f(args...) : static_cast<uint8_t>(EcError);
}
}  // namespace

uint8_t TUYDLib::OpenConnectionIpV4(std::string_view ip) {
  // Zeroed so every byte after the address is NUL.
  FBuffer.fill('\0');
  if (!StringToUYDBuffer(ip, FBuffer)) {
    LogError(FLoggerNo, "TUYDLib.OpenConnectionIpV4: address text too long (" + Dec(static_cast<int64_t>(ip.size())) + " bytes)");
    return EcBadFormat;
  }
  return Call<TOpenConnection>(fOpenConnectionIpV4, FLibID, FBuffer.data());
}

uint8_t TUYDLib::CloseConnection() { return Call<TLibIdCall>(fCloseConnection, FLibID); }

uint8_t TUYDLib::DisableAllTracker() { return Call<TLibIdCall>(fDisableAllTracker, FLibID); }

uint8_t TUYDLib::GetConnectionConfig(TUYDConnectionConfig& config) {
  TUYDConnectionConfig read;
  const uint8_t status = Call<TGetConfig>(fGetConnectionConfig, FLibID, &read);
  // The local copy leaves the caller's config untouched when the call fails.
  if (status == EcNoError) config = read;
  return status;
}

uint8_t TUYDLib::SetConnectionConfig(const TUYDConnectionConfig& config) {
  const uint8_t status = Call<TSetConfig>(fSetConnectionConfig, FLibID, &config);
  // FConfig changes only on success; GetReportHeader and SetCommand build on it.
  if (status == EcNoError) FConfig = config;
  return status;
}

uint8_t TUYDLib::StartJob() {
  Log(FLoggerNo, "TUYDLib.StartJob lib_id=" + Dec(FLibID));
  uint8_t status = Call<TLibIdCall>(fStartJob, FLibID);
  if (status != EcNoError) {
    Log(FLoggerNo, "TUYDLib.StartJob lib_id=" + Dec(FLibID) + " failed " + std::string(GetUYDErrorName(status)));
    return status;
  }
  Log(FLoggerNo, "TUYDLib.StartJob -> getconnectionconfig");
  TUYDConnectionConfig config;
  // A failed read-back returns its status even though the job was started.
  status = GetConnectionConfig(config);
  if (status == EcNoError) {
    FConfig = config;
    Log(FLoggerNo, "TUYDLib.StartJob lib_id=" + Dec(FLibID) + ", config=" + ConnectionConfigToText(FConfig));
  }
  return status;
}

uint8_t TUYDLib::GetData(TUYDDataRecord& record) {
  TUYDDataRecord read;
  const uint8_t status = Call<TGetData>(fGetData, FLibID, &read);
  // The record is logged whatever the status, from the local copy.
  if (IsLogOpen(FLoggerNo)) Log(FLoggerNo, "TUYDLib.GetData=" + UYDDataRecordToText(read));
  if (status == EcNoError) record = read;
  return status;
}

std::string TUYDLib::GetDeviceVersion() {
  FBuffer.fill('\0');
  // size goes to the library by pointer; the text is taken up to the first NUL and the value
  // written back is not used.
  int32_t size = static_cast<int32_t>(FBuffer.size());
  const uint8_t status = Call<TGetDeviceVersion>(fGetDeviceVersion, FLibID, FBuffer.data(), &size);
  if (status != EcNoError) {
    std::string error;
    // This overwrites FBuffer with the error text; the caller gets an empty version.
    ReadErrorText(error);
    LogError(FLoggerNo, "TUYDLib.GetDeviceVersion failed " + std::string(GetUYDErrorName(status)) + ": " + error);
    return {};
  }
  return UYDBufferToString(FBuffer);
}

uint8_t TUYDLib::GetErrorText(std::string& text) {
  // Cleared first: a call that writes nothing must not show the buffer's previous content
  // (an address or a version) as its error text.
  FBuffer.fill('\0');
  const uint8_t status =
      Call<TGetErrorText>(fGetErrorText, FLibID, FBuffer.data(), static_cast<int32_t>(FBuffer.size()));
  text = UYDBufferToString(FBuffer);
  return status;
}

uint32_t TUYDLib::GetLastError() {
  auto f = Fn<TGetNumber>(fGetLastError);
  // Both number getters answer 0 when the function is not bound.
  return f ? f(FLibID) : 0;
}

uint32_t TUYDLib::GetLastOsError() {
  auto f = Fn<TGetNumber>(fGetLastOsError);
  return f ? f(FLibID) : 0;
}

uint64_t TUYDLib::GetLocalDeviceId() {
  auto f = Fn<TGetLocalId>(fGetLocalDeviceId);
  return f ? f() : 0;
}

uint8_t TUYDLib::SetCommand(std::string_view command) {
  Log(FLoggerNo, "TUYDLib.SetCommand: " + TQV_BaseDevice::CommandToLogText(command));
  // An empty command becomes -1 and ends as an ignored one.
  const int c = command.empty() ? -1 : static_cast<uint8_t>(command[0]);
  TUYDConnectionConfig next = FConfig;
  const char* okText;
  // The low nibble indexes the interval table: 0x20 to 0x2D give indices 0 to 13, so 0x23 takes
  // IntervalTable[3].
  if (c >= 0x20 && c <= 0x2D) {
    const int32_t f = IntervalTable[static_cast<size_t>(c & 0x0F)];
    Log(FLoggerNo, "TUYDLib.SetCommand: change interval to " + Dec(f) + " ms -> SetConnectionConfig");
    next.interval_ms = static_cast<uint16_t>(f);
    Log(FLoggerNo, "TUYDLib.SetCommand: config old=" + ConnectionConfigToText(FConfig) +
                       ", new=" + ConnectionConfigToText(next));
    okText = "TUYDLib.SetCommand: interval ok";
  } else if (c >= 0x30 && c <= 0x3F && (c != 0x3F || command.size() >= 2)) {
    const uint8_t n = c == 0x3F ? static_cast<uint8_t>(command[1]) : static_cast<uint8_t>(c & 0x0F);
    Log(FLoggerNo, "TUYDLib.SetCommand: change channel_count to " + Dec(n) + " -> SetConnectionConfig");
    next.channel_count = n;
    okText = "TUYDLib.SetCommand: channel_count ok";
  } else if (c >= 0x40 && c <= 0x45) {
    const uint8_t m = static_cast<uint8_t>(c & 0x0F);
    Log(FLoggerNo, "TUYDLib.SetCommand: change mode to " + Dec(m) + " -> SetConnectionConfig");
    next.mode = m;
    okText = "TUYDLib.SetCommand: mode ok";
  } else {
    LogError(FLoggerNo, "TUYDLib.SetCommand: cmd ignored");
    // Nothing changes and the library is not called.
    return UYDCommandIgnored;
  }
  // All fields the command does not change are carried over from FConfig.
  const uint8_t status = SetConnectionConfig(next);
  if (status == EcNoError) Log(FLoggerNo, okText);
  return status;
}

uint8_t TUYDLib::Enumerate_uyd_ipV4(std::vector<std::string>& list, int loggerNo) {
  list.clear();
  if (!g_uyd) throw EUYDLibException(std::string(kLoadErrorPrefix) + "not found");
  std::string text;
  uint8_t status;
  {
    std::lock_guard lock(g_uyd->Lock);
    if (!g_uyd->Loaded) {
      Log(loggerNo, "TUYDLib.Enumerate_uyd_ipV4: load UYD library");
      LoadLocked(loggerNo);
      Log(loggerNo, "TUYDLib.Enumerate_uyd_ipV4: init UYD library, logToFile=False");
      // An enumeration that loads the library always initialises it without file logging.
      Fn<TInitLib>(fInitLib)(0);
    }
    g_uyd->EnumBuffer.fill('\0');
    // The enumeration buffer is shared by all callers, so the fill, the call and the copy stay
    // under Lock.
    status = Fn<TEnumerate>(fEnumerateZrkIpV4)(g_uyd->EnumBuffer.data(), static_cast<int32_t>(g_uyd->EnumBuffer.size()));
    text = UYDBufferToString(g_uyd->EnumBuffer);
  }
  size_t start = 0;
  // For example, "a; b" gives "a" and "b". A text without "; " gives one entry.
  for (size_t at; (at = text.find("; ", start)) != std::string::npos; start = at + 2) list.push_back(text.substr(start, at - start));
  list.push_back(text.substr(start));
  return status;
}

}  // namespace qv
