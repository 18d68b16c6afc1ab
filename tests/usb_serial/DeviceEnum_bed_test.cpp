// The process-wide enumeration: list text and error bits by mask, and what becomes of the
// devices of the previous list.
#include <gtest/gtest.h>

#include "api/QV_DeviceEnum.h"
#include "rigs/UsbBedTest.h"
#include "rigs/UsbTestBed.h"
#include "usb_serial/QV_LocalDevice.h"
#include "usb_serial/QV_UsbDevice.h"
#include "core/CircularBuffer.h"

namespace qv {
namespace {

using test::TUsbInstrument;
using test::TUsbTestBed;


class DeviceEnumeration : public test::TUsbBedTest {
 protected:
  void SetUp() override {
    TUsbBedTest::SetUp();
    if (IsSkipped()) return;
    esp = TUsbTestBed::Instance().Add(TUsbInstrument::Of(0x16D0, 0x0612, "0002_Esp"));
    TUsbTestBed::Instance().Add(TUsbInstrument::Of(0xC1CA, 0x0003, "0001_Hid", true));
  }
  void TearDown() override {
    if (!TUsbTestBed::Available()) return;
    TUsbBedTest::TearDown();
    std::string ignored;
    EnumerateLocalDevices(ignored, 0);
  }
  std::string esp;
};

// Serial ports of this machine may lead the text when bit 0 is asked for; their own tests
// run in a private /dev.
TEST_F(DeviceEnumeration, MaskChoosesTextAndErrorBits) {
  struct Row {
    int mask;
    const char* text;
    int bits;
    const char* error;
  };
  const Row rows[] = {
      {0, "", 0, ""},
      {2, "Hid,Esp", 0, ""},
      {4, "", 4, "CAN devices not supported"},
      {8, "", 8, "Load error libqvm_link.so: not found"},
      {0x10E, "Hid,Esp", 0x0C, "CAN devices not supported; Load error libqvm_link.so: not found"},
  };
  for (const Row& r : rows) {
    char buffer[1024] = "junk";
    EXPECT_EQ(EnumerateDevices(buffer, r.mask), r.bits) << r.mask;
    EXPECT_STREQ(buffer, r.text) << r.mask;
    EXPECT_EQ(GetEnumerateErrorText(), r.error) << r.mask;
    // Whatever the mask, both kinds are in the list for lookups.
    std::string error;
    EXPECT_NE(FindLocalDevice("Esp", error), nullptr) << r.mask;
  }
}

TEST_F(DeviceEnumeration, UsbErrorsCountOnlyWhenUsbIsAsked) {
  TUsbTestBed::Instance().RemoveAll();
  auto denied = TUsbInstrument::Of(0x16D0, 0x0612, "0002_Esp");
  denied.Denied = true;
  TUsbTestBed::Instance().Add(denied);
  std::string ignored;
  EnumerateLocalDevices(ignored, 0);
  const std::string failure = RunAsUnprivilegedChild([]() -> std::string {
    char buffer[1024];
    if (EnumerateDevices(buffer, 2) != 2) return "bit 1 missing";
    if (GetEnumerateErrorText() != "Access to USB device denied. Please check membership in group root")
      return "error text: " + GetEnumerateErrorText();
    if (EnumerateDevices(buffer, 0) != 0 || !GetEnumerateErrorText().empty()) return "mask 0 reported it";
    return {};
  });
  EXPECT_EQ(failure, "");
}

TEST_F(DeviceEnumeration, OldDevicesStayOrAreParkedWhileConnected) {
  std::string text, error;
  EnumerateLocalDevices(text, 2);
  TQV_BaseDevice* old = FindLocalDevice("Esp", error);
  ASSERT_NE(old, nullptr);
  // A device with bytes waiting counts as connected: it keeps its place.
  old->ReceiveBuffer().WriteString("x");
  EnumerateLocalDevices(text, 2);
  EXPECT_EQ(FindLocalDevice("Esp", error), old);
  EXPECT_EQ(text, "Hid,Esp");

  // Unplugged: it leaves the list but is parked while a source may still hold it.
  TUsbTestBed::Instance().Remove(esp);
  EnumerateLocalDevices(text, 2);
  EXPECT_EQ(text, "Hid");
  EXPECT_EQ(FindLocalDevice("Esp", error), nullptr);
  ASSERT_NE(InUseDeviceList(), nullptr);
  ASSERT_EQ(InUseDeviceList()->Count(), 1u);
  EXPECT_EQ(InUseDeviceList()->Item(0), old);

  // The source's own copy of that instrument lets it go.
  auto copy = TQV_UsbDevice::CreateFromDevice(0, 1, nullptr, false, *static_cast<TQV_UsbDevice*>(old));
  UnregisterUsedDevice(copy.get());
  EXPECT_EQ(InUseDeviceList()->Count(), 0u);
}

}  // namespace
}  // namespace qv
