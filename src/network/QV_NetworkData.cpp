// The data connection: the device's own TCP server on which the instrument delivers its data,
// the connect and disconnect handlers, the read loop, the generation test of the first bytes, and
// the two stream parsers, ColdFire CDC blocks and ESP records, which fill the receive and tools
// rings.
//
// Locks. StartServer and StopServer run on application threads; the handlers, the read loop and
// the parsers on the server's connection thread. A read pass holds FParseLock for its whole parse
// (the carried-over tail, the last block header text, the skip mark), and takes FDataLock inside
// it only to compare or swap the connection pointer (FParseLock first, then FDataLock or
// FHardFeatureLock); the rings take their own writer locks. The disconnect handler takes
// FDataLock alone.
#include "network/QV_NetworkDevice.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <typeinfo>
#include <utility>

#include "core/CdcHeader.h"
#include "core/CircularBuffer.h"
#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "core/QV_CommonTypes.h"
#include "core/TCPThread.h"
#include "devices/QV_Report.h"
#include "platform/Socket.h"

namespace qv {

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
  FListeningPort = port;
  Log(LoggerNo(), Label() + " Server started on port: " + D(port) + " = 0x" + IntToHex(port, 4));
  return true;
}

bool TQV_NetworkDevice::StopServer(bool logOffSent) {
  FServerStopDue = false;
  if (!FServer) return true;
  // The data connection ends because of this stop: its thread sends no log-off of its own.
  ++FOwnStops;
  struct TEnd {
    std::atomic<int>& count;
    ~TEnd() { --count; }
  } end{FOwnStops};
  if (FServer->Active()) {
    Log(LoggerNo(), Label() + ".StopServer");
    // A slow instrument may still hold the data connection open after the caller's log-off, and
    // a frozen one does not answer a second either: it is not asked again.
    const bool due = !logOffSent && (FDeviceDisconnectNeccessary.load() || DataConnected());
    if (!logOffSent) StopData();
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
  FListeningPort = 0;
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
  // The skip mark stays: the instrument sends a cut item again whole on the new connection,
  // but never bytes that were skipped as damaged, so their loss is still to be reported.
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
  } else if (!FExpectedDisconnect.load() && FOwnStops.load() == 0 && !FPlaceGranted.load()) {
    // A data connection that no log-on of this device's own was granted: a remembered log-on of
    // this data port that the instrument granted late. It is no place of this device's to log
    // off, and its close ends nothing of this device's.
    LogError(LoggerNo(), Label() + ".ServerDisconnect: no log-on of this connection -> no log-off");
  } else if (!FExpectedDisconnect.load() && FOwnStops.load() == 0) {
    LogError(LoggerNo(), Label() + ".ServerDisconnect: unexpected -> StopData");
    bool loggedOff = false;
    if (!IsClosing()) {
      FDeviceDisconnectNeccessary = true;
      loggedOff = StopData();
      FDeviceDisconnectNeccessary = false;
    }
    LogError(LoggerNo(), Label() + ".ServerDisconnect: unexpected -> StopServer");
    FServerStopDue = true;
    // Only a place the log-off did not free is remembered.
    if (!loggedOff) RememberMissingLogOff("ServerDisconnect");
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
    SetLastErrorText(text);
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
    FHardFeatureAsked = RequestHardFeature;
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
  // A write waiting for the firmware asks a ColdFire instrument for it once the generation is known.
  WakeIdentityWaiters();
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

// The firmware of a version frame in a block's payload, 0 when none is whole there. The frame's
// escaped bytes are undone; its check byte before the end byte is no part of the text.
int32_t ColdFireFirmwareIn(std::string_view payload) {
  const size_t at = payload.find(std::string_view("\x70\x01VERSION", 9));
  if (at == std::string_view::npos) return 0;
  const size_t end = payload.find('\xBF', at);
  if (end == std::string_view::npos || end < at + 10) return 0;
  std::string report;
  for (size_t i = at; i + 1 < end; ++i) {
    const auto c = static_cast<uint8_t>(payload[i]);
    if (c == 0xBC && i + 2 < end) report.push_back(static_cast<char>(static_cast<uint8_t>(payload[++i]) - 4));
    else report.push_back(static_cast<char>(c));
  }
  return TQV_ReportDevice::ColdFireFirmwareOf(report);
}

// The hardware-feature word: the first 4 payload bytes, low byte first.
uint32_t FeatureWord(std::string_view payload) {
  uint32_t w = 0;
  for (size_t i = 0; i < 4 && i < payload.size(); ++i) w |= static_cast<uint32_t>(static_cast<uint8_t>(payload[i])) << (8 * i);
  return w;
}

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
      // The place is this connection's: an old log-on's log-off that named it is moot.
      ForgetMissingLogOffs(static_cast<uint8_t>(user), FIPAddress);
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
      NoteFirmware(ColdFireFirmwareIn(payload));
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
          WakeIdentityWaiters();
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
          // The place is this connection's: an old log-on's log-off that named it is moot.
          ForgetMissingLogOffs(static_cast<uint8_t>(user), FIPAddress);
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
      WakeIdentityWaiters();
      if (GetOpt7019()) WriteReceive(bytes, "NetworkDevice ");
    } else {
      if (record.GetMessageCode() == 0x7001) NoteFirmware(TQV_ReportDevice::ESPFirmwareOf(record.GetPayloadBytes()));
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
