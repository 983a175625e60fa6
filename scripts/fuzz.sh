#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs one of them.
# Usage: scripts/fuzz.sh TARGET SECONDS [SEED_DIR...]
#   e.g. scripts/fuzz.sh gif_reader_fuzz 600 tests/data/corpus/gif-test-suite
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?target}; secs=${2:-60}; shift 2 || true
scripts/setup.sh
if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVRELO_FUZZ=ON -DTAVRELO_GUI=OFF -DTAVRELO_TESTS=OFF >/dev/null
fi
cmake --build build-fuzz --target "$target" -j"$(nproc)"
mkdir -p "fuzz-out/$target"
export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1
exec "build-fuzz/$target" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 \
  -print_final_stats=1 "fuzz-out/$target" "$@"
