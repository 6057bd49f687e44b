#!/usr/bin/env bash
# idle_rss_mib: resident memory of the real program once it has settled into waiting inside the
# backup window, under Xvfb with a tray host.
set -euo pipefail
seconds=${KMB_IDLE_RSS_SECONDS:-10}
source "$(dirname "$0")/lib/idle_program.sh"

sleep "$seconds"
awk '/^VmRSS:/ { printf "idle_rss_mib: %.1f\n", $2 / 1024 }' /proc/"$program"/status
