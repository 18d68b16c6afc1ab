/*
 * Records report lines to a text file, one recording per object, with every member guarded by
 * FLock. Start opens and empties the file and WriteLine appends CRLF-terminated lines to it. Stop
 * or the destructor closes it. A failed write cuts the file back to its last whole line, closes
 * it, and keeps the failure text for a single TakeFailure.
 */
#include "api/QV_Recording.h"

#include <cerrno>

#include "core/LogUnit.h"
#include "core/SysHelpers.h"

namespace qv {

namespace {

// Example: "/data", stamp S, name "A" and the report suffix give "/data/S_A_QV_ReportData.txt". An
// empty path gives a name with no directory part.
std::string RecordingFileName(const std::string& outputPath, TDateTime start, const std::string& name,
                              const char* suffix) {
  std::string s = outputPath;
  if (!s.empty() && s.back() != '/') s += '/';
  s += DateTimeToFileStamp(start);
  s += '_';
  s += name;
  s += suffix;
  return s;
}

std::string ErrnoText(int err) { return PlatformErrorText(err) + " (" + std::to_string(err) + ")"; }

}  // namespace

std::string ReportRecordingFileName(const std::string& outputPath, TDateTime start, const std::string& name) {
  return RecordingFileName(outputPath, start, name, "_QV_ReportData.txt");
}

std::string BinaryRecordingFileName(const std::string& outputPath, TDateTime start, const std::string& name) {
  return RecordingFileName(outputPath, start, name, "_QV_BinaryData.bin");
}

// The trailing "." makes log lines read "<prefix>.SaveReportData ...". An empty prefix adds
// nothing.
TReportRecording::TReportRecording(int loggerNo, std::string logPrefix)
    : FLoggerNo(loggerNo), FLogPrefix(logPrefix.empty() ? std::string() : logPrefix + ".") {}

TReportRecording::~TReportRecording() { Stop(); }

bool TReportRecording::Start(const std::string& fileName, std::string& error) {
  // Stop takes FLock itself and std::mutex is not recursive, so it has to run before the guard
  // below.
  Stop();
  std::lock_guard<std::mutex> guard(FLock);
  error.clear();
  int err = 0;
  // Opening does not empty the file; it is truncated only after the exclusive lock succeeds.
  TFileHandle file = PlatformOpenForWrite(fileName, TCreateMode::OpenOrCreate, &err);
  if (!file.IsOpen()) {
    error = "SaveReportData: cannot open " + fileName + ": " + PlatformOpenErrorText(err);
  } else if (!file.TryLockExclusive()) {
    // Another recording writes it (readers never lock): do not empty a file in use.
    error = "SaveReportData: " + fileName + " is written by another recording";
  } else if (!file.Truncate(0) || !file.Seek(0)) {
    error = "SaveReportData: cannot empty " + fileName + ": " + ErrnoText(errno);
  }
  // On failure the earlier recording is already closed, and FFileName keeps its earlier value.
  if (!error.empty()) {
    FLastError = error;
    LogError(FLoggerNo, FLogPrefix + error);
    return false;
  }
  FFile = std::move(file);
  FFileName = fileName;
  FLastError.clear();
  // FLength is the byte count written since Start, the offset a failed write truncates back to.
  FLength = 0;
  FFailure.clear();
  FHasFailure = false;
  Log(FLoggerNo, FLogPrefix + "SaveReportData to " + fileName);
  return true;
}

bool TReportRecording::Stop() {
  std::lock_guard<std::mutex> guard(FLock);
  if (!FFile.IsOpen()) return false;
  Log(FLoggerNo, FLogPrefix + "StopSaveReportData");
  FFile.Close();
  return true;
}

bool TReportRecording::WriteLine(std::string_view line) {
  std::lock_guard<std::mutex> guard(FLock);
  if (!FFile.IsOpen()) return false;
  // One write per line, so that a reader of the growing file sees whole lines.
  std::string buf;
  buf.reserve(line.size() + 2);
  buf.append(line);
  buf.append("\r\n");
  if (FFile.WriteAll(buf.data(), buf.size())) {
    FLength += buf.size();
    return true;
  }
  // errno is saved before Truncate, Close and logging can overwrite it.
  const int err = errno;
  // A line cut off by a full disk would be read as a broken report on replay.
  FFile.Truncate(FLength);
  FLastError = "WriteReportLine to " + FFileName + " failed: " + ErrnoText(err) + ", recording stopped";
  LogError(FLoggerNo, FLogPrefix + FLastError);
  FFile.Close();
  FFailure = FLastError;
  FHasFailure = true;
  return false;
}

bool TReportRecording::TakeFailure(std::string& text) {
  // The atomic flag lets a caller poll without taking FLock when no failure is pending.
  if (!FHasFailure.load()) return false;
  std::lock_guard<std::mutex> guard(FLock);
  if (FFailure.empty()) return false;
  text = std::move(FFailure);
  FFailure.clear();
  FHasFailure = false;
  return true;
}

bool TReportRecording::IsRunning() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FFile.IsOpen();
}

std::string TReportRecording::FileName() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FFileName;
}

std::string TReportRecording::LastError() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FLastError;
}

}  // namespace qv
