#!/usr/bin/env bash
# Builds the Debian package and installs it into a clean Debian 12 root made with
# debootstrap (no container needed), then runs both programs from it.
# Takes several minutes and downloads Debian's base system: not part of ./test.
# Usage (as root): scripts/check-package.sh [ROOT_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
root=${1:-/tmp/tavrelo-deb-root}
scripts/setup.sh
command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
scripts/build.sh build-package -DCMAKE_BUILD_TYPE=Release -DTAVRELO_TESTS=OFF
(cd build-package && cpack -G DEB >/dev/null)
deb=$(ls build-package/tavrelo_*_amd64.deb | head -1)
echo "package: $deb"
dpkg-deb -I "$deb" | grep -E '^ (Package|Version|Depends):'

if [ ! -x "$root/usr/bin/apt-get" ]; then
  rm -rf "$root"
  debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian >/dev/null
fi
cp "$deb" "$root/tmp/tavrelo.deb"
cleanup() { umount "$root/proc" 2>/dev/null || true; }
trap cleanup EXIT
mount -t proc proc "$root/proc"
chroot "$root" /bin/sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq /tmp/tavrelo.deb >/dev/null'
chroot "$root" tavrelo-cli --version
# The window starts on the offscreen platform and quits on its own.
chroot "$root" /bin/sh -c 'QT_QPA_PLATFORM=offscreen timeout 5 tavrelo; rc=$?; [ $rc = 124 ] || [ $rc = 0 ]'
echo "package check: ok"
