#!/bin/bash
# tools/run-fuzz.sh BUILD_DIR SECONDS: runs every libFuzzer target of BUILD_DIR
# for SECONDS from its checked-in seeds; fails on the first crash or finding.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1 seconds=$2
for seeds in "$root"/fuzz/corpus/*/; do
  target=$(basename "$seeds")
  work="$build/fuzz/corpus-$target"
  mkdir -p "$work"
  echo "-- fuzzing $target for ${seconds}s"
  # New inputs go to the scratch corpus; the seeds stay as checked in.
  "$build/fuzz/${target}_fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -artifact_prefix="$build/fuzz/$target-" -print_final_stats=1 "$work" "$seeds" 2>&1 |
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|==|SUMMARY|Done)' || true
  # grep hides the fuzzer's exit status; PIPESTATUS keeps it.
  [ "${PIPESTATUS[0]}" = 0 ] || { echo "fuzzing $target found a fault (see $build/fuzz/$target-*)"; exit 1; }
done
