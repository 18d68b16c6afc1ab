// The process-wide API lock: one re-entrant lock that serialises the exports. The enumeration
// and the device lookup take it again inside an export that already holds it. It exists from
// load (InitApiLock) to unload (FreeApiLock); before and after, taking it does nothing.
#pragma once

#include <cstdint>
#include <functional>

namespace qv {

void InitApiLock();
void FreeApiLock();
bool ApiLockExists();

void EnterApiLock();
void LeaveApiLock();

class ApiLockGuard {
 public:
  ApiLockGuard() { EnterApiLock(); }
  ~ApiLockGuard() { LeaveApiLock(); }
  ApiLockGuard(const ApiLockGuard&) = delete;
  ApiLockGuard& operator=(const ApiLockGuard&) = delete;
};

// The API lock of an export that waits for an instrument or a server: it leaves the lock for
// the wait, so that one silent peer holds up no other export, and may take it again for what
// follows (never while it holds a lock of a source: the API lock is the outermost). From the
// first Leave to its end the export counts as running outside the lock; the unload, having
// ended every such wait, waits for these exports before it frees the sources.
class TLeavableApiLock {
 public:
  TLeavableApiLock() { EnterApiLock(); }
  ~TLeavableApiLock();
  TLeavableApiLock(const TLeavableApiLock&) = delete;
  TLeavableApiLock& operator=(const TLeavableApiLock&) = delete;
  void Leave();
  void Enter();

 private:
  bool FHeld = true;
  bool FCounted = false;
};

// The unload, without the API lock: waits until no export runs outside the lock (at most
// timeoutMs); false when one is still running then.
bool WaitForExportsOutsideApiLock(uint32_t timeoutMs);

// Every export call, from its start to its end, before it looks at anything of the library. A
// call that starts after the unload began is late: it finds no source and, naming none, answers
// its failure value; it takes no lock of the library and writes nothing shared, as the unload
// frees the locks and lists meanwhile. The unload frees the sources only after every call that
// started before it ended. Counted per thread, so that calls of different threads write no
// common cache line.
class TExportCall {
 public:
  // namesSource: the export works on the source its caller names; such a call that still waits
  // for the API lock when the unload begins, holding nothing, goes on as a late call.
  explicit TExportCall(bool namesSource);
  ~TExportCall();
  TExportCall(const TExportCall&) = delete;
  TExportCall& operator=(const TExportCall&) = delete;
  bool Late() const { return FLate; }

 private:
  bool FOuter = false;
  bool FLate = false;
};
// Under the API lock, before the unload's sweep: calls from now on are late, and so are the
// calls of a source that wait for the API lock holding nothing yet (within a look's 20 ms).
void BeginUnload();
// This thread's export call found a source without the API lock: from now on it waits for the
// API lock as long as it takes.
void NoteCallFoundSource();
// The unload has begun (then no export finds a source any more).
bool UnloadBegun();
// This thread runs an export call that came after the unload began.
bool InLateCall();
// The unload, without the API lock: waits until no call that started before it runs. When one
// still runs after boundMs, asks pastBound once: true waits on for as long as they run, false
// gives up and returns false.
bool WaitForExportCalls(uint32_t boundMs, const std::function<bool()>& pastBound);

}  // namespace qv
