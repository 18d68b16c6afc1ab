/*
 * Serves a line-based TCP management port and, for each accepted request, opens a data connection
 * back to the requesting address and streams lines to it. ServerExecute reads one line, DoRequest
 * checks that the named address is the peer's own and dispatches it, and DoConnect/StartData add a
 * TTcpDataClient whose TClientThread owns the socket and writes queued bytes. Distribution calls
 * hold FClientLock, queue one entry per matching client and wake idle senders once at the end
 * through the shared TSenderWake. Clients that fail or lose their receiver are removed, killed and
 * retired, and ReapRetired joins them later, never while a fetch waits. A store per bound port and
 * a small list of application-data strings are kept beside the clients.
 */
#include "tcp_service/QV_TcpServer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "tcp_service/StoreData.h"

namespace qv {

namespace {

// Stack size given to each client's sender thread; the shared waker thread gets 64 KiB instead.
constexpr size_t kSenderStack = 256 * 1024;
// Bytes one write takes from the queue at most: a batch of small lines becomes one send. A
// chunk counts as queued until it is written whole, so it is small beside the queue limit.
constexpr size_t kWriteChunk = 64 * 1024;
// The archive connection has no send time-out: its reader paces it, and a receiver whose
// application does not fetch for a while stops reading without being lost. Only its own sender
// waits for it; DISCONN, a stop, the receiver's close or a receiver that no longer acknowledges
// (its host has gone) ends it.
constexpr uint32_t kNoTimeout = 0xFFFFFFFFu;

// A connection to a receiver whose host may vanish: see TTcpServerLimits.
void WatchPeer(TSocket& socket, const TTcpServerLimits& limits) {
  socket.SetPeerAckLimit(limits.PeerAckLimitMs);
  // An idle time of 0 leaves keep-alive off, and a failure to set it is ignored: the connection
  // works without it, watched only by the acknowledgement limit.
  if (limits.KeepAliveIdleMs != 0)
    (void)socket.SetKeepAlive(limits.KeepAliveIdleMs, limits.KeepAliveIntervalMs, limits.KeepAliveProbes);
}

// Replaces CR and LF so that exception and socket texts fit in one log line and in one answer
// line.
std::string OneLine(std::string_view text) { return ReplaceLineBreaks(text, ' '); }

std::string ExceptionText(const std::exception& e) { return OneLine(e.what()); }

// The text of a client's socket failure as the data clients report it.
std::string SocketFailureText(int logger, const TSocket& socket) {
  // ECANCELED is reported as ECONNABORTED; every other errno passes through, and the text is
  // logged with its number before it is returned.
  const int error = socket.LastErrno() == ECANCELED ? ECONNABORTED : socket.LastErrno();
  const std::string text = ServerSocketErrorText(error, SocketErrorText(error));
  LogError(logger, "SocketError=" + std::to_string(error) + " -> " + text);
  return text;
}

// Report kind of a line by its first character: 1 phase, 2 frequency, 4 phase difference.
uint8_t ReportKind(std::string_view line) {
  // An empty line is read as '\0' and gets kind 0, as does any unknown first character; for
  // example "2..." gives 2 and "C..." gives 4.
  switch (line.empty() ? '\0' : line[0]) {
    case '0': case '1': case '8': case '9': return 1;
    case '2': case '3': case 'A': case 'B': return 2;
    case '4': case '5': case 'C': case 'D': return 4;
    default: return 0;
  }
}

std::string HasCrOrLfFixed(std::string_view text, bool& changed) {
  // Sets changed only when a CR or LF is present; otherwise the text is copied unchanged.
  changed = text.find_first_of("\r\n") != std::string_view::npos;
  return changed ? OneLine(text) : std::string(text);
}

}  // namespace

// =============================================================================================
// TSenderWake

TSenderWake::TSenderWake() {
  std::string error;
  // If the waker thread cannot start, FRunning stays false and WakeAll signals the senders on the
  // caller's own thread instead.
  FRunning = FThread.Start([this] { Run(); }, 64 * 1024, &error);
}

// FStop is set under FRequestLock so that the predicate in Run sees it; the join only happens when
// the thread was started.
TSenderWake::~TSenderWake() {
  {
    std::lock_guard<std::mutex> lock(FRequestLock);
    FStop = true;
  }
  FRequestCv.notify_one();
  if (FRunning) FThread.Join();
}

void TSenderWake::NotifySenders() {
  // Enter and Leave take the same lock, so once Leave has returned an event is never signalled
  // again and its owner may go.
  std::lock_guard<std::mutex> lock(FWaitLock);
  for (TSocketWake* event : FWaiting) event->Signal();
}

void TSenderWake::Enter(TSocketWake* event) {
  std::lock_guard<std::mutex> lock(FWaitLock);
  FWaiting.push_back(event);
}

void TSenderWake::Leave(TSocketWake* event) {
  std::lock_guard<std::mutex> lock(FWaitLock);
  // std::erase removes every copy, so an event entered twice is still gone after one Leave.
  std::erase(FWaiting, event);
}

void TSenderWake::WakeAll() {
  // Without a waker thread the caller pays for the notification itself.
  if (!FRunning) {
    NotifySenders();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(FRequestLock);
    if (FRequested) return;  // the waker has not run yet: it covers this one too
    FRequested = true;
  }
  // Many WakeAll calls before Run picks up the flag cost only one pass over the senders.
  FRequestCv.notify_one();
}

// The flag is cleared before the lock is dropped, so a WakeAll that arrives during NotifySenders
// sets it again and causes another pass: no wake is lost. Notifying without the lock keeps WakeAll
// callers from waiting on FWaitLock work.
void TSenderWake::Run() {
  std::unique_lock<std::mutex> lock(FRequestLock);
  for (;;) {
    FRequestCv.wait(lock, [&] { return FRequested || FStop; });
    if (FStop) return;
    FRequested = false;
    lock.unlock();
    NotifySenders();
    lock.lock();
  }
}

// =============================================================================================
// TClientThread

TClientThread::TClientThread(int logger, std::shared_ptr<TSocket> socket, std::string peer, size_t queueLimit,
                             uint32_t sendTimeoutMs, uint32_t idleCheckMs, bool idleWatchesPeer,
                             std::shared_ptr<TSenderWake> wake, TFailedHook onFailed)
    : FLogger(logger), FSocket(std::move(socket)), FPeer(std::move(peer)), FQueueLimit(queueLimit),
      FSendTimeoutMs(sendTimeoutMs), FIdleCheckMs(std::max<uint32_t>(idleCheckMs, 1)), FIdleWatchesPeer(idleWatchesPeer),
      FWake(std::move(wake)), FOnFailed(std::move(onFailed)) {}

// Kill aborts the socket first so that a blocked write returns and the join can finish.
TClientThread::~TClientThread() {
  Kill();
  Join();
}

bool TClientThread::Start(std::string* error) {
  FStarted = FThread.Start([this] { Execute(); }, kSenderStack, error);
  // A thread that never started counts as ended: WaitEnded returns at once, and Join skips it
  // because FStarted is false.
  if (!FStarted) {
    std::lock_guard<std::mutex> lock(FLock);
    FEnded = true;
  }
  return FStarted;
}

// Adds one entry to the queue, or returns the stored error. The first error is permanent: every
// later Send returns it. With wakeLater the caller collects the wake and pays for it once per
// distribution call; without it the waker is asked here.
TQV_ErrorCode TClientThread::Send(TBytes bytes, bool* wakeLater) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // The entry is dropped; the result is the stored code, which is QV_No_Err when nothing has
    // failed.
    if (FTerminated) {
      Log(FLogger, "TcpClientThread(" + FPeer + ").Send already terminated, ignore data");
      return FErrorCode;
    }
    if (FErrorCode != QV_No_Err) return FErrorCode;
    // Example: limit 1000, 900 bytes queued, a 200-byte entry: 1100 > 1000, so the client fails
    // with "send queue full" instead of growing without bound.
    if (FQueuedBytes + bytes->size() > FQueueLimit) {
      FErrorCode = QV_WriteError;
      FErrorText = "send queue full";
      LogError(FLogger, "TcpClientThread(" + FPeer + ").Send: send queue full (" + std::to_string(FQueuedBytes) + " bytes)");
      FRoom.notify_all();
      return FErrorCode;
    }
    FQueuedBytes += bytes->size();
    FMaxQueued = std::max(FMaxQueued, FQueuedBytes);
    FQueue.push_back(std::move(bytes));
    // Tells WaitIdle not to start a wait: the sender looks at the queue again.
    FPending = true;
    // A sender that is writing finds the entry when it comes back: no wake-up to pay for.
    wake = FIdle;
    FIdle = false;
  }
  if (wake && wakeLater)
    *wakeLater = true;
  else if (wake)
    FWake->WakeAll();
  return QV_No_Err;
}

// The first error wins: later texts are dropped, but waiters on FRoom are notified each time.
void TClientThread::Fail(std::string text) {
  std::lock_guard<std::mutex> lock(FLock);
  if (FErrorCode == QV_No_Err) {
    FErrorCode = QV_WriteError;
    FErrorText = std::move(text);
  }
  FRoom.notify_all();
}

// Records why a write failed. A stop gives "connection stopped" and no hook call; a time-out gives
// a count such as "send time-out (4096 of 65536 bytes written)"; anything else gives the socket's
// errno text. The hook is told idle=false, which removes only archive clients at once.
void TClientThread::WriteFailed(TSocketStatus status, size_t written, size_t size) {
  if (FStop.load()) {
    // DISCONN or a stop cut the write off: nothing to report.
    Fail("connection stopped");
    return;
  }
  const std::string text = status == TSocketStatus::Timeout
                               ? "send time-out (" + std::to_string(written) + " of " + std::to_string(size) + " bytes written)"
                               : SocketFailureText(FLogger, *FSocket);
  LogError(FLogger, "TcpClientThread(" + FPeer + ").WriteLn failed: " + text);
  Fail(text);
  if (FOnFailed) FOnFailed(false);
}

void TClientThread::WriteBatch(std::deque<TBytes>& batch, std::string& buffer) {
  // After a failed or partial write nothing more goes out: the next bytes would tear lines.
  bool failed = ErrorCode() != QV_No_Err;
  // Bytes of entries already taken off the batch, subtracted from FQueuedBytes after each chunk.
  size_t done = 0;
  while (!batch.empty()) {
    buffer.clear();
    size_t entries = 0;
    // Joins entries up to kWriteChunk, but always takes at least one, so a larger entry goes
    // alone. Example: 40K, 30K, 10K gives chunks of 40K (40+30 > 64) and then 40K.
    while (entries < batch.size() && (buffer.empty() || buffer.size() + batch[entries]->size() <= kWriteChunk)) {
      buffer += *batch[entries];
      ++entries;
    }
    if (!failed && !buffer.empty()) {
      size_t written = 0;
      // Archive clients pass kNoTimeout here; live clients pass their send time-out.
      const TSocketStatus s = FSocket->WriteAllIdle(buffer, FSendTimeoutMs, &written);
      FWritten += written;
      if (s != TSocketStatus::Ok) {
        failed = true;
        WriteFailed(s, written, buffer.size());
      }
    }
    // Entries count as sent even after a failure, so the queue total falls and the batch empties.
    for (size_t i = 0; i < entries; ++i) {
      done += batch.front()->size();
      batch.pop_front();
    }
    // The lock is taken once per chunk, so Send can add entries while the sender is writing.
    std::lock_guard<std::mutex> lock(FLock);
    // The min keeps the total from wrapping below zero.
    FQueuedBytes -= std::min(FQueuedBytes, done);
    done = 0;
    FRoom.notify_all();
  }
}

// Waits until a send, a wake, the idle check or a hang-up. It returns false only when the peer is
// confirmed gone while there is nothing pending, no stop and no error; the sender then ends.
bool TClientThread::WaitIdle() {
  // A hang-up stays signalled: once seen, the socket is left out of later waits.
  const bool watch = FIdleWatchesPeer && !FPeerEventSeen;
  FWake->Enter(&FWakeEvent);
  TIdleEvent event = TIdleEvent::Woken;
  // Entered before this look: a send after it signals the event.
  if (!FPending.load() && !FStop.load()) event = FSocket->WaitPeerOrWake(FWakeEvent, FIdleCheckMs, watch);
  FWake->Leave(&FWakeEvent);
  // Clears signals that came in anyway; the loop in Execute looks at the queue again regardless.
  FWakeEvent.Drain();
  // A wake or the end of the idle check only leads back to the loop.
  if (event != TIdleEvent::PeerGone) return true;
  FPeerEventSeen = true;
  if (FPending.load() || FStop.load() || ErrorCode() != QV_No_Err) return true;  // a write or the stop tells
  // Archive clients and log clients of a quiet log type may be sent nothing for hours: a
  // receiver that went away is found here, not by a write.
  int error = 0;
  // The hang-up event alone is not enough: PeerGone must confirm it, otherwise the sender keeps
  // running.
  if (!FSocket->PeerGone(&error)) return true;
  // An error of 0 means the receiver closed in order.
  const std::string text = error != 0 ? ServerSocketErrorText(error, SocketErrorText(error))
                                      : std::string("data connection closed by the receiver");
  LogError(FLogger, "TcpClientThread(" + FPeer + "): idle, " + text);
  Fail(text);
  return false;
}

// Sender loop. Under FLock it looks in order at queued bytes, then a waiting hour job (only while
// not stopping), then a finished termination, and otherwise marks itself idle. Work is done
// outside the lock. A RequestStop therefore still writes what is queued before ending.
void TClientThread::Execute() {
  Log(FLogger, "TcpClientThread(" + FPeer + "): Execute START");
  std::deque<TBytes> batch;
  std::string buffer;
  bool gone = false;
  try {
    for (;;) {
      bool hour = false;
      {
        std::lock_guard<std::mutex> lock(FLock);
        // Cleared before the look, so any Send after it sets FPending again and WaitIdle skips the
        // wait.
        FPending = false;
        if (!FQueue.empty()) {
          batch.swap(FQueue);
        } else if (FHours.HasWaiting() && !FStop.load()) {
          FHours.StartNext();
          hour = true;
        } else if (FTerminated) {
          break;  // terminated with nothing left
        } else {
          // Send reads FIdle to decide whether a wake is needed.
          FIdle = true;
        }
      }
      if (!batch.empty()) {
        WriteBatch(batch, buffer);
        continue;
      }
      if (hour) {
        StreamHour();
        continue;
      }
      if (!WaitIdle()) {
        gone = true;
        break;
      }
    }
  } catch (const std::exception& e) {
    const std::string text = ExceptionText(e);
    LogError(FLogger, "TcpClientThread(" + FPeer + ").Execute Exception (" + DemangledClassName(e) + "): " + text);
    Fail(text);
  }
  // The hook runs here on the sender itself, which is why the server retires the client instead of
  // joining it.
  if (gone && FOnFailed) FOnFailed(true);
  Log(FLogger, "TcpClientThread(" + FPeer + "): Execute END");
  std::deque<TArchiveHourJob> left;
  std::string reason;
  {
    std::lock_guard<std::mutex> lock(FLock);
    FTerminated = true;
    FQueue.clear();
    FHours.TakeAll(left);
    // Every unanswered hour job gets the recorded error, or "connection stopped" when none was
    // recorded.
    reason = FErrorCode != QV_No_Err ? FErrorText : std::string("connection stopped");
    FQueuedBytes = 0;
  }
  // Every hour asked for gets its answer, also those the end left unsent.
  for (auto& job : left)
    if (job.Done) job.Done(false, reason);
  // FEnded is set only after the Done callbacks have run, so WaitEnded returns only once every job
  // has its answer.
  std::lock_guard<std::mutex> lock(FLock);
  FEnded = true;
  FRoom.notify_all();
}

// Graceful stop: queued data is still written; the wake makes an idle sender see FTerminated.
void TClientThread::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FTerminated = true;
    FStop = true;
    FRoom.notify_all();
  }
  FWake->WakeAll();
}

bool TClientThread::WaitEnded(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(FLock);
  // Returns true when the sender ended within the time; a time of 0 checks once.
  return FRoom.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return FEnded.load(); });
}

void TClientThread::StopAndJoin(uint32_t flushMs) {
  // The thread writes what it holds, then ends; a peer that does not read is cut off.
  RequestStop();
  WaitEnded(flushMs);
  // After the flush time, Kill aborts the socket so that a write still blocked returns and Join
  // can finish.
  Kill();
  Join();
}

void TClientThread::Kill() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FTerminated = true;
    FStop = true;
    FRoom.notify_all();
  }
  FWake->WakeAll();
  // Shutdown and Abort make a write that is blocked in the sender return with a failure, which
  // WriteFailed then reports as "connection stopped".
  FSocket->Shutdown();
  FSocket->Abort();
}

void TClientThread::Join() {
  // Skips a sender that never started, and skips the join when called on the sender itself, which
  // could not join itself.
  if (FStarted && !FThread.IsCurrentThread()) FThread.Join();
}

TQV_ErrorCode TClientThread::ErrorCode() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FErrorCode;
}

std::string TClientThread::ErrorText() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FErrorText;
}

size_t TClientThread::MaxQueuedBytes() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FMaxQueued;
}

size_t TClientThread::QueuedBytes() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FQueuedBytes;
}

// =============================================================================================
// TTcpDataClient

TTcpDataClient::TTcpDataClient(int logger, std::string ip, uint16_t port, const TConnectOptions& options,
                               const TTcpServerLimits& limits, std::shared_ptr<TSenderWake> wake, TGoneHook onGone)
    : FLogger(logger), FIp(std::move(ip)), FPort(port), FOptions(options), FLimits(limits), FWake(std::move(wake)),
      FOnGone(std::move(onGone)), FSocket(std::make_shared<TSocket>()) {}

// Kill before Join: a blocked write returns first.
TTcpDataClient::~TTcpDataClient() {
  Kill();
  Join();
}

std::string TTcpDataClient::ToString() const {
  return "TcpDataClient: Peer=" + FIp + ":" + std::to_string(FPort) + ", Mode=" + TcpModeName(FOptions.Mode);
}

// Connects out to the requester's address within DataConnectTimeoutMs and starts its sender.
// Archive clients write with no time-out and get the hour read hook; live clients use
// SendTimeoutMs. The auth line is the first queued entry; the answer is "OK" even when that send
// fails, and the returned code shows the failure.
TQV_ErrorCode TTcpDataClient::StartData(std::string& answer) {
  answer.clear();
  if (!FSocket->Connect(FIp, FPort, FLimits.DataConnectTimeoutMs)) {
    SetErrorText(SocketFailureText(FLogger, *FSocket));
    LogError(FLogger, "TcpDataClient.StartData.Connect failed: " + ErrorText());
    answer = "ERR Connect to data server failed: " + ErrorText();
    Log(FLogger, "TcpDataClient.StartData response=" + answer);
    return QV_Err_ConnectFailed;
  }
  WatchPeer(*FSocket, FLimits);
  const bool archive = FOptions.Mode == TcpModeArchive;
  // A live client whose write failed goes at the next distribution call; nothing is
  // distributed to an archive client, nor anything to any client whose receiver left while idle.
  auto onFailed = [this, archive](bool idle) {
    if (FOnGone && (idle || archive)) FOnGone(this);
  };
  FThread = std::make_unique<TClientThread>(FLogger, FSocket, FIp + ":" + std::to_string(FPort), FLimits.LiveQueueBytes,
                                            archive ? kNoTimeout : FLimits.SendTimeoutMs, FLimits.IdleCheckMs,
                                            FLimits.IdleWatchesReceiver, FWake,
                                            std::move(onFailed));
  if (archive) FThread->SetHourReadHook(FLimits.HourReadHook);
  std::string threadError;
  if (!FThread->Start(&threadError)) {
    SetErrorText(OneLine(threadError));
    LogError(FLogger, "TcpDataClient.StartData.Connect failed: " + ErrorText());
    answer = "ERR Connect to data server failed: " + ErrorText();
    FSocket->Close();
    return QV_Err_ConnectFailed;
  }
  answer = "OK";
  Log(FLogger, "TcpDataClient.StartData AUTH-String senden");
  const TQV_ErrorCode code = TakeResult(FThread->Send(std::make_shared<const std::string>(LineToBytes(TcpAuthLine))));
  Log(FLogger, "TcpDataClient.StartData response=" + answer);
  return code;
}

// The sender gets StopFlushMs to flush; the socket is shut down even when no sender was started.
// The answer is always "OK".
TQV_ErrorCode TTcpDataClient::StopData(std::string& answer) {
  answer.clear();
  Log(FLogger, "TcpDataClient.StopData: stop thread");
  if (FThread) FThread->StopAndJoin(FLimits.StopFlushMs);
  FSocket->Shutdown();
  answer = "OK";
  return QV_No_Err;
}

// Only QV_WriteError marks the client Failed, which the distribution calls then act on; other
// codes pass through.
TQV_ErrorCode TTcpDataClient::TakeResult(TQV_ErrorCode code) {
  if (code == QV_WriteError) {
    Failed = true;
    SetErrorText(FThread->ErrorText());
  }
  return code;
}

TQV_ErrorCode TTcpDataClient::SendData(std::string_view line, TDateTime instrumentTime,
                                       const TClientThread::TBytes& shared, bool* wakeLater) {
  // A client that never started reports a write error without being marked Failed.
  if (!FThread) return QV_WriteError;
  try {
    // All clients without time options would get the same bytes, so they share one buffer built by
    // the caller.
    if (shared && !HasTimeOptions()) return TakeResult(FThread->Send(shared, wakeLater));
    // With time options each client builds its own line, stamped with the current UTC time and the
    // instrument time.
    std::string bytes = BuildDataLinePrefix(FOptions, NowUTC(), instrumentTime);
    bytes.append(line);
    bytes.append(TcpLineEnd);
    return TakeResult(FThread->Send(std::make_shared<const std::string>(std::move(bytes)), wakeLater));
  } catch (const std::exception& e) {
    SetErrorText(ExceptionText(e));
    LogError(FLogger, "TcpDataClient.SendData.WriteLn failed (" + DemangledClassName(e) + "): " + ErrorText());
    return QV_Err_RequestFailed;
  }
}

bool TTcpDataClient::Dead() const {
  // Also dead when started and its socket reports the peer gone.
  return Failed || SenderFailed() || (FThread && FSocket->PeerGone());
}

void TTcpDataClient::SetErrorText(std::string text) {
  std::lock_guard<std::mutex> lock(FErrorLock);
  FErrorText = std::move(text);
}

std::string TTcpDataClient::ErrorText() const {
  std::lock_guard<std::mutex> lock(FErrorLock);
  return FErrorText;
}

void TTcpDataClient::Kill() {
  // Before StartData there is no sender, so the socket is shut down directly.
  if (FThread)
    FThread->Kill();
  else
    FSocket->Shutdown();
}

void TTcpDataClient::RequestStop() {
  if (FThread) FThread->RequestStop();
}

void TTcpDataClient::WaitEnded(uint32_t timeoutMs) {
  if (FThread) FThread->WaitEnded(timeoutMs);
}

void TTcpDataClient::Join() {
  if (FThread) FThread->Join();
}

// A client that never started counts as ended, so ReapRetired(false) takes it.
bool TTcpDataClient::Ended() const { return !FThread || FThread->Ended(); }

void TTcpDataClient::RemoveSentItem(const TSaveLogItem* item) {
  // Saved items are known by address; ClearSavedLogData removes the address here before the item
  // is freed.
  FDelivered.erase(std::remove(FDelivered.begin(), FDelivered.end(), item), FDelivered.end());
}

bool TTcpDataClient::HasSentItem(const TSaveLogItem* item) const {
  return std::find(FDelivered.begin(), FDelivered.end(), item) != FDelivered.end();
}

// =============================================================================================
// TQV_TcpServer

TQV_TcpServer::TQV_TcpServer(int logger, const TTcpServerLimits& limits) : FLogger(logger), FLimits(limits) {
  Log(FLogger, "TQV_TcpServer.Create");
}

// Stops the server, joins parked listeners, retires what clients remain and drops the store;
// ReapRetired(true) then joins every sender. Exceptions are logged and not thrown.
TQV_TcpServer::~TQV_TcpServer() {
  try {
    Log(FLogger, "TQV_TcpServer.Destroy");
    StopServer();
    // Management threads that may have waited for the API lock are joined here, where the
    // owner holds no lock of ours.
    for (auto& listener : FStoppedListeners) listener->Stop();
    FStoppedListeners.clear();
    std::vector<TClientPtr> rest;
    {
      std::lock_guard<std::mutex> lock(FClientLock);
      rest.swap(FClients);
      FStore.reset();
    }
    Retire(std::move(rest));
    ReapRetired(true);
  } catch (const std::exception& e) {
    LogException(FLogger, "TQV_TcpServer.Destroy failed", e);
  }
}

void TQV_TcpServer::SetError(TQV_ErrorCode code, std::string text) {
  std::lock_guard<std::mutex> lock(FErrorLock);
  FLastErrorCode = code;
  FLastErrorText = std::move(text);
}

// Result of the start callback given to the store: an empty failure means started. FNewStore is
// taken once per store. On success the last error is cleared only when it is still the earlier
// store's failure or loss text, so an unrelated error stays. On failure the text becomes the last
// error with QV_Err_StartServerFailed.
void TQV_TcpServer::StoreStartReport(const std::string& path, const std::string& failure) {
  std::lock_guard<std::mutex> lock(FErrorLock);
  const bool newStore = std::exchange(FNewStore, false);
  if (failure.empty()) {
    Log(FLogger, "TCP-Server-Archiv started on path " + path);
    // What an earlier store said (its failure, or a loss at its stop) goes once this one has
    // started; a loss of this store stays.
    if ((!FStoreErrorText.empty() && FLastErrorText == FStoreErrorText) ||
        (newStore && !FStoreLossText.empty() && FLastErrorText == FStoreLossText)) {
      FLastErrorText.clear();
      FLastErrorCode = QV_No_Err;
    }
    FStoreErrorText.clear();
    if (newStore) FStoreLossText.clear();
    return;
  }
  FStoreErrorText = "TCP-Server-Archiv failed on path " + path + ": " + failure;
  LogError(FLogger, FStoreErrorText);
  FLastErrorCode = QV_Err_StartServerFailed;
  FLastErrorText = FStoreErrorText;
}

// The loss text stays the last error until another error replaces it or a new store starts.
void TQV_TcpServer::StoreLossReport(const std::string& path, const std::string& loss) {
  std::lock_guard<std::mutex> lock(FErrorLock);
  FStoreLossText = "TCP-Server-Archiv dropped data on path " + path + ": " + loss;
  LogError(FLogger, FStoreLossText);
  FLastErrorCode = QV_WriteError;
  FLastErrorText = FStoreLossText;
}

std::string TQV_TcpServer::LastErrorText() const {
  std::lock_guard<std::mutex> lock(FErrorLock);
  return FLastErrorText;
}

TQV_ErrorCode TQV_TcpServer::LastErrorCode() const {
  std::lock_guard<std::mutex> lock(FErrorLock);
  return FLastErrorCode;
}

bool TQV_TcpServer::Active() const { return FListener && FListener->Active(); }

void TQV_TcpServer::ReapStoppedListeners() {
  // Only those whose management threads have all ended: joining them does not wait.
  for (auto it = FStoppedListeners.begin(); it != FStoppedListeners.end();) {
    if ((*it)->AllEnded()) {
      (*it)->Stop();
      it = FStoppedListeners.erase(it);
    } else {
      ++it;
    }
  }
}

// Starts the listener, then the store for its port. An active server with port 0 or the same port
// is left as it is; another port stops it first. A store that cannot be built is logged, and the
// server still counts as started.
bool TQV_TcpServer::StartServer(uint16_t port) {
  ReapRetired(false);
  ReapStoppedListeners();
  if (FListener && FListener->Active()) {
    if (port == 0 || port == FBoundPort) return true;
    if (!StopServer()) return false;
  }
  Log(FLogger, "TQV_TcpServer.StartServer aPort=" + std::to_string(port));
  auto listener = std::make_unique<TTcpServer>();
  listener->SetConnectionLimit(FLimits.MaxManagementConnections, "ERR too many clients\r\n",
                               FLimits.ManagementConnectionsPerPeer);
  TTcpServerHandlers handlers;
  handlers.OnConnect = [this](const std::shared_ptr<TTcpConnection>& c) {
    c->Socket().SetMaxLineBytes(FLimits.MaxRequestBytes);
    c->ReadTimeoutMs = FLimits.RequestIdleMs;
    // A GETDATA's connection waits for its answer as long as the hour takes.
    WatchPeer(c->Socket(), FLimits);
    Log(FLogger, "TCP-Server.ServerConnect: " + c->Socket().BindingText());
  };
  handlers.OnExecute = [this](const std::shared_ptr<TTcpConnection>& c) { ServerExecute(c); };
  handlers.OnDisconnect = [this](const std::shared_ptr<TTcpConnection>& c) {
    Log(FLogger, "TCP-Server.ServerDisconnect: " + c->Socket().BindingText());
  };
  int error = 0;
  std::string text;
  if (!listener->Start("", port, std::move(handlers), &error, &text)) {
    SetError(QV_Err_StartServerFailed, OneLine(text));
    LogError(FLogger, "TQV_TcpServer.StartServer failed (ESocketError): " + OneLine(text));
    return false;
  }
  // FBoundPort is the port the listener reports, which the store path then uses.
  FBoundPort = listener->Port();
  FListener = std::move(listener);
  FAppDataHandler->Open();
  Log(FLogger, "TCP-Server started on port: " + std::to_string(FBoundPort.load()));

  std::string root;
  bool enabled;
  {
    std::lock_guard<std::mutex> lock(FClientLock);
    // Set before the store exists; StartData adds clients only while FServing holds.
    FServing = true;
    root = FArchiveRoot;
    enabled = FStorageEnabled;
  }
  if (root.empty()) root = GetDefaultStoreRoot(FLogger);
  // Example: root "/var/qv" and port 5000 give "/var/qv/5000/"; a root ending in '/' or '\' gets
  // no extra separator. No root at all gives an empty path.
  const std::string path =
      root.empty() ? std::string()
                   : root + ((root.back() == '/' || root.back() == '\\') ? "" : "/") + std::to_string(FBoundPort.load()) + "/";
  try {
    {
      std::lock_guard<std::mutex> lock(FErrorLock);
      // The next start report belongs to a new store.
      FNewStore = true;
    }
    auto store = std::make_unique<TStoreDataClass>(
        FLogger, path, [this, path](const std::string& failure) { StoreStartReport(path, failure); },
        [this, path](const std::string& loss) { StoreLossReport(path, loss); });
    store->SetEnabled(enabled);
    std::lock_guard<std::mutex> lock(FClientLock);
    FStore = std::move(store);
    FStorePath = path;
  } catch (const std::exception& e) {
    LogException(FLogger, "TCP-Server-Archiv failed on path " + path, e);
  }
  return true;
}

// Stops in order: FServing is cleared so that no connect in progress adds a client, the
// application-data handler is closed, the listener is told to end, clients flush and are retired,
// and the store is taken out and destroyed outside the lock. Returns true in every case.
bool TQV_TcpServer::StopServer() {
  ReapStoppedListeners();
  if (!FListener) {
    ReapRetired(true);
    return true;
  }
  Log(FLogger, "TQV_TcpServer.StopServer");
  {
    std::lock_guard<std::mutex> lock(FClientLock);
    FServing = false;
  }
  FAppDataHandler->Close();
  // The management threads may wait for the caller's API lock (an application-data handler
  // that calls an export), and the caller may be one of them: they are told to end, not
  // waited for, and the port is let go at once whichever thread asks.
  FListener->StopNoWait();
  StopAllClients();
  Log(FLogger, "TQV_TcpServer.StopServer: Server stopped on port: " + std::to_string(FBoundPort.load()));
  std::shared_ptr<TStoreDataClass> store;
  {
    std::lock_guard<std::mutex> lock(FClientLock);
    store.swap(FStore);
    FStorePath.clear();
  }
  store.reset();  // drains its writer: no lock of ours held
  // A listener whose threads are still running is parked and stopped later by ReapStoppedListeners
  // or the destructor.
  if (FListener->AllEnded())
    FListener->Stop();
  else
    FStoppedListeners.push_back(std::move(FListener));
  FListener.reset();
  ReapRetired(true);
  return true;
}

// Takes every client out of the list and stops them together.
void TQV_TcpServer::StopAllClients() {
  std::vector<TClientPtr> all;
  {
    std::lock_guard<std::mutex> lock(FClientLock);
    all.swap(FClients);
  }
  // Every client is asked to stop before any is waited for.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    Log(FLogger, "TCP-Server.StopData: " + (*it)->ToString());
    (*it)->RequestStop();
  }
  // All flush at once: a stop waits the flush time once, not once per client.
  const uint64_t start = GetTickMs();
  for (auto& c : all) {
    const uint64_t spent = TicksSince(start);
    // One deadline for all: with StopFlushMs 2000, if the first client takes 1500 the second gets
    // 500, and any after that get 0.
    c->WaitEnded(spent >= FLimits.StopFlushMs ? 0 : static_cast<uint32_t>(FLimits.StopFlushMs - spent));
  }
  Retire(std::move(all));
  ReapRetired(true);
}

// Kills without joining, so it may run while FClientLock is held or on a client's own sender.
void TQV_TcpServer::Retire(std::vector<TClientPtr> clients) {
  for (auto& c : clients) c->Kill();
  std::lock_guard<std::mutex> lock(FRetiredLock);
  for (auto& c : clients) FRetired.push_back(std::move(c));
}

// With wait false only senders that have ended are joined; with true all are, after Retire has
// killed them.
void TQV_TcpServer::ReapRetired(bool wait) {
  std::vector<TClientPtr> done;
  {
    std::lock_guard<std::mutex> lock(FRetiredLock);
    for (auto it = FRetired.begin(); it != FRetired.end();) {
      if (wait || (*it)->Ended()) {
        done.push_back(std::move(*it));
        it = FRetired.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : done) c->Join();  // killed: a blocked write has returned already
}

// ----- management connections -----------------------------------------------------------------

void TQV_TcpServer::ServerExecute(const std::shared_ptr<TTcpConnection>& connection) {
  TSocket& socket = connection->Socket();
  std::string line;
  try {
    // What is left of the connection's silence: an empty line is no request and keeps no
    // connection alive.
    const uint32_t left = std::max<uint32_t>(connection->ReadTimeoutMs.load(), 1);
    const uint64_t began = GetTickMs();
    const TSocketStatus s = socket.ReadLine(line, left);
    if (s == TSocketStatus::Timeout) {
      LogError(FLogger, "TCP-Server.ServerExecute: empty request, Timeout=True");
      LogError(FLogger, "TCP-Server.ServerExecute: close connection");
      connection->Disconnect();
      return;
    }
    // EMSGSIZE here means the line exceeded MaxRequestBytes set in OnConnect.
    if (s == TSocketStatus::Error && socket.LastErrno() == EMSGSIZE) {
      LogError(FLogger, "TCP-Server.ServerExecute: request too long, close connection");
      (void)socket.WriteAll("ERR request too long\r\n", 1000);
      connection->Disconnect();
      return;
    }
    if (s != TSocketStatus::Ok) {
      if (s == TSocketStatus::Error) {
        const std::string text = "TCP-Server.ServerExecute.SocketException: " + OneLine(socket.LastErrorText());
        SetError(QV_Err_ReceiveServerFailed, text);
        LogError(FLogger, text);
      } else {
        Log(FLogger, "TCP-Server.ServerExecute ignore Exception connection closed");
      }
      connection->Disconnect();
      return;
    }
    if (line.empty()) {
      LogError(FLogger, "TCP-Server.ServerExecute: empty request, Timeout=False");
      const uint64_t spent = TicksSince(began);
      // Example: RequestIdleMs 30000 and 12000 spent on an empty line leave 18000 for the next
      // read; at 0 the next read waits 1 ms.
      connection->ReadTimeoutMs = spent >= left ? 0 : static_cast<uint32_t>(left - spent);
      return;
    }
    connection->ReadTimeoutMs = FLimits.RequestIdleMs;
    // A peer's bytes go into the log only as printable text: no forged lines, no escapes.
    Log(FLogger, "TCP-Server.ServerExecute: request=" + Printable(line));
    ReapRetired(false);  // clients whose senders removed them while the server was quiet
    bool handedOver = false;
    const std::string answer = DoRequest(line, socket.PeerIP(), connection.get(), &handedOver);
    if (handedOver) return;  // the answer comes from the client's sender
    Log(FLogger, "TCP-Server.ServerExecute: response=" + Printable(answer));
    // A failed write of the answer ends the connection.
    if (socket.WriteAll(LineToBytes(answer), FLimits.RequestIdleMs) != TSocketStatus::Ok) connection->Disconnect();
  } catch (const std::exception& e) {
    const std::string text = "TCP-Server.ServerExecute.Exception(" + DemangledClassName(e) + "): " + ExceptionText(e) +
                             ", Socket=" + socket.BindingText();
    SetError(QV_Err_ReceiveServerFailed, text);
    LogError(FLogger, text);
    connection->Disconnect();
  }
}

std::string TQV_TcpServer::DoRequest(std::string_view line, std::string_view peerIp, TTcpConnection* connection,
                                     bool* handedOver) {
  if (handedOver) *handedOver = false;
  // Counts every line read, also those that fail to parse.
  ++FRequestsRead;
  TTcpRequest r;
  std::string answer;
  // A line that does not parse is answered with the parser's own text.
  if (!ParseTcpRequest(line, r, answer)) return answer;
  Log(FLogger, "TCP-Server.DoRequest: req=" + r.Keyword + " ip=" + r.Ip + " port=" + std::to_string(r.Port) +
                   " data=" + Printable(r.Data));
  // A receiver names the address of the connection it asks on: nobody can aim data elsewhere
  // or stop another's data.
  if (r.Ip != peerIp) {
    answer = "ERR data address is not the requesting peer: " + r.Ip + ":" + std::to_string(r.Port);
    LogError(FLogger, "TCP-Server.DoRequest: " + answer + " (peer " + std::string(peerIp) + ")");
    return answer;
  }
  {
    // Every request sees only live clients: failed ones and those whose receiver left go first.
    std::lock_guard<std::mutex> lock(FClientLock);
    RemoveDeadClients("TCP-Server.DoRequest");
  }
  switch (r.Kind) {
    case TTcpRequestKind::Connect: return DoConnect(r);
    case TTcpRequestKind::Disconnect: return DoDisconnect(r);
    case TTcpRequestKind::Try: return DoTry(r);
    case TTcpRequestKind::Archive: return DoArchive(r);
    case TTcpRequestKind::GetData: return DoGet(r, connection, handedOver);
    case TTcpRequestKind::AppData: return DoAppData(r);
  }
  // Reached only for a kind the switch does not handle.
  return "ERR request not supported: " + r.Keyword;
}

std::string TQV_TcpServer::DoConnect(const TTcpRequest& r) {
  TConnectOptions options;
  // A pattern that fails the check is refused with the same answer as an unknown mode.
  if (!ParseConnectOptions(r.Data, options)) return "ERR mode not available: " + r.Data;
  // A pattern that cannot be formatted would fail every line after an "OK".
  if ((options.Utc && !IsValidDateTimePattern(options.UtcPattern)) ||
      (options.Zra && !IsValidDateTimePattern(options.ZraPattern))) {
    LogError(FLogger, "TCP-Server.DoConnect: invalid time pattern: " + Printable(r.Data));
    return "ERR mode not available: " + r.Data;
  }
  if (options.Mode >= TcpModeFirstLog && options.Mode <= TcpModeLastLog) {
    std::lock_guard<std::mutex> lock(FClientLock);
    // Example: once TakeLogData has seen log type 3, bit 3 is set and a connect for
    // TcpModeFirstLog+3 is accepted.
    if (!(FAvailability & (1u << (options.Mode - TcpModeFirstLog)))) return "ERR mode not available: " + r.Data;
  }
  return StartData(NewClient(r, options));
}

// Adds a client if there is room. Room is checked before connecting, to refuse cheaply, and again
// after, because the lock is free during the connect and other requests or StopServer may have
// changed the list. A client that is not added is killed and joined; its sender is not the current
// thread.
std::string TQV_TcpServer::StartData(const TClientPtr& client) {
  {
    std::lock_guard<std::mutex> lock(FClientLock);
    if (!RoomForClientLocked(*client)) {
      LogError(FLogger, "TCP-Server.StartData: too many clients, refused " + client->ToString());
      return "ERR too many clients";
    }
  }
  Log(FLogger, "TCP-Server.StartData: Client created" + client->ToString());
  std::string answer;
  const TQV_ErrorCode code = client->StartData(answer);
  if (code != QV_No_Err) {
    SetError(code, client->ErrorText());
    // The auth send failed after a successful connect: the answer must not be "OK".
    if (answer == "OK") answer = "ERR Connect to data server failed: " + client->ErrorText();
    client->Kill();
    client->Join();
    return answer;
  }
  bool added = false;
  {
    std::lock_guard<std::mutex> lock(FClientLock);
    RemoveDeadClients("TCP-Server.StartData");
    if (FServing && RoomForClientLocked(*client)) {
      FClients.push_back(client);
      added = true;
      // A DISCONN for this address now concerns the new connection.
      while (TakeGone(client->Ip(), client->Port())) {
      }
    }
  }
  if (!added) {
    client->Kill();
    client->Join();
    return "ERR too many clients";
  }
  return answer;
}

// Example: MaxDataClients 10 and DataClientsPerPeer 3: a peer with three clients is refused even
// when only five exist in all. Ports are not counted apart.
bool TQV_TcpServer::RoomForClientLocked(const TTcpDataClient& client) const {
  if (FClients.size() >= FLimits.MaxDataClients) return false;
  const auto same = std::count_if(FClients.begin(), FClients.end(), [&](const TClientPtr& c) { return c->Ip() == client.Ip(); });
  return static_cast<size_t>(same) < FLimits.DataClientsPerPeer;
}

std::string TQV_TcpServer::StopData(const TClientPtr& client) {
  Log(FLogger, "TCP-Server.StopData: " + client->ToString());
  std::string answer;
  const TQV_ErrorCode code = client->StopData(answer);
  // On success the last error code becomes QV_No_Err and its text stays as it was.
  SetError(code, code != QV_No_Err ? client->ErrorText() : LastErrorText());
  return answer;
}

TQV_TcpServer::TClientPtr TQV_TcpServer::NewClient(const TTcpRequest& r, const TConnectOptions& options) {
  // The hook lets the client's sender remove the client from this server's list.
  return std::make_shared<TTcpDataClient>(FLogger, r.Ip, r.Port, options, FLimits, FWake,
                                          [this](const TTcpDataClient* c) { RemoveGoneClient(c); });
}

// Called from a sender through the client's hook. A client not in the list was already taken out
// by another path; otherwise its address is remembered for a later DISCONN and it is retired.
void TQV_TcpServer::RemoveGoneClient(const TTcpDataClient* client) {
  std::lock_guard<std::mutex> lock(FClientLock);
  const auto it = std::find_if(FClients.begin(), FClients.end(), [&](const TClientPtr& c) { return c.get() == client; });
  if (it == FClients.end()) return;  // already stopped or removed
  LogError(FLogger, "TCP-Server: lösche Client " + client->ToString() + ": " + client->SenderErrorText());
  RememberGone(*client);
  std::vector<TClientPtr> gone{*it};
  FClients.erase(it);
  ++FDroppedClients;
  // Retired, not joined: this runs on the client's own sender.
  Retire(std::move(gone));
}

void TQV_TcpServer::RemoveDeadClients(const char* prefix) {
  std::vector<TClientPtr> gone;
  // Caller holds FClientLock. Walks back to front so an erase does not move the entries still to
  // be visited.
  for (size_t i = FClients.size(); i-- > 0;) {
    if (!FClients[i]->Dead()) continue;
    LogError(FLogger, std::string(prefix) + ": lösche Client " + FClients[i]->ToString());
    RememberGone(*FClients[i]);
    gone.push_back(FClients[i]);
    FClients.erase(FClients.begin() + static_cast<std::ptrdiff_t>(i));
  }
  if (gone.empty()) return;
  FDroppedClients += gone.size();
  Retire(std::move(gone));
}

void TQV_TcpServer::RememberGone(const TTcpDataClient& client) {
  // Enough for the moment between a drop and the DISCONN that follows it; older ones go.
  constexpr size_t kKept = 64;
  // At most 64 addresses; the oldest goes first, and the same address may be held more than once.
  if (FGoneAddresses.size() >= kKept) FGoneAddresses.pop_front();
  FGoneAddresses.emplace_back(client.Ip(), client.Port());
}

bool TQV_TcpServer::TakeGone(std::string_view ip, uint16_t port) {
  // Removes only the newest match per call; StartData calls it until none is left.
  for (auto it = FGoneAddresses.rbegin(); it != FGoneAddresses.rend(); ++it) {
    if (it->first == ip && it->second == port) {
      // std::next(it).base() is the forward iterator for the element the reverse iterator points
      // at.
      FGoneAddresses.erase(std::next(it).base());
      return true;
    }
  }
  return false;
}

TQV_TcpServer::TClientPtr TQV_TcpServer::FindClient(std::string_view ip, uint16_t port) const {
  // The oldest matching client is returned; FindNewestArchiveClient looks from the other end.
  for (const auto& c : FClients)
    if (c->Matches(ip, port)) return c;
  return nullptr;
}

TQV_TcpServer::TClientPtr TQV_TcpServer::FindNewestArchiveClient(std::string_view ip, uint16_t port) const {
  // A receiver that reopens keeps its data port: its latest connection is the one it reads.
  for (auto it = FClients.rbegin(); it != FClients.rend(); ++it)
    if ((*it)->Matches(ip, port) && (*it)->Mode() == TcpModeArchive) return *it;
  return nullptr;
}

std::string TQV_TcpServer::DoDisconnect(const TTcpRequest& r) {
  TClientPtr client;
  {
    std::lock_guard<std::mutex> lock(FClientLock);
    client = FindClient(r.Ip, r.Port);
    if (!client) {
      // Neither a client nor a remembered drop: the answer is empty.
      if (!TakeGone(r.Ip, r.Port)) return {};
      // Its data connection ended before the DISCONN came: it is stopped, as asked.
      Log(FLogger, "TCP-Server.DoDisconnect: client already gone: " + r.Ip + ":" + std::to_string(r.Port));
      return "OK";
    }
    // Taken out under the lock, so no distribution call writes to it any more.
    FClients.erase(std::find(FClients.begin(), FClients.end(), client));
  }
  // Stopped outside the lock: the flush may take its time without holding up the fetch.
  return StopData(client);
}

std::string TQV_TcpServer::DoTry(const TTcpRequest& r) {
  std::lock_guard<std::mutex> lock(FClientLock);
  if (FindClient(r.Ip, r.Port)) return "OK";
  // TRY tells only whether a data client exists for that address.
  return "Unknown client: " + r.Ip + ":" + std::to_string(r.Port);
}

std::string TQV_TcpServer::DoAppData(const TTcpRequest& r) {
  std::string answer;
  bool found;
  {
    std::lock_guard<std::mutex> lock(FClientLock);
    found = FindClient(r.Ip, r.Port) != nullptr;
  }
  if (found) {
    // The buffer is zeroed and read with strnlen, so an answer with no terminator still gives at
    // most TcpAppDataAnswerSize characters.
    char buffer[TcpAppDataAnswerSize] = {};
    // A server that stops meanwhile answers as it does for a client it no longer has.
    const TAppDataHandler::TCall call = FAppDataHandler->Call(r.Data.c_str(), buffer);
    answer.assign(buffer, strnlen(buffer, sizeof buffer));
    // With no handler, or one that declines, the text goes to the default queue.
    if (call == TAppDataHandler::TCall::NoHandler || call == TAppDataHandler::TCall::Declined)
      DefaultAppData(r.Data, answer);
    // One answer line: whatever follows a line break would be read as the next answer.
    answer.resize(std::min(answer.size(), answer.find_first_of("\r\n")));
  }
  // An unknown client or a handler that wrote nothing both end here.
  if (answer.empty()) {
    answer = "ERR: Unknown client: " + r.Ip + ":" + std::to_string(r.Port);
    LogError(FLogger, "TQV_TcpServer.DoAppData: " + answer);
  }
  return answer;
}

bool TQV_TcpServer::DefaultAppData(const std::string& text, std::string& answer) {
  Log(FLogger, "TQV_TcpServer.DefaultAppData " + Printable(text));
  {
    std::lock_guard<std::mutex> lock(FAppLock);
    // Size 0 to 100 is accepted, so at most 101 strings are kept; the next is refused.
    if (FAppData.size() < 101) {
      Log(FLogger, "TQV_TcpServer.AddAppData " + Printable(text));
      FAppData.push_back(text);
      // FAppCount mirrors the size so that GetAppData can look without the lock.
      FAppCount = FAppData.size();
      answer = "OK";
    } else {
      answer = "ERR: Too many strings";
    }
  }
  LogError(FLogger, "TQV_TcpServer.DefaultAppData: " + answer);
  // Always true, also when the string was refused.
  return true;
}

// Hands out the strings first in, first out; the count is checked without the lock and the list
// again under it.
std::string TQV_TcpServer::GetAppData() {
  if (FAppCount.load() == 0) return {};
  std::lock_guard<std::mutex> lock(FAppLock);
  if (FAppData.empty()) return {};
  std::string text = std::move(FAppData.front());
  FAppData.pop_front();
  FAppCount = FAppData.size();
  Log(FLogger, "TQV_TcpServer.GetAppData " + Printable(text));
  return text;
}

void TQV_TcpServer::SetOnAppData(TTcpAppDataCallback callback, void* data) {
  Log(FLogger, callback ? "TQV_TcpServer.SetOnAppData user defined handling" : "TQV_TcpServer.SetOnAppData default handling");
  FAppDataHandler->Set(callback, data);
}

size_t TQV_TcpServer::MaxQueuedSeen() const {
  std::lock_guard<std::mutex> lock(FClientLock);
  // FMaxQueuedSeen holds the peaks of clients removed through RemoveFailedClients; the current
  // clients' peaks are read here.
  size_t max = FMaxQueuedSeen.load();
  for (const auto& c : FClients) max = std::max(max, c->MaxQueuedBytes());
  return max;
}

size_t TQV_TcpServer::ManagementConnectionCount() const { return FListener ? FListener->ConnectionCount() : 0; }

size_t TQV_TcpServer::SendersFailed() const {
  std::lock_guard<std::mutex> lock(FClientLock);
  return static_cast<size_t>(std::count_if(FClients.begin(), FClients.end(), [](const TClientPtr& c) { return c->SenderFailed(); }));
}

size_t TQV_TcpServer::ClientCount() const {
  std::lock_guard<std::mutex> lock(FClientLock);
  return FClients.size();
}

// ----- distribution --------------------------------------------------------------------------

bool TQV_TcpServer::SendTo(TTcpDataClient& client, std::string_view line, TDateTime time,
                           const TClientThread::TBytes& shared) {
  if (FLowLevelLog && IsLogOpen(FLogger))
    Log(FLogger, "TcpServer.SendData=" + std::string(line) + " to client=" + client.ToString());
  // FWakeNeeded collects the wake; TWakeAtEnd sends it when the distribution call ends.
  if (client.SendData(line, time, shared, &FWakeNeeded) == QV_No_Err) return true;
  SetError(QV_WriteError, client.ErrorText());
  LogError(FLogger, "TcpServer.SendData meldet " + client.ErrorText());
  return false;
}

// At most one WakeAll per distribution call, whatever the number of clients.
void TQV_TcpServer::WakeSenders() {
  if (!FWakeNeeded) return;
  FWakeNeeded = false;
  FWake->WakeAll();
}

// Caller holds FClientLock. Each saved item goes once to each client of its mode; the item is
// marked only after a successful send, so a failed one is tried again on the next call.
void TQV_TcpServer::CheckSavedData(TDateTime time) {
  if (FSaved.empty()) return;
  for (auto& client : FClients) {
    for (auto& item : FSaved) {
      if (item->Mode != client->Mode() || client->HasSentItem(item.get())) continue;
      Log(FLogger, "TcpServer.CheckSavedData: send to client " + client->ToString() + ", data=" + item->Data);
      if (SendTo(*client, item->Data, time)) client->AddSentItem(item.get());
    }
  }
}

// Takes out only clients marked Failed, not those Dead tests for; their queue peaks are kept
// before they go.
void TQV_TcpServer::RemoveFailedClients(const char* prefix) {
  std::vector<TClientPtr> gone;
  for (size_t i = FClients.size(); i-- > 0;) {
    if (!FClients[i]->Failed) continue;
    LogError(FLogger, std::string(prefix) + ": lösche Client " + FClients[i]->ToString());
    RememberGone(*FClients[i]);
    gone.push_back(FClients[i]);
    FClients.erase(FClients.begin() + static_cast<std::ptrdiff_t>(i));
  }
  FDroppedClients += gone.size();
  for (const auto& c : gone) FMaxQueuedSeen = std::max(FMaxQueuedSeen.load(), c->MaxQueuedBytes());
  // Ended, not joined: the fetch never waits for a thread. They are joined later.
  Retire(std::move(gone));
}

// Wakes the senders once, when a distribution call ends, whichever way it ends.
struct TQV_TcpServer::TWakeAtEnd {
  TQV_TcpServer& Server;
  // Runs on every return path, also the early ones.
  ~TWakeAtEnd() { Server.WakeSenders(); }
};

// Sends a report line to every all-reports client. The latest 7901 and 7902 lines are kept, and
// each client gets each kept line once before the current one. A change of report kind clears
// availability bits 0 to 2. One shared buffer is built for the first client without time options
// and reused.
void TQV_TcpServer::TakeDllData(std::string_view line) {
  ReapRetired(false);
  std::lock_guard<std::mutex> lock(FClientLock);
  // Declared after the lock guard, so the wake runs before the lock is released.
  TWakeAtEnd wake{*this};
  // Runs even for an empty line: a call without data still delivers saved items.
  CheckSavedData(NAN);
  if (line.empty()) return;
  if (line.substr(0, 4) == "7901") {
    FKept7901.assign(line);
    Log(FLogger, "TcpServer.TakeDllData: bewahre 7901-Report " + FKept7901);
  } else if (line.substr(0, 4) == "7902") {
    FKept7902.assign(line);
    Log(FLogger, "TcpServer.TakeDllData: bewahre 7902-Report " + FKept7902);
  }
  const uint8_t kind = ReportKind(line);
  if (kind != 0) {
    // Example: kind 1 followed by kind 2 clears the low three bits.
    if (kind != FKind) FAvailability &= static_cast<uint8_t>(~0x07u);
    FKind = kind;
  }
  bool failed = false;
  TClientThread::TBytes shared;
  for (auto& client : FClients) {
    if (client->Mode() != TcpModeAllReports) continue;
    auto sendKept = [&](const std::string& kept, bool& sent, const char* name) {
      // Nothing is sent for an empty kept line, for one equal to the current line, which is about
      // to go anyway, or for one already sent.
      if (kept.empty() || kept == line || sent) return;
      Log(FLogger, std::string("TcpServer.TakeDllData: send ") + name + " to client " + client->ToString());
      if (SendTo(*client, kept, NAN))
        sent = true;
      else
        failed = true;
    };
    sendKept(FKept7901, client->Sent7901, "7901");
    sendKept(FKept7902, client->Sent7902, "7902");
    if (!shared && !client->HasTimeOptions()) shared = std::make_shared<const std::string>(LineToBytes(line));
    if (!SendTo(*client, line, NAN, shared)) {
      failed = true;
    } else if (line == FKept7901) {
      client->Sent7901 = true;
    } else if (line == FKept7902) {
      client->Sent7902 = true;
    }
  }
  if (failed || std::any_of(FClients.begin(), FClients.end(), [](const TClientPtr& c) { return c->Failed; }))
    RemoveFailedClients("TcpServer.TakeDllData");
}

// Sends a log line to the clients of that log type and marks the type available for connects.
void TQV_TcpServer::TakeLogData(std::string_view data, int32_t logType, TDateTime time) {
  std::lock_guard<std::mutex> lock(FClientLock);
  TWakeAtEnd wake{*this};
  CheckSavedData(time);
  if (data.empty()) return;
  // The unsigned cast also rejects negatives: -1 becomes 4294967295, which is greater than 7.
  if (static_cast<uint32_t>(logType) > 7) {
    LogError(FLogger, "TQV_TcpServer.TakeLogData logType(" + std::to_string(logType) + ") abgewiesen");
    return;
  }
  bool changed;
  const std::string line = HasCrOrLfFixed(data, changed);
  if (changed) LogError(FLogger, "TQV_TcpServer.TakeLogData: line breaks replaced by blanks");
  if (FLowLevelLog) Log(FLogger, "TQV_TcpServer.TakeLogData(" + std::to_string(logType) + "): " + line);
  FAvailability |= static_cast<uint8_t>(1u << logType);
  bool failed = false;
  for (auto& client : FClients)
    if (client->Mode() == TcpModeFirstLog + logType && !SendTo(*client, line, time)) failed = true;
  if (failed || std::any_of(FClients.begin(), FClients.end(), [](const TClientPtr& c) { return c->Failed; }))
    RemoveFailedClients("TQV_TcpServer.TakeLogData");
}

// Keeps the latest line per mode, code and subcode, replacing an earlier one in place so its
// address stays valid for the clients' delivered lists.
void TQV_TcpServer::SaveLogData(std::string_view data, int32_t logType, int32_t code, int32_t subCode) {
  if (static_cast<uint32_t>(logType) > 7) {
    LogError(FLogger, "TQV_TcpServer.SaveLogData logType(" + std::to_string(logType) + ") abgewiesen");
    return;
  }
  bool changed;
  std::string line = HasCrOrLfFixed(data, changed);
  if (changed) LogError(FLogger, "TQV_TcpServer.SaveLogData: line breaks replaced by blanks");
  if (FLowLevelLog)
    Log(FLogger, "TQV_TcpServer.SaveLogData(" + std::to_string(logType) + "): " + line + ", code=" + std::to_string(code) +
                     "=$" + IntToHex(static_cast<uint32_t>(code) & 0xFFFF, 4) + ", subCode=" + std::to_string(subCode));
  const int32_t mode = logType + TcpModeFirstLog;
  std::lock_guard<std::mutex> lock(FClientLock);
  TSaveLogItem* item = nullptr;
  for (auto& s : FSaved)
    if (s->Mode == mode && s->Code == code && s->SubCode == subCode) item = s.get();
  if (item) {
    item->Data = std::move(line);
  } else {
    FSaved.push_back(std::make_unique<TSaveLogItem>(TSaveLogItem{mode, code, subCode, std::move(line)}));
    item = FSaved.back().get();
  }
  // Connected clients get the live value through TakeLogData; later ones get this once.
  for (auto& client : FClients)
    if (client->Mode() == mode && !client->HasSentItem(item)) client->AddSentItem(item);
}

// The mode is computed as int64_t so the sum cannot overflow. Only the first match is removed;
// SaveLogData keeps a single item per key.
void TQV_TcpServer::ClearSavedLogData(int32_t logType, int32_t code, int32_t subCode) {
  const int64_t mode = static_cast<int64_t>(logType) + TcpModeFirstLog;
  std::lock_guard<std::mutex> lock(FClientLock);
  for (auto it = FSaved.begin(); it != FSaved.end(); ++it) {
    TSaveLogItem* item = it->get();
    if (item->Mode != mode || item->Code != code || item->SubCode != subCode) continue;
    for (auto& client : FClients)
      if (client->Mode() == mode) client->RemoveSentItem(item);
    FSaved.erase(it);
    return;
  }
}

}  // namespace qv
