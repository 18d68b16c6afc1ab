// Application commands are untrusted bytes: the validation must stay inside the command for any
// instrument, hand back only commands of 1..127 bytes, and never show a login password.
// The first 8 bytes choose the instrument, the rest is the command.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "api/QV_CommandCheck.h"
#include "core/CommonUtils.h"

namespace qv_fuzz {

inline void CheckCommand(bool ok) {
  if (!ok) std::abort();
}

inline int FuzzCommandCheck(const uint8_t* data, size_t size) {
  using namespace qv;
  if (size < 8) return 0;
  TCommandContext ctx;
  ctx.Connected = (data[0] & 0x80) == 0;
  ctx.PeerType = static_cast<TQV_PeerType>(data[0] & 0x03);
  ctx.DeviceKind = static_cast<TQV_DeviceKind>(data[1] % 14);
  ctx.HardFeature = static_cast<uint16_t>(data[2] | (data[3] << 8));
  ctx.Firmware = static_cast<int8_t>(data[4]) * 2;
  ctx.ChannelCount = static_cast<int8_t>(data[5]);
  ctx.CommandLimit = static_cast<int8_t>(data[6]) % 4;
  ctx.Pending = data[7] % 5;
  ctx.RawDataAllowed = (data[0] & 0x40) != 0;
  ctx.LogPrefix = "F";
  const std::string original(reinterpret_cast<const char*>(data + 8), size - 8);

  std::string command = original, error;
  TCommandLogLines lines;
  const TQV_ErrorCode code = ValidateCommand(ctx, command, error, lines);
  if (code == QV_No_Err) {
    CheckCommand(!command.empty() && command.size() <= CommandMaxLength);
    CheckCommand(error.empty());
  } else {
    CheckCommand(code == QV_CmdIgnored && !error.empty() && command == original);
  }
  // A login command is shown up to its sub-command only.
  if (original.size() > 2 && static_cast<uint8_t>(original[0]) == 0x85 && original[1] == 0x12) {
    const std::string full = "8512" + ::qv::StrToHex(original.substr(2, 1));
    CheckCommand(error.find(full) == std::string::npos);
    for (const auto& line : lines) CheckCommand(line.Text.find(full) == std::string::npos);
  }
  std::string line;
  (void)CheckConnectedUserRequest(ctx, ctx.Firmware, line);
  (void)BuildResetCommand(ctx, command, line);
  std::string text;
  BinValuesToText(text, original, ctx.Firmware == 0 ? 1000 : ctx.Firmware);
  CheckCommand(std::count(text.begin(), text.end(), ';') == static_cast<long>(std::min<size_t>(original.size() / 4, 24)));
  return 0;
}

}  // namespace qv_fuzz

#ifndef QV_FUZZ_BODY_ONLY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return qv_fuzz::FuzzCommandCheck(data, size); }
#endif
