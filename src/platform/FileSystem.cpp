/*
 * Owned descriptors and path-level file operations on plain POSIX calls, with EINTR retried
 * wherever a call can be interrupted. Both openings pass through KeepRegularFile, which refuses
 * anything but a regular file and clears O_NONBLOCK again. ReadAt asks a read hook first, and
 * every data-file change asks StepAllowed first; both hooks are process-wide atomics stored with
 * release and loaded with acquire.
 */
#include "platform/FileSystem.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <atomic>
#include <filesystem>

namespace qv {

// The self check matters: without it a self-move would close the very descriptor it then keeps.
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
    // A zero-byte write would otherwise loop without progress; errno stays as it was, which
    // PlatformWriteData turns into ENOSPC.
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

int64_t TFileHandle::Size() const {
  struct stat st {};
  if (FFd < 0 || ::fstat(FFd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

namespace {
std::atomic<TFileReadHook> GFileReadHook{nullptr};
}  // namespace

void SetFileReadHook(TFileReadHook hook) { GFileReadHook.store(hook, std::memory_order_release); }

// pread leaves the file position alone, which is why ReadAt can be const and why it does not
// disturb a position set by Seek.
int64_t TFileHandle::ReadAt(uint64_t position, void* data, size_t size) const {
  if (FFd < 0) return -1;
  // The hook is asked once per call, not once per pread, and its refusal sets EIO so callers
  // reading errno see a disk failure.
  if (const TFileReadHook hook = GFileReadHook.load(std::memory_order_acquire); hook && !hook(FFd)) {
    errno = EIO;
    return -1;
  }
  char* p = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(FFd, p + done, size - done, static_cast<off_t>(position + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // End of file ends the loop with the count so far; e.g. asking for 4096 bytes at 1000 in a
    // 3000-byte file returns 2000.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

bool TFileHandle::IsAt(const std::string& path) const {
  // Identity is the device and inode pair; lstat stats a link itself, whose inode never matches a
  // file opened through O_NOFOLLOW here.
  struct stat own {}, named {};
  return FFd >= 0 && ::fstat(FFd, &own) == 0 && ::lstat(path.c_str(), &named) == 0 && own.st_dev == named.st_dev &&
         own.st_ino == named.st_ino;
}

// An flock lock belongs to the open file description, so duplicates of this descriptor share it;
// LOCK_NB turns a lock held elsewhere into a failure instead of a wait.
bool TFileHandle::TryLockExclusive() {
  if (FFd < 0) return false;
  int rc;
  do {
    rc = ::flock(FFd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

int TFileHandle::Release() {
  const int fd = FFd;
  FFd = -1;
  return fd;
}

namespace {

// Keeps a descriptor opened with O_NONBLOCK only when it is a regular file, which then blocks
// again as files do; anything else is closed (fd := -1). Returns the error, 0 when kept.
int KeepRegularFile(int& fd) {
  // A failed open arrives here with fd -1 and its errno still set, which becomes the result.
  if (fd < 0) return errno;
  int err = 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = PlatformErrNotRegularFile;
  } else {
    const int fl = ::fcntl(fd, F_GETFL);
    // A failing F_GETFL or F_SETFL closes the file too, so no descriptor is handed out still
    // non-blocking.
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) err = errno;
  }
  if (err != 0) {
    ::close(fd);
    fd = -1;
  }
  return err;
}

}  // namespace

TFileHandle PlatformOpenForWrite(const std::string& path, TCreateMode mode, int* error) {
  // Readable too: appenders check what a file already holds before they add to it.
  // O_NONBLOCK: opening a FIFO would wait; it opens at once and is refused below (without
  // read access it fails with ENXIO). O_TRUNC never touches a FIFO or a device.
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  if (mode == TCreateMode::CreateTruncate) flags |= O_TRUNC;
  // Together with O_CREAT, O_EXCL fails with EEXIST when any entry has the name, a dangling link
  // included.
  if (mode == TCreateMode::CreateExclusive) flags |= O_EXCL;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  int err = KeepRegularFile(fd);
  if (err == ENXIO) err = PlatformErrNotRegularFile;  // a FIFO without a reader
  if (error) *error = err;
  return TFileHandle(fd);
}

std::string PlatformOpenErrorText(int error) {
  if (error == PlatformErrNotRegularFile) return "is not a regular file";
  // ELOOP is what O_NOFOLLOW gives for a link at the final name, hence this wording.
  if (error == ELOOP) return "is a symbolic link";
  return PlatformErrorText(error) + " (" + std::to_string(error) + ")";
}

bool PlatformFileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool PlatformNameExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

bool PlatformDeleteFile(const std::string& path) { return !path.empty() && ::unlink(path.c_str()) == 0; }

bool PlatformIsRegularFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool PlatformIsDirectory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PlatformForceDirectories(const std::string& path) {
  std::error_code ec;
  // The directory check decides, so a name that exists as a regular file counts as failure
  // whatever create_directories reported.
  std::filesystem::create_directories(path, ec);
  return !ec && PlatformIsDirectory(path);
}

std::string PlatformAbsolutePath(std::string_view path) {
  std::error_code ec;
  std::filesystem::path p(path);
  // When the current directory cannot be determined, the path is normalised as given and a
  // relative one stays relative.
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
  // f_blocks and f_bavail count in f_frsize units, with f_bsize when that is 0; e.g. 1000
  // available blocks of 4096 bytes give 4096000 free; f_bavail leaves out blocks reserved for the
  // superuser.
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

TFileHandle PlatformOpenForRead(const std::string& path, int* error) {
  // O_NONBLOCK: opening a FIFO for reading waits for a writer that may never come; reading a
  // device may wait for ever too. Both are refused once open, as the writers refuse them.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  const int err = KeepRegularFile(fd);
  if (error) *error = err;
  return TFileHandle(fd);
}

// Reads by position in 4096-byte chunks, never asking past maxBytes, so a larger file is cut at
// exactly maxBytes and still succeeds; e.g. maxBytes 10000 reads 4096, 4096, then 1808.
bool PlatformReadSmallFile(const std::string& path, size_t maxBytes, std::string& bytes, int* error) {
  bytes.clear();
  TFileHandle file = PlatformOpenForRead(path, error);
  if (!file.IsOpen()) return false;
  char buffer[4096];
  while (bytes.size() < maxBytes) {
    const size_t want = std::min(sizeof buffer, maxBytes - bytes.size());
    const int64_t n = file.ReadAt(bytes.size(), buffer, want);
    if (n < 0) {
      if (error) *error = errno;
      return false;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  if (error) *error = 0;
  return true;
}

namespace {

std::atomic<TFileStepHook> GFileStepHook{nullptr};

// With no hook every step runs; a refusal sets EIO so the callers report it like a system failure.
bool StepAllowed(TFileStep step, int fd, const void* data, size_t size) {
  const TFileStepHook hook = GFileStepHook.load(std::memory_order_acquire);
  if (!hook || hook(step, fd, data, size)) return true;
  errno = EIO;
  return false;
}

}  // namespace

void SetFileStepHook(TFileStepHook hook) { GFileStepHook.store(hook, std::memory_order_release); }

bool PlatformWriteData(TFileHandle& file, const void* data, size_t size, int* error) {
  // errno is cleared first so that a failed write that set none can be told apart and reported as
  // ENOSPC below.
  errno = 0;
  const bool ok = StepAllowed(TFileStep::Write, file.Fd(), data, size) && file.WriteAll(data, size);
  // A write that returned 0 bytes leaves errno unset; a full disk is what causes it.
  if (error) *error = ok ? 0 : (errno != 0 ? errno : ENOSPC);
  return ok;
}

bool PlatformSyncData(TFileHandle& file, int* error) {
  errno = 0;
  const bool ok = StepAllowed(TFileStep::Sync, -1, nullptr, 0) && file.IsOpen() && ::fsync(file.Fd()) == 0;
  if (error) *error = ok ? 0 : errno;
  return ok;
}

bool PlatformTruncateData(TFileHandle& file, uint64_t size, int* error) {
  errno = 0;
  const bool ok = StepAllowed(TFileStep::Truncate, -1, nullptr, 0) && file.Truncate(size);
  if (error) *error = ok ? 0 : errno;
  return ok;
}

bool PlatformRenameData(const std::string& from, const std::string& to, int* error) {
  errno = 0;
  const bool ok = StepAllowed(TFileStep::Rename, -1, nullptr, 0) && ::rename(from.c_str(), to.c_str()) == 0;
  if (error) *error = ok ? 0 : errno;
  return ok;
}

bool PlatformDeleteData(const std::string& path) {
  // No error out-parameter here: a failure leaves unlink's errno, or EIO after a refusal.
  return StepAllowed(TFileStep::Delete, -1, nullptr, 0) && PlatformDeleteFile(path);
}

}  // namespace qv
