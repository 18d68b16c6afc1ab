// Report orders: how the three report exports fetch without the API lock. A call claims its
// source's own order (so a second caller on a busy source is refused at once) and an entry of
// the process-wide table of its kind (so that no more than CmaxOrder fetches run at once), runs
// the fetch holding the source's fetch lock, and gives both back at its end.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qv {

struct TQV_ReportStruct;

// Size of each report-order table.
inline constexpr int CmaxOrder = 100;

// The entries of one table. A call takes the lowest entry it finds free; the entry number and
// the number of entries in use appear only in the log line of a failed fetch.
// Calls on different sources claim and free entries on every fetch: each entry has a cache line
// of its own, so that they write different lines, and the count is worked out only for that log
// line, by looking at every entry. A claim still reads the entries below the one it takes,
// which the calls holding them write on every fetch: with the lowest entry first, fetches on
// different sources cannot be wholly independent. Constant-initialised, so nothing runs before
// load or after unload.
class TOrderTable {
 public:
  // The lowest free entry (0-based), now taken; -1 when all CmaxOrder are taken.
  int Claim() noexcept;
  void Release(int entry) noexcept;
  int InUse() const noexcept;
  void ReleaseAll() noexcept;

 private:
  // 128 bytes: some processors fetch lines in pairs, which would pair neighbouring entries again.
  struct alignas(128) TEntry {
    std::atomic<bool> Taken{false};
  };
  TEntry FEntries[CmaxOrder];
};

// The text order; the result is an export result code (BufferTooSmall when the line was cut),
// the line or error text goes straight into the caller's buffer.
int RunReportOrder(int sourceId, char* buffer, size_t size, int64_t* time);
// The record order; the record comes back whole (byte 1 not yet replaced).
void GetReportStructOrder(int sourceId, TQV_ReportStruct& record);
// Unload: gives back every entry of both tables.
void FreeReportOrders();

}  // namespace qv
