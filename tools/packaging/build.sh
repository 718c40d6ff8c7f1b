#!/bin/bash
# Job: the two Release builds the packages are made from, with Debian's usual
# hardening: amd64 native (build/pkg-amd64, without the tests) and arm64
# cross-built with cmake/aarch64-linux-gnu.cmake (build/pkg-arm64, with the
# unit tests, which tools/packaging/arm64-tests.sh runs under qemu).
# One step of tools/check-packaging.sh.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"

# Debian's usual hardening, as dpkg-buildflags would give it.
hardening=(-DCMAKE_CXX_FLAGS="-fstack-protector-strong -D_FORTIFY_SOURCE=2"
           -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro,-z,now")
release=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr "${hardening[@]}")

echo "== packages: amd64 build"
"$root/tools/build.sh" "$amd64_dir" "${release[@]}" -DKOVA_TESTS=OFF

echo "== packages: arm64 cross build"
"$root/tools/build.sh" "$arm64_dir" "${release[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake"
