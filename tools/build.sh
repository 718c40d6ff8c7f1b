#!/bin/bash
# tools/build.sh DIR [CMAKE ARGS...]: configures (once) and builds the project in DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
echo "build.sh: configuring $dir"
cmake -S "$root" -B "$dir" -G Ninja -DKOVA_WERROR=ON "$@" >/dev/null
cmake --build "$dir"
