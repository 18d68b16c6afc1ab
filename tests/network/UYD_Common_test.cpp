/*
 * Checks the UYD helpers that need no library: status numbers mapped to error codes and names, the
 * report-header code built from mode and interval, configuration text, conversions between strings
 * and the fixed 1024-byte buffer, and the checks and text for data records. All are plain
 * functions of their input, so each test is a table of inputs with expected outputs.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "network/UYD_Common.h"

namespace qv {
namespace {

TEST(UYDCommon, StatusBecomesErrorCodeAndName) {
  struct Case {
    uint8_t status;
    TQV_ErrorCode code;
    const char* name;
  };
  // Only statuses up to 13 have names; among the unnamed, 20 alone maps to command ignored and the
  // rest fall back to the generic library error, as do the named 6 and 9.
  const Case cases[] = {
      {0, QV_No_Err, "EcNoError"},
      {1, QV_UYD_BufferToSmall, "EcBufferTooSmall"},
      {2, QV_Err_BadFormat, "EcBadFormat"},
      {3, QV_UYD_LibIdNotFound, "EcLibIdNotFound"},
      {4, QV_UYD_LastError, "EcLastError"},
      {5, QV_System_Err, "EcSystemError"},
      {6, QV_UYD_Error, "EcAlreadyConnected"},
      {9, QV_UYD_Error, "EcError"},
      {10, QV_Err_RequestTimeout, "EcTimedOut"},
      {11, QV_Err_ConnectFailed, "EcConnectionRefused"},
      {12, QV_Err_Disconnected, "EcClosed"},
      {13, QV_Err_DataTransferInterrupted, "EcDataLoss"},
      {14, QV_UYD_Error, ""},
      {20, QV_CmdIgnored, ""},
      {255, QV_UYD_Error, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UYDErrorToErrorCode(c.status), c.code) << int(c.status);
    EXPECT_EQ(GetUYDErrorName(c.status), c.name) << int(c.status);
  }
}

TEST(UYDCommon, IntervalCodeHasTheReportHeaderLayout) {
  struct Case {
    uint8_t mode;
    uint16_t interval;
    uint16_t code;
  };
  // Mode fills the top four bits and the interval's code the next four: mode 3 with 100 ms gives
  // 0x3600 and with 5 ms 0x3200, while an interval with no code, such as 7 or 0, gives 0xFF00.
  const Case cases[] = {
      {3, 100, 0x3600}, {3, 7, 0xFF00}, {0, 1, 0x0000}, {3, 5, 0x3200},
      {15, 20000, 0xFD00}, {3, 0, 0xFF00}, {16, 1, 0x0000},  // mode bits beyond 15 fall off the word
  };
  for (const auto& c : cases) {
    TUYDConnectionConfig config;
    config.mode = c.mode;
    config.interval_ms = c.interval;
    EXPECT_EQ(GetUYDIntervalCode(config), c.code) << int(c.mode) << " " << c.interval;
  }
}

TEST(UYDCommon, ConfigurationText) {
  TUYDConnectionConfig config;
  EXPECT_EQ(ConnectionConfigToText(config), "channel_count=0, mode=3, interval_ms=0, nom_freqs=0;0;0;0;");
  config.channel_count = 12;
  config.interval_ms = 20000;
  config.nom_freqs[0] = 1234567.5;
  config.nom_freqs[1] = 2.5;
  config.nom_freqs[3] = -0.1;
  EXPECT_EQ(ConnectionConfigToText(config),
            "channel_count=12, mode=3, interval_ms=20000, nom_freqs=1234567.5;2.5;0;-0.1;");
}

TEST(UYDCommon, BufferToStringKeepsTheNulAndNeverReadsPastTheBuffer) {
  TUYDBuffer buffer{};
  // An all-zero buffer gives a string of one NUL: the text runs up to and including the first NUL.
  EXPECT_EQ(UYDBufferToString(buffer), std::string(1, '\0'));
  std::memcpy(buffer.data(), "ABCD\0XYZ", 8);
  EXPECT_EQ(UYDBufferToString(buffer), std::string("ABCD\0", 5));
  buffer.fill('x');
  // With no NUL anywhere, all 1024 bytes are taken and nothing beyond.
  EXPECT_EQ(UYDBufferToString(buffer), std::string(1024, 'x'));
}

TEST(UYDCommon, StringToBufferAddsOneNulAndRefusesWhatDoesNotFit) {
  TUYDBuffer buffer;
  buffer.fill('#');
  ASSERT_TRUE(StringToUYDBuffer("", buffer));
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], '#');

  ASSERT_TRUE(StringToUYDBuffer("127.0.0.2", buffer));
  EXPECT_EQ(UYDBufferToString(buffer), std::string("127.0.0.2\0", 10));

  buffer.fill('#');
  ASSERT_TRUE(StringToUYDBuffer(std::string("ab\0", 3), buffer));  // ends with its NUL already
  // No second NUL is added, so the byte after it stays untouched.
  EXPECT_EQ(buffer[3], '#');

  // 1023 characters plus the added NUL exactly fill the buffer.
  ASSERT_TRUE(StringToUYDBuffer(std::string(1023, 'a'), buffer));
  EXPECT_EQ(buffer[1023], '\0');
  ASSERT_TRUE(StringToUYDBuffer(std::string(1023, 'b') + '\0', buffer));
  EXPECT_EQ(buffer[0], 'b');

  buffer.fill('#');
  // 1024 characters leave no room for the NUL, so the call fails and leaves the buffer as it was.
  EXPECT_FALSE(StringToUYDBuffer(std::string(1024, 'c'), buffer));
  EXPECT_FALSE(StringToUYDBuffer(std::string(5000, 'c'), buffer));
  EXPECT_EQ(buffer[0], '#');
}

TEST(UYDCommon, RecordValuesStayWithinTheValueBytes) {
  struct Case {
    int32_t count;
    int32_t size;
    bool valid;
    int32_t values;
    int shownInText;
  };
  // A record is valid with a zero count or with size 8 or 16, and its value count is cut to what
  // fits the value bytes; the text lists as many values as fit even for an invalid size, so 100
  // values of 12 bytes show five (60 bytes) but not a sixth (72).
  const Case cases[] = {
      {4, 16, true, 4, 4},  {8, 8, true, 8, 8},    {10, 16, true, 4, 4}, {100, 8, true, 8, 8},
      {0, 16, true, 0, 0},  {-1, 8, false, 0, 0},  {3, 12, false, 0, 3}, {100, 12, false, 0, 5},
      {2, 0, false, 0, 0},  {2, -8, false, 0, 0},  {1, 100, false, 0, 0}, {0, 0, true, 0, 0},
  };
  for (const auto& c : cases) {
    TUYDDataRecord r;
    r.time_ms = 1234567;
    r.header2 = 9;
    r.value_count = c.count;
    r.value_size = c.size;
    std::memset(r.values, 0xAB, sizeof r.values);
    EXPECT_EQ(IsValidUYDRecord(r), c.valid) << c.count << "x" << c.size;
    EXPECT_EQ(UYDRecordValueCount(r), c.values) << c.count << "x" << c.size;
    const std::string text = UYDDataRecordToText(r);
    EXPECT_EQ(text.rfind("1234567, 9, " + std::to_string(c.count) + ", " + std::to_string(c.size), 0), 0u) << text;
    int shown = 0;
    // Each value in the text is introduced by " (", so counting those counts the values shown.
    for (size_t at = 0; (at = text.find(" (", at)) != std::string::npos; ++at) ++shown;
    EXPECT_EQ(shown, c.shownInText) << text;
  }
  TUYDDataRecord r;
  r.value_count = 1;
  r.value_size = 8;
  const double v = 1.0;
  std::memcpy(r.values, &v, 8);
  // A value appears as its bytes in memory order, written in hex.
  EXPECT_EQ(UYDDataRecordToText(r), "0, 0, 1, 8 (1): 000000000000F03F");
  // A size of 16 marks a phase record.
  EXPECT_TRUE(IsUYDPhaseRecord(TUYDDataRecord{0, 0, 1, 16, {}}));
  EXPECT_FALSE(IsUYDPhaseRecord(r));
}

}  // namespace
}  // namespace qv
