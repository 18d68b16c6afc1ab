// What every instrument stand-in on the USB test bed shares: a thread that sends on its own
// (Derived::Run, under FLock while it decides), the commands the host wrote, and waits for a
// condition on the instrument's state. Derived stops the loop in its own destructor, before
// its members go.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rigs/UsbTestBed.h"

namespace qv::test {

template <class Derived>
class TUsbInstrumentLoop : public TUsbBulk {
 public:
  void Start() {
    FStop = false;
    FThread = std::thread([this] { static_cast<Derived*>(this)->Run(); });
  }
  void Stop() {
    {
      std::lock_guard lock(FLock);
      FStop = true;
    }
    FWake.notify_all();
    if (FThread.joinable()) FThread.join();
  }

  // Commands without their length byte.
  std::vector<std::string> Commands() {
    std::lock_guard lock(FLock);
    return FCommands;
  }
  // Waits (at most timeoutMs) until pred holds; pred runs under the instrument's lock.
  template <class Pred>
  bool WaitFor(Pred pred, int timeoutMs = 10000) {
    std::unique_lock lock(FLock);
    return FWake.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(static_cast<Derived&>(*this)); });
  }
  size_t CommandCountUnlocked() const { return FCommands.size(); }
  bool HasCommand(const std::string& cmd) const {
    for (const auto& c : FCommands)
      if (c == cmd) return true;
    return false;
  }

 protected:
  // Sleeps one interval or until stopped; false once stopped. Under FLock (held by lock).
  bool WaitInterval(std::unique_lock<std::mutex>& lock, int ms) {
    FWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return FStop.load(); });
    return !FStop;
  }

  std::mutex FLock;
  std::condition_variable FWake;
  std::atomic<bool> FStop{false};
  std::vector<std::string> FCommands;  // FLock
  std::thread FThread;
};

}  // namespace qv::test
