// An instrument on a serial line. The enumeration makes one object per serial port as a
// template, never opened; a source opens its own copy made with CreateFromDevice.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "devices/QV_BaseDevice.h"

namespace qv {

inline constexpr int32_t DefaultSerialBaud = 115200;

class TQV_SerialDevice : public TQV_BaseDevice {
 public:
  TQV_SerialDevice(int loggerNo, int sourceId, TQV_Event* receiveEvent, bool resetEventWhenEmpty,
                   const std::string& portPath, int32_t baud = DefaultSerialBaud);
  // The source's own copy of an enumerated port, at the given baud rate.
  static std::unique_ptr<TQV_SerialDevice> CreateFromDevice(int loggerNo, int sourceId, TQV_Event* receiveEvent,
                                                            bool resetEventWhenEmpty, const TQV_SerialDevice& from,
                                                            int32_t baud);
  ~TQV_SerialDevice() override;

  std::string ToString() const override;
  bool CheckDeviceClosed() override;
  bool ClosePort() override;
  bool OpenPort(std::string& errText) override;
  bool DeviceWrite(const std::string& command) override;
  bool IsSameDevice(const TQV_BaseDevice* other) const override;

  bool IsPortClosed() const { return FHandle == -1; }
  int32_t GetBaud() const { return FBaud; }
  const std::string& GetDeviceName() const { return FDeviceName; }

 private:
  std::string FDeviceName = "TQV_SerialDevice";  // log prefix
  int32_t FBaud = DefaultSerialBaud;
  int FHandle = -1;
};

}  // namespace qv
