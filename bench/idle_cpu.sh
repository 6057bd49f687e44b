#!/usr/bin/env bash
# idle_cpu_ms_per_min: CPU time the real tray program uses per minute while it waits inside the
# backup window (one tick a second, nothing due), under Xvfb with a tray host;
# dienst_idle_cpu_ms_per_min: the same of the run without a window ("--dienst"), over the same
# interval.
set -euo pipefail
seconds=${KMB_IDLE_SECONDS:-30}
source "$(dirname "$0")/lib/idle_program.sh"

# Nanoseconds on the CPU, all threads of the process together.
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{sum += $1} END {print sum}'; }
tray_before=$(cpu_ns "$program")
service_before=$(cpu_ns "$service")
sleep "$seconds"
tray_after=$(cpu_ns "$program")
service_after=$(cpu_ns "$service")
awk -v ns=$((tray_after - tray_before)) -v s="$seconds" \
    'BEGIN { printf "idle_cpu_ms_per_min: %.1f\n", ns / 1e6 * 60 / s }'
awk -v ns=$((service_after - service_before)) -v s="$seconds" \
    'BEGIN { printf "dienst_idle_cpu_ms_per_min: %.1f\n", ns / 1e6 * 60 / s }'
