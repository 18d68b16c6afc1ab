#include "api/ApiLock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qv {

namespace {
std::atomic<bool> g_unloading{false};

// Made at load and freed at unload: no namespace-scope object with a constructor, so nothing
// depends on the order in which the loader runs them. Timed, so that an export's wait for it can
// look at the unload's mark now and then.
std::recursive_timed_mutex* g_apiLock = nullptr;
// How often a source's call that waits for the API lock looks whether the unload began.
constexpr std::chrono::milliseconds kUnloadLook{20};

// The exports that left the API lock and have not ended yet.
struct TOutsideExports {
  std::mutex Lock;
  std::condition_variable Ended;
  int Count = 0;
};
TOutsideExports* g_outside = nullptr;

// The calls in flight, one counter per cache line (pair): a thread counts its calls on the line of its
// own slot, so no line is written by every call of every thread (one shared count made empty
// fetches from eight threads slower than from one). A thread takes its slot at its first call,
// in turn from a process-wide ring; a slot is never given back (no thread-exit hook: nothing of
// the library may run after it is unloaded), so after kCallSlots threads a new thread shares a
// slot with the thread kCallSlots turns before it, mostly ended by then. Sharing costs only speed:
// every slot is a count changed by read-modify-write, never a mark one thread owns, so two
// threads on one slot are still both counted. Constant-initialised and trivially destructible.
// 128 bytes a slot: processors that fetch lines in pairs would otherwise still make neighbours
// share.
constexpr int kCallSlots = 256;
struct alignas(128) TCallSlot {
  std::atomic<uint32_t> InFlight{0};
};
TCallSlot g_callSlots[kCallSlots];
std::atomic<uint32_t> g_nextCallSlot{0};
// This thread's slot + 1 (0: none yet), the depth of its nested export calls, whether its
// outer call is late, whether that call names a source, and whether it has held the API lock or
// found a source yet. In the static TLS block (initial-exec): a library loaded with dlopen
// otherwise gets a block allocated per thread, which outlives an unload in every thread that
// touched it and which the leak checker's walk over the threads at exit trips over.
[[gnu::tls_model("initial-exec")]] thread_local uint32_t tCallSlot = 0;
[[gnu::tls_model("initial-exec")]] thread_local int tExportDepth = 0;
[[gnu::tls_model("initial-exec")]] thread_local bool tLateCall = false;
[[gnu::tls_model("initial-exec")]] thread_local bool tCallNamesSource = false;
[[gnu::tls_model("initial-exec")]] thread_local bool tCallHoldsSomething = false;

TCallSlot& MyCallSlot() {
  if (tCallSlot == 0) tCallSlot = g_nextCallSlot.fetch_add(1, std::memory_order_relaxed) % kCallSlots + 1;
  return g_callSlots[tCallSlot - 1];
}

// The slots the unload has seen empty since its mark: a call that raises such a slot's count
// later reads the mark and turns late, so the slot holds no call the unload must wait for,
// however often late calls make it count for a moment afterwards. Waiting instead for one look
// at which every slot is empty at once lets threads that keep calling hold the unload up for
// as long as they call. Only the unload's thread touches it.
struct TSlotsSeenEmpty {
  bool Seen[kCallSlots] = {};
  // True when every slot has been seen empty, this look included.
  bool Look() {
    bool all = true;
    for (int i = 0; i < kCallSlots; ++i) {
      if (!Seen[i]) Seen[i] = g_callSlots[i].InFlight.load(std::memory_order_seq_cst) == 0;
      all = all && Seen[i];
    }
    return all;
  }
};
}  // namespace

// Why no call is missed and none is let in late, without a lock on either side (the Dekker
// pattern): a call first counts itself on its slot, then reads the unload's flag; the unload
// first sets the flag, then reads the slots. All four are sequentially consistent, so they
// fall in one order that every thread sees. If the call's count comes before the flag in it,
// the unload's reading of the slots, which follows its flag, sees the count and waits for the
// call; otherwise the call's reading of the flag, which follows its count, sees the flag and the
// call turns late. A weaker order on either side would let both miss each other (each store
// still sitting in its core's store buffer while the other side reads). The end of a call
// gives its count back with release (and under the unload's wait lock once the unload began),
// so what the call did happens before the unload goes on past it.
TExportCall::TExportCall(bool namesSource) {
  if (tExportDepth++ > 0) {
    FLate = tLateCall;
    return;
  }
  FOuter = true;
  tCallNamesSource = namesSource;
  tCallHoldsSomething = false;
  TCallSlot& slot = MyCallSlot();
  slot.InFlight.fetch_add(1, std::memory_order_seq_cst);
  if (g_unloading.load(std::memory_order_seq_cst)) {
    slot.InFlight.fetch_sub(1, std::memory_order_release);
    FLate = tLateCall = true;
  }
}

TExportCall::~TExportCall() {
  --tExportDepth;
  if (!FOuter) return;
  // A call that gave up waiting for the API lock turned late on its way, and is counted still.
  tLateCall = false;
  if (FLate) return;
  TCallSlot& slot = g_callSlots[tCallSlot - 1];
  if (!g_unloading.load(std::memory_order_relaxed) || !g_outside) {
    slot.InFlight.fetch_sub(1, std::memory_order_release);
    return;
  }
  // Under the lock the unload waits with: it sees the count drop only after this call let go
  // of the lock, and then frees it.
  std::lock_guard lock(g_outside->Lock);
  slot.InFlight.fetch_sub(1, std::memory_order_release);
  g_outside->Ended.notify_all();
}

void BeginUnload() { g_unloading.store(true, std::memory_order_seq_cst); }

void NoteCallFoundSource() { tCallHoldsSomething = true; }

bool UnloadBegun() { return g_unloading.load(); }

bool InLateCall() { return tLateCall; }

bool WaitForExportCalls(uint32_t boundMs, const std::function<bool()>& pastBound) {
  TSlotsSeenEmpty slots;
  if (!g_outside) return slots.Look();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  bool bounded = true;
  std::unique_lock lock(g_outside->Lock);
  // A late call counts for a moment without waking this wait, and a call that read the flag
  // unset just before it was set gives its count back without waking it: looked at again every
  // 20 ms.
  while (!slots.Look()) {
    const auto now = std::chrono::steady_clock::now();
    if (bounded && now >= deadline) {
      // Asked without the lock: a call's end takes it.
      lock.unlock();
      if (!pastBound()) return false;
      lock.lock();
      bounded = false;
      continue;
    }
    const auto left = bounded ? deadline - now : std::chrono::steady_clock::duration::max();
    g_outside->Ended.wait_for(lock, std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
  }
  return true;
}

void InitApiLock() {
  g_unloading = false;
  if (!g_apiLock) g_apiLock = new std::recursive_timed_mutex;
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
  if (tLateCall || !g_apiLock) return;
  // A call on a source that still waits for the lock when the unload begins, holding nothing
  // it would have to use without the lock, goes on at once as a late call: it would only find no
  // source once its turn came, and hundreds of such turns, each waiting for a processor that
  // the threads which keep calling fill, hold the unload up for long. The library's own calls,
  // and a call that holds something (a fetch's source), wait for their turn.
  const bool mayGiveUp = tExportDepth > 0 && tCallNamesSource && !tCallHoldsSomething;
  if (!mayGiveUp) {
    g_apiLock->lock();
  } else if (!g_apiLock->try_lock()) {
    // Against the system clock, the one whose timed wait every checker knows: a clock set back
    // only makes the look come later, the lock is taken when free all the same.
    while (!g_apiLock->try_lock_until(std::chrono::system_clock::now() + kUnloadLook)) {
      if (g_unloading.load(std::memory_order_relaxed)) {
        tLateCall = true;
        return;
      }
    }
  }
  tCallHoldsSomething = true;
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
