# Shared by the simulated board's fake tools: state lives in /run/simboard.
sb=/run/simboard
journal() { printf '%s\n' "$*" >> "$sb/journal"; }
module_name() { local n=${1##*/}; echo "${n%.ko}"; }
imu_class=/sys/devices/virtual/bmi_spsc
# The devices' own state behind the driver's sysfs (see simboard-imu-fs).
imu_state=$sb/virtual/bmi_spsc
