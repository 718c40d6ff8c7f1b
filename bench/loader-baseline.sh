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
modules=/usr/lib/modules/$1
drivers=$modules/kernel/drivers/ferroquin
clk=/sys/kernel/debug/bpmp/debug/clk
vic=/sys/devices/platform/bus@0/13e00000.host1x/15340000.vic
devfreq=$vic/devfreq/15340000.vic

run() { /bin/sh -c "cd ./ && $1 2>&1"; }

# Camera-path clocks locked at their maximum.
for c in vi isp nvcsi emc; do run "sh -c \"echo 1 > $clk/$c/mrq_rate_locked\""; done
for c in vi isp nvcsi emc; do run "sh -c \"cat $clk/$c/max_rate | tee $clk/$c/rate\""; done
run "service nvargus-daemon restart"

# Camera modules out, then in again; the deserializers get the sync mode.
run "rmmod cam_cdi_tsc"
run "rmmod qn_kovatrel_uhd"
run "rmmod qn_kovat"
run "rmmod qn_kovathdr"
run "rmmod qn_max9295"
run "rmmod qn_max96712"
run "rmmod qn_max9296"
run "insmod $modules/kernel/drivers/media/platform/tegra/cdi/cam_cdi_tsc.ko"
run "insmod $drivers/max96712/qn_max96712.ko sync_mode=2"
run "insmod $drivers/max9296/qn_max9296.ko sync_mode=2"
run "insmod $drivers/max9295/qn_max9295.ko"
run "insmod $drivers/kovathdr/qn_kovathdr.ko"
run "insmod $drivers/kovat/qn_kovat.ko"
run "insmod $drivers/kovarel4k/qn_kovatrel_uhd.ko"

# IMU timers stopped, IMU modules reloaded.
run "lsmod | grep bmi_spsc"
for d in /sys/devices/virtual/bmi_spsc/spsc_bmi*; do
  echo "Found SPSC device: ${d##*spsc_bmi}"
  echo 0 > "$d/timer_control"
done
run "lsmod | grep bmi_spsc"
run "sudo rmmod bmi_spsc"
run "lsmod | grep bmi088"
run "sudo rmmod bmi088"
run "insmod $drivers/bmi088/bmi_spsc.ko"
run "insmod $drivers/bmi088/bmi088.ko"

# VIC clock pinned, Argus restarted.
run "sh -c \"echo on > $vic/power/control\""
run "sh -c \"echo userspace > $devfreq/governor\""
run "sh -c \"echo 729600000 > $devfreq/max_freq\""
run "sh -c \"echo 729600000 > $devfreq/userspace/set_freq\""
run "sh -c \"echo auto > $vic/power/control\""
run "service nvargus-daemon restart"
exit 0
