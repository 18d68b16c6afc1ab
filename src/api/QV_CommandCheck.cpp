/*
 * Checks a command against the connected instrument before it is sent and, for some peers,
 * rewrites it. ValidateCommand first refuses a command for its length, a missing connection, a TCP
 * source or a full queue. It then passes the command by its first byte to either CheckExtended
 * (0x85) or CheckPlain. Those two fill a TVerdict with acceptance, a text, a minimum firmware and
 * the serial-limit flag. Log lines are collected for the caller instead of being written here. The
 * file also builds the login, connected-user and reset commands, draws the login's random part
 * from a shared, lock-guarded generator, and formats binary values as text.
 */
#include "api/QV_CommandCheck.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <random>
#include <stdexcept>
#include <type_traits>

#include "core/CommonUtils.h"

namespace qv {

namespace {

// The verdict text when no table row matches; kInvalid is for a row whose length or field check
// failed.
constexpr const char* kUnknown = "Ignore unknown command";
constexpr const char* kInvalid = "Ignore invalid command";

// The index is the low nibble of interval rows 0x20..0x2D: row 0x22 is "5ms", row 0x2D is "20s".
constexpr std::array<std::string_view, 14> kIntervalNames = {
    "1ms", "2ms", "5ms", "10ms", "20ms", "50ms", "100ms", "200ms", "500ms", "1s", "2s", "5s", "10s", "20s"};

// The rows check the length before they read; should one ever not, the read throws (the source
// turns that into an error text) instead of looking past the command.
uint8_t At(std::string_view c, size_t i) { return static_cast<uint8_t>(c.at(i)); }

// Bytes 2..5 big-endian.
uint32_t AddressOf(std::string_view c) {
  if (c.size() < 6) throw std::out_of_range("command too short for an address");
  // The four bytes after the command byte and the sub-command, read as one big-endian value.
  return LoadBE32(reinterpret_cast<const uint8_t*>(c.data()) + 2);
}

// The hex form shown in texts and logs: the login command only up to its sub-command.
std::string Hex(std::string_view c) { return TQV_BaseDevice::CommandToLogText(c); }

bool InAddressRangeA(uint32_t a, TQV_PeerType peer) {
  // ESP instruments take anything below 0x100000. Other peers take three windows: up to 0x7FFFF,
  // 0x20000000..0x2000FFFF and 0x30000000..0x3007FFFF.
  if (peer == TQV_PeerType::ESP) return a < 0x100000;
  return a <= 0x0007FFFF || (a >= 0x20000000 && a <= 0x2000FFFF) || (a >= 0x30000000 && a <= 0x3007FFFF);
}

// The verdict of one table row.
struct TVerdict {
  bool Accepted = false;
  std::string Text = kUnknown;
  int32_t MinFirmware = 0;
  bool SerialLimited = false;

  // A row that only asks for a length.
  void Length(bool ok) {
    // A failed check sets kInvalid and never unsets an earlier acceptance; each row calls this at
    // most once.
    if (ok)
      Accepted = true;
    else
      Text = kInvalid;
  }
};

void CheckExtended(const TCommandContext& ctx, std::string_view c, TVerdict& v) {
  // Serial Coldfire and UYD peers refuse every extended command before the sub-command is read.
  if (ctx.PeerType == TQV_PeerType::Coldfire && ctx.DeviceKind == TQV_DeviceKind::QV_Serial) {
    v.Text = "Serial connection: Command not supported";
    return;
  }
  if (ctx.PeerType == TQV_PeerType::UYD) {
    v.Text = "UYD: Command not supported";
    return;
  }
  v.Text = kInvalid;
  // A lone 0x85 keeps the kInvalid text and no minimum firmware.
  if (c.size() < 2) return;  // no sub-command: no row
  const size_t len = c.size();
  const bool esp = ctx.PeerType == TQV_PeerType::ESP;
  switch (At(c, 1)) {
    case 0x10: case 0x11:
    case 0x18: case 0x19: case 0x1A: case 0x1B:
    case 0x30: case 0x32: case 0x38:
    case 0x50: case 0x51: case 0x52: case 0x60:
      v.Length(len == 2);
      break;
    case 0x12:  // login
      v.Length(len == LoginCommandLength);
      break;
    case 0x20:
      v.Length(len >= 7 && InAddressRangeA(AddressOf(c), ctx.PeerType));
      break;
    case 0x21:
      v.MinFirmware = 19;
      v.Length(len == 14);
      break;
    case 0x22:
      v.MinFirmware = 19;
      v.Length(len >= 3);
      break;
    case 0x23:
      if (esp) {
        v.Text = "ZRA2: Command not supported";
        break;
      }
      // A short command breaks out before MinFirmware is set, so the firmware check cannot replace
      // its kInvalid text.
      if (len < 7) break;
      v.MinFirmware = 62;
      {
        const uint32_t a = AddressOf(c);
        const bool fram = (ctx.HardFeature & 0x4000) != 0;
        // Addresses up to 0x7FF need the 0x4000 feature bit; the 0x7E000..0x7EFFF window does not.
        v.Length((a <= 0x7FF && fram) || (a >= 0x7E000 && a <= 0x7EFFF));
      }
      break;
    case 0x25:
      if (len >= 6) {
        const uint8_t kind = At(c, 2);
        // The byte after the sub-command picks the layout: 'b' needs exactly 132 bytes, 'i' 8, and
        // 's' 6 to 44. Below 6 bytes every kind stays invalid.
        v.Length((kind == 'b' && len == 132) || (kind == 'i' && len == 8) || (kind == 's' && len <= 44));
      }
      break;
    case 0x39:
      v.Length(len == 6);
      break;
    case 0x3A: case 0x3B: case 0x3C: case 0x3D:
      v.Length(len == 10);
      break;
    case 0x3E:
      v.Length(len >= 10);
      break;
    case 0x40:
      v.Length(len == 7 && At(c, 6) <= 0x80 && InAddressRangeA(AddressOf(c), ctx.PeerType));
      break;
    case 0x41:
      v.MinFirmware = 19;
      v.Length(len == 2);
      break;
    case 0x42:  // connected users
      // These thresholds match CheckConnectedUserRequest, which refuses Coldfire below 45 and ESP
      // up to 100.
      v.MinFirmware = ctx.PeerType == TQV_PeerType::Coldfire ? 45 : 101;
      v.Length(len == 3 && At(c, 2) == 1);
      break;
    case 0x43:
      if (len != 7) break;
      v.MinFirmware = 62;
      v.Length(At(c, 6) == 0x80 && AddressOf(c) <= 0x7FF);
      break;
    case 0x44:
      v.MinFirmware = 73;
      v.Length(len == 3);
      break;
    case 0x45:  // NVS
      v.Length(len == 4);
      break;
    case 0x46:
      if (ctx.PeerType == TQV_PeerType::Coldfire) {
        v.Text = "ZRA: Command not supported";
        break;
      }
      v.MinFirmware = 124;
      v.Length(len == 2);
      break;
    case 0x48:
      v.Length(len == 11 && At(c, 2) >= 1 && At(c, 2) <= 10);
      break;
    case 0x49:
      v.Length(len == 3 && At(c, 2) >= 1 && At(c, 2) <= 10);
      break;
    case 0x72: case 0x80:
      v.Length(len == 3);
      break;
    case 0x73:
      v.Length(len == 6 && AddressOf(c) >= 0x30000000 && AddressOf(c) <= 0x3007FFFF);
      break;
    default:
      break;
  }
}

void CheckPlain(const TCommandContext& ctx, std::string& c, TVerdict& v, TCommandLogLines& lines) {
  const std::string& prefix = ctx.LogPrefix;
  const bool esp = ctx.PeerType == TQV_PeerType::ESP;
  // ESP instruments take 0x80 itself as a command of its own; UYD instruments know no flag bit.
  if (esp && At(c, 0) > 0x80) {
    lines.push_back({false, prefix + ".SendCommand ZRA2: omit MSB from " + Hex(c)});
    c[0] = static_cast<char>(At(c, 0) & 0x7F);
  } else if (ctx.PeerType == TQV_PeerType::UYD && At(c, 0) >= 0x80) {
    lines.push_back({false, prefix + ".SendCommand UYD: omit MSB from " + Hex(c)});
    c[0] = static_cast<char>(At(c, 0) & 0x7F);
  }
  const size_t len = c.size();
  // The row ignores the flag bit even for peers whose command keeps it: a Coldfire 0x9F is checked
  // as row 0x1F and still sent as 0x9F.
  const uint8_t row = At(c, 0) & 0x7F;
  const bool bit13 = HasFeatureBit13(ctx.HardFeature);
  const bool bit2 = HasFeatureBit2(ctx.HardFeature);
  switch (row) {
    case 0x00: case 0x01: case 0x0A: case 0x0F:
    case 0x30: case 0x31: case 0x32: case 0x33: case 0x34: case 0x35:
    case 0x36: case 0x37: case 0x38: case 0x39: case 0x3A: case 0x3B:
    case 0x40: case 0x41: case 0x42: case 0x43: case 0x44: case 0x45:
      v.Length(len == 1);
      break;
    case 0x02:
      if (!esp) v.MinFirmware = 62;
      v.Length(len == 1);
      if (v.Accepted && esp) {
        // On ESP the one-byte command is replaced by a four-byte extended one; ValidateCommand
        // returns the replacement.
        c.assign("\x85\x45\x62\x00", 4);
        lines.push_back({false, prefix + ".SendCommand ZRA2: 02 -> ReadNVS"});
      }
      break;
    case 0x03:
      if (!esp) v.MinFirmware = 67;
      v.Length(len == 2 && At(c, 1) >= 1 && At(c, 1) <= 4);
      if (v.Accepted && esp) {
        // The block number 1..4, checked above, becomes the last byte of the replacement.
        const char block = c[1];
        c.assign("\x85\x45\x62", 3);
        c.push_back(block);
        lines.push_back({false, prefix + ".SendCommand ZRA2: 03 -> ReadNVS"});
      }
      break;
    case 0x05:
      if (esp) {
        // ESP accepts this row at any length; the log line is marked as the first kind.
        v.Accepted = true;
        lines.push_back({true, prefix + ".SendCommand ZRA2: 05 -> TestCloseDataConnection"});
      } else {
        v.Length(len == 1);
      }
      break;
    case 0x08: case 0x09: case 0x0B: case 0x0C: case 0x0D:
    case 0x15: case 0x16: case 0x17: case 0x18: case 0x19: case 0x1A: case 0x1B:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F:
    case 0x47:
      // Without the feature bit the row keeps kUnknown, not kInvalid.
      if (bit13) v.Length(len == 1);
      break;
    case 0x0E:
      if (bit13 || esp) v.Length(len == 1);
      break;
    case 0x10: {
      const bool file = ctx.DeviceKind == TQV_DeviceKind::QV_BinFile || ctx.DeviceKind == TQV_DeviceKind::QV_TxtFile;
      // A file source with no feature word, or any source with bit 2, takes four bytes; otherwise
      // bit 13 allows the one-byte form.
      if ((ctx.HardFeature == 0 && file) || bit2)
        v.Length(len == 4);
      else if (bit13)
        v.Length(len == 1);
      break;
    }
    case 0x11: case 0x12: case 0x13: case 0x14:
      if (bit2 || bit13) v.Length(len == 1);
      break;
    case 0x20: case 0x21: case 0x22: case 0x23: case 0x24: case 0x25: case 0x26:
    case 0x27: case 0x28: case 0x29: case 0x2A: case 0x2B: case 0x2C: case 0x2D: {
      v.Length(len == 1);
      if (!v.Accepted || ctx.DeviceKind != TQV_DeviceKind::QV_Serial) break;
      // A serial line cannot carry the fastest intervals with many channels.
      const int m = SerialMinIntervalIndex(ctx.ChannelCount, ctx.PeerType);
      lines.push_back({false, prefix + ".SendCommand: serial min rate=" + IntToHex(static_cast<uint64_t>(m), 2) +
                                  " cmd=" + Hex(c)});
      // Example: 10 channels on a non-ESP peer give m = 3. Row 0x22 (index 2) is refused as
      // limited to "10ms", while row 0x23 passes.
      if ((row & 0x0F) < m) {
        v.Accepted = false;
        v.SerialLimited = true;
        v.Text = "Command ignored: serial connection limited to " + std::string(IntervalName(m));
      }
      break;
    }
    case 0x3F:
      v.Length(len == 2 && At(c, 1) >= 12 && At(c, 1) <= 23);
      break;
    case 0x46:  // raw-data mode
      if (ctx.RawDataAllowed) {
        v.Length(len == 1);
      } else {
        v.Text = "Mode raw data not supported";
        lines.push_back({true, prefix + ".SendCommand: Mode raw data not supported"});
      }
      break;
    case 0x50: case 0x51: case 0x52: case 0x53: case 0x54: case 0x55: case 0x56: case 0x57:
    case 0x58: case 0x59: case 0x5A: case 0x5B: case 0x5C: case 0x5D: case 0x5E: case 0x5F:
      v.Length(len == 1);
      break;
    case 0x60:
      v.MinFirmware = 114;
      // Only ESP can accept this row. Other peers keep kUnknown, unless their firmware is below
      // 114, in which case the firmware text replaces it.
      if (esp) v.Length(len == 5);
      break;
    default:
      break;
  }
}

// The generator behind the login command's random part. Both members are trivially
// destructible, so the function-local instance needs no unload step.
struct TLoginRandom {
  // Engine is used only under Lock; NextLoginRandom calls from several threads are serialised
  // here.
  std::mutex Lock;
  std::mt19937 Engine;  // under Lock

  TLoginRandom() {
    std::array<uint32_t, 8> seed{};
    try {
      std::random_device device;
      for (auto& s : seed) s = device();
    } catch (...) {
      // No entropy source: still seeded once, from values that differ between processes.
      const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      const auto wall = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
      // The object's address adds a per-process difference when the clocks alone match.
      const auto self = reinterpret_cast<uintptr_t>(this);
      seed = {static_cast<uint32_t>(now), static_cast<uint32_t>(now >> 32), static_cast<uint32_t>(wall),
              static_cast<uint32_t>(wall >> 32), static_cast<uint32_t>(self), static_cast<uint32_t>(self >> 32),
              0x9E3779B9u, 0x7F4A7C15u};
    }
    // seed_seq spreads the eight words over the whole engine state.
    std::seed_seq sequence(seed.begin(), seed.end());
    Engine.seed(sequence);
  }
};
static_assert(std::is_trivially_destructible_v<TLoginRandom>, "the generator must need no unload step");

}  // namespace

// Both bit 0 and bit 13 must be set: 0x2001 qualifies, 0x2000 alone does not.
bool HasFeatureBit13(uint32_t hardFeature) { return (hardFeature & 0x0001) != 0 && (hardFeature & 0x2000) != 0; }

bool HasFeatureBit2(uint32_t hardFeature) { return (hardFeature & 0x0004) != 0; }

std::string_view IntervalName(int index) {
  // An index outside the table gives an empty view, not an error.
  if (index < 0 || index >= static_cast<int>(kIntervalNames.size())) return {};
  return kIntervalNames[static_cast<size_t>(index)];
}

int SerialMinIntervalIndex(int32_t channelCount, TQV_PeerType peer) {
  // A count of zero, a negative one or one above 25 is treated as 25. ESP with 10 channels gives 1
  // ("2ms"); another peer with 10 gives 3 ("10ms").
  const int32_t n = channelCount <= 0 || channelCount > 25 ? 25 : channelCount;
  if (peer == TQV_PeerType::ESP) return n <= 5 ? 0 : n <= 11 ? 1 : 2;
  return n <= 6 ? 2 : n <= 14 ? 3 : 4;
}

TQV_ErrorCode ValidateCommand(const TCommandContext& ctx, std::string& command, std::string& errorText,
                              TCommandLogLines& lines) {
  errorText.clear();
  const std::string& prefix = ctx.LogPrefix;
  // The rows below read bytes at fixed positions; a command outside the layout of every row is
  // refused before any of them looks at it.
  if (command.empty() || command.size() > CommandMaxLength) {
    errorText = "Invalid command length = " + std::to_string(command.size()) + ", valid: 1..127";
    lines.push_back({true, prefix + ".SendCommand " + errorText});
    return QV_CmdIgnored;
  }
  if (!ctx.Connected) {
    errorText = "No connection, Command ignored: " + Hex(command);
    lines.push_back({true, prefix + ".SendCommand " + errorText});
    return QV_CmdIgnored;
  }
  // The report server on the other side takes no instrument commands: a command that went
  // nowhere must not be reported as sent.
  if (ctx.DeviceKind == TQV_DeviceKind::QV_TCP_Device || ctx.DeviceKind == TQV_DeviceKind::QV_TCP_Archive) {
    errorText = "No instrument commands through a TCP source, Command ignored: " + Hex(command);
    lines.push_back({true, prefix + ".SendCommand " + errorText});
    return QV_CmdIgnored;
  }
  // A limit of zero means no limit; otherwise the command is refused once Pending exceeds it.
  if (ctx.CommandLimit != 0 && ctx.CommandLimit < ctx.Pending) {
    errorText = "Command FiFo full, Command ignored: " + Hex(command);
    lines.push_back({true, prefix + ".SendCommand " + errorText});
    return QV_CmdIgnored;
  }

  // The rows work on a copy, so the caller's command changes only when it is accepted.
  std::string work = command;
  TVerdict v;
  // A leading 0x85 takes the extended table before any top-bit handling, so ESP never strips it.
  if (At(work, 0) == 0x85)
    CheckExtended(ctx, work, v);
  else
    CheckPlain(ctx, work, v, lines);

  // A firmware of zero counts as unknown and skips this check. A refusal here also clears
  // SerialLimited, so the hex of the command is appended again.
  if (v.MinFirmware > 0 && ctx.Firmware != 0 && ctx.Firmware < v.MinFirmware) {
    v.Accepted = false;
    v.SerialLimited = false;
    v.Text = "Command not supported, Firmware < " + std::to_string(v.MinFirmware);
  }
  if (v.Accepted) {
    command = std::move(work);
    return QV_No_Err;
  }
  errorText = v.Text;
  // A serial-limit refusal already names the interval and carries no hex. Other texts show the
  // possibly rewritten command.
  if (!v.SerialLimited) errorText += ": " + Hex(work);
  lines.push_back({true, prefix + ".SendCommand failed: " + errorText});
  return QV_CmdIgnored;
}

std::string BuildLoginCommand(uint32_t value, uint32_t random) {
  // The order of the ten bytes is 0x85, 0x12, random bytes 3 and 2, x bytes 2 and 1, random byte
  // 1, x byte 0, random byte 0, x byte 3.
  const uint32_t x = value ^ LoginConstant;
  const auto b = [](uint32_t v, int i) { return static_cast<char>((v >> (8 * i)) & 0xFF); };
  return std::string{'\x85', '\x12', b(random, 3), b(random, 2), b(x, 2), b(x, 1),
                     b(random, 1), b(x, 0), b(random, 0), b(x, 3)};
}

uint32_t NextLoginRandom() {
  // The function-local static is built once, on first use, with thread-safe initialisation. Its
  // trivial destructor needs no unload step.
  static TLoginRandom generator;
  // Draws lie in 0..0x7FFFFFFE.
  std::uniform_int_distribution<uint32_t> range(0, 0x7FFFFFFEu);
  std::lock_guard<std::mutex> lock(generator.Lock);
  return range(generator.Engine);
}

namespace {

// The connections that reach no instrument able to answer these commands; null for the others.
const char* KindWithoutInstrumentCommands(TQV_DeviceKind kind) {
  // The returned label goes into the caller's error line.
  switch (kind) {
    case TQV_DeviceKind::QV_CAN_Tavik: return "CAN";
    case TQV_DeviceKind::QV_Simul: return "Demo";
    case TQV_DeviceKind::QV_FPGAUSB:
    case TQV_DeviceKind::QV_FPGANet: return "RawZRA";
    default: return nullptr;
  }
}

}  // namespace

std::string BuildConnectedUserCommand() { return std::string("\x85\x42\x01", 3); }

TQV_ErrorCode CheckConnectedUserRequest(const TCommandContext& ctx, int32_t deviceFirmware,
                                        std::string& errorLine) {
  errorLine.clear();
  const TQV_DeviceKind kind = ctx.DeviceKind;
  const char* why = KindWithoutInstrumentCommands(kind);
  if (!why) {
    if (ctx.PeerType == TQV_PeerType::ESP && deviceFirmware <= 100)
      why = "ESP FW <= 100";
    else if (ctx.PeerType == TQV_PeerType::Coldfire && deviceFirmware < 45)
      why = "CF FW < 45";
    else if (ctx.PeerType == TQV_PeerType::Coldfire && kind == TQV_DeviceKind::QV_Serial)
      why = "CF serial";
  }
  // Supported requests leave errorLine empty; refusals return QV_DLL_internalError with a line
  // naming why.
  if (!why) return QV_No_Err;
  errorLine = ctx.LogPrefix + ".RequestConnectedUser: not supported " + why;
  return QV_DLL_internalError;
}

TQV_ErrorCode BuildResetCommand(const TCommandContext& ctx, std::string& command, std::string& errorLine) {
  command.clear();
  errorLine.clear();
  const TQV_DeviceKind kind = ctx.DeviceKind;
  const char* why = KindWithoutInstrumentCommands(kind);
  if (!why && ctx.PeerType == TQV_PeerType::Coldfire && kind == TQV_DeviceKind::QV_Serial) why = "CF serial";
  if (why) {
    errorLine = ctx.LogPrefix + ".ResetDevice: not supported " + why;
    return QV_DLL_internalError;
  }
  if (ctx.PeerType == TQV_PeerType::ESP)
    command.assign("\x85\x51", 2);
  else if (ctx.PeerType == TQV_PeerType::Coldfire)
    command.assign("\x85\x50", 2);
  else
    return QV_DLL_internalError;
  return QV_No_Err;
}

void BinValuesToText(std::string& text, std::string_view bytes, int32_t divisor) {
  text.clear();
  bool all00 = true, allFF = true;
  for (char ch : bytes) {
    all00 = all00 && static_cast<uint8_t>(ch) == 0x00;
    allFF = allFF && static_cast<uint8_t>(ch) == 0xFF;
  }
  constexpr size_t kMaxValues = 24;
  // At most 24 values are read; trailing bytes short of a full group of four are ignored.
  const size_t groups = std::min(bytes.size() / 4, kMaxValues);
  for (size_t i = 0; i < groups; ++i) {
    int32_t v = static_cast<int32_t>(LoadBE32(reinterpret_cast<const uint8_t*>(bytes.data()) + 4 * i));
    // A block made up entirely of 0x00 or 0xFF bytes, or a single value of -1, prints as zero.
    // Example: 00 00 04 D2 with divisor 1000 gives 1.234 followed by ';'.
    if (all00 || allFF || v == -1) v = 0;
    AppendFixed(text, static_cast<double>(v) / divisor, 3, 14, '.');
    text.push_back(';');
  }
}

}  // namespace qv
