// What every instrument stand-in on the USB test bed shares: a thread that sends on its own
// (Derived::Run, under FLock while it decides), the commands the host wrote, waits for a
// condition on the instrument's state, the user slots, the order of what goes out and the
// pulled cable.
// Derived stops the loop in its own destructor, before its members go.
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
  // Each command with the user the instrument served when it came (0: none yet; for a login or a
  // switch, the user served before it).
  std::vector<std::pair<int, std::string>> CommandsByUser() {
    std::lock_guard lock(FLock);
    std::vector<std::pair<int, std::string>> all;
    for (size_t i = 0; i < FCommands.size(); ++i) all.emplace_back(FServed[i], FCommands[i]);
    return all;
  }
  // Waits (at most timeoutMs) until pred holds; pred runs under the instrument's lock.
  template <class Pred>
  bool WaitFor(Pred pred, int timeoutMs = 10000) {
    std::unique_lock lock(FLock);
    return FWake.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(static_cast<Derived&>(*this)); });
  }
  size_t CommandCountUnlocked() const { return FCommands.size(); }
  // How often cmd came.
  size_t Count(const std::string& cmd) {
    std::lock_guard lock(FLock);
    return CountUnlocked(cmd);
  }
  size_t CountUnlocked(const std::string& cmd) const {
    size_t n = 0;
    for (const auto& c : FCommands) n += c == cmd;
    return n;
  }
  bool HasCommand(const std::string& cmd) const {
    for (const auto& c : FCommands)
      if (c == cmd) return true;
    return false;
  }

  // The four user slots are Derived::FSlots (each with Taken and Count), under FLock. The
  // Unlocked forms are for WaitFor's predicates, which run under the lock.
  // The values a user was sent so far.
  uint32_t Measured(int user) {
    std::lock_guard lock(FLock);
    return MeasuredUnlocked(user);
  }
  uint32_t MeasuredUnlocked(int user) const { return static_cast<const Derived&>(*this).FSlots[user - 1].Count; }
  int LoggedInUsers() {
    std::lock_guard lock(FLock);
    return SlotsTakenUnlocked();
  }
  int SlotsTakenUnlocked() const {
    int n = 0;
    for (const auto& s : static_cast<const Derived&>(*this).FSlots) n += s.Taken ? 1 : 0;
    return n;
  }

  // The cable is pulled: what was in flight is lost, and nothing goes out until the host asks
  // again (Derived clears FHold then).
  void Unplug() {
    std::lock_guard send(FSendLock);
    {
      std::lock_guard lock(FLock);
      FHold = true;
      FOutbox.clear();
    }
    Drop();
  }

 protected:
  // Sleeps one interval or until stopped; false once stopped. Under FLock (held by lock).
  bool WaitInterval(std::unique_lock<std::mutex>& lock, int ms) {
    FWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return FStop.load(); });
    return !FStop;
  }

  // Under FLock: a transfer to go out (with the next Flush), in the order of making.
  void Post(std::string bytes) { FOutbox.push_back(std::move(bytes)); }
  // Without FLock: sends what was posted. One sender at a time, so that what the loop makes and
  // a command's answers never overtake each other (a stream resent from an address must come
  // before what the loop makes afterwards).
  void Flush() {
    std::lock_guard send(FSendLock);
    std::vector<std::string> out;
    {
      std::lock_guard lock(FLock);
      out.swap(FOutbox);
    }
    for (auto& t : out) Send(std::move(t));
  }

  std::mutex FSendLock;  // before FLock
  std::mutex FLock;
  std::condition_variable FWake;
  std::atomic<bool> FStop{false};
  std::vector<std::string> FCommands;  // FLock
  std::vector<int> FServed;            // FLock; the user served when each command came
  std::vector<std::string> FOutbox;    // FLock
  bool FHold = false;                  // FLock; the cable was pulled, the host has not asked again
  std::thread FThread;
};

}  // namespace qv::test
