#include "tcp_service/QV_TcpReceiver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include "core/CircularBuffer.h"
#include "core/FpgaPhaseData.h"
#include "core/LogUnit.h"
#include "core/TCPThread.h"
#include "platform/Clock.h"
#include "platform/Socket.h"
#include "tcp_service/TcpProtocol.h"

namespace qv {

namespace {

constexpr uint32_t DataReadStepMs = 1000;  // a data read looks at the connection this often
constexpr uint32_t AuthReadStepMs = 100;   // the authentication wait looks at its deadline this often
constexpr uint32_t NoAnswerTimeoutMs = 0x7FFFFFFF;
constexpr size_t ReadChunkBytes = 65536;

std::string BoolText(bool b) { return b ? "True" : "False"; }

bool HasControlChar(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Only text made of hexadecimal digits is an FPGA report: the fourth character alone also
// matches ordinary lines ("7F21; ...", a data line whose code ends in 1).
bool IsFpgaLine(const std::string& line) {
  if (line.size() < 4 || line[3] != '1') return false;
  if (line.compare(0, 4, "7001") == 0 || line.compare(0, 4, "7901") == 0) return false;
  return std::all_of(line.begin(), line.end(), IsHexDigit);
}

constexpr int64_t HourMs = 3600000;

// The start of the hour of t (date-time values in days).
TDateTime HourStart(TDateTime t) {
  int64_t ms = std::llround(t * 86400000.0);
  ms -= ms % HourMs;
  return static_cast<double>(ms) / 86400000.0;
}

// The start of the next hour after t.
TDateTime NextHour(TDateTime t) { return HourStart(t) + static_cast<double>(HourMs) / 86400000.0; }

}  // namespace

// A line and byte reader over the data connection: lines longer than the limit are dropped up
// to their LF, bytes after a line or a block stay for the next read.
class TQV_TcpReceiver::TDataReader {
 public:
  TDataReader(TSocket& socket, size_t maxLine) : FSocket(socket), FMaxLine(maxLine) {}

  // Ok with a line; Timeout; Closed/Aborted/Error as the socket says. *dropped counts lines
  // dropped for their length.
  TSocketStatus ReadLine(std::string& line, uint32_t timeoutMs, size_t* dropped) {
    for (;;) {
      const size_t lf = FBuffer.find('\n', FScan);
      if (lf != std::string::npos) {
        const size_t begin = FPos;
        FPos = lf + 1;
        FScan = FPos;
        if (FSkipping || lf - begin > FMaxLine) {
          FSkipping = false;
          ++*dropped;
          continue;
        }
        size_t end = lf;
        if (end > begin && FBuffer[end - 1] == '\r') --end;
        line.assign(FBuffer, begin, end - begin);
        return TSocketStatus::Ok;
      }
      if (FBuffer.size() - FPos > FMaxLine) {
        FSkipping = true;
        FPos = FBuffer.size();
      }
      FScan = FBuffer.size();
      const TSocketStatus s = Fill(timeoutMs);
      if (s != TSocketStatus::Ok) return s;
    }
  }

  // Exactly n bytes appended to out (n at most a few bytes beyond the buffer).
  TSocketStatus ReadExact(size_t n, std::string& out, uint32_t timeoutMs) {
    while (Buffered() < n) {
      const TSocketStatus s = Fill(timeoutMs);
      if (s != TSocketStatus::Ok) return s;
    }
    out.append(FBuffer, FPos, n);
    Drop(n);
    return TSocketStatus::Ok;
  }

  // Between 1 and n bytes appended to out.
  TSocketStatus ReadSome(size_t n, std::string& out, uint32_t timeoutMs) {
    if (Buffered() == 0) {
      const TSocketStatus s = Fill(timeoutMs);
      if (s != TSocketStatus::Ok) return s;
    }
    const size_t take = std::min(n, Buffered());
    out.append(FBuffer, FPos, take);
    Drop(take);
    return TSocketStatus::Ok;
  }

  size_t Buffered() const { return FBuffer.size() - FPos; }

 private:
  void Drop(size_t n) {
    FPos += n;
    FScan = std::max(FScan, FPos);
  }
  TSocketStatus Fill(uint32_t timeoutMs) {
    if (FPos > 0 && (FPos == FBuffer.size() || FPos >= ReadChunkBytes)) {
      FBuffer.erase(0, FPos);
      FScan -= FPos;
      FPos = 0;
    }
    const size_t before = FBuffer.size();
    const TSocketStatus s = FSocket.Read(FBuffer, ReadChunkBytes, timeoutMs);
    if (s == TSocketStatus::Ok && FBuffer.size() == before) return TSocketStatus::Timeout;
    return s;
  }

  TSocket& FSocket;
  const size_t FMaxLine;
  std::string FBuffer;
  size_t FPos = 0;   // first byte not taken
  size_t FScan = 0;  // no LF between FPos and here
  bool FSkipping = false;
};

struct TQV_TcpReceiver::TRequestResult {
  enum class TKind { Answer, Timeout, Closed, Failed, ConnectFailed };
  TKind Kind = TKind::Failed;
  std::string Request;  // the line sent (empty when connecting failed)
  std::string Answer;
  std::string Text;     // failure text
};

namespace {

struct TOutcome {
  TQV_ErrorCode Code = QV_No_Err;
  std::string Text;
};

}  // namespace

TQV_TcpReceiver::TQV_TcpReceiver(int logger, std::string serverIp, uint16_t serverPort, TTcpReceiverCallback callback,
                                 const TTcpReceiverLimits& limits)
    : FLogger(logger),
      FServerIp(std::move(serverIp)),
      FServerPort(serverPort),
      FCallback(std::move(callback)),
      FLimits(limits),
      FFormat(DefaultFormatSettings()) {
  Log(FLogger, "TcpReceiver.CreateManagementClient, Peer=" + FServerIp + ":" + CardinalToString(FServerPort));
  Log(FLogger, "Created TcpReceiver: " + ToString());
}

TQV_TcpReceiver::~TQV_TcpReceiver() {
  try {
    ClosePort();  // also waits for a close running in the background
  } catch (const std::exception& e) {
    LogException(FLogger, "TcpReceiver.Destroy", e);
  }
  EndJobs();
  std::unique_ptr<TTcpServer> server = std::move(FServer);
  server.reset();  // joins every connection thread
}

std::string TQV_TcpReceiver::ToString() const {
  std::lock_guard<std::mutex> guard(FLock);
  return ToStringLocked();
}

std::string TQV_TcpReceiver::ToStringLocked() const {
  std::string s = "QV_TcpReceiver: Peer=" + FServerIp + ":" + CardinalToString(FServerPort);
  if (FServer) s += ", DataServer=" + DataAddressLocked() + ", active=" + BoolText(FServer->Active());
  if (FArchive) s += ", ARCHIVE " + FArchiveStartText;
  return s;
}

std::string TQV_TcpReceiver::DataAddressLocked() const {
  return TcpDataAddress(FLocalIp.empty() ? std::string_view("0.0.0.0") : std::string_view(FLocalIp), FDataPort);
}

std::string TQV_TcpReceiver::GetDataAddress() const {
  std::lock_guard<std::mutex> guard(FLock);
  return DataAddressLocked();
}

TQV_ErrorCode TQV_TcpReceiver::ErrorCode() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FErrorCode;
}

std::string TQV_TcpReceiver::ErrorText() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FErrorText;
}

void TQV_TcpReceiver::ClearError() { SetError(QV_No_Err, {}); }

void TQV_TcpReceiver::SetError(TQV_ErrorCode code, std::string text) {
  std::lock_guard<std::mutex> guard(FLock);
  FErrorCode = code;
  FErrorText = std::move(text);
}

void TQV_TcpReceiver::NotifyError() {
  if (FCallback) FCallback(nullptr);
}

void TQV_TcpReceiver::SetDataPort(uint16_t port) {
  std::lock_guard<std::mutex> guard(FLock);
  Log(FLogger, "TcpReceiver.SetDataPort: old=" + CardinalToString(FDataPort) + ", new=" + CardinalToString(port));
  if (FOpen) {
    LogError(FLogger, "TcpReceiver: DataPort kann im laufenden Betrieb nicht geändert werden");
    return;
  }
  FDataPort = port;
}

uint16_t TQV_TcpReceiver::DataPort() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FDataPort;
}

bool TQV_TcpReceiver::IsOpen() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FOpen;
}

bool TQV_TcpReceiver::IsArchive() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FArchive;
}

void TQV_TcpReceiver::SetFormatSettings(const TFormatSettings& fs) {
  std::lock_guard<std::mutex> guard(FLock);
  FFormat = fs;
}

// ----- Requests ----------------------------------------------------------------------------

TQV_TcpReceiver::TRequestResult TQV_TcpReceiver::Request(const std::function<std::string()>& buildLine,
                                                         bool answerTimeout, bool takeLocalIp, TWaitKind kind,
                                                         const std::function<bool()>& keepWaiting) {
  using TKind = TRequestResult::TKind;
  TRequestResult r;
  auto socket = std::make_shared<TSocket>();
  socket->SetMaxLineBytes(FLimits.MaxLineBytes);
  uint64_t generation;
  {
    std::lock_guard<std::mutex> guard(FLock);
    // Every request of a recovery's reopen began with the recovery: an Abort since ends it.
    if (FRecovering && kind != TWaitKind::Job) kind = TWaitKind::Owner;
    generation = FRecovering ? FRecoveryGeneration : FAbortGeneration;
    if (kind == TWaitKind::Job) {
      FJobSockets.push_back(socket);
      if (FAbortJobs) socket->Abort();
    } else if (kind == TWaitKind::Owner) {
      FWaitSockets.push_back({socket, generation});
      if (generation != FAbortGeneration) socket->Abort();
    }
  }
  struct TUnregister {
    TQV_TcpReceiver& self;
    const std::shared_ptr<TSocket>& socket;
    ~TUnregister() {
      std::lock_guard<std::mutex> guard(self.FLock);
      std::erase(self.FJobSockets, socket);
      std::erase_if(self.FWaitSockets, [&](const TWaitSocket& w) { return w.Socket == socket; });
      if (self.FQuietLogOff == socket) self.FQuietLogOff.reset();
    }
  } unregister{*this, socket};

  if (!socket->Connect(FServerIp, FServerPort, FLimits.ConnectTimeoutMs)) {
    r.Kind = TKind::ConnectFailed;
    if (socket->Aborted()) {
      r.Text = "Request aborted: receiver closed";
    } else {
      r.Text = ReceiverSocketErrorText(socket->LastErrno(), socket->LastErrorText());
      LogError(FLogger, "TcpReceiver.SocketError=" + IntegerToString(socket->LastErrno()) + " -> " + r.Text);
    }
    return r;
  }
  if (takeLocalIp) {
    const std::string local = socket->LocalIP();
    std::lock_guard<std::mutex> guard(FLock);
    FLocalIp = local;
  }
  r.Request = buildLine();
  const TSocketStatus w = socket->WriteAll(LineToBytes(r.Request), FLimits.AnswerTimeoutMs);
  if (w == TSocketStatus::Ok && kind == TWaitKind::LogOff) {
    // The log-off is on its way; only the wait for its answer may be ended.
    std::lock_guard<std::mutex> guard(FLock);
    FWaitSockets.push_back({socket, generation});
    if (FQuietClose) FQuietLogOff = socket;
    if (generation != FAbortGeneration || (FQuietClose && FEndQuietLogOff)) socket->Abort();
  }
  if (w == TSocketStatus::Ok) {
    Log(FLogger, r.Request + "  -> Warte auf Antwort");
    const uint32_t timeout = answerTimeout ? FLimits.AnswerTimeoutMs : NoAnswerTimeoutMs;
    // With keepWaiting the answer is looked for in steps and the caller decides at each one.
    const uint32_t step = keepWaiting ? std::min<uint32_t>(timeout, 1000) : timeout;
    TSocketStatus s;
    do {
      s = socket->ReadLine(r.Answer, step);
    } while (s == TSocketStatus::Timeout && keepWaiting && keepWaiting());
    switch (s) {
      case TSocketStatus::Ok:
        r.Kind = TKind::Answer;
        Log(FLogger, "Antwort=" + r.Answer);
        break;
      case TSocketStatus::Timeout: r.Kind = TKind::Timeout; break;
      case TSocketStatus::Closed: r.Kind = TKind::Closed; break;
      case TSocketStatus::Aborted:
        r.Kind = TKind::Failed;
        r.Text = "Request aborted: receiver closed";
        break;
      case TSocketStatus::Error:
        r.Kind = socket->LastErrno() == ECONNRESET ? TKind::Closed : TKind::Failed;
        r.Text = ReceiverSocketErrorText(socket->LastErrno(), socket->LastErrorText());
        break;
    }
  } else {
    r.Kind = w == TSocketStatus::Closed ? TKind::Closed : TKind::Failed;
    r.Text = w == TSocketStatus::Aborted ? "Request aborted: receiver closed"
                                         : ReceiverSocketErrorText(socket->LastErrno(), socket->LastErrorText());
  }
  if (w == TSocketStatus::Timeout) r.Kind = TKind::Timeout;
  // A request given up is reset: the server drops it (a GETDATA's hour is then not sent), as
  // it cannot tell a plain close from a peer that only ended its side for writing.
  if (r.Kind == TKind::Answer)
    socket->Close();
  else
    socket->CloseReset();
  return r;
}

// "OK" is success; another answer a refusal (37); an empty answer or none in time a time-out
// (36); the server's close or another failure 38; connecting 35.
void TQV_TcpReceiver::Judge(const TRequestResult& r, std::string_view timeoutText, std::string_view closedText,
                            TQV_ErrorCode& code, std::string& text) {
  using TKind = TRequestResult::TKind;
  code = QV_No_Err;
  text.clear();
  switch (r.Kind) {
    case TKind::Answer:
      if (r.Answer == "OK") return;
      if (!r.Answer.empty()) {
        code = QV_Err_RequestDenied;
        text = "Request " + r.Request + " failed: " + r.Answer;
        return;
      }
      [[fallthrough]];
    case TKind::Timeout:
      code = QV_Err_RequestTimeout;
      text = timeoutText.empty() ? "Request " + r.Request + " timed out" : std::string(timeoutText);
      return;
    case TKind::Closed:
      code = QV_Err_RequestFailed;
      text = closedText;
      return;
    case TKind::Failed:
      code = QV_Err_RequestFailed;
      text = r.Text;
      return;
    case TKind::ConnectFailed:
      code = QV_Err_ConnectFailed;
      text = r.Text;
      return;
  }
}

void TQV_TcpReceiver::Abort() {
  std::lock_guard<std::mutex> guard(FLock);
  ++FAbortGeneration;
  for (auto& wait : FWaitSockets) wait.Socket->Abort();
}

void TQV_TcpReceiver::EndJobs() {
  std::shared_ptr<TTCPThread> tryJob, getJob;
  {
    std::lock_guard<std::mutex> guard(FLock);
    FAbortJobs = true;
    tryJob = FTryJob;
    getJob = FGetDataJob;
    for (auto& socket : FJobSockets) socket->Abort();
    for (auto& wait : FWaitSockets) wait.Socket->Abort();
  }
  FWake.notify_all();  // a retry's pause
  // Their requests are aborted: the jobs end at once.
  if (tryJob) tryJob->WaitFor(NoAnswerTimeoutMs);
  if (getJob) getJob->WaitFor(NoAnswerTimeoutMs);
  std::lock_guard<std::mutex> guard(FLock);
  FAbortJobs = false;
}


// ----- Opening and closing -----------------------------------------------------------------

bool TQV_TcpReceiver::Open(const std::string& modeText, bool utc, const std::string& utcPattern, bool zra,
                           const std::string& zraPattern) {
  WaitCloseJob();
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (FOpen) return true;
  }
  // A line break in a setting would end the request line and start another one.
  if (HasControlChar(modeText)) {
    const std::string_view mode =
        std::string_view(modeText).starts_with("MODE=") ? std::string_view(modeText).substr(5) : modeText;
    SetError(QV_Err_BadFormat, "Invalid mode=" + Printable(mode));
    LogError(FLogger, "TcpReceiver.Open: " + ErrorText());
    return false;
  }
  if (!modeText.empty()) {
    for (const auto& [on, pattern] : {std::pair{utc, &utcPattern}, std::pair{zra, &zraPattern}}) {
      if (on && HasControlChar(*pattern)) {
        SetError(QV_Err_BadFormat, "Invalid time format string=" + Printable(*pattern));
        LogError(FLogger, "TcpReceiver.Open: " + ErrorText());
        return false;
      }
    }
  }
  {
    std::lock_guard<std::mutex> guard(FLock);
    FModeText = modeText;
    FUtc = utc;
    FUtcPattern = utcPattern;
    FZra = zra;
    FZraPattern = zraPattern;
  }
  return OpenStored();
}

bool TQV_TcpReceiver::OpenArchive(TCircularBuffer* ring, TDateTime start, TDateTime end) {
  WaitCloseJob();
  {
    std::lock_guard<std::mutex> guard(FLock);
    FRing = ring;
    if (FOpen) return true;
    FArchive = true;
    FArchiveCursor = start;
    FArchiveEnd = end;
    FArchiveLastAsked = false;
    FGetDataFailed = false;
    FHourBegun = false;
    FLastHourAcked = false;
    FBusyCounter = 0;
    FBusyNotice.clear();
    FLastAnswerMs = 0;
    FArchiveStartText = DateTimeToArchiveStr(start);
  }
  return OpenStored();
}

bool TQV_TcpReceiver::OpenStored() {
  Log(FLogger, "### Open TcpReceiver " + ToString() + " ###");
  // Cleared before, not after: the data connection may already have been lost meanwhile.
  ClearError();
  FLastReceiveMs = 0;
  const bool ok = StartServer() && StartData();
  if (!ok) {
    const TQV_ErrorCode code = ErrorCode();
    const std::string text = ErrorText();
    StopServer();
    SetError(code, text);
  }
  {
    std::lock_guard<std::mutex> guard(FLock);
    FOpen = ok;
  }
  if (ok) {
    Log(FLogger, "### Opened TcpReceiver " + ToString() + " ###");
  } else {
    LogError(FLogger, "### Failed Open TcpReceiver " + ToString() + " ###");
  }
  return ok;
}

bool TQV_TcpReceiver::StartData() {
  Log(FLogger, "TcpReceiver.StartData: Peer=" + FServerIp + ":" + CardinalToString(FServerPort));
  {
    std::lock_guard<std::mutex> guard(FLock);
    FAwaitingAuth = true;
  }
  bool archive = false;
  const TRequestResult r = Request(
      [this, &archive] {
        std::lock_guard<std::mutex> guard(FLock);
        Log(FLogger, "TcpReceiver.StartData: LocalIP=" + FLocalIp);
        archive = FArchive;
        if (FArchive) return BuildArchiveRequest(DataAddressLocked(), FArchiveStartText);
        return BuildConnectRequest(DataAddressLocked(), FModeText, FUtc, FUtcPattern, FZra, FZraPattern);
      },
      true, true, TWaitKind::Owner);
  TQV_ErrorCode code;
  std::string text;
  Judge(r, archive ? "ARCHIVE-Request timed out" : "CONNECT-Request timed out",
        "Start Data failed: TCP-Server closed connection", code, text);
  if (code == QV_No_Err) {
    {
      std::lock_guard<std::mutex> guard(FLock);
      FStarted = true;
    }
    FLastReceiveMs = PlatformMonotonicMs();
    Log(FLogger, "TcpReceiver.StartData successful");
    return true;
  }
  SetError(code, text);
  LogError(FLogger, (code == QV_Err_ConnectFailed ? "TcpReceiver.StartData.Connect failed: " : "TcpReceiver.StartData ") + text);
  return false;
}

bool TQV_TcpReceiver::StopData() {
  std::string address;
  bool quiet;
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (!FStarted) return true;
    address = DataAddressLocked();
    quiet = FQuietClose;
  }
  Log(FLogger, "TcpReceiver.StopData: Peer=" + FServerIp + ":" + CardinalToString(FServerPort));
  // The DISCONN goes out whatever happens; the wait for its answer ends with an Abort (the
  // owner's close, a reopening, the unload) as every other wait of a closing connection does.
  const TRequestResult r = Request([&] { return BuildDisconnectRequest(address); }, true, false, TWaitKind::LogOff);
  TQV_ErrorCode code;
  std::string text;
  Judge(r, {}, "Stop Data failed: TCP-Server closed connection", code, text);
  if (r.Kind != TRequestResult::TKind::ConnectFailed) {
    std::lock_guard<std::mutex> guard(FLock);
    FStarted = false;
  }
  if (code == QV_No_Err) {
    Log(FLogger, "TcpReceiver.StopData successful");
    return true;
  }
  if (!quiet) SetError(code, text);
  LogError(FLogger, (code == QV_Err_ConnectFailed ? "TcpReceiver.StopData.Connect failed: " : "TcpReceiver.StopData ") + text);
  return false;
}

bool TQV_TcpReceiver::ClosePort() {
  WaitCloseJob();
  return ClosePortNow();
}

void TQV_TcpReceiver::CloseInBackground() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (!FOpen || FCloseJob) return;
    FQuietClose = true;
    FEndQuietLogOff = false;
  }
  auto job = TTCPThread::Create(FLogger, [this] { return ClosePortNow(); }, "ClosePort");
  if (!job) {
    ClosePortNow();  // no thread: the close cannot be left to one
    return;
  }
  std::lock_guard<std::mutex> guard(FLock);
  FCloseJob = std::move(job);
}

void TQV_TcpReceiver::WaitCloseJob() {
  std::shared_ptr<TTCPThread> job;
  {
    std::lock_guard<std::mutex> guard(FLock);
    job = FCloseJob;
    // The owner closes or opens again: the background DISCONN is sent, but its answer is not
    // waited for, as it is not for any log-off of a connection being replaced.
    if (job) {
      FEndQuietLogOff = true;
      if (FQuietLogOff) FQuietLogOff->Abort();
    }
  }
  if (!job) return;
  job->WaitFor(NoAnswerTimeoutMs);  // bounded by its requests' time-outs; Abort ends it
  std::lock_guard<std::mutex> guard(FLock);
  if (FCloseJob == job) FCloseJob.reset();
}

bool TQV_TcpReceiver::ClosePortNow() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (!FOpen) {
      FQuietClose = false;
      FEndQuietLogOff = false;
      return true;
    }
    FClosing = true;
  }
  FWake.notify_all();
  Log(FLogger, "### Close TcpReceiver " + ToString() + " ###");
  // A running TRY or GETDATA must not hold the close for its time-out.
  EndJobs();
  const bool stopped = StopData();
  {
    // Only now: a reader that waits for ring room keeps the data connection up until the
    // server has been told, so the server stops the client as asked, not as one that vanished.
    std::lock_guard<std::mutex> guard(FLock);
    FStopReading = true;
  }
  FWake.notify_all();
  if (stopped) {
    std::unique_lock<std::mutex> lock(FLock);
    const auto wait = std::chrono::milliseconds(uint64_t{FLimits.CloseWaitSteps} * FLimits.CloseWaitStepMs);
    if (FWake.wait_for(lock, wait, [this] { return !FDataConnection; }))
      Log(FLogger, "### TcpReceiver.ClosePort: TCP-Server hat Datenverbindung geschlossen");
  }
  const bool ok = StopServer();
  {
    std::lock_guard<std::mutex> guard(FLock);
    FOpen = false;
    FClosing = false;
    FStarted = false;
    FAwaitingAuth = false;
    FDataConnection.reset();
    FGetDataDue = false;
    FStopReading = false;
    FTryState = 0;
    FQuietClose = false;
    FEndQuietLogOff = false;
  }
  return ok;
}

// ----- Application data --------------------------------------------------------------------

TQV_ErrorCode TQV_TcpReceiver::SendAppData(std::string& text) {
  Log(FLogger, "TcpReceiver.SendAppData: Peer=" + FServerIp + ":" + CardinalToString(FServerPort));
  if (HasControlChar(text)) {
    text = "Invalid character in APPDATA text";
    LogError(FLogger, "TcpReceiver.SendAppData " + text);
    return QV_Err_BadFormat;
  }
  const TRequestResult r =
      Request([&] { return BuildAppDataRequest(GetDataAddress(), text); }, true, false, TWaitKind::Owner);
  using TKind = TRequestResult::TKind;
  if (r.Kind == TKind::Answer && !r.Answer.empty()) {
    text = r.Answer;
    Log(FLogger, "TcpReceiver.SendAppData successful, TcpData=: " + text);
    return QV_No_Err;
  }
  TQV_ErrorCode code;
  Judge(r, "APPDATA-Request timed out", "SendAppData failed: TCP-Server closed connection", code, text);
  LogError(FLogger, (code == QV_Err_ConnectFailed ? "TcpReceiver.SendAppData.Connect failed: " : "TcpReceiver.SendAppData ") + text);
  return code;
}

// ----- Poll, recovery and archive hours ----------------------------------------------------

bool TQV_TcpReceiver::TestDataConnected() {
  Log(FLogger, "TcpReceiver.TestDataConnected: Peer=" + FServerIp + ":" + CardinalToString(FServerPort));
  const TRequestResult r = Request([this] { return BuildTryRequest(GetDataAddress()); }, true, false, TWaitKind::Job);
  TQV_ErrorCode code;
  std::string text;
  Judge(r, {}, "Test Data Connected failed: TCP-Server closed connection", code, text);
  if (code == QV_No_Err)
    Log(FLogger, "TcpReceiver.TestDataConnected successful");
  else
    LogError(FLogger, (code == QV_Err_ConnectFailed ? "TcpReceiver.TestDataConnected.Connect failed: "
                                                    : "TcpReceiver.TestDataConnected ") + text);
  std::lock_guard<std::mutex> guard(FLock);
  FTrySuccess = code == QV_No_Err;
  FTryCode = code;
  FTryText = text;
  FTryState = 2;
  return FTrySuccess;
}

bool TQV_TcpReceiver::ServerKnowsReceiver() {
  Log(FLogger, "TcpReceiver.GetArchiveData: no answer yet, TRY");
  const TRequestResult r = Request([this] { return BuildTryRequest(GetDataAddress()); }, true, false, TWaitKind::Job);
  TQV_ErrorCode code;
  std::string text;
  Judge(r, {}, "Test Data Connected failed: TCP-Server closed connection", code, text);
  if (code == QV_No_Err) return true;
  LogError(FLogger, "TcpReceiver.GetArchiveData: TRY failed, " + text);
  return false;
}

bool TQV_TcpReceiver::RetryPause(uint32_t pauseMs) {
  std::unique_lock<std::mutex> lock(FLock);
  return !FWake.wait_for(lock, std::chrono::milliseconds(pauseMs), [this] { return FAbortJobs || FClosing; });
}

bool TQV_TcpReceiver::ServerBusyNotice(const std::string& refusal) {
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (FClosing || FAbortJobs || !FStarted) return false;
    ++FBusyCounter;
    // An error another thread set and the application has not taken yet is the one it learns.
    const bool ownOrNone = FErrorCode == QV_No_Err || (!FBusyNotice.empty() && FErrorText == FBusyNotice);
    FBusyNotice = "TcpReceiver data transfer interrupted (" + CardinalToString(FBusyCounter) +
                  "). Server busy, please wait...";
    if (ownOrNone) {
      FErrorCode = QV_Err_DataTransferInterrupted;
      FErrorText = FBusyNotice;
    }
  }
  LogError(FLogger, "TcpReceiver.GetArchiveData: " + refusal);
  // The application learns that its hour comes later, not why nothing arrives.
  NotifyError();
  return true;
}

void TQV_TcpReceiver::ClearServerBusyLocked() {
  if (FBusyNotice.empty()) return;
  // Only the notice itself: an error another thread set meanwhile is the one to hand on.
  if (FErrorCode == QV_Err_DataTransferInterrupted && FErrorText == FBusyNotice) {
    FErrorCode = QV_No_Err;
    FErrorText.clear();
  }
  FBusyNotice.clear();
}

bool TQV_TcpReceiver::GetArchiveData() {
  Log(FLogger, "TcpReceiver.GetArchiveData: Peer=" + FServerIp + ":" + CardinalToString(FServerPort));
  // The answer follows the hour. While the hour's data come, or the ring holds the reader
  // back, the wait goes on; once they have begun it is left to the silence rule, whose TRY
  // check tells a slow server from a lost one. Closing aborts it.
  // Each attempt waits the full time.
  uint64_t asked = 0;
  const auto keepWaiting = [this, &asked] {
    {
      std::lock_guard<std::mutex> guard(FLock);
      if (FClosing || FAbortJobs || !FStarted) return false;
      if (FHourBegun) return true;
      const uint64_t last = std::max<uint64_t>(asked, FLastReceiveMs.load());
      if (PlatformMonotonicMs() - last < FLimits.AnswerTimeoutMs) return true;
    }
    // Nothing yet: a server slow to begin the hour (a slow disk, a stall) still knows this
    // receiver and will send it, so asking again would bring the hour twice; one that no
    // longer answers or knows it is gone. This must not wait for the owner's poll, which an
    // application that does not fetch never runs.
    if (!ServerKnowsReceiver()) return false;
    asked = PlatformMonotonicMs();
    return true;
  };
  const auto endJob = [this](bool failed, TQV_ErrorCode code, const std::string& text) {
    std::lock_guard<std::mutex> guard(FLock);
    FGetDataRunning = false;
    FLastAnswerMs = PlatformMonotonicMs();
    FLastHourAcked = false;
    if (!failed) return false;
    // Never an open archive that never ends: the owner's next poll hands the error on.
    FGetDataFailed = true;
    FGetDataCode = code;
    FGetDataText = text;
    LogError(FLogger, "TcpReceiver.GetArchiveData: archive ends, " + text);
    return false;
  };
  TRequestResult r;
  TQV_ErrorCode code = QV_No_Err;
  std::string text;
  bool gap = false;
  uint32_t busyPauseMs = FLimits.GetDataBusyPauseMs;
  for (uint32_t attempt = 0;; ++attempt) {
    asked = PlatformMonotonicMs();
    r = Request(
        [this] {
          std::lock_guard<std::mutex> guard(FLock);
          return BuildGetDataRequest(DataAddressLocked(), FArchiveStartText);
        },
        true, false, TWaitKind::Job, keepWaiting);
    Judge(r, "GET-Request timed out", "GetArchiveData failed: TCP-Server closed connection", code, text);
    // An hour without archive file is a gap: the hours after it may hold data.
    gap = r.Kind == TRequestResult::TKind::Answer && r.Answer == "ERR no archive data";
    if (code == QV_No_Err || gap) break;
    if (r.Kind == TRequestResult::TKind::Answer && IsTcpServerBusyAnswer(r.Answer)) {
      // Nothing of the hour was queued: asking again later brings it once. Other receivers'
      // hours free the places; this one waits its turn for as long as it stays open.
      if (!ServerBusyNotice(text) || !RetryPause(busyPauseMs)) return endJob(false, code, text);
      busyPauseMs = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{busyPauseMs} * 2,
                                                             std::max(FLimits.GetDataBusyPauseMaxMs, busyPauseMs)));
      --attempt;  // not a failure of the request
      continue;
    }
    LogError(FLogger, (code == QV_Err_ConnectFailed ? "TcpReceiver.GetArchiveData.Connect failed: "
                                                    : "TcpReceiver.GetArchiveData ") + text);
    bool ending, retry;
    {
      std::lock_guard<std::mutex> guard(FLock);
      // Closing, or the data connection is gone (that loss is reported by itself).
      ending = FClosing || FAbortJobs || !FStarted;
      // Data of the hour have come: asking again would bring them twice.
      retry = !FHourBegun && attempt < FLimits.GetDataRetries;
    }
    if (ending) return endJob(false, code, text);
    if (!retry) return endJob(true, code, text);
    Log(FLogger, "TcpReceiver.GetArchiveData: asking again in " + CardinalToString(FLimits.GetDataRetryPauseMs) + " ms");
    if (!RetryPause(FLimits.GetDataRetryPauseMs)) return endJob(false, code, text);
    bool begun;
    {
      std::lock_guard<std::mutex> guard(FLock);
      begun = FHourBegun;
    }
    if (begun) return endJob(true, code, "the hour began after all: " + text);
  }
  std::lock_guard<std::mutex> guard(FLock);
  FGetDataRunning = false;
  // Never touches the error fields (but a busy server's notice): an error the data thread set
  // meanwhile is the one to hand on.
  ClearServerBusyLocked();
  FLastAnswerMs = PlatformMonotonicMs();
  FLastHourAcked = code == QV_No_Err;
  if (code == QV_No_Err) {
    Log(FLogger, "TcpReceiver.GetArchiveData successful");
  } else {
    Log(FLogger, "TcpReceiver.GetArchiveData: no archive data for " + FArchiveStartText);
  }
  if (FArchiveCursor == 0) return true;
  // The hour after the one asked, whatever times the data carried.
  // Compared in whole milliseconds: an hour reached by adding day fractions may round just below
  // an end time on that same hour, which would ask for an hour past the end.
  const TDateTime next = FArchiveEnd != 0 ? NextHour(FArchiveCursor) : 0;
  if (FArchiveEnd != 0 && std::llround(next * 86400000.0) < std::llround(FArchiveEnd * 86400000.0)) {
    FArchiveCursor = next;
    FArchiveStartText = DateTimeToArchiveStr(next);
    Log(FLogger, "TcpReceiver.GetArchiveData next time stamp=" + FArchiveStartText);
    FGetDataDue = true;
  } else {
    // Nothing more to ask for: every hour asked for has been written to the data connection.
    // The end waits for it to be quiet between blocks, so that what is still on its way
    // arrives first.
    FArchiveLastAsked = true;
  }
  return true;
}

bool TQV_TcpReceiver::ReceiveTimeExceeded() {
  const uint64_t last = FLastReceiveMs.load();
  if (last == 0 || PlatformMonotonicMs() - last <= FLimits.ReceiveSilenceMs) return false;
  Log(FLogger, "### TcpReceiver: ReceiveTimeExceeded ###");
  return true;
}

bool TQV_TcpReceiver::CheckDataTransferInterrupted() {
  Log(FLogger, "TQV_TcpReceiver.CheckDataTransferInterrupted");
  bool started;
  {
    std::unique_lock<std::mutex> lock(FLock);
    if (!FOpen) return true;
    if (FGetDataDue && !FGetDataRunning) {
      FGetDataDue = false;
      FGetDataRunning = true;
      FRequestedHour = HourStart(FArchiveCursor);
      FHourBegun = false;
      std::shared_ptr<TTCPThread> old = std::move(FGetDataJob);
      lock.unlock();
      if (old) old->WaitFor(NoAnswerTimeoutMs);  // it has set the flags: it is ending
      auto job = TTCPThread::Create(FLogger, [this] { return GetArchiveData(); }, "GetArchiveData");
      lock.lock();
      FGetDataJob = job;
      if (!job) FGetDataRunning = false;
      return false;
    }
    if (FArchive && FArchiveLastAsked && !FGetDataRunning && FBetweenBlocks.load()) {
      // "OK" is written once the hour is in the server's socket: its blocks may still be on
      // their way, or waiting for a late data thread, when the answer comes. So the quiet time
      // counts from the answer at the earliest, and an acknowledged hour ends nothing before
      // one of its blocks arrived (bounded by the silence time, for a server that answered
      // "OK" for an hour it had nothing of).
      const uint64_t now = PlatformMonotonicMs();
      const bool blockDue = FLastHourAcked && !FHourBegun && now - FLastAnswerMs <= FLimits.ReceiveSilenceMs;
      const uint64_t last = std::max<uint64_t>(FLastReceiveMs.load(), FLastAnswerMs);
      if (!blockDue && last != 0 && now - last > FLimits.ArchiveEndQuietMs) FArchiveCursor = 0;
    }
    // What the server wrote before the failure is read first, as before an end.
    const bool drained = (FBetweenBlocks.load() || !FDataConnection) &&
                         PlatformMonotonicMs() - std::max<uint64_t>(FLastReceiveMs.load(), FLastAnswerMs) >
                             FLimits.ArchiveEndQuietMs;
    if (FArchive && FGetDataFailed && !FGetDataRunning && drained) {
      FErrorCode = FGetDataCode;
      FErrorText = FGetDataText;
      lock.unlock();
      LogError(FLogger, "TcpReceiver archive data incomplete: " + FGetDataText);
      return true;
    }
    if (FArchive && FArchiveCursor == 0) {
      FErrorCode = QV_Err_EndOfFile;
      FErrorText = "End of archive data";
      lock.unlock();
      Log(FLogger, "TcpReceiver all archive data received");
      return true;
    }
    started = FStarted;
  }
  if (!ReceiveTimeExceeded()) return false;
  if (!started) return true;
  return !RecoverFromTCPError();
}

bool TQV_TcpReceiver::RecoverFromTCPError() {
  Log(FLogger, "##### RecoverFromTCPError #####");
  std::unique_lock<std::mutex> lock(FLock);
  if (FTryState == 0) {
    const bool first = FRecoveryCounter == 0;
    if (first) {
      FErrorCode = QV_Err_DataTransferInterrupted;
      FErrorText = "TcpReceiver data transfer interrupted. Please wait...";
      Log(FLogger, "### TCP-Server antwortet nicht -> 1. TRY-Request ausführen");
    }
    FTryState = 1;
    std::shared_ptr<TTCPThread> old = std::move(FTryJob);
    lock.unlock();
    if (old) old->WaitFor(NoAnswerTimeoutMs);  // done: only its thread's end is left
    auto job = TTCPThread::Create(FLogger, [this] { return TestDataConnected(); }, "TestDataConnected");
    lock.lock();
    FTryJob = job;
    if (!job) FTryState = 0;
    FLastReceiveMs = PlatformMonotonicMs();
    lock.unlock();
    // The application learns of the interruption while the receiver still tries.
    if (first) NotifyError();
    return true;
  }
  if (FTryState == 1) {
    FLastReceiveMs = PlatformMonotonicMs();
    Log(FLogger, "##### RecoverFromTCPError END, TryIsRunning #####");
    return true;
  }
  FTryState = 0;
  if (FTrySuccess) {
    FRecoveryCounter = 0;
    FLastReceiveMs = PlatformMonotonicMs();
    FErrorCode = QV_No_Err;
    FErrorText.clear();
    Log(FLogger, "##### RecoverFromTCPError END, Verbindung besteht noch #####");
    return true;
  }
  if (FTryCode == QV_Err_ConnectFailed || FTryCode == QV_Err_RequestTimeout || FTryCode == QV_Err_RequestFailed) {
    lock.unlock();
    if (ReceiveTimeExceeded()) {
      lock.lock();
      FErrorCode = FTryCode;
      ++FRecoveryCounter;
      FErrorText = "TcpReceiver data transfer interrupted (" + CardinalToString(FRecoveryCounter) + "). " +
                   (FRecoveryCounter > 3 ? "Please check device and network." : "Please wait...");
      Log(FLogger, "### TCP-Server antwortet nicht (" + CardinalToString(FRecoveryCounter) + ") -> weiter warten ###");
      LogError(FLogger, "(" + GetErrorName(FErrorCode) + ") " + FErrorText);
      Log(FLogger, "##### RecoverFromTCPError END #####");
      lock.unlock();
      // Still trying: the server may come back (a frozen server answers again), so the
      // connection stays and the next silence asks again; the application hears the count.
      NotifyError();
      return true;
    }
    lock.lock();
    FRecoveryCounter = 0;
    FErrorCode = QV_No_Err;
    FErrorText.clear();
    Log(FLogger, "##### RecoverFromTCPError END, Messdaten empfangen #####");
    return true;
  }
  // The server answered but no longer knows this receiver: open again.
  FStarted = false;
  std::shared_ptr<TTcpConnection> data = std::move(FDataConnection);
  FRecoveryCounter = 0;
  lock.unlock();
  if (data && data->Connected()) {
    Log(FLogger, "#### RecoverFromTCPError: Disconnect DeviceDataConnection ####");
    data->Disconnect();
  }
  Log(FLogger, "### Close Device ");
  {
    std::lock_guard<std::mutex> guard(FLock);
    FRecovering = true;
    FRecoveryGeneration = FAbortGeneration;
  }
  struct TRecoveryEnd {
    TQV_TcpReceiver& self;
    ~TRecoveryEnd() {
      std::lock_guard<std::mutex> guard(self.FLock);
      self.FRecovering = false;
    }
  } recoveryEnd{*this};
  ClosePort();
  const bool ok = OpenStored();
  if (ok) {
    Log(FLogger, "##### RecoverFromTCPError: reopened  #####################");
    Log(FLogger, "### Open Device ");
  } else {
    // Given up: the server is told of as lost, which closes the source with its notice.
    std::lock_guard<std::mutex> guard(FLock);
    FErrorCode = QV_Err_ServerDown;
    FErrorText = "TCP-Server lost, connection closed!";
  }
  Log(FLogger, "(" + GetErrorName(ErrorCode()) + ") " + ErrorText());
  Log(FLogger, "##### RecoverFromTCPError END #####");
  return ok;
}

// ----- Data server -------------------------------------------------------------------------

bool TQV_TcpReceiver::CreateServer() {
  Log(FLogger, "TcpReceiver.CreateServer");
  auto server = std::make_unique<TTcpServer>();
  server->SetConnectionLimit(FLimits.MaxDataConnections, {});
  std::lock_guard<std::mutex> guard(FLock);
  FServer = std::move(server);
  return true;
}

bool TQV_TcpReceiver::StartServer() {
  uint16_t port;
  {
    std::lock_guard<std::mutex> guard(FLock);
    port = FDataPort;
  }
  if (FServer && FServer->Active() && port != 0 && port != FServer->Port()) StopServer();
  // A stopped server is made anew: its connections' threads are all joined by then.
  if (!FServer || !FServer->Active()) {
    std::unique_ptr<TTcpServer> old;
    {
      std::lock_guard<std::mutex> guard(FLock);
      old = std::move(FServer);
    }
    old.reset();
    if (!CreateServer()) return false;
  }
  Log(FLogger, "TcpReceiver.StartServer");
  TTcpServerHandlers handlers;
  handlers.OnConnect = [this](const std::shared_ptr<TTcpConnection>& c) {
    TSocket& s = c->Socket();
    Log(FLogger, "TcpReceiver.ServerConnect: Peer=" + s.PeerIP() + ":" + CardinalToString(s.PeerPort()) +
                     ", Local=" + s.LocalIP() + ":" + CardinalToString(s.LocalPort()));
    // Closed at once: no thread is left reading a stranger's bytes.
    if (!CheckPeer(s)) c->Disconnect();
  };
  handlers.OnExecute = [this](const std::shared_ptr<TTcpConnection>& c) { ServerExecute(c); };
  handlers.OnDisconnect = [this](const std::shared_ptr<TTcpConnection>& c) { ServerDisconnect(c); };
  int error = 0;
  std::string text;
  if (!FServer->Start("", port, std::move(handlers), &error, &text)) {
    SetError(QV_Err_StartServerFailed, text);
    LogError(FLogger, "TcpReceiver.StartServer failed (ESocketError): " + text);
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(FLock);
    FDataPort = FServer->Port();  // a port the system chose is kept for later openings
  }
  Log(FLogger, "TcpReceiver.Server started on port: " + CardinalToString(FServer->Port()) + " = 0x" +
                   IntToHex(FServer->Port(), 4));
  return true;
}

bool TQV_TcpReceiver::StopServer() {
  if (!FServer || !FServer->Active()) return true;
  Log(FLogger, "TcpReceiver.StopServer");
  StopData();
  FServer->Stop();  // wakes and joins every connection thread (a room wait sees the abort)
  Log(FLogger, "TcpReceiver.StopServer: Server stopped: " + GetDataAddress());
  return true;
}

bool TQV_TcpReceiver::CheckPeer(TSocket& socket) {
  const std::string peer = socket.PeerIP();
  if (peer == FServerIp || (peer == "127.0.0.1" && socket.LocalIP() == "127.0.0.1")) return true;
  LogError(FLogger, "TcpReceiver.CheckPeer FALSE, socket=" + socket.BindingText() + ", TCP-Server-IP=" + FServerIp);
  return false;
}

void TQV_TcpReceiver::ServerDisconnect(const std::shared_ptr<TTcpConnection>& connection) {
  TSocket& s = connection->Socket();
  Log(FLogger, "TcpReceiver.ServerDisconnect: Peer=" + s.PeerIP() + ":" + CardinalToString(s.PeerPort()) +
                   ", Local=" + s.LocalIP() + ":" + CardinalToString(s.LocalPort()));
  bool report = false;
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (FDataConnection != connection) {
      Log(FLogger, "TcpReceiver.ServerDisconnect: NOT DataConnection");
      return;
    }
    FDataConnection.reset();
    FStarted = false;
    if (!FClosing) {
      FErrorCode = QV_Err_ServerDown;
      FErrorText = "TCP-Server has closed";
      report = true;
    }
  }
  FWake.notify_all();
  if (report) {
    LogError(FLogger, "TcpReceiver.ServerDisconnect TCP-Server has closed");
    NotifyError();
  }
}

void TQV_TcpReceiver::DataFailed(std::string text) {
  SetError(QV_Err_ReceiveServerFailed, text);
  LogError(FLogger, text);
  NotifyError();
}

// The whole life of one accepted connection: the authentication line, then lines or blocks
// until the connection ends.
void TQV_TcpReceiver::ServerExecute(const std::shared_ptr<TTcpConnection>& connection) {
  TDataReader reader(connection->Socket(), FLimits.MaxLineBytes);
  if (Authenticate(reader, connection)) {
    bool archive, allReports;
    {
      std::lock_guard<std::mutex> guard(FLock);
      archive = FArchive;
      allReports = FModeText.empty();
    }
    std::string buffer;
    if (archive) {
      while (ServerExecuteArchive(reader, *connection, buffer)) {
      }
    } else {
      while (ServerExecuteLine(reader, *connection, allReports, buffer)) {
      }
    }
  }
  connection->Disconnect();
}

bool TQV_TcpReceiver::Authenticate(TDataReader& reader, const std::shared_ptr<TTcpConnection>& connection) {
  TSocket& socket = connection->Socket();
  // Real elapsed time: a test that moves the monotonic clock for the silence rule must not
  // time out a connection that is about to authenticate.
  const auto start = std::chrono::steady_clock::now();
  std::string line;
  size_t dropped = 0;
  for (;;) {
    const uint64_t elapsed = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    if (elapsed >= FLimits.AuthTimeoutMs) {
      LogError(FLogger, "TcpReceiver.ServerExecuteLine: no AUTH-String in time, closed " + socket.BindingText());
      return false;
    }
    const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(AuthReadStepMs, FLimits.AuthTimeoutMs - elapsed));
    const TSocketStatus s = reader.ReadLine(line, step, &dropped);
    if (s == TSocketStatus::Timeout) continue;
    if (s != TSocketStatus::Ok) return false;
    if (!line.starts_with(TcpAuthLine)) {
      LogError(FLogger, "TcpReceiver.ServerExecuteLine: not an AUTH-String=" + Printable(line));
      continue;
    }
    Log(FLogger, "TcpReceiver.ServerExecuteLine: is TCP-Server " + socket.BindingText());
    std::lock_guard<std::mutex> guard(FLock);
    if (!FAwaitingAuth || FClosing) {
      // Only the connection a request of ours asked for carries data.
      LogError(FLogger, "TcpReceiver.ServerExecuteLine: ignore data, NOT from TCP-Server, Connection=" +
                            socket.BindingText() + ", data=" + Printable(line));
      return false;
    }
    Log(FLogger, "TcpReceiver.ServerExecuteLine: AUTH-String received");
    FAwaitingAuth = false;
    FDataConnection = connection;
    FLastReceiveMs = PlatformMonotonicMs();
    FBetweenBlocks = true;
    if (FArchive) FGetDataDue = true;
    return true;
  }
}

bool TQV_TcpReceiver::ServerExecuteLine(TDataReader& reader, TTcpConnection& connection, bool allReports,
                                        std::string& line) {
  size_t dropped = 0;
  const TSocketStatus s = reader.ReadLine(line, DataReadStepMs, &dropped);
  if (dropped > 0)
    LogError(FLogger, "TcpReceiver.ServerExecuteLine: line over " + CardinalToString(static_cast<uint32_t>(FLimits.MaxLineBytes)) +
                          " bytes dropped");
  switch (s) {
    case TSocketStatus::Ok: break;
    case TSocketStatus::Timeout: return connection.Connected();
    case TSocketStatus::Closed:
    case TSocketStatus::Aborted:
      Log(FLogger, "TcpReceiver.ServerExecuteLine ignore Exception Connection Closed Gracefully.");
      return false;
    case TSocketStatus::Error:
      if (connection.Socket().LastErrno() == ECONNRESET) return false;  // a close, told as an error
      DataFailed("TcpReceiver.ServerExecuteLine.SocketException: " +
                 Printable(ReceiverSocketErrorText(connection.Socket().LastErrno(), connection.Socket().LastErrorText())));
      return false;
  }
  if (line.empty()) {
    LogError(FLogger, "TcpReceiver.ServerExecuteLine: empty data, Timeout=False");
    return true;
  }
  if (allReports && IsFpgaLine(line) && !GetFromFpgaString(line)) return true;
  if (FLowLevelLog.load()) Log(FLogger, "TcpReceiver.ServerExecuteLine Received: " + line);
  FLastReceiveMs = PlatformMonotonicMs();
  FCallback(&line);
  return true;
}

bool TQV_TcpReceiver::GetFromFpgaString(std::string& line) {
  if (FLowLevelLog.load()) Log(FLogger, "TcpReceiver.GetFromFpgaString Received: " + line);
  const std::string bytes = HexToStr(line);
  if (bytes.size() < 2) {
    DataFailed("TcpReceiver.ServerExecuteLine.Exception(EConvertError): '" + line + "' is not a valid FPGA report");
    return false;
  }
  const uint16_t code = static_cast<uint16_t>(static_cast<uint8_t>(bytes[0]) * 256 + (static_cast<uint8_t>(bytes[1]) & 0xFE));
  TFormatSettings fs;
  {
    std::lock_guard<std::mutex> guard(FLock);
    fs = FFormat;
  }
  try {
    ConvertFpgaPhaseData(line, fs, bytes, code);
  } catch (const std::exception& e) {
    DataFailed("TcpReceiver.ServerExecuteLine.Exception(" + DemangledClassName(e) + "): " + Printable(e.what()));
    return false;
  }
  return true;
}

bool TQV_TcpReceiver::ServerExecuteArchive(TDataReader& reader, TTcpConnection& connection, std::string& items) {
  auto failed = [&](TSocketStatus s, const char* what) {
    if (s == TSocketStatus::Error && connection.Socket().LastErrno() != ECONNRESET)
      DataFailed(std::string("TcpReceiver.ServerExecuteArchive.SocketException: ") +
                 Printable(ReceiverSocketErrorText(connection.Socket().LastErrno(), connection.Socket().LastErrorText())));
    else
      Log(FLogger, std::string("TcpReceiver.ServerExecuteArchive ignore Exception ") + what);
    return false;
  };
  std::string header;
  FBetweenBlocks = reader.Buffered() == 0;
  TSocketStatus s = reader.ReadExact(ArchiveBlockHeaderSize, header, DataReadStepMs);
  if (s == TSocketStatus::Timeout) return connection.Connected();
  if (s != TSocketStatus::Ok) return failed(s, "in a block header");
  TArchiveBlockHeader h;
  const bool valid = DecodeArchiveBlockHeader(reinterpret_cast<const uint8_t*>(header.data()), h);
  if (valid && FLimits.ArchiveBlockHook) FLimits.ArchiveBlockHook(h.StartTime);
  FBetweenBlocks = false;
  FLastReceiveMs = PlatformMonotonicMs();
  if (!valid) {
    DataFailed("TcpReceiver.ServerExecuteArchive.Exception(EReadError): invalid block header " + StrToHex(header));
    return false;
  }
  if (IsLogOpen(FLogger))
    Log(FLogger, "TQV_TcpReceiver.ServerExecuteArchive startTime=" + DateTimeToArchiveStr(h.StartTime) +
                     ", endTime=" + DateTimeToArchiveStr(h.EndTime) + ", dataLen=" + IntegerToString(h.Length));
  bool drop;
  {
    std::lock_guard<std::mutex> guard(FLock);
    drop = FArchiveEnd != 0 && h.StartTime > FArchiveEnd;
    // Blocks of the hour asked for last, not the tail of the one before. A block dated after
    // the end (a damaged record may carry any time) is left out, and ends nothing: the end
    // comes from the hours asked.
    if (h.StartTime >= FRequestedHour - 1e-9) FHourBegun = true;
  }
  if (drop) Log(FLogger, "TcpReceiver ignore received data; end time stamp reached");
  items.clear();
  size_t remaining = static_cast<size_t>(h.Length);
  while (remaining > 0) {
    const size_t before = items.size();
    s = reader.ReadSome(std::min(remaining, ReadChunkBytes), items, DataReadStepMs);
    if (s == TSocketStatus::Timeout) {
      if (!connection.Connected()) return false;
      continue;
    }
    if (s != TSocketStatus::Ok) return failed(s, "in a block");  // a partial block is never handed on
    remaining -= items.size() - before;
    FLastReceiveMs = PlatformMonotonicMs();
    if (drop) {
      items.clear();
      continue;
    }
    if (!DeliverArchiveItems(items, connection)) return false;
  }
  if (!items.empty())
    LogError(FLogger, "TcpReceiver.ServerExecuteArchive: block ends inside an item, " +
                          CardinalToString(static_cast<uint32_t>(items.size())) + " bytes lost");
  items.clear();
  FBetweenBlocks = true;
  return true;
}

// Hands on the whole items at the front of items in pieces that fit into the ring, waiting for
// room; the cut item at the end stays for the rest of the block.
bool TQV_TcpReceiver::DeliverArchiveItems(std::string& items, TTcpConnection& connection) {
  size_t whole = 0;
  while (whole < items.size() && whole + 1 + static_cast<uint8_t>(items[whole]) <= items.size())
    whole += 1 + static_cast<uint8_t>(items[whole]);
  TCircularBuffer* ring;
  {
    std::lock_guard<std::mutex> guard(FLock);
    ring = FRing;
  }
  size_t done = 0;
  std::string piece;
  while (done < whole) {
    const size_t need = std::min(whole - done, FLimits.ArchivePieceBytes);
    const size_t free = ring ? ring->GetFreeAmount() : SIZE_MAX;
    if (free < need) {
      std::unique_lock<std::mutex> lock(FLock);
      if (FStopReading || !connection.Connected()) return false;
      FWake.wait_for(lock, std::chrono::milliseconds(FLimits.ArchiveRoomStepMs));
      if (FStopReading || !connection.Connected()) return false;
      FLastReceiveMs = PlatformMonotonicMs();  // paced, not lost
      continue;
    }
    size_t end = done;
    while (end < whole && end + 1 + static_cast<uint8_t>(items[end]) - done <= free)
      end += 1 + static_cast<uint8_t>(items[end]);
    piece.assign(items, done, end - done);
    if (IsLogOpen(FLogger)) {
      if (FLowLevelLog.load() && piece.size() < 3000)
        Log(FLogger, "TcpReceiver Received(" + CardinalToString(static_cast<uint32_t>(piece.size())) + ") " + StrToHex(piece));
      else
        Log(FLogger, "TcpReceiver Received(" + CardinalToString(static_cast<uint32_t>(piece.size())) + ")");
    }
    FCallback(&piece);
    done = end;
  }
  items.erase(0, whole);
  return true;
}

}  // namespace qv
