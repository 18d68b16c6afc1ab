// The measuring-data store: archive items collected per minute in memory, each minute written
// as one record into a minute file, and the minute files of an hour merged into the hour's
// archive file, which the TCP report server streams to archive clients.
//
// Files are written only by the store's writer thread, so the report fetch that hands in the
// items never waits for the disk. A write that fails is tried again later and holds up only the
// later writes of its own hour: one hour whose file cannot be written stops no other. Every
// record is written in one piece; a torn tail that a crash left is cut back before the next
// append, and readers drop it, so a record is found whole or not at all. An hour is merged only
// when every minute file of it was read. A lock file with an advisory lock keeps two programs
// off one root: the lock, not the name in the file, tells whether its program still runs.
// Nothing under the root is read as the store's state, cut or deleted before the store holds
// that lock, and the root is read afresh whenever it takes it: until then another program may
// be writing there. The state file written at shutdown is read once and removed before the
// store writes anything, and nothing is cut or deleted on its word. A store with storage off
// stores nothing and keeps no program from storing: it serves an ended hour whose minute files
// are all merged without the lock, and takes the lock only to merge an hour's minute files,
// giving it back at once. It looks an hour up by its files' names, never by listing the root.
// A running minute that no report ends is written shortly after its end, so that no program
// keeps an ended hour in memory for long, however long its source stays silent.
// Whatever keeps the store from starting, or an hour from being merged, is tried again at most
// once per retry time however many readers ask, and they are told the last failure.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/SysHelpers.h"
#include "platform/FileSystem.h"
#include "platform/Thread.h"
#include "tcp_service/TcpProtocol.h"

namespace qv {

inline constexpr std::string_view StoreArchivePrefix = "MeasuringData_Archive\\";
inline constexpr std::string_view StoreCurrentPrefix = "MeasuringData_Current\\";
inline constexpr std::string_view StoreLockFileName = "Measuring Data Write Access is exclusive";
inline constexpr std::string_view StoreSettingsName = "StoreData.ini";
// A record in a file is an archive block of the TCP protocol.
inline constexpr size_t StoreRecordHeaderSize = ArchiveBlockHeaderSize;
// Unwritten data above this is dropped, oldest minute first.
inline constexpr size_t StoreDefaultPendingLimit = 64u << 20;

// Raised by the store's creation without a root.
class EStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TStoreDataRecord {
  TDateTime StartTime = 0;
  TDateTime EndTime = 0;
  std::string Data;  // the items, each a length byte and that many bytes
  // "<start>-<end>" as date and time texts.
  std::string ToText() const;
};

// The record's file form (= the archive block of the TCP protocol).
std::string EncodeStoreRecord(const TStoreDataRecord& record);
// "YYYYMMDD_HHmmss.dat".
std::string MakeStoreFileName(TDateTime t);
// "YYYYMMDD_HHmmss" (character 9 not read); false and 0 for an empty or bad text.
bool StrToStoreTime(std::string_view text, TDateTime& time);
// HOME + "QV"; empty (with an error line on the logger) when HOME is unset, empty or relative.
std::string GetDefaultStoreRoot(int logger);

// Reads one store file record by record as far as it reached when opened: a record that was
// being appended then is read once it is whole, and nothing after that record, so a file that
// grows meanwhile is read as it was. A record that stays cut short, or whose header is not sane
// (a negative length, one beyond the remaining bytes, a time that is not finite), ends the file
// there with an error line; nothing is allocated from a length before it was checked. A read
// that fails ends it too, but is no torn tail: every walk over a store file's records (serving,
// the merge, the append, the start) goes through this reader, so that none takes a failing disk
// for a crash's tail and cuts the records behind it.
class TStoreFileReader {
 public:
  explicit TStoreFileReader(int logger) : FLogger(logger) {}
  // A file that is not there is an error line unless missingIsError is false.
  bool Open(const std::string& name, bool missingIsError = true);
  // Reads a file the caller holds open (the writer's, open for writing), which must outlive
  // the reader.
  void Attach(const TFileHandle& file, const std::string& name);
  // False at the end of the sane records (or on a read error).
  bool Next(TStoreDataRecord& record);
  // As Next, without reading the record's data: its times and length only.
  bool NextHeader(TArchiveBlockHeader& header);
  // Offset after the last record returned.
  uint64_t Position() const { return FPosition; }
  // How far it reads: the length at opening, or the end of the record being appended then.
  uint64_t Length() const { return FLength; }
  // A torn or insane tail was found (or a read failed).
  bool Damaged() const { return FDamaged; }
  // The records end in a tail cut short by the end of the file or not sane, as a crash leaves
  // it: what a writer cuts off. Never after a failed read.
  bool TornTail() const { return FDamaged && FReadError == 0; }
  // What was found and where ("record cut short at offset <n> of <file>"); empty when sane.
  const std::string& DamageText() const { return FDamageText; }
  // Why Open failed, and the errno of a read that failed (0 when none did).
  int OpenError() const { return FOpenError; }
  int ReadError() const { return FReadError; }

 private:
  void Reset(const std::string& name);
  bool Step(TArchiveBlockHeader& header, std::string* data);

  int FLogger;
  std::string FName;
  TFileHandle FFile;
  const TFileHandle* FSource = &FFile;
  uint64_t FLength = 0;
  uint64_t FPosition = 0;
  bool FDamaged = false;
  std::string FDamageText;
  int FOpenError = 0;
  int FReadError = 0;
};

// Reads a store file through as a reader of it does, without keeping its records: false, with
// what was found (no server paths but the file's own name), when it cannot be read whole. A
// stop, when given, ends it early (false, failure empty).
bool StoreFileReadsWhole(int logger, const std::string& name, std::string& failure,
                         const std::atomic<bool>* stop = nullptr);

// Checks the records of a byte string as the reader does; the offset after the last sane
// record. For fuzzing (every walk over a file goes through TStoreFileReader).
uint64_t SaneStoreRecordsLength(std::string_view bytes, size_t* count);

class TStoreDataLoader {
 public:
  explicit TStoreDataLoader(int logger) : FLogger(logger) {}
  bool ReadFile(const std::string& name, std::string& bytes);
  // Both false when the file cannot be opened or a read failed; a torn tail ends the records.
  bool CountRecords(const std::string& name, int& count);
  // Records with index 0 .. highestIndex (all when negative).
  bool ReadRecords(const std::string& name, std::vector<TStoreDataRecord>& records, int highestIndex);

 private:
  int FLogger;
};

class TStoreDataClass {
 public:
  // Told why the store could not start each time that changes, and "" once it has started
  // after a failure. Called with the store's lock held: it must not call the store.
  using TStartReport = std::function<void(const std::string& failure)>;
  // Told each time records are dropped, in words: how many, why, and how many in all. Called
  // with the store's lock held: it must not call the store.
  using TLossReport = std::function<void(const std::string& loss)>;
  // Raises EStoreError without a root. Touches nothing under the root: the store takes its
  // root (the lock, then the root read) when storage is switched on. A root that cannot be used then (another program holds it, it cannot be
  // listed) makes a store that is not started: it is tried again as a start that failed later
  // is, and readers are told why. Its first outcome is reported whatever it is, so that what
  // an earlier store said goes once this one has started.
  TStoreDataClass(int logger, std::string_view root, TStartReport report = {}, TLossReport loss = {});
  // Once storage has run: drains the writer, saves the running minute, the hour's snapshot and
  // the state file. What cannot be written then (a full disk), or was never written because
  // storage never started, is dropped, counted and reported. Gives up the lock.
  ~TStoreDataClass();
  TStoreDataClass(const TStoreDataClass&) = delete;
  TStoreDataClass& operator=(const TStoreDataClass&) = delete;

  void SetEnabled(bool on);
  bool Enabled() const;
  // Appends to memory only; the writer does the file work. While the store cannot start (another
  // program holds it), the minutes wait for the writer as unwritten data, within the limit.
  // items: one item, or items that must stay together (a form item and its item): they go
  // into the same record, so that no minute's or hour's end falls between them.
  void AddData(std::string_view items);

  // An hour that has ended is merged into its archive file only at the first report after it
  // (its last minute stays in memory until then) and by the writer, later: before a reader
  // looks at the archive file of the hour of t, this merges what has ended and waits (at most
  // timeoutMs) for merges to be written, so that the file is there and whole. False with the
  // reason when the store could not start or a write of the hour failed (either tried again
  // first, unless it failed within the retry time: then that failure) or the writer did not
  // finish in time. With storage off (never on) nothing is started: an hour whose minute files
  // are all merged needs nothing once no program storing there may still hold its last minute;
  // otherwise the lock is taken only to merge them here, and given back (false with why it
  // could not be taken).
  bool SettleHour(TDateTime t, uint32_t timeoutMs, std::string* reason = nullptr);
  // False while a store with storage on has not taken its root.
  bool ArchiveFileExists(TDateTime t) const;
  // The hour of t has ended. Until then its archive file is not settled, and after a restart
  // within the hour it holds only the part merged since: a reader is told it has no data, as
  // a store that never restarted has no file for it.
  bool HourEnded(TDateTime t) const;
  std::string GetArchiveFileName(TDateTime t) const;
  std::string GetCurrentFileName(TDateTime t) const;
  const std::string& Root() const { return FRoot; }
  bool Locked() const;
  TStoreDataLoader& Loader() { return FLoader; }

  // Wakes the writer and waits until it has nothing left or the time ran out; true when done.
  // Writes that fail are tried again at each wake-up.
  bool Flush(uint32_t timeoutMs);
  // Minutes dropped: unwritten data beyond the limit, and what could not be written at the end.
  uint64_t DroppedRecords() const;
  void SetPendingLimit(size_t bytes);
  // What the store holds in memory of reports not written: unwritten minutes and the running
  // one. Kept within the pending limit (beyond one item).
  size_t HeldBytes() const;
  // Attempts so far to start the store and to merge an hour, whoever caused them.
  uint64_t StartAttempts() const { return FStartAttempts.load(); }
  uint64_t MergeAttempts() const { return FMergeAttempts.load(); }

 private:
  struct TJob {
    bool Merge = false;
    std::string File;                // append: the minute file
    std::string Bytes;               // append: one encoded record
    std::vector<std::string> Files;  // merge: minute files of one hour
    bool Delete = true;
    int64_t HourMs = -1;             // the hour (Unix ms) of its minute files; -1 for none
    uint64_t Seq = 0;                // queue order
    // After a failure: what failed (names inside the store), the failure count at that
    // moment, its UTC time (Unix ms), and when it is tried again.
    std::string Failure;
    uint64_t FailedAt = 0;
    int64_t FailedAtMs = 0;
    uint32_t Failures = 0;
    std::chrono::steady_clock::time_point RetryAt{};
  };

  // Under FLock: false, with what failed in FStartFailure (no server paths), when the lock file
  // is held by a live process or cannot be read; a lock file no process holds is removed.
  bool CheckExclusive();
  // Under FLock: creates and locks the lock file; false with FStartFailure. A lock file's name
  // is deleted only while it leads to the file this store holds.
  bool LockExclusive();
  void UnLockExclusive();
  // Under FLock, false with FStartFailure: the lock taken, then the root's state read and its
  // minute files listed (once per lock).
  bool TakeRoot();
  // Under FLock, false with FStartFailure: the directories, TakeRoot and the writer.
  bool Prepare();
  // Under FLock: a start attempt, the whole start or (storage off) only TakeRoot; its failure
  // is kept for the retry time and reported.
  bool TryStart(bool whole, int64_t nowMs);
  // Under FSettleLock, storage off and never on: the hour settled without starting anything.
  bool SettleUnstoredHour(int64_t hourMs, int64_t nowMs, std::string* reason);
  // The hour's minute files that are there, oldest first, found by their names.
  std::vector<std::string> HourMinuteFiles(int64_t hourMs) const;
  // Under FLock: a minute has begun at nowMs; its timer is set for its end and the grace.
  void ArmMinuteTimerLocked(int64_t nowMs);
  // Under FLock, on the writer: the running minute that no report ended within the grace after
  // its end goes to the writer, with its hour's merge when it was the hour's last.
  void CloseIdleMinuteLocked();
  // Under FLock: a failure of taking the root, logged at once outside a start attempt, and by
  // the attempt only when its outcome changes.
  void StartLogError(const std::string& text);
  // Under FLock: the last failed start lies a retry time back.
  bool StartDue(int64_t nowMs) const;
  bool LoadSettings();
  void SaveSettings();
  void LogError(std::string_view text) const;
  // Under FLock: every drop of records goes through here (counted, logged, reported).
  void DropRecordsLocked(uint64_t records, const std::string& why);

  // Under FLock. The running minute's record; empties the items.
  std::string TakeRecord(TDateTime start, TDateTime end);
  void QueueRecord(const std::string& file, TDateTime start, TDateTime end);
  // Under FLock: while the reports held in memory (unwritten minutes and the running one) pass
  // the limit, the oldest unwritten minute is dropped, counted and reported; the newest queued
  // one stays when keepNewest. False when still beyond it.
  bool DropBeyondBoundLocked(bool keepNewest);
  void QueueMerge(std::vector<std::string> files, bool deleteFiles);

  // The writer thread and the jobs it runs (no lock held while writing).
  void WriterLoop();
  bool RunJob(TJob& job, std::string* failure);
  // False with what failed in *failure (when given), the file named inside the store.
  bool AppendRecords(const std::string& file, std::string_view bytes, std::string* failure = nullptr);
  // The hour (Unix ms) of a minute file of this store; -1 for another name.
  int64_t MinuteFileHourMs(const std::string& file) const;
  // Under FLock: a job of the hour waits or runs.
  bool HourPendingLocked(int64_t hourMs) const;
  // Under FLock: the first job the writer may run now; FJobs.end() when none, with the time
  // the first failed job is due again in *due (unchanged when none is).
  std::deque<TJob>::iterator NextJobLocked(std::chrono::steady_clock::time_point now,
                                           std::chrono::steady_clock::time_point* due);
  // Takes the merged files out of the list; false when a write failed.
  bool MergeFiles(std::vector<std::string>& files, bool deleteFiles, std::string* failure = nullptr);
  // A path of the store as its name inside the store (peers are told no server paths).
  std::string ShownName(const std::string& path) const;

  const int FLogger;
  std::string FRoot;
  std::string FArchivePath;
  std::string FCurrentPath;
  TStoreDataLoader FLoader;
  std::string FProgramPath;

  // Taken before FLock: held while storage off settles an hour, and by SetEnabled, so that
  // storage is not switched on in the middle of that merge.
  std::mutex FSettleLock;
  mutable std::mutex FLock;
  // Under FLock.
  bool FEnabled = false;
  bool FPreparePending = false;
  bool FLoaded = false;          // the root's state was read and its minute files listed (under the lock)
  std::string FStartFailure;     // why the last preparation failed (no server paths)
  std::string FReportedFailure;  // what FStartReport was told last
  bool FStartReported = false;   // FStartReport was told anything yet
  int64_t FPrepareFailedMs = 0;   // Unix ms of the last failed preparation, 0 = none
  uint64_t FFailedStarts = 0;     // attempts in a row that failed as FReportedFailure says
  std::vector<std::string>* FStartLines = nullptr;  // a start attempt's error lines, held back
  int FLockError = 0;             // errno of the last lock file that could not be made
  std::string FUnstoredFailure;   // storage off: why the last hour could not be merged
  int64_t FUnstoredFailedMs = 0;  // ... and when (Unix ms), 0 = none
  int64_t FUnstoredHourMs = 0;    // ... of which hour (Unix ms)
  bool FLocked = false;
  bool FUncleanStart = false;   // a lock of an ended run of this program was taken over
  TFileHandle FLockFile;        // holds the advisory lock while the store lives
  std::string FData;            // a record header's room, then the running minute's items
  int32_t FItemCount = 0;
  std::vector<std::string> FFileList;  // minute files of the running hour, not merged
  std::string FCurrentFile;
  std::string FArchiveFile;
  int64_t FArchiveHourMs = 0;     // start of the open archive file's hour (Unix ms)
  int64_t FMinuteStartMs = 0;     // 0 = none
  uint64_t FMinuteDueMono = 0;    // monotonic ms when the running minute is written unless a report ends it; 0 = none
  TDateTime FRecordStart = 0;
  TDateTime FRestoredStart = 0;
  std::deque<TJob> FJobs;
  size_t FPendingBytes = 0;
  size_t FPendingLimit = StoreDefaultPendingLimit;
  uint64_t FDropped = 0;
  uint64_t FFailures = 0;        // failed writer jobs, for Flush
  bool FStop = false;
  bool FWake = false;
  uint64_t FNextSeq = 0;
  bool FBusy = false;             // the writer runs a job outside the lock
  int64_t FBusyHour = -1;         // ... of this hour
  bool FWriterStarted = false;
  std::condition_variable FWriterCv;
  std::condition_variable FIdleCv;
  TPlatformThread FWriter;
  const TStartReport FStartReport;
  const TLossReport FLossReport;
  std::atomic<uint64_t> FStartAttempts{0};
  std::atomic<uint64_t> FMergeAttempts{0};
};

}  // namespace qv
