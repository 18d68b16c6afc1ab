// An "ARCHIVE:" source's device and reader against a real report server that serves hour files
// of its store, over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "StoreTestSupport.h"
#include "TestSupport.h"
#include "rigs/RigSockets.h"
#include "rigs/TcpReceiverRig.h"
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
  // Inserts bytes into the hour file in front of record `record` (records of WriteHour's size).
  void InsertIntoHour(int hour, int record, size_t recordBytes, const std::string& bytes) {
    const std::string name = server->StorePath() + std::string(StoreArchivePrefix) + MakeStoreFileName(At(hour, 0));
    std::string file = test::ReadFile(name);
    file.insert(static_cast<size_t>(record) * recordBytes, bytes);
    std::ofstream(name, std::ios::binary | std::ios::trunc) << file;
  }
  std::unique_ptr<TQV_TcpDevice> Open(TDateTime start, TDateTime end, const TTcpReceiverLimits* limits = nullptr) {
    auto dev = TQV_TcpDevice::CreateArchive(-1, 0, nullptr, true, "127.0.0.1", server->BoundPort(), start, end);
    if (limits) dev->SetReceiverLimits(*limits);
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
// beforeFetch runs before every fetch (an application that stops fetching for a while). With
// interruptions, the notices of an interruption are counted there and the read goes on.
TArchiveRead ReadToTheEnd(TQV_ReportDevice& reports, const std::function<void()>& beforeFetch = {},
                          std::atomic<int>* interruptions = nullptr) {
  TArchiveRead out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    if (beforeFetch) beforeFetch();
    const TQV_ErrorCode code = reports.TCPArchiveGetReport(text);
    if (code == QV_Err_BadFormat) {
      ++out.FormatErrors;
    } else if (code == QV_Err_ReceiveBufferOverflow) {
      ++out.Overflows;
    } else if (code == QV_Err_DataTransferInterrupted && interruptions) {
      ++*interruptions;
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

std::vector<uint32_t> Ids(const std::vector<std::vector<uint32_t>>& records, size_t from = 0, size_t to = SIZE_MAX) {
  std::vector<uint32_t> ids;
  for (size_t r = from; r < std::min(to, records.size()); ++r) ids.insert(ids.end(), records[r].begin(), records[r].end());
  return ids;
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
  // The fetch that handed the error on sends DISCONN without waiting for its answer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server->ClientCount() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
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

// The server answers "OK" once the last hour is in its socket; the reader's data thread hands
// that hour's first block on late (a busy machine). The end waits for that block, whatever the
// quiet time, and comes after the hour's items.
TEST_F(TcpArchiveSource, TheEndWaitsForTheLastHoursBlocksWhenTheDataThreadIsLate) {
  const auto hour10 = WriteHour(10, 2, 20);
  const auto hour11 = WriteHour(11, 1, 20, 5);
  std::vector<uint32_t> expected = Ids(hour10);
  for (uint32_t id : Ids(hour11)) expected.push_back(id);
  constexpr uint32_t QuietMs = 50;
  std::atomic<bool> delayed{false};
  TTcpReceiverLimits limits;
  limits.ArchiveEndQuietMs = QuietMs;
  limits.ArchiveBlockHook = [&delayed](TDateTime blockStart) {
    if (blockStart >= At(11, 0) && !delayed.exchange(true)) std::this_thread::sleep_for(std::chrono::milliseconds(20 * QuietMs));
  };
  auto dev = Open(At(10, 0), At(12, 0), &limits);
  TQV_ReportDevice reports(*dev);
  const TArchiveRead got = ReadToTheEnd(reports);
  EXPECT_TRUE(delayed.load());
  EXPECT_TRUE(got.Ids == expected) << got.Ids.size() << " of " << expected.size();
  EXPECT_EQ(got.End, QV_Err_EndOfFile) << got.EndText;
  EXPECT_EQ(got.EndText, "End of archive data");
}

// The server's sender is slow to begin an hour (its first read of the file: a slow disk) while
// the application does not fetch, so that nothing arrives for longer than the receiver's answer
// time-out: asked again meanwhile, the hour came twice; stalled past every retry, the archive
// ended with "GET-Request timed out". The receiver waits while the server still knows it, and the
// server never sends one hour twice to one client.
TEST_F(TcpArchiveSource, AnHourTheServerIsSlowToBeginArrivesOnceWhileTheApplicationDoesNotFetch) {
  constexpr uint32_t AnswerMs = 500;
  const struct {
    const char* name;
    uint32_t stallMs;
  } cases[] = {{"longer than one wait for the answer", 2 * AnswerMs}, {"longer than every retry", 7 * AnswerMs}};
  std::atomic<int> stall{0};  // 0 not yet, 1 the sender is in the hour's read, 2 done
  std::atomic<uint32_t> stallMs{0};
  std::string slowFile;
  TTcpServerLimits serverLimits;
  serverLimits.HourReadHook = [&](const std::string& file) {
    if (file != slowFile) return;
    int before = 0;
    if (!stall.compare_exchange_strong(before, 1)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(stallMs.load()));
    stall = 2;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer(serverLimits);
    stall = 0;
    stallMs = c.stallMs;
    slowFile = server->StorePath() + std::string(StoreArchivePrefix) + MakeStoreFileName(At(11, 0));
    nextId = 1;
    std::vector<uint32_t> expected;
    for (int h = 10; h <= 12; ++h)
      for (uint32_t id : Ids(WriteHour(h, 1, 20))) expected.push_back(id);
    TTcpReceiverLimits limits;
    limits.AnswerTimeoutMs = AnswerMs;
    limits.GetDataRetryPauseMs = 50;
    limits.ArchiveEndQuietMs = 200;
    auto dev = Open(At(10, 0), At(13, 0), &limits);
    TQV_ReportDevice reports(*dev);
    const TArchiveRead got = ReadToTheEnd(reports, [&] {
      while (stall.load() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    EXPECT_EQ(stall.load(), 2);
    EXPECT_TRUE(got.Ids == expected) << got.Ids.size() << " of " << expected.size();
    EXPECT_EQ(got.End, QV_Err_EndOfFile) << got.EndText;
  }
  server.reset();  // its sender's hook uses this test's variables
}

// A server's sender that stops before it reads the gated hour, as on a slow disk, until the
// test opens the gate: the hour holds its archive place meanwhile.
struct THourGate {
  std::mutex Lock;
  std::condition_variable Changed;
  std::string File;  // under Lock
  bool Open = false;  // under Lock
  int Waiting = 0;    // under Lock: senders at the gate
  std::function<void(const std::string&)> Hook() {
    return [this](const std::string& file) {
      std::unique_lock<std::mutex> g(Lock);
      if (file != File) return;
      ++Waiting;
      Changed.notify_all();
      Changed.wait_for(g, std::chrono::seconds(60), [this] { return Open; });
      --Waiting;
    };
  }
  void Gate(std::string file) {
    std::lock_guard<std::mutex> g(Lock);
    File = std::move(file);
  }
  bool WaitFor(int senders) {
    std::unique_lock<std::mutex> g(Lock);
    return Changed.wait_for(g, std::chrono::seconds(30), [&] { return Waiting >= senders; });
  }
  void Release() {
    std::lock_guard<std::mutex> g(Lock);
    Open = true;
    Changed.notify_all();
  }
};

// One application with more ARCHIVE sources on one server than the server lets one address
// have hours waiting: the sources beyond that share are refused as by a busy server, report the
// interruption, ask again after a pause, and every source gets its whole hour later. Meanwhile
// another host still finds room and is served, and the waiting sources do not flood the
// server's request connections.
TEST_F(TcpArchiveSource, SourcesBeyondTheirHostsShareGetTheirHourLaterWhileOtherHostsAreServed) {
  constexpr int Sources = 5;
  constexpr size_t Share = 2;
  THourGate gate;
  TTcpServerLimits limits;
  limits.ArchiveRequestsQueued = 2 * Share;
  limits.ArchiveRequestsPerPeer = Share;
  limits.HourReadHook = gate.Hook();
  StartServer(limits);
  const std::vector<uint32_t> expected = Ids(WriteHour(10, 2, 20));
  WriteHour(13, 1, 20);
  const std::string otherHour =
      test::ReadFile(server->StorePath() + std::string(StoreArchivePrefix) + MakeStoreFileName(At(13, 0)));
  gate.Gate(server->StorePath() + std::string(StoreArchivePrefix) + MakeStoreFileName(At(10, 0)));
  TTcpReceiverLimits receiverLimits;
  receiverLimits.GetDataBusyPauseMs = 50;
  receiverLimits.GetDataBusyPauseMaxMs = 200;
  struct TRun {
    TArchiveRead Got;
    std::atomic<int> Notices{0};
    std::atomic<bool> Ended{false};
  };
  std::vector<std::unique_ptr<TRun>> runs;
  std::vector<std::thread> threads;
  const uint64_t requestsBefore = server->RequestsRead();
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < Sources; ++i) {
    runs.push_back(std::make_unique<TRun>());
    threads.emplace_back([&, run = runs.back().get()] {
      auto dev = Open(At(10, 0), At(11, 0), &receiverLimits);
      TQV_ReportDevice reports(*dev);
      run->Got = ReadToTheEnd(reports, {}, &run->Notices);
      run->Ended = true;
    });
  }
  const auto held = [&] {
    int n = 0;
    for (const auto& r : runs) n += r->Notices.load() > 0 || r->Ended.load();
    return n;
  };
  // The share's hours wait at the gate; every other source has been refused.
  EXPECT_TRUE(gate.WaitFor(static_cast<int>(Share)));
  bool refused = false;
  for (int i = 0; i < 30000 && !refused; ++i) {
    refused = held() >= Sources - static_cast<int>(Share);
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(refused) << held();
  {
    rig::TRigDataListener other("127.0.0.2");
    rig::TRigStream stream;
    EXPECT_EQ(rig::RigRequest(server->BoundPort(), "ARCHIVE " + other.Address() + " 20261214_130000", other.Ip()), "OK");
    EXPECT_TRUE(other.AcceptAuthenticated(stream, std::string(TcpAuthLine)));
    EXPECT_EQ(rig::RigRequest(server->BoundPort(), "GETDATA " + other.Address() + " 20261214_130000", other.Ip()),
              "OK");
    std::string got;
    EXPECT_TRUE(stream.ReadBytes(otherHour.size(), got));
    EXPECT_TRUE(got == otherHour);
    EXPECT_EQ(rig::RigRequest(server->BoundPort(), "DISCONN " + other.Address(), other.Ip()), "OK");
  }
  // Each waiting source asks at most once per shortest pause (a busy machine asks less often);
  // the rest are the other host's requests and the sources' opening ones.
  const double elapsedMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  const double bound = (Sources - Share) * (elapsedMs / receiverLimits.GetDataBusyPauseMs + 2) + 3 + 4 * Sources;
  EXPECT_LE(static_cast<double>(server->RequestsRead() - requestsBefore), bound);
  gate.Release();
  for (auto& t : threads) t.join();
  int noticed = 0;
  for (const auto& r : runs) {
    EXPECT_TRUE(r->Got.Ids == expected) << r->Got.Ids.size() << " of " << expected.size() << ", " << r->Got.EndText
                                        << " first " << (r->Got.Ids.empty() ? 0 : r->Got.Ids.front()) << " last "
                                        << (r->Got.Ids.empty() ? 0 : r->Got.Ids.back());
    EXPECT_EQ(r->Got.End, QV_Err_EndOfFile) << r->Got.EndText;
    noticed += r->Notices.load() > 0;
  }
  EXPECT_GE(noticed, Sources - static_cast<int>(Share));
  server.reset();  // its senders' hook uses the gate
}

// A source that waits for a busy server's place is closed during its (here very long) pause:
// the close ends the pause at once and the server forgets the source; the source that holds
// the place is served as before.
TEST_F(TcpArchiveSource, ClosingASourceThatWaitsForABusyServerEndsItsPauseAtOnce) {
  THourGate gate;
  TTcpServerLimits limits;
  limits.ArchiveRequestsQueued = 2;
  limits.ArchiveRequestsPerPeer = 1;
  limits.HourReadHook = gate.Hook();
  StartServer(limits);
  const std::vector<uint32_t> expected = Ids(WriteHour(10, 2, 20));
  gate.Gate(server->StorePath() + std::string(StoreArchivePrefix) + MakeStoreFileName(At(10, 0)));
  TArchiveRead first;
  std::thread holder([&] {
    auto dev = Open(At(10, 0), At(11, 0));
    TQV_ReportDevice reports(*dev);
    first = ReadToTheEnd(reports);
  });
  if (!gate.WaitFor(1)) {
    ADD_FAILURE() << "no hour reached the gate";
    gate.Release();
    holder.join();
    return;
  }
  TTcpReceiverLimits receiverLimits;
  receiverLimits.GetDataBusyPauseMs = 600000;
  receiverLimits.GetDataBusyPauseMaxMs = 600000;
  {
    auto dev = Open(At(10, 0), At(11, 0), &receiverLimits);
    TQV_ReportDevice reports(*dev);
    std::string text;
    TQV_ErrorCode code = QV_No_Err;
    for (int i = 0; i < 20000 && code == QV_No_Err; ++i) {
      code = reports.TCPArchiveGetReport(text);
      if (code == QV_No_Err) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(code, QV_Err_DataTransferInterrupted) << text;
    EXPECT_TRUE(text.starts_with("TcpReceiver data transfer interrupted (1)")) << text;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(dev->ClosePort());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));  // the pause is ten minutes
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server->ClientCount() != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(server->ClientCount(), 1u);
  gate.Release();
  holder.join();
  EXPECT_TRUE(first.Ids == expected) << first.Ids.size() << " of " << expected.size();
  EXPECT_EQ(first.End, QV_Err_EndOfFile) << first.EndText;
  server.reset();
}

// A damaged hour file. A record whose length cannot be makes the hour one that cannot be read
// whole: the server answers it with its error and sends nothing of it, and the archive ends
// with that error after the hours before. A valid-looking record dated long after the end
// changes nothing of which hours are asked.
TEST_F(TcpArchiveSource, ADamagedHourFileEndsTheArchiveWithItsErrorOrChangesNothing) {
  constexpr size_t RecordBytes = StoreRecordHeaderSize + 2 * 20;
  const struct {
    const char* name;
    int hour, record;
    bool impossibleLength;
  } cases[] = {{"impossible record length", 11, 30, true}, {"a record dated 2099", 10, 30, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer(TTcpServerLimits{});
    nextId = 1;
    std::vector<std::vector<std::vector<uint32_t>>> hours;
    for (int h = 10; h <= 12; ++h) hours.push_back(WriteHour(h, 2, 20));
    std::string bytes;
    std::vector<uint32_t> expected;
    if (c.impossibleLength) {
      uint8_t header[StoreRecordHeaderSize];
      EncodeArchiveBlockHeader(header, At(c.hour, 30), At(c.hour, 31), 1 << 30);
      bytes.assign(reinterpret_cast<const char*>(header), sizeof header);
      bytes += std::string(40, '\x55');
      expected = Ids(hours[0]);
    } else {
      TStoreDataRecord r;
      r.StartTime = EncodeDateTime({2099, 1, 1, 0, 0, 0, 0});
      r.EndTime = r.StartTime + 1.0 / 1440;
      r.Data = test::Item(900000, 20) + test::Item(900001, 20);
      bytes = EncodeStoreRecord(r);
      for (const auto& h : hours)
        for (uint32_t id : Ids(h)) expected.push_back(id);
    }
    InsertIntoHour(c.hour, c.record, RecordBytes, bytes);
    TTcpReceiverLimits limits;
    limits.GetDataRetryPauseMs = 50;
    limits.ArchiveEndQuietMs = 200;
    auto dev = Open(At(10, 0), At(13, 0), &limits);
    TQV_ReportDevice reports(*dev);
    const TArchiveRead got = ReadToTheEnd(reports);
    EXPECT_TRUE(got.Ids == expected) << got.Ids.size() << " of " << expected.size();
    if (c.impossibleLength) {
      EXPECT_EQ(got.End, QV_Err_RequestDenied) << got.EndText;
      // The file is named by its name inside the store: the server's paths are its own.
      EXPECT_NE(got.EndText.find("failed: ERR sending archive data failed: record cut short at offset " +
                                 std::to_string(c.record * RecordBytes) + " of " + std::string(StoreArchivePrefix) +
                                 MakeStoreFileName(At(c.hour, 0))),
                std::string::npos)
          << got.EndText;
      EXPECT_EQ(got.EndText.find(server->StorePath()), std::string::npos) << got.EndText;
    } else {
      EXPECT_EQ(got.End, QV_Err_EndOfFile) << got.EndText;
    }
    EXPECT_FALSE(dev->GetPortIsOpened());
  }
}

}  // namespace
}  // namespace qv
