# The command list of one driver_loader bring-up, as a plain script: each
# command in its own shell, started the way the loader starts it
# ("cd ./ && COMMAND 2>&1"), with no logic in between. This is the least any
# runner that starts one shell per command can take.
#
#   /bin/sh loader-baseline.sh RELEASE
#
# It is the list for the board bench/on-board.sh lays out: every module file
# present and loaded, sync_mode=2, VICBooster=1, no hook files. on-board.sh
# checks that it drives the board's tools exactly as driver_loader does.
# The modules, their orders and the clock layout come from board/facts, read
# once by the shell itself with board/facts.sh (no process is started for
# it), before the first command.
# shellcheck shell=sh source-path=SCRIPTDIR/.. source=board/facts.sh
board=$(cd "$(dirname "$0")/.." && pwd)/board
. "$board/facts.sh"
facts_read "$board/facts" || { echo "loader-baseline: $facts_error" >&2; exit 1; }
modules=/usr/lib/modules/$1

run() { /bin/sh -c "cd ./ && $1 2>&1"; }

# each_module NAMES ACTION: calls ACTION NAME PARAMETER PATH for each module
# of NAMES, in their order.
each_module() {
  for name in $1; do
    facts_module "$name"
    "$2" "$name" "$fact_parameter" "$fact_path"
  done
}
remove_camera() { run "rmmod $1"; }
insert_camera() {
  if [ "$2" = sync_mode ]; then run "insmod $modules/$3 sync_mode=2"; else run "insmod $modules/$3"; fi
}
remove_imu() { run "lsmod | grep $1"; run "sudo rmmod $1"; }
insert_imu() { run "insmod $modules/$3"; }

# Camera-path clocks locked at their maximum.
clk=$facts_clock_dir
for c in $facts_clocks; do run "sh -c \"echo 1 > $clk/$c/mrq_rate_locked\""; done
for c in $facts_clocks; do run "sh -c \"cat $clk/$c/max_rate | tee $clk/$c/rate\""; done
run "service nvargus-daemon restart"

# Camera modules out, then in again; the deserializers get the sync mode.
each_module "$facts_camera_removal" remove_camera
each_module "$facts_camera_insertion" insert_camera

# IMU timers stopped, IMU modules reloaded.
run "lsmod | grep ${facts_imu_removal%% *}"
# In the loader's order, by device number: one-, then two-digit numbers (the
# board has 64 devices).
for d in /sys/devices/virtual/bmi_spsc/spsc_bmi? /sys/devices/virtual/bmi_spsc/spsc_bmi??; do
  [ -d "$d" ] || continue
  echo "Found SPSC device: ${d##*spsc_bmi}"
  echo 0 > "$d/timer_control"
done
each_module "$facts_imu_removal" remove_imu
each_module "$facts_imu_insertion" insert_imu

# VIC clock pinned, Argus restarted.
vic=$facts_vic_dir devfreq=$facts_vic_dir/$facts_vic_devfreq rate=$facts_vic_rate
run "sh -c \"echo on > $vic/power/control\""
run "sh -c \"echo userspace > $devfreq/governor\""
run "sh -c \"echo $rate > $devfreq/max_freq\""
run "sh -c \"echo $rate > $devfreq/userspace/set_freq\""
run "sh -c \"echo auto > $vic/power/control\""
run "service nvargus-daemon restart"
exit 0
