// libusb-1.0 for the USB transports and the enumeration: one context for the whole process and
// the exception that carries a libusb error code.
#pragma once

#include <stdexcept>
#include <string>

struct libusb_context;

namespace qv {

// A failed libusb call: code is the (negative) libusb error code.
class ELibUsb : public std::runtime_error {
 public:
  ELibUsb(int code, const std::string& message) : std::runtime_error(message), FCode(code) {}
  int Code() const noexcept { return FCode; }

 private:
  int FCode;
};

void InitializeLibUsbUnit();
// Ends the context. Called at unload after every connection, and with it every USB thread, has
// been closed: libusb_exit must not run while another thread still uses the context.
void FinalizeLibUsbUnit();

// The process-wide context, created on the first call (safe when several threads make that
// first call at once). Throws ELibUsb when libusb cannot be initialised.
libusb_context* LibUsbContext();
// True once the context exists (no creation).
bool LibUsbContextCreated();

// "<context><libusb error name>"-style text of a libusb code.
std::string LibUsbErrorName(int code);

}  // namespace qv
