/*
 * Maps private anonymous pages for each allocation and unmaps them on free; the caller must pass
 * both calls the same size.
 */
#include "platform/PageMemory.h"

#include <sys/mman.h>

#include <new>

namespace qv {

void* AllocatePages(size_t size) {
  void* const memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  return memory;
}

void FreePages(void* memory, size_t size) noexcept {
  if (memory) ::munmap(memory, size);
}

}  // namespace qv
