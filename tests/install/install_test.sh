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
cmp -s "$(dirname "$binary")/KM_Backup_tray.so" "$prefix/KM_Backup_tray.so" || fail "tray library not installed"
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
[ ! -e "$prefix/KM_Backup" ] && [ ! -e "$prefix/KM_Backup_tray.so" ] || fail "program left"
[ ! -e "$prefix/KM_Backup_odbc" ] || fail "ODBC helper left"
[ -f "$prefix/BCK_Settings.ini" ] && [ -f "$prefix/Backup/daten_07_00.mdb" ] || fail "settings or backups removed"

"$root/scripts/install" --bogus >/dev/null 2>&1 && fail "unknown option accepted"

# The service for a server: a system unit in a folder of the test's own, checked by systemd.
account=$(id -un)
units=$home/units
service_prefix=$home/server/km-backup
KMB_SYSTEMD_UNIT_DIR=$units "$root/scripts/install" --dienst --konto "$account" --prefix "$service_prefix" \
    --binary "$binary" >/dev/null
unit=$units/km-backup.service
[ -f "$unit" ] || fail "no unit written"
cmp -s "$binary" "$service_prefix/KM_Backup" || fail "program for the service not installed"
grep -qx "User=$account" "$unit" || fail "unit does not run as $account"
grep -qx "ExecStart=\"$service_prefix/KM_Backup\" --dienst" "$unit" || fail "wrong ExecStart in the unit"
[ -L "$units/multi-user.target.wants/km-backup.service" ] || fail "unit not enabled"
command -v systemd-analyze >/dev/null || fail "systemd-analyze is missing (scripts/setup installs systemd)"
verify=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify "$unit" 2>&1) ||
    fail "systemd-analyze verify: $verify"
# Warnings about the unit itself (not about the host's other units) count as failures.
if grep -F "km-backup.service" <<<"$verify"; then fail "systemd-analyze verify: $verify"; fi
KMB_SYSTEMD_UNIT_DIR=$units "$root/scripts/install" --dienst --konto kein-solches-konto-da \
    --binary "$binary" >/dev/null 2>&1 && fail "unknown account accepted"
KMB_SYSTEMD_UNIT_DIR=$units "$root/scripts/install" --dienst --uninstall >/dev/null
[ ! -e "$unit" ] && [ ! -e "$units/multi-user.target.wants/km-backup.service" ] || fail "unit left"
[ -x "$service_prefix/KM_Backup" ] || fail "removing the service removed the program"
echo "install: ok"
