#!/bin/bash
# The demo's last step, run by run-demo.sh inside a simulated board whose
# insmod refuses qn_max96712 (simboard --refuse): a bring-up as at boot, then
# what it did, step by step, as driver_loader --last shows it.
set -uo pipefail
bin=$1
section() { printf '\n==== %s ====\n' "$*"; }

section "driver_loader on a board that refuses qn_max96712 (log off, as a boot without a journal)"
"$bin/driver_loader"
echo "exit status: $? (always 0: the boot goes on; the report says what failed)"

section "driver_loader --last: the run, step by step"
"$bin/driver_loader" --last
echo "exit status: $? (0 no step failed, 1 a step failed, 2 no report)"

section "driver_loader --last --json (the summary)"
"$bin/driver_loader" --last --json | sed -n 's/.*"summary": \("[^"]*"\).*/\1/p'
exit 0
