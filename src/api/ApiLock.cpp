#include "api/ApiLock.h"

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
}  // namespace

void InitApiLock() {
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
  if (g_apiLock) g_apiLock->lock();
}

void LeaveApiLock() {
  if (g_apiLock) g_apiLock->unlock();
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
  if (!FCounted && g_outside) {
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
