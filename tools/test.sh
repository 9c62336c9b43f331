#!/usr/bin/env bash
# The one test command: installs what is missing, then builds and tests natively
# (build/native) and for 32-bit ARM (build/armhf, tests run under qemu-user),
# warnings as errors in both. Exits non-zero if anything failed.
#
#   tools/test.sh                 both suites
#   tools/test.sh --native-only   the native suite only (quick local runs)
#
# Environment: CORE_TEST_TIMEOUT  per-test timeout in seconds (default 300; the
#                                 armhf tests run emulated and are slower)
#              CORE_JOBS          parallel build and test jobs (default: nproc)
set -uo pipefail

usage() { sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; }

native_only=0
for arg in "$@"; do
  case "$arg" in
    --native-only) native_only=1 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "test.sh: unknown argument: $arg" >&2; usage >&2; exit 2 ;;
  esac
done

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${CORE_JOBS:-$(nproc)}"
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
  banner "$name: tests"
  local t1 log="$dir/ctest-summary.log"
  t1=$(now)
  if (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout "$timeout") | tee "$log"; then
    record "$name" PASS "$t0" "build $built, tests $(elapsed "$t1"): $(grep -m1 'tests passed' "$log")"
  else
    record "$name" FAIL "$t0" "build $built, tests $(elapsed "$t1"): $(grep -m1 'tests passed' "$log" || echo 'ctest failed')"
    return 1
  fi
}

t0=$(now)
banner "install dependencies"
if [ "$native_only" = 1 ]; then deps_args=(--native-only); else deps_args=(); fi
if bash "$root/tools/install-deps.sh" "${deps_args[@]}"; then
  record install PASS "$t0"
else
  record install FAIL "$t0" "tools/install-deps.sh failed"
fi

if [ "$failed" = 0 ]; then
  native_ok=0
  suite native "$root/build/native" && native_ok=1

  if [ -f "$root/bench/run.sh" ]; then
    if [ "$native_ok" = 1 ]; then
      t0=$(now)
      banner "benchmarks (short)"
      if bash "$root/bench/run.sh" --short; then
        record bench PASS "$t0" "bench/run.sh --short"
      else
        record bench FAIL "$t0" "bench/run.sh --short failed"
      fi
    else
      summary+=("$(printf '%-16s %-5s' bench SKIP) native suite failed")
    fi
  fi

  if [ "$native_only" = 0 ]; then
    suite armhf "$root/build/armhf" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf.cmake"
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
