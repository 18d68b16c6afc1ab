// The source's links to the TCP report service: its report server (reports, archive entries
// and the application's log records out, application data in) and its TCP log client (lines
// from another server, kept in the ring of SourceTcpLog until the application takes them).
// Locks: server and log client are made, started, set up and closed under the API lock; the
// server object lives until the source goes. The fetch reaches the server only through its
// atomic view (FTcpServerView, never null once set); the log client's data thread hands its
// lines to TcpReceiverReceived, which touches only the ring (its own lock) and atomic flags.
// The log client's opening and application data leave the API lock while they wait for the
// server: they hold the receiver by a shared pointer, and a close meanwhile aborts the wait. A
// close detaches the client under the API lock and frees it (its DISCONN, its threads) outside.
#include "api/QV_Source.h"

#include <charconv>
#include <string>
#include <string_view>

#include "core/LogUnit.h"
#include "tcp_service/QV_TcpDevice.h"
#include "tcp_service/QV_TcpReceiver.h"
#include "tcp_service/QV_TcpServer.h"

namespace qv {

// ===== what the fetch hands to the TCP report server ==========================================

void TSourceItem::StoreArchiveReport(const std::string& report) {
  TQV_TcpServer* const server = FTcpServerView.load();
  if (report.empty() || !server || !FArchiveEnabled) return;
  if (FTextSource) {
    StoreArchiveLine(*server, report);
    return;
  }
  if (BuildArchiveItems(report, FArchiveItem) == TArchiveVerdict::TooLong) {
    ++FArchiveSkipped;
    LogError(FMainLogger, FLogPrefix + ".StoreArchiveReport: report of " + std::to_string(report.size()) +
                              " bytes too long for the archive, left out (" + std::to_string(FArchiveSkipped) + " so far)");
    return;
  }
  // The archive's reader cannot tell 8-byte values from 7-byte fields by the item: each item
  // of a source whose values are not 7-byte fields goes behind a form item that names them.
  const std::string_view form = ArchiveFormItem(ArchiveFormOfSource());
  const std::string_view items = FArchiveItem;
  for (size_t pos = 0; pos < items.size();) {
    const size_t n = static_cast<uint8_t>(items[pos]) + 1u;
    const std::string_view item = items.substr(pos, n);
    const bool stamp = n >= 3 && item[1] == '\x70' && item[2] == '\x15';  // the same in every form
    if (!form.empty() && !stamp) {
      // One call: the pair goes into one record of the store.
      FArchiveFormItem.assign(1, static_cast<char>(form.size()));
      FArchiveFormItem.append(form).append(item);
      server->StoreArchive(FArchiveFormItem);
    } else {
      server->StoreArchive(item);
    }
    pos += n;
  }
}

void TSourceItem::StoreArchiveLine(TQV_TcpServer& server, std::string_view line) {
  // The line's code is its first four characters; a line without one (a replayed error) is
  // no report and not kept.
  uint16_t code = 0;
  if (line.size() < 4 || std::from_chars(line.data(), line.data() + 4, code, 16).ptr != line.data() + 4 ||
      !ArchiveKeepsReportCode(code))
    return;
  constexpr size_t piece = 255;
  const size_t pieces = (line.size() + piece - 1) / piece;
  if (pieces > ArchiveLinePiecesMax) {
    ++FArchiveSkipped;
    LogError(FMainLogger, FLogPrefix + ".StoreArchiveReport: line of " + std::to_string(line.size()) +
                              " bytes too long for the archive, left out (" + std::to_string(FArchiveSkipped) + " so far)");
    return;
  }
  // One call: the pieces go into one record of the store, each behind its form item.
  FArchiveFormItem.clear();
  for (size_t k = 0; k < pieces; ++k) {
    const std::string_view form = ArchiveFormItem(k + 1 < pieces ? TArchiveForm::TextPart : TArchiveForm::Text);
    const std::string_view part = line.substr(k * piece, piece);
    FArchiveFormItem.push_back(static_cast<char>(form.size()));
    FArchiveFormItem.append(form);
    FArchiveFormItem.push_back(static_cast<char>(part.size()));
    FArchiveFormItem.append(part);
  }
  server.StoreArchive(FArchiveFormItem);
}

TArchiveForm TSourceItem::ArchiveFormOfSource() const {
  if (!FDevice) return TArchiveForm::Seven;
  switch (FDevice->GetDeviceKind()) {
    case TQV_DeviceKind::QV_Simul: return TArchiveForm::Demo;
    case TQV_DeviceKind::QV_FPGAUSB:
    case TQV_DeviceKind::QV_FPGANet: return TArchiveForm::Fpga;
    default: break;
  }
  if (FDevice->GetPeerType() == TQV_PeerType::ESP) return TArchiveForm::Esp;
  return TArchiveForm::Seven;
}

void TSourceItem::TcpTakeDllData(std::string_view line) {
  if (TQV_TcpServer* const server = FTcpServerView.load(); server && !line.empty()) server->TakeDllData(line);
}

void TSourceItem::SendReportToTcpClients(const TQV_ReportStruct& record) {
  TQV_TcpServer* const server = FTcpServerView.load();
  if (!server) return;
  const auto kind = record.GetKind();
  if (kind == TQV_ValueKind::None || kind == TQV_ValueKind::Error) return;
  if (kind == TQV_ValueKind::Message && record.GetReportCode() == 0x7F40) return;
  RecordLine(FTcpLine, record);
  server->TakeDllData(FTcpLine);
}

// ===== TCP report server =====================================================================

bool TSourceItem::StartTcpServer(uint16_t& port, TLeavableApiLock* apiLock) {
  if (!FTcpServer) {
    FTcpServer = std::make_unique<TQV_TcpServer>(FMainLogger);
    FTcpServer->SetLowLevelLog(FLowLevelLog);
    FTcpServer->SetStorageEnabled(FArchiveEnabled);
    if (FArchivePathSet) {
      std::string ignored;
      FTcpServer->SetArchivePath(ignored, FArchivePath);
    }
    FTcpServerView = FTcpServer.get();
  }
  // A start on another port stops the running server first.
  const bool wasRunning = FTcpServer->Active();
  const uint16_t wasPort = FTcpServer->BoundPort();
  const bool started = FTcpServer->StartServer(port);
  if (wasRunning && (!FTcpServer->Active() || FTcpServer->BoundPort() != wasPort)) WaitForEndedAppDataCalls(apiLock);
  if (!started) return false;
  port = FTcpServer->BoundPort();
  return true;
}

bool TSourceItem::StopTcpServer(TLeavableApiLock* apiLock) {
  if (!FTcpServer) return false;
  const bool stopped = FTcpServer->StopServer();
  WaitForEndedAppDataCalls(apiLock);
  return stopped;
}

void TSourceItem::WaitForEndedAppDataCalls(TLeavableApiLock* apiLock) {
  // The handler may call an export: the API lock goes first. The server lives until the unload,
  // which waits for this export.
  const TAppDataWait wait = FTcpServer->PendingAppDataCalls();
  if (apiLock) apiLock->Leave();
  wait.Wait();
}

std::string TSourceItem::GetTcpServerError() const { return FTcpServer ? FTcpServer->LastErrorText() : std::string(); }

void TSourceItem::EnableArchive(bool on) {
  FArchiveEnabled = on;
  if (FTcpServer) FTcpServer->SetStorageEnabled(on);
}

void TSourceItem::SetupArchive(std::string& errorText, const std::string& path) {
  FArchivePath = path;
  FArchivePathSet = true;
  errorText.clear();
  if (FTcpServer) FTcpServer->SetArchivePath(errorText, path);
}

void TSourceItem::TcpReportLogTime(std::string_view data, int32_t logType, double time) {
  if (FTcpServer && !data.empty()) FTcpServer->TakeLogData(data, logType, time);
}

void TSourceItem::TcpSaveLogData(std::string_view data, int32_t logType, int32_t code, int32_t subCode) {
  if (FTcpServer && !data.empty()) FTcpServer->SaveLogData(data, logType, code, subCode);
}

void TSourceItem::TcpClearLogData(int32_t logType, int32_t code, int32_t subCode) {
  if (FTcpServer) FTcpServer->ClearSavedLogData(logType, code, subCode);
}

// ===== TCP log client and application data ===================================================

TQV_ErrorCode TSourceItem::OpenTcpLog(std::string& address, const std::string& mode, bool useUtc,
                                      const std::string& utcFormat, bool useZra, const std::string& zraFormat,
                                      TLeavableApiLock* apiLock) {
  std::string message, ip;
  uint16_t port = 0;
  auto refuse = [&](TQV_ErrorCode code) {
    address = message;
    LogError(FMainLogger, "TSourceItem.OpenTcpLog: " + message);
    return code;
  };
  if (!SplitTcpLogAddress(address, ip, port, message)) return refuse(QV_Err_BadFormat);
  if (useUtc && utcFormat.empty()) useUtc = false;
  if (useZra && zraFormat.empty()) useZra = false;
  if ((useUtc && !CheckTcpTimeFormat(utcFormat, message)) || (useZra && !CheckTcpTimeFormat(zraFormat, message)) ||
      !CheckTcpMode(mode, message))
    return refuse(QV_Err_BadFormat);
  // The log open before goes; its log-off is waited for outside the API lock, below.
  std::shared_ptr<TQV_TcpReceiver> old = DetachTcpLog();
  const uint64_t generation = FTcpLogGeneration.load();
  auto receiver = std::make_shared<TQV_TcpReceiver>(
      FMainLogger, ip, port, [this, generation](const std::string* line) { TcpReceiverReceived(line, generation); });
  receiver->SetLowLevelLog(FLowLevelLog);
  FTcpLogOpening = receiver;
  if (apiLock) apiLock->Leave();
  old.reset();
  const bool opened = receiver->Open("MODE=" + mode, useUtc, utcFormat, useZra, zraFormat);
  if (apiLock) apiLock->Enter();
  // A close, a new opening or the unload meanwhile took the client's place (and aborted it).
  const bool current = FTcpLogOpening == receiver;
  if (current) FTcpLogOpening.reset();
  if (opened && current) {
    FTcpLog = std::move(receiver);
    return QV_No_Err;
  }
  TQV_ErrorCode code = receiver->ErrorCode();
  message = receiver->ErrorText();
  if (!current) {
    code = QV_Err_RequestFailed;
    message = "Opening aborted: the TCP log was closed or opened again meanwhile";
  }
  if (current) FTcpLogLines.Clear();
  // Its threads are joined and a DISCONN may go out: not under the API lock.
  if (apiLock) apiLock->Leave();
  receiver.reset();
  return refuse(code == QV_No_Err ? TQV_ErrorCode{QV_Err_RequestFailed} : code);
}

void TSourceItem::CloseTcpLog() { DetachTcpLog().reset(); }

std::shared_ptr<TQV_TcpReceiver> TSourceItem::DetachTcpLog() {
  // Lines of the client closed now no longer count, even from a receiver that a waiting call
  // still holds.
  ++FTcpLogGeneration;
  if (FTcpLogOpening) {
    FTcpLogOpening->Abort();
    FTcpLogOpening.reset();
  }
  std::shared_ptr<TQV_TcpReceiver> old;
  if (FTcpLog) {
    Log(FMainLogger, "TSourceItem.CloseTcpLog");
    FTcpLog->Abort();
    // The receiver's threads end where the caller drops it, or at the end of an APPDATA call
    // that still holds it.
    old = std::move(FTcpLog);
  }
  FTcpLogLines.Clear();
  return old;
}

void TSourceItem::TcpReceiverReceived(const std::string* line, uint64_t generation) {
  if (!line || generation != FTcpLogGeneration.load()) return;  // an error waits in the receiver for GetTcpLog
  if (FLowLevelLog) Log(FMainLogger, "TcpReceiver.received " + *line);
  bool firstDrop = false;
  // One error line per overflow: at a high rate a line per dropped record would flood the log.
  if (!FTcpLogLines.Add(*line, firstDrop) && firstDrop) LogError(FMainLogger, "TcpReceiver.Overflow ignore data");
}

TQV_ErrorCode TSourceItem::GetTcpLog(std::string& line) {
  line.clear();
  bool overflow = false;
  if (FTcpLogLines.Take(line, overflow)) return overflow ? QV_Err_ReceiveBufferOverflow : QV_No_Err;
  if (!FTcpLog) {
    // An opening that waits for its server is no client yet, and goes on.
    if (!FTcpLogOpening) CloseTcpLog();
    return QV_No_Err;
  }
  const TQV_ErrorCode code = FTcpLog->ErrorCode();
  if (code == QV_No_Err) return QV_No_Err;
  line = FTcpLog->ErrorText();
  LogError(FMainLogger, "TSourceItem.GetTcpLog: TcpReceiver meldet Fehler(" + GetErrorName(code) + "): " + line);
  FTcpLog->ClearError();
  return code;
}

TQV_ErrorCode TSourceItem::TcpAppData(std::string& text, TLeavableApiLock* apiLock) {
  // The answer is awaited outside the API lock: the client or device is held by its shared
  // pointer, and a close meanwhile aborts the request (the receiver's Abort).
  if (const auto log = FTcpLog) {
    Log(FMainLogger, "TSourceItem.TcpAppData LOG Level: " + text);
    if (apiLock) apiLock->Leave();
    return log->SendAppData(text);
  }
  if (const auto conn = Connection()) {
    if (auto* tcp = dynamic_cast<TQV_TcpDevice*>(conn->Device.get()); tcp && !tcp->IsArchive()) {
      Log(FMainLogger, "TSourceItem.TcpAppData Library Level: " + text);
      if (apiLock) apiLock->Leave();
      return tcp->SendAppData(text);
    }
  }
  text = "No TCP-Server connection";
  return QV_Err_ServerDown;
}

TQV_ErrorCode TSourceItem::SetTcpAppDataCallback(TTcpAppDataCallback callback, void* data, TLeavableApiLock* apiLock) {
  if (!FTcpServer) return QV_Err_ServerDown;
  FTcpServer->SetOnAppData(callback, data);
  WaitForEndedAppDataCalls(apiLock);
  return QV_No_Err;
}

}  // namespace qv
