// Enumeration holds the API lock: Multi_EnumerateDevices with 16 instruments on the USB test
// bed against the bare libusb work it has to do (the device list, per instrument one open, three
// string reads and a close), measured in the same run. The program runs itself again under the
// umockdev preload when started without it.
#include <benchmark/benchmark.h>
#include <libusb.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/QV_DeviceEnum.h"
#include "rigs/UsbTestBed.h"
#include "usb_serial/QV_LibUsbClasses.h"
#include "usb_serial/QV_LocalDevice.h"

namespace {

using namespace qv;

__attribute__((constructor)) void RunUnderTestBed() { test::RunUnderTestBedPreload(); }

constexpr int kInstruments = 16;

void AddInstruments() {
  static bool added = false;
  if (added) return;
  added = true;
  for (int i = 0; i < kInstruments; ++i) {
    test::TUsbInstrument in;
    in.VID = 0x16D0;
    in.PID = i % 2 ? 0x0612 : 0x0610;
    in.Serial = std::to_string(1000 + i) + "_Bench" + std::to_string(i);
    test::TUsbTestBed::Instance().Add(in);
  }
}

// What any enumeration of these instruments has to do.
int BareLibUsbWork() {
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(LibUsbContext(), &list);
  int found = 0;
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
    bool instrument = false;
    for (const auto& row : UsbIdTable()) instrument |= row.VID == d.idVendor && row.PID == d.idProduct;
    if (!instrument) continue;
    libusb_device_handle* h = nullptr;
    if (libusb_open(list[i], &h) != 0) continue;
    unsigned char buffer[256];
    for (uint8_t index : {d.iSerialNumber, d.iProduct, d.iManufacturer})
      if (index) libusb_get_string_descriptor_ascii(h, index, buffer, sizeof buffer);
    libusb_close(h);
    ++found;
  }
  if (n > 0) libusb_free_device_list(list, 1);
  return found;
}

void BM_EnumerateVsBareLibUsb(benchmark::State& state) {
  AddInstruments();
  char names[1024];
  double library = 0, bare = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    EnumerateDevices(names, 2);
    auto t1 = std::chrono::steady_clock::now();
    const int found = BareLibUsbWork();
    auto t2 = std::chrono::steady_clock::now();
    library += std::chrono::duration<double>(t1 - t0).count();
    bare += std::chrono::duration<double>(t2 - t1).count();
    if (found != kInstruments) state.SkipWithError("the test bed lost instruments");
  }
  state.counters["enumerate_ms"] = 1000.0 * library / static_cast<double>(state.iterations());
  state.counters["bare_ms"] = 1000.0 * bare / static_cast<double>(state.iterations());
  state.counters["vs_bare"] = library / bare;
}
BENCHMARK(BM_EnumerateVsBareLibUsb)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
