// HID instruments through the built library, as an application sees them: a ColdFire HID
// instrument on the test bed delivers its lines, takes commands and is stopped at close, while
// an ESP instrument on the same libusb context streams at the same time; unplugged and plugged
// in again, it is reported absent and then read on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "api/ApiClient.h"
#include "rigs/EspUsbInstrument.h"
#include "rigs/HidUsbInstrument.h"
#include "rigs/UsbTestBed.h"

namespace {

using qv::test::TEspUsbInstrument;
using qv::test::THidUsbInstrument;
using qv::test::TUsbInstrument;
using qv::test::TUsbTestBed;

const std::string kLibrary = std::string(QV_BINARY_DIR) + "/lib/libqv_linux_aarch64.so";

// The next line that is not empty, within ms; the result of the last pull in result.
std::string NextLine(ApiClient& api, int32_t id, int32_t& result, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buffer[1024];
  while (std::chrono::steady_clock::now() < end) {
    std::memset(buffer, 0, sizeof buffer);
    result = api.GetReport(id, buffer);
    if (buffer[0] != 0) return buffer;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return {};
}

class UsbHidThroughLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TUsbTestBed::Available()) GTEST_SKIP() << "not running under the umockdev preload";
    auto in = TUsbInstrument::Of(0xC1CA, 0x0003, "00D2_HidLib", true);
    in.Bulk = hid;
    hidPath = TUsbTestBed::Instance().Add(in);
    hid->Start();
  }
  void TearDown() override {
    hid->Stop();
    esp->Stop();
    if (!hidPath.empty()) TUsbTestBed::Instance().Remove(hidPath);
    if (!espPath.empty()) TUsbTestBed::Instance().Remove(espPath);
  }
  std::shared_ptr<THidUsbInstrument> hid = std::make_shared<THidUsbInstrument>(5);
  std::shared_ptr<TEspUsbInstrument> esp = std::make_shared<TEspUsbInstrument>(5);
  std::string hidPath, espPath;
};

TEST_F(UsbHidThroughLibrary, LinesAndCommandsBesideAnEspInstrument) {
  auto in = TUsbInstrument::Of(0x16D0, 0x0612, "00E6_EspMix");
  in.Bulk = esp;
  espPath = TUsbTestBed::Instance().Add(in);
  esp->Start();

  ApiClient api(kLibrary);
  char list[1024] = {};
  api.Get<int32_t (*)(char*, int32_t)>("Multi_EnumerateDevices")(list, 2);
  ASSERT_NE(std::string(list).find("HidLib"), std::string::npos) << list;
  const int32_t h = 0, e = api.CreateMultiSource();
  std::string text;
  ASSERT_EQ(api.Open(h, "HidLib", text), 1) << text;
  ASSERT_EQ(api.Open(e, "EspMix", text), 1) << text;

  int32_t result = 0;
  const std::string first = NextLine(api, h, result);
  EXPECT_EQ(first.rfind("7001", 0), 0u) << first;
  EXPECT_NE(first.find(THidUsbInstrument::kVersion), std::string::npos) << first;

  // Both instruments read at once: the HID transfer's completion may be handled by the ESP
  // instrument's thread and the other way round.
  std::atomic<int> espRecords{0};
  std::atomic<bool> stop{false};
  std::thread espReader([&] {
    unsigned char raw[512];
    while (!stop) {
      std::memset(raw, 0, sizeof raw);
      api.GetReportStruct(e, raw);
      if (raw[0] == 3) ++espRecords;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::string previous;
  for (int i = 0; i < 40; ++i) {
    const std::string line = NextLine(api, h, result);
    ASSERT_EQ(result, 1) << line;
    ASSERT_EQ(line.rfind("0900;", 0), 0u) << i << ": " << line;
    EXPECT_NE(line, previous);  // every measurement once
    previous = line;
  }
  // A command reaches the instrument as a record.
  char interval[] = {0x23};
  EXPECT_EQ(api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand")(h, interval, 1), 1);
  EXPECT_TRUE(hid->WaitFor([](THidUsbInstrument& i) { return i.CommandCountUnlocked() >= 2; }));
  EXPECT_TRUE(hid->HasCommand(std::string(1, '\x23')));
  for (int i = 0; i < 5000 && espRecords < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GE(espRecords.load(), 20);
  stop = true;
  espReader.join();

  api.CloseConnection(h);
  EXPECT_TRUE(hid->HasCommand(std::string("\x85\x60", 2)));
  EXPECT_TRUE(hid->WaitFor([](THidUsbInstrument& i) { return !i.StreamingUnlocked(); }));
  api.CloseConnection(e);
}

// Pulled out, the instrument is reported absent and fetching never hangs; plugged in again, the
// library reopens it by itself, restarts its stream and delivers each measurement at most once.
TEST_F(UsbHidThroughLibrary, UnplugAndReplug) {
  ApiClient api(kLibrary);
  char list[1024] = {};
  api.Get<int32_t (*)(char*, int32_t)>("Multi_EnumerateDevices")(list, 2);
  std::string text;
  ASSERT_EQ(api.Open(0, "HidLib", text), 1) << text;

  std::vector<std::string> measurements;
  bool stamped = false;
  std::vector<std::pair<int32_t, std::string>> errors;
  auto fetchUntil = [&](const std::function<bool()>& done, int ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buffer[1024];
    while (!done() && std::chrono::steady_clock::now() < end) {
      std::memset(buffer, 0, sizeof buffer);
      const int32_t result = api.GetReport(0, buffer);
      const std::string line = buffer;
      if (result == 1 && line.rfind("0900;", 0) == 0) measurements.push_back(line);
      if (result == 1 && line.rfind("7015", 0) == 0) stamped = true;
      if (result != 1 && !line.empty()) errors.emplace_back(result, line);
      if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  };
  ASSERT_TRUE(fetchUntil([&] { return measurements.size() >= 10; }));
  // A time stamp: the library now knows that the instrument measures, and brings it back.
  hid->SendPayload(qv::rig::CfFrame(std::string("\x70\x15\x00\x00\x00\x05", 6)));
  ASSERT_TRUE(fetchUntil([&] { return stamped; }));

  // Twice: a program that runs for weeks sees its instrument go and come back more than once.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    errors.clear();
    hid->Unplug();
    TUsbTestBed::Instance().Unplug(hidPath);
    hidPath.clear();
    const std::pair<int32_t, std::string> absent{7, "No connection to USB device. Please check connector"};
    ASSERT_TRUE(fetchUntil([&] { return std::find(errors.begin(), errors.end(), absent) != errors.end(); }))
        << ::testing::PrintToString(errors);
    // A while of fetching without the instrument: nothing but the error comes.
    const size_t before = measurements.size();
    fetchUntil([] { return false; }, 300);
    EXPECT_EQ(measurements.size(), before);

    auto in = TUsbInstrument::Of(0xC1CA, 0x0003, "00D2_HidLib", true);
    in.Bulk = hid;
    hidPath = TUsbTestBed::Instance().Add(in);
    ASSERT_TRUE(fetchUntil([&] { return measurements.size() >= before + 10; }))
        << ::testing::PrintToString(errors) << ::testing::PrintToString(hid->Commands());
    const std::set<std::string> once(measurements.begin(), measurements.end());
    EXPECT_EQ(once.size(), measurements.size());
    // The stream was restarted from the instrument's last time stamp, and nothing was lost.
    const auto commands = hid->Commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), std::string("\x85\x72\x05", 3)), round)
        << ::testing::PrintToString(commands);
    for (const auto& e : errors) EXPECT_EQ(e.second.find("Data lost"), std::string::npos) << e.second;
  }
  api.CloseConnection(0);
}

}  // namespace
