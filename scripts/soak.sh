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
# The same two builds as the test command's, so that the same tests run.
. scripts/lib/test-builds.sh
build_test_win32 > /dev/null
build_test_host > /dev/null
exec python3 tests/wine/soak.py --build "$test_host" --out build/soak --rounds "$rounds" "$@"
