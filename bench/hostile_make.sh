#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Time and peak memory of the commands on files made to cost out of proportion
# (tests/support/hostile_files.py): each must end with its reason within a few
# seconds and a few hundred MB.
# Usage: bench/hostile_make.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cli=$(realpath "${1:-build}")/tavrelo-cli
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
/usr/bin/python3 "$root/tests/support/hostile_files.py" .
run() {
  local what=$1; shift
  rm -rf out out.gif
  /usr/bin/time -f "%e %U %S %M" -o t.txt "$cli" -q "$@" >/dev/null 2>err.txt || true
  read -r secs user sys kb < <(tail -1 t.txt)
  # CPU seconds beside the wall clock: on a busy machine they are the bound to read.
  printf '%-44s %6.2f s (%5.2f s CPU) %5d MB  %s\n' "$what" "$secs" "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" $((kb / 1024)) \
    "$(grep -v XDG_RUNTIME_DIR err.txt | head -c 110 | tr '\n' ' ')"
}
run "84-byte WMF, 15360 window (frames)" frames window.wmf out
run "84-byte WMF, 15360 window (make)" make -o out.gif window.wmf
run "4000x4000 EMF of 10,000 ellipses (make)" make -o out.gif ellipses.emf
run "JPEG 4096x4096 with 400 empty scans (make)" make -o out.gif scans.jpg
run "ICO of 5,000 entries (frames)" frames icons.ico out
run "too-wide TIFF (70000x16 G4, make)" make -o out.gif wide.tif
run "32768x32768 RLE8 BMP, budget 2000 MB" make --max-memory 2000 -o out.gif rle.bmp
run "32768x32768 RLE8 BMP, default budget" make -o out.gif rle.bmp
