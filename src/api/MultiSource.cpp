#include "api/MultiSource.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "api/NetHelpers.h"
#include "network/QV_NetworkDevice.h"
#include "api/QV_CommandCheck.h"
#include "api/QV_DeviceEnum.h"
#include "api/QV_Source.h"
#include "api/ReportOrders.h"
#include "api/SourceDirectory.h"
#include "devices/QV_BaseDevice.h"
#include "core/CommonUtils.h"
#include "core/TCPThread.h"
#include "devices/QV_Simulator.h"
#include "network/UYD_Library.h"
#include "platform/EventFd.h"
#include "platform/Process.h"
#include "platform/Thread.h"
#include "usb_serial/QV_LibUsbClasses.h"

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

// The handle of this library, which its exit handlers name (defined by the compiler's start files).
extern "C" void* __dso_handle;

namespace qv {

namespace {

constexpr size_t kResultBufferSize = 1024;
constexpr int kOptionRawData = 4711;
constexpr int kOption7019 = 0x7019;
// The unload's wait for the calls that began before it: those whose network waits it ended end
// at once, the others once they get their turn at the locks, which threads that keep calling
// meanwhile can put off for long. QV_UNLOAD_WAIT_MS (milliseconds) sets it for tests.
constexpr uint32_t kUnloadWaitMs = 30000;

uint32_t UnloadWaitMs() {
  std::string text;
  if (!PlatformGetEnv("QV_UNLOAD_WAIT_MS", text)) return kUnloadWaitMs;
  char* end = nullptr;
  const unsigned long ms = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || ms > std::numeric_limits<uint32_t>::max()) return kUnloadWaitMs;
  return static_cast<uint32_t>(ms);
}

// Process-wide state. Everything is created by InitMultiSource and freed by
// FinalizeMultiSource: no namespace-scope object has a constructor or destructor, so nothing
// depends on the order in which the loader runs them.
std::vector<std::unique_ptr<TSourceItem>>* g_managementList = nullptr;
char g_resultBuffer[kResultBufferSize];
// The receive events made from the applications' eventfds, each with its duplicate descriptor.
// Sources created after a registration keep its event for their lifetime, so every event stays
// until unload (after the sources). The list is changed under the API lock.
struct TGlobalReceiveEvent {
  explicit TGlobalReceiveEvent(int fd) : Signal(fd) { Event.SignalAlso(&Signal); }
  TEventFdSignal Signal;
  TQV_Event Event;
};
std::vector<std::unique_ptr<TGlobalReceiveEvent>>* g_receiveEvents = nullptr;
std::atomic<TQV_Event*> g_globalReceiveEvent{nullptr};
std::atomic<bool> g_globalResetFlag{true};
std::atomic<bool> g_optRawData{false};
std::atomic<bool> g_opt7019{false};
std::atomic<int> g_defaultLogger{0};
bool g_initialised = false;
std::atomic<const TNetTools*> g_hostTools{nullptr};

// Set when the process ends: exit runs the handlers registered after the loader's own before the
// libraries' destructors, whereas a dlclose runs this library's handlers only after its
// destructor. Registered at load (a library loaded with dlopen) and again at the first call on
// a source: a library the program is linked with is loaded before the loader's handler exists.
std::atomic<bool> g_processExits{false};
std::atomic<bool> g_exitMarkedLate{false};

void MarkProcessExits(void*) { g_processExits.store(true, std::memory_order_relaxed); }

// Registered as this library's own, so that its dlclose drops it (the sanitizers' atexit
// registers for the whole process, which would call it after the code is gone).
void RegisterExitMark() { (void)abi::__cxa_atexit(&MarkProcessExits, nullptr, &__dso_handle); }

}  // namespace

void SetHostExportTools(const TNetTools* tools) { g_hostTools.store(tools); }

int DefaultLogger() { return g_defaultLogger.load(std::memory_order_relaxed); }

int SourceCount() {
  ApiLockGuard lock;
  return !UnloadBegun() && g_managementList ? static_cast<int>(g_managementList->size()) : 0;
}

TSourceItem* GetSource(int id) {
  ApiLockGuard lock;
  if (!g_exitMarkedLate.load(std::memory_order_relaxed) && !g_exitMarkedLate.exchange(true)) RegisterExitMark();
  // Once the unload began, a call that finds a source could outlive it.
  if (UnloadBegun() || !g_managementList || id < 0 || id >= static_cast<int>(g_managementList->size())) return nullptr;
  return (*g_managementList)[static_cast<size_t>(id)].get();
}

const char* CopyToResultBuffer(std::string_view text) {
  if (InLateCall()) return nullptr;
  CopyToCallerBuffer(g_resultBuffer, kResultBufferSize, text);
  return g_resultBuffer;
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
  InitApiLock();
  g_receiveEvents = new std::vector<std::unique_ptr<TGlobalReceiveEvent>>;
  CreateDeviceInfoList();
  InitDeviceEnumeration();
  g_managementList = new std::vector<std::unique_ptr<TSourceItem>>;
  EnsureDefaultSource();
  g_defaultLogger = (*g_managementList)[0]->MainLogger();
  g_initialised = true;
}

bool FinalizeMultiSource(bool processExits) {
  if (!ApiLockExists()) return true;
  const uint32_t boundMs = UnloadWaitMs();
  const std::string within = " did not end within " + std::to_string(boundMs) + " ms";
  // Every source's waits end in one sweep under the API lock; the closes of the sources that
  // have something to close, each of which may wait for its peer's log-off, then run side by
  // side without it: the unload takes about as long as one close, not as all of them one after
  // the other, and a source with nothing open costs it no thread.
  struct TUnloadClose {
    TSourceItem* Source = nullptr;
    uint64_t Ticket = 0;
    std::shared_ptr<TQV_TcpReceiver> Log;
    TPlatformThread Thread;
    bool Ended = false;  // TUnloadCloses::Lock
    void Run() noexcept {
      try {
        Source->EndClose(Ticket);
        Log.reset();
      } catch (const std::exception& e) {
        LogException(DefaultLogger(), "CloseConnection at unload failed", e);
      } catch (...) {
      }
    }
  };
  // Left to the process's end with its threads when a close outlives the bound at exit.
  struct TUnloadCloses {
    std::mutex Lock;
    std::condition_variable Changed;
    size_t Running = 0;  // Lock
    std::vector<std::unique_ptr<TUnloadClose>> Jobs;
    void Finished(TUnloadClose& job) {
      std::lock_guard lock(Lock);
      job.Ended = true;
      --Running;
      Changed.notify_all();
    }
    std::string Unended() {
      std::string ids;
      for (const auto& job : Jobs)
        if (!job->Ended) ids += (ids.empty() ? "" : ", ") + std::to_string(job->Source->ID());
      return ids;
    }
  };
  auto closes = std::make_unique<TUnloadCloses>();
  {
    ApiLockGuard lock;
    // From here on no export finds a source: only the calls already running hold one.
    BeginUnload();
    if (g_managementList)
      for (auto& source : *g_managementList) {
        try {
          // Also ends the waits of openings and of application data on this source.
          const uint64_t ticket = source->BeginClose();
          std::shared_ptr<TQV_TcpReceiver> log = source->DetachTcpLog();
          if (!log && !source->CloseHasWork()) continue;
          auto close = std::make_unique<TUnloadClose>();
          close->Source = source.get();
          close->Ticket = ticket;
          close->Log = std::move(log);
          closes->Jobs.push_back(std::move(close));
        } catch (const std::exception& e) {
          LogException(DefaultLogger(), "CloseConnection at unload failed", e);
        }
      }
  }
  for (auto& close : closes->Jobs) {
    TUnloadClose* const job = close.get();
    TUnloadCloses* const all = closes.get();
    {
      std::lock_guard lock(all->Lock);
      ++all->Running;
    }
    std::string error;
    // Without a thread of its own the close runs here, after the others were started.
    if (!job->Thread.Start([job, all] { job->Run(); all->Finished(*job); }, 0, &error)) {
      LogError(DefaultLogger(), "Unload: no thread for a close (" + error + "), closed in turn");
      job->Run();
      all->Finished(*job);
    }
  }
  {
    // A close waits for its transport (a reader thread that ends within its transfer's time-out,
    // a peer's log-off answer): past the bound at the process's end the library's state is left
    // to those closes, as to calls; a dlclose waits on, since their code goes with it.
    std::unique_lock lock(closes->Lock);
    if (!closes->Changed.wait_for(lock, std::chrono::milliseconds(boundMs), [&] { return closes->Running == 0; })) {
      const std::string sources = closes->Unended();
      if (processExits) {
        LogError(DefaultLogger(), "Unload at exit: the close of source " + sources + within +
                                      "; the library's state is not freed");
        // The closes that ended are joined; the others are left to end with the process.
        std::vector<TUnloadClose*> ended;
        for (auto& job : closes->Jobs) {
          if (job->Ended)
            ended.push_back(job.get());
          else
            job->Thread.Detach();
        }
        lock.unlock();
        for (TUnloadClose* job : ended) job->Thread.Join();
        (void)closes.release();
        return false;
      }
      LogError(DefaultLogger(), "Unload: the close of source " + sources + within +
                                    "; waiting for it, as its code goes with the unload");
      closes->Changed.wait(lock, [&] { return closes->Running == 0; });
    }
  }
  for (auto& close : closes->Jobs) close->Thread.Join();
  closes.reset();
  // Exports that left the API lock to wait end now that their waits are ended; the sources
  // they use are freed only after them.
  const bool outsideEnded = WaitForExportsOutsideApiLock(boundMs);
  if (!outsideEnded) LogError(DefaultLogger(), "Unload: an export waiting for a peer did not end");
  // Every call that began before the unload, fetches included, has ended before what it uses
  // goes. Threads that keep calling can put those calls' turns off for long (hundreds of threads
  // on a busy machine, for tens of seconds). Past the bound, an unload by dlclose waits on: the
  // loader unmaps the library's code right after it, so a call left running would fail whatever
  // was kept. At the process's end nothing is unmapped: the state is left to those calls.
  const bool ended = WaitForExportCalls(outsideEnded ? boundMs : 0, [&] {
    if (processExits) {
      LogError(DefaultLogger(), "Unload at exit: an export call" + within + "; the library's state is not freed");
      return false;
    }
    LogError(DefaultLogger(), "Unload: an export call" + within + "; waiting for it, as its code goes with the unload");
    return true;
  });
  if (!ended) return false;
  FreeReportOrders();
  FreeDeviceInfoList();
  FreeDeviceEnumeration();
  FinalizeSourceDirectory();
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
  g_globalReceiveEvent = nullptr;
  delete g_receiveEvents;
  g_receiveEvents = nullptr;
  FreeApiLock();
  g_initialised = false;
  return true;
}

}  // namespace qv

using namespace qv;

// ===== Sources and options ===================================================================

QV_EXPORT int32_t CreateMultiSource(void) {
  return GuardedExport<int32_t>("CreateMultiSource", -1, -1, [] {
    ApiLockGuard lock;
    if (!g_managementList) return -1;
    const int id = static_cast<int>(g_managementList->size());
    std::unique_ptr<TSourceItem> source;
    try {
      source = std::make_unique<TSourceItem>(id, g_globalReceiveEvent.load(), g_globalResetFlag.load());
    } catch (const ENoLoggersLeft& e) {
      LogError(DefaultLogger(), std::string("CreateMultiSource refused: ") + e.what());
      return -1;
    }
    source->SetRawDataAllowed(g_optRawData);
    source->SetOpt7019(g_opt7019);
    g_managementList->push_back(std::move(source));
    PublishSource(id, g_managementList->back().get());
    return id;
  });
}

QV_EXPORT void Multi_ConfigGlobalReceiveEvent(void* event, uint8_t resetEventWhenEmpty) {
  GuardedExportVoid("Multi_ConfigGlobalReceiveEvent", -1, [&] {
    ApiLockGuard lock;
    if (!g_receiveEvents) return;
    g_globalResetFlag = resetEventWhenEmpty != 0;
    if (!event) {
      g_globalReceiveEvent = nullptr;
      return;
    }
    // The address of the application's eventfd descriptor; only the number is read.
    int fd = -1;
    std::memcpy(&fd, event, sizeof fd);
    auto entry = std::make_unique<TGlobalReceiveEvent>(fd);
    if (!entry->Signal.Valid()) {
      LogError(DefaultLogger(), "Multi_ConfigGlobalReceiveEvent: " + entry->Signal.Error() + ", no receive event set");
      g_globalReceiveEvent = nullptr;
      return;
    }
    g_globalReceiveEvent = &entry->Event;
    g_receiveEvents->push_back(std::move(entry));
  });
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

namespace {
std::string TextArg(const char* text) { return text ? std::string(text, strnlen(text, QV_TEXT_BUFFER_SIZE)) : std::string(); }

// The exports that reach the instrument and may wait for its answer: the API lock is left for
// the call (sources live until the unload, which waits for it), and the source's command lock
// keeps its commands in the order they were made.
// The exports that call one source method and answer with a result code; the method may leave
// the API lock to wait (the source lives until the unload, which waits for it).
template <class F>
int32_t WithSourceLeavable(const char* exportName, int32_t id, F&& body) {
  return GuardedExport<int32_t>(exportName, id, QV_Result_Exception, [&]() -> int32_t {
    TLeavableApiLock lock;
    TSourceItem* source = GetSource(id);
    if (!source) return QV_Result_SourceNotFound;
    return body(*source, lock);
  });
}

template <class F>
int32_t WithSourceCommand(const char* exportName, int32_t id, F&& body) {
  return WithSourceLeavable(exportName, id, [&](TSourceItem& source, TLeavableApiLock& lock) -> int32_t {
    lock.Leave();
    std::lock_guard command(source.CommandLock());
    return body(source);
  });
}

// The exports that call one source method and answer with a result code.
template <class F>
int32_t WithSource(const char* exportName, int32_t id, F&& body) {
  return GuardedExport<int32_t>(exportName, id, QV_Result_Exception, [&]() -> int32_t {
    ApiLockGuard lock;
    TSourceItem* source = GetSource(id);
    if (!source) return QV_Result_SourceNotFound;
    return body(*source);
  });
}
}  // namespace


// ===== Enumeration ===========================================================================

QV_EXPORT int32_t Multi_EnumerateDevices(char* buffer, int32_t mask) {
  // An exception reports every kind as failed.
  return GuardedExport<int32_t>("Multi_EnumerateDevices", -1, 0xFF, [&] { return EnumerateDevices(buffer, mask); });
}

QV_EXPORT const char* Multi_GetEnumerateDevicesErrorMsg(void) {
  return GuardedExport<const char*>("Multi_GetEnumerateDevicesErrorMsg", -1, nullptr, []() -> const char* {
    ApiLockGuard lock;
    const std::string text = GetEnumerateErrorText();
    return text.empty() ? nullptr : CopyToResultBuffer(text);
  });
}

// ===== Host ==================================================================================

QV_EXPORT int32_t Multi_GetHostAndIPs(char* host, char* ips, char* error) {
  return GuardedExport<int32_t>("Multi_GetHostAndIPs", -1, QV_Result_Exception, [&]() -> int32_t {
    constexpr size_t kHostBufferSize = 80;
    Log(0, "Multi_GetHostAndIPs vor Lock");
    ApiLockGuard lock;
    Log(0, "Multi_GetHostAndIPs nach Lock");
    std::string hostName, errorText;
    const TNetTools* tools = g_hostTools.load();
    const auto list = tools ? GetLocalHostAndIPs(hostName, errorText, *tools) : GetLocalHostAndIPs(hostName, errorText);
    if (!list) {
      LogError(0, "Multi_GetHostAndIPs failed: " + errorText + " host=: " + hostName);
      return QV_Result_Failed;
    }
    std::string joined;
    for (const auto& ip : *list) {
      if (!joined.empty()) joined += ',';
      joined += ip;
    }
    Log(0, "Multi_GetHostAndIPs: host=" + hostName + ", ips=" + joined);
    bool cut = CopyToCallerBuffer(host, kHostBufferSize, hostName);
    cut |= CopyToCallerBuffer(ips, kHostBufferSize, joined);
    cut |= CopyToCallerBuffer(error, kHostBufferSize, errorText);
    return cut ? QV_Result_BufferTooSmall : QV_Result_Ok;
  });
}

// ===== Connections ===========================================================================

namespace {
// The pattern of the exports with a text buffer: the buffer's text in, the error text out.
int OpenConnectionWorker(int32_t id, char* buffer, int32_t blocking, int32_t tools) {
  TLeavableApiLock lock;
  TSourceItem* source = GetSource(id);
  if (!source) {
    CopyToCallerBuffer(buffer, QV_TEXT_BUFFER_SIZE, SourceIdNotFoundText(id));
    return QV_Result_SourceNotFound;
  }
  std::string connection = buffer ? std::string(buffer, strnlen(buffer, QV_TEXT_BUFFER_SIZE)) : std::string();
  // The opening leaves the API lock before it waits for the instrument or the server; from then
  // on only the source's fetch lock is held, and what follows needs no API lock (the caller's
  // buffer is the caller's own, sources live until the unload, which waits for this call).
  const int logger = source->MainLogger();
  const TQV_ErrorCode code = OpenSourceConnection(*source, connection, (blocking & 0xFF) != 0,
                                                  (tools & 0xFF) != 0, [&lock] { lock.Leave(); });
  if (code == QV_No_Err) return QV_Result_Ok;
  LogError(logger, "Multi_OpenConnectionEx(" + std::to_string(id) + "): " + connection);
  CopyToCallerBuffer(buffer, QV_TEXT_BUFFER_SIZE, connection);
  return QV_Result_Failed;
}
}  // namespace

QV_EXPORT int32_t Multi_OpenConnectionEx(int32_t id, char* connection, int32_t blocking, int32_t tools) {
  return GuardedExport<int32_t>("Multi_OpenConnectionEx", id, QV_Result_Exception,
                                [&] { return OpenConnectionWorker(id, connection, blocking, tools); });
}

QV_EXPORT int32_t Multi_OpenConnection(int32_t id, char* connection, int32_t blocking) {
  return GuardedExport<int32_t>("Multi_OpenConnection", id, QV_Result_Exception,
                                [&] { return OpenConnectionWorker(id, connection, blocking, 0); });
}

QV_EXPORT int32_t Multi_OpenConnectionTool(int32_t id, char* connection, int32_t blocking) {
  return GuardedExport<int32_t>("Multi_OpenConnectionTool", id, QV_Result_Exception,
                                [&] { return OpenConnectionWorker(id, connection, blocking, 1); });
}

QV_EXPORT int32_t Multi_SetServerIPforPeer(int32_t id, char* ip) {
  return GuardedExport<int32_t>("Multi_SetServerIPforPeer", id, QV_Result_Exception, [&] {
    ApiLockGuard lock;
    TSourceItem* source = GetSource(id);
    if (!source) {
      CopyToCallerBuffer(ip, QV_TEXT_BUFFER_SIZE, SourceIdNotFoundText(id));
      return QV_Result_SourceNotFound;
    }
    const std::string text = ip ? std::string(ip, strnlen(ip, QV_TEXT_BUFFER_SIZE)) : std::string();
    if (text.empty() || IsValidIPv4(text)) {
      source->SetServerIPforPeer(text);
      return QV_Result_Ok;
    }
    const std::string error = "Invalid IP string: " + text;
    LogError(source->MainLogger(), "Multi_SetServerIPforPeer(" + std::to_string(id) + "): " + error);
    CopyToCallerBuffer(ip, QV_TEXT_BUFFER_SIZE, error);
    return QV_Result_Failed;
  });
}

QV_EXPORT void Multi_CloseConnection(int32_t id) {
  GuardedExportVoid("Multi_CloseConnection", id, [&] {
    // The close is ordered among the openings under the API lock and waits for the device's
    // log-off outside it.
    TLeavableApiLock lock;
    if (TSourceItem* source = GetSource(id)) {
      Log(source->MainLogger(), "Multi_CloseConnection(" + std::to_string(id) + ")");
      const uint64_t ticket = source->BeginClose();
      lock.Leave();
      source->EndClose(ticket);
    }
  });
}

// ===== Reports ===============================================================================
// The fetch itself runs outside the API lock (see ReportOrders).

QV_EXPORT int32_t Multi_GetReportEx(int32_t id, char* buffer, int64_t* time) {
  return GuardedExport<int32_t>("Multi_GetReportEx", id, QV_Result_Exception,
                                [&] { return RunReportOrder(id, buffer, QV_TEXT_BUFFER_SIZE, time); });
}

QV_EXPORT int32_t Multi_GetReport(int32_t id, char* buffer) { return Multi_GetReportEx(id, buffer, nullptr); }

QV_EXPORT int32_t Multi_GetReportStruct(int32_t id, void* record) {
  return GuardedExport<int32_t>("Multi_GetReportStruct", id, QV_Result_Exception, [&] {
    TQV_ReportStruct report;
    GetReportStructOrder(id, report);
    const int code = ErrorToResultCode(report.GetKind() == TQV_ValueKind::Error ? report.ErrorCode : TQV_ErrorCode{QV_No_Err});
    if (record) {
      report.ErrorCode = static_cast<uint8_t>(code);
      std::memcpy(record, &report, sizeof report);
    }
    return code;
  });
}

namespace {
// An export whose buffer takes the text of body(source, text) also on success, and whose result
// is the mapped code of body; with takeInput the text comes in as the buffer's text.
// With toInstrument, body may wait for the instrument: it runs outside the API lock, under the
// source's command lock.
template <class F>
int32_t BufferTextExport(const char* exportName, int32_t id, char* buffer, bool takeInput, F&& body,
                         bool toInstrument = false) {
  return GuardedExport<int32_t>(exportName, id, QV_Result_Exception, [&]() -> int32_t {
    TLeavableApiLock lock;
    TSourceItem* source = GetSource(id);
    if (!source) {
      CopyToCallerBuffer(buffer, QV_TEXT_BUFFER_SIZE, SourceIdNotFoundText(id));
      return QV_Result_SourceNotFound;
    }
    std::unique_lock<TSourceItem::TCommandLock> command;
    if (toInstrument) {
      lock.Leave();
      command = std::unique_lock(source->CommandLock());
    }
    std::string text = takeInput && buffer ? std::string(buffer, strnlen(buffer, QV_TEXT_BUFFER_SIZE)) : std::string();
    int32_t result = ErrorToResultCode(body(*source, text));
    if (CopyToCallerBuffer(buffer, QV_TEXT_BUFFER_SIZE, text) && result == QV_Result_Ok) result = QV_Result_BufferTooSmall;
    return result;
  });
}
}  // namespace

QV_EXPORT int32_t Multi_GetToolsData(int32_t id, char* buffer) {
  // A held command may go out from here and wait for its answer.
  return BufferTextExport(
      "Multi_GetToolsData", id, buffer, false,
      [](TSourceItem& source, std::string& text) { return source.GetToolsData(text); }, true);
}

QV_EXPORT int32_t Multi_SetSend7016(int32_t id, int32_t value) {
  return WithSource("Multi_SetSend7016", id, [&](TSourceItem& source) -> int32_t {
    source.SetSend7016((value & 0xFF) != 0);
    return QV_Result_Ok;
  });
}

// ===== Recordings ============================================================================

QV_EXPORT int32_t Multi_StartSaveReportData(int32_t id, const char* name) {
  return WithSource("Multi_StartSaveReportData", id, [&](TSourceItem& source) -> int32_t {
    std::string error;
    // A recording that did not start is reported: the application would otherwise record nothing unawares.
    if (source.StartSaveReportData(TextArg(name), error)) return QV_Result_Ok;
    LogError(source.MainLogger(), "Multi_StartSaveReportData(" + std::to_string(id) + "): " + error);
    return QV_Result_Failed;
  });
}

QV_EXPORT int32_t Multi_StopSaveReportData(int32_t id) {
  return GuardedExport<int32_t>("Multi_StopSaveReportData", id, QV_Result_Exception, [&]() -> int32_t {
    // The list is looked at only inside the counted call: the unload frees its lock.
    if (SourceCount() == 0) return QV_Result_Failed;
    ApiLockGuard lock;
    TSourceItem* source = GetSource(id);
    if (!source) return QV_Result_SourceNotFound;
    return source->StopSaveReportData() ? QV_Result_Ok : QV_Result_Failed;
  });
}

QV_EXPORT int32_t Multi_StartSaveBinaryData(int32_t id, const char* name) {
  return WithSource("Multi_StartSaveBinaryData", id, [&](TSourceItem& source) -> int32_t {
    return source.StartSaveBinaryData(TextArg(name)) ? QV_Result_Ok : QV_Result_NotConnected;
  });
}

QV_EXPORT int32_t Multi_StopSaveBinaryData(int32_t id) {
  return WithSource("Multi_StopSaveBinaryData", id, [&](TSourceItem& source) -> int32_t {
    return source.StopSaveBinaryData() ? QV_Result_Ok : QV_Result_NotConnected;
  });
}

// ===== Logs ==================================================================================

namespace {
// The text exports: the answer goes into the result buffer; null for an empty text.
const char* TextResult(const std::string& text) { return text.empty() ? nullptr : CopyToResultBuffer(text); }

template <class F>
const char* WithSourceText(const char* exportName, int32_t id, F&& body) {
  return GuardedExport<const char*>(exportName, id, nullptr, [&]() -> const char* {
    ApiLockGuard lock;
    TSourceItem* source = GetSource(id);
    if (!source) return CopyToResultBuffer(SourceIdNotFoundText(id));
    return body(*source);
  });
}

// The numeric queries: `invalid` for an unknown Source-ID. With toInstrument, body may wait for
// the instrument: it runs outside the API lock, under the source's command lock.
template <class R, class F>
R WithSourceValue(const char* exportName, int32_t id, R invalid, F&& body, bool toInstrument = false) {
  return GuardedExport<R>(exportName, id, invalid, [&]() -> R {
    TLeavableApiLock lock;
    TSourceItem* source = GetSource(id);
    if (!source) return invalid;
    if (!toInstrument) return body(*source);
    lock.Leave();
    std::lock_guard command(source->CommandLock());
    return body(*source);
  });
}

const char* DebugWorker(const char* exportName, int32_t id, uint8_t enable, const char* name, bool errorOnly) {
  return WithSourceText(exportName, id, [&](TSourceItem& source) {
    const std::string file = name ? TextArg(name) : std::to_string(id);
    const std::string error = source.SetDebugLogFile(enable != 0, file, errorOnly);
    return TextResult(enable && error.empty() ? source.DebugGetFilename() : error);
  });
}
}  // namespace

QV_EXPORT const char* Multi_Debug(int32_t id, uint8_t enable, const char* name) {
  return DebugWorker("Multi_Debug", id, enable, name, false);
}

QV_EXPORT const char* Multi_Debug_ErrorOnly(int32_t id, uint8_t enable, const char* name) {
  return DebugWorker("Multi_Debug_ErrorOnly", id, enable, name, true);
}

QV_EXPORT const char* Multi_DebugStream(int32_t id, uint8_t enable, const char* name, uint8_t errorOnly) {
  return WithSourceText("Multi_DebugStream", id, [&](TSourceItem& source) {
    return TextResult(source.SetStreamLogFile(enable != 0, TextArg(name), errorOnly != 0));
  });
}

QV_EXPORT const char* Multi_DebugGetFilename(int32_t id) {
  return WithSourceText("Multi_DebugGetFilename", id, [&](TSourceItem& source) { return TextResult(source.DebugGetFilename()); });
}

QV_EXPORT int32_t Multi_DebugFlags(int32_t id, uint8_t reportLog, uint8_t lowLevelLog) {
  return WithSource("Multi_DebugFlags", id, [&](TSourceItem& source) -> int32_t {
    Log(source.MainLogger(), "Multi_DebugFlags(" + std::to_string(id) + "): ReportLog=" + (reportLog ? "True" : "False") +
                                 ", LowLevelLog=" + (lowLevelLog ? "True" : "False"));
    source.SetReportLog(reportLog != 0);
    source.SetLowLevelLog(lowLevelLog != 0);
    return QV_Result_Ok;
  });
}

QV_EXPORT int32_t Multi_DebugLogLimit(int32_t id, uint8_t type, int32_t size) {
  return WithSource("Multi_DebugLogLimit", id, [&](TSourceItem& source) -> int32_t {
    return source.SetDebugLogLimit(type, static_cast<uint32_t>(std::max(size, 0))) ? QV_Result_Ok : QV_Result_Failed;
  });
}

QV_EXPORT const char* Multi_GetOutputPath(int32_t id) {
  return WithSourceText("Multi_GetOutputPath", id, [&](TSourceItem& source) { return CopyToResultBuffer(source.GetOutputPath()); });
}

QV_EXPORT const char* Multi_SetOutputPath(int32_t id, const char* path) {
  return WithSourceText("Multi_SetOutputPath", id, [&](TSourceItem& source) {
    std::string dir = TextArg(path);
    if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
    std::string error;
    source.SetOutputPath(error, dir);
    return TextResult(error);
  });
}

QV_EXPORT int32_t Multi_SetDecimalSeparator(int32_t id, char separator) {
  return WithSource("Multi_SetDecimalSeparator", id, [&](TSourceItem& source) -> int32_t {
    source.SetDecimalSeparator(separator);
    return QV_Result_Ok;
  });
}

QV_EXPORT int32_t Multi_SetHTB(int32_t id, int32_t value) {
  return WithSource("Multi_SetHTB", id, [&](TSourceItem& source) -> int32_t {
    source.SetHTB(value);
    return QV_Result_Ok;
  });
}

// ===== Device information ====================================================================

QV_EXPORT int32_t Multi_GetBufferAmount(int32_t id) {
  return WithSourceValue<int32_t>("Multi_GetBufferAmount", id, 0, [](TSourceItem& s) { return s.GetBufferAmount(); });
}
QV_EXPORT int32_t Multi_GetTransmitBufferAmount(int32_t id) {
  return WithSourceValue<int32_t>("Multi_GetTransmitBufferAmount", id, 0,
                                  [](TSourceItem& s) { return s.GetTransmitBufferAmount(); });
}
QV_EXPORT uint8_t Multi_GetUserID(int32_t id) {
  return WithSourceValue<uint8_t>("Multi_GetUserID", id, 255, [](TSourceItem& s) { return s.GetUserID(); });
}
QV_EXPORT int32_t Multi_IsFileDevice(int32_t id) {
  return WithSourceValue<int32_t>("Multi_IsFileDevice", id, 0, [](TSourceItem& s) { return s.IsFileDevice() ? 1 : 0; });
}
QV_EXPORT int32_t Multi_IsSerialDevice(int32_t id) {
  return WithSourceValue<int32_t>("Multi_IsSerialDevice", id, 0, [](TSourceItem& s) {
    return s.GetDeviceKind() == static_cast<uint8_t>(TQV_DeviceKind::QV_Serial) ? 1 : 0;
  });
}
QV_EXPORT void* Multi_GetActualDevice(int32_t id) {
  return WithSourceValue<void*>("Multi_GetActualDevice", id, nullptr,
                                [](TSourceItem& s) { return static_cast<void*>(s.ActualDevice()); });
}
QV_EXPORT int32_t Multi_GetHardFeature(int32_t id) {
  return WithSourceValue<int32_t>("Multi_GetHardFeature", id, 0, [](TSourceItem& s) { return s.GetHardFeature(); });
}
QV_EXPORT int32_t Multi_HasFRam(int32_t id) {
  return WithSourceValue<int32_t>("Multi_HasFRam", id, 0, [](TSourceItem& s) { return (s.GetHardFeature() >> 14) & 1; });
}
QV_EXPORT int32_t Multi_GetFirmwareVersion(int32_t id) {
  return WithSourceValue<int32_t>("Multi_GetFirmwareVersion", id, -1, [](TSourceItem& s) { return s.GetFirmwareVersion(); });
}
QV_EXPORT int32_t Multi_GetSerialNumber(int32_t id) {
  // A LAN instrument's number may have to be read from its flash first.
  return WithSourceValue<int32_t>(
      "Multi_GetSerialNumber", id, -1, [](TSourceItem& s) { return s.GetSerialNumber(); }, true);
}
QV_EXPORT int32_t Multi_GetDeviceStartState(int32_t id) {
  return WithSourceValue<int32_t>("Multi_GetDeviceStartState", id, 0, [](TSourceItem& s) { return s.GetDeviceStartState(); });
}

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

QV_EXPORT int32_t Multi_ConfigSimulatorChannel(int32_t id, int32_t channel, double base, double stdDev) {
  return WithSource("Multi_ConfigSimulatorChannel", id, [&](TSourceItem& source) -> int32_t {
    Log(source.MainLogger(), "Multi_ConfigSimulatorChannel(" + std::to_string(id) + ") channel=" + std::to_string(channel) +
                                 ", base=" + FloatToShortest(base) + ", stdDev=" + FloatToShortest(stdDev));
    return ErrorToResultCode(source.ConfigSimulatorChannel(channel, base, stdDev));
  });
}

QV_EXPORT void Multi_ConfigSimulator(uint8_t generateMGT, uint8_t generateHTB) {
  GuardedExportVoid("Multi_ConfigSimulator", -1, [=] { ConfigSimulator(generateMGT, generateHTB); });
}

QV_EXPORT void Multi_SimulatorLPW(const void* settings) {
  GuardedExportVoid("Multi_SimulatorLPW", -1, [settings] {
    if (settings) SimulatorLPW(LPWSettingsFromApplication(settings));
  });
}

// ===== Commands ==============================================================================

namespace {
// Internal 9 (not supported) and 13 (no device) have answers of their own here.
int32_t RequestResultCode(TQV_ErrorCode code) {
  if (code == QV_DLL_internalError) return QV_Result_NotSupported;
  if (code == QV_DeviceNotFound) return QV_Result_SourceNotFound;
  return ErrorToResultCode(code);
}
}  // namespace

QV_EXPORT int32_t Multi_SendCommand(int32_t id, char* command, int32_t length) {
  return GuardedExport<int32_t>("Multi_SendCommand", id, QV_Result_Exception, [&]() -> int32_t {
    TLeavableApiLock lock;
    if (length < 1 || length > static_cast<int32_t>(CommandMaxLength)) {
      CopyToCallerBuffer(command, QV_TEXT_BUFFER_SIZE,
                         "Invalid command length = " + std::to_string(length) + ", valid: 1..127");
      return QV_Result_CmdIgnored;
    }
    TSourceItem* source = GetSource(id);
    if (!source) {
      CopyToCallerBuffer(command, QV_TEXT_BUFFER_SIZE, SourceIdNotFoundText(id));
      return QV_Result_SourceNotFound;
    }
    if (!command) return QV_Result_CmdIgnored;
    std::string bytes(command, static_cast<size_t>(length));
    // The command may wait for the instrument's answer: not under the API lock.
    lock.Leave();
    std::lock_guard order(source->CommandLock());
    const int32_t result = ErrorToResultCode(source->SendCommand(bytes));
    if (result != QV_Result_Ok) CopyToCallerBuffer(command, QV_TEXT_BUFFER_SIZE, bytes);
    return result;
  });
}

QV_EXPORT int32_t Multi_SetCommandLimit(int32_t id, int32_t limit) {
  return WithSource("Multi_SetCommandLimit", id, [&](TSourceItem& source) -> int32_t {
    return source.SetCommandLimit(limit) ? QV_Result_Ok : QV_Result_Failed;
  });
}

QV_EXPORT int32_t Multi_GetPendingCmdsCount(int32_t id) {
  return WithSourceValue<int32_t>("Multi_GetPendingCmdsCount", id, 0,
                                  [](TSourceItem& s) { return s.GetPendingCmdsCount(); });
}

QV_EXPORT int32_t Multi_RemoteLogin(int32_t id, int32_t value, char* text) {
  return GuardedExport<int32_t>("Multi_RemoteLogin", id, QV_Result_Exception, [&]() -> int32_t {
    TLeavableApiLock lock;
    TSourceItem* source = GetSource(id);
    if (!source) {
      CopyToCallerBuffer(text, QV_TEXT_BUFFER_SIZE, SourceIdNotFoundText(id));
      return QV_Result_SourceNotFound;
    }
    lock.Leave();
    std::lock_guard order(source->CommandLock());
    std::string error;
    const int32_t result = ErrorToResultCode(source->RemoteLogin(static_cast<uint32_t>(value), error));
    if (result != QV_Result_Ok) CopyToCallerBuffer(text, QV_TEXT_BUFFER_SIZE, error);
    return result;
  });
}

QV_EXPORT int32_t Multi_RequestConnectedUser(int32_t id) {
  return WithSourceCommand("Multi_RequestConnectedUser", id,
                    [](TSourceItem& source) { return RequestResultCode(source.RequestConnectedUser()); });
}

QV_EXPORT int32_t Multi_ResetDevice(int32_t id) {
  return WithSourceCommand("Multi_ResetDevice", id,
                    [](TSourceItem& source) { return RequestResultCode(source.ResetDevice()); });
}

// ===== Calibration of the instrument =========================================================

QV_EXPORT int32_t Multi_SetHTBCalibrationData(int32_t id, const char* text) {
  return WithSourceCommand("Multi_SetHTBCalibrationData", id,
                    [&](TSourceItem& source) { return source.SetHTBCalibrationData(TextArg(text)); });
}

QV_EXPORT int32_t Multi_ReadLPWData(int32_t id) {
  return WithSourceCommand("Multi_ReadLPWData", id, [](TSourceItem& source) { return source.ReadLPWData(); });
}

QV_EXPORT int32_t Multi_SetLPWData(int32_t id, const char* text) {
  return WithSourceCommand("Multi_SetLPWData", id, [&](TSourceItem& source) { return source.SetLPWData(TextArg(text)); });
}

// ===== Calibration factor ====================================================================

QV_EXPORT int32_t Multi_GetCalibFactorFloatToInt(int32_t id) {
  return WithSourceValue<int32_t>("Multi_GetCalibFactorFloatToInt", id, 0,
                                  [](TSourceItem& s) { return s.GetCalibFactorFloatToInt(); });
}

QV_EXPORT int32_t Multi_SetCalibFactorFloatToInt(int32_t id, int32_t factor) {
  return GuardedExport<int32_t>("Multi_SetCalibFactorFloatToInt", id, QV_Result_Exception, [&]() -> int32_t {
    if (factor <= 0) return QV_Result_Failed;  // before the lock and the Source-ID
    ApiLockGuard lock;
    TSourceItem* source = GetSource(id);
    if (!source) return QV_Result_SourceNotFound;
    source->SetCalibFactorFloatToInt(factor);
    return QV_Result_Ok;
  });
}

// ===== TCP report server of a source ===========================================================

QV_EXPORT int32_t Multi_StartTcpServer(int32_t id, uint16_t* port) {
  return WithSourceLeavable("Multi_StartTcpServer", id, [&](TSourceItem& source, TLeavableApiLock& lock) -> int32_t {
    if (!port) return QV_Result_Failed;
    Log(source.MainLogger(), "Multi_StartTcpServer(" + std::to_string(id) + ") aPort=" + std::to_string(*port));
    uint16_t bound = *port;
    if (!source.StartTcpServer(bound, &lock)) return QV_Result_Failed;
    *port = bound;
    return QV_Result_Ok;
  });
}

QV_EXPORT int32_t Multi_StopTcpServer(int32_t id) {
  return WithSourceLeavable("Multi_StopTcpServer", id, [&](TSourceItem& source, TLeavableApiLock& lock) -> int32_t {
    return source.StopTcpServer(&lock) ? QV_Result_Ok : QV_Result_Failed;
  });
}

QV_EXPORT const char* Multi_GetTcpServerError(int32_t id) {
  return WithSourceText("Multi_GetTcpServerError", id, [&](TSourceItem& source) { return TextResult(source.GetTcpServerError()); });
}

QV_EXPORT void Multi_TcpReportLogTime(int32_t id, const char* data, int32_t logType, double time) {
  GuardedExportVoid("Multi_TcpReportLogTime", id, [&] {
    if (!data) return;
    ApiLockGuard lock;
    if (TSourceItem* source = GetSource(id)) source->TcpReportLogTime(data, logType, time);
  });
}

QV_EXPORT void Multi_TcpReportLog(int32_t id, const char* data, int32_t logType) {
  Multi_TcpReportLogTime(id, data, logType, std::numeric_limits<double>::quiet_NaN());
}

QV_EXPORT void Multi_TcpSaveLogData(int32_t id, const char* data, int32_t logType, int32_t code, int32_t subCode) {
  GuardedExportVoid("Multi_TcpSaveLogData", id, [&] {
    if (!data) return;
    ApiLockGuard lock;
    if (TSourceItem* source = GetSource(id)) source->TcpSaveLogData(data, logType, code, subCode);
  });
}

QV_EXPORT void Multi_TcpClearLogData(int32_t id, int32_t logType, int32_t code, int32_t subCode) {
  GuardedExportVoid("Multi_TcpClearLogData", id, [&] {
    ApiLockGuard lock;
    if (TSourceItem* source = GetSource(id)) source->TcpClearLogData(logType, code, subCode);
  });
}

QV_EXPORT int32_t Multi_SetTcpAppDataCallback(int32_t id, QV_TcpAppDataCallback callback, void* data) {
  return WithSourceLeavable("Multi_SetTcpAppDataCallback", id, [&](TSourceItem& source, TLeavableApiLock& lock) -> int32_t {
    return ErrorToResultCode(source.SetTcpAppDataCallback(callback, data, &lock));
  });
}

// ===== TCP log client of a source =============================================================

namespace {
constexpr const char* kLogTypeModes[] = {"PHASELOG",           "FREQLOG",  "PHASEDIFFLOG", "HTBLOG",
                                         "HTBDIFFLOG",         "PHASEPREDECESSORLOG", "USERLOG1", "USERLOG2"};

int32_t OpenTcpLogWorker(int32_t id, char* address, const std::string& mode, const char* utcFormat,
                         const char* zraFormat) {
  // The opening leaves the API lock while it waits for the server's answer.
  TLeavableApiLock lock;
  TSourceItem* source = GetSource(id);
  if (!source) {
    CopyToCallerBuffer(address, QV_TEXT_BUFFER_SIZE, SourceIdNotFoundText(id));
    return QV_Result_SourceNotFound;
  }
  std::string text = address ? std::string(address, strnlen(address, QV_TEXT_BUFFER_SIZE)) : std::string();
  const int32_t result = ErrorToResultCode(source->OpenTcpLog(text, mode, utcFormat != nullptr,
                                                              utcFormat ? utcFormat : "", zraFormat != nullptr,
                                                              zraFormat ? zraFormat : "", &lock));
  if (result != QV_Result_Ok) CopyToCallerBuffer(address, QV_TEXT_BUFFER_SIZE, text);
  return result;
}

int32_t OpenTcpLogTypeWorker(int32_t id, char* address, int32_t logType, const char* utcFormat, const char* zraFormat) {
  if (logType < 0 || logType > 7) {
    ApiLockGuard lock;
    if (!GetSource(id)) {
      CopyToCallerBuffer(address, QV_TEXT_BUFFER_SIZE, SourceIdNotFoundText(id));
      return QV_Result_SourceNotFound;
    }
    CopyToCallerBuffer(address, QV_TEXT_BUFFER_SIZE, "Invalid LogType " + std::to_string(logType));
    return QV_Result_Failed;
  }
  return OpenTcpLogWorker(id, address, kLogTypeModes[logType], utcFormat, zraFormat);
}

std::string ModeText(const char* mode) { return mode ? std::string(mode, strnlen(mode, QV_TEXT_BUFFER_SIZE)) : std::string(); }
}  // namespace

QV_EXPORT int32_t Multi_OpenTcpLog(int32_t id, char* address, const char* mode) {
  return GuardedExport<int32_t>("Multi_OpenTcpLog", id, QV_Result_Exception,
                                [&] { return OpenTcpLogWorker(id, address, ModeText(mode), nullptr, nullptr); });
}

QV_EXPORT int32_t Multi_OpenTcpLogTime(int32_t id, char* address, const char* mode, const char* utcFormat) {
  return GuardedExport<int32_t>("Multi_OpenTcpLogTime", id, QV_Result_Exception,
                                [&] { return OpenTcpLogWorker(id, address, ModeText(mode), utcFormat, nullptr); });
}

QV_EXPORT int32_t Multi_OpenTcpLogType(int32_t id, char* address, int32_t logType, const char* utcFormat) {
  return GuardedExport<int32_t>("Multi_OpenTcpLogType", id, QV_Result_Exception,
                                [&] { return OpenTcpLogTypeWorker(id, address, logType, utcFormat, nullptr); });
}

QV_EXPORT int32_t Multi_OpenTcpLogTypeZra(int32_t id, char* address, int32_t logType, const char* utcFormat,
                                          const char* zraFormat) {
  return GuardedExport<int32_t>("Multi_OpenTcpLogTypeZra", id, QV_Result_Exception,
                                [&] { return OpenTcpLogTypeWorker(id, address, logType, utcFormat, zraFormat); });
}

QV_EXPORT void Multi_CloseTcpLog(int32_t id) {
  GuardedExportVoid("Multi_CloseTcpLog", id, [&] {
    TLeavableApiLock lock;
    TSourceItem* source = GetSource(id);
    if (!source) return;
    std::shared_ptr<TQV_TcpReceiver> old = source->DetachTcpLog();
    // Its DISCONN and the end of its threads are waited for outside the API lock.
    lock.Leave();
    old.reset();
  });
}

QV_EXPORT int32_t Multi_GetTcpLog(int32_t id, char* buffer) {
  return BufferTextExport("Multi_GetTcpLog", id, buffer, false,
                          [](TSourceItem& source, std::string& line) { return source.GetTcpLog(line); });
}

QV_EXPORT int32_t Multi_TcpAppData(int32_t id, char* text) {
  return GuardedExport<int32_t>("Multi_TcpAppData", id, QV_Result_Exception, [&]() -> int32_t {
    // Leaves the API lock while it waits for the answer: the answering handler may be one of
    // this process's own, and call an export itself.
    TLeavableApiLock lock;
    TSourceItem* source = GetSource(id);
    if (!source) {
      CopyToCallerBuffer(text, QV_TEXT_BUFFER_SIZE, SourceIdNotFoundText(id));
      return QV_Result_SourceNotFound;
    }
    std::string data = text ? std::string(text, strnlen(text, QV_TEXT_BUFFER_SIZE)) : std::string();
    int32_t result = ErrorToResultCode(source->TcpAppData(data, &lock));
    if (CopyToCallerBuffer(text, QV_TEXT_BUFFER_SIZE, data) && result == QV_Result_Ok) result = QV_Result_BufferTooSmall;
    return result;
  });
}

QV_EXPORT int32_t Multi_EnableArchive(int32_t id, uint8_t enable) {
  return WithSource("Multi_EnableArchive", id, [&](TSourceItem& source) -> int32_t {
    source.EnableArchive(enable != 0);
    return QV_Result_Ok;
  });
}

QV_EXPORT int32_t Multi_SetupArchive(int32_t id, char* path) {
  return GuardedExport<int32_t>("Multi_SetupArchive", id, QV_Result_Exception, [&]() -> int32_t {
    ApiLockGuard lock;
    TSourceItem* source = GetSource(id);
    if (!source) {
      CopyToCallerBuffer(path, QV_TEXT_BUFFER_SIZE, SourceIdNotFoundText(id));
      return QV_Result_SourceNotFound;
    }
    std::string error;
    source->SetupArchive(error, path ? std::string(path, strnlen(path, QV_TEXT_BUFFER_SIZE)) : std::string());
    if (error.empty()) return QV_Result_Ok;
    CopyToCallerBuffer(path, QV_TEXT_BUFFER_SIZE, error);
    return QV_Result_Failed;
  });
}

// ===== Library load and unload ===============================================================
// The one constructor/destructor pair of the library: the units' initialisations run in a
// fixed order (loggers first, the exported interface last) and their finalisations in reverse.

namespace {
// Set in a child of fork() made after the load: none of the threads the library started exists
// there, nor any thread that was in a call at the fork, and a lock such a thread held stays held
// for ever. Only the child's one thread writes it, in the fork itself.
std::atomic<bool> g_forkedChild{false};

void MarkForkedChild() { g_forkedChild.store(true, std::memory_order_relaxed); }


__attribute__((constructor)) void QvLibraryLoad() {
  try {
    // Without it, a child's exit would wait for threads and calls that are not there; nothing to
    // log to yet, and nothing else to do when it fails.
    (void)PlatformOnForkChild(&MarkForkedChild);
    RegisterExitMark();
    InitializeLogUnit();
    InitializeSimulatorUnit();
    InitializeLibUsbUnit();
    InitializeNetworkUnit();
    InitializeUYDLibraryUnit();
    InitMultiSource();
  } catch (...) {
    // A library that failed to initialise answers every export with its failure value.
  }
}

__attribute__((destructor)) void QvLibraryUnload() {
  // In a child of fork() the unload ends nothing and frees nothing: a join of a thread that is
  // not there fails, and a wait for a call or a lock from before the fork never ends. The
  // process's end frees what the child inherited.
  if (g_forkedChild.load(std::memory_order_relaxed)) return;
  try {
    // At the process's end, calls that did not end within the unload's bound keep every unit's
    // state, threads included, until the process is gone.
    if (!FinalizeMultiSource(g_processExits.load(std::memory_order_relaxed))) return;
    FinalizeLibUsbUnit();
    FinalizeSimulatorUnit();
    FinalizeTCPThreadUnit();
    // After every source and its device: no library handle outlives the library's code.
    FinalizeUYDLibraryUnit();
    FinalizeNetworkUnit();
    FinalizeLogUnit();
  } catch (...) {
  }
}
}  // namespace
