// The libusb CDC device class through the real libusb against emulated instruments: finding
// the one instrument, configuration and interface, and the bulk transfers' results.
#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "LogCapture.h"
#include "rigs/UsbBedTest.h"
#include "rigs/UsbTestBed.h"
#include "usb_serial/QV_LibUsbClasses.h"

namespace qv {
namespace {

using test::TUsbInstrument;
using test::TUsbTestBed;

// Takes what it is told to of every OUT transfer; sends nothing unless asked.
class TQuietBulk : public test::TUsbBulk {
 public:
  int OnOut(const std::string& bytes) override {
    {
      std::lock_guard lock(FLock);
      FOut = bytes;
    }
    const int n = static_cast<int>(bytes.size());
    return Hang ? -1 : std::max(0, n - Short.load());
  }
  std::string Out() {
    std::lock_guard lock(FLock);
    return FOut;
  }
  std::atomic<int> Short{0};
  std::atomic<bool> Hang{false};

 private:
  std::mutex FLock;
  std::string FOut;  // FLock
};

class LibUsbCdc : public test::TUsbBedTest {
 protected:
  static bool Saw(const std::string& syspath, const std::string& request) {
    const auto r = TUsbTestBed::Instance().Requests(syspath);
    return std::find(r.begin(), r.end(), request) != r.end();
  }
  // The text of the exception opening throws, empty when it opens.
  std::string OpenError(const std::string& serial, int* code = nullptr) {
    try {
      TQV_LibUsbDeviceCDC cdc(log.Logger(), 0x16D0, 0x0612, serial);
      return {};
    } catch (const ELibUsb& e) {
      if (code) *code = e.Code();
      return e.what();
    }
  }
  test::TLogCapture log;
};

TEST_F(LibUsbCdc, FindingAndClaiming) {
  auto in = TUsbInstrument::Of(0x16D0, 0x0612, "00C1_One");
  const std::string one = TUsbTestBed::Instance().Add(in);
  int code = 0;
  EXPECT_EQ(OpenError("00C1", &code), "LibUsb: QV_USB device not found.");  // the serial must match whole
  EXPECT_EQ(code, LIBUSB_ERROR_NO_DEVICE);
  EXPECT_TRUE(log.Has("TQV_LibUsbDevice.Create (16D0, 0612, 00C1) device not found"));
  EXPECT_EQ(OpenError("00C1_One"), "");
  // Configured already: no set-configuration request; the data interface is claimed.
  EXPECT_FALSE(Saw(one, "SETCONFIGURATION 1"));
  EXPECT_TRUE(Saw(one, "CLAIMINTERFACE 1"));
  EXPECT_TRUE(Saw(one, "RESET"));  // closing resets the instrument

  in.Serial = "00C2_Two";
  in.Configuration = 0;
  const std::string unconfigured = TUsbTestBed::Instance().Add(in);
  EXPECT_EQ(OpenError("00C2_Two"), "");
  EXPECT_TRUE(Saw(unconfigured, "SETCONFIGURATION 1"));

  TUsbTestBed::Instance().Add(in);  // a second instrument with the same serial number
  EXPECT_EQ(OpenError("00C2_Two"), "LibUsb: More than one QV_USB device found.");
}

TEST_F(LibUsbCdc, BusyInterface) {
  auto in = TUsbInstrument::Of(0x16D0, 0x0612, "00C3_Busy");
  in.ClaimBusy = true;
  TUsbTestBed::Instance().Add(in);
  EXPECT_EQ(OpenError("00C3_Busy"), "Couldn't claim interface 1 but there is no kernel driver.");
  // A kernel driver that holds it is detached.
  in.Serial = "00C4_Driver";
  in.KernelDriver = true;
  const std::string driver = TUsbTestBed::Instance().Add(in);
  EXPECT_EQ(OpenError("00C4_Driver"), "");
  EXPECT_TRUE(Saw(driver, "DISCONNECT 1"));
}

TEST_F(LibUsbCdc, TransferResults) {
  auto bulk = std::make_shared<TQuietBulk>();
  auto in = TUsbInstrument::Of(0x16D0, 0x0612, "00C5_Bulk");
  in.Bulk = bulk;
  TUsbTestBed::Instance().Add(in);
  TQV_LibUsbDeviceCDC cdc(log.Logger(), 0x16D0, 0x0612, "00C5_Bulk");
  EXPECT_EQ(cdc.OutEndpoint(), 0x02);
  cdc.SetPipeTimeouts(0, 20, 40, 0);
  uint8_t buffer[64];
  uint32_t got = 99;
  // Nothing to read: a time-out is a successful read of nothing.
  EXPECT_TRUE(cdc.Read(buffer, sizeof buffer, got));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(cdc.GetLastError(), LIBUSB_ERROR_TIMEOUT);
  EXPECT_EQ(cdc.GetLastErrorText(), "");
  // Data: what one transfer brought.
  bulk->Send("ZRA2abc");
  EXPECT_TRUE(cdc.Read(buffer, sizeof buffer, got));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), "ZRA2abc");
  // A short write reports what moved.
  const uint8_t entry[] = {2, 0x85, 0x60};
  uint32_t written = 0;
  bulk->Short = 1;
  EXPECT_TRUE(cdc.Write(entry, 3, written));
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(bulk->Out(), std::string("\x02\x85\x60", 3));
  // A write the instrument never takes ends with the time-out: no error, nothing written.
  bulk->Hang = true;
  EXPECT_TRUE(cdc.Write(entry, 3, written));
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(cdc.GetLastError(), LIBUSB_ERROR_TIMEOUT);
  // The owner changes the time-outs (a source switching the instrument's kind) while the reader
  // thread's transfers use them.
  std::atomic<bool> changed{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    uint8_t b[64];
    uint32_t n = 0;
    while (!changed) {
      cdc.Read(b, sizeof b, n);
      ++reads;
    }
  });
  while (reads == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 2000; ++i) cdc.SetPipeTimeouts(0, 1 + i % 2, 40, 0);
  for (const int until = reads + 2; reads < until;) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  changed = true;
  reader.join();
  EXPECT_EQ(cdc.GetReadTimeout(64), 2);
}

}  // namespace
}  // namespace qv
