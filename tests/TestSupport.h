// Small helpers the test programs share: byte strings written as numbers, scratch directories,
// whole-file reads and checks run in a forked child.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

namespace qv::test {

// Threads of this process now.
inline int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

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

struct TChildResult {
  int ExitCode = -1;   // -1: the child did not end by exiting
  std::string Output;  // what the body wrote back
  int Signal = 0;      // the signal that ended it, if one did
};

// Runs body in a forked child, which exits with the code body returns (1 on an exception).
inline TChildResult RunForked(const std::function<int(std::string& output)>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, "pipe failed"};
  const pid_t pid = ::fork();
  if (pid < 0) return {-1, "fork failed"};
  if (pid == 0) {
    ::close(fds[0]);
    std::string output;
    int code = 1;
    try {
      code = body(output);
    } catch (...) {
      output = "exception in the check";
    }
    if (!output.empty()) (void)!::write(fds[1], output.data(), output.size());
    ::_exit(code);
  }
  ::close(fds[1]);
  TChildResult result;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) result.Output.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.Signal = WTERMSIG(status);
  return result;
}

// Polls a condition every 2 ms with a generous deadline; false when it never held.
template <typename F>
bool WaitUntil(F condition, int ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace qv::test
