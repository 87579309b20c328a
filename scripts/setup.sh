#!/usr/bin/env bash
# Installs what the builds and tests need on a Debian 12 machine, skipping
# what is already there. Needs root (or sudo) only when something is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ python3 pkg-config clang libclang-rt-dev
  googletest libgtest-dev libgmock-dev
  g++-mingw-w64-i686 wine wine32:i386 fonts-wine fonts-liberation python3-fonttools
  xvfb xauth xdotool imagemagick
  iproute2 util-linux procps
  lighttpd curl atftp busybox dnsmasq-base tftpd-hpa
  iptables libnetfilter-queue-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q "install ok installed" \
    || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "setup: these Debian packages are missing: ${missing[*]}" >&2
    echo "setup: there is no sudo here, so root must install them:" >&2
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
      echo "  dpkg --add-architecture i386" >&2
    fi
    echo "  apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
# lighttpd's package starts a system service; the tests run their own.
if command -v systemctl >/dev/null 2>&1; then $sudo systemctl disable --now lighttpd 2>/dev/null || true; fi
