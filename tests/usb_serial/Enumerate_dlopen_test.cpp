// Enumeration and lookup through the built library, as an application sees them: emulated USB
// instruments on the test bed and serial-port links in a private /dev (a tmpfs in a mount
// namespace of a forked child, so this machine's own ports, its console among them, are absent).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "TestSupport.h"
#include "api/ApiClient.h"
#include "core/PrivateMount.h"
#include "rigs/UsbTestBed.h"

namespace {

using qv::test::TUsbInstrument;
using qv::test::TUsbTestBed;

const std::string kLibrary = std::string(QV_BINARY_DIR) + "/lib/libqv_linux_aarch64.so";

struct TPrivateDev {
  bool SerialDir = true;
  bool ByPath = true;
  std::vector<std::string> Links;  // by-path link targets, each "../../<name>"
};

// Replaces /dev by a tmpfs that holds null, urandom, pts and the serial links asked for.
std::string MountPrivateDev(const TPrivateDev& dev) {
  const std::string dir = qv::test::MakeTempDir("qv_dev");
  if (dir.empty() || !qv::test::MountTmpfs(dir, 256)) return "tmpfs";
  for (const char* node : {"null", "urandom"}) {
    const std::string path = dir + "/" + node;
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return "node";
    std::fclose(f);
    if (::mount((std::string("/dev/") + node).c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) return "bind";
  }
  if (::mkdir((dir + "/pts").c_str(), 0755) != 0 ||
      ::mount("/dev/pts", (dir + "/pts").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
      ::symlink("pts/ptmx", (dir + "/ptmx").c_str()) != 0)
    return "pts";
  if (dev.SerialDir && ::mkdir((dir + "/serial").c_str(), 0755) != 0) return "serial";
  if (dev.SerialDir && dev.ByPath && ::mkdir((dir + "/serial/by-path").c_str(), 0755) != 0) return "by-path";
  for (size_t i = 0; i < dev.Links.size(); ++i)
    if (::symlink(dev.Links[i].c_str(), (dir + "/serial/by-path/port" + std::to_string(i)).c_str()) != 0)
      return "link";
  if (::mount(dir.c_str(), "/dev", nullptr, MS_MOVE, nullptr) != 0) return "move";
  // The mount point lies in the machine's /tmp: it goes once its mount has moved away.
  ::rmdir(dir.c_str());
  return {};
}


struct TEnumApi {
  explicit TEnumApi(ApiClient& api)
      : Enumerate(api.Get<int32_t (*)(char*, int32_t)>("Multi_EnumerateDevices")),
        ErrorMsg(api.Get<const char* (*)()>("Multi_GetEnumerateDevicesErrorMsg")) {}
  int32_t (*Enumerate)(char*, int32_t);
  const char* (*ErrorMsg)();
  std::string Error() const {
    const char* e = ErrorMsg();
    return e ? e : "<null>";
  }
};

#define CHECK_EQ(a, b)                                                                     \
  do {                                                                                     \
    const auto qv_a = (a);                                                                 \
    const auto qv_b = (b);                                                                 \
    if (!(qv_a == qv_b)) return std::string(#a " is ") + ToText(qv_a) + ", not " + ToText(qv_b); \
  } while (0)

std::string ToText(const std::string& s) { return "\"" + s + "\""; }
std::string ToText(const char* s) { return ToText(std::string(s)); }
std::string ToText(int32_t v) { return std::to_string(v); }

// Runs check in the child with the private /dev and the instruments on the test bed.
void InPrivateDev(const TPrivateDev& dev, const std::vector<TUsbInstrument>& instruments,
                  const std::function<std::string(ApiClient&)>& check) {
  const auto result = qv::test::RunInPrivateMountNamespace([&]() -> std::string {
    if (const std::string failed = MountPrivateDev(dev); !failed.empty()) return "private /dev: " + failed;
    if (!TUsbTestBed::Available()) return "not running under the umockdev preload";
    for (const auto& in : instruments) TUsbTestBed::Instance().Add(in);
    std::string failure;
    {
      ApiClient api(kLibrary);
      failure = check(api);
    }
    // The bed, made in this child, is never destroyed: its directory in /tmp goes with the child.
    std::error_code ec;
    std::filesystem::remove_all(TUsbTestBed::Instance().RootDir(), ec);
    return failure;
  });
  if (!result.available) GTEST_SKIP() << "mount namespaces are not available here";
  EXPECT_EQ(result.failure, "");
}

TEST(EnumerateThroughLibrary, InstrumentsOfEveryKindAndOpeningThem) {
  auto boot = TUsbInstrument::Of(0xC1CA, 0x0004, "0006_Boot", true);
  boot.Product = "QV Loader";
  const std::vector<TUsbInstrument> instruments = {
      TUsbInstrument::Of(0x16D0, 0x0610, "0001_Coldfire"), TUsbInstrument::Of(0x16D0, 0x0612, "0002_Esp"),
      TUsbInstrument::Of(0x303A, 0x4001, "0003_Espressif"), TUsbInstrument::Of(0xC1CA, 0x0003, "0004_HidA", true),
      TUsbInstrument::Of(0x16D0, 0x0611, "0005_HidB", true), boot};
  InPrivateDev({true, true, {"../../ttyUSB0", "../../ttyACM0"}}, instruments, [](ApiClient& api) -> std::string {
    TEnumApi e(api);
    char buffer[1024];
    CHECK_EQ(e.Enumerate(buffer, 255), 12);  // CAN and UYD
    const std::string text = buffer;
    const std::string usb = ",HidA,Boot (QV Loader),HidB,Coldfire,Esp,Espressif";
    if (text != "/dev/ttyUSB0,/dev/ttyACM0" + usb && text != "/dev/ttyACM0,/dev/ttyUSB0" + usb)
      return "list text " + text;
    // No network-instrument library is findable here.
    CHECK_EQ(e.Error(), "CAN devices not supported; Load error libqvm_link.so: not found");
    std::string error;
    CHECK_EQ(api.Open(0, "Coldfire USERID=1", error), 0);
    // No bulk endpoint answers on this one: the login or the first read fails, whichever the
    // reader thread meets first.
    if (error.empty()) return "no error text for the ColdFire instrument";
    // A HID boot loader opens by its display name; it gets no command.
    CHECK_EQ(api.Open(0, "Boot (QV Loader)", error), 1);
    api.CloseConnection(0);
    CHECK_EQ(api.Open(0, "/dev/ttyACM0:9600", error), 0);
    // The by-path link names a port that is not there: the serial class reports the open failure.
    CHECK_EQ(error, "Error open Serial Device /dev/ttyACM0: (2)=No such file or directory");
    CHECK_EQ(api.Open(0, "Nobody", error), 0);
    CHECK_EQ(error, "QV Device Nobody not found");
    return {};
  });
}

TEST(EnumerateThroughLibrary, MaskDecidesTextBitsAndErrors) {
  InPrivateDev({true, true, {"../../ttyUSB0"}}, {TUsbInstrument::Of(0x16D0, 0x0612, "0002_Esp")},
               [](ApiClient& api) -> std::string {
                 TEnumApi e(api);
                 struct Row {
                   int mask;
                   const char* text;
                   int bits;
                   const char* error;
                 };
                 const Row rows[] = {
                     {0, "", 0, "<null>"},
                     {1, "/dev/ttyUSB0", 0, "<null>"},
                     {2, "Esp", 0, "<null>"},
                     {3, "/dev/ttyUSB0,Esp", 0, "<null>"},
                     {4, "", 4, "CAN devices not supported"},
                 };
                 for (const Row& r : rows) {
                   char buffer[1024];
                   CHECK_EQ(e.Enumerate(buffer, r.mask), r.bits);
                   CHECK_EQ(std::string(buffer), r.text);
                   CHECK_EQ(e.Error(), r.error);
                 }
                 CHECK_EQ(e.Enumerate(nullptr, 2), 0);  // no buffer: nothing copied, nothing failed
                 return {};
               });
}

TEST(EnumerateThroughLibrary, SerialErrorBitOnlyWhenSerialPortsAreAsked) {
  InPrivateDev({true, false, {}}, {}, [](ApiClient& api) -> std::string {
    TEnumApi e(api);
    char buffer[1024];
    CHECK_EQ(e.Enumerate(buffer, 2), 0);
    CHECK_EQ(e.Error(), "Directory does not exist: /dev/serial/by-path/");
    CHECK_EQ(e.Enumerate(buffer, 1), 1);
    CHECK_EQ(e.Error(), "Directory does not exist: /dev/serial/by-path/");
    return {};
  });
}

TEST(EnumerateThroughLibrary, OverlongListTextIsCut) {
  TPrivateDev dev;
  for (int i = 0; i < 40; ++i) dev.Links.push_back("../../ttyUSB_port_number_" + std::to_string(100 + i));
  InPrivateDev(dev, {}, [](ApiClient& api) -> std::string {
    TEnumApi e(api);
    char buffer[1100];
    std::memset(buffer, 'z', sizeof buffer);
    CHECK_EQ(e.Enumerate(buffer, 1), 0);
    CHECK_EQ(std::strlen(buffer), size_t{1023});
    CHECK_EQ(buffer[1024], 'z');
    CHECK_EQ(e.Error(), "Buffer too small");
    return {};
  });
}

TEST(EnumerateThroughLibrary, LookupWithoutEnumerationAndNothingAttached) {
  InPrivateDev({false, false, {}}, {}, [](ApiClient& api) -> std::string {
    std::string error;
    CHECK_EQ(api.Open(0, "Bench", error), 0);
    CHECK_EQ(error, "No QV Devices found");
    return {};
  });
}

TEST(EnumerateThroughLibrary, UsbInstrumentWithoutSerialNumberIsRefused) {
  InPrivateDev({false, false, {}}, {TUsbInstrument::Of(0x16D0, 0x0612, "")}, [](ApiClient& api) -> std::string {
    TEnumApi e(api);
    char buffer[1024];
    CHECK_EQ(e.Enumerate(buffer, 2), 0);
    const std::string name = buffer;
    if (name.rfind("USB: usb:16D0:0612:1-", 0) != 0) return "name " + name;
    std::string error;
    CHECK_EQ(api.Open(0, name, error), 0);
    CHECK_EQ(error, "USB state of QV Device is invalid. Please re-power QV Device and try again");
    return {};
  });
}

}  // namespace
