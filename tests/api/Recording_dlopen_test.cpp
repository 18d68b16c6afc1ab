// A recording made through the exports replays as a source with the same lines.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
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

namespace {

// A record as Multi_GetReportStruct fills it.
struct TRecord {
  unsigned char bytes[512] = {};
  uint8_t Kind() const { return bytes[0]; }
  uint16_t Code() const { return static_cast<uint16_t>(bytes[2] | (bytes[3] << 8)); }
  int32_t Length() const {
    int32_t n;
    std::memcpy(&n, bytes + 4, 4);
    return n;
  }
  const unsigned char* Data() const { return bytes + 16; }
  std::string Text() const { return std::string(reinterpret_cast<const char*>(Data()), static_cast<size_t>(Length())); }
  uint32_t Stamp() const {
    return Length() == 4 ? (uint32_t{Data()[0]} << 24) | (uint32_t{Data()[1]} << 16) | (uint32_t{Data()[2]} << 8) | Data()[3]
                         : 0;
  }
  // Value i of a Double or Phase record.
  double Value(int i) const {
    if (Kind() == kDouble) {
      double v;
      std::memcpy(&v, Data() + 8 * i, 8);
      return v;
    }
    int64_t whole;
    double fraction;
    std::memcpy(&whole, Data() + 16 * i, 8);
    std::memcpy(&fraction, Data() + 16 * i + 8, 8);
    return static_cast<double>(whole) + fraction;
  }
  int Count() const { return Kind() == kDouble ? Length() / 8 : Kind() == kPhase ? Length() / 16 : 0; }
  static constexpr uint8_t kMessage = 2, kPhase = 3, kDouble = 4;
};

// Records until `done` says so or the source has nothing more (an end or an error).
template <class Done>
std::vector<TRecord> FetchRecords(ApiClient& api, int32_t id, Done done) {
  std::vector<TRecord> records;
  for (int polls = 0; polls < 100000 && !done(records); ++polls) {
    TRecord r;
    const int32_t result = api.GetReportStruct(id, r.bytes);
    if (result != 1) break;
    if (r.Kind() == 0) {
      usleep(1000);
      continue;
    }
    records.push_back(r);
  }
  return records;
}

std::string Field(const std::string& number) { return ";" + std::string(26 - number.size(), ' ') + number; }

// A report recording of a clean 10 ms stream that was delivered with its 100 ms stamps: ten
// measurements, then a stamp, "7015" on every tenth. `leaveOut` drops that measurement.
std::string Send7016Recording(int ticks, int leaveOut) {
  std::string file;
  int n = 0;
  for (int tick = 1; tick <= ticks; ++tick) {
    for (int i = 0; i < 10; ++i, ++n)
      if (n != leaveOut) file += "0300" + Field(std::to_string(1000 + n) + ".25000000000") + "\r\n";
    const uint32_t v = 12340 + static_cast<uint32_t>(tick);
    file += v % 10 == 0 ? "7015; " + std::to_string(v / 10) + "\r\n" : "7016; " + std::to_string(v) + "\r\n";
  }
  return file;
}

bool WriteFile(const std::string& path, const std::string& content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  return std::fclose(f) == 0 && ok;
}

// Lines of a replay to its end.
std::vector<std::string> ReplayLines(ApiClient& api, int32_t id) {
  std::vector<std::string> lines;
  char buffer[1024];
  for (int polls = 0; polls < 100000; ++polls) {
    const int32_t r = api.GetReport(id, buffer);
    if (r != 1) {
      EXPECT_EQ(r, 7) << buffer;  // the end of the recording
      break;
    }
    if (buffer[0] != '\0')
      lines.emplace_back(buffer);
    else
      usleep(1000);  // the replay paces its first reports
  }
  return lines;
}

}  // namespace

// A recording that holds the 100 ms stamps (Send7016) replays with the same stamps and the same
// rhythm check on both roads: nothing reported of a clean stream, the one left-out measurement
// reported once on each.
TEST(RecordingReplay, StampsOfASend7016RecordingAndTheRhythmCheckAreTheSameOnBothRoads) {
  ApiClient api(LibraryPath());
  const qv::test::TTempDir scratch("qv_rec7016");
  ASSERT_TRUE(scratch.Ok());
  for (const int leaveOut : {-1, 345}) {
    SCOPED_TRACE(leaveOut < 0 ? "clean stream" : "one measurement left out");
    const std::string path = scratch.Path() + "/r" + std::to_string(leaveOut + 1) + "_QV_ReportData.txt";
    ASSERT_TRUE(WriteFile(path, Send7016Recording(60, leaveOut)));
    std::string text;
    const int32_t lineSource = api.CreateMultiSource();
    ASSERT_EQ(api.Open(lineSource, path, text), 1) << text;
    const std::vector<std::string> lines = ReplayLines(api, lineSource);
    api.CloseConnection(lineSource);
    const int32_t recordSource = api.CreateMultiSource();
    ASSERT_EQ(api.Open(recordSource, path, text), 1) << text;
    const std::vector<TRecord> records = FetchRecords(api, recordSource, [](const auto&) { return false; });
    api.CloseConnection(recordSource);

    std::vector<std::string> lineStamps, recordStamps, lineLosses, recordLosses;
    for (const auto& line : lines) {
      if (line.starts_with("7016; ") || line.starts_with("7015; ")) lineStamps.push_back(line);
      if (line.starts_with("7F22: ")) lineLosses.push_back(line.substr(6));
    }
    for (const auto& r : records) {
      if (r.Code() == 0x7016 || r.Code() == 0x7015)
        recordStamps.push_back((r.Code() == 0x7016 ? "7016; " : "7015; ") + std::to_string(r.Stamp()));
      if (r.Code() == 0x7F22) recordLosses.push_back(r.Text());
    }
    EXPECT_EQ(lineStamps.size(), 60u);
    EXPECT_EQ(recordStamps, lineStamps);
    EXPECT_EQ(recordLosses, lineLosses);
    if (leaveOut < 0)
      EXPECT_TRUE(lineLosses.empty()) << lineLosses.front();
    else
      EXPECT_EQ(lineLosses, std::vector<std::string>{"Measurement missing: expected 100, found 99"});
  }
}

// DemoData delivered as records while a report recording runs: the recording replays the live
// values and stamps on both roads.
TEST(RecordingReplay, ARecordRoadRecordingOfDemoDataReplaysTheLiveValuesOnBothRoads) {
  ApiClient api(LibraryPath());
  const qv::test::TTempDir scratch("qv_recdemo");
  ASSERT_TRUE(scratch.Ok());
  auto setPath = api.Get<const char* (*)(int32_t, const char*)>("Multi_SetOutputPath");
  auto start = api.Get<int32_t (*)(int32_t, const char*)>("Multi_StartSaveReportData");
  auto stop = api.Get<int32_t (*)(int32_t)>("Multi_StopSaveReportData");

  const int32_t live = api.CreateMultiSource();
  ASSERT_EQ(setPath(live, scratch.Path().c_str()), nullptr);
  ASSERT_EQ(api.SetSend7016(live, 1), 1);
  std::string text;
  ASSERT_EQ(api.Open(live, "DemoData", text), 1) << text;
  auto sendCommand = api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand");
  char rate10ms[] = "\x23";
  ASSERT_EQ(sendCommand(live, rate10ms, 1), 1);
  ASSERT_EQ(start(live, "rec"), 1);
  // Two whole seconds at the new rate.
  const std::vector<TRecord> recorded = FetchRecords(api, live, [](const std::vector<TRecord>& rs) {
    int seconds = 0;
    bool switched = false;
    for (const auto& r : rs) {
      switched = switched || r.Code() == 0x7020;
      seconds += switched && r.Code() == 0x7015;
    }
    return seconds >= 3;
  });
  ASSERT_EQ(stop(live), 1);
  api.CloseConnection(live);
  const auto files = FilesIn(scratch.Path(), "_rec_QV_ReportData.txt");
  ASSERT_EQ(files.size(), 1u);

  // What the application got: each data record's values, each stamp.
  struct TGot {
    std::vector<std::pair<uint32_t, std::vector<double>>> values;
    std::vector<std::string> stamps;
  };
  auto describe = [](const std::vector<TRecord>& rs) {
    TGot got;
    for (const auto& r : rs) {
      if (r.Kind() == TRecord::kDouble || r.Kind() == TRecord::kPhase) {
        std::vector<double> v;
        for (int i = 0; i < r.Count(); ++i) v.push_back(r.Value(i));
        got.values.emplace_back(r.Code(), v);
      } else if (r.Code() == 0x7015 || r.Code() == 0x7016) {
        got.stamps.push_back(std::to_string(r.Code()) + " " + std::to_string(r.Stamp()));
      }
    }
    return got;
  };
  // The lines carry eleven decimals: equal within what a Double of the value holds.
  auto expectSameValues = [](const auto& got, const auto& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) {
      bool same = got[k].first == want[k].first && got[k].second.size() == want[k].second.size();
      for (size_t i = 0; same && i < got[k].second.size(); ++i)
        same = std::fabs(got[k].second[i] - want[k].second[i]) <= 1e-6 * std::max(1.0, std::fabs(want[k].second[i]));
      if (!same) {
        ADD_FAILURE() << "report " << k << " of " << want.size() << " differs: code " << got[k].first << ", first value "
                      << (got[k].second.empty() ? 0.0 : got[k].second[0]) << " where the source gave code "
                      << want[k].first << ", " << (want[k].second.empty() ? 0.0 : want[k].second[0]);
        return;
      }
    }
  };
  size_t data = 0, stamps7016 = 0;
  for (const auto& r : recorded) {
    data += r.Kind() == TRecord::kDouble || r.Kind() == TRecord::kPhase;
    stamps7016 += r.Code() == 0x7016;
  }
  ASSERT_GT(data, 10u);
  ASSERT_GT(stamps7016, 10u);

  const int32_t replay = api.CreateMultiSource();
  ASSERT_EQ(api.Open(replay, files[0], text), 1) << text;
  const std::vector<TRecord> replayed = FetchRecords(api, replay, [](const auto&) { return false; });
  api.CloseConnection(replay);
  const TGot live_ = describe(recorded), back = describe(replayed);
  expectSameValues(back.values, live_.values);
  EXPECT_EQ(back.stamps, live_.stamps);
  auto losses = [](const std::vector<TRecord>& rs) {
    return std::count_if(rs.begin(), rs.end(), [](const TRecord& r) { return r.Code() == 0x7F22; });
  };
  EXPECT_EQ(losses(replayed), losses(recorded));

  // The text road of the replay: the same values in the lines.
  const int32_t lineReplay = api.CreateMultiSource();
  ASSERT_EQ(api.Open(lineReplay, files[0], text), 1) << text;
  const std::vector<std::string> lines = ReplayLines(api, lineReplay);
  api.CloseConnection(lineReplay);
  std::vector<std::pair<uint32_t, std::vector<double>>> lineValues;
  for (const auto& line : lines) {
    const uint32_t code = static_cast<uint32_t>(std::stoul(line.substr(0, 4), nullptr, 16));
    if (code >= 0x7000 && code != 0x7900) continue;
    std::vector<double> v;
    for (size_t p = line.find(';'); p != std::string::npos; p = line.find(';', p + 1))
      if (line.find_first_not_of(' ', p + 1) < line.find(';', p + 1))  // HTB lines end with ";"
        v.push_back(std::strtod(line.c_str() + p + 1, nullptr));
    lineValues.emplace_back(code, v);
  }
  expectSameValues(lineValues, live_.values);
}

// DemoData read as lines while its rate is set again and again: a switch that lands just before
// a whole second is checked once at that second, like any other, and a clean stream reports no
// loss.
TEST(DemoRhythm, RateSwitchesBeforeAWholeSecondReportNoLossOnTheTextRoad) {
  ApiClient api(LibraryPath());
  auto sendCommand = api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand");
  const int32_t id = api.CreateMultiSource();
  std::string text;
  ASSERT_EQ(api.Open(id, "DemoData", text), 1) << text;
  std::vector<std::string> losses;
  int beforeASecond = 0;
  char buffer[1024];
  for (int switches = 0; switches < 200 && beforeASecond < 2; ++switches) {
    char rate5ms[] = "\x22";
    ASSERT_EQ(sendCommand(id, rate5ms, 1), 1);
    // The switch, its first stamp, and one more: the check's answer comes before it. Each round
    // moves the switch on by three ticks, so that it lands at every tenth of a second in turn.
    bool switched = false;
    int stamps = 0;
    for (int polls = 0; polls < 100000 && stamps < 2; ++polls) {
      ASSERT_EQ(api.GetReport(id, buffer), 1) << buffer;
      const std::string line = buffer;
      if (line.empty()) {
        usleep(1000);
        continue;
      }
      if (line.starts_with("7F22: ")) losses.push_back(line);
      if (line.starts_with("7020;")) switched = true;
      if (!switched || !(line.starts_with("7015; ") || line.starts_with("7016; ") || line.starts_with("7000;")))
        continue;
      if (stamps++ == 0 && line.starts_with("7015; ")) ++beforeASecond;
    }
    ASSERT_EQ(stamps, 2);
  }
  api.CloseConnection(id);
  EXPECT_EQ(beforeASecond, 2);
  EXPECT_TRUE(losses.empty()) << losses.size() << " losses, the first: " << losses.front();
}
