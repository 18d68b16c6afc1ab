// Directory listings and symbolic links.
#pragma once

#include <string>
#include <vector>

namespace qv {

struct TDirEntry {
  std::string Name;
  bool IsDirectory = false;  // the entry itself (a link to a directory is no directory)
};

// The entries of dir in the order the file system gives them, without "." and "..". False with
// errno in *error when the directory cannot be read.
bool PlatformListDirectory(const std::string& dir, std::vector<TDirEntry>& entries, int* error);
// The whole target of a symbolic link, however long. False with errno in *error.
bool PlatformReadLink(const std::string& path, std::string& target, int* error);

}  // namespace qv
