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
cmake -G Ninja -S "$root" -B build/win32 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=Release > build/win32.configure.log 2>&1 \
  || { cat build/win32.configure.log; exit 1; }
ninja -C build/win32 > /dev/null
exec python3 tests/wine/soak.py --win32 build/win32 --out build/soak --rounds "$rounds" "$@"
