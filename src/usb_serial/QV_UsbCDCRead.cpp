// The block stream of a ColdFire USB instrument: a 32-byte header per block, then the block's
// data, read in 64-byte transfers. Each block belongs to one logical user (or carries tools
// data); its frames go into that user's receive ring, tools data into its tools ring.
#include <algorithm>
#include <cstring>

#include "core/CdcHeader.h"
#include "core/CircularBuffer.h"
#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "usb_serial/QV_UsbDevice.h"
#include "usb_serial/QV_UsbThread.h"

namespace qv {

namespace {

constexpr size_t CdcReadSize = 64;
constexpr int32_t UsbThreadReadFailed = 6;
constexpr uint8_t NoUser = 255;

std::string Hex(std::string_view bytes) { return ByteStringToHex(bytes); }

// libusb's "no device" and "I/O error" both mean the instrument is gone.
int32_t ReadFailureCode(int code) { return code == 4 || code == 1 ? UsbThreadReadFailed : code; }

}  // namespace

// The pipe is freed only after the loop has returned (in tools mode after the synchronous read,
// whose lock Stop takes), so it stays valid during the transfers of one block without the lock.
bool TQV_UsbThread::PipeRead(TQV_UsbPipe* pipe, uint8_t* dst, size_t n, uint32_t& got, int& error,
                             std::string& errorText) {
  got = 0;
  if (pipe->Read(dst, static_cast<int>(n), got)) return true;
  error = pipe->PipeErrorCode();
  errorText = pipe->PipeErrorText();
  return false;
}

// Frames inserted behind the last complete frame, so that a frame half in the ring stays whole.
void TQV_UsbThread::InsertIntoRing(TQV_UsbDevice* device, std::string_view frame) {
  auto& ring = device->ReceiveBuffer();
  if (ring.InsertAnsiString(frame)) return;
  device->SetBufferOverflow();
  FErrorText = "ReadCDCBlock: Receive buffer overflow, buffer cleared";
  LogBoth(device, FErrorText, true);
  ring.ClearAfterOverflow();
  ring.InsertAnsiString(frame);
}

void TQV_UsbThread::CdcWriteToRing(TQV_UsbDevice* device, std::string_view bytes) {
  auto& ring = device->ReceiveBuffer();
  if (ring.WriteString(bytes)) return;
  device->SetBufferOverflow();
  ring.ClearAfterOverflow();
  LogBoth(device, "ReadCDCBlock Buffer overflow -> Buffer cleared", true);
  ring.WriteString(bytes);
}

// The binding rule: a waiting device of this user (asked for or assigned), else the last
// waiting device that asked for no user.
TQV_UsbDevice* TQV_UsbThread::CdcBindUser(int user) {
  auto take = [&](size_t i) {
    TQV_UsbDevice* d = FNewDevices[i];
    FNewDevices.erase(FNewDevices.begin() + static_cast<ptrdiff_t>(i));
    FDevices[user - 1] = d;
    Log(FLogger, "TQV_UsbThread.ReadCDCBlock FDevices[" + std::to_string(user) + "]=" + UserText(d));
    return d;
  };
  for (size_t i = FNewDevices.size(); i-- > 0;) {
    const TQV_UsbDevice* d = FNewDevices[i];
    if (d->GetCFUserID() == user || (d->GetCFUserID() == NoUser && d->GetUserID() == user)) return take(i);
  }
  for (size_t i = FNewDevices.size(); i-- > 0;)
    if (FNewDevices[i]->GetUserID() == NoUser) return take(i);
  LogError(FLogger, "TQV_UsbThread.ReadCDCBlock FDevices[" + std::to_string(user) + "]=nil, aber FNewDevices NICHT gefunden");
  LogDevices();
  LogNewDevices();
  return nullptr;
}

// After a lost connection every user of the instrument asks for its own stream again from where
// it had read: the owner's device at once, the others only with their own application's next
// fetch. Blocks of such a user that come before the stream it asked for (live ones the instrument
// sent as soon as the owner's stream ran again) are sent again after its restart command: they
// are passed over, neither bound nor taken as lost data. Bounded by the reconnect time; a
// restarted stream (buffer cleared, or a block without stream address) ends the wait at once.
bool TQV_UsbThread::CdcAwaitingResend(const TQV_CdcHeader& h, int user) {
  const uint8_t bit = static_cast<uint8_t>(1u << (user - 1));
  if (!(FAwaitedUsers & bit)) return false;
  TQV_UsbDevice* device = FDevices[user - 1];
  for (auto* d : FNewDevices)
    if (!device && d->GetCFUserID() == user) device = d;
  const bool resent = device && device->GetRepeatAddress() + CdcByteCount(h) == CdcRepeatAddress(h);
  const bool late = !FOwner || FOwner->NowTick() > FAwaitUntil;
  if (resent || late || CdcBufferCleared(h) || !CdcHasRepeatAddress(h)) {
    FAwaitedUsers = static_cast<uint8_t>(FAwaitedUsers & ~bit);
    Log(FLogger, "TQV_UsbThread.ReadCDCBlock: userId=" + std::to_string(user) +
                     (resent ? " is back with its stream" : " stream not resent in time -> reconnect check"));
    return false;
  }
  Log(FLogger, "TQV_UsbThread.ReadCDCBlock: userId=" + std::to_string(user) + " awaits its resent stream, pass over " +
                   IntToHex(CdcRepeatAddress(h), 8));
  FTimeoutCount = 0;
  return true;
}

size_t TQV_UsbThread::ReadCDCBlock() {
  try {
    return ReadCDCBlockIntern();
  } catch (const std::exception& e) {
    LogException(FLogger, "TQV_UsbThread.ReadCDCBlock failed", e);
    throw;
  }
}

size_t TQV_UsbThread::ReadCDCBlockIntern() {
  TQV_UsbPipe* pipe;
  {
    std::lock_guard lock(FLock);
    pipe = FLibDeviceCDC.get();
    if (!pipe) {
      LogError(FLogger, "TQV_UsbThread.ReadCDCBlock: FLibDeviceCDC = nil");
      return 0;
    }
  }
  // 2. The header: one 64-byte transfer; what follows the header starts the block's data.
  uint8_t* const head = FBuffer;
  uint32_t got = 0;
  int error = 0;
  std::string errorText;
  if (!PipeRead(pipe, head, CdcReadSize, got, error, errorText)) {
    std::lock_guard lock(FLock);
    if (!FLibDeviceCDC) {
      LogError(FLogger, "TQV_UsbThread.ReadCDCBlock after Read: FLibDeviceCDC = nil");
      return 0;
    }
    FErrorCode = ReadFailureCode(error);
    if (FOwner) {
      FOwner->SetSystemError(static_cast<uint32_t>(error), "Reading from USB failed", errorText);
      LogError(FLogger, "### " + FOwner->GetLastErrorText() + " ###");
    }
    TerminateWithLine();
    return 0;
  }
  if (got == 0) {
    std::lock_guard lock(FLock);
    CdcNothingReceived();
    return 0;
  }
  TQV_CdcHeader h;
  DecodeCdcHeader(head, got, h);
  // Log texts are built only where a log takes them: this runs for every block.
  const auto headerHex = [&h] { return CdcHeaderToHexText(h); };
  {
    std::lock_guard lock(FLock);
    if (!FOwner) {
      FErrorCode = UsbThreadTimeout;
      FErrorText = "ReadCDCBlock: nothing received, terminate Thread";
      Log(FLogger, "TQV_UsbThread: " + FErrorText);
      TerminateWithLine();
      return got;
    }
    if (FOwner->GetLowLevelLog())
      Log(FLogger, "ReadCDCBlock: Header-Block lesen (" + std::to_string(got) +
                       ") = " + Hex(std::string_view(reinterpret_cast<const char*>(head), got)));
    if (got != CdcReadSize)
      LogError(FLogger, "ReadCDCBlock: Header-Block lesen, Soll=64, Ist=" + std::to_string(got));
    FOwner->UpdateBufferStatistics(static_cast<uint32_t>(CdcHeaderSize));
    // 3. Header check.
    if (got < CdcHeaderSize || !IsValidCdcHeader(h)) {
      Log(FLogger, "### CDC-Header-Block: " + headerHex() + " ###");
      Log(FLogger, "### " + CdcHeaderToStr(h) + " ###");
      FErrorCode = UsbThreadDataLoss;
      FLossUnassigned = true;
      FErrorText = "ReadCDCBlock: CDC-Header-Block has bad format";
      LogError(FLogger, "### " + FErrorText + ", BlockData=" + headerHex() + " ###");
      LogError(FLogger + 1, "CDC block=" + headerHex());
      return got;
    }
  }
  // 10. The rest of the block, without the lock: an instrument that stalls mid-block would
  // otherwise hold every command and every leaving device for up to all the reads' time-outs.
  // The buffer has room for a last read that ends past the block length.
  size_t have = got - CdcHeaderSize;
  std::memmove(FBuffer, FBuffer + CdcHeaderSize, have);
  const size_t blockLength = CdcBlockLength(h);
  bool readFailed = false;
  uint32_t lastRead = 0;
  while (have < blockLength && !Terminated()) {
    if (!PipeRead(pipe, FBuffer + have, CdcReadSize, lastRead, error, errorText)) {
      readFailed = true;
      break;
    }
    if (lastRead == 0) break;
    have += lastRead;
  }
  // 4. to 9.: target, user and header flags, under the lock from here on, so that the target
  // found is still registered when the block is handed to it.
  std::lock_guard lock(FLock);
  if (!FOwner) return CdcHeaderSize + have;
  // Ended by another thread meanwhile (a failed write): the cut block is no bad stream, and
  // the thread keeps the error it ended with.
  if (Terminated() && have < blockLength) {
    LogError(FLogger, "TQV_UsbThread.ReadCDCBlock: connection closed -> block given up");
    return CdcHeaderSize + have;
  }
  const bool lowLevel = FOwner->GetLowLevelLog();
  const bool first = FCheckMissingDisconnects;
  TQV_UsbDevice* target = nullptr;
  bool ignored = false;
  bool passedOver = false;  // sent again later
  bool dropped = false;     // a tools answer whose requester has left
  bool toolsRequested = false;  // a tools answer that a known user asked for
  int user;
  auto dumps = [&](bool error) {
    const std::string lines[3] = {"### CDC-Header-Block: " + headerHex() + " ###", "### " + CdcHeaderToStr(h) + " ###",
                                  "### userid=" + std::to_string(user) + " ###"};
    for (const auto& l : lines) error ? LogError(FLogger, l) : Log(FLogger, l);
  };
  if (CdcIsToolsData(h)) {
    Log(FLogger, "TQV_UsbThread.ReadCDCBlock ToolsData");
    // The answer is the requester's alone: another user's application never asked for it.
    if (!FToolsTarget && FToolsRequesterLeft) {
      LogError(FLogger, "TQV_UsbThread.ReadCDCBlock ToolsData: its requester has left -> dropped");
      ignored = dropped = true;
    }
    toolsRequested = FToolsTarget != nullptr;
    target = FToolsTarget ? FToolsTarget : FOwner;
    FToolsTarget = nullptr;
    FToolsRequesterLeft = false;
    user = target->GetCFUserID();
  } else {
    user = CdcUserID(h);
    const bool addressed = CdcWriteAddress(h) != 0 || CdcReadAddress(h) != 0;
    if (first || lowLevel) dumps(first);
    if (addressed && CdcAwaitingResend(h, user)) {
      ignored = passedOver = true;
    } else if (addressed) {
      if (first) {
        LogError(FLogger, "TQV_UsbThread.ReadCDCBlock orphaned userId=" + std::to_string(user));
        const std::string entry = "UserID=" + std::to_string(user);
        if (!HasMissingDisconnect(entry)) AddMissingDisconnect(entry, "TQV_UsbThread.ReadCDCBlock MissingDisconnect=");
        ignored = true;
      } else if (!FDevices[user - 1] && !CdcBindUser(user)) {
        ignored = true;
      }
      if (!ignored) target = FDevices[user - 1];
    } else {
      if (!lowLevel && !first) dumps(false);
      user = NoUser;
      LogError(FLogger, "TQV_UsbThread.ReadCDCBlock CDC-Header-Block: no user -> $FF ###");
      if (!first) {
        for (auto* d : FNewDevices)
          if (!d->GetTooManyUsers()) {
            target = d;
            break;
          }
        if (!target) {
          LogError(FLogger, "TQV_UsbThread.ReadCDCBlock userid = $FF, aber in FNewDevices NICHT gefunden");
          LogDevices();
          LogNewDevices();
          ignored = true;
        }
      }
    }
    if (!target) target = FOwner;
  }
  // A block cut short, by a failed read or by one that timed out, did not arrive: it counts as
  // lost (the recovery asks for it again), and the raw recording gets neither its header nor its
  // data, so that a replay never reads the next header as this block's data.
  const bool whole = !readFailed && have == blockLength;
  if (!ignored) CdcApplyHeader(h, target, user, whole);
  if (readFailed) {
    if (!FLibDeviceCDC) {
      LogError(FLogger, "TQV_UsbThread.ReadCDCBlock after Read: FLibDeviceCDC = nil");
      return CdcHeaderSize + have;
    }
    FErrorCode = ReadFailureCode(error);
    target->SetSystemError(static_cast<uint32_t>(error), "Reading CDC-Block failed", errorText);
    LogBoth(target, "### " + target->GetLastErrorText() + " ###", true);
    LogBoth(target, "### BytesToRead=64, BytesRead=" + std::to_string(lastRead) + " ###", true);
    LogError(FLogger + 1, "CDC block=" + headerHex());
    TerminateWithLine();
    return CdcHeaderSize + have;
  }
  FOwner->UpdateBufferStatistics(static_cast<uint32_t>(have));
  const std::string_view data(reinterpret_cast<const char*>(FBuffer), have);
  // 11. Delivery.
  if (ignored) {
    if (!passedOver && !dropped) {
      LogError(FLogger, "ReadCDCBlock: ignore invalid data " + Hex(data));
      LogError(FLogger + 1, "ignore " + headerHex() + "  " + Hex(data));
    }
  } else if (have != blockLength) {
    // A cut tools answer is the loss of the user that asked for it; one nobody asked for is no
    // known user's, and another user's stream lost nothing by it.
    const bool tools = CdcIsToolsData(h);
    const bool userKnown = user >= 1 && user <= 4 && (!tools || toolsRequested);
    const std::string text = "ReadCDCBlock: not enough bytes! requested=" + std::to_string(blockLength) +
                             ", received=" + std::to_string(have);
    if (userKnown || !tools) {
      FErrorCode = UsbThreadDataLoss;
      FErrorText = text;
    }
    if (userKnown)
      FLostUsers = static_cast<uint8_t>(FLostUsers | (1u << (user - 1)));
    else if (!tools)
      FLossUnassigned = true;
    LogBoth(target, "### " + text + ", BlockData=" + headerHex() + " ###", true);
    LogError(FLogger + 1, "too less " + headerHex() + "  " + Hex(data));
  } else {
    CdcDeliver(h, target, user, data);
  }
  return CdcHeaderSize + have;
}

void TQV_UsbThread::CdcApplyHeader(const TQV_CdcHeader& h, TQV_UsbDevice* target, int user, bool whole) {
  // 5.
  if (IsLogOpen(FLogger) || IsLogOpen(target->LoggerNo()))
    LogBoth(target, "TQV_UsbThread.ReadCDCBlock target " + UserText(target));
  if (target->GetLowLevelLog() && target->LoggerNo() != FLogger) {
    Log(target->LoggerNo(), "### CDC-Header-Block: " + CdcHeaderToHexText(h) + " ###");
    Log(target->LoggerNo(), "### " + CdcHeaderToStr(h) + " ###");
    Log(target->LoggerNo(), "### userid=" + std::to_string(user) + " ###");
  }
  if (whole && target->GetSaveRawData()) {
    // The raw recording holds the stream as received: the header's bytes as they came.
    uint8_t raw[CdcHeaderSize];
    const uint32_t w[8] = {h.Magic, h.BlockLength, h.ByteCount, h.OffsetMask, h.Flags, h.WriteAddress, h.ReadAddress, h.Reserved};
    for (int i = 0; i < 8; ++i)
      for (int b = 0; b < 4; ++b) raw[4 * i + b] = static_cast<uint8_t>(w[i] >> (24 - 8 * b));
    target->WriteBinaryData(raw, sizeof raw);
  }
  // 6. A loss before this block is reported ahead of its frames: a cut block of this user, or a
  // bad stretch of no known user. Another user's cut block is not this stream's loss.
  const uint8_t userBit = user >= 1 && user <= 4 ? static_cast<uint8_t>(1u << (user - 1)) : 0;
  if ((FLostUsers & userBit) || FLossUnassigned) {
    const std::string lost = BuildUsbFramesLostFrame();
    Log(FLogger, "Lesen jetzt ok -> Fehlermeldung ERROR_BAD_FORMAT nachholen: " + Hex(lost));
    FLostUsers = static_cast<uint8_t>(FLostUsers & ~userBit);
    FLossUnassigned = false;
    if (FLostUsers == 0 && FErrorCode == UsbThreadDataLoss) {
      FErrorCode = 0;
      FErrorText.clear();
    }
    InsertIntoRing(target, lost);
  }
  // 7. User check.
  if (user >= 1 && user <= 4) {
    if (target->GetCFUserID() == NoUser) {
      target->SetCFUserID(static_cast<uint8_t>(user));
      LogBoth(target, "### ReadCDCBlock: CF-UserID=" + std::to_string(user));
    } else if (target->GetCFUserID() != user) {
      LogError(FLogger, "ReadCDCBlock target.UserID stimmt nicht, soll=" + std::to_string(user) +
                            ", ist=" + std::to_string(target->GetCFUserID()));
    }
  }
  // A recovery asks for the stream from the repeat address on: moved past a block never
  // delivered, it would lose that block's values and report the data recovered.
  if (!whole) return;
  // 8. Reconnect check.
  if ((FIsReconnected || target->GetIsReconnected()) && CdcHasRepeatAddress(h) &&
      target->GetRepeatAddress() + CdcByteCount(h) != CdcRepeatAddress(h)) {
    LogBoth(target, "RepeatAddress failed: expected=" + IntToHex(target->GetRepeatAddress(), 8) +
                        ", found=" + IntToHex(CdcRepeatAddress(h), 8), true);
    target->SetReconnectFailed(CdcDeviceRestarted(h), CdcBufferCleared(h));
  }
  // 9. Header flags.
  target->SetDeviceBufferAmount(CdcUserBufferAmount(h));
  if (target->GetLowLevelLog())
    Log(target->LoggerNo(), "### ReadCDCBlock: CF-UserBuffer amount " +
                                InsertThousandSeparators(std::to_string(target->GetTransmitBufferAmount()), '.'));
  if (CdcBufferCleared(h)) {
    // A log-on is answered by its user's block with a cleared buffer.
    if (user >= 1 && user <= 4) LogOnTaken(target);
    target->ReceiveBuffer().Clear();
    LogBoth(target, "ReadCDCBlock: BufferCleared");
    if (user >= 1 && user <= 4 && FIgnoreDataUntilStreamInterrupted[user - 1]) {
      FIgnoreDataUntilStreamInterrupted[user - 1] = false;
      Log(FLogger, "ReadCDCBlock: Reset IgnoreDataUntilStreamInterrupted[" + std::to_string(user) + "]");
    }
    target->ReceiveBuffer().SetReceivedDataIgnored();
  }
  uint32_t selection = 0;
  if (CdcChannelSelection(h, selection)) {
    const std::string frame = BuildChannelSelectionFrame(selection);
    InsertIntoRing(target, frame);
    if (!target->GetSaveRawData()) target->WriteBinaryData(frame.data(), frame.size());
    LogBoth(target, "### ReadCDCBlock ChannelSelectionData added: " + Hex(frame));
  }
  if (CdcMultiUsb(h)) target->SetMultiUSB();
  if (CdcHasRepeatAddress(h)) target->SetRepeatAddress(CdcRepeatAddress(h));
}

void TQV_UsbThread::CdcDeliver(const TQV_CdcHeader& h, TQV_UsbDevice* target, int user, std::string_view data) {
  if (target->GetSaveRawData()) target->WriteBinaryData(data.data(), data.size());
  std::string_view payload = data.substr(CdcOffset(h), CdcByteCount(h));
  if (IsLogOpen(FLogger + 1)) Log(FLogger + 1, CdcHeaderToHexText(h) + "  " + Hex(payload));
  if (payload.empty()) return;
  const bool lowLevel = target->GetLowLevelLog();
  if (CdcIsToolsData(h)) {
    if (lowLevel) LogBoth(target, "### ReadCDCBlock ToolsData Received(" + std::to_string(payload.size()) + "): " + Hex(payload));
    // A flash read under way goes on in the device's ToolsRead, on the reading caller's
    // thread: the flash read writes its next command under the device's calibration lock,
    // which must not be taken under this thread's lock.
    target->ToolsBuffer().WriteString(payload);
    FTimeoutCount = 0;
    if (FConnectedUsersRequested && payload.size() == 16) {
      FConnectedUsersRequested = false;
      Log(FLogger, "### ReadCDCBlock ConnectedUsers Received 0x" + Hex(payload));
      CdcWriteToRing(target, BuildFrame(std::string("p0") + std::string(payload)));
    }
    return;
  }
  if (FOwner->GetDeviceStartState() == TQV_DeviceStartState::unknown) FOwner->CheckTimeStampBytes(payload);
  if (user >= 1 && user <= 4 && FIgnoreDataUntilStreamInterrupted[user - 1]) {
    LogBoth(target, "### ReadCDCBlock.IgnoreDataUntilStreamInterrupted[" + std::to_string(user) + "] (" +
                        std::to_string(payload.size()) + "): " + Hex(payload));
    target->ReceiveBuffer().SetReceivedDataIgnored();
    return;
  }
  if (lowLevel) LogBoth(target, "### ReadCDCBlock (" + std::to_string(payload.size()) + "): " + Hex(payload));
  if ((payload.size() == 21 || payload.size() == 37) && static_cast<uint8_t>(payload[2]) == 0x7F &&
      static_cast<uint8_t>(payload[3]) == 0xFA && payload.find("Too Many") != std::string_view::npos) {
    target->SetTooManyUsers();
    LogOnRefused();
    LogBoth(target, "ReadCDCBlock: Too Many Users (" + UserText(target) + ")");
    if (payload.size() == 37) {
      const std::string_view slots = payload.substr(21);
      LogBoth(target, "ReadCDCBlock: Too Many Users connected=" + Hex(slots));
      target->SetUserConnected(slots);
      payload = payload.substr(0, 21);
    }
  }
  CdcWriteToRing(target, payload);
  if (!target->GetSaveRawData()) target->WriteBinaryData(payload.data(), payload.size());
  FTimeoutCount = 0;
}

// 12. An empty header read.
void TQV_UsbThread::CdcNothingReceived() {
  if (FCheckMissingDisconnects) {
    Log(FLogger, "ReadCDCBlock: nothing received during CheckMissingDisconnects");
    return;
  }
  if (!FCommands.empty()) {
    LogError(FLogger, "ReadCDCBlock: nothing received, but pending commands");
    return;
  }
  const std::string text = "ReadCDCBlock: nothing received, terminate Thread";
  EmptyReadRules(text, "ReadCDCBlock: timeout during reference clock error -> ignore", text,
                 "ReadCDCBlock: timeout count =");
}

}  // namespace qv
