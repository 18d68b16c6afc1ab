// The serial device on pseudo-terminals: the test plays the instrument on the master side.
// Rules that depend on time run on a clock the test moves; the port's own read time-out is cut
// to a few milliseconds so that waiting for silence costs little.
#include "usb_serial/QV_SerialDevice.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "core/CircularBuffer.h"
#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "devices/QV_Report.h"
#include "rigs/SerialInstrument.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::EspMeasurement;
using test::EspNextPtr;
using test::EspRecord;
using test::WaitUntil;


class SerialDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FDir.Ok());
    ASSERT_FALSE(FPty.SlavePath().empty());
    // The device opens a link, as it opens /dev/serial/by-path names; replugging re-points it.
    fs::create_symlink(FPty.SlavePath(), LinkPath());
    FLogger = AddLogger();
    AddLogger();
    AddLogger();
    SetLogFileName(FLogger, FDir.File("main.log"), false);
  }
  void TearDown() override {
    FInstrument.reset();
    FDevice.reset();
    SetLogFileName(FLogger, "", false);
    if (HasFailure() && std::getenv("QV_DUMP_LOG")) {
      const std::string log = test::ReadFile(FDir.File("main.log"));
      std::fwrite(log.data(), 1, log.size(), stderr);
    }
  }

  std::string LinkPath() const { return FDir.File("ttyQV0"); }

  // Short read time-outs make silence quick to reach; the record tests wait long instead, so
  // that the pauses between the records they send are no silence.
  TQV_SerialDevice& MakeDevice(int32_t baud = DefaultSerialBaud, bool blocking = true, uint32_t readTimeoutMs = 15) {
    FDevice = std::make_unique<TQV_SerialDevice>(FLogger, 1, nullptr, true, LinkPath(), baud);
    TQV_SerialDevice::TEnvironment env;
    env.LockDir = FDir.Path();
    env.BlockingReadTimeoutMs = readTimeoutMs;
    env.WriteDeadlineMs = 50;
    // The by-path list of the machine: the link, while it exists.
    env.PortList = [this] {
      return fs::exists(LinkPath()) ? std::vector<std::string>{LinkPath()} : std::vector<std::string>{};
    };
    env.Pause = [this](uint32_t ms) {
      FPauses += ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    FDevice->SetEnvironment(env);
    FDevice->SetTickSource([this] { return FClock.load(); });
    FDevice->SetBlockingIO(blocking);
    return *FDevice;
  }
  bool Open() {
    std::string error;
    const bool ok = FDevice->OpenPort(error);
    EXPECT_EQ(FPty.Receive(1000), Bytes({0x01, 0xBE})) << "the open command";
    return ok;
  }
  // An ESP instrument streaming from the start; the device has found it and asked for the
  // hardware feature, which the instrument has answered.
  void OpenEsp(uint32_t readTimeoutMs = 15) {
    MakeDevice(DefaultSerialBaud, true, readTimeoutMs);
    ASSERT_TRUE(Open());
    FInstrument = std::make_unique<test::TEspInstrument>(FPty);
    FInstrument->Start(5);
    std::string d;
    ASSERT_TRUE(WaitUntil([&] {
      FDevice->DeviceRead(d, 1);
      return FDevice->GetPeerType() == TQV_PeerType::ESP && !FDevice->GetHardFeaturePending();
    }));
  }
  // Reads as the application does until the device's thread runs again, moving the clock by
  // stepMs whenever no thread runs: a try that met a busy machine (the instrument's answer later
  // than the read time-out) ends its thread, and the next try waits for the clock again.
  bool ReadUntilTheThreadRunsAgain(uint64_t stepMs, const std::function<bool()>& done) {
    std::string d;
    return WaitUntil([&] {
      if (!FDevice->HasRunningThread()) FClock += stepMs;
      FDevice->DeviceRead(d, 1);
      return FDevice->HasRunningThread() && done();
    });
  }
  // The log so far (closes and reopens the file, which appends).
  std::string LogText() {
    SetLogFileName(FLogger, "", false);
    const std::string text = test::ReadFile(FDir.File("main.log"));
    SetLogFileName(FLogger, FDir.File("main.log"), false);
    return text;
  }
  std::string RingBytes() {
    std::string all;
    FDevice->ReceiveBuffer().ReadAnsiString(all, FDevice->ReceiveBuffer().GetAmount());
    return all;
  }

  test::TTempDir FDir{"qv_serialdev"};
  test::TPty FPty;
  int FLogger = -1;
  std::atomic<uint64_t> FClock{1000000};
  std::atomic<uint64_t> FPauses{0};
  std::unique_ptr<TQV_SerialDevice> FDevice;
  std::unique_ptr<test::TEspInstrument> FInstrument;
};

// ----- peer check ---------------------------------------------------------------------------

TEST_F(SerialDeviceTest, PeerCheckTellsTheGenerationsApart) {
  const std::string record = EspMeasurement(0x100);
  const std::string frame = Bytes({0x04, 0x70, 0x01, 0x8F, 0xBF});  // length byte = size - 1
  struct TCase {
    const char* Name;
    std::string Sent;
    TQV_PeerType Peer;
    std::string FirstBytes;  // what DeviceRead hands out first (ColdFire) or the ring holds (ESP)
  };
  const TCase cases[] = {
      {"noise before the magic", Bytes({0x11, 0x22, 0x33}) + record, TQV_PeerType::ESP, record},
      {"echo then a frame", Bytes({0x01}) + frame, TQV_PeerType::Coldfire, frame},
      {"no magic in 16 bytes", std::string(16, '\x42'), TQV_PeerType::Coldfire, std::string(16, '\x42')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    MakeDevice(DefaultSerialBaud, false);
    ASSERT_TRUE(Open());
    EXPECT_EQ(FDevice->GetPortReadTimeoutMs(), 0u);
    ASSERT_TRUE(FPty.Send(c.Sent));
    std::string got;
    ASSERT_TRUE(WaitUntil([&] {
      std::string d;
      FDevice->DeviceRead(d, 1);
      got += d;
      return FDevice->GetPeerType() != TQV_PeerType::unknown;
    }));
    EXPECT_EQ(FDevice->GetPeerType(), c.Peer);
    if (c.Peer == TQV_PeerType::ESP) {
      EXPECT_TRUE(FDevice->GetBlockingIO());
      EXPECT_EQ(FDevice->GetPortReadTimeoutMs(), 15u);
      EXPECT_TRUE(FDevice->GetDirectWrite());
      // The hardware-feature request goes out with the serial length byte.
      EXPECT_EQ(FPty.Receive(2000), Bytes({0x04, 0x85, 0x45, 0x69, 0x05}));
      // The reads above already took the record's first bytes from the ring.
      ASSERT_TRUE(WaitUntil([&] { return got.size() + FDevice->ReceiveBuffer().GetAmount() >= c.FirstBytes.size(); }));
      EXPECT_EQ(got + RingBytes(), c.FirstBytes);
    } else {
      EXPECT_FALSE(FDevice->GetDirectWrite());
      while (got.size() < c.FirstBytes.size()) {
        std::string d;
        FDevice->DeviceRead(d, 1);
        ASSERT_FALSE(d.empty());
        got += d;
      }
      EXPECT_EQ(got, c.FirstBytes);
    }
    FDevice.reset();
    FPty.Receive(50);
  }
}

// ----- ESPRead ------------------------------------------------------------------------------

TEST_F(SerialDeviceTest, NoiseRightAfterOpeningIsSkippedLaterItStartsARecovery) {
  MakeDevice(DefaultSerialBaud, true, 5000);
  ASSERT_TRUE(Open());
  const std::string noise = Bytes({1, 2, 3, 4, 5});
  // Right after opening the peer check drops the noise: no recovery.
  ASSERT_TRUE(FPty.Send(noise + EspMeasurement(0x100)));
  std::string d;
  ASSERT_TRUE(WaitUntil([&] {
    FDevice->DeviceRead(d, 1);
    return FDevice->GetPeerType() == TQV_PeerType::ESP;
  }));
  ASSERT_TRUE(FPty.Send(EspRecord('x', 0x0569, EspNextPtr(0x100, 1), Bytes({4, 1, 0x20, 0, 0}))));
  ASSERT_TRUE(WaitUntil([&] { return !FDevice->GetHardFeaturePending(); }));
  EXPECT_FALSE(FDevice->GetRecoverNeeded());
  FPty.Receive(100);

  // Later, noise costs the record behind it: the reader asks for it again.
  const uint32_t next = EspNextPtr(EspNextPtr(0x100, 1), 1);
  const uint32_t after = EspNextPtr(next, 1);
  ASSERT_TRUE(FPty.Send(noise + EspMeasurement(next).substr(0, 10) + EspMeasurement(after)));
  // The flag is up before the error is set.
  ASSERT_TRUE(WaitUntil([&] {
    return FDevice->GetRecoverNeeded() && FDevice->GetLastError() == QV_Err_DataTransferInterrupted;
  }));
  EXPECT_EQ(FPty.Receive(2000), Bytes({0x06, 0x04, 0x73, 0x00, 0x00, static_cast<int>(next >> 8), static_cast<int>(next & 0xFF)}));
  // The instrument resends from there: the recovery ends.
  ASSERT_TRUE(FPty.Send(EspMeasurement(next) + EspMeasurement(after)));
  ASSERT_TRUE(WaitUntil([&] { return !FDevice->GetRecoverNeeded() && FDevice->GetLastError() == QV_No_Err_Recovered; }));
  FDevice.reset();
  const std::string log = LogText();
  EXPECT_NE(log.find(".CheckPeer: ESP delete 5 byte(s) leading magic"), std::string::npos);
  EXPECT_NE(log.find(".ESPRead -> skip 5 bytes before magic: "), std::string::npos);
  EXPECT_NE(log.find(".ESPRead: resumption address reached"), std::string::npos);
}

TEST_F(SerialDeviceTest, EspReadRecordTable) {
  OpenEsp(5000);
  FInstrument->SetSilent(true);
  FPty.Receive(50);
  (void)RingBytes();
  auto ptr = [&] { return FInstrument->NextPtr(); };
  auto sendAndWait = [&](const std::string& rec) {
    const uint32_t before = FDevice->GetRepeatAddress();
    EXPECT_TRUE(FPty.Send(rec));
    return WaitUntil([&] { return FDevice->GetRepeatAddress() != before; });
  };
  uint32_t p = ptr();

  // Value count 25 with a good magic: dropped, and a recovery asks for the record again.
  std::string bad = EspMeasurement(p);
  bad[5] = 25;
  ASSERT_TRUE(FPty.Send(bad));
  ASSERT_TRUE(WaitUntil([&] { return FDevice->GetRecoverNeeded(); }));
  ASSERT_TRUE(FPty.Send(EspMeasurement(p)));
  ASSERT_TRUE(WaitUntil([&] { return !FDevice->GetRecoverNeeded(); }));
  // The recovery ends before the record is written to the ring.
  ASSERT_TRUE(WaitUntil([&] { return FDevice->ReceiveBuffer().GetAmount() == EspMeasurement(p).size(); }));
  EXPECT_EQ(RingBytes(), EspMeasurement(p));
  p = EspNextPtr(p, 1);

  // User ID 6 is logged as invalid and still delivered.
  const std::string six = EspRecord(0, 0, p, std::string(8, '\x07'), 6);
  ASSERT_TRUE(sendAndWait(six));
  ASSERT_TRUE(WaitUntil([&] { return FDevice->ReceiveBuffer().GetAmount() == six.size(); }));
  EXPECT_EQ(RingBytes(), six);
  p = EspNextPtr(p, 1);

  // An interval command 0x25 is confirmed by the first measurement with 5 in bits 8 to 11.
  FDevice->CommandWritten(std::string(1, '\x25'));
  EXPECT_EQ(FDevice->GetCmdResponse(), TQV_CommandKind::interval);
  ASSERT_TRUE(sendAndWait(EspRecord(0x03, 0, p, std::string(8, 0))));
  EXPECT_EQ(FDevice->GetCmdResponse(), TQV_CommandKind::interval);
  p = EspNextPtr(p, 1);
  ASSERT_TRUE(sendAndWait(EspRecord(0x05, 0, p, std::string(8, 0))));
  // The response is checked, and the header word taken, after the repeat address moved and the
  // record reached the ring.
  EXPECT_TRUE(WaitUntil([&] {
    return FDevice->GetCmdResponse() == TQV_CommandKind::none && FDevice->GetZRAReportHeader() == 0x0500;
  }));
  p = EspNextPtr(p, 1);
  (void)RingBytes();

  // Connected users: a 16-byte answer becomes a 0x7030 record, a 15-byte one does not.
  for (int n : {15, 16}) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(FDevice->DeviceWrite(Bytes({0x85, 0x42, 0x01})));
    EXPECT_TRUE(FDevice->GetConnectedUsersPending());
    const std::string payload(static_cast<size_t>(n), '\x31');
    const std::string rec = EspRecord('q', 0, p, std::string(1, static_cast<char>(n)) + payload);
    ASSERT_TRUE(sendAndWait(rec));
    p = EspNextPtr(p, static_cast<int>((rec.size() - 16) / 8));
    // The repeat address moves before the payload reaches the tools ring, and the tools ring is
    // written before the 0x7030 record: collect the payload first, so that the ring check below
    // comes after everything this record produces.
    std::string tools;
    EXPECT_TRUE(WaitUntil([&] {
      std::string more;
      FDevice->GetToolsData(more);
      tools += more;
      return tools.size() >= payload.size();
    }));
    EXPECT_EQ(tools, payload);
    TQV_BinReport ring;
    if (n == 16) {
      EXPECT_TRUE(WaitUntil([&] { return FDevice->ReceiveBuffer().GetAmount() > 0; }));
    }
    const std::string bytes = RingBytes();
    if (n == 16) {
      ASSERT_TRUE(ring.ParseFromBytes(bytes));
      EXPECT_EQ(ring.Code, 0x7030);
      EXPECT_EQ(ring.GetPayloadBytes(), payload);
      EXPECT_FALSE(FDevice->GetConnectedUsersPending());
    } else {
      EXPECT_TRUE(bytes.empty());
      EXPECT_TRUE(FDevice->GetConnectedUsersPending());
    }
  }
  FDevice.reset();
  const std::string log = LogText();
  EXPECT_NE(log.find(".ESPRead: TransmitReport invalid ValueCount 25"), std::string::npos);
  EXPECT_NE(log.find(".ESPRead: TransmitReport invalid userId=0x06"), std::string::npos);
  EXPECT_NE(log.find("interval ok: Cmd=25, Header=0500"), std::string::npos);
}

TEST_F(SerialDeviceTest, HardFeatureAnswerReachesTheRingOnlyWithOpt7019) {
  for (bool opt : {false, true}) {
    SCOPED_TRACE(opt);
    MakeDevice(DefaultSerialBaud, true, 5000);
    FDevice->SetOpt7019(opt);
    ASSERT_TRUE(Open());
    ASSERT_TRUE(FPty.Send(EspMeasurement(0x100)));
    std::string d;
    ASSERT_TRUE(WaitUntil([&] {
      FDevice->DeviceRead(d, 1);
      return FDevice->GetPeerType() == TQV_PeerType::ESP;
    }));
    // The measurement has passed the reader (its header word is set) before the ring is emptied.
    ASSERT_TRUE(WaitUntil([&] { return FDevice->GetZRAReportHeader() == 0; }));
    (void)RingBytes();
    EXPECT_TRUE(FDevice->GetHardFeaturePending());
    const std::string answer = EspRecord('x', 0x0569, EspNextPtr(0x100, 1), Bytes({4, 0x78, 0x56, 0x34, 0x12}));
    ASSERT_TRUE(FPty.Send(answer));
    ASSERT_TRUE(WaitUntil([&] { return !FDevice->GetHardFeaturePending(); }));
    EXPECT_EQ(FDevice->GetHardFeature32(), 0x12345678u);
    EXPECT_EQ(FDevice->GetCmdResponse(), TQV_CommandKind::none) << "the NVS answer ends the readNVS wait";
    EXPECT_EQ(RingBytes(), opt ? answer : std::string());
    FDevice.reset();
    FPty.Receive(50);
  }
}

TEST_F(SerialDeviceTest, ChecksumErrorDropsRecordsUntilTheResumeAddressAcrossThe17BitWrap) {
  OpenEsp(5000);
  FInstrument->Stop();  // the test sends every record itself from here
  FPty.Receive(50);
  (void)RingBytes();
  // The last good record ends just below 2^17: the next pointer wraps to 2.
  const uint32_t last = 0x1FFFC;
  ASSERT_TRUE(FPty.Send(EspMeasurement(last)));
  ASSERT_TRUE(WaitUntil([&] { return FDevice->GetRepeatAddress() == 2; }));
  std::string damaged = EspMeasurement(2);
  damaged[20] ^= 0x40;
  ASSERT_TRUE(FPty.Send(damaged + EspMeasurement(EspNextPtr(2, 1))));
  ASSERT_TRUE(WaitUntil([&] { return FDevice->GetRecoverNeeded(); }));
  EXPECT_EQ(FPty.Receive(2000), Bytes({0x06, 0x04, 0x73, 0, 0, 0, 2}));
  (void)RingBytes();
  // The resend from the repeat address ends the recovery; the record after it is delivered.
  ASSERT_TRUE(FPty.Send(EspMeasurement(2) + EspMeasurement(EspNextPtr(2, 1))));
  ASSERT_TRUE(WaitUntil([&] { return FDevice->ReceiveBuffer().GetAmount() == 2 * 24; }));
  EXPECT_FALSE(FDevice->GetRecoverNeeded());
  EXPECT_EQ(FDevice->GetLastError(), QV_No_Err_Recovered);
  EXPECT_EQ(RingBytes(), EspMeasurement(2) + EspMeasurement(EspNextPtr(2, 1)));
}

// ----- states -------------------------------------------------------------------------------

TEST_F(SerialDeviceTest, SilenceStartsARecoveryAndAVanishedPortEndsTheThreadUntilItIsBack) {
  OpenEsp();
  FInstrument->SetSilent(true);
  // The flag is up before the error is set.
  ASSERT_TRUE(WaitUntil([&] {
    return FDevice->GetRecoverNeeded() && FDevice->GetLastError() == QV_Err_DataTransferInterrupted;
  }));
  // The adapter's link goes; 2 s after the last data the port is looked up and found gone.
  fs::remove(LinkPath());
  FClock += 2001;
  ASSERT_TRUE(WaitUntil([&] { return FDevice->IsPortClosed() && !FDevice->HasRunningThread(); }));
  (void)RingBytes();
  std::string d;
  for (int i = 0; i < 3; ++i) {
    FClock += 501;
    FDevice->DeviceRead(d, 1);
    EXPECT_TRUE(d.empty());
    EXPECT_TRUE(FDevice->IsPortClosed());
    EXPECT_EQ(FDevice->GetLastError(), QV_Err_DataTransferInterrupted);
  }
  // Back again: a read re-opens it with a new thread, and the resume brings the data back.
  fs::create_symlink(FPty.SlavePath(), LinkPath());
  FInstrument->SetSilent(false);
  ASSERT_TRUE(ReadUntilTheThreadRunsAgain(501, [&] {
    return !FDevice->IsPortClosed() && !FDevice->GetRecoverNeeded() && FDevice->GetLastError() == QV_No_Err_Recovered;
  }));
}

// Commands made while the line is away and a fetch keeps reading (each read tries to reopen
// it, and takes the device's error): every command fails with the recovery's error, never
// reported done, and never with the reopening attempt's own error.
TEST_F(SerialDeviceTest, CommandsDuringARecoveryFailWithTheRecoverysErrorBesideAFetch) {
  OpenEsp();
  FInstrument->Stop();
  fs::remove(LinkPath());
  FPty.CloseMaster();
  ASSERT_TRUE(WaitUntil([&] { return FDevice->IsPortClosed() && !FDevice->HasRunningThread(); }));
  TQV_ReportDevice report(*FDevice);
  std::atomic<bool> stop{false};
  std::thread fetch([&] {
    std::string d, text;
    while (!stop) {
      FClock += 501;  // every read finds the reopening due
      FDevice->DeviceRead(d, 1);
      FDevice->TakeLastError(text);
    }
  });
  constexpr int kCommands = 1000;
  int done = 0, openText = 0;
  for (int i = 0; i < kCommands; ++i) {
    std::string cmd(1, '\x0F');
    if (report.SendCommand(cmd) == QV_No_Err)
      ++done;
    else if (cmd.find("Error open Serial Device") != std::string::npos)
      ++openText;
  }
  stop = true;
  fetch.join();
  EXPECT_EQ(done, 0) << "of " << kCommands << " commands reported done";
  EXPECT_EQ(openText, 0) << "of " << kCommands << " commands failed with the reopening's text";
}

TEST_F(SerialDeviceTest, HangUpTakesTheReopenRoadWithoutARunOfEmptyReads) {
  OpenEsp();
  FInstrument->Stop();
  FPty.CloseMaster();
  ASSERT_TRUE(WaitUntil([&] { return FDevice->IsPortClosed() && !FDevice->HasRunningThread(); }));
  EXPECT_TRUE(FDevice->GetRecoverNeeded());
  const uint64_t reads = FDevice->GetPortReadCount();
  // The application keeps fetching while the adapter is away: the port is not read, and
  // re-opening is tried only when the re-open wait is over.
  std::string d;
  for (int i = 0; i < 200; ++i) FDevice->DeviceRead(d, 1);
  EXPECT_EQ(FDevice->GetPortReadCount(), reads);
  EXPECT_EQ(FDevice->GetLastError(), QV_Err_DataTransferInterrupted);
  // Replug: a new pseudo-terminal behind the same name.
  ASSERT_TRUE(FPty.Open());
  fs::remove(LinkPath());
  fs::create_symlink(FPty.SlavePath(), LinkPath());
  test::TEspInstrument again(FPty);
  again.Start(5);
  ASSERT_TRUE(ReadUntilTheThreadRunsAgain(600, [&] { return !FDevice->IsPortClosed() && !FDevice->GetRecoverNeeded(); }));
  FDevice.reset();
  again.Stop();
}

TEST_F(SerialDeviceTest, AfterAResetTheThreadRestartsWithTheOpenCommand) {
  OpenEsp();
  ASSERT_TRUE(FDevice->DeviceWrite(Bytes({0x85, 0x51})));
  ASSERT_TRUE(WaitUntil([&] { return FDevice->GetResetCmdSent(); }));
  FInstrument->SetSilent(true);
  // The time-out after a reset is no data loss: the thread ends, the device reports the reset.
  ASSERT_TRUE(WaitUntil([&] { return !FDevice->HasRunningThread(); }));
  EXPECT_FALSE(FDevice->GetRecoverNeeded());
  std::string d;
  ASSERT_TRUE(WaitUntil([&] {
    FDevice->DeviceRead(d, 1);
    return FDevice->GetRecoverAfterReset();
  }));
  EXPECT_EQ(FDevice->GetLastError(), QV_Err_DeviceResetted);
  EXPECT_EQ(FDevice->GetLastErrorText(), "Device resetted!");
  FDevice->DeviceRead(d, 1);
  FDevice->DeviceRead(d, 1);
  EXPECT_FALSE(FDevice->HasRunningThread()) << "not before 1500 ms";
  FInstrument->SetSilent(false);
  FClock += 1500;
  FDevice->DeviceRead(d, 1);
  EXPECT_TRUE(FDevice->HasRunningThread());
  ASSERT_TRUE(ReadUntilTheThreadRunsAgain(1500, [&] { return !FDevice->GetRecoverAfterReset(); }));
  // The instrument had given user ID 1: the open command names it (user ID - 1).
  EXPECT_TRUE(WaitUntil([&] {
    const auto commands = FInstrument->Commands();
    return !commands.empty() && commands.back() == Bytes({0xBE, 0x00});
  }));
}

TEST_F(SerialDeviceTest, ASilentColdfireInstrumentIsReportedAfterOneSecond) {
  MakeDevice(DefaultSerialBaud, false);
  ASSERT_TRUE(Open());
  ASSERT_TRUE(FPty.Send(Bytes({0x04, 0x70, 0x01, 0x8F, 0xBF})));
  std::string d;
  ASSERT_TRUE(WaitUntil([&] {
    FDevice->DeviceRead(d, 1);
    return FDevice->GetPeerType() == TQV_PeerType::Coldfire;
  }));
  for (int i = 0; i < 8; ++i) FDevice->DeviceRead(d, 1);
  EXPECT_FALSE(FDevice->CheckDeviceClosed());
  FClock += 1001;
  EXPECT_TRUE(FDevice->CheckDeviceClosed());
  EXPECT_EQ(FDevice->GetLastError(), QV_HardwareFault);
  EXPECT_EQ(FDevice->GetLastErrorText(),
            "Serial device does not send measurement data: Please check measurement hardware and baud rate "
            "settings!");
  // Reports counted meanwhile restart the check instead.
  FDevice->ClearError();
  FDevice->IncReportCounter();
  FClock += 1001;
  EXPECT_FALSE(FDevice->CheckDeviceClosed());
}

// An LPW table written to a ColdFire line, with nothing queued ahead or behind a command, while
// a fetch thread reads the line or on the one thread that fetches: the write returns at once, and
// the instrument receives every block whole, one byte per echo, in order after the command, and
// nothing else (no raw bytes it would take for commands of their own).
TEST_F(SerialDeviceTest, ColdfireCalibrationBlocksReachTheInstrumentWholeThroughTheEcho) {
  const struct {
    const char* name;
    bool behindACommand;
    bool fetchThread;
  } cases[] = {
      {"nothing ahead, a fetch thread", false, true},
      {"behind a command, a fetch thread", true, true},
      {"behind a command, one thread", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FInstrument.reset();
    FDevice.reset();
    MakeDevice(DefaultSerialBaud, false);
    test::TColdfireInstrument instrument(FPty);
    instrument.Start(5);
    std::string error;
    ASSERT_TRUE(FDevice->OpenPort(error)) << error;
    TQV_ReportDevice report(*FDevice);
    std::atomic<bool> stop{false};
    std::atomic<bool> sawVersion{false};
    std::mutex errorsLock;
    std::vector<std::string> fetchErrors;
    auto fetchOnce = [&] {
      std::string text;
      if (report.GetReport(text) != QV_No_Err) {
        std::lock_guard<std::mutex> lock(errorsLock);
        fetchErrors.push_back(text);
      }
      if (text.rfind(std::string("\x70\x01", 2), 0) == 0) sawVersion = true;
    };
    std::thread fetch;
    if (c.fetchThread) {
      fetch = std::thread([&] {
        while (!stop) fetchOnce();
      });
    }
    struct TJoin {
      std::atomic<bool>& stop;
      std::thread& thread;
      ~TJoin() {
        stop = true;
        if (thread.joinable()) thread.join();
      }
    } joinFetch{stop, fetch};
    // On one thread the test fetches while it waits, as the fetch thread does.
    auto until = [&](const std::function<bool()>& done) {
      if (c.fetchThread) return WaitUntil(done);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        fetchOnce();
      }
      return true;
    };
    ASSERT_TRUE(until([&] { return sawVersion.load() && FDevice->GetPeerType() == TQV_PeerType::Coldfire; }));
    const size_t before = instrument.Commands().size();
    std::vector<std::string> expected;
    if (c.behindACommand) {
      std::string cmd = Bytes({0x0F});
      ASSERT_EQ(report.SendCommand(cmd), QV_No_Err);
      expected.push_back(Bytes({0x0F}));
    }
    TLPWSettings table{};
    std::string parseError;
    ASSERT_TRUE(LPWSettingsFromStr(table, "1000000;990000;1/5;5;1", parseError)) << parseError;
    const std::string image = LPWSettingsToBytes(table);
    for (uint32_t i = 1; i <= 4; ++i) {
      std::string block = Bytes({0x85, 0x23}) + IntToBytesBE(0x7E000 + 128 * i) + image.substr(128 * (i - 1), 128);
      // Bytes the line gives a meaning of its own would end the command early at the instrument.
      ASSERT_EQ(block.find_first_of(Bytes({0xBC, 0xBD, 0xBE, 0xBF, 0xFE})), std::string::npos);
      expected.push_back(std::move(block));
    }
    TQV_CallError writeError;
    EXPECT_TRUE(FDevice->SetLPWData(
        table, &writeError,
        [&](std::string_view name, const TQV_BaseDevice::TBlockBuilder& build, TQV_CallError& e) {
          return report.WriteInOrder(name, build, e);
        }))
        << writeError.Text;
    ASSERT_TRUE(until([&] { return instrument.Commands().size() >= before + expected.size() && report.GetPendingCmdsCount() == 0; }));
    stop = true;
    if (fetch.joinable()) fetch.join();
    instrument.Stop();
    const auto heard = instrument.Commands();
    EXPECT_EQ(std::vector<std::string>(heard.begin() + static_cast<std::ptrdiff_t>(before), heard.end()), expected);
    std::lock_guard<std::mutex> lock(errorsLock);
    EXPECT_TRUE(fetchErrors.empty()) << ::testing::PrintToString(fetchErrors);
  }
}

TEST_F(SerialDeviceTest, AWriteThatCannotGoOutWithinItsDeadlineClosesThePortForRecovery) {
  MakeDevice(DefaultSerialBaud, false);
  ASSERT_TRUE(Open());
  // Nobody reads the master: the pseudo-terminal's buffers fill up.
  EXPECT_FALSE(FDevice->SerialWrite(std::string(1 << 20, '\x33')));
  EXPECT_EQ(FDevice->GetLastError(), QV_Err_DataTransferInterrupted);
  EXPECT_TRUE(FDevice->GetRecoverNeeded());
  EXPECT_TRUE(FDevice->IsPortClosed());
  FDevice.reset();
  EXPECT_NE(LogText().find("SerialWrite failed: (13)="), std::string::npos);
}

TEST_F(SerialDeviceTest, CommandQueueRules) {
  // ColdFire: written at once; DeleteCommands has nothing to drop.
  MakeDevice(DefaultSerialBaud, false);
  ASSERT_TRUE(Open());
  ASSERT_TRUE(FPty.Send(std::string(16, '\x42')));
  std::string d;
  ASSERT_TRUE(WaitUntil([&] {
    FDevice->DeviceRead(d, 1);
    return FDevice->GetPeerType() == TQV_PeerType::Coldfire;
  }));
  ASSERT_TRUE(FDevice->DeviceWrite(Bytes({0x01})));
  EXPECT_EQ(FPty.Receive(1000), Bytes({0x01}));
  FDevice->DeleteCommands();
  EXPECT_EQ(FDevice->GetPendingCmdsCount(), 0);
  FDevice.reset();

  // ESP: the first version command is dropped once; queued commands wait for the awaited
  // NVS answer and DeleteCommands drops them.
  MakeDevice();
  ASSERT_TRUE(Open());
  ASSERT_TRUE(FPty.Send(EspMeasurement(0x100)));
  ASSERT_TRUE(WaitUntil([&] {
    FDevice->DeviceRead(d, 1);
    return FDevice->GetPeerType() == TQV_PeerType::ESP;
  }));
  ASSERT_TRUE(WaitUntil([&] { return FDevice->GetCmdResponse() == TQV_CommandKind::readNVS; }));
  EXPECT_TRUE(FDevice->DeviceWrite(Bytes({0x81})));
  EXPECT_EQ(FDevice->GetPendingCmdsCount(), 0);
  EXPECT_TRUE(FDevice->DeviceWrite(Bytes({0x01})));
  EXPECT_TRUE(FDevice->DeviceWrite(Bytes({0x22})));
  EXPECT_EQ(FDevice->QueuedCommands(), (std::vector<std::string>{Bytes({1, 0x01}), Bytes({1, 0x22})}));
  FDevice->DeleteCommands();
  EXPECT_EQ(FDevice->GetPendingCmdsCount(), 0);
  FDevice.reset();
  const std::string log = LogText();
  EXPECT_NE(log.find(".DeviceWrite(81): ignore first version command"), std::string::npos);
  EXPECT_NE(log.find("QV_SerialThread.DeleteCommands 2"), std::string::npos);
}

TEST_F(SerialDeviceTest, TextFormAndOpenFailures) {
  MakeDevice(9600);
  EXPECT_EQ(FDevice->ToString(), "QV_Serial: , Path=" + LinkPath() + ", Baud=9600");
  ASSERT_TRUE(Open());
  EXPECT_EQ(FDevice->ToString(), "QV_Serial: , Path=" + LinkPath() + ", Baud=9600, PortIsOpened");
  EXPECT_TRUE(fs::exists(FDir.File("LCK..ttyQV0")));
  EXPECT_TRUE(FDevice->ClosePort());
  EXPECT_FALSE(fs::exists(FDir.File("LCK..ttyQV0")));
  EXPECT_EQ(FDevice->ToString(), "QV_Serial: , Path=" + LinkPath() + ", Baud=9600");

  struct TCase {
    const char* Name;
    int32_t Baud;
    std::function<void()> Prepare;
    std::string Text;
  };
  const TCase cases[] = {
      {"unsupported rate", 12345, [] {}, "Error Config DCB " + LinkPath() + ": (22)=Unsupported baud rate 12345"},
      {"port in use", DefaultSerialBaud,
       [this] { std::ofstream(FDir.File("LCK..ttyQV0")) << "     " << ::getppid() << "\n"; },
       "Error open Serial Device " + LinkPath() + ": (16)=Port is in use by process"},
      {"missing port", DefaultSerialBaud, [this] { fs::remove(LinkPath()); },
       "Error open Serial Device " + LinkPath() + ": (2)="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    MakeDevice(c.Baud);
    c.Prepare();
    std::string error;
    EXPECT_FALSE(FDevice->OpenPort(error));
    EXPECT_EQ(error.substr(0, c.Text.size()), c.Text);
    EXPECT_EQ(FDevice->GetLastError(), QV_System_Err);
    EXPECT_FALSE(FDevice->GetPortIsOpened());
    fs::remove(FDir.File("LCK..ttyQV0"));
  }
}

}  // namespace
}  // namespace qv
