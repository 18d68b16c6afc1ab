/*
 * Runs a body on a pthread with an optional stack size. Start moves the body to the heap and hands
 * it to Trampoline, which takes ownership and frees it when the body returns. FStarted marks a
 * thread that is still joinable; Join and Detach clear it, and the destructor joins unless it runs
 * on that thread.
 */
#include "platform/Thread.h"

#include <memory>

#include "platform/FileSystem.h"

namespace qv {

namespace {

void* Trampoline(void* arg) {
  // Takes ownership of the heap copy that Start released, so it is freed however the body ends.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  try {
    (*body)();
  } catch (...) {
    // Bodies catch their own exceptions; this keeps a stray one from ending the process.
  }
  return nullptr;
}

}  // namespace

TPlatformThread::~TPlatformThread() {
  // Skipped on the thread itself, where joining would wait for its own end.
  if (FStarted && !IsCurrentThread()) Join();
}

bool TPlatformThread::Start(std::function<void()> body, size_t stackSize, std::string* error) {
  if (FStarted) {
    if (error) *error = "thread already started";
    return false;
  }
  auto heapBody = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  // A stack size of zero keeps the system default.
  if (rc == 0 && stackSize > 0) rc = pthread_attr_setstacksize(&attr, stackSize);
  if (rc == 0) {
    rc = pthread_create(&FThread, &attr, Trampoline, heapBody.get());
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    if (error) *error = PlatformErrorText(rc);
    return false;
  }
  heapBody.release();  // the thread owns it now
  FStarted = true;
  return true;
}

bool TPlatformThread::IsCurrentThread() const { return FStarted && pthread_equal(FThread, pthread_self()); }

void TPlatformThread::Join() {
  if (!FStarted || IsCurrentThread()) return;
  pthread_join(FThread, nullptr);
  FStarted = false;
}

void TPlatformThread::Detach() {
  if (!FStarted) return;
  pthread_detach(FThread);
  FStarted = false;
}

uint64_t PlatformCurrentThreadId() { return static_cast<uint64_t>(pthread_self()); }

}  // namespace qv
