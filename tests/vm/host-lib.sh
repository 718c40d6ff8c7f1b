# The host's side of the guests on a real kernel, shared by the tests
# (tools/run-vm-tests.sh) and the benchmark (tests/vm/bench/run.sh): the
# qemu machine of each architecture, its console, the kernel's module files,
# and the port a guest returns its results on. Sourced by bash.
# shellcheck shell=bash

# Runs one guest with a hard limit; qemu's console goes to LOG.
run_qemu() { # arch cpus limit-seconds log qemu-args...
  local arch=$1 cpus=$2 limit=$3 log=$4
  shift 4
  : >"$log"
  local machine
  case $arch in
    amd64) machine=(qemu-system-x86_64 -machine q35) ;;
    arm64) machine=(qemu-system-aarch64 -machine virt -cpu cortex-a57) ;;
  esac
  # The console first: it is the first serial port.
  timeout --kill-after=10 "$limit" "${machine[@]}" -accel tcg -m 1G -smp "$cpus" \
    -nodefaults -display none -no-reboot -monitor none -serial "file:$log" "$@" || true
}
console() { case $1 in amd64) echo ttyS0 ;; arm64) echo ttyAMA0 ;; esac; }

# The kernel's module files that modprobe would insert for NAMEs, in order.
module_files() { # kernel-root release name...
  local ktree=$1 release=$2
  shift 2
  for m in "$@"; do modprobe -d "$ktree" -S "$release" --show-depends "$m"; done |
    awk '$1 == "insmod" && !seen[$2]++ { print $2 }'
}

# The port an initramfs guest writes its results to, which the host reads
# from FILE: a second serial port on amd64; the arm64 virt machine has one
# UART, so there a virtio console, whose modules the guest inserts itself.
# Sets port (the guest's device), port_modules (the module files, in
# insertion order) and results_port (qemu's arguments).
# shellcheck disable=SC2034
results_port_of() { # arch kernel-root release file
  local arch=$1 ktree=$2 release=$3 file=$4
  case $arch in
    amd64)
      port=/dev/ttyS1 port_modules=()
      results_port=(-serial "file:$file") ;;
    arm64)
      port=/dev/hvc0
      mapfile -t port_modules < <(module_files "$ktree" "$release" virtio_mmio virtio_console)
      results_port=(-device virtio-serial-device -chardev "file,id=results,path=$file"
                    -device virtconsole,chardev=results) ;;
  esac
}

# The target's own programs for an initramfs: an unpacked root file system
# of the architecture (tests/vm/rootfs.sh's tarball) in DIR.
unpack_sysroot() { # rootfs-tarball dir
  rm -rf "$2"
  mkdir -p "$2"
  tar -C "$2" --numeric-owner -xpf "$1" --exclude='./dev/*'
}
