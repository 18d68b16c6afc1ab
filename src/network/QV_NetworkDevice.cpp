#include "network/QV_NetworkDevice.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

#include "core/CdcHeader.h"
#include "core/CircularBuffer.h"
#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "core/QV_CommonTypes.h"
#include "core/TCPThread.h"
#include "network/PingUtils.h"
#include "platform/Socket.h"

namespace qv {

namespace {

// The process-wide missing log-offs. Each entry remembers its instrument, so that a refused
// log-on only ever repeats the log-off of the same instrument; logs show the entry text alone.
struct TMissingLogOff {
  std::string Device;  // the instrument's IPv4 address
  std::string Entry;   // "UserID=<n>Port=<hhhh>"
};
std::mutex* gMissingLock = nullptr;
std::vector<TMissingLogOff>* gMissing = nullptr;

void AddMissing(const std::string& device, const std::string& entry) {
  if (!gMissingLock) return;
  std::lock_guard<std::mutex> lock(*gMissingLock);
  gMissing->push_back({device, entry});
}

std::string D(int64_t v) { return std::to_string(v); }

// The command for texts: the login's secret bytes never show.
std::string CommandHex(std::string_view command) { return TQV_BaseDevice::CommandToLogText(command); }

// "Command (<hex>) failed" shows at most the first 10 bytes.
std::string ShortCommandHex(std::string_view command) {
  if (command.size() >= 11) return CommandHex(command.substr(0, 10)) + "...";
  return CommandHex(command);
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The hardware-feature word: the first 4 payload bytes, low byte first.
uint32_t FeatureWord(std::string_view payload) {
  uint32_t w = 0;
  for (size_t i = 0; i < 4 && i < payload.size(); ++i) w |= static_cast<uint32_t>(static_cast<uint8_t>(payload[i])) << (8 * i);
  return w;
}

}  // namespace

void InitializeNetworkUnit() {
  if (gMissingLock) return;
  gMissingLock = new std::mutex;
  gMissing = new std::vector<TMissingLogOff>;
}

void FinalizeNetworkUnit() {
  delete gMissing;
  gMissing = nullptr;
  delete gMissingLock;
  gMissingLock = nullptr;
}

std::vector<std::string> MissingLogOffs() {
  std::vector<std::string> result;
  if (!gMissingLock) return result;
  std::lock_guard<std::mutex> lock(*gMissingLock);
  for (const auto& m : *gMissing) result.push_back(m.Entry);
  return result;
}

void AddMissingLogOff(const std::string& entry, const std::string& device) { AddMissing(device, entry); }

// ===== construction ==========================================================================

TQV_NetworkDevice::TQV_NetworkDevice(int loggerNo, int sourceId, TQV_Event* receiveEvent, bool resetEventWhenEmpty,
                                     const std::string& ip, const std::string& hostName)
    : TQV_BaseDevice(loggerNo, sourceId, receiveEvent, resetEventWhenEmpty, TQV_DeviceKind::QV_Remote),
      FHostName(hostName),
      FIPAddress(Trim(ip)),
      FDeviceName(FIPAddress + ":1024"),
      FPing([](const std::string& host, uint32_t ms, std::string& reply) { return Ping(host, ms, reply); }) {
  SetDirectWrite(true);
  Log(LoggerNo(), Label() + ".Created: " + ToString() + ", Self=" + D(reinterpret_cast<intptr_t>(this)));
}

TQV_NetworkDevice::~TQV_NetworkDevice() {
  Log(LoggerNo(), Label() + ".Destroy: " + ToString() + ", Self=" + D(reinterpret_cast<intptr_t>(this)));
  CloseDevice();
  Interrupt();
  EndTest();
  std::shared_ptr<TTCPThread> worker;
  {
    std::lock_guard<std::mutex> lock(FHardFeatureLock);
    worker = FHardFeatureThread;
  }
  // Its exchange was aborted above; the wait covers an exchange that began just after.
  while (worker && !worker->WaitFor(1000)) Interrupt();
  if (FServer) {
    FServer->Stop();  // a server ClosePort left running; joins its connection threads
    FServer.reset();
  }
  Log(LoggerNo(), Label() + " Destroyed");
}

void TQV_NetworkDevice::Interrupt() {
  FInterruptGen.fetch_add(1);
  TQV_BaseDevice::Interrupt();
  {
    std::lock_guard<std::mutex> lock(FSocketsLock);
    for (const auto& s : FActiveSockets) s->Abort();
  }
  // Taken once so that a waiter between its check and its wait cannot miss the wake-up.
  { std::lock_guard<std::mutex> lock(FDataLock); }
  FDataChanged.notify_all();
}

std::string TQV_NetworkDevice::ToString() const {
  std::string s = "QV_Network: Device=" + FDeviceName;
  if (FServer) {
    std::string peer;
    {
      std::lock_guard<std::mutex> lock(FStateLock);
      peer = FServerIPforPeer;
    }
    if (!peer.empty())
      s += ", real Server=" + GetServerAddress() + ", Server for peer=" + peer;
    else
      s += ", Server=" + GetServerAddress();
    s += std::string(", active=") + (IsServerActive() ? "True" : "False");
  }
  const auto peerType = GetPeerType();
  s += std::string(", PeerType=") +
       (peerType == TQV_PeerType::Coldfire ? "Coldfire" : peerType == TQV_PeerType::ESP ? "ESP" : "unknown");
  if (peerType == TQV_PeerType::ESP && !FHostName.empty()) s += ", Host=" + FHostName;
  return s;
}

int32_t TQV_NetworkDevice::GetSerialNumberValue() {
  const int32_t value = TQV_BaseDevice::GetSerialNumberValue();
  if (GetSerialNumberKnown() || value != -1) return value;
  if (GetPeerType() == TQV_PeerType::Coldfire) {
    Log(LoggerNo(), "NetworkDevice.GetSerialNumberValue -> ReadFlash");
    ReadFlash();
  } else if (GetPeerType() == TQV_PeerType::ESP) {
    Log(LoggerNo(), "NetworkDevice.GetSerialNumberValue -> TODO ESP");
  }
  return TQV_BaseDevice::GetSerialNumberValue();
}

// ===== requests ==============================================================================

std::string TQV_NetworkDevice::GetRequestAddress() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  if (FServerIPBytes.size() != 4) return {};
  const uint16_t port = FServerPort.load();
  return FServerIPBytes + ":" + static_cast<char>(port >> 8) + static_cast<char>(port & 0xFF);
}

void TQV_NetworkDevice::SetServerIP(const std::string& ip) {
  std::lock_guard<std::mutex> lock(FStateLock);
  FServerIP = ip;
  if (FServerIPforPeer.empty()) {
    FServerIPBytes = IPv4StrToBytes(ip);
    Log(LoggerNo(), Label() + ".ServerIP: " + ip + " = 0x" + StrToHex(FServerIPBytes));
  } else {
    Log(LoggerNo(), Label() + ".ServerIP - real " + ip + ", peer " + FServerIPforPeer + " = 0x" + StrToHex(FServerIPBytes));
  }
}

void TQV_NetworkDevice::SetServerIPforPeer(const std::string& ip) {
  std::lock_guard<std::mutex> lock(FStateLock);
  if (ip == FServerIPforPeer) return;
  if (!FServerIP.empty()) {
    LogError(LoggerNo(), Label() + ".ServerIPforPeer: " + FServerIPforPeer + " failed, ServerIP already set " + FServerIP);
    return;
  }
  FServerIPforPeer = ip;
  FServerIPBytes = IPv4StrToBytes(ip);
  Log(LoggerNo(), Label() + ".ServerIPforPeer: " + ip + " = 0x" + StrToHex(FServerIPBytes));
}

void TQV_NetworkDevice::SetServerPort(uint16_t port) {
  Log(LoggerNo(), Label() + ".SetServerPort: old=" + D(FServerPort.load()) + ", new=" + D(port));
  if (FServerPort.load() == 0) {
    FServerPort = port;
  } else if (port != FServerPort.load()) {
    LogError(LoggerNo(), Label() + ".SetServerPort failed, already running");
  }
}

std::string TQV_NetworkDevice::GetServerAddress() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return (FServerIP.empty() ? std::string("0.0.0.0") : FServerIP) + ":" + D(FServerPort.load());
}

void TQV_NetworkDevice::SetPendingMissingDisconnect(const std::string& entry) {
  std::lock_guard<std::mutex> lock(FStateLock);
  FPendingMissingDisconnect = entry;
}

TLanRequest TQV_NetworkDevice::BuildConnectRequest(const std::string& token) {
  uint8_t user;
  if (token == "CONNECT")
    user = FReconnectUserID.load() != 255 ? FReconnectUserID.load() : GetUserID();
  else
    user = GetCFUserID();
  const char userChar = (user >= 1 && user <= 10) ? static_cast<char>('0' + user - 1) : ' ';
  const std::string head = token + userChar;
  std::string address;
  if (token == "DISCONN") {
    std::string pending;
    {
      std::lock_guard<std::mutex> lock(FStateLock);
      pending.swap(FPendingMissingDisconnect);
    }
    if (pending.size() >= 4) {
      // The DISCONN of an earlier log-on carries that log-on's port.
      const uint16_t saved = FServerPort.load();
      const std::string hex = HexToStr(pending.substr(pending.size() - 4));
      if (hex.size() == 2) FServerPort = static_cast<uint16_t>((static_cast<uint8_t>(hex[0]) << 8) | static_cast<uint8_t>(hex[1]));
      address = GetRequestAddress();
      FServerPort = saved;
    } else {
      address = GetRequestAddress();
    }
  } else {
    address = GetRequestAddress();
  }
  return {head + address + "\r\n", head + StrToHex(address)};
}

TLanRequest TQV_NetworkDevice::BuildBlockRequest(int32_t value1, int32_t value2, bool flag) {
  const std::string head = flag ? "BLO.... " : "BLK.... ";
  const std::string address = GetRequestAddress();
  std::string bytes = head + address + " ";
  for (int32_t v : {value1, value2})
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF));
  return {bytes, head + StrToHex(address) + " " + D(value1) + " " + D(value2)};
}

TLanRequest TQV_NetworkDevice::BuildCmdRequest(const std::string& command) {
  const std::string head = "CMD.... ";
  const std::string address = GetRequestAddress();
  const char length = static_cast<char>(command.size() & 0xFF);
  // The length byte comes before the command; the login mask applies to the command itself.
  return {head + address + " " + length + command,
          head + StrToHex(address) + " " + StrToHex(std::string(1, length)) + CommandHex(command)};
}

std::string TQV_NetworkDevice::SocketError(int error, const std::string& message) {
  std::string text;
  if (error == 101)
    text = "No connection to network";
  else if (error == 113)
    text = "No connection to network device";
  else
    text = "NetworkDevice.SocketError(" + D(error) + "): " + message;
  LogError(LoggerNo(), "NetworkDevice.SocketError=" + D(error) + " -> " + text);
  return text;
}

TQV_NetworkDevice::TExchange TQV_NetworkDevice::RunExchange(const std::string& op, bool connectAnswer,
                                                            const std::function<void(TSocket&)>& afterConnect,
                                                            const std::function<TLanRequest()>& build,
                                                            const std::function<void()>& beforeWrite) {
  TExchange x;
  auto socket = std::make_shared<TSocket>();
  const bool test = op == "TestDataConnected";
  {
    std::lock_guard<std::mutex> lock(FSocketsLock);
    FActiveSockets.push_back(socket);
    if (test) FTestSocket = socket;
    // Registered first, checked second: an interrupt either sees the socket or is seen here.
    const uint64_t operation = FOperationGen.load();
    if ((operation != NoOperation && Interrupted(operation)) || (test && FTestAbort.load())) socket->Abort();
  }
  struct TUnregister {
    TQV_NetworkDevice* self;
    std::shared_ptr<TSocket> socket;
    ~TUnregister() {
      socket->Close();
      std::lock_guard<std::mutex> lock(self->FSocketsLock);
      auto& v = self->FActiveSockets;
      v.erase(std::remove(v.begin(), v.end(), socket), v.end());
      if (self->FTestSocket == socket) self->FTestSocket.reset();
    }
  } unregister{this, socket};

  if (op != "SendServerCmd") Log(LoggerNo(), Label() + "." + op + ": Peer=" + FIPAddress + ":" + D(FCommandPort));
  if (!socket->Connect(FIPAddress, FCommandPort, RequestConnectMs.load())) {
    x.ConnectErrno = socket->LastErrno();
    x.ConnectText = SocketError(socket->LastErrno(), socket->LastErrorText());
    return x;
  }
  x.Connected = true;
  if (afterConnect) afterConnect(*socket);
  x.Request = build();
  // Before the write: the instrument may act on the request before WriteAll returns.
  if (beforeWrite) beforeWrite();
  const TSocketStatus written = socket->WriteAll(x.Request.Bytes, AnswerMs.load());
  if (written != TSocketStatus::Ok) {
    x.Kind = written == TSocketStatus::Closed ? TAnswerKind::Closed : TAnswerKind::Error;
    x.ErrorText = ReplaceLineBreaks(socket->LastErrorText(), ' ');
    return x;
  }
  Log(LoggerNo(), Label() + "." + op + " " + x.Request.Text + " -> Warte auf Antwort");
  TSocketStatus status;
  if (connectAnswer) {
    // One answer within the time: the line up to CR LF, after "ab" also the 16 slot bytes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ConnectAnswerMs.load());
    for (;;) {
      const size_t crlf = x.Raw.find("\r\n");
      if (crlf != std::string::npos && (!StartsWith(x.Raw, "ab") || x.Raw.size() >= crlf + 2 + 16)) {
        status = TSocketStatus::Ok;
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        status = TSocketStatus::Timeout;
        break;
      }
      status = socket->Read(x.Raw, 64, static_cast<uint32_t>(left.count()));
      if (status != TSocketStatus::Ok) break;
    }
    const size_t crlf = x.Raw.find("\r\n");
    if (crlf != std::string::npos) {
      x.Answer = x.Raw.substr(0, crlf);
      status = TSocketStatus::Ok;  // a close after a whole answer does not matter
    } else if (status == TSocketStatus::Ok || (status == TSocketStatus::Closed && !x.Raw.empty())) {
      status = TSocketStatus::Timeout;  // bytes without CR LF are no answer
    }
  } else {
    status = socket->ReadLine(x.Answer, AnswerMs.load());
  }
  switch (status) {
    case TSocketStatus::Ok:
      x.Kind = x.Answer == "ok" ? TAnswerKind::Ok
               : x.Answer.empty() ? TAnswerKind::Empty
               : StartsWith(x.Answer, "fe") ? TAnswerKind::Fe
                                            : TAnswerKind::Other;
      break;
    case TSocketStatus::Timeout: x.Kind = TAnswerKind::Empty; break;
    case TSocketStatus::Closed: x.Kind = TAnswerKind::Closed; break;
    default:
      x.Kind = socket->LastErrno() == ECONNRESET ? TAnswerKind::Closed : TAnswerKind::Error;
      x.ErrorText = ReplaceLineBreaks(socket->LastErrorText(), ' ');
  }
  Log(LoggerNo(), Label() + "." + op + " Antwort=" + ReplaceLineBreaks(x.Answer, ' '));
  Log(LoggerNo(), Label() + "." + op + " DisconnectSocket");
  return x;
}

bool TQV_NetworkDevice::StartData() {
  TExchange x = RunExchange(
      "StartData", true, [this](TSocket& s) { SetServerIP(s.LocalIP()); },
      [this] { return BuildConnectRequest("CONNECT"); });
  LogWrite(LoggerNo() + 1, "{" + x.Request.Text + "}");
  if (!x.Connected) {
    SetLastError(QV_Err_ConnectFailed, x.ConnectText);
    LogError(LoggerNo(), Label() + ".StartData.Connect failed: " + x.ConnectText);
    return false;
  }
  LogWrite(LoggerNo() + 1, "-> " + ReplaceLineBreaks(x.Answer, ' '));
  std::string text;
  TQV_ErrorCode code = 0;
  switch (x.Kind) {
    case TAnswerKind::Ok:
      Log(LoggerNo(), Label() + ".StartData successful");
      MarkReceived();
      return true;
    case TAnswerKind::Empty: code = QV_Err_RequestTimeout; text = "CONNECT-Request timed out"; break;
    case TAnswerKind::Closed:
      code = QV_Err_RequestFailed;
      text = "CONNECT-Request failed: TCP-connection closed";
      LogError(LoggerNo(), Label() + ".StartData failed: " + text);
      break;
    case TAnswerKind::Error:
      code = QV_Err_RequestFailed;
      text = x.ErrorText;
      LogError(LoggerNo(), Label() + ".CONNECT-Request failed: " + text);
      break;
    case TAnswerKind::Fe: code = QV_Err_RepeatRequest; text = "Please repeat CONNECT-Request(" + x.Answer + ")"; break;
    case TAnswerKind::Other:
      if (StartsWith(x.Answer, "ta")) {
        code = QV_Err_RepeatRequest;
        text = "Please repeat CONNECT-Request(" + x.Answer + ")";
      } else if (x.Answer == "sv") {
        code = QV_Err_AlreadyConnected;
        text = "Already connected";
        LogError(LoggerNo(), Label() + ".StartData failed: already connected");
        FDeviceDisconnectNeccessary = true;
      } else if (x.Answer == "ab") {
        code = QV_TooManyUser;
        const uint8_t requested = FReconnectUserID.load() != 255 ? FReconnectUserID.load() : GetUserID();
        const char userChar = x.Request.Bytes.size() > 7 ? x.Request.Bytes[7] : ' ';
        std::string match;
        if (userChar >= '0' && userChar <= '9' && gMissingLock) {
          const std::string prefix = "UserID=" + D(userChar - '0' + 1) + "Port=";
          std::lock_guard<std::mutex> lock(*gMissingLock);
          auto& list = *gMissing;
          size_t index = 0;
          for (auto it = list.begin(); it != list.end(); ++index) {
            if (it->Device == FIPAddress && StartsWith(it->Entry, prefix)) {
              match = it->Entry;
              Log(LoggerNo(), Label() + ".StartData found misssing disconnect " + match);
              it = list.erase(it);
            } else {
              Log(LoggerNo(), Label() + ".StartData missing " + D(static_cast<int64_t>(index)) + " passt nicht: " + it->Entry);
              ++it;
            }
          }
        }
        const std::string reason = requested == 255 ? "Too many users" : "UserID " + D(requested) + " already in use";
        Log(LoggerNo(), Label() + ".StartData response ab -> " + reason);
        text = "CONNECT-Request to " + FDeviceName + " failed: " + reason;
        if (x.Raw.size() >= 20) {
          const std::string slots = x.Raw.substr(x.Raw.find("\r\n") + 2, 16);
          SetUserConnected(slots);
          text += ". " + GetConnectedUsers();
          if (!match.empty()) {
            const size_t slot = static_cast<size_t>(userChar - '0');
            std::string announced;
            {
              std::lock_guard<std::mutex> lock(FStateLock);
              announced = FServerIPforPeer.empty() ? FServerIP : FServerIPforPeer;
            }
            if (slot < 4 && BytesToIPv4Str(slots.substr(4 * slot, 4)) == announced) {
              FDeviceDisconnectNeccessary = true;
              SetPendingMissingDisconnect(match);
              Log(LoggerNo(), Label() + ".StartData Abmeldung zu missingDisconnect=" + match + " wiederholen");
            }
          }
        }
      } else {
        code = QV_Err_RequestDenied;
        text = "CONNECT-Request to " + FDeviceName + " failed: " + x.Answer;
      }
      break;
  }
  SetLastError(code, text);
  LogError(LoggerNo(), Label() + ".StartData " + text);
  return false;
}

bool TQV_NetworkDevice::StopData() {
  if (!FDeviceDisconnectNeccessary && !DataConnected()) return true;
  const bool temporary = FManagementBusy.load();
  if (temporary) Log(LoggerNo(), Label() + ".StopData temporären Client erzeugt");
  TExchange x = RunExchange(
      "StopData", false, {}, [this] { return BuildConnectRequest("DISCONN"); },
      [this] { FExpectedDisconnect = true; });
  if (temporary) Log(LoggerNo(), Label() + ".StopData temporären Client freigeben");
  LogWrite(LoggerNo() + 1, "{" + x.Request.Text + "}");
  TQV_ErrorCode code = 0;
  std::string text;
  if (!x.Connected) {
    code = QV_Err_ConnectFailed;
    text = x.ConnectText;
    LogError(LoggerNo(), Label() + ".StopData.Connect failed: " + text);
  } else {
    LogWrite(LoggerNo() + 1, "-> " + ReplaceLineBreaks(x.Answer, ' '));
    switch (x.Kind) {
      case TAnswerKind::Ok: Log(LoggerNo(), Label() + ".StopData successful"); break;
      case TAnswerKind::Empty: code = QV_Err_RequestTimeout; text = "Request " + x.Request.Text + " timed out"; break;
      case TAnswerKind::Fe: code = QV_Err_RepeatRequest; text = "repeat DISCONN-Request(" + x.Answer + ")"; break;
      case TAnswerKind::Other: code = QV_Err_RequestDenied; text = "Request " + x.Request.Text + " failed: " + x.Answer; break;
      case TAnswerKind::Closed:
        code = QV_Err_RequestFailed;
        text = "DISCONN-Request failed: TCP connection closed";
        break;
      case TAnswerKind::Error: code = QV_Err_RequestFailed; text = x.ErrorText; break;
    }
    if (code != 0 && code != QV_Err_RepeatRequest) FExpectedDisconnect = false;
  }
  if (code != QV_Err_RepeatRequest) FDeviceDisconnectNeccessary = false;
  if (code == 0) return true;
  SetLastError(code, text);
  LogError(LoggerNo(), Label() + ".StopData failed: " + text);
  return false;
}

bool TQV_NetworkDevice::TestDataConnected() {
  FTryState = 1;
  auto finish = [this](bool result, TQV_ErrorCode code, const std::string& text) {
    {
      std::lock_guard<std::mutex> lock(FStateLock);
      FTryText = text;
    }
    FTryCode = code;
    FTryResult = result;
    FTryState = 2;  // last: the reader acts on the fields once it sees 2
    return result;
  };
  Log(LoggerNo(), Label() + ".TestDataConnected check IP via ping");
  if (!CheckIP(FIPAddress)) {
    LogError(LoggerNo(), Label() + ".TestDataConnected ping " + FDeviceName + " failed -> do not send request");
    return finish(false, QV_Err_PingFailed, "No connection to " + FDeviceName);
  }
  TExchange x = RunExchange(
      "TestDataConnected", false,
      [this](TSocket& s) {
        bool empty;
        {
          std::lock_guard<std::mutex> lock(FStateLock);
          empty = FServerIP.empty();
        }
        if (empty) SetServerIP(s.LocalIP());
        Log(LoggerNo(), Label() + ".TestDataConnected disconnect, local port=" + D(s.LocalPort()));
      },
      [this] { return BuildConnectRequest("TRYBABY"); });
  Log(LoggerNo(), Label() + ".TestDataConnected disconnected");
  if (!x.Connected) {
    LogError(LoggerNo(), Label() + ".TestDataConnected.Connect failed: " + x.ConnectText);
    return finish(false, QV_Err_ConnectFailed, x.ConnectText);
  }
  switch (x.Kind) {
    case TAnswerKind::Ok:
      Log(LoggerNo(), Label() + ".TestDataConnected successful");
      return finish(true, 0, "");
    case TAnswerKind::Empty: return finish(false, QV_Err_RequestTimeout, "Request " + x.Request.Text + " timed out");
    case TAnswerKind::Fe: return finish(false, QV_Err_RepeatRequest, "repeat TRYBABY-Request(" + x.Answer + ")");
    case TAnswerKind::Other:
      FDeviceDisconnectNeccessary = false;
      return finish(false, QV_Err_RequestDenied, "Request " + x.Request.Text + " failed: " + x.Answer);
    case TAnswerKind::Closed: {
      const std::string text = "Test Data Connected failed: TCP connection closed";
      LogError(LoggerNo(), Label() + text);
      return finish(false, QV_Err_RequestFailed, text);
    }
    case TAnswerKind::Error:
      LogError(LoggerNo(), Label() + ".TestDataConnected failed: " + x.ErrorText);
      return finish(false, QV_Err_RequestFailed, x.ErrorText);
  }
  return finish(false, QV_Err_RequestFailed, "");
}

bool TQV_NetworkDevice::SendServerCmd(const std::string& command) {
  if (command.size() >= 256) {
    const std::string text = "CMD too long (" + D(static_cast<int64_t>(command.size())) + ")";
    SetLastError(QV_Err_BadFormat, text);
    LogError(LoggerNo(), Label() + ".SendServerCmd failed: " + text);
    return false;
  }
  if (FPingNeeded.load()) {
    if (!CheckIP(FIPAddress)) {
      const std::string reply = GetPingReply();
      SetLastError(QV_Err_ConnectFailed,
                   "No connection to network device " + FIPAddress + (reply.empty() ? std::string() : ": " + reply));
      LogError(LoggerNo(), Label() + ".SendServerCmd failed " + FDeviceName);
      return false;
    }
    FPingNeeded = false;
  }
  const bool esp = GetPeerType() == TQV_PeerType::ESP;
  const int32_t delay = GetDelayNextCmdMs();
  if (esp && delay == 1) {
    SetDelayNextCmdMs(0);
  } else if (delay > 0) {
    Log(LoggerNo(), Label() + ".SendServerCommand: delay cmd [ms] " + D(delay));
    WaitSleep(static_cast<uint32_t>(delay));
  }
  if (FManagementBusy.exchange(true)) {
    SetLastError(QV_Err_RepeatRequest, "Previous Request is running");
    return false;
  }
  struct TFree {
    std::atomic<bool>& flag;
    ~TFree() { flag = false; }
  } release{FManagementBusy};

  const TQV_CommandKind remembered = GetCmdResponse();
  if (esp && IsNVSCommand(command)) {
    SetCmdResponse(TQV_CommandKind::readNVS);
    Log(LoggerNo(), Label() + ".SendServerCmd: IsReadNVSCmd -> wait CmdResponse=readNVS");
  }
  TExchange x = RunExchange("SendServerCmd", false, {}, [&] { return BuildCmdRequest(command); });
  const std::string hex = ShortCommandHex(command);
  TQV_ErrorCode code = 0;
  std::string text;
  if (!x.Connected) {
    code = QV_Err_ConnectFailed;
    text = "Command (" + hex + ") failed: " + x.ConnectText;
    LogError(LoggerNo(), Label() + ".SendServerCmd.Connect (" + StrToHex(std::string(1, static_cast<char>(command.size()))) +
                             CommandHex(command) + ") failed: " + x.ConnectText);
    FPingNeeded = true;
  } else {
    LogWrite(LoggerNo() + 1, "{" + CommandHex(command) + "} -> " + ReplaceLineBreaks(x.Answer, ' '));
    const std::string text40 = x.Request.Text.substr(0, 40);
    switch (x.Kind) {
      case TAnswerKind::Ok: break;
      case TAnswerKind::Empty:
        code = QV_Err_RequestTimeout;
        text = "Request " + text40 + " timed out -> PingNeeded";
        FPingNeeded = true;
        break;
      case TAnswerKind::Fe: code = QV_Err_RepeatRequest; text = "Command execution denied (busy), please repeat CMD"; break;
      case TAnswerKind::Other:
        if (x.Answer == "bu") {
          code = QV_Err_RepeatRequest;
          text = "Command execution denied (busy), please repeat CMD";
        } else {
          code = QV_Err_RequestDenied;
          text = "Request " + text40 + " failed: " + x.Answer;
        }
        break;
      case TAnswerKind::Closed:
        code = QV_Err_RequestFailed;
        text = "Command (" + hex + ") failed: TCP connection closed";
        LogError(LoggerNo(), Label() + ".SendServerCmd failed: " + text);
        break;
      case TAnswerKind::Error:
        code = QV_Err_RequestFailed;
        text = "Command (" + hex + ") failed: " + x.ErrorText;
        LogError(LoggerNo(), Label() + ".SendServerCmd failed: " + text);
        break;
    }
  }
  if (code != 0) {
    SetCmdResponse(remembered);
    SetLastError(code, text);
    LogError(LoggerNo(), Label() + ".SendServerCmd " + text);
    return false;
  }
  SetLastError(QV_No_Err, "");
  const uint8_t b0 = static_cast<uint8_t>(command.empty() ? 0 : command[0]);
  if (StartsWith(command, "\x85\x23") || StartsWith(command, "\x85\x43") || b0 == 0x02 || b0 == 0x03) {
    Log(LoggerNo(), Label() + ".SendServerCmd: FRAM access -> delay next command");
    SetDelayNextCmdMs(20);
  } else if (StartsWith(command, "\x85\x25")) {
    Log(LoggerNo(), Label() + ".SendServerCmd: NVS access -> delay next command");
    SetDelayNextCmdMs(30);
  } else if (StartsWith(command, "\x85\x31") || StartsWith(command, "\x85\x32")) {
    Log(LoggerNo(), Label() + ".SendServerCmd: disconnect requested");
    FExpectedDisconnect = true;
  }
  if (esp) {
    SetLastCommand(command);
    if (IsModeChangeCommand(command)) {
      Log(LoggerNo(), Label() + ".SendServerCmd: Is7020Cmd");
      const uint8_t c = b0 & 0x7F;
      const uint16_t header = GetZRAReportHeader();
      if (c == 0x0A) {
        SetCmdResponse(TQV_CommandKind::PhaseReset);
      } else if (c >= 0x20 && c <= 0x2F) {
        SetCmdResponse(TQV_CommandKind::interval);
      } else if (c >= 0x40 && c <= 0x4F) {
        SetCmdResponse(TQV_CommandKind::mode);
      } else if (c >= 0x50 && c <= 0x5F) {
        if (header != 0xFFFF && (header & 0x30) == 0x30)
          Log(LoggerNo(), Label() + ".SendServerCmd: Header=" + IntToHex(header, 4) + " invalid scrambler cmd -> no wait CmdResponse");
        else
          SetCmdResponse(TQV_CommandKind::scrambler);
      }
    } else if (IsChannelCommand(command)) {
      SetCmdResponse(TQV_CommandKind::channel);
      Log(LoggerNo(), Label() + ".SendServerCmd: IsChannelCmd -> wait CmdResponse=channel");
    }
  }
  return true;
}

bool TQV_NetworkDevice::ReadHardFeature() {
  const std::string command("\x85\x45\x69\x05", 4);
  const TQV_CommandKind remembered = GetCmdResponse();
  SetCmdResponse(TQV_CommandKind::readNVS);
  TExchange x = RunExchange("ReadHardFeature", false, {}, [&] { return BuildCmdRequest(command); });
  if (!x.Connected) {
    LogError(LoggerNo(), Label() + ".ReadHardFeature.Connect failed: " + x.ConnectText);
    SetCmdResponse(remembered);
    return false;
  }
  LogWrite(LoggerNo() + 1, "{" + CommandHex(command) + "} -> " + ReplaceLineBreaks(x.Answer, ' '));
  switch (x.Kind) {
    case TAnswerKind::Ok:
      Log(LoggerNo(), Label() + ".ReadHardFeature successful");
      Log(LoggerNo(), "{" + CommandHex(command) + "}");
      SetLastCommand(command);
      return true;
    case TAnswerKind::Empty: Log(LoggerNo(), Label() + ".ReadHardFeature Request " + x.Request.Text + " timed out"); break;
    case TAnswerKind::Fe: Log(LoggerNo(), Label() + ".ReadHardFeature repeat CMD-Request(" + x.Answer + ")"); break;
    case TAnswerKind::Other:
      Log(LoggerNo(), Label() + ".ReadHardFeature Request " + x.Request.Text + " failed: " + x.Answer);
      break;
    case TAnswerKind::Closed: LogError(LoggerNo(), Label() + "ReadHardFeature Connected failed: TCP connection closed"); break;
    case TAnswerKind::Error: LogError(LoggerNo(), Label() + ".ReadHardFeature failed: " + x.ErrorText); break;
  }
  SetCmdResponse(remembered);
  return false;
}

std::string TQV_NetworkDevice::GetPingReply() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FPingReply;
}

std::string TQV_NetworkDevice::GetTryText() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FTryText;
}

bool TQV_NetworkDevice::CheckIP(const std::string& ip) {
  const uint64_t start = NowTick();
  std::string reply;
  bool ok = false;
  try {
    ok = FPing(ip, 1500, reply);
  } catch (const std::exception& e) {
    reply = e.what();
    LogException(LoggerNo(), Label() + ".CheckIP failed", e);
  }
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    FPingReply = reply;
  }
  if (!ok)
    LogError(LoggerNo(), Label() + ".CheckIP(" + ip + "): Ping failed (" + reply + ") after ticks=" +
                             D(static_cast<int64_t>(NowTick() - start)));
  return ok;
}

// ===== open, close, write ====================================================================

bool TQV_NetworkDevice::OpenPort(std::string& errText) {
  errText.clear();
  FGaveUp = false;
  if (GetPortIsOpened()) return true;
  const uint64_t generation = OperationGeneration();
  FOpenedAtTick = 0;
  Log(LoggerNo(), Label() + ".OpenPort " + FDeviceName + (GetBlockingIO() ? " (BlockingIO)" : ""));
  StopServerIfDue();
  if (!CheckIP(FIPAddress)) {
    const std::string reply = GetPingReply();
    SetLastError(QV_Err_ConnectFailed,
                 "No connection to network device " + FIPAddress + (reply.empty() ? std::string() : ": " + reply));
    LogError(LoggerNo(), Label() + ".OpenPort failed " + FDeviceName);
    errText = GetLastErrorText();
    return false;
  }
  {
    std::lock_guard<std::mutex> parse(FParseLock);
    ResetStreamTail();
  }
  if (!FTestCloseDataConnection) SetCFUserID(255);
  SetDeviceBufferAmount(0);
  SetChannelCount(0);
  FLastReceive = ReceiveNone;
  bool result = StartServer();
  if (result) {
    result = false;
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (attempt > 0) Pause(100, generation);
      if (Interrupted(generation)) break;
      bool ok = StartData();
      if (ok) {
        FIgnoreFirstVersionCmd = GetPeerType() != TQV_PeerType::Coldfire;
        if (WaitDataConnection(DataConnectionWaitMs.load(), generation)) {
          Log(LoggerNo(), Label() + ".OpenPort DataConnection connected");
        } else {
          SetLastError(QV_Err_RequestFailed, "No Data connection to " + FIPAddress + ". Please check firewall settings");
          LogError(LoggerNo(), Label() + ".OpenPort: " + GetLastErrorText());
          FDeviceDisconnectNeccessary = true;
          Log(LoggerNo(), Label() + ".OpenPort -> Abmeldung senden");
          ok = false;
        }
      }
      if (ok) {
        result = true;
        break;
      }
      bool last = false;
      if (FDeviceDisconnectNeccessary) {
        if (GetLastError() == QV_TooManyUser) Log(LoggerNo(), Label() + ".OpenPort fehlende Abmeldung wiederholen");
        Pause(50, generation);
        StopData();
        if ((GetLastError() == QV_TooManyUser || GetLastError() == QV_Err_AlreadyConnected) && attempt < 3) {
          Log(LoggerNo(), Label() + ".OpenPort Too many user/ Already connected -> retry StopData");
          SetLastError(QV_Err_RepeatRequest, GetLastErrorText());
        }
        last = GetToolsMode();
      }
      if (last || GetLastError() != QV_Err_RepeatRequest) break;
    }
    if (!result) StopServer();
  }
  if (result && GetToolsMode()) {
    bool ok = true;
    if (GetPeerType() == TQV_PeerType::Coldfire) {
      Log(LoggerNo(), Label() + ".OpenPort ToolsMode -> send ClearBuffer cmd");
      ok = DeviceWrite(std::string(1, '\x80'));
    }
    if (ok) ok = DeviceWrite(std::string("\x85\x10", 2));
    if (!ok) {
      result = false;
      StopServer();
    }
  }
  SetPortIsOpened(result);
  if (result) {
    ClearError();
    Log(LoggerNo(), Label() + ".OpenPort ok " + FDeviceName);
    FOpenedAtTick = NowTick() + 1;
  } else {
    LogError(LoggerNo(), Label() + ".OpenPort failed " + FDeviceName);
    if (GetLastError() == QV_Err_RepeatRequest)
      SetLastError(QV_Err_RepeatRequest, "Connect to " + FDeviceName + " failed - command execution denied");
    errText = GetLastErrorText();
  }
  return result;
}

bool TQV_NetworkDevice::WaitDataConnection(uint32_t ms, uint64_t generation) {
  std::unique_lock<std::mutex> lock(FDataLock);
  return FDataChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] {
    return (FDataConnection && FDataConnection->Connected()) || Interrupted(generation);
  }) && FDataConnection && FDataConnection->Connected();
}

bool TQV_NetworkDevice::ClosePort() {
  EndTest();
  FGaveUp = false;
  FOpenedAtTick = 0;
  if (!GetPortIsOpened()) {
    StopServerIfDue();
    return true;
  }
  Log(LoggerNo(), "### Close NetworkDevice " + FDeviceName + " ###");
  if (CheckIP(FIPAddress)) {
    if (GetCmdResponse() != TQV_CommandKind::none) {
      Log(LoggerNo(), "TQV_NetworkDevice.ClosePort: clear CmdResponse");
      SetCmdResponse(TQV_CommandKind::none);
    }
    if (GetToolsMode()) DeviceWrite(std::string("\x85\x11", 2));
    if (GetForcedClose()) {
      LogError(LoggerNo(), "TQV_NetworkDevice.ClosePort ForcedClose -> DeviceDisconnectNeccessary");
      FDeviceDisconnectNeccessary = true;
      SetForcedClose(false);
    }
    bool stopped = false;
    for (int i = 0; i < 4; ++i) {
      stopped = StopData();
      if (stopped || GetLastError() != QV_Err_RepeatRequest) break;
    }
    if (stopped) {
      // The instrument closes the data connection after the log-off; give it that moment.
      std::unique_lock<std::mutex> lock(FDataLock);
      if (FDataChanged.wait_for(lock, std::chrono::milliseconds(200), [&] { return !FDataConnection; })) {
        Log(LoggerNo(), "### NetworkDevice.ClosePort: DeviceDataConnection closed");
      } else if (FDataConnection->Connected()) {
        LogError(LoggerNo(), "### NetworkDevice.ClosePort: DeviceDataConnection NOT closed -> force");
        FDataConnection->Disconnect();
      } else {
        Log(LoggerNo(), "### NetworkDevice.ClosePort: DeviceDataConnection disconnected but not nil");
      }
    }
    const bool result = StopServer(stopped);
    SetPortIsOpened(false);
    return result;
  }
  LogError(LoggerNo(), "TQV_NetworkDevice.ClosePort " + FDeviceName + ": no connection -> do not send DISCONNECT");
  if (!GetResetCmdSent()) {
    const std::string entry = "UserID=" + D(GetCFUserID()) + "Port=" + IntToHex(FServerPort.load(), 4);
    AddMissing(FIPAddress, entry);
    LogError(LoggerNo(), "TQV_NetworkDevice.ClosePort added missing disconnect " + entry);
  }
  SetPortIsOpened(false);
  if (DataConnection()) {
    FExpectedDisconnect = true;
    LogError(LoggerNo(), "TQV_NetworkDevice.ClosePort disconnect DeviceDataConnection");
    DisconnectData();
  } else {
    Log(LoggerNo(), "TQV_NetworkDevice.ClosePort DeviceDataConnection already disconnected");
  }
  Log(LoggerNo(), "TQV_NetworkDevice.ClosePort END");
  return false;
}

bool TQV_NetworkDevice::DeviceWrite(const std::string& command) {
  if (command.empty()) return true;
  const uint8_t b = static_cast<uint8_t>(command[0]);
  const bool esp = GetPeerType() == TQV_PeerType::ESP;
  if (FIgnoreFirstVersionCmd.load() && (b == 0x01 || b == 0x80 || b == 0x81) && esp) {
    Log(LoggerNo(), Label() + ".DeviceWrite(" + CommandHex(command) + "): ignore first version command");
    FIgnoreFirstVersionCmd = false;
    return true;
  }
  if (esp && b == 0x05) {
    LogError(LoggerNo(), Label() + ".DeviceWrite(" + CommandHex(command) + "): -> TestCloseDataConnection");
    TestCloseDataConnection();
    return true;
  }
  if (command == std::string("\x85\x42\x01", 3)) {
    FAwaitingConnectedUsers = true;
    Log(LoggerNo(), Label() + ".DeviceWrite -> ReadConnectedUsers");
  }
  const bool restart = (b & 0x80) && b != 0x85 && !(b >= 0xBC && b <= 0xBF);
  bool oldIgnore = false;
  if (restart) {
    oldIgnore = FIgnoreDataUntilStreamInterrupted.exchange(true);
    Log(LoggerNo(), Label() + ".DeviceWrite(" + CommandHex(command) + "): IgnoreDataUntilStreamInterrupted ###");
  }
  bool ok = false;
  for (int send = 0; send < 4; ++send) {
    ok = SendServerCmd(command);
    if (ok || GetLastError() != QV_Err_RepeatRequest || send == 3) break;
    Log(LoggerNo(), Label() + ".DeviceWrite: Repeat");
    SetDelayNextCmdMs(30);
  }
  if (ok) {
    Log(LoggerNo(), "{" + CommandHex(command) + "}");
    if (command == std::string("\x85\x50", 2) || command == std::string("\x85\x51", 2)) {
      Log(LoggerNo(), Label() + ".DeviceWrite ResetCmdSent");
      SetResetCmdSent(true);
    }
  } else if (StartsWith(command, "\x85\x12") && GetLastError() == QV_Err_RequestDenied) {
    Log(LoggerNo(), Label() + ".DeviceWrite(8512...): change error message ###");
    SetLastError(QV_Err_RequestDenied, "Login failed: invalid password");
  }
  if (restart) {
    if (!ok) {
      LogError(LoggerNo(), Label() + ".DeviceWrite(" + CommandHex(command) +
                               ") failed -> restore IgnoreDataUntilStreamInterrupted " + (oldIgnore ? "-1" : "0"));
      FIgnoreDataUntilStreamInterrupted = oldIgnore;
    } else if (FIgnoreDataUntilStreamInterrupted.load()) {
      ReceiveBuffer().Clear();
    }
  }
  return ok;
}

void TQV_NetworkDevice::TestCloseDataConnection() {
  auto connection = DataConnection();
  if (!connection) {
    LogError(LoggerNo(), Label() + ".TestCloseDataConnection: no data connection");
  } else if (connection->Connected()) {
    LogError(LoggerNo(), Label() + ".TestCloseDataConnection: disconnect data connection");
    FTestCloseDataConnection = true;
    connection->Disconnect();
  } else {
    LogError(LoggerNo(), Label() + ".TestCloseDataConnection: data connection NOT connected");
  }
}

// ===== reads =================================================================================

bool TQV_NetworkDevice::ReceiveTimeExceeded() {
  const uint64_t last = FLastReceive.load();
  if (last == ReceiveNone) return false;
  if (last != ReceiveExpired) {
    // The connection thread may note data after this thread read the clock.
    const uint64_t now = NowTick() + 1;
    if (now <= last || now - last <= 10000) return false;
  }
  const int32_t unprocessed = FUnprocessedBytes.load();
  if (unprocessed >= 1) {
    LogError(LoggerNo(), "NetworkDevice: ReceiveTimeExceeded BUT unprocessedBytes=" + D(unprocessed));
    return false;
  }
  LogError(LoggerNo(), "NetworkDevice: ReceiveTimeExceeded");
  return true;
}

bool TQV_NetworkDevice::AfterEmptyRing() {
  if (FGaveUp.load()) {
    // Nothing reopens by itself after the recovery gave up; every read says so again.
    std::string text;
    {
      std::lock_guard<std::mutex> lock(FStateLock);
      text = FGaveUpText;
    }
    SetLastError(FGaveUpCode.load(), text);
    return false;
  }
  if (!ReceiveTimeExceeded()) return GetBlockingIO() && WaitReceiveEvent();
  if (GetReceivedSec() != 0) {
    RecoverFromTCPError();
  } else {
    const std::string text = "NetworkDevice does not send measurement data: Please check measurement hardware!";
    SetLastError(QV_HardwareFault, text);
    LogError(LoggerNo(), text + " -> no recover");
  }
  return false;
}

void TQV_NetworkDevice::AfterRead(bool gotData, bool resetInterrupt) {
  if (gotData && resetInterrupt && FInterruptCount.load() != 0) {
    Log(LoggerNo(), "### NetworkDevice: Fehler Empfangsunterbrechung zurücksetzen ###");
    FInterruptCount = 0;
    ClearError();
  }
}

void TQV_NetworkDevice::DeviceRead(std::string& data, uint8_t count) {
  data.clear();
  ReceiveBuffer().ReadAnsiString(data, count);
  if (data.empty()) {
    if (GetToolsMode()) {
      Log(LoggerNo(), "NetworkDevice.DeviceRead: ToolsModus nichts gelesen");
      return;
    }
    if (AfterEmptyRing()) ReceiveBuffer().ReadAnsiString(data, count);
  }
  AfterRead(!data.empty(), true);
  CheckReconnect();
}

void TQV_NetworkDevice::PeekData(std::string& data, uint32_t count) {
  data.clear();
  ReceiveBuffer().PeekAnsiString(data, count);
  if (!data.empty() || count == 0) return;
  if (AfterEmptyRing()) ReceiveBuffer().PeekAnsiString(data, count);
}

bool TQV_NetworkDevice::PeekChar(uint8_t& c) {
  if (ReceiveBuffer().PeekChar(c)) return true;
  return AfterEmptyRing() && ReceiveBuffer().PeekChar(c);
}

bool TQV_NetworkDevice::ConfirmPeekedData(uint16_t count) {
  const bool consumed = TQV_BaseDevice::ConfirmPeekedData(count);
  AfterRead(consumed && count > 0, true);
  return consumed;
}

void TQV_NetworkDevice::ToolsRead(std::string& data, uint8_t count) {
  const int32_t status = GetFlashStatus();
  if (status == 1 || status == 2) {
    Log(LoggerNo(), "NetworkDevice.ToolsRead -> ReadFlash");
    ReadFlash();
  }
  TQV_BaseDevice::ToolsRead(data, count);
}

// ===== recovery ==============================================================================

uint64_t TQV_NetworkDevice::OperationGeneration() const {
  const uint64_t operation = FOperationGen.load();
  return operation != NoOperation ? operation : FInterruptGen.load();
}

void TQV_NetworkDevice::Pause(uint32_t ms, uint64_t generation) {
  if (FSleeper) {
    FSleeper(ms);
    return;
  }
  std::unique_lock<std::mutex> lock(FDataLock);
  FDataChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] { return Interrupted(generation); });
}

void TQV_NetworkDevice::StartTest() {
  std::shared_ptr<TTCPThread> previous;
  {
    std::lock_guard<std::mutex> lock(FHardFeatureLock);
    previous = std::move(FTestThread);
  }
  // Only started from TryState 0, so an earlier test has reported; its thread is ending.
  if (previous) previous->WaitFor(UINT32_MAX);
  FTryState = 1;  // before the start: a read in between must not start a second test
  auto thread = TTCPThread::Create(LoggerNo(), [this] { return TestDataConnected(); }, "");
  std::lock_guard<std::mutex> lock(FHardFeatureLock);
  if (!thread) FTryState = 0;
  FTestThread = std::move(thread);
}

void TQV_NetworkDevice::EndTest() {
  std::shared_ptr<TTCPThread> thread;
  {
    std::lock_guard<std::mutex> lock(FHardFeatureLock);
    thread = std::move(FTestThread);
  }
  if (thread) {
    FTestAbort = true;
    {
      std::lock_guard<std::mutex> lock(FSocketsLock);
      if (FTestSocket) FTestSocket->Abort();
    }
    thread->WaitFor(UINT32_MAX);
    FTestAbort = false;
  }
  FTryState = 0;
}

bool TQV_NetworkDevice::WaitTestEnded(uint32_t ms) {
  std::shared_ptr<TTCPThread> thread;
  {
    std::lock_guard<std::mutex> lock(FHardFeatureLock);
    thread = FTestThread;
  }
  return !thread || thread->WaitFor(ms);
}

void TQV_NetworkDevice::GiveUp() {
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    FGaveUpText = GetLastErrorText();
  }
  FGaveUpCode = GetLastError();
  FGaveUp = true;
}

bool TQV_NetworkDevice::RecoverFromTCPError() {
  if (GetToolsMode()) return true;
  // Closing or reopening the source interrupts every wait and exchange of this step.
  FOperationGen = FInterruptGen.load();
  struct TEnd {
    std::atomic<uint64_t>& gen;
    ~TEnd() { gen = NoOperation; }
  } end{FOperationGen};
  const uint64_t generation = FOperationGen.load();
  const std::string label = Label() + ".RecoverFromTCPError";

  if (GetResetCmdSent()) {
    SetLastError(QV_Err_DeviceResetted, "Device Resetted");
    if (FErrorFlags.load() != 0) return LostConnection(generation);
    FErrorFlags.fetch_or(2);
    Log(LoggerNo(), label + " device resetted");
    return true;
  }
  const uint8_t flags = FErrorFlags.fetch_or(2) | 2;
  Log(LoggerNo(), label + " FErrorFlags=" + IntToHex(flags, 2) + " #####");
  if (!DataConnection()) {
    Log(LoggerNo(), label + " connection for measurement data already closed");
    return LostConnection(generation);
  }
  switch (FTryState.load()) {
    case 0:
      if (FInterruptCount.load() == 0) {
        SetLastError(QV_Err_DataTransferInterrupted, "Network device: Data transfer interrupted. Please wait...");
        Log(LoggerNo(), label + " Peer antwortet nicht (QV_Err_DataTransferInterrupted) -> 1. TRY-Request ausführen");
      }
      StartTest();
      MarkReceived();
      Log(LoggerNo(), label + " END #####");
      return true;
    case 1:
      MarkReceived();
      Log(LoggerNo(), "##### RecoverFromTCPError END, TryIsRunning #####");
      return true;
    default: break;
  }
  // The test has reported: its fields are complete once TryState is 2.
  const TQV_ErrorCode tryCode = FTryCode.load();
  if (FTryResult.load()) {
    if (flags >= 4) {
      Log(LoggerNo(), label + " FErrorFlags=" + IntToHex(flags, 2) + " TRY-Request antwortet ok, aber kein Empfang -> ClosePort");
      if (!FServer) {
        Log(LoggerNo(), label + " Server=nil -> force close");
        SetForcedClose(true);
      }
      ClosePort();
      return LostConnection(generation);
    }
    FErrorFlags.fetch_or(4);
    FInterruptCount = 0;
    MarkReceived();
    ClearError();
    Log(LoggerNo(), "##### RecoverFromTCPError END, Verbindung besteht noch #####");
    FTryState = 0;
    return true;
  }
  if (tryCode == QV_Err_ConnectFailed || tryCode == QV_Err_RequestTimeout || tryCode == QV_Err_RequestFailed ||
      tryCode == QV_Err_RepeatRequest || tryCode == QV_Err_PingFailed) {
    // The instrument or the network did not answer properly: wait on and count.
    FErrorFlags.fetch_and(static_cast<uint8_t>(~4));
    if (ReceiveTimeExceeded()) {
      const uint32_t count = FInterruptCount.fetch_add(1) + 1;
      const std::string text = "Network device: Data transfer interrupted (" + D(count) + "). " +
                               (count < 4 ? "Please wait..." : "Please check device and network.");
      SetLastError(tryCode, text);
      Log(LoggerNo(), "### Peer antwortet nicht (" + D(count) + ") -> weiter warten, ErrorCode=" + GetErrorName(tryCode) + " ###");
      MarkReceived();
      LogError(LoggerNo(), "(" + GetErrorName(tryCode) + ") " + text);
      Log(LoggerNo(), "##### RecoverFromTCPError END #####");
    } else {
      FInterruptCount = 0;
      ClearError();
      Log(LoggerNo(), "##### RecoverFromTCPError END, Messdaten empfangen #####");
    }
    FTryState = 0;
    return true;
  }
  // The instrument refused the test: the log-on is gone.
  Log(LoggerNo(), "##### RecoverFromTCPError TRY-Request failed -> CF lost connection");
  FErrorFlags.fetch_and(static_cast<uint8_t>(~4));
  FTryState = 0;
  return LostConnection(generation);
}

bool TQV_NetworkDevice::LostConnection(uint64_t generation) {
  const std::string label = Label() + ".RecoverFromTCPError";
  LogError(LoggerNo(), label + " connection lost");
  EndTest();
  if (auto connection = DataConnection(); connection && connection->Connected()) {
    Log(LoggerNo(), label + ": Disconnect DeviceDataConnection ####");
    FExpectedDisconnect = true;
    // The connection thread may be reading it; the server keeps the object until that ends.
    connection->Disconnect();
    if (connection->Connected())
      LogError(LoggerNo(), label + ".DeviceDataConnection NOT disconnected");
    else
      LogError(LoggerNo(), label + ".DeviceDataConnection disconnected");
  }
  Log(LoggerNo(), label + ": Close Device ");
  ClosePort();
  if (GetResetCmdSent() && !Interrupted(generation)) {
    Log(LoggerNo(), label + " after reset wait before re-Open");
    Pause(GetPeerType() == TQV_PeerType::ESP ? 3000 : 1000, generation);
    Log(LoggerNo(), label + " clear ResetCmdSent");
    SetResetCmdSent(false);
  }
  FInterruptCount = 0;
  FReconnectUserID = GetCFUserID();  // the reopened log-on asks for the slot it had
  bool result = false;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (Interrupted(generation)) {
      Log(LoggerNo(), label + " interrupted");
      break;
    }
    Log(LoggerNo(), label + " -> OpenPort");
    // Set before the open: the instrument may send its first block before OpenPort returns.
    FAfterReconnect = true;
    std::string errText;
    result = OpenPort(errText);
    if (result) {
      Log(LoggerNo(), "##### RecoverFromTCPError: reopened  #####################");
      Log(LoggerNo(), "### Open Device ");
      ClearError();
      break;
    }
    FAfterReconnect = false;
    if (GetLastError() == QV_Err_RepeatRequest) {
      Log(LoggerNo(), "#### RecoverFromTCPError: retry reopen");
      continue;
    }
    SetLastError(GetLastError(), "Network device lost, connection closed!");
    break;
  }
  Log(LoggerNo(), "(" + GetErrorName(GetLastError()) + ") " + GetLastErrorText());
  Log(LoggerNo(), label + " END #####");
  if (!result) GiveUp();
  return result;
}

void TQV_NetworkDevice::CheckReconnect() {
  const uint64_t opened = FOpenedAtTick.load();
  if (opened == 0 || GetPeerType() == TQV_PeerType::ESP) return;
  const uint64_t now = NowTick() + 1;
  if (now <= opened || now - opened <= 86400000) return;
  Log(LoggerNo(), Label() + "CheckReconnect: more than one day elapsed");
  if (!ClosePort()) {
    LogError(LoggerNo(), Label() + "CheckReconnect: close failed");
    return;
  }
  FAfterRequestedReconnect = true;
  std::string errText;
  if (!OpenPort(errText)) {
    LogError(LoggerNo(), Label() + "CheckReconnect: open failed " + errText);
    FAfterRequestedReconnect = false;
    GiveUp();
  }
}

// ===== data server ===========================================================================

bool TQV_NetworkDevice::StartServer() {
  if (FServer) return true;
  Log(LoggerNo(), Label() + ".StartServer");
  FServer = std::make_unique<TTcpServer>();
  TTcpServerHandlers handlers;
  handlers.OnConnect = [this](const std::shared_ptr<TTcpConnection>& c) { ServerConnect(c); };
  handlers.OnExecute = [this](const std::shared_ptr<TTcpConnection>& c) { ServerExecute(c); };
  handlers.OnDisconnect = [this](const std::shared_ptr<TTcpConnection>& c) { ServerDisconnect(c); };
  Log(LoggerNo(), Label() + ".StartServer.activate");
  int error = 0;
  std::string text;
  if (!FServer->Start("", FServerPort.load(), std::move(handlers), &error, &text)) {
    SetLastError(QV_Err_StartServerFailed, text);
    LogError(LoggerNo(), Label() + ".StartServer.activate failed: " + text);
    FServer.reset();
    return false;
  }
  const uint16_t port = FServer->Port();
  if (FServerPort.load() == 0) FServerPort = port;
  Log(LoggerNo(), Label() + " Server started on port: " + D(port) + " = 0x" + IntToHex(port, 4));
  return true;
}

bool TQV_NetworkDevice::StopServer(bool loggedOff) {
  FServerStopDue = false;
  if (!FServer) return true;
  if (FServer->Active()) {
    Log(LoggerNo(), Label() + ".StopServer");
    // A slow instrument may still hold the data connection open after an answered log-off: it is
    // not asked a second time.
    const bool due = !loggedOff && (FDeviceDisconnectNeccessary.load() || DataConnected());
    if (!loggedOff) StopData();
    if (due) {
      // The instrument closes the data connection after the log-off; give it up to 200 ms.
      std::unique_lock<std::mutex> lock(FDataLock);
      if (!FDataChanged.wait_for(lock, std::chrono::milliseconds(200), [&] { return !FDataConnection; }))
        Log(LoggerNo(), Label() + ".StopServer: data connection still open after 200 ms");
    }
    const size_t left = FServer->ConnectionCount();
    if (left > 0)
      LogError(LoggerNo(), Label() + ".StopServer: Server has still connections(" + D(static_cast<int64_t>(left)) +
                               ") -> clear it");
  }
  FServer->Stop();  // disconnects what is left and joins every connection thread
  {
    std::lock_guard<std::mutex> lock(FDataLock);
    FDataConnection.reset();
  }
  Log(LoggerNo(), Label() + ".StopServer: Server stopped: " + GetServerAddress());
  FServer.reset();
  return true;
}

void TQV_NetworkDevice::StopServerIfDue() {
  if (FServerStopDue.load() && FServer) StopServer();
}

bool TQV_NetworkDevice::IsServerActive() const { return FServer && FServer->Active(); }

std::shared_ptr<TTcpConnection> TQV_NetworkDevice::DataConnection() const {
  std::lock_guard<std::mutex> lock(FDataLock);
  return FDataConnection;
}

bool TQV_NetworkDevice::DataConnected() const {
  auto c = DataConnection();
  return c && c->Connected();
}

void TQV_NetworkDevice::DisconnectData() {
  if (auto c = DataConnection()) c->Disconnect();
}

void TQV_NetworkDevice::ServerConnect(const std::shared_ptr<TTcpConnection>& connection) {
  TSocket& s = connection->Socket();
  const std::string peer = s.PeerIP() + ":" + D(s.PeerPort());
  Log(LoggerNo(), Label() + ".ServerConnect: Peer=" + peer + ", Me=" + s.LocalIP() + ":" + D(s.LocalPort()));
  if (s.PeerIP() != FIPAddress) {
    // Only the instrument may deliver data; anyone else is turned away before reading a byte.
    LogError(LoggerNo(), Label() + ".ServerConnect: connection from " + peer + " refused, not the instrument " + FIPAddress);
    connection->Disconnect();
    return;
  }
  std::shared_ptr<TTcpConnection> replaced;
  {
    // Waits for a pass of the replaced connection's thread to end: from here on its bytes are
    // dropped, and the new stream starts without its tail.
    std::lock_guard<std::mutex> parse(FParseLock);
    {
      std::lock_guard<std::mutex> lock(FDataLock);
      replaced = std::exchange(FDataConnection, connection);
    }
    ResetStreamTail();
  }
  if (replaced) {
    // The instrument keeps one data connection: the one it left is dead or stale.
    LogError(LoggerNo(), Label() + ".ServerConnect: another DeviceDataConnection -> disconnect it");
    replaced->Disconnect();
  }
  connection->ReadTimeoutMs = 1000;
  Log(LoggerNo(), Label() + ".ServerConnect: set ReadTimeout 1000ms");
  FDataChanged.notify_all();
}

void TQV_NetworkDevice::ResetStreamTail() {
  if (!FRemainingData.empty())
    Log(LoggerNo(), Label() + ".ResetStreamTail: drop remaining data of the last connection, length=" +
                        D(static_cast<int64_t>(FRemainingData.size())));
  FRemainingData.clear();
  FDataLost = false;
}

void TQV_NetworkDevice::ServerDisconnect(const std::shared_ptr<TTcpConnection>& connection) {
  bool isData;
  {
    std::lock_guard<std::mutex> lock(FDataLock);
    isData = FDataConnection == connection;
  }
  TSocket& s = connection->Socket();
  Log(LoggerNo(), Label() + ".ServerDisconnect: Peer=" + s.PeerIP() + ":" + D(s.PeerPort()) + ", Me=" + s.LocalIP() +
                      ":" + D(s.LocalPort()));
  if (!isData) {
    LogError(LoggerNo(), Label() + ".ServerDisconnect: not DeviceDataConnection!");
    return;
  }
  Log(LoggerNo(), Label() + ".ServerDisconnect: DeviceDataConnection");
  if (FTestCloseDataConnection.load()) {
    LogError(LoggerNo(), Label() + ".ServerDisconnect after FTestCloseDataConnection");
    FServerStopDue = true;
    SetLastError(QV_Err_Disconnected, "Data connection to " + FDeviceName + " closed");
    LogError(LoggerNo(), Label() + ".ServerDisconnect -> QV_Err_Disconnected");
    SetPortIsOpened(false);
  } else if (!FExpectedDisconnect.load()) {
    LogError(LoggerNo(), Label() + ".ServerDisconnect: unexpected -> StopData");
    if (!IsClosing()) {
      FDeviceDisconnectNeccessary = true;
      StopData();
      FDeviceDisconnectNeccessary = false;
    }
    LogError(LoggerNo(), Label() + ".ServerDisconnect: unexpected -> StopServer");
    FServerStopDue = true;
    const std::string entry = "UserID=" + D(GetCFUserID()) + "Port=" + IntToHex(FServerPort.load(), 4);
    AddMissing(FIPAddress, entry);
    LogError(LoggerNo(), "TQV_NetworkDevice.ServerDisconnect added missing disconnect " + entry);
    SetLastError(QV_Err_Disconnected, "Data connection to " + FDeviceName + " closed");
    LogError(LoggerNo(), Label() + ".ServerDisconnect -> QV_Err_Disconnected");
    SetPortIsOpened(false);  // last: a reader that sees the port closed finds all of the above
  }
  {
    std::lock_guard<std::mutex> lock(FDataLock);
    if (FDataConnection == connection) FDataConnection.reset();
  }
  FExpectedDisconnect = false;
  FDataChanged.notify_all();
  // A blocked fetch learns of the close at once.
  if (ReceiveEvent()) ReceiveEvent()->SetEvent();
}

void TQV_NetworkDevice::ServerExecute(const std::shared_ptr<TTcpConnection>& connection) {
  std::string data;
  const TSocketStatus status = connection->Socket().Read(data, 1 << 16, connection->ReadTimeoutMs.load());
  if (status == TSocketStatus::Closed || status == TSocketStatus::Aborted ||
      (status == TSocketStatus::Error && connection->Socket().LastErrno() == ECONNRESET)) {
    Log(LoggerNo(), Label() + ".ServerExecute ignore Exception in ReadBytes: " +
                        (status == TSocketStatus::Closed ? std::string("Connection Closed Gracefully.")
                                                         : connection->Socket().LastErrorText()));
    return;
  }
  if (status == TSocketStatus::Error) {
    const std::string text = Label() + ".ServerExecute read failed: " + connection->Socket().LastErrorText();
    SetLastError(GetLastError(), text);
    LogError(LoggerNo(), text);
    return;
  }
  std::lock_guard<std::mutex> parse(FParseLock);
  if (DataConnection() != connection) {
    // Replaced by a newer connection of the instrument; its disconnect is under way.
    if (!data.empty())
      LogError(LoggerNo(), Label() + ".ServerExecute: not DeviceDataConnection -> ignore len=" +
                               D(static_cast<int64_t>(data.size())));
    return;
  }
  const auto n = static_cast<int32_t>(data.size());
  FUnprocessedBytes = n;
  if (n > 0) UpdateBufferStatistics(static_cast<uint32_t>(n));
  if (GetLowLevelLog()) Log(LoggerNo(), Label() + ".ServerExecute: received len=" + D(n));
  if (n > 0 && IsLogOpen(LoggerNo() + 1)) Log(LoggerNo() + 1, "received len=" + D(n));
  if (n == 0 && GetResetCmdSent()) {
    LogError(LoggerNo(), Label() + ".ServerExecute: device resetted");
    FLastReceive = ReceiveExpired;  // the next read starts the recovery at once
  }
  // A carried-over tail is not parsed again without new bytes: it would count as unprocessed
  // and hold the recovery off for as long as the instrument stays silent.
  if (n == 0) return;
  try {
    ParseReceived(std::move(data));
  } catch (const std::exception& e) {
    SetLastError(QV_Err_ReceiveServerFailed, "NetworkDevice.ServerExecute.Exception(" + std::string(typeid(e).name()) +
                                                 "): " + ReplaceLineBreaks(e.what(), ' ') + ", Socket=" +
                                                 connection->Socket().BindingText());
    LogException(LoggerNo(), Label() + ".ServerExecute", e);
  }
}

void TQV_NetworkDevice::ProcessReceived(std::string data) {
  std::lock_guard<std::mutex> parse(FParseLock);
  ParseReceived(std::move(data));
}

size_t TQV_NetworkDevice::GetRemainingSize() const {
  std::lock_guard<std::mutex> parse(FParseLock);
  return FRemainingData.size();
}

void TQV_NetworkDevice::ParseReceived(std::string data) {
  if (!FRemainingData.empty()) {
    data.insert(0, FRemainingData);
    FRemainingData.clear();
    FUnprocessedBytes = static_cast<int32_t>(data.size());
    if (GetLowLevelLog())
      Log(LoggerNo(), Label() + ".ServerExecute: prepend remaining data, total length=" + D(static_cast<int64_t>(data.size())));
  }
  if (data.empty()) return;
  while (GetPeerType() == TQV_PeerType::unknown && !data.empty()) {
    // Too few bytes to judge: keep them for the next read rather than drop them.
    if (data.size() < CdcHeaderSize) {
      FRemainingData = data;
      return;
    }
    CheckPeer(data);
    if (GetPeerType() == TQV_PeerType::unknown) data.erase(0, 1);
  }
  if (GetPeerType() == TQV_PeerType::Coldfire)
    ServerExecute_CDC(data);
  else if (GetPeerType() == TQV_PeerType::ESP)
    ServerExecute_ESP(data);
}

void TQV_NetworkDevice::CheckPeer(const std::string& data) {
  TQV_CdcHeader header;
  TQV_BinReport record;
  if (DecodeCdcHeader(data, header) == 0) {
    StorePeerType(TQV_PeerType::Coldfire);
    if (GetLowLevelLog()) Log(LoggerNo(), Label() + ".CheckPeer: Coldfire");
    Log(LoggerNo() + 1, std::string(CdcStreamLogColumns));
  } else if (record.ParseFromBytes(data, true)) {
    StorePeerType(TQV_PeerType::ESP);
    if (GetLowLevelLog()) Log(LoggerNo(), Label() + ".CheckPeer: ESP");
    Log(LoggerNo() + 1, std::string(BinReportShortTextColumns));
    FIgnoreFirstVersionCmd = true;
    ReceiveBuffer().SetNoEOL();
    FHardFeatureRequested = true;
    if (RequestHardFeature) {
      std::lock_guard<std::mutex> lock(FHardFeatureLock);
      FHardFeatureThread = TTCPThread::Create(LoggerNo(), [this] { return ReadHardFeature(); }, "(ReadHardFeature)");
    }
  } else {
    if (GetLowLevelLog()) Log(LoggerNo(), Label() + ".CheckPeer: unknown=" + StrToHex(data.substr(0, 32)));
    FIgnoreFirstVersionCmd = false;
    return;
  }
  GetDeviceInfo();
}

bool TQV_NetworkDevice::WriteReceive(std::string_view bytes, const char* prefix) {
  if (ReceiveBuffer().WriteString(bytes)) return true;
  LogError(LoggerNo(), std::string(prefix) + "BufferAmount=" + UIntToStrSep(GetBufferAmount(), '.'));
  const std::string text = "NetworkDevice: Receive buffer overflow, buffer cleared";
  SetLastError(QV_Err_ReceiveBufferOverflow, text);
  LogError(LoggerNo(), text);
  ReceiveBuffer().ClearAfterOverflow();
  LogError(LoggerNo() + 1, "############################ BUFFER CLEARED ############################");
  return ReceiveBuffer().WriteString(bytes);
}

namespace {

// One hex line per frame (ending at a 0xBF), the rest as a last line.
void LogCdcPieces(int logger, std::string_view data) {
  if (!IsLogOpen(logger)) return;
  size_t start = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (static_cast<uint8_t>(data[i]) == 0xBF) {
      Log(logger, StrToHex(data.substr(start, i + 1 - start)));
      start = i + 1;
    }
  }
  if (start < data.size()) Log(logger, StrToHex(data.substr(start)));
}

}  // namespace

void TQV_NetworkDevice::ServerExecute_CDC(std::string& data) {
  const int stream = LoggerNo() + 1;
  while (!data.empty()) {
    TQV_CdcHeader header;
    const int decoded = DecodeCdcHeader(data, header);
    if (decoded == 1) {
      Log(LoggerNo(), "### NetworkDevice: CDC-Header-Block too small, Length=" + D(static_cast<int64_t>(data.size())) +
                          " -> remaining data ###");
      FRemainingData = data;
      return;
    }
    if (decoded != 0) {
      // Skip to the next magic; one that stands first but is not valid loses its first byte,
      // so that the loop always moves on.
      size_t at = data.find(CdcMagicBytes, 1);
      if (at == std::string::npos) at = data.size();
      const std::string cut = data.substr(0, at);
      LogError(LoggerNo(), "### NetworkDevice CDC-Header-Block has bad format: ignore=" + StrToHex(cut) +
                               " bad header=" + CdcHeaderToHexText(header));
      LogError(stream, "bad CDC block=" + StrToHex(cut));
      data.erase(0, at);
      FUnprocessedBytes -= static_cast<int32_t>(at);
      continue;
    }
    const std::string headerText = CdcHeaderToHexText(header);
    if (GetLowLevelLog()) {
      Log(LoggerNo(), "### CDC-Header-Block: " + headerText + " ###");
      Log(LoggerNo(), CdcHeaderToStr(header));
    }
    if (IsLogOpen(stream)) Log(stream, headerText);
    const int user = CdcUserID(header);
    if (user != GetCFUserID()) {
      SetCFUserID(static_cast<uint8_t>(user));
      Log(LoggerNo(), "### NetworkDevice: CF-UserID=" + D(user));
    }
    SetDeviceBufferAmount(CdcUserBufferAmount(header));
    // Whether the stream goes on after a reconnect is judged on the whole block only: a part
    // would clear the mark, and its address would stand for a block that never arrived.
    if (CheckCdcBlock(data) == 1) {
      LogError(LoggerNo(), "### NetworkDevice: too less data received, Length=" + D(static_cast<int64_t>(data.size())) +
                               " -> remaining data ###");
      FRemainingData = data;
      return;
    }
    const uint32_t address = CdcRepeatAddress(header);
    if (FAfterReconnect.load() || FAfterRequestedReconnect.load()) {
      if (FAfterRequestedReconnect.exchange(false))
        Log(LoggerNo(), "### CDC-Header-Block after requested reconnect ");
      else if (FAfterReconnect.exchange(false))
        Log(LoggerNo(), "### CDC-Header-Block after reconnect ");
      if (GetRepeatAddress() + CdcByteCount(header) == address) {
        Log(LoggerNo(), "### CDC-Header-Block fits");
      } else if (address == GetRepeatAddress()) {
        std::string payload;
        const size_t before = data.size();
        TakeCdcPayload(payload, data);
        FUnprocessedBytes -= static_cast<int32_t>(before - data.size());
        if (GetLowLevelLog()) Log(LoggerNo(), "### CDC-Header-Block repeated -> ignore " + StrToHex(payload));
        LogCdcPieces(stream, payload);
        continue;
      } else {
        const std::string text = CdcDeviceRestarted(header) ? "Data lost! Device restarted" : "Data lost! Data transfer restarted";
        SetLastError(QV_Err_Reconnected, text);
        LogError(LoggerNo(), "### NetworkDevice after reconnect: " + text);
        ReceiveBuffer().Clear();
        LogError(stream, "############################ BUFFER CLEARED ############################");
        if (!CdcBufferCleared(header)) ReceiveBuffer().SetReceivedDataIgnored();
      }
    }
    SetRepeatAddress(address);
    if (CdcBufferCleared(header)) {
      ReceiveBuffer().Clear();
      Log(LoggerNo(), "### NetworkDevice Buffer cleared ###");
      LogError(stream, "############################ BUFFER CLEARED ############################");
      if (FIgnoreDataUntilStreamInterrupted.exchange(false))
        Log(LoggerNo(), "### NetworkDevice Reset IgnoreDataUntilStreamInterrupted");
      ReceiveBuffer().SetReceivedDataIgnored();
    }
    uint32_t selection = 0;
    if (CdcChannelSelection(header, selection)) {
      const std::string frame = BuildChannelSelectionFrame(selection);
      if (!ReceiveBuffer().InsertAnsiString(frame)) {
        WriteReceive("", "NetworkDevice ");
        ReceiveBuffer().InsertAnsiString(frame);
      }
      WriteBinaryData(frame.data(), frame.size());
      Log(LoggerNo(), "### NetworkDevice ChannelSelectionData added: " + StrToHex(frame));
    }
    std::string payload;
    // The whole block is placed, header included: none of it waits any more.
    const size_t before = data.size();
    TakeCdcPayload(payload, data);
    FUnprocessedBytes -= static_cast<int32_t>(before - data.size());
    if (headerText == FLastCdcHeaderText) {
      LogError(LoggerNo(), "### NetworkDevice: received same block -> ignore it");
      if (!GetLowLevelLog()) LogError(LoggerNo(), "### NetworkDevice: blockData=" + FLastCdcHeaderText);
      LogError(LoggerNo(), "### NetworkDevice: Data=" + StrToHex(payload));
      LogCdcPieces(stream, payload);
      FErrorFlags.fetch_or(1);
      continue;
    }
    FLastCdcHeaderText = headerText;
    if (payload.empty()) continue;
    FErrorFlags = 0;
    FFirstReceive = false;
    MarkReceived();
    const bool tools = CdcIsToolsData(header);
    if (!tools && GetDeviceStartState() == TQV_DeviceStartState::unknown) CheckTimeStampBytes(payload);
    if (tools) {
      if (GetLowLevelLog())
        Log(LoggerNo(), "NetworkDevice ToolsData Received(" + D(static_cast<int64_t>(payload.size())) + "): " + StrToHex(payload));
      if (IsLogOpen(stream)) Log(stream, "Tools  " + StrToHex(payload));
      ToolsBuffer().WriteString(payload);
      if (FAwaitingConnectedUsers.load() && payload.size() == 16) {
        FAwaitingConnectedUsers = false;
        Log(LoggerNo(), "NetworkDevice ConnectedUsers Received 0x" + StrToHex(payload));
        WriteReceive(BuildFrame("p0" + payload), "NetworkDevice ");
      }
    } else if (FIgnoreDataUntilStreamInterrupted.load()) {
      Log(LoggerNo(), "NetworkDevice: IgnoreDataUntilStreamInterrupted (" + D(static_cast<int64_t>(payload.size())) +
                          "): " + StrToHex(payload));
      ReceiveBuffer().SetReceivedDataIgnored();
      LogCdcPieces(stream, payload);
    } else {
      WriteReceive(payload, "NetworkDevice ");
      LogCdcPieces(stream, payload);
      WriteBinaryData(payload.data(), payload.size());
      if (GetLowLevelLog())
        Log(LoggerNo(), "NetworkDevice Received(" + D(static_cast<int64_t>(payload.size())) + "): " + StrToHex(payload));
    }
  }
}

void TQV_NetworkDevice::ServerExecute_ESP(std::string& data) {
  const int stream = LoggerNo() + 1;
  size_t o = 0;
  const size_t m = data.size();
  const bool newFormat = GetFlagVersion() != 255 && GetFlagVersion() != 0;
  auto skip = [&](size_t n, bool asError) {
    const std::string bytes = data.substr(o, n);
    if (asError)
      LogError(stream, StrToHex(bytes));
    else if (IsLogOpen(stream))
      Log(stream, StrToHex(bytes));
    o += n;
    FUnprocessedBytes -= static_cast<int32_t>(n);
    if (!FFirstReceive.load()) FDataLost = true;
  };
  while (o < m) {
    const std::string tag = FFirstReceive.load() ? "first receive" : "";
    // Skip to a magic; a magic cut by the end of the bytes is kept for the next read.
    while (m - o >= 4 && data.compare(o, 4, BinReportMagic) != 0) {
      const std::string found = data.substr(o, 4);
      LogError(LoggerNo(), "### NetworkDevice: TransmitReport " + tag + " Magic missing found=" + found + "=0x" +
                               StrToHex(found) + " expected=" + std::string(BinReportMagic));
      const std::string window = data.substr(o, BinReportMaxSize);
      LogError(LoggerNo(), "### NetworkDevice: " + tag + " ansi=" + StrToHex(window));
      size_t p = window.find(BinReportMagic, 1);
      if (p == std::string::npos) {
        // Keep a tail that may be the start of a magic cut by the end of the window.
        size_t keep = 0;
        for (size_t k = std::min<size_t>(3, window.size() - 1); k > 0 && keep == 0; --k)
          if (BinReportMagic.substr(0, k) == std::string_view(window).substr(window.size() - k)) keep = k;
        LogError(LoggerNo(), "### NetworkDevice: TransmitReport " + tag + " no Magic found");
        skip(window.size() - keep, !FFirstReceive.load());
      } else {
        Log(LoggerNo(), "### NetworkDevice: TransmitReport " + tag + " Magic on pos=" + D(static_cast<int64_t>(p + 1)));
        skip(p, !FFirstReceive.load());
      }
    }
    if (m - o < 4 || data.compare(o, 4, BinReportMagic) != 0) {
      LogError(LoggerNo(), "### NetworkDevice: TransmitReport Magic Rest=" + StrToHex(data.substr(o)));
      FRemainingData = data.substr(o);
      return;
    }
    if (m - o < BinReportHeaderSize) {
      FRemainingData = data.substr(o);
      return;
    }
    const uint8_t count = static_cast<uint8_t>(data[o + 5]);
    if (count > BinReportMaxValues) {
      // Not a record after all: handled as a missing magic.
      LogError(LoggerNo(), "### NetworkDevice: TransmitReport " + tag + " invalid value count " + D(count));
      skip(1, !FFirstReceive.load());
      continue;
    }
    const size_t d = BinReportHeaderSize + 8 * count;
    if (m - o < d) {
      FRemainingData = data.substr(o);
      Log(LoggerNo(), "### NetworkDevice: TransmitReport too small, Length=" + D(static_cast<int64_t>(m - o)) +
                          " needed=" + D(static_cast<int64_t>(d)) + " -> remaining data ###");
      return;
    }
    FFirstReceive = false;
    if (FDataLost) {
      const TQV_BinReport loss = TQV_BinReport::MakeDataLossMessage("Read error on Network. Data lost!");
      WriteReceive(loss.ToBytes(), "NetworkDevice ");
      Log(LoggerNo(), "NetworkDevice TransmitReport Lesen jetzt ok -> Fehlermeldung Formaterror nachholen: " +
                          loss.ToLogText(newFormat));
      FDataLost = false;
    }
    TQV_BinReport record;
    record.ParseFromBytes(std::string_view(data).substr(o, d));
    if (record.GetNextBufferPtr17() < record.GetBufferPtr17()) {
      const size_t p = FindNextMagic(std::string_view(data).substr(o, d));
      if (p > 0) {
        LogError(LoggerNo(), "NetworkDevice TransmitReport on buffer limit contains second magic at position " + D(static_cast<int64_t>(p)));
        LogError(LoggerNo(), "Start of report=" + StrToHex(data.substr(o, p - 1)) + " remainder=" + StrToHex(data.substr(o, d)));
        LogError(stream, StrToHex(data.substr(o, p - 1)));
        o += p - 1;
        FUnprocessedBytes -= static_cast<int32_t>(p - 1);
        continue;
      }
    }
    const std::string bytes = data.substr(o, d);
    if (GetLowLevelLog()) Log(LoggerNo(), "NetworkDevice Received(" + D(static_cast<int64_t>(d)) + "): " + record.ToLogText(newFormat));
    bool toolsData = false;
    if (record.IsToolsData()) {
      toolsData = true;
      if (record.IsToolsReply() && GetFirmwareVersion() < 109) {
        const std::string_view payload = record.GetPayloadBytes();
        if (FHardFeatureRequested.load() && payload.size() >= 4) {
          const uint32_t word = FeatureWord(payload);
          Log(LoggerNo(), "NetworkDevice HardFeature Received 0x" + IntToHex(word, 8));
          SetHardFeature32(word);
          FHardFeatureRequested = false;
          if (GetOpt7019()) {
            toolsData = false;
            Log(LoggerNo(), "response to readHardFeature -> toolsData=False");
          }
        } else if (StartsWith(GetLastCommand(), "\x85\x45\x62")) {
          toolsData = false;
          Log(LoggerNo(), "response is blob -> toolsData=False");
        }
      }
      if (GetCmdResponse() == TQV_CommandKind::readNVS) SetCmdResponse(TQV_CommandKind::none);
    } else if (record.IsNVS() && !record.IsNVSBlock() && !FHardFeatureRequested.load()) {
      toolsData = true;
    } else if (record.IsDebug()) {
      Log(LoggerNo() + 2, record.ToLogText(newFormat));
    } else if (record.IsBufferCleared()) {
      ReceiveBuffer().Clear();
      Log(LoggerNo(), "### NetworkDevice TransmitReport BufferCleared ###");
      if (FIgnoreDataUntilStreamInterrupted.exchange(false))
        Log(LoggerNo(), "### NetworkDevice Reset IgnoreDataUntilStreamInterrupted");
      ReceiveBuffer().SetReceivedDataIgnored();
    } else {
      const int user = record.GetUserID();
      if (user >= 1 && user <= 4) {
        if (user != GetCFUserID()) {
          SetCFUserID(static_cast<uint8_t>(user));
          Log(LoggerNo(), "### NetworkDevice: CF-UserID=" + D(user));
        }
      } else {
        LogError(LoggerNo(), "### NetworkDevice: TransmitReport invalid userId=0x" + IntToHex(static_cast<uint64_t>(user), 2));
      }
    }
    if (IsLogOpen(stream)) Log(stream, record.HeaderToShortText());
    FErrorFlags = 0;
    MarkReceived();
    if (record.Is7020()) {
      if (GetCmdResponse() != TQV_CommandKind::channel) SetCmdResponse(TQV_CommandKind::none);
    } else if (record.IsNVS() && GetCmdResponse() == TQV_CommandKind::readNVS) {
      SetCmdResponse(TQV_CommandKind::none);
    }
    if (toolsData) {
      const std::string payload = record.GetPayloadText();
      ToolsBuffer().WriteString(payload);
      if (FAwaitingConnectedUsers.load() && payload.size() == 16) {
        FAwaitingConnectedUsers = false;
        Log(LoggerNo(), "NetworkDevice ConnectedUsers Received 0x" + StrToHex(payload));
        const TQV_BinReport users = TQV_BinReport::MakeMessage(payload);  // code 0x7030
        WriteReceive(users.ToBytes(), "NetworkDevice ");
      }
    } else if (record.IsBufferCleared() || record.IsDebug()) {
      // never reach the ring
    } else if (record.IsNVS7019()) {
      const std::string_view payload = record.GetPayloadBytes();
      if (payload.size() >= 4) {
        SetHardFeature32(FeatureWord(payload));
      }
      FHardFeatureRequested = false;
      if (GetOpt7019()) WriteReceive(bytes, "NetworkDevice ");
    } else {
      WriteReceive(bytes, "NetworkDevice ");
      WriteBinaryData(bytes.data(), bytes.size());
      if (record.IsMeasurement()) {
        SetChannelCount(record.Count());
        if (GetCmdResponse() != TQV_CommandKind::none) {
          const uint16_t old = GetZRAReportHeader();
          const uint16_t h = static_cast<uint16_t>(record.GetReportHeader(GetFlagVersion() == 1));
          SetZRAReportHeader(h);
          const std::string last = GetLastCommand();
          const uint8_t c = last.empty() ? 255 : static_cast<uint8_t>(last[0]);
          switch (GetCmdResponse()) {
            case TQV_CommandKind::interval:
              if (((h >> 8) & 0x0F) == (c & 0x0F)) SetCmdResponse(TQV_CommandKind::none);
              break;
            case TQV_CommandKind::mode:
              if (((h >> 12) & 0x0F) == (c & 0x0F)) SetCmdResponse(TQV_CommandKind::none);
              break;
            case TQV_CommandKind::scrambler: {
              const uint16_t s = h & 0x30;
              const bool matches = (c == 0x50 && s == 0) || (c == 0x5E && s == 0x10) || (c == 0x5F && s == 0x20);
              if ((old == 0xFFFF && matches) || (old & 0x30) != s || matches) SetCmdResponse(TQV_CommandKind::none);
              break;
            }
            case TQV_CommandKind::channel:
            case TQV_CommandKind::PhaseReset: SetCmdResponse(TQV_CommandKind::none); break;
            default: break;
          }
        }
      }
    }
    FUnprocessedBytes -= static_cast<int32_t>(d);
    o += d;
  }
}

}  // namespace qv
