#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Times stepping with the Down key through N photos of 4000 x 3000 (JPEG) in the
# open dialog, offscreen: key press to the next repaint of the file list while the
# preview reads in the background, and key press to the preview shown.
#   bench/preview_stepping.sh [N] [INTERVAL_MS]      (defaults 50 and 40)
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-50}
interval=${2:-40}
build=${BUILD:-build-bench-gui}   # BUILD=build-x reuses a configured tree
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DTAVRELO_BENCH=ON -DTAVRELO_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target preview_stepping -j2 >/dev/null

# Photo-like 12-megapixel pictures: a moving test pattern with grain.
ffmpeg -loglevel error -f lavfi -i "testsrc2=size=4000x3000:rate=25,noise=alls=12:allf=t" \
  -frames:v "$n" -q:v 3 "$work/%04d.jpg"

"$build/preview_stepping" "$work" "$interval" ${SHOT:+"$SHOT"}
