// Faults of a source's report recording and of the replay of recordings, driven through the
// exports as an application calls them: a recording on a full disk, the decimal separator
// changed during record fetches, and the library's own error lines replayed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "PlantedFiles.h"
#include "TestSupport.h"
#include "api/MultiSource.h"
#include "core/CommonUtils.h"
#include "core/PrivateMount.h"
#include "core/QV_CommonTypes.h"
#include "qv_multisource.h"

namespace qv {
namespace {

using test::ReadFile;

// A report-line recording: a time stamp, then `count` measurements of four channels, each
// line about 110 bytes, with "." as the decimal separator.
std::string MeasurementRecording(int count) {
  std::string s = "7015; 1\r\n";
  for (int i = 0; i < count; ++i) {
    std::string line = "0000";
    for (int ch = 0; ch < 4; ++ch) {
      std::string value = std::to_string(i) + "." + std::to_string(10000 + ch);
      line += ";" + std::string(26 - value.size(), ' ') + value;
    }
    s += line + "\r\n";
  }
  return s;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

int32_t Open(int32_t id, const std::string& connection, std::string* error = nullptr) {
  char buffer[QV_TEXT_BUFFER_SIZE] = {};
  connection.copy(buffer, sizeof buffer - 1);
  const int32_t r = Multi_OpenConnection(id, buffer, 0);
  if (error) *error = buffer;
  return r;
}

// A full disk used to stop the recording in the middle of a line while every fetch went on
// answering 1: the application recorded nothing and did not know.
TEST(SourceRecording, FullDiskIsReportedByTheNextFetchAndNothingIsLost) {
  const test::TTempDir scratch("qv_full");
  ASSERT_TRUE(scratch.Ok());
  const std::string source = scratch.File("replay_QV_ReportData.txt");
  const std::string content = MeasurementRecording(200);
  WriteFile(source, content);
  const std::string out = scratch.File("out");
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);

  const auto result = test::RunInPrivateMountNamespace([&]() -> std::string {
    if (!test::MountTmpfs(out, 1)) return "mounting a tmpfs failed";
    const int32_t id = CreateMultiSource();
    if (Multi_SetOutputPath(id, out.c_str()) != nullptr) return "output path refused";
    std::string error;
    if (Open(id, source, &error) != QV_Result_Ok) return "open: " + error;
    if (Multi_StartSaveReportData(id, "full") != QV_Result_Ok) return "recording did not start";
    int delivered = 0, failures = 0;
    std::string failure;
    for (int polls = 0; polls < 1000; ++polls) {
      TQV_ReportStruct record;
      const int32_t r = Multi_GetReportStruct(id, &record);
      if (r == QV_Result_NotConnected) break;  // the end of the replay
      if (r == QV_Result_Exception) {
        ++failures;
        failure = record.GetErrorText();
      } else if (r != QV_Result_Ok) {
        return "fetch answered " + std::to_string(r) + ": " + record.GetErrorText();
      } else if (record.GetKind() != TQV_ValueKind::None) {
        ++delivered;
      }
    }
    if (failures != 1) return "write failures reported: " + std::to_string(failures);
    if (failure.find("No space left on device") == std::string::npos) return "failure text: " + failure;
    if (delivered != 201) return "reports delivered: " + std::to_string(delivered) + " of 201";
    // The recording stops after its last whole line, so that it still replays.
    const size_t name = failure.find(out + "/");
    const std::string recorded = ReadFile(failure.substr(name, failure.find(" failed") - name));
    if (recorded.empty() || content.compare(0, recorded.size(), recorded) != 0 ||
        recorded.compare(recorded.size() - 2, 2, "\r\n") != 0)
      return "recording is not a prefix of whole lines (" + std::to_string(recorded.size()) + " bytes)";
    Multi_CloseConnection(id);
    return {};
  });
  if (!result.available) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(result.failure, "");
}

// A time stamp, then measurements and HTB lines in turn, written with separator `sep`.
std::string MixedRecording(char sep, int rounds) {
  std::string s = "7015; 1\r\n";
  for (int i = 0; i < rounds; ++i) {
    s += "0000;                    1.50000;                   -2.25000\r\n";
    s += "7900;         12.34;         56.78\r\n";
  }
  for (char& ch : s)
    if (ch == '.') ch = sep;
  return s;
}

// Fetches records until the replay ends; every answer must be 1, its records are returned.
std::vector<TQV_ReportStruct> FetchAll(int32_t id, std::string& failure) {
  std::vector<TQV_ReportStruct> records;
  for (int polls = 0; polls < 10000; ++polls) {
    TQV_ReportStruct record;
    const int32_t r = Multi_GetReportStruct(id, &record);
    if (r == QV_Result_NotConnected) break;
    if (r != QV_Result_Ok) {
      failure = "answer " + std::to_string(r) + ": " + record.GetErrorText();
      break;
    }
    if (record.GetKind() != TQV_ValueKind::None) records.push_back(record);
  }
  return records;
}

// With "," set, every HTB line of a "."-recording used to answer 15: it was read with the
// source's separator instead of the one the file holds.
TEST(SourceReplay, LinesAreReadWithTheSeparatorTheRecordingHolds) {
  const test::TTempDir scratch("qv_sep");
  ASSERT_TRUE(scratch.Ok());
  for (const char fileSep : {'.', ','}) {
    for (const char sourceSep : {'.', ','}) {
      SCOPED_TRACE(std::string("file ") + fileSep + ", source " + sourceSep);
      const std::string file = scratch.File(std::string("r") + (fileSep == '.' ? "dot" : "comma") +
                                            (sourceSep == '.' ? "dot" : "comma") + "_QV_ReportData.txt");
      WriteFile(file, MixedRecording(fileSep, 2));
      const int32_t id = CreateMultiSource();
      ASSERT_EQ(Multi_SetDecimalSeparator(id, sourceSep), QV_Result_Ok);
      ASSERT_EQ(Open(id, file), QV_Result_Ok);
      std::string failure;
      const auto records = FetchAll(id, failure);
      Multi_CloseConnection(id);
      EXPECT_EQ(failure, "");
      ASSERT_EQ(records.size(), 5u);
      const TQV_DoubleValues htb = records[2].GetDoubles();
      EXPECT_EQ(records[2].GetReportCode(), 0x7900);
      EXPECT_DOUBLE_EQ(htb[0], 12.34);
      EXPECT_DOUBLE_EQ(htb[1], 56.78);
      const TQV_PhaseValues phases = records[1].GetPhases();
      EXPECT_DOUBLE_EQ(static_cast<double>(phases[0].Whole) + phases[0].Fraction, 1.5);
      EXPECT_DOUBLE_EQ(static_cast<double>(phases[1].Whole) + phases[1].Fraction, -2.25);
    }
  }
}

// Settings calls are allowed during a fetch: a fetch used to read the separator twice and
// answer 15 (with an exception log) when another thread changed it in between.
TEST(SourceReplay, SeparatorChangedDuringRecordFetchesLosesNoReport) {
  const test::TTempDir scratch("qv_flip");
  ASSERT_TRUE(scratch.Ok());
  const std::string file = scratch.File("flip_QV_ReportData.txt");
  WriteFile(file, MixedRecording('.', 50));
  const int32_t id = CreateMultiSource();
  ASSERT_EQ(Open(id, file + " LOOP_FOR_EVER"), QV_Result_Ok);
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (int i = 0; !stop.load(); ++i) Multi_SetDecimalSeparator(id, i % 2 ? ',' : '.');
  });
  int failed = 0, delivered = 0;
  std::string lastFailure;
  for (int i = 0; i < 3000; ++i) {
    TQV_ReportStruct record;
    const int32_t r = Multi_GetReportStruct(id, &record);
    if (r != QV_Result_Ok) {
      ++failed;
      lastFailure = std::to_string(r) + ": " + record.GetErrorText();
    } else if (record.GetKind() != TQV_ValueKind::None) {
      ++delivered;
    }
  }
  stop = true;
  flipper.join();
  Multi_CloseConnection(id);
  EXPECT_EQ(failed, 0) << lastFailure;
  EXPECT_GT(delivered, 2000);
}

// Record fetches write an Error record as "ERROR <name>: <text>"; replaying such a recording
// used to answer 15 with an exception log for that line.
TEST(SourceReplay, RecordedErrorLinesReplayAsTheErrorReport) {
  const test::TTempDir scratch("qv_err");
  ASSERT_TRUE(scratch.Ok());
  TQV_ReportStruct fault;
  fault.SetError(QV_HardwareFault, "Instrument fault Connection closed");
  const std::string data = "0000;                    1.50000";
  const std::string content = "7015; 1\r\n" + data + "\r\n" + fault.ToText(TFormatSettings{}) + "\r\n" +
                              "ERROR QV_NoSuchError: gone\r\n" + data + "\r\n";
  // A replay opens its file exclusively: one file per source.
  WriteFile(scratch.File("a_QV_ReportData.txt"), content);
  WriteFile(scratch.File("b_QV_ReportData.txt"), content);
  const int32_t records = CreateMultiSource(), lines = CreateMultiSource();
  ASSERT_EQ(Open(records, scratch.File("a_QV_ReportData.txt")), QV_Result_Ok);
  ASSERT_EQ(Open(lines, scratch.File("b_QV_ReportData.txt")), QV_Result_Ok);

  // Record road: the Error record as it was recorded; the unknown error is skipped.
  std::vector<std::pair<int32_t, std::string>> answers;
  for (int polls = 0; polls < 100; ++polls) {
    TQV_ReportStruct record;
    const int32_t r = Multi_GetReportStruct(records, &record);
    if (r == QV_Result_NotConnected) break;
    if (record.GetKind() == TQV_ValueKind::Error)
      answers.emplace_back(r, record.GetErrorText());
    else if (record.GetKind() != TQV_ValueKind::None)
      answers.emplace_back(r, IntToHex(static_cast<uint32_t>(record.GetReportCode()), 4));
  }
  const std::vector<std::pair<int32_t, std::string>> expected = {
      {1, "7015"}, {1, "0000"}, {QV_Result_HardwareFault, "Instrument fault Connection closed"}, {1, "0000"}};
  EXPECT_EQ(answers, expected);

  // Text road: the error text with its result; the connection stays open for the rest.
  answers.clear();
  char buffer[QV_TEXT_BUFFER_SIZE];
  for (int polls = 0; polls < 100; ++polls) {
    const int32_t r = Multi_GetReport(lines, buffer);
    if (r == QV_Result_NotConnected) break;
    if (buffer[0] != '\0') answers.emplace_back(r, std::string(buffer).substr(0, 4) == "0000" ? "0000" : buffer);
  }
  const std::vector<std::pair<int32_t, std::string>> expectedLines = {
      {1, "7015; 1"}, {1, "0000"}, {QV_Result_HardwareFault, "Instrument fault Connection closed"}, {1, "0000"}};
  EXPECT_EQ(answers, expectedLines);
  Multi_CloseConnection(records);
  Multi_CloseConnection(lines);
}

}  // namespace
}  // namespace qv
