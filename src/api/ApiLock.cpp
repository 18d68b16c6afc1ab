#include "api/ApiLock.h"

#include <mutex>

namespace qv {

namespace {
// Made at load and freed at unload: no namespace-scope object with a constructor, so nothing
// depends on the order in which the loader runs them.
std::recursive_mutex* g_apiLock = nullptr;
}  // namespace

void InitApiLock() {
  if (!g_apiLock) g_apiLock = new std::recursive_mutex;
}

void FreeApiLock() {
  delete g_apiLock;
  g_apiLock = nullptr;
}

bool ApiLockExists() { return g_apiLock != nullptr; }

void EnterApiLock() {
  if (g_apiLock) g_apiLock->lock();
}

void LeaveApiLock() {
  if (g_apiLock) g_apiLock->unlock();
}

}  // namespace qv
