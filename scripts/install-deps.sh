#!/usr/bin/env bash
# Installs the Debian 12 packages Mosaicer needs; safe to run again. Installs without
# recommended packages, so every package a stage uses is named here, even where another one
# merely recommends it.
#   scripts/install-deps.sh          what building and every test stage needs (the README's test command)
#   scripts/install-deps.sh --build  only what building and running the programs needs
set -euo pipefail

# Building: the compilers, the libraries the programs link, and the test and benchmark
# frameworks (the dev build configures them); fonts for the window's text.
build=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libgl-dev fonts-dejavu-core fonts-liberation2
  libjpeg62-turbo-dev libpng-dev libgumbo-dev libwebp-dev
  # Embedded colour profiles are converted to sRGB with LittleCMS.
  liblcms2-dev
  # WMF files are drawn by libwmf, whose text needs the URW base fonts it looks for; its
  # pkg-config file asks the link for expat, whose development files libwmf-dev does not bring.
  libwmf-dev libexpat1-dev fonts-urw-base35
  libgtest-dev libgmock-dev libbenchmark-dev
)

# Testing: cjpeg/djpeg as references, python3 and Chromium for the browser check, file for the
# package check, and for the fuzzers clang with its sanitizer and fuzzer runtimes
# (libclang-rt-14-dev, which clang only recommends) and llvm's symbolizer for readable stacks.
test=(
  libjpeg-turbo-progs python3 chromium file
  clang libclang-rt-14-dev llvm
  # Debian's colour profiles for the colour tests (Adobe RGB compatible, sRGB and grey from
  # icc-profiles-free; sRGB, ROMM/ProPhoto, press CMYK and grey from ghostscript's iccprofiles
  # in libgs-common); ImageMagick makes the browser check's CMYK photo and re-encodes screenshots,
  # and writes the BMP, icon and PNG files the decoders are checked against.
  icc-profiles-free libgs-common imagemagick
  # cwebp and dwebp: the WebP tests' independent encoder and decoder.
  webp
  # The browser check's second engine: Firefox ESR, headless, which serves WebDriver BiDi itself
  # on a WebSocket, and Python's WebSocket client to drive it.
  firefox-esr python3-websockets
)

case "${1:-}" in
  "") packages=("${build[@]}" "${test[@]}") ;;
  --build) packages=("${build[@]}") ;;
  *) echo "usage: $0 [--build]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
