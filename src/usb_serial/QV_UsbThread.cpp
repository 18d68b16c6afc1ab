#include "usb_serial/QV_UsbThread.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/CircularBuffer.h"
#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "core/SysHelpers.h"
#include "devices/QV_BaseDevice.h"
#include "usb_serial/QV_UsbDevice.h"

namespace qv {

namespace {

// Stack size handed to FThread.Start: 4 << 20 = 4,194,304 bytes.
constexpr size_t ThreadStackSize = 4u << 20;
// Written by TerminateWithLine to the logger after the thread's own (FLogger + 1).
const char* const TerminatedLine = "############################## TERMINATED ##############################";

std::string Bool(bool b) { return b ? "True" : "False"; }

// Queue entries carry one prefix byte before the command bytes; SendAlone builds it as the
// command's length, so the 2-byte stop 85 60 becomes the entry 02 85 60 and this returns 85 60
// again. An empty entry stays empty instead of failing in substr.
std::string CommandOf(const std::string& entry) { return entry.empty() ? entry : entry.substr(1); }

// Compares as unsigned bytes, so values such as 0x85 match whatever the signedness of char. A
// string shorter than the pattern never matches: "\x85\x60" against {0x85, 0x60, 0x01} fails on
// size before any byte is read.
bool StartsWith(const std::string& s, std::initializer_list<uint8_t> bytes) {
  if (s.size() < bytes.size()) return false;
  size_t i = 0;
  for (uint8_t b : bytes)
    if (static_cast<uint8_t>(s[i++]) != b) return false;
  return true;
}

// The calibration memory block (0: HTB values, 1 to 4: LPW slices) that a ColdFire command reads
// or writes, or that an answer carries; -1: none the library knows.
int CommandBlock(const std::string& cmd) {
  // The high bit is masked off, so 0x82 counts as the one-byte HTB read 0x02.
  if (cmd.empty()) return -1;
  const uint8_t c0 = static_cast<uint8_t>(cmd[0]) & 0x7F;
  if (c0 == 0x02 && cmd.size() == 1) return 0;
  // The slice number is the command's second byte itself: 03 02 selects block 2.
  if (c0 == 0x03 && cmd.size() == 2 && cmd[1] >= 1 && cmd[1] <= 4) return cmd[1];
  // A block access is 85 23 followed by a four-byte big-endian address in bytes 2 to 5.
  if (cmd.size() < 6 || !StartsWith(cmd, {0x85, 0x23})) return -1;
  uint32_t address = 0;
  for (size_t i = 2; i < 6; ++i) address = (address << 8) | static_cast<uint8_t>(cmd[i]);
  // Only the five 128-byte-aligned addresses 0x7E000 to 0x7E200 name a block: 0x7E080 gives
  // (0x80)/128 = 1 and 0x7E200 gives 4, while 0x7E040 is not aligned and gives -1.
  if (address < 0x7E000 || address > 0x7E200 || (address - 0x7E000) % 128 != 0) return -1;
  return static_cast<int>((address - 0x7E000) / 128);
}

// Code 0x7901 answers block 0; code 0x7902 names its slice in the first data byte, so data
// starting with 03 gives block 3. An empty 0x7902 answer is -1.
int AnswerBlock(uint16_t code, std::string_view data) {
  if (code == 0x7901) return 0;
  if (code == 0x7902 && !data.empty() && data[0] >= 1 && data[0] <= 4) return data[0];
  return -1;
}

// "UserID=<n>" → n, 0 when the entry is none.
int DisconnectUser(const std::string& entry) {
  // rfind at position 0 only tests the prefix. "UserID=3" gives 3, while "UserID=17", "UserID=x"
  // or any other text gives 0, which FirstPhase and SendNextCommand take as nothing to send.
  if (entry.rfind("UserID=", 0) != 0) return 0;
  int64_t n = 0;
  return TryStrToInt64(entry.substr(7), n) && n >= 1 && n <= 16 ? static_cast<int>(n) : 0;
}

}  // namespace

// The pipe is opened here, on the caller's thread. When that fails the object is born terminated
// with no owner and no device, and GetOrCreateThread neither starts nor lists it.
TQV_UsbThread::TQV_UsbThread(TQV_UsbDevice* owner, bool isReconnected, TQV_UsbThreadEnvironment env,
                             bool createSuspended)
    : FEnv(std::move(env)),
      FSuspended(createSuspended),
      FColdfire(owner->GetPeerType() != TQV_PeerType::ESP),
      FLogger(owner->LoggerNo()),
      FOwner(owner),
      FCurrentTarget(nullptr),
      FIsReconnected(isReconnected) {
  // The creating device starts as a waiting device and as the owner; FDeviceCount becomes 1 only
  // if the open succeeds.
  FNewDevices.push_back(owner);
  FRemainingData.reserve(2 * BinReportMaxSize);
  Log(FLogger, "TQV_UsbThread created, isReconnected=" + Bool(isReconnected) +
                   ", CreateSuspended=" + Bool(createSuspended) + ", FOwner " + owner->ToString());
  // ColdFire gets 5 time-outs and ESP 30, and tools mode multiplies by 30: an ESP opened suspended
  // gets 900. The log line multiplies in 64 bits, so 900 × a 100 ms read time-out prints 90000ms.
  FTimeoutCountLimit = (FColdfire ? 5 : 30) * (createSuspended ? 30 : 1);
  Log(FLogger, "TQV_UsbThread created, FTimeoutCountLimit=" + std::to_string(FTimeoutCountLimit) + " -> " +
                   std::to_string(FTimeoutCountLimit * static_cast<int64_t>(owner->GetReadTimeoutMs())) + "ms");
  // OpenUSB takes FLock itself and reports its failure on the owner through SetOSError.
  if (OpenUSB()) {
    FDeviceCount = 1;
  } else {
    LogError(FLogger, "TQV_UsbThread.Create open failed -> terminate");
    FNewDevices.clear();
    FOwner = nullptr;
    FCurrentTarget = nullptr;
    FTerminated = true;
  }
}

TQV_UsbThread::~TQV_UsbThread() {
  Log(FLogger, "TQV_UsbThread.Destroy");
  Stop();
}

// A terminated or suspended thread is not started: in tools mode the callers drive the queue
// themselves. FEnded is cleared before the thread runs, so WaitEnded waits for this run's end.
bool TQV_UsbThread::Start() {
  if (FTerminated || FSuspended) return false;
  FEnded = false;
  std::string error;
  if (!FThread.Start([this] { Execute(); }, ThreadStackSize, &error)) {
    LogError(FLogger, "TQV_UsbThread.Start failed: " + error);
    // A thread that never ran is marked ended under FEndLock, so WaitEnded returns at once instead
    // of waiting out its time.
    FTerminated = true;
    std::lock_guard end(FEndLock);
    FEnded = true;
    return false;
  }
  return true;
}

// Only sets the flag; the loop and the send and read paths see it at their next check.
void TQV_UsbThread::Terminate() { FTerminated = true; }

void TQV_UsbThread::Stop() {
  // Stopped from within a synchronous read (a failed write on the reading thread): the read
  // closes the pipe when it is over. Neither lock is taken here: a Stop of another thread may
  // hold FStopLock while it waits for this read.
  if (FReader.load() == PlatformCurrentThreadId()) {
    FStopping = true;
    FTerminated = true;
    FCloseAfterRead = true;
    return;
  }
  // FStopped makes every Stop after the first a no-op; a second caller blocks on FStopLock until
  // the first has closed the pipe.
  std::lock_guard stop(FStopLock);
  if (FStopped) return;
  FStopped = true;
  FStopping = true;
  FTerminated = true;
  // Joining is skipped when Stop runs on the worker thread itself, which could never see its own
  // end. The join comes before the close, so Execute never uses a freed pipe.
  if (!FThread.IsCurrentThread()) FThread.Join();
  // A synchronous reader uses the pipe without FLock, so the pipe outlives its read. The wait is
  // short: every transfer ends within its time-out, and a terminated thread gives a block up
  // after the transfer under way.
  std::lock_guard read(FReadLock);
  CloseUSB();
}

// True when Execute (or a failed Start) set FEnded within ms milliseconds, false on time-out.
bool TQV_UsbThread::WaitEnded(uint32_t ms) {
  std::unique_lock end(FEndLock);
  return FEndWake.wait_for(end, std::chrono::milliseconds(ms), [this] { return FEnded.load(); });
}

// Woken by any notify on FEndWake: Wake, TerminateWithLine, a stop or reset being written, or the
// end of Execute. Termination also ends the wait, but the result is pred() evaluated again, so a
// thread that ended without pred holding returns false.
bool TQV_UsbThread::WaitFor(const std::function<bool()>& pred, uint32_t ms) {
  std::unique_lock end(FEndLock);
  return FEndWake.wait_for(end, std::chrono::milliseconds(ms), [&] { return pred() || Terminated(); }) && pred();
}

void TQV_UsbThread::Wake() {
  std::lock_guard end(FEndLock);
  FEndWake.notify_all();
}

// Does not terminate the thread; it only sets FTerminateOnTimeout, and logs that on each bound
// device's logger.
void TQV_UsbThread::Close() {
  std::lock_guard lock(FLock);
  for (auto* d : FDevices)
    if (d) Log(d->LoggerNo(), "TQV_UsbThread.Close -> terminate on timeout");
  FTerminateOnTimeout = true;
}

// An environment that supplies Pause replaces the real sleep for every pause of this thread, the 5
// ms switch pauses included.
void TQV_UsbThread::Pause(uint32_t ms) {
  if (FEnv.Pause)
    FEnv.Pause(ms);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The flag is set and waiters notified under FEndLock, so a WaitFor that has just found its
// predicate false cannot miss this wake before it sleeps.
void TQV_UsbThread::TerminateWithLine() {
  {
    std::lock_guard end(FEndLock);
    FTerminated = true;
    FEndWake.notify_all();
  }
  LogError(FLogger + 1, TerminatedLine);
}

std::string TQV_UsbThread::UserText(const TQV_UsbDevice* device) const {
  return device ? device->GetUserText() : std::string("nil");
}

// A device whose logger is the thread's own gets the line once, not twice.
void TQV_UsbThread::LogBoth(TQV_UsbDevice* device, const std::string& text, bool error) {
  const int logger = FLogger;
  error ? LogError(logger, text) : Log(logger, text);
  if (device && device->LoggerNo() != logger) error ? LogError(device->LoggerNo(), text) : Log(device->LoggerNo(), text);
}

// ===== device tables ============================================================================

int32_t TQV_UsbThread::AddDevice(TQV_UsbDevice* device) {
  std::lock_guard lock(FLock);
  FNewDevices.push_back(device);
  ++FDeviceCount;
  LogBoth(device, "TQV_UsbThread.AddDevice: Count=" + std::to_string(FDeviceCount) +
                      ", NewCount=" + std::to_string(FNewDevices.size()) + ", Device=" + UserText(device));
  LogDevices();
  LogNewDevices();
  return FDeviceCount;
}

// Looks for the device in the slots first, then among the waiting devices, then as an owner held
// in neither. It hands ownership on, drops every reference the thread keeps to the device, takes
// off its queued commands, and at the last device marks the thread to close.
int32_t TQV_UsbThread::RemoveDevice(TQV_UsbDevice* device) {
  std::lock_guard lock(FLock);
  const std::string who = UserText(device);
  LogBoth(device, "TQV_UsbThread.RemoveDevice(" + who + "): Suche FDevices");
  const bool wasOwner = FOwner == device;
  bool found = false;
  auto newOwner = [&](TQV_UsbDevice* d) {
    FOwner = d;
    FLogger = d->LoggerNo();
    LogBoth(device, "TQV_UsbThread.RemoveDevice: neuer FOwner=" + UserText(d));
  };
  for (int j = 0; j < 4; ++j) {
    if (FDevices[j] != device) continue;
    found = true;
    FDevices[j] = nullptr;
    // A loss of this user's stream is nobody else's: a device that takes the user later never
    // had the lost block.
    FLostUsers = static_cast<uint8_t>(FLostUsers & ~(1u << j));
    // The data-loss error is cleared only when no slot still has a loss and no loss waits to be
    // assigned; any other error code stays.
    if (FLostUsers == 0 && !FLossUnassigned && FErrorCode == UsbThreadDataLoss) {
      FErrorCode = 0;
      FErrorText.clear();
    }
    --FDeviceCount;
    LogBoth(device, "TQV_UsbThread.RemoveDevice(FDevices): DeviceCount=" + std::to_string(FDeviceCount) +
                        ", NewCount=" + std::to_string(FNewDevices.size()) + ", Device=" + who);
    // An ended thread is replaced, not served on: the devices that stay only wait to leave it
    // (and come back as slaves), so none of them becomes its owner.
    if (FDeviceCount > 0 && wasOwner && !Terminated()) {
      for (int k = 0; k < 4; ++k)
        if (FDevices[k]) {
          newOwner(FDevices[k]);
          FDevices[k]->SetRepeatAddress(device->GetRepeatAddress());
          const uint8_t user = device->GetCFUserID();
          // Bits 0 to 7 stand for users 1 to 8: a leaving owner of user 3 sets 0x04.
          if (user >= 1 && user <= 8) FClosedDevices |= static_cast<uint8_t>(1u << (user - 1));
          LogBoth(device, "TQV_UsbThread.RemoveDevice: FClosedDevices=" + IntToHex(FClosedDevices, 2));
          break;
        }
    }
  }
  if (!found) {
    LogBoth(device, "TQV_UsbThread.RemoveDevice(" + who + "): Suche FNewDevices");
    for (auto it = FNewDevices.rbegin(); it != FNewDevices.rend(); ++it) {
      if (*it != device) continue;
      // std::next(it).base() is the forward iterator of the same element it points at, so the last
      // matching entry is erased.
      FNewDevices.erase(std::next(it).base());
      found = true;
      --FDeviceCount;
      LogBoth(device, "TQV_UsbThread.RemoveDevice(FNewDevices): DeviceCount=" + std::to_string(FDeviceCount) +
                          ", NewCount=" + std::to_string(FNewDevices.size()) + ", Device=" + who);
      break;
    }
    if (!found && wasOwner) {
      // Keeps the count from going below zero when the owner was counted nowhere else.
      if (FDeviceCount > 0) --FDeviceCount;
      LogBoth(device, "TQV_UsbThread.RemoveDevice=FOwner: DeviceCount=" + std::to_string(FDeviceCount) +
                          ", NewCount=" + std::to_string(FNewDevices.size()) + ", Device=" + who);
    }
    if (FDeviceCount > 0 && wasOwner && !Terminated()) {
      // The bound device in the highest slot ends as the owner.
      for (auto* d : FDevices)
        if (d && d != FOwner) newOwner(d);
    }
  }
  // Only waiting devices remain: the first of them becomes the owner, so that the owner is
  // always a registered device.
  if (FOwner == device) {
    if (!FNewDevices.empty() && !Terminated())
      newOwner(FNewDevices.front());
    else
      FOwner = nullptr;
  }
  // The stale pointers are cleared so that no later switch, log-on answer or tools block refers to
  // the leaving device.
  if (FCurrentTarget == device) FCurrentTarget = nullptr;
  if (FLogOnPending == device) FLogOnPending = nullptr;
  EndAnswerWait(device);
  if (FToolsTarget == device) {
    FToolsTarget = nullptr;
    // The pending tools answer now has nobody to go to; FToolsRequesterLeft records that.
    FToolsRequesterLeft = true;
  }
  // Queued commands of the device would otherwise reach a device that is gone.
  device->NoteUnsent(TakeOff(device));
  // The count is clamped to 0 before Close marks the thread to end on its next time-out.
  if (FDeviceCount <= 0) {
    FDeviceCount = 0;
    Log(FLogger, "TQV_UsbThread.RemoveDevice: last device -> Close");
    FOwner = nullptr;
    Close();
  }
  LogDevices();
  LogNewDevices();
  return FDeviceCount;
}

// Matches by display name, not by pointer, so a second device object for the same instrument finds
// the thread; it also inherits the owner's MultiUSB flag. False when the thread has no owner.
bool TQV_UsbThread::HasDevice(TQV_UsbDevice* device) {
  std::lock_guard lock(FLock);
  const bool has = FOwner && device->GetDisplayName() == FOwner->GetDisplayName();
  if (has && FOwner->GetMultiUSB()) device->SetMultiUSB();
  Log(device->LoggerNo(), "TQV_UsbThread.HasDevice(" + UserText(device) + ") " + Bool(has));
  return has;
}

// Writes outside the queue, under FLock, with the length prefix built here. A stop (85 60) first
// switches to its target. After a written 85 50 every bound and waiting device is marked reset and
// FIsReconnected is cleared; a failed write returns false before any of this.
bool TQV_UsbThread::SendAlone(TQV_UsbDevice* target, const std::string& command) {
  std::lock_guard lock(FLock);
  // Written alone: the queue's other entries are their users' own, taken off and named by each
  // user's health check, never driven out here on a connection that has ended. A stop is its
  // user's: whom the instrument served when the connection broke is not known.
  if (target && StartsWith(command, {0x85, 0x60}) && !SwitchToTarget(target, command)) return false;
  if (!SendCommandIntern(target, std::string(1, static_cast<char>(command.size())) + command)) return false;
  if (!StartsWith(command, {0x85, 0x50})) return true;
  Log(FLogger, "TQV_UsbThread.SendReset: every user's device resetted");
  for (auto* d : FDevices)
    if (d) d->SetDeviceResetted();
  for (auto* d : FNewDevices) d->SetDeviceResetted();
  FIsReconnected = false;
  return true;
}

void TQV_UsbThread::NoteReturningUser(const TQV_UsbDevice* device) {
  std::lock_guard lock(FLock);
  const uint8_t user = device->GetCFUserID();
  // Bits 0 to 3 stand for users 1 to 4; user 2 sets 0x02. Other numbers are not recorded.
  if (user >= 1 && user <= 4) FReturningUsers |= static_cast<uint8_t>(1u << (user - 1));
}

// Union of the noted returning users and the slots bound by devices other than the leaver. With
// FReturningUsers 0x04, slot 0 bound and slot 1 bound by the leaver, the result is 0x04 | 0x01 =
// 0x05.
uint8_t TQV_UsbThread::ReturningUsers(const TQV_UsbDevice* leaver) {
  std::lock_guard lock(FLock);
  uint8_t users = FReturningUsers;
  for (int i = 0; i < 4; ++i)
    if (FDevices[i] && FDevices[i] != leaver) users |= static_cast<uint8_t>(1u << i);
  return users;
}

void TQV_UsbThread::AwaitUsers(uint8_t users, uint64_t untilTick) {
  std::lock_guard lock(FLock);
  // Only the four user bits are kept: 0x1F is stored as 0x0F.
  FAwaitedUsers = users & 0x0F;
  FAwaitUntil = untilTick;
  Log(FLogger, "TQV_UsbThread.AwaitUsers: users=" + IntToHex(FAwaitedUsers, 2));
}

uint8_t TQV_UsbThread::GetAwaitedUsers() {
  std::lock_guard lock(FLock);
  return FAwaitedUsers;
}

void TQV_UsbThread::SetReopener(const TQV_UsbDevice* device) {
  std::lock_guard lock(FLock);
  FReopener = device;
}

void TQV_UsbThread::LeaveReopener(const TQV_UsbDevice* device) {
  std::lock_guard lock(FLock);
  if (FReopener == device) FReopener = nullptr;
}

// Only an ended thread with no owner and no reopener can be taken over. The check and the claim
// happen under FLock, so of two devices asking, the first wins and the second gets false.
bool TQV_UsbThread::TakeOverReopening(const TQV_UsbDevice* device) {
  std::lock_guard lock(FLock);
  if (!Terminated() || FOwner || FReopener) return false;
  FReopener = device;
  Log(FLogger, "TQV_UsbThread.TakeOverReopening: " + UserText(device));
  return true;
}

TQV_UsbDevice* TQV_UsbThread::GetOwner() {
  std::lock_guard lock(FLock);
  return FOwner;
}

bool TQV_UsbThread::IsOwner(const TQV_UsbDevice* device) {
  std::lock_guard lock(FLock);
  return FOwner == device;
}

// Expired waits are removed first, so a timed-out answer no longer delays anyone. ESP returns the
// owner's stored delay; ColdFire returns the pause still running, else 1 while the asker's own
// answer is awaited, so its caller keeps waiting. Without an owner the asker's own values are
// used.
int32_t TQV_UsbThread::DelayNextCmdMs(const TQV_UsbDevice* asker) {
  std::lock_guard lock(FLock);
  ExpireAnswerWaits();
  auto* owner = FOwner ? FOwner : const_cast<TQV_UsbDevice*>(asker);
  if (!FColdfire) return owner->TQV_BaseDevice::GetDelayNextCmdMs();
  if (const int32_t pause = owner->DelayRestMs()) return pause;
  return AnswerAwaited(asker) ? 1 : 0;
}

void TQV_UsbThread::SetDelayNextCmdMs(const TQV_UsbDevice* asker, int32_t ms) {
  std::lock_guard lock(FLock);
  auto* owner = FOwner ? FOwner : const_cast<TQV_UsbDevice*>(asker);
  // On ColdFire a zero also ends the asker's answer wait.
  if (FColdfire && ms == 0) {
    EndAnswerWait(asker);
    // Another user's answer still awaited keeps the pause its write began.
    if (!FAnswerWaits.empty()) return;
  }
  owner->TQV_BaseDevice::SetDelayNextCmdMs(ms);
}

// ESP answers simply clear the delay. On ColdFire the asker must have an open wait, and a known
// block that differs from the awaited command's block marks an answer to an earlier command.
// Example: a wait for 85 23 00 07 E1 00 (block 2) and an answer 0x7902 with data 01 (block 1) is
// ignored. When either block is -1 the answer is accepted.
void TQV_UsbThread::AnswerArrived(const TQV_UsbDevice* asker, uint16_t code, std::string_view data) {
  std::lock_guard lock(FLock);
  if (!FColdfire) return SetDelayNextCmdMs(asker, 0);
  auto* device = const_cast<TQV_UsbDevice*>(asker);
  const auto wait = std::find_if(FAnswerWaits.begin(), FAnswerWaits.end(),
                                 [asker](const TAnswerWait& w) { return w.Device == asker; });
  const std::string head = "TQV_UsbThread.AnswerArrived: " + IntToHex(code, 4);
  if (wait == FAnswerWaits.end()) {
    LogBoth(device, head + " answers no command awaiting it (its wait ended before) -> ignored");
    return;
  }
  const int block = AnswerBlock(code, data);
  const int awaited = CommandBlock(wait->Command);
  if (block >= 0 && awaited >= 0 && block != awaited) {
    LogBoth(device, head + " of block " + std::to_string(block) + " answers an earlier command, not " +
                        TQV_BaseDevice::CommandToLogText(wait->Command.substr(0, 6)) + " -> ignored", true);
    return;
  }
  SetDelayNextCmdMs(asker, 0);
}

bool TQV_UsbThread::AnswerAwaited(const TQV_UsbDevice* device) const {
  return device && std::any_of(FAnswerWaits.begin(), FAnswerWaits.end(),
                               [device](const TAnswerWait& w) { return w.Device == device; });
}

void TQV_UsbThread::EndAnswerWait(const TQV_UsbDevice* device) {
  std::erase_if(FAnswerWaits, [device](const TAnswerWait& w) { return w.Device == device; });
}

// One wait per device: a new write replaces the older wait, and Since is the device's tick at the
// write.
void TQV_UsbThread::BeginAnswerWait(TQV_UsbDevice* device, TQV_CommandKind kind, const std::string& cmd) {
  EndAnswerWait(device);
  FAnswerWaits.push_back({device, device->NowTick(), kind, cmd});
}

// Untargeted entries, the disconnects, are never held. On ESP an entry is held while its target
// awaits any response kind, except that a login (0xBE) still goes out while the awaited kind is
// Login.
bool TQV_UsbThread::HeldForAnswer(const TCommand& c) const {
  if (!c.Target) return false;
  const std::string cmd = CommandOf(c.Entry);
  // A close's stop does not wait for a ColdFire answer (no one would read it); the entries it
  // passes stay held until the close drops them, so that none goes out after the stop.
  if (FColdfire) return AnswerAwaited(c.Target) && !StartsWith(cmd, {0x85, 0x60});
  const auto awaited = c.Target->GetCmdResponse();
  return awaited != TQV_CommandKind::none && !(awaited == TQV_CommandKind::Login && StartsWith(cmd, {0xBE}));
}

bool TQV_UsbThread::UserUnknown(const TCommand& c) const {
  // Written without a switch it would go out as whichever other user the instrument serves: it
  // waits for its login's answer to name its user.
  if (!c.Target || c.Target == FCurrentTarget || !FOwner || !FOwner->GetMultiUSB() || FDeviceCount <= 1) return false;
  const std::string cmd = CommandOf(c.Entry);
  if (!cmd.empty() && static_cast<uint8_t>(cmd[0]) == 0xBE) return false;
  // A refused user has no number to wait for (only its login and stop go out, as before).
  return c.Target->GetCFUserID() == 255 && c.Target->GetUserID() == 255 && !c.Target->GetTooManyUsers();
}

// Drops entries whose user stayed unknown for more than UsbAnswerWaitMs. A kept-outcome entry gets
// a failed outcome for its caller; caller entries are gathered per device into one standing error;
// other entries are only logged.
void TQV_UsbThread::DropUnknownUsersEntries() {
  static constexpr std::string_view why = "the instrument gave its user no number within 5 s";
  static_assert(UsbAnswerWaitMs == 5000, "the text names the bound");
  std::map<TQV_UsbDevice*, std::vector<std::string>> named;
  for (auto it = FCommands.begin(); it != FCommands.end();) {
    if (!UserUnknown(*it)) {
      // An entry whose user became known restarts its timer should it become unknown again.
      it->UnknownSince = 0;
      ++it;
      continue;
    }
    TQV_UsbDevice* device = it->Target;
    const uint64_t now = device->NowTick();
    // The start is stored as at least 1, because 0 means not started; a clock that went back
    // restarts the timer. First seen at 1000 and now 6001: 5001 > 5000, so it is dropped.
    if (it->UnknownSince == 0 || now < it->UnknownSince) it->UnknownSince = now == 0 ? 1 : now;
    if (now - it->UnknownSince <= UsbAnswerWaitMs) {
      ++it;
      continue;
    }
    const std::string cmd = CommandOf(it->Entry);
    LogBoth(device, "TQV_UsbThread: command " + TQV_BaseDevice::CommandToLogText(cmd) + " not sent: " + std::string(why) + " (" +
                        UserText(device) + ")", true);
    if (it->KeepOutcome) {
      TCommandOutcome outcome;
      outcome.Kind = TCommandOutcome::TKind::failed;
      outcome.Code = QV_CmdIgnored;
      outcome.Text = TQV_BaseDevice::UnsentCommandsText({cmd}, why);
      FOutcomes[it->Id] = std::move(outcome);
    } else if (it->Callers) {
      named[device].push_back(cmd);
    }
    it = FCommands.erase(it);
  }
  for (auto& [device, commands] : named)
    device->SetStandingError(QV_CmdIgnored, TQV_BaseDevice::UnsentCommandsText(commands, why));
}

// An ESP wait ends when the device's awaited kind no longer matches the wait's kind. Otherwise a
// wait expires after more than UsbAnswerWaitMs; a tick earlier than Since keeps it. An expired
// wait sets a standing error on its device and, on ESP, clears the awaited kind.
void TQV_UsbThread::ExpireAnswerWaits() {
  std::erase_if(FAnswerWaits, [this](const TAnswerWait& w) {
    auto* device = const_cast<TQV_UsbDevice*>(w.Device);
    // An ESP answer came (or a stop or a new opening ended the wait): nothing to name.
    if (!FColdfire && device->GetCmdResponse() != w.Kind) return true;
    const uint64_t now = device->NowTick();
    if (now < w.Since || now - w.Since <= UsbAnswerWaitMs) return false;
    const std::string text = "No answer to command " + TQV_BaseDevice::CommandToLogText(w.Command) +
                             " from the instrument within " + std::to_string(UsbAnswerWaitMs / 1000) + " s";
    LogBoth(device, "TQV_UsbThread.ExpireAnswerWaits: " + text + " (" + UserText(device) + ")", true);
    if (!FColdfire) device->SetCmdResponse(TQV_CommandKind::none);
    device->SetStandingError(QV_CmdIgnored, text);
    return true;
  });
}

void TQV_UsbThread::LogDevices() {
  for (int i = 0; i < 4; ++i)
    Log(FLogger, "TQV_UsbThread.FDevices[" + std::to_string(i + 1) + "]=" + UserText(FDevices[i]));
}

void TQV_UsbThread::LogNewDevices() {
  for (size_t i = 0; i < FNewDevices.size(); ++i)
    Log(FLogger, "TQV_UsbThread.FNewDevices[" + std::to_string(i) + "]=" + UserText(FNewDevices[i]));
}

// Slots are numbered 1 to 4 here; any other number gives nullptr.
TQV_UsbDevice* TQV_UsbThread::GetDevice(int slot) {
  std::lock_guard lock(FLock);
  return slot >= 1 && slot <= 4 ? FDevices[slot - 1] : nullptr;
}

std::vector<TQV_UsbDevice*> TQV_UsbThread::GetNewDevices() {
  std::lock_guard lock(FLock);
  return FNewDevices;
}

std::vector<std::string> TQV_UsbThread::GetMissingDisconnects() {
  std::lock_guard lock(FLock);
  return FMissingDisconnects;
}

uint8_t TQV_UsbThread::GetClosedDevices() {
  std::lock_guard lock(FLock);
  return FClosedDevices;
}

std::vector<std::string> TQV_UsbThread::GetCommands() {
  std::lock_guard lock(FLock);
  std::vector<std::string> out;
  for (const auto& c : FCommands) out.push_back(c.Entry);
  return out;
}

int32_t TQV_UsbThread::GetDeviceCount() {
  std::lock_guard lock(FLock);
  return FDeviceCount;
}

std::string TQV_UsbThread::GetErrorText() {
  std::lock_guard lock(FLock);
  return FErrorText;
}

// ===== USB pipe ==================================================================================

bool TQV_UsbThread::OpenUSB() {
  bool ok = false;
  {
    std::lock_guard lock(FLock);
    Log(FLogger, "TQV_UsbThread.Open_Linux");
    try {
      if (FEnv.OpenPipe) {
        FLibDeviceCDC = FEnv.OpenPipe(*FOwner);
      } else {
        FLibDeviceCDC = std::make_unique<TQV_LibUsbDeviceCDC>(FLogger, FOwner->GetVID(), FOwner->GetPID(),
                                                              FOwner->GetSerialNumber());
      }
      Log(FLogger, "LibUsb QV_CDC device reset");
      try {
        FLibDeviceCDC->ResetPipe();
      } catch (const std::exception& e) {
        LogException(FLogger, "LibUsb QV_CDC device reset failed -> Free LibDeviceCDC", e);
        FLibDeviceCDC.reset();
        throw;
      }
      ok = true;
    } catch (const std::exception& e) {
      LogException(FLogger, "TQV_UsbThread.Open_Linux failed", e);
      // Busy or denied: another program holds the instrument. Any other failure keeps its own
      // text (an instrument that is not attached is not "in use").
      const auto* usb = dynamic_cast<const ELibUsb*>(&e);
      // FOpenError keeps the libusb code, or -99 for any exception that is not ELibUsb.
      FOpenError = usb ? usb->Code() : -99;
      // Codes -6 and -3 are reported as already in use; every other failure keeps the exception's
      // text.
      const bool inUse = usb && (usb->Code() == -6 || usb->Code() == -3);
      FOwner->SetOSError(6, "Error open QV device \"" + FOwner->GetDisplayName() + "\": " +
                                (inUse ? std::string("USB device is already in use") : std::string(e.what())));
      LogError(FLogger, "### " + FOwner->GetLastErrorText() + " ###");
      if (FLibDeviceCDC) {
        LogError(FLogger, "TQV_UsbThread.Open_Linux create failed -> Free LibDeviceCDC");
        FLibDeviceCDC.reset();
      }
    }
    if (ok) {
      FOwner->SetTimeouts(*this);
      FOwner->ClearError();
    }
    // Leftover bytes from an earlier connection are dropped whether or not the open succeeded.
    FRemainingData.clear();
  }
  if (ok) Log(FLogger, "TQV_UsbThread.OpenUSB ok");
  return ok;
}

// The pipe is moved out under FLock and destroyed when the local goes out of scope, after FLock is
// released. From then on GetUSBOpened reports false and writes fail with FLibDeviceCDC = nil.
void TQV_UsbThread::CloseUSB() {
  Log(FLogger, "TQV_UsbThread.CloseUSB");
  std::unique_ptr<TQV_UsbPipe> pipe;
  {
    std::lock_guard lock(FLock);
    pipe = std::move(FLibDeviceCDC);
    Log(FLogger, "TQV_UsbThread.CloseUSB Handle closed " + (FOwner ? FOwner->GetDisplayName() : std::string()));
  }
}

// A failed reset is only logged; the pipe stays open.
void TQV_UsbThread::ResetUSB() {
  std::lock_guard lock(FLock);
  if (!FLibDeviceCDC) return;
  Log(FLogger, "LibUsb QV_CDC device reset");
  try {
    FLibDeviceCDC->ResetPipe();
  } catch (const std::exception& e) {
    LogException(FLogger, "LibUsb QV_CDC device reset failed", e);
  }
}

bool TQV_UsbThread::OwnerIsReconnected() {
  std::lock_guard lock(FLock);
  return FOwner && FOwner->GetIsReconnected();
}

bool TQV_UsbThread::GetUSBOpened() {
  std::lock_guard lock(FLock);
  if (FLibDeviceCDC) Log(FLogger, "TQV_UsbThread.GetUSBOpened True");
  return FLibDeviceCDC != nullptr;
}

void TQV_UsbThread::ApplyTimeouts(int32_t readMul, int32_t readConst, int32_t writeMul, int32_t writeConst) {
  std::lock_guard lock(FLock);
  if (FLibDeviceCDC) FLibDeviceCDC->SetPipeTimeouts(readMul, readConst, writeMul, writeConst);
}

// The pipe pointer is taken under FLock, but the transfer itself runs without it. Returns the
// bytes read into FBuffer, 0 when there is no pipe (thread left running) or when the read fails
// (thread terminated).
size_t TQV_UsbThread::ReadUSB(size_t count) {
  TQV_UsbPipe* pipe;
  {
    std::lock_guard lock(FLock);
    pipe = FLibDeviceCDC.get();
  }
  if (!pipe) {
    LogError(FLogger, "TQV_UsbThread.ReadUSB: FLibDeviceCDC = nil");
    return 0;
  }
  // The pipe is freed only by Stop after this loop has returned (in tools mode after the
  // synchronous read, whose lock Stop takes), so it stays valid during the transfer.
  uint32_t got = 0;
  // At least 64 bytes and at most FBuffer's size are asked for: a count of 10 reads up to 64.
  const int n = static_cast<int>(std::min(std::max<size_t>(count, 64), sizeof FBuffer));
  if (!pipe->Read(FBuffer, n, got)) {
    std::lock_guard lock(FLock);
    FErrorCode = pipe->PipeErrorCode();
    if (FOwner) {
      FOwner->SetSystemError(static_cast<uint32_t>(pipe->PipeErrorCode()), "Reading from USB failed",
                             pipe->PipeErrorText());
      LogError(FLogger, "TQV_UsbThread.ReadUSB Buffer " + FOwner->GetLastErrorText() + " ###");
    }
    TerminateWithLine();
    return 0;
  }
  return got;
}

// ===== loop =====================================================================================

void TQV_UsbThread::SetCheckMissingDisconnects(bool on) { FCheckMissingDisconnects = on; }

// Before the main loop of a thread that is not a reconnection, sends the queued "UserID=n"
// disconnects one at a time, reading between them. After each one the owner's delay is set to 10
// ms; a delay of 1 counts as over, and any other non-zero delay lets this round only read. Ends
// when the list is empty, the owner is gone, the thread ends, or SetCheckMissingDisconnects(false)
// is called.
void TQV_UsbThread::FirstPhase() {
  FCheckMissingDisconnects = true;
  Log(FLogger, "TQV_UsbThread.Execute: start checkMissingDisconnects");
  while (FCheckMissingDisconnects && !Terminated()) {
    ReadStep();
    std::lock_guard lock(FLock);
    if (!FOwner) break;
    if (FMissingDisconnects.empty()) {
      Log(FLogger, "TQV_UsbThread.Execute: no orphaned users -> reset checkMissingDisconnects");
      FCheckMissingDisconnects = false;
      break;
    }
    const int32_t delay = FOwner->TQV_BaseDevice::GetDelayNextCmdMs();
    if (delay == 1) {
      FOwner->TQV_BaseDevice::SetDelayNextCmdMs(0);
    } else if (delay != 0) {
      Log(FLogger, "TQV_UsbThread.Execute: delay cmd ms=" + std::to_string(delay));
      continue;
    }
    const std::string entry = FMissingDisconnects.front();
    Log(FLogger, "TQV_UsbThread.Execute: MissingDisconnects=" + entry);
    FMissingDisconnects.erase(FMissingDisconnects.begin());
    if (const int user = DisconnectUser(entry)) SendCommandDisconnect(user);
    if (FOwner) FOwner->TQV_BaseDevice::SetDelayNextCmdMs(10);
  }
  // Whichever way the loop ended, the flag is cleared and the owner's delay reset, so the main
  // loop's first command is not held back.
  FCheckMissingDisconnects = false;
  std::lock_guard lock(FLock);
  Log(FLogger, "TQV_UsbThread.Execute: checkMissingDisconnects END -> reset last cmd delay");
  if (FOwner) FOwner->TQV_BaseDevice::SetDelayNextCmdMs(0);
}

void TQV_UsbThread::ReadStep() {
  if (FColdfire)
    ReadCDCBlock();
  else
    ReadESP();
}

// A synchronous read for callers in tools mode. FReadLock keeps Stop from closing the pipe under
// it, and FReader lets a Stop on this same thread defer the close. TReadEnd clears FReader and
// carries out a deferred close on every way out, an exception included. ESP tries up to
// FSyncReadTries reports; the result is false once the thread has ended.
bool TQV_UsbThread::Read() {
  std::lock_guard read(FReadLock);
  if (FStopping) {
    Log(FLogger, "TQV_UsbThread.Read: connection closed");
    return false;
  }
  Log(FLogger, "TQV_UsbThread.Read");
  FReader = PlatformCurrentThreadId();
  struct TReadEnd {
    TQV_UsbThread& T;
    ~TReadEnd() {
      T.FReader = 0;
      if (T.FCloseAfterRead.exchange(false)) T.CloseUSB();
    }
  } end{*this};
  if (FColdfire) {
    ReadCDCBlock();
  } else {
    for (int i = 0; i < FSyncReadTries && !Terminated(); ++i)
      if (ReadESPOneReport()) break;
  }
  return !Terminated();
}

// Exceptions end the thread with UsbThreadException and their text in FErrorText. FEnded is set
// and waiters are woken on every path, as the last step.
void TQV_UsbThread::Execute() {
  try {
    if (!FIsReconnected) FirstPhase();
    Log(FLogger, "TQV_UsbThread.Execute start main loop");
    while (!Terminated()) {
      SendNextCommand();
      if (!Terminated()) ReadStep();
    }
    Log(FLogger, "TQV_UsbThread.Execute terminated");
  } catch (const std::exception& e) {
    LogException(FLogger, "TQV_UsbThread.Execute failed", e);
    {
      std::lock_guard lock(FLock);
      FErrorText = e.what();
    }
    FErrorCode = UsbThreadException;
    TerminateWithLine();
  }
  std::lock_guard end(FEndLock);
  FEnded = true;
  FEndWake.notify_all();
}

// ===== commands =================================================================================

uint64_t TQV_UsbThread::AddCommand(const std::string& entry, TQV_UsbDevice* target, bool keepOutcome, bool callers) {
  std::lock_guard lock(FLock);
  const uint64_t id = ++FNextCommandId;
  FCommands.push_back({entry, target, id, keepOutcome && target != nullptr, callers && target != nullptr});
  if (target)
    LogBoth(target, "TQV_UsbThread.AddCommand: " +
                        TQV_BaseDevice::CommandToLogText(CommandOf(entry)) + " (" + UserText(target) + ")");
  else
    Log(FLogger, "TQV_UsbThread.AddCommand: " + entry);
  return id;
}

int32_t TQV_UsbThread::GetPendingCmdsCount(const TQV_UsbDevice* device) {
  std::lock_guard lock(FLock);
  // A null device counts every queued entry, the untargeted ones included.
  if (!device) return static_cast<int32_t>(FCommands.size());
  return static_cast<int32_t>(
      std::count_if(FCommands.begin(), FCommands.end(), [device](const TCommand& c) { return c.Target == device; }));
}

void TQV_UsbThread::RequestHardFeature() {
  std::lock_guard lock(FLock);
  Log(FLogger, "TQV_UsbThread.RequestHardFeature");
  if (!FOwner) return;
  // Queued like any entry, with 04 as its length prefix before the 4-byte command.
  AddCommand(std::string("\x04\x85\x45\x69\x05", 5), FOwner);
  FHardFeatureRequested = true;
}

// For a caller that stops waiting: an outcome already stored is handed over and removed; otherwise
// the entry, if still queued, is withdrawn and a default outcome is returned.
TQV_UsbThread::TCommandOutcome TQV_UsbThread::SendOnEnded(uint64_t id) {
  std::lock_guard lock(FLock);
  // Taken meanwhile (written, failed or withdrawn): its outcome is kept for this caller.
  if (const auto it = FOutcomes.find(id); it != FOutcomes.end()) {
    TCommandOutcome result = std::move(it->second);
    FOutcomes.erase(it);
    return result;
  }
  std::erase_if(FCommands, [id](const TCommand& c) { return c.Id == id; });
  return TCommandOutcome{};
}

// ended: still queued on an ended thread, so the caller must settle it itself. released: still
// queued and now sent without a kept outcome, or gone without one. taken: its stored outcome is
// moved into outcome.
TQV_UsbThread::TRelease TQV_UsbThread::ReleaseOutcome(uint64_t id, TCommandOutcome& outcome) {
  std::lock_guard lock(FLock);
  for (auto& c : FCommands)
    if (c.Id == id) {
      // Ended since: a health check may have taken the device's other held entries already,
      // passing over this one, whose caller was waiting for it.
      if (Terminated()) return TRelease::ended;
      c.KeepOutcome = false;
      return TRelease::released;
    }
  const auto it = FOutcomes.find(id);
  if (it == FOutcomes.end()) return TRelease::released;  // deleted meanwhile
  outcome = std::move(it->second);
  FOutcomes.erase(it);
  return TRelease::taken;
}

std::vector<std::string> TQV_UsbThread::TakeCommands(TQV_UsbDevice* device) {
  std::lock_guard lock(FLock);
  return TakeOff(device);
}

// Callers must hold FLock. Each entry of the device gets one fate: kept-outcome entries leave an
// empty outcome for their waiting caller, caller entries are returned to be named as unsent, and
// the rest are only logged.
std::vector<std::string> TQV_UsbThread::TakeOff(TQV_UsbDevice* device) {
  std::vector<std::string> taken;
  std::erase_if(FCommands, [&](const TCommand& c) {
    if (c.Target != device) return false;
    // A caller that waits for its entry learns from its own call that it did not go out.
    if (c.KeepOutcome)
      FOutcomes[c.Id] = TCommandOutcome{};
    else if (c.Callers)
      taken.push_back(CommandOf(c.Entry));
    else
      Log(FLogger, "TQV_UsbThread.TakeCommands: dropped " + TQV_BaseDevice::CommandToLogText(CommandOf(c.Entry)));
    return true;
  });
  return taken;
}

// Settles a failed write by who waits for it: a kept-outcome entry records the failure in
// FSendingOutcome, a caller entry leaves it to the loss report, and any other entry sets a
// standing system error on its device.
void TQV_UsbThread::WriteFailed(TQV_UsbDevice* target, uint32_t code, const std::string& message,
                                const std::string& osText) {
  if (!target) return;
  if (FSendingKept) {
    // The caller waits for this entry: the failure is its call's, not its device's standing error
    // (which its fetch would report again), whichever caller drives the queue.
    FSendingOutcome.Code = QV_System_Err;
    FSendingOutcome.Text = message + ": (" + std::to_string(code) + ")=" + osText;
    FSendingOutcome.OSError = code;
    FSendingOutcome.FromOS = false;
    return;
  }
  // A caller's command is named with the others its connection lost (a standing error would be
  // overwritten by the loss that follows).
  if (FSendingCallers) return;
  target->SetStandingSystemError(code, message, osText);
}

// Tools mode's way to drive the queue: false once the send ended the thread.
bool TQV_UsbThread::TrySendNextCommand() {
  SendNextCommand();
  return !Terminated();
}

bool TQV_UsbThread::SendNextCommand() {
  // In tools mode the delay is waited out here, outside FLock, and then reset to 0 so the check
  // below does not hold the entry again.
  if (FSuspended) {
    // Tools mode: the caller waits out the previous command's delay itself, without the lock.
    int32_t delay = 0;
    {
      std::lock_guard lock(FLock);
      if (FCommands.empty() || !FOwner) return true;
      delay = FOwner->TQV_BaseDevice::GetDelayNextCmdMs();
      // An ESP delay of 1 is treated as no delay, both here and below.
      if (delay == 1 && FOwner->GetPeerType() == TQV_PeerType::ESP) delay = 0;
    }
    if (delay > 0) {
      Log(FLogger, "TQV_UsbThread.SendNextCommand: delay cmd ms=" + std::to_string(delay));
      Pause(static_cast<uint32_t>(delay));
    }
    std::lock_guard lock(FLock);
    if (FOwner) FOwner->TQV_BaseDevice::SetDelayNextCmdMs(0);
  }
  std::lock_guard lock(FLock);
  // Nothing made before the loss that ended the thread goes out after it, whichever call drives
  // the queue: the users' health checks take the entries and name them.
  if (Terminated()) return false;
  // Expired waits go first, so they no longer hold their users' entries.
  ExpireAnswerWaits();
  if (FCommands.empty() || !FOwner) return true;
  DropUnknownUsersEntries();
  if (FCommands.empty()) return true;
  // ColdFire asks for the pause still running; ESP reads the stored delay. Any other non-zero
  // delay returns without writing, and the next round tries again.
  const int32_t delay = FColdfire ? FOwner->DelayRestMs() : FOwner->TQV_BaseDevice::GetDelayNextCmdMs();
  if (delay == 1 && FOwner->GetPeerType() == TQV_PeerType::ESP) {
    FOwner->TQV_BaseDevice::SetDelayNextCmdMs(0);
  } else if (delay != 0) {
    Log(FLogger, "TQV_UsbThread.SendNextCommand: delay cmd ms=" + std::to_string(delay));
    return true;
  }
  // After its pause, an answer awaited holds its own user's entries only.
  const auto next = std::find_if(FCommands.begin(), FCommands.end(),
                                 [this](const TCommand& c) { return !HeldForAnswer(c) && !UserUnknown(c); });
  if (next == FCommands.end()) {
    Log(FLogger, "TQV_UsbThread.SendNextCommand: wait answer of the last write");
    return true;
  }
  // Kept as a position, since the writes below can change the queue; the entry is removed only if
  // the position is still within the queue.
  const auto at = static_cast<size_t>(next - FCommands.begin());
  bool written = true;
  using TKind = TCommandOutcome::TKind;
  TKind kind = TKind::sent;
  try {
    // A copy, so the entry's fields stay valid whatever happens to the queue meanwhile.
    const TCommand c = *next;
    const std::string cmd = CommandOf(c.Entry);
    FSendingKept = c.KeepOutcome;
    FSendingCallers = c.Callers && !c.KeepOutcome;
    FSendingOutcome = TCommandOutcome{};
    // Resets the sending flags on every exit, an exception included, so WriteFailed never sees a
    // previous entry's flags.
    struct TSendingEnd {
      TQV_UsbThread& T;
      ~TSendingEnd() {
        T.FSendingKept = false;
        T.FSendingCallers = false;
        T.FSendingOutcome = TCommandOutcome{};
      }
    } sendingEnd{*this};
    if (c.Target) {
      TQV_UsbDevice* t = c.Target;
      // 85 42 01 is recorded as a request for the connected users.
      if (StartsWith(cmd, {0x85, 0x42, 0x01})) {
        FConnectedUsersRequested = true;
        Log(t->LoggerNo(), "TQV_UsbThread.SendNextCommand -> ReadConnectedUsers");
      }
      if (cmd.empty()) {
        LogError(FLogger, "TQV_UsbThread.SendNextCommand: cmd is empty");
        kind = TKind::empty;
      } else {
        const std::string text = TQV_BaseDevice::CommandToLogText(cmd) + " (" + UserText(t) + ")";
        Log(FLogger, "TQV_UsbThread.SendNextCommand: " + text);
        const bool login = static_cast<uint8_t>(cmd[0]) == 0xBE;
        const bool stop = StartsWith(cmd, {0x85, 0x60});
        // A refused user may still send its login and its stop; anything else is dropped unwritten
        // as tooManyUsers.
        if (t->GetTooManyUsers() && !login && !stop) {
          LogError(FLogger, "TQV_UsbThread.SendNextCommand TooManyUsers, Kdo abweisen: " + text);
          kind = TKind::tooManyUsers;
        } else {
          bool needSwitch = false;
          // A stop, and 85 74 to 85 77, always switch first, even when the target is already
          // served.
          if (stop || (cmd.size() >= 2 && static_cast<uint8_t>(cmd[0]) == 0x85 &&
                       static_cast<uint8_t>(cmd[1]) >= 0x74 && static_cast<uint8_t>(cmd[1]) <= 0x77)) {
            needSwitch = true;
          } else if (!login) {
            // Another user's log-on, a disconnect or a reconnection may have changed whom the
            // instrument serves: one switch more is right whichever user that is.
            needSwitch = t != FCurrentTarget;
          }
          if (needSwitch) {
            Log(FLogger, "TQV_UsbThread.SendNextCommand switch to: " + UserText(t));
            written = SwitchToTarget(t, cmd);
          }
          if (written) written = SendCommandIntern(t, c.Entry);
        }
      }
    } else if (const int user = DisconnectUser(c.Entry)) {
      written = SendCommandDisconnect(user);
    }
    if (!written) kind = TKind::failed;
    if (at < FCommands.size()) {
      ++FTakenCount;
      // The outcome goes where someone waits: into FOutcomes for a kept-outcome entry, to the
      // device's unsent list for a failed caller entry, or to its standing error for a refused
      // one.
      if (FCommands[at].KeepOutcome) {
        FSendingOutcome.Kind = kind;
        FOutcomes[FCommands[at].Id] = std::move(FSendingOutcome);
      } else if (kind == TKind::failed && c.Callers) {
        // Its caller was told it is queued; it did not go out (whole): named to the fetch once,
        // as the commands still queued at the loss are.
        c.Target->NoteUnsent({cmd});
      } else if (kind == TKind::tooManyUsers && c.Callers) {
        // Its caller was told it is queued: the refusal reaches the fetch.
        c.Target->SetStandingError(QV_TooManyUser, TQV_BaseDevice::UnsentCommandsText({cmd}, "too many users"));
      }
      FCommands.erase(FCommands.begin() + static_cast<ptrdiff_t>(at));
    }
  } catch (const std::exception& e) {
    LogException(FLogger, "TQV_UsbThread.SendNextCommand failed", e);
    throw;
  }
  return written;
}

// Does nothing and succeeds when the owner is not multi-user or the device has no user number. The
// switch command is 85 followed by 0x27 + user, so user 2 writes the entry 02 85 29, with 5 ms
// pauses before and after.
bool TQV_UsbThread::SwitchToTarget(TQV_UsbDevice* device, const std::string& forCommand) {
  if (!FOwner || !FOwner->GetMultiUSB()) return true;
  int user = device->GetCFUserID();
  if (user == 255) user = device->GetUserID();
  if (user == 255) return true;
  Pause(5);
  const std::string entry{'\x02', '\x85', static_cast<char>(0x27 + user)};
  // A failed switch leaves the command it precedes unwritten: that command is the one named.
  if (!SendCommandIntern(device, entry, forCommand)) return false;
  FCurrentTarget = device;
  FLogOnPending = nullptr;
  Pause(5);
  return true;
}

// Only the device whose login is pending becomes the current target; any other call is ignored.
void TQV_UsbThread::LogOnTaken(TQV_UsbDevice* device) {
  if (!device || device != FLogOnPending) return;
  FLogOnPending = nullptr;
  FCurrentTarget = device;
  Log(FLogger, "TQV_UsbThread: log-on taken, the instrument serves " + UserText(device));
}

void TQV_UsbThread::LogOnRefused() {
  if (!FLogOnPending) return;
  FLogOnPending = nullptr;
  Log(FLogger, "TQV_UsbThread: log-on refused, the next command switches to its user");
}

// Switches to the orphaned user and stops it. The current target is cleared, because the
// instrument now serves a user no device holds. False when either write fails.
bool TQV_UsbThread::SendCommandDisconnect(int user) {
  Log(FLogger, "TQV_UsbThread.SendCommandDisconnect switch to user " + std::to_string(user));
  if (!SendCommandIntern(nullptr, std::string{'\x02', '\x85', static_cast<char>(0x27 + user)})) return false;
  FCurrentTarget = nullptr;
  FLogOnPending = nullptr;
  Pause(5);
  Log(FLogger, "TQV_UsbThread.SendCommandDisconnect send stop");
  return SendCommandIntern(nullptr, std::string("\x02\x85\x60", 3));
}

// Writes the whole entry, length prefix included. A failed write or a short write ends the thread;
// namedAs lets a switch's failure be reported as the command it preceded. After a write it
// updates, in order, the login state, the ignored streams, stop and reset marks, the delay and
// answer wait, the repeat-address time-out, the tools target and the awaited response.
bool TQV_UsbThread::SendCommandIntern(TQV_UsbDevice* target, const std::string& entry, const std::string& namedAs) {
  const std::string cmd = CommandOf(entry);
  const std::string cmdText = TQV_BaseDevice::CommandToLogText(namedAs.empty() ? cmd : namedAs);
  if (!FLibDeviceCDC) {
    WriteFailed(target, 0, "Sending command(" + cmdText + ")  failed", "FLibDeviceCDC = nil");
    return false;
  }
  uint32_t written = 0;
  const bool ok = FLibDeviceCDC->Write(reinterpret_cast<const uint8_t*>(entry.data()), static_cast<int>(entry.size()),
                                       written);
  if (!ok) {
    if (target) {
      const auto code = static_cast<uint32_t>(FLibDeviceCDC->PipeErrorCode());
      const std::string message = "Sending command(" + cmdText + ")  failed";
      const std::string osText = FLibDeviceCDC->PipeErrorText();
      WriteFailed(target, code, message, osText);
      LogError(FLogger, "TQV_UsbThread: " + message + ": (" + std::to_string(code) + ")=" + osText);
    }
    FErrorCode = FLibDeviceCDC->PipeErrorCode();
    TerminateWithLine();
    return false;
  }
  // A short write is taken as a time-out: 3 of 4 bytes written gives UsbThreadTimeout, and a
  // kept-outcome entry gets it as its outcome.
  if (written < entry.size()) {
    FErrorCode = UsbThreadTimeout;
    FErrorText = "Sending command Timeout, requested=" + std::to_string(entry.size()) +
                 ", written=" + std::to_string(written) + ", data=" + cmdText;
    LogError(FLogger, "TQV_UsbThread: " + FErrorText);
    if (FSendingKept && target) {
      FSendingOutcome.Code = QV_System_Err;
      FSendingOutcome.Text = FErrorText;
      FSendingOutcome.OSError = UsbThreadTimeout;
      FSendingOutcome.FromOS = true;
    }
    TerminateWithLine();
    return false;
  }
  const std::string braces = "{" + cmdText + "}";
  Log(FLogger, braces);
  Log(FLogger + 1, braces);
  if (target && target->LoggerNo() != FLogger) {
    Log(target->LoggerNo(), braces);
    Log(target->LoggerNo() + 1, braces);
  }
  if (cmd.empty()) return true;
  const uint8_t first = static_cast<uint8_t>(cmd[0]);
  // The users check of an opening waits for its login to be out.
  if (first == 0xBE && target) {
    // Taken, the instrument serves the user that logged on; refused, it goes on serving whom it
    // served. Until its answer tells which, the next command of any user switches first.
    FCurrentTarget = nullptr;
    FLogOnPending = target;
    target->SetLoginSent();
    Wake();
  }
  // 4. Commands that restart the target's stream.
  if ((first & 0x80) && first != 0x85 && !(first >= 0xBC && first <= 0xBF) && target) {
    if (target->GetTooManyUsers()) {
      Log(FLogger, "TQV_UsbThread.SendCommandIntern: TooManyUsers -> Do not ignore data");
    } else {
      const uint8_t user = target->GetCFUserID();
      if (user >= 1 && user <= 4) {
        FIgnoreDataUntilStreamInterrupted[user - 1] = true;
        Log(FLogger, "TQV_UsbThread.SendCommandIntern: IgnoreDataUntilStreamInterrupted[" + std::to_string(user) + "]");
      }
      target->ReceiveBuffer().Clear();
    }
  }
  // 5. Reset and stop marks.
  const bool reset = StartsWith(cmd, {0x85, 0x50}) || StartsWith(cmd, {0x85, 0x51});
  if (reset && FOwner) {
    Log(FLogger, "TQV_UsbThread.SendCommandIntern ResetCmdSent");
    FOwner->SetResetCmdSet();
  }
  if (reset || StartsWith(cmd, {0x85, 0x60})) {
    if (target) {
      Log(FLogger, "TQV_UsbThread.SendCommandIntern: Stop/Reset gesendet (" + UserText(target) + ")");
      target->SetStopSent(true);
      if (target == FOwner) FStopOrResetSent = true;
      std::lock_guard end(FEndLock);
      FEndWake.notify_all();
    } else {
      Log(FLogger, "TQV_UsbThread.SendCommandIntern: Stop/Reset gesendet (target = nil)");
    }
  }
  const bool esp = FOwner && FOwner->GetPeerType() == TQV_PeerType::ESP;
  // ESP 85 32 and ColdFire 85 30 set the stop-or-reset mark without a stop flag on the target.
  if (esp && StartsWith(cmd, {0x85, 0x32})) FStopOrResetSent = true;
  if (!esp && StartsWith(cmd, {0x85, 0x30})) FStopOrResetSent = true;
  // 6. Delay before the next command.
  if (FOwner) {
    int32_t delay = 0;
    const char* line = nullptr;
    // 85 38 to 85 3F are exempt from the ESP 5 ms pause.
    const bool toolsRange =
        cmd.size() >= 2 && first == 0x85 && static_cast<uint8_t>(cmd[1]) >= 0x38 && static_cast<uint8_t>(cmd[1]) <= 0x3F;
    // First match wins: a ColdFire FRAM access (85 23, 85 43, or first byte 02 or 03) waits 20 ms,
    // an NVS access on either peer 30 ms, an ESP partition switch 50 ms, and any other ESP command
    // outside the tools range 5 ms.
    if (!esp && (StartsWith(cmd, {0x85, 0x23}) || StartsWith(cmd, {0x85, 0x43}) || first == 0x02 || first == 0x03)) {
      delay = 20;
      line = "TQV_UsbThread.SendCommandIntern: FRAM access -> delay next command";
    } else if (StartsWith(cmd, {0x85, 0x25})) {
      delay = 30;
      line = "TQV_UsbThread.SendCommandIntern: NVS access -> delay next command";
    } else if (esp && StartsWith(cmd, {0x85, 0x32})) {
      delay = 50;
      line = "TQV_UsbThread.SendCommandIntern: switch partition -> delay next command";
    } else if (esp && !toolsRange) {
      delay = 5;
      line = "TQV_UsbThread.SendCommandIntern: ESP -> delay next command";
    }
    if (line) {
      Log(FLogger, line);
      FOwner->TQV_BaseDevice::SetDelayNextCmdMs(delay);
      // A ColdFire instrument answers the access in its writer's stream (tools mode waits out only the pause).
      if (FColdfire && target && !FSuspended && !AnswerAwaited(target))
        BeginAnswerWait(target, TQV_CommandKind::none, cmd);
    }
  }
  // 7. The repeat-address command starts its time-out.
  if (StartsWith(cmd, {0x04, 0x73})) {
    Log(FLogger, "TQV_UsbThread.SendCommandIntern: ESP repeat addr -> start timeout");
    // The time-out starts at the owner's tick, or at 0 without an owner.
    FRepeatAddrTicks = FOwner ? FOwner->NowTick() : 0;
  }
  // 8. The answer to a tools-data command comes as a tools block for this target.
  if (IsToolsDataCommand(cmd)) {
    // Without a target the tools block is given to the user currently served.
    FToolsTarget = target ? target : FCurrentTarget;
    FToolsRequesterLeft = false;
    Log(FLogger, "TQV_UsbThread.SendCommandIntern: ToolsData expected, userid=" +
                     std::to_string(FToolsTarget ? FToolsTarget->GetCFUserID() : 255));
  }
  // 9. The target's awaited response.
  if (target) {
    target->SetLastCommand(cmd);
    if (target->GetPeerType() == TQV_PeerType::ESP) {
      TQV_CommandKind kind = TQV_CommandKind::none;
      if (TQV_BaseDevice::IsModeChangeCommand(cmd)) {
        // The kind comes from the low seven bits: 0x8A is PhaseReset, 0xA3 (0x23) an interval and
        // 0xC1 (0x41) a mode.
        const uint8_t c = first & 0x7F;
        if (c == 0x0A)
          kind = TQV_CommandKind::PhaseReset;
        else if (c >= 0x20 && c <= 0x2F)
          kind = TQV_CommandKind::interval;
        else if (c >= 0x40 && c <= 0x4F)
          kind = TQV_CommandKind::mode;
        else if (c >= 0x50 && c <= 0x5F) {
          const uint16_t header = target->GetZRAReportHeader();
          // A header of 0xFFFF counts as unknown, and the scrambler answer is still awaited.
          if (header != 0xFFFF && (header & 0x30) == 0x30)
            Log(FLogger, "TQV_UsbThread.SendCommandIntern: Header=" + IntToHex(header, 4) +
                             " invalid scrambler cmd -> no wait CmdResponse");
          else
            kind = TQV_CommandKind::scrambler;
        }
      } else if (TQV_BaseDevice::IsChannelCommand(cmd)) {
        kind = TQV_CommandKind::channel;
        Log(FLogger, "TQV_UsbThread.SendCommandIntern: IsChannelCmd -> wait CmdResponse=" + GetCommandKindName(kind));
      } else if (TQV_BaseDevice::IsNVSCommand(cmd)) {
        kind = TQV_CommandKind::readNVS;
        Log(FLogger, "TQV_UsbThread.SendCommandIntern: IsReadNVSCmd -> wait CmdResponse=" + GetCommandKindName(kind));
      }
      // In tools mode the instrument holds its measurement stream, which is where the answers to
      // mode, interval, scrambler and channel commands come: none is awaited, or the commands
      // behind it would stay queued until the close drops them.
      if (FSuspended && kind != TQV_CommandKind::none && kind != TQV_CommandKind::readNVS) {
        Log(FLogger, "TQV_UsbThread.SendCommandIntern: ContextTool -> no wait CmdResponse=" + GetCommandKindName(kind));
        kind = TQV_CommandKind::none;
      }
      // The device's awaited kind and the thread's wait are set together; ExpireAnswerWaits ends
      // the wait once the kind changes.
      if (kind != TQV_CommandKind::none) {
        target->SetCmdResponse(kind);
        BeginAnswerWait(target, kind, cmd);
      }
    }
  }
  return true;
}

// ===== thread list ==============================================================================

namespace {
// Threads shared by the process, guarded by Lock; a thread leaves only through RemoveThread or
// FinalizeUsbThreadList.
struct TThreadList {
  std::mutex Lock;
  std::vector<std::shared_ptr<TQV_UsbThread>> Threads;  // Lock
};
// Created on first use; FinalizeUsbThreadList deletes it, which releases the list's shares of
// every thread.
TThreadList* g_threadList = nullptr;
}  // namespace

void InitializeUsbThreadList() {
  if (!g_threadList) g_threadList = new TThreadList;
}

void FinalizeUsbThreadList() {
  delete g_threadList;
  g_threadList = nullptr;
}

namespace UsbThreadList {

// Under the list lock, a live thread whose owner has the device's display name takes the device
// when it is multi-user; a single-user device gets nullptr. Otherwise a new thread is made and
// started unless suspended, and listed only when its open succeeded. A thread that failed to open
// is still returned, terminated, so the caller can read its errors.
std::shared_ptr<TQV_UsbThread> GetOrCreateThread(TQV_UsbDevice* device, bool isReconnected,
                                                 const TQV_UsbThreadEnvironment& env, bool createSuspended) {
  if (!g_threadList) InitializeUsbThreadList();
  std::lock_guard lock(g_threadList->Lock);
  for (const auto& t : g_threadList->Threads) {
    if (t->Terminated() || !t->HasDevice(device)) continue;
    if (!device->GetMultiUSB()) return nullptr;
    t->AddDevice(device);
    return t;
  }
  auto thread = std::make_shared<TQV_UsbThread>(device, isReconnected, env, createSuspended);
  if (!thread->Terminated()) {
    if (!createSuspended) thread->Start();
    g_threadList->Threads.push_back(thread);
  }
  return thread;
}

void RemoveThread(const TQV_UsbThread* thread) {
  if (!g_threadList) return;
  std::lock_guard lock(g_threadList->Lock);
  auto& v = g_threadList->Threads;
  // Searches from the end and erases one entry; the thread lives on as long as other shared
  // pointers hold it.
  for (auto it = v.rbegin(); it != v.rend(); ++it)
    if (it->get() == thread) {
      v.erase(std::next(it).base());
      return;
    }
}

// Unlike GetOrCreateThread, this also matches ended threads; it answers for the first match only,
// whether its pipe is still open.
bool CheckThread(TQV_UsbDevice* device) {
  if (!g_threadList) return false;
  std::lock_guard lock(g_threadList->Lock);
  for (const auto& t : g_threadList->Threads)
    if (t->HasDevice(device)) {
      Log(device->LoggerNo(), "TQV_UsbThreadList.CheckThread HasDevice");
      return t->GetUSBOpened();
    }
  return false;
}

size_t Count() {
  if (!g_threadList) return 0;
  std::lock_guard lock(g_threadList->Lock);
  return g_threadList->Threads.size();
}

}  // namespace UsbThreadList

}  // namespace qv
