// Memory taken from the system in whole pages and given back to it when freed: for the big
// buffers that an opening makes and its close frees (the byte rings). From the allocator, such
// buffers would stay with it after the close: once a big buffer has been freed, it raises the
// size from which it maps memory of its own, so the next openings' buffers come from its arenas,
// scattered among small blocks that keep those arenas from shrinking.
#pragma once

#include <cstddef>

namespace qv {

// Zeroed memory of size bytes (more than 0), aligned to a page; std::bad_alloc when the system
// has none.
void* AllocatePages(size_t size);
// Gives back what AllocatePages(size) returned; null does nothing.
void FreePages(void* memory, size_t size) noexcept;

}  // namespace qv
