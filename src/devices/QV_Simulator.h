// The built-in simulator behind the connection string "DemoData": a device that writes time
// stamps, measurement reports and message reports into its receive ring from a thread of its
// own, at the pace of the selected measuring interval, and obeys instrument commands.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "core/QV_CommonTypes.h"
#include "devices/QV_BaseDevice.h"
#include "devices/QV_Commands.h"

namespace qv {

// ----- Process-wide state of the simulator unit ------------------------------------------------

void InitializeSimulatorUnit();
void FinalizeSimulatorUnit();

// Both switches are on after loading; they only affect what later reports (and later-built
// templates) contain.
void ConfigSimulator(uint8_t generateMGT, uint8_t generateHTB);
bool SimulatorMGTOn();
bool SimulatorHTBOn();

// The simulated non-volatile memory shared by every simulator of the process: block 0 at
// 0x7E000, blocks 1 to 4 (the calibration table image) behind it.
inline constexpr size_t kSimulatorFramBlockSize = 128;
inline constexpr size_t kSimulatorFramSize = 5 * kSimulatorFramBlockSize;
using TSimulatorFramImage = std::array<uint8_t, kSimulatorFramSize>;
TSimulatorFramImage GetSimulatorFramImage();
void ClearSimulatorFramImage();

// Puts the 512-byte image of a calibration table into blocks 1 to 4 of the memory.
void SimulatorLPW(const TLPWSettings& settings);

inline constexpr const char* kSimulatorVersionText = "VERSION Simulator: 5.0 240826";
inline constexpr const char* kSimulatorVersionTextHTB = "VERSION Simulator HTB: 5.0 240826";
inline constexpr int kSimulatorMaxChannels = 24;

class TQV_SimulDevice;

// ----- Generator thread ------------------------------------------------------------------------

// Paces the simulator. All fields except the stop state are guarded by the device's lock; the
// OS thread holds that lock for each cycle's generation and switch, never during its wait.
class TQV_SimulThread {
 public:
  explicit TQV_SimulThread(TQV_SimulDevice& device);  // caller holds the device lock
  ~TQV_SimulThread();
  TQV_SimulThread(const TQV_SimulThread&) = delete;
  TQV_SimulThread& operator=(const TQV_SimulThread&) = delete;

  void Start();
  // Sets the stop flag and wakes the wait; Join waits for the end. Neither may be called
  // with the device lock held.
  void Terminate();
  void Join();

  // One generator cycle without its wait. Caller holds the device lock.
  void Cycle();

  // Caller holds the device lock.
  void SetInterval(int32_t ms);
  void SetMode(uint8_t mode);
  void SetRate(uint8_t index);

  int32_t Interval() const { return FInterval; }
  uint8_t Rate() const { return FRate; }
  uint8_t Mode() const { return FMode; }
  int32_t NextWaitMs() const { return FNextWaitMs; }

 private:
  void Execute() noexcept;
  bool SwitchDue() const;
  void Switch();
  std::string StateText() const;

  TQV_SimulDevice& FDevice;
  int FLoggerNo;

  int32_t FInterval = 0;
  uint8_t FRate = 0;
  uint8_t FMode = 0;
  int32_t FTimestampPerData = 0;
  int32_t FTimestampCounter = 0;
  int32_t FDataPerTimestamp = 0;
  int32_t FDataCounter = 0;
  int32_t FNextWaitMs = 100;
  bool FDo7020 = false;
  bool FFirstCycle = true;

  // Pending values, taken at the next switch.
  int32_t FNewInterval = 0;  // 0 = none
  uint8_t FNewRate = 255;    // 255 = none
  uint8_t FNewMode = 255;
  int32_t FNewTimestampPerData = -1;  // -1 = none
  int32_t FNewDataPerTimestamp = -1;
  bool FNewDo7020 = false;

  // Stop state, under FWaitMutex.
  std::mutex FWaitMutex;
  std::condition_variable FWake;
  bool FTerminated = false;
  std::thread FThread;
};

// ----- Simulator device ------------------------------------------------------------------------

class TQV_SimulDevice : public TQV_BaseDevice {
 public:
  TQV_SimulDevice(int loggerNo, int sourceId, TQV_Event* receiveEvent, bool resetEventWhenEmpty);
  ~TQV_SimulDevice() override;

  bool OpenPort(std::string& errText) override;
  bool ClosePort() override;
  bool CheckDeviceClosed() override;
  bool DeviceWrite(const std::string& command) override;

  void ConfigChannel(int32_t channel, double base, double stdDev);

  // Time of the simulated instrument: 100 ms per time stamp written so far.
  uint64_t GetElapsedMs() const;
  uint32_t TimestampCount() const;

  // For tests: a fixed seed makes the noise repeatable; with manual cycles, OpenPort creates
  // the generator without its OS thread and RunCycle runs one cycle at a time.
  void SetRandomSeed(uint64_t seed);
  void SetManualCycles(bool on) { FManualCycles = on; }
  void RunCycle();
  // For tests: the simulated time goes on from this count of time stamps.
  void SetTimestampCount(uint32_t count) { FTimestampCount.store(count); }

 private:
  friend class TQV_SimulThread;

  struct TChannel {
    double Base = 10000000.0;
    double StdDev = 0.001;
    double HTBBase = 3300000.0;
    double HTBStdDev = 10000.15;
    double Phase = 0.0;
    int64_t SampleCount = 0;
  };

  // All below run with FLock held.
  void InitReportTemplates();
  void ResetPhaseAccumulators();
  double GetChannelNoise(int channel);
  double GetHTBNoise(int channel);
  double NormalDraw(double deviation);
  double UniformDraw();
  void GenerateTimeStamp();
  void GenerateData(const TQV_SimulThread& thread);
  void GenerateMGT();
  void GenerateHTB();
  void Generate7020(const TQV_SimulThread& thread);
  void WriteReport(std::string_view report, std::string_view routine, bool valuesReport);
  void StopGenerator();

  // Guards the templates, channels, marks, interpreter and the generator's state.
  mutable std::mutex FLock;
  TQV_CommandInterpreter FInterpreter;
  std::array<TChannel, kSimulatorMaxChannels> FChannels{};
  std::unique_ptr<TQV_SimulThread> FThread;
  int32_t FChannelCount = 4;
  uint8_t FScrambler = 0;

  std::string FDataTemplate;
  std::string FHTBTemplate;
  std::string FTimeStampTemplate;
  std::string FStateTemplate;
  std::string FVersionTemplate;
  std::string FMGTTemplate;
  std::string FResyncTemplate;
  std::string FFramBlock0Template;
  std::string FFramBlockTemplate;

  uint32_t FMGTWord = 0xFFFFFFFF;
  int32_t FMGTCallCount = 0;
  bool FFramBlock0Mark = false;
  uint16_t FFramBlockMarks = 0;  // bits 0..3: blocks 1..4
  std::atomic<uint32_t> FTimestampCount{0};  // written under FLock, read anywhere

  std::mt19937_64 FRandom;
  bool FManualCycles = false;
};

}  // namespace qv
