#!/usr/bin/env bash
# The demo: builds the core and the sample plugins, runs the core from a run
# directory under the stand-in parent (tools/parent), as the parent daemon
# would, for 20 seconds, then shows what happened: the end of the log file, the
# frames sent, accepted, dropped, recorded and decoded per camera, and a
# snapshot of each camera's last key frame as a PNG beside its recording.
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
# tracer.conf) placed there are read at the start. When camera.conf or
# recorder.conf is missing, the demo's own is written: four cameras sending
# the test clip (test-pattern.h264, an H.264 stream made by
# tools/make-clip.sh and copied there), each starting at another point of it,
# and a recorder writing Matroska files, a new one per camera every minute,
# the oldest deleted past 256 MiB. Each run begins without the last one's
# recordings/, *.stats and trace.txt; dvr.log grows and rotates.
# CORE_JOBS sets the parallel build jobs (default: nproc).
set -euo pipefail
# The core refuses plugin files and directories that other users may write:
# what this script builds and copies gets a mask that makes none.
umask 022

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
case "${1:-}" in
  -h | --help) sed -n '2,29p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  "" | -*) rundir="$root/run" ;;
  *) mkdir -p "$1"; rundir="$(cd "$1" && pwd)"; shift ;;
esac
build="$root/build/native"

bash "$root/tools/install-deps.sh" --native-only
# Same options as tools/test.sh, so the two share one build tree without
# rebuilding; only what the demo runs is built.
cmake -S "$root" -B "$build" -DCORE_WERROR=ON
cmake --build "$build" -j "${CORE_JOBS:-$(nproc)}" --target core stand-in-parent examples \
  test_clip snapshot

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
rm -rf "$rundir/recordings" "$rundir/camera.stats" "$rundir/recorder.stats" "$rundir/trace.txt" \
  "$rundir/trace.txt.1"

cp -f "$build/clips/test-pattern.h264" "$rundir/test-pattern.h264"
if [ ! -f "$rundir/camera.conf" ]; then
  cat >"$rundir/camera.conf" <<'CONF'
# The demo's cameras (written by tools/run.sh; edit it, or delete it to get it back).
# Four cameras loop through the test clip at its own 30 frames a second, each
# starting 7 frames further into it: all but the first start in the middle of
# a group of pictures, and the core refuses their frames until their first
# key frame.
clip test-pattern.h264
cameras 4
offset_step 7
audio_fps 50
report_seconds 5
CONF
  echo "run.sh: wrote $rundir/camera.conf"
fi
if [ ! -f "$rundir/recorder.conf" ]; then
  cat >"$rundir/recorder.conf" <<'CONF'
# The demo's recorder (written by tools/run.sh; edit it, or delete it to get it back).
# Matroska files in recordings/, a new one per camera at the first key frame
# after a minute, the oldest deleted once they pass 256 MiB together.
dir recordings
format mkv
segment_seconds 60
keep_bytes 268435456
CONF
  echo "run.sh: wrote $rundir/recorder.conf"
fi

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
# Each camera's recordings, oldest first: recordings/<provider>-<serial>.<ext>.
recordings_of() { ls recordings/"$1"-*.{mkv,h264,bin} 2>/dev/null | sort || true; }
# The frames ffmpeg decodes from a camera's recordings; "-" for other formats.
decoded_of() {
  local file total=0 n
  for file in $(recordings_of "$1"); do
    case "$file" in *.bin) echo "-"; return ;; esac
    n=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
      -of csv=p=0 "$file" 2>/dev/null | head -n 1)
    total=$((total + ${n:-0}))
  done
  echo "$total"
}
if [ -f camera.stats ]; then
  echo "run.sh: frames (camera.stats, recorder.stats, decoded by ffmpeg from the recordings):"
  # camera.stats: "<provider> <medium> sent N accepted N ...";
  # recorder.stats: "<provider> frames N ...".
  touch recorder.stats
  printf '  %-10s  %-6s %8s %9s %8s %9s %8s\n' camera medium sent accepted dropped recorded decoded
  while read -r provider medium _ sent _ accepted _; do
    recorded=- decoded=-
    if [ "$medium" = video ]; then
      recorded=$(awk -v p="$provider" '$1 == p { print $3 }' recorder.stats)
      decoded=$(decoded_of "${provider#0x}")
    fi
    printf '  %-10s  %-6s %8d %9d %8d %9s %8s\n' "$provider" "$medium" "$sent" "$accepted" \
      $((sent - accepted)) "${recorded:-0}" "$decoded"
  done <camera.stats
fi
[ -f trace.txt ] && echo "run.sh: $(wc -l < trace.txt) events traced in $rundir/trace.txt"
if [ -d recordings ]; then
  echo "run.sh: recordings in $rundir/recordings:"
  ls -l recordings | tail -n +2 | sed 's/^/  /'
  # A snapshot of each camera's last key frame, beside its newest recording.
  snapshots=()
  for newest in $(ls recordings/*.mkv recordings/*.h264 2>/dev/null | sort |
                  awk -F'[/-]' '{ last[$2] = $0 } END { for (c in last) print last[c] }' | sort); do
    png="${newest%.*}.png"
    if "$build/bin/snapshot" "$newest" "$png"; then snapshots+=("$rundir/$png"); fi
  done
  if [ "${#snapshots[@]}" -gt 0 ]; then
    echo "run.sh: snapshots of each camera's last key frame:"
    printf '  %s\n' "${snapshots[@]}"
  fi
  first=$(ls recordings/*.mkv recordings/*.h264 2>/dev/null | sort | head -n 1 || true)
  if [ -n "$first" ]; then
    echo "run.sh: to play a recording: ffplay $rundir/$first"
    echo "        (or any player that reads Matroska; the newest file of a camera plays"
    echo "        while it is still being written)"
  fi
fi
exit "$status"
