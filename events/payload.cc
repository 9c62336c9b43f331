/*
 * Holds the two payload hooks, usable even before TunePayloadAllocator runs.
 */
#include "events/payload.h"

#include <cstdlib>

PayloadAllocator payloadAllocator = std::malloc;
PayloadFree payloadFree = std::free;
