#include "devices/QV_Report.h"

#include <algorithm>
#include <array>
#include <iterator>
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
// The name of an LPW read's own held request, the one held unit that is no write.
constexpr std::string_view LPWReadName = "LPW read";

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
  FDevice.SetQueuedAbove(this, [this] {
    std::lock_guard<std::mutex> lock(FCmdLock);
    std::vector<std::string> all;
    all.reserve(FCmdList.size());
    for (THeldCommand& held : FCmdList) all.push_back(std::move(held.Bytes));
    FCmdList.clear();
    return all;
  });
}

TQV_ReportDevice::~TQV_ReportDevice() {
  FDevice.ForgetQueuedAbove(this);
  FDevice.ForgetLPWRequester(this);
  // The connection ends with commands and blocks still held: each is named, as none of them
  // reached the instrument.
  std::lock_guard<std::mutex> lock(FCmdLock);
  for (const THeldCommand& held : FCmdList) {
    const std::string what = held.Unit ? held.Unit->Name + " block " + std::to_string(held.Block) + " of " +
                                             std::to_string(held.Unit->Blocks) + " (" +
                                             TQV_BaseDevice::CommandToLogText(held.Bytes.substr(0, 4)) + "...)"
                                       : "command " + TQV_BaseDevice::CommandToLogText(held.Bytes);
    LogError(".Close: " + what + " not sent: the connection was closed");
  }
}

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
        InstallRecordReader(&R::UnknownGetReportStruct, &R::ProcessCommandSerialStruct);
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

TQV_ErrorCode TQV_ReportDevice::GetReport(std::string& report) {
  report.clear();
  if (FTextReader == nullptr) return NotSupported(report, "GetReport");
  if (TakeEndedLPWRead(report)) return QV_CmdIgnored;
  // While commands are held, reads and command steps take turns.
  if (!FReadTurn && FTextCommand != nullptr) return (this->*FTextCommand)(report);
  return (this->*FTextReader)(report);
}

TQV_ErrorCode TQV_ReportDevice::GetReportStruct(TQV_ReportStruct& rec) {
  rec.Clear();
  if (FRecordReader == nullptr) return NotSupported(rec, "GetReportStruct");
  // On the record road a failed command is a report, not a failed call.
  if (std::string text; TakeEndedLPWRead(text)) {
    rec.SetError(QV_CmdIgnored, text);
    return QV_No_Err;
  }
  if (!FReadTurn && FRecordCommand != nullptr) return (this->*FRecordCommand)(rec);
  return (this->*FRecordReader)(rec);
}

// ===== command list ========================================================================

size_t TQV_ReportDevice::CmdListCount() const {
  std::lock_guard<std::mutex> lock(FCmdLock);
  return FCmdList.size();
}

int32_t TQV_ReportDevice::KnownFirmware() const {
  const int32_t own = FVersion;
  return own > 0 ? own : FDevice.GetFirmwareVersion();
}

bool TQV_ReportDevice::AwaitsVersion(const TFirmwareFloor& floor) const {
  if (floor.Coldfire <= 0 && floor.ESP <= 0) return false;
  // Only an instrument line reports the version that decides; the simulator, replays, TCP and
  // UYD sources have no floor to wait for.
  const auto kind = FDevice.GetDeviceKind();
  const bool instrument = kind == TQV_DeviceKind::QV_Serial || kind == TQV_DeviceKind::QV_HID ||
                          kind == TQV_DeviceKind::QV_CDC || kind == TQV_DeviceKind::QV_Remote;
  const auto peer = FDevice.GetPeerType();
  return instrument && (peer == TQV_PeerType::unknown || peer == TQV_PeerType::Coldfire || peer == TQV_PeerType::ESP) &&
         KnownFirmware() <= 0;
}

bool TQV_ReportDevice::FirmwareBelow(const TFirmwareFloor& floor, int32_t firmware) const {
  const auto peer = FDevice.GetPeerType();
  return (peer == TQV_PeerType::Coldfire && firmware < floor.Coldfire) ||
         (peer == TQV_PeerType::ESP && firmware < floor.ESP);
}

TQV_ReportDevice::TLPWReadState TQV_ReportDevice::LPWReadState() const {
  TLPWReadState state;
  uint64_t askedAt = 0;
  state.Running = FDevice.RunningLPWRead(state.Slice, askedAt);
  const uint64_t now = FDevice.NowTick();
  state.Overdue = state.Running && now > askedAt && now - askedAt > LPWSliceWaitMs;
  return state;
}

bool TQV_ReportDevice::LPWReadHolds(const TLPWReadState& read) {
  if (!read.Running) return false;
  if (!read.Overdue) return true;
  const std::string named = std::string(LPWReadName) + " not completed: slice " + std::to_string(read.Slice + 1) +
                            " of 4 not answered within " + std::to_string(LPWSliceWaitMs / 1000) +
                            " s, the read ended";
  LogError(".LPWRead: " + named + "; the writes held behind it go out");
  FDevice.AbandonLPWRead();
  // Whoever met it (a write, a fetch), the application learns it from its fetch: it may then
  // read the table again.
  std::lock_guard<std::mutex> lock(FCmdLock);
  FEndedRead = named;
  FEndedReadKept = true;
  return false;
}

bool TQV_ReportDevice::TakeEndedLPWRead(std::string& text) {
  // Two atomic loads while no read runs and none was ended: the report path pays nothing more.
  int32_t slice = -1;
  uint64_t askedAt = 0;
  if (FDevice.RunningLPWRead(slice, askedAt)) LPWReadHolds(LPWReadState());
  if (!FEndedReadKept.load()) return false;
  std::lock_guard<std::mutex> lock(FCmdLock);
  FEndedReadKept = false;
  if (FEndedRead.empty()) return false;
  text = std::move(FEndedRead);
  FEndedRead.clear();
  return true;
}

bool TQV_ReportDevice::TakeCommand(THeldCommand& command, std::string& refused) {
  // Read before the list lock, which is a leaf.
  const int32_t firmware = KnownFirmware();
  const uint64_t now = FDevice.NowTick();
  const auto peer = FDevice.GetPeerType();
  const TLPWReadState read = LPWReadState();
  bool refuse = false;
  {
    std::lock_guard<std::mutex> lock(FCmdLock);
    // Nothing goes out between a direct write's blocks, nor beside a command in its echo.
    if (FCmdList.empty() || FTaken != 0) return false;
    const THeldCommand& head = FCmdList.front();
    // Nor between the slices of an LPW read that asked for one (the lock is a leaf: an overdue
    // read ends below). A read whose request still waits behind a write comes after all of it.
    if (read.Running && !read.Overdue && head.Unit && head.Unit->Name != LPWReadName &&
        std::none_of(FCmdList.begin(), FCmdList.end(),
                     [](const THeldCommand& c) { return c.Unit && c.Unit->Name == LPWReadName; }))
      return false;
    if (head.Unit && head.Unit->AwaitsVersion) {
      if (firmware > 0) {
        refuse = FirmwareBelow(head.Unit->Floor, firmware);
      } else if (now < head.Unit->Made || now - head.Unit->Made <= VersionWaitMs) {
        // The version report is on its way; whether the instrument takes the write decides then.
        return false;
      }
    }
    if (head.Unit && head.Unit->Build && head.Peer != peer && peer != TQV_PeerType::unknown) {
      // Built before the instrument's generation was known: its blocks in that generation's form.
      // (The builders take no lock.)
      const auto unit = head.Unit;
      const std::vector<std::string> blocks = unit->Build();
      for (THeldCommand& held : FCmdList) {
        if (held.Unit != unit || held.Block == 0 || held.Block > blocks.size()) continue;
        held.Bytes = blocks[held.Block - 1];
        held.Peer = peer;
      }
      Log(".TakeCommand: " + unit->Name + " built for " + GetPeerTypeName(peer));
    }
    command = std::move(FCmdList.front());
    FCmdList.pop_front();
    ++FTaken;
  }
  if (read.Overdue && command.Unit && command.Unit->Name != LPWReadName) LPWReadHolds(read);
  if (!refuse) return true;
  refused = "Not supported by firmware version " + std::to_string(firmware);
  LogError(".TakeCommand: " + command.Unit->Name + ": " + refused);
  EndCommand(command, false, refused);
  return false;
}

void TQV_ReportDevice::EndCommand(const THeldCommand& command, bool written, std::string& text) {
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(FCmdLock);
    if (FTaken > 0) --FTaken;
    // A write's blocks are one unit: the instrument must not keep a table mixed from an old
    // one and the blocks after a failed one.
    if (!written && command.Unit) {
      for (auto it = FCmdList.begin(); it != FCmdList.end();) {
        if (it->Unit == command.Unit) {
          it = FCmdList.erase(it);
          ++dropped;
        } else {
          ++it;
        }
      }
    }
  }
  if (written && command.Unit && command.Unit->LPWSlice != 0) FDevice.LPWRequestWritten();
  if (written || !command.Unit) return;
  const TWriteUnit& unit = *command.Unit;
  std::string named;
  if (unit.LPWSlice != 0) {
    // Its answer never comes: the read is over, and the application may read the table again.
    FDevice.ForgetLPWRequester(this);
    named = unit.Name + " not completed: the request for slice " + std::to_string(unit.LPWSlice) +
            " of 4 failed, the read ended";
  } else {
    named = unit.Name + " not written: block " + std::to_string(command.Block) + " of " +
            std::to_string(unit.Blocks) + " failed";
    if (command.Block < unit.Blocks) named += ", the blocks after it not sent";
  }
  LogError(".EndCommand: " + named + " (" + std::to_string(dropped) + " held blocks dropped)");
  text = text.empty() ? named : text + "; " + named;
}

void TQV_ReportDevice::EndReadTurn() {
  if (!CmdListEmpty()) FReadTurn = false;
}

int32_t TQV_ReportDevice::GetPendingCmdsCount() {
  size_t held = 0;
  {
    std::lock_guard<std::mutex> lock(FCmdLock);
    held = FCmdList.size() + FTaken;
  }
  return static_cast<int32_t>(held) + FDevice.GetPendingCmdsCount();
}

int32_t TQV_ReportDevice::CommandDelay() {
  int32_t delay = FDevice.GetDelayNextCmdMs();
  if (delay == 1 && FDevice.GetPeerType() == TQV_PeerType::ESP && FDevice.GetCmdResponse() == TQV_CommandKind::none) {
    FDevice.SetDelayNextCmdMs(0);
    delay = 0;
  }
  return delay;
}

bool TQV_ReportDevice::HeldLocked(int32_t delay, std::string& why) const {
  why.clear();
  if (delay != 0) {
    why = "delay cmd for " + std::to_string(delay) + " -> ";
  } else if (!FReadTurn || FTaken != 0) {
    // A command step's turn, or a command (or a write's blocks) being written.
    why = "Command is running -> ";
  } else if (const auto kind = FDevice.GetCmdResponse(); kind != TQV_CommandKind::none) {
    why = "Wait CmdResponse " + GetCommandKindName(kind) + " -> ";
  } else if (FDevice.GetDirectWrite() && FCmdList.empty()) {
    return false;
  }
  return true;
}

TQV_ErrorCode TQV_ReportDevice::SendCommand(std::string& command) { return SendCommandAt(command, false); }

TQV_ErrorCode TQV_ReportDevice::SendLPWRequest(std::string& command, uint8_t slice, bool next,
                                               const TBlockBuilder& build) {
  const bool versionAwaited = !next && AwaitsVersion(LPWFloor);
  const auto unit = std::make_shared<const TWriteUnit>(
      TWriteUnit{std::string(LPWReadName), 1, LPWFloor, FDevice.NowTick(), build, versionAwaited, slice});
  if (!versionAwaited) return SendCommandAt(command, next, unit);
  const auto peer = FDevice.GetPeerType();
  std::lock_guard<std::mutex> lock(FCmdLock);
  Log(".SendLPWRequest: wait for the firmware version -> add to CmdList=" + TQV_BaseDevice::CommandToLogText(command));
  FCmdList.push_back({command, unit, 1, peer});
  return QV_No_Err;
}

TQV_ErrorCode TQV_ReportDevice::SendCommandAt(std::string& command, bool front,
                                              const std::shared_ptr<const TWriteUnit>& unit) {
  try {
    const std::string text = TQV_BaseDevice::CommandToLogText(command);
    const int32_t delay = CommandDelay();
    const auto peer = FDevice.GetPeerType();
    TQV_ErrorCode result = QV_No_Err;
    bool write = false;
    {
      std::lock_guard<std::mutex> lock(FCmdLock);
      if (std::string why; HeldLocked(delay, why)) {
        Log(".SendCommand: " + why + (front ? "add to CmdList first=" : "add to CmdList=") + text);
        THeldCommand held{command, unit, unit ? 1u : 0u, peer};
        if (front)
          FCmdList.push_front(std::move(held));
        else
          FCmdList.push_back(std::move(held));
      } else {
        write = true;
        ++FTaken;
      }
    }
    if (write) {
      // Written outside the list lock: a transport's write takes its own locks.
      Log(".SendCommand: " + text);
      const THeldCommand own{command, unit, unit ? 1u : 0u, peer};
      TQV_CallError error;
      bool written = false;
      try {
        written = FDevice.WriteCommand(command, error);
      } catch (...) {
        std::string none;
        EndCommand(own, false, none);
        throw;
      }
      if (!written) result = OwnWriteError(error, command);
      EndCommand(own, written, command);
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
  THeldCommand held;
  bool taken = false;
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
    // A read the transport still holds unwritten (behind another wait of the instrument) is not
    // missing yet: repeating it would only pile copies up behind it.
    if (kind == TQV_CommandKind::readNVS && now > last && now - last > limit && FDevice.GetPendingCmdsCount() == 0) {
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
  } else if (std::string refused; TakeCommand(held, refused)) {
    taken = true;
    command = held.Bytes;
    Log(name + ": cmd=" + TQV_BaseDevice::CommandToLogText(command));
    write = true;
  } else if (!refused.empty()) {
    text = std::move(refused);
    result = QV_CmdIgnored;
  }
  if (write) {
    const std::string shown = TQV_BaseDevice::CommandToLogText(command);
    TQV_CallError error;
    bool written = false;
    try {
      written = FDevice.WriteCommand(command, error);
    } catch (...) {
      if (taken) EndCommand(held, false, text);
      throw;
    }
    if (written) {
      const auto kind = FDevice.GetDeviceKind();
      const bool threadLogsWrites = kind == TQV_DeviceKind::QV_CDC || kind == TQV_DeviceKind::QV_Remote ||
                                    kind == TQV_DeviceKind::QV_CAN_Tavik || kind == TQV_DeviceKind::QV_Simul ||
                                    (kind == TQV_DeviceKind::QV_Serial && FDevice.GetPeerType() == TQV_PeerType::ESP);
      if (!threadLogsWrites) {
        qv::Log(FLoggerNo, "{" + shown + "}");
        qv::Log(FLoggerNo + 1, "{" + shown + "}");
      }
    } else if (taken && error.Code == QV_DeviceNotConnected && FDevice.NoteHeldUnsent(command)) {
      LogError(name + ": " + shown + " not sent, the connection is lost: named with the loss");
      // The loss names it; a text beside a step that reports no failure would be read as a report.
      std::string withTheLoss;
      EndCommand(held, false, withTheLoss);
      taken = false;
    } else {
      result = OwnWriteError(error, text);
    }
    if (taken) EndCommand(held, written, text);
    if (!written) LogError(name + ": " + shown + " failed(" + GetErrorName(result) + ")=" + text);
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

size_t TQV_ReportDevice::WriteInOrder(std::string_view name, const std::vector<std::string>& blocks,
                                      TQV_CallError& error, TFirmwareFloor floor) {
  return WriteInOrder(name, TBlockBuilder{}, error, floor, blocks);
}

size_t TQV_ReportDevice::WriteInOrder(std::string_view name, const TBlockBuilder& build, TQV_CallError& error,
                                      TFirmwareFloor floor) {
  return WriteInOrder(name, build, error, floor, build());
}

size_t TQV_ReportDevice::WriteInOrder(std::string_view name, const TBlockBuilder& build, TQV_CallError& error,
                                      TFirmwareFloor floor, const std::vector<std::string>& blocks) {
  error = TQV_CallError{};
  const auto peer = FDevice.GetPeerType();
  const bool versionAwaited = AwaitsVersion(floor);
  const auto unit = std::make_shared<const TWriteUnit>(
      TWriteUnit{std::string(name), static_cast<uint32_t>(blocks.size()), floor, FDevice.NowTick(), build, versionAwaited});
  // Read before the list lock, which is a leaf.
  const int32_t delay = CommandDelay();
  // An LPW read asks for its slices one by one: a table written between them would be read back
  // mixed from the old and the new one.
  const bool lpwReadRunning = LPWReadHolds(LPWReadState());
  {
    std::lock_guard<std::mutex> lock(FCmdLock);
    // Held where a command would be (a line that sends only from the command steps, a delay, an
    // awaited answer, a command being written, commands held ahead), and while an exchange whose
    // steps it must not come between runs: the whole write goes behind, and nothing waits for it
    // here.
    std::string why;
    const bool held = HeldLocked(delay, why);
    if (held || versionAwaited || lpwReadRunning) {
      if (!held) why = versionAwaited ? "wait for the firmware version -> " : "LPW read is running -> ";
      for (size_t i = 0; i < blocks.size(); ++i) {
        FCmdList.push_back({blocks[i], unit, static_cast<uint32_t>(i + 1), peer});
        Log(".WriteInOrder: " + why + "add to CmdList=" + TQV_BaseDevice::CommandToLogText(blocks[i]));
      }
      return blocks.size();
    }
    // Every block counts as being written until its own write ended: a command made meanwhile,
    // from any thread, is held behind the last one.
    FTaken += static_cast<uint32_t>(blocks.size());
  }
  // Block i was not written: it and the ones after it end here.
  const auto notWritten = [&](size_t i, std::string& text) {
    {
      std::lock_guard<std::mutex> lock(FCmdLock);
      FTaken -= static_cast<uint32_t>(blocks.size() - i - 1);
    }
    EndCommand({blocks[i], unit, static_cast<uint32_t>(i + 1)}, false, text);
  };
  for (size_t i = 0; i < blocks.size(); ++i) {
    bool written = false;
    try {
      written = FDevice.WriteCommand(blocks[i], error);
    } catch (...) {
      std::string none;
      notWritten(i, none);
      throw;
    }
    if (!written) {
      notWritten(i, error.Text);
      return i;
    }
    std::string none;
    EndCommand({blocks[i], unit, static_cast<uint32_t>(i + 1)}, true, none);
  }
  return blocks.size();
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
