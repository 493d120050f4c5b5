#!/usr/bin/env bash
# Prints how long a clean build of the C++ tree takes: configure, then the
# targets, in a fresh build folder that is removed afterwards. A measurement,
# not a check: wall time depends on what else runs on the machine, so the
# compilers' CPU time (user + system) is printed beside it.
# Usage: tools/build-time.sh [JOBS] [TARGET...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=${1:-6}
shift || true
folder=$(mktemp -d "${TMPDIR:-/tmp}/stavel-build-time.XXXXXX")
trap 'rm -rf "$folder"' EXIT
targets=()
(($#)) && targets=(--target "$@")

TIMEFORMAT='%R %U %S'
load=$(cut -d' ' -f1 /proc/loadavg)
configure=$({ time cmake -S "$here" -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null 2>&3; } 3>&2 2>&1)
build=$({ time cmake --build "$folder" -j "$jobs" "${targets[@]}" >/dev/null 2>&3; } 3>&2 2>&1)
read -r c_real _ _ <<<"$configure"
read -r b_real b_user b_sys <<<"$build"
awk -v c="$c_real" -v r="$b_real" -v u="$b_user" -v s="$b_sys" -v j="$jobs" -v t="${*:-all targets}" -v l="$load" 'BEGIN {
  printf "configure %7.1f s\nbuild     %7.1f s wall, %.0f s CPU  (-j %s, %s; load %s at the start)\n", c, r, u + s, j, t, l
}'
