#!/bin/bash
# Tests on a real Linux: Debian's cloud kernel under qemu (software
# emulation, no KVM needed), stand-in driver modules of our own built against
# its headers, and the shipped package's binaries and units, for amd64 and
# for arm64 (qemu's virt machine with a Cortex-A57). Needs root.
#
#   stage 1  an initramfs with kmod's tools: driver_loader and imu_daemon
#            against the kernel's module loader and sysfs (tests/vm/stage1)
#   stage 2  a Debian root file system of the architecture (mmdebstrap) with
#            the package installed: systemd boots the units, a test unit
#            checks them (tests/vm/stage2)
#
#   tools/run-vm-tests.sh                      # both architectures, both stages
#   tools/run-vm-tests.sh --arch arm64 1       # arm64, stage 1 only
#
# Prints one table per architecture and stage (check, expected, seen, pass)
# and exits non-zero when a check fails or a guest does not finish in time.
#
# The kernels and their headers are downloaded and unpacked, never installed
# (tests/vm/kernel.sh); they, the root file systems (tests/vm/rootfs.sh) and
# apt's lists for them are cached in /var/cache/kova-vm (KOVA_VM_CACHE).
# The run fails when it changed the host's packages or /boot
# (tests/vm/host-audit.sh, which says what may change).
#
# Uses the packages in build/pkg-amd64 and build/pkg-arm64 (made by
# tools/check-packaging.sh, which runs first when one is missing or older
# than the sources); KOVA_VM_DEB_AMD64 and KOVA_VM_DEB_ARM64 name others.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  echo "usage: tools/run-vm-tests.sh [--arch amd64|arm64|all] [1|2]" >&2
  exit 2
}
arches=(amd64 arm64) stages=12
while [ $# -gt 0 ]; do
  case $1 in
    --arch)
      [ $# -ge 2 ] || usage
      case $2 in amd64|arm64) arches=("$2") ;; all) arches=(amd64 arm64) ;; *) usage ;; esac
      shift 2 ;;
    1|2) stages=$1; shift ;;
    *) usage ;;
  esac
done

# Every tool the stages start runs in the C locale: the same messages and
# collation whatever the host's.
export LC_ALL=C
start=$SECONDS
build=$(realpath -m "${KOVA_VM_BUILD:-$root/build/vm}")
cache=${KOVA_VM_CACHE:-/var/cache/kova-vm}
host_arch=$(dpkg --print-architecture)

fail() {
  echo "run-vm-tests: $*" >&2
  exit 1
}

# ---- what the host has, to compare at the end (tests/vm/host-audit.sh) ----
audit=$root/tests/vm/host-audit.sh
mkdir -p "$build" "$cache"
"$audit" before "$build"
host=unchecked
check_host() { # sets host to pass or FAIL
  if "$audit" check "$build"; then host=pass; else host=FAIL; fi
}
# Also when a step fails and ends the run early.
trap '[ $host != unchecked ] || check_host' EXIT

"$root/tools/ensure-deps.sh" vm
"$audit" tools "$build"

# ---- the packages ----
declare -A debs
stale=no
for arch in "${arches[@]}"; do
  var=KOVA_VM_DEB_${arch^^}
  deb=${!var:-}
  if [ -z "$deb" ]; then
    deb=$(ls -t "$root/build/pkg-$arch/kova-t-drivers_"*"_$arch.deb" 2>/dev/null | head -n 1 || true)
    if [ -z "$deb" ] || [ -n "$(cd "$root" && find CMakeLists.txt cmake common driver_loader imu_daemon \
        imu_ctl packaging board README.md -newer "$deb" -type f -print -quit)" ]; then
      stale=yes
    fi
  fi
  debs[$arch]=$deb
done
if [ $stale = yes ]; then
  echo "== vm: a package is missing or older than the sources: tools/check-packaging.sh"
  "$root/tools/check-packaging.sh"
  for arch in "${arches[@]}"; do
    var=KOVA_VM_DEB_${arch^^}
    [ -n "${!var:-}" ] || debs[$arch]=$(ls -t "$root/build/pkg-$arch/kova-t-drivers_"*"_$arch.deb" | head -n 1)
  done
fi

# run_qemu, console, module_files, results_port_of, unpack_sysroot
# shellcheck source-path=SCRIPTDIR/.. source=tests/vm/host-lib.sh
. "$root/tests/vm/host-lib.sh"
# Each guest's CPUs.
cpus=2

# Prints the check lines as a table; fails on a failed check or when the
# guest did not reach the end of its checks, which it also keeps in
# failures for the summary (a log cut to its end still shows them).
failures=()
report() { # stage-name results log
  local name=$1 results=$2 log=$3 failed row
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
    failures+=("${name%%:*}: the guest did not finish its checks (console: $log)")
    return 1
  fi
  if [ "$failed" != 0 ]; then
    echo "$name: $failed check(s) failed" >&2
    while IFS= read -r row; do failures+=("${name%%:*}: $row"); done < <(grep -a '^ROW' "$results" |
      awk -F'\t' '$5 != "yes" && $5 != "-" { printf "%s | expected %s | seen %s\n", $2, $3, $4 }')
    return 1
  fi
  echo "$name: $(grep -ac '^ROW' "$results") checks passed"
}

# The root file systems are built, where not cached yet, in the background
# from the start: building the arm64 one runs Debian's maintainer scripts
# under qemu-user for minutes, while the amd64 stages need little of the
# machine. rootfs_of waits for one and sets rootfs_tar[ARCH] to its tarball.
declare -A rootfs_job rootfs_tar
for arch in "${arches[@]}"; do
  if [[ $stages == *2* ]] || [ "$arch" != "$host_arch" ]; then
    mkdir -p "$build/$arch"
    "$root/tests/vm/rootfs.sh" "$arch" "$cache" >"$build/$arch/rootfs.path" 2>"$build/$arch/rootfs.log" &
    rootfs_job[$arch]=$!
  fi
done
rootfs_of() { # arch
  if [ -z "${rootfs_tar[$1]:-}" ]; then
    wait "${rootfs_job[$1]}" || { cat "$build/$1/rootfs.log" >&2; fail "no $1 root file system"; }
    [ -s "$build/$1/rootfs.log" ] && cat "$build/$1/rootfs.log"
    rootfs_tar[$1]=$(cat "$build/$1/rootfs.path")
  fi
}

status=0 summary=()
note() { # what result seconds
  summary+=("$(printf '%-28s %-6s %5d s' "$1" "$2" "$3")")
}

for arch in "${arches[@]}"; do
  t_arch=$SECONDS
  b=$build/$arch
  mkdir -p "$b"
  deb=${debs[$arch]}
  release=$("$root/tests/vm/kernel.sh" "$arch" "$cache") || fail "no $arch kernel"
  ktree=$cache/kernel-$arch/root
  kernel=$ktree/boot/vmlinuz-$release
  echo "== vm $arch: kernel $release, package $(basename "$deb")"
  pkg=$b/pkg
  rm -rf "$pkg"
  dpkg-deb -x "$deb" "$pkg"

  echo "== vm $arch: stand-in modules against linux-headers-$release"
  "$root/tests/vm/modules/build.sh" "$b/modules" "$release" "$ktree/usr/src/linux-headers-$release" "$arch"

  # The target's own programs for the initramfs: the host's when it is of
  # this architecture, else those of the cached root file system.
  sysroot=/
  if [[ $stages == *1* ]] && [ "$arch" != "$host_arch" ]; then
    rootfs_of "$arch"
    rootfs=${rootfs_tar[$arch]}
    sysroot=$b/sysroot
    unpack_sysroot "$rootfs" "$sysroot"
  fi

  # ---- stage 1: the kernel ----
  if [[ $stages == *1* ]]; then
    t=$SECONDS
    s1=$b/stage1
    mkdir -p "$s1"
    : >"$s1/results"
    case $arch in amd64) limit=420 ;; arm64) limit=600 ;; esac
    results_port_of "$arch" "$ktree" "$release" "$s1/results"
    "$root/tests/vm/stage1/make-initramfs.sh" "$s1/initramfs.img" "$pkg" "$b/modules/tree" "$sysroot" \
      "$port" "${port_modules[@]+"${port_modules[@]}"}"
    echo "== vm $arch stage 1: booting the initramfs"
    run_qemu "$arch" "$cpus" "$limit" "$s1/console.log" "${results_port[@]}" -kernel "$kernel" -initrd "$s1/initramfs.img" \
      -append "console=$(console "$arch") quiet printk.devkmsg=on panic=-1"
    echo "== vm $arch stage 1: $((SECONDS - t)) s (guest limit $limit s)"
    if report "stage 1 ($arch): driver_loader and imu_daemon on Debian's kernel $release" \
        "$s1/results" "$s1/console.log"; then r=pass; else r=FAIL status=1; fi
    note "$arch stage 1" $r $((SECONDS - t))
  fi

  # ---- stage 2: the service manager ----
  if [[ $stages == *2* ]]; then
    t=$SECONDS
    s2=$b/stage2
    mkdir -p "$s2"
    rm -f "$s2/results" "$s2/journal" "$s2/kernel"
    rootfs_of "$arch"
    rootfs=${rootfs_tar[$arch]}
    echo "== vm $arch stage 2: the disk image"
    mapfile -t boot_modules < <(module_files "$ktree" "$release" virtio_pci virtio_blk)
    "$root/tests/vm/stage2/make-image.sh" "$s2/root.img" "$s2/initrd.img" "$deb" "$b/modules/tree" "$rootfs" \
      "${boot_modules[@]}"
    limit=900
    echo "== vm $arch stage 2: booting Debian with the package's units"
    run_qemu "$arch" "$cpus" "$limit" "$s2/console.log" -kernel "$kernel" -initrd "$s2/initrd.img" \
      -drive "file=$s2/root.img,format=raw,if=none,id=root" -device virtio-blk-pci,drive=root \
      -append "root=/dev/vda rw console=$(console "$arch") printk.devkmsg=on panic=-1 fsck.mode=skip"
    for f in results journal kernel; do
      debugfs -R "cat /var/lib/kova-vm/$f" "$s2/root.img" >"$s2/$f" 2>/dev/null || true
    done
    echo "== vm $arch stage 2: $((SECONDS - t)) s (guest limit $limit s)"
    if report "stage 2 ($arch): the units booted by systemd (journal: $s2/journal)" \
        "$s2/results" "$s2/console.log"; then r=pass; else r=FAIL status=1; fi
    note "$arch stage 2" $r $((SECONDS - t))
  fi
  note "$arch in all (with set-up)" - $((SECONDS - t_arch))
done

# ---- the host as it was found ----
check_host
[ $host = pass ] || status=1
note "host packages and /boot" $host 0

echo
echo "== vm: summary"
printf '%s\n' "${summary[@]}"
[ ${#failures[@]} = 0 ] || { echo "== vm: what failed"; printf '%s\n' "${failures[@]}"; }
echo "== vm: $((SECONDS - start)) s in all"
exit $status
