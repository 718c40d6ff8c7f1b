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
# once by the shell itself (no process is started for it).
facts=$(cd "$(dirname "$0")/.." && pwd)/board/facts
modules=/usr/lib/modules/$1

run() { /bin/sh -c "cd ./ && $1 2>&1"; }

# One pass over the facts, before the first command: each module is kept as
# "NAME PARAMETER PATH" in a variable named after its kind, order and position
# (camera_removal_1, ...), so that the commands below follow without a
# further look at the file.
clocks=
while read -r record a b c d e f; do
  case "$record" in
    module)
      eval "${a}_removal_$c=\"\$b \$e \$f\"; ${a}_insertion_$d=\"\$b \$e \$f\"" ;;
    clock) clocks="$clocks $a" ;;
    clock_dir) clk=$a ;;
    vic_dir) vic=$a ;;
    vic_devfreq) devfreq=$a ;;
    vic_rate) rate=$a ;;
  esac
done < "$facts"
devfreq=$vic/$devfreq

# each_module KIND removal|insertion ACTION: calls ACTION NAME PARAMETER PATH
# for every module of KIND, in that order.
each_module() {
  position=1
  while eval "[ -n \"\${${1}_${2}_$position:-}\" ]"; do
    eval "set -- \"\$1\" \"\$2\" \"\$3\" \$${1}_${2}_$position"
    "$3" "$4" "$5" "$6"
    position=$((position + 1))
  done
}
remove_camera() { run "rmmod $1"; }
insert_camera() {
  if [ "$2" = sync_mode ]; then run "insmod $modules/$3 sync_mode=2"; else run "insmod $modules/$3"; fi
}
remove_imu() { run "lsmod | grep $1"; run "sudo rmmod $1"; }
insert_imu() { run "insmod $modules/$3"; }
first_imu() { [ -n "$timer_module" ] || timer_module=$1; }

# Camera-path clocks locked at their maximum.
for c in $clocks; do run "sh -c \"echo 1 > $clk/$c/mrq_rate_locked\""; done
for c in $clocks; do run "sh -c \"cat $clk/$c/max_rate | tee $clk/$c/rate\""; done
run "service nvargus-daemon restart"

# Camera modules out, then in again; the deserializers get the sync mode.
each_module camera removal remove_camera
each_module camera insertion insert_camera

# IMU timers stopped, IMU modules reloaded.
timer_module=
each_module imu removal first_imu
run "lsmod | grep $timer_module"
for d in /sys/devices/virtual/bmi_spsc/spsc_bmi*; do
  echo "Found SPSC device: ${d##*spsc_bmi}"
  echo 0 > "$d/timer_control"
done
each_module imu removal remove_imu
each_module imu insertion insert_imu

# VIC clock pinned, Argus restarted.
run "sh -c \"echo on > $vic/power/control\""
run "sh -c \"echo userspace > $devfreq/governor\""
run "sh -c \"echo $rate > $devfreq/max_freq\""
run "sh -c \"echo $rate > $devfreq/userspace/set_freq\""
run "sh -c \"echo auto > $vic/power/control\""
run "service nvargus-daemon restart"
exit 0
