#include "usb_serial/QV_LibUsbClasses.h"

#include <libusb.h>

#include <mutex>

namespace qv {

namespace {
// Created by InitializeLibUsbUnit; the context itself on first need, under the lock.
std::mutex* g_contextLock = nullptr;
libusb_context* g_context = nullptr;  // g_contextLock
}  // namespace

void InitializeLibUsbUnit() {
  if (!g_contextLock) g_contextLock = new std::mutex;
}

void FinalizeLibUsbUnit() {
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

}  // namespace qv
