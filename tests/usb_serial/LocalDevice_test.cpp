// The device list and the serial-port list (over a scratch directory standing in for /dev).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "TestSupport.h"
#include "devices/QV_Report.h"
#include "core/CircularBuffer.h"
#include "platform/FileSystem.h"
#include "usb_serial/QV_LocalDevice.h"
#include "usb_serial/QV_SerialDevice.h"

namespace qv {
namespace {

// Each test gets a fresh scratch tree; FRoot ends in a slash and is handed to GetSerialPortList as
// the root, so every expected path is FRoot plus a name.
class SerialPortList : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FDir.Ok());
    FRoot = FDir.Path() + "/dev/";
    // mkdir fails if the directory already exists, so this also checks that the temporary
    // directory starts empty.
    ASSERT_EQ(::mkdir(FRoot.c_str(), 0755), 0);
  }
  void MakeDir(const std::string& rel) { ASSERT_EQ(::mkdir((FRoot + rel).c_str(), 0755), 0); }
  void Link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), (FRoot + rel).c_str()), 0);
  }
  // Makes an empty regular file; the stream is closed at the end of the statement.
  void Touch(const std::string& rel) { std::ofstream(FRoot + rel) << ""; }

  test::TTempDir FDir{"qv_serial_list"};
  std::string FRoot;
};

TEST_F(SerialPortList, ByPathLinksResolvedThenTtyS0) {
  MakeDir("serial");
  MakeDir("serial/by-path");
  // A relative target is resolved from the root, not from the link's directory: "../../ttyUSB0"
  // becomes FRoot + "ttyUSB0".
  Link("../../ttyUSB0", "serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0");
  Link("../../ttyACM0", "serial/by-path/pci-0000:00:14.0-usb-0:2:1.0");
  // Plain ttyS entries come after all the resolved links, as the check on ports[2] shows.
  Touch("ttyS0");
  std::string error = "old";
  const auto ports = GetSerialPortList(error, FRoot);
  EXPECT_EQ(error, "");
  ASSERT_EQ(ports.size(), 3u);
  // Directory order is the file system's: only the set of the first two is fixed.
  const std::vector<std::string> links(ports.begin(), ports.begin() + 2);
  EXPECT_TRUE((links == std::vector<std::string>{FRoot + "ttyUSB0", FRoot + "ttyACM0"}) ||
              (links == std::vector<std::string>{FRoot + "ttyACM0", FRoot + "ttyUSB0"}));
  EXPECT_EQ(ports[2], FRoot + "ttyS0");
}

TEST_F(SerialPortList, AbsoluteAndLongTargetsKeptWhole) {
  MakeDir("serial");
  MakeDir("serial/by-path");
  // An absolute target is returned as it stands, without FRoot in front, and its 305 characters
  // are not cut short.
  const std::string longTarget = "/dev/" + std::string(300, 'x');
  Link(longTarget, "serial/by-path/a");
  std::string error;
  const auto ports = GetSerialPortList(error, FRoot);
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0], longTarget);
}

TEST_F(SerialPortList, SerialDirectoryWithoutByPath) {
  MakeDir("serial");
  MakeDir("serial/by-id");
  Touch("ttyS1");
  std::string error;
  const auto ports = GetSerialPortList(error, FRoot);
  // A missing by-path directory sets the error, yet the ttyS entries are still listed.
  EXPECT_EQ(error, "Directory does not exist: " + FRoot + "serial/by-path/");
  EXPECT_EQ(ports, std::vector<std::string>{FRoot + "ttyS1"});
}

TEST_F(SerialPortList, PlainFileAmongLinksAndSubdirectoriesSkipped) {
  MakeDir("serial");
  MakeDir("serial/by-path");
  MakeDir("serial/by-path/sub");
  Link("../../ttyUSB3", "serial/by-path/good");
  Touch("serial/by-path/plain");
  std::string error;
  const auto ports = GetSerialPortList(error, FRoot);
  EXPECT_EQ(ports, std::vector<std::string>{FRoot + "ttyUSB3"});
  // The subdirectory is skipped without a word; the plain file fails readlink with errno 22
  // (EINVAL), which becomes the error, and the scan goes on to the good link.
  EXPECT_EQ(error, "Reading link from file " + FRoot + "serial/by-path/plain failed(22)=" + PlatformErrorText(22));
}

TEST_F(SerialPortList, NoSerialDirectoryIsNoError) {
  std::string error = "old";
  // With no serial directory at all, the old error text is cleared rather than left in place.
  EXPECT_TRUE(GetSerialPortList(error, FRoot).empty());
  EXPECT_EQ(error, "");
}

TEST(LocalDeviceList, FindsBySameDeviceAndExtractsConnectedOnes) {
  TQV_LocalDeviceList list(0);
  for (const char* port : {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2"})
    list.Add(std::make_unique<TQV_SerialDevice>(0, -1, nullptr, false, port));
  TQV_SerialDevice fresh(0, -1, nullptr, false, "/dev/ttyUSB1");
  // A separate object with the same port name is found at index 1.
  EXPECT_EQ(list.IndexOfDevice(&fresh), 1);  // not by identity
  TQV_SerialDevice absent(0, -1, nullptr, false, "/dev/ttyUSB9");
  EXPECT_FALSE(list.Contains(&absent));

  // When no device holds bytes, the result is nullptr, not an empty list, and the list keeps all
  // three devices.
  EXPECT_EQ(list.ExtractConnectedDevices(), nullptr);
  EXPECT_EQ(list.Count(), 3u);

  // Bytes waiting make a device connected.
  TQV_BaseDevice* second = list.Item(1);
  TQV_BaseDevice* third = list.Item(2);
  // Bytes waiting in a device's receive ring are what count as connected here.
  second->ReceiveBuffer().WriteString("x");
  third->ReceiveBuffer().WriteString("y");
  auto connected = list.ExtractConnectedDevices();
  ASSERT_NE(connected, nullptr);
  ASSERT_EQ(connected->Count(), 2u);
  // The list is walked from its end, so the extracted devices come out in reverse order and only
  // ttyUSB0 stays behind.
  EXPECT_EQ(connected->Item(0), third);  // walked from the end
  EXPECT_EQ(connected->Item(1), second);
  ASSERT_EQ(list.Count(), 1u);
  EXPECT_EQ(list.Item(0)->GetPortName(), "/dev/ttyUSB0");
}

}  // namespace
}  // namespace qv
