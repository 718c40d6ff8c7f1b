#!/bin/bash
# The demonstration itself, run by run-demo.sh inside the simulated board.
set -uo pipefail
bin=$1
sb=/run/simboard
section() { printf '\n==== %s ====\n' "$*"; }

unit=/etc/systemd/system/kova_t_daemon.service
sed -i 's/^sync_mode=0$/sync_mode=2/; s/^VICBooster=0$/VICBooster=1/' "$unit"
section "Board: kernel $(uname -r), options in $unit"
grep -E '^(sync_mode|VICBooster)=' "$unit"

section "driver_loader, KOVA_DAEMON_DEBUG=1"
KOVA_DAEMON_DEBUG=1 "$bin/driver_loader"
echo "exit status: $?"

section "Commands the loader ran, in order"
grep -v '^lsmod$' "$sb/journal" | nl -ba -w3 -s'  '
echo "(lsmod probes left out; '#' lines are the board's notes)"

section "Clock and VIC controls after the run"
for f in /sys/kernel/debug/bpmp/debug/clk/*/* \
         /sys/devices/platform/bus@0/13e00000.host1x/15340000.vic/power/control \
         /sys/devices/platform/bus@0/13e00000.host1x/15340000.vic/devfreq/15340000.vic/{governor,max_freq,userspace/set_freq}; do
  printf '%-90s %s\n' "$f" "$(cat "$f")"
done

section "imu_daemon"
"$bin/imu_daemon" > "$sb/imu_daemon.out" 2> "$sb/imu_daemon.err" &
daemon=$!
for _ in $(seq 200); do [ -S /tmp/imu_daemon.sock ] && break; sleep 0.01; done
cat "$sb/imu_daemon.out"
echo "socket: $(stat -c '%A %n' /tmp/imu_daemon.sock)"

section "Commands sent with imu_ctl"
for command in "bmifreq 1 400" "control 2 1" "timer 0 1" "timer 7 1"; do
  # shellcheck disable=SC2086
  reply=$("$bin/imu_ctl" set $command 2>&1)
  printf '$ imu_ctl set %-14s -> exit status %d: %s\n' "$command" $? "$reply"
done

section "IMU attributes afterwards (imu_ctl status)"
"$bin/imu_ctl" status

kill "$daemon"; wait "$daemon" 2>/dev/null
section "imu_daemon's output while serving"
sed '1,/^\[IMU_Daemon\] Listening/d' "$sb/imu_daemon.out"
cat "$sb/imu_daemon.err"
