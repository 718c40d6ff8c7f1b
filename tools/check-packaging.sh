#!/bin/bash
# Builds the Debian package for amd64 (native) and for arm64 (cross-built with
# cmake/aarch64-linux-gnu.cmake), checks both with dpkg-deb and lintian, runs
# their maintainer scripts with and without systemd, verifies the systemd
# units against an installed tree, and runs the unit tests of the arm64 build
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
ctest --test-dir "$arm64_dir" -L unit --no-tests=error --output-on-failure -j2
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
      /etc/systemd/system/kova_t_daemon.service /etc/systemd/system/imu_daemon.service \
      /usr/share/man/man8/driver_loader.8.gz /usr/share/man/man8/imu_daemon.8.gz \
      /usr/share/man/man1/imu_ctl.1.gz /usr/share/doc/kova-t-drivers/README.md \
      /usr/share/doc/kova-t-drivers/copyright /usr/share/doc/kova-t-drivers/changelog.gz; do
    grep -qx "$path" "$work/$arch.files" || fail "$deb lacks $path"
  done

  dpkg-deb -R "$deb" "$tree"
  for path in "$tree"/usr/bin/*; do
    readelf -h "$path" | grep -q "Machine: *$machine" || fail "$path is not built for $machine"
  done
  sort "$tree/DEBIAN/conffiles" | diff - <(printf '%s\n' /etc/systemd/system/imu_daemon.service \
    /etc/systemd/system/kova_t_daemon.service) || fail "$deb: the units are not exactly its conffiles"

  lintian --fail-on error "$deb" || fail "lintian reports errors on $deb"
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
# without /run/systemd/system, and fake systemctl and deb-systemd-invoke that
# record their calls.
mkdir -p "$work/bin"
for tool in systemctl deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>"$FAKE_LOG"\n' "$tool" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
expect_calls() { # systemd-running(yes/no) script argument expected-calls
  FAKE_LOG=$work/calls PATH="$work/bin:$PATH" unshare -m sh -c '
    mount -t tmpfs none /run && if [ "$1" = yes ]; then mkdir -p /run/systemd/system; fi
    : >"$FAKE_LOG"; sh "$2" "$3"' sh "$1" "$work/amd64/DEBIAN/$2" "$3" ||
    fail "$2 $3 failed (systemd running: $1)"
  [ "$(cat "$work/calls")" = "$4" ] ||
    fail "$2 $3 (systemd running: $1) called '$(cat "$work/calls")', expected '$4'"
}
reload="systemctl --system daemon-reload"
expect_calls yes postinst configure "$reload"
expect_calls no postinst configure ""
expect_calls yes prerm remove "deb-systemd-invoke stop imu_daemon.service"
expect_calls yes prerm upgrade ""
expect_calls no prerm remove ""
expect_calls yes postrm remove "$reload"
expect_calls yes postrm purge "$reload"
expect_calls yes postrm upgrade ""
expect_calls no postrm purge ""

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
  /etc/systemd/system/kova_t_daemon.service /etc/systemd/system/imu_daemon.service >"$verify_log" 2>&1 ||
  { cat "$verify_log"; fail "systemd-analyze verify failed"; }
# Unknown keys and the like are only warnings for systemd-analyze: none is allowed.
[ ! -s "$verify_log" ] || { cat "$verify_log"; fail "systemd-analyze verify complained"; }
echo "  kova_t_daemon.service, imu_daemon.service: OK"

echo "== packages: all checks passed in $((SECONDS - start)) s"
