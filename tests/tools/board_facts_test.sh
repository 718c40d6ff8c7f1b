#!/bin/bash
# board/facts.sh, the shell's reader of board/facts, under each POSIX shell
# that sources it (dash, bash, and busybox sh where installed):
#   - on the project's board/facts it finds what the build's reader
#     (cmake/BoardFacts.cmake) wrote into generated/board_facts.h, and it
#     starts no process (it runs with an empty PATH);
#   - it orders modules by their positions, not by the file's lines, and a
#     second read forgets the first;
#   - it refuses each malformed file with the reason, and never runs what a
#     name holds.
#
#   tests/tools/board_facts_test.sh BUILD_DIR/generated/board_facts.h
set -uo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/../.." && pwd)
header=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() { # description, then a command that must succeed
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

shells=()
for sh in dash bash; do command -v "$sh" >/dev/null && shells+=("$(command -v "$sh")"); done
[ -x /bin/busybox ] && shells+=("/bin/busybox sh")
echo "shells: ${shells[*]}"

# summary SHELL FILE: what the reader makes of FILE, one fact a line, run
# with no PATH at all so that any program it would start fails.
summary() {
  # shellcheck disable=SC2016,SC2086
  PATH=/nonexistent $1 -c '
    . "$1" || exit 9
    facts_read "$2" || { echo "error: $facts_error"; exit 1; }
    echo "camera removal: $facts_camera_removal"
    echo "camera insertion: $facts_camera_insertion"
    echo "imu removal: $facts_imu_removal"
    echo "imu insertion: $facts_imu_insertion"
    for m in $facts_modules; do
      facts_module "$m" || exit 8
      echo "module $m: $fact_kind $fact_parameter $fact_path"
    done
    echo "clocks: $facts_clocks"
    echo "clock_dir: $facts_clock_dir"
    echo "vic: $facts_vic_dir $facts_vic_devfreq $facts_vic_rate"
  ' sh "$root/board/facts.sh" "$2" 2>&1
}

# ---- the project's facts, as the build's reader saw them ----
# {"name", removal, insertion, takes sync mode, "path"} of one kind, in ORDER
# (1 removal, 2 insertion).
from_header() { # KIND-ARRAY ORDER
  sed -n "/$1\[\] = {/,/^};/p" "$header" | tr -d '{}",' | awk 'NF == 5 && $5 ~ /\.ko$/ { print $2, $3, $1 }' |
    sort -n -k"$2" | awk '{ print $3 }' | paste -sd' '
}
value() { sed -n "s/^inline constexpr const char\* $1 = \"\(.*\)\";$/\1/p" "$header"; }
{
  echo "camera removal: $(from_header kCameraModules 1)"
  echo "camera insertion: $(from_header kCameraModules 2)"
  echo "imu removal: $(from_header kImuModules 1)"
  echo "imu insertion: $(from_header kImuModules 2)"
  for kind in kCameraModules:camera kImuModules:imu; do
    sed -n "/${kind%%:*}\[\] = {/,/^};/p" "$header" | tr -d '{}",' | awk 'NF == 5 && $5 ~ /\.ko$/' |
      while read -r name _ _ sync path; do
        if [ "$sync" = true ]; then parameter=sync_mode; else parameter=-; fi
        echo "module $name: ${kind#*:} $parameter $path"
      done
  done | sort
  echo "clocks: $(sed -n 's/^inline constexpr const char\* kClocks\[\] = {\(.*\)};$/\1/p' "$header" | tr -d '",')"
  echo "clock_dir: $(value kClockDir)"
  echo "vic: $(value kVicDir) $(value kVicDevfreq) $(value kVicRate)"
} >"$work/expected"
check "the build's header lists modules" grep -q '^module ' "$work/expected"
for sh in "${shells[@]}"; do
  # The reader lists modules in the file's order; the header by kind.
  summary "$sh" "$root/board/facts" | awk '/^module /' | sort >"$work/modules"
  summary "$sh" "$root/board/facts" | awk '!/^module /' >"$work/rest"
  { grep -v '^module \|^clocks\|^clock_dir\|^vic' "$work/rest"; cat "$work/modules"; grep '^clocks\|^clock_dir\|^vic' "$work/rest"; } \
    >"$work/seen"
  check "$sh: board/facts reads as the build read it, no process started" diff -u "$work/expected" "$work/seen"
done

# ---- order by position; a second read forgets the first ----
cat >"$work/shuffled" <<'EOF'
# positions out of the lines' order, with a gap; no newline at the end
module imu    i_two   2 1 -         kernel/i2.ko
module camera c_three 5 1 sync_mode kernel/c3.ko  # a comment after a record
module camera c_one   1 3 -         kernel/c1.ko
module imu    i_one   1 2 -         kernel/i1.ko
	module camera c_two   3 2 -         kernel/c2.ko
clock_dir /clk
clock a 1
vic_dir /vic
vic_devfreq devfreq
vic_rate 7
EOF
printf 'clock b 2' >>"$work/shuffled"
for sh in "${shells[@]}"; do
  seen=$(summary "$sh" "$work/shuffled" | sed -n '1,4p;/^clocks/p' | paste -sd'|')
  check "$sh: modules in their positions' order, gaps skipped, last line read" [ "$seen" = \
    "camera removal: c_one c_two c_three|camera insertion: c_three c_two c_one|imu removal: i_one i_two|imu insertion: i_two i_one|clocks: a b" ]
  # shellcheck disable=SC2016
  seen=$(PATH=/nonexistent $sh -c '
    . "$1"; facts_read "$2"; facts_read "$3"
    facts_module c_one && echo "c_one kept"
    facts_module qn_max9296 && echo "$fact_path"
    facts_module "x;echo run" || echo "refused"' sh "$root/board/facts.sh" "$work/shuffled" "$root/board/facts" 2>&1)
  check "$sh: a second read replaces the first; odd names are refused" [ "$seen" = \
    "$(printf 'kernel/drivers/ferroquin/max9296/qn_max9296.ko\nrefused')" ]
done

# ---- refusals: each a change to a small good file, and the reason ----
good='module camera c1 1 1 sync_mode kernel/c1.ko
module imu i1 1 1 - kernel/i1.ko
clock_dir /clk
clock a 1
vic_dir /vic
vic_devfreq devfreq
vic_rate 7'
# sed expression | the reason expected after "FILE: "
# The sed scripts and the names are single-quoted on purpose.
# shellcheck disable=SC2016
refusals=(
  's/^module imu i1 1 1 - /module imu i1 1 1 /|a module record has 6 fields: module imu i1 1 1 kernel/i1.ko'
  's/^module imu i1 1 1/module imu i1 0 1/|malformed module record: module imu i1 0 1 - kernel/i1.ko'
  's/^module imu i1 1 1/module imu i1 1 x/|malformed module record: module imu i1 1 x - kernel/i1.ko'
  's/^module imu/module lidar/|malformed module record: module lidar i1 1 1 - kernel/i1.ko'
  's/ sync_mode / sync /|malformed module record: module camera c1 1 1 sync kernel/c1.ko'
  's#kernel/i1.ko#kernel/i1.o#|malformed module record: module imu i1 1 1 - kernel/i1.o'
  's#kernel/i1.ko#kernel/$(touch${IFS}ran).ko#|malformed module record: module imu i1 1 1 - kernel/$(touch${IFS}ran).ko'
  's/^module imu i1/module imu i1$(touch${IFS}ran)/|malformed module record: module imu i1$(touch${IFS}ran) 1 1 - kernel/i1.ko'
  '$a module imu i2 1 2 - kernel/i2.ko|i2 and i1 share imu removal position 1'
  '$a module imu i1 2 2 - kernel/i1.ko|module i1 appears twice'
  '$a clock a 2|clock a appears twice'
  's/^clock a 1/clock a fast/|malformed clock record: clock a fast'
  '$a fan 3|unknown or malformed record: fan 3'
  's/^vic_rate 7/vic_rate/|unknown or malformed record: vic_rate'
  '/^vic_rate/d|no vic_rate record'
  '/^module imu/d|no imu record'
  '/^clock a/d|no clocks record'
)
for sh in "${shells[@]}"; do
  for case in "${refusals[@]}"; do
    edit=${case%%|*} reason=${case#*|}
    printf '%s\n' "$good" | sed "$edit" >"$work/bad"
    seen=$(cd "$work" && summary "$sh" "$work/bad")
    check "$sh: refused: $reason" [ "$seen" = "error: $work/bad: $reason" ]
  done
  check "$sh: nothing a name held was run" [ ! -e "$work/ran" ]
  check "$sh: a missing file" [ "$(summary "$sh" "$work/missing")" = "error: cannot read $work/missing" ]
done

echo "$failures failed"
[ "$failures" = 0 ]
