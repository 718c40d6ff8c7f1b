#!/bin/bash
# Job: the package checks, in order: installs the tools they use, then runs
# each script of tools/packaging/ (each says in its first lines what it does)
# and stops at the first that fails, with its status. Needs root (apt-get for
# missing tools, unshare).
#
# Together they build the Debian package for amd64 (native) and for arm64
# (cross-built with cmake/aarch64-linux-gnu.cmake), run the unit tests of the
# arm64 build under qemu user emulation, check both packages with dpkg-deb
# and lintian, run their maintainer scripts with and without systemd,
# install, enable, remove, purge and reinstall the package in a throwaway
# root (and upgrade the 0.2.0 layout there), verify the systemd units against
# an installed tree and rate their sandboxing. A step runs alone as well,
# once the tools are there and the steps before it have run.
#
#   tools/check-packaging.sh        # the packages end up in build/pkg-amd64 and build/pkg-arm64
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/ensure-deps.sh"
start=$SECONDS

steps=$root/tools/packaging
"$steps/build.sh"               # the two Release builds
"$steps/arm64-tests.sh"         # the arm64 unit tests under qemu-aarch64
"$steps/debs.sh"                # the two packages
"$steps/contents.sh"            # what they hold, lintian, the arm64 package against the amd64 one
"$steps/maintainer-scripts.sh"  # their calls with and without systemd
"$steps/round-trip.sh"          # install, remove, purge, upgrade in a throwaway root
"$steps/units.sh"               # systemd-analyze verify, the settings relied on, sandboxing

echo "== packages: all checks passed in $((SECONDS - start)) s"
