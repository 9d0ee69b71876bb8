#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tool need; with
# --cross also the cross compilers for the box (32-bit MIPS, little- and
# big-endian) and qemu-user to run their programs; with --compilers the
# other compilers CI builds the library with (the mipsel-gcc11 and clang
# presets); with --browser what the browser test of `dsmcc serve` needs
# (scripts/test.sh passes it). Run as root (or through sudo); does nothing
# when everything is present.
#
#     bash scripts/setup-debian.sh [--cross] [--browser] [--compilers]
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config zlib1g-dev nettle-dev
          libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev
          libmicrohttpd-dev libexpat1-dev)
for arg in "$@"; do
  case "$arg" in
    --cross)
      # dpkg-dev and m4: unpacking and configuring the source packages that
      # scripts/make-sysroot.sh builds for big-endian mips.
      packages+=(g++-mipsel-linux-gnu g++-mips-linux-gnu qemu-user dpkg-dev m4)
      ;;
    --browser)
      # The browser test of `dsmcc serve`: headless Chromium driven over
      # its DevTools protocol.
      packages+=(chromium python3 python3-websocket)
      ;;
    --compilers)
      # The oldest cross GCC Debian 12 has for the box, and clang.
      packages+=(g++-11-mipsel-linux-gnu clang)
      ;;
    *)
      echo "usage: $0 [--cross] [--browser] [--compilers]" >&2
      exit 1
      ;;
  esac
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
