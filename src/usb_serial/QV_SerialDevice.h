// An instrument on a serial line. The enumeration makes one object per serial port as a
// template, never opened; a source opens its own copy made with CreateFromDevice.
//
// After opening, the first read finds out which generation answers (the peer check): a
// ColdFire instrument sends frames, which the report device reads byte by byte on the
// application's thread; an ESP instrument sends binary records, which the serial thread reads
// into the receive ring (ESPRead, in QV_SerialESPRead.cpp) while it also writes the queued
// commands. The device recovers from lost data, vanished ports and instrument resets.
//
// Threads. Without a serial thread the fetching thread reads and writes the port; with one,
// only the serial thread does, and the application's commands go through its queue. The port
// object is shared (FPortLock guards the pointer) so that a reader never polls a descriptor
// another thread has closed. The thread object is replaced only after it has ended
// (FThreadLock guards the pointer); the serial thread touches the device only while it runs.
// Recovery state is atomic: the serial thread writes it, CheckDeviceClosed on the fetching
// thread reads it. FRemainingData belongs to whoever reads the port (see above).
// Every pause and every port wait includes FWake, which ClosePort signals, so that closing
// never waits out a time-out.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/QV_BaseDevice.h"
#include "platform/SerialPort.h"
#include "platform/Thread.h"

namespace qv {

inline constexpr int32_t DefaultSerialBaud = 115200;

class TQV_SerialDevice;

// Reads an ESP instrument's records and writes the queued commands: the device's
// SendNextCommand and ESPRead, in turn, until told to terminate.
class TQV_SerialThread {
 public:
  explicit TQV_SerialThread(TQV_SerialDevice& device);
  // Terminates and joins.
  ~TQV_SerialThread();
  TQV_SerialThread(const TQV_SerialThread&) = delete;
  TQV_SerialThread& operator=(const TQV_SerialThread&) = delete;

  bool Start(std::string* error);
  void Terminate() { FTerminated = true; }
  bool Terminated() const { return FTerminated.load(); }
  // Execute has returned: the thread no longer touches the device.
  bool Ended() const { return FEnded.load(); }
  void Join() { FThread.Join(); }
  bool IsCurrentThread() const { return FThread.IsCurrentThread(); }

  // Entries are a length byte followed by the command.
  void AddCommand(const std::string& entry);
  void DeleteCommands();
  int32_t CommandCount() const;
  std::vector<std::string> Commands() const;
  void SendNextCommand();

 private:
  void Execute();

  TQV_SerialDevice& FDevice;
  const int FLoggerNo;
  mutable std::mutex FLock;
  std::deque<std::string> FCommands;  // FLock
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FEnded{false};
  TPlatformThread FThread;
};

class TQV_SerialDevice : public TQV_BaseDevice {
 public:
  TQV_SerialDevice(int loggerNo, int sourceId, TQV_Event* receiveEvent, bool resetEventWhenEmpty,
                   const std::string& portPath, int32_t baud = DefaultSerialBaud);
  // The source's own copy of an enumerated port, at the given baud rate.
  static std::unique_ptr<TQV_SerialDevice> CreateFromDevice(int loggerNo, int sourceId, TQV_Event* receiveEvent,
                                                            bool resetEventWhenEmpty, const TQV_SerialDevice& from,
                                                            int32_t baud);
  ~TQV_SerialDevice() override;

  // ----- overrides ---------------------------------------------------------------------------
  std::string ToString() const override;
  void SetReceivedSec(uint32_t value) override;
  bool CheckDeviceClosed() override;
  int32_t GetPendingCmdsCount() override;
  void SetBlockingIO(bool flag) override;
  void DeleteCommands() override;
  bool ClosePort() override;
  bool OpenPort(std::string& errText) override;
  void DeviceRead(std::string& data, uint8_t count) override;
  bool DeviceWrite(const std::string& command) override;
  bool IsSameDevice(const TQV_BaseDevice* other) const override;

  bool IsPortClosed() const { return FHandle.load() == -1; }
  int32_t GetBaud() const { return FBaud; }
  const std::string& GetDeviceName() const { return FDeviceName; }

  // ----- routines of the device and its thread -----------------------------------------------
  void SerialReadAnsi(std::string& data, uint8_t count);
  bool SerialWrite(const std::string& bytes);
  // cmd without the length byte, after it went out.
  void CommandWritten(const std::string& cmd);
  bool SendStopCmd();
  bool SerialOpen();
  bool CloseSerialPort();
  void ESPRead();
  void SetErrorDataTransferInterrupted();
  void ResetErrorDataTransferInterrupted();

  // ----- what the machine offers (tests replace parts) ---------------------------------------
  struct TEnvironment {
    std::string LockDir = DefaultSerialLockDir;
    // The serial ports that exist now; null: the enumeration's list.
    std::function<std::vector<std::string>()> PortList;
    // A pause that ends early when the device closes (returns then); null: a real one.
    std::function<void(uint32_t ms)> Pause;
    uint32_t BlockingReadTimeoutMs = 600;
    uint32_t WriteDeadlineMs = 1000;
    // Stands in for the line's reads (up to n bytes into the buffer, the count read); for
    // measuring the record assembly without a line. Null: the port.
    std::function<size_t(uint8_t* buffer, size_t n)> ReadSource;
  };
  // Before opening.
  void SetEnvironment(TEnvironment env) { FEnv = std::move(env); }

  // ----- state tests look at -----------------------------------------------------------------
  bool GetRecoverNeeded() const { return FRecoverNeeded.load(); }
  bool GetRecoverAfterReset() const { return FRecoverAfterReset.load(); }
  bool GetHardFeaturePending() const { return FHardFeaturePending.load(); }
  bool GetConnectedUsersPending() const { return FConnectedUsersPending.load(); }
  bool HasRunningThread() const;
  uint32_t GetPortReadTimeoutMs() const { return FPortReadTimeoutMs.load(); }
  // Reads asked of the port (not of the receive ring).
  uint64_t GetPortReadCount() const { return FPortReads.load(); }
  // Queued command entries (length byte first), oldest first.
  std::vector<std::string> QueuedCommands() const;

 private:
  friend class TQV_SerialThread;

  void ErrorCleared() override;

  std::shared_ptr<TSerialPort> Port() const;
  void Pause(uint32_t ms);
  void CheckPeer();
  // firstEntry (length byte and command, may be empty) is queued before the thread runs.
  bool StartThread(const std::string& firstEntry = {});
  // Tells the running thread to end (from any thread); it is joined and freed later.
  void TerminateThread(const char* logText);
  // Joins and frees a thread that has ended; with wait, also one that is still running.
  void ReapThread(bool wait);
  bool HasThreadObject() const;
  bool PortStillListed() const;
  bool ReopenWaitRunning();
  void StartReopenWait();
  void ApplyReadTimeout();
  void SetConnectedUsersPending(bool on) { FConnectedUsersPending = on; }
  // ESPRead's parts (QV_SerialESPRead.cpp).
  void EnterRecovery();
  void SendResume();
  void WriteToReceiveRing(std::string_view bytes);
  void CheckCommandResponse(const TQV_BinReport& rec);
  bool ReadMissing(size_t want, const char* phase);
  std::string Prefix() const { return FDeviceName; }

  std::string FDeviceName = "TQV_SerialDevice";  // log prefix
  const int32_t FBaud;
  TEnvironment FEnv;

  mutable std::mutex FPortLock;
  std::shared_ptr<TSerialPort> FPort;  // FPortLock
  std::atomic<int> FHandle{-1};
  std::atomic<uint32_t> FPortReadTimeoutMs{0};
  std::atomic<uint64_t> FPortReads{0};
  std::mutex FSerialWriteLock;  // one write on the line at a time
  TWakeEvent FWake;

  mutable std::mutex FThreadLock;
  std::unique_ptr<TQV_SerialThread> FThread;  // FThreadLock

  std::atomic<bool> FClosing{false};
  std::atomic<uint64_t> FLastReceiveTick{0};
  std::atomic<uint64_t> FNoDataStart{0};
  std::atomic<uint64_t> FReopenWaitStart{0};  // 0: no re-open wait
  std::atomic<uint64_t> FRestartWaitStart{0};  // after a reset; 0: not started

  std::string FRemainingData;
  std::atomic<bool> FRecoverNeeded{false};
  std::atomic<bool> FResumptionSent{false};
  std::atomic<uint32_t> FErrorAddr{0};
  std::atomic<bool> FRecoverAfterReset{false};
  std::atomic<bool> FEmptyReport{false};

  std::atomic<bool> FOpenErrorLogged{false};
  std::atomic<bool> FReopenLogged{false};
  std::atomic<bool> FFirstReceive{true};
  std::atomic<bool> FIgnoreFirstVersion{false};
  std::atomic<bool> FHardFeaturePending{false};
  std::atomic<bool> FConnectedUsersPending{false};
};

}  // namespace qv
