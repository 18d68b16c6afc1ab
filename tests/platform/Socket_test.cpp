#include "platform/Socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "TestSupport.h"
#include "rigs/RigSockets.h"

namespace qv {
namespace {

// A raw socket on 127.0.0.1 with a port the system chose: listening with the backlog when it
// is not negative, else closed again (a port where nothing listens).
int RawLoopback(int backlog, uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    ADD_FAILURE() << "no loopback port";
  port = ntohs(a.sin_port);
  if (backlog >= 0) {
    ::listen(fd, backlog);
    return fd;
  }
  ::close(fd);
  return -1;
}

// A server on 127.0.0.1 whose connections answer each line with "echo:" + line, and which
// counts what its handlers saw.
struct EchoServer {
  TTcpServer server;
  std::mutex lock;
  std::condition_variable changed;
  int connects = 0, disconnects = 0;
  std::string peerSeen, localSeen;
  std::atomic<bool> stopResultOnOwnThread{true};

  EchoServer() {
    TTcpServerHandlers h;
    h.OnConnect = [this](const std::shared_ptr<TTcpConnection>& c) {
      std::lock_guard<std::mutex> g(lock);
      ++connects;
      peerSeen = c->Socket().PeerIP() + ":" + std::to_string(c->Socket().PeerPort());
      localSeen = c->Socket().LocalIP() + ":" + std::to_string(c->Socket().LocalPort());
      c->ReadTimeoutMs = 50;
      changed.notify_all();
    };
    h.OnExecute = [this](const std::shared_ptr<TTcpConnection>& c) {
      std::string line;
      if (c->Socket().ReadLine(line, c->ReadTimeoutMs) != TSocketStatus::Ok) return;
      if (line == "stop") stopResultOnOwnThread = server.Stop();
      if (line == "stop now") server.StopNoWait();
      c->Socket().WriteAll("echo:" + line + "\n", 1000);
    };
    h.OnDisconnect = [this](const std::shared_ptr<TTcpConnection>&) {
      std::lock_guard<std::mutex> g(lock);
      ++disconnects;
      changed.notify_all();
    };
    int error = 0;
    std::string text;
    EXPECT_TRUE(server.Start("127.0.0.1", 0, h, &error, &text)) << text;
  }
  // The handlers use the members above: the threads end before those go.
  ~EchoServer() { server.Stop(); }
  bool WaitDisconnects(int n) {
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, std::chrono::seconds(10), [&] { return disconnects >= n; });
  }
};

TEST(SocketTest, ClientAndServerExchangeLinesAndKnowBothEnds) {
  EchoServer s;
  ASSERT_NE(s.server.Port(), 0);  // port 0 asked for: the chosen one is read back
  TSocket client;
  ASSERT_TRUE(client.Connect("127.0.0.1", s.server.Port(), 3000)) << client.LastErrorText();
  EXPECT_EQ(client.PeerIP(), "127.0.0.1");
  EXPECT_EQ(client.PeerPort(), s.server.Port());
  ASSERT_EQ(client.WriteAll("one\r\ntwo\n", 1000), TSocketStatus::Ok);
  std::string line;
  ASSERT_EQ(client.ReadLine(line, 3000), TSocketStatus::Ok);
  EXPECT_EQ(line, "echo:one");
  ASSERT_EQ(client.ReadLine(line, 3000), TSocketStatus::Ok);
  EXPECT_EQ(line, "echo:two");
  {
    std::lock_guard<std::mutex> g(s.lock);
    EXPECT_EQ(s.connects, 1);
    EXPECT_EQ(s.peerSeen, client.LocalIP() + ":" + std::to_string(client.LocalPort()));
    EXPECT_EQ(s.localSeen, "127.0.0.1:" + std::to_string(s.server.Port()));
  }
  EXPECT_EQ(s.server.ConnectionCount(), 1u);
  client.Close();
  ASSERT_TRUE(s.WaitDisconnects(1));
  EXPECT_EQ(s.disconnects, 1);
}

// The system forgets the peer of a connection once it is reset; a request read from it after
// that is still told by its true peer, which the socket kept from the accept (and the connect).
TEST(SocketTest, BothEndsKnowTheirPeerAfterItResetTheConnection) {
  std::mutex lock;
  std::condition_variable changed;
  std::string seen;
  bool done = false;
  TTcpServer server;
  TTcpServerHandlers h;
  h.OnExecute = [&](const std::shared_ptr<TTcpConnection>& c) {
    for (int i = 0; i < 4000 && !c->Socket().ConnectionGone(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard<std::mutex> g(lock);
    seen = c->Socket().PeerIP() + ":" + std::to_string(c->Socket().PeerPort()) + " " + c->Socket().BindingText();
    done = true;
    changed.notify_all();
    c->Disconnect();
  };
  int error = 0;
  std::string text;
  ASSERT_TRUE(server.Start("127.0.0.1", 0, h, &error, &text)) << text;
  TSocket client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 3000)) << client.LastErrorText();
  const std::string from = client.LocalIP() + ":" + std::to_string(client.LocalPort());
  client.CloseReset();
  {
    std::unique_lock<std::mutex> g(lock);
    ASSERT_TRUE(changed.wait_for(g, std::chrono::seconds(30), [&] { return done; }));
    EXPECT_TRUE(seen.starts_with(from + " Peer=" + from + ", IP=127.0.0.1:")) << seen;
  }
  server.Stop();
  // The client's side: the server resets, the client still names it.
  uint16_t port = 0;
  const int listener = RawLoopback(1, port);
  TSocket other;
  ASSERT_TRUE(other.Connect("127.0.0.1", port, 3000)) << other.LastErrorText();
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  linger l{1, 0};
  ::setsockopt(accepted, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(accepted);
  ::close(listener);
  for (int i = 0; i < 4000 && !other.ConnectionGone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(other.ConnectionGone());
  EXPECT_EQ(other.PeerIP() + ":" + std::to_string(other.PeerPort()), "127.0.0.1:" + std::to_string(port));
}

TEST(SocketTest, ReadLineKeepsTheRestCompletesPartsAndCapsLength) {
  // A listener that accepts and hands the raw descriptor to the test.
  uint16_t port = 0;
  const int listener = RawLoopback(1, port);
  TSocket reader;
  ASSERT_TRUE(reader.Connect("127.0.0.1", port, 3000));
  const int peer = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  ASSERT_GE(peer, 0);
  auto send = [&](const std::string& s) { ASSERT_EQ(::write(peer, s.data(), s.size()), static_cast<ssize_t>(s.size())); };

  std::string line;
  send("ab\r\ncd\nhalf");
  ASSERT_EQ(reader.ReadLine(line, 1000), TSocketStatus::Ok);
  EXPECT_EQ(line, "ab");
  ASSERT_EQ(reader.ReadLine(line, 1000), TSocketStatus::Ok);
  EXPECT_EQ(line, "cd");
  EXPECT_EQ(reader.ReadLine(line, 20), TSocketStatus::Timeout);  // "half" has no LF yet
  send("-line\n");
  ASSERT_EQ(reader.ReadLine(line, 1000), TSocketStatus::Ok);
  EXPECT_EQ(line, "half-line");

  send(std::string(TSocket::DefaultMaxLineBytes, 'x') + "\n");  // 1024 bytes and the LF: still a line
  ASSERT_EQ(reader.ReadLine(line, 1000), TSocketStatus::Ok);
  EXPECT_EQ(line.size(), TSocket::DefaultMaxLineBytes);
  send(std::string(TSocket::DefaultMaxLineBytes + 1, 'y') + "\n");
  EXPECT_EQ(reader.ReadLine(line, 1000), TSocketStatus::Error);
  EXPECT_EQ(reader.LastErrno(), EMSGSIZE);

  std::string raw;
  send("tail");
  ::close(peer);
  // Whatever is queued comes first, then the close.
  std::string got;
  while (got.size() < 4) {
    ASSERT_EQ(reader.Read(got, 4096, 1000), TSocketStatus::Ok);
  }
  EXPECT_EQ(got.substr(got.size() - 4), "tail");
  EXPECT_EQ(reader.Read(raw, 4096, 1000), TSocketStatus::Closed);
  EXPECT_FALSE(reader.Connected());
  // Writing to a closed peer fails with an error instead of a SIGPIPE that would end us.
  TSocketStatus w = TSocketStatus::Ok;
  for (int i = 0; i < 50 && w == TSocketStatus::Ok; ++i) w = reader.WriteAll(std::string(65536, 'z'), 1000);
  EXPECT_EQ(w, TSocketStatus::Error);
}

TEST(SocketTest, ConnectFailuresNameTheirCauseInEnglish) {
  uint16_t port = 0;
  RawLoopback(-1, port);
  TSocket client;
  EXPECT_FALSE(client.Connect("127.0.0.1", port, 3000));
  EXPECT_EQ(client.LastErrno(), ECONNREFUSED);
  EXPECT_EQ(client.LastErrorText(), "Connection refused");
  EXPECT_FALSE(client.Connect("not an address", 1024, 100));
  EXPECT_EQ(client.LastErrno(), EINVAL);
  EXPECT_EQ(SocketErrorText(113), "No route to host");
}

TEST(SocketTest, ConnectToAFullAcceptQueueTimesOut) {
  // A listener that never accepts: once its queue is full the kernel drops new handshakes.
  uint16_t port = 0;
  const int fd = RawLoopback(0, port);
  std::vector<std::unique_ptr<TSocket>> filled;
  bool timedOut = false;
  for (int i = 0; i < 8 && !timedOut; ++i) {
    auto s = std::make_unique<TSocket>();
    if (!s->Connect("127.0.0.1", port, 150)) {
      EXPECT_EQ(s->LastErrno(), ETIMEDOUT);
      EXPECT_EQ(s->LastErrorText(), "Connection timed out");
      timedOut = true;
    }
    filled.push_back(std::move(s));
  }
  EXPECT_TRUE(timedOut);
  ::close(fd);
}

TEST(SocketTest, AbortWakesABlockedReadAndRefusesLaterCalls) {
  EchoServer s;
  TSocket client;
  ASSERT_TRUE(client.Connect("127.0.0.1", s.server.Port(), 3000));
  std::string data;
  TSocketStatus result = TSocketStatus::Ok;
  std::thread reader([&] { result = client.Read(data, 100, 60000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  client.Abort();
  reader.join();  // a minute-long read that did not end would hang the test here
  EXPECT_EQ(result, TSocketStatus::Aborted);
  EXPECT_EQ(client.WriteAll("x", 1000), TSocketStatus::Aborted);
  EXPECT_FALSE(client.Connect("127.0.0.1", s.server.Port(), 1000));
  EXPECT_EQ(client.LastErrno(), ECANCELED);
}

TEST(SocketTest, StopEndsEveryConnectionAndIsRefusedOnItsOwnThreads) {
  EchoServer s;
  std::vector<std::unique_ptr<TSocket>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<TSocket>());
    ASSERT_TRUE(clients.back()->Connect("127.0.0.1", s.server.Port(), 3000));
  }
  // One handler asks its own server to stop: refused, the connection goes on.
  ASSERT_EQ(clients[0]->WriteAll("stop\n", 1000), TSocketStatus::Ok);
  std::string line;
  ASSERT_EQ(clients[0]->ReadLine(line, 3000), TSocketStatus::Ok);
  EXPECT_EQ(line, "echo:stop");
  EXPECT_FALSE(s.stopResultOnOwnThread.load());
  {
    std::unique_lock<std::mutex> g(s.lock);
    ASSERT_TRUE(s.changed.wait_for(g, std::chrono::seconds(10), [&] { return s.connects == 3; }));
  }
  EXPECT_TRUE(s.server.Stop());
  EXPECT_EQ(s.disconnects, 3);  // joined: every disconnect handler has run
  EXPECT_FALSE(s.server.Active());
  EXPECT_EQ(s.server.ConnectionCount(), 0u);
  for (auto& c : clients) EXPECT_EQ(c->Read(line, 10, 3000), TSocketStatus::Closed);
  EXPECT_TRUE(s.server.Stop());  // a second stop is harmless
}

// A handler that stops its own server without waiting: the listener goes at once, the other
// connections end, and only its own connection is left to answer and end by itself.
TEST(SocketTest, StopNoWaitOnAConnectionsOwnThreadClosesTheListenerAtOnce) {
  EchoServer s;
  const uint16_t port = s.server.Port();
  TSocket asking, other;
  ASSERT_TRUE(asking.Connect("127.0.0.1", port, 3000));
  ASSERT_TRUE(other.Connect("127.0.0.1", port, 3000));
  {
    std::unique_lock<std::mutex> g(s.lock);
    ASSERT_TRUE(s.changed.wait_for(g, std::chrono::seconds(10), [&] { return s.connects == 2; }));
  }
  ASSERT_EQ(asking.WriteAll("stop now\n", 1000), TSocketStatus::Ok);
  std::string line;
  ASSERT_EQ(asking.ReadLine(line, 3000), TSocketStatus::Ok);
  EXPECT_EQ(line, "echo:stop now");
  // The answer was written after the stop returned.
  EXPECT_FALSE(rig::ListensHere(port));
  EXPECT_FALSE(s.server.Active());
  EXPECT_EQ(other.Read(line, 10, 10000), TSocketStatus::Closed);
  EXPECT_EQ(asking.Read(line, 10, 10000), TSocketStatus::Closed);
  EXPECT_TRUE(s.WaitDisconnects(2));
  EXPECT_TRUE(s.server.Stop());
  EXPECT_EQ(s.server.ConnectionCount(), 0u);
}

TEST(SocketTest, ServerRefusesABusyPortAndEndedConnectionsAreReaped) {
  EchoServer s;
  TTcpServer second;
  int error = 0;
  std::string text;
  EXPECT_FALSE(second.Start("127.0.0.1", s.server.Port(), {}, &error, &text));
  EXPECT_EQ(error, EADDRINUSE);
  EXPECT_EQ(text, "Address already in use");
  for (int i = 0; i < 20; ++i) {
    TSocket c;
    ASSERT_TRUE(c.Connect("127.0.0.1", s.server.Port(), 3000));
  }
  ASSERT_TRUE(s.WaitDisconnects(20));
  EXPECT_TRUE(test::WaitUntil([&] { return s.server.Connections().empty(); }));
}

// A port counts as served only while something listens on it: a connection on it that the
// listener's stop has left closing does not count. A listener tells its address and whether it is
// this process's.
TEST(SocketTest, APortIsListenedOnlyWhileItsListenerStands) {
  TTcpServer server;
  std::atomic<int> connected{0};
  TTcpServerHandlers handlers;
  handlers.OnConnect = [&](const std::shared_ptr<TTcpConnection>&) { ++connected; };
  handlers.OnExecute = [](const std::shared_ptr<TTcpConnection>& c) {
    std::string data;
    c->Socket().Read(data, 64, 50);
  };
  ASSERT_TRUE(server.Start("127.0.0.1", 0, handlers, nullptr, nullptr));
  const uint16_t port = server.Port();
  const auto listeners = TcpListeners(port);
  ASSERT_EQ(listeners.size(), 1u);
  EXPECT_EQ(listeners[0].Address, "127.0.0.1");
  EXPECT_TRUE(listeners[0].OfThisLibrary);
  EXPECT_TRUE(listeners[0].Reaches("127.0.0.1"));
  EXPECT_FALSE(listeners[0].Reaches("127.0.0.2"));
  TSocket client;
  ASSERT_TRUE(client.Connect("127.0.0.1", port, 5000));
  EXPECT_TRUE(test::WaitUntil([&] { return connected.load() == 1; }));
  // A connection's own port is no listened port, though it keeps that port from being bound.
  ASSERT_NE(client.LocalPort(), 0);
  EXPECT_TRUE(TcpListeners(client.LocalPort()).empty());
  server.Stop();
  EXPECT_TRUE(TcpListeners(port).empty());
}

// A listener is the library's own only when the library opened it: another socket of this process
// listening on a port (as another copy of the library loaded beside this one opens) is not, and a
// port whose own listener has closed and been opened again by another is no longer the library's.
TEST(SocketTest, OnlyTheLibrarysOwnListenersAreItsOwn) {
  uint16_t port = 0;
  const int other = rig::BindTcp("127.0.0.1", 0, &port);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::listen(other, 4), 0);
  auto listeners = TcpListeners(port);
  ASSERT_EQ(listeners.size(), 1u);
  EXPECT_FALSE(listeners[0].OfThisLibrary);
  ::close(other);

  TTcpServer own;
  ASSERT_TRUE(own.Start("127.0.0.1", port, {}, nullptr, nullptr));
  listeners = TcpListeners(port);
  ASSERT_EQ(listeners.size(), 1u);
  EXPECT_TRUE(listeners[0].OfThisLibrary);
  own.Stop();
  const int again = rig::BindTcp("127.0.0.1", port, nullptr);
  ASSERT_GE(again, 0);
  ASSERT_EQ(::listen(again, 4), 0);
  listeners = TcpListeners(port);
  ASSERT_EQ(listeners.size(), 1u);
  EXPECT_FALSE(listeners[0].OfThisLibrary);
  ::close(again);
}

}  // namespace
}  // namespace qv
