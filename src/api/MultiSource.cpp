#include "api/MultiSource.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "api/QV_Source.h"
#include "core/TCPThread.h"
#include "devices/QV_Simulator.h"

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

namespace qv {

namespace {

constexpr size_t kResultBufferSize = 1024;
constexpr int kOptionRawData = 4711;
constexpr int kOption7019 = 0x7019;

// Process-wide state. Everything is created by InitMultiSource and freed by
// FinalizeMultiSource: no namespace-scope object has a constructor or destructor, so nothing
// depends on the order in which the loader runs them.
std::recursive_mutex* g_apiLock = nullptr;
std::vector<std::unique_ptr<TSourceItem>>* g_managementList = nullptr;
char g_resultBuffer[kResultBufferSize];
std::atomic<TQV_Event*> g_globalReceiveEvent{nullptr};
std::atomic<bool> g_globalResetFlag{true};
std::atomic<bool> g_optRawData{false};
std::atomic<bool> g_opt7019{false};
std::atomic<int> g_defaultLogger{0};
bool g_initialised = false;

}  // namespace

void EnterApiLock() {
  if (g_apiLock) g_apiLock->lock();
}

void LeaveApiLock() {
  if (g_apiLock) g_apiLock->unlock();
}

int DefaultLogger() { return g_defaultLogger.load(std::memory_order_relaxed); }

int SourceCount() {
  ApiLockGuard lock;
  return g_managementList ? static_cast<int>(g_managementList->size()) : 0;
}

TSourceItem* GetSource(int id) {
  ApiLockGuard lock;
  if (!g_managementList || id < 0 || id >= static_cast<int>(g_managementList->size())) return nullptr;
  return (*g_managementList)[static_cast<size_t>(id)].get();
}

std::string SourceIdNotFoundText(int id) { return "Source-ID " + std::to_string(id) + " not found"; }

const char* CopyToResultBuffer(std::string_view text) {
  CopyToCallerBuffer(g_resultBuffer, kResultBufferSize, text);
  return g_resultBuffer;
}

bool CopyToCallerBuffer(char* buffer, size_t size, std::string_view text) {
  if (!buffer || size == 0) return !text.empty();
  // A text that already carries its terminating zero is taken up to it.
  if (auto zero = text.find('\0'); zero != std::string_view::npos) text = text.substr(0, zero);
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return n < text.size();
}

int ErrorToResultCode(uint8_t code) {
  switch (code) {
    case QV_No_Err: return QV_Result_Ok;
    case QV_No_Err_Recovered: return QV_Result_Recovered;
    case QV_Err_ReceiveBufferOverflow: return QV_Result_BufferOverflow;
    case QV_CmdIgnored: return QV_Result_CmdIgnored;
    case QV_WriteError: return QV_Result_WriteError;
    case QV_DeviceNotConnected:
    case QV_Err_EndOfFile:
    case QV_Err_Disconnected: return QV_Result_NotConnected;
    case QV_HardwareFault: return QV_Result_HardwareFault;
    case QV_Err_Exception: return QV_Result_Exception;
    case QV_Err_SourceNotFound: return QV_Result_SourceNotFound;
    case QV_Err_ServerDown: return QV_Result_ServerDown;
    case QV_Err_Reconnected: return QV_Result_Reconnected;
    default: return QV_Result_Failed;
  }
}

void LogExportException(const char* exportName, int sourceId, const std::exception* e) noexcept {
  try {
    TSourceItem* source = GetSource(sourceId);
    const int logger = source ? source->MainLogger() : DefaultLogger();
    const std::string text = std::string(exportName) + " failed";
    if (e)
      LogException(logger, text, *e);
    else
      LogException(logger, text);
  } catch (...) {
    // Logging must never turn into a second failure of the export.
  }
}

int EnsureDefaultSource() {
  ApiLockGuard lock;
  if (g_managementList && g_managementList->empty()) CreateMultiSource();
  return 0;
}

void InitMultiSource() {
  if (g_initialised) return;
  g_apiLock = new std::recursive_mutex;
  CreateDeviceInfoList();
  g_managementList = new std::vector<std::unique_ptr<TSourceItem>>;
  EnsureDefaultSource();
  g_defaultLogger = (*g_managementList)[0]->MainLogger();
  g_initialised = true;
}

void FinalizeMultiSource() {
  if (!g_apiLock) return;
  {
    ApiLockGuard lock;
    if (g_managementList)
      for (auto& source : *g_managementList) {
        try {
          source->CloseConnection();
        } catch (const std::exception& e) {
          LogException(DefaultLogger(), "CloseConnection at unload failed", e);
        }
      }
  }
  FreeDeviceInfoList();
  try {
    if (g_managementList) {
      Log(DefaultLogger(), "TMultiList.Destroy, count=" + std::to_string(g_managementList->size()));
      auto* list = g_managementList;
      {
        ApiLockGuard lock;
        g_managementList = nullptr;
      }
      delete list;
    }
  } catch (const std::exception& e) {
    LogException(DefaultLogger(), "Free ManagementList failed", e);
  }
  delete g_apiLock;
  g_apiLock = nullptr;
  g_initialised = false;
}

}  // namespace qv

using namespace qv;

// ===== Sources and options ===================================================================

QV_EXPORT int32_t CreateMultiSource(void) {
  return GuardedExport<int32_t>("CreateMultiSource", -1, -1, [] {
    ApiLockGuard lock;
    if (!g_managementList) return -1;
    const int id = static_cast<int>(g_managementList->size());
    auto source = std::make_unique<TSourceItem>(id, g_globalReceiveEvent.load(), g_globalResetFlag.load());
    source->SetRawDataAllowed(g_optRawData);
    source->SetOpt7019(g_opt7019);
    g_managementList->push_back(std::move(source));
    return id;
  });
}

QV_EXPORT void Multi_ConfigGlobalReceiveEvent(void* event, uint8_t resetEventWhenEmpty) {
  g_globalReceiveEvent = static_cast<TQV_Event*>(event);
  g_globalResetFlag = resetEventWhenEmpty != 0;
}

QV_EXPORT void Multi_Option(int32_t option) {
  GuardedExportVoid("Multi_Option", -1, [option] {
    if (option == kOptionRawData)
      g_optRawData = true;
    else if (option == kOption7019)
      g_opt7019 = true;
    else
      return;
    for (int id = 0; id < SourceCount(); ++id) {
      if (TSourceItem* source = GetSource(id)) {
        source->SetRawDataAllowed(g_optRawData);
        source->SetOpt7019(g_opt7019);
      }
    }
  });
}

// ===== Logs ==================================================================================

QV_EXPORT void Multi_DebugDefault(const char* text) {
  GuardedExportVoid("Multi_DebugDefault", -1, [text] {
    if (text && *text) Log(DefaultLogger(), text);
  });
}

QV_EXPORT const char* Multi_GetDLLVersion(void) {
  return GuardedExport<const char*>("Multi_GetDLLVersion", -1, nullptr, [] {
    ApiLockGuard lock;
    return CopyToResultBuffer(DLLVersionText);
  });
}

// ===== Simulator =============================================================================
// Process-wide settings of every simulator; no API lock, as the simulators read them per use.

QV_EXPORT void Multi_ConfigSimulator(uint8_t generateMGT, uint8_t generateHTB) {
  GuardedExportVoid("Multi_ConfigSimulator", -1, [=] { ConfigSimulator(generateMGT, generateHTB); });
}

QV_EXPORT void Multi_SimulatorLPW(const void* settings) {
  GuardedExportVoid("Multi_SimulatorLPW", -1, [settings] {
    if (settings) SimulatorLPW(LPWSettingsFromApplication(settings));
  });
}

// ===== Library load and unload ===============================================================
// The one constructor/destructor pair of the library: the units' initialisations run in a
// fixed order (loggers first, the exported interface last) and their finalisations in reverse.

namespace {
__attribute__((constructor)) void QvLibraryLoad() {
  try {
    InitializeLogUnit();
    InitializeSimulatorUnit();
    InitMultiSource();
  } catch (...) {
    // A library that failed to initialise answers every export with its failure value.
  }
}

__attribute__((destructor)) void QvLibraryUnload() {
  try {
    FinalizeMultiSource();
    FinalizeSimulatorUnit();
    FinalizeTCPThreadUnit();
    FinalizeLogUnit();
  } catch (...) {
  }
}
}  // namespace
