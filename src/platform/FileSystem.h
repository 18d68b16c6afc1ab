// Files, directories and file-system queries. Every descriptor is opened close-on-exec so
// that no program the library starts inherits a log or data file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// An owned file descriptor; -1 when none.
class TFileHandle {
 public:
  TFileHandle() = default;
  explicit TFileHandle(int fd) : FFd(fd) {}
  ~TFileHandle() { Close(); }
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;
  TFileHandle(TFileHandle&& other) noexcept : FFd(other.FFd) { other.FFd = -1; }
  TFileHandle& operator=(TFileHandle&& other) noexcept;

  bool IsOpen() const { return FFd >= 0; }
  int Fd() const { return FFd; }
  void Close();
  // Writes everything or fails; a short write of a full disk counts as a failure.
  bool WriteAll(const void* data, size_t size);
  bool Truncate(uint64_t size);
  bool Seek(uint64_t position);
  // Moves to the end; the new position, or -1.
  int64_t SeekEnd();
  // The file's size, or -1.
  int64_t Size() const;
  // Reads up to size bytes at position; the count read (short only at the end), or -1.
  int64_t ReadAt(uint64_t position, void* data, size_t size) const;
  // An exclusive advisory lock without waiting; held until the descriptor is closed.
  bool TryLockExclusive();
  // The name still leads to this open file (not removed, not replaced; a link is not followed).
  bool IsAt(const std::string& path) const;
  // Hands the descriptor over to the caller, who closes it.
  int Release();

 private:
  int FFd = -1;
};

enum class TCreateMode {
  OpenOrCreate,     // keep the content
  CreateTruncate,   // create, or empty an existing file
  CreateExclusive,  // only a file that does not exist yet (never follows a link)
};

// A file a writer refuses because it is not a regular file (a FIFO, a device, a socket).
inline constexpr int PlatformErrNotRegularFile = 0x10000;

// errno on failure (0 on success), or PlatformErrNotRegularFile. Never follows a symbolic link
// at the name (ELOOP) and never blocks: a FIFO or device at a log or recording name would
// otherwise hang the caller in open() or take the data somewhere else.
TFileHandle PlatformOpenForWrite(const std::string& path, TCreateMode mode, int* error);
// The reason an opening failed, in words for an application ("is a symbolic
// link", "is not a regular file", else the system's text and the number).
std::string PlatformOpenErrorText(int error);
// Anything but a directory: devices and FIFOs too.
bool PlatformFileExists(const std::string& path);
// Any entry at the name, a link not followed (a dangling one too).
bool PlatformNameExists(const std::string& path);
// Only a regular file (a link is followed).
bool PlatformIsRegularFile(const std::string& path);
bool PlatformDeleteFile(const std::string& path);
bool PlatformIsDirectory(const std::string& path);
// Creates the directory and its missing parents.
bool PlatformForceDirectories(const std::string& path);
// An absolute, lexically normal path (no "." or ".." parts); links are not resolved.
std::string PlatformAbsolutePath(std::string_view path);

struct TStatFs {
  int64_t total = -1;  // bytes of the file system
  int64_t free = -1;   // bytes available to unprivileged users
};
// False with errno in *error when the file system cannot be queried.
bool PlatformStatFs(const std::string& path, TStatFs& result, int* error);

std::string PlatformErrorText(int error);

// Read-only, close-on-exec, never through a link, never blocking: only a regular file opens.
// errno on failure, or PlatformErrNotRegularFile (PlatformOpenErrorText words both).
TFileHandle PlatformOpenForRead(const std::string& path, int* error);
// At most maxBytes of the file; false with the error of PlatformOpenForRead, or errno when it
// cannot be read.
bool PlatformReadSmallFile(const std::string& path, size_t maxBytes, std::string& bytes, int* error);

// ----- Data-file changes ---------------------------------------------------------------------
// Every change of a stored data file goes through these, so that a test can see each step,
// fail it, or end the process in the middle of it and check what survives.

enum class TFileStep : uint8_t { Write, Sync, Truncate, Rename, Delete };
// Called before the step with the descriptor and bytes of a write (fd -1 and no bytes
// otherwise); false makes the step fail as the system would (errno EIO).
using TFileStepHook = bool (*)(TFileStep step, int fd, const void* data, size_t size);
// For tests; null removes the hook.
void SetFileStepHook(TFileStepHook hook);

// errno in *error on failure for these four.
bool PlatformWriteData(TFileHandle& file, const void* data, size_t size, int* error);
bool PlatformSyncData(TFileHandle& file, int* error);
bool PlatformTruncateData(TFileHandle& file, uint64_t size, int* error);
bool PlatformRenameData(const std::string& from, const std::string& to, int* error);
bool PlatformDeleteData(const std::string& path);

// Called before every read of an open file (TFileHandle::ReadAt) with its descriptor; false makes
// the read fail as a failing disk does (errno EIO). For tests; null removes the hook.
using TFileReadHook = bool (*)(int fd);
void SetFileReadHook(TFileReadHook hook);

}  // namespace qv
