/*
 * Keeps one libusb context for the process behind a mutex that InitializeLibUsbUnit creates, and
 * wraps single attached instruments found by vendor ID, product ID and serial number. CDC
 * instruments move bytes with synchronous bulk transfers on two endpoints. HID instruments read
 * through one reused asynchronous interrupt transfer: the reading thread submits it, then handles
 * events until the callback stores the bytes and sets a flag. HID writes are SET_REPORT control
 * transfers. Every result goes through SetLastError or SetLastErrorQuiet under FErrorLock;
 * InitializeLibUsbUnit must come before any context use, and FinalizeLibUsbUnit after all devices
 * are destroyed.
 */
#include "usb_serial/QV_LibUsbClasses.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <typeinfo>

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

// Only the lock is made here; the context waits for the first LibUsbContext call, and a second
// call keeps the existing lock.
void InitializeLibUsbUnit() {
  if (!g_contextLock) g_contextLock = new std::mutex;
  InitializeUsbThreadList();
}

// The thread list is finalised before the context ends; with no lock, initialisation never ran and
// there is no context to exit.
void FinalizeLibUsbUnit() {
  FinalizeUsbThreadList();
  if (!g_contextLock) return;
  {
    std::lock_guard lock(*g_contextLock);
    if (g_context) libusb_exit(g_context);
    g_context = nullptr;
  }
  // The lock is deleted only after its guard scope has closed; afterwards LibUsbContext throws
  // instead of creating a context.
  delete g_contextLock;
  g_contextLock = nullptr;
}

libusb_context* LibUsbContext() {
  // Without the lock a first creation could not be serialised, so an uninitialised unit throws.
  if (!g_contextLock) throw ELibUsb(LIBUSB_ERROR_OTHER, "LibUsb: library not initialised");
  std::lock_guard lock(*g_contextLock);
  // Test and creation happen under one lock, so threads making the first call at once share a
  // single context; a failed libusb_init leaves g_context null and a later call tries again.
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

// Non-negative results are stored without text or log; a negative code gets libusb's name, and the
// log line is written after the lock is released so FErrorLock stays a leaf.
void TQV_LibUsbBase::SetLastError(int code, const std::string& context) {
  if (code >= 0) {
    SetLastErrorQuiet(code);
    return;
  }
  const std::string name = libusb_error_name(code);
  {
    std::lock_guard lock(FErrorLock);
    FLastError = code;
    FLastErrorText = name;
  }
  LogError(FLoggerNo, context + name);
}

void TQV_LibUsbBase::SetLastErrorQuiet(int code) {
  std::lock_guard lock(FErrorLock);
  FLastError = code;
  FLastErrorText.clear();
}

namespace {

// Serial numbers of every device with these IDs (each opened briefly to read its string).
int CountMatches(libusb_context* context, uint16_t vid, uint16_t pid, const std::string& serial,
                 libusb_device*& match) {
  // A device whose descriptor cannot be read or that cannot be opened is skipped, so it counts as
  // absent; if the list call fails, n is negative, the loop never runs and 0 is returned.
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
      // Only the first match gets its own reference, which the caller must release; later matches
      // only raise the count.
      if (found++ == 0) match = libusb_ref_device(list[i]);
    }
  }
  // Unreferencing the listed devices is allowed here because match already holds its own
  // reference.
  if (n >= 0) libusb_free_device_list(list, 1);
  return found;
}

}  // namespace

// With no match there is no reference to drop; with several the single reference is dropped before
// throwing. The handle keeps its own reference, so match is released right after opening.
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
    // A null handle keeps the destructor from closing a handle that was never opened.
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
  // On BUSY a kernel driver that holds the interface is detached and the claim is retried once; a
  // failed detach or retry reaches the common error below. Any other answer from
  // kernel_driver_active throws without recording an error.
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
  // NOT_FOUND (an interface not claimed) is not recorded; the method never throws, so destructors
  // can call it.
  if (rc != 0 && rc != LIBUSB_ERROR_NOT_FOUND) SetLastError(rc, "TQV_LibUsbDevice.ReleaseInterface: ");
}

TQV_LibUsbDeviceCDC::TQV_LibUsbDeviceCDC(int loggerNo, uint16_t vid, uint16_t pid, const std::string& serialNumber)
    : TQV_LibUsbDevice(loggerNo, vid, pid, serialNumber) {
  Log(FLoggerNo, "TQV_LibUsbDeviceCDC.Create: " + IdText());
  int configuration = 0;
  int rc = libusb_get_configuration(FHandle, &configuration);
  // Configuration 1 is set only when the device reports another one; a failed query throws too.
  if (rc == 0 && configuration != 1) rc = libusb_set_configuration(FHandle, 1);
  if (rc != 0) {
    SetLastError(rc, "TQV_LibUsbDeviceCDC.Create: ");
    throw ELibUsb(rc, std::string("LibUsb: set configuration failed: ") + libusb_error_name(rc));
  }
  ClaimInterface(DataInterface);
  // Set only after a successful claim, so the destructor releases only what was claimed.
  FClaimed = true;
  // The OUT endpoint depends on the PID (0x02 when IsESPUsbPid accepts it, otherwise 0x03); the IN
  // endpoint is fixed.
  FOutEndpoint = IsESPUsbPid(pid) ? 0x02 : 0x03;
  Log(FLoggerNo, "LTQV_LibUsbDeviceCDC.Created: Serialnumber=" + serialNumber);
}

TQV_LibUsbDeviceCDC::~TQV_LibUsbDeviceCDC() {
  Log(FLoggerNo, "TQV_LibUsbDeviceCDC.Destroy QV_CDC " + IdText());
  if (FHandle) {
    Log(FLoggerNo, "LibUsb Destroy -> reset");
    // The instrument is reset before the interface is released; NOT_FOUND, a device already gone,
    // is not logged.
    const int rc = libusb_reset_device(FHandle);
    if (rc != 0 && rc != LIBUSB_ERROR_NOT_FOUND)
      LogError(FLoggerNo, std::string("TQV_LibUsbDeviceCDC.Destroy reset failed: ") + libusb_error_name(rc));
    if (FClaimed) ReleaseInterface(DataInterface);
  }
}

bool TQV_LibUsbDeviceCDC::Read(uint8_t* buffer, int n, uint32_t& got) {
  int transferred = 0;
  // The time-out grows with n: with the default values, GetReadTimeout(64) = 64 x 0 + 1 = 1 ms.
  const int rc = libusb_bulk_transfer(FHandle, InEndpoint, buffer, n, &transferred,
                                      static_cast<unsigned>(GetReadTimeout(n)));
  // A read that only waited is recorded without a log line and still succeeds with whatever
  // arrived; any other error reports 0 bytes, even when some moved.
  if (rc == LIBUSB_ERROR_TIMEOUT) {
    SetLastErrorQuiet(rc);
  } else {
    SetLastError(rc, "LibUsbDeviceCDC.READ: ");
  }
  const bool ok = rc == 0 || rc == LIBUSB_ERROR_TIMEOUT;
  got = ok ? static_cast<uint32_t>(transferred) : 0;
  return ok;
}

bool TQV_LibUsbDeviceCDC::Write(const uint8_t* buffer, int n, uint32_t& written) {
  int transferred = 0;
  // With the default values, 64 bytes get 64 x 20 + 0 = 1280 ms.
  const int rc = libusb_bulk_transfer(FHandle, FOutEndpoint, const_cast<uint8_t*>(buffer), n, &transferred,
                                      static_cast<unsigned>(GetWriteTimeout(n)));
  // Unlike Read, a time-out here is logged, yet it still returns true with the part written.
  SetLastError(rc, "LibUsbDeviceCDC.WRITE: ");
  const bool ok = rc == 0 || rc == LIBUSB_ERROR_TIMEOUT;
  written = ok ? static_cast<uint32_t>(transferred) : 0;
  return ok;
}

}  // namespace qv

namespace qv {

// ===== HID ======================================================================================

TQV_LibUsbDeviceHID::TQV_LibUsbDeviceHID(int loggerNo, uint16_t vid, uint16_t pid, const std::string& serialNumber,
                                         unsigned transferTimeoutMs)
    : TQV_LibUsbDevice(loggerNo, vid, pid, serialNumber), FTransferTimeoutMs(transferTimeoutMs) {
  // The context is kept for event handling, and the transfer is allocated and filled once, then
  // reused by every hid_read.
  FContext = LibUsbContext();
  ClaimInterface(HidInterface);
  FClaimed = true;
  FTransfer = libusb_alloc_transfer(0);
  if (!FTransfer) {
    // The destructor does not run when the constructor throws, so the claimed interface is
    // released here.
    ReleaseInterface(HidInterface);
    throw ELibUsb(LIBUSB_ERROR_NO_MEM, "LibUsb: libusb_alloc_transfer failed");
  }
  libusb_fill_interrupt_transfer(FTransfer, FHandle, InEndpoint, FBuffer, sizeof FBuffer, &ReadCallback, this,
                                 FTransferTimeoutMs);
}

TQV_LibUsbDeviceHID::~TQV_LibUsbDeviceHID() {
  Log(FLoggerNo, "LibUsb Destroy QV_HID " + IdText());
  try {
    // The callback writes into this object, so a transfer in flight is cancelled and its end
    // awaited before anything is freed.
    if (FInFlight) {
      libusb_cancel_transfer(FTransfer);
      AwaitTransfer();
    }
    // A transfer that never completed still belongs to libusb: freeing it would let a late
    // completion write into freed memory.
    if (FTransfer && !FStuck) libusb_free_transfer(FTransfer);
    FTransfer = nullptr;
    if (FClaimed) ReleaseInterface(HidInterface);
  } catch (const std::exception& e) {
    LogError(FLoggerNo, std::string("LibUsb Destroy QV_HID Exception (") + typeid(e).name() + "): " + e.what());
  }
}

void TQV_LibUsbDeviceHID::ReadCallback(libusb_transfer* transfer) {
  // user_data is the object passed to libusb_fill_interrupt_transfer in the constructor.
  static_cast<TQV_LibUsbDeviceHID*>(transfer->user_data)->Completed(transfer);
}

void TQV_LibUsbDeviceHID::Completed(libusb_transfer* transfer) {
  const int n = transfer->actual_length;
  bool failed = true;
  switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
      // Bytes are appended, so unread bytes from an earlier transfer stay in front.
      FReceived.append(reinterpret_cast<const char*>(transfer->buffer), static_cast<size_t>(std::max(n, 0)));
      SetLastError(0, "");
      failed = false;
      break;
    case LIBUSB_TRANSFER_OVERFLOW: {
      const std::string got(reinterpret_cast<const char*>(transfer->buffer), static_cast<size_t>(std::max(n, 0)));
      FReceived += got;
      LogError(FLoggerNo, "read_callback TRANSFER_OVERFLOW received(" + std::to_string(n) + ")=" + ByteStringToHex(got));
      // An overflow keeps the partial bytes and counts as success when at least one arrived.
      failed = n <= 0;
      SetLastError(LIBUSB_ERROR_OVERFLOW, "read_callback(LIBUSB_TRANSFER_OVERFLOW): ");
      break;
    }
    case LIBUSB_TRANSFER_ERROR:
      SetLastError(LIBUSB_ERROR_IO, "read_callback(LIBUSB_TRANSFER_ERROR): ");
      break;
    case LIBUSB_TRANSFER_TIMED_OUT:
      SetLastError(LIBUSB_ERROR_TIMEOUT, "read_callback(LIBUSB_TRANSFER_TIMED_OUT): ");
      break;
    case LIBUSB_TRANSFER_CANCELLED:
      SetLastError(LIBUSB_ERROR_IO, "read_callback(LIBUSB_TRANSFER_CANCELLED): ");
      break;
    case LIBUSB_TRANSFER_NO_DEVICE:
      SetLastError(LIBUSB_ERROR_NO_DEVICE, "read_callback(LIBUSB_TRANSFER_NO_DEVICE): ");
      break;
    default:
      SetLastError(LIBUSB_ERROR_IO,
                   "read_callback(unknown transfer code: " + std::to_string(static_cast<int>(transfer->status)) + "): ");
      break;
  }
  FInFlight = false;
  // A non-zero FCompleted makes libusb_handle_events_timeout_completed return instead of waiting.
  FCompleted = 1;
  // Published last: the reader looks at FReceived and the error only after seeing a flag.
  (failed ? FFailed : FFinished).store(true, std::memory_order_release);
}

int TQV_LibUsbDeviceHID::HandOut(std::string& data, int count) {
  // A negative count hands out nothing. Example: 64 bytes held and count 20 give 20 bytes; the
  // other 44 stay for the next call.
  const size_t n = std::min(FReceived.size(), static_cast<size_t>(std::max(count, 0)));
  data.assign(FReceived, 0, n);
  FReceived.erase(0, n);
  return static_cast<int>(n);
}

bool TQV_LibUsbDeviceHID::AwaitTransfer() {
  using Clock = std::chrono::steady_clock;
  // The transfer ends by its own time-out; the bounds only guard against a libusb that never
  // calls back (then it is cancelled, and at last given up on).
  auto deadline = Clock::now() + std::chrono::milliseconds(FTransferTimeoutMs + 2000);
  bool cancelled = false;
  while (!FFinished.load(std::memory_order_acquire) && !FFailed.load(std::memory_order_acquire)) {
    // An abort cancelled the transfer: its end is due at once, not after the transfer's time-out.
    if (FAborted && !cancelled) {
      cancelled = true;
      deadline = std::min(deadline, Clock::now() + std::chrono::milliseconds(2000));
    }
    if (Clock::now() > deadline) {
      if (cancelled) {
        LogError(FLoggerNo, "hid_read: transfer never completed");
        FStuck = true;
        return false;
      }
      libusb_cancel_transfer(FTransfer);
      cancelled = true;
      deadline = Clock::now() + std::chrono::milliseconds(2000);
    }
    timeval tv{0, 100000};
    const int rc = libusb_handle_events_timeout_completed(FContext, &tv, &FCompleted);
    if (rc == 0) continue;
    // These results are treated as transient, so events are handled again.
    if (rc == LIBUSB_ERROR_INTERRUPTED || rc == LIBUSB_ERROR_OVERFLOW || rc == LIBUSB_ERROR_BUSY) {
      Log(FLoggerNo, "libusb_handle_events: ignore error=" + std::to_string(rc));
      continue;
    }
    LogError(FLoggerNo, "libusb_handle_events: FLastError=" + std::to_string(rc));
    // The transfer still belongs to libusb: it is cancelled and its end awaited, never left
    // behind in flight.
    if (!cancelled) libusb_cancel_transfer(FTransfer);
    // Later errors do not cancel again; the loop ends only on a flag or when the deadline passes
    // after the cancel.
    cancelled = true;
  }
  return true;
}

int TQV_LibUsbDeviceHID::hid_read(std::string& data, int count) {
  data.clear();
  if (count <= 0) return 0;
  // Enough buffered bytes are served without a transfer; a smaller remainder stays in front of
  // what the next transfer appends.
  if (FReceived.size() >= static_cast<size_t>(count)) return HandOut(data, count);
  {
    std::lock_guard lock(FSubmitLock);
    // Abort sets FAborted before taking this lock. So either this check sees it, or Abort sees
    // FInFlight and cancels the transfer submitted here; the error is set directly, without a log
    // line.
    if (FAborted) {
      {
        std::lock_guard error(FErrorLock);
        FLastError = LIBUSB_ERROR_INTERRUPTED;
        FLastErrorText = libusb_error_name(LIBUSB_ERROR_INTERRUPTED);
      }
      return LIBUSB_ERROR_INTERRUPTED;
    }
    // Cleared before the submit, because the callback may run on another thread as soon as libusb
    // accepts the transfer.
    FFinished = false;
    FFailed = false;
    FCompleted = 0;
    FInFlight = true;
    ++FSubmits;
    const int rc = libusb_submit_transfer(FTransfer);
    if (rc < 0) {
      FInFlight = false;
      SetLastError(rc, "libusb_submit_transfer: ");
      return rc;
    }
  }
  if (!AwaitTransfer()) return LIBUSB_ERROR_IO;
  if (FFailed.load(std::memory_order_acquire)) {
    const int last = GetLastError();
    LogError(FLoggerNo, "hid_read.TransferCanceled: FLastError=" + std::to_string(last));
    // The error the callback recorded is returned; a non-negative value, written by another
    // transfer in between, becomes an I/O error.
    return last < 0 ? last : LIBUSB_ERROR_IO;
  }
  return HandOut(data, count);
}

void TQV_LibUsbDeviceHID::Abort() {
  // FAborted is never cleared, so each later hid_read returns LIBUSB_ERROR_INTERRUPTED without
  // submitting.
  FAborted = true;
  std::lock_guard lock(FSubmitLock);
  if (FInFlight) libusb_cancel_transfer(FTransfer);
}

bool TQV_LibUsbDeviceHID::Read(std::string& report, int n, int& bytesRead) {
  Log(FLoggerNo, "LibUsbDeviceHID.Read BytesToRead=" + std::to_string(n));
  // The report ID byte counts in bytesRead. Example with n = 129: a transfer of 64 bytes makes 65,
  // a second of 64 makes 129 and the loop ends.
  report.assign(1, '\0');
  bytesRead = 1;
  bool result = true;
  std::string chunk;
  while (true) {
    const int k = hid_read(chunk, n - bytesRead);
    Log(FLoggerNo, "LibUsbDeviceHID.Read hid_read liefert anz=" + std::to_string(k));
    if (k > 0) {
      report += chunk;
      bytesRead += k;
      if (bytesRead >= n) {
        SetLastErrorQuiet(0);
        break;
      }
      continue;
    }
    if (k < 0) SetLastError(k, "LibUsbDeviceHID.READ: ");
    // With nothing beyond the ID byte the report is emptied; bytes already read are kept with a
    // true result when the read timed out or gave 0 bytes.
    if (bytesRead == 1) {
      report.clear();
      bytesRead = 0;
    }
    result = k == 0 || k == LIBUSB_ERROR_TIMEOUT;
    break;
  }
  if (IsLogOpen(FLoggerNo)) Log(FLoggerNo, "LibUsbDeviceHID.Read liefert: " + ByteStringToHex(report));
  return result;
}

bool TQV_LibUsbDeviceHID::Write(const std::string& report, int n, int& bytesWritten) {
  bytesWritten = 0;
  if (report.empty() || n <= 0) return false;
  n = std::min(n, static_cast<int>(report.size()));
  const auto id = static_cast<uint8_t>(report[0]);
  // An ID of 0 is not sent; only the bytes behind it form the data.
  std::string data = id == 0 ? report.substr(1, static_cast<size_t>(n - 1)) : report.substr(0, static_cast<size_t>(n));
  // 0x21 is a class request to the interface from host to device, 9 is SET_REPORT, and the high
  // byte 2 of wValue selects an output report with this ID.
  const int rc = libusb_control_transfer(FHandle, 0x21, 9, static_cast<uint16_t>(0x0200 + id), HidInterface,
                                         reinterpret_cast<unsigned char*>(data.data()), static_cast<uint16_t>(data.size()),
                                         FTransferTimeoutMs);
  if (rc <= 0) {
    SetLastError(rc == 0 ? LIBUSB_ERROR_IO : rc, "libusb_control_transfer: ");
    return false;
  }
  // The stripped ID byte is counted back: a 129-byte report with ID 0 sends 128 bytes, and a full
  // transfer reports 129.
  bytesWritten = rc + (id == 0 ? 1 : 0);
  SetLastErrorQuiet(0);
  return true;
}

}  // namespace qv
