// A stand-in for a TCP report server, for testing the receiving side: a forked process that
// answers management requests one by one from a script (a line, an empty line, silence or a
// close), opens the data connection to the address a request names (from any loopback
// address), sends the authentication line and data in pieces written one by one (lines, FPGA
// lines, archive blocks, split anywhere) and can die by SIGKILL in the middle of them. It
// reports every request line it read, and the receiver's closing of the data connection,
// through a pipe.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "rigs/TcpReceiverRig.h"
#include "tcp_service/TcpProtocol.h"

namespace qv::rig {

struct TServerStep {
  enum class TReply { Line, Silent, Close };
  TReply Reply = TReply::Line;
  std::string Answer = "OK";  // "{addr}" stands for the data address of the request
  // Opens a data connection to the request's data address from DataFrom and sends Auth (with
  // CR LF; none when empty) before anything else of the step.
  bool OpenData = false;
  std::string DataFrom = "127.0.0.1";
  std::string Auth = std::string(TcpAuthLine);
  std::vector<std::string> Before;  // written on the data connection before the answer
  std::vector<std::string> After;   // and after it, each piece by a write of its own
  bool CloseData = false;           // closes the data connection after the step
  bool Die = false;                 // SIGKILLs itself after the step
  bool ReportDataClosed = false;    // waits for the receiver to close the data connection
};

// Steps that are used often.
inline TServerStep ConnectOk(std::vector<std::string> lines = {}) {
  TServerStep s;
  s.OpenData = true;
  s.After = std::move(lines);
  return s;
}
inline TServerStep Answer(std::string answer) {
  TServerStep s;
  s.Answer = std::move(answer);
  return s;
}
inline TServerStep DisconnOk() {
  TServerStep s;
  s.CloseData = true;
  return s;
}

class TTcpServerRig {
 public:
  // Requests after the last step are answered "OK"; DISCONN then closes the data connection.
  explicit TTcpServerRig(std::vector<TServerStep> script) {
    FListen = BindTcp("127.0.0.1", 0, &FPort);
    if (FListen < 0 || ::listen(FListen, 16) != 0) return;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    FPid = ::fork();
    if (FPid == 0) {
      ::close(p[0]);
      Serve(script, p[1]);
      ::_exit(0);
    }
    ::close(p[1]);
    ::close(FListen);
    FListen = -1;
    FEvents = p[0];
  }
  ~TTcpServerRig() {
    Kill();
    if (FListen >= 0) ::close(FListen);
    if (FEvents >= 0) ::close(FEvents);
  }
  TTcpServerRig(const TTcpServerRig&) = delete;
  TTcpServerRig& operator=(const TTcpServerRig&) = delete;

  uint16_t Port() const { return FPort; }
  // The next event: "REQ <request line>" or "DATACLOSED"; false when none came in time.
  bool NextEvent(std::string& event, int timeoutMs = 20000) {
    const int64_t deadline = RigNowMs() + timeoutMs;
    for (;;) {
      const size_t lf = FEventBytes.find('\n');
      if (lf != std::string::npos) {
        event.assign(FEventBytes, 0, lf);
        FEventBytes.erase(0, lf + 1);
        return true;
      }
      if (FEvents < 0 || !WaitReadable(FEvents, deadline)) return false;
      char b[4096];
      const ssize_t n = ::read(FEvents, b, sizeof b);
      if (n == 0 || (n < 0 && errno != EINTR)) return false;
      if (n > 0) FEventBytes.append(b, static_cast<size_t>(n));
    }
  }
  // The next request line (skipping other events); empty when none came in time.
  std::string NextRequest(int timeoutMs = 20000) {
    std::string e;
    while (NextEvent(e, timeoutMs))
      if (e.starts_with("REQ ")) return e.substr(4);
    return {};
  }
  void Kill() { KillChild(FPid); }

 private:
  static void Report(int fd, const std::string& event) {
    const std::string line = event + "\n";
    (void)!::write(fd, line.data(), line.size());
  }
  static void SendPieces(int fd, const std::vector<std::string>& pieces) {
    for (const std::string& piece : pieces) {
      if (fd < 0) return;
      (void)!::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      ::usleep(1000);  // gives the reader the chance to see the split
    }
  }
  // "KEYWORD ip:port[ data]" -> ip and port.
  static bool DataAddress(const std::string& request, std::string& ip, uint16_t& port, std::string& text) {
    if (request.size() < 9) return false;
    const size_t colon = request.find(':', 8);
    if (colon == std::string::npos) return false;
    ip = request.substr(8, colon - 8);
    const size_t blank = request.find(' ', colon);
    text = request.substr(8, blank == std::string::npos ? std::string::npos : blank - 8);
    port = static_cast<uint16_t>(std::stoul(request.substr(colon + 1, blank - colon - 1)));
    return true;
  }

  void Serve(const std::vector<TServerStep>& script, int events) {
    std::vector<int> held;  // management connections left unanswered
    int data = -1;
    for (size_t n = 0;; ++n) {
      TRigStream request;
      if (!WaitReadable(FListen, RigNowMs() + 600000)) return;
      const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      request.Reset(fd);
      std::string line;
      if (!request.ReadLine(line, 60000)) continue;
      Report(events, "REQ " + line);
      TServerStep step = n < script.size() ? script[n] : TServerStep{};
      if (n >= script.size()) step.CloseData = line.starts_with("DISCONN");
      std::string ip, address;
      uint16_t port = 0;
      DataAddress(line, ip, port, address);
      if (step.OpenData) {
        if (data >= 0) ::close(data);
        data = ConnectTcp(ip, port, step.DataFrom);
        const int one = 1;
        if (data >= 0) ::setsockopt(data, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (data >= 0 && !step.Auth.empty()) SendPieces(data, {step.Auth + "\r\n"});
      }
      SendPieces(data, step.Before);
      if (step.Reply == TServerStep::TReply::Line) {
        std::string answer = step.Answer;
        const size_t at = answer.find("{addr}");
        if (at != std::string::npos) answer.replace(at, 6, address);
        answer += "\r\n";
        (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      } else if (step.Reply == TServerStep::TReply::Silent) {
        held.push_back(::dup(request.Fd()));  // the connection stays open, unanswered
      }
      SendPieces(data, step.After);
      if (step.ReportDataClosed && data >= 0) {
        TRigStream d(data);
        if (d.WaitClosed(60000)) Report(events, "DATACLOSED");
        data = -1;  // closed by d
      }
      if (step.CloseData && data >= 0) {
        ::close(data);
        data = -1;
      }
      if (step.Die) ::kill(::getpid(), SIGKILL);
    }
  }

  int FListen = -1;
  uint16_t FPort = 0;
  pid_t FPid = -1;
  int FEvents = -1;  // the child's reports
  std::string FEventBytes;
};

}  // namespace qv::rig
