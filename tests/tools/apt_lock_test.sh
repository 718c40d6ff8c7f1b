#!/bin/bash
# The package step of run-tests.sh, run-demo.sh and ensure-deps.sh when
# another apt holds the package lock: ensure-deps waits for it, and when
# installing fails all the same, both commands still end on their table with
# the verdict and apt's reason.
#
# Nothing real is installed: a fake apt-get first on PATH records its
# arguments and takes a lock file of this test's own (with flock) for as long
# as its -o DPkg::Lock::Timeout allows, failing as apt does when it cannot.
set -uo pipefail
# Run by run-tests.sh's suite: its fake installs are not the run's.
unset KOVA_INSTALL_LOG
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
holder=
cleanup() {
  [ -z "$holder" ] || kill "$holder" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
check() { # description, then a command that must succeed
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

export FAKE_APT_LOCK=$work/lock FAKE_APT_CALLS=$work/calls
mkdir "$work/fake"
cat > "$work/fake/apt-get" <<'FAKE'
#!/bin/bash
echo "$*" >> "$FAKE_APT_CALLS"
wait_seconds=0
for arg; do case "$arg" in DPkg::Lock::Timeout=*) wait_seconds=${arg#*=} ;; esac; done
exec 9> "$FAKE_APT_LOCK"
if ! flock -w "$wait_seconds" 9; then
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
echo "fake apt-get: $1 done"
FAKE
chmod 755 "$work/fake/apt-get"

# hold SECONDS: another "apt" holds the lock for that long, from now on.
hold() {
  rm -f "$work/held"
  (exec 9> "$FAKE_APT_LOCK"; flock 9; touch "$work/held"; exec sleep "$1") &
  holder=$!
  while [ ! -e "$work/held" ]; do sleep 0.05; done
}
release() { kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null; holder=; }

# 1. A lock held for 3 s: ensure-deps says what it waits for, waits, installs.
: > "$FAKE_APT_CALLS"
hold 3
start=$SECONDS
out=$(PATH="$work/fake:$PATH" KOVA_APT_LOCK_TIMEOUT=60 \
  "$root/tools/ensure-deps.sh" build kova-test-no-such-tool:kova-test-package 2>&1)
status=$?
took=$((SECONDS - start))
release
check "ensure-deps installs once the lock is free (status $status)" [ "$status" = 0 ]
check "ensure-deps waited for the lock (${took} s)" [ "$took" -ge 2 ]
check "ensure-deps says what it waits for" grep -q "holds the package lock (/var/lib/dpkg/lock-frontend.*waiting up to 60 s" <<<"$out"
check "apt-get update and install both wait for the lock" \
  [ "$(grep -c -- '-o DPkg::Lock::Timeout=60' "$FAKE_APT_CALLS")" = 2 ]
check "the package is installed" grep -q "^-q -o DPkg::Lock::Timeout=60 install -y --no-install-recommends kova-test-package$" "$FAKE_APT_CALLS"

# 2. A lock held past the wait: ensure-deps fails with apt's reason last.
hold 60
err=$(PATH="$work/fake:$PATH" KOVA_APT_LOCK_TIMEOUT=1 \
  "$root/tools/ensure-deps.sh" build kova-test-no-such-tool:kova-test-package 2>&1 >/dev/null)
status=$?
check "ensure-deps fails when the lock stays held (status $status)" [ "$status" = 1 ]
check "ensure-deps ends on apt's reason" [ "$(tail -n 1 <<<"$err")" = \
  "ensure-deps: installing kova-test-package failed: E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" ]

# 3. The same for the two commands: the machine's tools are hidden behind a
# PATH of a few basic ones, so that they have something to install; copies,
# so that nothing done to them reaches the machine's own.
mkdir "$work/basic"
for tool in bash id awk tee cat tail grep sed mktemp rm sleep flock dirname date; do
  cp "$(command -v "$tool")" "$work/basic/$tool"
done
for command in "run-tests.sh build" "run-demo.sh"; do
  out=$(PATH="$work/fake:$work/basic" KOVA_APT_LOCK_TIMEOUT=1 "$root/tools/"$command 2>&1)
  status=$?
  check "$command: exit status 1 (got $status)" [ "$status" = 1 ]
  summary=$(sed -n '/^==== summary ====$/,$p' <<<"$out")
  check "$command: ends on its table" [ -n "$summary" ]
  check "$command: the install row failed" grep -Eq '^(install|packages) +FAIL' <<<"$summary"
  check "$command: the verdict is FAIL" grep -q '^verdict: FAIL' <<<"$summary"
  check "$command: the reason is apt's" grep -q '^reason: ensure-deps: installing .* failed: E: Could not get lock' <<<"$summary"
  [ "$command" != "run-tests.sh build" ] || check "$command: build did not run" grep -Eq '^build +not run' <<<"$summary"
done
release

echo "$failures failed"
[ "$failures" = 0 ]
