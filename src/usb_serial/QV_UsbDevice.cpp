#include "usb_serial/QV_UsbDevice.h"

#include <memory>

#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "usb_serial/QV_LocalDevice.h"

namespace qv {

namespace {
constexpr const char* kNotSupported = "USB instruments are not supported by this build";

bool ParseHex32(const std::string& text, uint32_t& value) {
  if (text.empty() || text.size() > 8) return false;
  value = 0;
  for (const char c : text) {
    uint32_t digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<uint32_t>(c - '0');
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<uint32_t>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<uint32_t>(c - 'a' + 10);
    else
      return false;
    value = (value << 4) | digit;
  }
  return true;
}
}  // namespace

std::string GetBaseSerialNumber(const std::string& serial) {
  const auto underscore = serial.find('_');
  return underscore == std::string::npos || underscore == 0 ? serial : serial.substr(0, underscore);
}

std::string GetFriendlyName(const std::string& serial) {
  const auto underscore = serial.find('_');
  return underscore == std::string::npos || underscore == 0 ? std::string() : serial.substr(underscore + 1);
}

TQV_UsbDevice::TQV_UsbDevice(int loggerNo, int sourceId, TQV_Event* receiveEvent, bool resetEventWhenEmpty,
                             TQV_DeviceKind kind, const std::string& port, uint16_t vid, uint16_t pid,
                             const std::string& serialNumber, const std::string& product,
                             const std::string& manufacturer)
    : TQV_BaseDevice(loggerNo, sourceId, receiveEvent, resetEventWhenEmpty, kind),
      FFriendlyName(qv::GetFriendlyName(serialNumber)),
      FSerialNumber(serialNumber),
      FProduct(product),
      FManufacturer(manufacturer),
      FPID(pid),
      FVID(vid) {
  SetPortName(port);
  if (IsESPUsbId(vid, pid)) {
    StorePeerType(TQV_PeerType::ESP);
    FMultiUSB = true;
    TQV_BaseDevice::SetReadTimeoutMs(EspUsbReadTimeoutMs);
  } else {
    StorePeerType(TQV_PeerType::Coldfire);
  }
  FIgnoreFirstVersionCmd = GetPeerType() == TQV_PeerType::ESP;
}

std::unique_ptr<TQV_UsbDevice> TQV_UsbDevice::CreateFromDevice(int loggerNo, int sourceId, TQV_Event* receiveEvent,
                                                               bool resetEventWhenEmpty, const TQV_UsbDevice& from) {
  return std::make_unique<TQV_UsbDevice>(loggerNo, sourceId, receiveEvent, resetEventWhenEmpty, from.GetDeviceKind(),
                                         from.GetPortName(), from.FVID, from.FPID, from.FSerialNumber, from.FProduct,
                                         from.FManufacturer);
}

TQV_UsbDevice::~TQV_UsbDevice() { CloseDevice(); }

std::string TQV_UsbDevice::ToString() const {
  const std::string port = GetPortName();
  std::string s = GetDeviceKindName(GetDeviceKind()) + ": User/CF=" + std::to_string(GetUserID()) + "/" +
                  std::to_string(GetCFUserID());
  if (!FFriendlyName.empty())
    s += ", Friendly=" + FFriendlyName;
  else
    s += ", VID=" + IntToHex(FVID, 4) + ", PID=" + IntToHex(FPID, 4) + ", Serialnumber=" + FSerialNumber +
         ", Path=" + port + ", PeerType=" + GetPeerTypeName(GetPeerType());
  s += ", DevicePath=" + port;
  if (GetPortIsOpened()) s += ", PortIsOpened";
  return s;
}

int32_t TQV_UsbDevice::GetSerialNumberValue() {
  const std::string base = GetBaseSerialNumber(FSerialNumber);
  int32_t value = -1;
  if (base != "V1.0" && base.find("ZRA2") == std::string::npos) {
    uint32_t parsed = 0;
    if (ParseHex32(base, parsed))
      value = static_cast<int32_t>(parsed);
    else
      LogError(LoggerNo(), "UsbDevice.GetSerialNumberValue: not a LongWord: " + base);
  }
  SetSerialNumberValue(value);
  return value;
}

bool TQV_UsbDevice::CheckDeviceClosed() { return false; }

bool TQV_UsbDevice::ClosePort() {
  SetPortIsOpened(false);
  return true;
}

bool TQV_UsbDevice::OpenPort(std::string& errText) {
  ClosePort();
  Log(LoggerNo(), "TQV_UsbDevice.OpenPort " + ToString() + (GetBlockingIO() ? " (BlockingIO)" : ""));
  SetLastError(QV_DLL_internalError, kNotSupported);
  errText = kNotSupported;
  return false;
}

bool TQV_UsbDevice::DeviceWrite(const std::string&) {
  SetLastError(QV_DLL_internalError, kNotSupported);
  return false;
}

bool TQV_UsbDevice::IsSameDevice(const TQV_BaseDevice* other) const {
  if (other == this) return true;
  const auto* usb = dynamic_cast<const TQV_UsbDevice*>(other);
  return usb != nullptr && usb->GetPortName() == GetPortName();
}

std::string TQV_UsbDevice::GetDisplayName() const {
  std::string name;
  if (!FFriendlyName.empty())
    name = FFriendlyName;
  else if (!FSerialNumber.empty())
    name = "USB: " + FSerialNumber;
  else
    name = "USB: " + WithoutDevicePrefix(GetPortName());
  if (IsBootloader()) name += " (" + FProduct + ")";
  return name;
}

bool TQV_UsbDevice::IsBootloader() const {
  return FPID == 4 || (FPID == 0x0611 && FProduct.find("Bootloader") != std::string::npos);
}

bool TQV_UsbDevice::IsPortClosed() const { return true; }

bool TQV_UsbDevice::IsDevicePresent() const {
  const auto kind = GetDeviceKind();
  if (kind != TQV_DeviceKind::QV_HID && kind != TQV_DeviceKind::QV_CDC) return false;
  std::string error;
  const auto list = kind == TQV_DeviceKind::QV_HID ? QV_EnumHIDDevices_Linux(LoggerNo(), error)
                                                   : QV_EnumCDCDevices_Linux(LoggerNo(), error);
  return list->Contains(this);
}

}  // namespace qv
