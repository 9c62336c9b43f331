# The lock rules of core/sync.h checked by clang (CORE_THREAD_SAFETY; the
# test command builds a tree with clang and this on; g++ has no such
# analysis). Included once corelib exists: the analysis applies to its
# sources only.
option(CORE_THREAD_SAFETY "Check the lock annotations (clang's -Wthread-safety)" OFF)
if(CORE_THREAD_SAFETY)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CORE_THREAD_SAFETY needs clang")
  endif()
  target_compile_options(corelib PRIVATE -Wthread-safety -Wthread-safety-beta)
endif()
