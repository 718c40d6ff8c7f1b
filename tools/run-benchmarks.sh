#!/bin/bash
# Builds the programs and the benchmarks in Release (build/bench), runs every
# benchmark on a simulated board with 64 IMU devices, then imu_daemon against
# the floor once more on a board whose IMU attributes are plain tmpfs files
# (no FUSE round trip behind each attribute open and write, so the daemon's
# own costs show), and prints one table: figure, value, goal, met. Needs root
# (the boards) and takes two to four minutes. Each run's own figures are kept
# in build/bench/benchmarks.log.
#
# Every figure compares two things measured in alternation in the same run,
# so that work elsewhere on the machine weighs on both alike; the benchmark
# also runs at a raised priority (nice -10) so that such work disturbs it
# less. The load averages before and after are printed with the table.
#
#   tools/run-benchmarks.sh [--quick] [--loader]
#     --quick   fewer and shorter rounds
#     --loader  only driver_loader against its shell baseline
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=10 seconds=0.5 pairs=11 only=
for arg in "$@"; do
  case "$arg" in
    --quick) rounds=2 seconds=0.4 pairs=3 ;;
    --loader) only=loader ;;
    *) echo "run-benchmarks: unknown option $arg" >&2; exit 2 ;;
  esac
done

"$root/tools/ensure-deps.sh"
build=$root/build/bench
"$root/tools/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DKOVA_TESTS=OFF -DKOVA_BENCHMARKS=ON >/dev/null

imus=$(seq -s, 0 63)
log=$build/benchmarks.log
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
echo "Running the benchmarks ($rounds rounds of ${seconds} s per figure, $pairs loader pairs; details in $log)" >&2
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
# onBoard BOARD [SIMBOARD OPTION...]: bench/on-board.sh on a fresh board.
onBoard() {
  local board=$1; shift
  echo "== $board" >> "$log"
  KOVA_BENCH_ONLY=$only nice -n -10 "$root/tools/simboard/simboard" run --imu "$imus" "$@" \
    -- "$root/bench/on-board.sh" "$build" "$rounds" "$seconds" "$pairs" "$board" >> "$rows" 2>> "$log" || {
    cat "$log" >&2
    echo "run-benchmarks: the benchmarks did not finish ($board)" >&2
    exit 1
  }
}
: > "$log"
onBoard "FUSE board"
[ -n "$only" ] || onBoard "tmpfs board" --imu-files

load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo "Benchmarks: $(uname -m), $(nproc) cores, kernel $(uname -r); load average $load_before before, $load_after after"
echo "imu_daemon's trace lines go to a file on tmpfs; each ratio is the median of the ratios within a round (or pair); req/s, ms, p50 and p99 are medians, max the largest seen; latencies in us"
{ printf 'figure\tvalue\tgoal\tmet\n'; cat "$rows"; } | column -t -s $'\t'
