#include "api/QV_DeviceEnum.h"

#include <cstring>
#include <mutex>

#include "api/ApiLock.h"
#include "core/LogUnit.h"
#include "devices/QV_BaseDevice.h"
#include "network/UYD_Library.h"
#include "usb_serial/QV_LocalDevice.h"
#include "usb_serial/QV_SerialDevice.h"
#include "usb_serial/QV_UsbDevice.h"

namespace qv {

namespace {
constexpr size_t kListBufferSize = 1024;

// The lists and texts live under the API lock (the network-instrument library's enumeration is
// asked without it and merged under it), except the in-use list: a fetch that closes
// its own connection unregisters its device without the API lock, so that list has its own.
TQV_LocalDeviceList* g_localDevices = nullptr;
TQV_LocalDeviceList* g_inUseDevices = nullptr;  // g_inUseLock
std::mutex* g_inUseLock = nullptr;
std::string* g_errorText = nullptr;
// The network-instrument library's own enumeration; it loads the library on first use.
int EnumerateUydLibrary(std::vector<std::string>& addresses) { return TUYDLib::Enumerate_uyd_ipV4(addresses, 0); }
TUydEnumerateFn g_uydEnumerator = &EnumerateUydLibrary;

void AppendError(const std::string& text) { AppendListItem(*g_errorText, "; ", text); }

bool IsPortClosed(const TQV_BaseDevice& device) {
  if (const auto* usb = dynamic_cast<const TQV_UsbDevice*>(&device)) return usb->IsPortClosed();
  if (const auto* serial = dynamic_cast<const TQV_SerialDevice*>(&device)) return serial->IsPortClosed();
  return false;
}

void ParkInUse(std::unique_ptr<TQV_BaseDevice> device) {
  std::lock_guard lock(*g_inUseLock);
  if (!g_inUseDevices) g_inUseDevices = new TQV_LocalDeviceList(0);
  g_inUseDevices->Add(std::move(device));
}

// The network-instrument library's answer: asked without the API lock (the library may block),
// merged into the list under it.
struct TUydEnumeration {
  bool Supported = true;
  bool Truncated = false;
  std::vector<std::string> Addresses;
  std::string Error;  // an exception's text
};

TUydEnumeration AskUydLibrary(TUydEnumerateFn fn) {
  TUydEnumeration result;
  if (!fn) {
    result.Supported = false;
    return result;
  }
  try {
    result.Truncated = fn(result.Addresses) == 1;
  } catch (const std::exception& e) {
    result.Addresses.clear();
    result.Error = e.what();
  }
  return result;
}

void AppendUyd(const TUydEnumeration& uyd, std::string& listText, int& bits) {
  if (!uyd.Supported) {
    AppendError("UYD network instruments are not supported by this build");
    bits |= EnumUydBit;
    return;
  }
  if (!uyd.Error.empty()) {
    AppendError(uyd.Error);
    bits |= EnumUydBit;
    return;
  }
  if (uyd.Truncated) {
    AppendError("Buffer too small, some UYD IPs missing");
    bits |= EnumUydBit;
  }
  for (size_t i = 0; i < uyd.Addresses.size(); ++i) {
    std::string address = uyd.Addresses[i];
    const auto colon = address.find(':');
    if (colon != std::string::npos && colon >= 1) address.resize(colon);
    if (i == 0) {
      // What an enumeration that found nothing gives.
      if (address.empty() || address == std::string(1, '\0')) continue;
      if (!listText.empty()) listText += ',';
    } else {
      listText += ',';
    }
    // Appended piece by piece: gcc 12 at -O3 warns (falsely) about "literal" + std::string.
    listText += "UYD:/";
    listText += address;
  }
}

int EnumerateLocalDevicesWith(std::string& listText, uint8_t mask, const TUydEnumeration* uyd);
}  // namespace

void InitDeviceEnumeration() {
  if (!g_inUseLock) g_inUseLock = new std::mutex;
  if (!g_errorText) g_errorText = new std::string;
}

void FreeDeviceEnumeration() {
  ApiLockGuard api;
  delete g_localDevices;
  g_localDevices = nullptr;
  if (g_inUseLock) {
    std::lock_guard lock(*g_inUseLock);
    delete g_inUseDevices;
    g_inUseDevices = nullptr;
  }
  delete g_inUseLock;
  g_inUseLock = nullptr;
  delete g_errorText;
  g_errorText = nullptr;
}

void SetUydEnumerator(TUydEnumerateFn fn) {
  ApiLockGuard api;
  g_uydEnumerator = fn;
}

namespace {
// The network-instrument library is asked outside the API lock: it may block for seconds, and
// every other export would wait with it. False when the library's state went meanwhile (unload).
bool AskUydOutsideTheLock(TLeavableApiLock& api, uint8_t kinds, TUydEnumeration& uyd) {
  if (!g_errorText) return false;
  if (kinds & EnumUydBit) {
    const TUydEnumerateFn fn = g_uydEnumerator;
    api.Leave();
    uyd = AskUydLibrary(fn);
    api.Enter();
  }
  return g_errorText != nullptr;
}
}  // namespace

int EnumerateLocalDevices(std::string& listText, uint8_t mask) {
  TLeavableApiLock api;
  TUydEnumeration uyd;
  listText.clear();
  if (!AskUydOutsideTheLock(api, mask, uyd)) return 0;
  return EnumerateLocalDevicesWith(listText, mask, &uyd);
}

namespace {
int EnumerateLocalDevicesWith(std::string& listText, uint8_t mask, const TUydEnumeration* uyd) {
  ApiLockGuard api;
  listText.clear();
  int bits = 0;
  if (!g_errorText) return bits;
  std::unique_ptr<TQV_LocalDeviceList> old;
  if (g_localDevices) {
    old = g_localDevices->ExtractConnectedDevices();
    delete g_localDevices;
    g_localDevices = nullptr;
  }
  auto devices = std::make_unique<TQV_LocalDeviceList>(0);

  std::string error;
  const auto ports = GetSerialPortList(error);
  if (!error.empty()) {
    LogError(0, "Enumerate Serial Ports failed: " + error);
    AppendError(error);
    if (mask & EnumSerialBit) bits |= EnumSerialBit;
  }
  for (const std::string& port : ports) {
    auto serial = std::make_unique<TQV_SerialDevice>(0, -1, nullptr, false, port, DefaultSerialBaud);
    Log(0, "Multi_EnumerateDevices.Add " + serial->ToString());
    devices->Add(std::move(serial));
  }

  auto usb = QV_EnumUsbDevices_Linux(0, error);
  if (!error.empty() && (mask & EnumUsbBit)) {
    LogError(0, "Enumerate USB Ports failed: " + error);
    AppendError(error);
    bits |= EnumUsbBit;
  }
  devices->TakeAll(*usb);

  // A CDC instrument that also appears as a COM port is listed once.
  for (size_t i = 0; i < devices->Count(); ++i) {
    const TQV_BaseDevice* cdc = devices->Item(i);
    if (cdc->GetDeviceKind() != TQV_DeviceKind::QV_CDC) continue;
    const std::string com = cdc->GetComPortName();
    if (com.empty()) continue;
    for (size_t j = devices->Count(); j-- > 0;) {
      const TQV_BaseDevice* serial = devices->Item(j);
      if (serial->IsSerialDevice() && serial->GetComPortName() == com) {
        devices->Delete(j);
        if (j < i) --i;
        break;
      }
    }
  }

  for (size_t i = 0; i < devices->Count(); ++i) {
    const TQV_BaseDevice& device = *devices->Item(i);
    const bool wanted = device.IsSerialDevice() ? (mask & EnumSerialBit) != 0 : (mask & EnumUsbBit) != 0;
    if (!wanted) continue;
    if (!listText.empty()) listText += ',';
    listText += LocalDeviceName(device);
  }

  if (mask & EnumCanBit) {
    AppendError("CAN devices not supported");
    bits |= EnumCanBit;
  }
  if ((mask & EnumUydBit) && uyd) AppendUyd(*uyd, listText, bits);

  // Devices of the old list that are still connected take the place of their fresh template;
  // those no longer attached are parked until their source lets them go.
  if (old) {
    for (size_t i = old->Count(); i-- > 0;) {
      const int index = devices->IndexOfDevice(old->Item(i));
      if (index >= 0) {
        devices->Replace(static_cast<size_t>(index), old->Extract(i));
      } else if (old->Item(i)->IsConnected() && IsPortClosed(*old->Item(i))) {
        ParkInUse(old->Extract(i));
      }
    }
  }
  g_localDevices = devices.release();
  return bits;
}
}  // namespace

int EnumerateDevices(char* buffer, int mask) {
  TLeavableApiLock api;
  const uint8_t kinds = static_cast<uint8_t>(mask & 0xFF);
  TUydEnumeration uyd;
  if (!AskUydOutsideTheLock(api, kinds, uyd)) return 0;
  g_errorText->clear();
  std::string listText;
  const int bits = EnumerateLocalDevicesWith(listText, kinds, &uyd);
  if (listText.size() + 1 > kListBufferSize) {
    AppendError("Buffer too small");
    listText.resize(kListBufferSize - 1);
  }
  if (buffer) {
    std::memcpy(buffer, listText.data(), listText.size());
    buffer[listText.size()] = '\0';
  }
  return bits;
}

std::string GetEnumerateErrorText() {
  ApiLockGuard api;
  return g_errorText ? *g_errorText : std::string();
}

TQV_BaseDevice* FindLocalDevice(const std::string& name, std::string& errorText) {
  ApiLockGuard api;
  errorText.clear();
  if (!g_localDevices) {
    // The network instruments are no local devices: their enumeration would be thrown away.
    std::string ignored;
    EnumerateLocalDevicesWith(ignored, static_cast<uint8_t>(0xFF & ~EnumUydBit), nullptr);
  }
  if (!g_localDevices || g_localDevices->Count() == 0) {
    errorText = "No QV Devices found";
    return nullptr;
  }
  for (size_t i = 0; i < g_localDevices->Count(); ++i)
    if (LocalDeviceName(*g_localDevices->Item(i)) == name) return g_localDevices->Item(i);
  errorText = "QV Device " + name + " not found";
  return nullptr;
}

void UnregisterUsedDevice(const TQV_BaseDevice* device) {
  if (!device || !g_inUseLock) return;
  std::unique_ptr<TQV_BaseDevice> parked;
  {
    std::lock_guard lock(*g_inUseLock);
    if (!g_inUseDevices) return;
    const int index = g_inUseDevices->IndexOfDevice(device);
    if (index < 0) return;
    parked = g_inUseDevices->Extract(static_cast<size_t>(index));
  }
  if (parked.get() == device) (void)parked.release();
}

TQV_LocalDeviceList* LocalDeviceList() { return g_localDevices; }

TQV_LocalDeviceList* InUseDeviceList() {
  if (!g_inUseLock) return nullptr;
  std::lock_guard lock(*g_inUseLock);
  return g_inUseDevices;
}

}  // namespace qv
