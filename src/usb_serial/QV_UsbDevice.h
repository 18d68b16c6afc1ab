// An instrument on USB, of device kind QV_CDC (bulk byte stream) or QV_HID (fixed-size
// reports). The enumeration makes one object per attached instrument as a template, never
// opened; a source opens its own copy made with CreateFromDevice.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "devices/QV_BaseDevice.h"
#include "usb_serial/QV_HidThread.h"
#include "usb_serial/QV_LibUsbClasses.h"
#include "usb_serial/QV_UsbThread.h"

namespace qv {

// Read time-out of ESP-based USB instruments (they send a record at least every 100 ms).
inline constexpr uint32_t EspUsbReadTimeoutMs = 100;

// Where a logical user of a USB instrument stands in its login.
enum class TQV_LoginState : uint8_t { waitBufferCleared = 0, waitVersion = 1, registered = 2 };
std::string GetLoginStateName(uint8_t state);

class TQV_UsbDevice : public TQV_BaseDevice {
 public:
  // kind: QV_CDC or QV_HID. port: the name that tells one instrument from another (see
  // UsbPortName in QV_LocalDevice.h).
  TQV_UsbDevice(int loggerNo, int sourceId, TQV_Event* receiveEvent, bool resetEventWhenEmpty, TQV_DeviceKind kind,
                const std::string& port, uint16_t vid, uint16_t pid, const std::string& serialNumber,
                const std::string& product, const std::string& manufacturer);
  // The source's own copy of an enumerated instrument.
  static std::unique_ptr<TQV_UsbDevice> CreateFromDevice(int loggerNo, int sourceId, TQV_Event* receiveEvent,
                                                         bool resetEventWhenEmpty, const TQV_UsbDevice& from);
  ~TQV_UsbDevice() override;

  std::string ToString() const override;
  int32_t GetSerialNumberValue() override;
  bool CheckDeviceClosed() override;
  int32_t GetPendingCmdsCount() override;
  void SetReadTimeoutMs(uint32_t ms) override;
  int32_t GetDelayNextCmdMs() override;
  void SetDelayNextCmdMs(int32_t ms) override;
  void AnswerReceived(uint16_t code, std::string_view data) override;
  void DeleteCommands() override;
  void SetDeviceBufferAmount(uint32_t bytes) override;
  bool ClosePort() override;
  bool OpenPort(std::string& errText) override;
  bool DeviceWrite(const std::string& command) override;
  // In tools mode an empty ring makes the caller's thread read the instrument once.
  void DeviceRead(std::string& data, uint8_t count) override;
  void ToolsRead(std::string& data, uint8_t count) override;
  // In tools mode nothing else reads the instrument: an empty tools ring reads it once.
  void GetToolsData(std::string& data) override;
  void PeekData(std::string& data, uint32_t count) override;
  bool PeekChar(uint8_t& c) override;
  bool IsSameDevice(const TQV_BaseDevice* other) const override;
  TQV_ErrorCode SimulateDataLoss() override;

  // ----- CDC ---------------------------------------------------------------------------------
  bool CDCOpen(bool clearBuffer);
  bool CDCClose(bool sendStop);
  bool CDCWrite(const std::string& command);
  // Another thread's recovery is under way (FRecoverGate held): the command fails, and says so.
  bool RefusedWhileRecovering(const std::string& command);
  // On an ended thread the stop goes out alone, never behind other users' queued commands.
  bool SendStopCmd(TQV_UsbThread* ended = nullptr);
  // The health check: true when the thread has ended (and was released) or a recovery ran.
  bool CDCCheckThreadEnd();
  // While the instrument is away: true, with the last attempt's error, until the next reopen
  // is due.
  bool ReopenNotDue();
  // Closes the lost connection, reopens it and asks the instrument to go on where it broke
  // off. Runs on the fetching (or closing) thread; never waits longer than its short pauses.
  void RecoverFromUSBError();
  // The recovery runs, or waits for its next reopen attempt: the fetch keeps asking.
  bool IsRecovering() const override;
  // The command a reopened connection sends first so that the instrument goes on where it
  // broke off (empty: none). After a failed reconnect it reports the restart and clears the ring.
  std::string ChooseRestartCommand();
  // Ends the waits running now (the recovery's pauses, the users check's wait for the login) and
  // those of operations begun before it: the source is closing or opening anew.
  void Interrupt() override;
  // The longest pause between measurements the fetch expects (stored for the log only).
  void SetDataWatchdogMs(uint32_t ms) override;
  uint32_t GetDataWatchdogMs() const { return FDataWatchdogMs.load(); }
  // Before opening: what the reader thread needs from the machine (tests replace parts).
  void SetThreadEnvironment(TQV_UsbThreadEnvironment env) { FThreadEnv = std::move(env); }
  std::shared_ptr<TQV_UsbThread> GetUsbThread() const;
  TQV_UsbDevice* GetThreadOwner() const;

  // ----- HID ---------------------------------------------------------------------------------
  bool HIDOpen();
  bool HIDClose();
  void HIDOpenThread();
  void HIDCloseThread();
  bool HIDReadOneReport(int& bytesRead);
  bool HIDReadCheckDuplicate(int& bytesRead);
  // data: one byte with the payload length, then the payload. True with empty data: the report
  // was dropped (a length below 8).
  bool HIDReadReport(std::string& data);
  bool HIDWriteReport(const std::string& record);
  // Tools mode: synchronous reads and writes on the caller's thread.
  bool HIDWrite(const std::string& command);
  void HIDReadDirect(std::string& data, uint32_t count);
  int32_t GetHIDRecordLength() const;
  // Before opening (tests): the interrupt transfer's time-out, 1000 ms by default.
  void SetHIDTransferTimeoutMs(unsigned ms) { FHIDTransferTimeoutMs = ms; }
  std::shared_ptr<THIDThread> GetHIDThread() const;
  std::shared_ptr<TQV_LibUsbDeviceHID> GetHIDDevice() const;
  uint16_t GetHIDCounter() const { return FHIDCounter.load(); }

  // ----- state the reader thread sets --------------------------------------------------------
  TQV_LoginState GetLoginState() const { return FLoginState.load(); }
  void SetLoginState(TQV_LoginState state);
  void SetBufferOverflow();
  void SetTooManyUsers();
  bool GetTooManyUsers() const { return FTooManyUsers.load(); }
  void SetMultiUSB();
  void SetStopSent(bool on) { FStopSent = on; }
  bool GetStopSent() const { return FStopSent.load(); }
  void SetLoginSent() { FLoginSent = true; }
  // Waits at most ms until the reader thread has written this device's login, or has ended (a
  // login that did not go out ends it), or an interrupt ends the wait; true when written. At
  // once where nothing is written by the thread (tools mode, HID).
  bool AwaitLoginSent(uint32_t ms);
  // How long the users check waits for the login to go out (tests shorten it).
  void SetLoginWaitMs(uint32_t ms) { FLoginWaitMs = ms; }
  uint32_t GetLoginWaitMs() const { return FLoginWaitMs.load(); }
  void SetDataLoss(bool on);
  bool GetDataLoss() const { return FDataLoss.load(); }
  void SetResetCmdSet();
  void SetDeviceResetted();
  void SetReconnectFailed(bool deviceRestarted, bool bufferCleared);
  bool GetIsReconnected() const { return FIsReconnected.load(); }
  bool GetBufferOverflowFlag() const { return FBufferOverflow.load(); }
  // The error stands as the device's own, even inside a call on this thread: a queued command
  // that the caller was told is on its way failed, and the fetch reports it.
  void SetStandingSystemError(uint32_t code, std::string_view message, std::string_view osText);
  void SetStandingError(TQV_ErrorCode code, std::string_view text);
  // Commands (without their length byte) this device's callers were told are queued and that
  // will never go out: a fetch is told.
  void NoteUnsent(const std::vector<std::string>& commands);
  bool GetSlave() const { return FSlave.load(); }
  bool GetRecoverNeeded() const { return FRecoverNeeded.load(); }
  uint64_t GetReconnectStart() const { return FReconnectStart.load(); }
  void ResetErrorDataTransferInterrupted();
  void SetDeviceNotConnected();
  // The libusb time-out rules for this device's reads and writes.
  void SetTimeouts(TQV_UsbThread& thread);
  // "<display name>: User/CF=<requested>/<instrument>, MultiUSB=<b>, TooManyUsers=<b>"
  std::string GetUserText() const;

  // Friendly name, else "USB: " + serial number, else "USB: " + port name; a boot loader adds
  // " (" + product + ")".
  std::string GetDisplayName() const;
  bool IsBootloader() const;
  bool HasSerialNumber() const { return !FSerialNumber.empty(); }
  bool IsPortClosed() const;
  // Enumerates the instruments of this device's class again and tells whether this one is
  // still attached.
  bool IsDevicePresent() const;

  uint16_t GetVID() const { return FVID; }
  uint16_t GetPID() const { return FPID; }
  const std::string& GetSerialNumber() const { return FSerialNumber; }
  const std::string& GetProduct() const { return FProduct; }
  const std::string& GetManufacturer() const { return FManufacturer; }
  const std::string& GetFriendlyName() const { return FFriendlyName; }
  bool GetMultiUSB() const { return FMultiUSB.load(); }
  bool GetIgnoreFirstVersionCmd() const { return FIgnoreFirstVersionCmd.load(); }

 private:
  void ErrorCleared() override;

  // Identity: fixed from construction on.
  const std::string FFriendlyName;
  const std::string FSerialNumber;
  const std::string FProduct;
  const std::string FManufacturer;
  const uint16_t FPID;
  const uint16_t FVID;
  std::atomic<bool> FMultiUSB{false};
  std::atomic<bool> FIgnoreFirstVersionCmd{false};

  // Leaves the thread; the last device (or one that finds it ended) stops it, waiting at most
  // waitMs for its own end first.
  void ReleaseThread(const std::shared_ptr<TQV_UsbThread>& thread, uint32_t waitMs = 0);
  // Waits ms unless an interrupt after start (an interrupt generation) or closing ends the wait
  // first; false then.
  bool RecoverPause(uint32_t ms, uint64_t start);
  bool InterruptedSince(uint64_t start) const;
  bool ReconnectTimedOut(const TQV_UsbDevice& device) const;
  void FinishReopen(bool wasInterrupted, const std::string& interruptText);
  void RecoverReopenFailed();

  std::atomic<TQV_LoginState> FLoginState{TQV_LoginState::waitBufferCleared};
  std::atomic<bool> FBufferOverflow{false};
  std::atomic<bool> FTooManyUsers{false};
  std::atomic<bool> FStopSent{false};
  std::atomic<bool> FLoginSent{false};
  std::atomic<uint32_t> FLoginWaitMs{UsbLoginTimeoutMs};
  std::atomic<bool> FRecoverNeeded{false};
  std::atomic<bool> FSlave{false};
  std::atomic<bool> FDataLoss{false};
  std::atomic<bool> FDeviceResetted{false};
  std::atomic<bool> FNotConnectedLogged{false};
  std::atomic<bool> FRecoverIsRunning{false};
  std::atomic<bool> FIsReconnected{false};
  std::atomic<bool> FClosing{false};
  std::atomic<bool> FClosedByRecover{false};
  std::atomic<uint32_t> FReconnectTimeoutMs{7000};
  std::atomic<uint64_t> FReconnectStart{0};  // tick; 0 none
  // The users of the other devices of the ended thread this owner replaces: the new thread
  // keeps their records until they are back.
  std::atomic<uint8_t> FReturningUsers{0};
  // Commands reported queued that never went out, their connection lost: a fetch is told of
  // them once no other error stands (the recovery's own error comes first).
  std::mutex FUnsentLock;            // before the device's error lock
  std::vector<std::string> FUnsent;  // FUnsentLock
  void ReportUnsent();
  // The one way this source's unwritten commands leave for good outside a close: those in the
  // reader thread's queue (thread, may be null) and those the source still holds above the
  // device, named once to a fetch (NoteUnsent).
  void WithdrawUnsent(TQV_UsbThread* thread);
  std::string UnsentText() const;  // FUnsentLock held
 public:
  std::string TakeUnsentNote() override;
  bool NoteHeldUnsent(const std::string& command) override;

 private:
  // The reset after a write time-out of a reconnecting ESP instrument, on the ended thread.
  void SendOnEnded(TQV_UsbThread& thread, bool reset);
  std::mutex FResetLock;  // before the reader thread's lock; the closing check and the reset
  // The thread that runs the recovery (platform id; 0 none): while it closes, reopens and sends
  // the restart command, commands of other threads fail at once rather than overtake it or go
  // to a connection this user leaves. Taken before the reader thread's lock.
  std::mutex FRecoverGate;
  std::atomic<uint64_t> FRecoverThread{0};  // FRecoverGate for writes
  // Reopen attempts while the instrument is away run at most once a second; the checks in
  // between give the error of the last attempt again.
  std::atomic<uint64_t> FLastReopenTick{0};  // tick of the last failed attempt; 0 none
  mutable std::mutex FStandingLock;  // leaf
  TQV_ErrorCode FStandingError = QV_No_Err;  // FStandingLock
  std::string FStandingText;                 // FStandingLock
  // An interrupt ends the recovery's pauses that run when it comes (and the recovery with them);
  // it leaves no mark for later ones.
  std::mutex FRecoverWakeLock;  // leaf
  std::condition_variable FRecoverWake;
  std::atomic<uint32_t> FDataWatchdogMs{0};
  std::atomic<int32_t> FLastOpenError{0};  // libusb code of the last failed open
  std::atomic<int32_t> FInterruptCount{0};
  std::atomic<double> FLastInterruptTime{0};  // date-time; 0 never
  TQV_UsbThreadEnvironment FThreadEnv;
  mutable std::mutex FThreadRefLock;       // leaf
  std::shared_ptr<TQV_UsbThread> FUsbThread;  // FThreadRefLock
  // The ended thread this device left to come back (its owner reopens the instrument for all its
  // users, or this device does once that owner has gone), until it is back or closed.
  std::shared_ptr<TQV_UsbThread> FEndedThread;  // FThreadRefLock
  void LeaveEndedThread();

  bool OpenHID(std::string& errText);
  // HID: the opened libusb device and the thread, under FThreadRefLock (a reader takes its own
  // reference, so closing never frees the device under a read).
  std::shared_ptr<TQV_LibUsbDeviceHID> FHIDDevice;  // FThreadRefLock
  std::shared_ptr<THIDThread> FHIDThread;           // FThreadRefLock
  // The report state of the one reader (the HID thread, or the caller in tools mode).
  std::mutex FHIDReadLock;
  std::string FHIDData;      // FHIDReadLock
  std::string FHIDLastDump;  // FHIDReadLock
  std::atomic<int32_t> FHIDInputReportLength{0};
  std::atomic<int32_t> FHIDOutputReportLength{0};
  std::atomic<uint16_t> FHIDCounter{0xFFFF};
  std::atomic<bool> FHIDOpenErrorLogged{false};
  unsigned FHIDTransferTimeoutMs = TQV_LibUsbDeviceHID::DefaultTransferTimeoutMs;
};

// The serial text up to its first "_"; the whole text when it has none or it stands first.
std::string GetBaseSerialNumber(const std::string& serial);
// The text behind the first "_" when that stands at position 2 or later; else empty.
std::string GetFriendlyName(const std::string& serial);

}  // namespace qv
