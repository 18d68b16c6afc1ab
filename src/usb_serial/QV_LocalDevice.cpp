/*
 * Finds the instruments attached to this machine and keeps them in owning device lists. For USB,
 * each row of a fixed vendor/product table is matched against a fresh libusb device snapshot. Each
 * match is opened once to read its strings and becomes a TQV_UsbDevice named by UsbPortName.
 * Serial ports come from the targets of the Linux by-path device links plus two fixed ports. The
 * enumeration logs failures per row and per device and gathers them into an error text instead of
 * throwing. QV_EnumUsbDevices_Linux runs the HID pass, then the CDC pass, and joins both lists and
 * both texts.
 */
#include "usb_serial/QV_LocalDevice.h"

#include <libusb.h>

#include <array>
#include <atomic>
#include <typeinfo>

#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "platform/Directory.h"
#include "platform/FileSystem.h"
#include "usb_serial/QV_LibUsbClasses.h"
#include "usb_serial/QV_UsbDevice.h"

namespace qv {

// ===== list ====================================================================================

void TQV_LocalDeviceList::Replace(size_t index, std::unique_ptr<TQV_BaseDevice> device) {
  FItems[index] = std::move(device);
}

void TQV_LocalDeviceList::Add(std::unique_ptr<TQV_BaseDevice> device) { FItems.push_back(std::move(device)); }

// Ownership is moved out before the erase, so the erased slot is already empty; every later item
// shifts down one index.
std::unique_ptr<TQV_BaseDevice> TQV_LocalDeviceList::Extract(size_t index) {
  auto device = std::move(FItems[index]);
  FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(index));
  return device;
}

// Compares by pointer identity, unlike IndexOfDevice, which asks IsSameDevice; when the pointer is
// not held the list is left unchanged.
std::unique_ptr<TQV_BaseDevice> TQV_LocalDeviceList::Extract(const TQV_BaseDevice* device) {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i].get() == device) return Extract(i);
  return nullptr;
}

// The device is destroyed after it has left the vector; later items shift down one place.
void TQV_LocalDeviceList::Delete(size_t index) { Extract(index).reset(); }

// other is left empty but usable, and keeps its own logger number.
void TQV_LocalDeviceList::TakeAll(TQV_LocalDeviceList& other) {
  for (auto& device : other.FItems) FItems.push_back(std::move(device));
  other.FItems.clear();
}

// Each stored device's IsSameDevice decides, so a different object for the same port can match;
// stored items must not be null.
int TQV_LocalDeviceList::IndexOfDevice(const TQV_BaseDevice* device) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i]->IsSameDevice(device)) return static_cast<int>(i);
  return -1;
}

std::unique_ptr<TQV_LocalDeviceList> TQV_LocalDeviceList::ExtractConnectedDevices() {
  std::unique_ptr<TQV_LocalDeviceList> connected;
  // Walking from the end means Extract's erase never shifts an index still to be visited; as a
  // result the new list holds the connected devices in reverse of their order here.
  for (size_t i = FItems.size(); i-- > 0;) {
    if (!FItems[i]->IsConnected()) continue;
    // The result list is created only at the first connected device and takes this list's logger
    // number.
    if (!connected) connected = std::make_unique<TQV_LocalDeviceList>(FLoggerNo);
    connected->Add(Extract(i));
  }
  return connected;
}

// ===== USB ID match table ======================================================================

namespace {
// Rows are scanned in order by the enumeration and by the ID checks; every (VID, PID) pair appears
// once, so the first match decides. HID rows carry an empty name because only CDC rows are logged
// by name.
constexpr std::array<TQV_UsbIdEntry, 6> kUsbIdTable{{
    {0x16D0, 0x0610, TQV_DeviceKind::QV_CDC, "Coldfire", TQV_PeerType::Coldfire},
    {0x16D0, 0x0612, TQV_DeviceKind::QV_CDC, "ESP", TQV_PeerType::ESP},
    {0x303A, 0x4001, TQV_DeviceKind::QV_CDC, "Espressif", TQV_PeerType::ESP},
    {0xC1CA, 0x0003, TQV_DeviceKind::QV_HID, "", TQV_PeerType::Coldfire},
    {0xC1CA, 0x0004, TQV_DeviceKind::QV_HID, "", TQV_PeerType::Coldfire},
    {0x16D0, 0x0611, TQV_DeviceKind::QV_HID, "", TQV_PeerType::Coldfire},
}};
}  // namespace

std::span<const TQV_UsbIdEntry> UsbIdTable() { return kUsbIdTable; }

// A pair missing from the table, or present with a non-ESP peer, gives false.
bool IsESPUsbId(uint16_t vid, uint16_t pid) {
  for (const auto& e : kUsbIdTable)
    if (e.VID == vid && e.PID == pid) return e.Peer == TQV_PeerType::ESP;
  return false;
}

// The vendor ID plays no part: any ESP row with this PID matches, so PID 0x0612 or 0x4001 returns
// true whatever the VID.
bool IsESPUsbPid(uint16_t pid) {
  for (const auto& e : kUsbIdTable)
    if (e.PID == pid && e.Peer == TQV_PeerType::ESP) return true;
  return false;
}

// With serial "A1B2" the result is usb:16D0:0612:A1B2, and bus and path are ignored. Without a
// serial, bus 1 and path {4, 2} give usb:16D0:0612:1-4.2, and an empty path gives usb:16D0:0612:1.
std::string UsbPortName(uint16_t vid, uint16_t pid, const std::string& serial, uint8_t bus,
                        std::span<const uint8_t> portPath) {
  std::string name = "usb:" + IntToHex(vid, 4) + ":" + IntToHex(pid, 4) + ":";
  if (!serial.empty()) return name + serial;
  name += std::to_string(bus);
  for (size_t i = 0; i < portPath.size(); ++i) {
    name.push_back(i == 0 ? '-' : '.');
    name.append(std::to_string(portPath[i]));
  }
  return name;
}

// ===== USB enumeration =========================================================================

namespace {

// Only the first enumeration of a process logs the libusb version.
std::atomic<bool> g_versionLogged{false};

void LogVersionOnce(int loggerNo, const char* routine) {
  // exchange sets the flag and returns its old value in one step, so concurrent first calls still
  // log only once; the flag is already set if the version call then throws.
  if (g_versionLogged.exchange(true)) return;
  const libusb_version* v = libusb_get_version();
  Log(loggerNo, std::string(routine) + " LibUsb version: " + std::to_string(v->major) + "." +
                    std::to_string(v->minor) + "." + std::to_string(v->micro) + "." + std::to_string(v->nano));
}

// ELibUsb and its subclasses get a fixed readable name; any other exception gets typeid's
// implementation-defined name.
std::string ExceptionName(const std::exception& e) {
  if (dynamic_cast<const ELibUsb*>(&e)) return "ELibUsb";
  return typeid(e).name();
}

// References to the devices of one vendor and product ID.
class TFoundDevices {
 public:
  TFoundDevices() = default;
  // Each pointer holds one reference taken in FindDevices and released here; copying is deleted so
  // that no reference is dropped twice.
  ~TFoundDevices() {
    for (libusb_device* d : Devices) libusb_unref_device(d);
  }
  TFoundDevices(const TFoundDevices&) = delete;
  TFoundDevices& operator=(const TFoundDevices&) = delete;
  std::vector<libusb_device*> Devices;
};

// Takes a fresh snapshot of all devices and adds a reference to each one whose descriptor matches.
// The list and its own references are then freed (unref flag 1), so only the kept references
// survive in found. A device whose descriptor cannot be read is skipped, and a negative count
// throws ELibUsb.
void FindDevices(uint16_t vid, uint16_t pid, TFoundDevices& found) {
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(LibUsbContext(), &list);
  if (n < 0) throw ELibUsb(static_cast<int>(n), "LibUsb: FindDevices failed: " + LibUsbErrorName(static_cast<int>(n)));
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == vid && d.idProduct == pid)
      found.Devices.push_back(libusb_ref_device(list[i]));
  }
  libusb_free_device_list(list, 1);
}

struct TUsbStrings {
  std::string Serial, Product, Manufacturer;
};

// One open for all three strings: the work is the same as one open per string, and an
// instrument in use by another process is disturbed once only.
TUsbStrings ReadStrings(libusb_device* device) {
  libusb_device_descriptor d{};
  const int rc = libusb_get_device_descriptor(device, &d);
  if (rc != 0) throw ELibUsb(rc, "LibUsb: Open failed (descriptor): " + LibUsbErrorName(rc));
  TUsbStrings strings;
  // Without any string index there is nothing to read, so the device is never opened and all three
  // strings stay empty.
  if (d.iSerialNumber == 0 && d.iProduct == 0 && d.iManufacturer == 0) return strings;
  libusb_device_handle* handle = nullptr;
  const int openRc = libusb_open(device, &handle);
  if (openRc != 0) throw ELibUsb(openRc, "LibUsb: Open failed: " + LibUsbErrorName(openRc));
  // Index 0 means the string is absent and gives an empty string without a request. A negative
  // result throws with "GetString" in the message, which EnumerateClass looks for.
  auto read = [handle](uint8_t index, const char* what) {
    if (index == 0) return std::string();
    unsigned char buffer[256];
    const int n = libusb_get_string_descriptor_ascii(handle, index, buffer, sizeof buffer);
    if (n < 0) throw ELibUsb(n, std::string("LibUsb: GetString(") + what + ") failed: " + LibUsbErrorName(n));
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
  };
  // The handle is closed on both paths: the catch closes it and rethrows, and the normal path
  // closes it after all three reads.
  try {
    strings.Serial = read(d.iSerialNumber, "SerialNumber");
    strings.Product = read(d.iProduct, "Product");
    strings.Manufacturer = read(d.iManufacturer, "Manufacturer");
  } catch (...) {
    libusb_close(handle);
    throw;
  }
  libusb_close(handle);
  return strings;
}

std::unique_ptr<TQV_UsbDevice> CreateTemplate(int loggerNo, const TQV_UsbIdEntry& row, libusb_device* device) {
  const TUsbStrings s = ReadStrings(device);
  std::array<uint8_t, 8> ports{};
  // Up to eight port numbers are read; a negative result is treated as an empty path.
  const int n = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
  const std::string port = UsbPortName(row.VID, row.PID, s.Serial, libusb_get_bus_number(device),
                                       std::span<const uint8_t>(ports.data(), n > 0 ? static_cast<size_t>(n) : 0));
  // Kind, VID and PID come from the matching table row rather than from the device.
  return std::make_unique<TQV_UsbDevice>(loggerNo, -1, nullptr, false, row.Kind, port, row.VID, row.PID, s.Serial,
                                         s.Product, s.Manufacturer);
}

// The enumeration of one class; cdc chooses the texts and rules of the CDC routine.
std::unique_ptr<TQV_LocalDeviceList> EnumerateClass(int loggerNo, std::string& errorText, bool cdc) {
  // cdc selects the routine name used in every log line and which table rows are visited.
  const char* routine = cdc ? "QV_EnumCDCDevices_Linux" : "QV_EnumHIDDevices_Linux";
  const TQV_DeviceKind kind = cdc ? TQV_DeviceKind::QV_CDC : TQV_DeviceKind::QV_HID;
  errorText.clear();
  auto list = std::make_unique<TQV_LocalDeviceList>(loggerNo);
  for (const TQV_UsbIdEntry& row : UsbIdTable()) {
    if (row.Kind != kind) continue;
    // found is per row, so its device references are released at the end of each row's iteration.
    TFoundDevices found;
    try {
      LogVersionOnce(loggerNo, routine);
      FindDevices(row.VID, row.PID, found);
    } catch (const std::exception& e) {
      const std::string text = std::string(routine) + " FindDevices failed";
      // A CDC failure is appended, so failures of several rows accumulate; a HID failure replaces
      // the text, so only the last failing row is reported.
      if (cdc)
        AppendListItem(errorText, "; ", text);
      else
        errorText = text;
      LogException(loggerNo, text, e);
      continue;
    }
    if (found.Devices.empty()) {
      // Only the CDC pass logs a row without devices, using the row's name.
      if (cdc) Log(loggerNo, std::string(routine) + ": no " + row.Name + " CDC devices found");
      continue;
    }
    for (libusb_device* device : found.Devices) {
      std::string text;
      try {
        list->Add(CreateTemplate(loggerNo, row, device));
        // After a successful add, continue skips the error reporting below.
        continue;
      } catch (const ELibUsb& e) {
        // A failed string read drops the device from the list without touching errorText, and only
        // logs it.
        if (std::string(e.what()).find("GetString") != std::string::npos) {
          LogError(loggerNo, std::string(routine) + " ignore ELibUsb: " + e.what());
          continue;
        }
        // Only the CDC pass turns an access denial into the group hint; every other failure
        // reports the routine, the exception name and the message.
        if (cdc && e.Code() == LIBUSB_ERROR_ACCESS)
          text = "Access to USB device denied. Please check membership in group root";
        else
          text = std::string(routine) + " Exception(" + ExceptionName(e) + ") " + e.what();
      } catch (const std::exception& e) {
        text = std::string(routine) + " Exception(" + ExceptionName(e) + ") " + e.what();
      }
      LogError(loggerNo, text);
      AppendListItem(errorText, "; ", text);
    }
  }
  return list;
}

}  // namespace

std::unique_ptr<TQV_LocalDeviceList> QV_EnumCDCDevices_Linux(int loggerNo, std::string& errorText) {
  try {
    // EnumerateClass writes per-row and per-device failures into errorText itself; anything
    // escaping it replaces that text and yields an empty list, so the caller always gets a list.
    return EnumerateClass(loggerNo, errorText, true);
  } catch (const std::exception& e) {
    errorText = e.what();
    return std::make_unique<TQV_LocalDeviceList>(loggerNo);
  }
}

std::unique_ptr<TQV_LocalDeviceList> QV_EnumHIDDevices_Linux(int loggerNo, std::string& errorText) {
  try {
    return EnumerateClass(loggerNo, errorText, false);
  } catch (const std::exception& e) {
    errorText = e.what();
    return std::make_unique<TQV_LocalDeviceList>(loggerNo);
  }
}

std::unique_ptr<TQV_LocalDeviceList> QV_EnumUsbDevices_Linux(int loggerNo, std::string& errorText) {
  errorText.clear();
  std::unique_ptr<TQV_LocalDeviceList> hid;
  std::unique_ptr<TQV_LocalDeviceList> cdc;
  std::string hidText, cdcText;
  try {
    // Logging the version here first means the per-class calls find it already logged.
    LogVersionOnce(loggerNo, "QV_EnumUsbDevices_Linux");
  } catch (const std::exception& e) {
    LogException(loggerNo, "QV_EnumUsbDevices_Linux version failed", e);
  }
  try {
    hid = QV_EnumHIDDevices_Linux(loggerNo, hidText);
  } catch (const std::exception& e) {
    LogException(loggerNo, "QV_EnumHIDDevices failed", e);
    hid = std::make_unique<TQV_LocalDeviceList>(loggerNo);
    hidText = e.what();
  }
  // The prefix is added only when there is HID text. HID "x" and CDC "y" give "HID: x; CDC: y",
  // while CDC text alone comes back without any prefix.
  if (!hidText.empty()) hidText = "HID: " + hidText;
  try {
    cdc = QV_EnumCDCDevices_Linux(loggerNo, cdcText);
  } catch (const std::exception& e) {
    LogException(loggerNo, "QV_EnumCDCDevices failed", e);
    cdc = std::make_unique<TQV_LocalDeviceList>(loggerNo);
    cdcText = e.what();
  }
  if (hidText.empty())
    errorText = cdcText;
  else if (!cdcText.empty())
    errorText = hidText + "; CDC: " + cdcText;
  else
    errorText = hidText;
  // The CDC templates move to the end of the HID list; the emptied CDC list is destroyed on
  // return.
  hid->TakeAll(*cdc);
  return hid;
}

// ===== serial ports ============================================================================

std::vector<std::string> GetSerialPortList(std::string& errorText, const std::string& root) {
  errorText.clear();
  std::vector<std::string> ports;
  const std::string serialDir = root + "serial/";
  // A missing serial directory gives no link targets and no error; a missing by-path inside an
  // existing serial directory sets an error text.
  if (PlatformIsDirectory(serialDir)) {
    const std::string byPath = serialDir + "by-path/";
    std::vector<TDirEntry> entries;
    int error = 0;
    if (PlatformIsDirectory(byPath)) {
      // A listing failure sets the error but still processes whatever entries were returned.
      if (!PlatformListDirectory(byPath, entries, &error))
        errorText = "Reading directory " + byPath + " failed(" + std::to_string(error) + ")=" + PlatformErrorText(error);
      for (const TDirEntry& entry : entries) {
        if (entry.IsDirectory) continue;
        std::string target;
        if (!PlatformReadLink(byPath + entry.Name, target, &error)) {
          // Each failing link overwrites the error text, so only the last failure is reported;
          // that entry is skipped.
          errorText = "Reading link from file " + byPath + entry.Name + " failed(" + std::to_string(error) +
                      ")=" + PlatformErrorText(error);
          continue;
        }
        // Relative link targets are resolved against the by-path directory.
        ports.push_back(target.starts_with('/') ? target : PlatformAbsolutePath(byPath + target));
      }
    } else {
      errorText = "Directory does not exist: " + byPath;
    }
  }
  // The two fixed ports are checked whatever happened above, and are added after the link targets.
  for (const char* name : {"ttyS0", "ttyS1"})
    if (PlatformFileExists(root + name)) ports.push_back(root + name);
  return ports;
}

// ===== names ===================================================================================

void AppendListItem(std::string& text, std::string_view separator, std::string_view item) {
  // An empty item is still appended: "a" with separator "; " and item "" becomes "a; ".
  if (!text.empty()) text.append(separator);
  text.append(item);
}

std::string WithoutDevicePrefix(const std::string& name) {
  // Strips only that exact four-character prefix: "\\.\COM3" becomes "COM3", and any other name is
  // returned unchanged.
  return name.starts_with("\\\\.\\") ? name.substr(4) : name;
}

std::string LocalDeviceName(const TQV_BaseDevice& device) {
  // USB instruments use their display name; every other device uses its port name without the
  // prefix.
  if (const auto* usb = dynamic_cast<const TQV_UsbDevice*>(&device)) return usb->GetDisplayName();
  return WithoutDevicePrefix(device.GetPortName());
}

}  // namespace qv
