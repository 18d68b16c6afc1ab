#include "api/ReportOrders.h"

#include <exception>
#include <mutex>
#include <string>
#include <type_traits>

#include "api/ExportTexts.h"
#include "qv_multisource.h"
#include "api/QV_Source.h"
#include "api/SourceDirectory.h"
#include "core/LogUnit.h"
#include "platform/Thread.h"

namespace qv {

static_assert(std::is_trivially_destructible_v<TOrderTable>);

// A claim reads down to the lowest free entry and tries to take only that one: passing entries
// held by other calls leaves their lines unwritten. (Reading the entries a block at a time,
// without waiting for each, measured slower: it reads the lines of calls above its own too, and
// every such read is a line that call must win back for its next write.)
int TOrderTable::Claim() noexcept {
  for (int i = 0; i < CmaxOrder; ++i) {
    std::atomic<bool>& taken = FEntries[i].Taken;
    bool expected = false;
    if (!taken.load(std::memory_order_relaxed) &&
        taken.compare_exchange_strong(expected, true, std::memory_order_acquire, std::memory_order_relaxed))
      return i;
  }
  return -1;
}

void TOrderTable::Release(int entry) noexcept {
  if (entry >= 0 && entry < CmaxOrder) FEntries[entry].Taken.store(false, std::memory_order_release);
}

int TOrderTable::InUse() const noexcept {
  int n = 0;
  for (const TEntry& e : FEntries) n += e.Taken.load(std::memory_order_relaxed) ? 1 : 0;
  return n;
}

void TOrderTable::ReleaseAll() noexcept {
  for (TEntry& e : FEntries) e.Taken.store(false, std::memory_order_release);
}

namespace {

constinit TOrderTable g_textTable{};
constinit TOrderTable g_structTable{};

// After the fetch lock is left: a close that a fatal error of this fetch left to it (a command
// held the command lock, which comes before the fetch lock).
class TFatalCloseAfterFetch {
 public:
  explicit TFatalCloseAfterFetch(TSourceItem& source) : FSource(source) {}
  ~TFatalCloseAfterFetch() { FSource.FinishFatalClose(); }
  TFatalCloseAfterFetch(const TFatalCloseAfterFetch&) = delete;
  TFatalCloseAfterFetch& operator=(const TFatalCloseAfterFetch&) = delete;

 private:
  TSourceItem& FSource;
};

// Holds a source's order and a table entry for one call and gives both back at its end, also
// when the fetch raised. The order is claimed first: a call refused on a busy source then never
// holds an entry while it logs, so crowds polling one source leave the table to the others.
class TOrderClaim {
 public:
  TOrderClaim(std::atomic<bool>& flag, TOrderTable& table) : FFlag(flag), FTable(table) {}
  ~TOrderClaim() {
    if (FEntry >= 0) FTable.Release(FEntry);
    if (FOwnsOrder) FFlag.store(false, std::memory_order_release);
  }
  TOrderClaim(const TOrderClaim&) = delete;
  TOrderClaim& operator=(const TOrderClaim&) = delete;
  bool ClaimEntry() { return (FEntry = FTable.Claim()) >= 0; }
  bool ClaimOrder() { return FOwnsOrder = !FFlag.exchange(true, std::memory_order_acquire); }
  int EntryNumber() const { return FEntry + 1; }

 private:
  std::atomic<bool>& FFlag;
  TOrderTable& FTable;
  int FEntry = -1;
  bool FOwnsOrder = false;
};

}  // namespace

int RunReportOrder(int sourceId, char* buffer, size_t size, int64_t* time) {
  TSourceItem* source = FindPublishedSource(sourceId);
  if (!source) {
    CopyToCallerBuffer(buffer, size, SourceIdNotFoundText(sourceId));
    return QV_Result_SourceNotFound;
  }
  auto& orders = source->Orders();
  TOrderClaim claim(orders.TextClaimed, g_textTable);
  // The answers of a refused call: an empty text and Ok.
  auto refused = [&] {
    CopyToCallerBuffer(buffer, size, {});
    return QV_Result_Ok;
  };
  if (!claim.ClaimOrder()) {
    LogError(source->MainLogger(), "GetReportEx is running yet");
    return refused();
  }
  if (!claim.ClaimEntry()) {
    LogError(source->MainLogger(), "GetReportEx OrderCount = CmaxOrder " + std::to_string(CmaxOrder));
    return refused();
  }
  TGetReportItem& mine = orders.Text;
  mine.CallerThread = PlatformCurrentThreadId();
  mine.SourceID = sourceId;
  mine.Source = source;
  mine.TimeValue = -1;
  mine.Result = QV_No_Err;
  mine.State.store(osNew, std::memory_order_release);
  try {
    const TFatalCloseAfterFetch close(*source);
    std::lock_guard fetch(source->FetchLock());
    source->ExecuteReportOrder(mine);
  } catch (const std::exception& e) {
    mine.State.store(osToBeFreed, std::memory_order_release);
    if (source->HasDevice()) {
      LogException(source->MainLogger(),
                   "Multi_GetReportEx Exception bei GetReport: i=" + std::to_string(claim.EntryNumber()) +
                       ", count=" + std::to_string(g_textTable.InUse()),
                   e);
      CopyToCallerBuffer(buffer, size, {});
      return QV_Result_Exception;
    }
    LogError(source->MainLogger(),
             "Multi_GetReportEx ignore exception(connection closed): " + DemangledClassName(e) + " " + e.what());
    return refused();
  }
  int result = ErrorToResultCode(mine.Result);
  if (CopyToCallerBuffer(buffer, size, mine.ReportText) && result == QV_Result_Ok) result = QV_Result_BufferTooSmall;
  if (time) *time = mine.TimeValue;
  mine.State.store(osToBeFreed, std::memory_order_release);
  return result;
}

void GetReportStructOrder(int sourceId, TQV_ReportStruct& record) {
  record.Clear();
  TSourceItem* source = FindPublishedSource(sourceId);
  if (!source) {
    record.SetError(QV_Err_SourceNotFound, SourceIdNotFoundText(sourceId));
    return;
  }
  auto& orders = source->Orders();
  TOrderClaim claim(orders.StructClaimed, g_structTable);
  if (!claim.ClaimOrder()) {
    LogError(source->MainLogger(), "Multi_GetReportStruct is running yet");
    return;
  }
  if (!claim.ClaimEntry()) {
    LogError(source->MainLogger(), "Multi_GetReportStruct OrderCount=CmaxOrder=" + std::to_string(CmaxOrder));
    return;
  }
  TGetReportItemStruct& mine = orders.Struct;
  mine.CallerThread = PlatformCurrentThreadId();
  mine.SourceID = sourceId;
  mine.Source = source;
  mine.State.store(osNew, std::memory_order_release);
  mine.Report.Clear();
  try {
    const TFatalCloseAfterFetch close(*source);
    std::lock_guard fetch(source->FetchLock());
    source->GetReportStruct(mine);
  } catch (const std::exception& e) {
    if (source->HasDevice()) {
      LogException(source->MainLogger(),
                   "Multi_GetReportStruct Exception bei GetReportStruct: i=" + std::to_string(claim.EntryNumber()) +
                       ", count=" + std::to_string(g_structTable.InUse()),
                   e);
      record.SetError(QV_Err_Exception, e.what());
    } else {
      LogError(source->MainLogger(),
               "Multi_GetReportStruct ignore exception(connection closed): " + DemangledClassName(e) + " " + e.what());
    }
    mine.State.store(osToBeFreed, std::memory_order_release);
    return;
  }
  record = mine.Report;
  mine.State.store(osToBeFreed, std::memory_order_release);
}

void FreeReportOrders() {
  // Orders belong to their sources; only the entry numbers are process-wide.
  g_textTable.ReleaseAll();
  g_structTable.ReleaseAll();
}

}  // namespace qv
