#!/bin/bash
# The bash completions of the three programs, called as bash calls them
# (COMP_WORDS, COMP_CWORD, COMP_LINE and COMP_POINT set, the function given
# the command, the word being completed and the word before it), on a board
# whose IMU driver publishes spsc_bmi2, spsc_bmi0, spsc_bmi007 and entries
# that name no device. Run on the simulated board: see tests/CMakeLists.txt.
#
#   bash_completion_test.sh IMU_CTL
#
# IMU_CTL is the built imu_ctl, whose help names the daemon's commands from
# its command table: the commands offered after "imu_ctl set" are those.
set -uo pipefail
commands=$("$1" --help | sed -n 's/^Usage: imu_ctl set <\(.*\)> <device> <value>$/\1/p' | tr '|' '\n' | sort | paste -sd ' ')
[ -n "$commands" ] || { echo "FAILED: no command list in '$1 --help'"; exit 1; }
completions=$(cd "$(dirname "$0")/../../packaging/bash-completion" && pwd)
for program in driver_loader imu_daemon imu_ctl; do
  # shellcheck source=/dev/null
  source "$completions/$program"
done
failures=0

# complete WORD...: what completing the last word offers, one line, sorted.
complete_line() {
  local registration function
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  registration=$(complete -p "$1") || return 1
  function=${registration#*-F }
  function=${function%% *}
  COMPREPLY=()
  "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' '
}

# Each case: the words (the last one being completed, '' for an empty
# word), a bar, what is offered.
while IFS='|' read -r words expected; do
  [ -n "$words" ] || continue
  eval "set -- $words"
  got=$(complete_line "$@")
  if [ "$got" = "$expected" ]; then
    echo "ok: $words -> $expected"
  else
    echo "FAILED: $words -> '$got', expected '$expected'"
    failures=$((failures + 1))
  fi
done <<CASES
driver_loader ''|--dry-run --help --last --version -h
driver_loader --l|--last
driver_loader --last ''|--json
driver_loader --dry-run ''|
driver_loader --last --json ''|
imu_daemon ''|--help --version -h
imu_daemon --v|--version
imu_daemon --help ''|
imu_ctl ''|--help --version -h set status
imu_ctl s|set status
imu_ctl set ''|$commands
imu_ctl set t|timer
imu_ctl set timer ''|0 2 7
imu_ctl set bmifreq 0|0
imu_ctl set timer 0 ''|
imu_ctl status ''|--json
imu_ctl status --json ''|
imu_ctl bogus ''|
CASES

# The devices are read when completing, not when the file is sourced: a
# driver reload that publishes other devices is seen at once.
rm -rf /sys/devices/virtual/bmi_spsc/spsc_bmi2
got=$(complete_line imu_ctl set timer '')
[ "$got" = "0 7" ] && echo "ok: a removed device is no longer offered" ||
  { echo "FAILED: after removing spsc_bmi2, got '$got'"; failures=$((failures + 1)); }
rm -rf /sys/devices/virtual/bmi_spsc
got=$(complete_line imu_ctl set timer '')
[ -z "$got" ] && echo "ok: no IMU driver loaded, no device offered" ||
  { echo "FAILED: without the class directory, got '$got'"; failures=$((failures + 1)); }

[ "$failures" = 0 ] || { echo "$failures completion case(s) failed"; exit 1; }
echo "all completion cases passed"
