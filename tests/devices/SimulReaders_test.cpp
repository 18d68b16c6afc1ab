/*
 * Drives TQV_ReportDevice's demo readers (DemoGetReport and DemoGetReportStruct) and its
 * held-command pacing over a simulator device. The fixture opens a TInterleavedSimul with manual
 * cycles and writes hand-built reports straight into its receive ring with Put, so each test
 * controls the exact bytes; the later tests run simulator cycles to produce reports instead. A
 * values report is 0xFB four times, a two-byte code, a count and that many 8-byte doubles. A
 * message report ends its identifier with 0xFC and counts payload bytes. Tests cover
 * resynchronising after garbage, partial reports, feature words, record fields, the closed state
 * and commands alternating with reads.
 */
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "core/CircularBuffer.h"
#include "core/QV_CommonTypes.h"
#include "devices/QV_Report.h"
#include "devices/QV_Simulator.h"
#include "TestSupport.h"

namespace qv {
namespace {

using test::Bytes;

// Little-endian eight-byte image of a double, the form a values report carries: 1.5 becomes 00 00
// 00 00 00 00 F8 3F.
std::string DoubleBytes(double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  std::string s;
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  return s;
}

// The code goes high byte first and the count byte is the number of doubles, so a report with n
// values is 7 + 8n bytes; {1.0, 2.0} gives 23 bytes.
std::string ValuesReport(uint16_t code, const std::vector<double>& values) {
  std::string s = Bytes({0xFB, 0xFB, 0xFB, 0xFB, code >> 8, code & 0xFF, static_cast<int>(values.size())});
  for (double v : values) s += DoubleBytes(v);
  return s;
}

// Here the count byte is the payload length in bytes, so a four-byte payload makes an 11-byte
// report.
std::string MessageReport(uint16_t code, const std::string& payload) {
  return Bytes({0xFB, 0xFB, 0xFB, 0xFC, code >> 8, code & 0xFF, static_cast<int>(payload.size())}) + payload;
}

// A simulator device that runs a test's step between a reader's peek and its consume.
class TInterleavedSimul : public TQV_SimulDevice {
 public:
  using TQV_SimulDevice::TQV_SimulDevice;
  // Set by a test and run at most once, on the next consume after a peek.
  std::function<void()> BeforeConsume;
  bool ConfirmPeekedData(uint16_t count) override {
    // std::exchange empties the hook before the step runs, so it fires once, and a consume made
    // inside the step does not run it again.
    if (auto step = std::exchange(BeforeConsume, nullptr)) step();
    return TQV_SimulDevice::ConfirmPeekedData(count);
  }
};

// A simulator device whose ring the test fills by hand (its generator never runs).
class SimulReaders : public ::testing::Test {
 protected:
  // ConfigSimulator(0, 0) before the device is made leaves out the MGT and HTB reports. Manual
  // cycles keep the generator from writing on its own, so the ring holds only what Put writes or
  // RunCycle produces.
  void SetUp() override {
    ConfigSimulator(0, 0);
    device = std::make_unique<TInterleavedSimul>(0, 0, nullptr, true);
    device->SetManualCycles(true);
    std::string err;
    ASSERT_TRUE(device->OpenPort(err));
    reports = std::make_unique<TQV_ReportDevice>(*device);
  }
  void TearDown() override {
    // The reader is destroyed first because it was built on a reference to the device.
    reports.reset();
    device.reset();
    // The switches outlive each device, so both are set back to on for the next test.
    ConfigSimulator(1, 1);
  }
  // Writes raw bytes into the device's receive ring; the test fails if they do not fit.
  void Put(const std::string& bytes) { ASSERT_TRUE(device->ReceiveBuffer().WriteString(bytes)); }

  std::unique_ptr<TInterleavedSimul> device;
  std::unique_ptr<TQV_ReportDevice> reports;
};

// One stray 0x00 ahead of a good report: the first call returns bad format and overwrites the text
// with empty, and the second call finds the report.
TEST_F(SimulReaders, BadIdentifierIsReportedOnceThenTheNextReportIsFound) {
  const std::string good = ValuesReport(0x1234, {1.5});
  Put(Bytes({0x00}) + good);
  std::string report = "stale";
  EXPECT_EQ(reports->DemoGetReport(report), QV_Err_BadFormat);
  EXPECT_EQ(report, "");  // the text road delivers no report for it
  EXPECT_EQ(reports->DemoGetReport(report), QV_No_Err);
  // The delivered text is the two code bytes and the body; the identifier and count bytes are
  // dropped.
  EXPECT_EQ(report, Bytes({0x12, 0x34}) + DoubleBytes(1.5));
  EXPECT_EQ(device->GetBufferAmount(), 0u);
}

TEST_F(SimulReaders, ExtraIdentifierBytesBeforeAReportAreDropped) {
  // Five 0xFB before a values report, four before a message report: the report starts at the
  // last four (values) or three (message) of them.
  Put(Bytes({0x01, 0xFB}) + ValuesReport(0x0900, {2.0}) + Bytes({0x02, 0xFB}) + MessageReport(0x7016, Bytes({0, 0, 0, 9})));
  std::string report;
  // Each stray byte before a run costs one bad-format call, and the call after it yields the
  // report.
  EXPECT_EQ(reports->DemoGetReport(report), QV_Err_BadFormat);
  EXPECT_EQ(reports->DemoGetReport(report), QV_No_Err);
  EXPECT_EQ(report, Bytes({0x09, 0x00}) + DoubleBytes(2.0));
  EXPECT_EQ(reports->DemoGetReport(report), QV_Err_BadFormat);
  EXPECT_EQ(reports->DemoGetReport(report), QV_No_Err);
  EXPECT_EQ(report, Bytes({0x70, 0x16, 0, 0, 0, 9}));
}

// 300 bytes of garbage: the first call reports bad format, the second drops the rest and returns
// no error with empty text, and only the third reaches the message.
TEST_F(SimulReaders, GarbageLongerThanTheSearchWindowTakesSeveralCalls) {
  Put(std::string(300, '\x11') + MessageReport(0x7F51, "Measurement re-synchronized"));
  std::string report;
  EXPECT_EQ(reports->DemoGetReport(report), QV_Err_BadFormat);
  EXPECT_EQ(reports->DemoGetReport(report), QV_No_Err);
  EXPECT_EQ(report, "");
  EXPECT_EQ(reports->DemoGetReport(report), QV_No_Err);
  EXPECT_EQ(report, Bytes({0x7F, 0x51}) + "Measurement re-synchronized");
}

// Each FB FB FB 00 group looks like a report start until its fourth byte. The last three 0xFB run
// straight into the real report's own three, so the reader has to find the start just before 0xFC.
TEST_F(SimulReaders, RunsOfIdentifierBytesThatStartNoReportNeverStallTheStream) {
  std::string garbage;
  for (int i = 0; i < 200; ++i) garbage += Bytes({0xFB, 0xFB, 0xFB, 0x00});
  garbage += std::string(3, '\xFB');
  Put(garbage + MessageReport(0x7016, Bytes({0, 0, 0, 1})));
  std::string report;
  int calls = 0;
  // Reads until a call returns no error with text, capped at 100. More than 800 garbage bytes have
  // to be passed in under 20 calls, so each call skips many false starts instead of one byte.
  for (TQV_ErrorCode e = QV_Err_BadFormat; (e != QV_No_Err || report.empty()) && calls < 100; ++calls)
    e = reports->DemoGetReport(report);
  EXPECT_EQ(report, Bytes({0x70, 0x16, 0, 0, 0, 1}));
  EXPECT_LT(calls, 20);
}

TEST_F(SimulReaders, ClearAndNewDataBetweenPeekAndConsumeLoseNothing) {
  const std::string before = MessageReport(0x7016, Bytes({0, 0, 0, 5}));
  const std::string after = ValuesReport(0x0900, {1.0, 2.0, 3.0});
  Put(before);
  // The step clears the ring and writes a new report between the reader's peek of `before` and its
  // consume.
  device->BeforeConsume = [&] {
    device->ReceiveBuffer().ClearAfterOverflow();
    ASSERT_TRUE(device->ReceiveBuffer().WriteString(after));
  };
  std::string report;
  EXPECT_EQ(reports->DemoGetReport(report), QV_No_Err);
  // The report peeked before the clear is still delivered whole.
  EXPECT_EQ(report, Bytes({0x70, 0x16, 0, 0, 0, 5})) << "it was whole when it was read";
  // The clear is recorded in the ring's flag.
  ASSERT_TRUE(device->ReceiveBuffer().TakeBufferCleared());
  EXPECT_EQ(reports->DemoGetReport(report), QV_No_Err);
  // The second report arrives complete, so the consume after the clear did not remove the peeked
  // byte count from the new content.
  EXPECT_EQ(report, Bytes({0x09, 0x00}) + DoubleBytes(1.0) + DoubleBytes(2.0) + DoubleBytes(3.0));
  EXPECT_EQ(device->GetBufferAmount(), 0u);
}

// Only 10 of the 23 bytes are stored: the call returns no error with empty text and leaves them.
// Once the rest arrives, the report gives 2 code bytes plus 16 value bytes.
TEST_F(SimulReaders, IncompleteReportStaysInTheRing) {
  const std::string full = ValuesReport(0x0900, {1.0, 2.0});
  Put(full.substr(0, 10));
  std::string report;
  EXPECT_EQ(reports->DemoGetReport(report), QV_No_Err);
  EXPECT_EQ(report, "");
  Put(full.substr(10));
  EXPECT_EQ(reports->DemoGetReport(report), QV_No_Err);
  EXPECT_EQ(report.size(), 2u + 16);
}

// A 0x7001 version message sets the feature word in both the reader and the device: 0x4003 for the
// HTB text and 0x4001 for the plain one. The second case runs on the same device and overwrites
// the first.
TEST_F(SimulReaders, VersionReportSetsTheFeatureWord) {
  struct Case {
    std::string text;
    uint16_t feature;
  };
  for (const Case& c : {Case{kSimulatorVersionTextHTB, 0x4003}, Case{kSimulatorVersionText, 0x4001}}) {
    Put(MessageReport(0x7001, c.text));
    std::string report;
    EXPECT_EQ(reports->DemoGetReport(report), QV_No_Err);
    EXPECT_EQ(report, Bytes({0x70, 0x01}) + c.text);
    EXPECT_EQ(reports->GetFeature(), c.feature);
    EXPECT_EQ(device->GetHardFeature(), c.feature);
  }
}

// Record reads: the 0x7016 message with body 0 0 0 10 gives time stamp 10. The values report gives
// a Double record of three values stamped with the device time. The 128-byte 0x7901 block gives 24
// doubles. Once the ring is empty, the record kind is None and the call returns no error.
TEST_F(SimulReaders, RecordRoadFillsDoubleAndMessageRecords) {
  Put(MessageReport(0x7016, Bytes({0, 0, 0, 10})) + ValuesReport(0x0900, {1e7, 2e7, 3e7}) +
      MessageReport(0x7901, Bytes({0, 0, 0x03, 0xE8}) + std::string(124, '\x00')));
  TQV_ReportStruct rec;
  EXPECT_EQ(reports->DemoGetReportStruct(rec), QV_No_Err);
  EXPECT_EQ(rec.Kind, TQV_ValueKind::Message);
  EXPECT_EQ(rec.ReportCode, 0x7016);
  EXPECT_EQ(rec.GetTimestamp(), 10);

  EXPECT_EQ(reports->DemoGetReportStruct(rec), QV_No_Err);
  EXPECT_EQ(rec.Kind, TQV_ValueKind::Double);
  EXPECT_EQ(rec.ReportCode, 0x0900);
  EXPECT_EQ(rec.GetValueCount(), 3);
  EXPECT_EQ(rec.GetDoubles()[2], 3e7);
  EXPECT_EQ(rec.TimeMs, reports->GetDeviceMs());

  EXPECT_EQ(reports->DemoGetReportStruct(rec), QV_No_Err);
  EXPECT_EQ(rec.Kind, TQV_ValueKind::Double);
  EXPECT_EQ(rec.ReportCode, 0x7901);
  EXPECT_EQ(rec.GetValueCount(), 24) << "a 128-byte block gives 24 values, never 32";
  EXPECT_EQ(rec.GetDoubles()[0], 1.0);

  EXPECT_EQ(reports->DemoGetReportStruct(rec), QV_No_Err);
  EXPECT_EQ(rec.Kind, TQV_ValueKind::None);
}

// None of these eight bytes starts an identifier, so the record carries the error code and its
// text as well as the returned code.
TEST_F(SimulReaders, RecordRoadStoresABadIdentifierInTheRecord) {
  Put(Bytes({0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}));
  TQV_ReportStruct rec;
  EXPECT_EQ(reports->DemoGetReportStruct(rec), QV_Err_BadFormat);
  EXPECT_EQ(rec.Kind, TQV_ValueKind::Error);
  EXPECT_EQ(rec.GetErrorCode(), QV_Err_BadFormat);
  EXPECT_EQ(rec.GetErrorText(), "missing demo ID");
}

// After closing, the stored 6-byte report (code plus four bytes) is still delivered. Then both the
// text and the record reads report QV_DeviceNotConnected with the device's text.
TEST_F(SimulReaders, ClosedSimulatorDeliversWhatIsLeftThenTheClosedError) {
  Put(MessageReport(0x7016, Bytes({0, 0, 0, 1})));
  device->ClosePort();
  std::string report;
  EXPECT_EQ(reports->DemoGetReport(report), QV_No_Err);
  EXPECT_EQ(report.size(), 6u);
  EXPECT_EQ(reports->DemoGetReport(report), QV_DeviceNotConnected);
  EXPECT_EQ(report, "SimulDevice closed");

  TQV_ReportStruct rec;
  EXPECT_EQ(reports->DemoGetReportStruct(rec), QV_DeviceNotConnected);
  EXPECT_EQ(rec.Kind, TQV_ValueKind::Error);
  EXPECT_EQ(rec.GetErrorText(), "SimulDevice closed");
}

TEST_F(SimulReaders, HeldCommandsAlternateWithReads) {
  // With the switches off, ten cycles write time stamps 1 to 10 and one data report.
  for (int i = 0; i < 10; ++i) device->RunCycle();  // time stamps 1 to 10 and a data report
  std::string cmd1 = Bytes({0x33});
  std::string cmd2 = Bytes({0x5E});
  // The simulator takes no direct writes, so both commands are held, and the channel count stays
  // at 4 until one is sent on a later call.
  EXPECT_EQ(reports->SendCommand(cmd1), QV_No_Err);
  EXPECT_EQ(reports->SendCommand(cmd2), QV_No_Err);
  EXPECT_EQ(device->GetChannelCount(), 4) << "the simulator takes no direct writes";

  std::string report;
  EXPECT_EQ(reports->DemoGetReport(report), QV_No_Err);  // read
  EXPECT_EQ(report.substr(0, 2), Bytes({0x70, 0x16}));
  // After a read, the turn passes to commands: the next GetReport sends one held command and
  // returns empty text.
  EXPECT_FALSE(reports->GetReadTurn());
  EXPECT_EQ(reports->GetReport(report), QV_No_Err);  // command step
  EXPECT_EQ(report, "");
  // 0x33 has gone out and set three channels.
  EXPECT_EQ(device->GetChannelCount(), 3);
  EXPECT_TRUE(reports->GetReadTurn());
  EXPECT_EQ(reports->GetReport(report), QV_No_Err);  // read
  EXPECT_EQ(report.substr(0, 2), Bytes({0x70, 0x16}));
  EXPECT_EQ(reports->GetReport(report), QV_No_Err);  // command step
  EXPECT_EQ(report, "");
  EXPECT_EQ(reports->GetReport(report), QV_No_Err);  // read
  EXPECT_EQ(report.substr(0, 2), Bytes({0x70, 0x16}));
  // With no command held, the turn stays with reads.
  EXPECT_TRUE(reports->GetReadTurn()) << "no command left";

  for (int i = 0; i < 10; ++i) device->RunCycle();
  // The data report written before the commands still has four channels, the next one shows both.
  TQV_ReportStruct rec;
  std::vector<std::pair<int, int>> data;
  // Thirty record reads cover everything the second ten cycles wrote; only Double records are
  // collected, as (code, value count) pairs.
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(reports->GetReportStruct(rec), QV_No_Err);
    if (rec.Kind == TQV_ValueKind::Double) data.emplace_back(rec.ReportCode, rec.GetValueCount());
  }
  // The second data report shows both commands: three channels from 0x33, and code 0x0910 from
  // 0x5E.
  const std::vector<std::pair<int, int>> expected = {{0x0900, 4}, {0x0910, 3}};
  EXPECT_EQ(data, expected);
}

// SimulatorLPW loads the calibration table into the simulated memory. Each 0x03 command asks for
// one of blocks 1 to 4, and the text answers that start with "7902" are collected.
TEST_F(SimulReaders, CalibrationTableRoundTripsThroughTheMemoryBlocks) {
  TLPWSettings lpw{};
  for (int ch = 0; ch < LPWChannelCount; ++ch) {
    lpw.Channels[ch].A = 1000000.0 + 1000.0 * ch;
    lpw.Channels[ch].B = 990000.0 + 0.5 * ch;
    lpw.Channels[ch].Enabled = ch % 3 != 0;
  }
  SimulatorLPW(lpw);
  std::vector<std::string> answers;
  for (int block = 1; block <= 4; ++block) {
    std::string cmd = Bytes({0x03, block});
    ASSERT_EQ(reports->SendCommand(cmd), QV_No_Err);
    std::string report;
    // A held command goes out only on the reader's command turn, so up to three reads are spent
    // getting this one sent.
    for (int i = 0; i < 3 && reports->GetPendingCmdsCount() > 0; ++i) reports->GetReport(report);
    ASSERT_EQ(reports->GetPendingCmdsCount(), 0);
    for (int i = 0; i < 10; ++i) device->RunCycle();
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(reports->GetReport(report), QV_No_Err);
      if (report.rfind("7902", 0) == 0) answers.push_back(report);
    }
  }
  ASSERT_EQ(answers.size(), 1u) << "the table is answered once, after its last block";
  // The text form is "7902; " followed by the table as LPWSettingsToStr writes it.
  EXPECT_EQ(answers[0], "7902; " + LPWSettingsToStr(lpw));
}

// 0x46 is held without error. After one cycle, the first GetReport is a read and the second is the
// command turn, where the device refuses the command and the refusal comes back as QV_CmdIgnored
// with the device's text.
TEST_F(SimulReaders, RefusedHeldCommandComesBackAsTheCommandFailure) {
  std::string cmd = Bytes({0x46});
  EXPECT_EQ(reports->SendCommand(cmd), QV_No_Err);
  device->RunCycle();
  std::string report;
  EXPECT_EQ(reports->GetReport(report), QV_No_Err);
  EXPECT_EQ(reports->GetReport(report), QV_CmdIgnored);
  EXPECT_EQ(report, "Unsupported command mode raw data");
}

}  // namespace
}  // namespace qv
