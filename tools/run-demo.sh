#!/bin/bash
# The main job on a machine without a board: builds both programs, then, on
# the simulated board, runs driver_loader with its log on, shows the commands
# it ran and the clock files it set, starts imu_daemon, drives it with imu_ctl
# and stops it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/ensure-deps.sh"
"$root/tools/build.sh" "$root/build/gcc" -DCMAKE_CXX_COMPILER=g++ >/dev/null
exec "$root/tools/simboard/simboard" run \
  --unit "$root/packaging/systemd/kova_t_daemon.service" --imu 0,1,2 \
  -- "$root/tools/demo/on-board.sh" "$root/build/gcc"
