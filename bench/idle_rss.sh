#!/usr/bin/env bash
# idle_rss_mib: resident memory of the real tray program once it has settled into waiting inside
# the backup window, under Xvfb with a tray host; dienst_idle_rss_mib: the same of the run
# without a window ("--dienst", no display), measured beside it.
set -euo pipefail
seconds=${KMB_IDLE_RSS_SECONDS:-10}
source "$(dirname "$0")/lib/idle_program.sh"

sleep "$seconds"
awk '/^VmRSS:/ { printf "idle_rss_mib: %.1f\n", $2 / 1024 }' /proc/"$program"/status
awk '/^VmRSS:/ { printf "dienst_idle_rss_mib: %.1f\n", $2 / 1024 }' /proc/"$service"/status
# The run without a window must not have loaded any widget code.
if grep -q 'libQt6Widgets\|libQt6Gui' /proc/"$service"/maps; then
    echo "dienst_widgets_loaded: yes (mapped by the loader)"
else
    echo "dienst_widgets_loaded: no"
fi
