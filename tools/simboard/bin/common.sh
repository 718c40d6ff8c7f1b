# Shared by the simulated board's fakes: state lives in /run/simboard.
sb=/run/simboard
journal() { printf '%s\n' "$*" >> "$sb/journal"; }
module_name() { local n=${1##*/}; echo "${n%.ko}"; }
imu_class=/sys/devices/virtual/bmi_spsc
# The devices' own state behind the driver's sysfs (see simboard-imu-fs).
imu_state=$sb/virtual/bmi_spsc
# After a change under $sb/virtual: drops what the kernel's cache of the
# board's sysfs holds of what it changed, and returns once that is done.
# With --imu-files there is no cache, and no such file.
imu_state_changed() {
  [ ! -e /sys/devices/virtual/.simboard-sync ] || echo > /sys/devices/virtual/.simboard-sync
}
