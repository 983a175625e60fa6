#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the Debian package in its own build tree with Debian's build flags
# (dpkg-buildflags with every hardening feature: fortified functions, stack
# protector, read-only relocations, immediate binding) and prints its path.
# Usage: scripts/package.sh [BUILD_DIR]        (default: build-package)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-package}
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
# CMake reads these when it first configures the tree.
export CFLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags"
export CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
export LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=Release -DTAVRELO_TESTS=OFF >&2
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$dir"/tavrelo_*.deb
