/*
 * Ends a device's wait for a command to take effect by comparing a new record's header word with
 * the first byte of the last command, and clears the pending response kind to none when they
 * agree. The header word the device still holds is compared for scrambler commands, which is why
 * it must not yet carry the new record's value. Each outcome is logged under the given prefix.
 */
#include "usb_serial/ESPRecords.h"

#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "devices/QV_BaseDevice.h"

namespace qv {

void CheckESPCommandResponse(TQV_BaseDevice& device, const TQV_BinReport& rec, const std::string& prefix) {
  const auto kind = device.GetCmdResponse();
  // With no command awaited nothing is logged.
  if (kind == TQV_CommandKind::none) return;
  const bool nf = device.GetFlagVersion() == 1;
  const uint16_t oldHeader = device.GetZRAReportHeader();
  const auto header = static_cast<uint16_t>(rec.GetReportHeader(nf));
  const std::string last = device.GetLastCommand();
  // An empty last command counts as byte 255.
  const uint8_t c = last.empty() ? 255 : static_cast<uint8_t>(last[0]);
  const std::string cmdHeader = "Cmd=" + IntToHex(c, 2) + ", Header=" + IntToHex(header, 4);
  auto clear = [&device] { device.SetCmdResponse(TQV_CommandKind::none); };
  switch (kind) {
    case TQV_CommandKind::interval:
      // Bits 8 to 11 of the header must equal the command byte's low nibble, e.g. command 0x23
      // with header 0x0300; otherwise the wait continues to a later record.
      if (((header >> 8) & 0xF) == (c & 0xF)) {
        Log(device.LoggerNo(), prefix + " ZRAMeasurement, interval ok: " + cmdHeader);
        clear();
      }
      break;
    case TQV_CommandKind::mode:
      // Bits 12 to 15 this time: command 0x25 matches any header 0x5xxx.
      if (((header >> 12) & 0xF) == (c & 0xF)) {
        Log(device.LoggerNo(), prefix + " ZRAMeasurement, mode ok: " + cmdHeader);
        clear();
      }
      break;
    case TQV_CommandKind::scrambler: {
      // Bits 4 and 5 are compared; each of the three command bytes pairs with one of the values
      // 00, 10 or 20.
      const int s = header & 0x30;
      const bool matches = (c == 0x50 && s == 0x00) || (c == 0x5E && s == 0x10) || (c == 0x5F && s == 0x20);
      if (oldHeader == 0xFFFF) {
        if (matches) {
          Log(device.LoggerNo(), prefix + " ZRAMeasurement, scrambler ok: old=FFFF, new=" + IntToHex(header, 4));
          clear();
        }
      } else if ((oldHeader & 0x30) == s) {
        if (matches) {
          Log(device.LoggerNo(), prefix + " ZRAMeasurement, same scrambler: old=" + IntToHex(oldHeader, 4) +
                              ", new=" + IntToHex(header, 4));
          clear();
        }
      } else {
        Log(device.LoggerNo(), prefix + " ZRAMeasurement, scrambler changed: old=" + IntToHex(oldHeader, 4) +
                            ", new=" + IntToHex(header, 4));
        clear();
      }
      break;
    }
    case TQV_CommandKind::channel:
      Log(device.LoggerNo(), prefix + " ZRAMeasurement for channel cmd");
      clear();
      break;
    case TQV_CommandKind::PhaseReset:
      Log(device.LoggerNo(), prefix + " ZRAMeasurement for phase reset");
      clear();
      break;
    default:
      break;
  }
  // Logged for every awaited kind, also when the wait goes on; kind is the value read on entry.
  Log(device.LoggerNo(), prefix + " ZRAMeasurement CmdResponse=" + GetCommandKindName(kind));
}

}  // namespace qv
