// USB enumeration through the real libusb against emulated instruments.
#include <gtest/gtest.h>
#include <libusb.h>

#include "LogCapture.h"
#include "rigs/UsbBedTest.h"
#include "rigs/UsbTestBed.h"
#include "usb_serial/QV_LibUsbClasses.h"
#include "usb_serial/QV_LocalDevice.h"
#include "usb_serial/QV_UsbDevice.h"

namespace qv {
namespace {

using test::TUsbInstrument;
using test::TUsbTestBed;

// Counts the devices libusb sees through the shared context, and gives 0 when libusb reports an
// error. The free call's second argument of 1 also drops the reference the list held on each
// device.
size_t LibUsbDeviceCount() {
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(LibUsbContext(), &list);
  if (n > 0) libusb_free_device_list(list, 1);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

class UsbEnumeration : public test::TUsbBedTest {
 protected:
  static std::string Add(TUsbInstrument in) { return TUsbTestBed::Instance().Add(in); }

  struct TResult {
    std::vector<std::string> Names;  // display names in list order
    std::string Error;
    std::string Log;
  };
  // Runs one USB enumeration under its own log capture. It gathers the display names in list
  // order, the error text and everything logged, so a test can check all three from one call.
  static TResult Enumerate() {
    test::TLogCapture log;
    TResult r;
    auto list = QV_EnumUsbDevices_Linux(log.Logger(), r.Error);
    for (size_t i = 0; i < list->Count(); ++i)
      r.Names.push_back(static_cast<TQV_UsbDevice*>(list->Item(i))->GetDisplayName());
    r.Log = log.Text();
    return r;
  }
};

// The first test of the file: ctest runs each test of this file alone or all of them in one
// process in this order, so this enumeration is its process's first, which logs the libusb version.
TEST_F(UsbEnumeration, NothingAttached) {
  const TResult r = Enumerate();
  EXPECT_TRUE(r.Names.empty());
  EXPECT_EQ(r.Error, "");
  EXPECT_NE(r.Log.find("QV_EnumUsbDevices_Linux LibUsb version: 1.0."), std::string::npos) << r.Log;
  // A second enumeration in the same process must not repeat the version line, so the version is
  // logged only on the first call.
  EXPECT_EQ(Enumerate().Log.find("LibUsb version"), std::string::npos) << "logged once per process";
  for (const char* name : {"Coldfire", "ESP", "Espressif"})
    EXPECT_NE(r.Log.find(std::string("QV_EnumCDCDevices_Linux: no ") + name + " CDC devices found"), std::string::npos)
        << r.Log;
}

// HID instruments come first, then CDC ones, each group in table order (HID: C1CA:0003, C1CA:0004,
// 16D0:0611; CDC: 16D0:0610, 16D0:0612, 303A:4001). The attach order and the serial-number
// prefixes do not decide it.
TEST_F(UsbEnumeration, EveryTableRowHidBeforeCdc) {
  // Attached in an order unlike the table's.
  Add(TUsbInstrument::Of(0x303A, 0x4001, "0003_Espressif"));
  Add(TUsbInstrument::Of(0x16D0, 0x0610, "0001_Coldfire"));
  Add(TUsbInstrument::Of(0x16D0, 0x0611, "0006_Hid611", true));
  Add(TUsbInstrument::Of(0xC1CA, 0x0003, "0004_Hid3", true));
  auto boot = TUsbInstrument::Of(0xC1CA, 0x0004, "0005_Boot", true);
  // A non-default product string shows up in parentheses after the name, as in "Boot (QV Loader)"
  // below.
  boot.Product = "QV Loader";
  Add(boot);
  Add(TUsbInstrument::Of(0x16D0, 0x0612, "0002_Esp"));
  Add(TUsbInstrument::Of(0x1234, 0x0612, "0009_Stranger"));  // not in the table
  test::TLogCapture log;
  std::string error;
  auto list = QV_EnumUsbDevices_Linux(log.Logger(), error);
  EXPECT_EQ(error, "");
  struct Expect {
    const char* name;
    TQV_DeviceKind kind;
    TQV_PeerType peer;
    uint16_t pid;
  };
  const Expect expected[] = {
      {"Hid3", TQV_DeviceKind::QV_HID, TQV_PeerType::Coldfire, 0x0003},
      {"Boot (QV Loader)", TQV_DeviceKind::QV_HID, TQV_PeerType::Coldfire, 0x0004},
      {"Hid611", TQV_DeviceKind::QV_HID, TQV_PeerType::Coldfire, 0x0611},
      {"Coldfire", TQV_DeviceKind::QV_CDC, TQV_PeerType::Coldfire, 0x0610},
      {"Esp", TQV_DeviceKind::QV_CDC, TQV_PeerType::ESP, 0x0612},
      {"Espressif", TQV_DeviceKind::QV_CDC, TQV_PeerType::ESP, 0x4001},
  };
  // Six rows, not seven: vendor 0x1234 matches no table entry, so "Stranger" is left out without
  // an error.
  ASSERT_EQ(list->Count(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const auto* dev = static_cast<const TQV_UsbDevice*>(list->Item(i));
    EXPECT_EQ(dev->GetDisplayName(), expected[i].name);
    EXPECT_EQ(dev->GetDeviceKind(), expected[i].kind) << expected[i].name;
    EXPECT_EQ(dev->GetPeerType(), expected[i].peer) << expected[i].name;
    EXPECT_EQ(dev->GetPID(), expected[i].pid) << expected[i].name;
    // A freshly enumerated device belongs to no source yet and is not open.
    EXPECT_EQ(dev->SourceID(), -1);
    EXPECT_EQ(dev->GetProduct(), i == 1 ? "QV Loader" : "QV Instrument");
    EXPECT_EQ(dev->GetManufacturer(), "QV");
    EXPECT_FALSE(dev->GetPortIsOpened());
  }
}

// Both devices share one VID:PID. The first stalls every string request, so reading its serial
// number fails with a pipe error, which is only logged. The device is dropped, the error text
// stays empty, and "Fine" is still listed.
TEST_F(UsbEnumeration, UnreadableStringSkipsTheDevice) {
  auto mute = TUsbInstrument::Of(0x16D0, 0x0612, "0001_Mute");
  mute.StallStrings = true;
  Add(mute);
  Add(TUsbInstrument::Of(0x16D0, 0x0612, "0002_Fine"));
  const TResult r = Enumerate();
  EXPECT_EQ(r.Names, std::vector<std::string>{"Fine"});
  EXPECT_EQ(r.Error, "");
  EXPECT_NE(r.Log.find("QV_EnumCDCDevices_Linux ignore ELibUsb: LibUsb: GetString(SerialNumber) failed: LIBUSB_ERROR_PIPE"),
            std::string::npos)
      << r.Log;
}

// With no serial number the name falls back to "USB: usb:VID:PID:" and the bus location. Only the
// prefix up to "1-" is checked, because the port part depends on where the bed attaches it.
TEST_F(UsbEnumeration, InstrumentWithoutStringsGetsItsPlaceAsName) {
  auto bare = TUsbInstrument::Of(0x16D0, 0x0610, "");
  bare.Product.clear();
  bare.Manufacturer.clear();
  Add(bare);
  const TResult r = Enumerate();
  ASSERT_EQ(r.Names.size(), 1u);
  EXPECT_EQ(r.Names[0].rfind("USB: usb:16D0:0610:1-", 0), 0u) << r.Names[0];
}

// (Under ThreadSanitizer the forked unprivileged child of this threaded process may stall in its
// runtime, as it did once in a full run.)
TEST_F(UsbEnumeration, AccessDeniedNoTsan) {
  struct Row {
    bool hidDenied, cdcDenied;
    std::string error;
  };
  // A denied CDC instrument yields this plain hint, while a denied HID one yields the logged
  // exception text. When both fail, the texts are joined as "HID: …; CDC: …".
  const std::string cdcText = "Access to USB device denied. Please check membership in group root";
  const std::string hidText =
      "QV_EnumHIDDevices_Linux Exception(ELibUsb) LibUsb: Open failed: LIBUSB_ERROR_ACCESS";
  const Row rows[] = {
      {false, true, cdcText},
      {true, false, "HID: " + hidText},
      {true, true, "HID: " + hidText + "; CDC: " + cdcText},
  };
  for (const Row& row : rows) {
    TUsbTestBed::Instance().RemoveAll();
    auto hid = TUsbInstrument::Of(0xC1CA, 0x0003, "0001_Hid", true);
    hid.Denied = row.hidDenied;
    Add(hid);
    auto cdc = TUsbInstrument::Of(0x16D0, 0x0612, "0002_Cdc");
    cdc.Denied = row.cdcDenied;
    Add(cdc);
    // Both emulated devices must be visible to libusb before the fork, so the child sees the same
    // bed.
    ASSERT_EQ(LibUsbDeviceCount(), 2u);
    // Denied only takes effect for an unprivileged process, so the check runs in such a child. It
    // returns an empty string on success or a reason on failure, and the parent reports that
    // string.
    const std::string failure = RunAsUnprivilegedChild([&]() -> std::string {
      const TResult r = Enumerate();
      std::vector<std::string> expected;
      if (!row.hidDenied) expected.push_back("Hid");
      if (!row.cdcDenied) expected.push_back("Cdc");
      // The list holds only the instruments that were not denied, in HID-then-CDC order.
      if (r.Names != expected) return "wrong list, error: " + r.Error;
      if (r.Error != row.error) return "error text: " + r.Error;
      return {};
    });
    EXPECT_EQ(failure, "") << row.error;
  }
}

TEST_F(UsbEnumeration, PresenceOfATemplateFollowsPlugging) {
  const std::string path = Add(TUsbInstrument::Of(0x16D0, 0x0612, "0002_Esp"));
  std::string error;
  // A logger of 0 means nothing is logged.
  auto list = QV_EnumCDCDevices_Linux(0, error);
  ASSERT_EQ(list->Count(), 1u);
  const auto* dev = static_cast<const TQV_UsbDevice*>(list->Item(0));
  // Presence is checked live each time, not fixed at enumeration. Unplugging makes it false, and
  // plugging in the same instrument again makes this older device object report present once more.
  EXPECT_TRUE(dev->IsDevicePresent());
  TUsbTestBed::Instance().Remove(path);
  EXPECT_FALSE(dev->IsDevicePresent());
  Add(TUsbInstrument::Of(0x16D0, 0x0612, "0002_Esp"));
  EXPECT_TRUE(dev->IsDevicePresent());
}

}  // namespace
}  // namespace qv
