// The operating system's clocks and thread ids, behind hooks that tests replace so that
// time-dependent logic is checked without sleeping.
#pragma once

#include <cstdint>

namespace qv {

// Any member left null falls back to the system's source.
struct TClockHooks {
  uint64_t (*monotonicMs)() = nullptr;                   // never goes backwards
  int64_t (*realtimeUs)() = nullptr;                     // since 1970-01-01 00:00 UTC
  int32_t (*localOffsetSeconds)(int64_t unixSeconds) = nullptr;  // local time minus UTC
  uint64_t (*threadId)() = nullptr;
};

// For tests: installs hooks (the object must outlive their use); null restores the system's.
void SetClockHooks(const TClockHooks* hooks);

uint64_t PlatformMonotonicMs();
int64_t PlatformRealtimeUs();
// The wall clock at the kernel's tick resolution (a few milliseconds), for stamps taken on every
// ring write where a full clock read would cost more than the write. Follows the realtime hook.
int64_t PlatformRealtimeCoarseUs();
int32_t PlatformLocalOffsetSeconds(int64_t unixSeconds);
uint64_t PlatformThreadId();

}  // namespace qv
