#!/bin/bash
# run-tests.sh's stage names: --help lists them, an unknown one is a usage
# error, and the stages named are the ones the run's table holds (g++ suite
# with build before it). The stages are not run: every tool is hidden and a
# fake apt-get fails at once, so the run ends on its table right after the
# install row, listing the stages it would have run.
set -uo pipefail
unset KOVA_INSTALL_LOG
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

help=$("$root/tools/run-tests.sh" --help)
check "--help exits 0" [ $? = 0 ]
for stage in build "g++ suite" sanitizers fuzzing packages vm; do
  check "--help names $stage" grep -q "^  $stage  " <<<"$help"
done
err=$("$root/tools/run-tests.sh" build sanitiser 2>&1 >/dev/null)
check "an unknown stage is a usage error (status $?)" [ $? = 2 ]
check "the usage error names it" grep -q "^run-tests: unknown stage 'sanitiser'" <<<"$err"

mkdir "$work/bin"
printf '#!/bin/sh\necho "E: nothing is installed here" >&2\nexit 100\n' > "$work/bin/apt-get"
chmod 755 "$work/bin/apt-get"
# Copies of the few tools the command needs, so that nothing done to them
# reaches the machine's own.
for tool in bash id awk tee cat tail grep sed mktemp rm dirname; do
  cp "$(command -v "$tool")" "$work/bin/$tool"
done
# stages() ARGS...: the stage rows of the table a run with ARGS ends on.
stages() {
  PATH="$work/bin" "$root/tools/run-tests.sh" "$@" 2>&1 |
    sed -n '/^==== summary ====$/,$p' | awk '/not run/ { sub(/ +not run.*/, ""); print }' | paste -sd,
}
check "sanitizers vm: those two" [ "$(stages vm sanitizers)" = "sanitizers,vm" ]
check "\"g++ suite\": build first" [ "$(stages "g++ suite")" = "build,g++ suite" ]
check "g++-suite fuzzing build" [ "$(stages g++-suite fuzzing build)" = "build,g++ suite,fuzzing" ]
check "no name: every stage" [ "$(stages)" = "build,g++ suite,sanitizers,fuzzing,packages,vm" ]

echo "$failures failed"
[ "$failures" = 0 ]
