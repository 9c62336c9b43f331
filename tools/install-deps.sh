#!/usr/bin/env bash
# Installs, from Debian's packages only, what building and testing this project needs:
# the native toolchain and libraries (clang too, for the lock-rule build; mimalloc, the
# core's allocator; gnuplot for the benchmark's plot; Python 3 for the example
# parent; ffmpeg with its x264 encoder and its libraries, for the sample camera's
# clip, the sample recorder's Matroska files and the tests that play them), the armhf and arm64 cross toolchains with the armhf and arm64 builds of
# the same libraries, qemu-user to run the ARM binaries, and the en_US.UTF-8
# locale. With --fuzz, also what tools/fuzz.sh needs: clang 14 with libFuzzer's
# runtime, dpkg-dev and a deb-src entry for Debian's archive (so that
# `apt-get source tinyxml` can fetch the parser's source to build instrumented).
# Safe to run again: it installs only what is missing. Needs root (or sudo).
#
#   tools/install-deps.sh                 native and both ARM targets
#   tools/install-deps.sh --native-only   native only
#   tools/install-deps.sh --cross ARCH    native and the ARM target ARCH (armhf or
#                                         arm64); may be given more than once
#   tools/install-deps.sh --fuzz          also the fuzzing tools (with the others above)
#   tools/install-deps.sh --help          this text
#
# When another program holds the package manager's lock (a fresh machine often
# installs its own updates at boot), it waits for the lock, at most
# CORE_APT_LOCK_WAIT seconds (default 600), instead of failing at once.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

native=(build-essential cmake pkg-config libboost-system-dev libboost-filesystem-dev
        libtinyxml-dev libwxgtk3.2-dev googletest libgtest-dev libgmock-dev
        libbenchmark-dev locales procps clang valgrind libmimalloc-dev gnuplot-nox python3
        ffmpeg libavformat-dev libavcodec-dev libavutil-dev libswscale-dev)
armhf=(crossbuild-essential-armhf qemu-user
       libboost-system-dev:armhf libboost-filesystem-dev:armhf libtinyxml-dev:armhf
       libwxgtk3.2-dev:armhf libgtest-dev:armhf libmimalloc-dev:armhf)
# Fuzzing: libFuzzer comes with clang's runtime libraries.
fuzz=(clang-14 libclang-rt-14-dev dpkg-dev)
# 64-bit ARM: the same libraries as for armhf.
arm64=(crossbuild-essential-arm64 qemu-user
       libboost-system-dev:arm64 libboost-filesystem-dev:arm64 libtinyxml-dev:arm64
       libwxgtk3.2-dev:arm64 libgtest-dev:arm64 libmimalloc-dev:arm64)

# The ARM targets wanted: both unless --native-only or --cross names some.
cross=(armhf arm64)
picked=()
want_fuzz=0
while [ $# -gt 0 ]; do
  case "$1" in
    --native-only) cross=() ;;
    --fuzz) want_fuzz=1 ;;
    --cross)
      shift
      case "${1:-}" in
        armhf | arm64) picked+=("$1") ;;
        *) echo "install-deps: --cross needs armhf or arm64" >&2; exit 2 ;;
      esac
      ;;
    -h | --help) sed -n '2,/^set -eu/p' "$0" | grep '^#' | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "install-deps: unknown argument: $1 (--help lists the options)" >&2; exit 2 ;;
  esac
  shift
done
[ "${#picked[@]}" -eq 0 ] || cross=("${picked[@]}")
want_arm=0
want_arm64=0
for a in "${cross[@]}"; do
  if [ "$a" = armhf ]; then want_arm=1; else want_arm64=1; fi
done

lock_wait="${CORE_APT_LOCK_WAIT:-600}"
# apt-get that waits for the dpkg lock instead of failing at once.
apt_get() { $SUDO apt-get -o DPkg::Lock::Timeout="$lock_wait" "$@"; }
# The update also takes the package lists' lock, which that option does not
# wait for: while the failure is a lock held by another program, try again.
apt_update() {
  local deadline out
  deadline=$(($(date +%s) + lock_wait))
  while ! out=$(apt_get update -q 2>&1); do
    printf '%s\n' "$out" >&2
    if ! grep -q 'Could not get lock' <<<"$out" || [ "$(date +%s)" -ge "$deadline" ]; then
      return 1
    fi
    echo "install-deps: the package manager is busy; waiting for its lock" >&2
    sleep 5
  done
  printf '%s\n' "$out"
}

missing=()
is_installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q '^install ok installed'; }
# Read whole before matching: grep -q in a pipe can end before dpkg has written
# everything, and under pipefail dpkg's broken pipe reads as "not added".
has_arch() {
  local archs
  archs=$(dpkg --print-foreign-architectures)
  grep -qx "$1" <<<"$archs"
}
for p in "${native[@]}"; do is_installed "$p" || missing+=("$p"); done
if [ "$want_arm" = 1 ]; then
  if ! has_arch armhf; then
    $SUDO dpkg --add-architecture armhf
    missing+=(__update__)
  fi
  for p in "${armhf[@]}"; do is_installed "$p" || missing+=("$p"); done
fi
if [ "$want_arm64" = 1 ]; then
  if ! has_arch arm64; then
    $SUDO dpkg --add-architecture arm64
    missing+=(__update__)
  fi
  for p in "${arm64[@]}"; do is_installed "$p" || missing+=("$p"); done
fi
if [ "$want_fuzz" = 1 ]; then
  for p in "${fuzz[@]}"; do is_installed "$p" || missing+=("$p"); done
  # Source packages: a deb-src entry for bookworm's main archive, added when no
  # source list names one; the index is fetched when apt knows no tinyxml source.
  if ! grep -qsE '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; then
    echo 'deb-src http://deb.debian.org/debian bookworm main' |
      $SUDO tee /etc/apt/sources.list.d/debian-src.list >/dev/null
    missing+=(__update__)
  elif [ -z "$(apt-cache showsrc tinyxml 2>/dev/null)" ]; then
    missing+=(__update__)
  fi
fi

if [ "${#missing[@]}" -gt 0 ]; then
  pkgs=()
  for p in "${missing[@]}"; do [ "$p" = __update__ ] || pkgs+=("$p"); done
  [ "${#pkgs[@]}" -eq 0 ] || echo "install-deps: installing: ${pkgs[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt_update
  [ "${#pkgs[@]}" -eq 0 ] || apt_get install -y -q --no-install-recommends "${pkgs[@]}"
fi

# The status report groups digits under en_US.UTF-8; generate that locale when absent.
if ! locale -a 2>/dev/null | grep -qi '^en_US\.utf-\?8$'; then
  if [ -f /etc/locale.gen ] && grep -q '^# *en_US.UTF-8 UTF-8' /etc/locale.gen; then
    $SUDO sed -i 's/^# *\(en_US.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  elif ! grep -q '^en_US.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    echo 'en_US.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  fi
  $SUDO locale-gen >/dev/null
fi
