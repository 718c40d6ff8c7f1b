#!/bin/bash
# Job: the amd64 package's maintainer scripts, each with the arguments dpkg
# gives it, with and without a running systemd, and the calls of theirs
# that reach systemd. One step of tools/check-packaging.sh.
#
# Each script runs in a private mount namespace over an empty /run, with and
# without /run/systemd/system, and with fake systemctl, deb-systemd-invoke,
# deb-systemd-helper and dpkg-maintscript-helper that record their calls
# (the helper's queries answer "no"), and systemd-tmpfiles, systemd-sysusers
# and udevadm. Compared are the calls that reach a
# running systemd; what the helpers do is checked in a throwaway root by
# tools/packaging/round-trip.sh.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
deb=$(deb_in "$amd64_dir")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== packages: maintainer scripts"
dpkg-deb -e "$deb" "$work/DEBIAN"
mkdir -p "$work/bin"
for tool in systemctl deb-systemd-invoke deb-systemd-helper dpkg-maintscript-helper systemd-tmpfiles systemd-sysusers udevadm; do
  printf '#!/bin/sh\necho "%s $*" >>"$FAKE_LOG"\ncase "$1" in debian-installed|was-enabled|--quiet) exit 1 ;; esac\n' \
    "$tool" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
expect_calls() { # systemd-running(yes/no) script arguments expected-calls [DPKG_ROOT]
  FAKE_LOG=$work/calls PATH="$work/bin:$PATH" DPKG_ROOT=${5:-} unshare -m sh -c '
    mount -t tmpfs none /run && if [ "$1" = yes ]; then mkdir -p /run/systemd/system; fi
    : >"$FAKE_LOG"; sh "$2" $3' sh "$1" "$work/DEBIAN/$2" "$3" ||
    fail "$2 $3 failed (systemd running: $1)"
  local seen
  seen=$(grep -E '^(systemctl|deb-systemd-invoke) ' "$work/calls" || true)
  [ "$seen" = "$4" ] || fail "$2 $3 (systemd running: $1) called '$seen', expected '$4'"
}
reload="systemctl --system daemon-reload"
expect_calls yes postinst configure "$reload"
expect_calls yes postinst "configure 0.2.0" "$reload
deb-systemd-invoke try-restart imu_daemon.service"
expect_calls no postinst "configure 0.2.0" ""
expect_calls yes postinst "configure 0.2.0" "" /tmp/kova-root  # dpkg --root: leave the host alone
expect_calls yes prerm remove "deb-systemd-invoke stop imu_daemon.socket imu_daemon.service kova_t_daemon.service"
expect_calls yes prerm "upgrade 0.2.0-2" ""
expect_calls no prerm remove ""
expect_calls yes postrm remove "$reload"
expect_calls yes postrm purge "$reload"
expect_calls yes postrm "upgrade 0.2.0-2" ""
expect_calls no postrm purge ""
expect_calls yes preinst "upgrade 0.2.0" ""
