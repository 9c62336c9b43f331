// TunePayloadAllocator for mimalloc (CORE_ALLOCATOR=mimalloc): the bounds on
// the memory it keeps for reuse, set over whatever MIMALLOC_* variables of
// the environment said, and the allocation of large payload copies.
#include <mimalloc.h>

#include <cstdlib>

#include "events/block_cache.h"
#include "events/payload.h"

namespace {

// mimalloc cuts blocks of up to kSharedPageMax bytes (128 KiB with 64-bit
// pointers, 64 KiB with 32-bit ones) from pages that hold several of them,
// and a thread's fresh page hands out several blocks before it reuses one
// that the dispatch loop freed. A camera thread that sends a key frame of
// such a size once a second so keeps a whole page of them resident (512 KiB
// on 64-bit), for good: the page is never empty when its thread looks.
// Larger blocks get a page each, which goes back to the thread's segment (and
// is decommitted after kKeptPagesMs) once the loop has freed the block and the
// thread next allocates.
constexpr size_t kSharedPageMax = 16 * 1024 * sizeof(void*);
// Copies above this (a key frame; an ordinary frame stays below) are made
// kKeyBlockBytes large.
constexpr size_t kOwnPageMin = kSharedPageMax / 2;
constexpr size_t kKeyBlockBytes = kSharedPageMax + 1;

// A page of its own per key frame would be decommitted between one camera's
// key frames and committed again (page faults while the frame is copied) for
// the next. The loop's frees put such blocks here instead, and the next key
// frame of any camera takes one: at most kKeyBlocksKept blocks stay resident.
constexpr size_t kKeyBlocksKept = 4;
BlockCache<kKeyBlocksKept> keyBlocks;
// mimalloc's usable size of a kKeyBlockBytes allocation, set before any other
// thread exists: a block of this usable size holds any key-frame copy.
size_t keyBlockUsable = 0;

void* AllocatePayload(size_t bytes) {
  if (bytes > kOwnPageMin && bytes <= kSharedPageMax) {
    if (void* block = keyBlocks.Take()) return block;
    bytes = kKeyBlockBytes;
  }
  return std::malloc(bytes);
}

void FreePayload(void* payload) {
  if (payload != nullptr && mi_usable_size(payload) == keyBlockUsable && keyBlocks.Give(payload)) {
    return;
  }
  std::free(payload);
}

}  // namespace

void TunePayloadAllocator() {
  mi_option_enable(mi_option_allow_decommit);
  mi_option_set(mi_option_decommit_delay, kKeptPagesMs);
  mi_option_set(mi_option_segment_decommit_delay, kKeptSegmentsMs);
  mi_option_set(mi_option_decommit_extend_delay, 1);
  // Reserving huge pages up front would count as resident from the start.
  mi_option_set(mi_option_reserve_huge_os_pages, 0);
  mi_option_set(mi_option_reserve_os_memory, 0);
  mi_option_disable(mi_option_large_os_pages);
  void* probe = std::malloc(kKeyBlockBytes);
  if (probe != nullptr) keyBlockUsable = mi_usable_size(probe);
  std::free(probe);
  payloadAllocator = AllocatePayload;
  payloadFree = FreePayload;
}
