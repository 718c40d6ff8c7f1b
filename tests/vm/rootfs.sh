#!/bin/bash
# tests/vm/rootfs.sh ARCH CACHE-DIR: makes sure a Debian root file system for
# ARCH (mmdebstrap: minbase and tests/vm/stage2/packages, from the machine's
# own Debian apt sources) is cached in CACHE-DIR as a tar, and prints its
# path. The name holds the architecture and a hash of the package list, the
# command and the sources: a change of any of them builds a new one, which
# replaces only that architecture's older ones.
#
# A foreign ARCH runs its maintainer scripts under qemu-user: binfmt_misc is
# mounted and qemu's handler registered when they are missing (as
# qemu-user-static's own set-up does on a machine booted by systemd).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
arch=$1 cache=$2

fail() {
  echo "rootfs: $*" >&2
  exit 1
}

suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && grep -q '^[^#]*debian' "$f" && sources+=("$f")
done
[ ${#sources[@]} -gt 0 ] || fail "no Debian apt sources on this machine"
packages=$(grep -v '^#' "$here/stage2/packages" | paste -sd, -)
command=(mmdebstrap --quiet --format=tar --variant=minbase --arch="$arch" --include="$packages" "$suite")
key=$( { printf '%s\n' "${command[@]}"; cat "${sources[@]}"; } | sha256sum | cut -c1-16)
base=$cache/rootfs-$arch-$key.tar
if [ -f "$base" ]; then
  echo "$base"
  exit 0
fi

if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  binfmt=/proc/sys/fs/binfmt_misc
  [ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
  qemu=$(arch-test "$arch" >/dev/null 2>&1 && echo ok || true)
  if [ -z "$qemu" ]; then
    conf=/usr/lib/binfmt.d/qemu-$(case $arch in arm64) echo aarch64 ;; *) echo "$arch" ;; esac).conf
    [ -f "$conf" ] || fail "no $conf (qemu-user-static)"
    name=$(cut -d: -f2 "$conf")
    [ -e "$binfmt/$name" ] || cat "$conf" >"$binfmt/register"
    arch-test "$arch" >/dev/null || fail "this machine cannot run $arch programs under qemu"
  fi
fi

mkdir -p "$cache"
echo "== vm: building the $arch root file system (mmdebstrap; cached as $base)" >&2
rm -f "$cache/rootfs-$arch-"*
"${command[@]}" "$base.part" "${sources[@]}" </dev/null >&2 || { rm -f "$base.part"; fail "mmdebstrap failed"; }
mv "$base.part" "$base"
echo "$base"
