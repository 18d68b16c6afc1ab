// USB ESP instruments through the built library, as an application sees them: an emulated
// instrument on the test bed serves several sources at once over one reader thread.
#include <dirent.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "TestSupport.h"
#include "api/ApiClient.h"
#include "rigs/EspUsbInstrument.h"
#include "rigs/UsbTestBed.h"
#include "usb_serial/TwoUsersLoop.h"

namespace {

using qv::test::TEspUsbInstrument;
using qv::test::TUsbInstrument;
using qv::test::TUsbTestBed;

const std::string kLibrary = std::string(QV_BINARY_DIR) + "/lib/libqv_linux_aarch64.so";

std::string ThreadName(const std::string& task) {
  std::ifstream comm("/proc/self/task/" + task + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

std::set<std::string> Tasks() {
  std::set<std::string> tasks;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') tasks.insert(e->d_name);
    ::closedir(d);
  }
  return tasks;
}

// Threads that were not there before, without the ones GLib starts for the test bed when it
// first needs them (its main-context thread lives on to the end of the process).
[[maybe_unused]] std::string NewThreads(const std::set<std::string>& before) {
  std::string names;
  for (const auto& task : Tasks()) {
    const std::string name = ThreadName(task);
    if (!before.count(task) && name != "gmain" && name != "gdbus") names += name + ";";
  }
  return names;
}

struct TRecord {
  int32_t Result = 0;  // the export's result code
  uint8_t Kind = 0;
  uint16_t Code = 0;
  std::string Data;
  double Value = 0;
};

TRecord NextRecord(ApiClient& api, int32_t id) {
  unsigned char raw[512] = {};
  TRecord r;
  r.Result = api.GetReportStruct(id, raw);
  r.Kind = raw[0];
  std::memcpy(&r.Code, raw + 2, 2);
  int32_t length = 0;
  std::memcpy(&length, raw + 4, 4);
  if (length > 0 && length <= 496) r.Data.assign(reinterpret_cast<char*>(raw) + 16, static_cast<size_t>(length));
  if (r.Kind == 4) std::memcpy(&r.Value, raw + 16, 8);
  if (r.Kind == 3) {  // a phase: its whole part
    int64_t whole = 0;
    std::memcpy(&whole, raw + 16, 8);
    r.Value = static_cast<double>(whole);
  }
  return r;
}

// The next record that is not empty (with measurements: the next measurement), within ms.
TRecord WaitRecord(ApiClient& api, int32_t id, bool measurement = false, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    TRecord r = NextRecord(api, id);
    if (r.Kind != 0 && (!measurement || r.Kind == 3 || r.Kind == 4)) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return {};
}

class UsbEspThroughLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TUsbTestBed::Available()) GTEST_SKIP() << "not running under the umockdev preload";
    auto in = TUsbInstrument::Of(0x16D0, 0x0612, "00E5_Esp4");
    in.Bulk = instrument;
    syspath = TUsbTestBed::Instance().Add(in);
    instrument->Start();
  }
  void TearDown() override {
    instrument->Stop();
    if (!syspath.empty()) TUsbTestBed::Instance().Remove(syspath);
  }
  std::shared_ptr<TEspUsbInstrument> instrument = std::make_shared<TEspUsbInstrument>(20);
  std::string syspath;
};

TEST_F(UsbEspThroughLibrary, FourSourcesShareTheInstrumentAndAFifthIsRefused) {
  const std::set<std::string> threadsBefore = Tasks();
  {
    ApiClient api(kLibrary);
    char list[1024] = {};
    api.Get<int32_t (*)(char*, int32_t)>("Multi_EnumerateDevices")(list, 2);
    ASSERT_NE(std::string(list).find("Esp4"), std::string::npos) << list;
    auto sendCommand = api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand");
    auto getUserId = api.Get<uint8_t (*)(int32_t)>("Multi_GetUserID");

    // With the global receive event the check after opening waits for the instrument's first
    // answer on the event (each wait bounded), so that a refusal is seen on a slow machine too.
    const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(event, 0);
    api.Get<void (*)(void*, uint8_t)>("Multi_ConfigGlobalReceiveEvent")(const_cast<int*>(&event), 1);
    ::close(event);
    int32_t ids[5];
    for (int32_t& id : ids) id = api.CreateMultiSource();
    for (int i = 0; i < 4; ++i) {
      std::string text;
      ASSERT_EQ(api.Open(ids[i], "Esp4", text), 1) << i << ": " << text;
      // The version message is the first record.
      const TRecord first = WaitRecord(api, ids[i]);
      EXPECT_EQ(first.Kind, 2) << i;
      EXPECT_EQ(first.Code, 0x7001) << i;
      EXPECT_NE(first.Data.find("QV ESP 2.05"), std::string::npos) << first.Data;
    }
    EXPECT_EQ(instrument->LoggedInUsers(), 4);
    // Each source gets only its own user's measurements.
    for (int i = 0; i < 4; ++i) {
      for (int n = 0; n < 5; ++n) {
        const TRecord r = WaitRecord(api, ids[i], true);
        ASSERT_EQ(r.Kind, 3) << i << " code " << r.Code;
        EXPECT_EQ(static_cast<int>(r.Value) / 1000, i + 1) << r.Value;
      }
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(getUserId(ids[i]), i + 1) << i;  // the users the instrument gave
    // A command of the third source reaches the instrument behind a switch to its user.
    char interval[] = {0x23};
    EXPECT_EQ(sendCommand(ids[2], interval, 1), 1);
    EXPECT_TRUE(instrument->WaitFor([](TEspUsbInstrument& in) { return in.HasCommand(std::string("\x23", 1)); }));
    const auto commands = instrument->Commands();
    auto at = std::find(commands.begin(), commands.end(), std::string("\x23", 1));
    ASSERT_NE(at, commands.begin());
    EXPECT_EQ(*(at - 1), std::string("\x85\x2A", 2));

    // The fifth is refused with the instrument's text.
    std::string text;
    EXPECT_EQ(api.Open(ids[4], "Esp4", text), 0);
    EXPECT_EQ(text, "7FFA: Too many users");
    EXPECT_EQ(instrument->LoggedInUsers(), 4);

    // With a user asked for that is taken, the text names it.
    api.CloseConnection(ids[1]);
    EXPECT_TRUE(instrument->WaitFor([](TEspUsbInstrument& in) { return in.SlotsTakenUnlocked() == 3; }));
    EXPECT_EQ(api.Open(ids[4], "Esp4 USERID=3", text), 0);
    EXPECT_EQ(text, "7FFA: UserID 3 already in use");
    EXPECT_EQ(api.Open(ids[4], "Esp4 USERID=2", text), 1) << text;
    EXPECT_EQ(WaitRecord(api, ids[4]).Code, 0x7001);

    for (int32_t id : ids) api.CloseConnection(id);
    EXPECT_TRUE(instrument->WaitFor([](TEspUsbInstrument& in) { return in.SlotsTakenUnlocked() == 0; }));
  }
  // Nothing of the library runs after the last source closed and the library was unloaded.
#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer starts a thread of its own on the way
  // A thread that was joined may still be listed for a moment on a loaded machine.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!NewThreads(threadsBefore).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(NewThreads(threadsBefore), "");
#else
  (void)threadsBefore;
#endif
}

// Two users; the instrument serves the one that logged on last. User 1's command goes out as
// user 1's; user 2's read of an NVS value the instrument never answers holds only user 2's later
// command, and for a bounded time: then user 2's fetch names the missing answer and it goes on.
TEST_F(UsbEspThroughLibrary, EachUsersCommandGoesOutAsItsOwnAndAMissingAnswerHoldsOnlyItsUserForAWhile) {
  ApiClient api(kLibrary);
  char list[1024] = {};
  api.Get<int32_t (*)(char*, int32_t)>("Multi_EnumerateDevices")(list, 2);
  auto send = api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand");
  auto pending = api.Get<int32_t (*)(int32_t)>("Multi_GetPendingCmdsCount");
  const int32_t a = api.CreateMultiSource();
  const int32_t b = api.CreateMultiSource();
  std::string text;
  ASSERT_EQ(api.Open(a, "Esp4", text), 1) << text;
  ASSERT_EQ(WaitRecord(api, a).Code, 0x7001);
  ASSERT_EQ(api.Open(b, "Esp4", text), 1) << text;
  ASSERT_EQ(WaitRecord(api, b).Code, 0x7001);
  const auto has = [&](const std::string& cmd) { return instrument->WaitFor([&](TEspUsbInstrument& in) { return in.HasCommand(cmd); }, 0); };
  const auto fetch = [&](int32_t id, std::vector<std::string>* errors = nullptr) {
    char line[1024] = {};
    if (api.GetReport(id, line) != 1 && errors) errors->emplace_back(line);
  };
  char mine[1024] = {0x23};  // a refusal's text comes back in it
  ASSERT_EQ(send(a, mine, 1), 1);
  ASSERT_TRUE(qv::test::WaitUntil([&] {
    fetch(a);
    return has(std::string("\x23", 1)) && pending(a) == 0;
  }));
  for (const auto& [served, cmd] : instrument->CommandsByUser()) {
    if (cmd == std::string("\x23", 1)) {
      EXPECT_EQ(served, 1);
    }
  }

  // Becomes the NVS read 85 45 62 00, which this instrument does not answer.
  char unanswered[1024] = {0x02};
  ASSERT_EQ(send(b, unanswered, 1), 1);
  char held[1024] = {0x30}, others[1024] = {0x31};
  ASSERT_EQ(send(b, held, 1), 1);
  ASSERT_EQ(send(a, others, 1), 1);
  EXPECT_TRUE(qv::test::WaitUntil([&] {
    fetch(a);
    return has(std::string("\x31", 1)) && pending(a) == 0;
  })) << "user 1 held by user 2's wait, pending " << pending(a);
  std::vector<std::string> errors;
  const auto named = [&] {
    return std::any_of(errors.begin(), errors.end(), [](const std::string& e) {
      return e.find("No answer to command 85456200") != std::string::npos;
    });
  };
  EXPECT_TRUE(qv::test::WaitUntil([&] {
    fetch(b, &errors);
    return named() && has(std::string("\x30", 1)) && pending(b) == 0;
  })) << "pending " << pending(b) << ", errors " << ::testing::PrintToString(errors);
  for (const auto& [served, cmd] : instrument->CommandsByUser()) {
    if (cmd == std::string("\x30", 1) || cmd == std::string("\x85\x45\x62\x00", 4)) {
      EXPECT_EQ(served, 2);
    }
    if (cmd == std::string("\x31", 1)) {
      EXPECT_EQ(served, 1);
    }
  }
  api.CloseConnection(b);
  api.CloseConnection(a);
  EXPECT_TRUE(instrument->WaitFor([](TEspUsbInstrument& in) { return in.SlotsTakenUnlocked() == 0; }));
}

// Everyday use: two application threads, one per user, open (at once, or one after the other),
// send commands, fetch until nothing is pending and close, round after round: each thread's
// commands (and the owner's hardware-feature read at its opening) reach the instrument as its own
// user's, and no user stays stuck.
TEST_F(UsbEspThroughLibrary, TwoUsersOnThreadsOfTheirOwnInEverydayUse) {
  ApiClient api(kLibrary);
  char list[1024] = {};
  api.Get<int32_t (*)(char*, int32_t)>("Multi_EnumerateDevices")(list, 2);
  auto send = api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand");
  qv::test::TTwoUsersLoop loop{api, "Esp4", 0x0F, [&] { return instrument->CommandsByUser(); }, nullptr,
                               [&] {
                                 instrument->Unplug();
                                 TUsbTestBed::Instance().Unplug(syspath);
                                 syspath.clear();
                               },
                               [&] {
                                 auto in = TUsbInstrument::Of(0x16D0, 0x0612, "00E5_Esp4");
                                 in.Bulk = instrument;
                                 syspath = TUsbTestBed::Instance().Add(in);
                               }};
  // A pull round's users ask for time stamps first: only an instrument seen measuring is
  // recovered after a loss.
  loop.Stamps = [&](int32_t id) {
    char interval[1024] = {0x26};
    send(id, interval, 1);
  };
  loop.OtherCommand = 0x0E;
  const size_t mark = instrument->CommandsByUser().size();
  loop.Run(4);
  EXPECT_TRUE(instrument->WaitFor([](TEspUsbInstrument& in) { return in.SlotsTakenUnlocked() == 0; }));
  // The hardware-feature read goes out as the user whose opening asked for it, which the
  // instrument then logged in: never as a user it does not serve.
  const auto all = instrument->CommandsByUser();
  for (size_t i = mark; i < all.size(); ++i)
    if (all[i].second == std::string("\x85\x45\x69\x05", 4)) {
      EXPECT_NE(all[i].first, 0) << i;
    }
}

TEST_F(UsbEspThroughLibrary, SourcesCloseWhileRecordsStream) {
  ApiClient api(kLibrary);
  char list[1024] = {};
  api.Get<int32_t (*)(char*, int32_t)>("Multi_EnumerateDevices")(list, 2);
  int32_t ids[4] = {0, api.CreateMultiSource(), api.CreateMultiSource(), api.CreateMultiSource()};
  for (int32_t id : ids) {
    std::string text;
    ASSERT_EQ(api.Open(id, "Esp4", text), 1) << text;
  }
  // Readers on their own threads; the sources close under them.
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int32_t id : ids)
    readers.emplace_back([&, id] {
      while (!stop) NextRecord(api, id);
    });
  for (int32_t id : ids) {
    WaitRecord(api, id);
    api.CloseConnection(id);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_TRUE(instrument->WaitFor([](TEspUsbInstrument& in) { return in.SlotsTakenUnlocked() == 0; }));
}

TEST_F(UsbEspThroughLibrary, AWriteThatDoesNotGoOutEndsTheConnection) {
  // The login goes out short, or not at all within its time-out: the thread ends and the
  // opening fails with the write error.
  for (bool hang : {false, true}) {
    instrument->SetShortWrites(!hang);
    instrument->SetOutNeverCompletes(hang);
    ApiClient api(kLibrary);
    char list[1024] = {};
    api.Get<int32_t (*)(char*, int32_t)>("Multi_EnumerateDevices")(list, 2);
    std::string text;
    EXPECT_EQ(api.Open(0, "Esp4", text, true), 0) << hang;
    // The login's own write reports its failure when the thread ended before the opening looked
    // at it ("Can not write to device"); otherwise the users check finds the ended thread.
    EXPECT_TRUE(text == "Writing to USB device failed: timeout" || text == "Can not write to device")
        << hang << ": " << text;
  }
}

TEST_F(UsbEspThroughLibrary, AWaitingUsersCheckHoldsUpNoOtherExportAndClosingEndsIt) {
  instrument->SetMute(true);
  ApiClient api(kLibrary);
  char list[1024] = {};
  api.Get<int32_t (*)(char*, int32_t)>("Multi_EnumerateDevices")(list, 2);
  // With the global receive event the check waits up to 100 times 100 ms for the first answer.
  const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(event, 0);
  api.Get<void (*)(void*, uint8_t)>("Multi_ConfigGlobalReceiveEvent")(const_cast<int*>(&event), 1);
  ::close(event);
  const int32_t a = api.CreateMultiSource();
  const int32_t b = api.CreateMultiSource();
  const std::string dir = ::testing::TempDir() + "qv_usb_check_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  api.Get<const char* (*)(int32_t, const char*)>("Multi_SetOutputPath")(a, dir.c_str());
  api.Get<const char* (*)(int32_t, uint8_t, const char*)>("Multi_Debug")(a, 1, "check");
  const std::string logFile = api.Get<const char* (*)(int32_t)>("Multi_DebugGetFilename")(a);

  std::atomic<bool> opened{false};
  int32_t result = -1;
  std::string text;
  std::thread opener([&] {
    result = api.Open(a, "Esp4", text);
    opened = true;
  });
  // The login went out: the opening waits for its answer.
  EXPECT_TRUE(instrument->WaitFor([](TEspUsbInstrument& in) { return in.HasCommand(std::string("\xBE", 1)); }));
  // Other exports return meanwhile (the instrument's login watchdog ends the wait after 5 s at
  // the latest, so these calls would otherwise come back only after the opening).
  EXPECT_EQ(api.Get<uint8_t (*)(int32_t)>("Multi_GetUserID")(b), 255);
  EXPECT_GT(api.CreateMultiSource(), b);
  EXPECT_FALSE(opened.load());
  // Closing ends the wait at once; an aborted check counts as nothing received.
  api.CloseConnection(a);
  opener.join();
  EXPECT_EQ(result, 1) << text;
  api.CloseConnection(a);
  api.Get<const char* (*)(int32_t, uint8_t, const char*)>("Multi_Debug")(a, 0, "");
  std::ifstream in(logFile);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t tries = 0;
  for (size_t at = log.find("CheckTooManyUsers: CallCounter="); at != std::string::npos;
       at = log.find("CheckTooManyUsers: CallCounter=", at + 1))
    ++tries;
  EXPECT_GT(tries, 0u) << logFile;
  EXPECT_LT(tries, 100u);
  EXPECT_NE(log.find("CheckTooManyUsers aborted"), std::string::npos);
  std::filesystem::remove_all(dir);
}

// Tools mode: no reader thread; the caller's own calls read the instrument.
TEST_F(UsbEspThroughLibrary, ToolsModeReadsToolsDataAndFlashOnTheCallersThread) {
  ApiClient api(kLibrary);
  char list[1024] = {};
  api.Get<int32_t (*)(char*, int32_t)>("Multi_EnumerateDevices")(list, 2);
  auto openTool = api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_OpenConnectionTool");
  auto sendCommand = api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand");
  const std::set<std::string> threadsBefore = Tasks();
  const int32_t a = api.CreateMultiSource();
  char connection[1024] = "Esp4";
  ASSERT_EQ(openTool(a, connection, 0), 1) << connection;
  // The login, then (after a pause) the tools context.
  const std::vector<std::string> opening = {std::string("\xBE", 1), std::string("\x85\x10", 2)};
  EXPECT_EQ(instrument->Commands(), opening);
#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer starts a thread of its own on the way
  EXPECT_EQ(NewThreads(threadsBefore), "");
#else
  (void)threadsBefore;
#endif
  // Only one USB connection in tools mode.
  const int32_t b = api.CreateMultiSource();
  char again[1024] = "Esp4";
  EXPECT_EQ(openTool(b, again, 0), 0);
  EXPECT_EQ(std::string(again), "No other USB connection allowed");

  char tools[] = {static_cast<char>(0x85), 0x3A, 1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(sendCommand(a, tools, sizeof tools), 1);
  const std::string answer = ApiClient::Hex(TEspUsbInstrument::ToolsAnswer(0x3A));
  EXPECT_NE(api.ToolsDataUntil(a, answer).find(answer), std::string::npos);
  // The flash: 76 bytes from 0x7F000.
  char flash[] = {static_cast<char>(0x85), 0x40, 0x00, 0x07, static_cast<char>(0xF0), 0x00, 76};
  ASSERT_EQ(sendCommand(a, flash, sizeof flash), 1);
  const std::string image = ApiClient::Hex(TEspUsbInstrument::FlashData().substr(0, 76));
  EXPECT_NE(api.ToolsDataUntil(a, image).find(image), std::string::npos);

  // Closing leaves the tools context, then stops the user.
  api.CloseConnection(a);
  EXPECT_TRUE(instrument->WaitFor([](TEspUsbInstrument& in) { return in.HasCommand(std::string("\x85\x60", 2)); }));
  const auto commands = instrument->Commands();
  ASSERT_GE(commands.size(), 3u);
  const std::vector<std::string> closing(commands.end() - 3, commands.end());
  const std::vector<std::string> expected = {std::string("\x85\x11", 2), std::string("\x85\x28", 2),
                                             std::string("\x85\x60", 2)};
  EXPECT_EQ(closing, expected);
  EXPECT_EQ(instrument->LoggedInUsers(), 0);
  char later[1024] = "Esp4";
  EXPECT_EQ(openTool(b, later, 0), 1) << later;
  api.CloseConnection(b);
}

// Tools mode without the measurement stream: a mode or channel command gets no answer (that comes
// with the stream), so a command made after it is not held for one: it goes out, its answer comes
// to a tools fetch, and nothing stays pending for the close to drop.
TEST_F(UsbEspThroughLibrary, ToolsModeHoldsNoCommandForAnAnswerOnlyTheStreamBrings) {
  ApiClient api(kLibrary);
  char list[1024] = {};
  api.Get<int32_t (*)(char*, int32_t)>("Multi_EnumerateDevices")(list, 2);
  auto openTool = api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_OpenConnectionTool");
  auto sendCommand = api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand");
  auto pending = api.Get<int32_t (*)(int32_t)>("Multi_GetPendingCmdsCount");
  size_t round = 0;
  for (const char first : {'\x41', '\x31'}) {
    ++round;
    char connection[1024] = "Esp4";
    ASSERT_EQ(openTool(0, connection, 0), 1) << connection;
    char mode[] = {first};
    ASSERT_EQ(sendCommand(0, mode, 1), 1);
    char tools[] = {static_cast<char>(0x85), 0x3A, 1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(sendCommand(0, tools, sizeof tools), 1);
    const std::string answer = ApiClient::Hex(TEspUsbInstrument::ToolsAnswer(0x3A));
    EXPECT_NE(api.ToolsDataUntil(0, answer).find(answer), std::string::npos) << int{first};
    EXPECT_EQ(pending(0), 0) << int{first};
    api.CloseConnection(0);
    const auto commands = instrument->Commands();
    EXPECT_EQ(static_cast<size_t>(std::count(commands.begin(), commands.end(), std::string(tools, sizeof tools))), round)
        << int{first};
  }
}

// Tools mode: a fetch (under its source's fetch lock) and tools commands and tools-data reads
// (under the API lock) on two threads all use the instrument on their own thread; each record
// still comes whole and once.
TEST_F(UsbEspThroughLibrary, ToolsModeReadsOfTwoThreadsTakeTurns) {
  instrument->SetStreamInTools(true);
  ApiClient api(kLibrary);
  char list[1024] = {};
  api.Get<int32_t (*)(char*, int32_t)>("Multi_EnumerateDevices")(list, 2);
  auto openTool = api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_OpenConnectionTool");
  char connection[1024] = "Esp4";
  ASSERT_EQ(openTool(0, connection, 0), 1) << connection;
  auto sendCommand = api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand");
  std::atomic<bool> done{false};
  std::atomic<int> toolsAnswers{0};
  std::thread tools([&] {
    char buffer[1024];
    const std::string answer = ApiClient::Hex(TEspUsbInstrument::ToolsAnswer(0x3A));
    while (!done) {
      // A tools command now and then, written on this thread while the other one reads.
      char command[] = {static_cast<char>(0x85), 0x3A, 1, 2, 3, 4, 5, 6, 7, 8};
      sendCommand(0, command, sizeof command);
      for (int i = 0; i < 20 && !done; ++i)
        if (api.GetToolsData(0, buffer) == 1 && std::string(buffer).find(answer) != std::string::npos) ++toolsAnswers;
    }
  });
  std::vector<double> values;
  std::vector<std::string> errors;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (values.size() < 150 && std::chrono::steady_clock::now() < end) {
    const TRecord r = NextRecord(api, 0);
    if (r.Kind == 3 || r.Kind == 4) values.push_back(r.Value);
    if (r.Kind == 1) errors.push_back(std::to_string(r.Code) + " " + r.Data);
  }
  done = true;
  tools.join();
  api.CloseConnection(0);
  EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
  EXPECT_GT(toolsAnswers.load(), 0);
  ASSERT_GE(values.size(), 150u);
  for (size_t i = 1; i < values.size(); ++i) ASSERT_EQ(values[i], values[i - 1] + 1) << i;
}

// What one source read: the whole parts of its measurements (user × 1000 + count) and the
// errors, with their results.
struct TEspReading {
  int32_t Id = 0;
  std::vector<int> Values;
  std::vector<std::string> Errors;
  std::vector<int32_t> Results;
  // One-second time stamps: from the second one on the library knows that the instrument
  // measures (its seconds are no longer 0), and recovers it when it is lost.
  int Seconds = 0;

  bool HasError(const std::string& text) const { return std::find(Errors.begin(), Errors.end(), text) != Errors.end(); }
  // Every value once and in order.
  void ExpectGapless() const {
    for (size_t i = 1; i < Values.size(); ++i) ASSERT_EQ(Values[i], Values[0] + static_cast<int>(i)) << Id << ": " << i;
  }
};

// Fetches one record for each reading in turn until done holds (or ms have passed).
bool FetchUntil(ApiClient& api, std::initializer_list<TEspReading*> readings, const std::function<bool()>& done,
                int ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done() && std::chrono::steady_clock::now() < end) {
    bool idle = true;
    for (TEspReading* reading : readings) {
      const TRecord r = NextRecord(api, reading->Id);
      if (r.Kind == 3) reading->Values.push_back(static_cast<int>(r.Value));
      if (r.Kind != 1 && r.Code == 0x7015) ++reading->Seconds;
      if (r.Kind == 1) {
        reading->Errors.push_back(r.Data);
        reading->Results.push_back(r.Result);
      }
      idle &= r.Kind == 0;
    }
    if (idle) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

const std::string kAbsent = "No connection to USB device. Please check connector";
const std::string kRecovered = "Data transmission recovered";

// Unplugged, the instrument keeps measuring; replugged, the source reads on from where the
// stream broke off: every value once, in order, and the application is told of the gap.
TEST_F(UsbEspThroughLibrary, UnplugAndReplugLoseAndDoubleNoValue) {
  ApiClient api(kLibrary);
  char list[1024] = {};
  api.Get<int32_t (*)(char*, int32_t)>("Multi_EnumerateDevices")(list, 2);
  std::string text;
  ASSERT_EQ(api.Open(0, "Esp4", text), 1) << text;
  ASSERT_EQ(WaitRecord(api, 0).Code, 0x7001);

  TEspReading r;
  // Records of 100 ms each: the instrument's time stamps move on, so the library knows that it
  // measures (an instrument that never did is not waited for).
  char interval[] = {0x26};
  ASSERT_EQ(api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand")(0, interval, 1), 1);
  ASSERT_TRUE(FetchUntil(api, {&r}, [&] { return r.Values.size() >= 15 && r.Seconds >= 2; }));

  instrument->Unplug();
  TUsbTestBed::Instance().Unplug(syspath);
  syspath.clear();
  ASSERT_TRUE(FetchUntil(api, {&r}, [&] { return r.HasError(kAbsent); })) << ::testing::PrintToString(r.Errors);
  EXPECT_EQ(r.Results.back(), 7);  // not connected
  // The instrument measures on while it is away.
  const uint32_t before = instrument->Measured(1);
  ASSERT_TRUE(instrument->WaitFor([&](TEspUsbInstrument& in) { return in.MeasuredUnlocked(1) > before + 10; }));

  auto in = TUsbInstrument::Of(0x16D0, 0x0612, "00E5_Esp4");
  in.Bulk = instrument;
  syspath = TUsbTestBed::Instance().Add(in);
  ASSERT_TRUE(FetchUntil(api, {&r}, [&] { return r.HasError(kRecovered); })) << ::testing::PrintToString(r.Errors);
  EXPECT_EQ(r.Results.back(), 14);
  const int last = 1000 + static_cast<int>(instrument->Measured(1)) - 1;
  ASSERT_TRUE(FetchUntil(api, {&r}, [&] { return r.Values.back() >= last; })) << r.Values.back() << " of " << last;
  r.ExpectGapless();
  // The library asked for the stream from the address it had read to.
  bool repeat = false;
  for (const auto& c : instrument->Commands()) repeat |= c.size() == 6 && c.rfind(std::string("\x04\x73", 2), 0) == 0;
  EXPECT_TRUE(repeat);
  api.CloseConnection(0);
}

// A command queued behind an answer the instrument does not give sits in the source's own list
// when the cable is pulled: once the instrument is back it is not written, the fetch names it, the
// pending count drops with that, and the source reads on.
TEST_F(UsbEspThroughLibrary, ACommandHeldAboveTheDeviceAtAnUnplugIsNamedNotSent) {
  ApiClient api(kLibrary);
  char list[1024] = {};
  api.Get<int32_t (*)(char*, int32_t)>("Multi_EnumerateDevices")(list, 2);
  auto sendCommand = api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand");
  auto pending = api.Get<int32_t (*)(int32_t)>("Multi_GetPendingCmdsCount");
  std::string text;
  ASSERT_EQ(api.Open(0, "Esp4", text), 1) << text;
  ASSERT_EQ(WaitRecord(api, 0).Code, 0x7001);
  TEspReading r;
  char interval[] = {0x26};
  ASSERT_EQ(sendCommand(0, interval, 1), 1);
  ASSERT_TRUE(FetchUntil(api, {&r}, [&] { return r.Values.size() >= 15 && r.Seconds >= 2; }));
  // A channel command awaits an answer the instrument does not give: the next one is held.
  char channel[] = {0x31};
  ASSERT_EQ(sendCommand(0, channel, 1), 1);
  ASSERT_TRUE(instrument->WaitFor([](TEspUsbInstrument& in) { return in.HasCommand(std::string("\x31", 1)); }));
  char held[] = {0x24};
  ASSERT_EQ(sendCommand(0, held, 1), 1);
  ASSERT_TRUE(FetchUntil(api, {&r}, [&] { return pending(0) == 1; }, 2000)) << pending(0);

  instrument->Unplug();
  TUsbTestBed::Instance().Unplug(syspath);
  syspath.clear();
  ASSERT_TRUE(FetchUntil(api, {&r}, [&] { return r.HasError(kAbsent); })) << ::testing::PrintToString(r.Errors);
  auto in = TUsbInstrument::Of(0x16D0, 0x0612, "00E5_Esp4");
  in.Bulk = instrument;
  syspath = TUsbTestBed::Instance().Add(in);
  const auto named = [&] {
    return std::any_of(r.Errors.begin(), r.Errors.end(), [](const std::string& e) {
      return e.find("24 not sent: the connection to the USB device was lost") != std::string::npos;
    });
  };
  EXPECT_TRUE(FetchUntil(api, {&r}, [&] { return r.HasError(kRecovered) && named(); }))
      << ::testing::PrintToString(r.Errors);
  EXPECT_EQ(pending(0), 0);
  // The source reads on, and the held command never reached the instrument.
  const size_t before = r.Values.size();
  EXPECT_TRUE(FetchUntil(api, {&r}, [&] { return r.Values.size() >= before + 5; })) << ::testing::PrintToString(r.Errors);
  const auto commands = instrument->Commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), std::string("\x24", 1)), 0);
  EXPECT_FALSE(r.HasError("No connection to device. Port closed")) << ::testing::PrintToString(r.Errors);
  api.CloseConnection(0);
}

// Hundreds of commands held at an unplug: the text that names them says how many, names as many
// as fit whole, and keeps its end, both as a text line's error and in a record.
TEST_F(UsbEspThroughLibrary, ATextNamingManyUnsentCommandsSaysHowManyAndKeepsItsEnd) {
  ApiClient api(kLibrary);
  char list[1024] = {};
  api.Get<int32_t (*)(char*, int32_t)>("Multi_EnumerateDevices")(list, 2);
  auto sendCommand = api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand");
  const std::string reason = " not sent: the connection to the USB device was lost";
  constexpr int kHeld = 300;
  for (const bool records : {true, false}) {
    SCOPED_TRACE(records ? "records" : "text lines");
    std::string text;
    ASSERT_EQ(api.Open(0, "Esp4", text), 1) << text;
    ASSERT_EQ(WaitRecord(api, 0).Code, 0x7001);
    TEspReading r;
    char interval[] = {0x26};
    ASSERT_EQ(sendCommand(0, interval, 1), 1);
    ASSERT_TRUE(FetchUntil(api, {&r}, [&] { return r.Values.size() >= 5 && r.Seconds >= 2; }));
    // A channel command awaits an answer the instrument does not give: the others are held.
    const std::string channel(1, '\x31');
    const size_t channels = instrument->Count(channel);
    char command[] = {channel[0]};
    ASSERT_EQ(sendCommand(0, command, 1), 1);
    ASSERT_TRUE(instrument->WaitFor([&](TEspUsbInstrument& in) { return in.CountUnlocked(channel) > channels; }));
    // The channel's answer wait has its bound: on a slow machine (under emulation) it may end
    // while the commands are made, and the first of them go out; the text names the rest.
    const auto heldOut = [&] { return instrument->Count(std::string(1, '\x24')) + instrument->Count(std::string(1, '\x25')); };
    const size_t outBefore = heldOut();
    for (int i = 0; i < kHeld; ++i) {
      char held[1024] = {static_cast<char>(i % 2 ? 0x24 : 0x25)};
      ASSERT_EQ(sendCommand(0, held, 1), 1);
    }
    instrument->Unplug();
    TUsbTestBed::Instance().Unplug(syspath);
    syspath.clear();
    // Told the instrument is away; or, where the loss ended the connection (on a slow machine a
    // held command met the pulled cable, or the instrument was not yet seen measuring), the
    // commands are named already.
    const auto namedYet = [&] {
      return std::any_of(r.Errors.begin(), r.Errors.end(),
                         [](const std::string& e) { return e.find(" not sent") != std::string::npos; });
    };
    ASSERT_TRUE(FetchUntil(api, {&r}, [&] { return r.HasError(kAbsent) || namedYet(); }))
        << ::testing::PrintToString(r.Errors);
    auto in = TUsbInstrument::Of(0x16D0, 0x0612, "00E5_Esp4");
    in.Bulk = instrument;
    syspath = TUsbTestBed::Instance().Add(in);
    std::string named;
    const auto pick = [&](const std::string& error) {
      if (named.empty() && (error.find("Commands ") != std::string::npos || error.find("not sent") != std::string::npos ||
                            error.find("too long") != std::string::npos))
        named = error;
    };
    // Named already, where the connection ended at the loss.
    for (const auto& e : r.Errors) pick(e);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (named.empty() && std::chrono::steady_clock::now() < end) {
      if (records) {
        const TRecord rec = NextRecord(api, 0);
        if (rec.Kind == 1) pick(rec.Data);
      } else {
        char line[1024] = {};
        if (api.GetReport(0, line) != 1) pick(line);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(named.empty());
    ASSERT_GE(named.size(), reason.size());
    EXPECT_EQ(named.substr(named.size() - reason.size()), reason) << named;
    const size_t wentOut = heldOut() - outBefore;
    EXPECT_LT(wentOut, static_cast<size_t>(kHeld) / 2);
    // How many it names depends on what the transport had taken when the cable went; that it says so is the rule.
    EXPECT_NE(named.find(" in all) not sent"), std::string::npos) << named;
    // Every command it names is whole: the list holds only the two commands held.
    const size_t head = std::string("Commands ").size();
    const std::string list = named.substr(head, named.find(" and ") - head);
    for (size_t at = 0; at < list.size(); at += 4) {
      const std::string one = list.substr(at, 2);
      EXPECT_TRUE(one == "24" || one == "25") << list;
      if (at + 2 < list.size()) {
        EXPECT_EQ(list.substr(at + 2, 2), ", ") << list;
      }
    }
    api.CloseConnection(0);
  }
}

// A calibration tool opens and writes at once, before a fetch has read the version: the write is
// taken, waits for the version in the queue, and goes out whole once the firmware is known to
// take it; fetching until nothing is pending sends it, and nothing is named as refused.
TEST_F(UsbEspThroughLibrary, AWriteRightAfterTheOpeningIsTakenAndReachesTheInstrument) {
  instrument->SetVersion("ZRA2 / 2A 1 / FW: ZRA2-1.14 240826 / HW: 3.1 / IP: 0100007F");
  ApiClient api(kLibrary);
  char list[1024] = {};
  api.Get<int32_t (*)(char*, int32_t)>("Multi_EnumerateDevices")(list, 2);
  auto pending = api.Get<int32_t (*)(int32_t)>("Multi_GetPendingCmdsCount");
  auto lpw = api.Get<int32_t (*)(int32_t, const char*)>("Multi_SetLPWData");
  std::string text;
  ASSERT_EQ(api.Open(0, "Esp4", text), 1) << text;
  EXPECT_EQ(lpw(0, "1000000;990000;1/5;5;1"), 1);
  TEspReading r;
  EXPECT_TRUE(FetchUntil(api, {&r}, [&] { return pending(0) == 0; })) << pending(0);
  size_t blocks = 0;
  for (const std::string& c : instrument->Commands())
    blocks += c.size() > 4 && (static_cast<uint8_t>(c[0]) & 0x7F) == 0x05 && c[1] == 0x25 && c[2] == 0x62;
  EXPECT_EQ(blocks, 4u);
  EXPECT_TRUE(r.Errors.empty()) << ::testing::PrintToString(r.Errors);
  api.CloseConnection(0);
}

// Two users of one instrument through an unplug: the first source's device owns the reader
// thread and asks for the stream again; the second comes back on that thread, keeps its user
// and loses no value either.
TEST_F(UsbEspThroughLibrary, TwoUsersLoseAndDoubleNoValueThroughUnplug) {
  ApiClient api(kLibrary);
  char list[1024] = {};
  api.Get<int32_t (*)(char*, int32_t)>("Multi_EnumerateDevices")(list, 2);
  auto sendCommand = api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand");
  TEspReading owner, other;
  other.Id = api.CreateMultiSource();
  char interval[] = {0x26};
  for (TEspReading* r : {&owner, &other}) {
    std::string text;
    ASSERT_EQ(api.Open(r->Id, "Esp4", text), 1) << text;
    ASSERT_EQ(WaitRecord(api, r->Id).Code, 0x7001);
    ASSERT_EQ(sendCommand(r->Id, interval, 1), 1);
  }
  ASSERT_TRUE(FetchUntil(api, {&owner, &other}, [&] {
    return owner.Values.size() >= 10 && other.Values.size() >= 10 && owner.Seconds >= 2 && other.Seconds >= 2;
  }));
  EXPECT_EQ(owner.Values.back() / 1000, 1);
  EXPECT_EQ(other.Values.back() / 1000, 2);

  instrument->Unplug();
  TUsbTestBed::Instance().Unplug(syspath);
  syspath.clear();
  ASSERT_TRUE(FetchUntil(api, {&owner, &other}, [&] { return owner.HasError(kAbsent) && other.HasError(kAbsent); }))
      << ::testing::PrintToString(owner.Errors) << ::testing::PrintToString(other.Errors);
  const uint32_t before = instrument->Measured(2);
  ASSERT_TRUE(instrument->WaitFor([&](TEspUsbInstrument& in) { return in.MeasuredUnlocked(2) > before + 10; }));

  auto in = TUsbInstrument::Of(0x16D0, 0x0612, "00E5_Esp4");
  in.Bulk = instrument;
  syspath = TUsbTestBed::Instance().Add(in);
  ASSERT_TRUE(FetchUntil(api, {&owner, &other}, [&] { return owner.HasError(kRecovered); }))
      << ::testing::PrintToString(owner.Errors);
  const int lastOwner = 1000 + static_cast<int>(instrument->Measured(1)) - 1;
  const int lastOther = 2000 + static_cast<int>(instrument->Measured(2)) - 1;
  ASSERT_TRUE(FetchUntil(api, {&owner, &other}, [&] {
    return owner.Values.back() >= lastOwner && other.Values.back() >= lastOther;
  })) << owner.Values.back() << " of " << lastOwner << ", " << other.Values.back() << " of " << lastOther << " "
      << ::testing::PrintToString(other.Errors);
  owner.ExpectGapless();
  other.ExpectGapless();
  EXPECT_EQ(instrument->LoggedInUsers(), 2);
  for (TEspReading* r : {&owner, &other}) api.CloseConnection(r->Id);
  EXPECT_TRUE(instrument->WaitFor([](TEspUsbInstrument& in) { return in.SlotsTakenUnlocked() == 0; }));
}

}  // namespace
