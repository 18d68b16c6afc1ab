// The instruments attached to this machine: USB instruments of both classes (through libusb)
// and serial ports (through the device links of Linux), as lists of never-opened templates.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devices/QV_BaseDevice.h"

namespace qv {

// A list of devices that owns them.
class TQV_LocalDeviceList {
 public:
  explicit TQV_LocalDeviceList(int loggerNo) : FLoggerNo(loggerNo) {}

  int LoggerNo() const { return FLoggerNo; }
  size_t Count() const { return FItems.size(); }
  TQV_BaseDevice* Item(size_t index) const { return FItems[index].get(); }
  // Frees the device that stood at index.
  void Replace(size_t index, std::unique_ptr<TQV_BaseDevice> device);
  void Add(std::unique_ptr<TQV_BaseDevice> device);
  // Takes the device at index out of the list without freeing it.
  std::unique_ptr<TQV_BaseDevice> Extract(size_t index);
  // Takes the device out of the list without freeing it; null when it is not in the list.
  std::unique_ptr<TQV_BaseDevice> Extract(const TQV_BaseDevice* device);
  void Delete(size_t index);
  // Moves every device of other to the end of this list.
  void TakeAll(TQV_LocalDeviceList& other);

  // Index of the first device for which IsSameDevice(device) holds; -1 when none.
  int IndexOfDevice(const TQV_BaseDevice* device) const;
  bool Contains(const TQV_BaseDevice* device) const { return IndexOfDevice(device) >= 0; }
  // Moves the connected devices (port open or bytes waiting) into a new list; null when none.
  std::unique_ptr<TQV_LocalDeviceList> ExtractConnectedDevices();

 private:
  int FLoggerNo;
  std::vector<std::unique_ptr<TQV_BaseDevice>> FItems;
};

// A row of the USB ID match table: the USB devices that are instruments.
struct TQV_UsbIdEntry {
  uint16_t VID;
  uint16_t PID;
  TQV_DeviceKind Kind;  // QV_CDC or QV_HID
  const char* Name;     // for the enumeration log of CDC rows
  TQV_PeerType Peer;
};
// CDC rows, then HID rows, each in search order.
std::span<const TQV_UsbIdEntry> UsbIdTable();
// The ESP rows: these take bulk OUT endpoint 0x02 and a read time-out of 100 ms.
bool IsESPUsbId(uint16_t vid, uint16_t pid);
// The product ID is that of an ESP row (such instruments take commands on bulk OUT 0x02).
bool IsESPUsbPid(uint16_t pid);

// The name that tells USB instruments apart: "usb:" + VID + ":" + PID + ":" + serial number,
// or, without a serial string, the bus number and the port path ("usb:16D0:0612:1-4.2").
std::string UsbPortName(uint16_t vid, uint16_t pid, const std::string& serial, uint8_t bus,
                        std::span<const uint8_t> portPath);

// Each returns a new list of templates, never null, and never throws; the error text is
// emptied first and tells what failed.
std::unique_ptr<TQV_LocalDeviceList> QV_EnumCDCDevices_Linux(int loggerNo, std::string& errorText);
std::unique_ptr<TQV_LocalDeviceList> QV_EnumHIDDevices_Linux(int loggerNo, std::string& errorText);
// HID instruments first, then CDC instruments.
std::unique_ptr<TQV_LocalDeviceList> QV_EnumUsbDevices_Linux(int loggerNo, std::string& errorText);

// Serial device paths: the targets of the links in <root>serial/by-path/ (directory order), then
// <root>ttyS0 and <root>ttyS1 when present. Never opens a port.
std::vector<std::string> GetSerialPortList(std::string& errorText, const std::string& root = "/dev/");

// text := item when text is empty, else text + separator + item.
void AppendListItem(std::string& text, std::string_view separator, std::string_view item);

// A port name without a leading "\\.\".
std::string WithoutDevicePrefix(const std::string& name);
// The name of an enumerated device in the list text and for lookups: a serial port's path,
// a USB instrument's display name.
std::string LocalDeviceName(const TQV_BaseDevice& device);

}  // namespace qv
