#!/bin/bash
# tests/vm/stage2/make-image.sh OUT.img OUT-INITRD DEB MODTREE ROOTFS.tar [BOOT-MODULE...]
# Makes the stage-2 disk image from the cached root file system ROOTFS.tar
# (tests/vm/rootfs.sh): the package DEB installed with dpkg -i and its units
# enabled; the loader's log switched on with a drop-in; the stand-in modules
# from MODTREE; the Argus stand-in; the stand-in clock controls (laid out at
# boot from a copy of board/facts); and the check unit that runs at boot.
#
# Also packs OUT-INITRD, the small initrd that mounts it: Debian's cloud
# kernels build virtio-blk and virtio-pci as modules, so its /init (busybox
# from the root file system) inserts the BOOT-MODULEs, in their order, mounts
# /dev/vda and hands over to systemd with switch_root. (Making an initramfs
# inside the image would take minutes of mkinitramfs under emulation.)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1 initrd=$2 deb=$3 modtree=$4 base=$5
shift 5

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
r=$work/root
mkdir "$r"
tar -C "$r" --numeric-owner -xpf "$base"

cp "$deb" "$r/tmp/"
chroot "$r" dpkg -i "/tmp/$(basename "$deb")" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; exit 1; }
rm "$r/tmp/$(basename "$deb")"
chroot "$r" systemctl enable kova_t_daemon.service imu_daemon.service >/dev/null 2>&1
install -D -m 644 "$here/debug.conf" "$r/etc/systemd/system/kova_t_daemon.service.d/kova-vm-debug.conf"
cp -a "$modtree/usr/lib/modules" "$r/usr/lib/"
install -m 644 "$here/nvargus-daemon.service" "$here/kova-vm-check.service" "$here/kova-vm-clocks.service" \
  "$r/etc/systemd/system/"
install -D -m 755 "$here/check.sh" "$r/usr/local/lib/kova-vm/check.sh"
install -m 755 "$here/clocks.sh" "$r/usr/local/lib/kova-vm/"
install -m 644 "$here/../guest-lib.sh" "$here/../../../board/facts" "$here/../../../board/facts.sh" \
  "$r/usr/local/lib/kova-vm/"
chroot "$r" systemctl enable kova-vm-check.service kova-vm-clocks.service >/dev/null 2>&1
# A machine id of its own, so that the boot is not a first boot (which would
# apply presets to the units).
chroot "$r" systemd-machine-id-setup >/dev/null 2>&1
echo kova-vm >"$r/etc/hostname"
# The host name resolves, as on an installed system; otherwise sudo (the
# loader's "sudo rmmod") logs an error of its own at every call.
printf '127.0.0.1\tlocalhost\n127.0.1.1\tkova-vm\n' >"$r/etc/hosts"
echo '/dev/vda / ext4 rw,errors=remount-ro 0 0' >"$r/etc/fstab"

# ---- the initrd ----
i=$work/initrd
mkdir -p "$i/bin" "$i/modules" "$i/proc" "$i/sys" "$i/dev" "$i/root"
cp "$r/usr/bin/busybox" "$i/bin/busybox"
for t in sh mount umount insmod sleep switch_root; do ln -s busybox "$i/bin/$t"; done
n=10
for m in "$@"; do
  cp "$m" "$i/modules/$n-$(basename "$m")"
  n=$((n + 1))
done
cat >"$i/init" <<'INIT'
#!/bin/sh
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs dev /dev
for m in /modules/*.ko; do
  [ -e "$m" ] && insmod "$m"
done
n=0
while [ ! -b /dev/vda ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n + 1)); done
mount -t ext4 -o rw /dev/vda /root || { echo "initrd: cannot mount /dev/vda"; sleep 5; exit 1; }
umount /sys /proc
mount --move /dev /root/dev
exec switch_root /root /sbin/init
INIT
chmod 755 "$i/init"
(cd "$i" && find . | cpio -o -H newc --quiet | gzip -1) >"$initrd"

rm -f "$out"
truncate -s 2G "$out"
mkfs.ext4 -q -F -L kova-root -d "$r" "$out"
