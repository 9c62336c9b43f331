#!/usr/bin/env bash
# The demo: builds the core and the sample plugins, runs the core from a run
# directory under the stand-in parent (tools/parent), as the parent daemon
# would, for 20 seconds, then shows what happened: the end of the log file and
# the frames sent, recorded and dropped.
#
#   tools/run.sh [run-dir] [parent options...]
#       run-dir defaults to ./run in the repository; the options go to the
#       stand-in parent (see build/native/bin/stand-in-parent --help):
#       --run-for 60 runs a minute, --run-for -1 until Ctrl-C, --background
#       keeps the core's console quiet. Ctrl-C stops the core early.
#
# The run directory holds a copy of the executable (the core finds its plugins
# beside itself through /proc/self/exe, so a symlink would point back into the
# build tree) and the folders plugins/ and protected-plugins/, filled with the
# sample plugins built from examples/: every *.so under build/native/examples
# goes to plugins/, or to protected-plugins/ when its build path has a folder
# of that name. Other plugins already in the run directory are left alone.
# Settings files of the plugins (logpi.conf, camera.conf, recorder.conf,
# tracer.conf) placed there are read at the start. Each run begins without
# the last one's recordings/, *.stats and trace.txt; dvr.log grows and rotates.
# CORE_JOBS sets the parallel build jobs (default: nproc).
set -euo pipefail
# The core refuses plugin files and directories that other users may write:
# what this script builds and copies gets a mask that makes none.
umask 022

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
case "${1:-}" in
  -h | --help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  "" | -*) rundir="$root/run" ;;
  *) mkdir -p "$1"; rundir="$(cd "$1" && pwd)"; shift ;;
esac
build="$root/build/native"

bash "$root/tools/install-deps.sh" --native-only
# Same options as tools/test.sh, so the two share one build tree without
# rebuilding; only what the demo runs is built.
cmake -S "$root" -B "$build" -DCORE_WERROR=ON
cmake --build "$build" -j "${CORE_JOBS:-$(nproc)}" --target core stand-in-parent examples

mkdir -p "$rundir/plugins" "$rundir/protected-plugins"
# Copy beside, then rename: replacing a running executable in place fails.
cp -f "$build/bin/core" "$rundir/.core.new"
mv -f "$rundir/.core.new" "$rundir/core"

if [ -d "$build/examples" ]; then
  while IFS= read -r -d '' so; do
    case "$so" in
      */protected-plugins/*) dest="$rundir/protected-plugins" ;;
      *) dest="$rundir/plugins" ;;
    esac
    cp -f "$so" "$dest/.$(basename "$so").new"
    mv -f "$dest/.$(basename "$so").new" "$dest/$(basename "$so")"
    echo "run.sh: plugin $(basename "$so") -> ${dest#"$rundir"/}/"
  done < <(find "$build/examples" -name '*.so' -type f -print0)
fi
rm -rf "$rundir/recordings" "$rundir/camera.stats" "$rundir/recorder.stats" "$rundir/trace.txt"

echo "run.sh: starting $rundir/core under the stand-in parent (Ctrl-C stops it)"
cd "$rundir"
# Ctrl-C reaches the stand-in parent, which stops the core with a stop
# packet; this script only waits for them and then shows the results.
trap ':' INT
status=0
# --run-for 20 first: a --run-for among the options wins.
"$build/bin/stand-in-parent" --dir "$rundir" --run-for 20 "$@" -- "$rundir/core" || status=$?
trap - INT

echo
if [ -f dvr.log ]; then
  echo "run.sh: the end of $rundir/dvr.log:"
  tail -n 20 dvr.log | sed 's/^/  /'
fi
if [ -f camera.stats ]; then
  echo "run.sh: frames (camera.stats, recorder.stats):"
  # camera.stats: "<provider> <medium> sent N accepted N ...";
  # recorder.stats: "<provider> frames N ...".
  touch recorder.stats
  awk 'FNR == NR { recorded[$1] = $3; next }
       FNR == 1 { printf "  %-10s  %-6s %8s %9s %8s %9s\n", "camera", "medium", "sent", "accepted",
                         "dropped", "recorded" }
       { rec = $2 != "video" ? "-" : ($1 in recorded ? recorded[$1] : 0)
         printf "  %-10s  %-6s %8d %9d %8d %9s\n", $1, $2, $4, $6, $4 - $6, rec }' \
    recorder.stats camera.stats
fi
[ -f trace.txt ] && echo "run.sh: $(wc -l < trace.txt) events traced in $rundir/trace.txt"
[ -d recordings ] && echo "run.sh: recordings in $rundir/recordings: $(ls recordings | tr '\n' ' ')"
exit "$status"
