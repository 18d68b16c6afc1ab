#include "tcp_service/QV_TcpServer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "StoreTestSupport.h"
#include "TestSupport.h"
#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "platform/FileSystem.h"
#include "rigs/RigSockets.h"
#include "rigs/TcpReceiverRig.h"
#include "tcp_service/QV_TcpReceiver.h"
#include "tcp_service/StoreData.h"
#include "tcp_service/TcpProtocol.h"

namespace qv {
namespace {

using rig::RigRequest;
using rig::TRigDataListener;
using rig::TRigStream;

const std::string kAuth(TcpAuthLine);

// A running server on a free port whose store lies in a scratch directory.
class TcpServerTest : public ::testing::Test {
 protected:
  void StartWith(const TTcpServerLimits& limits, const std::string& root = {}) {
    server = std::make_unique<TQV_TcpServer>(-1, limits);
    std::string answer;
    server->SetArchivePath(answer, root.empty() ? dir.Path() : root);
    ASSERT_TRUE(answer.empty());
    ASSERT_TRUE(server->StartServer(0));
    port = server->BoundPort();
    ASSERT_NE(port, 0);
  }
  void SetUp() override {
    ASSERT_TRUE(dir.Ok());
    StartWith({});
  }
  // A port nobody listens on now (another program may take it before it is used: callers retry).
  static uint16_t FreePort() {
    uint16_t p = 0;
    ::close(rig::BindTcp("0.0.0.0", 0, &p));
    return p;
  }
  std::string Ask(const std::string& line, const std::string& from = "127.0.0.1") { return RigRequest(port, line, from); }
  // A request whose answer is read later: its connection stays open meanwhile.
  std::unique_ptr<TRigStream> AskLater(const std::string& line, const std::string& from = "127.0.0.1") {
    auto stream = std::make_unique<TRigStream>(rig::ConnectTcp("127.0.0.1", port, from));
    const std::string bytes = line + "\r\n";
    EXPECT_EQ(::send(stream->Fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    return stream;
  }
  // Sends a GETDATA from the listener's address for second `second` of 10:00 and waits until
  // the server is through with the request: then it has been answered, or it waits for its hour
  // (the answer is "" and its connection joins `waiting`). Each asks from another second: a
  // request for the very hour queued already would take over that one's answer.
  std::string AskGetData(const TRigDataListener& l, int second, std::vector<std::unique_ptr<TRigStream>>& waiting) {
    const uint64_t read = server->RequestsRead();
    const std::string from = std::to_string(100 + second).substr(1);
    auto request = AskLater("GETDATA " + l.Address() + " 20261214_1000" + from, l.Ip());
    EXPECT_TRUE(Eventually([&] { return server->RequestsRead() > read && server->ManagementConnectionCount() == 0; }));
    std::string answer;
    if (request->Idle() || !request->ReadLine(answer)) waiting.push_back(std::move(request));
    return answer;
  }
  // CONNECTs the listener and takes its data connection.
  void Connect(TRigDataListener& l, TRigStream& s, const std::string& options = {}) {
    ASSERT_EQ(Ask("CONNECT " + l.Address() + (options.empty() ? "" : " " + options), l.Ip()), "OK");
    ASSERT_TRUE(l.AcceptAuthenticated(s, kAuth));
  }
  // Waits until cond holds, handing in a line per round so that failed clients are found.
  // Writes the archive file of the hour 2026-12-14 10:00 into the store.
  void WriteHour(const std::string& bytes) {
    std::filesystem::create_directories(server->StorePath());
    std::ofstream(server->StorePath() + std::string(StoreArchivePrefix) + "20261214_100000.dat", std::ios::binary)
        << bytes;
  }
  // Writes an hour far larger than every buffer between the server and a receiver that does not
  // read: 32 blocks of 256 KiB, block m lettered 'A' + m; returns its bytes.
  std::string WriteLargeHour() {
    std::string hour;
    const TDateTime start = EncodeDateTime({2026, 12, 14, 10, 0, 0, 0});
    for (int m = 0; m < 32; ++m)
      AppendArchiveBlock(hour, start + m / 1440.0, start + (m + 1) / 1440.0, std::string(256 * 1024, static_cast<char>('A' + m)));
    WriteHour(hour);
    return hour;
  }
  // The receiver asks for the hour (yyyymmdd_hh0000) and gets it whole on its archive connection.
  void ExpectHourServed(TRigDataListener& l, TRigStream& s, const std::string& hour, const std::string& expected) {
    ASSERT_EQ(Ask("ARCHIVE " + l.Address() + " " + hour, l.Ip()), "OK");
    ASSERT_TRUE(l.AcceptAuthenticated(s, kAuth));
    ASSERT_EQ(Ask("GETDATA " + l.Address() + " " + hour, l.Ip()), "OK");
    std::string items, header, data;
    while (items.size() < expected.size()) {
      header.clear();
      data.clear();
      if (!s.ReadBytes(ArchiveBlockHeaderSize, header)) break;
      TArchiveBlockHeader h;
      if (!DecodeArchiveBlockHeader(reinterpret_cast<const uint8_t*>(header.data()), h)) break;
      if (!s.ReadBytes(static_cast<size_t>(h.Length), data)) break;
      items += data;
    }
    EXPECT_TRUE(items == expected) << items.size() << " of " << expected.size() << " bytes";
  }
  // Opens the archive of the hour for a receiver with a small socket buffer: a large hour
  // stalls there until the test reads it.
  void OpenSlowArchiveReader(TRigDataListener& l, TRigStream& s) {
    const int small = 4096;
    ::setsockopt(l.ListenFd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(Ask("ARCHIVE " + l.Address() + " 20261214_100000"), "OK");
    ASSERT_TRUE(l.AcceptAuthenticated(s, kAuth));
  }
  // The receiver logs off: nothing more comes on its data connection.
  void ExpectNothingMoreAfterDisconn(TRigDataListener& l, TRigStream& s) {
    EXPECT_EQ(Ask("DISCONN " + l.Address()), "OK");
    size_t extra = 0;
    std::string byte;
    while (s.ReadBytes(1, byte)) ++extra;
    EXPECT_EQ(extra, 0u);
  }
  // A server with storage on that stores into the fixture server's store directory, reached
  // through a link in other named after its own port.
  void StartStoringBeside(const test::TTempDir& other, std::unique_ptr<TQV_TcpServer>& storing) {
    const std::string store = server->StorePath();
    for (int attempt = 0; attempt < 5 && !storing; ++attempt) {
      const uint16_t p = FreePort();
      const std::string link = other.Path() + "/" + std::to_string(p);
      ASSERT_EQ(::symlink(store.substr(0, store.size() - 1).c_str(), link.c_str()), 0);
      storing = std::make_unique<TQV_TcpServer>(-1);
      std::string answer;
      storing->SetArchivePath(answer, other.Path());
      storing->SetStorageEnabled(true);
      if (!storing->StartServer(p)) {
        storing.reset();
        ::unlink(link.c_str());
      }
    }
    ASSERT_TRUE(storing);
  }
  template <class F>
  bool Eventually(F cond, int timeoutMs = 20000) {
    const int64_t end = rig::RigNowMs() + timeoutMs;
    while (!cond()) {
      if (rig::RigNowMs() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  test::TTempDir dir{"qv_tcpserver"};
  std::unique_ptr<TQV_TcpServer> server;
  uint16_t port = 0;
};

TEST_F(TcpServerTest, RefusalsAnswerAsTheProtocolSays) {
  TRigDataListener live;
  TRigStream s;
  Connect(live, s);
  uint16_t closedPort = 0;
  ::close(rig::BindTcp("127.0.0.1", 0, &closedPort));  // nobody listens there
  const std::string a = "127.0.0.1:" + std::to_string(live.Port());
  const struct {
    std::string line, answer;
  } cases[] = {
      {"CONNECTX 127.0.0.1:1", "ERR unknown request: CONNECTX 127.0.0.1:1"},
      {"CONNECT 1.2.3:4000", "ERR bad format (IP:Port): 1.2.3:4000"},
      {"CONNECT 127.0.0.1:70000", "ERR bad format (IP:Port): 127.0.0.1:70000"},
      {"connect 127.0.0.1:1", "ERR request not supported: connect"},
      {"REQUEST 127.0.0.1:1", "ERR request not supported: REQUEST"},
      {"DISCONN 127.0.0.1:1", ""},
      {"TRYBABY 127.0.0.1:1", "Unknown client: 127.0.0.1:1"},
      {"TRYBABY " + a, "OK"},
      {"CONNECT 127.0.0.1:1 MODE=PHASELOG", "ERR mode not available: MODE=PHASELOG"},
      {"CONNECT 127.0.0.1:1 UTC-Time=yyyy hh:nn third", "ERR mode not available: UTC-Time=yyyy hh:nn third"},
      {"CONNECT 127.0.0.1:1 MODE=NOLOG", "ERR mode not available: MODE=NOLOG"},
      // Patterns that cannot be formatted are refused before anything connects.
      {"CONNECT 127.0.0.1:1 UTC-Time='abc", "ERR mode not available: UTC-Time='abc"},
      {"CONNECT 127.0.0.1:1 UTC-Time=hh:nn ZRA-Time=\"hh", "ERR mode not available: UTC-Time=hh:nn ZRA-Time=\"hh"},
      {"CONNECT 127.0.0.1:" + std::to_string(closedPort),
       "ERR Connect to data server failed: SocketError(111): Connection refused"},
      {"GETDATA " + a + " 20261214_100000", "ERR no archive data"},
      {"GETDATA " + a + " 2026-12-14", "ERR bad format (StartTime): 2026-12-14"},
      {"APPDATA 127.0.0.1:1 hello", "ERR: Unknown client: 127.0.0.1:1"},
      {"DISCONN 127.0.0.2:1", "ERR data address is not the requesting peer: 127.0.0.2:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ask(c.line), c.answer) << c.line;
  // The failed connect is the server's last error.
  EXPECT_EQ(server->LastErrorText(), "SocketError(111): Connection refused");
}

TEST_F(TcpServerTest, LinesCarryTheAskedPrefixesAndStopAtDisconnect) {
  TRigDataListener plain, both, spaced;
  TRigStream ps, bs, ss;
  Connect(plain, ps);
  Connect(both, bs, "UTC-Time=hh:nn:ss ZRA-Time=hh:nn:ss");
  Connect(spaced, ss, "UTC-Time=yyyy-mm-dd hh:nn");
  server->TakeDllData("0001;  1.5");
  std::string line;
  ASSERT_TRUE(ps.ReadLine(line));
  EXPECT_EQ(line, "0001;  1.5");
  ASSERT_TRUE(bs.ReadLine(line));
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d\d:\d\d:\d\d  -------- 0001;  1\.5)"))) << line;
  ASSERT_TRUE(ss.ReadLine(line));
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d 0001;  1\.5)"))) << line;

  EXPECT_EQ(Ask("DISCONN " + plain.Address()), "OK");
  EXPECT_TRUE(ps.WaitClosed());
  EXPECT_EQ(Ask("TRYBABY " + plain.Address()), "Unknown client: " + plain.Address());
  EXPECT_EQ(server->ClientCount(), 2u);
}

TEST_F(TcpServerTest, APeerMayNameOnlyItsOwnAddress) {
  TRigDataListener other("127.0.0.2");
  // From 127.0.0.2, aiming at a listener on 127.0.0.1: refused, nothing connects there.
  TRigDataListener victim;
  EXPECT_EQ(Ask("CONNECT " + victim.Address(), "127.0.0.2"),
            "ERR data address is not the requesting peer: " + victim.Address());
  EXPECT_FALSE(rig::WaitReadable(victim.ListenFd(), rig::RigNowMs() + 50));
  // Its own address works.
  TRigStream s;
  Connect(other, s);
  server->TakeDllData("7000;");
  std::string line;
  ASSERT_TRUE(s.ReadLine(line));
  EXPECT_EQ(line, "7000;");
}

TEST_F(TcpServerTest, LimitsCloseLongAndSilentRequestsAndCountClients) {
  TTcpServerLimits limits;
  limits.MaxManagementConnections = 3;
  limits.MaxDataClients = 1;
  StartWith(limits);
  {
    // Three silent connections hold every place: the listener takes connections in order, so
    // the fourth is refused.
    TRigStream a(rig::ConnectTcp("127.0.0.1", port)), b(rig::ConnectTcp("127.0.0.1", port)),
        c(rig::ConnectTcp("127.0.0.1", port)), d(rig::ConnectTcp("127.0.0.1", port));
    std::string answer;
    ASSERT_TRUE(d.ReadLine(answer));
    EXPECT_EQ(answer, "ERR too many clients");
    EXPECT_TRUE(d.WaitClosed());
  }
  // One data client at most (a new server: the closed connections above free their places
  // only as their threads end).
  limits.MaxManagementConnections = 32;
  StartWith(limits);
  TRigDataListener first, second;
  TRigStream fs;
  Connect(first, fs);
  EXPECT_EQ(Ask("CONNECT " + second.Address()), "ERR too many clients");
  // A request line over the limit.
  TRigStream s(rig::ConnectTcp("127.0.0.1", port));
  const std::string longLine = "APPDATA 127.0.0.1:1 " + std::string(5000, 'x') + "\r\n";
  ASSERT_EQ(::send(s.Fd(), longLine.data(), longLine.size(), MSG_NOSIGNAL), static_cast<ssize_t>(longLine.size()));
  std::string answer;
  ASSERT_TRUE(s.ReadLine(answer));
  EXPECT_EQ(answer, "ERR request too long");
  EXPECT_TRUE(s.WaitClosed());
}

TEST_F(TcpServerTest, ASilentManagementConnectionIsClosed) {
  TTcpServerLimits limits;
  limits.RequestIdleMs = 100;
  StartWith(limits);
  TRigStream a(rig::ConnectTcp("127.0.0.1", port));
  EXPECT_TRUE(a.WaitClosed());
  // A connection that asks in time is answered and stays.
  TRigStream b(rig::ConnectTcp("127.0.0.1", port));
  const std::string request = "TRYBABY 127.0.0.1:1\r\n";
  ASSERT_EQ(::send(b.Fd(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer;
  ASSERT_TRUE(b.ReadLine(answer));
  EXPECT_EQ(answer, "Unknown client: 127.0.0.1:1");
}

TEST_F(TcpServerTest, StartOnAnotherPortRebindsAndStopsTheClients) {
  TRigDataListener l;
  TRigStream s;
  Connect(l, s);
  const uint16_t first = port;
  EXPECT_TRUE(server->StartServer(0));
  EXPECT_EQ(server->BoundPort(), first);
  EXPECT_EQ(server->ClientCount(), 1u);

  uint16_t next = 0;
  for (int tries = 0; tries < 20 && server->BoundPort() != next; ++tries) {
    next = FreePort();
    server->StartServer(next);
  }
  EXPECT_EQ(server->BoundPort(), next);
  EXPECT_TRUE(s.WaitClosed());
  EXPECT_EQ(server->ClientCount(), 0u);
  EXPECT_FALSE(rig::ListensHere(first));
  EXPECT_EQ(RigRequest(next, "TRYBABY 127.0.0.1:1"), "Unknown client: 127.0.0.1:1");
  EXPECT_TRUE(server->StopServer());
  EXPECT_FALSE(rig::ListensHere(next));
}

// ----- distribution ------------------------------------------------------------------------------

TEST_F(TcpServerTest, KeptAnswersReachALateClientOnceBeforeTheNextReport) {
  server->TakeDllData("7901;kept one");
  server->TakeDllData("7902;kept two");
  TRigDataListener l;
  TRigStream s;
  Connect(l, s);
  server->TakeDllData("0001;a");
  server->TakeDllData("0001;b");
  server->TakeDllData("7902;kept two");  // the kept line itself: sent once, as the report
  server->TakeDllData("7902;kept new");
  std::string line;
  for (const char* want : {"7901;kept one", "7902;kept two", "0001;a", "0001;b", "7902;kept two", "7902;kept new"}) {
    ASSERT_TRUE(s.ReadLine(line));
    EXPECT_EQ(line, want);
  }
  // A client that arrives after the kept line came as a report gets it once, not twice.
  TRigDataListener late;
  TRigStream ls;
  Connect(late, ls);
  server->TakeDllData("7902;kept new");
  for (const char* want : {"7901;kept one", "7902;kept new"}) {
    ASSERT_TRUE(ls.ReadLine(line));
    EXPECT_EQ(line, want);
  }
  server->TakeDllData("7000;");
  ASSERT_TRUE(ls.ReadLine(line));
  EXPECT_EQ(line, "7000;");
}

TEST_F(TcpServerTest, LogModesFollowAvailabilityAndTheKindOfReports) {
  const auto connectMode = [&](TRigDataListener& l, const std::string& mode) {
    return Ask("CONNECT " + l.Address() + " MODE=" + mode);
  };
  TRigDataListener l0, l3;
  server->TakeDllData("0001;phase");
  server->TakeLogData("bad", 8, NAN);   // refused: no bit
  server->TakeLogData("bad", -1, NAN);  // refused too
  for (int type = 0; type < 4; ++type) server->TakeLogData("log" + std::to_string(type), type, NAN);
  EXPECT_EQ(connectMode(l0, "USERLOG2"), "ERR mode not available: MODE=USERLOG2");
  // Frequency reports after phase reports withdraw the first three log modes.
  server->TakeDllData("2001;freq");
  EXPECT_EQ(connectMode(l0, "PHASELOG"), "ERR mode not available: MODE=PHASELOG");
  EXPECT_EQ(connectMode(l0, "PHASEDIFFLOG"), "ERR mode not available: MODE=PHASEDIFFLOG");
  TRigStream s3;
  ASSERT_EQ(connectMode(l3, "HTBLOG ZRA-Time=hh:nn"), "OK");
  ASSERT_TRUE(l3.AcceptAuthenticated(s3, kAuth));
  server->TakeLogData("phase again", 0, NAN);
  TRigStream s0;
  ASSERT_EQ(connectMode(l0, "PHASELOG"), "OK");
  ASSERT_TRUE(l0.AcceptAuthenticated(s0, kAuth));
  // Lines go to their mode only; CR and LF inside a record become blanks.
  server->TakeLogData("htb\r\nline", 3, EncodeDateTime({2026, 12, 14, 10, 20, 30, 0}));
  server->TakeLogData("phase line", 0, NAN);
  server->TakeDllData("0001;report");
  std::string line;
  ASSERT_TRUE(s3.ReadLine(line));
  EXPECT_EQ(line, "10:20 htb  line");
  ASSERT_TRUE(s0.ReadLine(line));
  EXPECT_EQ(line, "phase line");
  EXPECT_TRUE(s3.Idle());
}

TEST_F(TcpServerTest, SavedRecordsReachLaterClientsOnce) {
  server->TakeLogData("live", 6, NAN);
  server->SaveLogData("first", 6, 0x7100, 1);
  server->SaveLogData("second", 6, 0x7100, 1);  // replaces
  server->SaveLogData("other", 6, 0x7100, 2);
  server->SaveLogData("gone", 6, 0x7100, 3);
  server->ClearSavedLogData(6, 0x7100, 3);
  server->ClearSavedLogData(6, 0x7100, 99);  // never saved: nothing happens
  server->SaveLogData("refused", 9, 1, 1);
  TRigDataListener l;
  TRigStream s;
  Connect(l, s, "MODE=USERLOG1");
  server->TakeDllData("0001;x");  // any distribution call delivers what a client has not had
  server->TakeLogData("next", 6, NAN);
  std::string line;
  for (const char* want : {"second", "other", "next"}) {
    ASSERT_TRUE(s.ReadLine(line));
    EXPECT_EQ(line, want);
  }
  // A record saved while the client is connected is the live value it had: not replayed.
  server->SaveLogData("while here", 6, 0x7100, 4);
  server->TakeLogData("after", 6, NAN);
  ASSERT_TRUE(s.ReadLine(line));
  EXPECT_EQ(line, "after");
}

TEST_F(TcpServerTest, FailedClientsGoInOneCallLastFirst) {
  TTcpServerLimits limits;
  limits.IdleWatchesReceiver = false;  // the senders learn of the resets by writing, not while idle
  StartWith(limits);
  TRigDataListener a, b, keep;
  TRigStream as, bs, ks;
  Connect(a, as);
  Connect(b, bs);
  Connect(keep, ks);
  rig::ResetConnection(as.Fd());
  rig::ResetConnection(bs.Fd());
  // Each sender finds its peer gone at its next write (the reset is there before it writes);
  // the server learns it only at its next send to them.
  server->TakeDllData("0001;probe");
  ASSERT_TRUE(Eventually([&] { return server->SendersFailed() == 2; }));
  EXPECT_EQ(server->ClientCount(), 3u);
  server->TakeDllData("0001;last");
  EXPECT_EQ(server->ClientCount(), 1u);
  EXPECT_EQ(server->DroppedClients(), 2u);
  std::string line;
  for (const char* want : {"0001;probe", "0001;last"}) {
    ASSERT_TRUE(ks.ReadLine(line));
    EXPECT_EQ(line, want);
  }
}

// ----- slow and dead receivers ----------------------------------------------------------------------

TEST_F(TcpServerTest, AStalledReceiverIsDroppedAtItsQueueLimitWhileOthersGetEverything) {
  TTcpServerLimits limits;
  limits.LiveQueueBytes = 256 * 1024;
  limits.SendTimeoutMs = 60000;  // the queue limit, not the time-out, is what this test meets
  StartWith(limits);
  TRigDataListener stalled, reading;
  rig::TForkedReceiver child(stalled, 2, rig::TForkedReceiver::TEnd::StopReading);
  ASSERT_EQ(Ask("CONNECT " + stalled.Address()), "OK");
  TRigStream rs;
  Connect(reading, rs);
  server->TakeDllData("0001;first");
  server->TakeDllData("0001;second");
  ASSERT_TRUE(child.WaitRead());  // the auth line and "first": then it stops reading
  std::string read;
  ASSERT_TRUE(rs.ReadLine(read));
  ASSERT_TRUE(rs.ReadLine(read));

  const std::string payload(640, '7');
  constexpr int kLines = 60000;
  std::atomic<int> received{0};
  std::thread reader([&] {
    std::string line;
    for (int i = 0; rs.ReadLine(line); ++i) {
      if (line != "0001;" + std::to_string(i) + payload) {
        ADD_FAILURE() << "line " << i << ": " << line.substr(0, 20);
        return;
      }
      received = i + 1;
      if (i == kLines - 1) return;
    }
    ADD_FAILURE() << "reading receiver lost its stream ";
  });
  // The fetch never waits; this loop stays near the reading receiver only so that the reading
  // client, unlike the stalled one, never reaches its queue limit.
  const auto paced = [&](int i) {
    server->TakeDllData("0001;" + std::to_string(i) + payload);
    while (i - received.load() > 100 && server->ClientCount() > 0) std::this_thread::yield();
  };
  int i = 0;
  for (; i < kLines; ++i) {
    paced(i);
    if (server->ClientCount() == 1) break;
  }
  EXPECT_EQ(server->ClientCount(), 1u) << "the stalled client was never dropped";
  EXPECT_EQ(server->LastErrorText(), "send queue full");
  EXPECT_EQ(server->DroppedClients(), 1u);
  EXPECT_LE(server->MaxQueuedSeen(), limits.LiveQueueBytes);
  for (++i; i < kLines; ++i) paced(i);
  reader.join();
  EXPECT_EQ(received.load(), kLines);
}

TEST_F(TcpServerTest, AReceiverKilledMidLineIsDroppedAndOthersMissNothing) {
  TRigDataListener dying, reading;
  rig::TForkedReceiver child(dying, 3, rig::TForkedReceiver::TEnd::DieMidLine);
  ASSERT_EQ(Ask("CONNECT " + dying.Address()), "OK");
  TRigStream rs;
  Connect(reading, rs);
  server->TakeDllData("0001;one");
  server->TakeDllData("0001;two");
  server->TakeDllData("0001;three is half read");
  ASSERT_TRUE(child.WaitRead());
  child.Kill();
  int n = 3;
  ASSERT_TRUE(Eventually([&] {
    server->TakeDllData("0001;line " + std::to_string(n++));
    return server->ClientCount() == 1;
  }));
  std::string line;
  for (const char* want : {"0001;one", "0001;two", "0001;three is half read"}) {
    ASSERT_TRUE(rs.ReadLine(line));
    EXPECT_EQ(line, want);
  }
  for (int i = 3; i < n; ++i) {
    ASSERT_TRUE(rs.ReadLine(line));
    EXPECT_EQ(line, "0001;line " + std::to_string(i));
  }
}

TEST_F(TcpServerTest, ReceiversThatCloseTheirDataConnectionLeaveAndFreeTheirPlaces) {
  TTcpServerLimits limits;
  limits.MaxDataClients = 4;
  limits.IdleCheckMs = 20;
  StartWith(limits);
  WriteHour(EncodeStoreRecord(TStoreDataRecord{0, 0, {}}));
  server->TakeLogData("phase", 0, NAN);
  // Twice as many as there are places, of the kinds that nothing is written to while they idle.
  const char* const requests[] = {"ARCHIVE {} 20261214_100000", "CONNECT {} MODE=PHASELOG", "CONNECT {}"};
  std::vector<std::string> closedAddresses;
  for (int i = 0; i < 8; ++i) {
    std::string request = requests[i % 3];
    TRigDataListener l;
    request.replace(request.find("{}"), 2, l.Address());
    // The close of the one before may still be on its way.
    ASSERT_TRUE(Eventually([&] { return Ask(request) == "OK"; })) << i << ": " << Ask(request);
    TRigStream s;
    ASSERT_TRUE(l.AcceptAuthenticated(s, kAuth));
    closedAddresses.push_back(l.Address());
    if (i % 2 == 0)
      s.Close();
    else
      rig::ResetConnection(s.Fd());
  }
  // Gone without a request or a report to find them.
  EXPECT_TRUE(Eventually([&] { return server->ClientCount() == 0; }));
  TRigDataListener other;
  TRigStream os;
  Connect(other, os);
  // A receiver that closes right after opening drops the data connection before its DISCONN
  // goes out: the server has dropped the client meanwhile, and the DISCONN is still "OK".
  // One that never had a data connection, or asks twice, gets the empty answer.
  // (A port the system gave twice is one address, whose latest client counts.)
  for (const auto& address : std::set<std::string>(closedAddresses.begin(), closedAddresses.end()))
    EXPECT_EQ(Ask("DISCONN " + address), "OK") << address;
  EXPECT_EQ(Ask("DISCONN " + closedAddresses[0]), "");
  rig::ResetConnection(os.Fd());
  EXPECT_EQ(Ask("DISCONN " + other.Address()), "OK");
}

TEST_F(TcpServerTest, AReceiverReopeningOnItsDataPortGetsTheArchiveOnItsNewConnection) {
  const std::string golden = test::ReadFile(std::string(QV_TEST_DATA_DIR) + "/hour_20261214_100000.dat");
  ASSERT_FALSE(golden.empty());
  WriteHour(golden);
  TRigDataListener l;
  TRigStream first, second;
  ASSERT_EQ(Ask("ARCHIVE " + l.Address() + " 20261214_100000"), "OK");
  ASSERT_TRUE(l.AcceptAuthenticated(first, kAuth));
  first.Close();
  ASSERT_EQ(Ask("ARCHIVE " + l.Address() + " 20261214_100000"), "OK");
  ASSERT_TRUE(l.AcceptAuthenticated(second, kAuth));
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(Ask("GETDATA " + l.Address() + " 20261214_100000"), "OK") << round;
    std::string got;
    ASSERT_TRUE(second.ReadBytes(golden.size(), got)) << round;
    EXPECT_EQ(got, golden);
  }
  EXPECT_EQ(Ask("DISCONN " + l.Address()), "OK");
  EXPECT_TRUE(second.WaitClosed());
  EXPECT_EQ(server->ClientCount(), 0u);
}

TEST_F(TcpServerTest, GetDataNeverWaitsForTheReceiversReading) {
  TTcpServerLimits limits;
  limits.MaxManagementConnections = 4;
  limits.SendTimeoutMs = 100;  // live clients only: pauses of an archive reader are no loss
  limits.StopFlushMs = 100;
  StartWith(limits);
  const std::string hour = WriteLargeHour();

  // More receivers that accept and never read than there are management places. The answer to
  // GETDATA follows the hour: the requests wait, holding no management place.
  constexpr int kStalled = 6;
  std::vector<std::unique_ptr<TRigDataListener>> stalled;
  std::vector<std::unique_ptr<TRigStream>> streams;
  std::vector<std::unique_ptr<TRigStream>> pending;
  // A GETDATA holds its place only until the server has read it: a request right behind one may
  // still be refused for a moment, never for good.
  const auto askFree = [&](const std::string& line) {
    std::string answer;
    Eventually([&] { return (answer = Ask(line)) != "ERR too many clients"; });
    return answer;
  };
  // A GETDATA whose answer is read later, sent once the one before has left its place; more of
  // them in flight at once than there are places would be refused, on a busy machine too.
  const auto askHeld = [&](const std::string& line) {
    EXPECT_TRUE(Eventually([&] { return server->ManagementConnectionCount() == 0; }));
    const uint64_t read = server->RequestsRead();
    auto request = AskLater(line);
    EXPECT_TRUE(Eventually([&] { return server->RequestsRead() > read && server->ManagementConnectionCount() == 0; }));
    return request;
  };
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<TRigDataListener>());
    streams.push_back(std::make_unique<TRigStream>());
    const int small = 4096;
    ::setsockopt(stalled[i]->ListenFd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string a = stalled[i]->Address();
    ASSERT_EQ(askFree("ARCHIVE " + a + " 20261214_100000"), "OK");
    ASSERT_TRUE(stalled[i]->AcceptAuthenticated(*streams[i], kAuth));
    pending.push_back(askHeld("GETDATA " + a + " 20261214_100000"));
    pending.push_back(askHeld("GETDATA " + a + " 20261214_100000"));
  }
  // The server goes on serving.
  TRigDataListener live;
  TRigStream ls;
  ASSERT_EQ(askFree("CONNECT " + live.Address()), "OK");
  ASSERT_TRUE(live.AcceptAuthenticated(ls, kAuth));
  EXPECT_EQ(askFree("TRYBABY " + stalled[0]->Address()), "OK");
  server->TakeDllData("0001;still served");
  std::string line;
  ASSERT_TRUE(ls.ReadLine(line));
  EXPECT_EQ(line, "0001;still served");
  // A stalled client holds the block it is writing, not its hours.
  EXPECT_LE(server->MaxQueuedSeen(), ArchiveBlockHeaderSize + 256 * 1024);

  // A receiver that reads slowly, pausing longer than any send time-out, gets every byte.
  TRigDataListener slow;
  TRigStream ss;
  ASSERT_EQ(askFree("ARCHIVE " + slow.Address() + " 20261214_100000"), "OK");
  ASSERT_TRUE(slow.AcceptAuthenticated(ss, kAuth));
  auto slowRequest = askHeld("GETDATA " + slow.Address() + " 20261214_100000");
  std::string got, piece;
  while (got.size() < hour.size()) {
    ASSERT_TRUE(ss.ReadBytes(std::min(hour.size() - got.size(), hour.size() / 4), piece));
    got += piece;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_TRUE(got == hour);
  // Its answer comes once the hour is through.
  std::string answer;
  ASSERT_TRUE(slowRequest->ReadLine(answer));
  EXPECT_EQ(answer, "OK");

  // A failed archive send ends the client; DISCONN ends the others.
  rig::ResetConnection(streams[0]->Fd());
  EXPECT_TRUE(Eventually([&] { return askFree("TRYBABY " + stalled[0]->Address()) == "Unknown client: " + stalled[0]->Address(); }));
  for (int i = 1; i < kStalled; ++i) EXPECT_EQ(askFree("DISCONN " + stalled[i]->Address()), "OK");
  EXPECT_EQ(server->ClientCount(), 2u);
  // Every hour asked for is answered, also one that could not be sent whole.
  for (auto& request : pending) {
    ASSERT_TRUE(request->ReadLine(answer));
    EXPECT_TRUE(answer.starts_with("ERR sending archive data failed: ")) << answer;
  }
}

// A receiver that gave up waiting for a GETDATA may ask again: an hour whose request was
// withdrawn before the sender began it is not sent, so nothing arrives twice.
TEST_F(TcpServerTest, AnHourWhoseRequesterGaveUpBeforeItBeganIsNotSent) {
  const std::string hour = WriteLargeHour();
  TRigDataListener l;
  TRigStream s;
  ASSERT_NO_FATAL_FAILURE(OpenSlowArchiveReader(l, s));
  // The first hour fills every buffer and waits for the reader; the second request is given up.
  auto first = AskLater("GETDATA " + l.Address() + " 20261214_100000");
  ASSERT_TRUE(Eventually([&] { return !s.Idle(); }));
  // A job of its own (the same hour asked for again would take over the running one's answer).
  auto second = AskLater("GETDATA " + l.Address() + " 20261214_100001");
  // Its connection is gone (a reset): a plain close cannot be told from a half-close.
  second->ResetClose();
  // A requester that only shut its side for writing, as many clients do, still reads: its
  // hour is sent, then its answer.
  auto third = AskLater("GETDATA " + l.Address() + " 20261214_100002");
  ::shutdown(third->Fd(), SHUT_WR);
  std::string got;
  ASSERT_TRUE(s.ReadBytes(hour.size(), got));
  EXPECT_TRUE(got == hour);
  std::string answer;
  ASSERT_TRUE(first->ReadLine(answer));
  EXPECT_EQ(answer, "OK");
  // From 10:00:02 on: every record ends later.
  ASSERT_TRUE(s.ReadBytes(hour.size(), got));
  EXPECT_TRUE(got == hour);
  ASSERT_TRUE(third->ReadLine(answer));
  EXPECT_EQ(answer, "OK");
  ExpectNothingMoreAfterDisconn(l, s);
}

// A client that floods the server with GETDATAs, each on a connection of its own, while it does
// not read its data connection: every waiting request holds descriptors of the server, so a
// client has only a few of them waiting and all clients together a few more; every other
// request is refused at once, and a reading client is still served.
TEST_F(TcpServerTest, GetDataBeyondTheClientAndServerCapsIsRefusedAtOnce) {
  TTcpServerLimits limits;
  limits.ArchiveHoursQueued = 2;
  limits.ArchiveRequestsQueued = 3;
  limits.StopFlushMs = 100;
  StartWith(limits);
  const std::string hour = WriteLargeHour();
  TRigDataListener a, b, c;
  TRigStream as, bs, cs;
  const int small = 4096;
  for (TRigDataListener* l : {&a, &b}) ::setsockopt(l->ListenFd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  for (auto [l, s] : {std::pair{&a, &as}, {&b, &bs}, {&c, &cs}}) {
    ASSERT_EQ(Ask("ARCHIVE " + l->Address() + " 20261214_100000"), "OK");
    ASSERT_TRUE(l->AcceptAuthenticated(*s, kAuth));
  }
  std::vector<std::unique_ptr<TRigStream>> waiting;
  int second = 0;
  const auto ask = [&](const TRigDataListener& l) { return AskGetData(l, second++, waiting); };
  // A's first hour fills every buffer and waits for a reader that never comes; its second
  // waits behind it.
  EXPECT_EQ(ask(a), "");
  ASSERT_TRUE(Eventually([&] { return !as.Idle(); }));
  EXPECT_EQ(ask(a), "");
  EXPECT_EQ(ask(a), "ERR sending archive data failed: too many hours queued (2)");
  EXPECT_EQ(ask(b), "");
  EXPECT_EQ(ask(b), "ERR sending archive data failed: too many hours queued on the server (3)");
  // A request given up before its hour began holds no place.
  ASSERT_EQ(waiting.size(), 3u);
  waiting[1]->ResetClose();
  EXPECT_EQ(ask(a), "");
  // Places come free as hours end: A stops, its hours are answered.
  EXPECT_EQ(Ask("DISCONN " + a.Address()), "OK");
  std::string answer;
  for (size_t i : {0u, 3u}) {
    ASSERT_TRUE(waiting[i]->ReadLine(answer)) << i;
    EXPECT_TRUE(answer.starts_with("ERR sending archive data failed: ")) << answer;
  }
  EXPECT_EQ(ask(b), "");
  // The reading client gets its hour, then "OK".
  answer = ask(c);
  std::string got;
  ASSERT_TRUE(cs.ReadBytes(hour.size(), got));
  EXPECT_TRUE(got == hour);
  if (answer.empty()) {
    ASSERT_TRUE(waiting.back()->ReadLine(answer));
  }
  EXPECT_EQ(answer, "OK");
}

// One peer address takes at most half of each server-wide limit (by default, and as set): the
// management connections, the data clients and the waiting GETDATA hours; another address
// finds room beside one that holds its half. The refusals name the limit that refused.
TEST_F(TcpServerTest, NoPeerAddressTakesMoreThanHalfOfAServerWideLimit) {
  const TTcpServerLimits defaults;
  EXPECT_EQ(defaults.ManagementConnectionsPerPeer * 2, defaults.MaxManagementConnections);
  EXPECT_EQ(defaults.DataClientsPerPeer * 2, defaults.MaxDataClients);
  EXPECT_EQ(defaults.ArchiveRequestsPerPeer * 2, defaults.ArchiveRequestsQueued);
  TTcpServerLimits limits;
  limits.MaxManagementConnections = 4;
  limits.ManagementConnectionsPerPeer = 2;
  limits.MaxDataClients = 4;
  limits.DataClientsPerPeer = 2;
  limits.ArchiveRequestsQueued = 4;
  limits.ArchiveRequestsPerPeer = 2;
  limits.StopFlushMs = 100;
  StartWith(limits);
  {
    // Silent connections of one address hold its half; its next one is refused, another
    // address is answered.
    TRigStream m1(rig::ConnectTcp("127.0.0.1", port, "127.0.0.2")), m2(rig::ConnectTcp("127.0.0.1", port, "127.0.0.2"));
    ASSERT_TRUE(Eventually([&] { return server->ManagementConnectionCount() == 2; }));
    TRigStream m3(rig::ConnectTcp("127.0.0.1", port, "127.0.0.2"));
    std::string answer;
    EXPECT_TRUE(m3.ReadLine(answer, 3000));
    EXPECT_EQ(answer, "ERR too many clients");
    EXPECT_EQ(Ask("TRYBABY 127.0.0.3:1", "127.0.0.3"), "Unknown client: 127.0.0.3:1");
  }
  ASSERT_TRUE(Eventually([&] { return server->ManagementConnectionCount() == 0; }));
  // Data clients.
  {
    TRigDataListener a1("127.0.0.2"), a2("127.0.0.2"), a3("127.0.0.2"), b("127.0.0.3");
    TRigStream s1, s2, sb;
    Connect(a1, s1);
    Connect(a2, s2);
    EXPECT_EQ(Ask("CONNECT " + a3.Address(), a3.Ip()), "ERR too many clients");
    Connect(b, sb);
    // The request connections of those CONNECTs count against their address's half until their
    // threads saw them closed.
    ASSERT_TRUE(Eventually([&] { return server->ManagementConnectionCount() == 0; }));
    for (auto* l : {&a1, &a2, &b}) EXPECT_EQ(Ask("DISCONN " + l->Address(), l->Ip()), "OK");
  }
  // Waiting GETDATA hours: an address whose reader does not read holds its half at most.
  const std::string hour = WriteLargeHour();
  TRigDataListener slow("127.0.0.4"), reader("127.0.0.5");
  TRigStream slowStream, readerStream;
  const int small = 4096;
  ::setsockopt(slow.ListenFd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  for (auto [l, st] : {std::pair{&slow, &slowStream}, {&reader, &readerStream}}) {
    ASSERT_EQ(Ask("ARCHIVE " + l->Address() + " 20261214_100000", l->Ip()), "OK");
    ASSERT_TRUE(l->AcceptAuthenticated(*st, kAuth));
  }
  std::vector<std::unique_ptr<TRigStream>> waiting;
  int second = 0;
  const auto ask = [&](const TRigDataListener& l) { return AskGetData(l, second++, waiting); };
  EXPECT_EQ(ask(slow), "");
  ASSERT_TRUE(Eventually([&] { return !slowStream.Idle(); }));
  EXPECT_EQ(ask(slow), "");
  // The address's share refused, not the server-wide limit: the refusal names the share.
  EXPECT_EQ(ask(slow), "ERR sending archive data failed: too many hours queued on the server for this address (2)");
  std::string answer = ask(reader);
  std::string got;
  ASSERT_TRUE(readerStream.ReadBytes(hour.size(), got));
  EXPECT_TRUE(got == hour);
  if (answer.empty()) {
    ASSERT_TRUE(waiting.back()->ReadLine(answer));
  }
  EXPECT_EQ(answer, "OK");
  EXPECT_EQ(Ask("DISCONN " + slow.Address(), slow.Ip()), "OK");
}

// The descriptor of this process that is the other end of the loopback connection `fd`; -1
// when none is.
int OtherEnd(int fd) {
  sockaddr_in here{}, there{};
  socklen_t a = sizeof here, b = sizeof there;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&here), &a) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&there), &b) != 0)
    return -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int other = std::atoi(entry.path().filename().c_str());
    sockaddr_in otherHere{}, otherThere{};
    a = sizeof otherHere;
    b = sizeof otherThere;
    if (other != fd && ::getsockname(other, reinterpret_cast<sockaddr*>(&otherHere), &a) == 0 &&
        otherHere.sin_family == AF_INET && ::getpeername(other, reinterpret_cast<sockaddr*>(&otherThere), &b) == 0 &&
        otherHere.sin_port == there.sin_port && otherHere.sin_addr.s_addr == there.sin_addr.s_addr &&
        otherThere.sin_port == here.sin_port && otherThere.sin_addr.s_addr == here.sin_addr.s_addr)
      return other;
  }
  return -1;
}

// Seconds of quiet after which the system probes an idle connection; 0 when it never does.
int KeepAliveIdleSeconds(int fd) {
  int on = 0, idle = 0;
  socklen_t length = sizeof on;
  if (::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &length) != 0 || on == 0) return 0;
  length = sizeof idle;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &length) == 0 ? idle : 0;
}

// A receiver's host that vanishes answers nothing: the connections to it are probed when idle,
// so that its place and its sender come back within minutes, not after the system's retries.
// The request connection is one of them: a GETDATA's waits for its answer while the hour goes.
TEST_F(TcpServerTest, ConnectionsToReceiversAreProbedWhileIdle) {
  TRigDataListener l;
  TRigStream s;
  Connect(l, s);
  const int data = OtherEnd(s.Fd());
  ASSERT_GE(data, 0);
  EXPECT_EQ(KeepAliveIdleSeconds(data), 60);
  TRigStream request(rig::ConnectTcp("127.0.0.1", port));  // waits for its request line
  // Found once the listener took it: a count of connections may still hold the CONNECT's, whose
  // thread ends on its own time.
  int accepted = -1;
  ASSERT_TRUE(Eventually([&] { return (accepted = OtherEnd(request.Fd())) >= 0; }));
  // Set by the connection's own thread as it begins.
  EXPECT_TRUE(Eventually([&] { return KeepAliveIdleSeconds(accepted) == 60; }, 5000))
      << KeepAliveIdleSeconds(accepted);
  EXPECT_EQ(Ask("DISCONN " + l.Address()), "OK");
}

// A receiver that stops reading for far longer than the server waits for a silent peer is
// alive: it answers the probes of its closed window, and gets its whole hour, then "OK". (The
// system's own user time-out would count the closed window as silence and end it.)
TEST_F(TcpServerTest, AReceiverThatStopsReadingForLongKeepsItsHour) {
  TTcpServerLimits limits;
  limits.PeerAckLimitMs = 200;
  limits.KeepAliveIdleMs = 1000;
  limits.KeepAliveIntervalMs = 1000;
  limits.KeepAliveProbes = 1;
  StartWith(limits);
  const std::string hour = WriteLargeHour();
  TRigDataListener l;
  TRigStream s;
  ASSERT_NO_FATAL_FAILURE(OpenSlowArchiveReader(l, s));
  auto request = AskLater("GETDATA " + l.Address() + " 20261214_100000");
  ASSERT_TRUE(Eventually([&] { return !s.Idle(); }));
  // Every buffer is full: the sender waits. The pause is what is checked: many times the limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  EXPECT_EQ(server->SendersFailed(), 0u);
  std::string got;
  ASSERT_TRUE(s.ReadBytes(hour.size(), got));
  EXPECT_TRUE(got == hour);
  std::string answer;
  ASSERT_TRUE(request->ReadLine(answer));
  EXPECT_EQ(answer, "OK");
  ExpectNothingMoreAfterDisconn(l, s);
}

// A management connection that sends only empty lines is as silent as one that sends nothing:
// it is closed once its idle time is over.
TEST_F(TcpServerTest, EmptyLinesDoNotKeepAManagementConnectionAlive) {
  TTcpServerLimits limits;
  limits.RequestIdleMs = 300;
  StartWith(limits);
  TRigStream c(rig::ConnectTcp("127.0.0.1", port));
  const int64_t end = rig::RigNowMs() + 5000;
  bool closed = false;
  while (!closed && rig::RigNowMs() < end) {
    closed = ::send(c.Fd(), "\r\n", 2, MSG_NOSIGNAL) != 2 || c.WaitClosed(50);
  }
  EXPECT_TRUE(closed);
}

// The receiver asks again for the hour the server is sending (it gave up waiting for the
// answer): the hour goes out once, and the later request takes over its answer.
TEST_F(TcpServerTest, AnHourAskedAgainWhileItIsSentGoesOutOnceAndAnswersTheLaterRequest) {
  const std::string hour = WriteLargeHour();
  TRigDataListener l;
  TRigStream s;
  ASSERT_NO_FATAL_FAILURE(OpenSlowArchiveReader(l, s));
  auto first = AskLater("GETDATA " + l.Address() + " 20261214_100000");
  ASSERT_TRUE(Eventually([&] { return !s.Idle(); }));
  auto second = AskLater("GETDATA " + l.Address() + " 20261214_100000");
  std::string got;
  ASSERT_TRUE(s.ReadBytes(hour.size(), got));
  EXPECT_TRUE(got == hour);
  std::string answer;
  ASSERT_TRUE(first->ReadLine(answer));
  EXPECT_EQ(answer, "ERR sending archive data failed: request taken over");
  ASSERT_TRUE(second->ReadLine(answer));
  EXPECT_EQ(answer, "OK");
  ExpectNothingMoreAfterDisconn(l, s);
}

TEST_F(TcpServerTest, PeerTextsReachTheLogOnlyAsPrintableText) {
  const int logger = AddLogger();
  SetLogFileName(logger, dir.File("server.log"), false);
  server = std::make_unique<TQV_TcpServer>(logger);
  std::string answer;
  server->SetArchivePath(answer, dir.Path());
  ASSERT_TRUE(server->StartServer(0));
  port = server->BoundPort();
  TRigDataListener l;
  TRigStream s;
  Connect(l, s);
  const std::string forged = "x\rFORGED\x1b[2J\x9b\xc3\xa4\x7f";
  EXPECT_EQ(Ask("APPDATA " + l.Address() + " " + forged), "OK");
  EXPECT_EQ(server->GetAppData(), forged);  // the text itself is handed on as it came
  EXPECT_EQ(Ask("CONNECTX " + forged), "ERR unknown request: CONNECTX " + forged);
  EXPECT_EQ(Ask("GETDATA " + l.Address() + " " + forged), "ERR bad format (StartTime): " + forged);
  server.reset();
  SetLogFileName(logger, "", false);
  const std::string log = test::ReadFile(dir.File("server.log"));
  ASSERT_NE(log.find("FORGED"), std::string::npos);
  size_t lines = 0;
  for (size_t at = 0, end; (end = log.find("\r\n", at)) != std::string::npos; at = end + 2) {
    const std::string logLine = log.substr(at, end - at);
    if (logLine.find("FORGED") == std::string::npos) continue;
    ++lines;
    EXPECT_FALSE(logLine.starts_with("FORGED")) << logLine;
    for (const char c : logLine) {
      const auto b = static_cast<unsigned char>(c);
      EXPECT_TRUE(b >= 0x20 && b < 0x7F) << "byte " << int{b} << " in: " << logLine;
    }
  }
  EXPECT_GE(lines, 4u);
}

// ----- archive --------------------------------------------------------------------------------------

TEST_F(TcpServerTest, GetDataStreamsTheHourBehindQueuedLinesOnArchiveConnectionsOnly) {
  // The hour file as the store wrote it: three records of 2026-12-14 10:xx.
  const std::string golden = test::ReadFile(std::string(QV_TEST_DATA_DIR) + "/hour_20261214_100000.dat");
  ASSERT_FALSE(golden.empty());
  const std::string storeRoot = server->StorePath();
  ASSERT_EQ(storeRoot, dir.Path() + "/" + std::to_string(port) + "/");
  std::filesystem::create_directories(storeRoot);
  {
    std::ofstream out(storeRoot + std::string(StoreArchivePrefix) + "20261214_100000.dat", std::ios::binary);
    out << golden;
  }
  std::vector<TStoreDataRecord> records;
  ASSERT_TRUE(TStoreDataLoader(-1).ReadRecords(storeRoot + std::string(StoreArchivePrefix) + "20261214_100000.dat", records, -1));
  ASSERT_GE(records.size(), 3u);

  TRigDataListener live, archive;
  TRigStream ls, as;
  Connect(live, ls);
  EXPECT_EQ(Ask("GETDATA " + live.Address() + " 20261214_100000"), "ERR unknown client: " + live.Address());
  EXPECT_EQ(Ask("ARCHIVE " + archive.Address() + " 20261214_110000"), "ERR no archive data");
  ASSERT_EQ(Ask("ARCHIVE " + archive.Address() + " 20261214_100000"), "OK");
  ASSERT_TRUE(archive.AcceptAuthenticated(as, kAuth));
  ASSERT_EQ(Ask("GETDATA " + archive.Address() + " 20261214_100000"), "OK");
  std::string got;
  ASSERT_TRUE(as.ReadBytes(golden.size(), got));
  EXPECT_EQ(got, golden);
  // From a later start only records that end at or after it.
  const TDateTimeParts p = DecodeDateTime(records[0].EndTime + 1.0 / 86400);  // a second after the first record
  char start[32];
  std::snprintf(start, sizeof start, "%04d%02d%02d_%02d%02d%02d", p.year, p.month, p.day, p.hour, p.minute, p.second);
  const TDateTime startTime = ArchiveStrToDateTime(start);
  std::string expected;
  for (const auto& r : records)
    if (r.EndTime >= startTime) expected += EncodeStoreRecord(r);
  ASSERT_LT(expected.size(), golden.size());
  ASSERT_EQ(Ask("GETDATA " + archive.Address() + " " + start), "OK");
  ASSERT_TRUE(as.ReadBytes(expected.size(), got));
  EXPECT_EQ(got, expected);
  // A request whose connection cannot be taken over is refused at once, with nothing of the
  // hour sent: asking again is safe.
  EXPECT_TRUE(server->DoRequest("GETDATA " + archive.Address() + " " + start, "127.0.0.1")
                  .starts_with("ERR sending archive data failed: "));
  EXPECT_TRUE(as.Idle());
  EXPECT_TRUE(ls.Idle());
  // The store is in use: its root cannot change.
  std::string answer;
  server->SetArchivePath(answer, dir.Path() + "/elsewhere");
  EXPECT_EQ(answer, "Can't change archiv path. Archiv path in use: " + dir.Path());
}

// Right after an hour change the hour just ended lies in minute files and memory until the next
// report merges it: a reader that asks for it then (its end is "now") gets it whole, not "no
// archive data" (it would skip the hour) or a part of it.
TEST_F(TcpServerTest, AnHourJustEndedIsAnsweredWholeBeforeTheNextReportMergesIt) {
  test::TClockGuard clock;  // 10:00 of the test day
  server->SetStorageEnabled(true);
  std::string expected;
  for (uint32_t id = 1; id <= 120; ++id) {
    const std::string item = test::Item(id, 20);
    server->StoreArchive(item);
    expected += item;
    test::StepSeconds(30);
  }
  test::StepSeconds(5);  // 11:00:05, no report since 10:59:30
  TRigDataListener archive;
  TRigStream as;
  ASSERT_EQ(Ask("ARCHIVE " + archive.Address() + " 20261214_100000"), "OK");
  ASSERT_TRUE(archive.AcceptAuthenticated(as, kAuth));
  ASSERT_EQ(Ask("GETDATA " + archive.Address() + " 20261214_100000"), "OK");
  std::string items, header, data;
  while (items.size() < expected.size()) {
    header.clear();
    data.clear();
    ASSERT_TRUE(as.ReadBytes(ArchiveBlockHeaderSize, header));
    TArchiveBlockHeader h;
    ASSERT_TRUE(DecodeArchiveBlockHeader(reinterpret_cast<const uint8_t*>(header.data()), h));
    ASSERT_TRUE(as.ReadBytes(static_cast<size_t>(h.Length), data));
    items += data;
  }
  EXPECT_TRUE(items == expected) << items.size() << " of " << expected.size() << " bytes";
  EXPECT_TRUE(as.Idle());
  // The running hour has no file yet.
  EXPECT_EQ(Ask("GETDATA " + archive.Address() + " 20261214_110000"), "ERR no archive data");
}

// The running hour is answered alike whether or not the server was restarted within it (a
// restart leaves part of the hour in its file): "no archive data", as it has no file yet; once
// it has ended, the whole hour.
TEST_F(TcpServerTest, TheRunningHourIsAnsweredAlikeWhateverRestartsCameWithinIt) {
  test::TClockGuard restore;
  test::SetUtc(2026, 12, 14, 9, 50, 0);
  server->SetStorageEnabled(true);
  std::string hour10;
  uint32_t id = 1;
  const auto feed = [&](int seconds) {
    for (int t = 0; t < seconds; t += 30) {
      const std::string item = test::Item(id++, 20);
      server->StoreArchive(item);
      if (NowUTC() >= EncodeDateTime({2026, 12, 14, 10, 0, 15, 0})) hour10 += item;
      test::StepSeconds(30);
    }
  };
  feed(30 * 60);  // 09:50 .. 10:19:30; 10:00:00's item ends 09:59's record
  const auto askRunningHour = [&]() {
    TRigDataListener l;
    TRigStream s;
    EXPECT_EQ(Ask("ARCHIVE " + l.Address() + " 20261214_100000"), "ERR no archive data");
    EXPECT_EQ(Ask("ARCHIVE " + l.Address() + " 20261214_090000"), "OK");
    EXPECT_TRUE(l.AcceptAuthenticated(s, kAuth));
    EXPECT_EQ(Ask("GETDATA " + l.Address() + " 20261214_100000"), "ERR no archive data");
    EXPECT_TRUE(s.Idle());
  };
  {
    SCOPED_TRACE("never restarted");
    askRunningHour();
  }
  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE("restarted " + std::to_string(restart) + " times");
    ASSERT_TRUE(server->StopServer());
    ASSERT_TRUE(server->StartServer(port));
    feed(10 * 60);
    askRunningHour();
  }
  test::SetUtc(2026, 12, 14, 11, 0, 5);  // no report since 10:39:30
  TRigDataListener l;
  TRigStream s;
  ASSERT_NO_FATAL_FAILURE(ExpectHourServed(l, s, "20261214_100000", hour10));
  EXPECT_TRUE(s.Idle());
}

// An ended hour whose file cannot be written (a directory at its name) holds up no other: a
// peer asking for it is told the failure at once, another peer gets the next hour whole, the
// running hour's minutes reach their files, and once the cause is gone the hour is served.
TEST_F(TcpServerTest, AnHourThatCannotBeWrittenIsAnsweredWithItsFailureWhileOtherHoursAreServed) {
  test::TClockGuard restore;
  test::SetUtc(2026, 12, 14, 9, 50, 0);
  server->SetStorageEnabled(true);
  const std::string root = server->StorePath();
  const std::string blocked = root + std::string(StoreArchivePrefix) + "20261214_090000.dat";
  ASSERT_TRUE(std::filesystem::create_directory(blocked));
  std::string hour9, hour10;
  const TDateTime ten = EncodeDateTime({2026, 12, 14, 10, 0, 15, 0}), eleven = ten + 1.0 / 24;
  for (uint32_t id = 1; NowUTC() < EncodeDateTime({2026, 12, 14, 11, 2, 15, 0}); ++id) {
    const std::string item = test::Item(id, 20);
    server->StoreArchive(item);
    // The first item after a minute ends that minute's record.
    (NowUTC() < ten ? hour9 : NowUTC() < eleven ? hour10 : std::string()) += item;
    test::StepSeconds(30);
  }
  const std::string failure =
      "ERR sending archive data failed: the hour could not be written: MeasuringData_Archive\\20261214_090000.dat Is a "
      "directory (21)";
  TRigDataListener first, second("127.0.0.2");
  EXPECT_EQ(Ask("ARCHIVE " + first.Address() + " 20261214_090000", first.Ip()), failure);
  TRigStream s;
  ASSERT_NO_FATAL_FAILURE(ExpectHourServed(second, s, "20261214_100000", hour10));
  EXPECT_TRUE(Eventually([&] { return PlatformFileExists(root + std::string(StoreCurrentPrefix) + "20261214_110100.dat"); }));
  std::filesystem::remove(blocked);
  test::StepSeconds(1);  // within the retry time the peer would be told the last failure
  TRigStream f;
  ExpectHourServed(first, f, "20261214_090000", hour9);
}

// Storage switched on whose start failed (here a file where a directory belongs) tells a peer
// asking for an hour why, and starts at a request after the retry time once the cause is gone:
// the hour an earlier run left in minute files is served whole without waiting for a report.
TEST_F(TcpServerTest, AStoreThatCouldNotStartTellsWhyAndServesTheHourOnceItCan) {
  test::TClockGuard restore;
  test::SetUtc(2026, 12, 14, 11, 0, 10);
  const std::string root = server->StorePath();
  ASSERT_TRUE(server->StopServer());
  std::filesystem::create_directories(root);
  uint32_t id = 100;
  const std::string hour = test::WriteLeftMinutes(root, EncodeDateTime({2026, 12, 14, 10, 0, 0, 0}), 10, 15, id, nullptr, 20);
  const std::string blocker = root + std::string(StoreArchivePrefix);
  std::ofstream(blocker) << "";
  server->SetStorageEnabled(true);
  ASSERT_TRUE(server->StartServer(port));
  TRigDataListener l;
  EXPECT_EQ(Ask("ARCHIVE " + l.Address() + " 20261214_100000"),
            "ERR sending archive data failed: storage could not start: directory MeasuringData_Archive\\ not created");
  EXPECT_EQ(server->LastErrorText(),
            "TCP-Server-Archiv failed on path " + root + ": directory MeasuringData_Archive\\ not created");
  std::filesystem::remove(blocker);
  test::StepSeconds(1);
  TRigStream s;
  ASSERT_NO_FATAL_FAILURE(ExpectHourServed(l, s, "20261214_100000", hour));
  EXPECT_TRUE(s.Idle());
  EXPECT_EQ(server->LastErrorText(), "");
}

// A store whose lock another program holds when the server starts is not taken from it: the
// application learns why through the server's error and a peer asking for an hour is told why;
// once that program has ended, leaving its lock file behind, the report path starts the store,
// which serves the hour that program left in minute files.
TEST_F(TcpServerTest, AStoreHeldByAnotherProgramTellsWhyAndStartsOnceItIsLetGo) {
  test::TClockGuard restore;
  test::SetUtc(2026, 12, 14, 11, 0, 10);
  const std::string root = server->StorePath();
  ASSERT_TRUE(server->StopServer());
  std::filesystem::create_directories(root);
  uint32_t id = 1;
  const std::string hour = test::WriteLeftMinutes(root, EncodeDateTime({2026, 12, 14, 10, 0, 0, 0}), 0, 60, id, nullptr, 20);
  const std::string lock = root + std::string(StoreLockFileName);
  std::ofstream(lock) << "/usr/bin/another-program";
  // The other program's hold: an open file description of its own with the lock on it.
  const int holder = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  server->SetStorageEnabled(true);
  ASSERT_TRUE(server->StartServer(port));
  EXPECT_EQ(server->LastErrorText(), "TCP-Server-Archiv failed on path " + root + ": the store is used by another program");
  TRigDataListener l;
  EXPECT_EQ(Ask("ARCHIVE " + l.Address() + " 20261214_100000"),
            "ERR sending archive data failed: storage could not start: the store is used by another program");
  EXPECT_EQ(test::ReadFile(lock), "/usr/bin/another-program");
  ::close(holder);
  test::StepSeconds(1);
  server->StoreArchive(test::Item(9999, 20));  // a report of the running hour
  EXPECT_EQ(test::ReadFile(lock), GetProgramPath());
  EXPECT_EQ(server->LastErrorText(), "");
  TRigStream s;
  ASSERT_NO_FATAL_FAILURE(ExpectHourServed(l, s, "20261214_100000", hour));
  EXPECT_TRUE(s.Idle());
}

std::atomic<bool> GStoreWritesFail{false};
bool StoreWritesFail(TFileStep step, int, const void*, size_t) { return step != TFileStep::Write || !GStoreWritesFail; }

// The server's error speaks of the store it runs now: a store's failure to start goes once the
// store of a later start has started, and a clean stop that cannot write the running minute (a
// full disk) still stops, naming and counting the loss, until a later store has started.
TEST_F(TcpServerTest, TheServerErrorFollowsTheStoreOfEachStartAndNamesALossAtTheStop) {
  test::TClockGuard restore;
  test::SetUtc(2026, 12, 14, 10, 0, 10);
  const std::string root = server->StorePath();
  ASSERT_TRUE(server->StopServer());
  std::filesystem::create_directories(root);
  const std::string lock = root + std::string(StoreLockFileName);
  std::ofstream(lock) << "/usr/bin/another-program";
  const int holder = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  server->SetStorageEnabled(true);
  ASSERT_TRUE(server->StartServer(port));
  EXPECT_EQ(server->LastErrorText(), "TCP-Server-Archiv failed on path " + root + ": the store is used by another program");
  ASSERT_TRUE(server->StopServer());
  ::close(holder);
  ASSERT_TRUE(server->StartServer(port));
  EXPECT_EQ(server->LastErrorText(), "");

  for (uint32_t id = 1; id <= 3; ++id) server->StoreArchive(test::Item(id, 20));
  GStoreWritesFail = true;
  SetFileStepHook(&StoreWritesFail);
  EXPECT_TRUE(server->StopServer());
  SetFileStepHook(nullptr);
  GStoreWritesFail = false;
  EXPECT_EQ(server->LastErrorText(), "TCP-Server-Archiv dropped data on path " + root +
                                         ": the running minute not saved at shutdown: MeasuringData_Current\\"
                                         "20261214_100000.dat Input/output error (5): 1 record dropped, 1 in all");
  EXPECT_EQ(server->LastErrorCode(), QV_WriteError);
  ASSERT_TRUE(server->StartServer(port));
  EXPECT_EQ(server->LastErrorText(), "");
}

// A server with storage off on a store root it can read but not write (a read-only mount,
// another user's directory) serves the hours merged there whole, with the normal end, and
// names for an hour left in minute files why it cannot merge it; the application is told of no
// failed start, as storage is off.
TEST_F(TcpServerTest, AServerWithStorageOffServesWhatItCanReadOnARootItCannotWrite) {
  test::TClockGuard restore;
  test::SetUtc(2026, 12, 14, 11, 0, 10);
  server.reset();
  const std::string root = dir.Path();
  const struct {
    test::TUnwritableRoot how;
    std::string why;
  } cases[] = {{test::TUnwritableRoot::ReadOnlyMount, "Read-only file system (30)"},
               {test::TUnwritableRoot::AnotherUsersDirectory, "Permission denied (13)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(test::UnwritableRootName(c.how));
    // The store's directory is named after the port: one is chosen before the root is made
    // unwritable (another program may take it meanwhile: then it is chosen again).
    std::string store, hour9;
    uint16_t p = 0;
    test::TNamespaceResult result;
    for (int attempt = 0; attempt < 5; ++attempt) {
      p = FreePort();
      store = root + "/" + std::to_string(p) + "/";
      std::filesystem::create_directories(store);
      hour9.clear();
      std::string bytes;
      const TDateTime nine = EncodeDateTime({2026, 12, 14, 9, 0, 0, 0});
      uint32_t id = 1;
      for (int m = 0; m < 40; ++m) {  // 2,400 items
        std::string items;
        for (int k = 0; k < 60; ++k) items += test::Item(id++, 20);
        AppendArchiveBlock(bytes, nine + m / 1440.0, nine + (m + 1) / 1440.0, items);
        hour9 += items;
      }
      std::ofstream(store + std::string(StoreArchivePrefix) + "20261214_090000.dat", std::ios::binary) << bytes;
      test::WriteLeftMinutes(store, nine + 1.0 / 24, 10, 15, id, nullptr, 20);
      bool taken = false;
      result = test::RunOnUnwritableRoot(root, c.how, [&]() -> std::string {
        server = std::make_unique<TQV_TcpServer>(-1);
        std::string answer;
        server->SetArchivePath(answer, root);
        if (!server->StartServer(p)) {
          taken = true;
          return "port taken";
        }
        port = server->BoundPort();
        TRigDataListener l, m("127.0.0.2");
        TRigStream s;
        ExpectHourServed(l, s, "20261214_090000", hour9);
        if (!s.Idle()) return "more than the hour sent";
        const std::string refused = Ask("ARCHIVE " + m.Address() + " 20261214_100000", m.Ip());
        if (refused != "ERR sending archive data failed: the hour is not merged, and the store's root cannot be "
                       "written here: " + c.why)
          return "hour 10 answered: " + refused;
        if (!server->LastErrorText().empty()) return "server error: " + server->LastErrorText();
        server.reset();
        return ::testing::Test::HasFailure() ? "failed in the child" : "";
      });
      if (!taken && result.failure != "port taken") break;
      std::filesystem::remove_all(store);
    }
    if (!result.available) {
      std::printf("[ SKIPPED  ] %s: cannot be set up here\n", test::UnwritableRootName(c.how));
      continue;
    }
    EXPECT_EQ(result.failure, "");
    std::filesystem::remove_all(store);
  }
}

// A server with storage off that has served an hour keeps no other server from storing into
// the same store directory (reached through a link): that one starts its store, and stops
// first with every report it was given on disk.
TEST_F(TcpServerTest, AServerWithStorageOffThatServedAnHourKeepsNoOtherServerFromStoring) {
  test::TClockGuard restore;
  test::SetUtc(2026, 12, 14, 10, 0, 20);
  const std::string store = server->StorePath();
  std::filesystem::create_directories(store);
  std::string hour9, bytes;
  const TDateTime nine = EncodeDateTime({2026, 12, 14, 9, 0, 0, 0});
  uint32_t id = 1;
  for (int m = 0; m < 3; ++m) {
    std::string items;
    for (int k = 0; k < 20; ++k) items += test::Item(id++, 20);
    AppendArchiveBlock(bytes, nine + m / 1440.0, nine + (m + 1) / 1440.0, items);
    hour9 += items;
  }
  std::ofstream(store + std::string(StoreArchivePrefix) + "20261214_090000.dat", std::ios::binary) << bytes;
  TRigDataListener l;
  TRigStream s;
  ASSERT_NO_FATAL_FAILURE(ExpectHourServed(l, s, "20261214_090000", hour9));
  EXPECT_FALSE(PlatformFileExists(store + std::string(StoreLockFileName)));

  test::TTempDir other("qv_tcpserver_other");
  std::unique_ptr<TQV_TcpServer> storing;
  ASSERT_NO_FATAL_FAILURE(StartStoringBeside(other, storing));
  EXPECT_EQ(storing->LastErrorText(), "");
  std::vector<uint32_t> fed;
  for (; NowUTC() < EncodeDateTime({2026, 12, 14, 10, 3, 0, 0}); test::StepSeconds(10)) {
    storing->StoreArchive(test::Item(id, 20));
    fed.push_back(id++);
  }
  ASSERT_TRUE(storing->StopServer());  // the storing server stops first
  EXPECT_EQ(storing->LastErrorText(), "");
  const auto found = test::FindItems(store);
  EXPECT_FALSE(found.damaged);
  EXPECT_EQ(std::vector<uint32_t>(found.ids.begin() + static_cast<std::ptrdiff_t>(hour9.size() / 20), found.ids.end()), fed);
}

// A server with storage off beside one that stores serves an ended hour that the storing one
// has merged whole, while that one holds the store and has written nothing of a later hour:
// because it fell idle after the first report of the next hour, or because it was restarted
// after the hour and stores nothing yet.
TEST_F(TcpServerTest, AServerWithStorageOffServesAMergedHourBesideAnIdleOrRestartedStoringServer) {
  test::TClockGuard restore;
  test::SetUtc(2026, 12, 14, 10, 0, 20);
  std::filesystem::create_directories(server->StorePath());
  test::TTempDir other("qv_tcpserver_other");
  std::unique_ptr<TQV_TcpServer> storing;
  ASSERT_NO_FATAL_FAILURE(StartStoringBeside(other, storing));
  const uint16_t storingPort = storing->BoundPort();
  uint32_t id = 1;
  const auto feedUntil = [&](const TDateTime end, std::string& items) {
    for (; NowUTC() < end; test::StepSeconds(10)) {
      items += test::Item(id, 20);
      storing->StoreArchive(test::Item(id++, 20));
    }
  };
  // 10:00:20 .. 11:00:00: the report at 11:00:00 is the last of hour 10, which it merges.
  std::string hour10, hour11;
  feedUntil(EncodeDateTime({2026, 12, 14, 11, 0, 5, 0}), hour10);
  ASSERT_TRUE(storing->FlushStore(20000));
  for (const int second : {35, 65}) {
    SCOPED_TRACE("idle, asked " + std::to_string(second) + " s after the hour");
    test::SetUtc(2026, 12, 14, 11, second / 60, second % 60);
    TRigDataListener l;
    TRigStream s;
    ASSERT_NO_FATAL_FAILURE(ExpectHourServed(l, s, "20261214_100000", hour10));
  }
  // Stopped within hour 11, which it leaves in minute files beside a snapshot, and started again
  // after it: the restart merges the hour and then stores nothing.
  feedUntil(EncodeDateTime({2026, 12, 14, 11, 30, 0, 0}), hour11);
  ASSERT_TRUE(storing->StopServer());
  test::SetUtc(2026, 12, 14, 12, 4, 10);
  ASSERT_TRUE(storing->StartServer(storingPort));
  ASSERT_TRUE(storing->FlushStore(20000));
  test::SetUtc(2026, 12, 14, 12, 4, 30);
  TRigDataListener l;
  TRigStream s;
  ASSERT_NO_FATAL_FAILURE(ExpectHourServed(l, s, "20261214_110000", hour11));
  ASSERT_TRUE(storing->StopServer());
  EXPECT_EQ(storing->LastErrorText(), "");
}

std::atomic<uint64_t> GFailingDev{0}, GFailingIno{0};
std::atomic<int> GReadsBeforeFailure{0};
// Reads of one file succeed GReadsBeforeFailure times, then fail as a failing disk's do.
bool ReadsFailPartway(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_dev != GFailingDev.load() || st.st_ino != GFailingIno.load()) return true;
  return GReadsBeforeFailure.fetch_sub(1) > 0;
}

// An hour whose file fails to read partway (a failing disk) is refused with the failure and
// nothing of it sent: a receiver that asks again gets the hour once, whole, never its first part
// twice.
TEST_F(TcpServerTest, AnHourThatFailsToReadPartwayIsRefusedWithNothingOfItSent) {
  std::string hour, items;
  const TDateTime ten = EncodeDateTime({2026, 12, 14, 10, 0, 0, 0});
  for (int m = 0; m < 20; ++m) {
    const std::string data = test::Item(static_cast<uint32_t>(m + 1), 20);
    AppendArchiveBlock(hour, ten + m / 1440.0, ten + (m + 1) / 1440.0, data);
    items += data;
  }
  WriteHour(hour);
  struct stat st {};
  ASSERT_EQ(::stat((server->StorePath() + std::string(StoreArchivePrefix) + "20261214_100000.dat").c_str(), &st), 0);
  GFailingDev = st.st_dev;
  GFailingIno = st.st_ino;
  GReadsBeforeFailure = 20;  // a header and its data per record: ten records, then a failure
  SetFileReadHook(&ReadsFailPartway);
  TRigDataListener l;
  TRigStream s;
  ASSERT_EQ(Ask("ARCHIVE " + l.Address() + " 20261214_100000", l.Ip()), "OK");
  ASSERT_TRUE(l.AcceptAuthenticated(s, kAuth));
  const std::string answer = Ask("GETDATA " + l.Address() + " 20261214_100000", l.Ip());
  SetFileReadHook(nullptr);
  EXPECT_EQ(answer.rfind("ERR sending archive data failed: record header unreadable at offset 400 of "
                         "MeasuringData_Archive\\20261214_100000.dat",
                         0),
            0u)
      << answer;
  EXPECT_TRUE(s.Idle()) << "part of the hour sent";
  ASSERT_EQ(Ask("GETDATA " + l.Address() + " 20261214_100000", l.Ip()), "OK");
  std::string got, header, data;
  while (got.size() < items.size()) {
    TArchiveBlockHeader h;
    if (!s.ReadBytes(ArchiveBlockHeaderSize, header) ||
        !DecodeArchiveBlockHeader(reinterpret_cast<const uint8_t*>(header.data()), h) ||
        !s.ReadBytes(static_cast<size_t>(h.Length), data))
      break;
    got += data;
  }
  EXPECT_TRUE(got == items) << got.size() << " of " << items.size() << " bytes";
  EXPECT_TRUE(s.Idle());
}

TEST_F(TcpServerTest, WithoutAStoreArchiveRequestsAreRefused) {
  // No archive path and no usable HOME: the server runs without archive.
  server.reset();
  const char* home = std::getenv("HOME");
  const std::string savedHome = home ? home : "";
  ::setenv("HOME", "relative", 1);
  server = std::make_unique<TQV_TcpServer>(-1);
  const bool started = server->StartServer(0);
  if (home) ::setenv("HOME", savedHome.c_str(), 1);
  else ::unsetenv("HOME");
  ASSERT_TRUE(started);
  port = server->BoundPort();
  EXPECT_EQ(server->StorePath(), "");
  TRigDataListener l;
  EXPECT_EQ(Ask("ARCHIVE " + l.Address() + " 20261214_100000"), "ERR no archive");
  EXPECT_EQ(Ask("GETDATA " + l.Address() + " 20261214_100000"), "ERR no archive");
}

// ----- application data ---------------------------------------------------------------------------

TEST_F(TcpServerTest, AppDataIsQueuedUpToItsLimitOrAnsweredByTheHandler) {
  TRigDataListener l;
  TRigStream s;
  Connect(l, s);
  for (int i = 0; i < 101; ++i) ASSERT_EQ(Ask("APPDATA " + l.Address() + " text " + std::to_string(i)), "OK");
  EXPECT_EQ(Ask("APPDATA " + l.Address() + " one too many"), "ERR: Too many strings");
  EXPECT_EQ(server->GetAppData(), "text 0");
  EXPECT_EQ(server->GetAppData(), "text 1");

  struct Seen {
    std::string text;
    const char* answer;
    int32_t result;
  } seen{"", "", 1};
  server->SetOnAppData(
      [](void* data, const char* text, char* answer) -> int32_t {
        auto* s = static_cast<Seen*>(data);
        s->text = text;
        std::strcpy(answer, s->answer);
        return s->result;
      },
      &seen);
  EXPECT_EQ(Ask("APPDATA " + l.Address() + " for the handler"), "ERR: Unknown client: " + l.Address());
  EXPECT_EQ(seen.text, "for the handler");
  seen.answer = "first line\r\nsecond line";
  EXPECT_EQ(Ask("APPDATA " + l.Address() + " x"), "first line");
  seen.result = 0;  // not handled: the default queues it (the queue has room again)
  EXPECT_EQ(Ask("APPDATA " + l.Address() + " queued too"), "OK");
  server->SetOnAppData(nullptr, nullptr);
  for (int i = 2; i < 101; ++i) EXPECT_EQ(server->GetAppData(), "text " + std::to_string(i));
  EXPECT_EQ(server->GetAppData(), "queued too");
  EXPECT_EQ(server->GetAppData(), "");
}

// A receiver that closes right after it opened: closing already, its data server drops the
// server's data connection as it comes, and the server may drop the client before the DISCONN
// arrives. The DISCONN is still "OK", and the close leaves no error.
TEST_F(TcpServerTest, AReceiverClosingRightAfterOpeningIsToldItsDataStopped) {
  for (int round = 0; round < 30; ++round) {
    TQV_TcpReceiver receiver(-1, "127.0.0.1", port, [](const std::string*) {});
    ASSERT_TRUE(receiver.Open("", false, "", false, "")) << receiver.ErrorText();
    receiver.ClosePort();
    EXPECT_EQ(receiver.ErrorCode(), QV_No_Err) << round << ": " << receiver.ErrorText();
  }
}

// ----- descriptors --------------------------------------------------------------------------------

// The CPU time (ns) of the calling thread.
int64_t OwnCpuNs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * int64_t{1000000000} + t.tv_nsec;
}

// The CPU time (ns) of the process's other threads, as the scheduler counts it, from files
// opened while descriptors are still to be had: opened by OpenOtherThreadsCpu, read by
// OtherThreadsCpuNs (again and again), closed by the caller.
std::vector<int> OpenOtherThreadsCpu() {
  std::vector<int> fds;
  const std::string self = std::to_string(::syscall(SYS_gettid));
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task"))
    if (t.path().filename() != self) fds.push_back(::open((t.path() / "schedstat").c_str(), O_RDONLY | O_CLOEXEC));
  return fds;
}

int64_t OtherThreadsCpuNs(const std::vector<int>& fds) {
  int64_t sum = 0;
  for (int fd : fds) {
    char b[128];
    const ssize_t n = fd < 0 ? -1 : ::pread(fd, b, sizeof b - 1, 0);
    if (n <= 0) continue;
    b[n] = '\0';
    sum += std::strtoll(b, nullptr, 10);
  }
  return sum;
}

int64_t WallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Out of descriptors with connections waiting to be accepted, the listener waits for some to
// come free instead of trying again at once; it takes the waiting connections once they have,
// and it still stops at once. The server runs in a child whose descriptors are all taken; the
// CPU its listener uses is measured against what a spinning thread gets there at the time.
TEST(TcpServerDescriptors, AListenerOutOfDescriptorsWaitsForThemThenTakesWhatWaited) {
  test::TTempDir dir{"qv_tcpfds"};
  ASSERT_TRUE(dir.Ok());
  int up[2], down[2];
  ASSERT_EQ(::pipe2(up, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(down, O_CLOEXEC), 0);
  // Forked before this process starts a thread: the child starts its own.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    int code = 3;
    {
      auto server = std::make_unique<TQV_TcpServer>(-1);
      std::string answer;
      server->SetArchivePath(answer, dir.Path());
      const uint16_t port = server->StartServer(0) ? server->BoundPort() : 0;
      const std::vector<int> others = OpenOtherThreadsCpu();
      size_t open = 0;
      for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = open + 8;
      ::setrlimit(RLIMIT_NOFILE, &limit);
      std::vector<int> fillers;
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
      (void)!::write(up[1], &port, sizeof port);
      char step = 0;
      (void)!::read(down[0], &step, 1);  // the parent's connections wait to be accepted
      // What a thread that spins gets of a core here and now ...
      int64_t wall = WallNs(), cpu = OwnCpuNs();
      while (WallNs() - wall < 200000000) {
      }
      const double spinning = static_cast<double>(OwnCpuNs() - cpu) / static_cast<double>(WallNs() - wall);
      // ... and what the listener takes while this thread waits.
      wall = WallNs();
      cpu = OtherThreadsCpuNs(others);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const double listener = static_cast<double>(OtherThreadsCpuNs(others) - cpu) / static_cast<double>(WallNs() - wall);
      for (int fd : fillers) ::close(fd);
      for (int fd : others) ::close(fd);
      const std::string report = "spinning thread " + std::to_string(spinning) + ", listener " + std::to_string(listener);
      if (std::none_of(others.begin(), others.end(), [](int fd) { return fd >= 0; }))
        code = 4;  // the scheduler's counts cannot be read here
      else
        code = listener < spinning / 4 ? 0 : 2;
      (void)!::read(down[0], &step, 1);  // the parent has its answers
      server.reset();
      (void)!::write(up[1], report.data(), report.size());
    }
    ::_exit(code);
  }
  ::close(up[1]);
  ::close(down[0]);
  std::string report;
  const auto finish = [&] {
    ::close(down[1]);
    char buffer[256];
    ssize_t n;
    while ((n = ::read(up[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<size_t>(n));
    ::close(up[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  uint16_t port = 0;
  if (!rig::WaitReadable(up[0], rig::RigNowMs() + 60000) || ::read(up[0], &port, sizeof port) != sizeof port || port == 0) {
    ADD_FAILURE() << "the child's server did not start";
    finish();
    return;
  }
  std::vector<std::unique_ptr<TRigStream>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<TRigStream>(rig::ConnectTcp("127.0.0.1", port)));
    const std::string request = "TRYBABY 127.0.0.1:1\r\n";
    EXPECT_EQ(::send(waiting.back()->Fd(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  (void)!::write(down[1], "w", 1);
  for (auto& w : waiting) {
    std::string answer;
    EXPECT_TRUE(w->ReadLine(answer, 60000));
    EXPECT_EQ(answer, "Unknown client: 127.0.0.1:1");
  }
  EXPECT_EQ(finish(), 0) << report;
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Archive items by the archive rule: one length byte, then at most 255 report bytes.
TEST(ArchiveItems, TheRuleKeepsSplitsRewritesOrLeavesOut) {
  using test::Bytes;
  const auto item = [](const std::string& report) { return std::string(1, static_cast<char>(report.size())) + report; };
  std::string packed300(3, '\0');
  packed300[0] = static_cast<char>(0xF2);  // three parts
  packed300[1] = 0x01;
  packed300[2] = 0x00;
  for (int i = 0; i < 297; ++i) packed300.push_back(static_cast<char>(i / 99));  // 3 parts of 99 bytes
  std::string parts;
  for (int p = 0; p < 3; ++p) parts += item(Bytes({0x01, 0x00}) + std::string(99, static_cast<char>(p)));
  const struct {
    const char* name;
    std::string report;
    TArchiveVerdict verdict;
    std::string items;
  } cases[] = {
      {"measurement", Bytes({0x09, 0x00, 1, 2, 3}), TArchiveVerdict::Stored, item(Bytes({0x09, 0x00, 1, 2, 3}))},
      {"measurement, bit 15 set", Bytes({0x89, 0x00, 1}), TArchiveVerdict::Stored, item(Bytes({0x89, 0x00, 1}))},
      {"second stamp", Bytes({0x70, 0x15, 0, 0, 0, 7}), TArchiveVerdict::Stored, item(Bytes({0x70, 0x15, 0, 0, 0, 7}))},
      {"tenth stamp 1230", Bytes({0x70, 0x16, 0, 0, 0x04, 0xCE}), TArchiveVerdict::Stored,
       item(Bytes({0x70, 0x15, 0, 0, 0, 123}))},
      {"tenth stamp 1231", Bytes({0x70, 0x16, 0, 0, 0x04, 0xCF}), TArchiveVerdict::NotKept, ""},
      {"version", Bytes({0x70, 0x01, 'v'}), TArchiveVerdict::NotKept, ""},
      {"HTB", Bytes({0x79, 0x00, 1}), TArchiveVerdict::Stored, item(Bytes({0x79, 0x00, 1}))},
      {"7EFF", Bytes({0x7E, 0xFF, 1}), TArchiveVerdict::NotKept, ""},
      {"7F22", Bytes({0x7F, 0x22, 'x'}), TArchiveVerdict::Stored, item(Bytes({0x7F, 0x22, 'x'}))},
      {"long message", Bytes({0x7F, 0x22}) + std::string(254, 'x'), TArchiveVerdict::TooLong, ""},
      {"255 bytes", Bytes({0x7F, 0x22}) + std::string(253, 'x'), TArchiveVerdict::Stored,
       item(Bytes({0x7F, 0x22}) + std::string(253, 'x'))},
      {"packed block over 255", packed300, TArchiveVerdict::Stored, parts},
      {"one byte", Bytes({0x09}), TArchiveVerdict::NotKept, ""},
  };
  for (const auto& c : cases) {
    std::string items = "old";
    EXPECT_EQ(BuildArchiveItems(c.report, items), c.verdict) << c.name;
    EXPECT_EQ(items, c.items) << c.name;
  }
}

}  // namespace
}  // namespace qv
