#!/bin/bash
# tests/vm/modules/build.sh OUT RELEASE HEADERS ARCH: builds the stand-in
# modules for kernel RELEASE against its headers tree HEADERS (unpacked by
# tests/vm/kernel.sh), for Debian architecture ARCH (cross-built with
# aarch64-linux-gnu- for arm64), in OUT (never in the source tree), and lays
# them out in OUT/tree/usr/lib/modules/RELEASE/... at the paths the loader
# uses. Does nothing when OUT holds them built from the same sources, table
# and kernel.
#
# The modules and their paths are the board's module table (board/facts):
# each camera module is camera.c under its own name, a module that takes the
# sync mode is built as a deserializer, and each IMU module is its own source
# file here (bmi_spsc.c, bmi088.c).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
board=$(cd "$here/../../../board" && pwd)
facts=$board/facts
# shellcheck source-path=SCRIPTDIR/../../.. source=board/facts.sh
. "$board/facts.sh"
out=$(realpath -m "$1") release=$2 headers=$3 arch=$4
[ -f "$headers/Makefile" ] || { echo "modules: no headers for $release in $headers" >&2; exit 1; }
case $arch in
  "$(dpkg --print-architecture)") cross=() ;;
  arm64) cross=(ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu-) ;;
  *) echo "modules: no cross compiler for $arch" >&2; exit 1 ;;
esac

facts_read "$facts" || { echo "modules: $facts_error" >&2; exit 1; }

# Built once for these sources, this table (and its reader) and this kernel.
key=$( { cat "$here"/*.c "$0" "$facts" "$board/facts.sh"; echo "$release $headers $arch"; } | sha256sum | cut -c1-16)
if [ -f "$out/key" ] && [ "$(cat "$out/key")" = "$key" ] && [ -d "$out/tree" ]; then
  exit 0
fi
rm -f "$out/key"

src=$out/src
rm -rf "$src"
mkdir -p "$src"
for name in $facts_modules; do
  facts_module "$name"
  case $fact_kind in
    camera) cp "$here/camera.c" "$src/$name.c" ;;
    *) cp "$here/$name.c" "$src/$name.c" ;;
  esac
  echo "obj-m += $name.o" >>"$src/Kbuild"
  [ "$fact_parameter" = sync_mode ] && echo "CFLAGS_$name.o := -DKOVA_DESERIALIZER" >>"$src/Kbuild"
done

make -s -C "$headers" M="$src" "${cross[@]}" modules >"$out/build.log" 2>&1 || { cat "$out/build.log" >&2; exit 1; }
if grep -E 'warning:|error:' "$out/build.log" >&2; then
  echo "modules: the build warns" >&2; exit 1
fi

tree=$out/tree/usr/lib/modules/$release
rm -rf "$out/tree"
for name in $facts_modules; do
  facts_module "$name"
  install -D -m 644 "$src/$name.ko" "$tree/$fact_path"
done
echo "$key" >"$out/key"
