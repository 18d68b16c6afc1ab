/*
 * These tests check two export helpers. ErrorToResultCode folds internal error codes into the
 * results the exports return. CopyToCallerBuffer copies a text into a fixed caller buffer, always
 * ends it with a zero, and returns true only when the text had to be cut.
 */
#include "api/ExportTexts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "core/QV_CommonTypes.h"
#include "qv_multisource.h"

namespace qv {

TEST(ExportTexts, ErrorToResultCode) {
  // Several errors share one result: end of file and disconnected both read as NotConnected.
  // Anything not listed, such as 255, DeviceNotFound or the internal error, falls to Failed.
  const std::pair<int, int> cases[] = {
      {QV_No_Err, QV_Result_Ok},
      {QV_No_Err_ASCII, QV_Result_Failed},
      {QV_No_Err_Recovered, QV_Result_Recovered},
      {QV_Err_ReceiveBufferOverflow, QV_Result_BufferOverflow},
      {QV_CmdIgnored, QV_Result_CmdIgnored},
      {QV_WriteError, QV_Result_WriteError},
      {QV_DeviceNotConnected, QV_Result_NotConnected},
      {QV_Err_EndOfFile, QV_Result_NotConnected},
      {QV_Err_Disconnected, QV_Result_NotConnected},
      {QV_HardwareFault, QV_Result_HardwareFault},
      {QV_Err_Exception, QV_Result_Exception},
      {QV_Err_SourceNotFound, QV_Result_SourceNotFound},
      {QV_Err_ServerDown, QV_Result_ServerDown},
      {QV_Err_Reconnected, QV_Result_Reconnected},
      {QV_DeviceNotFound, QV_Result_Failed},
      {QV_DLL_internalError, QV_Result_Failed},
      {255, QV_Result_Failed},
  };
  for (auto [code, result] : cases) EXPECT_EQ(ErrorToResultCode(static_cast<uint8_t>(code)), result) << code;
}

TEST(ExportTexts, CopyToCallerBufferReportsCut) {
  char buffer[QV_TEXT_BUFFER_SIZE];
  // 1023 characters plus the terminator fill the 1024 bytes exactly, so nothing is cut. 1024
  // characters are cut to 1023; 80 into an 80-byte buffer keeps 79.
  EXPECT_FALSE(CopyToCallerBuffer(buffer, sizeof buffer, std::string(1023, 'a')));
  EXPECT_EQ(std::string(buffer).size(), 1023u);
  EXPECT_TRUE(CopyToCallerBuffer(buffer, sizeof buffer, std::string(1024, 'a')));
  EXPECT_EQ(std::string(buffer).size(), 1023u);
  char small[80];
  EXPECT_TRUE(CopyToCallerBuffer(small, sizeof small, std::string(80, 'b')));
  EXPECT_EQ(std::string(small).size(), 79u);
  // Zero bytes inside a text are copied too; one that ends the text is not doubled or counted.
  const std::string inner("ab\0cd", 5);
  // The first 8 bytes are pre-set to 'x' so that the sixth byte proves a terminator was written
  // right after "cd".
  std::memset(buffer, 'x', 8);
  EXPECT_FALSE(CopyToCallerBuffer(buffer, sizeof buffer, inner));
  EXPECT_EQ(std::string(buffer, 6), std::string("ab\0cd\0", 6));
  // 1023 'c' plus a final zero make 1024 bytes. The final zero is not counted, so the text fits
  // and nothing is cut.
  EXPECT_FALSE(CopyToCallerBuffer(buffer, sizeof buffer, std::string(1023, 'c') + '\0'));
}

}  // namespace qv
