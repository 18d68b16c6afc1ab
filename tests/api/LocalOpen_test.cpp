// Opening an enumerated local instrument: lookup by name (also a name holding ":"), the baud
// rate of serial ports, the refusal of USB instruments without serial number.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "api/MultiSource.h"
#include "api/QV_DeviceEnum.h"
#include "api/QV_Source.h"
#include "usb_serial/QV_LocalDevice.h"
#include "usb_serial/QV_SerialDevice.h"
#include "usb_serial/QV_UsbDevice.h"

namespace qv {
namespace {

class LocalOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.Ok());
    std::string ignored;
    EnumerateLocalDevices(ignored, 0);
    auto* list = LocalDeviceList();
    ASSERT_NE(list, nullptr);
    for (const char* port : {"/dev/qvtest0", "/dev/qv:colon"})
      list->Add(std::make_unique<TQV_SerialDevice>(0, -1, nullptr, false, port));
    for (const char* serial : {"", "00AB_Bench"})
      list->Add(std::make_unique<TQV_UsbDevice>(0, -1, nullptr, false, TQV_DeviceKind::QV_CDC,
                                                UsbPortName(0x16D0, 0x0612, serial, 1, std::vector<uint8_t>{3}),
                                                0x16D0, 0x0612, serial, "QV", "Maker"));
    SetLogFileName(source.MainLogger(), dir.File("main.log"), false);
  }
  void TearDown() override {
    // Later tests enumerate this machine afresh.
    std::string ignored;
    EnumerateLocalDevices(ignored, 0);
  }
  std::string Log() {
    SetLogFileName(source.MainLogger(), "", false);
    return test::ReadFile(dir.File("main.log"));
  }

  test::TTempDir dir{"qv_localopen"};
  TSourceItem source{CreateMultiSource(), nullptr, true};
};

TEST_F(LocalOpen, SerialPortsTakeTheBaudRateFromTheParameter) {
  const std::pair<const char*, const char*> cases[] = {
      {"/dev/qvtest0:9600", "Path=/dev/qvtest0, Baud=9600"},
      {"/dev/qvtest0:fast", "Path=/dev/qvtest0 (BlockingIO)"},  // not a number: 115200
      {"/dev/qvtest0", "Path=/dev/qvtest0 (BlockingIO)"},
      {"/dev/qv:colon", "Path=/dev/qv:colon (BlockingIO)"},  // the name holds the ":"
  };
  // None of these ports exists: each opening fails at the port, after the baud rate was taken.
  for (const auto& [text, logged] : cases) {
    std::string connection = text;
    EXPECT_EQ(OpenSourceConnection(source, connection, true, false), QV_System_Err) << text;
    EXPECT_EQ(connection.rfind("Error open Serial Device /dev/qv", 0), 0u) << connection;
    EXPECT_NE(connection.find(": (2)="), std::string::npos) << connection;
    EXPECT_FALSE(source.HasDevice());
  }
  const std::string log = Log();
  for (const auto& [text, logged] : cases) EXPECT_NE(log.find(std::string("OpenPort QV_Serial: , ") + logged), std::string::npos) << text;
}

TEST_F(LocalOpen, UsbInstrumentsNeedASerialNumber) {
  std::string connection = "USB: usb:16D0:0612:1-3";
  EXPECT_EQ(OpenSourceConnection(source, connection, false, false), QV_System_Err);
  EXPECT_EQ(connection, "USB state of QV Device is invalid. Please re-power QV Device and try again");
  // Not attached to this machine: the open fails at the USB layer and says so.
  connection = "Bench USERID=2";
  EXPECT_EQ(OpenSourceConnection(source, connection, false, false), QV_System_Err);
  EXPECT_EQ(connection.rfind("Error open QV device \"Bench\": ", 0), 0u) << connection;
  EXPECT_FALSE(source.HasDevice());
  EXPECT_NE(Log().find("TQV_UsbDevice.OpenPort QV_CDC: User/CF=2/255, Friendly=Bench"), std::string::npos);
}

TEST_F(LocalOpen, UnknownNames) {
  std::string connection = "Nobody";
  EXPECT_EQ(OpenSourceConnection(source, connection, false, false), QV_DeviceNotFound);
  EXPECT_EQ(connection, "QV Device Nobody not found");
  connection = "Nobody:19200";
  EXPECT_EQ(OpenSourceConnection(source, connection, false, false), QV_DeviceNotFound);
  EXPECT_EQ(connection, "QV Device Nobody:19200 not found");
}

}  // namespace
}  // namespace qv
