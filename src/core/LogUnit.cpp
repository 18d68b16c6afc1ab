/*
 * Keeps a process-wide list of numbered loggers and the functions that reach them by number. Each
 * TLogger writes stamped lines to a file, or into a memory ring when no file is open. A call goes
 * from a by-number function through GetLogger to a TLogger method, which takes FLock and calls a
 * Locked variant. That variant formats into FLine and writes through WriteRaw, which may call
 * CheckLimits to rotate or rewind via SetFileNameLocked, Close and Open. InitializeLogUnit must
 * run before AddLoggers hands out numbers, and a shared map of open names stops two loggers from
 * writing one file.
 */
#include "core/LogUnit.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <typeinfo>

#include "core/SysHelpers.h"
#include "platform/Clock.h"

namespace qv {

namespace {

// The list grows in fixed chunks whose addresses never change, so a lookup needs no lock:
// a slot is filled before the count that makes it visible is published (release), and a
// reader checks the count first (acquire).
constexpr int kChunkSize = 256;
constexpr int kChunkCount = 256;
// Any number below the published count therefore falls in a chunk that AddLoggers has already
// allocated.
static_assert(kChunkSize * kChunkCount == MaxLoggers);

// The single registry; InitializeLogUnit creates it and FinalizeLogUnit destroys it.
struct TLoggerList {
  std::mutex addLock;  // serialises AddLogger
  // Numbers 0 to count-1 are valid; the count only grows until finalization.
  std::atomic<int> count{0};
  // Each non-null entry is an array of kChunkSize logger pointers, allocated when its first number
  // is handed out.
  TLogger** chunks[kChunkCount] = {};
  // Absolute names of the open log files and the logger that has each open.
  std::mutex namesLock;
  // A key is present while some logger holds that path; the value is that logger's number.
  std::map<std::string, int> openNames;
};

// Null before InitializeLogUnit and after FinalizeLogUnit; every user treats null as nothing to
// do.
std::atomic<TLoggerList*> g_list{nullptr};

const std::string_view kStars = "*********************************************************";
// Pins the row at 57 characters; Close writes it twice before and after the closing line of an
// overwrite log.
static_assert(sizeof("*********************************************************") == 58);

std::string_view BoolText(bool value) { return value ? "True" : "False"; }

std::string ToText(int64_t value) {
  // 24 characters hold any int64: 19 digits plus a sign.
  char buffer[24];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, r.ptr);
}

// "" for the first try, "_1", "_2"... for the next ones.
std::string CollisionSuffix(int n) {
  std::string suffix;
  if (n > 0) {
    suffix.push_back('_');
    suffix.append(ToText(n));
  }
  return suffix;
}

// Fixed notation with two decimals, so 3.14159 gives "3.14".
std::string PercentText(double value) {
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
  return std::string(buffer, r.ptr);
}

// "name.ext" -> ("name", ".ext"); an extension is a dot in the last path part.
void SplitExtension(const std::string& path, std::string& stem, std::string& ext) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // "dir/run.log" gives ("dir/run", ".log"); "a.b/log" and "dir/.hidden" keep the whole path as
  // stem, because a dot right after the slash is not an extension.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) {
    stem = path.substr(0, dot);
    ext = path.substr(dot);
  } else {
    stem = path;
    ext.clear();
  }
}

// Falls back to the raw name when demangling fails; the demangled buffer comes from malloc, so it
// is released with free.
std::string Demangle(const char* name) {
  if (!name) return "unknown";
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = status == 0 && demangled ? demangled : name;
  std::free(demangled);
  return result;
}

// Up to 32 frames are taken; each kept address goes through Int64ToHexString, joined by single
// spaces.
std::string BacktraceText() {
  void* frames[32];
  const int n = ::backtrace(frames, 32);
  std::string text;
  // The first two frames are this function and LogException itself.
  for (int i = 2; i < n; ++i) {
    if (!text.empty()) text += ' ';
    text += Int64ToHexString(static_cast<int64_t>(reinterpret_cast<uintptr_t>(frames[i])), 16);
  }
  return text;
}

// Reserves an absolute file name for one logger; false when another logger has it open.
bool ReserveName(const std::string& absolute, int id, int* holder) {
  TLoggerList* list = g_list.load(std::memory_order_acquire);
  // Without a registry there is nothing to collide with, so the reservation succeeds.
  if (!list) return true;
  std::lock_guard<std::mutex> guard(list->namesLock);
  // try_emplace inserts only when the name is absent, so a logger re-reserving a name it already
  // holds also succeeds.
  auto [it, inserted] = list->openNames.try_emplace(absolute, id);
  if (!inserted && it->second != id) {
    *holder = it->second;
    return false;
  }
  return true;
}

// Removes the entry only when this logger holds it, so one logger never frees another's
// reservation; an empty name does nothing.
void ReleaseNameOf(const std::string& absolute, int id) {
  TLoggerList* list = g_list.load(std::memory_order_acquire);
  if (!list || absolute.empty()) return;
  std::lock_guard<std::mutex> guard(list->namesLock);
  auto it = list->openNames.find(absolute);
  if (it != list->openNames.end() && it->second == id) list->openNames.erase(it);
}

}  // namespace

// Values outside 0 to 2 are printed as their number.
std::string LogTypeToStr(uint8_t type) {
  switch (type) {
    case 0: return "logUnlimited";
    case 1: return "logOverwrite";
    case 2: return "logCreateNew";
    default: return ToText(type);
  }
}

// ===== TLogger ===================================================================================

TLogger::TLogger(int id) : FID(id) {}

// Logs its own end, then closes through SetFileNameLocked with an empty name so the close-time
// cleanup of error logs still runs.
TLogger::~TLogger() {
  try {
    std::lock_guard<std::mutex> guard(FLock);
    LogLocked({}, "TLogger.Destroy(" + ToText(FID) + ")", false);
    SetFileNameLocked({});
    ReleaseName();
  } catch (...) {
    // A logger that cannot write its last line still goes away.
  }
}

// These atomics serve the unlocked early exits in LogPrefixed, Write and NewLine; a logger is
// active while its file is open or its ring is on.
void TLogger::UpdateActive() {
  const bool open = FFile.IsOpen();
  FOpen.store(open, std::memory_order_relaxed);
  FActive.store(open || FRingOn, std::memory_order_relaxed);
}

// The next FormatLine then writes both stamps even when they repeat, as on a new file or after a
// rewind.
void TLogger::ForgetStamps() {
  FHasTimeStamp = false;
  FHasThreadStamp = false;
}

void TLogger::ReleaseName() {
  ReleaseNameOf(FRegisteredName, FID);
  FRegisteredName.clear();
}

// Layout: an optional leading CRLF, a 30-column stamp field (time from column 0, thread id in
// columns 13 to 28), then prefix, text and an optional CRLF. With prefix "ERROR: " and ten
// characters of text, the length is 30+7+10+2 = 49. A stamp equal to the previous line's is left
// as spaces.
void TLogger::FormatLine(std::string_view prefix, std::string_view text, bool lineEnd, bool leadingLineEnd) {
  const size_t lead = leadingLineEnd ? 2 : 0;
  const size_t length = lead + 30 + prefix.size() + text.size() + (lineEnd ? 2 : 0);
  FLine.assign(length, ' ');
  char* out = FLine.data();
  if (leadingLineEnd) {
    out[0] = '\r';
    out[1] = '\n';
    out += 2;
  }
  const int64_t now = LocalUnixMs();
  // The last stamps are shared by file and ring lines alike.
  if (!FHasTimeStamp || now != FLastTimeStamp) FormatTimeOfDayMs(now, out);
  FHasTimeStamp = true;
  FLastTimeStamp = now;
  const uint64_t thread = PlatformThreadId();
  if (!FHasThreadStamp || thread != FLastThreadStamp) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // The 64-bit id becomes 16 uppercase hex digits, most significant first: i=0 shifts by 60 and
    // i=15 by 0.
    for (int i = 0; i < 16; ++i) out[13 + i] = kHex[(thread >> (60 - 4 * i)) & 0xF];
  }
  FHasThreadStamp = true;
  FLastThreadStamp = thread;
  if (!prefix.empty()) std::memcpy(out + 30, prefix.data(), prefix.size());
  if (!text.empty()) std::memcpy(out + 30 + prefix.size(), text.data(), text.size());
  if (lineEnd) {
    out[30 + prefix.size() + text.size()] = '\r';
    out[31 + prefix.size() + text.size()] = '\n';
  }
  // WriteRaw checks limits only after a piece that ended a line, so a rotation never splits a line
  // begun by Write.
  FLastPieceEndedLine = lineEnd;
}

void TLogger::WriteRaw(std::string_view bytes) {
  // After a failed write has closed the stream, later lines stop here; the ring still takes lines
  // if it is on.
  if (!FFile.IsOpen()) return;
  if (!FFile.WriteAll(bytes.data(), bytes.size())) {
    // A full disk or a vanished medium: logging into the file stops, the caller goes on.
    CloseStream();
    return;
  }
  // FPosition counts bytes from the file start, including any appended file's old content, and is
  // what CheckLimits compares with FSizeLimit.
  FPosition += bytes.size();
  FJustOpened = false;
  // CheckLimits writes lines itself, so FInCheckLimits stops recursion; FSuppressLimitCheck keeps
  // opening and closing lines from triggering a rotation.
  if (FLastPieceEndedLine && !FInCheckLimits && !FSuppressLimitCheck) CheckLimits();
}

void TLogger::WriteFormatted(std::string_view prefix, std::string_view text) {
  FormatLine(prefix, text, true, false);
  WriteRaw(FLine);
}

void TLogger::CloseStream() {
  FFile.Close();
  ReleaseName();
  UpdateActive();
}

void TLogger::LogPrefixed(std::string_view prefix, std::string_view text, bool isError) {
  if (!Active()) return;
  std::lock_guard<std::mutex> guard(FLock);
  LogLocked(prefix, text, isError);
}

// Caller holds FLock. A line left open by Write is ended first with a leading CRLF. Ring entries
// get no line end, because WriteExceptionLog adds '\n' to each.
void TLogger::LogLocked(std::string_view prefix, std::string_view text, bool isError) {
  if (FFile.IsOpen()) {
    // Set first: a rotation triggered by this very line must know the file holds an error.
    if (isError) FErrorOccurred = true;
    FormatLine(prefix, text, true, !FAtLineStart);
    FAtLineStart = true;
    WriteRaw(FLine);
  } else if (FRingOn) {
    FormatLine(prefix, text, false, false);
    AddToMemoryRing();
  }
}

void TLogger::LogException(std::string_view text, std::string_view className, std::string_view message) {
  if (!Active()) return;
  // The backtrace is taken before locking, so waiting for the lock adds no frames.
  const std::string addresses = BacktraceText();
  std::string excep;
  excep.reserve(className.size() + message.size() + 1);
  excep.append(className).append(" ").append(message);
  std::lock_guard<std::mutex> guard(FLock);
  LogLocked("ERROR: ", text, true);
  LogLocked("EXCEP: ", excep, false);
  LogLocked("ExceptAdr: ", addresses, false);
  // The ring is dumped only when no file is open, because otherwise these lines already went to
  // the file.
  if (!FFile.IsOpen() && FRingOn && TakeExceptionLogTurn()) WriteExceptionLog();
}

// The minute and hour windows are fixed, not sliding: each starts at the first call after the
// previous one expired. A first call at t=0 opens both; a call at t=61000 resets the minute count
// but keeps the hour count. Each refusal is logged with the running number of refusals, which
// resets after a dump.
bool TLogger::TakeExceptionLogTurn() {
  const uint64_t now = GetTickMs();
  if (!FExcStarted || now - FExcMinuteStart >= 60 * 1000) {
    FExcMinuteStart = now;
    FExcInMinute = 0;
  }
  if (!FExcStarted || now - FExcHourStart >= 60 * 60 * 1000) {
    FExcHourStart = now;
    FExcInHour = 0;
  }
  FExcStarted = true;
  bool write = FExcInMinute < ExceptionLogsPerMinute && FExcInHour < ExceptionLogsPerHour;
  std::string why;
  if (write) {
    // Binding the temporary "." to a const reference keeps it alive for the rest of the block.
    const std::string& dir = FExceptionDir.empty() ? std::string(".") : FExceptionDir;
    if (GetFreeDiskPercent(dir) < MinFreeDiskPercent) {
      write = false;
      why = "disk nearly full";
    }
  }
  if (!write) {
    if (why.empty())
      why = "at most " + ToText(ExceptionLogsPerMinute) + " a minute and " + ToText(ExceptionLogsPerHour) + " an hour";
    ++FExcSuppressed;
    LogLocked({}, "ExceptionLog not written (" + why + "), not written since the last one: " +
                      ToText(static_cast<int64_t>(FExcSuppressed)), false);
    return false;
  }
  ++FExcInMinute;
  ++FExcInHour;
  FExcSuppressed = 0;
  return true;
}

void TLogger::Write(std::string_view text) {
  // Unlocked early exit; the check is repeated under the lock because the file may close in
  // between.
  if (!IsOpen()) return;
  std::lock_guard<std::mutex> guard(FLock);
  if (!FFile.IsOpen()) return;
  // Only the first piece of a line gets the stamp field; later pieces are appended raw until
  // NewLine or a logged line ends it.
  if (FAtLineStart) {
    FormatLine({}, text, false, false);
    FAtLineStart = false;
    WriteRaw(FLine);
  } else {
    FAtLineStart = false;
    WriteRaw(text);
  }
}

void TLogger::NewLine() {
  if (!IsOpen()) return;
  std::lock_guard<std::mutex> guard(FLock);
  // At a line start there is nothing to end, so repeated calls never produce empty lines.
  if (!FFile.IsOpen() || FAtLineStart) return;
  FAtLineStart = true;
  WriteRaw("\r\n");
}

// FRingNext is the next slot to fill; FRingWrapped becomes true once all LogMemoryRingCapacity
// slots have been filled and FRingNext restarts at 0.
void TLogger::AddToMemoryRing() {
  if (!FRing) return;
  // Assigning into the slot reuses its buffer once the ring has gone round.
  FRing[FRingNext].assign(FLine);
  if (++FRingNext >= LogMemoryRingCapacity) {
    FRingNext = 0;
    FRingWrapped = true;
  }
}

void TLogger::WriteExceptionLog() {
  try {
    const std::string stamp = DateTimeToFileStamp(Now());
    char ms[12];
    FormatTimeOfDayMs(LocalUnixMs(), ms);
    // Name: directory, "ExceptionLog_", logger number, file stamp, a dot and the three characters
    // from offset 9 of the time-of-day text.
    const std::string base = FExceptionDir + "ExceptionLog_" + ToText(FID) + "_" + stamp + "." + std::string(ms + 9, 3);
    std::string content;
    auto append = [&](size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) content.append(FRing[i]).push_back('\n');
    };
    // Oldest first: after a wrap the slots from FRingNext to the end come before slots 0 to
    // FRingNext.
    if (FRingWrapped) append(FRingNext, LogMemoryRingCapacity);
    append(0, FRingNext);
    // Two exceptions within one millisecond must not overwrite each other's log.
    for (int n = 0; n < 100; ++n) {
      const std::string name = base + CollisionSuffix(n) + ".txt";
      int error = 0;
      TFileHandle file = PlatformOpenForWrite(name, TCreateMode::CreateExclusive, &error);
      if (file.IsOpen()) {
        file.WriteAll(content.data(), content.size());
        return;
      }
      // Only a name clash moves on to the next suffix; any other open failure gives up.
      if (error != EEXIST) return;
    }
  } catch (...) {
    // An exception log that cannot be written is given up.
  }
}

// Only logCreateNew adds a stamp. "logs/run.log" becomes "logs/run_<stamp>.log", then "_1", "_2"
// and so on. The name currently open is skipped even if it no longer exists; after 1000 tries the
// unsuffixed name is returned.
std::string TLogger::BuildFileName(const std::string& requested) const {
  if (FLimitType != TLogLimitType::logCreateNew) return requested;
  std::string stem, ext;
  SplitExtension(requested, stem, ext);
  const std::string base = stem + "_" + DateTimeToFileStamp(Now());
  // Two files begun within one second get a distinguishing suffix instead of one
  // overwriting the other.
  for (int n = 0; n < 1000; ++n) {
    std::string name = base + CollisionSuffix(n) + ext;
    if (!PlatformFileExists(name) && name != FActualName) return name;
  }
  return base + ext;
}

// Expects the file closed, as SetFileNameLocked ensures. An empty requested name succeeds with
// nothing opened. Each failure sets FLastError, clears both names and FContinueAppending, and
// returns false. plannedName is the name CheckLimits announced.
bool TLogger::Open(const std::string& plannedName) {
  FLastError.clear();
  if (FRequestedName.empty()) return true;
  const double freePercent = GetFreeDiskPercent(FRequestedName);
  if (freePercent < MinFreeDiskPercent) {
    FLastError = "Insufficient free disk space (" + PercentText(freePercent) + "%), Logfile not created: " + FRequestedName;
    FRequestedName.clear();
    FActualName.clear();
    FContinueAppending = false;
    return false;
  }
  try {
    int error = 0;
    if (FLimitType == TLogLimitType::logCreateNew) {
      FActualName = plannedName.empty() ? BuildFileName(FRequestedName) : plannedName;
      // Up to 100 exclusive creates, each retry with a freshly built name, and only while the
      // failure is EEXIST.
      for (int attempt = 0; attempt < 100; ++attempt) {
        FFile = PlatformOpenForWrite(FActualName, TCreateMode::CreateExclusive, &error);
        if (FFile.IsOpen() || error != EEXIST) break;
        FActualName = BuildFileName(FRequestedName);
      }
      if (FFile.IsOpen()) {
        int holder = -1;
        FRegisteredName = PlatformAbsolutePath(FActualName);
        ReserveName(FRegisteredName, FID, &holder);
      }
      FPosition = 0;
    } else {
      FActualName = FRequestedName;
      const std::string absolute = PlatformAbsolutePath(FActualName);
      int holder = -1;
      // If logger 3 holds "/var/x.log" and logger 5 asks for it, logger 5 fails with "already in
      // use by logger 3".
      if (!ReserveName(absolute, FID, &holder)) {
        FLastError = "Logfile already in use by logger " + ToText(holder) + ", Logfile not created: " + FActualName;
        FRequestedName.clear();
        FActualName.clear();
        FContinueAppending = false;
        return false;
      }
      FRegisteredName = absolute;
      // When continuing, the seek to the end makes FPosition count the old bytes, so the size
      // limit covers the whole file; otherwise the file is emptied.
      FFile = PlatformOpenForWrite(FActualName,
                                   FContinueAppending ? TCreateMode::OpenOrCreate : TCreateMode::CreateTruncate, &error);
      FPosition = 0;
      if (FFile.IsOpen() && FContinueAppending) {
        const int64_t end = FFile.SeekEnd();
        FPosition = end > 0 ? static_cast<uint64_t>(end) : 0;
      }
    }
    if (!FFile.IsOpen()) {
      FLastError = "Logfile not created: " + FActualName;
      // A link or a FIFO planted at the name: say why, the name alone looks as if it could work.
      if (error == ELOOP || error == PlatformErrNotRegularFile) FLastError += " (" + PlatformOpenErrorText(error) + ")";
      // Frees the reservation made above, since no file holds it.
      ReleaseName();
      FRequestedName.clear();
      FActualName.clear();
      FContinueAppending = false;
      return false;
    }
    // A continued file keeps its "ERROR: " lines, so it still counts as holding an error.
    FErrorOccurred = FContinueAppending;
    FContinueAppending = false;
    FOpenedTick = GetTickMs();
    UpdateActive();
    // A small size limit could otherwise rotate in the middle of the opening lines.
    FSuppressLimitCheck = true;
    WriteFormatted({}, DateTimeToText(Now()) + " Log file opened: " + FActualName);
    WriteFormatted({}, "ID=" + ToText(FID) + ", SizeLimit=" + ToText(FSizeLimit) +
                           ", Type=" + LogTypeToStr(static_cast<uint8_t>(FLimitType)) +
                           ", errorLog=" + std::string(BoolText(FErrorLog)));
    for (const std::string& line : FHeader) WriteFormatted({}, line);
    FSuppressLimitCheck = false;
    // Set after the opening lines, so it stays true only until anything beyond them is written.
    FJustOpened = true;
    return true;
  } catch (...) {
    FSuppressLimitCheck = false;
    FLastError = "Logfile not created: " + FActualName;
    CloseStream();
    FRequestedName.clear();
    FActualName.clear();
    FContinueAppending = false;
    return false;
  }
}

// Overwrite logs frame the closing line with two rows of stars before and after. The stamps are
// always forgotten, even with no file open.
void TLogger::Close() {
  if (FFile.IsOpen()) {
    FSuppressLimitCheck = true;
    const std::string closed = "Log file closed, " + DateTimeToText(Now());
    if (FLimitType == TLogLimitType::logOverwrite) {
      std::string stars;
      stars.append("\r\n").append(kStars).append("\r\n").append(kStars).append("\r\n");
      FLastPieceEndedLine = false;
      WriteRaw(stars);
      WriteFormatted({}, closed);
      stars.clear();
      stars.append(kStars).append("\r\n").append(kStars).append("\r\n");
      FLastPieceEndedLine = false;
      WriteRaw(stars);
    } else {
      WriteFormatted({}, closed);
    }
    FSuppressLimitCheck = false;
    CloseStream();
  }
  ForgetStamps();
}

// Same name and unchanged settings are a no-op. FSettingsChanged is cleared only by a successful
// open, so a failed one is retried on the next call. The cleanup below runs only when no file
// ended up requested.
void TLogger::SetFileNameLocked(const std::string& name, const std::string& plannedName) {
  if (name == FRequestedName && !FSettingsChanged) return;
  // Captured before Close, whose closing line clears FJustOpened.
  const bool justOpened = FJustOpened && FFile.IsOpen();
  Close();
  FRequestedName = name;
  if (Open(plannedName)) FSettingsChanged = false;
  if (!FRequestedName.empty()) return;
  // An error-only log deletes its previous file when that file holds no error.
  if (FErrorLog && !FPreviousName.empty() && PlatformFileExists(FPreviousName) && !FPreviousError) {
    PlatformDeleteFile(FPreviousName);
    FPreviousName.clear();
  }
  // An error-only log whose current file got no error line deletes that file.
  if (FErrorLog && !FErrorOccurred && !FActualName.empty()) {
    if (PlatformFileExists(FActualName)) PlatformDeleteFile(FActualName);
    FActualName.clear();
  }
  // A file that got nothing beyond its opening lines is deleted in any mode.
  if (justOpened && !FActualName.empty()) {
    if (PlatformFileExists(FActualName)) PlatformDeleteFile(FActualName);
    FActualName.clear();
  }
  FJustOpened = false;
}

// The time limit applies only to error-only logs outside overwrite mode; the size limit applies to
// all but unlimited logs. With SizeLimit 1000 and a line ending at 1012, the size limit is
// reached.
void TLogger::CheckLimits() {
  FInCheckLimits = true;
  try {
    const bool timeLimit = FErrorLog && FLimitType != TLogLimitType::logOverwrite &&
                           TicksSince(FOpenedTick) > LogTimeLimitMs;
    const bool sizeLimit = FLimitType != TLogLimitType::logUnlimited && FPosition >= FSizeLimit;
    if (!timeLimit && !sizeLimit) {
      FInCheckLimits = false;
      return;
    }
    const std::string now = DateTimeToText(Now());
    if (sizeLimit)
      WriteFormatted({}, "LogSizeLimit (" + ToText(FSizeLimit) + ") reached " + now);
    else
      WriteFormatted({}, "LogTimeLimit (half an hour) reached " + now);
    if (!FFile.IsOpen()) {
      FInCheckLimits = false;
      return;
    }
    if (FLimitType == TLogLimitType::logOverwrite) {
      // Cuts off anything past the current position, then writing resumes at the top of the same
      // file.
      FFile.Truncate(FPosition);
      FFile.Seek(0);
      FPosition = 0;
      // The first line at the top then carries full stamps.
      ForgetStamps();
      WriteFormatted({}, "Log file overwritten: " + FActualName + ", " + DateTimeToText(Now()));
      FInCheckLimits = false;
      return;
    }
    const std::string requested = FRequestedName;
    const std::string next = BuildFileName(requested);
    // Written into the old file before it closes, so a reader can follow the chain to the next
    // one.
    WriteFormatted({}, "Continue in next Log file: " + next);
    // An unlimited error-only log continues under its own name; it has no previous file.
    const bool sameName = next == FActualName;
    // On a time rotation the previous file is deleted unless it or the current file holds an
    // error.
    if (timeLimit && !FPreviousName.empty() && FPreviousName != FActualName) {
      if (FErrorOccurred || FPreviousError) {
        WriteFormatted({}, "keep Previous logfile: " + FPreviousName + " ErrorOccurred: actual=" +
                               std::string(BoolText(FErrorOccurred)) + " Previous=" + std::string(BoolText(FPreviousError)));
      } else if (PlatformDeleteFile(FPreviousName)) {
        WriteFormatted({}, "Previous logfile deleted: " + FPreviousName);
      } else {
        WriteFormatted({}, "Previous logfile delete failed: " + FPreviousName);
      }
    }
    if (timeLimit) {
      if (sameName) {
        // Reopening the same name would truncate it: a file that holds errors is continued.
        FContinueAppending = FErrorOccurred;
        FPreviousName.clear();
      } else {
        FPreviousName = FActualName;
        FPreviousError = FErrorOccurred;
      }
    }
    // Saved and restored around the close so the reopen below still sees it.
    const bool keepAppending = FContinueAppending;
    SetFileNameLocked({});
    ForgetStamps();
    FContinueAppending = keepAppending;
    // Passing the announced name makes the file opened match the continuation line; when the name
    // is unchanged, Open builds or reuses it itself.
    SetFileNameLocked(requested, sameName ? std::string() : next);
  } catch (...) {
    // A rotation that failed half-way leaves the logger as it stands.
  }
  FInCheckLimits = false;
}

void TLogger::SetFileName(std::string_view name, bool errorLog) {
  std::lock_guard<std::mutex> guard(FLock);
  // Closing with an empty name keeps the flag, so the close-time cleanup follows the mode the file
  // was opened in.
  if (!name.empty()) FErrorLog = errorLog;
  SetFileNameLocked(std::string(name));
}

// Unlimited forces size 0; any other type given 0 gets DefaultLogSizeLimit. A change only marks
// the settings, and the next SetFileName reopens even with the same name.
void TLogger::SetLimit(TLogLimitType type, uint32_t size) {
  std::lock_guard<std::mutex> guard(FLock);
  if (type == TLogLimitType::logUnlimited)
    size = 0;
  else if (size == 0)
    size = DefaultLogSizeLimit;
  if (type != FLimitType || size != FSizeLimit) FSettingsChanged = true;
  FLimitType = type;
  FSizeLimit = size;
}

void TLogger::SetHeader(std::vector<std::string> lines) {
  std::lock_guard<std::mutex> guard(FLock);
  FHeader = std::move(lines);
}

std::vector<std::string> TLogger::Header() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FHeader;
}

void TLogger::SetMemoryRing(bool on) {
  std::lock_guard<std::mutex> guard(FLock);
  // The ring is allocated once and kept when switched off; switching it on again resumes with the
  // old lines.
  if (on && !FRing) FRing = std::make_unique<std::string[]>(LogMemoryRingCapacity);
  FRingOn = on;
  UpdateActive();
}

// The path is resolved and created outside the lock. The trailing slash lets WriteExceptionLog
// append file names directly, and an empty path leaves names relative.
void TLogger::SetExceptionLogPath(std::string_view directory) {
  std::string stored;
  if (!directory.empty()) {
    stored = PlatformAbsolutePath(directory);
    PlatformForceDirectories(stored);
    if (stored.back() != '/') stored += '/';
  }
  std::lock_guard<std::mutex> guard(FLock);
  FExceptionDir = std::move(stored);
}

std::string TLogger::FileName() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FActualName;
}

std::string TLogger::LastError() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FLastError;
}

TLogLimitType TLogger::LimitType() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FLimitType;
}

uint32_t TLogger::SizeLimit() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FSizeLimit;
}

// ===== The list and the by-number functions ======================================================

void InitializeLogUnit() {
  // A second call keeps the existing registry.
  if (g_list.load(std::memory_order_acquire)) return;
  g_list.store(new TLoggerList, std::memory_order_release);
}

// Logs through logger 0 first, since destruction below makes the list unreachable. Each logger's
// destructor closes its file, then the registry is unpublished and its chunks are freed.
void FinalizeLogUnit() {
  Log(0, "LogUnit.finalization");
  // Runs at unload, after every thread of the library has ended.
  TLoggerList* list = g_list.load(std::memory_order_acquire);
  if (!list) return;
  const int count = list->count.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) {
    delete list->chunks[i / kChunkSize][i % kChunkSize];
    list->chunks[i / kChunkSize][i % kChunkSize] = nullptr;
  }
  g_list.store(nullptr, std::memory_order_release);
  for (TLogger**& chunk : list->chunks) delete[] chunk;
  delete list;
}

int AddLogger() { return AddLoggers(1); }

// Returns the first new number, or -1 before initialization, for a count below 1, or when the
// total would pass MaxLoggers. With 10 loggers, AddLoggers(3) returns 10 and creates numbers 10 to
// 12.
int AddLoggers(int count) {
  TLoggerList* list = g_list.load(std::memory_order_acquire);
  if (!list || count < 1) return -1;
  std::lock_guard<std::mutex> guard(list->addLock);
  const int first = list->count.load(std::memory_order_relaxed);
  // Compared this way so a large count cannot overflow first + count.
  if (first > MaxLoggers - count) return -1;
  for (int n = first; n < first + count; ++n) {
    TLogger**& chunk = list->chunks[n / kChunkSize];
    if (!chunk) chunk = new TLogger* [kChunkSize] {};
    chunk[n % kChunkSize] = new TLogger(n);
    // Published one by one after each slot is stored, so a concurrent GetLogger never sees an
    // empty slot.
    list->count.store(n + 1, std::memory_order_release);
  }
  return first;
}

// Returns nullptr for a negative or unknown number and when no registry exists.
TLogger* GetLogger(int number) {
  TLoggerList* list = g_list.load(std::memory_order_acquire);
  if (!list || number < 0 || number >= list->count.load(std::memory_order_acquire)) return nullptr;
  return list->chunks[number / kChunkSize][number % kChunkSize];
}

// Every by-number function ignores unknown numbers; the getters return empty values.
void Log(int number, std::string_view text) {
  if (TLogger* logger = GetLogger(number)) logger->Log(text);
}

void LogWarn(int number, std::string_view text) {
  if (TLogger* logger = GetLogger(number)) logger->Warn(text);
}

void LogError(int number, std::string_view text) {
  if (TLogger* logger = GetLogger(number)) logger->Error(text);
}

void LogException(int number, std::string_view text, const std::exception& e) {
  if (TLogger* logger = GetLogger(number)) logger->LogException(text, Demangle(typeid(e).name()), e.what());
}

// Inspects the exception being handled, if any. A non-std exception gets its type name from the
// runtime and an empty message; outside a handler the class stays "unknown".
void LogException(int number, std::string_view text) {
  TLogger* logger = GetLogger(number);
  if (!logger) return;
  std::string className = "unknown";
  std::string message;
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      className = Demangle(typeid(e).name());
      message = e.what();
    } catch (...) {
      if (const std::type_info* type = abi::__cxa_current_exception_type()) className = Demangle(type->name());
    }
  }
  logger->LogException(text, className, message);
}

void LogWrite(int number, std::string_view text) {
  if (TLogger* logger = GetLogger(number)) logger->Write(text);
}

void LogNewLine(int number) {
  if (TLogger* logger = GetLogger(number)) logger->NewLine();
}

bool IsLogOpen(int number) {
  TLogger* logger = GetLogger(number);
  return logger && logger->IsOpen();
}

std::string GetLogFileName(int number) {
  TLogger* logger = GetLogger(number);
  return logger ? logger->FileName() : std::string();
}

void SetLogFileName(int number, std::string_view name, bool errorLog) {
  if (TLogger* logger = GetLogger(number)) logger->SetFileName(name, errorLog);
}

std::string GetLogLastError(int number) {
  TLogger* logger = GetLogger(number);
  return logger ? logger->LastError() : std::string();
}

std::vector<std::string> GetLogHeader(int number) {
  TLogger* logger = GetLogger(number);
  return logger ? logger->Header() : std::vector<std::string>();
}

void SetLogHeader(int number, std::vector<std::string> lines) {
  if (TLogger* logger = GetLogger(number)) logger->SetHeader(std::move(lines));
}

void SetLogLimit(int number, TLogLimitType type, uint32_t size) {
  if (TLogger* logger = GetLogger(number)) logger->SetLimit(type, size);
}

void SetLogMemoryRing(int number, bool on) {
  if (TLogger* logger = GetLogger(number)) logger->SetMemoryRing(on);
}

void SetLogExceptionPath(int number, std::string_view directory) {
  if (TLogger* logger = GetLogger(number)) logger->SetExceptionLogPath(directory);
}

}  // namespace qv
