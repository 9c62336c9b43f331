#!/usr/bin/env bash
# The benchmark of the frame path, with its floor: builds the Release tree
# build/bench when needed and prints the table (see bench/README.md).
#
#   bench/run.sh            the full table (5 rounds, every size and case)
#   bench/run.sh --short    CI mode: two sizes, few cases, small N, one round;
#                           fails if a core run fails or a frame is lost,
#                           asserts no timing
#   bench/run.sh [--short] [frame_bench options...]   e.g. --rounds 3,
#                           --sizes 16384, --verbose, --keep-rundirs
#
# Environment: CORE_JOBS        parallel build jobs (default: nproc)
#              CORE_BENCH_TREE  a build tree configured with CORE_BUILD_BENCH=ON
#                               to build and run in instead of build/bench (the
#                               test command's --short run uses build/native:
#                               it asserts no timing, so it needs no Release
#                               build of its own)
# Every single run is also written to build/bench/bench-results.csv, the table
# to build/bench/bench-table.txt and the plot (gnuplot, bench/plot.gp) to
# build/bench/bench-plot.png (with CORE_BENCH_TREE, to that tree); without
# gnuplot --short skips the plot and says so, the full table fails.
set -euo pipefail
# The core refuses plugin files and directories that other users may write:
# what this script builds and copies gets a mask that makes none.
umask 022

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench"
if [ -n "${CORE_BENCH_TREE:-}" ]; then
  build="$(cd "$CORE_BENCH_TREE" && pwd)"
  if ! grep -qs '^CORE_BUILD_BENCH:BOOL=ON$' "$build/CMakeCache.txt"; then
    echo "run.sh: $build is not a build tree configured with CORE_BUILD_BENCH=ON" >&2
    exit 2
  fi
fi
jobs="${CORE_JOBS:-$(nproc)}"

# seconds_since <$EPOCHREALTIME value>: elapsed seconds, one decimal.
seconds_since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }

case "${1:-}" in
  -h | --help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac

t0=$EPOCHREALTIME
mkdir -p "$build"
buildlog="$build/bench-build.log"
# quiet <command...>: runs it with its output in the build log; prints the
# log's end and fails if the command fails.
quiet() {
  if ! "$@" >>"$buildlog" 2>&1; then
    tail -n 60 "$buildlog" >&2
    echo "run.sh: build failed (whole log: $buildlog)" >&2
    exit 1
  fi
}
: >"$buildlog"
if [ ! -f "$build/CMakeCache.txt" ]; then
  quiet cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCORE_WERROR=ON
fi
# Only what the benchmark needs; the test suite is not built here.
quiet cmake --build "$build" -j "$jobs" --target bench_all
echo "run.sh: ${build#"$root"/} up to date ($(seconds_since "$t0") s)"

log_bench=()
if [ -x "$build/bench/log_bench" ]; then log_bench=(--log-bench "$build/bench/log_bench"); fi
# The sample plugins, for the idle core's row (bench_all builds them).
examples=()
if [ -d "$build/examples/plugins" ]; then examples=(--examples "$build/examples/plugins"); fi

work="$(mktemp -d "${TMPDIR:-/tmp}/frame-bench-XXXXXX")"
case " $* " in
  *" --keep-rundirs "*) echo "run.sh: run directories stay in $work" ;;
  *) trap 'rm -rf "$work"' EXIT ;;
esac

t1=$EPOCHREALTIME
status=0
rm -f "$build/bench-producers.dat" "$build/bench-latency.dat" "$build/bench-plot.png"
"$build/bench/frame_bench" --core "$build/bin/core" --plugins "$build/bench-plugins" \
  --work "$work" --csv "$build/bench-results.csv" --plot "$build" "${log_bench[@]}" "${examples[@]}" "$@" \
  | tee "$build/bench-table.txt" || status=$?
echo "run.sh: benchmark took $(seconds_since "$t1") s; table: $build/bench-table.txt"

short=0
case " $* " in *" --short "*) short=1 ;; esac
if ! command -v gnuplot >/dev/null; then
  if [ "$short" = 1 ]; then
    echo "run.sh: gnuplot not installed: no plot (tools/install-deps.sh installs it)"
  else
    echo "run.sh: gnuplot not installed: cannot write the plot (tools/install-deps.sh installs it)" >&2
    status=1
  fi
elif [ -s "$build/bench-producers.dat" ] || [ -s "$build/bench-latency.dat" ]; then
  if (cd "$build" && gnuplot "$root/bench/plot.gp") 2>"$build/bench-plot.log"; then
    echo "run.sh: plot: $build/bench-plot.png"
  else
    echo "run.sh: gnuplot failed (see $build/bench-plot.log)" >&2
    [ "$short" = 1 ] || status=1
  fi
fi
exit "$status"
