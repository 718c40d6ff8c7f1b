#!/bin/bash
# Job: what the two packages hold. For each: its control fields, the files
# the site needs (programs, units, drop-in, man pages, the README and every
# document it links to), programs built for its machine, the loader's unit
# as the one conffile, and lintian without errors. Then the arm64 package
# against the amd64 one: the same Depends, the same C and C++ library
# versions needed. One step of tools/check-packaging.sh.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
amd64_deb=$(deb_in "$amd64_dir")
arm64_deb=$(deb_in "$arm64_dir")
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
      /usr/lib/systemd/system/imu_daemon.socket \
      /usr/lib/systemd/system/kova_t_daemon.service.d/10-kova-t-drivers.conf \
      /usr/lib/tmpfiles.d/kova-t-drivers.conf /usr/lib/sysusers.d/kova-t-drivers.conf \
      /usr/lib/udev/rules.d/60-kova-t-imu.rules \
      /usr/share/man/man8/driver_loader.8.gz /usr/share/man/man8/imu_daemon.8.gz \
      /usr/share/man/man1/imu_ctl.1.gz /usr/share/doc/kova-t-drivers/README.md \
      /usr/share/bash-completion/completions/driver_loader \
      /usr/share/bash-completion/completions/imu_daemon \
      /usr/share/bash-completion/completions/imu_ctl \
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

# The programs' version is the package's, less its revision: one source.
version=$(dpkg-deb -f "$amd64_deb" Version)
for program in driver_loader imu_daemon imu_ctl; do
  [ "$("$work/amd64/usr/bin/$program" --version)" = "$program v${version%-*}" ] ||
    fail "$program --version does not say v${version%-*}, the package's version"
done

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
