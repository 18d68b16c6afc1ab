// UYD network instruments through the built library loaded with dlopen, with the project's
// test double of the network-instrument library. The double is loaded by path before the
// library under test, whose by-name load of "libqvm_link.so" then finds it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "ApiClient.h"
#include "rigs/QvmLinkDouble.h"

namespace {

using qv::test::QvmDoubles;
using qv::test::QvmLinkLoaded;
using qv::test::QvmPhases;
using qv::test::TQvmDouble;

std::string LibraryPath() { return std::string(QV_BINARY_DIR) + "/lib/libqv_linux_aarch64.so"; }

// The fields of the 512-byte record that these tests look at.
struct TRecord {
  uint8_t bytes[512] = {};
  uint8_t Kind() const { return bytes[0]; }
  uint16_t Code() const {
    uint16_t c;
    std::memcpy(&c, bytes + 2, 2);
    return c;
  }
  int32_t Length() const {
    int32_t n;
    std::memcpy(&n, bytes + 4, 4);
    return n;
  }
  const uint8_t* Data() const { return bytes + 16; }
  std::string Text() const { return std::string(reinterpret_cast<const char*>(Data()), static_cast<size_t>(Length())); }
  uint8_t Decimals(int i) const { return Data()[384 + i]; }
};

constexpr uint8_t kPhase = 3, kDouble = 4, kMessage = 2, kError = 1;

class UydExports : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(QvmLinkLoaded()); }
  void TearDown() override {
    api.reset();
    Double.reset();
    EXPECT_FALSE(QvmLinkLoaded()) << "the library left the network-instrument library loaded";
  }
  void Load(bool withDouble = true) {
    if (withDouble) Double = std::make_unique<TQvmDouble>();
    api = std::make_unique<ApiClient>(LibraryPath());
    sendCommand = api->Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand");
  }
  int32_t Fetch(TRecord& r) { return api->GetReportStruct(0, r.bytes); }
  int32_t Send(const std::string& bytes, std::string& text) {
    char buffer[1024] = {};
    bytes.copy(buffer, sizeof buffer - 1);
    const int32_t r = sendCommand(0, buffer, static_cast<int32_t>(bytes.size()));
    text = r == 1 ? std::string() : std::string(buffer);
    return r;
  }

  std::unique_ptr<TQvmDouble> Double;  // loaded before and unloaded after the library
  std::unique_ptr<ApiClient> api;
  int32_t (*sendCommand)(int32_t, char*, int32_t) = nullptr;
};

TEST_F(UydExports, SourceOpensDeliversRecordsTakesCommandsAndCloses) {
  Load();
  QvmConfig job{};
  job.channel_count = 4;
  job.mode = 3;
  job.interval_ms = 100;
  Double->SetJobConfig(&job);
  std::string text;
  ASSERT_EQ(api->Open(0, "UYD:/127.0.0.2 LIBLOG", text), 1) << text;
  EXPECT_EQ(Double->InitFlag(), 1);
  EXPECT_NE(Double->CallLog().find("open_connection_ipV4(7,127.0.0.2)"), std::string::npos);

  const QvmDataRecord phases = QvmPhases(1000, {{12, 0.125}, {-3, -0.5}});
  Double->QueueData(&phases);
  TRecord r;
  ASSERT_EQ(Fetch(r), 1);
  EXPECT_EQ(r.Kind(), kPhase);
  EXPECT_EQ(r.Code(), 0x3600);
  EXPECT_EQ(r.Length(), 32);
  EXPECT_EQ(r.Decimals(0), 15);
  EXPECT_EQ(r.Decimals(1), 15);
  int64_t whole;
  std::memcpy(&whole, r.Data() + 16, 8);
  EXPECT_EQ(whole, -3);

  // Nothing there: an empty record, at once.
  ASSERT_EQ(Fetch(r), 1);
  EXPECT_EQ(r.Kind(), 0);

  // The interval command is held and goes out from the report loop; the records after it
  // carry the new interval's code.
  const QvmDataRecord values = QvmDoubles(1100, {1.5});
  Double->SetRepeatData(&values);
  EXPECT_EQ(Send("\x22", text), 1) << text;
  EXPECT_EQ(Double->Count("set_connection_config"), 0);
  uint16_t code = 0;
  for (int i = 0; i < 4 && code != 0x3200; ++i) {
    ASSERT_EQ(Fetch(r), 1);
    if (r.Kind() == kDouble) code = r.Code();
  }
  EXPECT_EQ(code, 0x3200);
  EXPECT_EQ(Double->Count("set_connection_config"), 1);

  // The extended commands mean nothing to a UYD instrument.
  EXPECT_NE(Send(std::string("\x85\x11", 2), text), 1);
  EXPECT_EQ(text.rfind("UYD: Command not supported", 0), 0u) << text;

  // A UYD source has no text road: asking for one is the exception error (16, result 15),
  // and the source stays open.
  char line[1024] = {};
  EXPECT_EQ(api->GetReport(0, line), 15) << line;
  EXPECT_NE(std::string(line).find("no report texts"), std::string::npos) << line;
  ASSERT_EQ(Fetch(r), 1);
  EXPECT_EQ(r.Kind(), kDouble);

  // The library's full buffer reaches the application as the buffer-overflow message.
  Double->SetStatus("get_data", 1);
  Fetch(r);
  EXPECT_EQ(r.Kind(), kMessage);
  EXPECT_EQ(r.Code(), 0x7F23);
  EXPECT_EQ(r.Text(), "Receive Buffer cleared after buffer overflow");
  Double->SetStatus("get_data", 0);

  api->CloseConnection(0);
  api->CloseConnection(0);
  EXPECT_EQ(Double->Count("close_connection"), 1);
}

TEST_F(UydExports, MissingLibraryOrFunctionGivesTheLoadError) {
  Load(false);
  std::string text;
  EXPECT_EQ(api->Open(0, "UYD:/127.0.0.2", text), 0);
  EXPECT_EQ(text, "Load error libqvm_link.so: not found");

  auto noGetData = std::make_unique<TQvmDouble>(qv::test::QvmDoubleNoGetDataPath());
  EXPECT_EQ(api->Open(0, "UYD:/127.0.0.2", text), 0);
  EXPECT_EQ(text, "Load error libqvm_link.so: get_data: not found");
  EXPECT_EQ(noGetData->Count("init_lib"), 0);
  noGetData.reset();
  EXPECT_FALSE(QvmLinkLoaded());

  // Once the library is findable the same source opens.
  Double = std::make_unique<TQvmDouble>();
  EXPECT_EQ(api->Open(0, "UYD:/127.0.0.2", text), 1) << text;
  EXPECT_EQ(Double->InitFlag(), 0);
}

TEST_F(UydExports, UnreachableOrMalformedAddressIsNotConnected) {
  Load();
  std::string text;
  EXPECT_EQ(api->Open(0, "UYD:/-f", text), 0);
  EXPECT_EQ(text, "No connection to network device -f");
  EXPECT_EQ(Double->Count("open_connection_ipV4"), 0);
  Double->SetStatus("open_connection_ipV4", 11);
  Double->SetText("error", "refused");
  EXPECT_EQ(api->Open(0, "UYD:/127.0.0.2", text), 0);
  EXPECT_EQ(text, "refused");
}

// The first opening of a local name enumerates the local instruments; the network instruments
// part would be thrown away, and the library may block for seconds in it.
TEST_F(UydExports, OpeningALocalNameDoesNotAskTheLibraryForItsInstruments) {
  Load();
  std::string text;
  EXPECT_EQ(api->Open(0, "/no/such/instrument", text), 0);
  EXPECT_EQ(Double->Count("enumerate_zrk_ipV4"), 0);
}

TEST_F(UydExports, EnumerationListsTheLibrarysInstruments) {
  Load(false);
  auto enumerate = api->Get<int32_t (*)(char*, int32_t)>("Multi_EnumerateDevices");
  auto errorText = api->Get<const char* (*)()>("Multi_GetEnumerateDevicesErrorMsg");
  char names[1024] = {};
  EXPECT_EQ(enumerate(names, 8), 8);
  ASSERT_NE(errorText(), nullptr);
  EXPECT_EQ(std::string(errorText()), "Load error libqvm_link.so: not found");

  Double = std::make_unique<TQvmDouble>();
  EXPECT_EQ(enumerate(names, 8), 0);
  EXPECT_EQ(std::string(names), "");
  EXPECT_EQ(errorText(), nullptr);
  EXPECT_EQ(Double->InitFlag(), 0);

  Double->SetText("enumeration", "127.0.0.2; 127.0.0.3:5000");
  EXPECT_EQ(enumerate(names, 8), 0);
  EXPECT_EQ(std::string(names), "UYD:/127.0.0.2,UYD:/127.0.0.3");

  Double->SetStatus("enumerate_zrk_ipV4", 1);
  EXPECT_EQ(enumerate(names, 8), 8);
  EXPECT_EQ(std::string(names), "UYD:/127.0.0.2,UYD:/127.0.0.3");
  EXPECT_EQ(std::string(errorText()), "Buffer too small, some UYD IPs missing");
  EXPECT_EQ(Double->Count("init_lib"), 1);
}

}  // namespace
