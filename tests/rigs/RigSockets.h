// Plain loopback sockets for the instrument and peer stand-ins.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace qv::rig {

// A bound IPv4 TCP socket on ip and port (0: the system's choice); -1 on failure.
inline int BindTcp(const std::string& ip, uint16_t port, uint16_t* bound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  if (bound) *bound = ntohs(a.sin_port);
  return fd;
}

// Whether a socket of this process listens on TCP `port`. A connection attempt would not tell:
// once the port is let go, another test running beside this one may take it.
inline bool ListensHere(uint16_t port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert("socket:[" + inode + "]");
    }
  }
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    const std::string target = std::filesystem::read_symlink(fd.path(), linkError).string();
    if (!linkError && inodes.count(target)) return true;
  }
  return false;
}

// Another process of this host that listens on a TCP port while this object lives: a forked child
// that binds, listens and waits for its parent to let it go. It keeps none of the parent's sockets
// or pipes (a copy of a listener would keep the parent's port listened after the parent closed it,
// a copy of a pipe's end the pipe open).
class TListenerProcess {
 public:
  // ip: an IPv4 address, or an IPv6 one ("::") with v6Only telling whether it takes IPv4 too.
  TListenerProcess(const std::string& ip, uint16_t port, bool v6Only = false) {
    int ready[2], stop[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(stop, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    FChild = ::fork();
    if (FChild == 0) {
      // Only async-signal-safe calls from here on: the parent has other threads.
      for (int fd = 3; fd < 4096; ++fd) {
        struct stat st;
        if (fd != ready[1] && fd != stop[0] && ::fstat(fd, &st) == 0 && (S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode)))
          ::close(fd);
      }
      char ok = Listen(ip, port, v6Only) ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      char c;
      while (::read(stop[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    FStop = stop[1];
    pollfd p{ready[0], POLLIN, 0};
    char ok = '0';
    if (FChild > 0 && ::poll(&p, 1, 20000) > 0 && ::read(ready[0], &ok, 1) == 1) FListening = ok == '1';
    ::close(ready[0]);
  }
  ~TListenerProcess() {
    if (FStop >= 0) ::close(FStop);
    if (FChild > 0) ::waitpid(FChild, nullptr, 0);
  }
  TListenerProcess(const TListenerProcess&) = delete;
  TListenerProcess& operator=(const TListenerProcess&) = delete;
  bool Listening() const { return FListening; }

 private:
  static bool Listen(const std::string& ip, uint16_t port, bool v6Only) {
    const bool v6 = ip.find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    const int one = 1, only = v6Only ? 1 : 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int bound;
    if (v6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      ::inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
      bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
      bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    return bound == 0 && ::listen(fd, 4) == 0;
  }
  pid_t FChild = -1;
  int FStop = -1;
  bool FListening = false;
};

}  // namespace qv::rig
