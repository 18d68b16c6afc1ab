// The process-wide API lock: one re-entrant lock that serialises the exports. The enumeration
// and the device lookup take it again inside an export that already holds it. It exists from
// load (InitApiLock) to unload (FreeApiLock); before and after, taking it does nothing.
#pragma once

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

}  // namespace qv
