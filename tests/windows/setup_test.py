#!/usr/bin/env python3
"""KM_Backup-Setup.exe and the installed program as a user meets them, under Wine on an X server
of its own (Xvfb) with openbox and the trayer notification area: a silent install into a fresh
Wine prefix, the first start, a manual backup started from the tray icon, an update over the
running program and a silent uninstall. scripts/test-windows runs it.

    setup_test.py <KM_Backup-Setup.exe> <work folder> <fixtures folder> <result file>

The result file gets one line per part, "setup: passed" or "setup: failed (<reason>)", and the
same for "manual backup"; the exit status is 0 only when both passed."""

import os
import re
import shutil
import subprocess
import sys
import time

from checks import Failed, check, read, wait_for

SETUP, WORK, FIXTURES, RESULT = (os.path.abspath(path) for path in sys.argv[1:5])
WINE = "/usr/lib/wine/wine64" if os.path.exists("/usr/lib/wine/wine64") else "wine"
PREFIX = os.path.join(WORK, "prefix")
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\KM_Backup"
SETTINGS_TITLE = "Kestrelmontagen - Backup"
TREE_LINE = re.compile(r'^\s*(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)): \((?:"([^"]*)" "[^"]*")?\)\s+'
                       r'(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)')


class Desktop:
    def __init__(self):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            display = ":" + pipe.readline().strip()
        self.env = dict(os.environ, DISPLAY=display, WINEPREFIX=PREFIX, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d", WINELOADER=WINE)
        for name in ("WINEPATH", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)
        self.helpers = [subprocess.Popen(["openbox"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
        wait_for("the window manager", lambda: "_NET_SUPPORTING_WM_CHECK" in self.x("xprop", "-root"), 10)
        self.helpers.append(subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
             "--height", "32", "--SetDockType", "true", "--expand", "false"],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for("the tray", lambda: '"panel"' in self.x("xwininfo", "-root", "-tree"), 10)

    def x(self, *args):
        return subprocess.run(args, env=self.env, capture_output=True, text=True).stdout

    def wine(self, *args, timeout=300, cwd=None):
        # No pipes: a program the setup starts would hold them open after the setup has ended.
        return subprocess.run([WINE, *args], env=self.env, cwd=cwd, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=timeout).returncode

    def start(self, program, cwd):
        return subprocess.Popen([WINE, program], env=self.env, cwd=cwd,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def end_wine(self):
        subprocess.run(["wineserver", "-k"], env=self.env)
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=60)

    def tree(self):
        found = []
        for line in self.x("xwininfo", "-root", "-tree").splitlines():
            match = TREE_LINE.match(line)
            if match:
                window, name, owner, width, height, x, y = match.groups()
                found.append((window, name or "", owner or "", int(width), int(height), int(x), int(y)))
        return found

    def tray_icon(self):
        # Wine's explorer embeds the icons it shows in the notification area.
        for window, _, owner, width, height, x, y in self.tree():
            if owner == "explorer.exe" and 8 <= width <= 60 and 8 <= height <= 60 and y < 40:
                return x, y, width, height
        return None

    def window(self, title):
        for window, name, _, width, height, x, y in self.tree():
            if name == title and "IsViewable" in self.x("xwininfo", "-id", window):
                return x, y, width, height
        return None

    def click(self, x, y):
        self.x("xdotool", "mousemove", str(int(x)), str(int(y)), "sleep", "0.2", "click", "1")

    def close(self):
        for process in reversed(self.helpers):
            process.terminate()
            process.wait(5)
        self.xvfb.terminate()
        self.xvfb.wait(5)


def running():
    # Wine shows a program started from Windows by its Windows path.
    return subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True).stdout


def registry_has_uninstall_entry(desktop):
    result = subprocess.run([WINE, "reg", "query", UNINSTALL_KEY, "/v", "UninstallString"],
                            env=desktop.env, capture_output=True, text=True, timeout=120)
    return result.returncode == 0 and "Deinstallieren.exe" in result.stdout


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    results = {"setup": None, "manual backup": None}
    desktop = Desktop()
    try:
        run(desktop, results)
    except (Failed, subprocess.TimeoutExpired) as failure:
        results["setup"] = f"failed ({failure})"
    finally:
        try:
            desktop.end_wine()
        finally:
            desktop.close()
    for part in results:
        if results[part] is None:
            results[part] = "failed (not reached: the setup failed before)"
    with open(RESULT, "w") as stream:
        for part, outcome in results.items():
            stream.write(f"{part}: {outcome}\n")
    return 0 if all(outcome == "passed" for outcome in results.values()) else 1


def run(desktop, results):
    started = time.monotonic()
    def stage(text):
        print(f"[{time.monotonic() - started:5.0f} s] {text}", flush=True)

    stage("a fresh Wine prefix")
    check(desktop.wine("wineboot", "--init") == 0, "wineboot failed")
    subprocess.run(["wineserver", "-w"], env=desktop.env, timeout=120)
    users = os.path.join(PREFIX, "drive_c", "users")
    user = next(name for name in os.listdir(users) if name != "Public")
    home = os.path.join(users, user)
    folder = os.path.join(home, "AppData", "Local", "Programs", "KM_Backup")
    menu = os.path.join(home, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs")
    startup = os.path.join(menu, "StartUp", "KM_Backup.lnk")
    windows_folder = f"C:\\users\\{user}\\AppData\\Local\\Programs\\KM_Backup"
    program = os.path.join(folder, "KM_Backup.exe")
    windows_program = windows_folder + "\\KM_Backup.exe"
    settings_path = os.path.join(folder, "BCK_Settings.ini")
    log_path = os.path.join(folder, "BCK_Backup.log")

    stage("silent install")
    check(desktop.wine(SETUP, "/S") == 0, "the silent install failed")
    for name in ("KM_Backup.exe", "KM_Backup.com", "Qt6Core.dll", os.path.join("platforms", "qwindows.dll"),
                 "LIESMICH.txt", "Deinstallieren.exe"):
        check(os.path.isfile(os.path.join(folder, name)), f"{name} is not in {folder}")
    check(os.path.isfile(startup), "no shortcut in the Startup folder")
    check(os.path.isfile(os.path.join(menu, "KM_Backup.lnk")), "no Start menu entry")
    check(registry_has_uninstall_entry(desktop), "no uninstall entry under " + UNINSTALL_KEY)
    check(not os.path.exists(settings_path), "the setup wrote a settings file")

    stage("first start of the installed program")
    first = desktop.start(program, folder)
    backups = os.path.join(folder, "Backup")
    written = wait_for("the first-start settings", lambda: os.path.exists(settings_path) and read(settings_path), 120)
    expected = f"Filename=\r\nTargetDir={windows_folder}\\Backup\\\r\nVon=07:00\r\nBis=18:00\r\n".encode()
    check(written == expected, f"first-start settings: {written!r}, expected {expected!r}")
    check(os.path.isdir(backups), "no Backup folder beside the program")
    desktop.end_wine()
    first.wait(30)

    stage("a manual backup from the tray icon")
    # Where an office keeps its database: a folder of its own on drive C:, named by its full path.
    data = os.path.join(PREFIX, "drive_c", "Daten")
    os.makedirs(data)
    database = os.path.join(data, "nwind-jet3.mdb")
    fixture = os.path.join(FIXTURES, "nwind-jet3.mdb")
    if os.path.exists(fixture):
        shutil.copyfile(fixture, database)
        os.chmod(database, 0o644)
    with open(settings_path, "wb") as stream:
        stream.write(expected.replace(b"Filename=\r\n", b"Filename=C:\\Daten\\nwind-jet3.mdb\r\n"))
    user_program = desktop.start(program, folder)
    try:
        check(os.path.exists(fixture), f"the fixture {fixture} is missing")
        manual_backup(desktop, backups, database, log_path, windows_folder)
        results["manual backup"] = "passed"
    except Failed as failure:
        results["manual backup"] = f"failed ({failure})"
    stage("manual backup " + results["manual backup"])

    stage("update install over the running program")
    check(user_program.poll() is None, "KM_Backup did not keep running")
    with open(os.path.join(folder, "BCK_Backup.1.log"), "wb") as stream:
        stream.write(b"rotated\r\n")
    kept = {path: read(path) for path in (settings_path, log_path, os.path.join(folder, "BCK_Backup.1.log"))
            if os.path.exists(path)}
    kept_backups = sorted(os.listdir(backups))
    check(desktop.wine(SETUP, "/S") == 0, "the update install failed")
    check(user_program.poll() is not None, "the running KM_Backup was not ended by the update")
    check(user_program.returncode == 0, f"KM_Backup ended with {user_program.returncode}, not through its exit")
    for path, content in kept.items():
        check(read(path) == content, f"the update changed {os.path.basename(path)}")
    check(os.path.isfile(startup), "the update lost the Startup shortcut")
    # Silently updated, the program that ran is started again.
    wait_for("the program started again", lambda: windows_program in running(), 60)

    stage("silent uninstall")
    check(desktop.wine(os.path.join(folder, "Deinstallieren.exe"), "/S") == 0, "the silent uninstall failed")
    # The uninstaller goes on from a copy of itself in the temporary folder; its entry goes last.
    wait_for("the uninstall", lambda: not registry_has_uninstall_entry(desktop), 120)
    check(windows_program not in running(), "the uninstall did not end KM_Backup")
    for name in ("KM_Backup.exe", "KM_Backup.com", "Qt6Core.dll", "platforms", "translations", "LIESMICH.txt",
                 "qt.conf"):
        check(not os.path.exists(os.path.join(folder, name)), f"the uninstall left {name}")
    check(not os.path.exists(startup), "the uninstall left the Startup shortcut")
    check(not os.path.exists(os.path.join(menu, "KM_Backup.lnk")), "the uninstall left the Start menu entry")
    check(not registry_has_uninstall_entry(desktop), "the uninstall left its entry")
    for path, content in kept.items():
        check(os.path.exists(path) and read(path) == content, f"the uninstall did not keep {os.path.basename(path)}")
    check(sorted(os.listdir(backups)) == kept_backups, "the uninstall did not keep the backups")
    results["setup"] = "passed"
    stage("setup passed")


def manual_backup(desktop, backups, database, log_path, windows_folder):
    # The icon may show before the program listens to it: a click that opens nothing is repeated.
    for attempt in range(6):
        x, y, width, height = wait_for("the icon in the tray", desktop.tray_icon, 120)
        desktop.click(x + width / 2, y + height / 2)
        try:
            window = wait_for("the settings window after a click on the icon",
                              lambda: desktop.window(SETTINGS_TITLE), 10)
            break
        except Failed:
            if attempt == 5:
                raise
    time.sleep(1)
    x, y, width, height = desktop.window(SETTINGS_TITLE) or window
    # The window's controls sit where they were drawn, in twips; the menu bar is above them.
    scale = width / 5205
    menu_bar = height - round(4395 * scale)
    desktop.click(x + (3180 + 1935 / 2) * scale, y + menu_bar + (3420 + 315 / 2) * scale)
    copies = wait_for("the backup file", lambda: [name for name in os.listdir(backups)
                                                 if re.fullmatch(r"nwind-jet3_\d\d_\d\d\.mdb", name)], 180)
    check(len(copies) == 1, f"more than one backup: {copies}")
    copy = os.path.join(backups, copies[0])
    wait_for("the log line", lambda: os.path.exists(log_path) and read(log_path).count(b"\r\n") >= 2, 30)
    check(read(copy) == read(database), f"{copies[0]} differs from the database")
    lines = read(log_path).decode("cp1252").split("\r\n")
    pattern = (r"\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d;manuell;;OK;"
               + re.escape(f"{windows_folder}\\Backup\\{copies[0]}") + ";"
               + str(os.path.getsize(database)) + r";\d+,\d;")
    check(len(lines) == 3 and re.fullmatch(pattern, lines[1]), f"log: {lines!r}")


if __name__ == "__main__":
    sys.exit(main())
