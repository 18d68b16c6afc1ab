/*
 * Runs a TQV_SimulDevice step by step and reads back the raw reports it writes into its receive
 * ring. Drain peeks a seven-byte header (three 0xFB, a fourth byte that is 0xFB for values or
 * otherwise a message, a two-byte code, a count), then peeks and consumes the whole report into a
 * Raw; Codes and OfCode pick reports out by code. Before each test the fixture turns on the
 * process-wide MGT and HTB switches and clears the shared memory image. MakeOpen seeds the
 * generator and sets every channel's deviation to zero, so values can be compared exactly. Tests
 * cover time-stamp pacing, interval and mode switches, channel counts, refused commands, memory
 * blocks, close and reopen, overflow, the exported setters and the real thread.
 */
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/CircularBuffer.h"
#include "core/QV_CommonTypes.h"
#include "devices/QV_Report.h"
#include "devices/QV_Simulator.h"
#include "qv_multisource.h"
#include "TestSupport.h"

namespace qv {
namespace {

using test::Bytes;

// One report as the simulator wrote it into the ring.
struct Raw {
  // True when the body is doubles (fourth identifier byte 0xFB) rather than message bytes.
  bool Values = false;
  uint16_t Code = 0;
  std::string Body;

  // Seven header bytes plus the body: a four-channel data report is 7 + 32 = 39 bytes.
  size_t Size() const { return 7 + Body.size(); }
  // Value i is the little-endian double in body bytes 8i to 8i+7.
  double Value(size_t i) const {
    uint64_t bits = 0;
    for (int b = 0; b < 8; ++b) bits |= uint64_t{static_cast<uint8_t>(Body[8 * i + b])} << (8 * b);
    return std::bit_cast<double>(bits);
  }
  size_t ValueCount() const { return Body.size() / 8; }
  // The first four body bytes read big-endian; for a 0x7016 report this is the time-stamp count,
  // so 00 00 00 0A gives 10.
  uint32_t Word32() const {
    return (uint32_t{static_cast<uint8_t>(Body[0])} << 24) | (uint32_t{static_cast<uint8_t>(Body[1])} << 16) |
           (uint32_t{static_cast<uint8_t>(Body[2])} << 8) | static_cast<uint8_t>(Body[3]);
  }
};

std::vector<Raw> Drain(TQV_BaseDevice& device) {
  std::vector<Raw> out;
  for (;;) {
    std::string head;
    device.PeekData(head, 7);
    // Stops once less than a header is stored.
    if (head.size() < 7) break;
    const auto* p = reinterpret_cast<const uint8_t*>(head.data());
    EXPECT_EQ(p[0], 0xFB);
    EXPECT_EQ(p[1], 0xFB);
    EXPECT_EQ(p[2], 0xFB);
    Raw r;
    r.Values = p[3] == 0xFB;
    r.Code = static_cast<uint16_t>((p[4] << 8) | p[5]);
    // The count means 8-byte values in a values report and bytes in a message, so a count of 4
    // gives 39 bytes or 11 bytes.
    const size_t length = 7 + (r.Values ? 8u * p[6] : p[6]);
    std::string all;
    device.PeekData(all, static_cast<uint32_t>(length));
    EXPECT_EQ(all.size(), length);
    // A partial report stops the drain and stays in the ring.
    if (all.size() < length) break;
    // The report is consumed only after all of it has been peeked, so a failed peek loses nothing.
    device.ConfirmPeekedData(static_cast<uint16_t>(length));
    r.Body = all.substr(7);
    out.push_back(r);
  }
  return out;
}

std::vector<uint16_t> Codes(const std::vector<Raw>& reports) {
  std::vector<uint16_t> codes;
  for (const Raw& r : reports) codes.push_back(r.Code);
  return codes;
}

std::vector<Raw> OfCode(const std::vector<Raw>& reports, uint16_t code) {
  std::vector<Raw> out;
  for (const Raw& r : reports)
    if (r.Code == code) out.push_back(r);
  return out;
}

// A stepped simulator: a seeded generator, deviation 0 on every channel, no OS thread; each
// RunCycle is one 100 ms (or shorter) step of the simulated instrument.
class Simulator : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both switches on; they are read when a device is created, so a test that wants them off sets
    // them before MakeOpen.
    ConfigSimulator(1, 1);
    // The memory image is shared by all simulators, so it is emptied to keep one test's memory
    // writes from showing in another.
    ClearSimulatorFramImage();
  }
  void TearDown() override { ConfigSimulator(1, 1); }

  std::unique_ptr<TQV_SimulDevice> MakeOpen(bool noiseFree = true) {
    auto d = std::make_unique<TQV_SimulDevice>(0, 0, nullptr, true);
    // A fixed seed makes the HTB and noise values repeat from run to run.
    d->SetRandomSeed(42);
    if (noiseFree)
      for (int ch = 1; ch <= kSimulatorMaxChannels; ++ch) d->ConfigChannel(ch, 10000000.0, 0.0);
    d->SetManualCycles(true);
    // Set to a non-empty value so the test can check that a successful OpenPort clears it.
    std::string err = "x";
    EXPECT_TRUE(d->OpenPort(err));
    EXPECT_EQ(err, "");
    return d;
  }

  static void Cycles(TQV_SimulDevice& d, int n) {
    for (int i = 0; i < n; ++i) d.RunCycle();
  }
};

TEST_F(Simulator, OpensAt1000MsWithTimeStampsEvery100MsAndDataAfterTheTenth) {
  auto d = MakeOpen();
  // Ten manual cycles of 100 ms: five time stamps, the HTB values (0x7900), five more stamps, then
  // the MGT word (0x7100) and the data report (0x0900).
  Cycles(*d, 10);
  const auto reports = Drain(*d);
  const std::vector<uint16_t> expected = {0x7016, 0x7016, 0x7016, 0x7016, 0x7016, 0x7900, 0x7016, 0x7016,
                                          0x7016, 0x7016, 0x7016, 0x7100, 0x0900};
  ASSERT_EQ(Codes(reports), expected);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(reports[i].Word32(), i + 1);
  EXPECT_EQ(reports[10].Word32(), 10u);
  EXPECT_EQ(d->GetElapsedMs(), 1000u);

  const Raw& data = reports.back();
  EXPECT_TRUE(data.Values);
  EXPECT_EQ(data.Size(), 7u + 8 * 4);
  for (size_t ch = 0; ch < 4; ++ch) EXPECT_EQ(data.Value(ch), 10000000.0);

  const Raw& htb = reports[5];
  EXPECT_TRUE(htb.Values);
  ASSERT_EQ(htb.ValueCount(), 4u);
  EXPECT_NEAR(htb.Value(0), 3300000.0, 100000.0) << "HTB values scatter with their own deviation";

  Cycles(*d, 10);
  const auto next = OfCode(Drain(*d), 0x0900);
  ASSERT_EQ(next.size(), 1u);
  // Each report adds base / 1000 × interval: 1e7 / 1000 × 1000 = 1e7, so the second report shows
  // 2e7.
  EXPECT_EQ(next[0].Value(3), 20000000.0) << "phase accumulates Base / 1000 x Interval per report";
}

// With both switches off there are no MGT or HTB reports, and command 0x01 is answered with the
// plain version text.
TEST_F(Simulator, SwitchesOffBeforeCreationLeaveOutMgtAndHtbAndPickThePlainVersionText) {
  ConfigSimulator(0, 0);
  auto d = MakeOpen();
  ASSERT_TRUE(d->DeviceWrite(Bytes({0x01})));
  Cycles(*d, 20);
  const auto reports = Drain(*d);
  EXPECT_TRUE(OfCode(reports, 0x7100).empty());
  EXPECT_TRUE(OfCode(reports, 0x7900).empty());
  const auto version = OfCode(reports, 0x7001);
  ASSERT_EQ(version.size(), 1u);
  EXPECT_EQ(version[0].Body, "VERSION Simulator: 5.0 240826");
}

// With HTB on, 0x81 is answered with the version text that names HTB.
TEST_F(Simulator, VersionTextNamesHtbWhileTheSwitchIsOn) {
  auto d = MakeOpen();
  ASSERT_TRUE(d->DeviceWrite(Bytes({0x81})));
  Cycles(*d, 10);
  const auto version = OfCode(Drain(*d), 0x7001);
  ASSERT_EQ(version.size(), 1u);
  EXPECT_EQ(version[0].Body, "VERSION Simulator HTB: 5.0 240826");
}

// An interval command waits for the next data report. After the 1000 ms report comes 0x7020 with
// state bytes 05 00. From then on each 50 ms cycle writes a data report, and each second cycle
// also writes a time stamp.
TEST_F(Simulator, ShortIntervalSwitchesAtTheNextDataReportWithA7020AndThenPacesByData) {
  ConfigSimulator(0, 0);
  auto d = MakeOpen();
  Cycles(*d, 5);
  ASSERT_TRUE(d->DeviceWrite(Bytes({0x25})));  // 50 ms
  Cycles(*d, 5);
  auto reports = Drain(*d);
  // Time stamps 1 to 10, the last data report at 1000 ms, then the switch.
  ASSERT_EQ(reports.size(), 12u);
  EXPECT_EQ(reports[10].Code, 0x0900);
  EXPECT_EQ(reports[11].Code, 0x7020);
  EXPECT_EQ(reports[11].Body, Bytes({0x05, 0x00}));

  Cycles(*d, 8);
  reports = Drain(*d);
  const std::vector<uint16_t> expected = {0x0500, 0x0500, 0x7016, 0x0500, 0x0500, 0x7016,
                                          0x0500, 0x0500, 0x7016, 0x0500, 0x0500};
  EXPECT_EQ(Codes(reports), expected);
  // The switch restarted the phase; each 50 ms report adds Base / 1000 x 50.
  EXPECT_EQ(reports[0].Value(0), 500000.0);
  EXPECT_EQ(reports[1].Value(0), 1000000.0);
  EXPECT_EQ(reports[2].Word32(), 11u);
}

// Going from 5 ms to 2000 ms waits for a time stamp that falls on a 2000 ms boundary. After the
// switch, 100 ms cycles give 20 stamps and one data report with 1e7 / 1000 × 2000 = 2e7.
TEST_F(Simulator, ShortToLongIntervalSwitchesAtATimeStampOnTheNewGrid) {
  ConfigSimulator(0, 0);
  auto d = MakeOpen();
  ASSERT_TRUE(d->DeviceWrite(Bytes({0x22})));  // 5 ms
  Cycles(*d, 10);
  Drain(*d);
  ASSERT_TRUE(d->DeviceWrite(Bytes({0x2A})));  // 2000 ms
  // 5 ms cycles until a time stamp falls on a 2000 ms boundary (count 20), then 100 ms cycles.
  std::vector<Raw> reports;
  // At most 400 cycles, stopping as soon as the 0x7020 state report appears.
  for (int i = 0; i < 400 && OfCode(reports, 0x7020).empty(); ++i) {
    d->RunCycle();
    for (auto& r : Drain(*d)) reports.push_back(r);
  }
  const auto state = OfCode(reports, 0x7020);
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0].Body, Bytes({0x0A, 0x00}));
  EXPECT_EQ(d->GetElapsedMs() % 2000, 0u);
  EXPECT_EQ(reports.back().Code, 0x7020) << "a cycle that switches writes no data report";
  Cycles(*d, 20);
  reports = Drain(*d);
  EXPECT_EQ(OfCode(reports, 0x7016).size(), 20u);
  const auto data = OfCode(reports, 0x0A00);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].Value(1), 20000000.0);
}

// Each mode command takes effect after the next data report, and the state byte becomes 9 + 16 ×
// the command's low nibble: 0x42 gives 0x29 and data code 0x2900. A fresh device is made for each
// case.
TEST_F(Simulator, ModeChangeWaitsForTheSwitchAndValuesFollowTheMode) {
  ConfigSimulator(0, 0);
  struct Case {
    int command;
    uint16_t code;
    std::vector<double> values;
  };
  for (const Case& c : {Case{0x42, 0x2900, {10000.0, 10000.0, 10000.0, 10000.0}},
                        Case{0x43, 0x3900, {10000.0, 10000.0, 10000.0, 10000.0}},
                        Case{0x44, 0x4900, {0.0, 0.0, 0.0, 0.0}}, Case{0x41, 0x1900, {1e7, 1e7, 1e7, 1e7}}}) {
    auto d = MakeOpen();
    ASSERT_TRUE(d->DeviceWrite(Bytes({c.command})));
    Cycles(*d, 10);
    auto reports = Drain(*d);
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports[reports.size() - 2].Code, 0x0900) << "the mode changes after the data report";
    EXPECT_EQ(reports.back().Code, 0x7020);
    // For 0x43 this is 9 + 48 = 0x39.
    EXPECT_EQ(static_cast<uint8_t>(reports.back().Body[0]), 9 + 16 * (c.command & 0x0F));
    Cycles(*d, 10);
    const auto data = OfCode(Drain(*d), c.code);
    ASSERT_EQ(data.size(), 1u) << std::hex << c.command;
    for (size_t ch = 0; ch < 4; ++ch) EXPECT_EQ(data[0].Value(ch), c.values[ch]) << ch;
  }
}

// Noise is on here. In mode 0x44 with 100 ms reports (code 0x4600), channel 1 stays at zero and
// channels 2 to 4 scatter around zero with a spread near 0.001.
TEST_F(Simulator, PhaseDifferenceKeepsChannelOneAtZeroAndScattersTheOthers) {
  ConfigSimulator(0, 0);
  auto d = MakeOpen(false);
  ASSERT_TRUE(d->DeviceWrite(Bytes({0x44})));
  ASSERT_TRUE(d->DeviceWrite(Bytes({0x26})));  // 100 ms: a data report per time stamp
  Cycles(*d, 10);
  Drain(*d);
  double sum = 0, sumSq = 0;
  int n = 0;
  for (int i = 0; i < 500; ++i) {
    d->RunCycle();
    for (const Raw& r : OfCode(Drain(*d), 0x4600)) {
      EXPECT_EQ(r.Value(0), 0.0);
      for (size_t ch = 1; ch < 4; ++ch) {
        ASSERT_TRUE(std::isfinite(r.Value(ch)));
        sum += r.Value(ch);
        sumSq += r.Value(ch) * r.Value(ch);
        ++n;
      }
    }
  }
  // 500 reports of three channels each give about 1500 samples, enough for a stable mean and
  // spread.
  ASSERT_GT(n, 1000);
  const double mean = sum / n;
  const double sd = std::sqrt(sumSq / n - mean * mean);
  EXPECT_NEAR(mean, 0.0, 0.0002);
  EXPECT_NEAR(sd, 0.001, 0.0001);
}

// 0x40 comes after 0x43, before the switch, and asks for the mode already in use. The single state
// report keeps 0x09, and both data reports keep code 0x0900.
TEST_F(Simulator, ARepeatedModeCommandCancelsAPendingChange) {
  ConfigSimulator(0, 0);
  auto d = MakeOpen();
  ASSERT_TRUE(d->DeviceWrite(Bytes({0x43})));
  ASSERT_TRUE(d->DeviceWrite(Bytes({0x40})));
  Cycles(*d, 20);
  const auto reports = Drain(*d);
  const auto state = OfCode(reports, 0x7020);
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0].Body, Bytes({0x09, 0x00}));
  EXPECT_EQ(OfCode(reports, 0x0900).size(), 2u);
}

// Channel commands apply at once, as GetChannelCount shows, and the next data report has 7 + 8n
// bytes with channel n at 1e7: 0x30 means 24, and 0x3F takes the count from a second byte (0x10
// gives 16).
TEST_F(Simulator, ChannelCountCommandsResizeTheDataReport) {
  ConfigSimulator(0, 0);
  struct Case {
    std::string command;
    size_t channels;
  };
  for (const Case& c : {Case{Bytes({0x33}), 3}, Case{Bytes({0x30}), 24}, Case{Bytes({0x3F, 0x10}), 16},
                        Case{Bytes({0xB1}), 1}}) {
    auto d = MakeOpen();
    ASSERT_TRUE(d->DeviceWrite(c.command));
    EXPECT_EQ(d->GetChannelCount(), static_cast<int32_t>(c.channels));
    Cycles(*d, 10);
    const auto data = OfCode(Drain(*d), 0x0900);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].Size(), 7 + 8 * c.channels);
    EXPECT_EQ(data[0].Value(c.channels - 1), 1e7);
  }
}

// 0x5E writes no state report; both data reports in 20 cycles come with code 0x0910 instead of
// 0x0900.
TEST_F(Simulator, ScramblerShowsInTheNextDataReportWithoutAStateReport) {
  ConfigSimulator(0, 0);
  auto d = MakeOpen();
  ASSERT_TRUE(d->DeviceWrite(Bytes({0x5E})));
  Cycles(*d, 20);
  const auto reports = Drain(*d);
  EXPECT_TRUE(OfCode(reports, 0x7020).empty());
  EXPECT_EQ(OfCode(reports, 0x0910).size(), 2u);
}

// A refused command makes DeviceWrite return false with QV_CmdIgnored and its text; ClearError
// resets the error between cases.
TEST_F(Simulator, RefusedCommandsSetCode10AndTheirText) {
  auto d = MakeOpen();
  struct Case {
    std::string command;
    std::string text;
  };
  for (const Case& c : {Case{Bytes({0x2E}), "Unknown command 2E"}, Case{Bytes({0x46}), "Unsupported command mode raw data"},
                        Case{Bytes({0x0A}), "Unsupported command 0A"}, Case{"", "command missing"}}) {
    EXPECT_FALSE(d->DeviceWrite(c.command));
    EXPECT_EQ(d->GetLastError(), QV_CmdIgnored);
    EXPECT_EQ(d->GetLastErrorText(), c.text);
    d->ClearError();
  }
  Cycles(*d, 10);
  EXPECT_TRUE(OfCode(Drain(*d), 0x7020).empty()) << "a refused command changes nothing";
}

// After ClosePort, writes fail with QV_DeviceNotConnected, while the three reports already written
// can still be read.
TEST_F(Simulator, ClosedDeviceRefusesCommandsAndReportsItselfClosed) {
  auto d = MakeOpen();
  Cycles(*d, 3);
  EXPECT_TRUE(d->ClosePort());
  EXPECT_FALSE(d->DeviceWrite(Bytes({0x01})));
  EXPECT_EQ(d->GetLastError(), QV_DeviceNotConnected);
  EXPECT_EQ(d->GetLastErrorText(), "SimulDevice closed");
  d->ClearError();
  EXPECT_EQ(Drain(*d).size(), 3u) << "reports written before closing stay readable";
  // CheckDeviceClosed sets the not-connected error again after ClearError removed it.
  EXPECT_TRUE(d->CheckDeviceClosed());
  EXPECT_EQ(d->GetLastError(), QV_DeviceNotConnected);

  // Opening again starts at 1000 ms and keeps the time-stamp count.
  std::string err;
  ASSERT_TRUE(d->OpenPort(err));
  Cycles(*d, 1);
  const auto reports = Drain(*d);
  ASSERT_EQ(reports.size(), 1u);
  // The three stamps before closing were 1 to 3, so the first stamp after reopening is 4.
  EXPECT_EQ(reports[0].Word32(), 4u);
}

TEST_F(Simulator, MemoryWriteIsStoredAndReportedOnce) {
  ConfigSimulator(0, 0);
  auto d = MakeOpen();
  // Memory write of 128 bytes to address 0x7E180, which is 384 bytes past 0x7E000; the image holds
  // them at offset 384.
  std::string cmd = Bytes({0x85, 0x23, 0x00, 0x07, 0xE1, 0x80});
  for (int i = 0; i < 128; ++i) cmd.push_back(static_cast<char>(i + 1));
  ASSERT_TRUE(d->DeviceWrite(cmd));
  const auto image = GetSimulatorFramImage();
  for (int i = 0; i < 128; ++i) ASSERT_EQ(image[384 + i], i + 1);
  Cycles(*d, 20);
  const auto blocks = OfCode(Drain(*d), 0x7902);
  ASSERT_EQ(blocks.size(), 1u);
  // The echo is the 128 data bytes without the six command bytes, and it appears once in 20
  // cycles.
  EXPECT_EQ(blocks[0].Body, cmd.substr(6));
}

// Writes go to blocks 4, 1 and 0 (address − 0x7E000 over 128), each filled with 0xA0 plus its
// block number. One cycle of ten brings block 0 as 0x7901 and block 1 as 0x7902; the next cycle of
// ten brings block 4.
TEST_F(Simulator, MemoryWritesToSeveralBlocksAreReportedOnePerDataCycleLowestFirst) {
  ConfigSimulator(0, 0);
  auto d = MakeOpen();
  for (int address : {0x7E200, 0x7E080, 0x7E000}) {
    std::string cmd = Bytes({0x85, 0x23, 0x00, 0x07, (address >> 8) & 0xFF, address & 0xFF});
    cmd.append(128, static_cast<char>(0xA0 + (address - 0x7E000) / 128));
    ASSERT_TRUE(d->DeviceWrite(cmd));
  }
  Cycles(*d, 10);
  auto reports = Drain(*d);
  ASSERT_EQ(OfCode(reports, 0x7901).size(), 1u);
  EXPECT_EQ(OfCode(reports, 0x7901)[0].Body, std::string(128, '\xA0'));
  auto blocks = OfCode(reports, 0x7902);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].Body, std::string(128, '\xA1')) << "block 1 first";
  Cycles(*d, 10);
  blocks = OfCode(Drain(*d), 0x7902);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].Body, std::string(128, '\xA4'));
}

TEST_F(Simulator, CalibrationTableComesBackAsItsMemoryBlock) {
  TLPWSettings lpw{};
  for (int ch = 0; ch < LPWChannelCount; ++ch) {
    lpw.Channels[ch].A = 1000000.0 + ch;
    lpw.Channels[ch].B = 990000.0;
    lpw.Channels[ch].Enabled = ch % 2 == 0;
  }
  // The 512-byte table goes into the image at offset 128, and each 128-byte block begins with its
  // own number.
  SimulatorLPW(lpw);
  const std::string image512 = LPWSettingsToBytes(lpw);
  const auto image = GetSimulatorFramImage();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data()) + 128, 512), image512);

  ConfigSimulator(0, 0);
  auto d = MakeOpen();
  // 0x03 0x02 asks for block 2, answered as 0x7902; 0x02 brings block 0 as 0x7901, all zeros here.
  ASSERT_TRUE(d->DeviceWrite(Bytes({0x03, 0x02})));
  ASSERT_TRUE(d->DeviceWrite(Bytes({0x02})));
  Cycles(*d, 10);
  const auto reports = Drain(*d);
  const auto block = OfCode(reports, 0x7902);
  ASSERT_EQ(block.size(), 1u);
  EXPECT_EQ(block[0].Body, image512.substr(128, 128));
  EXPECT_EQ(block[0].Body[0], 2);
  const auto block0 = OfCode(reports, 0x7901);
  ASSERT_EQ(block0.size(), 1u);
  EXPECT_EQ(block0[0].Body, std::string(128, '\0'));
}

// MGT on and HTB off: 50 cycles give one MGT report per 1000 ms, five in all, each a space and
// eight hex digits.
TEST_F(Simulator, MgtWordTogglesItsBitsByCallCount) {
  ConfigSimulator(1, 0);
  auto d = MakeOpen();
  Cycles(*d, 50);
  const auto mgt = OfCode(Drain(*d), 0x7100);
  std::vector<std::string> words;
  for (const Raw& r : mgt) words.push_back(r.Body);
  const std::vector<std::string> expected = {" FFFFFFFE", " FFFFFFFB", " FFFFFFFA", " FFFFFFFF", " FFFFFFDE"};
  EXPECT_EQ(words, expected);
}

// The 0x0F command is answered with a 0x7F51 text in the next data cycle.
TEST_F(Simulator, ResyncCommandIsAnsweredInTheNextDataCycle) {
  ConfigSimulator(0, 0);
  auto d = MakeOpen();
  ASSERT_TRUE(d->DeviceWrite(Bytes({0x0F})));
  Cycles(*d, 10);
  const auto reports = Drain(*d);
  ASSERT_EQ(OfCode(reports, 0x7F51).size(), 1u);
  EXPECT_EQ(OfCode(reports, 0x7F51)[0].Body, "Measurement re-synchronized");
}

// Channels 0 and 25 are ignored, and channel 2's base of 2e7 shows in the first report.
TEST_F(Simulator, ConfigChannelChangesOnlyChannelsOneTo24) {
  ConfigSimulator(0, 0);
  auto d = MakeOpen();
  d->ConfigChannel(0, 5.0, 0.0);
  d->ConfigChannel(25, 5.0, 0.0);
  d->ConfigChannel(2, 20000000.0, 0.0);
  Cycles(*d, 10);
  auto data = OfCode(Drain(*d), 0x0900);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].Value(0), 1e7);
  EXPECT_EQ(data[0].Value(1), 2e7);
  // A new base restarts that channel's phase.
  d->ConfigChannel(1, 30000000.0, 0.0);
  Cycles(*d, 10);
  data = OfCode(Drain(*d), 0x0900);
  ASSERT_EQ(data.size(), 1u);
  // Channel 1's restarted phase gives 3e7 after one report, while channel 2 adds another 2e7 to
  // reach 4e7.
  EXPECT_EQ(data[0].Value(0), 3e7);
  EXPECT_EQ(data[0].Value(1), 4e7);
}

TEST_F(Simulator, PendingSwitchStillFiresAfter49Days) {
  ConfigSimulator(0, 0);
  auto d = MakeOpen();
  // 2^32 ms lie between time stamps 42949672 and 42949673; the switch must fall on a true
  // multiple of 50 ms beyond that.
  d->SetTimestampCount(42949670);
  Cycles(*d, 10);
  Drain(*d);
  ASSERT_TRUE(d->DeviceWrite(Bytes({0x25})));
  Cycles(*d, 10);
  const auto reports = Drain(*d);
  EXPECT_EQ(OfCode(reports, 0x7020).size(), 1u);
  EXPECT_GT(d->GetElapsedMs(), uint64_t{1} << 32);
}

// The ring is left 5 bytes short; the next 11-byte time stamp does not fit. The ring is cleared,
// the overflow error and the cleared flag are set, and the stamp is written into the empty ring.
TEST_F(Simulator, FullRingIsClearedCountedAndReportedAsOverflow) {
  auto d = MakeOpen();
  TCircularBuffer& ring = d->ReceiveBuffer();
  ASSERT_TRUE(ring.WriteString(std::string(ring.GetFreeAmount() - 5, 'x')));
  d->RunCycle();
  EXPECT_EQ(d->GetLastError(), QV_Err_ReceiveBufferOverflow);
  EXPECT_TRUE(d->IsBufferCleared());
  const auto reports = Drain(*d);
  ASSERT_EQ(reports.size(), 1u) << "the new report goes in after the cleared content";
  EXPECT_EQ(reports[0].Code, 0x7016);
}

// b, made after a, gets a's serial number plus one, and both lie above 0x10000000; the simulator
// reports demo data and takes no direct writes.
TEST_F(Simulator, SerialNumbersCountUpPerDevice) {
  TQV_SimulDevice a(0, 0, nullptr, true);
  TQV_SimulDevice b(0, 1, nullptr, true);
  EXPECT_EQ(b.GetSerialNumberValue(), a.GetSerialNumberValue() + 1);
  EXPECT_GT(a.GetSerialNumberValue(), 0x10000000);
  EXPECT_EQ(a.GetDeviceKind(), TQV_DeviceKind::QV_Simul);
  EXPECT_TRUE(a.GetDemoData());
  EXPECT_FALSE(a.GetDirectWrite());
}

// Multi_ConfigSimulator's first argument sets MGT and its second sets HTB, with any nonzero value
// meaning on.
TEST_F(Simulator, ExportsSetTheSwitchesAndTheCalibrationImage) {
  Multi_ConfigSimulator(0, 1);
  EXPECT_FALSE(SimulatorMGTOn());
  EXPECT_TRUE(SimulatorHTBOn());
  Multi_ConfigSimulator(2, 0);
  EXPECT_TRUE(SimulatorMGTOn());
  EXPECT_FALSE(SimulatorHTBOn());

  // The record as an application lays it out: only A, B and Enabled count.
  TLPWSettings lpw{};
  lpw.Channels[6].A = 123.5;
  lpw.Channels[6].B = 7.25;
  lpw.Channels[6].Enabled = true;
  lpw.ErrorTextRef = 0xDEADBEEF;
  // Only A, B and Enabled are copied; the expected bytes are built with ErrorTextRef reset to 0,
  // so the junk value does not reach the image, and the null call leaves the image as it was.
  Multi_SimulatorLPW(&lpw);
  Multi_SimulatorLPW(nullptr);
  lpw.ErrorTextRef = 0;
  const std::string expected = LPWSettingsToBytes(lpw);
  const auto image = GetSimulatorFramImage();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data()) + 128, 512), expected);
  EXPECT_EQ(image[256], 2) << "channel 7 opens block 2";
  EXPECT_EQ(image[256 + 17], 1) << "and is enabled";
}

// The real thread, read as the application reads it: blocking record fetches on one thread while
// the generator writes and a held command goes out between reads; closing stops it at once.
TEST_F(Simulator, RealtimeThreadFeedsTheReportDeviceAndStopsOnClose) {
  auto d = std::make_unique<TQV_SimulDevice>(0, 0, nullptr, true);
  d->SetBlockingIO(true);
  std::string err;
  ASSERT_TRUE(d->OpenPort(err));
  TQV_ReportDevice reports(*d);
  std::string cmd = Bytes({0x33});
  ASSERT_EQ(reports.SendCommand(cmd), QV_No_Err);

  std::vector<uint32_t> stamps;
  int dataValues = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (dataValues == 0 && std::chrono::steady_clock::now() < deadline) {
    TQV_ReportStruct rec;
    ASSERT_EQ(reports.GetReportStruct(rec), QV_No_Err);
    if (rec.Kind == TQV_ValueKind::Message && rec.ReportCode == 0x7016)
      stamps.push_back(static_cast<uint32_t>(rec.GetTimestamp()));
    if (rec.Kind == TQV_ValueKind::Double && rec.ReportCode == 0x0900) dataValues = rec.GetValueCount();
  }
  EXPECT_EQ(dataValues, 3);
  ASSERT_GE(stamps.size(), 10u);
  for (size_t i = 0; i < stamps.size(); ++i) EXPECT_EQ(stamps[i], i + 1);

  // After closing, the time-stamp count stays unchanged for 250 ms.
  EXPECT_TRUE(d->ClosePort());
  const uint32_t count = d->TimestampCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(d->TimestampCount(), count) << "no report after closing";
}

// Destroying an open simulator stops its thread first (no report into a freed ring).
TEST_F(Simulator, DestroyingAnOpenSimulatorStopsItsThread) {
  // Five times over, a simulator is opened, sent 0x20 and destroyed while its thread runs; the
  // destructor stops the thread before the ring is freed.
  for (int i = 0; i < 5; ++i) {
    auto d = std::make_unique<TQV_SimulDevice>(0, 0, nullptr, true);
    std::string err;
    ASSERT_TRUE(d->OpenPort(err));
    EXPECT_TRUE(d->DeviceWrite(Bytes({0x20})));
    d.reset();
  }
}

}  // namespace
}  // namespace qv
