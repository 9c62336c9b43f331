// TunePayloadAllocator for mimalloc (CORE_ALLOCATOR=mimalloc): the bounds on
// the memory it keeps for reuse, set over whatever MIMALLOC_* variables of
// the environment said.
#include <mimalloc.h>

#include "events/payload.h"

void TunePayloadAllocator() {
  mi_option_enable(mi_option_allow_decommit);
  mi_option_set(mi_option_decommit_delay, kKeptPagesMs);
  mi_option_set(mi_option_segment_decommit_delay, kKeptSegmentsMs);
  mi_option_set(mi_option_decommit_extend_delay, 1);
  // Reserving huge pages up front would count as resident from the start.
  mi_option_set(mi_option_reserve_huge_os_pages, 0);
  mi_option_set(mi_option_reserve_os_memory, 0);
  mi_option_disable(mi_option_large_os_pages);
}
