/*
 * Tests the ping helper in four ways: rounding a millisecond timeout to whole seconds, the ping
 * program's arguments and outcomes, a TCP connect fallback when that program gives no answer
 * either way, and rejection of host text that isn't a dotted IPv4 address. The fixture writes a
 * shell script in place of ping that logs each argument in brackets, and pairs it with a loopback
 * port that either accepts or refuses.
 */
#include "network/PingUtils.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "TestSupport.h"

namespace qv {
namespace {

TEST(PingUtilsTest, SecondsRoundHalfToEvenAndAtLeastOne) {
  const struct {
    uint32_t ms, seconds;
  } cases[] = {{0, 1}, {400, 1}, {500, 1}, {999, 1}, {1500, 2}, {2500, 2}, {2501, 3}, {3500, 4}};
  for (const auto& c : cases) EXPECT_EQ(PingSeconds(c.ms), c.seconds) << c.ms;
}

// A listening port on 127.0.0.1 (accepting) or a port known to be closed (refusing).
uint16_t LoopbackPort(bool listen, int& fd) {
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind takes a free port, which getsockname reads back. Closing without
  // listen leaves a port that refuses connections.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (listen) {
    ::listen(fd, 4);
  } else {
    ::close(fd);
    fd = -1;
  }
  return ntohs(a.sin_port);
}

class PingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(FDir.Ok()); }
  void TearDown() override {
    if (FListenFd >= 0) ::close(FListenFd);
  }
  // A fake ping program that records its arguments and behaves as told.
  TPingTools Tools(const std::string& body, bool listening) {
    const std::string path = FDir.File("ping");
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > " << FDir.File("args") << "\n"
                        << body << "\n";
    ::chmod(path.c_str(), 0755);
    TPingTools t;
    // The first candidate does not exist, so the script only runs if Ping moves past it.
    t.Ping = {FDir.File("missing"), path};
    t.FallbackPort = LoopbackPort(listening, FListenFd);
    return t;
  }
  test::TTempDir FDir{"qv_ping"};
  int FListenFd = -1;
};

TEST_F(PingTest, ProgramOutcomesAndArguments) {
  const struct {
    const char* body;
    bool listening;  // the fallback port accepts: a fallback would make the result true
    bool result;
    const char* reply;
  } cases[] = {
      {"echo 'PING 127.0.0.9'; echo '64 bytes from 127.0.0.9: time=0.1 ms'; exit 0", true, true,
       "64 bytes from 127.0.0.9: time=0.1 ms"},
      {"echo 'PING 127.0.0.9'; exit 0", true, false, ""},        // one line only
      {"echo 'PING 127.0.0.9'; echo; exit 0", true, false, ""},  // empty second line
      {"echo 'PING'; echo 'no answer'; exit 1", true, false, ""},  // status 1: decided, no fallback
  };
  for (const auto& c : cases) {
    std::string reply = "old";
    // The padded host reaches the script trimmed, and 1500 ms becomes the "-W 2" seen in the args
    // check.
    EXPECT_EQ(Ping(" 127.0.0.9 ", 1500, reply, Tools(c.body, c.listening)), c.result) << c.body;
    EXPECT_EQ(reply, c.reply) << c.body;
    EXPECT_EQ(test::ReadFile(FDir.File("args")), "[-c]\n[1]\n[-W]\n[2]\n[127.0.0.9]\n");
    // Closed here so the next Tools call opens a fresh listener.
    if (FListenFd >= 0) ::close(FListenFd);
    FListenFd = -1;
  }
}

TEST_F(PingTest, UndecidedProgramFallsBackToATcpConnect) {
  std::string reply;
  // Status 2 counts as neither success nor failure, so Ping connects to the fallback port instead.
  EXPECT_TRUE(Ping("127.0.0.1", 500, reply, Tools("exit 2", true)));
  EXPECT_NE(reply.find("accepted"), std::string::npos) << reply;
  ::close(FListenFd);
  FListenFd = -1;
  // Death by signal is also undecided, and a refused connect still shows the host answered.
  EXPECT_TRUE(Ping("127.0.0.1", 500, reply, Tools("kill -9 $$", false)));
  EXPECT_NE(reply.find("refused, host reachable"), std::string::npos) << reply;

  // With no ping program at all, only the fallback decides.
  TPingTools none;
  none.Ping = {FDir.File("nothing-here")};
  none.FallbackPort = LoopbackPort(true, FListenFd);
  EXPECT_TRUE(Ping("127.0.0.1", 500, reply, none));
}

TEST_F(PingTest, OnlyIPv4TextsAreTried) {
  // Includes names, shell text, option-like text and an out-of-range octet.
  for (const char* host : {"", "localhost", "127.0.0.1; rm -rf /", "-c 5", "127.0.0.256"}) {
    std::string reply;
    EXPECT_FALSE(Ping(host, 500, reply, Tools("exit 0", true))) << host;
    EXPECT_FALSE(test::ReadFile(FDir.File("args")).size()) << host;  // nothing ran
  }
}

}  // namespace
}  // namespace qv
