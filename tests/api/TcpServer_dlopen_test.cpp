// A source's TCP report server as an application runs it: the built library loaded with dlopen,
// receivers as plain sockets speaking the protocol.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ApiClient.h"
#include "PlantedFiles.h"
#include "TestSupport.h"
#include "rigs/TcpReceiverRig.h"

namespace {

using qv::rig::RigRequest;
using qv::rig::TRigDataListener;
using qv::rig::TRigStream;

const std::string kAuth = "QV-TCP-REPORT-SERVER AUTH 1";

std::string LibraryPath(const char* name = "libqv_linux_aarch64.so") { return std::string(QV_BINARY_DIR) + "/lib/" + name; }

struct TcpApi {
  explicit TcpApi(const std::string& path) : api(path) {
    start = api.Get<int32_t (*)(int32_t, uint16_t*)>("Multi_StartTcpServer");
    stop = api.Get<int32_t (*)(int32_t)>("Multi_StopTcpServer");
    error = api.Get<const char* (*)(int32_t)>("Multi_GetTcpServerError");
    callback = api.Get<int32_t (*)(int32_t, int32_t (*)(void*, const char*, char*), void*)>("Multi_SetTcpAppDataCallback");
    setupArchive = api.Get<int32_t (*)(int32_t, char*)>("Multi_SetupArchive");
  }
  // The store of every server started afterwards lies in the scratch directory.
  void ScratchArchive(int32_t id) {
    char path[1024] = {};
    scratch.Path().copy(path, sizeof path - 1);
    EXPECT_EQ(setupArchive(id, path), 1);
  }
  // A new source whose server runs with its store in the scratch directory; the server's port.
  uint16_t StartedSource(int32_t& id) {
    id = api.CreateMultiSource();
    ScratchArchive(id);
    uint16_t port = 0;
    EXPECT_EQ(start(id, &port), 1);
    return port;
  }
  qv::test::TTempDir scratch{"qv_tcpapi"};
  ApiClient api;
  int32_t (*start)(int32_t, uint16_t*);
  int32_t (*stop)(int32_t);
  const char* (*error)(int32_t);
  int32_t (*callback)(int32_t, int32_t (*)(void*, const char*, char*), void*);
  int32_t (*setupArchive)(int32_t, char*);
};

// The next non-empty line the source delivers.
std::string NextLine(ApiClient& api, int32_t id) {
  char buffer[1024];
  for (int polls = 0; polls < 4000; ++polls) {
    if (api.GetReport(id, buffer) != 1) return std::string("<error> ") + buffer;
    if (buffer[0] != '\0') return buffer;
    usleep(5000);
  }
  return "<none>";
}

using qv::test::ThreadCount;

TEST(TcpServerApi, ReceivedLinesAreTheFetchedLinesAndAppDataComesFirst) {
  for (const char* lib : {"libqv_linux_aarch64.so", "libqv_linux_aarch64_cdecl.so"}) {
    TcpApi t(LibraryPath(lib));
    const int32_t id = t.api.CreateMultiSource();
    EXPECT_EQ(t.callback(id, nullptr, nullptr), 4);  // no server yet
    EXPECT_EQ(t.start(id, nullptr), 0);
    t.ScratchArchive(id);
    uint16_t port = 0;
    ASSERT_EQ(t.start(id, &port), 1);
    ASSERT_NE(port, 0);
    EXPECT_EQ(t.error(id), nullptr);
    std::string text;
    ASSERT_EQ(t.api.Open(id, "DemoData", text), 1) << text;
    TRigDataListener l;
    TRigStream s;
    ASSERT_EQ(RigRequest(port, "CONNECT " + l.Address()), "OK");
    ASSERT_TRUE(l.AcceptAuthenticated(s, kAuth));
    std::vector<std::string> fetched;
    for (int i = 0; i < 12; ++i) fetched.push_back(NextLine(t.api, id));
    ASSERT_EQ(RigRequest(port, "APPDATA " + l.Address() + " from afar"), "OK");
    EXPECT_EQ(NextLine(t.api, id), "7F40; from afar");
    fetched.push_back(NextLine(t.api, id));
    std::string line;
    for (const std::string& want : fetched) {
      ASSERT_TRUE(s.ReadLine(line)) << lib;
      ASSERT_EQ(line, want) << lib;
    }
    EXPECT_EQ(t.stop(id), 1);
    EXPECT_TRUE(s.WaitClosed());
    t.api.CloseConnection(id);
  }
}

// The handler runs on a management connection's thread and calls an export, which waits for the
// API lock that the thread stopping the server holds: the stop must not wait for that thread.
struct HandlerContext {
  TcpApi* t = nullptr;
  int32_t id = 0;
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false, stopping = false;
};

int32_t CallsAnExport(void* data, const char* /*text*/, char* answer) {
  auto* c = static_cast<HandlerContext*>(data);
  {
    std::unique_lock<std::mutex> g(c->lock);
    c->entered = true;
    c->changed.notify_all();
    c->changed.wait(g, [&] { return c->stopping; });
  }
  (void)c->t->error(c->id);
  std::strcpy(answer, "handled");
  return 1;
}

TEST(TcpServerApi, AHandlerCallingAnExportDoesNotBlockTheStop) {
  TcpApi t(LibraryPath());
  int32_t id = 0;
  const uint16_t port = t.StartedSource(id);
  ASSERT_NE(port, 0);
  TRigDataListener l;
  TRigStream s;
  ASSERT_EQ(RigRequest(port, "CONNECT " + l.Address()), "OK");
  ASSERT_TRUE(l.AcceptAuthenticated(s, kAuth));
  HandlerContext c;
  c.t = &t;
  c.id = id;
  ASSERT_EQ(t.callback(id, &CallsAnExport, &c), 1);
  std::string answer;
  std::thread asker([&] { answer = RigRequest(port, "APPDATA " + l.Address() + " x"); });
  {
    std::unique_lock<std::mutex> g(c.lock);
    c.changed.wait(g, [&] { return c.entered; });
    c.stopping = true;
    c.changed.notify_all();
  }
  EXPECT_EQ(t.stop(id), 1);
  asker.join();
  // The answer may have gone out before the stop closed the connection, or not at all.
  EXPECT_TRUE(answer == "handled" || answer == "<no answer>") << answer;
  EXPECT_TRUE(s.WaitClosed());
}

// A handler that stops its own server from the server's connection thread, and may start it
// again on the same port at once. Asked to wait, it holds its connection until released.
struct SelfStopContext {
  TcpApi* t = nullptr;
  int32_t id = 0;
  uint16_t port = 0;
  bool restart = false;
  std::atomic<int32_t> stopped{-1}, started{-1};
  std::atomic<uint16_t> startedPort{0};
  std::mutex lock;
  std::condition_variable changed;
  bool waiting = false, released = false;
  void Release() {
    std::lock_guard<std::mutex> g(lock);
    released = true;
    changed.notify_all();
  }
};

int32_t StopsItsOwnServer(void* data, const char* text, char* answer) {
  auto* c = static_cast<SelfStopContext*>(data);
  if (std::strcmp(text, "wait") == 0) {
    std::unique_lock<std::mutex> g(c->lock);
    c->waiting = true;
    c->changed.notify_all();
    c->changed.wait(g, [&] { return c->released; });
  } else {
    c->stopped = c->t->stop(c->id);
    if (c->restart) {
      uint16_t port = c->port;
      c->started = c->t->start(c->id, &port);
      c->startedPort = port;
    }
  }
  std::strcpy(answer, "handled");
  return 1;
}

// The listener is closed and every other connection ends whichever thread stops the server:
// the port is free for a restart, and a later stop tells the truth.
TEST(TcpServerApi, AStopFromTheServersOwnHandlerClosesTheListenerAtOnce) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "stopped and started again by the handler" : "stopped by the handler");
    TcpApi t(LibraryPath());
    int32_t id = 0;
    const uint16_t port = t.StartedSource(id);
    ASSERT_NE(port, 0);
    TRigDataListener l, other;
    TRigStream s, otherData;
    ASSERT_EQ(RigRequest(port, "CONNECT " + l.Address()), "OK");
    ASSERT_TRUE(l.AcceptAuthenticated(s, kAuth));
    ASSERT_EQ(RigRequest(port, "CONNECT " + other.Address()), "OK");
    ASSERT_TRUE(other.AcceptAuthenticated(otherData, kAuth));
    SelfStopContext c;
    c.t = &t;
    c.id = id;
    c.port = port;
    c.restart = restart;
    ASSERT_EQ(t.callback(id, &StopsItsOwnServer, &c), 1);
    // Another management connection in the middle of a request: only a stop ends it.
    TRigStream busy(qv::rig::ConnectTcp("127.0.0.1", port));
    const std::string wait = "APPDATA " + other.Address() + " wait\r\n";
    ASSERT_EQ(::send(busy.Fd(), wait.data(), wait.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wait.size()));
    {
      std::unique_lock<std::mutex> g(c.lock);
      ASSERT_TRUE(c.changed.wait_for(g, std::chrono::seconds(20), [&] { return c.waiting; }));
    }

    // The handler's own connection still carries its answer.
    EXPECT_EQ(RigRequest(port, "APPDATA " + l.Address() + " stop"), "handled");
    EXPECT_EQ(c.stopped.load(), 1);
    EXPECT_TRUE(busy.WaitClosed());
    c.Release();
    EXPECT_TRUE(s.WaitClosed());
    EXPECT_TRUE(otherData.WaitClosed());
    if (restart) {
      EXPECT_EQ(c.started.load(), 1);
      EXPECT_EQ(c.startedPort.load(), port);
      EXPECT_EQ(RigRequest(port, "TRYBABY " + l.Address()), "Unknown client: " + l.Address());
    } else {
      EXPECT_FALSE(qv::rig::ListensHere(port));
      uint16_t again = port;
      ASSERT_EQ(t.start(id, &again), 1) << t.error(id);
      EXPECT_EQ(again, port);
      ASSERT_EQ(RigRequest(port, "CONNECT " + l.Address()), "OK");
      ASSERT_TRUE(l.AcceptAuthenticated(s, kAuth));
    }
    EXPECT_TRUE(qv::rig::ListensHere(port));
    EXPECT_EQ(t.stop(id), 1);
    EXPECT_FALSE(qv::rig::ListensHere(port));
    if (!restart) {
      EXPECT_TRUE(s.WaitClosed());
    }
  }
}

// A handler held inside its call of the text "x" until the test releases it; it counts its
// calls and answers other texts at once with "old". A text "clear" makes it clear the handler
// from inside the call.
struct HeldHandler {
  TcpApi* t = nullptr;
  int32_t id = 0;
  std::atomic<int> calls{0};
  std::atomic<int32_t> clearedInside{-1};
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false, released = false;
  bool WaitEntered() {
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, std::chrono::seconds(20), [&] { return entered; });
  }
  void Release() {
    std::lock_guard<std::mutex> g(lock);
    released = true;
    changed.notify_all();
  }
};

int32_t HeldUntilReleased(void* data, const char* text, char* answer) {
  auto* h = static_cast<HeldHandler*>(data);
  ++h->calls;
  if (std::strcmp(text, "clear") == 0) {
    h->clearedInside = h->t->callback(h->id, nullptr, nullptr);
    std::strcpy(answer, "cleared");
    return 1;
  }
  if (std::strcmp(text, "x") != 0) {
    std::strcpy(answer, "old");
    return 1;
  }
  std::unique_lock<std::mutex> g(h->lock);
  h->entered = true;
  h->changed.notify_all();
  h->changed.wait(g, [&] { return h->released; });
  std::strcpy(answer, "held");
  return 1;
}

int32_t AnswersOther(void* /*data*/, const char* /*text*/, char* answer) {
  std::strcpy(answer, "other");
  return 1;
}

// An application frees the handler's data once the stop or the change has returned: by then
// the old handler must have returned, and it is never called again.
TEST(TcpServerApi, AStopOrAChangeOfTheHandlerReturnsOnceTheOldHandlerHasReturned) {
  enum class TChange { Stop, Clear, Replace };
  for (const auto& [change, name] : {std::pair{TChange::Stop, "Multi_StopTcpServer"},
                                     std::pair{TChange::Clear, "Multi_SetTcpAppDataCallback(NULL)"},
                                     std::pair{TChange::Replace, "Multi_SetTcpAppDataCallback(another)"}}) {
    SCOPED_TRACE(name);
    TcpApi t(LibraryPath());
    int32_t id = 0;
    const uint16_t port = t.StartedSource(id);
    ASSERT_NE(port, 0);
    TRigDataListener l;
    TRigStream s;
    ASSERT_EQ(RigRequest(port, "CONNECT " + l.Address()), "OK");
    ASSERT_TRUE(l.AcceptAuthenticated(s, kAuth));
    HeldHandler h;
    ASSERT_EQ(t.callback(id, &HeldUntilReleased, &h), 1);
    std::string answer;
    std::thread asker([&] { answer = RigRequest(port, "APPDATA " + l.Address() + " x"); });
    ASSERT_TRUE(h.WaitEntered());

    std::atomic<bool> returned{false};
    std::atomic<int32_t> result{-1};
    std::thread changer([&] {
      result = change == TChange::Stop ? t.stop(id) : t.callback(id, change == TChange::Clear ? nullptr : &AnswersOther, nullptr);
      returned = true;
    });
    // The change has taken effect while the old handler still runs.
    if (change == TChange::Stop) {
      for (int polls = 0; polls < 2000 && qv::rig::ListensHere(port); ++polls) usleep(5000);
      EXPECT_FALSE(qv::rig::ListensHere(port));
    } else {
      std::string now = "old";
      for (int polls = 0; polls < 2000 && now == "old"; ++polls) now = RigRequest(port, "APPDATA " + l.Address() + " y");
      EXPECT_EQ(now, change == TChange::Clear ? "OK" : "other");
    }
    // Nothing will let it return but the release: a while of waiting shows it does not.
    for (int polls = 0; polls < 60 && !returned.load(); ++polls) usleep(5000);
    EXPECT_FALSE(returned.load()) << "returned while the old handler still ran";
    h.Release();
    changer.join();
    asker.join();
    EXPECT_EQ(result.load(), 1);
    const int calls = h.calls.load();
    if (change != TChange::Stop) {
      EXPECT_EQ(answer, "held");
      EXPECT_EQ(RigRequest(port, "APPDATA " + l.Address() + " z"), change == TChange::Clear ? "OK" : "other");
    }
    EXPECT_EQ(h.calls.load(), calls);
    EXPECT_EQ(t.stop(id), 1);
  }
}

// A handler that clears itself returns at once, and is not called again.
TEST(TcpServerApi, AHandlerThatClearsItselfIsNotCalledAgain) {
  TcpApi t(LibraryPath());
  int32_t id = 0;
  const uint16_t port = t.StartedSource(id);
  ASSERT_NE(port, 0);
  TRigDataListener l;
  TRigStream s;
  ASSERT_EQ(RigRequest(port, "CONNECT " + l.Address()), "OK");
  ASSERT_TRUE(l.AcceptAuthenticated(s, kAuth));
  HeldHandler h;
  h.t = &t;
  h.id = id;
  ASSERT_EQ(t.callback(id, &HeldUntilReleased, &h), 1);
  EXPECT_EQ(RigRequest(port, "APPDATA " + l.Address() + " clear"), "cleared");
  EXPECT_EQ(h.clearedInside.load(), 1);
  EXPECT_EQ(RigRequest(port, "APPDATA " + l.Address() + " x"), "OK");
  EXPECT_EQ(h.calls.load(), 1);
  EXPECT_EQ(t.stop(id), 1);
}

// NoTsan: the sanitizer's own background thread may start in the middle and spoil the count.
TEST(TcpServerApi, UnloadAfterTheHandlerStoppedAndStartedItsServerLeavesNoThreadNoTsan) {
  const int before = ThreadCount();
  uint16_t port = 0;
  {
    TcpApi t(LibraryPath());
    int32_t id = 0;
    port = t.StartedSource(id);
    ASSERT_NE(port, 0);
    TRigDataListener l;
    TRigStream s;
    ASSERT_EQ(RigRequest(port, "CONNECT " + l.Address()), "OK");
    ASSERT_TRUE(l.AcceptAuthenticated(s, kAuth));
    SelfStopContext c;
    c.t = &t;
    c.id = id;
    c.port = port;
    c.restart = true;
    ASSERT_EQ(t.callback(id, &StopsItsOwnServer, &c), 1);
    EXPECT_EQ(RigRequest(port, "APPDATA " + l.Address() + " stop"), "handled");
    EXPECT_EQ(c.stopped.load(), 1);
    EXPECT_EQ(c.started.load(), 1);
    EXPECT_TRUE(qv::rig::ListensHere(port));
  }
  EXPECT_EQ(ThreadCount(), before);
  EXPECT_FALSE(qv::rig::ListensHere(port));
}

// Receivers that take their data connection and close it at once, more of them than the server
// has places: it forgets them, and serves the next one. A pattern it cannot format is refused.
TEST(TcpServerApi, ReceiversThatVanishDoNotUseUpThePlaces) {
  TcpApi t(LibraryPath());
  int32_t id = 0;
  const uint16_t port = t.StartedSource(id);
  ASSERT_NE(port, 0);
  TRigDataListener l;
  EXPECT_EQ(RigRequest(port, "CONNECT " + l.Address() + " UTC-Time='abc"), "ERR mode not available: UTC-Time='abc");
  for (int i = 0; i < 260; ++i) {
    TRigDataListener vanishing;
    std::string answer;
    // The close of an earlier one may still be on its way.
    for (int tries = 0; tries < 2000 && (answer = RigRequest(port, "CONNECT " + vanishing.Address())) != "OK"; ++tries)
      usleep(5000);
    ASSERT_EQ(answer, "OK") << i;
    TRigStream s;
    ASSERT_TRUE(vanishing.AcceptAuthenticated(s, kAuth));
  }
  TRigStream s;
  ASSERT_EQ(RigRequest(port, "CONNECT " + l.Address()), "OK");
  ASSERT_TRUE(l.AcceptAuthenticated(s, kAuth));
  EXPECT_EQ(t.stop(id), 1);
  EXPECT_TRUE(s.WaitClosed());
}

// NoTsan: the sanitizer's own background thread may start in the middle and spoil the count.
TEST(TcpServerApi, UnloadWithARunningServerLeavesNoThreadAndFreesThePortNoTsan) {
  const int before = ThreadCount();
  uint16_t port = 0;
  TRigDataListener l;
  TRigStream s, idle;
  {
    TcpApi t(LibraryPath());
    int32_t id = 0;
    port = t.StartedSource(id);
    ASSERT_NE(port, 0);
    ASSERT_EQ(RigRequest(port, "CONNECT " + l.Address()), "OK");
    ASSERT_TRUE(l.AcceptAuthenticated(s, kAuth));
    idle.Reset(qv::rig::ConnectTcp("127.0.0.1", port));  // a management connection that says nothing
    ASSERT_GE(idle.Fd(), 0);
    ASSERT_GT(ThreadCount(), before);
  }
  EXPECT_EQ(ThreadCount(), before);
  EXPECT_TRUE(s.WaitClosed());
  EXPECT_TRUE(idle.WaitClosed());
  uint16_t again = 0;
  const int fd = qv::rig::BindTcp("0.0.0.0", port, &again);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

}  // namespace

namespace {

// "YYYYMMDD_HHmmss" of the current UTC time, with the minute (and seconds) or only the seconds
// set to 0.
std::string UtcStamp(bool hourOnly) {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d_%02d%02d00", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                hourOnly ? 0 : t.tm_min);
  return text;
}

// A FIFO planted where the store reads: opening it for reading would wait for a writer that
// never comes, inside an export under the API lock, a management thread or the store's writer.
// Each is refused as not a regular file, and the store goes on as with any unreadable file (at
// the lock, it does not start and says why).
TEST(TcpServerApi, AFifoPlantedInTheStoreHangsNothing) {
  struct TPlace {
    const char* what;
    std::string name;       // in the store root
    bool minuteBeside;      // a regular minute file of the running hour beside it
    const char* archive;    // the answer to ARCHIVE of an old hour
  };
  const std::string current = "MeasuringData_Current\\", archive = "MeasuringData_Archive\\";
  const TPlace places[] = {
      {"lock file", "Measuring Data Write Access is exclusive", false,
       "ERR sending archive data failed: storage could not start: Measuring Data Write Access is exclusive is not a "
       "regular file"},
      {"state file", current + "StoreData.ini", false, "ERR no archive data"},
      {"minute file of the running hour", current + UtcStamp(false) + ".dat", false, "ERR no archive data"},
      {"archive file of the running hour", archive + UtcStamp(true) + ".dat", true, "ERR no archive data"},
      {"archive file an ARCHIVE asks for", archive + "20261214_100000.dat", false, "ERR no archive data"},
  };
  for (const TPlace& place : places) {
    SCOPED_TRACE(place.what);
    // The store lies under the server's port, which must be chosen before: another test may
    // take a free port meanwhile, so a few are prepared and tried in turn.
    qv::test::TTempDir scratch("qv_tcpfifo");
    std::vector<uint16_t> ports;
    std::vector<std::string> fifos;
    std::vector<int> held;  // four different ports
    for (int i = 0; i < 4; ++i) {
      uint16_t port = 0;
      held.push_back(qv::rig::BindTcp("127.0.0.1", 0, &port));
      const std::string root = scratch.Path() + "/" + std::to_string(port) + "/";
      ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
      ASSERT_EQ(mkdir((root + current).c_str(), 0755), 0);
      ASSERT_EQ(mkdir((root + archive).c_str(), 0755), 0);
      ASSERT_EQ(mkfifo((root + place.name).c_str(), 0644), 0);
      if (place.minuteBeside) std::ofstream(root + current + UtcStamp(true) + ".dat");
      ports.push_back(port);
      fifos.push_back(root + place.name);
    }
    for (int fd : held) close(fd);
    std::string archiveAnswer;
    int32_t started = -1, stopped = -1;
    const bool inTime = qv::test::RunUnhung(
        [&] {
          TcpApi t(LibraryPath());
          const int32_t id = t.api.CreateMultiSource();
          char path[1024] = {};
          scratch.Path().copy(path, sizeof path - 1);
          t.setupArchive(id, path);
          t.api.Get<int32_t (*)(int32_t, uint8_t)>("Multi_EnableArchive")(id, 1);
          uint16_t port = 0;
          for (size_t i = 0; i < ports.size() && started != 1; ++i) {
            port = ports[i];
            started = t.start(id, &port);
          }
          TRigDataListener l;
          archiveAnswer = RigRequest(port, "ARCHIVE " + l.Address() + " 20261214_100000");
          if (archiveAnswer == "OK") {
            TRigStream s;
            if (l.AcceptAuthenticated(s, kAuth)) RigRequest(port, "GETDATA " + l.Address() + " 20261214_100000");
          }
          stopped = t.stop(id);
        },
        fifos, std::chrono::seconds(30));
    EXPECT_TRUE(inTime) << "hung on a FIFO at " << place.name;
    EXPECT_EQ(started, 1);
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(archiveAnswer, place.archive);
  }
}

}  // namespace
