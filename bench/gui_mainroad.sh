#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Times the window's main road: adding N photos of 1920 x 1080 (JPEG) and creating
# the GIF, offscreen, with the peak memory of the whole run.
#   bench/gui_mainroad.sh [N]        (default 200)
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-200}
build=${BUILD:-build-bench-gui}   # BUILD=build-x reuses a configured tree
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in" "$work/out"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DTAVRELO_BENCH=ON -DTAVRELO_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target gui_mainroad -j2 >/dev/null

# Photo-like frames: a moving test pattern with noise, one JPEG per frame.
ffmpeg -loglevel error -f lavfi -i "testsrc2=size=1920x1080:rate=25,noise=alls=12:allf=t" \
  -frames:v "$n" -q:v 3 "$work/in/%04d.jpg"

/usr/bin/time -v "$build/gui_mainroad" "$work/in" "$work/out" 2>"$work/time.txt" | grep -v "^$"
grep -E "Maximum resident set size|Elapsed \(wall clock\)" "$work/time.txt"
