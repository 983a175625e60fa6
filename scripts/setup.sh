#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: it only calls apt-get when something is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang clang-format ccache
  qt6-base-dev libgl-dev
  libjpeg62-turbo-dev libpng-dev zlib1g-dev libopenjp2-7-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  libcurl4-openssl-dev nlohmann-json3-dev
  libwebp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # independent oracles and peers for tests and benchmarks
  python3 python3-pil imagemagick giflib-tools gifsicle libtiff-tools ffmpeg libgif-dev webp
  # the validators of the desktop entry and the AppStream metadata
  desktop-file-utils appstream
  libopenjp2-tools
  # the man pages are checked with groff, the zsh completion in zsh
  groff-base zsh
  # running the window without a display
  xvfb xauth
  # fonts: widget tests measure and draw text
  fonts-dejavu-core fontconfig
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
