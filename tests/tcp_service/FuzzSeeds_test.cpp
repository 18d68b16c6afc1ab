// The fuzz targets' bodies over seeds and random inputs, so that they also run under the gcc
// sanitizer builds and on every architecture.
#define QV_FUZZ_BODY_ONLY
#include "fuzz/StoreLoader_fuzz.cpp"
#include "fuzz/TcpRequest_fuzz.cpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace qv {
namespace {

TEST(FuzzSeeds, StoreLoaderAndRequestSplit) {
  std::string record;
  AppendArchiveBlock(record, 46000.0, 46000.1, std::string("\x04" "abcd", 5));
  // Empty input, one whole record, a record followed by a cut one, 0xFF bytes, and request lines
  // with odd or unclosed quoting.
  std::vector<std::string> seeds = {
      "",
      record,
      record + record.substr(0, 11),
      std::string(20, '\xFF'),
      "CONNECT 127.0.0.1:5000 MODE=PHASELOG UTC-Time=yyyy-mm-dd hh:nn:ss ZRA-Time=hh:nn",
      "GETDATA 127.0.0.1:1 20261214_100000",
      "APPDATA 255.255.255.255:65535 text with blanks",
      "CONNECT 1.2.3.4:5 UTC-Time='open",
      "ZRA-Time=zzzzzzzz UTC-Time=\"q\" x",
  };
  // A fixed seed gives the same 300 inputs on every run.
  std::mt19937 rng(21);
  for (int n = 0; n < 300; ++n) {
    // In turn a record, a CONNECT prefix or nothing, followed by up to 79 characters from the
    // alphabet.
    std::string s = n % 3 == 0 ? record : (n % 3 == 1 ? std::string("CONNECT 127.0.0.1:") : std::string());
    const size_t extra = rng() % 80;
    const char alphabet[] = "yxmdhnsz: '\"=-MODEUTCZRA-Time0123456789.\xFF\x00";
    // sizeof - 1 leaves out the literal's closing NUL; the \x00 written inside it can still be
    // chosen.
    for (size_t i = 0; i < extra; ++i) s.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
    seeds.push_back(s);
  }
  for (const std::string& s : seeds) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    // Both targets must return 0 for every input.
    EXPECT_EQ(qv_fuzz::FuzzStoreLoader(p, s.size()), 0);
    EXPECT_EQ(qv_fuzz::FuzzTcpRequest(p, s.size()), 0);
  }
}

}  // namespace
}  // namespace qv
