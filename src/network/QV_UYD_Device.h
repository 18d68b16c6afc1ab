// The device of a UYD network instrument ("UYD:/<IPv4>"). The system does not talk to the
// instrument itself: the network-instrument library does, through one library handle per
// device. Opening connects and starts the measurement job; commands become configuration
// changes; each report fetch takes one data record. No thread of its own and no receive ring
// traffic. DirectWrite stays clear, so commands wait in the report device's list and go out
// from the report loop.
//
// Threads. OpenPort and ClosePort run on an application thread under the source's fetch
// lock; GetData and DeviceWrite on the fetching thread. FLibLock keeps the handle and its text
// buffer to one call at a time all the same (taken before the base's error lock and logger
// locks, never inside them). ReportHeader and LibLastError are atomic; PingReply is under
// FLibLock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "devices/QV_BaseDevice.h"
#include "network/UYD_Library.h"

namespace qv {

class TQV_UYDDevice : public TQV_BaseDevice {
 public:
  // One ping of ip within timeoutMs; the reply line into reply.
  using TPingFunction = std::function<bool(const std::string& ip, uint32_t timeoutMs, std::string& reply)>;
  using TSleeper = std::function<void(uint32_t ms)>;

  // Raises EUYDLibException when the network-instrument library cannot be loaded.
  TQV_UYDDevice(int loggerNo, int sourceId, TQV_Event* receiveEvent, bool resetEventWhenEmpty, std::string ip,
                bool libLog);
  ~TQV_UYDDevice() override;

  std::string ToString() const override;
  bool CheckDeviceClosed() override { return false; }
  bool ClosePort() override;
  bool OpenPort(std::string& errText) override;
  bool DeviceWrite(const std::string& command) override;

  // One data record; QV_No_Err when one was delivered. Never raises.
  TQV_ErrorCode GetData(TUYDDataRecord& record);
  // One ping of 1500 ms; only an IPv4 address text is pinged.
  bool CheckIP(const std::string& ip);
  // Stores the outcome of a library call on the device.
  void SetError(uint8_t status);

  uint16_t GetReportHeader() const { return FReportHeader.load(); }
  const std::string& IPAddress() const { return FIPAddress; }
  uint32_t GetLibLastError() const { return FLibLastError.load(); }
  uint64_t GetGUIID() const { return FGUIID; }
  std::string GetPingReply() const;
  std::string GetIPAddress() override { return FIPAddress; }

  // For tests: the ping and the waits of the opening.
  void SetPing(TPingFunction ping) { FPing = std::move(ping); }
  void SetSleeper(TSleeper sleeper) { FSleeper = std::move(sleeper); }

 private:
  void SetErrorLocked(uint8_t status);
  std::string Label() const { return "TQV_UYDDevice"; }

  std::atomic<uint16_t> FReportHeader{0xFF00};
  const std::string FIPAddress;
  std::atomic<uint32_t> FLibLastError{0};
  std::string FPingReply;  // FLibLock
  std::unique_ptr<TUYDLib> FLib;
  uint64_t FGUIID = 0;
  TPingFunction FPing;
  TSleeper FSleeper;
  mutable std::recursive_mutex FLibLock;
};

}  // namespace qv
