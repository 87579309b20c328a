#!/usr/bin/env bash
# Runs every fuzz target of fuzz/ for SECONDS each (default 60), all at
# once, under AddressSanitizer and UndefinedBehaviorSanitizer, starting
# from its committed seed corpus (which is only read), and prints the
# executions of each. Fails when a target crashes, breaks a property, hangs
# past its time-out or leaks; the input that did it is kept in
# build/fuzz/artifacts/ and the target's output in build/fuzz/logs/.
#
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
dir=build/fuzz

mkdir -p build
cmake -G Ninja -S . -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVA_FUZZ=ON \
  -DORVA_SANITIZE=address,undefined,fuzzer-no-link > "$dir.configure.log" 2>&1 \
  || { cat "$dir.configure.log"; exit 1; }
ninja -C "$dir" fuzz_targets

rm -rf "$dir/logs" "$dir/work"
mkdir -p "$dir/logs" "$dir/work" "$dir/artifacts"
names=()
pids=()
for exe in "$dir"/fuzzers/fuzz_*; do
  name=${exe##*/fuzz_}
  names+=("$name")
  mkdir -p "$dir/work/$name"
  corpus=()
  [ -d "fuzz/corpus/$name" ] && corpus=("fuzz/corpus/$name")
  dict=()
  [ -f "fuzz/$name.dict" ] && dict=("-dict=fuzz/$name.dict")
  # New inputs go to the first folder, the work copy; the seeds stay as
  # committed.
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/$name-" "${dict[@]}" \
    "$dir/work/$name" "${corpus[@]}" > "$dir/logs/$name.log" 2>&1 &
  pids+=($!)
done

status=0
printf '%-20s %14s %8s %s\n' target executions seconds result
for i in "${!names[@]}"; do
  name=${names[$i]}
  result=ok
  wait "${pids[$i]}" || { result=FAILED; status=1; }
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/logs/$name.log" | tail -n 1)
  time=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$dir/logs/$name.log" | tail -n 1)
  printf '%-20s %14s %8s %s\n' "$name" "${runs:-?}" "${time:-$seconds}" "$result"
  if [ "$result" != ok ]; then
    grep -E 'ERROR|property broken|SUMMARY|Test unit written' "$dir/logs/$name.log" | head -n 20 || true
  fi
done
exit $status
