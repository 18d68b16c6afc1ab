#include "api/SourceDirectory.h"

#include <atomic>
#include <cstddef>

#include "api/ApiLock.h"

namespace qv {

namespace {

// Chunks of slots that never move once made, so that a reader needs no lock to follow them.
constexpr int kChunkSize = 4096;
constexpr int kMaxChunks = 4096;  // room for 16.7 million sources

using TSlot = std::atomic<TSourceItem*>;
using TChunkPtr = std::atomic<TSlot*>;

// Made at the first publication (under the API lock), freed at unload. Constant-initialised.
std::atomic<TChunkPtr*> g_chunks{nullptr};

}  // namespace

void PublishSource(int id, TSourceItem* source) {
  if (id < 0 || id / kChunkSize >= kMaxChunks) return;
  TChunkPtr* chunks = g_chunks.load(std::memory_order_acquire);
  if (!chunks) {
    chunks = new TChunkPtr[kMaxChunks]();
    g_chunks.store(chunks, std::memory_order_release);
  }
  TChunkPtr& chunkPtr = chunks[id / kChunkSize];
  TSlot* chunk = chunkPtr.load(std::memory_order_acquire);
  if (!chunk) {
    chunk = new TSlot[kChunkSize]();
    chunkPtr.store(chunk, std::memory_order_release);
  }
  chunk[id % kChunkSize].store(source, std::memory_order_release);
}

TSourceItem* FindPublishedSource(int id) {
  // A fetch that came after the unload began finds nothing: the unload waits only for earlier ones.
  if (UnloadBegun() || id < 0 || id / kChunkSize >= kMaxChunks) return nullptr;
  TChunkPtr* chunks = g_chunks.load(std::memory_order_acquire);
  if (!chunks) return nullptr;
  TSlot* chunk = chunks[id / kChunkSize].load(std::memory_order_acquire);
  TSourceItem* source = chunk ? chunk[id % kChunkSize].load(std::memory_order_acquire) : nullptr;
  if (source) NoteCallFoundSource();
  return source;
}

void FinalizeSourceDirectory() {
  TChunkPtr* chunks = g_chunks.exchange(nullptr, std::memory_order_acq_rel);
  if (!chunks) return;
  for (int i = 0; i < kMaxChunks; ++i) delete[] chunks[i].load(std::memory_order_relaxed);
  delete[] chunks;
}

}  // namespace qv
