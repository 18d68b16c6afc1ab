// Small helpers the test programs share: byte strings written as numbers, scratch directories
// and whole-file reads.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <system_error>

namespace qv::test {

inline std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// A new directory /tmp/<prefix>_XXXXXX; empty when it cannot be made.
inline std::string MakeTempDir(const std::string& prefix = "qv_test") {
  std::string pattern = "/tmp/" + prefix + "_XXXXXX";
  return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

// A scratch directory that goes, with all it holds, when the object does.
class TTempDir {
 public:
  explicit TTempDir(const std::string& prefix = "qv_test") : FPath(MakeTempDir(prefix)) {}
  ~TTempDir() {
    std::error_code ec;
    if (!FPath.empty()) std::filesystem::remove_all(FPath, ec);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  bool Ok() const { return !FPath.empty(); }
  const std::string& Path() const { return FPath; }
  std::string File(const std::string& name) const { return FPath + "/" + name; }

 private:
  std::string FPath;
};

// The whole file as bytes; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace qv::test
