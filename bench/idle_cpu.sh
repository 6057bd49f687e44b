#!/usr/bin/env bash
# idle_cpu_ms_per_min: CPU time the real program uses per minute while it waits inside the
# backup window (one tick a second, nothing due), under Xvfb with a tray host.
set -euo pipefail
build=${KMB_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}
seconds=${KMB_IDLE_SECONDS:-30}
folder=$(mktemp -d)
display=""
cleanup() {
    [ -n "${program:-}" ] && kill "$program" 2>/dev/null || true
    [ -n "${tray:-}" ] && kill "$tray" 2>/dev/null || true
    [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null || true
    rm -rf "$folder"
}
trap cleanup EXIT

cp "$build/bin/KM_Backup" "$folder/"
mkdir "$folder/Backup"
# Inside the window all day long except after 23:00, so the tick takes its waiting path.
printf 'Filename=%s/daten.mdb\r\nTargetDir=%s/Backup/\r\nVon=00:00\r\nBis=23:59\r\n' "$folder" "$folder" \
    >"$folder/BCK_Settings.ini"

exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1024x768x24 -nolisten tcp 2>/dev/null &
xvfb=$!
read -r -u "$fd" display
export DISPLAY=":$display"
trayer --edge top --align right --widthtype pixel --width 100 --height 32 >/dev/null 2>&1 &
tray=$!
sleep 1
"$folder/KM_Backup" >/dev/null 2>&1 &
program=$!
sleep 3

# Nanoseconds on the CPU, all threads of the process together.
cpu_ns() { cat /proc/"$program"/task/*/schedstat | awk '{sum += $1} END {print sum}'; }
before=$(cpu_ns)
sleep "$seconds"
after=$(cpu_ns)
awk -v ns=$((after - before)) -v s="$seconds" \
    'BEGIN { printf "idle_cpu_ms_per_min: %.1f\n", ns / 1e6 * 60 / s }'
