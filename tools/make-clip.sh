#!/usr/bin/env bash
# Makes the test clip: an H.264 Annex B elementary stream of a moving test
# pattern, encoded by ffmpeg's x264 encoder. Every group of pictures begins
# with an IDR picture carrying its SPS and PPS; no B-frames, so decoding order
# is presentation order; no scene-cut key frames, so the groups are regular.
#
#   tools/make-clip.sh OUT [--size WxH] [--fps N] [--gop N] [--seconds N]
#       defaults: 640x360, 30 frames a second, an IDR picture every 30
#       frames, 10 seconds (300 frames)
#
# Writes OUT through a temporary file beside it, so a stopped run leaves no
# half clip behind. Needs ffmpeg (tools/install-deps.sh installs it).
set -euo pipefail
usage() { sed -n '2,/^set -eu/p' "$0" | grep '^#' | sed 's/^# \{0,1\}//'; }
[ $# -ge 1 ] || { usage >&2; exit 2; }
case "$1" in -h | --help) usage; exit 0 ;; esac
out="$1"
shift
size=640x360 fps=30 gop=30 seconds=10
while [ $# -gt 0 ]; do
  case "$1" in
    --size) size="$2" ;;
    --fps) fps="$2" ;;
    --gop) gop="$2" ;;
    --seconds) seconds="$2" ;;
    *) echo "make-clip: unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
  shift 2
done
command -v ffmpeg >/dev/null || { echo "make-clip: ffmpeg not found" >&2; exit 1; }
mkdir -p "$(dirname "$out")"
tmp="$out.tmp.$$"
trap 'rm -f "$tmp"' EXIT
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=$size:rate=$fps" -t "$seconds" \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -bf 0 -g "$gop" -keyint_min "$gop" \
  -sc_threshold 0 -f h264 "$tmp"
mv -f "$tmp" "$out"
trap - EXIT
