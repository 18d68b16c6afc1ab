// USB HID instruments. An open instrument that has fallen silent on the USB test bed:
// interrupt transfers per second and process CPU once the HID thread has seen one second of
// silence (goal: no transfers at all, the thread rests until the next command), against a
// bare loop of interrupt reads with the same 1000 ms time-out on the same bed, which is what a
// thread that never rests would cost. The program runs itself again under the umockdev preload
// when started without it.
#include "IdleMeasure.h"
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "rigs/HidUsbInstrument.h"
#include "rigs/UsbTestBed.h"
#include "usb_serial/QV_LibUsbClasses.h"
#include "usb_serial/QV_UsbDevice.h"

namespace {

using namespace qv;

__attribute__((constructor)) void RunUnderTestBed() { test::RunUnderTestBedPreload(); }

using qv::bench::CpuSeconds;
using qv::bench::IdleSeconds;

template <class Pred>
bool WaitUntil(Pred pred, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void BM_HidIdleOpenInstrument(benchmark::State& state) {
  auto instrument = std::make_shared<test::THidUsbInstrument>();
  auto in = test::TUsbInstrument::Of(0xC1CA, 0x0003, "00B3_HidIdle", true);
  in.Bulk = instrument;
  const std::string syspath = test::TUsbTestBed::Instance().Add(in);
  instrument->Start(false);  // answers the version command, then falls silent
  for (auto _ : state) {
    TQV_UsbDevice dev(0, 0, nullptr, false, TQV_DeviceKind::QV_HID, "usb:C1CA:0003:00B3_HidIdle", 0xC1CA, 0x0003,
                      "00B3_HidIdle", "QV", "QV");
    std::string error;
    if (!dev.OpenPort(error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    // One second of silence ends the thread's read; it then rests.
    if (!WaitUntil([&] { return dev.GetHIDThread() && dev.GetHIDThread()->SuspendedAfterRead(); }, 10000)) {
      state.SkipWithError("the HID thread never rested");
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
BENCHMARK(BM_HidIdleOpenInstrument)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The limit: interrupt reads back to back, each ending with its 1000 ms time-out.
void BM_HidIdleBareLibusbLimit(benchmark::State& state) {
  auto instrument = std::make_shared<test::THidUsbInstrument>();
  auto in = test::TUsbInstrument::Of(0xC1CA, 0x0003, "00B4_HidBare", true);
  in.Bulk = instrument;
  const std::string syspath = test::TUsbTestBed::Instance().Add(in);
  for (auto _ : state) {
    TQV_LibUsbDeviceHID hid(0, 0xC1CA, 0x0003, "00B4_HidBare");
    const uint64_t inBefore = instrument->InSubmits();
    const double cpu = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(IdleSeconds());
    std::string data;
    while (std::chrono::steady_clock::now() < end) hid.hid_read(data, 64);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["cpu_per_s"] = (CpuSeconds() - cpu) / wall;
    state.counters["in_per_s"] = static_cast<double>(instrument->InSubmits() - inBefore) / wall;
  }
  test::TUsbTestBed::Instance().Remove(syspath);
}
BENCHMARK(BM_HidIdleBareLibusbLimit)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
