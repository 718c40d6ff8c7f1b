#!/bin/bash
# The main job on a machine without a board, in four steps, each shown as it
# goes and timed in a table at the end:
#   packages  installs what the demo needs and the machine lacks (cmake,
#             ninja, g++, unshare, libfuse3; tools/ensure-deps.sh demo),
#             waiting for a package lock another apt holds
#   build     the three programs alone, without the tests, and the simulated
#             board's simboard-imu-fs (build/demo)
#   demo      on the simulated board: driver_loader with its log on, the
#             commands it ran and the clock files it set; then imu_daemon,
#             driven by imu_ctl, each command with the attributes it wrote
#             before and after (tools/demo/on-board.sh)
#   failure   on a board whose insmod refuses one module: a bring-up, then
#             driver_loader --last naming the failed step (tools/demo/last-run.sh)
# Needs root (packages, and the board's private mount namespace).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
names=() results=() seconds=() reason=

# step NAME COMMAND [ARG...]: runs COMMAND; the demo stops at a failed step,
# on the table, with the last "tool: ..." line of its standard error as the
# reason.
step() {
  local name=$1 start=$SECONDS
  shift
  local command="$*" out
  printf '\n==== %s ====\n$ %s\n' "$name" "${command//$root\//}"
  out=$(mktemp)
  # Standard error is copied aside; standard output stays as it is.
  { "$@" 2>&1 1>&3 | tee "$out" >&2; } 3>&1
  local status=${PIPESTATUS[0]}
  reason=$(grep -E '^[a-z-]+: ' "$out" | tail -n 1)
  rm -f "$out"
  names+=("$name") seconds+=($((SECONDS - start)))
  if [ $status = 0 ]; then results+=(pass); else results+=(FAIL); fi
  [ $status = 0 ] || summary
}
summary() {
  printf '\n==== summary ====\n%-10s %-8s %8s\n' step result time
  local i status=0
  for i in "${!names[@]}"; do
    printf '%-10s %-8s %5dm %02ds\n' "${names[$i]}" "${results[$i]}" $((seconds[i] / 60)) $((seconds[i] % 60))
    [ "${results[$i]}" = pass ] || status=1
  done
  if [ $status = 0 ]; then echo "verdict: PASS"; else echo "verdict: FAIL at ${names[-1]}"; fi
  [ $status = 0 ] || [ -z "$reason" ] || echo "reason: $reason"
  exit $status
}

echo "run-demo: packages, build, then the demo on a simulated board"
step packages "$root/tools/ensure-deps.sh" demo
step build "$root/tools/build.sh" "$root/build/demo" -DCMAKE_CXX_COMPILER=g++ -DKOVA_TESTS=OFF \
  -DKOVA_BENCHMARKS=OFF
step demo "$root/tools/simboard/simboard" run --imu-fs "$root/build/demo/simboard-imu-fs" \
  --unit "$root/packaging/systemd/kova_t_daemon.service" --imu 0,1,2 \
  -- "$root/tools/demo/on-board.sh" "$root/build/demo"
step failure "$root/tools/simboard/simboard" run \
  --unit "$root/packaging/systemd/kova_t_daemon.service" --refuse qn_max96712 \
  -- "$root/tools/demo/last-run.sh" "$root/build/demo"
summary
