#!/bin/sh
# The Jetson clock controls do not exist on this kernel: as in stage 1, the
# BPMP debugfs files the loader writes are tmpfs files here, laid out as on
# a board (board/facts), so that a bring-up at boot can succeed whole. Run
# by kova-vm-clocks.service before kova_t_daemon.service. The VIC controls
# are left out: VICBooster is 0 as shipped, so no step writes them.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
here=/usr/local/lib/kova-vm
# shellcheck source-path=SCRIPTDIR/../../.. source=board/facts.sh
. "$here/facts.sh"
facts_read "$here/facts" || { echo "kova-vm-clocks: $facts_error" >&2; exit 1; }
mount -t tmpfs clocks /sys/kernel/debug
for name in $facts_clocks; do
  facts_clock "$name"
  d=$facts_clock_dir/$name
  mkdir -p "$d"
  echo 0 >"$d/mrq_rate_locked"
  echo "$fact_max_rate" >"$d/max_rate"
  echo 0 >"$d/rate"
done
