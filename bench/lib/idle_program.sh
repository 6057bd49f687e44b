# Sourced by the idle benchmarks: starts the real program under Xvfb with a tray host, waiting
# inside its backup window (one tick a second, nothing due), and sets $program to its process.
# Everything started here is stopped again when the benchmark exits.
build=${KMB_BUILD_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build}
folder=$(mktemp -d)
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
