#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the Debian package in a scratch folder (scripts/package.sh), checks it
# with lintian (any error or warning fails), unpacks it into a scratch root and
# starts both programs from there. It makes a release build of its own, which
# takes several minutes: it is not part of ./test.
# Usage: scripts/check-package.sh [--chroot ROOT_DIR]
#   --chroot also installs the package with apt into a clean Debian 12 root made
#   with debootstrap (as root; downloads Debian's base system) and runs both
#   programs there, which shows that the package's dependencies are complete.
set -euo pipefail
cd "$(dirname "$0")/.."
chroot_root=""
if [ "${1:-}" = --chroot ]; then chroot_root=${2:-/tmp/tavrelo-deb-root}; fi
scripts/setup.sh
need=(lintian)
if [ -n "$chroot_root" ]; then need+=(debootstrap); fi
for p in "${need[@]}"; do
  if ! command -v "$p" >/dev/null; then
    SUDO=""
    if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "$p" >/dev/null
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrelo-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
deb=$(scripts/package.sh "$work/build")
echo "package: $(basename "$deb")"
dpkg-deb -I "$deb" | grep -E '^ (Package|Version|Depends|Homepage):'
dpkg-deb -c "$deb" | grep -oE '\./usr/(bin/.*|share/(man|doc|bash-completion|zsh)/.*[^/])$'

echo "lintian:"
lintian --fail-on error,warning --display-info "$deb"
echo "lintian: no error, no warning"

root=$work/root
dpkg -x "$deb" "$root"
"$root/usr/bin/tavrelo-cli" --version
"$root/usr/bin/tavrelo" --version
"$root/usr/bin/tavrelo-cli" info docs/screenshot.png
# The window starts on the offscreen platform and runs until it is stopped.
rc=0
QT_QPA_PLATFORM=offscreen timeout 5 "$root/usr/bin/tavrelo" || rc=$?
[ "$rc" = 124 ] || { echo "the window ended by itself ($rc)"; exit 1; }
echo "window: started"

if [ -n "$chroot_root" ]; then
  if [ ! -x "$chroot_root/usr/bin/apt-get" ]; then
    rm -rf "$chroot_root"
    debootstrap --variant=minbase bookworm "$chroot_root" http://deb.debian.org/debian >/dev/null
  fi
  cp "$deb" "$chroot_root/tmp/tavrelo.deb"
  cp docs/screenshot.png "$chroot_root/tmp/picture.png"
  cleanup() { umount "$chroot_root/proc" 2>/dev/null || true; rm -rf "$work"; }
  trap cleanup EXIT
  mount -t proc proc "$chroot_root/proc"
  chroot "$chroot_root" /bin/sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq /tmp/tavrelo.deb >/dev/null'
  chroot "$chroot_root" tavrelo-cli --version
  chroot "$chroot_root" tavrelo-cli info /tmp/picture.png
  chroot "$chroot_root" /bin/sh -c 'QT_QPA_PLATFORM=offscreen timeout 5 tavrelo; rc=$?; [ $rc = 124 ]'
  echo "clean root: installed and started"
fi
echo "package check: ok"
