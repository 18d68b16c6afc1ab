// An "ARCHIVE:" source's device and reader against a real report server that serves hour files
// of its store, over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "StoreTestSupport.h"
#include "TestSupport.h"
#include "core/CircularBuffer.h"
#include "devices/QV_Report.h"
#include "tcp_service/QV_TcpDevice.h"
#include "tcp_service/QV_TcpReceiver.h"
#include "tcp_service/QV_TcpServer.h"
#include "tcp_service/StoreData.h"

namespace qv {
namespace {

TDateTime At(int hour, int minute, int second = 0) { return EncodeDateTime({2026, 12, 14, hour, minute, second, 0}); }

class TcpArchiveSource : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(TTcpServerLimits{}); }
  void StartServer(const TTcpServerLimits& limits) {
    ASSERT_TRUE(dir.Ok());
    server.reset();
    server = std::make_unique<TQV_TcpServer>(-1, limits);
    std::string answer;
    server->SetArchivePath(answer, dir.Path());
    ASSERT_TRUE(answer.empty()) << answer;
    ASSERT_TRUE(server->StartServer(0));
    std::filesystem::create_directories(server->StorePath());
  }
  // An hour file of one record per minute, itemsPerMinute items of itemSize bytes each, the
  // items numbered on from nextId. Returns the ids by record.
  // recordsPerHour: records of equal length in place of one per minute.
  std::vector<std::vector<uint32_t>> WriteHour(int hour, int itemsPerMinute, size_t itemSize, int recordsPerHour = 60) {
    std::vector<std::vector<uint32_t>> ids(recordsPerHour);
    std::string file;
    for (int m = 0; m < recordsPerHour; ++m) {
      TStoreDataRecord r;
      r.StartTime = At(hour, 0) + m / (24.0 * recordsPerHour);
      r.EndTime = At(hour, 0) + (m + 1) / (24.0 * recordsPerHour);
      for (int k = 0; k < itemsPerMinute; ++k) {
        r.Data += test::Item(nextId, itemSize);
        ids[m].push_back(nextId++);
      }
      file += EncodeStoreRecord(r);
    }
    std::ofstream(server->StorePath() + std::string(StoreArchivePrefix) + MakeStoreFileName(At(hour, 0)), std::ios::binary)
        << file;
    return ids;
  }
  std::unique_ptr<TQV_TcpDevice> Open(TDateTime start, TDateTime end) {
    auto dev = TQV_TcpDevice::CreateArchive(-1, 0, nullptr, true, "127.0.0.1", server->BoundPort(), start, end);
    std::string error;
    EXPECT_TRUE(dev->OpenPort(error)) << error;
    return dev;
  }

  test::TTempDir dir{"qv_tcparchive"};
  std::unique_ptr<TQV_TcpServer> server;
  uint32_t nextId = 1;
};

struct TArchiveRead {
  std::vector<uint32_t> Ids;
  int FormatErrors = 0;
  int Overflows = 0;
  TQV_ErrorCode End = QV_No_Err;
  std::string EndText;
};

// Reads items until an error other than a format error ends the archive (60 s at most).
TArchiveRead ReadToTheEnd(TQV_ReportDevice& reports) {
  TArchiveRead out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    const TQV_ErrorCode code = reports.TCPArchiveGetReport(text);
    if (code == QV_Err_BadFormat) {
      ++out.FormatErrors;
    } else if (code == QV_Err_ReceiveBufferOverflow) {
      ++out.Overflows;
    } else if (code != QV_No_Err) {
      out.End = code;
      out.EndText = text;
      return out;
    } else if (!text.empty()) {
      std::vector<uint32_t> ids;
      test::ItemIds(std::string(1, static_cast<char>(text.size())) + text, ids);
      out.Ids.insert(out.Ids.end(), ids.begin(), ids.end());
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return out;
}

TEST_F(TcpArchiveSource, ASlowApplicationGetsEveryItemOnceAcrossAGapUpToTheEndTime) {
  // Hour 10 holds more than the receive ring; hour 11 has no file; the end lies inside hour 12.
  const auto hour10 = WriteHour(10, 100, 200);
  const auto hour12 = WriteHour(12, 3, 40);
  std::vector<uint32_t> expected;
  for (const auto& minute : hour10) expected.insert(expected.end(), minute.begin(), minute.end());
  for (int m = 0; m <= 30; ++m) expected.insert(expected.end(), hour12[m].begin(), hour12[m].end());

  auto dev = Open(At(10, 0), At(12, 30, 30));
  TQV_ReportDevice reports(*dev);
  // The device's poll asks for the first hour once the data connection stands; then the
  // application does not read until the ring is nearly full.
  const uint32_t size = dev->ReceiveBuffer().BufferSize();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (dev->GetBufferAmount() + 20 * 1024 < size && std::chrono::steady_clock::now() < deadline) {
    if (dev->GetBufferAmount() == 0) {
      ASSERT_FALSE(dev->CheckDeviceClosed());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GE(dev->GetBufferAmount() + 20 * 1024, size);

  const TArchiveRead got = ReadToTheEnd(reports);
  EXPECT_EQ(got.Overflows, 0);
  EXPECT_EQ(got.FormatErrors, 0);
  EXPECT_FALSE(dev->ReceiveBuffer().TakeBufferCleared());
  EXPECT_TRUE(got.Ids == expected) << got.Ids.size() << " of " << expected.size();
  EXPECT_EQ(got.End, QV_Err_EndOfFile);
  EXPECT_EQ(got.EndText, "End of archive data");
  EXPECT_FALSE(dev->GetPortIsOpened());
}

TEST_F(TcpArchiveSource, WithoutEndTimeOneHourIsReadAndTheArchiveEnds) {
  const auto hour10 = WriteHour(10, 2, 20);
  WriteHour(11, 2, 20);
  std::vector<uint32_t> expected;
  // Records that end at or after the start.
  for (int m = 30; m < 60; ++m) expected.insert(expected.end(), hour10[m].begin(), hour10[m].end());
  auto dev = Open(At(10, 30, 30), 0);
  TQV_ReportDevice reports(*dev);
  const TArchiveRead got = ReadToTheEnd(reports);
  EXPECT_TRUE(got.Ids == expected) << got.Ids.size() << " of " << expected.size();
  EXPECT_EQ(got.End, QV_Err_EndOfFile);
  EXPECT_EQ(got.FormatErrors + got.Overflows, 0);
}

TEST_F(TcpArchiveSource, ATrailingGapEndsTheArchiveOnlyAfterTheLastHourHasArrived) {
  // The end lies in the running hour, which has no file yet: that hour's "no archive data"
  // comes while the hour before is still on its way from the server's sender, through both
  // socket buffers and the ring. The hour (4.5 MB) outgrows all of them: the ring holds 1 MB,
  // the sender holds one record, and loopback's short round trip keeps the socket buffers small.
  const auto hour10 = WriteHour(10, 300, 250);
  std::vector<uint32_t> expected;
  for (const auto& minute : hour10) expected.insert(expected.end(), minute.begin(), minute.end());
  auto dev = Open(At(10, 0), At(11, 20));
  TQV_ReportDevice reports(*dev);
  const TArchiveRead got = ReadToTheEnd(reports);
  EXPECT_EQ(got.Overflows + got.FormatErrors, 0);
  EXPECT_TRUE(got.Ids == expected) << got.Ids.size() << " of " << expected.size();
  EXPECT_EQ(got.End, QV_Err_EndOfFile);
  EXPECT_EQ(got.EndText, "End of archive data");
}

// More hours than the server lets one client have waiting (4, as by default): the receiver asks
// for an hour only once the one before is through, so it never meets the cap, and every item
// arrives once and in order before the end.
TEST_F(TcpArchiveSource, AnArchiveLongerThanTheServersHourCapArrivesWholeThenEnds) {
  TTcpServerLimits limits;
  limits.ArchiveHoursQueued = 4;
  StartServer(limits);
  // Many short records make the sender slower than the receiver's requests could be.
  constexpr int Hours = 12;
  std::vector<uint32_t> expected;
  for (int h = 0; h < Hours; ++h)
    for (const auto& record : WriteHour(h, 1, 20, 3600)) expected.insert(expected.end(), record.begin(), record.end());
  auto dev = Open(At(0, 0), At(Hours, 0));
  TQV_ReportDevice reports(*dev);
  const TArchiveRead got = ReadToTheEnd(reports);
  EXPECT_EQ(got.Overflows + got.FormatErrors, 0);
  EXPECT_TRUE(got.Ids == expected) << got.Ids.size() << " of " << expected.size();
  EXPECT_EQ(got.End, QV_Err_EndOfFile);
  EXPECT_EQ(got.EndText, "End of archive data");
}

// A GETDATA the server keeps refusing (here: no hour may wait at all) is asked again a few times;
// then the application gets the refusal once and the source closes, never an open archive
// that never ends.
TEST_F(TcpArchiveSource, AGetDataThatKeepsFailingEndsTheArchiveWithItsError) {
  TTcpServerLimits limits;
  limits.ArchiveHoursQueued = 0;
  StartServer(limits);
  WriteHour(10, 2, 20);
  auto dev = TQV_TcpDevice::CreateArchive(-1, 0, nullptr, true, "127.0.0.1", server->BoundPort(), At(10, 0), At(12, 0));
  TTcpReceiverLimits receiverLimits;
  receiverLimits.GetDataRetryPauseMs = 50;
  dev->SetReceiverLimits(receiverLimits);
  std::string error;
  ASSERT_TRUE(dev->OpenPort(error)) << error;
  TQV_ReportDevice reports(*dev);
  const TArchiveRead got = ReadToTheEnd(reports);
  EXPECT_TRUE(got.Ids.empty());
  EXPECT_EQ(got.End, QV_Err_RequestDenied) << got.EndText;
  EXPECT_NE(got.EndText.find("failed: ERR sending archive data failed: too many hours queued (0)"), std::string::npos)
      << got.EndText;
  EXPECT_FALSE(dev->GetPortIsOpened());
  EXPECT_EQ(server->ClientCount(), 0u);
}

// The application closes an archive source while the ring is full and the server's sender waits
// for the receiver to read: DISCONN goes out while the data connection still stands, so the
// server stops the client as asked (not as a receiver gone away) and answers "OK".
TEST_F(TcpArchiveSource, ClosingWithAFullRingDisconnectsBeforeTheDataConnectionGoes) {
  TTcpServerLimits limits;
  limits.StopFlushMs = 50;  // the stopped sender is cut off soon: the receiver reads no more
  StartServer(limits);
  WriteHour(10, 300, 250);  // 4.5 MB: more than the ring and the socket buffers
  constexpr int Rounds = 12;
  int failed = 0;
  for (int round = 0; round < Rounds; ++round) {
    auto dev = Open(At(10, 0), At(10, 59));
    const uint32_t size = dev->ReceiveBuffer().BufferSize();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (dev->GetBufferAmount() + 20 * 1024 < size && std::chrono::steady_clock::now() < deadline) {
      if (dev->GetBufferAmount() == 0) {
        ASSERT_FALSE(dev->CheckDeviceClosed());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GE(dev->GetBufferAmount() + 20 * 1024, size) << round;
    // The receiver waits for room now, in the middle of the hour.
    EXPECT_TRUE(dev->ClosePort());
    if (dev->Receiver().ErrorCode() != QV_No_Err) {
      ++failed;
      ADD_FAILURE() << "round " << round << ": " << dev->Receiver().ErrorText();
    }
  }
  EXPECT_EQ(failed, 0) << "of " << Rounds;
  EXPECT_EQ(server->DroppedClients(), 0u);
  EXPECT_EQ(server->ClientCount(), 0u);
}

}  // namespace
}  // namespace qv
