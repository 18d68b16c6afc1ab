// A shared library loaded at run time and the lookup of its functions. The library is named
// as the caller gives it: a bare name goes through the dynamic loader's own search (an object
// already loaded under that soname, LD_LIBRARY_PATH, the loader cache), never through a
// path this layer makes up.
#pragma once

#include <string>

namespace qv {

class TDynamicLibrary {
 public:
  TDynamicLibrary() = default;
  ~TDynamicLibrary() { Close(); }
  TDynamicLibrary(const TDynamicLibrary&) = delete;
  TDynamicLibrary& operator=(const TDynamicLibrary&) = delete;

  // Loads with every symbol bound at once and nothing exported to later loads. False with the
  // loader's own text in *error when the library cannot be loaded.
  bool Open(const char* name, std::string* error);
  bool IsOpen() const { return FHandle != nullptr; }
  // The address of an exported symbol, or null.
  void* Symbol(const char* name) const;
  // Drops this object's reference; the loader unmaps the library when it was the last.
  void Close();

 private:
  void* FHandle = nullptr;
};

}  // namespace qv
