// IPv4 TCP sockets: a client socket with time-outs on every call and an abort that another
// thread may call, and a server that runs a thread per connection. Every descriptor is
// close-on-exec, no write raises SIGPIPE, and every wait is a poll() with a time-out and a
// wake-up descriptor, so nothing spins and nothing blocks past its time-out or an abort.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Thread.h"

namespace qv {

enum class TSocketStatus {
  Ok,       // the call did what it was asked
  Timeout,  // nothing (or not everything) within the time-out
  Closed,   // the peer closed the connection (or reset it: Error with ECONNRESET says which)
  Aborted,  // Abort() was called
  Error,    // a system error; LastErrno()/LastErrorText() tell which
};

// The system's text for an error number, always in English whatever the process locale.
std::string SocketErrorText(int error);

// A socket of this host (this network namespace, any process) that listens for TCP connections.
struct TTcpListener {
  bool V6 = false;           // an IPv6 socket
  std::string Address;       // its local address ("0.0.0.0", "127.0.0.5", "::", "::ffff:127.0.0.1")
  bool V6Only = false;       // an IPv6 socket that takes no IPv4 connection
  bool V6OnlyKnown = false;  // the system told that flag; where it did not, the socket counts as dual-stack
  bool OfThisLibrary = false;  // opened by this copy of the library (not by another copy in the process)
  // A connection to that IPv4 address of this host reaches it; an empty address stands for any.
  bool Reaches(const std::string& ipv4) const;
};

// The listeners on that TCP port. The kernel's socket diagnostics tell each IPv6 socket's flag;
// where they cannot be had (an emulated system), the kernel's tables serve without it.
std::vector<TTcpListener> TcpListeners(uint16_t port);

// A wake-up another thread can give to a thread that waits on a socket (an eventfd).
class TSocketWake {
 public:
  TSocketWake();
  ~TSocketWake();
  TSocketWake(const TSocketWake&) = delete;
  TSocketWake& operator=(const TSocketWake&) = delete;
  // Thread-safe, never waits.
  void Signal();
  // Takes back the wake-ups given so far.
  void Drain();
  int Fd() const { return FFd; }

 private:
  int FFd = -1;
};

// What ended a TSocket::WaitPeerOrWake.
enum class TIdleEvent { Woken, PeerGone, Timeout, Aborted };

// One TCP connection. Calls other than Abort() and Shutdown() come from one thread at a time.
class TSocket {
 public:
  TSocket();
  ~TSocket();
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;

  // Connects to ip:port within timeoutMs, from localIp when it is not empty. False with the
  // error set (ETIMEDOUT for the time-out, ECANCELED after an abort).
  bool Connect(const std::string& ip, uint16_t port, uint32_t timeoutMs, const std::string& localIp = {});
  bool IsOpen() const { return FFd >= 0; }
  // True while open and neither closed by the peer nor aborted nor shut down.
  bool Connected() const;
  // Thread-safe, never waits: the peer has closed or reset the connection (a hang-up or an
  // error is pending on it). Bytes the peer sent and nobody read do not count. *error: the
  // socket's pending error (ECONNRESET for a reset), 0 for an orderly close.
  bool PeerGone(int* error = nullptr) const;
  // Thread-safe, never waits: the connection is gone both ways (reset, or hung up). A peer
  // that only ended its side for writing may still read: it does not count.
  bool ConnectionGone() const;

  // Writes all bytes within timeoutMs in all.
  TSocketStatus WriteAll(std::string_view data, uint32_t timeoutMs);
  // Writes all bytes; times out only when no byte could be written for idleTimeoutMs (a peer
  // that reads slowly is paced, one that stopped reading is given up). *written counts the
  // bytes handed to the system, also on failure.
  TSocketStatus WriteAllIdle(std::string_view data, uint32_t idleTimeoutMs, size_t* written = nullptr);
  // As WriteAllIdle, the two parts written one after the other without joining them first.
  TSocketStatus WriteAllIdle(std::string_view first, std::string_view second, uint32_t idleTimeoutMs,
                             size_t* written = nullptr);
  // For a writer with nothing to write: waits until wake is signalled, the peer closes or
  // resets the connection (with watchPeer), Abort() is called or timeoutMs pass. Bytes the
  // peer sends do not end the wait.
  TIdleEvent WaitPeerOrWake(const TSocketWake& wake, uint32_t timeoutMs, bool watchPeer = true) const;
  // Waits up to timeoutMs for bytes, then appends all that have arrived (at most maxBytes).
  TSocketStatus Read(std::string& out, size_t maxBytes, uint32_t timeoutMs);
  // One line ending in LF within timeoutMs in all; the LF and a CR before it are removed.
  // A line longer than MaxLineBytes() ends the read with Error (EMSGSIZE). Bytes after the LF
  // stay for the next read.
  TSocketStatus ReadLine(std::string& line, uint32_t timeoutMs);
  static constexpr size_t DefaultMaxLineBytes = 1024;
  size_t MaxLineBytes() const { return FMaxLineBytes; }
  void SetMaxLineBytes(size_t bytes) { FMaxLineBytes = bytes; }

  // Thread-safe: makes a running and every later call return Aborted (Connect: false).
  void Abort();
  bool Aborted() const { return FAborted.load(); }
  // Thread-safe: ends the connection both ways, so that the peer sees the close and a read
  // of this side ends; the descriptor stays until Close().
  void Shutdown();
  void Close();
  // Closes so that the peer finds the connection gone (a reset), not only ended.
  void CloseReset();

  // Idle connections: the system probes the peer after idleMs without traffic, every
  // intervalMs, and ends the connection (ETIMEDOUT) after count probes without answer: a
  // reader, or a waiting writer, learns that the peer's host has gone. Probes go out only
  // while nothing waits to be sent or acknowledged. False with the error set.
  bool SetKeepAlive(uint32_t idleMs, uint32_t intervalMs, uint32_t count);
  // The keepalive idle time in ms as the system holds it; 0 when keepalive is off.
  uint32_t KeepAliveIdleMs() const;
  // Writes that wait (WriteAll, WriteAllIdle) fail with ETIMEDOUT once the peer has
  // acknowledged nothing for limitMs while something waits for its acknowledgement: bytes in
  // flight, or two probes in a row of its closed receive window that it left unanswered. Its
  // host has gone. A peer that reads slowly, however long, answers the probes of its closed
  // window and keeps the connection, also when one probe or answer is lost.
  // 0: only the system's retries end it (many minutes). Before the writes.
  void SetPeerAckLimit(uint32_t limitMs) { FPeerAckLimitMs = limitMs; }

  // The peer's address as it was when the connection was accepted or connected, also after
  // the peer reset it; empty for a socket that never was connected.
  std::string LocalIP() const;
  uint16_t LocalPort() const;
  std::string PeerIP() const;
  uint16_t PeerPort() const;
  // "Peer=<ip>:<port>, IP=<ip>:<port>"
  std::string BindingText() const;

  int LastErrno() const { return FErrno; }
  const std::string& LastErrorText() const { return FErrorText; }

 private:
  friend class TTcpServer;
  friend class TTcpConnection;
  // peerAddress in network order.
  void Adopt(int fd, uint32_t peerAddress, uint16_t peerPort);
  // Something waits for the peer's acknowledgement and none came for FPeerAckLimitMs.
  bool PeerStoppedAcknowledging() const;
  // Waits for `events` on the socket until the deadline; Ok, Timeout, Aborted or Error.
  TSocketStatus WaitFor(short events, int64_t deadlineMs);
  TSocketStatus Fail(int error);
  TSocketStatus WriteLoop(std::string_view data, std::string_view second, uint32_t timeoutMs, bool idle,
                          size_t* written);
  int FFd = -1;
  int FWakeFd = -1;  // eventfd written by Abort(); lives as long as the object
  std::atomic<bool> FAborted{false};
  std::atomic<bool> FPeerClosed{false};
  std::atomic<bool> FShutDown{false};
  std::string FPending;  // bytes read past a line end
  size_t FMaxLineBytes = DefaultMaxLineBytes;
  uint32_t FPeerAckLimitMs = 0;
  // The peer of the connection, kept from its accept or connect (the system forgets it once
  // the connection is reset).
  uint32_t FPeerAddress = 0;  // network order
  uint16_t FPeerPort = 0;
  bool FPeerKnown = false;
  int FErrno = 0;
  std::string FErrorText;
};

class TTcpServer;

// A connection accepted by a server; it lives until its thread has ended and nobody holds it.
class TTcpConnection {
 public:
  TSocket& Socket() { return FSocket; }
  // Thread-safe: ends the connection; its execute loop stops and the disconnect handler runs.
  void Disconnect() {
    if (!FHandedOver) FSocket.Shutdown();
    FSocket.Abort();
  }
  bool Connected() const { return FSocket.Connected() && !FHandedOver.load(); }
  // On the connection's own thread: the connection goes on as the returned socket, which the
  // caller owns and closes; the connection's thread ends without closing it, and the place
  // it held among the server's connections is free. Null when it cannot be taken over
  // (*error: the system's error number, 0 when the connection is ending or handed over already).
  std::shared_ptr<TSocket> HandOver(int* error = nullptr);
  // Read time-out that execute handlers use; set by the connect handler.
  std::atomic<uint32_t> ReadTimeoutMs{1000};

 private:
  friend class TTcpServer;
  TSocket FSocket;
  TPlatformThread FThread;         // joined by the server
  std::atomic<bool> FEnded{false};  // the thread's body has returned
  std::atomic<uint64_t> FThreadId{0};  // set by the thread itself when it begins
  std::atomic<bool> FHandedOver{false};
  uint32_t FPeerAddress = 0;  // IPv4, network order; set before the thread starts
};

using TConnectionHandler = std::function<void(const std::shared_ptr<TTcpConnection>&)>;

struct TTcpServerHandlers {
  TConnectionHandler OnConnect;     // once, first on the connection's thread
  TConnectionHandler OnExecute;     // again and again while connected; must wait on the socket
  TConnectionHandler OnDisconnect;  // once, last on the connection's thread
};

// Listens on one IPv4 address and port; a thread per connection runs the handlers. A handler
// that throws ends its connection.
class TTcpServer {
 public:
  TTcpServer() = default;
  // Stops a running server (from one of its own threads only the listener is closed).
  ~TTcpServer();
  TTcpServer(const TTcpServer&) = delete;
  TTcpServer& operator=(const TTcpServer&) = delete;

  // Listens on ip ("" or "0.0.0.0" = all local addresses) and port (0 = a free one, read back
  // by Port()). False with errno and text when the socket cannot be bound or listened on.
  bool Start(const std::string& ip, uint16_t port, TTcpServerHandlers handlers, int* error, std::string* text);
  // At most `count` connections at once (0 = no limit), and at most `perPeer` of them from one
  // peer address (0 = no limit of its own); one more is sent `refusal` (when not empty) and
  // closed at once. Set before Start.
  void SetConnectionLimit(size_t count, std::string refusal, size_t perPeer = 0);
  bool Active() const { return FActive.load(); }
  uint16_t Port() const { return FPort.load(); }
  // Disconnects every connection, waits for all threads and closes the listener. Refused
  // (false, nothing done) on one of this server's own threads, which would wait for itself.
  bool Stop();
  // Closes the listener and disconnects every connection without waiting for their threads,
  // for a caller that holds a lock a handler may wait for, and from any thread: called by a
  // handler, its own connection is left to end once the handler returns. Stop() or the
  // destructor joins them later; AllEnded() tells when that no longer waits.
  void StopNoWait();
  bool AllEnded() const;
  // Connections whose thread is still running.
  size_t ConnectionCount() const;
  std::vector<std::shared_ptr<TTcpConnection>> Connections() const;
  // Disconnects the connections without stopping the listener.
  void DisconnectAll();
  // The calling thread is this server's listener or one of its connection threads.
  bool IsOwnThread() const;

 private:
  void AcceptLoop();
  // Stops accepting and closes the listening socket; waits only for the accept thread.
  void CloseListener();
  void RunConnection(const std::shared_ptr<TTcpConnection>& connection);
  void ReapEnded();

  TTcpServerHandlers FHandlers;
  int FListenFd = -1;
  uint64_t FListenInode = 0;  // its socket identity while this copy's registry of listeners holds it
  int FWakeFd = -1;  // wakes the listener: stop, or a connection thread has ended
  std::atomic<bool> FActive{false};
  std::atomic<bool> FStopping{false};
  std::atomic<uint16_t> FPort{0};
  // Under FLock: connections from the address whose thread still runs.
  size_t PeerConnectionsLocked(uint32_t address) const;
  size_t FConnectionLimit = 0;
  size_t FPeerConnectionLimit = 0;
  std::string FRefusal;
  // The accept loop's and the connections' threads while they run, so that a Stop from one of
  // them returns instead of joining itself. A list rather than a thread_local marker: the library
  // is loaded with dlopen, and thread-local storage of an unloaded library outlives it in every
  // thread that touched it.
  struct TOwnThread {
    explicit TOwnThread(const TTcpServer& server);
    ~TOwnThread();
    const TTcpServer& FServer;
  };
  mutable std::mutex FOwnLock;
  mutable std::vector<std::thread::id> FOwnThreads;  // under FOwnLock
  std::mutex FStopLock;  // one Stop at a time
  std::mutex FListenLock;  // one close of the listener at a time; held only to join the accept thread
  TPlatformThread FAcceptThread;
  mutable std::mutex FLock;
  std::vector<std::shared_ptr<TTcpConnection>> FConnections;  // under FLock
};

}  // namespace qv
