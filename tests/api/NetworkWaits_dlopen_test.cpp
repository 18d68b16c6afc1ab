// Exports that wait for a TCP report server's answer, as an application meets them: the built
// library loaded with dlopen, the server a silent loopback peer (it takes the request and never
// answers) or a source of the same library instance. While such a call waits, the application's
// other calls go on, and the same source can be closed, reopened or fetched from.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ApiClient.h"
#include "TestSupport.h"
#include "rigs/SilentTcpServer.h"

namespace {

using qv::rig::TSilentServer;
using qv::test::ThreadCount;

// Every thread the library started is joined again.
void ExpectThreadsAsBefore(int before) {
#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer starts a thread of its own on the way
  EXPECT_EQ(ThreadCount(), before);
#else
  (void)before;
#endif
}

std::string LibraryPath(const char* name) { return std::string(QV_BINARY_DIR) + "/lib/" + name; }

struct TNetApi {
  explicit TNetApi(const char* name) : api(LibraryPath(name)) {
    openLog = api.Get<int32_t (*)(int32_t, char*, const char*)>("Multi_OpenTcpLog");
    closeLog = api.Get<void (*)(int32_t)>("Multi_CloseTcpLog");
    getLog = api.Get<int32_t (*)(int32_t, char*)>("Multi_GetTcpLog");
    appData = api.Get<int32_t (*)(int32_t, char*)>("Multi_TcpAppData");
    userId = api.Get<uint8_t (*)(int32_t)>("Multi_GetUserID");
    start = api.Get<int32_t (*)(int32_t, uint16_t*)>("Multi_StartTcpServer");
    callback = api.Get<int32_t (*)(int32_t, int32_t (*)(void*, const char*, char*), void*)>("Multi_SetTcpAppDataCallback");
    reportLog = api.Get<void (*)(int32_t, const char*, int32_t)>("Multi_TcpReportLog");
  }
  int32_t Call(const std::string& in, std::string& out, const std::function<int32_t(char*)>& call) {
    char buffer[1024] = {};
    in.copy(buffer, sizeof buffer - 1);
    const int32_t r = call(buffer);
    out = buffer;
    return r;
  }
  ApiClient api;
  int32_t (*openLog)(int32_t, char*, const char*);
  void (*closeLog)(int32_t);
  int32_t (*getLog)(int32_t, char*);
  int32_t (*appData)(int32_t, char*);
  uint8_t (*userId)(int32_t);
  int32_t (*start)(int32_t, uint16_t*);
  int32_t (*callback)(int32_t, int32_t (*)(void*, const char*, char*), void*);
  void (*reportLog)(int32_t, const char*, int32_t);
};

// One waiting call on a background thread: its result and text once it returned.
struct TWaitingCall {
  explicit TWaitingCall(std::function<int32_t(std::string&)> call)
      : FThread([this, call = std::move(call)] {
          Result = call(Text);
          Returned = true;
        }) {}
  ~TWaitingCall() {
    if (FThread.joinable()) FThread.join();
  }
  void Join() { FThread.join(); }
  std::atomic<bool> Returned{false};
  int32_t Result = -1;
  std::string Text;

 private:
  std::thread FThread;
};

struct TWaitCase {
  const char* Name;
  const char* RequestStart;  // what the silent server receives
  std::function<int32_t(TNetApi&, int32_t, const TSilentServer&, std::string&)> Wait;
  std::function<void(TNetApi&, int32_t)> Close;
  // Opens the source or its log first (the server accepts CONNECT): APPDATA is what waits.
  std::function<int32_t(TNetApi&, int32_t, const TSilentServer&, std::string&)> Prepare = {};
};

std::vector<TWaitCase> WaitCases() {
  auto closeSource = [](TNetApi& t, int32_t id) { t.api.CloseConnection(id); };
  auto closeLog = [](TNetApi& t, int32_t id) { t.closeLog(id); };
  auto appData = [](TNetApi& t, int32_t id, const TSilentServer&, std::string& text) {
    return t.Call("x", text, [&](char* buf) { return t.appData(id, buf); });
  };
  auto openSource = [](TNetApi& t, int32_t id, const TSilentServer& s, std::string& text) {
    return t.api.Open(id, "TCP:" + s.Address(), text);
  };
  auto openLog = [](TNetApi& t, int32_t id, const TSilentServer& s, std::string& text) {
    return t.Call(s.Address(), text, [&](char* buf) { return t.openLog(id, buf, "PHASELOG"); });
  };
  return {
      {"APPDATA through the source", "APPDATA ", appData, closeSource, openSource},
      {"APPDATA through the log", "APPDATA ", appData, closeLog, openLog},
      {"TCP source", "CONNECT ", openSource, closeSource},
      {"ARCHIVE source", "ARCHIVE ",
       [](TNetApi& t, int32_t id, const TSilentServer& s, std::string& text) {
         return t.api.Open(id, "ARCHIVE:127.0.0.1:" + std::to_string(s.Port()) + " 20260101_000000", text);
       },
       closeSource},
      {"TCP log", "CONNECT ", openLog, closeLog},
  };
}

TEST(NetworkWaitsApi, ACallWaitingForASilentServerHoldsUpNoOtherCallAndClosingEndsIt) {
  for (const char* library : {"libqv_linux_aarch64.so", "libqv_linux_aarch64_cdecl.so"}) {
    for (const TWaitCase& c : WaitCases()) {
      SCOPED_TRACE(std::string(library) + ", " + c.Name);
      const int threadsBefore = ThreadCount();
      {
        TNetApi t(library);
        TSilentServer server(c.Prepare != nullptr);
        const int32_t a = t.api.CreateMultiSource();
        std::string prepared;
        if (c.Prepare) {
          ASSERT_EQ(c.Prepare(t, a, server, prepared), 1) << prepared;
        }
        const int32_t b = t.api.CreateMultiSource();
        std::string demoText;
        ASSERT_EQ(t.api.Open(b, "DemoData", demoText), 1) << demoText;
        TWaitingCall waiting([&](std::string& text) { return c.Wait(t, a, server, text); });
        ASSERT_EQ(server.WaitRequest(c.Prepare ? 2 : 1).rfind(c.RequestStart, 0), 0u);
        // The call waits for the answer now: the others come back meanwhile.
        EXPECT_NE(t.api.GetDLLVersion(), nullptr);
        EXPECT_GT(t.api.CreateMultiSource(), b);
        EXPECT_EQ(t.userId(b), 255);
        char line[1024] = {};
        EXPECT_EQ(t.api.GetReport(b, line), 1) << line;
        std::string out;
        if (!c.Prepare) {
          // An opening in progress is not an open connection.
          EXPECT_EQ(t.Call("x", out, [&](char* buf) { return t.appData(a, buf); }), 4);
          EXPECT_EQ(out, "No TCP-Server connection");
        }
        EXPECT_EQ(t.Call("", out, [&](char* buf) { return t.getLog(a, buf); }), 1);
        EXPECT_EQ(out, "");
        EXPECT_FALSE(waiting.Returned.load());
        // Closing the source (its log) ends the wait at once with a clear failure.
        c.Close(t, a);
        waiting.Join();
        EXPECT_EQ(waiting.Result, 0);
        EXPECT_NE(waiting.Text.find("aborted"), std::string::npos) << waiting.Text;
        t.api.CloseConnection(b);
        EXPECT_EQ(t.Call("x", out, [&](char* buf) { return t.appData(a, buf); }), 4);
      }
      ExpectThreadsAsBefore(threadsBefore);
    }
  }
}

TEST(NetworkWaitsApi, ReopeningOrFetchingFromASourceWhoseOpeningWaitsIsSafe) {
  const int threadsBefore = ThreadCount();
  {
    TNetApi t("libqv_linux_aarch64.so");
    TSilentServer server;
    const int32_t a = t.api.CreateMultiSource();
    TWaitingCall opening([&](std::string& text) { return t.api.Open(a, "TCP:" + server.Address(), text); });
    ASSERT_EQ(server.WaitRequest(1).rfind("CONNECT ", 0), 0u);
    // A fetch on the source waits for the opening's outcome, without the API lock.
    TWaitingCall fetch([&](std::string& text) {
      char line[1024] = {};
      const int32_t r = t.api.GetReport(a, line);
      text = line;
      return r;
    });
    EXPECT_NE(t.api.GetDLLVersion(), nullptr);
    EXPECT_FALSE(opening.Returned.load());
    // A second opening of the same source replaces the waiting one.
    std::string text;
    EXPECT_EQ(t.api.Open(a, "DemoData", text), 1) << text;
    opening.Join();
    EXPECT_EQ(opening.Result, 0);
    EXPECT_NE(opening.Text.find("aborted"), std::string::npos) << opening.Text;
    fetch.Join();
    // One device: the simulator's reports come, and one close ends them.
    char line[1024] = {};
    int32_t r = 1;
    for (int polls = 0; polls < 4000 && r == 1 && line[0] == '\0'; ++polls) {
      r = t.api.GetReport(a, line);
      if (r == 1 && line[0] == '\0') usleep(5000);
    }
    EXPECT_EQ(r, 1);
    EXPECT_NE(line[0], '\0');
    t.api.CloseConnection(a);

    // The same for the TCP log: a second opening ends the first, a close the second.
    TWaitingCall firstLog([&](std::string& text) {
      return t.Call(server.Address(), text, [&](char* buf) { return t.openLog(a, buf, "PHASELOG"); });
    });
    ASSERT_EQ(server.WaitRequest(2).rfind("CONNECT ", 0), 0u);
    TWaitingCall secondLog([&](std::string& text) {
      return t.Call(server.Address(), text, [&](char* buf) { return t.openLog(a, buf, "FREQLOG"); });
    });
    firstLog.Join();
    EXPECT_EQ(firstLog.Result, 0);
    EXPECT_NE(firstLog.Text.find("aborted"), std::string::npos) << firstLog.Text;
    ASSERT_NE(server.WaitRequest(3).find("MODE=FREQLOG"), std::string::npos);
    EXPECT_FALSE(secondLog.Returned.load());
    t.closeLog(a);
    secondLog.Join();
    EXPECT_EQ(secondLog.Result, 0);
    EXPECT_NE(secondLog.Text.find("aborted"), std::string::npos) << secondLog.Text;
  }
  ExpectThreadsAsBefore(threadsBefore);
}

// An application-data handler that itself calls an export and then answers.
int32_t AnswersAfterAnExport(void* data, const char* text, char* answer) {
  auto* api = static_cast<TNetApi*>(data);
  const char* version = api->api.GetDLLVersion();
  std::strcpy(answer, version ? "answer to " : "no version for ");
  std::strncat(answer, text, 900);
  return 1;
}

TEST(NetworkWaitsApi, AppDataToAServerOfTheSameProcessWhoseHandlerCallsAnExportIsAnswered) {
  TNetApi t("libqv_linux_aarch64_cdecl.so");
  const int32_t server = t.api.CreateMultiSource();
  uint16_t port = 0;
  ASSERT_EQ(t.start(server, &port), 1);
  std::string text;
  ASSERT_EQ(t.api.Open(server, "DemoData", text), 1) << text;
  ASSERT_EQ(t.callback(server, &AnswersAfterAnExport, &t), 1);
  const std::string address = "127.0.0.1:" + std::to_string(port);

  const int32_t viaSource = t.api.CreateMultiSource();
  ASSERT_EQ(t.api.Open(viaSource, "TCP:" + address, text), 1) << text;
  std::string out;
  EXPECT_EQ(t.Call("through the source", out, [&](char* buf) { return t.appData(viaSource, buf); }), 1);
  EXPECT_EQ(out, "answer to through the source");

  const int32_t viaLog = t.api.CreateMultiSource();
  t.reportLog(server, "a server offers a log once it has had a record of it", 0);
  ASSERT_EQ(t.Call(address, out, [&](char* buf) { return t.openLog(viaLog, buf, "PHASELOG"); }), 1) << out;
  EXPECT_EQ(t.Call("through the log", out, [&](char* buf) { return t.appData(viaLog, buf); }), 1);
  EXPECT_EQ(out, "answer to through the log");
}

}  // namespace
