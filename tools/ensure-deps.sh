#!/bin/bash
# Installs, from Debian's packages, whatever this machine lacks for the given
# sets, and does nothing when everything is there.
#
#   tools/ensure-deps.sh [SET...] [COMMAND-OR-PATH:PACKAGE...]
#
# SET is one of: build (cmake, ninja, g++), demo (build, and unshare and
# libfuse3 for the simulated board), tests (build, the simulated board,
# clang, GoogleTest, libFuzzer, and python3, whose JSON parser reads the
# programs' --json output), packages (the arm64 cross build, qemu,
# dpkg-shlibdeps, lintian, systemd-analyze), vm (the tests on a real kernel:
# qemu for both architectures, mmdebstrap, the module builds) or all; no SET
# means all. A COMMAND:PACKAGE or /PATH:PACKAGE argument adds
# PACKAGE when the command is not on PATH or the path does not exist.
set -euo pipefail

missing=()
need() { # command-or-path package
  case "$1" in
    /*) [ -e "$1" ] || missing+=("$2") ;;
    *) command -v "$1" >/dev/null 2>&1 || missing+=("$2") ;;
  esac
}

set_build() {
  need cmake cmake
  need ninja ninja-build
  need g++ g++
}
# The simulated board: unshare, and libfuse3 for its IMU attributes.
set_board() {
  need unshare util-linux
  need pkg-config pkg-config
  need /usr/include/fuse3/fuse.h libfuse3-dev
  need fusermount3 fuse3
}
set_demo() {
  set_build
  set_board
}
set_tests() {
  set_build
  set_board
  need clang++ clang
  need /usr/src/googletest/CMakeLists.txt googletest
  need /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a libclang-rt-14-dev
  need python3 python3
}
# The arm64 cross build and its tests under emulation, CPack's
# dpkg-shlibdeps, lintian, and systemd-analyze (with man for Documentation=).
set_packages() {
  set_build
  need aarch64-linux-gnu-g++ g++-aarch64-linux-gnu
  need qemu-aarch64-static qemu-user-static
  need dpkg-shlibdeps dpkg-dev
  need lintian lintian
  need systemd-analyze systemd
  need deb-systemd-helper init-system-helpers
  need man man-db
}
# The tests on a real kernel (tools/run-vm-tests.sh): qemu for amd64 and
# arm64; mmdebstrap with qemu-user and arch-test for the arm64 root file
# system; the stand-in modules' builds (the headers' Makefile asks for
# gcc-12, aarch64-linux-gnu-gcc-12 for arm64; linux-kbuild's programs load
# libelf and libssl); kmod, busybox, socat, cpio, readelf for the initramfs;
# e2fsprogs for the disk image. The kernels themselves are downloaded and
# unpacked, never installed.
set_vm() {
  local multiarch
  multiarch=$(uname -m)-linux-gnu
  need qemu-system-x86_64 qemu-system-x86
  need qemu-system-aarch64 qemu-system-arm
  need qemu-aarch64-static qemu-user-static
  need arch-test arch-test
  need mmdebstrap mmdebstrap
  need make make
  need gcc-12 gcc-12
  need aarch64-linux-gnu-gcc-12 gcc-12-aarch64-linux-gnu
  need "/usr/lib/$multiarch/libelf.so.1" libelf1
  need "/usr/lib/$multiarch/libssl.so.3" libssl3
  need kmod kmod
  need /bin/busybox busybox-static
  need socat socat
  need cpio cpio
  need readelf binutils
  need mkfs.ext4 e2fsprogs
  need debugfs e2fsprogs
}
set_all() {
  set_demo
  set_tests
  set_packages
  set_vm
}

sets=() extras=()
for arg in "$@"; do
  case "$arg" in
    *:*) extras+=("$arg") ;;
    build|demo|tests|packages|vm|all) sets+=("$arg") ;;
    *) echo "ensure-deps: unknown set '$arg' (build, demo, tests, packages, vm, all)" >&2; exit 2 ;;
  esac
done
[ ${#sets[@]} -gt 0 ] || sets=(all)
for s in "${sets[@]}"; do "set_$s"; done
for extra in "${extras[@]+"${extras[@]}"}"; do need "${extra%%:*}" "${extra#*:}"; done

# Each package once, in the order first asked for.
if [ ${#missing[@]} -gt 0 ]; then
  mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')
fi

if [ ${#missing[@]} -eq 0 ]; then
  echo "ensure-deps: every package for ${sets[*]} is installed"
  exit 0
fi
if [ "$(id -u)" != 0 ]; then
  echo "ensure-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "ensure-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Another apt or dpkg (unattended upgrades, on a fresh machine) may hold the
# package manager's lock: wait for it instead of failing at once. apt says
# every few seconds who holds it.
lock_wait=${KOVA_APT_LOCK_TIMEOUT:-900}
echo "ensure-deps: if another apt or dpkg holds the package lock (/var/lib/dpkg/lock-frontend; unattended upgrades do on a fresh machine), waiting up to ${lock_wait} s for it to finish"
# The seconds spent here are added to the file KOVA_INSTALL_LOG names, when
# set: run-tests.sh shows them in a row of their own.
started=$SECONDS
record_time() { [ -z "${KOVA_INSTALL_LOG:-}" ] || echo $((SECONDS - started)) >> "$KOVA_INSTALL_LOG"; }
trap record_time EXIT
# apt's own lines show the progress: what is fetched, unpacked and set up.
# Its last error line is repeated at the end, for the callers' summaries.
apt_log=$(mktemp)
run_apt() {
  if ! apt-get -q -o DPkg::Lock::Timeout="$lock_wait" "$@" 2>&1 | tee -a "$apt_log"; then
    reason=$(grep '^E: ' "$apt_log" | tail -n 1 || true)
    rm -f "$apt_log"
    echo "ensure-deps: installing ${missing[*]} failed: ${reason:-apt-get $1 failed}" >&2
    exit 1
  fi
}
run_apt update
run_apt install -y --no-install-recommends "${missing[@]}"
rm -f "$apt_log"
