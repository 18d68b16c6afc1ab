// The fixture of tests on the USB test bed: skipped when the program does not run under the
// umockdev preload, and every instrument is taken away before and after each test. (Apart from
// UsbTestBed.h, which programs without GoogleTest use too.)
#pragma once

#include <gtest/gtest.h>

#include "rigs/UsbTestBed.h"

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
};

}  // namespace qv::test
