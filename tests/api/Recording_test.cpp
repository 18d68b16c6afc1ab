/*
 * Exercises the report recording: Start opens a named file and empties it, WriteLine appends each
 * line with CR LF, and Stop closes it, after which both Stop and WriteLine report false. Each
 * fixture test gets a fresh temporary directory, which TearDown removes together with any planted
 * FIFO or link. The tests cover the stamped file names, refusal of missing directories, of a file
 * already held by another writer and of anything that is not a regular file, a write that fails on
 * the file size limit, and Start and Stop racing a writing thread.
 */
#include "api/QV_Recording.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/SysHelpers.h"
#include "PlantedFiles.h"
#include "TestSupport.h"

namespace qv {
namespace {

using test::ReadFile;

namespace fs = std::filesystem;

class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = test::MakeTempDir("qv_rec");
    ASSERT_FALSE(FDir.empty());
    // The name has the stamp_run_QV_ReportData.txt form that ReportRecordingFileName builds.
    FFile = FDir + "/20260305_070809_run_QV_ReportData.txt";
  }
  void TearDown() override { fs::remove_all(FDir); }
  std::string FDir;
  std::string FFile;
};

TEST(RecordingFileNames, StampNameAndSuffix) {
  // The 999 milliseconds do not show in the name, which stops at seconds; the two directory forms,
  // with and without a trailing slash, give one slash each.
  TDateTime t = EncodeDateTime(TDateTimeParts{2026, 3, 5, 7, 8, 9, 999});
  EXPECT_EQ(ReportRecordingFileName("/data/out/", t, "run1"), "/data/out/20260305_070809_run1_QV_ReportData.txt");
  EXPECT_EQ(ReportRecordingFileName("/data/out", t, "run1"), "/data/out/20260305_070809_run1_QV_ReportData.txt");
  EXPECT_EQ(BinaryRecordingFileName("/data/out/", t, "x"), "/data/out/20260305_070809_x_QV_BinaryData.bin");
}

TEST_F(RecordingTest, LinesEndWithCrLfAndStopEndsTheFile) {
  TReportRecording rec(-1, "");
  // Before any Start there is nothing to stop or to write to, so both calls report false.
  EXPECT_FALSE(rec.Stop());
  EXPECT_FALSE(rec.WriteLine("not recorded"));
  std::string error;
  ASSERT_TRUE(rec.Start(FFile, error)) << error;
  EXPECT_TRUE(rec.IsRunning());
  EXPECT_EQ(rec.FileName(), FFile);
  EXPECT_TRUE(rec.WriteLine("7015;                  12345"));
  // An empty line still becomes a CR LF, as the expected content shows.
  EXPECT_TRUE(rec.WriteLine(""));
  EXPECT_TRUE(rec.WriteLine("7001VERSION"));
  EXPECT_TRUE(rec.Stop());
  EXPECT_FALSE(rec.Stop());
  EXPECT_FALSE(rec.WriteLine("after stop"));
  EXPECT_EQ(ReadFile(FFile), "7015;                  12345\r\n\r\n7001VERSION\r\n");
}

TEST_F(RecordingTest, RestartWithTheSameNameEmptiesTheFile) {
  // Pre-existing content that Start must throw away.
  std::ofstream(FFile) << "old content\r\n";
  TReportRecording rec(-1, "");
  std::string error;
  ASSERT_TRUE(rec.Start(FFile, error));
  EXPECT_EQ(ReadFile(FFile), "");
  rec.WriteLine("first");
  // A second Start on the same name while running empties the file again, so "first" does not
  // survive.
  ASSERT_TRUE(rec.Start(FFile, error));
  rec.WriteLine("second");
  rec.Stop();
  EXPECT_EQ(ReadFile(FFile), "second\r\n");
}

TEST_F(RecordingTest, StartFailures) {
  TReportRecording rec(-1, "");
  std::string error;
  EXPECT_FALSE(rec.Start(FDir + "/missing-dir/x_QV_ReportData.txt", error));
  // The error text has to name the path that could not be opened, and LastError keeps the same
  // text.
  EXPECT_NE(error.find("missing-dir"), std::string::npos) << error;
  EXPECT_FALSE(rec.IsRunning());
  EXPECT_EQ(rec.LastError(), error);

  // A second writer is shut out and must not empty the file in use.
  TReportRecording first(-1, "");
  ASSERT_TRUE(first.Start(FFile, error));
  first.WriteLine("kept");
  // While first holds the file, rec must fail and leave the content already written alone, as
  // checked after first.Stop().
  EXPECT_FALSE(rec.Start(FFile, error));
  EXPECT_NE(error, "");
  EXPECT_FALSE(rec.IsRunning());
  first.Stop();
  EXPECT_EQ(ReadFile(FFile), "kept\r\n");
}

// A FIFO at the name used to hang the caller in open() (under the API lock: every export of
// every thread stalled); a link made the recording empty the file it points to.
TEST_F(RecordingTest, StartRefusesWhatIsNotARegularFile) {
  for (const test::TPlant plant :
       {test::TPlant::FifoWithoutReader, test::TPlant::FifoWithReader, test::TPlant::LinkToVictim}) {
    SCOPED_TRACE(test::PlantName(plant));
    // Each plant starts from no file at the name, so the previous plant cannot leak in.
    fs::remove(FFile);
    test::TPlantedFile planted(plant, FFile, FDir + "/victim.txt");
    ASSERT_TRUE(planted.Ok());
    TReportRecording rec(-1, "");
    std::string error;
    EXPECT_FALSE(rec.Start(FFile, error));
    // The watchdog fires only if Start sat blocked in open() on the FIFO.
    EXPECT_FALSE(planted.WatchdogFired()) << "Start blocked in open()";
    EXPECT_NE(error.find(test::PlantRefusal(plant)), std::string::npos) << error;
    EXPECT_FALSE(rec.IsRunning());
    EXPECT_FALSE(rec.WriteLine("7000;"));
    EXPECT_EQ(planted.BytesInFifo(), 0);
    if (plant == test::TPlant::LinkToVictim) {
      EXPECT_EQ(ReadFile(FDir + "/victim.txt"), "precious\n");
    }
  }
}

TEST_F(RecordingTest, FailedWriteStopsTheRecording) {
  TReportRecording rec(-1, "");
  std::string error;
  ASSERT_TRUE(rec.Start(FFile, error));
  // The file size limit drops to 8 bytes; SIGXFSZ is ignored so the oversized write fails with an
  // error instead of the signal ending the test process.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The line is 23 characters plus CR LF, 25 bytes, well past 8; limit and handler are put back
  // before any check so a failed expectation cannot leave the process limited.
  bool written = rec.WriteLine("longer than eight bytes");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(written);
  // A failed write also stops the recording, so later lines are refused.
  EXPECT_FALSE(rec.IsRunning());
  EXPECT_NE(rec.LastError().find("failed"), std::string::npos);
  EXPECT_FALSE(rec.WriteLine("more"));
}

TEST_F(RecordingTest, StartAndStopWhileAnotherThreadWrites) {
  TReportRecording rec(-1, "");
  std::string error;
  ASSERT_TRUE(rec.Start(FFile, error));
  // The writer races 50 Stop and Start pairs; lines that land while stopped are refused, and each
  // Start empties the file again.
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) rec.WriteLine("7000;");
  });
  for (int i = 0; i < 50; ++i) {
    rec.Stop();
    rec.Start(FFile, error);
  }
  writer.join();
  rec.Stop();
  std::string content = ReadFile(FFile);
  // Each line is "7000;" plus CR LF, 7 bytes, so a torn or interleaved line would break the size
  // or a chunk comparison.
  EXPECT_EQ(content.size() % 7, 0u);  // whole lines only
  for (size_t i = 0; i < content.size(); i += 7) ASSERT_EQ(content.substr(i, 7), "7000;\r\n");
}

}  // namespace
}  // namespace qv
