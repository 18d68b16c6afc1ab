#include "core/CircularBuffer.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/CommonUtils.h"
#include "core/LogUnit.h"
#include "core/PrivateMount.h"
#include "core/SysHelpers.h"
#include "platform/Clock.h"
#include "TestSupport.h"

namespace qv {
namespace {

using test::Bytes;

// Everything the ring holds, read without consuming (bypasses the cleared flag's effect only
// when the flag is not set).
std::string Contents(TCircularBuffer& ring) {
  std::string s;
  ring.PeekAnsiString(s, ring.GetAmount());
  return s;
}

// Moves the read and write index to `offset` so that the next bytes cross the array's end.
void Advance(TCircularBuffer& ring, uint32_t offset) {
  ASSERT_TRUE(ring.WriteString(std::string(offset, 'x')));
  ASSERT_TRUE(ring.Consume(offset));
}

TEST(CircularBuffer, RefusesWhatDoesNotFitAndChangesNothing) {
  TCircularBuffer ring(-1, 8, nullptr, true);
  ASSERT_TRUE(ring.WriteString("123456"));
  EXPECT_FALSE(ring.WriteString("abc"));
  EXPECT_EQ(ring.GetAmount(), 6u);
  EXPECT_TRUE(ring.WriteString("ab"));
  EXPECT_EQ(ring.GetFreeAmount(), 0u);
  EXPECT_FALSE(ring.WriteString("c"));
  EXPECT_EQ(Contents(ring), "123456ab");
  EXPECT_EQ(ring.GetFillLevel().Current, 8u);
}

TEST(CircularBuffer, RejectsSizesThatAreNotAPowerOfTwo) {
  for (uint32_t size : {0u, 3u, 1000u, 1048575u})
    EXPECT_THROW(TCircularBuffer(-1, size, nullptr, false), std::invalid_argument) << size;
}

// Each opening makes its rings and its close frees them; a program that opens and closes
// sources for weeks must get their memory back each time. The allocator keeps a big block freed
// after an earlier one (it raises the size from which it maps memory of its own), and a ring
// taken from its arenas would stay there after the close.
TEST(CircularBuffer, ARingsMemoryGoesBackToTheSystemWhenItGoes) {
  auto held = [] {
    const struct mallinfo2 m = mallinfo2();
    return m.arena + m.hblkhd;
  };
  constexpr uint32_t size = 1u << 20;
  const std::string half(size / 2, 'x');
  for (int round = 0; round < 3; ++round) {
    const size_t before = held();
    {
      TCircularBuffer ring(0, size, nullptr, true);
      for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(ring.WriteString(half));
        ASSERT_TRUE(ring.Consume(size / 2));
      }
    }
    // Small blocks (the locks) may come and go; a ring's megabyte may not stay.
    EXPECT_LT(held(), before + size / 4) << "round " << round;
  }
}

TEST(CircularBuffer, BytesCrossingTheEndComeBackInOrder) {
  TCircularBuffer ring(-1, 16, nullptr, true);
  Advance(ring, 13);
  ASSERT_TRUE(ring.WriteString("ABCDEFGHIJ"));
  std::string s;
  EXPECT_EQ(ring.PeekAnsiString(s, 10), "ABCDEFGHIJ");
  EXPECT_EQ(ring.ReadAnsiString(s, 4), "ABCD");
  uint8_t c = 0;
  ASSERT_TRUE(ring.PeekChar(c));
  EXPECT_EQ(c, 'E');
  uint8_t rest[6];
  ASSERT_TRUE(ring.Read(rest, 6));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rest), 6), "EFGHIJ");
  EXPECT_EQ(ring.GetAmount(), 0u);
}

TEST(CircularBuffer, ReadsOfMoreThanStoredDeliverAndConsumeNothing) {
  TCircularBuffer ring(-1, 16, nullptr, true);
  ASSERT_TRUE(ring.WriteString("abc"));
  std::string s = "old";
  EXPECT_EQ(ring.ReadAnsiString(s, 4), "");
  EXPECT_FALSE(ring.Consume(4));
  uint8_t buf[4];
  EXPECT_FALSE(ring.Read(buf, 4));
  EXPECT_EQ(ring.PeekAnsiString(s, 0), "");
  EXPECT_EQ(ring.GetAmount(), 3u);
}

TEST(CircularBuffer, LongStringReadConsumesExactlyWhatItDelivers) {
  TCircularBuffer ring(-1, 1u << 17, nullptr, true);
  std::string data(70000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(ring.WriteString(data));
  std::string s;
  ring.ReadAnsiString(s, 70000);
  ASSERT_EQ(s.size(), 65535u);
  EXPECT_EQ(s, data.substr(0, 65535));
  EXPECT_EQ(ring.GetAmount(), 70000u - 65535u);
  EXPECT_EQ(ring.ReadAnsiString(s, 70000 - 65535), data.substr(65535));
}

TEST(CircularBuffer, WriteArgumentsOutsideTheDataAreRefused) {
  TCircularBuffer ring(-1, 16, nullptr, true);
  const std::string data = "abcdef";
  EXPECT_FALSE(ring.WriteAnsiString(data, 1, 0));
  EXPECT_FALSE(ring.WriteAnsiString(data, 0, 3));
  EXPECT_FALSE(ring.WriteAnsiString(data, 5, 3));
  EXPECT_FALSE(ring.WriteAnsiIntern(data, 7, 1));
  EXPECT_EQ(ring.GetAmount(), 0u);
  EXPECT_TRUE(ring.WriteAnsiString(data, 3, 2));
  EXPECT_TRUE(ring.WriteAnsiIntern(data, 6, 1));
  EXPECT_EQ(Contents(ring), "cdf");
}

// A frame F inserted into a ring whose contents are given, then an optional write.
struct InsertCase {
  const char* name;
  std::string before;
  bool noEOL;
  std::string write;  // WriteString after the insertion; empty for none
  std::string after;
  std::string pending;
};

TEST(CircularBuffer, InsertPutsTheFrameBehindTheLastCompleteFrame) {
  const std::string F = Bytes({0xA0, 0xA1, 0xBD});
  const InsertCase cases[] = {
      {"empty ring", "", false, "", F, ""},
      {"frame end last", Bytes({0x05, 0xBF}), false, "", Bytes({0x05, 0xBF}) + F, ""},
      {"inside a frame", Bytes({0x05, 0xAA, 0xBF, 0x07}), false, "", Bytes({0x05, 0xAA, 0xBF}) + F + Bytes({0x07}),
       ""},
      {"0xBD ends a frame too", Bytes({0xBD, 0x07, 0x08}), false, "", Bytes({0xBD}) + F + Bytes({0x07, 0x08}), ""},
      {"no frame end: waits", Bytes({0x07, 0x08}), false, "", Bytes({0x07, 0x08}), F},
      {"no frame end: next frame end places it", Bytes({0x07, 0x08}), false, Bytes({0x09, 0xBF, 0x01}),
       Bytes({0x07, 0x08, 0x09, 0xBF}) + F + Bytes({0x01}), ""},
      {"no frame end: a write without one keeps it waiting", Bytes({0x07}), false, Bytes({0x08}),
       Bytes({0x07, 0x08}), F},
      {"no frame end: write ending on the frame end", Bytes({0x07}), false, Bytes({0xBF}), Bytes({0x07, 0xBF}) + F,
       ""},
      {"records, not frames", Bytes({0x05, 0xBF, 0x07}), true, "", Bytes({0x05, 0xBF, 0x07}) + F, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TCircularBuffer ring(-1, 16, nullptr, true);
    Advance(ring, 14);  // every case also crosses the array's end
    if (c.noEOL) ring.SetNoEOL();
    if (!c.before.empty()) {
      ASSERT_TRUE(ring.WriteString(c.before));
    }
    EXPECT_TRUE(ring.InsertAnsiString(F));
    if (!c.write.empty()) {
      EXPECT_TRUE(ring.WriteString(c.write));
    }
    EXPECT_EQ(Contents(ring), c.after);
    EXPECT_EQ(ring.PendingInsert(), c.pending);
    EXPECT_EQ(ring.GetFillLevel().Current, c.after.size());
  }
}

TEST(CircularBuffer, PendingFrameGoesFirstIntoAnEmptyRingAndSurvivesClear) {
  TCircularBuffer ring(-1, 16, nullptr, true);
  const std::string F = Bytes({0xA0, 0xBF});
  ASSERT_TRUE(ring.WriteString(Bytes({0x07})));
  ASSERT_TRUE(ring.InsertAnsiString(F));
  ring.Clear();
  ASSERT_TRUE(ring.TakeBufferCleared());
  EXPECT_EQ(ring.PendingInsert(), F);
  EXPECT_TRUE(ring.WriteString(Bytes({0x01, 0x02})));
  EXPECT_EQ(Contents(ring), F + Bytes({0x01, 0x02}));
  EXPECT_EQ(ring.PendingInsert(), "");
}

TEST(CircularBuffer, InsertionsThatDoNotFitChangeNothing) {
  TCircularBuffer ring(-1, 8, nullptr, true);
  ASSERT_TRUE(ring.WriteString(Bytes({0x05, 0xBF, 0x07, 0x08, 0x09})));
  EXPECT_FALSE(ring.InsertAnsiString(Bytes({0xA0, 0xA1, 0xA2, 0xBD})));
  EXPECT_EQ(Contents(ring), Bytes({0x05, 0xBF, 0x07, 0x08, 0x09}));

  // A waiting frame that, together with the write bringing the frame end, does not fit:
  // neither the data nor the frame is written.
  TCircularBuffer waiting(-1, 8, nullptr, true);
  ASSERT_TRUE(waiting.WriteString(Bytes({0x07, 0x08})));
  ASSERT_TRUE(waiting.InsertAnsiString(Bytes({0xA0, 0xA1, 0xBD})));
  EXPECT_FALSE(waiting.WriteString(Bytes({0x09, 0x0A, 0xBF, 0x01})));
  EXPECT_EQ(Contents(waiting), Bytes({0x07, 0x08}));
  EXPECT_EQ(waiting.PendingInsert(), Bytes({0xA0, 0xA1, 0xBD}));
  // Waiting frames count as stored: they must fit when their write comes.
  EXPECT_FALSE(waiting.InsertAnsiString(Bytes({0xB0, 0xB1, 0xB2, 0xBD})));
  EXPECT_EQ(waiting.PendingInsert(), Bytes({0xA0, 0xA1, 0xBD}));
}

TEST(CircularBuffer, LaterInsertionsQueueBehindWaitingOnes) {
  TCircularBuffer ring(-1, 16, nullptr, true);
  const std::string F1 = Bytes({0xA1, 0xBD}), F2 = Bytes({0xA2, 0xBD});
  ASSERT_TRUE(ring.WriteString(Bytes({0x07})));
  ASSERT_TRUE(ring.InsertAnsiString(F1));  // no frame end yet: waits
  std::string s;
  ASSERT_EQ(ring.ReadAnsiString(s, 1), Bytes({0x07}));
  ASSERT_TRUE(ring.InsertAnsiString(F2));  // the ring is empty now, but F1 waits before it
  ASSERT_TRUE(ring.WriteString(Bytes({0x09})));
  EXPECT_EQ(Contents(ring), F1 + F2 + Bytes({0x09}));
}

TEST(CircularBuffer, ClearedFlagBlocksPeeksUntilTaken) {
  TCircularBuffer ring(-1, 16, nullptr, true);
  ring.Clear();  // nothing stored: nothing thrown away
  EXPECT_FALSE(ring.TakeBufferCleared());

  ASSERT_TRUE(ring.WriteString("abc"));
  ring.Clear();
  EXPECT_EQ(ring.GetAmount(), 0u);
  ASSERT_TRUE(ring.WriteString("new"));
  std::string s;
  uint8_t c = 0;
  EXPECT_FALSE(ring.PeekChar(c));
  EXPECT_EQ(ring.PeekAnsiString(s, 3), "");
  EXPECT_EQ(ring.ReadAnsiString(s, 3), "");
  EXPECT_EQ(ring.GetAmount(), 3u);
  EXPECT_TRUE(ring.TakeBufferCleared());
  EXPECT_FALSE(ring.TakeBufferCleared());
  EXPECT_EQ(ring.ReadAnsiString(s, 3), "new");

  ring.SetReceivedDataIgnored();
  ASSERT_TRUE(ring.WriteString("x"));
  EXPECT_FALSE(ring.PeekChar(c));
  EXPECT_TRUE(ring.TakeBufferCleared());
  EXPECT_TRUE(ring.PeekChar(c));
}

// A reader that peeks, then consumes without holding the ring's lock, must not drop bytes it
// never saw: a writer may clear the ring in between and start the next report.
TEST(CircularBuffer, ConsumeIsRefusedWhenTheRingWasClearedSinceThePeek) {
  struct Case {
    const char* name;
    void (*between)(TCircularBuffer&);
    char next;  // the first byte the ring holds afterwards
  };
  const Case cases[] = {
      {"cleared after an overflow and written again",
       [](TCircularBuffer& r) {
         r.ClearAfterOverflow();
         ASSERT_TRUE(r.WriteString("NEXT"));
       },
       'N'},
      {"received data set to be ignored", [](TCircularBuffer& r) { r.SetReceivedDataIgnored(); }, 'O'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TCircularBuffer ring(-1, 16, nullptr, true);
    ASSERT_TRUE(ring.WriteString("OLDREPORT"));
    std::string s;
    ASSERT_EQ(ring.PeekAnsiString(s, 9), "OLDREPORT");
    c.between(ring);
    const uint32_t stored = ring.GetAmount();
    EXPECT_FALSE(ring.Consume(3));
    EXPECT_EQ(ring.GetAmount(), stored);
    ASSERT_TRUE(ring.TakeBufferCleared());
    // A new peek sees what the ring holds now, and its consume goes through.
    uint8_t first = 0;
    ASSERT_TRUE(ring.PeekChar(first));
    EXPECT_EQ(first, c.next);
    EXPECT_TRUE(ring.Consume(1));
  }
}

TEST(CircularBuffer, LogsWhatItThrowsAway) {
  const std::string dir = test::MakeTempDir();
  ASSERT_FALSE(dir.empty());
  const int logger = AddLogger();
  const std::string name = dir + "/ring.txt";
  SetLogFileName(logger, name, false);
  {
    TCircularBuffer ring(logger, 4096, nullptr, true);
    ring.Clear();
    ASSERT_TRUE(ring.WriteString("ab"));
    ring.Clear();
    uint8_t c;
    std::string s;
    ring.PeekChar(c);
    ring.PeekAnsiString(s, 1);
    ring.SetReceivedDataIgnored();  // already set: no second line
    ring.SetNoEOL();
  }
  SetLogFileName(logger, "", false);
  std::ifstream in(name, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  std::vector<std::string> texts;
  for (std::string line; std::getline(content, line);)
    if (line.size() > 30) texts.push_back(line.substr(30, line.find('\r') - 30));
  std::vector<std::string> ringLines;
  for (const auto& t : texts)
    if (t.rfind("CircularBuffer.", 0) == 0) ringLines.push_back(t);
  EXPECT_EQ(ringLines, (std::vector<std::string>{
                           "CircularBuffer.Create BufferSize=4096=0x00001000",
                           "CircularBuffer.Clear: without set BufferCleared",
                           "CircularBuffer.Clear: set BufferCleared",
                           "CircularBuffer.PeekChar nichts liefern, BufferCleared",
                           "CircularBuffer.PeekAnsiString nichts liefern, BufferCleared",
                           "CircularBuffer.SetNoEOL",
                       }))
      << content.str();
  std::filesystem::remove_all(dir);
}

std::atomic<int64_t> g_clockUs{0};

// Write, peak and overflow times are local date-times read when they happen, also when they
// are asked for later.
TEST(CircularBuffer, StampsTakeTheLocalTimeOfTheEvent) {
  TClockHooks hooks;
  hooks.realtimeUs = [] { return g_clockUs.load(); };
  hooks.localOffsetSeconds = [](int64_t) { return int32_t{3600}; };
  g_clockUs = 1797228428LL * 1000000;  // 2026-12-14 06:07:08 UTC
  SetClockHooks(&hooks);
  TCircularBuffer ring(-1, 8, nullptr, true);
  EXPECT_EQ(ring.LastWriteTime(), 0.0);
  ASSERT_TRUE(ring.WriteString("abc"));
  g_clockUs += 5000000;
  ASSERT_TRUE(ring.WriteString("d"));
  g_clockUs += 5000000;
  ring.ClearAfterOverflow();
  g_clockUs += 5000000;
  const TQV_FillLevel level = ring.GetFillLevel();
  const std::string lastWrite = DateTimeToText(ring.LastWriteTime());
  SetClockHooks(nullptr);
  EXPECT_EQ(lastWrite, "2026-12-14 07:07:13");
  EXPECT_EQ(DateTimeToText(level.LastOverflowTime), "2026-12-14 07:07:18");
  EXPECT_EQ(level.PeakTime, 0.0);  // the overflow restarted the peak

  TQV_FillLevel direct;
  SetClockHooks(&hooks);
  direct.SetLevel(4);
  SetClockHooks(nullptr);
  EXPECT_EQ(DateTimeToText(direct.PeakTime), "2026-12-14 07:07:23");
}

TEST(CircularBuffer, OverflowIsCountedAndTheRingStartsAgain) {
  TCircularBuffer ring(-1, 8, nullptr, true);
  ASSERT_TRUE(ring.WriteString("1234567"));
  ASSERT_FALSE(ring.WriteString("89"));
  EXPECT_EQ(ring.GetFillLevel().Peak, 7u);
  ring.ClearAfterOverflow();
  TQV_FillLevel level = ring.TakeFillLevel();
  EXPECT_EQ(level.OverflowCount, 1);
  EXPECT_EQ(level.Peak, 0u);
  EXPECT_EQ(level.Current, 0u);
  EXPECT_TRUE(level.Changed);
  EXPECT_NE(level.LastOverflowTime, 0.0);
  EXPECT_FALSE(ring.GetFillLevel().Changed);
  EXPECT_TRUE(ring.TakeBufferCleared());
  EXPECT_TRUE(ring.WriteString("89"));
  EXPECT_EQ(Contents(ring), "89");
}

TEST(CircularBuffer, WritesSetTheEventAndEmptyPeeksResetIt) {
  TQV_Event event;
  TCircularBuffer ring(-1, 16, &event, true);
  ASSERT_TRUE(ring.WriteString("ab"));
  std::string s;
  EXPECT_EQ(ring.PeekAnsiString(s, 3), "");  // too few bytes: the reader will wait
  EXPECT_EQ(event.WaitFor(0), wrTimeout);

  ASSERT_TRUE(ring.WriteString("c"));
  ring.Clear();
  EXPECT_EQ(event.WaitFor(0), wrTimeout);

  ring.SetResetEventWhenEmpty(false);
  ASSERT_TRUE(ring.WriteString("d"));
  ring.TakeBufferCleared();
  EXPECT_EQ(ring.PeekAnsiString(s, 2), "");
  ring.Clear();
  EXPECT_EQ(event.WaitFor(0), wrSignaled);
}

// One transport thread writes blocks of varying size, one reader peeks, reads and waits on the
// receive event when the ring runs dry; every byte must arrive once and in order.
TEST(CircularBuffer, ProducerAndConsumerWithEventWaits) {
  constexpr uint32_t kTotal = 400000;
  TQV_Event dataEvent;
  TQV_Event spaceEvent;
  TCircularBuffer ring(-1, 256, &dataEvent, true);
  auto byteAt = [](uint32_t i) { return static_cast<uint8_t>((i * 131u) ^ (i >> 8)); };

  std::thread producer([&] {
    std::string block;
    uint32_t sent = 0;
    for (uint32_t k = 0; sent < kTotal; ++k) {
      const uint32_t n = std::min(1 + (k * 37) % 100, kTotal - sent);
      block.resize(n);
      for (uint32_t i = 0; i < n; ++i) block[i] = static_cast<char>(byteAt(sent + i));
      while (!ring.WriteString(block)) spaceEvent.WaitFor(1000);
      sent += n;
    }
  });

  std::vector<uint8_t> got;
  got.reserve(kTotal);
  std::string s;
  while (got.size() < kTotal) {
    uint8_t c;
    if (!ring.PeekChar(c)) {  // empty: the peek has reset the event under the ring's lock
      dataEvent.WaitFor(1000);
      continue;
    }
    ring.ReadAnsiString(s, ring.GetAmount());
    got.insert(got.end(), s.begin(), s.end());
    spaceEvent.SetEvent();
  }
  producer.join();

  ASSERT_EQ(got.size(), kTotal);
  for (uint32_t i = 0; i < kTotal; ++i) ASSERT_EQ(got[i], byteAt(i)) << "at byte " << i;
  EXPECT_FALSE(ring.TakeBufferCleared());
  EXPECT_LE(ring.GetFillLevel().Peak, 256u);
}

// Two readers share the ring with the writer, one reading whole records, one peeking under the
// ring's lock and consuming: every record must arrive once, whole, and in order per reader.
TEST(CircularBuffer, TwoReadersNeverTearOrRepeatARecord) {
  constexpr uint32_t kRecords = 20000;
  constexpr uint32_t kSize = 16;
  TQV_Event dataEvent;
  TQV_Event spaceEvent;
  TCircularBuffer ring(-1, 64, &dataEvent, true);
  auto record = [](uint32_t seq) {
    std::string r(kSize, '\0');
    for (uint32_t i = 0; i < kSize; ++i) r[i] = static_cast<char>(i < 4 ? seq >> (8 * i) : seq * 7 + i);
    return r;
  };
  std::atomic<uint32_t> received{0};
  std::vector<std::string> got[2];

  std::thread writer([&] {
    for (uint32_t seq = 0; seq < kRecords; ++seq) {
      const std::string r = record(seq);
      while (!ring.WriteString(r)) spaceEvent.WaitFor(50);
    }
  });
  auto reader = [&](int who) {
    std::string r;
    while (received.load() < kRecords) {
      bool ok;
      if (who == 0) {
        ok = !ring.ReadAnsiString(r, kSize).empty();
      } else {
        ring.Lock();
        ok = !ring.PeekAnsiString(r, kSize).empty() && ring.Consume(kSize);
        ring.Unlock();
      }
      if (!ok) {
        dataEvent.WaitFor(50);
        continue;
      }
      got[who].push_back(r);
      ++received;
      spaceEvent.SetEvent();
    }
  };
  std::thread second(reader, 1);
  reader(0);
  second.join();
  writer.join();

  std::vector<bool> seen(kRecords, false);
  for (const auto& list : got) {
    uint32_t last = 0;
    for (size_t k = 0; k < list.size(); ++k) {
      const std::string& r = list[k];
      uint32_t seq = 0;
      for (int i = 0; i < 4; ++i) seq |= static_cast<uint32_t>(static_cast<uint8_t>(r[i])) << (8 * i);
      ASSERT_LT(seq, kRecords);
      ASSERT_EQ(r, record(seq)) << "torn record " << seq;
      ASSERT_FALSE(seen[seq]) << "record " << seq << " twice";
      seen[seq] = true;
      if (k > 0) {
        ASSERT_GT(seq, last);
      }
      last = seq;
    }
  }
  EXPECT_EQ(got[0].size() + got[1].size(), kRecords);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// ----- the writer without the ring's lock ----------------------------------------------------

// Frames of the stress test: data frames A1 <seq: 4 x 7 bits> <len> <len payload bytes> BF and
// inserted frames A2 <number: 4 x 7 bits> BD. No byte but the last of a frame is a frame end.
std::string DataFrame(uint32_t seq, uint32_t len) {
  std::string f = {'\xA1'};
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>((seq >> (7 * i)) & 0x7F));
  f.push_back(static_cast<char>(len));
  for (uint32_t i = 0; i < len; ++i) f.push_back(static_cast<char>((seq + i) & 0x7F));
  f.push_back('\xBF');
  return f;
}

std::string InsertFrame(uint32_t number) {
  std::string f = {'\xA2'};
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>((number >> (7 * i)) & 0x7F));
  f.push_back('\xBD');
  return f;
}

uint32_t Seq7(const std::string& f) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(f[1 + i])) << (7 * i);
  return v;
}

// What the reader got: frames, and a mark wherever it took the cleared flag.
struct TReceived {
  std::vector<std::string> items;  // a frame, or "" for a clear
};

// A writer thread writes data frames in random pieces, clearing the ring between frames now and
// then; another thread inserts numbered frames and clears the ring at random moments; the reader
// takes whole frames, under the ring's lock or by a peek and a separate consume. Nothing may be
// lost, doubled or reordered except what a clear throws away, which the reader learns from the
// cleared flag, and an inserted frame never lands inside a data frame.
TEST(CircularBufferWriter, FramesSurviveRandomPiecesClearsAndInsertions) {
  constexpr uint32_t kMaxFrames = 200000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  TQV_Event dataEvent, spaceEvent;
  TCircularBuffer ring(-1, 256, &dataEvent, true);
  std::atomic<bool> writerDone{false}, sideDone{false};
  std::atomic<uint32_t> lastSeq{0};

  std::thread side([&] {
    uint32_t number = 0;
    uint32_t rnd = 7;
    while (!writerDone.load()) {
      rnd = rnd * 1103515245u + 12345u;
      if ((rnd >> 16) % 16 == 0)
        ring.Clear();
      else if (ring.InsertAnsiString(InsertFrame(number)))
        ++number;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    sideDone = true;
  });
  std::thread writer([&] {
    uint32_t rnd = 1;
    uint32_t seq = 1;
    for (; seq < kMaxFrames && std::chrono::steady_clock::now() < deadline; ++seq) {
      rnd = rnd * 1103515245u + 12345u;
      const std::string f = DataFrame(seq, (rnd >> 16) % 60);
      if ((rnd >> 8) % 64 == 0) ring.ClearAfterOverflow();
      size_t at = 0;
      while (at < f.size()) {
        rnd = rnd * 1103515245u + 12345u;
        const size_t piece = std::min(f.size() - at, size_t{1} + (rnd >> 16) % 24);
        while (!ring.WriteString(std::string_view(f).substr(at, piece))) spaceEvent.WaitFor(20);
        at += piece;
      }
    }
    // The side thread stops before the last frame: it must arrive.
    writerDone = true;
    while (!sideDone.load()) std::this_thread::yield();
    const std::string last = DataFrame(seq, 3);
    lastSeq = seq;  // before the frame: the reader knows it when the frame arrives
    while (!ring.WriteString(last)) spaceEvent.WaitFor(20);
  });

  TReceived got;
  std::string s;
  bool done = false;
  for (uint32_t turn = 0; !done; ++turn) {
    if (ring.TakeBufferCleared()) got.items.emplace_back();
    // Whole frames only: up to the last frame end that is there.
    const bool underLock = turn % 2 == 0;
    if (underLock) ring.Lock();
    ring.PeekAnsiString(s, ring.GetAmount());
    size_t end = s.find_last_of("\xBD\xBF");
    if (end != std::string::npos && ring.Consume(static_cast<uint32_t>(end + 1))) {
      for (size_t from = 0; from <= end;) {
        const size_t to = s.find_first_of("\xBD\xBF", from);
        got.items.push_back(s.substr(from, to + 1 - from));
        from = to + 1;
        // A frame inserted late may still follow the last data frame.
        const uint32_t want = lastSeq.load();
        done = done || (want != 0 && got.items.back() == DataFrame(want, 3));
      }
      spaceEvent.SetEvent();
    } else {
      end = std::string::npos;
    }
    if (underLock) ring.Unlock();
    if (end == std::string::npos && !done) dataEvent.WaitFor(20);
  }
  writer.join();
  side.join();

  // Check: data frames rise by one inside a run without clears; every frame is whole, except
  // the start of a run, where a clear may have cut one.
  uint32_t lastData = 0, lastInsert = 0;
  bool haveInsert = false, runStart = true;
  size_t frames = 0, clears = 0;
  for (const std::string& f : got.items) {
    if (f.empty()) {
      runStart = true;
      ++clears;
      continue;
    }
    const bool data = f[0] == '\xA1' && f.size() >= 7 && f == DataFrame(Seq7(f), static_cast<uint8_t>(f[5]));
    const bool insert = f[0] == '\xA2' && f.size() == 6 && f == InsertFrame(Seq7(f));
    if (!data && !insert) {
      ASSERT_TRUE(runStart) << "torn frame " << StrToHex(f) << " after " << frames << " frames";
      continue;
    }
    ++frames;
    if (insert) {
      ASSERT_TRUE(!haveInsert || Seq7(f) > lastInsert) << "inserted frame " << Seq7(f) << " twice or late";
      lastInsert = Seq7(f);
      haveInsert = true;
      continue;
    }
    const uint32_t seq = Seq7(f);
    if (runStart)
      ASSERT_GT(seq, lastData) << "data frame doubled or reordered";
    else
      ASSERT_EQ(seq, lastData + 1) << "data frame lost without a clear";
    lastData = seq;
    runStart = false;
  }
  EXPECT_EQ(lastData, lastSeq.load());
  EXPECT_GT(frames, 1000u);
  EXPECT_GT(clears, 0u);
  EXPECT_TRUE(haveInsert);
}

// A write published and signalled while the reader is between finding too little and resetting
// the event: the reader must still see it, or it sleeps until its time-out.
TEST(CircularBufferWriter, WriteJustBeforeTheReaderResetsTheEventIsNotMissed) {
  struct TRacingEvent : TQV_Event {
    std::function<void()> BeforeReset;
    void ResetEvent() override {
      if (auto step = std::exchange(BeforeReset, nullptr)) step();
      TQV_Event::ResetEvent();
    }
  } event;
  TCircularBuffer ring(-1, 64, &event, true);
  event.BeforeReset = [&] { ASSERT_TRUE(ring.WriteString("x")); };
  uint8_t c = 0;
  const bool got = ring.Read(&c, 1) || (event.WaitFor(300) == wrSignaled && ring.Read(&c, 1));
  EXPECT_TRUE(got);
  EXPECT_EQ(c, 'x');
}

// Writer and reader hand one byte back and forth, so that nearly every write lands while the
// reader is between finding the ring empty and going to sleep. A wake-up lost there leaves the
// reader asleep until its time-out, which the test counts.
TEST(CircularBufferWriter, EveryWriteWakesAReaderThatFoundTooLittle) {
  constexpr int kRounds = 5000;
  TQV_Event dataEvent, ackEvent;
  TCircularBuffer ring(-1, 64, &dataEvent, true);
  std::atomic<int> timeouts{0};
  std::thread writer([&] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(ring.WriteString(std::string(1, static_cast<char>(i))));
      if (ackEvent.WaitFor(5000) != wrSignaled) ++timeouts;
    }
  });
  uint8_t c = 0;
  for (int i = 0; i < kRounds; ++i) {
    while (!ring.Read(&c, 1))
      if (dataEvent.WaitFor(5000) != wrSignaled) ++timeouts;
    ASSERT_EQ(c, static_cast<uint8_t>(i));
    ackEvent.SetEvent();
  }
  writer.join();
  EXPECT_EQ(timeouts.load(), 0);
}

}  // namespace
}  // namespace qv
