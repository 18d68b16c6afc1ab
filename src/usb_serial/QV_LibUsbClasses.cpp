#include "usb_serial/QV_LibUsbClasses.h"

#include <libusb.h>

#include <mutex>

#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "usb_serial/QV_LocalDevice.h"
#include "usb_serial/QV_UsbThread.h"

namespace qv {

namespace {
// Created by InitializeLibUsbUnit; the context itself on first need, under the lock.
std::mutex* g_contextLock = nullptr;
libusb_context* g_context = nullptr;  // g_contextLock
}  // namespace

void InitializeLibUsbUnit() {
  if (!g_contextLock) g_contextLock = new std::mutex;
  InitializeUsbThreadList();
}

void FinalizeLibUsbUnit() {
  FinalizeUsbThreadList();
  if (!g_contextLock) return;
  {
    std::lock_guard lock(*g_contextLock);
    if (g_context) libusb_exit(g_context);
    g_context = nullptr;
  }
  delete g_contextLock;
  g_contextLock = nullptr;
}

libusb_context* LibUsbContext() {
  if (!g_contextLock) throw ELibUsb(LIBUSB_ERROR_OTHER, "LibUsb: library not initialised");
  std::lock_guard lock(*g_contextLock);
  if (!g_context) {
    libusb_context* context = nullptr;
    const int rc = libusb_init(&context);
    if (rc != LIBUSB_SUCCESS) throw ELibUsb(rc, std::string("LibUsb: libusb_init failed: ") + libusb_error_name(rc));
    g_context = context;
  }
  return g_context;
}

bool LibUsbContextCreated() {
  if (!g_contextLock) return false;
  std::lock_guard lock(*g_contextLock);
  return g_context != nullptr;
}

std::string LibUsbErrorName(int code) { return libusb_error_name(code); }

void TQV_LibUsbBase::SetLastError(int code, const std::string& context) {
  FLastError = code;
  if (code < 0) {
    FLastErrorText = libusb_error_name(code);
    LogError(FLoggerNo, context + FLastErrorText);
  } else {
    FLastErrorText.clear();
  }
}

namespace {

// Serial numbers of every device with these IDs (each opened briefly to read its string).
int CountMatches(libusb_context* context, uint16_t vid, uint16_t pid, const std::string& serial,
                 libusb_device*& match) {
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(context, &list);
  int found = 0;
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(list[i], &d) != 0 || d.idVendor != vid || d.idProduct != pid) continue;
    libusb_device_handle* h = nullptr;
    if (libusb_open(list[i], &h) != 0) continue;
    unsigned char text[256] = {};
    const int len = d.iSerialNumber ? libusb_get_string_descriptor_ascii(h, d.iSerialNumber, text, sizeof text - 1) : 0;
    libusb_close(h);
    if (len >= 0 && std::string(reinterpret_cast<char*>(text), static_cast<size_t>(len)) == serial) {
      if (found++ == 0) match = libusb_ref_device(list[i]);
    }
  }
  if (n >= 0) libusb_free_device_list(list, 1);
  return found;
}

}  // namespace

TQV_LibUsbDevice::TQV_LibUsbDevice(int loggerNo, uint16_t vid, uint16_t pid, const std::string& serialNumber)
    : TQV_LibUsbBase(loggerNo), FVID(vid), FPID(pid), FSerialNumber(serialNumber) {
  Log(FLoggerNo, "TQV_LibUsbDevice.Create: " + IdText());
  libusb_context* context = LibUsbContext();
  libusb_device* match = nullptr;
  const int found = CountMatches(context, vid, pid, serialNumber, match);
  const std::string ids = "(" + IntToHex(vid, 4) + ", " + IntToHex(pid, 4) + ", " + serialNumber + ")";
  if (found == 0) {
    LogError(FLoggerNo, "TQV_LibUsbDevice.Create " + ids + " device not found");
    SetLastError(LIBUSB_ERROR_NO_DEVICE, "TQV_LibUsbDevice.Create: ");
    throw ELibUsb(LIBUSB_ERROR_NO_DEVICE, "LibUsb: QV_USB device not found.");
  }
  if (found > 1) {
    libusb_unref_device(match);
    LogError(FLoggerNo, "TQV_LibUsbDevice.Create " + ids + " more than one device found: " + std::to_string(found));
    throw ELibUsb(LIBUSB_ERROR_OTHER, "LibUsb: More than one QV_USB device found.");
  }
  const int rc = libusb_open(match, &FHandle);
  libusb_unref_device(match);
  if (rc != 0) {
    FHandle = nullptr;
    SetLastError(rc, "TQV_LibUsbDevice.Create: ");
    throw ELibUsb(rc, std::string("LibUsb: open failed: ") + libusb_error_name(rc));
  }
}

TQV_LibUsbDevice::~TQV_LibUsbDevice() {
  Log(FLoggerNo, "TQV_LibUsbDevice.Destroy: " + IdText());
  if (FHandle) libusb_close(FHandle);
}

std::string TQV_LibUsbDevice::IdText() const {
  return "VID=" + IntToHex(FVID, 4) + ", PID=" + IntToHex(FPID, 4) + ", Serialnumber=" + FSerialNumber;
}

void TQV_LibUsbDevice::ResetDevice() {
  const int rc = libusb_reset_device(FHandle);
  if (rc != 0) throw ELibUsb(rc, std::string("LibUsb: reset failed: ") + libusb_error_name(rc));
}

void TQV_LibUsbDevice::ClaimInterface(int number) {
  int rc = libusb_claim_interface(FHandle, number);
  if (rc == LIBUSB_ERROR_BUSY) {
    if (libusb_kernel_driver_active(FHandle, number) == 1) {
      rc = libusb_detach_kernel_driver(FHandle, number);
      if (rc == 0) rc = libusb_claim_interface(FHandle, number);
    } else {
      throw ELibUsb(rc, "Couldn't claim interface " + std::to_string(number) + " but there is no kernel driver.");
    }
  }
  if (rc != 0) {
    SetLastError(rc, "TQV_LibUsbDevice.ClaimInterface: ");
    throw ELibUsb(rc, "Couldn't claim interface " + std::to_string(number) + ": " + libusb_error_name(rc));
  }
}

void TQV_LibUsbDevice::ReleaseInterface(int number) {
  const int rc = libusb_release_interface(FHandle, number);
  if (rc != 0 && rc != LIBUSB_ERROR_NOT_FOUND) SetLastError(rc, "TQV_LibUsbDevice.ReleaseInterface: ");
}

TQV_LibUsbDeviceCDC::TQV_LibUsbDeviceCDC(int loggerNo, uint16_t vid, uint16_t pid, const std::string& serialNumber)
    : TQV_LibUsbDevice(loggerNo, vid, pid, serialNumber) {
  Log(FLoggerNo, "TQV_LibUsbDeviceCDC.Create: " + IdText());
  int configuration = 0;
  int rc = libusb_get_configuration(FHandle, &configuration);
  if (rc == 0 && configuration != 1) rc = libusb_set_configuration(FHandle, 1);
  if (rc != 0) {
    SetLastError(rc, "TQV_LibUsbDeviceCDC.Create: ");
    throw ELibUsb(rc, std::string("LibUsb: set configuration failed: ") + libusb_error_name(rc));
  }
  ClaimInterface(DataInterface);
  FClaimed = true;
  FOutEndpoint = IsESPUsbPid(pid) ? 0x02 : 0x03;
  Log(FLoggerNo, "LTQV_LibUsbDeviceCDC.Created: Serialnumber=" + serialNumber);
}

TQV_LibUsbDeviceCDC::~TQV_LibUsbDeviceCDC() {
  Log(FLoggerNo, "TQV_LibUsbDeviceCDC.Destroy QV_CDC " + IdText());
  if (FHandle) {
    Log(FLoggerNo, "LibUsb Destroy -> reset");
    const int rc = libusb_reset_device(FHandle);
    if (rc != 0 && rc != LIBUSB_ERROR_NOT_FOUND)
      LogError(FLoggerNo, std::string("TQV_LibUsbDeviceCDC.Destroy reset failed: ") + libusb_error_name(rc));
    if (FClaimed) ReleaseInterface(DataInterface);
  }
}

bool TQV_LibUsbDeviceCDC::Read(uint8_t* buffer, int n, uint32_t& got) {
  int transferred = 0;
  const int rc = libusb_bulk_transfer(FHandle, InEndpoint, buffer, n, &transferred,
                                      static_cast<unsigned>(GetReadTimeout(n)));
  if (rc == LIBUSB_ERROR_TIMEOUT) {
    FLastError = rc;
    FLastErrorText.clear();
  } else {
    SetLastError(rc, "LibUsbDeviceCDC.READ: ");
  }
  const bool ok = rc == 0 || rc == LIBUSB_ERROR_TIMEOUT;
  got = ok ? static_cast<uint32_t>(transferred) : 0;
  return ok;
}

bool TQV_LibUsbDeviceCDC::Write(const uint8_t* buffer, int n, uint32_t& written) {
  int transferred = 0;
  const int rc = libusb_bulk_transfer(FHandle, FOutEndpoint, const_cast<uint8_t*>(buffer), n, &transferred,
                                      static_cast<unsigned>(GetWriteTimeout(n)));
  SetLastError(rc, "LibUsbDeviceCDC.WRITE: ");
  const bool ok = rc == 0 || rc == LIBUSB_ERROR_TIMEOUT;
  written = ok ? static_cast<uint32_t>(transferred) : 0;
  return ok;
}

}  // namespace qv
