// Device templates of the enumeration: names, serial values, boot loaders, text forms,
// identity, and the refusal to open the kinds this build does not serve.
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "usb_serial/QV_LocalDevice.h"
#include "usb_serial/QV_SerialDevice.h"
#include "usb_serial/QV_UsbDevice.h"

namespace qv {
namespace {

using K = TQV_DeviceKind;

// Builds a USB device on bus 1, port path 4.2, vendor "Maker", and hands it the caller's logger.
// Judging by the expectations below, the port name holds the serial number when there is one and
// the bus and port path when there is none.
std::unique_ptr<TQV_UsbDevice> Usb(int logger, const std::string& serial, uint16_t pid = 0x0610,
                                   const std::string& product = "QV", K kind = K::QV_CDC, uint16_t vid = 0x16D0) {
  return std::make_unique<TQV_UsbDevice>(logger, -1, nullptr, false, kind,
                                         UsbPortName(vid, pid, serial, 1, std::vector<uint8_t>{4, 2}), vid, pid,
                                         serial, product, "Maker");
}

TEST(UsbTemplate, SerialNumberNamesAndValues) {
  // Each row gives the serial string and the friendly name, display name, value and log
  // expectation it should produce.
  struct Row {
    const char* serial;
    const char* friendly;
    const char* display;
    int32_t value;
    bool errorLine;
  };
  // A hex prefix before "_" gives the value and the text after it gives the friendly name, so
  // "1A2B_Lab" yields 0x1A2B and "Lab". Other serials get no friendly name and display as "USB: "
  // plus the serial. The log line is expected only for an empty prefix or for more than eight hex
  // digits. "V1.0" also yields -1, but it logs nothing.
  const Row rows[] = {
      {"1A2B_Lab", "Lab", "Lab", 0x1A2B, false},
      {"_Lab", "", "USB: _Lab", -1, true},
      {"V1.0", "", "USB: V1.0", -1, false},
      {"ZRA2-17", "", "USB: ZRA2-17", -1, false},
      {"00C0FFEE", "", "USB: 00C0FFEE", 0xC0FFEE, false},
      {"123456789", "", "USB: 123456789", -1, true},  // more than 32 bits
  };
  for (const Row& r : rows) {
    // A fresh capture for each row makes Has() see that row's log lines only.
    test::TLogCapture log;
    auto dev = Usb(log.Logger(), r.serial);
    EXPECT_EQ(dev->GetFriendlyName(), r.friendly) << r.serial;
    EXPECT_EQ(dev->GetDisplayName(), r.display) << r.serial;
    EXPECT_EQ(dev->GetSerialNumberValue(), r.value) << r.serial;
    EXPECT_EQ(log.Has("UsbDevice.GetSerialNumberValue: not a LongWord: "), r.errorLine) << r.serial;
  }
}

// Logger 0 is used because this test checks no log output.
TEST(UsbTemplate, DisplayNameWithoutSerialNumberUsesThePortName) {
  auto dev = Usb(0, "");
  EXPECT_FALSE(dev->HasSerialNumber());
  EXPECT_EQ(dev->GetPortName(), "usb:16D0:0610:1-4.2");
  EXPECT_EQ(dev->GetDisplayName(), "USB: usb:16D0:0610:1-4.2");
}

TEST(UsbTemplate, BootLoaderRules) {
  struct Row {
    uint16_t vid, pid;
    const char* product;
    bool bootloader;
  };
  // PID 4 is a boot loader whatever the vendor or product. PID 0x0611 is one only with
  // "Bootloader" spelled in that case.
  const Row rows[] = {
      {0xC1CA, 0x0004, "QV HID", true},        // product ID 4 whatever the text
      {0x1234, 0x0004, "", true},              // nor the vendor
      {0x16D0, 0x0611, "QV Bootloader", true}, // 0x0611 only with the word
      {0x16D0, 0x0611, "QV bootloader", false},
      {0xC1CA, 0x0003, "Bootloader", false},
  };
  for (const Row& r : rows) {
    auto dev = Usb(0, "0042_Box", r.pid, r.product, K::QV_HID, r.vid);
    EXPECT_EQ(dev->IsBootloader(), r.bootloader) << r.product;
    // A boot loader's display name appends its product in parentheses, for example "Box (QV HID)".
    // Other devices show the friendly name alone.
    EXPECT_EQ(dev->GetDisplayName(), r.bootloader ? "Box (" + std::string(r.product) + ")" : "Box") << r.product;
  }
}

TEST(UsbTemplate, PeerTypeAndReadTimeoutFollowTheIdTable) {
  // ESP rows turn on multi-USB, skip the first version command and read with a 100 ms timeout.
  // Every other row keeps DefaultReadTimeoutMs.
  for (const TQV_UsbIdEntry& row : UsbIdTable()) {
    auto dev = Usb(0, "1", row.PID, "QV", row.Kind, row.VID);
    const bool esp = row.Peer == TQV_PeerType::ESP;
    EXPECT_EQ(IsESPUsbId(row.VID, row.PID), esp);
    EXPECT_EQ(dev->GetPeerType(), row.Peer);
    EXPECT_EQ(dev->GetMultiUSB(), esp);
    EXPECT_EQ(dev->GetIgnoreFirstVersionCmd(), esp);
    EXPECT_EQ(dev->GetReadTimeoutMs(), esp ? 100u : DefaultReadTimeoutMs);
  }
}

TEST(UsbTemplate, TextForms) {
  auto labelled = Usb(0, "1A2B_Lab");
  // With a friendly name the text leaves out VID, PID and serial. 255/255 are the user and CF IDs
  // before anything sets them.
  EXPECT_EQ(labelled->ToString(), "QV_CDC: User/CF=255/255, Friendly=Lab, DevicePath=usb:16D0:0610:1A2B_Lab");
  auto plain = Usb(0, "00AB", 0x0612);
  plain->SetUserID(2);
  // PID 0x0612 reports PeerType=ESP. SetUserID changes only the first number.
  EXPECT_EQ(plain->ToString(),
            "QV_CDC: User/CF=2/255, VID=16D0, PID=0612, Serialnumber=00AB, Path=usb:16D0:0612:00AB, PeerType=ESP, "
            "DevicePath=usb:16D0:0612:00AB");

  TQV_SerialDevice fast(0, -1, nullptr, false, "/dev/ttyUSB0");
  EXPECT_EQ(fast.ToString(), "QV_Serial: , Path=/dev/ttyUSB0");
  // The copy keeps the path and appends the baud rate. It takes the new source ID and starts with
  // its port closed.
  auto slow = TQV_SerialDevice::CreateFromDevice(0, 3, nullptr, false, fast, 9600);
  EXPECT_EQ(slow->ToString(), "QV_Serial: , Path=/dev/ttyUSB0, Baud=9600");
  EXPECT_EQ(slow->SourceID(), 3);
  EXPECT_TRUE(slow->IsPortClosed());
}

TEST(UsbTemplate, SameDeviceByPortNameAcrossCopies) {
  auto a = Usb(0, "00AB");
  auto copy = TQV_UsbDevice::CreateFromDevice(0, 1, nullptr, false, *a);
  auto other = Usb(0, "00AC");
  auto unnamedA = Usb(0, "");
  auto unnamedB = std::make_unique<TQV_UsbDevice>(0, -1, nullptr, false, K::QV_CDC,
                                                  UsbPortName(0x16D0, 0x0610, "", 1, std::vector<uint8_t>{4, 3}),
                                                  0x16D0, 0x0610, "", "QV", "Maker");
  TQV_SerialDevice serial(0, -1, nullptr, false, "usb:16D0:0610:00AB");
  // Identity goes by port name: a copy matches, and a different serial or a null pointer does not.
  EXPECT_TRUE(a->IsSameDevice(copy.get()));
  EXPECT_EQ(copy->GetSerialNumber(), "00AB");
  EXPECT_EQ(copy->GetProduct(), "QV");
  EXPECT_EQ(copy->GetManufacturer(), "Maker");
  EXPECT_FALSE(a->IsSameDevice(other.get()));
  EXPECT_FALSE(a->IsSameDevice(nullptr));
  EXPECT_FALSE(a->IsSameDevice(&serial));  // another class, even with the same name
  // Two instruments without serial strings stay apart by where they are plugged in.
  EXPECT_FALSE(unnamedA->IsSameDevice(unnamedB.get()));

  // Serial devices compare by path, and their baud rate plays no part.
  TQV_SerialDevice s1(0, -1, nullptr, false, "/dev/ttyACM0");
  auto s2 = TQV_SerialDevice::CreateFromDevice(0, 1, nullptr, false, s1, 9600);
  TQV_SerialDevice s3(0, -1, nullptr, false, "/dev/ttyACM1");
  EXPECT_TRUE(s1.IsSameDevice(s2.get()));
  EXPECT_FALSE(s1.IsSameDevice(&s3));
}

}  // namespace
}  // namespace qv
