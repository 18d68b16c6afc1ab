// A ColdFire instrument in tools mode through the real libusb: the synchronous reads run on the
// application's threads, and another thread's write may end the connection meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "LogCapture.h"
#include "core/CircularBuffer.h"
#include "rigs/ColdfireUsbInstrument.h"
#include "rigs/UsbBedTest.h"
#include "rigs/UsbTestBed.h"
#include "usb_serial/QV_UsbDevice.h"
#include "usb_serial/QV_UsbThread.h"

namespace qv {
namespace {

using test::TColdfireUsbInstrument;
using test::TUsbInstrument;
using test::TUsbTestBed;

class UsbToolsModeBed : public test::TUsbBedTest {
 protected:
  void SetUp() override {
    TUsbBedTest::SetUp();
    if (IsSkipped()) return;
    auto in = TUsbInstrument::Of(0x16D0, 0x0610, "00C2_Cf2");
    in.Bulk = instrument;
    TUsbTestBed::Instance().Add(in);
    instrument->Start();
    device = std::make_unique<TQV_UsbDevice>(log.Logger(), 0, nullptr, false, TQV_DeviceKind::QV_CDC, "cdc-port",
                                             0x16D0, 0x0610, "00C2_Cf2", "QV Instrument", "QV");
    device->ContextTool(true);
    std::string error;
    ASSERT_TRUE(device->OpenPort(error)) << error;
    // The answer to the tools context (a block without user) is read before a test begins.
    auto thread = device->GetUsbThread();
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(thread->Read());
  }
  void TearDown() override {
    device.reset();
    instrument->Stop();
    TUsbBedTest::TearDown();
  }

  test::TLogCapture log;
  std::shared_ptr<TColdfireUsbInstrument> instrument = std::make_shared<TColdfireUsbInstrument>(10);
  std::unique_ptr<TQV_UsbDevice> device;
};

// One thread reads a tools answer that stalls inside its block; another thread's command
// write fails (the instrument went away) and ends the connection. The end waits for the read,
// which gives the block up; a read on the ended thread returns at once.
TEST_F(UsbToolsModeBed, AFailedWriteEndsTheConnectionOnlyAfterAReadInsideABlock) {
  const auto thread = device->GetUsbThread();
  instrument->StallNextToolsAnswer();
  ASSERT_TRUE(device->DeviceWrite(std::string("\x85\x38", 2)));
  const uint64_t before = instrument->InSubmits();
  auto reader = std::async(std::launch::async, [this] {
    std::string data;
    device->ToolsRead(data, 7);
    return data;
  });
  // The header came and the reader asks for the block's data, which trickle.
  ASSERT_TRUE(instrument->WaitFor(
      [&](TColdfireUsbInstrument& in) { return in.StallTrickledUnlocked() >= 2 && in.InSubmits() >= before + 3; }));
  instrument->SetOutHangs(true);
  EXPECT_FALSE(device->DeviceWrite(std::string("\x85\x39", 2)));
  EXPECT_EQ(reader.get(), "");  // the block was given up, not delivered cut
  EXPECT_EQ(device->GetUsbThread(), nullptr);
  EXPECT_TRUE(thread->Terminated());
  EXPECT_EQ(thread->GetErrorCode(), UsbThreadTimeout);  // the write's error, not the cut block's
  EXPECT_FALSE(thread->GetUSBOpened());
  // The pipe was closed only after the read had given the block up.
  const std::string text = log.Text();
  const size_t givenUp = text.find("TQV_UsbThread.ReadCDCBlock: connection closed -> block given up");
  ASSERT_NE(givenUp, std::string::npos);
  EXPECT_GT(text.find("TQV_UsbThread.CloseUSB Handle closed"), givenUp);
  // A read on the ended thread touches no pipe.
  EXPECT_FALSE(thread->Read());
  EXPECT_TRUE(log.Has("TQV_UsbThread.Read: connection closed"));
  EXPECT_EQ(UsbThreadList::Count(), 0u);
}

}  // namespace
}  // namespace qv
