// libusb-1.0 for the USB transports and the enumeration: one context for the whole process and
// the exception that carries a libusb error code.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

struct libusb_context;
struct libusb_device_handle;
struct libusb_transfer;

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

// The last libusb result of a device object and the time-out rules of its transfers
// (n bytes take n x multiplier + constant ms).
class TQV_LibUsbBase {
 public:
  explicit TQV_LibUsbBase(int loggerNo) : FLoggerNo(loggerNo) {}
  virtual ~TQV_LibUsbBase() = default;
  TQV_LibUsbBase(const TQV_LibUsbBase&) = delete;
  TQV_LibUsbBase& operator=(const TQV_LibUsbBase&) = delete;

  // The last error as a positive number, 0 when none.
  int GetLastErrorCode() const {
    const int e = GetLastError();
    return e < 0 ? -e : 0;
  }
  int GetLastError() const {
    std::lock_guard lock(FErrorLock);
    return FLastError;
  }
  std::string GetLastErrorText() const {
    std::lock_guard lock(FErrorLock);
    return FLastErrorText;
  }
  // A negative code keeps libusb's name of it as the text and logs context + name.
  void SetLastError(int code, const std::string& context);
  int GetReadTimeout(int n) const { return n * ReadTimeoutMultiplier + ReadTimeoutConstant; }
  int GetWriteTimeout(int n) const { return n * WriteTimeoutMultiplier + WriteTimeoutConstant; }

  // Set by the reader thread's owner (a change of the instrument's kind) while a transfer on
  // the reader thread reads them.
  std::atomic<int32_t> ReadTimeoutMultiplier{0};
  std::atomic<int32_t> ReadTimeoutConstant{1};
  std::atomic<int32_t> WriteTimeoutMultiplier{20};
  std::atomic<int32_t> WriteTimeoutConstant{0};

 protected:
  // The code with an empty text, without a log line.
  void SetLastErrorQuiet(int code);

  const int FLoggerNo;
  // In tools mode a CDC read and a write may run at once on two application threads, each
  // setting the last error: under FErrorLock (a leaf). Then the error read after a failure may
  // be that of the other transfer, when it ended in between.
  mutable std::mutex FErrorLock;
  int FLastError = 0;          // FErrorLock
  std::string FLastErrorText;  // FErrorLock
};

// The one attached device with the vendor ID, product ID and exact serial number, opened.
// The constructor throws ELibUsb when none or more than one matches or opening fails.
class TQV_LibUsbDevice : public TQV_LibUsbBase {
 public:
  TQV_LibUsbDevice(int loggerNo, uint16_t vid, uint16_t pid, const std::string& serialNumber);
  ~TQV_LibUsbDevice() override;

  uint16_t GetVID() const { return FVID; }
  uint16_t GetPID() const { return FPID; }
  const std::string& GetSerialNumber() const { return FSerialNumber; }
  // Resets the instrument's USB connection; throws ELibUsb on failure.
  void ResetDevice();

 protected:
  // Claims the interface, detaching a kernel driver that holds it; throws ELibUsb.
  void ClaimInterface(int number);
  void ReleaseInterface(int number);
  std::string IdText() const;

  libusb_device_handle* FHandle = nullptr;
  const uint16_t FVID;
  const uint16_t FPID;
  const std::string FSerialNumber;
};

// The byte pipe a USB reader thread reads and writes: a CDC instrument's two bulk endpoints.
class TQV_UsbPipe {
 public:
  virtual ~TQV_UsbPipe() = default;
  // One transfer each. A time-out is a success (got/written hold what moved, usually 0).
  virtual bool Read(uint8_t* buffer, int n, uint32_t& got) = 0;
  virtual bool Write(const uint8_t* buffer, int n, uint32_t& written) = 0;
  // The last error as a positive number (0 none) and its text.
  virtual int PipeErrorCode() const = 0;
  virtual std::string PipeErrorText() const = 0;
  virtual void SetPipeTimeouts(int32_t readMul, int32_t readConst, int32_t writeMul, int32_t writeConst) = 0;
  // Resets the instrument's USB connection; throws on failure.
  virtual void ResetPipe() = 0;
};

// The data interface of a CDC instrument and its two bulk endpoints.
class TQV_LibUsbDeviceCDC : public TQV_LibUsbDevice, public TQV_UsbPipe {
 public:
  static constexpr int DataInterface = 1;
  static constexpr uint8_t InEndpoint = 0x82;

  TQV_LibUsbDeviceCDC(int loggerNo, uint16_t vid, uint16_t pid, const std::string& serialNumber);
  // Resets the instrument, releases the interface and closes.
  ~TQV_LibUsbDeviceCDC() override;

  bool Read(uint8_t* buffer, int n, uint32_t& got) override;
  bool Write(const uint8_t* buffer, int n, uint32_t& written) override;
  int PipeErrorCode() const override { return GetLastErrorCode(); }
  std::string PipeErrorText() const override { return GetLastErrorText(); }
  void SetPipeTimeouts(int32_t readMul, int32_t readConst, int32_t writeMul, int32_t writeConst) override {
    ReadTimeoutMultiplier = readMul;
    ReadTimeoutConstant = readConst;
    WriteTimeoutMultiplier = writeMul;
    WriteTimeoutConstant = writeConst;
  }
  void ResetPipe() override { ResetDevice(); }
  uint8_t OutEndpoint() const { return FOutEndpoint; }

 private:
  uint8_t FOutEndpoint = 0x03;
  bool FClaimed = false;
};

// A HID instrument: reports come in over the interrupt IN endpoint through one asynchronous
// transfer of 64 bytes, reports go out as SET_REPORT control transfers. One thread at a time
// reads and writes; Abort() may come from any thread.
class TQV_LibUsbDeviceHID : public TQV_LibUsbDevice {
 public:
  static constexpr int HidInterface = 0;
  static constexpr uint8_t InEndpoint = 0x81;
  static constexpr int ReportLength = 129;  // the report ID byte and 128 data bytes
  static constexpr unsigned DefaultTransferTimeoutMs = 1000;

  TQV_LibUsbDeviceHID(int loggerNo, uint16_t vid, uint16_t pid, const std::string& serialNumber,
                      unsigned transferTimeoutMs = DefaultTransferTimeoutMs);
  // A transfer still in flight is cancelled and its completion awaited before it is freed.
  ~TQV_LibUsbDeviceHID() override;

  int GetInputReportLength() const { return ReportLength; }
  int GetOutputReportLength() const { return ReportLength; }
  // report := 0x00 (the report ID) + the bytes read, n in all. A time-out before the first byte
  // is a success with nothing read.
  bool Read(std::string& report, int n, int& bytesRead);
  // report[0] is the report ID; for ID 0 only the bytes behind it go out (and it counts).
  bool Write(const std::string& report, int n, int& bytesWritten);
  // At most count received bytes, or a negative libusb error (-7: nothing within the transfer's
  // time-out). No transfer is in flight when it returns.
  int hid_read(std::string& data, int count);
  // Thread-safe: ends a read that waits now, and every later one, at once.
  void Abort();
  // Interrupt transfers submitted so far.
  uint64_t Submits() const { return FSubmits.load(); }

 private:
  static void ReadCallback(libusb_transfer* transfer);
  void Completed(libusb_transfer* transfer);
  // Handles events until the callback of the transfer in flight ran; false when it never came.
  bool AwaitTransfer();
  int HandOut(std::string& data, int count);

  const unsigned FTransferTimeoutMs;
  libusb_context* FContext = nullptr;
  libusb_transfer* FTransfer = nullptr;
  bool FClaimed = false;
  unsigned char FBuffer[64] = {};
  // Written by the callback, which may run on any thread that handles the shared context's
  // events; read after the flags below are seen set.
  std::string FReceived;
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FFailed{false};
  int FCompleted = 0;  // libusb's own completion word for handle_events_timeout_completed
  std::mutex FSubmitLock;  // leaf; Abort against a submit
  std::atomic<bool> FInFlight{false};
  std::atomic<bool> FAborted{false};
  bool FStuck = false;  // a transfer that never completed: never freed
  std::atomic<uint64_t> FSubmits{0};
};

}  // namespace qv
