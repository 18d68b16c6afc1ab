// Process-wide state of the exported interface: the source list, the result buffer, and the
// helpers every export is built from. Only the exports include this header: what they share
// with the units beneath them lives in ApiLock and ExportTexts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

#include "api/ApiLock.h"
#include "api/ExportTexts.h"
#include "core/LogUnit.h"
#include "core/QV_CommonTypes.h"
#include "qv_multisource.h"

namespace qv {

class TSourceItem;
class TQV_Event;
struct TNetTools;

void InitMultiSource();
// False when the process exits and calls that began before it still ran at the unload's bound:
// then it has freed nothing, and nothing else may be.
bool FinalizeMultiSource(bool processExits = false);

int EnsureDefaultSource();
// Null when id is outside 0 .. count-1. Takes the API lock for the lookup.
TSourceItem* GetSource(int id);
int SourceCount();
int DefaultLogger();
// Where Multi_GetHostAndIPs finds its system tools; null (the default) means the system's own.
// The tools must outlive every call that may use them.
void SetHostExportTools(const TNetTools* tools);

// Copies text and a zero byte into the library-wide result buffer (cut to 1023 bytes). A late
// call, which holds no API lock, leaves the buffer alone and answers null.
const char* CopyToResultBuffer(std::string_view text);

// Runs one export body so that no exception crosses the C interface: an exception is logged
// to the source's main logger (the default logger when the id names no source) and the export
// answers `onException`. A call counts as running for the unload (TExportCall); one that comes
// after the unload began answers `onException` when it names no source (sourceId < 0).
template <class R, class F>
R GuardedExport(const char* exportName, int sourceId, R onException, F&& body) noexcept;

void LogExportException(const char* exportName, int sourceId, const std::exception* e) noexcept;

template <class R, class F>
R GuardedExport(const char* exportName, int sourceId, R onException, F&& body) noexcept {
  // Counted around the log of an exception too: the log looks up the source under the API lock.
  const TExportCall call(sourceId >= 0);
  // During the unload: a source's export finds no source, the library's answers its failure.
  if (call.Late() && sourceId < 0) return onException;
  try {
    return body();
  } catch (const std::exception& e) {
    // A late call logs nothing: the loggers go with the unload.
    if (!call.Late()) LogExportException(exportName, sourceId, &e);
  } catch (...) {
    if (!call.Late()) LogExportException(exportName, sourceId, nullptr);
  }
  return onException;
}

}  // namespace qv

namespace qv {
template <class F>
void GuardedExportVoid(const char* exportName, int sourceId, F&& body) noexcept {
  const TExportCall call(sourceId >= 0);
  if (call.Late() && sourceId < 0) return;
  try {
    body();
  } catch (const std::exception& e) {
    if (!call.Late()) LogExportException(exportName, sourceId, &e);
  } catch (...) {
    if (!call.Late()) LogExportException(exportName, sourceId, nullptr);
  }
}
}  // namespace qv
