// The one thread that talks to one physical USB CDC instrument of the ESP generation: it owns
// the opened bulk pipe, cuts the instrument's record stream, routes each record to the logical
// device of its user (up to four users share one instrument) and writes the commands those
// devices queue, switching the instrument to the right user first.
//
// Ownership. Devices and the process-wide thread list hold the thread by shared ownership. It
// is stopped (terminated, joined, pipe closed) once, by whoever ends it (Stop), and freed with
// its last reference. The owner device is only a role: the thread's log, the command delay and
// the stream position. The thread never owns a device and, once RemoveDevice has returned,
// never touches that device again: every look at a device runs under FLock, and a device
// leaves the tables only under FLock.
//
// Locks. FLock (re-entrant) guards the device tables, the queue, the pipe pointer and the
// stream state; the USB read itself runs without it. Order: a device's write lock, its recovery
// gate, FStopLock, FReadLock, FLock, a device's state and error locks, ring locks, logger locks. The thread
// list's lock comes before FLock.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/CdcHeader.h"
#include "core/QV_CommonTypes.h"
#include "platform/Thread.h"
#include "usb_serial/QV_LibUsbClasses.h"

namespace qv {

class TQV_UsbDevice;

// Error numbers the thread ends with.
inline constexpr int32_t UsbThreadDataLoss = 74;
inline constexpr int32_t UsbThreadTimeout = 110;
inline constexpr int32_t UsbThreadException = 574;

inline constexpr size_t UsbReadSize = 8192;
inline constexpr int32_t UsbLoginTimeoutMs = 5000;
// The most kept for one user that comes back after a lost connection (its device's ring).
inline constexpr size_t UsbAwaitedHoldBytes = 1u << 20;
// The longest a user's commands wait for the answer its last command asked for (the instrument
// answers within a fraction of a second); then that user's fetch names the missing answer.
inline constexpr uint64_t UsbAnswerWaitMs = 5000;

// What the thread needs from the machine; tests replace parts.
struct TQV_UsbThreadEnvironment {
  // Opens the owner's instrument; throws on failure. Null: the libusb CDC device.
  std::function<std::unique_ptr<TQV_UsbPipe>(const TQV_UsbDevice& owner)> OpenPipe;
  // The short pauses around user switches. Null: a real sleep.
  std::function<void(uint32_t ms)> Pause;
};

class TQV_UsbThread {
 public:
  // Opens the pipe at once (Terminated() afterwards when that failed: the owner carries the
  // error). The loop starts with Start(); a suspended thread (tools mode) never starts: its
  // reads and writes run on the caller's thread (Read, TrySendNextCommand).
  TQV_UsbThread(TQV_UsbDevice* owner, bool isReconnected, TQV_UsbThreadEnvironment env = {},
                bool createSuspended = false);
  ~TQV_UsbThread();
  TQV_UsbThread(const TQV_UsbThread&) = delete;
  TQV_UsbThread& operator=(const TQV_UsbThread&) = delete;

  bool Start();
  // Terminate, join (unless called on the thread itself), close the pipe; once, from any thread.
  // A synchronous read under way (tools mode) ends first: the pipe is closed after it.
  void Stop();
  void Terminate();
  bool Terminated() const { return FTerminated.load(); }
  // The loop has returned (or never ran).
  bool Ended() const { return FEnded.load(); }
  // Waits at most ms for the loop's end; true when it has ended.
  bool WaitEnded(uint32_t ms);
  // Waits at most ms until pred holds or the thread has terminated; pred is tested again
  // whenever the thread has written a login, a stop or a reset command, and when it ends.
  bool WaitFor(const std::function<bool()>& pred, uint32_t ms);
  // Has WaitFor test its predicate again (a state it waits for changed elsewhere).
  void Wake();
  // The last device has left: the next empty read ends the thread.
  void Close();

  // ----- device tables ---------------------------------------------------------------------
  int32_t AddDevice(TQV_UsbDevice* device);
  // The count of devices still registered. Afterwards the thread never touches device.
  int32_t RemoveDevice(TQV_UsbDevice* device);
  bool HasDevice(TQV_UsbDevice* device);
  // The command of target (a stop or the reset 85 50), written at once and alone on the pipe (a
  // thread that has ended still has it until Stop); only a reset written marks every user's
  // device reset.
  bool SendAlone(TQV_UsbDevice* target, const std::string& command);
  // ----- users that come back after a lost connection --------------------------------------
  // A device that shared this ended thread and will come back on its successor (through the
  // health check, when its own application fetches).
  void NoteReturningUser(const TQV_UsbDevice* device);
  // The users of the devices other than leaver that shared this ended thread and come back.
  uint8_t ReturningUsers(const TQV_UsbDevice* leaver);
  // The users (bit n-1 for user n) that come back to this thread until untilTick (the owner's
  // tick): their records are kept for them meanwhile (a bounded amount), not taken as orphaned.
  void AwaitUsers(uint8_t users, uint64_t untilTick);
  uint8_t GetAwaitedUsers();
  // ----- who opens the instrument again after this thread ended --------------------------------
  // The owner that left this ended thread to recover it; a device that shared the thread waits
  // for it to reopen the instrument. Left again when it has reopened, gives up or closes.
  void SetReopener(const TQV_UsbDevice* device);
  void LeaveReopener(const TQV_UsbDevice* device);
  // The owner has left this ended thread and no one reopens the instrument for its users (the
  // owner was closed, or gave up): device takes that over, true then.
  bool TakeOverReopening(const TQV_UsbDevice* device);
  TQV_UsbDevice* GetOwner();
  bool IsOwner(const TQV_UsbDevice* device);
  // The command delay asker's commands wait for, under FLock so that the owner cannot leave
  // meanwhile. The pause after a command is the instrument's, kept by the owner, whoever sent
  // it. On a ColdFire instrument the answer awaited after that pause is its writer's alone:
  // only the writer's fetch reads it, so no other user waits for it. 0 ends asker's wait.
  int32_t DelayNextCmdMs(const TQV_UsbDevice* asker);
  void SetDelayNextCmdMs(const TQV_UsbDevice* asker, int32_t ms);
  // An answer of the instrument that asker's fetch read (report code, then its data): it ends
  // only the wait of the command it answers. A ColdFire answer that names another memory block
  // than the awaited command's, or comes when asker awaits none (its wait ended already), is
  // logged and ends nothing: it answers an earlier command.
  void AnswerArrived(const TQV_UsbDevice* asker, uint16_t code, std::string_view data);

  // ----- USB pipe --------------------------------------------------------------------------
  bool GetUSBOpened();
  void CloseUSB();
  // Resets the instrument's USB port when the pipe is open; a failure is only logged.
  void ResetUSB();
  // The libusb code of a failed open (0: none).
  int32_t GetOpenError() const { return FOpenError.load(); }
  void ApplyTimeouts(int32_t readMul, int32_t readConst, int32_t writeMul, int32_t writeConst);

  // ----- commands --------------------------------------------------------------------------
  // entry: length byte and command; target null: a disconnect request "UserID=<n>". Returns the
  // entry's number. keepOutcome: the caller takes what became of the entry (SendOnEnded or
  // ReleaseOutcome), which is kept for it until then, and a failure of its write is the caller's,
  // not set on the target device; otherwise a failure stands as the target device's error.
  // callers: a command of the device's callers (not the device's own login, stop or restart),
  // whose loss after it was reported queued reaches a fetch.
  uint64_t AddCommand(const std::string& entry, TQV_UsbDevice* target, bool keepOutcome = false, bool callers = false);
  // The entries queued for device (null: every entry).
  int32_t GetPendingCmdsCount(const TQV_UsbDevice* device = nullptr);
  void RequestHardFeature();
  // The next held command, when its delay and awaited answer allow; false when its write failed
  // or went out short (the thread has then ended).
  bool SendNextCommand();
  bool TrySendNextCommand();
  // What became of an entry taken off the queue. held: it never went out (withdrawn, or deleted).
  struct TCommandOutcome {
    enum class TKind { sent, failed, tooManyUsers, empty, held };
    TKind Kind = TKind::held;
    // A failure's error as its write names it: code, text and OS number. FromOS: Text is the
    // message and the error text is built from the OS number (a write that went out short).
    TQV_ErrorCode Code = QV_No_Err;
    std::string Text;
    uint32_t OSError = 0;
    bool FromOS = false;
  };
  // After the thread's end the caller of the entry numbered id (added with keepOutcome) takes what
  // became of it: its outcome when it was taken, else it is withdrawn unwritten. An ended thread
  // writes nothing of its queue, whoever asks: nothing made before the loss that ended it goes
  // out after it.
  TCommandOutcome SendOnEnded(uint64_t id);
  // The caller of an entry added with keepOutcome on a running thread gives up waiting for it:
  // released (still queued: a failure will stand as the target device's error), taken (the
  // outcome, the entry was taken meanwhile), or ended (still queued on a thread that has ended
  // since: the caller takes it back with SendOnEnded, for no one sends it any more).
  enum class TRelease { released, taken, ended };
  TRelease ReleaseOutcome(uint64_t id, TCommandOutcome& outcome);
  // Takes every entry of device off the queue unwritten (the one way entries leave it unwritten,
  // but an ended thread's caller withdrawing its own): a caller that waits for its entry learns
  // it from its call; returns those of the device's callers that no caller waits for, oldest
  // first, without their length byte, for the device to name to its fetch.
  std::vector<std::string> TakeCommands(TQV_UsbDevice* device);

  // ----- stream ----------------------------------------------------------------------------
  // One bulk read and every record it completes (the loop's read step).
  bool ReadESP();
  // The record cutting of one read's bytes, without the pipe (the loop's step after a read).
  // oneReport: the synchronous tools-mode read, where a corrupt stretch is dropped and told with
  // the next record instead of ending the thread.
  void ProcessBytes(const uint8_t* data, size_t n, bool oneReport = false);
  // One block of a ColdFire instrument: the bytes read (header and data), 0 when none came.
  size_t ReadCDCBlock();
  // Tools mode, on the caller's thread: one block (ColdFire) or up to FSyncReadTries records
  // until one was delivered (ESP); true while the thread has not terminated. Once the thread is
  // being stopped, false at once.
  bool Read();
  bool Suspended() const { return FSuspended; }
  void SimulateDataLoss();
  // Enters or leaves the first phase (orphaned users are collected, nothing is delivered).
  void SetCheckMissingDisconnects(bool on);

  // ----- state -----------------------------------------------------------------------------
  int32_t GetErrorCode() const { return FErrorCode.load(); }
  std::string GetErrorText();
  bool IsReconnected() const { return FIsReconnected.load(); }
  bool OwnerIsReconnected();
  // For tests: the device bound to user slot 1..4, the waiting devices, the collected orphaned
  // users, the bits of users whose device left, the queued entries.
  TQV_UsbDevice* GetDevice(int slot);
  std::vector<TQV_UsbDevice*> GetNewDevices();
  std::vector<std::string> GetMissingDisconnects();
  uint8_t GetClosedDevices();
  std::vector<std::string> GetCommands();
  int32_t GetDeviceCount();

 private:
  struct TCommand {
    std::string Entry;
    TQV_UsbDevice* Target;
    uint64_t Id = 0;
    bool KeepOutcome = false;
    bool Callers = false;
    uint64_t UnknownSince = 0;  // its target's tick when it was first held for its user's number
  };

  void Execute();
  std::vector<std::string> TakeOff(TQV_UsbDevice* device);  // FLock held
  void FirstPhase();
  bool OpenUSB();
  size_t ReadUSB(size_t count);
  void Pause(uint32_t ms);
  void TerminateWithLine();
  void LogBoth(TQV_UsbDevice* device, const std::string& text, bool error = false);
  void LogDevices();
  void LogNewDevices();
  std::string UserText(const TQV_UsbDevice* device) const;
  void WriteToRing(TQV_UsbDevice* device, std::string_view bytes);
  // The loop's read step for the owner's kind of stream.
  void ReadStep();

  bool PipeRead(TQV_UsbPipe* pipe, uint8_t* dst, size_t n, uint32_t& got, int& error, std::string& errorText);
  size_t ReadCDCBlockIntern();
  TQV_UsbDevice* CdcBindUser(int user);
  bool CdcAwaitingResend(const TQV_CdcHeader& h, int user);
  // whole: the block's data arrived. A block cut by a failed read only reports what went before
  // it: it leaves the target's stream as it was, so that the instrument sends it again whole.
  void CdcApplyHeader(const TQV_CdcHeader& h, TQV_UsbDevice* target, int user, bool whole);
  void CdcDeliver(const TQV_CdcHeader& h, TQV_UsbDevice* target, int user, std::string_view data);
  void CdcNothingReceived();
  void InsertIntoRing(TQV_UsbDevice* device, std::string_view frame);
  void CdcWriteToRing(TQV_UsbDevice* device, std::string_view bytes);
  bool ReadESPOneReport();

  // forCommand: the command the switch precedes, named should the switch fail.
  bool SwitchToTarget(TQV_UsbDevice* device, const std::string& forCommand);
  // namedAs: the command a failure names (empty: this one).
  bool SendCommandIntern(TQV_UsbDevice* target, const std::string& entry, const std::string& namedAs = {});
  bool SendCommandDisconnect(int user);
  // The instrument took the log-on of device (its answer came): it serves device, unless another
  // user was switched to after the log-on (FLock).
  void LogOnTaken(TQV_UsbDevice* device);
  // The instrument refused a log-on: it serves whom it served before, which is not known (FLock).
  void LogOnRefused();
  // A ColdFire user whose command's answer is awaited (FLock).
  bool AnswerAwaited(const TQV_UsbDevice* device) const;
  void EndAnswerWait(const TQV_UsbDevice* device);
  // FLock. kind: the ESP answer awaited (none: a ColdFire memory or NVS answer).
  void BeginAnswerWait(TQV_UsbDevice* device, TQV_CommandKind kind, const std::string& cmd);
  // The entry waits for its own user's answer (FLock).
  bool HeldForAnswer(const TCommand& c) const;
  // The entry's user is not current and its number not known yet, so no switch can precede it
  // (FLock).
  bool UserUnknown(const TCommand& c) const;
  // Takes off, named, the entries held past UsbAnswerWaitMs for a user number that no log-on
  // answer has brought (FLock): they cannot go out as their own user's.
  void DropUnknownUsersEntries();
  // Ends the waits past UsbAnswerWaitMs on the waiting device's clock, naming each to its
  // user's fetch (FLock).
  void ExpireAnswerWaits();

  bool ReadESPCheckHeader();
  bool ReadESPCheckValues(const TQV_BinReport& rec);
  TQV_UsbDevice* ReadESPCheckNewTarget(const TQV_BinReport& rec, int user);
  TQV_UsbDevice* ReadESPCheckTooMany(const TQV_BinReport& rec);
  bool ReadESPCheckRepeatAddr(const TQV_BinReport& rec, TQV_UsbDevice* device);
  void ReadESPNoReceive();
  void EmptyReadRules(const std::string& closedText, const char* clockLine, const std::string& expiredText,
                      const char* countHead);
  // bytes: the record as it came.
  void ReadESPProcessReport(const TQV_BinReport& rec, TQV_UsbDevice* device, std::string_view bytes);
  bool HoldForAwaitedUser(const TQV_BinReport& rec, int user);
  void DeliverHeldRecords(int user, TQV_UsbDevice* device);
  void ReadESPDataLoss();
  void DropRecord(const TQV_BinReport& rec);
  bool Reconnected();
  bool HasMissingDisconnect(const std::string& entry) const;
  void AddMissingDisconnect(const std::string& entry, const char* lineHead);

  const TQV_UsbThreadEnvironment FEnv;
  const bool FSuspended;
  const bool FColdfire;  // the owner's kind of stream, fixed at creation
  std::recursive_mutex FLock;
  std::atomic<int> FLogger;  // the owner's logger; follows the owner
  TQV_UsbDevice* FOwner;     // FLock; null after the last device left
  std::vector<TQV_UsbDevice*> FNewDevices;  // FLock
  TQV_UsbDevice* FDevices[4] = {};          // FLock; slot = user - 1
  int32_t FDeviceCount = 0;                 // FLock
  // The user the instrument serves, as far as known (null: not known, as after a reconnection, a
  // disconnect or a log-on not answered yet): a log-on makes its user the one only once the
  // instrument's answer shows that it took it.
  TQV_UsbDevice* FCurrentTarget;            // FLock
  // The device whose log-on was the last command that changed whom the instrument serves, while
  // its answer is still to come (null: none); only compared.
  const TQV_UsbDevice* FLogOnPending = nullptr;  // FLock
  TQV_UsbDevice* FToolsTarget = nullptr;    // FLock; receives the next ColdFire tools block
  bool FToolsRequesterLeft = false;         // FLock; the device that asked for it has left
  std::vector<std::string> FMissingDisconnects;  // FLock
  std::atomic<bool> FCheckMissingDisconnects{false};
  uint8_t FClosedDevices = 0;  // FLock
  uint8_t FReturningUsers = 0;  // FLock; users of devices that left this ended thread to come back
  uint8_t FAwaitedUsers = 0;    // FLock; users whose records are kept until their device is back
  uint8_t FHeldLost = 0;        // FLock; awaited users whose kept records were too many
  uint64_t FAwaitUntil = 0;     // FLock; the owner's tick
  const TQV_UsbDevice* FReopener = nullptr;  // FLock; only compared, never used
  std::string FHeld[4];         // FLock; kept records of awaited users, slot = user - 1
  std::unique_ptr<TQV_UsbPipe> FLibDeviceCDC;  // FLock
  bool FIgnoreDataUntilStreamInterrupted[4] = {};  // FLock
  std::string FErrorText;  // FLock
  // A cut ColdFire block is the loss of its user alone: that user is told in its own stream, with
  // its next block. A bad stretch whose user cannot be known is told with the next block of any.
  uint8_t FLostUsers = 0;       // FLock; bit n-1: user n
  bool FLossUnassigned = false;  // FLock
  std::atomic<int32_t> FErrorCode{0};
  std::atomic<int32_t> FOpenError{0};
  uint64_t FLoginTicks = 0;      // FLock
  uint64_t FRepeatAddrTicks = 0;  // FLock
  int32_t FTimeoutCount = 0;      // FLock
  int32_t FTimeoutCountLimit = 30;
  std::atomic<bool> FTerminateOnTimeout{false};
  bool FStopOrResetSent = false;  // FLock
  // Users whose command awaits the instrument's answer, which their own fetch reads: their
  // entries wait for it (on ColdFire all but their stop), no one else's, and at most
  // UsbAnswerWaitMs. Only registered devices (RemoveDevice ends a device's wait).
  struct TAnswerWait {
    const TQV_UsbDevice* Device;
    uint64_t Since;  // the device's tick
    TQV_CommandKind Kind;
    std::string Command;
  };
  std::vector<TAnswerWait> FAnswerWaits;  // FLock
  std::vector<TCommand> FCommands;  // FLock
  uint64_t FNextCommandId = 0;      // FLock
  // Entries taken off the queue whose callers wait for their outcome: each is kept until its own
  // caller takes it, however many others are taken meanwhile.
  std::map<uint64_t, TCommandOutcome> FOutcomes;  // FLock
  uint64_t FTakenCount = 0;                       // FLock; entries taken off the queue
  // The entry SendNextCommand writes now: whether its caller takes the outcome, and the failure
  // its writes name meanwhile.
  bool FSendingKept = false;         // FLock
  bool FSendingCallers = false;      // FLock; a caller's entry whose caller does not wait for it
  TCommandOutcome FSendingOutcome;   // FLock
  // A failed write of the entry being sent: the target's error, or the kept outcome's.
  void WriteFailed(TQV_UsbDevice* target, uint32_t code, const std::string& message, const std::string& osText);
  bool FFirstReceive = true;       // FLock
  // The read buffer: the loop's, or in tools mode that of one synchronous reader at a time
  // (FReadLock), since a fetch and a tools-data read run under different locks. FReadLock also
  // keeps the pipe from being closed under such a reader, which uses it without FLock.
  std::mutex FReadLock;
  std::atomic<uint64_t> FReader{0};           // the platform id of the thread in Read, 0: none
  std::atomic<bool> FCloseAfterRead{false};  // Stop ran on that thread: Read closes the pipe
  std::atomic<bool> FStopping{false};        // Stop has begun: no new synchronous read
  uint8_t FBuffer[UsbReadSize];
  std::string FRemainingData;      // FLock
  std::atomic<bool> FSimulateDataLoss{false};
  std::atomic<bool> FIsReconnected;
  bool FHardFeatureRequested = false;     // FLock
  bool FConnectedUsersRequested = false;  // FLock
  uint32_t FRepeatedPtr = 0;              // FLock
  static constexpr int FSyncReadTries = 20;
  uint64_t FDeliveredRecords = 0;  // FLock; records handed to a device

  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FEnded{true};
  std::mutex FEndLock;  // leaf
  std::condition_variable FEndWake;
  std::mutex FStopLock;  // serialises Stop
  bool FStopped = false;  // FStopLock
  TPlatformThread FThread;
};

// Every USB thread of the process, without owning more than a reference each. All operations
// run under the list's own lock (the health check may run outside the API lock).
namespace UsbThreadList {
// The thread that serves this instrument and takes the device, a new one when none does, or
// null when the instrument's thread refuses the device (it is in use).
std::shared_ptr<TQV_UsbThread> GetOrCreateThread(TQV_UsbDevice* device, bool isReconnected,
                                                 const TQV_UsbThreadEnvironment& env, bool createSuspended = false);
void RemoveThread(const TQV_UsbThread* thread);
bool CheckThread(TQV_UsbDevice* device);
size_t Count();
}  // namespace UsbThreadList

void InitializeUsbThreadList();
void FinalizeUsbThreadList();

}  // namespace qv
