// What a LAN device does when data stop: the test request, the counted interruption texts, the
// reconnects and the one-day reconnect. The device's clock and pauses are in the test's hand, so
// that no test waits out the 10 s, the day or the reset pause; the instrument is the emulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "core/CdcHeader.h"
#include "core/CircularBuffer.h"
#include "core/LogUnit.h"
#include "core/QV_CommonTypes.h"
#include "network/QV_NetworkDevice.h"
#include "rigs/LanEmulator.h"

namespace qv {
namespace {

using rig::LanEmulator;

using test::WaitUntil;

const std::string kWait = "Network device: Data transfer interrupted. Please wait...";

// The report the device puts ahead of the first whole ESP record after skipped bytes.
std::string LossReport() {
  return TQV_BinReport::MakeDataLossMessage("Read error on Network. Data lost!").ToBytes();
}

std::string Interrupted(int n) {
  return "Network device: Data transfer interrupted (" + std::to_string(n) + "). " +
         (n < 4 ? "Please wait..." : "Please check device and network.");
}

// A device on the emulator with a hand-moved clock and recorded pauses.
class LanRecoveryFixture {
 public:
  explicit LanRecoveryFixture(LanEmulator::Generation g) : Emu(g) {}
  ~LanRecoveryFixture() {
    Emu.SetFrozen(false);
    Reachable = true;  // the close logs off instead of remembering a missing log-off
    Device.reset();
  }

  bool Start() {
    if (!Emu.Start()) return false;
    Emu.SetSilent(true);  // items only when the test sends them
    Device = std::make_unique<TQV_NetworkDevice>(AddLogger(), 1, nullptr, false, Emu.Ip(), "");
    Device->SetPingFunction([this](const std::string&, uint32_t, std::string& reply) {
      reply = Reachable ? "64 bytes" : "";
      return Reachable.load();
    });
    Device->SetTickSource([this] { return Clock.load(); });
    Device->SetSleeper([this](uint32_t ms) {
      std::lock_guard<std::mutex> lock(SleepLock);
      Sleeps.push_back(ms);
    });
    Device->RequestHardFeature = false;
    Device->ConnectAnswerMs = 3000;
    Device->AnswerMs = 3000;
    Device->SetReceivedSec(1);
    return true;
  }
  bool Open() {
    std::string err;
    if (!Device->OpenPort(err)) return false;
    return SendItem();
  }
  // One item from the instrument, and the test waits until the device has placed it.
  bool SendItem() { return SendBytes(Emu.NextItem()); }
  bool SendBytes(const std::string& bytes) {
    // After a reopen the emulator sets its side of the new connection a moment after the
    // device has seen it.
    if (!WaitUntil([&] { return Emu.DataConnected(); })) return false;
    const uint32_t before = Device->GetBufferAmount();
    if (!Emu.SendData(bytes)) return false;
    // Placed and done with: bytes still being handled hold the silence check off.
    return WaitUntil([&] { return Device->GetBufferAmount() > before && Device->GetUnprocessedBytes() <= 0; });
  }
  // The first part of an item: the device keeps it as the tail of the read.
  bool SendPart(const std::string& bytes) {
    if (!WaitUntil([&] { return Emu.DataConnected(); })) return false;
    const size_t before = Device->GetRemainingSize();
    if (!Emu.SendData(bytes)) return false;
    return WaitUntil([&] { return Device->GetRemainingSize() == before + bytes.size(); });
  }
  // Started, open, and the first item read: the ring is empty and data are expected.
  bool Ready() {
    if (!Start() || !Open()) return false;
    Drain();
    return true;
  }
  std::string Drain() {
    std::string all, data;
    do {
      Device->DeviceRead(data, 1);
      all += data;
    } while (!data.empty());
    return all;
  }
  // The instrument forgets the log-on: the first silent read starts the test request, which is
  // refused, and the second logs on again.
  bool Reconnect() {
    // A tail that waits for the rest of its item holds the silence check off until the next
    // empty read of the data connection.
    if (!WaitUntil([&] { return Device->GetUnprocessedBytes() <= 0; })) return false;
    const size_t connects = Emu.CountRequests("CONNECT");
    Emu.ForgetLogOns();
    Step(10001);
    Step(10001);
    return Device->GetPortIsOpened() && Emu.CountRequests("CONNECT") == connects + 1;
  }
  // Moves the clock, reads once from the empty ring and waits for a test request it started.
  void Step(uint64_t ms) {
    Clock += ms;
    std::string data;
    Device->DeviceRead(data, 1);
    EXPECT_TRUE(data.empty());
    EXPECT_TRUE(Device->WaitTestEnded(20000));
  }
  std::vector<uint32_t> TakeSleeps() {
    std::lock_guard<std::mutex> lock(SleepLock);
    std::vector<uint32_t> s;
    s.swap(Sleeps);
    return s;
  }

  LanEmulator Emu;
  std::unique_ptr<TQV_NetworkDevice> Device;
  std::atomic<uint64_t> Clock{5000};
  std::atomic<bool> Reachable{true};
  std::mutex SleepLock;
  std::vector<uint32_t> Sleeps;
};

// ----- the recovery's paths -----------------------------------------------------------------

struct TStep {
  uint64_t Ms;        // clock move before the read
  int Code;           // LastError afterwards
  std::string Text;   // LastErrorText afterwards ("" with code 0: not checked)
  int InterruptCount;
  int Flags;          // FErrorFlags afterwards, -1: not checked
};

struct TRecoveryCase {
  std::string Name;
  std::vector<std::string> TryAnswers;
  std::vector<std::string> ConnectAnswers;  // for the reopens
  std::function<void(LanRecoveryFixture&)> Before;  // after the open and the first item
  std::vector<TStep> Steps;
  size_t Trys, Connects, Disconns;  // requests the emulator saw in all
  bool OpenAfter;
};

TEST(LanRecoveryTest, RecoveryPaths) {
  const uint64_t T = 10001;  // just past the 10 s
  const std::string lost = "Network device lost, connection closed!";
  const std::vector<TRecoveryCase> cases = {
      {"no data expected", {}, {}, [](LanRecoveryFixture& f) { f.Device->SetReceivedSec(0); },
       {{T, 15, "NetworkDevice does not send measurement data: Please check measurement hardware!", 0, 0}},
       0, 1, 0, true},
      {"within 10 s nothing", {}, {}, {}, {{10000, 0, "", 0, 0}}, 0, 1, 0, true},
      // The first check only tells the application to wait; reads within the next 10 s start
      // nothing; the test's "ok" ends the interruption.
      {"ok once",
       {"ok"},
       {},
       {},
       {{T, 8, kWait, 0, 2}, {5000, 8, kWait, 0, 2}, {5001, 0, "", 0, 6}},
       1, 1, 0, true},
      // "ok" twice and still no data: log off and on again with the same user.
      {"ok twice without data",
       {"ok", "ok"},
       {},
       {},
       {{T, 8, kWait, 0, 2}, {T, 0, "", 0, 6}, {T, 8, kWait, 0, 6}, {T, 0, "", 0, -1}},
       2, 2, 1, true},
      {"four time-outs",
       {LanEmulator::Silence, LanEmulator::Silence, LanEmulator::Silence, LanEmulator::Silence},
       {},
       [](LanRecoveryFixture& f) { f.Device->AnswerMs = 300; },
       {{T, 8, kWait, 0, 2},
        {T, 36, Interrupted(1), 1, 2},
        {T, 36, Interrupted(1), 1, 2},
        {T, 36, Interrupted(2), 2, 2},
        {T, 36, Interrupted(2), 2, 2},
        {T, 36, Interrupted(3), 3, 2},
        {T, 36, Interrupted(3), 3, 2},
        {T, 36, Interrupted(4), 4, 2}},
       4, 1, 0, true},
      {"unreachable", {}, {}, [](LanRecoveryFixture& f) { f.Reachable = false; },
       {{T, 8, kWait, 0, 2}, {T, 41, Interrupted(1), 1, 2}}, 0, 1, 0, true},
      // The instrument forgot the log-on: it refuses the test; reconnect at once.
      {"refused", {}, {}, [](LanRecoveryFixture& f) { f.Emu.ForgetLogOns(); },
       {{T, 8, kWait, 0, 2}, {T, 0, "", 0, -1}}, 1, 2, 0, true},
      {"refusal by any text", {"xy"}, {}, {}, {{T, 8, kWait, 0, 2}, {T, 0, "", 0, -1}}, 1, 2, 0, true},
      // Reopens refused with "fe" are repeated: 4 reopens of 4 attempts each.
      {"reopen repeated in vain",
       {"no"},
       std::vector<std::string>(16, "fe"),
       {},
       {{T, 8, kWait, 0, 2}, {T, 40, "", 0, -1}},
       1, 17, 0, false},
      {"reopen refused", {"no"}, {"xyz"}, {}, {{T, 8, kWait, 0, 2}, {T, 37, lost, 0, -1}}, 1, 2, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    LanRecoveryFixture f(LanEmulator::Generation::ESP);
    ASSERT_TRUE(f.Start());
    f.Emu.SetAssignUser(3);
    ASSERT_TRUE(f.Open());
    f.Drain();
    if (c.Before) c.Before(f);
    f.Emu.Script("TRYBABY", c.TryAnswers);
    f.Emu.Script("CONNECT", c.ConnectAnswers);
    for (size_t i = 0; i < c.Steps.size(); ++i) {
      const auto& s = c.Steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      f.Step(s.Ms);
      EXPECT_EQ(f.Device->GetLastError(), s.Code);
      if (!s.Text.empty()) { EXPECT_EQ(f.Device->GetLastErrorText(), s.Text); }
      EXPECT_EQ(f.Device->GetInterruptCount(), static_cast<uint32_t>(s.InterruptCount));
      if (s.Flags >= 0) { EXPECT_EQ(f.Device->GetErrorFlags(), s.Flags); }
    }
    EXPECT_EQ(f.Emu.CountRequests("TRYBABY"), c.Trys);
    EXPECT_EQ(f.Emu.CountRequests("CONNECT"), c.Connects);
    EXPECT_EQ(f.Emu.CountRequests("DISCONN"), c.Disconns);
    EXPECT_EQ(f.Device->GetPortIsOpened(), c.OpenAfter);
    const auto requests = f.Emu.Requests();
    for (const auto& r : requests) {
      // Every request after the first log-on names the user the instrument gave.
      if (r.compare(0, 7, "CONNECT") == 0 && &r != &requests.front()) { EXPECT_EQ(r[7], '2') << r; }
      if (r.compare(0, 7, "TRYBABY") == 0 || r.compare(0, 7, "DISCONN") == 0) { EXPECT_EQ(r[7], '2') << r; }
    }
    if (c.OpenAfter && c.Connects > 1) {
      EXPECT_TRUE(f.Device->GetAfterReconnect());
      EXPECT_TRUE(f.SendItem());  // data flow again on the new connection
      EXPECT_EQ(f.Device->GetErrorFlags(), 0);
    }
    if (!c.OpenAfter) {
      // Given up: later reads report the error again, and nothing reopens by itself.
      const auto code = f.Device->GetLastError();
      const auto text = f.Device->GetLastErrorText();
      EXPECT_TRUE(f.Device->GetRecoveryGaveUp());
      f.Device->ClearError();
      f.Step(T);
      EXPECT_EQ(f.Device->GetLastError(), code);
      EXPECT_EQ(f.Device->GetLastErrorText(), text);
      EXPECT_EQ(f.Emu.CountRequests("CONNECT"), c.Connects);
    }
  }
}

TEST(LanRecoveryTest, DataAfterTheFirstCheckEndTheInterruption) {
  LanRecoveryFixture f(LanEmulator::Generation::ColdFire);
  ASSERT_TRUE(f.Ready());
  f.Emu.Script("TRYBABY", {LanEmulator::Silence});
  f.Device->AnswerMs = 300;
  f.Step(10001);
  f.Step(10001);
  ASSERT_EQ(f.Device->GetInterruptCount(), 1u) << f.Device->GetLastError() << f.Device->GetLastErrorText();
  ASSERT_TRUE(f.SendItem());
  EXPECT_EQ(f.Device->GetErrorFlags(), 0);  // the data path clears the recovery's state
  std::string data;
  f.Device->DeviceRead(data, 1);
  EXPECT_FALSE(data.empty());
  EXPECT_EQ(f.Device->GetInterruptCount(), 0u);
  EXPECT_EQ(f.Device->GetLastError(), 0);
}

// A reset command: the next silent read pass marks the data as expired, the first check only
// marks the state (18), the second reconnects after the generation's pause.
TEST(LanRecoveryTest, ResetThenSilence) {
  for (auto g : {LanEmulator::Generation::ColdFire, LanEmulator::Generation::ESP}) {
    const bool esp = g == LanEmulator::Generation::ESP;
    SCOPED_TRACE(esp ? "ESP" : "ColdFire");
    LanRecoveryFixture f(g);
    ASSERT_TRUE(f.Ready());
    ASSERT_TRUE(f.Device->DeviceWrite(std::string("\x85\x50", 2)));
    ASSERT_TRUE(f.Device->GetResetCmdSent());
    f.TakeSleeps();
    // No clock move: the connection thread's empty read marks the time as passed.
    ASSERT_TRUE(WaitUntil([&] {
      f.Step(0);
      return f.Device->GetLastError() == QV_Err_DeviceResetted;
    }));
    EXPECT_EQ(f.Device->GetLastErrorText(), "Device Resetted");
    EXPECT_EQ(f.Device->GetErrorFlags(), 2);
    EXPECT_EQ(f.Emu.CountRequests("TRYBABY"), 0u);
    f.Step(0);
    EXPECT_EQ(f.Device->GetLastError(), 0);
    EXPECT_TRUE(f.Device->GetPortIsOpened());
    EXPECT_FALSE(f.Device->GetResetCmdSent());
    EXPECT_EQ(f.Emu.CountRequests("CONNECT"), 2u);
    EXPECT_EQ(f.TakeSleeps(), std::vector<uint32_t>{esp ? 3000u : 1000u});
  }
}

TEST(LanRecoveryTest, ToolsModeRecoversNothing) {
  LanRecoveryFixture f(LanEmulator::Generation::ESP);
  ASSERT_TRUE(f.Start());
  f.Device->ContextTool(true);
  ASSERT_TRUE(f.Open());
  f.Drain();
  f.Step(10001);
  EXPECT_TRUE(f.Device->RecoverFromTCPError());
  EXPECT_EQ(f.Device->GetLastError(), 0);
  EXPECT_EQ(f.Emu.CountRequests("TRYBABY"), 0u);
  EXPECT_EQ(f.Device->GetTryState(), 0);
}

// Bytes of an incomplete block still wait: no time-out yet. Fed straight to the parser, so that
// no read pass of the connection thread moves the count meanwhile.
TEST(LanRecoveryTest, ReceiveTimeExceeded) {
  TQV_NetworkDevice d(AddLogger(), 1, nullptr, false, "127.0.0.99", "");
  std::atomic<uint64_t> clock{0};  // a clock that starts at 0 still has a first data time
  d.SetTickSource([&] { return clock.load(); });
  EXPECT_FALSE(d.ReceiveTimeExceeded());  // no data yet
  clock = 20000;
  EXPECT_FALSE(d.ReceiveTimeExceeded());
  clock = 0;
  const std::string block = rig::CfBlock(rig::CfFrame("\x70\x30m1"), 0x08, 0, 8);
  d.ProcessReceived(block);
  clock = 10000;
  EXPECT_FALSE(d.ReceiveTimeExceeded());
  clock = 10001;
  EXPECT_TRUE(d.ReceiveTimeExceeded());
  const std::string next = rig::CfBlock(rig::CfFrame("\x70\x30m2"), 0x08, 0, 16);
  d.ProcessReceived(next.substr(0, 20));
  d.ProcessReceived(next.substr(20, 5));  // the carried part counts as unprocessed
  EXPECT_FALSE(d.ReceiveTimeExceeded());
}

// ----- ColdFire blocks after a reopen --------------------------------------------------------

// The block the instrument sends first after a reopen is judged once it is whole, however TCP
// cuts it: a resent block is dropped even when the instrument's write pointer moved on meanwhile.
TEST(LanRecoveryTest, ColdFireBlocksAfterAReopen) {
  enum class Next { Repeat, RepeatMoved, Fits, Jump, Restart };
  const struct {
    Next next;
    int code;
    std::string text;
  } cases[] = {
      {Next::Repeat, 0, ""},
      {Next::RepeatMoved, 0, ""},
      {Next::Fits, 0, ""},
      {Next::Jump, 42, "Data lost! Data transfer restarted"},
      {Next::Restart, 42, "Data lost! Device restarted"},
  };
  for (const auto& c : cases) {
    // 0: in one read; else the first block in two reads, cut after that many bytes.
    for (size_t cut : {size_t{0}, size_t{10}, CdcHeaderSize, CdcHeaderSize + 3, size_t{1000}}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(c.next)) + " cut " + std::to_string(cut));
      LanRecoveryFixture f(LanEmulator::Generation::ColdFire);
      ASSERT_TRUE(f.Start());
      std::string err;
      ASSERT_TRUE(f.Device->OpenPort(err));
      // Two blocks, so that a restarted count (one block long) differs from the stored address.
      ASSERT_TRUE(f.SendItem());
      std::string last = f.Emu.NextItem();
      ASSERT_TRUE(f.SendBytes(last));
      f.Drain();
      ASSERT_TRUE(f.Reconnect());
      ASSERT_TRUE(f.Device->GetAfterReconnect());
      if (c.next == Next::RepeatMoved) last[22] = static_cast<char>(last[22] + 1);  // write pointer, user bits kept
      if (c.next == Next::Jump) f.Emu.SetBlockAddress(0x4000);
      if (c.next == Next::Restart) f.Emu.SetBlockAddress(0);
      const std::string item = f.Emu.NextItem();
      const bool resent = c.next == Next::Repeat || c.next == Next::RepeatMoved;
      const std::string first = resent ? last : item;
      const std::string bytes = resent ? last + item : item;
      const size_t at = std::min(cut, first.size() - 1);
      if (cut != 0) { ASSERT_TRUE(f.SendPart(bytes.substr(0, at))); }
      ASSERT_TRUE(f.SendBytes(bytes.substr(cut != 0 ? at : 0)));
      EXPECT_FALSE(f.Device->GetAfterReconnect());
      EXPECT_EQ(f.Device->GetLastError(), c.code);
      if (c.code != 0) { EXPECT_EQ(f.Device->GetLastErrorText(), c.text); }
      // Only the new block's payload is in the ring: a repeated one was dropped, a gap cleared.
      EXPECT_EQ(f.Device->IsBufferCleared(), c.code != 0);
      EXPECT_EQ(f.Drain(), item.substr(CdcHeaderSize));
    }
  }
}

// The data connection is lost while an item is half through. The new connection starts clean:
// the old tail is not put in front of its bytes. The instrument sends that item again whole,
// then the next: nothing doubled, nothing lost, no data-loss report. Garbage the old ESP stream
// skipped is no cut item: the instrument never sends it again, so its loss is still reported.
TEST(LanRecoveryTest, AReconnectInTheMiddleOfAnItemStartsClean) {
  for (auto g : {LanEmulator::Generation::ColdFire, LanEmulator::Generation::ESP}) {
    const bool esp = g == LanEmulator::Generation::ESP;
    // 0: garbage after the last item instead of a part; else inside the ESP magic, inside the
    // header, right after it, and the last byte missing.
    for (size_t cut : {size_t{0}, size_t{2}, size_t{10}, CdcHeaderSize + 3, size_t{1000}}) {
      SCOPED_TRACE(std::string(esp ? "ESP" : "ColdFire") + " cut " + std::to_string(cut));
      LanRecoveryFixture f(g);
      ASSERT_TRUE(f.Ready());
      auto payload = [&](const std::string& item) { return esp ? item : item.substr(CdcHeaderSize); };
      const std::string a = f.Emu.NextItem(), x = f.Emu.NextItem();
      const size_t at = std::min(cut, x.size() - 1);
      if (cut == 0) {
        ASSERT_TRUE(f.SendBytes(a + "0123456789"));  // one write: one read
      } else {
        ASSERT_TRUE(f.SendBytes(a));
        ASSERT_TRUE(f.SendPart(x.substr(0, at)));
      }
      EXPECT_EQ(f.Drain(), payload(a));
      ASSERT_TRUE(f.Reconnect());
      const std::string y = f.Emu.NextItem();
      ASSERT_TRUE(f.SendBytes(x + y));
      EXPECT_EQ(f.Drain(), (esp && cut == 0 ? LossReport() : "") + payload(x) + payload(y));
      EXPECT_EQ(f.Device->GetLastError(), 0) << f.Device->GetLastErrorText();
      EXPECT_FALSE(f.Device->IsBufferCleared());
    }
  }
}

// Garbage skipped on the old ESP connection, then the start of an item cut by the loss: the new
// connection forgets the cut part, which the instrument sends again whole, but not the skip.
// The first whole record on the new connection reports the loss, once.
TEST(LanRecoveryTest, AStretchSkippedBeforeAReconnectIsReportedOnce) {
  LanRecoveryFixture f(LanEmulator::Generation::ESP);
  ASSERT_TRUE(f.Ready());
  const std::string a = f.Emu.NextItem(), x = f.Emu.NextItem();
  ASSERT_TRUE(f.SendBytes(a + "0123456789"));
  ASSERT_TRUE(f.SendPart(x.substr(0, 10)));
  EXPECT_EQ(f.Drain(), a);
  ASSERT_TRUE(f.Reconnect());
  const std::string y = f.Emu.NextItem();
  ASSERT_TRUE(f.SendBytes(x + y));
  EXPECT_EQ(f.Drain(), LossReport() + x + y);
  const std::string z = f.Emu.NextItem();
  ASSERT_TRUE(f.SendBytes(z));
  EXPECT_EQ(f.Drain(), z);
}

// ----- the one-day reconnect -----------------------------------------------------------------

TEST(LanRecoveryTest, OneDayReconnectOfColdFireOnly) {
  for (auto g : {LanEmulator::Generation::ColdFire, LanEmulator::Generation::ESP}) {
    const bool esp = g == LanEmulator::Generation::ESP;
    SCOPED_TRACE(esp ? "ESP" : "ColdFire");
    LanRecoveryFixture f(g);
    ASSERT_TRUE(f.Ready());
    f.Clock += 86400000;
    ASSERT_TRUE(f.SendItem());  // data keep coming: only the day has passed
    std::string data;
    f.Device->DeviceRead(data, 1);
    EXPECT_FALSE(data.empty());
    EXPECT_EQ(f.Emu.CountRequests("CONNECT"), 1u);  // one day is not more than one day
    f.Clock += 1;
    ASSERT_TRUE(f.SendItem());
    f.Device->DeviceRead(data, 1);
    EXPECT_TRUE(f.Device->GetPortIsOpened());
    EXPECT_EQ(f.Emu.CountRequests("DISCONN"), esp ? 0u : 1u);
    EXPECT_EQ(f.Emu.CountRequests("CONNECT"), esp ? 1u : 2u);
    EXPECT_EQ(f.Device->GetAfterRequestedReconnect(), !esp);
    if (!esp) {
      // The next block continues the stream; the day starts again.
      f.Drain();
      ASSERT_TRUE(f.SendItem());
      EXPECT_FALSE(f.Device->GetAfterRequestedReconnect());
      EXPECT_EQ(f.Device->GetLastError(), 0);
      f.Device->DeviceRead(data, 1);
      EXPECT_EQ(f.Emu.CountRequests("CONNECT"), 2u);
    }
  }
}

// ----- interrupting and freeing -------------------------------------------------------------

// Closing the source interrupts a reopen that waits for the instrument's answer to its log-on;
// the recovery returns long before the answer time and leaves the device closed.
TEST(LanRecoveryTest, InterruptEndsAReopenAtOnce) {
  LanRecoveryFixture f(LanEmulator::Generation::ESP);
  ASSERT_TRUE(f.Ready());
  f.Emu.Script("TRYBABY", {"no"});
  f.Emu.Script("CONNECT", {LanEmulator::Silence});
  f.Step(10001);
  f.Device->ConnectAnswerMs = 120000;
  f.Clock += 10001;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::string data;
    f.Device->DeviceRead(data, 1);
    done = true;
  });
  // The log-on request has arrived: the reopen waits for its answer.
  EXPECT_TRUE(f.Emu.WaitCount("CONNECT", 2, 20000));
  f.Device->Interrupt();
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }, 60000));
  reader.join();
  EXPECT_FALSE(f.Device->GetPortIsOpened());
  EXPECT_NE(f.Device->GetLastError(), 0);
  EXPECT_EQ(f.Emu.CountRequests("CONNECT"), 2u);  // no further attempt after the interrupt
}

// A device freed while its test request waits for a frozen instrument aborts and joins it.
TEST(LanRecoveryTest, FreeingJoinsARunningTest) {
  LanRecoveryFixture f(LanEmulator::Generation::ColdFire);
  ASSERT_TRUE(f.Ready());
  f.Emu.SetFrozen(true);
  f.Device->AnswerMs = 60000;
  f.Clock += 10001;
  std::string data;
  f.Device->DeviceRead(data, 1);
  EXPECT_EQ(f.Device->GetTryState(), 1);
  // The close logs off first; the frozen instrument lets that wait out its (short) time.
  f.Device->AnswerMs = 300;
  f.Device.reset();
}

}  // namespace
}  // namespace qv
