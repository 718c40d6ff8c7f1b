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
#   tools/run-benchmarks.sh [--quick] --vm [--arch amd64|arm64|all]
#     --quick   fewer and shorter rounds
#     --loader  only driver_loader against its shell baseline
#     --vm      instead of the boards, imu_daemon against the floor on a real
#               kernel: Debian's, under qemu, with the stand-in IMU driver's
#               sysfs attributes (tests/vm/bench/run.sh); amd64 by default,
#               arm64 (cross-built in build/bench-arm64) or both with --arch;
#               about 2 minutes for each.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=10 seconds=0.5 pairs=11 only='' vm='' arches=(amd64) arch_given=''
usage() {
  echo "usage: tools/run-benchmarks.sh [--quick] [--loader | --vm [--arch amd64|arm64|all]]" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) rounds=2 seconds=0.4 pairs=3 ;;
    --loader) only=loader ;;
    --vm) vm=yes ;;
    --arch)
      [ $# -ge 2 ] || usage
      case $2 in amd64|arm64) arches=("$2") ;; all) arches=(amd64 arm64) ;; *) usage ;; esac
      arch_given=yes
      shift ;;
    *) echo "run-benchmarks: unknown option $1" >&2; usage ;;
  esac
  shift
done
if [ -n "$vm" ]; then [ -z "$only" ] || usage; else [ -z "$arch_given" ] || usage; fi

"$root/tools/ensure-deps.sh"
build=$root/build/bench
options=(-DCMAKE_BUILD_TYPE=Release -DKOVA_TESTS=OFF -DKOVA_BENCHMARKS=ON)
"$root/tools/build.sh" "$build" "${options[@]}" >/dev/null

if [ -n "$vm" ]; then
  # The same build for each guest's architecture; arm64's cross-built.
  guests=()
  for arch in "${arches[@]}"; do
    case $arch in
      amd64) guests+=("amd64=$build") ;;
      arm64)
        "$root/tools/build.sh" "$build-arm64" "${options[@]}" \
          -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" >/dev/null
        guests+=("arm64=$build-arm64") ;;
    esac
  done
  # At a raised priority, as the boards' runs below.
  exec nice -n -10 "$root/tests/vm/bench/run.sh" "$rounds" "$seconds" "${guests[@]}"
fi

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
