#include "core/TCPThread.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <vector>

#include "core/LogUnit.h"

namespace qv {

namespace {

// The workers whose threads have not been joined yet. Created on the first worker and
// freed by the unit's finalisation.
struct TWorkerList {
  std::mutex lock;
  std::vector<std::shared_ptr<TTCPThread>> workers;  // under lock
};

std::atomic<TWorkerList*> g_workers{nullptr};

TWorkerList* Workers() {
  TWorkerList* list = g_workers.load(std::memory_order_acquire);
  if (list) return list;
  auto* fresh = new TWorkerList;
  if (g_workers.compare_exchange_strong(list, fresh, std::memory_order_acq_rel)) return fresh;
  delete fresh;
  return list;
}

}  // namespace

TTCPThread::TTCPThread(int logger, TTCPJob job, std::string name)
    : FLogger(logger), FName(std::move(name)), FJob(std::move(job)) {}

TTCPThread::~TTCPThread() { Join(); }

std::shared_ptr<TTCPThread> TTCPThread::Create(int logger, TTCPJob job, std::string_view name) {
  std::shared_ptr<TTCPThread> worker(new TTCPThread(logger, std::move(job), "TTCPThread" + std::string(name)));
  ReapFinished();
  Log(logger, worker->FName + ".Created");
  TWorkerList* list = Workers();
  {
    std::lock_guard<std::mutex> guard(list->lock);
    list->workers.push_back(worker);
  }
  std::string error;
  bool started;
  {
    std::lock_guard<std::mutex> guard(worker->FJoinLock);
    // The thread holds a plain pointer: the list keeps the worker alive until it is joined.
    started = worker->FThread.Start([raw = worker.get()] { raw->Execute(); }, TCPThreadStackSize, &error);
  }
  if (!started) {
    {
      std::lock_guard<std::mutex> guard(list->lock);
      std::erase(list->workers, worker);
    }
    LogError(logger, worker->FName + ".Create failed: " + error);
    return nullptr;
  }
  return worker;
}

void TTCPThread::Execute() {
  bool ok = false;
  try {
    Log(FLogger, FName + ".Execute");
    try {
      ok = FJob && FJob();
      if (ok)
        Log(FLogger, FName + ".Execute -> ok");
      else
        LogError(FLogger, FName + ".Execute failed");
    } catch (const std::exception& e) {
      ok = false;
      LogException(FLogger, FName + ".Execute failed", e);
    } catch (...) {
      ok = false;
      LogException(FLogger, FName + ".Execute failed");
    }
    // The job's captures go with the job, not with the last owner of the worker.
    FJob = nullptr;
    Log(FLogger, FName + ".Execute END");
  } catch (...) {
    // Even a failure to log must not keep waiters waiting.
  }
  {
    std::lock_guard<std::mutex> guard(FLock);
    FFinished = true;
    FSucceeded = ok;
  }
  FEnded.notify_all();
}

bool TTCPThread::Finished() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FFinished;
}

bool TTCPThread::Succeeded() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FSucceeded;
}

bool TTCPThread::WaitFor(uint32_t timeoutMs) {
  {
    std::unique_lock<std::mutex> guard(FLock);
    if (!FEnded.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return FFinished; })) return false;
  }
  Join();
  return true;
}

void TTCPThread::Join() {
  std::lock_guard<std::mutex> guard(FJoinLock);
  FThread.Join();
}

void TTCPThread::ReapFinished() {
  TWorkerList* list = g_workers.load(std::memory_order_acquire);
  if (!list) return;
  std::vector<std::shared_ptr<TTCPThread>> finished;
  {
    std::lock_guard<std::mutex> guard(list->lock);
    for (auto it = list->workers.begin(); it != list->workers.end();) {
      if ((*it)->Finished()) {
        finished.push_back(std::move(*it));
        it = list->workers.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Their threads have done their last work; joining is immediate and needs no lock.
  for (auto& worker : finished) worker->Join();
}

void FinalizeTCPThreadUnit() {
  // A job that starts another worker while we wait puts it on a fresh list: go round again.
  while (TWorkerList* list = g_workers.exchange(nullptr, std::memory_order_acq_rel)) {
    std::vector<std::shared_ptr<TTCPThread>> workers;
    {
      std::lock_guard<std::mutex> guard(list->lock);
      workers.swap(list->workers);
    }
    for (auto& worker : workers) worker->Join();
    workers.clear();
    delete list;
  }
}

}  // namespace qv
