/*
 * Checks the UYD network device against the library's test double, which logs every call it
 * receives and can be told what status or text each call returns. The fixture builds devices whose
 * ping and sleep are replaced by lambdas that record the host and each wait, so a test can tell
 * what was probed and whether opening paused. Opening is expected to ping first, run the library
 * calls in a fixed order and close the connection again if a later step fails. Error statuses,
 * commands, closing and freeing are then checked through the device's error, header and open
 * state.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "UYDTestSupport.h"
#include "network/QV_UYD_Device.h"

namespace qv {
namespace {

using test::TUYDDoubleTest;

// The library calls in order, without their arguments.
std::vector<std::string> CallNames(const std::string& log) {
  // A log line without '(' is kept whole, because find then gives npos and substr takes the rest
  // of the string.
  std::vector<std::string> names;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) names.push_back(line.substr(0, line.find('(')));
  return names;
}

class UYDDevice : public TUYDDoubleTest {
 protected:
  std::unique_ptr<TQV_UYDDevice> Make(const std::string& ip = "127.0.0.2") {
    auto d = std::make_unique<TQV_UYDDevice>(0, 0, nullptr, true, ip, false);
    // Every ping must ask for a 1500 ms timeout; the reply text and the reachability come from the
    // fixture's fields, so a test sets them before opening.
    d->SetPing([this](const std::string& host, uint32_t timeoutMs, std::string& reply) {
      Pinged.push_back(host);
      EXPECT_EQ(timeoutMs, 1500u);
      reply = PingReply;
      return Reachable;
    });
    d->SetSleeper([this](uint32_t ms) { Sleeps.push_back(ms); });
    return d;
  }
  std::unique_ptr<TQV_UYDDevice> Opened() {
    // Mode 3 with a 100 ms interval is the pair that gives the report header 0x3600 checked by the
    // tests.
    const QvmConfig job = Config(4, 3, 100);
    Double->SetJobConfig(&job);
    auto d = Make();
    std::string text;
    // The text is streamed on failure so that a failed open shows the reason.
    EXPECT_TRUE(d->OpenPort(text)) << text;
    return d;
  }

  bool Reachable = true;
  std::string PingReply = "64 bytes from 127.0.0.2";
  std::vector<std::string> Pinged;
  std::vector<uint32_t> Sleeps;
};

TEST_F(UYDDevice, NewDeviceDescribesItself) {
  // The largest 64-bit unsigned value, so the description must print the ID in full and unsigned.
  Double->SetLocalId(18446744073709551615ull);
  auto d = Make();
  EXPECT_EQ(d->ToString(), "QV_UYDDevice: IP=127.0.0.2, GUI-ID=18446744073709551615, PeerType=UYD");
  EXPECT_EQ(d->GetDeviceKind(), TQV_DeviceKind::QV_UYDNet);
  EXPECT_EQ(d->GetPeerType(), TQV_PeerType::UYD);
  EXPECT_FALSE(d->GetDirectWrite());
  EXPECT_FALSE(d->GetPortIsOpened());
  EXPECT_FALSE(d->CheckDeviceClosed());
}

TEST_F(UYDDevice, OpeningConnectsStartsTheJobAndTakesItsHeader) {
  auto d = Opened();
  EXPECT_TRUE(d->GetPortIsOpened());
  EXPECT_EQ(d->GetReportHeader(), 0x3600);
  EXPECT_EQ(Pinged, std::vector<std::string>{"127.0.0.2"});
  // One pause of 100 ms follows the successful tracker call; it is skipped when that call fails.
  EXPECT_EQ(Sleeps, std::vector<uint32_t>{100});
  const std::vector<std::string> expected = {"init_lib",           "create_lib_id",       "get_local_device_id",
                                             "open_connection_ipV4", "get_device_version", "disable_all_tracker",
                                             "start_job",          "get_connection_config"};
  EXPECT_EQ(CallNames(Double->CallLog()), expected);
  EXPECT_NE(Double->CallLog().find("open_connection_ipV4(7,127.0.0.2)"), std::string::npos);
  // Opening an open device asks nothing more.
  std::string text;
  EXPECT_TRUE(d->OpenPort(text));
  EXPECT_EQ(Double->Count("open_connection_ipV4"), 1);
}

TEST_F(UYDDevice, UnreachableOrMalformedAddressFailsWithoutAskingTheLibrary) {
  struct Case {
    std::string ip;
    bool reachable;
    std::string reply;
    bool pinged;
    std::string text;
  };
  // The text is the fixed prefix plus the address, followed by ": " and the ping's reply only when
  // that reply is non-empty; the last three addresses are refused before any ping.
  const Case cases[] = {
      {"127.0.0.9", false, "", true, "No connection to network device 127.0.0.9"},
      {"127.0.0.9", false, "timeout", true, "No connection to network device 127.0.0.9: timeout"},
      // Only an address is ever handed to the ping.
      {"-f", true, "", false, "No connection to network device -f"},
      {"127.0.0.2 -c 100", true, "", false, "No connection to network device 127.0.0.2 -c 100"},
      {"", true, "", false, "No connection to network device "},
  };
  for (const auto& c : cases) {
    Pinged.clear();
    Reachable = c.reachable;
    PingReply = c.reply;
    auto d = Make(c.ip);
    // Preset so the test proves the failure text replaces what was there instead of adding to it.
    std::string text = "stale";
    EXPECT_FALSE(d->OpenPort(text)) << c.ip;
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(d->GetLastError(), QV_Err_ConnectFailed);
    EXPECT_EQ(d->GetLastErrorText(), c.text);
    EXPECT_EQ(Pinged.size(), c.pinged ? 1u : 0u) << c.ip;
  }
  // No case gets as far as the library, whether the ping failed or was never made.
  EXPECT_EQ(Double->Count("open_connection_ipV4"), 0);
}

TEST_F(UYDDevice, RefusedConnectionGivesConnectFailedWithTheLibrarysText) {
  // With the open refused, the text is the library's error text rather than the fixed
  // no-connection text, and the job is never started.
  Double->SetStatus("open_connection_ipV4", EcConnectionRefused);
  Double->SetText("error", "connection refused by 127.0.0.2");
  auto d = Make();
  std::string text;
  EXPECT_FALSE(d->OpenPort(text));
  EXPECT_EQ(d->GetLastError(), QV_Err_ConnectFailed);
  EXPECT_STREQ(text.c_str(), "connection refused by 127.0.0.2");
  EXPECT_EQ(Double->Count("start_job"), 0);
  EXPECT_FALSE(d->GetPortIsOpened());
}

TEST_F(UYDDevice, FailingTrackerCallDoesNotStopTheOpeningNorWait) {
  // A failing tracker call is passed over: opening still starts the job but skips the pause that
  // follows a successful call.
  Double->SetStatus("disable_all_tracker", EcError);
  auto d = Opened();
  EXPECT_TRUE(d->GetPortIsOpened());
  EXPECT_TRUE(Sleeps.empty());
  EXPECT_EQ(Double->Count("start_job"), 1);
}

TEST_F(UYDDevice, FailingJobStartClosesTheConnectionAgain) {
  // Timed out maps to the request-timeout code, and OpenPort itself closes the connection it had
  // just opened.
  Double->SetStatus("start_job", EcTimedOut);
  Double->SetText("error", "job timed out");
  auto d = Make();
  std::string text;
  EXPECT_FALSE(d->OpenPort(text));
  EXPECT_EQ(d->GetLastError(), QV_Err_RequestTimeout);
  EXPECT_STREQ(text.c_str(), "job timed out");
  EXPECT_EQ(Double->Count("close_connection"), 1);
  EXPECT_FALSE(d->GetPortIsOpened());
  d.reset();  // not open: freeing it closes nothing more
  EXPECT_EQ(Double->Count("close_connection"), 1);
}

TEST_F(UYDDevice, EveryStatusBecomesTheDevicesError) {
  struct Case {
    uint8_t status;
    TQV_ErrorCode code;
    bool readsText;
    uint32_t osError;
  };
  // Status 20 gets the fixed "Command ignored" without asking the library; status 5 also fetches
  // the OS error, which SetErrors sets to 13; an unlisted status such as 42 falls back to the
  // generic library error.
  const Case cases[] = {
      {1, QV_UYD_BufferToSmall, true, 0},  {2, QV_Err_BadFormat, true, 0},
      {3, QV_UYD_LibIdNotFound, true, 0},  {4, QV_UYD_LastError, true, 0},
      {5, QV_System_Err, true, 13},        {7, QV_UYD_Error, true, 0},
      {12, QV_Err_Disconnected, true, 0},  {13, QV_Err_DataTransferInterrupted, true, 0},
      {20, QV_CmdIgnored, false, 0},       {42, QV_UYD_Error, true, 0},
  };
  Double->SetErrors(77, 13);
  Double->SetText("error", "library says no");
  auto d = Make();
  for (const auto& c : cases) {
    // Resetting first makes each case start from no error, so the get_error_text count taken next
    // measures this case alone.
    d->SetError(0);
    const int texts = Double->Count("get_error_text");
    d->SetError(c.status);
    EXPECT_EQ(d->GetLastError(), c.code) << int(c.status);
    EXPECT_STREQ(d->GetLastErrorText().c_str(), c.readsText ? "library says no" : "Command ignored") << int(c.status);
    EXPECT_EQ(Double->Count("get_error_text"), texts + (c.readsText ? 1 : 0));
    EXPECT_EQ(d->GetLastOSError(), c.osError) << int(c.status);
  }
  // Only status 4 asks for the library's error number, only 5 for the system's.
  EXPECT_EQ(Double->Count("get_last_error"), 1);
  EXPECT_EQ(Double->Count("get_last_os_error"), 1);
  EXPECT_EQ(d->GetLibLastError(), 77u);
  d->SetError(0);
  EXPECT_EQ(d->GetLastError(), QV_No_Err);
  EXPECT_EQ(d->GetLastErrorText(), "");
}

TEST_F(UYDDevice, CommandsChangeTheHeaderOrAreIgnored) {
  auto d = Opened();
  ASSERT_EQ(d->GetReportHeader(), 0x3600);
  // The command takes effect at once: the header drops to 0x3200 and the double receives a 5 ms
  // interval with the job's channel count kept at 4.
  EXPECT_TRUE(d->WriteCommand("\x22"));
  EXPECT_EQ(d->GetReportHeader(), 0x3200);
  QvmConfig applied{};
  Double->GetConfig(&applied);
  EXPECT_EQ(applied.interval_ms, 5);
  EXPECT_EQ(applied.channel_count, 4);

  // An ignored command fails, sets the fixed text and keeps the header from the command before.
  EXPECT_FALSE(d->WriteCommand("\x01"));
  EXPECT_EQ(d->GetLastError(), QV_CmdIgnored);
  EXPECT_EQ(d->GetLastErrorText(), "Command ignored");
  EXPECT_EQ(d->GetReportHeader(), 0x3200);

  EXPECT_TRUE(d->WriteCommand("\x44"));
  EXPECT_EQ(d->GetReportHeader(), 0x4200);
}

TEST_F(UYDDevice, ClosingTwiceClosesOnce) {
  auto d = Opened();
  EXPECT_TRUE(d->ClosePort());
  EXPECT_FALSE(d->GetPortIsOpened());
  // A second close on a closed device reports success without another library call.
  EXPECT_TRUE(d->ClosePort());
  EXPECT_EQ(Double->Count("close_connection"), 1);

  // A failing close still leaves the device closed.
  auto e = Opened();
  // close_connection answering with the closed status makes ClosePort return false.
  Double->SetStatus("close_connection", EcClosed);
  EXPECT_FALSE(e->ClosePort());
  EXPECT_FALSE(e->GetPortIsOpened());
}

TEST_F(UYDDevice, DeviceFreedWhileOpenEndsItsConnection) {
  auto d = Opened();
  // Freeing an open device closes its connection from the destructor.
  d.reset();
  EXPECT_EQ(Double->Count("close_connection"), 1);
}

TEST_F(UYDDevice, ConstructionFailsWhenTheLibraryCannotBeLoaded) {
  // The fixture's double is freed too, so no library is findable and the constructor must throw
  // the load error.
  UnloadUYDLib();
  Double.reset();
  try {
    TQV_UYDDevice d(0, 0, nullptr, true, "127.0.0.2", false);
    FAIL() << "constructed without the library";
  } catch (const EUYDLibException& e) {
    EXPECT_STREQ(e.what(), "Load error libqvm_link.so: not found");
  }
}

}  // namespace
}  // namespace qv
