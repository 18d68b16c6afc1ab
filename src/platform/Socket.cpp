#include "platform/Socket.h"

#include <algorithm>
#include <thread>
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <mutex>
#include <type_traits>
#include <sstream>
#include <cstddef>
#include <chrono>
#include <cstring>
#include <thread>

namespace qv {

namespace {

// How often a waiting write looks whether its peer still acknowledges, and how long a silence
// must last beyond the limit: a probe of a closed window is answered within the round trip,
// so a live peer is never seen silent that long.
constexpr int64_t kAckCheckMs = 1000;
constexpr int64_t kAckConfirmMs = 3000;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int RemainingMs(int64_t deadlineMs) {
  const int64_t left = deadlineMs - NowMs();
  if (left <= 0) return 0;
  return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

bool ParseIPv4(const std::string& ip, in_addr& out) {
  if (ip.empty()) {
    out.s_addr = htonl(INADDR_ANY);
    return true;
  }
  return ::inet_pton(AF_INET, ip.c_str(), &out) == 1;
}

std::string AddressText(const sockaddr_in& a) {
  char buffer[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &a.sin_addr, buffer, sizeof buffer)) return {};
  return buffer;
}

bool SockName(int fd, bool peer, sockaddr_in& out) {
  if (fd < 0) return false;
  socklen_t len = sizeof out;
  std::memset(&out, 0, sizeof out);
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&out), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&out), &len);
  return rc == 0 && out.sin_family == AF_INET;
}

void WakeFd(int fd) {
  if (fd < 0) return;
  const uint64_t one = 1;
  ssize_t rc;
  do {
    rc = ::write(fd, &one, sizeof one);
  } while (rc < 0 && errno == EINTR);
}

void DrainFd(int fd) {
  uint64_t value;
  while (::read(fd, &value, sizeof value) > 0) {
  }
}

int NewEventFd() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The socket identities (inodes) of the listeners this copy of the library has open: another
// copy loaded in the same process keeps a registry of its own, and its listeners are none of
// these. Kept as they open and close, so that telling them needs no walk over the descriptors.
// Nothing in it is destroyed at the process's exit: a close still under way on another thread
// then (an exit past the unload's bound) finds it whole. A listener that finds it full is not
// listed, and so counts as another party's: its port's places are kept, never given away.
struct TOwnListeners {
  std::mutex Lock;
  size_t Count = 0;
  uint64_t Inodes[1024] = {};

  bool Has(uint64_t inode) const { return std::find(Inodes, Inodes + Count, inode) != Inodes + Count; }
};
static_assert(std::is_trivially_destructible_v<TOwnListeners>);
constinit TOwnListeners OwnListenerRegistry;

uint64_t SocketInode(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

void ListOwnListener(uint64_t inode, bool add) {
  if (inode == 0) return;
  auto& r = OwnListenerRegistry;
  std::lock_guard<std::mutex> lock(r.Lock);
  uint64_t* end = r.Inodes + r.Count;
  uint64_t* at = std::find(r.Inodes, end, inode);
  if (add) {
    if (at == end && r.Count < std::size(r.Inodes)) r.Inodes[r.Count++] = inode;
  } else if (at != end) {
    *at = r.Inodes[--r.Count];
  }
}

}  // namespace

std::string SocketErrorText(int error) {
  // strerrordesc_np is the untranslated text: logs and error texts must not follow LC_MESSAGES.
  const char* text = ::strerrordesc_np(error);
  if (text) return text;
  return "Unknown error " + std::to_string(error);
}

// ---------------------------------------------------------------------------------------------
// TSocketWake

TSocketWake::TSocketWake() : FFd(NewEventFd()) {}

TSocketWake::~TSocketWake() { CloseFd(FFd); }

void TSocketWake::Signal() { WakeFd(FFd); }

void TSocketWake::Drain() {
  if (FFd >= 0) DrainFd(FFd);
}

// ---------------------------------------------------------------------------------------------
// TSocket

TSocket::TSocket() : FWakeFd(NewEventFd()) {}

TSocket::~TSocket() {
  Close();
  CloseFd(FWakeFd);
}

void TSocket::Adopt(int fd, uint32_t peerAddress, uint16_t peerPort) {
  Close();
  FFd = fd;
  FPeerAddress = peerAddress;
  FPeerPort = peerPort;
  FPeerKnown = true;
  FPeerClosed = false;
  FShutDown = false;
}

TSocketStatus TSocket::Fail(int error) {
  FErrno = error;
  FErrorText = SocketErrorText(error);
  return error == ECANCELED ? TSocketStatus::Aborted : TSocketStatus::Error;
}

bool TSocket::Connect(const std::string& ip, uint16_t port, uint32_t timeoutMs, const std::string& localIp) {
  Close();
  FPeerKnown = false;
  FErrno = 0;
  FErrorText.clear();
  if (FAborted) return Fail(ECANCELED), false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (ip.empty() || !ParseIPv4(ip, to.sin_addr)) return Fail(EINVAL), false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(errno), false;
  FFd = fd;
  if (!localIp.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (!ParseIPv4(localIp, from.sin_addr)) {
      Close();
      return Fail(EINVAL), false;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      const int e = errno;
      Close();
      return Fail(e), false;
    }
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS) {
      const int e = errno;
      Close();
      return Fail(e), false;
    }
    const TSocketStatus s = WaitFor(POLLOUT, NowMs() + timeoutMs);
    if (s != TSocketStatus::Ok) {
      const int e = s == TSocketStatus::Timeout ? ETIMEDOUT : (s == TSocketStatus::Aborted ? ECANCELED : FErrno);
      Close();
      return Fail(e), false;
    }
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    if (error != 0) {
      Close();
      return Fail(error), false;
    }
  }
  FPeerAddress = to.sin_addr.s_addr;
  FPeerPort = port;
  FPeerKnown = true;
  return true;
}

bool TSocket::Connected() const { return FFd >= 0 && !FAborted && !FPeerClosed && !FShutDown; }

bool TSocket::PeerGone(int* error) const {
  if (error) *error = 0;
  const int fd = FFd;
  if (fd < 0) return false;
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return false;
  if (error) {
    int e = 0;
    socklen_t len = sizeof e;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) == 0) *error = e;
  }
  return true;
}

bool TSocket::ConnectionGone() const {
  const int fd = FFd;
  if (fd < 0) return false;
  pollfd p{fd, static_cast<short>(POLLIN), 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

TSocketStatus TSocket::WaitFor(short events, int64_t deadlineMs) {
  for (;;) {
    if (FAborted) return Fail(ECANCELED);
    pollfd fds[2] = {{FFd, events, 0}, {FWakeFd, POLLIN, 0}};
    const int rc = ::poll(fds, 2, RemainingMs(deadlineMs));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Fail(errno);
    }
    if (FAborted) return Fail(ECANCELED);
    if (rc == 0) return TSocketStatus::Timeout;
    // Errors and hang-ups are left to the read or write that follows, which names them.
    if (fds[0].revents != 0) return TSocketStatus::Ok;
  }
}

TSocketStatus TSocket::WriteAll(std::string_view data, uint32_t timeoutMs) {
  return WriteLoop(data, {}, timeoutMs, false, nullptr);
}

TSocketStatus TSocket::WriteAllIdle(std::string_view data, uint32_t idleTimeoutMs, size_t* written) {
  return WriteLoop(data, {}, idleTimeoutMs, true, written);
}

TSocketStatus TSocket::WriteAllIdle(std::string_view first, std::string_view second, uint32_t idleTimeoutMs,
                                    size_t* written) {
  return WriteLoop(first, second, idleTimeoutMs, true, written);
}

TIdleEvent TSocket::WaitPeerOrWake(const TSocketWake& wake, uint32_t timeoutMs, bool watchPeer) const {
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    if (FAborted) return TIdleEvent::Aborted;
    // Only a hang-up or an error of the socket counts: POLLRDHUP, POLLHUP and POLLERR.
    pollfd fds[3] = {{watchPeer ? FFd : -1, POLLRDHUP, 0}, {wake.Fd(), POLLIN, 0}, {FWakeFd, POLLIN, 0}};
    const int rc = ::poll(fds, 3, RemainingMs(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return TIdleEvent::Timeout;
    }
    if (FAborted) return TIdleEvent::Aborted;
    if (rc == 0) return TIdleEvent::Timeout;
    if (fds[1].revents != 0) return TIdleEvent::Woken;
    if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) return TIdleEvent::PeerGone;
    if (fds[0].revents & POLLNVAL) return TIdleEvent::Timeout;
  }
}

TSocketStatus TSocket::WriteLoop(std::string_view data, std::string_view second, uint32_t timeoutMs, bool idle,
                                 size_t* written) {
  if (written) *written = 0;
  if (FFd < 0) return Fail(ENOTCONN);
  int64_t deadline = NowMs() + timeoutMs;
  int64_t silentSince = 0;  // the peer was first seen not acknowledging (0: it does)
  if (data.empty()) std::swap(data, second);
  while (!data.empty()) {
    if (FAborted) return Fail(ECANCELED);
    ssize_t n;
    if (second.empty()) {
      n = ::send(FFd, data.data(), data.size(), MSG_NOSIGNAL);
    } else {
      // Both parts in one call, as one send of them joined would go.
      iovec parts[2] = {{const_cast<char*>(data.data()), data.size()}, {const_cast<char*>(second.data()), second.size()}};
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = 2;
      n = ::sendmsg(FFd, &message, MSG_NOSIGNAL);
    }
    if (n > 0) {
      size_t taken = static_cast<size_t>(n);
      if (written) *written += taken;
      if (taken >= data.size()) {
        taken -= data.size();
        data = second;
        second = {};
      }
      data.remove_prefix(taken);
      if (idle) deadline = NowMs() + timeoutMs;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (FPeerAckLimitMs == 0) {
        const TSocketStatus s = WaitFor(POLLOUT, deadline);
        if (s != TSocketStatus::Ok) return s;
        continue;
      }
      const int64_t now = NowMs();
      const TSocketStatus s = WaitFor(POLLOUT, std::min(deadline, now + kAckCheckMs));
      if (s != TSocketStatus::Timeout) {
        silentSince = 0;
        if (s != TSocketStatus::Ok) return s;
        continue;
      }
      if (NowMs() >= deadline) return s;
      if (!PeerStoppedAcknowledging()) {
        silentSince = 0;
      } else if (silentSince == 0) {
        silentSince = NowMs();
      } else if (NowMs() - silentSince >= kAckConfirmMs) {
        return Fail(ETIMEDOUT);
      }
      continue;
    }
    const int e = n < 0 ? errno : EPIPE;
    if (e == EPIPE || e == ECONNRESET) FPeerClosed = true;
    return Fail(e);
  }
  return TSocketStatus::Ok;
}

TSocketStatus TSocket::Read(std::string& out, size_t maxBytes, uint32_t timeoutMs) {
  if (maxBytes == 0) return TSocketStatus::Ok;
  if (!FPending.empty()) {
    const size_t n = std::min(maxBytes, FPending.size());
    out.append(FPending, 0, n);
    FPending.erase(0, n);
    return TSocketStatus::Ok;
  }
  if (FFd < 0) return Fail(ENOTCONN);
  const int64_t deadline = NowMs() + timeoutMs;
  char buffer[16384];
  size_t got = 0;
  for (;;) {
    if (FAborted) return Fail(ECANCELED);
    const size_t want = std::min(sizeof buffer, maxBytes - got);
    const ssize_t n = ::recv(FFd, buffer, want, 0);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
      got += static_cast<size_t>(n);
      if (got >= maxBytes) return TSocketStatus::Ok;
      continue;  // take what else has already arrived
    }
    if (n == 0) {
      FPeerClosed = true;
      if (got > 0) return TSocketStatus::Ok;  // the close shows at the next read
      return TSocketStatus::Closed;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (got > 0) return TSocketStatus::Ok;
      const TSocketStatus s = WaitFor(POLLIN, deadline);
      if (s != TSocketStatus::Ok) return s;
      continue;
    }
    const int e = errno;
    if (e == ECONNRESET) FPeerClosed = true;
    if (got > 0) return TSocketStatus::Ok;
    return Fail(e);
  }
}

TSocketStatus TSocket::ReadLine(std::string& line, uint32_t timeoutMs) {
  line.clear();
  const int64_t deadline = NowMs() + timeoutMs;
  std::string data;
  data.swap(FPending);
  for (;;) {
    const size_t lf = data.find('\n');
    if (lf != std::string::npos && lf <= FMaxLineBytes) {
      line.assign(data, 0, lf);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      FPending.assign(data, lf + 1, std::string::npos);
      return TSocketStatus::Ok;
    }
    if (data.size() > FMaxLineBytes) {
      FPending.clear();
      return Fail(EMSGSIZE);
    }
    const size_t before = data.size();
    const TSocketStatus s = Read(data, FMaxLineBytes + 1 - data.size(), static_cast<uint32_t>(RemainingMs(deadline)));
    if (s != TSocketStatus::Ok || data.size() == before) {
      FPending = std::move(data);  // a later read may still complete the line
      return s == TSocketStatus::Ok ? TSocketStatus::Timeout : s;
    }
  }
}

void TSocket::Abort() {
  FAborted = true;
  WakeFd(FWakeFd);
}

void TSocket::Shutdown() {
  FShutDown = true;
  // The descriptor may be closed by its owner only after every user is done; shutdown on
  // an open descriptor is safe from any thread.
  const int fd = FFd;
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void TSocket::Close() {
  CloseFd(FFd);
  FPending.clear();
}

void TSocket::CloseReset() {
  if (FFd >= 0) {
    linger l{1, 0};
    (void)::setsockopt(FFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  Close();
}

std::string TSocket::LocalIP() const {
  sockaddr_in a;
  return SockName(FFd, false, a) ? AddressText(a) : std::string();
}
uint16_t TSocket::LocalPort() const {
  sockaddr_in a;
  return SockName(FFd, false, a) ? ntohs(a.sin_port) : 0;
}
std::string TSocket::PeerIP() const {
  sockaddr_in a{};
  if (FFd >= 0 && FPeerKnown) {
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = FPeerAddress;
    return AddressText(a);
  }
  return SockName(FFd, true, a) ? AddressText(a) : std::string();
}
uint16_t TSocket::PeerPort() const {
  if (FFd >= 0 && FPeerKnown) return FPeerPort;
  sockaddr_in a;
  return SockName(FFd, true, a) ? ntohs(a.sin_port) : 0;
}

bool TSocket::SetKeepAlive(uint32_t idleMs, uint32_t intervalMs, uint32_t count) {
  if (FFd < 0) return Fail(ENOTCONN), false;
  const int on = 1;
  const int idle = static_cast<int>(std::clamp<uint32_t>((idleMs + 999) / 1000, 1, 32767));
  const int interval = static_cast<int>(std::clamp<uint32_t>((intervalMs + 999) / 1000, 1, 32767));
  const int probes = static_cast<int>(std::clamp<uint32_t>(count, 1, 127));
  if (::setsockopt(FFd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      ::setsockopt(FFd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
      ::setsockopt(FFd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0 ||
      ::setsockopt(FFd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
    return Fail(errno), false;
  return true;
}

uint32_t TSocket::KeepAliveIdleMs() const {
  int on = 0, idle = 0;
  socklen_t length = sizeof on;
  if (FFd < 0 || ::getsockopt(FFd, SOL_SOCKET, SO_KEEPALIVE, &on, &length) != 0 || on == 0) return 0;
  length = sizeof idle;
  if (::getsockopt(FFd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &length) != 0 || idle <= 0) return 0;
  return static_cast<uint32_t>(idle) * 1000u;
}

bool TSocket::PeerStoppedAcknowledging() const {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (FFd < 0 || ::getsockopt(FFd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  // A system (or an emulator) that tells less than these fields tells nothing: keep waiting.
  if (length < offsetof(tcp_info, tcpi_last_ack_recv) + sizeof info.tcpi_last_ack_recv) return false;
  // Bytes in flight, or probes of the peer's closed window, wait for an answer. Those probes
  // come ever more seldom (up to 2 minutes apart), so the last answer is always old when one
  // goes out: two unanswered in a row are asked for, since a single lost probe or answer
  // would otherwise end a reader that only pauses.
  const bool waiting = info.tcpi_unacked != 0 || info.tcpi_probes >= 2;
  return waiting && info.tcpi_last_ack_recv >= FPeerAckLimitMs;
}
std::string TSocket::BindingText() const {
  return "Peer=" + PeerIP() + ":" + std::to_string(PeerPort()) + ", IP=" + LocalIP() + ":" +
         std::to_string(LocalPort());
}

// ---------------------------------------------------------------------------------------------
// TTcpConnection

std::shared_ptr<TSocket> TTcpConnection::HandOver(int* error) {
  if (error) *error = 0;
  // Also when the peer has closed meanwhile: the new owner finds that out from the socket.
  if (FHandedOver || FSocket.FFd < 0 || FSocket.FAborted) return nullptr;
  // A descriptor of its own: the connection keeps (and later closes) the old one, so no
  // thread that may disconnect the connection meanwhile sees a descriptor change.
  const int fd = ::fcntl(FSocket.FFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = errno;
    return nullptr;
  }
  auto socket = std::make_shared<TSocket>();
  if (socket->FWakeFd < 0) {
    // No descriptor left for its wake-up: an abort could not reach its waits.
    if (error) *error = EMFILE;
    ::close(fd);
    return nullptr;
  }
  socket->Adopt(fd, FSocket.FPeerAddress, FSocket.FPeerPort);
  socket->FPeerAckLimitMs = FSocket.FPeerAckLimitMs;
  socket->FPending = std::move(FSocket.FPending);
  socket->FMaxLineBytes = FSocket.FMaxLineBytes;
  FSocket.FPending.clear();
  FHandedOver = true;
  return socket;
}

// ---------------------------------------------------------------------------------------------
// TTcpServer

TTcpServer::~TTcpServer() {
  if (!Stop()) {
    // Freed by one of its own threads: everything is told to end; the other threads are
    // joined by their objects, this one cannot wait for itself.
    FStopping = true;
    WakeFd(FWakeFd);
    for (const auto& c : Connections()) c->Disconnect();
  }
  CloseFd(FWakeFd);
}

namespace {
struct TListenerEntry {
  TTcpListener Listener;
  uint64_t Inode = 0;
};

std::string AddressText(int family, const void* bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  return ::inet_ntop(family, bytes, text, sizeof text) ? std::string(text) : std::string();
}

// The listeners on a port from the kernel's socket diagnostics; false when they cannot be asked.
bool DiagListeners(uint16_t port, std::vector<TListenerEntry>& out) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  const timeval wait{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  bool complete = true;
  for (const int family : {AF_INET, AF_INET6}) {
    struct {
      nlmsghdr Head;
      inet_diag_req_v2 Request;
    } query{};
    query.Head.nlmsg_len = sizeof query;
    query.Head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.Head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.Request.sdiag_family = static_cast<uint8_t>(family);
    query.Request.sdiag_protocol = IPPROTO_TCP;
    query.Request.idiag_states = 1u << 10;  // TCP_LISTEN
    if (::send(fd, &query, sizeof query, 0) != static_cast<ssize_t>(sizeof query)) {
      complete = false;
      break;
    }
    bool done = false;
    char buffer[16384];
    while (!done) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        complete = false;
        break;
      }
      // The kernel's own structures in this host's byte order, copied out of the bytes read.
      const size_t size = static_cast<size_t>(n);
      for (size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
        nlmsghdr h;
        std::memcpy(&h, buffer + at, sizeof h);
        if (h.nlmsg_len < sizeof h || at + h.nlmsg_len > size) break;
        const size_t next = at + NLMSG_ALIGN(h.nlmsg_len);
        if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR) {
          complete = complete && h.nlmsg_type == NLMSG_DONE;
          done = true;
          break;
        }
        inet_diag_msg msg;
        const size_t body = at + NLMSG_HDRLEN;
        at = next;
        if (h.nlmsg_len < NLMSG_HDRLEN + sizeof msg) continue;
        std::memcpy(&msg, buffer + body, sizeof msg);
        if (ntohs(msg.id.idiag_sport) != port) continue;
        TListenerEntry e;
        e.Listener.V6 = msg.idiag_family == AF_INET6;
        e.Listener.Address = AddressText(msg.idiag_family, msg.id.idiag_src);
        e.Inode = msg.idiag_inode;
        const size_t end = body - NLMSG_HDRLEN + h.nlmsg_len;
        for (size_t a = body + NLMSG_ALIGN(sizeof msg); a + sizeof(rtattr) <= end;) {
          rtattr attribute;
          std::memcpy(&attribute, buffer + a, sizeof attribute);
          if (attribute.rta_len < sizeof attribute || a + attribute.rta_len > end) break;
          if (attribute.rta_type == INET_DIAG_SKV6ONLY && attribute.rta_len > RTA_LENGTH(0)) {
            e.Listener.V6Only = buffer[a + RTA_LENGTH(0)] != 0;
            e.Listener.V6OnlyKnown = true;
          }
          a += RTA_ALIGN(attribute.rta_len);
        }
        out.push_back(std::move(e));
      }
    }
    if (!complete) break;
  }
  ::close(fd);
  return complete;
}

// The listeners on a port from the kernel's tables ("0A" is LISTEN); they do not tell an IPv6
// socket's flag. A table that cannot be read tells of no listener.
void TableListeners(uint16_t port, std::vector<TListenerEntry>& out) {
  for (const bool v6 : {false, true}) {
    std::ifstream in(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    std::string line;
    if (!std::getline(in, line)) continue;  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;
      unsigned value = 0;
      const char* last = local.data() + local.size();
      if (auto [end, ec] = std::from_chars(local.data() + colon + 1, last, value, 16); ec != std::errc() || end != last || value != port)
        continue;
      // The address: 32-bit words in the host's byte order, each as 8 hexadecimal digits.
      unsigned char bytes[16] = {};
      const size_t words = colon / 8;
      if (words != (v6 ? 4u : 1u) || colon % 8 != 0) continue;
      for (size_t w = 0; w < words; ++w) {
        uint32_t word = 0;
        std::from_chars(local.data() + 8 * w, local.data() + 8 * w + 8, word, 16);
        std::memcpy(bytes + 4 * w, &word, 4);
      }
      TListenerEntry e;
      e.Listener.V6 = v6;
      e.Listener.Address = AddressText(v6 ? AF_INET6 : AF_INET, bytes);
      std::from_chars(inode.data(), inode.data() + inode.size(), e.Inode);
      out.push_back(std::move(e));
    }
  }
}

// The listeners among those asked about that this copy of the library opened.
void MarkOwnListeners(std::vector<TListenerEntry>& entries) {
  auto& r = OwnListenerRegistry;
  std::lock_guard<std::mutex> lock(r.Lock);
  for (auto& e : entries) e.Listener.OfThisLibrary = e.Inode != 0 && r.Has(e.Inode);
}
}  // namespace

bool TTcpListener::Reaches(const std::string& ipv4) const {
  if (!V6) return Address == "0.0.0.0" || ipv4.empty() || Address == ipv4;
  if (V6Only && V6OnlyKnown) return false;
  return Address == "::" || (ipv4.empty() ? Address.compare(0, 7, "::ffff:") == 0 : Address == "::ffff:" + ipv4);
}

// Only a listener counts. A bind test cannot tell: a connection's own port (an outgoing one,
// or one in TIME_WAIT) keeps the port from being bound as a listener does.
std::vector<TTcpListener> TcpListeners(uint16_t port) {
  std::vector<TListenerEntry> entries;
  if (!DiagListeners(port, entries)) {
    entries.clear();
    TableListeners(port, entries);
  }
  MarkOwnListeners(entries);
  std::vector<TTcpListener> result;
  for (auto& e : entries) result.push_back(std::move(e.Listener));
  return result;
}

bool TTcpServer::Start(const std::string& ip, uint16_t port, TTcpServerHandlers handlers, int* error,
                       std::string* text) {
  if (FActive) {
    if (error) *error = EISCONN;
    if (text) *text = SocketErrorText(EISCONN);
    return false;
  }
  auto fail = [&](int e) {
    if (error) *error = e;
    if (text) *text = SocketErrorText(e);
    ListOwnListener(FListenInode, false);
    FListenInode = 0;
    CloseFd(FListenFd);
    return false;
  };
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (!ParseIPv4(ip == "0.0.0.0" ? std::string() : ip, a.sin_addr)) return fail(EINVAL);
  if (FWakeFd < 0) FWakeFd = NewEventFd();
  if (FWakeFd < 0) return fail(errno);
  DrainFd(FWakeFd);
  FListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (FListenFd < 0) return fail(errno);
  const int one = 1;
  ::setsockopt(FListenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(FListenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail(errno);
  if (::listen(FListenFd, SOMAXCONN) != 0) return fail(errno);
  FListenInode = SocketInode(FListenFd);
  ListOwnListener(FListenInode, true);
  sockaddr_in bound;
  if (!SockName(FListenFd, false, bound)) return fail(errno ? errno : EINVAL);
  FPort = ntohs(bound.sin_port);
  FHandlers = std::move(handlers);
  FStopping = false;
  std::string threadError;
  if (!FAcceptThread.Start([this] { AcceptLoop(); }, 256 * 1024, &threadError)) return fail(EAGAIN);
  FActive = true;
  return true;
}

void TTcpServer::SetConnectionLimit(size_t count, std::string refusal, size_t perPeer) {
  FConnectionLimit = count;
  FRefusal = std::move(refusal);
  FPeerConnectionLimit = perPeer;
}

size_t TTcpServer::PeerConnectionsLocked(uint32_t address) const {
  return static_cast<size_t>(std::count_if(FConnections.begin(), FConnections.end(), [&](const auto& c) {
    return c->FPeerAddress == address && !c->FEnded;
  }));
}

bool TTcpServer::IsOwnThread() const {
  const auto self = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(FOwnLock);
  return std::find(FOwnThreads.begin(), FOwnThreads.end(), self) != FOwnThreads.end();
}

TTcpServer::TOwnThread::TOwnThread(const TTcpServer& server) : FServer(server) {
  std::lock_guard<std::mutex> lock(FServer.FOwnLock);
  FServer.FOwnThreads.push_back(std::this_thread::get_id());
}

TTcpServer::TOwnThread::~TOwnThread() {
  std::lock_guard<std::mutex> lock(FServer.FOwnLock);
  const auto it = std::find(FServer.FOwnThreads.begin(), FServer.FOwnThreads.end(), std::this_thread::get_id());
  if (it != FServer.FOwnThreads.end()) FServer.FOwnThreads.erase(it);
}

void TTcpServer::AcceptLoop() {
  const TOwnThread own(*this);
  // Out of descriptors, the connections wait in the backlog and the listener stays readable:
  // trying again at once would spin. The wait grows while the shortage lasts; a stop or the end
  // of a connection (a descriptor come free) cuts it short.
  constexpr int kFirstBackOffMs = 5;
  constexpr int kLastBackOffMs = 250;
  int backOffMs = kFirstBackOffMs;
  while (!FStopping) {
    pollfd fds[2] = {{FListenFd, POLLIN, 0}, {FWakeFd, POLLIN, 0}};
    const int rc = ::poll(fds, 2, -1);  // woken by Stop and by every connection's end
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) {
      DrainFd(FWakeFd);
      ReapEnded();
    }
    if (FStopping) break;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    const int fd = ::accept4(FListenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int error = errno;
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        pollfd wake = {FWakeFd, POLLIN, 0};
        (void)::poll(&wake, 1, backOffMs);  // the loop's next poll drains it
        backOffMs = std::min(backOffMs * 2, kLastBackOffMs);
      }
      continue;  // otherwise the peer gave up already
    }
    backOffMs = kFirstBackOffMs;
    bool full = FConnectionLimit != 0 && ConnectionCount() >= FConnectionLimit;
    if (!full && FPeerConnectionLimit != 0) {
      std::lock_guard<std::mutex> lock(FLock);
      full = PeerConnectionsLocked(peer.sin_addr.s_addr) >= FPeerConnectionLimit;
    }
    if (full) {
      // One try on a fresh socket's empty send buffer: it never blocks the listener.
      if (!FRefusal.empty()) (void)::send(fd, FRefusal.data(), FRefusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto connection = std::make_shared<TTcpConnection>();
    connection->FSocket.Adopt(fd, peer.sin_addr.s_addr, ntohs(peer.sin_port));
    connection->FPeerAddress = peer.sin_addr.s_addr;
    {
      std::lock_guard<std::mutex> lock(FLock);
      FConnections.push_back(connection);
    }
    std::string threadError;
    if (!connection->FThread.Start([this, connection] { RunConnection(connection); }, 512 * 1024, &threadError)) {
      std::lock_guard<std::mutex> lock(FLock);
      FConnections.pop_back();
    }
  }
}

void TTcpServer::RunConnection(const std::shared_ptr<TTcpConnection>& connection) {
  const TOwnThread own(*this);
  connection->FThreadId = PlatformCurrentThreadId();
  try {
    if (FHandlers.OnConnect) FHandlers.OnConnect(connection);
    while (!FStopping && connection->Connected()) {
      if (FHandlers.OnExecute) {
        FHandlers.OnExecute(connection);
      } else {
        std::string drop;
        connection->Socket().Read(drop, 4096, connection->ReadTimeoutMs.load());
      }
    }
  } catch (...) {
    // A handler that throws ends its connection.
  }
  // A connection handed over lives on in its new owner's socket.
  if (!connection->FHandedOver) connection->Socket().Shutdown();
  try {
    if (FHandlers.OnDisconnect) FHandlers.OnDisconnect(connection);
  } catch (...) {
  }
  connection->FEnded = true;
  WakeFd(FWakeFd);
}

void TTcpServer::ReapEnded() {
  std::vector<std::shared_ptr<TTcpConnection>> ended;
  {
    std::lock_guard<std::mutex> lock(FLock);
    for (auto it = FConnections.begin(); it != FConnections.end();) {
      if ((*it)->FEnded) {
        ended.push_back(*it);
        it = FConnections.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : ended) c->FThread.Join();  // their bodies have returned: no wait
}

void TTcpServer::CloseListener() {
  std::lock_guard<std::mutex> lock(FListenLock);
  FStopping = true;
  WakeFd(FWakeFd);
  FAcceptThread.Join();  // the listener runs no handler: this never waits for one
  ListOwnListener(FListenInode, false);
  FListenInode = 0;
  CloseFd(FListenFd);
}

void TTcpServer::StopNoWait() {
  // Not FStopLock: a Stop on another thread may hold it while it joins the caller's thread.
  CloseListener();
  // The accept thread is joined: no connection is added or reaped any more. A handler that
  // stops its own server still answers on its connection, which then ends by itself.
  for (const auto& c : Connections())
    if (c->FThreadId.load() != PlatformCurrentThreadId()) c->Disconnect();
  FActive = false;
}

bool TTcpServer::AllEnded() const {
  std::lock_guard<std::mutex> lock(FLock);
  for (const auto& c : FConnections)
    if (!c->FEnded) return false;
  return true;
}

bool TTcpServer::Stop() {
  if (IsOwnThread()) return false;
  std::lock_guard<std::mutex> stopLock(FStopLock);
  if (!FActive && !FAcceptThread.Joinable() && Connections().empty()) return true;
  CloseListener();
  std::vector<std::shared_ptr<TTcpConnection>> all;
  {
    std::lock_guard<std::mutex> lock(FLock);
    all.swap(FConnections);
  }
  for (auto& c : all) c->Disconnect();
  for (auto& c : all) c->FThread.Join();
  FActive = false;
  return true;
}

size_t TTcpServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(FLock);
  size_t n = 0;
  for (const auto& c : FConnections)
    if (!c->FEnded) ++n;
  return n;
}

std::vector<std::shared_ptr<TTcpConnection>> TTcpServer::Connections() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FConnections;
}

void TTcpServer::DisconnectAll() {
  for (const auto& c : Connections()) c->Disconnect();
}

}  // namespace qv
