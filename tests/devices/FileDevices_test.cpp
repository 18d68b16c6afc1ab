/*
 * Tests replay of recordings from files through the file device and the report device that reads
 * from it. The fixture makes a temporary directory and writes files there. Its devices take their
 * pacing clock from the atomic FTick, so waits are checked by moving that value rather than
 * sleeping. Text recordings come out line by line, with version and device time learned from
 * certain lines. End of file closes the device unless LoopForEver rewinds it. Binary recordings
 * switch the report device to peer-specific readers; tests needing a reader that reports "not
 * supported" are skipped.
 */
#include "devices/QV_FileDevices.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

#include "api/QV_Recording.h"
#include "core/CommonUtils.h"
#include "core/QV_CommonTypes.h"
#include "devices/QV_Report.h"
#include "TestSupport.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class FileReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty result means the directory could not be made, and the assertion stops the test
    // there.
    FDir = test::MakeTempDir("qv_replay");
    ASSERT_FALSE(FDir.empty());
  }
  void TearDown() override { fs::remove_all(FDir); }

  std::string WriteFile(const std::string& name, const std::string& content) {
    std::string path = FDir + "/" + name;
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before any device opens it.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::unique_ptr<TQV_FileDeviceItem> Make(const std::string& path, bool blocking = false, bool loop = false) {
    // The constructor already checks the path: files that cannot be replayed throw
    // std::runtime_error here, as OnlyReadableRegularFilesOpen shows.
    auto dev = std::make_unique<TQV_FileDeviceItem>(-1, 0, nullptr, true, path);
    // Time for the device is read from FTick, so tests advance it by adding to that value.
    dev->SetTickSource([this] { return FTick.load(); });
    dev->SetBlockingIO(blocking);
    dev->SetLoopForEver(loop);
    return dev;
  }
  static void Open(TQV_FileDeviceItem& dev) {
    std::string err;
    // An assertion in a void helper returns only from the helper; the calling test goes on
    // running.
    ASSERT_TRUE(dev.OpenPort(err)) << err;
  }
  // Fetches text reports until one is not empty or an error comes; empty when nothing came.
  static TQV_ErrorCode NextReport(TQV_ReportDevice& rd, std::string& report, int tries = 20) {
    TQV_ErrorCode e = QV_No_Err;
    // Bounded tries keep a device that yields only empty reports from hanging the test; after 20
    // empties the result is QV_No_Err with an empty report.
    for (int i = 0; i < tries; ++i) {
      e = rd.GetReport(report);
      if (e != QV_No_Err || !report.empty()) return e;
    }
    return e;
  }

  std::string FDir;
  std::atomic<uint64_t> FTick{1000};
};

// The expected kind follows from the name's suffix, matched case-sensitively. Each new device gets
// a serial above 0x11000000, one more than the device before.
TEST_F(FileReplayTest, KindByNameAndSerialNumbers) {
  struct Case {
    const char* name;
    TQV_DeviceKind kind;
  } cases[] = {
      {"20260305_070809_run_QV_ReportData.txt", TQV_DeviceKind::QV_TxtFile},
      {"run_QV_RawData.bin", TQV_DeviceKind::QV_RawFile},
      {"20260305_070809_run_QV_BinaryData.bin", TQV_DeviceKind::QV_BinFile},
      {"anything.dat", TQV_DeviceKind::QV_BinFile},
      {"run_qv_reportdata.txt", TQV_DeviceKind::QV_BinFile},  // the match is case-sensitive
  };
  int32_t last = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dev = Make(WriteFile(c.name, "x"));
    EXPECT_EQ(dev->GetDeviceKind(), c.kind);
    EXPECT_EQ(dev->ToString(), "QV_File: Filename=" + FDir + "/" + c.name);
    EXPECT_TRUE(dev->GetDirectWrite());
    int32_t serial = dev->GetSerialNumberValue();
    EXPECT_GT(serial, 0x11000000);
    // Zero marks that no earlier device exists yet for the increment check.
    if (last != 0) {
      EXPECT_EQ(serial, last + 1);
    }
    last = serial;
  }
}

TEST_F(FileReplayTest, OnlyReadableRegularFilesOpen) {
  // A missing file, a directory and a FIFO are each refused when the device is constructed.
  EXPECT_THROW(Make(FDir + "/missing.bin"), std::runtime_error);
  EXPECT_THROW(Make(FDir), std::runtime_error);  // a directory
  std::string fifo = FDir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW(Make(fifo), std::runtime_error);  // and the opening does not wait for a writer

  // A file that a recording is writing is not replayed at the same time.
  std::string path = WriteFile("busy_QV_ReportData.txt", "7000;\r\n");
  // While this recording runs, replaying the same file throws; after Stop, construction succeeds
  // again.
  TReportRecording rec(-1, "");
  std::string error;
  ASSERT_TRUE(rec.Start(path, error));
  EXPECT_THROW(Make(path), std::runtime_error);
  rec.Stop();
  EXPECT_NO_THROW(Make(path));
}

TEST_F(FileReplayTest, TextReplayDeliversLinesThenEndOfFile) {
  // Four lines, one of them empty; each CR LF is removed from the line delivered.
  std::string path = WriteFile("t_QV_ReportData.txt", "7015;                  1000\r\n\r\n7030;hello\r\n7000;\r\n");
  auto dev = Make(path);
  Open(*dev);
  TQV_ReportDevice rd(*dev);
  std::string report;
  EXPECT_EQ(rd.GetReport(report), QV_No_Err);
  EXPECT_EQ(report, "7015;                  1000");
  EXPECT_EQ(rd.GetReport(report), QV_No_Err);  // an empty recorded line is no report
  EXPECT_EQ(report, "");
  EXPECT_EQ(rd.GetReport(report), QV_No_Err);
  EXPECT_EQ(report, "7030;hello");
  EXPECT_EQ(rd.GetReport(report), QV_No_Err);
  EXPECT_EQ(report, "7000;");
  // After the last line, the report carries the end-of-file text and the device is no longer open.
  EXPECT_EQ(rd.GetReport(report), QV_Err_EndOfFile);
  EXPECT_EQ(report, "File " + path + " EOF reached");
  EXPECT_FALSE(dev->GetPortIsOpened());

  // The end is final: the file is closed and a new opening says so.
  std::string err;
  EXPECT_FALSE(dev->OpenPort(err));
  EXPECT_EQ(err, "File " + path + " already closed");
}

TEST_F(FileReplayTest, TextReplayLearnsVersionAndDeviceTimeFromItsLines) {
  // The version line is passed on unchanged while its fields are stored: firmware 62 and the date.
  // The feature value 3 is what the test expects from this line.
  auto dev = Make(WriteFile("v_QV_ReportData.txt",
                            "7001VERSION ZRA: 62 U CF 2024-01-01 User 1\r\n7015;                  1000\r\n"
                            "1000;                          1,5\r\n1000;                          1,6\r\n"));
  Open(*dev);
  TQV_ReportDevice rd(*dev);
  // Before any version line has been read, the firmware version is -1.
  EXPECT_EQ(rd.GetFirmwareVersion(), -1);
  std::string report;
  ASSERT_EQ(NextReport(rd, report), QV_No_Err);
  EXPECT_EQ(report, "7001VERSION ZRA: 62 U CF 2024-01-01 User 1");  // handed on unchanged
  EXPECT_EQ(rd.GetFirmwareVersion(), 62);
  EXPECT_EQ(rd.GetVersionDate(), "2024-01-01");
  EXPECT_EQ(rd.GetFeature(), 0x0003);
  EXPECT_EQ(dev->GetFirmwareVersion(), 62);

  ASSERT_EQ(NextReport(rd, report), QV_No_Err);
  // A 7015 line carrying 1000 seconds sets the device time to 1,000,000 ms.
  EXPECT_EQ(rd.GetDeviceMs(), 1000 * 1000);  // seconds since start, in ms
  ASSERT_EQ(NextReport(rd, report), QV_No_Err);
  ASSERT_EQ(NextReport(rd, report), QV_No_Err);
  // The second measurement line adds IntervalFromIndex(0) to the device time taken from the first.
  EXPECT_EQ(rd.GetDeviceMs(), 1000 * 1000 + IntervalFromIndex(0));  // the second measurement moves on
}

TEST_F(FileReplayTest, LongLinesAreNeverSplit) {
  // Both lines exceed the 255 bytes asked per read, yet each read returns one whole line.
  const std::string a = "7030;" + std::string(995, 'a');   // 1000 bytes
  const std::string b = "7030;" + std::string(4995, 'b');  // several chunks
  auto dev = Make(WriteFile("l_QV_ReportData.txt", a + "\r\n" + b + "\r\n7000;"));
  Open(*dev);
  std::string line;
  dev->DeviceRead(line, 255);
  EXPECT_EQ(line, a);
  dev->DeviceRead(line, 255);
  EXPECT_EQ(line, b);
  dev->DeviceRead(line, 255);
  EXPECT_EQ(line, "7000;");  // the last line needs no CR LF
  dev->DeviceRead(line, 255);
  EXPECT_EQ(line, "");
  // After the last line, a read returns empty and sets QV_Err_EndOfFile.
  EXPECT_EQ(dev->GetLastError(), QV_Err_EndOfFile);
}

TEST_F(FileReplayTest, TimeStampsAreKnownByTheirCode) {
  // The first line carries 7015 in its value and the second carries 7016 in its text. Only the
  // third line, whose code is 7016, marks a time stamp.
  auto dev = Make(WriteFile("s_QV_ReportData.txt",
                            "1234;                  7015\r\n7030;7016 in the text\r\n7016;                  20\r\n"));
  Open(*dev);
  std::string line;
  dev->DeviceRead(line, 255);
  dev->DeviceRead(line, 255);
  EXPECT_FALSE(dev->GetTimestampReceived());
  dev->DeviceRead(line, 255);
  EXPECT_TRUE(dev->GetTimestampReceived());
}

TEST_F(FileReplayTest, LoopForEverStartsAgain) {
  // With loop set, the replay returns to the first line after the last and the device stays open.
  auto dev = Make(WriteFile("loop_QV_ReportData.txt", "7000;a\r\n7000;b\r\n"), false, true);
  Open(*dev);
  TQV_ReportDevice rd(*dev);
  std::string report;
  for (const char* expected : {"7000;a", "7000;b", "7000;a", "7000;b", "7000;a"}) {
    EXPECT_EQ(NextReport(rd, report), QV_No_Err);
    EXPECT_EQ(report, expected);
  }
  EXPECT_TRUE(dev->GetPortIsOpened());
}

TEST_F(FileReplayTest, PacingWithInjectedClock) {
  auto dev = Make(WriteFile("p_QV_ReportData.txt", "7000;a\r\n7000;b\r\n"));
  Open(*dev);
  std::string line;
  // The wait is set at tick 1000; after 50 more, 150 ms remain.
  dev->SetWaitMs(200);
  FTick += 50;
  EXPECT_EQ(dev->GetRemainingWaitMs(), 150u);
  // A non-blocking read before the wait is over returns empty with no error and keeps the line for
  // later.
  dev->DeviceRead(line, 255);  // not blocking: nothing yet, nothing consumed
  EXPECT_EQ(line, "");
  EXPECT_EQ(dev->GetLastError(), QV_No_Err);
  FTick += 150;
  EXPECT_EQ(dev->GetRemainingWaitMs(), 0u);
  dev->DeviceRead(line, 255);
  EXPECT_EQ(line, "7000;a");

  // Blocking reads wait the rest and then deliver.
  auto blocking = Make(WriteFile("q_QV_ReportData.txt", "7000;c\r\n"), true);
  Open(*blocking);
  // A blocking read delivers the line once the wait is over, leaving no wait remaining.
  blocking->SetWaitMs(20);
  blocking->DeviceRead(line, 255);
  EXPECT_EQ(line, "7000;c");
  EXPECT_EQ(blocking->GetRemainingWaitMs(), 0u);
}

TEST_F(FileReplayTest, CloseInterruptsALongPacingWait) {
  auto dev = Make(WriteFile("w_QV_ReportData.txt", "7000;a\r\n"), true);
  Open(*dev);
  // The hour-long wait makes a read that was not interrupted visible as a hung future.
  dev->SetWaitMs(3600 * 1000);
  std::atomic<bool> started{false};
  auto reader = std::async(std::launch::async, [&] {
    started = true;
    std::string line;
    dev->DeviceRead(line, 255);
    return line;
  });
  while (!started) std::this_thread::yield();
  dev->InterruptWait();
  // get() would block for the full hour if the interruption did not end the read.
  EXPECT_EQ(reader.get(), "");  // returned without the hour's wait and without a report
}

TEST_F(FileReplayTest, CommandsToAReplayAreDroppedWithoutLosingReports) {
  auto dev = Make(WriteFile("c_QV_ReportData.txt", "7000;a\r\n7000;b\r\n7000;c\r\n"));
  Open(*dev);
  TQV_ReportDevice rd(*dev);
  std::string report;
  ASSERT_EQ(NextReport(rd, report), QV_No_Err);
  EXPECT_EQ(report, "7000;a");
  // Commands sent to a replay are dropped: the command list ends empty and no recorded line is
  // lost.
  for (std::string cmd : {std::string("\x21", 1), std::string("\x85\x12" "12345678", 10)}) rd.SendCommand(cmd);
  for (const char* expected : {"7000;b", "7000;c"}) {
    EXPECT_EQ(NextReport(rd, report), QV_No_Err);
    EXPECT_EQ(report, expected);
  }
  EXPECT_EQ(rd.CmdListCount(), 0u);
}

TEST_F(FileReplayTest, RecordingReplaysAsTheSameLines) {
  // The name comes from ReportRecordingFileName, so the replay must see it as a text recording, as
  // checked below.
  std::string path = ReportRecordingFileName(FDir, EncodeDateTime(TDateTimeParts{2026, 1, 2, 3, 4, 5, 0}), "rt");
  const std::vector<std::string> lines = {"7001VERSION ZRA: 2.13 CF 2024-01-01", "7015;                  1000",
                                          "1000;" + std::string(26, ' ') + "1,5", "7030;" + std::string(900, 'x')};
  {
    // The recording is closed when rec leaves this block, before the replay opens the file.
    TReportRecording rec(-1, "");
    std::string error;
    ASSERT_TRUE(rec.Start(path, error)) << error;
    for (const auto& l : lines) rec.WriteLine(l);
  }
  auto dev = Make(path);
  ASSERT_EQ(dev->GetDeviceKind(), TQV_DeviceKind::QV_TxtFile);
  Open(*dev);
  TQV_ReportDevice rd(*dev);
  std::string report;
  for (const auto& l : lines) {
    ASSERT_EQ(NextReport(rd, report), QV_No_Err);
    EXPECT_EQ(report, l);
  }
  EXPECT_EQ(NextReport(rd, report), QV_Err_EndOfFile);
}

// ----- binary recordings ----------------------------------------------------------------------

// The instrument readers that a binary replay hands over to come with their own families;
// until they are there, these tests have nothing to drive.
#define SKIP_WITHOUT_READER(e, report)                                                \
  if ((e) == QV_DLL_internalError && (report).find("not supported") != std::string::npos) \
  GTEST_SKIP() << (report)

// Concatenates the byte form of one binary message per text.
std::string EspRecording(const std::vector<std::string>& texts) {
  std::string bytes;
  for (const auto& t : texts) bytes += TQV_BinReport::MakeMessage(t).ToBytes();
  return bytes;
}

TEST_F(FileReplayTest, EspRecordingSwitchesToTheEspReaders) {
  auto dev = Make(WriteFile("esp_QV_BinaryData.bin", EspRecording({"first", "second"})));
  Open(*dev);
  TQV_ReportDevice rd(*dev);
  std::string report;
  TQV_ErrorCode e = NextReport(rd, report);
  // Skips the test when the readers report "not supported" through QV_DLL_internalError.
  SKIP_WITHOUT_READER(e, report);
  ASSERT_EQ(e, QV_No_Err);
  EXPECT_EQ(dev->GetPeerType(), TQV_PeerType::ESP);
  // The text report starts with the bytes 0x70 0x30 and carries the message text.
  EXPECT_EQ(report.substr(0, 2), "\x70\x30");
  EXPECT_NE(report.find("first"), std::string::npos);
  ASSERT_EQ(NextReport(rd, report), QV_No_Err);
  EXPECT_NE(report.find("second"), std::string::npos);
  EXPECT_EQ(NextReport(rd, report), QV_Err_EndOfFile);
}

TEST_F(FileReplayTest, ColdfireUsbRecordingSwitchesToTheUsbReader) {
  const std::string p1("\x70\x30" "one", 5), p2("\x70\x30" "two", 5);
  // "cf.bin" matches no text suffix, so it is replayed as binary data made of two frames.
  auto dev = Make(WriteFile("cf.bin", BuildFrame(p1) + BuildFrame(p2)));
  Open(*dev);
  TQV_ReportDevice rd(*dev);
  std::string report;
  TQV_ErrorCode e = NextReport(rd, report);
  SKIP_WITHOUT_READER(e, report);
  ASSERT_EQ(e, QV_No_Err);
  EXPECT_EQ(dev->GetPeerType(), TQV_PeerType::Coldfire);
  EXPECT_EQ(report, p1);
  ASSERT_EQ(NextReport(rd, report), QV_No_Err);
  EXPECT_EQ(report, p2);
}

TEST_F(FileReplayTest, BinaryLoopForEverRewinds) {
  auto dev = Make(WriteFile("loop.bin", "ABCDEFGH"), false, true);
  Open(*dev);
  std::string data;
  for (const char* expected : {"ABCD", "EFGH", "ABCD", "EFGH", "ABCD"}) {
    // A fetch is started before each read; with looping, the 8 bytes come back as 4 plus 4, over
    // and over, with no error.
    dev->BeginFetch();
    dev->DeviceRead(data, 4);
    EXPECT_EQ(data, expected);
  }
  EXPECT_EQ(dev->GetLastError(), QV_No_Err);

  // Without the option the end is the end.
  auto once = Make(WriteFile("once.bin", "ABCD"));
  Open(*once);
  once->DeviceRead(data, 4);
  // The first read takes all four bytes; the second finds the end, returns empty and closes the
  // device.
  once->DeviceRead(data, 4);
  EXPECT_EQ(data, "");
  EXPECT_EQ(once->GetLastError(), QV_Err_EndOfFile);
  EXPECT_FALSE(once->GetPortIsOpened());
}

TEST_F(FileReplayTest, EspRecordingIsKnownAtOpenSoBothRoadsDeliver) {
  // An ESP recording is recognised at open, so both the text and the record readers are set before
  // any fetch.
  auto esp = Make(WriteFile("e.bin", EspRecording({"x"})));
  Open(*esp);
  EXPECT_EQ(esp->GetPeerType(), TQV_PeerType::ESP);
  TQV_ReportDevice rd(*esp);
  EXPECT_TRUE(rd.TextReader() == &TQV_ReportDevice::ESPGetReport);
  EXPECT_TRUE(rd.RecordReader() == &TQV_ReportDevice::ESPGetReportStruct);

  // Anything else is found out by the first text fetch.
  auto frames = Make(WriteFile("f.bin", BuildFrame(std::string("\x70\x30" "one", 5))));
  Open(*frames);
  EXPECT_EQ(frames->GetPeerType(), TQV_PeerType::unknown);
  TQV_ReportDevice rd2(*frames);
  EXPECT_TRUE(rd2.TextReader() == &TQV_ReportDevice::FileGetBinReport);
}

TEST_F(FileReplayTest, FileThatIsNoRecordingIsReadInBoundedSteps) {
  // 8 MiB of a single byte value, with nothing a reader recognises.
  const size_t size = 8u << 20;
  auto dev = Make(WriteFile("noise.bin", std::string(size, '\x11')));
  Open(*dev);
  // A reader that finds nothing it knows and keeps reading: each fetch ends after the ring's
  // content and one refill budget, and the next fetch goes on where it stopped.
  size_t total = 0;
  int fetches = 0;
  std::string data;
  // The outer loop ends at end of file, and the cap of 1000 keeps a device that never reaches it
  // from looping forever.
  while (dev->GetLastError() == QV_No_Err && fetches < 1000) {
    dev->BeginFetch();
    ++fetches;
    size_t taken = 0;
    // One fetch is read in 128-byte pieces until a read comes back empty.
    for (;;) {
      dev->DeviceRead(data, 128);
      if (data.empty()) break;
      taken += data.size();
    }
    // Each fetch is capped at the ring's size plus one refill budget.
    EXPECT_LE(taken, ReceiveBufferSize + TQV_FileDeviceItem::FetchRefillBudget);
    total += taken;
  }
  // The sum equals the file size, so no bytes fall between fetches.
  EXPECT_EQ(total, size);  // nothing skipped
  EXPECT_EQ(dev->GetLastError(), QV_Err_EndOfFile);
  // The per-fetch cap implies at least size / (ring size + budget) fetches.
  EXPECT_GE(fetches, static_cast<int>(size / (ReceiveBufferSize + TQV_FileDeviceItem::FetchRefillBudget)));
}

}  // namespace
}  // namespace qv
