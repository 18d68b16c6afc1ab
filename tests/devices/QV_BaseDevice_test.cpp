/*
 * Tests the shared device base through TTestDevice. Its bytes come from Push, EmptyChecks counts
 * reads that found the ring empty, an OnEmptyRing hook runs at that moment, and Clock is moved by
 * Advance. The groups cover blocking and non-blocking reads, ring sizes per kind, command delay
 * per peer type, and binary recording: appending, and refusal for unsuitable kinds or names.
 * Further groups cover command classifiers and log texts, and identity data: user IDs, firmware,
 * FPGA vendor, start state, user slots and the shared device info list.
 */
#include "devices/QV_BaseDevice.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "TestDevice.h"
#include "core/CircularBuffer.h"
#include "core/CommonUtils.h"
#include "devices/QV_Report.h"
#include "PlantedFiles.h"
#include "TestSupport.h"

namespace qv {
namespace {

using test::Bytes;
using test::TTestDevice;
using K = TQV_DeviceKind;
using P = TQV_PeerType;

// ----- reads ---------------------------------------------------------------------------------

TEST(BaseDeviceRead, BlockingReadWaitsOnceAndTakesWhatArrivedMeanwhile) {
  TTestDevice dev;
  dev.SetBlockingIO(true);
  // Bytes arrive after the first look found the ring empty: the wait is woken and the read
  // tries exactly once more.
  dev.OnEmptyRing = [](TTestDevice& d) { d.Push("abc"); };
  std::string data;
  dev.DeviceRead(data, 3);
  EXPECT_EQ(data, "abc");
  EXPECT_EQ(dev.EmptyChecks, 1);

  // Nothing arrives: one time-out, one more look, no loop.
  dev.OnEmptyRing = nullptr;
  dev.SetReadTimeoutMs(1);
  dev.DeviceRead(data, 3);
  EXPECT_EQ(data, "");
  EXPECT_EQ(dev.EmptyChecks, 2);
}

TEST(BaseDeviceRead, NonBlockingReadReturnsAtOnce) {
  TTestDevice dev;
  // A non-blocking read does not look again after the hook has pushed, so it returns empty; the
  // bytes wait for the next read.
  dev.OnEmptyRing = [](TTestDevice& d) { d.Push("abc"); };
  std::string data;
  dev.DeviceRead(data, 3);
  EXPECT_EQ(data, "");
  dev.DeviceRead(data, 3);  // the bytes are there now
  EXPECT_EQ(data, "abc");
}

TEST(BaseDeviceRead, ClosedConnectionIsNotWaitedFor) {
  TTestDevice dev;
  dev.SetBlockingIO(true);
  dev.SetReadTimeoutMs(600000);
  // The hook marks the connection lost before pushing, so a read that waited the 600 s timeout
  // would see "abc".
  dev.OnEmptyRing = [](TTestDevice& d) {
    d.SetLastError(QV_DeviceNotConnected, "gone");
    d.Push("abc");  // would be read if the read waited
  };
  std::string data;
  dev.PeekData(data, 3);
  EXPECT_EQ(data, "");
  uint8_t c = 0;
  // With the error and the ring reset, the empty ring reaches the hook again, which sets the error
  // anew. PeekChar therefore returns false without waiting as well.
  dev.ClearError();
  dev.ReceiveBuffer().Clear();
  dev.ReceiveBuffer().TakeBufferCleared();
  EXPECT_FALSE(dev.PeekChar(c));
}

TEST(BaseDeviceRead, CloseWakesAWaitingRead) {
  auto dev = std::make_unique<TTestDevice>();
  dev->SetBlockingIO(true);
  dev->SetReadTimeoutMs(600000);
  std::string data = "x";
  std::thread reader([&] { dev->DeviceRead(data, 4); });
  while (dev->EmptyChecks == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Closing from another thread must wake the reader; otherwise the join would wait out the 600 s
  // timeout.
  dev->CloseDevice();
  reader.join();
  EXPECT_EQ(data, "");
  EXPECT_FALSE(dev->GetPortIsOpened());
}

TEST(BaseDeviceRead, ToolsDataIsCollectedWhole) {
  TTestDevice dev;
  const std::string block(600, '\x5A');
  // All 600 bytes come back in one call, and the next call finds nothing.
  ASSERT_TRUE(dev.PushTools(block));
  std::string data;
  dev.GetToolsData(data);
  EXPECT_EQ(data, block);
  dev.GetToolsData(data);
  EXPECT_EQ(data, "");
}

TEST(BaseDevice, RingSizesFollowTheKind) {
  for (K kind : {K::QV_Serial, K::QV_CDC, K::QV_Remote, K::QV_Simul, K::QV_UYDNet}) {
    TTestDevice dev(kind);
    // Remote devices get a 2 MiB receive ring and the others 1 MiB; every kind gets a 4096-byte
    // tools ring.
    EXPECT_EQ(dev.ReceiveBuffer().BufferSize(), kind == K::QV_Remote ? 2097152u : 1048576u)
        << GetDeviceKindName(kind);
    EXPECT_EQ(dev.ToolsBuffer().BufferSize(), 4096u);
  }
}

TEST(BaseDevice, BlockingIOChangesOnlyWhileClosed) {
  TTestDevice dev;
  dev.SetOpened(true);
  // While the port is open the setting is ignored.
  dev.SetBlockingIO(true);
  EXPECT_FALSE(dev.GetBlockingIO());
  dev.SetOpened(false);
  dev.SetBlockingIO(true);
  EXPECT_TRUE(dev.GetBlockingIO());
}

TEST(BaseDevice, ContextToolReopensAnOpenPort) {
  TTestDevice dev(K::QV_Remote, P::Coldfire);
  dev.SetOpened(true);
  dev.SetRepeatAddress(77);
  // Changing to tools mode closes the port, resets the repeat address to 0 and opens the port
  // again.
  dev.ContextTool(false);  // the current mode: nothing happens
  EXPECT_EQ(dev.GetRepeatAddress(), 77u);
  dev.ContextTool(true);
  EXPECT_TRUE(dev.GetToolsMode());
  EXPECT_TRUE(dev.GetForcedClose());
  EXPECT_EQ(dev.GetRepeatAddress(), 0u);
  EXPECT_TRUE(dev.GetPortIsOpened());
}

TEST(BaseDevice, ErrorsAndNames) {
  TTestDevice dev;
  // The text is formed as "<message>: (<code>)=<system text>".
  dev.SetSystemError(5, "Open failed", "Input/output error");
  EXPECT_EQ(dev.GetLastError(), QV_System_Err);
  EXPECT_EQ(dev.GetLastOSError(), 5u);
  EXPECT_EQ(dev.GetLastErrorText(), "Open failed: (5)=Input/output error");
  dev.ClearError();
  EXPECT_EQ(dev.GetLastError(), QV_No_Err);
  EXPECT_EQ(dev.GetLastErrorText(), "");
  EXPECT_EQ(dev.SimulateDataLoss(), QV_DLL_internalError);
  EXPECT_EQ(dev.ToString(), "TTestDevice");
  EXPECT_EQ(GetDeviceKindName(K::QV_TCP_Archive), "QV_TCP_Archive");
  // A kind without a name comes out as its number, and start state 3 has no name.
  EXPECT_EQ(GetDeviceKindName(K::QV_UYDNet), "13");
  EXPECT_EQ(GetStartStateName(2), "WarmStart");
  EXPECT_EQ(GetStartStateName(3), "");
}

// ----- command delay -------------------------------------------------------------------------

TEST(BaseDeviceDelay, RestThenPeerRule) {
  // The remaining delay is the delay minus the elapsed time, so ESP with 300 after 100 gives 200.
  // Once that time is up, Coldfire keeps 1 while ESP and UYD drop to 0, and a zero delay stays 0
  // for every peer.
  struct Case {
    P peer;
    int32_t delay;
    uint64_t elapsed;
    int32_t expected;
  } cases[] = {
      {P::ESP, 0, 0, 0},          {P::Coldfire, 0, 5000, 0},   {P::ESP, 300, 100, 200},
      {P::Coldfire, 300, 299, 1}, {P::Coldfire, 300, 300, 1},  {P::ESP, 300, 300, 0},
      {P::UYD, 300, 1000, 0},
  };
  for (const Case& c : cases) {
    TTestDevice dev(K::QV_CDC, c.peer);
    dev.SetDelayNextCmdMs(c.delay);
    dev.Advance(c.elapsed);
    EXPECT_EQ(dev.GetDelayNextCmdMs(), c.expected)
        << GetPeerTypeName(c.peer) << " delay " << c.delay << " after " << c.elapsed;
  }
  // For Coldfire the 1 stays however long ago the delay ended, and only setting 0 clears it.
  TTestDevice dev(K::QV_CDC, P::Coldfire);
  dev.SetDelayNextCmdMs(10);
  dev.Advance(50);
  EXPECT_EQ(dev.GetDelayNextCmdMs(), 1);  // stays until a report ends it
  dev.SetDelayNextCmdMs(0);
  EXPECT_EQ(dev.GetDelayNextCmdMs(), 0);
}

// ----- binary recording ----------------------------------------------------------------------

class BaseDeviceRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = test::MakeTempDir("qv_device");
    ASSERT_FALSE(FDir.empty());
  }
  void TearDown() override { std::filesystem::remove_all(FDir); }
  std::string Path(const std::string& name) const { return FDir + "/" + name; }
  std::string FDir;
};

TEST_F(BaseDeviceRecording, AppendsToAnExistingFile) {
  const std::string file = Path("rec_Raw.bin");
  { std::ofstream(file, std::ios::binary) << "AB"; }
  TTestDevice dev(K::QV_CDC);
  ASSERT_TRUE(dev.SaveBinaryData(file));
  EXPECT_TRUE(dev.GetSaveRawData());
  dev.WriteBinaryData("CD", 2);
  // The length argument makes the leading NUL part of the data written.
  dev.WriteBinaryData("\0E", 2);
  EXPECT_TRUE(dev.StopSaveBinaryData());
  // Once stopped, stopping again reports false.
  EXPECT_FALSE(dev.StopSaveBinaryData());
  dev.WriteBinaryData("XX", 2);  // nothing open: ignored
  EXPECT_EQ(test::ReadFile(file), std::string("ABCD\0E", 6));
}

TEST_F(BaseDeviceRecording, RefusedForKindsWithoutARawStream) {
  // File replays, TCP, simulated and UYDNet kinds refuse to record, while the kinds in the second
  // loop accept.
  for (K kind : {K::QV_BinFile, K::QV_TxtFile, K::QV_RawFile, K::QV_TCP_Device, K::QV_TCP_Archive, K::QV_Simul,
                 K::QV_UYDNet}) {
    TTestDevice dev(kind);
    EXPECT_FALSE(dev.SaveBinaryData(Path("x.bin"))) << GetDeviceKindName(kind);
    EXPECT_FALSE(dev.IsRecording());
  }
  for (K kind : {K::QV_Serial, K::QV_HID, K::QV_CDC, K::QV_Remote, K::QV_CAN_Tavik}) {
    TTestDevice dev(kind);
    EXPECT_TRUE(dev.SaveBinaryData(Path("y.bin"))) << GetDeviceKindName(kind);
  }
}

TEST_F(BaseDeviceRecording, RefusesAFifoOrALinkAtTheName) {
  // For each planted kind at the name, SaveBinaryData must throw with the plant's refusal text. It
  // must also not block in open, not write into a FIFO, and not touch the link's target.
  for (const test::TPlant plant :
       {test::TPlant::FifoWithoutReader, test::TPlant::FifoWithReader, test::TPlant::LinkToVictim}) {
    SCOPED_TRACE(test::PlantName(plant));
    const std::string name = Path("planted.bin");
    std::filesystem::remove(name);
    test::TPlantedFile planted(plant, name, Path("victim.bin"));
    ASSERT_TRUE(planted.Ok());
    TTestDevice dev(K::QV_CDC);
    // Catching the exception here, instead of using EXPECT_THROW, lets the test check its message.
    try {
      dev.SaveBinaryData(name);
      ADD_FAILURE() << "recording started";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(test::PlantRefusal(plant)), std::string::npos) << e.what();
    }
    EXPECT_FALSE(planted.WatchdogFired()) << "SaveBinaryData blocked in open()";
    EXPECT_FALSE(dev.IsRecording());
    dev.WriteBinaryData("XX", 2);
    EXPECT_EQ(planted.BytesInFifo(), 0);
    if (plant == test::TPlant::LinkToVictim) {
      EXPECT_EQ(test::ReadFile(Path("victim.bin")), "precious\n");
    }
  }
}

TEST_F(BaseDeviceRecording, FileErrorsRaiseAndSecondWriterIsDenied) {
  TTestDevice dev(K::QV_CDC);
  // A missing directory throws, and a second device cannot record to a file the first is still
  // writing.
  EXPECT_THROW(dev.SaveBinaryData(Path("no/such/dir.bin")), std::runtime_error);
  ASSERT_TRUE(dev.SaveBinaryData(Path("one.bin")));
  TTestDevice other(K::QV_CDC);
  EXPECT_THROW(other.SaveBinaryData(Path("one.bin")), std::runtime_error);
}

// ----- command texts and classifiers ---------------------------------------------------------

TEST(BaseDeviceCommands, LoginShowsOnlyItsFirstTwoBytes) {
  // The 85 12 command is shown as its first two bytes whatever follows; other commands show every
  // byte in hex.
  EXPECT_EQ(TQV_BaseDevice::CommandToLogText(Bytes({0x85, 0x12, 'p', 'a', 's', 's', 'w', 'o', 'r', 'd'})), "8512");
  EXPECT_EQ(TQV_BaseDevice::CommandToLogText(Bytes({0x85, 0x12})), "8512");
  EXPECT_EQ(TQV_BaseDevice::CommandToLogText(Bytes({0x85, 0x45, 0x62, 0x01})), "85456201");
  EXPECT_EQ(TQV_BaseDevice::CommandToLogText(Bytes({0x81})), "81");
  EXPECT_EQ(TQV_BaseDevice::CommandToLogText(""), "");
}

TEST(BaseDeviceCommands, Classifiers) {
  struct Case {
    std::string cmd;
    bool mode, channel, nvs;
  } cases[] = {
      {Bytes({0x0A}), true, false, false},       {Bytes({0x8A}), true, false, false},
      {Bytes({0x20}), true, false, false},       {Bytes({0xAF}), true, false, false},
      {Bytes({0x40}), true, false, false},       {Bytes({0x5F}), true, false, false},
      {Bytes({0x60}), false, false, false},      {Bytes({0x20, 0x00}), false, false, false},
      {Bytes({0x30}), false, true, false},       {Bytes({0xBB}), false, true, false},
      {Bytes({0x3C}), false, false, false},      {Bytes({0x3F, 0x05}), false, true, false},
      {Bytes({0x3F}), false, false, false},      {Bytes({0x85, 'E', 'b', 1}), false, false, true},
      {Bytes({0x85, 'G'}), false, false, true},  {Bytes({0x85, 'F'}), false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    // The hex text names the failing case in the assertion messages.
    const std::string hex = StrToHex(c.cmd);
    EXPECT_EQ(TQV_BaseDevice::IsModeChangeCommand(c.cmd), c.mode) << hex;
    EXPECT_EQ(TQV_BaseDevice::IsChannelCommand(c.cmd), c.channel) << hex;
    EXPECT_EQ(TQV_BaseDevice::IsNVSCommand(c.cmd), c.nvs) << hex;
  }
}

// ----- identity ------------------------------------------------------------------------------

TEST(BaseDeviceIdentity, Defaults) {
  TTestDevice dev(K::QV_CDC, P::unknown);
  EXPECT_EQ(dev.GetUserID(), 255);
  EXPECT_EQ(dev.GetCFUserID(), 255);
  EXPECT_EQ(dev.GetSerialNumberValue(), -1);
  EXPECT_EQ(dev.GetZRAReportHeader(), 0xFFFF);
  EXPECT_EQ(dev.GetFlagVersion(), 255);
  EXPECT_EQ(dev.GetESPFirmwareMajor(), -1);
  EXPECT_EQ(dev.GetFirmwareVersion(), 0);
  EXPECT_EQ(dev.GetReadTimeoutMs(), 200u);
  EXPECT_EQ(dev.GetLastLPWSlice(), -1);
  // Without a serial number no device info entry is looked up.
  EXPECT_EQ(dev.GetDeviceInfo(), nullptr);  // serial number unknown
}

TEST(BaseDeviceIdentity, Setters) {
  TTestDevice dev(K::QV_CDC, P::ESP);
  // IDs 1 to 4 are kept; 0, 5 and -1 become 255.
  for (auto [in, out] : {std::pair{0, 255}, {1, 1}, {4, 4}, {5, 255}, {-1, 255}}) {
    dev.SetUserID(in);
    EXPECT_EQ(dev.GetUserID(), out) << in;
  }
  // Firmware 113 gives flag version 0 and 114 gives 1.
  dev.SetFirmwareVersionNumber(113);
  EXPECT_EQ(dev.GetFlagVersion(), 0);
  dev.SetFirmwareVersionNumber(114);
  EXPECT_EQ(dev.GetFlagVersion(), 1);

  dev.SetESPFirmwareVersion(1, 14);
  dev.SetESPFirmwareVersion(1, 15);  // one number alone: kept
  EXPECT_EQ(dev.GetESPFirmwareMinor(), 14);
  // A new major number replaces both parts.
  dev.SetESPFirmwareVersion(2, 3);
  EXPECT_EQ(dev.GetESPFirmwareMajor(), 2);
  EXPECT_EQ(dev.GetESPFirmwareMinor(), 3);

  dev.SetHardFeature(0x0001);
  // The 32-bit value wins over the earlier 16-bit one, and the 16-bit getter returns its low half,
  // 0x4003.
  dev.SetHardFeature32(0x12344003);
  EXPECT_EQ(dev.GetHardFeature32(), 0x12344003u);
  EXPECT_EQ(dev.GetHardFeature(), 0x4003);

  dev.SetSerialNumberValue(0x1234);
  EXPECT_TRUE(dev.GetSerialNumberKnown());
  EXPECT_EQ(dev.GetSerialNumberValue(), 0x1234);

  // An 85 'E' 'b' command records block 3 and stamps the command with the current Clock; an 85 'G'
  // command resets the block to 255.
  dev.SetLastCommand(Bytes({0x85, 'E', 'b', 3}));
  EXPECT_EQ(dev.GetLastReadBlock(), 3);
  EXPECT_EQ(dev.GetLastCommandTick(), dev.Clock.load());
  dev.SetLastCommand(Bytes({0x85, 'G', 'b', 3}));
  EXPECT_EQ(dev.GetLastReadBlock(), 255);

  dev.SetPeerType(P::Coldfire);  // not a replay: the transport decides
  EXPECT_EQ(dev.GetPeerType(), P::ESP);
  // A binary file replay does accept a peer type from outside.
  TTestDevice replay(K::QV_BinFile, P::unknown);
  replay.SetPeerType(P::ESP);
  EXPECT_EQ(replay.GetPeerType(), P::ESP);

  dev.SetCalibFactorFloatToInt(1000);
  // Zero and negative factors are ignored, so 1000 stays.
  dev.SetCalibFactorFloatToInt(0);
  dev.SetCalibFactorFloatToInt(-5);
  EXPECT_EQ(dev.GetCalibFactorFloatToInt(), 1000);
}

TEST(BaseDeviceIdentity, FPGAVendor) {
  TTestDevice dev(K::QV_CDC, P::ESP);
  // An all-F version counts as cleared, also when set a second time.
  dev.SetFFPGAVersion("FFFFFF.FF");
  EXPECT_EQ(dev.GetFPGAVendor(), TQV_FPGAVendor::cleared);
  dev.SetFFPGAVersion("FFFFFF.FF");
  EXPECT_EQ(dev.GetFPGAVendor(), TQV_FPGAVendor::cleared);

  // A date two years ahead keeps this case from going stale. The test expects such a future date
  // to give an unknown vendor while the text is still stored.
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const int year = static_cast<int>(std::chrono::year_month_day(today).year());
  char future[16];
  std::snprintf(future, sizeof future, "%02d0101.A", (year + 2) % 100);
  dev.SetFFPGAVersion(future);
  EXPECT_EQ(dev.GetFPGAVendor(), TQV_FPGAVendor::unknown);
  EXPECT_EQ(dev.GetFPGAVersion(), future);

  TTestDevice cf(K::QV_CDC, P::Coldfire);
  cf.SetFFPGAVersion("210315.A");  // a valid date before 2022
  EXPECT_EQ(cf.GetFPGAVendor(), TQV_FPGAVendor::Altera);
  // A non-digit in the date part gives an unknown vendor.
  cf.SetFFPGAVersion("2x0315.A");
  EXPECT_EQ(cf.GetFPGAVendor(), TQV_FPGAVendor::unknown);

  TTestDevice esp(K::QV_CDC, P::ESP);
  // For ESP, firmware 123 with an empty FPGA text gives MicroSemi.
  esp.SetFirmwareVersionNumber(123);
  esp.SetFFPGAVersion("");
  EXPECT_EQ(esp.GetFPGAVendor(), TQV_FPGAVendor::MicroSemi);
}

TEST(BaseDeviceIdentity, StartStateFromTimeStampBytes) {
  TTestDevice cold;
  // The first complete stamp decides the start state. The later stamp with a different value
  // leaves it unchanged.
  cold.CheckTimeStampBytes(Bytes({0x01, 0x08, 0x70, 0x16, 0, 0, 0, 1, 0xBF}));
  EXPECT_EQ(cold.GetDeviceStartState(), TQV_DeviceStartState::ColdStart);
  cold.CheckTimeStampBytes(Bytes({0x08, 0x70, 0x16, 0, 0, 0, 9}));  // decided once
  EXPECT_EQ(cold.GetDeviceStartState(), TQV_DeviceStartState::ColdStart);

  TTestDevice warm;
  // A stamp one byte short decides nothing; the complete one after it gives WarmStart.
  warm.CheckTimeStampBytes(Bytes({0x08, 0x70, 0x16, 0, 0, 0}));  // stamp cut off
  EXPECT_EQ(warm.GetDeviceStartState(), TQV_DeviceStartState::unknown);
  warm.CheckTimeStampBytes(Bytes({0x08, 0x70, 0x16, 0, 0, 2, 0}));
  EXPECT_EQ(warm.GetDeviceStartState(), TQV_DeviceStartState::WarmStart);
}

TEST(BaseDeviceIdentity, UserSlots) {
  TTestDevice usb(K::QV_CDC, P::Coldfire);
  // The answer holds four 4-byte slots, with the last slot holding an address.
  const std::string answer = Bytes({0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 4, 192, 168, 1, 5});
  usb.SetUserConnected(answer);
  EXPECT_EQ(usb.GetConnectedUsers(), "Connected: ---     USB     Serial     192.168.1.5     ");
  // An answer too short for the slots clears the text.
  usb.SetUserConnected("short");
  EXPECT_EQ(usb.GetConnectedUsers(), "");

  std::string text;
  // The third argument lists the host's own addresses; the slot whose address appears there is
  // marked "(me)".
  usb.ConnectedUsersToText(text, answer, "10.0.0.1 192.168.1.5");
  EXPECT_EQ(text, "  1: ---  2: usb (me)  3: serial  4: 192.168.1.5 (me)");

  TTestDevice esp(K::QV_Serial, P::ESP);  // ESP slots come least significant byte first
  esp.ConnectedUsersToText(text, Bytes({2, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 5, 1, 168, 192}), "");
  EXPECT_EQ(text, "  1: usb  2: serial (me)  3: ---  4: 192.168.1.5");
}

TEST(BaseDeviceIdentity, DeviceInfoFoundOrCreatedOnceFromTwoThreads) {
  // The list is created on demand, and the serial is checked to be absent before the test starts.
  if (DeviceInfoList() == nullptr) CreateDeviceInfoList();
  const int32_t serial = 0x5EED0001;
  ASSERT_EQ(DeviceInfoList()->FindBySerialNumber(serial), nullptr);
  const int32_t before = DeviceInfoList()->Count();
  TTestDevice a(K::QV_CDC, P::ESP), b(K::QV_Remote, P::ESP);
  a.SetSerialNumberValue(serial);
  b.SetSerialNumberValue(serial);
  TQV_DeviceInfo* fromA = nullptr;
  TQV_DeviceInfo* fromB = nullptr;
  // Both threads look up the same serial at once, yet must get one shared entry, with the count
  // grown by exactly one.
  std::thread ta([&] { fromA = a.GetDeviceInfo(); });
  std::thread tb([&] { fromB = b.GetDeviceInfo(); });
  ta.join();
  tb.join();
  ASSERT_NE(fromA, nullptr);
  EXPECT_EQ(fromA, fromB);
  EXPECT_EQ(DeviceInfoList()->Count(), before + 1);

  // A USB device of an ESP peer reports its firmware as the second controller's.
  a.SetFirmwareVersionNumber(131);
  EXPECT_EQ(fromA->FirmwareVersionU2(), 131);
  EXPECT_EQ(fromA->PeerType(), P::ESP);
  // The Remote device b sets the main firmware and hard features of the entry shared with a.
  b.SetFirmwareVersionNumber(140);
  EXPECT_EQ(fromA->FirmwareVersion(), 140);
  b.SetHardFeature32(0x00014001);
  EXPECT_EQ(fromA->HardFeature(), 0x00014001u);
}

}  // namespace
}  // namespace qv
