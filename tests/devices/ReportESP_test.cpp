// ESP record reading: record streams made with the record codec are pushed into a test
// device's ring and read back through both roads of the report device.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "TestDevice.h"
#include "core/CommonUtils.h"
#include "devices/QV_BaseDevice.h"
#include "devices/QV_FileDevices.h"
#include "devices/QV_Report.h"
#include "TestSupport.h"

namespace qv {
namespace {

using test::TTestDevice;
using K = TQV_DeviceKind;
using P = TQV_PeerType;
using VK = TQV_ValueKind;

constexpr uint8_t Meas10ms = 0x03;  // interval index 3: 10 ms

TQV_BinReport Record(uint8_t type, uint16_t code, uint32_t counter = 0, std::initializer_list<double> values = {}) {
  TQV_BinReport r;
  std::memcpy(r.Magic, "ZRA2", 4);
  r.Type = type;
  r.Code = code;
  r.CounterOrFlags = counter;
  int i = 0;
  for (double v : values) {
    std::memcpy(r.Values + 8 * i, &v, 8);
    ++i;
  }
  r.ValueCount = static_cast<uint8_t>(i);
  return r;
}

TQV_BinReport Message(uint16_t code, std::string_view text) {
  TQV_BinReport r = TQV_BinReport::MakeMessage(text);
  r.Code = code;
  return r;
}

TQV_BinReport Heartbeat(uint32_t w, uint32_t r) {
  TQV_BinReport rec = Record('}', 0);
  rec.ValueCount = 3;
  StoreLE32(rec.Values + 16, w);
  StoreLE32(rec.Values + 20, r);
  return rec;
}

std::string Version(std::string_view fw) {
  return "ZRA2 / 2A 2 / FW: ZRA2-" + std::string(fw) + " 240826 / HW: 3.1 / IP: 0100A8C0";
}

struct ESPFixture : ::testing::Test {
  TTestDevice dev{K::QV_CDC, P::ESP};
  TQV_ReportDevice rd{dev};

  void Push(const TQV_BinReport& r) { ASSERT_TRUE(dev.Push(r.ToBytes())); }
  void PushVersion(std::string_view fw = "1.14") { Push(Message(0x7001, Version(fw))); }
  TQV_ReportStruct Next() {
    TQV_ReportStruct rec;
    EXPECT_EQ(rd.GetReportStruct(rec), QV_No_Err);
    return rec;
  }
  std::string NextText() {
    std::string report;
    EXPECT_EQ(rd.GetReport(report), QV_No_Err);
    return report;
  }
  static std::string Code(uint16_t c) { return std::string{static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)}; }
};

// ----- version -----------------------------------------------------------------------------

TEST_F(ESPFixture, VersionRecordSetsIdentityAndIsDeliveredOnce) {
  PushVersion();
  PushVersion();
  TQV_ReportStruct rec = Next();
  EXPECT_EQ(rec.Kind, VK::Message);
  EXPECT_EQ(rec.ReportCode, 0x7001);
  EXPECT_EQ(rec.GetDataString(),
            "VERSION ZRA2 / # 0000002A User 2 / ZRA2-1.14 240826 / HW: 3.1 / IP: 192.168.0.1");
  EXPECT_EQ(rd.GetFVersion(), 114);
  EXPECT_EQ(rd.GetVersionDate(), "240826");
  EXPECT_EQ(rd.GetVersionIP(), "192.168.0.1");
  EXPECT_EQ(rd.GetVersionSerialNumber(), 42);
  EXPECT_EQ(rd.GetVersionUserID(), 2);
  EXPECT_TRUE(rd.GetZRAMeasIntervalEnd());
  EXPECT_EQ(dev.GetFirmwareVersion(), 114);
  EXPECT_EQ(dev.GetSerialNumberValue(), 42);
  EXPECT_EQ(dev.GetCFUserID(), 2);
  // The second copy is dropped until the version command is sent again.
  EXPECT_EQ(Next().Kind, VK::None);
  std::string cmd = "\x01";
  ASSERT_EQ(rd.SendCommand(cmd), QV_No_Err);
  PushVersion();
  EXPECT_EQ(Next().ReportCode, 0x7001);
}

TEST_F(ESPFixture, VersionOnTheTextRoadAndInvalidVersionAsksAgain) {
  PushVersion("1.10");
  EXPECT_EQ(NextText(), Code(0x7001) + "VERSION ZRA2 / # 0000002A User 2 / ZRA2-1.10 240826 / HW: 3.1 / IP: 192.168.0.1");
  EXPECT_FALSE(rd.GetZRAMeasIntervalEnd());

  TTestDevice dev2{K::QV_CDC, P::ESP};
  TQV_ReportDevice rd2{dev2};
  dev2.Push(Message(0x7001, "ZRA2 / 2A 2 / no firmware here").ToBytes());
  std::string report;
  EXPECT_EQ(rd2.GetReport(report), QV_No_Err);
  EXPECT_EQ(report, Code(0x7001) + "ZRA2 / 2A 2 / no firmware here");  // delivered raw
  ASSERT_EQ(dev2.Written().size(), 1u);
  EXPECT_EQ(dev2.Written()[0], std::string(1, '\x01'));
}

// ----- measurements ------------------------------------------------------------------------

TEST_F(ESPFixture, MeasurementsBeforeTheVersionAreDroppedOnBothRoads) {
  Push(Record(Meas10ms, 9, 0, {1.5}));
  Push(Record(Meas10ms, 19, 0, {2.5}));
  EXPECT_EQ(Next().Kind, VK::None);
  EXPECT_EQ(NextText(), "");
  EXPECT_EQ(dev.GetBufferAmount(), 0u);
}

TEST_F(ESPFixture, FPGATimeJumpGives7FF4BeforeTheMeasurement) {
  PushVersion();  // 1.14: times stand at the end of their interval
  Next();
  for (uint16_t t : {9, 19, 29}) Push(Record(Meas10ms, t, 0, {double(t)}));
  Push(Record(Meas10ms, 49, 0, {49.0}));  // 39 missing
  Push(Record(Meas10ms, 59, 0, {59.0}));
  for (int t : {9, 19, 29}) {
    const TQV_ReportStruct rec = Next();
    EXPECT_EQ(rec.Kind, VK::Double) << t;
    EXPECT_EQ(rec.GetDoubles()[0], t);
  }
  const TQV_ReportStruct err = Next();
  EXPECT_EQ(err.ReportCode, 0x7FF4);
  EXPECT_EQ(err.GetDataString(), "FPGA time Error, expected=39 found=49");
  EXPECT_EQ(Next().GetDoubles()[0], 49.0);  // nothing is lost
  EXPECT_EQ(Next().GetDoubles()[0], 59.0);
}

TEST_F(ESPFixture, FPGATimeChecksOnTheTextRoadWrapAndRestartAfterDataLoss) {
  PushVersion("1.10");  // times stand at the start of their interval
  NextText();
  // A first value off the grid, the wrap at 20000, a jump, and a new start after 0x7F21.
  Push(Record(Meas10ms, 19985, 0, {1.0}));
  Push(Record(Meas10ms, 19995, 0, {2.0}));
  Push(Record(Meas10ms, 5, 0, {3.0}));
  Push(Record(Meas10ms, 25, 0, {4.0}));
  Push(Message(0x7F21, "lost"));
  Push(Record(Meas10ms, 70, 0, {5.0}));
  auto measurement = [](int) { return std::string{static_cast<char>(Meas10ms)}; };
  EXPECT_EQ(NextText(), Code(0x7FF4) + "FPGA time Error, expected=19980 found=19985");
  EXPECT_EQ(NextText().substr(0, 1), measurement(0));
  EXPECT_EQ(NextText().substr(0, 1), measurement(0));
  EXPECT_EQ(NextText().substr(0, 1), measurement(0));  // 19995 + 10 wraps to 5
  EXPECT_EQ(NextText(), Code(0x7FF4) + "FPGA time Error, expected=15 found=25");
  EXPECT_EQ(NextText().substr(0, 1), measurement(0));
  EXPECT_EQ(NextText(), Code(0x7F21) + "lost");
  EXPECT_EQ(NextText().substr(0, 1), measurement(0));  // 70 is a fresh start
  EXPECT_EQ(NextText(), "");
}

// Firmware below 1.14 sends no 100 ms counters at short intervals: the reader makes them.
TEST_F(ESPFixture, TimeStampsAreSynthesisedForOldFirmware) {
  PushVersion("1.10");
  Next();
  Push(Record('r', 0, 50));  // counter 50 at FPGA time 0
  Push(Record(Meas10ms, 90, 0, {1.0}));
  Push(Record(Meas10ms, 100, 0, {2.0}));  // opens the next 100 ms period
  Push(Record(Meas10ms, 110, 0, {3.0}));

  TQV_ReportStruct ts = Next();
  EXPECT_EQ(ts.ReportCode, 0x7016);
  EXPECT_EQ(ts.GetTimestamp(), 50);
  EXPECT_EQ(rd.GetDeviceMs(), 5000);
  TQV_ReportStruct m = Next();
  EXPECT_EQ(m.GetDoubles()[0], 1.0);
  EXPECT_EQ(m.TimeMs, 5090);
  ts = Next();
  EXPECT_EQ(ts.ReportCode, 0x7016);
  EXPECT_EQ(ts.GetTimestamp(), 51);
  m = Next();
  EXPECT_EQ(m.GetDoubles()[0], 2.0);
  EXPECT_EQ(m.TimeMs, 5100);
  m = Next();
  EXPECT_EQ(m.GetDoubles()[0], 3.0);
  EXPECT_EQ(m.TimeMs, 5110);
}

TEST_F(ESPFixture, TimeStampsClosingAPeriodFollowTheDataOnTheTextRoad) {
  PushVersion("1.12");  // interval end, below 1.14: the counter comes in the measurement
  NextText();
  Push(Record(Meas10ms, 89, 70, {1.0}));
  Push(Record(Meas10ms, 99, 70, {2.0}));  // closes a period
  Push(Record(Meas10ms, 109, 71, {3.0}));
  EXPECT_EQ(NextText().substr(0, 1), std::string{Meas10ms});
  EXPECT_EQ(NextText().substr(0, 1), std::string{Meas10ms});
  EXPECT_EQ(NextText(), Make7016Report(71));
  EXPECT_EQ(NextText().substr(0, 1), std::string{Meas10ms});
  EXPECT_EQ(NextText(), "");
}

TEST_F(ESPFixture, FirstCounterOffTheBoundaryIsIgnored) {
  Push(Record('r', 250, 7));
  Push(Record('r', 300, 8));
  EXPECT_EQ(Next().Kind, VK::None);
  const TQV_ReportStruct ts = Next();
  EXPECT_EQ(ts.GetTimestamp(), 8);
  EXPECT_EQ(rd.GetDeviceMs(), 800);
  EXPECT_EQ(ts.TimeMs, 800);
}

// A binary recording needs no version record: its measurements are delivered, and the
// firmware generation is guessed from where the first FPGA time stands in its interval.
TEST(ESPReplay, MeasurementsAreDeliveredAndTheGenerationIsGuessed) {
  struct Case {
    uint16_t first;
    int32_t version;
    bool intervalEnd;
  } cases[] = {{19, 114, true}, {20, 110, false}};
  for (const auto& c : cases) {
    const test::TTempDir dir("qv_espreplay");
    ASSERT_TRUE(dir.Ok());
    const std::string file = dir.File("recording.bin");
    {
      std::ofstream out(file, std::ios::binary);
      out << Record(Meas10ms, c.first, 0, {1.0}).ToBytes() << Record(Meas10ms, c.first + 10, 0, {2.0}).ToBytes();
    }
    {
      TQV_FileDeviceItem replay(-1, 0, nullptr, true, file);
      std::string err;
      ASSERT_TRUE(replay.OpenPort(err)) << err;
      TQV_ReportDevice rd(replay);
      std::string report;
      EXPECT_EQ(rd.GetReport(report), QV_No_Err);
      EXPECT_EQ(report.substr(0, 1), std::string{static_cast<char>(Meas10ms)}) << c.first;
      EXPECT_EQ(rd.GetFVersion(), c.version);
      EXPECT_EQ(rd.GetZRAMeasIntervalEnd(), c.intervalEnd);
      TQV_ReportStruct rec;
      EXPECT_EQ(rd.GetReportStruct(rec), QV_No_Err);
      EXPECT_EQ(rec.GetDoubles()[0], 2.0) << c.first;
    }
  }
}

// Until a version record says otherwise (flag version 255), the header word carries the new
// flags format: scrambler in bits 0-1 and flags in bits 2-3 of the counter word.
TEST(ESPReplay, FlagsWithoutAVersionRecordAreTheNewFormat) {
  const test::TTempDir dir("qv_espflags");
  ASSERT_TRUE(dir.Ok());
  const std::string file = dir.File("recording.bin");
  TQV_BinReport header = Record('s', 0x12, 0x6);  // 0x7020 with scrambler 2 and flags 1
  {
    std::ofstream out(file, std::ios::binary);
    for (int road = 0; road < 2; ++road)
      out << Record(Meas10ms, 19, 0x6, {1.0}).ToBytes() << header.ToBytes();
  }
  TQV_FileDeviceItem replay(-1, 0, nullptr, true, file);
  std::string err;
  ASSERT_TRUE(replay.OpenPort(err)) << err;
  ASSERT_EQ(replay.GetFlagVersion(), 255);
  TQV_ReportDevice rd(replay);
  std::string report;
  ASSERT_EQ(rd.GetReport(report), QV_No_Err);
  EXPECT_EQ(report.substr(0, 2), std::string({static_cast<char>(Meas10ms), 0x60}));
  ASSERT_EQ(rd.GetReport(report), QV_No_Err);
  EXPECT_EQ(report, std::string({0x70, 0x20, 0x12, 0x60}));
  TQV_ReportStruct rec;
  ASSERT_EQ(rd.GetReportStruct(rec), QV_No_Err);
  EXPECT_EQ(rec.ReportCode, Meas10ms * 256 + 0x60);
  ASSERT_EQ(rd.GetReportStruct(rec), QV_No_Err);
  EXPECT_EQ(rec.ReportCode, 0x7020);
  EXPECT_EQ(rec.GetDataString(), std::string({0x12, 0x60}));
}

// ----- heartbeat ---------------------------------------------------------------------------

TEST_F(ESPFixture, HeartbeatSilenceGivesExactlyOne7FF7) {
  PushVersion();
  Next();
  Push(Record('r', 0, 10));
  EXPECT_EQ(Next().ReportCode, 0x7016);
  dev.Advance(4000);
  Push(Heartbeat(0, 0));
  EXPECT_EQ(Next().ReportCode, 0x7EFF);  // not yet silent
  dev.Advance(2000);
  Push(Heartbeat(0, 0));
  Push(Heartbeat(0, 0));
  const TQV_ReportStruct alarm = Next();
  EXPECT_EQ(alarm.ReportCode, 0x7FF7);
  EXPECT_EQ(alarm.GetDataString(), "Device does not send measurement data: Please check reference!");
  EXPECT_EQ(Next().ReportCode, 0x7EFF);  // the heartbeat it came with
  dev.Advance(10000);
  EXPECT_EQ(Next().ReportCode, 0x7EFF);  // no second alarm while nothing came
  // Data resumes, then falls silent again: a new alarm.
  Push(Record(Meas10ms, 9, 0, {1.0}));
  EXPECT_EQ(Next().Kind, VK::Double);
  dev.Advance(6000);
  Push(Heartbeat(0, 0));
  EXPECT_EQ(Next().ReportCode, 0x7FF7);
}

TEST_F(ESPFixture, HeartbeatAlarmOnTheTextRoadAndNotWhileTheReferenceIsMissing) {
  Push(Message(0x7FF9, "reference clock error"));
  EXPECT_EQ(NextText(), Code(0x7FF9) + "reference clock error");
  dev.Advance(6000);
  Push(Heartbeat(0, 0));
  EXPECT_EQ(NextText().substr(0, 2), Code(0x7EFF));
  Push(Message(0x7FF8, "reference clock ok"));
  NextText();
  Push(Heartbeat(0, 0));
  EXPECT_EQ(NextText(), Code(0x7FF7) + "Device does not send measurement data: Please check reference!");
  EXPECT_EQ(NextText().substr(0, 2), Code(0x7EFF));
}

TEST_F(ESPFixture, HeartbeatGivesTheTransmitBufferLevel) {
  Push(Heartbeat(0x10, 0x20));  // the read pointer is ahead: the write pointer wrapped
  Next();
  EXPECT_EQ(dev.GetTransmitBufferAmount(), (262144u + 16 - 32) * 4);
  Push(Heartbeat(0x30, 0x20));
  Next();
  EXPECT_EQ(dev.GetTransmitBufferAmount(), 0x10u * 4);
}

// ----- record kinds ------------------------------------------------------------------------

TEST_F(ESPFixture, EveryRecordKindOnTheRecordRoad) {
  TQV_BinReport tools4 = Record('q', 0);
  tools4.ValueCount = 1;
  tools4.Values[0] = 4;
  std::memcpy(tools4.Values + 1, "\x01\x02\x03\x04", 4);
  TQV_BinReport nvs7019 = Record('x', 0x0500 | 'i');
  nvs7019.ValueCount = 1;
  nvs7019.Values[0] = 2;
  nvs7019.Values[1] = 'o';
  nvs7019.Values[2] = 'k';
  struct Case {
    TQV_BinReport rec;
    VK kind;
    uint16_t code;
    std::string data;  // checked when not empty
  } cases[] = {
      {tools4, VK::Message, 0x7019, "\x01\x02\x03\x04"},
      {nvs7019, VK::Message, 0x7019, "ok"},
      {Record('w', 0, 0, {1.0, 2.0}), VK::Double, 0x7900, ""},
      {Record('t', 0, 0, {0.0}), VK::Message, 0x7100, " 00000000"},
      {Record('s', 0x12), VK::Message, 0x7020, std::string("\x12\x00", 2)},
      {Record('s', 0xFF), VK::Message, 0x7022, ""},
      {Record('s', 0xFE), VK::Message, 0x7FFA, "Too many users"},
      {Record('s', 0xFD), VK::Message, 0x7EFE, ""},
      {Record('s', 0xFB), VK::Message, 0x7EFD, ""},
      {Message(0x7030, "hello"), VK::Message, 0x7030, "hello"},
      {Heartbeat(1, 1), VK::Int32, 0x7EFF, ""},
      {Record('z', 0x0102, 0x03), VK::Message, 0x7F20, "7A00020103000000" "00000000"},
  };
  for (const auto& c : cases) {
    Push(c.rec);
    const TQV_ReportStruct rec = Next();
    EXPECT_EQ(rec.Kind, c.kind) << std::hex << c.code;
    EXPECT_EQ(rec.ReportCode, c.code);
    if (!c.data.empty()) {
      EXPECT_EQ(rec.GetDataString(), c.data) << std::hex << c.code;
    }
  }
  EXPECT_EQ(Next().Kind, VK::None);
}

TEST_F(ESPFixture, TransmitBufferOverflowStatusAndItsMessageGiveOneReport) {
  Push(Record('s', 0xFC));
  Push(Message(0x7FF2, "Transmit Buffer Overflow"));
  Push(Message(0x7FF2, "Transmit Buffer Overflow"));  // a second, unannounced one counts
  EXPECT_EQ(Next().ReportCode, 0x7FF2);
  EXPECT_EQ(Next().Kind, VK::None);  // the announced message
  EXPECT_EQ(Next().ReportCode, 0x7FF2);
  EXPECT_EQ(dev.GetStatistics().TransmitLevel.OverflowCount, 2);

  Push(Record('s', 0xFC));
  Push(Message(0x7FF2, "Transmit Buffer Overflow"));
  EXPECT_EQ(NextText(), Code(0x7FF2) + "Transmit Buffer Overflow");
  EXPECT_EQ(NextText(), "");
}

// ----- the byte stream ---------------------------------------------------------------------

TEST_F(ESPFixture, GarbageAroundRecordsIsSkippedAndReportedAsDataLoss) {
  PushVersion();
  Next();
  TQV_BinReport badCount = Record(Meas10ms, 9);
  badCount.ValueCount = 25;
  std::string badBytes(16, '\0');
  badCount.HeaderBytes(reinterpret_cast<uint8_t*>(badBytes.data()));
  ASSERT_TRUE(dev.Push("garbage before the first record"));
  Push(Record(Meas10ms, 9, 0, {1.0}));
  ASSERT_TRUE(dev.Push(badBytes));
  Push(Record(Meas10ms, 29, 0, {2.0}));
  ASSERT_TRUE(dev.Push("tail"));

  auto loss = Next();
  EXPECT_EQ(loss.ReportCode, 0x7F21);
  EXPECT_NE(loss.GetDataString().find("31 bytes skipped"), std::string::npos) << loss.GetDataString();
  EXPECT_EQ(Next().GetDoubles()[0], 1.0);
  loss = Next();
  EXPECT_EQ(loss.ReportCode, 0x7F21);
  EXPECT_NE(loss.GetDataString().find("16 bytes skipped"), std::string::npos) << loss.GetDataString();
  // The loss restarts the FPGA time check: 29 after 9 is no jump here.
  EXPECT_EQ(Next().GetDoubles()[0], 2.0);
  EXPECT_EQ(Next().Kind, VK::None);  // four bytes are no record yet
  EXPECT_EQ(dev.GetBufferAmount(), 4u);
}

// Garbage of every length, record starts with impossible counts and whole records, in any
// mix: every record survives, every call returns, and the ring drains.
TEST_F(ESPFixture, RandomGarbageNeverCostsARecordOrStallsTheReader) {
  std::mt19937 rng(4711);
  std::vector<std::string> sent;
  std::string stream;
  for (int i = 0; i < 300; ++i) {
    switch (rng() % 3) {
      case 0: {  // garbage without 'Z', so that it never holds a record start
        std::string g(rng() % 40, '\0');
        for (char& c : g) c = static_cast<char>('[' + rng() % 100);
        stream += g;
        break;
      }
      case 1: {
        TQV_BinReport bad = Record(Meas10ms, 9);
        bad.ValueCount = static_cast<uint8_t>(25 + rng() % 200);
        std::string h(16, '\0');
        bad.HeaderBytes(reinterpret_cast<uint8_t*>(h.data()));
        stream += h;
        break;
      }
      default: {
        sent.push_back("m" + std::to_string(i));
        stream += Message(0x7030, sent.back()).ToBytes();
      }
    }
  }
  stream += Message(0x7030, "end").ToBytes();
  sent.push_back("end");
  ASSERT_TRUE(dev.Push(stream));
  std::vector<std::string> got;
  size_t calls = 0;
  for (; dev.GetBufferAmount() > 0 && calls < stream.size(); ++calls) {
    if (calls % 2 == 0) {
      const TQV_ReportStruct rec = Next();
      if (rec.ReportCode == 0x7030) {
        got.push_back(rec.GetDataString());
      } else if (rec.Kind != VK::None) {
        EXPECT_EQ(rec.ReportCode, 0x7F21);
      }
    } else {
      const std::string r = NextText();
      if (r.substr(0, 2) == Code(0x7030)) {
        got.push_back(r.substr(2));
      } else if (!r.empty()) {
        EXPECT_EQ(r.substr(0, 2), Code(0x7F21));
      }
    }
  }
  EXPECT_EQ(dev.GetBufferAmount(), 0u);
  EXPECT_EQ(got, sent);
}

TEST_F(ESPFixture, RecordBodyNotYetThereStaysInTheRing) {
  const std::string bytes = Record('w', 0, 0, {1.0, 2.0}).ToBytes();
  ASSERT_TRUE(dev.Push(bytes.substr(0, 20)));
  EXPECT_EQ(Next().Kind, VK::None);
  EXPECT_EQ(dev.GetBufferAmount(), 20u);
  ASSERT_TRUE(dev.Push(bytes.substr(20)));
  EXPECT_EQ(Next().ReportCode, 0x7900);
}

TEST_F(ESPFixture, DeviceErrorsReachTheCallerOnce) {
  dev.SetLastError(QV_Err_ReceiveBufferOverflow, "overflow");
  TQV_ReportStruct rec = Next();
  EXPECT_EQ(rec.Kind, VK::Error);
  EXPECT_EQ(rec.GetErrorCode(), QV_Err_ReceiveBufferOverflow);
  EXPECT_EQ(rec.GetErrorText(), "Buffer cleared after buffer overflow");
  EXPECT_EQ(Next().Kind, VK::None);

  // A recovery is reported before the record it came with.
  Push(Record('w', 0, 0, {1.0}));
  dev.SetLastError(QV_No_Err_Recovered, "recovered");
  rec = Next();
  EXPECT_EQ(rec.GetErrorCode(), QV_No_Err_Recovered);
  EXPECT_EQ(Next().ReportCode, 0x7900);

  Push(Record('w', 0, 0, {1.0}));
  dev.SetLastError(QV_No_Err_Recovered, "recovered");
  std::string report;
  EXPECT_EQ(rd.GetReport(report), QV_No_Err_Recovered);
  EXPECT_EQ(report, "recovered");
  EXPECT_EQ(NextText().substr(0, 2), Code(0x7900));
}

}  // namespace
}  // namespace qv
