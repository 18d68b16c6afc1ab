#include "rigs/UsbTestBed.h"

#include "TestSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

namespace qv::test {

namespace {

void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}

bool IsEspId(uint16_t vid, uint16_t pid) { return (vid == 0x16D0 && pid == 0x0612) || (vid == 0x303A && pid == 0x4001); }

std::string ToHex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

}  // namespace

void TUsbBulk::Send(std::string bytes) {
  {
    std::lock_guard lock(FLock);
    FIn.emplace_back(std::move(bytes), false);
  }
  // Held while the test bed fills waiting reads, so that it cannot go away meanwhile.
  std::lock_guard notifyLock(FNotifyLock);
  if (FNotify) FNotify();
}

void TUsbBulk::SendStall() {
  {
    std::lock_guard lock(FLock);
    FIn.emplace_back(std::string(), true);
  }
  std::lock_guard notifyLock(FNotifyLock);
  if (FNotify) FNotify();
}

void TUsbBulk::Drop() {
  std::lock_guard lock(FLock);
  FIn.clear();
}

size_t TUsbBulk::Queued() {
  std::lock_guard lock(FLock);
  return FIn.size();
}

bool TUsbBulk::Take(std::string& out, size_t n, bool& stall) {
  std::lock_guard lock(FLock);
  if (FIn.empty()) return false;
  auto& [first, stalls] = FIn.front();
  stall = stalls;
  out = first.substr(0, n);
  first.erase(0, out.size());
  if (first.empty()) FIn.pop_front();
  return true;
}

void TUsbBulk::SetNotify(std::function<void()> notify) {
  std::lock_guard notifyLock(FNotifyLock);
  FNotify = std::move(notify);
}

std::string UsbDescriptors(const TUsbInstrument& in) {
  std::string device = Bytes({18, 1, 0x00, 0x02, in.Hid ? 0 : 2, 0, 0, 64});
  Put16(device, in.VID);
  Put16(device, in.PID);
  Put16(device, 0x0100);
  device += Bytes({in.Manufacturer.empty() ? 0 : 1, in.Product.empty() ? 0 : 2, in.Serial.empty() ? 0 : 3, 1});

  std::string body;
  if (in.Hid) {
    body += Bytes({9, 4, 0, 0, 2, 3, 0, 0, 0});               // interface 0, HID
    body += Bytes({9, 0x21, 0x11, 0x01, 0, 1, 0x22, 34, 0});  // HID descriptor
    body += Bytes({7, 5, 0x81, 3, 64, 0, 1});                 // interrupt IN
    body += Bytes({7, 5, 0x01, 3, 64, 0, 1});                 // interrupt OUT
  } else {
    body += Bytes({9, 4, 0, 0, 1, 2, 2, 1, 0});  // communication interface
    body += Bytes({7, 5, 0x83, 3, 16, 0, 16});
    body += Bytes({9, 4, 1, 0, 2, 0x0A, 0, 0, 0});  // data interface
    body += Bytes({7, 5, 0x82, 2, 64, 0, 0});
    body += Bytes({7, 5, IsEspId(in.VID, in.PID) ? 0x02 : 0x03, 2, 64, 0, 0});
  }
  std::string config = Bytes({9, 2});
  Put16(config, static_cast<uint16_t>(9 + body.size()));
  config += Bytes({in.Hid ? 1 : 2, 1, 0, 0x80, 50});
  return device + config + body;
}

// The usbfs side of one emulated instrument, run by umockdev's worker thread.
class TUsbDeviceHandler {
 public:
  explicit TUsbDeviceHandler(const TUsbInstrument& instrument)
      : FInstrument(instrument), FDriverBound(instrument.KernelDriver) {
    if (FInstrument.Bulk) FInstrument.Bulk->SetNotify([this] { FillPending(); });
  }
  ~TUsbDeviceHandler() {
    if (FInstrument.Bulk && !FUnplugged) FInstrument.Bulk->SetNotify(nullptr);
    // After the worker's last use (it holds FLock for every look at the queues).
    std::lock_guard lock(FLock);
    for (auto* c : FHeld) g_object_unref(c);
    for (auto& u : FDone) g_object_unref(u.Urb);
    for (auto& p : FPending) {
      g_object_unref(p.Buffer);
      g_object_unref(p.Urb);
    }
  }

  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<TUsbDeviceHandler*>(self)->Handle(client);
  }
  static void OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    static_cast<TUsbDeviceHandler*>(self)->Forget(client);
  }

  std::vector<std::string> Requests() {
    std::lock_guard lock(FLock);
    return FRequests;
  }

  // The USB stack stops answering: every later request of a handle waits for ever.
  void Freeze() { FFrozen = true; }

  // The cable is pulled: waiting transfers end as usbfs ends them at a disconnect, and every
  // later request of a handle still open finds no device. The instrument may be plugged in
  // again under a new handler, which then gets its transfers.
  void Unplug() {
    if (FInstrument.Bulk) FInstrument.Bulk->SetNotify(nullptr);
    std::lock_guard lock(FLock);
    FUnplugged = true;
    for (auto& p : FPending) {
      auto* urb = reinterpret_cast<usbdevfs_urb*>(p.Urb->data);
      urb->actual_length = 0;
      urb->status = -ESHUTDOWN;
      g_object_unref(p.Buffer);
      FDone.push_back({p.Client, p.Urb});
    }
    FPending.clear();
    FWake.notify_all();
  }

 private:
  struct TUrb {
    UMockdevIoctlClient* Client;
    UMockdevIoctlData* Urb;  // owned reference
  };
  // A bulk URB that waits: IN for the instrument's next transfer, OUT that never completes.
  struct TPending {
    UMockdevIoctlClient* Client;
    UMockdevIoctlData* Urb;     // owned reference
    UMockdevIoctlData* Buffer;  // owned reference
    uint64_t UserPtr;           // the URB's address in the client, as DISCARDURB names it
    bool In;
  };

  static uint64_t PointerArg(UMockdevIoctlData* arg) {
    uint64_t v = 0;
    std::memcpy(&v, arg->data, std::min<size_t>(sizeof v, arg->data_len));
    return v;
  }

  // Under FLock: completes waiting IN URBs with the instrument's queued transfers.
  void FillPendingLocked() {
    for (auto it = FPending.begin(); it != FPending.end();) {
      if (!it->In) {
        ++it;
        continue;
      }
      auto* urb = reinterpret_cast<usbdevfs_urb*>(it->Urb->data);
      std::string chunk;
      bool stall = false;
      if (!FInstrument.Bulk->Take(chunk, static_cast<size_t>(urb->buffer_length), stall)) break;
      std::memcpy(it->Buffer->data, chunk.data(), chunk.size());
      urb->actual_length = static_cast<int>(chunk.size());
      urb->status = stall ? -EPIPE : 0;
      g_object_unref(it->Buffer);
      FDone.push_back({it->Client, it->Urb});
      it = FPending.erase(it);
    }
    FWake.notify_all();
  }
  void FillPending() {
    std::lock_guard lock(FLock);
    FillPendingLocked();
  }

  void Note(std::string text) {
    std::lock_guard lock(FLock);
    FRequests.push_back(std::move(text));
  }

  uint32_t ArgValue(UMockdevIoctlData* arg) {
    GError* error = nullptr;
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), &error);
    uint32_t v = 0;
    if (d) {
      std::memcpy(&v, d->data, sizeof v);
      g_object_unref(d);
    } else {
      g_clear_error(&error);
    }
    return v;
  }

  gboolean Handle(UMockdevIoctlClient* client) {
    if (FFrozen) {
      std::lock_guard lock(FLock);
      FHeld.push_back(client);
      g_object_ref(client);
      return TRUE;
    }
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* error = nullptr;
    if (FUnplugged && request != USBDEVFS_REAPURB && request != USBDEVFS_REAPURBNDELAY) {
      umockdev_ioctl_client_complete(client, -1, ENODEV);
      return TRUE;
    }
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), &error);
        if (!d) break;
        const uint32_t caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
        std::memcpy(d->data, &caps, sizeof caps);
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(d);
        return TRUE;
      }
      case USBDEVFS_CLAIMINTERFACE: {
        Note("CLAIMINTERFACE " + std::to_string(ArgValue(arg)));
        const bool busy = FInstrument.ClaimBusy && (!FInstrument.KernelDriver || FDriverBound);
        umockdev_ioctl_client_complete(client, busy ? -1 : 0, busy ? EBUSY : 0);
        return TRUE;
      }
      case USBDEVFS_IOCTL: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), &error);
        if (!d) break;
        const auto* io = reinterpret_cast<const usbdevfs_ioctl*>(d->data);
        const bool disconnect = io->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT) && FDriverBound;
        if (disconnect) {
          Note("DISCONNECT " + std::to_string(io->ifno));
          FDriverBound = false;
        }
        g_object_unref(d);
        umockdev_ioctl_client_complete(client, disconnect ? 0 : -1, disconnect ? 0 : ENODATA);
        return TRUE;
      }
      case USBDEVFS_RELEASEINTERFACE:
        Note("RELEASEINTERFACE " + std::to_string(ArgValue(arg)));
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      case USBDEVFS_SETCONFIGURATION:
        Note("SETCONFIGURATION " + std::to_string(ArgValue(arg)));
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      case USBDEVFS_RESET:
        Note("RESET");
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      case USBDEVFS_GETDRIVER: {
        if (!FDriverBound) {
          umockdev_ioctl_client_complete(client, -1, ENODATA);
          return TRUE;
        }
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), &error);
        if (!d) break;
        auto* gd = reinterpret_cast<usbdevfs_getdriver*>(d->data);
        std::snprintf(gd->driver, sizeof gd->driver, "cdc_acm");
        g_object_unref(d);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_SUBMITURB:
        return Submit(client, arg);
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY:
        return Reap(client, arg);
      case USBDEVFS_DISCARDURB:
        return Discard(client, arg);
      default:
        Note("unhandled ioctl " + std::to_string(request));
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }
    if (error) g_clear_error(&error);
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return TRUE;
  }

  gboolean Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    // The URB's address in the client, as DISCARDURB will name it (resolving replaces it).
    const uint64_t userPtr = PointerArg(arg);
    GError* error = nullptr;
    UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
    if (!urbData) {
      g_clear_error(&error);
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return TRUE;
    }
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    // A HID instrument's interrupt IN endpoint is served like a bulk IN endpoint.
    const bool bulk = (urb->type == USBDEVFS_URB_TYPE_BULK || urb->type == USBDEVFS_URB_TYPE_INTERRUPT) &&
                      FInstrument.Bulk;
    if (!bulk && (urb->type != USBDEVFS_URB_TYPE_CONTROL || urb->buffer_length < 8)) {
      Note("URB type " + std::to_string(urb->type) + " endpoint " + std::to_string(urb->endpoint));
      g_object_unref(urbData);
      umockdev_ioctl_client_complete(client, -1, EINVAL);
      return TRUE;
    }
    if (bulk) return SubmitBulk(client, userPtr, urbData);
    UMockdevIoctlData* buffer = ResolveBuffer(client, urbData);
    if (!buffer) return TRUE;
    Control(*urb, buffer->data);
    g_object_unref(buffer);
    {
      std::lock_guard lock(FLock);
      FDone.push_back({client, urbData});
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
  }

  // The URB's data buffer; null (the URB released, the ioctl failed) when it cannot be read.
  static UMockdevIoctlData* ResolveBuffer(UMockdevIoctlClient* client, UMockdevIoctlData* urbData) {
    GError* error = nullptr;
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
                                                            static_cast<gsize>(urb->buffer_length), &error);
    if (!buffer) {
      g_clear_error(&error);
      g_object_unref(urbData);
      umockdev_ioctl_client_complete(client, -1, EFAULT);
    }
    return buffer;
  }

  gboolean SubmitBulk(UMockdevIoctlClient* client, uint64_t userPtr, UMockdevIoctlData* urbData) {
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    const bool in = (urb->endpoint & 0x80) != 0;
    UMockdevIoctlData* buffer = ResolveBuffer(client, urbData);
    if (!buffer) return TRUE;
    if (in) {
      FInstrument.Bulk->CountInSubmit();
      std::lock_guard lock(FLock);
      // Pulled between the check on entry and here: nothing would ever complete it.
      if (FUnplugged) {
        g_object_unref(buffer);
        g_object_unref(urbData);
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
      }
      FPending.push_back({client, urbData, buffer, userPtr, true});
      FillPendingLocked();
    } else {
      const std::string bytes(reinterpret_cast<const char*>(buffer->data), static_cast<size_t>(urb->buffer_length));
      // Without the lock: the instrument may answer (and so fill IN URBs) at once.
      const int taken = FInstrument.Bulk->OnOut(bytes);
      std::lock_guard lock(FLock);
      if (taken < 0) {
        FPending.push_back({client, urbData, buffer, userPtr, false});
      } else {
        urb->actual_length = std::min(taken, urb->buffer_length);
        urb->status = 0;
        g_object_unref(buffer);
        FDone.push_back({client, urbData});
        FWake.notify_all();
      }
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
  }

  gboolean Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    const uint64_t userPtr = PointerArg(arg);

    std::lock_guard lock(FLock);
    for (auto it = FPending.begin(); it != FPending.end(); ++it) {
      if (it->Client != client || it->UserPtr != userPtr) continue;
      auto* urb = reinterpret_cast<usbdevfs_urb*>(it->Urb->data);
      urb->actual_length = 0;
      urb->status = -ENOENT;
      g_object_unref(it->Buffer);
      FDone.push_back({it->Client, it->Urb});
      FPending.erase(it);
      FWake.notify_all();
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return TRUE;
  }

  // A control transfer: the setup packet, then the data stage in the same buffer.
  void Control(usbdevfs_urb& urb, uint8_t* data) {
    const uint8_t requestType = data[0], request = data[1];
    const uint16_t value = static_cast<uint16_t>(data[2] | (data[3] << 8));
    const uint16_t length = static_cast<uint16_t>(data[6] | (data[7] << 8));
    urb.actual_length = 0;
    urb.status = 0;
    if (requestType == 0x80 && request == 6 && (value >> 8) == 3) {  // GET_DESCRIPTOR string
      if (FInstrument.StallStrings) {
        urb.status = -EPIPE;
        return;
      }
      const uint8_t index = value & 0xFF;
      std::string d;
      if (index == 0) {
        d = Bytes({4, 3, 0x09, 0x04});
      } else {
        const std::string& text = index == 1 ? FInstrument.Manufacturer
                                  : index == 2 ? FInstrument.Product
                                               : FInstrument.Serial;
        d = Bytes({static_cast<int>(2 + 2 * text.size()), 3});
        for (char c : text) d += std::string{c, '\0'};
      }
      const size_t n = std::min<size_t>({d.size(), length, static_cast<size_t>(urb.buffer_length - 8)});
      std::memcpy(data + 8, d.data(), n);
      urb.actual_length = static_cast<int>(n);
      return;
    }
    if (requestType == 0x21 && request == 9 && FInstrument.Bulk) {  // HID SET_REPORT
      const size_t n = std::min<size_t>(length, static_cast<size_t>(urb.buffer_length - 8));
      const int taken = FInstrument.Bulk->OnSetReport(value, std::string(reinterpret_cast<const char*>(data + 8), n));
      if (taken < 0)
        urb.status = -EPIPE;
      else
        urb.actual_length = std::min(taken, static_cast<int>(n));
      return;
    }
    Note("control " + std::to_string(requestType) + "/" + std::to_string(request));
    urb.status = -EPIPE;
  }

  gboolean Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    TUrb done{nullptr, nullptr};
    {
      std::unique_lock lock(FLock);
      auto take = [&] {
        for (auto it = FDone.begin(); it != FDone.end(); ++it)
          if (it->Client == client) {
            done = *it;
            FDone.erase(it);
            return true;
          }
        return false;
      };
      // The device node is a socket and so always writable: libusb would ask again at once
      // while a transfer waits. Holding the answer a few ms keeps an idle read cheap.
      const bool waiting = std::any_of(FPending.begin(), FPending.end(),
                                       [client](const TPending& p) { return p.Client == client; });
      if (!take() && waiting) FWake.wait_for(lock, std::chrono::milliseconds(5), take);
    }
    if (!done.Urb) {
      umockdev_ioctl_client_complete(client, -1, EAGAIN);
      return TRUE;
    }
    GError* error = nullptr;
    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
    if (!slot) {
      g_clear_error(&error);
      g_object_unref(done.Urb);
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return TRUE;
    }
    umockdev_ioctl_data_set_ptr(slot, 0, done.Urb);
    umockdev_ioctl_client_complete(client, 0, 0);
    g_object_unref(slot);
    g_object_unref(done.Urb);
    return TRUE;
  }

  void Forget(UMockdevIoctlClient* client) {
    std::lock_guard lock(FLock);
    for (auto it = FPending.begin(); it != FPending.end();) {
      if (it->Client == client) {
        g_object_unref(it->Buffer);
        g_object_unref(it->Urb);
        it = FPending.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = FDone.begin(); it != FDone.end();) {
      if (it->Client == client) {
        g_object_unref(it->Urb);
        it = FDone.erase(it);
      } else {
        ++it;
      }
    }
  }

  const TUsbInstrument FInstrument;
  std::atomic<bool> FUnplugged{false};
  std::atomic<bool> FFrozen{false};
  std::vector<UMockdevIoctlClient*> FHeld;  // FLock: requests never answered (owned references)
  bool FDriverBound;  // worker thread only
  std::mutex FLock;
  std::condition_variable FWake;  // a URB completed
  std::deque<TUrb> FDone;  // completed, not reaped yet
  std::deque<TPending> FPending;  // FLock
  std::vector<std::string> FRequests;
};

struct TUsbTestBed::TImpl {
  UMockdevTestbed* Bed = nullptr;
  std::mutex Lock;
  int NextDevNum = 2;
  struct TDevice {
    std::string DevNode;  // "/dev/bus/usb/001/00N"
    UMockdevIoctlBase* Base = nullptr;
    std::unique_ptr<TUsbDeviceHandler> Handler;
  };
  std::map<std::string, TDevice> Devices;  // by sysfs path
  // Unplugged while a handle may still be open: the handler answers that handle on.
  std::vector<TDevice> Unplugged;

  void Release(TDevice& device) {
    if (!device.Base) return;
    umockdev_testbed_detach_ioctl(Bed, device.DevNode.c_str(), nullptr);
    g_object_unref(device.Base);
    device.Base = nullptr;
  }

  void RemoveLocked(const std::string& syspath, bool unplug = false) {
    auto it = Devices.find(syspath);
    if (it == Devices.end()) return;
    if (unplug && it->second.Handler) it->second.Handler->Unplug();
    // The uevent tells libusb's hotplug monitor; the device goes from its list at once.
    umockdev_testbed_uevent(Bed, syspath.c_str(), "remove");
    umockdev_testbed_remove_device(Bed, syspath.c_str());
    if (unplug)
      Unplugged.push_back(std::move(it->second));
    else
      Release(it->second);
    Devices.erase(it);
  }
};

bool TUsbTestBed::Available() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload && std::strstr(preload, "libumockdev-preload") != nullptr;
}

TUsbTestBed& TUsbTestBed::Instance() {
  // Made once and kept to the end of the process: the library's libusb context refers to it.
  static TUsbTestBed* bed = [] {
    auto* made = new TUsbTestBed;
    // umockdev removes its directory in /tmp when the bed goes, which this one never does: the
    // process that made it removes it at its exit (a forked child leaves it to its parent).
    static const std::string root = made->RootDir();
    static const pid_t maker = ::getpid();
    std::atexit([] {
      std::error_code ec;
      if (::getpid() == maker) std::filesystem::remove_all(root, ec);
    });
    return made;
  }();
  return *bed;
}

TUsbTestBed::TUsbTestBed() : FImpl(std::make_unique<TImpl>()) {
  FImpl->Bed = umockdev_testbed_new();
  // An unprivileged child must be able to reach the emulated /sys and /dev.
  // The preload connects to the default ioctl socket even for nodes without a handler.
  gchar* root = umockdev_testbed_get_root_dir(FImpl->Bed);
  ::chmod(root, 0755);
  ::chmod((std::string(root) + "/ioctl/_default").c_str(), 0777);
  g_free(root);
  // The preload looks libc's recvmsg up on its first call. Without this, that first call is made
  // by libusb's event thread when a test removes its instrument just before unloading the
  // library: the look-up then waits for the loader's lock, which the unload holds while it waits
  // for that thread to end. Called once here, the look-up is done while nobody holds that lock.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) == 0) {
    char byte = 0;
    iovec piece{&byte, 1};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    (void)::recvmsg(fds[0], &message, MSG_DONTWAIT);
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

TUsbTestBed::~TUsbTestBed() {
  RemoveAll();
  g_object_unref(FImpl->Bed);
}

std::string TUsbTestBed::RootDir() const {
  gchar* root = umockdev_testbed_get_root_dir(FImpl->Bed);
  std::string s = root;
  g_free(root);
  return s;
}

std::string TUsbTestBed::Add(const TUsbInstrument& in) {
  std::lock_guard lock(FImpl->Lock);
  const int devnum = FImpl->NextDevNum++;
  const int port = devnum - 1;
  char node[32];
  std::snprintf(node, sizeof node, "bus/usb/001/%03d", devnum);
  const std::string syspath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(port);
  std::string text = "P: /devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(port) + "\n";
  text += std::string("N: ") + node + "\n";
  text += std::string("E: DEVNAME=/dev/") + node + "\n";
  text += "E: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nE: DRIVER=usb\n";
  char num[64];
  std::snprintf(num, sizeof num, "E: BUSNUM=001\nE: DEVNUM=%03d\n", devnum);
  text += num;
  text += "A: busnum=1\nA: devnum=" + std::to_string(devnum) + "\n";
  text += "A: bConfigurationValue=" + (in.Configuration ? std::to_string(in.Configuration) : std::string()) + "\n";
  text += "A: speed=12\n";
  text += "H: descriptors=" + ToHex(UsbDescriptors(in)) + "\n";
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(FImpl->Bed, text.c_str(), &error)) {
    std::fprintf(stderr, "umockdev: %s\n", error ? error->message : "add failed");
    g_clear_error(&error);
    return {};
  }
  TImpl::TDevice device;
  device.DevNode = std::string("/dev/") + node;
  // Only root may open a denied node (root passes any permission check); everybody else may.
  ::chmod((RootDir() + device.DevNode).c_str(), in.Denied ? 0600 : 0666);
  if (!in.Denied) {
    device.Handler = std::make_unique<TUsbDeviceHandler>(in);
    device.Base = umockdev_ioctl_base_new();
    g_signal_connect(device.Base, "handle-ioctl", G_CALLBACK(TUsbDeviceHandler::OnIoctl), device.Handler.get());
    g_signal_connect(device.Base, "client-vanished", G_CALLBACK(TUsbDeviceHandler::OnVanished),
                     device.Handler.get());
    if (!umockdev_testbed_attach_ioctl(FImpl->Bed, device.DevNode.c_str(), device.Base, &error)) {
      std::fprintf(stderr, "umockdev: %s\n", error ? error->message : "attach failed");
      g_clear_error(&error);
    }
    // Connecting to the socket needs write permission: an unprivileged child opens it too.
    ::chmod((RootDir() + "/ioctl" + device.DevNode).c_str(), 0777);
  }
  FImpl->Devices.emplace(syspath, std::move(device));
  return syspath;
}

void TUsbTestBed::Remove(const std::string& syspath) {
  std::lock_guard lock(FImpl->Lock);
  // As the kernel does for a device that goes: a handle still open (a library not yet unloaded)
  // gets its transfers ended and every later request refused, never a request left unanswered.
  FImpl->RemoveLocked(syspath, true);
}

void TUsbTestBed::Unplug(const std::string& syspath) {
  std::lock_guard lock(FImpl->Lock);
  FImpl->RemoveLocked(syspath, true);
}

void TUsbTestBed::Freeze(const std::string& syspath) {
  std::lock_guard lock(FImpl->Lock);
  auto it = FImpl->Devices.find(syspath);
  if (it != FImpl->Devices.end() && it->second.Handler) it->second.Handler->Freeze();
}

void TUsbTestBed::RemoveAll() {
  std::lock_guard lock(FImpl->Lock);
  while (!FImpl->Devices.empty()) FImpl->RemoveLocked(FImpl->Devices.begin()->first);
  for (auto& d : FImpl->Unplugged) FImpl->Release(d);
  FImpl->Unplugged.clear();
}

std::vector<std::string> TUsbTestBed::Requests(const std::string& syspath) {
  std::lock_guard lock(FImpl->Lock);
  auto it = FImpl->Devices.find(syspath);
  return it == FImpl->Devices.end() || !it->second.Handler ? std::vector<std::string>{}
                                                             : it->second.Handler->Requests();
}

void RunUnderTestBedPreload() {
  if (TUsbTestBed::Available()) return;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t start = 0; start < all.size();) {
    const size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end - start));
    start = end == std::string::npos ? all.size() : end + 1;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* old = std::getenv("LD_PRELOAD");
  const std::string preload = std::string(old && *old ? std::string(old) + ":" : "") + "libumockdev-preload.so.0";
  ::setenv("LD_PRELOAD", preload.c_str(), 1);
  ::execv("/proc/self/exe", argv.data());
  std::perror("execv");
  std::_Exit(1);
}

std::string RunAsUnprivilegedChild(const std::function<std::string()>& check) {
  // The child of a threaded process inherits every lock as it stood at the fork, and one that a
  // thread of GLib, umockdev or libusb held then is never released in it. Such a child would
  // wait forever: its alarm ends it (a check takes a second or two even under emulation), and
  // the check runs again in a new child. A check that fails, or a child that dies otherwise,
  // is reported at once.
  constexpr unsigned kChildSeconds = 120;
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    const TChildResult child = RunForked([&](std::string& failure) {
      ::alarm(kChildSeconds);
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
        failure = "cannot drop root";
      else
        failure = check();
      return failure.empty() ? 0 : 1;
    });
    if (child.Signal == SIGALRM && attempt < kAttempts) {
      std::fprintf(stderr, "unprivileged child stuck for %u s, trying again\n", kChildSeconds);
      continue;
    }
    if (child.Signal == SIGALRM) return "child stuck in every attempt";
    if (child.ExitCode < 0) return "child ended abnormally";
    if (child.ExitCode != 0 && child.Output.empty()) return "child failed";
    return child.ExitCode == 0 ? std::string() : child.Output;
  }
}

}  // namespace qv::test

// ThreadSanitizer cannot see the synchronisation inside the uninstrumented GLib, umockdev, udev
// and libusb libraries (their threads hand data over through their own primitives). The
// handlers run in umockdev's worker thread, called by GLib through libffi, where the unwinding
// of that thread's stack stops: libffi stands for GLib there.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\n"
         "race:libffi.so\n"
         "race:libgobject-2.0.so\n"
         "race:libgio-2.0.so\n"
         "race:libumockdev.so\n"
         "race:libudev.so\n"
         "race:libusb-1.0.so\n";
}
