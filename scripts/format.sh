#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# One layout for every C++ file of the project, the one .clang-format says.
#   scripts/format.sh           formats the files in place
#   scripts/format.sh --check   lists the files that are off it and fails if there are any
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
if [ "${1:-}" = --check ]; then check=1; fi
if ! command -v clang-format >/dev/null; then
  echo "clang-format is not installed (scripts/setup.sh installs it)" >&2
  exit 2
fi
mapfile -d '' files < <(find src tests bench fuzz tools -type f \( -name '*.cpp' -o -name '*.h' \) \
  -not -path 'tests/data/*' -print0 2>/dev/null | sort -z)
if [ $check = 0 ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
off=0
for f in "${files[@]}"; do
  if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then
    echo "not formatted: $f (scripts/format.sh formats it)"
    off=$((off + 1))
  fi
done
[ $off = 0 ] || exit 1
