/*
 * Tracks the calls of the application's APPDATA handler so that a stop or a change can wait for
 * them. Call copies the handler under FLock, records its generation and thread in FRunning, and
 * then runs it unlocked. Set and Close each start a new generation. WaitForCallsBefore blocks
 * until no entry of an older generation is left, and each returning call wakes it through
 * FReturned.
 */
#include "tcp_service/AppDataHandler.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

#include "core/LogUnit.h"

namespace qv {

TAppDataHandler::TCall TAppDataHandler::Call(const char* text, char* answer) {
  TTcpAppDataCallback callback;
  void* data;
  const std::thread::id self = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (!FOpen) return TCall::Closed;
    if (!FCallback) return TCall::NoHandler;
    callback = FCallback;
    data = FData;
    // Recorded before the lock drops, so a Close or Set after this point sees the call and waits
    // for it. Example: the call is recorded at generation 3, Close raises the generation to 4, and
    // a WaitForCallsBefore(4) then waits until this entry is gone.
    FRunning.push_back({FGeneration, self});
  }
  struct TReturned {
    TAppDataHandler& Handler;
    std::thread::id Self;
    ~TReturned() {
      std::lock_guard<std::mutex> lock(Handler.FLock);
      auto& running = Handler.FRunning;
      // Searches from the back, so when this thread holds several entries the latest pushed is the
      // one removed. std::next(own).base() turns the reverse iterator into the forward iterator of
      // that same entry.
      const auto own = std::find_if(running.rbegin(), running.rend(), [&](const TRunning& r) { return r.Thread == Self; });
      running.erase(std::next(own).base());
      Handler.FReturned.notify_all();
    }
  } returned{*this, self};
  return callback(data, text, answer) != 0 ? TCall::Handled : TCall::Declined;
}

void TAppDataHandler::Set(TTcpAppDataCallback callback, void* data) {
  std::lock_guard<std::mutex> lock(FLock);
  FCallback = callback;
  FData = callback ? data : nullptr;
  ++FGeneration;
}

void TAppDataHandler::Open() {
  std::lock_guard<std::mutex> lock(FLock);
  FOpen = true;
}

void TAppDataHandler::Close() {
  std::lock_guard<std::mutex> lock(FLock);
  FOpen = false;
  ++FGeneration;
}

uint64_t TAppDataHandler::Generation() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FGeneration;
}

bool TAppDataHandler::InsideCallLocked() const {
  const std::thread::id self = std::this_thread::get_id();
  return std::any_of(FRunning.begin(), FRunning.end(), [&](const TRunning& r) { return r.Thread == self; });
}

void TAppDataHandler::WaitForCallsBefore(uint64_t generation, int logger) const {
  std::unique_lock<std::mutex> lock(FLock);
  if (InsideCallLocked()) return;
  auto returned = [&] {
    return std::none_of(FRunning.begin(), FRunning.end(), [&](const TRunning& r) { return r.Generation < generation; });
  };
  // As long as the application's handler takes: its data may be freed once this returns. The
  // line shows in the log who holds the caller up.
  bool told = false;
  // Wakes at least once a second even without a notify, so the log line below appears after the
  // first second of waiting.
  while (!FReturned.wait_for(lock, std::chrono::seconds(1), returned)) {
    if (!std::exchange(told, true))
      LogError(logger, "TQV_TcpServer: waiting for the application's APPDATA handler to return");
  }
  if (told) Log(logger, "TQV_TcpServer: the application's APPDATA handler has returned");
}

}  // namespace qv
