// ESPRead: one binary record from an ESP instrument's serial line per call, on the serial
// thread. It keeps the instrument's 17-bit transmit-buffer pointer so that lost data can be
// asked for again, answers the hardware-feature and connected-users requests, confirms awaited
// command responses and hands the record to the receive ring.
#include <cstring>

#include "core/CircularBuffer.h"
#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "usb_serial/ESPRecords.h"
#include "usb_serial/QV_SerialDevice.h"

namespace qv {

namespace {

// The instrument's transmit-buffer pointer is 17 bits wide, so pointer arithmetic is wrapped with
// this mask.
constexpr uint32_t BufferPtrMask = 0x1FFFF;

std::string Hex(std::string_view bytes) { return ByteStringToHex(bytes); }
std::string Hex5(uint32_t v) { return IntToHex(v, 5); }

}  // namespace

// Asks the instrument to send again from the current repeat address. FResumptionSent records
// whether the write succeeded, so a failed write is retried by the next EnterRecovery or ignored
// record.
void TQV_SerialDevice::SendResume() {
  const uint32_t a = GetRepeatAddress();
  std::string cmd("\x04\x73", 2);
  // Two fixed bytes, then the address as four bytes, most significant first. For example, 0x1A2B3
  // is sent as 00 01 A2 B3.
  for (int shift = 24; shift >= 0; shift -= 8) cmd.push_back(static_cast<char>((a >> shift) & 0xFF));
  FResumptionSent = DeviceWrite(cmd);
}

// Only the first call of a recovery logs, resets FErrorAddr and raises the interrupted-transfer
// error. Later calls only resend the resumption request while it has not gone out.
void TQV_SerialDevice::EnterRecovery() {
  if (!FRecoverNeeded) {
    LogError(LoggerNo(), Prefix() + ".ESPRead -> recover needed RepeatAddr=" + Hex5(GetRepeatAddress()));
    FRecoverNeeded = true;
    FResumptionSent = false;
    FErrorAddr = 0;
    SetErrorDataTransferInterrupted();
  }
  if (!FResumptionSent) {
    LogError(LoggerNo(), Prefix() + ".ESPRead: set resumption address " + Hex5(GetRepeatAddress()));
    SendResume();
  }
}

// On overflow the ring is emptied and these bytes are written into the empty ring. The newest
// record survives and everything older is lost.
void TQV_SerialDevice::WriteToReceiveRing(std::string_view bytes) {
  auto& ring = ReceiveBuffer();
  if (ring.WriteString(bytes)) return;
  SetLastError(QV_Err_ReceiveBufferOverflow, "SerialDevice: Receive buffer overflow, buffer cleared");
  LogError(LoggerNo(), "SerialDevice: Receive buffer overflow, buffer cleared");
  ring.ClearAfterOverflow();
  ring.WriteString(bytes);
}

// Reads what is missing up to want bytes. False when the call is over (the caller returns).
bool TQV_SerialDevice::ReadMissing(size_t want, const char* phase) {
  std::string d;
  // The count goes out as a byte, so want minus the bytes already held must stay below 256.
  SerialReadAnsi(d, static_cast<uint8_t>(want - FRemainingData.size()));
  if (!d.empty() && GetLowLevelLog())
    Log(LoggerNo(), Prefix() + ".ESPRead Received(" + std::to_string(d.size()) + "): " + Hex(d));
  FRemainingData += d;
  // Bytes read by a short read stay in FRemainingData, so the next call continues where this one
  // stopped.
  if (d.empty()) return false;
  if (FRemainingData.size() >= want) return true;
  // A short read with the OS error the log calls an invalid handle tells the serial thread to end
  // and drops the held bytes. Other short reads keep them.
  if (GetLastError() == QV_System_Err) {
    LogError(LoggerNo(), std::string("TQV_SerialDevice.ESPRead ") + phase + "QV_System_Err " + GetLastErrorText());
    if (GetLastOSError() == 9) {
      LogError(LoggerNo(), "TQV_SerialDevice.ESPRead invalid handle -> terminate thread");
      TerminateThread(nullptr);
      LogError(LoggerNo() + 1, Hex(FRemainingData));
      FRemainingData.clear();
    }
  }
  return false;
}

void TQV_SerialDevice::CheckCommandResponse(const TQV_BinReport& rec) {
  CheckESPCommandResponse(*this, rec, Prefix() + ".ESPRead");
}

void TQV_SerialDevice::ESPRead() {
  const int logger = LoggerNo();
  const bool lowLevel = GetLowLevelLog();
  // Flag version 1 only changes how records are rendered in the logs.
  const bool nf = GetFlagVersion() == 1;

  // 1. Header.
  if (FRemainingData.size() < BinReportHeaderSize) {
    const bool held = !FRemainingData.empty();
    const std::string before = FRemainingData;
    if (!ReadMissing(BinReportHeaderSize, "")) {
      // A header fragment is dropped only when it was held before this call and the read added
      // nothing. The stream then starts fresh instead of waiting forever on bytes that never
      // complete it.
      if (FRemainingData.size() == before.size() && held) {
        LogError(logger, "TQV_SerialDevice.ESPRead Header failed -> ignore FremainingData=" + Hex(FRemainingData));
        LogError(logger + 1, Hex(FRemainingData));
        FRemainingData.clear();
      }
      return;
    }
  }

  // 2. Header check.
  TQV_BinReport rec;
  if (!rec.ParseFromBytes(FRemainingData, true)) {
    // Holds a 1-based position so that 0 can mean no magic found; found - 1 is the count of bytes
    // to drop.
    size_t found;  // 1-based, 0: none
    // The magic is at the start but the header was rejected; the log shows byte 5 as the value
    // count. FindNextMagic looks for another magic, and its result is used the same 1-based way.
    if (std::string_view(FRemainingData).substr(0, 4) == BinReportMagic) {
      LogError(logger, Prefix() + ".ESPRead: TransmitReport invalid ValueCount " +
                           std::to_string(static_cast<uint8_t>(FRemainingData[5])));
      found = FindNextMagic(FRemainingData);
    } else {
      const std::string four = FRemainingData.substr(0, 4);
      LogError(logger, Prefix() + ".ESPRead: TransmitReport Magic missing found=" + four + "=0x" + Hex(four) +
                           " expected=" + std::string(BinReportMagic));
      const size_t at = FRemainingData.find(BinReportMagic);
      // For example, magic at offset 3 gives found = 4, and three bytes are dropped.
      found = at == std::string::npos ? 0 : at + 1;
    }
    std::string dropped;
    if (found > 0) {
      dropped = FRemainingData.substr(0, found - 1);
      FRemainingData.erase(0, found - 1);
      const std::string text = "skip " + std::to_string(found - 1) + " bytes before magic: " + Hex(FRemainingData);
      if (FFirstReceive)
        Log(logger, Prefix() + ".ESPRead first receive: -> " + text);
      else
        LogError(logger, Prefix() + ".ESPRead -> " + text);
    } else {
      dropped = std::move(FRemainingData);
      FRemainingData.clear();
      if (FFirstReceive)
        Log(logger, Prefix() + ".ESPRead first receive: ignore bytes " + Hex(dropped));
      else
        LogError(logger, Prefix() + ".ESPRead -> ignore bytes: " + Hex(dropped));
    }
    LogError(logger + 1, Hex(dropped));
    // Garbage before the first complete record is expected after opening and is only logged.
    // Afterwards it means lost data, so recovery starts.
    if (!FFirstReceive) EnterRecovery();
    return;
  }

  // 3. Values.
  const size_t total = BinReportHeaderSize + static_cast<size_t>(rec.GetValuesSize());
  if (FRemainingData.size() < total) {
    const size_t before = FRemainingData.size();
    if (!ReadMissing(total, "Values ")) {
      // Partial progress is kept. Only a read that added nothing drops the incomplete record.
      if (FRemainingData.size() == before) {
        LogError(logger, "TQV_SerialDevice.ESPRead Values failed -> ignore FremainingData=" + Hex(FRemainingData));
        LogError(logger + 1, Hex(FRemainingData));
        FRemainingData.clear();
        // If the incomplete record sat exactly at the resumption point, the resumption request is
        // marked unsent so it goes out again.
        if (FRecoverNeeded && FResumptionSent && rec.GetBufferPtr17() == GetRepeatAddress()) {
          LogError(logger, Prefix() + ".ESPRead: BufferPtr=RepeatAddr -> repeat resumption address");
          FResumptionSent = false;
        }
      }
      return;
    }
  }

  // 4. A whole record.
  rec.ParseFromBytes(std::string_view(FRemainingData).substr(0, total));
  // Any complete record, even one that fails its checksum, ends first-receive mode and reset
  // recovery.
  FEmptyReport = false;
  FFirstReceive = false;
  if (FRecoverAfterReset.exchange(false)) Log(logger, "TQV_SerialDevice.ESPRead ok -> clear RecoverAfterReset");

  // 5. Checksum.
  if (const std::string error = rec.GetCheckSumError(); !error.empty()) {
    LogError(logger, Prefix() + ".ESPRead CheckSum failed " + error);
    // If a later magic is held, only the bytes before it are dropped and the rest waits for the
    // next call. Otherwise everything held is discarded.
    if (const size_t next = FindNextMagic(FRemainingData); next > 0) {
      const std::string ignored = FRemainingData.substr(0, next - 1);
      LogError(logger, "ERROR CheckSum ignored: " + Hex(ignored));
      LogError(logger + 1, "ERROR CheckSum ignored: " + Hex(ignored));
      FRemainingData.erase(0, next - 1);
      LogError(logger, "ERROR CheckSum Rest: " + Hex(FRemainingData));
    } else {
      LogError(logger, "ERROR CheckSum ignored: " + rec.ToLogText(nf));
      LogError(logger + 1, "ERROR CheckSum ignored: " + rec.HeaderToShortText());
      FRemainingData.clear();
    }
    EnterRecovery();
    return;
  }
  // Bytes behind the record (a checksum-cut rest) wait for the next call. The view stays valid
  // until the record is erased from FRemainingData, the last thing each path below does.
  const std::string_view record = std::string_view(FRemainingData).substr(0, total);

  // 6. Buffer pointer.
  if (lowLevel) {
    const std::string line = Prefix() + ".ESPRead Report=" + rec.ToLogText(nf);
    if (rec.GetMessageCode() > 0x7EFF)
      LogError(logger, line);
    else
      Log(logger, line);
  }
  if (IsLogOpen(logger + 1)) LogWrite(logger + 1, rec.HeaderToShortText());
  const uint32_t p = rec.GetBufferPtr17();
  // Outside recovery, the repeat address moves to just behind each good record, so a later loss is
  // asked for again from there.
  if (!FRecoverNeeded) {
    SetRepeatAddress(rec.GetNextBufferPtr17());
  } else {
    // FErrorAddr keeps the first pointer seen during this recovery.
    if (FErrorAddr.load() == 0) FErrorAddr = p;
    Log(logger, Prefix() + ".ESPRead: BufferPtr=" + Hex5(p) + " RepeatAddr=" + Hex5(GetRepeatAddress()) +
                    " ErrorAddr=" + Hex5(FErrorAddr.load()));
    // The record at the requested address ends recovery and is processed normally. FEmptyReport
    // marks it as the first record after the gap.
    if (p == GetRepeatAddress()) {
      Log(logger, Prefix() + ".ESPRead: resumption address reached");
      FRecoverNeeded = false;
      FResumptionSent = false;
      ResetErrorDataTransferInterrupted();
      SetRepeatAddress(rec.GetNextBufferPtr17());
      FEmptyReport = true;
    } else {
      if (!FResumptionSent) {
        Log(logger, Prefix() + ".ESPRead: set resumption address " + Hex5(GetRepeatAddress()));
        SendResume();
      }
      // Records before the resumption point are discarded and never reach the ring.
      LogError(logger, Prefix() + ".ESPRead: ignore report(" + std::to_string(total) + "): " + Hex(record));
      FRemainingData.erase(0, total);
      // FErrorAddr follows the discarded records. A next pointer of 0x20004 wraps to 0x00004.
      if (p == FErrorAddr.load()) FErrorAddr = rec.GetNextBufferPtr17() & BufferPtrMask;
      return;
    }
  }

  // 7. Tools data or a record for the ring.
  const bool hardPending = FHardFeaturePending;
  const bool oldFirmware = GetFirmwareVersion() < 109;
  bool tools = false;
  bool toRing = true;
  if (rec.IsToolsData()) {
    // On firmware below 109 with Opt7019 set, a tools reply to a pending readHardFeature skips the
    // tools path and takes the ring path of step 10.
    if (rec.IsToolsReply() && hardPending && oldFirmware && GetOpt7019()) {
      Log(logger, Prefix() + ".ESPRead response to readHardFeature");
    } else {
      tools = true;
    }
  } else if (rec.IsNVS() && !rec.IsNVSBlock() && !hardPending) {
    tools = true;
  } else if (rec.IsDebug()) {
    if (lowLevel) Log(logger, "Debug" + rec.ValuesToText());
    if (IsLogOpen(logger + 2)) LogWrite(logger + 2, rec.ToLogText(nf));
    toRing = false;
  } else if (rec.IsBufferCleared()) {
    // The ring is emptied and marked as having ignored its data. The record itself is not stored.
    ReceiveBuffer().Clear();
    Log(logger, Prefix() + ".ESPRead: TransmitReport BufferCleared");
    ReceiveBuffer().SetReceivedDataIgnored();
    toRing = false;
  } else {
    const int uid = rec.GetUserID();
    // User IDs up to 4 replace the stored one when they differ. Larger values are only logged, and
    // the stored ID stays.
    if (uid > 4) {
      LogError(logger, Prefix() + ".ESPRead: TransmitReport invalid userId=0x" + IntToHex(static_cast<uint32_t>(uid), 2));
    } else if (uid != GetCFUserID()) {
      SetCFUserID(static_cast<uint8_t>(uid));
      Log(logger, Prefix() + ".ESPRead: Device-UserID=" + std::to_string(uid));
    }
  }
  if (tools && lowLevel) Log(logger, "Tools: tReport=" + rec.ToLogText(nf));

  // 8. Awaited command responses.
  if (rec.Is7020()) {
    Log(logger, Prefix() + ".ESPRead TransmitReport Is7020 old: CmdResponse=" + GetCommandKindName(GetCmdResponse()));
    // A 7020 record ends any awaited response except a channel response.
    if (GetCmdResponse() != TQV_CommandKind::channel) SetCmdResponse(TQV_CommandKind::none);
    Log(logger, Prefix() + ".ESPRead TransmitReport Is7020 new: CmdResponse=" + GetCommandKindName(GetCmdResponse()));
  }
  if (rec.IsNVS() && GetCmdResponse() == TQV_CommandKind::readNVS) {
    SetCmdResponse(TQV_CommandKind::none);
    Log(logger, Prefix() + ".ESPRead TransmitReport IsNVS -> CmdResponse=" + GetCommandKindName(GetCmdResponse()));
  }

  // Takes the payload's first four bytes, little-endian, as the hard-feature word and ends the
  // pending request.
  auto takeHardFeature = [&](std::string_view payload) {
    // Both callers have checked that the payload holds four bytes.
    const uint32_t hf = LoadLE32(reinterpret_cast<const uint8_t*>(payload.data()));
    Log(logger, Prefix() + ".ESPRead HardFeature Received 0x" + IntToHex(hf, 8));
    SetHardFeature32(hf);
    FHardFeaturePending = false;
  };

  if (tools) {
    // 9. Tools data.
    const std::string_view payload = rec.GetPayloadBytes();
    if (lowLevel)
      Log(logger, Prefix() + ".ESPRead ToolsData Received(" + std::to_string(rec.GetValuesSize()) + "->" +
                      std::to_string(payload.size()) + "): " + Hex(payload));
    // On old firmware a pending hard-feature request takes the reply, so that reply never reaches
    // the tools buffer.
    if (rec.IsToolsReply() && oldFirmware && hardPending && payload.size() >= 4) {
      takeHardFeature(payload);
    } else {
      ToolsBuffer().WriteString(payload);
      // A 16-byte tools payload answers a pending connected-users request. It also goes to the
      // receive ring, wrapped as a message record.
      if (FConnectedUsersPending && payload.size() == 16) {
        FConnectedUsersPending = false;
        Log(logger, Prefix() + ".ESPRead ConnectedUsers Received 0x" + Hex(payload));
        const TQV_BinReport users = TQV_BinReport::MakeMessage(payload);
        Log(logger, Prefix() + ".ESPRead ConnectedUsers tReport=" + users.ToLogText(nf));
        WriteToReceiveRing(users.ToBytes());
      }
    }
  } else if (toRing) {
    // 10. The receive ring.
    bool goesOn = true;
    // A 7019 NVS record ends the hard-feature request even when its payload is shorter than four
    // bytes. The record reaches the ring only with Opt7019 set.
    if (rec.IsNVS7019()) {
      if (!lowLevel) Log(logger, Prefix() + ".ESPRead Received(" + std::to_string(total) + "): " + Hex(record));
      const std::string_view payload = rec.GetPayloadBytes();
      if (payload.size() >= 4) {
        takeHardFeature(payload);
      } else {
        FHardFeaturePending = false;
      }
      goesOn = GetOpt7019();
    }
    if (goesOn) {
      WriteToReceiveRing(record);
      WriteBinaryData(record.data(), record.size());
      // Only measurement records update the channel count, the awaited-response check and the ZRA
      // header.
      if (rec.IsMeasurement()) {
        SetChannelCount(rec.Count());
        CheckCommandResponse(rec);
        SetZRAReportHeader(static_cast<uint16_t>(rec.GetReportHeader(nf)));
      }
    }
  }
  // 11. Done with this record.
  FRemainingData.erase(0, total);
}

}  // namespace qv
