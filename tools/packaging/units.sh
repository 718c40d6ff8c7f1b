#!/bin/bash
# Job: the systemd units as installed from the amd64 build: systemd-analyze
# verify, the settings the other units and the site rely on, and the
# sandboxing ratings (the daemon's at most its goal). The tree is installed
# in build/pkg-amd64/verify-root. One step of tools/check-packaging.sh.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== packages: systemd-analyze verify on an installed tree"
# The units are checked where they are installed, with their programs and man
# pages in place: --root makes systemd-analyze look for ExecStart= programs in
# the tree, MANPATH makes man find the Documentation= pages. The tree gets a
# copy of the system's own units for the targets and services named in
# After= and WantedBy=.
vroot=$amd64_dir/verify-root
rm -rf "$vroot"
DESTDIR=$vroot cmake --install "$amd64_dir" >/dev/null
mkdir -p "$vroot/usr/lib/systemd"
cp -a /usr/lib/systemd/system "$vroot/usr/lib/systemd/"
verify_log=$work/verify.log
MANPATH=$vroot/usr/share/man systemd-analyze verify --root="$vroot" \
  /etc/systemd/system/kova_t_daemon.service /usr/lib/systemd/system/imu_daemon.service \
  /usr/lib/systemd/system/imu_daemon.socket >"$verify_log" 2>&1 ||
  { cat "$verify_log"; fail "systemd-analyze verify failed"; }
# Unknown keys and the like are only warnings for systemd-analyze: none is allowed.
[ ! -s "$verify_log" ] || { cat "$verify_log"; fail "systemd-analyze verify complained"; }
echo "  kova_t_daemon.service, imu_daemon.service, imu_daemon.socket: OK"

echo "== packages: what the other units and the site rely on"
# The last value each unit gives a key, its drop-ins read after it, as systemd
# reads them (no unit here resets a key with an empty value).
setting() { # unit key
  local files=()
  [ -e "$vroot/etc/systemd/system/$1" ] && files+=("$vroot/etc/systemd/system/$1")
  [ -e "$vroot/usr/lib/systemd/system/$1" ] && files+=("$vroot/usr/lib/systemd/system/$1")
  files+=("$vroot"/usr/lib/systemd/system/"$1".d/*.conf)
  cat "${files[@]}" 2>/dev/null | sed -n "s/^$2=//p" | tail -n 1
}
expect_setting() { # unit key expected-value
  [ "$(setting "$1" "$2")" = "$3" ] || fail "$1: $2 is '$(setting "$1" "$2")', expected '$3'"
}
# A oneshot unit waits for ever without a start timeout, and so would the boot.
expect_setting kova_t_daemon.service Type oneshot
case $(setting kova_t_daemon.service TimeoutStartSec) in
  ""|infinity|0) fail "kova_t_daemon.service has no start timeout" ;;
esac
# The daemon configures reloaded devices itself: it waits for no bring-up,
# and no loader stop or restart takes it down.
expect_setting imu_daemon.service After imu_daemon.socket
[ -z "$(setting kova_t_daemon.service Before)" ] || fail "kova_t_daemon.service orders units after it"
# The loader's start also starts a daemon that is not running; a burst of
# loader restarts never ends in a failed unit.
expect_setting kova_t_daemon.service Wants imu_daemon.service
expect_setting kova_t_daemon.service StartLimitIntervalSec 0
# A stop reaches the loader alone, which puts back the modules it removed.
expect_setting kova_t_daemon.service KillMode mixed
# PartOf= names its socket unit alone: the daemon goes down with its socket.
expect_setting imu_daemon.service PartOf imu_daemon.socket
expect_setting imu_daemon.service LimitNOFILE 16384
# The socket outlives the daemon's restarts; it is the path, mode and
# backlog the daemon uses when it binds the socket itself.
expect_setting imu_daemon.service Wants imu_daemon.socket
expect_setting imu_daemon.socket ListenStream /tmp/imu_daemon.sock
expect_setting imu_daemon.socket SocketMode 0666
expect_setting imu_daemon.socket Backlog 2147483647
expect_setting imu_daemon.socket RemoveOnStop no
# Ready only once it listens, with a start timeout; restarted after any end
# that systemctl stop did not ask for, without a start limit, so that it
# comes back by itself once a cause outside it is gone; its instance lock
# outlives the unit's stop.
expect_setting imu_daemon.service Type notify
case $(setting imu_daemon.service TimeoutStartSec) in
  ""|infinity|0) fail "imu_daemon.service has no start timeout" ;;
esac
expect_setting imu_daemon.service StartLimitIntervalSec 0
expect_setting imu_daemon.service Restart always
expect_setting imu_daemon.service RuntimeDirectoryPreserve yes
expect_setting imu_daemon.service TasksMax 16384
[ -n "$(setting imu_daemon.service LogRateLimitBurst)" ] && [ -n "$(setting imu_daemon.service LogRateLimitIntervalSec)" ] ||
  fail "imu_daemon.service lets any user flood the journal"
# Clients find the socket in the system's /tmp; the IMU attributes must stay
# writable when bmi_spsc's directory is removed and made again.
[ "$(setting imu_daemon.service PrivateTmp)" != yes ] || fail "imu_daemon.service has a private /tmp"
expect_setting imu_daemon.service ReadWritePaths "/tmp /sys/devices/virtual"
# The daemon's own account, with no capability; the socket unit frees its
# path of a directory before it binds it.
account=$(sed -n 's/^u \([^ ]*\) .*/\1/p' "$vroot/usr/lib/sysusers.d/kova-t-drivers.conf")
[ -n "$account" ] || fail "no account in /usr/lib/sysusers.d/kova-t-drivers.conf"
expect_setting imu_daemon.service User "$account"
expect_setting imu_daemon.service Group "$account"
# The udev rule gives the IMU attributes to that group, and the reload mark
# is readable by it.
grep -q "RUN+=\"/bin/chgrp $account " "$vroot/usr/lib/udev/rules.d/60-kova-t-imu.rules" ||
  fail "60-kova-t-imu.rules does not give the IMU attributes to $account"
grep -q "^f /run/kova-t-imu-reload.lock 0640 root $account -\$" "$vroot/usr/lib/tmpfiles.d/kova-t-drivers.conf" ||
  fail "kova-t-drivers.conf does not make the IMU reload mark readable by $account alone"
expect_setting imu_daemon.service CapabilityBoundingSet ""
expect_setting imu_daemon.socket ExecStartPre "/usr/bin/imu_daemon --free-socket-path"
echo "  start timeout $(setting kova_t_daemon.service TimeoutStartSec); imu_daemon.service restarted always, on its socket," \
  "journal limit $(setting imu_daemon.service LogRateLimitBurst) lines per $(setting imu_daemon.service LogRateLimitIntervalSec)"

echo "== packages: sandboxing (systemd-analyze security, installed tree with the drop-in)"
# The loader stays open on purpose (its unit's drop-in says why, setting by
# setting); the daemon's exposure must not rise above its goal.
daemon_goal=2.5
exposure() { # unit: its overall exposure level
  systemd-analyze security --offline=true --root="$vroot" "$1" 2>&1 |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p'
}
kova_exposure=$(exposure kova_t_daemon.service)
imu_exposure=$(exposure imu_daemon.service)
[ -n "$kova_exposure" ] && [ -n "$imu_exposure" ] || fail "systemd-analyze security gave no rating"
echo "  kova_t_daemon.service: exposure $kova_exposure"
echo "  imu_daemon.service: exposure $imu_exposure (goal: at most $daemon_goal)"
awk -v e="$imu_exposure" -v g="$daemon_goal" 'BEGIN {exit !(e <= g)}' ||
  fail "imu_daemon.service's exposure $imu_exposure is above $daemon_goal"
