// USB ESP instruments. The record cutting and routing of the reader thread, fed 8192-byte reads
// of 24-value records from memory, against memcpy of the same bytes in the same run (goal: at
// most 50 times memcpy per byte; the headroom counter is the rate over the top rate of an
// instrument, 1 ms and 24 channels: 208,000 bytes/s). And an open, idle instrument on the USB
// test bed: bulk-IN transfers per second and process CPU against a bare libusb_bulk_transfer
// loop with the same time-out on the same bed (goal: at most 1.2 times). The program runs itself
// again under the umockdev preload when started without it. ColdFire blocks fed from memory in
// 64-byte reads, against memcpy of the same bytes in 64-byte pieces in the same run.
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

}  // namespace
