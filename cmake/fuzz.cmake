# The fuzz tree (CORE_FUZZ, tools/fuzz.sh): clang's libFuzzer instrumentation
# with AddressSanitizer and UndefinedBehaviorSanitizer on everything, TinyXML
# compiled from its source (CORE_TINYXML_SOURCE) with the same flags, and
# only the fuzz targets of tests/fuzz built.
#
# Included after cmake/sanitize.cmake: in the fuzz tree it replaces
# core_sanitizer_flags, which the top CMakeLists.txt then applies to every
# target.
option(CORE_FUZZ "Build the fuzz targets (clang, libFuzzer)" OFF)
set(CORE_TINYXML_SOURCE "" CACHE PATH "TinyXML's source tree, for the fuzz build")
if(CORE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CORE_SANITIZE)
    message(FATAL_ERROR "CORE_FUZZ needs clang and no CORE_SANITIZE")
  endif()
  if(NOT EXISTS "${CORE_TINYXML_SOURCE}/tinyxmlparser.cpp")
    message(FATAL_ERROR "CORE_FUZZ needs CORE_TINYXML_SOURCE, TinyXML's source tree")
  endif()
  set(core_sanitizer_flags -fsanitize=fuzzer-no-link,address,undefined
      -fsanitize-coverage-allowlist=${CMAKE_SOURCE_DIR}/tests/fuzz/coverage.txt
      -fno-sanitize-recover=all -fno-omit-frame-pointer)
endif()

# core_fuzz_tinyxml(): the instrumented TinyXML library of the fuzz tree,
# built from the files Debian's library is built from (its headers define
# TIXML_USE_STL); sets TINYXML_INCLUDE_DIR and TINYXML_LIBRARY as the
# library's lookup does in the other trees. Called where that lookup is, so
# that the library gets the compile options set before it.
function(core_fuzz_tinyxml)
  add_library(tinyxml_instrumented STATIC ${CORE_TINYXML_SOURCE}/tinyxml.cpp
              ${CORE_TINYXML_SOURCE}/tinyxmlparser.cpp ${CORE_TINYXML_SOURCE}/tinyxmlerror.cpp)
  target_compile_definitions(tinyxml_instrumented PUBLIC TIXML_USE_STL)
  target_compile_options(tinyxml_instrumented PRIVATE -w)
  set(TINYXML_INCLUDE_DIR ${CORE_TINYXML_SOURCE} PARENT_SCOPE)
  set(TINYXML_LIBRARY tinyxml_instrumented PARENT_SCOPE)
endfunction()
