// HID instruments through the real libusb against the emulated instrument: the libusb HID
// class (interrupt transfers, SET_REPORT writes, how transfers end), and the HID half of the
// USB device with its thread (reports into the receive ring, command records, suspension).
#include <gtest/gtest.h>
#include <libusb.h>

#include <chrono>
#include <functional>
#include <thread>

#include "LogCapture.h"
#include "core/CircularBuffer.h"
#include "rigs/HidUsbInstrument.h"
#include "rigs/UsbBedTest.h"
#include "rigs/UsbTestBed.h"
#include "usb_serial/QV_LibUsbClasses.h"
#include "usb_serial/QV_UsbDevice.h"

namespace qv {
namespace {

using test::THidUsbInstrument;
using test::TUsbInstrument;
using test::TUsbTestBed;

bool WaitUntil(const std::function<bool()>& pred, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class HidBed : public test::TUsbBedTest {
 protected:
  void TearDown() override {
    device.reset();
    if (instrument) instrument->Stop();
    TUsbBedTest::TearDown();
  }
  std::string Plug(uint16_t pid = 0x0003, const std::string& product = "QV Instrument") {
    auto in = TUsbInstrument::Of(0xC1CA, pid, serial, true);
    in.Product = product;
    in.Bulk = instrument;
    return TUsbTestBed::Instance().Add(in);
  }
  // The device, opened; transfers time out after transferMs (by default never within a test,
  // so that the thread suspends itself only where a test wants it to).
  bool Open(unsigned transferMs = 600000, bool tools = false) {
    device = std::make_unique<TQV_UsbDevice>(log.Logger(), 0, nullptr, false, TQV_DeviceKind::QV_HID, "hid-port",
                                             0xC1CA, pid, serial, "QV Instrument", "QV");
    device->SetHIDTransferTimeoutMs(transferMs);
    device->SetLowLevelLog(true);
    if (tools) device->ContextTool(true);
    std::string error;
    const bool ok = device->OpenPort(error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }
  // Waits until the ring holds n bytes and takes them all.
  std::string Ring(size_t n) {
    TCircularBuffer& ring = device->ReceiveBuffer();
    EXPECT_TRUE(WaitUntil([&] { return ring.GetAmount() >= n; })) << ring.GetAmount() << " of " << n;
    std::string s;
    ring.ReadAnsiString(s, ring.GetAmount());
    return s;
  }
  std::string Record(const std::string& command) {
    std::string r(1, static_cast<char>(command.size()));
    r += command;
    r.resize(128, '\0');
    return r;
  }
  // Sends a payload of one report and waits until the thread has handled it and reads again.
  void SendAndSettle(const std::string& payload) {
    const uint64_t before = device->GetHIDDevice()->Submits();
    instrument->SendPayload(payload);
    ASSERT_TRUE(WaitUntil([&] { return device->GetHIDDevice()->Submits() >= before + 2; }));
  }
  // The thread writes a command after its read ends: a report "tick" ends the read that waits.
  void Command(const std::string& command) {
    ASSERT_TRUE(device->DeviceWrite(command));
    instrument->SendPayload("tick");
    ASSERT_TRUE(WaitUntil([&] { return instrument->HasCommand(command); }));
  }

  test::TLogCapture log;
  std::shared_ptr<THidUsbInstrument> instrument = std::make_shared<THidUsbInstrument>();
  std::string serial = "00D1_Hid";
  uint16_t pid = 0x0003;
  std::unique_ptr<TQV_UsbDevice> device;
};

// ----- the libusb HID class ----------------------------------------------------------------------

TEST_F(HidBed, LibUsbReadsWritesAndHowTransfersEnd) {
  Plug();
  TQV_LibUsbDeviceHID hid(log.Logger(), 0xC1CA, 0x0003, serial, 100);
  std::string report;
  int got = -1;
  // A whole report: the ID byte and 128 bytes from two 64-byte transfers.
  std::string wire(128, '\0');
  for (size_t i = 0; i < wire.size(); ++i) wire[i] = static_cast<char>(i + 1);
  instrument->SendReport(wire);
  EXPECT_TRUE(hid.Read(report, 129, got));
  EXPECT_EQ(got, 129);
  EXPECT_EQ(report, std::string(1, '\0') + wire);
  EXPECT_EQ(hid.Submits(), 2u);
  // Bytes of a transfer beyond what was asked stay for the next read, which needs no transfer.
  instrument->SendReport(wire);
  EXPECT_TRUE(hid.Read(report, 33, got));
  EXPECT_EQ(report, std::string(1, '\0') + wire.substr(0, 32));
  EXPECT_TRUE(hid.Read(report, 33, got));
  EXPECT_EQ(report, std::string(1, '\0') + wire.substr(32, 32));
  EXPECT_EQ(hid.Submits(), 3u);
  EXPECT_TRUE(hid.Read(report, 65, got));  // the second transfer
  EXPECT_EQ(report, std::string(1, '\0') + wire.substr(64));
  // Silence: the transfer times out; the read is a success with nothing.
  std::string data;
  EXPECT_EQ(hid.hid_read(data, 64), LIBUSB_ERROR_TIMEOUT);
  EXPECT_TRUE(hid.Read(report, 129, got));
  EXPECT_EQ(got, 0);
  EXPECT_EQ(report, "");
  // A stall is no known transfer end.
  instrument->SendStall();
  EXPECT_EQ(hid.hid_read(data, 64), LIBUSB_ERROR_IO);
  EXPECT_TRUE(log.Has("read_callback(unknown transfer code: 4): "));
  // Report ID 0: only the bytes behind it go out, with value 0x0200; the ID byte counts.
  int written = 0;
  EXPECT_TRUE(hid.Write(std::string("\0abc", 4), 4, written));
  EXPECT_EQ(written, 4);
  EXPECT_EQ(instrument->Records().back(), "abc");
  EXPECT_EQ(instrument->WrongValues(), 0u);
  instrument->FStallWrites = true;
  EXPECT_FALSE(hid.Write(std::string("\0abc", 4), 4, written));
  EXPECT_EQ(written, 0);
  EXPECT_EQ(hid.GetLastError(), LIBUSB_ERROR_PIPE);
}

TEST_F(HidBed, AbortEndsAWaitingReadAtOnce) {
  Plug();
  // A transfer time-out far beyond the test's patience: only the abort can end the read.
  auto hid = std::make_unique<TQV_LibUsbDeviceHID>(log.Logger(), 0xC1CA, 0x0003, serial, 600000);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::string report;
    int got = 0;
    hid->Read(report, 129, got);
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return hid->Submits() == 1; }));
  hid->Abort();
  reader.join();
  EXPECT_TRUE(done);
  std::string data;
  EXPECT_EQ(hid->hid_read(data, 64), LIBUSB_ERROR_INTERRUPTED);  // and every read after it
  hid.reset();
}

// ----- the HID half of the USB device ------------------------------------------------------------

TEST_F(HidBed, ReportTable) {
  Plug();
  instrument->Start(false);
  ASSERT_TRUE(Open());
  // The version command as one record; its answer in the ring.
  ASSERT_TRUE(WaitUntil([&] { return !instrument->Records().empty(); }));
  EXPECT_EQ(instrument->Records().at(0), Record(std::string(1, '\x01')));
  const std::string version = rig::CfFrame(std::string("\x70\x01", 2) + THidUsbInstrument::kVersion);
  EXPECT_EQ(Ring(version.size()), version);

  struct TCase {
    const char* Name;
    std::string Payload;
    int Length;  // -1: payload + 8
    std::string Ring;
  };
  std::string big(192, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(0x20 + i % 90);
  const TCase cases[] = {
      {"L=20", std::string(12, 'A'), -1, std::string(12, 'A')},
      {"L=20 again", std::string(12, 'B'), -1, std::string(12, 'B')},
      {"L=7 dropped", "xyz", 7, ""},
      {"L=200 over two reports", big, -1, big},
      {"118 bytes, the most one report holds", std::string(118, 'C'), -1, std::string(118, 'C')},
  };
  for (const auto& c : cases) {
    instrument->SendPayload(c.Payload, c.Length);
    instrument->SendPayload("end");  // the thread reads on behind every case
    EXPECT_EQ(Ring(c.Ring.size() + 3), c.Ring + "end") << c.Name;
  }
  EXPECT_TRUE(log.Has("length byte 7 below 8 -> report dropped"));
  EXPECT_TRUE(log.Has("read more than one report usb_len=200(0xC8)"));
  // The counter moved on by every payload, and the first report after opening had none to
  // compare with: only the dropped report (whose length lied) broke the count.
  const std::string text = log.Text();
  size_t lines = 0;
  for (size_t at = text.find("unexpected counter!"); at != std::string::npos; at = text.find("unexpected counter!", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << text;
  // A lost report shows as a counter jump; its data still go on.
  instrument->SkipCounter(5);
  instrument->SendPayload("after");
  EXPECT_EQ(Ring(5), "after");
  EXPECT_NE(log.Text().find("unexpected counter!", text.size()), std::string::npos);
}

TEST_F(HidBed, CommandsAndTheIgnoreState) {
  Plug();
  instrument->Start(false);
  ASSERT_TRUE(Open());
  Ring(rig::CfFrame(std::string("\x70\x01", 2) + THidUsbInstrument::kVersion).size());
  // A 5-byte command: one record, 0x05, the command, 122 zero bytes.
  Command("\x05\x11\x22\x33\x44");
  EXPECT_EQ(instrument->Records().back(), Record("\x05\x11\x22\x33\x44"));
  EXPECT_EQ(Ring(4), "tick");

  // 0x85 0x60 (bit 7 set, but 0x85) leaves the data flowing.
  Command(std::string("\x85\x60", 2));
  instrument->SendPayload("kept");
  EXPECT_EQ(Ring(8), "tickkept");
  EXPECT_FALSE(device->GetHIDThread()->GetIgnoreData());

  // 0xA0 clears the ring and ignores the data until a report of zero bytes.
  instrument->SendPayload("stale");
  Ring(5);
  Command(std::string(1, '\xA0'));
  ASSERT_TRUE(WaitUntil([&] { return device->GetHIDThread()->GetIgnoreData(); }));
  SendAndSettle("ignored");
  EXPECT_TRUE(WaitUntil([&] { return log.Has("HIDThread: IgnoreDataUntilStreamInterrupted (7): 69676E6F726564"); }));
  EXPECT_EQ(device->ReceiveBuffer().GetAmount(), 0u);
  SendAndSettle(std::string(118, '\0'));
  // Waited for: the read that brings a report may end after the next transfer went out.
  EXPECT_TRUE(WaitUntil([&] { return log.Has("HIDThread: Reset IgnoreDataUntilStreamInterrupted"); }));
  EXPECT_FALSE(device->GetHIDThread()->GetIgnoreData());
  EXPECT_TRUE(device->IsBufferCleared());  // the reader learns that data were thrown away
  instrument->SendPayload("again");
  EXPECT_EQ(Ring(5), "again");
  EXPECT_EQ(device->GetPendingCmdsCount(), 0);
}

TEST_F(HidBed, SilenceSuspendsTheThreadUntilTheNextCommand) {
  Plug();
  instrument->Start(false);
  ASSERT_TRUE(Open(100));
  Ring(rig::CfFrame(std::string("\x70\x01", 2) + THidUsbInstrument::kVersion).size());
  auto thread = device->GetHIDThread();
  ASSERT_TRUE(WaitUntil([&] { return thread->SuspendedAfterRead(); }));
  EXPECT_TRUE(log.Has("################### HIDThread.Suspend ####################"));
  // Suspended: no transfer goes out until something resumes the thread.
  const uint64_t submits = device->GetHIDDevice()->Submits();
  instrument->SendPayload("waiting");
  EXPECT_EQ(device->GetHIDDevice()->Submits(), submits);
  // An instrument that stopped sending without measuring: no data, no recovery.
  EXPECT_TRUE(device->CheckDeviceClosed());
  EXPECT_EQ(device->GetLastError(), QV_HardwareFault);
  device->ClearError();
  ASSERT_TRUE(device->DeviceWrite(std::string(1, '\x23')));
  EXPECT_EQ(Ring(7), "waiting");  // what waited is read after the command
  EXPECT_GT(device->GetHIDDevice()->Submits(), submits);
}

TEST_F(HidBed, CloseWithAReadInFlightSendsTheStopAndJoins) {
  Plug();
  instrument->Start(false);
  // The interrupt transfer would wait ten minutes: closing must not wait for it.
  ASSERT_TRUE(Open());
  Ring(rig::CfFrame(std::string("\x70\x01", 2) + THidUsbInstrument::kVersion).size());
  ASSERT_TRUE(WaitUntil([&] { return device->GetHIDDevice()->Submits() >= 3; }));  // reading again
  EXPECT_TRUE(device->ClosePort());
  EXPECT_TRUE(instrument->HasCommand(std::string("\x85\x60", 2)));
  EXPECT_TRUE(device->IsPortClosed());
  EXPECT_FALSE(device->GetHIDThread());
  EXPECT_TRUE(log.Has("################### HIDThread.Terminated ####################"));
  EXPECT_TRUE(log.Has("HID Device closed Hid"));
  // Opened again on the same object: a new thread, a new counter.
  ASSERT_TRUE(Open());
  EXPECT_EQ(device->GetHIDCounter(), 0xFFFF);
}

// A command queued while the thread waits for a report, when the cable is pulled: it never
// reaches the instrument, not even after the reopening (the restart goes out without it), the
// count drops to 0 at the loss, and a fetch of the source is told once.
TEST_F(HidBed, ACommandQueuedBeforeALossIsNamedAndNeverWrittenAfterIt) {
  std::string path = Plug();
  instrument->Start(false);
  ASSERT_TRUE(Open());
  Ring(rig::CfFrame(std::string("\x70\x01", 2) + THidUsbInstrument::kVersion).size());
  ASSERT_TRUE(WaitUntil([&] { return device->GetHIDDevice()->Submits() >= 3; }));  // reading again
  device->SetReceivedSec(5);  // the instrument was measuring: it is brought back
  const std::string held("\x05\x11\x22\x33\x44");
  ASSERT_TRUE(device->DeviceWrite(held));
  EXPECT_EQ(device->GetPendingCmdsCount(), 1);
  instrument->Unplug();
  TUsbTestBed::Instance().Unplug(path);
  const auto thread = device->GetHIDThread();
  ASSERT_TRUE(WaitUntil([&] { return thread->SuspendedAfterRead(); }));
  std::string errors;
  auto fetch = [&] {
    device->CheckDeviceClosed();
    std::string text;
    if (device->TakeLastError(text) != QV_No_Err) errors += text + " / ";
  };
  fetch();
  EXPECT_EQ(device->GetPendingCmdsCount(), 0);
  path = Plug();
  const std::string restart("\x85\x72\x05", 3);
  ASSERT_TRUE(WaitUntil([&] {
    fetch();
    return instrument->HasCommand(restart);
  })) << errors;
  const std::string note =
      "Command " + TQV_BaseDevice::CommandToLogText(held) + " not sent: the connection to the USB device was lost";
  EXPECT_TRUE(WaitUntil([&] {
    fetch();
    return errors.find(note) != std::string::npos;
  })) << errors;
  EXPECT_FALSE(instrument->HasCommand(held)) << "written after the loss";
  for (int i = 0; i < 3; ++i) fetch();
  EXPECT_EQ(errors.find(note), errors.rfind(note)) << "named more than once: " << errors;
}

TEST_F(HidBed, BootLoaderGetsNoCommands) {
  pid = 0x0004;
  Plug(pid, "QV Bootloader");
  instrument->Start(false);
  ASSERT_TRUE(Open());
  EXPECT_EQ(device->GetDisplayName(), "Hid (QV Instrument)");
  EXPECT_TRUE(device->ClosePort());
  EXPECT_TRUE(instrument->Records().empty());
}

TEST_F(HidBed, ToolsModeReadsAndWritesOnTheCallersThread) {
  Plug();
  instrument->Start(false);
  ASSERT_TRUE(Open(100, true));
  EXPECT_FALSE(device->GetHIDThread());
  EXPECT_EQ(instrument->Records().at(0), Record(std::string("\x85\x10", 2)));
  instrument->SendPayload("abcdef");
  instrument->SendPayload("ghij");
  std::string data;
  device->DeviceRead(data, 8);  // a report's rest beyond the count is dropped
  EXPECT_EQ(data, "abcdefgh");
  device->DeviceRead(data, 8);  // silence ends the read
  EXPECT_EQ(data, "");
  EXPECT_TRUE(device->ClosePort());
  const auto records = instrument->Records();
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[records.size() - 2], Record(std::string("\x85\x11", 2)));
  EXPECT_EQ(records.back(), Record(std::string("\x85\x60", 2)));
}

TEST_F(HidBed, OpenFailureIsLoggedOnce) {
  device = std::make_unique<TQV_UsbDevice>(log.Logger(), 0, nullptr, false, TQV_DeviceKind::QV_HID, "hid-port", 0xC1CA,
                                           0x0003, "00D9_Gone", "QV Instrument", "QV");
  std::string error;
  EXPECT_FALSE(device->OpenPort(error));
  EXPECT_NE(error.find("Error open QV device \"Gone\": LibUsb: QV_USB device not found."), std::string::npos) << error;
  EXPECT_EQ(device->GetLastOSError(), 6u);
  EXPECT_FALSE(device->OpenPort(error));
  const std::string text = log.Text();
  EXPECT_EQ(text.find("### Error open QV device"), text.rfind("### Error open QV device")) << text;
}

}  // namespace
}  // namespace qv
