// A recording made through the exports replays as a source with the same lines.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ApiClient.h"
#include "TestSupport.h"

namespace {

std::string LibraryPath() { return std::string(QV_BINARY_DIR) + "/lib/libqv_linux_aarch64.so"; }

std::vector<std::string> FilesIn(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> files;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        files.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  return files;
}

// Fetches until `count` lines came (empty answers mean nothing was waiting yet).
std::vector<std::string> Fetch(ApiClient& api, int32_t id, size_t count) {
  std::vector<std::string> lines;
  char buffer[1024];
  for (int polls = 0; lines.size() < count && polls < 4000; ++polls) {
    const int32_t r = api.GetReport(id, buffer);
    if (r != 1) {
      ADD_FAILURE() << "result " << r << ": " << buffer;
      break;
    }
    if (buffer[0] == '\0') {
      usleep(5000);
      continue;
    }
    lines.emplace_back(buffer);
  }
  return lines;
}

TEST(RecordingReplay, DemoDataLinesComeBackFromTheRecording) {
  ApiClient api(LibraryPath());
  const qv::test::TTempDir scratch("qv_rec");
  ASSERT_TRUE(scratch.Ok());
  const std::string& dir = scratch.Path();
  auto setPath = api.Get<const char* (*)(int32_t, const char*)>("Multi_SetOutputPath");
  auto start = api.Get<int32_t (*)(int32_t, const char*)>("Multi_StartSaveReportData");
  auto stop = api.Get<int32_t (*)(int32_t)>("Multi_StopSaveReportData");

  const int32_t live = api.CreateMultiSource();
  ASSERT_EQ(setPath(live, dir.c_str()), nullptr);
  std::string text;
  ASSERT_EQ(api.Open(live, "DemoData", text), 1) << text;
  ASSERT_EQ(start(live, "run"), 1);
  const std::vector<std::string> recorded = Fetch(api, live, 25);
  ASSERT_EQ(recorded.size(), 25u);
  ASSERT_EQ(stop(live), 1);
  api.CloseConnection(live);

  const auto files = FilesIn(dir, "_run_QV_ReportData.txt");
  ASSERT_EQ(files.size(), 1u);
  const int32_t replay = api.CreateMultiSource();
  ASSERT_EQ(api.Open(replay, files[0], text), 1) << text;
  const std::vector<std::string> replayed = Fetch(api, replay, recorded.size());
  EXPECT_EQ(replayed, recorded);
  // The end of the recording: error 20, reported as "not connected".
  char buffer[1024];
  int32_t r = 1;
  for (int polls = 0; r == 1 && polls < 100; ++polls) r = api.GetReport(replay, buffer);
  EXPECT_EQ(r, 7) << buffer;
  api.CloseConnection(replay);
}

}  // namespace
