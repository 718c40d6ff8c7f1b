#!/bin/bash
# tests/vm/modules/build.sh OUT RELEASE: builds the stand-in modules against
# the installed headers of kernel RELEASE in OUT (never in the source tree)
# and lays them out in OUT/tree/usr/lib/modules/RELEASE/... at the paths the
# loader uses.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$(realpath -m "$1") release=$2
headers=/usr/lib/modules/$release/build
[ -d "$headers" ] || headers=/usr/src/linux-headers-$release
[ -f "$headers/Makefile" ] || { echo "modules: no headers for $release" >&2; exit 1; }

src=$out/src
mkdir -p "$src"
cp "$here"/Kbuild "$here"/bmi_spsc.c "$here"/bmi088.c "$src"/
for m in cam_cdi_tsc qn_kovatrel_uhd qn_kovat qn_kovathdr qn_max9295 qn_max96712 qn_max9296; do
  cp "$here/camera.c" "$src/$m.c"
done
make -s -C "$headers" M="$src" modules >"$out/build.log" 2>&1 || { cat "$out/build.log" >&2; exit 1; }
if grep -E 'warning:|error:' "$out/build.log" >&2; then
  echo "modules: the build warns" >&2; exit 1
fi

tree=$out/tree/usr/lib/modules/$release/kernel/drivers
rm -rf "$out/tree"
install -D -m 644 "$src/cam_cdi_tsc.ko" "$tree/media/platform/tegra/cdi/cam_cdi_tsc.ko"
place() { install -D -m 644 "$src/$1.ko" "$tree/ferroquin/$2/$1.ko"; }
place qn_kovatrel_uhd kovarel4k
place qn_kovat kovat
place qn_kovathdr kovathdr
place qn_max9295 max9295
place qn_max96712 max96712
place qn_max9296 max9296
place bmi_spsc bmi088
place bmi088 bmi088
