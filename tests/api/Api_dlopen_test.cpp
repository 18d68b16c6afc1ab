// The report and connection exports, driven through the built library loaded with dlopen.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ApiClient.h"
#include "TestSupport.h"

namespace {

std::string LibraryPath() { return std::string(QV_BINARY_DIR) + "/lib/libqv_linux_aarch64.so"; }

class Api : public ::testing::Test {
 protected:
  ApiClient api{LibraryPath()};
};

TEST_F(Api, UnknownSourceIds) {
  char buffer[1024];
  for (int32_t id : {-1, 1000}) {
    EXPECT_EQ(api.GetReport(id, buffer), 10) << id;
    EXPECT_EQ(std::string(buffer), "Source-ID " + std::to_string(id) + " not found");
    EXPECT_EQ(api.GetToolsData(id, buffer), 10);
    EXPECT_EQ(api.SetSend7016(id, 1), 10);
    unsigned char record[512];
    std::memset(record, 0xEE, sizeof record);
    EXPECT_EQ(api.GetReportStruct(id, record), 10);
    EXPECT_EQ(record[0], 1);   // kind Error
    EXPECT_EQ(record[1], 10);  // the call's result code
    EXPECT_EQ(std::string(reinterpret_cast<char*>(record) + 16),
              "Source-ID " + std::to_string(id) + " not found");
    std::string text;
    EXPECT_EQ(api.Open(id, "DemoData", text), 10);
    EXPECT_EQ(text, "Source-ID " + std::to_string(id) + " not found");
  }
}

TEST_F(Api, SourceWithoutConnectionDeliversNothing) {
  char buffer[1024] = "x";
  EXPECT_EQ(api.GetReport(0, buffer), 1);
  EXPECT_STREQ(buffer, "");
  unsigned char record[512] = {};
  EXPECT_EQ(api.GetReportStruct(0, record), 1);
  EXPECT_EQ(record[0], 0);  // kind None
  EXPECT_EQ(record[1], 1);
  EXPECT_EQ(api.GetToolsData(0, buffer), 7);
  EXPECT_STREQ(buffer, "No connection");
}

TEST_F(Api, RefusedConnectionStrings) {
  const std::pair<const char*, const char*> cases[] = {
      {":abc", "Invalid connection string: :abc"},
      {"TCP:127.0.0.1:99999", "Invalid TCP-Server address: TCP:127.0.0.1:99999"},
      {"demodata", nullptr},  // looked up among the enumerated devices
  };
  char names[1024] = {};
  api.Get<int32_t (*)(char*, int32_t)>("Multi_EnumerateDevices")(names, 3);
  const std::string notFound = names[0] ? "QV Device demodata not found" : "No QV Devices found";
  for (auto [connection, error] : cases) {
    std::string text;
    EXPECT_EQ(api.Open(0, connection, text), 0) << connection;
    EXPECT_EQ(text, error ? error : notFound);
  }
}

}  // namespace

namespace {

class ApiSettings : public Api {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_api_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

std::string ReadFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

TEST_F(ApiSettings, OutputPathAndLogFiles) {
  auto setPath = api.Get<const char* (*)(int32_t, const char*)>("Multi_SetOutputPath");
  auto getPath = api.Get<const char* (*)(int32_t)>("Multi_GetOutputPath");
  auto debug = api.Get<const char* (*)(int32_t, uint8_t, const char*)>("Multi_Debug");
  auto debugName = api.Get<const char* (*)(int32_t)>("Multi_DebugGetFilename");
  auto defaultLog = api.Get<void (*)(const char*)>("Multi_DebugDefault");
  const int32_t id = api.CreateMultiSource();

  EXPECT_EQ(setPath(id, (dir + "/logs/").c_str()), nullptr);  // created, writable
  EXPECT_EQ(std::string(getPath(id)), dir + "/logs/");
  EXPECT_EQ(std::string(setPath(1000, dir.c_str())), "Source-ID 1000 not found");

  const char* name = debug(id, 1, nullptr);  // named after the Source-ID
  ASSERT_NE(name, nullptr);
  const std::string file = dir + "/logs/QV_DLL_LOG_" + std::to_string(id) + ".txt";
  EXPECT_EQ(std::string(name), file);
  EXPECT_EQ(std::string(debugName(id)), file);
  defaultLog("goes to the default log, not this one");
  EXPECT_EQ(api.Get<int32_t (*)(int32_t, uint8_t, uint8_t)>("Multi_DebugFlags")(id, 0, 0), 1);
  EXPECT_EQ(debug(id, 0, nullptr), nullptr);
  EXPECT_EQ(debugName(id), nullptr);
  const std::string content = ReadFile(file);
  EXPECT_NE(content.find(" Log file opened: " + file + "\r\n"), std::string::npos) << content;
  EXPECT_NE(content.find("QV-DLL Version: 21.2.4 26-06-03, ReportLog=False, LowLevelLog=False\r\n"), std::string::npos);
  EXPECT_EQ(content.find("goes to the default log"), std::string::npos);
  EXPECT_NE(content.find("Multi_DebugFlags(" + std::to_string(id) + "): ReportLog=False, LowLevelLog=False\r\n"),
            std::string::npos);
}

TEST_F(ApiSettings, LogLimitThroughTheExports) {
  auto setPath = api.Get<const char* (*)(int32_t, const char*)>("Multi_SetOutputPath");
  auto debug = api.Get<const char* (*)(int32_t, uint8_t, const char*)>("Multi_Debug");
  auto limit = api.Get<int32_t (*)(int32_t, uint8_t, int32_t)>("Multi_DebugLogLimit");
  const int32_t id = api.CreateMultiSource();
  ASSERT_EQ(setPath(id, dir.c_str()), nullptr);
  EXPECT_EQ(limit(id, 2, 1000), 1);  // a new time-stamped file at every 1000 bytes
  EXPECT_EQ(limit(-1, 2, 1000), 10);
  const char* name = debug(id, 1, "lim");
  ASSERT_NE(name, nullptr);
  const std::string file = name;
  const std::string prefix = dir + "/QV_DLL_LOG_lim_";
  ASSERT_EQ(file.rfind(prefix, 0), 0u) << file;
  const std::string stamp = file.substr(prefix.size());  // YYYYMMDD_hhnnss.txt
  ASSERT_EQ(stamp.size(), 19u) << file;
  EXPECT_EQ(stamp[8], '_');
  EXPECT_EQ(stamp.substr(15), ".txt");
  EXPECT_EQ(api.Get<int32_t (*)(int32_t, uint8_t, uint8_t)>("Multi_DebugFlags")(id, 0, 0), 1);
  debug(id, 0, nullptr);
  EXPECT_NE(ReadFile(file).find(", SizeLimit=1000, Type=logCreateNew, errorLog=False\r\n"), std::string::npos)
      << ReadFile(file);
}

TEST_F(ApiSettings, StreamLogAnswersOnlyItsOpeningError) {
  auto setPath = api.Get<const char* (*)(int32_t, const char*)>("Multi_SetOutputPath");
  auto stream = api.Get<const char* (*)(int32_t, uint8_t, const char*, uint8_t)>("Multi_DebugStream");
  const int32_t id = api.CreateMultiSource();
  ASSERT_EQ(setPath(id, dir.c_str()), nullptr);
  EXPECT_EQ(stream(id, 1, "s", 0), nullptr);  // opened: no error, so no text
  EXPECT_EQ(stream(id, 0, "s", 0), nullptr);
  ASSERT_EQ(setPath(id, (dir + "/gone").c_str()), nullptr);
  std::error_code ec;
  std::filesystem::remove_all(dir + "/gone", ec);
  const char* error = stream(id, 1, "s", 0);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(std::string(error).find("QV_Stream_LOG_s"), std::string::npos) << error;
}

// Values that would break the source later are refused at once, with an error line.
TEST_F(ApiSettings, LimitsRefuseValuesTheyCannotTake) {
  auto setPath = api.Get<const char* (*)(int32_t, const char*)>("Multi_SetOutputPath");
  auto debug = api.Get<const char* (*)(int32_t, uint8_t, const char*)>("Multi_Debug");
  auto logLimit = api.Get<int32_t (*)(int32_t, uint8_t, int32_t)>("Multi_DebugLogLimit");
  auto commandLimit = api.Get<int32_t (*)(int32_t, int32_t)>("Multi_SetCommandLimit");
  auto send = api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand");
  const int32_t id = api.CreateMultiSource();
  ASSERT_EQ(setPath(id, dir.c_str()), nullptr);
  ASSERT_NE(debug(id, 1, "lim"), nullptr);
  for (int type : {3, 255}) EXPECT_EQ(logLimit(id, static_cast<uint8_t>(type), 1000), 0) << type;
  EXPECT_EQ(logLimit(id, 1, 100000), 1);
  EXPECT_EQ(commandLimit(id, -1), 0);
  EXPECT_EQ(commandLimit(id, 0), 1);
  std::string text;
  ASSERT_EQ(api.Open(id, "DemoData", text), 1) << text;
  char command[1024] = {0x01};
  EXPECT_EQ(send(id, command, 1), 1) << command;  // the refused -1 left no limit behind
  api.CloseConnection(id);
  debug(id, 0, nullptr);
  const std::string log = ReadFile(dir + "/QV_DLL_LOG_lim.txt");
  EXPECT_NE(log.find("SetDebugLogLimit invalid type 3"), std::string::npos) << log;
  EXPECT_NE(log.find("SetCommandLimit invalid limit -1"), std::string::npos) << log;
}

TEST_F(ApiSettings, QueriesWithoutDevice) {
  const int32_t id = api.CreateMultiSource();
  EXPECT_EQ(api.Get<int32_t (*)(int32_t)>("Multi_GetFirmwareVersion")(id), -1);
  EXPECT_EQ(api.Get<int32_t (*)(int32_t)>("Multi_GetSerialNumber")(id), -1);
  EXPECT_EQ(api.Get<uint8_t (*)(int32_t)>("Multi_GetUserID")(id), 255);
  EXPECT_EQ(api.Get<int32_t (*)(int32_t)>("Multi_GetBufferAmount")(id), 0);
  EXPECT_EQ(api.Get<int32_t (*)(int32_t)>("Multi_IsFileDevice")(id), 0);
  EXPECT_EQ(api.Get<void* (*)(int32_t)>("Multi_GetActualDevice")(id), nullptr);
  // Unknown sources answer the invalid value of each query.
  EXPECT_EQ(api.Get<int32_t (*)(int32_t)>("Multi_GetFirmwareVersion")(-1), -1);
  EXPECT_EQ(api.Get<uint8_t (*)(int32_t)>("Multi_GetUserID")(-1), 255);
  EXPECT_EQ(api.Get<int32_t (*)(int32_t, char)>("Multi_SetDecimalSeparator")(-1, ','), 10);
  EXPECT_EQ(api.Get<int32_t (*)(int32_t, int32_t)>("Multi_SetHTB")(id, 3), 1);
}

TEST_F(ApiSettings, ReportRecordingThatCannotStartIsAFailure) {
  auto setPath = api.Get<const char* (*)(int32_t, const char*)>("Multi_SetOutputPath");
  auto start = api.Get<int32_t (*)(int32_t, const char*)>("Multi_StartSaveReportData");
  auto stop = api.Get<int32_t (*)(int32_t)>("Multi_StopSaveReportData");
  auto startBinary = api.Get<int32_t (*)(int32_t, const char*)>("Multi_StartSaveBinaryData");
  const int32_t id = api.CreateMultiSource();
  EXPECT_EQ(stop(id), 0);  // nothing records
  ASSERT_EQ(setPath(id, dir.c_str()), nullptr);
  EXPECT_EQ(start(id, "run"), 1);
  EXPECT_EQ(stop(id), 1);
  EXPECT_EQ(start(id, "no/such/dir"), 0);
  EXPECT_EQ(stop(id), 0);
  EXPECT_EQ(startBinary(id, "raw"), 7);  // no device
}

}  // namespace

namespace {

// Fetches text lines until `count` non-empty reports other than "7000;" came, or a bound of
// polls ran out (the simulator reports at its own pace; the application polls).
std::vector<std::string> FetchLines(ApiClient& api, int32_t id, size_t count) {
  std::vector<std::string> lines;
  char buffer[1024];
  for (int polls = 0; lines.size() < count && polls < 3000; ++polls) {
    const int32_t r = api.GetReport(id, buffer);
    EXPECT_EQ(r, 1) << buffer;
    if (r != 1) break;
    if (buffer[0] == '\0') {
      usleep(10000);
      continue;
    }
    if (std::strcmp(buffer, "7000;") != 0) lines.emplace_back(buffer);
  }
  return lines;
}

TEST_F(Api, DemoDataDeliversLinesAndRecords) {
  std::string text;
  const int32_t id = api.CreateMultiSource();
  ASSERT_EQ(api.Open(id, "  DemoData  ", text), 1) << text;
  const auto lines = FetchLines(api, id, 8);
  ASSERT_EQ(lines.size(), 8u);
  bool data = false, stamp = false;
  for (const auto& line : lines) {
    data |= line.rfind("0900;", 0) == 0;
    stamp |= line.rfind("7015; ", 0) == 0;
  }
  EXPECT_TRUE(data && stamp);

  unsigned char record[512];
  bool sawData = false;
  for (int polls = 0; !sawData && polls < 3000; ++polls) {
    ASSERT_EQ(api.GetReportStruct(id, record), 1);
    EXPECT_EQ(record[1], 1);
    const uint16_t code = static_cast<uint16_t>(record[2] | (record[3] << 8));
    int32_t length;
    std::memcpy(&length, record + 4, 4);
    if (record[0] == 4 && code == 0x0900) {
      sawData = true;
      EXPECT_EQ(length, 4 * 8);  // four channels of Doubles
    } else if (record[0] == 0) {
      usleep(10000);
    }
  }
  EXPECT_TRUE(sawData);
  api.CloseConnection(id);
  char buffer[1024] = "x";
  EXPECT_EQ(api.GetReport(id, buffer), 1);
  EXPECT_STREQ(buffer, "");
}

TEST_F(Api, TwoThreadsFetchTwoSourcesAtOnce) {
  std::string text;
  const int32_t a = api.CreateMultiSource(), b = api.CreateMultiSource();
  ASSERT_EQ(api.Open(a, "DemoData", text), 1);
  ASSERT_EQ(api.Open(b, "DemoData", text), 1);
  std::vector<std::string> la, lb;
  std::thread ta([&] { la = FetchLines(api, a, 4); });
  std::thread tb([&] { lb = FetchLines(api, b, 4); });
  ta.join();
  tb.join();
  EXPECT_EQ(la.size(), 4u);
  EXPECT_EQ(lb.size(), 4u);
  api.CloseConnection(a);
  api.CloseConnection(b);
}

// A refused connection string leaves the open connection alone, also while another thread
// fetches from it: the string's flags are taken over only with the fetch lock held.
TEST_F(Api, RefusedOpenWhileAnotherThreadFetches) {
  std::string text;
  const int32_t id = api.CreateMultiSource();
  ASSERT_EQ(api.Open(id, "DemoData", text), 1) << text;
  std::atomic<bool> stop{false};
  std::thread fetching([&] {
    char buffer[1024];
    while (!stop) EXPECT_EQ(api.GetReport(id, buffer), 1) << buffer;
  });
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(api.Open(id, ":abc LOOP_FOR_EVER WAIT_INTERVAL", text), 0);
    EXPECT_EQ(text, "Invalid connection string: :abc LOOP_FOR_EVER WAIT_INTERVAL");
  }
  stop = true;
  fetching.join();
  EXPECT_EQ(FetchLines(api, id, 2).size(), 2u);
  api.CloseConnection(id);
}

// A replayed recording paced at its 20 s data rate: the second fetch waits for the interval.
class ApiReplay : public ApiSettings {
 protected:
  std::string WriteRecording() {
    const std::string file = dir + "/20240101_000000_run_QV_ReportData.txt";
    FILE* f = std::fopen(file.c_str(), "wb");
    std::fputs("0D00;    1.0\r\n0D00;    2.0\r\n0D00;    3.0\r\n", f);
    std::fclose(f);
    return file;
  }
};

TEST_F(ApiReplay, CloseDuringAPacedFetchAndSecondCallerRefused) {
  std::string text;
  const int32_t id = api.CreateMultiSource();
  // The source's log tells when the fetch has begun to wait.
  ASSERT_EQ(api.Get<const char* (*)(int32_t, const char*)>("Multi_SetOutputPath")(id, dir.c_str()), nullptr);
  auto debug = api.Get<const char* (*)(int32_t, uint8_t, const char*)>("Multi_Debug");
  const char* log = debug(id, 1, nullptr);
  ASSERT_NE(log, nullptr);
  const std::string logFile = log;
  // Blocking: without it a fetch answers at once, and there is no wait to interrupt.
  ASSERT_EQ(api.Open(id, WriteRecording() + " WAIT_INTERVAL", text, true), 1) << text;
  char buffer[1024];
  ASSERT_EQ(api.GetReport(id, buffer), 1);
  EXPECT_EQ(std::string(buffer).rfind("0D00;", 0), 0u) << buffer;

  std::atomic<bool> fetchDone{false};
  std::thread waiting([&] {
    char own[1024];
    api.GetReport(id, own);  // waits for the 20 s interval of the recording
    fetchDone = true;
  });
  EXPECT_TRUE(qv::test::WaitUntil([&] { return ReadFile(logFile).find(" BlockingIO wait [ms] ") != std::string::npos; }))
      << ReadFile(logFile);
  // The same source is busy: a second caller gets an empty answer at once.
  char second[1024] = "x";
  EXPECT_EQ(api.GetReport(id, second), 1);
  EXPECT_STREQ(second, "");
  const auto start = std::chrono::steady_clock::now();
  api.CloseConnection(id);
  waiting.join();
  EXPECT_TRUE(fetchDone);
  // Far below the recording's interval: closing interrupted the wait instead of sitting it out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  debug(id, 0, nullptr);
  EXPECT_NE(ReadFile(logFile).find("GetReportEx is running yet"), std::string::npos);  // refused, not merely empty
}

// The source's own recording opened again on the same source: its connection to the file goes
// before the new one takes the file's lock; another source is still refused the file.
TEST_F(ApiReplay, ReopeningTheOpenRecordingOnTheSameSource) {
  std::string text;
  const std::string file = WriteRecording();
  const int32_t id = api.CreateMultiSource();
  const int32_t other = api.CreateMultiSource();
  char buffer[1024];
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(api.Open(id, file, text), 1) << "round " << round << ": " << text;
    ASSERT_EQ(api.GetReport(id, buffer), 1);
    EXPECT_EQ(std::string(buffer).rfind("0D00;", 0), 0u) << buffer;
  }
  EXPECT_EQ(api.Open(other, file, text), 0);
  EXPECT_NE(text.find("file in use"), std::string::npos) << text;
  api.CloseConnection(id);
  EXPECT_EQ(api.Open(other, file, text), 1) << text;
  api.CloseConnection(other);
}

}  // namespace

namespace {

// The application ends while its threads keep opening, closing and fetching: the unload runs
// under calls in flight. A call that began before it ends before the sources go; one that
// comes after it finds no source. Each round is a child process that returns from main while
// eight threads are busy on three sources; it must end cleanly (under ASan: no use of freed
// memory). ThreadSanitizer cannot start threads in a child forked from a threaded process.
TEST(ApiUnload, ExitWithOpeningsClosesAndFetchesInFlightNoTsan) {
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int code = 0;
      ::alarm(60);  // a hung exit ends the child with SIGALRM
      try {
        auto* api = new ApiClient(LibraryPath());  // left to the exit, as an application does
        auto* ids = new int32_t[3];
        for (int k = 0; k < 3; ++k) ids[k] = api->CreateMultiSource();
        // Left to the exit like the client: the threads still use them.
        auto* calls = new std::atomic<int>{0};
        auto* lock = new std::mutex;
        auto* going = new std::condition_variable;
        constexpr int kCallsBeforeExit = 200;
        for (int t = 0; t < 8; ++t) {
          std::thread([api, ids, calls, lock, going, t] {
            char buffer[1024];
            const int32_t id = ids[t % 3];
            for (int i = 0;; ++i) {
              if (t % 2 == 0) {
                std::strcpy(buffer, "DemoData");
                api->OpenConnection(id, buffer, 0);
                if (i % 3 == 2) api->CloseConnection(id);
              } else {
                api->GetReport(id, buffer);
              }
              if (++*calls == kCallsBeforeExit) {
                std::lock_guard held(*lock);
                going->notify_all();
              }
            }
          }).detach();
        }
        std::unique_lock held(*lock);
        going->wait_for(held, std::chrono::seconds(20), [&] { return calls->load() >= kCallsBeforeExit; });
      } catch (...) {
        code = 3;
      }
      std::exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "round " << round << ": " << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                              : "exit code " + std::to_string(WEXITSTATUS(status)));
  }
}

// Set in the children of ForkedChildExit. Their process's other threads, whose stacks hold what
// the parent's calls were using, are not there: the leak checker would take that for leaks, and
// may wait for a lock of its own that one of them held at the fork.
bool g_forkedChild = false;
}  // namespace

extern "C" int __lsan_is_turned_off() { return g_forkedChild ? 1 : 0; }

std::string ForkedChildExit(int code) {
  const pid_t pid = ::fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    g_forkedChild = true;
    ::alarm(15);  // a held unload ends the child with SIGALRM
    std::exit(code);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return "not reaped";
  if (WIFEXITED(status) && WEXITSTATUS(status) == code) return "";
  return WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                             : "exit code " + std::to_string(WEXITSTATUS(status));
}

namespace {

// A child of fork() that calls nothing of the library and exits: the library's unload runs in
// the child, where none of the parent's threads exists, no call the parent had in flight will
// ever end, and a lock one of them held stays held. Each child must exit with its own code,
// neither aborted (a join of a thread that is not there) nor held (SIGALRM).
// The parent's calling threads stand still between their calls at each fork: a sanitizer takes
// locks of its own in every allocation, and one without a fork handler leaves a lock that such
// a thread held at the fork held in the child, whose exit then waits for it for ever. The call
// in flight at each fork is one that waits inside the library: a fetch of a paced replay,
// holding its source's fetch lock.
TEST(ApiUnload, ForkedChildThatCallsNothingExits) {
  struct Case {
    const char* Name;
    bool CallsInFlight;
  };
  constexpr int kChildren = 6;
  for (const Case& c : {Case{"no call in flight", false}, Case{"calls in flight", true}}) {
    SCOPED_TRACE(c.Name);
    qv::test::TTempDir dir("qv_fork");
    ApiClient api(LibraryPath());
    auto sendCommand = api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand");
    auto bufferAmount = api.Get<int32_t (*)(int32_t)>("Multi_GetBufferAmount");
    std::string text;
    const int32_t id = api.CreateMultiSource(), other = api.CreateMultiSource(), paced = api.CreateMultiSource();
    ASSERT_EQ(api.Open(id, "DemoData", text), 1) << text;
    ASSERT_FALSE(FetchLines(api, id, 1).empty());
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::vector<std::thread> callers;
    std::mutex pauseLock;
    std::condition_variable pauseChanged;
    bool pause = false;  // pauseLock
    size_t parked = 0;   // pauseLock
    // The paced fetch: each call's wait shows in the source's log; in a call since that many.
    std::string pacedLog;
    std::atomic<bool> pacedInCall{false};
    std::atomic<size_t> pacedWaitsBefore{0};
    const auto pacedWaits = [&] {
      const std::string log = ReadFile(pacedLog);
      size_t n = 0;
      for (size_t at = log.find(" BlockingIO wait [ms] "); at != std::string::npos; at = log.find(" BlockingIO wait [ms] ", at + 1)) ++n;
      return n;
    };
    if (c.CallsInFlight) {
      // A recording paced at its 20 s data rate, opened with blocking reads.
      const std::string recording = dir.Path() + "/20240101_000000_run_QV_ReportData.txt";
      {
        std::string lines;
        for (int i = 0; i < 100; ++i) lines += "0D00;    " + std::to_string(i) + ".0\r\n";
        FILE* f = std::fopen(recording.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(lines.c_str(), f);
        std::fclose(f);
      }
      ASSERT_EQ(api.Get<const char* (*)(int32_t, const char*)>("Multi_SetOutputPath")(paced, dir.Path().c_str()), nullptr);
      const char* log = api.Get<const char* (*)(int32_t, uint8_t, const char*)>("Multi_Debug")(paced, 1, nullptr);
      ASSERT_NE(log, nullptr);
      pacedLog = log;
      ASSERT_EQ(api.Open(paced, recording + " WAIT_INTERVAL", text, true), 1) << text;
      callers.emplace_back([&] {
        char buffer[1024];
        while (!stop) {
          pacedWaitsBefore = pacedWaits();
          pacedInCall = true;
          api.GetReport(paced, buffer);
          pacedInCall = false;
        }
      });
      // Fetches, commands, queries under the API lock, and openings and closes that start and
      // join a simulator thread.
      for (int t = 0; t < 4; ++t)
        callers.emplace_back([&, t] {
          char buffer[1024];
          while (!stop) {
            {
              std::unique_lock held(pauseLock);
              if (pause) {
                ++parked;
                pauseChanged.notify_all();
                pauseChanged.wait(held, [&] { return !pause; });
                --parked;
              }
            }
            switch (t) {
              case 0: api.GetReport(id, buffer); break;
              case 1: std::strcpy(buffer, "\x22"); sendCommand(id, buffer, 1); break;
              case 2: bufferAmount(id); break;
              default:
                std::strcpy(buffer, "DemoData");
                api.OpenConnection(other, buffer, 0);
                api.CloseConnection(other);
            }
            ++calls;
          }
        });
      ASSERT_TRUE(qv::test::WaitUntil([&] { return calls >= 100; }));
    }
    for (int child = 0; child < kChildren; ++child) {
      std::unique_lock held(pauseLock);
      pause = true;
      pauseChanged.wait(held, [&] { return parked + 1 == callers.size() || callers.empty(); });
      // The paced fetch waits inside the library.
      const bool inFlight =
          !c.CallsInFlight || qv::test::WaitUntil([&] { return pacedInCall && pacedWaits() > pacedWaitsBefore; }, 60000);
      EXPECT_TRUE(inFlight) << "the paced fetch never waited";
      const std::string ended = inFlight ? ForkedChildExit(7) : "not forked";
      pause = false;
      held.unlock();
      pauseChanged.notify_all();
      EXPECT_EQ(ended, "") << "child " << child;
      if (!ended.empty()) break;
    }
    {
      std::lock_guard held(pauseLock);
      pause = false;
    }
    pauseChanged.notify_all();
    stop = true;
    // Ends the paced fetch's wait.
    api.CloseConnection(paced);
    for (auto& caller : callers) caller.join();
  }
}

TEST_F(Api, CalibrationExportsBySource) {
  auto htb = api.Get<int32_t (*)(int32_t, const char*)>("Multi_SetHTBCalibrationData");
  auto readLpw = api.Get<int32_t (*)(int32_t)>("Multi_ReadLPWData");
  auto setLpw = api.Get<int32_t (*)(int32_t, const char*)>("Multi_SetLPWData");
  const int32_t id = api.CreateMultiSource();
  EXPECT_EQ(htb(id, "1;2"), 10);
  EXPECT_EQ(readLpw(id), 10);
  EXPECT_EQ(setLpw(id, ""), 10);
  EXPECT_EQ(readLpw(-1), 10);
  std::string text;
  ASSERT_EQ(api.Open(id, "DemoData", text), 1) << text;
  EXPECT_EQ(htb(id, "1;2"), 12);  // the simulator has no HTB calibration
  EXPECT_EQ(setLpw(id, ""), 12);
  api.CloseConnection(id);
}

}  // namespace
