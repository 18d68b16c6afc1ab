/*
 * Tests for the network helpers: local addresses read from "ip" or "ifconfig" output, the host
 * name with its addresses, and name lookup through "nslookup". The fixture writes small shell
 * scripts into a temporary directory and points TNetTools at them. It also replaces the host-name
 * and resolver calls with lambdas, so each test decides whether a tool exists, what it prints, and
 * whether it hangs. Canned tools record their arguments, so a test can check what the helper
 * passed them.
 */
#include "api/NetHelpers.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Stand-ins for "ip", "ifconfig" and "nslookup": small scripts in a temporary directory.
class NetHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tool paths are set even when no script exists yet: a missing file is how a test makes a
    // tool absent. TimeoutMs bounds the scripts that end in "sleep 1000".
    FDir = test::MakeTempDir("qv_net");
    ASSERT_FALSE(FDir.empty());
    FTools.Ip = {FDir + "/ip"};
    FTools.Ifconfig = {FDir + "/ifconfig"};
    FTools.Nslookup = {FDir + "/nslookup"};
    FTools.Options.TimeoutMs = 1500;
    FTools.LocalHostName = [] { return std::string("bench-pc"); };
    FTools.ResolveLocal = [](const std::string&) { return Strings{"127.0.1.1"}; };
  }
  void TearDown() override { fs::remove_all(FDir); }

  // The 0755 mode makes the script runnable as the tool's executable.
  void Tool(const std::string& name, const std::string& body) {
    std::string path = FDir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  // A tool that prints `text` verbatim and records its arguments.
  void CannedTool(const std::string& name, const std::string& text) {
    // The output goes through a file and cat, so the text reaches the helper byte for byte. printf
    // writes one argument per line to name.args, so "address\n" there means exactly one argument.
    std::ofstream(FDir + "/" + name + ".out") << text;
    Tool(name, "printf '%s\\n' \"$@\" > " + FDir + "/" + name + ".args; cat " + FDir + "/" + name + ".out");
  }
  std::string Args(const std::string& name) {
    return test::ReadFile(FDir + "/" + name + ".args");
  }

  std::string FDir;
  TNetTools FTools;
};

const char* const kIpOutput =
    "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN group default qlen 1000\n"
    "    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n"
    "    inet 127.0.0.1/8 scope host lo\n"
    "    inet6 ::1/128 scope host\n"
    "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP\n"
    "    inet 192.168.1.20/24 brd 192.168.1.255 scope global dynamic eth0\n"
    "    inet6 fe80::1/64 scope link\n";

// The older "inet addr:" layout, with a loopback entry that must not be returned either.
const char* const kOldIfconfigOutput =
    "eth0      Link encap:Ethernet  HWaddr 00:11:22:33:44:55\n"
    "          inet addr:10.0.0.5  Bcast:10.0.0.255  Mask:255.255.255.0\n"
    "lo        Link encap:Local Loopback\n"
    "          inet addr:127.0.0.1  Mask:255.0.0.0\n";

TEST_F(NetHelpersTest, LocalAddressesFromTools) {
  struct Case {
    const char* name;
    bool ipPresent;
    const char* ifconfig;
    Strings expected;
    const char* error;
  } cases[] = {
      {"ip", true, nullptr, {"192.168.1.20"}, ""},
      {"old ifconfig", false, kOldIfconfigOutput, {"10.0.0.5"}, ""},
      {"no tool", false, nullptr, {}, "Error: executable ifconfig not found"},
  };
  // Both scripts are removed each round so one case's tools cannot leak into the next. The error
  // starts as "stale" to show the helper overwrites it, with an empty string on success.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(FDir + "/ip");
    fs::remove(FDir + "/ifconfig");
    if (c.ipPresent) CannedTool("ip", kIpOutput);
    if (c.ifconfig) CannedTool("ifconfig", c.ifconfig);
    Strings list;
    std::string error = "stale";
    EXPECT_EQ(GetLocalIPsFromCommand(list, error, FTools), !c.expected.empty());
    EXPECT_EQ(list, c.expected);
    EXPECT_EQ(error, c.error);
  }
  // Run once more only to check the arguments "ip" was given.
  CannedTool("ip", kIpOutput);
  Strings list;
  std::string error;
  GetLocalIPsFromCommand(list, error, FTools);
  EXPECT_EQ(Args("ip"), "address\n");
}

TEST_F(NetHelpersTest, IpThatHangsIsKilledAndIfconfigAsked) {
  // The tool prints an address and then hangs. It is killed at the time-out, and its partial
  // output is thrown away rather than merged with the ifconfig result.
  Tool("ip", "echo '    inet 10.1.1.1/8 scope global eth0'; exec sleep 1000");
  CannedTool("ifconfig", kOldIfconfigOutput);
  Strings list;
  std::string error;
  EXPECT_TRUE(GetLocalIPsFromCommand(list, error, FTools));
  EXPECT_EQ(list, Strings{"10.0.0.5"});  // nothing from the killed tool
  EXPECT_EQ(error, "");
}

TEST_F(NetHelpersTest, ToolPrintingEndlesslyIsCapped) {
  // Endless output past MaxOutputBytes is discarded as a whole. The error then comes from the
  // ifconfig fallback, which is absent here.
  Tool("ip", "exec yes '    inet 10.9.9.9/8 scope global eth0'");
  FTools.Options.MaxOutputBytes = 64 * 1024;
  Strings list;
  std::string error;
  EXPECT_FALSE(GetLocalIPsFromCommand(list, error, FTools));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(error, "Error: executable ifconfig not found");
}

TEST_F(NetHelpersTest, LocalHostAndIPs) {
  CannedTool("ip", kIpOutput);
  std::string host, error;

  // The resolver gives only loopback: the tools are asked.
  auto list = GetLocalHostAndIPs(host, error, FTools);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(host, "bench-pc");
  EXPECT_EQ(*list, Strings{"192.168.1.20"});

  FTools.ResolveLocal = [](const std::string&) { return Strings{"0.0.0.0", "127.0.0.1", "172.16.0.9"}; };
  list = GetLocalHostAndIPs(host, error, FTools);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, Strings{"172.16.0.9"});

  FTools.LocalHostName = [] { return std::string(); };
  EXPECT_FALSE(GetLocalHostAndIPs(host, error, FTools).has_value());

  // The exception is caught: each of its CR and LF becomes a space, it gets the "(exception): "
  // prefix, and host is cleared.
  FTools.LocalHostName = []() -> std::string { throw std::runtime_error("no\r\nname"); };
  EXPECT_FALSE(GetLocalHostAndIPs(host, error, FTools).has_value());
  EXPECT_EQ(error, "(exception): no  name");
  EXPECT_EQ(host, "");
}

TEST_F(NetHelpersTest, SystemHostNameAnswers) {
  std::string host, error;
  TNetTools tools;  // the real system: a name is always there, addresses may be none
  auto list = GetLocalHostAndIPs(host, error, tools);
  EXPECT_FALSE(host.empty());
  EXPECT_TRUE(list.has_value()) << error;
}

TEST_F(NetHelpersTest, ResolveHostNameTakesOnlyTheAnswer) {
  struct Case {
    const char* name;
    const char* output;
    Strings expected;
  } cases[] = {
      {"resolver then answer",
       "Server:\t\t127.0.0.53\nAddress:\t127.0.0.53#53\n\nNon-authoritative answer:\n"
       "Name:\tlab-zra.example\nAddress: 192.168.1.30\nName:\tlab-zra.example\nAddress: fd00::30\n",
       {"192.168.1.30"}},
      {"resolver on the LAN is not the host",
       "Server:\t\t192.168.1.1\nAddress:\t192.168.1.1#53\n\nName:\tlab-zra\nAddress: 192.168.1.31\n",
       {"192.168.1.31"}},
      {"two answers", "Server: 10.0.0.1\nAddress: 10.0.0.1#53\n\nName: multi\nAddress: 10.0.0.7\nName: multi\nAddress: 10.0.0.8\n",
       {"10.0.0.7", "10.0.0.8"}},
      {"not found", "Server:\t\t192.168.1.1\nAddress:\t192.168.1.1#53\n\n** server can't find nohost: NXDOMAIN\n", {}},
  };
  // Only Address lines after a Name line count, so the resolver's own Server/Address pair is
  // skipped, and IPv6 answers are dropped. NXDOMAIN gives an empty list without an error text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CannedTool("nslookup", c.output);
    std::string error = "stale";
    EXPECT_EQ(ResolveHostName("lab-zra.example", error, FTools), c.expected);
    EXPECT_EQ(error, "");
    EXPECT_EQ(Args("nslookup"), "lab-zra.example\n");
  }
}

TEST_F(NetHelpersTest, ResolveHostNameFailures) {
  std::string error;
  EXPECT_TRUE(ResolveHostName("lab-zra", error, FTools).empty());
  EXPECT_EQ(error, "Error: executable nslookup not found");

  CannedTool("nslookup", "Name: x\nAddress: 10.0.0.7\n");
  // Each name fails validation before any process starts: the args file never appears, and the
  // "touch" is never run.
  for (const char* bad : {"a;touch x", "-type=mx", "", "host name", "x/../y", "$(id)"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(ResolveHostName(bad, error, FTools).empty());
    EXPECT_NE(error, "");
    EXPECT_FALSE(fs::exists(FDir + "/nslookup.args"));  // the tool was never run
  }
  EXPECT_FALSE(fs::exists("x"));

  // A lookup that hangs discards what it printed and reports that it did not finish.
  Tool("nslookup", "echo 'Name: x'; echo 'Address: 10.0.0.7'; exec sleep 1000");
  EXPECT_TRUE(ResolveHostName("lab-zra", error, FTools).empty());
  EXPECT_EQ(error, "Error: executable nslookup did not finish");
}

TEST(HostNameCheck, Accepts) {
  // Letters, digits, dots and hyphens are accepted. A leading hyphen, an underscore, whitespace,
  // punctuation, non-ASCII characters and a 254-character name are rejected.
  for (const char* ok : {"a", "lab-zra.example.com", "192.168.1.5", "A9-b"}) EXPECT_TRUE(IsValidHostName(ok)) << ok;
  for (const char* bad : {"", "-x", "a b", "a_b", "a;b", "a\nb", "ä"}) EXPECT_FALSE(IsValidHostName(bad)) << bad;
  EXPECT_FALSE(IsValidHostName(std::string(254, 'a')));
}

}  // namespace
}  // namespace qv
