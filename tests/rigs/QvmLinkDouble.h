// The test double of the network-instrument library libqvm_link: its records (as the library's
// C interface lays them out) and the double's own control functions, reached through the
// handle of a test that loads the double by full path. Loading it by path first makes the
// dynamic loader answer the library's by-name request for "libqvm_link.so" with it.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>

extern "C" {

struct QvmConfig {
  uint8_t channel_count;
  uint8_t mode;
  uint16_t interval_ms;
  uint8_t reserved[4];
  double nom_freqs[4];
};

struct QvmDataRecord {
  uint64_t time_ms;
  uint64_t header2;
  int32_t value_count;
  int32_t value_size;
  uint8_t values[64];
};
}

static_assert(sizeof(QvmConfig) == 40 && sizeof(QvmDataRecord) == 88);

#ifndef QVM_DOUBLE_BUILD

#ifndef QV_QVM_LINK_DIR
#define QV_QVM_LINK_DIR QV_BINARY_DIR "/rigs/qvm_link"
#endif
#ifndef QV_QVM_LINK_NOGET_DIR
#define QV_QVM_LINK_NOGET_DIR QV_BINARY_DIR "/rigs/qvm_link_noget"
#endif

namespace qv::test {

inline const char* QvmDoublePath() { return QV_QVM_LINK_DIR "/libqvm_link.so"; }
// The same double without get_data.
inline const char* QvmDoubleNoGetDataPath() { return QV_QVM_LINK_NOGET_DIR "/libqvm_link.so"; }

// True while an object with the library's soname is loaded in this process.
inline bool QvmLinkLoaded() {
  void* h = dlopen("libqvm_link.so", RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

class TQvmDouble {
 public:
  explicit TQvmDouble(const char* path = QvmDoublePath()) {
    FHandle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!FHandle) throw std::runtime_error(std::string("dlopen double: ") + dlerror());
    Bind(Reset, "qvm_double_reset");
    Bind(SetStatus, "qvm_double_set_status");
    Bind(SetJobConfig, "qvm_double_set_job_config");
    Bind(GetConfig, "qvm_double_config");
    Bind(QueueData, "qvm_double_queue_data");
    Bind(SetRepeatData, "qvm_double_set_repeat_data");
    Bind(SetTextBytes, "qvm_double_set_text");
    Bind(SetErrors, "qvm_double_set_errors");
    Bind(SetLocalId, "qvm_double_set_local_id");
    Bind(Count, "qvm_double_count");
    Bind(InitFlag, "qvm_double_init_flag");
    Bind(CallLogRaw, "qvm_double_call_log");
    Bind(SetDelay, "qvm_double_set_delay");
    Bind(WaitBlocked, "qvm_double_wait_blocked");
    Reset();
  }
  ~TQvmDouble() { Close(); }
  TQvmDouble(const TQvmDouble&) = delete;
  TQvmDouble& operator=(const TQvmDouble&) = delete;

  // Drops the test's own reference to the double.
  void Close() {
    if (FHandle) dlclose(FHandle);
    FHandle = nullptr;
  }
  void* Handle() const { return FHandle; }
  template <class F>
  F Symbol(const char* name) const {
    return reinterpret_cast<F>(dlsym(FHandle, name));
  }

  void (*Reset)() = nullptr;
  // function: a library function's name; its later calls answer status.
  void (*SetStatus)(const char* function, uint8_t status) = nullptr;
  // The configuration that start_job puts in force.
  void (*SetJobConfig)(const QvmConfig* config) = nullptr;
  void (*GetConfig)(QvmConfig* config) = nullptr;
  void (*QueueData)(const QvmDataRecord* record) = nullptr;
  // Answered by get_data whenever nothing is queued; null: nothing (value count 0).
  void (*SetRepeatData)(const QvmDataRecord* record) = nullptr;
  // which: "version", "error" or "enumeration"; the bytes as given (a NUL is added only when
  // they are shorter than the caller's buffer).
  void (*SetTextBytes)(const char* which, const char* bytes, int32_t length) = nullptr;
  void (*SetErrors)(uint32_t lastError, uint32_t lastOsError) = nullptr;
  void (*SetLocalId)(uint64_t id) = nullptr;
  int32_t (*Count)(const char* function) = nullptr;
  int32_t (*InitFlag)() = nullptr;  // the argument of the last init_lib, -1 before one
  int32_t (*CallLogRaw)(char* buffer, int32_t size) = nullptr;
  // Calls of function (close_connection, open_connection_ipV4, enumerate_zrk_ipV4) block for
  // ms, or until it is set to 0 again, as the library does when an instrument does not answer.
  void (*SetDelay)(const char* function, int32_t ms) = nullptr;
  // 1 once that many calls of function block (at most timeoutMs), else 0.
  int32_t (*WaitBlocked)(const char* function, int32_t calls, int32_t timeoutMs) = nullptr;

  void SetText(const char* which, const std::string& text) {
    SetTextBytes(which, text.data(), static_cast<int32_t>(text.size()));
  }
  // One line per call, "name(arguments)", oldest first.
  std::string CallLog() const {
    std::string s(static_cast<size_t>(CallLogRaw(nullptr, 0)), '\0');
    CallLogRaw(s.data(), static_cast<int32_t>(s.size()));
    return s;
  }

 private:
  template <class F>
  void Bind(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(FHandle, name));
    if (!f) throw std::runtime_error(std::string("double misses ") + name);
  }
  void* FHandle = nullptr;
};

inline QvmDataRecord QvmPhases(uint64_t timeMs, std::initializer_list<std::pair<int64_t, double>> phases) {
  QvmDataRecord r{};
  r.time_ms = timeMs;
  r.value_size = 16;
  r.value_count = static_cast<int32_t>(phases.size());
  int i = 0;
  for (auto [whole, fraction] : phases) {
    if (i == 4) break;
    std::memcpy(r.values + 16 * i, &whole, 8);
    std::memcpy(r.values + 16 * i + 8, &fraction, 8);
    ++i;
  }
  return r;
}

inline QvmDataRecord QvmDoubles(uint64_t timeMs, std::initializer_list<double> values) {
  QvmDataRecord r{};
  r.time_ms = timeMs;
  r.value_size = 8;
  r.value_count = static_cast<int32_t>(values.size());
  int i = 0;
  for (double v : values) {
    if (i == 8) break;
    std::memcpy(r.values + 8 * i, &v, 8);
    ++i;
  }
  return r;
}

}  // namespace qv::test

#endif  // QVM_DOUBLE_BUILD
