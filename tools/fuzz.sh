#!/usr/bin/env bash
# Fuzzes the parsers with libFuzzer (tests/fuzz/): installs what fuzzing needs
# (tools/install-deps.sh --fuzz), fetches TinyXML's Debian source package into
# build/fuzz/tinyxml/ to build it instrumented, builds build/fuzz with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs each target for the
# given time in a work copy of its corpus (build/fuzz/work/<target>/; the
# checked-in corpus is only read). Prints per target the executions run
# (summed over its workers) and the findings (crash, leak, timeout and
# out-of-memory files, kept in build/fuzz/findings/<target>/). Exits 1 when
# there is a finding.
#
#   tools/fuzz.sh [--time SECONDS] [--workers N] [--parallel] [--merge] [target...]
#     --time SECONDS  how long each target runs (default 60)
#     --workers N     libFuzzer processes per target (default 1)
#     --parallel      run the targets at the same time (workers times targets
#                     processes) instead of one after another
#     --merge         afterwards, add the new inputs that bring new coverage to
#                     tests/fuzz/corpus/<target>/ (the fewest inputs that reach
#                     every edge reached, by libFuzzer's set-cover merge over
#                     edges alone, so that the checked-in corpus stays small);
#                     without it the checked-in corpus is never written
#     target          framing, config_xml, event_entry (default: all)
#
# Logs: build/fuzz/logs/<target>/ (one per worker).
# Environment: CORE_JOBS  parallel build jobs (default: nproc)
set -euo pipefail

usage() { sed -n '2,/^set -e/p' "$0" | grep '^#' | sed 's/^# \{0,1\}//'; }

all_targets=(framing config_xml event_entry)
time=60
workers=1
merge=0
parallel=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --time) shift; time="${1:-}" ;;
    --workers) shift; workers="${1:-}" ;;
    --merge) merge=1 ;;
    --parallel) parallel=1 ;;
    -h | --help) usage; exit 0 ;;
    framing | config_xml | event_entry) targets+=("$1") ;;
    *) echo "fuzz.sh: unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
if ! [[ "$time" =~ ^[1-9][0-9]*$ && "$workers" =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz.sh: --time and --workers need a positive number" >&2
  exit 2
fi
[ "${#targets[@]}" -gt 0 ] || targets=("${all_targets[@]}")

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/fuzz"
jobs="${CORE_JOBS:-$(nproc)}"

bash "$root/tools/install-deps.sh" --native-only --fuzz

# TinyXML as Debian builds it: the source package with Debian's patches
# applied (apt-get source extracts it with them).
src="$build/tinyxml"
if ! ls "$src"/tinyxml-*/tinyxmlparser.cpp >/dev/null 2>&1; then
  rm -rf "$src"
  mkdir -p "$src"
  (cd "$src" && apt-get source -q tinyxml)
fi
tinyxml=$(ls -d "$src"/tinyxml-*/ | head -n 1)

cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g" -DCORE_WERROR=ON -DCORE_FUZZ=ON \
  -DCORE_TINYXML_SOURCE="$tinyxml" >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"

# Leaks are findings too; undefined behaviour halts with a stack trace.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

# The longest input (the framing's inputs reach the largest packets by repetition).
max_len() { if [ "$1" = framing ]; then echo 4096; else echo 8192; fi; }

# fuzz <target>: runs its workers in a fresh work copy of its corpus.
fuzz() {
  local target="$1"
  local work="$build/work/$target" findings="$build/findings/$target" logs="$build/logs/$target"
  rm -rf "$work" "$logs"
  mkdir -p "$work" "$findings" "$logs"
  cp -r "$root/tests/fuzz/corpus/$target/." "$work/"
  echo "fuzz.sh: $target for ${time}s with $workers worker(s), logs in $logs"
  # -jobs runs the workers in the log folder: each writes fuzz-<n>.log there.
  (cd "$logs" && "$build/fuzz_$target" -jobs="$workers" -workers="$workers" \
    -max_total_time="$time" -print_final_stats=1 -artifact_prefix="$findings/" \
    -max_len="$(max_len "$target")" -timeout=10 -rss_limit_mb=2048 "$work" >/dev/null 2>&1) || true
}

if [ "$parallel" = 1 ]; then
  for target in "${targets[@]}"; do fuzz "$target" & done
  wait
else
  for target in "${targets[@]}"; do fuzz "$target"; done
fi

found=0
report=()
for target in "${targets[@]}"; do
  corpus="$root/tests/fuzz/corpus/$target"
  runs=$(cat "$build/logs/$target"/fuzz-*.log 2>/dev/null |
    sed -n 's/^stat::number_of_executed_units: *//p' | awk '{s += $1} END {print s + 0}')
  crashes=$(find "$build/findings/$target" -type f | sort)
  count=$(printf '%s' "$crashes" | grep -c . || true)
  report+=("$(printf '%-14s %15s executions  %d finding(s)' "$target" "$runs" "$count")")
  if [ "$count" -gt 0 ]; then
    found=1
    while read -r file; do report+=("    $file"); done <<<"$crashes"
  fi
  if [ "$merge" = 1 ]; then
    "$build/fuzz_$target" -set_cover_merge=1 -use_counters=0 -max_len="$(max_len "$target")" \
      "$corpus" "$build/work/$target" \
      >"$build/logs/$target/merge.log" 2>&1
    echo "fuzz.sh: $target: corpus now $(find "$corpus" -type f | wc -l) files"
  fi
done

printf '\n===== fuzz summary (%ss per target) =====\n' "$time"
printf '%s\n' "${report[@]}"
exit "$found"
