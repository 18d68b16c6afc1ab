// The byte ring between a transport thread, which writes bytes in (and may slip synthesised
// frames in between complete frames), and the report reader, which peeks, reads and consumes
// them. It signals arrival through an event, keeps its fill level, and carries a "cleared"
// flag that tells the reader that bytes were thrown away.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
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
  // bufferSize must be a power of two (indexes are masked, never divided); anything else
  // throws std::invalid_argument. The event is not owned and may be null. Without a lock the
  // caller serialises every call.
  TCircularBuffer(int loggerNo, uint32_t bufferSize, TQV_Event* event, bool useLock);
  ~TCircularBuffer();
  TCircularBuffer(const TCircularBuffer&) = delete;
  TCircularBuffer& operator=(const TCircularBuffer&) = delete;

  uint32_t BufferSize() const { return FSize; }
  uint32_t GetAmount();
  uint32_t GetFreeAmount();

  // The cleared flag's value; clears it.
  bool TakeBufferCleared();

  // Hold the ring across a peek and the consume that follows it. Re-entrant.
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
  TQV_FillLevel GetFillLevel();
  // The fill level, with its Changed flag cleared afterwards.
  TQV_FillLevel TakeFillLevel();
  // Local date-time of the last successful write; 0 before the first.
  double LastWriteTime();
  std::string PendingInsert();

 private:
  class Guard;
  bool DeliverableLocked(uint32_t n, const char* caller);
  bool PeekLocked(uint8_t* dest, uint32_t n, const char* caller);
  bool ReadOut(uint8_t* dest, uint32_t n, const char* caller);
  void CopyOut(uint32_t from, uint8_t* dest, uint32_t n) const;
  uint32_t FreeLocked() const;
  bool FitsLocked(uint64_t need);
  bool WaitHeldReleasedLocked();
  bool WriteLocked(const uint8_t* data, uint32_t count);
  bool WriteAnsiStringLocked(std::string_view data, uint32_t start, uint32_t count);
  bool InsertLocked(std::string_view s);
  void ClearLocked();

  const int FLoggerNo;
  const uint32_t FSize;
  const uint32_t FMask;
  std::unique_ptr<uint8_t[]> FBytes;
  std::unique_ptr<std::recursive_mutex> FLock;  // null for a ring without lock
  TQV_Event* const FEvent;                      // not owned
  // Everything below is under FLock.
  uint32_t FReadIndex = 0;
  uint32_t FWriteIndex = 0;
  uint32_t FAmount = 0;
  // Bytes right behind the read index that a reader has consumed and is still copying out
  // without the lock; writers leave them alone and other readers wait before they move the read
  // index. Set under FLock, cleared by that reader without it. Waiters wait on FHeldReleased
  // (FHeldLock is taken inside FLock and takes nothing inside it).
  std::atomic<uint32_t> FHeld{0};
  std::atomic<uint32_t> FHeldWaiters{0};
  std::mutex FHeldLock;
  std::condition_variable FHeldReleased;
  TQV_FillLevel FFillLevel;
  bool FBufferCleared = false;
  // Clears counted, and their count when a peek last delivered; Consume compares the two.
  uint32_t FClearCount = 0;
  uint32_t FClearCountAtPeek = 0;
  bool FResetEventWhenEmpty = true;
  bool FNoEOL = false;
  std::string FPendingInsert;
  // Wall-clock time of the last write, turned into a local date-time only when asked for:
  // the write path must not pay for a time-zone conversion.
  int64_t FLastWriteUs = 0;
};

}  // namespace qv
