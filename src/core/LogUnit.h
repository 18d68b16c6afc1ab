// Numbered loggers: every object logs through a logger number, an index into one
// process-wide list that only grows while the library is loaded.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileSystem.h"

namespace qv {

enum class TLogLimitType : uint8_t { logUnlimited = 0, logOverwrite = 1, logCreateNew = 2 };

inline constexpr uint32_t DefaultLogSizeLimit = 20971520;
inline constexpr double MinFreeDiskPercent = 10.0;
// Half an hour, the file age at which an error-only log continues in a new file.
inline constexpr uint64_t LogTimeLimitMs = 30 * 60 * 1000;
inline constexpr size_t LogMemoryRingCapacity = 1000;
// A fault that repeats would otherwise write an exception log (up to some hundred KB) for each
// report: per logger at most this many a minute and an hour; the others are counted in the log.
inline constexpr int ExceptionLogsPerMinute = 3;
inline constexpr int ExceptionLogsPerHour = 20;

std::string LogTypeToStr(uint8_t type);

// One log file at a time with its limits, plus the memory ring of recent lines while no file
// is open. Every public method is safe from any thread; the logger's lock is the innermost
// lock of the library.
class TLogger {
 public:
  explicit TLogger(int id);
  ~TLogger();
  TLogger(const TLogger&) = delete;
  TLogger& operator=(const TLogger&) = delete;

  int ID() const { return FID; }
  // Lock-free: callers test it before building costly log texts.
  bool IsOpen() const { return FOpen.load(std::memory_order_relaxed); }

  void Log(std::string_view text) { LogPrefixed({}, text, false); }
  void Warn(std::string_view text) { LogPrefixed("WARN:  ", text, false); }
  void Error(std::string_view text) { LogPrefixed("ERROR: ", text, true); }
  // The error line, the exception's class and message, the return addresses, and the
  // exception log when no file is open and the ring is on.
  void LogException(std::string_view text, std::string_view className, std::string_view message);
  void Write(std::string_view text);
  void NewLine();

  // An empty name closes. errorLog is taken only with a name.
  void SetFileName(std::string_view name, bool errorLog);
  void SetLimit(TLogLimitType type, uint32_t size);
  void SetHeader(std::vector<std::string> lines);
  std::vector<std::string> Header() const;
  void SetMemoryRing(bool on);
  void SetExceptionLogPath(std::string_view directory);

  std::string FileName() const;
  std::string LastError() const;
  TLogLimitType LimitType() const;
  uint32_t SizeLimit() const;

 private:
  bool Active() const { return FActive.load(std::memory_order_relaxed); }
  void UpdateActive();
  void LogPrefixed(std::string_view prefix, std::string_view text, bool isError);
  void LogLocked(std::string_view prefix, std::string_view text, bool isError);
  void SetFileNameLocked(const std::string& name, const std::string& plannedName = {});
  bool Open(const std::string& plannedName);
  void Close();
  void CheckLimits();
  void FormatLine(std::string_view prefix, std::string_view text, bool lineEnd, bool leadingLineEnd);
  void WriteFormatted(std::string_view prefix, std::string_view text);
  void WriteRaw(std::string_view bytes);
  void CloseStream();
  std::string BuildFileName(const std::string& requested) const;
  void AddToMemoryRing();
  void WriteExceptionLog();
  // Counts the exception log against the bound; false when it is not to be written.
  bool TakeExceptionLogTurn();
  void ForgetStamps();
  void ReleaseName();

  const int FID;
  mutable std::mutex FLock;
  // Written under FLock, read without it by IsOpen and the fast path of Log.
  std::atomic<bool> FOpen{false};
  std::atomic<bool> FActive{false};  // a file is open or the ring is on

  // Everything below is under FLock.
  TFileHandle FFile;
  uint64_t FPosition = 0;
  std::string FRequestedName;
  std::string FActualName;
  std::string FRegisteredName;  // absolute name reserved against other loggers
  TLogLimitType FLimitType = TLogLimitType::logUnlimited;
  uint32_t FSizeLimit = 0;
  bool FSettingsChanged = false;
  bool FErrorLog = false;
  bool FErrorOccurred = false;
  std::string FPreviousName;
  bool FPreviousError = false;
  bool FContinueAppending = false;  // the next opening keeps the file's lines (it holds errors)
  uint64_t FOpenedTick = 0;
  std::string FLastError;
  std::vector<std::string> FHeader;
  bool FAtLineStart = false;
  bool FLastPieceEndedLine = false;
  bool FInCheckLimits = false;
  bool FSuppressLimitCheck = false;  // while opening and closing lines are written
  bool FJustOpened = false;
  bool FHasTimeStamp = false;
  int64_t FLastTimeStamp = 0;
  bool FHasThreadStamp = false;
  uint64_t FLastThreadStamp = 0;
  std::unique_ptr<std::string[]> FRing;
  size_t FRingNext = 0;
  bool FRingWrapped = false;
  bool FRingOn = false;
  std::string FExceptionDir;
  // The exception-log bound: the start of the current minute and hour and the logs in each.
  bool FExcStarted = false;
  uint64_t FExcMinuteStart = 0;
  uint64_t FExcHourStart = 0;
  int FExcInMinute = 0;
  int FExcInHour = 0;
  uint64_t FExcSuppressed = 0;  // not written since the last one that was
  std::string FLine;  // reused for every formatted line
};

// Unit lifecycle, called by the library's load and unload in their fixed order.
void InitializeLogUnit();
void FinalizeLogUnit();

// All by-number functions are callable from any thread; an invalid number does nothing
// and yields the empty value.
// The list holds at most this many loggers.
inline constexpr int MaxLoggers = 256 * 256;
int AddLogger();
// count consecutive new loggers; the first number, or -1 (and none made) when the list has
// no room for all of them.
int AddLoggers(int count);
TLogger* GetLogger(int number);
void Log(int number, std::string_view text);
void LogWarn(int number, std::string_view text);
void LogError(int number, std::string_view text);
void LogException(int number, std::string_view text, const std::exception& e);
// For catch (...): the class and message are taken from the exception being handled, if any.
void LogException(int number, std::string_view text);
void LogWrite(int number, std::string_view text);
void LogNewLine(int number);
bool IsLogOpen(int number);
std::string GetLogFileName(int number);
void SetLogFileName(int number, std::string_view name, bool errorLog);
std::string GetLogLastError(int number);
std::vector<std::string> GetLogHeader(int number);
void SetLogHeader(int number, std::vector<std::string> lines);
void SetLogLimit(int number, TLogLimitType type, uint32_t size);
void SetLogMemoryRing(int number, bool on);
void SetLogExceptionPath(int number, std::string_view directory);

}  // namespace qv
