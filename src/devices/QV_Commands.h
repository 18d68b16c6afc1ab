// Decoding of instrument commands for the simulator: what each command asks for ends up in
// fields and one-shot flags that the simulator takes when it acts on them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/QV_CommonTypes.h"

namespace qv {

class TQV_CommandInterpreter {
 public:
  explicit TQV_CommandInterpreter(int loggerNo) : FLoggerNo(loggerNo) {}

  // True when the command is understood (values and flag set); false when it is refused, with
  // the error code and text set and every earlier value and flag left as it was.
  bool CheckCommand(std::string_view command);

  TQV_ErrorCode LastError() const { return FLastError; }
  const std::string& LastErrorText() const { return FLastErrorText; }

  // Read-and-clear: each returns whether its flag was set and clears it.
  bool TakeChannelCountChanged() { return Take(FChannelCountChanged); }
  bool TakeReadFramRequest() { return Take(FReadFramRequest); }
  bool TakeReadFramBlockRequest() { return Take(FReadFramBlockRequest); }
  bool TakeRateChanged() { return Take(FRateChanged); }
  bool TakeModeChanged() { return Take(FModeChanged); }
  bool TakeCommand0A() { return Take(FCommand0A); }
  bool TakeResyncRequest() { return Take(FResyncRequest); }
  bool TakeScramblerChanged() { return Take(FScramblerChanged); }
  bool TakeVersionRequest() { return Take(FVersionRequest); }
  bool TakeFramWrite() { return Take(FFramWrite); }

  // Decoded values; meaningful after the matching getter returned true.
  int32_t ChannelCount() const { return FChannelCount; }
  uint8_t Mode() const { return FMode; }
  uint8_t IntervalIndex() const { return FIntervalIndex; }
  uint8_t Scrambler() const { return FScrambler; }
  uint8_t MemoryBlock() const { return FMemoryBlock; }
  uint16_t MemoryOffset() const { return FMemoryOffset; }
  static constexpr size_t kMemoryDataSize = 128;
  const std::array<uint8_t, kMemoryDataSize>& MemoryData() const { return FMemoryData; }

 private:
  static bool Take(bool& flag) {
    const bool was = flag;
    flag = false;
    return was;
  }
  bool CheckSingleByte(uint8_t b, std::string_view command);
  bool CheckMultiByte(std::string_view command);
  bool Refuse(std::string_view prefix, std::string_view command);

  TQV_ErrorCode FLastError = QV_No_Err;
  std::string FLastErrorText;
  int FLoggerNo;

  int32_t FChannelCount = 0;
  uint8_t FMode = 0;
  uint8_t FIntervalIndex = 0;
  uint8_t FScrambler = 0;
  uint8_t FMemoryBlock = 0;
  uint16_t FMemoryOffset = 0;
  std::array<uint8_t, kMemoryDataSize> FMemoryData{};

  bool FChannelCountChanged = false;
  bool FReadFramRequest = false;
  bool FReadFramBlockRequest = false;
  bool FRateChanged = false;
  bool FModeChanged = false;
  bool FCommand0A = false;
  bool FResyncRequest = false;
  bool FScramblerChanged = false;
  bool FVersionRequest = false;
  bool FFramWrite = false;
};

}  // namespace qv
