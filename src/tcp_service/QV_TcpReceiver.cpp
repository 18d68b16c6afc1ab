#include "tcp_service/QV_TcpReceiver.h"

#include "core/TCPThread.h"
#include "platform/Socket.h"
#include "tcp_service/TcpProtocol.h"

namespace qv {

// Not built out yet: every request fails as a refused connection.

TQV_TcpReceiver::TQV_TcpReceiver(int logger, std::string serverIp, uint16_t serverPort, TTcpReceiverCallback callback,
                                 const TTcpReceiverLimits& limits)
    : FLogger(logger),
      FServerIp(std::move(serverIp)),
      FServerPort(serverPort),
      FCallback(std::move(callback)),
      FLimits(limits),
      FFormat(DefaultFormatSettings()) {}

TQV_TcpReceiver::~TQV_TcpReceiver() = default;

std::string TQV_TcpReceiver::ToString() const {
  return "QV_TcpReceiver: Peer=" + FServerIp + ":" + std::to_string(FServerPort);
}

bool TQV_TcpReceiver::Open(const std::string&, bool, const std::string&, bool, const std::string&) {
  std::lock_guard<std::mutex> guard(FLock);
  FErrorCode = QV_Err_ConnectFailed;
  FErrorText = "not built";
  return false;
}

bool TQV_TcpReceiver::OpenArchive(TCircularBuffer*, TDateTime, TDateTime) { return Open({}, false, {}, false, {}); }

bool TQV_TcpReceiver::ClosePort() { return true; }

bool TQV_TcpReceiver::CheckDataTransferInterrupted() { return true; }

TQV_ErrorCode TQV_TcpReceiver::SendAppData(std::string& text) {
  text = "not built";
  return QV_Err_ConnectFailed;
}

TQV_ErrorCode TQV_TcpReceiver::ErrorCode() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FErrorCode;
}

std::string TQV_TcpReceiver::ErrorText() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FErrorText;
}

void TQV_TcpReceiver::ClearError() {
  std::lock_guard<std::mutex> guard(FLock);
  FErrorCode = QV_No_Err;
  FErrorText.clear();
}

void TQV_TcpReceiver::SetDataPort(uint16_t port) {
  std::lock_guard<std::mutex> guard(FLock);
  if (!FOpen) FDataPort = port;
}

uint16_t TQV_TcpReceiver::DataPort() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FDataPort;
}

std::string TQV_TcpReceiver::GetDataAddress() const {
  std::lock_guard<std::mutex> guard(FLock);
  return TcpDataAddress(FLocalIp.empty() ? "0.0.0.0" : FLocalIp, FDataPort);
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

}  // namespace qv
