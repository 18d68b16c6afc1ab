// A TCP report server stand-in that takes every management connection and its request line
// and answers nothing: the client waits until its own time-out or until something ends the
// wait. With answerConnect it accepts CONNECT and DISCONN (and sends no data): a client opens
// and closes, and only its application data wait. With answerConnect but not answerDisconn a
// client opens, and its close waits until the test answers (AnswerHeld).
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rigs/TcpReceiverRig.h"

namespace qv::rig {

class TSilentServer {
 public:
  explicit TSilentServer(bool answerConnect = false, bool answerDisconn = true)
      : FAnswerConnect(answerConnect), FAnswerDisconn(answerDisconn) {
    FThread = std::thread([this] { Run(); });
  }
  ~TSilentServer() {
    FStop = true;
    FThread.join();
  }
  TSilentServer(const TSilentServer&) = delete;
  TSilentServer& operator=(const TSilentServer&) = delete;

  std::string Address() const { return FListener.Address(); }
  uint16_t Port() const { return FListener.Port(); }
  // Waits (20 s at most) until the n-th request line arrived; that line, or "<none>".
  std::string WaitRequest(size_t n) {
    std::unique_lock<std::mutex> lock(FLock);
    FChanged.wait_for(lock, std::chrono::seconds(20), [&] { return FRequests.size() >= n; });
    return FRequests.size() >= n ? FRequests[n - 1] : "<none>";
  }
  // How many request lines so far begin with prefix.
  size_t Count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(FLock);
    size_t n = 0;
    for (const auto& r : FRequests) n += r.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  // Answers "OK" to every request held so far, and every DISCONN from now on.
  void AnswerHeld() {
    std::lock_guard<std::mutex> lock(FLock);
    FAnswerDisconn = true;
    for (const auto& stream : FHeld) (void)!::send(stream->Fd(), "OK\r\n", 4, MSG_NOSIGNAL);
  }

 private:
  void Run() {
    while (!FStop) {
      pollfd p{FListener.ListenFd(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      auto stream = std::make_unique<TRigStream>();
      if (!FListener.Accept(*stream, 1000)) continue;
      std::string line;
      if (stream->ReadLine(line)) {
        const bool disconn = line.rfind("DISCONN ", 0) == 0;
        if (FAnswerConnect && (line.rfind("CONNECT ", 0) == 0 || (disconn && FAnswerDisconn)))
          (void)!::send(stream->Fd(), "OK\r\n", 4, MSG_NOSIGNAL);
        std::lock_guard<std::mutex> lock(FLock);
        FRequests.push_back(line);
        FChanged.notify_all();
      }
      std::lock_guard<std::mutex> lock(FLock);
      FHeld.push_back(std::move(stream));
    }
  }

  const bool FAnswerConnect;
  std::atomic<bool> FAnswerDisconn;
  std::vector<std::unique_ptr<TRigStream>> FHeld;  // FLock; kept open, answered only by AnswerHeld
  TRigDataListener FListener;
  std::atomic<bool> FStop{false};
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<std::string> FRequests;
  std::thread FThread;
};

}  // namespace qv::rig
