// Serial instruments through the built library, as an application meets them: a private mount
// namespace holds a /dev of its own with /dev/ttyQV0 linked to a pseudo-terminal and its
// /dev/serial/by-path link, and a lock directory of its own; a thread plays the instrument (ESP
// or ColdFire).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ApiClient.h"
#include "core/PrivateMount.h"
#include "rigs/SerialInstrument.h"

namespace {

namespace fs = std::filesystem;

std::string LibraryPath() { return std::string(QV_BINARY_DIR) + "/lib/libqv_linux_aarch64.so"; }

// A /dev with the pseudo-terminal's slaves still reachable under /dev/pts. The masters were
// opened before /dev was covered. Empty on success, else what failed.
std::string BuildDev(const std::string& pts, const std::string& slave) {
  if (::mount("/dev/pts", pts.c_str(), nullptr, MS_BIND, nullptr) != 0) return "bind /dev/pts";
  if (!qv::test::MountTmpfs("/dev", 256)) return "tmpfs on /dev";
  ::mkdir("/dev/pts", 0755);
  if (::mount(pts.c_str(), "/dev/pts", nullptr, MS_BIND, nullptr) != 0) return "bind back /dev/pts";
  // The stepping stone lies in the machine's /tmp: it goes once it is no longer mounted on.
  ::umount2(pts.c_str(), MNT_DETACH);
  ::rmdir(pts.c_str());
  std::error_code ec;
  fs::create_directories("/dev/serial/by-path", ec);
  fs::create_symlink(slave, "/dev/ttyQV0", ec);
  if (ec) return "link /dev/ttyQV0";
  fs::create_symlink("../../ttyQV0", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", ec);
  if (ec) return "by-path link";
  // Lock files land in a directory of the namespace, never in the machine's.
  const std::string lockDir = fs::is_symlink("/var/lock") ? "/run/lock" : "/var/lock";
  if (!qv::test::MountTmpfs(lockDir, 64)) return "tmpfs on " + lockDir;
  return {};
}

struct TRecord {
  uint8_t Kind = 0;
  uint8_t Result = 0;
  uint16_t Code = 0;
  std::string Data;
};

TRecord NextRecord(ApiClient& api, int32_t id) {
  unsigned char raw[512] = {};
  api.GetReportStruct(id, raw);
  TRecord r;
  r.Kind = raw[0];
  r.Result = raw[1];
  std::memcpy(&r.Code, raw + 2, 2);
  int32_t length = 0;
  std::memcpy(&length, raw + 4, 4);
  if (length > 0 && length <= 496) r.Data.assign(reinterpret_cast<char*>(raw) + 16, static_cast<size_t>(length));
  return r;
}

// Counts the measurements delivered until there are `count` or ms have passed.
size_t Measurements(ApiClient& api, int32_t id, size_t count, int ms) {
  size_t n = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (n < count && std::chrono::steady_clock::now() < end) {
    const TRecord r = NextRecord(api, id);
    if (r.Kind == 3 || r.Kind == 4 || r.Kind == 5)
      ++n;
    else if (r.Kind == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return n;
}

std::string Check(bool ok, const std::string& what) { return ok ? std::string() : what + "\n"; }

using TPtys = std::vector<std::unique_ptr<qv::test::TPty>>;

// Runs body in a private mount namespace whose /dev/ttyQV0 leads to the first of `count`
// pseudo-terminals (the others are for replugs: none can be made once /dev is covered), with the
// library loaded and the serial ports enumerated. body returns what failed, empty on success.
void WithInstrumentLines(size_t count,
                         const std::function<std::string(ApiClient&, TPtys&, const std::string&)>& body) {
  const auto result = qv::test::RunInPrivateMountNamespace([&]() -> std::string {
    TPtys ptys;
    for (size_t i = 0; i < count; ++i) {
      ptys.push_back(std::make_unique<qv::test::TPty>());
      if (ptys.back()->SlavePath().empty()) return "no pseudo-terminal";
    }
    const std::string pts = "/tmp/qv_serial_pts_" + std::to_string(::getpid());
    fs::create_directories(pts);
    if (std::string failure = BuildDev(pts, ptys[0]->SlavePath()); !failure.empty()) return failure;
    ApiClient api(LibraryPath());
    char list[1024] = {};
    api.Get<int32_t (*)(char*, int32_t)>("Multi_EnumerateDevices")(list, 1);
    return body(api, ptys, list);
  });
  if (!result.available) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(result.failure, "");
}

// The same with two lines, the second for a replug.
void WithInstrumentLine(
    const std::function<std::string(ApiClient&, qv::test::TPty&, qv::test::TPty&, const std::string&)>& body) {
  WithInstrumentLines(2, [&](ApiClient& api, TPtys& ptys, const std::string& list) {
    return body(api, *ptys[0], *ptys[1], list);
  });
}

TEST(SerialInstrumentsLibrary, EnumeratedOpenedReadAndReplugged) {
  WithInstrumentLine([](ApiClient& api, qv::test::TPty& first, qv::test::TPty& second, const std::string& list) {
    std::string failures;
    failures += Check(list.find("/dev/ttyQV0") != std::string::npos, "enumeration lists the port: " + list);

    // An ESP instrument that starts with its version record.
    qv::test::TEspInstrument esp(first);
    const std::string version = "ZRA2 / 2A 2 / FW: ZRA2-1.14 240826 / HW: 3.1 / IP: 0100A8C0";
    esp.SetVersion(version);
    esp.SetWaitForHost(true);
    esp.Start(2);
    std::string text;
    const int32_t opened = api.Open(0, "/dev/ttyQV0", text, true);
    failures += Check(opened == 1, "ESP open: " + std::to_string(opened) + " " + text);
    failures += Check(api.Get<int32_t (*)(int32_t)>("Multi_IsSerialDevice")(0) == 1, "IsSerialDevice");
    size_t delivered = Measurements(api, 0, 20, 10000);
    failures += Check(delivered >= 20, "ESP measurements before the unplug: " + std::to_string(delivered));
    // A command reaches the instrument while the application reads on.
    char interval[] = {0x23};
    failures += Check(api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand")(0, interval, 1) == 1,
                      "ESP command taken");
    const auto heard = [&] {
      const auto commands = esp.Commands();
      return std::find(commands.begin(), commands.end(), std::string(1, '\x23')) != commands.end();
    };
    for (int i = 0; i < 200 && !heard(); ++i) delivered += Measurements(api, 0, SIZE_MAX, 50);
    failures += Check(heard(), "the ESP command reached the instrument");

    // Unplug: the adapter and its link go. Replug: a new adapter behind the same name.
    // (The instrument pauses while its line is swapped, so that no write meets the closing.)
    esp.Stop();
    fs::remove("/dev/ttyQV0");
    first.CloseMaster();
    delivered += Measurements(api, 0, SIZE_MAX, 200);
    esp.UsePty(second);
    fs::create_symlink(second.SlavePath(), "/dev/ttyQV0");
    esp.Start(2);
    const size_t after = Measurements(api, 0, 30, 10000);
    failures += Check(after >= 30, "ESP measurements after the replug: " + std::to_string(after));
    delivered += after;
    // The instrument stops; what it sent arrives, each value once.
    esp.SetSilent(true);
    delivered += Measurements(api, 0, SIZE_MAX, 700);
    failures += Check(delivered == esp.MeasurementsSent(), "measurements delivered " + std::to_string(delivered) +
                                                               " of " + std::to_string(esp.MeasurementsSent()));
    api.CloseConnection(0);
    esp.Stop();
    failures += Check(!fs::exists("/run/lock/LCK..ttyQV0") && !fs::exists("/var/lock/LCK..ttyQV0"),
                      "lock file removed at close");
    return failures;
  });
}

// A ColdFire instrument opened at 9600 Bd: its version line first, then its measurement lines;
// a command goes out through the echo; unplugged, the application is told, and plugged in
// again the line reopens by itself and every measurement arrives once, in order.
TEST(SerialInstrumentsLibrary, ColdfireLinesCommandAndReplug) {
  WithInstrumentLine([](ApiClient& api, qv::test::TPty& first, qv::test::TPty& second, const std::string&) {
    std::string failures;
    qv::test::TColdfireInstrument cf(first);
    cf.Start(5);
    std::string text;
    const int32_t opened = api.Open(0, "/dev/ttyQV0:9600", text);
    if (opened != 1) return "ColdFire open: " + std::to_string(opened) + " " + text;

    std::vector<std::string> lines, errors;
    auto fetchUntil = [&](const std::function<bool()>& done, int ms = 10000) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      char buffer[1024];
      while (!done() && std::chrono::steady_clock::now() < end) {
        std::memset(buffer, 0, sizeof buffer);
        const int32_t r = api.GetReport(0, buffer);
        const std::string line = buffer;
        if (r == 1 && !line.empty()) lines.push_back(line);
        if (r != 1 && !line.empty()) errors.push_back(std::to_string(r) + ": " + line);
        if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return done();
    };
    auto measurements = [&] {
      size_t n = 0;
      for (const auto& l : lines) n += l.rfind("0900;", 0) == 0 ? 1 : 0;
      return n;
    };
    failures += Check(fetchUntil([&] { return measurements() >= 20; }), "measurements before the unplug");
    failures += Check(!lines.empty() && lines[0].rfind("7001", 0) == 0 &&
                          lines[0].find(qv::test::TColdfireInstrument::kVersion) != std::string::npos,
                      "version line first: " + (lines.empty() ? std::string() : lines[0]));
    char interval[] = {0x23};
    failures += Check(api.Get<int32_t (*)(int32_t, char*, int32_t)>("Multi_SendCommand")(0, interval, 1) == 1,
                      "command taken");
    auto heard = [&] {
      for (const auto& c : cf.Commands())
        if (c == std::string(1, '\x23')) return true;
      return false;
    };
    failures += Check(fetchUntil(heard), "the command reached the instrument");

    // Unplug: the adapter and its link go; the instrument measures on meanwhile.
    cf.Stop();
    fs::remove("/dev/ttyQV0");
    first.CloseMaster();
    failures += Check(fetchUntil([&] { return !errors.empty(); }), "the unplug reported");
    cf.UsePty(second);
    fs::create_symlink(second.SlavePath(), "/dev/ttyQV0");
    cf.Start(5);
    const size_t before = measurements();
    failures += Check(fetchUntil([&] { return measurements() >= before + 20; }), "measurements after the replug");
    cf.SetMeasuring(false);
    fetchUntil([&] { return measurements() >= cf.MeasurementsSent(); });
    std::vector<std::string> values;
    for (const auto& l : lines)
      if (l.rfind("0900;", 0) == 0) values.push_back(l);
    failures += Check(values.size() == cf.MeasurementsSent() &&
                          std::set<std::string>(values.begin(), values.end()).size() == values.size(),
                      "measurements delivered " + std::to_string(values.size()) + " of " +
                          std::to_string(cf.MeasurementsSent()));
    api.CloseConnection(0);
    cf.Stop();
    if (!failures.empty()) failures += "errors: " + ::testing::PrintToString(errors) + "\n";
    return failures;
  });
}

// An LPW table written to a ColdFire line goes out byte by byte against the echo, from the
// fetches. An application that fetches (text or records) until nothing is pending and then
// closes leaves every block whole at the instrument: a block counts as pending until its echo
// is complete.
TEST(SerialInstrumentsLibrary, ColdfireLpwBlocksAreWholeAtTheInstrumentOnceNothingIsPending) {
  WithInstrumentLine([](ApiClient& api, qv::test::TPty& pty, qv::test::TPty&, const std::string&) {
    std::string failures;
    auto lpw = api.Get<int32_t (*)(int32_t, const char*)>("Multi_SetLPWData");
    auto pending = api.Get<int32_t (*)(int32_t)>("Multi_GetPendingCmdsCount");
    // atOpening: the table is written right after the opening, before a fetch read the version.
    for (const auto& [records, atOpening] : {std::pair{false, false}, std::pair{true, false}, std::pair{false, true}}) {
      const std::string road = std::string(records ? "records: " : "texts: ") + (atOpening ? "at the opening: " : "");
      qv::test::TColdfireInstrument cf(pty);
      cf.SetVersion("VERSION ZRA: 70 CF 231201");  // a firmware that takes LPW tables
      cf.Start(5);
      std::string text;
      const int32_t opened = api.Open(0, "/dev/ttyQV0:9600", text);
      if (opened != 1) return road + "ColdFire open: " + std::to_string(opened) + " " + text;
      std::vector<std::string> errors;
      char buffer[1024];
      // One fetch on the chosen road; true when it delivered something.
      auto fetch = [&] {
        if (records) {
          const TRecord r = NextRecord(api, 0);
          if (r.Kind == 1) errors.push_back(r.Data);  // an error record
          return r.Kind != 0;
        }
        std::memset(buffer, 0, sizeof buffer);
        const int32_t r = api.GetReport(0, buffer);
        if (r != 1) errors.push_back(std::to_string(r) + ": " + buffer);
        return buffer[0] != '\0';
      };
      auto fetchUntil = [&](const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < end)
          if (!fetch()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
      };
      if (!atOpening)
        failures += Check(fetchUntil([&] {
                            return api.Get<int32_t (*)(int32_t)>("Multi_GetFirmwareVersion")(0) == 70;
                          }),
                          road + "the version read");
      const size_t before = cf.Commands().size();
      failures += Check(lpw(0, "1000000;990000;1/5;5;1") == 1, road + "the table taken");
      failures += Check(fetchUntil([&] { return pending(0) == 0; }), road + "nothing pending");
      api.CloseConnection(0);
      cf.Stop();
      // Each command the instrument took: its head (command and address) and its length.
      std::vector<std::string> heads;
      for (const std::string& c : cf.Commands()) {
        std::string head;
        for (size_t i = 0; i < c.size() && i < 6; ++i) {
          char hex[3];
          std::snprintf(hex, sizeof hex, "%02X", static_cast<uint8_t>(c[i]));
          head += hex;
        }
        heads.push_back(head + "/" + std::to_string(c.size()));
      }
      heads.erase(heads.begin(), heads.begin() + static_cast<std::ptrdiff_t>(std::min(before, heads.size())));
      const std::vector<std::string> expected{"85230007E080/134", "85230007E100/134", "85230007E180/134",
                                              "85230007E200/134"};
      failures += Check(heads == expected, road + "blocks whole at the instrument: " + ::testing::PrintToString(heads));
      failures += Check(errors.empty(), road + "errors: " + ::testing::PrintToString(errors));
    }
    return failures;
  });
}

// A block's echo stops: the instrument does not echo it, or the line hangs up in the middle of
// it and the instrument is back a second later. The wait for the echo is bounded, so the block
// ends named with the rest of its write, the stream goes on (the library asks the instrument to
// go on), nothing stays pending, and a later table reaches the instrument whole.
TEST(SerialInstrumentsLibrary, ColdfireEchoThatStopsEndsTheWriteAndTheStreamGoesOn) {
  WithInstrumentLine([](ApiClient& api, qv::test::TPty& first, qv::test::TPty& second, const std::string&) {
    std::string failures;
    auto lpw = api.Get<int32_t (*)(int32_t, const char*)>("Multi_SetLPWData");
    auto pending = api.Get<int32_t (*)(int32_t)>("Multi_GetPendingCmdsCount");
    for (const bool hangUp : {false, true}) try {
      const std::string what = hangUp ? "hang-up: " : "no echo: ";
      qv::test::TPty& pty = hangUp ? second : first;
      if (hangUp) {
        fs::remove("/dev/ttyQV0");
        fs::create_symlink(second.SlavePath(), "/dev/ttyQV0");
      }
      qv::test::TColdfireInstrument cf(pty);
      cf.SetVersion("VERSION ZRA: 70 CF 231201");
      cf.Start(5);
      std::string text;
      const int32_t opened = api.Open(0, "/dev/ttyQV0:9600", text);
      if (opened != 1) return what + "ColdFire open: " + std::to_string(opened) + " " + text;
      std::vector<std::string> errors;
      size_t measurements = 0;
      auto fetchUntil = [&](const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        char buffer[1024];
        while (!done() && std::chrono::steady_clock::now() < end) {
          std::memset(buffer, 0, sizeof buffer);
          const int32_t r = api.GetReport(0, buffer);
          if (r != 1) errors.push_back(std::to_string(r) + ": " + buffer);
          if (r == 1 && std::strncmp(buffer, "0900;", 5) == 0) ++measurements;
          if (buffer[0] == '\0') std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
      };
      failures += Check(fetchUntil([&] { return api.Get<int32_t (*)(int32_t)>("Multi_GetFirmwareVersion")(0) == 70; }),
                        what + "the version read");
      cf.SetEcho(false);
      failures += Check(lpw(0, "1000000;990000;1/5;5;1") == 1, what + "the table taken");
      if (hangUp) {
        failures += Check(fetchUntil([&] { return cf.BytesNotEchoed() > 0; }), what + "a block in its echo");
        cf.Stop();
        fs::remove("/dev/ttyQV0");
        pty.CloseMaster();
        failures += Check(fetchUntil([&] { return !errors.empty(); }), what + "the hang-up reported");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Back through the first line (no new one can be made in this /dev), without what the
        // case before left on it.
        first.Receive(0);
        cf.UsePty(first);
        fs::create_symlink(first.SlavePath(), "/dev/ttyQV0");
        cf.SetEcho(true);
        cf.Start(5);
      }
      failures += Check(fetchUntil([&] { return pending(0) == 0; }), what + "nothing pending: " + std::to_string(pending(0)));
      size_t named = 0;
      for (const std::string& e : errors) named += e.find("LPW data not written: block 1 of 4 failed") != std::string::npos;
      failures += Check(named == 1, what + "the write named once: " + ::testing::PrintToString(errors));
      cf.SetEcho(true);
      const size_t seen = measurements;
      failures += Check(fetchUntil([&] { return measurements >= seen + 10; }), what + "the stream goes on");
      // On a machine loaded past the echo's bound (a second without a byte echoed) a block of
      // the next table may end named too: that table is written again, and one whole table
      // must reach the instrument.
      size_t tableStart = 0;
      for (int attempt = 0; attempt < 3; ++attempt) {
        const size_t namedBefore = errors.size();
        tableStart = cf.Commands().size();
        failures += Check(lpw(0, "1000000;990000;1/5;5;1") == 1, what + "the next table taken");
        failures += Check(fetchUntil([&] { return pending(0) == 0; }), what + "the next table sent");
        bool refused = false;
        for (size_t i = namedBefore; i < errors.size(); ++i) refused |= errors[i].find("LPW data not written") != std::string::npos;
        if (!refused) break;
      }
      api.CloseConnection(0);
      cf.Stop();
      size_t whole = 0;
      const auto commands = cf.Commands();
      for (size_t i = tableStart; i < commands.size(); ++i) whole += commands[i].size() == 134;
      failures += Check(whole == 4, what + "whole blocks at the instrument: " + std::to_string(whole));
      if (hangUp) fs::remove("/dev/ttyQV0");
    } catch (const std::exception& e) {
      failures += std::string(hangUp ? "hang-up: " : "no echo: ") + e.what() + "\n";
    }
    return failures;
  });
}

// A ColdFire reader writes LPW tables and reads them back while the line hangs up (and is back
// through another adapter 2 s later) or an echo stops, in the middle of a read's slice request
// or of a write's block. What is cut ends named to the fetch, no longer counts as running or
// pending, and the stream goes on; the application then reads (or writes) again and reads the
// table back whole.
TEST(SerialInstrumentsLibrary, ColdfireLpwReadsAndWritesCutByAHangUpAreNamedAndDoneAgain) {
  struct TCut {
    const char* what;
    uint8_t first;  // the command the cut meets: 0x03 a slice request, 0x85 a block
    int after;      // how many such commands go out whole before it
    bool hangUp;    // else the instrument only stops echoing
    int table;
  };
  const TCut cuts[] = {
      {"read, slice 2, hang-up", 0x03, 1, true, 0},  {"read, slice 1, hang-up", 0x03, 0, true, 1},
      {"read, slice 2, no echo", 0x03, 1, false, 0}, {"read, slice 3, hang-up", 0x03, 2, true, 1},
      {"read, slice 4, hang-up", 0x03, 3, true, 0},  {"write, block 3, hang-up", 0x85, 2, true, 1},
  };
  size_t hangUps = 0;
  for (const TCut& c : cuts) hangUps += c.hangUp ? 1 : 0;
  WithInstrumentLines(hangUps + 1, [&](ApiClient& api, TPtys& ptys, const std::string&) {
    std::string failures;
    auto setLpw = api.Get<int32_t (*)(int32_t, const char*)>("Multi_SetLPWData");
    auto readLpw = api.Get<int32_t (*)(int32_t)>("Multi_ReadLPWData");
    auto pending = api.Get<int32_t (*)(int32_t)>("Multi_GetPendingCmdsCount");
    // Two tables that differ in every slice, their values kept clear of the line's frame bytes.
    std::string tables[2];
    for (int i = 0; i < 24; ++i) {
      tables[0] += (i ? "/" : "") + std::to_string(5000 + 10 * i) + ";" + std::to_string(4000 + 10 * i) + ";1";
      tables[1] += (i ? "/" : "") + std::to_string(3000 + 10 * i) + ";" + std::to_string(2000 + 10 * i) + ";" +
                   std::to_string(i % 2);
    }
    size_t line = 0;
    qv::test::TColdfireInstrument cf(*ptys[line]);
    cf.SetVersion("VERSION ZRA: 70 CF 231201");
    cf.Start(5);
    std::string text;
    const int32_t opened = api.Open(0, "/dev/ttyQV0:9600", text);
    if (opened != 1) return "ColdFire open: " + std::to_string(opened) + " " + text;
    std::vector<std::string> errors, read;  // read: the LPW tables delivered
    size_t measurements = 0;
    auto fetchUntil = [&](const std::function<bool()>& done, int ms = 20000) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      char buffer[1024];
      while (!done() && std::chrono::steady_clock::now() < end) {
        std::memset(buffer, 0, sizeof buffer);
        const int32_t r = api.GetReport(0, buffer);
        if (r != 1 && buffer[0] != '\0') errors.push_back(std::to_string(r) + ": " + buffer);
        if (r == 1 && std::strncmp(buffer, "0900;", 5) == 0) ++measurements;
        if (r == 1 && std::strncmp(buffer, "7902;", 5) == 0) read.push_back(buffer);
        if (buffer[0] == '\0') std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return done();
    };
    auto namedSince = [&](size_t from, const char* name) {
      size_t n = 0;
      for (size_t i = from; i < errors.size(); ++i) n += errors[i].find(name) != std::string::npos ? 1 : 0;
      return n;
    };
    // Whole writes and reads, with nothing in the way: what a table reads back as.
    auto write = [&](int table, const std::string& what) {
      failures += Check(setLpw(0, tables[table].c_str()) == 1, what + "the table taken");
      failures += Check(fetchUntil([&] { return pending(0) == 0; }), what + "the table sent");
    };
    auto readBack = [&](const std::string& what) {
      const size_t before = read.size();
      failures += Check(readLpw(0) == 1, what + "the read taken");
      return fetchUntil([&] { return read.size() > before; }) ? read.back() : std::string("(no table)");
    };
    failures += Check(fetchUntil([&] { return api.Get<int32_t (*)(int32_t)>("Multi_GetFirmwareVersion")(0) == 70; }),
                      "the version read");
    std::string whole[2];
    for (int t : {0, 1}) {
      write(t, "table " + std::to_string(t) + ": ");
      whole[t] = readBack("table " + std::to_string(t) + ": ");
    }
    failures += Check(whole[0] != whole[1] && whole[0].find("5230.000") != std::string::npos,
                      "the tables read back: " + whole[0] + "\n" + whole[1]);
    if (!failures.empty()) return failures;

    for (const TCut& c : cuts) {
      const std::string what = std::string(c.what) + ": ";
      const bool reading = c.first == 0x03;
      const char* name = reading ? "LPW read not completed" : "LPW data not written";
      if (reading) write(c.table, what);
      const size_t errorsBefore = errors.size();
      const uint32_t notEchoed = cf.BytesNotEchoed();
      cf.StopEchoAfter(c.first, c.after);
      failures += Check((reading ? readLpw(0) : setLpw(0, tables[c.table].c_str())) == 1, what + "the call taken");
      failures += Check(fetchUntil([&] { return cf.BytesNotEchoed() > notEchoed; }), what + "a request in its echo");
      if (c.hangUp) {
        cf.Stop();
        fs::remove("/dev/ttyQV0");
        ptys[line]->CloseMaster();
        failures += Check(fetchUntil([&] { return errors.size() > errorsBefore; }), what + "the hang-up reported");
        // The application fetches on while the line is away.
        fetchUntil([] { return false; }, 2000);
        cf.UsePty(*ptys[++line]);
        fs::create_symlink(ptys[line]->SlavePath(), "/dev/ttyQV0");
        cf.SetEcho(true);
        cf.Start(5);
      }
      failures += Check(fetchUntil([&] { return namedSince(errorsBefore, name) > 0; }),
                        what + "the cut named: " + ::testing::PrintToString(errors));
      cf.SetEcho(true);
      const size_t seen = measurements;
      failures += Check(fetchUntil([&] { return measurements >= seen + 10 && pending(0) == 0; }),
                        what + "the stream goes on, nothing pending: " + std::to_string(pending(0)));
      failures += Check(namedSince(errorsBefore, name) == 1, what + "named once: " + ::testing::PrintToString(errors));
      if (!reading) write(c.table, what + "again: ");
      // A read whose request meets the end of the recovery is cut and named like any other: the
      // application reads again, as it would.
      std::string again = "(no table)";
      for (int attempt = 0; attempt < 3 && again == "(no table)"; ++attempt) {
        const size_t before = read.size(), cut = namedSince(0, "LPW read not completed");
        failures += Check(readLpw(0) == 1, what + "again: the read taken");
        fetchUntil([&] { return read.size() > before || namedSince(0, "LPW read not completed") > cut; });
        if (read.size() > before) again = read.back();
      }
      failures += Check(again == whole[c.table], what + "the table read back whole");
      if (!failures.empty()) break;
    }
    api.CloseConnection(0);
    cf.Stop();
    if (!failures.empty()) failures += "errors: " + ::testing::PrintToString(errors) + "\n";
    return failures;
  });
}

// An instrument without a free slot refuses: the opening fails with its text and leaves the
// port free, so that the next opening, once a slot is free, succeeds.
TEST(SerialInstrumentsLibrary, TooManyUsersRefusedAndPortLeftFree) {
  WithInstrumentLine([](ApiClient& api, qv::test::TPty& pty, qv::test::TPty&, const std::string&) {
    std::string failures;
    qv::test::TEspInstrument esp(pty);
    esp.SetVersion("Too many users", 0x7FFA);
    esp.SetWaitForHost(true);
    esp.SetSilent(true);
    esp.Start(2);
    std::string text;
    const int32_t refused = api.Open(0, "/dev/ttyQV0", text, true);
    failures += Check(refused == 0 && text == "7FFA: Too many users",
                      "refused: " + std::to_string(refused) + " " + text);
    failures += Check(!fs::exists("/run/lock/LCK..ttyQV0") && !fs::exists("/var/lock/LCK..ttyQV0"),
                      "lock file removed after the refusal");
    esp.SetVersion("ZRA2 / 2A 2");
    esp.SetSilent(false);
    const int32_t opened = api.Open(0, "/dev/ttyQV0", text, true);
    failures += Check(opened == 1, "opened once a slot is free: " + std::to_string(opened) + " " + text);
    failures += Check(Measurements(api, 0, 5, 10000) >= 5, "measurements after the refusal");
    api.CloseConnection(0);
    esp.Stop();
    return failures;
  });
}

}  // namespace
