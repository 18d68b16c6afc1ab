#include "usb_serial/QV_SerialDevice.h"

#include "core/LogUnit.h"

namespace qv {

namespace {
constexpr const char* kNotSupported = "Serial instruments are not supported by this build";
}

TQV_SerialDevice::TQV_SerialDevice(int loggerNo, int sourceId, TQV_Event* receiveEvent, bool resetEventWhenEmpty,
                                   const std::string& portPath, int32_t baud)
    : TQV_BaseDevice(loggerNo, sourceId, receiveEvent, resetEventWhenEmpty, TQV_DeviceKind::QV_Serial), FBaud(baud) {
  SetPortName(portPath);
}

std::unique_ptr<TQV_SerialDevice> TQV_SerialDevice::CreateFromDevice(int loggerNo, int sourceId,
                                                                     TQV_Event* receiveEvent, bool resetEventWhenEmpty,
                                                                     const TQV_SerialDevice& from, int32_t baud) {
  return std::make_unique<TQV_SerialDevice>(loggerNo, sourceId, receiveEvent, resetEventWhenEmpty, from.GetPortName(),
                                            baud);
}

TQV_SerialDevice::~TQV_SerialDevice() { CloseDevice(); }

std::string TQV_SerialDevice::ToString() const {
  std::string s = GetDeviceKindName(GetDeviceKind()) + ": , Path=" + GetPortName();
  if (FBaud != DefaultSerialBaud) s += ", Baud=" + std::to_string(FBaud);
  if (GetPortIsOpened()) s += ", PortIsOpened";
  return s;
}

bool TQV_SerialDevice::CheckDeviceClosed() { return false; }

bool TQV_SerialDevice::ClosePort() {
  SetPortIsOpened(false);
  return true;
}

bool TQV_SerialDevice::OpenPort(std::string& errText) {
  ClosePort();
  Log(LoggerNo(), FDeviceName + ".OpenPort " + ToString() + (GetBlockingIO() ? " (BlockingIO)" : ""));
  SetLastError(QV_DLL_internalError, kNotSupported);
  errText = kNotSupported;
  return false;
}

bool TQV_SerialDevice::DeviceWrite(const std::string&) {
  SetLastError(QV_DLL_internalError, kNotSupported);
  return false;
}

bool TQV_SerialDevice::IsSameDevice(const TQV_BaseDevice* other) const {
  if (other == this) return true;
  const auto* serial = dynamic_cast<const TQV_SerialDevice*>(other);
  return serial != nullptr && serial->GetPortName() == GetPortName();
}

}  // namespace qv
