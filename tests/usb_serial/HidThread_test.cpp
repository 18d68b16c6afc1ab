// The HID instrument's thread with its transfers handed in: what it counts as pending while a
// command longer than one record goes out record by record.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "core/CircularBuffer.h"
#include "usb_serial/QV_HidThread.h"

namespace qv {
namespace {

// A calibration block (132 to 134 bytes with its length byte) takes two records: it is one
// command, pending until its last record is out, as an application that waits for the count to
// reach 0 before it closes needs.
TEST(HidThread, PendingCountsCommandsUntilTheirLastRecordIsWritten) {
  TCircularBuffer ring(0, 4096, nullptr, true);
  std::mutex lock;
  std::condition_variable wake;
  size_t allowed = 0;
  std::vector<std::string> written;
  auto write = [&](const std::string& record) {
    std::unique_lock l(lock);
    wake.wait(l, [&] { return allowed > written.size(); });
    written.push_back(record);
    return true;
  };
  // The instrument talks without sending data: the thread goes on writing.
  auto read = [](std::string& data) {
    data.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  };
  THIDThread thread(0, ring, read, write, 128, [] { return false; });
  ASSERT_TRUE(thread.Start());
  const std::string block = std::string("\x85\x23\x00\x07\xE0\x80", 6) + std::string(128, '\x11');
  thread.WriteCommand(block);
  thread.WriteCommand(std::string("\x85\x60", 2));
  EXPECT_EQ(thread.GetPendingCmdsCount(), 2);
  auto allow = [&](size_t records) {
    std::lock_guard l(lock);
    allowed = records;
    wake.notify_all();
  };
  auto writtenCount = [&] {
    std::lock_guard l(lock);
    return written.size();
  };
  allow(1);
  ASSERT_TRUE(test::WaitUntil([&] { return writtenCount() == 1; }));
  EXPECT_EQ(thread.GetPendingCmdsCount(), 2);  // half a block is not written
  allow(2);
  EXPECT_TRUE(test::WaitUntil([&] { return thread.GetPendingCmdsCount() == 1; }));
  allow(3);
  EXPECT_TRUE(test::WaitUntil([&] { return thread.GetPendingCmdsCount() == 0; }));
  std::lock_guard l(lock);
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0], THIDThread::MakeRecords(block, 128).substr(0, 128));
  EXPECT_EQ(written[1], THIDThread::MakeRecords(block, 128).substr(128));
  EXPECT_EQ(written[2], THIDThread::MakeRecords(std::string("\x85\x60", 2), 128));
}

// At a loss every command not written whole is taken off, the one half out among them (its
// first record written): the count is 0 at once, and none of its records goes out afterwards.
TEST(HidThread, TakenCommandsAreThoseNotWrittenWholeAndNoneOfThemGoesOutLater) {
  TCircularBuffer ring(0, 4096, nullptr, true);
  std::mutex lock;
  std::condition_variable wake;
  size_t allowed = 1;
  std::vector<std::string> written;
  auto write = [&](const std::string& record) {
    std::unique_lock l(lock);
    wake.wait(l, [&] { return allowed > written.size(); });
    written.push_back(record);
    return true;
  };
  auto read = [](std::string& data) {
    data.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  };
  THIDThread thread(0, ring, read, write, 128, [] { return false; });
  ASSERT_TRUE(thread.Start());
  const std::string block = std::string("\x85\x23\x00\x07\xE0\x80", 6) + std::string(128, '\x11');
  const std::string stop("\x85\x60", 2);
  thread.WriteCommand(block);
  thread.WriteCommand(stop);
  ASSERT_TRUE(test::WaitUntil([&] {
    std::lock_guard l(lock);
    return written.size() == 1;
  }));
  EXPECT_EQ(thread.TakeCommands(), (std::vector<std::string>{block, stop}));
  EXPECT_EQ(thread.GetPendingCmdsCount(), 0);
  EXPECT_TRUE(thread.TakeCommands().empty());  // named once
  // A command made after the loss goes out whole; of the earlier ones at most the record whose
  // transfer was under way when they were taken, and never the stop behind them.
  const std::string after(1, '\x01');
  thread.WriteCommand(after);
  {
    std::lock_guard l(lock);
    allowed = 10;
    wake.notify_all();
  }
  EXPECT_TRUE(test::WaitUntil([&] { return thread.GetPendingCmdsCount() == 0; }));
  thread.Terminate();
  thread.Join();
  std::lock_guard l(lock);
  const std::string records = THIDThread::MakeRecords(block, 128);
  ASSERT_GE(written.size(), 2u);
  ASSERT_LE(written.size(), 3u);
  if (written.size() == 3) {
    EXPECT_EQ(written[1], records.substr(128));
  }
  EXPECT_EQ(written.back(), THIDThread::MakeRecords(after, 128));
}

}  // namespace
}  // namespace qv
