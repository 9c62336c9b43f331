// Payload copies of the event path: how they are allocated and freed.
//
// The seam is two plain function pointers (malloc and free by default) that
// tests replace to make an allocation fail or to count frees; replace them
// only while no event flows. Every payload copy is freed through
// payloadFree, wherever it ends: the queue's destructor, a refused append,
// the held-buffer table, a request thread's copy. Buffers that plugins hand
// over (packets for the parent) are not copies and are released with free()
// directly.
//
// Which allocator serves malloc and free is a build option (CORE_ALLOCATOR):
//  - mimalloc (the default): the core executable links it, so it serves the
//    whole process, plugins included. Frames are allocated by the sending
//    threads and freed by the dispatch loop; mimalloc hands such a free back
//    to the allocating thread's own pages without a lock, and that thread
//    reuses them. The memory it keeps for reuse is bounded in time: a page
//    with no block in use is decommitted (leaves the resident size) once it
//    has stayed free for kKeptPagesMs, a whole segment (the span its pages are cut from)
//    once it has stayed free for kKeptSegmentsMs, checked whenever its
//    thread next allocates or frees. No huge or large OS pages are reserved.
//    So the resident size that the memory monitor reads exceeds the memory
//    in use by at most what was freed in the last kKeptSegmentsMs (plus
//    mimalloc's per-thread metadata, about 64 KiB a thread). A copy of more
//    than half of mimalloc's largest shared-page block (a key frame) is
//    allocated just above that block size, so that it gets a page of its own
//    (payload_mimalloc.cc): a sending thread then keeps no page of several
//    such blocks resident between its key frames. Freed, such a block waits
//    for the next key frame of any camera in a cache of four (on 64-bit
//    0.5 MiB resident with key frames of 128 KiB, at most 0.75 MiB; less on
//    32-bit), so that a key frame is not copied into freshly committed
//    memory.
//  - libc (forced in sanitizer trees; the tests run under valgrind link
//    corelib only and so always get it): the C library's, tuned below.
#pragma once

#include <cstddef>

using PayloadAllocator = void* (*)(size_t bytes);
extern PayloadAllocator payloadAllocator;
using PayloadFree = void (*)(void* payload);
extern PayloadFree payloadFree;

// mimalloc's delays before freed memory is returned to the system.
inline constexpr long kKeptPagesMs = 10;
inline constexpr long kKeptSegmentsMs = 100;

// Sets the allocator up for payload traffic; called once by the entry point,
// before any other thread exists. Defined by the allocator's own file, which
// only the core executable links (core_allocator):
//  - mimalloc: the bounds above, and payloadAllocator and payloadFree set to
//    the allocation and the cache of large copies above.
//  - libc: payloads up to 1 MiB come from the heap instead of a mapping of
//    their own each, and a heap keeps up to 8 MiB of freed memory instead of
//    returning it at once (frames are freed on the main thread into the
//    arenas of the threads that sent them, which would otherwise shrink and
//    grow again all the time).
void TunePayloadAllocator();
