// The transport base of every connection kind: receive and tools rings, the receive event,
// last error, command pacing, statistics, the raw-byte recording and the instrument's identity
// and calibration. One object per open source; the source's report device reads through the
// virtual operations below.
//
// Close protocol. A virtual call made from the base destructor no longer reaches the subclass,
// so the base cannot stop a subclass's threads. Every concrete class therefore calls
// CloseDevice() as the first statement of its own destructor: it marks the device closing, wakes
// a read waiting on the receive event, calls the subclass's ClosePort() (still dispatched to the
// subclass there) and stops the recording. The subclass then joins its threads; only after
// that does the base destructor free the rings and the event the threads wrote into.
// CloseDevice() may be called more than once.
//
// Threads. Transport threads write the rings (which carry their own locks) and call the identity
// setters; the report fetch and application calls read them. Single values are atomic; texts
// are under FStateLock; the error triple under FErrorLock (a call with a record of its own,
// such as a command's write, keeps its errors there, on its thread only); the recording under
// FRecordLock; the LPW and flash read state under FCalibLock. Every command write goes through WriteCommand(),
// which serialises the fetch thread's command steps with the application's direct writes
// (calibration, flash reads). Lock order: FCalibLock, then FWriteLock, then the transport's own
// locks (USB thread lock), ring locks, logger locks. FStateLock, FErrorLock and FRecordLock are
// leaves (only ring and logger locks inside).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/QV_CommonTypes.h"

namespace qv {

class TCircularBuffer;
class TQV_Event;
class TQV_DeviceInfo;
class TQV_ReportDevice;
struct TQV_Statistics;

// Connection kind of a device object; the report device chooses its readers by it.
enum class TQV_DeviceKind : uint8_t {
  QV_Serial = 0,
  QV_HID = 1,
  QV_CDC = 2,
  QV_Remote = 3,
  QV_BinFile = 4,
  QV_TxtFile = 5,
  QV_RawFile = 6,
  QV_CAN_Tavik = 7,
  QV_TCP_Device = 8,
  QV_TCP_Archive = 9,
  QV_Simul = 10,
  QV_FPGAUSB = 11,
  QV_FPGANet = 12,
  QV_UYDNet = 13,
};

enum class TQV_DeviceStartState : uint8_t { unknown = 0, ColdStart = 1, WarmStart = 2 };

// A value without a name prints as its decimal number (QV_UYDNet prints as "13").
std::string GetDeviceKindName(uint8_t kind);
inline std::string GetDeviceKindName(TQV_DeviceKind k) { return GetDeviceKindName(static_cast<uint8_t>(k)); }
// Empty for values without a name.
std::string GetStartStateName(uint8_t state);

// The error of one call on a device (a command's write, a reopening attempt): its own, never
// the device's standing error, which the fetch takes on every empty read.
struct TQV_CallError {
  TQV_ErrorCode Code = QV_No_Err;
  std::string Text;
  uint32_t OSError = 0;
};

// Milliseconds of a steady clock. Devices and report devices take one so that tests can drive
// delays and repeats without sleeping.
using TQV_TickSource = std::function<uint64_t()>;
uint64_t SteadyTickMs();

inline constexpr uint32_t ReceiveBufferSize = 1u << 20;        // every kind but QV_Remote
inline constexpr uint32_t RemoteReceiveBufferSize = 1u << 21;  // QV_Remote
inline constexpr uint32_t ToolsBufferSize = 4096;
inline constexpr uint32_t DefaultReadTimeoutMs = 200;

// ColdFire calibration area and flash block.
inline constexpr uint32_t CalibrationAddress = 0x7E000;
inline constexpr uint32_t FlashAddress = 0x7F000;
inline constexpr uint8_t FlashBlockSize = 76;

class TQV_BaseDevice {
 public:
  // receiveEvent: the application's global receive event (only referenced) or null, in which
  // case the device makes and owns its own. kind decides the size of the receive ring, so a
  // subclass passes its kind here.
  TQV_BaseDevice(int loggerNo, int sourceId, TQV_Event* receiveEvent, bool resetEventWhenEmpty,
                 TQV_DeviceKind kind);
  virtual ~TQV_BaseDevice();
  TQV_BaseDevice(const TQV_BaseDevice&) = delete;
  TQV_BaseDevice& operator=(const TQV_BaseDevice&) = delete;

  // ----- virtual operations ------------------------------------------------------------------
  virtual std::string ToString() const;  // the class name by default
  virtual std::string GetHostName();
  virtual std::string GetIPAddress();
  // The address under which the instrument sees this connection, marked "(me)" in its list of
  // connected users: a LAN device's server address; empty for every other kind.
  virtual std::string GetOwnAddressForUsers() const { return {}; }
  virtual void SetDeviceStartState(TQV_DeviceStartState state);
  virtual void SetReceivedSec(uint32_t value);
  virtual void SetReferenceClockError(bool flag);
  virtual int32_t GetSerialNumberValue();
  virtual void SetLowLevelLog(bool flag);
  // Called by the reads when the receive ring is empty: closes the port and sets LastError when
  // the connection is gone (or a replay has ended), and returns true then.
  virtual bool CheckDeviceClosed() = 0;
  virtual int32_t GetPendingCmdsCount();
  virtual void SetBlockingIO(bool flag);  // only while the port is closed
  virtual void SetReadTimeoutMs(uint32_t ms);
  virtual int32_t GetDelayNextCmdMs();
  virtual void SetDelayNextCmdMs(int32_t ms);
  // The instrument's answer to a memory access (report code, then its data) was read: it ends
  // the command delay of the command it answers.
  virtual void AnswerReceived(uint16_t code, std::string_view data);
  virtual void DeleteCommands();
  virtual void ResetDevice();
  virtual void SetDeviceBufferAmount(uint32_t bytes);
  // Clears the error triple; a subclass forgets there what it logged once per error.
  void ClearError();
  virtual bool ReadLPWData(TQV_ReportDevice& requester);
  // A transport that learns the instrument's firmware itself, from the data it passes on (and
  // asks the instrument for it where the instrument does not send it unasked): AwaitFirmware
  // waits up to ms for it and answers whether it is known. The other kinds learn it at their
  // opening or from the fetch; they answer at once.
  virtual bool LearnsFirmware() const { return false; }
  virtual bool AwaitFirmware(uint32_t /*ms*/) { return GetFirmwareVersion() > 0; }
  // Ends the transport, clears PortIsOpened, true; callable on a closed device.
  virtual bool ClosePort() = 0;
  // Opens the transport; on failure false with LastError/LastErrorText set and the text in errText.
  virtual bool OpenPort(std::string& errText) = 0;
  // count bytes from the receive ring, or nothing; a blocking device waits once (see .cpp).
  virtual void DeviceRead(std::string& data, uint8_t count);
  // Hands the command to the transport; false with LastError/LastErrorText set on failure.
  // Callers outside a transport use WriteCommand(), never this directly.
  virtual bool DeviceWrite(const std::string& command) = 0;
  virtual void ToolsRead(std::string& data, uint8_t count);
  virtual void ReadToolsBuffer(std::string& data, uint8_t count);
  virtual bool ConfirmPeekedData(uint16_t count);
  virtual void PeekData(std::string& data, uint32_t count);
  virtual bool PeekChar(uint8_t& c);
  virtual bool IsSameDevice(const TQV_BaseDevice* other) const;
  virtual TQV_ErrorCode SimulateDataLoss();  // QV_DLL_internalError: not supported
  // Thread-safe: ends a WaitSleep running now (closing or reopening a source must not wait
  // out a transport's pauses). Transports extend it to their own waits and exchanges.
  virtual void Interrupt();
  // Moves on with every Interrupt.
  uint64_t InterruptGeneration() const { return FSleepGeneration.load(); }
  // A close aimed at this connection has begun: interrupts it, and every wait or exchange of it
  // that begins later ends at once too (for good: a device object is never opened again), but
  // those of the closing thread itself (TClosingScope), which still logs off.
  void BeginClosing();
  bool CloseBegun() const { return FCloseBegun.load(); }
  // The commands a source holds above this device (its own list, oldest first). A transport that
  // loses its connection takes them with its own queue, so that none made before the loss goes
  // out after it; owner: the holder, which forgets itself before it goes.
  using TQueuedAbove = std::function<std::vector<std::string>()>;
  void SetQueuedAbove(const void* owner, TQueuedAbove take);
  void ForgetQueuedAbove(const void* owner);
  std::vector<std::string> TakeQueuedAbove();
  // The connection ends for good after a fatal error: the commands reported queued that will now
  // never go out, as the text a fetch would get (empty: none); taken, so named once.
  virtual std::string TakeUnsentNote() { return {}; }
  // A command the source held and reported queued met a connection lost meanwhile (its write
  // refused as not connected): true when the transport names it with the others its loss took,
  // to a fetch once (the fetch's own error would be replaced by the loss's).
  virtual bool NoteHeldUnsent(const std::string& /*command*/) { return false; }
  // The thread that closes the device after BeginClosing: its own operations are not ended.
  class TClosingScope {
   public:
    explicit TClosingScope(const TQV_BaseDevice& device);
    ~TClosingScope();
    TClosingScope(const TClosingScope&) = delete;
    TClosingScope& operator=(const TClosingScope&) = delete;

   private:
    const void* FSaved;
  };

  // ----- close protocol (see the top of this file) -------------------------------------------
  void CloseDevice() noexcept;
  bool IsClosing() const { return FClosing.load(); }

  // ----- command writing ---------------------------------------------------------------------
  // DeviceWrite under the device's write lock. Every error the write sets or looks at on this
  // thread is the call's own (error): a fetch running beside it neither takes the command's
  // failure nor loses its own errors to it. A failed write that names no error is a write
  // error. error is cleared when the write went out.
  bool WriteCommand(const std::string& command, TQV_CallError& error);
  // The same for the device's own writes (openings, the fetch's readers): the error a failed
  // write names stands as the device's error, set in one step; a transport that refuses without
  // naming one (a TCP source) leaves the device's error as it is.
  bool WriteCommand(const std::string& command);

  // ----- errors ------------------------------------------------------------------------------
  // Inside a call with its own error record (WriteCommand, TCallErrorScope) on this thread, the
  // error operations below work on that record instead of the device's error.
  TQV_ErrorCode GetLastError() const;
  std::string GetLastErrorText() const;
  uint32_t GetLastOSError() const;
  void SetLastError(TQV_ErrorCode code, std::string_view text);
  // Code, text and operating-system number of a call's error, set together.
  void SetCallError(const TQV_CallError& error);
  // Sets the error only while none stands, in one step with the look; true when it did.
  bool SetLastErrorIfNone(TQV_ErrorCode code, std::string_view text);
  // The standing error keeps its code and takes this text, in one step with the look.
  void SetLastErrorText(std::string_view text);
  // The standing error with its text, read together.
  TQV_ErrorCode PeekLastError(std::string& text) const;
  // The standing error with its text, cleared in the same step (as ClearError). Transport
  // threads set errors while the fetch looks: one set meanwhile is taken here whole or stays
  // for the next look, never paired with another error's text nor lost between look and clear.
  TQV_ErrorCode TakeLastError(std::string& text);
  // LastOSError := code, LastError := as, text "<message>: (<code>)=<osText>", in one step: a
  // reader never sees the text under another code.
  void SetSystemError(uint32_t code, std::string_view message, std::string_view osText,
                      TQV_ErrorCode as = QV_System_Err);
  void SetOSError(uint32_t code, std::string_view message, TQV_ErrorCode as = QV_System_Err);

  // ----- waiting -----------------------------------------------------------------------------
  bool WaitReceiveEvent();
  void WaitSleep(uint32_t ms);

  // ----- ring state --------------------------------------------------------------------------
  uint32_t GetBufferAmount() const;
  bool IsConnected() const;
  // A USB instrument whose lost connection is being restored: the fetch keeps asking it.
  virtual bool IsRecovering() const { return false; }
  // The longest pause between measurements the fetch expects (USB instruments keep it).
  virtual void SetDataWatchdogMs(uint32_t) {}
  bool IsBufferCleared();  // takes the receive ring's cleared mark
  virtual void GetToolsData(std::string& data);
  TCircularBuffer& ReceiveBuffer() { return *FReceiveBuffer; }
  TCircularBuffer& ToolsBuffer() { return *FToolsBuffer; }
  TQV_Event* ReceiveEvent() const { return FReceiveEvent; }

  // ----- statistics --------------------------------------------------------------------------
  void UpdateBufferStatistics(uint32_t n);
  void AddReSync();
  void AddTransmitBufferOverflow();
  void UpdateRunningSince(int64_t ms);
  uint32_t GetTransmitBufferAmount() const;
  TQV_Statistics GetStatistics() const;  // a copy, with the receive ring's level

  // ----- kind tests and modes ----------------------------------------------------------------
  TQV_DeviceKind GetDeviceKind() const { return FDeviceKind.load(); }
  bool IsSerialDevice() const { return GetDeviceKind() == TQV_DeviceKind::QV_Serial; }
  bool IsUsbDevice() const {
    return GetDeviceKind() == TQV_DeviceKind::QV_HID || GetDeviceKind() == TQV_DeviceKind::QV_CDC;
  }
  bool IsRemoteDevice() const { return GetDeviceKind() == TQV_DeviceKind::QV_Remote; }
  bool IsCANDevice() const { return GetDeviceKind() == TQV_DeviceKind::QV_CAN_Tavik; }
  void ContextTool(bool flag);
  void SetDemoData(bool flag);
  void SetCmdResponse(TQV_CommandKind kind);
  void IncReportCounter() { ++FReportCounter; }
  std::string GetComPortName() const;

  // ----- binary recording of the raw byte stream ---------------------------------------------
  // Kinds 0 to 3 and 7 only (false otherwise). Appends to an existing file. Throws
  // std::runtime_error when the file cannot be created or opened.
  bool SaveBinaryData(const std::string& fileName);
  bool StopSaveBinaryData();
  void WriteBinaryData(const void* data, size_t length);
  bool IsRecording() const;

  // The command as upper-case hex for logs and error texts; of the login command (0x85 0x12 and
  // its password) only the first two bytes. Every text that shows a command goes through this.
  static std::string CommandToLogText(std::string_view command);
  // The text that tells the application of commands that did not go out, followed by why (none:
  // empty). It reaches the application whole, in a text line's buffer as in a record's data: it
  // names as many commands as fit, each whole, and says how many there were. Every text that
  // names unsent commands goes through this.
  static std::string UnsentCommandsText(const std::vector<std::string>& commands, std::string_view why);

  // ----- identity ----------------------------------------------------------------------------
  void SetFirmwareVersionNumber(int32_t n);
  void SetESPFirmwareVersion(int32_t major, int32_t minor);
  void SetFFPGAVersion(const std::string& text);
  void SetHardFeature(uint16_t w);
  void SetHardFeature32(uint32_t w);
  void SetIsGPL();
  void SetSerialNumberValue(int32_t v);
  void SetUserID(int n);  // 1..4, else 255
  void SetCFUserID(uint8_t n);
  uint8_t GetCFUserID() const { return FCFUserID.load(); }
  void CheckTimeStampBytes(std::string_view data);
  void SetPeerType(TQV_PeerType p);  // recorded-file replays only
  void SetZRAReportHeader(uint16_t w);
  void SetLastCommand(const std::string& cmd);
  void SetUserConnected(std::string_view answer);
  void ConnectedUsersToText(std::string& text, std::string_view answer, std::string_view ownAddresses) const;
  // The process-wide record of this instrument (created on first use); null while the serial
  // number is unknown.
  TQV_DeviceInfo* GetDeviceInfo();
  void SetCalibFactorFloatToInt(int32_t value);

  // Command classifiers; bit 7 of the first byte is ignored.
  static bool IsModeChangeCommand(std::string_view cmd);
  static bool IsChannelCommand(std::string_view cmd);
  static bool IsNVSCommand(std::string_view cmd);

  // ----- calibration -------------------------------------------------------------------------
  void Check7902Report(std::string& result, std::string_view answer);
  // How the calibration writes send the blocks of one write (named for the application):
  // WriteCommand for each by default. The source hands in one that keeps the order of the
  // commands held before them. Answers how many blocks went out or were held; fewer than all when
  // the block at that index failed (error receives why), and the blocks after it are not sent.
  // The blocks are built by build, for the instrument generation the device knows when it is
  // called: a writer that holds them until the generation is known builds them again then.
  using TBlockBuilder = std::function<std::vector<std::string>()>;
  using TCommandWriter = std::function<size_t(std::string_view name, const TBlockBuilder& build, TQV_CallError& error)>;
  // The writes: false when a block failed (the blocks after it are not sent); error (when given)
  // receives why, else it stands as the device's error.
  bool SetLPWData(const TLPWSettings& settings, TQV_CallError* error = nullptr, const TCommandWriter& writer = {});
  bool SetCalibrationData(const TQV_DoubleValues& values, TQV_CallError* error = nullptr,
                          const TCommandWriter& writer = {});
  // False for a text that does not parse, and for a failed write; writeError (when given)
  // receives the write's own error then (QV_No_Err for a text that does not parse).
  bool SetLPWDataString(const std::string& text, TQV_CallError* writeError = nullptr, const TCommandWriter& writer = {});
  bool SetCalibrationDataString(const std::string& text, TQV_CallError* writeError = nullptr,
                                const TCommandWriter& writer = {});
  void ReadFlash();
  // A report device that goes away drops itself as the LPW requester.
  void ForgetLPWRequester(const TQV_ReportDevice* requester);
  // The LPW read that runs: the slice last asked for (0-based) and when; false when none runs.
  bool RunningLPWRead(int32_t& slice, uint64_t& askedAt) const;
  // Ends the running read: answers that come later ask for no further slice.
  void AbandonLPWRead();
  // A slice request of the running read has gone out now: its answer's wait counts from here,
  // not from when a queue took it.
  void LPWRequestWritten();
  int32_t GetLPWReadCount() const;
  int32_t GetLastLPWSlice() const;
  std::string GetFlashData() const;
  int32_t GetFlashStatus() const;

  // ----- plain getters and setters -----------------------------------------------------------
  int LoggerNo() const { return FLoggerNo; }
  int SourceID() const { return FSourceID; }
  int32_t GetCalibFactorFloatToInt() const { return FCalibFactorFloatToInt.load(); }
  TQV_CommandKind GetCmdResponse() const { return FCmdResponse.load(); }
  uint16_t GetZRAReportHeader() const { return FZRAReportHeader.load(); }
  std::string GetLastCommand() const;
  uint64_t GetLastCommandTick() const { return FLastCommandTick.load(); }
  uint8_t GetLastReadBlock() const { return FLastReadBlock.load(); }
  bool GetToolsMode() const { return FToolsMode.load(); }
  TQV_DeviceStartState GetDeviceStartState() const { return FDeviceStartState.load(); }
  bool GetReferenceClockError() const { return FReferenceClockError.load(); }
  uint8_t GetUserID() const { return FUserID.load(); }
  int32_t GetESPFirmwareMajor() const { return FESPFirmwareMajor.load(); }
  int32_t GetESPFirmwareMinor() const { return FESPFirmwareMinor.load(); }
  int32_t GetFirmwareVersion() const { return FFirmwareVersion.load(); }
  uint8_t GetFlagVersion() const { return FFlagVersion.load(); }
  uint16_t GetHardFeature() const { return FHardFeature.load(); }
  uint32_t GetHardFeature32() const { return FHardFeature32.load(); }
  bool GetOpt7019() const { return FOpt7019.load(); }
  void SetOpt7019(bool on) { FOpt7019 = on; }
  bool GetIsGPL() const { return FIsGPL.load(); }
  std::string GetConnectedUsers() const;
  bool GetDemoData() const { return FDemoData.load(); }
  bool GetLowLevelLog() const { return FLowLevelLog.load(); }
  TQV_FPGAVendor GetFPGAVendor() const { return FFPGAVendor.load(); }
  std::string GetFPGAVersion() const;
  TFormatSettings GetFormatSettings() const {
    const uint16_t packed = FFormatSettings.load();
    return TFormatSettings{static_cast<char>(packed & 0xFF), static_cast<char>(packed >> 8)};
  }
  // The source's number format, which the device's own texts (LPW and calibration) use.
  void SetFormatSettings(const TFormatSettings& fs) { FFormatSettings = PackFormatSettings(fs); }
  bool GetResetEventWhenEmpty() const { return FResetEventWhenEmpty; }
  uint32_t GetReceivedSec() const { return FReceivedSec.load(); }
  bool GetSerialNumberKnown() const { return FSerialNumberKnown.load(); }
  bool GetSaveRawData() const { return FSaveRawData.load(); }
  std::string GetPortName() const;
  int32_t GetChannelCount() const { return FChannelCount.load(); }
  void SetChannelCount(int32_t n) { FChannelCount = n; }
  uint32_t GetRepeatAddress() const { return FRepeatAddress.load(); }
  void SetRepeatAddress(uint32_t a) { FRepeatAddress = a; }
  TQV_PeerType GetPeerType() const { return FPeerType.load(); }
  int32_t GetReportCounter() const { return FReportCounter.load(); }
  void SetReportCounter(int32_t n) { FReportCounter = n; }
  bool GetResetCmdSent() const { return FResetCmdSent.load(); }
  void SetResetCmdSent(bool f) { FResetCmdSent = f; }
  bool GetPortIsOpened() const { return FPortIsOpened.load(); }
  bool GetForcedClose() const { return FForcedClose.load(); }
  void SetForcedClose(bool f) { FForcedClose = f; }
  bool GetBlockingIO() const { return FBlockingIO.load(); }
  bool GetDirectWrite() const { return FDirectWrite.load(); }
  uint32_t GetReadTimeoutMs() const { return FReadTimeoutMs.load(); }
  int32_t GetDelayNextCmdMsRaw() const { return FDelayNextCmdMs.load(); }
  // The rest of a command delay still running, 0 once it has run out (whether or not a report
  // has ended it since); nothing logged.
  int32_t DelayRestMs() const;

  // The device's steady clock (tests inject one before the device is used).
  void SetTickSource(TQV_TickSource tick) { FTick = std::move(tick); }
  uint64_t NowTick() const { return FTick(); }

 protected:
  // For the transports, which decide these themselves.
  void StorePeerType(TQV_PeerType p) { FPeerType = p; }
  void SetDeviceKind(TQV_DeviceKind k) { FDeviceKind = k; }
  void SetPortIsOpened(bool f) { FPortIsOpened = f; }
  void SetDirectWrite(bool f) { FDirectWrite = f; }
  void SetToolsMode(bool f) { FToolsMode = f; }
  // For transports that switch blocking reads on while open.
  void StoreBlockingIO(bool f) { FBlockingIO = f; }
  void SetPortName(std::string name);
  // The operating-system error number behind the last error, kept beside its text.
  void StoreLastOSError(uint32_t code);
  // Called after every clearing of the error (ClearError, TakeLastError), outside the error lock.
  virtual void ErrorCleared() {}

  // A read routine and a write routine a subclass may bind to its transport; the base never
  // calls them.
  std::function<void(std::string& data, uint32_t count)> ReadHook;
  std::function<bool(const std::string& command)> WriteHook;

 private:
  // WriteCommand without its default error: error holds only what the write itself named.
  bool WriteNamingOwnError(const std::string& command, TQV_CallError& error);
  std::string LogPrefixed(std::string_view method) const;
  void ResetLPWReadState();  // under FCalibLock
  // The blocks of one calibration write through writer (WriteCommand without one); a failure
  // goes to error, or stands as the device's error without one. what names the write in the log.
  bool WriteCalibrationBlocks(std::string_view what, std::string_view name, const TBlockBuilder& build,
                              TQV_CallError* error, const TCommandWriter& writer);
  // The blocks of a write, the LPW read's slice request, for the generation known now.
  std::vector<std::string> LPWBlocks(const TLPWSettings& settings) const;
  // data: the values as the instrument takes them (four bytes each).
  std::vector<std::string> CalibrationBlocks(const std::string& data) const;
  std::string LPWReadCommand(uint8_t slice) const;
  void ReadFlashStatus1(uint32_t amount);

  const int FLoggerNo;
  const int FSourceID;
  TQV_TickSource FTick;

  std::atomic<int32_t> FCalibFactorFloatToInt{0};
  std::atomic<TQV_CommandKind> FCmdResponse{TQV_CommandKind::none};
  std::atomic<int32_t> FDelayNextCmdMs{0};
  std::atomic<uint64_t> FDelayStart{0};
  std::atomic<uint16_t> FZRAReportHeader{0xFFFF};
  std::string FLastCommand;  // FStateLock
  int FSecretBytesLeft = 0;  // FStateLock; password bytes of a login sent byte by byte
  std::atomic<uint64_t> FLastCommandTick{0};
  std::atomic<uint8_t> FLastReadBlock{255};
  std::atomic<bool> FToolsMode{false};
  std::atomic<TQV_DeviceStartState> FDeviceStartState{TQV_DeviceStartState::unknown};
  std::atomic<bool> FReferenceClockError{false};
  std::atomic<uint8_t> FUserID{255};
  std::atomic<int32_t> FESPFirmwareMajor{-1};
  std::atomic<int32_t> FESPFirmwareMinor{-1};
  std::atomic<int32_t> FFirmwareVersion{0};
  std::atomic<uint8_t> FFlagVersion{255};
  std::atomic<uint16_t> FHardFeature{0};
  std::atomic<uint32_t> FHardFeature32{0};
  std::atomic<bool> FOpt7019{false};
  std::atomic<bool> FIsGPL{false};
  std::string FConnectedUsers;  // FStateLock
  std::atomic<bool> FDemoData{false};
  std::atomic<bool> FLowLevelLog{false};

  // LPW and flash read state, FCalibLock.
  TQV_ReportDevice* FLPWRequester = nullptr;
  int32_t FLPWReadCount = 0;
  // Written under FCalibLock, read without it too: a fetch's command step looks at the running
  // read while another call may hold the write lock, which comes after FCalibLock.
  std::atomic<int32_t> FLastLPWSlice{-1};
  std::atomic<uint64_t> FLPWAskedAt{0};  // when the last slice was asked for, set before the slice
  std::unique_ptr<TLPWSettings> FLPWSettings;
  uint8_t FFlashAmount = FlashBlockSize;
  int32_t FFlashStatus = 0;
  uint64_t FFlashStartTick = 0;
  std::string FFlashData;

  // Calibration and LPW texts are written and parsed with it; set by an application call
  // while a fetch may read it. One atomic: a reader never sees a new decimal separator beside
  // the old thousand separator (after a swap both would be the same character). Packed into
  // one 16-bit word: an atomic of the two-character struct needs libatomic with some compilers.
  static constexpr uint16_t PackFormatSettings(const TFormatSettings& fs) {
    return static_cast<uint16_t>(static_cast<uint8_t>(fs.DecimalSeparator) |
                                 (static_cast<uint16_t>(static_cast<uint8_t>(fs.ThousandSeparator)) << 8));
  }
  std::atomic<uint16_t> FFormatSettings{PackFormatSettings(TFormatSettings{})};
  std::atomic<TQV_FPGAVendor> FFPGAVendor{TQV_FPGAVendor::unknown};
  std::string FFPGAVersion;  // FStateLock
  const bool FResetEventWhenEmpty;
  std::unique_ptr<TQV_Event> FOwnEvent;
  TQV_Event* FReceiveEvent = nullptr;
  std::atomic<uint32_t> FReceivedSec{0};
  std::unique_ptr<TCircularBuffer> FReceiveBuffer;
  std::atomic<bool> FSerialNumberKnown{false};
  std::unique_ptr<TCircularBuffer> FToolsBuffer;
  std::FILE* FRecording = nullptr;  // FRecordLock
  std::atomic<bool> FSaveRawData{false};
  std::atomic<uint8_t> FCFUserID{255};
  std::string FPortName;  // FStateLock
  std::atomic<TQV_DeviceKind> FDeviceKind;
  std::atomic<int32_t> FChannelCount{0};
  std::atomic<uint32_t> FRepeatAddress{0};
  std::atomic<TQV_PeerType> FPeerType{TQV_PeerType::unknown};
  std::atomic<int32_t> FReportCounter{0};
  std::atomic<bool> FResetCmdSent{false};
  std::atomic<int32_t> FSerialNumberValue{-1};
  std::string FLastErrorText;  // FErrorLock
  std::atomic<TQV_ErrorCode> FLastError{QV_No_Err};
  std::atomic<uint32_t> FLastOSError{0};
  std::atomic<bool> FPortIsOpened{false};
  std::atomic<bool> FForcedClose{false};
  std::atomic<bool> FBlockingIO{false};
  std::atomic<bool> FDirectWrite{false};
  std::atomic<uint32_t> FReadTimeoutMs{DefaultReadTimeoutMs};
  std::atomic<bool> FClosing{false};
  std::unique_ptr<TQV_Statistics> FStatistics;  // FStatsLock

  mutable std::mutex FStateLock;
  mutable std::mutex FErrorLock;
  mutable std::mutex FRecordLock;
  mutable std::mutex FStatsLock;
  mutable std::recursive_mutex FCalibLock;
  std::recursive_mutex FWriteLock;
  std::mutex FSleepLock;  // leaf
  std::condition_variable FSleepWake;
  std::atomic<uint64_t> FSleepGeneration{0};  // moved on by Interrupt under FSleepLock
  std::atomic<bool> FCloseBegun{false};       // set once by BeginClosing, before its Interrupt
  std::mutex FQueuedAboveLock;        // before the holder's own list lock
  const void* FQueuedAboveOwner = nullptr;  // FQueuedAboveLock
  TQueuedAbove FQueuedAbove;                // FQueuedAboveLock
  // Whether a close has begun that this thread does not run itself.
  bool EndedByClose() const;

 protected:
  // An operation this thread runs on the device (a command, an open, a close) remembers the
  // interrupt generation it began with: an Interrupt after that start ends its waits and
  // exchanges, one before it does not (a close that follows the interrupt still logs off).
  // An operation that begins after a close of the device began (BeginClosing) counts as
  // interrupted from its start, unless this thread runs that close.
  // A scope inside a running operation of the same device keeps the outer start.
  class TOperationScope {
   public:
    explicit TOperationScope(const TQV_BaseDevice& device);
    ~TOperationScope();
    TOperationScope(const TOperationScope&) = delete;
    TOperationScope& operator=(const TOperationScope&) = delete;

   private:
    const void* FSavedDevice;
    uint64_t FSavedStart;
  };
  // While it lives, the error operations of this device on this thread work on record (see
  // GetLastError): an attempt whose error must not stand meanwhile (a reopening that keeps the
  // error it reports) or a command's write. Scopes nest; the inner record wins.
  class TCallErrorScope {
   public:
    TCallErrorScope(const TQV_BaseDevice& device, TQV_CallError& record);
    // The device's own error again, inside a call: what a health check run by a write finds
    // concerns the connection and is the fetch's to report.
    explicit TCallErrorScope(const TQV_BaseDevice& device);
    ~TCallErrorScope();
    TCallErrorScope(const TCallErrorScope&) = delete;
    TCallErrorScope& operator=(const TCallErrorScope&) = delete;

   private:
    const void* FSavedDevice;
    TQV_CallError* FSavedRecord;
  };
  // This thread's record for this device, or null.
  TQV_CallError* OwnCallError() const;
  // Whether this thread runs an operation of this device, and the generation it began with.
  bool HasOperation() const;
  uint64_t OperationStart() const;
};

}  // namespace qv
