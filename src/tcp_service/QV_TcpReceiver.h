// The client side of the TCP report protocol: management requests to a remote report server
// (one short connection per request), and a data server of its own that takes the server's
// data connection and hands each line, or each piece of archive data, to the owner through one
// callback. A lost transfer is noticed by the owner's poll (CheckDataTransferInterrupted) and
// recovered with the TRY request; archive hours are asked for one by one with GETDATA.
//
// Threads. The owner calls Open, OpenArchive, ClosePort, SendAppData and the poll from
// application threads (one at a time, except that a SendAppData may still wait while another
// thread aborts and closes). The data server runs a thread per accepted connection;
// the callback runs on the data connection's thread. TRY and GETDATA run on one-shot workers
// (TTCPThread) that the receiver keeps and waits for when it closes. FLock guards the state
// these threads share; no network call and no callback runs under it, and it is a leaf lock.
//
// Every request has a connect and an answer time-out. The answer to GETDATA follows the whole
// hour: when for the answer's time-out neither a byte arrived nor the ring held the reader
// back, a TRY of its own asks whether the server still knows the receiver, and the wait runs
// out only when it does not; never once the hour's data have begun to come (the silence rule
// and its TRY check watch those). The poll's own close of an ended transfer sends DISCONN on
// a thread of its own. ClosePort and the destructor abort the TRY and GETDATA
// requests still running, so closing never waits out a time-out. The owner's own requests run on its thread
// and end before it can close, except the reopen of a recovery, which runs in the poll: Abort
// (the owner's close to come) ends that one as well. Abort ends only the waits that began
// before it: a receiver whose owner was interrupted and then not closed (a call that lost its
// race to another) works on as before.
//
// A silent server does not end the transfer: the recovery reports the interruption with a
// growing counter while it asks again, through the callback without line, and keeps the
// connection for the server's return. It gives up only when the server no longer knows the
// receiver and cannot take it again; that end is reported as the server's loss (QV_Err_ServerDown).
// A GETDATA that a busy server refuses (all its archive places taken, or all of this host's
// share) is no fault of the request: the refusal is reported as an interruption with a count,
// and the hour asked again after a growing, bounded pause until it is taken or the receiver
// closes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/CommonUtils.h"
#include "core/QV_CommonTypes.h"
#include "core/SysHelpers.h"

namespace qv {

class TCircularBuffer;
class TTCPThread;
class TTcpServer;
class TTcpConnection;
class TSocket;

// Called with a received line (live; an FPGA line already converted) or a piece of archive
// data (whole items only). Null: the receiver has a new error; read ErrorCode/ErrorText.
using TTcpReceiverCallback = std::function<void(const std::string* line)>;

// Time-outs and limits; tests make them small.
struct TTcpReceiverLimits {
  uint32_t ConnectTimeoutMs = 5000;    // connecting a management connection
  uint32_t AnswerTimeoutMs = 10000;    // waiting for the answer line (GETDATA: see above)
  uint32_t ReceiveSilenceMs = 10000;   // no data for longer: the transfer may be lost (TRY)
  uint32_t AuthTimeoutMs = 10000;      // a connection without authentication line is closed
  size_t MaxDataConnections = 4;       // connections to the data server at once
  size_t MaxLineBytes = 65536;         // longer data lines are dropped up to their LF
  uint32_t CloseWaitSteps = 20;        // ClosePort waits this often for the server's close ...
  uint32_t CloseWaitStepMs = 10;       // ... this long each time
  uint32_t ArchiveRoomStepMs = 20;     // the archive reader looks again for ring room after this
  size_t ArchivePieceBytes = 10240;    // piece size while the ring is nearly full
  // After the last hour was answered, the archive ends once the data connection holds no
  // byte and none arrived for this long between two blocks, counted from the answer at the
  // earliest, and once a block of that hour has come when the answer was "OK". A GETDATA that
  // failed for good is handed on after the same quiet time.
  uint32_t ArchiveEndQuietMs = 3000;
  uint32_t GetDataRetries = 3;         // a failed GETDATA is asked again this often ...
  uint32_t GetDataRetryPauseMs = 1000; // ... after this pause; then the archive fails
  // A GETDATA refused because the server's archive places are all taken (a busy server, not a
  // fault of the request) is asked again for as long as the receiver stays open, after a pause
  // that doubles from the first to the longest, so that waiting receivers neither flood the
  // server's request connections nor starve; each refusal is reported as an interruption.
  uint32_t GetDataBusyPauseMs = 1000;
  uint32_t GetDataBusyPauseMaxMs = 8000;
  // Tests: called on the data connection's thread once a block header has been read, before
  // the block counts as received (a busy machine that hands the read on late).
  std::function<void(TDateTime blockStart)> ArchiveBlockHook;
};

class TQV_TcpReceiver {
 public:
  TQV_TcpReceiver(int logger, std::string serverIp, uint16_t serverPort, TTcpReceiverCallback callback,
                  const TTcpReceiverLimits& limits = {});
  // Closes (DISCONN when started), aborts and waits for running requests, stops the server.
  ~TQV_TcpReceiver();
  TQV_TcpReceiver(const TQV_TcpReceiver&) = delete;
  TQV_TcpReceiver& operator=(const TQV_TcpReceiver&) = delete;

  // "QV_TcpReceiver: Peer=<ip>:<port>[, DataServer=<address>, active=<True|False>][, ARCHIVE <start>]"
  std::string ToString() const;

  // Live data: modeText empty (all reports) or "MODE=<log name>"; the time options are sent
  // only with a mode. True when already open (nothing sent).
  bool Open(const std::string& modeText, bool utc, const std::string& utcPattern, bool zra,
            const std::string& zraPattern);
  // Archive data from start to end (UTC date-time values; end 0 = the hour of start only).
  // ring bounds the reading: pieces wait for room in it (null: no pacing).
  bool OpenArchive(TCircularBuffer* ring, TDateTime start, TDateTime end);
  bool ClosePort();
  // The owner's poll found the transfer ended: closes on a thread of its own, so that the
  // poll never waits for the server's answer to DISCONN, and leaves the error fields as they
  // are (the end or the loss, not the close's failure). Abort ends that close; ClosePort, the
  // openings and the destructor wait for it.
  void CloseInBackground();
  // The owner's poll: asks for the next archive hour when due, runs the recovery. True when
  // the transfer ended (error 20 at the end of an archive) or is lost (the error says which).
  bool CheckDataTransferInterrupted();
  // APPDATA: text is replaced by the answer (result 0) or by an error text. The receiver's
  // own error fields stay untouched.
  TQV_ErrorCode SendAppData(std::string& text);
  // Thread-safe; the owner is about to close: a recovery's reopen running now (on the poll's
  // thread), the owner's own waits for an answer (Open, OpenArchive, SendAppData) and the wait
  // for the answer to a DISCONN already sent end at once instead of waiting out their
  // time-outs. Only the waits begun before the call end: nothing is switched off for later.
  // The TRY and GETDATA jobs are the close's to end.
  void Abort();

  TQV_ErrorCode ErrorCode() const;
  std::string ErrorText() const;
  void ClearError();

  void SetLowLevelLog(bool on) { FLowLevelLog.store(on); }
  bool LowLevelLog() const { return FLowLevelLog.load(); }
  // The port of the data server (0 = a free one, kept once bound); refused while open.
  void SetDataPort(uint16_t port);
  uint16_t DataPort() const;
  // "<local ip>:<data port>", "0.0.0.0:<port>" before the first management connection.
  std::string GetDataAddress() const;
  bool IsOpen() const;
  bool IsArchive() const;
  const std::string& ServerIp() const { return FServerIp; }
  uint16_t ServerPort() const { return FServerPort; }
  // Used for converting FPGA lines; a copy of the default settings until set.
  void SetFormatSettings(const TFormatSettings& fs);

 private:
  struct TRequestResult;
  class TDataReader;

  // Who may end a request before its time-outs. Job: a TRY or GETDATA job's request, which
  // closing ends. Owner: the owner's opening or APPDATA, and every request of a recovery's
  // reopen, which Abort ends. LogOff: a DISCONN, which always goes out; Abort ends only the
  // wait for its answer, and so does the owner's close of a background close's DISCONN.
  enum class TWaitKind { Plain, Job, Owner, LogOff };
  struct TWaitSocket {
    std::shared_ptr<TSocket> Socket;
    uint64_t Generation;  // FAbortGeneration when its request began
  };
  // One request on a management connection of its own; the line is built once connected
  // (the data address names the local IP of the connection). takeLocalIp: that IP becomes
  // the receiver's local IP. keepWaiting: asked whenever the answer's time-out has passed;
  // true waits on.
  TRequestResult Request(const std::function<std::string()>& buildLine, bool answerTimeout, bool takeLocalIp,
                         TWaitKind kind = TWaitKind::Plain, const std::function<bool()>& keepWaiting = {});
  static void Judge(const TRequestResult& r, std::string_view timeoutText, std::string_view closedText,
                    TQV_ErrorCode& code, std::string& text);
  void SetError(TQV_ErrorCode code, std::string text);
  bool OpenStored();  // Open's work once the settings are stored
  bool StartData();
  bool StopData();
  bool ClosePortNow();
  void WaitCloseJob();
  bool TestDataConnected();
  // A TRY of the GETDATA job's own: true while the server still knows this receiver.
  bool ServerKnowsReceiver();
  bool GetArchiveData();
  // Waits pauseMs; false when closing (or aborting the jobs) ended the wait.
  bool RetryPause(uint32_t pauseMs);
  // A GETDATA refused by a busy server: tells the interruption; false when the archive is ending.
  bool ServerBusyNotice(const std::string& refusal);
  // The GETDATA was taken: the busy interruption, when still the error, is over.
  void ClearServerBusyLocked();
  bool RecoverFromTCPError();
  bool ReceiveTimeExceeded();
  bool CreateServer();
  bool StartServer();
  bool StopServer();
  // Aborts the jobs' requests (also those about to start) and waits for the jobs' end.
  void EndJobs();
  void NotifyError();

  // Data server handlers (connection threads).
  void ServerExecute(const std::shared_ptr<TTcpConnection>& connection);
  void ServerDisconnect(const std::shared_ptr<TTcpConnection>& connection);
  bool CheckPeer(TSocket& socket);
  bool Authenticate(TDataReader& reader, const std::shared_ptr<TTcpConnection>& connection);
  bool ServerExecuteLine(TDataReader& reader, TTcpConnection& connection, bool allReports, std::string& line);
  bool ServerExecuteArchive(TDataReader& reader, TTcpConnection& connection, std::string& items);
  bool DeliverArchiveItems(std::string& items, TTcpConnection& connection);
  void DataFailed(std::string text);
  bool GetFromFpgaString(std::string& line);
  std::string DataAddressLocked() const;
  std::string ToStringLocked() const;

  const int FLogger;
  const std::string FServerIp;
  const uint16_t FServerPort;
  const TTcpReceiverCallback FCallback;
  const TTcpReceiverLimits FLimits;
  std::atomic<bool> FLowLevelLog{false};

  mutable std::mutex FLock;
  std::condition_variable FWake;  // closing: the archive reader stops waiting for room
  // Under FLock.
  TFormatSettings FFormat;
  TQV_ErrorCode FErrorCode = QV_No_Err;
  std::string FErrorText;
  bool FOpen = false;
  bool FClosing = false;
  bool FStarted = false;
  std::string FModeText;
  bool FUtc = false;
  std::string FUtcPattern;
  bool FZra = false;
  std::string FZraPattern;
  bool FArchive = false;
  std::string FArchiveStartText;
  TDateTime FArchiveCursor = 0;  // 0 once the end was reached
  TDateTime FArchiveEnd = 0;
  bool FArchiveLastAsked = false;  // the last hour was asked for and answered
  bool FGetDataDue = false;
  bool FGetDataRunning = false;
  TDateTime FRequestedHour = 0;    // start of the hour of the GETDATA running
  bool FHourBegun = false;         // a block of that hour (or a later one) has arrived
  bool FLastHourAcked = false;     // the answer to the last GETDATA was "OK": the hour had data
  uint64_t FLastAnswerMs = 0;      // monotonic time of the answer to the last GETDATA
  bool FGetDataFailed = false;     // GETDATA failed for good: the archive ends with this error
  TQV_ErrorCode FGetDataCode = QV_No_Err;
  std::string FGetDataText;
  bool FStopReading = false;       // DISCONN is through: the data reader waits for room no longer
  TCircularBuffer* FRing = nullptr;
  int FTryState = 0;  // 0 idle, 1 running, 2 done
  bool FTrySuccess = false;
  TQV_ErrorCode FTryCode = QV_No_Err;
  std::string FTryText;
  uint32_t FRecoveryCounter = 0;
  uint32_t FBusyCounter = 0;     // GETDATAs of this archive refused by a busy server
  std::string FBusyNotice;       // the interruption told for the last of them, until cleared
  uint16_t FDataPort = 0;
  std::string FLocalIp;
  std::shared_ptr<TTcpConnection> FDataConnection;
  bool FAwaitingAuth = false;
  // The archive reader waits for a block header (no byte of a block is held).
  std::atomic<bool> FBetweenBlocks{true};
  // Monotonic; 0 = none. Atomic: every received line sets it.
  std::atomic<uint64_t> FLastReceiveMs{0};
  std::vector<std::shared_ptr<TSocket>> FJobSockets;  // the jobs' requests running now
  std::vector<TWaitSocket> FWaitSockets;              // the requests Abort may end, running now
  bool FAbortJobs = false;  // closing: a job's request is aborted as soon as it starts
  uint64_t FAbortGeneration = 0;  // moved on by each Abort
  bool FRecovering = false;  // the poll's thread reopens: its requests are abortable
  uint64_t FRecoveryGeneration = 0;  // FAbortGeneration when the recovery's reopen began
  bool FQuietClose = false;  // the close runs in the background: its failures are only logged
  bool FEndQuietLogOff = false;  // the owner closes or opens: the background DISCONN's answer is not waited for
  std::shared_ptr<TSocket> FQuietLogOff;  // the background DISCONN waiting for its answer
  std::shared_ptr<TTCPThread> FCloseJob;
  std::shared_ptr<TTCPThread> FTryJob;
  std::shared_ptr<TTCPThread> FGetDataJob;

  // Only the owner's thread (Open, ClosePort, destructor) starts, stops and frees it.
  std::unique_ptr<TTcpServer> FServer;
};

}  // namespace qv
