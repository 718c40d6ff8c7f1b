#!/bin/bash
# Builds the project and runs every test. Needs root: the black-box tests run
# the shipped binaries on the simulated board, in private mount namespaces.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/ensure-deps.sh"

echo "== g++: build and all tests"
"$root/tools/build.sh" "$root/build/gcc" -DCMAKE_CXX_COMPILER=g++
ctest --test-dir "$root/build/gcc" --output-on-failure -j2 --timeout 300
