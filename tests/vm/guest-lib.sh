# Check helpers for the guest side of the tests on a real kernel, and the
# IMU helpers both stages use (POSIX sh: dash in the initramfs, the test
# unit in the booted root file system).
# Each check is one line in $RESULTS:
#   ROW <tab> check <tab> expected <tab> seen <tab> yes|NO|-
# ("-": shown for information, not a check)
# The host prints them as a table; a check with NO, or a missing "END" line,
# fails the stage.

# One line, without tabs, short enough for a table cell.
flat() { printf '%s' "$1" | tr '\t\n' ' |' | sed 's/|$//' | cut -c1-300; }

row() { # check expected seen yes|NO|-
  printf 'ROW\t%s\t%s\t%s\t%s\n' "$1" "$(flat "$2")" "$(flat "$3")" "$4" >>"$RESULTS"
}

# check_eq CHECK EXPECTED SEEN
# (compared as flattened: "a|b" stands for two lines a and b)
check_eq() {
  if [ "$(flat "$2")" = "$(flat "$3")" ]; then row "$1" "$2" "$3" yes; else row "$1" "$2" "$3" NO; fi
}

# check_grep CHECK EXPECTED-TEXT EXTENDED-REGEX SEEN: SEEN has a line matching.
check_grep() {
  if printf '%s\n' "$4" | grep -Eq -- "$3"; then row "$1" "$2" "$4" yes; else row "$1" "$2" "$4" NO; fi
}

# check_nogrep CHECK EXPECTED-TEXT EXTENDED-REGEX SEEN: no line of SEEN matches.
check_nogrep() {
  if printf '%s\n' "$4" | grep -Eq -- "$3"; then row "$1" "$2" "$4" NO; else row "$1" "$2" "$4" yes; fi
}

# Waits up to $2 tenths of a second for the shell test $1 (a string for eval).
wait_for() {
  _n=0
  while ! eval "$1"; do
    _n=$((_n + 1))
    [ "$_n" -le "$2" ] || return 1
    sleep 0.1
  done
}

# Kernel log lines since the mark "kova-vm: NAME", without timestamps.
mark() { echo "kova-vm: $1" >/dev/kmsg; }
klog_since() {
  dmesg | sed 's/^\[[ 0-9.]*\] //' | sed -n "/^kova-vm: $1\$/,\$p" | sed 1d
}
# Only the stand-in modules' lines, "module: text".
modlog_since() {
  klog_since "$1" | grep -E '^(cam_cdi_tsc|qn_[a-z0-9_]+|bmi_spsc|bmi088): '
}

# ---- the IMUs: the stand-in bmi_spsc's devices, and the daemon's client ----
imu=/sys/devices/virtual/bmi_spsc
ctl() { # imu_ctl set ...: reply and exit status
  r=$(timeout 10 imu_ctl set "$@" 2>/dev/null)
  echo "$r/$?"
}
attrs() { # device attribute...
  _d=$1; shift
  for a in "$@"; do cat "$imu/spsc_bmi$_d/$a"; done | tr '\n' ' ' | sed 's/ $//'
}
# The start-up attributes of every IMU, one line for each distinct set.
all_startup() {
  for d in "$imu"/spsc_bmi*; do
    echo $(cat "$d/accel_range" "$d/gyro_range" "$d/accel_frequency" "$d/gyro_frequency")
  done | sort -u
}
# Every IMU at its start-up values, waited for up to 5 s: the daemon
# configures devices that appear within half a second.
configured() { wait_for '[ "$(all_startup)" = "2 1 200 200" ]' 50; }
