#include "tcp_service/StoreData.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <tuple>

#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "platform/Clock.h"
#include "platform/Directory.h"
#include "platform/Process.h"
#include "tcp_service/App_Settings.h"
#include "tcp_service/TcpProtocol.h"

namespace qv {

namespace {

constexpr int64_t MinuteMs = 60000;
constexpr int64_t HourMs = 3600000;
constexpr size_t WriterStackSize = 1 << 20;
constexpr int64_t WriterRetryMs = 1000;
// A job that keeps failing is tried again ever more seldom, up to this: each hour that fails
// (a long full disk spans many) has a job of its own. A reader of the hour, or a flush, still
// tries it at once.
constexpr int64_t WriterRetryMaxMs = 60000;

// A running minute that no report ends (its source fell silent) is written this long after its
// end, with its hour's merge when it was the hour's last; a report within it still ends the
// minute, as the first report after a minute always has.
constexpr int64_t MinuteGraceMs = 2000;
// A server with storage off takes an ended hour with no minute files left as whole this long
// after its end, whoever holds the store: a program storing there has written and merged it by
// then (the grace, and time for its writer).
constexpr int64_t UnstoredHourSettledMs = 10000;
// A minute's timer that finds the wall clock short of the minute's end (set back meanwhile)
// looks again after at least this.
constexpr int64_t MinuteTimerFloorMs = 500;

int64_t FloorTo(int64_t v, int64_t unit) { return (v >= 0 ? v : v - unit + 1) / unit * unit; }

int64_t ToUnixMs(TDateTime t) { return std::llround((t - UnixDateDelta) * static_cast<double>(MsPerDay)); }
TDateTime FromUnixMs(int64_t ms) { return UnixDateDelta + static_cast<double>(ms) / static_cast<double>(MsPerDay); }

uint64_t Bits(double v) {
  uint64_t b = 0;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

using TRecordKey = std::tuple<uint64_t, uint64_t, int32_t>;

// Walks the records of a store file the writer holds open: the offset after its last whole
// record in end, and the records' keys when wanted. A tail cut short by the end of the file
// (what a crash leaves) or not sane is cut off there. A read that fails is no such tail: it cuts
// nothing, and the caller's work on the file fails with it. False with errno in error, and
// readFailed telling a read from a cut that failed.
bool WalkAndCutTail(int logger, TFileHandle& file, const std::string& name, const char* where, uint64_t& end,
                    std::set<TRecordKey>* keys, int& error, bool& readFailed) {
  TStoreFileReader reader(logger);
  reader.Attach(file, name);
  TArchiveBlockHeader h;
  while (reader.NextHeader(h))
    if (keys) keys->emplace(Bits(h.StartTime), Bits(h.EndTime), h.Length);
  end = reader.Position();
  readFailed = reader.ReadError() != 0;
  if (readFailed) {
    error = reader.ReadError();
    LogError(logger, std::string("### Store") + where + ": can't read " + name + " " + PlatformErrorText(error) +
                         ", nothing cut off");
    return false;
  }
  if (!reader.TornTail()) return true;
  LogError(logger, std::string("### Store") + where + ": torn record cut off at " + Int64ToString(static_cast<int64_t>(end)) +
                       " in " + name);
  if (PlatformTruncateData(file, end, &error)) return true;
  LogError(logger, std::string("### Store") + where + ": torn record not cut off in " + name + " " + PlatformErrorText(error));
  return false;
}

// The time of a file name the store makes under prefixPath, aligned to unit; false otherwise.
bool ParseStoreName(const std::string& name, const std::string& prefixPath, int64_t unit, int64_t& ms) {
  if (name.size() != prefixPath.size() + 19 || name.compare(0, prefixPath.size(), prefixPath) != 0 ||
      name.compare(name.size() - 4, 4, ".dat") != 0)
    return false;
  const std::string stamp = name.substr(prefixPath.size(), 15);
  TDateTime t = 0;
  try {
    t = ArchiveStrToDateTime(stamp);
  } catch (const EConvertError&) {
    return false;
  }
  ms = ToUnixMs(t);
  return ms % unit == 0 && DateTimeToArchiveStr(t) == stamp;
}

}  // namespace

// ----- Records, names, times ------------------------------------------------------------------

std::string TStoreDataRecord::ToText() const { return DateTimeToText(StartTime) + "-" + DateTimeToText(EndTime); }

std::string EncodeStoreRecord(const TStoreDataRecord& record) {
  std::string bytes;
  bytes.reserve(StoreRecordHeaderSize + record.Data.size());
  AppendArchiveBlock(bytes, record.StartTime, record.EndTime, record.Data);
  return bytes;
}

std::string MakeStoreFileName(TDateTime t) { return DateTimeToArchiveStr(t) + ".dat"; }

bool StrToStoreTime(std::string_view text, TDateTime& time) {
  time = 0;
  if (text.size() < 15) return false;
  std::string stamp(text.substr(0, 15));
  stamp[8] = '_';
  try {
    time = ArchiveStrToDateTime(stamp);
  } catch (const EConvertError&) {
    return false;
  }
  return true;
}

std::string GetDefaultStoreRoot(int logger) {
  std::string home;
  if (!PlatformGetEnv("HOME", home) || home.empty() || home[0] != '/') {
    LogError(logger, "### Store: HOME is not an absolute path, no default store root: \"" + home + "\"");
    return {};
  }
  return home + "QV";
}

// ----- Reading --------------------------------------------------------------------------------

uint64_t SaneStoreRecordsLength(std::string_view bytes, size_t* count) {
  uint64_t pos = 0;
  size_t n = 0;
  while (bytes.size() - pos >= StoreRecordHeaderSize) {
    TArchiveBlockHeader h;
    if (!DecodeArchiveBlockHeader(reinterpret_cast<const uint8_t*>(bytes.data()) + pos, h)) break;
    if (static_cast<uint64_t>(h.Length) > bytes.size() - pos - StoreRecordHeaderSize) break;
    pos += StoreRecordHeaderSize + static_cast<uint64_t>(h.Length);
    ++n;
  }
  if (count) *count = n;
  return pos;
}

void TStoreFileReader::Reset(const std::string& name) {
  FName = name;
  FPosition = 0;
  FLength = 0;
  FDamaged = false;
  FDamageText.clear();
  FOpenError = 0;
  FReadError = 0;
}

bool TStoreFileReader::Open(const std::string& name, bool missingIsError) {
  Reset(name);
  FSource = &FFile;
  int error = 0;
  FFile = PlatformOpenForRead(name, &error);
  FOpenError = error;
  if (!FFile.IsOpen()) {
    if (error == ENOENT && !missingIsError) return false;
    LogError(FLogger, "### StoreDataLoader Error on reading file: " + name + " " + PlatformOpenErrorText(error));
    return false;
  }
  const int64_t size = FFile.Size();
  FLength = size < 0 ? 0 : static_cast<uint64_t>(size);
  return true;
}

void TStoreFileReader::Attach(const TFileHandle& file, const std::string& name) {
  Reset(name);
  FFile.Close();
  FSource = &file;
  errno = 0;
  const int64_t size = file.Size();
  if (size >= 0) {
    FLength = static_cast<uint64_t>(size);
    return;
  }
  // A size that cannot be read is no empty file.
  FReadError = errno != 0 ? errno : EIO;
  FDamaged = true;
  FDamageText = "size unreadable of " + FName;
}

bool TStoreFileReader::Next(TStoreDataRecord& record) {
  TArchiveBlockHeader h;
  if (!Step(h, &record.Data)) return false;
  record.StartTime = h.StartTime;
  record.EndTime = h.EndTime;
  return true;
}

bool TStoreFileReader::NextHeader(TArchiveBlockHeader& header) { return Step(header, nullptr); }

bool TStoreFileReader::Step(TArchiveBlockHeader& h, std::string* data) {
  const TFileHandle& file = *FSource;
  if (!file.IsOpen() || FDamaged || FPosition >= FLength) return false;
  auto damaged = [&](const char* what) {
    FDamaged = true;
    FDamageText = std::string(what) + " at offset " + Int64ToString(static_cast<int64_t>(FPosition)) + " of " + FName;
    LogError(FLogger, "### StoreDataLoader Error on reading file: " + FName + " " + what + " at offset " +
                          Int64ToString(static_cast<int64_t>(FPosition)) +
                          (FReadError != 0 ? ": " + PlatformErrorText(FReadError) : std::string(", the rest is ignored")));
    return false;
  };
  // A writer may have been appending this record when the file was opened: it is read once it
  // is whole, and only a tail that stays cut short is damage. The length grows to this record's
  // end, never further.
  const auto grownTo = [&](uint64_t need) {
    if (need <= FLength) return true;
    const int64_t size = file.Size();
    if (size < 0 || static_cast<uint64_t>(size) < need) return false;
    FLength = need;
    return true;
  };
  if (!grownTo(FPosition + StoreRecordHeaderSize)) return damaged("record header cut short");
  uint8_t header[StoreRecordHeaderSize];
  errno = 0;
  if (const int64_t got = file.ReadAt(FPosition, header, sizeof header); got != static_cast<int64_t>(sizeof header)) {
    if (got < 0) FReadError = errno != 0 ? errno : EIO;
    return damaged("record header unreadable");
  }
  if (!DecodeArchiveBlockHeader(header, h)) return damaged("record header invalid");
  if (!grownTo(FPosition + StoreRecordHeaderSize + static_cast<uint64_t>(h.Length))) return damaged("record cut short");
  if (data) {
    data->resize(static_cast<size_t>(h.Length));
    errno = 0;
    if (h.Length > 0) {
      const int64_t got = file.ReadAt(FPosition + StoreRecordHeaderSize, data->data(), data->size());
      if (got != h.Length) {
        if (got < 0) FReadError = errno != 0 ? errno : EIO;
        return damaged("record data unreadable");
      }
    }
  }
  FPosition += StoreRecordHeaderSize + static_cast<uint64_t>(h.Length);
  return true;
}

bool StoreFileReadsWhole(int logger, const std::string& name, std::string& failure, const std::atomic<bool>* stop) {
  failure.clear();
  TStoreFileReader reader(logger);
  if (!reader.Open(name)) {
    failure = "cannot read " + name + " " + PlatformOpenErrorText(reader.OpenError());
    return false;
  }
  TStoreDataRecord record;
  while (!(stop && stop->load()) && reader.Next(record)) {
  }
  if (stop && stop->load()) return false;
  if (!reader.Damaged()) return true;
  failure = reader.ReadError() != 0 ? reader.DamageText() + ": " + PlatformErrorText(reader.ReadError())
                                    : reader.DamageText();
  return false;
}

bool TStoreDataLoader::ReadFile(const std::string& name, std::string& bytes) {
  int error = 0;
  if (!PlatformReadSmallFile(name, size_t{1} << 31, bytes, &error)) {
    LogError(FLogger, "### StoreDataLoader Error on reading file: " + name + " " + PlatformOpenErrorText(error));
    return false;
  }
  return true;
}

bool TStoreDataLoader::CountRecords(const std::string& name, int& count) {
  count = 0;
  TStoreFileReader reader(FLogger);
  if (!reader.Open(name)) return false;
  TStoreDataRecord r;
  while (reader.Next(r)) ++count;
  // Records before a read that failed are not all of the file.
  return reader.ReadError() == 0;
}

bool TStoreDataLoader::ReadRecords(const std::string& name, std::vector<TStoreDataRecord>& records,
                                   int highestIndex) {
  records.clear();
  TStoreFileReader reader(FLogger);
  if (!reader.Open(name)) return false;
  TStoreDataRecord r;
  while ((highestIndex < 0 || static_cast<int>(records.size()) <= highestIndex) && reader.Next(r))
    records.push_back(std::move(r));
  return reader.ReadError() == 0;
}

// ----- The store ------------------------------------------------------------------------------

TStoreDataClass::TStoreDataClass(int logger, std::string_view root, TStartReport report, TLossReport loss)
    : FLogger(logger), FLoader(logger), FStartReport(std::move(report)), FLossReport(std::move(loss)) {
  if (root.empty()) throw EStoreError("Storage Root Directory is empty");
  FRoot = std::string(root);
  if (FRoot.back() != '/' && FRoot.back() != '\\') FRoot += '/';
  Log(FLogger, "### Store.RootPath=" + FRoot);
  FArchivePath = FRoot + std::string(StoreArchivePrefix);
  FCurrentPath = FRoot + std::string(StoreCurrentPrefix);
  FProgramPath = GetProgramPath();
}

TStoreDataClass::~TStoreDataClass() {
  bool started;
  {
    std::lock_guard<std::mutex> lk(FLock);
    FStop = true;
    FWake = true;
    started = FWriterStarted;
  }
  FWriterCv.notify_all();
  if (started) FWriter.Join();
  std::lock_guard<std::mutex> lk(FLock);
  // A store that took its root only to serve readers, with storage never on, writes nothing.
  if (FWriterStarted) {
    // One more try for what the writer could not write; after that it is lost (a merge that
    // fails loses nothing: its minute files stay for the next start).
    while (!FJobs.empty()) {
      TJob job = std::move(FJobs.front());
      FJobs.pop_front();
      std::string failure;
      if (RunJob(job, &failure)) continue;
      if (job.Merge)
        LogError(" Error on saving at shutdown, merge left to the next start: " + failure);
      else
        DropRecordsLocked(1, "a minute not saved at shutdown: " + failure);
    }
    SaveSettings();
  } else {
    // Storage never started: what waited for the writer was never written.
    const auto unwritten = std::count_if(FJobs.begin(), FJobs.end(), [](const TJob& j) { return !j.Merge; });
    const uint64_t lost = static_cast<uint64_t>(unwritten) + (FItemCount > 0 ? 1 : 0);
    if (lost > 0) DropRecordsLocked(lost, "the store never started, minutes not saved");
  }
  UnLockExclusive();
}

void TStoreDataClass::LogError(std::string_view text) const { qv::LogError(FLogger, "### Store" + std::string(text)); }

void TStoreDataClass::StartLogError(const std::string& text) {
  if (FStartLines)
    FStartLines->push_back(text);
  else
    LogError(text);
}

void TStoreDataClass::DropRecordsLocked(uint64_t records, const std::string& why) {
  FDropped += records;
  const std::string text = why + ": " + Int64ToString(static_cast<int64_t>(records)) + " record" +
                           (records == 1 ? "" : "s") + " dropped, " + Int64ToString(static_cast<int64_t>(FDropped)) +
                           " in all";
  LogError(".DroppedRecords: " + text);
  if (FLossReport) FLossReport(text);
}

bool TStoreDataClass::CheckExclusive() {
  const std::string lockName = FRoot + std::string(StoreLockFileName);
  int error = 0;
  // Never through a link: a dangling one is refused as a planted file is, not taken for none.
  TFileHandle file = PlatformOpenForRead(lockName, &error);
  if (!file.IsOpen()) {
    if (error == ENOENT) return true;  // none, or its holder ended meanwhile
    // Planted or broken (or not readable now): no program holds a store with it, but it cannot
    // be replaced safely.
    StartLogError(".Storage Root Directory " + FRoot + " is not usable: " + lockName + " " + PlatformOpenErrorText(error));
    FStartFailure = std::string(StoreLockFileName) + " " + PlatformOpenErrorText(error);
    return false;
  }
  std::string content;
  const int64_t n = file.Size();
  content.resize(static_cast<size_t>(std::clamp<int64_t>(n, 0, 4096)));
  const int64_t got = file.ReadAt(0, content.data(), content.size());
  content.resize(got < 0 ? 0 : static_cast<size_t>(got));
  // The advisory lock, not the name in the file, tells whether its program still runs: a live
  // holder keeps the root, a file nobody holds was left by a program that has ended (or died
  // between creating and writing it, as it locks before it writes).
  // A name that leads elsewhere by now was replaced by a program that took the root meanwhile:
  // the file this one deletes must be the one nobody holds.
  if (!file.TryLockExclusive() || !file.IsAt(lockName)) {
    StartLogError(".Storage Root Directory " + FRoot + " is already used by " + content);
    FStartFailure = "the store is used by another program";
    return false;
  }
  if (content == FProgramPath)
    LogError(".CheckExclusive: Delete own old exclusive file " + lockName);
  else
    LogError(".CheckExclusive: Delete exclusive file that no program holds (\"" + content + "\"): " + lockName);
  // Held here, the name stays this file's: a program that takes the root deletes a lock file
  // only while it holds it, and makes its own only where there is none.
  PlatformDeleteFile(lockName);
  FUncleanStart = true;
  return true;
}

bool TStoreDataClass::LockExclusive() {
  const std::string lockName = FRoot + std::string(StoreLockFileName);
  const auto taken = [&](std::string_view how) {
    StartLogError(".LockExclusive: " + lockName + " " + std::string(how));
    FStartFailure = "the store is used by another program";
    return false;
  };
  const auto failed = [&](int error) {
    StartLogError(".LockExclusive failed: " + lockName + " " + PlatformOpenErrorText(error));
    FLockError = error;
    FStartFailure = std::string(StoreLockFileName) + " " + PlatformOpenErrorText(error);
    return false;
  };
  int error = 0;
  TFileHandle file = PlatformOpenForWrite(lockName, TCreateMode::CreateExclusive, &error);
  // Another program that found the root free too made its lock file first.
  if (!file.IsOpen()) return error == EEXIST ? taken("was made by another program meanwhile") : failed(error);
  // Locked before the content is written: a program that reads the file meanwhile finds it
  // held and leaves it alone. Locked by another program first, the file is being deleted by it
  // as one that nobody held, and the name goes to that program's own: this one leaves it.
  if (!file.TryLockExclusive()) return taken("was taken by another program meanwhile");
  // Removed by such a program between its creation and this lock: that program holds the root.
  if (!file.IsAt(lockName)) return taken("was replaced meanwhile");
  if (!PlatformWriteData(file, FProgramPath.data(), FProgramPath.size(), &error)) {
    if (!file.IsAt(lockName)) return taken("was replaced meanwhile");
    // Held here and still at the name: nobody else deletes it, so the name is this file's.
    PlatformDeleteFile(lockName);
    return failed(error);
  }
  FLockFile = std::move(file);
  FLocked = true;
  Log(FLogger, "### Store.LockExclusive File created: " + lockName);
  return true;
}

void TStoreDataClass::UnLockExclusive() {
  if (!FLocked) return;
  const std::string lockName = FRoot + std::string(StoreLockFileName);
  // Deleted while still held, and only when the name leads to this store's file: one removed
  // by hand may have been followed by another program's, which stays.
  if (FLockFile.IsAt(lockName)) {
    PlatformDeleteFile(lockName);
    Log(FLogger, "### Store.UnLockExclusive File deleted: " + lockName);
  } else {
    LogError(".UnLockExclusive: " + lockName + " is no longer this store's file, left as it is");
  }
  FLockFile.Close();
  FLocked = false;
}

bool TStoreDataClass::TakeRoot() {
  // Another program that holds the root may be writing there: what its files hold is read, cut
  // or deleted only under the lock, and read afresh once it is taken.
  if (!FLocked && (!CheckExclusive() || !LockExclusive())) return false;
  if (FLoaded) return true;
  if (!LoadSettings()) return false;
  FLoaded = true;
  return true;
}

bool TStoreDataClass::Prepare() {
  for (const std::string* path : {&FArchivePath, &FCurrentPath}) {
    if (PlatformIsDirectory(*path)) continue;
    if (!PlatformForceDirectories(*path)) {
      StartLogError(".Prepare: can't create directory " + *path);
      FStartFailure = "directory " + ShownName(*path) + " not created";
      return false;
    }
    Log(FLogger, std::string(path == &FArchivePath ? "### Store.Archivepath created: " : "### Store.Currentpath created: ") + *path);
  }
  if (!TakeRoot()) return false;
  if (!FWriterStarted) {
    std::string error;
    if (!FWriter.Start([this] { WriterLoop(); }, WriterStackSize, &error)) {
      StartLogError(".Prepare: writer thread not started: " + error);
      FStartFailure = "writer thread not started: " + error;
      return false;
    }
    FWriterStarted = true;
  }
  FStartFailure.clear();
  return true;
}

bool TStoreDataClass::TryStart(bool whole, int64_t nowMs) {
  ++FStartAttempts;
  // Tried once a second for as long as the cause lasts (another program's lock, a full disk):
  // what it says is logged when it begins and when it changes, with the attempts it lasted.
  std::vector<std::string> lines;
  FStartLines = &lines;
  const bool ok = whole ? Prepare() : TakeRoot();
  FStartLines = nullptr;
  if (ok) {
    FStartFailure.clear();
    FPrepareFailedMs = 0;
    if (whole) FPreparePending = false;
  } else {
    FPrepareFailedMs = nowMs != 0 ? nowMs : 1;
  }
  const std::string failure = ok ? std::string() : FStartFailure;
  if (!FStartReported || failure != FReportedFailure) {
    if (FFailedStarts > 0)
      LogError(" could not start in " + Int64ToString(static_cast<int64_t>(FFailedStarts)) + " attempt" +
               (FFailedStarts == 1 ? "" : "s") + ": " + FReportedFailure);
    FStartReported = true;
    FReportedFailure = failure;
    FFailedStarts = 0;
    if (ok) Log(FLogger, "### Store started: " + FRoot);
    for (const std::string& line : lines) LogError(line);
    if (!ok) LogError(" could not start: " + failure + "; tried again at most once a second, logged when that changes");
    if (FStartReport) FStartReport(failure);
  }
  if (!ok) ++FFailedStarts;
  return ok;
}

bool TStoreDataClass::StartDue(int64_t nowMs) const {
  // Asked by the report path and by every reader: a failing start touches the disk and logs,
  // under the lock both wait for, so whoever asks, it is tried at most once per retry time.
  return FPrepareFailedMs == 0 || std::llabs(nowMs - FPrepareFailedMs) >= WriterRetryMs;
}

void TStoreDataClass::SetEnabled(bool on) {
  std::lock_guard<std::mutex> settling(FSettleLock);
  std::lock_guard<std::mutex> lk(FLock);
  if (on == FEnabled) return;
  FEnabled = on;
  if (!on) {
    FPreparePending = true;
    return;
  }
  // The application's own call: tried now, whatever the retry time.
  FPreparePending = !TryStart(true, ToUnixMs(NowUTC()));
}

bool TStoreDataClass::Enabled() const {
  std::lock_guard<std::mutex> lk(FLock);
  return FEnabled;
}

bool TStoreDataClass::Locked() const {
  std::lock_guard<std::mutex> lk(FLock);
  return FLocked;
}

std::string TStoreDataClass::GetArchiveFileName(TDateTime t) const {
  return FArchivePath + MakeStoreFileName(FromUnixMs(FloorTo(ToUnixMs(t), HourMs)));
}

std::string TStoreDataClass::GetCurrentFileName(TDateTime t) const {
  return FCurrentPath + MakeStoreFileName(FromUnixMs(FloorTo(ToUnixMs(t), MinuteMs)));
}

int64_t TStoreDataClass::MinuteFileHourMs(const std::string& file) const {
  int64_t ms = 0;
  return ParseStoreName(file, FCurrentPath, MinuteMs, ms) ? FloorTo(ms, HourMs) : -1;
}

std::string TStoreDataClass::ShownName(const std::string& path) const {
  return path.compare(0, FRoot.size(), FRoot) == 0 ? path.substr(FRoot.size()) : path;
}

bool TStoreDataClass::HourPendingLocked(int64_t hourMs) const {
  return (FBusy && FBusyHour == hourMs) ||
         std::any_of(FJobs.begin(), FJobs.end(), [&](const TJob& j) { return j.HourMs == hourMs; });
}

std::deque<TStoreDataClass::TJob>::iterator TStoreDataClass::NextJobLocked(std::chrono::steady_clock::time_point now,
                                                                          std::chrono::steady_clock::time_point* due) {
  // A failed job waits for its retry and keeps the later jobs of its hour behind it, so that an
  // hour's minute files and its merge stay in order; every other hour goes on.
  std::vector<int64_t> held;
  for (auto it = FJobs.begin(); it != FJobs.end(); ++it) {
    if (std::find(held.begin(), held.end(), it->HourMs) != held.end()) continue;
    if (it->FailedAt == 0 || it->RetryAt <= now) return it;
    held.push_back(it->HourMs);
    if (*due == std::chrono::steady_clock::time_point{} || it->RetryAt < *due) *due = it->RetryAt;
  }
  return FJobs.end();
}

bool TStoreDataClass::SettleHour(TDateTime t, uint32_t timeoutMs, std::string* reason) {
  const int64_t hourMs = FloorTo(ToUnixMs(t), HourMs);
  {
    // Storage off and never on: the store keeps no lock and starts nothing. SetEnabled waits
    // for this, so the mode holds while the hour is settled.
    std::unique_lock<std::mutex> settling(FSettleLock);
    std::unique_lock<std::mutex> lk(FLock);
    if (!FEnabled && !FWriterStarted && !FLocked) {
      const int64_t nowMs = ToUnixMs(NowUTC());
      lk.unlock();
      return hourMs >= FloorTo(nowMs, HourMs) || SettleUnstoredHour(hourMs, nowMs, reason);
    }
  }
  std::unique_lock<std::mutex> lk(FLock);
  const TDateTime now = NowUTC();
  const int64_t nowMs = ToUnixMs(now);
  const int64_t nowHourMs = FloorTo(nowMs, HourMs);
  // The running hour is not served (HourEnded): nothing to settle.
  if (hourMs >= nowHourMs) return true;
  // Storage off makes no root: one that is not there holds no hour, and needs no lock.
  if (!FLoaded && !FEnabled && !PlatformIsDirectory(FRoot)) return true;
  // A root not read yet (held by another program, not listed) may hold any hour unmerged.
  if (!FLoaded && (!StartDue(nowMs) || !TryStart(FEnabled, nowMs))) {
    if (reason) *reason = "storage could not start: " + FStartFailure;
    return false;
  }
  // Only this hour: a merge of another one that keeps failing (a full disk) must not hold up
  // a reader, and neither must the appends of the running hour.
  if (!FCurrentFile.empty() && FloorTo(FMinuteStartMs, HourMs) == hourMs) {
    if (FItemCount > 0) {
      QueueRecord(FCurrentFile, FRecordStart, now);
      if (std::find(FFileList.begin(), FFileList.end(), FCurrentFile) == FFileList.end())
        FFileList.push_back(FCurrentFile);
    }
    FCurrentFile.clear();  // the next report starts a minute of the running hour
  }
  // The hour's minute files not merged yet, also those of a store restored within the hour,
  // which keeps them listed until its first report.
  std::vector<std::string> files;
  for (auto it = FFileList.begin(); it != FFileList.end();) {
    if (MinuteFileHourMs(*it) == hourMs) {
      files.push_back(std::move(*it));
      it = FFileList.erase(it);
    } else {
      ++it;
    }
  }
  if (!files.empty()) {
    QueueMerge(std::move(files), true);
    if (FFileList.empty() && FArchiveHourMs <= hourMs) {
      FArchiveHourMs = nowHourMs;
      FArchiveFile = GetArchiveFileName(now);
    }
  }
  if (!HourPendingLocked(hourMs)) return true;
  if (!FWriterStarted && !FEnabled) {
    // Nothing writes while storage is off and was never on: the hour's file is not whole.
    if (reason) *reason = "the hour is not merged, storage is disabled";
    return false;
  }
  if (!FWriterStarted && (!StartDue(nowMs) || !TryStart(true, nowMs))) {
    // Storage is on but could not start (a full disk, a lock that could not be taken): it is
    // tried again now rather than at the next report, which may never come, so that the hour
    // is served once the cause is gone.
    if (reason) *reason = "the hour is not merged, storage could not start: " + FStartFailure;
    return false;
  }
  // The hour's failed jobs are tried again at once, unless they failed within the retry time:
  // then the reader is told that failure, so that readers asking again and again cost the
  // disk no more than the report path does. Other hours keep their pause.
  const auto held = std::find_if(FJobs.begin(), FJobs.end(), [&](const TJob& j) { return j.HourMs == hourMs && j.FailedAt != 0; });
  if (held != FJobs.end() && std::llabs(nowMs - held->FailedAtMs) < WriterRetryMs) {
    if (reason) *reason = "the hour could not be written: " + held->Failure;
    return false;
  }
  for (TJob& j : FJobs)
    if (j.HourMs == hourMs) j.RetryAt = {};
  const uint64_t failures = FFailures;
  const auto failedAgain = [&]() -> const TJob* {
    for (const TJob& j : FJobs)
      if (j.HourMs == hourMs && j.FailedAt > failures) return &j;
    return nullptr;
  };
  FWake = true;
  FWriterCv.notify_one();
  if (FIdleCv.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                       [&] { return !HourPendingLocked(hourMs) || failedAgain(); }) &&
      !HourPendingLocked(hourMs))
    return true;
  if (reason) {
    const TJob* failed = failedAgain();
    *reason = failed ? "the hour could not be written: " + failed->Failure : "the hour is still being written";
  }
  return false;
}

std::vector<std::string> TStoreDataClass::HourMinuteFiles(int64_t hourMs) const {
  // Looked up by name, not found in a listing of the root, which grows with every hour stored:
  // the store names a minute after its start, so an hour has 60 possible minute names.
  std::vector<std::string> minutes;
  for (int64_t ms = hourMs; ms < hourMs + HourMs; ms += MinuteMs) {
    std::string name = GetCurrentFileName(FromUnixMs(ms));
    if (PlatformNameExists(name)) minutes.push_back(std::move(name));
  }
  return minutes;
}

bool TStoreDataClass::SettleUnstoredHour(int64_t hourMs, int64_t nowMs, std::string* reason) {
  // A root that is not there holds no hour.
  if (!PlatformIsDirectory(FRoot)) return true;
  const auto refused = [&](const std::string& why) {
    std::lock_guard<std::mutex> lk(FLock);
    FUnstoredFailure = why;
    FUnstoredFailedMs = nowMs != 0 ? nowMs : 1;
    FUnstoredHourMs = hourMs;
    if (reason) *reason = why;
    return false;
  };
  std::vector<std::string> minutes = HourMinuteFiles(hourMs);
  // Merged whole, and not written to again: served as it is. A program that stores there writes
  // the hour's last minute and merges the hour at most the grace after the hour's end, whether or
  // not a report comes (its writer's timer), so that with none storing, or once that is past,
  // nothing of the hour is left in any program's memory.
  if (minutes.empty() &&
      (nowMs >= hourMs + HourMs + UnstoredHourSettledMs || !PlatformNameExists(FRoot + std::string(StoreLockFileName))))
    return true;
  std::unique_lock<std::mutex> lk(FLock);
  if (FUnstoredFailedMs != 0 && FUnstoredHourMs == hourMs && std::llabs(nowMs - FUnstoredFailedMs) < WriterRetryMs) {
    if (reason) *reason = FUnstoredFailure;
    return false;
  }
  FLockError = 0;
  if (!CheckExclusive() || !LockExclusive()) {
    const std::string what = minutes.empty() ? "the hour's last minute may not be written yet" : "the hour is not merged";
    const std::string why =
        FLockError == EACCES || FLockError == EPERM || FLockError == EROFS
            ? what + ", and the store's root cannot be written here: " + PlatformOpenErrorText(FLockError)
            : what + ": " + FStartFailure;
    FStartFailure.clear();
    FUncleanStart = false;
    lk.unlock();
    return refused(why);
  }
  lk.unlock();
  // Held now: looked up afresh, as whoever held it before may have merged the hour meanwhile.
  ++FMergeAttempts;
  std::string failure;
  minutes = HourMinuteFiles(hourMs);
  const bool merged = MergeFiles(minutes, true, &failure);
  lk.lock();
  UnLockExclusive();
  // Nothing of that lock stays for a later start: its state file was never read.
  FUncleanStart = false;
  lk.unlock();
  if (!merged) return refused("the hour could not be written: " + failure);
  std::lock_guard<std::mutex> relock(FLock);
  FUnstoredFailedMs = 0;
  return true;
}

// Anything else at the name (a FIFO, a device) is no archive file: reading it could wait for ever.
bool TStoreDataClass::ArchiveFileExists(TDateTime t) const {
  {
    std::lock_guard<std::mutex> lk(FLock);
    // Storage on serves only a root it has taken: another program may be writing there. With
    // storage off, SettleHour has looked at the hour.
    if (!FLoaded && (FEnabled || FWriterStarted || FLocked)) return false;
  }
  return PlatformIsRegularFile(GetArchiveFileName(t));
}

bool TStoreDataClass::HourEnded(TDateTime t) const {
  return FloorTo(ToUnixMs(t), HourMs) < FloorTo(ToUnixMs(NowUTC()), HourMs);
}

void TStoreDataClass::AddData(std::string_view items) {
  if (items.empty()) return;
  std::lock_guard<std::mutex> lk(FLock);
  if (!FEnabled) return;
  size_t count = 0, pos = 0;
  for (; pos < items.size(); ++count) pos += 1u + static_cast<uint8_t>(items[pos]);
  if (pos != items.size()) {
    LogError(".AddData: item dropped, its length byte does not match its size " + CardinalToString(static_cast<uint32_t>(items.size())));
    return;
  }
  const TDateTime now = NowUTC();
  const int64_t nowMs = ToUnixMs(now);
  // A store that cannot start yet keeps the reports as unwritten minutes for the writer, within
  // the limit (beyond it they are dropped and counted): they are written once it has started.
  if (FPreparePending && StartDue(nowMs)) TryStart(true, nowMs);
  if (FRestoredStart > 0) {
    // Resumed within the saved hour: its minute files go into its archive file now, with the
    // minute kept while the store could not start.
    if (FItemCount > 0 && !FCurrentFile.empty()) {
      QueueRecord(FCurrentFile, FRecordStart, now);
      if (std::find(FFileList.begin(), FFileList.end(), FCurrentFile) == FFileList.end()) FFileList.push_back(FCurrentFile);
    }
    if (!FFileList.empty()) QueueMerge(std::move(FFileList), true);
    FFileList.clear();
    FCurrentFile.clear();
    FRestoredStart = 0;
  }
  if (FCurrentFile.empty()) {
    FMinuteStartMs = FloorTo(nowMs, MinuteMs);
    FCurrentFile = GetCurrentFileName(now);
    FRecordStart = now;
    ArmMinuteTimerLocked(nowMs);
  }
  if (FArchiveFile.empty()) {
    FArchiveHourMs = FloorTo(FMinuteStartMs, HourMs);
    FArchiveFile = GetArchiveFileName(FromUnixMs(FMinuteStartMs));
  }
  // The record's header is reserved in front of its items, so that the minute switch hands
  // the bytes to the writer without copying them.
  if (FData.empty()) FData.assign(StoreRecordHeaderSize, '\0');
  FData.append(items);
  FItemCount += count;
  if (nowMs < FMinuteStartMs + MinuteMs) {
    // The running minute counts against the bound: the oldest unwritten minutes give way to
    // it, and once none is left, what it holds so far goes to the writer as a record of its own.
    if (!DropBeyondBoundLocked(false)) {
      QueueRecord(FCurrentFile, FRecordStart, now);
      if (std::find(FFileList.begin(), FFileList.end(), FCurrentFile) == FFileList.end())
        FFileList.push_back(FCurrentFile);
      FRecordStart = now;
    }
    return;
  }
  QueueRecord(FCurrentFile, FRecordStart, now);
  if (std::find(FFileList.begin(), FFileList.end(), FCurrentFile) == FFileList.end()) FFileList.push_back(FCurrentFile);
  FMinuteStartMs = FloorTo(nowMs, MinuteMs);
  FCurrentFile = GetCurrentFileName(now);
  FRecordStart = now;
  ArmMinuteTimerLocked(nowMs);
  // Merged at the first switch into another hour, whichever minute it is; each minute file
  // goes into its own hour's file, where GETDATA of that hour looks.
  if (FloorTo(FMinuteStartMs, HourMs) != FArchiveHourMs) {
    QueueMerge(std::move(FFileList), true);
    FFileList.clear();
    FArchiveHourMs = FloorTo(FMinuteStartMs, HourMs);
    FArchiveFile = GetArchiveFileName(now);
  }
}

void TStoreDataClass::ArmMinuteTimerLocked(int64_t nowMs) {
  const int64_t left = std::max<int64_t>(FMinuteStartMs + MinuteMs + MinuteGraceMs - nowMs, 0);
  FMinuteDueMono = PlatformMonotonicMs() + static_cast<uint64_t>(left);
  // A writer waiting for nothing, or for a later time, sets its wait by this one.
  FWake = true;
  FWriterCv.notify_one();
}

void TStoreDataClass::CloseIdleMinuteLocked() {
  if (FMinuteDueMono == 0 || FCurrentFile.empty()) return;
  const uint64_t mono = PlatformMonotonicMs();
  if (mono < FMinuteDueMono) return;
  const TDateTime now = NowUTC();
  const int64_t nowMs = ToUnixMs(now);
  const int64_t left = FMinuteStartMs + MinuteMs + MinuteGraceMs - nowMs;
  if (left > 0) {
    // The wall clock was set back meanwhile: the minute is the wall clock's.
    FMinuteDueMono = mono + static_cast<uint64_t>(std::max(left, MinuteTimerFloorMs));
    return;
  }
  FMinuteDueMono = 0;
  if (FItemCount > 0) {
    QueueRecord(FCurrentFile, FRecordStart, now);
    if (std::find(FFileList.begin(), FFileList.end(), FCurrentFile) == FFileList.end()) FFileList.push_back(FCurrentFile);
  }
  FCurrentFile.clear();  // the next report starts the minute it arrives in
  const int64_t hourMs = FloorTo(nowMs, HourMs);
  if (hourMs == FArchiveHourMs) return;
  QueueMerge(std::move(FFileList), true);
  FFileList.clear();
  FArchiveHourMs = hourMs;
  FArchiveFile = GetArchiveFileName(now);
}

std::string TStoreDataClass::TakeRecord(TDateTime start, TDateTime end) {
  EncodeArchiveBlockHeader(reinterpret_cast<uint8_t*>(FData.data()), start, end,
                           static_cast<int32_t>(FData.size() - StoreRecordHeaderSize));
  std::string bytes = std::move(FData);
  FData = std::string();
  // Room for a minute like the last, but not for more than the bound leaves it.
  FData.reserve(std::min(bytes.size(), FPendingLimit / 2));
  FItemCount = 0;
  return bytes;
}

void TStoreDataClass::QueueRecord(const std::string& file, TDateTime start, TDateTime end) {
  TJob job;
  job.File = file;
  job.Bytes = TakeRecord(start, end);
  job.HourMs = MinuteFileHourMs(file);
  job.Seq = ++FNextSeq;
  FPendingBytes += job.Bytes.size();
  FJobs.push_back(std::move(job));
  DropBeyondBoundLocked(true);
  FWake = true;
  FWriterCv.notify_one();
}

bool TStoreDataClass::DropBeyondBoundLocked(bool keepNewest) {
  while (FPendingBytes + FData.size() > FPendingLimit) {
    auto oldest = std::find_if(FJobs.begin(), FJobs.end(), [](const TJob& j) { return !j.Merge; });
    if (oldest == FJobs.end() || (keepNewest && std::next(oldest) == FJobs.end())) return false;
    FPendingBytes -= oldest->Bytes.size();
    const std::string file = ShownName(oldest->File);
    FJobs.erase(oldest);
    DropRecordsLocked(1, "unwritten data above " + CardinalToString(static_cast<uint32_t>(FPendingLimit)) +
                             " bytes, the oldest minute dropped (" + file + ")");
  }
  return true;
}

void TStoreDataClass::QueueMerge(std::vector<std::string> files, bool deleteFiles) {
  if (files.empty()) return;
  // One job per hour, each minute file into its own hour's file: an hour whose file cannot be
  // written holds up no other.
  std::vector<TJob> jobs;
  for (std::string& f : files) {
    const int64_t hourMs = MinuteFileHourMs(f);
    auto job = std::find_if(jobs.begin(), jobs.end(), [&](const TJob& j) { return j.HourMs == hourMs; });
    if (job == jobs.end()) {
      job = jobs.insert(jobs.end(), TJob{});
      job->Merge = true;
      job->Delete = deleteFiles;
      job->HourMs = hourMs;
    }
    job->Files.push_back(std::move(f));
  }
  for (TJob& job : jobs) {
    job.Seq = ++FNextSeq;
    FJobs.push_back(std::move(job));
  }
  FWake = true;
  FWriterCv.notify_one();
}

bool TStoreDataClass::Flush(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lk(FLock);
  if (!FWriterStarted) return FJobs.empty();
  const uint64_t failures = FFailures;
  for (TJob& j : FJobs) j.RetryAt = {};
  FWake = true;
  FWriterCv.notify_one();
  FIdleCv.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                   [&] { return (FJobs.empty() && !FBusy) || FFailures != failures; });
  return FJobs.empty() && !FBusy;
}

uint64_t TStoreDataClass::DroppedRecords() const {
  std::lock_guard<std::mutex> lk(FLock);
  return FDropped;
}

size_t TStoreDataClass::HeldBytes() const {
  std::lock_guard<std::mutex> lk(FLock);
  return FPendingBytes + FData.size();
}

void TStoreDataClass::SetPendingLimit(size_t bytes) {
  std::lock_guard<std::mutex> lk(FLock);
  FPendingLimit = bytes;
}

void TStoreDataClass::WriterLoop() {
  using TClock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lk(FLock);
  for (;;) {
    try {
      CloseIdleMinuteLocked();
    } catch (...) {
      qv::LogException(FLogger, "### Store writer");
    }
    TClock::time_point due{};
    const auto next = NextJobLocked(TClock::now(), &due);
    if (next == FJobs.end()) {
      if (FJobs.empty()) FIdleCv.notify_all();
      if (FStop) break;
      const auto ready = [&] { return FStop || FWake; };
      if (FMinuteDueMono != 0 && !FCurrentFile.empty()) {
        const uint64_t mono = PlatformMonotonicMs();
        const auto minuteDue = TClock::now() + std::chrono::milliseconds(FMinuteDueMono > mono ? FMinuteDueMono - mono : 0);
        if (due == TClock::time_point{} || minuteDue < due) due = minuteDue;
      }
      // A failed job keeps its pause through wake-ups for new work (every minute's record):
      // only a reader of its hour or a flush cuts it short.
      if (due != TClock::time_point{}) FWriterCv.wait_until(lk, due, ready);
      else FWriterCv.wait(lk, ready);
      FWake = false;
      continue;
    }
    TJob job = std::move(*next);
    FJobs.erase(next);
    FBusy = true;
    FBusyHour = job.HourMs;
    lk.unlock();
    bool ok = false;
    std::string failure;
    try {
      ok = RunJob(job, &failure);
    } catch (...) {
      qv::LogException(FLogger, "### Store writer");
      failure = "the writer failed";
    }
    lk.lock();
    FBusy = false;
    FBusyHour = -1;
    if (ok) {
      FPendingBytes -= job.Bytes.size();
    } else {
      // Back to its place in the queue, ahead of the later jobs of its hour.
      job.Failure = failure.empty() ? std::string("write failed") : std::move(failure);
      job.FailedAt = ++FFailures;
      job.FailedAtMs = ToUnixMs(NowUTC());
      ++job.Failures;
      const int64_t retryMs = std::min(WriterRetryMs << std::min<uint32_t>(job.Failures - 1, 6), WriterRetryMaxMs);
      job.RetryAt = TClock::now() + std::chrono::milliseconds(retryMs);
      const uint64_t seq = job.Seq;
      FJobs.insert(std::find_if(FJobs.begin(), FJobs.end(), [&](const TJob& j) { return j.Seq > seq; }), std::move(job));
    }
    // A reader settling one hour waits for that hour's jobs, not for the queue to empty.
    FIdleCv.notify_all();
  }
}

bool TStoreDataClass::RunJob(TJob& job, std::string* failure) {
  if (!job.Merge) return AppendRecords(job.File, job.Bytes, failure);
  ++FMergeAttempts;
  return MergeFiles(job.Files, job.Delete, failure);
}

bool TStoreDataClass::AppendRecords(const std::string& file, std::string_view bytes, std::string* failure) {
  const auto failed = [&](int error) {
    if (failure) *failure = ShownName(file) + " " + PlatformOpenErrorText(error);
    return false;
  };
  int error = 0;
  TFileHandle f = PlatformOpenForWrite(file, TCreateMode::OpenOrCreate, &error);
  if (!f.IsOpen()) {
    LogError(" Error on saving current file: " + file + " " + PlatformOpenErrorText(error));
    return failed(error);
  }
  uint64_t end = 0;
  bool readFailed = false;
  if (!WalkAndCutTail(FLogger, f, file, ".SaveToFile", end, nullptr, error, readFailed)) {
    LogError(" Error on saving current file: " + file + " " + PlatformErrorText(error));
    if (readFailed && failure) *failure = ShownName(file) + " could not be read: " + PlatformOpenErrorText(error);
    return readFailed ? false : failed(error);
  }
  Log(FLogger, "### Store.SaveToFile: " + file);
  if (!f.Seek(end) || !PlatformWriteData(f, bytes.data(), bytes.size(), &error)) {
    LogError(" Error on saving current file: " + file + " " + PlatformErrorText(error));
    int ignored = 0;
    PlatformTruncateData(f, end, &ignored);
    return failed(error);
  }
  return true;
}

bool TStoreDataClass::MergeFiles(std::vector<std::string>& files, bool deleteFiles, std::string* failure) {
  while (!files.empty()) {
    // The leading files of one hour go into its archive file with one sync before deletion.
    int64_t minuteMs = 0;
    if (!ParseStoreName(files.front(), FCurrentPath, MinuteMs, minuteMs)) {
      LogError(".SaveArchive: not a minute file of this store: " + files.front());
      files.erase(files.begin());
      continue;
    }
    const int64_t hourMs = FloorTo(minuteMs, HourMs);
    size_t group = 1;
    while (group < files.size() && ParseStoreName(files[group], FCurrentPath, MinuteMs, minuteMs) &&
           FloorTo(minuteMs, HourMs) == hourMs)
      ++group;
    const std::string archive = GetArchiveFileName(FromUnixMs(hourMs));
    const auto failed = [&](int error) {
      if (failure) *failure = ShownName(archive) + " " + PlatformOpenErrorText(error);
      return false;
    };
    int error = 0;
    const bool existed = PlatformFileExists(archive);
    TFileHandle f = PlatformOpenForWrite(archive, TCreateMode::OpenOrCreate, &error);
    if (!f.IsOpen()) {
      LogError(" Error on saving archive file: " + archive + " " + PlatformOpenErrorText(error));
      return failed(error);
    }
    Log(FLogger, "### Store.SaveArchive: " + archive);
    std::set<TRecordKey> present;
    uint64_t end = 0;
    bool readFailed = false;
    // The hour's file that cannot be read keeps what it holds, and so do the minute files.
    if (!WalkAndCutTail(FLogger, f, archive, ".SaveArchive", end, &present, error, readFailed)) {
      LogError(" Error on saving archive file: " + archive + " " + PlatformErrorText(error));
      if (readFailed && failure) *failure = ShownName(archive) + " could not be read: " + PlatformOpenErrorText(error);
      return readFailed ? false : failed(error);
    }
    // A merge that fails leaves the hour's file as it found it (none, when it made it), so that
    // no part of the hour passes for all of it; its minute files are all kept for the retry.
    const uint64_t before = end;
    const auto undo = [&] {
      int ignored = 0;
      if (!existed && before == 0) {
        f.Close();
        PlatformDeleteData(archive);
      } else {
        PlatformTruncateData(f, before, &ignored);
      }
    };
    TStoreDataRecord r;
    std::string bytes;
    // Only files whose records went into the hour are deleted.
    std::vector<bool> merged(group, false);
    for (size_t i = 0; i < group; ++i) {
      TStoreFileReader reader(FLogger);
      const auto unreadable = [&](int readError) {
        LogError(".SaveArchive: Can't read file: " + files[i] + " " + PlatformOpenErrorText(readError));
        undo();
        if (failure) *failure = ShownName(files[i]) + " could not be read: " + PlatformOpenErrorText(readError);
        return false;
      };
      // One that is not there (a minute dropped before it was written, already named so, or
      // merged by a reader's merge meanwhile) holds nothing of the hour.
      if (!reader.Open(files[i], false)) {
        const int openError = reader.OpenError();
        if (openError == ENOENT) continue;
        // A minute file that is there but cannot be read now (no descriptor left, no right to
        // it) holds part of the hour: the hour waits for it. Gone meanwhile, or no file the
        // store wrote (a link, a FIFO), it holds none of it.
        if (openError != ENOENT && openError != ELOOP && openError != PlatformErrNotRegularFile)
          return unreadable(openError);
        LogError(".SaveArchive: Can't read file: " + files[i] + " " + PlatformOpenErrorText(openError));
        continue;
      }
      // Records already there were appended before a crash or by a snapshot: never twice.
      while (reader.Next(r)) {
        const TRecordKey key{Bits(r.StartTime), Bits(r.EndTime), static_cast<int32_t>(r.Data.size())};
        if (present.count(key)) continue;
        bytes.clear();
        AppendArchiveBlock(bytes, r.StartTime, r.EndTime, r.Data);
        if (!f.Seek(end) || !PlatformWriteData(f, bytes.data(), bytes.size(), &error)) {
          LogError(" Error on saving archive file: " + archive + " " + PlatformErrorText(error));
          undo();
          return failed(error);
        }
        present.insert(key);
        end += bytes.size();
      }
      // A torn tail is what a crash leaves and ends the file; a read that failed is no end.
      if (reader.ReadError() != 0) return unreadable(reader.ReadError());
      merged[i] = true;
    }
    if (!PlatformSyncData(f, &error)) {
      LogError(" Error on saving archive file: " + archive + " " + PlatformErrorText(error));
      undo();
      return failed(error);
    }
    for (size_t i = 0; i < group; ++i)
      if (deleteFiles && merged[i] && PlatformDeleteData(files[i])) Log(FLogger, "### SaveArchive: File deleted: " + files[i]);
    files.erase(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(group));
  }
  return true;
}

void TStoreDataClass::SaveSettings() {
  TAppSettings settings;
  if (FMinuteStartMs > 0) settings.WriteString("CurrentStartTime", DateTimeToArchiveStr(FromUnixMs(FMinuteStartMs)));
  settings.WriteInteger("DataListCount", FItemCount);
  if (!FData.empty() && !FCurrentFile.empty()) {
    const std::string bytes = TakeRecord(FRecordStart, NowUTC());
    std::string failure;
    if (AppendRecords(FCurrentFile, bytes, &failure)) {
      if (std::find(FFileList.begin(), FFileList.end(), FCurrentFile) == FFileList.end())
        FFileList.push_back(FCurrentFile);
    } else {
      DropRecordsLocked(1, "the running minute not saved at shutdown: " + failure);
    }
  }
  if (!FArchiveFile.empty()) {
    settings.WriteString("ArchivFileName", FArchiveFile);
    int error = 0;
    TFileHandle archive = PlatformOpenForRead(FArchiveFile, &error);
    const int64_t size = archive.IsOpen() ? archive.Size() : 0;
    // Where the snapshot below begins. Nothing is cut by it: a merge skips the records the
    // hour's file holds, the snapshot's among them.
    settings.WriteString("ArchivFileSize", Int64ToString(size < 0 ? 0 : size));
  }
  settings.WriteInteger("ArchivListCount", static_cast<int32_t>(FFileList.size()));
  for (size_t i = 0; i < FFileList.size(); ++i)
    settings.WriteString("CurrentFile" + CardinalToString(static_cast<uint32_t>(i + 1)), FFileList[i]);
  if (!FArchiveFile.empty()) {
    std::vector<std::string> files = FFileList;
    if (MergeFiles(files, false)) FFileList.clear();
  }
  if (!PlatformIsDirectory(FCurrentPath)) return;
  const std::string name = FCurrentPath + std::string(StoreSettingsName);
  settings.SaveAs(name);
  if (settings.LastSaveOk()) return;
  LogError(".SaveSettings: state file not saved: " + name + " " + PlatformOpenErrorText(settings.LastError()));
  // One left at the name describes the root as it was before this run wrote to it.
  if (PlatformIsRegularFile(name) && !PlatformDeleteData(name)) {
    const int error = errno;
    LogError(".SaveSettings: old state file not removed: " + name + " " + PlatformErrorText(error));
  }
}

bool TStoreDataClass::LoadSettings() {
  // Listed first: a listing that fails changes nothing, and the whole start is tried again.
  // Going on without it would leave the ended hours of an earlier run unmerged, and readers
  // would take them for gaps.
  std::vector<TDirEntry> entries;
  int listError = 0;
  if (!PlatformListDirectory(FRoot, entries, &listError) && listError != ENOENT) {
    StartLogError(".LoadSettings: can't list " + FRoot + " " + PlatformOpenErrorText(listError));
    FStartFailure = "the store's root not listed: " + PlatformOpenErrorText(listError);
    return false;
  }
  // The state file tells where the run that wrote it stood, and only until anything under the
  // root changes: it is read once and removed before this run writes, and a run that could
  // not save its own leaves none. Nothing is cut or deleted on its word.
  TDateTime restored = 0;
  const std::string stateName = FCurrentPath + std::string(StoreSettingsName);
  if (FUncleanStart) LogError(".LoadSettings: the last run ended without saving its state; its minute files are recovered");
  if (PlatformFileExists(stateName)) {
    TAppSettings settings;
    settings.LoadFromFile(stateName);
    if (settings.LastError() != 0) {
      LogError(".LoadSettings: state file not readable, fresh start: " + stateName + " " +
               PlatformOpenErrorText(settings.LastError()));
    } else if (!PlatformDeleteData(stateName)) {
      const int error = errno;
      LogError(".LoadSettings: state file not removed, fresh start: " + stateName + " " + PlatformErrorText(error));
    } else if (!FUncleanStart && settings.Loaded()) {
      try {
        if (!StrToStoreTime(settings.ReadString("CurrentStartTime", ""), restored)) restored = 0;
        (void)settings.ReadInteger("DataListCount", 0);
      } catch (const EConvertError& e) {
        LogError(".LoadSettings: state file not readable, fresh start: " + std::string(e.what()));
        restored = 0;
      }
    }
  }
  const int64_t nowMs = ToUnixMs(NowUTC());
  const int64_t hourMs = FloorTo(nowMs, HourMs);
  const int64_t restoredMs = restored > 0 ? ToUnixMs(restored) : 0;
  const bool sameHour = restored > 0 && FloorTo(restoredMs, HourMs) == hourMs;
  // Every minute file of this store that no merge took yet: finished hours are merged into
  // their own archive files, the running hour's files join the list.
  std::sort(entries.begin(), entries.end(), [](const TDirEntry& a, const TDirEntry& b) { return a.Name < b.Name; });
  std::vector<std::string> finished, running;
  for (const TDirEntry& entry : entries) {
    const std::string path = FRoot + entry.Name;
    int64_t ms = 0;
    if (!ParseStoreName(path, FCurrentPath, MinuteMs, ms)) continue;
    if (FloorTo(ms, HourMs) != hourMs) {
      finished.push_back(path);
      continue;
    }
    running.push_back(path);
    // A record torn by a crash would stay in the file until its next append. A file that
    // cannot be read now fails the start, which is tried again: cutting it would lose it.
    int error = 0;
    TFileHandle f = PlatformOpenForWrite(path, TCreateMode::OpenOrCreate, &error);
    uint64_t end = 0;
    bool readFailed = false;
    if (f.IsOpen() && !WalkAndCutTail(FLogger, f, path, ".LoadSettings", end, nullptr, error, readFailed) && readFailed) {
      FStartFailure = ShownName(path) + " could not be read: " + PlatformOpenErrorText(error);
      return false;
    }
  }
  for (std::string& path : running)
    if (std::find(FFileList.begin(), FFileList.end(), path) == FFileList.end()) FFileList.push_back(std::move(path));
  QueueMerge(std::move(finished), true);
  if (!FFileList.empty() || sameHour) {
    FArchiveHourMs = hourMs;
    FArchiveFile = GetArchiveFileName(FromUnixMs(hourMs));
  }
  FRestoredStart = sameHour ? restored : 0;
  return true;
}

}  // namespace qv
