// The ESP record stream of a USB instrument: one stream for all logical users, cut into
// records, checked, routed to the device of each record's user and kept continuous by the
// instrument's transmit-buffer pointer. Runs on the reader thread under its lock.
#include <algorithm>
#include <cstring>

#include "core/CircularBuffer.h"
#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "usb_serial/ESPRecords.h"
#include "usb_serial/QV_UsbDevice.h"
#include "usb_serial/QV_UsbThread.h"

namespace qv {

namespace {

// The text that every format error stores in FErrorText; step n of ProcessBytes later wraps that
// text in the data-loss message it writes ahead of the next record it hands on.
constexpr const char* DataLostText = "Read error on USB. Data lost!";

// Used for the many hex dumps of raw stretches in the log lines below.
std::string Hex(std::string_view bytes) { return ByteStringToHex(bytes); }

}  // namespace

// True while this thread or its owning device is in the reconnect state. In that state the header,
// value and gap checks drop bad stretches with plain log lines and set no data loss.
bool TQV_UsbThread::Reconnected() {
  return FIsReconnected || (FOwner && FOwner->GetIsReconnected());
}

// When the ring is full, the device is flagged with an overflow and the ring is emptied. The bytes
// are then written once more, so the newest stretch replaces what was queued.
void TQV_UsbThread::WriteToRing(TQV_UsbDevice* device, std::string_view bytes) {
  auto& ring = device->ReceiveBuffer();
  if (ring.WriteString(bytes)) return;
  device->SetBufferOverflow();
  ring.ClearAfterOverflow();
  ring.WriteString(bytes);
}

// Sets the flag only. The next ReadESP acts on it under the lock, on the reader thread.
void TQV_UsbThread::SimulateDataLoss() {
  Log(FLogger, "TQV_UsbThread.SimulateDataLoss");
  FSimulateDataLoss = true;
}

// Returns true only when bytes arrived and went through ProcessBytes. Any other outcome returns
// false, and some of those end the thread.
bool TQV_UsbThread::ReadESP() {
  // The simulated loss puts a data-loss message into the owner's ring and then ends the thread, as
  // a real format error does in ReadESPDataLoss.
  if (FSimulateDataLoss) {
    std::lock_guard lock(FLock);
    FSimulateDataLoss = false;
    if (!FOwner) return false;
    const bool nf = FOwner->GetFlagVersion() == 1;
    const TQV_BinReport loss = TQV_BinReport::MakeDataLossMessage("Simulate data loss");
    LogError(FLogger, "TQV_UsbThread.ReadESP simul data loss -> " + loss.ToLogText(nf));
    WriteToRing(FOwner, loss.ToBytes());
    LogError(FLogger, "TQV_UsbThread.ReadESP simul data loss repeat addr=" + IntToHex(FOwner->GetRepeatAddress(), 8) +
                          " FremainingData=" + Hex(FRemainingData));
    TerminateWithLine();
    return false;
  }
  // The read runs before FLock is taken, so a read that waits does not hold the lock.
  const size_t n = ReadUSB(UsbReadSize);
  // A thread ended with nothing read leaves without touching any shared state.
  if (Terminated() && n == 0) return false;
  std::lock_guard lock(FLock);
  if (!FOwner) {
    // Every device has left: nothing is delivered any more, whatever still arrives.
    FErrorCode = UsbThreadTimeout;
    FErrorText = "TQV_UsbThread.ReadESPNoReceive terminate on timeout: terminate Thread";
    Log(FLogger, "TQV_UsbThread: " + FErrorText);
    TerminateWithLine();
    return false;
  }
  // During the first phase (FCheckMissingDisconnects), reads are logged as errors. Empty reads are
  // not counted toward the time-out.
  const bool first = FCheckMissingDisconnects;
  if (n > 0) {
    const std::string line = "TQV_UsbThread.ReadESP Buffer BytesRead=" + std::to_string(n);
    if (first)
      LogError(FLogger, line);
    else if (FOwner->GetLowLevelLog())
      Log(FLogger, line);
    // FLogger + 1 is the second log, which takes the short lines: lengths, headers and skipped
    // hex.
    first ? LogError(FLogger + 1, "received len=" + std::to_string(n)) : Log(FLogger + 1, "received len=" + std::to_string(n));
    FOwner->UpdateBufferStatistics(static_cast<uint32_t>(n));
    ProcessBytes(FBuffer, n);
    return true;
  }
  // In the first phase an empty read only logs. ReadESPNoReceive, with its login and time-out
  // rules, runs only after that phase.
  if (first)
    Log(FLogger, "ReadESP: nothing received during CheckMissingDisconnects");
  else
    ReadESPNoReceive();
  return false;
}

// Used only when a format error is found outside tools mode. It flags the owner's data loss and
// ends the thread instead of resynchronising.
void TQV_UsbThread::ReadESPDataLoss() {
  LogError(FLogger, "TQV_UsbThread.ReadESP data loss repeat addr=" +
                        IntToHex(FOwner ? FOwner->GetRepeatAddress() : 0, 8));
  if (FOwner) FOwner->SetDataLoss(true);
  TerminateWithLine();
}

// Incoming bytes go into FRemainingData only as far as the record being built needs. A record that
// is not yet complete therefore waits in FRemainingData until the next call. Both breaks below
// happen only after topUp has taken every input byte, so nothing of data is lost.
void TQV_UsbThread::ProcessBytes(const uint8_t* data, size_t n, bool oneReport) {
  std::lock_guard lock(FLock);
  if (!FOwner) return;
  const bool lowLevel = FOwner->GetLowLevelLog();
  size_t pos = 0;
  // Example with a 16-byte header: FRemainingData holds 10 bytes and 40 arrive. topUp(16) takes 6
  // (pos 6). A record size of 48 then takes 32 more (pos 38), and the last 2 bytes start the next
  // pass.
  auto topUp = [&](size_t want) {
    if (FRemainingData.size() >= want || pos >= n) return size_t{0};
    const size_t take = std::min(want - FRemainingData.size(), n - pos);
    FRemainingData.append(reinterpret_cast<const char*>(data + pos), take);
    if (lowLevel)
      Log(FLogger, "TQV_UsbThread.ReadESP(" + std::to_string(take) + "): " +
                       Hex(std::string_view(reinterpret_cast<const char*>(data + pos), take)));
    pos += take;
    return take;
  };
  TQV_BinReport rec;
  // Each pass handles the record at the front of FRemainingData. The loop stops when the thread
  // ends, the owner leaves, or a header or record cannot be completed.
  while (!Terminated() && FOwner) {
    const bool first = FCheckMissingDisconnects;
    // a, b: the header.
    topUp(BinReportHeaderSize);
    if (FRemainingData.size() < BinReportHeaderSize) {
      if (lowLevel)
        Log(FLogger, "TQV_UsbThread.ReadESP: Too less bytes expected=16 read=" + std::to_string(FRemainingData.size()));
      break;
    }
    // c.
    if (!ReadESPCheckHeader()) {
      // FErrorCode stays UsbThreadDataLoss here. Step n then reports the loss ahead of the next
      // record that is handed on.
      if (FErrorCode == UsbThreadDataLoss && oneReport) {
        // In tools mode nothing asks the instrument to repeat: the stretch is dropped and the
        // loss is told with the next record that is handed on.
        LogError(FLogger, "TQV_UsbThread.ReadESPOneReport: invalid header");
        continue;
      }
      if (FErrorCode == UsbThreadDataLoss) {
        LogError(FLogger, "TQV_UsbThread.ReadESP: header with format error");
        ReadESPDataLoss();
        return;
      }
      LogError(FLogger, "TQV_UsbThread.ReadESP: invalid header -> continue");
      continue;
    }
    // Parses the header alone, to learn the record's total size, which includes the header.
    rec.ParseFromBytes(FRemainingData, true);
    const size_t size = static_cast<size_t>(rec.GetSize());
    // d. The values.
    topUp(size);
    if (FRemainingData.size() < size) {
      if (lowLevel)
        Log(FLogger, "TQV_UsbThread.ReadESP: Too less bytes expected=" + std::to_string(size) +
                         " read=" + std::to_string(FRemainingData.size()));
      break;
    }
    // The full parse now covers exactly one record, even when more bytes follow.
    rec.ParseFromBytes(std::string_view(FRemainingData).substr(0, size));
    // e.
    if (!ReadESPCheckValues(rec)) {
      if (FErrorCode == UsbThreadDataLoss && oneReport) {
        LogError(FLogger, "TQV_UsbThread.ReadESPOneReport: invalid values");
        continue;
      }
      if (FErrorCode == UsbThreadDataLoss) {
        LogError(FLogger, "TQV_UsbThread.ReadESP: values with format error");
        ReadESPDataLoss();
        return;
      }
      LogError(FLogger, "TQV_UsbThread.ReadESP: invalid values -> continue");
      continue;
    }
    // f.
    int user = rec.IsTooManyUsers() ? 255 : rec.GetUserID();
    const bool nf = FOwner->GetFlagVersion() == 1;
    // g. The first phase: every user stream is orphaned.
    if (first) {
      LogError(FLogger, "TQV_UsbThread.ReadESP orphaned userId=" + std::to_string(user));
      if (user >= 1 && user <= 4) {
        const std::string entry = "UserID=" + std::to_string(user);
        if (!HasMissingDisconnect(entry)) AddMissingDisconnect(entry, "TQV_UsbThread.ReadESP MissingDisconnect=");
      }
      LogError(FLogger, "TQV_UsbThread.ReadESP: ignore " + rec.ToLogText(nf));
      LogError(FLogger + 1, "ignore " + rec.HeaderToShortText());
      DropRecord(rec);
      continue;
    }
    // h.
    const bool errorLine = rec.IsMessage() && rec.GetMessageCode() >= 0x7F00;
    if (IsLogOpen(FLogger)) {
      const std::string text = "TQV_UsbThread.ReadESP: " + rec.ToLogText(nf);
      errorLine ? LogError(FLogger, text) : Log(FLogger, text);
      errorLine ? LogError(FLogger + 1, rec.HeaderToShortText()) : Log(FLogger + 1, rec.HeaderToShortText());
    }
    TQV_UsbDevice* dev = nullptr;
    // An empty slot is bound now. The record decides which waiting device gets that user.
    if (user >= 1 && user <= 4 && !FDevices[user - 1]) {
      // i.
      dev = ReadESPCheckNewTarget(rec, user);
      if (!dev) {
        LogError(FLogger, "TQV_UsbThread.ReadESP: new target not found");
        continue;
      }
      if (dev->GetCFUserID() != user) {
        Log(FLogger, "TQV_UsbThread.ReadESP: change userId old=" + std::to_string(user) +
                         " new=" + std::to_string(dev->GetCFUserID()));
        user = dev->GetCFUserID();
      }
    } else if (user == 255) {
      // j.
      dev = ReadESPCheckTooMany(rec);
      if (!dev) continue;
    } else if (user >= 1 && user <= 4) {
      dev = FDevices[user - 1];
    } else {
      // Users 5 to 16 have no slot: unclaimed, without a disconnect entry.
      Log(FLogger, "TQV_UsbThread.ReadESP: no slot for userId=" + std::to_string(user) + " -> ignore report");
      // The repeat address still moves past the record, so the next one shows no gap.
      DropRecord(rec);
      continue;
    }
    // k.
    if (dev->LoggerNo() != FLogger && IsLogOpen(dev->LoggerNo())) {
      if (dev->GetLowLevelLog())
        Log(dev->LoggerNo(), "TQV_UsbThread.ReadESP(" + std::to_string(size) + "): " +
                                 Hex(std::string_view(FRemainingData).substr(0, size)));
      const std::string text = "TQV_UsbThread.ReadESP: " + rec.ToLogText(nf);
      errorLine ? LogError(dev->LoggerNo(), text) : Log(dev->LoggerNo(), text);
      Log(dev->LoggerNo() + 1, rec.HeaderToShortText());
    }
    // l.
    if (!ReadESPCheckRepeatAddr(rec, dev)) {
      LogError(dev->LoggerNo(), "TQV_UsbThread.ReadESP: CheckRepeatAddr failed");
      continue;
    }
    // m.
    if (rec.IsBufferCleared()) LogOnTaken(dev);
    // Every record that is handed on restarts the empty-read count and ends the first-receive
    // leniency of ReadESPCheckHeader.
    FTimeoutCount = 0;
    FFirstReceive = false;
    if (dev->GetCmdResponse() == TQV_CommandKind::Login && dev->GetLoginState() == TQV_LoginState::registered) {
      LogBoth(dev, "TQV_UsbThread.ReadESP Login ok: -> reset wait CmdResponse crt_login");
      dev->SetCmdResponse(TQV_CommandKind::none);
    }
    // n.
    if (FErrorCode == UsbThreadDataLoss) {
      const TQV_BinReport loss = TQV_BinReport::MakeDataLossMessage(FErrorText);
      LogError(FLogger, "Lesen jetzt ok -> Fehlermeldung ERROR_BAD_FORMAT nachholen: " + loss.ToLogText(nf));
      FErrorCode = 0;
      FErrorText.clear();
      WriteToRing(dev, loss.ToBytes());
    }
    // o.
    ReadESPProcessReport(rec, dev, std::string_view(FRemainingData).substr(0, size));
    FRemainingData.erase(0, size);
  }
  // A thread that has ended skips the end-of-read work and keeps its partial bytes.
  if (Terminated()) return;
  // 5. The end of the read.
  if (lowLevel) Log(FLogger, "TQV_UsbThread.ReadESP while END BytesRead=(" + std::to_string(n) + ")");
  if (!FRemainingData.empty()) Log(FLogger + 1, "remaining len=" + std::to_string(FRemainingData.size()));
  // Once no device waits to be bound and the first phase is over, each orphaned user gets one
  // untargeted disconnect command, unless one with that entry is already queued. The list is
  // walked from the back so that erasing by index keeps the remaining indices valid. Every entry
  // is removed either way.
  if (FNewDevices.empty() && !FMissingDisconnects.empty() && !FCheckMissingDisconnects) {
    Log(FLogger, "TQV_UsbThread.ReadESP: MissingDisconnects.Count=" + std::to_string(FMissingDisconnects.size()) +
                     " -> disconnect orphaned users");
    for (size_t i = FMissingDisconnects.size(); i-- > 0;) {
      const std::string entry = FMissingDisconnects[i];
      const bool queued = std::any_of(FCommands.begin(), FCommands.end(),
                                      [&](const TCommand& c) { return !c.Target && c.Entry == entry; });
      if (queued) {
        Log(FLogger, "TQV_UsbThread.ReadESP: ignore disconnect=" + entry);
      } else {
        Log(FLogger, "TQV_UsbThread.ReadESP: disconnect=" + entry);
        FCommands.push_back({entry, nullptr});
      }
      FMissingDisconnects.erase(FMissingDisconnects.begin() + static_cast<ptrdiff_t>(i));
    }
  }
}

// Moving the owner's repeat address past the dropped record keeps ReadESPCheckRepeatAddr from
// reporting the next record as a gap.
void TQV_UsbThread::DropRecord(const TQV_BinReport& rec) {
  FRemainingData.erase(0, static_cast<size_t>(rec.GetSize()));
  if (FOwner) FOwner->SetRepeatAddress(rec.GetNextBufferPtr());
}

bool TQV_UsbThread::HasMissingDisconnect(const std::string& entry) const {
  return std::find(FMissingDisconnects.begin(), FMissingDisconnects.end(), entry) != FMissingDisconnects.end();
}

// Both callers check HasMissingDisconnect first, which keeps entries unique.
void TQV_UsbThread::AddMissingDisconnect(const std::string& entry, const char* lineHead) {
  FMissingDisconnects.push_back(entry);
  LogError(FLogger, lineHead + entry);
}

// Returns true only when the magic starts the data, the header parses and no second magic follows.
// p is the magic's offset plus one: 0 means no magic, and 1 means it is at the front. A magic at
// offset 5 gives p = 6, so 5 bytes are dropped.
bool TQV_UsbThread::ReadESPCheckHeader() {
  const std::string_view rem(FRemainingData);
  const size_t at = rem.find(BinReportMagic);
  const size_t p = at == std::string_view::npos ? 0 : at + 1;
  if (p == 1) {
    TQV_BinReport rec;
    if (rec.ParseFromBytes(rem, true)) {
      // A second magic in the header means the stretch is broken. Its first 8 bytes go, and the
      // next try starts nearer the later magic.
      if (!TQV_BinReport::HasSecondMagic(rem)) return true;
      const std::string cut = Hex(rem.substr(0, 8));
      if (Reconnected()) {
        Log(FLogger, "TQV_UsbThread.ReadESPCheckHeader reconnected second magic: skip 8 bytes: " + cut);
        Log(FLogger + 1, cut);
      } else {
        FErrorCode = UsbThreadDataLoss;
        FErrorText = DataLostText;
        LogError(FLogger, "TQV_UsbThread.ReadESPCheckHeader second magic: skip 8 bytes: " + cut);
        LogError(FLogger + 1, cut);
      }
      FRemainingData.erase(0, 8);
      return false;
    }
    // A header that does not parse takes the whole rest of the data with it.
    FErrorCode = UsbThreadDataLoss;
    FErrorText = DataLostText;
    const std::string hex = Hex(rem);
    LogError(FLogger, "TQV_UsbThread.ReadESPCheckHeader: invalid data=" + hex);
    LogError(FLogger + 1, hex);
    FRemainingData.clear();
    return false;
  }
  // Bytes before the magic (or no magic at all).
  size_t drop = p == 0 ? FRemainingData.size() : p - 1;
  bool errorLines = false;
  // Bytes before the first record after the start are leftovers and not a loss, so they are logged
  // as plain lines.
  if (FFirstReceive) {
    if (p == 0)
      Log(FLogger, std::string("TQV_UsbThread.ReadESPCheckHeader first receive -> ignore bytes ") +
                       (FOwner && FOwner->GetLowLevelLog() ? "" : "=" + Hex(rem)));
    else
      Log(FLogger, "TQV_UsbThread.ReadESPCheckHeader first receive: skip " + std::to_string(p - 1) +
                       " bytes before magic");
  } else if (Reconnected()) {
    Log(FLogger, "TQV_UsbThread.ReadESPCheckHeader: ignore Magic error after reconnect");
    // After a reconnect everything is dropped, including a magic found further on and the bytes
    // after it.
    drop = FRemainingData.size();
  } else {
    errorLines = true;
    FErrorCode = UsbThreadDataLoss;
    FErrorText = DataLostText;
    if (p == 0)
      LogError(FLogger, "TQV_UsbThread.ReadESPCheckHeader: magic error -> ignore bytes");
    else
      LogError(FLogger, "TQV_UsbThread.ReadESPCheckHeader: skip " + std::to_string(p - 1) + " bytes before magic");
  }
  const std::string skipped = Hex(rem.substr(0, drop));
  FRemainingData.erase(0, drop);
  if (errorLines) {
    LogError(FLogger + 1, skipped);
    LogError(FLogger, "skipped=" + skipped);
    if (!FRemainingData.empty()) LogError(FLogger, "remainingData=" + Hex(FRemainingData));
  } else {
    Log(FLogger + 1, skipped);
    Log(FLogger, "skipped=" + skipped);
    if (!FRemainingData.empty()) Log(FLogger, "remainingData=" + Hex(FRemainingData));
  }
  return false;
}

// b is the 1-based 8-byte value slot that holds a magic, and 0 means none. The cut is the header
// plus the slots before b. With a 16-byte header, b = 3 gives c = 16 + 16 = 32, so the magic then
// starts FRemainingData.
bool TQV_UsbThread::ReadESPCheckValues(const TQV_BinReport& rec) {
  const int b = rec.FindMagicInValues();
  if (b == 0) return true;
  const size_t c = BinReportHeaderSize + 8 * static_cast<size_t>(b - 1);
  const std::string hex = Hex(std::string_view(FRemainingData).substr(0, c));
  const std::string where = " header in values[" + std::to_string(b) + "] -> skip " + std::to_string(c) + " bytes: " + hex;
  // In the first phase records are dropped anyway, so a cut there is no loss.
  if (FCheckMissingDisconnects) {
    LogError(FLogger, "TQV_UsbThread.ReadESPCheckValues: ignore" + where);
    LogError(FLogger + 1, "skipped " + std::to_string(c) + " bytes: " + hex);
  } else if (!Reconnected()) {
    FErrorCode = UsbThreadDataLoss;
    FErrorText = DataLostText;
    LogError(FLogger, "TQV_UsbThread.ReadESPCheckValues: found" + where);
    LogError(FLogger + 1, "skipped " + std::to_string(c) + " bytes: " + hex);
  } else {
    Log(FLogger, "TQV_UsbThread.ReadESPCheckValues: reconnected" + where);
    Log(FLogger + 1, hex);
  }
  FRemainingData.erase(0, c);
  return false;
}

// Two passes pick the device. The first takes a device whose configured id matches, or one with no
// configured id whose user id matches. The second takes a device with neither id set. A match must
// still pass the login gate before the slot is bound.
TQV_UsbDevice* TQV_UsbThread::ReadESPCheckNewTarget(const TQV_BinReport& rec, int user) {
  TQV_UsbDevice* dev = nullptr;
  size_t index = 0;
  for (size_t i = 0; i < FNewDevices.size() && !dev; ++i) {
    auto* d = FNewDevices[i];
    if (d->GetCFUserID() == user || (d->GetCFUserID() == 255 && d->GetUserID() == user)) {
      dev = d;
      index = i;
    }
  }
  for (size_t i = 0; i < FNewDevices.size() && !dev; ++i) {
    auto* d = FNewDevices[i];
    if (d->GetUserID() == 255 && d->GetCFUserID() == 255) {
      dev = d;
      index = i;
    }
  }
  bool fromNew = dev != nullptr;
  if (dev) {
    // The login gate: the buffer-cleared status, then the version message.
    // A log-on is answered by its user's buffer-cleared status.
    if (rec.IsBufferCleared()) LogOnTaken(dev);
    // The gate moves one state per record: the buffer-cleared status, then message 0x7001. Until
    // registered, the device stays in FNewDevices and the record goes the unclaimed way below.
    if (dev->GetLoginState() == TQV_LoginState::waitBufferCleared && rec.IsBufferCleared())
      dev->SetLoginState(TQV_LoginState::waitVersion);
    else if (dev->GetLoginState() == TQV_LoginState::waitVersion && rec.GetMessageCode() == 0x7001)
      dev->SetLoginState(TQV_LoginState::registered);
    if (dev->GetLoginState() != TQV_LoginState::registered) {
      Log(FLogger, "TQV_UsbThread.ReadESPCheckNewTarget: target not registered");
      dev = nullptr;
      fromNew = false;
    }
  } else if (rec.IsNVS()) {
    for (int i = 0; i < 4; ++i)
      if (FDevices[i]) {
        Log(FLogger, "TQV_UsbThread.ReadESPCheckNewTarget NVS userId(" + std::to_string(user) +
                         ") umbiegen auf FDevices[" + std::to_string(i + 1) + "]=" + UserText(FDevices[i]));
        // Only records of users without a slot come here; the NVS answer goes to the bound
        // device without binding it a second time.
        return FDevices[i];
      }
  }
  const std::string entry = "UserID=" + std::to_string(user);
  if (!dev && HoldForAwaitedUser(rec, user)) return nullptr;
  if (!dev) {
    if (HasMissingDisconnect(entry))
      LogError(FLogger, "TQV_UsbThread.ReadESPCheckNewTarget orphaned userId=" + std::to_string(user));
    else
      Log(FLogger, "TQV_UsbThread.ReadESPCheckNewTarget FDevices[" + std::to_string(user) +
                       "]=nil, aber FNewDevices NICHT gefunden");
    Log(FLogger, "TQV_UsbThread.ReadESPCheckNewTarget: -> ignore report");
    DropRecord(rec);
    // A user whose bit is set in FClosedDevices gets no disconnect entry for its first unclaimed
    // record. Only the bit is cleared, so a later unclaimed record does add the entry.
    if (!HasMissingDisconnect(entry)) {
      // Users 1 to 4 map to bits 0x01 to 0x08.
      const uint8_t bit = static_cast<uint8_t>(1u << (user - 1));
      if (FClosedDevices & bit) {
        Log(FLogger, "TQV_UsbThread.ReadESPCheckNewTarget no MissingDisconnect: userId=" + std::to_string(user) +
                         " FClosedDevices=" + IntToHex(FClosedDevices, 2));
        FClosedDevices = static_cast<uint8_t>(FClosedDevices & ~bit);
      } else {
        AddMissingDisconnect(entry, "TQV_UsbThread.ReadESPCheckNewTarget MissingDisconnect=");
      }
    }
    FTimeoutCount = 0;
    return nullptr;
  }
  FDevices[user - 1] = dev;
  Log(FLogger, "TQV_UsbThread.ReadESPCheckNewTarget FDevices[" + std::to_string(user) + "]=" + UserText(dev));
  // The index is valid only when dev came from one of the two searches. A device that did not pass
  // the gate never reaches this point.
  if (fromNew) FNewDevices.erase(FNewDevices.begin() + static_cast<ptrdiff_t>(index));
  // A newly bound device starts at the owner's repeat address, so its first record is not seen as
  // a gap.
  if (dev != FOwner && FOwner) dev->SetRepeatAddress(FOwner->GetRepeatAddress());
  // Removes every copy of the entry, so no disconnect is sent for a user that now has a device.
  while (HasMissingDisconnect(entry)) {
    FMissingDisconnects.erase(std::find(FMissingDisconnects.begin(), FMissingDisconnects.end(), entry));
    Log(FLogger, "TQV_UsbThread.ReadESPCheckNewTarget delete MissingDisconnect=" + entry);
  }
  FClosedDevices = static_cast<uint8_t>(FClosedDevices & ~(1u << (user - 1)));
  if (dev != FOwner && FOwner) dev->SetHardFeature32(FOwner->GetHardFeature32());
  // A device without a configured id takes the id that bound it.
  if (dev->GetCFUserID() == 255) dev->SetCFUserID(static_cast<uint8_t>(user));
  // Records held for this user are replayed only after the slot is bound.
  DeliverHeldRecords(user, dev);
  return dev;
}

// After a lost connection the owner's device asks for the stream again at once, but the other
// users' devices come back only with their own application's next fetch: their records that
// come first are kept for them, not answered with a disconnect.
bool TQV_UsbThread::HoldForAwaitedUser(const TQV_BinReport& rec, int user) {
  const uint8_t bit = static_cast<uint8_t>(1u << (user - 1));
  if (!(FAwaitedUsers & bit)) return false;
  // Past FAwaitUntil, or with the owner gone, the user counts as orphaned. Its held records and
  // lost mark are dropped, and the caller treats the record as unclaimed.
  if (!FOwner || FOwner->NowTick() > FAwaitUntil) {
    LogError(FLogger, "TQV_UsbThread.ReadESP: userId=" + std::to_string(user) + " did not come back -> orphaned");
    FAwaitedUsers = static_cast<uint8_t>(FAwaitedUsers & ~bit);
    FHeldLost = static_cast<uint8_t>(FHeldLost & ~bit);
    FHeld[user - 1] = std::string();
    return false;
  }
  std::string& held = FHeld[user - 1];
  const size_t size = static_cast<size_t>(rec.GetSize());
  if (held.empty()) Log(FLogger, "TQV_UsbThread.ReadESP: keep reports for returning userId=" + std::to_string(user));
  // No more than the device's own ring would take: beyond that its data are lost anyway.
  if (held.size() + size > UsbAwaitedHoldBytes) {
    LogError(FLogger, "TQV_UsbThread.ReadESP: too many reports kept for userId=" + std::to_string(user) + " -> data lost");
    held = std::string();
    FHeldLost |= bit;
  }
  // The record is copied before DropRecord erases it and moves the repeat address past it.
  held.append(FRemainingData, 0, size);
  DropRecord(rec);
  FTimeoutCount = 0;
  return true;
}

// The repeat address already moved past these records when they were held. They therefore go
// straight to ReadESPProcessReport, without the gap check. Each held piece is a whole record, so
// the size test only stops at the end.
void TQV_UsbThread::DeliverHeldRecords(int user, TQV_UsbDevice* dev) {
  const uint8_t bit = static_cast<uint8_t>(1u << (user - 1));
  if (!(FAwaitedUsers & bit)) return;
  FAwaitedUsers = static_cast<uint8_t>(FAwaitedUsers & ~bit);
  const std::string held = std::move(FHeld[user - 1]);
  FHeld[user - 1] = std::string();
  Log(FLogger, "TQV_UsbThread.ReadESP: userId=" + std::to_string(user) + " is back, " + std::to_string(held.size()) +
                   " bytes kept");
  if (FHeldLost & bit) {
    FHeldLost = static_cast<uint8_t>(FHeldLost & ~bit);
    WriteToRing(dev, TQV_BinReport::MakeDataLossMessage(DataLostText).ToBytes());
  }
  TQV_BinReport rec;
  for (size_t at = 0; at + BinReportHeaderSize <= held.size();) {
    const std::string_view rest = std::string_view(held).substr(at);
    rec.ParseFromBytes(rest, true);
    const size_t size = static_cast<size_t>(rec.GetSize());
    if (size > rest.size()) break;
    rec.ParseFromBytes(rest.substr(0, size));
    ReadESPProcessReport(rec, dev, rest.substr(0, size));
    at += size;
  }
}

// The chosen device is marked but stays in FNewDevices and is not bound to a slot. A later 255
// answer goes to the next unmarked device, or is dropped when none is left.
TQV_UsbDevice* TQV_UsbThread::ReadESPCheckTooMany(const TQV_BinReport& rec) {
  LogOnRefused();
  for (auto* d : FNewDevices) {
    if (d->GetTooManyUsers()) continue;
    d->SetTooManyUsers();
    Log(FLogger, "TQV_UsbThread.ReadESPCheckTooMany userid = $FF, target=" + UserText(d));
    return d;
  }
  LogError(FLogger, "TQV_UsbThread.ReadESPCheckTooMany userid = $FF, aber in FNewDevices NICHT gefunden -> ignore");
  LogDevices();
  LogNewDevices();
  DropRecord(rec);
  return nullptr;
}

bool TQV_UsbThread::ReadESPCheckRepeatAddr(const TQV_BinReport& rec, TQV_UsbDevice* dev) {
  const uint32_t expected = FOwner->GetRepeatAddress();
  const uint32_t ptr = rec.GetBufferPtr();
  // An expected address of 0 accepts any pointer. On a match, the next expected address is this
  // record's next-buffer pointer.
  if (ptr == expected || expected == 0) {
    FOwner->SetRepeatAddress(rec.GetNextBufferPtr());
    if (FIsReconnected) {
      // The first accepted pointer after a reconnect is remembered, so that a resend of that same
      // record can be recognised below.
      FRepeatedPtr = ptr;
      Log(FLogger, "TQV_UsbThread.ReadESPCheckRepeatAddr reset IsReconnected");
      FIsReconnected = false;
    }
    if (FOwner->GetIsReconnected()) FOwner->SetDeviceBufferAmount(0);
    return true;
  }
  const std::string head = "TQV_UsbThread.ReadESPCheckRepeatAddr BufferPtr[" + std::to_string(rec.GetUserID()) + "]: ";
  if (!FIsReconnected && ptr == FRepeatedPtr) {
    LogBoth(dev, head + "ignore repeated report", true);
    FRemainingData.erase(0, static_cast<size_t>(rec.GetSize()));
    // Advancing FRepeatedPtr lets a run of resent records be dropped one after another.
    FRepeatedPtr = rec.GetNextBufferPtr();
    return false;
  }
  const std::string gap = head + "expected=0x" + IntToHex(expected, 5) + " found=0x" + IntToHex(ptr, 5);
  LogWarn(FLogger, gap);
  if (dev->LoggerNo() != FLogger) LogError(dev->LoggerNo(), gap);
  if (Reconnected()) {
    // A gap that lasts more than 1000 ticks after FRepeatAddrTicks marks the reconnect as failed,
    // for the owner and for the record's device.
    if (FRepeatAddrTicks != 0 && FOwner->NowTick() - FRepeatAddrTicks > 1000) {
      FOwner->SetReconnectFailed(false, rec.IsBufferCleared());
      if (dev != FOwner) dev->SetReconnectFailed(false, rec.IsBufferCleared());
    }
    LogError(FLogger, head + "ignore report during reconnect");
    FRemainingData.erase(0, static_cast<size_t>(rec.GetSize()));
    return false;
  }
  // Outside a reconnect, a gap gives only a warning and the record is still handed on.
  return true;
}

// Runs after an empty read outside the first phase. While commands are queued, empty reads are not
// counted.
void TQV_UsbThread::ReadESPNoReceive() {
  if (!FOwner) return;
  if (!FCommands.empty()) {
    Log(FLogger, "TQV_UsbThread.ReadESPNoReceive: pending commands");
  }
  if (FOwner->GetCmdResponse() == TQV_CommandKind::Login) {
    const uint64_t now = FOwner->NowTick();
    if (FLoginTicks == 0) {
      Log(FLogger, "TQV_UsbThread.ReadESPNoReceive: start login ticks");
      // 0 means no wait has started, so a tick of 0 is stored as 1.
      FLoginTicks = now == 0 ? 1 : now;
    } else if (now - FLoginTicks > static_cast<uint64_t>(UsbLoginTimeoutMs)) {
      FErrorCode = UsbThreadTimeout;
      FErrorText = "TQV_UsbThread.ReadESPNoReceive wait login expired: terminate Thread";
      LogError(FLogger, "TQV_UsbThread: " + FErrorText);
      TerminateWithLine();
      return;
    }
  } else {
    FLoginTicks = 0;
  }
  if (!FCommands.empty()) return;
  EmptyReadRules("TQV_UsbThread.ReadESPNoReceive terminate on timeout: terminate Thread",
                 "TQV_UsbThread.ReadESPNoReceive: timeout during reference clock error -> ignore",
                 "TQV_UsbThread.ReadESPNoReceive timeout count (" + std::to_string(FTimeoutCountLimit) +
                     ") expired: terminate Thread",
                 "TQV_UsbThread.ReadESPNoReceive: timeout count=");
}

// The empty-read rules of both kinds of stream once no command waits: the end after Close, no
// count while the reference clock is in error, and the end after too many empty reads in a row.
void TQV_UsbThread::EmptyReadRules(const std::string& closedText, const char* clockLine, const std::string& expiredText,
                                   const char* countHead) {
  // The checks run in this order: a close or a missing owner ends the thread at once. A
  // reference-clock error then stops any counting. Only after those does the count rise.
  if (FTerminateOnTimeout || !FOwner) {
    FErrorCode = UsbThreadTimeout;
    FErrorText = closedText;
    FStopOrResetSent ? Log(FLogger, "TQV_UsbThread: " + FErrorText) : LogError(FLogger, "TQV_UsbThread: " + FErrorText);
    TerminateWithLine();
    return;
  }
  if (FOwner->GetReferenceClockError()) {
    LogError(FLogger, clockLine);
    return;
  }
  // With a limit of 3, the fourth empty read in a row ends the thread. Delivered, held and
  // unclaimed records reset the count.
  if (++FTimeoutCount > FTimeoutCountLimit) {
    FErrorCode = UsbThreadTimeout;
    FErrorText = expiredText;
    LogError(FLogger, "TQV_UsbThread: " + FErrorText);
    TerminateWithLine();
    return;
  }
  LogWarn(FLogger, countHead + std::to_string(FTimeoutCount) + " -> ignore");
}

// Each record takes one route: tools data goes to the tools buffer, special records
// (buffer-cleared, debug, dummy) stay out of the ring, and all others go to the device's ring and
// binary data.
void TQV_UsbThread::ReadESPProcessReport(const TQV_BinReport& rec, TQV_UsbDevice* dev, std::string_view bytes) {
  const size_t s = static_cast<size_t>(rec.GetSize());
  const bool nf = dev->GetFlagVersion() == 1;
  bool tools = false;
  bool special = false;  // buffer-cleared, debug or dummy data
  if (rec.IsToolsData()) {
    tools = true;
    // With firmware below 109 and option 7019, the reply to a hard-feature request is handled as
    // ordinary data instead of tools data.
    if (rec.IsToolsReply() && FHardFeatureRequested && dev->GetFirmwareVersion() < 109 && dev->GetOpt7019()) {
      Log(dev->LoggerNo(), "response to readHardFeature");
      tools = false;
    }
  } else if (!rec.IsNVS() || FHardFeatureRequested) {
    if (rec.IsDebug()) {
      special = true;
      if (dev->GetLowLevelLog()) Log(dev->LoggerNo(), "Debug" + rec.ValuesToText());
      Log(dev->LoggerNo() + 2, rec.ToLogText(nf));
    } else if (rec.IsBufferCleared()) {
      special = true;
      // The ring is emptied and earlier received data are marked as ignored.
      dev->ReceiveBuffer().Clear();
      Log(dev->LoggerNo(), "TQV_UsbThread.ReadESPProcessReport TransmitReport BufferCleared ###");
      dev->ReceiveBuffer().SetReceivedDataIgnored();
    } else if (rec.IsJTAGResponse()) {
      tools = true;
      Log(dev->LoggerNo(), "TQV_UsbThread.ReadESPProcessReport JTAG response ###");
    } else if (rec.IsDummyData()) {
      special = true;
      Log(dev->LoggerNo(), "TQV_UsbThread.ReadESPProcessReport Dummy data ###");
    }
  } else if (!rec.IsNVSBlock()) {
    tools = true;
  }
  if (rec.Is7020()) {
    Log(dev->LoggerNo(), "TQV_UsbThread.ReadESPProcessReport TransmitReport Is7020 old: CmdResponse=" +
                             GetCommandKindName(dev->GetCmdResponse()));
    // A 7020 record ends any wait for a command response except a channel wait.
    if (dev->GetCmdResponse() != TQV_CommandKind::channel) dev->SetCmdResponse(TQV_CommandKind::none);
    Log(dev->LoggerNo(), "TQV_UsbThread.ReadESPProcessReport TransmitReport Is7020 new: CmdResponse=" +
                             GetCommandKindName(dev->GetCmdResponse()));
  }
  if (rec.IsNVS() && dev->GetCmdResponse() == TQV_CommandKind::readNVS) {
    dev->SetCmdResponse(TQV_CommandKind::none);
    Log(dev->LoggerNo(), "TQV_UsbThread.ReadESPProcessReport TransmitReport IsNVS -> CmdResponse=" +
                             GetCommandKindName(dev->GetCmdResponse()));
  }
  // Reads up to four payload bytes, little-endian: 01 02 03 04 gives 0x04030201. The value goes to
  // every bound device and to dev, and the request is cleared.
  auto setHardFeature = [&](std::string_view payload, int logger) {
    uint32_t w = 0;
    for (size_t i = 0; i < 4 && i < payload.size(); ++i) w |= static_cast<uint32_t>(static_cast<uint8_t>(payload[i])) << (8 * i);
    Log(logger, "TQV_UsbThread.ReadESPProcessReport HardFeature Received 0x" + IntToHex(w, 8));
    for (auto* d : FDevices)
      if (d) d->SetHardFeature32(w);
    // A device that is not bound yet (the owner's own answer before its login ended).
    dev->SetHardFeature32(w);
    FHardFeatureRequested = false;
  };
  if (tools) {
    const std::string_view payload = rec.GetPayloadBytes();
    if (dev->GetLowLevelLog())
      Log(dev->LoggerNo(), "TQV_UsbThread.ReadESPProcessReport ToolsData Received(" + std::to_string(rec.GetValuesSize()) +
                               "->" + std::to_string(payload.size()) + "): " + Hex(payload));
    if (rec.IsToolsReply() && FHardFeatureRequested && dev->GetFirmwareVersion() < 109) {
      setHardFeature(payload, FLogger);
    } else {
      dev->ToolsBuffer().WriteString(payload);
      // A 16-byte payload that arrives while the connected users were requested is also wrapped in
      // a message and written to the ring.
      if (FConnectedUsersRequested && payload.size() == 16) {
        FConnectedUsersRequested = false;
        Log(dev->LoggerNo(), "TQV_UsbThread.ReadESPProcessReport ConnectedUsers Received 0x" + Hex(payload));
        const TQV_BinReport users = TQV_BinReport::MakeMessage(payload);
        Log(dev->LoggerNo(), "TQV_UsbThread.ReadESPProcessReport ConnectedUsers tReport=" + users.ToLogText(nf));
        WriteToRing(dev, users.ToBytes());
      }
    }
  } else if (!special) {
    bool toRing = true;
    if (rec.IsNVS7019()) {
      // When the low-level log is on, it already holds these bytes.
      if (!dev->GetLowLevelLog())
        Log(dev->LoggerNo(), "TQV_UsbThread.ReadESPProcessReport Received(" + std::to_string(s) + "): " + Hex(bytes));
      setHardFeature(rec.GetPayloadBytes(), dev->LoggerNo());
      // The 7019 record itself reaches the ring only when the device's option 7019 is set.
      toRing = dev->GetOpt7019();
    }
    if (toRing) {
      WriteToRing(dev, bytes);
      dev->WriteBinaryData(bytes.data(), bytes.size());
      if (rec.IsMeasurement()) {
        if (FOwner) FOwner->SetChannelCount(rec.Count());
        CheckESPCommandResponse(*dev, rec, "TQV_UsbThread.ReadESPProcessReport");
        dev->SetZRAReportHeader(static_cast<uint16_t>(rec.GetReportHeader(nf)));
      }
    }
  }
  // Counts every record that reaches this point, of any kind, including replayed held records.
  // ReadESPOneReport compares this count.
  ++FDeliveredRecords;
}

// Tools mode, on the caller's thread: 64-byte reads (the least a transfer takes) until a record
// was handed on or a read brings nothing.
bool TQV_UsbThread::ReadESPOneReport() {
  // The count taken before the first read tells whether any later read handed a record on.
  uint64_t before;
  {
    std::lock_guard lock(FLock);
    before = FDeliveredRecords;
  }
  for (;;) {
    // The read runs outside the lock, like the one in ReadESP.
    const size_t n = ReadUSB(64);
    std::lock_guard lock(FLock);
    if (n == 0) {
      // An empty read applies the no-receive rules unless the thread has ended, then gives up.
      if (!Terminated()) ReadESPNoReceive();
      return false;
    }
    if (!FOwner) return false;
    Log(FLogger + 1, "received len=" + std::to_string(n));
    FOwner->UpdateBufferStatistics(static_cast<uint32_t>(n));
    ProcessBytes(FBuffer, n, true);
    // Returns as soon as a read delivered at least one record. Further records from the same read
    // have already been processed too.
    if (FDeliveredRecords != before) return true;
    if (Terminated()) return false;
  }
}

}  // namespace qv
