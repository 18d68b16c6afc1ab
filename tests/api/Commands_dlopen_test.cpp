// The command exports, driven through the built library loaded with dlopen.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string>

#include "ApiClient.h"
#include "TestSupport.h"

namespace {

// Every test in this file loads this one built library, found under the build directory that
// QV_BINARY_DIR names at compile time.
std::string LibraryPath() { return std::string(QV_BINARY_DIR) + "/lib/libqv_linux_aarch64.so"; }

// Each test gets its own ApiClient and resolves the exports from it. `api` must stay declared
// above the function pointers, because members are initialised in declaration order and each
// pointer is looked up through `api`.
class Commands : public ::testing::Test {
 protected:
  ApiClient api{LibraryPath()};
  int32_t (*sendCommand)(int32_t, char*, int32_t) = api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand");
  int32_t (*setLimit)(int32_t, int32_t) = api.Get<int32_t (*)(int32_t, int32_t)>("Multi_SetCommandLimit");
  int32_t (*pending)(int32_t) = api.Get<int32_t (*)(int32_t)>("Multi_GetPendingCmdsCount");
  int32_t (*login)(int32_t, int32_t, char*) = api.Get<int32_t (*)(int32_t, int32_t, char*)>("Multi_RemoteLogin");
  int32_t (*users)(int32_t) = api.Get<int32_t (*)(int32_t)>("Multi_RequestConnectedUser");
  int32_t (*reset)(int32_t) = api.Get<int32_t (*)(int32_t)>("Multi_ResetDevice");

  // Sends the bytes; returns the result and leaves the buffer's text in `text`.
  int32_t Send(int32_t id, const std::string& bytes, std::string& text, int32_t length = -1) {
    // The buffer is filled with 0xEE rather than zeros, so strnlen below ends at a zero byte the
    // library wrote, or else at the buffer's end. `bytes.copy` writes no terminator.
    char buffer[1024];
    std::memset(buffer, 0xEE, sizeof buffer);
    bytes.copy(buffer, sizeof buffer);
    // A `length` of 0 or more overrides the byte count, so a call can claim a length the bytes do
    // not have, for example 0 for one real byte.
    const int32_t r = sendCommand(id, buffer, length < 0 ? static_cast<int32_t>(bytes.size()) : length);
    // On result 1 no text is read back. On any other result the text runs up to the first zero
    // byte within the 1024 bytes.
    text = r == 1 ? std::string() : std::string(buffer, strnlen(buffer, sizeof buffer));
    return r;
  }
};

// The length is checked before the source: ids 0 and -1 both get result 11 with the length text,
// while id 1000 with a valid length gets 10. Both 0 and 128 fall outside 1..127.
TEST_F(Commands, LengthAndSourceChecks) {
  std::string text;
  for (int32_t id : {0, -1}) {
    EXPECT_EQ(Send(id, "\x01", text, 0), 11);
    EXPECT_EQ(text, "Invalid command length = 0, valid: 1..127");
    EXPECT_EQ(Send(id, std::string(128, '\x05'), text), 11);
    EXPECT_EQ(text, "Invalid command length = 128, valid: 1..127");
  }
  EXPECT_EQ(Send(1000, "\x01", text), 10);
  EXPECT_EQ(text, "Source-ID 1000 not found");
  // A single zero byte is a valid one-byte command. Source 0 has no connection, so it is refused
  // with the byte shown as hex "00".
  EXPECT_EQ(Send(0, std::string("\x00", 1), text), 11);
  EXPECT_EQ(text, "No connection, Command ignored: 00");
  // An unknown source counts 0 pending commands, but setting its limit fails with 10.
  EXPECT_EQ(pending(0), 0);
  EXPECT_EQ(pending(1000), 0);
  EXPECT_EQ(setLimit(1000, 1), 10);
}

TEST_F(Commands, SimulatorTakesAndRefuses) {
  const int32_t id = api.CreateMultiSource();
  std::string text;
  ASSERT_EQ(api.Open(id, "DemoData", text), 1) << text;
  // On the "DemoData" simulator, 0x22 is taken while 0x7F is unknown. 0x20 followed by 0x00 is a
  // known command with bad content, and the text shows both bytes as "2000".
  EXPECT_EQ(Send(id, "\x22", text), 1) << text;
  EXPECT_EQ(Send(id, "\x7F", text), 11);
  EXPECT_EQ(text, "Ignore unknown command: 7F");
  EXPECT_EQ(Send(id, std::string("\x20\x00", 2), text), 11);
  EXPECT_EQ(text, "Ignore invalid command: 2000");

  // The simulator holds its commands until the next fetch: one is pending, a second one
  // fills the FIFO of one, a third is refused.
  EXPECT_EQ(setLimit(id, 1), 1);
  EXPECT_EQ(Send(id, "\x22", text), 1) << text;
  EXPECT_EQ(Send(id, "\x22", text), 11);
  EXPECT_EQ(text, "Command FiFo full, Command ignored: 22");
  EXPECT_EQ(setLimit(id, 0), 1);

  // The preset text lets the check prove that the login overwrote the buffer.
  char buffer[1024] = "untouched";
  EXPECT_EQ(login(id, 1234, buffer), 11);
  EXPECT_STREQ(buffer, "No network connection");
  // The opened simulator answers 12 for these two, where a source without a device answers 10 (see
  // WithoutDevice).
  EXPECT_EQ(users(id), 12);
  EXPECT_EQ(reset(id), 12);
  api.CloseConnection(id);
}

// A created but unopened source answers 10 to these calls, the same as the unknown id 1000.
// `buffer` is left unset, so the string check relies on the login writing its text.
TEST_F(Commands, WithoutDevice) {
  const int32_t id = api.CreateMultiSource();
  EXPECT_EQ(users(id), 10);
  EXPECT_EQ(reset(id), 10);
  EXPECT_EQ(users(1000), 10);
  char buffer[1024];
  EXPECT_EQ(login(1000, 1, buffer), 10);
  EXPECT_STREQ(buffer, "Source-ID 1000 not found");
}

TEST_F(Commands, LoginIsMaskedInTextAndLog) {
  const qv::test::TTempDir scratch("qv_cmds");
  ASSERT_TRUE(scratch.Ok());
  const std::string& dir = scratch.Path();
  const int32_t id = api.CreateMultiSource();
  auto setPath = api.Get<const char* (*)(int32_t, const char*)>("Multi_SetOutputPath");
  auto debug = api.Get<const char* (*)(int32_t, uint8_t, const char*)>("Multi_Debug");
  // A null return from Multi_SetOutputPath means the path was taken. Multi_Debug returns the log
  // file's name, which is read once logging is switched off.
  ASSERT_EQ(setPath(id, dir.c_str()), nullptr);
  const char* name = debug(id, 1, "cmds");
  ASSERT_NE(name, nullptr);
  const std::string file = name;

  // Without a device the login goes on and is refused as not connected.
  char buffer[1024];
  // The login bytes are 0x85 0x12 followed by the password. Both the returned text and the log
  // show only "8512", never 0x12345678.
  EXPECT_EQ(login(id, 0x12345678, buffer), 11);
  EXPECT_STREQ(buffer, "No connection, Command ignored: 8512");
  // The same bytes sent directly are shown no further than their sub-command.
  std::string text;
  EXPECT_EQ(Send(id, std::string("\x85\x12\x01\x02\x03\x04\x05\x06\x07\x08", 10), text), 11);
  EXPECT_EQ(text, "No connection, Command ignored: 8512");
  // Logging is switched off before the file is read.
  debug(id, 0, nullptr);

  const std::string content = qv::test::ReadFile(file);
  EXPECT_NE(content.find("SendCommand No connection, Command ignored: 8512\r\n"), std::string::npos) << content;
  // "85120102" would be the header plus the first payload bytes. Its absence shows the payload
  // never reaches the log.
  EXPECT_EQ(content.find("85120102"), std::string::npos) << content;
}

// The factor is checked before the Source-ID. So set(1000, 0) and set(id, -5) give 0, set(1000, 5)
// gives 10, and only the valid pair (id, 2000) gives 1. An unknown source reads back 0, a new one
// 1000.
TEST_F(Commands, CalibrationFactor) {
  auto get = api.Get<int32_t (*)(int32_t)>("Multi_GetCalibFactorFloatToInt");
  auto set = api.Get<int32_t (*)(int32_t, int32_t)>("Multi_SetCalibFactorFloatToInt");
  const int32_t id = api.CreateMultiSource();
  EXPECT_EQ(get(id), 1000);
  EXPECT_EQ(set(1000, 0), 0);  // the factor is checked before the Source-ID
  EXPECT_EQ(set(id, -5), 0);
  EXPECT_EQ(set(1000, 5), 10);
  EXPECT_EQ(get(1000), 0);
  EXPECT_EQ(set(id, 2000), 1);
  EXPECT_EQ(get(id), 2000);
}

}  // namespace

namespace {

// A command reaches the simulator through the command queue while the application fetches:
// the channel-count command changes the following data lines.
TEST_F(Commands, ChannelCountCommandChangesTheDataLines) {
  const int32_t id = api.CreateMultiSource();
  std::string text;
  ASSERT_EQ(api.Open(id, "DemoData", text), 1) << text;
  // Channels are counted as the semicolons in a line. The "0900;" lines start with four on the
  // simulator, and after 0x32 has been sent they drop to two.
  auto channels = [](const std::string& line) { return std::count(line.begin(), line.end(), ';'); };
  char buffer[1024];
  bool sent = false, changed = false;
  // There are at most 4000 polls, and an empty answer waits 5 ms, so the loop gives up after about
  // 20 s of empty answers. Lines with any other code are skipped without a pause.
  for (int polls = 0; !changed && polls < 4000; ++polls) {
    ASSERT_EQ(api.GetReport(id, buffer), 1) << buffer;
    const std::string line = buffer;
    if (line.empty()) {
      usleep(5000);
      continue;
    }
    if (line.rfind("0900;", 0) != 0) continue;
    if (!sent) {
      EXPECT_EQ(channels(line), 4) << line;  // the simulator starts with four channels
      ASSERT_EQ(Send(id, "\x32", text), 1) << text;
      sent = true;
    } else if (channels(line) == 2) {
      changed = true;
    }
  }
  EXPECT_TRUE(changed);
  api.CloseConnection(id);
}

}  // namespace
