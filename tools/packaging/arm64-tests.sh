#!/bin/bash
# Job: the unit tests of the arm64 build (build/pkg-arm64) under qemu user
# emulation, before its package is made. One step of tools/check-packaging.sh.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"

echo "== packages: arm64 unit tests under qemu-aarch64"
grep -q qemu-aarch64 "$arm64_dir"/tests/unit_tests*_tests.cmake ||
  fail "the arm64 tests would not run under qemu (CMAKE_CROSSCOMPILING_EMULATOR unset)"
# ctest's note about changing directory is noise; its status still counts (pipefail).
ctest --test-dir "$arm64_dir" -L unit --no-tests=error --output-on-failure -j2 2>&1 |
  grep -v '^Internal ctest changing into directory'
