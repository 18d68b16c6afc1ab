// A stand-in for the network-instrument library libqvm_link, built by the project for its
// tests: the 21 functions with the arguments and records the library is called with, answers
// that a test sets through the qvm_double_* functions, and a log of every call. Built a second
// time without get_data (QVM_DOUBLE_NO_GET_DATA) for the missing-function case. A function can
// be made to block, as the real library does while a network instrument does not answer.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#define QVM_DOUBLE_BUILD
#include "QvmLinkDouble.h"

// Gives each exported function C linkage and default visibility, so it is found by its plain name
// even when the build hides other symbols.
#define QVM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Caps the call log; calls past this many are still counted in Counts but add no log line.
constexpr size_t kMaxLoggedCalls = 4096;

// The one shared record behind every library function: answers set by the test, counters and the
// call log, all guarded by Lock.
struct TState {
  std::mutex Lock;
  // Status per function name; a function missing here answers 0.
  std::map<std::string, uint8_t> Status;
  std::map<std::string, int32_t> Counts;
  std::vector<std::string> Calls;
  // Current is what get_connection_config hands out and set_connection_config replaces; start_job
  // overwrites it with Job when JobSet is true.
  QvmConfig Current{};
  QvmConfig Job{};
  bool JobSet = false;
  // get_data hands these out first in, first out; once the queue is empty it returns RepeatRecord
  // when Repeat is set, else a zeroed record.
  std::deque<QvmDataRecord> Queue;
  bool Repeat = false;
  QvmDataRecord RepeatRecord{};
  std::string Version;
  std::string Error;
  std::string Enumeration;
  uint32_t LastError = 0;
  uint32_t LastOsError = 0;
  uint64_t LocalId = 0;
  int32_t NextLibId = 1;
  // Stays -1 until init_lib runs, so qvm_double_init_flag can tell a missing call from a flag of
  // 0.
  int32_t InitFlag = -1;

  // Restores every starting answer; the caller must hold Lock. Delays live in TDelays and are
  // cleared by qvm_double_reset on its own.
  void ResetLocked() {
    Status.clear();
    Counts.clear();
    Calls.clear();
    Current = QvmConfig{};
    Current.mode = 3;
    Job = QvmConfig{};
    JobSet = false;
    Queue.clear();
    Repeat = false;
    Version = "UYD double 1.0";
    Error = "double: no error";
    Enumeration.clear();
    LastError = 0;
    LastOsError = 0;
    LocalId = 4242;
    NextLibId = 7;
    InitFlag = -1;
  }
  // A fresh state and one after qvm_double_reset start from the same answers.
  TState() { ResetLocked(); }
};

// A function-local static: built on first use and initialized once even when the first calls race.
TState& S() {
  static TState state;
  return state;
}

// The blocking functions: a call waits up to its function's time, or until the time is set to
// 0. Apart from TState, so that blocked calls hold up no other call, and each other not.
struct TDelays {
  std::mutex Lock;
  std::condition_variable Changed;
  // Ms is the wait in ms per function, set by qvm_double_set_delay; Waiting is how many calls of
  // each function block right now, read by qvm_double_wait_blocked.
  std::map<std::string, int32_t> Ms;
  std::map<std::string, int32_t> Waiting;
};

TDelays& D() {
  static TDelays delays;
  return delays;
}

// Runs before the caller takes TState's lock. After qvm_double_set_delay("close_connection",
// 5000), a close_connection call waits 5 s, or less if the delay drops to 0.
void Delay(const char* function) {
  auto& d = D();
  std::unique_lock lock(d.Lock);
  const auto it = d.Ms.find(function);
  if (it == d.Ms.end() || it->second <= 0) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(it->second);
  // Raising Waiting and notifying lets qvm_double_wait_blocked see this call block.
  ++d.Waiting[function];
  d.Changed.notify_all();
  // The wait releases d.Lock, so other calls and the control functions go on meanwhile. The
  // predicate is checked on each notify, and a map cleared by reset reads as 0, so lowering or
  // clearing the delay ends the wait early.
  d.Changed.wait_until(lock, until, [&] { return d.Ms[function] <= 0; });
  --d.Waiting[function];
  d.Changed.notify_all();
}

// Counts and logs the call; its status as the test set it.
uint8_t Enter(TState& s, const char* function, const std::string& arguments) {
  // Counts every call, even past the log cap; the returned status is whatever
  // qvm_double_set_status last gave this name.
  ++s.Counts[function];
  // A close_connection call with libId 7 logs "close_connection(7)".
  if (s.Calls.size() < kMaxLoggedCalls) s.Calls.push_back(std::string(function) + "(" + arguments + ")");
  const auto it = s.Status.find(function);
  return it == s.Status.end() ? 0 : it->second;
}

std::string ConfigText(const QvmConfig& c) {
  // Channel count 4, mode 3 and interval 100 give "4,3,100".
  return std::to_string(c.channel_count) + "," + std::to_string(c.mode) + "," + std::to_string(c.interval_ms);
}

// The text into the caller's buffer: a NUL follows only when there is room for it.
void PutText(const std::string& text, char* buffer, int32_t size) {
  if (!buffer || size <= 0) return;
  // "UYD double 1.0" is 14 bytes: into a buffer of size 14 it gets no NUL; into size 20 it gets
  // one at index 14.
  const size_t n = std::min(text.size(), static_cast<size_t>(size));
  std::memcpy(buffer, text.data(), n);
  if (n < static_cast<size_t>(size)) buffer[n] = '\0';
}

}  // namespace

// ===== the library's functions ===============================================================

QVM_EXPORT void init_lib(uint8_t logToFile) {
  auto& s = S();
  std::lock_guard lock(s.Lock);
  Enter(s, "init_lib", std::to_string(logToFile));
  s.InitFlag = logToFile;
}

QVM_EXPORT int32_t create_lib_id() {
  auto& s = S();
  std::lock_guard lock(s.Lock);
  Enter(s, "create_lib_id", "");
  // Ids start at 7 after a reset and go up by one with each call.
  return s.NextLibId++;
}

// These entry points answer 9 without counting or logging, so they never show in qvm_double_count
// or the call log.
QVM_EXPORT uint8_t get_hw_config_str(int32_t, char*, int32_t) { return 9; }
QVM_EXPORT uint8_t get_tracker_config_str(int32_t, char*, int32_t) { return 9; }

QVM_EXPORT uint8_t close_connection(int32_t libId) {
  // The delay comes before the lock, so a blocked close holds up no other function.
  Delay("close_connection");
  auto& s = S();
  std::lock_guard lock(s.Lock);
  return Enter(s, "close_connection", std::to_string(libId));
}

QVM_EXPORT uint8_t open_connection_ipV4(int32_t libId, const char* ip) {
  Delay("open_connection_ipV4");
  auto& s = S();
  std::lock_guard lock(s.Lock);
  return Enter(s, "open_connection_ipV4", std::to_string(libId) + "," + (ip ? ip : "(null)"));
}

QVM_EXPORT uint8_t get_connection_config(int32_t libId, QvmConfig* config) {
  auto& s = S();
  std::lock_guard lock(s.Lock);
  const uint8_t status = Enter(s, "get_connection_config", std::to_string(libId));
  // The config is copied out only on status 0, so with a failing status the caller's struct stays
  // untouched.
  if (status == 0 && config) *config = s.Current;
  return status;
}

QVM_EXPORT uint8_t set_connection_config(int32_t libId, const QvmConfig* config) {
  auto& s = S();
  std::lock_guard lock(s.Lock);
  const uint8_t status =
      Enter(s, "set_connection_config", std::to_string(libId) + "," + (config ? ConfigText(*config) : "(null)"));
  // Only a successful call replaces Current; a null config is logged as "(null)" and changes
  // nothing.
  if (status == 0 && config) s.Current = *config;
  return status;
}

QVM_EXPORT uint8_t dbg_log_local_jobs(int32_t) { return 9; }
QVM_EXPORT uint8_t dbg_log_remote_jobs(int32_t) { return 9; }
QVM_EXPORT uint8_t dbg_log_running_jobs(int32_t) { return 9; }

QVM_EXPORT uint8_t disable_all_tracker(int32_t libId) {
  auto& s = S();
  std::lock_guard lock(s.Lock);
  return Enter(s, "disable_all_tracker", std::to_string(libId));
}

QVM_EXPORT uint8_t get_device_version(int32_t libId, char* buffer, int32_t* size) {
  auto& s = S();
  std::lock_guard lock(s.Lock);
  // Logs *size as the caller passed it, or -1 for a null pointer.
  const uint8_t status = Enter(s, "get_device_version", std::to_string(libId) + "," + std::to_string(size ? *size : -1));
  // *size is read as the buffer length and left unchanged.
  if (status == 0 && size) PutText(s.Version, buffer, *size);
  return status;
}

QVM_EXPORT uint8_t enumerate_zrk_ipV4(char* buffer, int32_t size) {
  Delay("enumerate_zrk_ipV4");
  auto& s = S();
  std::lock_guard lock(s.Lock);
  const uint8_t status = Enter(s, "enumerate_zrk_ipV4", std::to_string(size));
  // Status 1 also fills the buffer, unlike get_error_text, which writes only on 0.
  if (status == 0 || status == 1) PutText(s.Enumeration, buffer, size);
  return status;
}

QVM_EXPORT uint8_t get_error_text(int32_t libId, char* buffer, int32_t size) {
  auto& s = S();
  std::lock_guard lock(s.Lock);
  const uint8_t status = Enter(s, "get_error_text", std::to_string(libId) + "," + std::to_string(size));
  if (status == 0) PutText(s.Error, buffer, size);
  return status;
}

QVM_EXPORT uint32_t get_last_error(int32_t libId) {
  auto& s = S();
  std::lock_guard lock(s.Lock);
  Enter(s, "get_last_error", std::to_string(libId));
  // Returns LastError whatever status the test set for this function, since Enter's result is
  // ignored here.
  return s.LastError;
}

QVM_EXPORT uint32_t get_last_os_error(int32_t libId) {
  auto& s = S();
  std::lock_guard lock(s.Lock);
  Enter(s, "get_last_os_error", std::to_string(libId));
  return s.LastOsError;
}

QVM_EXPORT uint64_t get_local_device_id() {
  auto& s = S();
  std::lock_guard lock(s.Lock);
  Enter(s, "get_local_device_id", "");
  return s.LocalId;
}

QVM_EXPORT uint8_t get_version_date(char*, int32_t) { return 9; }

QVM_EXPORT uint8_t start_job(int32_t libId) {
  auto& s = S();
  std::lock_guard lock(s.Lock);
  const uint8_t status = Enter(s, "start_job", std::to_string(libId));
  // Without an earlier qvm_double_set_job_config, a successful start_job leaves Current as it is.
  if (status == 0 && s.JobSet) s.Current = s.Job;
  return status;
}

#ifndef QVM_DOUBLE_NO_GET_DATA
QVM_EXPORT uint8_t get_data(int32_t libId, QvmDataRecord* record) {
  auto& s = S();
  std::lock_guard lock(s.Lock);
  const uint8_t status = Enter(s, "get_data", std::to_string(libId));
  // On a failing status or a null record nothing is dequeued, so the queued record waits for the
  // next call.
  if (status != 0 || !record) return status;
  if (!s.Queue.empty()) {
    *record = s.Queue.front();
    s.Queue.pop_front();
  } else if (s.Repeat) {
    *record = s.RepeatRecord;
  } else {
    *record = QvmDataRecord{};
  }
  // Succeeds even when nothing is queued; the caller then gets a zeroed record.
  return 0;
}
#endif

// ===== the double's own control functions ====================================================

QVM_EXPORT void qvm_double_set_delay(const char* function, int32_t ms) {
  auto& d = D();
  std::lock_guard lock(d.Lock);
  // A delay of 0 or less turns blocking off for that function, and the notify releases calls
  // already waiting.
  d.Ms[function] = ms;
  d.Changed.notify_all();
}

QVM_EXPORT int32_t qvm_double_wait_blocked(const char* function, int32_t calls, int32_t timeoutMs) {
  auto& d = D();
  std::unique_lock lock(d.Lock);
  // Returns 1 once at least `calls` calls of the function block together, 0 if timeoutMs passes
  // first; with two opens blocked, asking for 2 returns 1 at once.
  d.Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return d.Waiting[function] >= calls; });
  return d.Waiting[function] >= calls ? 1 : 0;
}

// Delays are cleared first, releasing blocked calls, and only then is TState reset; the two locks
// are never held together.
QVM_EXPORT void qvm_double_reset() {
  {
    auto& d = D();
    std::lock_guard lock(d.Lock);
    d.Ms.clear();
    d.Changed.notify_all();
  }
  auto& s = S();
  std::lock_guard lock(s.Lock);
  s.ResetLocked();
}

QVM_EXPORT void qvm_double_set_status(const char* function, uint8_t status) {
  auto& s = S();
  std::lock_guard lock(s.Lock);
  // Stays until reset; every later call of that function returns it.
  s.Status[function] = status;
}

QVM_EXPORT void qvm_double_set_job_config(const QvmConfig* config) {
  auto& s = S();
  std::lock_guard lock(s.Lock);
  // Job takes effect only at the next successful start_job.
  s.Job = *config;
  s.JobSet = true;
}

QVM_EXPORT void qvm_double_config(QvmConfig* config) {
  auto& s = S();
  std::lock_guard lock(s.Lock);
  *config = s.Current;
}

QVM_EXPORT void qvm_double_queue_data(const QvmDataRecord* record) {
  auto& s = S();
  std::lock_guard lock(s.Lock);
  s.Queue.push_back(*record);
}

QVM_EXPORT void qvm_double_set_repeat_data(const QvmDataRecord* record) {
  auto& s = S();
  std::lock_guard lock(s.Lock);
  // A null record turns repeat off; the old RepeatRecord is kept but no longer handed out.
  s.Repeat = record != nullptr;
  if (record) s.RepeatRecord = *record;
}

QVM_EXPORT void qvm_double_set_text(const char* which, const char* bytes, int32_t length) {
  auto& s = S();
  std::lock_guard lock(s.Lock);
  // Takes exactly length bytes, so embedded NULs are kept; an unknown name changes nothing.
  const std::string text(bytes, static_cast<size_t>(length));
  const std::string name = which;
  if (name == "version")
    s.Version = text;
  else if (name == "error")
    s.Error = text;
  else if (name == "enumeration")
    s.Enumeration = text;
}

QVM_EXPORT void qvm_double_set_errors(uint32_t lastError, uint32_t lastOsError) {
  auto& s = S();
  std::lock_guard lock(s.Lock);
  s.LastError = lastError;
  s.LastOsError = lastOsError;
}

QVM_EXPORT void qvm_double_set_local_id(uint64_t id) {
  auto& s = S();
  std::lock_guard lock(s.Lock);
  s.LocalId = id;
}

QVM_EXPORT int32_t qvm_double_count(const char* function) {
  auto& s = S();
  std::lock_guard lock(s.Lock);
  const auto it = s.Counts.find(function);
  // A function never called gives 0.
  return it == s.Counts.end() ? 0 : it->second;
}

QVM_EXPORT int32_t qvm_double_init_flag() {
  auto& s = S();
  std::lock_guard lock(s.Lock);
  return s.InitFlag;
}

QVM_EXPORT int32_t qvm_double_call_log(char* buffer, int32_t size) {
  auto& s = S();
  std::lock_guard lock(s.Lock);
  std::string text;
  for (const auto& line : s.Calls) text += line + "\n";
  // Copies up to size bytes with no NUL added, and returns the full log length, so a result above
  // size shows the log was cut; two 10-character lines give 22.
  if (buffer && size > 0) std::memcpy(buffer, text.data(), std::min(text.size(), static_cast<size_t>(size)));
  return static_cast<int32_t>(text.size());
}
