// Files planted at a name that the library writes to: a FIFO (with or without a reader) or a
// symbolic link to a victim file. A writer stuck in open() of a FIFO without reader is freed
// by a watchdog after half a minute, so that a faulty build fails instead of hanging; a call
// that may read a planted FIFO runs under RunUnhung, which frees stuck readers.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

enum class TPlant { FifoWithoutReader, FifoWithReader, LinkToVictim };

inline const char* PlantName(TPlant p) {
  switch (p) {
    case TPlant::FifoWithoutReader: return "FIFO without reader";
    case TPlant::FifoWithReader: return "FIFO with reader";
    default: return "link to another file";
  }
}

// The text a refusal is expected to carry for the plant.
inline const char* PlantRefusal(TPlant p) {
  return p == TPlant::LinkToVictim ? "is a symbolic link" : "is not a regular file";
}

class TPlantedFile {
 public:
  // victim: the file a link points to (created with `victimContent`).
  TPlantedFile(TPlant kind, const std::string& name, const std::string& victim,
               const std::string& victimContent = "precious\n")
      : FKind(kind), FName(name) {
    if (kind == TPlant::LinkToVictim) {
      const int fd = ::open(victim.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      FOk = fd >= 0 && ::write(fd, victimContent.data(), victimContent.size()) ==
                           static_cast<ssize_t>(victimContent.size());
      if (fd >= 0) ::close(fd);
      FOk = FOk && ::symlink(victim.c_str(), name.c_str()) == 0;
      return;
    }
    FOk = ::mkfifo(name.c_str(), 0644) == 0;
    if (FOk && kind == TPlant::FifoWithReader) FReader = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (FOk && kind == TPlant::FifoWithoutReader) FWatchdog = std::thread([this] { Watch(); });
  }
  ~TPlantedFile() {
    {
      std::lock_guard<std::mutex> guard(FLock);
      FDone = true;
    }
    FWake.notify_all();
    if (FWatchdog.joinable()) FWatchdog.join();
    if (FReader >= 0) ::close(FReader);
  }
  TPlantedFile(const TPlantedFile&) = delete;
  TPlantedFile& operator=(const TPlantedFile&) = delete;

  bool Ok() const { return FOk; }
  // True when a writer hung in open() and had to be freed.
  bool WatchdogFired() {
    std::lock_guard<std::mutex> guard(FLock);
    return FFired;
  }
  // Bytes a writer put into the FIFO (0 for a link).
  ssize_t BytesInFifo() {
    std::lock_guard<std::mutex> guard(FLock);
    if (FReader < 0) return 0;
    char buffer[4096];
    const ssize_t n = ::read(FReader, buffer, sizeof buffer);
    return n < 0 ? 0 : n;
  }

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(FLock);
    // A sound call ends the plant's life and wakes this at once; only a writer that really hangs
    // waits it out, so the deadline can be long enough for a stalled machine.
    if (FWake.wait_for(lock, std::chrono::seconds(30), [this] { return FDone; })) return;
    FFired = true;
    // Opening the read end frees the writer; it stays open so that its writes cannot raise SIGPIPE.
    FReader = ::open(FName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }

  TPlant FKind;
  std::string FName;
  bool FOk = false;
  int FReader = -1;  // FLock once the watchdog runs
  std::mutex FLock;
  std::condition_variable FWake;
  bool FDone = false;   // FLock
  bool FFired = false;  // FLock
  std::thread FWatchdog;
};

// Runs body on a thread of its own. When it has not ended within the deadline, a reader stuck
// in open() of one of the FIFOs is freed (the writing end is opened and closed again, so the
// reader reads an end) as often as it takes to let the body end. False when the body hung.
inline bool RunUnhung(const std::function<void()>& body, const std::vector<std::string>& fifos,
                      std::chrono::seconds deadline) {
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  std::thread runner([&] {
    body();
    std::lock_guard<std::mutex> guard(lock);
    done = true;
    ended.notify_all();
  });
  std::unique_lock<std::mutex> guard(lock);
  const bool inTime = ended.wait_for(guard, deadline, [&] { return done; });
  while (!done) {
    for (const std::string& fifo : fifos) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // ENXIO: no reader now
      if (fd >= 0) ::close(fd);
    }
    ended.wait_for(guard, std::chrono::milliseconds(100), [&] { return done; });
  }
  guard.unlock();
  runner.join();
  return inTime;
}

}  // namespace qv::test
