#include "api/ApiLock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qv {

namespace {
// Made at load and freed at unload: no namespace-scope object with a constructor, so nothing
// depends on the order in which the loader runs them.
std::recursive_mutex* g_apiLock = nullptr;

// The exports that left the API lock and have not ended yet.
struct TOutsideExports {
  std::mutex Lock;
  std::condition_variable Ended;
  int Count = 0;
};
TOutsideExports* g_outside = nullptr;

// Export calls that started before the unload and have not ended (atomic: a late call only
// looks at it); the unload's flag. Both constant-initialised.
std::atomic<int> g_exportCalls{0};
std::atomic<bool> g_unloading{false};
// The depth of nested export calls of this thread, and whether its outer call is late.
// In the static TLS block (initial-exec): a library loaded with dlopen otherwise gets a block
// allocated per thread, which outlives an unload in every thread that touched it and which the
// leak checker's walk over the threads at exit trips over.
[[gnu::tls_model("initial-exec")]] thread_local int tExportDepth = 0;
[[gnu::tls_model("initial-exec")]] thread_local bool tLateCall = false;
}  // namespace

TExportCall::TExportCall() {
  if (tExportDepth++ > 0) {
    FLate = tLateCall;
    return;
  }
  FOuter = true;
  // Counted first, looked second, as the unload sets its flag first and counts second: either
  // this call sees the flag, or the unload sees the call.
  g_exportCalls.fetch_add(1);
  if (g_unloading.load()) {
    g_exportCalls.fetch_sub(1);
    FLate = tLateCall = true;
  }
}

TExportCall::~TExportCall() {
  --tExportDepth;
  if (!FOuter) return;
  if (FLate) {
    tLateCall = false;
    return;
  }
  if (!g_unloading.load() || !g_outside) {
    g_exportCalls.fetch_sub(1);
    return;
  }
  // Under the lock the unload waits with: it sees the count drop only after this call let go
  // of the lock, and then frees it.
  std::lock_guard lock(g_outside->Lock);
  g_exportCalls.fetch_sub(1);
  g_outside->Ended.notify_all();
}

void BeginUnload() { g_unloading.store(true); }

bool UnloadBegun() { return g_unloading.load(); }

bool WaitForExportCalls(uint32_t timeoutMs) {
  if (!g_outside) return g_exportCalls.load() == 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock lock(g_outside->Lock);
  // A late call counts for a moment without waking this wait: looked at again every 20 ms.
  while (g_exportCalls.load() != 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    g_outside->Ended.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(20)));
  }
  return true;
}

void InitApiLock() {
  g_unloading = false;
  if (!g_apiLock) g_apiLock = new std::recursive_mutex;
  if (!g_outside) g_outside = new TOutsideExports;
}

void FreeApiLock() {
  delete g_apiLock;
  g_apiLock = nullptr;
  delete g_outside;
  g_outside = nullptr;
}

bool ApiLockExists() { return g_apiLock != nullptr; }

void EnterApiLock() {
  if (!tLateCall && g_apiLock) g_apiLock->lock();
}

void LeaveApiLock() {
  if (!tLateCall && g_apiLock) g_apiLock->unlock();
}

TLeavableApiLock::~TLeavableApiLock() {
  if (FHeld) LeaveApiLock();
  if (FCounted && g_outside) {
    std::lock_guard lock(g_outside->Lock);
    if (--g_outside->Count == 0) g_outside->Ended.notify_all();
  }
}

void TLeavableApiLock::Leave() {
  if (!FHeld) return;
  if (!FCounted && !tLateCall && g_outside) {
    std::lock_guard lock(g_outside->Lock);
    ++g_outside->Count;
    FCounted = true;
  }
  LeaveApiLock();
  FHeld = false;
}

void TLeavableApiLock::Enter() {
  if (FHeld) return;
  EnterApiLock();
  FHeld = true;
}

bool WaitForExportsOutsideApiLock(uint32_t timeoutMs) {
  if (!g_outside) return true;
  std::unique_lock lock(g_outside->Lock);
  return g_outside->Ended.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return g_outside->Count == 0; });
}

}  // namespace qv
