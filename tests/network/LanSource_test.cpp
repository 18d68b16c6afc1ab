// The source's factory rule for LAN instruments: IPv4 addresses with an optional data port, and
// "HOST:/" names resolved by the system's nslookup (a stand-in script here).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "api/MultiSource.h"
#include "api/QV_Source.h"
#include "core/LogUnit.h"
#include "network/QV_NetworkDevice.h"
#include "platform/Socket.h"
#include "rigs/LanEmulator.h"

namespace qv {
namespace {

using rig::LanEmulator;

// A port below the ephemeral range that nothing listens on now: an ephemeral port may be taken
// by any outgoing connection of the machine meanwhile.
uint16_t FreeDataPort() {
  std::mt19937 gen(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int i = 0; i < 100; ++i) {
    const auto port = static_cast<uint16_t>(pick(gen));
    TTcpServer probe;
    int error = 0;
    if (probe.Start("", port, {}, &error, nullptr)) {
      probe.Stop();
      return port;
    }
  }
  return 0;
}

TEST(LanSourceTest, HostNamesResolveAndDataPortsAreTaken) {
  LanEmulator emu(LanEmulator::Generation::ColdFire);
  // nslookup answers naming 127.0.0.x are taken for the local resolver: another loopback net.
  ASSERT_TRUE(emu.Start("127.1.0."));
  test::TTempDir dir("qv_lan_source");
  ASSERT_TRUE(dir.Ok());
  const std::string nslookup = dir.File("nslookup");
  std::ofstream(nslookup) << "#!/bin/sh\n"
                          << "if [ \"$1\" = meter ]; then\n"
                          << "  printf 'Server:\\t\\t127.0.0.53\\nAddress:\\t127.0.0.53#53\\n\\nName:\\tmeter\\nAddress: "
                          << emu.Ip() << "\\n'\n"
                          << "else\n  printf '** server cannot find %s: NXDOMAIN\\n' \"$1\"\nfi\n";
  ::chmod(nslookup.c_str(), 0755);
  TNetTools tools;
  tools.Nslookup = {nslookup};

  TSourceItem source(CreateMultiSource(), nullptr, true);
  source.SetNetTools(tools);
  std::string connection = "HOST:/meter";
  ASSERT_EQ(OpenSourceConnection(source, connection, false, false), QV_No_Err) << connection;
  auto conn = source.Connection();
  ASSERT_TRUE(conn && conn->Device);
  EXPECT_EQ(conn->Device->GetHostName(), "meter");
  EXPECT_EQ(conn->Device->GetIPAddress(), emu.Ip());
  source.CloseConnection();
  EXPECT_EQ(emu.CountRequests("DISCONN"), 1u);

  connection = "HOST:/nosuch";
  EXPECT_EQ(OpenSourceConnection(source, connection, false, false), QV_DeviceNotFound);

  // An address or a name with a data port: the instrument is told that port.
  for (const std::string& host : {emu.Ip(), std::string("HOST:/meter")}) {
    const uint16_t port = FreeDataPort();
    ASSERT_NE(port, 0);
    connection = host + ":" + std::to_string(port);
    ASSERT_EQ(OpenSourceConnection(source, connection, false, false), QV_No_Err) << connection;
    const std::string request = emu.Requests().back();
    ASSERT_EQ(request.compare(0, 7, "CONNECT"), 0);
    const char high = static_cast<char>(port >> 8), low = static_cast<char>(port & 0xFF);
    EXPECT_EQ(request.substr(13, 2), std::string({high, low})) << connection;  // high byte first
    source.CloseConnection();
  }
}

// A close that drops what is still queued (a command and an LPW table behind an answer that does
// not come) names every command and block it drops in the source's log.
TEST(LanSourceTest, ACloseLogsEveryCommandAndBlockItDrops) {
  LanEmulator emu(LanEmulator::Generation::ESP);
  ASSERT_TRUE(emu.Start());
  test::TTempDir dir("qv_lan_dropped");
  ASSERT_TRUE(dir.Ok());
  TSourceItem source(CreateMultiSource(), nullptr, true);
  SetLogFileName(source.MainLogger(), dir.File("main.log"), false);
  std::string connection = emu.Ip();
  ASSERT_EQ(OpenSourceConnection(source, connection, false, false), QV_No_Err) << connection;
  // The instrument's generation and hardware features are known: the mode command awaits its answer.
  ASSERT_TRUE(test::WaitUntil([&] { return source.Connection()->Device->GetHardFeature32() == 0x1234; }));
  std::string mode("\x42", 1);  // its answer does not come: what follows is held
  ASSERT_EQ(source.SendCommand(mode), QV_No_Err) << mode;
  std::string command("\x0F", 1);
  ASSERT_EQ(source.SendCommand(command), QV_No_Err) << command;
  ASSERT_EQ(source.SetLPWData("1000000;990000;1/5;5;1"), 1);
  ASSERT_EQ(source.GetPendingCmdsCount(), 5);
  source.CloseConnection();
  const std::string log = test::ReadFile(dir.File("main.log"));
  EXPECT_NE(log.find("command 0F not sent: the connection was closed"), std::string::npos);
  for (int block = 1; block <= 4; ++block)
    EXPECT_NE(log.find("LPW data block " + std::to_string(block) + " of 4 (8525620" + std::to_string(block) +
                       "...) not sent: the connection was closed"),
              std::string::npos)
        << block;
}

// A ColdFire reconnect after a reset whose first block does not continue the stream: the fetch
// reports 42 and the data-loss text, the source keeps the connection and resets its checks.
TEST(LanSourceTest, AGapAfterAReconnectKeepsTheConnection) {
  LanEmulator emu(LanEmulator::Generation::ColdFire);
  ASSERT_TRUE(emu.Start());
  emu.SetSilent(true);
  test::TTempDir dir("qv_lan_gap");
  ASSERT_TRUE(dir.Ok());
  TSourceItem source(CreateMultiSource(), nullptr, true);
  SetLogFileName(source.MainLogger(), dir.File("main.log"), false);
  std::string connection = emu.Ip();
  ASSERT_EQ(OpenSourceConnection(source, connection, false, false), QV_No_Err) << connection;
  auto conn = source.Connection();
  ASSERT_TRUE(conn && conn->Device);
  auto* device = dynamic_cast<TQV_NetworkDevice*>(conn->Device.get());
  ASSERT_NE(device, nullptr);
  device->SetReceivedSec(1);  // data are expected

  // Fetches until one answers with the code (other answers in between are fine).
  auto fetchUntil = [&](TQV_ErrorCode code, std::string& text) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      text.clear();
      if (source.GetReportString(text) == code && (code != QV_No_Err || !text.empty())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  std::string text;
  ASSERT_TRUE(emu.WaitDataConnected(true));  // the instrument's side may be set after the open returned
  ASSERT_TRUE(emu.SendData(emu.NextItem()));
  ASSERT_TRUE(emu.SendData(emu.NextItem()));
  ASSERT_TRUE(fetchUntil(QV_No_Err, text));
  ASSERT_TRUE(device->WriteCommand(std::string("\x85\x50", 2)));
  // The silent instrument after the reset: marked first, then logged on again.
  ASSERT_TRUE(fetchUntil(QV_Err_DeviceResetted, text));
  EXPECT_EQ(text, "Device Resetted");
  // The next fetch logs on again.
  const auto reopened = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (emu.CountRequests("CONNECT") < 2 && std::chrono::steady_clock::now() < reopened) {
    source.GetReportString(text);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(emu.CountRequests("CONNECT"), 2u);
  ASSERT_TRUE(device->GetPortIsOpened());
  ASSERT_TRUE(device->GetAfterReconnect());
  while (!emu.DataConnected() && std::chrono::steady_clock::now() < reopened)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  emu.SetBlockAddress(0x4000);
  ASSERT_TRUE(emu.SendData(emu.NextItem()));
  ASSERT_TRUE(fetchUntil(QV_Err_Reconnected, text));
  EXPECT_EQ(text, "Data lost! Data transfer restarted");
  EXPECT_TRUE(source.HasDevice());
  EXPECT_TRUE(device->GetPortIsOpened());
  ASSERT_TRUE(emu.SendData(emu.NextItem()));
  EXPECT_TRUE(fetchUntil(QV_No_Err, text));
  source.CloseConnection();
  SetLogFileName(source.MainLogger(), "", false);
  EXPECT_NE(test::ReadFile(dir.File("main.log")).find(": Reconnected -> clear HTBData received, reset data/timestamp checks"),
            std::string::npos);
}

// The rhythm check counts every measurement on both roads: one ESP stream (1 ms rate, a
// time stamp after every 100 measurements) read as text lines and as records reports no loss
// while none is lost, and the same loss on both where one measurement is.
TEST(LanSourceTest, TextAndRecordRoadsReportTheSameLossesOfOneStream) {
  for (const uint64_t leaveOut : {uint64_t{0}, uint64_t{350}}) {
    std::vector<std::string> losses[2];
    for (int road = 0; road < 2; ++road) {
      SCOPED_TRACE((road == 0 ? "text road, measurement left out: " : "record road, measurement left out: ") +
                   std::to_string(leaveOut));
      LanEmulator emu(LanEmulator::Generation::ESP);
      emu.SetIntervalMs(0);  // the test sends the stream
      emu.SetTimestampEvery(100);
      emu.SetLeaveOut(leaveOut);
      ASSERT_TRUE(emu.Start());
      TSourceItem source(CreateMultiSource(), nullptr, true);
      std::string connection = emu.Ip();
      ASSERT_EQ(OpenSourceConnection(source, connection, true, false), QV_No_Err) << connection;
      ASSERT_TRUE(emu.WaitDataConnected(true));
      // The version first, alone, as the instrument sends it: the reader learns the generation.
      ASSERT_TRUE(emu.SendData(emu.NextItem()));
      bool version = false;
      std::string stream;
      for (int i = 1; i < 800; ++i) stream += emu.NextItem();
      int stamps = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (stamps < 8 && std::chrono::steady_clock::now() < deadline) {
        if (version && !stream.empty()) {
          ASSERT_TRUE(emu.SendData(stream));
          stream.clear();
        }
        if (road == 0) {
          std::string line;
          int64_t time = 0;
          ASSERT_EQ(source.GetReport(line, time), QV_No_Err) << line;
          version = version || line.starts_with("7001");
          if (line.starts_with("7015;")) ++stamps;
          if (line.starts_with("7F22: ")) losses[road].push_back(line.substr(6));
        } else {
          TGetReportItemStruct order;
          source.GetReportStruct(order);
          const TQV_ReportStruct& r = order.Report;
          ASSERT_NE(r.GetKind(), TQV_ValueKind::Error) << r.GetErrorText();
          if (r.GetKind() == TQV_ValueKind::None) continue;
          version = version || r.GetReportCode() == 0x7001;
          if (r.GetReportCode() == 0x7015) ++stamps;
          if (r.GetReportCode() == 0x7F22) losses[road].push_back(r.GetDataString());
        }
      }
      ASSERT_EQ(stamps, 8);
      source.CloseConnection();
    }
    EXPECT_EQ(losses[0], losses[1]);
    if (leaveOut == 0)
      EXPECT_TRUE(losses[0].empty()) << losses[0].size() << " losses, the first: " << losses[0].front();
    else
      EXPECT_EQ(losses[0], std::vector<std::string>{"Measurement missing: expected 100, found 99"});
  }
}

// Closing the source while a fetch waits inside a reconnect for a frozen instrument's answer:
// the close interrupts the reconnect instead of waiting out the answer time.
TEST(LanSourceTest, CloseDuringAReconnectReturnsAtOnceRealtime) {
  LanEmulator emu(LanEmulator::Generation::ColdFire);
  ASSERT_TRUE(emu.Start());
  emu.SetSilent(true);
  TSourceItem source(CreateMultiSource(), nullptr, true);
  std::string connection = emu.Ip();
  ASSERT_EQ(OpenSourceConnection(source, connection, false, false), QV_No_Err) << connection;
  auto conn = source.Connection();
  auto* device = dynamic_cast<TQV_NetworkDevice*>(conn->Device.get());
  ASSERT_NE(device, nullptr);
  device->SetReceivedSec(1);
  device->ConnectAnswerMs = 120000;
  ASSERT_TRUE(emu.WaitDataConnected(true));
  ASSERT_TRUE(emu.SendData(emu.NextItem()));
  ASSERT_TRUE(device->WriteCommand(std::string("\x85\x50", 2)));
  std::string text;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (source.GetReportString(text) != QV_Err_DeviceResetted && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(device->GetLastError(), 0);  // taken by the fetch that reported it
  emu.SetFrozen(true);
  std::atomic<bool> fetched{false};
  std::thread fetch([&] {
    std::string t;
    source.GetReportString(t);  // reconnects: waits for the frozen instrument's answer
    fetched = true;
  });
  // The old connection is closed before the log-on begins.
  while (device->GetPortIsOpened() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto closing = std::chrono::steady_clock::now();
  source.CloseConnection();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - closing).count();
  emu.SetFrozen(false);
  fetch.join();
  EXPECT_TRUE(fetched);
  EXPECT_FALSE(source.HasDevice());
  EXPECT_LT(seconds, 60.0);  // far below the answer time
}

}  // namespace
}  // namespace qv
