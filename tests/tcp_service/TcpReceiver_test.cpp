#include "tcp_service/QV_TcpReceiver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/CircularBuffer.h"
#include "core/CommonUtils.h"
#include "core/FpgaPhaseData.h"
#include "platform/Clock.h"
#include "rigs/RigSockets.h"
#include "rigs/TcpServerRig.h"
#include "tcp_service/QV_TcpDevice.h"
#include "tcp_service/TcpProtocol.h"

namespace qv {
namespace {

using rig::TServerStep;
using rig::TTcpServerRig;

// What the receiver handed to its owner.
class TRecorder {
 public:
  TTcpReceiverCallback Callback() {
    return [this](const std::string* line) {
      std::lock_guard<std::mutex> guard(FLock);
      if (line)
        FLines.push_back(*line);
      else
        ++FErrors;
      FCv.notify_all();
    };
  }
  bool WaitLines(size_t n) {
    std::unique_lock<std::mutex> lock(FLock);
    return FCv.wait_for(lock, std::chrono::seconds(20), [&] { return FLines.size() >= n; });
  }
  bool WaitErrors(size_t n) {
    std::unique_lock<std::mutex> lock(FLock);
    return FCv.wait_for(lock, std::chrono::seconds(20), [&] { return FErrors >= n; });
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(FLock);
    return FLines;
  }
  size_t Errors() {
    std::lock_guard<std::mutex> guard(FLock);
    return FErrors;
  }

 private:
  std::mutex FLock;
  std::condition_variable FCv;
  std::vector<std::string> FLines;
  size_t FErrors = 0;
};

// The default time-outs: a loaded machine (sanitizers, emulation) must not see a time-out
// where the test expects an answer. Time-outs themselves are tested with small values.
TTcpReceiverLimits FastLimits() { return {}; }

// A port nobody listens on now.
uint16_t FreePort() {
  uint16_t p = 0;
  ::close(rig::BindTcp("127.0.0.1", 0, &p));
  return p;
}

// True when a connection to the port is refused (nobody listens).
bool Refused(uint16_t port) { return !rig::ListensHere(port); }

// The monotonic clock, moved by the test.
std::atomic<uint64_t> GFakeMs{1000000};
uint64_t FakeMonotonicMs() { return GFakeMs.load(); }

class TClockMover {
 public:
  TClockMover() {
    FHooks.monotonicMs = &FakeMonotonicMs;
    SetClockHooks(&FHooks);
  }
  ~TClockMover() { SetClockHooks(nullptr); }
  void Advance(uint64_t ms) { GFakeMs += ms; }

 private:
  TClockHooks FHooks;
};

// Polls, moving the clock past the silence rule each round, until cond holds.
template <class F>
bool PollUntil(TQV_TcpReceiver& r, TClockMover& clock, F cond) {
  const int64_t end = rig::RigNowMs() + 20000;
  while (!cond()) {
    if (rig::RigNowMs() > end) return false;
    clock.Advance(10001);
    r.CheckDataTransferInterrupted();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string Connect(const std::string& address) { return "CONNECT " + address; }

TEST(TcpReceiverTest, OpenOutcomes) {
  TServerStep silent;
  silent.Reply = TServerStep::TReply::Silent;
  TServerStep closed;
  closed.Reply = TServerStep::TReply::Close;
  struct TCase {
    const char* name;
    TServerStep step;
    TQV_ErrorCode code;
    std::string text;  // "{req}" stands for the request line
  } cases[] = {
      {"ok", rig::ConnectOk(), QV_No_Err, ""},
      {"denied", rig::Answer("ERR mode not available: MODE=PHASELOG"), QV_Err_RequestDenied,
       "Request {req} failed: ERR mode not available: MODE=PHASELOG"},
      {"empty", rig::Answer(""), QV_Err_RequestTimeout, "CONNECT-Request timed out"},
      {"silent", silent, QV_Err_RequestTimeout, "CONNECT-Request timed out"},
      {"closed", closed, QV_Err_RequestFailed, "Start Data failed: TCP-Server closed connection"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTcpServerRig server({c.step});
    TRecorder rec;
    TTcpReceiverLimits limits = FastLimits();
    if (c.step.Reply == TServerStep::TReply::Silent) limits.AnswerTimeoutMs = 200;
    TQV_TcpReceiver r(-1, "127.0.0.1", server.Port(), rec.Callback(), limits);
    EXPECT_EQ(r.Open("MODE=PHASELOG", false, "", false, ""), c.code == QV_No_Err);
    const std::string request = server.NextRequest();
    EXPECT_EQ(request, Connect(r.GetDataAddress()) + " MODE=PHASELOG");
    EXPECT_EQ(r.ErrorCode(), c.code);
    std::string text = c.text;
    if (const size_t at = text.find("{req}"); at != std::string::npos) text.replace(at, 5, request);
    EXPECT_EQ(r.ErrorText(), text);
    EXPECT_EQ(r.IsOpen(), c.code == QV_No_Err);
    // A failed open leaves no data server listening.
    EXPECT_EQ(Refused(r.DataPort()), c.code != QV_No_Err);
  }
  // Nobody listens at the server's address.
  TRecorder rec;
  TQV_TcpReceiver r(-1, "127.0.0.1", FreePort(), rec.Callback(), FastLimits());
  EXPECT_FALSE(r.Open("", false, "", false, ""));
  EXPECT_EQ(r.ErrorCode(), QV_Err_ConnectFailed);
  EXPECT_FALSE(r.ErrorText().empty());
}

// An open receiver sends nothing more when opened again; its data port, chosen by the system
// at the first opening, stays for the next one; closing sends DISCONN.
TEST(TcpReceiverTest, OpenTwiceAndReopenKeepDataAddress) {
  TTcpServerRig server({rig::ConnectOk(), rig::DisconnOk(), rig::ConnectOk(), rig::DisconnOk()});
  TRecorder rec;
  TQV_TcpReceiver r(-1, "127.0.0.1", server.Port(), rec.Callback(), FastLimits());
  EXPECT_EQ(r.GetDataAddress(), "0.0.0.0:0");
  ASSERT_TRUE(r.Open("", false, "", false, ""));
  const std::string address = r.GetDataAddress();
  EXPECT_EQ(address, "127.0.0.1:" + std::to_string(r.DataPort()));
  EXPECT_NE(r.DataPort(), 0);
  EXPECT_TRUE(r.Open("", false, "", false, ""));
  EXPECT_TRUE(r.ClosePort());
  EXPECT_EQ(server.NextRequest(), Connect(address));
  EXPECT_EQ(server.NextRequest(), "DISCONN " + address);
  ASSERT_TRUE(r.Open("MODE=FREQLOG", true, "hh:nn:ss", true, "yyyy mm"));
  EXPECT_EQ(r.GetDataAddress(), address);
  EXPECT_EQ(server.NextRequest(), Connect(address) + " MODE=FREQLOG UTC-Time=hh:nn:ss ZRA-Time=yyyy mm");
  EXPECT_TRUE(r.ClosePort());
  EXPECT_EQ(server.NextRequest(), "DISCONN " + address);
  EXPECT_EQ(rec.Errors(), 0u);
  EXPECT_EQ(r.ErrorCode(), QV_No_Err);
}

// A byte below 0x20 would end the request line and start another: refused before sending.
TEST(TcpReceiverTest, ControlCharactersAreRefusedBeforeSending) {
  TTcpServerRig server({rig::Answer("fine")});
  TRecorder rec;
  TQV_TcpReceiver r(-1, "127.0.0.1", server.Port(), rec.Callback(), FastLimits());
  struct TCase {
    std::string mode, utc, zra, text;
  } cases[] = {
      {"MODE=PHASELOG\r\nDISCONN", "", "", "Invalid mode=PHASELOG  DISCONN"},
      {"MODE=PHASELOG", "hh\nnn", "", "Invalid time format string=hh nn"},
      {"MODE=PHASELOG", "hh", "ss\x01", "Invalid time format string=ss "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(r.Open(c.mode, !c.utc.empty(), c.utc, !c.zra.empty(), c.zra));
    EXPECT_EQ(r.ErrorCode(), QV_Err_BadFormat);
    EXPECT_EQ(r.ErrorText(), c.text);
  }
  std::string text = "a\r\nCONNECT 127.0.0.1:1";
  EXPECT_EQ(r.SendAppData(text), QV_Err_BadFormat);
  EXPECT_EQ(text, "Invalid character in APPDATA text");
  // The first request the server sees is the next valid one.
  text = "hello world";
  EXPECT_EQ(r.SendAppData(text), QV_No_Err);
  EXPECT_EQ(text, "fine");
  EXPECT_EQ(server.NextRequest(), "APPDATA 0.0.0.0:0 hello world");
}

TEST(TcpReceiverTest, AppDataAnswers) {
  TServerStep closed;
  closed.Reply = TServerStep::TReply::Close;
  TTcpServerRig server({rig::Answer("ERR: Unknown client: {addr}"), rig::Answer(""), closed});
  TRecorder rec;
  TQV_TcpReceiver r(-1, "127.0.0.1", server.Port(), rec.Callback(), FastLimits());
  std::string text = "x";
  EXPECT_EQ(r.SendAppData(text), QV_No_Err);
  EXPECT_EQ(text, "ERR: Unknown client: 0.0.0.0:0");
  text = "x";
  EXPECT_EQ(r.SendAppData(text), QV_Err_RequestTimeout);
  EXPECT_EQ(text, "APPDATA-Request timed out");
  text = "x";
  EXPECT_EQ(r.SendAppData(text), QV_Err_RequestFailed);
  EXPECT_EQ(text, "SendAppData failed: TCP-Server closed connection");
  EXPECT_EQ(r.ErrorCode(), QV_No_Err);  // the receiver's own error stays
}

// Lines arrive whole however the stream is cut; an authentication line may carry more text;
// only all-hexadecimal lines are FPGA reports; an over-long line is dropped up to its LF.
TEST(TcpReceiverTest, LinesFpgaAndOverlongLines) {
  const std::string fpgaHex = "7F11" + std::string(32, '0') + "00000000000000010000000000000000";
  std::string fpga;
  ConvertFpgaPhaseData(fpga, DefaultFormatSettings(), HexToStr(fpgaHex), 0x7F10);
  ASSERT_FALSE(fpga.empty());
  TServerStep step = rig::ConnectOk(
      {"7000;\r", "\n7F21; 12", "3\r\n7001", "00AB\r\n", "790100\r\n" + fpgaHex + "\r\n", std::string(300, 'x'), "\r\n7002;\r\n"});
  step.Auth = std::string(TcpAuthLine) + " and more";
  TTcpServerRig server({step});
  TRecorder rec;
  TTcpReceiverLimits limits = FastLimits();
  limits.MaxLineBytes = 256;
  TQV_TcpReceiver r(-1, "127.0.0.1", server.Port(), rec.Callback(), limits);
  ASSERT_TRUE(r.Open("", false, "", false, ""));
  ASSERT_TRUE(rec.WaitLines(6));
  EXPECT_EQ(rec.Lines(), (std::vector<std::string>{"7000;", "7F21; 123", "700100AB", "790100", fpga, "7002;"}));
  EXPECT_EQ(rec.Errors(), 0u);
  EXPECT_TRUE(r.ClosePort());
  EXPECT_EQ(rec.Errors(), 0u);  // the server's close during ClosePort is no error
  EXPECT_EQ(r.ErrorCode(), QV_No_Err);
}

// A server that dies in the middle of a line: error 25 once, the partial line never handed
// on, not even during the close that follows.
TEST(TcpReceiverTest, ServerKilledMidLine) {
  TServerStep step = rig::ConnectOk({"7000;\r\n", "7001; par"});
  step.Die = true;
  TTcpServerRig server({step});
  TRecorder rec;
  TQV_TcpReceiver r(-1, "127.0.0.1", server.Port(), rec.Callback(), FastLimits());
  ASSERT_TRUE(r.Open("", false, "", false, ""));
  ASSERT_TRUE(rec.WaitErrors(1));
  EXPECT_EQ(r.ErrorCode(), QV_Err_ServerDown);
  EXPECT_EQ(r.ErrorText(), "TCP-Server has closed");
  r.ClosePort();
  EXPECT_EQ(rec.Lines(), std::vector<std::string>{"7000;"});
  EXPECT_EQ(rec.Errors(), 1u);
}

// A server that never closes the data connection after DISCONN does not hold the close.
TEST(TcpReceiverTest, ClosePortWhenServerKeepsDataConnection) {
  TTcpServerRig server({rig::ConnectOk({"7000;\r\n"}), rig::Answer("OK")});
  TRecorder rec;
  TQV_TcpReceiver r(-1, "127.0.0.1", server.Port(), rec.Callback(), FastLimits());
  ASSERT_TRUE(r.Open("", false, "", false, ""));
  ASSERT_TRUE(rec.WaitLines(1));
  EXPECT_TRUE(r.ClosePort());
  EXPECT_FALSE(r.IsOpen());
  EXPECT_TRUE(Refused(r.DataPort()));
  EXPECT_EQ(rec.Errors(), 0u);
}

// Only the server's address may deliver data: a connection from another address is closed at
// once, its lines dropped.
TEST(TcpReceiverTest, ForeignPeerIsClosed) {
  TServerStep step = rig::ConnectOk({"7000;\r\n"});
  step.DataFrom = "127.0.0.2";
  step.ReportDataClosed = true;
  TTcpServerRig server({step});
  TRecorder rec;
  TQV_TcpReceiver r(-1, "127.0.0.1", server.Port(), rec.Callback(), FastLimits());
  ASSERT_TRUE(r.Open("", false, "", false, ""));
  std::string event;
  ASSERT_TRUE(server.NextEvent(event));  // the request
  ASSERT_TRUE(server.NextEvent(event));
  EXPECT_EQ(event, "DATACLOSED");
  EXPECT_TRUE(rec.Lines().empty());
}

// Connections without authentication line are closed after the time-out, and no more than
// the limit are kept at once.
TEST(TcpReceiverTest, DataServerLimits) {
  TTcpServerRig server({rig::ConnectOk()});
  TRecorder rec;
  TTcpReceiverLimits limits = FastLimits();
  limits.MaxDataConnections = 2;
  limits.AuthTimeoutMs = 1000;
  TQV_TcpReceiver r(-1, "127.0.0.1", server.Port(), rec.Callback(), limits);
  ASSERT_TRUE(r.Open("", false, "", false, ""));  // the rig's data connection is the first
  rig::TRigStream second(rig::ConnectTcp("127.0.0.1", r.DataPort()));
  rig::TRigStream third(rig::ConnectTcp("127.0.0.1", r.DataPort()));
  EXPECT_TRUE(third.WaitClosed());   // over the limit
  EXPECT_TRUE(second.WaitClosed());  // no authentication line in time
  EXPECT_EQ(rec.Errors(), 0u);
  EXPECT_TRUE(r.IsOpen());
}

// Silence over the limit starts the TRY test; its answers decide.
TEST(TcpReceiverTest, RecoveryTryOkKeepsConnection) {
  TClockMover clock;
  TTcpServerRig server({rig::ConnectOk(), rig::Answer("OK")});
  TRecorder rec;
  TQV_TcpReceiver r(-1, "127.0.0.1", server.Port(), rec.Callback(), FastLimits());
  ASSERT_TRUE(r.Open("", false, "", false, ""));
  const std::string address = r.GetDataAddress();
  EXPECT_FALSE(r.CheckDataTransferInterrupted());
  // The silence counts from the data connection's log-on line, which a slow machine may take in
  // only after the opening returned.
  ASSERT_TRUE(PollUntil(r, clock, [&] { return r.ErrorCode() == QV_Err_DataTransferInterrupted; }));
  EXPECT_EQ(r.ErrorText(), "TcpReceiver data transfer interrupted. Please wait...");
  EXPECT_TRUE(r.IsOpen());
  server.NextRequest();
  EXPECT_EQ(server.NextRequest(), "TRYBABY " + address);
  ASSERT_TRUE(PollUntil(r, clock, [&] { return r.ErrorCode() == QV_No_Err; }));
  EXPECT_TRUE(r.IsOpen());
}

TEST(TcpReceiverTest, RecoveryUnknownClientReopens) {
  TClockMover clock;
  TTcpServerRig server({rig::ConnectOk(), rig::Answer("Unknown client: {addr}"), rig::ConnectOk({"7000;\r\n"})});
  TRecorder rec;
  TQV_TcpReceiver r(-1, "127.0.0.1", server.Port(), rec.Callback(), FastLimits());
  ASSERT_TRUE(r.Open("", false, "", false, ""));
  const std::string address = r.GetDataAddress();
  ASSERT_TRUE(PollUntil(r, clock, [&] { return !rec.Lines().empty(); }));
  EXPECT_EQ(server.NextRequest(), Connect(address));
  EXPECT_EQ(server.NextRequest(), "TRYBABY " + address);
  EXPECT_EQ(server.NextRequest(), Connect(address));
  EXPECT_TRUE(r.IsOpen());
  EXPECT_EQ(rec.Lines(), std::vector<std::string>{"7000;"});
}

// Closing or reopening a source interrupts its device while the fetch may be inside a
// recovery that reopens: the close must not wait out the reopen's request time-outs.
TEST(TcpReceiverTest, InterruptEndsARecoveryReopenAtOnce) {
  TClockMover clock;
  TServerStep silent;
  silent.Reply = TServerStep::TReply::Silent;
  TTcpServerRig server({rig::ConnectOk(), rig::Answer("Unknown client: {addr}"), silent});
  TQV_TcpDevice dev(-1, 0, nullptr, true, "127.0.0.1", server.Port());
  TTcpReceiverLimits limits;
  limits.AnswerTimeoutMs = 120000;  // longer than the wait below: only the abort ends it
  dev.SetReceiverLimits(limits);
  std::string error;
  ASSERT_TRUE(dev.OpenPort(error)) << error;
  const std::string address = dev.Receiver().GetDataAddress();
  std::atomic<bool> stop{false};
  auto poll = std::async(std::launch::async, [&] {
    while (!stop.load()) {
      clock.Advance(10001);
      if (dev.CheckDeviceClosed()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  });
  EXPECT_EQ(server.NextRequest(), Connect(address));
  EXPECT_EQ(server.NextRequest(), "TRYBABY " + address);
  // The reopen's request, which the server leaves unanswered.
  EXPECT_EQ(server.NextRequest(), Connect(address));
  dev.Interrupt();
  const bool ended = poll.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  stop = true;
  EXPECT_TRUE(ended);
  EXPECT_TRUE(poll.get());
  EXPECT_FALSE(dev.GetPortIsOpened());
  EXPECT_EQ(dev.GetLastErrorText(), "TCP-Server lost, connection closed!");
}

// An interrupt that no close of this device follows (a call that lost its race closes another
// connection) ends only the waits running then: application data and the recovery's reopen
// work on afterwards.
TEST(TcpReceiverTest, AnInterruptWithoutACloseLeavesTheDeviceWorking) {
  TClockMover clock;
  TTcpServerRig server({rig::ConnectOk({"7000;\r\n"}), rig::Answer("answer"), rig::Answer("Unknown client: {addr}"),
                        rig::ConnectOk({"7001;\r\n"})});
  TQV_TcpDevice dev(-1, 0, nullptr, true, "127.0.0.1", server.Port());
  std::string error;
  ASSERT_TRUE(dev.OpenPort(error)) << error;
  dev.Interrupt();
  std::string text = "after the interrupt";
  EXPECT_EQ(dev.SendAppData(text), QV_No_Err) << text;
  EXPECT_EQ(text, "answer");
  // The silence test finds the server no longer knows the receiver: the reopen goes through.
  const uint32_t frame = 8;  // 0x01, "5", 0x02, "700x;"
  const int64_t end = rig::RigNowMs() + 20000;
  while (dev.ReceiveBuffer().GetAmount() < 2 * frame && rig::RigNowMs() < end) {
    if (dev.ReceiveBuffer().GetAmount() > 0) clock.Advance(10001);
    ASSERT_FALSE(dev.CheckDeviceClosed()) << dev.GetLastErrorText();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(dev.ReceiveBuffer().GetAmount(), 2 * frame);
  EXPECT_TRUE(dev.GetPortIsOpened());
}

// An empty answer counts as the time-out of a silent server (whose wait OpenOutcomes shows).
TEST(TcpReceiverTest, RecoveryUnansweredTryCountsUp) {
  TClockMover clock;
  const TServerStep empty = rig::Answer("");
  TTcpServerRig server({rig::ConnectOk(), empty, empty, empty, empty, empty});
  TRecorder rec;
  TQV_TcpReceiver r(-1, "127.0.0.1", server.Port(), rec.Callback(), FastLimits());
  ASSERT_TRUE(r.Open("", false, "", false, ""));
  for (int n = 1; n <= 4; ++n) {
    const std::string text = "TcpReceiver data transfer interrupted (" + std::to_string(n) + "). " +
                             (n > 3 ? "Please check device and network." : "Please wait...");
    ASSERT_TRUE(PollUntil(r, clock, [&] { return r.ErrorText() == text; })) << n;
    EXPECT_EQ(r.ErrorCode(), QV_Err_RequestTimeout);
  }
}

// ----- Archive ---------------------------------------------------------------------------

TDateTime At(const char* text) { return ArchiveStrToDateTime(text); }

// count items of sizes 0, 1, ... cycling up to 255, their bytes numbered from `seed`.
std::string Items(size_t count, int seed = 0) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    const size_t size = (i * 37 + static_cast<size_t>(seed)) % 256;
    out.push_back(static_cast<char>(size));
    for (size_t b = 0; b < size; ++b) out.push_back(static_cast<char>(seed + i + b));
  }
  return out;
}

std::string Block(const char* start, const std::string& data) {
  std::string out;
  AppendArchiveBlock(out, At(start), At(start) + 1.0 / 1440, data);
  return out;
}

// A server that falls silent and answers again (frozen, then thawed): the device of a live and
// of an archive source stays open while it is silent, hands each step of the interruption on
// to the application, and reads on once the server is back.
TEST(TcpReceiverTest, ASilentServerThatComesBackKeepsTheDeviceOpen) {
  const TServerStep empty = rig::Answer("");  // a TRY left without answer: the server is silent
  TServerStep getHour;  // GETDATA: the hour's first block, then the server freezes unanswered
  getHour.Reply = TServerStep::TReply::Silent;
  getHour.Before = {Block("20261214_100000", Items(3, 1))};
  TServerStep liveBack = rig::Answer("OK");
  liveBack.After = {"7001;\r\n"};
  TServerStep archiveBack = rig::Answer("OK");
  archiveBack.After = {Block("20261214_103000", Items(4, 2))};
  const struct {
    const char* name;
    bool archive;
    std::vector<TServerStep> script;
    size_t ringBytes;  // in the ring once the server is back
  } cases[] = {
      {"live", false, {rig::ConnectOk({"7000;\r\n"}), empty, empty, empty, empty, empty, liveBack}, 2 * 8},
      {"archive", true, {rig::ConnectOk(), getHour, empty, empty, empty, empty, empty, archiveBack},
       Items(3, 1).size() + Items(4, 2).size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TClockMover clock;
    TTcpServerRig server(c.script);
    auto dev = c.archive ? TQV_TcpDevice::CreateArchive(-1, 0, nullptr, true, "127.0.0.1", server.Port(),
                                                        At("20261214_100000"), At("20261214_110000"))
                         : std::make_unique<TQV_TcpDevice>(-1, 0, nullptr, true, "127.0.0.1", server.Port());
    std::string error;
    ASSERT_TRUE(dev->OpenPort(error)) << error;
    std::vector<std::string> told;  // what a fetch would hand on, in order
    bool closed = false;
    const int64_t end = rig::RigNowMs() + 20000;
    while (dev->ReceiveBuffer().GetAmount() < c.ringBytes && rig::RigNowMs() < end) {
      // The silence rule counts only once the first data are in.
      if (dev->ReceiveBuffer().GetAmount() > 0) clock.Advance(10001);
      if (dev->CheckDeviceClosed()) {
        closed = true;
        break;
      }
      std::string text;
      if (dev->TakeLastError(text) != QV_No_Err) told.push_back(text);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(closed) << dev->GetLastErrorText();
    EXPECT_TRUE(dev->GetPortIsOpened());
    EXPECT_EQ(dev->ReceiveBuffer().GetAmount(), c.ringBytes);
    std::vector<std::string> expected = {"TcpReceiver data transfer interrupted. Please wait..."};
    for (int n = 1; n <= 5; ++n)
      expected.push_back("TcpReceiver data transfer interrupted (" + std::to_string(n) + "). " +
                         (n > 3 ? "Please check device and network." : "Please wait..."));
    // Once the server is back, the moved clock may begin another silence before the data come.
    ASSERT_GE(told.size(), expected.size());
    told.resize(expected.size());
    EXPECT_EQ(told, expected);
    EXPECT_TRUE(dev->ClosePort());
  }
}

// A server that no longer knows the receiver and refuses to take it again is given up: the
// device closes with the server's loss, which closes the source with its notice.
TEST(TcpReceiverTest, ARecoveryThatCannotOpenAgainEndsAsTheServersLoss) {
  TClockMover clock;
  TTcpServerRig server({rig::ConnectOk({"7000;\r\n"}), rig::Answer("Unknown client: {addr}"),
                        rig::Answer("ERR too many clients")});
  TQV_TcpDevice dev(-1, 0, nullptr, true, "127.0.0.1", server.Port());
  std::string error;
  ASSERT_TRUE(dev.OpenPort(error)) << error;
  bool closed = false, data = false;
  const int64_t end = rig::RigNowMs() + 20000;
  while (!closed && rig::RigNowMs() < end) {
    if (data) clock.Advance(10001);
    std::string line;
    const uint32_t amount = dev.ReceiveBuffer().GetAmount();
    if (amount > 0) dev.ReceiveBuffer().ReadAnsiString(line, amount);  // the fetch takes the line
    data = data || amount > 0;
    closed = dev.CheckDeviceClosed();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(closed);
  EXPECT_FALSE(dev.GetPortIsOpened());
  EXPECT_EQ(dev.GetLastError(), QV_Err_ServerDown);
  EXPECT_EQ(dev.GetLastErrorText(), "TCP-Server lost, connection closed!");
}

// Every piece handed on holds whole items.
bool WholeItems(const std::string& piece) {
  size_t at = 0;
  while (at < piece.size()) at += 1 + static_cast<uint8_t>(piece[at]);
  return at == piece.size();
}

std::vector<std::string> Split(const std::string& bytes, size_t step) {
  std::vector<std::string> pieces;
  for (size_t at = 0; at < bytes.size(); at += step) pieces.push_back(bytes.substr(at, step));
  return pieces;
}

// Hours are asked for one by one up to the end time, a gap hour is passed over, blocks cut
// anywhere arrive as whole items, a block after the end time ends the archive.
TEST(TcpReceiverTest, ArchiveHoursBlocksAndEnd) {
  const std::string a = Items(12, 1), b = Items(7, 2), c = Items(5, 3);
  const std::string cut = Items(3, 4);
  // Hour 10: two blocks and an empty one, cut into pieces of 7 bytes; a block whose data ends
  // inside an item loses only that item.
  const std::string hour10 = Block("20261214_103000", a) + Block("20261214_104000", "") +
                             Block("20261214_105000", cut + std::string(1, '\x10') + "abc") + Block("20261214_105900", b);
  TServerStep archive = rig::ConnectOk();
  TServerStep get10;
  get10.Before = Split(hour10, 7);
  TServerStep get12;
  get12.Before = {Block("20261214_120000", c) + Block("20261214_121600", Items(3, 9))};
  TTcpServerRig server({archive, get10, rig::Answer("ERR no archive data"), get12});
  TRecorder rec;
  TQV_TcpReceiver r(-1, "127.0.0.1", server.Port(), rec.Callback(), FastLimits());
  ASSERT_TRUE(r.OpenArchive(nullptr, At("20261214_103000"), At("20261214_121500")));
  EXPECT_NE(r.ToString().find(", ARCHIVE 20261214_103000"), std::string::npos);
  const int64_t end = rig::RigNowMs() + 20000;
  while (!r.CheckDataTransferInterrupted() && rig::RigNowMs() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(r.ErrorCode(), QV_Err_EndOfFile);
  EXPECT_EQ(r.ErrorText(), "End of archive data");
  const std::string address = r.GetDataAddress();
  EXPECT_EQ(server.NextRequest(), "ARCHIVE " + address + " 20261214_103000");
  EXPECT_EQ(server.NextRequest(), "GETDATA " + address + " 20261214_103000");
  EXPECT_EQ(server.NextRequest(), "GETDATA " + address + " 20261214_110000");
  EXPECT_EQ(server.NextRequest(), "GETDATA " + address + " 20261214_120000");
  std::string all;
  for (const std::string& piece : rec.Lines()) {
    EXPECT_TRUE(WholeItems(piece));
    all += piece;
  }
  EXPECT_EQ(all, a + cut + b + c);
  EXPECT_EQ(rec.Errors(), 0u);
}

// An end time on the hour is not asked for: the hour that starts there lies past the end, however
// the day fractions of the two times round.
TEST(TcpReceiverTest, AnArchiveEndingOnTheHourAsksNoHourPastItsEnd) {
  for (const char* endText : {"20261214_110000", "20261214_120000", "20261214_130000", "20261215_000000"}) {
    SCOPED_TRACE(endText);
    const TDateTime endTime = At(endText);
    std::vector<TServerStep> script{rig::ConnectOk()};
    std::vector<std::string> hours;
    for (TDateTime t = At("20261214_100000"); t < endTime - 1.0 / 48; t += 1.0 / 24) {
      TServerStep get;
      get.Before = {Block(DateTimeToArchiveStr(t).c_str(), Items(2, static_cast<int>(hours.size())))};
      script.push_back(get);
      hours.push_back(DateTimeToArchiveStr(t));
    }
    TClockMover clock;
    TTcpServerRig server(script);
    TRecorder rec;
    TQV_TcpReceiver r(-1, "127.0.0.1", server.Port(), rec.Callback(), FastLimits());
    ASSERT_TRUE(r.OpenArchive(nullptr, At("20261214_100000"), endTime));
    const int64_t end = rig::RigNowMs() + 20000;
    while (!r.CheckDataTransferInterrupted() && rig::RigNowMs() < end) {
      if (rec.Lines().size() >= hours.size()) clock.Advance(1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(r.ErrorCode(), QV_Err_EndOfFile);
    EXPECT_EQ(server.NextRequest(), "ARCHIVE " + r.GetDataAddress() + " 20261214_100000");
    for (const std::string& hour : hours) EXPECT_EQ(server.NextRequest(), "GETDATA " + r.GetDataAddress() + " " + hour);
    std::string event;
    while (server.NextEvent(event, 0)) EXPECT_FALSE(event.starts_with("REQ GETDATA")) << event;
  }
}

// A slow reader: the archive waits for room in the ring, nothing is lost or doubled.
TEST(TcpReceiverTest, ArchivePacedByRing) {
  const std::string items = Items(1500, 5);
  std::string blocks;
  for (size_t at = 0; at < items.size();) {
    // blocks of about 20 KiB, cut at item boundaries
    size_t end = at;
    while (end < items.size() && end - at < 20000) end += 1 + static_cast<uint8_t>(items[end]);
    blocks += Block("20261214_100000", items.substr(at, end - at));
    at = end;
  }
  TServerStep get;
  get.Before = Split(blocks, 4096);
  TTcpServerRig server({rig::ConnectOk(), get});
  TCircularBuffer ring(-1, 4096, nullptr, true);
  std::atomic<size_t> overflows{0};
  TTcpReceiverLimits limits = FastLimits();
  limits.ArchivePieceBytes = 1024;
  limits.ArchiveRoomStepMs = 2;
  TQV_TcpReceiver r(
      -1, "127.0.0.1", server.Port(),
      [&](const std::string* piece) {
        if (piece && !ring.WriteString(*piece)) ++overflows;
      },
      limits);
  ASSERT_TRUE(r.OpenArchive(&ring, At("20261214_100000"), 0));
  std::string got, chunk;
  const int64_t end = rig::RigNowMs() + 20000;
  while (got.size() < items.size() && rig::RigNowMs() < end) {
    r.CheckDataTransferInterrupted();
    got += ring.ReadAnsiString(chunk, std::min<uint32_t>(ring.GetAmount(), 300));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_EQ(got.size(), items.size());
  EXPECT_TRUE(got == items);
  EXPECT_EQ(overflows.load(), 0u);
  EXPECT_TRUE(r.ClosePort());
}

// Without an end time one hour is asked for; the archive ends once it has come and the data
// connection stayed quiet. A GETDATA that never gets its answer does not hold the close.
TEST(TcpReceiverTest, ArchiveWithoutEndAndAbortedGetData) {
  {
    TClockMover clock;
    TServerStep get;
    get.Before = {Block("20261214_100000", Items(3))};
    TTcpServerRig server({rig::ConnectOk(), get});
    TRecorder rec;
    TQV_TcpReceiver r(-1, "127.0.0.1", server.Port(), rec.Callback(), FastLimits());
    ASSERT_TRUE(r.OpenArchive(nullptr, At("20261214_100000"), 0));
    ASSERT_TRUE(rec.WaitLines(0));
    const int64_t end = rig::RigNowMs() + 20000;
    while (!r.CheckDataTransferInterrupted() && rig::RigNowMs() < end) {
      if (!rec.Lines().empty()) clock.Advance(1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(r.ErrorCode(), QV_Err_EndOfFile);
    EXPECT_EQ(rec.Lines(), std::vector<std::string>{Items(3)});
    server.NextRequest();
    EXPECT_EQ(server.NextRequest(), "GETDATA " + r.GetDataAddress() + " 20261214_100000");
    // No second hour. The ended transfer's log-off may be on its way already: on a busy machine
    // its thread can be quicker than this one.
    std::string event;
    while (server.NextEvent(event, 0)) EXPECT_FALSE(event.starts_with("REQ GETDATA")) << event;
  }
  TServerStep silent;
  silent.Reply = TServerStep::TReply::Silent;
  TTcpServerRig server({rig::ConnectOk(), silent});
  TRecorder rec;
  TQV_TcpReceiver r(-1, "127.0.0.1", server.Port(), rec.Callback(), FastLimits());
  ASSERT_TRUE(r.OpenArchive(nullptr, At("20261214_100000"), 0));
  server.NextRequest();
  std::string request;
  const int64_t end = rig::RigNowMs() + 20000;
  while (request.empty() && rig::RigNowMs() < end) {
    r.CheckDataTransferInterrupted();
    request = server.NextRequest(5);
  }
  EXPECT_TRUE(request.starts_with("GETDATA "));
  EXPECT_TRUE(r.ClosePort());
  EXPECT_FALSE(r.IsOpen());
}

}  // namespace
}  // namespace qv
