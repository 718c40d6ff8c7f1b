#!/bin/bash
# tests/vm/stage1/make-initramfs.sh [--init FILE] [--program FILE]... OUT.img PKGROOT MODTREE SYSROOT PORT [PORT-MODULE...]
# Packs the stage-1 initramfs: dash as /bin/sh, kmod's tools, busybox for the
# other small tools (never for sh, insmod, rmmod or lsmod) and socat, all
# taken with their shared libraries from SYSROOT (the host's / for the
# host's architecture, an unpacked root file system of the target's for
# another); the binaries and the loader's unit from the unpacked package
# PKGROOT; the stand-in modules from MODTREE (a tree holding
# usr/lib/modules/...); board/facts and its reader board/facts.sh; and this
# directory's /init with its stand-ins for sudo and service. PORT is the device the guest writes its
# check lines to; the PORT-MODULEs (kernel module files, in insertion order)
# make it appear.
#
# Another guest reuses the image: --init FILE is its /init instead of this
# directory's, and each --program FILE (a program of the target's
# architecture) goes to /usr/bin with its shared libraries.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
init=$here/init programs=()
while [ $# -gt 0 ]; do
  case $1 in
    --init) init=$2; shift 2 ;;
    --program) programs+=("$2"); shift 2 ;;
    *) break ;;
  esac
done
out=$1 pkg=$2 modtree=$3 sysroot=$4 port=$5
shift 5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
r=$work/root

mkdir -p "$r"/usr/bin "$r"/usr/sbin "$r"/usr/lib "$r"/usr/lib64 "$r"/usr/local/sbin "$r"/kova/port-modules \
  "$r"/etc/systemd/system "$r"/proc "$r"/sys "$r"/dev "$r"/tmp "$r"/run "$r"/root
for d in bin sbin lib lib64; do ln -s "usr/$d" "$r/$d"; done

# The shared libraries a program loads, found as its dynamic loader would
# in SYSROOT (readelf works for any architecture; ldd only for the host's).
libdirs=()
for d in /usr/lib/*-linux-gnu /lib/*-linux-gnu /usr/lib /lib /usr/lib64 /lib64; do
  [ -d "$sysroot$d" ] && libdirs+=("$d")
done
copy_libs() { # file-on-host
  local lib d interp
  # A script loads no libraries of its own.
  [ "$(head -c 4 "$1" | od -An -c | tr -d ' ')" = '177ELF' ] || return 0
  interp=$(readelf -l "$1" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
  if [ -n "$interp" ] && [ ! -e "$r$interp" ]; then
    mkdir -p "$r$(dirname "$interp")"
    cp -L "$sysroot$interp" "$r$interp"
  fi
  for lib in $(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    for d in "${libdirs[@]}"; do
      [ -e "$sysroot$d/$lib" ] || continue
      if [ ! -e "$r$d/$lib" ]; then
        mkdir -p "$r$d"
        cp -L "$sysroot$d/$lib" "$r$d/$lib"
        copy_libs "$r$d/$lib"
      fi
      continue 2
    done
    echo "make-initramfs: $lib (for $1) is not in $sysroot" >&2
    exit 1
  done
}
copy_program() { # file-on-host path-in-image
  install -D -m 755 "$1" "$r$2"
  copy_libs "$1"
}
from_sysroot() { # program: its file in SYSROOT
  local d
  for d in /usr/bin /usr/sbin /bin /sbin; do
    [ -f "$sysroot$d/$1" ] && { echo "$sysroot$d/$1"; return; }
  done
  echo "make-initramfs: no $1 in $sysroot" >&2
  exit 1
}

copy_program "$(from_sysroot dash)" /usr/bin/dash
ln -s dash "$r/usr/bin/sh"
copy_program "$(from_sysroot kmod)" /usr/bin/kmod
for t in insmod rmmod lsmod modprobe modinfo; do ln -s ../bin/kmod "$r/usr/sbin/$t"; done
copy_program "$(from_sysroot busybox)" /usr/bin/busybox
for t in awk basename cat chmod chown cut date dirname dmesg echo env expr grep head id kill \
    ls mkdir mount mv poweroff printf ps readlink rm sed seq sleep sort stat sync tail tee test \
    timeout touch tr true false umount uname uniq wc; do
  ln -s busybox "$r/usr/bin/$t"
done
copy_program "$(from_sysroot socat)" /usr/bin/socat
for p in driver_loader imu_daemon imu_ctl; do copy_program "$pkg/usr/bin/$p" "/usr/bin/$p"; done
for p in "${programs[@]+"${programs[@]}"}"; do copy_program "$p" "/usr/bin/$(basename "$p")"; done
cp "$pkg/etc/systemd/system/kova_t_daemon.service" "$r/etc/systemd/system/"
cp -a "$modtree/usr/lib/modules" "$r/usr/lib/"

install -m 755 "$init" "$r/init"
install -m 755 "$here/sudo" "$here/service" "$r/usr/local/sbin/"
cp "$here/../guest-lib.sh" "$r/kova/"
cp "$here/../../../board/facts" "$r/kova/facts"
cp "$here/../../../board/facts.sh" "$r/kova/facts.sh"
echo "RESULTS_PORT=$port" >"$r/kova/port"
n=10
for m in "$@"; do
  cp "$m" "$r/kova/port-modules/$n-$(basename "$m")"
  n=$((n + 1))
done
printf 'root:x:0:0:root:/root:/bin/sh\nkova:x:1000:1000:kova:/tmp:/bin/sh\n' >"$r/etc/passwd"
printf 'root:x:0:\nkova:x:1000:\n' >"$r/etc/group"

(cd "$r" && find . | cpio -o -H newc --quiet | gzip -1) >"$out"
