// Exports that wait for a peer, as an application meets them: the built library loaded with
// dlopen; the peer a TCP report server that takes the request and never answers (a silent
// loopback peer), a source of the same library instance, or the network-instrument library's
// test double blocked in one of its functions. While such a call waits, the application's other
// calls go on, and the same source can be closed, reopened or fetched from.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ApiClient.h"
#include "TestSupport.h"
#include "rigs/LanEmulator.h"
#include "rigs/QvmLinkDouble.h"
#include "rigs/SilentTcpServer.h"

namespace {

using qv::rig::LanEmulator;
using qv::rig::TSilentServer;
using qv::test::QvmLinkLoaded;
using qv::test::ThreadCount;
using qv::test::TQvmDouble;

// Every thread the library started is joined again. A joined thread may still be listed for a
// moment (under emulation its host thread ends after the join): a thread left running stays.
void ExpectThreadsAsBefore(int before) {
#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer starts a thread of its own on the way
  qv::test::WaitUntil([&] { return ThreadCount() == before; });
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
    enumerate = api.Get<int32_t (*)(char*, int32_t)>("Multi_EnumerateDevices");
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
  int32_t (*enumerate)(char*, int32_t);
  int32_t (*callback)(int32_t, int32_t (*)(void*, const char*, char*), void*);
  void (*reportLog)(int32_t, const char*, int32_t);
};

// One waiting call on a background thread: its result and text once it returned.
struct TWaitingCall {
  explicit TWaitingCall(std::function<int32_t(std::string&)> call)
      : FThread([this, call = std::move(call)] {
          Result = call(Text);
          std::lock_guard<std::mutex> lock(FLock);
          Returned = true;
          FChanged.notify_all();
        }) {}
  ~TWaitingCall() {
    if (FThread.joinable()) FThread.join();
  }
  void Join() { FThread.join(); }
  // Whether the call returned within ms (a bound well below the peer's own time-out).
  bool WaitReturned(int ms) {
    std::unique_lock<std::mutex> lock(FLock);
    return FChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] { return Returned.load(); });
  }
  std::atomic<bool> Returned{false};
  int32_t Result = -1;
  std::string Text;

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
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

// While a call waits for its peer: the other exports of the process come back, also those of
// another source (b, the simulator), and the waiting call is still waiting.
// Opens source a on the LAN instrument (in tools mode or not) and source b on "DemoData" beside
// it: the source whose call is to wait on the instrument, and one whose calls must go on.
void OpenLanAndDemo(LanEmulator& emu, TNetApi& t, int32_t& a, int32_t& b, int32_t tools = 0) {
  ASSERT_TRUE(emu.Start());
  emu.SetIntervalMs(20);
  a = t.api.CreateMultiSource();
  char connection[1024] = {};
  emu.Ip().copy(connection, sizeof connection - 1);
  ASSERT_EQ(t.api.OpenConnectionEx(a, connection, 0, tools), 1) << connection;
  ASSERT_TRUE(emu.WaitDataConnected(true));
  b = t.api.CreateMultiSource();
  std::string text;
  ASSERT_EQ(t.api.Open(b, "DemoData", text), 1) << text;
}

void ExpectOthersGoOn(TNetApi& t, int32_t b, const TWaitingCall& waiting) {
  EXPECT_NE(t.api.GetDLLVersion(), nullptr);
  EXPECT_GT(t.api.CreateMultiSource(), b);
  EXPECT_EQ(t.userId(b), 255);
  char line[1024] = {};
  EXPECT_EQ(t.api.GetReport(b, line), 1) << line;
  EXPECT_FALSE(waiting.Returned.load());
}

// A close, or what closes a connection first, waits for the server's answer to DISCONN.
struct TCloseCase {
  const char* Name;
  bool Log;  // the TCP log is opened, else the TCP source
  std::function<int32_t(TNetApi&, int32_t, const TSilentServer&, std::string&)> Wait;
  int32_t Result;  // of the waiting call, once the server answered
};

std::vector<TCloseCase> CloseCases() {
  auto closeSource = [](TNetApi& t, int32_t id, const TSilentServer&, std::string&) {
    t.api.CloseConnection(id);
    return 1;
  };
  auto closeLog = [](TNetApi& t, int32_t id, const TSilentServer&, std::string&) {
    t.closeLog(id);
    return 1;
  };
  auto reopen = [](TNetApi& t, int32_t id, const TSilentServer&, std::string& text) {
    return t.api.Open(id, "DemoData", text);
  };
  auto openLogAgain = [](TNetApi& t, int32_t id, const TSilentServer& s, std::string& text) {
    return t.Call(s.Address(), text, [&](char* buf) { return t.openLog(id, buf, "FREQLOG"); });
  };
  return {
      {"close of a TCP source", false, closeSource, 1},
      {"reopening of a TCP source", false, reopen, 1},
      {"close of a TCP log", true, closeLog, 1},
      {"TCP log opened over an open one", true, openLogAgain, 1},
  };
}

TEST(NetworkWaitsApi, ACloseWaitingForAFrozenServersLogOffHoldsUpNoOtherCall) {
  for (const TCloseCase& c : CloseCases()) {
    SCOPED_TRACE(c.Name);
    const int threadsBefore = ThreadCount();
    {
      TNetApi t("libqv_linux_aarch64.so");
      TSilentServer server(true, false);
      const int32_t a = t.api.CreateMultiSource();
      std::string text;
      if (c.Log) {
        ASSERT_EQ(t.Call(server.Address(), text, [&](char* buf) { return t.openLog(a, buf, "PHASELOG"); }), 1) << text;
      } else {
        ASSERT_EQ(t.api.Open(a, "TCP:" + server.Address(), text), 1) << text;
      }
      const int32_t b = t.api.CreateMultiSource();
      ASSERT_EQ(t.api.Open(b, "DemoData", text), 1) << text;
      TWaitingCall waiting([&](std::string& out) { return c.Wait(t, a, server, out); });
      ASSERT_EQ(server.WaitRequest(2).rfind("DISCONN ", 0), 0u);
      ExpectOthersGoOn(t, b, waiting);
      server.AnswerHeld();
      waiting.Join();
      EXPECT_EQ(waiting.Result, c.Result) << waiting.Text;
      t.api.CloseConnection(a);
      t.closeLog(a);
      t.api.CloseConnection(b);
    }
    ExpectThreadsAsBefore(threadsBefore);
  }
}

// A close waits for the frozen server's answer to DISCONN; a second close or a reopening of the
// same source replaces that connection, so it ends the wait for the log-off instead of waiting
// it out (or waiting out its own), and both calls return long before the answer's time-out.
// The one DISCONN stays the only one on the wire.
TEST(NetworkWaitsApi, WhatReplacesAConnectionWaitingForItsLogOffEndsTheWait) {
  auto closeSource = [](TNetApi& t, int32_t id, std::string&) {
    t.api.CloseConnection(id);
    return 1;
  };
  const struct {
    const char* Name;
    std::function<int32_t(TNetApi&, int32_t, std::string&)> Then;
  } cases[] = {
      {"second close", closeSource},
      {"reopening", [](TNetApi& t, int32_t id, std::string& text) { return t.api.Open(id, "DemoData", text); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const int threadsBefore = ThreadCount();
    {
      TNetApi t("libqv_linux_aarch64.so");
      TSilentServer server(true, false);
      const int32_t a = t.api.CreateMultiSource();
      std::string text;
      ASSERT_EQ(t.api.Open(a, "TCP:" + server.Address(), text), 1) << text;
      TWaitingCall close([&](std::string& out) { return closeSource(t, a, out); });
      ASSERT_EQ(server.WaitRequest(2).rfind("DISCONN ", 0), 0u);
      TWaitingCall then([&](std::string& out) { return c.Then(t, a, out); });
      // Well below the 10 s the answer to DISCONN is waited for.
      EXPECT_TRUE(then.WaitReturned(5000));
      EXPECT_TRUE(close.WaitReturned(5000));
      server.AnswerHeld();  // a call still waiting ends now: the rest of the case stays short
      then.Join();
      close.Join();
      EXPECT_EQ(then.Result, 1) << then.Text;
      EXPECT_EQ(server.Count("DISCONN "), 1u);
      t.api.CloseConnection(a);
    }
    ExpectThreadsAsBefore(threadsBefore);
  }
}

// The process ends while a close waits for the frozen server's answer to DISCONN: the unload
// at exit ends that wait as it ends the others, instead of holding the exit for the answer's
// time-out. In a child of its own, which the test watches from outside.
TEST(NetworkWaitsApi, TheExitEndsACloseWaitingForItsLogOff) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    TSilentServer server(true, false);
    auto* t = new TNetApi("libqv_linux_aarch64.so");  // left to the exit, as a program would
    const int32_t a = t->api.CreateMultiSource();
    std::string text;
    if (t->api.Open(a, "TCP:" + server.Address(), text) != 1) ::_exit(2);
    std::thread([t, a] { t->api.CloseConnection(a); }).detach();
    if (server.WaitRequest(2).rfind("DISCONN ", 0) != 0) ::_exit(3);
    (void)!::write(ready[1], "x", 1);
    std::exit(0);
  }
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 20000), 1);
  const auto exitBegan = std::chrono::steady_clock::now();
  int status = 0;
  pid_t done = 0;
  // The answer's time-out is 10 s: the exit must end well before it.
  while ((done = ::waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() - exitBegan < std::chrono::seconds(20))
    ::poll(nullptr, 0, 20);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - exitBegan).count();
  ::close(ready[0]);
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  EXPECT_LT(ms, 5000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// The network-instrument library blocks in one of its functions (an instrument that does not
// answer): the export that called it waits, no other.
struct TLibraryCase {
  const char* Name;
  const char* Function;  // the library's function that blocks
  bool OpenFirst;        // a UYD source is open on a before the call
  std::function<int32_t(TNetApi&, int32_t, std::string&)> Wait;
  int32_t Result;  // of the waiting call, once the library answered
};

std::vector<TLibraryCase> LibraryCases() {
  auto openUyd = [](TNetApi& t, int32_t id, std::string& text) { return t.api.Open(id, "UYD:/127.0.0.2", text); };
  return {
      {"opening of a UYD source", "open_connection_ipV4", false, openUyd, 1},
      {"close of a UYD source", "close_connection", true,
       [](TNetApi& t, int32_t id, std::string&) {
         t.api.CloseConnection(id);
         return 1;
       },
       1},
      {"reopening of a UYD source", "close_connection", true,
       [](TNetApi& t, int32_t id, std::string& text) { return t.api.Open(id, "DemoData", text); }, 1},
      {"enumeration with the UYD bit", "enumerate_zrk_ipV4", false,
       [](TNetApi& t, int32_t, std::string& text) {
         char names[1024] = {};
         const int32_t r = t.enumerate(names, 8);
         text = names;
         return r;
       },
       0},
  };
}

TEST(NetworkWaitsApi, ACallThatTheNetworkInstrumentLibraryHoldsUpHoldsUpNoOtherCall) {
  ASSERT_FALSE(QvmLinkLoaded());
  for (const TLibraryCase& c : LibraryCases()) {
    SCOPED_TRACE(c.Name);
    const int threadsBefore = ThreadCount();
    {
      TQvmDouble library;  // before the library under test, which then finds it by name
      {
        TNetApi t("libqv_linux_aarch64.so");
        const int32_t a = t.api.CreateMultiSource();
        std::string text;
        if (c.OpenFirst) {
          ASSERT_EQ(t.api.Open(a, "UYD:/127.0.0.2", text), 1) << text;
        }
        const int32_t b = t.api.CreateMultiSource();
        ASSERT_EQ(t.api.Open(b, "DemoData", text), 1) << text;
        library.SetDelay(c.Function, 20000);
        TWaitingCall waiting([&](std::string& out) { return c.Wait(t, a, out); });
        ASSERT_EQ(library.WaitBlocked(c.Function, 1, 10000), 1);
        ExpectOthersGoOn(t, b, waiting);
        // An opening in progress is not an open connection.
        if (!c.OpenFirst) {
          EXPECT_EQ(t.userId(a), 255);
        }
        EXPECT_EQ(library.WaitBlocked(c.Function, 1, 0), 1);
        library.SetDelay(c.Function, 0);
        waiting.Join();
        EXPECT_EQ(waiting.Result, c.Result) << waiting.Text;
        t.api.CloseConnection(a);
        t.api.CloseConnection(b);
      }
    }
    ExpectThreadsAsBefore(threadsBefore);
  }
}

// A LAN instrument that takes a command and never answers it: the export that sent it waits for
// the answer, no other; the close of its source ends the wait.
struct TCommandCase {
  const char* Name;
  std::function<int32_t(TNetApi&, int32_t)> Wait;
};

std::vector<TCommandCase> CommandCases() {
  return {
      {"Multi_SendCommand",
       [](TNetApi& t, int32_t id) {
         char command[1024] = {0x24};
         return t.api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand")(id, command, 1);
       }},
      {"Multi_RemoteLogin",
       [](TNetApi& t, int32_t id) {
         char text[1024] = {};
         return t.api.Get<int32_t (*)(int32_t, int32_t, char*)>("Multi_RemoteLogin")(id, 1234, text);
       }},
      {"Multi_ResetDevice", [](TNetApi& t, int32_t id) { return t.api.Get<int32_t (*)(int32_t)>("Multi_ResetDevice")(id); }},
  };
}

TEST(NetworkWaitsApi, ACommandWaitingForASilentLanInstrumentHoldsUpNoOtherCallAndTheCloseEndsIt) {
  for (const TCommandCase& c : CommandCases()) {
    SCOPED_TRACE(c.Name);
    const int threadsBefore = ThreadCount();
    {
      LanEmulator emu(LanEmulator::Generation::ColdFire);
      TNetApi t("libqv_linux_aarch64.so");
      int32_t a = 0, b = 0;
      ASSERT_NO_FATAL_FAILURE(OpenLanAndDemo(emu, t, a, b));
      // The reset command depends on the instrument's generation, which the library learns
      // from the first data it takes in (into the buffer nobody fetches from here); before
      // that the reset is refused as not supported and never reaches the instrument.
      ASSERT_TRUE(qv::test::WaitUntil([&] { return t.api.Get<int32_t (*)(int32_t)>("Multi_GetBufferAmount")(a) > 0; }));
      const size_t commandsBefore = emu.CountRequests("CMD");
      emu.Script("CMD", {LanEmulator::Silence});
      TWaitingCall waiting([&](std::string&) { return c.Wait(t, a); });
      ASSERT_TRUE(emu.WaitCount("CMD", commandsBefore + 1));
      ExpectOthersGoOn(t, b, waiting);
      t.api.CloseConnection(a);
      // Well before the library's own 10 s for an answer.
      EXPECT_TRUE(waiting.WaitReturned(5000));
      waiting.Join();
      EXPECT_NE(waiting.Result, 1);
      // One log-off, and only once the command had let go of the instrument.
      EXPECT_EQ(emu.CountRequests("DISCONN"), 1u);
      const auto events = emu.Events();
      const auto first = [&](const std::string& start) {
        return std::find_if(events.begin(), events.end(), [&](const std::string& e) { return e.rfind(start, 0) == 0; }) -
               events.begin();
      };
      EXPECT_LT(first("gone CMD"), first("DISCONN"));
      // A command after the close finds no connection and does not wait.
      const size_t commandsAfterClose = emu.CountRequests("CMD");
      char command[1024] = {0x24};
      EXPECT_EQ(t.api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand")(a, command, 1), 11);
      EXPECT_EQ(std::string(command).rfind("No connection, Command ignored", 0), 0u) << command;
      EXPECT_EQ(emu.CountRequests("CMD"), commandsAfterClose);
      t.api.CloseConnection(b);
    }
    ExpectThreadsAsBefore(threadsBefore);
  }
}

// Commands on one source reach the instrument in the order they were made, also from two
// threads while the first waits for its answer.
TEST(NetworkWaitsApi, CommandsOnOneLanSourceKeepTheirOrder) {
  LanEmulator emu(LanEmulator::Generation::ColdFire);
  ASSERT_TRUE(emu.Start());
  emu.SetIntervalMs(20);
  TNetApi t("libqv_linux_aarch64.so");
  const int32_t a = t.api.CreateMultiSource();
  std::string text;
  ASSERT_EQ(t.api.Open(a, emu.Ip(), text), 1) << text;
  const auto send = t.api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand");
  const size_t commandsBefore = emu.CountRequests("CMD");
  emu.Script("CMD", {LanEmulator::Hold});
  TWaitingCall first([&](std::string&) {
    char command[1024] = {0x24};
    return send(a, command, 1);
  });
  ASSERT_TRUE(emu.WaitCount("CMD", commandsBefore + 1));
  TWaitingCall second([&](std::string&) {
    char command[1024] = {0x25};
    return send(a, command, 1);
  });
  EXPECT_NE(t.api.GetDLLVersion(), nullptr);
  // The second waits for the first's answer before it goes out.
  EXPECT_EQ(emu.CountRequests("CMD"), commandsBefore + 1);
  emu.Release();
  first.Join();
  second.Join();
  EXPECT_EQ(first.Result, 1);
  EXPECT_EQ(second.Result, 1);
  std::vector<char> order;
  for (const auto& r : emu.Requests())
    if (r.rfind("CMD", 0) == 0) order.push_back(r.back());
  ASSERT_EQ(order.size(), commandsBefore + 2);
  EXPECT_EQ(order[commandsBefore], 0x24);
  EXPECT_EQ(order[commandsBefore + 1], 0x25);
  t.api.CloseConnection(a);
}

// Commands queued behind a calibration write's pause while the instrument stops answering
// commands, and a thread fetching: the close ends the command in flight, sends none of those
// still queued, and returns within its own log-off (not after one 10 s answer wait per command).
TEST(NetworkWaitsApi, ACloseWithCommandsQueuedBehindAPauseSendsNoneOfThemAndIsBounded) {
  LanEmulator emu(LanEmulator::Generation::ESP);
  TNetApi t("libqv_linux_aarch64.so");
  int32_t a = 0, b = 0;
  ASSERT_NO_FATAL_FAILURE(OpenLanAndDemo(emu, t, a, b));
  const auto send = t.api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand");
  const auto htb = t.api.Get<int32_t (*)(int32_t, const char*)>("Multi_SetHTBCalibrationData");
  // The firmware is known once a measurement followed the version message.
  char line[1024] = {};
  EXPECT_TRUE(qv::test::WaitUntil([&] {
    return t.api.GetReport(a, line) == 1 && line[0] != '\0' && line[0] != '7' && line[0] != 'F';
  }));
  // The opening's own hardware-feature request has been answered: no request but the test's
  // comes from here on.
  const auto hardFeature = t.api.Get<int32_t (*)(int32_t)>("Multi_GetHardFeature");
  ASSERT_TRUE(qv::test::WaitUntil([&] { return hardFeature(a) == 0x1234; }));
  ASSERT_EQ(htb(a, "1.5;2"), 1);
  // The pause after the write holds the first command in the queue, and the others queue
  // behind it.
  const size_t commandsBefore = emu.CountRequests("CMD");
  for (int i = 0; i < 5; ++i) {
    char command[1024] = {0x24};
    ASSERT_EQ(send(a, command, 1), 1) << command;
  }
  if (emu.CountRequests("CMD") != commandsBefore) {
    t.api.CloseConnection(a);
    t.api.CloseConnection(b);
    GTEST_SKIP() << "the write's pause ended before the first command was made (a loaded machine)";
  }
  // From here the instrument answers no command.
  emu.Script("CMD", std::vector<std::string>(6, LanEmulator::Silence));
  std::atomic<bool> stop{false};
  std::thread fetching([&] {
    char line[1024];
    while (!stop) t.api.GetReport(a, line);
  });
  // The first queued command is out and unanswered.
  ASSERT_TRUE(emu.WaitCount("CMD", commandsBefore + 1));
  const auto start = std::chrono::steady_clock::now();
  t.api.CloseConnection(a);
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  fetching.join();
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(emu.CountRequests("CMD"), commandsBefore + 1);
  EXPECT_EQ(emu.CountRequests("DISCONN"), 1u);
  t.api.CloseConnection(b);
}

// A close and, just after it, a reopening of the same LAN source while a thread sends
// commands: whichever of the two takes the source first, the reopened connection is left
// alone by the close, and every command made after the reopening returned goes through.
TEST(NetworkWaitsApi, ACloseRacingAReopeningLeavesTheReopenedConnectionAlone) {
  LanEmulator emu(LanEmulator::Generation::ColdFire);
  ASSERT_TRUE(emu.Start());
  emu.SetIntervalMs(20);
  TNetApi t("libqv_linux_aarch64.so");
  const auto send = t.api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand");
  const int32_t a = t.api.CreateMultiSource();
  std::string text;
  ASSERT_EQ(t.api.Open(a, emu.Ip(), text), 1) << text;
  for (int trial = 0; trial < 15; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    std::atomic<bool> reopened{false}, stop{false};
    std::atomic<int> afterReopening{0};
    std::mutex lock;
    std::vector<std::string> failures;
    std::thread commands([&] {
      while (!stop) {
        const bool after = reopened;
        char command[1024] = {0x0F};
        const int32_t r = send(a, command, 1);
        if (!after) continue;
        ++afterReopening;
        if (r != 1) {
          std::lock_guard held(lock);
          failures.push_back(std::to_string(r) + ": " + command);
        }
      }
    });
    std::thread close([&] { t.api.CloseConnection(a); });
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    // Refused when the close came after it and ended it ("Opening aborted"), or when the
    // emulator's data connection of the new log-on did not come: then the trial shows nothing.
    const int32_t opened = t.api.Open(a, emu.Ip(), text);
    reopened = true;
    close.join();
    qv::test::WaitUntil([&] { return afterReopening >= 5; });
    stop = true;
    commands.join();
    // A close whose thread came only after the reopening closed that connection, as it should:
    // such a trial shows nothing, and the source is opened again for the next.
    if (opened != 1 || t.userId(a) == 255) {
      // The new log-on's data connection may fail to come here too (see above): asked again.
      int32_t again = 0;
      for (int attempt = 0; attempt < 3 && again != 1; ++attempt) again = t.api.Open(a, emu.Ip(), text);
      ASSERT_EQ(again, 1) << text;
      continue;
    }
    EXPECT_GE(afterReopening.load(), 5);
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first " << failures.front();
    if (HasFailure()) break;
  }
  t.api.CloseConnection(a);
}

// A LAN instrument that froze while the library waits for its answer to the log-off: the other
// exports go on; the log-off ends without an answer and the data connection still up (as at
// the library's own time-out), and the close sends no second DISCONN for it.
struct TLanCloseCase {
  const char* Name;
  int32_t Tools;
  std::function<int32_t(TNetApi&, int32_t, std::string&)> Wait;
};

TEST(NetworkWaitsApi, ACloseWaitingForAFrozenLanInstrumentHoldsUpNoOtherCallAndLogsOffOnce) {
  auto close = [](TNetApi& t, int32_t id, std::string&) {
    t.api.CloseConnection(id);
    return 1;
  };
  const TLanCloseCase cases[] = {
      {"close", 0, close},
      {"close in tools mode", 1, close},
      {"reopening", 0, [](TNetApi& t, int32_t id, std::string& text) { return t.api.Open(id, "DemoData", text); }},
  };
  for (const TLanCloseCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const int threadsBefore = ThreadCount();
    {
      LanEmulator emu(LanEmulator::Generation::ColdFire);
      TNetApi t("libqv_linux_aarch64.so");
      int32_t a = 0, b = 0;
      ASSERT_NO_FATAL_FAILURE(OpenLanAndDemo(emu, t, a, b, c.Tools));
      emu.SetSilent(true);
      emu.Script("DISCONN", {LanEmulator::Hold});
      TWaitingCall waiting([&](std::string& out) { return c.Wait(t, a, out); });
      ASSERT_TRUE(emu.WaitCount("DISCONN", 1));
      ExpectOthersGoOn(t, b, waiting);
      emu.Release(LanEmulator::CloseIt);
      waiting.Join();
      EXPECT_EQ(waiting.Result, 1) << waiting.Text;
      EXPECT_EQ(emu.CountRequests("DISCONN"), 1u);
      t.api.CloseConnection(a);
      t.api.CloseConnection(b);
      EXPECT_EQ(emu.CountRequests("DISCONN"), 1u);
    }
    ExpectThreadsAsBefore(threadsBefore);
  }
}

// A LAN instrument that takes CONNECT and never connects its data back (a firewall between):
// the opening waits for the data connection, no other call; a close or a reopening of the
// source ends the opening at once, not after the opening's own wait.
TEST(NetworkWaitsApi, ALanOpeningWaitingForTheDataConnectionHoldsUpNoOtherCallAndTheCloseEndsIt) {
  const struct {
    const char* Name;
    std::function<void(TNetApi&, int32_t)> End;
  } cases[] = {
      {"close", [](TNetApi& t, int32_t id) { t.api.CloseConnection(id); }},
      {"reopening",
       [](TNetApi& t, int32_t id) {
         std::string text;
         EXPECT_EQ(t.api.Open(id, "DemoData", text), 1) << text;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const int threadsBefore = ThreadCount();
    {
      LanEmulator emu(LanEmulator::Generation::ColdFire);
      ASSERT_TRUE(emu.Start());
      emu.SetConnectBack(false);
      TNetApi t("libqv_linux_aarch64.so");
      const int32_t a = t.api.CreateMultiSource();
      const int32_t b = t.api.CreateMultiSource();
      std::string text;
      ASSERT_EQ(t.api.Open(b, "DemoData", text), 1) << text;
      TWaitingCall opening([&](std::string& out) { return t.api.Open(a, emu.Ip(), out); });
      ASSERT_TRUE(emu.WaitCount("CONNECT", 1));
      ExpectOthersGoOn(t, b, opening);
      // An opening in progress is not an open connection.
      EXPECT_EQ(t.userId(a), 255);
      const auto endStart = std::chrono::steady_clock::now();
      c.End(t, a);
      opening.Join();
      const auto ended = std::chrono::steady_clock::now() - endStart;
      EXPECT_EQ(opening.Result, 0);
      EXPECT_NE(opening.Text.find("aborted"), std::string::npos) << opening.Text;
      // Ended by the close, well before the opening's own 5 s wait for the data connection.
      EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended).count(), 2500);
      t.api.CloseConnection(a);
      t.api.CloseConnection(b);
    }
    ExpectThreadsAsBefore(threadsBefore);
  }
}

// The unload closes every source at once: with several sources whose close waits for the
// network-instrument library, it takes about as long as one such close, not their sum.
TEST(NetworkWaitsApi, TheUnloadClosesTheSourcesSideBySide) {
  ASSERT_FALSE(QvmLinkLoaded());
  constexpr int kSources = 6;
  const int threadsBefore = ThreadCount();
  using Clock = std::chrono::steady_clock;
  Clock::duration oneClose{}, unload{};
  {
    TQvmDouble library;
    auto t = std::make_unique<TNetApi>("libqv_linux_aarch64.so");
    std::string text;
    const int32_t single = t->api.CreateMultiSource();
    ASSERT_EQ(t->api.Open(single, "UYD:/127.0.0.2", text), 1) << text;
    for (int i = 0; i < kSources; ++i) {
      const int32_t id = t->api.CreateMultiSource();
      ASSERT_EQ(t->api.Open(id, "UYD:/127.0.0.2", text), 1) << text;
    }
    library.SetDelay("close_connection", 600);
    const auto closeStart = Clock::now();
    t->api.CloseConnection(single);
    oneClose = Clock::now() - closeStart;
    const auto unloadStart = Clock::now();
    t.reset();
    unload = Clock::now() - unloadStart;
    EXPECT_GE(library.Count("close_connection"), kSources + 1);
  }
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  // One after the other they would take kSources times one close; the rest of the unload is
  // left room for on a slow machine.
  EXPECT_LT(ms(unload), ms(oneClose) * 3) << "one close " << ms(oneClose) << " ms, unload " << ms(unload) << " ms";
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

// A closed opening whose log-on answer had not come leaves nothing running behind it (the log-on
// is remembered, not read on). After the unload the instrument answers it: nothing is sent for
// that log-on, and no thread is left.
TEST(NetworkWaitsApi, ALateLogOnAnswerAfterTheUnloadFindsNothingRunning) {
  LanEmulator emu(LanEmulator::Generation::ESP);
  emu.SetPlaces(true);
  ASSERT_TRUE(emu.Start());
  emu.Script("CONNECT", {LanEmulator::Hold});
  const int threadsBefore = ThreadCount();
  {
    TNetApi t("libqv_linux_aarch64.so");
    const int32_t a = t.api.CreateMultiSource();
    TWaitingCall opening([&](std::string& out) { return t.api.Open(a, emu.Ip(), out); });
    ASSERT_TRUE(emu.WaitCount("CONNECT", 1));
    t.api.CloseConnection(a);
    opening.Join();
    EXPECT_EQ(opening.Result, 0);
  }
  emu.Release("ok");
  ExpectThreadsAsBefore(threadsBefore);
  EXPECT_EQ(emu.CountRequests("DISCONN"), 0u);
}

}  // namespace
