// A device for tests of everything built on TQV_BaseDevice: settable kind, peer type and
// DirectWrite, bytes pushed into its receive or tools ring, a log of the commands written to
// it, writes that fail on request or wait inside, and a steady clock the test moves by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/CircularBuffer.h"
#include "devices/QV_BaseDevice.h"

namespace qv::test {

class TTestDevice : public TQV_BaseDevice {
 public:
  explicit TTestDevice(TQV_DeviceKind kind = TQV_DeviceKind::QV_CDC, TQV_PeerType peer = TQV_PeerType::ESP,
                       bool directWrite = true, int loggerNo = 0, int sourceId = 0, TQV_Event* event = nullptr)
      : TQV_BaseDevice(loggerNo, sourceId, event, true, kind) {
    StorePeerType(peer);
    SetDirectWrite(directWrite);
    SetTickSource([this] { return Clock.load(); });
  }
  ~TTestDevice() override { CloseDevice(); }

  // ----- what the test controls --------------------------------------------------------------
  std::atomic<uint64_t> Clock{1000000};
  void Advance(uint64_t ms) { Clock += ms; }
  void SetPeer(TQV_PeerType p) { StorePeerType(p); }
  void SetKind(TQV_DeviceKind k) { SetDeviceKind(k); }
  void SetDirect(bool on) { SetDirectWrite(on); }
  void SetOpened(bool on) { SetPortIsOpened(on); }
  void SetTools(bool on) { SetToolsMode(on); }
  bool Push(std::string_view bytes) { return ReceiveBuffer().WriteString(bytes); }
  bool PushTools(std::string_view bytes) { return ToolsBuffer().WriteString(bytes); }
  // Writes fail with QV_WriteError and this text while set.
  std::atomic<bool> FailWrites{false};
  // When set, a write runs it in place of its own work and returns its result (the transport's
  // error handling of a write, and whatever runs beside it meanwhile).
  std::function<bool(TTestDevice&)> OnWrite;
  // Runs once, right after the next clearing of the device's error (what another thread sets
  // just after the fetch took an error).
  std::function<void(TTestDevice&)> OnErrorCleared;
  // Runs inside CheckDeviceClosed, that is when a read found the ring empty.
  std::function<void(TTestDevice&)> OnEmptyRing;
  std::atomic<int> EmptyChecks{0};
  // Runs inside DeviceWrite (a write that takes its time); a ClosePort meanwhile is counted.
  std::function<void(TTestDevice&)> DuringWrite;
  // When set, a held command that the lost connection kept from going out is named with the loss
  // (as a USB device does) rather than by the fetch; it receives the command.
  std::function<void(const std::string&)> NamesUnsentWithTheLoss;
  bool NoteHeldUnsent(const std::string& command) override {
    if (!NamesUnsentWithTheLoss) return false;
    NamesUnsentWithTheLoss(command);
    return true;
  }
  // Shared, so that a test still reads it once the source freed the device.
  std::shared_ptr<std::atomic<int>> ClosesDuringWrite = std::make_shared<std::atomic<int>>(0);

  // Waits (at most ms) until an Interrupt moved the generation past `since`; true when one did.
  bool WaitInterruptAfter(uint64_t since, uint32_t ms) {
    std::unique_lock<std::mutex> lock(FInterruptLock);
    return FInterrupted.wait_for(lock, std::chrono::milliseconds(ms), [&] { return InterruptGeneration() != since; });
  }
  void Interrupt() override {
    TQV_BaseDevice::Interrupt();
    { std::lock_guard<std::mutex> lock(FInterruptLock); }
    FInterrupted.notify_all();
  }

  std::vector<std::string> Written() const {
    std::lock_guard<std::mutex> lock(FWrittenLock);
    return FWritten;
  }
  size_t WrittenCount() const {
    std::lock_guard<std::mutex> lock(FWrittenLock);
    return FWritten.size();
  }

  // ----- the transport -----------------------------------------------------------------------
  bool CheckDeviceClosed() override {
    ++EmptyChecks;
    if (OnEmptyRing) OnEmptyRing(*this);
    return GetLastError() != QV_No_Err;
  }
  bool OpenPort(std::string& errText) override {
    errText.clear();
    SetPortIsOpened(true);
    return true;
  }
  bool ClosePort() override {
    if (FWriting > 0) ++*ClosesDuringWrite;
    SetPortIsOpened(false);
    return true;
  }
  bool DeviceWrite(const std::string& command) override {
    if (OnWrite) return OnWrite(*this);
    if (FailWrites) {
      SetLastError(QV_WriteError, "test write failed");
      return false;
    }
    if (DuringWrite) {
      ++FWriting;
      DuringWrite(*this);
      --FWriting;
    }
    {
      std::lock_guard<std::mutex> lock(FWrittenLock);
      FWritten.push_back(command);
    }
    SetLastCommand(command);
    return true;
  }

 protected:
  void ErrorCleared() override {
    if (!OnErrorCleared) return;
    const auto once = std::move(OnErrorCleared);
    OnErrorCleared = nullptr;
    once(*this);
  }

 private:
  std::atomic<int> FWriting{0};
  std::mutex FInterruptLock;
  std::condition_variable FInterrupted;
  mutable std::mutex FWrittenLock;
  std::vector<std::string> FWritten;
};

}  // namespace qv::test
