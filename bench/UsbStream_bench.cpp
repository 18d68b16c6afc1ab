// USB ESP instruments. The record cutting and routing of the reader thread, fed 8192-byte reads
// of 24-value records from memory, against memcpy of the same bytes in the same run (goal: at
// most 50 times memcpy per byte; the headroom counter is the rate over the top rate of an
// instrument, 1 ms and 24 channels: 208,000 bytes/s). And an open, idle instrument on the USB
// test bed: bulk-IN transfers per second and process CPU against a bare libusb_bulk_transfer
// loop with the same time-out on the same bed (goal: at most 1.2 times). The program runs itself
// again under the umockdev preload when started without it. ColdFire blocks fed from memory in
// 64-byte reads, against memcpy of the same bytes in 64-byte pieces in the same run. A ColdFire
// instrument unplugged and plugged in again: the fetch while it is away and the way back to the
// first value, against the read time-out measured in the same run.
#include "IdleMeasure.h"
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/CircularBuffer.h"
#include "qv_multisource.h"
#include "rigs/ColdfireUsbInstrument.h"
#include "rigs/EspUsbInstrument.h"
#include "rigs/LanEmulator.h"
#include "rigs/UsbTestBed.h"
#include "usb_serial/QV_LibUsbClasses.h"
#include "usb_serial/QV_LocalDevice.h"
#include "usb_serial/QV_UsbDevice.h"
#include "usb_serial/QV_UsbThread.h"

namespace {

using namespace qv;

__attribute__((constructor)) void RunUnderTestBed() { test::RunUnderTestBedPreload(); }

using qv::bench::CpuSeconds;
using qv::bench::IdleSeconds;

// A pipe that is never read: the cutting is fed by hand.
class TNoPipe : public TQV_UsbPipe {
 public:
  bool Read(uint8_t*, int, uint32_t& got) override {
    got = 0;
    return true;
  }
  bool Write(const uint8_t*, int n, uint32_t& written) override {
    written = static_cast<uint32_t>(n);
    return true;
  }
  int PipeErrorCode() const override { return 0; }
  std::string PipeErrorText() const override { return {}; }
  void SetPipeTimeouts(int32_t, int32_t, int32_t, int32_t) override {}
  void ResetPipe() override {}
};

// About 1 MiB of 24-value records of user 1 with continuous buffer pointers.
std::string Stream() {
  std::string s;
  uint32_t ptr = 0x100;
  const std::string values(24 * 8, '\x3C');
  while (s.size() < (1u << 20)) {
    s += rig::EspRecord(0x03, 0, values, ptr, 1);
    ptr = (ptr + 4 + 48) & 0x3FFFF;
  }
  return s;
}

void BM_UsbRecordCutting(benchmark::State& state) {
  const std::string stream = Stream();
  TQV_UsbDevice dev(0, 0, nullptr, false, TQV_DeviceKind::QV_CDC, "usb:16D0:0612:B", 0x16D0, 0x0612, "B", "QV", "QV");
  TQV_UsbThreadEnvironment env;
  env.OpenPipe = [](const TQV_UsbDevice&) { return std::make_unique<TNoPipe>(); };
  TQV_UsbThread thread(&dev, false, env);
  const std::string login = rig::EspRecord('s', 0xFF, "", 0x10, 1) + rig::EspRecord('p', 0x7001, rig::EspPayload("V"), 0x14, 1);
  thread.ProcessBytes(reinterpret_cast<const uint8_t*>(login.data()), login.size());
  for (auto _ : state) {
    dev.SetRepeatAddress(0);
    for (size_t at = 0; at < stream.size(); at += UsbReadSize) {
      const size_t n = std::min(UsbReadSize, stream.size() - at);
      thread.ProcessBytes(reinterpret_cast<const uint8_t*>(stream.data() + at), n);
      if (dev.ReceiveBuffer().GetAmount() > (1u << 19)) dev.ReceiveBuffer().Clear();
    }
  }
  if (thread.Terminated()) state.SkipWithError("the stream was not accepted");
  const auto bytes = static_cast<double>(state.iterations()) * static_cast<double>(stream.size());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["headroom"] = benchmark::Counter(bytes / 208000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UsbRecordCutting);

void BM_UsbRecordCuttingMemcpyLimit(benchmark::State& state) {
  const std::string stream = Stream();
  std::vector<char> out(UsbReadSize);
  for (auto _ : state) {
    for (size_t at = 0; at < stream.size(); at += UsbReadSize) {
      const size_t n = std::min(UsbReadSize, stream.size() - at);
      std::memcpy(out.data(), stream.data() + at, n);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_UsbRecordCuttingMemcpyLimit);

// ColdFire blocks: about 1 MiB of 1024-byte transfers (a header and 992 bytes of frames of
// user 1), read as the reader thread reads them, in 64-byte pieces from memory.
std::string CdcStream() {
  std::string frames;
  for (int i = 0; frames.size() < 992 - 40; ++i) frames += rig::CfFrame("\x70\x40" "value " + std::to_string(1000 + i));
  const auto count = static_cast<uint32_t>(frames.size());
  frames.resize(992, '\0');  // padding behind the payload
  std::string s;
  uint32_t address = 0;
  while (s.size() < (1u << 20)) {
    address = (address + count) & 0x1FFFF;
    std::string block = rig::CfBlock(frames, 0x08, address, address);
    block[8] = static_cast<char>(count >> 24), block[9] = static_cast<char>(count >> 16);
    block[10] = static_cast<char>(count >> 8), block[11] = static_cast<char>(count);
    s += block;
  }
  return s;
}

class TMemoryPipe : public TNoPipe {
 public:
  explicit TMemoryPipe(const std::string* stream) : FStream(stream) {}
  bool Read(uint8_t* buffer, int n, uint32_t& got) override {
    got = static_cast<uint32_t>(std::min(FStream->size() - FAt, static_cast<size_t>(n)));
    std::memcpy(buffer, FStream->data() + FAt, got);
    FAt += got;
    return true;
  }
  void Rewind() { FAt = 0; }
  bool AtEnd() const { return FAt >= FStream->size(); }

 private:
  const std::string* FStream;
  size_t FAt = 0;
};

void BM_UsbCdcBlockReading(benchmark::State& state) {
  const std::string stream = CdcStream();
  TQV_UsbDevice dev(0, 0, nullptr, false, TQV_DeviceKind::QV_CDC, "usb:16D0:0610:C", 0x16D0, 0x0610, "C", "QV", "QV");
  TMemoryPipe* pipe = nullptr;
  TQV_UsbThreadEnvironment env;
  env.OpenPipe = [&](const TQV_UsbDevice&) {
    auto p = std::make_unique<TMemoryPipe>(&stream);
    pipe = p.get();
    return p;
  };
  TQV_UsbThread thread(&dev, false, env);
  for (auto _ : state) {
    pipe->Rewind();
    while (!pipe->AtEnd()) {
      thread.ReadCDCBlock();
      if (dev.ReceiveBuffer().GetAmount() > (1u << 19)) dev.ReceiveBuffer().Clear();
    }
  }
  if (thread.Terminated() || thread.GetErrorCode() != 0) state.SkipWithError("the blocks were not accepted");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_UsbCdcBlockReading);

void BM_UsbCdcBlockMemcpyLimit(benchmark::State& state) {
  const std::string stream = CdcStream();
  std::vector<char> out(1024 + 64);
  for (auto _ : state) {
    for (size_t at = 0; at < stream.size(); at += 64) {
      const size_t n = std::min<size_t>(64, stream.size() - at);
      std::memcpy(out.data() + (at % 1024), stream.data() + at, n);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_UsbCdcBlockMemcpyLimit);

// An open instrument that sends a record a second: process CPU per second and bulk-IN
// transfers per second (the test bed counts them).
void BM_UsbIdleOpenInstrument(benchmark::State& state) {
  auto instrument = std::make_shared<test::TEspUsbInstrument>(1000);
  auto in = test::TUsbInstrument::Of(0x16D0, 0x0612, "00B1_Idle");
  in.Bulk = instrument;
  const std::string syspath = test::TUsbTestBed::Instance().Add(in);
  instrument->Start();
  for (auto _ : state) {
    TQV_UsbDevice dev(0, 0, nullptr, false, TQV_DeviceKind::QV_CDC, "usb:16D0:0612:00B1_Idle", 0x16D0, 0x0612,
                      "00B1_Idle", "QV", "QV");
    std::string error;
    if (!dev.OpenPort(error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    const uint64_t inBefore = instrument->InSubmits();
    const double cpu = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(IdleSeconds()));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["cpu_per_s"] = (CpuSeconds() - cpu) / wall;
    state.counters["in_per_s"] = static_cast<double>(instrument->InSubmits() - inBefore) / wall;
    dev.ClosePort();
  }
  instrument->Stop();
  test::TUsbTestBed::Instance().Remove(syspath);
}
BENCHMARK(BM_UsbIdleOpenInstrument)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The limit: a bare loop of 8192-byte bulk reads with the same 100 ms time-out.
void BM_UsbIdleBareLibusbLimit(benchmark::State& state) {
  auto instrument = std::make_shared<test::TEspUsbInstrument>(1000);
  auto in = test::TUsbInstrument::Of(0x16D0, 0x0612, "00B2_Bare");
  in.Bulk = instrument;
  const std::string syspath = test::TUsbTestBed::Instance().Add(in);
  for (auto _ : state) {
    TQV_LibUsbDeviceCDC cdc(0, 0x16D0, 0x0612, "00B2_Bare");
    cdc.SetPipeTimeouts(0, 100, 40, 0);
    std::vector<uint8_t> buffer(UsbReadSize);
    const uint64_t inBefore = instrument->InSubmits();
    const double cpu = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(IdleSeconds());
    while (std::chrono::steady_clock::now() < end) {
      uint32_t got = 0;
      cdc.Read(buffer.data(), static_cast<int>(buffer.size()), got);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["cpu_per_s"] = (CpuSeconds() - cpu) / wall;
    state.counters["in_per_s"] = static_cast<double>(instrument->InSubmits() - inBefore) / wall;
  }
  test::TUsbTestBed::Instance().Remove(syspath);
}
BENCHMARK(BM_UsbIdleBareLibusbLimit)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The limit: how long a bulk read of a silent ColdFire instrument takes with the read time-out
// of a ColdFire device (200 ms), the median of three.
double MeasuredReadTimeoutMs() {
  auto silent = std::make_shared<test::TColdfireUsbInstrument>();
  auto in = test::TUsbInstrument::Of(0x16D0, 0x0610, "00B6_CfSilent");
  in.Bulk = silent;
  const std::string syspath = test::TUsbTestBed::Instance().Add(in);
  std::vector<double> ms;
  {
    TQV_LibUsbDeviceCDC cdc(0, 0x16D0, 0x0610, "00B6_CfSilent");
    cdc.SetPipeTimeouts(0, 200, 40, 0);
    uint8_t buffer[64];
    for (int i = 0; i < 3; ++i) {
      uint32_t got = 0;
      const auto start = std::chrono::steady_clock::now();
      cdc.Read(buffer, sizeof buffer, got);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
  test::TUsbTestBed::Instance().Remove(syspath);
  std::sort(ms.begin(), ms.end());
  return ms[1];
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// One source of a ColdFire instrument (values every 10 ms), unplugged and plugged in again,
// QV_BENCH_IDLE_SECONDS times (5 by default). While the instrument is away the application
// polls with a non-blocking Multi_GetReport every 5 ms for 1.5 s: p50, p99 and the slowest of
// those fetches against the read time-out (goal: p99 under two read time-outs). After the
// replug: the fetches until the first value (each one a health-check pass on an empty ring) and
// the time to it in read time-outs (the reopen attempts while the instrument is away run once
// a second, so this lies between one pass and about a second's worth).
void BM_UsbUnplugAndReplug(benchmark::State& state) {
  const double readTimeoutMs = MeasuredReadTimeoutMs();
  auto instrument = std::make_shared<test::TColdfireUsbInstrument>(10);
  instrument->SetTimestamps(true);
  auto in = test::TUsbInstrument::Of(0x16D0, 0x0610, "00B5_CfReplug");
  in.Bulk = instrument;
  std::string syspath = test::TUsbTestBed::Instance().Add(in);
  instrument->Start();
  char buffer[QV_TEXT_BUFFER_SIZE] = {};
  Multi_EnumerateDevices(buffer, 2);
  const int32_t id = CreateMultiSource();
  char connection[QV_TEXT_BUFFER_SIZE] = "CfReplug";
  const std::string absent = "No connection to USB device. Please check connector";
  int32_t result = 0;
  auto fetch = [&] {
    result = Multi_GetReport(id, buffer);
    return std::string(buffer);
  };
  auto isValue = [](const std::string& line) { return line.rfind("7040; ", 0) == 0; };
  // Fetches (polling every 5 ms while there is nothing) until done(line) or 10 s; the count.
  auto fetchUntil = [&](auto done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int64_t n = 1; std::chrono::steady_clock::now() < end; ++n) {
      const std::string line = fetch();
      if (done(line)) return n;
      if (line.empty() || line == "7000;") std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return int64_t{-1};
  };
  std::vector<double> absentMs;
  double passes = 0, replugMs = 0;
  int cycles = 0;
  // Some values first: the time stamps tell the library that the instrument measures.
  int values = 0;
  if (Multi_OpenConnection(id, connection, 0) != QV_Result_Ok ||
      fetchUntil([&](const std::string& line) { return isValue(line) && ++values >= 10; }) < 0) {
    state.SkipWithError("the instrument did not open");
  } else {
    for (auto _ : state) {
      for (int c = 0; c < IdleSeconds(); ++c) {
        instrument->Unplug();
        test::TUsbTestBed::Instance().Unplug(syspath);
        if (fetchUntil([&](const std::string& line) { return result != QV_Result_Ok && line == absent; }) < 0) {
          state.SkipWithError("the lost instrument was not reported");
          break;
        }
        const auto back = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        while (std::chrono::steady_clock::now() < back) {
          const auto start = std::chrono::steady_clock::now();
          fetch();
          absentMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        syspath = test::TUsbTestBed::Instance().Add(in);
        const auto start = std::chrono::steady_clock::now();
        const int64_t n = fetchUntil(isValue);
        if (n < 0) {
          state.SkipWithError("no value after the replug");
          break;
        }
        replugMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        passes += static_cast<double>(n);
        ++cycles;
      }
    }
  }
  Multi_CloseConnection(id);
  instrument->Stop();
  test::TUsbTestBed::Instance().Remove(syspath);
  if (cycles == 0) return;
  state.counters["read_timeout_ms"] = readTimeoutMs;
  state.counters["absent_p50_ms"] = Percentile(absentMs, 0.5);
  state.counters["absent_p99_ms"] = Percentile(absentMs, 0.99);
  state.counters["absent_max_ms"] = Percentile(absentMs, 1.0);
  state.counters["absent_p99_per_read_timeout"] = Percentile(absentMs, 0.99) / readTimeoutMs;
  state.counters["replug_passes"] = passes / cycles;
  state.counters["replug_ms"] = replugMs / cycles;
  state.counters["replug_read_timeouts"] = replugMs / cycles / readTimeoutMs;
}
BENCHMARK(BM_UsbUnplugAndReplug)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
