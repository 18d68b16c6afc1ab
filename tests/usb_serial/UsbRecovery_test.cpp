// The health check and the recovery of a USB device over a pipe the test controls: how the
// reader thread ended decides the error and whether the connection is opened again, and what
// the reopened connection asks of the instrument. The clock is moved by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <deque>
#include <functional>
#include <future>
#include <iterator>
#include <thread>
#include <mutex>

#include "LogCapture.h"
#include "api/MultiSource.h"
#include "api/QV_Source.h"
#include "core/CircularBuffer.h"
#include "core/CommonUtils.h"
#include "devices/QV_Report.h"
#include "usb_serial/QV_LibUsbClasses.h"
#include "usb_serial/QV_LocalDevice.h"
#include "usb_serial/QV_UsbDevice.h"
#include "usb_serial/QV_UsbThread.h"

namespace qv {
namespace {

// Reads wait a little for nothing (as a read time-out does) until the test ends them with a
// failure; opens fail while the instrument is away. Writes are recorded.
struct TLine {
  std::mutex Lock;
  std::condition_variable Wake;
  std::vector<std::string> Written;  // commands without their length byte
  bool Fail = false;                 // the next read fails (the cable is pulled)
  bool Absent = false;               // opening fails with NO_DEVICE
  int ShortBy = 0;                   // writes move this many bytes less (all of them: a time-out)
  bool Held = false;                 // reads wait (a busy machine) until released
  bool WriteFails = false;           // writes fail (the cable is pulled while the thread writes)
  int Opens = 0;                     // open attempts
  std::vector<size_t> OpenMarks;     // the count of commands written when each open succeeded

  std::vector<std::string> Commands() {
    std::lock_guard lock(Lock);
    return Written;
  }
  // Waits until cmd has gone out count times.
  bool Sent(const std::string& cmd, size_t count = 1) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      const auto all = Commands();
      if (static_cast<size_t>(std::count(all.begin(), all.end(), cmd)) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  void Pull() {
    std::lock_guard lock(Lock);
    Fail = true;
    Absent = true;
    Wake.notify_all();
  }
};

class TLinePipe : public TQV_UsbPipe {
 public:
  explicit TLinePipe(std::shared_ptr<TLine> line) : FLine(std::move(line)) {}
  bool Read(uint8_t*, int, uint32_t& got) override {
    got = 0;
    std::unique_lock lock(FLine->Lock);
    FLine->Wake.wait_for(lock, std::chrono::milliseconds(2), [this] { return FLine->Fail; });
    FLine->Wake.wait(lock, [this] { return !FLine->Held || FLine->Fail; });
    if (!FLine->Fail) return true;
    FLine->Fail = false;
    return false;
  }
  bool Write(const uint8_t* buffer, int n, uint32_t& written) override {
    std::lock_guard lock(FLine->Lock);
    if (FLine->WriteFails) {
      written = 0;
      return false;
    }
    if (n > 0) FLine->Written.emplace_back(reinterpret_cast<const char*>(buffer) + 1, static_cast<size_t>(n - 1));
    written = static_cast<uint32_t>(std::max(0, n - FLine->ShortBy));
    return true;
  }
  int PipeErrorCode() const override { return 5; }
  std::string PipeErrorText() const override { return "I/O error"; }
  void SetPipeTimeouts(int32_t, int32_t, int32_t, int32_t) override {}
  void ResetPipe() override {}

 private:
  std::shared_ptr<TLine> FLine;
};

bool WaitUntil(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

class UsbRecoveryTest : public ::testing::Test {
 protected:
  std::unique_ptr<TQV_UsbDevice> Device(uint16_t pid = 0x0612) {
    auto d = std::make_unique<TQV_UsbDevice>(log.Logger(), 1, nullptr, false, TQV_DeviceKind::QV_CDC,
                                             UsbPortName(0x16D0, pid, "0001_Rec", 1, std::vector<uint8_t>{1}),
                                             0x16D0, pid, "0001_Rec", "QV", "Maker");
    d->SetTickSource([this] { return now.load(); });
    TQV_UsbThreadEnvironment env;
    env.OpenPipe = [this](const TQV_UsbDevice&) -> std::unique_ptr<TQV_UsbPipe> {
      if (onOpen) onOpen();
      std::lock_guard lock(line->Lock);
      ++line->Opens;
      if (line->Absent) throw ELibUsb(-4, "LibUsb: QV_USB device not found.");
      line->OpenMarks.push_back(line->Written.size());
      return std::make_unique<TLinePipe>(line);
    };
    env.Pause = [](uint32_t) {};
    d->SetThreadEnvironment(env);
    // Silence is no fault while the reference clock is in error: the thread keeps reading.
    d->SetReferenceClockError(true);
    return d;
  }
  // Opened, the login out, and the instrument seen measuring.
  std::unique_ptr<TQV_UsbDevice> Opened(uint16_t pid = 0x0612) {
    auto d = Device(pid);
    d->SetHardFeature32(0x2001);
    std::string text;
    EXPECT_TRUE(d->OpenPort(text)) << text;
    EXPECT_TRUE(line->Sent(std::string("\xBE", 1)));
    // The instrument's answer to the login.
    d->SetCmdResponse(TQV_CommandKind::none);
    d->SetCFUserID(1);
    d->SetReceivedSec(5);
    return d;
  }
  // Waits for done while the clock moves on, a little at a time and at most a second in all: the
  // pause a write starts is stamped once the write has returned, which a busy machine may put
  // after the test moved the clock past it, and the clock does not move by itself.
  bool WaitPastPauses(const std::function<bool()>& done) {
    const uint64_t cap = now.load() + 1000;
    return WaitUntil([&] {
      if (now.load() < cap) now += 10;
      return done();
    });
  }
  // Two users of a multi-user ColdFire instrument on one reader thread, logged in and seen
  // measuring.
  void OpenTwoUsers(std::unique_ptr<TQV_UsbDevice> (&users)[2]) {
    for (int u = 0; u < 2; ++u) {
      users[u] = Device(0x0611);
      users[u]->SetMultiUSB();
      std::string text;
      ASSERT_TRUE(users[u]->OpenPort(text)) << text;
    }
    ASSERT_EQ(users[0]->GetUsbThread(), users[1]->GetUsbThread());
    ASSERT_TRUE(line->Sent(std::string("\xBE", 1), 2));
    for (int u = 0; u < 2; ++u) {
      users[u]->SetCFUserID(static_cast<uint8_t>(u + 1));
      users[u]->SetReceivedSec(5);
    }
  }
  // A user that shared a lost connection comes back through its own health checks.
  void ComeBack(TQV_UsbDevice& d) {
    for (int i = 0; i < 3 && !d.GetPortIsOpened(); ++i) {
      d.CDCCheckThreadEnd();
      now += 1000;
    }
  }
  // Moves the clock past the pause of the write last seen going out, once the thread has stamped
  // it (after the write returned, on a busy machine after the test looked): the clock stands
  // still meanwhile, so the stamped pause shows as running on the instrument's owner.
  void PastThePause(TQV_UsbDevice& owner) {
    ASSERT_TRUE(WaitUntil([&] { return owner.GetDelayNextCmdMs() > 0; }));
    now += 100;
  }
  // Pulls the cable and waits for the thread to see it.
  void Pull(TQV_UsbDevice& d) {
    line->Pull();
    ASSERT_TRUE(WaitUntil([&] { return d.GetUsbThread()->Terminated(); }));
  }
  int Opens() {
    std::lock_guard lock(line->Lock);
    return line->Opens;
  }
  void Plug() {
    std::lock_guard lock(line->Lock);
    line->Absent = false;
  }
  // The errors a few fetches of d take, each after the health check an empty ring runs.
  static std::string Fetches(TQV_UsbDevice& d) {
    std::string all;
    for (int i = 0; i < 3; ++i) {
      d.CDCCheckThreadEnd();
      std::string text;
      if (d.TakeLastError(text) != QV_No_Err) all += text + " / ";
    }
    return all;
  }

  test::TLogCapture log;
  std::function<void()> onOpen;  // runs as the instrument is opened
  std::atomic<uint64_t> now{100000};
  std::shared_ptr<TLine> line = std::make_shared<TLine>();
};

TEST_F(UsbRecoveryTest, ALostInstrumentIsLookedForOnceASecondAndGoesOnWhereItBrokeOff) {
  auto d = Opened();
  d->SetRepeatAddress(0x12345);
  Pull(*d);
  EXPECT_TRUE(d->CDCCheckThreadEnd());
  // Gone: not connected, and the fetch keeps asking while the recovery waits.
  EXPECT_EQ(d->GetLastError(), QV_DeviceNotConnected);
  EXPECT_TRUE(d->IsRecovering());
  EXPECT_EQ(Opens(), 2);
  d->ClearError();
  now += 999;
  EXPECT_TRUE(d->CDCCheckThreadEnd());
  EXPECT_EQ(Opens(), 2) << "no attempt within the second";
  EXPECT_EQ(d->GetLastError(), QV_DeviceNotConnected) << "the standing error is given again";
  d->ClearError();

  Plug();
  now += 1;
  d->CDCCheckThreadEnd();
  EXPECT_EQ(Opens(), 3);
  EXPECT_TRUE(d->GetPortIsOpened());
  EXPECT_TRUE(d->GetIsReconnected());
  EXPECT_FALSE(d->IsRecovering());
  EXPECT_TRUE(line->Sent(std::string("\x04\x73\x00\x01\x23\x45", 6)));
  // The stream going on ends the reconnect and tells the application.
  d->SetDeviceBufferAmount(0);
  EXPECT_FALSE(d->GetIsReconnected());
  EXPECT_EQ(d->GetLastError(), QV_No_Err_Recovered);
  d->ClosePort();
}

// The thread has ended (the cable pulled) and the fetch has taken its error, but no health check
// has stopped it yet: a command written meanwhile is not written on the ended connection, whether
// the line would take it, take it short or fail, and its call says so at once.
TEST_F(UsbRecoveryTest, AWriteOnAnEndedThreadIsNotWrittenAndFailsAtOnce) {
  for (const int row : {0, 1, 3, -1}) {
    line = std::make_shared<TLine>();
    auto d = Opened();
    Pull(*d);
    d->ClearError();
    {
      std::lock_guard lock(line->Lock);
      line->ShortBy = std::max(row, 0);
      line->WriteFails = row < 0;
    }
    now += 100;  // past the pause after the login
    const size_t before = line->Commands().size();
    EXPECT_FALSE(d->WriteCommand(std::string("\x85\x41", 2))) << row << log.Text();
    EXPECT_EQ(d->GetLastError(), QV_WriteError) << row;
    EXPECT_EQ(d->GetLastErrorText(), "Command 8541 not sent: the connection to the USB device was lost") << row;
    EXPECT_EQ(line->Commands().size(), before) << row;
    d->ClosePort();
  }
}

// The same, with a fetch taking the device's error on every empty read meanwhile: each failed
// command still returns its failure, which the fetch never gets instead.
TEST_F(UsbRecoveryTest, FailedWritesOnAnEndedThreadAreTheCommandsBesideAFetch) {
  auto d = Opened();
  Pull(*d);
  d->ClearError();
  {
    std::lock_guard lock(line->Lock);
    line->ShortBy = 3;
  }
  now += 100;  // past the pause after the login
  TQV_ReportDevice report(*d);
  std::atomic<bool> stop{false};
  std::atomic<int> fetched{0};
  std::thread fetch([&] {
    std::string text;
    while (!stop)
      if (d->TakeLastError(text) != QV_No_Err) ++fetched;
  });
  constexpr int kCommands = 2000;
  int done = 0;
  for (int i = 0; i < kCommands; ++i) {
    std::string cmd("\x85\x41", 2);
    if (report.SendCommand(cmd) == QV_No_Err) ++done;
  }
  stop = true;
  fetch.join();
  EXPECT_EQ(done, 0) << "of " << kCommands << " failed writes reported done";
  EXPECT_EQ(fetched.load(), 0) << "command failures taken by the fetch";
  d->ClosePort();
}

// On a busy machine the reader thread writes the login long after the opening: the users check
// waits for it to go out (here it goes out short and ends the thread), however long the thread's
// first read takes, and the opening then fails with the write's error.
TEST_F(UsbRecoveryTest, TheUsersCheckWaitsUntilTheLoginHasGoneOutOrFailed) {
  {
    std::lock_guard lock(line->Lock);
    line->Held = true;
    line->ShortBy = 1;
  }
  auto d = Device();
  d->SetReferenceClockError(false);
  std::string text;
  ASSERT_TRUE(d->OpenPort(text)) << text;
  TSourceItem source(CreateMultiSource(), nullptr, true);
  source.SetActualDevice(std::move(d), false);
  std::string error;
  auto check = std::async(std::launch::async, [&] { return source.CheckTooManyUsers(error); });
  // The first read goes on once the check has given up or waits for the login.
  while (check.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
         !log.Has("TQV_UsbDevice.AwaitLoginSent")) {
  }
  {
    std::lock_guard lock(line->Lock);
    line->Held = false;
  }
  line->Wake.notify_all();
  EXPECT_EQ(check.get(), QV_WriteError);
  EXPECT_EQ(error, "Writing to USB device failed: timeout");
}

// The login never went out (the reader thread is still held in its first read when the wait
// ends): the check does not pass as if the instrument had said nothing; the opening fails with
// the write error, without trying to read answers for the rest of its time.
TEST_F(UsbRecoveryTest, TheUsersCheckFailsWhenTheLoginDidNotGoOut) {
  {
    std::lock_guard lock(line->Lock);
    line->Held = true;
  }
  auto d = Device();
  d->SetLoginWaitMs(30);
  std::string text;
  ASSERT_TRUE(d->OpenPort(text)) << text;
  TSourceItem source(CreateMultiSource(), nullptr, true);
  source.SetActualDevice(std::move(d), false);
  std::string error;
  EXPECT_EQ(source.CheckTooManyUsers(error), QV_WriteError);
  EXPECT_EQ(error, "Writing to USB device failed: timeout");
  EXPECT_TRUE(line->Commands().empty());
  EXPECT_FALSE(log.Has("CheckTooManyUsers: CallCounter=1"));
  {
    std::lock_guard lock(line->Lock);
    line->Held = false;
  }
  line->Wake.notify_all();
}

// An interrupt ends the waits that run when it comes; it leaves nothing behind that changes what
// the connection does later (the source aims its interrupts at the connection it closes; one
// that came to a connection it then did not close is over).
TEST_F(UsbRecoveryTest, AnInterruptThatIsOverChangesNothingLater) {
  // The users check after it still waits for the login.
  {
    {
      std::lock_guard lock(line->Lock);
      line->Held = true;
    }
    auto d = Device();
    std::string text;
    ASSERT_TRUE(d->OpenPort(text)) << text;
    d->Interrupt();
    TSourceItem source(CreateMultiSource(), nullptr, true);
    source.SetActualDevice(std::move(d), false);
    std::string error;
    auto check = std::async(std::launch::async, [&] { return source.CheckTooManyUsers(error); });
    while (check.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
           !log.Has("TQV_UsbDevice.AwaitLoginSent")) {
    }
    {
      std::lock_guard lock(line->Lock);
      line->Held = false;
    }
    line->Wake.notify_all();
    EXPECT_EQ(check.get(), QV_No_Err) << error;
    EXPECT_TRUE(line->Sent(std::string("\xBE", 1)));
  }
  // A lost connection afterwards is recovered, not left closed.
  line = std::make_shared<TLine>();
  auto d = Opened();
  d->Interrupt();
  Pull(*d);
  Plug();
  EXPECT_TRUE(d->CDCCheckThreadEnd());
  EXPECT_EQ(Opens(), 2);
  EXPECT_TRUE(d->GetPortIsOpened());
  EXPECT_EQ(d->GetLastError(), QV_Err_DataTransferInterrupted) << d->GetLastErrorText();
  EXPECT_FALSE(log.Has("RecoverFromUSBError: closing -> stop"));
  d->ClosePort();
}

// A command held in the reader thread's queue (behind an earlier command's pause, or behind an
// answer its user awaits) when the thread ends, and no health check has run yet: a new write, by
// the same user or another, drives nothing of the ended thread's queue out. The held command
// never goes out (after the reopening the instrument is asked for its stream again, not for what
// was held) and its user's fetch names it.
TEST_F(UsbRecoveryTest, ACommandHeldInTheQueueOfAnEndedThreadFails) {
  const std::string held("\x85\x42\x00", 3);
  for (const bool awaited : {false, true})
    for (const bool other : {false, true}) {
      const std::string name = std::string(awaited ? "an answer awaited" : "a pause") + (other ? ", user 2 writes" : ", the user writes");
      line = std::make_shared<TLine>();
      auto d = Opened();
      d->SetRepeatAddress(0x12345);
      auto d2 = Device();
      PastThePause(*d);  // after the first login
      std::string text;
      ASSERT_TRUE(d2->OpenPort(text)) << text;
      ASSERT_TRUE(line->Sent(std::string("\xBE", 1), 2));
      d2->SetCmdResponse(TQV_CommandKind::none);
      d2->SetCFUserID(2);
      PastThePause(*d);  // after the second
      if (awaited)
        d->SetCmdResponse(TQV_CommandKind::mode);
      else
        ASSERT_TRUE(d->WriteCommand(std::string("\x85\x41", 2))) << d->GetLastErrorText();  // its pause holds the next
      ASSERT_TRUE(line->Sent(std::string("\x85\x41", 2), awaited ? 0 : 1));
      ASSERT_TRUE(d->WriteCommand(held)) << name << ": " << d->GetLastErrorText();
      EXPECT_EQ(d->GetUsbThread()->GetPendingCmdsCount(d.get()), 1) << name;
      Pull(*d);
      d->ClearError();
      now += 100;  // past the pause
      const size_t before = line->Commands().size();
      TQV_CallError error;
      EXPECT_FALSE((other ? d2 : d)->WriteCommand(std::string("\x85\x11", 2), error)) << name;
      EXPECT_EQ(error.Text, "Command 8511 not sent: the connection to the USB device was lost") << name;
      EXPECT_EQ(line->Commands().size(), before) << name;
      std::string fetched = Fetches(*d);
      Plug();
      now += 1000;
      fetched += Fetches(*d);
      EXPECT_TRUE(d->GetPortIsOpened()) << name;
      EXPECT_TRUE(line->Sent(std::string("\x04\x73\x00\x01\x23\x45", 6))) << name;
      EXPECT_NE(fetched.find("Command 854200 not sent"), std::string::npos) << name << ": " << fetched;
      const auto all = line->Commands();
      EXPECT_EQ(std::count(all.begin(), all.end(), held), 0) << name;
      d2->ClosePort();
      d->ClosePort();
    }
}

// A command made after the loss, while the instrument is away, waits in the source's own list
// behind a command pause; a fetch's command step then takes it while the source has no reader
// thread. It cannot be written, and it is named once, with the loss (a fetch's own "not open" is
// replaced by the absent instrument's text), never dropped without a word.
TEST_F(UsbRecoveryTest, ACommandTakenWhileTheInstrumentIsAwayIsNamedNotDropped) {
  auto d = Opened();
  TQV_ReportDevice report(*d);
  Pull(*d);
  d->CDCCheckThreadEnd();
  ASSERT_EQ(d->GetUsbThread(), nullptr);
  d->ClearError();
  d->TQV_BaseDevice::SetDelayNextCmdMs(50);
  std::string cmd("\x85\x41", 2);
  ASSERT_EQ(report.SendCommand(cmd), QV_No_Err);
  ASSERT_EQ(report.GetPendingCmdsCount(), 1);
  now += 100;  // past the pause
  std::string named;
  for (int i = 0; i < 6 && report.GetPendingCmdsCount() != 0; ++i) {
    std::string text;
    const TQV_ErrorCode code = report.GetReport(text);
    if (code != QV_No_Err && code != QV_DeviceNotConnected) named += text + " / ";
  }
  EXPECT_EQ(report.GetPendingCmdsCount(), 0);
  Plug();
  now += 1000;
  named += Fetches(*d);
  const std::string text = "Command 8541 not sent: the connection to the USB device was lost";
  size_t count = 0;
  for (size_t at = named.find(text); at != std::string::npos; at = named.find(text, at + 1)) ++count;
  EXPECT_EQ(count, 1u) << named;
  const auto all = line->Commands();
  EXPECT_EQ(std::count(all.begin(), all.end(), cmd), 0);
  d->ClosePort();
}

// Several users write on one ended thread, each driving the queue: every caller learns what
// became of its own command, however many commands of others were taken meanwhile, and a
// failure goes to the caller whose command failed, never to another user's fetch.
TEST_F(UsbRecoveryTest, EveryCallerOnAnEndedThreadLearnsTheOutcomeOfItsOwnCommand) {
  // ColdFire users: no pause between commands.
  const auto users = [this](int n) {
    std::vector<std::unique_ptr<TQV_UsbDevice>> all;
    for (int i = 0; i < n; ++i) {
      auto d = Device(0x0611);
      d->SetMultiUSB();
      std::string text;
      EXPECT_TRUE(d->OpenPort(text)) << text;
      all.push_back(std::move(d));
    }
    EXPECT_TRUE(line->Sent(std::string("\xBE", 1), static_cast<size_t>(n)));
    EXPECT_EQ(all.front()->GetUsbThread(), all.back()->GetUsbThread());
    Pull(*all.front());
    for (auto& d : all) d->ClearError();
    return all;
  };
  // The line would still take them: none goes out on the ended connection, and each caller is
  // told of its own command.
  {
    auto all = users(6);
    constexpr int kEach = 400;
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (auto& d : all)
      callers.emplace_back([&, dev = d.get()] {
        for (int i = 0; i < kEach; ++i) {
          TQV_CallError error;
          if (dev->WriteCommand(std::string("\x85\x41", 2), error) ||
              error.Text != "Command 8541 not sent: the connection to the USB device was lost")
            ++wrong;
        }
      });
    for (auto& c : callers) c.join();
    EXPECT_EQ(wrong.load(), 0) << "of " << 6 * kEach << " commands not reported as not sent";
    const auto sent = line->Commands();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), std::string("\x85\x41", 2)), 0);
    for (auto& d : all) d->ClosePort();
  }
  // The line fails every write: each caller gets its own command's outcome, and no fetch gets it.
  {
    line = std::make_shared<TLine>();
    auto all = users(2);
    {
      std::lock_guard lock(line->Lock);
      line->WriteFails = true;
    }
    const std::string cmds[2] = {std::string("\x85\x41", 2), std::string("\x85\x42\x00", 3)};
    std::atomic<bool> stop{false};
    std::atomic<int> fetched{0}, wrong{0};
    std::thread fetch([&] {
      std::string text;
      while (!stop)
        for (auto& d : all)
          if (d->TakeLastError(text) != QV_No_Err) ++fetched;
    });
    std::vector<std::thread> callers;
    for (int u = 0; u < 2; ++u)
      callers.emplace_back([&, u] {
        const std::string expected = "Command " + TQV_BaseDevice::CommandToLogText(cmds[u]) + " not sent";
        for (int i = 0; i < 300; ++i) {
          TQV_CallError error;
          if (all[static_cast<size_t>(u)]->WriteCommand(cmds[u], error) || error.Text.rfind(expected, 0) != 0) ++wrong;
        }
      });
    for (auto& c : callers) c.join();
    stop = true;
    fetch.join();
    EXPECT_EQ(wrong.load(), 0) << "of 600 failed writes not reported with their own failure";
    EXPECT_EQ(fetched.load(), 0) << "command failures taken by a fetch";
    for (auto& d : all) d->ClosePort();
  }
  // A user the instrument refused: its command is not written, and the call says so.
  {
    line = std::make_shared<TLine>();
    auto d = Opened();
    Pull(*d);
    d->ClearError();
    now += 100;  // past the pause after the login
    d->SetTooManyUsers();
    const size_t before = line->Commands().size();
    EXPECT_FALSE(d->WriteCommand(std::string("\x85\x41", 2)));
    EXPECT_EQ(d->GetLastError(), QV_TooManyUser) << d->GetLastErrorText();
    EXPECT_EQ(line->Commands().size(), before);
    d->ClosePort();
  }
}

// Another thread of the application writes all through a recovery after a reconnect that did not
// go on: every command reported written goes out once, in the order made, and none made meanwhile
// goes out on the reopened connection ahead of the command that restarts the stream; the others
// fail to their callers.
TEST_F(UsbRecoveryTest, CommandsMadeDuringARecoveryAreWrittenInOrderOrFail) {
  for (int round = 0; round < 5; ++round) {
    line = std::make_shared<TLine>();
    auto d = Opened(0x0611);  // ColdFire: no pause between commands
    d->SetRepeatAddress(0x200);
    Pull(*d);
    Plug();
    d->CDCCheckThreadEnd();
    ASSERT_TRUE(d->GetIsReconnected());
    std::atomic<bool> stop{false};
    ASSERT_TRUE(WaitUntil([&] { return d->GetPendingCmdsCount() == 0; }));
    const auto command = [](int k) { return std::string{'\x85', '\x41', static_cast<char>(k >> 8), static_cast<char>(k)}; };
    std::atomic<int> made{0};
    std::vector<bool> reported;
    std::thread writer([&] {
      for (int k = 0; !stop && k < 0x10000; ++k) {
        TQV_CallError error;
        reported.push_back(d->WriteCommand(command(k), error));
        ++made;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        while (!stop && d->GetPendingCmdsCount() > 20) std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    EXPECT_TRUE(WaitUntil([&] { return made >= 5; }));
    const size_t opens = line->OpenMarks.size();
    // A busy machine: the old connection's thread takes no command while the recovery stops the
    // user, until the user has left it.
    {
      std::lock_guard lock(line->Lock);
      line->Held = true;
    }
    const auto old = d->GetUsbThread();
    std::thread release([&] {
      WaitUntil([&] { return d->GetUsbThread() != old; });  // the user has left it
      std::lock_guard lock(line->Lock);
      line->Held = false;
      line->Wake.notify_all();
    });
    now += 7001;
    EXPECT_TRUE(d->CDCCheckThreadEnd()) << round;
    release.join();
    const std::string fetched = Fetches(*d);
    const int after = made;
    EXPECT_TRUE(WaitUntil([&] { return made >= after + 5; })) << round;
    stop = true;
    writer.join();
    EXPECT_TRUE(WaitUntil([&] { return d->GetPendingCmdsCount() == 0; })) << round;
    const auto all = line->Commands();
    std::vector<int> written;
    for (const auto& c : all)
      if (c.size() == 4 && c.compare(0, 2, "\x85\x41") == 0)
        written.push_back((static_cast<uint8_t>(c[2]) << 8) | static_cast<uint8_t>(c[3]));
    EXPECT_TRUE(std::is_sorted(written.begin(), written.end())) << round << ": reordered";
    EXPECT_EQ(std::adjacent_find(written.begin(), written.end()), written.end()) << round << ": written twice";
    // A command reported written that did not go out is named by the failure a fetch gets.
    int lost = 0;
    for (size_t k = 0; k < reported.size(); ++k)
      if (reported[k] && !std::binary_search(written.begin(), written.end(), static_cast<int>(k)) &&
          fetched.find(TQV_BaseDevice::CommandToLogText(command(static_cast<int>(k)))) == std::string::npos)
        ++lost;
    EXPECT_EQ(lost, 0) << round << ": of " << reported.size() << " commands reported written never went out; fetched: "
                       << fetched;
    ASSERT_GT(line->OpenMarks.size(), opens) << round;
    const size_t mark = line->OpenMarks[opens];
    ASSERT_GT(all.size(), mark) << round;
    EXPECT_EQ(StrToHex(all[mark]), StrToHex(std::string("\xBE\x00", 2))) << round << ": the reopened connection's first command";
    d->ClosePort();
  }
}

// A user the instrument refused on a running connection: a command made afterwards fails to its
// caller; one queued before the refusal came is not written, and the fetch is told.
TEST_F(UsbRecoveryTest, ARefusedUsersCommandsFailOnARunningConnection) {
  const std::string cmd("\x85\x41", 2);
  for (const bool queuedBefore : {false, true}) {
    line = std::make_shared<TLine>();
    auto d = Opened();
    now += 100;  // past the pause after the login
    if (queuedBefore) {
      d->SetCmdResponse(TQV_CommandKind::mode);  // holds the command in the queue
      ASSERT_TRUE(d->WriteCommand(cmd)) << d->GetLastErrorText();
      d->SetTooManyUsers();
      d->SetCmdResponse(TQV_CommandKind::none);
      ASSERT_TRUE(WaitPastPauses([&] { return d->GetPendingCmdsCount() == 0; }));
      EXPECT_EQ(d->GetLastError(), QV_TooManyUser) << d->GetLastErrorText();
    } else {
      d->SetTooManyUsers();
      for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(d->WriteCommand(cmd)) << i;
        EXPECT_EQ(d->GetLastError(), QV_TooManyUser) << d->GetLastErrorText();
        d->ClearError();
      }
      EXPECT_EQ(d->GetPendingCmdsCount(), 0);
    }
    const auto all = line->Commands();
    EXPECT_EQ(std::count(all.begin(), all.end(), cmd), 0) << queuedBefore;
    d->ClosePort();
  }
}

// A command reported queued and held behind the answer an earlier command awaits, when the cable
// is pulled, or when a reconnect does not go on in time: it does not go out later (behind the
// restart, after commands made since), and the fetch is told, after the recovery's own error.
TEST_F(UsbRecoveryTest, ACommandHeldWhenTheConnectionWasLostIsReportedNotSent) {
  for (const bool reconnectFails : {false, true}) {
    const char* name = reconnectFails ? "a reconnect that did not go on" : "the cable pulled";
    line = std::make_shared<TLine>();
    auto d = Opened();
    d->SetRepeatAddress(0x12345);
    if (reconnectFails) {
      Pull(*d);
      Plug();
      d->CDCCheckThreadEnd();
      ASSERT_TRUE(d->GetIsReconnected()) << name;
    }
    const std::string mode("\x41", 1), held("\x85\x42\x00", 3);
    ASSERT_TRUE(d->WriteCommand(mode)) << d->GetLastErrorText();
    ASSERT_TRUE(WaitUntil([&] {
      now += 10;  // the reopening's own commands hold it back for their pauses
      const auto all = line->Commands();
      return std::find(all.begin(), all.end(), mode) != all.end();
    })) << name;
    ASSERT_TRUE(d->WriteCommand(held)) << d->GetLastErrorText();  // waits for the mode answer
    const size_t mark = line->Commands().size();
    if (reconnectFails) {
      now += 7001;
    } else {
      Pull(*d);
      Plug();
      now += 1000;
    }
    EXPECT_TRUE(d->CDCCheckThreadEnd()) << name;
    ASSERT_TRUE(d->GetPortIsOpened()) << name;
    const std::string restart = reconnectFails ? std::string("\xBE\x00", 2) : std::string("\x04\x73\x00\x01\x23\x45", 6);
    EXPECT_TRUE(WaitUntil([&] {
      now += 10;  // the pause after each command
      const auto all = line->Commands();
      return std::find(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end(), restart) != all.end() &&
             d->GetPendingCmdsCount() == 0;
    })) << name;
    const auto all = line->Commands();
    EXPECT_EQ(std::count(all.begin(), all.end(), held), 0) << name;
    const std::string fetched = Fetches(*d);
    EXPECT_NE(fetched.find("not sent: the connection to the USB device was lost"), std::string::npos) << fetched;
    EXPECT_NE(fetched.find(TQV_BaseDevice::CommandToLogText(held)), std::string::npos) << fetched;
    EXPECT_EQ(fetched.find(TQV_BaseDevice::CommandToLogText(mode)), std::string::npos) << "a command that went out";
    d->ClosePort();
  }
}

// A command reported queued does not go out whole (it goes out short, and the write time-out ends
// the thread; or the old connection takes no write at all) with another queued behind it: the
// health check's stop (on a reconnecting ESP instrument its reset) does not drive the second one
// out on the dead connection, and a fetch names both after the loss itself, once.
TEST_F(UsbRecoveryTest, CommandsReportedQueuedThatALostConnectionDidNotWriteAreNamed) {
  struct TCase {
    const char* Name;
    uint16_t Pid;
    bool Reconnecting;
    bool Short;          // the write goes out short; else it fails
    std::string Last;    // what the health check writes last (empty: the recovery's restart)
  };
  const TCase cases[] = {
      {"ColdFire, short", 0x0611, false, true, std::string("\x85\x60", 2)},
      {"ColdFire reconnecting, short", 0x0611, true, true, std::string("\x85\x60", 2)},
      {"ESP, short", 0x0612, false, true, std::string("\x85\x60", 2)},
      {"ESP reconnecting, short", 0x0612, true, true, std::string("\x85\x50", 2)},
      {"ColdFire, no write", 0x0611, false, false, ""},
      {"ESP, no write", 0x0612, false, false, ""},
  };
  const std::string first("\x85\x41", 2), second("\x85\x42\x00", 3);
  for (const auto& c : cases) {
    line = std::make_shared<TLine>();
    auto d = Opened(c.Pid);
    if (c.Reconnecting) {
      d->SetRepeatAddress(0x200);
      Pull(*d);
      Plug();
      d->CDCCheckThreadEnd();
      ASSERT_TRUE(d->GetIsReconnected()) << c.Name;
    }
    ASSERT_TRUE(WaitUntil([&] {
      now += 10;  // the reopening's own commands and their pauses
      return d->GetPendingCmdsCount() == 0;
    })) << c.Name;
    now += 100;
    d->ClearError();
    {
      std::lock_guard lock(line->Lock);
      line->Held = true;  // both are queued before the thread writes either
    }
    ASSERT_TRUE(d->WriteCommand(first)) << c.Name << ": " << d->GetLastErrorText();
    ASSERT_TRUE(d->WriteCommand(second)) << c.Name << ": " << d->GetLastErrorText();
    {
      std::lock_guard lock(line->Lock);
      if (c.Short)
        line->ShortBy = 1;
      else
        line->WriteFails = true;
      line->Held = false;
    }
    line->Wake.notify_all();
    ASSERT_TRUE(WaitUntil([&] { return d->GetUsbThread()->Terminated(); })) << c.Name;
    if (c.Short) {
      ASSERT_EQ(d->GetUsbThread()->GetErrorCode(), UsbThreadTimeout) << c.Name;
    }
    const size_t mark = line->Commands().size();
    {
      std::lock_guard lock(line->Lock);
      line->ShortBy = 0;
      line->WriteFails = false;
    }
    now += 10;
    std::string fetched = Fetches(*d);
    const auto all = line->Commands();
    EXPECT_EQ(std::count(all.begin(), all.end(), second), 0) << c.Name << ": written on the dead connection";
    EXPECT_EQ(std::count(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end(), first), 0) << c.Name;
    if (!c.Last.empty()) {
      ASSERT_FALSE(all.empty());
      EXPECT_EQ(StrToHex(all.back()), StrToHex(c.Last)) << c.Name;
      EXPECT_EQ(fetched.rfind("Writing to USB device failed: timeout / ", 0), 0u) << c.Name << ": " << fetched;
    }
    const std::string note = "Commands " + TQV_BaseDevice::CommandToLogText(first) + ", " +
                             TQV_BaseDevice::CommandToLogText(second) +
                             " not sent: the connection to the USB device was lost";
    EXPECT_NE(fetched.find(note), std::string::npos) << c.Name << ": " << fetched;
    fetched += Fetches(*d);
    EXPECT_EQ(fetched.find(note), fetched.rfind(note)) << c.Name << ": named twice: " << fetched;
    // Only a reopened connection's own restart may still be queued.
    EXPECT_TRUE(WaitUntil([&] {
      now += 10;
      return d->GetPendingCmdsCount() == 0;
    })) << c.Name;
    d->ClosePort();
  }
}

// A burst of commands that wait for answers, the cable pulled and back at the first health check:
// the older one sits in the reader thread's queue, the newer one in the source's own list. Neither
// goes out after the restart (a setting made after another would take effect while the earlier
// one was dropped); both are named to the fetch, oldest first, and the pending count agrees.
TEST_F(UsbRecoveryTest, NoCommandMadeBeforeALossGoesOutAfterIt) {
  auto d = Opened();
  d->SetRepeatAddress(0x12345);
  TQV_ReportDevice report(*d);
  const std::string mode("\x41", 1), older("\x42", 1), newer("\x43", 1);
  ASSERT_TRUE(d->WriteCommand(mode)) << d->GetLastErrorText();
  ASSERT_TRUE(WaitUntil([&] {
    now += 10;
    const auto all = line->Commands();
    // The instrument's answer never comes: what follows waits for it.
    return std::find(all.begin(), all.end(), mode) != all.end() && d->GetCmdResponse() == TQV_CommandKind::mode;
  }));
  now += 10;
  ASSERT_TRUE(d->WriteCommand(older)) << d->GetLastErrorText();  // held in the thread's queue
  std::string cmd = newer;
  ASSERT_EQ(report.SendCommand(cmd), QV_No_Err);  // held in the source's own list
  ASSERT_EQ(report.GetPendingCmdsCount(), 2);
  Pull(*d);
  Plug();
  now += 1000;
  EXPECT_TRUE(d->CDCCheckThreadEnd());
  ASSERT_TRUE(d->GetPortIsOpened());
  const std::string restart("\x04\x73\x00\x01\x23\x45", 6);
  std::string fetched;
  EXPECT_TRUE(WaitUntil([&] {
    now += 10;
    std::string text;
    report.SendHeldCommand(text);  // a fetch's command step
    if (!text.empty()) fetched += text + " / ";
    fetched += Fetches(*d);
    const auto all = line->Commands();
    return std::find(all.begin(), all.end(), restart) != all.end() && report.GetPendingCmdsCount() == 0 &&
           fetched.find("not sent") != std::string::npos;
  })) << fetched;
  const auto all = line->Commands();
  EXPECT_EQ(std::count(all.begin(), all.end(), older), 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), newer), 0) << "went out after the restart";
  EXPECT_NE(fetched.find("Commands " + TQV_BaseDevice::CommandToLogText(older) + ", " +
                         TQV_BaseDevice::CommandToLogText(newer) +
                         " not sent: the connection to the USB device was lost"),
            std::string::npos)
      << fetched;
  EXPECT_EQ(report.GetPendingCmdsCount(), 0);
  d->ClosePort();
}

// Two users of an ESP instrument, reconnecting or not; the owner's command goes out short with
// user 2's queued behind it. The owner's health check sends the reset (reconnecting) or its stop
// alone: user 2's command is not driven out on the dead connection (user 2's own fetch names
// it), and only a reset that was written marks the users' devices reset.
TEST_F(UsbRecoveryTest, TheStopOrResetAfterAWriteTimeOutGoesOutAloneAndOnlyAWrittenResetCounts) {
  for (const bool reconnecting : {true, false})
  for (const bool resetWritten : {true, false}) {
    const std::string name = std::string(reconnecting ? "reset" : "stop") + (resetWritten ? " written" : " not written");
    line = std::make_shared<TLine>();
    auto owner = Opened();
    auto second = Device();
    second->SetHardFeature32(0x2001);
    std::string text;
    ASSERT_TRUE(second->OpenPort(text)) << text;
    ASSERT_TRUE(WaitUntil([&] {
      now += 10;
      const auto c = line->Commands();
      return std::count(c.begin(), c.end(), std::string("\xBE", 1)) == 2;
    })) << name;
    second->SetCmdResponse(TQV_CommandKind::none);
    second->SetCFUserID(2);
    second->SetReceivedSec(5);
    if (reconnecting) {
      owner->SetRepeatAddress(0x200);
      Pull(*owner);
      Plug();
      owner->CDCCheckThreadEnd();
      ASSERT_TRUE(owner->GetIsReconnected()) << name;
      second->CDCCheckThreadEnd();  // user 2 comes back on the owner's new thread
    }
    ASSERT_EQ(second->GetUsbThread(), owner->GetUsbThread()) << name;
    ASSERT_TRUE(WaitUntil([&] {
      now += 10;
      return owner->GetPendingCmdsCount() == 0;
    })) << name;
    now += 100;
    owner->ClearError();
    second->ClearError();
    const std::string first("\x85\x41", 2), other("\x85\x42\x00", 3);
    const std::string last = reconnecting ? std::string("\x85\x50", 2) : std::string("\x85\x60", 2);
    {
      std::lock_guard lock(line->Lock);
      line->Held = true;
    }
    ASSERT_TRUE(owner->WriteCommand(first)) << owner->GetLastErrorText();
    ASSERT_TRUE(second->WriteCommand(other)) << second->GetLastErrorText();
    {
      std::lock_guard lock(line->Lock);
      line->ShortBy = 1;
      line->Held = false;
    }
    line->Wake.notify_all();
    ASSERT_TRUE(WaitPastPauses([&] { return owner->GetUsbThread()->Terminated(); })) << name;
    ASSERT_EQ(owner->GetUsbThread()->GetErrorCode(), UsbThreadTimeout) << name;
    {
      std::lock_guard lock(line->Lock);
      line->ShortBy = 0;
      line->WriteFails = !resetWritten;
    }
    now += 10;
    const auto resets = [&] {
      const std::string t = log.Text();
      size_t n = 0;
      for (size_t at = t.find("TQV_UsbDevice.SetDeviceResetted"); at != std::string::npos;
           at = t.find("TQV_UsbDevice.SetDeviceResetted", at + 1))
        ++n;
      return n;
    };
    const size_t resetsBefore = resets();
    owner->CDCCheckThreadEnd();
    const auto all = line->Commands();
    EXPECT_EQ(std::count(all.begin(), all.end(), other), 0) << name << ": user 2's command driven out";
    if (resetWritten) {
      ASSERT_FALSE(all.empty());
      EXPECT_EQ(StrToHex(all.back()), StrToHex(last)) << name;
    }
    EXPECT_EQ(resets() - resetsBefore, reconnecting && resetWritten ? 2u : 0u) << name;
    {
      std::lock_guard lock(line->Lock);
      line->WriteFails = false;
    }
    const std::string fetched = Fetches(*second);
    EXPECT_NE(fetched.find("Command " + TQV_BaseDevice::CommandToLogText(other) +
                           " not sent: the connection to the USB device was lost"),
              std::string::npos)
        << name << ": " << fetched;
    second->ClosePort();
    owner->ClosePort();
  }
}

// Two users of one instrument: the command held for user 2 is user 2's alone. Neither the owner's
// reopening nor user 2's return sends it; user 2's fetch is told, the owner's is not.
TEST_F(UsbRecoveryTest, AHeldCommandIsReportedToItsOwnUserOnly) {
  auto owner = Opened();
  owner->SetRepeatAddress(0x12345);
  auto second = Device();
  second->SetHardFeature32(0x2001);
  std::string text;
  ASSERT_TRUE(second->OpenPort(text)) << text;
  ASSERT_EQ(second->GetUsbThread(), owner->GetUsbThread());
  ASSERT_TRUE(WaitUntil([&] {
    now += 10;  // the pause after the first login
    const auto c = line->Commands();
    return std::count(c.begin(), c.end(), std::string("\xBE", 1)) == 2;
  }));
  second->SetCmdResponse(TQV_CommandKind::none);
  second->SetCFUserID(2);
  second->SetReceivedSec(5);
  const std::string mode("\x41", 1), held("\x85\x42\x00", 3), relogin("\xBE\x01", 2);
  ASSERT_TRUE(second->WriteCommand(mode)) << second->GetLastErrorText();
  ASSERT_TRUE(WaitUntil([&] {
    now += 10;
    const auto c = line->Commands();
    return std::find(c.begin(), c.end(), mode) != c.end();
  }));
  ASSERT_TRUE(second->WriteCommand(held)) << second->GetLastErrorText();  // waits for the mode answer
  Pull(*owner);
  Plug();
  now += 1000;
  EXPECT_TRUE(owner->CDCCheckThreadEnd());
  ASSERT_TRUE(owner->GetPortIsOpened());
  const std::string restart("\x04\x73\x00\x01\x23\x45", 6);
  ASSERT_TRUE(WaitUntil([&] {
    now += 10;
    const auto c = line->Commands();
    return std::find(c.begin(), c.end(), restart) != c.end();
  }));
  ASSERT_TRUE(WaitUntil([&] { return owner->GetPendingCmdsCount() == 0; }));
  auto all = line->Commands();
  EXPECT_EQ(std::count(all.begin(), all.end(), held), 0) << "sent with the owner's return";
  EXPECT_EQ(Fetches(*owner).find(TQV_BaseDevice::CommandToLogText(held)), std::string::npos) << "told to the owner";
  // User 2 comes back with its own application's fetch.
  EXPECT_TRUE(second->CDCCheckThreadEnd());
  ASSERT_TRUE(second->GetPortIsOpened()) << second->GetLastErrorText();
  EXPECT_TRUE(WaitUntil([&] {
    now += 10;
    const auto c = line->Commands();
    return std::find(c.begin(), c.end(), relogin) != c.end() && second->GetPendingCmdsCount() == 0;
  }));
  all = line->Commands();
  EXPECT_EQ(std::count(all.begin(), all.end(), held), 0) << "sent with user 2's return";
  EXPECT_NE(Fetches(*second).find(TQV_BaseDevice::CommandToLogText(held)), std::string::npos) << "user 2 not told";
  second->ClosePort();
  owner->ClosePort();
}

// Two users of a ColdFire instrument, the cable pulled: the second user comes back once the cable
// is back, whether the owner came back first or was closed while the instrument was away.
TEST_F(UsbRecoveryTest, AnotherUserComesBackWhateverItsCoUserClosedMeanwhile) {
  for (const bool ownerCloses : {false, true}) {
    const char* name = ownerCloses ? "the owner closed" : "the owner stayed";
    line = std::make_shared<TLine>();
    std::unique_ptr<TQV_UsbDevice> users[2];
    ASSERT_NO_FATAL_FAILURE(OpenTwoUsers(users));
    auto& owner = users[0];
    auto& second = users[1];
    Pull(*owner);
    EXPECT_TRUE(owner->CDCCheckThreadEnd()) << name;
    EXPECT_TRUE(second->CDCCheckThreadEnd()) << name;
    ASSERT_FALSE(second->GetPortIsOpened()) << name;
    if (ownerCloses) owner->ClosePort();
    Plug();
    now += 1000;
    if (!ownerCloses) {
      owner->CDCCheckThreadEnd();
      EXPECT_TRUE(owner->GetPortIsOpened()) << name << ": " << owner->GetLastErrorText();
    }
    ComeBack(*second);
    EXPECT_TRUE(second->GetPortIsOpened()) << name << ": " << second->GetLastErrorText();
    const auto thread = second->GetUsbThread();
    EXPECT_TRUE(thread && !thread->Terminated()) << name;
    second->ClosePort();
    owner->ClosePort();
  }
}

// A user that came back on the owner's connection after a loss, whose own stream runs on while
// the owner's has not gone on for seven seconds, recovers on the connection it shares: the reader
// thread lists it once, as before, and after its close not at all (a listing left behind would
// have the reader hand its next block to a device that is gone).
TEST_F(UsbRecoveryTest, AUserRecoveringOnTheConnectionItSharesIsListedOnceAndNotAfterItsClose) {
  std::unique_ptr<TQV_UsbDevice> users[2];
  ASSERT_NO_FATAL_FAILURE(OpenTwoUsers(users));
  auto& owner = users[0];
  auto& second = users[1];
  for (int u = 0; u < 2; ++u) users[u]->SetRepeatAddress(0x100 * (u + 1));
  Pull(*owner);
  owner->CDCCheckThreadEnd();
  second->CDCCheckThreadEnd();
  Plug();
  now += 1000;
  owner->CDCCheckThreadEnd();
  ASSERT_TRUE(owner->GetPortIsOpened()) << owner->GetLastErrorText();
  ComeBack(*second);
  ASSERT_TRUE(second->GetPortIsOpened()) << second->GetLastErrorText();
  const auto thread = owner->GetUsbThread();
  ASSERT_TRUE(thread && thread == second->GetUsbThread());
  const auto listings = [&](const TQV_UsbDevice* d) {
    const auto waiting = thread->GetNewDevices();
    auto n = std::count(waiting.begin(), waiting.end(), d);
    for (int slot = 1; slot <= 4; ++slot) n += thread->GetDevice(slot) == d;
    return n;
  };
  ASSERT_EQ(listings(second.get()), 1);
  // The second user's stream goes on; the owner's does not, for seven seconds.
  second->SetDeviceBufferAmount(0);
  ASSERT_FALSE(second->GetIsReconnected());
  ASSERT_TRUE(owner->GetIsReconnected());
  now += 7001;
  EXPECT_TRUE(second->CDCCheckThreadEnd());
  EXPECT_TRUE(second->GetPortIsOpened()) << second->GetLastErrorText();
  EXPECT_EQ(second->GetUsbThread(), thread);
  EXPECT_EQ(listings(second.get()), 1);
  EXPECT_EQ(thread->GetDeviceCount(), 2);
  second->ClosePort();
  EXPECT_EQ(listings(second.get()), 0);
  EXPECT_EQ(thread->GetDeviceCount(), 1);
  EXPECT_EQ(thread->GetOwner(), owner.get());
  owner->ClosePort();
}

// Once a close has begun, a health check (a fetch still running) opens nothing again: neither
// right after the thread's end nor in a later attempt while the instrument was away; a close
// that begins while the instrument is being opened again leaves the new connection to the close,
// with nothing sent on it.
TEST_F(UsbRecoveryTest, NoRecoveryReopensAConnectionWhoseCloseHasBegun) {
  enum TWhen { before, beforeRetry, duringOpen };
  for (const TWhen when : {before, beforeRetry, duringOpen}) {
    const char* name = when == before ? "the first recovery" : when == beforeRetry ? "a later attempt" : "during the open";
    line = std::make_shared<TLine>();
    auto d = Opened();
    d->SetRepeatAddress(0x12345);
    Pull(*d);
    if (when == beforeRetry) {
      EXPECT_TRUE(d->CDCCheckThreadEnd());
      ASSERT_TRUE(d->IsRecovering()) << name;
      now += 1000;
    }
    Plug();
    const int opens = Opens();
    const size_t commands = line->Commands().size();
    if (when == duringOpen)
      onOpen = [&d] { d->BeginClosing(); };
    else
      d->BeginClosing();
    EXPECT_TRUE(d->CDCCheckThreadEnd()) << name;
    onOpen = nullptr;
    EXPECT_EQ(Opens(), when == duringOpen ? opens + 1 : opens) << name;
    EXPECT_FALSE(d->GetPortIsOpened()) << name;
    EXPECT_EQ(line->Commands().size(), commands) << name;
    EXPECT_FALSE(log.Has("RecoverFromUSBError: is reconnected")) << name;
    d->ClosePort();
  }
}

// A close that comes after the opening looked for one, but before the users check waits for the
// login, ends that wait at once.
TEST_F(UsbRecoveryTest, TheUsersCheckDoesNotWaitForTheLoginOnceACloseHasBegun) {
  {
    std::lock_guard lock(line->Lock);
    line->Held = true;
  }
  auto d = Device();
  std::string text;
  ASSERT_TRUE(d->OpenPort(text)) << text;
  TQV_UsbDevice* device = d.get();
  TSourceItem source(CreateMultiSource(), nullptr, true);
  source.SetActualDevice(std::move(d), false);
  device->BeginClosing();
  std::string error;
  source.CheckTooManyUsers(error);
  EXPECT_TRUE(log.Has("TQV_UsbDevice.AwaitLoginSent: interrupted")) << log.Text();
  EXPECT_FALSE(log.Has("TQV_UsbDevice.AwaitLoginSent: timed out"));
  {
    std::lock_guard lock(line->Lock);
    line->Held = false;
  }
  line->Wake.notify_all();
}

TEST_F(UsbRecoveryTest, HowTheThreadEndedDecidesTheErrorAndTheRecovery) {
  struct TCase {
    const char* Name;
    bool Data;       // the instrument was seen measuring
    bool ResetSent;  // a reset command went out before
    TQV_ErrorCode Error;
    bool Recovers;
  };
  const TCase cases[] = {
      {"interrupted", true, false, QV_Err_DataTransferInterrupted, true},
      {"after a reset", true, true, QV_Err_DeviceResetted, true},
      {"never any data", false, false, QV_HardwareFault, false},
  };
  for (const auto& c : cases) {
    line = std::make_shared<TLine>();
    auto d = Opened();
    if (!c.Data) d->SetReceivedSec(0);
    d->SetResetCmdSent(c.ResetSent);
    {
      std::lock_guard lock(line->Lock);
      line->Fail = true;
    }
    ASSERT_TRUE(WaitUntil([&] { return d->GetUsbThread()->Terminated(); })) << c.Name;
    EXPECT_TRUE(d->CDCCheckThreadEnd()) << c.Name;
    if (c.Recovers) {
      EXPECT_TRUE(d->GetPortIsOpened()) << c.Name;
      // Reopened at once; the error that made the recovery stands until the stream goes on.
      EXPECT_EQ(Opens(), 2) << c.Name;
      EXPECT_EQ(d->GetLastError(), c.Error == QV_Err_DataTransferInterrupted ? c.Error : TQV_ErrorCode{QV_No_Err}) << c.Name;
      // After a reset the instrument's user logs in again.
      if (c.ResetSent) {
        EXPECT_TRUE(line->Sent(std::string("\xBE\x00", 2))) << c.Name;
        EXPECT_FALSE(d->GetResetCmdSent());
      }
    } else {
      EXPECT_EQ(d->GetLastError(), c.Error) << c.Name;
      EXPECT_EQ(Opens(), 1) << c.Name;
      EXPECT_FALSE(d->IsRecovering());
    }
    d->ClosePort();
  }
}

TEST_F(UsbRecoveryTest, RepeatedInterruptionsWithoutDataInBetweenOnlyCount) {
  auto d = Opened();
  for (int round = 0; round < 2; ++round) {
    d->ClearError();
    {
      std::lock_guard lock(line->Lock);
      line->Fail = true;
    }
    ASSERT_TRUE(WaitUntil([&] { return d->GetUsbThread()->Terminated(); }));
    d->CDCCheckThreadEnd();
    ASSERT_TRUE(d->GetPortIsOpened()) << round;
    EXPECT_EQ(d->GetLastError(), round == 0 ? QV_Err_DataTransferInterrupted : QV_No_Err) << round;
    d->SetDeviceBufferAmount(0);  // the stream went on, without new data for the source
  }
  // The second interruption only counted: the error the failed read left stands.
  EXPECT_TRUE(log.Has("Reading from USB failed: (5)=I/O error (2) ErrorCode=QV_System_Err")) << log.Text();
  d->ClosePort();
}

TEST_F(UsbRecoveryTest, AReconnectThatDoesNotGoOnWithinSevenSecondsStartsOver) {
  auto d = Opened();
  d->SetRepeatAddress(0x200);
  Pull(*d);
  Plug();
  d->CDCCheckThreadEnd();
  ASSERT_TRUE(d->GetIsReconnected());
  now += 10;  // the pause between two commands
  ASSERT_TRUE(line->Sent(std::string("\x04\x73\x00\x00\x02\x00", 6)));
  // The reopen's commands are out before the check: the stop below then goes out at once,
  // while the check waits for it, without the clock moving on.
  ASSERT_TRUE(WaitUntil([&] { return d->GetPendingCmdsCount() == 0; }));
  now += 6990;
  EXPECT_FALSE(d->CDCCheckThreadEnd()) << "within the time";
  // The reopen's own commands may still be going out: what counts comes after this mark.
  const size_t mark = line->Commands().size();
  now += 1;
  EXPECT_TRUE(d->CDCCheckThreadEnd());
  // The user is stopped and logged in again; what the ring held is gone and the application
  // is told so.
  now += 10;
  const std::string stop("\x85\x60", 2), login("\xBE\x00", 2);
  EXPECT_TRUE(WaitUntil([&] {
    const auto c = line->Commands();
    if (c.size() <= mark) return false;
    const auto s = std::find(c.begin() + static_cast<std::ptrdiff_t>(mark), c.end(), stop);
    return s != c.end() && std::find(s, c.end(), login) != c.end();
  })) << "a stop after the seven seconds, then a login:" << [&] {
    std::string t;
    for (auto& c : line->Commands()) t += " " + StrToHex(c);
    return t;
  }();
  EXPECT_EQ(d->GetLastError(), QV_Err_Reconnected);
  EXPECT_EQ(d->GetRepeatAddress(), 0u);
  d->ClosePort();
}

// Once a close has begun (the fetch still running) the health check sends nothing: a reset would
// reach every user of the instrument, and the close itself ends this user.
TEST_F(UsbRecoveryTest, AWriteTimeOutStopsTheUserOrResetsAReconnectingInstrument) {
  for (const bool closing : {false, true})
  for (const bool reconnecting : {false, true}) {
    line = std::make_shared<TLine>();
    auto d = Opened();
    if (reconnecting) {
      d->SetRepeatAddress(0x200);
      Pull(*d);
      Plug();
      d->CDCCheckThreadEnd();
      ASSERT_TRUE(d->GetIsReconnected());
    }
    const size_t before = line->Commands().size();
    now += 10;  // the pause between two commands
    // Nothing more arrives and the reference clock is fine again: the thread gives up (110).
    d->SetReferenceClockError(false);
    ASSERT_TRUE(WaitUntil([&] { return d->GetUsbThread()->Terminated(); })) << reconnecting;
    ASSERT_EQ(d->GetUsbThread()->GetErrorCode(), UsbThreadTimeout);
    now += 10;
    const size_t ended = line->Commands().size();
    if (closing) d->BeginClosing();
    EXPECT_TRUE(d->CDCCheckThreadEnd());
    EXPECT_EQ(d->GetLastError(), QV_WriteError) << reconnecting;
    const auto commands = line->Commands();
    if (closing) {
      EXPECT_EQ(commands.size(), ended) << reconnecting << ": " << StrToHex(commands.back());
    } else {
      ASSERT_GT(commands.size(), before) << reconnecting;
      EXPECT_EQ(commands.back(), reconnecting ? std::string("\x85\x50", 2) : std::string("\x85\x60", 2));
    }
    EXPECT_FALSE(d->IsRecovering()) << "no recovery after a write time-out";
    d->ClosePort();
  }
}

// The library asks an ESP instrument for its version itself when it opens: the first version
// command written afterwards is dropped, and only that one.
TEST_F(UsbRecoveryTest, AnEspDeviceDropsOnlyTheFirstVersionCommand) {
  for (const char first : {'\x01', '\x80', '\x81'}) {
    const std::string cmd(1, first);
    auto d = Opened();
    EXPECT_TRUE(d->DeviceWrite(cmd));
    EXPECT_FALSE(d->GetIgnoreFirstVersionCmd());
    EXPECT_TRUE(d->DeviceWrite(cmd));
    EXPECT_TRUE(d->DeviceWrite(cmd));
    const std::string marker("\x85\x38", 2);
    EXPECT_TRUE(d->DeviceWrite(marker));
    // Each command holds the next one back for a few milliseconds of the device's clock.
    EXPECT_TRUE(WaitUntil([&] {
      now += 10;
      const auto all = line->Commands();
      return std::find(all.begin(), all.end(), marker) != all.end();
    }));
    const auto all = line->Commands();
    EXPECT_EQ(std::count(all.begin(), all.end(), cmd), 2) << static_cast<int>(first);
    d->ClosePort();
    line = std::make_shared<TLine>();
  }
}

// A data loss asked for by the application: the instrument's stream is cut as by a real one.
// The loss is reported in the stream, the connection is opened again and asks the instrument
// to go on from where the stream broke off, and the interruption is not reported again.
TEST_F(UsbRecoveryTest, ASimulatedDataLossIsReportedAndRecovered) {
  auto d = Opened();
  d->SetRepeatAddress(0x2345);
  const auto thread = d->GetUsbThread();
  ASSERT_EQ(d->SimulateDataLoss(), QV_No_Err);
  ASSERT_TRUE(WaitUntil([&] { return thread->Terminated(); }));
  std::string ring;
  d->ReceiveBuffer().ReadAnsiString(ring, d->ReceiveBuffer().GetAmount());
  ASSERT_GE(ring.size(), 16u);
  EXPECT_EQ(ring.substr(0, 4), "ZRA2");
  EXPECT_EQ(static_cast<uint8_t>(ring[6]) | static_cast<uint8_t>(ring[7]) << 8, 0x7F21);
  EXPECT_NE(ring.find("7F21: Simulate data loss"), std::string::npos);

  EXPECT_TRUE(d->CDCCheckThreadEnd());
  EXPECT_EQ(d->GetLastError(), QV_Err_DataTransferInterrupted);
  EXPECT_TRUE(d->GetPortIsOpened());
  EXPECT_TRUE(d->GetIsReconnected());
  EXPECT_NE(d->GetUsbThread(), thread);
  const std::string restart("\x04\x73\x00\x00\x23\x45", 6);
  EXPECT_TRUE(WaitUntil([&] {
    now += 10;  // past the delay the login left on the device's clock
    const auto all = line->Commands();
    return std::find(all.begin(), all.end(), restart) != all.end();
  }));
  d->ClearError();
  EXPECT_FALSE(d->CDCCheckThreadEnd());
  EXPECT_EQ(d->GetLastError(), QV_No_Err);
  d->SetDeviceBufferAmount(0);
  EXPECT_EQ(d->GetLastError(), QV_No_Err_Recovered);
  d->ClosePort();
}

TEST_F(UsbRecoveryTest, ASimulatedDataLossNeedsAnOpenEspDevice) {
  EXPECT_EQ(Device()->SimulateDataLoss(), QV_DLL_internalError) << "not open";
  auto cf = Device(0x0611);
  std::string text;
  ASSERT_TRUE(cf->OpenPort(text)) << text;
  EXPECT_EQ(cf->SimulateDataLoss(), QV_DLL_internalError);
  EXPECT_FALSE(cf->GetUsbThread()->Terminated());
  cf->ClosePort();
}

TEST_F(UsbRecoveryTest, TheRestartCommandFollowsWhatTheInstrumentKnows) {
  struct TCase {
    const char* Name;
    uint16_t Pid;
    int Firmware;
    uint8_t User;
    uint32_t Address;
    uint32_t Seconds;
    std::string Command;
  };
  const TCase cases[] = {
      {"ColdFire from 64 on, user 3", 0x0611, 70, 3, 0x1234, 0, std::string("\x85\x76\x00\x00\x12\x34", 6)},
      {"ColdFire from 64 on, user 1", 0x0611, 70, 1, 0x1234, 0, std::string("\x85\x74\x00\x00\x12\x34", 6)},
      {"ColdFire below 64", 0x0611, 63, 3, 0x1234, 0, std::string("\x85\x73\x00\x00\x12\x34", 6)},
      {"ESP", 0x0612, 0, 2, 0x1234, 0, std::string("\x04\x73\x00\x00\x12\x34", 6)},
      {"ColdFire, seconds received", 0x0611, 70, 3, 0, 0x1A2, std::string("\x85\x72\xA2", 3)},
      {"no address, user known", 0x0612, 0, 3, 0, 0, std::string("\xBE\x02", 2)},
      {"no user from the instrument", 0x0612, 0, 255, 0, 0, std::string("\xBE", 1)},
  };
  for (const auto& c : cases) {
    auto d = Device(c.Pid);
    d->SetFirmwareVersionNumber(c.Firmware);
    d->SetCFUserID(c.User);
    d->SetRepeatAddress(c.Address);
    d->SetReceivedSec(c.Seconds);
    EXPECT_EQ(d->ChooseRestartCommand(), c.Command) << c.Name;
  }
}

}  // namespace
}  // namespace qv
