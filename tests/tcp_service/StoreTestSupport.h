// Shared by the store's tests: an injected UTC clock, numbered archive items, the items found
// in a store root, and a forked child that a file-step hook ends at a chosen step.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/CommonUtils.h"
#include "core/PrivateMount.h"
#include "platform/Clock.h"
#include "platform/Directory.h"
#include "platform/FileSystem.h"
#include "tcp_service/StoreData.h"

namespace qv::test {

inline std::atomic<int64_t> GStoreNowUs{0};
inline int64_t StoreFakeRealtimeUs() { return GStoreNowUs.load(); }
inline const TClockHooks GStoreClock{nullptr, &StoreFakeRealtimeUs, nullptr, nullptr};

// Sets the injected UTC clock (and installs it).
inline void SetUtc(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  const double t = EncodeDateTime(TDateTimeParts{y, mo, d, h, mi, s, ms});
  GStoreNowUs = static_cast<int64_t>(std::llround((t - UnixDateDelta) * 86400000.0)) * 1000;
  SetClockHooks(&GStoreClock);
}
inline void StepSeconds(double s) { GStoreNowUs += static_cast<int64_t>(s * 1e6); }

class TClockGuard {
 public:
  TClockGuard() { SetUtc(2026, 12, 14, 10, 0, 0); }
  ~TClockGuard() { SetClockHooks(nullptr); }
};

// An archive item: length byte, the id big-endian, padding up to size bytes in all.
inline std::string Item(uint32_t id, size_t size = 5) {
  std::string s(size, '\x55');
  s[0] = static_cast<char>(size - 1);
  for (int i = 0; i < 4; ++i) s[1 + i] = static_cast<char>(id >> (24 - 8 * i));
  return s;
}

// Ids of the items of a record's data; false when the items do not tile it.
inline bool ItemIds(const std::string& data, std::vector<uint32_t>& ids) {
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t n = static_cast<uint8_t>(data[pos]);
    if (n < 4 || pos + 1 + n > data.size()) return false;
    ids.push_back(LoadBE32(reinterpret_cast<const uint8_t*>(data.data()) + pos + 1));
    pos += 1 + n;
  }
  return true;
}

struct TFoundItems {
  std::vector<uint32_t> ids;  // archive files by name, then minute files by name
  bool damaged = false;       // a torn or insane record, or items that do not tile a record
  std::vector<std::string> archives, minutes;
};

inline TFoundItems FindItems(const std::string& root) {
  TFoundItems found;
  std::vector<TDirEntry> entries;
  int error = 0;
  PlatformListDirectory(root, entries, &error);
  std::vector<std::string> names;
  for (const TDirEntry& e : entries) names.push_back(e.Name);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (n.rfind(StoreArchivePrefix, 0) == 0 && n.size() > StoreArchivePrefix.size() + 4) found.archives.push_back(root + "/" + n);
    if (n.rfind(StoreCurrentPrefix, 0) == 0 && n.size() > StoreCurrentPrefix.size() + 4 &&
        n.compare(n.size() - 4, 4, ".dat") == 0)
      found.minutes.push_back(root + "/" + n);
  }
  // A minute file's record may also be in its archive file already (the snapshot written at
  // shutdown); the store's merge skips those, and so does this count.
  std::set<std::tuple<double, double, size_t>> archived;
  auto read = [&](const std::string& f, bool isArchive) {
    TStoreFileReader reader(-1);
    if (!reader.Open(f)) return;
    TStoreDataRecord r;
    while (reader.Next(r)) {
      const auto key = std::make_tuple(r.StartTime, r.EndTime, r.Data.size());
      if (isArchive) archived.insert(key);
      else if (archived.count(key)) continue;
      found.damaged |= !ItemIds(r.Data, found.ids);
    }
    found.damaged |= reader.Damaged();
  };
  for (const std::string& f : found.archives) read(f, true);
  for (const std::string& f : found.minutes) read(f, false);
  return found;
}

inline bool StrictlyIncreasing(const std::vector<uint32_t>& ids) {
  return std::adjacent_find(ids.begin(), ids.end(), [](uint32_t a, uint32_t b) { return a >= b; }) == ids.end();
}

// Minute files that an earlier run left unmerged: minutes from .. to - 1 of the hour of
// hourStart, three items of itemSize bytes each, numbered on from nextId (their ids go to ids
// when given). The items' bytes in order.
inline std::string WriteLeftMinutes(const std::string& root, TDateTime hourStart, int from, int to, uint32_t& nextId,
                                    std::vector<uint32_t>* ids = nullptr, size_t itemSize = 5) {
  std::string items;
  for (int m = from; m < to; ++m) {
    TStoreDataRecord r;
    r.StartTime = hourStart + m / 1440.0;
    r.EndTime = r.StartTime + 1.0 / 1440;
    for (int k = 0; k < 3; ++k) {
      r.Data += Item(nextId, itemSize);
      if (ids) ids->push_back(nextId);
      ++nextId;
    }
    items += r.Data;
    const std::string bytes = EncodeStoreRecord(r);
    int error = 0;
    TFileHandle f = PlatformOpenForWrite(root + "/" + std::string(StoreCurrentPrefix) + MakeStoreFileName(r.StartTime),
                                         TCreateMode::CreateTruncate, &error);
    f.WriteAll(bytes.data(), bytes.size());
  }
  return items;
}

// While it lives, the process may open only `opens` more descriptors (0 or 1: beyond that
// the lowest free ones need not be consecutive), as when its limit is reached.
class TDescriptorLimit {
 public:
  explicit TDescriptorLimit(int opens) {
    ::getrlimit(RLIMIT_NOFILE, &FSaved);
    const int lowest = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    ::close(lowest);
    rlimit lowered = FSaved;
    lowered.rlim_cur = static_cast<rlim_t>(lowest + opens);
    FSet = lowest >= 0 && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~TDescriptorLimit() { Lift(); }
  TDescriptorLimit(const TDescriptorLimit&) = delete;
  TDescriptorLimit& operator=(const TDescriptorLimit&) = delete;
  bool Set() const { return FSet; }
  void Lift() {
    if (FSet) ::setrlimit(RLIMIT_NOFILE, &FSaved);
    FSet = false;
  }

 private:
  rlimit FSaved{};
  bool FSet = false;
};

// Runs body in a forked child; its exit status (or 128 + signal).
inline int RunInChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 1;
    try {
      rc = body();
    } catch (...) {
      rc = 2;
    }
    ::_exit(rc);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// How a store root is one this process can read but not write. A search-only directory (another
// user's, whose bits let others through but not list it) is read by the names of its files only.
enum class TUnwritableRoot { ReadOnlyMount, AnotherUsersDirectory, SearchOnlyDirectory };
inline const char* UnwritableRootName(TUnwritableRoot how) {
  return how == TUnwritableRoot::ReadOnlyMount           ? "a read-only mount"
         : how == TUnwritableRoot::AnotherUsersDirectory ? "another user's directory"
                                                         : "another user's directory that cannot be listed";
}

// Runs check in a forked child that can read root but not write there: root bound read-only
// onto itself in a private mount namespace, or, for another user's directory, the child as the
// user "nobody" (as root, whom permission bits do not stop) or root's bits without write (as
// anyone else). available is false where neither can be set up.
inline TNamespaceResult RunOnUnwritableRoot(const std::string& root, TUnwritableRoot how,
                                            const std::function<std::string()>& check) {
  if (how == TUnwritableRoot::ReadOnlyMount) {
    return RunInPrivateMountNamespace([&]() -> std::string {
      struct statvfs fs {};
      if (::statvfs(root.c_str(), &fs) != 0) return "root not found";
      // A mount's locked flags are kept, as a user namespace requires.
      unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
      if (fs.f_flag & ST_NOSUID) flags |= MS_NOSUID;
      if (fs.f_flag & ST_NODEV) flags |= MS_NODEV;
      if (fs.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
      if (::mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, root.c_str(), nullptr, flags, nullptr) != 0)
        return "read-only bind mount not made: " + std::string(std::strerror(errno));
      return check();
    });
  }
  const bool asRoot = ::geteuid() == 0;
  // Every directory on the way must let the other user through.
  for (std::string dir = root; asRoot && dir.size() > 1; dir = dir.substr(0, dir.rfind('/'))) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 0001) == 0) ::chmod(dir.c_str(), st.st_mode | 0005);
    if (dir.rfind('/') == 0) break;
  }
  const bool searchOnly = how == TUnwritableRoot::SearchOnlyDirectory;
  if (searchOnly && !asRoot) return {false, {}};
  if (searchOnly) ::chmod(root.c_str(), 0711);
  if (!asRoot) ::chmod(root.c_str(), 0555);
  const TChildResult child = RunForked([&](std::string& failure) {
    if (asRoot && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 77;
    failure = check();
    return failure.empty() ? 0 : 1;
  });
  if (!asRoot || searchOnly) ::chmod(root.c_str(), 0755);
  if (child.ExitCode == 77) return {false, {}};
  if (child.ExitCode != 0) return {true, child.Output.empty() ? "child failed" : child.Output};
  return {true, {}};
}

}  // namespace qv::test
