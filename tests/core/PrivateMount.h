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

#include "TestSupport.h"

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
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const TChildResult child = RunForked([&](std::string& failure) {
    bool entered;
    if (uid == 0) {
      entered = ::unshare(CLONE_NEWNS) == 0;
    } else {
      entered = ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
                WriteProcFile("/proc/self/setgroups", "deny") &&
                WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
                WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    if (!entered || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kUnavailable;
    failure = check();
    return failure.empty() ? 0 : 1;
  });
  if (child.ExitCode == kUnavailable) return {false, {}};
  if (child.ExitCode < 0) return {true, child.Output.empty() ? "child ended abnormally" : child.Output};
  if (child.ExitCode != 0 && child.Output.empty()) return {true, "child failed"};
  return {true, child.ExitCode == 0 ? std::string() : child.Output};
}

// Mounts a tmpfs of `pages` file-system blocks at dir (inside the namespace).
inline bool MountTmpfs(const std::string& dir, long pages, bool readOnly = false) {
  const std::string options = "nr_blocks=" + std::to_string(pages);
  return ::mount("tmpfs", dir.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, options.c_str()) == 0;
}

}  // namespace qv::test
