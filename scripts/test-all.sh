#!/usr/bin/env bash
# Every test of the project, on a fresh Debian 12 machine as on a developer's:
# installs what is missing, builds the win32 exe and the host build (plain,
# AddressSanitizer + UndefinedBehaviorSanitizer, ThreadSanitizer), and runs
# the unit tests, the host scenarios, the real-peer tests and the Wine
# end-to-end tests through ctest, then a short run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh

# Each build directory the tests use is their own, under build/test/, on
# the sample image: build/win32 and whatever image a person configured
# there stay as they are.
. scripts/lib/test-builds.sh
build_test_win32
build_test_host
configure_and_build "$test_builds/asan" -DCMAKE_BUILD_TYPE=Debug -DORVA_SANITIZE=address,undefined
configure_and_build "$test_builds/tsan" -DCMAKE_BUILD_TYPE=Debug -DORVA_SANITIZE=thread

jobs=$(nproc)
[ "$jobs" -lt 4 ] && jobs=4   # most tests wait on timers, not on the CPU
# The host build's twenty or so Wine journeys through the device's fifty-
# second flash wait sit idle for most of their minute: twice as many jobs
# as cores start them all at once instead of in two waves.
host_jobs=$((2 * jobs))
status=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:report_thread_leaks=0
# The sanitizer suites run one after the other while the host suite's
# journeys wait out their flash waits; the three reports are printed whole,
# one after the other, once all have ended.
logs=$(mktemp -d)
tests_start=$SECONDS
echo "== tests of build/test/host, and meanwhile of build/test/asan and build/test/tsan"
ctest --test-dir "$test_host" -j "$host_jobs" --output-on-failure \
  > "$logs/host" 2>&1 &
host_pid=$!
trap 'kill "$host_pid" 2>/dev/null || true' EXIT
for suite in asan tsan; do
  ctest --test-dir "$test_builds/$suite" -j "$jobs" --output-on-failure \
    > "$logs/$suite" 2>&1 || status=1
done
wait "$host_pid" || status=1
trap - EXIT  # its pid may now be reused
tests_seconds=$((SECONDS - tests_start))
for suite in host asan tsan; do
  echo "== tests of build/test/$suite"
  cat "$logs/$suite"
done
rm -rf "$logs"
echo "== the three suites took $tests_seconds s"
echo "== fuzz targets"
scripts/fuzz.sh 8 || status=1
exit $status
