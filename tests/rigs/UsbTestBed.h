// Emulated USB instruments for tests that drive the real libusb: a umockdev test bed (the
// program runs with libumockdev-preload.so.0 in LD_PRELOAD) whose devices answer the usbfs
// ioctls that libusb sends. One test bed per process, made before anything touches libusb,
// since the library keeps its libusb context for the life of the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qv::test {

// The instrument's side of a CDC instrument's two bulk endpoints, or of a HID instrument's
// interrupt IN endpoint and its SET_REPORT control requests.
class TUsbBulk {
 public:
  virtual ~TUsbBulk() = default;
  // An OUT transfer arrived (on umockdev's worker thread): the count the instrument takes
  // (fewer than sent: a short write), or -1: the transfer never completes until the host
  // gives up on it.
  virtual int OnOut(const std::string& bytes) = 0;
  // A SET_REPORT request (HID) with its value and data: the count taken, or -1: a stall.
  virtual int OnSetReport(uint16_t /*value*/, const std::string& /*data*/) { return -1; }
  // Queues one IN transfer: a read never joins two of them.
  void Send(std::string bytes);
  // Queues an IN transfer that ends with a stall.
  void SendStall();
  // Drops the transfers not yet taken (they were in flight when the cable was pulled).
  void Drop();
  // Transfers queued and not yet taken by the host.
  size_t Queued();
  // For the test bed: the next transfer (at most n bytes of it; the rest stays first); stall
  // tells a transfer that ends with a stall.
  bool Take(std::string& out, size_t n, bool& stall);
  void SetNotify(std::function<void()> notify);
  // Bulk-IN transfers the host has asked for so far.
  uint64_t InSubmits() const { return FInSubmits.load(); }
  void CountInSubmit() { ++FInSubmits; }

 private:
  std::atomic<uint64_t> FInSubmits{0};
  std::mutex FNotifyLock;          // before the test bed's lock, before FLock
  std::function<void()> FNotify;  // FNotifyLock
  std::mutex FLock;
  std::deque<std::pair<std::string, bool>> FIn;  // FLock; bytes, stall
};

struct TUsbInstrument {
  uint16_t VID = 0x16D0;
  uint16_t PID = 0x0612;
  bool Hid = false;  // a HID interface with an interrupt IN endpoint; else CDC with two interfaces
  // Empty strings have descriptor index 0.
  std::string Serial;
  std::string Product = "QV Instrument";
  std::string Manufacturer = "QV";
  bool StallStrings = false;   // every string request stalls
  bool Denied = false;         // node of mode 0600 without ioctl handler: only root may open it
  uint8_t Configuration = 1;   // active configuration (0: unconfigured)
  std::shared_ptr<TUsbBulk> Bulk;  // bulk transfers of a CDC instrument; null: refused
  bool ClaimBusy = false;          // the data interface is claimed by another program
  bool KernelDriver = false;       // a kernel driver holds the interfaces (it can be detached)

  static TUsbInstrument Of(uint16_t vid, uint16_t pid, const std::string& serial, bool hid = false) {
    TUsbInstrument in;
    in.VID = vid;
    in.PID = pid;
    in.Serial = serial;
    in.Hid = hid;
    return in;
  }
};

class TUsbDeviceHandler;

class TUsbTestBed {
 public:
  // The one test bed of the process (created on the first call). False from Available() when
  // the program does not run under the umockdev preload.
  static TUsbTestBed& Instance();
  static bool Available();

  // Adds an instrument; returns its sysfs path. Bus 1, device numbers count up.
  std::string Add(const TUsbInstrument& instrument);
  // Takes it away: gone from libusb's device list at once; a handle still open is answered as
  // after a pulled cable.
  void Remove(const std::string& syspath);
  // Pulls its cable: gone from the list, and transfers of a handle still open end with
  // NO_DEVICE (the handle's requests are answered until RemoveAll).
  void Unplug(const std::string& syspath);
  // Its USB stack stops answering (a hung host controller): every later request of a handle,
  // a transfer's end included, waits for ever.
  void Freeze(const std::string& syspath);
  void RemoveAll();
  // Requests the handler of that instrument saw, as "SETCONFIGURATION 1" and the like.
  std::vector<std::string> Requests(const std::string& syspath);
  // The directory that stands for "/" (the device nodes lie below it).
  std::string RootDir() const;

  ~TUsbTestBed();
  TUsbTestBed(const TUsbTestBed&) = delete;
  TUsbTestBed& operator=(const TUsbTestBed&) = delete;

 private:
  TUsbTestBed();
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

// Starts the program again under the umockdev preload when it runs without it (for programs
// that ctest does not start, such as benchmarks: call it from a constructor function).
void RunUnderTestBedPreload();

// Runs check in a forked child as an unprivileged user (uid/gid 65534). check returns an
// empty text on success. The child takes no new thread; one stuck for two minutes is ended and
// the check run again.
std::string RunAsUnprivilegedChild(const std::function<std::string()>& check);

// The descriptors an instrument shows (device, then configuration with its interfaces).
std::string UsbDescriptors(const TUsbInstrument& instrument);

}  // namespace qv::test
