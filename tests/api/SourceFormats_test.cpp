// The source's number format reaches the texts its device writes, through the exports.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "core/QV_CommonTypes.h"
#include "devices/QV_BaseDevice.h"
#include "devices/QV_Report.h"
#include "qv_multisource.h"

namespace qv {
namespace {

// Polls the simulator until its LPW table answer comes (it answers at its own pace).
std::string ReadLPWLine(int32_t id) {
  EXPECT_EQ(Multi_ReadLPWData(id), QV_Result_Ok);
  char line[QV_TEXT_BUFFER_SIZE];
  for (int polls = 0; polls < 1000; ++polls) {
    if (Multi_GetReport(id, line) != QV_Result_Ok) return line;
    if (std::string(line).rfind("7902;", 0) == 0) return line;
    usleep(5000);
  }
  return "no 7902 line";
}

TEST(SourceFormats, LPWLineUsesTheSourceDecimalSeparator) {
  TLPWSettings lpw{};
  lpw.Channels[0].A = 1.5;
  lpw.Channels[0].B = 0.25;
  lpw.Channels[0].Enabled = 1;
  Multi_SimulatorLPW(&lpw);
  const int32_t id = CreateMultiSource();
  char connection[QV_TEXT_BUFFER_SIZE] = "DemoData";
  ASSERT_EQ(Multi_OpenConnection(id, connection, 0), QV_Result_Ok) << connection;
  const std::string channel0 = "7902; 1,500000000000;0,250000000000;1/";
  // Set while the device is open ...
  ASSERT_EQ(Multi_SetDecimalSeparator(id, ','), QV_Result_Ok);
  std::string line = ReadLPWLine(id);
  EXPECT_EQ(line.rfind(channel0, 0), 0u) << line;
  // ... and handed to the next device the source opens.
  Multi_CloseConnection(id);
  strcpy(connection, "DemoData");
  ASSERT_EQ(Multi_OpenConnection(id, connection, 0), QV_Result_Ok) << connection;
  auto* report = static_cast<TQV_ReportDevice*>(Multi_GetActualDevice(id));
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->Device().GetFormatSettings().DecimalSeparator, ',');
  EXPECT_EQ(report->Device().GetFormatSettings().ThousandSeparator, '.');
  Multi_CloseConnection(id);
}

}  // namespace
}  // namespace qv
