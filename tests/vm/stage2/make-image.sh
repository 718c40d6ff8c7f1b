#!/bin/bash
# tests/vm/stage2/make-image.sh OUT.img DEB MODTREE CACHE-DIR
# Makes the stage-2 disk image: a Debian root file system from mmdebstrap
# (minbase and ./packages, from the machine's own Debian apt sources), cached
# in CACHE-DIR under a hash of the package list, the command and the sources;
# the package DEB installed with dpkg -i and its units enabled; the loader's
# log switched on with a drop-in; the stand-in modules from MODTREE; the
# Argus stand-in; and the check unit that runs at boot.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1 deb=$2 modtree=$3 cache=$4

suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && grep -q '^[^#]*debian' "$f" && sources+=("$f")
done
[ ${#sources[@]} -gt 0 ] || { echo "make-image: no Debian apt sources on this machine" >&2; exit 1; }
packages=$(grep -v '^#' "$here/packages" | paste -sd, -)
command=(mmdebstrap --quiet --format=tar --variant=minbase --include="$packages" "$suite")
key=$( { printf '%s\n' "${command[@]}"; cat "${sources[@]}"; } | sha256sum | cut -c1-16)
base=$cache/rootfs-$key.tar
if [ ! -f "$base" ]; then
  echo "== vm stage 2: building the root file system (mmdebstrap, a few minutes; cached as $base)"
  rm -rf "$cache"/rootfs-*
  "${command[@]}" "$base.part" "${sources[@]}" </dev/null
  mv "$base.part" "$base"
fi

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
install -m 644 "$here/nvargus-daemon.service" "$here/kova-vm-check.service" "$r/etc/systemd/system/"
install -D -m 755 "$here/check.sh" "$r/usr/local/lib/kova-vm/check.sh"
install -m 644 "$here/../guest-lib.sh" "$r/usr/local/lib/kova-vm/"
chroot "$r" systemctl enable kova-vm-check.service >/dev/null 2>&1
# A machine id of its own, so that the boot is not a first boot (which would
# apply presets to the units).
chroot "$r" systemd-machine-id-setup >/dev/null 2>&1
echo kova-vm >"$r/etc/hostname"
echo '/dev/vda / ext4 rw,errors=remount-ro 0 0' >"$r/etc/fstab"

rm -f "$out"
truncate -s 2G "$out"
mkfs.ext4 -q -F -L kova-root -d "$r" "$out"
