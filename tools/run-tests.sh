#!/bin/bash
# Builds the project and runs every test. Needs root: the black-box tests run
# the shipped binaries on the simulated board, in private mount namespaces.
#
# Stages, in order, under these names:
#   build       g++: everything (build/gcc)
#   g++ suite   the whole suite of that build
#   sanitizers  clang with AddressSanitizer and UndefinedBehaviorSanitizer:
#               the whole suite (build/asan); clang with ThreadSanitizer: the
#               daemon's tests (build/tsan)
#   fuzzing     libFuzzer runs of the command parser and the option reader,
#               KOVA_FUZZ_SECONDS (20) each
#   packages    tools/check-packaging.sh: both packages, lintian, the units,
#               the arm64 unit tests under qemu
#   vm          tools/run-vm-tests.sh: the amd64 and the arm64 package on
#               Debian's kernel of their architecture under qemu, against
#               stand-in driver modules (stage 1), and their units booted by
#               systemd (stage 2)
# Any sanitizer report ends the process that made it, which fails its test.
# A failing stage does not stop the later ones (a stage that needs an
# earlier one that failed is skipped). The run ends with a table of the
# stages, their results and times, and the verdict; the exit status is 0
# only when every stage passed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/ensure-deps.sh" tests packages || exit 1
fuzz_seconds=${KOVA_FUZZ_SECONDS:-20}

names=() results=() seconds=()

# stage NAME [--after STAGE] COMMAND [ARG...]: runs COMMAND as one stage,
# stopping it at its first failing command.
stage() {
  local name=$1 after="" start=$SECONDS result
  shift
  if [ "$1" = --after ]; then after=$2; shift 2; fi
  printf '\n==== %s ====\n' "$name"
  if [ -n "$after" ] && [ "$(result_of "$after")" != pass ]; then
    result="skipped ($after failed)"
    echo "$result"
  else
    # Not in a condition: there, bash would ignore set -e inside.
    (set -e; "$@")
    if [ $? = 0 ]; then result=pass; else result=FAIL; fi
  fi
  names+=("$name") results+=("$result") seconds+=($((SECONDS - start)))
}
result_of() {
  local i
  for i in "${!names[@]}"; do [ "${names[$i]}" = "$1" ] && echo "${results[$i]}"; done
}
duration() { printf '%dm %02ds' $(($1 / 60)) $(($1 % 60)); }

# ctest run from the build directory itself: --test-dir prints a line per
# test about changing into it.
suite() { # BUILD_DIR [CTEST ARGS...]
  local dir=$1
  shift
  (cd "$dir" && ctest --output-on-failure -j2 --timeout 600 "$@")
}
build() { "$root/tools/build.sh" "$root/build/gcc" -DCMAKE_CXX_COMPILER=g++; }
sanitizers() {
  "$root/tools/build.sh" "$root/build/asan" -DCMAKE_CXX_COMPILER=clang++ -DKOVA_SANITIZE=address,undefined
  ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1 suite "$root/build/asan"
  "$root/tools/build.sh" "$root/build/tsan" -DCMAKE_CXX_COMPILER=clang++ -DKOVA_SANITIZE=thread
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 KOVA_VOLUME_REQUESTS=10000 \
    suite "$root/build/tsan" -R "^ImuDaemon"
}
fuzzing() {
  "$root/tools/build.sh" "$root/build/fuzz" -DCMAKE_CXX_COMPILER=clang++ -DKOVA_FUZZ=ON -DKOVA_TESTS=OFF \
    -DKOVA_SANITIZE=address,undefined
  "$root/tools/run-fuzz.sh" "$root/build/fuzz" "$fuzz_seconds"
}

stage build build
stage "g++ suite" --after build suite "$root/build/gcc"
stage sanitizers sanitizers
stage fuzzing fuzzing
stage packages "$root/tools/check-packaging.sh"
stage vm --after packages "$root/tools/run-vm-tests.sh" --arch all

printf '\n==== summary ====\n%-12s %-24s %8s\n' stage result time
failed=()
for i in "${!names[@]}"; do
  printf '%-12s %-24s %8s\n' "${names[$i]}" "${results[$i]}" "$(duration "${seconds[$i]}")"
  [ "${results[$i]}" = pass ] || failed+=("${names[$i]}")
done
if [ ${#failed[@]} -eq 0 ]; then
  echo "verdict: PASS, every stage passed ($(duration "$SECONDS") in all)"
  exit 0
fi
echo "verdict: FAIL: $(IFS=,; echo "${failed[*]}" | sed 's/,/, /g') ($(duration "$SECONDS") in all)"
exit 1
