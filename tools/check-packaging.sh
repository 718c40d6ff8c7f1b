#!/bin/bash
# Builds the Debian package for amd64 (native) and for arm64 (cross-built with
# cmake/aarch64-linux-gnu.cmake), checks both with dpkg-deb and lintian, runs
# their maintainer scripts with and without systemd, installs, enables,
# removes, purges and reinstalls the package in a throwaway root (and upgrades
# the 0.2.0 layout there), verifies the systemd units against an installed
# tree and rates their sandboxing, and runs the unit tests of the arm64 build
# under qemu user emulation. Needs root (apt-get for missing tools, unshare).
#
#   tools/check-packaging.sh        # the packages end up in build/pkg-amd64 and build/pkg-arm64
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/ensure-deps.sh"
start=$SECONDS

fail() {
  echo "check-packaging: $*" >&2
  exit 1
}

# Debian's usual hardening, as dpkg-buildflags would give it.
hardening=(-DCMAKE_CXX_FLAGS="-fstack-protector-strong -D_FORTIFY_SOURCE=2"
           -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro,-z,now")
release=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr "${hardening[@]}")

package() { # build-dir: makes the .deb there, prints its path
  rm -f "$1"/kova-t-drivers_*.deb
  (cd "$1" && cpack -G DEB >/dev/null)
  ls "$1"/kova-t-drivers_*.deb
}

echo "== packages: amd64 build"
amd64_dir=$root/build/pkg-amd64
"$root/tools/build.sh" "$amd64_dir" "${release[@]}" -DKOVA_TESTS=OFF
amd64_deb=$(package "$amd64_dir")

echo "== packages: arm64 cross build, unit tests under qemu-aarch64"
arm64_dir=$root/build/pkg-arm64
"$root/tools/build.sh" "$arm64_dir" "${release[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake"
grep -q qemu-aarch64 "$arm64_dir"/tests/unit_tests*_tests.cmake ||
  fail "the arm64 tests would not run under qemu (CMAKE_CROSSCOMPILING_EMULATOR unset)"
# ctest's note about changing directory is noise; its status still counts (pipefail).
ctest --test-dir "$arm64_dir" -L unit --no-tests=error --output-on-failure -j2 2>&1 |
  grep -v '^Internal ctest changing into directory'
arm64_deb=$(package "$arm64_dir")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

check_deb() { # deb architecture elf-machine
  local deb=$1 arch=$2 machine=$3 tree=$work/$2
  echo "== packages: $(basename "$deb")"
  dpkg-deb -I "$deb" | sed -n 's/^ \(Package\|Version\|Architecture\|Depends\):/  &/p'
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb: Architecture is not $arch"

  dpkg-deb -c "$deb" | awk '{print $6}' | sed 's#^\./#/#' >"$work/$arch.files"
  local path
  for path in /usr/bin/driver_loader /usr/bin/imu_daemon /usr/bin/imu_ctl \
      /etc/systemd/system/kova_t_daemon.service /usr/lib/systemd/system/imu_daemon.service \
      /usr/lib/systemd/system/kova_t_daemon.service.d/10-kova-t-drivers.conf \
      /usr/share/man/man8/driver_loader.8.gz /usr/share/man/man8/imu_daemon.8.gz \
      /usr/share/man/man1/imu_ctl.1.gz /usr/share/doc/kova-t-drivers/README.md \
      /usr/share/doc/kova-t-drivers/copyright /usr/share/doc/kova-t-drivers/changelog.Debian.gz; do
    grep -qx "$path" "$work/$arch.files" || fail "$deb lacks $path"
  done
  # Every document the installed README links to is installed beside it.
  local link
  for link in $(grep -o '](doc/[^)]*)' "$root/README.md" | sed 's/^](//; s/)$//'); do
    grep -qx "/usr/share/doc/kova-t-drivers/$link" "$work/$arch.files" ||
      fail "$deb lacks /usr/share/doc/kova-t-drivers/$link, which its README links to"
  done

  dpkg-deb -R "$deb" "$tree"
  for path in "$tree"/usr/bin/*; do
    readelf -h "$path" | grep -q "Machine: *$machine" || fail "$path is not built for $machine"
  done
  # The site's unit file is the one conffile; everything else is replaced on upgrade.
  diff "$tree/DEBIAN/conffiles" <(echo /etc/systemd/system/kova_t_daemon.service) ||
    fail "$deb: its conffiles are not exactly the loader's unit file"

  # lintian unpacks into TMPDIR: its own directory, removed with $work. It
  # runs as root here on purpose (the checks before and after need it), so
  # its warning about that is noise.
  mkdir -p "$work/lintian-tmp"
  TMPDIR=$work/lintian-tmp lintian --allow-root --fail-on error "$deb" || fail "lintian reports errors on $deb"
  rm -rf "$work/lintian-tmp"
}
check_deb "$amd64_deb" amd64 "Advanced Micro Devices X86-64"
check_deb "$arm64_deb" arm64 AArch64

# The arm64 package cannot use dpkg-shlibdeps (see cmake/Packaging.cmake): its
# Depends must be what dpkg-shlibdeps finds for amd64, and both builds must
# need the same C and C++ library versions.
depends_set() { dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/^ *//' | sort; }
diff <(depends_set "$amd64_deb") <(depends_set "$arm64_deb") ||
  fail "the arm64 Depends differ from the amd64 ones; update cmake/Packaging.cmake"
newest_needs() { # objdump tree
  for binary in "$2"/usr/bin/*; do "$1" -T "$binary"; done |
    grep -oE '(GLIBC|GLIBCXX|CXXABI)_[0-9.]+' | sort -V | awk -F_ '{newest[$1] = $0} END {for (k in newest) print newest[k]}' | sort
}
diff <(newest_needs objdump "$work/amd64") <(newest_needs aarch64-linux-gnu-objdump "$work/arm64") ||
  fail "the arm64 binaries need other library versions than the amd64 ones; update cmake/Packaging.cmake"

echo "== packages: maintainer scripts"
# Each script runs in a private mount namespace over an empty /run, with and
# without /run/systemd/system, and with fake systemctl, deb-systemd-invoke,
# deb-systemd-helper and dpkg-maintscript-helper that record their calls
# (the helper's queries answer "no"). Compared are the calls that reach a
# running systemd; what the helpers do is checked in a throwaway root below.
mkdir -p "$work/bin"
for tool in systemctl deb-systemd-invoke deb-systemd-helper dpkg-maintscript-helper; do
  printf '#!/bin/sh\necho "%s $*" >>"$FAKE_LOG"\ncase "$1" in debian-installed|was-enabled|--quiet) exit 1 ;; esac\n' \
    "$tool" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
expect_calls() { # systemd-running(yes/no) script arguments expected-calls [DPKG_ROOT]
  FAKE_LOG=$work/calls PATH="$work/bin:$PATH" DPKG_ROOT=${5:-} unshare -m sh -c '
    mount -t tmpfs none /run && if [ "$1" = yes ]; then mkdir -p /run/systemd/system; fi
    : >"$FAKE_LOG"; sh "$2" $3' sh "$1" "$work/amd64/DEBIAN/$2" "$3" ||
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
expect_calls yes prerm remove "deb-systemd-invoke stop imu_daemon.service kova_t_daemon.service"
expect_calls yes prerm "upgrade 0.2.0-2" ""
expect_calls no prerm remove ""
expect_calls yes postrm remove "$reload"
expect_calls yes postrm purge "$reload"
expect_calls yes postrm "upgrade 0.2.0-2" ""
expect_calls no postrm purge ""
expect_calls yes preinst "upgrade 0.2.0" ""

echo "== packages: install, enable, remove, purge, reinstall and upgrade in a throwaway root"
# dpkg --root with the maintainer scripts run outside a chroot (DPKG_ROOT set,
# which deb-systemd-helper and dpkg-maintscript-helper honour), systemctl
# --root for what the site does. Dependencies are not installed there.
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
expect_state() { # step expected-kova expected-imu
  local kova imu
  kova=$(state kova_t_daemon.service)
  imu=$(state imu_daemon.service)
  [ "$kova $imu" = "$2 $3" ] || fail "$1: kova_t_daemon.service is '$kova', imu_daemon.service '$imu'; expected '$2' and '$3'"
  echo "  $1: kova_t_daemon.service $kova, imu_daemon.service $imu"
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
expect_state "installed" disabled disabled
systemctl --root="$troot" enable kova_t_daemon.service imu_daemon.service >/dev/null 2>&1
expect_state "enabled by the site" enabled enabled
sed -i 's/^sync_mode=.*/sync_mode=2/' "$troot/etc/systemd/system/kova_t_daemon.service"
rdpkg -i "$amd64_deb"
expect_state "reinstalled over itself" enabled enabled
rdpkg -r kova-t-drivers
[ ! -e "$troot/usr/bin/driver_loader" ] || fail "remove left /usr/bin/driver_loader"
grep -qx 'sync_mode=2' "$troot/etc/systemd/system/kova_t_daemon.service" || fail "remove lost the site's unit file"
grep -q '^ConditionFileIsExecutable=/usr/bin/driver_loader$' "$troot/etc/systemd/system/kova_t_daemon.service" ||
  fail "the loader's unit would fail at every boot once removed"
expect_state "removed" enabled masked
links_resolve "removed"
rdpkg -i "$amd64_deb"
expect_state "installed again after removal" enabled enabled
grep -qx 'sync_mode=2' "$troot/etc/systemd/system/kova_t_daemon.service" || fail "reinstall lost the site's options"
links_resolve "installed again"
rdpkg -P kova-t-drivers
left=$(ours_left)
[ -z "$left" ] || fail "purge left: $left"
dangling=$(find "$troot/etc" -xtype l 2>/dev/null || true)
[ -z "$dangling" ] || fail "purge left dangling links: $dangling"
expect_state "purged" absent absent
rdpkg -i "$amd64_deb"
expect_state "installed after purge" disabled disabled

# From the 0.2.0 layout, where both units were conffiles in /etc/systemd/system
# and the scripts only reloaded systemd: the site's options stay, the old
# imu_daemon.service goes (it would hide the new one), both stay enabled.
new_root
old=$work/old-0.2.0
mkdir -p "$old/DEBIAN" "$old/etc/systemd/system"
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
expect_state "upgraded from 0.2.0" enabled enabled
links_resolve "upgraded from 0.2.0"
rdpkg -P kova-t-drivers
left=$(ours_left)
[ -z "$left" ] || fail "purge after the upgrade left: $left"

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
  /etc/systemd/system/kova_t_daemon.service /usr/lib/systemd/system/imu_daemon.service >"$verify_log" 2>&1 ||
  { cat "$verify_log"; fail "systemd-analyze verify failed"; }
# Unknown keys and the like are only warnings for systemd-analyze: none is allowed.
[ ! -s "$verify_log" ] || { cat "$verify_log"; fail "systemd-analyze verify complained"; }
echo "  kova_t_daemon.service, imu_daemon.service: OK"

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
# The daemon follows the loader, which reloads the IMU driver under it.
expect_setting imu_daemon.service PartOf kova_t_daemon.service
expect_setting imu_daemon.service After kova_t_daemon.service
expect_setting imu_daemon.service LimitNOFILE 16384
# Ready only once it listens, with a start timeout; restarted without a start
# limit, so that it comes back by itself once a cause outside it is gone; its
# instance lock outlives the unit's stop.
expect_setting imu_daemon.service Type notify
case $(setting imu_daemon.service TimeoutStartSec) in
  ""|infinity|0) fail "imu_daemon.service has no start timeout" ;;
esac
expect_setting imu_daemon.service StartLimitIntervalSec 0
expect_setting imu_daemon.service Restart on-failure
expect_setting imu_daemon.service RuntimeDirectoryPreserve yes
expect_setting imu_daemon.service TasksMax 16384
[ -n "$(setting imu_daemon.service LogRateLimitBurst)" ] && [ -n "$(setting imu_daemon.service LogRateLimitIntervalSec)" ] ||
  fail "imu_daemon.service lets any user flood the journal"
# Clients find the socket in the system's /tmp; the IMU attributes must stay
# writable when bmi_spsc's directory is removed and made again.
[ "$(setting imu_daemon.service PrivateTmp)" != yes ] || fail "imu_daemon.service has a private /tmp"
expect_setting imu_daemon.service ReadWritePaths "/tmp /sys/devices/virtual"
echo "  start timeout $(setting kova_t_daemon.service TimeoutStartSec); imu_daemon.service part of the loader's unit," \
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

echo "== packages: all checks passed in $((SECONDS - start)) s"
