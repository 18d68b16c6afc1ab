// A worker that runs one job once on a thread of its own (slow network requests).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/Thread.h"

namespace qv {

// The job reports its outcome; its results go into fields of the object it belongs to.
using TTCPJob = std::function<bool()>;

inline constexpr size_t TCPThreadStackSize = 4194304;

// A worker is owned jointly by its creator and the unit's list of running workers, so it
// never frees itself while its thread runs. A creator whose job touches the creator's own
// fields waits for the job's end (WaitFor) before it frees them; the unit's finalisation
// waits for every worker that is still running.
class TTCPThread {
 public:
  // Starts the job at once and logs "<name>.Created"; null when no thread could be started
  // (that failure is logged as an error line).
  static std::shared_ptr<TTCPThread> Create(int logger, TTCPJob job, std::string_view name);
  ~TTCPThread();
  TTCPThread(const TTCPThread&) = delete;
  TTCPThread& operator=(const TTCPThread&) = delete;

  // "TTCPThread" followed by the creator's name.
  const std::string& Name() const { return FName; }
  bool Finished() const;
  // True when the job ended within the time (and the thread was joined).
  bool WaitFor(uint32_t timeoutMs);
  // After the end: the job returned true. False when it returned false or raised.
  bool Succeeded() const;

 private:
  TTCPThread(int logger, TTCPJob job, std::string name);
  void Execute();
  void Join();
  static void ReapFinished();
  friend void FinalizeTCPThreadUnit();

  const int FLogger;
  const std::string FName;
  TTCPJob FJob;  // used only by the worker thread
  mutable std::mutex FLock;
  std::condition_variable FEnded;
  bool FFinished = false;   // under FLock
  bool FSucceeded = false;  // under FLock
  std::mutex FJoinLock;     // serialises joining between the creator and the unit
  TPlatformThread FThread;  // under FJoinLock after the start
};

// Waits for every worker still running; called at library unload after the sources are freed.
void FinalizeTCPThreadUnit();

}  // namespace qv
