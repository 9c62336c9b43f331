# The allocator of the core executable (CORE_ALLOCATOR, events/payload.h):
# mimalloc, whose malloc and free then serve the whole process, plugins
# included, or the C library's. Sanitizer and fuzz trees always use the C
# library's: the sanitizers replace it themselves. The memcheck run of the
# core (tests/memcheck/) has valgrind replace mimalloc's functions by name.
#
# Included after cmake/sanitize.cmake and cmake/fuzz.cmake; sets
# core_allocator, the allocator in effect, which events/ (the core_allocator
# library) and tests/core/ read.
set(CORE_ALLOCATOR "mimalloc" CACHE STRING "Allocator of the core executable: 'mimalloc' or 'libc'")
set_property(CACHE CORE_ALLOCATOR PROPERTY STRINGS mimalloc libc)
set(core_allocator "${CORE_ALLOCATOR}")
if(NOT core_allocator MATCHES "^(mimalloc|libc)$")
  message(FATAL_ERROR "CORE_ALLOCATOR must be 'mimalloc' or 'libc'")
endif()
if((CORE_SANITIZE OR CORE_FUZZ) AND core_allocator STREQUAL "mimalloc")
  message(STATUS "CORE_ALLOCATOR: libc (a sanitizer build keeps the C library's allocator)")
  set(core_allocator libc)
endif()
