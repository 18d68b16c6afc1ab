// Two instances of the library in one process, as two programs would use them: the first
// serves its simulator's reports with its TCP report server, the second reads them through a
// "TCP:" source and a TCP log client.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ApiClient.h"
#include "TestSupport.h"
#include "rigs/RigSockets.h"
#include "rigs/TcpReceiverRig.h"
#include "tcp_service/StoreData.h"
#include "tcp_service/TcpProtocol.h"

namespace {

std::string LibraryPath(const char* name) { return std::string(QV_BINARY_DIR) + "/lib/" + name; }

struct TcpInstance {
  explicit TcpInstance(const char* name) : api(LibraryPath(name)) {
    start = api.Get<int32_t (*)(int32_t, uint16_t*)>("Multi_StartTcpServer");
    stop = api.Get<int32_t (*)(int32_t)>("Multi_StopTcpServer");
    callback = api.Get<int32_t (*)(int32_t, int32_t (*)(void*, const char*, char*), void*)>("Multi_SetTcpAppDataCallback");
    setupArchive = api.Get<int32_t (*)(int32_t, char*)>("Multi_SetupArchive");
    reportLog = api.Get<void (*)(int32_t, const char*, int32_t)>("Multi_TcpReportLog");
    openLog = api.Get<int32_t (*)(int32_t, char*, const char*)>("Multi_OpenTcpLog");
    openLogTime = api.Get<int32_t (*)(int32_t, char*, const char*, const char*)>("Multi_OpenTcpLogTime");
    openLogType = api.Get<int32_t (*)(int32_t, char*, int32_t, const char*)>("Multi_OpenTcpLogType");
    openLogTypeZra = api.Get<int32_t (*)(int32_t, char*, int32_t, const char*, const char*)>("Multi_OpenTcpLogTypeZra");
    closeLog = api.Get<void (*)(int32_t)>("Multi_CloseTcpLog");
    getLog = api.Get<int32_t (*)(int32_t, char*)>("Multi_GetTcpLog");
    appData = api.Get<int32_t (*)(int32_t, char*)>("Multi_TcpAppData");
    serialNumber = api.Get<int32_t (*)(int32_t)>("Multi_GetSerialNumber");
    sendCommand = api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand");
  }
  // A server of a simulator source, its store in a scratch directory.
  uint16_t Serve(int32_t& id) {
    id = api.CreateMultiSource();
    char path[1024] = {};
    scratch.Path().copy(path, sizeof path - 1);
    EXPECT_EQ(setupArchive(id, path), 1);
    uint16_t port = 0;
    EXPECT_EQ(start(id, &port), 1);
    std::string text;
    EXPECT_EQ(api.Open(id, "DemoData", text), 1) << text;
    return port;
  }
  qv::test::TTempDir scratch{"qv_tcpsrc"};
  ApiClient api;
  int32_t (*start)(int32_t, uint16_t*);
  int32_t (*stop)(int32_t);
  int32_t (*callback)(int32_t, int32_t (*)(void*, const char*, char*), void*);
  int32_t (*setupArchive)(int32_t, char*);
  void (*reportLog)(int32_t, const char*, int32_t);
  int32_t (*openLog)(int32_t, char*, const char*);
  int32_t (*openLogTime)(int32_t, char*, const char*, const char*);
  int32_t (*openLogType)(int32_t, char*, int32_t, const char*);
  int32_t (*openLogTypeZra)(int32_t, char*, int32_t, const char*, const char*);
  void (*closeLog)(int32_t);
  int32_t (*getLog)(int32_t, char*);
  int32_t (*appData)(int32_t, char*);
  int32_t (*serialNumber)(int32_t);
  int32_t (*sendCommand)(int32_t, char*, int32_t);
};

struct TPoll {
  int32_t Result;
  std::string Text;
};

// Polls until a non-empty text or a result other than 1 comes (20 s at most).
template <class F>
TPoll PollText(F&& poll) {
  char buffer[1024];
  for (int polls = 0; polls < 4000; ++polls) {
    buffer[0] = '\0';
    const int32_t r = poll(buffer);
    if (r != 1 || buffer[0] != '\0') return {r, buffer};
    usleep(5000);
  }
  return {-1, "<none>"};
}

int32_t CallWithBuffer(const std::string& in, std::string& out, const std::function<int32_t(char*)>& call) {
  char buffer[1024] = {};
  in.copy(buffer, sizeof buffer - 1);
  const int32_t r = call(buffer);
  out = buffer;
  return r;
}

using qv::test::ThreadCount;

class TcpSourceApi : public ::testing::Test {
 protected:
  void SetUp() override {
    a = std::make_unique<TcpInstance>("libqv_linux_aarch64.so");
    b = std::make_unique<TcpInstance>("libqv_linux_aarch64_cdecl.so");
    port = a->Serve(ida);
    idb = b->api.CreateMultiSource();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
  TPoll ReadB() { return PollText([&](char* buf) { return b->api.GetReport(idb, buf); }); }
  TPoll ReadA() { return PollText([&](char* buf) { return a->api.GetReport(ida, buf); }); }

  std::unique_ptr<TcpInstance> a, b;
  int32_t ida = 0, idb = 0;
  uint16_t port = 0;
};

TEST_F(TcpSourceApi, LinesServedByOneInstanceArriveThroughTheOthersSourceInOrder) {
  std::string text;
  ASSERT_EQ(b->api.Open(idb, "tcp:" + Address(), text), 1) << text;
  // The first live TCP source of a freshly loaded instance.
  EXPECT_EQ(b->serialNumber(idb), 0x12000001);
  std::vector<std::string> fetched;
  for (int i = 0; i < 40; ++i) {
    const TPoll p = ReadA();
    ASSERT_EQ(p.Result, 1) << p.Text;
    fetched.push_back(p.Text);
  }
  for (const std::string& want : fetched) {
    const TPoll got = ReadB();
    ASSERT_EQ(got.Result, 1) << got.Text;
    ASSERT_EQ(got.Text, want);
  }

  // A command has no instrument to go to: refused as such, and the source reads on.
  std::string out;
  EXPECT_EQ(CallWithBuffer("\x01", out, [&](char* buf) { return b->sendCommand(idb, buf, 1); }), 11);
  EXPECT_EQ(out, "No instrument commands through a TCP source, Command ignored: 01");
  const TPoll next = ReadA();
  ASSERT_EQ(next.Result, 1) << next.Text;
  EXPECT_EQ(ReadB().Text, next.Text);

  // The serving instance stops: the reading source says so once and closes.
  ASSERT_EQ(a->stop(ida), 1);
  TPoll last{1, ""};
  for (int i = 0; i < 100000 && last.Result == 1; ++i) last = ReadB();
  EXPECT_EQ(last.Result, 4);
  EXPECT_EQ(last.Text, "No connection to server. Please check if server is running");
  EXPECT_EQ(b->serialNumber(idb), -1);
}

// A server whose source sends its 100 ms stamps too (Send7016), read as records through a "TCP:"
// source: the stamps arrive as the server's application got them, and the rhythm check of the
// clean stream reports no loss there, as it reports none to the server's application.
TEST_F(TcpSourceApi, ARecordReaderOfASend7016ServerGetsItsStampsAndNoFalseLoss) {
  ASSERT_EQ(a->api.SetSend7016(ida, 1), 1);
  std::string out;
  ASSERT_EQ(CallWithBuffer("\x23", out, [&](char* buf) { return a->sendCommand(ida, buf, 1); }), 1) << out;  // 10 ms
  std::string text;
  ASSERT_EQ(b->api.Open(idb, "tcp:" + Address(), text), 1) << text;
  int served7016 = 0, got7016 = 0, seconds = 0;
  std::vector<std::string> serverLosses, readerLosses;
  bool switched = false;
  while (seconds < 4) {
    const TPoll p = ReadA();
    ASSERT_EQ(p.Result, 1) << p.Text;
    switched = switched || p.Text.starts_with("7020;");
    if (p.Text.starts_with("7F22: ")) serverLosses.push_back(p.Text);
    // What reached the reader so far, once the rate is set (the reader starts at any report).
    for (;;) {
      unsigned char record[512] = {};
      ASSERT_EQ(b->api.GetReportStruct(idb, record), 1);
      if (record[0] == 0) break;
      const uint16_t code = static_cast<uint16_t>(record[2] | (record[3] << 8));
      if (code == 0x7F22) readerLosses.emplace_back(reinterpret_cast<const char*>(record + 16));
      got7016 += code == 0x7016;
      seconds += switched && code == 0x7015;
    }
    served7016 += switched && p.Text.starts_with("7016; ");
  }
  EXPECT_TRUE(serverLosses.empty()) << serverLosses.front();
  EXPECT_TRUE(readerLosses.empty()) << readerLosses.size() << " losses, the first: " << readerLosses.front();
  EXPECT_GE(got7016, 27);
  EXPECT_GE(served7016, 27);
}

// A server whose application fetches records: its receivers get the simulator's values as the
// application got them (the lines a text fetch would have given), not a thousandth of them.
TEST_F(TcpSourceApi, ReceiversOfARecordFetchingSimulatorServerGetItsValues) {
  std::string out;
  ASSERT_EQ(CallWithBuffer("\x23", out, [&](char* buf) { return a->sendCommand(ida, buf, 1); }), 1) << out;  // 10 ms
  std::string text;
  ASSERT_EQ(b->api.Open(idb, "tcp:" + Address(), text), 1) << text;
  std::vector<std::vector<double>> served, received;
  while (received.size() < 20) {
    unsigned char record[512] = {};
    ASSERT_EQ(a->api.GetReportStruct(ida, record), 1);
    const uint16_t code = static_cast<uint16_t>(record[2] | (record[3] << 8));
    int32_t length;
    std::memcpy(&length, record + 4, 4);
    if (record[0] == 4 && code < 0x7000) {  // the simulator's Doubles
      std::vector<double> values(static_cast<size_t>(length / 8));
      std::memcpy(values.data(), record + 16, values.size() * 8);
      served.push_back(values);
    } else if (record[0] == 0) {
      usleep(2000);
    }
    for (char buffer[1024]; b->api.GetReport(idb, buffer) == 1 && buffer[0] != '\0';) {
      const std::string line = buffer;
      if (line[0] == '7') continue;
      std::vector<double> values;
      for (size_t p = line.find(';'); p != std::string::npos; p = line.find(';', p + 1))
        values.push_back(std::strtod(line.c_str() + p + 1, nullptr));
      received.push_back(values);
    }
  }
  ASSERT_GE(served.size(), received.size());
  // The receiver starts at some report of the server's; from there on they are the same.
  size_t first = 0;
  while (first < served.size() && std::fabs(served[first][0] - received[0][0]) > 1e-6 * std::fabs(served[first][0])) ++first;
  ASSERT_LT(first, served.size()) << "no served report has the values " << received[0][0] << "; the first served: " << served[0][0];
  for (size_t k = 0; k < received.size() && first + k < served.size(); ++k) {
    ASSERT_EQ(received[k].size(), served[first + k].size()) << k;
    for (size_t i = 0; i < received[k].size(); ++i)
      EXPECT_NEAR(received[k][i], served[first + k][i], 1e-6 * std::fabs(served[first + k][i])) << k;
  }
}

// The serving instance's store holds two hours of time stamps, one record a minute, written
// as its store writes them; the reading instance asks from the first hour's start to the
// middle of the second and gets each stamp once, in order, then the end of the archive.
TEST_F(TcpSourceApi, ArchiveHoursServedByOneInstanceArriveThroughTheOthersSourceThenEnd) {
  using qv::EncodeDateTime;
  const std::filesystem::path store = a->scratch.Path() + "/" + std::to_string(port) + "/";
  std::filesystem::create_directories(store);
  std::vector<std::string> expected;
  uint32_t stamp = 1000;
  for (int hour : {10, 11}) {
    std::string file;
    for (int m = 0; m < 60; ++m) {
      qv::TStoreDataRecord r;
      r.StartTime = EncodeDateTime({2025, 6, 1, hour, m, 0, 0});
      r.EndTime = r.StartTime + 1.0 / 1440;
      for (int k = 0; k < 20; ++k, stamp += 10) {
        r.Data += std::string("\x06\x70\x15", 3);
        for (int b = 3; b >= 0; --b) r.Data.push_back(static_cast<char>(stamp >> (8 * b)));
        if (hour == 10 || m <= 30) expected.push_back("7015; " + std::to_string(stamp));
      }
      file += qv::EncodeStoreRecord(r);
    }
    std::ofstream(store.string() + std::string(qv::StoreArchivePrefix) +
                      qv::MakeStoreFileName(EncodeDateTime({2025, 6, 1, hour, 0, 0, 0})),
                  std::ios::binary)
        << file;
  }

  std::string text;
  ASSERT_EQ(b->api.Open(idb, "ARCHIVE:" + Address() + " 20250601_100000;20250601_113030", text), 1) << text;
  std::vector<std::string> got;
  TPoll p = ReadB();
  for (; p.Result == 1 && got.size() <= expected.size(); p = ReadB()) got.push_back(p.Text);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << (got.empty() ? "" : got.front()) << " ... " << (got.empty() ? "" : got.back());
  // The end (error 20) comes as the export's "not connected" with its text.
  EXPECT_EQ(p.Result, 7) << p.Text;
  EXPECT_EQ(p.Text, "End of archive data");
}

// The end lies in an hour without archive file (as an end in the running hour does): its
// "no archive data" comes at once, while the hour before is still in the server's queue (4 MB),
// the socket buffers and the ring (1 MB). That hour is larger than all of them together.
TEST_F(TcpSourceApi, ATrailingGapEndsTheArchiveOnlyOnceTheHourBeforeHasArrived) {
  using qv::EncodeDateTime;
  const std::filesystem::path store = a->scratch.Path() + "/" + std::to_string(port) + "/";
  std::filesystem::create_directories(store);
  constexpr int PerMinute = 400;
  std::string file;
  for (int m = 0; m < 60; ++m) {
    qv::TStoreDataRecord r;
    r.StartTime = EncodeDateTime({2025, 6, 1, 10, m, 0, 0});
    r.EndTime = r.StartTime + 1.0 / 1440;
    for (int k = 0; k < PerMinute; ++k) {
      std::string text = "item " + std::to_string(m * PerMinute + k) + " ";
      text.resize(240, '.');
      r.Data += static_cast<char>(text.size() + 2);
      r.Data += std::string("\x70\x40", 2) + text;
    }
    file += qv::EncodeStoreRecord(r);
  }
  std::ofstream(store.string() + std::string(qv::StoreArchivePrefix) +
                    qv::MakeStoreFileName(EncodeDateTime({2025, 6, 1, 10, 0, 0, 0})),
                std::ios::binary)
      << file;

  std::string text;
  ASSERT_EQ(b->api.Open(idb, "ARCHIVE:" + Address() + " 20250601_100000;20250601_113030", text), 1) << text;
  size_t count = 0;
  TPoll p = ReadB();
  for (; p.Result == 1; p = ReadB()) {
    std::string want = "7040; item " + std::to_string(count) + " ";
    if (p.Text.compare(0, want.size(), want) != 0) {
      ADD_FAILURE() << "item " << count << ": " << p.Text.substr(0, 40);
      break;
    }
    ++count;
  }
  EXPECT_EQ(count, 60u * PerMinute);
  EXPECT_EQ(p.Result, 7) << p.Text;
  EXPECT_EQ(p.Text, "End of archive data");
}

// The serving instance's source replays a report recording to its end, and once more: its
// receivers, one reading lines and one reading records, get every line of both runs and
// nothing else (the end of a replay is the server's own, not a report).
TEST(TcpSourceReplay, TheEndOfAServedReplayReachesNoReceiver) {
  TcpInstance a("libqv_linux_aarch64.so");
  TcpInstance b("libqv_linux_aarch64_cdecl.so");
  const std::string recording = a.scratch.Path() + "/20250601_100000_served_QV_ReportData.txt";
  std::vector<std::string> lines;
  {
    std::ofstream out(recording, std::ios::binary);
    for (int second = 1; second <= 10; ++second) {
      lines.push_back("7015; " + std::to_string(second));
      lines.push_back("0900;      10000000.0010347403" + std::to_string(second % 10) +
                      ";       9999999.99989793822");
    }
    for (const std::string& line : lines) out << line << "\r\n";
  }
  const int32_t ida = a.api.CreateMultiSource();
  uint16_t port = 0;
  ASSERT_EQ(a.start(ida, &port), 1);
  const std::string address = "tcp:127.0.0.1:" + std::to_string(port);
  const int32_t text = b.api.CreateMultiSource(), record = b.api.CreateMultiSource();
  std::string answer;
  ASSERT_EQ(b.api.Open(text, address, answer), 1) << answer;
  ASSERT_EQ(b.api.Open(record, address, answer), 1) << answer;

  // What the serving application gets: the lines, then the end of the recording.
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(a.api.Open(ida, recording, answer), 1) << answer;
    for (const std::string& want : lines) {
      const TPoll p = PollText([&](char* buf) { return a.api.GetReport(ida, buf); });
      ASSERT_EQ(p.Result, 1) << p.Text;
      ASSERT_EQ(p.Text, want);
    }
    const TPoll end = PollText([&](char* buf) { return a.api.GetReport(ida, buf); });
    EXPECT_EQ(end.Result, 7) << end.Text;
  }

  for (size_t i = 0; i < 2 * lines.size(); ++i) {
    const TPoll p = PollText([&](char* buf) { return b.api.GetReport(text, buf); });
    ASSERT_EQ(p.Result, 1) << i << ": " << p.Text;
    ASSERT_EQ(p.Text, lines[i % lines.size()]) << i;
  }
  size_t records = 0;
  for (int polls = 0; records < 2 * lines.size() && polls < 4000; ++polls) {
    uint8_t bytes[512] = {};
    const int32_t r = b.api.GetReportStruct(record, bytes);
    int32_t length;
    std::memcpy(&length, bytes + 4, 4);
    const std::string error = bytes[0] == 1 && length > 0 && length <= 496
                                  ? std::string(reinterpret_cast<const char*>(bytes + 16), static_cast<size_t>(length))
                                  : std::string();
    ASSERT_EQ(r, 1) << records << ": " << error;
    ASSERT_NE(bytes[0], 1) << records << ": " << error;
    if (bytes[0] == 0) {
      usleep(5000);
      continue;
    }
    const uint16_t code = static_cast<uint16_t>(bytes[2] | (bytes[3] << 8));
    EXPECT_EQ(code, (records % 2) ? 0x0900 : 0x7015) << records;
    ++records;
  }
  EXPECT_EQ(records, 2 * lines.size());
}

struct TAppDataSeen {
  std::string Text;
};

int32_t AnswerAppData(void* data, const char* text, char* answer) {
  static_cast<TAppDataSeen*>(data)->Text = text;
  std::strcpy(answer, "answer to ");
  std::strncat(answer, text, 900);
  return 1;
}

TEST_F(TcpSourceApi, ApplicationDataGoesThereAndBackThroughTheSourceAndTheLogClient) {
  TAppDataSeen seen;
  ASSERT_EQ(a->callback(ida, &AnswerAppData, &seen), 1);
  std::string out;
  EXPECT_EQ(CallWithBuffer("hello", out, [&](char* buf) { return b->appData(idb, buf); }), 4);
  EXPECT_EQ(out, "No TCP-Server connection");

  std::string text;
  ASSERT_EQ(b->api.Open(idb, "TCP:" + Address(), text), 1) << text;
  EXPECT_EQ(CallWithBuffer("through the source", out, [&](char* buf) { return b->appData(idb, buf); }), 1);
  EXPECT_EQ(out, "answer to through the source");
  EXPECT_EQ(seen.Text, "through the source");

  a->reportLog(ida, "a server offers a log once it has had a record of it", 0);
  ASSERT_EQ(CallWithBuffer(Address(), out, [&](char* buf) { return b->openLogType(idb, buf, 0, nullptr); }), 1) << out;
  EXPECT_EQ(CallWithBuffer("through the log", out, [&](char* buf) { return b->appData(idb, buf); }), 1);
  EXPECT_EQ(out, "answer to through the log");
  // A line break would end the request line and start another one.
  EXPECT_NE(CallWithBuffer("one\r\nDISCONN 127.0.0.1:1", out, [&](char* buf) { return b->appData(idb, buf); }), 1);
  EXPECT_EQ(seen.Text, "through the log");
}

// A "TCP:" source opened from 12 threads at once while 4 threads send commands and
// application data: the openings that lost their race interrupt the connections they replace,
// never for good the one that stays. Whatever connection ends open takes application data.
int32_t AnswerAppDataOnly(void*, const char* text, char* answer) {
  std::strcpy(answer, "answer to ");
  std::strncat(answer, text, 900);
  return 1;
}

TEST_F(TcpSourceApi, OpeningsRacingEachOtherLeaveTheConnectionThatStaysWorking) {
  // Called on the server's connection threads side by side: it keeps nothing.
  ASSERT_EQ(a->callback(ida, &AnswerAppDataOnly, nullptr), 1);
  const std::string connection = "TCP:" + Address();
#if defined(__SANITIZE_THREAD__)
  constexpr int Rounds = 6;  // the races are ThreadSanitizer's to find here, not the rounds'
#else
  constexpr int Rounds = 30;
#endif
  constexpr int Openers = 12, Senders = 4;
  int open = 0;
  for (int round = 0; round < Rounds; ++round) {
    SCOPED_TRACE(round);
    std::latch start(Openers + Senders);
    std::atomic<bool> opened{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < Openers + Senders; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        if (t < Openers) {
          std::string text;
          b->api.Open(idb, connection, text);
          return;
        }
        while (!opened.load()) {
          char command[1024] = "0F";  // the export writes its error text into it
          b->sendCommand(idb, command, 1);
          std::string out;
          CallWithBuffer("beside", out, [&](char* buf) { return b->appData(idb, buf); });
        }
      });
    for (int t = 0; t < Openers; ++t) threads[t].join();
    opened = true;
    for (int t = Openers; t < Openers + Senders; ++t) threads[t].join();
    if (b->serialNumber(idb) != -1) {
      ++open;
      std::string out;
      EXPECT_EQ(CallWithBuffer("after the race", out, [&](char* buf) { return b->appData(idb, buf); }), 1) << out;
      EXPECT_EQ(out, "answer to after the race");
    }
    b->api.CloseConnection(idb);
  }
  // The last opening wins when nothing else failed it: most rounds end open.
  EXPECT_GT(open, 0);
}

TEST_F(TcpSourceApi, LogClientAddressesTypesAndRecords) {
  struct TCase {
    std::string Address;
    int32_t LogType;
    const char* Utc;
    int32_t Result;
    std::string Text;
  };
  const std::vector<TCase> refused = {
      {"1.2.3:5000", 0, nullptr, 0, "Invalid <IP>:<Port>=1.2.3:5000"},
      {"192.168.1.300:5000", 0, nullptr, 0, "Invalid IP address=192.168.1.300:5000"},
      {"127.0.0.1:70000", 0, nullptr, 0, "Invalid port number=127.0.0.1:70000"},
      {Address(), 8, nullptr, 0, "Invalid LogType 8"},
      {Address(), -1, nullptr, 0, "Invalid LogType -1"},
      {Address(), 0, "hh'open", 0, "Invalid time format string=hh'open"},
  };
  for (const auto& c : refused) {
    std::string out;
    EXPECT_EQ(CallWithBuffer(c.Address, out, [&](char* buf) { return b->openLogType(idb, buf, c.LogType, c.Utc); }), c.Result)
        << c.Address;
    EXPECT_EQ(out, c.Text);
  }
  std::string out;
  EXPECT_EQ(CallWithBuffer(Address(), out, [&](char* buf) { return b->openLogType(-7, buf, 0, nullptr); }), 10);
  EXPECT_EQ(out, "Source-ID -7 not found");

  // Log type 1 with both time prefixes; the records of other types do not come.
  a->reportLog(ida, "a server offers a log once it has had a record of it", 0);
  a->reportLog(ida, "a server offers a log once it has had a record of it", 1);
  ASSERT_EQ(CallWithBuffer(Address(), out, [&](char* buf) { return b->openLogTypeZra(idb, buf, 1, "yyyy", "hh"); }), 1) << out;
  a->reportLog(ida, "phase record", 0);
  a->reportLog(ida, "freq record", 1);
  const TPoll got = PollText([&](char* buf) { return b->getLog(idb, buf); });
  EXPECT_EQ(got.Result, 1);
  // "<utc> " then "<zra> " ("-" for each pattern character while the instrument time is unknown).
  const std::string year = got.Text.substr(0, 4);
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(year[0])) != 0) << got.Text;
  EXPECT_EQ(got.Text.substr(4), "  -- freq record") << got.Text;

  // Opening again replaces the client; a mode by name works as well.
  ASSERT_EQ(CallWithBuffer(Address(), out, [&](char* buf) { return b->openLog(idb, buf, "PHASELOG"); }), 1) << out;
  a->reportLog(ida, "second phase record", 0);
  EXPECT_EQ(PollText([&](char* buf) { return b->getLog(idb, buf); }).Text, "second phase record");
  b->closeLog(idb);
  char buf[1024] = "x";
  EXPECT_EQ(b->getLog(idb, buf), 1);
  EXPECT_STREQ(buf, "");
}

// A serving instance in a forked child: the whole serving process can be stopped (SIGSTOP) and
// continued, as a slow disk or a busy machine stalls it. Forked before this process loads an
// instance of its own.
class ForkedServer {
 public:
  // fillStore writes the store (its folder given) before the child tells its port. maxFiles:
  // the child's limit of open descriptors (0: as this process's).
  explicit ForkedServer(const std::function<void(const std::string&)>& fillStore, rlim_t maxFiles = 0) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    FPid = ::fork();
    if (FPid == 0) {
      ::close(p[0]);
      uint16_t port = 0;
      rlimit limit{};
      if (maxFiles != 0 && ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = std::min(maxFiles, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      {
        ApiClient api(LibraryPath("libqv_linux_aarch64.so"));
        auto start = api.Get<int32_t (*)(int32_t, uint16_t*)>("Multi_StartTcpServer");
        auto setupArchive = api.Get<int32_t (*)(int32_t, char*)>("Multi_SetupArchive");
        const int32_t id = api.CreateMultiSource();
        char path[1024] = {};
        FStore.Path().copy(path, sizeof path - 1);
        std::string text;
        if (setupArchive(id, path) == 1 && start(id, &port) == 1 && api.Open(id, "DemoData", text) == 1) {
          const std::string store = FStore.Path() + "/" + std::to_string(port) + "/";
          std::filesystem::create_directories(store);
          fillStore(store);
        } else {
          port = 0;
        }
        (void)!::write(p[1], &port, sizeof port);
        for (;;) ::pause();  // killed by the parent
      }
    }
    ::close(p[1]);
    if (FPid > 0 && qv::rig::WaitReadable(p[0], qv::rig::RigNowMs() + 60000)) (void)!::read(p[0], &FPort, sizeof FPort);
    ::close(p[0]);
  }
  ~ForkedServer() {
    Continue();
    qv::rig::KillChild(FPid);
  }
  ForkedServer(const ForkedServer&) = delete;
  ForkedServer& operator=(const ForkedServer&) = delete;
  uint16_t Port() const { return FPort; }
  pid_t Pid() const { return FPid; }
  void Stop() { ::kill(FPid, SIGSTOP); }
  void Continue() {
    if (FPid > 0) ::kill(FPid, SIGCONT);
  }

 private:
  qv::test::TTempDir FStore{"qv_tcpfork"};
  pid_t FPid = -1;
  uint16_t FPort = 0;
};

// An hour file whose items are "7040; item <n> " padded to `size` bytes, numbered on from *next.
void WriteItemHour(const std::string& store, qv::TDateTime hourStart, int records, int perRecord, size_t size,
                   int* next) {
  std::string file;
  for (int m = 0; m < records; ++m) {
    qv::TStoreDataRecord r;
    r.StartTime = hourStart + m / (1440.0 * records / 60);
    r.EndTime = hourStart + (m + 1) / (1440.0 * records / 60);
    for (int k = 0; k < perRecord; ++k) {
      std::string text = "item " + std::to_string((*next)++) + " ";
      text.resize(size, '.');
      r.Data += static_cast<char>(text.size() + 2);
      r.Data += std::string("\x70\x40", 2) + text;
    }
    file += qv::EncodeStoreRecord(r);
  }
  std::ofstream(store + std::string(qv::StoreArchivePrefix) + qv::MakeStoreFileName(hourStart), std::ios::binary) << file;
}

struct TItemRead {
  int Count = 0;
  int32_t Result = 0;
  std::string Text;
  std::vector<std::string> Interruptions;  // notices of a silent server, which the read goes on after
};

// Fetches items through the export until it reports something else than 1; every item must be
// the next in number. betweenItems runs after each item, whenEmpty whenever nothing is there.
TItemRead ReadItems(TcpInstance& b, int32_t id, int timeoutS, const std::function<void(int)>& betweenItems,
                    const std::function<void()>& whenEmpty = {}) {
  TItemRead out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutS);
  char buffer[1024];
  while (std::chrono::steady_clock::now() < deadline) {
    buffer[0] = '\0';
    const int32_t r = b.api.GetReport(id, buffer);
    if (r != 1 && std::strncmp(buffer, "TcpReceiver data transfer interrupted", 37) == 0) {
      out.Interruptions.emplace_back(buffer);
      continue;
    }
    if (r != 1) {
      out.Result = r;
      out.Text = buffer;
      return out;
    }
    if (buffer[0] == '\0') {
      if (whenEmpty) whenEmpty();
      usleep(2000);
      continue;
    }
    const std::string want = "7040; item " + std::to_string(out.Count) + " ";
    if (std::strncmp(buffer, want.c_str(), want.size()) != 0) {
      out.Result = -2;
      out.Text = std::string("out of order at ") + std::to_string(out.Count) + ": " + std::string(buffer).substr(0, 40);
      return out;
    }
    ++out.Count;
    if (betweenItems) betweenItems(out.Count);
  }
  out.Result = -1;
  out.Text = "<time-out>";
  return out;
}

// The serving process stalls in the middle of an archive of several hours for longer than
// every quiet time of the receiver (the end's wait, the silence before the TRY check, the
// answer's time-out): nothing is lost, nothing comes twice, and the end comes after the last item.
TEST(TcpArchiveApi, AServerStalledBetweenTwoBlocksLosesNothingAndEndsAfterTheLastItem) {
  constexpr int Hours = 8, Records = 3600, PerRecord = 1;
  ForkedServer server([](const std::string& store) {
    int next = 0;
    for (int h = 0; h < Hours; ++h)
      WriteItemHour(store, qv::EncodeDateTime({2025, 6, 1, 10 + h, 0, 0, 0}), Records, PerRecord, 30, &next);
  });
  ASSERT_NE(server.Port(), 0);
  TcpInstance b("libqv_linux_aarch64_cdecl.so");
  const int32_t idb = b.api.CreateMultiSource();
  std::string text;
  ASSERT_EQ(b.api.Open(idb, "ARCHIVE:127.0.0.1:" + std::to_string(server.Port()) + " 20250601_100000;20250601_180000", text), 1)
      << text;
  // Stopped early, while most of the archive is still at the server; the application fetches on
  // meanwhile and finds the ring empty.
  // (Early within the first hour: on a busy machine the receiver may take in many hours while the
  // application fetches a few thousand items, and a stall after the last block is another test.)
  constexpr int StopAt = 2000;
  constexpr int PauseMs = 11000;
  std::chrono::steady_clock::time_point stoppedAt;
  bool stopped = false, continued = false;
  const TItemRead got = ReadItems(
      b, idb, 55,
      [&](int count) {
        if (count == StopAt) {
          server.Stop();
          stopped = true;
          stoppedAt = std::chrono::steady_clock::now();
        }
      },
      [&] {
        if (stopped && !continued && std::chrono::steady_clock::now() - stoppedAt > std::chrono::milliseconds(PauseMs)) {
          server.Continue();
          continued = true;
        }
      });
  EXPECT_TRUE(continued);
  EXPECT_EQ(got.Count, Hours * Records * PerRecord);
  EXPECT_EQ(got.Result, 7) << got.Text;
  EXPECT_EQ(got.Text, "End of archive data");
  // The stall is longer than the silence before the TRY check: the application hears of it,
  // and of nothing worse, while the source waits for the server.
  for (const std::string& notice : got.Interruptions) EXPECT_EQ(notice.find("Please check"), std::string::npos) << notice;
}

// More hours than the server once let one client have waiting (1024), read by an application
// that pauses fetching now and then: every item once and in order, then the end.
TEST(TcpArchiveApi, AnArchiveLongerThanTheHourCapArrivesWholeThenEnds) {
  constexpr int Hours = 1100;
  const qv::TDateTime first = qv::EncodeDateTime({2025, 6, 1, 0, 0, 0, 0});
  ForkedServer server([&](const std::string& store) {
    int next = 0;
    for (int h = 0; h < Hours; ++h) WriteItemHour(store, first + h / 24.0, 1, 2, 30, &next);
  });
  ASSERT_NE(server.Port(), 0);
  TcpInstance b("libqv_linux_aarch64_cdecl.so");
  const int32_t idb = b.api.CreateMultiSource();
  const qv::TDateTimeParts end = qv::DecodeDateTime(first + Hours / 24.0);
  char range[64];
  std::snprintf(range, sizeof range, " 20250601_000000;%04d%02d%02d_%02d0000", end.year, end.month, end.day, end.hour);
  std::string text;
  ASSERT_EQ(b.api.Open(idb, "ARCHIVE:127.0.0.1:" + std::to_string(server.Port()) + range, text), 1) << text;
  const TItemRead got = ReadItems(b, idb, 55, [](int count) {
    if (count % 200 == 0) usleep(100000);
  });
  EXPECT_EQ(got.Count, Hours * 2);
  EXPECT_EQ(got.Result, 7) << got.Text;
  EXPECT_EQ(got.Text, "End of archive data");
}

size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) ++n;
  return n;
}

// A client that floods the serving process with GETDATAs, each on a connection of its own,
// while it never reads its data connection, gets a few of them waiting and the rest refused at
// once; the serving process (run with few descriptors) keeps its descriptors, and another
// reader's archive arrives whole, then ends.
TEST(TcpArchiveApi, AGetDataFloodLeavesTheServerItsDescriptorsForOtherReaders) {
  constexpr int Hours = 2, Records = 600, Flood = 200;
  ForkedServer server(
      [](const std::string& store) {
        // The flooded hour: far more than every buffer between the server and a reader that
        // does not read.
        const qv::TDateTime flooded = qv::EncodeDateTime({2025, 6, 1, 9, 0, 0, 0});
        std::string file;
        for (int m = 0; m < 32; ++m)
          file += qv::EncodeStoreRecord({flooded + m / 1440.0, flooded + (m + 1) / 1440.0, std::string(256 * 1024, 'x')});
        std::ofstream(store + std::string(qv::StoreArchivePrefix) + qv::MakeStoreFileName(flooded), std::ios::binary) << file;
        int next = 0;
        for (int h = 0; h < Hours; ++h)
          WriteItemHour(store, qv::EncodeDateTime({2025, 6, 1, 10 + h, 0, 0, 0}), Records, 1, 30, &next);
      },
      256);
  ASSERT_NE(server.Port(), 0);
  qv::rig::TRigDataListener hostile;
  const int small = 4096;
  ::setsockopt(hostile.ListenFd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(qv::rig::RigRequest(server.Port(), "ARCHIVE " + hostile.Address() + " 20250601_090000"), "OK");
  qv::rig::TRigStream unread;
  ASSERT_TRUE(hostile.AcceptAuthenticated(unread, std::string(qv::TcpAuthLine)));
  const size_t before = OpenDescriptors(server.Pid());
  // Each from another second of the hour: a request for the very hour queued already would
  // only take over that one's answer.
  int second = 0;
  const auto send = [&] {
    const int s = second++ % 3600;
    const std::string request = "GETDATA " + hostile.Address() + " 20250601_09" + std::to_string(100 + s / 60).substr(1) +
                                std::to_string(100 + s % 60).substr(1) + "\r\n";
    auto stream = std::make_unique<qv::rig::TRigStream>(qv::rig::ConnectTcp("127.0.0.1", server.Port()));
    (void)!::send(stream->Fd(), request.data(), request.size(), MSG_NOSIGNAL);
    return stream;
  };
  std::vector<std::unique_ptr<qv::rig::TRigStream>> requests;
  for (int i = 0; i < Flood; ++i) requests.push_back(send());
  // Refused ones are answered at once; one refused for want of a management place is sent again.
  size_t waiting = 0;
  std::string refusal;
  const bool settled = qv::test::WaitUntil(
      [&] {
        waiting = 0;
        for (auto& r : requests) {
          if (!r) continue;
          if (r->Idle()) {
            ++waiting;
            continue;
          }
          std::string answer;
          if (r->ReadLine(answer, 1000) && answer == "ERR too many clients") {
            r = send();
            ++waiting;
            continue;
          }
          if (!answer.empty()) refusal = answer;
          r.reset();
        }
        return waiting <= 4;
      },
      30000);
  EXPECT_TRUE(settled) << waiting << " GETDATAs wait";
  EXPECT_EQ(refusal, "ERR sending archive data failed: too many hours queued (4)");
  EXPECT_TRUE(qv::test::WaitUntil([&] { return OpenDescriptors(server.Pid()) <= before + 16; }))
      << OpenDescriptors(server.Pid()) << " descriptors, " << before << " before the flood";

  TcpInstance b("libqv_linux_aarch64_cdecl.so");
  const int32_t idb = b.api.CreateMultiSource();
  std::string text;
  ASSERT_EQ(b.api.Open(idb, "ARCHIVE:127.0.0.1:" + std::to_string(server.Port()) + " 20250601_100000;20250601_120000", text), 1)
      << text;
  const TItemRead got = ReadItems(b, idb, 55, {});
  EXPECT_EQ(got.Count, Hours * Records);
  EXPECT_EQ(got.Result, 7) << got.Text;
  EXPECT_EQ(got.Text, "End of archive data");
}

// Whether every thread of the process sleeps. A thread that was woken, or is between two writes,
// is runnable: a server whose threads all sleep has written all it had to.
bool AllThreadsAsleep(pid_t pid) {
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t name = stat.rfind(')');  // the state follows the name, which may hold anything
    if (name == std::string::npos || name + 2 >= stat.size() || stat[name + 2] != 'S') return false;
  }
  return !ec;
}

// The serving process stalls once every item of the archive has been sent: the end comes from
// the reader's own rule, and the fetch that hands it on waits neither for the stopped server's
// answer to DISCONN nor hands on that DISCONN's failure in place of the end. The close of the
// source then ends the DISCONN still waiting. Realtime: under emulation the stop can come before
// the server has sent the hour's end, and a server frozen then is waited for, as it should be.
TEST(TcpArchiveApi, AServerStalledAtTheEndLeavesTheEndOfArchiveDataAsItIsRealtime) {
  constexpr int Records = 60;
  ForkedServer server([](const std::string& store) {
    int next = 0;
    WriteItemHour(store, qv::EncodeDateTime({2025, 6, 1, 10, 0, 0, 0}), Records, 1, 30, &next);
  });
  ASSERT_NE(server.Port(), 0);
  TcpInstance b("libqv_linux_aarch64_cdecl.so");
  const int32_t idb = b.api.CreateMultiSource();
  std::string text;
  ASSERT_EQ(b.api.Open(idb, "ARCHIVE:127.0.0.1:" + std::to_string(server.Port()) + " 20250601_100000;20250601_105959", text), 1)
      << text;
  const TItemRead got = ReadItems(b, idb, 40, [&](int count) {
    if (count != Records) return;
    // The server answers the hour's GETDATA just after its last block: stopped in between, it
    // is a server frozen before the end, which the reader rightly waits for.
    EXPECT_TRUE(qv::test::WaitUntil([&] { return AllThreadsAsleep(server.Pid()); }));
    server.Stop();
  });
  EXPECT_EQ(got.Count, Records);
  EXPECT_EQ(got.Result, 7) << got.Text;
  EXPECT_EQ(got.Text, "End of archive data");
  b.api.CloseConnection(idb);
  server.Continue();
}

// NoTsan: the sanitizer's own background thread may start in the middle and spoil the count.
TEST(TcpSourceUnload, UnloadingWithAnOpenSourceAndLogClientLeavesNoThreadNoTsan) {
  const int before = ThreadCount();
  {
    TcpInstance a("libqv_linux_aarch64.so");
    int32_t ida = 0;
    const uint16_t port = a.Serve(ida);
    {
      TcpInstance b("libqv_linux_aarch64_cdecl.so");
      const int32_t idb = b.api.CreateMultiSource();
      std::string text;
      ASSERT_EQ(b.api.Open(idb, "TCP:127.0.0.1:" + std::to_string(port), text), 1) << text;
      std::string out;
      a.reportLog(ida, "offered", 0);
      ASSERT_EQ(CallWithBuffer("127.0.0.1:" + std::to_string(port), out,
                               [&](char* buf) { return b.openLogType(b.api.CreateMultiSource(), buf, 0, nullptr); }),
                1)
          << out;
      char buf[1024];
      for (int i = 0; i < 5; ++i) a.api.GetReport(ida, buf);
    }
    // The serving instance goes on after the reader has gone.
    char buf[1024];
    for (int i = 0; i < 5; ++i) EXPECT_EQ(a.api.GetReport(ida, buf), 1);
  }
  EXPECT_EQ(ThreadCount(), before);
}

}  // namespace
