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
# Each tree after the first builds while the one before it runs its tests, at
# the lowest priority (its output is shown once it is done).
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

# The suites in the order they run: name, build dir, cmake arguments.
# The sanitizer trees are built at -O1 with line tables only (-g1), as the
# sanitizers advise: a third less compile time than -O2 -g, and every report
# still names file and line. The ARM trees keep -O2 and NDEBUG but carry line
# tables only (-g1): a fifth less compile time than full debug information,
# which nobody reads under the emulator. The benchmark's short mode runs from
# the native tree, which builds it too; no other tree builds it (the full
# table, bench/run.sh alone, keeps build/bench). The lock rules (clang)
# concern the core and its tools; the tests are not built there.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1"
                 -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCORE_BUILD_BENCH=OFF)
arm_flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
           -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCORE_BUILD_BENCH=OFF)
tree_of() { echo "$root/build/$1"; }
# Run its tests? The clang tree and --build-only: built only.
runs_tests() { [ "${build_only:-0}" != 1 ] && [ "$1" != clang ]; }

# build <name>: configure and build the suite's tree; writes "<rc> <start>"
# to <tree>/.build-status. The clang tree is compiled by clang.
build() {
  local name="$1" dir t0 rc=0
  dir=$(tree_of "$name")
  t0=$(now)
  mkdir -p "$dir"
  local args=()
  case "$name" in
    native) args=(-DCORE_BUILD_BENCH=ON) ;;
    asan) args=(-DCORE_SANITIZE=address "${sanitizer_flags[@]}") ;;
    tsan) args=(-DCORE_SANITIZE=thread "${sanitizer_flags[@]}") ;;
    clang) args=(-DCORE_THREAD_SAFETY=ON -DCORE_BUILD_BENCH=OFF -DCORE_BUILD_TESTS=OFF) ;;
    armhf | arm64) args=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/$name.cmake" "${arm_flags[@]}") ;;
  esac
  banner "$name: configure"
  if [ "$name" = clang ]; then
    CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DCORE_WERROR=ON "${args[@]}" || rc=1
  else
    cmake -S "$root" -B "$dir" -DCORE_WERROR=ON "${args[@]}" || rc=1
  fi
  if [ "$rc" = 0 ]; then
    banner "$name: build"
    cmake --build "$dir" -j "$jobs" || rc=2
  fi
  echo "$rc $t0" >"$dir/.build-status"
}

# The next tree builds while this one's tests run, at the lowest priority:
# the tests keep the processors whenever they want them, the build takes
# what they leave (the process tests spend much of their time waiting).
# Its output is shown once it is done.
build_pid=""
start_build() {
  local dir
  dir=$(tree_of "$1")
  mkdir -p "$dir"
  rm -f "$dir/.build-status"
  # The subshell lowers its own priority before the build starts, so that
  # every compiler it runs inherits it.
  (renice -n 19 -p "$BASHPID" >/dev/null 2>&1 || true; build "$1") >"$dir/build-output.log" 2>&1 &
  build_pid=$!
}
# finish_build <name>: waits for a background build, shows its output;
# true when it built.
finish_build() {
  local dir
  dir=$(tree_of "$1")
  if [ -n "$build_pid" ]; then
    wait "$build_pid" || true
    build_pid=""
    cat "$dir/build-output.log"
  fi
  check_build "$1"
}
# check_build <name>: records a failed build; true when it built.
check_build() {
  local dir rc t0
  dir=$(tree_of "$1")
  read -r rc t0 <"$dir/.build-status" 2>/dev/null || { rc=1; t0=$(now); }
  case "$rc" in
    0) built_at=$(elapsed "$t0"); build_start="$t0"; return 0 ;;
    1) record "$1" FAIL "$t0" "configure failed" ;;
    *) record "$1" FAIL "$t0" "build failed" ;;
  esac
  return 1
}

# run_tests <name>: ctest in the built tree; records the suite's line.
run_tests() {
  local name="$1" dir t1 log
  dir=$(tree_of "$name")
  if ! runs_tests "$name"; then
    record "$name" PASS "$build_start" "built ${built_at}$([ "$name" = clang ] && echo ' (not run)')"
    return 0
  fi
  banner "$name: tests"
  log="$dir/ctest-summary.log"
  t1=$(now)
  local env=()
  # Stack traces for undefined behaviour; the sanitizers' other options come
  # from the build (CORE_SANITIZER_ENV).
  [ "$name" = asan ] && env=(UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1)
  if (cd "$dir" && env "${env[@]}" ctest --output-on-failure -j "$test_jobs" --timeout "$timeout") |
    tee "$log"; then
    record "$name" PASS "$build_start" \
      "build $built_at, tests $(elapsed "$t1"): $(grep -m1 'tests passed' "$log")"
  else
    record "$name" FAIL "$build_start" \
      "build $built_at, tests $(elapsed "$t1"): $(grep -m1 'tests passed' "$log" || echo 'ctest failed')"
    return 1
  fi
  if [ "$name" = native ] && [ -f "$root/bench/run.sh" ]; then
    local t0
    t0=$(now)
    banner "benchmarks (short)"
    # The short mode asserts no timing.
    if CORE_BENCH_TREE="$dir" bash "$root/bench/run.sh" --short; then
      record bench PASS "$t0" "bench/run.sh --short"
    else
      record bench FAIL "$t0" "bench/run.sh --short failed"
    fi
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
  order=()
  for s in "${all_suites[@]}"; do
    if wanted "$s"; then order+=("$s"); fi
  done
  for i in "${!order[@]}"; do
    name="${order[$i]}"
    if [ "$i" = 0 ]; then
      build "$name"
      built=0
      check_build "$name" && built=1
    else
      built=0
      finish_build "$name" && built=1
    fi
    next="${order[$((i + 1))]:-}"
    if [ -n "$next" ]; then start_build "$next"; fi
    if [ "$built" = 1 ]; then run_tests "$name" || true; fi
  done
fi

banner summary
printf '%s\n' "${summary[@]}"
if [ "$failed" = 0 ]; then
  echo "ALL PASSED"
else
  echo "FAILED"
fi
exit "$failed"
