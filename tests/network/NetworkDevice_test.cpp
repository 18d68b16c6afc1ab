#include "network/QV_NetworkDevice.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "core/CircularBuffer.h"
#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "core/QV_CommonTypes.h"
#include "devices/QV_Report.h"
#include "platform/Socket.h"
#include "rigs/LanEmulator.h"

namespace qv {
namespace {

using rig::LanEmulator;
using test::Bytes;
using test::WaitUntil;

class NetworkUnit : public ::testing::Environment {
 public:
  void SetUp() override {
    InitializeLogUnit();
    InitializeNetworkUnit();
  }
};
const auto* const gEnv = ::testing::AddGlobalTestEnvironment(new NetworkUnit);

std::unique_ptr<TQV_NetworkDevice> MakeDevice(const std::string& ip) {
  auto d = std::make_unique<TQV_NetworkDevice>(AddLogger(), 1, nullptr, false, ip, "");
  d->SetPingFunction([](const std::string&, uint32_t, std::string& reply) {
    reply = "64 bytes";
    return true;
  });
  // Generous answer waits: a loaded machine or an emulated CPU must not turn a late answer into
  // a failure (the cases that wait them out are few).
  d->ConnectAnswerMs = 1500;
  d->AnswerMs = 1500;
  return d;
}

// A device for `user` (255: any) whose opening is interrupted while the instrument holds the
// answer to its log-on; `before` runs once the device is made, before the opening starts.
std::unique_ptr<TQV_NetworkDevice> OpenInterruptedWhileItsLogOnWaits(
    const std::string& ip, uint8_t user, const std::function<void(TQV_NetworkDevice&)>& before = {}) {
  auto d = MakeDevice(ip);
  d->RequestHardFeature = false;
  if (user != 255) d->SetUserID(user);
  d->SetServerIPforPeer("127.0.0.1");
  if (before) before(*d);
  std::string err;
  bool result = true;
  std::thread opener([&] { result = d->OpenPort(err); });
  EXPECT_TRUE(WaitUntil([&] { return d->GetAwaitingConnectAnswer(); }));
  d->Interrupt();
  opener.join();
  EXPECT_FALSE(result);
  return d;
}

// Starts the emulator with no missing log-off of an earlier test at its address: the process
// keeps them per instrument address for its whole life, and an emulator may get an address an
// earlier one had.
bool StartClean(LanEmulator& emu) {
  if (!emu.Start()) return false;
  ForgetMissingLogOffs(emu.Ip());
  return MissingLogOffs(emu.Ip()).empty();
}

// A data port that nothing of this process listens on now (the instrument is told it).
// A port nothing serves now, below the range the system hands out to connections: a data port
// announced as fixed is bound again later, and an outgoing connection of any test running beside
// this one (or its TIME_WAIT) could have taken an ephemeral port meanwhile.
uint16_t UnusedPort() {
  constexpr int first = 20000, count = 12000;
  static std::atomic<int> next{static_cast<int>(::getpid() % count)};
  for (int tried = 0; tried < count; ++tried) {
    const auto port = static_cast<uint16_t>(first + next.fetch_add(1) % count);
    const int fd = rig::BindTcp("0.0.0.0", port, nullptr);
    if (fd < 0) continue;
    ::close(fd);
    return port;
  }
  return 0;
}

// The missing log-offs a device left: its instrument's entries that name its data port.
size_t Remembered(TQV_NetworkDevice& d) {
  const std::string port = "Port=" + IntToHex(d.GetServerPort(), 4);
  size_t n = 0;
  for (const auto& e : MissingLogOffs(d.GetIPAddress()))
    n += e.size() >= port.size() && e.compare(e.size() - port.size(), port.size(), port) == 0;
  return n;
}

// ----- request bytes ------------------------------------------------------------------------

TEST(LanRequestTest, RequestBytesAndTexts) {
  auto d = MakeDevice("127.0.0.99");  // only built here, never contacted
  // No address is known before the first exchange: every request is 7 bytes shorter.
  EXPECT_EQ(d->BuildConnectRequest("CONNECT").Bytes, "CONNECT \r\n");
  d->SetUserID(2);
  d->SetServerIPforPeer("10.0.0.7");
  d->SetServerPort(4096);
  EXPECT_EQ(d->BuildConnectRequest("CONNECT").Bytes, "CONNECT1" + Bytes({10, 0, 0, 7}) + ":" + Bytes({0x10, 0x00}) + "\r\n");
  EXPECT_EQ(d->BuildConnectRequest("CONNECT").Text, "CONNECT10A0000073A1000");

  auto e = MakeDevice("127.0.0.99");
  e->SetUserID(2);
  e->SetServerIP("192.168.1.5");
  e->SetServerPort(50000);
  EXPECT_EQ(e->BuildConnectRequest("CONNECT").Text, "CONNECT1C0A801053AC350");
  // Once the real address is known the peer address can no longer change.
  e->SetServerIPforPeer("10.0.0.8");
  EXPECT_EQ(e->GetRequestAddress().substr(0, 4), Bytes({192, 168, 1, 5}));
  // DISCONN carries the CF user and the device's own port.
  e->SetCFUserID(3);
  EXPECT_EQ(e->BuildConnectRequest("DISCONN").Bytes, "DISCONN2" + Bytes({192, 168, 1, 5}) + ":" + Bytes({0xC3, 0x50}) + "\r\n");

  const std::string cmd255(255, '\x22');
  const auto r = e->BuildCmdRequest(cmd255);
  EXPECT_EQ(r.Bytes.size(), 272u);
  EXPECT_EQ(static_cast<uint8_t>(r.Bytes[16]), 0xFF);
  EXPECT_EQ(r.Bytes.substr(0, 8), "CMD.... ");
  // The login's password never shows in the text form.
  const auto login = e->BuildCmdRequest(Bytes({0x85, 0x12, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(login.Text.find("0102030405"), std::string::npos) << login.Text;
  EXPECT_NE(login.Text.find(" 0A8512"), std::string::npos) << login.Text;
  EXPECT_FALSE(e->SendServerCmd(std::string(256, 'x')));
  EXPECT_EQ(e->GetLastErrorText(), "CMD too long (256)");
}

TEST(LanRequestTest, SocketErrorTexts) {
  auto d = MakeDevice("127.0.0.99");
  EXPECT_EQ(d->SocketError(101, "x"), "No connection to network");
  EXPECT_EQ(d->SocketError(113, "x"), "No connection to network device");
  EXPECT_EQ(d->SocketError(110, "Connection timed out"), "NetworkDevice.SocketError(110): Connection timed out");
}

// ----- exchanges against the emulator ---------------------------------------------------------

class LanExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(FEmu.Start()); }
  LanEmulator FEmu{LanEmulator::Generation::ESP};
};

TEST_F(LanExchangeTest, ConnectAnswers) {
  const struct {
    std::string answer;
    bool result;
    TQV_ErrorCode code;
    std::string text;  // "<dev>" stands for the device name
  } cases[] = {
      {"ok", true, 0, ""},
      {std::string(LanEmulator::Split) + "ok", true, 0, ""},
      {LanEmulator::Silence, false, 36, "CONNECT-Request timed out"},
      {std::string(LanEmulator::Raw) + "ok", false, 36, "CONNECT-Request timed out"},
      {"fe12", false, 40, "Please repeat CONNECT-Request(fe12)"},
      {"ta", false, 40, "Please repeat CONNECT-Request(ta)"},
      {"sv", false, 44, "Already connected"},
      {"ab", false, 14, "CONNECT-Request to <dev> failed: Too many users"},
      {"xyz", false, 37, "CONNECT-Request to <dev> failed: xyz"},
      {LanEmulator::CloseIt, false, 38, "CONNECT-Request failed: TCP-connection closed"},
  };
  for (const auto& c : cases) {
    auto d = MakeDevice(FEmu.Ip());
    FEmu.SetConnectBack(false);
    FEmu.Script("CONNECT", {c.answer});
    EXPECT_EQ(d->StartData(), c.result) << c.answer;
    std::string text = c.text;
    if (text.find("<dev>") != std::string::npos) text.replace(text.find("<dev>"), 5, FEmu.Ip() + ":1024");
    EXPECT_EQ(d->GetLastError(), c.code) << c.answer;
    if (!c.result) {
      EXPECT_EQ(d->GetLastErrorText(), text) << c.answer;
    }
    // "sv" is no place of this log-on's own: no log-off is due for it.
    EXPECT_FALSE(d->GetDeviceDisconnectNeccessary()) << c.answer;
  }
  // The request went out with the address the connection came from.
  const auto last = FEmu.Requests().back();
  EXPECT_EQ(last.substr(0, 8), "CONNECT ");
  EXPECT_EQ(last.size(), 17u);
}

// A refused log-on asks about the remembered place of this instrument (not another's) that the
// refused user names, logs it off once the instrument confirms it with that entry's port, and
// logs on again.
TEST_F(LanExchangeTest, UserInUseGivesBackTheRememberedPlaceOfThisInstrumentOnly) {
  auto d = MakeDevice(FEmu.Ip());
  d->RequestHardFeature = false;
  d->SetUserID(2);
  d->SetServerIPforPeer("127.0.0.1");
  // Slot 2 holds the announced address: our own old log-on, whose log-off went missing.
  const std::string slots = Bytes({0, 0, 0, 0, 127, 0, 0, 1}) + std::string(8, '\0');
  FEmu.Script("CONNECT", {std::string(LanEmulator::Raw) + "ab\r\n" + slots});
  FEmu.Script("TRYBABY", {"ok"});
  // Another instrument's address, one the rig never gives (its addresses end in 2 to 254): no
  // instrument of an earlier test left a remembered log-on there.
  const std::string other = "127.0.1.255";
  AddMissingLogOff("UserID=2Port=1234", other);  // another instrument's
  // A port nothing serves now (one that another program serves is not asked about).
  const uint16_t port = UnusedPort();
  AddMissingLogOff("UserID=2Port=" + IntToHex(port, 4), FEmu.Ip());
  std::string err;
  ASSERT_TRUE(d->OpenPort(err)) << err;
  const std::string old = Bytes({127, 0, 0, 1}) + ":" + Bytes({port >> 8, port & 0xFF}) + "\r\n";
  const auto requests = FEmu.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1], "TRYBABY1" + old);
  EXPECT_EQ(requests[2], "DISCONN1" + old);
  EXPECT_EQ(requests[3].substr(0, 8), "CONNECT1");
  EXPECT_EQ(MissingLogOffs(other), std::vector<std::string>{"UserID=2Port=1234"});
  EXPECT_TRUE(MissingLogOffs(FEmu.Ip()).empty());
  ForgetMissingLogOffs(other);
  d->ClosePort();
}

TEST_F(LanExchangeTest, DisconnectTestAndCommandAnswers) {
  auto d = MakeDevice(FEmu.Ip());
  FEmu.SetConnectBack(false);
  ASSERT_TRUE(d->StartData());
  const std::string text = "Request DISCONN " + StrToHex(d->GetRequestAddress());
  // DISCONN is sent only when a log-off is due.
  EXPECT_TRUE(d->StopData());
  EXPECT_EQ(FEmu.CountRequests("DISCONN"), 0u);
  const struct {
    std::string answer;
    TQV_ErrorCode code;
    std::string text;
    bool expected;  // ExpectedDisconnect afterwards
  } stops[] = {
      {"ok", 0, "", true},
      {"fe", 40, "repeat DISCONN-Request(fe)", true},
      {"no", 37, text + " failed: no", false},
      {LanEmulator::Silence, 36, text + " timed out", false},
      {LanEmulator::CloseIt, 38, "DISCONN-Request failed: TCP connection closed", false},
  };
  for (const auto& c : stops) {
    d->SetDeviceDisconnectNeccessary(true);
    d->SetLastError(0, "");
    FEmu.Script("DISCONN", {c.answer});
    EXPECT_EQ(d->StopData(), c.code == 0) << c.answer;
    EXPECT_EQ(d->GetLastError(), c.code) << c.answer;
    if (c.code) {
      EXPECT_EQ(d->GetLastErrorText(), c.text) << c.answer;
    }
    EXPECT_EQ(d->GetExpectedDisconnect(), c.expected) << c.answer;
    EXPECT_EQ(d->GetDeviceDisconnectNeccessary(), c.code == 40) << c.answer;
  }

  const std::string tryText = "Request TRYBABY" + StrToHex(d->GetRequestAddress());
  const struct {
    std::string answer;
    TQV_ErrorCode code;
    std::string text;
  } tries[] = {
      {"ok", 0, ""},
      {"fe", 40, "repeat TRYBABY-Request(fe)"},
      {"gone", 37, "Request TRYBABY" + std::string(" ") + StrToHex(d->GetRequestAddress()) + " failed: gone"},
      {LanEmulator::Silence, 36, "Request TRYBABY " + StrToHex(d->GetRequestAddress()) + " timed out"},
      {LanEmulator::CloseIt, 38, "Test Data Connected failed: TCP connection closed"},
  };
  const TQV_ErrorCode lastBefore = d->GetLastError();
  for (const auto& c : tries) {
    FEmu.Script("TRYBABY", {c.answer});
    EXPECT_EQ(d->TestDataConnected(), c.code == 0) << c.answer;
    EXPECT_EQ(d->GetTryState(), 2);
    EXPECT_EQ(d->GetTryCode(), c.code) << c.answer;
    EXPECT_EQ(d->GetTryText(), c.text) << c.answer;
    EXPECT_EQ(d->GetLastError(), lastBefore);  // the test leaves LastError alone
  }
  d->SetPingFunction([](const std::string&, uint32_t, std::string&) { return false; });
  const size_t before = FEmu.CountRequests("TRYBABY");
  EXPECT_FALSE(d->TestDataConnected());
  EXPECT_EQ(d->GetTryCode(), 41);
  EXPECT_EQ(d->GetTryText(), "No connection to " + FEmu.Ip() + ":1024");
  EXPECT_EQ(FEmu.CountRequests("TRYBABY"), before);  // nothing sent

  auto c = MakeDevice(FEmu.Ip());
  const std::string cmd = Bytes({0x24});
  const struct {
    std::string answer;
    TQV_ErrorCode code;
    std::string textStart;
    bool ping;
  } cmds[] = {
      {"ok", 0, "", false},
      {"bu", 40, "Command execution denied (busy), please repeat CMD", false},
      {"fe", 40, "Command execution denied (busy), please repeat CMD", false},
      {"no", 37, "Request CMD.... ", false},
      {LanEmulator::Silence, 36, "Request CMD.... ", true},
      {LanEmulator::CloseIt, 38, "Command (24) failed: TCP connection closed", false},
  };
  for (const auto& x : cmds) {
    FEmu.Script("CMD", {x.answer});
    EXPECT_EQ(c->SendServerCmd(cmd), x.code == 0) << x.answer;
    EXPECT_EQ(c->GetLastError(), x.code) << x.answer;
    EXPECT_EQ(c->GetLastErrorText().substr(0, x.textStart.size()), x.textStart) << x.answer;
    EXPECT_EQ(c->GetPingNeeded(), x.ping) << x.answer;
  }
  EXPECT_EQ(FEmu.Requests().back(), "CMD.... " + std::string(" ") + Bytes({1, 0x24}));
}

TEST(LanConnectTest, RefusedAndUnreachable) {
  // 127.0.0.1:1024 with nothing listening (when something does, the test has nothing to show).
  TSocket probe;
  if (probe.Connect("127.0.0.1", 1024, 500)) GTEST_SKIP() << "port 1024 in use on 127.0.0.1";
  auto d = MakeDevice("127.0.0.1");
  EXPECT_FALSE(d->StartData());
  EXPECT_EQ(d->GetLastError(), 35);
  EXPECT_EQ(d->GetLastErrorText(), "NetworkDevice.SocketError(111): Connection refused");
  EXPECT_FALSE(d->SendServerCmd(Bytes({0x85, 0x12, 9, 9, 9, 9, 9, 9, 9, 9})));
  EXPECT_EQ(d->GetLastErrorText(), "Command (8512) failed: NetworkDevice.SocketError(111): Connection refused");
  EXPECT_TRUE(d->GetPingNeeded());

  d->SetPingFunction([](const std::string&, uint32_t, std::string& reply) {
    reply = "no answer";
    return false;
  });
  std::string err;
  EXPECT_FALSE(d->OpenPort(err));
  EXPECT_EQ(d->GetLastError(), 35);
  EXPECT_EQ(err, "No connection to network device 127.0.0.1: no answer");
}

// ----- open, data, commands, close ------------------------------------------------------------

class LanDeviceTest : public ::testing::TestWithParam<LanEmulator::Generation> {
 protected:
  void SetUp() override { ASSERT_TRUE(FEmu.Start()); }
  LanEmulator FEmu{GetParam()};
};

TEST_P(LanDeviceTest, OpensDeliversTakesCommandsAndCloses) {
  auto d = MakeDevice(FEmu.Ip());
  FEmu.SetIntervalMs(5);
  std::string err;
  ASSERT_TRUE(d->OpenPort(err)) << err;
  EXPECT_TRUE(d->GetPortIsOpened());
  EXPECT_NE(d->GetServerPort(), 0);
  EXPECT_TRUE(d->OpenPort(err));  // already open: nothing sent
  EXPECT_EQ(FEmu.CountRequests("CONNECT"), 1u);

  // Data arrive in the receive ring, the generation is recognised.
  std::string got;
  EXPECT_TRUE(WaitUntil([&] { return d->GetBufferAmount() >= 200; }));
  const bool esp = GetParam() == LanEmulator::Generation::ESP;
  EXPECT_EQ(d->GetPeerType(), esp ? TQV_PeerType::ESP : TQV_PeerType::Coldfire);
  d->ReceiveBuffer().PeekAnsiString(got, 16);
  if (esp) {
    EXPECT_EQ(got.substr(0, 4), "ZRA2");
    // The hardware-feature request goes out on its own.
    EXPECT_TRUE(FEmu.WaitCount("CMD", 1));
    EXPECT_EQ(FEmu.Requests().back().substr(16), Bytes({4, 0x85, 0x45, 0x69, 0x05}));
    EXPECT_TRUE(WaitUntil([&] { return d->GetHardFeature32() != 0; }));
    EXPECT_EQ(d->GetHardFeature32(), 0x1234u);
    // The first version command is answered without being sent, the second is sent.
    const size_t before = FEmu.CountRequests("CMD");
    EXPECT_TRUE(d->DeviceWrite(Bytes({0x01})));
    EXPECT_EQ(FEmu.CountRequests("CMD"), before);
    EXPECT_TRUE(d->DeviceWrite(Bytes({0x01})));
    EXPECT_EQ(FEmu.CountRequests("CMD"), before + 1);
  } else {
    EXPECT_EQ(got.substr(2, 3), "\x70\x30m");  // the block's payload: a frame after its escape count and LEN
  }

  // A command goes out as one CMD request; a busy instrument gets it again.
  FEmu.Script("CMD", {"bu", "bu"});
  const size_t before = FEmu.CountRequests("CMD");
  EXPECT_TRUE(d->DeviceWrite(Bytes({0x24})));
  EXPECT_EQ(FEmu.CountRequests("CMD"), before + 3);
  // The login: a wrong one gets its own text, and the password shows nowhere.
  FEmu.SetLogin("secret!!");
  EXPECT_FALSE(d->DeviceWrite("\x85\x12wrongpw!"));
  EXPECT_EQ(d->GetLastErrorText(), "Login failed: invalid password");
  EXPECT_TRUE(d->DeviceWrite("\x85\x12secret!!"));
  // Connected users: the answer comes back on the data connection as a 0x7030 report.
  EXPECT_TRUE(d->DeviceWrite(Bytes({0x85, 0x42, 0x01})));
  std::string tools;
  EXPECT_TRUE(WaitUntil([&] {
    d->ReadToolsBuffer(tools, 16);
    return !tools.empty();
  }));
  EXPECT_EQ(tools.size(), 16u);

  EXPECT_TRUE(d->ClosePort());
  EXPECT_FALSE(d->GetPortIsOpened());
  EXPECT_EQ(FEmu.CountRequests("DISCONN"), 1u);
  EXPECT_TRUE(FEmu.WaitDataConnected(false));
  EXPECT_TRUE(d->ClosePort());  // closed: nothing more
  EXPECT_EQ(FEmu.CountRequests("DISCONN"), 1u);
  // A reopen of the same device logs on again on the same port.
  const uint16_t port = d->GetServerPort();
  ASSERT_TRUE(d->OpenPort(err)) << err;
  EXPECT_EQ(d->GetServerPort(), port);
}

TEST_P(LanDeviceTest, TheDataPortTakesOnlyTheInstrument) {
  auto d = MakeDevice(FEmu.Ip());
  std::string err;
  ASSERT_TRUE(d->OpenPort(err)) << err;
  const size_t items = FEmu.ItemsSent();
  // An intruder on another loopback address is turned away; the instrument's data go on.
  TSocket intruder;
  const std::string other = FEmu.Ip() == "127.0.0.250" ? "127.0.0.251" : "127.0.0.250";
  ASSERT_TRUE(intruder.Connect("127.0.0.1", d->GetServerPort(), 2000, other));
  intruder.WriteAll("ZRA2ZRA2ZRA2ZRA2garbagegarbagegarbage", 1000);
  std::string data;
  EXPECT_EQ(intruder.Read(data, 10, 5000), TSocketStatus::Closed);
  EXPECT_TRUE(d->DataConnected());
  EXPECT_TRUE(FEmu.WaitItems(items + 3));
  EXPECT_EQ(d->GetLastError(), 0);
  EXPECT_TRUE(d->ClosePort());
}

// The log-off after an unexpected close is remembered only when it did not free the place.
TEST_P(LanDeviceTest, AnUnexpectedCloseLogsOffAndIsRemembered) {
  for (const std::string answer : {"ok", "no"}) {
    SCOPED_TRACE(answer);
    LanEmulator emu(GetParam());
    ASSERT_TRUE(StartClean(emu));
    auto d = MakeDevice(emu.Ip());
    std::string err;
    ASSERT_TRUE(d->OpenPort(err)) << err;
    ASSERT_TRUE(WaitUntil([&] { return d->GetCFUserID() != 255; }));  // the user a missing log-off names
    emu.Script("DISCONN", {answer});
    emu.DropData();
    EXPECT_TRUE(WaitUntil([&] { return !d->GetPortIsOpened(); }));
    EXPECT_FALSE(d->GetPortIsOpened());
    EXPECT_EQ(d->GetLastError(), QV_Err_Disconnected);
    EXPECT_TRUE(emu.WaitCount("DISCONN", 1));
    EXPECT_EQ(emu.CountRequests("DISCONN"), 1u);
    EXPECT_EQ(Remembered(*d), answer == "ok" ? 0u : 1u);
    // The next open starts a new server in place of the one the drop left behind.
    ASSERT_TRUE(d->OpenPort(err)) << err;
    EXPECT_TRUE(d->DataConnected());
  }
}

// A close logs off once, whether the instrument refuses the log-off, does not answer it (a
// frozen instrument) or takes it, in tools mode too: neither the server's stop nor the data
// connection's end sends another. A log-off that did not get through is remembered once.
TEST_P(LanDeviceTest, ACloseLogsOffOnce) {
  const struct {
    bool tools;
    std::string answer;
  } cases[] = {{false, "no"}, {true, "no"}, {false, LanEmulator::Silence}, {true, LanEmulator::Silence}, {true, "ok"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tools ? "tools, " : "") + c.answer);
    LanEmulator emu(GetParam());
    ASSERT_TRUE(StartClean(emu));
    auto d = MakeDevice(emu.Ip());
    d->RequestHardFeature = false;
    d->ContextTool(c.tools);
    std::string err;
    ASSERT_TRUE(d->OpenPort(err)) << err;
    ASSERT_TRUE(emu.WaitDataConnected(true));
    // The first data name the user the instrument gave, by which a missing log-off is kept.
    ASSERT_TRUE(WaitUntil([&] { return d->GetCFUserID() != 255; }));
    d->AnswerMs = 300;  // the silent case waits it out
    emu.Script("DISCONN", {c.answer, c.answer, c.answer});
    d->ClosePort();
    EXPECT_FALSE(d->GetPortIsOpened());
    EXPECT_EQ(emu.CountRequests("DISCONN"), 1u);
    EXPECT_EQ(Remembered(*d), c.answer == "ok" ? 0u : 1u);
    EXPECT_FALSE(d->IsServerActive());
    d.reset();
    EXPECT_EQ(emu.CountRequests("DISCONN"), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Generations, LanDeviceTest,
                         ::testing::Values(LanEmulator::Generation::ColdFire, LanEmulator::Generation::ESP),
                         [](const auto& info) {
                           return info.param == LanEmulator::Generation::ESP ? std::string("ESP") : std::string("ColdFire");
                         });

TEST_F(LanExchangeTest, OpenWithoutDataConnection) {
  auto d = MakeDevice(FEmu.Ip());
  d->DataConnectionWaitMs = 50;
  FEmu.SetConnectBack(false);
  std::string err;
  EXPECT_FALSE(d->OpenPort(err));
  EXPECT_EQ(d->GetLastError(), 38);
  EXPECT_EQ(err, "No Data connection to " + FEmu.Ip() + ". Please check firewall settings");
  EXPECT_EQ(FEmu.CountRequests("CONNECT"), 1u);
  EXPECT_EQ(FEmu.CountRequests("DISCONN"), 1u);
  // A DISCONN answered "fe" makes the log-on try again.
  FEmu.Script("DISCONN", {"fe", "fe", "fe", "fe"});
  EXPECT_FALSE(d->OpenPort(err));
  EXPECT_EQ(FEmu.CountRequests("CONNECT"), 5u);
  EXPECT_EQ(err, "Connect to " + FEmu.Ip() + ":1024 failed - command execution denied");
}

TEST_F(LanExchangeTest, ToolsModeSendsItsCommandsAndCloseUnreachableRemembers) {
  auto d = MakeDevice(FEmu.Ip());
  d->ContextTool(true);
  std::string err;
  ASSERT_TRUE(d->OpenPort(err)) << err;
  EXPECT_TRUE(FEmu.WaitRequests(2));
  ASSERT_TRUE(WaitUntil([&] { return d->GetCFUserID() != 255; }));  // the user a missing log-off names
  // The start of tools operation (the hardware-feature request may come in between).
  bool toolsStart = false;
  for (const auto& r : FEmu.Requests()) toolsStart |= r.size() == 19 && r.substr(16) == Bytes({2, 0x85, 0x10});
  EXPECT_TRUE(toolsStart);
  d->SetPingFunction([](const std::string&, uint32_t, std::string&) { return false; });
  EXPECT_FALSE(d->ClosePort());
  EXPECT_FALSE(d->GetPortIsOpened());
  EXPECT_EQ(Remembered(*d), 1u);
  EXPECT_EQ(FEmu.CountRequests("DISCONN"), 0u);
}

TEST_F(LanExchangeTest, InterruptEndsARunningExchangeAtOnce) {
  auto d = MakeDevice(FEmu.Ip());
  d->AnswerMs = 60000;
  FEmu.Script("CMD", {LanEmulator::Silence});
  bool result = true;
  std::thread writer([&] { result = d->SendServerCmd(Bytes({0x24})); });
  ASSERT_TRUE(FEmu.WaitRequests(1));
  d->Interrupt();
  writer.join();  // a minute-long answer wait would hang here
  EXPECT_FALSE(result);
  EXPECT_EQ(d->GetLastError(), QV_Err_RequestFailed);
}

// Every command that waits for a silent instrument's answer (a plain one, the login, the
// connected users, the reset, the calibration writes) ends as soon as the source's close
// interrupts it, failed with a text that says why, and nothing more goes out for it.
TEST_F(LanExchangeTest, InterruptEndsEveryCommandWaitingForItsAnswer) {
  using TCall = std::function<bool(TQV_NetworkDevice&)>;
  const struct {
    const char* name;
    TCall call;
  } cases[] = {
      {"command", [](TQV_NetworkDevice& d) { return d.WriteCommand(Bytes({0x24})); }},
      {"login", [](TQV_NetworkDevice& d) { return d.WriteCommand("\x85\x12secret!!"); }},
      {"users", [](TQV_NetworkDevice& d) { return d.WriteCommand(Bytes({0x85, 0x42, 0x01})); }},
      {"reset", [](TQV_NetworkDevice& d) { return d.WriteCommand(Bytes({0x85, 0x50})); }},
      {"calibration", [](TQV_NetworkDevice& d) { return d.SetCalibrationDataString("1.5;2"); }},
      {"LPW", [](TQV_NetworkDevice& d) { return d.SetLPWDataString("1000000;990000;1/5;5;1"); }},
  };
  auto d = MakeDevice(FEmu.Ip());
  d->RequestHardFeature = false;
  FEmu.SetSilent(true);
  std::string err;
  ASSERT_TRUE(d->OpenPort(err)) << err;
  d->AnswerMs = 20000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = FEmu.CountRequests("CMD");
    FEmu.Script("CMD", {LanEmulator::Silence});
    std::atomic<bool> result{true};
    std::atomic<bool> done{false};
    std::thread writer([&] {
      result = c.call(*d);
      done = true;
    });
    ASSERT_TRUE(FEmu.WaitCount("CMD", before + 1));
    const auto start = std::chrono::steady_clock::now();
    d->Interrupt();
    writer.join();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(ms, d->AnswerMs.load() / 2);
    EXPECT_FALSE(result);
    EXPECT_EQ(d->GetLastError(), QV_Err_RequestFailed);
    EXPECT_NE(d->GetLastErrorText().find("interrupted, the connection is being closed"), std::string::npos)
        << d->GetLastErrorText();
    EXPECT_EQ(FEmu.CountRequests("CMD"), before + 1);  // the LPW table's later slices stay home
  }
  // A close after the interrupt still logs off.
  d->AnswerMs = 1500;
  EXPECT_TRUE(d->ClosePort());
  EXPECT_EQ(FEmu.CountRequests("DISCONN"), 1u);
}

// An instrument that takes the log-on but never connects back (a firewall), and then does not
// answer the log-off either: the opening's wait ends at the interrupt, the log-off still goes
// out within a short bound, a log-off not answered is remembered, and nothing stays behind.
TEST_F(LanExchangeTest, InterruptEndsAnOpeningWaitingForTheDataConnection) {
  for (const std::string answer : {"ok", LanEmulator::Silence}) {
    SCOPED_TRACE(answer);
    LanEmulator emu(LanEmulator::Generation::ESP);
    ASSERT_TRUE(StartClean(emu));
    emu.SetConnectBack(false);
    emu.Script("DISCONN", {answer});
    auto d = MakeDevice(emu.Ip());
    d->SetUserID(2);  // no data came: the entry names the user the log-on asked for
    d->DataConnectionWaitMs = 20000;
    d->AnswerMs = 20000;
    std::atomic<bool> result{true};
    std::string err;
    std::thread opener([&] { result = d->OpenPort(err); });
    // The log-on was taken (the device now waits for the data connection).
    ASSERT_TRUE(WaitUntil([&] { return d->GetIgnoreFirstVersionCmd(); }));
    const auto start = std::chrono::steady_clock::now();
    d->Interrupt();
    opener.join();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(ms, d->AnswerMs.load() / 2);
    EXPECT_FALSE(result);
    EXPECT_EQ(err, "Connect to " + emu.Ip() + ":1024 interrupted, the connection is being closed");
    EXPECT_EQ(emu.CountRequests("CONNECT"), 1u);
    EXPECT_EQ(emu.CountRequests("DISCONN"), 1u);
    EXPECT_EQ(Remembered(*d), answer == "ok" ? 0u : 1u);
    if (answer != "ok") {
      const auto list = MissingLogOffs(emu.Ip());
      EXPECT_NE(std::find(list.begin(), list.end(), "UserID=2Port=" + IntToHex(d->GetServerPort(), 4)), list.end());
    }
    EXPECT_FALSE(d->IsServerActive());
    EXPECT_FALSE(d->GetPortIsOpened());
  }
}

// A second opening of an instrument waits for another connection's log-off from it (the
// instrument would refuse the slot that log-off still holds); the interrupt ends that wait too.
TEST_F(LanExchangeTest, AnOpeningWaitsForTheOldLogOffOfItsInstrument) {
  auto old = MakeDevice(FEmu.Ip());
  old->RequestHardFeature = false;
  std::string err;
  ASSERT_TRUE(old->OpenPort(err)) << err;
  ASSERT_TRUE(WaitUntil([&] { return old->GetCFUserID() != 255; }));  // the user a missing log-off names
  old->AnswerMs = 20000;
  FEmu.Script("DISCONN", {LanEmulator::Silence});
  std::thread closer([&] { old->ClosePort(); });
  ASSERT_TRUE(FEmu.WaitCount("DISCONN", 1));

  auto next = MakeDevice(FEmu.Ip());
  std::atomic<bool> result{true};
  std::thread opener([&] {
    std::string text;
    result = next->OpenPort(text);
  });
  EXPECT_TRUE(WaitUntil([&] { return next->GetWaitingForLogOff(); }));
  EXPECT_EQ(FEmu.CountRequests("CONNECT"), 1u);
  next->Interrupt();
  opener.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(FEmu.CountRequests("CONNECT"), 1u);

  // Once the old log-off has ended (here by its own interrupt: an unload's, at once, the slot
  // remembered), the opening goes ahead.
  const auto start = std::chrono::steady_clock::now();
  old->Interrupt();
  closer.join();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(ms, old->AnswerMs.load() / 2);
  EXPECT_EQ(Remembered(*old), 1u);
  ASSERT_TRUE(next->OpenPort(err)) << err;
  EXPECT_EQ(FEmu.CountRequests("CONNECT"), 2u);
  EXPECT_EQ(FEmu.CountRequests("DISCONN"), 1u);
}


// ----- the instrument's four user places ------------------------------------------------------

// An opening closed while it waits for the answer to its log-on: the instrument may grant the
// place after the client went (here once the client has gone; frozen: after the thaw). Nothing is
// logged off blind: the log-on is remembered, and the next opening asks the instrument about it
// first, logs the place off once the instrument confirms it is that log-on's (its user and port),
// and only then logs on itself. While the frozen instrument has not answered, no further log-on
// is written. After four such openings a plain opening still finds a place, and holds one.
TEST(LanPlacesTest, AnOpeningClosedWhileItsLogOnWaitsGivesThePlaceBack) {
  for (const bool frozen : {false, true}) {
    SCOPED_TRACE(frozen ? "frozen" : "late grant");
    LanEmulator emu(LanEmulator::Generation::ESP);
    emu.SetPlaces(true);
    ASSERT_TRUE(StartClean(emu));
    emu.SetFrozen(frozen);
    for (size_t round = 0; round < 4; ++round) {
      SCOPED_TRACE(round);
      auto d = MakeDevice(emu.Ip());
      d->RequestHardFeature = false;
      if (frozen) d->ConnectAnswerMs = d->AnswerMs = 300;
      if (!frozen) {
        emu.HoldAgain();
        emu.Script("CONNECT", {LanEmulator::Hold});
      }
      std::atomic<bool> done{false};
      bool result = true;
      std::string err;
      std::thread opener([&] {
        result = d->OpenPort(err);
        done = true;
      });
      ASSERT_TRUE(WaitUntil([&] { return d->GetAwaitingConnectAnswer() || done.load(); }));
      d->Interrupt();
      opener.join();
      EXPECT_FALSE(result);
      if (frozen && round > 0)
        EXPECT_EQ(err, "CONNECT-Request to " + emu.Ip() + ":1024 not sent: an earlier log-on to it is still unanswered");
      else
        EXPECT_EQ(err, "Connect to " + emu.Ip() + ":1024 interrupted, the connection is being closed");
      if (!frozen) {
        // Granted after the client went; the next opening gives it back before its own log-on.
        emu.Release("ok");
        EXPECT_TRUE(WaitUntil([&] { return emu.TakenPlaces() == std::vector<int>{1}; }));
        EXPECT_EQ(emu.CountRequests("DISCONN"), round);
      }
      if (!frozen) {
        EXPECT_EQ(emu.CountRequests("CONNECT"), round + 1);
      }
    }
    emu.SetFrozen(false);
    auto last = MakeDevice(emu.Ip());
    last->RequestHardFeature = false;
    std::string err;
    EXPECT_TRUE(last->OpenPort(err)) << err;
    EXPECT_EQ(emu.TakenPlaces(), std::vector<int>{1});
    EXPECT_EQ(emu.PlacePort(1), last->GetServerPort());
    EXPECT_EQ(emu.CountRequests("CONNECT"), frozen ? 2u : 5u);
    EXPECT_EQ(emu.CountRequests("DISCONN"), frozen ? 1u : 4u);
    for (const auto& r : emu.Requests())
      if (r.compare(0, 7, "DISCONN") == 0) {
        EXPECT_EQ(r.substr(0, 8), "DISCONN0") << "the confirmed user";
      }
    last->ClosePort();
  }
}

// A refused log-on gives back the remembered place of the user it asked for with that entry's
// user and port, once the instrument confirms that place is that client's. A place taken by
// another client since (another port) is not confirmed, and nothing is sent for it: the
// instrument would free a named place by user and address alone (another process's with it).
// Nor is anything sent while another process of this host listens on the entry's data port where
// the instrument reaches it (the announced address, or IPv4 through a dual-stack socket): to the
// instrument that client is the other process, whose place the test would confirm. A listener the
// instrument cannot reach (another loopback address, IPv6 only) is no such client, nor is one of
// this process that serves no instrument (the TCP report server): the place is asked about.
TEST(LanPlacesTest, TheRepeatedLogOffNamesTheUserOfItsEntry) {
  enum class TListener { None, OtherProcess, OwnNonInstrument };
  const struct {
    const char* name;
    bool heldByEntry;  // place 2 is held under the entry's port (else another one)
    TListener listener;
    const char* ip;  // the listener's address
    bool v6Only;
    bool opens;
  } cases[] = {{"our old log-on", true, TListener::None, "", false, true},
               {"taken by another since", false, TListener::None, "", false, false},
               {"its port served by another process on the announced address", true, TListener::OtherProcess, "127.0.0.1", false, false},
               {"its port served by another process, dual-stack", true, TListener::OtherProcess, "::", false, false},
               {"another process listens on another loopback address", true, TListener::OtherProcess, "127.0.0.5", false, true},
               {"another process listens on IPv6 only", true, TListener::OtherProcess, "::", true, true},
               {"a listener of this process that serves no instrument", true, TListener::OwnNonInstrument, "0.0.0.0", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LanEmulator emu(LanEmulator::Generation::ESP);
    emu.SetPlaces(true);
    ASSERT_TRUE(StartClean(emu));
    const uint16_t entryPort = UnusedPort();
    std::unique_ptr<rig::TListenerProcess> other;
    TTcpServer own;
    bool opens = c.opens;
    if (c.listener == TListener::OtherProcess) {
      other = std::make_unique<rig::TListenerProcess>(c.ip, entryPort, c.v6Only);
      if (!other->Listening() && std::string(c.ip) == "::") {
        std::cout << "[ SKIPPED  ] no IPv6 on this host: " << c.name << "\n";
        continue;
      }
      ASSERT_TRUE(other->Listening());
      // A system that does not tell whether a listener takes IPv4 too gets it counted.
      if (c.v6Only && !TcpListeners(entryPort).empty() && !TcpListeners(entryPort)[0].V6OnlyKnown) opens = false;
    } else if (c.listener == TListener::OwnNonInstrument) {
      ASSERT_TRUE(own.Start(c.ip, entryPort, {}, nullptr, nullptr));
    }
    emu.TakePlace(2, "127.0.0.1", c.heldByEntry ? entryPort : static_cast<uint16_t>(entryPort + 1));
    emu.TakePlace(3, "127.0.0.1", 0xC400);  // another source of this process
    AddMissingLogOff("UserID=2Port=" + IntToHex(entryPort, 4), emu.Ip());
    auto d = MakeDevice(emu.Ip());
    d->RequestHardFeature = false;
    d->SetUserID(2);
    d->SetServerIPforPeer("127.0.0.1");
    std::string err;
    EXPECT_EQ(d->OpenPort(err), opens) << err;
    EXPECT_EQ(emu.CountRequests("DISCONN"), opens ? 1u : 0u);
    if (c.listener == TListener::OtherProcess && !opens) {
      EXPECT_EQ(emu.CountRequests("TRYBABY"), 0u);
    }
    for (const auto& r : emu.Requests())
      if (r.compare(0, 7, "DISCONN") == 0 || r.compare(0, 7, "TRYBABY") == 0) {
        EXPECT_EQ(r.substr(7), "1" + Bytes({127, 0, 0, 1}) + ":" + Bytes({entryPort >> 8, entryPort & 0xFF}) + "\r\n");
      }
    EXPECT_EQ(emu.TakenPlaces(), (std::vector<int>{2, 3}));
    if (opens) {
      EXPECT_EQ(emu.PlacePort(2), d->GetServerPort());
    } else {
      EXPECT_NE(emu.PlacePort(2), d->GetServerPort());
      EXPECT_EQ(err, "CONNECT-Request to " + emu.Ip() + ":1024 failed: UserID 2 already in use. Connected: ---     "
                     "127.0.0.1     127.0.0.1     ---     ");
    }
    EXPECT_TRUE(MissingLogOffs(emu.Ip()).empty());
    d->ClosePort();
  }
}

// An opening that asked for a user and is closed before its log-on's answer remembers that log-on
// by its user and port at once. The instrument grants it after the client went; the next opening
// asking for that user asks about it first, frees it and logs on; the entry goes. One entry per
// place.
TEST(LanPlacesTest, AnInterruptedOpeningRemembersItsPlaceByItsUser) {
  LanEmulator emu(LanEmulator::Generation::ESP);
  emu.SetPlaces(true);
  ASSERT_TRUE(StartClean(emu));
  AddMissingLogOff("UserID=3Port=0001", emu.Ip());
  AddMissingLogOff("UserID=3Port=0002", emu.Ip());
  EXPECT_EQ(MissingLogOffs(emu.Ip()), std::vector<std::string>{"UserID=3Port=0002"});
  emu.Script("CONNECT", {LanEmulator::Hold});
  auto d = OpenInterruptedWhileItsLogOnWaits(emu.Ip(), 3);
  const std::string entry = "UserID=3Port=" + IntToHex(d->GetServerPort(), 4);
  EXPECT_EQ(MissingLogOffs(emu.Ip()), std::vector<std::string>{entry});
  EXPECT_EQ(emu.CountRequests("DISCONN"), 0u);
  emu.Release("ok");
  EXPECT_TRUE(WaitUntil([&] { return emu.TakenPlaces() == std::vector<int>{3}; }));

  auto next = MakeDevice(emu.Ip());
  next->RequestHardFeature = false;
  next->SetUserID(3);
  next->SetServerIPforPeer("127.0.0.1");
  std::string err;
  ASSERT_TRUE(next->OpenPort(err)) << err;
  const std::string old = "2" + Bytes({127, 0, 0, 1}) + ":" + d->GetRequestAddress().substr(5) + "\r\n";
  EXPECT_EQ(emu.Requests()[1], "TRYBABY" + old);
  EXPECT_EQ(emu.Requests()[2], "DISCONN" + old);
  EXPECT_EQ(emu.TakenPlaces(), std::vector<int>{3});
  EXPECT_EQ(emu.PlacePort(3), next->GetServerPort());
  EXPECT_TRUE(MissingLogOffs(emu.Ip()).empty());
  next->ClosePort();
  EXPECT_TRUE(emu.TakenPlaces().empty());
}

// Four holders of the instrument's places on this host (sources of this process or of others:
// the instrument tells them apart by user and port only) keep their places when a fifth opening
// is closed while the answer to its log-on is on the way and that answer refuses it: a log-off
// goes out only for a place the answer grants. The fifth asks for any user or for a held one;
// the instrument answers late, or is frozen and answers after the thaw.
TEST(LanPlacesTest, AnOpeningClosedBeforeItsRefusalLogsOffNoPlaceOfAnother) {
  const struct {
    const char* name;
    uint8_t user;
    bool frozen;
  } cases[] = {{"any user", 255, false}, {"user 1", 1, false}, {"any user, frozen", 255, true}, {"user 1, frozen", 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LanEmulator emu(LanEmulator::Generation::ESP);
    emu.SetPlaces(true);
    ASSERT_TRUE(StartClean(emu));
    for (int user = 1; user <= 4; ++user) emu.TakePlace(user, "127.0.0.1", static_cast<uint16_t>(0xC000 + user));
    if (c.frozen)
      emu.SetFrozen(true);
    else
      emu.Script("CONNECT", {LanEmulator::Hold});
    auto d = OpenInterruptedWhileItsLogOnWaits(emu.Ip(), c.user);
    if (c.frozen)
      emu.SetFrozen(false);
    else
      emu.Release("ok");  // the places are full: the instrument refuses
    // An opening of this process behind it is served after the refusal, and is refused too.
    auto probe = MakeDevice(emu.Ip());
    probe->RequestHardFeature = false;
    probe->SetServerIPforPeer("127.0.0.1");
    std::string err;
    EXPECT_FALSE(probe->OpenPort(err));
    EXPECT_EQ(probe->GetLastError(), QV_TooManyUser) << err;
    EXPECT_EQ(emu.CountRequests("DISCONN"), 0u);
    EXPECT_EQ(emu.TakenPlaces(), (std::vector<int>{1, 2, 3, 4}));
  }
}

// An old log-off remembered for place 1 is never repeated while a source of this process holds
// place 1, however that source learned it: from its data stream (an opening for any user) or
// from its log-on's answer. The entry goes as soon as the source holds the place; one that is
// remembered while the place is held is not repeated either. The instrument tells the places
// apart by user and address, which every source of this host shares.
TEST(LanPlacesTest, AnOldLogOffIsNeverRepeatedForAPlaceThisProcessHolds) {
  const struct {
    const char* name;
    uint8_t user;
    bool entryFirst;
  } cases[] = {{"any user, entry before", 255, true}, {"user 1, entry before", 1, true}, {"any user, entry after", 255, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LanEmulator emu(LanEmulator::Generation::ESP);
    emu.SetPlaces(true);
    ASSERT_TRUE(StartClean(emu));
    const std::string entry = "UserID=1Port=C351";
    if (c.entryFirst) AddMissingLogOff(entry, emu.Ip());
    auto holder = MakeDevice(emu.Ip());
    holder->RequestHardFeature = false;
    holder->SetServerIPforPeer("127.0.0.1");
    if (c.user != 255) holder->SetUserID(c.user);
    std::string err;
    ASSERT_TRUE(holder->OpenPort(err)) << err;
    ASSERT_TRUE(WaitUntil([&] { return holder->GetCFUserID() == 1; }));
    if (c.entryFirst)
      EXPECT_TRUE(WaitUntil([&] { return MissingLogOffs(emu.Ip()).empty(); }));
    else
      AddMissingLogOff(entry, emu.Ip());
    auto next = MakeDevice(emu.Ip());
    next->RequestHardFeature = false;
    next->SetServerIPforPeer("127.0.0.1");
    next->SetUserID(1);
    EXPECT_FALSE(next->OpenPort(err));
    EXPECT_EQ(next->GetLastError(), QV_TooManyUser) << err;
    EXPECT_EQ(emu.CountRequests("DISCONN"), 0u);
    EXPECT_EQ(emu.TakenPlaces(), std::vector<int>{1});
    EXPECT_TRUE(holder->GetPortIsOpened());
    EXPECT_TRUE(MissingLogOffs(emu.Ip()).empty());
    holder->ClosePort();
  }
}

// The retrying application of these tests: a device that announces this host and, when port is
// not 0, that data port. One that meets a frozen instrument gets a short answer time (it passes
// anyway); the others keep a generous one, so that a loaded machine does not turn a late answer
// into an unanswered log-on.
std::unique_ptr<TQV_NetworkDevice> RetryingDevice(const std::string& ip, uint16_t port, bool frozen = false) {
  auto d = MakeDevice(ip);
  d->RequestHardFeature = false;
  d->SetServerIPforPeer("127.0.0.1");
  if (port != 0) d->SetServerPort(port);
  if (frozen) d->ConnectAnswerMs = d->AnswerMs = 300;
  return d;
}

// Everything the instrument queued before now has been served: its requests are served in the
// order their connections came, and a request of the test's own comes last.
void WaitServed(LanEmulator& emu) {
  TSocket s;
  ASSERT_TRUE(s.Connect(emu.Ip(), 1024, 5000));
  ASSERT_EQ(s.WriteAll("TRYBABY " + Bytes({127, 0, 0, 9}) + ":" + Bytes({0, 9}) + "\r\n", 5000), TSocketStatus::Ok);
  std::string answer;
  EXPECT_EQ(s.ReadLine(answer, 10000), TSocketStatus::Ok);
}

// An application retries its opening while the instrument is frozen. Two other users hold
// places: a source of this process and a client of another process on this host (its own data
// port). After the thaw the instrument serves what was queued; the retrying application then
// holds exactly one place within a few retries, and both others keep theirs. The application
// announces a fixed data port (every queued log-on is the same client) or a free one each time;
// the freeze lasts a few retries or many (a 20 s or a 60 s freeze at one retry a second: the
// length against any time a late answer might be awaited is what matters, and nothing awaits it).
TEST(LanPlacesTest, RetriedOpeningsThroughAFreezeHoldOnePlaceAndLeaveOthersAlone) {
  const struct {
    const char* name;
    bool fixedPort;
    int retries;  // while frozen
  } cases[] = {{"fixed port, short freeze", true, 3},
               {"fixed port, long freeze", true, 8},
               {"free port, short freeze", false, 3},
               {"free port, long freeze", false, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LanEmulator emu(LanEmulator::Generation::ESP);
    emu.SetPlaces(true);
    ASSERT_TRUE(StartClean(emu));
    auto holder = RetryingDevice(emu.Ip(), 0);  // the source of this process
    std::string err;
    ASSERT_TRUE(holder->OpenPort(err)) << err;
    ASSERT_EQ(emu.TakenPlaces(), std::vector<int>{1});
    emu.TakePlace(2, "127.0.0.1", 0xC002);  // the other process's client
    const uint16_t fixed = c.fixedPort ? UnusedPort() : 0;

    emu.SetFrozen(true);
    for (int retry = 0; retry < c.retries; ++retry) {
      auto d = RetryingDevice(emu.Ip(), fixed, true);
      EXPECT_FALSE(d->OpenPort(err));
    }
    emu.SetFrozen(false);
    std::unique_ptr<TQV_NetworkDevice> app;
    int retries = 0;
    for (; retries < 3; ++retries) {
      app = RetryingDevice(emu.Ip(), fixed);
      if (app->OpenPort(err)) break;
    }
    EXPECT_LT(retries, 3) << err;
    WaitServed(emu);
    EXPECT_TRUE(holder->GetPortIsOpened());
    EXPECT_TRUE(holder->DataConnected());
    EXPECT_EQ(emu.PlacePort(1), holder->GetServerPort());
    EXPECT_EQ(emu.PlacePort(2), 0xC002);
    EXPECT_EQ(emu.TakenPlaces(), (std::vector<int>{1, 2, 3}));
    if (retries < 3) {
      EXPECT_EQ(emu.PlacePort(3), app->GetServerPort());
      app->ClosePort();
    }
    holder->ClosePort();
  }
}

// A source closes while the instrument is frozen: its log-off is not answered, and its place is
// remembered (the instrument frees it after the thaw). A client of another process then takes
// that place. An opening of this process asking for that user is refused, and logs off nothing:
// the instrument would free the place by user and address, whatever the port.
TEST(LanPlacesTest, ARefusedOpeningLogsOffNoPlaceAnotherProcessTookSince) {
  LanEmulator emu(LanEmulator::Generation::ESP);
  emu.SetPlaces(true);
  ASSERT_TRUE(StartClean(emu));
  auto old = RetryingDevice(emu.Ip(), 0);
  old->SetUserID(1);
  std::string err;
  ASSERT_TRUE(old->OpenPort(err)) << err;
  old->AnswerMs = 300;  // the frozen instrument lets it pass
  emu.SetFrozen(true);
  old->ClosePort();
  ASSERT_EQ(Remembered(*old), 1u);
  emu.SetFrozen(false);
  ASSERT_TRUE(WaitUntil([&] { return emu.TakenPlaces().empty(); }));  // the queued log-off, served
  emu.TakePlace(1, "127.0.0.1", 0xC001);

  auto next = RetryingDevice(emu.Ip(), 0);
  next->SetUserID(1);
  EXPECT_FALSE(next->OpenPort(err));
  EXPECT_EQ(next->GetLastError(), QV_TooManyUser) << err;
  WaitServed(emu);
  EXPECT_EQ(emu.CountRequests("DISCONN"), 1u);  // the old source's own
  EXPECT_EQ(emu.PlacePort(1), 0xC001);
}

// An opening answered "sv" (this host and data port hold a place already, from a log-on nobody
// remembers: another run of the application with the same data port) gives that place back only
// once the instrument confirms it is this client's, and then logs on. Where the instrument does
// not confirm it, nothing is sent and the opening fails with the answer's error.
TEST(LanPlacesTest, AnAlreadyConnectedAnswerGivesBackOnlyAConfirmedPlace) {
  const struct {
    const char* name;
    bool confirmed;
  } cases[] = {{"the place is this client's", true}, {"nothing confirms it", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LanEmulator emu(LanEmulator::Generation::ESP);
    emu.SetPlaces(true);
    ASSERT_TRUE(StartClean(emu));
    const uint16_t port = UnusedPort();
    emu.TakePlace(1, "127.0.0.1", 0xC001);  // another client of this host
    if (c.confirmed)
      emu.TakePlace(3, "127.0.0.1", port);
    else
      emu.Script("CONNECT", {"sv"});
    auto d = RetryingDevice(emu.Ip(), port);
    std::string err;
    EXPECT_EQ(d->OpenPort(err), c.confirmed) << err;
    if (c.confirmed) {
      EXPECT_EQ(emu.CountRequests("DISCONN"), 1u);
      EXPECT_EQ(emu.TakenPlaces(), (std::vector<int>{1, 2}));
      EXPECT_EQ(emu.PlacePort(2), port);
      d->ClosePort();
    } else {
      EXPECT_EQ(d->GetLastError(), QV_Err_AlreadyConnected);
      EXPECT_EQ(emu.CountRequests("DISCONN"), 0u);
    }
    EXPECT_EQ(emu.PlacePort(1), 0xC001);
  }
}

// An opening with a fixed data port whose log-on the instrument dropped remembers it unanswered.
// Another process of this host then serves that port and holds a place under it. The next opening
// with that port asks nothing about the remembered log-on and logs nothing off: to the instrument
// the other process is that client, and its place is confirmed as this one's would be (the
// opening does not listen on the port yet when it gives back). Once the other process is gone
// without its log-off (killed), an opening with that port is answered "already connected", and
// takes the place over once the instrument confirms it.
TEST(LanPlacesTest, AnUnansweredLogOnGivesNothingBackOfAPortAnotherProcessServes) {
  LanEmulator emu(LanEmulator::Generation::ESP);
  emu.SetPlaces(true);
  ASSERT_TRUE(StartClean(emu));
  const uint16_t port = UnusedPort();
  emu.Script("CONNECT", {LanEmulator::Silence});
  std::string err;
  auto dropped = RetryingDevice(emu.Ip(), port, true);
  EXPECT_FALSE(dropped->OpenPort(err));
  ASSERT_TRUE(HasUnansweredLogOn(emu.Ip()));
  dropped.reset();

  auto other = std::make_unique<rig::TListenerProcess>("0.0.0.0", port);
  ASSERT_TRUE(other->Listening());
  emu.TakePlace(1, "127.0.0.1", port);
  auto again = RetryingDevice(emu.Ip(), port);
  EXPECT_FALSE(again->OpenPort(err));
  EXPECT_EQ(again->GetLastError(), QV_Err_StartServerFailed) << err;
  WaitServed(emu);
  EXPECT_EQ(emu.CountRequests("TRYBABY"), 1u);  // WaitServed's own
  EXPECT_EQ(emu.CountRequests("DISCONN"), 0u);
  EXPECT_EQ(emu.PlacePort(1), port);
  EXPECT_TRUE(MissingLogOffs(emu.Ip()).empty());

  other.reset();
  auto later = RetryingDevice(emu.Ip(), port);
  EXPECT_TRUE(later->OpenPort(err)) << err;
  EXPECT_EQ(emu.CountRequests("DISCONN"), 1u);
  EXPECT_EQ(emu.TakenPlaces(), std::vector<int>{1});
  EXPECT_EQ(emu.PlacePort(1), port);
  later->ClosePort();
  EXPECT_TRUE(emu.TakenPlaces().empty());
}

// The instrument drops one log-on, then answers log-ons again but answers a test request about a
// place it does not hold only slowly, or never. An application that retries its opening is back
// in within a few retries, well within a minute of the application's time: the question is
// awaited with the request protocol's answer time, and a remembered log-on the instrument leaves
// unanswered longer than a bound is given up. Another user keeps its place, and nothing is
// logged off.
TEST(LanPlacesTest, AfterADroppedLogOnARetryingApplicationIsBackInThoughTheQuestionIsAnsweredSlowlyOrNever) {
  const struct {
    const char* name;
    int testDelay;      // the instrument's answer to a test of a place it does not hold
    uint32_t answerMs;  // the device's answer time for requests other than the log-on
  } cases[] = {{"slowly", 2500, 10000}, {"never", -1, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LanEmulator emu(LanEmulator::Generation::ESP);
    emu.SetPlaces(true);
    ASSERT_TRUE(StartClean(emu));
    emu.TakePlace(2, "127.0.0.1", 0xC002);
    std::atomic<uint64_t> clock{1000000};
    auto device = [&] {
      auto d = RetryingDevice(emu.Ip(), 0);
      d->SetUserID(1);
      d->SetTickSource([&clock] { return clock.load(); });
      d->AnswerMs = c.answerMs;
      return d;
    };
    emu.Script("CONNECT", {LanEmulator::Silence});
    std::string err;
    EXPECT_FALSE(device()->OpenPort(err));
    ASSERT_TRUE(HasUnansweredLogOn(emu.Ip()));
    emu.SetFreePlaceTestDelay(c.testDelay);
    const uint64_t dropped = clock.load();
    std::unique_ptr<TQV_NetworkDevice> app;
    int retries = 0;
    for (; retries < 6; ++retries) {
      app = device();
      if (app->OpenPort(err)) break;
      EXPECT_EQ(err, "CONNECT-Request to " + emu.Ip() + ":1024 not sent: an earlier log-on to it is still unanswered");
      clock += 15000;  // the application's time between its retries, the answer time among it
    }
    EXPECT_LT(retries, 4) << err;
    EXPECT_LT(clock.load() - dropped, 60000u);
    if (retries < 6) {
      EXPECT_EQ(emu.PlacePort(1), app->GetServerPort());
      app->ClosePort();
    }
    EXPECT_EQ(emu.PlacePort(2), 0xC002);
    EXPECT_EQ(emu.CountRequests("DISCONN"), retries < 6 ? 1u : 0u);  // the application's own close
    EXPECT_FALSE(HasUnansweredLogOn(emu.Ip()));
  }
}

// The instrument carries out every request but answers each late, past the log-on's and the
// questions' answer times, for a spell several times the bound after which an unconfirmed log-on
// is given up; an application retries its opening all along. Whatever its log-ons took during
// the spell, once the instrument answers in time again the application is back in within a
// minute of its time holding one place, and the other places are free: another user logs on. A
// client of another process on this host keeps its place all along. The application announces a free data port or a fixed one, and asks for any user or user 1
// (whose own dead log-on then stands in the way). The instrument's lateness and the device's
// answer times are scaled down alike; the application's time runs on the injected clock.
TEST(LanPlacesTest, AfterASlowSpellARetryingApplicationIsBackInHoldingOnePlaceAndTheOthersAreFree) {
  const struct {
    const char* name;
    bool fixedPort;
    uint8_t user;
  } cases[] = {{"free port", false, 255}, {"fixed port", true, 255}, {"free port, user 1", false, 1}, {"fixed port, user 1", true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LanEmulator emu(LanEmulator::Generation::ESP);
    emu.SetPlaces(true);
    ASSERT_TRUE(StartClean(emu));
    emu.TakePlace(4, "127.0.0.1", 0xC004);  // the other process's client
    std::atomic<uint64_t> clock{1000000};
    const uint16_t fixed = c.fixedPort ? UnusedPort() : 0;
    auto device = [&] {
      auto d = RetryingDevice(emu.Ip(), fixed);
      if (c.user != 255) d->SetUserID(c.user);
      d->SetTickSource([&clock] { return clock.load(); });
      d->ConnectAnswerMs = 300;
      d->AnswerMs = 600;
      return d;
    };
    // A retry a second, each opening waiting up to the question's answer time (10 s): 90 s.
    emu.SetAnswerDelay(1500);
    std::string err;
    for (int retry = 0; retry < 9; ++retry) {
      EXPECT_FALSE(device()->OpenPort(err));
      clock += 10000;
    }
    EXPECT_LE(emu.TakenPlaces().size(), 2u) << "places taken by the log-ons of the spell, and the other process's";
    emu.SetAnswerDelay(0);
    const uint64_t answering = clock.load();
    std::unique_ptr<TQV_NetworkDevice> app;
    bool in = false;
    while (!in && clock.load() - answering < 60000) {
      app = device();
      in = app->OpenPort(err);
      if (!in) clock += 10000;
    }
    ASSERT_TRUE(in) << err;
    WaitServed(emu);
    ASSERT_EQ(emu.TakenPlaces().size(), 2u);
    EXPECT_EQ(emu.PlacePort(emu.TakenPlaces().front()), app->GetServerPort());
    auto other = RetryingDevice(emu.Ip(), 0);
    EXPECT_TRUE(other->OpenPort(err)) << err;
    other->ClosePort();
    app->ClosePort();
    WaitServed(emu);
    EXPECT_EQ(emu.TakenPlaces(), std::vector<int>{4});
    EXPECT_EQ(emu.PlacePort(4), 0xC004);
    ForgetMissingLogOffs(emu.Ip());
  }
}

// The instrument connects again while its old data connection still stands: the latest one
// wins, and the one it replaces is closed at once. Nothing the old one sends reaches the ring,
// however the two connections' bytes meet: one thread parses, one stream fills the ring.
TEST_F(LanExchangeTest, ANewDataConnectionClosesTheOneItReplaces) {
  auto d = MakeDevice(FEmu.Ip());
  d->RequestHardFeature = false;
  FEmu.SetSilent(true);
  std::string err;
  ASSERT_TRUE(d->OpenPort(err)) << err;
  auto record = [](int stream, int i) {
    return rig::EspRecord(0x03, static_cast<uint16_t>(i), rig::EspDoubles({1.0 * stream, 1.0 * i}), 8 * static_cast<uint32_t>(i));
  };
  auto ring = [&] {
    std::string all;
    d->ReceiveBuffer().PeekAnsiString(all, d->GetBufferAmount());
    return all;
  };
  // Both from the instrument's address, each one taken once its first record is in the ring.
  TSocket old, latest;
  ASSERT_TRUE(old.Connect("127.0.0.1", d->GetServerPort(), 5000, FEmu.Ip()));
  std::string expected = record(1, 0);
  ASSERT_EQ(old.WriteAll(expected, 5000), TSocketStatus::Ok);
  ASSERT_TRUE(WaitUntil([&] { return ring() == expected; }));
  ASSERT_TRUE(latest.Connect("127.0.0.1", d->GetServerPort(), 5000, FEmu.Ip()));
  expected += record(2, 0);
  ASSERT_EQ(latest.WriteAll(record(2, 0), 5000), TSocketStatus::Ok);
  ASSERT_TRUE(WaitUntil([&] { return ring().size() >= expected.size(); }));

  // Records cut in three writes on both connections at once, so that tails are carried over.
  const int count = 300;
  auto send = [](TSocket& s, const std::string& r) {
    return s.WriteAll(r.substr(0, 7), 5000) == TSocketStatus::Ok && s.WriteAll(r.substr(7, 13), 5000) == TSocketStatus::Ok &&
           s.WriteAll(r.substr(20), 5000) == TSocketStatus::Ok;
  };
  std::thread oldSender([&] {
    for (int i = 1; i <= count && send(old, record(1, i)); ++i) {
    }  // until the device closes it
  });
  for (int i = 1; i <= count; ++i) {
    ASSERT_TRUE(send(latest, record(2, i)));
    expected += record(2, i);
  }
  oldSender.join();
  ASSERT_TRUE(WaitUntil([&] { return ring().size() >= expected.size(); }));
  EXPECT_TRUE(ring() == expected) << "ring " << ring().size() << " bytes, expected " << expected.size();
  std::string data;
  EXPECT_EQ(old.Read(data, 16, 10000), TSocketStatus::Closed);
  EXPECT_TRUE(d->DataConnected());
  EXPECT_EQ(d->GetLastError(), 0) << d->GetLastErrorText();
}

// ----- the answers an ESP instrument's commands await -----------------------------------------

namespace awaited {

// A measurement record: type = mode * 16 + interval index; the scrambler in the control word.
std::string Measurement(uint8_t type, int scrambler) {
  std::string r = rig::EspRecord(type, 0, rig::EspDoubles({1.0}), 0);
  r[14] = static_cast<char>(r[14] | (scrambler << 2));
  r[15] = 0;
  unsigned sum = 0;
  for (unsigned char c : r) sum += c;
  r[15] = static_cast<char>((0x100 - (sum & 0xFF)) & 0xFF);
  return r;
}
std::string DataHeader() { return rig::EspRecord('s', 0x01, ""); }
std::string NvsRecord() { return rig::EspRecord('x', 0x0263, rig::EspPayload("nvs")); }
std::string ToolsReply() { return rig::EspRecord('q', 0, rig::EspPayload("tools")); }

// An ESP device on the emulator whose records come from the test; each one is followed by a
// message record, so that the test knows when the device has taken it.
class AwaitedAnswers : public LanExchangeTest {
 protected:
  void SetUp() override {
    LanExchangeTest::SetUp();
    FEmu.SetSilent(true);
    D = MakeDevice(FEmu.Ip());
    D->RequestHardFeature = false;
    std::string err;
    ASSERT_TRUE(D->OpenPort(err)) << err;
    Feed(FEmu.NextItem());  // the version message: the generation is known
    ASSERT_EQ(D->GetPeerType(), TQV_PeerType::ESP);
    // The records below carry the scrambler in their control word, as a firmware before 1.14
    // sends them (the rig's version says 1.14).
    D->SetFirmwareVersionNumber(110);
  }
  void Feed(const std::string& record) {
    const std::string marker = rig::EspRecord('p', 0x7040, rig::EspPayload("mark"));
    std::string before;
    D->ReceiveBuffer().ReadAnsiString(before, D->GetBufferAmount());
    // The open returns once the device has taken the data connection; the instrument's side of
    // it may be set a moment later.
    ASSERT_TRUE(FEmu.WaitDataConnected(true));
    ASSERT_TRUE(FEmu.SendData(record + marker));
    ASSERT_TRUE(WaitUntil([&] {
      std::string ring;
      D->ReceiveBuffer().PeekAnsiString(ring, D->GetBufferAmount());
      return ring.size() >= marker.size() && ring.compare(ring.size() - marker.size(), marker.size(), marker) == 0;
    }));
  }
  std::unique_ptr<TQV_NetworkDevice> D;
};

using K = TQV_CommandKind;

// Each command awaits its answer; records that do not give it leave it awaited, the one that
// does releases it. The rows run in order on one device: the header word carries over.
TEST_F(AwaitedAnswers, ReleasedByTheirRecords) {
  const struct {
    std::string name;
    std::string command;
    K awaited;
    std::vector<std::pair<std::string, K>> records;  // record, awaited kind afterwards
  } rows[] = {
      {"interval", "\x24", K::interval, {{Measurement(0x03, 0), K::interval}, {Measurement(0x04, 0), K::none}}},
      {"interval by data header", "\x25", K::interval, {{NvsRecord(), K::interval}, {DataHeader(), K::none}}},
      {"mode", "\x42", K::mode, {{Measurement(0x14, 0), K::mode}, {Measurement(0x24, 0), K::none}}},
      // The header's scrambler is 0 now: the same one again is no answer to 0x5E (scrambler 1).
      {"scrambler", "\x5E", K::scrambler, {{Measurement(0x24, 0), K::scrambler}, {Measurement(0x24, 1), K::none}}},
      {"scrambler changed", "\x50", K::scrambler, {{Measurement(0x24, 2), K::none}}},
      {"scrambler by data header", "\x5F", K::scrambler, {{DataHeader(), K::none}}},
      {"scrambler header 3", "\x5F", K::scrambler, {{Measurement(0x24, 3), K::none}}},
      // After a header whose scrambler bits are both set, a scrambler command awaits nothing.
      {"scrambler not awaited", "\x5E", K::none, {}},
      {"channel", "\x31", K::channel, {{DataHeader(), K::channel}, {NvsRecord(), K::channel}, {Measurement(0x24, 0), K::none}}},
      {"phase reset", "\x0A", K::PhaseReset, {{NvsRecord(), K::PhaseReset}, {Measurement(0x03, 0), K::none}}},
      {"phase reset by data header", "\x0A", K::PhaseReset, {{DataHeader(), K::none}}},
      {"NVS read", std::string("\x85\x47\x01\x02", 4), K::readNVS, {{Measurement(0x03, 0), K::readNVS}, {NvsRecord(), K::none}}},
      {"NVS read by tools reply", std::string("\x85\x45\x01\x02", 4), K::readNVS, {{ToolsReply(), K::none}}},
      {"NVS read by data header", std::string("\x85\x45\x01\x02", 4), K::readNVS, {{DataHeader(), K::none}}},
      {"nothing awaited", "\x01", K::none, {{Measurement(0x03, 0), K::none}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(D->GetCmdResponse(), K::none);
    ASSERT_TRUE(D->DeviceWrite(row.command)) << D->GetLastErrorText();
    EXPECT_EQ(D->GetCmdResponse(), row.awaited);
    for (size_t i = 0; i < row.records.size(); ++i) {
      SCOPED_TRACE(i);
      Feed(row.records[i].first);
      EXPECT_EQ(D->GetCmdResponse(), row.records[i].second);
    }
    D->SetCmdResponse(K::none);  // a failed row does not spoil the next
  }
}

// Commands sent while an answer is awaited wait in the report device's list, and stay there
// while records without that answer come; each answer lets the next one go.
TEST_F(AwaitedAnswers, AnAwaitedAnswerHoldsBackLaterCommands) {
  TQV_ReportDevice reports(*D);
  TQV_ReportStruct rec;
  auto fetch = [&](int n) {
    for (int i = 0; i < n; ++i) reports.GetReportStruct(rec);
  };
  const size_t sent = FEmu.CountRequests("CMD");
  std::string c1 = "\x24", c2 = "\x42", c3 = "\x31";
  ASSERT_EQ(reports.SendCommand(c1), QV_No_Err);
  ASSERT_EQ(reports.SendCommand(c2), QV_No_Err);
  ASSERT_EQ(reports.SendCommand(c3), QV_No_Err);
  EXPECT_EQ(FEmu.CountRequests("CMD"), sent + 1);
  EXPECT_EQ(reports.GetPendingCmdsCount(), 2);
  for (int i = 0; i < 5; ++i) {
    Feed(Measurement(0x03, 0));  // another interval
    fetch(6);
  }
  EXPECT_EQ(FEmu.CountRequests("CMD"), sent + 1);
  EXPECT_EQ(D->GetCmdResponse(), K::interval);
  Feed(Measurement(0x04, 0));
  fetch(6);
  EXPECT_EQ(FEmu.CountRequests("CMD"), sent + 2);  // 0x42, now awaiting its mode
  EXPECT_EQ(D->GetCmdResponse(), K::mode);
  EXPECT_EQ(reports.GetPendingCmdsCount(), 1);
  Feed(Measurement(0x14, 0));
  fetch(6);
  EXPECT_EQ(FEmu.CountRequests("CMD"), sent + 2);
  Feed(Measurement(0x24, 0));
  fetch(6);
  EXPECT_EQ(FEmu.CountRequests("CMD"), sent + 3);
  EXPECT_EQ(D->GetCmdResponse(), K::channel);
  EXPECT_EQ(reports.GetPendingCmdsCount(), 0);
  const auto requests = FEmu.Requests();
  EXPECT_EQ(requests.back().substr(16), Bytes({1, 0x31}));
}

}  // namespace awaited

// ----- the two stream parsers, fed piece by piece ------------------------------------------

namespace parsers {

std::unique_ptr<TQV_NetworkDevice> Parser() {
  auto d = MakeDevice("127.0.0.99");  // never contacted: no request is made here
  d->RequestHardFeature = false;
  return d;
}
std::string Ring(TQV_NetworkDevice& d) {
  std::string all;
  d.ReceiveBuffer().ReadAnsiString(all, d.GetBufferAmount());
  return all;
}
std::string Esp(int n, uint32_t ptr) {
  std::vector<double> v(static_cast<size_t>(n), 1.5);
  return rig::EspRecord(0x03, static_cast<uint16_t>(ptr), rig::EspDoubles(v), ptr);
}
std::string Cf(const std::string& text, uint32_t address, uint32_t flags = 0x08) {
  return rig::CfBlock(rig::CfFrame("\x70\x30" + text), flags, 0, address);
}

TEST(LanParserTest, ColdFireBlocks) {
  auto d = Parser();
  const std::string a = Cf("one", 10), b = Cf("two", 20);
  // Garbage first: dropped up to the first block, which decides the generation.
  d->ProcessReceived("xyz" + a.substr(0, 40));
  EXPECT_EQ(d->GetPeerType(), TQV_PeerType::Coldfire);
  EXPECT_EQ(d->GetRemainingSize(), 40u);  // the block is not whole yet
  EXPECT_EQ(d->GetBufferAmount(), 0u);
  d->ProcessReceived(a.substr(40) + b);
  EXPECT_EQ(Ring(*d), a.substr(32) + b.substr(32));
  EXPECT_EQ(d->GetRemainingSize(), 0u);
  // The same block again is dropped and marked.
  d->ProcessReceived(b);
  EXPECT_EQ(d->GetBufferAmount(), 0u);
  EXPECT_EQ(d->GetErrorFlags() & 1, 1);
  // A header that begins with the magic but is not valid loses bytes until the next block.
  std::string bad = Cf("bad", 30);
  bad[11] = 0x7F;  // byte count far beyond the block length
  const std::string c = Cf("three", 40);
  d->ProcessReceived(bad + c);
  EXPECT_EQ(Ring(*d), c.substr(32));
  EXPECT_EQ(d->GetErrorFlags(), 0);  // data flow again
}

TEST(LanParserTest, ColdFireToolsAndConnectedUsers) {
  auto d = Parser();
  d->ProcessReceived(Cf("x", 1));
  Ring(*d);
  const std::string slots = Bytes({127, 0, 0, 1}) + std::string(12, '\0');
  d->ProcessReceived(rig::CfBlock(slots, 0x02 | 0x08, 0, 2));
  std::string tools;
  d->ReadToolsBuffer(tools, 16);
  EXPECT_EQ(tools, slots);
  EXPECT_EQ(d->GetBufferAmount(), 0u);  // not awaited: tools ring only
}

TEST(LanParserTest, EspRecords) {
  auto d = Parser();
  const std::string r1 = Esp(2, 0), r2 = Esp(24, 8), r3 = Esp(1, 60);
  // Garbage before the very first record: skipped, no loss report. Fewer than 32 bytes wait.
  d->ProcessReceived("garbage" + r1.substr(0, 10));
  EXPECT_EQ(d->GetPeerType(), TQV_PeerType::unknown);
  d->ProcessReceived(r1.substr(10) + r2.substr(0, 30));
  EXPECT_EQ(d->GetPeerType(), TQV_PeerType::ESP);
  EXPECT_EQ(Ring(*d), r1);
  EXPECT_EQ(d->GetRemainingSize(), 30u);
  // Garbage between records after the first: the next record is preceded by the loss report.
  d->ProcessReceived(r2.substr(30) + "0123456789" + r3);
  const std::string ring = Ring(*d);
  const std::string loss = TQV_BinReport::MakeDataLossMessage("Read error on Network. Data lost!").ToBytes();
  EXPECT_EQ(ring, r2 + loss + r3);
  // A value count above 24 is no record: skipped like a missing magic.
  std::string bogus = Esp(1, 70);
  bogus[5] = 30;
  const std::string r4 = Esp(1, 80);
  d->ProcessReceived(bogus + r4);
  EXPECT_EQ(Ring(*d), loss + r4);
  // A magic cut by the end of the read is kept for the next one.
  const std::string r5 = Esp(1, 90);
  d->ProcessReceived("zz" + r5.substr(0, 2));
  EXPECT_EQ(d->GetRemainingSize(), 2u);
  d->ProcessReceived(r5.substr(2));
  EXPECT_EQ(Ring(*d), loss + r5);
}

TEST(LanParserTest, EspConnectedUsersAndBufferCleared) {
  auto d = Parser();
  d->ProcessReceived(Esp(2, 0) + Esp(2, 8));
  Ring(*d);
  d->DeviceWrite(Bytes({0x85, 0x42, 0x01}));  // refused (nothing listens), but the answer is awaited
  const std::string slots = Bytes({1, 0, 0, 127}) + std::string(12, '\0');
  d->ProcessReceived(rig::EspRecord('q', 0, rig::EspPayload(slots), 16));
  std::string tools;
  d->ReadToolsBuffer(tools, 16);
  EXPECT_EQ(tools, slots);
  TQV_BinReport users;
  ASSERT_TRUE(users.ParseFromBytes(Ring(*d)));
  EXPECT_EQ(users.Code, 0x7030);
  EXPECT_EQ(users.GetPayloadText(), slots);
  // A buffer-cleared status empties the ring and is not stored.
  d->ProcessReceived(Esp(1, 30));
  d->ProcessReceived(rig::EspRecord('s', 0xFF, "", 40));
  EXPECT_EQ(d->GetBufferAmount(), 0u);
  EXPECT_TRUE(d->IsBufferCleared());
}

}  // namespace parsers

}  // namespace
}  // namespace qv
