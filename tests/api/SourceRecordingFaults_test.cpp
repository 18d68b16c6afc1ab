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

#include "PlantedFiles.h"
#include "TestSupport.h"
#include "api/MultiSource.h"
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

}  // namespace
}  // namespace qv
