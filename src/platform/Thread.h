// A joinable operating-system thread with a chosen stack size.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qv {

class TPlatformThread {
 public:
  TPlatformThread() = default;
  // Joins a thread that is still joinable.
  ~TPlatformThread();
  TPlatformThread(const TPlatformThread&) = delete;
  TPlatformThread& operator=(const TPlatformThread&) = delete;

  // False with the system's error text when the thread could not be started.
  bool Start(std::function<void()> body, size_t stackSize, std::string* error);
  bool Joinable() const { return FStarted; }
  bool IsCurrentThread() const;
  // Waits for the thread's end; does nothing when it was never started or already joined.
  void Join();
  // Lets the thread end on its own, never to be joined (a thread left to the process's end).
  void Detach();

 private:
  pthread_t FThread{};
  bool FStarted = false;
};

// The calling thread's identifier, as a number (the operating system's thread handle).
uint64_t PlatformCurrentThreadId();

}  // namespace qv
