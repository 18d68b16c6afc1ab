/*
 * Checks the wrapper around the dynamically loaded UYD library: loading and its failures, the
 * single library initialisation shared by all wrappers, enumeration, commands that change the
 * connection configuration, job start, text buffers and data reads. Loading is global and happens
 * on first use; a failed load is remembered as text and the next use tries again. The load tests
 * manage the double themselves, while the others use the fixture that provides it for the test's
 * length.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UYDTestSupport.h"
#include "network/UYD_Library.h"

namespace qv {
namespace {

using test::QvmLinkLoaded;
using test::TQvmDouble;
using test::TUYDDoubleTest;

// Building a wrapper triggers loading, so its construction alone shows whether the load throws; on
// success it is freed at once.
std::string ExceptionText(bool logToFile) {
  try {
    TUYDLib lib(logToFile);
  } catch (const EUYDLibException& e) {
    return e.what();
  }
  return "no exception";
}

TEST(UYDLibraryLoad, NothingFindableGivesTheLoadErrorAndALaterUseSucceeds) {
  UnloadUYDLib();
  ASSERT_FALSE(QvmLinkLoaded());
  // With nothing findable the constructor throws, and the same text stays readable afterwards.
  EXPECT_EQ(ExceptionText(true), "Load error libqvm_link.so: not found");
  EXPECT_FALSE(IsUYDLibLoaded());
  EXPECT_EQ(GetUYDLoadError(), "Load error libqvm_link.so: not found");
  std::vector<std::string> list;
  // The static enumeration loads too, so it throws as well.
  EXPECT_THROW(TUYDLib::Enumerate_uyd_ipV4(list, 0), EUYDLibException);

  // Once the double is findable, the next use loads it.
  TQvmDouble double_;
  {
    TUYDLib lib(true);
    EXPECT_TRUE(IsUYDLibLoaded());
    // The flag passed by this first creator reaches init_lib.
    EXPECT_EQ(double_.InitFlag(), 1);
    EXPECT_EQ(GetUYDLoadError(), "");
  }
  // Without a fixture, the test unloads here so the library is released before its double is freed
  // at the end of scope.
  UnloadUYDLib();
}

TEST(UYDLibraryLoad, MissingFunctionUnloadsTheLibraryAgain) {
  UnloadUYDLib();
  {
    // A double built without get_data: the load fails on the missing function before init_lib is
    // ever called, and the library is let go.
    TQvmDouble noGetData(test::QvmDoubleNoGetDataPath());
    EXPECT_EQ(ExceptionText(false), "Load error libqvm_link.so: get_data: not found");
    EXPECT_FALSE(IsUYDLibLoaded());
    EXPECT_EQ(noGetData.Count("init_lib"), 0);
  }
  // With the test's own handle gone, nothing holds the library any more.
  EXPECT_FALSE(QvmLinkLoaded());
}

class UYDLibrary : public TUYDDoubleTest {};

TEST_F(UYDLibrary, InitLibOnceWithTheFirstCreatorsFlag) {
  TUYDLib first(true);
  TUYDLib second(false);
  // init_lib runs once with the first creator's flag, while each wrapper gets its own library ID.
  EXPECT_EQ(Double->Count("init_lib"), 1);
  EXPECT_EQ(Double->InitFlag(), 1);
  EXPECT_EQ(Double->Count("create_lib_id"), 2);
  EXPECT_NE(first.LibID(), second.LibID());
  EXPECT_EQ(first.Config().mode, 3);
  EXPECT_EQ(first.Config().interval_ms, 0);
  // The default configuration is mode 3 with interval 0, which has no interval code and so gives
  // 0xFF00.
  EXPECT_EQ(first.GetReportHeader(), 0xFF00);
}

TEST_F(UYDLibrary, EnumerationLoadsWithLogToFileFalseAndSplitsTheList) {
  struct Case {
    std::string text;
    uint8_t status;
    std::vector<std::string> list;
  };
  // The list is replaced, not added to, and split at "; "; the last item keeps the buffer's NUL,
  // and a non-zero status is still returned together with the text written.
  const Case cases[] = {
      {"", 0, {std::string(1, '\0')}},
      {"127.0.0.2", 0, {std::string("127.0.0.2\0", 10)}},
      {"127.0.0.2; 127.0.0.3:5000", 0, {"127.0.0.2", std::string("127.0.0.3:5000\0", 15)}},
      {"127.0.0.2; ", 0, {"127.0.0.2", std::string(1, '\0')}},
      {"127.0.0.2;127.0.0.3", 1, {std::string("127.0.0.2;127.0.0.3\0", 20)}},
  };
  for (const auto& c : cases) {
    Double->SetText("enumeration", c.text);
    Double->SetStatus("enumerate_zrk_ipV4", c.status);
    std::vector<std::string> list{"old"};
    EXPECT_EQ(TUYDLib::Enumerate_uyd_ipV4(list, 0), c.status) << c.text;
    EXPECT_EQ(list, c.list) << c.text;
  }
  EXPECT_EQ(Double->Count("init_lib"), 1);
  // Enumeration is the first use here, so it loads the library itself with a false flag.
  EXPECT_EQ(Double->InitFlag(), 0);
  // A full list of 1024 bytes without NUL is read within the buffer.
  Double->SetText("enumeration", std::string(2000, '1'));
  std::vector<std::string> list;
  TUYDLib::Enumerate_uyd_ipV4(list, 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], std::string(1024, '1'));
}

TEST_F(UYDLibrary, CommandsChangeTheConfigurationOrAreIgnoredWithoutACall) {
  struct Case {
    std::string command;
    uint8_t status;
    int channels, mode, interval;  // expected configuration afterwards
  };
  // Each row's expected configuration builds on the rows before it, because the wrapper keeps its
  // configuration between commands; rows with status 20 are ignored, change nothing and make no
  // library call.
  const Case cases[] = {
      {"\x25", 0, 0, 3, 50},
      {"\x20", 0, 0, 3, 1},
      {"\x2D", 0, 0, 3, 20000},
      {std::string("\x3F\x0C", 2), 0, 12, 3, 20000},
      {std::string("\x30", 1), 0, 0, 3, 20000},
      {"\x3A", 0, 10, 3, 20000},
      {"\x43", 0, 10, 3, 20000},
      {"\x40", 0, 10, 0, 20000},
      {"\x45", 0, 10, 5, 20000},
      {"\x2E", 20, 10, 5, 20000},
      {"\x2F", 20, 10, 5, 20000},
      {"\x46", 20, 10, 5, 20000},
      {"\xA5", 20, 10, 5, 20000},
      {"\x3F", 20, 10, 5, 20000},  // the channel count byte is missing
      {std::string(1, '\0'), 20, 10, 5, 20000},
      {"", 20, 10, 5, 20000},
  };
  TUYDLib lib(false);
  for (const auto& c : cases) {
    const int calls = Double->Count("set_connection_config");
    EXPECT_EQ(lib.SetCommand(c.command), c.status) << "cmd " << int(c.command.empty() ? -1 : uint8_t(c.command[0]));
    // Each accepted command, even one that changes nothing, sends the whole configuration once.
    EXPECT_EQ(Double->Count("set_connection_config"), calls + (c.status == 0 ? 1 : 0));
    EXPECT_EQ(lib.Config().channel_count, c.channels);
    EXPECT_EQ(lib.Config().mode, c.mode);
    EXPECT_EQ(lib.Config().interval_ms, c.interval);
  }
  QvmConfig applied{};
  Double->GetConfig(&applied);
  EXPECT_EQ(applied.channel_count, 10);
  EXPECT_EQ(applied.mode, 5);
  EXPECT_EQ(applied.interval_ms, 20000);

  // A configuration the library refuses does not come into force.
  Double->SetStatus("set_connection_config", 9);
  EXPECT_EQ(lib.SetCommand("\x21"), 9);
  EXPECT_EQ(lib.Config().interval_ms, 20000);
}

TEST_F(UYDLibrary, StartJobReadsTheJobsConfigurationBack) {
  TUYDLib lib(false);
  const QvmConfig job = Config(4, 3, 100);
  Double->SetJobConfig(&job);
  Double->SetStatus("start_job", 10);
  // A failing start returns its status without reading the configuration back, so the header stays
  // at 0xFF00.
  EXPECT_EQ(lib.StartJob(), 10);
  EXPECT_EQ(Double->Count("get_connection_config"), 0);
  EXPECT_EQ(lib.GetReportHeader(), 0xFF00);

  Double->SetStatus("start_job", 0);
  Double->SetStatus("get_connection_config", 12);
  // The job starts but reading its configuration fails; that status is returned and the channel
  // count stays 0.
  EXPECT_EQ(lib.StartJob(), 12);
  EXPECT_EQ(lib.GetChannelCount(), 0);

  Double->SetStatus("get_connection_config", 0);
  // Only when both calls succeed does the wrapper take the job's 4 channels and the header 0x3600.
  EXPECT_EQ(lib.StartJob(), 0);
  EXPECT_EQ(lib.GetChannelCount(), 4);
  EXPECT_EQ(lib.GetReportHeader(), 0x3600);
}

TEST_F(UYDLibrary, TextsComeOnlyFromWhatTheLibraryWroteThisCall) {
  TUYDLib lib(false);
  ASSERT_EQ(lib.OpenConnectionIpV4("127.0.0.2"), 0);
  EXPECT_NE(Double->CallLog().find("open_connection_ipV4(7,127.0.0.2)"), std::string::npos);

  // A failing get_error_text writes nothing: the text is empty, not the address sent before.
  Double->SetStatus("get_error_text", 3);
  std::string text = "old";
  EXPECT_EQ(lib.GetErrorText(text), 3);
  // The buffer is cleared before the call, so the failure yields a single NUL and not the address
  // left from the open.
  EXPECT_EQ(text, std::string(1, '\0'));

  Double->SetStatus("get_error_text", 0);
  Double->SetText("error", "ABCD");
  EXPECT_EQ(lib.ReadErrorText(text), 0);
  EXPECT_EQ(text, std::string("ABCD\0", 5));

  Double->SetText("version", "V1.2");
  EXPECT_EQ(lib.GetDeviceVersion(), std::string("V1.2\0", 5));
  Double->SetStatus("get_device_version", 8);
  // A failed version read gives an empty string, unlike the error text, which keeps its NUL.
  EXPECT_EQ(lib.GetDeviceVersion(), "");

  // An address text that does not fit the library's buffer never reaches the library.
  const int calls = Double->Count("open_connection_ipV4");
  // 1024 characters plus the NUL do not fit the 1024-byte buffer, so the wrapper returns bad
  // format itself.
  EXPECT_EQ(lib.OpenConnectionIpV4(std::string(1024, '1')), EcBadFormat);
  EXPECT_EQ(Double->Count("open_connection_ipV4"), calls);
}

TEST_F(UYDLibrary, GetDataHandsOutARecordOnlyOnSuccess) {
  TUYDLib lib(false);
  TUYDDataRecord out;
  // With nothing queued, get_data still succeeds, giving a record without values.
  EXPECT_EQ(lib.GetData(out), 0);  // nothing queued: a record without values
  EXPECT_EQ(out.value_count, 0);

  const QvmDataRecord queued = test::QvmDoubles(1234, {1.5, 2.5});
  Double->QueueData(&queued);
  ASSERT_EQ(lib.GetData(out), 0);
  EXPECT_EQ(out.time_ms, 1234u);
  EXPECT_EQ(out.value_count, 2);

  out.time_ms = 99;
  Double->QueueData(&queued);
  Double->SetStatus("get_data", 13);
  // A failing read leaves the caller's record as it was, which the preset time of 99 shows.
  EXPECT_EQ(lib.GetData(out), 13);
  EXPECT_EQ(out.time_ms, 99u);
  Double->SetErrors(77, 13);
  EXPECT_EQ(lib.GetLastError(), 77u);
  EXPECT_EQ(lib.GetLastOsError(), 13u);
  EXPECT_EQ(lib.GetLocalDeviceId(), 4242u);
}

}  // namespace
}  // namespace qv
