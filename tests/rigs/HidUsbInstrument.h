// A HID instrument (ColdFire generation) on the USB test bed. Its data go out as 128-byte
// reports, each as two 64-byte interrupt transfers: byte 0 the payload length plus 8, the
// payload from byte 1, and in the last report of a payload the write and read pointers
// (big-endian) in bytes 119 to 126; the read pointer counts the payload bytes sent. A payload
// of more than 118 bytes continues in further reports without a new length byte. Commands
// come as SET_REPORT records: a length byte, the command, zero bytes to 128. The version
// command 0x01 is answered with a version frame; with streaming on, a measurement frame goes
// out every interval until the stop command 0x85 0x60. Unplugged, it sends nothing until the
// host asks again (the version command, or the restart 0x85 0x72 + second).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rigs/LanEmulator.h"
#include "rigs/UsbTestBed.h"

namespace qv::test {

class THidUsbInstrument : public TUsbBulk {
 public:
  static constexpr size_t kReport = 128;  // on the wire: the report ID is not sent
  static constexpr const char* kVersion = "VERSION QV HID 3.1";

  explicit THidUsbInstrument(int intervalMs = 10) : FInterval(intervalMs) {}
  ~THidUsbInstrument() override { Stop(); }

  // With streaming on, measurements flow from the version command to the stop command.
  void Start(bool streaming = true) {
    FStreaming = streaming;
    FStop = false;
    FThread = std::thread([this] { Run(); });
  }
  void Stop() {
    {
      std::lock_guard lock(FLock);
      FStop = true;
    }
    FWake.notify_all();
    if (FThread.joinable()) FThread.join();
  }

  // The cable is pulled: what was in flight is lost and the stream holds. A payload being sent
  // goes whole or not at all: half a report left behind would shift every later one.
  void Unplug() {
    {
      std::lock_guard lock(FLock);
      FRunning = false;
    }
    std::lock_guard send(FSendLock);
    Drop();
  }

  // ----- what goes out ------------------------------------------------------------------------
  // The reports of one payload, with a length byte of payload + 8 unless length is given.
  void SendPayload(const std::string& payload, int length = -1) {
    std::lock_guard lock(FSendLock);
    SendPayloadLocked(payload, length);
  }
  // One raw 128-byte report (two transfers).
  void SendReport(const std::string& report) {
    std::lock_guard lock(FSendLock);
    Send(report.substr(0, 64));
    Send(report.substr(64));
  }
  // Moves the read pointer on without sending (a lost report).
  void SkipCounter(uint32_t n) { FReadPointer += n; }
  // A measurement frame with one channel.
  static std::string Measurement(uint32_t n) {
    std::string data("\x09\x00", 2);
    data += std::string("\x01\x00\x00", 3);
    data.push_back(static_cast<char>((n >> 24) & 0xFF));
    data.push_back(static_cast<char>((n >> 16) & 0xFF));
    data.push_back(static_cast<char>((n >> 8) & 0xFF));
    data.push_back(static_cast<char>(n & 0xFF));
    return rig::CfFrame(data);
  }

  // ----- what came in ------------------------------------------------------------------------
  // Every SET_REPORT record as it came (value 0x0200 for report ID 0 is checked on the way).
  std::vector<std::string> Records() {
    std::lock_guard lock(FLock);
    return FRecords;
  }
  std::vector<std::string> Commands() {
    std::lock_guard lock(FLock);
    return FCommands;
  }
  bool HasCommand(const std::string& cmd) {
    std::lock_guard lock(FLock);
    for (const auto& c : FCommands)
      if (c == cmd) return true;
    return false;
  }
  uint32_t WrongValues() const { return FWrongValues.load(); }
  uint32_t MeasurementsSent() const { return FSent.load(); }
  // Waits (at most timeoutMs) until pred holds; pred runs under the instrument's lock.
  template <class Pred>
  bool WaitFor(Pred pred, int timeoutMs = 10000) {
    std::unique_lock lock(FLock);
    return FWake.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(*this); });
  }
  // For WaitFor's predicates.
  size_t CommandCountUnlocked() const { return FCommands.size(); }
  bool StreamingUnlocked() const { return FRunning; }

  int OnOut(const std::string& bytes) override { return static_cast<int>(bytes.size()); }

  int OnSetReport(uint16_t value, const std::string& data) override {
    if (FStallWrites) return -1;
    if (value != 0x0200) ++FWrongValues;
    bool version = false;
    bool start = false;
    {
      std::lock_guard lock(FLock);
      FRecords.push_back(data);
      if (!data.empty()) {
        const size_t n = static_cast<uint8_t>(data[0]);
        const std::string cmd = data.substr(1, n);
        FCommands.push_back(cmd);
        if (cmd == std::string(1, '\x01')) {
          version = start = true;
        } else if (cmd == std::string("\x85\x60", 2)) {
          FRunning = false;
        } else if (cmd.size() == 3 && cmd.compare(0, 2, "\x85\x72") == 0) {
          start = true;
        }
      }
    }
    FWake.notify_all();
    // The version answer goes out before the first measurement.
    if (version && !FMute) SendPayload(rig::CfFrame(std::string("\x70\x01", 2) + kVersion));
    if (start) {
      {
        std::lock_guard lock(FLock);
        FRunning = FStreaming.load();
      }
      FWake.notify_all();
    }
    return static_cast<int>(data.size());
  }

  std::atomic<bool> FStallWrites{false};
  std::atomic<bool> FMute{false};  // answers no command

 private:
  void SendPayloadLocked(const std::string& payload, int length) {
    const size_t len = length >= 0 ? static_cast<size_t>(length) : payload.size() + 8;
    FReadPointer += static_cast<uint32_t>(payload.size());
    std::string stream = std::string(1, static_cast<char>(len & 0xFF)) + payload;
    std::vector<std::string> reports;
    // The first report brings the length byte and 126 payload bytes; while the host still
    // wants more (it reads until it holds the length), 127 more each.
    size_t at = 0;
    do {
      std::string r = stream.substr(std::min(at, stream.size()), 127);
      r.resize(kReport, '\0');
      reports.push_back(r);
      at += 127;
    } while (len > 126 && at < len);
    std::string& last = reports.back();
    const uint32_t write = FReadPointer + 0x100;
    for (int i = 0; i < 4; ++i) {
      last[119 + i] = static_cast<char>((write >> (24 - 8 * i)) & 0xFF);
      last[123 + i] = static_cast<char>((FReadPointer >> (24 - 8 * i)) & 0xFF);
    }
    for (const auto& r : reports) {
      Send(r.substr(0, 64));
      Send(r.substr(64));
    }
  }

  void Run() {
    std::unique_lock lock(FLock);
    while (!FStop) {
      FWake.wait_for(lock, std::chrono::milliseconds(FInterval), [this] { return FStop.load(); });
      if (FStop) break;
      if (!FRunning) continue;
      const uint32_t n = ++FSent;
      lock.unlock();
      SendPayload(Measurement(n));
      lock.lock();
    }
  }

  const int FInterval;
  std::atomic<bool> FStreaming{true};
  std::atomic<uint32_t> FWrongValues{0};
  std::atomic<uint32_t> FSent{0};
  std::mutex FSendLock;  // reports of one payload stay together; before the bed's locks
  std::atomic<uint32_t> FReadPointer{0x10000 - 4};  // wraps the 16-bit counter early on
  std::mutex FLock;
  std::condition_variable FWake;
  std::atomic<bool> FStop{false};
  bool FRunning = false;               // FLock
  std::vector<std::string> FRecords;   // FLock
  std::vector<std::string> FCommands;  // FLock
  std::thread FThread;
};

}  // namespace qv::test
