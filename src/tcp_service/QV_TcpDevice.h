// The device of a source that reads another instance's TCP report server: "TCP:" for its live
// report lines (kind QV_TCP_Device), "ARCHIVE:" for the hours of its measuring-data archive
// (kind QV_TCP_Archive). It owns a receiver and turns what the receiver delivers into bytes of
// its receive ring: one frame per live line (0x01, the length in decimal, 0x02, the line), or
// the archive's items as they came. It sends no instrument commands.
//
// Threads. The receiver's data-connection thread calls ReceiverCallBack and is the ring's one
// writer; the report fetch reads the ring and polls CheckDeviceClosed; opening, closing and
// application data run on application threads. The error fields are the base's (locked).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/SysHelpers.h"
#include "devices/QV_BaseDevice.h"

namespace qv {

class TQV_TcpReceiver;
struct TTcpReceiverLimits;

// Live devices take their serial numbers from this base on (the first one gets base + 1).
inline constexpr int32_t TcpDeviceSerialNumberBase = 0x12000000;

class TQV_TcpDevice final : public TQV_BaseDevice {
 public:
  // A live device.
  TQV_TcpDevice(int loggerNo, int sourceId, TQV_Event* receiveEvent, bool resetEventWhenEmpty,
                const std::string& serverIp, uint16_t serverPort);
  // An archive device from start to end (UTC date-time values; end 0 = none).
  static std::unique_ptr<TQV_TcpDevice> CreateArchive(int loggerNo, int sourceId, TQV_Event* receiveEvent,
                                                      bool resetEventWhenEmpty, const std::string& serverIp,
                                                      uint16_t serverPort, TDateTime start, TDateTime end);
  ~TQV_TcpDevice() override;

  std::string ToString() const override;
  void SetLowLevelLog(bool flag) override;
  bool CheckDeviceClosed() override;
  bool ClosePort() override;
  bool OpenPort(std::string& errText) override;
  bool DeviceWrite(const std::string& command) override;
  // Also ends the receiver's waits running now, so that a recovery running in the poll, an
  // opening or APPDATA waiting on another thread, or the wait for a DISCONN's answer, does not
  // hold the close for its time-outs. Nothing stays switched off: a device interrupted by a
  // call that then closes another connection works on.
  void Interrupt() override;

  // APPDATA to the server; text is replaced by the answer or an error text.
  TQV_ErrorCode SendAppData(std::string& text);
  // A received line or archive piece; null: the receiver has a new error.
  void ReceiverCallBack(const std::string* line);

  bool IsArchive() const { return GetDeviceKind() == TQV_DeviceKind::QV_TCP_Archive; }
  TDateTime ArchiveStart() const { return FArchiveStart; }
  TDateTime ArchiveEnd() const { return FArchiveEnd; }
  TQV_TcpReceiver& Receiver() { return *FReceiver; }
  // Tests shorten the receiver's time-outs; only before the device opens.
  void SetReceiverLimits(const TTcpReceiverLimits& limits);

 private:
  TQV_TcpDevice(int loggerNo, int sourceId, TQV_Event* receiveEvent, bool resetEventWhenEmpty,
                const std::string& serverIp, uint16_t serverPort, TQV_DeviceKind kind, TDateTime start, TDateTime end);
  void CreateReceiver(const TTcpReceiverLimits* limits);
  void TakeReceiverError();

  const std::string FServerIp;
  const uint16_t FServerPort;
  const TDateTime FArchiveStart;
  const TDateTime FArchiveEnd;
  // Replaced only while the device is closed (tests' limits); freed by the destructor.
  std::unique_ptr<TQV_TcpReceiver> FReceiver;
  std::string FFrame;  // the receiver's thread: reused frame of a live line
};

}  // namespace qv
