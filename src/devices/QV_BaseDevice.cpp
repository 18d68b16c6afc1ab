/*
 * Implements the transport-independent base of an instrument device, which subclasses extend with
 * the actual port I/O. Incoming bytes wait in a receive ring, which signals the receive event, and
 * in a tools ring. Readers take what is there, and in blocking mode they wait once on the event.
 * Writes go through WriteCommand, which binds each command to the device's interrupt generation so
 * that BeginClosing stops commands still queued; errors land either in a per-call record bound to
 * the thread by TCallErrorScope or in device-wide fields under FErrorLock. The rest keeps identity
 * and firmware state in step with the shared device-info entry, runs two calibration state
 * machines (LPW slices and flash read) under FCalibLock, and records raw traffic to a file under
 * FRecordLock.
 */
#include "devices/QV_BaseDevice.h"

#include <cxxabi.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <typeinfo>

#include "core/CircularBuffer.h"
#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "devices/QV_Report.h"
#include "platform/FileSystem.h"

namespace qv {

namespace {

const char* BoolText(bool b) { return b ? "True" : "False"; }

std::string Dec(int64_t v) { return std::to_string(v); }

// Returns the byte unsigned so that it compares correctly with constants such as 0x85, which a
// signed char would hold as a negative value.
uint8_t Byte(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// The code of a write that failed; a transport that gave no code still failed.
TQV_ErrorCode WriteFailure(TQV_ErrorCode code) {
  // Example: a transport that failed but left the code at QV_No_Err yields QV_WriteError, while
  // QV_DLL_internalError passes through unchanged.
  return code != QV_No_Err ? code : static_cast<TQV_ErrorCode>(QV_WriteError);
}

// The login command carries the instrument password after its first two bytes.
bool IsLoginCommand(std::string_view cmd) {
  // Only the two leading bytes are checked, so any longer command that starts with them is treated
  // as a login and masked in the logs.
  return cmd.size() >= 2 && Byte(cmd, 0) == 0x85 && Byte(cmd, 1) == 0x12;
}

int CurrentYear() {
  // Flooring system_clock to whole days and converting to year_month_day gives the calendar year
  // in UTC, not in the local time zone.
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return static_cast<int>(std::chrono::year_month_day(today).year());
}

std::string ByteToBinaryCommand(std::initializer_list<uint8_t> bytes) {
  std::string s;
  for (uint8_t b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace

std::string GetDeviceKindName(uint8_t kind) {
  static constexpr const char* kNames[] = {
      "QV_Serial",      "QV_HID",   "QV_CDC",     "QV_Remote",  "QV_BinFile", "QV_TxtFile",    "QV_RawFile",
      "QV_CAN_Tavik",   "QV_TCP_Device", "QV_TCP_Archive", "QV_Simul", "QV_FPGAUSB", "QV_FPGANet"};
  // The index runs from 0 to 12; any larger kind comes back as its decimal number, e.g. 13 gives
  // "13".
  if (kind < std::size(kNames)) return kNames[kind];
  return std::to_string(kind);
}

// Values other than 0, 1 and 2 give an empty name, so a log line for such a state ends after the
// colon.
std::string GetStartStateName(uint8_t state) {
  switch (state) {
    case 0: return "unknown";
    case 1: return "ColdStart";
    case 2: return "WarmStart";
    default: return {};
  }
}

// The steady clock never jumps with wall-clock changes, which keeps the elapsed-time differences
// in the delay and flash logic non-negative in normal use.
uint64_t SteadyTickMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// ===== lifecycle ===========================================================================

TQV_BaseDevice::TQV_BaseDevice(int loggerNo, int sourceId, TQV_Event* receiveEvent, bool resetEventWhenEmpty,
                               TQV_DeviceKind kind)
    : FLoggerNo(loggerNo),
      FSourceID(sourceId),
      FTick(SteadyTickMs),
      FLPWSettings(std::make_unique<TLPWSettings>()),
      FResetEventWhenEmpty(resetEventWhenEmpty),
      FDeviceKind(kind),
      FStatistics(std::make_unique<TQV_Statistics>()) {
  ResetLPWSettings(*FLPWSettings);
  // Without a caller-supplied event, the device creates and owns one, so FReceiveEvent is never
  // null after construction.
  if (receiveEvent == nullptr) {
    FOwnEvent = std::make_unique<TQV_Event>(nullptr, true, false, "BaseReceiveEvent");
    FReceiveEvent = FOwnEvent.get();
  } else {
    FReceiveEvent = receiveEvent;
  }
  // Remote devices get a receive ring of a different size, and only the receive ring is tied to
  // the event; the tools ring signals nothing.
  const uint32_t size = kind == TQV_DeviceKind::QV_Remote ? RemoteReceiveBufferSize : ReceiveBufferSize;
  FReceiveBuffer = std::make_unique<TCircularBuffer>(loggerNo, size, FReceiveEvent, true);
  FToolsBuffer = std::make_unique<TCircularBuffer>(loggerNo, ToolsBufferSize, nullptr, true);
  FReceiveBuffer->SetResetEventWhenEmpty(resetEventWhenEmpty);
  FToolsBuffer->SetResetEventWhenEmpty(resetEventWhenEmpty);
}

// Setting FClosing first makes any late WaitReceiveEvent return false, and stopping the recording
// closes the file stream if one is still open.
TQV_BaseDevice::~TQV_BaseDevice() {
  // The subclass has run CloseDevice() and joined its threads; only the base's own part is left.
  FClosing = true;
  StopSaveBinaryData();
}

void TQV_BaseDevice::CloseDevice() noexcept {
  FClosing = true;
  // Signalling the event wakes a reader blocked in WaitReceiveEvent; once awake, that reader sees
  // FClosing and returns false instead of waiting out its timeout.
  if (FReceiveEvent != nullptr) FReceiveEvent->SetEvent();
  try {
    // ClosePort is virtual and may throw; the exception is logged so that the recording below is
    // still stopped and nothing leaves this noexcept method.
    ClosePort();
  } catch (const std::exception& e) {
    LogException(FLoggerNo, "TQV_BaseDevice.CloseDevice", e);
  } catch (...) {
    LogException(FLoggerNo, "TQV_BaseDevice.CloseDevice");
  }
  try {
    StopSaveBinaryData();
  } catch (...) {
  }
}

// ===== virtual operations ==================================================================

std::string TQV_BaseDevice::ToString() const {
  // typeid on *this yields the dynamic type, so a subclass reports its own name. The demangled
  // text is cut after its last "::", e.g. "qv::TQV_Foo" becomes "TQV_Foo"; if demangling fails,
  // the mangled name is used instead.
  const char* mangled = typeid(*this).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : mangled;
  std::free(demangled);
  const auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

std::string TQV_BaseDevice::GetHostName() { return {}; }
std::string TQV_BaseDevice::GetIPAddress() { return {}; }

void TQV_BaseDevice::SetDeviceStartState(TQV_DeviceStartState state) {
  // exchange stores the new state and returns the old one in a single step, so only a real change
  // is logged.
  if (FDeviceStartState.exchange(state) != state)
    Log(FLoggerNo, "TQV_BaseDevice.SetDeviceStartState: " + GetStartStateName(static_cast<uint8_t>(state)));
}

void TQV_BaseDevice::SetReceivedSec(uint32_t value) { FReceivedSec = value; }
void TQV_BaseDevice::SetReferenceClockError(bool flag) { FReferenceClockError = flag; }
int32_t TQV_BaseDevice::GetSerialNumberValue() { return FSerialNumberValue.load(); }

void TQV_BaseDevice::SetLowLevelLog(bool flag) {
  if (FLowLevelLog.exchange(flag) != flag)
    Log(FLoggerNo, std::string("TQV_BaseDevice.SetLowLevelLog ") + BoolText(flag));
}

int32_t TQV_BaseDevice::GetPendingCmdsCount() { return 0; }

void TQV_BaseDevice::SetBlockingIO(bool flag) {
  // The I/O mode can only be switched while the port is closed; a call while the port is open is
  // silently ignored.
  if (!FPortIsOpened) FBlockingIO = flag;
}

void TQV_BaseDevice::SetReadTimeoutMs(uint32_t ms) {
  FReadTimeoutMs = ms;
  Log(FLoggerNo, "TQV_BaseDevice.SetReadTimeoutMs: " + Dec(ms));
}

// Works like GetDelayNextCmdMs but without logging and without the Coldfire hold. Example: delay
// 500 ms started at tick 1000, now 1200, gives 300; at tick 1600 it gives 0.
int32_t TQV_BaseDevice::DelayRestMs() const {
  const int32_t delay = FDelayNextCmdMs.load();
  if (delay == 0) return 0;
  const uint64_t now = NowTick();
  const uint64_t start = FDelayStart.load();
  // A start that lies ahead of now counts as zero elapsed time, so the full delay remains instead
  // of a negative elapsed time being computed.
  const int64_t elapsed = now >= start ? static_cast<int64_t>(now - start) : 0;
  return elapsed < delay ? static_cast<int32_t>(delay - elapsed) : 0;
}

// Returns how many milliseconds the next command must still wait, and 0 when no delay is active.
int32_t TQV_BaseDevice::GetDelayNextCmdMs() {
  const int32_t delay = FDelayNextCmdMs.load();
  if (delay == 0) return 0;
  const uint64_t now = NowTick();
  const uint64_t start = FDelayStart.load();
  const int64_t elapsed = now >= start ? static_cast<int64_t>(now - start) : 0;
  if (elapsed < delay) {
    const int32_t rest = static_cast<int32_t>(delay - elapsed);
    if (IsLogOpen(FLoggerNo))
      Log(FLoggerNo, "TQV_BaseDevice.GetDelayNextCmdMs=" + Dec(rest) + " Device=" + ToString());
    return rest;
  }
  // For a Coldfire peer an expired delay does not lapse: 1 ms is returned on every call until
  // AnswerReceived or ReadLPWData sets the delay back to 0.
  if (GetPeerType() == TQV_PeerType::Coldfire) {
    // The answer never came: hold the command until a report or a repeated read ends the delay.
    if (IsLogOpen(FLoggerNo))
      Log(FLoggerNo, "TQV_BaseDevice.GetDelayNextCmdMs report missing 1 Device=" + ToString());
    return 1;
  }
  return 0;
}

// Any answer ends a pending delay; subclasses that override this decide for themselves which
// answers do so.
void TQV_BaseDevice::AnswerReceived(uint16_t, std::string_view) { SetDelayNextCmdMs(0); }

void TQV_BaseDevice::SetDelayNextCmdMs(int32_t ms) {
  if (IsLogOpen(FLoggerNo)) Log(FLoggerNo, "TQV_BaseDevice.SetDelayNextCmdMs " + Dec(ms) + " Device=" + ToString());
  // The start tick is stored before the delay value, so a reader that already sees the new delay
  // also finds a fresh start and not an old one.
  if (ms != 0) {
    FDelayStart = NowTick();
    FDelayNextCmdMs = ms;
  } else {
    if (IsLogOpen(FLoggerNo)) Log(FLoggerNo, "TQV_BaseDevice.SetDelayNextCmdms delay finished Device=" + ToString());
    FDelayNextCmdMs = 0;
  }
}

void TQV_BaseDevice::DeleteCommands() {}
void TQV_BaseDevice::ResetDevice() {}

void TQV_BaseDevice::SetDeviceBufferAmount(uint32_t bytes) {
  std::lock_guard<std::mutex> lock(FStatsLock);
  FStatistics->TransmitLevel.SetLevel(bytes);
}

void TQV_BaseDevice::ClearError() {
  // While this thread runs a call with its own error record for this device, only that record is
  // reset; the shared fields and the ErrorCleared hook stay untouched.
  if (TQV_CallError* own = OwnCallError()) {
    *own = TQV_CallError{};
    return;
  }
  {
    std::lock_guard<std::mutex> lock(FErrorLock);
    FLastError = QV_No_Err;
    FLastOSError = 0;
    FLastErrorText.clear();
  }
  ErrorCleared();
}

// A non-blocking read comes first. Only when it returns nothing is the device checked for closure,
// and only then, in blocking mode and without an error, is the event waited on once for up to the
// read timeout and the read tried a second time.
void TQV_BaseDevice::DeviceRead(std::string& data, uint8_t count) {
  data.clear();
  FReceiveBuffer->ReadAnsiString(data, count);
  if (!data.empty()) return;
  CheckDeviceClosed();
  if (GetLastError() == QV_No_Err && FBlockingIO && WaitReceiveEvent()) FReceiveBuffer->ReadAnsiString(data, count);
}

void TQV_BaseDevice::ToolsRead(std::string& data, uint8_t count) { ReadToolsBuffer(data, count); }

void TQV_BaseDevice::ReadToolsBuffer(std::string& data, uint8_t count) {
  data.clear();
  FToolsBuffer->ReadAnsiString(data, count);
}

// Used after PeekData or PeekChar to drop the bytes just inspected from the receive ring; the
// result comes from the ring's Consume.
bool TQV_BaseDevice::ConfirmPeekedData(uint16_t count) { return FReceiveBuffer->Consume(count); }

void TQV_BaseDevice::PeekData(std::string& data, uint32_t count) {
  data.clear();
  FReceiveBuffer->PeekAnsiString(data, count);
  // A peek of zero bytes returns at once and never waits, even in blocking mode.
  if (!data.empty() || count == 0) return;
  CheckDeviceClosed();
  if (GetLastError() == QV_No_Err && FBlockingIO && WaitReceiveEvent()) FReceiveBuffer->PeekAnsiString(data, count);
}

// Returns the next byte without removing it; blocking and error handling follow the same rules as
// DeviceRead.
bool TQV_BaseDevice::PeekChar(uint8_t& c) {
  if (FReceiveBuffer->PeekChar(c)) return true;
  CheckDeviceClosed();
  if (GetLastError() == QV_No_Err && FBlockingIO && WaitReceiveEvent()) return FReceiveBuffer->PeekChar(c);
  return false;
}

bool TQV_BaseDevice::IsSameDevice(const TQV_BaseDevice* other) const { return other == this; }

TQV_ErrorCode TQV_BaseDevice::SimulateDataLoss() { return QV_DLL_internalError; }

// The generation is raised under FSleepLock, so a WaitSleep that has just checked its predicate
// cannot miss the notify that follows.
void TQV_BaseDevice::Interrupt() {
  {
    std::lock_guard<std::mutex> lock(FSleepLock);
    ++FSleepGeneration;
  }
  FSleepWake.notify_all();
}

namespace {
// The operation this thread runs: its device and the interrupt generation it began with.
// In the static TLS block (initial-exec): a library loaded with dlopen otherwise gets a block
// allocated per thread, which outlives an unload in every thread that touched it and which the
// leak checker's walk over the threads at exit trips over.
[[gnu::tls_model("initial-exec")]] thread_local const void* tOperationDevice = nullptr;
// Holds the interrupt generation the outermost TOperationScope of this device recorded on this
// thread.
[[gnu::tls_model("initial-exec")]] thread_local uint64_t tOperationStart = 0;
// The device whose close this thread runs.
[[gnu::tls_model("initial-exec")]] thread_local const void* tClosingDevice = nullptr;
// The call with an error record of its own that this thread runs: its device and the record.
[[gnu::tls_model("initial-exec")]] thread_local const void* tCallDevice = nullptr;
// The record that the error setters write to while tCallDevice names the device they belong to.
[[gnu::tls_model("initial-exec")]] thread_local TQV_CallError* tCallError = nullptr;
}  // namespace

void TQV_BaseDevice::BeginClosing() {
  // Marked before the interrupt: an operation that read the generation before it moved on is
  // ended by the interrupt, one that reads it after sees the mark (TOperationScope reads the
  // generation first).
  FCloseBegun = true;
  Interrupt();
}

// Only one owner can have a registration at a time, and a new call replaces whatever an earlier
// owner had set.
void TQV_BaseDevice::SetQueuedAbove(const void* owner, TQueuedAbove take) {
  std::lock_guard lock(FQueuedAboveLock);
  FQueuedAboveOwner = owner;
  FQueuedAbove = std::move(take);
}

void TQV_BaseDevice::ForgetQueuedAbove(const void* owner) {
  std::lock_guard lock(FQueuedAboveLock);
  // An owner that has already been replaced cannot clear its successor's registration.
  if (FQueuedAboveOwner != owner) return;
  FQueuedAboveOwner = nullptr;
  FQueuedAbove = nullptr;
}

// The callback runs under FQueuedAboveLock, so it cannot race with a Set or Forget; without a
// registration the result is an empty list.
std::vector<std::string> TQV_BaseDevice::TakeQueuedAbove() {
  std::lock_guard lock(FQueuedAboveLock);
  return FQueuedAbove ? FQueuedAbove() : std::vector<std::string>{};
}

// The thread that runs this device's close (inside a TClosingScope) is not ended by it, so its own
// cleanup commands still go out.
bool TQV_BaseDevice::EndedByClose() const { return FCloseBegun.load() && tClosingDevice != this; }

// The previous value is saved and restored on exit, so scopes for different devices nest correctly
// on one thread.
TQV_BaseDevice::TClosingScope::TClosingScope(const TQV_BaseDevice& device) : FSaved(tClosingDevice) {
  tClosingDevice = &device;
}

TQV_BaseDevice::TClosingScope::~TClosingScope() { tClosingDevice = FSaved; }

TQV_BaseDevice::TCallErrorScope::TCallErrorScope(const TQV_BaseDevice& device, TQV_CallError& record)
    : FSavedDevice(tCallDevice), FSavedRecord(tCallError) {
  tCallDevice = &device;
  tCallError = &record;
}

// Detaches this device's per-call record for the scope's lifetime, so errors raised inside reach
// the device-wide fields again; for any other device the scope changes nothing except restoring on
// exit.
TQV_BaseDevice::TCallErrorScope::TCallErrorScope(const TQV_BaseDevice& device)
    : FSavedDevice(tCallDevice), FSavedRecord(tCallError) {
  if (tCallDevice != &device) return;
  tCallDevice = nullptr;
  tCallError = nullptr;
}

TQV_BaseDevice::TCallErrorScope::~TCallErrorScope() {
  tCallDevice = FSavedDevice;
  tCallError = FSavedRecord;
}

// Each error getter and setter below chooses between the per-call record and the shared fields
// through this method.
TQV_CallError* TQV_BaseDevice::OwnCallError() const { return tCallDevice == this ? tCallError : nullptr; }

// A nested scope for the same device keeps the outer start, so an interrupt seen anywhere in the
// call ends the whole call.
TQV_BaseDevice::TOperationScope::TOperationScope(const TQV_BaseDevice& device)
    : FSavedDevice(tOperationDevice), FSavedStart(tOperationStart) {
  if (tOperationDevice == &device) return;
  tOperationDevice = &device;
  // The device's generation is read before EndedByClose, matching the order BeginClosing relies
  // on. Flipping bit 63 gives a start that ordinary increments will not reach, so OperationStart
  // differs from the generation at once.
  const uint64_t generation = device.InterruptGeneration();
  // Begun after the close began: a start the generation never reaches, so ended at once.
  tOperationStart = device.EndedByClose() ? generation ^ (uint64_t{1} << 63) : generation;
}

TQV_BaseDevice::TOperationScope::~TOperationScope() {
  tOperationDevice = FSavedDevice;
  tOperationStart = FSavedStart;
}

bool TQV_BaseDevice::HasOperation() const { return tOperationDevice == this; }

// Without a running operation, the current generation is returned, so a comparison against it
// reports no interruption.
uint64_t TQV_BaseDevice::OperationStart() const {
  return tOperationDevice == this ? tOperationStart : InterruptGeneration();
}

// ===== writing and errors ==================================================================

bool TQV_BaseDevice::WriteNamingOwnError(const std::string& command, TQV_CallError& error) {
  // The caller's record is cleared first and then bound as this thread's error record, so whatever
  // DeviceWrite reports lands in it and not in the device-wide fields.
  error = TQV_CallError{};
  bool written;
  {
    // Begun before the lock: a command that waited behind another while the source was being
    // closed is not sent any more.
    const TOperationScope operation(*this);
    std::lock_guard<std::recursive_mutex> lock(FWriteLock);
    const TCallErrorScope own(*this, error);
    // The start differs from the generation when Interrupt ran after the operation began or when
    // the close had already begun before it; in both cases the command is refused rather than
    // sent.
    if (OperationStart() != InterruptGeneration()) {
      SetLastError(QV_WriteError, UnsentCommandsText({command}, "the connection is being closed"));
      LogError(FLoggerNo, "TQV_BaseDevice.WriteCommand: " + error.Text);
      written = false;
    } else {
      // DeviceWrite runs under the recursive FWriteLock, so writes from several threads do not
      // interleave, and a transport may write again from within this call.
      written = DeviceWrite(command);
    }
  }
  // The scopes have ended here, so SetLastErrorIfNone reaches the device-wide fields, or an
  // enclosing call's record, and keeps an error that is already there.
  if (written) {
    // What a transport found on the way of a command that still went out concerns the
    // connection, not the command: it stands for the fetch as it did before.
    if (error.Code != QV_No_Err) SetLastErrorIfNone(error.Code, error.Text);
    error = TQV_CallError{};
    return true;
  }
  return false;
}

// Fills the caller's record with a failure description even when the transport gave none. Example:
// a failed send of one command without a code yields QV_WriteError and a text like "Command 8512
// not sent".
bool TQV_BaseDevice::WriteCommand(const std::string& command, TQV_CallError& error) {
  if (WriteNamingOwnError(command, error)) return true;
  if (error.Code == QV_No_Err) {
    error.Code = QV_WriteError;
    error.Text = UnsentCommandsText({command}, {});
  }
  return false;
}

// A failure whose record carries a code is stored through SetCallError, so it reaches an enclosing
// call's record or the device-wide error.
bool TQV_BaseDevice::WriteCommand(const std::string& command) {
  TQV_CallError error;
  if (WriteNamingOwnError(command, error)) return true;
  if (error.Code != QV_No_Err) SetCallError(error);
  return false;
}

// Reads the per-call record's code when one is bound for this device on this thread, and the
// device-wide atomic otherwise.
TQV_ErrorCode TQV_BaseDevice::GetLastError() const {
  if (const TQV_CallError* own = OwnCallError()) return own->Code;
  return FLastError.load();
}

uint32_t TQV_BaseDevice::GetLastOSError() const {
  if (const TQV_CallError* own = OwnCallError()) return own->OSError;
  return FLastOSError.load();
}

// Updates only the OS code and leaves the error code and text as they are.
void TQV_BaseDevice::StoreLastOSError(uint32_t code) {
  if (TQV_CallError* own = OwnCallError()) {
    own->OSError = code;
    return;
  }
  FLastOSError = code;
}

std::string TQV_BaseDevice::GetLastErrorText() const {
  if (const TQV_CallError* own = OwnCallError()) return own->Text;
  std::lock_guard<std::mutex> lock(FErrorLock);
  return FLastErrorText;
}

// In the device-wide branch the text is written before the code, both under FErrorLock, so
// PeekLastError never pairs a new code with an old text.
void TQV_BaseDevice::SetLastError(TQV_ErrorCode code, std::string_view text) {
  if (TQV_CallError* own = OwnCallError()) {
    own->Code = code;
    own->Text.assign(text);
    return;
  }
  std::lock_guard<std::mutex> lock(FErrorLock);
  FLastErrorText.assign(text);
  FLastError = code;
}

// Copies code, text and OS code together as one unit, either into the bound per-call record or
// into the shared fields.
void TQV_BaseDevice::SetCallError(const TQV_CallError& error) {
  if (TQV_CallError* own = OwnCallError()) {
    *own = error;
    return;
  }
  std::lock_guard<std::mutex> lock(FErrorLock);
  FLastOSError = error.OSError;
  FLastErrorText = error.Text;
  FLastError = error.Code;
}

// The first error wins: it returns false and leaves everything unchanged when an error is already
// stored.
bool TQV_BaseDevice::SetLastErrorIfNone(TQV_ErrorCode code, std::string_view text) {
  if (TQV_CallError* own = OwnCallError()) {
    if (own->Code != QV_No_Err) return false;
    own->Code = code;
    own->Text.assign(text);
    return true;
  }
  std::lock_guard<std::mutex> lock(FErrorLock);
  if (FLastError != QV_No_Err) return false;
  FLastErrorText.assign(text);
  FLastError = code;
  return true;
}

void TQV_BaseDevice::SetLastErrorText(std::string_view text) {
  if (TQV_CallError* own = OwnCallError()) {
    own->Text.assign(text);
    return;
  }
  std::lock_guard<std::mutex> lock(FErrorLock);
  FLastErrorText.assign(text);
}

// Reads code and text as a matching pair without clearing them.
TQV_ErrorCode TQV_BaseDevice::PeekLastError(std::string& text) const {
  if (const TQV_CallError* own = OwnCallError()) {
    text = own->Text;
    return own->Code;
  }
  std::lock_guard<std::mutex> lock(FErrorLock);
  text = FLastErrorText;
  return FLastError;
}

// Moves the text out and resets code, text and OS code to their empty state, so a second call
// returns QV_No_Err with an empty text.
TQV_ErrorCode TQV_BaseDevice::TakeLastError(std::string& text) {
  if (TQV_CallError* own = OwnCallError()) {
    const TQV_ErrorCode code = own->Code;
    text = std::move(own->Text);
    *own = TQV_CallError{};
    return code;
  }
  TQV_ErrorCode code;
  {
    std::lock_guard<std::mutex> lock(FErrorLock);
    code = FLastError;
    text = std::move(FLastErrorText);
    FLastErrorText.clear();
    FLastError = QV_No_Err;
    FLastOSError = 0;
  }
  // ErrorCleared is a hook for subclasses; it runs outside FErrorLock and only in the device-wide
  // case.
  ErrorCleared();
  return code;
}

// Builds the text as message, the OS code in brackets and the OS text, e.g. "open failed: (2)=No
// such file or directory" for errno 2.
void TQV_BaseDevice::SetSystemError(uint32_t code, std::string_view message, std::string_view osText,
                                    TQV_ErrorCode as) {
  std::string text = std::string(message) + ": (" + Dec(code) + ")=" + std::string(osText);
  SetCallError(TQV_CallError{as, std::move(text), code});
}

void TQV_BaseDevice::SetOSError(uint32_t code, std::string_view message, TQV_ErrorCode as) {
  char buffer[256];
  // Uses the GNU form of strerror_r, which returns a pointer to the text; that text may lie in
  // buffer or in a static string.
  const char* text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
  SetSystemError(code, message, text, as);
}

// ===== waiting =============================================================================

bool TQV_BaseDevice::WaitReceiveEvent() {
  // FClosing is checked both before and after the wait, so a close during the wait makes the
  // result false even when the event was signalled.
  if (FClosing || FReceiveEvent == nullptr) return false;
  const TWaitResult result = FReceiveEvent->WaitFor(FReadTimeoutMs.load());
  if (FClosing) return false;
  switch (result) {
    case wrSignaled: return true;
    case wrTimeout: return false;
    case wrAbandoned:
      Log(FLoggerNo, "TQV_BaseDevice.WaitReceiveEvent: Event Abandoned");
      return false;
    // Any other wait result is treated as a system failure; errno is recorded as the device's OS
    // error and the error is logged prominently.
    default:
      SetOSError(static_cast<uint32_t>(errno), "WaitReceiveEvent: WaitEvent failed");
      LogError(FLoggerNo, "###################   " + GetLastErrorText() + "  #####################");
      return false;
  }
}

// Sleeps for up to ms milliseconds. Interrupt ends the sleep early by raising the generation, and
// so does a close begun by another thread.
void TQV_BaseDevice::WaitSleep(uint32_t ms) {
  {
    std::unique_lock<std::mutex> lock(FSleepLock);
    const uint64_t generation = FSleepGeneration.load();
    // The predicate also guards against spurious wakeups; the generation is read under the same
    // lock that Interrupt takes, so an interrupt cannot slip in between.
    FSleepWake.wait_for(lock, std::chrono::milliseconds(ms),
                        [&] { return FSleepGeneration.load() != generation || EndedByClose(); });
  }
  Log(FLoggerNo, "TQV_BaseDevice.WaitSleep(" + Dec(ms) + ") finished");
}

// ===== ring state ==========================================================================

uint32_t TQV_BaseDevice::GetBufferAmount() const { return FReceiveBuffer->GetAmount(); }

// A device counts as connected while its port is open and also afterwards, as long as unread
// received bytes remain.
bool TQV_BaseDevice::IsConnected() const { return FPortIsOpened || FReceiveBuffer->GetAmount() > 0; }

// Returns the receive ring's buffer-cleared flag through its Take call.
bool TQV_BaseDevice::IsBufferCleared() { return FReceiveBuffer->TakeBufferCleared(); }

// Drains the tools ring in pieces of at most 255 bytes, the limit of the uint8_t count. Example:
// 600 bytes are read as 255, 255 and 90; an empty piece stops the loop early.
void TQV_BaseDevice::GetToolsData(std::string& data) {
  data.clear();
  uint32_t n = FToolsBuffer->GetAmount();
  std::string part;
  while (n > 0) {
    ToolsRead(part, static_cast<uint8_t>(std::min<uint32_t>(n, 255)));
    if (part.empty()) break;
    data += part;
    // The subtraction is clamped, so a piece longer than expected cannot make the unsigned counter
    // wrap around.
    n -= std::min<uint32_t>(n, static_cast<uint32_t>(part.size()));
  }
}

// ===== statistics ==========================================================================

void TQV_BaseDevice::UpdateBufferStatistics(uint32_t n) {
  std::lock_guard<std::mutex> lock(FStatsLock);
  FStatistics->TotalBytes += n;
}

void TQV_BaseDevice::AddReSync() {
  uint32_t count;
  {
    std::lock_guard<std::mutex> lock(FStatsLock);
    FStatistics->AddReSync();
    count = FStatistics->ReSyncCount;
  }
  LogError(FLoggerNo, "TQV_BaseDevice.AddReSync, Count=" + Dec(count));
}

void TQV_BaseDevice::AddTransmitBufferOverflow() {
  int32_t count;
  {
    std::lock_guard<std::mutex> lock(FStatsLock);
    FStatistics->TransmitLevel.AddOverflow();
    count = FStatistics->TransmitLevel.OverflowCount;
  }
  LogError(FLoggerNo, "TQV_BaseDevice.AddTransmitBufferOverflow, Count=" + Dec(count));
}

// Only the first known start time is kept; -1 marks that none has been set yet, so later calls
// change nothing and log nothing.
void TQV_BaseDevice::UpdateRunningSince(int64_t ms) {
  {
    std::lock_guard<std::mutex> lock(FStatsLock);
    if (FStatistics->RunningSinceMs != -1) return;
    FStatistics->SetRunningSince(ms);
  }
  Log(FLoggerNo, "TQV_BaseDevice.UpdateRunningSince, ms=" + Dec(ms));
}

uint32_t TQV_BaseDevice::GetTransmitBufferAmount() const {
  std::lock_guard<std::mutex> lock(FStatsLock);
  return FStatistics->TransmitLevel.Current;
}

// The statistics are copied under FStatsLock; the receive fill level is read afterwards from the
// ring itself, outside the lock.
TQV_Statistics TQV_BaseDevice::GetStatistics() const {
  TQV_Statistics copy;
  {
    std::lock_guard<std::mutex> lock(FStatsLock);
    copy = *FStatistics;
  }
  copy.ReceiveLevel = FReceiveBuffer->GetFillLevel();
  return copy;
}

// ===== modes ===============================================================================

void TQV_BaseDevice::ContextTool(bool flag) {
  // Switching the tools mode reopens the connection. The port is closed, the mode and repeat
  // address are changed, and the port is opened again only if it was open before; the open's error
  // text is discarded.
  if (flag == FToolsMode) return;
  Log(FLoggerNo, std::string("TQV_BaseDevice.ContextTool: old=") + BoolText(FToolsMode) + ", new=" + BoolText(flag));
  const bool wasOpen = FPortIsOpened;
  // For a remote device the close is marked as forced before ClosePort runs.
  if (IsRemoteDevice()) FForcedClose = true;
  ClosePort();
  FToolsMode = flag;
  FRepeatAddress = 0;
  if (wasOpen) {
    std::string ignored;
    OpenPort(ignored);
  }
}

// On a switch between real and demo data, the receive ring is emptied so that data of the two
// kinds do not mix.
void TQV_BaseDevice::SetDemoData(bool flag) {
  if (flag != FDemoData) {
    Log(FLoggerNo, "TQV_BaseDevice.SetDemoData: Wechsel reale Daten - Demodaten, l\xF6sche Empfangspuffer");
    FReceiveBuffer->Clear();
  }
  FDemoData = flag;
}

// Logs only when the kind changes; the new kind is stored in every case.
void TQV_BaseDevice::SetCmdResponse(TQV_CommandKind kind) {
  if (FCmdResponse.load() != kind) Log(FLoggerNo, "TQV_BaseDevice.SetCmdResponse " + GetCommandKindName(kind));
  FCmdResponse = kind;
}

// Returns the name from "COM" onwards, e.g. a name ending in "COM7" gives "COM7"; a name without
// "COM" gives an empty string.
std::string TQV_BaseDevice::GetComPortName() const {
  const std::string name = GetPortName();
  const auto pos = name.find("COM");
  return pos == std::string::npos ? std::string() : name.substr(pos);
}

std::string TQV_BaseDevice::GetPortName() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FPortName;
}

void TQV_BaseDevice::SetPortName(std::string name) {
  std::lock_guard<std::mutex> lock(FStateLock);
  FPortName = std::move(name);
}

// ===== binary recording ====================================================================

bool TQV_BaseDevice::SaveBinaryData(const std::string& fileName) {
  // Recording is allowed for kinds whose numeric value is at most 3 and for QV_CAN_Tavik; other
  // kinds return false without touching any file.
  const auto kind = GetDeviceKind();
  if (static_cast<uint8_t>(kind) > 3 && kind != TQV_DeviceKind::QV_CAN_Tavik) return false;
  std::lock_guard<std::mutex> lock(FRecordLock);
  // A running recording is closed first, so a failed open afterwards leaves the device with no
  // recording at all.
  if (FRecording != nullptr) {
    std::fclose(FRecording);
    FRecording = nullptr;
  }
  int error = 0;
  TFileHandle file = PlatformOpenForWrite(fileName, TCreateMode::OpenOrCreate, &error);
  // Two recordings into one file would interleave their streams.
  if (file.IsOpen() && !file.TryLockExclusive()) {
    const int err = errno;
    throw std::runtime_error("Cannot open file \"" + fileName + "\". " + std::strerror(err));
  }
  // The descriptor is opened as a stream in append mode, so a new recording adds to an existing
  // file instead of overwriting it.
  std::FILE* f = file.IsOpen() ? ::fdopen(file.Fd(), "ab") : nullptr;
  if (f == nullptr) {
    if (file.IsOpen()) error = errno;
    throw std::runtime_error("Cannot open file \"" + fileName + "\". " + PlatformOpenErrorText(error));
  }
  (void)file.Release();  // the stream owns it now
  FRecording = f;
  // The search is case-sensitive: only file names containing "Raw" switch raw saving on.
  const bool raw = fileName.find("Raw") != std::string::npos;
  FSaveRawData = raw;
  Log(FLoggerNo, "TQV_BaseDevice.SaveBinaryData to " + fileName + ", SaveRawData=" + BoolText(raw));
  return true;
}

// Returns false when no recording was running.
bool TQV_BaseDevice::StopSaveBinaryData() {
  std::lock_guard<std::mutex> lock(FRecordLock);
  if (FRecording == nullptr) return false;
  Log(FLoggerNo, "TQV_BaseDevice.StopSaveBinaryData");
  std::fclose(FRecording);
  FRecording = nullptr;
  return true;
}

void TQV_BaseDevice::WriteBinaryData(const void* data, size_t length) {
  std::lock_guard<std::mutex> lock(FRecordLock);
  if (FRecording == nullptr || length == 0) return;
  // Each chunk is flushed at once, so the file stays complete up to the last chunk written; a
  // failure is only logged and the recording continues.
  if (std::fwrite(data, 1, length, FRecording) != length || std::fflush(FRecording) != 0)
    LogError(FLoggerNo, "TQV_BaseDevice.WriteBinaryData failed: " + std::string(std::strerror(errno)));
}

bool TQV_BaseDevice::IsRecording() const {
  std::lock_guard<std::mutex> lock(FRecordLock);
  return FRecording != nullptr;
}

// For the login command only its two leading bytes appear in hex, which keeps the password out of
// logs and error texts.
std::string TQV_BaseDevice::CommandToLogText(std::string_view command) {
  if (IsLoginCommand(command)) return StrToHex(command.substr(0, 2));
  return StrToHex(command);
}

// Lists as many commands in hex as fit within ReportDataSize together with the tail. Example with
// three commands where two fit: "Commands 0301, 0302 and 1 more (3 in all) not sent"; if none fit:
// "3 commands not sent".
std::string TQV_BaseDevice::UnsentCommandsText(const std::vector<std::string>& commands, std::string_view why) {
  const std::string tail = why.empty() ? std::string(" not sent") : " not sent: " + std::string(why);
  const size_t n = commands.size();
  std::string list;
  size_t named = 0;
  for (const auto& cmd : commands) {
    const std::string one = CommandToLogText(cmd);
    // Room kept for the count of those left out, whatever their number.
    const size_t rest = named + 1 < n ? std::string(" and  more ( in all)").size() + 2 * std::to_string(n).size() : 0;
    const size_t length = std::string("Commands ").size() + list.size() + (named ? 2 : 0) + one.size() + rest + tail.size();
    if (length > static_cast<size_t>(ReportDataSize)) break;
    list += (named ? ", " : "") + one;
    ++named;
  }
  // A single command that fits is named in the singular, e.g. "Command 0301 not sent: the
  // connection is being closed".
  if (n == 1 && named == 1) return "Command " + list + tail;
  if (named == n) return "Commands " + list + tail;
  const std::string count = std::to_string(n);
  if (named == 0) return count + (n == 1 ? " command" : " commands") + tail;
  return "Commands " + list + " and " + std::to_string(n - named) + " more (" + count + " in all)" + tail;
}

// ===== identity ============================================================================

void TQV_BaseDevice::SetFirmwareVersionNumber(int32_t n) {
  // The firmware number is exchanged atomically, and only a real change is logged.
  const int32_t old = FFirmwareVersion.exchange(n);
  if (old != n) Log(FLoggerNo, "TQV_BaseDevice.SetFirmwareVersionNumber old=" + Dec(old) + ", new=" + Dec(n));
  // For an ESP peer the flag follows the firmware number: 114 and above give 1, while 113 and
  // below give 0.
  if (GetPeerType() == TQV_PeerType::ESP) FFlagVersion = n > 113 ? 1 : 0;
  // The result is not needed here; the call copies the new values into this device's device-info
  // entry.
  GetDeviceInfo();
}

void TQV_BaseDevice::SetESPFirmwareVersion(int32_t major, int32_t minor) {
  std::lock_guard<std::mutex> lock(FStateLock);
  const int32_t oldMajor = FESPFirmwareMajor, oldMinor = FESPFirmwareMinor;
  if (major != oldMajor && minor != oldMinor) {
    Log(FLoggerNo, "TQV_BaseDevice.SetESPFirmwareVersion old=" + Dec(oldMajor) + "." + Dec(oldMinor) +
                       " new=" + Dec(major) + "." + Dec(minor));
    FESPFirmwareMajor = major;
    FESPFirmwareMinor = minor;
  }
}

// Decides the FPGA vendor in a fixed order: first from the peer type and firmware number, and
// otherwise from the version text, whose first six characters are read as two-digit year, month
// and day.
void TQV_BaseDevice::SetFFPGAVersion(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    // A repeated text is ignored only when its vendor is already known; otherwise the vendor is
    // decided again.
    if (text == FFPGAVersion && FFPGAVendor.load() != TQV_FPGAVendor::unknown) return;
    FFPGAVersion = text;
  }
  FFPGAVendor = TQV_FPGAVendor::unknown;
  const auto peer = GetPeerType();
  const int32_t firmware = FFirmwareVersion;
  // Example: a Coldfire peer with firmware 72 gives Altera and an ESP peer with firmware 123 gives
  // MicroSemi, both without looking at the text; with firmware 0 the text alone decides.
  if (firmware > 0) {
    TQV_FPGAVendor vendor = TQV_FPGAVendor::unknown;
    if (peer == TQV_PeerType::Coldfire && firmware < 73) vendor = TQV_FPGAVendor::Altera;
    if (peer == TQV_PeerType::ESP && firmware < 124) vendor = TQV_FPGAVendor::MicroSemi;
    if (vendor != TQV_FPGAVendor::unknown) {
      FFPGAVendor = vendor;
      Log(FLoggerNo, "TQV_BaseDevice.SetFFPGAVersion: Peer=" + GetPeerTypeName(peer) + " Firmware=" + Dec(firmware) +
                         " FPGATpe=" + GetFPGAVendorName(vendor));
      return;
    }
  }
  if (text.empty()) {
    LogError(FLoggerNo, "TQV_BaseDevice.SetFFPGAVersion: empty string");
    return;
  }
  // This exact text marks the vendor as cleared, and nothing further is parsed.
  if (text == "FFFFFF.FF") {
    FFPGAVendor = TQV_FPGAVendor::cleared;
    LogError(FLoggerNo, "TQV_BaseDevice.SetFFPGAVersion: empty FPGA");
    return;
  }
  Log(FLoggerNo, "TQV_BaseDevice.SetFFPGAVersion: " + text);
  // Each of the first three digit pairs must parse as a number; the characters after the sixth are
  // not checked.
  int64_t yy = 0, mm = 0, dd = 0;
  if (text.size() < 6 || !TryStrToInt64(std::string_view(text).substr(0, 2), yy) ||
      !TryStrToInt64(std::string_view(text).substr(2, 2), mm) || !TryStrToInt64(std::string_view(text).substr(4, 2), dd)) {
    LogError(FLoggerNo, "TQV_BaseDevice.SetFFPGAVersion: illegal FPGA version " + text);
    return;
  }
  const int year = CurrentYear();
  // The two-digit year is read as 2000 plus yy and must not lie after the current UTC year.
  if (2000 + yy > year) {
    LogError(FLoggerNo, "TQV_BaseDevice.SetFFPGAVersion: illegal FPGA year " + text + ", CurrentYear=" + Dec(year));
    return;
  }
  if (mm < 1 || mm > 12) {
    LogError(FLoggerNo, "TQV_BaseDevice.SetFFPGAVersion: illegal FPGA month " + text);
    return;
  }
  if (dd < 1 || dd > 31) {
    LogError(FLoggerNo, "TQV_BaseDevice.SetFFPGAVersion: illegal FPGA day " + text);
    return;
  }
  // Only a Coldfire peer with a year below 22 gets a vendor from the text; every other valid text
  // leaves the vendor unknown and logs that.
  if (peer == TQV_PeerType::Coldfire && yy < 22) FFPGAVendor = TQV_FPGAVendor::Altera;
  if (FFPGAVendor.load() != TQV_FPGAVendor::unknown)
    Log(FLoggerNo, "TQV_BaseDevice.SetFFPGAVersion: FPGA type=" + GetFPGAVendorName(FFPGAVendor.load()));
  else
    Log(FLoggerNo, "TQV_BaseDevice.SetFFPGAVersion: FPGA kann nicht bestimmt werden");
}

void TQV_BaseDevice::SetHardFeature(uint16_t w) {
  const uint16_t old = FHardFeature.exchange(w);
  if (old != w) Log(FLoggerNo, "TQV_BaseDevice.SetHardFeature old=" + IntToHex(old, 4) + ", new=" + IntToHex(w, 4));
  GetDeviceInfo();
}

void TQV_BaseDevice::SetHardFeature32(uint32_t w) {
  const uint32_t old = FHardFeature32.exchange(w);
  if (old != w) Log(FLoggerNo, "TQV_BaseDevice.SetHardFeature32 old=" + IntToHex(old, 8) + ", new=" + IntToHex(w, 8));
  // The low 16 bits also become FHardFeature, e.g. 0x00014002 stores 0x4002, so code that reads
  // only the 16-bit value stays in step.
  const uint16_t low = static_cast<uint16_t>(w & 0xFFFF);
  const uint16_t oldLow = FHardFeature.exchange(low);
  if (oldLow != low)
    Log(FLoggerNo, "TQV_BaseDevice.SetHardFeature32 -> HardFeature old=" + IntToHex(oldLow, 4) + ", new=" + IntToHex(low, 4));
  GetDeviceInfo();
}

void TQV_BaseDevice::SetIsGPL() {
  Log(FLoggerNo, "TQV_BaseDevice.SetIsGPL");
  FIsGPL = true;
  GetDeviceInfo();
}

void TQV_BaseDevice::SetSerialNumberValue(int32_t v) {
  const int32_t old = FSerialNumberValue.exchange(v);
  if (old != v)
    Log(FLoggerNo, "TQV_BaseDevice.SetSerialNumberValue old=" + IntToHex(static_cast<uint32_t>(old), 8) +
                       ", new=" + IntToHex(static_cast<uint32_t>(v), 8));
  FSerialNumberKnown = true;
}

// Only 1 to 4 are valid user numbers; any other value, 0 included, is stored as 255.
void TQV_BaseDevice::SetUserID(int n) { FUserID = (n >= 1 && n <= 4) ? static_cast<uint8_t>(n) : 255; }

void TQV_BaseDevice::SetCFUserID(uint8_t n) {
  const uint8_t old = FCFUserID.exchange(n);
  Log(FLoggerNo, "TQV_BaseDevice.SetCFUserID old=" + Dec(old) + ", new=" + Dec(n));
}

// Sets the start state once, from the first chunk that holds the three marker bytes followed by
// four stamp bytes; after that the state is no longer unknown and every further call returns at
// once.
void TQV_BaseDevice::CheckTimeStampBytes(std::string_view data) {
  if (FDeviceStartState.load() != TQV_DeviceStartState::unknown) return;
  static constexpr char kFrame[] = {'\x08', '\x70', '\x16'};
  const auto pos = data.find(std::string_view(kFrame, 3));
  // A marker too close to the end of the chunk, without four bytes after it, is skipped and the
  // chunk leaves the state unknown.
  if (pos == std::string_view::npos || pos + 3 + 4 > data.size()) return;
  const std::string_view stamp = data.substr(pos + 3, 4);
  Log(FLoggerNo, "TQV_BaseDevice.CheckTimeStampBytes Timestamp found " + StrToHex(stamp));
  // Only the exact stamp 00 00 00 01 counts as a cold start; any other four bytes mean a warm
  // start.
  const bool cold = stamp == std::string_view("\x00\x00\x00\x01", 4);
  SetDeviceStartState(cold ? TQV_DeviceStartState::ColdStart : TQV_DeviceStartState::WarmStart);
}

void TQV_BaseDevice::SetPeerType(TQV_PeerType p) {
  const auto kind = GetDeviceKind();
  // Only file-based kinds take a peer type from outside; for every other kind the call does
  // nothing and logs nothing.
  if (kind != TQV_DeviceKind::QV_BinFile && kind != TQV_DeviceKind::QV_TxtFile) return;
  Log(FLoggerNo, "TQV_BaseDevice.SetPeerType " + GetPeerTypeName(p));
  FPeerType = p;
}

void TQV_BaseDevice::SetZRAReportHeader(uint16_t w) {
  const uint16_t old = FZRAReportHeader.exchange(w);
  if (old != w) Log(FLoggerNo, "TQV_BaseDevice.SetZRAReportHeader: old=" + IntToHex(old, 4) + " new=" + IntToHex(w, 4));
}

void TQV_BaseDevice::SetLastCommand(const std::string& cmd) {
  bool changed;
  bool secret = false;
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    changed = cmd != FLastCommand;
    // A serial ColdFire link sends a command one byte at a time: the password bytes that follow
    // 0x85 0x12 must not show up in the log one by one either.
    if (cmd.size() == 1) {
      // Counts down the eight single-byte commands that follow the 0x12 of a login and marks each
      // as secret; any longer command ends the count.
      if (FSecretBytesLeft > 0) {
        --FSecretBytesLeft;
        secret = true;
      } else if (Byte(cmd, 0) == 0x12 && FLastCommand.size() == 1 && Byte(FLastCommand, 0) == 0x85) {
        FSecretBytesLeft = 8;
      }
    } else {
      FSecretBytesLeft = 0;
    }
    FLastCommand = cmd;
  }
  if (changed && IsLogOpen(FLoggerNo))
    Log(FLoggerNo, "TQV_BaseDevice.SetLastCommand " + (secret ? std::string("**") : CommandToLogText(cmd)));
  FLastCommandTick = NowTick();
  // A block-read command (0x85 'E' 'b' n) stores n as the last block read; any other command
  // stores 255.
  const bool blockRead = cmd.size() >= 4 && Byte(cmd, 0) == 0x85 && cmd[1] == 'E' && cmd[2] == 'b';
  FLastReadBlock = blockRead ? Byte(cmd, 3) : 255;
}

std::string TQV_BaseDevice::GetLastCommand() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FLastCommand;
}

std::string TQV_BaseDevice::GetConnectedUsers() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FConnectedUsers;
}

std::string TQV_BaseDevice::GetFPGAVersion() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FFPGAVersion;
}

// Expects exactly four 4-byte big-endian slots; an answer of any other length clears the stored
// text and logs the answer in hex.
void TQV_BaseDevice::SetUserConnected(std::string_view answer) {
  if (answer.size() != 16) {
    LogError(FLoggerNo, "TQV_BaseDevice.SetUserConnected invalid string " + StrToHex(answer));
    std::lock_guard<std::mutex> lock(FStateLock);
    FConnectedUsers.clear();
    return;
  }
  std::string text = "Connected: ";
  for (size_t slot = 0; slot < 4; ++slot) {
    const auto* p = reinterpret_cast<const uint8_t*>(answer.data()) + 4 * slot;
    // Values 0, 2, 3 and 4 have fixed labels; any other value is shown as the IPv4 address formed
    // by the slot's four bytes.
    switch (LoadBE32(p)) {
      case 0: text += "---     "; break;
      case 2: text += "USB     "; break;
      case 3: text += "CAN     "; break;
      case 4: text += "Serial     "; break;
      default: text += BytesToIPv4Str(answer.substr(4 * slot, 4)) + "     "; break;
    }
  }
  Log(FLoggerNo, "TQV_BaseDevice.SetUserConnected " + text);
  std::lock_guard<std::mutex> lock(FStateLock);
  FConnectedUsers = std::move(text);
}

namespace {

// The address stands in the text as a whole: 10.0.0.1 is not in "10.0.0.12:5000".
bool ContainsWholeAddress(std::string_view text, std::string_view address) {
  auto partOfAddress = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
  // Every occurrence is tested, each search resuming one character after the previous hit, so a
  // partial match earlier in the text does not hide a whole one later.
  for (size_t at = text.find(address); at != std::string_view::npos; at = text.find(address, at + 1)) {
    const size_t end = at + address.size();
    if ((at == 0 || !partOfAddress(text[at - 1])) && (end == text.size() || !partOfAddress(text[end]))) return true;
  }
  return false;
}

}  // namespace

void TQV_BaseDevice::ConnectedUsersToText(std::string& text, std::string_view answer,
                                          std::string_view ownAddresses) const {
  text.clear();
  const bool esp = GetPeerType() == TQV_PeerType::ESP;
  for (size_t slot = 0; slot < 4; ++slot) {
    std::string item;
    // A slot beyond the end of a short answer stays empty but is still listed with its number.
    if (4 * slot + 4 <= answer.size()) {
      const auto* p = reinterpret_cast<const uint8_t*>(answer.data()) + 4 * slot;
      // ESP peers send the slots little-endian and others big-endian; storing the value big-endian
      // afterwards puts the address bytes back in order for both.
      const uint32_t value = esp ? LoadLE32(p) : LoadBE32(p);
      const auto kind = GetDeviceKind();
      switch (value) {
        case 0: item = "---"; break;
        case 2: item = std::string("usb") + (IsUsbDevice() ? " (me)" : ""); break;
        case 3: item = std::string("can") + (kind == TQV_DeviceKind::QV_CAN_Tavik ? " (me)" : ""); break;
        case 4: item = std::string("serial") + (IsSerialDevice() ? " (me)" : ""); break;
        default: {
          // The slot holds the address in the instrument's byte order.
          uint8_t be[4];
          StoreBE32(be, value);
          item = BytesToIPv4Str(std::string_view(reinterpret_cast<const char*>(be), 4));
          if (ContainsWholeAddress(ownAddresses, item)) item += " (me)";
        }
      }
    }
    text += "  " + Dec(static_cast<int64_t>(slot + 1)) + ": " + item;
  }
}

// Finds or creates the shared entry for this device's serial number and copies peer type, hardware
// feature, GPL flag and firmware number into it.
TQV_DeviceInfo* TQV_BaseDevice::GetDeviceInfo() {
  const int32_t serial = FSerialNumberValue.load();
  // -1 means the serial number is not known yet, so no entry is created and null is returned.
  if (serial == -1) return nullptr;
  TQV_DeviceInfoList* list = DeviceInfoList();
  if (list == nullptr) return nullptr;
  TQV_DeviceInfo* info = list->FindBySerialNumber(serial);
  if (info == nullptr) {
    Log(FLoggerNo, "TQV_BaseDevice.GetDeviceInfo create");
    // Find and add in one step under the list's lock: two threads must not add the serial twice.
    info = list->FindOrAdd(serial);
    if (info == nullptr) return nullptr;
  }
  const auto peer = GetPeerType();
  info->SetPeerType(peer);
  // A Coldfire peer passes its 16-bit feature word, every other peer the 32-bit one.
  info->SetHardFeature(peer == TQV_PeerType::Coldfire ? FHardFeature.load() : FHardFeature32.load());
  info->SetIsGPL(FIsGPL);
  // A USB device with an ESP peer stores its firmware number in the U2 field; all other
  // combinations use the main firmware field.
  if (IsUsbDevice() && peer == TQV_PeerType::ESP)
    info->SetFirmwareVersionU2(FFirmwareVersion);
  else
    info->SetFirmwareVersion(FFirmwareVersion);
  return info;
}

// Zero and negative factors are rejected and logged, so the stored factor stays positive for the
// calibration scaling below.
void TQV_BaseDevice::SetCalibFactorFloatToInt(int32_t value) {
  if (value <= 0) {
    LogError(FLoggerNo, "TQV_BaseDevice.SetCalibFactorFloatToInt invalid " + Dec(value));
    return;
  }
  const int32_t old = FCalibFactorFloatToInt.exchange(value);
  if (old != value) Log(FLoggerNo, "TQV_BaseDevice.SetCalibFactorFloatToInt old=" + Dec(old) + ", new=" + Dec(value));
}

bool TQV_BaseDevice::IsModeChangeCommand(std::string_view cmd) {
  if (cmd.size() != 1) return false;
  // Bit 7 is ignored, so 0xA1 is checked as 0x21 and counts as a mode change; only single-byte
  // commands qualify.
  const uint8_t b = Byte(cmd, 0) & 0x7F;
  return b == 0x0A || (b >= 0x20 && b <= 0x2F) || (b >= 0x40 && b <= 0x5F);
}

bool TQV_BaseDevice::IsChannelCommand(std::string_view cmd) {
  if (cmd.empty()) return false;
  const uint8_t b = Byte(cmd, 0) & 0x7F;
  // A single byte from 0x30 to 0x3B counts, as does a two-byte command whose first byte is 0x3F,
  // again with bit 7 ignored.
  if (cmd.size() == 1) return b >= 0x30 && b <= 0x3B;
  return cmd.size() == 2 && b == 0x3F;
}

bool TQV_BaseDevice::IsNVSCommand(std::string_view cmd) {
  // 0x85 with bit 7 ignored is 0x05.
  return cmd.size() >= 2 && (Byte(cmd, 0) & 0x7F) == 0x05 && (cmd[1] == 'E' || cmd[1] == 'G');
}

// ===== calibration =========================================================================

void TQV_BaseDevice::ResetLPWReadState() {
  // A last slice of -1 marks that no LPW read is running; RunningLPWRead and ReadLPWData both rely
  // on that mark.
  FLPWReadCount = 0;
  FLastLPWSlice = -1;
  FLPWRequester = nullptr;
}

// Ends the running read only if it belongs to this requester, so a requester that goes away cannot
// cancel a read started by another.
void TQV_BaseDevice::ForgetLPWRequester(const TQV_ReportDevice* requester) {
  std::lock_guard<std::recursive_mutex> lock(FCalibLock);
  if (FLPWRequester == requester) ResetLPWReadState();
}

// Reads the two values without FCalibLock, one after the other; the result is true while a read
// runs.
bool TQV_BaseDevice::RunningLPWRead(int32_t& slice, uint64_t& askedAt) const {
  slice = FLastLPWSlice.load();
  askedAt = FLPWAskedAt.load();
  return slice != -1;
}

void TQV_BaseDevice::AbandonLPWRead() {
  std::lock_guard<std::recursive_mutex> lock(FCalibLock);
  ResetLPWReadState();
}

// Refreshes the ask time only while a read runs, so the time reflects when the request actually
// went out.
void TQV_BaseDevice::LPWRequestWritten() {
  if (FLastLPWSlice.load() != -1) FLPWAskedAt = NowTick();
}

int32_t TQV_BaseDevice::GetLPWReadCount() const {
  std::lock_guard<std::recursive_mutex> lock(FCalibLock);
  return FLPWReadCount;
}

int32_t TQV_BaseDevice::GetLastLPWSlice() const {
  std::lock_guard<std::recursive_mutex> lock(FCalibLock);
  return FLastLPWSlice;
}

std::string TQV_BaseDevice::GetFlashData() const {
  std::lock_guard<std::recursive_mutex> lock(FCalibLock);
  return FFlashData;
}

int32_t TQV_BaseDevice::GetFlashStatus() const {
  std::lock_guard<std::recursive_mutex> lock(FCalibLock);
  return FFlashStatus;
}

// Asks for the slice after FLPWReadCount, from 1 to 4. Check7902Report calls this again after each
// slice arrives, until slice 4 completes the table.
bool TQV_BaseDevice::ReadLPWData(TQV_ReportDevice& requester) {
  std::lock_guard<std::recursive_mutex> lock(FCalibLock);
  FLPWRequester = &requester;
  // A read that runs asks for its next slice (or the same one again): that goes ahead of what
  // was held meanwhile, so that no write falls between the slices.
  const bool next = FLastLPWSlice != -1;
  const int32_t n = FLPWReadCount;
  Log(FLoggerNo, "TQV_BaseDevice.ReadLPWData: LPWReadCount=" + Dec(n));
  // A count outside 0 to 3 would ask for a slice that does not exist, so the read is ended
  // instead.
  if (n > 3 || n < 0) {
    LogError(FLoggerNo, "TQV_BaseDevice.ReadLPWData failed: invalid LPWReadCount=" + Dec(n));
    ResetLPWReadState();
    return false;
  }
  const uint8_t slice = static_cast<uint8_t>(n + 1);
  std::string cmd = LPWReadCommand(slice);
  // Asking again for the slice already asked for is a repeat; the Coldfire hold on the next
  // command (GetDelayNextCmdMs returning 1) is lifted so that the repeat can go out.
  if (n == FLastLPWSlice) {
    LogError(FLoggerNo, "TQV_BaseDevice.ReadLPWData repeat LPWReadCount=" + Dec(n));
    if (GetDelayNextCmdMs() == 1) SetDelayNextCmdMs(0);
  }
  FLPWAskedAt = NowTick();
  FLastLPWSlice = n;
  // The lambda lets the request be built again later from the slice number alone; the read counts
  // as started only when SendLPWRequest returns QV_No_Err.
  return requester.SendLPWRequest(cmd, slice, next,
                                  [this, slice] { return std::vector<std::string>{LPWReadCommand(slice)}; }) ==
         QV_No_Err;
}

// ESP peers use a four-byte command ending in the slice number, and other peers a two-byte
// command.
std::string TQV_BaseDevice::LPWReadCommand(uint8_t slice) const {
  return GetPeerType() == TQV_PeerType::ESP ? ByteToBinaryCommand({0x85, 'E', 'b', slice})
                                            : ByteToBinaryCommand({0x03, slice});
}

// Handles an answer to an LPW read (report code 0x7902) by its first byte. 0xFF means an empty or
// unready flash, 1 to 4 is a slice of the table, and anything else is shown as hex words unless
// all bytes after the first are zero. result is filled only when a table is complete or a hex
// listing is made.
void TQV_BaseDevice::Check7902Report(std::string& result, std::string_view answer) {
  std::lock_guard<std::recursive_mutex> lock(FCalibLock);
  Log(FLoggerNo, "TQV_BaseDevice.Check7902Report " + StrToHex(answer));
  TLPWSettings& table = *FLPWSettings;
  SetLPWFormatSettings(table, GetFormatSettings());
  result.clear();
  // Completes the table: computes the factors, formats the result, ends the read and logs the
  // outcome.
  const auto finishTable = [&](const char* what) {
    CalcLPWFactors(table);
    result = "7902; " + LPWSettingsToStr(table);
    ResetLPWReadState();
    Log(FLoggerNo, std::string("TQV_BaseDevice.Check7902Report ") + what + "Result=" + result);
  };
  if (answer.empty()) return;
  const uint8_t b = Byte(answer, 0);
  if (b == 0xFF) {
    // With feature bit 0x4000 set, a 0xFF answer means the same slice is asked for again, and
    // AnswerReceived clears the delay first so that the repeat is not held back.
    if (FHardFeature.load() & 0x4000) {
      if (FLPWRequester != nullptr) {
        LogError(FLoggerNo, "TQV_BaseDevice.Check7902Report repeat read " + Dec(FLPWReadCount));
        AnswerReceived(0x7902, answer);
        ReadLPWData(*FLPWRequester);
      }
      return;
    }
    // Without that bit, 0xFF stands for empty flash: the table falls back to its defaults and
    // counts as complete.
    ResetLPWSettings(table);
    finishTable("empty Flash ");
    AnswerReceived(0x7902, answer);
    return;
  }
  // While a read runs, a slice other than the next one expected is dropped; without a running
  // read, any slice from 1 to 4 is taken.
  if (b >= 1 && b <= 4) {
    if (FLPWRequester != nullptr && b != FLastLPWSlice + 1) {
      // The answer to a request of a read that ended before it came (a lost line cut it after the
      // instrument took it): it would end or split the read that runs now.
      LogError(FLoggerNo, "TQV_BaseDevice.Check7902Report slice=" + Dec(b) + " not asked for, slice " +
                              Dec(FLastLPWSlice + 1) + " is -> ignore");
      return;
    }
    Log(FLoggerNo, "TQV_BaseDevice.Check7902Report slice=" + Dec(b));
    AnswerReceived(0x7902, answer);
    // Slice 1 starts a new table, so values left over from an earlier read do not remain in it.
    if (b == 1) ResetLPWSettings(table);
    size_t channel = 6 * (b - 1);
    // Each slice holds up to six 17-byte records starting at offset 1 (offsets 1, 18, 35, 52, 69
    // and 86). Slice 3, for example, fills channels 12 to 17, and a shorter answer fills fewer
    // channels.
    for (size_t off = 1; off + 17 <= 103 && off + 17 <= answer.size() && channel < LPWChannelCount; off += 17, ++channel) {
      const auto* p = reinterpret_cast<const uint8_t*>(answer.data()) + off;
      TLPWChannel& c = table.Channels[channel];
      // Each record holds two little-endian doubles followed by an enabled byte, in which any
      // non-zero value counts as 1.
      c.A = std::bit_cast<double>(LoadLE64(p));
      c.B = std::bit_cast<double>(LoadLE64(p + 8));
      c.Enabled = p[16] != 0 ? 1 : 0;
    }
    if (b == 4) {
      finishTable("");
      return;
    }
    if (FLPWRequester != nullptr) {
      // The count becomes the slice just received, so the following ReadLPWData asks for slice b +
      // 1.
      FLPWReadCount = b;
      Log(FLoggerNo, "TQV_BaseDevice.Check7902Report next read " + Dec(b));
      ReadLPWData(*FLPWRequester);
    }
    return;
  }
  // The first byte is left out of the zero test; an answer of one byte alone counts as all zero.
  bool allZero = true;
  for (size_t i = 1; i < answer.size(); ++i) allZero = allZero && answer[i] == 0;
  if (allZero) {
    ResetLPWSettings(table);
    finishTable("empty FRAM ");
  } else {
    // Lists the answer as big-endian 4-byte words in hex, first byte included; up to three
    // trailing bytes that do not fill a word are left out.
    result = "7902;";
    for (size_t i = 0; i + 4 <= answer.size(); i += 4)
      result += " " + IntToHex(LoadBE32(reinterpret_cast<const uint8_t*>(answer.data()) + i), 8);
    Log(FLoggerNo, "TQV_BaseDevice.Check7902Report Result=" + result);
  }
  AnswerReceived(0x7902, answer);
}

// Writes all blocks of one calibration table and reports the first failure. With a writer, the
// writer sends them from the builder and returns how many went out; otherwise the blocks are sent
// one by one until the first failure.
bool TQV_BaseDevice::WriteCalibrationBlocks(std::string_view what, std::string_view name, const TBlockBuilder& build,
                                            TQV_CallError* error, const TCommandWriter& writer) {
  TQV_CallError own;
  size_t done = 0;
  // As many blocks for either generation.
  const std::vector<std::string> blocks = build();
  // The writer gets the builder rather than the built list, so it can build the blocks again when
  // it needs to.
  if (writer) {
    done = writer(name, build, own);
  } else {
    while (done < blocks.size() && WriteCommand(blocks[done], own)) ++done;
  }
  // Reaching the count, or going past it, means success, and the caller's record is left
  // untouched.
  if (done >= blocks.size()) return true;
  LogError(FLoggerNo, "TQV_BaseDevice." + std::string(what) + " failed cmd=" + CommandToLogText(blocks[done]));
  // A failure without a code is still reported, as QV_WriteError.
  own.Code = WriteFailure(own.Code);
  // The error goes into the caller's record when one was passed, and otherwise into the device
  // error through SetCallError.
  if (error)
    *error = std::move(own);
  else
    SetCallError(own);
  return false;
}

// Cuts the encoded table into four 128-byte slices, each behind its own write header; an image
// shorter than 512 bytes gives short or empty slices.
std::vector<std::string> TQV_BaseDevice::LPWBlocks(const TLPWSettings& settings) const {
  const std::string image = LPWSettingsToBytes(settings);
  const bool coldfire = GetPeerType() == TQV_PeerType::Coldfire;
  std::vector<std::string> blocks;
  for (uint32_t i = 1; i <= 4; ++i) {
    std::string cmd;
    if (coldfire) {
      // Coldfire blocks address flash directly: block i goes to CalibrationAddress plus 128 * i,
      // so block 1 starts at an offset of 128.
      cmd = ByteToBinaryCommand({0x85, 0x23}) + IntToBytesBE(CalibrationAddress + 128 * i);
    } else {
      cmd = ByteToBinaryCommand({0x85, 0x25, 0x62, static_cast<uint8_t>(i)});
    }
    blocks.push_back(cmd + image.substr(128 * (i - 1), 128));
  }
  return blocks;
}

// The lambda holds its own copy of the settings, so the builder stays valid for as long as the
// writer needs it.
bool TQV_BaseDevice::SetLPWData(const TLPWSettings& settings, TQV_CallError* error, const TCommandWriter& writer) {
  return WriteCalibrationBlocks(
      "SetLPWData", "LPW data", [this, settings] { return LPWBlocks(settings); }, error, writer);
}

bool TQV_BaseDevice::SetLPWDataString(const std::string& text, TQV_CallError* writeError,
                                      const TCommandWriter& writer) {
  // The caller's record is cleared first; a text that fails to parse returns false with that
  // record still empty.
  if (writeError) *writeError = TQV_CallError{};
  Log(FLoggerNo, "TQV_BaseDevice.SetLPWDataString " + text);
  TLPWSettings table{};
  SetLPWFormatSettings(table, GetFormatSettings());
  std::string error;
  if (!LPWSettingsFromStr(table, text, error)) {
    LogError(FLoggerNo, "TQV_BaseDevice.SetLPWDataString failed " + error);
    return false;
  }
  return SetLPWData(table, writeError, writer);
}

bool TQV_BaseDevice::SetCalibrationData(const TQV_DoubleValues& values, TQV_CallError* error,
                                        const TCommandWriter& writer) {
  Log(FLoggerNo, "TQV_BaseDevice.SetCalibrationData");
  // The factor is read once, so a concurrent SetCalibFactorFloatToInt cannot scale the values with
  // two different factors.
  const double factor = FCalibFactorFloatToInt.load();
  std::string data;
  for (double v : values) {
    // Values were range-checked by the text parser; clamp what comes from elsewhere.
    double r = std::nearbyint(v * factor);
    // The negated comparison also catches NaN, which becomes the minimum int32; larger values are
    // clamped to the maximum. Example: 0.25 with factor 1000 gives 250, sent as the bytes 00 00 00
    // FA.
    if (!(r >= -2147483648.0)) r = -2147483648.0;
    if (r > 2147483647.0) r = 2147483647.0;
    data += IntToBytesBE(static_cast<uint32_t>(static_cast<int32_t>(r)));
  }
  // Only the first block is logged, with the login mask applied as for every command text.
  Log(FLoggerNo, "{" + CommandToLogText(CalibrationBlocks(data).front()) + "}");
  return WriteCalibrationBlocks(
      "SetCalibrationData", "HTB calibration data", [this, data] { return CalibrationBlocks(data); }, error, writer);
}

// Builds a single block either way. For ESP the data is padded with zero bytes, or cut, to exactly
// 128 bytes; other peers send the data as it is behind the flash address.
std::vector<std::string> TQV_BaseDevice::CalibrationBlocks(const std::string& data) const {
  if (GetPeerType() == TQV_PeerType::ESP) {
    std::string padded = data;
    padded.resize(128, '\0');
    return {ByteToBinaryCommand({0x85, 0x25, 0x62, 0x00}) + padded};
  }
  return {ByteToBinaryCommand({0x85, 0x23}) + IntToBytesBE(CalibrationAddress) + data};
}

bool TQV_BaseDevice::SetCalibrationDataString(const std::string& text, TQV_CallError* writeError,
                                              const TCommandWriter& writer) {
  if (writeError) *writeError = TQV_CallError{};
  Log(FLoggerNo, "TQV_BaseDevice.SetCalibrationDataString: " + text);
  // Starts from the zero table, so positions not given in the text are written as zero.
  TQV_DoubleValues values = ZeroCalibrationData();
  const double factor = FCalibFactorFloatToInt.load();
  const TFormatSettings fs = GetFormatSettings();
  const char sep = DecimalSeparatorOf(fs);
  bool ok = true;
  const std::vector<std::string> items = SplitString(text, ';');
  for (size_t i = 0; i < items.size(); ++i) {
    // At most 24 values (indices 0 to 23) are accepted; a 25th item fails the whole text.
    if (i > 23) {
      LogError(FLoggerNo, "TQV_BaseDevice.SetCalibrationDataString invalid index: " + Dec(static_cast<int64_t>(i + 1)));
      ok = false;
      break;
    }
    const std::string& item = items[i];
    try {
      // The decimal separator is first replaced by the one of the current format settings, and
      // EConvertError marks an item that is not a number.
      const double v = StrToFloat(ReplaceDecimalSeparator(item, sep), fs);
      const double r = std::nearbyint(v * factor);
      // The range check is made on the value after scaling, so the same text can pass or fail
      // depending on the factor; the check is the same as the clamp in SetCalibrationData.
      if (!(r >= -2147483648.0 && r <= 2147483647.0)) {
        LogError(FLoggerNo, "TQV_BaseDevice.SetCalibrationDataString out of range: " + item);
        ok = false;
        continue;
      }
      values[i] = v;
    } catch (const EConvertError&) {
      LogError(FLoggerNo, "TQV_BaseDevice.SetCalibrationDataString not a float: " + item);
      ok = false;
    }
  }
  if (!ok) return false;
  return SetCalibrationData(values, writeError, writer);
}

// Runs in the flash read under FCalibLock. Too few bytes either start the wait (none yet, status
// 2) or fail the read (some, status 0); enough bytes complete it (status 3).
void TQV_BaseDevice::ReadFlashStatus1(uint32_t amount) {
  // Under FCalibLock.
  if (amount < FFlashAmount) {
    if (amount == 0) {
      FFlashStatus = 2;
      Log(FLoggerNo, "TQV_BaseDevice.ReadFlash start wait Amount=0");
    } else {
      Log(FLoggerNo, "TQV_BaseDevice.ReadFlash failed Amount=" + Dec(amount) + ", requested=" + Dec(FFlashAmount));
      FFlashStatus = 0;
    }
    return;
  }
  std::string block;
  // Straight from the ring: a device's ToolsRead may itself drive the flash read, which would
  // come back here before anything was taken.
  while (FToolsBuffer->GetAmount() >= FFlashAmount) {
    // Whole blocks are taken as long as they are there, and only the last one is kept; a short
    // read stops the loop.
    ReadToolsBuffer(block, static_cast<uint8_t>(FFlashAmount));
    if (block.size() != FFlashAmount) break;
  }
  // Status 3 matches no case in ReadFlash, so further ReadFlash calls change nothing until the
  // status is set back to 0 elsewhere.
  FFlashStatus = 3;
  Log(FLoggerNo, "TQV_BaseDevice.ReadFlash ToolsBuffer=" + StrToHex(block));
  // Blocks shorter than 52 bytes end the read without data or serial number.
  if (block.size() < 52) return;
  FFlashData = block;
  // The serial number is the big-endian word at bytes 48 to 51 of the block.
  const int32_t serial = static_cast<int32_t>(LoadBE32(reinterpret_cast<const uint8_t*>(block.data()) + 48));
  FSerialNumberValue = serial;
  Log(FLoggerNo, "TQV_BaseDevice.ReadFlash SerialNumberValue=" + IntToHex(static_cast<uint32_t>(serial), 8));
  FSerialNumberKnown = true;
}

// A state machine driven by repeated calls. Status 0 sends the request, 1 evaluates the tools
// ring, 2 waits for the data, and 3 is done; only CDC or Remote devices with a Coldfire peer and
// firmware above 18 take part.
void TQV_BaseDevice::ReadFlash() {
  const auto kind = GetDeviceKind();
  if (kind != TQV_DeviceKind::QV_CDC && kind != TQV_DeviceKind::QV_Remote) {
    LogError(FLoggerNo, "TQV_BaseDevice.ReadFlash not supported for device type " + GetDeviceKindName(kind));
    return;
  }
  if (GetPeerType() != TQV_PeerType::Coldfire) {
    LogError(FLoggerNo, "TQV_BaseDevice.ReadFlash not supported for peer type " + GetPeerTypeName(GetPeerType()));
    return;
  }
  if (FFirmwareVersion <= 18) {
    LogError(FLoggerNo, "TQV_BaseDevice.ReadFlash not supported FirmwareVersion=" + Dec(FFirmwareVersion));
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(FCalibLock);
  Log(FLoggerNo, "TQV_BaseDevice.ReadFlash status=" + Dec(FFlashStatus));
  switch (FFlashStatus) {
    case 0: {
      // The tools ring and its cleared flag are reset so that only the answer to this request is
      // counted.
      FToolsBuffer->Clear();
      FToolsBuffer->TakeBufferCleared();
      FSerialNumberKnown = false;
      FFlashData.clear();
      FFlashAmount = FlashBlockSize;
      // The request is 0x85 0x40, the flash address in big-endian, and the block size as a single
      // byte.
      std::string cmd = ByteToBinaryCommand({0x85, 0x40}) + IntToBytesBE(FlashAddress) +
                        std::string(1, static_cast<char>(FFlashAmount));
      Log(FLoggerNo, "{" + CommandToLogText(cmd) + "}");
      // The status and start tick are set before the write, so they are in place before the answer
      // can arrive; a failed write sets the status back to 0.
      FFlashStatus = 1;
      FFlashStartTick = NowTick();
      if (!WriteCommand(cmd)) {
        FFlashStatus = 0;
        LogError(FLoggerNo, "TQV_BaseDevice.ReadFlash Block1 failed: ErrorCode=" + GetErrorName(GetLastError()));
      }
      break;
    }
    case 1: ReadFlashStatus1(FToolsBuffer->GetAmount()); break;
    case 2: {
      Log(FLoggerNo, "TQV_BaseDevice.ReadFlash wait for Amount=" + Dec(FFlashAmount));
      const uint32_t amount = FToolsBuffer->GetAmount();
      if (amount < FFlashAmount) {
        // The wait is given up once more than 999 ms have passed since the request; the next call
        // then starts over with a new request.
        if (NowTick() - FFlashStartTick > 999) {
          LogError(FLoggerNo, "TQV_BaseDevice.ReadFlash wait Failed Amount=" + Dec(amount) +
                                  ", requested=" + Dec(FFlashAmount));
          FFlashStatus = 0;
        } else {
          LogError(FLoggerNo, "TQV_BaseDevice.ReadFlash wait again, Amount=" + Dec(amount));
        }
      } else {
        FFlashStatus = 1;
        ReadFlashStatus1(amount);
      }
      break;
    }
    // Status 3 and any other value do nothing.
    default: break;
  }
  Log(FLoggerNo, "TQV_BaseDevice.ReadFlash END status=" + Dec(FFlashStatus));
}

}  // namespace qv
