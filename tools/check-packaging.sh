#!/bin/bash
# Builds the Debian package for amd64 (native) and for arm64 (cross-built with
# cmake/aarch64-linux-gnu.cmake), checks both with dpkg-deb and lintian, runs
# their maintainer scripts with and without systemd, installs, enables,
# removes, purges and reinstalls the package in a throwaway root (and upgrades
# the 0.2.0 layout there), verifies the systemd units against an installed
# tree and rates their sandboxing, and runs the unit tests of the arm64 build
# under qemu user emulation. Needs root (apt-get for missing tools, unshare).
#
#   tools/check-packaging.sh        # the packages end up in build/pkg-amd64 and build/pkg-arm64
#
# Job: running the steps in tools/packaging/ in their order, after installing
# the tools they use; the first that fails ends the run with its status. Each
# step says what it checks in its first lines, and runs alone as well once
# the tools are there and the steps before it have run.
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
