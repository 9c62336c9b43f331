#include "events/payload.h"

#include <malloc.h>

#include <cstdlib>

PayloadAllocator payloadAllocator = std::malloc;
PayloadFree payloadFree = std::free;

void TunePayloadAllocator() {
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
}
