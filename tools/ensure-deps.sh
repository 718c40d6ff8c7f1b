#!/bin/bash
# Installs, from Debian's packages, whatever the build and the tests need and
# this machine lacks. Does nothing when everything is there.
set -euo pipefail

missing=()
need() { # command-or-path package
  case "$1" in
    /*) [ -e "$1" ] || missing+=("$2") ;;
    *) command -v "$1" >/dev/null 2>&1 || missing+=("$2") ;;
  esac
}
need cmake cmake
need ninja ninja-build
need g++ g++
need clang++ clang
need /usr/src/googletest/CMakeLists.txt googletest
need unshare util-linux
need /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a libclang-rt-14-dev
# Packages: the arm64 cross build and its tests under emulation, CPack's
# dpkg-shlibdeps, lintian, and systemd-analyze (with man for Documentation=).
need aarch64-linux-gnu-g++ g++-aarch64-linux-gnu
need qemu-aarch64-static qemu-user-static
need dpkg-shlibdeps dpkg-dev
need lintian lintian
need systemd-analyze systemd
need deb-systemd-helper init-system-helpers
need man man-db
for extra in "$@"; do need "${extra%%:*}" "${extra#*:}"; done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "ensure-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "ensure-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
