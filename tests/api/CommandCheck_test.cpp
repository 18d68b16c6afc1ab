/*
 * Unit tests for the command checker ValidateCommand and its helpers, most of them written as
 * tables of named rows. Each row is one context and one command, and RunCases checks it. Ctx
 * builds a connected context with a fixed log prefix, and every expected log text starts with that
 * prefix. Accepted rows compare the possibly rewritten bytes. Refused rows compare the error text
 * and require the command to stay as it came. The later tests call the login, reset, feature-bit,
 * interval and binary-to-text helpers directly, and the last test sweeps every code through
 * qv_fuzz::FuzzCommandCheck, which comes from the fuzz source included here with QV_FUZZ_BODY_ONLY
 * defined first.
 */
#define QV_FUZZ_BODY_ONLY
#include "fuzz/CommandCheck_fuzz.cpp"

#include "api/QV_CommandCheck.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/CommonUtils.h"
#include "TestSupport.h"

namespace qv {
namespace {

using test::Bytes;
using Peer = TQV_PeerType;
using Kind = TQV_DeviceKind;

// A command of `length` bytes that starts with `head` and is padded with `fill`.
std::string Cmd(std::string head, size_t length, char fill = 0) {
  // resize pads with fill when head is shorter and cuts it when longer, so Cmd(Bytes({0x85,
  // 0x22}), 127) is those two bytes followed by 125 zero bytes.
  head.resize(length, fill);
  return head;
}

// Connected is set so that rows start past the connection gate. By default the context is a CDC
// device with no feature bits, firmware 0 (which the firmware rows show passes every firmware
// gate) and four channels.
TCommandContext Ctx(Peer peer, Kind kind = Kind::QV_CDC, uint16_t features = 0, int32_t firmware = 0,
                    int32_t channels = 4) {
  TCommandContext c;
  c.Connected = true;
  c.PeerType = peer;
  c.DeviceKind = kind;
  c.HardFeature = features;
  c.Firmware = firmware;
  c.ChannelCount = channels;
  // Every expected log text in these tests begins with this prefix.
  c.LogPrefix = "TSourceItem[3]";
  return c;
}

// Shorthands for a default ESP or Coldfire peer; the serial and feature rows use Ctx directly.
TCommandContext Esp() { return Ctx(Peer::ESP); }
TCommandContext Cf() { return Ctx(Peer::Coldfire); }

struct TCase {
  const char* name;
  TCommandContext ctx;
  std::string command;
  // Accepted: the bytes that go to the report device. Refused: the text handed back.
  bool accepted;
  std::string expected;
};

// Runs ValidateCommand once per row, and SCOPED_TRACE tags any failure with the row's name.
void RunCases(const std::vector<TCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's command is copied because ValidateCommand may rewrite its argument in place; the
    // copy is what gets compared afterwards.
    std::string command = c.command, error;
    TCommandLogLines lines;
    const TQV_ErrorCode code = ValidateCommand(c.ctx, command, error, lines);
    if (c.accepted) {
      EXPECT_EQ(code, QV_No_Err) << error;
      // Both sides are compared as hex, so a failure prints readable bytes even for zero or high
      // bytes.
      EXPECT_EQ(StrToHex(command), StrToHex(c.expected));
      EXPECT_TRUE(error.empty());
    } else {
      EXPECT_EQ(code, QV_CmdIgnored);
      EXPECT_EQ(error, c.expected);
      EXPECT_EQ(command, c.command) << "a refused command is left as it came";
      // ASSERT ends the whole RunCases call on an empty log, which keeps lines.back() from running
      // on an empty container; later rows are then skipped.
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(lines.back().Error);
    }
  }
}

// The connection and FIFO gates refuse even a valid plain code 01. With a limit of 2, three
// pending commands are refused and two are accepted, so the limit counts commands already held. A
// negative limit refuses everything, and the default CommandLimit lets 500 pending commands
// through.
TEST(CommandCheck, GatesBeforeTheTables) {
  TCommandContext offline = Esp();
  offline.Connected = false;
  TCommandContext limit2 = Esp();
  limit2.CommandLimit = 2;
  limit2.Pending = 3;
  TCommandContext limit2Held2 = limit2;
  limit2Held2.Pending = 2;
  TCommandContext negative = Esp();
  negative.CommandLimit = -1;
  RunCases({
      {"not connected", offline, Bytes({0x01}), false, "No connection, Command ignored: 01"},
      {"fifo full", limit2, Bytes({0x01}), false, "Command FiFo full, Command ignored: 01"},
      {"limit n takes a command while n are held", limit2Held2, Bytes({0x01}), true, Bytes({0x01})},
      {"negative limit refuses all", negative, Bytes({0x01}), false, "Command FiFo full, Command ignored: 01"},
      {"no limit", [] { auto c = Esp(); c.Pending = 500; return c; }(), Bytes({0x01}), true, Bytes({0x01})},
  });
}

// Valid lengths are 1 to 127 whatever the peer, and the length error names that range. The short
// rows expect "Ignore invalid command" with the full hex of what was given, which shows the rows
// that read bytes after the code check the length first.
TEST(CommandCheck, LengthsOutsideTheLayoutAreRefusedCleanly) {
  const TCommandContext cfNew = Ctx(Peer::Coldfire, Kind::QV_CDC, 0, 100);
  RunCases({
      {"empty", Esp(), "", false, "Invalid command length = 0, valid: 1..127"},
      {"128 bytes", cfNew, Cmd(Bytes({0x85, 0x22}), 128), false, "Invalid command length = 128, valid: 1..127"},
      {"127 bytes", cfNew, Cmd(Bytes({0x85, 0x22}), 127), true, Cmd(Bytes({0x85, 0x22}), 127)},
      {"ESP 05 of 127 bytes", Esp(), Cmd(Bytes({0x05}), 127), true, Cmd(Bytes({0x05}), 127)},
      // Rows that read bytes behind the code must not look past a short command.
      {"85 alone", Cf(), Bytes({0x85}), false, "Ignore invalid command: 85"},
      {"85 20 without address", Cf(), Bytes({0x85, 0x20, 0x00}), false, "Ignore invalid command: 852000"},
      {"85 73 short", Cf(), Bytes({0x85, 0x73, 0x30}), false, "Ignore invalid command: 857330"},
      {"85 25 short", Cf(), Bytes({0x85, 0x25, 'i'}), false, "Ignore invalid command: 852569"},
      {"85 48 without byte 2", Cf(), Bytes({0x85, 0x48}), false, "Ignore invalid command: 8548"},
      {"3F without byte 1", Cf(), Bytes({0x3F}), false, "Ignore invalid command: 3F"},
      {"03 without block", Esp(), Bytes({0x03}), false, "Ignore invalid command: 03"},
  });
}

// Plain codes, checked by peer, device kind and feature bits. ESP drops bit 7 of the code except
// for 0x80 itself, Coldfire keeps it, and UYD drops it even from 0x80. ESP turns 02 or 82 into the
// NVS read 85 45 62 00, and 03 keeps its block byte as the last byte. Feature bit 13 counts only
// together with bit 0 (0x2001 but not 0x2000). Code 10 takes four bytes on a recorded file or with
// bit 2, but one byte with bit 13.
TEST(CommandCheck, PlainCommandsByGenerationAndFeatures) {
  const TCommandContext uyd = Ctx(Peer::UYD, Kind::QV_UYDNet);
  const TCommandContext bit13 = Ctx(Peer::Coldfire, Kind::QV_CDC, 0x2001);
  const TCommandContext bit13NoBit0 = Ctx(Peer::Coldfire, Kind::QV_CDC, 0x2000);
  const TCommandContext bit2 = Ctx(Peer::Coldfire, Kind::QV_CDC, 0x0004);
  const TCommandContext binFile = Ctx(Peer::ESP, Kind::QV_BinFile, 0);
  TCommandContext raw = Cf();
  raw.RawDataAllowed = true;
  RunCases({
      {"unknown code", Cf(), Bytes({0x7F}), false, "Ignore unknown command: 7F"},
      {"wrong length", Cf(), Bytes({0x20, 0x00}), false, "Ignore invalid command: 2000"},
      {"2E has no row", Cf(), Bytes({0x2E}), false, "Ignore unknown command: 2E"},
      {"ESP clears bit 7", Esp(), Bytes({0x81}), true, Bytes({0x01})},
      {"ESP keeps 0x80", Esp(), Bytes({0x80}), true, Bytes({0x80})},
      {"Coldfire keeps bit 7", Cf(), Bytes({0x81}), true, Bytes({0x81})},
      {"UYD clears bit 7 of 0x80", uyd, Bytes({0x80}), true, Bytes({0x00})},
      {"ESP 02 is an NVS read", Esp(), Bytes({0x02}), true, Bytes({0x85, 0x45, 0x62, 0x00})},
      {"ESP 82 is an NVS read", Esp(), Bytes({0x82}), true, Bytes({0x85, 0x45, 0x62, 0x00})},
      {"ESP 03 keeps its block", Esp(), Bytes({0x03, 0x04}), true, Bytes({0x85, 0x45, 0x62, 0x04})},
      {"03 block 5", Cf(), Bytes({0x03, 0x05}), false, "Ignore invalid command: 0305"},
      {"ESP 05 any length", Esp(), Bytes({0x05, 0x01, 0x02}), true, Bytes({0x05, 0x01, 0x02})},
      {"Coldfire 05 length 1 only", Cf(), Bytes({0x05, 0x01}), false, "Ignore invalid command: 0501"},
      {"08 needs bit 13", Cf(), Bytes({0x08}), false, "Ignore unknown command: 08"},
      {"08 with bit 13 and bit 0", bit13, Bytes({0x08}), true, Bytes({0x08})},
      {"bit 13 counts only with bit 0", bit13NoBit0, Bytes({0x08}), false, "Ignore unknown command: 08"},
      {"08 with bit 13, two bytes", bit13, Bytes({0x08, 0x00}), false, "Ignore invalid command: 0800"},
      {"0E on ESP", Esp(), Bytes({0x0E}), true, Bytes({0x0E})},
      {"10 on a recorded file: 4 bytes", binFile, Bytes({0x10, 1, 2, 3}), true, Bytes({0x10, 1, 2, 3})},
      {"10 with bit 2: 4 bytes", bit2, Bytes({0x10}), false, "Ignore invalid command: 10"},
      {"10 with bit 13: 1 byte", bit13, Bytes({0x10}), true, Bytes({0x10})},
      {"10 without features", Cf(), Bytes({0x10}), false, "Ignore unknown command: 10"},
      {"12 with bit 2", bit2, Bytes({0x12}), true, Bytes({0x12})},
      {"15 needs bit 13", bit2, Bytes({0x15}), false, "Ignore unknown command: 15"},
      {"3F 0C", Cf(), Bytes({0x3F, 0x0C}), true, Bytes({0x3F, 0x0C})},
      {"3F 18", Cf(), Bytes({0x3F, 0x18}), false, "Ignore invalid command: 3F18"},
      {"raw mode refused", Cf(), Bytes({0x46}), false, "Mode raw data not supported: 46"},
      {"raw mode allowed", raw, Bytes({0x46}), true, Bytes({0x46})},
      {"60 on ESP", Esp(), Bytes({0x60, 1, 2, 3, 4}), true, Bytes({0x60, 1, 2, 3, 4})},
      {"60 on Coldfire", Cf(), Bytes({0x60, 1, 2, 3, 4}), false, "Ignore unknown command: 6001020304"},
  });
}

// Firmware refusals name the lowest firmware that takes the command, e.g. firmware 61 on Coldfire
// code 02 gives "Firmware < 62". A firmware of 0 passes. The minimum depends on the peer, since
// connected users need 101 on ESP but pass at 45 on Coldfire. The 85 44 gate fires whatever the
// length, while a wrong-length 85 43 gets the invalid-command error before any firmware check.
TEST(CommandCheck, FirmwareGates) {
  RunCases({
      {"85 21 of 13 bytes, firmware 10", Ctx(Peer::Coldfire, Kind::QV_CDC, 0, 10), Cmd(Bytes({0x85, 0x21}), 13), false,
       "Command not supported, Firmware < 19: " + StrToHex(Cmd(Bytes({0x85, 0x21}), 13))},
      {"85 21 firmware 19", Ctx(Peer::Coldfire, Kind::QV_CDC, 0, 19), Cmd(Bytes({0x85, 0x21}), 14), true,
       Cmd(Bytes({0x85, 0x21}), 14)},
      {"firmware unknown lets it through", Ctx(Peer::Coldfire, Kind::QV_CDC, 0, 0), Cmd(Bytes({0x85, 0x21}), 14), true,
       Cmd(Bytes({0x85, 0x21}), 14)},
      {"Coldfire 02 firmware 61", Ctx(Peer::Coldfire, Kind::QV_CDC, 0, 61), Bytes({0x02}), false,
       "Command not supported, Firmware < 62: 02"},
      {"Coldfire 03 firmware 66", Ctx(Peer::Coldfire, Kind::QV_CDC, 0, 66), Bytes({0x03, 0x01}), false,
       "Command not supported, Firmware < 67: 0301"},
      {"ESP 60 firmware 113", Ctx(Peer::ESP, Kind::QV_CDC, 0, 113), Bytes({0x60, 1, 2, 3, 4}), false,
       "Command not supported, Firmware < 114: 6001020304"},
      {"connected users, ESP firmware 100", Ctx(Peer::ESP, Kind::QV_CDC, 0, 100), Bytes({0x85, 0x42, 0x01}), false,
       "Command not supported, Firmware < 101: 854201"},
      {"connected users, Coldfire firmware 45", Ctx(Peer::Coldfire, Kind::QV_CDC, 0, 45), Bytes({0x85, 0x42, 0x01}),
       true, Bytes({0x85, 0x42, 0x01})},
      {"44 gate whatever the length", Ctx(Peer::ESP, Kind::QV_CDC, 0, 72), Bytes({0x85, 0x44}), false,
       "Command not supported, Firmware < 73: 8544"},
      {"43 gate only once the length fits", Ctx(Peer::Coldfire, Kind::QV_CDC, 0, 10), Bytes({0x85, 0x43, 0, 0}), false,
       "Ignore invalid command: 85430000"},
      {"85 46 on ESP firmware 123", Ctx(Peer::ESP, Kind::QV_CDC, 0, 123), Bytes({0x85, 0x46}), false,
       "Command not supported, Firmware < 124: 8546"},
  });
}

// Extended 85 sub-commands. The memory-write rows put the boundary between 0x7EFFF and 0x7F000,
// and the low address 0x100 is accepted only with feature 0x4000. Refusals by peer or line carry a
// prefix (ZRA2, ZRA, UYD, Serial connection). The range-A rows show Coldfire accepting 0x2000FFFF
// while ESP refuses it and accepts 0xFFFFF.
TEST(CommandCheck, ExtendedCommands) {
  const TCommandContext cf62 = Ctx(Peer::Coldfire, Kind::QV_CDC, 0, 62);
  const TCommandContext cf62Fram = Ctx(Peer::Coldfire, Kind::QV_CDC, 0x4000, 62);
  const TCommandContext cfSerial = Ctx(Peer::Coldfire, Kind::QV_Serial);
  const TCommandContext uyd = Ctx(Peer::UYD, Kind::QV_UYDNet);
  // Builds 85 23 followed by IntToBytesBE(address), padded with 0x80 bytes up to length.
  const auto write = [](uint32_t address, size_t length) {
    std::string c = Bytes({0x85, 0x23}) + IntToBytesBE(address);
    return Cmd(c, length, '\x80');
  };
  // Same layout for any sub-command, with a chosen pad byte so that a row can place a value in a
  // later byte, as the 85 40 row does with 0x81.
  const auto at = [](int sub, uint32_t address, size_t length, char fill = 0) {
    return Cmd(Bytes({0x85, sub}) + IntToBytesBE(address), length, fill);
  };
  RunCases({
      {"memory write in the calibration area", cf62, write(0x7EFFF, 127), true, write(0x7EFFF, 127)},
      {"memory write above it", cf62, write(0x7F000, 127), false, "Ignore invalid command: " + StrToHex(write(0x7F000, 127))},
      {"FRAM address without FRAM", cf62, write(0x100, 7), false, "Ignore invalid command: " + StrToHex(write(0x100, 7))},
      {"FRAM address with FRAM", cf62Fram, write(0x100, 7), true, write(0x100, 7)},
      {"memory write on ESP", Esp(), write(0x7E000, 7), false, "ZRA2: Command not supported: " + StrToHex(write(0x7E000, 7))},
      {"memory write, old firmware", Ctx(Peer::Coldfire, Kind::QV_CDC, 0, 61), write(0x7E000, 7), false,
       "Command not supported, Firmware < 62: " + StrToHex(write(0x7E000, 7))},
      {"Coldfire on a serial line", cfSerial, Bytes({0x85, 0x10}), false, "Serial connection: Command not supported: 8510"},
      {"UYD", uyd, Bytes({0x85, 0x10}), false, "UYD: Command not supported: 8510"},
      {"sub-command without a row", Cf(), Bytes({0x85, 0x99}), false, "Ignore invalid command: 8599"},
      {"85 46 on Coldfire", Cf(), Bytes({0x85, 0x46}), false, "ZRA: Command not supported: 8546"},
      {"85 25 i", Cf(), Cmd(Bytes({0x85, 0x25, 'i'}), 8), true, Cmd(Bytes({0x85, 0x25, 'i'}), 8)},
      {"85 25 b", Cf(), Cmd(Bytes({0x85, 0x25, 'b'}), 8), false, "Ignore invalid command: " + StrToHex(Cmd(Bytes({0x85, 0x25, 'b'}), 8))},
      {"85 25 s too long", Cf(), Cmd(Bytes({0x85, 0x25, 's'}), 45), false,
       "Ignore invalid command: " + StrToHex(Cmd(Bytes({0x85, 0x25, 's'}), 45))},
      {"range A, Coldfire RAM", Cf(), at(0x20, 0x2000FFFF, 7), true, at(0x20, 0x2000FFFF, 7)},
      {"range A, ESP refuses it", Esp(), at(0x20, 0x2000FFFF, 7), false,
       "Ignore invalid command: " + StrToHex(at(0x20, 0x2000FFFF, 7))},
      {"range A, ESP below 1 MiB", Esp(), at(0x20, 0xFFFFF, 7), true, at(0x20, 0xFFFFF, 7)},
      {"85 40 byte 6 above 0x80", Cf(), at(0x40, 0, 7, '\x81'), false,
       "Ignore invalid command: " + StrToHex(at(0x40, 0, 7, '\x81'))},
      {"85 73 in range", Cf(), at(0x73, 0x3007FFFF, 6), true, at(0x73, 0x3007FFFF, 6)},
      {"85 48 byte 2 of 11", Cf(), Cmd(Bytes({0x85, 0x48, 11}), 11), false,
       "Ignore invalid command: " + StrToHex(Cmd(Bytes({0x85, 0x48, 11}), 11))},
      {"reset", Esp(), Bytes({0x85, 0x51}), true, Bytes({0x85, 0x51})},
  });
}

// Over a serial line, plain codes from 0x20 upward select an interval, and codes below the minimum
// for the channel count are refused with its name. With 12 ESP channels the minimum index is 2, so
// 0x20 and 0x21 are refused, 0x22 (5ms) is accepted, and 0xA0 is refused like 0x20 because bit 7
// is cleared first. A CDC line with 24 channels is not limited.
TEST(CommandCheck, SerialLineLimitsTheInterval) {
  const TCommandContext esp12 = Ctx(Peer::ESP, Kind::QV_Serial, 0, 0, 12);
  const TCommandContext cfUnknown = Ctx(Peer::Coldfire, Kind::QV_Serial, 0, 0, 0);
  const TCommandContext usb24 = Ctx(Peer::Coldfire, Kind::QV_CDC, 0, 0, 24);
  RunCases({
      {"ESP 12 channels 1ms", esp12, Bytes({0x20}), false, "Command ignored: serial connection limited to 5ms"},
      {"ESP 12 channels 2ms", esp12, Bytes({0x21}), false, "Command ignored: serial connection limited to 5ms"},
      {"ESP 12 channels 1ms, bit 7", esp12, Bytes({0xA0}), false, "Command ignored: serial connection limited to 5ms"},
      {"ESP 12 channels 5ms", esp12, Bytes({0x22}), true, Bytes({0x22})},
      {"Coldfire unknown count 10ms", cfUnknown, Bytes({0x23}), false, "Command ignored: serial connection limited to 20ms"},
      {"Coldfire unknown count 20ms", cfUnknown, Bytes({0x24}), true, Bytes({0x24})},
      {"USB is not limited", usb24, Bytes({0x20}), true, Bytes({0x20})},
  });

  // An accepted serial command still logs exactly one line, giving the minimum index and the code
  // in hex.
  std::string command = Bytes({0x22}), error;
  TCommandLogLines lines;
  ASSERT_EQ(ValidateCommand(esp12, command, error, lines), QV_No_Err);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Text, "TSourceItem[3].SendCommand: serial min rate=02 cmd=22");

  // Bucket table from channel count to minimum index, per peer. For example, 7 channels give 1 for
  // ESP and 3 otherwise. A count of 0, a negative count or one above 25 falls into the top bucket,
  // 2 for ESP and 4 for the other peers.
  struct {
    int32_t channels;
    int esp, other;
  } const rows[] = {{1, 0, 2}, {5, 0, 2}, {6, 1, 2}, {7, 1, 3}, {11, 1, 3}, {12, 2, 3},
                    {14, 2, 3}, {15, 2, 4}, {25, 2, 4}, {0, 2, 4}, {26, 2, 4}, {-1, 2, 4}};
  for (const auto& r : rows) {
    EXPECT_EQ(SerialMinIntervalIndex(r.channels, Peer::ESP), r.esp) << r.channels;
    EXPECT_EQ(SerialMinIntervalIndex(r.channels, Peer::Coldfire), r.other) << r.channels;
  }
  // IntervalName covers indexes 0 to 13, and 14 is past the end, so it returns an empty string.
  EXPECT_EQ(IntervalName(0), "1ms");
  EXPECT_EQ(IntervalName(13), "20s");
  EXPECT_EQ(IntervalName(14), "");
}

// Each rewrite logs exactly one line, with Error set as given in the row. ESP 05 logs an
// error-flagged line even though the earlier rows accept it. A refused raw mode logs two error
// lines: the reason first, then a "failed:" line with the hex. The return value is not checked
// here.
TEST(CommandCheck, LogLinesOfRewrites) {
  struct {
    TCommandContext ctx;
    std::string command;
    std::vector<std::pair<bool, std::string>> lines;
  } const cases[] = {
      {Esp(), Bytes({0x81}), {{false, "TSourceItem[3].SendCommand ZRA2: omit MSB from 81"}}},
      {Ctx(Peer::UYD, Kind::QV_UYDNet), Bytes({0x80}), {{false, "TSourceItem[3].SendCommand UYD: omit MSB from 80"}}},
      {Esp(), Bytes({0x02}), {{false, "TSourceItem[3].SendCommand ZRA2: 02 -> ReadNVS"}}},
      {Esp(), Bytes({0x05}), {{true, "TSourceItem[3].SendCommand ZRA2: 05 -> TestCloseDataConnection"}}},
      {Cf(), Bytes({0x46}),
       {{true, "TSourceItem[3].SendCommand: Mode raw data not supported"},
        {true, "TSourceItem[3].SendCommand failed: Mode raw data not supported: 46"}}},
  };
  for (const auto& c : cases) {
    std::string command = c.command, error;
    TCommandLogLines lines;
    ValidateCommand(c.ctx, command, error, lines);
    ASSERT_EQ(lines.size(), c.lines.size()) << StrToHex(c.command);
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].Error, c.lines[i].first);
      EXPECT_EQ(lines[i].Text, c.lines[i].second);
    }
  }
}

// Login bytes built from a value and a random part, with the layout given below.
TEST(CommandCheck, LoginCommandLayoutAndMasking) {
  // x = value xor constant; bytes 85 12 r3 r2 x2 x1 r1 x0 r0 x3.
  EXPECT_EQ(StrToHex(BuildLoginCommand(LoginConstant ^ 0xA1B2C3D4u, 0x0A0B0C0Du)), "85120A0BB2C30CD40DA1");
  // XOR with LoginConstant itself leaves x = 0, so a zero random part gives eight zero bytes.
  EXPECT_EQ(StrToHex(BuildLoginCommand(LoginConstant, 0)), "85120000000000000000");

  const std::string login = BuildLoginCommand(0x12345678u, 0x01020304u);
  const std::vector<TCommandContext> contexts = {
      Cf(), [] { auto c = Cf(); c.Connected = false; return c; }(), Ctx(Peer::UYD, Kind::QV_UYDNet),
      Ctx(Peer::Coldfire, Kind::QV_Serial)};
  // The whole login, a 9-byte cut and a login with one extra byte, each tried offline, on UYD, on
  // a serial line and on Coldfire CDC. Every refusal, in the error text and in every log line,
  // must stop after 8512.
  for (const std::string& command : {login, login.substr(0, 9), login + "x"}) {
    for (const auto& ctx : contexts) {
      std::string bytes = command, error;
      TCommandLogLines lines;
      const TQV_ErrorCode code = ValidateCommand(ctx, bytes, error, lines);
      if (code == QV_No_Err) continue;
      // Only the code and sub-command: the rest carries the password.
      EXPECT_TRUE(error.ends_with(": 8512")) << error;
      for (const auto& line : lines) EXPECT_TRUE(line.Text.ends_with(": 8512")) << line.Text;
    }
  }
  // A Coldfire Remote context accepts the full login without rewriting it.
  std::string accepted = login, error;
  TCommandLogLines lines;
  EXPECT_EQ(ValidateCommand(Ctx(Peer::Coldfire, Kind::QV_Remote), accepted, error, lines), QV_No_Err);
  EXPECT_EQ(accepted, login);
}

// Two successive draws must give different login commands for the same value, and 1000 draws must
// all stay below 0x7FFFFFFF.
TEST(CommandCheck, LoginRandomPartDiffersBetweenLogins) {
  const uint32_t a = NextLoginRandom(), b = NextLoginRandom();
  EXPECT_NE(BuildLoginCommand(7, a), BuildLoginCommand(7, b));
  for (int i = 0; i < 1000; ++i) EXPECT_LT(NextLoginRandom(), 0x7FFFFFFFu);
}

// CheckConnectedUserRequest takes the firmware as its own argument instead of reading
// ctx.Firmware. Refusals return QV_DLL_internalError with a line naming the reason. Reset is 85 51
// on ESP and 85 50 on Coldfire. UYD gets no command, no line and QV_DLL_internalError, which is a
// silent refusal.
TEST(CommandCheck, ConnectedUserAndResetRefusals) {
  struct {
    TCommandContext ctx;
    int32_t firmware;
    const char* userLine;   // empty: the request goes out
    // An empty reset command is expected exactly when the reset is refused, as checked below.
    const char* resetLine;  // empty: the reset goes out (or, without command, a silent refusal)
    std::string reset;
  } const cases[] = {
      {Ctx(Peer::ESP, Kind::QV_CAN_Tavik), 200, "not supported CAN", "not supported CAN", ""},
      {Ctx(Peer::ESP, Kind::QV_Simul), 200, "not supported Demo", "not supported Demo", ""},
      {Ctx(Peer::ESP, Kind::QV_FPGAUSB), 200, "not supported RawZRA", "not supported RawZRA", ""},
      {Ctx(Peer::ESP, Kind::QV_FPGANet), 200, "not supported RawZRA", "not supported RawZRA", ""},
      {Ctx(Peer::ESP, Kind::QV_CDC), 100, "not supported ESP FW <= 100", "", Bytes({0x85, 0x51})},
      {Ctx(Peer::ESP, Kind::QV_CDC), 101, "", "", Bytes({0x85, 0x51})},
      {Ctx(Peer::Coldfire, Kind::QV_CDC), 44, "not supported CF FW < 45", "", Bytes({0x85, 0x50})},
      {Ctx(Peer::Coldfire, Kind::QV_Serial), 45, "not supported CF serial", "not supported CF serial", ""},
      {Ctx(Peer::Coldfire, Kind::QV_Remote), 45, "", "", Bytes({0x85, 0x50})},
      {Ctx(Peer::UYD, Kind::QV_UYDNet), 0, "", "", ""},
  };
  // The ESP rows place the connected-user boundary between firmware 100 and 101, and the Coldfire
  // rows place it between 44 and 45.
  for (const auto& c : cases) {
    SCOPED_TRACE(GetDeviceKindName(c.ctx.DeviceKind) + " " + GetPeerTypeName(c.ctx.PeerType));
    std::string line;
    const TQV_ErrorCode user = CheckConnectedUserRequest(c.ctx, c.firmware, line);
    if (*c.userLine) {
      EXPECT_EQ(user, QV_DLL_internalError);
      EXPECT_EQ(line, std::string("TSourceItem[3].RequestConnectedUser: ") + c.userLine);
    } else {
      EXPECT_EQ(user, QV_No_Err);
      EXPECT_TRUE(line.empty());
    }
    std::string command;
    // line is reused from the user check. Because rows such as ESP firmware 100 expect it empty
    // after a reset, BuildResetCommand must clear it rather than append to it.
    const TQV_ErrorCode reset = BuildResetCommand(c.ctx, command, line);
    EXPECT_EQ(StrToHex(command), StrToHex(c.reset));
    EXPECT_EQ(reset, c.reset.empty() ? QV_DLL_internalError : QV_No_Err);
    EXPECT_EQ(line, *c.resetLine ? std::string("TSourceItem[3].ResetDevice: ") + c.resetLine : std::string());
  }
  EXPECT_EQ(BuildConnectedUserCommand(), Bytes({0x85, 0x42, 0x01}));
}

// Bit 13 holds only together with bit 0, while bit 2 stands alone; 0xFFFB sets every bit except
// bit 2.
TEST(CommandCheck, FeatureBits) {
  EXPECT_TRUE(HasFeatureBit13(0x2001));
  EXPECT_FALSE(HasFeatureBit13(0x2000));
  EXPECT_FALSE(HasFeatureBit13(0x0001));
  EXPECT_TRUE(HasFeatureBit2(0x0004));
  EXPECT_FALSE(HasFeatureBit2(0xFFFB));
}

// Each 4-byte big-endian signed value is divided by the divisor and printed in 14 characters with
// three decimals plus a ';'. For example, FFFFFC18 is -1000, which prints as -1.000. The value
// FFFFFFFF prints as 0.000, not as -0.001. A trailing group shorter than four bytes is dropped,
// and the text is replaced, not appended to.
TEST(CommandCheck, BinValuesToText) {
  struct {
    std::string bytes;
    int32_t divisor;
    std::string expected;
  } const cases[] = {
      {Bytes({0x00, 0x00, 0x03, 0xE8, 0xFF, 0xFF, 0xFF, 0xFF}), 1000, "         1.000;         0.000;"},
      {std::string(8, '\xFF'), 1000, "         0.000;         0.000;"},
      {Bytes({0x00, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x03, 0xE8}), 1000, "         1.000;         1.000;"},
      {Bytes({0xFF, 0xFF, 0xFC, 0x18, 0x7F, 0xFF, 0xFF, 0xFF, 0x01}), 1000, "        -1.000;   2147483.647;"},
      {Bytes({0x00, 0x00, 0x04}), 1, ""},
      {"", 1000, ""},
  };
  for (const auto& c : cases) {
    std::string text = "stale";
    BinValuesToText(text, c.bytes, c.divisor);
    EXPECT_EQ(text, c.expected) << StrToHex(c.bytes);
  }
  // 400 bytes hold 100 values, but the output stops at 24 fields of 15 characters each. The first
  // value is 1, which prints as 1.000 with divisor 1.
  std::string many(400, '\0');
  many[3] = 1;
  std::string text;
  BinValuesToText(text, many, 1);
  EXPECT_EQ(text.size(), 24u * 15u);
  EXPECT_EQ(text.substr(0, 15), "         1.000;");
}

// The fuzz body over every extended sub-command and plain code, with random contexts and tails,
// so that the sanitizer builds see each row with short and long commands.
TEST(CommandCheck, FuzzBodyOverAllCodes) {
  // A fixed seed makes every run feed the same inputs, so a sanitizer finding can be reproduced.
  std::mt19937 rng(7);
  for (int code = 0; code < 256; ++code) {
    for (size_t length : {1u, 2u, 3u, 6u, 7u, 10u, 127u, 128u}) {
      // Eight random bytes come before the command, which starts at byte 8 and is as long as the
      // current length. The lengths include 127 and 128 to reach both sides of the length limit.
      std::string input(8 + length, '\0');
      for (char& c : input) c = static_cast<char>(rng());
      // A plain 0x85 is replaced by 0x01, so the extended path is reached only through the branch
      // below. That branch, on about half the draws with two bytes or more, puts 0x85 at byte 8
      // and the code at byte 9 as the sub-command.
      input[8] = static_cast<char>(code == 0x85 ? 0x01 : code);
      if (length >= 2 && rng() % 2) {
        input[8] = '\x85';
        input[9] = static_cast<char>(code);
      }
      // The fuzz body must return 0 for every input, whether the command is accepted or refused.
      EXPECT_EQ(qv_fuzz::FuzzCommandCheck(reinterpret_cast<const uint8_t*>(input.data()), input.size()), 0);
    }
  }
}

}  // namespace
}  // namespace qv
