/*
 * Tests the command interpreter that checks raw command byte strings. CheckCommand either accepts
 * a command, raising a flag and storing its decoded value, or refuses it with QV_CmdIgnored and a
 * text. Flags are read through Take getters that clear them, so TakeFlags both reports and resets
 * them. Two parameter tables list accepted commands with their flag and value, and refused ones
 * with their text. Separate tests cover the memory write command's address window, its exact
 * length, its data, and overwriting by a second command of a kind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/QV_Commands.h"
#include "TestSupport.h"

namespace qv {
namespace {

using test::Bytes;

// Builds a memory write of two command bytes, a four-byte big-endian address, then filler up to
// length. The default of 134 is 6 header bytes plus 128 data bytes. Example: 0x7E080 gives 85 23
// 00 07 E0 80.
std::string FramWrite(uint32_t address, size_t length = 134) {
  std::string s = Bytes({0x85, 0x23, int(address >> 24), int((address >> 16) & 0xFF), int((address >> 8) & 0xFF),
                         int(address & 0xFF)});
  // Each filler byte equals its position, so a test can check that data[0] is 6 and data[127] is
  // 133.
  for (size_t i = 6; i < length; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// The flags an accepted command raised, taken (and so cleared) in a fixed order.
std::string TakeFlags(TQV_CommandInterpreter& ci) {
  // A fixed order with a trailing space per flag makes the expected strings comparable exactly.
  std::string f;
  if (ci.TakeChannelCountChanged()) f += "channels ";
  if (ci.TakeReadFramRequest()) f += "block0 ";
  if (ci.TakeReadFramBlockRequest()) f += "block ";
  if (ci.TakeRateChanged()) f += "rate ";
  if (ci.TakeModeChanged()) f += "mode ";
  if (ci.TakeCommand0A()) f += "0A ";
  if (ci.TakeResyncRequest()) f += "resync ";
  if (ci.TakeScramblerChanged()) f += "scrambler ";
  if (ci.TakeVersionRequest()) f += "version ";
  if (ci.TakeFramWrite()) f += "framwrite ";
  return f;
}

struct AcceptedCase {
  std::string command;
  std::string flags;
  int value;  // the decoded value the flag stands for, -1 when none
};

class CommandAccepted : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(CommandAccepted, SetsItsFlagAndValue) {
  const AcceptedCase& c = GetParam();
  TQV_CommandInterpreter ci(0);
  ASSERT_TRUE(ci.CheckCommand(c.command)) << ci.LastErrorText();
  EXPECT_EQ(ci.LastError(), QV_No_Err);
  const std::string flags = TakeFlags(ci);
  EXPECT_EQ(flags, c.flags);
  // Only the flag named in the case picks which getter is compared. Cases with no flag, and value
  // -1, compare none.
  if (c.flags == "rate ") {
    EXPECT_EQ(ci.IntervalIndex(), c.value);
  }
  if (c.flags == "mode ") {
    EXPECT_EQ(ci.Mode(), c.value);
  }
  if (c.flags == "channels ") {
    EXPECT_EQ(ci.ChannelCount(), c.value);
  }
  if (c.flags == "scrambler ") {
    EXPECT_EQ(ci.Scrambler(), c.value);
  }
  if (c.flags == "block ") {
    EXPECT_EQ(ci.MemoryBlock(), c.value);
  }
  if (c.flags == "framwrite ") {
    EXPECT_EQ(ci.MemoryOffset(), c.value);
  }
  // A second pass must be empty because each Take call cleared its own flag.
  EXPECT_EQ(TakeFlags(ci), "") << "getters must clear their flag";
}

// Some commands are accepted yet raise no flag: 0x00, 0x05, 0x15, 0x6F, and 0x10 with arguments.
// The two-byte 0x3F forms take the count from their second byte (0x0C gives 12, 0x17 gives 23).
// Write offsets are the address minus 0x7E000, so 0x7E180 gives 384.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandAccepted,
    ::testing::Values(AcceptedCase{Bytes({0x00}), "", -1}, AcceptedCase{Bytes({0x05}), "", -1},
                      AcceptedCase{Bytes({0x01}), "version ", -1}, AcceptedCase{Bytes({0x81}), "version ", -1},
                      AcceptedCase{Bytes({0x02}), "block0 ", -1}, AcceptedCase{Bytes({0x0A}), "0A ", -1},
                      AcceptedCase{Bytes({0x8F}), "resync ", -1}, AcceptedCase{Bytes({0x20}), "rate ", 0},
                      AcceptedCase{Bytes({0xA5}), "rate ", 5}, AcceptedCase{Bytes({0x2D}), "rate ", 13},
                      AcceptedCase{Bytes({0x30}), "channels ", 24}, AcceptedCase{Bytes({0x3B}), "channels ", 11},
                      AcceptedCase{Bytes({0x3F, 0x0C}), "channels ", 12},
                      AcceptedCase{Bytes({0x3F, 0x17}), "channels ", 23}, AcceptedCase{Bytes({0x40}), "mode ", 0},
                      AcceptedCase{Bytes({0xC6}), "mode ", 6}, AcceptedCase{Bytes({0x50}), "scrambler ", 0},
                      AcceptedCase{Bytes({0xDE}), "scrambler ", 1}, AcceptedCase{Bytes({0x5F}), "scrambler ", 2},
                      AcceptedCase{Bytes({0x15}), "", -1}, AcceptedCase{Bytes({0x6F}), "", -1},
                      AcceptedCase{Bytes({0x10, 1, 2, 3}), "", -1}, AcceptedCase{Bytes({0x03, 0x01}), "block ", 1},
                      AcceptedCase{Bytes({0x03, 0x04, 0x99}), "block ", 4},
                      AcceptedCase{FramWrite(0x7E000), "framwrite ", 0},
                      AcceptedCase{FramWrite(0x7E180), "framwrite ", 384},
                      AcceptedCase{FramWrite(0x7E200), "framwrite ", 512}));

struct RefusedCase {
  std::string command;
  std::string text;
};

class CommandRefused : public ::testing::TestWithParam<RefusedCase> {};

// The earlier 0x23 is accepted with rate index 3. After the refusal, that flag and index must
// still be there, showing that a refused command leaves earlier state alone.
TEST_P(CommandRefused, SetsCode10AndTextAndKeepsEarlierState) {
  const RefusedCase& c = GetParam();
  TQV_CommandInterpreter ci(0);
  ASSERT_TRUE(ci.CheckCommand(Bytes({0x23})));
  EXPECT_FALSE(ci.CheckCommand(c.command));
  EXPECT_EQ(ci.LastError(), QV_CmdIgnored);
  EXPECT_EQ(ci.LastErrorText(), c.text);
  EXPECT_EQ(TakeFlags(ci), "rate ");
  EXPECT_EQ(ci.IntervalIndex(), 3);
}

// An empty command gives "command missing". The other texts list the command in uppercase hex,
// except the 85 12 case with eight more bytes, which shows only "8512".
INSTANTIATE_TEST_SUITE_P(
    Table, CommandRefused,
    ::testing::Values(RefusedCase{"", "command missing"}, RefusedCase{Bytes({0x85}), "Unknown command 85"},
                      RefusedCase{Bytes({0x03}), "Unknown command 03"}, RefusedCase{Bytes({0x2E}), "Unknown command 2E"},
                      RefusedCase{Bytes({0xAF}), "Unknown command AF"}, RefusedCase{Bytes({0x3C}), "Unknown command 3C"},
                      RefusedCase{Bytes({0x47}), "Unknown command 47"},
                      RefusedCase{Bytes({0x51}), "Unsupported scrambler command 51"},
                      RefusedCase{Bytes({0x01, 0x00}), "Unknown command 0100"},
                      RefusedCase{Bytes({0x81, 0x00}), "Unknown command 8100"},
                      RefusedCase{Bytes({0x03, 0x00}), "Unknown command 0300"},
                      RefusedCase{Bytes({0x03, 0xFF}), "Unknown command 03FF"},
                      RefusedCase{Bytes({0x3F, 0x0B}), "Unknown command 3F0B"},
                      RefusedCase{Bytes({0x3F, 0x18}), "Unknown command 3F18"},
                      RefusedCase{Bytes({0x10, 0x01}), "Unknown command 1001"},
                      RefusedCase{Bytes({0x85, 0x24, 0x01}), "Unsupported command 852401"},
                      RefusedCase{Bytes({0x85, 0x12, 1, 2, 3, 4, 5, 6, 7, 8}), "Unsupported command 8512"}));

TEST(CommandInterpreter, MemoryWriteOutsideTheBlocksOrOfWrongLengthIsRefusedWithItsHex) {
  // One address lies above 0x7E200 and one below 0x7E000. The lengths 133 and 135 miss 134 by one
  // byte each, and 0xFFFFFFFF uses every address bit.
  for (const std::string& cmd : {FramWrite(0x7E201), FramWrite(0x7DFFF), FramWrite(0x7E000, 133),
                                 FramWrite(0x7E000, 135), FramWrite(0xFFFFFFFF)}) {
    TQV_CommandInterpreter ci(0);
    EXPECT_FALSE(ci.CheckCommand(cmd));
    EXPECT_EQ(ci.LastError(), QV_CmdIgnored);
    std::string hex;
    // Two uppercase digits per byte, high nibble first, so 0x85 becomes "85".
    for (unsigned char ch : cmd) {
      static const char* digits = "0123456789ABCDEF";
      hex += digits[ch >> 4];
      hex += digits[ch & 15];
    }
    EXPECT_EQ(ci.LastErrorText(), "Unknown command " + hex);
    // A refused write must not raise the write flag.
    EXPECT_FALSE(ci.TakeFramWrite());
  }
}

TEST(CommandInterpreter, MemoryWriteCarriesItsData) {
  TQV_CommandInterpreter ci(0);
  // Address 0x7E080 is offset 128. The data starts after the six header bytes, so its first byte
  // is filler 6 and its last is 133.
  ASSERT_TRUE(ci.CheckCommand(FramWrite(0x7E080)));
  EXPECT_EQ(ci.MemoryOffset(), 128);
  EXPECT_EQ(ci.MemoryData()[0], 6);
  EXPECT_EQ(ci.MemoryData()[127], 133);
}

TEST(CommandInterpreter, ASecondCommandOfAKindOverwritesTheValueAndLeavesOneFlag) {
  TQV_CommandInterpreter ci(0);
  // Mode 1 then mode 3 leave mode 3 and a single flag, which the second Take finds cleared.
  ASSERT_TRUE(ci.CheckCommand(Bytes({0x41})));
  ASSERT_TRUE(ci.CheckCommand(Bytes({0x43})));
  EXPECT_TRUE(ci.TakeModeChanged());
  EXPECT_EQ(ci.Mode(), 3);
  EXPECT_FALSE(ci.TakeModeChanged());
}

}  // namespace
}  // namespace qv
