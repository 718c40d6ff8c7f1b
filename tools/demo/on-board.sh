#!/bin/bash
# The demonstration itself, run by run-demo.sh inside the simulated board.
set -uo pipefail
bin=$1
sb=/run/simboard
imu=/sys/devices/virtual/bmi_spsc
section() { printf '\n==== %s ====\n' "$*"; }

unit=/etc/systemd/system/kova_t_daemon.service
sed -i 's/^sync_mode=0$/sync_mode=2/; s/^VICBooster=0$/VICBooster=1/' "$unit"
section "Board: kernel $(uname -r), options in $unit"
grep -E '^(sync_mode|VICBooster)=' "$unit"

section "driver_loader --dry-run: the plan, checked against this board (summary line)"
"$bin/driver_loader" --dry-run | tail -n 1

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

section "imu_daemon: start-up, then the IMUs as it left them (imu_ctl status)"
"$bin/imu_daemon" > "$sb/imu_daemon.out" 2> "$sb/imu_daemon.err" &
daemon=$!
for _ in $(seq 200); do [ -S /tmp/imu_daemon.sock ] && break; sleep 0.01; done
cat "$sb/imu_daemon.out"
echo "socket: $(stat -c '%A %n' /tmp/imu_daemon.sock)"
echo
"$bin/imu_ctl" status
echo "(the board's driver starts every IMU's timer when it loads: timer_control 1)"

# send WHY DEVICE "ATTRIBUTE..." -- IMU_CTL ARGS: runs imu_ctl and shows its
# answer, each attribute it writes before and after, and what the daemon
# printed for it.
send() {
  local why=$1 device=$2 attributes=$3
  shift 4
  local a before=() out_size err_size reply status i=0
  for a in $attributes; do before+=("$(cat "$imu/spsc_bmi$device/$a" 2>/dev/null || echo '(no file)')"); done
  out_size=$(stat -c %s "$sb/imu_daemon.out") err_size=$(stat -c %s "$sb/imu_daemon.err")
  printf '\n$ imu_ctl %s\n  (%s)\n' "$*" "$why"
  reply=$("$bin/imu_ctl" "$@" 2>&1)
  status=$?
  printf '  exit status %d: %s\n' "$status" "$reply"
  for a in $attributes; do
    printf '  spsc_bmi%s/%-16s %s -> %s\n' "$device" "$a" "${before[$i]}" \
      "$(cat "$imu/spsc_bmi$device/$a" 2>/dev/null || echo '(no file)')"
    i=$((i + 1))
  done
  # The daemon's lines for this command: a timer command prints none.
  local printed
  printed=$(tail -c +$((out_size + 1)) "$sb/imu_daemon.out"; tail -c +$((err_size + 1)) "$sb/imu_daemon.err")
  printf '  imu_daemon printed: %s\n' "${printed:-nothing}"
}

section "Commands sent with imu_ctl: each attribute before -> after (timer commands print nothing on the daemon's console)"
send "both sample frequencies of IMU 1" 1 "accel_frequency gyro_frequency" -- set bmifreq 1 400
send "stop IMU 0's timer; the daemon checks that the driver took the value" 0 timer_control -- set timer 0 0
send "start it again" 0 timer_control -- set timer 0 1
send "stop IMU 2's timer, without the check" 2 timer_control -- set control 2 0
send "IMU 1 back to its defaults; the value 1 is not used" 1 "accel_frequency gyro_frequency" -- set startup 1 1
send "IMU 7 does not exist: the daemon answers ERR and imu_ctl says why" 7 timer_control -- set timer 7 1

section "IMU attributes afterwards (imu_ctl status)"
"$bin/imu_ctl" status

kill "$daemon"; wait "$daemon" 2>/dev/null
echo
echo "imu_daemon stopped."
