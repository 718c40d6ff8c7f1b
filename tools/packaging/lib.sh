# What the scripts of tools/packaging/ share, sourced by each: the project's
# root, the two build directories and their packages, and how a check fails.
# shellcheck shell=bash disable=SC2034
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
amd64_dir=$root/build/pkg-amd64
arm64_dir=$root/build/pkg-arm64

fail() {
  echo "check-packaging: $*" >&2
  exit 1
}

deb_in() { # build-dir: the package made there (tools/packaging/debs.sh)
  local debs=("$1"/kova-t-drivers_*.deb)
  [ -f "${debs[0]}" ] || fail "no package in $1: tools/packaging/debs.sh makes it"
  [ ${#debs[@]} = 1 ] || fail "more than one package in $1"
  echo "${debs[0]}"
}
