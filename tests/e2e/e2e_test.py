#!/usr/bin/env python3
"""Drives the real KM_Backup under Xvfb, with openbox as window manager and trayer as the
notification area, and checks from outside what a user would see and what lands on disk."""

import csv
import fcntl
import glob
import itertools
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BINARY = os.environ.get("KMB_BINARY", "")
FIXTURES = os.environ.get("KMB_FIXTURES_DIR", "")
# The ODBC helpers lie beside the program; every test-open runs in one of them.
HELPERS = ("KM_Backup_odbc", "KM_Backup_odbc32")
# A test ODBC driver whose connect never returns, and the real one for Access databases.
UNANSWERING_DRIVER = os.environ.get("KMB_UNANSWERING_DRIVER", "")
MDB_DRIVER = os.environ.get("KMB_MDB_DRIVER", "")
ACCESS_DRIVER_NAME = "Microsoft Access Driver (*.mdb)"
FAKETIME_LIBRARIES = sorted(glob.glob("/usr/lib/*/faketime/libfaketime.so.1"))
SETTINGS_TITLE = "Kestrelmontagen - Backup"
BOX_TITLE = "KM_Backup"
TREE_LINE = re.compile(r'^\s*(0x[0-9a-f]+) "(.*)": \(.*\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)')


def run(*args, check=True):
    return subprocess.run(args, check=check, capture_output=True, text=True).stdout


ON_TIMEOUT = []  # callbacks that describe the screen when a wait fails


def wait_for(what, condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            details = "".join(describe() for describe in ON_TIMEOUT)
            raise AssertionError(f"timed out waiting for {what}\n{details}")
        time.sleep(0.05)


def same_file(first, second):
    one, other = os.stat(first), os.stat(second)
    return (one.st_dev, one.st_ino) == (other.st_dev, other.st_ino)


def read(path):
    with open(path, "rb") as file:
        return file.read()


TEMPORARY_NAME = re.compile(r"\.kmb-tmp-[0-9a-f]{8}$")


class RestoreOffice:
    """A program folder whose settings name the database through a symbolic link, as
    `…/daten/db.mdb` leading to `…/echt/db.mdb`, with one hour's backup of another database."""

    def __init__(self, test, folder_link):
        self.folder = tempfile.mkdtemp(prefix="kmb-e2e-restore-")
        test.addCleanup(shutil.rmtree, self.folder, True)
        shutil.copy2(BINARY, os.path.join(self.folder, "KM_Backup"))
        self.real_folder = os.path.join(self.folder, "echt")
        os.mkdir(self.real_folder)
        self.real = os.path.join(self.real_folder, "db.mdb")
        shutil.copyfile(os.path.join(FIXTURES, "dates-jet4.mdb"), self.real)
        self.old = read(self.real)
        if folder_link:
            self.link = os.path.join(self.folder, "daten")
            os.symlink(self.real_folder, self.link)
            self.configured = os.path.join(self.link, "db.mdb")
        else:
            os.mkdir(os.path.join(self.folder, "daten"))
            self.link = self.configured = os.path.join(self.folder, "daten", "db.mdb")
            os.symlink(self.real, self.link)
        self.backups = os.path.join(self.folder, "Backup")
        os.mkdir(self.backups)
        self.backup = os.path.join(self.backups, "db_10_00.mdb")
        shutil.copyfile(os.path.join(FIXTURES, "nwind-jet3.mdb"), self.backup)
        self.new = read(self.backup)
        # As for a service run as root: the database belongs to its users, not to the program.
        self.owner = (65534, 65534) if os.geteuid() == 0 else (os.geteuid(), os.getegid())
        if os.geteuid() == 0:
            os.chown(self.real, *self.owner)
        os.chmod(self.real, 0o640)
        with open(os.path.join(self.folder, "BCK_Settings.ini"), "wb") as stored:
            stored.write(f"Filename={self.configured}\r\nTargetDir={self.backups}/\r\n"
                         "Von=07:00\r\nBis=18:00\r\n".encode())

    def command(self, *args, fake_time=None, prefix=()):
        command = list(prefix) + [os.path.join(self.folder, "KM_Backup")] + list(args)
        env = dict(os.environ, HOME=self.folder, XDG_RUNTIME_DIR=self.folder)
        if fake_time:
            command = ["faketime", "-f", "@" + fake_time] + command
        return subprocess.run(command, cwd="/", env=env, capture_output=True, timeout=120)

    def kept(self):
        return sorted(os.path.join(self.backups, name) for name in os.listdir(self.backups)
                      if "_vor_Wiederherstellung_" in name)

    def temporaries(self):
        return [name for name in os.listdir(self.real_folder) if TEMPORARY_NAME.search(name)]

    def log(self):
        return read(os.path.join(self.folder, "BCK_Backup.log")).decode("cp1252")


class Desktop:
    """An X server with a window manager and, optionally, a tray host."""

    def __init__(self, with_tray):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            self.display = ":" + pipe.readline().strip()
        self.env = dict(os.environ, DISPLAY=self.display)
        for name in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            self.env.pop(name, None)
        self.helpers = [subprocess.Popen(["openbox"], env=self.env, stderr=subprocess.DEVNULL)]
        try:
            self.start_helpers(with_tray)
        except BaseException:
            # Left running, the X server and its helpers would hold the test's output open.
            self.close()
            raise

    def start_helpers(self, with_tray):
        wait_for("the window manager", lambda: "_NET_SUPPORTING_WM_CHECK" in self.x("xprop", "-root"))
        if with_tray:
            self.helpers.append(subprocess.Popen(
                ["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                 "--height", "32", "--SetDockType", "true", "--expand", "false"],
                env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            # The tray is ready once trayer's panel window exists and owns the tray selection.
            wait_for("the tray", lambda: '"panel"' in self.x("xwininfo", "-root", "-tree"))
            time.sleep(0.3)

    def x(self, *args):
        return subprocess.run(args, env=self.env, capture_output=True, text=True).stdout

    def tray_owner(self):
        return self.x("xdotool", "search", "--class", "trayer").split()

    def tree(self):
        """Every window as (id, name, width, height, absolute x, absolute y)."""
        found = []
        for line in self.x("xwininfo", "-root", "-tree").splitlines():
            match = TREE_LINE.match(line)
            if match:
                window, name, width, height, x, y = match.groups()
                found.append((window, name, int(width), int(height), int(x), int(y)))
        return found

    def viewable(self, window):
        return "IsViewable" in self.x("xwininfo", "-id", window)

    def windows(self, title, visible=True):
        return [w[0] for w in self.tree() if w[1] == title and (not visible or self.viewable(w[0]))]

    def program_windows(self, smallest_width, below_width):
        # The message boxes, the open menu and the tray icon all carry the program's name.
        return [w[0] for w in self.tree() if w[1] == BOX_TITLE and smallest_width <= w[2] < below_width
                and self.viewable(w[0])]

    def popup(self, window):
        # A menu is drawn by the program itself; the window manager frames the message boxes.
        return "Override Redirect State: yes" in self.x("xwininfo", "-id", window)

    def message_boxes(self):
        return [w for w in self.program_windows(150, 10000) if not self.popup(w)]

    def open_menu(self):
        return [w for w in self.program_windows(60, 400) if self.popup(w)]

    def tray_icon_geometry(self):
        """Absolute position and size of the program's icon in the tray."""
        for window in self.program_windows(8, 60):
            return self.geometry(window)
        return None

    def red_pixels(self, geometry):
        """How many pixels inside geometry are pure red, as the warning badge is drawn."""
        x, y, w, h = geometry
        with tempfile.TemporaryDirectory() as folder:
            shot = os.path.join(folder, "screen.png")
            self.screenshot(shot)
            pixels = self.x("convert", shot, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "txt:-")
        return sum(1 for row in pixels.splitlines() if "#FF0000" in row.upper())

    def window_state(self, window):
        return self.x("xprop", "-id", window, "WM_STATE")

    def geometry(self, window):
        """Absolute position and size of a window, as X reports it."""
        fields = {}
        for row in self.x("xwininfo", "-id", window).splitlines():
            key, _, value = row.strip().partition(":")
            fields[key.strip()] = value.strip()
        return (int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"]),
                int(fields["Width"]), int(fields["Height"]))

    def click(self, x, y, button=1):
        # No --sync: it waits for pointer motion and hangs when the pointer is there already.
        self.x("xdotool", "mousemove", str(x), str(y), "sleep", "0.1", "click", str(button))

    def key(self, window, *keys):
        self.x("xdotool", "windowactivate", "--sync", window)
        self.x("xdotool", "key", "--clearmodifiers", *keys)

    def screenshot(self, path):
        self.x("import", "-window", "root", path)

    def close(self):
        for process in reversed(self.helpers):
            process.terminate()
        for process in self.helpers:
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
        self.xvfb.terminate()
        self.xvfb.wait(5)


@unittest.skipUnless(BINARY and os.path.exists(BINARY), "KMB_BINARY does not name the built program")
@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("trayer") and shutil.which("openbox"),
                     "Xvfb, trayer or openbox is missing (scripts/setup installs them)")
class EndToEnd(unittest.TestCase):
    def make_program_folder(self):
        folder = tempfile.mkdtemp(prefix="kmb-e2e-")
        self.addCleanup(shutil.rmtree, folder, True)
        shutil.copy2(BINARY, os.path.join(folder, "KM_Backup"))
        # The tray program's windows come from the library beside the program.
        shutil.copy2(os.path.join(os.path.dirname(BINARY), "KM_Backup_tray.so"), folder)
        for helper in HELPERS:
            beside = os.path.join(os.path.dirname(BINARY), helper)
            if os.path.exists(beside):
                shutil.copy2(beside, os.path.join(folder, helper))
        return folder

    def back_up_a_database(self, folder):
        """A copy of dates-jet4.mdb in the program folder, backed up hourly into Backup/ there."""
        database = os.path.join(folder, "dates-jet4.mdb")
        shutil.copyfile(os.path.join(FIXTURES, "dates-jet4.mdb"), database)
        backups = os.path.join(folder, "Backup")
        os.mkdir(backups)
        with open(os.path.join(folder, "BCK_Settings.ini"), "wb") as stored:
            stored.write(f"Filename={database}\r\nTargetDir={backups}/\r\nVon=07:00\r\nBis=18:00\r\n".encode())
        return database, backups

    def start(self, desktop, folder, fake_time=None, clock_file=None, extra_env=None):
        env = dict(desktop.env, HOME=folder, XDG_RUNTIME_DIR=folder, **(extra_env or {}))
        command = [os.path.join(folder, "KM_Backup")]
        if fake_time:
            # The wall clock starts at fake_time and runs on; the timer's monotonic clock is real.
            command = ["faketime", "-f", "@" + fake_time] + command
            env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1"
        if clock_file:
            # The same, read again from the file at every look at the clock: the test moves it on.
            env.update(LD_PRELOAD=FAKETIME_LIBRARIES[0], FAKETIME_TIMESTAMP_FILE=clock_file,
                       FAKETIME_NO_CACHE="1", FAKETIME_DONT_FAKE_MONOTONIC="1")
        log = open(os.path.join(folder, "program.log"), "wb")
        self.addCleanup(log.close)
        process = subprocess.Popen(command, cwd="/", env=env, stdout=log, stderr=log)
        ON_TIMEOUT.append(lambda: "program exit status: %r, its output:\n%s\n" % (
            process.poll(), open(os.path.join(folder, "program.log"), errors="replace").read()[-3000:]))
        self.addCleanup(lambda: process.poll() is None and process.kill())
        return process

    def desktop(self, with_tray=True):
        desktop = Desktop(with_tray)
        self.addCleanup(desktop.close)
        ON_TIMEOUT[:] = [lambda: "windows: %r\n" % [w for w in desktop.tree() if w[2] > 1]]
        return desktop

    def settled_geometry(self, desktop, window):
        # A window being restored may still be moving; click only where it has come to rest.
        previous = None
        def settled():
            nonlocal previous
            current = desktop.geometry(window)
            done = current == previous and "Normal" in desktop.window_state(window)
            previous = current
            time.sleep(0.2)
            return current if done else None
        return wait_for("the window to come to rest", settled)

    def choose_exit(self, desktop, window):
        # "Datei" is the only menu, at the left end of the menu bar; "Beenden" its last item.
        # A slow build may open the menu late: wait for it before clicking again, since a second
        # click would close it.
        desktop.x("xdotool", "windowactivate", "--sync", window)
        for attempt in range(4):
            x, y, _, _ = self.settled_geometry(desktop, window)
            desktop.click(x + 22, y + 8)
            try:
                menu = wait_for("the Datei menu", desktop.open_menu, timeout=4)[0]
                break
            except AssertionError:
                if attempt == 3:
                    raise
        mx, my, mw, mh = desktop.geometry(menu)
        # "Beenden" is the last item, below the separator, however many items stand above it:
        # half an item (about 11 pixels) above the menu's lower frame.
        desktop.click(mx + mw // 2, my + mh - 12)

    def test_first_start_tray_and_exit(self):
        desktop = self.desktop()
        folder = self.make_program_folder()
        process = self.start(desktop, folder)
        settings_path = os.path.join(folder, "BCK_Settings.ini")

        wait_for("the icon in the tray", desktop.tray_icon_geometry)
        box = wait_for("the message box", desktop.message_boxes)[0]
        window = wait_for("the settings window", lambda: desktop.windows(SETTINGS_TITLE))[0]
        with open(settings_path, "rb") as stored:
            written = stored.read()
        backup = os.path.join(folder, "Backup")
        self.assertEqual(written, f"Filename=\r\nTargetDir={backup}/\r\nVon=07:00\r\nBis=18:00\r\n".encode())
        self.assertTrue(os.path.isdir(backup))
        if os.environ.get("KMB_SHOTS"):
            desktop.screenshot(os.path.join(os.environ["KMB_SHOTS"], "first-start.png"))

        desktop.key(box, "Return")
        wait_for("the box to close", lambda: not desktop.message_boxes())

        # Minimised, the window leaves the screen; a click on the icon restores it.
        desktop.x("xdotool", "windowminimize", "--sync", window)
        wait_for("the window to be minimised", lambda: "Iconic" in desktop.window_state(window))
        x, y, w, h = desktop.tray_icon_geometry()
        desktop.click(x + w // 2, y + h // 2)
        wait_for("the window restored by a click", lambda: "Normal" in desktop.window_state(window))
        self.assertEqual(desktop.windows(SETTINGS_TITLE), [window])

        self.choose_exit(desktop, window)
        wait_for("the process to end", lambda: process.poll() is not None, timeout=2)
        self.assertEqual(process.returncode, 0)
        wait_for("the icon to leave the tray", lambda: desktop.tray_icon_geometry() is None, timeout=2)
        with open(settings_path, "rb") as stored:
            self.assertEqual(stored.read(), written)

    def test_reopened_window_shows_saved_values(self):
        desktop = self.desktop()
        folder = self.make_program_folder()
        settings_path = os.path.join(folder, "BCK_Settings.ini")
        saved = (f"Filename={folder}/daten.mdb\r\nTargetDir={folder}/Backup/\r\nVon=05:00\r\nBis=05:00\r\n").encode()
        os.mkdir(os.path.join(folder, "Backup"))
        with open(settings_path, "wb") as stored:
            stored.write(saved)
        process = self.start(desktop, folder)

        geometry = wait_for("the icon in the tray", desktop.tray_icon_geometry)
        time.sleep(1.2)
        self.assertFalse(desktop.windows(SETTINGS_TITLE), "nothing but the icon is visible after start")
        x, y, w, h = geometry
        desktop.click(x + w // 2, y + h // 2, button=3)
        window = wait_for("the settings window", lambda: desktop.windows(SETTINGS_TITLE))[0]

        # An unsaved edit in "bis", then the close box: the edit must be gone when it comes back.
        desktop.key(window, "shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab",
                    "shift+Tab")
        desktop.key(window, "End", "9")
        desktop.x("wmctrl", "-c", SETTINGS_TITLE)
        wait_for("the window to close", lambda: not desktop.windows(SETTINGS_TITLE))
        time.sleep(1.5)  # a scheduler tick loads the closed window again, hidden
        self.assertFalse(desktop.windows(SETTINGS_TITLE))
        self.assertTrue(desktop.tray_icon_geometry(), "the close box leaves the icon")
        self.assertIsNone(process.poll(), "the close box does not end the program")
        desktop.click(x + w // 2, y + h // 2)
        window = wait_for("the settings window again", lambda: desktop.windows(SETTINGS_TITLE))[0]
        # Saving now writes what the boxes show: the saved values, byte for byte.
        os.remove(settings_path)
        desktop.key(window, "alt+s")
        wait_for("the save", lambda: os.path.exists(settings_path))
        with open(settings_path, "rb") as stored:
            self.assertEqual(stored.read(), saved)
        self.assertIsNone(process.poll())

        # "Beenden" from the reloaded window ends the program and leaves the file as it was.
        self.choose_exit(desktop, window)
        wait_for("the process to end", lambda: process.poll() is not None, timeout=2)
        with open(settings_path, "rb") as stored:
            self.assertEqual(stored.read(), saved)

    def test_without_tray_the_window_waits_minimised(self):
        desktop = self.desktop(with_tray=False)
        folder = self.make_program_folder()
        with open(os.path.join(folder, "BCK_Settings.ini"), "wb") as stored:
            stored.write(f"Filename=x\r\nTargetDir={folder}/\r\nVon=07:00\r\nBis=18:00\r\n".encode())
        process = self.start(desktop, folder)
        window = wait_for("the settings window", lambda: desktop.windows(SETTINGS_TITLE, visible=False))[0]
        wait_for("the minimised state", lambda: "Iconic" in desktop.window_state(window))
        self.assertIsNone(process.poll())

        # The close box would leave nothing to reach: the window comes back minimised.
        desktop.x("xdotool", "windowactivate", "--sync", window)
        desktop.x("wmctrl", "-c", SETTINGS_TITLE)
        wait_for("the window to close", lambda: window not in desktop.windows(SETTINGS_TITLE, visible=False))
        again = wait_for("the window back", lambda: desktop.windows(SETTINGS_TITLE, visible=False))[0]
        wait_for("the minimised state again", lambda: "Iconic" in desktop.window_state(again))
        self.assertIsNone(process.poll(), "the close box does not end the program")

        # "Beenden" is still within reach.
        desktop.x("xdotool", "windowactivate", "--sync", again)
        wait_for("the window restored", lambda: "Normal" in desktop.window_state(again))
        self.choose_exit(desktop, again)
        wait_for("the process to end", lambda: process.poll() is not None, timeout=4)
        self.assertEqual(process.returncode, 0)


    @unittest.skipUnless(shutil.which("faketime"), "faketime is missing (scripts/setup installs it)")
    @unittest.skipUnless(FIXTURES and os.path.exists(os.path.join(FIXTURES, "dates-jet4.mdb")),
                         "the Access fixtures are missing")
    def test_full_hour_makes_exactly_one_backup(self):
        # A database of Access's own, and one that Jackcess wrote, with pages it freed and whose
        # other bytes it left as they were.
        for fixture in ("dates-jet4.mdb", "access-corpus/written-by-jackcess/freed-pages-V2010.accdb"):
            with self.subTest(database=fixture):
                if not os.path.exists(os.path.join(FIXTURES, fixture)):
                    self.skipTest(f"fixture missing: {fixture}")
                self.full_hour_makes_exactly_one_backup(fixture)

    def full_hour_makes_exactly_one_backup(self, fixture):
        desktop = Desktop(with_tray=True)
        ON_TIMEOUT[:] = [lambda: "windows: %r\n" % [w for w in desktop.tree() if w[2] > 1]]
        folder = self.make_program_folder()
        name = os.path.basename(fixture)
        stem, extension = os.path.splitext(name)
        database = os.path.join(folder, name)
        shutil.copyfile(os.path.join(FIXTURES, fixture), database)
        backups = os.path.join(folder, "Backup")
        os.mkdir(backups)
        with open(os.path.join(folder, "BCK_Settings.ini"), "wb") as stored:
            stored.write(f"Filename={database}\r\nTargetDir={backups}/\r\nVon=07:00\r\nBis=18:00\r\n".encode())
        process = self.start(desktop, folder, fake_time="2026-12-16 06:59:54")
        try:
            slot = os.path.join(backups, f"{stem}_07_00{extension}")
            wait_for("the 07:00 backup", lambda: os.path.exists(slot), timeout=25)
            first = os.stat(slot).st_ino  # every backup renames a new file into the slot
            time.sleep(2.5)  # a few more ticks inside the same hour must not back up again
            # Beside the backup, the claim of its hour, which the program of another PC would see.
            claim = os.path.join(backups, name + ".kmb-stunde")
            self.assertEqual(sorted(os.listdir(backups)), sorted(["Archiv", os.path.basename(claim),
                                                                  os.path.basename(slot)]))
            with open(claim, "rb") as stored:
                self.assertIn("Stunde=2026-12-16 07:00\n", stored.read().decode())
            self.assertEqual(os.stat(slot).st_ino, first)
            # The day's generation is the same file, by a second name.
            generation = os.path.join(backups, "Archiv", f"{stem}_2026-12-16{extension}")
            self.assertEqual(os.listdir(os.path.dirname(generation)), [os.path.basename(generation)])
            self.assertEqual(os.stat(generation).st_ino, first)
            with open(slot, "rb") as copy, open(database, "rb") as original:
                self.assertEqual(copy.read(), original.read())
            self.assertIsNone(process.poll())
            self.assertFalse(desktop.message_boxes(), "a successful backup shows no box")
        finally:
            process.kill()
            process.wait(5)
            desktop.close()

    @unittest.skipUnless(shutil.which("faketime"), "faketime is missing (scripts/setup installs it)")
    @unittest.skipUnless(FIXTURES and os.path.exists(os.path.join(FIXTURES, "dates-jet4.mdb")),
                         "the Access fixtures are missing")
    def test_busy_database_is_backed_up_in_a_quiet_moment(self):
        desktop = self.desktop()
        folder = self.make_program_folder()
        database = os.path.join(folder, "dates-jet4.mdb")
        shutil.copyfile(os.path.join(FIXTURES, "dates-jet4.mdb"), database)
        os.chmod(database, 0o644)
        backups = os.path.join(folder, "Backup")
        os.mkdir(backups)
        with open(os.path.join(folder, "BCK_Settings.ini"), "wb") as stored:
            stored.write(f"Filename={database}\r\nTargetDir={backups}/\r\nVon=07:00\r\nBis=18:00\r\n".encode())

        # Access in a burst of writes across the full hour, adding empty pages as for new rows,
        # then writing once a second: pages written with what they hold, so the database stays
        # whole while its stamps move.
        stop = threading.Event()
        def write():
            page = 4096
            begun = time.monotonic()
            with open(database, "r+b", buffering=0) as file:
                for n in itertools.count():
                    if stop.is_set():
                        return
                    if time.monotonic() - begun < 14:
                        os.pwrite(file.fileno(), bytes(page), os.fstat(file.fileno()).st_size)
                        time.sleep(0.002)
                    else:
                        where = page * (1 + n % 60)
                        os.pwrite(file.fileno(), os.pread(file.fileno(), page, where), where)
                        time.sleep(1.0)
        writer = threading.Thread(target=write)
        process = self.start(desktop, folder, fake_time="2026-12-16 06:59:54")
        writer.start()
        try:
            log_path = os.path.join(folder, "BCK_Backup.log")
            wait_for("the 07:00 backup in the log",
                     lambda: os.path.exists(log_path) and open(log_path, "rb").read().count(b"\r\n") >= 2,
                     timeout=60)
        finally:
            stop.set()
            writer.join()
        with open(log_path, "rb") as log:
            line = log.read().split(b"\r\n")[1].decode("cp1252")
        self.assertRegex(line, r"^16\.12\.2026 07:00:0\d;geplant;07:00;OK;")
        with open(os.path.join(backups, "dates-jet4_07_00.mdb"), "rb") as copy, open(database, "rb") as original:
            self.assertEqual(copy.read(), original.read())
        self.assertFalse(desktop.message_boxes(), "a backup that waited and succeeded shows no box")
        self.assertIsNone(process.poll())

    @unittest.skipUnless(shutil.which("faketime"), "faketime is missing (scripts/setup installs it)")
    @unittest.skipUnless(FIXTURES and os.path.exists(os.path.join(FIXTURES, "dates-jet4.mdb")),
                         "the Access fixtures are missing")
    def test_tray_program_and_service_make_one_backup_of_the_hour(self):
        desktop = self.desktop()
        folder = self.make_program_folder()
        database, backups = self.back_up_a_database(folder)
        tray = self.start(desktop, folder, fake_time="2026-12-16 06:59:56")
        # The service of the same program folder, without any display.
        env = {key: value for key, value in os.environ.items() if key not in ("DISPLAY", "QT_QPA_PLATFORM")}
        # The library itself rather than the faketime command, so that SIGTERM reaches the program.
        env.update(HOME=folder, XDG_RUNTIME_DIR=folder, FAKETIME_DONT_FAKE_MONOTONIC="1",
                   FAKETIME="@2026-12-16 06:59:56",
                   LD_PRELOAD="/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1")
        service_output = open(os.path.join(folder, "dienst.txt"), "wb")
        self.addCleanup(service_output.close)
        service = subprocess.Popen([os.path.join(folder, "KM_Backup"), "--dienst"], cwd="/", env=env,
                                   stdout=service_output, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: service.poll() is None and service.kill())

        log_path = os.path.join(folder, "BCK_Backup.log")
        def lines():
            if not os.path.exists(log_path):
                return []
            with open(log_path, "rb") as log:
                return [line for line in log.read().decode("cp1252").split("\r\n")[1:] if line]
        wait_for("both lines of 07:00", lambda: len(lines()) >= 2, timeout=40)
        time.sleep(1.5)  # a third line would come now
        logged = lines()
        self.assertEqual(len(logged), 2, logged)
        results = sorted(line.split(";")[3] for line in logged)
        self.assertEqual(results, ["Bereits gesichert", "OK"], logged)
        self.assertRegex(next(line for line in logged if "Bereits gesichert" in line),
                         r";07:00;Bereits gesichert;;;[\d,]+;bereits von .+ gesichert \((Dienst|Programm)\)$")
        self.assertEqual(sorted(name for name in os.listdir(backups) if name.endswith(".mdb")),
                         ["dates-jet4_07_00.mdb"])
        self.assertFalse(desktop.message_boxes(), "an hour backed up by the other shows no box")
        if os.environ.get("KMB_SHOTS"):
            x, y, w, h = wait_for("the icon in the tray", desktop.tray_icon_geometry)
            desktop.click(x + w // 2, y + h // 2)
            wait_for("the settings window", lambda: desktop.windows(SETTINGS_TITLE))
            time.sleep(1)
            desktop.screenshot(os.path.join(os.environ["KMB_SHOTS"], "tray-and-service.png"))
        service.send_signal(signal.SIGTERM)
        self.assertEqual(service.wait(5), 0)
        self.assertIsNone(tray.poll())

    @unittest.skipUnless(shutil.which("faketime"), "faketime is missing (scripts/setup installs it)")
    def test_failed_hour_is_logged_and_marks_the_tray_icon(self):
        desktop = self.desktop()
        folder = self.make_program_folder()
        os.mkdir(os.path.join(folder, "Backup"))
        with open(os.path.join(folder, "BCK_Settings.ini"), "wb") as stored:
            stored.write(f"Filename={folder}/fehlt.mdb\r\nTargetDir={folder}/Backup/\r\nVon=07:00\r\nBis=18:00\r\n"
                         .encode())
        process = self.start(desktop, folder, fake_time="2026-12-16 06:59:54")

        icon = wait_for("the icon in the tray", desktop.tray_icon_geometry)
        self.assertEqual(desktop.red_pixels(icon), 0, "no warning mark before any backup")
        box = wait_for("the failure box of the 07:00 backup", desktop.message_boxes, timeout=25)[0]
        log_path = os.path.join(folder, "BCK_Backup.log")
        with open(log_path, "rb") as log:
            lines = log.read().split(b"\r\n")
        self.assertEqual(lines[0], "Beginn;Art;Stunde;Ergebnis;Backup-Datei;Größe (Bytes);Dauer (s);Fehlertext"
                         .encode("cp1252"))
        self.assertEqual(len(lines), 3, lines)
        self.assertEqual(lines[2], b"")
        self.assertRegex(lines[1].decode("cp1252"),
                         r"^16\.12\.2026 07:00:0\d;geplant;07:00;Fehler;;;\d+,\d;Fehler: .+ in Zeile \d+$")
        icon = wait_for("the icon in the tray", desktop.tray_icon_geometry)
        wait_for("the warning mark on the icon", lambda: desktop.red_pixels(icon) >= 8)
        if os.environ.get("KMB_SHOTS"):
            desktop.screenshot(os.path.join(os.environ["KMB_SHOTS"], "failed-hour.png"))
        desktop.key(box, "Return")
        wait_for("the box to close", lambda: not desktop.message_boxes())
        self.assertIsNone(process.poll())
        # No backup, only the claim of the hour, which tells another instance to try for itself.
        self.assertEqual(os.listdir(os.path.join(folder, "Backup")), ["fehlt.mdb.kmb-stunde"])
        with open(os.path.join(folder, "Backup", "fehlt.mdb.kmb-stunde"), "rb") as claim:
            self.assertIn("Stand=Fehler\n", claim.read().decode())

    def database_folder(self, database_bytes):
        """A program folder with the database, an empty backup folder and settings for them."""
        folder = self.make_program_folder()
        database = os.path.join(folder, "dates-jet4.mdb")
        with open(database, "wb") as file:
            file.write(database_bytes)
        backups = os.path.join(folder, "Backup")
        os.mkdir(backups)
        with open(os.path.join(folder, "BCK_Settings.ini"), "wb") as stored:
            stored.write(f"Filename={database}\r\nTargetDir={backups}/\r\nVon=07:00\r\nBis=18:00\r\n".encode())
        return folder, database, backups

    def clock(self, folder, when):
        """A clock file that start() hands to faketime; set_clock moves it on."""
        path = os.path.join(folder, "uhr")
        self.set_clock(path, when)
        return path

    @staticmethod
    def set_clock(path, when):
        with open(path + ".neu", "w") as file:
            file.write("@" + when + "\n")
        os.replace(path + ".neu", path)

    @staticmethod
    def log_lines(folder):
        path = os.path.join(folder, "BCK_Backup.log")
        if not os.path.exists(path):
            return []
        with open(path, "rb") as log:
            return [line.decode("cp1252") for line in log.read().split(b"\r\n")[1:] if line]

    @staticmethod
    def register(folder, library):
        """The driver name the program asks for, registered for it and its helpers with library."""
        odbc = os.path.join(folder, "odbc")
        os.makedirs(odbc, exist_ok=True)
        with open(os.path.join(odbc, "odbcinst.ini.neu"), "w") as ini:
            ini.write(f"[{ACCESS_DRIVER_NAME}]\nDriver={library}\n")
        os.replace(os.path.join(odbc, "odbcinst.ini.neu"), os.path.join(odbc, "odbcinst.ini"))
        return odbc

    @staticmethod
    def process_ended(pid):
        try:
            with open(f"/proc/{pid}/stat") as stat:
                return stat.read().rpartition(")")[2].split()[0] == "Z"
        except FileNotFoundError:
            return True

    @unittest.skipUnless(FAKETIME_LIBRARIES, "libfaketime is missing (scripts/setup installs faketime)")
    @unittest.skipUnless(FIXTURES and os.path.exists(os.path.join(FIXTURES, "dates-jet4.mdb")),
                         "the Access fixtures are missing")
    def test_cut_database_fails_its_hour_and_the_next_hour_is_backed_up(self):
        desktop = self.desktop()
        with open(os.path.join(FIXTURES, "dates-jet4.mdb"), "rb") as fixture:
            whole = fixture.read()
        # Cut off where the MDB Tools driver would loop for ever inside its open.
        folder, database, backups = self.database_folder(whole[:150000])
        clock = self.clock(folder, "2026-12-16 06:59:54")
        process = self.start(desktop, folder, clock_file=clock)

        box = wait_for("the failure box of the 07:00 backup", desktop.message_boxes, timeout=30)[0]
        lines = self.log_lines(folder)
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^16\.12\.2026 07:00:0\d;geplant;07:00;Fehler;;;\d+,\d;"
                                   r"Fehler: Die Datenbank ist beschädigt: .*Seite \d+.* in Zeile 120$")
        # No copy; only the hour's claim, which says that it failed.
        self.assertEqual(os.listdir(backups), ["dates-jet4.mdb.kmb-stunde"])
        desktop.key(box, "Return")
        wait_for("the box to close", lambda: not desktop.message_boxes())

        # Whole again by the next hour, the database is backed up then.
        with open(database, "wb") as file:
            file.write(whole)
        self.set_clock(clock, "2026-12-16 07:59:55")
        wait_for("the 08:00 backup in the log", lambda: len(self.log_lines(folder)) == 2, timeout=30)
        self.assertRegex(self.log_lines(folder)[1], r"^16\.12\.2026 08:00:0\d;geplant;08:00;OK;")
        with open(os.path.join(backups, "dates-jet4_08_00.mdb"), "rb") as copy:
            self.assertEqual(copy.read(), whole)
        self.assertFalse(desktop.message_boxes(), "a good backup shows no box")
        self.assertIsNone(process.poll())

    @unittest.skipUnless(FAKETIME_LIBRARIES, "libfaketime is missing (scripts/setup installs faketime)")
    @unittest.skipUnless(FIXTURES and os.path.exists(os.path.join(FIXTURES, "dates-jet4.mdb")),
                         "the Access fixtures are missing")
    @unittest.skipUnless(os.path.exists(UNANSWERING_DRIVER) and os.path.exists(MDB_DRIVER),
                         "the test drivers are not built or MDB Tools is missing")
    def test_driver_that_never_answers_is_ended_and_the_next_hour_is_backed_up(self):
        desktop = self.desktop()
        with open(os.path.join(FIXTURES, "dates-jet4.mdb"), "rb") as fixture:
            whole = fixture.read()
        folder, database, backups = self.database_folder(whole)
        odbc = self.register(folder, UNANSWERING_DRIVER)
        mark = os.path.join(folder, "wartet")
        clock = self.clock(folder, "2026-12-16 06:59:54")
        process = self.start(desktop, folder, clock_file=clock, extra_env={
            "ODBCSYSINI": odbc, "KMB_UNANSWERED_DRIVER_MARK": mark, "KMB_HELPER_TIMEOUT_MS": "10000"})

        def waiting_helpers():
            if not os.path.exists(mark):
                return []
            with open(mark) as pids:
                return [int(pid) for pid in pids.read().split()]

        # While the driver keeps the 07:00 backup waiting, a click on the icon opens the window.
        helper = wait_for("the driver to wait", waiting_helpers, timeout=30)[0]
        x, y, w, h = wait_for("the icon in the tray", desktop.tray_icon_geometry)
        desktop.click(x + w // 2, y + h // 2)
        window = wait_for("the settings window", lambda: desktop.windows(SETTINGS_TITLE))[0]
        self.assertFalse(self.process_ended(helper), "the window opened while the driver waited")
        self.assertEqual(self.log_lines(folder), [])
        if os.environ.get("KMB_SHOTS"):
            desktop.screenshot(os.path.join(os.environ["KMB_SHOTS"], "driver-waits.png"))

        # At the deadline the helper is ended and the hour fails with a line, a box and the mark.
        box = wait_for("the failure box of the 07:00 backup", desktop.message_boxes, timeout=30)[0]
        wait_for("the helper to end", lambda: self.process_ended(helper))
        lines = self.log_lines(folder)
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^16\.12\.2026 07:00:\d\d;geplant;07:00;Fehler;;;\d+,\d;")
        self.assertEqual(next(csv.reader([lines[0]], delimiter=";"))[7],
                         f"Fehler: Der Access-ODBC-Treiber hat auf das Öffnen der Datenbank „{database}“ "
                         "nicht innerhalb von 10 Sekunden geantwortet; der Versuch wurde abgebrochen. in Zeile 40")
        icon = wait_for("the icon in the tray", desktop.tray_icon_geometry)
        wait_for("the warning mark on the icon", lambda: desktop.red_pixels(icon) >= 8)
        if os.environ.get("KMB_SHOTS"):
            desktop.screenshot(os.path.join(os.environ["KMB_SHOTS"], "driver-unanswered.png"))
        desktop.key(box, "Return")
        wait_for("the box to close", lambda: not desktop.message_boxes())

        # The next hour tries again, with a driver that answers now.
        self.register(folder, MDB_DRIVER)
        self.set_clock(clock, "2026-12-16 07:59:55")
        wait_for("the 08:00 backup in the log", lambda: len(self.log_lines(folder)) == 2, timeout=30)
        self.assertRegex(self.log_lines(folder)[1], r"^16\.12\.2026 08:00:0\d;geplant;08:00;OK;")
        slot = os.path.join(backups, "dates-jet4_08_00.mdb")
        with open(slot, "rb") as copy:
            self.assertEqual(copy.read(), whole)

        # "Beenden" while the driver keeps the 09:00 backup waiting ends the program and its
        # helper, and leaves the 08:00 backup and nothing else.
        self.register(folder, UNANSWERING_DRIVER)
        self.set_clock(clock, "2026-12-16 08:59:55")
        helper = wait_for("the driver to wait again", lambda: waiting_helpers()[1:], timeout=30)[0]
        self.choose_exit(desktop, window)
        wait_for("the process to end", lambda: process.poll() is not None, timeout=4)
        self.assertEqual(process.returncode, 0)
        wait_for("the helper to end with the program", lambda: self.process_ended(helper))
        self.assertEqual(sorted(os.listdir(backups)),
                         ["Archiv", "dates-jet4.mdb.kmb-stunde", "dates-jet4_08_00.mdb"])
        with open(slot, "rb") as copy:
            self.assertEqual(copy.read(), whole)
        self.assertEqual(len(self.log_lines(folder)), 2)


def stamp(seconds_from_now):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(time.time() + seconds_from_now))


# Kills the program as it enters its first rename: a restore's last step, where its temporary
# file beside the database already has a name and the kept name is still the live database.
KILLED_IN_FINAL_RENAME = ("strace", "-f", "-qq", "-o", os.devnull,
                          "-e", "trace=rename,renameat,renameat2",
                          "-e", "inject=rename,renameat,renameat2:signal=SIGKILL")


@unittest.skipUnless(BINARY and os.path.exists(BINARY), "KMB_BINARY does not name the built program")
@unittest.skipUnless(FIXTURES and os.path.exists(os.path.join(FIXTURES, "dates-jet4.mdb")),
                     "the Access fixtures are missing")
class RestoreThroughALink(unittest.TestCase):
    """`KM_Backup --restore` where the database's path is a symbolic link to the file the users
    open, or lies in a linked folder."""

    def test_refused_while_open_then_replaces_the_real_file(self):
        for folder_link in (False, True):
            with self.subTest("link to its folder" if folder_link else "link to the file"):
                office = RestoreOffice(self, folder_link)

                # Access puts its lock file beside the file it opened, the real one.
                lock_file = os.path.join(office.real_folder, "db.ldb")
                open(lock_file, "wb").close()
                refused = office.command("--restore", "db_10_00.mdb")
                self.assertEqual(refused.returncode, 1, refused)
                self.assertIn("db.ldb", refused.stderr.decode())
                os.remove(lock_file)
                # A program holding a record lock on the real file, as MDB Tools or Wine do.
                with open(office.real, "r+b") as held:
                    fcntl.lockf(held, fcntl.LOCK_SH, 1, 0x10000000)
                    refused = office.command("--restore", "db_10_00.mdb")
                self.assertEqual(refused.returncode, 1, refused)
                self.assertEqual(read(office.real), office.old)
                self.assertEqual(office.kept(), [])

                done = office.command("--restore", "db_10_00.mdb")
                self.assertEqual(done.returncode, 0, done)
                self.assertTrue(os.path.islink(office.link))
                self.assertEqual(read(office.real), office.new)
                self.assertEqual(read(office.configured), office.new)
                status = os.stat(office.real)
                self.assertEqual((status.st_uid, status.st_gid), office.owner)
                self.assertEqual(status.st_mode & 0o7777, 0o640)
                # The old contents are kept, not one more name of the live file.
                [kept] = office.kept()
                self.assertFalse(os.path.islink(kept))
                self.assertFalse(same_file(kept, office.real))
                self.assertEqual(read(kept), office.old)
                self.assertEqual(office.temporaries(), [])
                self.assertIn("führt zu " + office.real, office.log())

    @unittest.skipUnless(shutil.which("strace"), "strace is missing (scripts/setup installs it)")
    @unittest.skipUnless(shutil.which("faketime"), "faketime is missing (scripts/setup installs it)")
    def test_restore_killed_in_its_final_rename_is_tidied_by_the_next(self):
        office = RestoreOffice(self, folder_link=False)
        killed = office.command("--restore", "db_10_00.mdb", prefix=KILLED_IN_FINAL_RENAME)
        # strace ends the way the program ended.
        self.assertEqual(killed.returncode, -signal.SIGKILL, killed)
        self.assertEqual(read(office.real), office.old)
        [temporary] = office.temporaries()
        [second_name] = office.kept()
        self.assertTrue(same_file(second_name, office.real))

        # An hour later nobody is at work on them any more: the temporary file was last written
        # then, and the kept name carries its time.
        an_hour_ago = time.time() - 3600
        os.utime(os.path.join(office.real_folder, temporary), (an_hour_ago, an_hour_ago))
        done = office.command("--restore", "db_10_00.mdb", fake_time=stamp(3600))
        self.assertEqual(done.returncode, 0, done)
        self.assertEqual(read(office.real), office.new)
        self.assertEqual(office.temporaries(), [])
        self.assertFalse(os.path.exists(second_name))
        [kept] = office.kept()
        self.assertEqual(read(kept), office.old)
        status = os.stat(office.real)
        self.assertEqual((status.st_uid, status.st_gid), office.owner)


if __name__ == "__main__":
    unittest.main(verbosity=2)
