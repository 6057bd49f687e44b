# Sourced by the idle benchmarks: starts the real program twice, each waiting inside its backup
# window (one tick a second, nothing due): the tray program under Xvfb with a tray host
# ($program) and, in a program folder of its own, the run without a window "--dienst" with no
# display at all ($service). Everything started here is stopped again when the benchmark exits.
build=${KMB_BUILD_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build}
folder=$(mktemp -d)
cleanup() {
    [ -n "${program:-}" ] && kill "$program" 2>/dev/null || true
    [ -n "${service:-}" ] && kill "$service" 2>/dev/null || true
    [ -n "${tray:-}" ] && kill "$tray" 2>/dev/null || true
    [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$folder"
}
trap cleanup EXIT

for kind in tray dienst; do
    mkdir -p "$folder/$kind/Backup"
    cp "$build/bin/KM_Backup" "$folder/$kind/"
    # Inside the window all day long except after 23:00, so the tick takes its waiting path.
    printf 'Filename=%s/daten.mdb\r\nTargetDir=%s/Backup/\r\nVon=00:00\r\nBis=23:59\r\n' \
        "$folder/$kind" "$folder/$kind" >"$folder/$kind/BCK_Settings.ini"
done

# The tray program loads its windows from the library beside it; the run without a window
# needs none.
cp "$build/bin/KM_Backup_tray.so" "$folder/tray/"
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$folder/dienst/KM_Backup" --dienst >/dev/null 2>&1 &
service=$!

exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1024x768x24 -nolisten tcp 2>/dev/null &
xvfb=$!
read -r -u "$fd" display
export DISPLAY=":$display"
trayer --edge top --align right --widthtype pixel --width 100 --height 32 >/dev/null 2>&1 &
tray=$!
sleep 1
"$folder/tray/KM_Backup" >/dev/null 2>&1 &
program=$!
sleep 3
