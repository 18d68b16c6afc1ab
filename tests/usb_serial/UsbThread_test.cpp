// The USB reader thread without libusb: the record stream fed as byte ranges, the command
// writer over a pipe that records what goes out, and the sharing of one thread by several
// logical devices.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <deque>
#include <functional>
#include <mutex>

#include <unistd.h>

#include "LogCapture.h"
#include "core/CircularBuffer.h"
#include "rigs/LanEmulator.h"
#include "usb_serial/QV_LocalDevice.h"
#include "usb_serial/QV_UsbDevice.h"
#include "usb_serial/QV_UsbThread.h"

namespace qv {
namespace {

using rig::EspPayload;
using rig::EspRecord;

// Writes are recorded; reads hand out scripted transfers, then time out.
class TFakePipe : public TQV_UsbPipe {
 public:
  struct TState {
    std::mutex Lock;
    std::vector<std::string> Written;
    std::deque<std::string> Reads;
    int ShortBy = 0;  // the next writes move this many bytes less
    int FailCode = 0;  // reads fail with this libusb code (positive)
    int ReadCalls = 0;
    std::function<void()> OnRead;  // runs at the start of each read, without Lock
  };
  explicit TFakePipe(std::shared_ptr<TState> state) : FState(std::move(state)) {}
  bool Read(uint8_t* buffer, int n, uint32_t& got) override {
    if (FState->OnRead) FState->OnRead();
    std::lock_guard lock(FState->Lock);
    got = 0;
    ++FState->ReadCalls;
    if (FState->FailCode) return false;
    if (FState->Reads.empty()) return true;
    std::string& r = FState->Reads.front();
    got = static_cast<uint32_t>(std::min<size_t>(r.size(), static_cast<size_t>(n)));
    std::memcpy(buffer, r.data(), got);
    r.erase(0, got);
    if (r.empty()) FState->Reads.pop_front();
    return true;
  }
  bool Write(const uint8_t* buffer, int n, uint32_t& written) override {
    std::lock_guard lock(FState->Lock);
    FState->Written.emplace_back(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
    written = static_cast<uint32_t>(std::max(0, n - FState->ShortBy));
    return true;
  }
  int PipeErrorCode() const override { return FState->FailCode; }
  std::string PipeErrorText() const override { return {}; }
  void SetPipeTimeouts(int32_t, int32_t, int32_t, int32_t) override {}
  void ResetPipe() override {}

 private:
  std::shared_ptr<TState> FState;
};

std::string Measurement(uint32_t ptr, int user, uint8_t type = 0, int values = 1) {
  return EspRecord(type, 0, std::string(8 * static_cast<size_t>(values), '\x11'), ptr, user);
}
std::string BufferCleared(uint32_t ptr, int user) { return EspRecord('s', 0xFF, "", ptr, user); }
std::string Version(uint32_t ptr, int user) { return EspRecord('p', 0x7001, EspPayload("V 1.0"), ptr, user); }
std::string TooMany(uint32_t ptr) { return EspRecord('s', 0xFE, "", ptr, 1); }
uint32_t Next(uint32_t ptr, const std::string& rec) { return (ptr + 4 + 2 * static_cast<uint32_t>((rec.size() - 16) / 8)) & 0x3FFFF; }

class UsbThreadTest : public ::testing::Test {
 protected:
  std::unique_ptr<TQV_UsbDevice> Device(uint16_t pid = 0x0612) {
    auto d = std::make_unique<TQV_UsbDevice>(log.Logger(), 1, nullptr, false, TQV_DeviceKind::QV_CDC,
                                             UsbPortName(0x16D0, pid, "0001_Inst", 1, std::vector<uint8_t>{1}),
                                             0x16D0, pid, "0001_Inst", "QV", "Maker");
    d->SetTickSource([this] { return now.load(); });
    return d;
  }
  std::unique_ptr<TQV_UsbThread> Thread(TQV_UsbDevice* owner, bool reconnected = false) {
    TQV_UsbThreadEnvironment env;
    env.OpenPipe = [this](const TQV_UsbDevice&) { return std::make_unique<TFakePipe>(pipe); };
    env.Pause = [this](uint32_t ms) { pauses.push_back(ms); };
    return std::make_unique<TQV_UsbThread>(owner, reconnected, env);
  }
  void Feed(TQV_UsbThread& t, const std::string& bytes) {
    t.ProcessBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  // The records in a device's receive ring, as bytes.
  static std::string Ring(TQV_UsbDevice& d) {
    std::string s;
    d.ReceiveBuffer().ReadAnsiString(s, d.ReceiveBuffer().GetAmount());
    return s;
  }
  // Logs user in through the login answers at ptr; returns the pointer after them.
  uint32_t Login(TQV_UsbThread& t, TQV_UsbDevice& d, int user, uint32_t ptr) {
    const std::string bc = BufferCleared(ptr, user);
    const std::string v = Version(Next(ptr, bc), user);
    Feed(t, bc + v);
    EXPECT_EQ(t.GetDevice(user), &d);
    Ring(d);
    return Next(Next(ptr, bc), v);
  }
  std::vector<std::string> Written() {
    std::lock_guard lock(pipe->Lock);
    return pipe->Written;
  }

  test::TLogCapture log;
  std::atomic<uint64_t> now{1000};
  std::shared_ptr<TFakePipe::TState> pipe = std::make_shared<TFakePipe::TState>();
  std::vector<uint32_t> pauses;
};

TEST_F(UsbThreadTest, RecordsSplitAcrossReadsAreJoined) {
  for (size_t cut : {size_t{5}, size_t{16}, size_t{20}, size_t{31}}) {
    auto d = Device();
    auto t = Thread(d.get());
    uint32_t ptr = Login(*t, *d, 1, 0x100);
    const std::string a = Measurement(ptr, 1, 0, 2);
    const std::string b = Measurement(Next(ptr, a), 1, 0, 2);
    const std::string both = a + b;
    Feed(*t, both.substr(0, cut));
    Feed(*t, both.substr(cut));
    EXPECT_EQ(Ring(*d), both) << cut;
    EXPECT_EQ(t->GetErrorCode(), 0);
  }
}

TEST_F(UsbThreadTest, CorruptStreams) {
  struct Row {
    const char* name;
    bool firstReceive;  // nothing accepted yet
    std::function<std::string(uint32_t ptr)> bytes;
    int32_t error;
    size_t delivered;  // records in the ring afterwards
    const char* logged = "";
  };
  const auto magicInValue3 = [](uint32_t ptr) {
    std::string v(5 * 8, '\x22');
    v.replace(16, 4, "ZRA2");
    return EspRecord(0, 0, v, ptr, 1);
  };
  const Row rows[] = {
      {"noise first", true, [](uint32_t p) { return std::string(10, '\x55') + Measurement(p, 1); }, 0, 1},
      {"noise later", false, [](uint32_t p) { return std::string(10, '\x55') + Measurement(p, 1); }, 74, 0},
      {"magic in value 3", false, magicInValue3, 74, 0, "found header in values[3] -> skip 32 bytes"},
      {"second magic", false, [](uint32_t p) { return Measurement(p, 1).substr(0, 8) + Measurement(p, 1); }, 74, 0},
      {"25 values", false, [](uint32_t p) { return EspRecord(0, 0, std::string(25 * 8, '\x01'), p, 1); }, 74, 0},
  };
  for (const Row& r : rows) {
    auto d = Device();
    auto t = Thread(d.get());
    uint32_t ptr = 0x100;
    if (r.firstReceive) {
      // The owner waits with its login state already passed (its first record binds it).
      d->SetLoginState(TQV_LoginState::registered);
    } else {
      ptr = Login(*t, *d, 1, ptr);
    }
    Feed(*t, r.bytes(ptr));
    EXPECT_EQ(t->GetErrorCode(), r.error) << r.name;
    EXPECT_EQ(t->Terminated(), r.error != 0) << r.name;
    EXPECT_EQ(d->GetDataLoss(), r.error != 0) << r.name;
    EXPECT_EQ(Ring(*d).size(), r.delivered ? Measurement(ptr, 1).size() : 0u) << r.name;
    EXPECT_TRUE(log.Has(r.logged)) << r.name;
  }
}

TEST_F(UsbThreadTest, LoginBindsOnVersionAndTooManyGoesToFirstWaiting) {
  auto owner = Device();
  auto second = Device();
  auto third = Device();
  auto t = Thread(owner.get());
  t->AddDevice(second.get());
  t->AddDevice(third.get());
  uint32_t ptr = 0x100;
  const std::string bc = BufferCleared(ptr, 1);
  Feed(*t, bc);
  ptr = Next(ptr, bc);
  EXPECT_EQ(owner->GetLoginState(), TQV_LoginState::waitVersion);
  EXPECT_EQ(t->GetDevice(1), nullptr);
  EXPECT_EQ(Ring(*owner), "");  // the status only moves the state
  const std::string v = Version(ptr, 1);
  Feed(*t, v);
  ptr = Next(ptr, v);
  EXPECT_EQ(t->GetDevice(1), owner.get());
  EXPECT_EQ(owner->GetCFUserID(), 1);
  EXPECT_EQ(Ring(*owner), v);
  // Refused: the first waiting device gets the status, the next one still waits.
  const std::string refusal = TooMany(ptr);
  Feed(*t, refusal);
  EXPECT_TRUE(second->GetTooManyUsers());
  EXPECT_FALSE(third->GetTooManyUsers());
  EXPECT_EQ(Ring(*second), refusal);
  EXPECT_EQ(t->GetNewDevices().size(), 2u);
}

TEST_F(UsbThreadTest, OrphanedUsers) {
  // Records of a user nobody claims queue one disconnect, however many arrive.
  auto owner = Device();
  auto t = Thread(owner.get());
  uint32_t ptr = Login(*t, *owner, 1, 0x100);
  for (int i = 0; i < 3; ++i) {
    const std::string r = Measurement(ptr, 2);
    Feed(*t, r);
    ptr = Next(ptr, r);
  }
  EXPECT_EQ(t->GetCommands(), std::vector<std::string>{"UserID=2"});
  // Users 5 to 16 have no slot: dropped without a disconnect.
  Feed(*t, Measurement(ptr, 7));
  EXPECT_EQ(t->GetCommands(), std::vector<std::string>{"UserID=2"});
  EXPECT_EQ(t->GetErrorCode(), 0);

  // The first phase: every record is dropped, each user entered once; the loop then writes one
  // switch and one stop per user.
  auto d2 = Device();
  auto t2 = Thread(d2.get());
  t2->SetCheckMissingDisconnects(true);
  Feed(*t2, Measurement(0x10, 3) + Measurement(0x16, 4) + Measurement(0x1C, 3));
  EXPECT_EQ(t2->GetMissingDisconnects(), (std::vector<std::string>{"UserID=3", "UserID=4"}));
  EXPECT_EQ(Ring(*d2), "");
  t2->SetCheckMissingDisconnects(false);
  t2.reset();
  pipe->Reads.push_back(Measurement(0x10, 3) + Measurement(0x16, 4) + Measurement(0x1C, 3));
  auto d3 = Device();
  d3->SetTickSource(SteadyTickMs);  // the 10 ms between two disconnects pass
  auto t3 = Thread(d3.get());
  ASSERT_TRUE(t3->Start());
  const std::vector<std::string> expected = {std::string("\x02\x85\x2A", 3), std::string("\x02\x85\x60", 3),
                                             std::string("\x02\x85\x2B", 3), std::string("\x02\x85\x60", 3)};
  for (int i = 0; i < 2000 && Written().size() < expected.size(); ++i) t3->WaitEnded(10);
  t3->Stop();
  EXPECT_EQ(Written(), expected);
}

TEST_F(UsbThreadTest, RepeatedRecordsAfterAReconnectAreDropped) {
  auto owner = Device();
  owner->SetCFUserID(1);
  owner->SetLoginState(TQV_LoginState::registered);
  owner->SetRepeatAddress(0x400);
  auto t = Thread(owner.get(), true);
  const std::string first = Measurement(0x400, 1);
  const std::string second = Measurement(Next(0x400, first), 1);
  // Records before the expected one are dropped while reconnecting.
  Feed(*t, Measurement(0x3FA, 1) + first + first + second);
  EXPECT_FALSE(t->IsReconnected());
  EXPECT_EQ(Ring(*owner), first + second);
  EXPECT_EQ(owner->GetRepeatAddress(), Next(Next(0x400, first), second));
  EXPECT_TRUE(log.Has("ignore repeated report"));
}

TEST_F(UsbThreadTest, UsersComingBackAfterALostConnection) {
  // The thread ends with two users bound: the owner leaves and nobody takes its place, since
  // the other device comes back as a slave; the owner learns which users come back.
  {
    auto d1 = Device();
    auto d2 = Device();
    auto t = Thread(d1.get());
    t->AddDevice(d2.get());
    uint32_t ptr = Login(*t, *d1, 1, 0x100);
    Login(*t, *d2, 2, ptr);
    t->Terminate();
    EXPECT_EQ(t->ReturningUsers(d1.get()), 0x02);
    EXPECT_EQ(t->RemoveDevice(d1.get()), 1);
    EXPECT_EQ(t->GetOwner(), nullptr);
    // The slave may leave first: it is counted all the same.
    auto e1 = Device();
    auto e2 = Device();
    auto t2 = Thread(e1.get());
    t2->AddDevice(e2.get());
    ptr = Login(*t2, *e1, 1, 0x100);
    Login(*t2, *e2, 2, ptr);
    t2->Terminate();
    t2->NoteReturningUser(e2.get());
    t2->RemoveDevice(e2.get());
    EXPECT_EQ(t2->GetOwner(), e1.get());
    EXPECT_EQ(t2->ReturningUsers(e1.get()), 0x02);
  }
  // The reopened thread keeps user 2's records until its device is back, then hands them on
  // in order before the next one; no disconnect is sent meanwhile.
  auto owner = Device();
  owner->SetCFUserID(1);
  owner->SetLoginState(TQV_LoginState::registered);
  auto slave = Device();
  slave->SetCFUserID(2);
  slave->SetLoginState(TQV_LoginState::registered);
  auto t = Thread(owner.get(), true);
  t->AwaitUsers(0x02, now + 7000);
  uint32_t ptr = 0x100;
  std::string kept, own;
  for (int i = 0; i < 3; ++i) {
    const std::string r2 = Measurement(ptr, 2, 0, i + 1);
    const std::string r1 = Measurement(Next(ptr, r2), 1);
    Feed(*t, r2 + r1);
    kept += r2;
    own += r1;
    ptr = Next(Next(ptr, r2), r1);
  }
  EXPECT_EQ(Ring(*owner), own);
  EXPECT_TRUE(t->GetCommands().empty());
  EXPECT_TRUE(t->GetMissingDisconnects().empty());
  t->AddDevice(slave.get());
  const std::string next = Measurement(ptr, 2);
  Feed(*t, next);
  ptr = Next(ptr, next);
  EXPECT_EQ(t->GetDevice(2), slave.get());
  EXPECT_EQ(Ring(*slave), kept + next);
  EXPECT_EQ(t->GetAwaitedUsers(), 0);

  // A user that does not come back in time is orphaned after all.
  t->AwaitUsers(0x04, now + 7000);
  Feed(*t, Measurement(ptr, 3));
  ptr = Next(ptr, Measurement(ptr, 3));
  EXPECT_TRUE(t->GetCommands().empty());
  now += 7001;
  Feed(*t, Measurement(ptr, 3));
  ptr = Next(ptr, Measurement(ptr, 3));
  EXPECT_EQ(t->GetCommands(), std::vector<std::string>{"UserID=3"});

  // More than a ring's worth kept: the device learns that data were lost, then gets the rest.
  auto third = Device();
  third->SetCFUserID(4);
  third->SetLoginState(TQV_LoginState::registered);
  t->AwaitUsers(0x08, now + 7000);
  std::string tail;
  for (size_t bytes = 0; bytes <= UsbAwaitedHoldBytes;) {
    const std::string r = Measurement(ptr, 4, 0, 24);
    Feed(*t, r);
    bytes += r.size();
    tail = bytes > UsbAwaitedHoldBytes ? tail + r : std::string();
    ptr = Next(ptr, r);
  }
  t->AddDevice(third.get());
  Feed(*t, Measurement(ptr, 4));
  const std::string ring = Ring(*third);
  const std::string loss = TQV_BinReport::MakeDataLossMessage("Read error on USB. Data lost!").ToBytes();
  ASSERT_EQ(ring.substr(0, loss.size()), loss);
  EXPECT_EQ(ring.substr(loss.size()), tail + Measurement(ptr, 4));
}

// A record that does not fit into its device's full receive ring: the ring is cleared (its
// reader told so, the overflow counted) and the record written on; the device's next health
// check reports the overflow once.
TEST_F(UsbThreadTest, AFullReceiveRingIsClearedAndTheOverflowReportedOnce) {
  auto d = Device();
  auto t = Thread(d.get());
  const uint32_t ptr = Login(*t, *d, 1, 0x100);
  auto& ring = d->ReceiveBuffer();
  ring.TakeBufferCleared();
  ASSERT_TRUE(ring.WriteString(std::string(ring.GetFreeAmount() - 8, 'x')));
  const std::string rec = Measurement(ptr, 1);
  Feed(*t, rec);
  EXPECT_EQ(ring.GetAmount(), rec.size());
  EXPECT_EQ(ring.GetFillLevel().OverflowCount, 1);
  EXPECT_TRUE(ring.TakeBufferCleared());
  const std::string next = Measurement(Next(ptr, rec), 1);
  Feed(*t, next);
  EXPECT_EQ(Ring(*d), rec + next) << "written on";
  d->CDCCheckThreadEnd();
  EXPECT_EQ(d->GetLastError(), QV_Err_ReceiveBufferOverflow);
  EXPECT_EQ(d->GetLastErrorText(), "UsbDevice: Receive buffer overflow, buffer cleared");
  d->ClearError();
  d->CDCCheckThreadEnd();
  EXPECT_EQ(d->GetLastError(), QV_No_Err);
}

TEST_F(UsbThreadTest, AnswersTheThreadActsOn) {
  // An interval command is confirmed by the header bits 8 to 11 of the next measurement.
  {
    auto d = Device();
    auto t = Thread(d.get());
    uint32_t ptr = Login(*t, *d, 1, 0x100);
    d->SetLastCommand(std::string("\x23", 1));
    d->SetCmdResponse(TQV_CommandKind::interval);
    const std::string wrong = Measurement(ptr, 1, 0x02);
    Feed(*t, wrong);
    EXPECT_EQ(d->GetCmdResponse(), TQV_CommandKind::interval);
    Feed(*t, Measurement(Next(ptr, wrong), 1, 0x03));
    EXPECT_EQ(d->GetCmdResponse(), TQV_CommandKind::none);
  }
  // The hardware-feature answer (NVS 'i', page 5) sets the word; it reaches the ring only with
  // the 7019 option.
  for (bool opt : {false, true}) {
    auto d = Device();
    d->SetOpt7019(opt);
    auto t = Thread(d.get());
    uint32_t ptr = Login(*t, *d, 1, 0x100);
    t->RequestHardFeature();
    const std::string nvs = EspRecord('x', 0x0569, EspPayload(std::string("\x78\x56\x34\x12", 4)), ptr, 1);
    Feed(*t, nvs);
    EXPECT_EQ(d->GetHardFeature32(), 0x12345678u) << opt;
    EXPECT_EQ(Ring(*d), opt ? nvs : "") << opt;
  }
  // 16 bytes of connected users after their request become message 0x7030.
  {
    auto d = Device();
    auto t = Thread(d.get());
    uint32_t ptr = Login(*t, *d, 1, 0x100);
    t->AddCommand(std::string("\x03\x85\x42\x01", 4), d.get());
    t->SendNextCommand();
    const std::string users(16, '\x07');
    Feed(*t, EspRecord('q', 0, EspPayload(users), ptr, 1));
    std::string tools;
    d->ToolsBuffer().ReadAnsiString(tools, d->ToolsBuffer().GetAmount());
    EXPECT_EQ(tools, users);
    TQV_BinReport rec;
    ASSERT_TRUE(rec.ParseFromBytes(Ring(*d)));
    EXPECT_EQ(rec.GetMessageCode(), 0x7030);
    EXPECT_EQ(rec.GetPayloadText(), users);
  }
}

TEST_F(UsbThreadTest, NoLoginAnswerEndsTheThread) {
  auto d = Device();
  d->SetCmdResponse(TQV_CommandKind::Login);
  auto t = Thread(d.get());
  EXPECT_FALSE(t->ReadESP());
  now += 5000;
  t->ReadESP();
  EXPECT_FALSE(t->Terminated());
  now += 1;
  t->ReadESP();
  EXPECT_TRUE(t->Terminated());
  EXPECT_EQ(t->GetErrorCode(), 110);
  EXPECT_EQ(t->GetErrorText(), "TQV_UsbThread.ReadESPNoReceive wait login expired: terminate Thread");
}

TEST_F(UsbThreadTest, CommandDelays) {
  const struct {
    uint16_t pid;
    std::string cmd;
    int32_t delay;
  } rows[] = {
      {0x0610, std::string("\x85\x23", 2), 20}, {0x0612, std::string("\x85\x25", 2), 30},
      {0x0612, std::string("\x85\x32", 2), 50}, {0x0612, std::string("\x20", 1), 5},
      {0x0612, std::string("\x85\x3A", 2), 0},  {0x0610, std::string("\x20", 1), 0},
  };
  for (const auto& r : rows) {
    auto d = Device(r.pid);
    auto t = Thread(d.get());
    t->AddCommand(std::string(1, static_cast<char>(r.cmd.size())) + r.cmd, d.get());
    t->SendNextCommand();
    EXPECT_EQ(Written().back(), std::string(1, static_cast<char>(r.cmd.size())) + r.cmd);
    EXPECT_EQ(d->TQV_BaseDevice::GetDelayNextCmdMs(), r.delay) << IntToHex(static_cast<uint8_t>(r.cmd.back()), 2);
  }
}

TEST_F(UsbThreadTest, UserSwitchesAndRefusedUsers) {
  auto d1 = Device();
  auto d2 = Device();
  auto d3 = Device();
  auto t = Thread(d1.get());
  t->AddDevice(d2.get());
  t->AddDevice(d3.get());
  uint32_t ptr = Login(*t, *d1, 1, 0x100);
  ptr = Login(*t, *d2, 2, ptr);
  Feed(*t, TooMany(ptr));
  ASSERT_TRUE(d3->GetTooManyUsers());
  auto send = [&](TQV_UsbDevice& d, const std::string& cmd) {
    pipe->Written.clear();
    pauses.clear();
    d.TQV_BaseDevice::SetDelayNextCmdMs(0);
    d1->TQV_BaseDevice::SetDelayNextCmdMs(0);
    t->AddCommand(std::string(1, static_cast<char>(cmd.size())) + cmd, &d);
    t->SendNextCommand();
    return Written();
  };
  const std::string sw1("\x02\x85\x28", 3), sw2("\x02\x85\x29", 3);
  const std::string a("\x02\x85\x11", 3), b("\x02\x85\x13", 3), stop("\x02\x85\x60", 3);
  EXPECT_EQ(send(*d1, a.substr(1)), (std::vector<std::string>{sw1, a}));
  EXPECT_EQ(send(*d2, a.substr(1)), (std::vector<std::string>{sw2, a}));
  EXPECT_EQ(pauses, (std::vector<uint32_t>{5, 5}));
  EXPECT_EQ(send(*d2, b.substr(1)), (std::vector<std::string>{b}));
  // A stop always switches; a login never does.
  EXPECT_EQ(send(*d2, stop.substr(1)), (std::vector<std::string>{sw2, stop}));
  EXPECT_EQ(send(*d1, std::string("\xBE\x00", 2)), (std::vector<std::string>{std::string("\x02\xBE\x00", 3)}));
  // A refused device gets its login and its stop only.
  EXPECT_EQ(send(*d3, a.substr(1)), std::vector<std::string>{});
  EXPECT_EQ(send(*d3, std::string("\xBE", 1)), (std::vector<std::string>{std::string("\x01\xBE", 2)}));
  EXPECT_EQ(send(*d3, stop.substr(1)), (std::vector<std::string>{stop}));
  EXPECT_TRUE(log.Has("TooManyUsers, Kdo abweisen: 8511"));
  // A command whose target awaits its response holds back that user's later ones only.
  d1->SetCmdResponse(TQV_CommandKind::mode);
  EXPECT_EQ(send(*d1, "\x41"), std::vector<std::string>{});
  EXPECT_EQ(send(*d2, b.substr(1)), (std::vector<std::string>{sw2, b}));
  EXPECT_EQ(t->GetPendingCmdsCount(), 1);
}

// The switch to a user goes out before that user's command; when the switch does not go out (the
// cable pulled, a time-out) the failure names the command left unwritten, not the switch.
TEST_F(UsbThreadTest, AFailedSwitchNamesTheCommandItPrecedes) {
  auto d1 = Device();
  auto d2 = Device();
  auto t = Thread(d1.get());
  t->AddDevice(d2.get());
  uint32_t ptr = Login(*t, *d1, 1, 0x100);
  Login(*t, *d2, 2, ptr);
  d1->TQV_BaseDevice::SetDelayNextCmdMs(0);
  pipe->Written.clear();
  pipe->ShortBy = 3;
  const uint64_t id = t->AddCommand(std::string("\x02\x85\x41", 3), d1.get(), true, true);
  EXPECT_FALSE(t->SendNextCommand());
  EXPECT_EQ(Written(), (std::vector<std::string>{std::string("\x02\x85\x28", 3)}));
  const auto outcome = t->SendOnEnded(id);
  EXPECT_EQ(outcome.Kind, TQV_UsbThread::TCommandOutcome::TKind::failed);
  EXPECT_NE(outcome.Text.find("8541"), std::string::npos) << outcome.Text;
  EXPECT_EQ(outcome.Text.find("8528"), std::string::npos) << outcome.Text;
}

TEST_F(UsbThreadTest, ShortWriteEndsTheThread) {
  auto d = Device();
  auto t = Thread(d.get());
  pipe->ShortBy = 1;
  t->AddCommand(std::string("\x01\x20", 2), d.get());
  t->SendNextCommand();
  EXPECT_TRUE(t->Terminated());
  EXPECT_EQ(t->GetErrorCode(), 110);
  EXPECT_EQ(t->GetErrorText(), "Sending command Timeout, requested=2, written=1, data=20");
}

TEST_F(UsbThreadTest, OwnerSuccession) {
  // The owner in slot 1 leaves while users 2 and 4 are bound.
  {
    auto d1 = Device();
    auto d2 = Device();
    auto d4 = Device();
    d4->SetUserID(4);
    auto t = Thread(d1.get());
    t->AddDevice(d2.get());
    t->AddDevice(d4.get());
    uint32_t ptr = Login(*t, *d1, 1, 0x100);
    ptr = Login(*t, *d2, 2, ptr);
    ptr = Login(*t, *d4, 4, ptr);
    EXPECT_EQ(t->RemoveDevice(d1.get()), 2);
    EXPECT_EQ(t->GetOwner(), d2.get());
    EXPECT_EQ(d2->GetRepeatAddress(), ptr);
    EXPECT_EQ(t->GetClosedDevices(), 0x01);
    // The next record of user 1 is dropped without a disconnect.
    Feed(*t, Measurement(ptr, 1));
    EXPECT_TRUE(t->GetCommands().empty());
  }
  // The owner leaves while still waiting, slots 1 and 3 bound: slot 3 owns.
  {
    auto owner = Device();
    owner->SetUserID(2);
    auto d1 = Device();
    d1->SetUserID(1);
    auto d3 = Device();
    d3->SetUserID(3);
    auto t = Thread(owner.get());
    t->AddDevice(d1.get());
    t->AddDevice(d3.get());
    uint32_t ptr = Login(*t, *d1, 1, 0x100);
    Login(*t, *d3, 3, ptr);
    EXPECT_EQ(t->RemoveDevice(owner.get()), 2);
    EXPECT_EQ(t->GetOwner(), d3.get());
  }
  // Only waiting devices remain: the first of them owns.
  {
    auto owner = Device();
    auto w1 = Device();
    auto w2 = Device();
    auto t = Thread(owner.get());
    t->AddDevice(w1.get());
    t->AddDevice(w2.get());
    Login(*t, *owner, 1, 0x100);
    EXPECT_EQ(t->RemoveDevice(owner.get()), 2);
    EXPECT_EQ(t->GetOwner(), w1.get());
  }
  // The last device leaves: the next empty read ends the thread.
  {
    auto d = Device();
    auto t = Thread(d.get());
    Login(*t, *d, 1, 0x100);
    EXPECT_EQ(t->RemoveDevice(d.get()), 0);
    EXPECT_EQ(t->GetOwner(), nullptr);
    t->ReadESP();
    EXPECT_TRUE(t->Terminated());
    EXPECT_EQ(t->GetErrorCode(), 110);
  }
}

// ----- ColdFire blocks --------------------------------------------------------------------

// A block of user u (1..4; 0: no address) whose data area is padded to length (at least the
// payload); flags as the instrument sets them.
std::string Block(const std::string& payload, int user, uint32_t flags = 0, size_t length = 0, uint32_t address = 0x40) {
  const uint32_t write = user ? (static_cast<uint32_t>(user - 1) << 17) | address : 0;
  std::string b = rig::CfBlock(payload, flags, write, user ? address : 0);
  const size_t area = std::max(length, payload.size());
  b[4] = static_cast<char>(area >> 24);
  b[5] = static_cast<char>(area >> 16);
  b[6] = static_cast<char>(area >> 8);
  b[7] = static_cast<char>(area);
  return b + std::string(area - payload.size(), '\0');
}

class UsbCdcBlockTest : public UsbThreadTest {
 protected:
  std::unique_ptr<TQV_UsbDevice> Coldfire() { return Device(0x0610); }
  void Queue(const std::string& transfer) {
    std::lock_guard lock(pipe->Lock);
    pipe->Reads.push_back(transfer);
  }
  int ReadCalls() {
    std::lock_guard lock(pipe->Lock);
    return pipe->ReadCalls;
  }
  // Reads blocks until the queued transfers are used up.
  void ReadAll(TQV_UsbThread& t) {
    for (int i = 0; i < 50 && !t.Terminated(); ++i) {
      {
        std::lock_guard lock(pipe->Lock);
        if (pipe->Reads.empty()) return;
      }
      t.ReadCDCBlock();
    }
  }
};

TEST_F(UsbCdcBlockTest, BlockTable) {
  const std::string f1 = BuildFrame(std::string("\x70\x30" "one", 5));
  const std::string f2 = BuildFrame(std::string("\x70\x30" "two", 5));
  std::string tooMany37 = std::string("\x00\x15\x7F\xFA", 4) + "Too Many Users.....";
  tooMany37.resize(21, '.');
  const std::string slots = std::string("\x00\x00\x00\x02", 4) + std::string(12, '\0');  // USB, then free
  std::string badHeader = Block(f1, 1);
  badHeader[4] = 0, badHeader[5] = 0, badHeader[6] = 0x07, badHeader[7] = static_cast<char>(0xD0);  // 2000
  struct Row {
    const char* name;
    std::vector<std::string> transfers;
    std::string ring;
    int32_t error = 0;
    bool tooMany = false;
  };
  const Row rows[] = {
      {"a small block in the first read", {Block(f1 + f2, 1, 0, 32)}, f1 + f2},
      {"a header announcing 2000 bytes, then a good block",
       {badHeader, Block(f2, 1)}, BuildUsbFramesLostFrame() + f2},
      {"a short block, then a good block", {Block(f1, 1, 0, 100).substr(0, 32 + 60), "", Block(f2, 1)},
       BuildUsbFramesLostFrame() + f2},
      {"a short block at the end", {Block(f1, 1, 0, 100).substr(0, 32 + 60)}, "", UsbThreadDataLoss},
      {"channel selection 0x102", {Block(f1, 1, 0x04 | (0x102u << 8))}, BuildChannelSelectionFrame(0x102) + f1},
      {"the 37-byte Too Many frame", {Block(tooMany37 + slots, 1)}, tooMany37, 0, true},
  };
  for (const Row& row : rows) {
    auto d = Coldfire();
    auto t = Thread(d.get());
    pipe->Reads.clear();
    pipe->ReadCalls = 0;
    for (const auto& tr : row.transfers) Queue(tr);
    ReadAll(*t);
    EXPECT_EQ(ByteStringToHex(Ring(*d)), ByteStringToHex(row.ring)) << row.name;
    EXPECT_EQ(t->GetErrorCode(), row.error) << row.name;
    EXPECT_FALSE(t->Terminated()) << row.name;
    EXPECT_EQ(d->GetTooManyUsers(), row.tooMany) << row.name;
    EXPECT_EQ(d->GetCFUserID(), 1) << row.name;
    if (row.tooMany) {
      EXPECT_EQ(d->GetConnectedUsers().rfind("Connected: USB ", 0), 0u) << d->GetConnectedUsers();
    }
  }
  // The small block took one transfer only.
  auto d = Coldfire();
  auto t = Thread(d.get());
  pipe->ReadCalls = 0;
  Queue(Block(f1 + f2, 1, 0, 32));
  EXPECT_EQ(t->ReadCDCBlock(), 64u);
  EXPECT_EQ(ReadCalls(), 1);
  EXPECT_EQ(BuildChannelSelectionFrame(0x102).find(std::string("\x00\x01\x02", 3)) != std::string::npos, true);
}

TEST_F(UsbCdcBlockTest, UsersTargetsAndStreamRestarts) {
  const std::string f1 = BuildFrame(std::string("\x70\x30" "one", 5));
  const std::string f2 = BuildFrame(std::string("\x70\x30" "two", 5));
  auto owner = Coldfire();
  auto waiting = Coldfire();  // asks for no user: takes the first block of user 3
  auto t = Thread(owner.get());
  t->AddDevice(waiting.get());
  // The first phase: a block of user 3 is an orphaned user, entered once, and delivered nowhere.
  t->SetCheckMissingDisconnects(true);
  Queue(Block(f1, 3));
  Queue(Block(f1, 3));
  ReadAll(*t);
  EXPECT_EQ(t->GetMissingDisconnects(), std::vector<std::string>{"UserID=3"});
  EXPECT_EQ(Ring(*owner) + Ring(*waiting), "");
  t->SetCheckMissingDisconnects(false);
  // The owner asked for user 1, the waiting device for none: user 3's block binds the latter.
  owner->SetUserID(1);
  Queue(Block(f1, 1, 0x20));  // and announces the multi-USB instrument
  Queue(Block(f2, 3));
  ReadAll(*t);
  EXPECT_EQ(t->GetDevice(1), owner.get());
  EXPECT_EQ(t->GetDevice(3), waiting.get());
  EXPECT_EQ(waiting->GetCFUserID(), 3);
  EXPECT_TRUE(owner->GetMultiUSB());
  EXPECT_EQ(Ring(*owner), f1);
  EXPECT_EQ(Ring(*waiting), f2);

  // A tools command of user 3 sends the next tools block there, with or without a user.
  for (int user : {3, 0}) {
    t->AddCommand(std::string("\x02\x85\x38", 3), waiting.get());
    t->SendNextCommand();
    Queue(Block("tools", user, 0x02));
    ReadAll(*t);
    std::string tools;
    waiting->ToolsBuffer().ReadAnsiString(tools, waiting->ToolsBuffer().GetAmount());
    EXPECT_EQ(tools, "tools") << user;
    EXPECT_EQ(owner->ToolsBuffer().GetAmount(), 0u) << user;
  }

  // A command that restarts user 1's stream: its data is dropped until a buffer-cleared block.
  t->AddCommand(std::string("\x01\xA3", 2), owner.get());
  t->SendNextCommand();
  Queue(Block(f1, 1));
  Queue(Block(f2, 3));
  ReadAll(*t);
  EXPECT_EQ(owner->ReceiveBuffer().GetAmount(), 0u);
  EXPECT_EQ(Ring(*waiting), f2);
  Queue(Block(f2, 1, 0x01));
  ReadAll(*t);
  EXPECT_TRUE(owner->ReceiveBuffer().TakeBufferCleared());  // the reader reports the restart
  EXPECT_EQ(Ring(*owner), f2);

  // A block with no address goes to the first waiting device that is not refused.
  auto late = Coldfire();
  t->AddDevice(late.get());
  Queue(Block(f1, 0));
  ReadAll(*t);
  EXPECT_EQ(Ring(*late), f1);
}

// After a memory write's pause, the answer awaited holds its writer's entries only: another
// user's command goes out, the writer's next block waits until the writer's fetch has read the
// answer, and the writer's stop goes out without it, passing a held block that never follows it.
TEST_F(UsbCdcBlockTest, AnAwaitedAnswerHoldsOnlyItsWriter) {
  const std::string f = BuildFrame(std::string("\x70\x30" "x", 3));
  auto one = Coldfire();
  auto two = Coldfire();
  auto t = Thread(one.get());
  t->AddDevice(two.get());
  one->SetUserID(1);
  Queue(Block(f, 1, 0x20));
  Queue(Block(f, 2, 0x20));
  ReadAll(*t);
  ASSERT_EQ(t->GetDevice(2), two.get());
  auto entry = [](const std::string& c) { return std::string(1, static_cast<char>(c.size())) + c; };
  auto block = [](char n) { return std::string("\x85\x23\x00\x07\xE0", 5) + static_cast<char>(n) + std::string(128, n); };
  const std::string sw1("\x02\x85\x28", 3), sw2("\x02\x85\x29", 3), other("\x0F"), stop("\x85\x60", 2);
  auto send = [&](int times) {
    pipe->Written.clear();
    for (int i = 0; i < times; ++i) t->SendNextCommand();
    return Written();
  };
  t->AddCommand(entry(block(1)), two.get());
  EXPECT_EQ(send(1), (std::vector<std::string>{sw2, entry(block(1))}));
  t->AddCommand(entry(block(2)), two.get());
  t->AddCommand(entry(other), one.get());
  EXPECT_EQ(send(1), std::vector<std::string>{});  // the instrument's pause holds every user
  now += 20;
  EXPECT_EQ(send(2), (std::vector<std::string>{sw1, entry(other)}));
  EXPECT_EQ(t->DelayNextCmdMs(one.get()), 0);
  EXPECT_EQ(t->DelayNextCmdMs(two.get()), 1);
  EXPECT_EQ(t->GetPendingCmdsCount(one.get()), 0);
  EXPECT_EQ(t->GetPendingCmdsCount(two.get()), 1);
  // User 1's fetch reading something ends no wait of user 2; user 2's own does.
  t->SetDelayNextCmdMs(one.get(), 0);
  EXPECT_EQ(send(1), std::vector<std::string>{});
  t->SetDelayNextCmdMs(two.get(), 0);
  EXPECT_EQ(send(1), (std::vector<std::string>{sw2, entry(block(2))}));
  t->AddCommand(entry(block(3)), two.get());
  t->AddCommand(entry(stop), two.get());
  now += 20;
  EXPECT_EQ(send(2), (std::vector<std::string>{sw2, entry(stop)}));
  EXPECT_EQ(t->GetPendingCmdsCount(two.get()), 1);
  t->RemoveDevice(two.get());
  EXPECT_EQ(t->GetPendingCmdsCount(), 0);
}

// A tools answer belongs to the user that asked: when that user has left before it comes, it is
// dropped, never handed to the owner (whose application asked for nothing).
TEST_F(UsbCdcBlockTest, AToolsAnswerWhoseRequesterLeftIsDropped) {
  auto owner = Coldfire();
  auto second = Coldfire();
  auto t = Thread(owner.get());
  t->AddDevice(second.get());
  owner->SetUserID(1);
  second->SetUserID(2);
  Queue(Block("a", 1, 0x20));
  Queue(Block("b", 2));
  ReadAll(*t);
  ASSERT_EQ(t->GetDevice(2), second.get());
  t->AddCommand(std::string("\x02\x85\x38", 3), second.get());
  t->SendNextCommand();
  t->RemoveDevice(second.get());
  second.reset();
  Queue(Block("TOOLS", 2, 0x02));
  ReadAll(*t);
  EXPECT_EQ(owner->ToolsBuffer().GetAmount(), 0u);
  EXPECT_TRUE(log.Has("TQV_UsbThread.ReadCDCBlock ToolsData: its requester has left -> dropped"));
  // The owner's own tools answers still reach it.
  t->AddCommand(std::string("\x02\x85\x38", 3), owner.get());
  t->SendNextCommand();
  Queue(Block("MINE", 1, 0x02));
  ReadAll(*t);
  std::string tools;
  owner->ToolsBuffer().ReadAnsiString(tools, owner->ToolsBuffer().GetAmount());
  EXPECT_EQ(tools, "MINE");
}

// After a lost connection the owner's stream runs again before the other users ask for theirs:
// a returning user's blocks that come before the stream it asks for are sent again and are
// passed over, so the resent stream continues where the user had read, with no loss reported.
TEST_F(UsbCdcBlockTest, AReturningUserReadsOnFromWhereItsStreamBrokeOff) {
  const std::string f1 = BuildFrame(std::string("\x70\x30" "one", 5));
  const std::string f2 = BuildFrame(std::string("\x70\x30" "two", 5));
  const uint32_t size = static_cast<uint32_t>(f1.size());
  constexpr uint32_t Repeat = 0x08;  // the flag of blocks that carry their stream address
  auto owner = Coldfire();
  owner->SetCFUserID(1);
  auto slave = Coldfire();
  slave->SetCFUserID(2);
  slave->SetRepeatAddress(0x100);  // read up to there
  auto t = Thread(owner.get(), true);
  t->AwaitUsers(0x02, now + 7000);
  // Live blocks of user 2 from far ahead, before and after its device is back.
  Queue(Block(f2, 2, Repeat, 0, 0x900));
  ReadAll(*t);
  t->AddDevice(slave.get());
  Queue(Block(f2, 2, Repeat, 0, 0x900 + size));
  ReadAll(*t);
  EXPECT_EQ(t->GetDevice(2), nullptr);
  EXPECT_EQ(slave->ReceiveBuffer().GetAmount(), 0u);
  EXPECT_EQ(t->GetAwaitedUsers(), 0x02);
  // The resent stream from 0x100 on binds the device and goes on from there.
  Queue(Block(f1, 2, Repeat, 0, 0x100 + size));
  Queue(Block(f2, 2, Repeat, 0, 0x100 + 2 * size));
  ReadAll(*t);
  EXPECT_EQ(t->GetDevice(2), slave.get());
  EXPECT_EQ(Ring(*slave), f1 + f2);
  EXPECT_NE(slave->GetLastError(), QV_Err_Reconnected) << slave->GetLastErrorText();
  EXPECT_EQ(t->GetAwaitedUsers(), 0);
  EXPECT_EQ(t->GetErrorCode(), 0);
  EXPECT_TRUE(t->GetMissingDisconnects().empty());

  // Not resent within the reconnect time: the next block is checked as any other, and the gap
  // is reported.
  auto third = Coldfire();
  third->SetCFUserID(3);
  third->SetRepeatAddress(0x100);
  t->AddDevice(third.get());
  t->AwaitUsers(0x04, now + 7000);
  Queue(Block(f1, 3, Repeat, 0, 0x900));
  ReadAll(*t);
  EXPECT_EQ(t->GetDevice(3), nullptr);
  now += 7001;
  Queue(Block(f2, 3, Repeat, 0, 0x900 + size));
  ReadAll(*t);
  EXPECT_EQ(t->GetDevice(3), third.get());
  EXPECT_EQ(third->GetLastError(), QV_Err_Reconnected);
}

// Two users: a block of user 2 cut short by a read that timed out is user 2's loss alone. User 1's
// next block is delivered as it came; user 2 is told in its own stream, ahead of its next block,
// and its stream address stays before the cut block until then.
TEST_F(UsbCdcBlockTest, EachUserIsToldOfItsOwnCutBlockOnly) {
  const std::string f1 = BuildFrame(std::string("\x70\x30" "one", 5));
  const std::string f2 = BuildFrame(std::string("\x70\x30" "two", 5));
  const uint32_t size = static_cast<uint32_t>(f2.size());
  constexpr uint32_t Repeat = 0x08;  // the flag of blocks that carry their stream address
  auto owner = Coldfire();
  auto second = Coldfire();
  auto t = Thread(owner.get());
  t->AddDevice(second.get());
  owner->SetUserID(1);
  second->SetUserID(2);
  Queue(Block(f1, 1, 0x20 | Repeat, 0, 0x100));
  Queue(Block(f2, 2, Repeat, 0, 0x200));
  ReadAll(*t);
  ASSERT_EQ(t->GetDevice(2), second.get());
  EXPECT_EQ(Ring(*owner), f1);
  EXPECT_EQ(Ring(*second), f2);
  ASSERT_EQ(second->GetRepeatAddress(), 0x200u);
  // User 2's block breaks off: the read after its first transfer times out.
  Queue(Block(f2, 2, Repeat, 100, 0x200 + size).substr(0, 64));
  Queue("");
  ReadAll(*t);
  EXPECT_EQ(second->GetRepeatAddress(), 0x200u);
  Queue(Block(f1, 1, Repeat, 0, 0x100 + size));
  ReadAll(*t);
  EXPECT_EQ(ByteStringToHex(Ring(*owner)), ByteStringToHex(f1)) << "user 1 lost nothing";
  EXPECT_EQ(second->GetRepeatAddress(), 0x200u) << "user 2's stream address moved past its cut block";
  Queue(Block(f2, 2, Repeat, 0, 0x200 + 2 * size));
  ReadAll(*t);
  EXPECT_EQ(ByteStringToHex(Ring(*second)), ByteStringToHex(BuildUsbFramesLostFrame() + f2));
  // Told once: the next blocks of both come as they are.
  Queue(Block(f1, 1, Repeat, 0, 0x100 + 2 * size));
  Queue(Block(f2, 2, Repeat, 0, 0x200 + 3 * size));
  ReadAll(*t);
  EXPECT_EQ(Ring(*owner), f1);
  EXPECT_EQ(Ring(*second), f2);
  EXPECT_EQ(t->GetErrorCode(), 0);
}

// A tools answer (calibration data) cut short is the loss of the user that asked for it: that user
// is told ahead of its next block, the other user's next block comes as it is. An answer nobody
// asked for that breaks off is no known user's loss: nobody is told.
TEST_F(UsbCdcBlockTest, ACutToolsAnswerIsItsRequestersLossAlone) {
  const std::string f1 = BuildFrame(std::string("\x70\x30" "one", 5));
  const std::string f2 = BuildFrame(std::string("\x70\x30" "two", 5));
  for (const bool requested : {true, false}) {
    pipe = std::make_shared<TFakePipe::TState>();
    auto owner = Coldfire();
    auto second = Coldfire();
    auto t = Thread(owner.get());
    t->AddDevice(second.get());
    owner->SetUserID(1);
    second->SetUserID(2);
    Queue(Block(f1, 1, 0x20));
    Queue(Block(f2, 2));
    ReadAll(*t);
    ASSERT_EQ(t->GetDevice(2), second.get());
    Ring(*owner);
    Ring(*second);
    if (requested) {
      t->AddCommand(std::string("\x02\x85\x38", 3), owner.get());
      t->SendNextCommand();
    }
    // The tools block breaks off: the read after its first transfer times out.
    Queue(Block("TOOLS", 0, 0x02, 100).substr(0, 64));
    Queue("");
    ReadAll(*t);
    Queue(Block(f2, 2));
    Queue(Block(f1, 1));
    ReadAll(*t);
    EXPECT_EQ(ByteStringToHex(Ring(*second)), ByteStringToHex(f2)) << requested << ": another user was told";
    EXPECT_EQ(ByteStringToHex(Ring(*owner)), ByteStringToHex(requested ? BuildUsbFramesLostFrame() + f1 : f1))
        << requested;
    EXPECT_FALSE(t->Terminated());
  }
}

TEST_F(UsbCdcBlockTest, FailedReadsAndSilence) {
  // libusb's "no device" and "I/O error" end the thread with 6, others with their own code.
  for (int code : {4, 1, 7}) {
    auto d = Coldfire();
    auto t = Thread(d.get());
    pipe->FailCode = code;
    EXPECT_EQ(t->ReadCDCBlock(), 0u);
    EXPECT_TRUE(t->Terminated()) << code;
    EXPECT_EQ(t->GetErrorCode(), code == 7 ? 7 : 6) << code;
    EXPECT_EQ(d->GetLastErrorText().rfind("Reading from USB failed", 0), 0u) << d->GetLastErrorText();
    pipe->FailCode = 0;
  }
  // A block cut short inside (the cable pulled: a failed read; the instrument fell silent: a
  // read that timed out) was never delivered: the stream address the recovery asks from stays
  // before it, and a raw recording gets nothing of it, so that a replay reads the next block's
  // header as a header.
  const std::string raw = ::testing::TempDir() + "qv_cut_block_Raw_" + std::to_string(::getpid()) + ".bin";
  for (const bool timedOut : {false, true}) {
    const char* name = timedOut ? "a read timed out" : "a read failed";
    std::remove(raw.c_str());
    auto d = Coldfire();
    auto t = Thread(d.get());
    ASSERT_TRUE(d->SaveBinaryData(raw));
    ASSERT_TRUE(d->GetSaveRawData());
    d->SetRepeatAddress(0x100);
    const std::string block = Block(BuildFrame(std::string("\x70\x40" "n10", 5)), 1, 0x08, 200, 0x10B);
    Queue(block.substr(0, 64));
    Queue(timedOut ? "" : block.substr(64, 64));
    pipe->ReadCalls = 0;
    pipe->OnRead = [this, timedOut] {
      std::lock_guard lock(pipe->Lock);
      if (pipe->ReadCalls == 1 && !timedOut) pipe->FailCode = 4;
    };
    EXPECT_EQ(t->ReadCDCBlock(), 64u) << name;
    pipe->OnRead = nullptr;
    pipe->FailCode = 0;
    pipe->Reads.clear();
    EXPECT_EQ(t->Terminated(), !timedOut) << name;
    EXPECT_EQ(t->GetErrorCode(), timedOut ? UsbThreadDataLoss : 6) << name;
    EXPECT_EQ(d->GetRepeatAddress(), 0x100u) << name;
    EXPECT_EQ(Ring(*d), "") << name;
    if (!timedOut) {
      EXPECT_EQ(d->GetLastErrorText().rfind("Reading CDC-Block failed", 0), 0u) << d->GetLastErrorText();
    } else {
      // The stream goes on: the next block is recorded whole, header and data.
      const std::string next = Block(BuildFrame(std::string("\x70\x40" "n11", 5)), 1, 0x08, 32, 0x112);
      Queue(next);
      ReadAll(*t);
      EXPECT_EQ(d->GetRepeatAddress(), 0x112u) << name;
      d->StopSaveBinaryData();
      std::ifstream in(raw, std::ios::binary);
      const std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(ByteStringToHex(recorded), ByteStringToHex(next)) << name;
    }
    d->StopSaveBinaryData();
  }
  std::remove(raw.c_str());
  // Empty reads: five are allowed (1000 ms at 200 ms), the sixth ends the thread with 110.
  auto d = Coldfire();
  auto t = Thread(d.get());
  for (int i = 0; i < 5; ++i) t->ReadCDCBlock();
  EXPECT_FALSE(t->Terminated());
  t->ReadCDCBlock();
  EXPECT_TRUE(t->Terminated());
  EXPECT_EQ(t->GetErrorCode(), UsbThreadTimeout);
}

// ----- tools mode --------------------------------------------------------------------------

class UsbToolsModeTest : public UsbCdcBlockTest {
 protected:
  std::unique_ptr<TQV_UsbDevice> OpenTools(uint16_t pid, bool expectOpen = true) {
    auto d = Device(pid);
    d->ContextTool(true);
    TQV_UsbThreadEnvironment env;
    env.OpenPipe = [this](const TQV_UsbDevice&) { return std::make_unique<TFakePipe>(pipe); };
    env.Pause = [this](uint32_t ms) { pauses.push_back(ms); };
    d->SetThreadEnvironment(env);
    std::string text;
    EXPECT_EQ(d->OpenPort(text), expectOpen) << text;
    return d;
  }
  void TearDown() override { EXPECT_EQ(UsbThreadList::Count(), 0u); }
};

TEST_F(UsbToolsModeTest, ColdfireReadsAndWritesOnTheCallersThread) {
  auto d = OpenTools(0x0610);
  ASSERT_NE(d->GetUsbThread(), nullptr);
  EXPECT_TRUE(d->GetUsbThread()->Suspended());
  EXPECT_EQ(Written(), std::vector<std::string>{std::string("\x02\x85\x10", 3)});
  EXPECT_EQ(d->GetLoginState(), TQV_LoginState::registered);

  // Only one USB connection in tools mode.
  auto second = OpenTools(0x0612, false);
  EXPECT_EQ(second->GetLastError(), QV_DLL_internalError);
  EXPECT_EQ(second->GetLastErrorText(), "No other USB connection allowed");

  // A command goes out at once; its tools answer is read when the tools ring is empty.
  ASSERT_TRUE(d->DeviceWrite(std::string("\x85\x38", 2)));
  EXPECT_EQ(Written().back(), std::string("\x02\x85\x38", 3));
  Queue(Block("TOOLS", 1, 0x02));
  std::string data;
  d->ToolsRead(data, 5);
  EXPECT_EQ(data, "TOOLS");

  // The flash read: its command, then the 52 bytes as they come.
  d->SetFirmwareVersionNumber(70);
  d->ReadFlash();
  const std::string read = Written().back();
  ASSERT_EQ(read.size(), 8u);
  EXPECT_EQ(static_cast<uint8_t>(read[2]), 0x40);
  std::string flash;
  for (int i = 0; i < static_cast<uint8_t>(read[7]); ++i) flash.push_back(static_cast<char>(0x30 + i));
  Queue(Block(flash, 0, 0x02));
  d->ToolsRead(data, 1);
  EXPECT_EQ(d->GetFlashStatus(), 3);
  EXPECT_EQ(d->GetFlashData(), flash);

  // Frames are read the same way.
  const std::string f = BuildFrame(std::string("\x70\x40" "x", 3));
  Queue(Block(f, 1));
  d->DeviceRead(data, static_cast<uint8_t>(f.size()));
  EXPECT_EQ(data, f);

  // Empty reads: 150 are allowed in tools mode (5 times 30), the next one ends the thread.
  auto thread = d->GetUsbThread();
  for (int i = 0; i < 150; ++i) EXPECT_TRUE(thread->Read()) << i;
  EXPECT_FALSE(thread->Read());
  EXPECT_EQ(thread->GetErrorCode(), UsbThreadTimeout);
  thread.reset();
  d->ClosePort();
}

TEST_F(UsbToolsModeTest, EspLogsInThenSwitchesAndStopEndsWhileAnAnswerNeverComes) {
  auto d = OpenTools(0x0612);
  const std::vector<std::string> opening = {std::string("\x01\xBE", 2), std::string("\x02\x85\x10", 3)};
  EXPECT_EQ(Written(), opening);
  // A record split over several reads is joined by one synchronous read.
  const std::string bc = BufferCleared(0x100, 1);
  const std::string v = Version(Next(0x100, bc), 1);
  const std::string m = Measurement(Next(Next(0x100, bc), v), 1, 0, 3);
  Queue(bc);
  Queue(v.substr(0, 20));
  Queue(v.substr(20));
  Queue(m.substr(0, 5));
  Queue(m.substr(5));
  std::string data;
  // (The buffer-cleared record marks the ring cleared; the report device takes that mark.)
  for (int i = 0; i < 5 && data.empty(); ++i) {
    d->DeviceRead(data, 16);
    d->ReceiveBuffer().TakeBufferCleared();
  }
  EXPECT_EQ(data, v.substr(0, 16));

  // A command held for its answer is sent by the stop's own wait, which ends.
  d->SetCmdResponse(TQV_CommandKind::mode);
  ASSERT_TRUE(d->DeviceWrite(std::string("\x41", 1)));
  EXPECT_EQ(Written().size(), 2u);
  EXPECT_TRUE(d->SendStopCmd());
  const auto w = Written();
  ASSERT_EQ(w.size(), 6u) << ::testing::PrintToString(w);
  EXPECT_EQ(w[2], std::string("\x01\x41", 2));
  EXPECT_EQ(w[3], std::string("\x02\x85\x11", 3));
  EXPECT_EQ(w[4], std::string("\x02\x85\x28", 3));  // a stop always names its user
  EXPECT_EQ(w[5], std::string("\x02\x85\x60", 3));
  // The caller waited out the ESP command delays itself.
  EXPECT_NE(std::count(pauses.begin(), pauses.end(), 5u), 0);
  d->ClosePort();
}

// A synchronous reader whose own call ends the thread (as a failed write would) neither waits
// for itself nor loses the pipe under its read: the pipe is closed when the read is over.
TEST_F(UsbToolsModeTest, AReadThatStopsItsOwnThreadClosesThePipeAfterwards) {
  auto d = OpenTools(0x0610);
  auto thread = d->GetUsbThread();
  ASSERT_NE(thread, nullptr);
  Queue(Block("TOOLS", 1, 0x02, 200).substr(0, 64));
  Queue(std::string(200 - 32, '\0'));  // taken 64 bytes at a time
  pipe->OnRead = [&] {
    if (ReadCalls() == 1) thread->Stop();  // inside the block, on the reading thread
  };
  EXPECT_FALSE(thread->Read());
  pipe->OnRead = nullptr;
  EXPECT_FALSE(thread->GetUSBOpened());
  EXPECT_TRUE(log.Has("TQV_UsbThread.ReadCDCBlock: connection closed -> block given up"));
  EXPECT_FALSE(thread->Read());  // the stopped thread reads nothing more
  EXPECT_EQ(ReadCalls(), 2);
  thread.reset();
  d->ClosePort();
}

// In tools mode nothing asks the instrument to repeat a corrupt stretch: the thread goes on, and
// the next record handed on comes behind the "USB frames lost" message.
TEST_F(UsbToolsModeTest, EspCorruptStretchIsToldWithTheNextRecord) {
  const struct {
    const char* name;
    std::string bad;
  } rows[] = {
      {"noise between records", std::string(10, '\x55')},
      {"magic inside the values", [] {
         std::string v(5 * 8, '\x22');
         v.replace(16, 4, "ZRA2");
         return EspRecord(0, 0, v, 0x300, 1);
       }()},
      {"25 values", EspRecord(0, 0, std::string(25 * 8, '\x01'), 0x300, 1)},
  };
  const std::string loss = TQV_BinReport::MakeDataLossMessage("Read error on USB. Data lost!").ToBytes();
  for (const auto& r : rows) {
    pipe = std::make_shared<TFakePipe::TState>();
    auto d = OpenTools(0x0612);
    const std::string bc = BufferCleared(0x100, 1);
    const std::string v = Version(Next(0x100, bc), 1);
    const std::string m = Measurement(Next(Next(0x100, bc), v), 1, 0, 2);
    Queue(bc + v);
    Queue(r.bad);
    Queue(m);
    auto thread = d->GetUsbThread();
    for (int i = 0; i < 3; ++i) thread->Read();
    d->ReceiveBuffer().TakeBufferCleared();
    EXPECT_EQ(Ring(*d), v + loss + m) << r.name;
    EXPECT_FALSE(thread->Terminated()) << r.name;
    EXPECT_EQ(thread->GetErrorCode(), 0) << r.name;
    EXPECT_FALSE(d->GetDataLoss()) << r.name;
    thread.reset();
    d->ClosePort();
  }
}

}  // namespace
}  // namespace qv
