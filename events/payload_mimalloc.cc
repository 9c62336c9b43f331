// TunePayloadAllocator for mimalloc (CORE_ALLOCATOR=mimalloc): the bounds on
// the memory it keeps for reuse, set over whatever MIMALLOC_* variables of
// the environment said, and the allocation of large payload copies.
#include <mimalloc.h>

#include <cstdlib>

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
// just larger than kSharedPageMax.
constexpr size_t kOwnPageMin = kSharedPageMax / 2;

void* AllocatePayload(size_t bytes) {
  if (bytes > kOwnPageMin && bytes <= kSharedPageMax) bytes = kSharedPageMax + 1;
  return std::malloc(bytes);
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
  payloadAllocator = AllocatePayload;
}
