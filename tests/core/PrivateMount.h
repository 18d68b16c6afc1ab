// Runs a check in a forked child inside a private mount namespace, where it may mount small
// tmpfs file systems (exact free-space figures, read-only directories) without touching the
// machine. As root only the mount namespace is new; otherwise a user namespace maps us to root.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace qv::test {

struct TNamespaceResult {
  bool available = false;  // false: namespaces could not be entered here
  std::string failure;     // empty when the check passed
};

inline bool WriteProcFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// check returns an empty text on success, else what went wrong.
inline TNamespaceResult RunInPrivateMountNamespace(const std::function<std::string()>& check) {
  constexpr int kUnavailable = 77;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {true, "pipe failed"};
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const pid_t pid = ::fork();
  if (pid < 0) return {true, "fork failed"};
  if (pid == 0) {
    ::close(fds[0]);
    bool entered;
    if (uid == 0) {
      entered = ::unshare(CLONE_NEWNS) == 0;
    } else {
      entered = ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
                WriteProcFile("/proc/self/setgroups", "deny") &&
                WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
                WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    if (!entered || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kUnavailable);
    std::string failure;
    try {
      failure = check();
    } catch (...) {
      failure = "exception in the check";
    }
    if (!failure.empty()) (void)!::write(fds[1], failure.data(), failure.size());
    ::_exit(failure.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  std::string failure;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) failure.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kUnavailable) return {false, {}};
  if (!WIFEXITED(status)) return {true, "child ended abnormally"};
  if (WEXITSTATUS(status) != 0 && failure.empty()) failure = "child failed";
  return {true, failure};
}

// Mounts a tmpfs of `pages` file-system blocks at dir (inside the namespace).
inline bool MountTmpfs(const std::string& dir, long pages, bool readOnly = false) {
  const std::string options = "nr_blocks=" + std::to_string(pages);
  return ::mount("tmpfs", dir.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, options.c_str()) == 0;
}

}  // namespace qv::test
