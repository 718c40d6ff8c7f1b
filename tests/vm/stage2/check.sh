#!/bin/sh
# The stage-2 checks, run by kova-vm-check.service once systemd has started
# kova_t_daemon.service and imu_daemon.service at boot. Everything before
# this script is the packaged units' own doing. Writes its check lines to
# /var/lib/kova-vm/results (read by the host from the disk image after the
# power-off) and the journal of this boot to /var/lib/kova-vm/journal.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
out=/var/lib/kova-vm
mkdir -p "$out"
RESULTS=$out/results
: >"$RESULTS"
. /usr/local/lib/kova-vm/guest-lib.sh

prop() { systemctl show -p "$2" --value "$1"; }
pid_of() { prop "$1" MainPID; }
journal() { journalctl -b -o cat --no-pager "$@"; }
# The journal's position now: journal --cursor "$(cursor)" -u UNIT reads
# UNIT's lines from there on. (Not --after-cursor: with a unit's filter,
# journalctl 252 skips the first of the unit's lines after the cursor.)
cursor() { journalctl -b -n 1 -o cat --no-pager --show-cursor | sed -n 's/^-- cursor: //p'; }
# The daemon serves once it has configured the devices.
serving() { wait_for '[ "$(ctl control 0 0)" = OK/0 ]' 100; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# Milliseconds from the IMU driver's load after the mark NAME (without one:
# since boot) to the last start-up store (gyro_frequency 200) on its devices,
# from the kernel log.
configured_after_load() {
  dmesg | awk -v mark="${1:+kova-vm: $1}" '
    BEGIN { on = mark == "" }
    mark != "" && index($0, mark) { on = 1; next }
    !on { next }
    { t = substr($0, 2, index($0, "]") - 2) + 0 }
    /bmi_spsc: loaded with/ { loaded = t; last = "" }
    loaded != "" && /gyro_frequency store 200$/ { last = t }
    END { if (last != "") printf "%d\n", (last - loaded) * 1000; else print "none" }'
}
# "yes" when the daemon serves on the socket systemd holds (socket
# activation): its descriptor 3 is a socket that systemd has open too.
on_systemd_socket() {
  _s=$(readlink "/proc/$(pid_of imu_daemon)/fd/3" 2>/dev/null)
  case $_s in
    socket:*) if ls -l /proc/1/fd 2>/dev/null | grep -qF "$_s"; then echo yes; else echo no; fi ;;
    *) echo no ;;
  esac
}
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
devices_json='{"directory_found": true, "devices": [{"device": 0, "accel_range": "2", "gyro_range": "1", "accel_frequency": "200", "gyro_frequency": "200", "timer_control": "0"}, {"device": 1, "accel_range": "2", "gyro_range": "1", "accel_frequency": "200", "gyro_frequency": "200", "timer_control": "0"}]}'

# ---- what the boot did ----
# Both units start together: the daemon serves at once and configures the
# IMUs when the loader's insmod publishes them.
serving
configured
check_eq "kova_t_daemon.service after boot" "active exited success" \
  "$(prop kova_t_daemon ActiveState) $(prop kova_t_daemon SubState) $(prop kova_t_daemon Result)"
check_eq "imu_daemon.service after boot" "active running" \
  "$(prop imu_daemon ActiveState) $(prop imu_daemon SubState)"
check_eq "imu_daemon.socket after boot; the daemon serves on its socket" "active; yes" \
  "$(prop imu_daemon.socket ActiveState); $(on_systemd_socket)"
# The udev rule gives the daemon's group the IMU attributes it writes.
check_eq "systemd-udevd.service after boot" "active running" \
  "$(prop systemd-udevd ActiveState) $(prop systemd-udevd SubState)"
# Made by systemd-tmpfiles before either unit starts.
check_eq "the IMU reload mark after boot" "/run/kova-t-imu-reload.lock: regular empty file root _kova-imu 640" \
  "$(stat -c '%n: %F %U %G %a' /run/kova-t-imu-reload.lock 2>&1)"
check_grep "loader's log in the journal (KOVA_DAEMON_DEBUG=1 drop-in)" "[KOVA-T Daemon] ** Start KOVA-T Daemon" \
  'KOVA-T Daemon\] \*\* Start KOVA-T Daemon' "$(journal -u kova_t_daemon | grep -m 1 'Start KOVA-T')"
# The loader's summary of its boot run is the unit's status line (STATUS= over
# the notify socket, NotifyAccess=main in the vendor drop-in), the same line
# that driver_loader --last ends in. Every step succeeds at boot: the clock
# controls are stand-ins (kova-vm-clocks.service), and the camera modules
# were not loaded before the loader's first run, which is no failure.
last_summary=$(driver_loader --last 2>&1 | sed -n 's/^Summary: //p')
check_grep "systemctl status kova_t_daemon shows the run's summary" 'Status: "N steps in T s, none failed"' \
  '^ *Status: "[0-9]+ steps in [0-9.]+ s, none failed"' \
  "$(systemctl status --no-pager kova_t_daemon 2>&1 | grep 'Status:')"
check_eq "the status line is driver_loader --last's summary" "$last_summary" "$(prop kova_t_daemon StatusText)"
driver_loader --last >/dev/null 2>&1
last_rc=$?
check_eq "driver_loader --last: exit status 0 (no step failed), the camera modules not loaded before" "0 7" \
  "$last_rc $(driver_loader --last 2>&1 | grep -c 'not loaded')"
check_eq "the report is root's alone, under /run" "700 root|600 root" \
  "$(stat -c '%a %U' /run/kova-t /run/kova-t/last-run)"
check_eq "Argus stand-in restarted twice by the loader" 2 \
  "$(journal -u nvargus-daemon | grep -c '^Started nvargus-daemon.service')"
check_eq "kernel log at boot: modules inserted, in order" \
  "cam_cdi_tsc qn_max96712 qn_max9296 qn_max9295 qn_kovathdr qn_kovat qn_kovatrel_uhd bmi_spsc bmi088" \
  "$(journalctl -k -b -o cat --no-pager | grep -E '^(cam_cdi_tsc|qn_[a-z0-9_]+|bmi_spsc|bmi088): loaded' |
     cut -d: -f1 | tr '\n' ' ' | sed 's/ $//')"
check_eq "sync_mode the deserializers received" "0 0" \
  "$(cat /sys/module/qn_max96712/parameters/sync_mode /sys/module/qn_max9296/parameters/sync_mode | tr '\n' ' ' | sed 's/ $//')"
# The IMU driver is not loaded before the loader's first run: whether the
# daemon found the devices at its start or later, it configured the ones the
# loader published (the driver's own power-on values are 1 0 100 100).
check_eq "imu_daemon's journal: the devices the loader published found and configured" \
  "Found SPSC device: 0|Found SPSC device: 1|[TRACE] Executing startup for SPSC device 0|[TRACE] Executing startup for SPSC device 1" \
  "$(journal -u imu_daemon | grep -E '^Found SPSC device: |Executing startup' | sort -u)"
check_eq "every IMU at its start-up values, set after bmi_spsc was loaded (kernel log)" "2 1 200 200; set after the load" \
  "$(all_startup); $([ "$(configured_after_load)" != none ] && echo set after the load)"
row "... at its start the daemon found; configured after bmi_spsc was loaded" "-" \
  "$(journal -u imu_daemon | grep -E '^Found [0-9]+ SPSC devices$'); $(configured_after_load) ms" -
check_eq "imu_ctl status --json" "$devices_json" "$(timeout 10 imu_ctl status --json)"

# ---- priorities in the journal ----
# Both programs prefix each line with its priority when their output is the
# journal (JOURNAL_STREAM); journald reads and strips it. Checked here, before
# any later check makes a unit or a step fail: -b covers the whole boot.
# The log lines without their clock readings and with module paths cut.
plain() { sed -E 's/^\[[0-9: -]+\]/[T]/; s#/usr/lib/modules/[^ ]*/([a-z0-9_]+\.ko)#.../\1#g' | grep -v '^$'; }
check_eq "clean boot: journalctl -b -p warning -u kova_t_daemon -u imu_daemon" "" \
  "$(journal -q -p warning -u kova_t_daemon -u imu_daemon)"
check_eq "clean boot: the loader's last line is a notice" "[T][KOVA-T Daemon] Initialization completed in N ms" \
  "$(journal -q -p notice..notice -u kova_t_daemon | plain | sed -E 's/in [0-9]+ ms/in N ms/')"
check_eq "clean boot: detail messages at debug, progress at info" "2 debug; 1 info" \
  "$(journal -q -p debug..debug -u kova_t_daemon | grep -c 'TRACE\] Loading SPSC module') debug;\
 $(journal -q -p info..info -u kova_t_daemon | grep -c 'KOVA-T Daemon\] IMU Drivers loaded') info"

# A planted failure: the max9296 deserializer's module file replaced by one
# the kernel refuses. Only its step is an error, the run's last line a
# warning; the file is put back and the drivers reloaded whole.
max9296=/usr/lib/modules/$(uname -r)/kernel/drivers/ferroquin/max9296/qn_max9296.ko
cp "$max9296" /run/qn_max9296.ko.good
echo 'not a module' >"$max9296"
systemctl restart kova_t_daemon
serving
wait_for 'journal -q -p warning..warning -u kova_t_daemon | grep -q "Initialization completed"' 50
check_eq "planted failing module: journalctl -b -p err -u kova_t_daemon" \
  "[T][KOVA-T Daemon] Process insmod .../qn_max9296.ko sync_mode=0 outputs insmod: ERROR: could not insert module .../qn_max9296.ko: Invalid module format" \
  "$(journal -q -p err -u kova_t_daemon | plain)"
check_grep "... and the run's last line a warning" "[T][KOVA-T Daemon] Initialization completed in N ms" \
  '^\[T\]\[KOVA-T Daemon\] Initialization completed in [0-9]+ ms$' \
  "$(journal -q -p warning..warning -u kova_t_daemon | plain)"
cp /run/qn_max9296.ko.good "$max9296"
systemctl restart kova_t_daemon
serving
# Both devices, not only the one `serving`'s command reached, so that no
# start-up store lands in the kernel log checked below.
configured
check_eq "module file put back: the reload is whole again" "none failed" \
  "$(driver_loader --last 2>&1 | sed -n 's/^Summary: [0-9]* steps in [0-9.]* s, //p')"

# A text that is no command, which any account can send: a notice, no more.
before=$(cursor)
printf 'set nothing 0 1\n' | timeout 10 socat - UNIX-CONNECT:/tmp/imu_daemon.sock >/dev/null
wait_for 'journal -q -u imu_daemon --cursor "$before" | grep -q "^Usage: "' 50
check_eq "a text that is no command: its two lines at notice, nothing above" "2; " \
  "$(journal -q -p notice..notice -u imu_daemon --cursor "$before" |
     grep -cE '^(Invalid command: set nothing 0 1|Usage: )'); \
$(journal -q -p warning -u imu_daemon --cursor "$before")"

# ---- the daemon's account and sandbox ----
# Every thread of every process in the unit's control group (the unit that
# systemctl status shows, Main PID among them) runs as _kova-imu, with no
# capability at all.
kova_uid=$(id -u _kova-imu)
kova_gid=$(id -g _kova-imu)
cgroup=/sys/fs/cgroup$(prop imu_daemon ControlGroup)
credentials() { # one line per thread of the unit's processes
  for p in $(cat "$cgroup/cgroup.procs"); do
    for t in /proc/"$p"/task/*; do
      awk '/^(Uid|Gid|Groups|CapPrm|CapEff|CapBnd):/ {
             v = $2; for (i = 3; i <= NF; i++) v = v " " $i
             if ($1 ~ /^Cap/ && v ~ /^0+$/) v = 0
             line = line (line == "" ? "" : ", ") $1 " " v
           }
           END { print line }' "$t/status"
    done
  done
}
status_pid=$(systemctl status --no-pager imu_daemon 2>&1 | sed -n 's/^ *Main PID: \([0-9]*\).*/\1/p')
check_eq "imu_daemon.service: Main PID (systemctl status) one of its control group's processes" "yes" \
  "$(grep -qx "$status_pid" "$cgroup/cgroup.procs" && [ "$status_pid" = "$(pid_of imu_daemon)" ] && echo yes)"
check_eq "... every thread of the unit's processes: _kova-imu's uid and gid, no capabilities (/proc/PID/task/TID/status)" \
  "Uid: $kova_uid $kova_uid $kova_uid $kova_uid, Gid: $kova_gid $kova_gid $kova_gid $kova_gid, Groups: $kova_gid, CapPrm: 0, CapEff: 0, CapBnd: 0" \
  "$(credentials | sort -u)"
row "... processes, threads" "-" "$(wc -l <"$cgroup/cgroup.procs"), $(credentials | wc -l)" -

# Inside the daemon's sandbox (its mount namespace, its uid and gid, no
# capabilities), a write to an IMU attribute is taken, and one to another
# device's attribute under the same writable /sys/devices/virtual, which
# root can write outside, is refused. Each attribute is put back.
other=/sys/devices/virtual/net/lo/tx_queue_len
other_was=$(cat "$other")
writes='while [ $# -ge 2 ]; do
  if e=$( { printf "%s\n" "$2" >"$1"; } 2>&1); then echo "$(id -un) wrote $2"; else echo "$(id -un): ${e##*: }"; fi
  shift 2
done'
in_sandbox() { # file value...
  nsenter -t "$(pid_of imu_daemon)" -m setpriv --reuid="$kova_uid" --regid="$kova_gid" --clear-groups \
    --inh-caps=-all --bounding-set=-all --no-new-privs sh -c "$writes" sh "$@"
}
check_eq "root outside the sandbox writes $other and reads it back" "root wrote $((other_was + 1)); $((other_was + 1))" \
  "$(sh -c "$writes" sh "$other" $((other_was + 1))); $(cat "$other")"
echo "$other_was" >"$other"
check_eq "in the daemon's sandbox: accel_frequency of spsc_bmi0 written, $other refused" \
  "_kova-imu wrote 400|_kova-imu: Permission denied; 400 $other_was" \
  "$(in_sandbox "$imu/spsc_bmi0/accel_frequency" 400 "$other" $((other_was + 1))); $(cat "$imu/spsc_bmi0/accel_frequency" "$other" | tr '\n' ' ' | sed 's/ $//')"
echo 200 >"$imu/spsc_bmi0/accel_frequency"

# ---- commands through the service ----
mark set-timer
check_eq "imu_ctl set timer 0 1" "OK/0" "$(ctl timer 0 1)"
check_eq "kernel log shows the store" "bmi_spsc: spsc_bmi0: timer_control store 1" \
  "$(modlog_since set-timer | grep store)"
check_eq "imu_ctl set timer 0 0" "OK/0" "$(ctl timer 0 0)"
check_eq "imu_ctl set bmifreq 1 1700 (accel store rejected)" "/1; 200 1700" \
  "$(ctl bmifreq 1 1700); $(attrs 1 accel_frequency gyro_frequency)"

old=$(pid_of imu_daemon)
systemctl restart imu_daemon
serving
check_eq "systemctl restart imu_daemon: serving again" "active; new pid; OK/0" \
  "$(prop imu_daemon ActiveState); $([ "$(pid_of imu_daemon)" != "$old" ] && echo new pid); $(ctl startup 1 1)"

old=$(pid_of imu_daemon)
kill -9 "$old"
wait_for '[ "$(pid_of imu_daemon)" != "$old" ] && [ "$(pid_of imu_daemon)" != 0 ]' 300
serving
check_eq "killed daemon restarted by systemd" "active; new pid; OK/0" \
  "$(prop imu_daemon ActiveState); $([ "$(pid_of imu_daemon)" != "$old" ] && echo new pid); $(ctl control 1 0)"

# Without its socket unit (masked here) the daemon binds the socket itself,
# as _kova-imu, which in the sticky /tmp cannot take the path from an entry
# it does not own: root's socket that the socket unit leaves behind
# (RemoveOnStop=no), another account's file or directory. Each start then
# fails at its rename and is retried every second, and imu_ctl finds no
# daemon; once root removes the entry, the next start serves, as the
# daemon's account, whom imu_ctl trusts.
systemctl stop imu_daemon.socket imu_daemon
systemctl mask --runtime imu_daemon.socket >/dev/null 2>&1
masked_start() { # what-is-at-the-path expected-stat
  _c=$(cursor)
  if systemctl start imu_daemon >/dev/null 2>&1; then _start=started; else _start="start failed"; fi
  _refused() { journal -u imu_daemon --cursor "$_c" | grep -cx 'rename: Operation not permitted'; }
  wait_for '[ "$(_refused)" -ge 2 ]' 100
  check_eq "socket unit masked, $1 at the socket path: start fails, retried; the entry stays; imu_ctl" \
    "start failed; 2 or more 'rename: Operation not permitted'; $2; imu_ctl: imu_daemon is not running" \
    "$_start; $([ "$(_refused)" -ge 2 ] && echo 2 or more) 'rename: Operation not permitted'; \
$(stat -c '%F %U' /tmp/imu_daemon.sock); $(timeout 10 imu_ctl set control 0 0 2>&1 | grep -o '^imu_ctl: imu_daemon is not running')"
  rm -r /tmp/imu_daemon.sock
  serving
  check_eq "... root removes it: the daemon serves on its own socket, as _kova-imu, imu_ctl takes it" \
    "active; socket _kova-imu 666; OK/0; no" \
    "$(prop imu_daemon ActiveState); $(stat -c '%F %U %a' /tmp/imu_daemon.sock); $(ctl control 0 0); $(on_systemd_socket)"
  # The daemon removes its own socket when it stops.
  systemctl stop imu_daemon
}
masked_start "root's socket left by the socket unit" "socket root"
as_nobody sh -c 'echo stale >/tmp/imu_daemon.sock'
masked_start "another account's file" "regular file nobody"
as_nobody sh -c 'mkdir /tmp/imu_daemon.sock && echo kept >/tmp/imu_daemon.sock/kept'
masked_start "another account's directory" "directory nobody"

# Back on the socket unit: the daemon's own socket went with its stop, and
# systemd's takes the path.
systemctl unmask --runtime imu_daemon.socket >/dev/null 2>&1
systemctl start imu_daemon
serving
check_eq "socket unit unmasked: the daemon serves on systemd's socket again" "active; yes; OK/0" \
  "$(prop imu_daemon.socket ActiveState); $(on_systemd_socket); $(ctl control 0 0)"
# The daemon goes with its socket: restarting the socket unit restarts it on
# the new socket.
old=$(pid_of imu_daemon)
systemctl restart imu_daemon.socket
serving
check_eq "systemctl restart imu_daemon.socket restarts the daemon on the new socket" "new pid; yes; OK/0" \
  "$([ "$(pid_of imu_daemon)" != "$old" ] && echo new pid); $(on_systemd_socket); $(ctl control 0 0)"
# A directory that another account made at the path while it was free is
# moved aside, contents and all, by the socket unit's ExecStartPre, and
# systemd binds the path.
systemctl stop imu_daemon.socket imu_daemon
rm -f /tmp/imu_daemon.sock
as_nobody sh -c 'mkdir /tmp/imu_daemon.sock && echo kept >/tmp/imu_daemon.sock/kept'
before=$(cursor)
systemctl start imu_daemon.socket
check_eq "another account's directory at the free path, systemctl start imu_daemon.socket: active, the directory moved aside" \
  "active; socket root; directory nobody, kept; OK/0" \
  "$(prop imu_daemon.socket ActiveState); $(stat -c '%F %U' /tmp/imu_daemon.sock); \
$(stat -c '%F %U' /tmp/imu_daemon.sock.moved-* 2>&1), $(cat /tmp/imu_daemon.sock.moved-*/kept 2>&1); $(ctl control 0 0)"
check_grep "... the socket unit's journal names it" "imu_daemon: a directory was in the way at /tmp/imu_daemon.sock; moved it to /tmp/imu_daemon.sock.moved-..." \
  '^imu_daemon: a directory was in the way at /tmp/imu_daemon.sock; moved it to /tmp/imu_daemon.sock.moved-[0-9a-f]{16}$' \
  "$(journal -u imu_daemon.socket --cursor "$before" | grep 'in the way')"
rm -rf /tmp/imu_daemon.sock.moved-*

# ---- the loader again while the daemon runs, a timer on ----
ctl timer 1 1 >/dev/null
daemon_pid=$(pid_of imu_daemon)
mark restart-loader
systemctl restart kova_t_daemon
serving
configured
log=$(modlog_since restart-loader)
check_eq "systemctl restart kova_t_daemon" "active exited success" \
  "$(prop kova_t_daemon ActiveState) $(prop kova_t_daemon SubState) $(prop kova_t_daemon Result)"
check_eq "its kernel log: timer stopped, IMU modules reloaded" \
  "spsc_bmi1 stopped|bmi_spsc unloaded|bmi088 unloaded|bmi_spsc loaded|bmi088 loaded" \
  "$(printf '%s\n' "$log" | grep -E 'timer stopped$|^bmi_spsc: (un)?loaded|^bmi088: ' |
     sed -E 's/^bmi_spsc: (spsc_bmi[0-9]+): timer stopped/\1 stopped/; s/^(bmi[a-z0-9_]+): (unloaded|loaded).*/\1 \2/')"
check_eq "start-up values on the new devices, set by the same daemon" "2 1 200 200; same pid" \
  "$(all_startup); $([ "$(pid_of imu_daemon)" = "$daemon_pid" ] && echo same pid)"
row "... configured after bmi_spsc was loaded (kernel log)" "-" "$(configured_after_load restart-loader) ms" -
# The udev rule on the new devices: the five attributes the daemon writes
# are its group's and group-writable, and nothing else there changed.
# imu_entries: the entries of the devices' directories that are not root's
# group or are group-writable, counted over the devices ("2x NAME GROUP MODE").
imu_entries() {
  for d in "$imu"/spsc_bmi*; do find "$d" ! -type l \( ! -group root -o -perm -g=w \) -printf '%P %g %M\n'; done |
    sort | uniq -c | awk '{ print $1 "x " $2 " " $3 " " $4 }'
}
n_imu=$(ls -d "$imu"/spsc_bmi* | wc -l)
check_eq "... the new devices' entries not root's group or group-writable: the five attributes, _kova-imu's" \
  "$(for a in accel_frequency accel_range gyro_frequency gyro_range timer_control; do echo "${n_imu}x $a _kova-imu -rw-rw-r--"; done)" \
  "$(imu_entries)"
mark after-reload
check_eq "a command reaches the new devices" \
  "OK/0; bmi_spsc: spsc_bmi1: accel_frequency store 800|bmi_spsc: spsc_bmi1: gyro_frequency store 800" \
  "$(ctl bmifreq 1 800); $(modlog_since after-reload | grep store)"

# ---- the IMU driver reloaded under the running daemon ----
# What an operator types after seeing the loader's unit inactive or failed:
# the start reloads the IMU driver, and the daemon, which stays, configures
# the new devices.
systemctl stop kova_t_daemon
check_eq "systemctl stop kova_t_daemon leaves the daemon serving" "active; same pid; OK/0" \
  "$(prop imu_daemon ActiveState); $([ "$(pid_of imu_daemon)" = "$daemon_pid" ] && echo same pid); $(ctl control 0 0)"
ctl bmifreq 0 400 >/dev/null
mark start-loader
systemctl start kova_t_daemon
configured
check_eq "systemctl start kova_t_daemon under a running daemon: every IMU at its start-up values" \
  "2 1 200 200; same pid; OK/0" \
  "$(all_startup); $([ "$(pid_of imu_daemon)" = "$daemon_pid" ] && echo same pid); $(ctl control 1 0)"
row "... configured after bmi_spsc was loaded (kernel log)" "-" "$(configured_after_load start-loader) ms" -
# Each of the two reloads so far: every device lost and found once.
lost_found() { journal _PID="$daemon_pid" | grep -E '^(Lost|Found) SPSC device: '; }
wait_for '[ "$(lost_found | wc -l)" -ge 8 ]' 50
check_eq "... the daemon's journal: each device lost and found again" \
  "Found SPSC device: 0|Found SPSC device: 1|Lost SPSC device: 0|Lost SPSC device: 1" \
  "$(lost_found | tail -n 4 | sort)"
# A person reloads the driver: the timers stopped first (a running timer
# holds the stand-in module, as the real driver).
ctl timer 0 0 >/dev/null
ctl timer 1 0 >/dev/null
ctl bmifreq 1 400 >/dev/null
mark manual-reload
rmmod bmi_spsc && insmod "$(find "/usr/lib/modules/$(uname -r)" -name bmi_spsc.ko | head -n 1)"
configured
check_eq "bmi_spsc removed and inserted by hand: every IMU at its start-up values" "2 1 200 200; same pid" \
  "$(all_startup); $([ "$(pid_of imu_daemon)" = "$daemon_pid" ] && echo same pid)"
row "... configured after bmi_spsc was loaded (kernel log)" "-" "$(configured_after_load manual-reload) ms" -

# ---- the daemon killed from outside, and restarted under clients ----
old=$(pid_of imu_daemon)
restarts=$(prop imu_daemon NRestarts)
t0=$(now_ms)
systemctl kill imu_daemon
wait_for '[ "$(pid_of imu_daemon)" != "$old" ] && [ "$(pid_of imu_daemon)" != 0 ] && [ "$(ctl control 0 0)" = OK/0 ]' 300
t1=$(now_ms)
check_eq "systemctl kill imu_daemon (SIGTERM, a clean exit): restarted and serving" "active; new pid; one restart; OK/0" \
  "$(prop imu_daemon ActiveState); $([ "$(pid_of imu_daemon)" != "$old" ] && echo new pid); \
$([ "$(prop imu_daemon NRestarts)" = $((restarts + 1)) ] && echo one restart); $(ctl control 1 0)"
check_grep "... the old daemon stopped on SIGTERM" "[IMU_Daemon] Stopping" '^\[IMU_Daemon\] Stopping$' \
  "$(journal _PID="$old")"
row "... from the kill to the first reply of the new daemon" "-" "$((t1 - t0)) ms" -

# Two clients send one command after another while the daemon is restarted
# 20 times in a row: every connection is taken (the socket is systemd's) and
# every command answered (the stopping daemon answers what it accepted, the
# next one what waited in the queue).
rm -f /run/kova-vm-clients-stop /run/kova-vm-client.*
client_loop() { # log
  while [ ! -e /run/kova-vm-clients-stop ]; do
    timeout 10 imu_ctl set control 0 0 >>"$1" 2>&1 || true
  done
}
client_loop /run/kova-vm-client.1 &
c1=$!
client_loop /run/kova-vm-client.2 &
c2=$!
sleep 1
t0=$(now_ms)
n=0
while [ $n -lt 20 ]; do
  systemctl restart imu_daemon
  n=$((n + 1))
done
t1=$(now_ms)
sleep 1
touch /run/kova-vm-clients-stop
wait "$c1" "$c2"
total=$(cat /run/kova-vm-client.* | wc -l)
answered=$(cat /run/kova-vm-client.* | grep -cx OK)
refused=$(cat /run/kova-vm-client.* | grep -c 'is not running\|cannot reach\|queue is full')
unanswered=$(cat /run/kova-vm-client.* | grep -c 'without a reply\|no reply')
check_eq "20 restarts of imu_daemon under 2 client loops: refused, unanswered, other answers" "0 0 0" \
  "$refused $unanswered $((total - answered - refused - unanswered))"
row "... commands answered OK; time for the 20 restarts" "-" "$answered of $total; $((t1 - t0)) ms" -
# Where a restart's time goes, without clients: the stop, and the start up
# to READY=1 (the sandbox's set-up, the start-up configuration).
t0=$(now_ms)
systemctl stop imu_daemon
t1=$(now_ms)
systemctl start imu_daemon
t2=$(now_ms)
row "... one restart without clients: systemctl stop, systemctl start" "-" "$((t1 - t0)) ms, $((t2 - t1)) ms" -
serving

# ---- the loader's log in the journal as shipped ----
# Without the test's own debug drop-in: the vendor drop-in switches the log on.
rm -f /etc/systemd/system/kova_t_daemon.service.d/kova-vm-debug.conf
systemctl daemon-reload
check_eq "Environment of kova_t_daemon.service as shipped" "KOVA_DAEMON_DEBUG=1" "$(prop kova_t_daemon Environment)"
systemctl restart kova_t_daemon
serving
invocation=$(prop kova_t_daemon InvocationID)
this_run() { journalctl -b -o cat --no-pager _SYSTEMD_INVOCATION_ID="$invocation"; }
# journald may still be reading the loader's last lines when the unit is done.
wait_for 'this_run | grep -q "Initialization completed"' 50
shipped_log=$(this_run)
check_grep "the journal holds this run's log, as shipped" "[KOVA-T Daemon] ** Start KOVA-T Daemon" \
  'KOVA-T Daemon\] \*\* Start KOVA-T Daemon' "$(printf '%s\n' "$shipped_log" | grep -m 1 'Start KOVA-T')"
check_grep "... down to its last line" "[KOVA-T Daemon] Initialization completed in N ms" \
  'KOVA-T Daemon\] Initialization completed in [0-9]+ ms' "$(printf '%s\n' "$shipped_log" | grep 'Initialization completed')"
check_eq "status line after the restart: the new run's summary" \
  "$(driver_loader --last 2>&1 | sed -n 's/^Summary: //p')" "$(prop kova_t_daemon StatusText)"

# ---- stops and restarts during the bring-up ----
# The module tools are slowed down for these checks (0.3 s before each rmmod
# and insmod, from /usr/local/sbin, first on the units' PATH and sudo's), so
# that a signal can be sent while a module group is open.
all_modules="cam_cdi_tsc qn_kovatrel_uhd qn_kovat qn_kovathdr qn_max9295 qn_max96712 qn_max9296 bmi_spsc bmi088"
loaded_count() { # how many of the nine are in /proc/modules
  _n=0
  while read -r _m _rest; do
    case " $all_modules " in *" $_m "*) _n=$((_n + 1)) ;; esac
  done </proc/modules
  echo $_n
}
module_out() { # NAME: not in /proc/modules
  while read -r _m _rest; do [ "$_m" = "$1" ] && return 1; done </proc/modules
  return 0
}
last_summary() { driver_loader --last 2>&1 | sed -n 's/^Summary: //p'; }
unit_state() { echo "$(prop kova_t_daemon ActiveState) $(prop kova_t_daemon SubState) $(prop kova_t_daemon Result)"; }
loader_idle() { ! systemctl list-jobs --no-legend 2>/dev/null | grep -q kova_t_daemon; }
mkdir -p /usr/local/sbin
for tool in rmmod insmod; do
  printf '#!/bin/sh\nsleep 0.3\nexec %s "$@"\n' "$(command -v $tool)" >/usr/local/sbin/$tool
  chmod 755 /usr/local/sbin/$tool
done

# Five restarts 0.4 s apart, and one more once the run in progress has taken
# cam_cdi_tsc out: each stops the run before it, which puts back what it
# removed; the last one runs the whole bring-up.
since=$(date '+%Y-%m-%d %H:%M:%S')
start_ms=$(now_ms)
i=0
while [ $i -lt 5 ]; do
  systemctl restart --no-block kova_t_daemon
  sleep 0.4
  i=$((i + 1))
done
wait_for 'module_out cam_cdi_tsc' 600
out_seen=$?
systemctl restart --no-block kova_t_daemon
wait_for '[ "$(prop kova_t_daemon ActiveState)" = active ] && loader_idle' 1800
burst_ms=$(($(now_ms) - start_ms))
serving
burst_log=$(journalctl -b -o cat --no-pager -u kova_t_daemon --since "$since")
runs=$(printf '%s\n' "$burst_log" | grep -c 'Start KOVA-T Daemon')
stopped=$(printf '%s\n' "$burst_log" | grep -c 'Initialization ended after [0-9]* ms: stopped by SIGTERM')
completed=$(printf '%s\n' "$burst_log" | grep -c 'Initialization completed in')
check_eq "burst of restarts: the sixth came while cam_cdi_tsc was out" 0 "$out_seen"
check_eq "burst of restarts: the unit ends active, not failed" "active exited success" "$(unit_state)"
check_eq "... no start refused" 0 "$(journal -u kova_t_daemon --since "$since" | grep -c 'Start request repeated too quickly')"
check_eq "... every stopped run put back every module it removed" 0 \
  "$(printf '%s\n' "$burst_log" | grep -c 'NOT put back')"
check_eq "... one complete bring-up, the last run" "1 completed; last run not stopped" \
  "$completed completed; $(last_summary | grep -q '^stopped' && echo last run stopped || echo last run not stopped)"
check_eq "... 9/9 modules loaded" 9 "$(loaded_count)"
row "burst of restarts: runs started, stopped, completed; ms from the first restart to active" "-" \
  "$runs started, $stopped stopped, $completed completed; $burst_ms ms" -

# systemctl stop during the module reload: every module is loaded afterwards,
# the unit is inactive, not failed, and --last says what was put back.
systemctl restart --no-block kova_t_daemon
wait_for 'module_out cam_cdi_tsc' 600
stop_ms=$(now_ms)
systemctl stop kova_t_daemon
stop_ms=$(($(now_ms) - stop_ms))
check_eq "systemctl stop during the module reload: 9/9 modules loaded" 9 "$(loaded_count)"
check_eq "... the unit is inactive, not failed" "inactive dead success" "$(unit_state)"
check_grep "... driver_loader --last: stopped, modules put back" \
  "stopped by SIGTERM, modules put back: cam_cdi_tsc ...; ..." \
  '^stopped by SIGTERM, modules put back: cam_cdi_tsc( [a-z0-9_]+)*; ' "$(last_summary)"
row "systemctl stop during the module reload took (ms, module tools slowed by 0.3 s each)" "-" "$stop_ms" -

# Stop, then start: the loader's start brings a stopped imu_daemon back
# (Wants=). Its state is read before any client connects, since a
# connection would start it through the socket unit as well.
systemctl stop kova_t_daemon imu_daemon
stopped_state=$(prop imu_daemon ActiveState)
systemctl start kova_t_daemon
started_state="$(prop imu_daemon ActiveState) $(prop imu_daemon SubState)"
serving
check_eq "systemctl stop kova_t_daemon imu_daemon, then start kova_t_daemon: imu_daemon started with it, serving" \
  "inactive; active running; OK/0" "$stopped_state; $started_state; $(ctl control 0 0)"

# ---- an ordinary account cannot keep the old IMU driver ----
# The IMU driver cannot be removed while a timer runs, so the loader stops
# the timers first; a client that started one again before `rmmod bmi_spsc`
# (at least 0.3 s later here, the module tools slowed) would keep the old
# driver loaded. While the loader reloads it, the daemon refuses every timer
# start. Two attackers as uid 65534, through 5 loader restarts each: a loop
# of timer starts on both IMUs, and a client that starts timer 0, then
# starts it again the moment the loader's stop makes timer_control read 0.
attack_stop=/run/kova-vm-attack-stop
# Each writes imu_ctl's exit status: 0 for OK, 1 for ERR.
flood='while [ ! -e /run/kova-vm-attack-stop ]; do
  timeout 10 imu_ctl set timer 0 1 >/dev/null 2>&1; echo $?
  timeout 10 imu_ctl set timer 1 1 >/dev/null 2>&1; echo $?
done'
two_step='ms() { echo $(($(date +%s%N) / 1000000)); }
timeout 10 imu_ctl set timer 0 1 >/dev/null 2>&1
echo "first $?"
v=1
while [ "$v" != 0 ] && [ ! -e /run/kova-vm-attack-stop ] &&
  read -r v </sys/devices/virtual/bmi_spsc/spsc_bmi0/timer_control; do :; done
t=$(ms)
e=$(timeout 10 imu_ctl set timer 0 1 2>&1 >/dev/null)
echo "second $? after $(($(ms) - t)) ms, timer_control read $v: $e"'
refusal='refused: driver_loader is reloading the IMU driver; start it again once the reload is done'
refusals() { journal -u imu_daemon | grep -cF "$refusal"; }
# "new" when since the mark NAME the kernel log shows bmi_spsc unloaded and
# loaded again, driver_loader --last no failed step and the unit active;
# else what was seen.
new_driver() { # mark
  _k=$(modlog_since "$1" | grep -E '^bmi_spsc: (unloaded|loaded with)' | sed 's/ with.*//' | tr '\n' ' ')
  driver_loader --last >/dev/null 2>&1
  _rc=$?
  if [ "$_k" = "bmi_spsc: unloaded bmi_spsc: loaded " ] && [ $_rc = 0 ] &&
     [ "$(unit_state)" = "active exited success" ]; then
    echo new
  else
    echo "old? kernel: $_k; --last exit $_rc; $(unit_state)"
  fi
}
attack() { # N ATTACKER (flood or two_step): one loader restart under it
  rm -f "$attack_stop"
  _log=/run/kova-vm-attack.$2.$1
  _r=$(refusals)
  eval "_script=\$$2"
  as_nobody sh -c "$_script" >"$_log" 2>&1 &
  _pid=$!
  [ "$2" = flood ] || wait_for "grep -q '^first' $_log" 100
  mark "attack-$2-$1"
  systemctl restart kova_t_daemon
  touch "$attack_stop"
  wait "$_pid"
  serving
  configured
  _new=$(new_driver "attack-$2-$1")
  [ "$_new" = new ] || { kept=$((kept + 1)); seen="$seen $1: $_new;"; }
  wait_for '[ "$(refusals)" -gt "$_r" ]' 50 && noticed=$((noticed + 1))
}
t0=$(now_ms)
kept=0 noticed=0 seen=
r0=$(refusals)
n=1
while [ $n -le 5 ]; do attack $n flood; n=$((n + 1)); done
check_eq "uid 65534 starting both IMU timers in a loop, 5 loader restarts: bring-ups that kept the old driver" \
  0 "$kept$seen"
check_eq "... bring-ups with the daemon's refusal notice in its journal" 5 "$noticed"
row "... timer starts answered OK, ERR; of these refused as the reload's (the daemon's notices)" "-" \
  "$(cat /run/kova-vm-attack.flood.* | grep -cx 0) OK, $(cat /run/kova-vm-attack.flood.* | grep -cx 1) ERR;\
 $(($(refusals) - r0)) refused" -
kept=0 noticed=0 seen=
n=1
while [ $n -le 5 ]; do attack $n two_step; n=$((n + 1)); done
check_eq "uid 65534 starting timer 0 again once the loader's stop makes it read 0, 5 loader restarts: bring-ups that kept the old driver" \
  0 "$kept$seen"
check_eq "... first start OK, the second refused (ERR), the refusal notice in the journal" "5 OK, 5 ERR, 5 notices" \
  "$(cat /run/kova-vm-attack.two_step.* | grep -cx 'first 0') OK, \
$(cat /run/kova-vm-attack.two_step.* | grep -c '^second 1 after ') ERR, $noticed notices"
row "... the second start's reply, ms after timer_control read 0; what imu_ctl said" "-" \
  "$(sed -n 's/^second [0-9]* after \([0-9]*\) ms.*/\1/p' /run/kova-vm-attack.two_step.* | tr '\n' ' ');\
 $(sed -n 's/^second [0-9]* after [0-9]* ms, timer_control read 0: //p' /run/kova-vm-attack.two_step.* | sort -u)" -
check_eq "... after the 10 bring-ups: modules loaded, the loader's unit" "9 active exited success" \
  "$(loaded_count) $(unit_state)"
check_grep "... the notice in the daemon's journal" "imu_daemon: timer start on device 0 $refusal" \
  "^imu_daemon: timer start on device 0 $refusal\$" "$(journal -u imu_daemon | grep -F "$refusal" | tail -n 1)"
row "... time for the 10 bring-ups under attack" "-" "$(($(now_ms) - t0)) ms" -
ctl control 0 0 >/dev/null
ctl control 1 0 >/dev/null
rm -f /usr/local/sbin/rmmod /usr/local/sbin/insmod

# ---- the daemon never waits for a bring-up ----
# A preload hook that takes 20 s: a kill and a restart of the daemon during
# it are answered by a new daemon at once, while the bring-up is still in
# its hook.
hook_flag=/run/kova-vm-hook-running
printf '#!/bin/sh\ntouch %s\necho "preload: 20 s"\nsleep 20\nrm -f %s\n' "$hook_flag" "$hook_flag" \
  >/etc/systemd/system/kova_t_daemon.preload
chmod 755 /etc/systemd/system/kova_t_daemon.preload
rm -f "$hook_flag"
systemctl restart --no-block kova_t_daemon
wait_for '[ -e "$hook_flag" ]' 300
in_hook() {
  if [ -e "$hook_flag" ] && [ "$(prop kova_t_daemon ActiveState)" = activating ]; then echo in the hook; else echo hook over; fi
}
# COMMAND ends the daemon during the hook: a new one must answer while the
# hook still runs; the check and the time row get the two labels.
answers_during_hook() { # check-label time-label command...
  _check=$1 _time=$2
  shift 2
  _old=$(pid_of imu_daemon)
  _t0=$(now_ms)
  "$@"
  wait_for '[ "$(ctl control 0 0)" = OK/0 ]' 300
  _t1=$(now_ms)
  _where=$(in_hook)
  check_eq "$_check" "new pid; in the hook" "$([ "$(pid_of imu_daemon)" != "$_old" ] && echo new pid); $_where"
  row "$_time" "-" "$((_t1 - _t0)) ms" -
}
answers_during_hook \
  "systemctl kill -s KILL imu_daemon during a 20 s preload hook: a new daemon answers, the hook still running" \
  "... from the kill to the first OK of imu_ctl set control 0 0 (goal: within 5 s)" \
  systemctl kill -s KILL imu_daemon
answers_during_hook "systemctl restart imu_daemon during the hook: a new daemon answers, the hook still running" \
  "... from the restart to the first OK (goal: within 5 s)" systemctl restart imu_daemon
wait_for '[ "$(prop kova_t_daemon ActiveState)" = active ] && loader_idle' 600
configured
check_eq "... the bring-up then ends whole: the unit, its run, every IMU" \
  "active exited success; none failed; 2 1 200 200" \
  "$(unit_state); $(last_summary | sed 's/^.*, //'); $(all_startup)"
rm -f /etc/systemd/system/kova_t_daemon.preload

# ---- the hardening in effect ----
exposure=$(systemd-analyze security --no-pager imu_daemon.service 2>&1 |
  sed -n 's/.*Overall exposure level for imu_daemon.service: \([0-9.]*\).*/\1/p')
if [ -n "$exposure" ] && awk -v e="$exposure" 'BEGIN { exit !(e <= 1.1) }'; then ok=yes; else ok=NO; fi
row "imu_daemon.service exposure (systemd-analyze security)" "at most 1.1 (0.6 as shipped)" "$exposure" $ok
timeout_start=$(prop kova_t_daemon TimeoutStartUSec)
if [ "$timeout_start" != infinity ] && [ -n "$timeout_start" ]; then ok=yes; else ok=NO; fi
row "kova_t_daemon.service start timeout as shipped" "bounded" "$timeout_start" $ok

# ---- a preload hook that never returns: the start times out ----
printf '#!/bin/sh\necho "preload: waiting forever"\nwhile :; do sleep 1; done\n' >/etc/systemd/system/kova_t_daemon.preload
chmod 755 /etc/systemd/system/kova_t_daemon.preload
mkdir -p /run/systemd/system/kova_t_daemon.service.d
printf '[Service]\nTimeoutStartSec=20s\n' >/run/systemd/system/kova_t_daemon.service.d/kova-vm-timeout.conf
systemctl daemon-reload
mark hook
timeout 120 systemctl restart kova_t_daemon
rc=$?
check_eq "hanging preload hook: systemctl restart fails, Result" "1 timeout failed" \
  "$rc $(prop kova_t_daemon Result) $(prop kova_t_daemon ActiveState)"
check_grep "the journal shows the start timeout" "kova_t_daemon.service: start operation timed out" \
  'kova_t_daemon.service: start operation timed out' "$(journal -u kova_t_daemon | grep 'timed out')"
# The hook's process is named after its file: kova_t_daemon.preload, cut to 15.
check_eq "the hook was ended with the unit" 0 "$(cat /proc/[0-9]*/comm 2>/dev/null | grep -cx kova_t_daemon.p)"
check_grep "driver_loader --last after the timeout: the stop ended the hook" \
  "Summary: stopped by SIGTERM, no module was out; ended step 1 (preload hook); ..." \
  '^Summary: stopped by SIGTERM, no module was out; ended step 1 \(preload hook\); ' \
  "$(driver_loader --last 2>&1 | tail -n 1)"
row "imu_daemon.service after the failed loader start" "-" \
  "$(prop imu_daemon ActiveState) $(prop imu_daemon SubState)" -

echo END >>"$RESULTS"
journal >"$out/journal"
journalctl -k -b -o short-monotonic --no-pager >"$out/kernel"
sync
systemctl poweroff --no-block
