// The instrument command set as a source sends it: which byte strings an instrument of a given
// generation, firmware and hardware can take, the few commands that are rewritten on their way,
// and the byte layouts of the login, connected-users and reset commands.
//
// Everything here is a pure function over an explicit input record, so that the source reads
// its device once, under the API lock, and the rules can be checked without an instrument.
// Log lines are handed back to the caller instead of being written here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/QV_CommonTypes.h"
#include "devices/QV_BaseDevice.h"

namespace qv {

// The 32-bit constant that the instruments share for the login command. A build setting
// (QV_LOGIN_CONSTANT); it never appears in a log or a text.
#ifndef QV_LOGIN_CONSTANT
#define QV_LOGIN_CONSTANT 0x5A3C96E1u
#endif
inline constexpr uint32_t LoginConstant = static_cast<uint32_t>(QV_LOGIN_CONSTANT);

inline constexpr size_t CommandMaxLength = 127;
inline constexpr size_t LoginCommandLength = 10;

// What the validation needs to know about a source and its instrument at the time of the call.
struct TCommandContext {
  bool Connected = false;          // a report device exists and its device is connected
  int32_t Pending = 0;             // commands held by the report device
  TQV_PeerType PeerType = TQV_PeerType::unknown;
  TQV_DeviceKind DeviceKind = TQV_DeviceKind::QV_CDC;
  uint16_t HardFeature = 0;        // low 16 bits of the hardware-feature value
  int32_t Firmware = 0;            // 0: not known yet, so no firmware gate applies
  int32_t ChannelCount = 0;        // 0: unknown
  int32_t CommandLimit = 0;        // 0: none; a negative limit refuses every command
  bool RawDataAllowed = false;
  std::string LogPrefix;           // the source's prefix, "TSourceItem[<ID>]"
};

// One line for the source's main log.
struct TCommandLogLine {
  bool Error = false;
  std::string Text;  // complete, prefix included
};
using TCommandLogLines = std::vector<TCommandLogLine>;

bool HasFeatureBit13(uint32_t hardFeature);
bool HasFeatureBit2(uint32_t hardFeature);

// The name of an output-interval index ("1ms" .. "20s"); empty outside 0..13.
std::string_view IntervalName(int index);
// The smallest interval index a serial line carries for this many channels (0 or above 25:
// unknown, the most restrictive row).
int SerialMinIntervalIndex(int32_t channelCount, TQV_PeerType peer);

// Validates the command for the instrument described by ctx.
// Accepted: QV_No_Err; the command may have been rewritten (bit 7 of ESP and UYD commands,
// the NVS reads of ESP instruments) and is ready for the report device.
// Refused: QV_CmdIgnored, errorText holds the text to hand back in place of the command (which
// is left as it came). Either way `lines` receives what the source logs.
TQV_ErrorCode ValidateCommand(const TCommandContext& ctx, std::string& command, std::string& errorText,
                              TCommandLogLines& lines);

// The 10-byte login command for value, with random (0 <= random < 2^31-1) as its random part.
std::string BuildLoginCommand(uint32_t value, uint32_t random);
// A fresh random part for the login command, from a generator seeded once from the operating
// system. Thread-safe.
uint32_t NextLoginRandom();

// The connected-users request.
std::string BuildConnectedUserCommand();

// Checks whether a device can answer the connected-users request. QV_No_Err, or
// QV_DLL_internalError with the error line (prefix included) in errorLine.
TQV_ErrorCode CheckConnectedUserRequest(const TCommandContext& ctx, int32_t deviceFirmware,
                                        std::string& errorLine);

// The reset command for the device; QV_DLL_internalError when the device cannot be reset, with
// the error line (prefix included) in errorLine, which stays empty for a peer type that has no
// reset command.
TQV_ErrorCode BuildResetCommand(const TCommandContext& ctx, std::string& command, std::string& errorLine);

// Report values as text: consecutive signed 32-bit big-endian groups divided by divisor, each
// "%14.3f;" with "." as separator, at most 24; a trailing rest of 1..3 bytes is ignored.
// All bytes 0x00 or all 0xFF, and a group of 0xFFFFFFFF, read as 0. Replaces text.
void BinValuesToText(std::string& text, std::string_view bytes, int32_t divisor);

}  // namespace qv
