// Payload copies of the event path: how they are allocated and freed.
//
// The seam is two plain function pointers (malloc and free by default) that
// tests replace to make an allocation fail or to count frees; replace them
// only while no event flows. Buffers that plugins hand over (packets for the
// parent) are not copies and are released with free() directly.
#pragma once

#include <cstddef>

using PayloadAllocator = void* (*)(size_t bytes);
extern PayloadAllocator payloadAllocator;
using PayloadFree = void (*)(void* payload);
extern PayloadFree payloadFree;

// Sets the C library's allocator up for payload traffic: payloads up to
// 1 MiB come from the heap instead of a mapping of their own each, and a heap
// keeps up to 8 MiB of freed memory instead of returning it at once (frames
// are freed on the main thread into the arenas of the threads that sent
// them, which would otherwise shrink and grow again all the time). Called
// once by the entry point, before any other thread exists.
void TunePayloadAllocator();
