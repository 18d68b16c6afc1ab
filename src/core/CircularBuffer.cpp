#include "core/CircularBuffer.h"

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "core/LogUnit.h"
#include "core/SysHelpers.h"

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

TCircularBuffer::TCircularBuffer(int loggerNo, uint32_t bufferSize, TQV_Event* event, bool useLock)
    : FLoggerNo(loggerNo), FSize(bufferSize), FMask(bufferSize - 1), FEvent(event) {
  if (bufferSize == 0 || (bufferSize & (bufferSize - 1)) != 0)
    throw std::invalid_argument("CircularBuffer size " + std::to_string(bufferSize) + " is not a power of two");
  FBytes = std::make_unique<uint8_t[]>(bufferSize);
  if (useLock) FLock = std::make_unique<std::recursive_mutex>();
  Log(FLoggerNo, "CircularBuffer.Create BufferSize=" + std::to_string(bufferSize) + "=0x" + Hex8(bufferSize));
}

TCircularBuffer::~TCircularBuffer() = default;

void TCircularBuffer::Lock() {
  if (FLock) FLock->lock();
}

void TCircularBuffer::Unlock() {
  if (FLock) FLock->unlock();
}

uint32_t TCircularBuffer::GetAmount() {
  Guard g(*this);
  return FAmount;
}

uint32_t TCircularBuffer::GetFreeAmount() {
  Guard g(*this);
  return FreeLocked();
}

// Lock held.
uint32_t TCircularBuffer::FreeLocked() const { return FSize - FAmount - FHeld.load(); }

// Lock held. Waits until no reader is copying out bytes it consumed. That copy takes no lock,
// so waiting for it under the ring's lock cannot deadlock; false only when it takes longer than
// a second (a copying thread that was stopped).
bool TCircularBuffer::WaitHeldReleasedLocked() {
  if (FHeld.load() == 0) return true;
  // Sequentially consistent with the reader's release in ReadOut: either this sees the bytes
  // released, or the reader sees a waiter and wakes it.
  FHeldWaiters.fetch_add(1);
  bool released;
  {
    std::unique_lock lock(FHeldLock);
    released = FHeldReleased.wait_for(lock, std::chrono::seconds(1), [this] { return FHeld.load() == 0; });
  }
  FHeldWaiters.fetch_sub(1);
  return released;
}

// Lock held. Whether need more bytes fit. Bytes that a reader has consumed but is still copying
// out are free as far as the caller can tell, so a write that fits only with them waits for that
// copy rather than report an overflow that is none.
bool TCircularBuffer::FitsLocked(uint64_t need) {
  if (need > FSize - FAmount) return false;
  if (need <= FreeLocked()) return true;
  return WaitHeldReleasedLocked() && need <= FreeLocked();
}

bool TCircularBuffer::TakeBufferCleared() {
  Guard g(*this);
  const bool was = FBufferCleared;
  FBufferCleared = false;
  return was;
}

void TCircularBuffer::CopyOut(uint32_t from, uint8_t* dest, uint32_t n) const {
  const uint32_t first = std::min(n, FSize - from);
  std::memcpy(dest, FBytes.get() + from, first);
  if (n > first) std::memcpy(dest + first, FBytes.get(), n - first);
}

// Lock held. The emptiness check and the event reset happen under the same lock hold as the
// writer's store-and-set, so a reader that finds too little and then waits cannot miss a write
// that came in between.
bool TCircularBuffer::DeliverableLocked(uint32_t n, const char* caller) {
  if (FAmount >= n && !FBufferCleared) return true;
  if (FBufferCleared && IsLogOpen(FLoggerNo))
    Log(FLoggerNo, std::string("CircularBuffer.") + caller + " nichts liefern, BufferCleared");
  if (FEvent && FResetEventWhenEmpty) FEvent->ResetEvent();
  return false;
}

// Lock held.
bool TCircularBuffer::PeekLocked(uint8_t* dest, uint32_t n, const char* caller) {
  if (!DeliverableLocked(n, caller)) return false;
  CopyOut(FReadIndex, dest, n);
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
  if (!DeliverableLocked(n, "PeekAnsiString")) return s;
  s.resize(n);
  CopyOut(FReadIndex, reinterpret_cast<uint8_t*>(s.data()), n);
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
  if (FAmount < n || FClearCountAtPeek != FClearCount) return false;
  if (!WaitHeldReleasedLocked()) return false;  // held bytes must stay right behind the read index
  FReadIndex = (FReadIndex + n) & FMask;
  FAmount -= n;
  FFillLevel.SetLevel(FAmount);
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

// Peek and consume as one step. The bytes are consumed under the lock and then copied out
// without it, so that the writer can store its next block meanwhile; until the copy is done
// they are held: they lie right behind the read index, no write reaches them, and no other
// reader moves the read index before they are released.
bool TCircularBuffer::ReadOut(uint8_t* dest, uint32_t n, const char* caller) {
  uint32_t from;
  {
    Guard g(*this);
    if (!DeliverableLocked(n, caller)) return false;
    if (!WaitHeldReleasedLocked()) return false;
    from = FReadIndex;
    FReadIndex = (FReadIndex + n) & FMask;
    FAmount -= n;
    FFillLevel.SetLevel(FAmount);
    FHeld.store(n);
  }
  CopyOut(from, dest, n);
  FHeld.store(0);
  if (FHeldWaiters.load() != 0) {
    std::lock_guard lock(FHeldLock);
    FHeldReleased.notify_all();
  }
  return true;
}

// Lock held.
bool TCircularBuffer::WriteLocked(const uint8_t* data, uint32_t count) {
  if (!FitsLocked(count)) return false;
  FLastWriteUs = GetMicroseconds();
  const uint32_t first = std::min(count, FSize - FWriteIndex);
  std::memcpy(FBytes.get() + FWriteIndex, data, first);
  if (count > first) std::memcpy(FBytes.get(), data + first, count - first);
  FWriteIndex = (FWriteIndex + count) & FMask;
  FAmount += count;
  FFillLevel.SetLevel(FAmount);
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
  Guard g(*this);
  try {
    return WriteLocked(Bytes(data, start), count);
  } catch (const std::exception& e) {
    LogException(FLoggerNo, "TCircularBuffer.WriteAnsiIntern failed", e);
    throw;
  }
}

bool TCircularBuffer::WriteAnsiString(std::string_view data, uint32_t start, uint32_t count) {
  if (start == 0 || count == 0 || !RangeInside(data, start, count)) return false;
  Guard g(*this);
  try {
    return WriteAnsiStringLocked(data, start, count);
  } catch (const std::exception& e) {
    LogException(FLoggerNo, "TCircularBuffer.WriteAnsiString failed", e);
    throw;
  }
}

// Lock held; the range is checked.
bool TCircularBuffer::WriteAnsiStringLocked(std::string_view data, uint32_t start, uint32_t count) {
  const uint8_t* bytes = Bytes(data, start);
  if (FPendingInsert.empty()) return WriteLocked(bytes, count);

  const auto pending = reinterpret_cast<const uint8_t*>(FPendingInsert.data());
  const auto pendingSize = static_cast<uint32_t>(FPendingInsert.size());
  if (FAmount == 0) {
    if (!WriteLocked(pending, pendingSize)) return false;
    FPendingInsert.clear();
    return WriteLocked(bytes, count);
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (!IsFrameEnd(bytes[i])) continue;
    if (!FitsLocked(static_cast<uint64_t>(count) + pendingSize)) return false;
    WriteLocked(bytes, i + 1);
    WriteLocked(pending, pendingSize);
    FPendingInsert.clear();
    const uint32_t rest = count - i - 1;
    return rest == 0 || WriteLocked(bytes + i + 1, rest);
  }
  return WriteLocked(bytes, count);
}

bool TCircularBuffer::InsertAnsiString(std::string_view s) {
  Guard g(*this);
  try {
    return InsertLocked(s);
  } catch (const std::exception& e) {
    LogException(FLoggerNo, "TCircularBuffer.InsertAnsiString failed", e);
    throw;
  }
}

// Lock held.
bool TCircularBuffer::InsertLocked(std::string_view s) {
  if (!FitsLocked(s.size())) return false;
  if (s.empty()) return true;
  const auto frame = reinterpret_cast<const uint8_t*>(s.data());
  const auto frameSize = static_cast<uint32_t>(s.size());
  if (FAmount == 0 || FNoEOL) return WriteLocked(frame, frameSize);

  // Distance back from the write index to the last frame end; 0 when there is none.
  uint32_t back = 0;
  for (uint32_t k = 1; k <= FAmount; ++k) {
    if (IsFrameEnd(FBytes[(FWriteIndex - k) & FMask])) {
      back = k;
      break;
    }
  }
  if (back == 0) {
    FPendingInsert.append(s);
    return true;
  }
  if (back == 1) return WriteLocked(frame, frameSize);

  // Take out the start of the frame now being received, put the inserted frame in its place,
  // and put the taken bytes back behind it.
  const uint32_t tailSize = back - 1;
  std::string tail(tailSize, '\0');
  const uint32_t tailStart = (FWriteIndex - tailSize) & FMask;
  for (uint32_t k = 0; k < tailSize; ++k) tail[k] = static_cast<char>(FBytes[(tailStart + k) & FMask]);
  FWriteIndex = tailStart;
  FAmount -= tailSize;
  FFillLevel.SetLevel(FAmount);
  WriteLocked(frame, frameSize);
  return WriteLocked(reinterpret_cast<const uint8_t*>(tail.data()), tailSize);
}

// Lock held.
void TCircularBuffer::ClearLocked() {
  // Empty where the stored bytes began rather than at 0: bytes a reader still copies out lie
  // just behind the read index, and the writes that follow must not run into them.
  FWriteIndex = FReadIndex;
  ++FClearCount;
  if (FAmount > 0) {
    FBufferCleared = true;
    Log(FLoggerNo, "CircularBuffer.Clear: set BufferCleared");
  } else if (!FBufferCleared) {
    Log(FLoggerNo, "CircularBuffer.Clear: without set BufferCleared");
  }
  FAmount = 0;
  FFillLevel.SetLevel(0);
  if (FEvent && FResetEventWhenEmpty) FEvent->ResetEvent();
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
  // Under the lock all the same: cheap, and a late call then cannot race a writer.
  Guard g(*this);
  FNoEOL = true;
}

void TCircularBuffer::SetResetEventWhenEmpty(bool on) {
  Guard g(*this);
  FResetEventWhenEmpty = on;
}

TQV_FillLevel TCircularBuffer::GetFillLevel() {
  Guard g(*this);
  return FFillLevel;
}

TQV_FillLevel TCircularBuffer::TakeFillLevel() {
  Guard g(*this);
  TQV_FillLevel level = FFillLevel;
  FFillLevel.Changed = false;
  return level;
}

double TCircularBuffer::LastWriteTime() {
  Guard g(*this);
  if (FLastWriteUs == 0) return 0.0;
  return Now() - MsToDateTime((GetMicroseconds() - FLastWriteUs) / 1000);
}

std::string TCircularBuffer::PendingInsert() {
  Guard g(*this);
  return FPendingInsert;
}

}  // namespace qv
