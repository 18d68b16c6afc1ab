// Shared by the UYD tests: the library's test double loaded by path for the test's length,
// so that the library under test finds it by name, and nothing of it left loaded afterwards.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "network/UYD_Library.h"
#include "rigs/QvmLinkDouble.h"

namespace qv::test {

class TUYDDoubleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UnloadUYDLib();
    ASSERT_FALSE(QvmLinkLoaded()) << "a libqvm_link.so is findable before the test loaded one";
    Double = std::make_unique<TQvmDouble>();
  }
  void TearDown() override {
    UnloadUYDLib();
    Double.reset();
    EXPECT_FALSE(QvmLinkLoaded());
  }
  static QvmConfig Config(uint8_t channels, uint8_t mode, uint16_t interval) {
    QvmConfig c{};
    c.channel_count = channels;
    c.mode = mode;
    c.interval_ms = interval;
    return c;
  }

  std::unique_ptr<TQvmDouble> Double;
};

}  // namespace qv::test
