#!/bin/bash
# tests/vm/stage1/make-initramfs.sh OUT.img PKGROOT MODTREE
# Packs the stage-1 initramfs: dash as /bin/sh, kmod's tools, busybox for the
# other small tools (never for sh, insmod, rmmod or lsmod), socat, the
# binaries and the loader's unit from the unpacked package PKGROOT, the
# stand-in modules from MODTREE (a tree holding usr/lib/modules/...), and
# this directory's /init with its stand-ins for sudo and service.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1 pkg=$2 modtree=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
r=$work/root

mkdir -p "$r"/usr/bin "$r"/usr/sbin "$r"/usr/lib "$r"/usr/lib64 "$r"/usr/local/sbin "$r"/kova \
  "$r"/etc/systemd/system "$r"/proc "$r"/sys "$r"/dev "$r"/tmp "$r"/run "$r"/root
for d in bin sbin lib lib64; do ln -s "usr/$d" "$r/$d"; done

# A program and the shared libraries it loads, at their own paths.
copy_program() { # path-on-host [path-in-image]
  local src=$1 dst=${2:-$1} lib
  install -D -m 755 "$src" "$r$dst"
  for lib in $(ldd "$src" 2>/dev/null | grep -o '/[^ ]*'); do
    [ -e "$r$lib" ] && continue
    mkdir -p "$r$(dirname "$lib")"
    cp -L "$lib" "$r$lib"
  done
}

copy_program /usr/bin/dash
ln -s dash "$r/usr/bin/sh"
copy_program "$(command -v kmod)" /usr/bin/kmod
for t in insmod rmmod lsmod modprobe modinfo; do ln -s ../bin/kmod "$r/usr/sbin/$t"; done
copy_program /bin/busybox /usr/bin/busybox
for t in awk basename cat chmod chown cut date dirname dmesg echo env expr grep head id kill \
    ls mkdir mount mv poweroff printf ps readlink rm sed seq sleep sort stat sync tail tee test \
    timeout touch tr true false umount uname uniq wc; do
  ln -s busybox "$r/usr/bin/$t"
done
copy_program "$(command -v socat)" /usr/bin/socat
for p in driver_loader imu_daemon imu_ctl; do copy_program "$pkg/usr/bin/$p" "/usr/bin/$p"; done
cp "$pkg/etc/systemd/system/kova_t_daemon.service" "$r/etc/systemd/system/"
cp -a "$modtree/usr/lib/modules" "$r/usr/lib/"

install -m 755 "$here/init" "$r/init"
install -m 755 "$here/sudo" "$here/service" "$r/usr/local/sbin/"
cp "$here/../guest-lib.sh" "$r/kova/"
printf 'root:x:0:0:root:/root:/bin/sh\nkova:x:1000:1000:kova:/tmp:/bin/sh\n' >"$r/etc/passwd"
printf 'root:x:0:\nkova:x:1000:\n' >"$r/etc/group"

(cd "$r" && find . | cpio -o -H newc --quiet | gzip -1) >"$out"
