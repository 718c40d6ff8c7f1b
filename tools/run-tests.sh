#!/bin/bash
# Builds the project and runs every test. Needs root: the black-box tests run
# the shipped binaries on the simulated board, in private mount namespaces.
#
#   1. g++: the whole suite
#   2. clang with AddressSanitizer and UndefinedBehaviorSanitizer: the whole suite
#   3. clang with ThreadSanitizer: the daemon's tests
#   4. libFuzzer smoke runs of the command parser and the option reader
# Any sanitizer report ends the process that made it, which fails its test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/ensure-deps.sh"
fuzz_seconds=${KOVA_FUZZ_SECONDS:-20}
ctest_args=(--output-on-failure -j2 --timeout 600)

echo "== 1. g++: build and all tests"
"$root/tools/build.sh" "$root/build/gcc" -DCMAKE_CXX_COMPILER=g++
ctest --test-dir "$root/build/gcc" "${ctest_args[@]}"

echo "== 2. clang, AddressSanitizer + UndefinedBehaviorSanitizer: all tests"
"$root/tools/build.sh" "$root/build/asan" -DCMAKE_CXX_COMPILER=clang++ -DKOVA_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$root/build/asan" "${ctest_args[@]}"

echo "== 3. clang, ThreadSanitizer: the daemon's tests"
"$root/tools/build.sh" "$root/build/tsan" -DCMAKE_CXX_COMPILER=clang++ -DKOVA_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 KOVA_VOLUME_REQUESTS=10000 \
  ctest --test-dir "$root/build/tsan" "${ctest_args[@]}" -R "^ImuDaemon"

echo "== 4. fuzzing, ${fuzz_seconds}s per target"
"$root/tools/build.sh" "$root/build/fuzz" -DCMAKE_CXX_COMPILER=clang++ -DKOVA_FUZZ=ON -DKOVA_TESTS=OFF \
  -DKOVA_SANITIZE=address,undefined
"$root/tools/run-fuzz.sh" "$root/build/fuzz" "$fuzz_seconds"

# ---- Debian packages (amd64, arm64), units, arm64 unit tests under qemu ----
echo "== packages"
"$root/tools/check-packaging.sh"
