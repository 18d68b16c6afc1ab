// An instrument on USB, of device kind QV_CDC (bulk byte stream) or QV_HID (fixed-size
// reports). The enumeration makes one object per attached instrument as a template, never
// opened; a source opens its own copy made with CreateFromDevice.
#pragma once

#include <cstdint>
#include <string>

#include "devices/QV_BaseDevice.h"

namespace qv {

// Read time-out of ESP-based USB instruments (they send a record at least every 100 ms).
inline constexpr uint32_t EspUsbReadTimeoutMs = 100;

class TQV_UsbDevice : public TQV_BaseDevice {
 public:
  // kind: QV_CDC or QV_HID. port: the name that tells one instrument from another (see
  // UsbPortName in QV_LocalDevice.h).
  TQV_UsbDevice(int loggerNo, int sourceId, TQV_Event* receiveEvent, bool resetEventWhenEmpty, TQV_DeviceKind kind,
                const std::string& port, uint16_t vid, uint16_t pid, const std::string& serialNumber,
                const std::string& product, const std::string& manufacturer);
  // The source's own copy of an enumerated instrument.
  static std::unique_ptr<TQV_UsbDevice> CreateFromDevice(int loggerNo, int sourceId, TQV_Event* receiveEvent,
                                                         bool resetEventWhenEmpty, const TQV_UsbDevice& from);
  ~TQV_UsbDevice() override;

  std::string ToString() const override;
  int32_t GetSerialNumberValue() override;
  bool CheckDeviceClosed() override;
  bool ClosePort() override;
  bool OpenPort(std::string& errText) override;
  bool DeviceWrite(const std::string& command) override;
  bool IsSameDevice(const TQV_BaseDevice* other) const override;

  // Friendly name, else "USB: " + serial number, else "USB: " + port name; a boot loader adds
  // " (" + product + ")".
  std::string GetDisplayName() const;
  bool IsBootloader() const;
  bool HasSerialNumber() const { return !FSerialNumber.empty(); }
  bool IsPortClosed() const;
  // Enumerates the instruments of this device's class again and tells whether this one is
  // still attached.
  bool IsDevicePresent() const;

  uint16_t GetVID() const { return FVID; }
  uint16_t GetPID() const { return FPID; }
  const std::string& GetSerialNumber() const { return FSerialNumber; }
  const std::string& GetProduct() const { return FProduct; }
  const std::string& GetManufacturer() const { return FManufacturer; }
  const std::string& GetFriendlyName() const { return FFriendlyName; }
  bool GetMultiUSB() const { return FMultiUSB; }
  bool GetIgnoreFirstVersionCmd() const { return FIgnoreFirstVersionCmd; }

 private:
  // Identity: fixed from construction on.
  const std::string FFriendlyName;
  const std::string FSerialNumber;
  const std::string FProduct;
  const std::string FManufacturer;
  const uint16_t FPID;
  const uint16_t FVID;
  bool FMultiUSB = false;
  bool FIgnoreFirstVersionCmd = false;
};

// The serial text up to its first "_"; the whole text when it has none or it stands first.
std::string GetBaseSerialNumber(const std::string& serial);
// The text behind the first "_" when that stands at position 2 or later; else empty.
std::string GetFriendlyName(const std::string& serial);

}  // namespace qv
