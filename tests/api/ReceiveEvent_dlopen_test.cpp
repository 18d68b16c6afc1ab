// The global receive event as an application uses it: an eventfd it creates, registers and
// polls from a thread of its own.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "ApiClient.h"

namespace {

std::string LibraryPath() { return std::string(QV_BINARY_DIR) + "/lib/libqv_linux_aarch64.so"; }

class ReceiveEvent : public ::testing::Test {
 protected:
  void SetUp() override {
    fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    if (fd >= 0) close(fd);
  }
  bool Readable(int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
  }
  void Drain() {
    eventfd_t value;
    eventfd_read(fd, &value);
  }
  // An application thread waits on the eventfd while the simulator of `id` starts reporting;
  // a bound far beyond the simulator's first report keeps a fault from hanging the test.
  bool WakesWhenReportsArrive(int32_t id) {
    Drain();
    bool woke = false;
    std::thread waiter([&] { woke = Readable(10000); });
    std::string text;
    EXPECT_EQ(api.Open(id, "DemoData", text), 1) << text;
    waiter.join();
    return woke;
  }
  ApiClient api{LibraryPath()};
  void (*configure)(void*, uint8_t) = api.Get<void (*)(void*, uint8_t)>("Multi_ConfigGlobalReceiveEvent");
  int fd = -1;
};

TEST_F(ReceiveEvent, ReachesSourcesCreatedAfterItsRegistrationOnly) {
  configure(&fd, 1);
  // Source 0 existed before: its reports never touch the application's eventfd.
  std::string text;
  ASSERT_EQ(api.Open(0, "DemoData", text), 1) << text;
  char line[1024];
  for (int polls = 0; polls < 1000; ++polls) {
    ASSERT_EQ(api.GetReport(0, line), 1);
    if (line[0] != '\0') break;
    usleep(5000);
  }
  ASSERT_NE(line[0], '\0') << "source 0 delivered nothing";
  EXPECT_FALSE(Readable(0));
  api.CloseConnection(0);

  const int32_t first = api.CreateMultiSource();
  const int32_t second = api.CreateMultiSource();
  EXPECT_TRUE(WakesWhenReportsArrive(first));
  api.CloseConnection(first);
  // The library holds its own descriptor: the application may close and reuse its number.
  const int again = dup(fd);
  close(fd);
  fd = again;
  EXPECT_TRUE(WakesWhenReportsArrive(second));
  ASSERT_EQ(api.GetReport(second, line), 1);
  api.CloseConnection(second);
}

TEST_F(ReceiveEvent, WhatIsNotAnEventfdIsRefused) {
  int notEventFd = STDIN_FILENO;
  configure(&notEventFd, 1);
  const int32_t id = api.CreateMultiSource();
  std::string text;
  ASSERT_EQ(api.Open(id, "DemoData", text), 1) << text;  // a source without a global event
  char line[1024];
  EXPECT_EQ(api.GetReport(id, line), 1);
  api.CloseConnection(id);
  configure(nullptr, 1);
}

}  // namespace
