#!/bin/bash
# Job: the Debian packages, made with CPack from the two builds:
# build/pkg-amd64/kova-t-drivers_*_amd64.deb and
# build/pkg-arm64/kova-t-drivers_*_arm64.deb, each the only one there.
# One step of tools/check-packaging.sh, after the arm64 unit tests passed.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"

for dir in "$amd64_dir" "$arm64_dir"; do
  rm -f "$dir"/kova-t-drivers_*.deb
  (cd "$dir" && cpack -G DEB >/dev/null)
  echo "== packages: made $(basename "$(deb_in "$dir")")"
done
