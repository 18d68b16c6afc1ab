#include "tcp_service/QV_TcpDevice.h"

#include <atomic>
#include <exception>

#include "core/CircularBuffer.h"
#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "tcp_service/QV_TcpReceiver.h"

namespace qv {

namespace {
// Live TCP devices of this library instance; a fresh load starts again at the base.
std::atomic<int32_t> GTcpSerialNumber{TcpDeviceSerialNumberBase};
}  // namespace

TQV_TcpDevice::TQV_TcpDevice(int loggerNo, int sourceId, TQV_Event* receiveEvent, bool resetEventWhenEmpty,
                             const std::string& serverIp, uint16_t serverPort)
    : TQV_TcpDevice(loggerNo, sourceId, receiveEvent, resetEventWhenEmpty, serverIp, serverPort,
                    TQV_DeviceKind::QV_TCP_Device, 0, 0) {}

TQV_TcpDevice::TQV_TcpDevice(int loggerNo, int sourceId, TQV_Event* receiveEvent, bool resetEventWhenEmpty,
                             const std::string& serverIp, uint16_t serverPort, TQV_DeviceKind kind, TDateTime start,
                             TDateTime end)
    : TQV_BaseDevice(loggerNo, sourceId, receiveEvent, resetEventWhenEmpty, kind),
      FServerIp(serverIp),
      FServerPort(serverPort),
      FArchiveStart(start),
      FArchiveEnd(end) {
  SetDirectWrite(true);
  CreateReceiver(nullptr);
  if (kind == TQV_DeviceKind::QV_TCP_Archive) {
    ReceiveBuffer().SetNoEOL();
    Log(loggerNo, "Created TcpArchive: " + ToString() + ", Self=" + PtrToStr(this));
  } else {
    Log(loggerNo, "Created TcpDevice: " + ToString() + ", Self=" + PtrToStr(this));
    SetSerialNumberValue(++GTcpSerialNumber);
  }
}

std::unique_ptr<TQV_TcpDevice> TQV_TcpDevice::CreateArchive(int loggerNo, int sourceId, TQV_Event* receiveEvent,
                                                            bool resetEventWhenEmpty, const std::string& serverIp,
                                                            uint16_t serverPort, TDateTime start, TDateTime end) {
  return std::unique_ptr<TQV_TcpDevice>(new TQV_TcpDevice(loggerNo, sourceId, receiveEvent, resetEventWhenEmpty, serverIp,
                                                          serverPort, TQV_DeviceKind::QV_TCP_Archive, start, end));
}

TQV_TcpDevice::~TQV_TcpDevice() {
  CloseDevice();
  // Joins the receiver's threads: no callback runs into the rings after this.
  FReceiver.reset();
}

void TQV_TcpDevice::CreateReceiver(const TTcpReceiverLimits* limits) {
  auto callback = [this](const std::string* line) { ReceiverCallBack(line); };
  FReceiver = limits ? std::make_unique<TQV_TcpReceiver>(LoggerNo(), FServerIp, FServerPort, callback, *limits)
                     : std::make_unique<TQV_TcpReceiver>(LoggerNo(), FServerIp, FServerPort, callback);
  FReceiver->SetLowLevelLog(GetLowLevelLog());
}

void TQV_TcpDevice::SetReceiverLimits(const TTcpReceiverLimits& limits) {
  if (GetPortIsOpened()) return;
  FReceiver.reset();
  CreateReceiver(&limits);
}

std::string TQV_TcpDevice::ToString() const {
  return GetDeviceKindName(GetDeviceKind()) + ": Receiver=" + FReceiver->ToString();
}

void TQV_TcpDevice::SetLowLevelLog(bool flag) {
  TQV_BaseDevice::SetLowLevelLog(flag);
  if (FReceiver) FReceiver->SetLowLevelLog(flag);
}

void TQV_TcpDevice::TakeReceiverError() {
  const TQV_ErrorCode code = FReceiver->ErrorCode();
  SetLastError(code, FReceiver->ErrorText());
}

bool TQV_TcpDevice::OpenPort(std::string& errText) {
  errText.clear();
  if (GetPortIsOpened()) return true;
  Log(LoggerNo(), "### Open " + ToString() + (GetBlockingIO() ? " (BlockingIO)" : "") + " ###");
  SetCFUserID(255);
  SetDeviceBufferAmount(0);
  const bool ok = IsArchive() ? FReceiver->OpenArchive(&ReceiveBuffer(), FArchiveStart, FArchiveEnd)
                              : FReceiver->Open("", false, "", false, "");
  if (ok) {
    SetPortIsOpened(true);
    ClearError();
    Log(LoggerNo(), "### Opened " + ToString() + " ###");
    return true;
  }
  TakeReceiverError();
  LogError(LoggerNo(), "### Failed Open " + ToString() + " ###");
  errText = GetLastErrorText();
  return false;
}

bool TQV_TcpDevice::ClosePort() {
  if (!GetPortIsOpened()) return true;
  Log(LoggerNo(), "### Close TcpDevice " + ToString() + " ###");
  const bool ok = FReceiver->ClosePort();
  SetPortIsOpened(false);
  if (!ok) TakeReceiverError();
  return ok;
}

bool TQV_TcpDevice::CheckDeviceClosed() {
  // A closed device has handed its last error on already; polling would reopen nothing.
  if (!GetPortIsOpened()) return true;
  if (!FReceiver->CheckDataTransferInterrupted()) return false;
  // The receiver may have handed on its last data after the read found the ring empty: that
  // data goes first, the end or the loss is reported once the ring is empty.
  if (GetBufferAmount() > 0) return false;
  LogError(LoggerNo(), "TQV_TcpDevice.CheckDeviceClosed: close connection");
  // The end or the loss that ended the connection is what the application learns; DISCONN
  // goes out without the fetch waiting for a server that may be frozen.
  TakeReceiverError();
  FReceiver->CloseInBackground();
  SetPortIsOpened(false);
  return true;
}

bool TQV_TcpDevice::DeviceWrite(const std::string& command) {
  LogError(LoggerNo(), "TcpDevice do not send cmd to TCP server: " + CommandToLogText(command));
  return false;
}

void TQV_TcpDevice::Interrupt() {
  TQV_BaseDevice::Interrupt();
  FReceiver->Abort();
}

TQV_ErrorCode TQV_TcpDevice::SendAppData(std::string& text) { return FReceiver->SendAppData(text); }

void TQV_TcpDevice::ReceiverCallBack(const std::string* line) {
  TCircularBuffer& ring = ReceiveBuffer();
  if (!line || line->empty()) {
    const TQV_ErrorCode code = FReceiver->ErrorCode();
    const std::string text = FReceiver->ErrorText();
    SetLastError(code, text);
    if (code != QV_No_Err) LogError(LoggerNo(), "TcpDevice.ReceiverCallBack (" + GetErrorName(code) + "): " + text);
    // A blocking fetch waiting for data learns of the error now.
    if (ReceiveEvent()) ReceiveEvent()->SetEvent();
    return;
  }
  if (IsArchive()) {
    // The ring of an archive source is never cleared, so it is the receiver that waits for room:
    // it reads on only when its piece fits into this ring (OpenArchive), and this thread is the
    // ring's one writer, so the write cannot fail for want of room.
    if (!ring.WriteString(*line))
      LogError(LoggerNo(), "TcpDevice.ReceiverCallBack: archive piece of " + std::to_string(line->size()) +
                               " bytes does not fit, lost");
    return;
  }
  FFrame.clear();
  FFrame.push_back('\x01');
  FFrame += std::to_string(line->size());
  FFrame.push_back('\x02');
  FFrame += *line;
  if (ring.WriteString(FFrame)) return;
  static constexpr const char* kOverflow = "TcpDevice: Receive buffer overflow, buffer cleared";
  SetLastError(QV_Err_ReceiveBufferOverflow, kOverflow);
  LogError(LoggerNo(), kOverflow);
  ring.ClearAfterOverflow();
  ring.WriteString(FFrame);
}

}  // namespace qv
