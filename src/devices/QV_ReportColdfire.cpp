// Readers of ColdFire frames: the serial line, on which the host acknowledges every frame and
// sends commands byte by byte against the instrument's echo, and the USB, HID and LAN
// transports, which put frames into the ring unacknowledged. Also the ColdFire version parser
// and the device time that text readers keep from time stamps and data codes.
#include <charconv>
#include <exception>
#include <utility>

#include "core/CircularBuffer.h"
#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "devices/QV_BaseDevice.h"
#include "devices/QV_FileDevices.h"
#include "devices/QV_Report.h"

namespace qv {

namespace {

// The two bytes that close a frame; the serial reader acknowledges a frame by sending back the
// same end byte it closed with.
constexpr uint8_t EndBF = 0xBF;
constexpr uint8_t EndBD = 0xBD;
// A byte that must not appear in the stream: the serial reader stops with QV_Err_BadFormat, and
// the USB reader drops the frame and resynchronises.
constexpr uint8_t Illegal = 0xBE;
// Sent right after an end byte, the pair refuses a frame whose length or checksum failed, or an
// end byte that matches no frame.
constexpr uint8_t Nak = 0xFE;
// After longer than this without a byte, the serial reader drops its partial frame and sends
// FrameEscape; without an echo for this long, the command step gives up on the command.
constexpr uint64_t SerialSilenceMs = 1000;
// One call of the serial reader handles at most this many bytes, so that a line that never
// ends a frame cannot hold the fetch.
constexpr int MaxSerialBytesPerCall = 2 * static_cast<int>(MaxFrameSize) + 8;
// The USB resync peeks at most this many bytes per call while it looks for an end byte.
constexpr uint32_t MaxResyncScan = 4096;

bool IsEnd(uint8_t b) { return b == EndBF || b == EndBD; }

std::string Hex2(uint8_t b) { return IntToHex(b, 2); }

// 24 characters hold any int64 in decimal (at most 20 with the sign), so to_chars cannot run out
// of room.
std::string Num(int64_t v) {
  char buf[24];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Only commands starting 0x85 0x12 are masked in the logs.
bool IsLogin(std::string_view cmd) {
  return cmd.size() >= 2 && static_cast<uint8_t>(cmd[0]) == 0x85 && static_cast<uint8_t>(cmd[1]) == 0x12;
}

// One byte of a command (or of its echo) for the logs: the login command shows only its
// first two bytes.
std::string CommandByteText(std::string_view cmd, size_t pos, uint8_t b) {
  // From the third byte on, each byte of the login command shows as "**", so a login's fifth byte
  // is logged as "**" instead of its hex.
  if (IsLogin(cmd) && pos >= 2) return "**";
  return Hex2(b);
}

// Echo bytes for the logs, masked like the command they answer.
std::string EchoText(std::string_view cmd, std::string_view echo) {
  // The login's echo is cut to its first two bytes rather than masked byte by byte.
  if (IsLogin(cmd)) return StrToHex(echo.substr(0, 2));
  return TQV_BaseDevice::CommandToLogText(echo);
}

// The write's error, taken from the device with its text: a failed write is reported as a
// write error unless the transfer was interrupted.
TQV_ErrorCode TakeWriteError(TQV_BaseDevice& device, std::string& text) {
  // TakeLastError hands the device's error text over into text, and every code other than
  // interrupted becomes QV_WriteError.
  return device.TakeLastError(text) == QV_Err_DataTransferInterrupted ? QV_Err_DataTransferInterrupted : QV_WriteError;
}

// Leading decimal digits after blanks; false when there are none.
bool LeadingNumber(std::string_view text, int32_t& value, size_t& end) {
  // Only spaces are skipped, and end is set even on failure, to the position after the blanks.
  size_t b = 0;
  while (b < text.size() && text[b] == ' ') ++b;
  // At most nine digits are read, so the value fits int32 (999999999 < 2^31); for example " 112US"
  // gives 112 and end 4.
  size_t e = b;
  while (e < text.size() && e - b < 9 && text[e] >= '0' && text[e] <= '9') ++e;
  end = e;
  if (e == b) return false;
  // With one to nine digits from_chars cannot fail, so its result is not checked.
  std::from_chars(text.data() + b, text.data() + e, value);
  return true;
}

// The prefix includes its colon, as "ZRA:"; any prefix not listed gives 0x8000, the same word
// ResetVersionFields leaves.
uint16_t FamilyFeature(std::string_view prefix) {
  if (prefix == "ZRA:" || prefix == "RawZRA:") return 0x0001;
  if (prefix == "ZR40:") return 0x0008;
  if (prefix == "HTB:") return 0x0002;
  if (prefix == "ZRV:") return 0x2001;
  return 0x8000;
}

// Each letter found anywhere in the text adds its bit, so order and repeats change nothing: "SU"
// and "US" give the same word.
uint16_t LetterFeatures(std::string_view letters) {
  uint16_t f = 0;
  if (letters.find('U') != std::string_view::npos) f |= 0x0002;
  if (letters.find('S') != std::string_view::npos) f |= 0x0004;
  if (letters.find('F') != std::string_view::npos) f |= 0x4000;
  return f;
}

}  // namespace

// ===== serial line =========================================================================

TQV_ErrorCode TQV_ReportDevice::SerialGetReport(std::string& report) {
  // Read step of the serial line: bytes are read one at a time and decoded into FSerialFrame
  // across calls. A checked frame is delivered in report and then acknowledged, or, when a command
  // is held, answered with the command's first byte instead, which gives the next turn to
  // ProcessCommandSerial.
  report.clear();
  // An ESP peer gets the ESP reader and BaseProcessCommand installed for later calls, and this
  // call is already served by ESPGetReport.
  if (FDevice.GetPeerType() == TQV_PeerType::ESP) {
    Log(".SerialGetReport umschalten auf ESP");
    InstallTextReader(&TQV_ReportDevice::ESPGetReport, &TQV_ReportDevice::BaseProcessCommand);
    return ESPGetReport(report);
  }
  // The log state is read once per call; logRaw writes each raw token to both FLoggerNo and
  // FLoggerNo+1.
  const bool logOpen = IsLogOpen(FLoggerNo);
  auto logRaw = [&](std::string_view text) {
    if (!logOpen) return;
    LogWrite(FLoggerNo, text);
    LogWrite(FLoggerNo + 1, text);
  };
  // Puts the device's error text into report and returns QV_WriteError or
  // QV_Err_DataTransferInterrupted.
  auto writeFailed = [&](std::string_view what) {
    const TQV_ErrorCode e = TakeWriteError(FDevice, report);
    LogError(".SerialGetReport " + std::string(what));
    return e;
  };
  // A zero count makes the next data byte start a new frame, and clearing the escape offset keeps
  // it from reaching into that frame.
  auto resetFrame = [&] {
    FSerialFrame.clear();
    FSerialCount = 0;
    FSerialChecksum = 0;
    FSerialEscape = 0;
  };
  std::string d;
  // The loop ends on a delivered or refused frame, an error or an empty read. After
  // MaxSerialBytesPerCall bytes it returns empty with no error, and the partial frame carries over
  // to the next call.
  for (int handled = 0; handled < MaxSerialBytesPerCall; ++handled) {
    FDevice.DeviceRead(d, 1);
    // An empty read means no byte is waiting: a device error is returned as it is, otherwise only
    // the silence clock is checked.
    if (d.empty()) {
      const TQV_ErrorCode e = CheckDeviceError(report);
      if (e == QV_No_Err) {
        const uint64_t now = FDevice.NowTick();
        // A zero tick only starts the clock, so the first empty read never counts as silence.
        if (FSerialLastByteTick == 0) {
          FSerialLastByteTick = now;
        } else if (now > FSerialLastByteTick && now - FSerialLastByteTick > SerialSilenceMs) {
          // The instrument went quiet: what came of a frame is lost, and 0xBC asks it to go on.
          resetFrame();
          // Restarting the clock allows at most one FrameEscape per second of silence. For
          // example, a last byte at tick 5000 and an empty read at 6001 (1001 > 1000) send one,
          // and the next can go at 7002 at the earliest. The now > check keeps a clock that went
          // back from wrapping the unsigned difference.
          FSerialLastByteTick = now;
          if (!FDevice.WriteCommand(std::string(1, static_cast<char>(FrameEscape)))) return writeFailed("BC");
          logRaw("<BC>");
        }
      }
      // With no error the call returns QV_No_Err and an empty report, meaning nothing arrived this
      // time.
      return e;
    }
    const auto c = static_cast<uint8_t>(d[0]);
    // Every byte restarts the silence clock, including bytes that end up ignored.
    FSerialLastByteTick = FDevice.NowTick();
    if (logOpen) logRaw(Hex2(c));

    // The escape byte itself is neither stored nor counted; it lowers the next byte by 4, so an
    // escape followed by 0xC3 stores 0xBF.
    if (c == FrameEscape) {
      FSerialEscape = -4;
      continue;
    }
    // An end byte closes a frame only after at least one data byte; a bare end byte falls to the
    // branch further down.
    if (IsEnd(c) && FSerialCount > 0) {
      FSerialLastEnd = c;
      // The first decoded byte claims the frame's length, counting itself and the checksum; values
      // 0 to 3 stand for 256 to 259, so 0x02 claims 258.
      const int32_t claimed = static_cast<uint8_t>(FSerialFrame[0]) < 4 ? static_cast<uint8_t>(FSerialFrame[0]) + 256
                                                                        : static_cast<uint8_t>(FSerialFrame[0]);
      // The checksum holds when all decoded bytes, length and checksum included, add up to 0
      // modulo 256. The counts are copied before resetFrame so the log can show them.
      if (claimed != FSerialCount || FSerialChecksum != 0) {
        const char nak[2] = {static_cast<char>(c), static_cast<char>(Nak)};
        const int32_t count = FSerialCount;
        const uint8_t sum = FSerialChecksum;
        resetFrame();
        if (!FDevice.WriteCommand(std::string(nak, 2))) return writeFailed("LastEOL=" + Hex2(c));
        logRaw("{LA" + Hex2(c) + "}");
        LogError(".SerialGetReport LEN or CHK error: LenFound=" + Num(count) + " LenClaimed=" + Num(claimed) +
                 " ChkFound=" + Num(sum) + " ChkClaimed=" + Num(FSerialLastByte));
        // For this call the caller gets neither a frame nor an error. The log's ChkClaimed is the
        // raw byte that came before the end byte.
        return QV_No_Err;
      }
      // Kept so that a repeated end byte or a finished command echo can be answered with the same
      // acknowledgement.
      FSerialLastAck = c;
      // Drops the length byte in front and the checksum at the back; for example, the decoded
      // bytes len, 0x70, 0x01, x, chk deliver 0x70, 0x01, x.
      report.assign(FSerialFrame, 1, FSerialFrame.size() - 2);
      resetFrame();
      // Only frames starting 0x70 0x01 are parsed. The result is not used here; the version fields
      // are updated as a side effect.
      ExtractFirmware(report);
      // For a frame starting 0x79 0x01, the device gets the bytes after those two, which the log
      // ties to resetting the command delay.
      if (report.size() >= 2 && static_cast<uint8_t>(report[0]) == 0x79 && static_cast<uint8_t>(report[1]) == 0x01) {
        Log(".SerialGetReport 7901 -> reset cmd delay");
        FDevice.AnswerReceived(0x7901, std::string_view(report).substr(2));
      }
      FDevice.IncReportCounter();
      UpdateDeviceMsFromReport(report, 1);
      THeldCommand command;
      std::string refused;
      // A command is taken only while the device's command delay is zero; otherwise the queue is
      // not touched and the plain acknowledgement goes out.
      const bool taken = FDevice.GetDelayNextCmdMs() == 0 && TakeCommand(command, refused);
      if (!refused.empty()) {
        // This call delivers the frame; the next one, a command step, the refusal.
        FSerialRefusal = std::move(refused);
        FReadTurn = false;
      }
      // A command without bytes ends as sent at once and is then treated like no command.
      if (taken && command.Bytes.empty()) {
        std::string none;
        EndCommand(command, true, none);
      }
      // The plain acknowledgement is the frame's own end byte, sent back alone.
      if (!taken || command.Bytes.empty()) {
        if (!FDevice.WriteCommand(std::string(1, static_cast<char>(c)))) {
          report.clear();
          return writeFailed("LastAckn " + Hex2(c));
        }
        logRaw("{La" + Hex2(c) + "}");
        if (logOpen) {
          LogNewLine(FLoggerNo);
          LogNewLine(FLoggerNo + 1);
        }
        return QV_No_Err;
      }
      // The command goes out instead of the acknowledgement, one byte per echo; the
      // acknowledgement follows when the echo is complete.
      FSerialCommand = std::move(command);
      FSerialEcho.clear();
      // The echo clock starts at the first command byte, and ProcessCommandSerial gives up after
      // SerialSilenceMs without an echo. The cleared FReadTurn gives the next turn to the command
      // step.
      FSerialEchoTick = FDevice.NowTick();
      FReadTurn = false;
      // If the first byte cannot be written, the command ends as failed with the device's text and
      // reading resumes. The delivered frame is withdrawn: report carries that text instead.
      if (!FDevice.WriteCommand(FSerialCommand.Bytes.substr(0, 1))) {
        const THeldCommand lost = std::exchange(FSerialCommand, THeldCommand{});
        FReadTurn = true;
        report.clear();
        const TQV_ErrorCode e = writeFailed("Cmd[1] " + TQV_BaseDevice::CommandToLogText(lost.Bytes));
        EndCommand(lost, false, report);
        return e;
      }
      logRaw("{Cs" + Hex2(static_cast<uint8_t>(FSerialCommand.Bytes[0])) + "}");
      return QV_No_Err;
    }
    // A bare end byte is consumed and reading goes on in this call. For example, after a frame
    // closed with 0xBF, a bare 0xBF resends the stored acknowledgement, while a bare 0xBD is
    // answered with 0xBD 0xFE.
    if (IsEnd(c)) {
      if (c == FSerialLastEnd) {
        // The instrument missed our acknowledgement and repeats its frame end.
        if (!FDevice.WriteCommand(std::string(1, static_cast<char>(FSerialLastAck))))
          return writeFailed("LastAckn " + Hex2(FSerialLastAck));
        logRaw("{lA" + Hex2(FSerialLastAck) + "}");
        if (logOpen) {
          LogNewLine(FLoggerNo);
          LogNewLine(FLoggerNo + 1);
        }
      } else {
        const char nak[2] = {static_cast<char>(c), static_cast<char>(Nak)};
        if (!FDevice.WriteCommand(std::string(nak, 2))) return writeFailed("OLD=" + Hex2(c));
        if (logOpen) {
          qv::Log(FLoggerNo, "{of" + Hex2(c) + "}");
          qv::Log(FLoggerNo + 1, "{of" + Hex2(c) + "}");
        }
      }
      continue;
    }
    if (c == Illegal) {
      report = "SerialGetReport: received illegal $BE";
      LogError("### " + report);
      return QV_Err_BadFormat;
    }
    // The first data byte of a frame clears the buffer and the checksum; reserving MaxFrameSize
    // avoids regrowth while bytes come in.
    if (FSerialCount == 0) {
      FSerialFrame.clear();
      FSerialFrame.reserve(MaxFrameSize);
      FSerialChecksum = 0;
    }
    ++FSerialCount;
    // Bytes beyond MaxFrameSize are counted but neither stored nor summed; the grown count is
    // still compared with the claimed length at the end byte.
    if (FSerialCount > static_cast<int32_t>(MaxFrameSize)) {
      LogError(".SerialGetReport too many bytes received: " + Num(FSerialCount) + ", maximal length: 260");
    } else {
      // The escape offset is applied here, and the uint8_t casts keep both value and sum modulo
      // 256.
      const auto v = static_cast<uint8_t>(c + FSerialEscape);
      FSerialFrame.push_back(static_cast<char>(v));
      FSerialChecksum = static_cast<uint8_t>(FSerialChecksum + v);
    }
    // An escape reaches only the one byte after it.
    FSerialEscape = 0;
    // The raw byte, before the escape offset, is what the length-or-checksum log reports as the
    // claimed checksum.
    FSerialLastByte = c;
  }
  return QV_No_Err;
}

// Command step of the serial line: after SerialGetReport sent the first byte of a held command in
// place of an acknowledgement, each echoed byte is answered with the next command byte. A
// complete, matching echo is followed by the withheld acknowledgement, which ends the command and
// returns the line to the read step.
TQV_ErrorCode TQV_ReportDevice::ProcessCommandSerial(std::string& report) {
  report.clear();
  // Without a held command, the turn goes back to reading; a refusal parked by the read step is
  // handed out once, with QV_CmdIgnored.
  if (FSerialCommand.Bytes.empty()) {
    FReadTurn = true;
    if (FSerialRefusal.empty()) return QV_No_Err;
    report = std::exchange(FSerialRefusal, std::string());
    return QV_CmdIgnored;
  }
  // A reference into FSerialCommand, used only before endUnsent or std::exchange empties it.
  const std::string& command = FSerialCommand.Bytes;
  const bool logOpen = IsLogOpen(FLoggerNo);
  auto logRaw = [&](std::string_view text) {
    if (!logOpen) return;
    LogWrite(FLoggerNo, text);
    LogWrite(FLoggerNo + 1, text);
  };
  // The command ends unsent (a block, with the rest of its write) with the failure in report;
  // reading goes on, and the instrument repeats its frame end until it is acknowledged.
  auto endUnsent = [&](TQV_ErrorCode e) {
    const THeldCommand lost = std::exchange(FSerialCommand, THeldCommand{});
    FSerialEcho.clear();
    FReadTurn = true;
    EndCommand(lost, false, report);
    return e;
  };
  auto giveUp = [&](std::string_view what) {
    const TQV_ErrorCode e = TakeWriteError(FDevice, report);
    LogError(".ProcessCommandSerial " + std::string(what));
    return endUnsent(e);
  };
  std::string d;
  for (int handled = 0; handled < MaxSerialBytesPerCall; ++handled) {
    FDevice.DeviceRead(d, 1);
    if (d.empty()) {
      const uint64_t now = FDevice.NowTick();
      if (const TQV_ErrorCode e = CheckDeviceError(report); e != QV_No_Err) {
        // A lost (and maybe reopened) line takes the echo with it: the instrument never
        // completes it. The restart byte follows after a second of silence in the read turn.
        LogError(".ProcessCommandSerial " + TQV_BaseDevice::CommandToLogText(command.substr(0, 2)) +
                 " ended by the device error: " + report);
        FSerialLastByteTick = now;
        return endUnsent(e);
      }
      // The echo may take up to SerialSilenceMs from the last echo byte or from the first command
      // byte. For example, a byte sent at 10000 with nothing by 10900 just returns, while at 11001
      // the command ends.
      if (now <= FSerialEchoTick || now - FSerialEchoTick <= SerialSilenceMs) return QV_No_Err;
      // No echo: the instrument did not take the byte (or lost the line meanwhile). The command
      // ends, and 0xBC asks the instrument to go on, as after silence inside a frame.
      report = "No echo from the instrument for command " + TQV_BaseDevice::CommandToLogText(command.substr(0, 2));
      LogError(".ProcessCommandSerial " + report);
      // Not a failed write: the line is there, so the connection stays.
      const TQV_ErrorCode e = endUnsent(QV_CmdIgnored);
      // The silence clock restarts, so the read step does not send another FrameEscape within the
      // next second.
      FSerialLastByteTick = now;
      // If the escape cannot be written, the write's error text is taken and dropped, so report
      // keeps the no-echo text and the result stays QV_CmdIgnored.
      if (!FDevice.WriteCommand(std::string(1, static_cast<char>(FrameEscape)))) {
        LogError(".ProcessCommandSerial BC");
        std::string lost;
        FDevice.TakeLastError(lost);
        return e;
      }
      logRaw("<BC>");
      return e;
    }
    const auto c = static_cast<uint8_t>(d[0]);
    FSerialLastByteTick = FDevice.NowTick();
    // A repeat of the last frame end is not an echo byte: it neither restarts the echo clock nor
    // enters FSerialEcho.
    if (c == FSerialLastEnd) {
      Log(".ProcessCommandSerial Ignore LastEOL [" + Hex2(c) + "]");
      continue;
    }
    // Each echo byte restarts the echo clock, so a long command is not cut off by its total time.
    FSerialEchoTick = FSerialLastByteTick;
    if (logOpen) {
      std::string shown(1, '[');
      shown += CommandByteText(command, FSerialEcho.size(), c);
      shown += ']';
      logRaw(shown);
    }
    // The next command byte goes out only after the previous one came back: a three-byte command
    // goes as byte 0, echo, byte 1, echo, byte 2, echo, and is then compared.
    FSerialEcho.push_back(static_cast<char>(c));
    if (FSerialEcho.size() < command.size()) {
      const size_t pos = FSerialEcho.size();
      if (!FDevice.WriteCommand(command.substr(pos, 1)))
        return giveUp("CharCount=" + Num(static_cast<int64_t>(pos + 1)) + " " +
                      TQV_BaseDevice::CommandToLogText(command));
      logRaw("{cs" + CommandByteText(command, pos, static_cast<uint8_t>(command[pos])) + "}");
      continue;
    }
    // The echo is compared only once it is complete; on a mismatch the whole command is sent again
    // from its first byte, with the acknowledgement still withheld.
    if (FSerialEcho != command) {
      const std::string line = FLogPrefix + ".ProcessCommandSerial EchoErr->{" + EchoText(command, FSerialEcho) + "}";
      qv::LogError(FLoggerNo, line);
      qv::LogError(FLoggerNo + 1, line);
      FSerialEcho.clear();
      if (!FDevice.WriteCommand(command.substr(0, 1)))
        return giveUp("CharCount=1 " + TQV_BaseDevice::CommandToLogText(command));
      logRaw("{cs" + Hex2(static_cast<uint8_t>(command[0])) + "}");
      continue;
    }
    FReadTurn = true;
    const auto first = static_cast<uint8_t>(command[0]);
    // Any command whose first byte has the top bit set, except 0x85, sets FCmdBufferCleared.
    if ((first & 0x80) != 0 && first != 0x85) FCmdBufferCleared = true;
    const THeldCommand done = std::exchange(FSerialCommand, THeldCommand{});
    FSerialEcho.clear();
    // The acknowledgement ends the command at the instrument: only then has it gone out whole.
    if (!FDevice.WriteCommand(std::string(1, static_cast<char>(FSerialLastAck)))) {
      const TQV_ErrorCode e = TakeWriteError(FDevice, report);
      LogError(".ProcessCommandSerial LastAckn=" + Hex2(FSerialLastAck));
      EndCommand(done, false, report);
      return e;
    }
    logRaw("{la" + Hex2(FSerialLastAck) + "}");
    std::string none;
    EndCommand(done, true, none);
    return QV_No_Err;
  }
  // When the byte limit is reached mid-echo, the command stays held and the next call goes on
  // where the echo stopped.
  return QV_No_Err;
}

// ===== USB, HID and LAN frames =============================================================

TQV_ErrorCode TQV_ReportDevice::USBGetReport(std::string& report) {
  // Frame reader for USB, HID and LAN: frames are peeked from the device's ring and consumed only
  // once decoded, so an incomplete frame stays for a later call.
  report.clear();
  // Demo data and ESP peers switch to their own reader for later calls and serve this call too,
  // keeping FTextCommand as the command step.
  if (FDevice.GetDemoData()) {
    Log(".USBGetReport umschalten auf Demodaten");
    InstallTextReader(&TQV_ReportDevice::DemoGetReport, FTextCommand);
    return DemoGetReport(report);
  }
  if (FDevice.GetPeerType() == TQV_PeerType::ESP) {
    Log(".USBGetReport umschalten auf ESP");
    InstallTextReader(&TQV_ReportDevice::ESPGetReport, FTextCommand);
    return ESPGetReport(report);
  }
  // step names the current stage for the exception log at the end.
  const char* step = ".USBGetReport.ignoreNextBF";
  // PeekBytes lets one short peek per call go to the device; after that, a short ring makes the
  // call return nothing instead of going there again.
  bool waitAllowed = true;
  // Nothing (more) to read: the device's error, if any, is the result.
  auto nothing = [&]() {
    const TQV_ErrorCode e = CheckDeviceError(report);
    if (e != QV_No_Err) LogError(".USBGetReport.DeviceError(" + GetErrorName(e) + ")=" + report);
    EndReadTurn();
    return e;
  };
  try {
    TCircularBuffer& ring = FDevice.ReceiveBuffer();
    uint8_t c = 0;
    // Set when the last frame was taken before its end byte arrived: a first byte that is an end
    // byte is dropped now, and anything else is kept and logged.
    if (FIgnoreNextEnd) {
      if (!FDevice.PeekChar(c)) return nothing();
      waitAllowed = false;
      FIgnoreNextEnd = false;
      if (IsEnd(c))
        FDevice.ConfirmPeekedData(1);
      else if (FReportLog)
        Log(".USBGetReport.ignoreNextBF: NICHT \xFC" "berlesen=" + Hex2(c));
    }

    step = ".USBGetReport.missingBF";
    // After an illegal byte or a checksum error, everything up to and including the next end byte
    // is dropped; three stray bytes followed by 0xBF drop four bytes and end the resync. Without
    // an end byte in the scan, all scanned bytes go and the resync continues next call.
    if (FResync) {
      if (ring.GetAmount() == 0) {
        if (!waitAllowed || !FDevice.PeekChar(c)) return nothing();
        waitAllowed = false;
      }
      // FUsbFrame serves as scratch for the scan here.
      ring.PeekAnsiString(FUsbFrame, std::min(ring.GetAmount(), MaxResyncScan));
      size_t dropped = 0;
      while (dropped < FUsbFrame.size() && !IsEnd(static_cast<uint8_t>(FUsbFrame[dropped]))) ++dropped;
      const bool found = dropped < FUsbFrame.size();
      FDevice.ConfirmPeekedData(static_cast<uint16_t>(found ? dropped + 1 : dropped));
      if (found) FResync = false;
      LogError(".USBGetReport.missingBF \xFC" "berlesen (" + Num(static_cast<int64_t>(dropped)) +
               "): " + StrToHex(std::string_view(FUsbFrame).substr(0, dropped)));
      if (!found) return nothing();
    }

    step = ".USBGetReport.ESC and Len";
    // The frame head is two bytes: the first is added into n below, and the second is LEN.
    if (!PeekBytes(FUsbHead, 2, waitAllowed)) return nothing();
    const auto esc = static_cast<uint8_t>(FUsbHead[0]);
    auto lenByte = static_cast<uint8_t>(FUsbHead[1]);
    size_t start = 2;
    if (lenByte == FrameEscape) {
      // LEN itself in the escaped range: its value follows.
      if (!PeekBytes(FUsbHead, 3, waitAllowed)) return nothing();
      // The third byte less 4 gives LEN and decoding starts after it; FUsbHead keeps only the two
      // raw bytes for the comparison further down.
      lenByte = static_cast<uint8_t>(static_cast<uint8_t>(FUsbHead[2]) - 4);
      start = 3;
      FUsbHead.resize(2);
    }
    // As on the serial line, LEN values 0 to 3 stand for 256 to 259.
    const uint32_t len = lenByte < 4 ? lenByte + 256u : lenByte;
    // n counts the two head bytes, the LEN-1 decoded bytes after LEN (checksum included) and one
    // escape byte per unit of the first head byte; a first byte of 1 and LEN 5 give 7. The
    // trailing end byte is not part of n.
    const uint32_t n = len + esc + 1;

    step = ".USBGetReport.ReadReport";
    if (!PeekBytes(FUsbFrame, n, waitAllowed)) {
      // An end byte in what has come of the frame already breaks it: waiting for the rest
      // would only hold up the frames behind it.
      ring.PeekAnsiString(FUsbFrame, std::min(ring.GetAmount(), n));
      // The scan starts after the head, so only end bytes inside the body count; decoding below
      // then stops at the first one.
      bool broken = false;
      for (size_t i = start; i < FUsbFrame.size() && !broken; ++i) broken = IsEnd(static_cast<uint8_t>(FUsbFrame[i]));
      if (!broken) return nothing();
    }
    // The second peek starts again at the ring's front. A head that no longer matches means the
    // ring changed between the peeks, and the call returns nothing without consuming anything.
    if (FUsbFrame.compare(0, 2, FUsbHead) != 0) {
      LogError(".USBGetReport.escLenStr(" + StrToHex(FUsbHead) + ") stimmt nicht mehr. Wurde Puffer gel\xF6" "scht? s=" +
               StrToHex(FUsbFrame));
      return QV_No_Err;
    }

    step = ".USBGetReport.checkReport";
    // Decoding stops at the first end or illegal byte and counts it as handled, so that byte is
    // consumed with the frame.
    enum class TFault { none, end, illegal, checksum } fault = TFault::none;
    int adjust = 0;
    // The sum starts with LEN, so the length byte is part of the checksum, as on the serial line.
    uint8_t sum = lenByte;
    size_t handled = start;
    const size_t limit = FUsbFrame.size();
    for (; handled < limit; ++handled) {
      const auto b = static_cast<uint8_t>(FUsbFrame[handled]);
      if (b == FrameEscape) {
        adjust = -4;
        continue;
      }
      if (IsEnd(b)) {
        fault = TFault::end;
        ++handled;
        break;
      }
      if (b == Illegal) {
        fault = TFault::illegal;
        ++handled;
        break;
      }
      const auto v = static_cast<uint8_t>(b + adjust);
      adjust = 0;
      report.push_back(static_cast<char>(v));
      sum = static_cast<uint8_t>(sum + v);
    }
    if (fault == TFault::none) {
      // When the first decoded byte has its top bit set, only the low seven bits of the sum must
      // be zero; a sum of 0x80 then passes.
      if (!report.empty() && (static_cast<uint8_t>(report[0]) & 0x80) != 0) sum &= 0x7F;
      // An empty body counts as a checksum fault too.
      if (sum != 0 || report.empty()) fault = TFault::checksum;
    }
    // On success the trailing end byte is not consumed here; it is handled after the checksum is
    // removed.
    FDevice.ConfirmPeekedData(static_cast<uint16_t>(handled));

    TQV_ErrorCode result = QV_No_Err;
    // An unexpected end byte sets no resync, because that end byte has already been consumed; the
    // illegal byte and the checksum fault do set it.
    if (fault != TFault::none) {
      const std::string done = StrToHex(FUsbHead) + StrToHex(report);
      const char* text = nullptr;
      if (fault == TFault::end) {
        LogError(".USBGetReport.USB unerwartetes $BF, $BD empfangen ! ###############");
        Log(".USBGetReport.bisher verarbeitet($BF/$BD): " + done);
        text = "GetReport: unexpected end character received";
      } else if (fault == TFault::illegal) {
        LogError(".USBGetReport.unerlaubtes $BE empfangen ! ####");
        Log(".USBGetReport.bisher verarbeitet($BE): " + done);
        text = "GetReport: received illegal $BE";
        FResync = true;
      } else {
        const uint8_t claimed = report.empty() ? 0 : static_cast<uint8_t>(report.back());
        LogError(".USBGetReport.CHK error: Len=" + Num(len) + " ChkFound=" + Hex2(sum) + " ChkClaimed=" + Hex2(claimed));
        Log(".USBGetReport.bisher verarbeitet(CheckSum): " + done);
        text = "GetReport: CheckSum error";
        FResync = true;
      }
      report.clear();
      // A device error takes precedence over the format error. Otherwise one armed
      // FIgnoreNextFormatError swallows this fault, and the exchange disarms it.
      result = CheckDeviceError(report);
      if (result == QV_No_Err) {
        if (FIgnoreNextFormatError.exchange(false)) {
          Log(".USBGetReport.IgnoreNextFormatError");
        } else {
          report = text;
          result = QV_Err_BadFormat;
        }
      }
      EndReadTurn();
      return result;
    }

    report.pop_back();  // CHK
    // A good frame disarms the one-shot ignore of a format error.
    FIgnoreNextFormatError = false;
    UpdateDeviceMsFromReport(report, 1);

    step = "USBGetReport.finishReport";
    // The end byte after the frame is consumed when it is there. A non-end byte stays as the start
    // of the next frame, and an empty ring arms FIgnoreNextEnd for the next call.
    if (ring.PeekChar(c)) {
      if (IsEnd(c))
        FDevice.ConfirmPeekedData(1);
      else
        LogError(".USBGetReport n\xE4" "chstes Zeichen kein BF: " + Hex2(c));
    } else {
      FIgnoreNextEnd = true;
      Log(".USBGetReport.ignoreNextBF");
    }

    // Only the first version frame is delivered; later ones are logged and emptied, though
    // ExtractFirmware has already parsed their fields.
    if (ExtractFirmware(report)) {
      if (FVersionReceived) {
        Log(".USBGetReport Ignore multiple version string: " + StrToHexGrouped(report));
        report.clear();
      } else {
        Log(".USBGetReport FirmwareVersion=" + Num(FVersion) + ", Feature=" + IntToHex(FFeature, 4) +
            ", Date=" + FVersionDate + ", FPGAVersion=" + FVersionHW);
        FVersionReceived = true;
      }
    }
    if (report.size() >= 2 && static_cast<uint8_t>(report[0]) == 0x79 && static_cast<uint8_t>(report[1]) == 0x01) {
      Log(".USBGetReport 7901 -> reset cmd delay");
      FDevice.AnswerReceived(0x7901, std::string_view(report).substr(2));
    }
    if (FReportLog && IsLogOpen(FLoggerNo)) Log("               " + StrToHexGrouped(FUsbFrame.substr(0, n)));
    EndReadTurn();
    return QV_No_Err;
  } catch (const std::exception& e) {
    LogException(FLoggerNo, FLogPrefix + step, e);
    throw;
  }
}

// This line takes a command only byte by byte against its echo: a record fetch made while an
// echo runs carries that echo on, and never writes a held command in one piece, which the
// instrument would read as junk commands.
TQV_ErrorCode TQV_ReportDevice::ProcessCommandSerialStruct(TQV_ReportStruct& rec) {
  rec.Clear();
  std::string text;
  // Runs the text road's command step and carries its result inside the record.
  const TQV_ErrorCode result = ProcessCommandSerial(text);
  // On the record road a failed write is a report, not a failed call.
  if (result != QV_No_Err) rec.SetError(result, text);
  return QV_No_Err;
}

// Record reader while the peer type is open: an ESP peer installs the ESP record pair and reads
// through it, otherwise an empty record is returned.
TQV_ErrorCode TQV_ReportDevice::UnknownGetReportStruct(TQV_ReportStruct& rec) {
  if (FDevice.GetPeerType() == TQV_PeerType::ESP) {
    Log(".UnknownGetReportStruct umh\xE4" "ngen auf ESP");
    InstallRecordReader(&TQV_ReportDevice::ESPGetReportStruct, &TQV_ReportDevice::BaseProcessCommandStruct);
    return ESPGetReportStruct(rec);
  }
  rec.Clear();
  return QV_No_Err;
}

// ===== versions ============================================================================

int32_t TQV_ReportDevice::ColdFireFirmwareOf(std::string_view report) {
  // Parses just the version number of a 0x70 0x01 frame without touching any field, and gives 0
  // for any missing piece. The 8 skips "VERSION" and the character after it, so "VERSION ZRA:
  // 112US CF <date>" gives 112.
  if (report.size() < 2 || static_cast<uint8_t>(report[0]) != 0x70 || static_cast<uint8_t>(report[1]) != 0x01) return 0;
  const std::string_view text = report.substr(2);
  const size_t at = text.find("VERSION");
  if (at == std::string_view::npos || at + 8 > text.size()) return 0;
  const std::string_view vs = text.substr(at + 8);
  const size_t colon = vs.find(": ");
  int32_t number = 0;
  size_t end = 0;
  if (colon == std::string_view::npos || !LeadingNumber(vs.substr(colon + 2), number, end)) return 0;
  return number;
}

// Parses a 0x70 0x01 version frame into the version fields and passes them to the device; true
// when a version number or a user id was read.
bool TQV_ReportDevice::ExtractFirmware(std::string_view report) {
  if (report.size() < 2 || static_cast<uint8_t>(report[0]) != 0x70 || static_cast<uint8_t>(report[1]) != 0x01)
    return false;
  // Fields are reset first, so a frame that fails leaves the defaults rather than the previous
  // version.
  ResetVersionFields();
  const std::string_view text = report.substr(2);
  const size_t at = text.find("VERSION");
  // Needs "VERSION" and ": " somewhere in the text; otherwise the whole text is kept as
  // FVersionString and false is returned.
  if (at == std::string_view::npos || text.find(": ") == std::string_view::npos) {
    FVersion = -1;
    FVersionString = std::string(text);
    FVersionDate.clear();
    FFeature = 0x8000;
    LogError(".ExtractFirmware: unknown version string=" + FVersionString);
    return false;
  }
  // As in ColdFireFirmwareOf, the character after "VERSION" is skipped; trailing control bytes are
  // cut off.
  std::string_view vs = at + 8 <= text.size() ? text.substr(at + 8) : std::string_view();
  while (!vs.empty() && static_cast<uint8_t>(vs.back()) < 0x20) vs.remove_suffix(1);
  FVersionString = std::string(vs);
  Log(".ExtractFirmware: VERSION" + FVersionString);

  bool result = false;
  const size_t colon = vs.find(": ");
  if (colon != std::string_view::npos) {
    // The family is the trimmed text up to and including the colon, for example "ZRA:".
    FFeature = FamilyFeature(Trim(vs.substr(0, colon + 1)));
    const std::string_view after = vs.substr(colon + 2);
    size_t numberEnd = 0;
    int32_t number = 0;
    if (LeadingNumber(after, number, numberEnd)) {
      FVersion = number;
      result = true;
    }
    // Letters between the number and "CF " add feature bits, so "112US CF" adds those of U and S.
    // The cf >= numberEnd check keeps the substring length from wrapping.
    const size_t cf = after.find("CF ");
    if (cf != std::string_view::npos && cf >= numberEnd)
      FFeature = static_cast<uint16_t>(FFeature | LetterFeatures(after.substr(numberEnd, cf - numberEnd)));
    // The feature word reaches the device whenever a colon was found, even if no number followed.
    FDevice.SetHardFeature(FFeature);
    if (cf != std::string_view::npos) {
      // The date is the word after "CF ", up to the next blank.
      const std::string_view date = after.substr(cf + 3);
      FVersionDate = std::string(date.substr(0, date.find(' ')));
    }
  }
  Log(".ExtractFirmware Version: " + Num(FVersion) + " Date: " + FVersionDate);

  // The text is split into '/'-separated fields: field 1 is the FPGA version, the serial number is
  // searched from field 2 to the last but one, and field 3 is the IP.
  const auto parts = SplitString(FVersionString, '/');
  if (parts.size() > 1) {
    FVersionHW = Trim(parts[1]);
    Log(".ExtractFirmware FPGAVersion: " + FVersionHW);
  }
  bool serialRead = false;
  // The serial number needs FVersion above 39 and at least four fields; the first field that is
  // wholly one to eight hex digits is taken.
  if (FVersion > 39 && parts.size() > 3) {
    for (size_t i = 2; i + 1 < parts.size(); ++i) {
      const std::string p = Trim(parts[i]);
      uint32_t serial = 0;
      const auto r = std::from_chars(p.data(), p.data() + p.size(), serial, 16);
      if (!p.empty() && p.size() <= 8 && r.ec == std::errc() && r.ptr == p.data() + p.size()) {
        FVersionSerialNumber = static_cast<int32_t>(serial);
        serialRead = true;
        Log(".ExtractFirmware SerialNumber: " + IntToHex(serial, 8));
        break;
      }
    }
  }
  // The IP needs FVersion above 49 and at least five fields.
  if (FVersion > 49 && parts.size() > 4) {
    FVersionIP = Trim(parts[3]);
    Log(".ExtractFirmware: IP=" + FVersionIP);
  }
  // "User" directly followed by a digit gives a one-digit user id, which on its own also makes the
  // result true.
  const size_t user = FVersionString.find("User");
  if (user != std::string::npos && user + 4 < FVersionString.size() && FVersionString[user + 4] >= '0' &&
      FVersionString[user + 4] <= '9') {
    FVersionUserID = static_cast<uint8_t>(FVersionString[user + 4] - '0');
    Log(".ExtractFirmware: " + Num(FVersionUserID));
    result = true;
  } else if (user != std::string::npos) {
    LogError(".ExtractFirmware: ExtractUserID failed");
  }

  // The device gets the fields only on success. A user id of 255 means none was read, and serial
  // number and IP are passed only when a serial number was read.
  if (result) {
    if (FVersionUserID != 255) FDevice.SetCFUserID(FVersionUserID);
    FDevice.SetFirmwareVersionNumber(FVersion);
    if (!FVersionHW.empty()) FDevice.SetFFPGAVersion(FVersionHW);
    if (serialRead) {
      FDevice.SetSerialNumberValue(FVersionSerialNumber);
      if (TQV_DeviceInfo* info = FDevice.GetDeviceInfo()) {
        info->SetIP(FVersionIP);
        Log(".ExtractFirmware set IP in DeviceInfo=" + info->ToString());
      }
    }
  }
  return result;
}

// Text-line form of the version parse, for lines starting "7001VERSION" in plain text. Unlike
// ExtractFirmware it reads no '/' fields, and true means a version number was read.
bool TQV_ReportDevice::ExtractFirmwareVersionDateTextReport(std::string_view line) {
  constexpr std::string_view Prefix = "7001VERSION";
  if (line.substr(0, Prefix.size()) != Prefix) return false;
  // The rest is trimmed instead of skipping one character after "VERSION".
  const std::string text = Trim(line.substr(Prefix.size()));
  ResetVersionFields();
  const size_t colon = text.find(": ");
  if (colon == std::string::npos) {
    FVersion = -1;
    FVersionString = text;
    FVersionDate.clear();
    FFeature = 0x8000;
    LogError(".ExtractFirmwareVersionDateTextReport: unknown version string=" + text);
    return false;
  }
  FVersionString = text;
  Log(".GetReport: VERSION" + text);
  FFeature = FamilyFeature(Trim(std::string_view(text).substr(0, colon + 1)));
  const std::string_view after = std::string_view(text).substr(colon + 2);
  size_t numberEnd = 0;
  int32_t number = 0;
  const bool parsed = LeadingNumber(after, number, numberEnd);
  if (parsed) FVersion = number;
  const size_t cf = after.find("CF ");
  // Here the date is taken only together with the letters, when "CF " follows the number.
  if (cf != std::string_view::npos && cf >= numberEnd) {
    FFeature = static_cast<uint16_t>(FFeature | LetterFeatures(after.substr(numberEnd, cf - numberEnd)));
    const std::string_view date = after.substr(cf + 3);
    FVersionDate = std::string(date.substr(0, date.find(' ')));
  }
  // Unlike in the frame parser, FVersion reaches the device only when it was parsed.
  FDevice.SetHardFeature(FFeature);
  Log(".ExtractFirmwareVersionDateTextReport Version: " + Num(FVersion) + " Date: " + FVersionDate +
      " HardFeature=" + IntToHex(FFeature, 4));
  if (parsed) FDevice.SetFirmwareVersionNumber(FVersion);
  return parsed;
}

// ===== device time of text lines ===========================================================

void TQV_ReportDevice::CheckTimestampsTextReport(std::string_view line) {
  // The first four characters are the code in hex, with the top bit masked off; "F016" gives
  // 0x7016.
  if (line.size() < 4) return;
  uint32_t raw = 0;
  const auto r = std::from_chars(line.data(), line.data() + 4, raw, 16);
  if (r.ec != std::errc() || r.ptr != line.data() + 4) return;
  const auto code = static_cast<uint16_t>(raw & 0x7FFF);
  const bool lowLevel = FDevice.GetLowLevelLog() && IsLogOpen(FLoggerNo);
  if (code == 0x7015 || code == 0x7016) {
    // 0x7015 and 0x7016 carry ";" and a decimal value, packed big-endian into four bytes as a
    // binary payload would hold it; "7016;42" passes 00 00 00 2A.
    if (line.size() < 6 || line[4] != ';') return;
    std::string_view rest = line.substr(5);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    uint32_t value = 0;
    const auto v = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (v.ec != std::errc()) return;
    uint8_t be[4];
    StoreBE32(be, value);
    UpdateDeviceMs(code, std::string_view(reinterpret_cast<const char*>(be), 4));
    if (lowLevel)
      Log(".CheckTimestampsTextReport " + IntToHex(code, 4) + "=" + Num(value) +
          " FDeviceMs=" + IntToStrSep(FDeviceMs, '.'));
    return;
  }
  // Codes below 0x7000 count as measurements and go in without a payload; the log shows bits 8 to
  // 11 as the interval index, so 0x0312 gives index 3. Other codes from 0x7000 up are ignored.
  if (code < 0x7000) {
    UpdateDeviceMs(code, std::string_view());
    if (lowLevel)
      Log(".CheckTimestampsTextReport Measurement ms=" + Num(IntervalFromIndex((code >> 8) & 0x0F)) +
          " FDeviceMs=" + IntToStrSep(FDeviceMs, '.'));
  }
}

}  // namespace qv
