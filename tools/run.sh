#!/usr/bin/env bash
# Builds the core natively and runs it from a run directory under the stand-in
# parent (tools/parent), as the parent daemon would, until Ctrl-C.
#
#   tools/run.sh [run-dir] [parent options...]
#       run-dir defaults to ./run in the repository; the options go to the
#       stand-in parent (see build/native/bin/stand-in-parent --help), for
#       example --run-for 30 or --background
#
# The run directory holds a copy of the executable (the core finds its plugins
# beside itself through /proc/self/exe, so a symlink would point back into the
# build tree) and the folders plugins/ and protected-plugins/, filled with the
# sample plugins built from examples/: every *.so under build/native/examples
# goes to plugins/, or to protected-plugins/ when its build path has a folder
# of that name. Plugins already in the run directory are left alone.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
case "${1:-}" in
  -h | --help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  "" | -*) rundir="$root/run" ;;
  *) mkdir -p "$1"; rundir="$(cd "$1" && pwd)"; shift ;;
esac
build="$root/build/native"

bash "$root/tools/install-deps.sh" --native-only
# Same options as tools/test.sh, so the two share one build tree without rebuilding.
cmake -S "$root" -B "$build" -DCORE_WERROR=ON
cmake --build "$build" -j "$(nproc)"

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

echo "run.sh: starting $rundir/core under the stand-in parent (Ctrl-C stops it)"
cd "$rundir"
exec "$build/bin/stand-in-parent" --dir "$rundir" "$@" -- "$rundir/core"
