// The HID instrument's thread with its transfers handed in: what it counts as pending while a
// command longer than one record goes out record by record.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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
// Commands taken while a record is being written: the write under way decides its command first
// (a block whose last record it is was written whole; one whose first record it is was not), so
// that each command is either written whole or taken to be named, never both, and nothing taken
// goes out later. Rows: the record under way is a block's last, a block's first, a one-record
// command.
TEST(HidThread, TakenCommandsAreThoseNotWrittenWholeAndNoneOfThemGoesOutLater) {
  const std::string block = std::string("\x85\x23\x00\x07\xE0\x80", 6) + std::string(128, '\x11');
  const std::string stop("\x85\x60", 2), one(1, '\x0F');
  const struct {
    const char* name;
    std::vector<std::string> commands;
    size_t writtenBefore;  // records out before the one under way
  } rows[] = {
      {"a block's last record", {block, stop}, 1},
      {"a block's first record", {block, stop}, 0},
      {"a one-record command", {one, stop}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TCircularBuffer ring(0, 4096, nullptr, true);
    std::mutex lock;
    std::condition_variable wake;
    size_t allowed = row.writtenBefore;
    bool entered = false, holdReads = false;
    std::vector<std::string> written;
    auto write = [&](const std::string& record) {
      std::unique_lock l(lock);
      entered = written.size() == row.writtenBefore;
      // The thread reads after this record until the commands are taken: no other record gets
      // between.
      if (entered) holdReads = true;
      wake.notify_all();
      wake.wait(l, [&] { return allowed > written.size(); });
      written.push_back(record);
      return true;
    };
    auto read = [&](std::string& data) {
      data.clear();
      std::unique_lock l(lock);
      wake.wait_for(l, std::chrono::milliseconds(1), [] { return false; });
      wake.wait_for(l, std::chrono::seconds(20), [&] { return !holdReads; });
      return true;
    };
    THIDThread thread(0, ring, read, write, 128, [] { return false; });
    ASSERT_TRUE(thread.Start());
    for (const auto& c : row.commands) thread.WriteCommand(c);
    {
      std::unique_lock l(lock);
      ASSERT_TRUE(wake.wait_for(l, std::chrono::seconds(20), [&] { return entered; }));
    }
    std::vector<std::string> taken;
    std::atomic<bool> calling{false};
    std::thread taker([&] {
      calling = true;
      taken = thread.TakeCommands();
    });
    // The record under way ends only once the taker is in its call (or about to be: either order
    // must leave each command written or taken).
    ASSERT_TRUE(test::WaitUntil([&] { return calling.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
      // The record under way ends; the next write waits.
      std::lock_guard l(lock);
      allowed = row.writtenBefore + 1;
      wake.notify_all();
    }
    taker.join();
    {
      std::lock_guard l(lock);
      holdReads = false;
      wake.notify_all();
    }
    EXPECT_EQ(thread.GetPendingCmdsCount(), 0);
    EXPECT_TRUE(thread.TakeCommands().empty());  // named once
    // A command made after the loss goes out whole, and nothing taken before it.
    const std::string after(1, '\x01');
    thread.WriteCommand(after);
    {
      std::lock_guard l(lock);
      allowed = 100;
      wake.notify_all();
    }
    EXPECT_TRUE(test::WaitUntil([&] { return thread.GetPendingCmdsCount() == 0; }));
    thread.Terminate();
    thread.Join();
    std::lock_guard l(lock);
    std::string out;
    for (const auto& r : written) out += r;
    const std::string afterRecord = THIDThread::MakeRecords(after, 128);
    ASSERT_GE(out.size(), afterRecord.size());
    EXPECT_EQ(out.substr(out.size() - afterRecord.size()), afterRecord);
    out.resize(out.size() - afterRecord.size());
    std::string whole;
    for (const auto& c : row.commands) {
      const std::string records = THIDThread::MakeRecords(c, 128);
      const bool isTaken = std::find(taken.begin(), taken.end(), c) != taken.end();
      const bool isWritten = out.compare(0, records.size(), records) == 0 && out.size() >= records.size();
      EXPECT_NE(isTaken, isWritten) << "command of " << c.size() << " bytes";
      if (isWritten) out.erase(0, records.size());
      else if (isTaken && !out.empty() && records.compare(0, out.size(), out) == 0) out.clear();  // its first records only
    }
    EXPECT_TRUE(out.empty()) << out.size() << " bytes written of commands taken";
  }
}

}  // namespace
}  // namespace qv
