/*
 * Decodes one instrument command string into the interpreter's decoded values and one-shot flags.
 * CheckCommand refuses empty input, clears bit 7 of a single byte unless it is 0x85, and passes
 * single bytes to CheckSingleByte and longer commands to CheckMultiByte. Each refusal goes through
 * Refuse, which sets the ignored error code and a text built from a prefix and the command's log
 * form, and touches no decoded value or flag.
 */
#include "devices/QV_Commands.h"

#include <algorithm>

#include "core/LogUnit.h"
#include "devices/QV_BaseDevice.h"

namespace qv {

namespace {
// A FRAM write address is accepted only from this base up to base plus kMaxFramOffset, inclusive.
constexpr uint32_t kFramBaseAddress = 0x7E000;
constexpr int64_t kMaxFramOffset = 512;
// Six header bytes (0x85, 0x23 and a four-byte address) plus 128 data bytes give 134.
constexpr size_t kFramWriteLength = 6 + TQV_CommandInterpreter::kMemoryDataSize;
}  // namespace

// Always returns false, so callers can return its result directly.
bool TQV_CommandInterpreter::Refuse(std::string_view prefix, std::string_view command) {
  FLastError = QV_CmdIgnored;
  // The login command must never show more than its first two bytes.
  FLastErrorText = std::string(prefix) + TQV_BaseDevice::CommandToLogText(command);
  return false;
}

bool TQV_CommandInterpreter::CheckCommand(std::string_view command) {
  if (command.empty()) {
    FLastError = QV_CmdIgnored;
    FLastErrorText = "command missing";
    LogError(FLoggerNo, "TQV_CommandInterpreter.CheckCommand: no command");
    return false;
  }
  if (command.size() == 1) {
    uint8_t b = static_cast<uint8_t>(command[0]);
    // The instruments take a first byte with bit 7 set as the same command, except 0x85, the
    // prefix of the extended commands.
    if ((b & 0x80) != 0 && b != 0x85) b &= 0x7F;
    return CheckSingleByte(b, command);
  }
  return CheckMultiByte(command);
}

bool TQV_CommandInterpreter::CheckSingleByte(uint8_t b, std::string_view command) {
  // The low nibble is the argument and bits 4 to 6 the group; for example 0x23 selects interval
  // index 3.
  const uint8_t n = b & 0x0F;
  switch (b & 0x70) {
    case 0x00:
      // 0x85 keeps bit 7 and so lands here as an unknown command.
      switch (b) {
        case 0x00:
        case 0x05: return true;
        case 0x01: FVersionRequest = true; return true;
        case 0x02: FReadFramRequest = true; return true;
        case 0x0A: FCommand0A = true; return true;
        case 0x0F: FResyncRequest = true; return true;
        default: return Refuse("Unknown command ", command);
      }
    case 0x20:
      if (n >= IntervalTable.size()) return Refuse("Unknown command ", command);
      FIntervalIndex = n;
      FRateChanged = true;
      return true;
    case 0x30:
      if (n > 11) return Refuse("Unknown command ", command);
      // A nibble of 0 means 24 channels and 1 to 11 are taken as given; 12 to 23 need the two-byte
      // 0x3F form.
      FChannelCount = n == 0 ? 24 : n;
      FChannelCountChanged = true;
      return true;
    case 0x40:
      if (n > 6) return Refuse("Unknown command ", command);
      FMode = n;
      FModeChanged = true;
      return true;
    case 0x50:
      switch (b) {
        case 0x50: FScrambler = 0; break;
        case 0x5E: FScrambler = 1; break;
        case 0x5F: FScrambler = 2; break;
        default: return Refuse("Unsupported scrambler command ", command);
      }
      FScramblerChanged = true;
      return true;
    default:  // 0x10, 0x60, 0x70: accepted, nothing to simulate
      return true;
  }
}

bool TQV_CommandInterpreter::CheckMultiByte(std::string_view command) {
  // The cast to unsigned keeps bytes such as 0x85 from comparing as negative chars; index 1 is
  // always present because CheckCommand sends only commands of two or more bytes here.
  const auto byteAt = [&](size_t i) { return static_cast<uint8_t>(command[i]); };
  switch (byteAt(0)) {
    case 0x03: {
      const uint8_t c = byteAt(1);
      if (c < 1 || c > 4) return Refuse("Unknown command ", command);
      FMemoryBlock = c;
      FReadFramBlockRequest = true;
      return true;
    }
    case 0x10:
      if (command.size() != 4) return Refuse("Unknown command ", command);
      return true;
    case 0x3F: {
      const uint8_t c = byteAt(1);
      if (c < 12 || c > 23) return Refuse("Unknown command ", command);
      FChannelCount = c;
      FChannelCountChanged = true;
      return true;
    }
    case 0x85: {
      if (byteAt(1) != 0x23) return Refuse("Unsupported command ", command);
      if (command.size() != kFramWriteLength) return Refuse("Unknown command ", command);
      // Big-endian: bytes 00 07 E0 10 give 0x7E010, an offset of 16.
      const uint32_t address = (uint32_t{byteAt(2)} << 24) | (uint32_t{byteAt(3)} << 16) |
                               (uint32_t{byteAt(4)} << 8) | uint32_t{byteAt(5)};
      const int64_t offset = int64_t{address} - kFramBaseAddress;
      if (offset < 0 || offset > kMaxFramOffset) return Refuse("Unknown command ", command);
      FMemoryOffset = static_cast<uint16_t>(offset);
      std::copy_n(reinterpret_cast<const uint8_t*>(command.data()) + 6, kMemoryDataSize, FMemoryData.begin());
      FFramWrite = true;
      return true;
    }
    default: return Refuse("Unknown command ", command);
  }
}

}  // namespace qv
