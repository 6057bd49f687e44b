#!/usr/bin/env bash
# Installs the built program into a scratch home, checks the program folder and both desktop
# entries, then uninstalls and checks that settings and backups stay.
set -euo pipefail
binary=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME= XDG_CONFIG_HOME=
unset XDG_DATA_HOME XDG_CONFIG_HOME

fail() { echo "FAIL: $*" >&2; exit 1; }

"$root/scripts/install" --binary "$binary" >/dev/null
prefix=$home/.local/share/km-backup
[ -x "$prefix/KM_Backup" ] || fail "program not installed"
cmp -s "$binary" "$prefix/KM_Backup" || fail "installed program differs from the build"
for helper in KM_Backup_odbc KM_Backup_odbc32; do
    [ -x "$prefix/$helper" ] || fail "ODBC helper $helper not installed"
    cmp -s "$(dirname "$binary")/$helper" "$prefix/$helper" || fail "$helper differs from the build"
done
for entry in "$home/.local/share/applications/km-backup.desktop" "$home/.config/autostart/km-backup.desktop"; do
    [ -f "$entry" ] || fail "missing $entry"
    grep -qx "Exec=\"$prefix/KM_Backup\"" "$entry" || fail "wrong Exec in $entry"
    icon=$(sed -n 's/^Icon=//p' "$entry")
    [ -s "$icon" ] || fail "icon $icon missing"
done

# What the program writes beside itself survives an update and the uninstall.
printf 'Filename=x\r\n' >"$prefix/BCK_Settings.ini"
mkdir -p "$prefix/Backup" && echo alt >"$prefix/Backup/daten_07_00.mdb"
"$root/scripts/install" --binary "$binary" >/dev/null
[ "$(cat "$prefix/BCK_Settings.ini")" = $'Filename=x\r' ] || fail "update changed the settings"

"$root/scripts/install" --uninstall >/dev/null
[ ! -e "$home/.local/share/applications/km-backup.desktop" ] || fail "menu entry left"
[ ! -e "$home/.config/autostart/km-backup.desktop" ] || fail "autostart entry left"
[ ! -e "$prefix/KM_Backup" ] || fail "program left"
[ ! -e "$prefix/KM_Backup_odbc" ] || fail "ODBC helper left"
[ -f "$prefix/BCK_Settings.ini" ] && [ -f "$prefix/Backup/daten_07_00.mdb" ] || fail "settings or backups removed"

"$root/scripts/install" --bogus >/dev/null 2>&1 && fail "unknown option accepted"
echo "install: ok"
