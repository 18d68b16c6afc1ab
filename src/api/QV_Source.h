// One numbered measurement source: its loggers, its current device wrapped in a report device,
// the report-check state of its report path, and its own report orders, through which
// application threads fetch its reports (ReportOrders).
//
// Threads. Settings and queries run on an application thread under the API lock. Whatever waits
// for a peer runs outside it: a fetch (GetReport, GetReportStruct), an opening, a close and a
// command to the instrument. A fetch, an opening and a close hold FFetchLock (closing or
// replacing the device waits for a running fetch, which the close wakes first; a fetch that
// closes its own connection after a fatal device error takes it again without waiting, it is
// re-entrant). Commands hold FCommandLock, so that they go out in the order they were made,
// and reach the device through a snapshot of the connection. A close or an opening takes
// FCommandLock before FFetchLock, waking the device until a running command has ended: the
// device is never closed under a command still talking to it. It wakes and marks closing only
// the connections its ticket closes, never one a later opening made. A fetch only tries
// FCommandLock: a close after a fatal error that finds a command running is finished after the
// fetch left FFetchLock (FinishFatalClose). The report-check state is touched
// only by the fetching thread, or by an opening (fetch lock held).
// Openings and closes take a ticket under the API lock (FOpenGeneration), in the order the
// application made them: a later ticket ends the waits of an earlier opening, and a close never
// closes the connection of an opening that came after it.
//
// Files by role: QV_Source.cpp (lifecycle and opening), QV_SourceReports.cpp (retrieval),
// QV_SourceSettings.cpp (settings, logs, device queries), QV_SourceCommands.cpp (commands),
// QV_SourceRecordings.cpp (recordings), QV_SourceTcp.cpp (the TCP server and log client).
#pragma once

#include <array>
#include <condition_variable>
#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "api/NetHelpers.h"
#include "api/QV_Recording.h"
#include "api/QV_ReportConvert.h"
#include "api/ApiLock.h"
#include "api/SourceTcpLog.h"
#include "core/QV_CommonTypes.h"
#include "tcp_service/QV_TcpReceiver.h"
#include "tcp_service/QV_TcpServer.h"

namespace qv {

class TQV_Event;
class TQV_BaseDevice;
class TQV_ReportDevice;
class TSourceItem;
struct TCommandContext;
struct TCommandLogLine;

enum TOrderState : int32_t { osNew = 0, osRunning = 1, osDone = 2, osToBeFreed = 3 };

// One order of Multi_GetReportEx. Only the thread that registered it executes it; its state is
// atomic because registration and collection (under the API lock) read it while the caller
// executes outside the lock.
struct TGetReportItem {
  uint64_t CallerThread = 0;
  TSourceItem* Source = nullptr;
  int32_t SourceID = 0;
  std::atomic<int32_t> State{osNew};
  std::string ReportText;
  int64_t TimeValue = -1;
  TQV_ErrorCode Result = QV_No_Err;
};

// One order of Multi_GetReportStruct.
struct TGetReportItemStruct {
  uint64_t CallerThread = 0;
  TSourceItem* Source = nullptr;
  int32_t SourceID = 0;
  std::atomic<int32_t> State{osNew};
  TQV_ReportStruct Report;
};

// A source cannot be made: the logger list has no room for its three loggers.
class ENoLoggersLeft : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TSourceItem final : public IReportConvertHost {
 public:
  // The command lock: a plain lock for commands; a close waits for it while it wakes the device.
  class TCommandLock {
   public:
    void lock();
    void unlock();
    // Never waits: a fetch holding the fetch lock may only try it.
    bool try_lock();
    // Takes the lock, calling interrupt now and every 20 ms while a command holds it.
    void LockInterrupting(const std::function<void()>& interrupt);
    bool HeldByThisThread();
    // Held by some thread now (a command, an opening or a close running).
    bool Busy();

   private:
    std::mutex FLock;
    std::condition_variable FFree;
    bool FBusy = false;        // FLock
    std::thread::id FOwner;    // FLock
  };
  TSourceItem(int id, TQV_Event* receiveEvent, bool resetEventWhenEmpty);
  ~TSourceItem() override;
  TSourceItem(const TSourceItem&) = delete;
  TSourceItem& operator=(const TSourceItem&) = delete;

  int ID() const { return FID; }
  // The source's three consecutive loggers: main, stream and stream-debug log.
  int MainLogger() const { return FMainLogger; }
  int StreamLogger() const { return FMainLogger + 1; }
  int StreamDebugLogger() const { return FMainLogger + 2; }
  const std::string& LogPrefix() const { return FLogPrefix; }

  // ----- connection ----------------------------------------------------------------------------
  TQV_ErrorCode SplitConnectionString(std::string text, uint8_t& userId, std::string& port,
                                      std::string& parameter);
  // An opening in two steps. Prepare (API lock) reads the connection string's flags and the
  // settings, and takes an enumerated instrument from the device list; what it leaves to Make
  // (a device whose making may wait, as the network-instrument library's) runs in Open.
  struct TPreparedOpening {
    std::unique_ptr<TQV_BaseDevice> Device;
    std::function<std::unique_ptr<TQV_BaseDevice>(std::string& errorText, TQV_ErrorCode& code)> Make;
    TQV_ErrorCode Code = QV_No_Err;
    std::string ErrorText;
    bool Blocking = false;
    bool Tools = false;
    uint8_t UserID = 255;
    bool CheckUsers = false;
    bool SetServerPort = false;
    uint16_t ServerPort = 0;
    // Make runs after the connection before it closed (a recorded file's lock is the source's
    // own until then).
    bool MakeAfterClose = false;
  };
  TPreparedOpening PrepareOpening(uint8_t userId, std::string port, const std::string& parameter, bool blocking,
                                  bool tools);
  // Open (no API lock): closes the connection before the opening's ticket and opens the new
  // one; errorText gets the failure's text.
  TQV_ErrorCode OpenPrepared(TPreparedOpening prepared, uint64_t ticket, std::string& errorText);
  // generation: the ticket of the opening that made the device. Unpublished (publish false),
  // the fetch path sees it while Connection() does not yet: an opening still checks it.
  void SetActualDevice(std::unique_ptr<TQV_BaseDevice> device, bool freeOld, uint64_t generation = 0,
                       bool publish = true);
  // Closes whatever connection the source has (destruction).
  void CloseConnection();
  // The fetch's close after a fatal device error (fetch lock held). The command lock comes
  // before the fetch lock: when a command holds it, the connection is marked closing (the
  // command ends) and FinishFatalClose closes it once the fetch left the fetch lock.
  void CloseConnectionAfterFatalError();
  // Without the fetch lock, after every fetch: the close a fetch left to it, if any.
  void FinishFatalClose();
  // A close as the application asks for it: BeginClose (API lock) ends the waits of every
  // earlier opening and of a running fetch and returns the close's ticket; EndClose (no API
  // lock: it waits for them and for the device's log-off) closes the connection unless a later
  // opening made it.
  uint64_t BeginClose();
  void EndClose(uint64_t ticket);
  // After BeginClose, without waiting: whether EndClose has anything to close or to wait for (a
  // connection, an opening, a call holding the command or fetch lock). A source without any
  // needs no close: an opening that took its ticket before that close finds it aborted.
  bool CloseHasWork();
  // For a close or an opening with that ticket, before the fetch lock: waits until no command
  // runs, ending the waits of the connections it will close (those of earlier tickets) and of
  // none other: a connection that a later opening made is left alone.
  std::unique_lock<TCommandLock> TakeCommandLockForClose(uint64_t ticket);
  // Marks closing (and so interrupts) every connection of a ticket before this one, and the
  // device an earlier opening is opening.
  void EndWaitsBefore(uint64_t ticket);
  // Makes a fetch that waits for data or pacing return at once (it finds nothing new), and ends
  // the waits of the connections before the ticket and of an opening in progress before it.
  void WakeFetch(uint64_t ticket);
  // The opening with that ticket starts its device work now (fetch lock held): it counts as
  // aborted from the moment a later ticket was taken or a wake-up came.
  void BeginOpening(uint64_t ticket);
  bool OpeningAborted() const { return FUsersCheckAbort.load(); }
  TQV_ErrorCode SetServerIPforPeer(const std::string& ip);
  // The system tools that resolve "HOST:/" names (tests point them at stand-ins).
  void SetNetTools(const TNetTools& tools) { FNetTools = tools; }
  const TNetTools& NetTools() const { return FNetTools; }
  // The time a LAN instrument's answer to the log-on may take (0: the device's own 500 ms); tests
  // on an emulated CPU allow for it, where the instrument on the same machine answers late.
  void SetLanConnectAnswerMs(uint32_t ms) { FLanConnectAnswerMs = ms; }
  const std::string& GetServerIPforPeer() const { return FServerIPforPeer; }
  std::string GetOutputPath() const { return FOutputPath; }
  void SetOutputPath(std::string& errorText, const std::string& path);
  const std::string& LastErrorText() const { return FLastErrorText; }
  bool HasDevice() const { return Connection() != nullptr; }
  // The report device, or null (handed to the application as an opaque handle).
  TQV_ReportDevice* ActualDevice() const {
    const auto conn = Connection();
    return conn ? conn->Report.get() : nullptr;
  }

  // The current connection: the device and the report device that reads it (freed first).
  struct TConnection {
    std::unique_ptr<TQV_BaseDevice> Device;
    std::unique_ptr<TQV_ReportDevice> Report;
    uint64_t Generation = 0;  // the ticket of the opening that made it
    ~TConnection();
  };
  // A snapshot for calls that run under the API lock alone: it keeps both objects alive even
  // when a fetch closes the connection meanwhile (after a fatal device error).
  std::shared_ptr<TConnection> Connection() const;

  // Flags of the last parsed connection string.
  bool IsRawZRA() const { return FRawZRA; }
  bool IsHostConnection() const { return FHostConnection; }
  bool IsUYDConnection() const { return FUYDConnection; }
  bool UYDLibraryLog() const { return FUYDLibraryLog; }
  bool LoopForEver() const { return FLoopForEver; }
  bool WaitInterval() const { return FWaitInterval; }

  // ----- report retrieval (fetching thread, FFetchLock held) -----------------------------------
  TQV_ErrorCode ProcessString(std::string& text);
  TQV_ErrorCode GetReportString(std::string& text);
  TQV_ErrorCode GetReport(std::string& text, int64_t& time);
  void ExecuteReportOrder(TGetReportItem& order);
  void GetReportStruct(TGetReportItemStruct& order);
  TQV_ErrorCode GetToolsData(std::string& text);
  void ResetPhaseData();
  void ReSync() override;

  TQV_ErrorCode ConfigSimulatorChannel(int32_t channel, double base, double stdDev);

  void SetSend7016(bool on) { FSend7016 = on; }
  bool GetSend7016() const { return FSend7016; }

  // ----- measurement rhythm check --------------------------------------------------------------
  void CheckDataPerSecondCounter(std::string& message, bool addPrefix) override;
  void ResetTimestampDataCounter() override;
  void IncDataCounter() { ++Check().timestampCounter; }
  bool IsTimestampOrDataReport() const;
  // Milliseconds between two measurements by the data header; 0 while no valid rate is known.
  uint32_t GetDataRate() const;

  // ----- TCP report server (API lock; the fetch reaches the server through its atomic view) --
  // A stop, a start that stops the server running on another port, and a change of the
  // APPDATA handler return once the calls of the handler they ended have returned: they wait
  // for them after leaving the API lock (apiLock), at once when called from inside the handler.
  // port: 0 = any free port; the bound port on success.
  bool StartTcpServer(uint16_t& port, TLeavableApiLock* apiLock = nullptr);
  bool StopTcpServer(TLeavableApiLock* apiLock = nullptr);
  std::string GetTcpServerError() const;
  void EnableArchive(bool on);
  void SetupArchive(std::string& errorText, const std::string& path);
  void TcpReportLogTime(std::string_view data, int32_t logType, double time);
  void TcpSaveLogData(std::string_view data, int32_t logType, int32_t code, int32_t subCode);
  void TcpClearLogData(int32_t logType, int32_t code, int32_t subCode);
  TQV_ErrorCode SetTcpAppDataCallback(TTcpAppDataCallback callback, void* data, TLeavableApiLock* apiLock = nullptr);
  TQV_TcpServer* TcpServer() const { return FTcpServerView.load(); }
  // Reports too long for an archive item, left out (fetching thread).
  uint64_t ArchiveSkipped() const { return FArchiveSkipped; }

  // ----- TCP log client and application data (API lock) ----------------------------------------
  // On failure address holds the message. With apiLock, the API lock is left while the server's
  // answer is awaited; the client becomes the source's only if no close, new opening or unload
  // came meanwhile (else the opening fails, "... aborted").
  TQV_ErrorCode OpenTcpLog(std::string& address, const std::string& mode, bool useUtc, const std::string& utcFormat,
                           bool useZra, const std::string& zraFormat, TLeavableApiLock* apiLock = nullptr);
  void CloseTcpLog();
  // The close under the API lock: the client's waits are ended and it is no longer the
  // source's; the caller frees it (its threads joined, its DISCONN answered or timed out)
  // outside the API lock.
  std::shared_ptr<TQV_TcpReceiver> DetachTcpLog();
  TQV_ErrorCode GetTcpLog(std::string& line);
  // The log client's line callback (its data thread); null: the client has a new error. Lines
  // of a client that is no longer the source's (generation) are dropped.
  void TcpReceiverReceived(const std::string* line, uint64_t generation);
  // To the log client's server, else through a live TCP source's device; text gets the answer.
  // With apiLock, the API lock is left while the answer is awaited (a close meanwhile ends it).
  TQV_ErrorCode TcpAppData(std::string& text, TLeavableApiLock* apiLock = nullptr);
  TQV_TcpReceiver* TcpLogClient() const { return FTcpLog.get(); }
  const TTcpLogRing& TcpLogLines() const { return FTcpLogLines; }

  // ----- recordings -------------------------------------------------------------------------------
  // False with the reason in error when the file could not be created or opened.
  bool StartSaveReportData(const std::string& name, std::string& error);
  bool StopSaveReportData();
  void WriteReportStructLine(const TQV_ReportStruct& record);
  bool StartSaveBinaryData(const std::string& name);
  bool StopSaveBinaryData();

  // ----- logs ------------------------------------------------------------------------------------
  // Each returns the text of the last failed opening (empty after a successful one).
  std::string SetDebugLogFile(bool on, const std::string& name, bool errorOnly);
  std::string SetStreamLogFile(bool on, const std::string& name, bool errorOnly);
  std::string DebugGetFilename() const { return IsLogOpen(FMainLogger) ? GetLogFileName(FMainLogger) : std::string(); }
  // False (with an error line) for a type that is not a limit type.
  bool SetDebugLogLimit(uint8_t type, uint32_t size);

  // ----- device queries (answers without a device in brackets) --------------------------------------
  uint8_t GetDeviceStartState() const;      // [0]
  int32_t GetBufferAmount() const;          // [0]
  int32_t GetTransmitBufferAmount() const;  // [0]
  int32_t GetHardFeature() const;           // [0]
  int32_t GetFirmwareVersion() const;       // [-1]
  uint8_t GetUserID() const;                // [255]
  uint8_t GetDeviceKind() const;            // [255]
  int32_t GetSerialNumber() const;          // [-1]; may read the instrument's flash (FCommandLock)
  bool IsFileDevice() const;                // [false]

  // ----- commands (FCommandLock, without the API lock: a command may wait for its answer) --------
  // Held by the exports around every call below that reaches the instrument.
  TCommandLock& CommandLock() { return FCommandLock; }
  // Validates and queues; a refused command is replaced by the text to hand back (QV_CmdIgnored).
  TQV_ErrorCode SendCommand(std::string& command);
  TQV_ErrorCode RemoteLogin(uint32_t value, std::string& errorText);
  TQV_ErrorCode RequestConnectedUser();
  TQV_ErrorCode ResetDevice();
  int32_t GetPendingCmdsCount();
  // False (with an error line) for a negative limit, which would refuse every command.
  bool SetCommandLimit(int32_t limit);
  int32_t GetCommandLimit() const { return FCommandLimit; }
  void SetCalibFactorFloatToInt(int32_t factor);

  // ----- calibration of the instrument (FCommandLock, without the API lock) -----------------------
  // Export result codes: 10 without a device, 12 where the instrument cannot take it.
  int32_t SetHTBCalibrationData(const std::string& text);
  int32_t ReadLPWData();
  int32_t SetLPWData(const std::string& text);

  // ----- settings --------------------------------------------------------------------------------
  void SetRawDataAllowed(bool allowed) { FRawDataAllowed = allowed; }
  bool RawDataAllowed() const { return FRawDataAllowed; }
  void SetOpt7019(bool on);
  bool Opt7019() const { return FOpt7019; }
  void SetLowLevelLog(bool on);
  void SetReportLog(bool on);
  bool SetDecimalSeparator(char c);
  char GetDecimalSeparator() const { return FDecimalSeparator.load(); }
  // The separator a running fetch converts with: taken once per fetch (fetching thread).
  char FetchDecimalSeparator() { return FConverter.Settings().FormatSettings.DecimalSeparator; }
  TFormatSettings FormatSettings() const { return {FDecimalSeparator.load(), FThousandSeparator.load()}; }
  void SetHTB(int32_t value);
  int32_t GetHTB() const { return FHTB; }
  void SetIsHTBonly(bool on);
  bool IsHTBOnly() const { return FHTBOnly; }
  void SetReferenceClockError(bool on) override;
  int32_t GetCalibFactorFloatToInt() const { return FCalibFactor; }
  const std::string& VersionText() const { return FVersionText; }

  // Held by the thread that runs a report order of this source; closing or replacing the
  // device takes it too, and so waits for a running fetch.
  std::recursive_mutex& FetchLock() { return FFetchLock; }
  // The source's own report orders, reused by every call; a call owns one while its flag is set.
  struct TOrders {
    std::atomic<bool> TextClaimed{false};
    std::atomic<bool> StructClaimed{false};
    TGetReportItem Text;
    TGetReportItemStruct Struct;
  };
  TOrders& Orders() { return FOrders; }

  // ----- report-check state (fetching thread) ---------------------------------------------------
  TReportCheckState& Check() { return FConverter.State(); }
  const TReportCheckState& Check() const { return const_cast<TReportConverter&>(FConverter).State(); }
  TReportConverter& Converter() { return FConverter; }
  // Kept answers, delivered first by the next pull.
  const std::string& KeptReport() const { return FProcessStringReceived; }
  const std::string& KeptText() const { return FProcessStringReceived_ASCII; }

  // ----- what the report conversion asks of its source and device --------------------------------
  void WriteReportLine(std::string_view line) override;
  void UpdateIsHTBonly() override;
  void AddTransmitBufferOverflow() override;
  void SetReceivedSec(uint32_t value) override;
  uint32_t GetReceivedSec() override;
  uint8_t UserID() override;
  void ConnectedUsersToText(std::string& text, std::string_view payload) override;
  void Check7902Report(std::string& result, std::string_view payload) override;
  void BinValuesToText(std::string& text, std::string_view bytes, int32_t divisor) override;

 private:
  // Maps a non-zero device code to its report text; closes the connection where it is fatal.
  TQV_ErrorCode MapDeviceError(TQV_ErrorCode code, std::string& text, const char* where, bool recordRoad,
                               TQV_ReportStruct* record);
  // A fetch on a device that is no longer connected: its pending error, mapped, once.
  TQV_ErrorCode TakeClosedDeviceError(std::string& text, const char* where, TQV_ReportStruct* record);
  // The commands a connection ended by a fatal error never wrote, once: QV_CmdIgnored with the
  // text; QV_No_Err when there are none.
  TQV_ErrorCode TakeUnsentNote(std::string& text);
  // True for an error answer equal to the previous one (dropped); otherwise it becomes the
  // previous answer.
  bool RepeatsPreviousAnswer(TQV_ErrorCode code, const std::string& text);
  // Whether the source holds reports for later fetches that a fetch delivers without reading
  // the device: packed parts, kept answers and the reports the text reader holds back, or on the
  // record road the report device's saved records.
  bool HoldsKeptReport(bool recordRoad) const;
  void StoreArchiveReport(const std::string& report);
  // A text source's line: kept by its code as a report is, stored as the line itself.
  void StoreArchiveLine(TQV_TcpServer& server, std::string_view line);
  TArchiveForm ArchiveFormOfSource() const;
  // ProcessString for both roads; an archive's form item is taken off and its item pulled, the
  // pieces of a stored line are joined (FArchiveItemIsLine).
  TQV_ErrorCode PullReport(std::string& text);
  void TcpTakeDllData(std::string_view line);
  void SendReportToTcpClients(const TQV_ReportStruct& record);
  // The line of a delivered record, as the text road gives the same report: what a report
  // recording holds and the TCP clients get of it.
  void RecordLine(std::string& line, const TQV_ReportStruct& record);
  void ApplyBufferCleared(const char* where);
  void UpdateVersionText(const std::string& text);
  void ApplyReplayPacing(bool isData);
  // A replayed "ERROR <name>: <text>" line: true with code and text of that error (or an
  // empty text and code unchanged when the name is unknown; the line is skipped).
  bool ReplayErrorLine(std::string& text, TQV_ErrorCode& code);
  bool IgnoreRule(TQV_ReportStruct& rec);
  void RecordTail(TQV_ReportStruct& rec);
  void ConvertReport(std::string& line, const std::string& raw);
  void CheckDeliveredLine(const std::string& text);
  // The last time stamp's missing-data text becomes the answer of the next pull (logged with
  // logText in front).
  void KeepCheckMessage(const char* logText);
  // What the command validation needs to know about the current device.
  TCommandContext CommandContext() const;
  void WriteCommandLog(const std::vector<TCommandLogLine>& lines) const;
  void SyncConvertSettings();
  void ApplyDeviceSettings(TQV_BaseDevice& device);
  using TOpenOptions = TPreparedOpening;
  // The common configuration and opening of every created device, and the end step.
  TQV_ErrorCode OpenDevice(std::unique_ptr<TQV_BaseDevice> device, const TOpenOptions& options, uint64_t ticket);
  // The device's OpenPort, ended by WakeFetch (the device is registered for its Interrupt).
  bool OpenPort(TQV_BaseDevice& device, uint64_t ticket);
  // fatal: a fetch ends the connection after a fatal error; what it never wrote is named to the
  // source's next fetch.
  void CloseConnectionUpTo(uint64_t ticket, bool fatal = false);

 public:
  // After a USB or serial instrument opened: its first answer refuses the connection when it
  // says "too many users"; any other first answer is kept for the next fetch.
  TQV_ErrorCode CheckTooManyUsers(std::string& errorText);

 private:
  TQV_ErrorCode CheckTooManyUsersAnswer(std::string& errorText, bool& stop);
  // A flag as the source's log lines write it.
  static const char* BoolText(bool b) { return b ? "True" : "False"; }
  std::string StreamLogHeader() const;
  void UpdateLogHeaders();
  void UpdateStreamColumnLine();
  // After a stop or a change of the APPDATA handler: leaves the API lock and waits for the
  // handler's calls that began before.
  void WaitForEndedAppDataCalls(TLeavableApiLock* apiLock);

  const int FID;
  int FMainLogger = -1;
  std::string FLogPrefix;
  TQV_Event* FReceiveEvent;  // owned by the application, may be null
  bool FResetEventWhenEmpty;
  std::atomic<bool> FRawDataAllowed{false};
  std::atomic<bool> FOpt7019{false};
  std::string FOutputPath;
  // Replaced only with both FFetchLock and FDeviceStateLock held: the fetching thread (holding
  // FFetchLock) uses FDevice and FActualDevice directly; every other reader takes Connection().
  std::shared_ptr<TConnection> FConnection;
  TQV_BaseDevice* FDevice = nullptr;
  TQV_ReportDevice* FActualDevice = nullptr;
  bool FRawZRA = false;
  bool FHostConnection = false;
  bool FUYDConnection = false;
  bool FUYDLibraryLog = false;
  std::string FVersionText = "Device Version not received yet";
  // Read by a running fetch and written by the split of a connection string under the API
  // lock alone (a refused string does not wait for the fetch): atomic, like the two below.
  std::atomic<bool> FKeptAnswerIsRecord{false};
  // The settings below are written under the API lock and read by a running fetch: atomic.
  std::atomic<bool> FLowLevelLog{false};
  std::atomic<bool> FReportLog{false};
  std::string FLastErrorText;
  std::atomic<char> FDecimalSeparator{'.'};
  std::atomic<char> FThousandSeparator{','};
  std::atomic<int32_t> FCalibFactor{1000};  // written under the API lock, read by the fetch
  std::atomic<int32_t> FCommandLimit{0};  // written under the API lock, read by a command
  std::string FServerIPforPeer;
  TNetTools FNetTools;
  std::atomic<uint32_t> FLanConnectAnswerMs{0};
  TGetReportItem* FCurrentReportOrder = nullptr;
  std::atomic<bool> FLoopForEver{false};
  std::atomic<bool> FWaitInterval{false};
  std::atomic<int32_t> FHTB{0};
  bool FDebugLogErrorOnly = false;
  bool FStreamLogErrorOnly = false;
  bool FHTBOnly = false;
  std::atomic<bool> FSend7016{false};
  std::string FLastReceivedText;
  std::string FProcessStringReceived;
  std::string FProcessStringReceived_ASCII;
  // The last pull's error answer; an equal one (error and text) is a repeat and dropped.
  std::string FPreviousAnswer;
  TQV_ErrorCode FPreviousAnswerCode = QV_No_Err;
  // Moved on by every installed device; the fetch's answer above belongs to FPreviousAnswerSerial.
  std::atomic<uint64_t> FConnectionSerial{0};
  uint64_t FPreviousAnswerSerial = 0;
  bool FTextSource = false;
  TReportConverter FConverter;
  std::unique_ptr<TReportRecording> FReportRecording;
  std::string FRecordLine;  // reused for the text form of recorded records
  // The TCP report server: created and started under the API lock, freed with the source;
  // the fetch reads the view (never null once set, until the destructor).
  std::unique_ptr<TQV_TcpServer> FTcpServer;
  std::atomic<TQV_TcpServer*> FTcpServerView{nullptr};
  std::atomic<bool> FArchiveEnabled{false};
  std::string FArchivePath;
  bool FArchivePathSet = false;
  uint64_t FArchiveSkipped = 0;  // fetching thread
  std::string FArchiveItem;      // fetching thread: the archive items of the last report
  std::string FArchiveFormItem;  // fetching thread: a form item and the item behind it
  TArchiveForm FArchiveItemForm = TArchiveForm::Seven;  // fetching thread: form of the item pulled last
  // Fetching thread: an archive's stored line. The form item of the piece still to come, the
  // pieces that came, and whether the report pulled last is such a line.
  TArchiveForm FArchiveLineForm = TArchiveForm::Unknown;
  std::string FArchiveLinePieces;
  bool FArchiveItemIsLine = false;
  // Fetching thread: the report pulled last is one ProcessString made (a buffer clear), an
  // internal report also on a source of text lines.
  bool FMadeReport = false;
  std::string FTcpLine;          // fetching thread: reused text form of records
  // The TCP log client (API lock) and the lines its data thread hands over (own lock).
  // Shared with an APPDATA call waiting outside the API lock, which frees it when the client was
  // closed meanwhile. FTcpLogOpening: the client whose opening waits outside the API lock.
  std::shared_ptr<TQV_TcpReceiver> FTcpLog;
  std::shared_ptr<TQV_TcpReceiver> FTcpLogOpening;
  std::atomic<uint64_t> FTcpLogGeneration{0};  // the client whose lines the ring takes
  TTcpLogRing FTcpLogLines;
  std::recursive_mutex FFetchLock;
  TOrders FOrders;
  std::atomic<bool> FUsersCheckAbort{false};  // set by WakeFetch, read by the check and the opening
  // The ticket of the last opening or close (taken under the API lock).
  std::atomic<uint64_t> FOpenGeneration{0};
  // The device whose opening waits for its peer (FDeviceStateLock): WakeFetch ends that wait.
  TQV_BaseDevice* FOpeningDevice = nullptr;
  uint64_t FOpeningTicket = 0;  // FDeviceStateLock: the ticket of FOpeningDevice's opening
  // The connection a fetch found fatally broken while a command held the command lock.
  static constexpr uint64_t NoFatalClose = UINT64_MAX;
  std::atomic<uint64_t> FFatalClose{NoFatalClose};
  // The commands a connection ended by a fatal error never wrote, for the next fetch (fetch lock).
  std::string FUnsentNote;
  // An opened device that its opening still checks: the fetch path's views show it, Connection()
  // does not (fetch lock and FDeviceStateLock, as FConnection).
  std::shared_ptr<TConnection> FPendingConnection;
  // Serialises the commands of this source: below the API lock, above the fetch lock.
  TCommandLock FCommandLock;
  // Guards FConnection and its raw views for readers without the fetch lock (a leaf lock).
  mutable std::mutex FDeviceStateLock;
};

// The worker of the three open exports; the connection string receives the error text on failure.
// releaseApiLock (when set) is called once, after the opening took its ticket and before it
// waits for anything: the old connection's close, the device's making and opening, the
// too-many-users check. The open exports leave the API lock there, so that a silent peer holds
// up no other export; no lock is held then, and the fetch lock is taken after it.
TQV_ErrorCode OpenSourceConnection(TSourceItem& source, std::string& connection, bool blocking, bool tools,
                                   std::function<void()> releaseApiLock = {});

}  // namespace qv
