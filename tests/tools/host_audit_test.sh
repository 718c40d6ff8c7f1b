#!/bin/bash
# tests/vm/host-audit.sh, the vm stage's guard of the host: what may change
# between its snapshots (tools ensure-deps installs, and the upgrades they
# need) and what fails the stage (a package there before that changed or
# went, a kernel or boot package, a new file in /boot), also when the run
# ended before the tools were installed.
#
# dpkg-query is a fake first on PATH that lists this test's package table;
# /boot is a tmpfs of the test's own, in a private mount namespace (root).
set -uo pipefail
if [ "$(id -u)" != 0 ]; then
  echo "needs root: /boot is replaced in a private mount namespace"
  exit 77
fi
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() { # description, then a command that must succeed
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

mkdir "$work/bin"
cat >"$work/bin/dpkg-query" <<'EOF'
#!/bin/sh
# Package, version and state, one a line, from the table of the moment.
tr ',' '\n' <"$FAKE_PACKAGES"
EOF
chmod 755 "$work/bin/dpkg-query"
export FAKE_PACKAGES=$work/packages PATH="$work/bin:$PATH"

# audit DIR BEFORE TOOLS AFTER BOOT-FILE: the audit's three steps with these
# package tables, over a /boot that holds one file, in a mount namespace of
# their own (the only place the tmpfs is mounted: never the machine's /boot);
# the check's output and status.
audit() {
  # shellcheck disable=SC2016
  unshare -m --propagation private bash -c '
    audit=$1 dir=$2 before=$3 tools=$4 after=$5 boot=$6
    mount -t tmpfs boot /boot || exit 99
    echo vmlinuz-6.1.0-27-amd64 >/boot/old-kernel
    printf "%s" "$before" >"$FAKE_PACKAGES"
    "$audit" before "$dir" || exit 98
    if [ -n "$tools" ]; then
      printf "%s" "$tools" >"$FAKE_PACKAGES"
      "$audit" tools "$dir" || exit 98
    fi
    [ "$boot" = - ] || : >"/boot/$boot"
    printf "%s" "$after" >"$FAKE_PACKAGES"
    exec "$audit" check "$dir"' bash "$root/tests/vm/host-audit.sh" "$@"
}

base='libc6 2.36-9 ii ,zlib1g 1:1.2.13 ii '
# name | packages at the start | after the tools | at the end | file put in
# /boot after the tools (or -) | status | what the output must hold
# (an empty "after the tools" is a run that ended before them)
cases=(
  "nothing changed|$base|$base|$base|-|0|"
  "a tool installed is named|$base|${base},socat 1.7 ii |${base},socat 1.7 ii |-|0|installed on the host by tools/ensure-deps.sh: socat"
  "an upgrade the tools need is named|$base|libc6 2.36-9+deb12u4 ii ,zlib1g 1:1.2.13 ii ,qemu 7 ii |libc6 2.36-9+deb12u4 ii ,zlib1g 1:1.2.13 ii ,qemu 7 ii |-|0|libc6: 2.36-9 ii -> 2.36-9+deb12u4 ii"
  "an upgrade during the stages|$base|$base|libc6 2.37 ii ,zlib1g 1:1.2.13 ii |-|1|libc6: 2.36-9 ii -> 2.37 ii"
  "a package removed during the stages|$base|$base|libc6 2.36-9 ii |-|1|zlib1g: 1:1.2.13 ii -> gone"
  "a package's state changed|$base|$base|libc6 2.36-9 rc ,zlib1g 1:1.2.13 ii |-|1|libc6: 2.36-9 ii -> 2.36-9 rc"
  "a kernel installed with the tools|$base|${base},linux-image-6.1.0-28-cloud-amd64 6.1.119-1 ii |${base},linux-image-6.1.0-28-cloud-amd64 6.1.119-1 ii |-|1|  linux-image-6.1.0-28-cloud-amd64 6.1.119-1"
  "udev installed|$base|$base|${base},udev 252 ii |-|1|  udev 252"
  "initramfs-tools installed|$base|$base|${base},initramfs-tools 0.142 ii |-|1|  initramfs-tools 0.142"
  "a new file in /boot|$base|$base|$base|vmlinuz-6.1.0-28-cloud-amd64|1|  /boot/vmlinuz-6.1.0-28-cloud-amd64"
  "ended before the tools, nothing changed|$base||$base|-|0|"
  "ended before the tools, an upgrade|$base||libc6 2.37 ii ,zlib1g 1:1.2.13 ii |-|1|libc6: 2.36-9 ii -> 2.37 ii"
)
for case in "${cases[@]}"; do
  IFS='|' read -r name before tools after boot status expected <<<"$case"
  dir=$work/audit
  rm -rf "$dir"
  out=$(audit "$dir" "$before" "$tools" "$after" "$boot" 2>&1)
  seen=$?
  failed_before=$failures
  check "$name: status $status" [ "$seen" = "$status" ]
  if [ -n "$expected" ]; then
    check "$name: says so" grep -qF -- "$expected" <<<"$out"
  else
    check "$name: says nothing" [ -z "$out" ]
  fi
  [ "$failures" = "$failed_before" ] || printf '%s\n' "$out"
done

echo "$failures failed"
[ "$failures" = 0 ]
