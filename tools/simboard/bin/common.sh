# Shared by the simulated board's fakes: state lives in /run/simboard.
sb=/run/simboard
journal() { printf '%s\n' "$*" >> "$sb/journal"; }
module_name() { local n=${1##*/}; echo "${n%.ko}"; }
imu_class=/sys/devices/virtual/bmi_spsc
# The devices' own state behind the driver's sysfs (see simboard-imu-fs).
imu_state=$sb/virtual/bmi_spsc
# The attributes bmi_spsc makes in each device's directory, in the order it
# makes them, with their power-on values (a running timer).
imu_attributes="accel_range:0 gyro_range:0 accel_frequency:100 gyro_frequency:100 timer_control:1"
# After a change under $sb/virtual: drops what the kernel's cache of the
# board's sysfs holds of what it changed, and returns once that is done.
# With --imu-files there is no cache, and no such file.
imu_state_changed() {
  [ ! -e /sys/devices/virtual/.simboard-sync ] || echo > /sys/devices/virtual/.simboard-sync
}
