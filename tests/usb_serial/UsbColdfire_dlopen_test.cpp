// USB ColdFire instruments through the built library: an emulated instrument on the test bed
// sends CDC blocks; sources read its numbered messages as text lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

#include "api/ApiClient.h"
#include "rigs/ColdfireUsbInstrument.h"
#include "rigs/UsbTestBed.h"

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

  // Pulls the cable and plugs the instrument in again with serial.
  void Unplug() {
    instrument->Unplug();
    TUsbTestBed::Instance().Unplug(syspath);
    syspath.clear();
  }
  // Opens source 0 on the instrument (with time stamps), reads some values, pulls the cable and
  // reads on until the source reports the lost instrument.
  void ReadThenUnplug(TColdfireReading& r) {
    instrument->SetTimestamps(true);
    std::string text;
    ASSERT_EQ(api.Open(0, "Cf2", text), 1) << text;
    ASSERT_TRUE(FetchUntil(api, 0, r, [&] { return r.Values.size() >= 10; }));
    Unplug();
    ASSERT_TRUE(FetchUntil(api, 0, r, [&] { return r.HasError(kAbsent); })) << ::testing::PrintToString(r.Errors);
  }
  void Replug(const std::string& serial = "00C2_Cf2") {
    auto in = TUsbInstrument::Of(0x16D0, 0x0610, serial);
    in.Bulk = instrument;
    syspath = TUsbTestBed::Instance().Add(in);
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

TEST_F(UsbColdfireThroughLibrary, ToolsModeReadsToolsDataOnTheCallersThread) {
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
  auto getToolsData = api.Get<int32_t (*)(int32_t, char*)>("Multi_GetToolsData");
  char buffer[1024] = {};
  std::string data;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (data.find("544F4F4C533536") == std::string::npos && std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(getToolsData(a, buffer), 1) << buffer;
    data += buffer;
  }
  EXPECT_NE(data.find("544F4F4C533536"), std::string::npos) << data;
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
TEST_F(UsbColdfireThroughLibrary, UnplugAndReplugLoseAndDoubleNoValue) {
  TColdfireReading r;
  ASSERT_NO_FATAL_FAILURE(ReadThenUnplug(r));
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

}  // namespace
