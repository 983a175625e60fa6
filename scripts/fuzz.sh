#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs them.
# Usage: scripts/fuzz.sh TARGET SECONDS [SEED_DIR...]
#        scripts/fuzz.sh all SECONDS
#   e.g. scripts/fuzz.sh gif_reader_fuzz 600 tests/data/corpus/gif-test-suite
#   "all" runs every target for SECONDS each, one after the other, and prints
#   one line per target: executions, crashes (files left in
#   fuzz-out/TARGET-crashes), corpus size. Each target starts from the test
#   corpus files of its formats and the crafted files of
#   tests/support/hostile_files.py (small variants); its log is
#   fuzz-out/TARGET.log. The exit status is 1 when any target crashed.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?target}; secs=${2:-60}; shift 2 || true
scripts/setup.sh
if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVRELO_FUZZ=ON -DTAVRELO_GUI=OFF -DTAVRELO_TESTS=OFF >/dev/null
fi
export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1

if [ "$target" != all ]; then
  cmake --build build-fuzz --target "$target" -j"$(nproc)"
  mkdir -p "fuzz-out/$target"
  exec "build-fuzz/$target" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 "fuzz-out/$target" "$@"
fi

targets=()
for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
cmake --build build-fuzz --target "${targets[@]}" -j"$(nproc)"

# File name patterns of the formats each target reads.
patterns() {
  case $1 in
    bmp_reader_fuzz) echo '*.bmp *.dib' ;;
    gif_reader_fuzz | gif_anim_writer_fuzz) echo '*.gif' ;;
    ico_reader_fuzz) echo '*.ico *.cur' ;;
    jpeg_reader_fuzz) echo '*.jpg *.jpeg' ;;
    jpeg2000_reader_fuzz) echo '*.jp2 *.j2k *.jpc *.j2c' ;;
    metafile_fuzz) echo '*.wmf *.emf' ;;
    pcx_reader_fuzz) echo '*.pcx' ;;
    pnm_reader_fuzz) echo '*.pbm *.pgm *.ppm *.pnm' ;;
    tga_reader_fuzz) echo '*.tga' ;;
    tiff_reader_fuzz) echo '*.tif *.tiff' ;;
    video_reader_fuzz) echo '*.avi *.mp4 *.mov *.mkv *.webm' ;;
    wbmp_reader_fuzz) echo '*.wbmp' ;;
  esac
}

crafted=fuzz-out/crafted
rm -rf "$crafted"
/usr/bin/python3 tests/support/hostile_files.py "$crafted" --small
failed=0
for t in "${targets[@]}"; do
  seeds="fuzz-out/seeds/$t"
  rm -rf "$seeds"
  mkdir -p "$seeds" "fuzz-out/$t" "fuzz-out/$t-crashes"
  for p in $(patterns "$t"); do
    # Seeds over a megabyte slow every run more than they teach.
    find tests/data "$crafted" -type f -iname "$p" -size -1024k -exec cp -t "$seeds" {} + 2>/dev/null || true
  done
  "build-fuzz/$t" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="fuzz-out/$t-crashes/" "fuzz-out/$t" "$seeds" >"fuzz-out/$t.log" 2>&1 || true
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "fuzz-out/$t.log" | grep -o '[0-9]*$' | tail -1)
  crashes=$(find "fuzz-out/$t-crashes" -type f | wc -l)
  corpus=$(find "fuzz-out/$t" -type f | wc -l)
  printf '%-24s %10s executions  %3d crashes  %6d corpus files\n' "$t" "${runs:-?}" "$crashes" "$corpus"
  [ "$crashes" -eq 0 ] || failed=1
done
exit "$failed"
