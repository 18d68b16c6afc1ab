/*
 * Wraps one dlopen handle; Open first closes any handle already held, so reopening the same object
 * never keeps the earlier library loaded.
 */
#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

namespace qv {

bool TDynamicLibrary::Open(const char* name, std::string* error) {
  Close();
  // Clears any stale loader error so the text read below belongs to this dlopen.
  dlerror();
  FHandle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (FHandle) return true;
  if (error) {
    const char* text = dlerror();
    *error = text ? text : "unknown loader error";
  }
  return false;
}

void* TDynamicLibrary::Symbol(const char* name) const {
  return FHandle ? dlsym(FHandle, name) : nullptr;
}

void TDynamicLibrary::Close() {
  if (FHandle) dlclose(FHandle);
  FHandle = nullptr;
}

}  // namespace qv
