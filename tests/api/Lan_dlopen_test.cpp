// LAN instruments through the built library: the emulator runs in this process on 127.0.0.N.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ApiClient.h"
#include "TestSupport.h"
#include "rigs/LanEmulator.h"

namespace {

using qv::rig::LanEmulator;

std::string LibraryPath() { return std::string(QV_BINARY_DIR) + "/lib/libqv_linux_aarch64.so"; }

class LanApi : public ::testing::TestWithParam<LanEmulator::Generation> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(emu.Start());
    emu.SetIntervalMs(20);
  }
  // Lines other than the empty report, polled every 10 ms.
  std::vector<std::string> Fetch(int32_t id, size_t count) {
    std::vector<std::string> lines;
    char buffer[1024];
    for (int polls = 0; lines.size() < count && polls < 1000; ++polls) {
      const int32_t r = api->GetReport(id, buffer);
      EXPECT_EQ(r, 1) << buffer;
      if (r != 1) break;
      if (buffer[0] == '\0' || std::strcmp(buffer, "7000;") == 0) {
        usleep(10000);
        continue;
      }
      lines.emplace_back(buffer);
    }
    return lines;
  }
  LanEmulator emu{GetParam()};
  std::unique_ptr<ApiClient> api = std::make_unique<ApiClient>(LibraryPath());
};

// Left out under ThreadSanitizer and under qemu: there the instrument's answers arrive so late
// that the second login can be held behind a command still awaiting its answer, and is then
// queued (answered 1) instead of refused; the order of this test assumes those answers have come.
// (The hardware-feature request at opening is waited for below.)
TEST_P(LanApi, OpensDeliversTakesCommandsAndLoginAndClosesRealtimeNoTsan) {
  const int32_t id = api->CreateMultiSource();
  auto setPeer = api->Get<int32_t (*)(int32_t, char*)>("Multi_SetServerIPforPeer");
  char peer[1024] = "127.0.0.1";
  ASSERT_EQ(setPeer(id, peer), 1);
  std::string text;
  ASSERT_EQ(api->Open(id, emu.Ip(), text), 1) << text;
  // The announced address is the one set for the peer.
  const auto requests = emu.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().substr(8, 4), std::string("\x7F\x00\x00\x01", 4));

  // An ESP instrument is asked for its hardware feature first, and that request awaits its answer:
  // the logins below must not meet it still pending, or they would be queued behind it.
  if (GetParam() == LanEmulator::Generation::ESP) {
    auto hardFeature = api->Get<int32_t (*)(int32_t)>("Multi_GetHardFeature");
    for (int polls = 0; hardFeature(id) != 0x1234 && polls < 2000; ++polls) usleep(10000);
    ASSERT_EQ(hardFeature(id), 0x1234);
  }
  const auto lines = Fetch(id, 3);
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_NE(line.rfind("7F", 0), 0u) << line;  // no error lines

  // The login first: a command that awaits its answer (as 0x24 does on ESP) holds later ones.
  auto login = api->Get<int32_t (*)(int32_t, int32_t, char*)>("Multi_RemoteLogin");
  char loginText[1024] = {};
  EXPECT_EQ(login(id, 1234, loginText), 1) << loginText;
  emu.SetLogin("no such!");  // every login refused from here on
  EXPECT_NE(login(id, 1234, loginText), 1);
  EXPECT_NE(std::string(loginText).find("Login failed: invalid password"), std::string::npos) << loginText;

  auto send = api->Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand");
  char command[1024] = {0x24};
  EXPECT_EQ(send(id, command, 1), 1) << command;
  EXPECT_TRUE(emu.WaitRequests(emu.Requests().size()));
  bool sent = false;
  for (const auto& r : emu.Requests()) sent |= r.size() >= 2 && r.compare(0, 3, "CMD") == 0 && r.back() == '\x24';
  EXPECT_TRUE(sent);

  api->CloseConnection(id);
  EXPECT_EQ(emu.CountRequests("DISCONN"), 1u);
  EXPECT_TRUE(emu.WaitDataConnected(false));
}

TEST_P(LanApi, UnloadWithALanSourceOpen) {
  const int32_t id = api->CreateMultiSource();
  std::string text;
  ASSERT_EQ(api->Open(id, emu.Ip() + ":0", text), 1) << text;
  ASSERT_FALSE(Fetch(id, 1).empty());
  api.reset();  // the library logs off and ends its threads on the way out
  EXPECT_EQ(emu.CountRequests("DISCONN"), 1u);
  EXPECT_TRUE(emu.WaitDataConnected(false));
}

// A child of fork() shares the parent's connection to the instrument: its exit must log nothing
// off and close nothing there. The parent goes on reading, and its own close is the one log-off.
TEST_P(LanApi, AForkedChildsExitLeavesTheParentsConnectionAlone) {
  const int32_t id = api->CreateMultiSource();
  std::string text;
  ASSERT_EQ(api->Open(id, emu.Ip(), text), 1) << text;
  ASSERT_FALSE(Fetch(id, 1).empty());
  EXPECT_EQ(ForkedChildExit(7), "");
  EXPECT_EQ(emu.CountRequests("DISCONN"), 0u);
  EXPECT_EQ(Fetch(id, 3).size(), 3u);
  api->CloseConnection(id);
  EXPECT_EQ(emu.CountRequests("DISCONN"), 1u);
}

// An instrument that drops its data connection: the library logs off and marks the connection
// closed. The next fetch hands that on once, as every fetch does a lost connection (its text,
// its result and an error line in the log); from then on the source has no connection. Both
// fetch exports, each with an opening of its own.
TEST_P(LanApi, ADroppedDataConnectionIsReportedOnceThenTheSourceIsClosed) {
  const qv::test::TTempDir scratch("qv_lan_drop");
  ASSERT_TRUE(scratch.Ok());
  const int32_t id = api->CreateMultiSource();
  auto setPath = api->Get<const char* (*)(int32_t, const char*)>("Multi_SetOutputPath");
  auto debug = api->Get<const char* (*)(int32_t, uint8_t, const char*)>("Multi_Debug");
  ASSERT_EQ(setPath(id, scratch.Path().c_str()), nullptr);
  const char* logName = debug(id, 1, "lan");
  ASSERT_NE(logName, nullptr);
  const std::string logFile = logName;

  // One fetch by either export: its result, and the text line or the text of an error record
  // (empty for an empty answer or any other record).
  auto fetch = [&](bool record, std::string& answer) {
    answer.clear();
    if (!record) {
      char buffer[1024] = {};
      const int32_t r = api->GetReport(id, buffer);
      if (std::strcmp(buffer, "7000;") != 0) answer = buffer;
      return r;
    }
    uint8_t bytes[512] = {};
    const int32_t r = api->GetReportStruct(id, bytes);
    int32_t length;
    std::memcpy(&length, bytes + 4, 4);
    if (bytes[0] == 1 && length > 0 && length <= 496) answer.assign(reinterpret_cast<const char*>(bytes + 16), length);
    return r;
  };
  for (const bool record : {false, true}) {
    SCOPED_TRACE(record ? "Multi_GetReportStruct" : "Multi_GetReport");
    // An instrument of its own: the stand-in sends its version message only once in its life.
    LanEmulator instrument{GetParam()};
    ASSERT_TRUE(instrument.Start());
    instrument.SetIntervalMs(20);
    std::string text;
    ASSERT_EQ(api->Open(id, instrument.Ip(), text), 1) << text;
    ASSERT_FALSE(Fetch(id, 1).empty());
    instrument.DropData();
    ASSERT_TRUE(instrument.WaitCount("DISCONN", 1));  // the library logs off at once

    std::string answer;
    int32_t r = 1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (r == 1 && std::chrono::steady_clock::now() < end) {
      r = fetch(record, answer);
      if (r == 1) usleep(5000);
    }
    EXPECT_EQ(r, 7) << answer;
    EXPECT_EQ(answer, "No connection to device. Port closed");
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(fetch(record, answer), 1);
      EXPECT_EQ(answer, "");
    }
    EXPECT_EQ(instrument.CountRequests("DISCONN"), 1u);  // closing the source sent no second one
  }
  debug(id, 0, nullptr);
  const std::string log = qv::test::ReadFile(logFile);
  // One error line per drop (the record fetch of a ColdFire source names its text road when a
  // read found the error).
  size_t lines = 0;
  for (size_t at = log.find(": Port closed because of DisconnectedError"); at != std::string::npos;
       at = log.find(": Port closed because of DisconnectedError", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << log;
  EXPECT_NE(log.find(".GetReport: Port closed because of DisconnectedError"), std::string::npos);
}

// Closing a source logs off once, in tools mode too, though the instrument refuses every
// log-off: neither the close's server stop nor the data connection's end sends another.
TEST_P(LanApi, ACloseLogsOffOnce) {
  const int32_t id = api->CreateMultiSource();
  for (const int32_t tools : {0, 1}) {
    SCOPED_TRACE(tools ? "tools mode" : "report mode");
    LanEmulator instrument{GetParam()};
    ASSERT_TRUE(instrument.Start());
    instrument.SetIntervalMs(20);
    char connection[1024] = {};
    instrument.Ip().copy(connection, sizeof connection - 1);
    ASSERT_EQ(api->OpenConnectionEx(id, connection, 0, tools), 1) << connection;
    ASSERT_TRUE(instrument.WaitDataConnected(true));
    instrument.Script("DISCONN", {"no", "no", "no"});
    api->CloseConnection(id);
    EXPECT_EQ(instrument.CountRequests("DISCONN"), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Generations, LanApi,
                         ::testing::Values(LanEmulator::Generation::ColdFire, LanEmulator::Generation::ESP),
                         [](const auto& info) {
                           return info.param == LanEmulator::Generation::ESP ? std::string("ESP") : std::string("ColdFire");
                         });

// A close while the opening waits for the answer to its log-on, the instrument granting the
// place only after the client went: nothing is logged off blind. The next opening asks the
// instrument about that log-on first and gives its place back once the instrument confirms it,
// so after four such closes a plain opening still finds a place, and holds just one.
TEST(LanApiPlaces, ClosedOpeningsWaitingForTheirLogOnLeaveNoPlaceTaken) {
  LanEmulator emu(LanEmulator::Generation::ESP);
  emu.SetPlaces(true);
  ASSERT_TRUE(emu.Start());
  emu.SetIntervalMs(20);
  auto api = std::make_unique<ApiClient>(LibraryPath());
  const int32_t id = api->CreateMultiSource();
  for (size_t round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    emu.HoldAgain();
    emu.Script("CONNECT", {LanEmulator::Hold});
    int32_t result = 1;
    std::string text;
    std::thread opener([&] { result = api->Open(id, emu.Ip(), text); });
    ASSERT_TRUE(emu.WaitCount("CONNECT", round + 1));
    api->CloseConnection(id);
    opener.join();
    EXPECT_NE(result, 1) << text;
    EXPECT_EQ(emu.CountRequests("DISCONN"), round);  // only the earlier rounds' places, confirmed
    emu.Release("ok");
    EXPECT_TRUE(qv::test::WaitUntil([&] { return emu.TakenPlaces() == std::vector<int>{1}; }));
  }
  std::string text;
  EXPECT_EQ(api->Open(id, emu.Ip(), text), 1) << text;
  EXPECT_EQ(emu.TakenPlaces(), std::vector<int>{1});
  EXPECT_EQ(emu.CountRequests("DISCONN"), 4u);
  api->CloseConnection(id);
}

// Openings that fail while the instrument is frozen, then the unload, then the thaw: of this
// process's log-ons only one was on the wire unanswered (each later opening first asks whether
// the instrument answers at all, and waits the answer time for it), so at most one place is taken
// by them after the thaw; the place of another user (a client of another process on this host)
// is kept. The freeze lasts shorter than the bound after which an unconfirmed log-on is given up
// (past it, the openings announce that log-on's data port again: see the slow-spell test of the
// network tests).
TEST(LanApiPlaces, FailedOpeningsDuringAFreezeThenTheUnloadLeaveAtMostOnePlaceTaken) {
  LanEmulator emu(LanEmulator::Generation::ESP);
  emu.SetPlaces(true);
  ASSERT_TRUE(emu.Start());
  emu.TakePlace(2, "127.0.0.1", 0xC002);
  emu.SetFrozen(true);
  {
    auto api = std::make_unique<ApiClient>(LibraryPath());
    const int32_t id = api->CreateMultiSource();
    for (int retry = 0; retry < 3; ++retry) {
      std::string text;
      EXPECT_NE(api->Open(id, emu.Ip(), text), 1) << text;
    }
  }
  emu.SetFrozen(false);
  // A request of the test's own is served after everything queued before it.
  const std::string sentinel = "TRYBABY " + std::string("\x7F\x00\x00\x09:\x00\x09", 7) + "\r\n";
  const int fd = qv::rig::BindTcp("127.0.0.1", 0, nullptr);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(1024);
  ::inet_pton(AF_INET, emu.Ip().c_str(), &to.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(::send(fd, sentinel.data(), sentinel.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sentinel.size()));
  char answer[16];
  EXPECT_GT(::recv(fd, answer, sizeof answer, 0), 0);
  ::close(fd);
  const auto taken = emu.TakenPlaces();
  EXPECT_LE(taken.size(), 2u);
  EXPECT_EQ(emu.PlacePort(2), 0xC002);
  EXPECT_EQ(emu.CountRequests("DISCONN"), 0u);
}

// Two copies of the library in one process (both file names loaded): copy A's log-on on a fixed
// data port goes unanswered and is remembered; copy B then opens a source on that port and holds
// a place under it. A's next opening asks nothing about that port and logs nothing off: B's data
// server is another party to A as another process's would be, so the place is B's.
TEST(LanApiPlaces, AnotherCopyOfTheLibraryServingTheDataPortKeepsItsPlace) {
  LanEmulator emu(LanEmulator::Generation::ESP);
  emu.SetPlaces(true);
  ASSERT_TRUE(emu.Start());
  emu.SetIntervalMs(20);
  uint16_t port = 0;
  const int probe = qv::rig::BindTcp("0.0.0.0", 0, &port);
  ASSERT_GE(probe, 0);
  ::close(probe);
  const std::string fixed = emu.Ip() + ":" + std::to_string(port);
  auto a = std::make_unique<ApiClient>(LibraryPath());
  auto b = std::make_unique<ApiClient>(std::string(QV_BINARY_DIR) + "/lib/libqv_linux_aarch64_cdecl.so");
  const int32_t first = a->CreateMultiSource();
  emu.Script("CONNECT", {LanEmulator::Silence});
  std::string text;
  EXPECT_NE(a->Open(first, fixed, text), 1) << text;

  const int32_t served = b->CreateMultiSource();
  ASSERT_EQ(b->Open(served, fixed, text), 1) << text;
  ASSERT_EQ(emu.TakenPlaces(), std::vector<int>{1});
  ASSERT_EQ(emu.PlacePort(1), port);

  const int32_t second = a->CreateMultiSource();
  EXPECT_EQ(a->Open(second, emu.Ip(), text), 1) << text;
  EXPECT_EQ(emu.CountRequests("TRYBABY"), 0u);
  EXPECT_EQ(emu.CountRequests("DISCONN"), 0u);
  EXPECT_EQ(emu.PlacePort(1), port);
  EXPECT_EQ(emu.TakenPlaces(), (std::vector<int>{1, 2}));
  a->CloseConnection(second);
  b->CloseConnection(served);
}

// A data port after a host name is checked as one after an address, before the name is looked
// up: a text that names no port is refused, where a number was cut to 16 bits (70000 became
// 4464) and letters ended in an exception. The name is none that the resolver tool would be
// run for, so that the ports that pass end in a name that is not found, with no look-up.
TEST(LanApiHostName, DataPortTexts) {
  ApiClient api(LibraryPath());
  const int32_t id = api.CreateMultiSource();
  const struct {
    const char* port;
    bool refused;
  } cases[] = {
      {"70000", true}, {"65536", true}, {"-1", true}, {"abc", true}, {"80x", true}, {"99999999999999999999", true},
      {"", false},     {"0", false},    {"1", false}, {"65535", false},
  };
  for (const auto& c : cases) {
    const std::string connection = std::string("HOST:/no_such_name") + (*c.port ? ":" : "") + c.port;
    std::string text;
    EXPECT_EQ(api.Open(id, connection, text), 0) << connection;
    EXPECT_EQ(text.rfind(c.refused ? "Invalid data port: " + connection : "Host name no_such_name not found", 0), 0u)
        << connection << ": " << text;
  }
}

// With the library's own time-outs: an instrument that stops (frozen, its sockets kept) makes
// the fetches answer the interruption text after 10 s; once it runs again, data lines follow
// without an error.
TEST(LanApiRecovery, FrozenInstrumentInterruptsAndResumes) {
  LanEmulator emu(LanEmulator::Generation::ESP);
  ASSERT_TRUE(emu.Start());
  emu.SetIntervalMs(20);
  emu.SetTimestampEvery(50);  // once a second: the source learns that data are due
  auto api = std::make_unique<ApiClient>(LibraryPath());
  const int32_t id = api->CreateMultiSource();
  std::string text;
  ASSERT_EQ(api->Open(id, emu.Ip(), text), 1) << text;
  char buffer[1024];
  auto isData = [&](int32_t r) { return r == 1 && buffer[0] != '\0' && std::strcmp(buffer, "7000;") != 0; };
  // Polls every 50 ms until the condition holds for an answer; false after 40 s.
  auto pollUntil = [&](const std::function<bool(int32_t)>& done) {
    for (int polls = 0; polls < 800; ++polls) {
      if (done(api->GetReport(id, buffer))) return true;
      usleep(50000);
    }
    return false;
  };
  // Until the first time stamp has come: from then on data are due.
  ASSERT_TRUE(pollUntil([&](int32_t r) { return r == 1 && std::strncmp(buffer, "7015", 4) == 0; }));
  int lines = 0;

  emu.SetFrozen(true);
  const std::string interrupted = "Network device: Data transfer interrupted. Please wait...";
  EXPECT_TRUE(pollUntil([&](int32_t r) { return r != 1 && interrupted == buffer; })) << buffer;
  emu.SetFrozen(false);
  lines = 0;
  EXPECT_TRUE(pollUntil([&](int32_t r) {
    EXPECT_TRUE(r == 1 || interrupted == buffer) << r << " " << buffer;
    return isData(r) && ++lines == 5;
  }));
  EXPECT_EQ(emu.CountRequests("CONNECT"), 1u);  // the log-on held: no reconnect
  api->CloseConnection(id);
}

// The data connection ends in the middle of a record and the library logs on again (here after
// a reset command, which does it within seconds). The new connection's stream starts clean: no
// data-loss line for bytes the old connection left unfinished.
TEST(LanApiRecovery, AReconnectInTheMiddleOfARecordReportsNoLoss) {
  LanEmulator emu(LanEmulator::Generation::ESP);
  ASSERT_TRUE(emu.Start());
  emu.SetIntervalMs(20);
  emu.SetTimestampEvery(50);
  auto api = std::make_unique<ApiClient>(LibraryPath());
  const int32_t id = api->CreateMultiSource();
  std::string text;
  ASSERT_EQ(api->Open(id, emu.Ip(), text), 1) << text;
  char buffer[1024];
  std::vector<std::string> lines;
  // Polls every 20 ms until the condition holds; false after 40 s.
  auto pollUntil = [&](const std::function<bool()>& done) {
    for (int polls = 0; polls < 2000; ++polls) {
      buffer[0] = '\0';
      api->GetReport(id, buffer);
      if (buffer[0] != '\0' && std::strcmp(buffer, "7000;") != 0) lines.emplace_back(buffer);
      if (done()) return true;
      usleep(20000);
    }
    return false;
  };
  auto find = [&](const char* prefix) {
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return l;
    return std::string();
  };
  auto seen = [&](const char* prefix) { return !find(prefix).empty(); };
  // Until the first time stamp: from then on data are due.
  ASSERT_TRUE(pollUntil([&] { return seen("7015"); }));
  emu.SetSilent(true);
  ASSERT_TRUE(emu.SendData(emu.NextItem().substr(0, 10)));
  auto send = api->Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand");
  char reset[1024] = {static_cast<char>(0x85), 0x50};
  ASSERT_EQ(send(id, reset, 2), 1) << reset;
  ASSERT_TRUE(pollUntil([&] { return emu.CountRequests("CONNECT") == 2 && emu.DataConnected(); }));
  lines.clear();
  emu.SetSilent(false);
  EXPECT_TRUE(pollUntil([&] {
    // Measurement lines: every code below 0x7000.
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l[0] != '7' && l[0] != 'F'; }) >= 20;
  }));
  EXPECT_EQ(find("7F21"), "");
  api->CloseConnection(id);
}

// An ESP instrument whose hardware feature is known and whose reports flow: commands and
// calibration writes are validated and answered from here on.
class LanApiCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(emu.Start());
    emu.SetIntervalMs(20);
    id = api.CreateMultiSource();
    std::string text;
    ASSERT_EQ(api.Open(id, emu.Ip(), text), 1) << text;
    auto hardFeature = api.Get<int32_t (*)(int32_t)>("Multi_GetHardFeature");
    for (int polls = 0; hardFeature(id) != 0x1234 && polls < 2000; ++polls) usleep(10000);
    ASSERT_EQ(hardFeature(id), 0x1234);
    char buffer[1024];
    bool data = false;
    for (int polls = 0; !data && polls < 2000; ++polls) {
      ASSERT_EQ(api.GetReport(id, buffer), 1) << buffer;
      data = buffer[0] != '\0' && buffer[0] != '7' && buffer[0] != 'F';
      if (!data) usleep(10000);
    }
    ASSERT_TRUE(data);
  }
  void TearDown() override { api.CloseConnection(id); }
  // The command requests the instrument got from now on (their bytes after "CMD").
  size_t Mark() const { return emu.Requests().size(); }
  LanEmulator emu{LanEmulator::Generation::ESP};
  ApiClient api{LibraryPath()};
  int32_t id = 0;
  std::function<int32_t(int32_t, char*, int32_t)> send = api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand");
};

// A calibration write or LPW table write that the instrument refuses is the call's result: the
// instrument never got the data. Taken, each is 1.
class LanApiCalibration : public LanApiCommands {};

TEST_F(LanApiCalibration, AFailedWriteIsTheResult) {
  auto htb = api.Get<int32_t (*)(int32_t, const char*)>("Multi_SetHTBCalibrationData");
  auto lpw = api.Get<int32_t (*)(int32_t, const char*)>("Multi_SetLPWData");
  const std::string table = "1000000;990000;1/5;5;1";
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "taken");
    if (refused) emu.Script("CMD", {"no"});
    EXPECT_EQ(htb(id, "1.5;2"), refused ? 0 : 1);
    if (refused) emu.Script("CMD", {"no"});
    EXPECT_EQ(lpw(id, table.c_str()), refused ? 0 : 1);
  }
}

// The instrument refuses every command while another thread fetches without a pause: each
// command reports its own refusal, however the fetch's takes of the device's error fall.
TEST_F(LanApiCommands, ARefusedCommandIsNeverReportedDoneBesideAFetchLoop) {
  constexpr int kCommands = 300;
  emu.Script("CMD", std::vector<std::string>(kCommands, "no"));
  std::atomic<bool> stop{false};
  std::thread fetch([&] {
    char buffer[1024];
    while (!stop) api.GetReport(id, buffer);
  });
  int done = 0;
  for (int i = 0; i < kCommands; ++i) {
    char cmd[1024] = {0x0F};
    if (send(id, cmd, 1) == 1) ++done;
  }
  stop = true;
  fetch.join();
  EXPECT_EQ(done, 0) << "of " << kCommands << " refused commands reported done";
}

// A calibration write, a command and an LPW table made one after the other (all taken) reach
// the instrument in that order, though the command waited behind the calibration's pause.
TEST_F(LanApiCommands, CalibrationWritesKeepTheOrderOfTheCommands) {
  auto htb = api.Get<int32_t (*)(int32_t, const char*)>("Multi_SetHTBCalibrationData");
  auto lpw = api.Get<int32_t (*)(int32_t, const char*)>("Multi_SetLPWData");
  const size_t mark = Mark();
  ASSERT_EQ(htb(id, "1.5;2"), 1);
  char cmd[1024] = {0x0F};
  ASSERT_EQ(send(id, cmd, 1), 1);
  ASSERT_EQ(lpw(id, "1000000;990000;1/5;5;1"), 1);
  // The held ones go out from the fetch.
  std::atomic<bool> stop{false};
  std::thread fetch([&] {
    char buffer[1024];
    while (!stop) {
      api.GetReport(id, buffer);
      usleep(1000);
    }
  });
  std::vector<std::string> order;
  for (int polls = 0; order.size() < 6 && polls < 1000; ++polls) {
    order.clear();
    const auto requests = emu.Requests();
    for (size_t i = mark; i < requests.size(); ++i) {
      const std::string& r = requests[i];
      if (r.size() < 10 || r.compare(0, 4, "CMD.") != 0) continue;
      const std::string command = r.substr((r[8] == ' ' ? 9 : 16) + 1);
      if (command == "\x0F")
        order.push_back("0F");
      else if (command.size() > 3 && command.compare(0, 3, "\x85\x25\x62") == 0)
        order.push_back("cal" + std::to_string(static_cast<int>(command[3])));
    }
    usleep(10000);
  }
  stop = true;
  fetch.join();
  EXPECT_EQ(order, (std::vector<std::string>{"cal0", "0F", "cal1", "cal2", "cal3", "cal4"}));
}

// The commands of the requests from mark on (their bytes after "CMD"), oldest first.
std::vector<std::string> CommandsSince(const LanEmulator& emu, size_t mark) {
  std::vector<std::string> commands;
  const auto requests = emu.Requests();
  for (size_t i = mark; i < requests.size(); ++i) {
    const std::string& r = requests[i];
    if (r.size() < 10 || r.compare(0, 4, "CMD.") != 0) continue;
    commands.push_back(r.substr((r[8] == ' ' ? 9 : 16) + 1));
  }
  return commands;
}

// The LPW blocks of a request (after "CMD"), by their number.
size_t LpwBlocks(const LanEmulator& emu, size_t mark) {
  size_t n = 0;
  for (const std::string& command : CommandsSince(emu, mark))
    n += command.size() > 3 && command.compare(0, 3, "\x85\x25\x62") == 0 && command[3] >= 1 && command[3] <= 4;
  return n;
}

// Fetches on the calling thread until no command is pending (a bounded number of times); the
// results other than 1, with their texts.
std::vector<std::string> FetchUntilSent(ApiClient& api, int32_t id) {
  auto pending = api.Get<int32_t (*)(int32_t)>("Multi_GetPendingCmdsCount");
  std::vector<std::string> failures;
  char buffer[1024];
  for (int polls = 0; pending(id) != 0 && polls < 5000; ++polls) {
    const int32_t r = api.GetReport(id, buffer);
    if (r != 1) failures.push_back(std::to_string(r) + " " + buffer);
    if (buffer[0] == '\0') usleep(1000);
  }
  return failures;
}

// One thread, no fetch in between: a mode command (its answer awaited), a command held behind
// it, then an LPW table. The write returns at once, its blocks counted as pending; the next
// fetches of the same thread send the command and the blocks in order, and the count goes to
// 0. A refused block ends its write: the blocks after it are not sent (the instrument would keep
// a table mixed from the old and the new), and the fetch that met the refusal names the write.
TEST_F(LanApiCalibration, AWriteBehindAnAwaitedAnswerReturnsAtOnceAndGoesOutWithTheFetches) {
  auto lpw = api.Get<int32_t (*)(int32_t, const char*)>("Multi_SetLPWData");
  auto pending = api.Get<int32_t (*)(int32_t)>("Multi_GetPendingCmdsCount");
  for (const int refused : {0, 1, 2}) {
    SCOPED_TRACE(refused == 0 ? "taken" : "block " + std::to_string(refused) + " refused");
    const size_t mark = Mark();
    char cmd[1024] = {0x42};
    ASSERT_EQ(send(id, cmd, 1), 1);
    cmd[0] = 0x0F;
    ASSERT_EQ(send(id, cmd, 1), 1);
    ASSERT_EQ(lpw(id, "1000000;990000;1/5;5;1"), 1);
    // The mode command itself waits for the pause after the last block of the round before.
    const bool modeSent = !CommandsSince(emu, mark).empty();
    EXPECT_EQ(pending(id), modeSent ? 5 : 6);
    char buffer[1024];
    for (int polls = 0; CommandsSince(emu, mark).empty() && polls < 5000; ++polls) {
      api.GetReport(id, buffer);
      usleep(1000);
    }
    // The command and the blocks before the refused one taken.
    if (refused == 1) emu.Script("CMD", {"ok", "er"});
    if (refused == 2) emu.Script("CMD", {"ok", "ok", "no"});
    ASSERT_TRUE(emu.SendDataHeader());  // the mode command's answer
    const auto failures = FetchUntilSent(api, id);
    EXPECT_EQ(pending(id), 0);
    std::vector<std::string> expected{"\x42", "\x0F"};
    for (char block = 1; block <= (refused == 0 ? 4 : refused); ++block)
      expected.push_back(std::string("\x85\x25\x62", 3) + block);
    std::vector<std::string> heads;
    for (const std::string& command : CommandsSince(emu, mark)) heads.push_back(command.substr(0, command[0] == '\x85' ? 4 : 1));
    EXPECT_EQ(heads, expected);
    if (refused != 0) {
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_NE(failures[0].find("8525620" + std::to_string(refused)), std::string::npos) << failures[0];
      EXPECT_NE(failures[0].find("LPW data not written: block " + std::to_string(refused) +
                                 " of 4 failed, the blocks after it not sent"),
                std::string::npos)
          << failures[0];
    } else {
      EXPECT_TRUE(failures.empty()) << failures.front();
    }
  }
}

// A close drops the blocks still held, as it drops held commands: none of them goes out.
TEST_F(LanApiCalibration, AWriteStillHeldWhenTheCloseBeginsIsDropped) {
  auto lpw = api.Get<int32_t (*)(int32_t, const char*)>("Multi_SetLPWData");
  auto pending = api.Get<int32_t (*)(int32_t)>("Multi_GetPendingCmdsCount");
  const size_t mark = Mark();
  char cmd[1024] = {0x42};
  ASSERT_EQ(send(id, cmd, 1), 1);  // its answer does not come: what follows is held
  cmd[0] = 0x0F;
  ASSERT_EQ(send(id, cmd, 1), 1);
  ASSERT_EQ(lpw(id, "1000000;990000;1/5;5;1"), 1);
  EXPECT_EQ(pending(id), 5);
  api.CloseConnection(id);
  EXPECT_EQ(pending(id), 0);
  EXPECT_EQ(LpwBlocks(emu, mark), 0u);
}

// A calibration tool opens and writes at once, before any fetch has read the instrument's
// version: the write (and an LPW read) is taken and queued, waits for the version, and reaches
// the instrument once it has shown a firmware that takes it. Fetching until nothing is pending
// sends it all; nothing is refused or named.
TEST(LanApiCalibrationAtOpening, AWriteRightAfterTheOpeningIsTakenAndReachesTheInstrument) {
  enum class Call { htb, lpw, lpwRead };
  for (const Call call : {Call::htb, Call::lpw, Call::lpwRead}) {
    SCOPED_TRACE(static_cast<int>(call));
    LanEmulator emu{LanEmulator::Generation::ESP};
    ASSERT_TRUE(emu.Start());
    emu.SetIntervalMs(20);
    ApiClient api{LibraryPath()};
    const int32_t id = api.CreateMultiSource();
    std::string text;
    ASSERT_EQ(api.Open(id, emu.Ip(), text), 1) << text;
    const size_t mark = emu.Requests().size();
    int32_t result = 0;
    std::string head;
    size_t count = 1;
    switch (call) {
      case Call::htb:
        result = api.Get<int32_t (*)(int32_t, const char*)>("Multi_SetHTBCalibrationData")(id, "1.5;2");
        head = std::string("\x85\x25\x62\x00", 4);
        break;
      case Call::lpw:
        result = api.Get<int32_t (*)(int32_t, const char*)>("Multi_SetLPWData")(id, "1000000;990000;1/5;5;1");
        head = "\x85\x25\x62";
        count = 4;
        break;
      case Call::lpwRead:
        result = api.Get<int32_t (*)(int32_t)>("Multi_ReadLPWData")(id);
        head = std::string("\x85\x45\x62\x01", 4);
        break;
    }
    EXPECT_EQ(result, 1);
    const auto reached = [&] {
      size_t n = 0;
      for (const std::string& c : CommandsSince(emu, mark)) n += c.compare(0, head.size(), head) == 0;
      return n;
    };
    std::vector<std::string> failures;
    char buffer[1024];
    auto pending = api.Get<int32_t (*)(int32_t)>("Multi_GetPendingCmdsCount");
    // The rig does not answer an LPW read: its request reaching the instrument is enough there.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end && (call == Call::lpwRead ? reached() == 0 : pending(id) != 0)) {
      const int32_t r = api.GetReport(id, buffer);
      if (r != 1) failures.push_back(std::to_string(r) + " " + buffer);
      if (buffer[0] == '\0') usleep(1000);
    }
    // The heads of what the instrument got, for the failure text.
    std::vector<std::string> heads;
    for (const std::string& c : CommandsSince(emu, mark)) {
      std::string hex;
      for (size_t i = 0; i < c.size() && i < 4; ++i) {
        hex += "0123456789ABCDEF"[static_cast<uint8_t>(c[i]) >> 4];
        hex += "0123456789ABCDEF"[static_cast<uint8_t>(c[i]) & 15];
      }
      heads.push_back(hex);
    }
    EXPECT_GE(reached(), count) << ::testing::PrintToString(heads);
    if (call != Call::lpwRead) {
      EXPECT_EQ(pending(id), 0);
    }
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    api.CloseConnection(id);
  }
}

// The heads of the calibration blocks the instrument got from mark on, as hex: ESP 8525620n,
// ColdFire 8523 and the low address bytes.
std::vector<std::string> CalibrationHeads(const LanEmulator& emu, size_t mark) {
  std::vector<std::string> heads;
  for (const std::string& c : CommandsSince(emu, mark)) {
    if (c.size() < 4 || c[0] != '\x85' || (c[1] != '\x25' && c[1] != '\x23')) continue;
    std::string hex;
    for (size_t i = 0; i < c.size() && i < (c[1] == '\x25' ? 4u : 6u); ++i) {
      hex += "0123456789ABCDEF"[static_cast<uint8_t>(c[i]) >> 4];
      hex += "0123456789ABCDEF"[static_cast<uint8_t>(c[i]) & 15];
    }
    heads.push_back(hex);
  }
  return heads;
}

// A calibration tool: it opens, writes and closes, and never fetches (or fetches until nothing
// is pending). The write's result 1 means its blocks reached the instrument: an ESP instrument's
// version came unasked, a ColdFire one (which sends it only when asked) was asked by the write;
// nothing is left for a fetch.
TEST(LanApiCalibrationAtOpening, AToolThatOpensWritesAndClosesWritesEveryBlock) {
  struct TCase {
    LanEmulator::Generation generation;
    bool lpw;
    std::vector<std::string> heads;
  };
  const std::vector<TCase> cases{
      {LanEmulator::Generation::ESP, false, {"85256200"}},
      {LanEmulator::Generation::ESP, true, {"85256201", "85256202", "85256203", "85256204"}},
      {LanEmulator::Generation::ColdFire, false, {"85230007E000"}},
      {LanEmulator::Generation::ColdFire, true, {"85230007E080", "85230007E100", "85230007E180", "85230007E200"}},
  };
  for (const bool fetching : {false, true}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.generation == LanEmulator::Generation::ESP ? "ESP " : "ColdFire ") + (c.lpw ? "LPW" : "HTB") +
                   (fetching ? ", fetching" : ""));
      LanEmulator emu{c.generation};
      emu.SetColdFireVersion("ZRA: 70 CF 231201");
      emu.SetColdFireVersionFirst(false);
      ASSERT_TRUE(emu.Start());
      emu.SetIntervalMs(20);
      ApiClient api{LibraryPath()};
      const int32_t id = api.CreateMultiSource();
      std::string text;
      ASSERT_EQ(api.Open(id, emu.Ip(), text), 1) << text;
      const size_t mark = emu.Requests().size();
      const int32_t result = c.lpw ? api.Get<int32_t (*)(int32_t, const char*)>("Multi_SetLPWData")(id, "1000000;990000;1/5;5;1")
                                   : api.Get<int32_t (*)(int32_t, const char*)>("Multi_SetHTBCalibrationData")(id, "1.5;2");
      EXPECT_EQ(result, 1);
      if (fetching) {
        EXPECT_TRUE(FetchUntilSent(api, id).empty());
      }
      EXPECT_EQ(api.Get<int32_t (*)(int32_t)>("Multi_GetPendingCmdsCount")(id), 0);
      api.CloseConnection(id);
      EXPECT_EQ(CalibrationHeads(emu, mark), c.heads);
    }
  }
}

// An LPW read's four slice requests go out as one exchange: a table written from another thread
// as soon as the read call returned waits until the last slice is answered, on an instrument
// that answers each command late. The read gives the old table whole, the next read the new one.
TEST_F(LanApiCommands, AnLPWWriteWaitsForTheRunningReadsLastSlice) {
  auto read = api.Get<int32_t (*)(int32_t)>("Multi_ReadLPWData");
  auto lpw = api.Get<int32_t (*)(int32_t, const char*)>("Multi_SetLPWData");
  auto pending = api.Get<int32_t (*)(int32_t)>("Multi_GetPendingCmdsCount");
  emu.SetAnswerDelay(150);
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::vector<std::string> tables;
  std::thread fetch([&] {
    char buffer[1024];
    while (!stop) {
      if (api.GetReport(id, buffer) == 1 && std::strncmp(buffer, "7902;", 5) == 0) {
        std::lock_guard<std::mutex> g(lock);
        tables.emplace_back(buffer);
      }
      if (buffer[0] == '\0') usleep(1000);
    }
  });
  const auto tablesRead = [&] {
    std::lock_guard<std::mutex> g(lock);
    return tables.size();
  };
  const size_t mark = Mark();
  ASSERT_EQ(read(id), 1);
  std::thread writer([&] { EXPECT_EQ(lpw(id, "1000000;990000;1/5;5;1"), 1); });
  writer.join();
  EXPECT_TRUE(qv::test::WaitUntil([&] { return tablesRead() == 1 && pending(id) == 0; }, 30000));
  ASSERT_EQ(read(id), 1);
  EXPECT_TRUE(qv::test::WaitUntil([&] { return tablesRead() == 2; }, 30000));
  stop = true;
  fetch.join();
  std::vector<std::string> heads;
  for (const std::string& c : CommandsSince(emu, mark))
    if (c.size() >= 4 && c[0] == '\x85' && (c[1] == 'E' || c[1] == '%')) heads.push_back(c.substr(0, 4));
  const auto slice = [](char n) { return std::string("\x85\x45\x62", 3) + n; };
  const auto block = [](char n) { return std::string("\x85\x25\x62", 3) + n; };
  EXPECT_EQ(heads, (std::vector<std::string>{slice(1), slice(2), slice(3), slice(4), block(1), block(2), block(3), block(4),
                                             slice(1), slice(2), slice(3), slice(4)}));
  ASSERT_EQ(tables.size(), 2u);
  // The old table: 500000 + channel on every channel; the new one: channel 1 as written.
  EXPECT_NE(tables[0].find("500024"), std::string::npos) << tables[0];
  EXPECT_EQ(tables[0].find("1000000"), std::string::npos) << tables[0];
  EXPECT_NE(tables[1].find("1000000"), std::string::npos) << tables[1];
  EXPECT_EQ(tables[1].find("500001"), std::string::npos) << tables[1];
}

// A ColdFire write made while an LPW read runs is held until the read's last slice is answered,
// then goes out from the fetches whole: after each block only its pause is waited, as on the
// direct path, whether or not the instrument reports the access; the count reaches 0.
TEST(LanApiColdFire, AHeldWriteGoesOutWholeWithTheFetchesWithoutTheInstrumentsReport) {
  LanEmulator emu{LanEmulator::Generation::ColdFire};
  emu.SetColdFireVersion("ZRA: 70 CF 231201");
  emu.SetIntervalMs(20);
  ASSERT_TRUE(emu.Start());
  ApiClient api{LibraryPath()};
  const int32_t id = api.CreateMultiSource();
  std::string text;
  ASSERT_EQ(api.Open(id, emu.Ip(), text), 1) << text;
  auto lpw = api.Get<int32_t (*)(int32_t, const char*)>("Multi_SetLPWData");
  auto read = api.Get<int32_t (*)(int32_t)>("Multi_ReadLPWData");
  auto pending = api.Get<int32_t (*)(int32_t)>("Multi_GetPendingCmdsCount");
  char buffer[1024];
  bool version = false;
  for (int polls = 0; !version && polls < 2000; ++polls) {
    ASSERT_EQ(api.GetReport(id, buffer), 1) << buffer;
    version = std::strncmp(buffer, "7001", 4) == 0;
    if (buffer[0] == '\0') usleep(5000);
  }
  ASSERT_TRUE(version);
  const size_t mark = emu.Requests().size();
  ASSERT_EQ(read(id), 1);
  ASSERT_EQ(lpw(id, "1000000;990000;1/5;5;1"), 1);
  EXPECT_GE(pending(id), 4);
  const auto failures = FetchUntilSent(api, id);
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(pending(id), 0);
  api.CloseConnection(id);
  EXPECT_EQ(CalibrationHeads(emu, mark),
            (std::vector<std::string>{"85230007E080", "85230007E100", "85230007E180", "85230007E200"}));
}

// A ColdFire instrument after a calibration write: what follows waits for the write's pause. On
// one thread, a command and an LPW table made in that pause return at once, and the next fetches
// send them in order (made after it, they go out at once, in the same order).
TEST(LanApiColdFire, CalibrationWritesInTheWritesPauseReturnAtOnceAndGoOutInOrder) {
  LanEmulator emu{LanEmulator::Generation::ColdFire};
  emu.SetColdFireVersion("ZRA: 70 CF 231201");
  emu.SetAnswerCalibrationWrites(true);
  emu.SetIntervalMs(20);
  ASSERT_TRUE(emu.Start());
  ApiClient api{LibraryPath()};
  const int32_t id = api.CreateMultiSource();
  std::string text;
  ASSERT_EQ(api.Open(id, emu.Ip(), text), 1) << text;
  char buffer[1024];
  bool version = false;
  for (int polls = 0; !version && polls < 2000; ++polls) {
    ASSERT_EQ(api.GetReport(id, buffer), 1) << buffer;
    version = std::strncmp(buffer, "7001", 4) == 0;
    if (buffer[0] == '\0') usleep(5000);
  }
  ASSERT_TRUE(version);
  auto htb = api.Get<int32_t (*)(int32_t, const char*)>("Multi_SetHTBCalibrationData");
  auto lpw = api.Get<int32_t (*)(int32_t, const char*)>("Multi_SetLPWData");
  auto send = api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand");
  auto pending = api.Get<int32_t (*)(int32_t)>("Multi_GetPendingCmdsCount");
  const size_t mark = emu.Requests().size();
  ASSERT_EQ(htb(id, "1.5;2"), 1);
  char cmd[1024] = {0x0F};
  ASSERT_EQ(send(id, cmd, 1), 1);
  ASSERT_EQ(lpw(id, "1000000;990000;1/5;5;1"), 1);
  EXPECT_LE(pending(id), 5);
  const auto failures = FetchUntilSent(api, id);
  EXPECT_TRUE(failures.empty()) << failures.front();
  std::vector<std::string> heads;
  for (const std::string& command : CommandsSince(emu, mark)) heads.push_back(command.substr(0, command.size() > 6 ? 6 : 1));
  const std::vector<std::string> expected{
      std::string("\x85\x23\x00\x07\xE0\x00", 6), "\x0F",
      std::string("\x85\x23\x00\x07\xE0\x80", 6), std::string("\x85\x23\x00\x07\xE1\x00", 6),
      std::string("\x85\x23\x00\x07\xE1\x80", 6), std::string("\x85\x23\x00\x07\xE2\x00", 6)};
  EXPECT_EQ(heads, expected);
  api.CloseConnection(id);
}

}  // namespace
