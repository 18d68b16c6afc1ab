#include "platform/Directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qv {

bool PlatformListDirectory(const std::string& dir, std::vector<TDirEntry>& entries, int* error) {
  entries.clear();
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (error) *error = errno;
    return false;
  }
  const int fd = ::dirfd(d);
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    TDirEntry entry{name, e->d_type == DT_DIR};
    // Most file systems name the kind in the entry itself: a stat per entry only where one does
    // not (a store's root can hold thousands of hour files, listed at each hour served).
    struct stat st {};
    if (e->d_type == DT_UNKNOWN && ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
      entry.IsDirectory = S_ISDIR(st.st_mode);
    entries.push_back(std::move(entry));
    errno = 0;
  }
  const int readError = errno;
  ::closedir(d);
  if (readError != 0) {
    if (error) *error = readError;
    return false;
  }
  if (error) *error = 0;
  return true;
}

bool PlatformReadLink(const std::string& path, std::string& target, int* error) {
  target.clear();
  // A target exactly as long as the buffer may have been cut: grow until it fits.
  for (size_t size = 256; size <= (1u << 20); size *= 2) {
    std::string buffer(size, '\0');
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), size);
    if (n < 0) {
      if (error) *error = errno;
      return false;
    }
    if (static_cast<size_t>(n) < size) {
      buffer.resize(static_cast<size_t>(n));
      target = std::move(buffer);
      if (error) *error = 0;
      return true;
    }
  }
  if (error) *error = ENAMETOOLONG;
  return false;
}

}  // namespace qv
