#include "api/QV_Source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>

#include <string>

#include "api/MultiSource.h"
#include "api/QV_DeviceEnum.h"
#include "api/ReportOrders.h"
#include "usb_serial/QV_LocalDevice.h"

namespace qv {
namespace {

struct SplitCase {
  const char* text;
  TQV_ErrorCode result;
  uint8_t userId;
  const char* port;
  const char* parameter;
  bool loop, wait, host, uyd, raw;
};

TEST(SourceConnectionString, Split) {
  const SplitCase cases[] = {
      {"  DemoData \t", QV_No_Err, 255, "DemoData", "", false, false, false, false, false},
      {"TCP:127.0.0.1:5000", QV_No_Err, 255, "TCP:127.0.0.1", "5000", false, false, false, false, false},
      {"tcp:127.0.0.1", QV_No_Err, 255, "tcp", "127.0.0.1", false, false, false, false, false},
      {"ARCHIVE:127.0.0.1:5000 20240101_000000;20240102_000000", QV_No_Err, 255, "ARCHIVE:127.0.0.1",
       "5000 20240101_000000;20240102_000000", false, false, false, false, false},
      {"/dev/ttyUSB0:abc", QV_No_Err, 255, "/dev/ttyUSB0", "abc", false, false, false, false, false},
      {"USERID=2 ZRA-1234", QV_No_Err, 2, "ZRA-1234", "", false, false, false, false, false},
      {"ZRA-1234 userid=3", QV_No_Err, 3, "ZRA-1234", "", false, false, false, false, false},
      {"ZRA-1234 USERID=7", QV_No_Err, 255, "ZRA-1234", "", false, false, false, false, false},
      {"ZRA-1234 USERID=300", QV_No_Err, 255, "ZRA-1234", "", false, false, false, false, false},
      {"ZRA-1234 USERID=", QV_No_Err, 255, "ZRA-1234", "", false, false, false, false, false},
      {"rec.txt loop_for_ever Wait_Interval", QV_No_Err, 255, "rec.txt", "", true, true, false, false, false},
      {"HOST:/meter-7:4000", QV_No_Err, 255, "meter-7", "4000", false, false, true, false, false},
      {"UYD:/10.0.0.9 LIBLOG", QV_No_Err, 255, "10.0.0.9", "", false, false, false, true, false},
      {"RawZRA:/127.0.0.1", QV_No_Err, 255, "127.0.0.1", "", false, false, false, false, true},
      {":abc", QV_Err_BadFormat, 255, "", "", false, false, false, false, false},
  };
  TSourceItem source(CreateMultiSource(), nullptr, true);
  for (const auto& c : cases) {
    uint8_t userId = 0;
    std::string port = "x", parameter = "x";
    EXPECT_EQ(source.SplitConnectionString(c.text, userId, port, parameter), c.result) << c.text;
    EXPECT_EQ(userId, c.userId) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
    EXPECT_EQ(parameter, c.parameter) << c.text;
    EXPECT_EQ(source.LoopForEver(), c.loop) << c.text;
    EXPECT_EQ(source.WaitInterval(), c.wait) << c.text;
    EXPECT_EQ(source.IsHostConnection(), c.host) << c.text;
    EXPECT_EQ(source.IsUYDConnection(), c.uyd) << c.text;
    EXPECT_EQ(source.IsRawZRA(), c.raw) << c.text;
  }
}

TEST(SourceConnectionString, OpenRefusals) {
  const std::pair<const char*, std::pair<TQV_ErrorCode, std::string>> cases[] = {
      {":abc", {QV_Err_BadFormat, "Invalid connection string: :abc"}},
      {"tcp:127.0.0.1:70000", {QV_Err_BadFormat, "Invalid TCP-Server address: tcp:127.0.0.1:70000"}},
      {"TCP:127.0.0.300:5000", {QV_Err_BadFormat, "Invalid TCP-Server address: TCP:127.0.0.300:5000"}},
      {"ARCHIVE:127.0.0.1:5000", {QV_Err_BadFormat, "TCP-Archive StartTime missing: ARCHIVE:127.0.0.1:5000"}},
      {"ARCHIVE:127.0.0.1:5000 2024-01-01",
       {QV_Err_BadFormat, "Invalid TCP-Archive StartTime: ARCHIVE:127.0.0.1:5000 2024-01-01"}},
      // Names looked up among the enumerated devices (this machine may have serial ports).
      {"tcp:127.0.0.1", {QV_DeviceNotFound, "tcp:127.0.0.1"}},
      {"demodata", {QV_DeviceNotFound, "demodata"}},
      {"127.0.0.1:70000", {QV_DeviceNotFound, "127.0.0.1:70000"}},
      {"/nonexistent/recording.txt", {QV_DeviceNotFound, "/nonexistent/recording.txt"}},
  };
  TSourceItem source(CreateMultiSource(), nullptr, true);
  for (const auto& [text, expected] : cases) {
    std::string connection = text;
    EXPECT_EQ(OpenSourceConnection(source, connection, false, false), expected.first) << text;
    if (expected.first == QV_DeviceNotFound)
      EXPECT_EQ(connection, LocalDeviceList()->Count() == 0 ? "No QV Devices found"
                                                             : "QV Device " + expected.second + " not found")
          << text;
    else
      EXPECT_EQ(connection, expected.second) << text;
    EXPECT_FALSE(source.HasDevice()) << text;
  }
}

// The rhythm check at class level: the counters are set as the report path leaves them at a
// time stamp, and the check's message is compared.
class RhythmCheck : public ::testing::Test {
 protected:
  TSourceItem source{CreateMultiSource(), nullptr, true};

  std::string CheckAt(int32_t timestampCode, int32_t header, uint32_t measurements, uint32_t ticks,
                      bool firstCheck = false) {
    auto& c = source.Check();
    c.FirstDataReceived = c.FirstTimestampReceived = true;
    c.FirstCheckFlag = firstCheck;
    c.ReportCode = timestampCode;
    c.PreviousCheckCode = header;
    c.DataHeader = header;
    c.LastIntervalCount = measurements;
    c.timestampCounter = ticks;
    std::string message;
    source.CheckDataPerSecondCounter(message, false);
    return message;
  }
};

TEST_F(RhythmCheck, HundredMillisecondTicks) {
  EXPECT_EQ(CheckAt(0x7016, 0x0300, 10, 0), "");
  EXPECT_EQ(CheckAt(0x7016, 0x0300, 9, 0), "Measurement missing: expected 10, found 9");
  EXPECT_EQ(CheckAt(0x7016, 0x0300, 11, 0), "Timestamp missing: expected 10, found 11");
  // 500 ms: five ticks per measurement.
  EXPECT_EQ(CheckAt(0x7016, 0x0800, 1, 5), "");
  EXPECT_EQ(CheckAt(0x7016, 0x0800, 1, 3), "Timestamp missing: 1 measurements, found after 300ms");
  EXPECT_EQ(CheckAt(0x7016, 0x0800, 0, 5), "Measurement missing: expected 1, found 0 after 500ms");
  EXPECT_EQ(CheckAt(0x7016, 0x0C00, 0, 120), "Measurement missing: expected 1, found 0 after 12s");
}

TEST_F(RhythmCheck, SecondTimestamps) {
  EXPECT_EQ(CheckAt(0x7015, 0x0900, 1, 0), "");
  EXPECT_EQ(CheckAt(0x7015, 0x0900, 0, 0), "Measurement missing: expected 1, found 0");
  EXPECT_EQ(CheckAt(0x7015, 0x0C00, 1, 3), "Timestamp missing: 1 measurements found after 3s");
  EXPECT_EQ(CheckAt(0x7015, 0x0C00, 1, 10), "");
}

TEST_F(RhythmCheck, FirstIntervalAfterResetOnlyResynchronises) {
  EXPECT_EQ(CheckAt(0x7016, 0x0300, 3, 0, /*firstCheck=*/true), "");
  EXPECT_FALSE(source.Check().FirstCheckFlag);
  EXPECT_EQ(CheckAt(0x7016, 0x0300, 3, 0), "Measurement missing: expected 10, found 3");
}

TEST_F(RhythmCheck, NoCheckWithoutHeaderOrUnknownRate) {
  EXPECT_EQ(CheckAt(0x7016, 0x10000, 3, 0), "");
  EXPECT_EQ(CheckAt(0x7016, 0x0E00, 3, 0), "");  // rate field 14 names no rate
  source.ResetTimestampDataCounter();
  std::string message;
  source.CheckDataPerSecondCounter(message, true);
  EXPECT_EQ(message, "");
}

TEST_F(RhythmCheck, PrefixForTheTextRoad) {
  auto& c = source.Check();
  c.FirstDataReceived = c.FirstTimestampReceived = true;
  c.FirstCheckFlag = false;
  c.ReportCode = 0x7015;
  c.DataHeader = 0x0900;
  c.LastIntervalCount = 2;
  std::string message;
  source.CheckDataPerSecondCounter(message, true);
  EXPECT_EQ(message, "7F22: Timestamp missing: expected 1, found 2");
}

}  // namespace
}  // namespace qv

#include "devices/QV_Report.h"
#include "devices/TestDevice.h"
#include "TestSupport.h"

namespace qv {
namespace {

// A simulator-format message report: start mark, code, length, payload.
std::string DemoMessage(uint16_t code, const std::string& text) {
  std::string r("\xFB\xFB\xFB\xFC", 4);
  r.push_back(static_cast<char>(code >> 8));
  r.push_back(static_cast<char>(code & 0xFF));
  r.push_back(static_cast<char>(text.size()));
  return r + text;
}

class TooManyUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = std::make_unique<test::TTestDevice>(TQV_DeviceKind::QV_Simul, TQV_PeerType::unknown, false);
    d->SetDemoData(true);
    std::string error;
    d->OpenPort(error);
    device = d.get();
    source.SetActualDevice(std::move(d), true);
  }
  TSourceItem source{CreateMultiSource(), nullptr, true};
  test::TTestDevice* device = nullptr;
};

TEST_F(TooManyUsers, RefusalInAnyLetterCase) {
  device->Push(DemoMessage(0x7FFA, "Too Many USERS connected"));
  std::string error;
  EXPECT_EQ(source.CheckTooManyUsers(error), QV_TooManyUser);
  EXPECT_EQ(error, "7FFA: Too Many USERS connected");
}

TEST_F(TooManyUsers, RequestedUserIdNamesTheUser) {
  device->SetUserID(2);
  device->Push(DemoMessage(0x7FFA, "too many users"));
  std::string error;
  EXPECT_EQ(source.CheckTooManyUsers(error), QV_TooManyUser);
  EXPECT_EQ(error, "7FFA: UserID 2 already in use");
}

TEST_F(TooManyUsers, KeptTextGoesToTheTextRoadOnceInstead) {
  device->Push(DemoMessage(0x7100, "hello"));
  std::string error;
  ASSERT_EQ(source.CheckTooManyUsers(error), QV_No_Err);
  std::string line;
  int64_t time = 0;
  ASSERT_EQ(source.GetReport(line, time), QV_No_Err);
  EXPECT_EQ(line.rfind("7100", 0), 0u) << line;
  ASSERT_EQ(source.GetReport(line, time), QV_No_Err);
  EXPECT_EQ(line, "");
  TGetReportItemStruct order;
  source.GetReportStruct(order);  // the saved record was dropped for the text
  EXPECT_EQ(order.Report.GetKind(), TQV_ValueKind::None);
}

// The report path with a ColdFire USB instrument that the test feeds frame by frame.
class ColdfireSource : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = std::make_unique<test::TTestDevice>(TQV_DeviceKind::QV_CDC, TQV_PeerType::Coldfire, false);
    std::string error;
    d->OpenPort(error);
    device = d.get();
    source.SetActualDevice(std::move(d), true);
  }
  // Pulls until a line comes (a frame may take more than one pull).
  std::string NextLine() {
    std::string line;
    int64_t time = 0;
    for (int i = 0; i < 10 && line.empty(); ++i) EXPECT_EQ(source.GetReport(line, time), QV_No_Err) << line;
    return line;
  }
  TSourceItem source{CreateMultiSource(), nullptr, true};
  test::TTestDevice* device = nullptr;
};

TEST_F(ColdfireSource, EmptyPullKeepsTheChannelCount) {
  std::string data("\x09\x00", 2);
  for (int channel = 0; channel < 3; ++channel) data += std::string("\x01\x00\x00\x00\x00\x00\x10", 7);
  device->Push(BuildFrame(data));
  const std::string line = NextLine();
  ASSERT_EQ(line.rfind("0900;", 0), 0u) << line;
  const int32_t channels = device->GetChannelCount();
  EXPECT_EQ(channels, static_cast<int32_t>(std::count(line.begin(), line.end(), ';')));
  EXPECT_GT(channels, 0);

  std::string empty;
  int64_t time = 0;
  ASSERT_EQ(source.GetReport(empty, time), QV_No_Err);
  ASSERT_EQ(empty, "");
  EXPECT_EQ(device->GetChannelCount(), channels);
}

// An error record carries no values: it must not count the instrument's channels as zero.
TEST_F(ColdfireSource, ErrorRecordKeepsTheChannelCount) {
  std::string data("\x09\x00", 2);
  for (int channel = 0; channel < 3; ++channel) data += std::string("\x01\x00\x00\x00\x00\x00\x10", 7);
  device->Push(BuildFrame(data));
  TGetReportItemStruct order;
  for (int i = 0; i < 10 && order.Report.GetKind() == TQV_ValueKind::None; ++i) source.GetReportStruct(order);
  ASSERT_NE(order.Report.GetKind(), TQV_ValueKind::None);
  ASSERT_NE(order.Report.GetKind(), TQV_ValueKind::Error) << order.Report.GetErrorText();
  const int32_t channels = device->GetChannelCount();
  EXPECT_EQ(channels, 3);

  // The instrument came back after a lost connection: the source keeps it and says so.
  device->SetLastError(QV_Err_Reconnected, "reconnected");
  TGetReportItemStruct failed;
  source.GetReportStruct(failed);
  ASSERT_EQ(failed.Report.GetKind(), TQV_ValueKind::Error);
  EXPECT_EQ(failed.Report.ErrorCode, QV_Err_Reconnected);
  EXPECT_TRUE(source.HasDevice());
  EXPECT_EQ(device->GetChannelCount(), channels);
}

// A fetch reports what it took from the device with its code, on both roads: the text of a
// hardware fault is the fault's, not a later error's set right after the take; and the error
// answers of an earlier connection do not hide the same first error of the next one.
TEST(SourceDeviceErrors, ReportedWithTheirOwnTextAndNewPerConnection) {
  for (const bool record : {false, true}) {
    SCOPED_TRACE(record ? "records" : "texts");
    TSourceItem source(CreateMultiSource(), nullptr, true);
    auto pull = [&](std::string& text) -> TQV_ErrorCode {
      if (record) {
        TGetReportItemStruct order;
        source.GetReportStruct(order);
        text = order.Report.GetKind() == TQV_ValueKind::Error ? order.Report.GetErrorText() : "";
        if (order.Report.GetKind() != TQV_ValueKind::Error) return QV_No_Err;
        return order.Report.ErrorCode;
      }
      int64_t time = 0;
      return source.GetReport(text, time);
    };
    auto install = [&] {
      auto d = std::make_unique<test::TTestDevice>(TQV_DeviceKind::QV_CDC, TQV_PeerType::ESP, false);
      std::string error;
      d->OpenPort(error);
      test::TTestDevice* device = d.get();
      source.SetActualDevice(std::move(d), true);
      return device;
    };
    std::string text;
    test::TTestDevice* device = install();
    device->SetLastError(QV_Err_Reconnected, "Data lost! Data transfer restarted");
    EXPECT_EQ(pull(text), QV_Err_Reconnected);
    EXPECT_EQ(text, "Data lost! Data transfer restarted");
    device = install();  // a new connection whose first error reads the same
    device->SetLastError(QV_Err_Reconnected, "Data lost! Data transfer restarted");
    EXPECT_EQ(pull(text), QV_Err_Reconnected);
    EXPECT_EQ(text, "Data lost! Data transfer restarted");

    device->SetLastError(QV_HardwareFault, "Instrument fault");
    device->OnErrorCleared = [](test::TTestDevice& d) { d.SetLastError(QV_Err_Disconnected, "later error"); };
    EXPECT_EQ(pull(text), QV_HardwareFault);
    EXPECT_EQ(text, "Instrument fault Connection closed");
    EXPECT_FALSE(source.HasDevice());
  }
}

// In tools mode the application fetches only tools data: held commands and a calibration block
// held behind them go out from there, one per fetch and in order, and each refusal is the
// result of the tools fetch that sent it.
TEST(SourceToolsMode, HeldCommandsAndCalibrationBlocksGoOutFromTheToolsFetch) {
  TSourceItem source(CreateMultiSource(), nullptr, true);
  auto d = std::make_unique<test::TTestDevice>(TQV_DeviceKind::QV_Remote, TQV_PeerType::ESP, false);
  std::string text;
  d->OpenPort(text);
  d->SetTools(true);
  test::TTestDevice& device = *d;
  source.SetActualDevice(std::move(d), true);
  TQV_ReportDevice& report = *source.ActualDevice();
  for (int i = 0; i < 2; ++i) {
    std::string cmd("\x0F", 1);
    ASSERT_EQ(report.SendCommand(cmd), QV_No_Err);
  }
  int writes = 0;
  device.OnWrite = [&](test::TTestDevice& dev) {
    if (++writes == 2) return true;
    dev.SetLastError(QV_WriteError, "refused " + std::to_string(writes));
    return false;
  };
  TQV_CallError error;
  EXPECT_EQ(report.WriteInOrder("LPW data", {std::string("\x85\x25\x62\x01", 4)}, error), 1u) << error.Text;
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(source.GetToolsData(text), QV_WriteError);
  EXPECT_EQ(text, "refused 1");
  EXPECT_EQ(source.GetToolsData(text), QV_No_Err);
  EXPECT_EQ(source.GetToolsData(text), QV_WriteError);
  EXPECT_EQ(text, "refused 3; LPW data not written: block 1 of 1 failed");
  EXPECT_EQ(source.GetPendingCmdsCount(), 0);
  device.PushTools(std::string("\x12", 1));
  EXPECT_EQ(source.GetToolsData(text), QV_No_Err);
  EXPECT_EQ(text, "12");
}

// A fetch that raises: the record order hands back an Error record and the log names the
// order's table entry.
TEST(ReportExceptions, ExceptionOfARecordFetch) {
  test::TTempDir dir("qv_orders");
  ASSERT_TRUE(dir.Ok());
  const int id = CreateMultiSource();
  TSourceItem* source = GetSource(id);
  ASSERT_NE(source, nullptr);
  std::string error;
  source->SetOutputPath(error, dir.Path());
  ASSERT_EQ(error, "");
  ASSERT_EQ(source->SetDebugLogFile(true, "orders", false), "");
  auto d = std::make_unique<test::TTestDevice>(TQV_DeviceKind::QV_Simul, TQV_PeerType::unknown, false);
  d->SetDemoData(true);
  d->OpenPort(error);
  d->OnEmptyRing = [](test::TTestDevice&) { throw std::runtime_error("ring broke"); };
  source->SetActualDevice(std::move(d), true);

  TQV_ReportStruct record;
  GetReportStructOrder(id, record);
  EXPECT_EQ(record.GetKind(), TQV_ValueKind::Error);
  EXPECT_EQ(record.ErrorCode, QV_Err_Exception);
  EXPECT_EQ(record.GetErrorText(), "ring broke");

  source->CloseConnection();
  source->SetDebugLogFile(false, "", false);
  const std::string log = test::ReadFile(dir.File("QV_DLL_LOG_orders.txt"));
  EXPECT_NE(log.find("Multi_GetReportStruct Exception bei GetReportStruct: i=1, count=1"), std::string::npos) << log;
}

// The instrument's version text heads the logs once it came; opening the stream log or changing
// the device touches only the stream log's column line.
TEST_F(TooManyUsers, VersionTextStaysAtTheHeadOfTheLogs) {
  device->Push(DemoMessage(0x7001, "VERSION ZRA: test 1.0"));
  std::string line;
  int64_t time = 0;
  ASSERT_EQ(source.GetReport(line, time), QV_No_Err);
  ASSERT_EQ(line.rfind("7001", 0), 0u) << line;
  ASSERT_EQ(GetLogHeader(source.MainLogger()).at(0), line);
  test::TTempDir dir("qv_headers");
  ASSERT_TRUE(dir.Ok());
  std::string error;
  source.SetOutputPath(error, dir.Path());
  EXPECT_EQ(source.SetStreamLogFile(true, "h", false), "");
  auto esp = std::make_unique<test::TTestDevice>(TQV_DeviceKind::QV_CDC, TQV_PeerType::ESP, false);
  source.SetActualDevice(std::move(esp), true);
  device = nullptr;
  EXPECT_EQ(GetLogHeader(source.MainLogger()), (std::vector<std::string>{line, ""}));
  EXPECT_EQ(GetLogHeader(source.StreamLogger()),
            (std::vector<std::string>{line, "", "Magic    t  c  FPGA  Flags   Chk U S Ptr   Values"}));
  source.SetStreamLogFile(false, "", false);
}

// Texts that reach the application name the exception's class as it reads in the source code.
TEST(ReportExceptions, ExceptionTextsNameTheClassReadably) {
  TSourceItem source(CreateMultiSource(), nullptr, true);
  auto d = std::make_unique<test::TTestDevice>(TQV_DeviceKind::QV_Simul, TQV_PeerType::unknown, false);
  d->SetDemoData(true);
  std::string error;
  d->OpenPort(error);
  d->OnEmptyRing = [](test::TTestDevice&) { throw std::runtime_error("ring broke"); };
  source.SetActualDevice(std::move(d), true);
  std::string line;
  int64_t time = 0;
  EXPECT_EQ(source.GetReport(line, time), QV_Err_Exception);
  EXPECT_EQ(line, "ProcessString failed: EXCEP(std::runtime_error) ring broke");
  source.CloseConnection();
}

TEST_F(TooManyUsers, SilentInstrumentIsNoRefusal) {
  std::string error;
  EXPECT_EQ(source.CheckTooManyUsers(error), QV_No_Err);
  EXPECT_TRUE(source.HasDevice());
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Parts of a packed block that the previous device sent are never delivered as the new
// device's reports.
TEST(SourceDeviceChange, PendingPackedPartsGoWithTheDevice) {
  TSourceItem source(CreateMultiSource(), nullptr, true);
  auto first = std::make_unique<test::TTestDevice>(TQV_DeviceKind::QV_Simul, TQV_PeerType::unknown, false);
  first->SetDemoData(true);
  source.SetActualDevice(std::move(first), true);
  auto& check = source.Check();
  check.PackedBlock = std::string(21, '\x11');
  check.PartsLeft = 3;
  check.PartLength = 7;
  check.FromPackedBlock = true;
  auto second = std::make_unique<test::TTestDevice>(TQV_DeviceKind::QV_Simul, TQV_PeerType::unknown, false);
  second->SetDemoData(true);
  std::string error;
  second->OpenPort(error);
  source.SetActualDevice(std::move(second), true);
  EXPECT_EQ(check.PartsLeft, 0);
  EXPECT_TRUE(check.PackedBlock.empty());
  std::string line;
  int64_t time = 0;
  EXPECT_EQ(source.GetReport(line, time), QV_No_Err);
  EXPECT_EQ(line, "");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A device that closed itself with a fatal error right after the source kept a report: the fetch
// that follows delivers the kept report, the one after it the error (and the source is closed).
// Both fetches, the text one and the record one, on either road of the record fetch.
class KeptReportBeforeTheClose : public ::testing::TestWithParam<bool> {
 protected:
  bool Record() const { return GetParam(); }
  // A ColdFire USB instrument: the record fetch takes the text road.
  test::TTestDevice& UseColdfire() { return Use(TQV_DeviceKind::QV_CDC, TQV_PeerType::Coldfire); }
  // The simulator: the record fetch takes the record road.
  test::TTestDevice& UseSimulator() {
    test::TTestDevice& d = Use(TQV_DeviceKind::QV_Simul, TQV_PeerType::unknown);
    d.SetDemoData(true);
    return d;
  }
  // The instrument went away: its port is closed and its fatal error waits to be handed on.
  void CloseItself() {
    device->SetOpened(false);
    device->SetLastError(QV_Err_Disconnected, "data connection closed");
    ASSERT_FALSE(device->IsConnected());
  }
  // One fetch: its code and its line (text), or the record's error code and text, or its line
  // (a message's text readable); an empty text for an empty answer.
  TQV_ErrorCode Fetch(std::string& text) {
    text.clear();
    if (!Record()) {
      int64_t time = 0;
      return source.GetReport(text, time);
    }
    TGetReportItemStruct order;
    source.GetReportStruct(order);
    const TQV_ReportStruct& r = order.Report;
    if (r.GetKind() == TQV_ValueKind::Error) {
      text = r.GetErrorText();
      return r.ErrorCode;
    }
    if (r.GetKind() == TQV_ValueKind::Message) {
      // Its text as it reads, behind the code.
      char code[8];
      std::snprintf(code, sizeof code, "%04X; ", static_cast<unsigned>(r.GetReportCode()));
      text = code + r.GetDataString();
    } else if (r.GetKind() != TQV_ValueKind::None) {
      text = r.ToText(source.FormatSettings());
    }
    return QV_No_Err;
  }
  // The error comes once, then the source has no device.
  void ExpectTheCloseLast() {
    std::string text;
    EXPECT_EQ(Fetch(text), QV_Err_Disconnected);
    EXPECT_EQ(text, "No connection to device. Port closed");
    EXPECT_FALSE(source.HasDevice());
    EXPECT_EQ(Fetch(text), QV_No_Err);
    EXPECT_EQ(text, "");
  }

  // The opening's check pulls the instrument's answer (a 0x7100 message) and keeps it; then the
  // instrument goes away.
  void ExpectTheAnswerBeforeTheClose() {
    std::string error;
    ASSERT_EQ(source.CheckTooManyUsers(error), QV_No_Err);
    ASSERT_NO_FATAL_FAILURE(CloseItself());
    std::string text;
    EXPECT_EQ(Fetch(text), QV_No_Err) << text;
    EXPECT_EQ(text.rfind("7100", 0), 0u) << text;
    ExpectTheCloseLast();
  }

  test::TTestDevice& Use(TQV_DeviceKind kind, TQV_PeerType peer) {
    auto d = std::make_unique<test::TTestDevice>(kind, peer, false);
    std::string error;
    d->OpenPort(error);
    device = d.get();
    source.SetActualDevice(std::move(d), true);
    return *device;
  }

  TSourceItem source{CreateMultiSource(), nullptr, true};
  test::TTestDevice* device = nullptr;
};

// The parts of a packed block not yet delivered.
TEST_P(KeptReportBeforeTheClose, ThePartsOfAPackedBlock) {
  UseColdfire();
  auto& c = source.Check();
  // As the header rules leave a block of four parts of one value once its first part went
  // (the text road drops a part when it delivers the next one, the record road when it takes it).
  const std::string part("\x01\x00\x00\x00\x00\x00\x10", 7);
  c.PackedBlock = part + part + part + part;
  if (Record()) c.PackedBlock.erase(0, 7);
  c.PartLength = 7;
  c.PartsLeft = 3;
  c.FromPackedBlock = true;
  c.ReportCode = 0x8900;
  c.DataHeader = 0x0900;
  ASSERT_NO_FATAL_FAILURE(CloseItself());
  for (int i = 0; i < 3; ++i) {
    std::string text;
    EXPECT_EQ(Fetch(text), QV_No_Err) << text;
    EXPECT_EQ(text.rfind("0900;", 0), 0u) << i << ": " << text;
  }
  ExpectTheCloseLast();
}

// The missing-data message a time stamp left.
TEST_P(KeptReportBeforeTheClose, TheMessageOfATimeStamp) {
  UseSimulator();
  auto& c = source.Check();
  // Measurements at one a second, and none since the last time stamp.
  c.FirstDataReceived = c.FirstTimestampReceived = true;
  c.FirstCheckFlag = false;
  c.PreviousCheckCode = c.DataHeader = 0x0900;
  device->Push(DemoMessage(0x7015, std::string("\x00\x00\x00\x01", 4)));
  std::string text;
  ASSERT_EQ(Fetch(text), QV_No_Err);
  ASSERT_EQ(text.rfind("7015", 0), 0u) << text;
  ASSERT_NE(source.KeptText(), "");
  ASSERT_NO_FATAL_FAILURE(CloseItself());
  EXPECT_EQ(Fetch(text), QV_No_Err) << text;
  EXPECT_NE(text.find("Measurement missing"), std::string::npos) << text;
  ExpectTheCloseLast();
}

// The answer an opening pulled to check for a refusal is kept for the first fetch.
// An ESP instrument: the record fetch takes the record road, and the answer is kept as a record
// for it and as a text for the text fetch.
TEST_P(KeptReportBeforeTheClose, TheAnswerOfAnOpening) {
  Use(TQV_DeviceKind::QV_CDC, TQV_PeerType::ESP);
  TQV_BinReport answer = TQV_BinReport::MakeMessage("hello");
  answer.Code = 0x7100;
  device->Push(answer.ToBytes());
  ExpectTheAnswerBeforeTheClose();
}

// The same on a ColdFire USB instrument (in demo mode: one pull, one report): the answer is kept
// as the report itself, which both fetches take on the text road.
TEST_P(KeptReportBeforeTheClose, TheAnswerOfAnOpeningAsAReport) {
  UseColdfire().SetDemoData(true);
  device->Push(DemoMessage(0x7100, "hello"));
  ExpectTheAnswerBeforeTheClose();
}

// The time stamp an ESP instrument below firmware 1.14 closes a 100 ms period with is made
// from the measurement and held back behind it.
TEST_P(KeptReportBeforeTheClose, TheTimeStampBehindAMeasurement) {
  Use(TQV_DeviceKind::QV_CDC, TQV_PeerType::ESP);
  source.SetSend7016(true);  // every time stamp is delivered
  TQV_BinReport version = TQV_BinReport::MakeMessage("ZRA2 / 2A 2 / FW: ZRA2-1.12 240826 / HW: 3.1 / IP: 0100A8C0");
  version.Code = 0x7001;
  device->Push(version.ToBytes());
  for (const uint16_t fpga : {89, 99}) {
    TQV_BinReport m;
    std::memcpy(m.Magic, "ZRA2", 4);
    m.Type = 0x03;  // a measurement over 10 ms
    m.Code = fpga;
    m.CounterOrFlags = 70;
    const double value = fpga;
    std::memcpy(m.Values, &value, sizeof value);
    m.ValueCount = 1;
    device->Push(m.ToBytes());
  }
  std::string text;
  ASSERT_EQ(Fetch(text), QV_No_Err);
  ASSERT_EQ(text.rfind("7001", 0), 0u) << text;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Fetch(text), QV_No_Err);
    ASSERT_NE(text, "") << i;
    ASSERT_NE(text.rfind("7016", 0), 0u) << i << ": " << text;
  }
  ASSERT_NO_FATAL_FAILURE(CloseItself());
  EXPECT_EQ(Fetch(text), QV_No_Err) << text;
  EXPECT_EQ(text.rfind("7016", 0), 0u) << text;
  ExpectTheCloseLast();
}

INSTANTIATE_TEST_SUITE_P(Fetches, KeptReportBeforeTheClose, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Record" : "Text"; });

// Only an error answer repeated whole, its error and its text, is dropped: the same text under
// another error is news (a USB instrument found gone says so in the words of the failed read
// before it).
class RepeatedErrorAnswers : public KeptReportBeforeTheClose {};

TEST_P(RepeatedErrorAnswers, AreDroppedOnlyWhenTheErrorRepeatsWithItsText) {
  Use(TQV_DeviceKind::QV_CDC, TQV_PeerType::ESP);
  const std::string gone = "HidLib: (6)=No such device or address";
  const std::pair<TQV_ErrorCode, TQV_ErrorCode> steps[] = {
      {QV_System_Err, QV_System_Err}, {QV_System_Err, QV_No_Err},
      {QV_Err_Reconnected, QV_Err_Reconnected}, {QV_Err_Reconnected, QV_No_Err}};
  for (const auto& [set, fetched] : steps) {
    device->SetLastError(set, gone);
    std::string text;
    EXPECT_EQ(Fetch(text), fetched) << GetErrorName(set);
    EXPECT_EQ(text, fetched == QV_No_Err ? "" : gone) << GetErrorName(set);
  }
}

INSTANTIATE_TEST_SUITE_P(Fetches, RepeatedErrorAnswers, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Record" : "Text"; });

}  // namespace
}  // namespace qv
