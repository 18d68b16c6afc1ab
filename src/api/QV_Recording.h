// The report recording of a source: the text lines it delivered, each ended by CR LF, in a
// file that a later connection can replay. Also the names of both recording files.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/FileSystem.h"

namespace qv {

using TDateTime = double;

// outputPath + "YYYYMMDD_hhnnss" of the start (a local date-time value) + "_" + name + "_QV_ReportData.txt"
// (a path separator is put between when outputPath lacks one). The suffix is what makes a
// replay read the file as report text lines.
std::string ReportRecordingFileName(const std::string& outputPath, TDateTime start,
                                    const std::string& name);
// The same with "_QV_BinaryData.bin": the raw byte stream that the device records.
std::string BinaryRecordingFileName(const std::string& outputPath, TDateTime start,
                                    const std::string& name);

// One per source. It outlives connections: it runs from Start to Stop, the next Start, or
// its destruction. Written by the fetching thread, started and stopped under the API lock:
// FLock lets a start or stop wait for a write in progress and keeps writes off a closed file.
class TReportRecording {
 public:
  // logPrefix names the owner in the log ("TSourceItem[1]" gives
  // "TSourceItem[1].SaveReportData to ...").
  TReportRecording(int loggerNo, std::string logPrefix);
  ~TReportRecording();
  TReportRecording(const TReportRecording&) = delete;
  TReportRecording& operator=(const TReportRecording&) = delete;

  // Stops a running recording, then creates or opens fileName with other writers shut out
  // and empties it: a recording always starts empty. False with error set when the file
  // cannot be created, opened or emptied; no recording runs then.
  bool Start(const std::string& fileName, std::string& error);
  // True when a recording was running.
  bool Stop();
  // Appends line + CR LF when a recording runs (an empty line still writes its CR LF).
  // A failed write (a full disk) ends the recording with an error line in the log and returns
  // false; the file is cut back to its last whole line, so that it still replays. The report
  // that was being recorded is not affected; the failure waits for TakeFailure.
  bool WriteLine(std::string_view line);

  // The text of a write failure not yet handed on, once; false when there is none.
  bool TakeFailure(std::string& text);
  bool IsRunning() const;
  std::string FileName() const;
  // Why the last Start or WriteLine failed; empty after a success.
  std::string LastError() const;

 private:
  void CloseLocked();

  const int FLoggerNo;
  const std::string FLogPrefix;
  mutable std::mutex FLock;
  TFileHandle FFile;       // under FLock
  std::string FFileName;   // under FLock
  std::string FLastError;  // under FLock
  uint64_t FLength = 0;    // under FLock: bytes of whole lines in the file
  std::string FFailure;    // under FLock: a write failure not yet taken
  // Lets a fetch ask for a failure without taking FLock on every report.
  std::atomic<bool> FHasFailure{false};
};

}  // namespace qv
