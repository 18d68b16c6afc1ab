// The source's factory rule for LAN instruments: IPv4 addresses with an optional data port, and
// "HOST:/" names resolved by the system's nslookup (a stand-in script here).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "TestSupport.h"
#include "api/MultiSource.h"
#include "api/QV_Source.h"
#include "network/QV_NetworkDevice.h"
#include "rigs/LanEmulator.h"

namespace qv {
namespace {

using rig::LanEmulator;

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

  // An address with a data port: the instrument is told that port.
  connection = emu.Ip() + ":45678";
  ASSERT_EQ(OpenSourceConnection(source, connection, false, false), QV_No_Err) << connection;
  const std::string request = emu.Requests().back();
  ASSERT_EQ(request.compare(0, 7, "CONNECT"), 0);
  EXPECT_EQ(request.substr(13, 2), std::string("\xB2\x6E", 2));  // 45678 high byte first
  source.CloseConnection();
}

}  // namespace
}  // namespace qv
