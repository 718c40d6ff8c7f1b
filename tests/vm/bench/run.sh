#!/bin/bash
# Job: imu_daemon against the floor on a real kernel. Boots the vm stage's
# stage-1 guest (Debian's cloud kernel under qemu, no network; its
# initramfs from tests/vm/stage1/make-initramfs.sh) with tests/vm/bench/init
# as its /init: the stand-in IMU driver bmi_spsc with 64 devices, whose
# attributes are the kernel's own sysfs files, and imu_load --only floor
# (control and timer at 1, 8 and 64 clients, daemon and floor alternating
# within each round, as on the simulated board). Where the host has strace
# for the guest's architecture (amd64 here), the guest also counts the
# system calls of one run of each server with 1 client and one with 64.
# Called by tools/run-benchmarks.sh --vm; needs root (the kernel cache, as
# tools/run-vm-tests.sh) and the vm stage's tools.
#
#   tests/vm/bench/run.sh [--cpus N] ROUNDS SECONDS ARCH=BUILD_DIR...
#
# BUILD_DIR is a Release build for ARCH with the benchmark programs
# (build/bench, build/bench-arm64): its imu_daemon and bench/imu_load go
# into the guest. --cpus: the guest's CPUs (default 4). For each ARCH it
# prints the guest's facts and the host's load, then the table (figure,
# value, goal, met) and, with strace, the system calls per connection of
# each server. Everything else is kept in build/bench-vm/ARCH: the guest's
# console, every single run (benchmark.log), the lines the guest sent
# (results.txt).
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
here=$root/tests/vm/bench
cpus=4
usage() {
  echo "usage: tests/vm/bench/run.sh [--cpus N] ROUNDS SECONDS ARCH=BUILD_DIR..." >&2
  exit 2
}
if [ "${1:-}" = --cpus ]; then
  [ $# -ge 2 ] || usage
  cpus=$2
  shift 2
fi
[ $# -ge 3 ] || usage
rounds=$1 seconds=$2
shift 2
export LC_ALL=C
cache=${KOVA_VM_CACHE:-/var/cache/kova-vm}
host_arch=$(dpkg --print-architecture)
# shellcheck source-path=SCRIPTDIR/../../.. source=tests/vm/host-lib.sh
. "$root/tests/vm/host-lib.sh"

fail() {
  echo "vm benchmark: $*" >&2
  exit 1
}

# Calls per connection of each system call, the floor's beside the
# daemon's, in the run with CLIENTS clients, from the guest's counts
# ("TRACE <tab> daemon|floor <tab> clients <tab> connections|watch <tab>
# name <tab> calls"), most of the daemon's first.
syscall_table() { # results clients
  awk -F'\t' -v clients="$2" '
    $1 == "TRACE" && $3 == clients && $4 == "connections" { calls[$2, $5] = $6; total[$2] += $6; names[$5] = 1 }
    END {
      cf = calls["floor", "accept4"]; cd = calls["daemon", "accept4"]
      if (!cf || !cd) exit
      for (s in names) printf "%s\t%.2f\t%.2f\n", s, calls["floor", s] / cf, calls["daemon", s] / cd
      printf "in all\t%.2f\t%.2f\n", total["floor"] / cf, total["daemon"] / cd
    }' "$1" | sort -t$'\t' -k3,3gr -k1,1 | { printf 'system call\tfloor\tdaemon\n'; cat; }
}
# The daemon's device watch in that run: "N calls (name N, ...)".
watch_calls() { # results clients
  awk -F'\t' -v clients="$2" '$1 == "TRACE" && $2 == "daemon" && $3 == clients && $4 == "watch" {
      n += $6; list = list sep $5 " " $6; sep = ", "
    }
    END { printf "%d calls (%s)\n", n, list }' "$1"
}
# The guest's clock. Under emulation the amd64 kernel finds the TSC
# unstable and reads the time from the emulated HPET: a system call and a
# trap into qemu at each clock_gettime, which the daemon makes about twice
# per connection and the floor almost never. QEMU's TSC follows the
# host's, which is steady, and with it the clock is read in the vDSO, as a
# board's arm64 kernel reads its counter (and the arm64 guest its own).
declare -A clock=([amd64]=tsc=reliable [arm64]='')

for pair in "$@"; do
  arch=${pair%%=*} bin=$(realpath -m "${pair#*=}")
  case $arch in amd64|arm64) ;; *) usage ;; esac
  if [ ! -x "$bin/imu_daemon" ] || [ ! -x "$bin/bench/imu_load" ]; then
    fail "no imu_daemon or bench/imu_load in $bin"
  fi
  out=$root/build/bench-vm/$arch
  mkdir -p "$out"

  release=$("$root/tests/vm/kernel.sh" "$arch" "$cache") || fail "no $arch kernel"
  ktree=$cache/kernel-$arch/root
  "$root/tests/vm/modules/build.sh" "$out/modules" "$release" "$ktree/usr/src/linux-headers-$release" "$arch"
  sysroot=/ programs=("$bin/bench/imu_load")
  if [ "$arch" = "$host_arch" ]; then
    ! command -v strace >/dev/null || programs+=("$(command -v strace)")
  else
    tar=$("$root/tests/vm/rootfs.sh" "$arch" "$cache") || fail "no $arch root file system"
    sysroot=$out/sysroot
    unpack_sysroot "$tar" "$sysroot"
  fi
  # The programs as the package lays them out, for the image's builder.
  rm -rf "$out/pkg"
  DESTDIR=$out/pkg cmake --install "$bin" >/dev/null
  results_port_of "$arch" "$ktree" "$release" "$out/results"
  args=()
  for p in "${programs[@]}"; do args+=(--program "$p"); done
  "$root/tests/vm/stage1/make-initramfs.sh" --init "$here/init" "${args[@]}" "$out/initramfs.img" "$out/pkg" \
    "$out/modules/tree" "$sysroot" "$port" "${port_modules[@]+"${port_modules[@]}"}"

  # Boot and set-up take under a minute, arm64's a little more; the guest
  # runs 6 settings x ROUNDS x 2 servers, each run SECONDS and a pause, and
  # the warm-up and strace runs.
  limit=$(awk -v r="$rounds" -v s="$seconds" 'BEGIN { printf "%d", 240 + 3 * (12 * r * (s + 0.05) + 10 * s) }')
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  t=$SECONDS
  echo "== vm benchmark $arch: kernel $release, $cpus CPUs, $rounds rounds of $seconds s (guest limit $limit s)" >&2
  : >"$out/results"
  run_qemu "$arch" "$cpus" "$limit" "$out/console.log" "${results_port[@]}" \
    -kernel "$ktree/boot/vmlinuz-$release" -initrd "$out/initramfs.img" \
    -append "console=$(console "$arch") quiet panic=-1 ${clock[$arch]} kova_rounds=$rounds kova_seconds=$seconds kova_label=${arch}_guest"
  load_after=$(cut -d' ' -f1-3 /proc/loadavg)
  tr -d '\r' <"$out/results" >"$out/results.txt"
  results=$out/results.txt
  grep -a '^LOG' "$results" | cut -f2- >"$out/benchmark.log"
  if grep -aq '^FAIL' "$results" || ! grep -aq '^END' "$results"; then
    grep -a '^FAIL' "$results" | cut -f2- >&2
    echo "vm benchmark $arch: the guest did not finish; the console's last lines:" >&2
    tail -n 40 "$out/console.log" >&2
    exit 1
  fi

  echo
  echo "imu_daemon against the floor in a guest: $arch, qemu $(qemu-system-x86_64 --version | sed -n '1s/.*version \([^ ]*\).*/\1/p') (TCG), $((SECONDS - t)) s"
  grep -a '^INFO' "$results" | cut -f2- | sed 's/^/  guest: /'
  echo "  host: $(uname -m), $(nproc) cores, load average $load_before before, $load_after after"
  echo "  each ratio is the median of the ratios within a round; req/s, p50 and CPU per request are medians"
  { printf 'figure\tvalue\tgoal\tmet\n'; grep -a '^ROW' "$results" | cut -f2-; } | column -t -s $'\t'
  for clients in 1 64; do
    grep -aq "^TRACE.*"$'\t'"$clients"$'\t' "$results" || continue
    echo
    [ "$clients" = 1 ] && who="1 client" || who="$clients clients"
    echo "System calls per connection, control, $who, counted by strace in the guest:"
    syscall_table "$results" "$clients" | column -t -s $'\t'
    echo "and the daemon's device watch during that run: $(watch_calls "$results" "$clients")"
  done
done
