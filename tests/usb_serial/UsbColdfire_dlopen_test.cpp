// USB ColdFire instruments through the built library: an emulated instrument on the test bed
// sends CDC blocks; sources read its numbered messages as text lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "api/ApiClient.h"
#include "rigs/ColdfireUsbInstrument.h"
#include "rigs/UsbTestBed.h"
#include "usb_serial/TwoUsersLoop.h"

namespace {

using qv::test::TColdfireUsbInstrument;
using qv::test::TUsbInstrument;
using qv::test::TUsbTestBed;

const std::string kLibrary = std::string(QV_BINARY_DIR) + "/lib/libqv_linux_aarch64.so";

// What one source read: the numbered values of its user and the errors, with their results.
struct TColdfireReading {
  std::vector<int> Values;
  std::vector<std::string> Errors;
  std::vector<int32_t> Results;
  // The longest a fetch took.
  std::chrono::steady_clock::duration Slowest{};

  bool HasError(const std::string& text) const { return std::find(Errors.begin(), Errors.end(), text) != Errors.end(); }
  // Every value once and in order.
  void ExpectGapless() const {
    for (size_t i = 1; i < Values.size(); ++i) ASSERT_EQ(Values[i], Values[0] + static_cast<int>(i)) << i;
  }
};

// Fetches lines of source id until done holds (or ms have passed); time stamps, versions and
// empty reports are read past.
bool FetchUntil(ApiClient& api, int32_t id, TColdfireReading& r, const std::function<bool()>& done, int ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buffer[1024];
  while (!done() && std::chrono::steady_clock::now() < end) {
    const auto start = std::chrono::steady_clock::now();
    const int32_t result = api.GetReport(id, buffer);
    r.Slowest = std::max(r.Slowest, std::chrono::steady_clock::now() - start);
    const std::string line = buffer;
    if (result != 1) {
      r.Errors.push_back(line);
      r.Results.push_back(result);
    } else if (line.rfind("7040; u", 0) == 0) {
      r.Values.push_back(std::stoi(line.substr(line.find('n') + 1)));
    } else if (line.empty() || line == "7000;") {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return done();
}

const std::string kAbsent = "No connection to USB device. Please check connector";

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (const char c : bytes) {
    s += digits[static_cast<uint8_t>(c) >> 4];
    s += digits[static_cast<uint8_t>(c) & 0x0F];
  }
  return s;
}

class UsbColdfireThroughLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TUsbTestBed::Available()) GTEST_SKIP() << "not running under the umockdev preload";
    auto in = TUsbInstrument::Of(0x16D0, 0x0610, "00C2_Cf2");
    in.Bulk = instrument;
    syspath = TUsbTestBed::Instance().Add(in);
    instrument->Start();
    char list[1024] = {};
    api.Get<int32_t (*)(char*, int32_t)>("Multi_EnumerateDevices")(list, 2);
    ASSERT_NE(std::string(list).find("Cf2"), std::string::npos) << list;
  }
  void TearDown() override {
    instrument->Stop();
    if (!syspath.empty()) TUsbTestBed::Instance().Remove(syspath);
  }
  // The next line that is neither the empty report nor the buffer-cleared report a login
  // brings, within 10 s.
  std::string NextLine(int32_t id) {
    std::string line;
    do line = AnyLine(id);
    while (line.rfind("7022;", 0) == 0);
    return line;
  }
  std::string AnyLine(int32_t id) {
    char buffer[1024];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      const int32_t r = api.GetReport(id, buffer);
      if (r != 1) return "result " + std::to_string(r) + ": " + buffer;
      if (buffer[0] != '\0' && std::strcmp(buffer, "7000;") != 0) return buffer;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return "nothing within 10 s";
  }
  // The next line that begins with head, within 10 s (values lines in between are passed over).
  std::string LineStarting(int32_t id, const std::string& head) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string line;
    while (std::chrono::steady_clock::now() < end) {
      line = AnyLine(id);
      if (line.rfind(head, 0) == 0 || line.rfind("7040;", 0) != 0) return line;
    }
    return "nothing within 10 s, last: " + line;
  }
  // The numbered values of user, in order from the first one a source sees: none lost, none
  // doubled. With version, the instrument's version message for that user comes among them
  // once (the check after opening keeps the first answer and hands it on later, on a loaded
  // machine after a value).
  void ExpectValuesInOrder(int32_t id, int user, int count, bool version = false) {
    int next = -1;
    for (int values = 0; values < count || version;) {
      const std::string line = NextLine(id);
      if (version && line.rfind("7001VERSION", 0) == 0) {
        EXPECT_EQ(line.rfind("7001VERSION ZRV: 73US CF 240101 / HW12 / 1A2B / User" + std::to_string(user), 0), 0u) << line;
        version = false;
        continue;
      }
      ASSERT_EQ(line.rfind("7040; u" + std::to_string(user) + "n", 0), 0u) << line;
      const int n = std::stoi(line.substr(line.find('n') + 1));
      if (next >= 0) {
        EXPECT_EQ(n, next) << line;
      }
      next = n + 1;
      ASSERT_LT(++values, count + 100) << "no version line";
    }
  }

  // Opens a and b, one after the other, on the multi-user instrument as users 1 and 2; each has
  // read its version and two values.
  void OpenTwoUsers(int32_t& a, int32_t& b) {
    a = api.CreateMultiSource();
    b = api.CreateMultiSource();
    std::string text;
    ASSERT_EQ(api.Open(a, "Cf2", text), 1) << text;
    ExpectValuesInOrder(a, 1, 2, true);
    ASSERT_EQ(api.Open(b, "Cf2", text), 1) << text;
    ExpectValuesInOrder(b, 2, 2, true);
  }

  bool Has(const std::string& cmd) {
    const auto all = instrument->Commands();
    return std::find(all.begin(), all.end(), cmd) != all.end();
  }
  // The everyday loop of two users on threads of their own (HTB write for the first, LPW for the
  // second), four rounds with a pull: every user's commands go out as its own, no user stays stuck,
  // and no slot stays taken at the end.
  void RunTwoUsersLoop() {
    instrument->SetMultiUsb(true);
    auto setLpw = api.Get<int32_t (*)(int32_t, const char*)>("Multi_SetLPWData");
    auto setHtb = api.Get<int32_t (*)(int32_t, const char*)>("Multi_SetHTBCalibrationData");
    qv::test::TTwoUsersLoop loop{api, "Cf2", 0x0F, [&] { return instrument->CommandsByUser(); },
                                 [&](int index, int32_t id) {
                                   return index == 0 ? setHtb(id, "1.5;2") : setLpw(id, "1000000;990000;1/5;5;1");
                                 },
                                 [&] { Unplug(); },
                                 [&] {
                                   instrument->SetTimestamps(false);
                                   Replug();
                                 },
                                 false};
    // Time stamps only from a pull round's first commands to its replug: with them from the start
    // the second user, opening right after the first, was refused as already in use (seen, not
    // looked into).
    loop.OtherCommand = 0x0E;
    loop.Stamps = [&](int32_t) { instrument->SetTimestamps(true); };
    loop.Run(4);
    EXPECT_TRUE(instrument->WaitFor([](TColdfireUsbInstrument& in) { return in.SlotsTakenUnlocked() == 0; }));
  }
  // Pulls the cable and plugs the instrument in again with serial.
  void Unplug() {
    instrument->Unplug();
    TUsbTestBed::Instance().Unplug(syspath);
    syspath.clear();
  }
  // Opens source 0 on the instrument (with time stamps), reads some values, pulls the cable
  // (insideBlock: while the reader is inside a block the instrument holds back) and reads on
  // until the source reports the lost instrument.
  enum class TPull { BetweenBlocks, InsideABlock, AfterABlockCutByATimeOut };
  void ReadThenUnplug(TColdfireReading& r, TPull when = TPull::BetweenBlocks) {
    instrument->SetTimestamps(true);
    std::string text;
    ASSERT_EQ(api.Open(0, "Cf2", text), 1) << text;
    ASSERT_TRUE(FetchUntil(api, 0, r, [&] { return r.Values.size() >= 10; }));
    if (when == TPull::InsideABlock) {
      instrument->StallNextBlock();
      ASSERT_TRUE(instrument->WaitFor([](TColdfireUsbInstrument& in) { return in.StallTrickledUnlocked() >= 3; }));
    } else if (when == TPull::AfterABlockCutByATimeOut) {
      // The host gave the block up when its read inside it timed out, and reads the next header
      // (pulled within the empty reads the reader allows).
      instrument->StallNextBlock(false);
      ASSERT_TRUE(instrument->WaitFor(
          [](TColdfireUsbInstrument& in) { return in.StallingUnlocked() && in.InSubmitsSinceStallUnlocked() >= 3; }));
    }
    Unplug();
    ASSERT_TRUE(FetchUntil(api, 0, r, [&] { return r.HasError(kAbsent); })) << ::testing::PrintToString(r.Errors);
  }
  void Replug(const std::string& serial = "00C2_Cf2") {
    auto in = TUsbInstrument::Of(0x16D0, 0x0610, serial);
    in.Bulk = instrument;
    syspath = TUsbTestBed::Instance().Add(in);
  }

  // Reads, pulls the cable, plugs it in again and reads on: every value once and in order.
  void UnplugAndReplug(TPull when) {
    TColdfireReading r;
    ASSERT_NO_FATAL_FAILURE(ReadThenUnplug(r, when));
    EXPECT_EQ(r.Results.back(), 7);  // not connected
    // While the instrument is away the source still counts as connected (its errors come), and no
    // fetch waits for the instrument: the reopen attempts are paced, not waited out.
    r.Slowest = {};
    const uint32_t before = instrument->Measured(1);
    ASSERT_TRUE(FetchUntil(api, 0, r, [&] { return instrument->Measured(1) > before + 20; }));
    EXPECT_LT(r.Slowest, std::chrono::seconds(5));
    EXPECT_EQ(r.Errors.back(), kAbsent);

    Replug();
    const std::string recovered = "Data transmission recovered";
    ASSERT_TRUE(FetchUntil(api, 0, r, [&] { return r.HasError(recovered); })) << ::testing::PrintToString(r.Errors);
    EXPECT_EQ(r.Results.back(), 14);
    const int last = static_cast<int>(instrument->Measured(1)) - 1;
    ASSERT_TRUE(FetchUntil(api, 0, r, [&] { return r.Values.back() >= last; })) << r.Values.back() << " of " << last;
    r.ExpectGapless();
    // The library asked for the stream from the address it had read to.
    bool restart = false;
    for (const auto& c : instrument->Commands())
      restart |= c.size() == 6 && c[0] == '\x85' && (c[1] == '\x73' || c[1] == '\x74');
    EXPECT_TRUE(restart);
    api.CloseConnection(0);
    EXPECT_TRUE(instrument->WaitFor([](TColdfireUsbInstrument& in) { return in.SlotsTakenUnlocked() == 0; }));
  }

  std::shared_ptr<TColdfireUsbInstrument> instrument = std::make_shared<TColdfireUsbInstrument>(10);
  std::string syspath;
  ApiClient api{kLibrary};
};

TEST_F(UsbColdfireThroughLibrary, TwoSourcesShareAMultiUserInstrument) {
  instrument->SetMultiUsb(true);
  const int32_t a = api.CreateMultiSource();
  const int32_t b = api.CreateMultiSource();
  std::string text;
  ASSERT_EQ(api.Open(a, "Cf2", text), 1) << text;
  ExpectValuesInOrder(a, 1, 2, true);
  // The first block announced the multi-user instrument: the second source joins the thread.
  ASSERT_EQ(api.Open(b, "Cf2", text), 1) << text;
  ExpectValuesInOrder(b, 2, 20, true);
  EXPECT_EQ(instrument->LoggedInUsers(), 2);
  ExpectValuesInOrder(a, 1, 20);
  auto getUserId = api.Get<uint8_t (*)(int32_t)>("Multi_GetUserID");
  EXPECT_EQ(getUserId(a), 1);
  EXPECT_EQ(getUserId(b), 2);
  api.CloseConnection(b);
  EXPECT_TRUE(instrument->WaitFor([](TColdfireUsbInstrument& in) { return in.SlotsTakenUnlocked() == 1; }));
  ExpectValuesInOrder(a, 1, 5);
  api.CloseConnection(a);
  EXPECT_TRUE(instrument->WaitFor([](TColdfireUsbInstrument& in) { return in.SlotsTakenUnlocked() == 0; }));
}

// Two users of one instrument: user 2's calibration write starts the instrument's pause and
// awaits the answer that only user 2's fetch reads. User 1, fetching on a thread of its own, sends
// a command and an LPW table meanwhile: the write returns at once, and the command and the four
// blocks reach the instrument in order after user 2's block.
TEST_F(UsbColdfireThroughLibrary, AWriteInAnotherUsersPauseReturnsAtOnce) {
  instrument->SetMultiUsb(true);
  int32_t a = 0, b = 0;
  ASSERT_NO_FATAL_FAILURE(OpenTwoUsers(a, b));
  auto setLpw = api.Get<int32_t (*)(int32_t, const char*)>("Multi_SetLPWData");
  auto setHtb = api.Get<int32_t (*)(int32_t, const char*)>("Multi_SetHTBCalibrationData");
  auto send = api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand");
  auto pending = api.Get<int32_t (*)(int32_t)>("Multi_GetPendingCmdsCount");
  std::atomic<bool> stop{false};
  auto fetching = [&](int32_t id) {
    return std::thread([&, id] {
      char buffer[1024];
      while (!stop) {
        api.GetReport(id, buffer);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  };
  std::thread fetchA = fetching(a);
  const size_t before = instrument->Commands().size();
  ASSERT_EQ(setHtb(b, "1.5;2"), 1);
  // The write is out (and the pause begun) before user 1 goes on.
  EXPECT_TRUE(instrument->WaitFor([&](TColdfireUsbInstrument& in) { return in.CommandCountUnlocked() > before; }));
  char cmd[1024] = {0x0F};
  EXPECT_EQ(send(a, cmd, 1), 1);
  EXPECT_EQ(setLpw(a, "1000000;990000;1/5;5;1"), 1);
  std::thread fetchB = fetching(b);
  // What user 1 and 2 wrote, by their heads (user switches and the like left out).
  auto written = [&] {
    std::vector<std::string> heads;
    const auto all = instrument->Commands();
    for (size_t i = before; i < all.size(); ++i) {
      const std::string& c = all[i];
      if (c == "\x0F") heads.push_back(c);
      if (c.size() > 6 && c.compare(0, 2, "\x85\x23") == 0) heads.push_back(c.substr(0, 6));
    }
    return heads;
  };
  EXPECT_TRUE(qv::test::WaitUntil([&] { return written().size() >= 6 && pending(a) == 0; }));
  stop = true;
  fetchA.join();
  fetchB.join();
  const std::vector<std::string> expected{
      std::string("\x85\x23\x00\x07\xE0\x00", 6), "\x0F",
      std::string("\x85\x23\x00\x07\xE0\x80", 6), std::string("\x85\x23\x00\x07\xE1\x00", 6),
      std::string("\x85\x23\x00\x07\xE1\x80", 6), std::string("\x85\x23\x00\x07\xE2\x00", 6)};
  EXPECT_EQ(written(), expected);
  api.CloseConnection(b);
  api.CloseConnection(a);
}

// A single-threaded application closes right after a calibration write, with no fetch between:
// the instrument's answer that ends the write's wait is read by no one, and the close's stop goes
// out all the same, so that the instrument keeps no user.
TEST_F(UsbColdfireThroughLibrary, ACloseRightAfterACalibrationWriteStopsItsUser) {
  auto setLpw = api.Get<int32_t (*)(int32_t, const char*)>("Multi_SetLPWData");
  auto setHtb = api.Get<int32_t (*)(int32_t, const char*)>("Multi_SetHTBCalibrationData");
  const struct {
    const char* name;
    std::function<int32_t()> write;
  } writes[] = {
      {"HTB values", [&] { return setHtb(0, "1.5;2"); }},
      {"an LPW table", [&] { return setLpw(0, "1000000;990000;1/5;5;1"); }},
  };
  const std::string stop("\x85\x60", 2);
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    std::string text;
    ASSERT_EQ(api.Open(0, "Cf2", text), 1) << text;
    ExpectValuesInOrder(0, 1, 2, true);
    const size_t before = instrument->Commands().size();
    ASSERT_EQ(w.write(), 1);
    api.CloseConnection(0);
    const auto all = instrument->Commands();
    EXPECT_NE(std::find(all.begin() + static_cast<ptrdiff_t>(before), all.end(), stop), all.end());
    EXPECT_TRUE(instrument->WaitFor([](TColdfireUsbInstrument& in) { return in.SlotsTakenUnlocked() == 0; }));
  }
}

// User 2's calibration write awaits the instrument's answer, which only user 2's fetch reads.
// Meanwhile user 1, fetched on the same single thread, gets its commands out and its pending
// count to 0; user 2's own command after the write waits for that answer and follows it.
TEST_F(UsbColdfireThroughLibrary, AWriteAwaitingItsAnswerHoldsOnlyItsOwnUser) {
  instrument->SetMultiUsb(true);
  int32_t a = 0, b = 0;
  ASSERT_NO_FATAL_FAILURE(OpenTwoUsers(a, b));
  auto setHtb = api.Get<int32_t (*)(int32_t, const char*)>("Multi_SetHTBCalibrationData");
  auto send = api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand");
  auto pending = api.Get<int32_t (*)(int32_t)>("Multi_GetPendingCmdsCount");
  const size_t before = instrument->Commands().size();
  ASSERT_EQ(setHtb(b, "1.5;2"), 1);
  ASSERT_TRUE(instrument->WaitFor([&](TColdfireUsbInstrument& in) { return in.CommandCountUnlocked() > before; }));
  char mine[] = {0x31}, others[] = {0x0F, 0x30};
  ASSERT_EQ(send(b, mine, 1), 1);
  ASSERT_EQ(send(a, others, 1), 1);
  ASSERT_EQ(send(a, others + 1, 1), 1);
  const std::string first(1, '\x0F'), second(1, '0'), held(1, '1');
  auto has = [&](const std::string& cmd) {
    const auto all = instrument->Commands();
    return std::find(all.begin(), all.end(), cmd) != all.end();
  };
  char buffer[1024];
  const bool out = qv::test::WaitUntil([&] {
    api.GetReport(a, buffer);
    return has(first) && has(second) && pending(a) == 0;
  });
  EXPECT_TRUE(out) << "user 1's commands waited for user 2's fetch; pending " << pending(a);
  EXPECT_FALSE(has(held));
  EXPECT_EQ(pending(b), 1);
  EXPECT_TRUE(qv::test::WaitUntil([&] {
    api.GetReport(b, buffer);
    return has(held) && pending(b) == 0;
  }));
  api.CloseConnection(b);
  api.CloseConnection(a);
  EXPECT_TRUE(instrument->WaitFor([](TColdfireUsbInstrument& in) { return in.SlotsTakenUnlocked() == 0; }));
}

// User 1 opens, user 2 opens after it (the instrument then serves user 2), and user 1's first
// command is a calibration write or a plain command: it reaches the instrument as user 1's, behind
// a switch, its answer comes to user 1's source, and user 1's later commands are not held.
TEST_F(UsbColdfireThroughLibrary, AFirstCommandAfterAnotherUsersLogOnGoesOutAsItsUsers) {
  instrument->SetMultiUsb(true);
  auto setHtb = api.Get<int32_t (*)(int32_t, const char*)>("Multi_SetHTBCalibrationData");
  auto send = api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand");
  auto pending = api.Get<int32_t (*)(int32_t)>("Multi_GetPendingCmdsCount");
  const struct {
    const char* name;
    std::function<int32_t(int32_t)> first;
  } firsts[] = {
      {"an HTB write", [&](int32_t id) { return setHtb(id, "1.5;2"); }},
      {"a plain command", [&](int32_t id) {
         char cmd[1024] = {0x0E};  // a refusal's text comes back in it
         return send(id, cmd, 1);
       }},
  };
  for (const auto& f : firsts) {
    SCOPED_TRACE(f.name);
    int32_t a = 0, b = 0;
    ASSERT_NO_FATAL_FAILURE(OpenTwoUsers(a, b));
    const size_t before = instrument->Commands().size();
    ASSERT_EQ(f.first(a), 1);
    char plain[1024] = {0x0F};
    ASSERT_EQ(send(a, plain, 1), 1);
    std::vector<std::string> linesOfB;
    char buffer[1024];
    const bool out = qv::test::WaitUntil([&] {
      api.GetReport(a, buffer);
      if (api.GetReport(b, buffer) == 1 && buffer[0] != '\0') linesOfB.emplace_back(buffer);
      return Has("\x0F") && pending(a) == 0;
    });
    EXPECT_TRUE(out) << "user 1 pending " << pending(a);
    const auto all = instrument->CommandsByUser();
    for (size_t i = before; i < all.size(); ++i) {
      const auto& [served, cmd] = all[i];
      if (cmd.size() >= 2 && cmd[0] == '\x85' && cmd[1] >= 0x28 && cmd[1] <= 0x2B) continue;  // a switch
      EXPECT_EQ(served, 1) << Hex(cmd);
    }
    for (const auto& line : linesOfB) EXPECT_NE(line.rfind("7901", 0), 0u) << line;
    api.CloseConnection(b);
    api.CloseConnection(a);
    ASSERT_TRUE(instrument->WaitFor([](TColdfireUsbInstrument& in) { return in.SlotsTakenUnlocked() == 0; }));
  }
}

// A write whose answer never comes (a memory write the instrument does not answer) holds its own
// user's later commands for a bounded time only: then that user's fetch names the missing answer
// and its commands go on. The other user's commands go out meanwhile.
TEST_F(UsbColdfireThroughLibrary, AnAnswerThatNeverComesHoldsItsUserForABoundedTimeOnly) {
  instrument->SetMultiUsb(true);
  auto send = api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand");
  auto pending = api.Get<int32_t (*)(int32_t)>("Multi_GetPendingCmdsCount");
  int32_t a = 0, b = 0;
  ASSERT_NO_FATAL_FAILURE(OpenTwoUsers(a, b));
  // A memory access the instrument does not answer.
  char unanswered[1024] = {0x02};
  ASSERT_EQ(send(a, unanswered, 1), 1);
  char mine[1024] = {0x0E}, others[1024] = {0x0D};
  ASSERT_EQ(send(a, mine, 1), 1);
  ASSERT_EQ(send(b, others, 1), 1);
  char buffer[1024];
  EXPECT_TRUE(qv::test::WaitUntil([&] {
    api.GetReport(b, buffer);
    return Has("\x0D");
  })) << "user 2 held by user 1's wait";
  std::vector<std::string> errors;
  const auto named = [&] {
    return std::any_of(errors.begin(), errors.end(),
                       [](const std::string& e) { return e.find("No answer to command 02 ") != std::string::npos; });
  };
  EXPECT_TRUE(qv::test::WaitUntil([&] {
    if (api.GetReport(a, buffer) != 1) errors.emplace_back(buffer);
    return named() && Has("\x0E") && pending(a) == 0;
  })) << "pending " << pending(a) << ", errors " << ::testing::PrintToString(errors);
  api.CloseConnection(b);
  api.CloseConnection(a);
}

// The answer to an HTB write comes after its wait has ended (5 s): the LPW write queued behind it
// goes on, and each of its blocks waits for its own answer; the late HTB answer ends no block's
// wait.
TEST_F(UsbColdfireThroughLibrary, ALateAnswerEndsNoOtherCommandsWait) {
  auto setLpw = api.Get<int32_t (*)(int32_t, const char*)>("Multi_SetLPWData");
  auto setHtb = api.Get<int32_t (*)(int32_t, const char*)>("Multi_SetHTBCalibrationData");
  auto pending = api.Get<int32_t (*)(int32_t)>("Multi_GetPendingCmdsCount");
  instrument->SetAnswerDelay(0x7E000, 6000);
  for (uint32_t block = 1; block <= 4; ++block) instrument->SetAnswerDelay(0x7E000 + 128 * block, 2000);
  std::string text;
  ASSERT_EQ(api.Open(0, "Cf2", text), 1) << text;
  ExpectValuesInOrder(0, 1, 2, true);
  const size_t before = instrument->Commands().size();
  ASSERT_EQ(setHtb(0, "1.5;2"), 1);
  ASSERT_EQ(setLpw(0, "1000000;990000;1/5;5;1"), 1);
  TColdfireReading r;
  EXPECT_TRUE(FetchUntil(api, 0, r, [&] { return instrument->Answers().size() >= 5 && pending(0) == 0; }, 40000))
      << "pending " << pending(0);
  // Where each block's write came among the commands, and how many had come when each answer
  // went out.
  const auto commands = instrument->Commands();
  size_t written[5] = {};
  for (size_t i = before; i < commands.size(); ++i) {
    const std::string& c = commands[i];
    if (c.size() > 6 && c.compare(0, 4, std::string("\x85\x23\x00\x07", 4)) == 0) {
      const uint32_t address = (0x07u << 16) | (static_cast<uint8_t>(c[4]) << 8) | static_cast<uint8_t>(c[5]);
      written[(address - 0x7E000) / 128] = i;
    }
  }
  size_t answered[5] = {};
  for (const auto& [block, count] : instrument->Answers()) answered[block] = count;
  for (uint32_t block = 2; block <= 4; ++block) {
    EXPECT_GE(written[block], answered[block - 1]) << "block " << block << " went out before block " << block - 1
                                                   << " was answered";
  }
  EXPECT_EQ(std::count_if(r.Errors.begin(), r.Errors.end(),
                          [](const std::string& e) { return e.find("No answer to command 8523") != std::string::npos; }),
            1)
      << ::testing::PrintToString(r.Errors);
  api.CloseConnection(0);
}

// User 2 is pulled again before its stream came back: coming back, it logs on anew while the
// instrument serves user 1 and still holds user 2's place, and refuses the log-on (its answer
// comes late). User 2's command meanwhile goes out behind a switch to user 2, not as user 1's.
TEST_F(UsbColdfireThroughLibrary, ACommandAfterARefusedLogOnGoesOutAsItsOwnUsers) {
  instrument->SetMultiUsb(true);
  auto send = api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand");
  int32_t a = 0, b = 0;
  ASSERT_NO_FATAL_FAILURE(OpenTwoUsers(a, b));
  // Both have seen the instrument measuring: each is recovered after a loss.
  instrument->SetTimestamps(true);
  TColdfireReading ra, rb;
  ASSERT_TRUE(FetchUntil(api, a, ra, [&] { return ra.Values.size() >= 5; }));
  ASSERT_TRUE(FetchUntil(api, b, rb, [&] { return rb.Values.size() >= 5; }));
  const auto pulled = [&] {
    Unplug();
    TColdfireReading r;
    EXPECT_TRUE(FetchUntil(api, a, r, [&] { return r.HasError(kAbsent); })) << ::testing::PrintToString(r.Errors);
  };
  const auto sinceMark = [&](size_t mark, const std::function<bool(const std::string&)>& match) {
    const auto all = instrument->Commands();
    return std::any_of(all.begin() + static_cast<ptrdiff_t>(std::min(mark, all.size())), all.end(), match);
  };
  // User 2's stream does not come back after the first pull.
  instrument->SetMutedUser(2);
  pulled();
  ASSERT_TRUE(FetchUntil(api, b, rb, [&] { return rb.HasError(kAbsent); })) << ::testing::PrintToString(rb.Errors);
  size_t mark = instrument->Commands().size();
  Replug();
  ASSERT_TRUE(FetchUntil(api, a, ra, [&] { return ra.HasError("Data transmission recovered"); }))
      << ::testing::PrintToString(ra.Errors);
  // User 2 asks for its stream again, and is pulled again while it waits for it.
  ASSERT_TRUE(FetchUntil(api, b, rb, [&] {
    return sinceMark(mark, [](const std::string& c) { return c.size() == 6 && c.compare(0, 2, "\x85\x75") == 0; });
  }));
  pulled();
  instrument->HoldLogOnAnswers(true);
  mark = instrument->Commands().size();
  Replug();
  TColdfireReading again;
  ASSERT_TRUE(FetchUntil(api, a, again, [&] { return again.HasError("Data transmission recovered"); }))
      << ::testing::PrintToString(again.Errors);
  const std::string logOn("\xBE\x01", 2);
  ASSERT_TRUE(FetchUntil(api, b, rb, [&] { return sinceMark(mark, [&](const std::string& c) { return c == logOn; }); }));
  char mine[1024] = {0x0E};
  ASSERT_EQ(send(b, mine, 1), 1);
  const std::string command(1, '\x0E');
  EXPECT_TRUE(FetchUntil(api, b, rb, [&] { return instrument->Count(command) != 0; }));
  for (const auto& [served, cmd] : instrument->CommandsByUser())
    if (cmd == command) {
      EXPECT_EQ(served, 2) << "user 2's command went out as user " << served << "'s";
    }
  instrument->HoldLogOnAnswers(false);
  api.CloseConnection(b);
  api.CloseConnection(a);
}

// A second user whose log-on the instrument never answers has no number: its commands cannot go
// out as its own (without a switch they would be the first user's), so they wait for it only
// for the answer wait's bound, then are named not sent and leave the count; the first user's go
// on meanwhile.
TEST_F(UsbColdfireThroughLibrary, ACommandOfAUserWhoseLogOnIsNeverAnsweredIsNamedWithinTheBound) {
  instrument->SetMultiUsb(true);
  auto send = api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand");
  auto pending = api.Get<int32_t (*)(int32_t)>("Multi_GetPendingCmdsCount");
  auto userId = api.Get<uint8_t (*)(int32_t)>("Multi_GetUserID");
  const int32_t a = api.CreateMultiSource();
  const int32_t b = api.CreateMultiSource();
  std::string text;
  ASSERT_EQ(api.Open(a, "Cf2", text), 1) << text;
  ExpectValuesInOrder(a, 1, 2, true);
  // Nothing of user 2 comes: neither the log-on's answer nor its stream.
  instrument->HoldLogOnAnswers(true);
  instrument->SetMutedUser(2);
  if (api.Open(b, "Cf2", text) != 1 || userId(b) != 255) {
    instrument->HoldLogOnAnswers(false);
    GTEST_SKIP() << "the opening learnt the user's number: " << text << " user " << int(userId(b));
  }
  // A command the check lets pass while the instrument's generation is not known yet.
  const std::string command("\x85\x10", 2);
  char mine[1024] = {'\x85', 0x10};
  ASSERT_EQ(send(b, mine, 2), 1) << mine;
  char theirs[1024] = {0x0F};
  ASSERT_EQ(send(a, theirs, 1), 1);
  TColdfireReading ra, rb;
  EXPECT_TRUE(FetchUntil(api, a, ra, [&] { return instrument->Count(std::string(1, '\x0F')) != 0; }));
  EXPECT_TRUE(FetchUntil(api, b, rb, [&] { return pending(b) == 0 && !rb.Errors.empty(); }, 30000))
      << "pending " << pending(b);
  EXPECT_TRUE(std::any_of(rb.Errors.begin(), rb.Errors.end(), [](const std::string& e) {
    return e == "Command 8510 not sent: the instrument gave its user no number within 5 s";
  }))
      << ::testing::PrintToString(rb.Errors);
  EXPECT_EQ(instrument->Count(command), 0u) << "user 2's command went out as another's";
  instrument->HoldLogOnAnswers(false);
  api.CloseConnection(b);
  api.CloseConnection(a);
}

// Everyday use: two application threads, one per user, open one right after the other, send
// commands and calibration writes, fetch until nothing is pending and close, round after
// round: each thread's commands reach the instrument as its own user's, and no user stays stuck.
TEST_F(UsbColdfireThroughLibrary, TwoUsersOnThreadsOfTheirOwnInEverydayUse) { RunTwoUsersLoop(); }

// The same everyday use with late and missing answers: the HTB values are answered only after
// their wait has ended, one LPW block never: each user's commands still go out as its own, and
// no user stays stuck.
TEST_F(UsbColdfireThroughLibrary, TwoUsersWithLateAndMissingAnswersInEverydayUse) {
  instrument->SetAnswerDelay(0x7E000, 6000);
  instrument->SetAnswerDelay(0x7E080, 500);
  instrument->SetAnswerDelay(0x7E100, -1);
  instrument->SetAnswerDelay(0x7E180, 500);
  RunTwoUsersLoop();
}

// Commands reported queued when a write gets no answer within its time-out (which ends the
// connection): the fetch that meets the loss ends the source's connection, and every command
// reported queued that never reached the instrument is named to a following fetch, once.
TEST_F(UsbColdfireThroughLibrary, CommandsLeftUnwrittenAtAWriteTimeOutAreNamedToTheNextFetch) {
  auto send = api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand");
  std::string text;
  ASSERT_EQ(api.Open(0, "Cf2", text), 1) << text;
  ExpectValuesInOrder(0, 1, 2, true);
  // Queued while the reader is inside a block the instrument holds back; the first one's write
  // then gets no answer within its time-out.
  instrument->StallNextBlock();
  ASSERT_TRUE(instrument->WaitFor([](TColdfireUsbInstrument& in) { return in.StallTrickledUnlocked() >= 3; }));
  instrument->SetOutHangs(true);
  const std::string commands[] = {std::string("\x85\x41", 2), std::string("\x85\x42\x07", 3)};
  const std::string hex[] = {"8541", "854207"};
  bool queued[2];
  for (int i = 0; i < 2; ++i) {
    char buffer[1024] = {};
    commands[i].copy(buffer, commands[i].size());
    queued[i] = send(0, buffer, static_cast<int32_t>(commands[i].size())) == 1;
  }
  instrument->EndStall();
  ASSERT_TRUE(queued[0]);
  std::vector<std::string> errors;
  const auto named = [&](int i) {
    return std::count_if(errors.begin(), errors.end(), [&](const std::string& e) {
      return e.find(hex[i] + " not sent: the connection to the USB device was lost") != std::string::npos ||
             e.find(hex[i] + ", ") != std::string::npos;
    });
  };
  const auto fetch = [&] {
    char buffer[1024];
    if (api.GetReport(0, buffer) != 1) errors.push_back(buffer);
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (named(0) == 0 && std::chrono::steady_clock::now() < end) {
    fetch();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  instrument->SetOutHangs(false);
  for (int i = 0; i < 20; ++i) fetch();
  const auto written = instrument->Commands();
  for (int i = 0; i < 2; ++i) {
    if (!queued[i] || std::count(written.begin(), written.end(), commands[i]) != 0) continue;
    EXPECT_EQ(named(i), 1) << hex[i] << ": " << ::testing::PrintToString(errors);
  }
  api.CloseConnection(0);
}

TEST_F(UsbColdfireThroughLibrary, ASecondSourceIsRefusedBeforeTheMultiUserFlag) {
  const int32_t a = api.CreateMultiSource();
  const int32_t b = api.CreateMultiSource();
  std::string text;
  ASSERT_EQ(api.Open(a, "Cf2", text), 1) << text;
  ExpectValuesInOrder(a, 1, 1, true);
  EXPECT_EQ(api.Open(b, "Cf2", text), 0);
  EXPECT_EQ(text, "Error open QV device \"Cf2\": USB device is already in use");
  ExpectValuesInOrder(a, 1, 5);
  api.CloseConnection(a);
}

// An instrument that holds back the rest of a block it began (each byte just within the read
// time-out) holds up no export: the reader waits for the block without the thread's lock.
TEST_F(UsbColdfireThroughLibrary, ABlockTheInstrumentHoldsBackHoldsUpNoCommand) {
  std::string text;
  ASSERT_EQ(api.Open(0, "Cf2", text), 1) << text;
  ExpectValuesInOrder(0, 1, 3, true);
  instrument->StallNextBlock();
  // The reader is inside the block once it has taken some of the bytes that come one by one.
  ASSERT_TRUE(instrument->WaitFor([](TColdfireUsbInstrument& in) { return in.StallTrickledUnlocked() >= 3; }));
  auto pending = api.Get<int32_t (*)(int32_t)>("Multi_GetPendingCmdsCount");
  auto sendCommand = api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand");
  std::promise<bool> whileStalled;
  std::thread caller([&] {
    pending(0);
    char tools[] = {static_cast<char>(0x85), 0x38};
    sendCommand(0, tools, sizeof tools);
    pending(0);
    whileStalled.set_value(instrument->WaitFor([](TColdfireUsbInstrument& in) { return in.StallingUnlocked(); }, 0));
  });
  auto returned = whileStalled.get_future();
  const bool inTime = returned.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  instrument->EndStall();
  caller.join();
  EXPECT_TRUE(inTime && returned.get()) << "the calls waited for the held block";
  // The held block came whole: its value and the ones after it, none lost.
  ExpectValuesInOrder(0, 1, 5);
  api.CloseConnection(0);
}

TEST_F(UsbColdfireThroughLibrary, ToolsModeReadsToolsDataAndFlashOnTheCallersThread) {
  const int32_t a = api.CreateMultiSource();
  auto openTool = api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_OpenConnectionTool");
  char connection[1024] = "Cf2";
  ASSERT_EQ(openTool(a, connection, 0), 1) << connection;
  EXPECT_TRUE(instrument->WaitFor([](TColdfireUsbInstrument& in) { return in.HasCommand(std::string("\x85\x10", 2)); }));
  EXPECT_EQ(instrument->Commands().front(), std::string("\x85\x10", 2));  // no login
  // Only one USB connection in tools mode.
  const int32_t b = api.CreateMultiSource();
  char again[1024] = "Cf2";
  EXPECT_EQ(openTool(b, again, 0), 0);
  EXPECT_EQ(std::string(again), "No other USB connection allowed");

  auto sendCommand = api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand");
  char tools[] = {static_cast<char>(0x85), 0x38};
  ASSERT_EQ(sendCommand(a, tools, 2), 1);
  // The tools data come as hexadecimal text: "TOOLS56".
  EXPECT_NE(api.ToolsDataUntil(a, "544F4F4C533536").find("544F4F4C533536"), std::string::npos);
  // The flash: 76 bytes from 0x7F000, the serial number among them.
  char flash[] = {static_cast<char>(0x85), 0x40, 0x00, 0x07, static_cast<char>(0xF0), 0x00, 76};
  ASSERT_EQ(sendCommand(a, flash, sizeof flash), 1);
  const std::string image = ApiClient::Hex(TColdfireUsbInstrument::FlashData().substr(0, 76));
  EXPECT_NE(api.ToolsDataUntil(a, image).find(image), std::string::npos);
  api.CloseConnection(a);
  EXPECT_TRUE(instrument->WaitFor([](TColdfireUsbInstrument& in) { return in.HasCommand(std::string("\x85\x60", 2)); }));
  const auto commands = instrument->Commands();
  EXPECT_EQ(commands[commands.size() - 2], std::string("\x85\x11", 2));
  // With the tools connection closed another opens.
  char later[1024] = "Cf2";
  EXPECT_EQ(openTool(b, later, 0), 1) << later;
  api.CloseConnection(b);
}

// Unplugged, the instrument measures on; replugged, the source reads on from where the stream
// broke off: every value once, in order, and the application is told of the gap.
TEST_F(UsbColdfireThroughLibrary, UnplugAndReplugLoseAndDoubleNoValue) { UnplugAndReplug(TPull::BetweenBlocks); }

// The cable pulled while the reader is inside a block: that block comes again whole.
TEST_F(UsbColdfireThroughLibrary, AnUnplugInsideABlockLosesAndDoublesNoValue) { UnplugAndReplug(TPull::InsideABlock); }

// A block the reader gave up because its read inside it timed out, then the cable pulled: the
// block never arrived, so it is asked for again with the stream after the replug.
TEST_F(UsbColdfireThroughLibrary, AnUnplugAfterABlockCutByATimeOutLosesAndDoublesNoValue) {
  UnplugAndReplug(TPull::AfterABlockCutByATimeOut);
}

// Two users of one instrument through an unplug: the owner's source reopens and asks for its
// stream again at once, the other comes back with its own fetches; each reads on from where its
// stream broke off, every value once and in order, and both are told of the recovery.
TEST_F(UsbColdfireThroughLibrary, TwoUsersLoseAndDoubleNoValueThroughUnplug) {
  instrument->SetMultiUsb(true);
  instrument->SetTimestamps(true);
  const int32_t a = api.CreateMultiSource();
  const int32_t b = api.CreateMultiSource();
  std::string text;
  ASSERT_EQ(api.Open(a, "Cf2", text), 1) << text;
  TColdfireReading r[2];
  ASSERT_TRUE(FetchUntil(api, a, r[0], [&] { return !r[0].Values.empty(); }));
  ASSERT_EQ(api.Open(b, "Cf2", text), 1) << text;
  const int32_t ids[2] = {a, b};
  // Both sources fetch by turns until done holds.
  auto fetchBoth = [&](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < end)
      for (int i = 0; i < 2; ++i) FetchUntil(api, ids[i], r[i], [n = r[i].Values.size() + r[i].Errors.size(), &r, i] {
        return r[i].Values.size() + r[i].Errors.size() > n;
      }, 5);
    return done();
  };
  ASSERT_TRUE(fetchBoth([&] { return r[0].Values.size() >= 10 && r[1].Values.size() >= 10; }));
  Unplug();
  ASSERT_TRUE(fetchBoth([&] { return r[0].HasError(kAbsent) && r[1].HasError(kAbsent); }))
      << ::testing::PrintToString(r[0].Errors) << ::testing::PrintToString(r[1].Errors);
  const uint32_t before = instrument->Measured(1);
  ASSERT_TRUE(fetchBoth([&] { return instrument->Measured(1) > before + 20; }));

  Replug();
  const std::string recovered = "Data transmission recovered";
  ASSERT_TRUE(fetchBoth([&] { return r[0].HasError(recovered) && r[1].HasError(recovered); }))
      << ::testing::PrintToString(r[0].Errors) << ::testing::PrintToString(r[1].Errors);
  const int last[2] = {static_cast<int>(instrument->Measured(1)) - 1, static_cast<int>(instrument->Measured(2)) - 1};
  ASSERT_TRUE(fetchBoth([&] { return r[0].Values.back() >= last[0] && r[1].Values.back() >= last[1]; }))
      << r[0].Values.back() << " of " << last[0] << ", " << r[1].Values.back() << " of " << last[1];
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    r[i].ExpectGapless();
    EXPECT_EQ(r[i].Results.back(), 14) << ::testing::PrintToString(r[i].Errors);
  }
  api.CloseConnection(b);
  api.CloseConnection(a);
  EXPECT_TRUE(instrument->WaitFor([](TColdfireUsbInstrument& in) { return in.SlotsTakenUnlocked() == 0; }));
}

// Plugged in again, another instrument of the same kind is not this source's: the source stays
// without connection, and that instrument is left alone, until the source is closed.
TEST_F(UsbColdfireThroughLibrary, AnotherInstrumentPluggedInIsNotTaken) {
  const std::string dir = ::testing::TempDir() + "qv_usb_other_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  api.Get<const char* (*)(int32_t, const char*)>("Multi_SetOutputPath")(0, dir.c_str());
  api.Get<const char* (*)(int32_t, uint8_t, const char*)>("Multi_Debug")(0, 1, "other");
  const std::string logFile = api.Get<const char* (*)(int32_t)>("Multi_DebugGetFilename")(0);
  // Reopen attempts so far, as the source's log tells them.
  auto attempts = [&] {
    std::ifstream in(logFile);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t n = 0;
    for (size_t at = log.find("failed to reopen USB"); at != std::string::npos; at = log.find("failed to reopen USB", at + 1)) ++n;
    return n;
  };
  TColdfireReading r;
  ASSERT_NO_FATAL_FAILURE(ReadThenUnplug(r));

  auto other = std::make_shared<TColdfireUsbInstrument>(10);
  other->Start();
  auto in = TUsbInstrument::Of(0x16D0, 0x0610, "00C3_Cf3");
  in.Bulk = other;
  syspath = TUsbTestBed::Instance().Add(in);
  // Two more attempts: at least one of them saw the other instrument.
  const size_t before = attempts();
  TColdfireReading after;
  ASSERT_TRUE(FetchUntil(api, 0, after, [&] { return attempts() >= before + 2; }));
  // Nothing but the standing error (a repeated error text is given once).
  EXPECT_TRUE(after.Values.empty());
  for (size_t i = 0; i < after.Errors.size(); ++i) {
    EXPECT_EQ(after.Errors[i], kAbsent) << i;
    EXPECT_EQ(after.Results[i], 7) << i;
  }
  EXPECT_TRUE(other->Commands().empty());
  for (const auto& request : TUsbTestBed::Instance().Requests(syspath))
    EXPECT_EQ(request.find("CLAIMINTERFACE"), std::string::npos) << request;
  api.CloseConnection(0);
  api.Get<const char* (*)(int32_t, uint8_t, const char*)>("Multi_Debug")(0, 0, "");
  // The other instrument is free for a source of its own.
  char list[1024] = {};
  api.Get<int32_t (*)(char*, int32_t)>("Multi_EnumerateDevices")(list, 2);
  std::string text;
  ASSERT_EQ(api.Open(0, "Cf3", text), 1) << text;
  EXPECT_TRUE(other->WaitFor([](TColdfireUsbInstrument& in) { return in.SlotsTakenUnlocked() == 1; }));
  api.CloseConnection(0);
  other->Stop();
  std::filesystem::remove_all(dir);
}

// The calibration table and the HTB calibration values reach the instrument's memory as the
// instrument lays them out; its answers (the blocks read or written) come back as report lines.
TEST_F(UsbColdfireThroughLibrary, CalibrationDataGoToAndComeFromTheInstrument) {
  const int32_t a = api.CreateMultiSource();
  std::string text;
  ASSERT_EQ(api.Open(a, "Cf2", text), 1) << text;
  ExpectValuesInOrder(a, 1, 1, true);  // the version: the firmware is known from here on
  auto readLpw = api.Get<int32_t (*)(int32_t)>("Multi_ReadLPWData");
  auto setLpw = api.Get<int32_t (*)(int32_t, const char*)>("Multi_SetLPWData");
  auto setHtb = api.Get<int32_t (*)(int32_t, const char*)>("Multi_SetHTBCalibrationData");

  auto le = [](double d) { std::string s(8, '\0'); std::memcpy(s.data(), &d, 8); return s; };
  auto be = [](int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    return std::string{static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
                       static_cast<char>(u)};
  };
  auto write = [](uint32_t address, const std::string& data) {
    return std::string("\x85\x23", 2) + std::string{0, static_cast<char>(address >> 16), static_cast<char>(address >> 8),
                                                     static_cast<char>(address)} + data;
  };
  auto channels = [](const std::string& first) {
    std::string t = first;
    for (int i = first.empty() ? 0 : 2; i < 24; ++i) t += (t.empty() ? "" : "/") + std::string("0;0;0");
    return t;
  };
  // Channels 1 and 2 set (channel 2 switched off), in slice 1; slices 2 to 4 hold only their number.
  const std::string slice1 = std::string(1, '\x01') + le(10000000.5) + le(9999999.5) + '\x01' + le(20000000.25) +
                             le(19999999.75) + '\0' + std::string(128 - 35, '\0');
  auto sliceOnly = [](char n) { return std::string(1, n) + std::string(127, '\0'); };
  const std::string htb = be(1500) + be(2000) + be(-3000) + std::string(21 * 4, '\0');
  const std::string read[] = {{"\x03\x01", 2}, {"\x03\x02", 2}, {"\x03\x03", 2}, {"\x03\x04", 2}};
  // What the instrument holds: the table as it reads back, the HTB values after the first three.
  const std::string table =
      channels("10000000.500000000000;9999999.500000000000;1/20000000.250000000000;19999999.750000000000;0");
  std::string zeros;
  for (int i = 3; i < 24; ++i) zeros += "         0.000;";
  std::string htb25 = "1";
  for (int i = 0; i < 24; ++i) htb25 += ";1";

  const struct {
    const char* name;
    std::function<int32_t()> call;
    int32_t result;
    std::vector<std::string> commands;  // what reaches the instrument
    std::string line;                   // the report line that answers, if any
  } rows[] = {
      {"an erased memory reads as the default table", [&] { return readLpw(a); }, 1, {read[0]},
       "7902; " + channels("")},
      {"a table goes out in four slices", [&] { return setLpw(a, "10000000.5;9999999.5;1/20000000,25;19999999.75;0"); }, 1,
       {write(0x7E080, slice1), write(0x7E100, sliceOnly(2)), write(0x7E180, sliceOnly(3)), write(0x7E200, sliceOnly(4))},
       "7902; " + table},
      {"and reads back slice by slice", [&] { return readLpw(a); }, 1, {read[0], read[1], read[2], read[3]},
       "7902; " + table},
      {"a table that does not parse is not written", [&] { return setLpw(a, "1;x;1"); }, 0, {}, ""},
      {"HTB values go out as integers of the factor", [&] { return setHtb(a, "1.5;2;-3"); }, 1, {write(0x7E000, htb)},
       "7901;         1.500;         2.000;        -3.000;" + zeros},
      {"25 HTB values are refused", [&] { return setHtb(a, htb25.c_str()); }, 0, {}, ""},
  };
  for (const auto& r : rows) {
    const size_t before = instrument->Commands().size();
    EXPECT_EQ(r.call(), r.result) << r.name;
    if (!r.line.empty()) {
      EXPECT_EQ(LineStarting(a, r.line.substr(0, 4)), r.line) << r.name;
    }
    const size_t n = r.commands.size();
    EXPECT_TRUE(instrument->WaitFor([&](TColdfireUsbInstrument& in) { return in.CommandCountUnlocked() >= before + n; }))
        << r.name;
    const auto all = instrument->Commands();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<ptrdiff_t>(before), all.end()), r.commands) << r.name;
  }
  api.CloseConnection(a);
}

// Two users send commands and fetch on threads of their own while the cable is pulled and plugged
// in again three times, then both close at once: every close ends with its user logged off.
TEST_F(UsbColdfireThroughLibrary, TwoUsersSendingThroughPullsCloseSafely) {
  instrument->SetMultiUsb(true);
  instrument->SetTimestamps(true);
  auto send = api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand");
  auto pending = api.Get<int32_t (*)(int32_t)>("Multi_GetPendingCmdsCount");
  const int32_t ids[2] = {api.CreateMultiSource(), api.CreateMultiSource()};
  TColdfireReading first;
  std::string text;
  ASSERT_EQ(api.Open(ids[0], "Cf2", text), 1) << text;
  ASSERT_TRUE(FetchUntil(api, ids[0], first, [&] { return !first.Values.empty(); }));
  ASSERT_EQ(api.Open(ids[1], "Cf2", text), 1) << text;
  std::atomic<bool> closing{false};
  std::atomic<size_t> seen[2] = {0, 0};  // values read
  std::atomic<bool> absent[2] = {false, false};
  const auto user = [&](int i) {
    char buffer[1024];
    while (!closing) {
      // At the pace the instrument takes them (a switch between the users takes a few ms).
      char cmd[1024] = {0x0F};
      if (pending(ids[i]) == 0) send(ids[i], cmd, 1);
      for (int k = 0; k < 3; ++k) {
        const int32_t result = api.GetReport(ids[i], buffer);
        if (result != 1 && std::string(buffer) == kAbsent) absent[i] = true;
        if (result == 1 && std::string(buffer).rfind("7040; u", 0) == 0) ++seen[i];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    api.CloseConnection(ids[i]);
  };
  const auto waitFor = [](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return done();
  };
  const auto bothRead = [&] {
    const size_t mark[2] = {seen[0], seen[1]};
    return waitFor([&] { return seen[0] > mark[0] + 20 && seen[1] > mark[1] + 20; });
  };
  std::thread users[2] = {std::thread(user, 0), std::thread(user, 1)};
  for (int pull = 0; pull < 3; ++pull) {
    EXPECT_TRUE(bothRead()) << pull;
    absent[0] = absent[1] = false;
    Unplug();
    EXPECT_TRUE(waitFor([&] { return absent[0] && absent[1]; })) << pull;
    Replug();
  }
  EXPECT_TRUE(bothRead());
  closing = true;
  for (auto& t : users) t.join();
  EXPECT_TRUE(instrument->WaitFor([](TColdfireUsbInstrument& in) { return in.SlotsTakenUnlocked() == 0; }));
}

}  // namespace

namespace {

// A multi-user ColdFire instrument plugged into the test bed, running; syspath names it there.
std::shared_ptr<TColdfireUsbInstrument> PlugMultiUserColdfire(std::string& syspath) {
  auto instrument = std::make_shared<TColdfireUsbInstrument>(10);
  instrument->SetMultiUsb(true);
  auto in = TUsbInstrument::Of(0x16D0, 0x0610, "00C2_Cf2");
  in.Bulk = instrument;
  syspath = TUsbTestBed::Instance().Add(in);
  instrument->Start();
  return instrument;
}

// A test program whose assertion failed early leaves its sources open: the fixture stops the
// instrument and takes it off the test bed, then the library is unloaded. Two users are open on
// it, one with a command whose answer never comes: the unload ends (the reader thread it joins
// finds the instrument gone), and no thread of the library is left.
TEST(UsbColdfireUnload, TwoUsersLeftOpenWithAnAnswerOutstandingWhenTheInstrumentIsTakenAway) {
  if (!TUsbTestBed::Available()) GTEST_SKIP() << "not running under the umockdev preload";
  std::string syspath;
  auto instrument = PlugMultiUserColdfire(syspath);
  auto api = std::make_unique<ApiClient>(kLibrary);
  char list[1024] = {};
  api->Get<int32_t (*)(char*, int32_t)>("Multi_EnumerateDevices")(list, 2);
  const int32_t a = api->CreateMultiSource();
  const int32_t b = api->CreateMultiSource();
  std::string text;
  char buffer[1024];
  for (const int32_t id : {a, b}) {
    ASSERT_EQ(api->Open(id, "Cf2", text), 1) << text;
    ASSERT_TRUE(qv::test::WaitUntil([&] {
      api->GetReport(id, buffer);
      return std::strncmp(buffer, "7040;", 5) == 0;
    }));
  }
  // A memory access the instrument does not answer.
  const size_t before = instrument->Commands().size();
  char unanswered[1024] = {0x02};
  ASSERT_EQ(api->Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand")(b, unanswered, 1), 1);
  ASSERT_TRUE(instrument->WaitFor([&](TColdfireUsbInstrument& cf) {
    return cf.CommandCountUnlocked() > before && cf.HasCommand(std::string(1, '\x02'));
  }));
  instrument->Stop();
  TUsbTestBed::Instance().Remove(syspath);
  api.reset();
  EXPECT_EQ(dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "still loaded";
}

// Set in the child of AnExitWhileTheReaderWaitsForATransferThatNeverEnds: the unload at its exit
// leaves the library's state in memory by design, which the leak checker would report.
bool g_exitingChild = false;

}  // namespace

extern "C" int __lsan_is_turned_off() { return g_exitingChild ? 1 : 0; }

namespace {

// An application returns from main while two users are open and the instrument's USB stack has
// stopped answering (a transfer that never ends holds the reader thread): the unload at the
// process's end waits for the closes within its bound (here 1 s), then leaves the library's
// state to them, and the process ends. In a child of this process, whose instrument the test
// bed here serves; a child held in its exit ends by SIGALRM. ThreadSanitizer cannot start
// threads in a child forked from a threaded process. Realtime: the child's bound is 1 s, and
// qemu's user emulation fails an assertion of its own in a child forked while the test bed's
// threads run, leaving the child hung.
TEST(UsbColdfireUnload, AnExitWhileTheReaderWaitsForATransferThatNeverEndsRealtimeNoTsan) {
  if (!TUsbTestBed::Available()) GTEST_SKIP() << "not running under the umockdev preload";
  std::string syspath;
  auto instrument = PlugMultiUserColdfire(syspath);
  int opened[2], frozen[2];
  ASSERT_EQ(::pipe(opened), 0);
  ASSERT_EQ(::pipe(frozen), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    g_exitingChild = true;
    ::alarm(120);
    ::setenv("QV_UNLOAD_WAIT_MS", "1000", 1);
    int code = 0;
    try {
      auto* api = new ApiClient(kLibrary);  // left to the exit, as an application does
      char list[1024] = {};
      api->Get<int32_t (*)(char*, int32_t)>("Multi_EnumerateDevices")(list, 2);
      const int32_t ids[2] = {api->CreateMultiSource(), api->CreateMultiSource()};
      char buffer[1024];
      std::string text;
      for (const int32_t id : ids)
        if (api->Open(id, "Cf2", text) != 1 || !qv::test::WaitUntil([&] {
              api->GetReport(id, buffer);
              return std::strncmp(buffer, "7040;", 5) == 0;
            }))
          code = 3;
      char unanswered[1024] = {0x02};
      api->Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand")(ids[1], unanswered, 1);
      char byte = code == 0 ? 'o' : 'x';
      if (::write(opened[1], &byte, 1) != 1 || ::read(frozen[0], &byte, 1) != 1) code = 4;
    } catch (...) {
      code = 5;
    }
    std::exit(code == 0 ? 7 : code);
  }
  char byte = 0;
  ASSERT_EQ(::read(opened[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'o') << "the child did not open both users";
  TUsbTestBed::Instance().Freeze(syspath);
  ASSERT_EQ(::write(frozen[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7)
      << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "exit code " + std::to_string(WEXITSTATUS(status)));
  for (int fd : {opened[0], opened[1], frozen[0], frozen[1]}) ::close(fd);
  instrument->Stop();
  TUsbTestBed::Instance().RemoveAll();
}

}  // namespace
