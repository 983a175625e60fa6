#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Every source file of the project (C++, CMake, shell, Python) names its licence
# in an SPDX line at the top, after a #! line where there is one.
#   scripts/spdx-headers.sh           adds the line to the files that lack it
#   scripts/spdx-headers.sh --check   lists those files and fails if there are any
# Other files (data, pictures, documents, test files) come under LICENSE and
# packaging/copyright.
set -euo pipefail
cd "$(dirname "$0")/.."
tag="SPDX-License-Identifier: GPL-3.0-or-later"
check=0
if [ "${1:-}" = --check ]; then check=1; fi

missing=0
while IFS= read -r -d '' f; do
  case $f in
    *.cpp | *.h | *.c | *.h.in) comment="// $tag" ;;
    *.cmake | */CMakeLists.txt | ./CMakeLists.txt | *.py | *.sh | *.zsh) comment="# $tag" ;;
    *)
      # Scripts without an extension: known by their #! line.
      head -c 2 "$f" | grep -q '^#!' || continue
      comment="# $tag"
      ;;
  esac
  head -n 3 "$f" | grep -q "SPDX-License-Identifier:" && continue
  missing=$((missing + 1))
  if [ $check = 1 ]; then
    echo "no licence line: ${f#./}"
    continue
  fi
  tmp=$(mktemp)
  if head -c 2 "$f" | grep -q '^#!'; then
    { head -n 1 "$f"; echo "$comment"; tail -n +2 "$f"; } > "$tmp"
  else
    { echo "$comment"; cat "$f"; } > "$tmp"
  fi
  cat "$tmp" > "$f" # keeps the file's mode
  rm -f "$tmp"
done < <(find . -path ./tests/data -prune -o -path './build*' -prune -o -path ./.git -prune -o \
           -type f \( -path './src/*' -o -path './tests/*' -o -path './tools/*' -o -path './bench/*' \
           -o -path './fuzz/*' -o -path './scripts/*' -o -path './cmake/*' -o -path './.ci/*' \
           -o -name CMakeLists.txt -o -path ./test -o -path ./run \) -print0 | sort -z)

if [ $check = 1 ] && [ $missing -gt 0 ]; then
  echo "$missing files without a licence line: scripts/spdx-headers.sh adds it"
  exit 1
fi
[ $check = 1 ] || echo "licence line added to $missing files"
