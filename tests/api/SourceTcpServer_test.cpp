// The report path's links to the source's TCP report server: records of the record road reach
// the receivers as their text form, application data comes first on the text road, and the
// archive takes what the text road pulls.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "core/CommonUtils.h"
#include "api/MultiSource.h"
#include "api/QV_Source.h"
#include "devices/QV_FileDevices.h"
#include "devices/QV_Simulator.h"
#include "devices/TestDevice.h"
#include "rigs/LanEmulator.h"
#include "rigs/TcpReceiverRig.h"
#include "tcp_service/StoreTestSupport.h"
#include "tcp_service/StoreData.h"

namespace qv {
namespace {

std::string DemoReport(uint16_t code, const std::string& text) {
  std::string r("\xFB\xFB\xFB\xFC", 4);
  r.push_back(static_cast<char>(code >> 8));
  r.push_back(static_cast<char>(code & 0xFF));
  r.push_back(static_cast<char>(text.size()));
  return r + text;
}

class SourceServer : public ::testing::Test {
 protected:
  void Use(TQV_DeviceKind kind, TQV_PeerType peer, bool demo) {
    auto d = std::make_unique<test::TTestDevice>(kind, peer, false);
    d->SetDemoData(demo);
    std::string error;
    d->OpenPort(error);
    device = d.get();
    source.SetActualDevice(std::move(d), true);
  }
  void StartServer() {
    std::string error;
    source.SetupArchive(error, dir.Path());
    ASSERT_EQ(error, "");
    uint16_t port = 0;
    ASSERT_TRUE(source.StartTcpServer(port));
    serverPort = port;
    ASSERT_EQ(rig::RigRequest(port, "CONNECT " + listener.Address()), "OK");
    ASSERT_TRUE(listener.AcceptAuthenticated(stream, std::string(TcpAuthLine)));
  }
  test::TTempDir dir{"qv_source_tcp"};
  TSourceItem source{CreateMultiSource(), nullptr, true};
  test::TTestDevice* device = nullptr;
  uint16_t serverPort = 0;
  rig::TRigDataListener listener;
  rig::TRigStream stream;
};

TEST_F(SourceServer, RecordRoadRecordsReachReceiversAsTheirTextAndAppDataStaysOffIt) {
  Use(TQV_DeviceKind::QV_Simul, TQV_PeerType::unknown, true);
  StartServer();
  ASSERT_EQ(rig::RigRequest(serverPort, "APPDATA " + listener.Address() + " for the app"), "OK");
  device->Push(DemoReport(0x7100, "hello"));
  TGetReportItemStruct order;
  source.GetReportStruct(order);  // the simulator's road: records only, no application data
  ASSERT_EQ(order.Report.GetReportCode(), 0x7100);
  std::string line;
  ASSERT_TRUE(stream.ReadLine(line));
  EXPECT_EQ(line, "7100: hello");  // the line the text road gives of the same report
  // The text road of the same source delivers the waiting application data first.
  std::string text;
  int64_t time = 0;
  ASSERT_EQ(source.GetReport(text, time), QV_No_Err);
  EXPECT_EQ(text, "7F40; for the app");
  EXPECT_TRUE(stream.Idle());
}

// A replayed recording whose receive buffer was cleared: the application gets the clear as the
// line (or record) of the internal report the source made, then the line that came with it;
// the receivers get the same lines, on both roads of the application.
TEST_F(SourceServer, ABufferClearOfATextReplayReachesReceiversAsTheApplicationsLine) {
  StartServer();
  for (const bool records : {false, true}) {
    SCOPED_TRACE(records ? "records" : "lines");
    const std::string file = dir.Path() + (records ? "/b" : "/a") + "_QV_ReportData.txt";
    {
      // More than the replay takes from its ring at once: the clear below drops some.
      std::ofstream out(file, std::ios::binary);
      for (int second = 1; second <= 200; ++second) out << "7015; " << second << "\r\n";
    }
    auto replay = std::make_unique<TQV_FileDeviceItem>(0, 0, nullptr, true, file);
    std::string error;
    ASSERT_TRUE(replay->OpenPort(error)) << error;
    TQV_FileDeviceItem* const device = replay.get();
    source.SetActualDevice(std::move(replay), true);
    std::vector<std::string> got;
    // The next report (a replay takes a turn for commands now and then).
    const auto fetch = [&] {
      std::string text;
      for (int turn = 0; turn < 2 && text.empty(); ++turn) {
        if (records) {
          TGetReportItemStruct order;
          source.GetReportStruct(order);
          ASSERT_NE(order.Report.GetKind(), TQV_ValueKind::Error) << order.Report.ToLogText();
          if (order.Report.GetKind() != TQV_ValueKind::None) text = order.Report.ToText(source.FormatSettings());
        } else {
          int64_t time = 0;
          ASSERT_EQ(source.GetReport(text, time), QV_No_Err) << text;
        }
      }
      got.push_back(text);
    };
    fetch();
    device->ReceiveBuffer().Clear();  // what an overflow of the ring does
    fetch();
    fetch();
    if (HasFatalFailure()) return;
    // The record road's clear says more, as it does on every source.
    const std::vector<std::string> want = {"7015; 1", records ? "7022; Receive Buffer cleared" : "7022; Buffer cleared",
                                           "7015; 2"};
    EXPECT_EQ(got, want);
    for (const std::string& line : want) {
      std::string sent;
      ASSERT_TRUE(stream.ReadLine(sent));
      EXPECT_EQ(sent, line);
    }
  }
  EXPECT_TRUE(stream.Idle());
}

TEST_F(SourceServer, TextRoadRecordFetchGetsAppDataAsAMessageEvenWithoutADevice) {
  StartServer();
  ASSERT_EQ(rig::RigRequest(serverPort, "APPDATA " + listener.Address() + " no device"), "OK");
  TGetReportItemStruct order;
  source.GetReportStruct(order);
  EXPECT_EQ(order.Report.GetKind(), TQV_ValueKind::Message);
  EXPECT_EQ(order.Report.GetReportCode(), 0x7F40);
  EXPECT_EQ(order.Report.GetDataString(), "no device");
}

TEST_F(SourceServer, CallbackWithoutServerIsRefusedAndStopKeepsTheServer) {
  EXPECT_EQ(source.SetTcpAppDataCallback(nullptr, nullptr), QV_Err_ServerDown);
  EXPECT_FALSE(source.StopTcpServer());
  EXPECT_EQ(source.GetTcpServerError(), "");
  StartServer();
  EXPECT_EQ(source.SetTcpAppDataCallback(nullptr, nullptr), QV_No_Err);
  EXPECT_TRUE(source.StopTcpServer());
  EXPECT_TRUE(stream.WaitClosed());
  EXPECT_NE(source.TcpServer(), nullptr);
  // An archive path set now is taken at the next start; a store in use refuses a change.
  const std::string other = dir.File("other");
  std::string error;
  source.SetupArchive(error, other);
  EXPECT_EQ(error, "");
  uint16_t port = 0;
  ASSERT_TRUE(source.StartTcpServer(port));
  EXPECT_EQ(source.TcpServer()->StorePath(), other + "/" + std::to_string(port) + "/");
  source.SetupArchive(error, dir.Path());
  EXPECT_EQ(error, "Can't change archiv path. Archiv path in use: " + other);
}

// Every line the application gets goes to the receivers once, the parts of a packed block
// after the first included.
TEST_F(SourceServer, EachPartOfAPackedBlockReachesTheReceiversOnce) {
  Use(TQV_DeviceKind::QV_CDC, TQV_PeerType::Coldfire, false);
  StartServer();
  std::string block("\xF2\x09\x00", 3);  // three parts of three channels
  for (int part = 0; part < 3; ++part)
    for (int channel = 0; channel < 3; ++channel)
      block += std::string("\x01\x00\x00\x00\x00", 5) + static_cast<char>(part) + static_cast<char>(0x10 + channel);
  device->Push(BuildFrame(block));
  std::vector<std::string> fetched;
  std::string text;
  int64_t time = 0;
  for (int pulls = 0; pulls < 20 && fetched.size() < 3; ++pulls) {
    ASSERT_EQ(source.GetReport(text, time), QV_No_Err) << text;
    if (!text.empty()) fetched.push_back(text);
  }
  ASSERT_EQ(fetched.size(), 3u);
  EXPECT_NE(fetched[0], fetched[1]);
  std::string line;
  for (const std::string& want : fetched) {
    ASSERT_TRUE(stream.ReadLine(line));
    EXPECT_EQ(line, want);
  }
  EXPECT_TRUE(stream.Idle());
}

// What the text road pulls goes into the store by the archive rule; the record road's records
// do not.
TEST_F(SourceServer, TextFetchesFeedTheArchive) {
  test::TClockGuard clock;  // 2026-12-14 10:00:00 UTC
  Use(TQV_DeviceKind::QV_Simul, TQV_PeerType::unknown, true);
  source.EnableArchive(true);
  StartServer();
  std::string text;
  int64_t time = 0;
  for (const auto& [code, payload] : {std::pair<uint16_t, std::string>{0x7F22, "kept"}, {0x7001, "version"},
                                      {0x7F23, "kept too"}}) {
    device->Push(DemoReport(code, payload));
    ASSERT_EQ(source.GetReport(text, time), QV_No_Err);
    ASSERT_FALSE(text.empty());
  }
  device->Push(DemoReport(0x7F22, "record road"));
  TGetReportItemStruct order;
  source.GetReportStruct(order);
  ASSERT_EQ(order.Report.GetReportCode(), 0x7F22);
  // The next minute's first item closes the minute's record.
  test::StepSeconds(60);
  device->Push(DemoReport(0x7F22, "next minute"));
  ASSERT_EQ(source.GetReport(text, time), QV_No_Err);
  ASSERT_TRUE(source.TcpServer()->FlushStore(20000));
  // Every item written so far, in order.
  std::vector<std::string> items;
  TStoreFileReader reader(-1);
  ASSERT_TRUE(reader.Open(source.TcpServer()->StorePath() + std::string(StoreCurrentPrefix) + "20261214_100000.dat"));
  for (TStoreDataRecord record; reader.Next(record);) {
    for (size_t pos = 0; pos < record.Data.size();) {
      const size_t n = static_cast<uint8_t>(record.Data[pos]);
      items.push_back(record.Data.substr(pos + 1, n));
      pos += n + 1;
    }
  }
  // Each behind the simulator's form item, which tells the archive's reader its values.
  ASSERT_GE(items.size(), 4u);
  ASSERT_EQ(items.size() % 2, 0u);
  for (size_t i = 0; i < items.size(); i += 2) EXPECT_EQ(items[i], "\x7F\xA8" "D") << i;
  EXPECT_EQ(items[1], "\x7F\x22kept");
  EXPECT_EQ(items[3], "\x7F\x23kept too");
  for (size_t i = 5; i < items.size(); i += 2) EXPECT_EQ(items[i], "\x7F\x22next minute");
}

// ---- The archive gives back what the live source delivered ----------------------------------

// A line whose report the archive keeps: a measurement, a second's time stamp, HTB values.
bool ArchivedLine(const std::string& line) {
  if (line.size() < 5) return false;
  return line[0] < '7' || (line[0] >= '8' && line[0] < 'F') || line.starts_with("7015;") || line.starts_with("7900;");
}

// The numbers of a line after its code, and those of a record.
std::vector<double> LineNumbers(const std::string& line) {
  std::vector<double> out;
  for (size_t pos = line.find(';'); pos != std::string::npos && pos + 1 < line.size();) {
    const size_t next = line.find(';', pos + 1);
    const std::string field = line.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    if (field.find_first_not_of(' ') != std::string::npos) out.push_back(std::stod(field));
    pos = next;
  }
  return out;
}
std::vector<double> RecordNumbers(const TQV_ReportStruct& r) {
  std::vector<double> out;
  if (r.GetKind() == TQV_ValueKind::Message) {
    out.push_back(static_cast<double>(r.GetDataUInt32()));
  } else if (r.GetKind() == TQV_ValueKind::Phase) {
    const TQV_PhaseValues phases = r.GetPhases();
    for (int i = 0; i < r.GetValueCount(); ++i) out.push_back(static_cast<double>(phases[i].Whole) + phases[i].Fraction);
  } else {
    const TQV_DoubleValues values = r.GetDoubles();
    out.assign(values.begin(), values.begin() + r.GetValueCount());
  }
  return out;
}

// What an "ARCHIVE:" source reading hours 10 and 11 of the server at port gives, as text lines
// and as records: the lines that were delivered live, value for value. measurements: false
// leaves the measurements' values out of the comparison.
void ExpectArchiveGivesBack(uint16_t port, const std::vector<std::string>& delivered, bool measurements) {
  const std::string address = "ARCHIVE:127.0.0.1:" + std::to_string(port) + " 20261214_100000;20261214_115959";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::string> lines;
  std::vector<TQV_ReportStruct> records;
  TQV_ErrorCode ends[2] = {QV_No_Err, QV_No_Err};
  for (int road = 0; road < 2; ++road) {
    TSourceItem archive{CreateMultiSource(), nullptr, true};
    std::string connection = address;
    ASSERT_EQ(OpenSourceConnection(archive, connection, true, false), QV_No_Err) << connection;
    std::string line;
    int64_t time = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (road == 0) {
        if ((ends[road] = archive.GetReport(line, time)) != QV_No_Err) break;
        if (ArchivedLine(line)) lines.push_back(line);
        continue;
      }
      TGetReportItemStruct order;
      archive.GetReportStruct(order);
      if (order.Report.GetKind() == TQV_ValueKind::Error) {
        ends[road] = order.Report.ErrorCode;
        break;
      }
      if (order.Report.GetKind() == TQV_ValueKind::None) continue;
      line.clear();
      order.Report.ToText(line, archive.FormatSettings());
      if (ArchivedLine(line)) records.push_back(order.Report);
    }
  }
  EXPECT_EQ(ends[0], QV_Err_EndOfFile);
  EXPECT_EQ(ends[1], QV_Err_EndOfFile);
  ASSERT_EQ(lines.size(), delivered.size());
  ASSERT_EQ(records.size(), delivered.size());
  for (size_t i = 0; i < delivered.size(); ++i) {
    if (!measurements && delivered[i][0] != '7') continue;
    EXPECT_EQ(lines[i], delivered[i]) << "line " << i;
    const std::vector<double> want = LineNumbers(delivered[i]), have = RecordNumbers(records[i]);
    ASSERT_EQ(have.size(), want.size()) << "record " << i << ": " << delivered[i];
    // The line shows 2 decimals at least (HTB values), the others 7 and more.
    const double tolerance = delivered[i].starts_with("7900;") ? 0.005 : 5e-7;
    for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(have[k], want[k], tolerance) << "record " << i << ": " << delivered[i];
  }
}

enum class TLiveKind { Simulator, EspLan, ColdFireLan };

class ArchiveReadBack : public ::testing::TestWithParam<TLiveKind> {
 protected:
  void TearDown() override { ConfigSimulator(0, 0); }
};

// The connection string of a live kind, with its rig (started) when it needs one.
std::string LiveConnection(TLiveKind kind, std::unique_ptr<rig::LanEmulator>& emu) {
  if (kind == TLiveKind::Simulator) {
    ConfigSimulator(0, 1);  // HTB reports too
    return "DemoData";
  }
  const bool esp = kind == TLiveKind::EspLan;
  emu = std::make_unique<rig::LanEmulator>(esp ? rig::LanEmulator::Generation::ESP : rig::LanEmulator::Generation::ColdFire);
  emu->SetIntervalMs(10);
  emu->SetTimestampEvery(10);
  emu->SetColdFireMeasuring(!esp);
  if (!emu->Start()) return {};
  return emu->Ip();
}

// Opens connection on a new source and sets the simulator to 10 ms.
void OpenLive(TSourceItem& live, TLiveKind kind, std::string connection) {
  // The instrument answers on this machine: on an emulated CPU its answer to the log-on can take
  // longer than a real instrument's 500 ms; waited for, it is no failure of what is tested here.
  live.SetLanConnectAnswerMs(20000);
  ASSERT_EQ(OpenSourceConnection(live, connection, true, false), QV_No_Err) << connection;
  if (kind == TLiveKind::Simulator) {
    std::string rate("\x23", 1);  // 10 ms
    ASSERT_EQ(live.SendCommand(rate), QV_No_Err) << rate;
  }
}

// Reads the source live, with its server's store on, while the store's clock passes an hour's
// end, a second for every stored line: the lines the archive is to give back. simulator: wait
// for HTB values too.
void ReadLiveAcrossAnHour(TSourceItem& live, bool simulator, std::vector<std::string>& delivered) {
  size_t values = 0, htb = 0;
  bool nextHour = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string line;
  int64_t time = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(live.GetReport(line, time), QV_No_Err) << line;
    if (!ArchivedLine(line)) continue;
    delivered.push_back(line);
    if (nextHour) break;  // its item closed the hour before
    htb += line.starts_with("7900;");
    values += line[0] != '7';
    test::StepSeconds(1);
    if (values >= 40 && (!simulator || htb >= 2)) {
      // The first item of the next hour's first minute files the last one.
      test::SetUtc(2026, 12, 14, 12, 0, 5);
      nextHour = true;
    }
  }
  ASSERT_TRUE(nextHour) << values << " values, " << htb << " HTB";
}

// A source with its server's store on is read live while the store's clock passes an hour's
// end; then an "ARCHIVE:" source reads both hours back. Every stored line comes back as it was
// delivered, value for value, and so do the records of an "ARCHIVE:" source read with records.
TEST_P(ArchiveReadBack, EveryStoredLineComesBackAsTheLiveSourceDeliveredIt) {
  test::TClockGuard clock;
  test::SetUtc(2026, 12, 14, 10, 59, 45);
  test::TTempDir dir{"qv_archive_values"};
  ASSERT_TRUE(dir.Ok());
  std::unique_ptr<rig::LanEmulator> emu;
  const std::string connection = LiveConnection(GetParam(), emu);
  ASSERT_FALSE(connection.empty());
  TSourceItem live{CreateMultiSource(), nullptr, true};
  std::string error;
  live.SetupArchive(error, dir.Path());
  live.EnableArchive(true);
  uint16_t port = 0;
  ASSERT_TRUE(live.StartTcpServer(port));
  OpenLive(live, GetParam(), connection);
  std::vector<std::string> delivered;
  ReadLiveAcrossAnHour(live, GetParam() == TLiveKind::Simulator, delivered);
  if (HasFatalFailure()) return;
  live.CloseConnection();
  ASSERT_TRUE(live.TcpServer()->FlushStore(20000));

  ExpectArchiveGivesBack(port, delivered, true);
}

// A recording of the live kind in dir, of twice what a read across an hour takes (so that its
// replay does not end before): report lines, or with bytes the instrument's byte stream. Empty
// when the kind records no bytes.
std::string MakeRecording(TLiveKind kind, const std::string& dir, bool bytes) {
  std::unique_ptr<rig::LanEmulator> emu;
  const std::string connection = LiveConnection(kind, emu);
  EXPECT_FALSE(connection.empty());
  TSourceItem recorder{CreateMultiSource(), nullptr, true};
  std::string error;
  recorder.SetOutputPath(error, dir + "/");
  OpenLive(recorder, kind, connection);
  if (::testing::Test::HasFailure()) return {};
  if (bytes ? !recorder.StartSaveBinaryData("served") : !recorder.StartSaveReportData("served", error)) return {};
  size_t values = 0, htb = 0;
  std::string line;
  int64_t time = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((values < 100 || (kind == TLiveKind::Simulator && htb < 6)) && std::chrono::steady_clock::now() < deadline) {
    EXPECT_EQ(recorder.GetReport(line, time), QV_No_Err) << line;
    if (!ArchivedLine(line)) continue;
    htb += line.starts_with("7900;");
    values += line[0] != '7';
  }
  EXPECT_TRUE(bytes ? recorder.StopSaveBinaryData() : recorder.StopSaveReportData());
  recorder.CloseConnection();
  const std::string suffix = bytes ? "_served_QV_BinaryData.bin" : "_served_QV_ReportData.txt";
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().ends_with(suffix)) return e.path().string();
  ADD_FAILURE() << "no recording";
  return {};
}

// A source whose server stores replays the recording: the archive gives back every stored line
// as the replay delivered it, on both roads.
void ServeReplayAndReadBack(const std::string& dir, const std::string& recording, bool simulator) {
  TSourceItem live{CreateMultiSource(), nullptr, true};
  std::string error;
  live.SetupArchive(error, dir);
  live.EnableArchive(true);
  uint16_t port = 0;
  ASSERT_TRUE(live.StartTcpServer(port));
  std::string connection = recording;
  ASSERT_EQ(OpenSourceConnection(live, connection, true, false), QV_No_Err) << connection;
  std::vector<std::string> delivered;
  ReadLiveAcrossAnHour(live, simulator, delivered);
  if (::testing::Test::HasFatalFailure()) return;
  live.CloseConnection();
  ASSERT_TRUE(live.TcpServer()->FlushStore(20000));

  ExpectArchiveGivesBack(port, delivered, true);
}

// A report recording of each live kind: its lines are not internal reports and must not be
// stored or read back as such.
TEST_P(ArchiveReadBack, EveryStoredLineOfAReplayedRecordingComesBackAsTheReplayDeliveredIt) {
  test::TClockGuard clock;
  test::SetUtc(2026, 12, 14, 10, 59, 45);
  test::TTempDir dir{"qv_archive_replay"};
  ASSERT_TRUE(dir.Ok());
  const std::string recording = MakeRecording(GetParam(), dir.Path(), false);
  ASSERT_FALSE(recording.empty());
  ServeReplayAndReadBack(dir.Path(), recording, GetParam() == TLiveKind::Simulator);
}

// The same with a recording of the instrument's bytes.
TEST_P(ArchiveReadBack, EveryStoredLineOfAReplayedByteRecordingComesBackAsTheReplayDeliveredIt) {
  if (GetParam() == TLiveKind::Simulator) GTEST_SKIP() << "the simulator records no bytes";
  test::TClockGuard clock;
  test::SetUtc(2026, 12, 14, 10, 59, 45);
  test::TTempDir dir{"qv_archive_bytes"};
  ASSERT_TRUE(dir.Ok());
  const std::string recording = MakeRecording(GetParam(), dir.Path(), true);
  ASSERT_FALSE(recording.empty());
  ServeReplayAndReadBack(dir.Path(), recording, false);
}

// A recording of 24 channels: its lines are longer than one archive item holds, and come back
// whole on both roads.
TEST(ArchiveReadBackOfLines, ALineLongerThanAnItemComesBackWhole) {
  test::TClockGuard clock;
  test::SetUtc(2026, 12, 14, 10, 59, 45);
  test::TTempDir dir{"qv_archive_long"};
  ASSERT_TRUE(dir.Ok());
  const std::string recording = dir.Path() + "/20261214_105945_long_QV_ReportData.txt";
  {
    std::ofstream out(recording, std::ios::binary);
    for (int second = 1; second <= 60; ++second) {
      out << "7015; " << second << "\r\n";
      std::string line = "0900";
      for (int channel = 0; channel < 24; ++channel) {
        const std::string value = std::to_string(10000000 + second * 100 + channel) + ".00103474036";
        line += ';' + std::string(26 - value.size(), ' ') + value;
      }
      out << line << "\r\n";  // 652 bytes: three items
    }
  }
  ServeReplayAndReadBack(dir.Path(), recording, false);
}

// Hours stored by the version before the form items (its files, with the lines its live source
// delivered, from the test above): the older instruments' and ESP instruments' hours come back
// as they were delivered on both roads; of a simulator's hours the time stamps and the HTB
// values do, its measurements cannot be told from an ESP instrument's (README).
TEST_P(ArchiveReadBack, HoursStoredByTheEarlierVersionComeBack) {
  static constexpr const char* kNames[] = {"simulator", "esp", "coldfire"};
  const std::string fixture = std::string(QV_TEST_DATA_DIR) + "/archive_earlier/" + kNames[static_cast<int>(GetParam())];
  test::TClockGuard clock;
  test::SetUtc(2026, 12, 14, 12, 0, 30);
  test::TTempDir dir{"qv_archive_earlier"};
  ASSERT_TRUE(dir.Ok());
  TSourceItem server{CreateMultiSource(), nullptr, true};
  std::string error;
  server.SetupArchive(error, dir.Path());
  server.EnableArchive(true);
  uint16_t port = 0;
  ASSERT_TRUE(server.StartTcpServer(port));
  for (const char* hour : {"10", "11"})
    std::filesystem::copy_file(fixture + "_" + hour + ".dat", server.TcpServer()->StorePath() + std::string(StoreArchivePrefix) +
                                                                  "20261214_" + hour + "0000.dat");
  std::vector<std::string> delivered;
  std::ifstream in(fixture + ".lines");
  for (std::string line; std::getline(in, line);) delivered.push_back(line);
  ASSERT_FALSE(delivered.empty());
  ExpectArchiveGivesBack(port, delivered, GetParam() != TLiveKind::Simulator);
}

INSTANTIATE_TEST_SUITE_P(Sources, ArchiveReadBack,
                         ::testing::Values(TLiveKind::Simulator, TLiveKind::EspLan, TLiveKind::ColdFireLan));

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A source's log client reading another source's server: unread lines are kept up to the
// ring's limit, and the next line taken after a drop says so, once.
TEST(SourceTcpLog, TenThousandUnreadLinesThenOneOverflowReport) {
  test::TTempDir dir{"qv_source_tcplog"};
  TSourceItem server{CreateMultiSource(), nullptr, true};
  TSourceItem client{CreateMultiSource(), nullptr, true};
  std::string error;
  server.SetupArchive(error, dir.Path());
  uint16_t port = 0;
  ASSERT_TRUE(server.StartTcpServer(port));
  server.TcpReportLogTime("offered", 0, std::nan(""));
  std::string address = "127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(client.OpenTcpLog(address, "PHASELOG", false, "", false, ""), QV_No_Err) << address;
  const size_t n = TTcpLogRing::MaxLines + 3;
  for (size_t i = 0; i < n; ++i) server.TcpReportLogTime("record " + std::to_string(i), 0, std::nan(""));
  const int64_t end = rig::RigNowMs() + 30000;
  while (client.TcpLogLines().Dropped() < 3 && rig::RigNowMs() < end) usleep(2000);
  ASSERT_EQ(client.TcpLogLines().Dropped(), 3u);
  std::string line;
  EXPECT_EQ(client.GetTcpLog(line), QV_Err_ReceiveBufferOverflow);
  EXPECT_EQ(line, "record 0");
  EXPECT_EQ(client.GetTcpLog(line), QV_No_Err);
  EXPECT_EQ(line, "record 1");
  client.CloseTcpLog();
  EXPECT_EQ(client.GetTcpLog(line), QV_No_Err);
  EXPECT_EQ(line, "");
}

}  // namespace
}  // namespace qv
