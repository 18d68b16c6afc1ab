#include "devices/QV_Report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "TestDevice.h"
#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "devices/QV_BaseDevice.h"
#include "devices/QV_FileDevices.h"
#include "TestSupport.h"

namespace qv {
namespace {

using test::Bytes;
using test::TTestDevice;
using K = TQV_DeviceKind;
using P = TQV_PeerType;
using R = TQV_ReportDevice;

// A report device with a minimal reader: one byte from the ring is one report. It stands in
// for the instrument readers so that turn taking and the command steps can be driven.
class TByteReportDevice : public TQV_ReportDevice {
 public:
  using TQV_ReportDevice::TQV_ReportDevice;
  void UseByteReaders() {
    InstallTextReader(static_cast<TTextReader>(&TByteReportDevice::ByteReport), &R::BaseProcessCommand);
    InstallRecordReader(static_cast<TRecordReader>(&TByteReportDevice::ByteRecord), &R::BaseProcessCommandStruct);
  }
  TQV_ErrorCode ByteReport(std::string& report) {
    Device().DeviceRead(report, 1);
    EndReadTurn();
    return QV_No_Err;
  }
  TQV_ErrorCode ByteRecord(TQV_ReportStruct& rec) {
    std::string b;
    Device().DeviceRead(b, 1);
    if (!b.empty()) rec.SetMessage(0x7030, b);
    EndReadTurn();
    return QV_No_Err;
  }
};

// ----- reader table --------------------------------------------------------------------------

TEST(ReportDeviceReaders, ChosenByKindAndPeer) {
  struct Case {
    K kind;
    P peer;
    R::TTextReader tr, tc;
    R::TRecordReader rr, rc;
  } cases[] = {
      {K::QV_Serial, P::ESP, &R::ESPGetReport, &R::BaseProcessCommand, &R::ESPGetReportStruct,
       &R::BaseProcessCommandStruct},
      {K::QV_Serial, P::Coldfire, &R::SerialGetReport, &R::ProcessCommandSerial, &R::UnknownGetReportStruct,
       &R::ProcessCommandSerialStruct},
      {K::QV_CDC, P::ESP, &R::ESPGetReport, &R::BaseProcessCommand, &R::ESPGetReportStruct,
       &R::BaseProcessCommandStruct},
      {K::QV_Remote, P::unknown, &R::USBGetReport, &R::BaseProcessCommand, &R::UnknownGetReportStruct,
       &R::BaseProcessCommandStruct},
      {K::QV_BinFile, P::ESP, &R::ESPGetReport, &R::FileProcessCommand, &R::ESPGetReportStruct,
       &R::FileProcessCommandStruct},
      {K::QV_BinFile, P::Coldfire, &R::FileGetBinReport, &R::FileProcessCommand, &R::UnknownGetReportStruct,
       &R::FileProcessCommandStruct},
      {K::QV_TxtFile, P::ESP, &R::FileGetTextReport, &R::FileProcessCommand, nullptr, &R::FileProcessCommandStruct},
      {K::QV_TCP_Device, P::ESP, &R::TCPGetReport, &R::BaseProcessCommand, nullptr, nullptr},
      {K::QV_TCP_Archive, P::ESP, &R::TCPArchiveGetReport, &R::BaseProcessCommand, nullptr, nullptr},
      {K::QV_Simul, P::ESP, &R::DemoGetReport, &R::DemoProcessCommand, &R::DemoGetReportStruct,
       &R::DemoProcessCommandStruct},
      {K::QV_UYDNet, P::UYD, nullptr, nullptr, &R::UYDGetReportStruct, &R::BaseProcessCommandStruct},
      {K::QV_RawFile, P::ESP, nullptr, nullptr, nullptr, nullptr},
      {K::QV_FPGANet, P::ESP, nullptr, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    TTestDevice dev(c.kind, c.peer);
    TQV_ReportDevice rd(dev);
    const std::string what = GetDeviceKindName(c.kind) + "/" + GetPeerTypeName(c.peer);
    EXPECT_TRUE(rd.TextReader() == c.tr) << what;
    EXPECT_TRUE(rd.TextCommandStep() == c.tc) << what;
    EXPECT_TRUE(rd.RecordReader() == c.rr) << what;
    EXPECT_TRUE(rd.RecordCommandStep() == c.rc) << what;
  }
}

TEST(ReportDeviceReaders, MissingRoadAndUnbuiltReaderAnswerNotSupported) {
  TTestDevice tcp(K::QV_TCP_Device, P::ESP);
  TQV_ReportDevice rd(tcp);
  TQV_ReportStruct rec;
  EXPECT_FALSE(rd.HasRecordReader());
  EXPECT_EQ(rd.GetReportStruct(rec), QV_DLL_internalError);
  EXPECT_EQ(rec.GetKind(), TQV_ValueKind::Error);
  EXPECT_EQ(rec.GetErrorText(), "GetReportStruct not supported");

  TTestDevice raw(K::QV_RawFile, P::ESP);
  TQV_ReportDevice none(raw);
  std::string report;
  EXPECT_FALSE(none.HasTextReader());
  EXPECT_EQ(none.GetReport(report), QV_DLL_internalError);
}

TEST(ReportDevice, CreationState) {
  struct Case {
    K kind;
    bool ignoreNext;
    uint32_t transmitSize;
  } cases[] = {{K::QV_Serial, false, 524288}, {K::QV_HID, true, 524288}, {K::QV_CDC, true, 1048576},
               {K::QV_Remote, true, 524288},  {K::QV_Simul, false, 524288}};
  for (const Case& c : cases) {
    TTestDevice dev(c.kind);
    dev.SetSerialNumberValue(1);  // no effect on the prefix: that is the source's number
    TQV_ReportDevice rd(dev);
    EXPECT_EQ(rd.GetIgnoreNextFormatError(), c.ignoreNext) << GetDeviceKindName(c.kind);
    EXPECT_EQ(rd.GetTransmitBufferSize(), c.transmitSize);
  }
  TTestDevice dev(K::QV_CDC, P::ESP, true, 0, 7);
  TQV_ReportDevice rd(dev);
  EXPECT_EQ(rd.LogPrefix(), "TQV_ReportDevice[7]");
  EXPECT_TRUE(rd.GetReadTurn());
  EXPECT_FALSE(rd.GetVersionReceived());
  EXPECT_EQ(rd.GetDeviceMs(), -1);
  EXPECT_EQ(rd.GetLastFPGA(), -1);
}

// ----- SendCommand ---------------------------------------------------------------------------

TEST(ReportDeviceSend, WritesAtOnceOnlyWhenNothingIsPending) {
  enum class Pending { none, delay, readTurn, response, noDirectWrite, listNotEmpty };
  for (Pending p : {Pending::none, Pending::delay, Pending::readTurn, Pending::response, Pending::noDirectWrite,
                    Pending::listNotEmpty}) {
    TTestDevice dev(K::QV_CDC, P::ESP);
    TByteReportDevice rd(dev);
    rd.UseByteReaders();
    std::string earlier = Bytes({0x22});
    switch (p) {
      case Pending::none: break;
      case Pending::delay: dev.SetDelayNextCmdMs(500); break;
      case Pending::readTurn: {
        dev.SetDirect(false);
        rd.SendCommand(earlier);  // held
        dev.SetDirect(true);
        std::string r;
        rd.GetReport(r);  // a read: the next call is a command step
        break;
      }
      case Pending::response: dev.SetCmdResponse(TQV_CommandKind::interval); break;
      case Pending::noDirectWrite: dev.SetDirect(false); break;
      case Pending::listNotEmpty:
        dev.SetDirect(false);
        rd.SendCommand(earlier);
        dev.SetDirect(true);
        break;
    }
    const size_t held = rd.CmdListCount();
    std::string cmd = Bytes({0x41});
    EXPECT_EQ(rd.SendCommand(cmd), QV_No_Err);
    if (p == Pending::none) {
      EXPECT_EQ(dev.Written(), std::vector<std::string>{cmd});
      EXPECT_EQ(rd.CmdListCount(), 0u);
    } else {
      EXPECT_EQ(dev.WrittenCount(), 0u) << static_cast<int>(p);
      EXPECT_EQ(rd.CmdListCount(), held + 1) << static_cast<int>(p);
    }
  }
}

TEST(ReportDeviceSend, SpentESPDelayIsDropped) {
  TTestDevice dev(K::QV_CDC, P::ESP);
  TQV_ReportDevice rd(dev);
  // A ColdFire-style "report missing" delay (1) never ends for an ESP peer by itself.
  dev.SetPeer(P::Coldfire);
  dev.SetDelayNextCmdMs(5);
  dev.Advance(10);
  dev.SetPeer(P::ESP);
  ASSERT_EQ(dev.GetDelayNextCmdMs(), 0);
  std::string cmd = Bytes({0x41});
  EXPECT_EQ(rd.SendCommand(cmd), QV_No_Err);
  EXPECT_EQ(dev.WrittenCount(), 1u);
}

TEST(ReportDeviceSend, FailedWriteReturnsTheDeviceError) {
  TTestDevice dev(K::QV_CDC, P::ESP);
  TQV_ReportDevice rd(dev);
  dev.FailWrites = true;
  std::string cmd = Bytes({0x85, 0x12, 's', 'e', 'c', 'r', 'e', 't', '1', '2'});
  EXPECT_EQ(rd.SendCommand(cmd), QV_WriteError);
  EXPECT_EQ(cmd, "test write failed");
  EXPECT_EQ(dev.GetLastError(), QV_No_Err);  // taken once
}

// A fetch takes the device's error on every empty read, from another thread, while a command
// is being written: the command's result is still its own write's, and the fetch keeps its
// own errors. Each case writes once by SendCommand and once as a held command by the fetch's
// command step.
TEST(ReportDeviceSend, AWriteReturnsItsOwnOutcomeWhateverTheFetchTakesMeanwhile) {
  auto fetchTakes = [](TTestDevice& d) {
    std::string text;
    TQV_ErrorCode code = QV_No_Err;
    std::thread([&] { code = d.TakeLastError(text); }).join();
    return code;
  };
  struct Case {
    const char* name;
    std::function<bool(TTestDevice&)> write;
    TQV_ErrorCode standing;  // the fetch's error set before the command
    TQV_ErrorCode result;
    const char* text;
    TQV_ErrorCode fetchSeesAfter;
  };
  const std::vector<Case> cases = {
      {"failure taken by the fetch in the middle",
       [&](TTestDevice& d) {
         d.SetLastError(QV_Err_RequestDenied, "Command refused: no");
         EXPECT_EQ(fetchTakes(d), QV_No_Err);  // nothing of the command's reaches the fetch
         return false;
       },
       QV_No_Err, QV_Err_RequestDenied, "Command refused: no", QV_No_Err},
      {"failure without an error",
       [](TTestDevice&) { return false; }, QV_No_Err, QV_WriteError, "Command 0F not sent", QV_No_Err},
      {"failure beside a standing fetch error",
       [](TTestDevice& d) {
         d.SetSystemError(5, "SerialWrite failed", "I/O error");
         return false;
       },
       QV_Err_Disconnected, QV_System_Err, "SerialWrite failed: (5)=I/O error", QV_Err_Disconnected},
      {"success that clears the error on its way",
       [](TTestDevice& d) {
         d.SetLastError(QV_Err_RepeatRequest, "Previous Request is running");
         d.SetLastError(QV_No_Err, "");
         return true;
       },
       QV_Err_Disconnected, QV_No_Err, "", QV_Err_Disconnected},
  };
  for (const auto& c : cases) {
    for (const bool held : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (held ? " (held)" : ""));
      TTestDevice dev(K::QV_CDC, P::ESP, !held);
      TQV_ReportDevice rd(dev);
      if (c.standing != QV_No_Err) dev.SetLastError(c.standing, "Data connection closed");
      dev.OnWrite = c.write;
      std::string cmd = Bytes({0x0F});
      TQV_ErrorCode result = rd.SendCommand(cmd);
      if (held) {
        ASSERT_EQ(result, QV_No_Err);
        cmd.clear();
        result = rd.SendHeldCommand(cmd);
      }
      EXPECT_EQ(result, c.result);
      if (c.result != QV_No_Err) { EXPECT_EQ(cmd, c.text); }
      std::string text;
      EXPECT_EQ(dev.TakeLastError(text), c.fetchSeesAfter);
    }
  }
}

// Calibration blocks are queued as commands are, the blocks of one write as one unit. Where the
// line takes direct writes and nothing waits ahead they are all written at once and the call has
// their own outcome; a command made while they are written (by any thread) goes behind the last
// of them, and a failed block ends the write. Behind a held command (one whose answer is awaited
// holds it) or on a line that sends only from the command steps they all join the held commands
// in order, and the call returns at once, before any fetch. A held block's refusal ends its write
// too: the blocks after it are not sent, and the fetch that met it names the write, on either road.
TEST(ReportDeviceSend, CalibrationBlocksAreQueuedAsCommandsAre) {
  const auto block = [](int n) { return Bytes({0x85, 0x25, 0x62, n}); };
  const std::string named = "LPW data not written: block 2 of 3 failed, the blocks after it not sent";
  {
    SCOPED_TRACE("nothing ahead");
    TTestDevice dev(K::QV_Remote, P::ESP);
    TQV_ReportDevice rd(dev);
    bool commandMade = false;
    dev.DuringWrite = [&](TTestDevice&) {
      if (std::exchange(commandMade, true)) return;
      std::string cmd = Bytes({0x0F});
      EXPECT_EQ(rd.SendCommand(cmd), QV_No_Err);
    };
    TQV_CallError error;
    EXPECT_EQ(rd.WriteInOrder("LPW data", {block(1), block(2), block(3)}, error), 3u) << error.Text;
    EXPECT_EQ(dev.Written(), (std::vector<std::string>{block(1), block(2), block(3)}));
    EXPECT_EQ(rd.GetPendingCmdsCount(), 1);
    std::string text;
    EXPECT_EQ(rd.SendHeldCommand(text), QV_No_Err);
    EXPECT_EQ(dev.Written().back(), Bytes({0x0F}));
    int tries = 0;
    dev.OnWrite = [&](TTestDevice& d) {
      if (++tries == 1) return true;
      d.SetLastError(QV_WriteError, "block " + std::to_string(tries) + " refused");
      return false;
    };
    EXPECT_EQ(rd.WriteInOrder("LPW data", {block(1), block(2), block(3)}, error), 1u);
    EXPECT_EQ(error.Code, QV_WriteError);
    EXPECT_EQ(error.Text, "block 2 refused; " + named);
    EXPECT_EQ(tries, 2);  // block 3 never tried
    EXPECT_EQ(dev.GetLastError(), QV_No_Err);
    EXPECT_EQ(rd.GetPendingCmdsCount(), 0);
  }
  for (const bool direct : {true, false}) {
    for (const bool recordRoad : {false, true}) {
      SCOPED_TRACE(std::string(direct ? "behind an awaited answer" : "no direct writes") +
                   (recordRoad ? ", records" : ", texts"));
      TTestDevice dev(K::QV_Remote, P::ESP, direct);
      TQV_ReportDevice rd(dev);
      dev.SetCmdResponse(TQV_CommandKind::mode);
      std::string cmd = Bytes({0x0F});
      ASSERT_EQ(rd.SendCommand(cmd), QV_No_Err);
      if (!direct) dev.SetCmdResponse(TQV_CommandKind::none);
      std::vector<std::string> tried;
      dev.OnWrite = [&](TTestDevice& d) {
        tried.push_back(d.GetLastCommand());
        return true;
      };
      TQV_CallError error;
      EXPECT_EQ(rd.WriteInOrder("LPW data", {block(1), block(2), block(3)}, error), 3u) << error.Text;
      EXPECT_TRUE(tried.empty());
      EXPECT_EQ(rd.GetPendingCmdsCount(), 4);
      dev.SetCmdResponse(TQV_CommandKind::none);  // the awaited answer came
      // The second block is refused.
      dev.OnWrite = [&](TTestDevice& d) {
        if (tried.size() == 2) {
          tried.push_back("refused");
          d.SetLastError(QV_WriteError, "block 2 refused");
          return false;
        }
        tried.push_back(tried.size() == 0 ? "0F" : "block");
        return true;
      };
      std::vector<std::string> failures;
      for (int fetches = 0; fetches < 20 && rd.GetPendingCmdsCount() != 0; ++fetches) {
        std::string text;
        TQV_ErrorCode code;
        if (recordRoad) {
          TQV_ReportStruct rec;
          ASSERT_EQ(rd.GetReportStruct(rec), QV_No_Err);
          code = rec.GetErrorCode();
          if (rec.GetKind() == TQV_ValueKind::Error) text = rec.GetErrorText();
        } else {
          code = rd.GetReport(text);
        }
        if (code != QV_No_Err) failures.push_back(std::string(GetErrorName(code)) + " " + text);
      }
      EXPECT_EQ(tried, (std::vector<std::string>{"0F", "block", "refused"}));
      EXPECT_EQ(failures, std::vector<std::string>{std::string(GetErrorName(QV_WriteError)) + " block 2 refused; " + named});
      EXPECT_EQ(rd.GetPendingCmdsCount(), 0);
    }
  }
}

std::string LPWSlice(int n);

// A write goes out at once only where a command would: an answer awaited for a command written
// at once, a command pause, or a running LPW read holds all its blocks, as a command is held; and
// a fetch's command step never takes a held command while a direct write's blocks are written.
TEST(ReportDeviceSend, AWriteGoesOutAtOnceOnlyWhereACommandWould) {
  const auto block = [](int n) { return Bytes({0x85, 0x25, 0x62, n}); };
  enum class Ahead { awaitedAnswer, pause, lpwRead };
  for (const Ahead ahead : {Ahead::awaitedAnswer, Ahead::pause, Ahead::lpwRead}) {
    SCOPED_TRACE(static_cast<int>(ahead));
    TTestDevice dev(K::QV_Remote, P::ESP);
    dev.SetFirmwareVersionNumber(114);
    TQV_ReportDevice rd(dev);
    switch (ahead) {
      case Ahead::awaitedAnswer: dev.SetCmdResponse(TQV_CommandKind::mode); break;
      case Ahead::pause: dev.SetDelayNextCmdMs(500); break;
      case Ahead::lpwRead: ASSERT_TRUE(dev.ReadLPWData(rd)); break;
    }
    const size_t before = dev.WrittenCount();
    TQV_CallError error;
    EXPECT_EQ(rd.WriteInOrder("LPW data", {block(1), block(2)}, error), 2u) << error.Text;
    EXPECT_EQ(dev.WrittenCount(), before);
    EXPECT_EQ(rd.CmdListCount(), 2u);
  }
  {
    SCOPED_TRACE("a command step during the blocks");
    TTestDevice dev(K::QV_Remote, P::ESP);
    TQV_ReportDevice rd(dev);
    int writes = 0;
    dev.DuringWrite = [&](TTestDevice&) {
      if (++writes != 1) return;
      // An application thread's command and a fetch, each on a thread of its own, as they come.
      std::thread([&] {
        std::string cmd = Bytes({0x0F});
        EXPECT_EQ(rd.SendCommand(cmd), QV_No_Err);  // held behind the last block
      }).join();
      std::thread([&] {
        std::string text;
        EXPECT_EQ(rd.SendHeldCommand(text), QV_No_Err);  // nothing to take yet
      }).join();
    };
    TQV_CallError error;
    EXPECT_EQ(rd.WriteInOrder("LPW data", {block(1), block(2), block(3)}, error), 3u) << error.Text;
    std::string text;
    EXPECT_EQ(rd.SendHeldCommand(text), QV_No_Err);
    EXPECT_EQ(dev.Written(), (std::vector<std::string>{block(1), block(2), block(3), Bytes({0x0F})}));
    EXPECT_EQ(rd.GetPendingCmdsCount(), 0);
  }
}

// An LPW read asks for its four slices one by one; a table written meanwhile waits until the
// last slice has been answered, so the read returns one table, never one mixed from the old and
// the new.
TEST(ReportDeviceSend, AnLPWReadsSlicesAreNotSplitByAWrite) {
  TTestDevice dev(K::QV_Remote, P::ESP);
  dev.SetFirmwareVersionNumber(114);
  TQV_ReportDevice rd(dev);
  const auto slice = [](int n) { return Bytes({0x85, 'E', 'b', n}); };
  const auto block = [](int n) { return Bytes({0x85, 0x25, 0x62, n}); };
  ASSERT_TRUE(dev.ReadLPWData(rd));
  TQV_CallError error;
  ASSERT_EQ(rd.WriteInOrder("LPW data", {block(1), block(2), block(3), block(4)}, error), 4u) << error.Text;
  std::string result, text;
  for (int n = 1; n <= 4; ++n) {
    dev.Check7902Report(result, LPWSlice(n));  // the answer, on the fetch
    EXPECT_EQ(rd.SendHeldCommand(text), QV_No_Err);  // the fetch's next command step
  }
  EXPECT_EQ(result.substr(0, 6), "7902; ");
  for (int steps = 0; steps < 8 && rd.GetPendingCmdsCount() != 0; ++steps) rd.SendHeldCommand(text);
  EXPECT_EQ(dev.Written(), (std::vector<std::string>{slice(1), slice(2), slice(3), slice(4), block(1), block(2),
                                                     block(3), block(4)}));
}

// A slice request that cannot go out ends its read: the fetch's command step names it (or, where
// the transport names what a loss kept back, the loss does), the read no longer runs, and the
// next read asks for the whole table again.
TEST(ReportDeviceSend, AnLPWReadWhoseRequestCannotGoOutEndsAndCanBeReadAgain) {
  for (const bool namedWithTheLoss : {false, true}) {
    SCOPED_TRACE(namedWithTheLoss ? "named with the loss" : "named by the fetch");
    TTestDevice dev(K::QV_CDC, P::ESP, /*directWrite=*/false);
    dev.SetFirmwareVersionNumber(114);
    TQV_ReportDevice rd(dev);
    std::vector<std::string> unsent;
    if (namedWithTheLoss) {
      dev.NamesUnsentWithTheLoss = [&](const std::string& command) { unsent.push_back(command); };
      dev.OnWrite = [](TTestDevice& d) {
        d.SetLastError(QV_DeviceNotConnected, "gone");
        return false;
      };
    } else {
      dev.FailWrites = true;
    }
    ASSERT_TRUE(dev.ReadLPWData(rd));  // held: the line takes no direct writes
    std::string text;
    const TQV_ErrorCode step = rd.SendHeldCommand(text);
    if (namedWithTheLoss) {
      EXPECT_EQ(step, QV_No_Err);
      EXPECT_EQ(text, "");  // no report beside a step that failed nothing
      EXPECT_EQ(unsent, std::vector<std::string>{Bytes({0x85, 'E', 'b', 1})});
    } else {
      EXPECT_EQ(step, QV_WriteError);
      EXPECT_EQ(text, "test write failed; LPW read not completed: the request for slice 1 of 4 failed, the read ended");
    }
    EXPECT_EQ(dev.GetLastLPWSlice(), -1);
    EXPECT_EQ(rd.GetPendingCmdsCount(), 0);
    dev.OnWrite = nullptr;
    dev.FailWrites = false;
    ASSERT_TRUE(dev.ReadLPWData(rd));
    EXPECT_EQ(rd.SendHeldCommand(text), QV_No_Err);
    EXPECT_EQ(dev.Written(), std::vector<std::string>{Bytes({0x85, 'E', 'b', 1})});
  }
}

// An instrument that never answers a slice it was asked for (a lost answer, a silent line) ends
// the read after its wait, whether or not a write waits behind it: the next fetch of either road
// names it, it no longer counts as running, and the next read asks for the whole table again. The
// wait counts from the request's write, not from when the queue took it.
TEST(ReportDeviceSend, AnLPWReadWhoseSliceIsNeverAnsweredEndsNamedAndCanBeReadAgain) {
  const std::string named = "LPW read not completed: slice 1 of 4 not answered within 10 s, the read ended";
  for (const bool recordRoad : {false, true}) {
    SCOPED_TRACE(recordRoad ? "record road" : "text road");
    TTestDevice dev(K::QV_CDC, P::ESP, /*directWrite=*/false);
    dev.SetFirmwareVersionNumber(114);
    TQV_ReportDevice rd(dev);
    const auto fetch = [&](std::string& text) {
      text.clear();
      if (!recordRoad) return rd.GetReport(text);
      TQV_ReportStruct rec;
      EXPECT_EQ(rd.GetReportStruct(rec), QV_No_Err);
      if (rec.GetKind() == TQV_ValueKind::Error) text = rec.GetErrorText();
      return static_cast<TQV_ErrorCode>(rec.GetErrorCode());
    };
    ASSERT_TRUE(dev.ReadLPWData(rd));
    // The queue holds the request a while before it goes out.
    dev.Advance(R::LPWSliceWaitMs);
    std::string text;
    ASSERT_EQ(rd.SendHeldCommand(text), QV_No_Err);
    ASSERT_EQ(dev.Written(), std::vector<std::string>{Bytes({0x85, 'E', 'b', 1})});
    dev.Advance(R::LPWSliceWaitMs);
    EXPECT_EQ(fetch(text), QV_No_Err);  // within its wait
    EXPECT_EQ(dev.GetLastLPWSlice(), 0);
    dev.Advance(1);
    EXPECT_EQ(fetch(text), QV_CmdIgnored);
    EXPECT_EQ(text, named);
    EXPECT_EQ(dev.GetLastLPWSlice(), -1);
    EXPECT_EQ(fetch(text), QV_No_Err);  // named once
    ASSERT_TRUE(dev.ReadLPWData(rd));
    EXPECT_EQ(rd.SendHeldCommand(text), QV_No_Err);
    EXPECT_EQ(dev.Written(), (std::vector<std::string>{Bytes({0x85, 'E', 'b', 1}), Bytes({0x85, 'E', 'b', 1})}));
  }
}

// Right after an opening the instrument's firmware is not known yet: a write with a firmware
// floor (and an LPW read) is held, on a line that takes direct writes too, until the version
// shows whether the instrument takes it: written then, or refused and named to the fetch with
// the rest of its write. A version that does not come within its wait lets the write go out.
TEST(ReportDeviceSend, AWriteBeforeTheVersionWaitsForItAndOnlyAKnownOldFirmwareRefusesIt) {
  const auto block = [](int n) { return Bytes({0x85, 0x25, 0x62, n}); };
  enum class Then { supported, tooOld, noVersion };
  for (const Then then : {Then::supported, Then::tooOld, Then::noVersion}) {
    for (const bool read : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(then)) + (read ? " LPW read" : " LPW write"));
      TTestDevice dev(K::QV_Remote, P::ESP);
      TQV_ReportDevice rd(dev);
      std::vector<std::string> expected;
      if (read) {
        ASSERT_TRUE(dev.ReadLPWData(rd));
        expected = {Bytes({0x85, 'E', 'b', 1})};
      } else {
        TQV_CallError error;
        ASSERT_EQ(rd.WriteInOrder("LPW data", {block(1), block(2), block(3), block(4)}, error, R::LPWFloor), 4u);
        expected = {block(1), block(2), block(3), block(4)};
      }
      std::string text;
      EXPECT_EQ(rd.SendHeldCommand(text), QV_No_Err);
      dev.Advance(R::VersionWaitMs);
      EXPECT_EQ(rd.SendHeldCommand(text), QV_No_Err);
      EXPECT_TRUE(dev.Written().empty());
      EXPECT_EQ(rd.GetPendingCmdsCount(), static_cast<int32_t>(expected.size()));
      if (then == Then::supported) dev.SetFirmwareVersionNumber(114);
      if (then == Then::tooOld) dev.SetFirmwareVersionNumber(105);
      if (then == Then::noVersion) dev.Advance(1);
      std::vector<std::string> failures;
      for (int steps = 0; steps < 8 && rd.GetPendingCmdsCount() != 0; ++steps)
        if (rd.SendHeldCommand(text) != QV_No_Err) failures.push_back(text);
      EXPECT_EQ(rd.GetPendingCmdsCount(), 0);
      if (then == Then::tooOld) {
        EXPECT_TRUE(dev.Written().empty());
        EXPECT_EQ(failures, std::vector<std::string>{
                                "Not supported by firmware version 105; " +
                                std::string(read ? "LPW read not completed: the request for slice 1 of 4 failed, the read ended"
                                                 : "LPW data not written: block 1 of 4 failed, the blocks after it not sent")});
        EXPECT_EQ(dev.GetLastLPWSlice(), -1);  // a later read starts afresh
      } else {
        EXPECT_EQ(dev.Written(), expected);
        EXPECT_TRUE(failures.empty()) << failures.front();
      }
    }
  }
}

TEST(ReportDeviceSend, VersionCommandReopensTheVersionReport) {
  for (int version : {0x01, 0x81}) {
    TTestDevice dev(K::QV_CDC, P::ESP);
    TQV_ReportDevice rd(dev);
    std::string cmd = Bytes({version});
    ASSERT_EQ(rd.SendCommand(cmd), QV_No_Err);
    EXPECT_FALSE(rd.GetVersionReceived());
  }
}

// ----- turn taking ---------------------------------------------------------------------------

TEST(ReportDeviceTurns, ThreeHeldCommandsAlternateWithReads) {
  for (bool recordRoad : {false, true}) {
    TTestDevice dev(K::QV_Simul, P::ESP, /*directWrite=*/false);
    TByteReportDevice rd(dev);
    rd.UseByteReaders();
    for (int c : {0x21, 0x31, 0x42}) {
      std::string cmd = Bytes({c});
      ASSERT_EQ(rd.SendCommand(cmd), QV_No_Err);
    }
    ASSERT_EQ(dev.WrittenCount(), 0u);
    ASSERT_TRUE(dev.Push("abcdef"));
    std::string trace;
    for (int call = 0; call < 7; ++call) {
      const size_t writtenBefore = dev.WrittenCount();
      std::string report;
      if (recordRoad) {
        TQV_ReportStruct rec;
        ASSERT_EQ(rd.GetReportStruct(rec), QV_No_Err);
        report = rec.GetKind() == TQV_ValueKind::Message ? rec.GetDataString() : "";
      } else {
        ASSERT_EQ(rd.GetReport(report), QV_No_Err);
      }
      trace += dev.WrittenCount() > writtenBefore ? "C" : report;
    }
    EXPECT_EQ(trace, "aCbCcCd") << (recordRoad ? "record road" : "text road");
    EXPECT_EQ(dev.Written(), (std::vector<std::string>{Bytes({0x21}), Bytes({0x31}), Bytes({0x42})}));
    EXPECT_TRUE(rd.GetReadTurn());
  }
}

TEST(ReportDeviceTurns, CommandStepWaitsForDelayAndAnswer) {
  TTestDevice dev(K::QV_Simul, P::ESP, false);
  TByteReportDevice rd(dev);
  rd.UseByteReaders();
  std::string cmd = Bytes({0x21});
  rd.SendCommand(cmd);
  dev.SetDelayNextCmdMs(100);
  std::string text;
  EXPECT_EQ(rd.BaseProcessCommand(text), QV_No_Err);
  EXPECT_EQ(dev.WrittenCount(), 0u);
  dev.Advance(100);
  dev.SetCmdResponse(TQV_CommandKind::mode);
  EXPECT_EQ(rd.BaseProcessCommand(text), QV_No_Err);
  EXPECT_EQ(dev.WrittenCount(), 0u);
  dev.SetCmdResponse(TQV_CommandKind::none);
  EXPECT_EQ(rd.BaseProcessCommand(text), QV_No_Err);
  EXPECT_EQ(dev.WrittenCount(), 1u);
  EXPECT_EQ(rd.GetPendingCmdsCount(), 0);
}

TEST(ReportDeviceTurns, NVSReadIsRepeatedWhenItsAnswerIsLate) {
  struct Case {
    bool recordRoad;
    std::string last;
    uint64_t waited;
    size_t writes;
    TQV_CommandKind after;
  } cases[] = {
      {false, Bytes({0x85, 'G', 'i', 5}), 600, 0, TQV_CommandKind::readNVS},
      {false, Bytes({0x85, 'G', 'i', 5}), 601, 1, TQV_CommandKind::readNVS},
      {true, Bytes({0x85, 'E', 'b', 2}), 500, 0, TQV_CommandKind::readNVS},
      {true, Bytes({0x85, 'E', 'b', 2}), 501, 1, TQV_CommandKind::readNVS},
      {false, Bytes({0x21}), 601, 0, TQV_CommandKind::none},  // nothing to repeat: give up waiting
  };
  for (const Case& c : cases) {
    TTestDevice dev(K::QV_CDC, P::ESP);
    TQV_ReportDevice rd(dev);
    dev.SetLastCommand(c.last);
    dev.SetCmdResponse(TQV_CommandKind::readNVS);
    dev.Advance(c.waited);
    if (c.recordRoad) {
      TQV_ReportStruct rec;
      EXPECT_EQ(rd.BaseProcessCommandStruct(rec), QV_No_Err);
    } else {
      std::string text;
      EXPECT_EQ(rd.BaseProcessCommand(text), QV_No_Err);
    }
    ASSERT_EQ(dev.WrittenCount(), c.writes) << c.waited;
    if (c.writes == 1) {
      EXPECT_EQ(dev.Written()[0], c.last);
    }
    EXPECT_EQ(dev.GetCmdResponse(), c.after);
  }
}

TEST(ReportDeviceTurns, FailedHeldCommandOnTheRecordRoadIsAnErrorRecord) {
  TTestDevice dev(K::QV_Simul, P::ESP, false);
  TQV_ReportDevice rd(dev);
  std::string cmd = Bytes({0x85, 0x12, 'p', 'w', 'p', 'w', 'p', 'w', 'p', 'w'});
  rd.SendCommand(cmd);
  dev.FailWrites = true;
  TQV_ReportStruct rec;
  EXPECT_EQ(rd.BaseProcessCommandStruct(rec), QV_No_Err);
  EXPECT_EQ(rec.GetKind(), TQV_ValueKind::Error);
  EXPECT_EQ(rec.GetErrorCode(), QV_WriteError);
  EXPECT_EQ(rec.GetErrorText(), "test write failed");

  std::string again = Bytes({0x22});
  rd.SendCommand(again);
  std::string text;
  EXPECT_EQ(rd.BaseProcessCommand(text), QV_WriteError);
  EXPECT_EQ(text, "test write failed");
}

TEST(ReportDeviceTurns, SendCommandWhileFetchingLosesAndReordersNothing) {
  TTestDevice dev(K::QV_Simul, P::ESP, false);
  TByteReportDevice rd(dev);
  rd.UseByteReaders();
  constexpr int kCommands = 300;
  std::atomic<bool> done{false};
  std::thread app([&] {
    for (int i = 0; i < kCommands; ++i) {
      std::string cmd = Bytes({0x05, i & 0xFF, i >> 8});
      rd.SendCommand(cmd);
    }
    done = true;
  });
  std::string report;
  while (!done || rd.CmdListCount() > 0) rd.GetReport(report);
  app.join();
  const auto written = dev.Written();
  ASSERT_EQ(written.size(), static_cast<size_t>(kCommands));
  for (int i = 0; i < kCommands; ++i) EXPECT_EQ(written[i], Bytes({0x05, i & 0xFF, i >> 8}));
}

// ----- errors, saved reports, device time -----------------------------------------------------

TEST(ReportDevice, DeviceErrorIsTakenOnce) {
  TTestDevice dev(K::QV_Simul, P::ESP);
  TQV_ReportDevice rd(dev);
  std::string text = "keep";
  EXPECT_EQ(rd.CheckDeviceError(text), QV_No_Err);
  EXPECT_EQ(text, "keep");
  dev.SetLastError(QV_Err_ReceiveBufferOverflow, "overflow");
  EXPECT_EQ(rd.CheckDeviceError(text), QV_Err_ReceiveBufferOverflow);
  EXPECT_EQ(text, "overflow");
  EXPECT_TRUE(rd.GetIgnoreNextFormatError());
  EXPECT_EQ(rd.CheckDeviceError(text), QV_No_Err);
}

// A command's failed write that reports a reconnect marks the next frame as possibly cut, from
// the application's thread, while the fetch marks it for the errors it takes: the mark is shared
// by both threads (shown by ThreadSanitizer).
TEST(ReportDevice, ACommandsReconnectBesideTheFetchMarksTheNextFrameWithoutARace) {
  TTestDevice dev(K::QV_CDC, P::ESP);
  TQV_ReportDevice rd(dev);
  dev.OnWrite = [](TTestDevice& d) {
    d.SetLastError(QV_Err_Reconnected, "reconnected");
    return false;
  };
  constexpr int kRounds = 200;
  std::thread app([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::string cmd = Bytes({0x22});
      EXPECT_EQ(rd.SendCommand(cmd), QV_Err_Reconnected) << cmd;
    }
  });
  std::string text;
  for (int i = 0; i < kRounds; ++i) {
    dev.SetLastError(QV_Err_ReceiveBufferOverflow, "overflow");
    rd.CheckDeviceError(text);
  }
  app.join();
  EXPECT_TRUE(rd.GetIgnoreNextFormatError());
}

// A transport thread sets a failed read's error and at once the error it means (as a USB read
// that finds the instrument gone): whatever the fetch takes meanwhile, the last one reaches it
// whole, with its own text, and nothing is left over.
TEST(ReportDevice, AnErrorSetWhileTheFetchTakesOneIsNeitherLostNorMixed) {
  TTestDevice dev(K::QV_Simul, P::ESP);
  TQV_ReportDevice rd(dev);
  constexpr int kRounds = 20000;
  std::atomic<int> delivered{-1};  // the round whose final error the fetch has taken
  std::atomic<bool> lost{false};
  std::mutex handOff;
  std::condition_variable taken;
  std::thread transport([&] {
    for (int i = 0; i < kRounds && !lost; ++i) {
      dev.SetOSError(5, "read " + std::to_string(i));
      dev.SetOSError(6, "gone " + std::to_string(i), QV_DeviceNotConnected);
      // Sleeps until the fetch took the round: on a busy machine a thread that only yields
      // here gets a turn so rarely that the rounds take a minute.
      std::unique_lock<std::mutex> lock(handOff);
      if (!taken.wait_for(lock, std::chrono::seconds(10), [&] { return delivered.load() >= i; })) lost = true;
    }
  });
  std::vector<std::string> mixed;
  for (int round = 0; delivered.load() < kRounds - 1 && !lost;) {
    std::string text;
    const TQV_ErrorCode e = rd.CheckDeviceError(text);
    if (e == QV_No_Err) continue;
    const std::string n = std::to_string(round);
    const bool isRead = e == QV_System_Err && text == "read " + n + ": (5)=" + std::strerror(5);
    const bool isGone = e == QV_DeviceNotConnected && text == "gone " + n + ": (6)=" + std::strerror(6);
    if (!isRead && !isGone && mixed.size() < 5) mixed.push_back(std::to_string(e) + " " + text);
    if (isGone) {
      {
        std::lock_guard<std::mutex> lock(handOff);
        delivered = round++;
      }
      taken.notify_one();
    }
  }
  transport.join();
  EXPECT_FALSE(lost) << "round " << delivered.load() + 1 << "'s last error never reached the fetch";
  EXPECT_TRUE(mixed.empty()) << ::testing::PrintToString(mixed);
  std::string text;
  EXPECT_EQ(rd.CheckDeviceError(text), QV_No_Err);
}

TEST(ReportDevice, SavedReportsComeBackInOrder) {
  TTestDevice dev;
  TQV_ReportDevice rd(dev);
  TQV_ReportStruct rec;
  rd.TakeSavedReport(rec);
  EXPECT_EQ(rec.GetKind(), TQV_ValueKind::None);
  for (int round = 0; round < 10; ++round) {  // runs across the wrap of the 16 entries
    TQV_ReportStruct a, b;
    a.Set7016(2 * round);
    b.Set7016(2 * round + 1);
    rd.SaveReport(a);
    rd.SaveReport(b);
    rd.TakeSavedReport(rec);
    EXPECT_EQ(rec.GetTimestamp(), 2 * round);
    rd.ClearSavedReport();
    rd.TakeSavedReport(rec);
    EXPECT_EQ(rec.GetKind(), TQV_ValueKind::None);
  }
}

TEST(ReportDevice, DeviceTimeFromTimeStampsAndIntervals) {
  TTestDevice dev;
  TQV_ReportDevice rd(dev);
  rd.UpdateDeviceMsFromReport(Bytes({0x03, 0x10, 1, 2}), 1);  // no time stamp yet
  EXPECT_EQ(rd.GetDeviceMs(), -1);
  rd.UpdateDeviceMsFromReport(Bytes({0x70, 0x16, 0, 0, 0, 50}), 1);
  EXPECT_EQ(rd.GetDeviceMs(), 5000);
  rd.UpdateDeviceMs(0x0610, "");  // the first data report carries the stamp's time
  EXPECT_EQ(rd.GetDeviceMs(), 5000);
  rd.UpdateDeviceMsFromReport(Bytes({0x86, 0x10}), 1);  // bit 15 (data lost) is ignored; 100 ms
  EXPECT_EQ(rd.GetDeviceMs(), 5100);
  rd.UpdateDeviceMs(0x0E10, "");  // index 14 names no interval
  EXPECT_EQ(rd.GetDeviceMs(), 5100);
  rd.UpdateDeviceMs(0x7015, Bytes({0, 0, 0, 3}));
  EXPECT_EQ(rd.GetDeviceMs(), 3000);
  EXPECT_EQ(dev.GetStatistics().RunningSinceMs, 5000);
  rd.ReSync();
  EXPECT_EQ(rd.GetDeviceMs(), 0);
  EXPECT_EQ(dev.GetStatistics().ReSyncCount, 1u);
}

TEST(ReportDevice, TimeStampIsPassedToABinaryReplay) {
  const test::TTempDir dir("qv_devreplay");
  ASSERT_TRUE(dir.Ok());
  const std::string file = dir.File("recording.bin");
  { std::ofstream(file, std::ios::binary) << "x"; }
  {
    TQV_FileDeviceItem replay(0, 0, nullptr, true, file);
    ASSERT_EQ(replay.GetDeviceKind(), K::QV_BinFile);
    TQV_ReportDevice rd(replay);
    rd.UpdateDeviceMs(0x0610, "");
    EXPECT_FALSE(replay.GetTimestampReceived());
    rd.UpdateDeviceMs(0x7016, Bytes({0, 0, 0, 7}));
    EXPECT_TRUE(replay.GetTimestampReceived());
  }
}

// ----- calibration through the report device --------------------------------------------------

std::string LPWSlice(int n) {
  std::string s(103, '\0');
  s[0] = static_cast<char>(n);
  for (int k = 0; k < 6; ++k) {
    const double a = 1000000.0 + 6 * (n - 1) + k, b = 990000.0;
    std::memcpy(&s[1 + 17 * k], &a, 8);  // the table's in-memory order
    std::memcpy(&s[9 + 17 * k], &b, 8);
    s[17 + 17 * k] = 1;
  }
  return s;
}

TEST(DeviceCalibration, LPWTableIsReadInFourSlices) {
  for (P peer : {P::ESP, P::Coldfire}) {
    TTestDevice dev(K::QV_CDC, peer);
    dev.SetFirmwareVersionNumber(114);
    TQV_ReportDevice rd(dev);
    ASSERT_TRUE(dev.ReadLPWData(rd));
    std::string result;
    for (int n = 1; n <= 4; ++n) {
      const std::string expected = peer == P::ESP ? Bytes({0x85, 'E', 'b', n}) : Bytes({0x03, n});
      ASSERT_EQ(dev.WrittenCount(), static_cast<size_t>(n));
      EXPECT_EQ(dev.Written().back(), expected);
      dev.Check7902Report(result, LPWSlice(n));
      if (n < 4) {
        EXPECT_EQ(result, "");
      }
    }
    EXPECT_EQ(dev.WrittenCount(), 4u);
    ASSERT_EQ(result.substr(0, 6), "7902; ");
    const auto channels = SplitString(result.substr(6), '/');
    ASSERT_EQ(channels.size(), 24u);
    const TFormatSettings fs = DefaultFormatSettings();
    EXPECT_EQ(channels[0], LPWFloatToStr(1000000.0, fs) + ";" + LPWFloatToStr(990000.0, fs) + ";1");
    EXPECT_EQ(channels[23], LPWFloatToStr(1000023.0, fs) + ";" + LPWFloatToStr(990000.0, fs) + ";1");
    EXPECT_EQ(dev.GetLastLPWSlice(), -1);  // a new read may start
  }
}

// A read cut by a lost line ends, and the application reads again; the instrument may still
// answer the cut read's request (it took it, its echo was lost). While the new read runs, such an
// answer neither ends it nor fills its table: only the slice it asked for does.
TEST(DeviceCalibration, AnAnswerTheRunningReadDidNotAskForIsIgnored) {
  TTestDevice dev(K::QV_CDC, P::Coldfire);
  dev.SetFirmwareVersionNumber(70);
  TQV_ReportDevice rd(dev);
  ASSERT_TRUE(dev.ReadLPWData(rd));
  std::string result;
  for (int stale : {4, 2}) {
    dev.Check7902Report(result, LPWSlice(stale));
    EXPECT_EQ(result, "");
    EXPECT_EQ(dev.GetLastLPWSlice(), 0);  // still waiting for slice 1
    EXPECT_EQ(dev.WrittenCount(), 1u);
  }
  for (int n = 1; n <= 4; ++n) dev.Check7902Report(result, LPWSlice(n));
  EXPECT_EQ(dev.Written(), (std::vector<std::string>{Bytes({0x03, 1}), Bytes({0x03, 2}), Bytes({0x03, 3}),
                                                     Bytes({0x03, 4})}));
  ASSERT_EQ(result.substr(0, 6), "7902; ");
  const TFormatSettings fs = DefaultFormatSettings();
  EXPECT_EQ(SplitString(result.substr(6), '/')[23],
            LPWFloatToStr(1000023.0, fs) + ";" + LPWFloatToStr(990000.0, fs) + ";1");
}

TEST(DeviceCalibration, LPWAnswerFFDependsOnFeatureBit14) {
  TTestDevice noTable(K::QV_CDC, P::ESP);
  noTable.SetFirmwareVersionNumber(114);
  TQV_ReportDevice rd(noTable);
  ASSERT_TRUE(noTable.ReadLPWData(rd));
  std::string result;
  noTable.Check7902Report(result, Bytes({0xFF}));
  TLPWSettings defaults{};
  ResetLPWSettings(defaults);
  EXPECT_EQ(result, "7902; " + LPWSettingsToStr(defaults));

  TTestDevice retry(K::QV_CDC, P::ESP);
  retry.SetFirmwareVersionNumber(114);
  TQV_ReportDevice rd2(retry);
  retry.SetHardFeature(0x4001);
  ASSERT_TRUE(retry.ReadLPWData(rd2));
  retry.Check7902Report(result, Bytes({0xFF}));
  EXPECT_EQ(result, "");
  EXPECT_EQ(retry.Written(), (std::vector<std::string>{Bytes({0x85, 'E', 'b', 1}), Bytes({0x85, 'E', 'b', 1})}));
}

TEST(DeviceCalibration, OtherAnswersAreShownAsWords) {
  TTestDevice dev(K::QV_CDC, P::ESP);
  std::string result;
  dev.Check7902Report(result, Bytes({0x07, 0, 0, 0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(result, "7902; 07000000 01020304");
  dev.Check7902Report(result, Bytes({0x07, 0, 0, 0}));
  EXPECT_EQ(result.substr(0, 6), "7902; ");
  EXPECT_EQ(SplitString(result.substr(6), '/').size(), 24u);
}

TEST(DeviceCalibration, ReportDeviceGoneEndsTheRead) {
  TTestDevice dev(K::QV_CDC, P::ESP);
  dev.SetFirmwareVersionNumber(114);
  {
    TQV_ReportDevice rd(dev);
    ASSERT_TRUE(dev.ReadLPWData(rd));
  }
  std::string result;
  dev.Check7902Report(result, LPWSlice(1));  // must not reach the freed requester
  EXPECT_EQ(dev.WrittenCount(), 1u);
}

TEST(DeviceCalibration, LPWDataWritesFourBlocks) {
  TLPWSettings table{};
  ResetLPWSettings(table);
  table.Channels[6].A = 2.5;
  table.Channels[6].Enabled = 1;
  const std::string image = LPWSettingsToBytes(table);

  TTestDevice cf(K::QV_CDC, P::Coldfire);
  cf.SetLPWData(table);
  const auto written = cf.Written();
  ASSERT_EQ(written.size(), 4u);
  for (int i = 1; i <= 4; ++i) {
    const std::string& cmd = written[i - 1];
    ASSERT_EQ(cmd.size(), 134u);
    EXPECT_EQ(cmd.substr(0, 6), Bytes({0x85, 0x23}) + IntToBytesBE(0x7E000 + 128 * i));
    EXPECT_EQ(cmd.substr(6), image.substr(128 * (i - 1), 128));
  }

  TTestDevice esp(K::QV_CDC, P::ESP);
  EXPECT_TRUE(esp.SetLPWDataString("1000000;990000;1/5;5;1"));
  ASSERT_EQ(esp.WrittenCount(), 4u);
  EXPECT_EQ(esp.Written()[3].substr(0, 4), Bytes({0x85, 0x25, 0x62, 4}));
  EXPECT_EQ(esp.Written()[3].size(), 132u);
  EXPECT_FALSE(esp.SetLPWDataString("1;2"));
  EXPECT_EQ(esp.WrittenCount(), 4u);

  // A write that fails is the result, with its code; a text that does not parse sent nothing.
  TTestDevice failing(K::QV_CDC, P::ESP);
  failing.FailWrites = true;
  EXPECT_FALSE(failing.SetLPWData(table));  // stops at the first failure
  EXPECT_EQ(failing.WrittenCount(), 0u);
  TQV_CallError error;
  EXPECT_FALSE(failing.SetLPWDataString("1000000;990000;1/5;5;1", &error));
  EXPECT_EQ(error.Code, QV_WriteError);
  EXPECT_FALSE(failing.SetCalibrationDataString("1.5;2", &error));
  EXPECT_EQ(error.Code, QV_WriteError);
  EXPECT_FALSE(failing.SetCalibrationDataString("x", &error));
  EXPECT_EQ(error.Code, QV_No_Err);
}

TEST(DeviceCalibration, HTBCalibrationData) {
  TTestDevice esp(K::QV_CDC, P::ESP);
  esp.SetCalibFactorFloatToInt(1000);
  EXPECT_TRUE(esp.SetCalibrationDataString("1.5;-0,5;2"));
  ASSERT_EQ(esp.WrittenCount(), 1u);
  const std::string cmd = esp.Written()[0];
  ASSERT_EQ(cmd.size(), 4u + 128u);
  EXPECT_EQ(cmd.substr(0, 4), Bytes({0x85, 0x25, 0x62, 0x00}));
  // 1500, -500, 2000, then 21 zeros and the padding.
  EXPECT_EQ(cmd.substr(4, 12), IntToBytesBE(1500) + IntToBytesBE(static_cast<uint32_t>(-500)) + IntToBytesBE(2000));
  EXPECT_EQ(cmd.substr(16), std::string(116, '\0'));

  TTestDevice cf(K::QV_CDC, P::Coldfire);
  cf.SetCalibFactorFloatToInt(10);
  TQV_DoubleValues values = ZeroCalibrationData();
  values[23] = 1.25;
  cf.SetCalibrationData(values);
  ASSERT_EQ(cf.WrittenCount(), 1u);
  EXPECT_EQ(cf.Written()[0].size(), 2u + 4u + 96u);
  EXPECT_EQ(cf.Written()[0].substr(0, 6), Bytes({0x85, 0x23, 0x00, 0x07, 0xE0, 0x00}));
  EXPECT_EQ(cf.Written()[0].substr(98), IntToBytesBE(12));  // 12.5 rounds to the even neighbour

  struct Bad {
    std::string text;
  } bad[] = {{"1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24;25"}, {"1;x;3"}, {"3000000;1"}};
  for (const Bad& b : bad) {
    TTestDevice dev(K::QV_CDC, P::ESP);
    dev.SetCalibFactorFloatToInt(1000);
    EXPECT_FALSE(dev.SetCalibrationDataString(b.text)) << b.text;
    EXPECT_EQ(dev.WrittenCount(), 0u) << b.text;
  }
}

TEST(DeviceCalibration, FlashSerialNumberOfAColdFireInstrument) {
  TTestDevice dev(K::QV_CDC, P::Coldfire);
  dev.ReadFlash();  // firmware unknown: not supported
  EXPECT_EQ(dev.WrittenCount(), 0u);
  dev.SetFirmwareVersionNumber(20);
  dev.ReadFlash();
  ASSERT_EQ(dev.WrittenCount(), 1u);
  EXPECT_EQ(dev.Written()[0], Bytes({0x85, 0x40, 0x00, 0x07, 0xF0, 0x00, 76}));
  dev.ReadFlash();  // nothing yet: waits
  EXPECT_EQ(dev.GetFlashStatus(), 2);
  std::string block(76, '\x11');
  block.replace(48, 4, Bytes({0x00, 0x01, 0x23, 0x45}));
  ASSERT_TRUE(dev.PushTools(block));
  dev.ReadFlash();
  EXPECT_EQ(dev.GetFlashStatus(), 3);
  EXPECT_EQ(dev.GetSerialNumberValue(), 0x12345);
  EXPECT_TRUE(dev.GetSerialNumberKnown());
  EXPECT_EQ(dev.GetFlashData(), block);

  TTestDevice late(K::QV_Remote, P::Coldfire);
  late.SetFirmwareVersionNumber(20);
  late.ReadFlash();
  late.ReadFlash();
  late.Advance(1000);
  late.ReadFlash();  // gave up: the next call asks again
  EXPECT_EQ(late.GetFlashStatus(), 0);
  late.ReadFlash();
  EXPECT_EQ(late.WrittenCount(), 2u);

  TTestDevice esp(K::QV_CDC, P::ESP);
  esp.SetFirmwareVersionNumber(120);
  esp.ReadFlash();
  EXPECT_EQ(esp.WrittenCount(), 0u);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// The login command carries the instrument password: no log line may show more than 8512.
TEST(ReportDeviceLog, LoginPasswordNeverReachesTheLog) {
  const test::TTempDir dir("qv_devlog");
  ASSERT_TRUE(dir.Ok());
  const int main = AddLogger();
  const int stream = AddLogger();
  ASSERT_EQ(stream, main + 1);
  const std::string mainFile = dir.File("main.log"), streamFile = dir.File("stream.log");
  SetLogFileName(main, mainFile, false);
  SetLogFileName(stream, streamFile, false);
  const std::string login = Bytes({0x85, 0x12, 0x53, 0x45, 0x43, 0x52, 0x45, 0x54, 0x39, 0x37});  // "SECRET97"
  {
    // Held on a device whose transport does not log, then written by a command step; once
    // written at once; once failing on each road.
    TTestDevice dev(K::QV_Serial, P::Coldfire, false, main, 3);
    TQV_ReportDevice rd(dev);
    std::string cmd = login;
    rd.SendCommand(cmd);
    std::string text;
    rd.BaseProcessCommand(text);
    dev.SetDirect(true);
    cmd = login;
    rd.SendCommand(cmd);
    dev.FailWrites = true;
    dev.SetDirect(false);
    for (bool record : {false, true}) {
      cmd = login;
      rd.SendCommand(cmd);
      TQV_ReportStruct rec;
      if (record) rd.BaseProcessCommandStruct(rec); else rd.BaseProcessCommand(text);
    }
    dev.FailWrites = false;
    // A serial link that sends the login one byte at a time.
    for (char byte : login) dev.SetLastCommand(std::string(1, byte));
    dev.SetLastCommand(login);
    dev.SetCmdResponse(TQV_CommandKind::readNVS);
    dev.Advance(1000);
    rd.BaseProcessCommand(text);  // "NVS missing, last command=..."
  }
  SetLogFileName(main, "", false);
  SetLogFileName(stream, "", false);
  const std::string all = test::ReadFile(mainFile) + test::ReadFile(streamFile);
  EXPECT_NE(all.find("8512"), std::string::npos) << "the commands were not logged at all";
  EXPECT_EQ(all.find("53454352"), std::string::npos) << all;
  EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
  for (const char* byte : {"53", "45", "43", "52", "54", "39", "37"})
    EXPECT_EQ(all.find(std::string("SetLastCommand ") + byte + "\r\n"), std::string::npos) << byte;
  EXPECT_NE(all.find("SetLastCommand **\r\n"), std::string::npos);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Calibration writes come from the application thread while the fetch thread sends held
// commands: the transport must never see two writes at once.
class TOverlapDevice : public TTestDevice {
 public:
  using TTestDevice::TTestDevice;
  bool DeviceWrite(const std::string& command) override {
    if (FInWrite.exchange(true)) Overlaps++;
    std::this_thread::yield();
    const bool ok = TTestDevice::DeviceWrite(command);
    FInWrite = false;
    return ok;
  }
  std::atomic<int> Overlaps{0};

 private:
  std::atomic<bool> FInWrite{false};
};

TEST(ReportDeviceTurns, ApplicationWritesAreSerialisedWithCommandSteps) {
  TOverlapDevice dev(K::QV_Simul, P::ESP, false);
  dev.SetCalibFactorFloatToInt(1000);
  TByteReportDevice rd(dev);
  rd.UseByteReaders();
  std::atomic<bool> done{false};
  std::thread app([&] {
    for (int i = 0; i < 200; ++i) {
      std::string cmd = Bytes({0x21});
      rd.SendCommand(cmd);
      dev.SetCalibrationData(ZeroCalibrationData());
    }
    done = true;
  });
  std::string report;
  while (!done || rd.CmdListCount() > 0) rd.GetReport(report);
  app.join();
  EXPECT_EQ(dev.Overlaps, 0);
  EXPECT_EQ(dev.WrittenCount(), 400u);
}

}  // namespace
}  // namespace qv
