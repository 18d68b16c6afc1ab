#include "platform/Clock.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace qv {

namespace {

// Constant-initialised: no constructor runs at load.
std::atomic<const TClockHooks*> g_hooks{nullptr};

uint64_t SystemMonotonicMs() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0 && clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

int64_t SystemRealtimeUs() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t SystemRealtimeCoarseUs() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) return SystemRealtimeUs();
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The library is loaded with dlopen, and thread-local storage of an unloaded library outlives it in
// every thread that touched it, so these caches are process-wide instead.
std::atomic<uint64_t> g_offsetCache{0};  // quarter-hour slot + 1 (high half), offset (low half)

int32_t SystemLocalOffsetSeconds(int64_t unixSeconds) {
  // localtime_r takes a process-wide lock inside the C library; logging asks for the offset on
  // every line, so the answer is kept for the current quarter hour (offsets change at
  // quarter-hour boundaries at the finest).
  const int64_t slot = unixSeconds >= 0 ? unixSeconds / 900 : (unixSeconds - 899) / 900;
  const bool cacheable = slot >= 0 && slot < 0xFFFFFFFFLL;
  const uint64_t key = static_cast<uint64_t>(slot + 1) << 32;
  if (cacheable) {
    const uint64_t cached = g_offsetCache.load(std::memory_order_relaxed);
    if ((cached & 0xFFFFFFFF00000000ULL) == key) return static_cast<int32_t>(static_cast<uint32_t>(cached));
  }
  const time_t t = static_cast<time_t>(unixSeconds);
  tm local{};
  if (!localtime_r(&t, &local)) return 0;
  const auto offset = static_cast<int32_t>(local.tm_gmtoff);
  if (cacheable) g_offsetCache.store(key | static_cast<uint32_t>(offset), std::memory_order_relaxed);
  return offset;
}

uint64_t SystemThreadId() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

}  // namespace

void SetClockHooks(const TClockHooks* hooks) { g_hooks.store(hooks, std::memory_order_release); }

uint64_t PlatformMonotonicMs() {
  const TClockHooks* h = g_hooks.load(std::memory_order_acquire);
  return h && h->monotonicMs ? h->monotonicMs() : SystemMonotonicMs();
}

int64_t PlatformRealtimeUs() {
  const TClockHooks* h = g_hooks.load(std::memory_order_acquire);
  return h && h->realtimeUs ? h->realtimeUs() : SystemRealtimeUs();
}

int64_t PlatformRealtimeCoarseUs() {
  const TClockHooks* h = g_hooks.load(std::memory_order_acquire);
  return h && h->realtimeUs ? h->realtimeUs() : SystemRealtimeCoarseUs();
}

int32_t PlatformLocalOffsetSeconds(int64_t unixSeconds) {
  const TClockHooks* h = g_hooks.load(std::memory_order_acquire);
  return h && h->localOffsetSeconds ? h->localOffsetSeconds(unixSeconds) : SystemLocalOffsetSeconds(unixSeconds);
}

uint64_t PlatformThreadId() {
  const TClockHooks* h = g_hooks.load(std::memory_order_acquire);
  return h && h->threadId ? h->threadId() : SystemThreadId();
}

}  // namespace qv
