// TunePayloadAllocator for the C library's allocator (CORE_ALLOCATOR=libc).
#include <malloc.h>

#include "events/payload.h"

void TunePayloadAllocator() {
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
}
