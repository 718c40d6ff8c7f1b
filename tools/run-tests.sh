#!/bin/bash
# Builds the project and runs every test, or only the stages named. Needs
# root: the black-box tests run the shipped binaries on the simulated board,
# in private mount namespaces.
#
#   tools/run-tests.sh                   # every stage
#   tools/run-tests.sh sanitizers vm     # these stages only, in the usual order
#   tools/run-tests.sh --help
#
# Stages, in order, under these names:
#   build       g++: everything (build/gcc)
#   g++ suite   the whole suite of that build (also: g++-suite); runs build
#               first when build is not named
#   sanitizers  clang with AddressSanitizer and UndefinedBehaviorSanitizer:
#               the whole suite (build/asan); clang with ThreadSanitizer: the
#               daemon's tests (build/tsan)
#   fuzzing     libFuzzer runs of the command parser and the option reader,
#               KOVA_FUZZ_SECONDS (20) each
#   packages    tools/check-packaging.sh: both packages, lintian, the units,
#               the arm64 unit tests under qemu (build/pkg-amd64, build/pkg-arm64)
#   vm          tools/run-vm-tests.sh --arch all: the amd64 and the arm64
#               package on Debian's kernel of their architecture under qemu,
#               against stand-in driver modules (stage 1), and their units
#               booted by systemd (stage 2); builds the packages first when
#               packages did not run and they are missing or old
# The Debian packages the stages need are installed first, waiting for a
# package lock that another apt holds; the time spent installing, there and
# inside the stages, is the table's "install" row and no stage's.
# Any sanitizer report ends the process that made it, which fails its test.
# A failing stage does not stop the later ones (a stage that needs an
# earlier one that failed is skipped); installing that fails stops the run.
# The run ends with a table of the stages, their results and times, and the
# verdict; the exit status is 0 only when every stage passed, 2 for a usage
# error.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fuzz_seconds=${KOVA_FUZZ_SECONDS:-20}
all_stages=(build "g++ suite" sanitizers fuzzing packages vm)

usage() { sed -n '2,/^set -uo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; }
usage_error() {
  echo "run-tests: $1 (stages: build, \"g++ suite\", sanitizers, fuzzing, packages, vm; see 'tools/run-tests.sh --help')" >&2
  exit 2
}

# The stages to run, from the command line.
declare -A wanted=()
for arg in "$@"; do
  case "$arg" in
    -h|--help) usage; exit 0 ;;
    g++-suite|"g++ suite") wanted["g++ suite"]=1 ;;
    build|sanitizers|fuzzing|packages|vm) wanted[$arg]=1 ;;
    -*) usage_error "unknown option '$arg'" ;;
    *) usage_error "unknown stage '$arg'" ;;
  esac
done
if [ ${#wanted[@]} -eq 0 ]; then
  for s in "${all_stages[@]}"; do wanted[$s]=1; done
fi
if [ -n "${wanted["g++ suite"]:-}" ] && [ -z "${wanted[build]:-}" ]; then
  echo "run-tests: g++ suite runs on the build stage's binaries: running build first (incremental)"
  wanted[build]=1
fi
selected=()
for s in "${all_stages[@]}"; do [ -z "${wanted[$s]:-}" ] || selected+=("$s"); done

names=() results=() seconds=()
# Every ensure-deps run, here or inside a stage, adds its seconds to this file.
export KOVA_INSTALL_LOG
KOVA_INSTALL_LOG=$(mktemp)
trap 'rm -f "$KOVA_INSTALL_LOG"' EXIT
install_seconds() { awk '{ s += $1 } END { print s + 0 }' "$KOVA_INSTALL_LOG"; }

duration() { printf '%dm %02ds' $(($1 / 60)) $(($1 % 60)); }
summary() { # [REASON]: the table and the verdict, then exits
  local i failed=()
  printf '\n==== summary ====\n%-12s %-24s %8s\n' stage result time
  for i in "${!names[@]}"; do
    printf '%-12s %-24s %8s\n' "${names[$i]}" "${results[$i]}" "$(duration "${seconds[$i]}")"
    case "${results[$i]}" in pass|"nothing to install") ;; *) failed+=("${names[$i]}") ;; esac
  done
  if [ ${#failed[@]} -eq 0 ]; then
    echo "verdict: PASS, every stage passed ($(duration "$SECONDS") in all)"
    exit 0
  fi
  echo "verdict: FAIL: $(IFS=,; echo "${failed[*]}" | sed 's/,/, /g') ($(duration "$SECONDS") in all)"
  [ -z "${1:-}" ] || echo "reason: $1"
  exit 1
}

# The packages for the stages chosen (build/gcc holds the tests too, so
# the build stage needs the tests' set); vm installs its own. A failure ends
# the run on the table, with apt's reason.
printf '\n==== install ====\n'
sets=(build)
for s in "${selected[@]}"; do
  case "$s" in
    build|"g++ suite"|sanitizers|fuzzing) sets+=(tests) ;;
    packages) sets+=(packages) ;;
  esac
done
mapfile -t sets < <(printf '%s\n' "${sets[@]}" | awk '!seen[$0]++')
deps_out=$(mktemp)
"$root/tools/ensure-deps.sh" "${sets[@]}" 2>&1 | tee "$deps_out"
status=${PIPESTATUS[0]}
reason=$(grep '^ensure-deps: ' "$deps_out" | tail -n 1)
rm -f "$deps_out"
names+=(install) seconds+=($(install_seconds))
if [ "$status" != 0 ]; then
  results+=(FAIL)
  for s in "${selected[@]}"; do names+=("$s") results+=("not run") seconds+=(0); done
  summary "${reason:-tools/ensure-deps.sh ${sets[*]} exited with status $status}"
fi
if grep -q . "$KOVA_INSTALL_LOG"; then results+=(pass); else results+=("nothing to install"); fi

# stage NAME [--after STAGE] COMMAND [ARG...]: runs COMMAND as one stage,
# stopping it at its first failing command.
stage() {
  local name=$1 after="" start=$SECONDS installing result
  shift
  if [ "$1" = --after ]; then after=$2; shift 2; fi
  [ -n "${wanted[$name]:-}" ] || return 0
  installing=$(install_seconds)
  printf '\n==== %s ====\n' "$name"
  if [ -n "$after" ] && [ -n "${wanted[$after]:-}" ] && [ "$(result_of "$after")" != pass ]; then
    result="skipped ($after failed)"
    echo "$result"
  else
    # Not in a condition: there, bash would ignore set -e inside.
    (set -e; "$@")
    if [ $? = 0 ]; then result=pass; else result=FAIL; fi
  fi
  # Installing inside the stage counts in the install row, not here.
  installing=$(($(install_seconds) - installing))
  seconds[0]=$(install_seconds)
  [ "$installing" = 0 ] || results[0]=pass
  names+=("$name") results+=("$result") seconds+=($((SECONDS - start - installing)))
}
result_of() {
  local i
  for i in "${!names[@]}"; do [ "${names[$i]}" = "$1" ] && echo "${results[$i]}"; done
}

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
summary
