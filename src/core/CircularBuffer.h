// The byte ring between a transport thread, which writes bytes in (and may slip synthesised
// frames in between complete frames), and the report reader, which peeks, reads and consumes
// them. It signals arrival through an event, keeps its fill level, and carries a "cleared"
// flag that tells the reader that bytes were thrown away.
//
// One writer thread writes without the ring's lock: it copies into free space and publishes its
// new write position. Readers hold the ring's lock, so a peek and the consume that follows it
// (or Lock/Unlock around both) see one consistent ring, and give the space back after copying
// out. Insertions, and a write while an inserted frame waits, take the writer's lock and then
// the ring's lock. Never write or insert while holding the ring's lock (Lock).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/QV_CommonTypes.h"

namespace qv {

class TCircularBuffer {
 public:
  // bufferSize must be a power of two no larger than 2^31 (positions are masked, never
  // divided); anything else throws std::invalid_argument. The event is not owned and may be
  // null. Without a lock the caller serialises every call.
  TCircularBuffer(int loggerNo, uint32_t bufferSize, TQV_Event* event, bool useLock);
  ~TCircularBuffer();
  TCircularBuffer(const TCircularBuffer&) = delete;
  TCircularBuffer& operator=(const TCircularBuffer&) = delete;

  uint32_t BufferSize() const { return FSize; }
  // Without a lock: a snapshot that the writer may raise at once.
  uint32_t GetAmount() const;
  uint32_t GetFreeAmount() const { return FSize - GetAmount(); }

  // The cleared flag's value; clears it.
  bool TakeBufferCleared();

  // Hold the ring across a peek and the consume that follows it. Re-entrant. The writer does
  // not wait for it; clears and insertions do.
  void Lock();
  void Unlock();

  // The byte at the read index, not consumed. False when the ring is empty or cleared.
  bool PeekChar(uint8_t& c);
  // n bytes from the read index, not consumed; empty when fewer are stored or the ring is
  // cleared. Assigning into the caller's string reuses its capacity.
  std::string& PeekAnsiString(std::string& s, uint32_t n);
  // The same into a caller's array of at least n bytes; false when nothing was delivered.
  bool Peek(uint8_t* dest, uint32_t n);
  // Drops n bytes; false (and nothing dropped) when fewer are stored, or when the ring was
  // cleared (or its data set to be ignored) since the last peek that delivered: the bytes now
  // behind the read index are not the ones that peek saw.
  bool Consume(uint32_t n);
  // Peek and consume of at most 65535 bytes as one step; a larger n is cut to 65535, so what
  // is consumed is always what is delivered.
  std::string& ReadAnsiString(std::string& s, uint32_t n);
  bool Read(uint8_t* dest, uint32_t n);

  // The plain write of count bytes of data from the 1-based position start. False, with
  // nothing written, when they do not fit or the range lies outside data.
  bool WriteAnsiIntern(std::string_view data, uint32_t start, uint32_t count);
  // The write that also places a pending inserted frame behind the first frame end in data.
  bool WriteAnsiString(std::string_view data, uint32_t start, uint32_t count);
  bool WriteString(std::string_view s) {
    return WriteAnsiString(s, 1, static_cast<uint32_t>(std::min<size_t>(s.size(), UINT32_MAX)));
  }
  // Puts a complete frame behind the last complete frame in the ring. When the ring holds no
  // frame end yet, the frame waits for the next write that brings one (true is returned).
  // False when it does not fit.
  bool InsertAnsiString(std::string_view s);

  void Clear();
  void ClearAfterOverflow();
  void SetReceivedDataIgnored();
  // For streams of binary records rather than frames: insertions simply append. Called
  // before data flows; never undone.
  void SetNoEOL();

  // Whether an empty peek resets the event (the owning device copies its auto-reset setting).
  void SetResetEventWhenEmpty(bool on);
  // Current is the amount now; the peak is the highest amount a reader, a clear or this call
  // found (the amount only grows between two reads, so that is the peak up to the last look).
  TQV_FillLevel GetFillLevel();
  // The fill level, with its Changed flag cleared afterwards.
  TQV_FillLevel TakeFillLevel();
  // Local date-time of the last successful write (to the kernel's tick); 0 before the first.
  double LastWriteTime();
  std::string PendingInsert();

 private:
  class Guard;
  class WriteGuard;
  struct PagesFree {
    uint32_t Size;
    void operator()(uint8_t* p) const;
  };
  bool DeliverableLocked(uint32_t n, const char* caller, uint32_t& amount);
  bool PeekLocked(uint8_t* dest, uint32_t n, const char* caller);
  bool ReadOut(uint8_t* dest, uint32_t n, const char* caller);
  void CopyOut(uint32_t from, uint8_t* dest, uint32_t n) const;
  void ReleaseLocked(uint32_t amount, uint32_t n);
  bool WritePlain(const uint8_t* data, uint32_t count);
  bool WriteWithPending(const uint8_t* bytes, uint32_t count);
  bool InsertLocked(std::string_view s);
  void ClearLocked();
  uint32_t AmountLocked() const;

  // Cache-line size assumed for keeping the writer's and the readers' positions apart.
  static constexpr size_t kLine = 64;

  const int FLoggerNo;
  const uint32_t FSize;
  const uint32_t FMask;
  // Whole pages of their own: an opening's ring goes back to the system at its close.
  const std::unique_ptr<uint8_t[], PagesFree> FBytes;
  TQV_Event* const FEvent;                               // not owned
  // Null for a ring without lock. The writer's lock is held by every write; nothing but an
  // insertion competes for it. Order: FWriteLock, then FLock.
  const std::unique_ptr<std::recursive_mutex> FLock;
  const std::unique_ptr<std::mutex> FWriteLock;

  // Written by the writer only (moved back by an insertion, which holds both locks); read by
  // everyone. Bytes below it (from the read position) are complete.
  alignas(kLine) std::atomic<uint32_t> FWritePos{0};
  std::atomic<int64_t> FLastWriteUs{0};  // wall clock of the last write; 0 before the first
  std::string FPendingInsert;            // under FWriteLock

  // Written under FLock only; read by the writer to find the free space. Space below it is the
  // writer's again: the reader has copied those bytes out before it moves the position.
  alignas(kLine) std::atomic<uint32_t> FReadPos{0};
  // Everything below is under FLock.
  TQV_FillLevel FFillLevel;
  bool FBufferCleared = false;
  // Clears counted, and their count when a peek last delivered; Consume compares the two.
  uint32_t FClearCount = 0;
  uint32_t FClearCountAtPeek = 0;
  std::atomic<bool> FResetEventWhenEmpty{true};
  std::atomic<bool> FNoEOL{false};
};

}  // namespace qv
