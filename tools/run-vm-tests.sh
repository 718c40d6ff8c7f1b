#!/bin/bash
# Tests on a real Linux: Debian's cloud kernel under qemu (software
# emulation, no KVM needed), stand-in driver modules of our own built against
# its headers, and the amd64 package's binaries and units. Needs root.
#
#   stage 1  an initramfs with kmod's tools: driver_loader and imu_daemon
#            against the kernel's module loader and sysfs (tests/vm/stage1)
#   stage 2  a Debian root file system (mmdebstrap, cached in
#            /var/cache/kova-vm) with the package installed: systemd boots
#            the units, a test unit checks them (tests/vm/stage2)
#
#   tools/run-vm-tests.sh            # both stages
#   tools/run-vm-tests.sh 1          # stage 1 only
#
# Prints one table per stage (check, expected, seen, pass) and exits non-zero
# when a check fails or a guest does not finish in time. Uses the package in
# build/pkg-amd64 (made by tools/check-packaging.sh, which runs first when the
# package is missing or older than the sources); KOVA_VM_DEB names another.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/ensure-deps.sh" build \
  qemu-system-x86_64:qemu-system-x86 \
  /usr/share/doc/linux-image-cloud-amd64:linux-image-cloud-amd64 \
  /usr/share/doc/linux-headers-cloud-amd64:linux-headers-cloud-amd64 \
  kmod:kmod mmdebstrap:mmdebstrap /bin/busybox:busybox-static socat:socat \
  cpio:cpio debugfs:e2fsprogs make:make
stages=${1:-12}
start=$SECONDS
build=$(realpath -m "${KOVA_VM_BUILD:-$root/build/vm}")
cache=${KOVA_VM_CACHE:-/var/cache/kova-vm}
mkdir -p "$build" "$cache"

fail() {
  echo "run-vm-tests: $*" >&2
  exit 1
}

# The kernel the cloud meta-package currently points at.
release=$(dpkg-query -W -f='${Depends}' linux-image-cloud-amd64 | grep -o 'linux-image-[^ ,]*' | head -n 1)
release=${release#linux-image-}
kernel=/boot/vmlinuz-$release
[ -r "$kernel" ] || fail "no $kernel"

# ---- the package ----
deb=${KOVA_VM_DEB:-}
if [ -z "$deb" ]; then
  deb=$(ls -t "$root"/build/pkg-amd64/kova-t-drivers_*_amd64.deb 2>/dev/null | head -n 1 || true)
  if [ -z "$deb" ] || [ -n "$(cd "$root" && find CMakeLists.txt cmake common driver_loader imu_daemon \
      imu_ctl packaging README.md -newer "$deb" -type f -print -quit)" ]; then
    echo "== vm: the package is missing or older than the sources: tools/check-packaging.sh"
    "$root/tools/check-packaging.sh"
    deb=$(ls -t "$root"/build/pkg-amd64/kova-t-drivers_*_amd64.deb | head -n 1)
  fi
fi
echo "== vm: kernel $release, package $(basename "$deb")"
pkg=$build/pkg
rm -rf "$pkg"
dpkg-deb -x "$deb" "$pkg"

# ---- stand-in modules ----
echo "== vm: stand-in modules against linux-headers-$release"
"$root/tests/vm/modules/build.sh" "$build/modules" "$release"

# Runs one guest with a hard limit. qemu's own console goes to LOG, the
# guest's check lines (second serial port) to RESULTS.
run_qemu() { # limit-seconds log results qemu-args...
  local limit=$1 log=$2 results=$3
  shift 3
  : >"$log"
  : >"$results"
  timeout --kill-after=10 "$limit" qemu-system-x86_64 -machine q35 -accel tcg -m 1G \
    -nodefaults -display none -no-reboot -monitor none \
    -serial "file:$log" -serial "file:$results" "$@" || true
}

# Prints the check lines as a table; fails on a failed check or when the
# guest did not reach the end of its checks.
report() { # stage-name results log
  local name=$1 results=$2 log=$3 failed
  echo
  echo "$name"
  tr -d '\r' <"$results" >"$results.txt"
  results=$results.txt
  { printf 'check\texpected\tseen\tpass\n'; grep -a '^ROW' "$results" | cut -f2-; } |
    awk -F'\t' '{ printf "| %s | %s | %s | %s |\n", $1, $2, $3, $4 }'
  failed=$(grep -a '^ROW' "$results" | awk -F'\t' '$5 != "yes" && $5 != "-"' | wc -l)
  if ! grep -aq '^END' "$results"; then
    echo "$name: the guest did not finish its checks; the console's last lines:" >&2
    tail -n 40 "$log" >&2
    return 1
  fi
  if [ "$failed" != 0 ]; then
    echo "$name: $failed check(s) failed" >&2
    return 1
  fi
  echo "$name: $(grep -ac '^ROW' "$results") checks passed"
}

status=0

# ---- stage 1: the kernel ----
if [[ $stages == *1* ]]; then
  s1=$build/stage1
  mkdir -p "$s1"
  "$root/tests/vm/stage1/make-initramfs.sh" "$s1/initramfs.img" "$pkg" "$build/modules/tree"
  echo "== vm stage 1: booting the initramfs"
  t=$SECONDS
  run_qemu 420 "$s1/console.log" "$s1/results" -smp 2 -kernel "$kernel" -initrd "$s1/initramfs.img" \
    -append "console=ttyS0 quiet printk.devkmsg=on panic=-1"
  echo "== vm stage 1: guest ran $((SECONDS - t)) s"
  report "stage 1: driver_loader and imu_daemon on Debian's kernel $release" \
    "$s1/results" "$s1/console.log" || status=1
fi

# ---- stage 2: the service manager ----
if [[ $stages == *2* ]]; then
  s2=$build/stage2
  mkdir -p "$s2"
  rm -f "$s2/results" "$s2/journal" "$s2/kernel"
  echo "== vm stage 2: the disk image"
  "$root/tests/vm/stage2/make-image.sh" "$s2/root.img" "$deb" "$build/modules/tree" "$cache"
  echo "== vm stage 2: booting Debian with the package's units"
  t=$SECONDS
  run_qemu 900 "$s2/console.log" "$s2/serial1" -smp 2 -kernel "$kernel" -initrd "/boot/initrd.img-$release" \
    -drive "file=$s2/root.img,format=raw,if=virtio" \
    -append "root=/dev/vda rw console=ttyS0 printk.devkmsg=on panic=-1 fsck.mode=skip"
  echo "== vm stage 2: guest ran $((SECONDS - t)) s"
  for f in results journal kernel; do
    debugfs -R "cat /var/lib/kova-vm/$f" "$s2/root.img" >"$s2/$f" 2>/dev/null || true
  done
  report "stage 2: the units booted by systemd (journal: $s2/journal)" \
    "$s2/results" "$s2/console.log" || status=1
fi

echo "== vm: $((SECONDS - start)) s in all"
exit $status
