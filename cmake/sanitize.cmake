# Sanitizer trees of the test command (CORE_SANITIZE). Everything is built
# with the flags, the test plugins and the core the process tests start
# included; the tests run with the options below (CORE_SANITIZER_ENV, one
# variable, also inherited by every core process a test starts).
#
# Sets core_sanitizer_flags, which the top CMakeLists.txt applies to every
# target (cmake/fuzz.cmake replaces them in the fuzz tree), and
# CORE_SANITIZER_ENV, which tests/ gives each test.
set(CORE_SANITIZE "" CACHE STRING "Sanitizer build: 'address' (with undefined) or 'thread'")
set(CORE_SANITIZER_ENV "")
if(CORE_SANITIZE STREQUAL "address")
  set(core_sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
  # GCC's flow analysis reports false "may be used uninitialized" in the
  # instrumented libstdc++ (std::regex, std::function).
  add_compile_options(-Wno-maybe-uninitialized)
  # (Undefined behaviour halts through -fno-sanitize-recover; tools/test.sh
  # also sets UBSAN_OPTIONS for stack traces.)
  set(CORE_SANITIZER_ENV
      "ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1")
elseif(CORE_SANITIZE STREQUAL "thread")
  set(core_sanitizer_flags -fsanitize=thread)
  # Asio puts a standalone fence around each handler call, which the thread
  # sanitizer cannot model; the scheduler's mutex already orders a handler
  # after its post.
  add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
  set(CORE_SANITIZER_ENV "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
elseif(NOT CORE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "CORE_SANITIZE must be empty, 'address' or 'thread'")
endif()
