// The fuzz targets' bodies over a few fixed and random inputs, so that the decoders also run
// under the gcc sanitizer builds of the normal test programs.
#define QV_FUZZ_BODY_ONLY
#include "fuzz/BinReport_fuzz.cpp"
#include "fuzz/CdcHeader_fuzz.cpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace qv {
namespace {

std::vector<std::string> Seeds() {
  std::vector<std::string> seeds = {
      "",
      "ZRA2",
      std::string("ZRA2p\x01\x30\x70", 8) + std::string(8, '\0') + std::string("\xFF" "abcdefg", 8),
      std::string("ZRA2}\x18", 6) + std::string(10 + 192, '\xFF'),
      std::string("ZRA2\x05\x19", 6) + std::string(300, '\x01'),
      std::string(4, '\xBF') + std::string("\x00\x00\x00\x40\x00\x00\x00\x31\x00\x00\x00\x0F", 12) +
          std::string(16, '\0') + std::string(64, 'd'),
      std::string(4, '\xBF') + std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xF0\x00\x00\x00\x1F", 12) +
          std::string(16, '\0'),
  };
  std::mt19937 rng(11);
  for (int n = 0; n < 200; ++n) {
    std::string s(rng() % 600, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    if (n % 2 == 0 && s.size() >= 16) s.replace(0, 4, n % 4 == 0 ? "ZRA2" : "\xBF\xBF\xBF\xBF");
    if (n % 4 == 0 && s.size() >= 16) s[5] = static_cast<char>(rng() % 26);
    seeds.push_back(s);
  }
  return seeds;
}

TEST(FuzzBodies, BinReportAndCdcHeaderOverSeeds) {
  for (const std::string& s : Seeds()) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    EXPECT_EQ(qv_fuzz::FuzzBinReport(p, s.size()), 0);
    EXPECT_EQ(qv_fuzz::FuzzCdcHeader(p, s.size()), 0);
  }
}

}  // namespace
}  // namespace qv
