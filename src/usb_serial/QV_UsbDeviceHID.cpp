// The HID half of the USB device: opening and closing the libusb HID device, reading one
// report with its length byte, trailer and running counter, cutting commands into records,
// and the HID thread's lifetime.
#include <algorithm>

#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "usb_serial/QV_UsbDevice.h"

namespace qv {

namespace {
uint32_t BE32(const std::string& s, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8) | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3]));
}
constexpr const char* kDuplicate = "################### duplicated string #####################";
}  // namespace

std::shared_ptr<THIDThread> TQV_UsbDevice::GetHIDThread() const {
  std::lock_guard lock(FThreadRefLock);
  return FHIDThread;
}

std::shared_ptr<TQV_LibUsbDeviceHID> TQV_UsbDevice::GetHIDDevice() const {
  std::lock_guard lock(FThreadRefLock);
  return FHIDDevice;
}

int32_t TQV_UsbDevice::GetHIDRecordLength() const { return std::max(FHIDOutputReportLength.load() - 1, 1); }

bool TQV_UsbDevice::HIDOpen() {
  try {
    auto device =
        std::make_shared<TQV_LibUsbDeviceHID>(LoggerNo(), FVID, FPID, FSerialNumber, FHIDTransferTimeoutMs);
    try {
      device->ResetDevice();
      Log(LoggerNo(), "LibUsb QV_HID device reset");
    } catch (const std::exception& e) {
      LogException(LoggerNo(), "LibUsb QV_HID device reset", e);
      throw;
    }
    FHIDInputReportLength = device->GetInputReportLength();
    FHIDOutputReportLength = device->GetOutputReportLength();
    {
      std::lock_guard lock(FHIDReadLock);
      FHIDData.assign(static_cast<size_t>(FHIDInputReportLength.load()), '\0');
      FHIDLastDump.clear();
    }
    FHIDCounter = 0xFFFF;
    {
      std::lock_guard lock(FThreadRefLock);
      FHIDDevice = std::move(device);
    }
    ClearError();
    return true;
  } catch (const std::exception& e) {
    SetOSError(6, "Error open QV device \"" + GetDisplayName() + "\": " + e.what());
    if (!FHIDOpenErrorLogged.exchange(true)) LogError(LoggerNo(), "### " + GetLastErrorText() + " ###");
    return false;
  }
}

bool TQV_UsbDevice::HIDClose() {
  std::shared_ptr<TQV_LibUsbDeviceHID> device;
  {
    std::lock_guard lock(FThreadRefLock);
    device = std::move(FHIDDevice);
  }
  if (device) {
    // A read still running ends at once; the last reference frees the device after it.
    device->Abort();
    device.reset();
    Log(LoggerNo(), "HID Device closed " + GetDisplayName());
  }
  std::lock_guard lock(FHIDReadLock);
  FHIDData.clear();
  return true;
}

void TQV_UsbDevice::HIDOpenThread() {
  if (auto thread = GetHIDThread()) {
    if (!thread->Finished()) {
      thread->Resume();
      return;
    }
    HIDCloseThread();
  }
  auto thread = std::make_shared<THIDThread>(
      LoggerNo(), ReceiveBuffer(), [this](std::string& data) { return HIDReadReport(data); },
      [this](const std::string& record) { return HIDWriteReport(record); }, GetHIDRecordLength(),
      [this] { return GetLowLevelLog(); });
  if (!thread->Start()) return;
  std::lock_guard lock(FThreadRefLock);
  FHIDThread = std::move(thread);
}

void TQV_UsbDevice::HIDCloseThread() {
  std::shared_ptr<THIDThread> thread;
  {
    std::lock_guard lock(FThreadRefLock);
    thread = std::move(FHIDThread);
  }
  if (!thread) return;
  Log(LoggerNo(), "UsbDevice.HIDCloseThread");
  thread->Terminate();
  // A read that waits for the instrument would hold the end up to the transfer's time-out.
  if (const auto device = GetHIDDevice()) device->Abort();
  for (int i = 0; i < 10 && !thread->WaitFinished(100); ++i) {
  }
  Log(LoggerNo(), "UsbDevice.HIDCloseThread: HIDThread.Free");
  // Ended or not after the steps: joined here, so that nothing uses the device after HIDClose.
  thread->Join();
}

bool TQV_UsbDevice::HIDReadOneReport(int& bytesRead) {
  bytesRead = 0;
  const auto device = GetHIDDevice();
  if (!device) return false;
  const int n = FHIDInputReportLength;
  const bool ok = device->Read(FHIDData, n, bytesRead);
  if (!ok && !FClosing) {
    const int code = device->GetLastErrorCode();
    // One error in one step: a fetch taking it between two steps would report the read failure
    // and lose that the instrument is gone.
    if (code == 4 || code == 1) {
      LogError(LoggerNo(), "### HIDReadOneReport: Read failed: (" + std::to_string(code) + ") ###");
      SetDeviceNotConnected();
    } else {
      SetOSError(static_cast<uint32_t>(code), "HIDReadOneReport: Read failed");
      LogError(LoggerNo(), "### " + GetLastErrorText() + " ###");
    }
    LogError(LoggerNo(), "### BytesToRead=" + std::to_string(n) + ", BytesRead=" + std::to_string(bytesRead) + " ###");
  }
  return ok;
}

bool TQV_UsbDevice::HIDReadCheckDuplicate(int& bytesRead) {
  if (!HIDReadOneReport(bytesRead)) return false;
  // The dump only serves the low-level log: built only while that is on.
  if (bytesRead > 0 && !GetToolsMode() && GetLowLevelLog()) {
    const std::string& r = FHIDData;
    const size_t n = r.size();
    std::string dump = std::to_string(n) + ": " + ByteStringToHex(r.substr(0, 2)) + " ";
    const size_t payloadEnd = n > 10 ? n - 9 : std::min<size_t>(n, 2);
    if (payloadEnd > 2) {
      dump += ByteStringToHex(r.substr(2, std::min<size_t>(16, payloadEnd - 2)));
      if (payloadEnd - 2 > 32) dump += " ...... " + ByteStringToHex(r.substr(payloadEnd - 16, 16));
    }
    if (n > 10) dump += " " + ByteStringToHex(r.substr(n - 9, 4)) + " " + ByteStringToHex(r.substr(n - 5, 4)) + " " +
                        ByteStringToHex(r.substr(n - 1, 1));
    if (dump == FHIDLastDump) Log(LoggerNo(), kDuplicate);
    FHIDLastDump = std::move(dump);
  }
  return true;
}

bool TQV_UsbDevice::HIDReadReport(std::string& data) {
  std::lock_guard lock(FHIDReadLock);
  data.clear();
  int got = 0;
  if (!HIDReadCheckDuplicate(got)) return false;
  if (got == 0) {
    if (GetLowLevelLog())
      Log(LoggerNo(), "###################   HIDReadReport: 0 Bytes read   #####################");
    return false;
  }
  const int expected = FHIDInputReportLength;
  // A report cut short puts the trailer somewhere in the payload: its pointers mean nothing.
  if (got <= 8 || got < expected) {
    LogError(LoggerNo(), "################### unexpected byte count, expected=" + std::to_string(expected) +
                             ", got=" + IntToHex(FHIDCounter, 4) + " new=" + std::to_string(FHIDData.size()) +
                             " #####################");
    return false;
  }
  const size_t n = FHIDData.size();
  const auto length = static_cast<uint8_t>(FHIDData[1]);
  // The length counts the 8 trailer bytes: a smaller one describes no payload at all.
  if (length < 8) {
    LogError(LoggerNo(), "####   HIDReadReport: length byte " + std::to_string(length) + " below 8 -> report dropped");
    return true;
  }
  const size_t payload = length - 8u;
  if (length <= n - 3) {
    data.assign(FHIDData, 1, 1 + payload);
  } else {
    Log(LoggerNo(), "####   HIDReadReport: read more than one report usb_len=" + std::to_string(length) + "(0x" +
                        IntToHex(length, 2) + ")");
    data.assign(FHIDData, 1, n - 2);
    while (data.size() < length) {
      if (!HIDReadCheckDuplicate(got) || got == 0) {
        data.clear();
        return false;
      }
      if (FHIDData.size() < n) {
        LogError(LoggerNo(), "####   HIDReadReport: continuation report cut short (" + std::to_string(FHIDData.size()) + ")");
        data.clear();
        return false;
      }
      data.append(FHIDData, 1, n - 2);
    }
    // Exactly the payload the length byte announced: the continuation's padding and trailer
    // are no data.
    data.resize(1 + payload);
    if (IsLogOpen(LoggerNo())) Log(LoggerNo(), "#### counter cleared, data=" + ByteStringToHex(data));
  }
  const uint32_t writePointer = BE32(FHIDData, n - 9);
  const uint32_t readPointer = BE32(FHIDData, n - 5);
  const uint16_t previous = FHIDCounter;
  if (previous != 0xFFFF && static_cast<uint16_t>(readPointer - payload) != previous && GetLowLevelLog())
    Log(LoggerNo(), "################### unexpected counter! old=" + IntToHex(previous, 4) +
                        " neu=" + IntToHex(readPointer, 8) + " #####################");
  FHIDCounter = static_cast<uint16_t>(readPointer);
  if (GetLowLevelLog())
    Log(LoggerNo(), "####   HIDReadReport: Schreibzeiger/Lesezeiger: " + IntToHex(writePointer, 8) + " " +
                        IntToHex(readPointer, 8));
  data[0] = static_cast<char>(payload);
  WriteBinaryData(data.data() + 1, payload);
  // A HID instrument reports no buffer level: data after a reopen end the reconnect state, as
  // the level does for a CDC instrument. Left standing, the next unplug would be taken for a
  // failed reconnect, its data counted lost and its stream never restarted.
  if (payload > 0 && GetIsReconnected()) SetDeviceBufferAmount(0);
  return true;
}

bool TQV_UsbDevice::HIDWriteReport(const std::string& record) {
  const auto device = GetHIDDevice();
  const std::string report = std::string(1, '\0') + record;
  int written = 0;
  const bool ok = device && device->Write(report, static_cast<int>(report.size()), written);
  if (!ok || written < static_cast<int>(report.size())) {
    const int code = device ? device->GetLastErrorCode() : 4;
    SetOSError(static_cast<uint32_t>(code), "HIDWriteReport: Write(" + ByteStringToHex(record) + ")  failed");
    LogError(LoggerNo(), "### " + GetLastErrorText() + " ###");
    if (ok) LogError(LoggerNo(), "BytesToWrite=" + ByteStringToHex(record) + ", BytesWritten=" + std::to_string(written));
    return false;
  }
  if (GetLowLevelLog()) Log(LoggerNo(), "#### HIDWriteReport: --> " + ByteStringToHex(record));
  return true;
}

bool TQV_UsbDevice::HIDWrite(const std::string& command) {
  if (GetLowLevelLog()) Log(LoggerNo(), "#### HIDWrite: " + ByteStringToHex(command) + " ###");
  const size_t length = static_cast<size_t>(GetHIDRecordLength());
  const std::string records = THIDThread::MakeRecords(command, length);
  for (size_t at = 0; at < records.size(); at += length) {
    if (!HIDWriteReport(records.substr(at, length))) {
      LogError(LoggerNo(), "#### HIDWrite failed: " + ByteStringToHex(command) + " ###");
      return false;
    }
  }
  return true;
}

void TQV_UsbDevice::HIDReadDirect(std::string& data, uint32_t count) {
  data.clear();
  std::string report;
  while (count > 0) {
    // An empty payload ends the read too: the instrument has nothing more now.
    if (!HIDReadReport(report) || report.size() <= 1) break;
    const size_t take = std::min<size_t>(report.size() - 1, count);
    data.append(report, 1, take);
    count -= static_cast<uint32_t>(take);
  }
}

}  // namespace qv
