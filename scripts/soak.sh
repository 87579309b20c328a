#!/usr/bin/env bash
# Soak run: every Wine test N times in a row (default 10) on a machine
# loaded with one busy process per core; prints a table of runs and
# failures per test. Not part of the test command.
#
#   scripts/soak.sh [N] [soak.py options, e.g. --only stale_nonce --jobs 4]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
rounds=${1:-10}
[ $# -gt 0 ] && shift

scripts/setup.sh
mkdir -p build
configure_and_build() {
  local dir=$1; shift
  cmake -G Ninja -S "$root" -B "$dir" -DORVA_FIRMWARE_IMAGE= "$@" > "$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; exit 1; }
  ninja -C "$dir" > /dev/null
}
# The same two builds as the test command's, so that the same tests run.
configure_and_build build/win32 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=Release
configure_and_build build/host -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVA_WIN32_DIR="$root/build/win32" \
  -DORVA_WINE_CACHE="$root/build/wine-cache"
exec python3 tests/wine/soak.py --build build/host --out build/soak --rounds "$rounds" "$@"
