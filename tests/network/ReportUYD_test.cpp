/*
 * Checks reading report records through the report device built on an opened UYD device, with
 * records queued in the library double. Each fetch turns one library record or one library error
 * into a report structure: phase and double values carry the device's current report header,
 * malformed records and library failures become error records, and an empty read gives a record of
 * no kind. A saved report and a held command are each served by a fetch in place of a read. The
 * first device time is written once to the main log, while each record's text goes to the next
 * logger.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "TestSupport.h"
#include "UYDTestSupport.h"
#include "core/LogUnit.h"
#include "devices/QV_Report.h"
#include "network/QV_UYD_Device.h"

namespace qv {
namespace {

using test::QvmDoubles;
using test::QvmPhases;
using test::TUYDDoubleTest;
using K = TQV_ValueKind;

class UYDReader : public TUYDDoubleTest {
 protected:
  void Open(int logger = 0) {
    const QvmConfig job = Config(4, 3, 100);
    Double->SetJobConfig(&job);
    Device = std::make_unique<TQV_UYDDevice>(logger, 0, nullptr, true, "127.0.0.2", false);
    Device->SetPing([](const std::string&, uint32_t, std::string&) { return true; });
    Device->SetSleeper([](uint32_t) {});
    std::string text;
    ASSERT_TRUE(Device->OpenPort(text)) << text;
    // The report device wraps the opened device, so OpenPort must have succeeded first.
    Report = std::make_unique<TQV_ReportDevice>(*Device);
  }
  void TearDown() override {
    // The report goes first because it was built on *Device, and both go before the base class
    // unloads the library.
    Report.reset();
    Device.reset();
    TUYDDoubleTest::TearDown();
  }
  TQV_ReportStruct Fetch(const QvmDataRecord& queued) {
    Double->QueueData(&queued);
    return Fetch();
  }
  TQV_ReportStruct Fetch() {
    TQV_ReportStruct rec;
    Report->GetReportStruct(rec);
    return rec;
  }

  std::unique_ptr<TQV_UYDDevice> Device;
  std::unique_ptr<TQV_ReportDevice> Report;
};

TEST_F(UYDReader, PhaseAndDoubleRecordsTakeTheDevicesHeader) {
  Open();
  // Each pair is a whole part and a fraction; the negative pair checks that the sign survives in
  // both parts.
  const auto phases = Fetch(QvmPhases(5000, {{1, 0.25}, {-2, -0.5}, {3, 0}, {4, 0.75}}));
  ASSERT_EQ(phases.GetKind(), K::Phase);
  EXPECT_EQ(phases.GetReportCode(), 0x3600);
  ASSERT_EQ(phases.GetValueCount(), 4);
  EXPECT_EQ(phases.GetPhases()[1].Whole, -2);
  EXPECT_EQ(phases.GetPhases()[1].Fraction, -0.5);
  EXPECT_EQ(phases.GetPhases()[3].Fraction, 0.75);
  EXPECT_EQ(phases.TimeMs, 5000);
  // The report device keeps the last record's time as its device time.
  EXPECT_EQ(Report->GetDeviceMs(), 5000);

  const auto doubles = Fetch(QvmDoubles(5100, {1, 2, 3, 4, 5, 6, 7, 8.5}));
  ASSERT_EQ(doubles.GetKind(), K::Double);
  EXPECT_EQ(doubles.GetReportCode(), 0x3600);
  ASSERT_EQ(doubles.GetValueCount(), 8);
  EXPECT_EQ(doubles.GetDoubles()[7], 8.5);
}

TEST_F(UYDReader, RecordsAreReadOnlyWithinTheirValueBytes) {
  Open();
  struct Case {
    int32_t count;
    int32_t size;
    K kind;
    int values;
    std::string error;
  };
  // Phases take 16 bytes and doubles 8, and 4 phases or 8 doubles fill the value bytes, so larger
  // counts are cut to those; a count of zero gives an empty record, while a negative count, a size
  // such as 12, or a non-zero count with size 0 gives a bad-format error naming both numbers.
  const Case cases[] = {
      {10, 16, K::Phase, 4, ""},
      {100, 8, K::Double, 8, ""},
      {0, 16, K::None, 0, ""},
      {0, 8, K::None, 0, ""},
      {0, 0, K::None, 0, ""},
      {-1, 8, K::Error, 0, "Invalid UYD data record: count=-1, size=8"},
      {4, 12, K::Error, 0, "Invalid UYD data record: count=4, size=12"},
      {2, 0, K::Error, 0, "Invalid UYD data record: count=2, size=0"},
  };
  for (const auto& c : cases) {
    QvmDataRecord r{};
    r.time_ms = 1;
    r.value_count = c.count;
    r.value_size = c.size;
    // The doubles 1 to 8 are written for every case, so a double record cut to eight values ends
    // with 8.0.
    for (size_t i = 0; i < 8; ++i) {
      const double v = static_cast<double>(i + 1);
      std::memcpy(r.values + 8 * i, &v, 8);
    }
    const auto rec = Fetch(r);
    EXPECT_EQ(rec.GetKind(), c.kind) << c.count << "x" << c.size;
    if (c.kind == K::Error) {
      EXPECT_EQ(rec.GetErrorCode(), QV_Err_BadFormat);
      EXPECT_EQ(rec.GetErrorText(), c.error);
    } else if (c.kind != K::None) {
      EXPECT_EQ(rec.GetValueCount(), c.values) << c.count << "x" << c.size;
    }
    if (c.kind == K::Double) {
      EXPECT_EQ(rec.GetDoubles()[7], 8.0);
    }
  }
}

TEST_F(UYDReader, LibraryErrorsBecomeErrorRecords) {
  Open();
  Double->SetText("error", "data lost on the network");
  Double->SetStatus("get_data", EcDataLoss);
  auto rec = Fetch();
  ASSERT_EQ(rec.GetKind(), K::Error);
  // Data loss maps to the interrupted-transfer code, and the error record carries the library's
  // text.
  EXPECT_EQ(rec.GetErrorCode(), QV_Err_DataTransferInterrupted);
  EXPECT_STREQ(rec.GetErrorText().c_str(), "data lost on the network");
  EXPECT_EQ(Device->GetLastError(), QV_No_Err);  // taken by the reader

  // The library's full buffer is the application's buffer overflow.
  Double->SetStatus("get_data", EcBufferTooSmall);
  rec = Fetch();
  EXPECT_EQ(rec.GetErrorCode(), QV_Err_ReceiveBufferOverflow);

  // With status 0 and nothing queued the read yields no values, which the reader turns into a
  // record of no kind.
  Double->SetStatus("get_data", 0);
  EXPECT_EQ(Fetch().GetKind(), K::None);
}

TEST_F(UYDReader, SavedReportGoesFirst) {
  Open();
  TQV_ReportStruct saved;
  saved.SetMessage(0x7001, "kept answer");
  // The saved report is answered by the next fetch without touching the library; the queued record
  // waits for the fetch after.
  Report->SaveReport(saved);
  const QvmDataRecord r = QvmDoubles(1, {1});
  Double->QueueData(&r);
  auto rec = Fetch();
  EXPECT_EQ(rec.GetReportCode(), 0x7001);
  EXPECT_EQ(Double->Count("get_data"), 0);
  rec = Fetch();
  EXPECT_EQ(rec.GetKind(), K::Double);
}

TEST_F(UYDReader, HeldCommandGoesOutBetweenReadsAndChangesTheCode) {
  Open();
  const QvmDataRecord r = QvmDoubles(1, {1});
  // Every read returns this same record, so the sequence of fetches never runs dry.
  Double->SetRepeatData(&r);
  std::string command = "\x22";
  // SendCommand only holds the command; it goes out on a later fetch.
  EXPECT_EQ(Report->SendCommand(command), QV_No_Err);
  EXPECT_EQ(Double->Count("set_connection_config"), 0);  // never written at once
  // The first fetch after SendCommand still reads data with the old header; the command step comes
  // with the next one.
  EXPECT_EQ(Fetch().GetReportCode(), 0x3600);
  EXPECT_EQ(Fetch().GetKind(), K::None);  // the command step
  EXPECT_EQ(Double->Count("set_connection_config"), 1);
  EXPECT_EQ(Fetch().GetReportCode(), 0x3200);

  command = "\x01";
  Report->SendCommand(command);
  // This fetch reads data; the next is the command step, which for an ignored command yields an
  // error record instead of an empty one.
  Fetch();
  const auto ignored = Fetch();
  ASSERT_EQ(ignored.GetKind(), K::Error);
  EXPECT_EQ(ignored.GetErrorCode(), QV_CmdIgnored);
  EXPECT_EQ(ignored.GetErrorText(), "Command ignored");
}

TEST_F(UYDReader, FirstDeviceTimeIsLoggedOnce) {
  const test::TTempDir dir("qv_uydlog");
  ASSERT_TRUE(dir.Ok());
  // Record texts go to the logger right after the one the device is given, hence the check that
  // the two are adjacent.
  const int main = AddLogger();
  const int stream = AddLogger();
  ASSERT_EQ(stream, main + 1);
  SetLogFileName(main, dir.File("main.log"), false);
  SetLogFileName(stream, dir.File("stream.log"), false);
  Open(main);
  const QvmDataRecord first = QvmDoubles(1234567, {1});
  const QvmDataRecord second = QvmDoubles(1234667, {2});
  Fetch(first);
  Fetch(second);
  // Both are freed before the log file names are cleared, so all their logging has reached the
  // files when they are read.
  Report.reset();
  Device.reset();
  SetLogFileName(main, "", false);
  SetLogFileName(stream, "", false);
  const std::string log = test::ReadFile(dir.File("main.log"));
  // The first device time, grouped in thousands by dots; the second record must not log it again.
  const std::string line = ".UYDGetReportStruct set first FDeviceMs=1.234.567";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos);
  // The stream log shows the second record: time, second header, count, size and the value's bytes
  // in hex.
  EXPECT_NE(test::ReadFile(dir.File("stream.log")).find("1234667, 0, 1, 8 (1): 0000000000000040"), std::string::npos);
}

}  // namespace
}  // namespace qv
