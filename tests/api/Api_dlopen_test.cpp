// The report and connection exports, driven through the built library loaded with dlopen.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ApiClient.h"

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
      {"demodata", "No QV Devices found"},
  };
  for (auto [connection, error] : cases) {
    std::string text;
    EXPECT_EQ(api.Open(0, connection, text), 0) << connection;
    EXPECT_EQ(text, error);
  }
}

}  // namespace
