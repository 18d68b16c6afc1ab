#include "devices/QV_Report.h"

#include <array>
#include <chrono>
#include <typeinfo>

#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "devices/QV_BaseDevice.h"
#include "devices/QV_FileDevices.h"

namespace qv {

namespace {

bool IsVersionCommand(std::string_view cmd) {
  return cmd.size() == 1 && (static_cast<uint8_t>(cmd[0]) == 0x01 || static_cast<uint8_t>(cmd[0]) == 0x81);
}

// An NVS read whose answer may be asked for again.
bool HoldsNVSRead(std::string_view cmd) {
  return cmd.find("\x85" "E") != std::string_view::npos || cmd.find("\x85" "G") != std::string_view::npos;
}

}  // namespace

struct TQV_ReportDevice::TSavedReports {
  std::array<TQV_ReportStruct, 16> Items;
  size_t Read = 0;
  size_t Write = 0;
};

TQV_ReportDevice::TQV_ReportDevice(TQV_BaseDevice& device)
    : FLogPrefix("TQV_ReportDevice[" + std::to_string(device.SourceID()) + "]"),
      FLoggerNo(device.LoggerNo()),
      FDevice(device),
      FSaved(std::make_unique<TSavedReports>()) {
  const auto kind = device.GetDeviceKind();
  FIgnoreNextFormatError =
      kind == TQV_DeviceKind::QV_HID || kind == TQV_DeviceKind::QV_CDC || kind == TQV_DeviceKind::QV_Remote;
  FTransmitBufferSize = kind == TQV_DeviceKind::QV_CDC ? (1u << 20) : (1u << 19);
  ChooseReaders();
}

TQV_ReportDevice::~TQV_ReportDevice() { FDevice.ForgetLPWRequester(this); }

void TQV_ReportDevice::ChooseReaders() {
  using R = TQV_ReportDevice;
  const bool esp = FDevice.GetPeerType() == TQV_PeerType::ESP;
  switch (FDevice.GetDeviceKind()) {
    case TQV_DeviceKind::QV_Serial:
      if (esp) {
        InstallTextReader(&R::ESPGetReport, &R::BaseProcessCommand);
        InstallRecordReader(&R::ESPGetReportStruct, &R::BaseProcessCommandStruct);
      } else {
        InstallTextReader(&R::SerialGetReport, &R::ProcessCommandSerial);
        InstallRecordReader(&R::UnknownGetReportStruct, &R::BaseProcessCommandStruct);
      }
      break;
    case TQV_DeviceKind::QV_HID:
    case TQV_DeviceKind::QV_CDC:
    case TQV_DeviceKind::QV_Remote:
      if (esp) {
        InstallTextReader(&R::ESPGetReport, &R::BaseProcessCommand);
        InstallRecordReader(&R::ESPGetReportStruct, &R::BaseProcessCommandStruct);
      } else {
        InstallTextReader(&R::USBGetReport, &R::BaseProcessCommand);
        InstallRecordReader(&R::UnknownGetReportStruct, &R::BaseProcessCommandStruct);
      }
      break;
    case TQV_DeviceKind::QV_BinFile:
      if (esp) {
        InstallTextReader(&R::ESPGetReport, &R::FileProcessCommand);
        InstallRecordReader(&R::ESPGetReportStruct, &R::FileProcessCommandStruct);
      } else {
        InstallTextReader(&R::FileGetBinReport, &R::FileProcessCommand);
        InstallRecordReader(&R::UnknownGetReportStruct, &R::FileProcessCommandStruct);
      }
      break;
    case TQV_DeviceKind::QV_TxtFile:
      InstallTextReader(&R::FileGetTextReport, &R::FileProcessCommand);
      InstallRecordReader(nullptr, &R::FileProcessCommandStruct);
      break;
    case TQV_DeviceKind::QV_TCP_Device:
      InstallTextReader(&R::TCPGetReport, &R::BaseProcessCommand);
      break;
    case TQV_DeviceKind::QV_TCP_Archive:
      InstallTextReader(&R::TCPArchiveGetReport, &R::BaseProcessCommand);
      break;
    case TQV_DeviceKind::QV_Simul:
      InstallTextReader(&R::DemoGetReport, &R::DemoProcessCommand);
      InstallRecordReader(&R::DemoGetReportStruct, &R::DemoProcessCommandStruct);
      break;
    case TQV_DeviceKind::QV_UYDNet:
      InstallRecordReader(&R::UYDGetReportStruct, &R::BaseProcessCommandStruct);
      break;
    default:
      break;
  }
}

// ===== entry points ========================================================================

bool TQV_ReportDevice::TakeStepFailure(TQV_ErrorCode& code, std::string& text) {
  if (!FHasStepFailure.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::mutex> lock(FCmdLock);
  if (FStepFailures.empty()) return false;
  code = FStepFailures.front().first;
  text = std::move(FStepFailures.front().second);
  FStepFailures.pop_front();
  FHasStepFailure = !FStepFailures.empty();
  return true;
}

TQV_ErrorCode TQV_ReportDevice::GetReport(std::string& report) {
  report.clear();
  if (FTextReader == nullptr) return NotSupported(report, "GetReport");
  if (TQV_ErrorCode failure; TakeStepFailure(failure, report)) return failure;
  // While commands are held, reads and command steps take turns.
  if (!FReadTurn && FTextCommand != nullptr) return (this->*FTextCommand)(report);
  return (this->*FTextReader)(report);
}

TQV_ErrorCode TQV_ReportDevice::GetReportStruct(TQV_ReportStruct& rec) {
  rec.Clear();
  if (FRecordReader == nullptr) return NotSupported(rec, "GetReportStruct");
  if (TQV_ErrorCode failure; FHasStepFailure.load(std::memory_order_relaxed)) {
    std::string text;
    if (TakeStepFailure(failure, text)) {
      // On the record road a failed write is a report, not a failed call.
      rec.SetError(failure, text);
      return QV_No_Err;
    }
  }
  if (!FReadTurn && FRecordCommand != nullptr) return (this->*FRecordCommand)(rec);
  return (this->*FRecordReader)(rec);
}

// ===== command list ========================================================================

size_t TQV_ReportDevice::CmdListCount() const {
  std::lock_guard<std::mutex> lock(FCmdLock);
  return FCmdList.size();
}

void TQV_ReportDevice::HoldCommand(const std::string& command) {
  FCmdList.push_back(command);
  ++FCmdsHeld;
}

std::shared_ptr<TQV_ReportDevice::TOwnWrite> TQV_ReportDevice::DropFrontCommand() {
  FCmdList.pop_front();
  const uint64_t place = FCmdsTaken++;
  while (!FOwnWrites.empty() && FOwnWrites.front()->Place < place) FOwnWrites.pop_front();
  if (FOwnWrites.empty() || FOwnWrites.front()->Place != place) return nullptr;
  auto own = std::move(FOwnWrites.front());
  FOwnWrites.pop_front();
  own->Taken = true;
  return own;
}

bool TQV_ReportDevice::TakeCommand(std::string& command, std::shared_ptr<TOwnWrite>* own, bool byEcho) {
  std::shared_ptr<TOwnWrite> taken;
  {
    std::lock_guard<std::mutex> lock(FCmdLock);
    for (;;) {
      if (FCmdList.empty()) return false;
      command = std::move(FCmdList.front());
      taken = DropFrontCommand();
      if (!taken) break;
      if (!taken->Abandoned) {
        taken->ByEcho = byEcho;
        break;
      }
      // Its caller failed it when a close began or its time ran out: it never goes out.
      Log(".TakeCommand: " + TQV_BaseDevice::CommandToLogText(command) + " given up by its caller -> not sent");
    }
  }
  if (own) {
    *own = std::move(taken);
  } else if (taken) {
    // A replay ignores its commands: taken is all that becomes of it.
    FinishOwnWrite(*taken, true);
  }
  return true;
}

void TQV_ReportDevice::FinishOwnWrite(TOwnWrite& own, bool ok, TQV_ErrorCode code, std::string text) {
  own.Ok = ok;
  own.ErrorCode = code;
  own.ErrorText = std::move(text);
  own.Done = true;
  FDevice.WakeWaiters();
}

bool TQV_ReportDevice::RunsBaseCommandStep() const {
  return FTextCommand == &TQV_ReportDevice::BaseProcessCommand ||
         (FTextCommand == nullptr && FRecordCommand == &TQV_ReportDevice::BaseProcessCommandStruct);
}

void TQV_ReportDevice::EndReadTurn() {
  if (!CmdListEmpty()) FReadTurn = false;
}

int32_t TQV_ReportDevice::GetPendingCmdsCount() {
  return static_cast<int32_t>(CmdListCount()) + FDevice.GetPendingCmdsCount();
}

TQV_ErrorCode TQV_ReportDevice::SendCommand(std::string& command) {
  try {
    const std::string text = TQV_BaseDevice::CommandToLogText(command);
    int32_t delay = FDevice.GetDelayNextCmdMs();
    if (delay == 1 && FDevice.GetPeerType() == TQV_PeerType::ESP &&
        FDevice.GetCmdResponse() == TQV_CommandKind::none) {
      FDevice.SetDelayNextCmdMs(0);
      delay = 0;
    }
    TQV_ErrorCode result = QV_No_Err;
    bool write = false;
    {
      std::lock_guard<std::mutex> lock(FCmdLock);
      if (delay != 0) {
        Log(".SendCommand: delay cmd for " + std::to_string(delay) + " -> add to CmdList=" + text);
        HoldCommand(command);
      } else if (!FReadTurn) {
        Log(".SendCommand: Command is running -> add to CmdList=" + text);
        HoldCommand(command);
      } else if (const auto kind = FDevice.GetCmdResponse(); kind != TQV_CommandKind::none) {
        Log(".SendCommand: Wait CmdResponse " + GetCommandKindName(kind) + " -> add to CmdList=" + text);
        HoldCommand(command);
      } else if (!FDevice.GetDirectWrite() || !FCmdList.empty()) {
        HoldCommand(command);
        Log(".SendCommand: add to CmdList=" + text);
      } else {
        write = true;
      }
    }
    if (write) {
      // Written outside the list lock: a transport's write takes its own locks.
      Log(".SendCommand: " + text);
      TQV_CallError error;
      if (!FDevice.WriteCommand(command, error)) result = OwnWriteError(error, command);
    }
    if (result == QV_No_Err && IsVersionCommand(command)) {
      Log(".SendCommand: version command");
      FVersionReceived = false;
    }
    return result;
  } catch (const std::exception& e) {
    LogException(FLoggerNo, FLogPrefix + ".SendCommand failed", e);
    throw;
  }
}

TQV_ErrorCode TQV_ReportDevice::ProcessCommandStep(bool recordRoad, std::string& text) {
  const std::string name = recordRoad ? ".BaseProcessCommandStruct" : ".BaseProcessCommand";
  text.clear();
  TQV_ErrorCode result = QV_No_Err;
  std::string command;
  std::shared_ptr<TOwnWrite> own;
  bool write = false;
  const int32_t delay = FDevice.GetDelayNextCmdMs();
  if (FDevice.CloseBegun()) {
    // The connection is being closed: what is still queued stays unsent, and no fetch waits
    // for its answer while the close waits for the fetch.
  } else if (delay != 0) {
    Log(name + ": delay cmd for " + std::to_string(delay));
  } else if (const auto kind = FDevice.GetCmdResponse(); kind != TQV_CommandKind::none) {
    Log(name + ": Wait CmdResponse " + GetCommandKindName(kind));
    const uint64_t limit = recordRoad ? 500 : 600;
    const uint64_t now = FDevice.NowTick();
    const uint64_t last = FDevice.GetLastCommandTick();
    if (kind == TQV_CommandKind::readNVS && now > last && now - last > limit) {
      command = FDevice.GetLastCommand();
      LogError(name + " NVS missing, last command=" + TQV_BaseDevice::CommandToLogText(command));
      if (HoldsNVSRead(command)) {
        Log(name + " repeat last command");
        write = true;
      } else {
        LogError(name + " invalid last command -> ignore");
        FDevice.SetCmdResponse(TQV_CommandKind::none);
      }
    }
  } else if (TakeCommand(command, &own)) {
    Log(name + ": cmd=" + TQV_BaseDevice::CommandToLogText(command));
    write = true;
  }
  if (write) {
    const std::string shown = TQV_BaseDevice::CommandToLogText(command);
    TQV_CallError error;
    const bool written = FDevice.WriteCommand(command, error);
    if (written) {
      const auto kind = FDevice.GetDeviceKind();
      const bool threadLogsWrites = kind == TQV_DeviceKind::QV_CDC || kind == TQV_DeviceKind::QV_Remote ||
                                    kind == TQV_DeviceKind::QV_CAN_Tavik || kind == TQV_DeviceKind::QV_Simul ||
                                    (kind == TQV_DeviceKind::QV_Serial && FDevice.GetPeerType() == TQV_PeerType::ESP);
      if (!threadLogsWrites) {
        qv::Log(FLoggerNo, "{" + shown + "}");
        qv::Log(FLoggerNo + 1, "{" + shown + "}");
      }
    }
    if (own) {
      // The outcome is its caller's, who waits for it: a refusal is not the fetch's error.
      if (written) {
        FinishOwnWrite(*own, true);
      } else {
        LogError(name + ": " + shown + " failed(" + GetErrorName(error.Code) + ")=" + error.Text + " -> to its caller");
        std::string failure;
        const TQV_ErrorCode code = OwnWriteError(error, failure);
        FinishOwnWrite(*own, false, code, std::move(failure));
      }
    } else if (!written) {
      result = OwnWriteError(error, text);
      LogError(name + ": " + shown + " failed(" + GetErrorName(result) + ")=" + text);
    }
  }
  FReadTurn = true;
  return result;
}

TQV_ErrorCode TQV_ReportDevice::BaseProcessCommand(std::string& text) { return ProcessCommandStep(false, text); }

TQV_ErrorCode TQV_ReportDevice::BaseProcessCommandStruct(TQV_ReportStruct& rec) {
  rec.Clear();
  std::string text;
  const TQV_ErrorCode result = ProcessCommandStep(true, text);
  // On the record road a failed write is a report, not a failed call.
  if (result != QV_No_Err) rec.SetError(result, text);
  return QV_No_Err;
}

bool TQV_ReportDevice::WriteInOrder(const std::string& command, TQV_CallError& error,
                                    const TFetchLockRunner& underFetchLock) {
  std::shared_ptr<TOwnWrite> own;
  {
    std::lock_guard<std::mutex> lock(FCmdLock);
    // A command step running now (its turn is not given back before its write ended) or
    // commands held ahead: this one goes behind them.
    if (!FReadTurn || !FCmdList.empty()) {
      own = std::make_shared<TOwnWrite>();
      own->Place = FCmdsHeld;
      FOwnWrites.push_back(own);
      HoldCommand(command);
      Log(".WriteInOrder: add to CmdList=" + TQV_BaseDevice::CommandToLogText(command));
    }
  }
  if (!own) return FDevice.WriteCommand(command, error);
  // Its turn comes from the command steps, the fetch's or its own; a close that begins meanwhile
  // sends nothing more, so the write fails unless a step has taken it already.
  const uint32_t waitMs = OwnWriteWaitMs.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  auto ended = [&] { return own->Done.load() || FDevice.CloseBegun(); };
  while (!ended()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    uint32_t pause = static_cast<uint32_t>(left.count());
    if (underFetchLock) {
      bool stepped = false;
      bool fetchSteps = false;
      underFetchLock([&] {
        if (ended()) return;
        // A step of its own (the serial echo) runs only inside the fetch's reads.
        if (!RunsBaseCommandStep()) {
          fetchSteps = true;
          return;
        }
        uint64_t before;
        {
          std::lock_guard<std::mutex> lock(FCmdLock);
          before = FCmdsTaken;
        }
        std::string text;
        const TQV_ErrorCode failure = ProcessCommandStep(false, text);
        if (failure != QV_No_Err) {
          std::lock_guard<std::mutex> lock(FCmdLock);
          FStepFailures.emplace_back(failure, std::move(text));
          FHasStepFailure = true;
        }
        std::lock_guard<std::mutex> lock(FCmdLock);
        stepped = FCmdsTaken != before;
      });
      if (stepped) continue;
      // Nothing went out: a pause after the last command runs (waited out here), or an answer
      // is awaited that only a fetch reads, or only the fetch sends commands; the fetch then
      // sends what is ahead and this write, whose end wakes this wait.
      if (const int32_t delay = FDevice.GetDelayNextCmdMs(); delay > 0 && !fetchSteps)
        pause = std::min<uint32_t>(pause, static_cast<uint32_t>(delay));
    }
    FDevice.WaitWoken(pause, ended);
  }
  std::string reason;
  bool byEcho = false;
  {
    std::lock_guard<std::mutex> lock(FCmdLock);
    byEcho = own->ByEcho;
    if (!own->Done.load() && !own->Taken) {
      own->Abandoned = true;
      reason = FDevice.CloseBegun() ? "the connection is being closed" : "the commands before it did not go out in time";
    }
  }
  if (reason.empty() && !own->Done.load()) {
    // Taken: its write runs now, bounded by the device's own times (a close interrupts it).
    // Sent against the echo, it goes on only while the fetch reads, which a close ends.
    auto done = [&] { return own->Done.load() || (byEcho && FDevice.CloseBegun()); };
    if (!FDevice.WaitWoken(waitMs, done))
      reason = "no outcome of its write in time";
    else if (!own->Done.load())
      reason = "the connection is being closed";
  }
  if (!reason.empty()) {
    error = TQV_CallError{QV_Err_RequestFailed,
                          "Command (" + TQV_BaseDevice::CommandToLogText(command.substr(0, 10)) +
                              (command.size() > 10 ? "..." : "") + ") not sent: " + reason,
                          0};
    LogError(".WriteInOrder: " + error.Text);
    return false;
  }
  if (own->Ok) {
    error = TQV_CallError{};
    return true;
  }
  error = TQV_CallError{own->ErrorCode, own->ErrorText, 0};
  return false;
}

TQV_ErrorCode TQV_ReportDevice::OwnWriteError(TQV_CallError& error, std::string& text) {
  text = std::move(error.Text);
  // The first frame after a cleared buffer or a reconnect may be cut.
  if (error.Code == QV_Err_ReceiveBufferOverflow || error.Code == QV_Err_Reconnected) FIgnoreNextFormatError = true;
  return error.Code;
}

TQV_ErrorCode TQV_ReportDevice::CheckDeviceError(std::string& text) {
  try {
    if (FDevice.GetLastError() == QV_No_Err) return QV_No_Err;
    std::string taken;
    const TQV_ErrorCode error = FDevice.TakeLastError(taken);
    if (error == QV_No_Err) return QV_No_Err;
    text = std::move(taken);
    // The first frame after a cleared buffer or a reconnect may be cut.
    if (error == QV_Err_ReceiveBufferOverflow || error == QV_Err_Reconnected) FIgnoreNextFormatError = true;
    return error;
  } catch (const std::exception& e) {
    LogException(FLoggerNo, FLogPrefix + ".CheckDeviceError", e);
    text = "check device error failed: EXCEP(" + DemangledClassName(e) + ") " + e.what();
    return QV_Err_Exception;
  }
}

void TQV_ReportDevice::ReSync() {
  Log(".ReSync");
  FDeviceMs = 0;
  FDevice.AddReSync();
}

void TQV_ReportDevice::ResetLastFPGA() {
  Log(".ResetLastFPGA " + std::to_string(FLastFPGA) + " -> -1");
  FLastFPGA = -1;
}

// ===== saved reports =======================================================================

void TQV_ReportDevice::SaveReport(const TQV_ReportStruct& rec) {
  FSaved->Items[FSaved->Write] = rec;
  FSaved->Write = (FSaved->Write + 1) % FSaved->Items.size();
}

void TQV_ReportDevice::TakeSavedReport(TQV_ReportStruct& rec) {
  if (FSaved->Read == FSaved->Write) {
    rec.Clear();
    return;
  }
  rec = FSaved->Items[FSaved->Read];
  FSaved->Read = (FSaved->Read + 1) % FSaved->Items.size();
}

bool TQV_ReportDevice::HasSavedReport() const { return FSaved->Read != FSaved->Write; }

void TQV_ReportDevice::ClearSavedReport() {
  TQV_ReportStruct rec;
  TakeSavedReport(rec);
  Log(".ClearSavedReport=" + rec.ToLogText());
}

// ===== device time =========================================================================

void TQV_ReportDevice::UpdateDeviceMs(uint16_t code, std::string_view data) {
  if (code == 0x7015 || code == 0x7016) {
    if (data.size() < 4) return;
    const uint32_t v = LoadBE32(reinterpret_cast<const uint8_t*>(data.data()));
    F100msCount = code == 0x7016 ? v : v * 10;
    FDeviceMs = (code == 0x7016 ? int64_t{v} : int64_t{v} * 10) * 100;
    FReportsSinceTimestamp = 0;
    FDevice.UpdateRunningSince(FDeviceMs);
    // A binary replay paces itself once it has seen a time stamp.
    if (FDevice.GetDeviceKind() == TQV_DeviceKind::QV_BinFile)
      if (auto* file = dynamic_cast<TQV_FileDeviceItem*>(&FDevice)) file->SetTimestampReceived(true);
    return;
  }
  if (code < 0x7000 && FDeviceMs != -1) {
    // Interval indexes 14 and 15 name no interval: such a report does not move the time.
    const int32_t interval = IntervalFromIndex((code >> 8) & 0x0F);
    if (FReportsSinceTimestamp > 0 && interval > 0) FDeviceMs += interval;
    ++FReportsSinceTimestamp;
  }
}

void TQV_ReportDevice::UpdateDeviceMsFromReport(std::string_view report, size_t pos) {
  if (pos < 1 || report.size() < pos + 1) return;
  const size_t at = pos - 1;
  const uint16_t code = LoadBE16(reinterpret_cast<const uint8_t*>(report.data()) + at) & 0x7FFF;
  UpdateDeviceMs(code, report.substr(at + 2));
}

// ===== helpers =============================================================================

TQV_ErrorCode TQV_ReportDevice::NotSupported(std::string& text, std::string_view reader) {
  text = std::string(reader) + " not supported";
  return QV_DLL_internalError;
}

TQV_ErrorCode TQV_ReportDevice::NotSupported(TQV_ReportStruct& rec, std::string_view reader) {
  rec.SetError(QV_DLL_internalError, std::string(reader) + " not supported");
  return QV_DLL_internalError;
}

void TQV_ReportDevice::Log(std::string_view text) const {
  if (IsLogOpen(FLoggerNo)) qv::Log(FLoggerNo, FLogPrefix + std::string(text));
}

void TQV_ReportDevice::LogError(std::string_view text) const { qv::LogError(FLoggerNo, FLogPrefix + std::string(text)); }

}  // namespace qv
