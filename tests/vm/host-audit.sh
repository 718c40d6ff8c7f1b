#!/bin/bash
# Job: the audit of the host for tools/run-vm-tests.sh, which must leave the
# host's packages and /boot as it found them. Snapshots go to DIR:
#
#   tests/vm/host-audit.sh before DIR   # at the start, before any install
#   tests/vm/host-audit.sh tools DIR    # once tools/ensure-deps.sh vm is done
#   tests/vm/host-audit.sh check DIR    # at the end, or when the run ends early
#
# check compares the host with the snapshots: every package installed
# before must keep its version and state after the tools were installed; no
# kernel, udev or initramfs-tools package and nothing in /boot may appear.
# Newly installed tools (tools/ensure-deps.sh) are fine, and so are the
# upgrades apt cannot avoid to install them (a tool that needs a newer
# library than a machine made from an older point release has): check names
# both. It exits 0 when the host passes, 1 when it does not, saying why on
# standard error in run-vm-tests' words.
set -euo pipefail
# One collation for sort, join and comm.
export LC_ALL=C

usage() {
  echo "usage: tests/vm/host-audit.sh before|tools|check DIR" >&2
  exit 2
}
[ $# = 2 ] || usage
case $1 in before|tools|check) ;; *) usage ;; esac
step=$1 dir=$2
mkdir -p "$dir"

packages_now() { dpkg-query -W -f='${binary:Package} ${Version} ${db:Status-Abbrev}\n' | sort; }
boot_now() { find /boot -mindepth 1 2>/dev/null | sort; }

case $step in
  before)
    packages_now >"$dir/host-packages.before"
    rm -f "$dir/host-packages.tools"
    boot_now >"$dir/host-boot.before"
    exit 0 ;;
  tools)
    packages_now >"$dir/host-packages.tools"
    exit 0 ;;
esac

packages_now >"$dir/host-packages.after"
boot_now >"$dir/host-boot.after"
changes() { # BEFORE AFTER: installed packages whose version or state differ
  join -a 1 "$1" "$2" |
    awk '{ before = $2 " " $3; after = $4 " " $5 } before != after { print "  " $1 ": " before " -> " (NF > 3 ? after : "gone") }'
}
# Until the tools were installed, the snapshot after them is the snapshot
# before: a step that ended the run early changed nothing yet.
[ -f "$dir/host-packages.tools" ] || cp "$dir/host-packages.before" "$dir/host-packages.tools"
tools_needed=$(changes "$dir/host-packages.before" "$dir/host-packages.tools")
changed=$(changes "$dir/host-packages.tools" "$dir/host-packages.after")
added=$(join -v 2 "$dir/host-packages.before" "$dir/host-packages.after" | cut -d' ' -f1,2)
forbidden=$(printf '%s\n' "$added" | grep -E '^(linux-(image|headers|modules|kbuild)-|udev[: ]|initramfs-tools|dracut)' || true)
boot=$(comm -13 "$dir/host-boot.before" "$dir/host-boot.after")
status=0
if [ -n "$tools_needed" ]; then
  echo "== vm: upgraded by tools/ensure-deps.sh, which the tools it installed need:"
  echo "$tools_needed"
fi
if [ -n "$added" ]; then
  echo "== vm: installed on the host by tools/ensure-deps.sh: $(printf '%s\n' "$added" | cut -d' ' -f1 | paste -sd' ')"
fi
if [ -n "$changed" ]; then
  echo "run-vm-tests: packages installed before the stages changed:" >&2
  echo "$changed" >&2
  status=1
fi
if [ -n "$forbidden" ]; then
  echo "run-vm-tests: kernel or boot packages installed on the host:" >&2
  echo "$forbidden" | sed 's/^/  /' >&2
  status=1
fi
if [ -n "$boot" ]; then
  echo "run-vm-tests: new files in /boot:" >&2
  echo "$boot" | sed 's/^/  /' >&2
  status=1
fi
exit $status
