/*
 * Simulates an instrument by writing reports into the device's receive ring, in the byte layout
 * that the demo readers parse: a generator thread wakes on a timer set by the chosen rate and
 * writes time-stamp, values, state, version and memory-block reports. DeviceWrite passes each
 * command to an interpreter and turns its flags into staged thread settings, a new channel count
 * or writes into a memory image shared by every simulator device in the process. Staged settings
 * sit in the thread's FNew fields until Switch applies them together at a time-stamp boundary,
 * writes a 0x7020 state report and restarts the channels' phase sums. Cycle always runs under the
 * device lock, from the thread or from RunCycle, and the image's own lock is taken inside it. The
 * memory functions do nothing until InitializeSimulatorUnit has created the image.
 */
#include "devices/QV_Simulator.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/CircularBuffer.h"
#include "core/CommonUtils.h"
#include "core/LogUnit.h"

namespace qv {

// ===== Process-wide state ==========================================================================

namespace {

// Each device constructor pre-increments this counter, so after initialization the first device
// gets 0x10000001 and the next 0x10000002.
constexpr int32_t kInitialSerialNumber = 0x10000000;

// Plain bytes read once per use; Multi_ConfigSimulator writes them without a lock.
std::atomic<uint8_t> g_generateMGT{1};
std::atomic<uint8_t> g_generateHTB{1};
std::atomic<int32_t> g_serialCounter{kInitialSerialNumber};

// Created by InitializeSimulatorUnit and deleted by FinalizeSimulatorUnit; every function that
// touches it does nothing while the pointer is null.
struct TSimulatorMemory {
  std::mutex Lock;  // taken after a device's lock, before a ring's
  TSimulatorFramImage Image{};
};
TSimulatorMemory* g_memory = nullptr;

// A report header is three kReportId bytes followed by kValuesId or kMessageId, the same id bytes
// the demo reader looks for.
constexpr uint8_t kReportId = 0xFB;
constexpr uint8_t kValuesId = 0xFB;
constexpr uint8_t kMessageId = 0xFC;
constexpr size_t kHeaderSize = 7;
// Each time stamp stands for this many milliseconds of elapsed time, and no cycle waits longer
// than this.
constexpr int32_t kTimestampMs = 100;
constexpr uint8_t kOpenRate = 9;  // 1000 ms

// Builds a zero-filled report with its header in place. The count byte is passed on its own
// because a values report carries the channel count there and a message report its payload length:
// MakeTemplate(false, 0x7016, 4, 4) gives 11 bytes, FB FB FB FC 70 16 04 and four zeros.
std::string MakeTemplate(bool values, uint16_t code, size_t payloadOrValueBytes, uint8_t countByte) {
  std::string t(kHeaderSize + payloadOrValueBytes, '\0');
  t[0] = t[1] = t[2] = static_cast<char>(kReportId);
  t[3] = static_cast<char>(values ? kValuesId : kMessageId);
  t[4] = static_cast<char>(code >> 8);
  t[5] = static_cast<char>(code & 0xFF);
  t[6] = static_cast<char>(countByte);
  return t;
}

std::string MakeTextTemplate(uint16_t code, std::string_view text) {
  std::string t = MakeTemplate(false, code, text.size(), static_cast<uint8_t>(text.size()));
  std::memcpy(t.data() + kHeaderSize, text.data(), text.size());
  return t;
}

// Values go out little-endian, while ids, codes and counters are big-endian.
void PutDoubleLE(std::string& t, size_t pos, double value) {
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) t[pos + i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
}

// For example, 5 is written as 00 00 00 05.
void PutUInt32BE(std::string& t, size_t pos, uint32_t value) {
  for (int i = 0; i < 4; ++i) t[pos + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
}

// Block 0 sits at offset 0 and block n at n times the block size; the template must hold exactly
// one block of payload, as the 0x7901 and 0x7902 templates do.
void CopyFramBlock(std::string& t, size_t block) {
  if (!g_memory) return;
  std::lock_guard lock(g_memory->Lock);
  std::memcpy(t.data() + kHeaderSize, g_memory->Image.data() + block * kSimulatorFramBlockSize,
              kSimulatorFramBlockSize);
}

const char* BoolText(bool b) { return b ? "True" : "False"; }

}  // namespace

// Calling it again keeps an existing image but resets both generator switches and the serial
// counter.
void InitializeSimulatorUnit() {
  if (!g_memory) g_memory = new TSimulatorMemory;
  g_generateMGT = 1;
  g_generateHTB = 1;
  g_serialCounter = kInitialSerialNumber;
}

// Afterwards CopyFramBlock leaves template payloads as they were and the image functions are
// no-ops.
void FinalizeSimulatorUnit() {
  delete g_memory;
  g_memory = nullptr;
}

// Any nonzero value switches the generator on.
void ConfigSimulator(uint8_t generateMGT, uint8_t generateHTB) {
  g_generateMGT = generateMGT;
  g_generateHTB = generateHTB;
}

bool SimulatorMGTOn() { return g_generateMGT.load() != 0; }
bool SimulatorHTBOn() { return g_generateHTB.load() != 0; }

// Returns a copy taken under the lock, or a value-initialized image when none exists.
TSimulatorFramImage GetSimulatorFramImage() {
  if (!g_memory) return {};
  std::lock_guard lock(g_memory->Lock);
  return g_memory->Image;
}

void ClearSimulatorFramImage() {
  if (!g_memory) return;
  std::lock_guard lock(g_memory->Lock);
  g_memory->Image.fill(0);
}

// The settings go in from block 1 onward; bytes beyond four blocks are cut off.
void SimulatorLPW(const TLPWSettings& settings) {
  if (!g_memory) return;
  const std::string bytes = LPWSettingsToBytes(settings);
  std::lock_guard lock(g_memory->Lock);
  std::copy_n(reinterpret_cast<const uint8_t*>(bytes.data()), std::min(bytes.size(), 4 * kSimulatorFramBlockSize),
              g_memory->Image.begin() + kSimulatorFramBlockSize);
}

// ===== Generator thread ============================================================================

TQV_SimulThread::TQV_SimulThread(TQV_SimulDevice& device) : FDevice(device), FLoggerNo(device.LoggerNo()) {
  // Every opening starts at 1000 ms in mode 0.
  SetRate(kOpenRate);
  FMode = 0;
  FFirstCycle = true;
}

// Terminate wakes the sleeping thread so that Join does not wait out a full interval.
TQV_SimulThread::~TQV_SimulThread() {
  Terminate();
  Join();
}

void TQV_SimulThread::Start() {
  // A second Start while the thread runs is ignored.
  if (FThread.joinable()) return;
  FThread = std::thread([this] { Execute(); });
}

void TQV_SimulThread::Terminate() {
  {
    std::lock_guard lock(FWaitMutex);
    FTerminated = true;
  }
  FWake.notify_all();
}

void TQV_SimulThread::Join() {
  // Joining from the generator thread itself would throw, so that case is skipped.
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

void TQV_SimulThread::Execute() noexcept {
  try {
    for (;;) {
      int32_t waitMs;
      {
        std::lock_guard lock(FDevice.FLock);
        // FNextWaitMs is read under the device lock because Switch and SetInterval change it under
        // that lock.
        waitMs = FNextWaitMs;
      }
      {
        // Sleeps on the condition variable, so closing wakes it at once.
        std::unique_lock lock(FWaitMutex);
        // The predicate makes spurious wakeups sleep again; only Terminate ends the wait early.
        FWake.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return FTerminated; });
        if (FTerminated) break;
      }
      // DeviceWrite holds the same lock, so commands and report generation never interleave.
      std::lock_guard lock(FDevice.FLock);
      Cycle();
    }
  } catch (const std::exception& e) {
    // The device stays open and simply writes no further reports.
    LogException(FLoggerNo, "TQV_SimulThread.Execute failed", e);
  } catch (...) {
    LogException(FLoggerNo, "TQV_SimulThread.Execute failed");
  }
}

void TQV_SimulThread::Cycle() {
  // The first cycle after opening writes only a time stamp.
  if (FFirstCycle) {
    FFirstCycle = false;
    Log(FLoggerNo, "TQV_SimulThread.Execute: first timestamp");
    FDevice.GenerateTimeStamp();
    if (FTimestampPerData > 0) ++FTimestampCounter;
    return;
  }
  // Slow rates, intervals of 100 ms or more: with 1000 ms, FTimestampPerData is 10 and the wait
  // 100 ms, so each cycle writes one time stamp and every tenth also writes data, after which a
  // staged switch may run.
  if (FTimestampPerData > 0) {
    FDevice.GenerateTimeStamp();
    ++FTimestampCounter;
    if (FTimestampCounter >= FTimestampPerData) {
      FDevice.GenerateData(*this);
      FTimestampCounter = 0;
      if (SwitchDue()) Switch();
    }
    return;
  }
  // Fast rates: with 20 ms, FDataPerTimestamp is 5 and the wait 20 ms, so five cycles write data
  // and the sixth writes a time stamp before its data, giving five values reports per 100 ms.
  bool switched = false;
  if (FDataCounter >= FDataPerTimestamp) {
    FDevice.GenerateTimeStamp();
    FDataCounter = 0;
    if (SwitchDue()) {
      Switch();
      switched = true;
    }
  }
  // A cycle that switches writes no data, so the next data report already carries the new
  // settings.
  if (!switched) {
    FDevice.GenerateData(*this);
    ++FDataCounter;
  }
}

bool TQV_SimulThread::SwitchDue() const {
  // Due only while a change is staged, and then when elapsed time is a multiple of the staged
  // interval, or the current one if none is staged: with 500 ms, an elapsed 1500 ms is due and
  // 1600 ms is not. A divisor of zero or less is due at once.
  if (!FNewDo7020) return false;
  const int64_t divisor = FNewInterval > 0 ? FNewInterval : FInterval;
  if (divisor <= 0) return true;
  return FDevice.GetElapsedMs() % static_cast<uint64_t>(divisor) == 0;
}

void TQV_SimulThread::Switch() {
  Log(FLoggerNo, "TQV_SimulThread.Execute: switchInterval");
  // -1, 0 and 255 mark each staged field as empty, so only the fields that were staged are
  // applied.
  if (FNewTimestampPerData >= 0) {
    FTimestampPerData = FNewTimestampPerData;
    FNewTimestampPerData = -1;
  }
  if (FNewDataPerTimestamp >= 0) {
    FDataPerTimestamp = FNewDataPerTimestamp;
    FNewDataPerTimestamp = -1;
  }
  if (FNewInterval > 0) {
    FInterval = FNewInterval;
    FNewInterval = 0;
  }
  if (FNewMode != 255) {
    FMode = FNewMode;
    FNewMode = 255;
  }
  if (FNewRate != 255) {
    FRate = FNewRate;
    FNewRate = 255;
  }
  // The wait is the interval itself for fast rates and 100 ms for slow ones.
  FNextWaitMs = std::min(FInterval, kTimestampMs);
  FDo7020 = FNewDo7020;
  FNewDo7020 = false;
  // The state report is written once per switch and the flag cleared at once.
  if (FDo7020) {
    FDevice.Generate7020(*this);
    FDo7020 = false;
  }
  if (IsLogOpen(FLoggerNo)) Log(FLoggerNo, "TQV_SimulThread.Execute: " + StateText());
}

// One line of the thread's whole timing state for the log.
std::string TQV_SimulThread::StateText() const {
  return "Interval/Rate=" + std::to_string(FInterval) + "/" + std::to_string(FRate) +
         ", new Interval/Rate=" + std::to_string(FNewInterval) + "/" + std::to_string(FNewRate) +
         ", Mode=" + std::to_string(FMode) + " new=" + std::to_string(FNewMode) + ", Do7020=" +
         BoolText(FDo7020) + " new=" + BoolText(FNewDo7020) +
         ", TimestampPerData=" + std::to_string(FTimestampPerData) + " new=" + std::to_string(FNewTimestampPerData) +
         ", TimestampCounter=" + std::to_string(FTimestampCounter) +
         ", DataPerTimestamp=" + std::to_string(FDataPerTimestamp) + " new=" + std::to_string(FNewDataPerTimestamp) +
         ", DataCounter=" + std::to_string(FDataCounter) + ", FnextWaitMs=" + std::to_string(FNextWaitMs);
}

// Values of zero or less are ignored. The split below is staged; when no interval was set yet or
// the interval is unchanged it is applied at once, though a state report stays staged whenever an
// interval was set before.
void TQV_SimulThread::SetInterval(int32_t ms) {
  if (ms <= 0) return;
  Log(FLoggerNo, "TQV_SimulThread.SetInterval: " + std::to_string(ms));
  FNewDo7020 = FInterval > 0;
  FNewInterval = ms;
  // 20 ms gives five data reports per time stamp; 1000 ms gives one data report every ten time
  // stamps.
  if (ms < kTimestampMs) {
    FNewDataPerTimestamp = kTimestampMs / ms;
    FNewTimestampPerData = 0;
  } else {
    FNewTimestampPerData = ms / kTimestampMs;
    FNewDataPerTimestamp = 0;
  }
  if (FInterval <= 0 || ms == FInterval) {
    FTimestampPerData = FNewTimestampPerData;
    FDataPerTimestamp = FNewDataPerTimestamp;
    FInterval = ms;
    // SetRate stages FNewRate just before calling here, so an immediate apply takes the rate
    // along.
    if (FNewRate != 255) FRate = FNewRate;
    FNewTimestampPerData = -1;
    FNewDataPerTimestamp = -1;
    FNewInterval = 0;
    FNewRate = 255;
    FNextWaitMs = std::min(FInterval, kTimestampMs);
  }
  if (IsLogOpen(FLoggerNo))
    Log(FLoggerNo, "TQV_SimulThread.SetInterval: Interval=" + std::to_string(FInterval) + " new=" +
                       std::to_string(FNewInterval) + ", Rate=" + std::to_string(FRate) + " new=" +
                       std::to_string(FNewRate) + ", Do7020=" + BoolText(FDo7020) + " new=" + BoolText(FNewDo7020) +
                       ", TimestampPerData=" + std::to_string(FTimestampPerData) + " new=" +
                       std::to_string(FNewTimestampPerData) + ", TimestampCounter=" + std::to_string(FTimestampCounter) +
                       ", DataPerTimestamp=" + std::to_string(FDataPerTimestamp) + " new=" +
                       std::to_string(FNewDataPerTimestamp) + ", DataCounter=" + std::to_string(FDataCounter) +
                       ", FnextWaitMs=" + std::to_string(FNextWaitMs));
}

// Every mode command stages a state report, even one that names the current mode.
void TQV_SimulThread::SetMode(uint8_t mode) {
  const bool oldDo7020 = FNewDo7020;
  FNewDo7020 = true;
  // The last mode command wins: one that names the current mode cancels a pending change.
  FNewMode = mode != FMode ? mode : 255;
  if (IsLogOpen(FLoggerNo))
    Log(FLoggerNo, "TQV_SimulThread.SetMode: old=" + std::to_string(FMode) + " new=" + std::to_string(mode) +
                       ", Do7020=" + BoolText(oldDo7020) + ", new Do7020=" + BoolText(FNewDo7020));
}

void TQV_SimulThread::SetRate(uint8_t index) {
  // An index outside the table is ignored. FNewRate is set before SetInterval so both are applied
  // in the same step.
  if (index >= IntervalTable.size()) return;
  Log(FLoggerNo, "TQV_SimulThread.SetRate: " + std::to_string(index));
  FNewRate = index;
  SetInterval(IntervalTable[index]);
}

// ===== Simulator device ============================================================================

TQV_SimulDevice::TQV_SimulDevice(int loggerNo, int sourceId, TQV_Event* receiveEvent,
                                 bool resetEventWhenEmpty)
    : TQV_BaseDevice(loggerNo, sourceId, receiveEvent, resetEventWhenEmpty, TQV_DeviceKind::QV_Simul),
      FInterpreter(loggerNo),
      FRandom(std::random_device{}()) {
  // Demo data is on, which is the flag DemoGetReport and DemoGetReportStruct check before reading
  // simulator reports.
  SetDemoData(true);
  SetChannelCount(FChannelCount);
  SetSerialNumberValue(++g_serialCounter);
  // No thread exists yet, so the templates are built with rate 9 and mode 0.
  std::lock_guard lock(FLock);
  InitReportTemplates();
}

TQV_SimulDevice::~TQV_SimulDevice() {
  // The thread is stopped here as well, so no cycle writes into a device that is being destroyed.
  CloseDevice();
  StopGenerator();
}

void TQV_SimulDevice::StopGenerator() {
  // The thread is moved out under the lock but joined outside it: Execute takes FLock every cycle,
  // and joining while holding it could wait forever.
  std::unique_ptr<TQV_SimulThread> thread;
  {
    std::lock_guard lock(FLock);
    thread = std::move(FThread);
  }
  if (!thread) return;
  thread->Terminate();
  thread->Join();
}

bool TQV_SimulDevice::OpenPort(std::string& errText) {
  errText.clear();
  std::lock_guard lock(FLock);
  // An open port returns true without creating a second thread.
  if (GetPortIsOpened()) return true;
  ResetPhaseAccumulators();
  Log(LoggerNo(), "TQV_SimulDevice.OpenPort");
  // A new thread for each opening, so every opening starts again at the thread's defaults; the
  // templates are rebuilt afterwards to take its rate and mode.
  FThread = std::make_unique<TQV_SimulThread>(*this);
  InitReportTemplates();
  // With manual cycles the thread object exists but never runs, and RunCycle drives it instead.
  if (!FManualCycles) FThread->Start();
  SetPortIsOpened(true);
  return true;
}

bool TQV_SimulDevice::ClosePort() {
  if (GetPortIsOpened()) Log(LoggerNo(), "TQV_SimulDevice.ClosePort");
  StopGenerator();
  SetPortIsOpened(false);
  return true;
}

// Returns true when closed, leaving a not-connected error in the device.
bool TQV_SimulDevice::CheckDeviceClosed() {
  if (GetPortIsOpened()) return false;
  SetLastError(QV_DeviceNotConnected, "SimulDevice closed");
  Log(LoggerNo(), "TQV_SimulDevice.CheckDeviceClosed: SimulDevice closed");
  return true;
}

// A rejected command sets the device error and returns false. After a valid one the interpreter's
// flags are checked in this order and the first that is set decides the result; later flags are
// not looked at on this write.
bool TQV_SimulDevice::DeviceWrite(const std::string& command) {
  std::lock_guard lock(FLock);
  if (!FThread) {
    SetLastError(QV_DeviceNotConnected, "SimulDevice closed");
    LogError(LoggerNo(), "TQV_SimulDevice.DeviceWrite: no thread");
    return false;
  }
  const std::string hex = CommandToLogText(command);
  Log(LoggerNo(), "TQV_SimulDevice.DeviceWrite " + hex);
  if (!FInterpreter.CheckCommand(command)) {
    SetLastError(FInterpreter.LastError(), FInterpreter.LastErrorText());
    LogError(LoggerNo(), "TQV_SimulDevice.DeviceWrite: " + FInterpreter.LastErrorText());
    return false;
  }
  Log(LoggerNo(), "{" + hex + "}");
  // The next logger number gets the command as well, the same logger that receives report text in
  // WriteReport.
  Log(LoggerNo() + 1, "{" + hex + "}");

  if (FInterpreter.TakeFramWrite()) {
    const uint16_t offset = FInterpreter.MemoryOffset();
    if (g_memory) {
      std::lock_guard memoryLock(g_memory->Lock);
      std::copy(FInterpreter.MemoryData().begin(), FInterpreter.MemoryData().end(),
                g_memory->Image.begin() + offset);
    }
    // A write at offset 0 marks block 0, a write starting on the boundary of block n sets bit n-1
    // (offset 2 blocks sets bit 1), and writes at any other offset change the image without a
    // mark.
    if (offset == 0)
      FFramBlock0Mark = true;
    else if (offset % kSimulatorFramBlockSize == 0)
      FFramBlockMarks |= static_cast<uint16_t>(1u << (offset / kSimulatorFramBlockSize - 1));
    return true;
  }
  if (FInterpreter.TakeCommand0A()) {
    // This command and raw-data mode 6 are refused as ignored commands.
    SetLastError(QV_CmdIgnored, "Unsupported command " + hex);
    return false;
  }
  if (FInterpreter.TakeRateChanged()) {
    FThread->SetRate(FInterpreter.IntervalIndex());
    return true;
  }
  // Templates are rebuilt at once because their sizes depend on the channel count.
  if (FInterpreter.TakeChannelCountChanged()) {
    FChannelCount = FInterpreter.ChannelCount();
    SetChannelCount(FChannelCount);
    InitReportTemplates();
    return true;
  }
  if (FInterpreter.TakeModeChanged()) {
    if (FInterpreter.Mode() == 6) {
      SetLastError(QV_CmdIgnored, "Unsupported command mode raw data");
      return false;
    }
    FThread->SetMode(FInterpreter.Mode());
    return true;
  }
  // The scrambler reaches the output with the next data or state report, which write it each time.
  if (FInterpreter.TakeScramblerChanged()) FScrambler = FInterpreter.Scrambler();
  return true;
}

void TQV_SimulDevice::ConfigChannel(int32_t channel, double base, double stdDev) {
  // Channels are numbered from 1; numbers outside the range are ignored.
  if (channel < 1 || channel > kSimulatorMaxChannels) return;
  std::lock_guard lock(FLock);
  if (IsLogOpen(LoggerNo()))
    Log(LoggerNo(), "TQV_SimulDevice.ConfigChannel " + std::to_string(channel) + ", base=" + FloatToShortest(base) +
                      ", stdDev=" + FloatToShortest(stdDev));
  TChannel& c = FChannels[static_cast<size_t>(channel - 1)];
  // A new base restarts the phase sum from zero.
  if (base != c.Base) {
    c.Phase = 0.0;
    c.SampleCount = 0;
  } else if (stdDev != c.StdDev && FThread) {
    // Restart the scatter from the noise-free phase.
    c.Phase = static_cast<double>(c.SampleCount) * c.Base / 1000.0 * FThread->Interval();
  }
  c.Base = base;
  c.StdDev = stdDev;
}

// For example, 15 time stamps give 1500 ms.
uint64_t TQV_SimulDevice::GetElapsedMs() const { return uint64_t{FTimestampCount.load()} * kTimestampMs; }

uint32_t TQV_SimulDevice::TimestampCount() const { return FTimestampCount.load(); }

void TQV_SimulDevice::SetRandomSeed(uint64_t seed) {
  std::lock_guard lock(FLock);
  FRandom.seed(seed);
}

// One cycle under the device lock for manual cycles; does nothing while the device is closed.
void TQV_SimulDevice::RunCycle() {
  std::lock_guard lock(FLock);
  if (FThread) FThread->Cycle();
}

// Runs under FLock. In the data template the code bytes are overwritten with rate plus 16 times
// mode and 16 times the scrambler: rate 9 and mode 2 give 0x29.
void TQV_SimulDevice::InitReportTemplates() {
  const size_t valueBytes = 8 * static_cast<size_t>(FChannelCount);
  const uint8_t rate = FThread ? FThread->Rate() : kOpenRate;
  const uint8_t mode = FThread ? FThread->Mode() : 0;
  FDataTemplate = MakeTemplate(true, 0, valueBytes, static_cast<uint8_t>(FChannelCount));
  FDataTemplate[4] = static_cast<char>(rate + 16 * mode);
  FDataTemplate[5] = static_cast<char>(16 * FScrambler);
  FHTBTemplate = MakeTemplate(true, 0x7900, valueBytes, static_cast<uint8_t>(FChannelCount));
  // The MGT payload is a blank followed by eight hex digits that GenerateMGT fills in at bytes 8
  // to 15.
  FMGTTemplate = MakeTemplate(false, 0x7100, 9, 9);
  FMGTTemplate[kHeaderSize] = ' ';
  // The version text is chosen by the HTB switch when the templates are built.
  FVersionTemplate = MakeTextTemplate(0x7001, SimulatorHTBOn() ? kSimulatorVersionTextHTB : kSimulatorVersionText);
  FResyncTemplate = MakeTextTemplate(0x7F51, "Measurement re-synchronized");
  FStateTemplate = MakeTemplate(false, 0x7020, 2, 2);
  FFramBlock0Template = MakeTemplate(false, 0x7901, kSimulatorFramBlockSize, kSimulatorFramBlockSize);
  FFramBlockTemplate = MakeTemplate(false, 0x7902, kSimulatorFramBlockSize, kSimulatorFramBlockSize);
  FTimeStampTemplate = MakeTemplate(false, 0x7016, 4, 4);
}

void TQV_SimulDevice::ResetPhaseAccumulators() {
  for (auto& c : FChannels) {
    c.Phase = 0.0;
    c.SampleCount = 0;
  }
}

double TQV_SimulDevice::UniformDraw() {
  // 53 random bits: uniform in [0, 1), the same on every platform for a given seed.
  return static_cast<double>(FRandom() >> 11) * 0x1.0p-53;
}

double TQV_SimulDevice::NormalDraw(double deviation) {
  // Polar method. s = 0 is drawn again as well: ln(0) would make the value NaN.
  double u, s;
  do {
    u = 2.0 * UniformDraw() - 1.0;
    const double v = 2.0 * UniformDraw() - 1.0;
    s = u * u + v * v;
  } while (s >= 1.0 || s <= 0.0);
  return u * std::sqrt(-2.0 * std::log(s) / s) * deviation;
}

// Channel is 1-based, as in ConfigChannel.
double TQV_SimulDevice::GetChannelNoise(int channel) {
  return NormalDraw(FChannels[static_cast<size_t>(channel - 1)].StdDev);
}

double TQV_SimulDevice::GetHTBNoise(int channel) {
  return NormalDraw(FChannels[static_cast<size_t>(channel - 1)].HTBStdDev);
}

void TQV_SimulDevice::WriteReport(std::string_view report, std::string_view routine, bool valuesReport) {
  TCircularBuffer& ring = ReceiveBuffer();
  if (!ring.WriteString(report)) {
    // The ring's overflow rule: what it held is dropped and counted, the loss is reported to
    // the reader as a device error, and this report goes in after it.
    static constexpr const char* kOverflowText = "SimulDevice: Receive buffer overflow, buffer cleared";
    SetLastError(QV_Err_ReceiveBufferOverflow, kOverflowText);
    LogError(LoggerNo(), std::string("TQV_SimulDevice.WriteReport ") + kOverflowText);
    ring.ClearAfterOverflow();
    ring.WriteString(report);
  }
  if (GetLowLevelLog() && IsLogOpen(LoggerNo())) Log(LoggerNo(), std::string(routine) + StrToHex(report));
  // The report's readable text goes to the next logger number, values reports as doubles and
  // others as message text.
  if (IsLogOpen(LoggerNo() + 1)) Log(LoggerNo() + 1, valuesReport ? DoubleReportToText(report) : BinReportToText(report));
}

void TQV_SimulDevice::GenerateTimeStamp() {
  // The count grows before it is written, so the first time stamp carries 1.
  const uint32_t count = FTimestampCount.load() + 1;
  FTimestampCount.store(count);
  PutUInt32BE(FTimeStampTemplate, kHeaderSize, count);
  WriteReport(FTimeStampTemplate, "TQV_SimulDevice.GenerateTimeStamp ", false);
  // The HTB report comes on counts 5, 15, 25 and so on, once per ten time stamps, which is once
  // per second at 100 ms each.
  if (SimulatorHTBOn() && count % 10 == 5) GenerateHTB();
}

void TQV_SimulDevice::GenerateHTB() {
  FHTBTemplate[6] = static_cast<char>(FChannelCount);
  for (int ch = 1; ch <= FChannelCount; ++ch)
    PutDoubleLE(FHTBTemplate, kHeaderSize + 8 * static_cast<size_t>(ch - 1),
                FChannels[static_cast<size_t>(ch - 1)].HTBBase + GetHTBNoise(ch));
  WriteReport(FHTBTemplate, "TQV_SimulDevice.GenerateHTB ", true);
}

void TQV_SimulDevice::GenerateMGT() {
  // Bit 0 of the word flips on each call, bit 2 on every second call and bit 5 on every fifth, and
  // the word is written as eight hex digits, highest nibble first.
  ++FMGTCallCount;
  FMGTWord ^= 0x01;
  if (FMGTCallCount % 2 == 0) FMGTWord ^= 0x04;
  if (FMGTCallCount % 5 == 0) FMGTWord ^= 0x20;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < 8; ++i) FMGTTemplate[8 + i] = kHex[(FMGTWord >> (28 - 4 * i)) & 0x0F];
  WriteReport(FMGTTemplate, "TQV_SimulDevice.GenerateMGT ", false);
}

void TQV_SimulDevice::Generate7020(const TQV_SimulThread& thread) {
  // The state payload holds the same two bytes that the data template carries in its code field.
  FStateTemplate[7] = static_cast<char>(thread.Rate() + 16 * thread.Mode());
  FStateTemplate[8] = static_cast<char>(16 * FScrambler);
  WriteReport(FStateTemplate, "TQV_SimulDevice.Generate7020 ", false);
  // Phase sums restart after each state report, so accumulated values begin again from zero in the
  // new state.
  ResetPhaseAccumulators();
}

void TQV_SimulDevice::GenerateData(const TQV_SimulThread& thread) {
  // One-shot requests are written ahead of the values report of the same cycle.
  if (FInterpreter.TakeVersionRequest()) WriteReport(FVersionTemplate, "TQV_SimulDevice.GenerateData ", false);
  if (FInterpreter.TakeResyncRequest()) WriteReport(FResyncTemplate, "TQV_SimulDevice.GenerateData ", false);

  const bool block0Request = FInterpreter.TakeReadFramRequest();
  // Block 0 goes out on a read request or after a memory write at offset 0.
  if (block0Request || FFramBlock0Mark) {
    FFramBlock0Mark = false;
    CopyFramBlock(FFramBlock0Template, 0);
    WriteReport(FFramBlock0Template, "TQV_SimulDevice.GenerateData ", false);
  }

  const bool blockRequest = FInterpreter.TakeReadFramBlockRequest();
  if (blockRequest || FFramBlockMarks != 0) {
    size_t block;
    // Marked blocks come first, lowest bit first and one per data report: marks 0b0110 send block
    // 2 now and block 3 in the next cycle. A request with no marks sends the interpreter's block
    // when it is 2 to 4, otherwise block 1.
    if (FFramBlockMarks != 0) {
      const int bit = std::countr_zero(FFramBlockMarks);
      FFramBlockMarks &= static_cast<uint16_t>(~(1u << bit));
      block = static_cast<size_t>(bit) + 1;
    } else {
      const uint8_t b = FInterpreter.MemoryBlock();
      block = (b >= 2 && b <= 4) ? b : 1;
    }
    CopyFramBlock(FFramBlockTemplate, block);
    WriteReport(FFramBlockTemplate, "TQV_SimulDevice.GenerateData ", false);
  }

  if (SimulatorMGTOn()) GenerateMGT();

  const uint8_t mode = thread.Mode();
  const double interval = thread.Interval();
  FDataTemplate[4] = static_cast<char>(thread.Rate() + 16 * mode);
  FDataTemplate[5] = static_cast<char>(16 * FScrambler);
  FDataTemplate[6] = static_cast<char>(FChannelCount);
  for (int ch = 1; ch <= FChannelCount; ++ch) {
    TChannel& c = FChannels[static_cast<size_t>(ch - 1)];
    double value;
    // Modes 0 and 1 add (base plus noise) / 1000 times the interval to a running sum, so base 1 at
    // 1000 ms grows by about 1 per report; modes 2 and 3 send (base plus noise) / 1000 alone;
    // other modes send 0 for channel 1 and bare noise for the rest.
    switch (mode) {
      case 0:
      case 1:
        c.Phase += (c.Base + GetChannelNoise(ch)) / 1000.0 * interval;
        ++c.SampleCount;
        value = c.Phase;
        break;
      case 2:
      case 3: value = (c.Base + GetChannelNoise(ch)) / 1000.0; break;
      default: value = ch == 1 ? 0.0 : GetChannelNoise(ch); break;
    }
    PutDoubleLE(FDataTemplate, kHeaderSize + 8 * static_cast<size_t>(ch - 1), value);
  }
  WriteReport(FDataTemplate, "TQV_SimulDevice.GenerateData ", true);
}

}  // namespace qv
