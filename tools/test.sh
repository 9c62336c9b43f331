#!/usr/bin/env bash
# The one test command: installs what is missing, then builds and tests, with
# warnings as errors:
#   native  build/native, then the benchmark's short mode
#   asan    build/asan, the whole native suite under AddressSanitizer,
#           LeakSanitizer and UndefinedBehaviorSanitizer
#   tsan    build/tsan, the whole native suite under ThreadSanitizer
#   clang   build/clang, the core, its tools and the sample plugins compiled
#           with clang and its lock-rule analysis (-Wthread-safety); built,
#           not run
#   armhf   build/armhf, 32-bit ARM, tests run under qemu-user
#   arm64   build/arm64, 64-bit ARM, tests run under qemu-user
# Exits non-zero if anything failed.
#
#   tools/test.sh                 every suite
#   tools/test.sh --native-only   the native suite and the benchmark only
#   tools/test.sh --only SUITE    one suite alone (native, asan, tsan, clang, armhf,
#                                 arm64); may be given more than once
#   tools/test.sh --build-only    configure and build the suites chosen, run no test
#                                 (--build-only --only armhf --only arm64: the ARM trees)
#
# Environment: CORE_TEST_TIMEOUT  per-test timeout in seconds (default 300; the
#                                 ARM tests run emulated and are slower)
#              CORE_JOBS          parallel build jobs (default: nproc); ctest runs
#                                 CORE_JOBS + 3 tests at once
set -uo pipefail

usage() { sed -n '2,/^set -u/p' "$0" | grep '^#' | sed 's/^# \{0,1\}//'; }

all_suites=(native asan tsan clang armhf arm64)
suites=()
while [ $# -gt 0 ]; do
  case "$1" in
    --native-only) suites+=(native) ;;
    --build-only) export build_only=1 ;;
    --only)
      shift
      case "${1:-}" in
        native | asan | tsan | clang | armhf | arm64) suites+=("$1") ;;
        *) echo "test.sh: --only needs one of: ${all_suites[*]}" >&2; exit 2 ;;
      esac
      ;;
    -h | --help) usage; exit 0 ;;
    *) echo "test.sh: unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
[ "${#suites[@]}" -gt 0 ] || suites=("${all_suites[@]}")
wanted() { local s; for s in "${suites[@]}"; do [ "$s" = "$1" ] && return 0; done; return 1; }

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# The core refuses plugin files and directories that other users may write:
# build them with a mask that makes none, whatever the caller's mask is.
umask 022
jobs="${CORE_JOBS:-$(nproc)}"
# Three more tests than cores: the three tests that sleep through the core's
# minute after losing its parent would otherwise hold a core each while they
# wait.
test_jobs=$((jobs + 3))
timeout="${CORE_TEST_TIMEOUT:-300}"

summary=()
failed=0
now() { date +%s; }
elapsed() { local s=$(($(now) - $1)); printf '%dm%02ds' $((s / 60)) $((s % 60)); }
banner() { printf '\n===== %s =====\n' "$*"; }
# record <name> <status> <start> [detail]
record() {
  summary+=("$(printf '%-16s %-5s %8s  %s' "$1" "$2" "$(elapsed "$3")" "${4:-}")")
  if [ "$2" != PASS ]; then failed=1; fi
}

# suite <name> <build dir> [cmake args...]: configure, build, ctest.
# With build_only=1 in its environment: configure and build only.
suite() {
  local name="$1" dir="$2"
  shift 2
  local t0
  t0=$(now)
  banner "$name: configure"
  if ! cmake -S "$root" -B "$dir" -DCORE_WERROR=ON "$@"; then
    record "$name" FAIL "$t0" "configure failed"
    return 1
  fi
  banner "$name: build"
  if ! cmake --build "$dir" -j "$jobs"; then
    record "$name" FAIL "$t0" "build failed"
    return 1
  fi
  local built
  built=$(elapsed "$t0")
  if [ "${build_only:-0}" = 1 ]; then
    record "$name" PASS "$t0" "built (not run)"
    return 0
  fi
  banner "$name: tests"
  local t1 log="$dir/ctest-summary.log"
  t1=$(now)
  if (cd "$dir" && ctest --output-on-failure -j "$test_jobs" --timeout "$timeout") | tee "$log"; then
    record "$name" PASS "$t0" "build $built, tests $(elapsed "$t1"): $(grep -m1 'tests passed' "$log")"
  else
    record "$name" FAIL "$t0" "build $built, tests $(elapsed "$t1"): $(grep -m1 'tests passed' "$log" || echo 'ctest failed')"
    return 1
  fi
}

t0=$(now)
banner "install dependencies"
# Only the cross toolchains and libraries of the ARM suites that will run.
deps_args=(--native-only)
for arch in armhf arm64; do
  if wanted "$arch"; then deps_args+=(--cross "$arch"); fi
done
if bash "$root/tools/install-deps.sh" "${deps_args[@]}"; then
  record install PASS "$t0"
else
  record install FAIL "$t0" "tools/install-deps.sh failed"
fi

if [ "$failed" = 0 ]; then
  if wanted native; then
    native_ok=0
    # The benchmark's short mode asserts no timing: it runs from the native
    # tree, which builds it too, instead of a Release tree of its own (the
    # full table, bench/run.sh alone, keeps build/bench).
    suite native "$root/build/native" -DCORE_BUILD_BENCH=ON && native_ok=1
    if [ -f "$root/bench/run.sh" ] && [ "${build_only:-0}" != 1 ]; then
      if [ "$native_ok" = 1 ]; then
        t0=$(now)
        banner "benchmarks (short)"
        if CORE_BENCH_TREE="$root/build/native" bash "$root/bench/run.sh" --short; then
          record bench PASS "$t0" "bench/run.sh --short"
        else
          record bench FAIL "$t0" "bench/run.sh --short failed"
        fi
      else
        summary+=("$(printf '%-16s %-5s' bench SKIP) native suite failed")
      fi
    fi
  fi

  # The sanitizer trees; the options the tests run with come from the build
  # (CORE_SANITIZER_ENV), these add stack traces for undefined behaviour.
  # They are built at -O1 with line tables only (-g1), as the sanitizers
  # advise: a third less compile time than -O2 -g, and every report still
  # names file and line.
  sanitizer_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1"
                   -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCORE_BUILD_BENCH=OFF)
  if wanted asan; then
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      suite asan "$root/build/asan" -DCORE_SANITIZE=address "${sanitizer_flags[@]}"
  fi
  if wanted tsan; then
    suite tsan "$root/build/tsan" -DCORE_SANITIZE=thread "${sanitizer_flags[@]}"
  fi

  # The lock rules concern the core and its tools; the tests are not built here.
  if wanted clang; then
    CC=clang CXX=clang++ build_only=1 \
      suite clang "$root/build/clang" -DCORE_THREAD_SAFETY=ON -DCORE_BUILD_BENCH=OFF \
      -DCORE_BUILD_TESTS=OFF
  fi

  # The ARM trees keep -O2 and NDEBUG but carry line tables only (-g1): a
  # fifth less compile time than full debug information, which nobody reads
  # under the emulator. The benchmark, which these trees do not run, is not
  # built in them.
  arm_flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
             -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCORE_BUILD_BENCH=OFF)
  if wanted armhf; then
    suite armhf "$root/build/armhf" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf.cmake" \
      "${arm_flags[@]}"
  fi

  if wanted arm64; then
    suite arm64 "$root/build/arm64" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm64.cmake" \
      "${arm_flags[@]}"
  fi
fi

banner summary
printf '%s\n' "${summary[@]}"
if [ "$failed" = 0 ]; then
  echo "ALL PASSED"
else
  echo "FAILED"
fi
exit "$failed"
