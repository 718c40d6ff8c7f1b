#!/bin/bash
# Job: the amd64 package's life in a throwaway root: installed, enabled by
# the site, reinstalled over itself, removed, installed again, purged and
# installed after the purge, and upgraded from the 0.2.0 layout and from a
# package without imu_daemon.socket, with the units' states, the site's
# options and the enable links checked after each step. One step of
# tools/check-packaging.sh.
#
# dpkg --root with the maintainer scripts run outside a chroot (DPKG_ROOT set,
# which deb-systemd-helper and dpkg-maintscript-helper honour), systemctl
# --root for what the site does. Dependencies are not installed there.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
amd64_deb=$(deb_in "$amd64_dir")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== packages: install, enable, remove, purge, reinstall and upgrade in a throwaway root"
troot=$work/root
new_root() {
  rm -rf "$troot"
  mkdir -p "$troot"/var/lib/dpkg/{info,updates,triggers} "$troot"/etc/systemd/system "$troot"/usr/lib/systemd/system
  : >"$troot/var/lib/dpkg/status"
  : >"$troot/var/lib/dpkg/available"
}
rdpkg() {
  dpkg --root="$troot" --force-script-chrootless --force-depends --force-unsafe-io \
    --log=/dev/null "$@" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg $* failed"; }
}
state() { # unit: its state as systemctl sees it in the root
  local seen
  seen=$(systemctl --root="$troot" is-enabled "$1" 2>/dev/null || true)
  echo "${seen:-absent}"
}
expect_state() { # step expected-kova expected-imu-service expected-imu-socket
  local kova imu socket
  kova=$(state kova_t_daemon.service)
  imu=$(state imu_daemon.service)
  socket=$(state imu_daemon.socket)
  [ "$kova $imu $socket" = "$2 $3 $4" ] ||
    fail "$1: kova_t_daemon.service is '$kova', imu_daemon.service '$imu', imu_daemon.socket '$socket'; expected '$2', '$3' and '$4'"
  echo "  $1: kova_t_daemon.service $kova, imu_daemon.service $imu, imu_daemon.socket $socket"
}
# Every enable link resolves, unless its unit is masked (removed, not purged).
links_resolve() { # step
  local link unit
  for link in "$troot"/etc/systemd/system/*.wants/*; do
    [ -L "$link" ] || continue
    unit=$(basename "$link")
    [ -e "$troot$(readlink "$link")" ] || [ "$(state "$unit")" = masked ] ||
      fail "$1: $link points at $(readlink "$link"), which is gone"
  done
}
ours_left() { # everything of the package's units left in the root
  { find "$troot/etc/systemd" "$troot/usr/lib/systemd" "$troot/var/lib/systemd" \
    \( -name 'kova_t_daemon*' -o -name 'imu_daemon*' \) 2>/dev/null || true; } | sed "s#^$troot##" | sort
}

new_root
rdpkg -i "$amd64_deb"
expect_state "installed" disabled disabled disabled
systemctl --root="$troot" enable kova_t_daemon.service imu_daemon.service >/dev/null 2>&1
expect_state "enabled by the site" enabled enabled enabled
sed -i 's/^sync_mode=.*/sync_mode=2/' "$troot/etc/systemd/system/kova_t_daemon.service"
rdpkg -i "$amd64_deb"
expect_state "reinstalled over itself" enabled enabled enabled
rdpkg -r kova-t-drivers
[ ! -e "$troot/usr/bin/driver_loader" ] || fail "remove left /usr/bin/driver_loader"
grep -qx 'sync_mode=2' "$troot/etc/systemd/system/kova_t_daemon.service" || fail "remove lost the site's unit file"
grep -q '^ConditionFileIsExecutable=/usr/bin/driver_loader$' "$troot/etc/systemd/system/kova_t_daemon.service" ||
  fail "the loader's unit would fail at every boot once removed"
expect_state "removed" enabled masked masked
links_resolve "removed"
rdpkg -i "$amd64_deb"
expect_state "installed again after removal" enabled enabled enabled
grep -qx 'sync_mode=2' "$troot/etc/systemd/system/kova_t_daemon.service" || fail "reinstall lost the site's options"
links_resolve "installed again"
rdpkg -P kova-t-drivers
left=$(ours_left)
[ -z "$left" ] || fail "purge left: $left"
dangling=$(find "$troot/etc" -xtype l 2>/dev/null || true)
[ -z "$dangling" ] || fail "purge left dangling links: $dangling"
expect_state "purged" absent absent absent
rdpkg -i "$amd64_deb"
expect_state "installed after purge" disabled disabled disabled

# From the 0.2.0 layout, where both units were conffiles in /etc/systemd/system
# and the scripts only reloaded systemd: the site's options stay, the old
# imu_daemon.service goes (it would hide the new one), both stay enabled, and
# the daemon's socket, which 0.2.0 did not have, is enabled with it.
new_root
old=$work/old-0.2.0
mkdir -p "$old/DEBIAN" "$old/etc/systemd/system"
dpkg-deb -x "$amd64_deb" "$work/amd64"
cp "$work/amd64/etc/systemd/system/kova_t_daemon.service" "$work/amd64/usr/lib/systemd/system/imu_daemon.service" \
  "$old/etc/systemd/system/"
printf '%s\n' /etc/systemd/system/kova_t_daemon.service /etc/systemd/system/imu_daemon.service >"$old/DEBIAN/conffiles"
printf 'Package: kova-t-drivers\nVersion: 0.2.0\nArchitecture: amd64\nMaintainer: test <test@example.com>\nDescription: the 0.2.0 unit layout\n' \
  >"$old/DEBIAN/control"
dpkg-deb --root-owner-group -b "$old" "$work/old.deb" >/dev/null
rdpkg -i "$work/old.deb"
systemctl --root="$troot" enable kova_t_daemon.service imu_daemon.service >/dev/null 2>&1
sed -i 's/^sync_mode=.*/sync_mode=1/' "$troot/etc/systemd/system/kova_t_daemon.service"
# The site changed the conffile: dpkg would ask; keep the site's (N, the default).
rdpkg --force-confold -i "$amd64_deb"
[ ! -e "$troot/etc/systemd/system/imu_daemon.service" ] || fail "upgrade left the old imu_daemon.service in /etc"
grep -qx 'sync_mode=1' "$troot/etc/systemd/system/kova_t_daemon.service" || fail "upgrade lost the site's options"
expect_state "upgraded from 0.2.0" enabled enabled enabled
links_resolve "upgraded from 0.2.0"
rdpkg -P kova-t-drivers
left=$(ours_left)
[ -z "$left" ] || fail "purge after the upgrade left: $left"

# From a package that had the daemon's unit but not its socket, with the
# helper's state: a site that had enabled the daemon gets the socket enabled
# with it, and its links resolve.
new_root
prev=$work/prev
dpkg-deb -R "$amd64_deb" "$prev"
rm "$prev/usr/lib/systemd/system/imu_daemon.socket"
sed -i '/^Also=imu_daemon.socket$/d' "$prev/usr/lib/systemd/system/imu_daemon.service"
(cd "$prev" && find usr etc -type f -exec md5sum {} + >DEBIAN/md5sums)
dpkg-deb --root-owner-group -b "$prev" "$work/prev.deb" >/dev/null
rdpkg -i "$work/prev.deb"
systemctl --root="$troot" enable kova_t_daemon.service imu_daemon.service >/dev/null 2>&1
expect_state "enabled without a socket unit" enabled enabled absent
rdpkg -i "$amd64_deb"
expect_state "upgraded to the socket unit" enabled enabled enabled
links_resolve "upgraded to the socket unit"
rdpkg -P kova-t-drivers
left=$(ours_left)
[ -z "$left" ] || fail "purge after the upgrade to the socket unit left: $left"
