#!/bin/bash
# tests/vm/kernel.sh ARCH CACHE-DIR: makes sure CACHE-DIR/kernel-ARCH holds
# Debian's current cloud kernel for ARCH and its headers, unpacked and never
# installed, and prints the kernel's release (e.g. 6.1.0-58-cloud-arm64).
#
# The packages come from the machine's own Debian apt sources through an apt
# of our own (lists and downloads in CACHE-DIR/apt, amd64 and arm64 listed
# there): the host's apt configuration, its lists and dpkg's architectures
# stay as they are, and nothing reaches /boot or dpkg's database.
#
#   CACHE-DIR/kernel-ARCH/release   the release
#   CACHE-DIR/kernel-ARCH/root/     boot/vmlinuz-RELEASE, usr/lib/modules/RELEASE
#                                   (the image's modules, depmod run),
#                                   usr/src/linux-headers-*
#                                   (RELEASE's and the -common tree) and
#                                   usr/lib/linux-kbuild-* of the host's
#                                   architecture, which the headers' scripts
#                                   and tools links point to
#
# The headers' top Makefile includes the -common tree by an absolute path;
# that include is rewritten to the unpacked tree. The lists are refreshed
# once a day; a new kernel then replaces the cached one.
set -euo pipefail
arch=$1 cache=$2
host_arch=$(dpkg --print-architecture)
aptdir=$cache/apt
kdir=$cache/kernel-$arch

fail() {
  echo "kernel: $*" >&2
  exit 1
}

mkdir -p "$aptdir/lists/partial" "$aptdir/archives/partial" "$aptdir/sources.list.d" "$aptdir/download"
# Only Debian's sources: the machine may list others that are unreachable.
rm -f "$aptdir"/sources.list.d/*
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && grep -q '^[^#]*debian' "$f" && cp "$f" "$aptdir/sources.list.d/$(echo "${f#/etc/apt/}" | tr / _)"
done
ls "$aptdir"/sources.list.d/* >/dev/null 2>&1 || fail "no Debian apt sources on this machine"
apt=(-o "Dir::State::Lists=$aptdir/lists" -o "Dir::Cache=$aptdir" -o "Dir::Cache::Archives=$aptdir/archives"
     -o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$aptdir/sources.list.d"
     -o "APT::Architectures::=$host_arch" -o "APT::Architectures::=amd64" -o "APT::Architectures::=arm64")

stamp=$aptdir/lists/.updated
if [ -z "$(find "$stamp" -mmin -1440 2>/dev/null)" ]; then
  # Every architecture the stage boots, whichever this run asks for: an
  # update drops the lists of any architecture not configured.
  echo "== vm: apt lists for amd64 and arm64 (an apt of the VM stage's own, in $aptdir)" >&2
  apt-get "${apt[@]}" -q update >&2 || fail "apt-get update failed"
  touch "$stamp"
fi

field() { # package:arch field: the field of the candidate version
  apt-cache "${apt[@]}" show "$1" 2>/dev/null | awk -v f="$2:" '$1 == f { sub(/^[^:]*: */, ""); print; exit }'
}
image=$(field "linux-image-cloud-$arch:$arch" Depends | grep -o 'linux-image-[^ ,]*' | head -n 1 || true)
[ -n "$image" ] || fail "no linux-image-cloud-$arch in Debian's lists"
release=${image#linux-image-}
release=${release%-unsigned}
version=$(field "$image:$arch" Version)

if [ -f "$kdir/release" ] && [ "$(cat "$kdir/release")" = "$release $version" ] &&
   [ -f "$kdir/root/boot/vmlinuz-$release" ]; then
  echo "$release"
  exit 0
fi

echo "== vm: downloading linux $release ($version) for $arch; unpacked, not installed" >&2
headers=linux-headers-$release
common=$(field "$headers:$arch" Depends | grep -o 'linux-headers-[^ ,]*-common[^ ,]*' | head -n 1 || true)
kbuild=$(field "$headers:$arch" Depends | grep -o 'linux-kbuild-[^ ,]*' | head -n 1 || true)
[ -n "$common" ] && [ -n "$kbuild" ] || fail "$headers: no -common or linux-kbuild dependency"
dl=$aptdir/download
rm -f "$dl"/*.deb
# apt fetches as its own user where it can write.
id _apt >/dev/null 2>&1 && chown _apt "$dl" "$aptdir/archives/partial"
(cd "$dl" && apt-get "${apt[@]}" -q download "$image:$arch=$version" "$headers:$arch=$version" \
  "$common=$version" "$kbuild:$host_arch=$version" >&2) || fail "apt-get download failed"

rm -rf "$kdir"
mkdir -p "$kdir/root"
for deb in "$dl"/*.deb; do dpkg-deb -x "$deb" "$kdir/root"; done
rm -f "$dl"/*.deb
top=$kdir/root/usr/src/$headers/Makefile
grep -q "^include /usr/src/$common/Makefile" "$top" || fail "$top: no include of /usr/src/$common"
sed -i "s#^include /usr/src/$common/Makefile#include $kdir/root/usr/src/$common/Makefile#" "$top"
[ -f "$kdir/root/boot/vmlinuz-$release" ] || fail "no boot/vmlinuz-$release in $image"
# The modules' dependencies, as the package's own set-up would make them, for
# modprobe --show-depends when the initrds are packed.
depmod -b "$kdir/root" "$release" || fail "depmod failed"
echo "$release $version" >"$kdir/release"
echo "$release"
