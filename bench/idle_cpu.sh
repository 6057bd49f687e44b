#!/usr/bin/env bash
# idle_cpu_ms_per_min: CPU time the real program uses per minute while it waits inside the
# backup window (one tick a second, nothing due), under Xvfb with a tray host.
set -euo pipefail
seconds=${KMB_IDLE_SECONDS:-30}
source "$(dirname "$0")/lib/idle_program.sh"

# Nanoseconds on the CPU, all threads of the process together.
cpu_ns() { cat /proc/"$program"/task/*/schedstat | awk '{sum += $1} END {print sum}'; }
before=$(cpu_ns)
sleep "$seconds"
after=$(cpu_ns)
awk -v ns=$((after - before)) -v s="$seconds" \
    'BEGIN { printf "idle_cpu_ms_per_min: %.1f\n", ns / 1e6 * 60 / s }'
