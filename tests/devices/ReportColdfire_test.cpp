// ColdFire frame reading: a serial line against an instrument stand-in that echoes command
// bytes as the instrument does, and USB frames split, broken and resynchronised in the ring.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "TestDevice.h"
#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "devices/QV_BaseDevice.h"
#include "devices/QV_Report.h"
#include "TestSupport.h"

namespace qv {
namespace {

using test::Bytes;
using test::TTestDevice;
using K = TQV_DeviceKind;
using P = TQV_PeerType;

// A serial frame: LEN, payload, CHK escaped, then the end byte (no escape count on the line).
std::string SerialFrame(std::string_view payload) { return BuildFrame(payload).substr(1); }

// The instrument's side of a ColdFire serial line: every byte the host writes that is not an
// acknowledgement of a frame end is echoed back; one echo can be spoiled on request.
class TEchoInstrument : public TTestDevice {
 public:
  TEchoInstrument(int loggerNo = 0) : TTestDevice(K::QV_Serial, P::Coldfire, false, loggerNo) {}
  int SpoilEchoAt = -1;  // index among the echoed bytes
  int EchoLimit = -1;    // echoes no byte after this many; -1: every byte
  bool DeviceWrite(const std::string& command) override {
    if (!TTestDevice::DeviceWrite(command)) return false;
    if (command.size() == 1 && (static_cast<uint8_t>(command[0]) == 0xBF || static_cast<uint8_t>(command[0]) == 0xBD))
      return true;
    if (EchoLimit >= 0 && FEchoed >= EchoLimit) return true;
    if (command.size() == 1 && static_cast<uint8_t>(command[0]) != 0xBC) {
      std::string echo = command;
      if (FEchoed++ == SpoilEchoAt) echo[0] = static_cast<char>(echo[0] ^ 0x10);
      Push(echo);
    }
    return true;
  }

 private:
  int FEchoed = 0;
};

// ----- serial line -------------------------------------------------------------------------

TEST(ColdfireSerial, FramesAreAcknowledgedOrRefused) {
  const std::string payload = Bytes({0x70, 0x30}) + "hello";
  const std::string good = SerialFrame(payload);
  std::string bad = good;
  bad[2] = static_cast<char>(bad[2] ^ 1);
  const std::string longPayload = Bytes({0x70, 0x30}) + std::string(253, 'x');  // LEN byte 1 = 257
  struct Case {
    const char* name;
    std::string bytes;
    std::string report;
    std::vector<std::string> written;
  } cases[] = {
      {"good", good, payload, {Bytes({0xBF})}},
      {"bad checksum", bad, "", {Bytes({0xBF, 0xFE})}},
      {"LEN 0 to 3 is 256 to 259", SerialFrame(longPayload), longPayload, {Bytes({0xBF})}},
      {"short", Bytes({0x05, 0x70, 0x30, 0xBF}), "", {Bytes({0xBF, 0xFE})}},
  };
  for (const auto& c : cases) {
    TEchoInstrument dev;
    TQV_ReportDevice rd(dev);
    dev.Push(c.bytes);
    std::string report;
    EXPECT_EQ(rd.GetReport(report), QV_No_Err) << c.name;
    EXPECT_EQ(report, c.report) << c.name;
    EXPECT_EQ(dev.Written(), c.written) << c.name;
  }
}

TEST(ColdfireSerial, RepeatedFrameEndIsAcknowledgedAgain) {
  TEchoInstrument dev;
  TQV_ReportDevice rd(dev);
  const std::string payload = Bytes({0x70, 0x30, 0x41});
  dev.Push(SerialFrame(payload) + Bytes({0xBF, 0xBD}) + SerialFrame(payload));
  std::string report;
  rd.GetReport(report);
  EXPECT_EQ(report, payload);
  rd.GetReport(report);
  EXPECT_EQ(report, payload);
  // The repeated BF gets the same acknowledgement; an unexpected BD is refused.
  EXPECT_EQ(dev.Written(), (std::vector<std::string>{Bytes({0xBF}), Bytes({0xBF}), Bytes({0xBD, 0xFE}), Bytes({0xBF})}));
}

TEST(ColdfireSerial, HeldCommandGoesOutByteByByteAgainstTheEcho) {
  TEchoInstrument dev;
  dev.SpoilEchoAt = 1;
  TQV_ReportDevice rd(dev);
  std::string cmd = Bytes({0x86, 0x06, 0x07});
  ASSERT_EQ(rd.SendCommand(cmd), QV_No_Err);
  EXPECT_TRUE(dev.Written().empty());  // held until the next frame

  const std::string payload = Bytes({0x70, 0x30, 0x41});
  dev.Push(SerialFrame(payload));
  std::string report;
  EXPECT_EQ(rd.GetReport(report), QV_No_Err);
  EXPECT_EQ(report, payload);
  EXPECT_FALSE(rd.GetReadTurn());
  EXPECT_EQ(dev.Written(), std::vector<std::string>{Bytes({0x86})});  // instead of the acknowledgement

  // The command turn: a spoiled echo restarts the command; the complete echo brings the
  // withheld acknowledgement.
  EXPECT_EQ(rd.GetReport(report), QV_No_Err);
  EXPECT_TRUE(rd.GetReadTurn());
  EXPECT_EQ(dev.Written(), (std::vector<std::string>{Bytes({0x86}), Bytes({0x06}), Bytes({0x07}), Bytes({0x86}),
                                                     Bytes({0x06}), Bytes({0x07}), Bytes({0xBF})}));
  EXPECT_TRUE(rd.TakeCmdBufferCleared());
  EXPECT_FALSE(rd.TakeCmdBufferCleared());
  EXPECT_EQ(rd.CmdListCount(), 0u);
}

// On the serial line every calibration block goes out as every command does there: one byte
// per echo, in place of a frame's acknowledgement, whether or not a command waits ahead of it;
// the call returns at once, before the fetch sends anything. A block counts as pending until its
// echo is complete. A refusal on the way ends the write: it is the result of that fetch, which
// names the write, and the next block is not sent.
TEST(ColdfireSerial, CalibrationBlocksGoOutByTheEchoWhateverWaitsAhead) {
  // recordRoadMidEcho: the application's next fetch after the echo began is a record fetch.
  enum class Case { nothingAhead, behindACommand, refusedMidEcho, recordRoadMidEcho };
  for (const Case at : {Case::nothingAhead, Case::behindACommand, Case::refusedMidEcho, Case::recordRoadMidEcho}) {
    SCOPED_TRACE(static_cast<int>(at));
    TEchoInstrument dev;
    TQV_ReportDevice rd(dev);
    std::vector<std::string> wire;
    auto byEcho = [&](const std::string& command) {
      for (char c : command) wire.push_back(std::string(1, c));
      wire.push_back(Bytes({0xBF}));
    };
    if (at == Case::behindACommand) {
      std::string cmd = Bytes({0x86, 0x06});
      ASSERT_EQ(rd.SendCommand(cmd), QV_No_Err);
      byEcho(cmd);
    }
    TQV_CallError error;
    EXPECT_EQ(rd.WriteInOrder("LPW data", {Bytes({0x85, 0x23, 1}), Bytes({0x85, 0x23, 2})}, error), 2u) << error.Text;
    EXPECT_TRUE(dev.Written().empty());
    const std::string payload = Bytes({0x70, 0x30, 0x41});
    std::vector<std::string> failures;
    for (int frames = 0; frames < 3 && rd.GetPendingCmdsCount() != 0; ++frames) {
      dev.Push(SerialFrame(payload));
      std::string report;
      EXPECT_EQ(rd.GetReport(report), QV_No_Err);  // the frame; a command's first byte instead of its acknowledgement
      EXPECT_EQ(report, payload);
      EXPECT_EQ(rd.GetPendingCmdsCount(), static_cast<int32_t>(rd.CmdListCount()) + 1);  // the one in its echo
      if (at == Case::refusedMidEcho && frames == 0) dev.FailWrites = true;
      if (at == Case::recordRoadMidEcho) {
        TQV_ReportStruct rec;
        EXPECT_EQ(rd.GetReportStruct(rec), QV_No_Err);
        if (rec.GetErrorCode() != QV_No_Err) failures.push_back(rec.GetErrorText());
      } else if (const TQV_ErrorCode e = rd.GetReport(report); e != QV_No_Err) {
        failures.push_back(report);
      }
      dev.FailWrites = false;
    }
    if (at == Case::refusedMidEcho) {
      wire.push_back(Bytes({0x85}));
      EXPECT_EQ(failures, std::vector<std::string>{
                              "test write failed; LPW data not written: block 1 of 2 failed, the blocks after it not sent"});
    } else {
      byEcho(Bytes({0x85, 0x23, 0x01}));
      byEcho(Bytes({0x85, 0x23, 0x02}));
      EXPECT_TRUE(failures.empty());
    }
    EXPECT_EQ(dev.Written(), wire);
    EXPECT_EQ(rd.GetPendingCmdsCount(), 0);
  }
}

// The instrument stops echoing in the middle of a block (it did not take the byte, or the line
// was lost and opened again): the wait for the echo has the bound of the report read. The block
// ends unsent with the rest of its write, named to the fetch; a device error ends it at once.
// Nothing is pending any more, the read turn is back, 0xBC asks the instrument to go on, and
// the next frame is read and acknowledged.
TEST(ColdfireSerial, AnEchoThatStopsEndsItsCommandAndTheStreamGoesOn) {
  const std::string named = "LPW data not written: block 1 of 2 failed, the blocks after it not sent";
  for (const bool deviceError : {false, true}) {
    SCOPED_TRACE(deviceError ? "device error" : "silence");
    TEchoInstrument dev;
    dev.EchoLimit = 1;
    TQV_ReportDevice rd(dev);
    TQV_CallError error;
    ASSERT_EQ(rd.WriteInOrder("LPW data", {Bytes({0x85, 0x23, 1}), Bytes({0x85, 0x23, 2})}, error), 2u);
    const std::string payload = Bytes({0x70, 0x30, 0x41});
    dev.Push(SerialFrame(payload));
    std::string report;
    ASSERT_EQ(rd.GetReport(report), QV_No_Err);
    EXPECT_EQ(report, payload);
    EXPECT_EQ(rd.GetReport(report), QV_No_Err);  // the echo of 0x85; 0x23 goes out and is not echoed
    EXPECT_EQ(dev.Written(), (std::vector<std::string>{Bytes({0x85}), Bytes({0x23})}));
    EXPECT_EQ(rd.GetPendingCmdsCount(), 2);
    TQV_ErrorCode code;
    if (deviceError) {
      dev.SetLastError(QV_Err_DataTransferInterrupted, "Data transfer interrupted");
      code = rd.GetReport(report);
      EXPECT_EQ(code, QV_Err_DataTransferInterrupted);
      EXPECT_EQ(report, "Data transfer interrupted; " + named);
    } else {
      dev.Advance(1000);
      EXPECT_EQ(rd.GetReport(report), QV_No_Err);
      EXPECT_EQ(rd.GetPendingCmdsCount(), 2);
      dev.Advance(1);
      code = rd.GetReport(report);
      EXPECT_EQ(code, QV_CmdIgnored);
      EXPECT_EQ(report, "No echo from the instrument for command 8523; " + named);
      EXPECT_EQ(dev.Written().back(), Bytes({0xBC}));
    }
    EXPECT_EQ(rd.GetPendingCmdsCount(), 0);
    EXPECT_TRUE(rd.GetReadTurn());
    dev.Push(SerialFrame(payload));
    ASSERT_EQ(rd.GetReport(report), QV_No_Err);
    EXPECT_EQ(report, payload);
    EXPECT_EQ(dev.Written().back(), Bytes({0xBF}));  // acknowledged
  }
}

TEST(ColdfireSerial, SilenceInsideAFrameDropsItAndSendsBC) {
  TEchoInstrument dev;
  TQV_ReportDevice rd(dev);
  const std::string frame = SerialFrame(Bytes({0x70, 0x30, 0x41, 0x42}));
  dev.Push(frame.substr(0, 3));
  std::string report;
  EXPECT_EQ(rd.GetReport(report), QV_No_Err);
  dev.Advance(1000);
  EXPECT_EQ(rd.GetReport(report), QV_No_Err);
  EXPECT_TRUE(dev.Written().empty());
  dev.Advance(1);
  EXPECT_EQ(rd.GetReport(report), QV_No_Err);
  EXPECT_EQ(dev.Written(), std::vector<std::string>{Bytes({0xBC})});
  EXPECT_EQ(rd.GetReport(report), QV_No_Err);
  EXPECT_EQ(dev.WrittenCount(), 1u);  // once
  dev.Push(frame);
  rd.GetReport(report);
  EXPECT_EQ(report, Bytes({0x70, 0x30, 0x41, 0x42}));  // the partial bytes are gone
}

TEST(ColdfireSerial, IllegalByteAndFailingWrites) {
  TEchoInstrument dev;
  TQV_ReportDevice rd(dev);
  dev.Push(Bytes({0xBE}));
  std::string report;
  EXPECT_EQ(rd.GetReport(report), QV_Err_BadFormat);
  EXPECT_EQ(report, "SerialGetReport: received illegal $BE");

  dev.FailWrites = true;
  dev.Push(SerialFrame(Bytes({0x70, 0x30})));
  EXPECT_EQ(rd.GetReport(report), QV_WriteError);
  EXPECT_EQ(report, "test write failed");
  EXPECT_EQ(dev.GetLastError(), QV_No_Err);
}

TEST(ColdfireSerial, LoginBytesNeverReachTheLogs) {
  const test::TTempDir dir("qv_cflog");
  ASSERT_TRUE(dir.Ok());
  const int main = AddLogger();
  const int stream = AddLogger();
  ASSERT_EQ(stream, main + 1);
  const std::string mainFile = dir.File("main.log"), streamFile = dir.File("stream.log");
  SetLogFileName(main, mainFile, false);
  SetLogFileName(stream, streamFile, false);
  {
    TEchoInstrument dev(main);
    dev.SpoilEchoAt = 4;  // inside the password: the echo error line must not show it
    TQV_ReportDevice rd(dev);
    std::string cmd = Bytes({0x85, 0x12, 0x53, 0x45, 0x43, 0x52, 0x45, 0x54, 0x39, 0x37});  // "SECRET97"
    rd.SendCommand(cmd);
    dev.Push(SerialFrame(Bytes({0x70, 0x30})));
    std::string report;
    rd.GetReport(report);
    rd.GetReport(report);
    EXPECT_TRUE(rd.GetReadTurn());
    EXPECT_EQ(dev.WrittenCount(), 10u + 10 + 1);  // first pass, restart, acknowledgement
  }
  SetLogFileName(main, "", false);
  SetLogFileName(stream, "", false);
  const std::string all = test::ReadFile(mainFile) + test::ReadFile(streamFile);
  EXPECT_NE(all.find("8512"), std::string::npos);
  for (const char* secret : {"SECRET", "534543", "53]", "[53", "{cs53}", "{cs45}"}) EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

// Random bytes between frames on either kind of line: every call returns, the ring drains,
// and a frame after a frame end is read again.
TEST(ColdfireRandom, GarbageNeverStallsTheReaders) {
  for (K kind : {K::QV_Serial, K::QV_CDC}) {
    std::mt19937 rng(815);
    TEchoInstrument dev;
    dev.SetKind(kind);
    TQV_ReportDevice rd(dev);
    std::string stream;
    for (int i = 0; i < 200; ++i) {
      if (rng() % 2 == 0) {
        std::string g(rng() % 30, '\0');
        for (char& c : g) c = static_cast<char>(rng());
        stream += g;
      } else {
        const std::string payload = Bytes({0x70, 0x30}) + std::string(rng() % 40, static_cast<char>(rng()));
        stream += kind == K::QV_Serial ? SerialFrame(payload) : BuildFrame(payload);
      }
    }
    const std::string last = Bytes({0x70, 0x30}) + "last";
    stream += Bytes({0xBF});
    stream += kind == K::QV_Serial ? SerialFrame(last) : BuildFrame(last);
    ASSERT_TRUE(dev.Push(stream));
    std::string report, lastReport;
    for (size_t calls = 0; dev.GetBufferAmount() > 0 && calls < stream.size(); ++calls) {
      const TQV_ErrorCode e = rd.GetReport(report);
      EXPECT_TRUE(e == QV_No_Err || e == QV_Err_BadFormat) << int(e);
      if (e == QV_No_Err && !report.empty()) lastReport = report;
    }
    EXPECT_EQ(dev.GetBufferAmount(), 0u) << GetDeviceKindName(kind);
    // A serial line may still be sending a command; nothing is held here, so the read ends it.
    EXPECT_EQ(lastReport, last) << GetDeviceKindName(kind);
  }
}

// ----- USB, HID and LAN frames -------------------------------------------------------------

struct ColdfireUsb : ::testing::Test {
  TTestDevice dev{K::QV_CDC, P::Coldfire};
  TQV_ReportDevice rd{dev};
  TQV_ErrorCode Next(std::string& report) { return rd.GetReport(report); }
  std::string Next() {
    std::string report;
    EXPECT_EQ(rd.GetReport(report), QV_No_Err);
    return report;
  }
};

TEST_F(ColdfireUsb, SplitFramesAndLateTerminators) {
  const std::string p1 = Bytes({0x70, 0x30, 0xBC, 0xBF, 0x41});  // escaped bytes inside
  const std::string p2 = Bytes({0x70, 0x30, 0x42});
  const std::string f1 = BuildFrame(p1), f2 = BuildFrame(p2);
  dev.Push(f1.substr(0, 4));
  EXPECT_EQ(Next(), "");
  dev.Push(f1.substr(4, f1.size() - 5));  // all but the terminator
  EXPECT_EQ(Next(), p1);                   // delivered without it
  dev.Push(f1.substr(f1.size() - 1) + f2);
  EXPECT_EQ(Next(), p2);  // the late terminator was dropped
  EXPECT_EQ(dev.GetBufferAmount(), 0u);
  EXPECT_EQ(Next(), "");
}

TEST_F(ColdfireUsb, LongFramesAndEscapedLength) {
  for (size_t n : {size_t{255}, size_t{186}, size_t{187}, size_t{10}}) {
    const std::string payload = Bytes({0x70, 0x30}) + std::string(n - 2, 'y');
    dev.Push(BuildFrame(payload));
    EXPECT_EQ(Next(), payload) << n;
  }
}

TEST_F(ColdfireUsb, BrokenFramesResynchroniseAtTheNextEnd) {
  const std::string good = BuildFrame(Bytes({0x70, 0x30, 0x41}));
  std::string badChk = good;
  badChk[3] = static_cast<char>(badChk[3] ^ 1);
  // Right after opening, the first broken frame is swallowed; the next is reported.
  dev.Push(badChk + "junk" + Bytes({0xBF}) + badChk + good);
  EXPECT_EQ(Next(), "");
  // The junk after the broken frame's end is taken as a frame that its BF breaks.
  std::string report;
  EXPECT_EQ(Next(report), QV_Err_BadFormat);
  EXPECT_EQ(report, "GetReport: unexpected end character received");
  EXPECT_EQ(Next(report), QV_Err_BadFormat);
  EXPECT_EQ(report, "GetReport: CheckSum error");
  EXPECT_EQ(Next(), Bytes({0x70, 0x30, 0x41}));
  EXPECT_EQ(dev.GetBufferAmount(), 0u);

  // A frame end inside a frame, and the illegal byte.
  dev.Push(Bytes({0x00, 0x07, 0x70, 0x30, 0xBF}) + good);
  EXPECT_EQ(Next(report), QV_Err_BadFormat);
  EXPECT_EQ(report, "GetReport: unexpected end character received");
  EXPECT_EQ(Next(), Bytes({0x70, 0x30, 0x41}));
  dev.Push(Bytes({0x00, 0x05, 0x70, 0xBE, 0x30, 0x11}) + Bytes({0xBF}) + good);
  EXPECT_EQ(Next(report), QV_Err_BadFormat);
  EXPECT_EQ(report, "GetReport: received illegal $BE");
  EXPECT_EQ(Next(), Bytes({0x70, 0x30, 0x41}));
  EXPECT_EQ(dev.GetBufferAmount(), 0u);
}

TEST_F(ColdfireUsb, DeviceTimeFromTimeStampsAndDataCodes) {
  dev.Push(BuildFrame(Make7016Report(50)));
  dev.Push(BuildFrame(Bytes({0x03, 0x00, 1, 2, 3, 4, 5, 6, 7, 8})));
  dev.Push(BuildFrame(Bytes({0x03, 0x00, 1, 2, 3, 4, 5, 6, 7, 8})));
  dev.Push(BuildFrame(Bytes({0x0E, 0x00, 1, 2, 3, 4, 5, 6, 7, 8})));  // index 14: no interval
  Next();
  EXPECT_EQ(rd.GetDeviceMs(), 5000);
  Next();
  EXPECT_EQ(rd.GetDeviceMs(), 5000);
  Next();
  EXPECT_EQ(rd.GetDeviceMs(), 5010);
  Next();
  EXPECT_EQ(rd.GetDeviceMs(), 5010);

  rd.CheckTimestampsTextReport("7015;12");
  EXPECT_EQ(rd.GetDeviceMs(), 12000);
  rd.CheckTimestampsTextReport("0300;1.5");
  rd.CheckTimestampsTextReport("8300;1.5");  // the data-lost bit does not change the code
  EXPECT_EQ(rd.GetDeviceMs(), 12010);
}

TEST_F(ColdfireUsb, VersionReportSetsFeatureAndFirmwareOnce) {
  const std::string version = Bytes({0x70, 0x01}) + "VERSION ZRV: 73US CF 240101 / HW12 / 1A2B / 10.0.0.5 / User2";
  dev.Push(BuildFrame(version));
  dev.Push(BuildFrame(version));
  EXPECT_EQ(Next(), version);
  EXPECT_EQ(rd.GetFeature(), 0x2007);
  EXPECT_EQ(rd.GetFVersion(), 73);
  EXPECT_EQ(rd.GetVersionDate(), "240101");
  EXPECT_EQ(rd.GetVersionHW(), "HW12");
  EXPECT_EQ(rd.GetVersionSerialNumber(), 0x1A2B);
  EXPECT_EQ(rd.GetVersionIP(), "10.0.0.5");
  EXPECT_EQ(dev.GetFirmwareVersion(), 73);
  EXPECT_EQ(dev.GetHardFeature(), 0x2007);
  EXPECT_EQ(dev.GetCFUserID(), 2);
  EXPECT_EQ(Next(), "");  // the copy is dropped

  struct Case {
    std::string text;
    bool ok;
    uint16_t feature;
  } cases[] = {
      {"VERSION ZRA: 120 CF 230101", true, 0x0001},
      {"VERSION RawZRA: 12F CF 230101", true, 0x4001},
      {"VERSION HTB: 44S CF 230101", true, 0x0006},
      {"VERSION ZR40: 50 CF 230101", true, 0x0008},
      {"VERSION QQ: 50 CF 230101", true, 0x8000},
      {"no version here", false, 0x8000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rd.ExtractFirmware(Bytes({0x70, 0x01}) + c.text), c.ok) << c.text;
    EXPECT_EQ(rd.GetFeature(), c.feature) << c.text;
  }
  EXPECT_TRUE(rd.ExtractFirmwareVersionDateTextReport("7001VERSION ZRV: 73US CF 240101 x"));
  EXPECT_EQ(rd.GetFeature(), 0x2007);
  EXPECT_EQ(rd.GetVersionDate(), "240101");
  EXPECT_FALSE(rd.ExtractFirmwareVersionDateTextReport("7001VERSION nothing"));
}

TEST_F(ColdfireUsb, RecordRoadWaitsForAnESPPeer) {
  dev.Push(BuildFrame(Bytes({0x70, 0x30, 0x41})));
  TQV_ReportStruct rec;
  EXPECT_EQ(rd.GetReportStruct(rec), QV_No_Err);
  EXPECT_EQ(rec.Kind, TQV_ValueKind::None);
  EXPECT_EQ(rd.RecordReader(), &TQV_ReportDevice::UnknownGetReportStruct);
  dev.SetPeer(P::ESP);
  TQV_BinReport w = TQV_BinReport::MakeMessage("esp");
  dev.ConfirmPeekedData(static_cast<uint16_t>(dev.GetBufferAmount()));
  dev.Push(w.ToBytes());
  EXPECT_EQ(rd.GetReportStruct(rec), QV_No_Err);
  EXPECT_EQ(rec.ReportCode, 0x7030);
  EXPECT_EQ(rd.RecordReader(), &TQV_ReportDevice::ESPGetReportStruct);
}

}  // namespace
}  // namespace qv
