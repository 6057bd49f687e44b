#!/bin/sh
# Runs the test program given as $1 against a private GNOME keyring on a private session bus,
# so the round trip never reaches the user's own keyring. Exits 77 (skipped) where no such
# keyring can be started here.
set -u
test_program=$1

skip() {
    echo "SKIP: $*"
    exit 77
}

for tool in dbus-run-session dbus-send gnome-keyring-daemon secret-tool; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/setup installs it)"
done

scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT INT TERM
mkdir -p "$scratch/home" "$scratch/data" "$scratch/config" "$scratch/cache" "$scratch/runtime"
chmod 700 "$scratch/runtime"
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
    XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/runtime"
# No desktop: nothing may pick a KDE wallet or pop up an unlock prompt.
unset DISPLAY WAYLAND_DISPLAY XDG_CURRENT_DESKTOP DESKTOP_SESSION GNOME_DESKTOP_SESSION_ID \
    KDE_FULL_SESSION KDE_SESSION_VERSION DBUS_SESSION_BUS_ADDRESS
export KMB_PRIVATE_KEYRING=1

dbus-run-session -- true >/dev/null 2>&1 || skip "dbus-run-session cannot start a session bus here"

dbus-run-session -- sh -c '
    # The login keyring gets the empty password and is unlocked from the start.
    echo | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
    # The daemon claims its bus name a moment after it has detached.
    attempt=0
    until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
            grep -q "boolean true"; do
        attempt=$((attempt + 1))
        if [ "$attempt" -gt 100 ]; then
            echo "SKIP: gnome-keyring-daemon did not offer the Secret Service on the private bus"
            exit 77
        fi
        sleep 0.1
    done
    exec "$0"
' "$test_program"
