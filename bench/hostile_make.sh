#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Time and peak memory of make on files made to cost out of proportion: each
# must end with its reason within a few seconds and a few hundred MB.
# Usage: bench/hostile_make.sh [BUILD_DIR]
set -euo pipefail
cli=$(realpath "${1:-build}")/tavrelo-cli
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
/usr/bin/python3 - <<'PY'
import struct
from PIL import Image
Image.new('1', (70000, 16), 1).save('wide.tif', compression='group4')
row = b'\xff\x07' * 128 + b'\x80\x07' + b'\0\0'
rle = row * 32767 + b'\0\1'
bih = struct.pack('<IiiHHIIiiII', 40, 32768, 32768, 1, 8, 1, len(rle), 2835, 2835, 256, 0)
off = 14 + 40 + 1024
open('rle.bmp', 'wb').write(b'BM' + struct.pack('<IHHI', off + len(rle), 0, 0, off) + bih + bytes(1024) + rle)
PY
run() {
  local what=$1; shift
  /usr/bin/time -f "%e %M" -o t.txt "$cli" -q "$@" >/dev/null 2>err.txt || true
  read -r secs kb <t.txt
  printf '%-44s %6.2f s %7d MB  %s\n' "$what" "$secs" $((kb / 1024)) "$(head -c 120 err.txt | tr '\n' ' ')"
}
run "too-wide TIFF (70000x16 G4)" make -o out.gif wide.tif
run "32768x32768 RLE8 BMP, budget 2000 MB" make --max-memory 2000 -o out.gif rle.bmp
run "32768x32768 RLE8 BMP, default budget" make -o out.gif rle.bmp
