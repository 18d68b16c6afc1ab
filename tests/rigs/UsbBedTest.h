// The fixture of tests on the USB test bed: skipped when the program does not run under the
// umockdev preload, and every instrument is taken away before and after each test. (Apart from
// UsbTestBed.h, which programs without GoogleTest use too.)
#pragma once

#include <gtest/gtest.h>

#include "rigs/UsbTestBed.h"
#include "usb_serial/QV_LibUsbClasses.h"

namespace qv::test {

class TUsbBedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TUsbTestBed::Available()) GTEST_SKIP() << "not running under the umockdev preload";
    TUsbTestBed::Instance().RemoveAll();
  }
  void TearDown() override {
    if (TUsbTestBed::Available()) TUsbTestBed::Instance().RemoveAll();
  }

  // The child is forked from this threaded process and inherits every lock as it stood: libusb's
  // hotplug thread takes one of libusb's locks for each event it reads, and a child forked in
  // that moment would wait for it forever. A context opened after the instruments were attached
  // finds them by its first scan and has no event left to read; the child uses it (an
  // unprivileged process cannot open a context of its own on the test bed).
  static std::string RunAsUnprivilegedChild(const std::function<std::string()>& check) {
    FinalizeLibUsbUnit();
    InitializeLibUsbUnit();
    LibUsbContext();
    return test::RunAsUnprivilegedChild(check);
  }
};

}  // namespace qv::test
