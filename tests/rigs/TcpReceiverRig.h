// Stand-ins for the receiving side of the TCP report protocol, written with plain sockets: a
// data listener that takes the server's data connection and reads its lines or blocks, a
// one-shot management request, and a forked receiver that reads some lines and then stops
// reading or dies in the middle of a line.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "rigs/RigSockets.h"

namespace qv::rig {

inline int64_t RigNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline int ConnectTcp(const std::string& ip, uint16_t port, const std::string& fromIp = "127.0.0.1") {
  const int fd = BindTcp(fromIp, 0, nullptr);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool WaitReadable(int fd, int64_t deadlineMs) {
  for (;;) {
    const int64_t left = deadlineMs - RigNowMs();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// A byte stream read from one socket, with line and block reads against a deadline.
class TRigStream {
 public:
  TRigStream() = default;
  explicit TRigStream(int fd) : FFd(fd) {}
  ~TRigStream() { Close(); }
  TRigStream(const TRigStream&) = delete;
  TRigStream& operator=(const TRigStream&) = delete;

  void Reset(int fd) {
    Close();
    FFd = fd;
    FBuffer.clear();
  }
  int Fd() const { return FFd; }
  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }
  // Closes so that the peer finds the connection gone (a reset), not merely ended for writing.
  void ResetClose() {
    if (FFd < 0) return;
    linger l{1, 0};
    ::setsockopt(FFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

  // One line without its CR LF; false on time-out or close.
  bool ReadLine(std::string& line, int timeoutMs = 20000) {
    const int64_t deadline = RigNowMs() + timeoutMs;
    for (;;) {
      const size_t lf = FBuffer.find('\n');
      if (lf != std::string::npos) {
        line.assign(FBuffer, 0, lf);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        FBuffer.erase(0, lf + 1);
        return true;
      }
      if (!Fill(deadline)) return false;
    }
  }
  // Exactly n bytes.
  bool ReadBytes(size_t n, std::string& out, int timeoutMs = 20000) {
    const int64_t deadline = RigNowMs() + timeoutMs;
    while (FBuffer.size() < n)
      if (!Fill(deadline)) return false;
    out.assign(FBuffer, 0, n);
    FBuffer.erase(0, n);
    return true;
  }
  // True when the peer closed (or reset) the connection within the time; bytes before the
  // close are dropped.
  bool WaitClosed(int timeoutMs = 20000) {
    const int64_t deadline = RigNowMs() + timeoutMs;
    for (;;) {
      if (!WaitReadable(FFd, deadline)) return false;
      char b[65536];
      const ssize_t n = ::recv(FFd, b, sizeof b, 0);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
  }
  // Nothing arrives until the peer sends more: true when no byte is buffered or readable now.
  bool Idle() {
    if (!FBuffer.empty()) return false;
    pollfd p{FFd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  bool Fill(int64_t deadline) {
    if (FFd < 0 || !WaitReadable(FFd, deadline)) return false;
    char b[65536];
    const ssize_t n = ::recv(FFd, b, sizeof b, 0);
    if (n <= 0) return n < 0 && errno == EINTR;
    FBuffer.append(b, static_cast<size_t>(n));
    return true;
  }

  int FFd = -1;
  std::string FBuffer;
};

// A receiver's data listener on ip: takes the server's data connection.
class TRigDataListener {
 public:
  explicit TRigDataListener(const std::string& ip = "127.0.0.1", int backlog = 8) : FIp(ip) {
    FListen = BindTcp(ip, 0, &FPort);
    if (FListen >= 0) ::listen(FListen, backlog);
  }
  ~TRigDataListener() {
    if (FListen >= 0) ::close(FListen);
  }
  TRigDataListener(const TRigDataListener&) = delete;
  TRigDataListener& operator=(const TRigDataListener&) = delete;

  uint16_t Port() const { return FPort; }
  const std::string& Ip() const { return FIp; }
  std::string Address() const { return FIp + ":" + std::to_string(FPort); }
  int ListenFd() const { return FListen; }
  // Accepts the next data connection into stream.
  bool Accept(TRigStream& stream, int timeoutMs = 20000) {
    if (!WaitReadable(FListen, RigNowMs() + timeoutMs)) return false;
    const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    stream.Reset(fd);
    return true;
  }
  // Accepts and checks the authentication line.
  bool AcceptAuthenticated(TRigStream& stream, const std::string& authLine) {
    std::string line;
    return Accept(stream) && stream.ReadLine(line) && line == authLine;
  }

 private:
  std::string FIp;
  uint16_t FPort = 0;
  int FListen = -1;
};

// One management request from fromIp: the answer line, or "<no answer>" when none came.
inline std::string RigRequest(uint16_t serverPort, const std::string& line, const std::string& fromIp = "127.0.0.1") {
  const int fd = ConnectTcp("127.0.0.1", serverPort, fromIp);
  if (fd < 0) return "<no connection>";
  TRigStream stream(fd);
  const std::string bytes = line + "\r\n";
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return "<send failed>";
  std::string answer;
  if (!stream.ReadLine(answer)) return "<no answer>";
  return answer;
}

// SIGKILLs a forked child and reaps it; pid becomes -1.
inline void KillChild(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

// Closes the socket so that the peer's next write fails at once (a reset, not a close).
inline void ResetConnection(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// A receiver in a forked child: accepts one data connection on the listener, reads `lines`
// whole lines, then either stops reading (and waits to be killed) or reads half of the next
// line and kills itself. It writes one byte into the pipe once it has read what it should.
class TForkedReceiver {
 public:
  enum class TEnd { StopReading, DieMidLine };

  TForkedReceiver(TRigDataListener& listener, int lines, TEnd end) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    FPid = ::fork();
    if (FPid == 0) {
      ::close(p[0]);
      TRigStream stream;
      std::string line;
      bool ok = listener.Accept(stream);
      for (int i = 0; ok && i < lines; ++i) ok = stream.ReadLine(line);
      if (end == TEnd::DieMidLine) {
        std::string half;
        ok = ok && stream.ReadBytes(5, half);
      }
      const char c = ok ? 'y' : 'n';
      (void)!::write(p[1], &c, 1);
      if (end == TEnd::DieMidLine) ::kill(::getpid(), SIGKILL);
      for (;;) ::pause();
    }
    ::close(p[1]);
    FPipe = p[0];
  }
  ~TForkedReceiver() { Kill(); if (FPipe >= 0) ::close(FPipe); }
  TForkedReceiver(const TForkedReceiver&) = delete;
  TForkedReceiver& operator=(const TForkedReceiver&) = delete;

  // True once the child has read its lines (it dies at once after that with DieMidLine).
  bool WaitRead(int timeoutMs = 20000) {
    if (FPipe < 0 || !WaitReadable(FPipe, RigNowMs() + timeoutMs)) return false;
    char c = 0;
    return ::read(FPipe, &c, 1) == 1 && c == 'y';
  }
  void Kill() { KillChild(FPid); }

 private:
  pid_t FPid = -1;
  int FPipe = -1;
};

}  // namespace qv::rig
