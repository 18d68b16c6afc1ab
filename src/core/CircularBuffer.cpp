#include "core/CircularBuffer.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "core/LogUnit.h"
#include "core/SysHelpers.h"
#include "platform/Clock.h"
#include "platform/PageMemory.h"

namespace qv {

namespace {
constexpr uint8_t kFrameEndBD = 0xBD;
constexpr uint8_t kFrameEndBF = 0xBF;
constexpr uint32_t kMaxStringRead = 65535;

bool IsFrameEnd(uint8_t b) { return b == kFrameEndBD || b == kFrameEndBF; }

std::string Hex8(uint32_t v) {
  char text[8];
  for (int i = 7; i >= 0; --i, v >>= 4) text[i] = "0123456789ABCDEF"[v & 0xF];
  return std::string(text, 8);
}
}  // namespace

// Takes the ring's lock when it has one.
class TCircularBuffer::Guard {
 public:
  explicit Guard(TCircularBuffer& ring) : FLock(ring.FLock.get()) {
    if (FLock) FLock->lock();
  }
  ~Guard() {
    if (FLock) FLock->unlock();
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  std::recursive_mutex* FLock;
};

// Takes the writer's lock when the ring has locks.
class TCircularBuffer::WriteGuard {
 public:
  explicit WriteGuard(TCircularBuffer& ring) : FLock(ring.FWriteLock.get()) {
    if (FLock) FLock->lock();
  }
  ~WriteGuard() {
    if (FLock) FLock->unlock();
  }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;

 private:
  std::mutex* FLock;
};

void TCircularBuffer::PagesFree::operator()(uint8_t* p) const { FreePages(p, Size); }

namespace {
uint8_t* AllocateRing(uint32_t size) {
  if (size == 0 || (size & (size - 1)) != 0 || size > (1u << 31))
    throw std::invalid_argument("CircularBuffer size " + std::to_string(size) + " is not a power of two up to 2^31");
  return static_cast<uint8_t*>(AllocatePages(size));
}
}  // namespace

TCircularBuffer::TCircularBuffer(int loggerNo, uint32_t bufferSize, TQV_Event* event, bool useLock)
    : FLoggerNo(loggerNo),
      FSize(bufferSize),
      FMask(bufferSize - 1),
      FBytes(AllocateRing(bufferSize), PagesFree{bufferSize}),
      FEvent(event),
      FLock(useLock ? std::make_unique<std::recursive_mutex>() : nullptr),
      FWriteLock(useLock ? std::make_unique<std::mutex>() : nullptr) {
  Log(FLoggerNo, "CircularBuffer.Create BufferSize=" + std::to_string(bufferSize) + "=0x" + Hex8(bufferSize));
}

TCircularBuffer::~TCircularBuffer() = default;

void TCircularBuffer::Lock() {
  if (FLock) FLock->lock();
}

void TCircularBuffer::Unlock() {
  if (FLock) FLock->unlock();
}

uint32_t TCircularBuffer::GetAmount() const {
  // The read position first: it never passes a write position read after it, so the
  // difference cannot come out negative.
  const uint32_t r = FReadPos.load(std::memory_order_acquire);
  const uint32_t w = FWritePos.load(std::memory_order_acquire);
  const uint32_t amount = w - r;
  return amount > FSize ? 0 : amount;
}

// FLock held: the read position is ours.
uint32_t TCircularBuffer::AmountLocked() const {
  return FWritePos.load(std::memory_order_acquire) - FReadPos.load(std::memory_order_relaxed);
}

bool TCircularBuffer::TakeBufferCleared() {
  Guard g(*this);
  const bool was = FBufferCleared;
  FBufferCleared = false;
  return was;
}

void TCircularBuffer::CopyOut(uint32_t from, uint8_t* dest, uint32_t n) const {
  from &= FMask;
  const uint32_t first = std::min(n, FSize - from);
  std::memcpy(dest, FBytes.get() + from, first);
  if (n > first) std::memcpy(dest + first, FBytes.get(), n - first);
}

// FLock held. Whether n bytes can be delivered; amount receives what is stored. A reader that
// finds too little resets the event and then looks at the write position once more: a write
// published before the reset is seen here, and one published after it sets the event again
// (the write's store and the event's check, and the reset and this load, are sequentially
// consistent), so a reader that goes on to wait cannot miss its wake-up.
bool TCircularBuffer::DeliverableLocked(uint32_t n, const char* caller, uint32_t& amount) {
  amount = AmountLocked();
  if (FBufferCleared) {
    if (IsLogOpen(FLoggerNo)) Log(FLoggerNo, std::string("CircularBuffer.") + caller + " nichts liefern, BufferCleared");
    if (FEvent && FResetEventWhenEmpty.load(std::memory_order_relaxed)) FEvent->ResetEvent();
    return false;
  }
  if (amount >= n) return true;
  if (!FEvent || !FResetEventWhenEmpty.load(std::memory_order_relaxed)) return false;
  FEvent->ResetEvent();
  amount = FWritePos.load(std::memory_order_seq_cst) - FReadPos.load(std::memory_order_relaxed);
  return amount >= n;
}

// FLock held. Gives n of amount bytes back to the writer, after they were copied out. The
// level is looked at here: it only grows between two reads, so amount is the peak since the
// last one.
void TCircularBuffer::ReleaseLocked(uint32_t amount, uint32_t n) {
  FFillLevel.SetLevel(amount);
  FReadPos.store(FReadPos.load(std::memory_order_relaxed) + n, std::memory_order_release);
  FFillLevel.SetLevel(amount - n);
}

// FLock held.
bool TCircularBuffer::PeekLocked(uint8_t* dest, uint32_t n, const char* caller) {
  uint32_t amount;
  if (!DeliverableLocked(n, caller, amount)) return false;
  CopyOut(FReadPos.load(std::memory_order_relaxed), dest, n);
  FClearCountAtPeek = FClearCount;
  return true;
}

bool TCircularBuffer::PeekChar(uint8_t& c) {
  Guard g(*this);
  return PeekLocked(&c, 1, "PeekChar");
}

std::string& TCircularBuffer::PeekAnsiString(std::string& s, uint32_t n) {
  s.clear();
  if (n == 0) return s;
  Guard g(*this);
  uint32_t amount;
  if (!DeliverableLocked(n, "PeekAnsiString", amount)) return s;
  s.resize(n);
  CopyOut(FReadPos.load(std::memory_order_relaxed), reinterpret_cast<uint8_t*>(s.data()), n);
  FClearCountAtPeek = FClearCount;
  return s;
}

bool TCircularBuffer::Peek(uint8_t* dest, uint32_t n) {
  if (n == 0 || !dest) return false;
  Guard g(*this);
  return PeekLocked(dest, n, "PeekAnsiString");
}

bool TCircularBuffer::Consume(uint32_t n) {
  Guard g(*this);
  const uint32_t amount = AmountLocked();
  if (amount < n || FClearCountAtPeek != FClearCount) return false;
  ReleaseLocked(amount, n);
  return true;
}

std::string& TCircularBuffer::ReadAnsiString(std::string& s, uint32_t n) {
  n = std::min(n, kMaxStringRead);
  s.resize(n);  // before anything is consumed: this may allocate, and so throw
  if (n == 0 || !ReadOut(reinterpret_cast<uint8_t*>(s.data()), n, "PeekAnsiString")) s.clear();
  return s;
}

bool TCircularBuffer::Read(uint8_t* dest, uint32_t n) {
  if (n == 0 || !dest) return false;
  return ReadOut(dest, n, "PeekAnsiString");
}

bool TCircularBuffer::ReadOut(uint8_t* dest, uint32_t n, const char* caller) {
  Guard g(*this);
  uint32_t amount;
  if (!DeliverableLocked(n, caller, amount)) return false;
  CopyOut(FReadPos.load(std::memory_order_relaxed), dest, n);
  ReleaseLocked(amount, n);
  return true;
}

// FWriteLock held (or no locks at all). The copy goes into space no reader looks at; the store
// of the new position publishes it, and then the event is set.
bool TCircularBuffer::WritePlain(const uint8_t* data, uint32_t count) {
  const uint32_t w = FWritePos.load(std::memory_order_relaxed);
  // Acquire: the reader has finished copying out the bytes it gave back.
  const uint32_t r = FReadPos.load(std::memory_order_acquire);
  if (count > FSize - (w - r)) return false;
  const uint32_t at = w & FMask;
  const uint32_t first = std::min(count, FSize - at);
  std::memcpy(FBytes.get() + at, data, first);
  if (count > first) std::memcpy(FBytes.get(), data + first, count - first);
  FLastWriteUs.store(PlatformRealtimeCoarseUs(), std::memory_order_relaxed);
  FWritePos.store(w + count, std::memory_order_seq_cst);
  if (FEvent) FEvent->SetEvent();
  return true;
}

namespace {
// The 1-based range [start, start + count) must lie inside data.
bool RangeInside(std::string_view data, uint32_t start, uint32_t count) {
  return start >= 1 && static_cast<uint64_t>(start) - 1 + count <= data.size();
}
const uint8_t* Bytes(std::string_view data, uint32_t start) {
  return reinterpret_cast<const uint8_t*>(data.data()) + (start - 1);
}
}  // namespace

bool TCircularBuffer::WriteAnsiIntern(std::string_view data, uint32_t start, uint32_t count) {
  if (count == 0) return true;
  if (!RangeInside(data, start, count)) return false;
  WriteGuard w(*this);
  try {
    return WritePlain(Bytes(data, start), count);
  } catch (const std::exception& e) {
    LogException(FLoggerNo, "TCircularBuffer.WriteAnsiIntern failed", e);
    throw;
  }
}

bool TCircularBuffer::WriteAnsiString(std::string_view data, uint32_t start, uint32_t count) {
  if (start == 0 || count == 0 || !RangeInside(data, start, count)) return false;
  WriteGuard w(*this);
  try {
    if (FPendingInsert.empty()) return WritePlain(Bytes(data, start), count);
    Guard g(*this);
    return WriteWithPending(Bytes(data, start), count);
  } catch (const std::exception& e) {
    LogException(FLoggerNo, "TCircularBuffer.WriteAnsiString failed", e);
    throw;
  }
}

// Both locks held and a frame waiting: it goes in behind the first frame end of this write, or
// first of all when the ring is empty.
bool TCircularBuffer::WriteWithPending(const uint8_t* bytes, uint32_t count) {
  const auto pending = reinterpret_cast<const uint8_t*>(FPendingInsert.data());
  const auto pendingSize = static_cast<uint32_t>(FPendingInsert.size());
  const uint32_t amount = AmountLocked();
  if (amount == 0) {
    if (!WritePlain(pending, pendingSize)) return false;
    FPendingInsert.clear();
    return WritePlain(bytes, count);
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (!IsFrameEnd(bytes[i])) continue;
    if (static_cast<uint64_t>(count) + pendingSize > FSize - amount) return false;
    WritePlain(bytes, i + 1);
    WritePlain(pending, pendingSize);
    FPendingInsert.clear();
    const uint32_t rest = count - i - 1;
    return rest == 0 || WritePlain(bytes + i + 1, rest);
  }
  return WritePlain(bytes, count);
}

bool TCircularBuffer::InsertAnsiString(std::string_view s) {
  WriteGuard w(*this);
  Guard g(*this);
  try {
    return InsertLocked(s);
  } catch (const std::exception& e) {
    LogException(FLoggerNo, "TCircularBuffer.InsertAnsiString failed", e);
    throw;
  }
}

// Both locks held: neither the write nor the read position moves meanwhile.
bool TCircularBuffer::InsertLocked(std::string_view s) {
  const uint32_t amount = AmountLocked();
  // Frames still waiting count as stored: otherwise they could pile up beyond the ring's size,
  // and the write that must place them would never fit again.
  if (static_cast<uint64_t>(s.size()) + FPendingInsert.size() > FSize - amount) return false;
  if (s.empty()) return true;
  // Behind frames that still wait, never before them.
  if (!FPendingInsert.empty()) {
    FPendingInsert.append(s);
    return true;
  }
  const auto frame = reinterpret_cast<const uint8_t*>(s.data());
  const auto frameSize = static_cast<uint32_t>(s.size());
  if (amount == 0 || FNoEOL.load(std::memory_order_relaxed)) return WritePlain(frame, frameSize);

  // Distance back from the write position to the last frame end; 0 when there is none.
  const uint32_t w = FWritePos.load(std::memory_order_relaxed);
  uint32_t back = 0;
  for (uint32_t k = 1; k <= amount; ++k) {
    if (IsFrameEnd(FBytes[(w - k) & FMask])) {
      back = k;
      break;
    }
  }
  if (back == 0) {
    FPendingInsert.append(s);
    return true;
  }
  if (back == 1) return WritePlain(frame, frameSize);

  // Take out the start of the frame now being received, put the inserted frame in its place,
  // and put the taken bytes back behind it. No reader looks meanwhile (FLock).
  const uint32_t tailSize = back - 1;
  std::string tail(tailSize, '\0');
  CopyOut(w - tailSize, reinterpret_cast<uint8_t*>(tail.data()), tailSize);
  FWritePos.store(w - tailSize, std::memory_order_relaxed);
  WritePlain(frame, frameSize);
  return WritePlain(reinterpret_cast<const uint8_t*>(tail.data()), tailSize);
}

// FLock held. Everything published so far is dropped by moving the read position up to it; a
// write that is being copied meanwhile stays. The event is reset first, so that such a write
// sets it again when it is published.
void TCircularBuffer::ClearLocked() {
  if (FEvent && FResetEventWhenEmpty.load(std::memory_order_relaxed)) FEvent->ResetEvent();
  const uint32_t w = FWritePos.load(std::memory_order_seq_cst);
  const uint32_t amount = w - FReadPos.load(std::memory_order_relaxed);
  FReadPos.store(w, std::memory_order_release);
  ++FClearCount;
  if (amount > 0) {
    FBufferCleared = true;
    Log(FLoggerNo, "CircularBuffer.Clear: set BufferCleared");
  } else if (!FBufferCleared) {
    Log(FLoggerNo, "CircularBuffer.Clear: without set BufferCleared");
  }
  FFillLevel.SetLevel(0);
}

void TCircularBuffer::Clear() {
  Guard g(*this);
  ClearLocked();
}

void TCircularBuffer::ClearAfterOverflow() {
  Guard g(*this);
  FFillLevel.AddOverflow();
  ClearLocked();
}

void TCircularBuffer::SetReceivedDataIgnored() {
  Guard g(*this);
  if (!FBufferCleared) Log(FLoggerNo, "CircularBuffer.SetReceivedDataIgnored: set BufferCleared");
  FBufferCleared = true;
  ++FClearCount;
}

void TCircularBuffer::SetNoEOL() {
  Log(FLoggerNo, "CircularBuffer.SetNoEOL");
  FNoEOL = true;
}

void TCircularBuffer::SetResetEventWhenEmpty(bool on) { FResetEventWhenEmpty = on; }

TQV_FillLevel TCircularBuffer::GetFillLevel() {
  Guard g(*this);
  FFillLevel.SetLevel(AmountLocked());
  return FFillLevel;
}

TQV_FillLevel TCircularBuffer::TakeFillLevel() {
  Guard g(*this);
  FFillLevel.SetLevel(AmountLocked());
  TQV_FillLevel level = FFillLevel;
  FFillLevel.Changed = false;
  return level;
}

double TCircularBuffer::LastWriteTime() {
  const int64_t at = FLastWriteUs.load(std::memory_order_relaxed);
  if (at == 0) return 0.0;
  return Now() - MsToDateTime((GetMicroseconds() - at) / 1000);
}

std::string TCircularBuffer::PendingInsert() {
  WriteGuard w(*this);
  return FPendingInsert;
}

}  // namespace qv
