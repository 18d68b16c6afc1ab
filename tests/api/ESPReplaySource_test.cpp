// A source replaying an ESP recording, driven through the exports.
//
// Application calls that the exports allow while another thread fetches the same source: the
// identity queries, command validation and the settings read what the fetch writes. These run
// under ThreadSanitizer, which finds a field that is neither atomic nor locked.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "TestSupport.h"
#include "api/QV_Source.h"
#include "api/ReportOrders.h"
#include "core/QV_CommonTypes.h"
#include "qv_multisource.h"

namespace qv {
namespace {

constexpr uint8_t Meas10ms = 0x03;

// A replayed ESP recording: a version record, then measurements 10 ms apart, replayed in a loop.
std::string WriteESPRecording(const test::TTempDir& dir) {
  const std::string file = dir.File("esp.bin");
  std::ofstream out(file, std::ios::binary);
  TQV_BinReport version = TQV_BinReport::MakeMessage("ZRA2 / 2A 2 / FW: ZRA2-1.14 240826 / HW: 3.1 / IP: 0100A8C0");
  version.Code = 0x7001;
  out << version.ToBytes();
  for (int i = 0; i < 50; ++i) {
    TQV_BinReport m;
    std::memcpy(m.Magic, "ZRA2", 4);
    m.Type = Meas10ms;
    m.Code = static_cast<uint16_t>(19 + 10 * i);
    const double v = 1.0 + i;
    std::memcpy(m.Values, &v, 8);
    m.ValueCount = 1;
    out << m.ToBytes();
  }
  return file;
}

// `during` runs over and over on a second thread while this thread fetches `fetches` reports.
template <class F>
void FetchWhile(int32_t id, int fetches, F&& during) {
  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done) during();
  });
  char line[QV_TEXT_BUFFER_SIZE];
  for (int i = 0; i < fetches; ++i) EXPECT_EQ(Multi_GetReport(id, line), QV_Result_Ok) << line;
  done = true;
  other.join();
}

class ESPReplayRaces : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.Ok());
    id = CreateMultiSource();
    char connection[QV_TEXT_BUFFER_SIZE] = {};
    (WriteESPRecording(dir) + " LOOP_FOR_EVER").copy(connection, sizeof connection - 1);
    ASSERT_EQ(Multi_OpenConnection(id, connection, 0), QV_Result_Ok) << connection;
  }
  void TearDown() override { Multi_CloseConnection(id); }
  test::TTempDir dir{"qv_races"};
  int32_t id = -1;
};

TEST_F(ESPReplayRaces, FirmwareVersionPolledDuringFetches) {
  FetchWhile(id, 400, [&] {
    const int32_t v = Multi_GetFirmwareVersion(id);
    EXPECT_TRUE(v == -1 || v == 114 || v == 0) << v;
    Multi_GetHardFeature(id);
  });
}

TEST_F(ESPReplayRaces, CommandsSentDuringFetches) {
  FetchWhile(id, 400, [&] {
    char command[QV_TEXT_BUFFER_SIZE] = {0x01};  // the version command: fetches then take the version again
    Multi_SendCommand(id, command, 1);
    Multi_GetPendingCmdsCount(id);
  });
}

// The instrument's list of connected users (0x7030) reads as slot texts on both roads.
TEST(ESPReplaySource, ConnectedUsersAsSlotTexts) {
  const test::TTempDir dir("qv_users");
  ASSERT_TRUE(dir.Ok());
  // Slots in the instrument's byte order: usb, free, an IPv4 address, serial.
  const std::string slots("\x02\0\0\0" "\0\0\0\0" "\x07\0\xA8\xC0" "\x04\0\0\0", 16);
  TQV_BinReport users = TQV_BinReport::MakeMessage(slots);
  users.Code = 0x7030;
  TQV_BinReport changed = TQV_BinReport::MakeMessage(std::string(slots).replace(4, 1, "\x03"));
  changed.Code = 0x7030;
  std::ofstream(dir.File("users.bin"), std::ios::binary) << users.ToBytes() << changed.ToBytes();
  const int32_t id = CreateMultiSource();
  char text[QV_TEXT_BUFFER_SIZE] = {};
  dir.File("users.bin").copy(text, sizeof text - 1);
  ASSERT_EQ(Multi_OpenConnection(id, text, 0), QV_Result_Ok) << text;
  const std::string expected = "Connected users:  1: usb  2: ---  3: 192.168.0.7  4: serial";
  ASSERT_EQ(Multi_GetReport(id, text), QV_Result_Ok);
  EXPECT_EQ(std::string(text), "7030; " + expected);
  // The replay hands out a message only after a pause of its own.
  TQV_ReportStruct record;
  for (int polls = 0; polls < 500 && record.Kind == TQV_ValueKind::None; ++polls) {
    GetReportStructOrder(id, record);
    if (record.Kind == TQV_ValueKind::None) usleep(10000);
  }
  EXPECT_EQ(record.ReportCode, 0x7030);
  EXPECT_EQ(record.GetDataString(), "Connected users:  1: usb  2: can  3: 192.168.0.7  4: serial");
  Multi_CloseConnection(id);
}

// Log texts are Latin-1 throughout: an umlaut is one byte, never a UTF-8 pair. A recording of
// unknown generation makes the readers log their choice.
TEST(SourceLogs, LogTextsAreLatin1) {
  const test::TTempDir dir("qv_latin1");
  ASSERT_TRUE(dir.Ok());
  std::ofstream(dir.File("cf.bin"), std::ios::binary) << std::string(64, '\x20');
  const int32_t id = CreateMultiSource();
  ASSERT_EQ(Multi_SetOutputPath(id, dir.Path().c_str()), nullptr);
  ASSERT_NE(Multi_Debug(id, 1, "enc"), nullptr);
  char text[QV_TEXT_BUFFER_SIZE] = {};
  dir.File("cf.bin").copy(text, sizeof text - 1);
  ASSERT_EQ(Multi_OpenConnection(id, text, 0), QV_Result_Ok) << text;
  for (int i = 0; i < 3; ++i) Multi_GetReport(id, text);
  Multi_CloseConnection(id);
  Multi_Debug(id, 0, nullptr);
  const std::string log = test::ReadFile(dir.File("QV_DLL_LOG_enc.txt"));
  EXPECT_NE(log.find("Bin\xE4rdaten von ESP"), std::string::npos) << log;
  EXPECT_EQ(log.find("\xC3"), std::string::npos) << "a UTF-8 umlaut in the log";
}

}  // namespace
}  // namespace qv
