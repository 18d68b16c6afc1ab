// The application's handler of APPDATA texts as a TCP report server calls it: the handler
// installed, its running calls, and the wait of a stop or a change for the calls it ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace qv {

// The application's handler of APPDATA texts: the answer buffer holds 1024 bytes, read up to
// its first zero byte; a zero result lets the default handling queue the text as well.
using TTcpAppDataCallback = int32_t (*)(void* data, const char* text, char* answer);
inline constexpr size_t TcpAppDataAnswerSize = 1024;

// The installed APPDATA handler and its running calls. An application frees the handler's data
// once it has stopped the server or replaced the handler, so a change must be able to wait for
// the calls of the handler it replaced: a call begins only under FLock, with the handler then
// installed, and is counted with the generation of that moment; each change starts a new
// generation. No lock is held while the handler runs.
class TAppDataHandler {
 public:
  enum class TCall { Closed, NoHandler, Declined, Handled };
  // Calls the installed handler, unless the server stands stopped (Closed); answer as it left it.
  TCall Call(const char* text, char* answer);
  void Set(TTcpAppDataCallback callback, void* data);
  void Open();
  void Close();
  // Calls begun before this have come from a handler that is no longer installed, or from a
  // server that has stopped since.
  uint64_t Generation() const;
  // Waits until every call begun before the generation has returned, with no lock held, so the
  // handler may call any export meanwhile. On a thread inside a call it returns at once: that
  // call cannot return while its own thread waits (and a handler that changes itself needs no
  // wait for its own call).
  void WaitForCallsBefore(uint64_t generation, int logger) const;

 private:
  struct TRunning {
    uint64_t Generation;
    std::thread::id Thread;
  };
  bool InsideCallLocked() const;
  mutable std::mutex FLock;
  mutable std::condition_variable FReturned;
  // Under FLock.
  TTcpAppDataCallback FCallback = nullptr;
  void* FData = nullptr;
  bool FOpen = false;
  uint64_t FGeneration = 1;
  std::vector<TRunning> FRunning;
};

// The calls a stop or a change of the handler has to wait for; Wait with no lock held that the
// handler may wait for (the API lock above all).
class TAppDataWait {
 public:
  TAppDataWait(std::shared_ptr<const TAppDataHandler> handler, int logger)
      : FHandler(std::move(handler)), FGeneration(FHandler->Generation()), FLogger(logger) {}
  void Wait() const { FHandler->WaitForCallsBefore(FGeneration, FLogger); }

 private:
  std::shared_ptr<const TAppDataHandler> FHandler;
  uint64_t FGeneration;
  int FLogger;
};

}  // namespace qv
