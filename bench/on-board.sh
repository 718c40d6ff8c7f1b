#!/bin/bash
# The benchmarks themselves, run by tools/run-benchmarks.sh inside the
# simulated board (64 IMU devices).
#   bench/on-board.sh BUILD_DIR ROUNDS SECONDS PAIRS [BOARD]
# BOARD names the board for the figures: "FUSE board" (the default: every
# benchmark), or "tmpfs board", whose IMU attributes are plain files
# (simboard --imu-files): there only imu_daemon against the floor runs, so
# that what the daemon spends beyond its job is not hidden behind the FUSE
# round trips of every attribute open and write.
# Result rows (figure, value, goal, met; tab separated) go to standard
# output, every single run to standard error.
set -euo pipefail
bin=$1 rounds=$2 seconds=$3 pairs=$4 board=${5:-FUSE board}
here=$(cd "$(dirname "$0")" && pwd)
sb=/run/simboard
out=/run/bench
mkdir -p "$out"
release=$(cat "$sb/release")

# imu_daemon: its trace lines go to a file on tmpfs, as a deployment's go to
# the journal: one write per line, none of them dropped. systemd's default
# descriptor limit for a service: 1,000 connections fit.
startDaemon() {
  ulimit -n 1024
  "$bin/imu_daemon" > "$out/imu_daemon.out" 2> "$out/imu_daemon.err" &
  daemon=$!
  trap 'kill "$daemon" 2>/dev/null || true' EXIT
  for _ in $(seq 500); do [ -S /tmp/imu_daemon.sock ] && break; sleep 0.01; done
  [ -S /tmp/imu_daemon.sock ] || { echo "imu_daemon did not start listening" >&2; exit 1; }
}
daemonWrote() {
  echo "imu_daemon wrote $(wc -l < "$out/imu_daemon.out") trace lines ($(du -h "$out/imu_daemon.out" | cut -f1)) and $(wc -l < "$out/imu_daemon.err") error lines" >&2
}

if [ "$board" = "tmpfs board" ]; then
  startDaemon
  # The floor's trace lines go to tmpfs as well.
  "$bin/bench/imu_load" --daemon-pid "$daemon" --rounds "$rounds" --seconds "$seconds" --floor-trace "$out/floor.out" \
    --label "$board" --only floor
  daemonWrote
  exit 0
fi

# The loader's options: both deserializers synchronised, VIC clock pinned.
printf '[X-KOVA-T]\nsync_mode=2\nVICBooster=1\n' > /etc/systemd/system/kova_t_daemon.service

# --- driver_loader against the plain script of its commands.
# The script must drive the board's tools exactly as the loader does: same
# calls, same order, same IMU timer states noted at bmi_spsc's removal.
: > "$sb/journal"
"$bin/driver_loader" > /dev/null 2>&1
cp "$sb/journal" "$out/journal.loader"
: > "$sb/journal"
/bin/sh "$here/loader-baseline.sh" "$release" > /dev/null 2>&1
cp "$sb/journal" "$out/journal.script"
if ! diff -u "$out/journal.loader" "$out/journal.script" >&2; then
  printf 'driver_loader bring-up / /bin/sh script of its commands\tcommand lists differ (diff above)\t<= 1.02x\tNO\n'
else
  echo "driver_loader and the script made the same $(wc -l < "$out/journal.loader") tool calls" >&2
  row=$("$bin/bench/loader_bench" --loader "$bin/driver_loader" --pairs "$pairs" -- /bin/sh "$here/loader-baseline.sh" "$release")
  printf '%s\n' "$row"
  # The loader's own work, and the report's share of it, against the
  # script's median time.
  "$bin/bench/loader_overhead" --script-ms "$(printf '%s' "$row" | sed -n 's/.* vs \([0-9]*\) ms.*/\1/p')"
fi

[ "${KOVA_BENCH_ONLY:-}" != loader ] || exit 0

# --- imu_daemon against the null servers and the floor.
startDaemon
"$bin/bench/imu_load" --daemon-pid "$daemon" --rounds "$rounds" --seconds "$seconds" --floor-trace "$out/floor.out" \
  --label "$board"
# Root's latency while other accounts flood and storm the socket.
"$bin/bench/root_latency" --samples $((rounds * 20))
daemonWrote
