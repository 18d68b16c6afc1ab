#include "platform/FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace qv {

TFileHandle& TFileHandle::operator=(TFileHandle&& other) noexcept {
  if (this != &other) {
    Close();
    FFd = other.FFd;
    other.FFd = -1;
  }
  return *this;
}

void TFileHandle::Close() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

bool TFileHandle::WriteAll(const void* data, size_t size) {
  if (FFd < 0) return false;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(FFd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool TFileHandle::Truncate(uint64_t size) {
  return FFd >= 0 && ::ftruncate(FFd, static_cast<off_t>(size)) == 0;
}

bool TFileHandle::Seek(uint64_t position) {
  return FFd >= 0 && ::lseek(FFd, static_cast<off_t>(position), SEEK_SET) >= 0;
}

int64_t TFileHandle::SeekEnd() {
  if (FFd < 0) return -1;
  const off_t end = ::lseek(FFd, 0, SEEK_END);
  return end < 0 ? -1 : static_cast<int64_t>(end);
}

int TFileHandle::Release() {
  const int fd = FFd;
  FFd = -1;
  return fd;
}

TFileHandle PlatformOpenForWrite(const std::string& path, TCreateMode mode, int* error) {
  // O_NONBLOCK: opening a FIFO for writing would wait for a reader; without one it fails with
  // ENXIO, with one it opens and is refused below. O_TRUNC never touches a FIFO or a device.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  if (mode == TCreateMode::CreateTruncate) flags |= O_TRUNC;
  if (mode == TCreateMode::CreateExclusive) flags |= O_EXCL;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      err = errno;
    } else if (!S_ISREG(st.st_mode)) {
      err = PlatformErrNotRegularFile;
    } else {
      const int fl = ::fcntl(fd, F_GETFL);
      if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) err = errno;
    }
    if (err != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (err == ENXIO) err = PlatformErrNotRegularFile;  // a FIFO without a reader
  if (error) *error = err;
  return TFileHandle(fd);
}

std::string PlatformOpenErrorText(int error) {
  if (error == PlatformErrNotRegularFile) return "is not a regular file";
  if (error == ELOOP) return "is a symbolic link";
  return PlatformErrorText(error) + " (" + std::to_string(error) + ")";
}

bool PlatformFileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool PlatformDeleteFile(const std::string& path) { return !path.empty() && ::unlink(path.c_str()) == 0; }

bool PlatformIsDirectory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PlatformForceDirectories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return !ec && PlatformIsDirectory(path);
}

std::string PlatformAbsolutePath(std::string_view path) {
  std::error_code ec;
  std::filesystem::path p(path);
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  if (ec) abs = p;
  std::string text = abs.lexically_normal().string();
  // "dir/" normalises to "dir/"; callers add their own delimiter.
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool PlatformStatFs(const std::string& path, TStatFs& result, int* error) {
  struct statvfs vfs {};
  int rc;
  do {
    rc = ::statvfs(path.c_str(), &vfs);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (error) *error = errno;
    result = TStatFs{};
    return false;
  }
  if (error) *error = 0;
  const uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  result.total = static_cast<int64_t>(static_cast<uint64_t>(vfs.f_blocks) * unit);
  result.free = static_cast<int64_t>(static_cast<uint64_t>(vfs.f_bavail) * unit);
  return true;
}

std::string PlatformErrorText(int error) {
  char buffer[256];
  // GNU strerror_r returns the text, which need not be in the buffer.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return text ? std::string(text) : std::string();
}

}  // namespace qv
