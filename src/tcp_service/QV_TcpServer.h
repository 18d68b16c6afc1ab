// The TCP report server of a source: it answers management requests on its port, opens data
// connections to receivers on their behalf, hands them the source's report lines, log records
// and archive hours, and keeps the application data that receivers send.
//
// Threads. The listener runs a thread per management connection; each data connection has a
// sender thread that alone writes to its socket. The source's report fetch (without the API
// lock) hands in lines, archive items and takes application data; exported calls (under the
// API lock) hand in log records and start and stop the server. Nothing of the fetch waits for
// a socket, a thread or a full queue: a client that cannot keep up is dropped. Nor does a
// request: GETDATA hands its hour and its management connection to the client's sender, which
// reads the hour as the receiver takes it and then writes the answer; the connection's thread
// ends at once and its place among the management connections is free. A waiting GETDATA still
// holds descriptors, so each client may have only a few of them, and all clients together a few
// more (TTcpServerLimits); beyond that a GETDATA is refused at once.
//
// Lock order: API lock, FClientLock, a sender's lock, logger locks. FAppLock, the handler's lock,
// FErrorLock and FRetiredLock are leaves. A sender takes FClientLock, with no lock held, to
// remove its client when the receiver left while nothing was to be sent, or when an archive
// write failed: nothing may wait for a sender while holding FClientLock. The application-data
// handler runs with no lock of the server held; StopServer never waits for a management
// connection's thread (its handler may wait for the API lock that StopServer's caller holds,
// or be the caller): those threads are joined when the server is freed, or earlier once they
// have ended. The handler's running calls are waited for by the caller of the stop after it
// left the API lock (TAppDataWait). The listening socket itself is closed by StopServer, on
// whatever thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/QV_CommonTypes.h"
#include "core/SysHelpers.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "tcp_service/AppDataHandler.h"
#include "tcp_service/ArchiveRequests.h"
#include "tcp_service/TcpProtocol.h"

namespace qv {

class TStoreDataClass;

// The archive items (a length byte, then at most 255 bytes of an internal report) that the
// archive keeps of one internal report, back to back in `items`: codes below 0x7000, 0x7015,
// 0x7900 and from 0x7F00 (bit 15 ignored, packed blocks kept); a 0x7016 stamp of a multiple of
// ten as a 0x7015 of a tenth, other 0x7016 stamps not at all; a packed block over 255 bytes as
// its parts, each with the block's report code. TooLong: kept by the rule but no item can
// hold it (items empty).
enum class TArchiveVerdict { Stored, NotKept, TooLong };
TArchiveVerdict BuildArchiveItems(std::string_view report, std::string& items);
// The report codes the archive keeps (bit 15 ignored), whatever form the report has.
bool ArchiveKeepsReportCode(uint16_t code);

// Limits of the server.
struct TTcpServerLimits {
  size_t MaxRequestBytes = 4096;
  uint32_t RequestIdleMs = 10000;          // a silent management connection is closed
  size_t MaxManagementConnections = 32;
  size_t MaxDataClients = 256;
  uint32_t DataConnectTimeoutMs = 5000;
  uint32_t SendTimeoutMs = 500;            // no byte moved for this long: the write failed
  size_t LiveQueueBytes = 8u << 20;        // unwritten bytes a live client may hold
  // Every GETDATA waiting for its hour holds its request's connection (two descriptors): one
  // client may have a few waiting (the library's own receiver asks for one hour at a time, and
  // again after a time-out), all clients together a few more.
  size_t ArchiveHoursQueued = 4;           // GETDATA hours one client may have waiting or running
  size_t ArchiveRequestsQueued = 64;       // ... and all clients together
  // No single peer address takes more than half of a server-wide limit: its management
  // connections, data clients and GETDATA hours. So one address never keeps a second one out;
  // several that each hold their half can keep others out until their requests end.
  size_t ManagementConnectionsPerPeer = 16;
  size_t DataClientsPerPeer = 128;
  size_t ArchiveRequestsPerPeer = 32;
  // A receiver whose host has gone gives its place and sender back: a write waits no longer
  // once the peer has acknowledged nothing for PeerAckLimitMs while something waits for it,
  // and an idle connection is probed after KeepAliveIdleMs (KeepAliveProbes probes
  // KeepAliveIntervalMs apart). A receiver that reads slowly answers and keeps its place.
  // 0: the system's retries only (some 15 minutes).
  uint32_t PeerAckLimitMs = 60000;
  uint32_t KeepAliveIdleMs = 60000;
  uint32_t KeepAliveIntervalMs = 10000;
  uint32_t KeepAliveProbes = 5;
  uint32_t StopFlushMs = 1000;             // DISCONN and StopServer let queued bytes go this long
  uint32_t IdleCheckMs = 60000;            // the longest one wait of an idle sender
  bool IdleWatchesReceiver = true;         // an idle sender learns of its receiver's close from the socket
  // Tests: called on an archive client's sender before it reads an hour file (a slow disk).
  std::function<void(const std::string& file)> HourReadHook;
};

// A saved log record (mode = log type + 16).
struct TSaveLogItem {
  int32_t Mode = 0;
  int32_t Code = 0;
  int32_t SubCode = 0;
  std::string Data;
};

// The one wake-up of all senders of a server. Waking a hundred threads costs the waker a
// hundred wake-ups in the kernel: a thread of its own pays that, so a report handed to many
// clients costs the fetch one signal. A sender waits on Cv only while its queue is empty.
class TSenderWake {
 public:
  TSenderWake();
  ~TSenderWake();
  TSenderWake(const TSenderWake&) = delete;
  TSenderWake& operator=(const TSenderWake&) = delete;

  // Every waiting sender wakes soon and looks at its own queue.
  void WakeAll();
  // A sender about to wait on its socket and its wake-up; Leave when it no longer waits.
  void Enter(TSocketWake* event);
  void Leave(TSocketWake* event);

 private:
  void Run();
  void NotifySenders();
  std::mutex FWaitLock;
  std::vector<TSocketWake*> FWaiting;  // under FWaitLock
  std::mutex FRequestLock;
  std::condition_variable FRequestCv;
  bool FRequested = false;  // under FRequestLock
  bool FStop = false;       // under FRequestLock
  bool FRunning = false;    // the waker thread started (set before it runs)
  TPlatformThread FThread;
};

// The sender of one data connection: the only writer of its socket.
class TClientThread {
 public:
  using TBytes = std::shared_ptr<const std::string>;
  // Called on the sender's thread, with no lock held, when it fails by itself: idle = its
  // receiver closed or reset the connection while nothing was to be written; else a write failed.
  using TFailedHook = std::function<void(bool idle)>;
  // See ArchiveRequests.h; the end of an hour is called on the sender's thread.
  using THourDone = qv::THourDone;
  using THourAbandoned = qv::THourAbandoned;

  TClientThread(int logger, std::shared_ptr<TSocket> socket, std::string peer, size_t queueLimit, uint32_t sendTimeoutMs,
                uint32_t idleCheckMs, bool idleWatchesPeer, std::shared_ptr<TSenderWake> wake, TFailedHook onFailed);
  // Stops at once and joins.
  ~TClientThread();
  TClientThread(const TClientThread&) = delete;
  TClientThread& operator=(const TClientThread&) = delete;

  bool Start(std::string* error);
  // Queues bytes as they are to be written (a line with its CR LF, or an archive block). Never
  // waits: beyond the queue limit the bytes are refused with QV_WriteError ("send queue full").
  // With wakeLater the caller wakes the senders itself once it has queued to all of them
  // (*wakeLater is set when this sender waits).
  TQV_ErrorCode Send(TBytes bytes, bool* wakeLater = nullptr);
  // Queues the archive blocks of an hour file (records that end before start left out) behind
  // what is queued: the thread reads them one record at a time as the receiver takes them, then
  // calls done. Never waits; false with the reason (done not called) when the thread failed or
  // stopped, or already holds maxHours hours waiting or running (those whose requester has gone
  // are dropped first). An hour already queued or being written to this client (same file and
  // start) is not queued again: the new request takes over that job's answer, and the one it
  // replaces is answered "request taken over" at once.
  bool SendHour(std::string file, TDateTime start, size_t maxHours, std::string& refusal, THourDone done,
                THourAbandoned abandoned = {});
  // Drops the waiting hours whose requester has gone (each done with "request withdrawn"); how many.
  size_t DropWithdrawnHours();
  // Before Start only.
  void SetHourReadHook(std::function<void(const std::string&)> hook) { FHourReadHook = std::move(hook); }
  // No more sends; the thread writes what it holds and ends.
  void RequestStop();
  // True when the thread has ended within the time.
  bool WaitEnded(uint32_t timeoutMs);
  // Lets the thread write what it holds for at most flushMs, then ends the connection and joins.
  void StopAndJoin(uint32_t flushMs);
  // Ends the connection at once (a blocked write returns); the thread ends by itself.
  void Kill();
  void Join();
  bool Ended() const { return FEnded.load(); }
  TQV_ErrorCode ErrorCode() const;
  std::string ErrorText() const;
  // Bytes queued and not yet written, the archive block being written included.
  size_t QueuedBytes() const;
  size_t MaxQueuedBytes() const;
  uint64_t WrittenBytes() const { return FWritten.load(); }

 private:
  void Execute();
  void WriteBatch(std::deque<TBytes>& batch, std::string& buffer);
  // Streams the running hour; its answer is taken from there at the end (it may be taken over).
  void StreamHour();
  void EndHour(bool ok, const std::string& reason);
  // Waits for entries, a stop or the receiver's close; false when the receiver has gone.
  bool WaitIdle();
  // A failed write: logs it, keeps the first error and tells the owner.
  void WriteFailed(TSocketStatus status, size_t written, size_t size);
  void Fail(std::string text);

  const int FLogger;
  std::shared_ptr<TSocket> FSocket;
  const std::string FPeer;
  const size_t FQueueLimit;
  const uint32_t FSendTimeoutMs;
  const uint32_t FIdleCheckMs;
  const bool FIdleWatchesPeer;
  bool FPeerEventSeen = false;  // the sender's own
  TSocketWake FWakeEvent;
  mutable std::mutex FLock;
  const std::shared_ptr<TSenderWake> FWake;
  const TFailedHook FOnFailed;
  std::function<void(const std::string&)> FHourReadHook;
  // Set under FLock, read by the sender in its wait under the wake's lock.
  std::atomic<bool> FPending{false};  // entries queued since the sender last looked
  std::atomic<bool> FStop{false};
  std::condition_variable FRoom;  // bytes written, failure or stop
  // Under FLock.
  std::deque<TBytes> FQueue;
  TArchiveHourQueue FHours;       // archive hours, written once FQueue is empty
  size_t FQueuedBytes = 0;        // queued and not yet written (the batch being written too)
  size_t FMaxQueued = 0;
  bool FTerminated = false;
  bool FIdle = false;             // the thread waits for entries: a send must wake it
  TQV_ErrorCode FErrorCode = QV_No_Err;
  std::string FErrorText;
  std::atomic<uint64_t> FWritten{0};
  std::atomic<bool> FEnded{false};
  bool FStarted = false;  // set before the thread runs
  TPlatformThread FThread;
};

// One data connection to a receiver's data address.
class TTcpDataClient {
 public:
  // Called on the sender's thread when the client is to go without waiting for a distribution
  // call (its receiver closed the connection while idle, or an archive client's write failed).
  using TGoneHook = std::function<void(const TTcpDataClient*)>;

  TTcpDataClient(int logger, std::string ip, uint16_t port, const TConnectOptions& options,
                 const TTcpServerLimits& limits, std::shared_ptr<TSenderWake> wake, TGoneHook onGone = {});
  ~TTcpDataClient();
  TTcpDataClient(const TTcpDataClient&) = delete;
  TTcpDataClient& operator=(const TTcpDataClient&) = delete;

  // Connects, starts the sender and queues the authentication line.
  TQV_ErrorCode StartData(std::string& answer);
  TQV_ErrorCode StopData(std::string& answer);
  // The line with the prefix the receiver asked for. Clients without time options take the
  // shared bytes of the line (with CR LF) when given, so that a line is built once for all.
  TQV_ErrorCode SendData(std::string_view line, TDateTime instrumentTime, const TClientThread::TBytes& shared = {},
                         bool* wakeLater = nullptr);
  // See TClientThread::SendHour.
  bool SendArchiveHour(std::string file, TDateTime start, std::string& refusal, TClientThread::THourDone done,
                       TClientThread::THourAbandoned abandoned = {});
  size_t DropWithdrawnHours() { return FThread ? FThread->DropWithdrawnHours() : 0; }
  void RequestStop();
  void WaitEnded(uint32_t timeoutMs);
  void Kill();
  void Join();
  bool Ended() const;

  std::string ToString() const;
  bool Matches(std::string_view ip, uint16_t port) const { return FIp == ip && FPort == port; }
  const std::string& Ip() const { return FIp; }
  uint16_t Port() const { return FPort; }
  uint8_t Mode() const { return FOptions.Mode; }
  bool SenderFailed() const { return FThread && FThread->ErrorCode() != QV_No_Err; }
  // Failed, or its receiver has closed the connection: it no longer counts as a client.
  bool Dead() const;
  bool HasTimeOptions() const { return FOptions.Utc || FOptions.Zra; }
  std::string ErrorText() const;
  std::string SenderErrorText() const { return FThread ? FThread->ErrorText() : std::string(); }
  uint64_t WrittenBytes() const { return FThread ? FThread->WrittenBytes() : 0; }
  size_t QueuedBytes() const { return FThread ? FThread->QueuedBytes() : 0; }
  size_t MaxQueuedBytes() const { return FThread ? FThread->MaxQueuedBytes() : 0; }

  // Under the server's client lock.
  bool Sent7901 = false;
  bool Sent7902 = false;
  bool Failed = false;
  void AddSentItem(const TSaveLogItem* item) { FDelivered.push_back(item); }
  void RemoveSentItem(const TSaveLogItem* item);
  bool HasSentItem(const TSaveLogItem* item) const;

 private:
  TQV_ErrorCode TakeResult(TQV_ErrorCode code);

  const int FLogger;
  const std::string FIp;
  const uint16_t FPort;
  const TConnectOptions FOptions;
  const TTcpServerLimits FLimits;
  const std::shared_ptr<TSenderWake> FWake;
  const TGoneHook FOnGone;
  std::shared_ptr<TSocket> FSocket;
  std::unique_ptr<TClientThread> FThread;
  void SetErrorText(std::string text);
  mutable std::mutex FErrorLock;  // a leaf: request threads and the fetch both report errors
  std::string FErrorText;         // under FErrorLock
  std::vector<const TSaveLogItem*> FDelivered;
};

class TQV_TcpServer {
 public:
  explicit TQV_TcpServer(int logger, const TTcpServerLimits& limits = {});
  // Stops the server and joins every thread it started.
  ~TQV_TcpServer();
  TQV_TcpServer(const TQV_TcpServer&) = delete;
  TQV_TcpServer& operator=(const TQV_TcpServer&) = delete;

  // port 0: a free port. The bound port is BoundPort() afterwards.
  bool StartServer(uint16_t port);
  bool StopServer();
  uint16_t BoundPort() const { return FBoundPort.load(); }
  bool Active() const;

  // The handler's calls, on the management threads, begin with the start and end with the stop
  // or a change of the handler: PendingAppDataCalls, taken right after, waits for those that
  // began before.
  void SetOnAppData(TTcpAppDataCallback callback, void* data);
  TAppDataWait PendingAppDataCalls() const { return TAppDataWait(FAppDataHandler, FLogger); }
  std::string GetAppData();
  bool HasAppData() const { return FAppCount.load() != 0; }

  void SetStorageEnabled(bool on);
  void SetArchivePath(std::string& answer, const std::string& path);
  void StoreArchive(std::string_view item);
  void SetLowLevelLog(bool on) { FLowLevelLog = on; }

  // Distribution.
  void TakeDllData(std::string_view line);
  void TakeLogData(std::string_view data, int32_t logType, TDateTime time);
  void SaveLogData(std::string_view data, int32_t logType, int32_t code, int32_t subCode);
  void ClearSavedLogData(int32_t logType, int32_t code, int32_t subCode);

  std::string LastErrorText() const;
  TQV_ErrorCode LastErrorCode() const;

  // For tests and measurements.
  size_t ClientCount() const;
  // Clients whose sender has failed to write (they go at the next distribution call).
  size_t SendersFailed() const;
  // Largest number of unwritten bytes any live client held at the end of a distribution call.
  size_t MaxQueuedSeen() const;
  // Management connections whose request is still being read or answered by a listener thread
  // (a GETDATA handed to its client's sender no longer counts). Called on the thread that starts
  // and stops the server.
  size_t ManagementConnectionCount() const;
  // Request lines the management connections have read so far.
  uint64_t RequestsRead() const { return FRequestsRead.load(); }
  uint64_t DroppedClients() const { return FDroppedClients.load(); }
  // Waits until the store has written what it holds; false without a store.
  bool FlushStore(uint32_t timeoutMs);
  std::string StorePath() const;
  // Answers one request line as if it came from peerIp (what a management connection runs).
  // With a connection, a GETDATA takes it over (*handedOver): its answer is written later.
  // Without one, a GETDATA is refused at once.
  std::string DoRequest(std::string_view line, std::string_view peerIp, TTcpConnection* connection = nullptr,
                        bool* handedOver = nullptr);

 private:
  using TClientPtr = std::shared_ptr<TTcpDataClient>;

  void SetError(TQV_ErrorCode code, std::string text);
  // The store of path tells why it could not start ("" once it has): the application learns it
  // as the server's error, which goes again when the store starts unless a later error took
  // its place.
  void StoreStartReport(const std::string& path, const std::string& failure);
  // The store of path dropped records: the application learns it as the server's error (also
  // at a stop, whose store drops what it cannot write), until a later store has started.
  void StoreLossReport(const std::string& path, const std::string& loss);
  void ServerExecute(const std::shared_ptr<TTcpConnection>& connection);
  std::string DoConnect(const TTcpRequest& r);
  std::string DoDisconnect(const TTcpRequest& r);
  std::string DoTry(const TTcpRequest& r);
  std::string DoArchive(const TTcpRequest& r);
  std::string DoGet(const TTcpRequest& r, TTcpConnection* connection, bool* handedOver);
  std::string DoAppData(const TTcpRequest& r);
  bool DefaultAppData(const std::string& text, std::string& answer);
  // Checks the store and the start time of ARCHIVE and GETDATA; an answer when refused.
  bool CheckArchiveRequest(const char* where, const std::string& data, TDateTime& start, std::string& file,
                           std::string& answer);
  // Connects the client outside the lock and appends it; the answer.
  std::string StartData(const TClientPtr& client);
  std::string StopData(const TClientPtr& client);
  // Under FClientLock: one more data client of the client's address fits both limits.
  bool RoomForClientLocked(const TTcpDataClient& client) const;
  void StopAllClients();
  // Under FClientLock.
  bool SendTo(TTcpDataClient& client, std::string_view line, TDateTime time, const TClientThread::TBytes& shared = {});
  // Wakes the senders that the last distribution queued to.
  void WakeSenders();
  struct TWakeAtEnd;
  void CheckSavedData(TDateTime time);
  void RemoveFailedClients(const char* prefix);
  TClientPtr NewClient(const TTcpRequest& r, const TConnectOptions& options);
  // Called by a client's sender: the client leaves the list at once.
  void RemoveGoneClient(const TTcpDataClient* client);
  // Under FClientLock: the requests see only live clients (see TTcpDataClient::Dead).
  void RemoveDeadClients(const char* prefix);
  // Under FClientLock: a client dropped without DISCONN. Its receiver's DISCONN may still come
  // (one that closes right after opening drops the data connection first): it is told "OK".
  void RememberGone(const TTcpDataClient& client);
  bool TakeGone(std::string_view ip, uint16_t port);
  // Drops the GETDATAs of all clients whose requester has gone; how many.
  size_t DropWithdrawnHours();
  TClientPtr FindClient(std::string_view ip, uint16_t port) const;
  TClientPtr FindNewestArchiveClient(std::string_view ip, uint16_t port) const;
  // Hands the clients to the retired list; their threads are joined outside the client lock.
  void Retire(std::vector<TClientPtr> clients);
  void ReapRetired(bool wait);
  // Joins the stopped listeners whose management threads have all ended.
  void ReapStoppedListeners();

  const int FLogger;
  const TTcpServerLimits FLimits;
  const std::shared_ptr<TSenderWake> FWake = std::make_shared<TSenderWake>();
  bool FWakeNeeded = false;  // under FClientLock: a distribution queued to a waiting sender
  std::atomic<bool> FLowLevelLog{false};
  std::atomic<uint16_t> FBoundPort{0};

  // The listener and listeners stopped without waiting: application threads (API lock).
  std::unique_ptr<TTcpServer> FListener;
  std::vector<std::unique_ptr<TTcpServer>> FStoppedListeners;

  mutable std::mutex FClientLock;
  // Under FClientLock.
  std::vector<TClientPtr> FClients;
  std::deque<std::pair<std::string, uint16_t>> FGoneAddresses;  // the latest dropped clients' data addresses
  bool FServing = false;  // the listener runs: a request may add clients
  uint8_t FKind = 0;
  uint8_t FAvailability = 0;
  std::string FKept7901;
  std::string FKept7902;
  std::vector<std::unique_ptr<TSaveLogItem>> FSaved;
  // Shared: a GETDATA waits for the store's writer without the client lock.
  std::shared_ptr<TStoreDataClass> FStore;
  bool FStorageEnabled = false;
  std::string FArchiveRoot;
  std::string FStorePath;

  mutable std::mutex FRetiredLock;
  std::vector<TClientPtr> FRetired;  // under FRetiredLock
  std::atomic<uint64_t> FDroppedClients{0};
  // GETDATAs waiting or running, of all clients.
  TArchivePlaces FArchivePlaces{FLimits.ArchiveRequestsQueued, FLimits.ArchiveRequestsPerPeer};
  std::atomic<uint64_t> FRequestsRead{0};
  std::atomic<size_t> FMaxQueuedSeen{0};

  mutable std::mutex FAppLock;
  std::deque<std::string> FAppData;  // under FAppLock
  std::atomic<size_t> FAppCount{0};

  // Shared with the waits of stops and changes, which run after the caller left the API lock.
  const std::shared_ptr<TAppDataHandler> FAppDataHandler = std::make_shared<TAppDataHandler>();

  mutable std::mutex FErrorLock;
  std::string FLastErrorText;  // under FErrorLock
  TQV_ErrorCode FLastErrorCode = QV_No_Err;
  std::string FStoreErrorText;  // under FErrorLock: the store's failure as last set
  std::string FStoreLossText;   // under FErrorLock: the last loss a store reported
  bool FNewStore = false;       // under FErrorLock: the store made by the last start reported nothing yet

};

}  // namespace qv
