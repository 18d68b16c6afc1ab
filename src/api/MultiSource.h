// Process-wide state of the exported interface: the source list, the re-entrant API lock,
// the result buffer, and the helpers every export is built from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

#include "core/LogUnit.h"
#include "core/QV_CommonTypes.h"
#include "qv_multisource.h"

namespace qv {

class TSourceItem;
class TQV_Event;
struct TNetTools;

// The library's version text. A constant so that the report path can use it without the API lock.
inline constexpr const char* DLLVersionText = "21.2.4 26-06-03";

void InitMultiSource();
void FinalizeMultiSource();

// Both do nothing before load and after unload.
void EnterApiLock();
void LeaveApiLock();

class ApiLockGuard {
 public:
  ApiLockGuard() { EnterApiLock(); }
  ~ApiLockGuard() { LeaveApiLock(); }
  ApiLockGuard(const ApiLockGuard&) = delete;
  ApiLockGuard& operator=(const ApiLockGuard&) = delete;
};

int EnsureDefaultSource();
// Null when id is outside 0 .. count-1. Takes the API lock for the lookup.
TSourceItem* GetSource(int id);
int SourceCount();
int DefaultLogger();
// Where Multi_GetHostAndIPs finds its system tools; null (the default) means the system's own.
// The tools must outlive every call that may use them.
void SetHostExportTools(const TNetTools* tools);
std::string SourceIdNotFoundText(int id);

// Copies text and a zero byte into the library-wide result buffer (cut to 1023 bytes).
const char* CopyToResultBuffer(std::string_view text);
// Copies text and a zero byte into a caller's buffer of `size` bytes; true when it had to cut.
bool CopyToCallerBuffer(char* buffer, size_t size, std::string_view text);
int ErrorToResultCode(uint8_t code);

// Runs one export body so that no exception crosses the C interface: an exception is logged
// to the source's main logger (the default logger when the id names no source) and the export
// answers `onException`.
template <class R, class F>
R GuardedExport(const char* exportName, int sourceId, R onException, F&& body) noexcept;

void LogExportException(const char* exportName, int sourceId, const std::exception* e) noexcept;

template <class R, class F>
R GuardedExport(const char* exportName, int sourceId, R onException, F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    LogExportException(exportName, sourceId, &e);
  } catch (...) {
    LogExportException(exportName, sourceId, nullptr);
  }
  return onException;
}

}  // namespace qv

namespace qv {
template <class F>
void GuardedExportVoid(const char* exportName, int sourceId, F&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    LogExportException(exportName, sourceId, &e);
  } catch (...) {
    LogExportException(exportName, sourceId, nullptr);
  }
}
}  // namespace qv
