#!/usr/bin/env python3
"""Runs the real KM_Backup without any display ("--backup", "--dienst") and checks from outside
what it prints, how it exits and what lands on disk. The wall clock is faked with libfaketime
through a file that the test rewrites, so a run can jump from one full hour to the next."""

import glob
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from e2e_test import wait_for

BINARY = os.environ.get("KMB_BINARY", "")
FIXTURES = os.environ.get("KMB_FIXTURES_DIR", "")
FAKETIME_LIBRARY = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
MAIL_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "notify", "smtp_server.py")
LOG_HEADER = "Beginn;Art;Stunde;Ergebnis;Backup-Datei;Größe (Bytes);Dauer (s);Fehlertext"


def fixture(name):
    return os.path.join(FIXTURES, name)


class FakeClock:
    """The wall clock of the programs started with its environment: set() moves it to a local
    date and time, from where it runs on in real seconds."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "faketime")
        self.set("2026-12-16 05:00:00")

    def set(self, when):
        target = time.mktime(time.strptime(when, "%Y-%m-%d %H:%M:%S"))
        offset = int(round(target - time.time()))
        with open(self.path + ".new", "w") as offset_file:
            offset_file.write(f"{offset:+d}s\n")
        os.replace(self.path + ".new", self.path)

    def environment(self):
        return {"LD_PRELOAD": FAKETIME_LIBRARY, "FAKETIME_TIMESTAMP_FILE": self.path,
                "FAKETIME_NO_CACHE": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "1"}


@unittest.skipUnless(BINARY and os.path.exists(BINARY), "KMB_BINARY does not name the built program")
@unittest.skipUnless(os.path.exists(FAKETIME_LIBRARY), "libfaketime is missing (scripts/setup installs it)")
@unittest.skipUnless(FIXTURES and os.path.exists(fixture("dates-jet4.mdb")), "the Access fixtures are missing")
class WithoutDisplay(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="kmb-headless-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.clock = FakeClock(self.root)

    def program_folder(self, name="programm", database_size=None, database="dates-jet4.mdb",
                       backups=None):
        """A program folder with KM_Backup, its settings, a database and a backup folder."""
        folder = os.path.join(self.root, name)
        os.mkdir(folder)
        shutil.copy2(BINARY, os.path.join(folder, "KM_Backup"))
        # Every test-open goes through the ODBC helpers beside the program.
        for helper in ("KM_Backup_odbc", "KM_Backup_odbc32"):
            beside = os.path.join(os.path.dirname(BINARY), helper)
            if os.path.exists(beside):
                shutil.copy2(beside, os.path.join(folder, helper))
        data = os.path.join(self.root, "daten")
        os.makedirs(data, exist_ok=True)
        path = os.path.join(data, database)
        if not os.path.exists(path):
            shutil.copyfile(fixture(database), path)
            os.chmod(path, 0o644)
            if database_size:
                # Unused pages at the end, as Access leaves them: a large database, quickly made.
                os.truncate(path, database_size)
        backups = backups or os.path.join(self.root, "Backup")
        os.makedirs(backups, exist_ok=True)
        with open(os.path.join(folder, "BCK_Settings.ini"), "wb") as settings:
            settings.write(f"Filename={path}\r\nTargetDir={backups}/\r\nVon=07:00\r\nBis=18:00\r\n".encode())
        return folder, path, backups

    def environment(self, folder):
        env = {key: value for key, value in os.environ.items()
               if key not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS")}
        env.update(HOME=folder, XDG_RUNTIME_DIR=folder)
        env.update(self.clock.environment())
        return env

    def run_program(self, folder, *arguments, real_clock=False, extra_environment=None):
        env = self.environment(folder)
        if real_clock:
            for name in self.clock.environment():
                env.pop(name)
        env.update(extra_environment or {})
        return subprocess.run([os.path.join(folder, "KM_Backup"), *arguments], cwd="/",
                              env=env, capture_output=True, timeout=120)

    def start(self, folder, *arguments, extra_environment=None):
        output = open(os.path.join(folder, "ausgabe.txt"), "wb")
        self.addCleanup(output.close)
        process = subprocess.Popen([os.path.join(folder, "KM_Backup"), *arguments], cwd="/",
                                   env={**self.environment(folder), **(extra_environment or {})}, stdout=output,
                                   stderr=subprocess.STDOUT)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        return process

    @staticmethod
    def printed(folder):
        with open(os.path.join(folder, "ausgabe.txt"), "rb") as output:
            return output.read().decode()

    @staticmethod
    def log_lines(folder):
        path = os.path.join(folder, "BCK_Backup.log")
        if not os.path.exists(path):
            return []
        with open(path, "rb") as log:
            content = log.read()
        if not content:
            return []  # made this moment, its header not written yet
        lines = content.decode("cp1252").split("\r\n")
        assert lines[0] == LOG_HEADER, lines[0]
        return [line for line in lines[1:] if line]

    @staticmethod
    def copying_into(pid, folder):
        """Whether the process holds an unnamed file in `folder` open: a copy under way."""
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
                if target.startswith(folder) and target.endswith("(deleted)"):
                    return True
        except (FileNotFoundError, ProcessLookupError):
            pass
        return False

    def test_backup_of_a_good_and_a_damaged_database(self):
        cases = [
            # name, how to damage, exit status, printed line starts with, log result
            ("good", None, 0, "Backup erfolgreich beendet: ", "OK"),
            ("damaged", 1024 * 1024, 1, "Fehler: Die Datenbank ist beschädigt", "Fehler"),
        ]
        for name, cut, status, line, result in cases:
            with self.subTest(name):
                database = "dates-jet4.mdb" if cut is None else "nwind-jet3.mdb"
                folder, path, backups = self.program_folder(name, database=database,
                                                            backups=os.path.join(self.root, "Backup-" + name))
                if cut:
                    with open(path, "r+b") as data:
                        data.truncate(cut)
                self.clock.set("2026-12-16 10:17:20")
                done = self.run_program(folder, "--backup")
                out = done.stdout.decode()
                self.assertEqual(done.returncode, status, out + done.stderr.decode())
                self.assertEqual(len(out.splitlines()), 1, out)
                self.assertTrue(out.startswith(line), out)
                stem = os.path.splitext(os.path.basename(path))[0]
                slot = os.path.join(backups, f"{stem}_10_17.mdb")
                generation = os.path.join(backups, "Archiv", f"{stem}_2026-12-16.mdb")
                self.assertEqual(os.path.exists(slot), status == 0)
                self.assertEqual(os.path.exists(generation), status == 0)
                if status == 0:
                    self.assertIn(slot, out)
                    with open(slot, "rb") as copy, open(path, "rb") as original:
                        self.assertEqual(copy.read(), original.read())
                else:
                    self.assertTrue(out.rstrip().endswith("in Zeile 120"), out)
                lines = self.log_lines(folder)
                self.assertEqual(len(lines), 1, lines)
                self.assertRegex(lines[0], rf"^16\.12\.2026 10:17:[12]\d;Befehl;10:17;{result};")

    def mail_server(self):
        """A mail server on 127.0.0.1 of the tests' own; its inbox and port."""
        inbox = os.path.join(self.root, "eingang")
        subprocess.run(["/usr/bin/python3", MAIL_SERVER, "certs", os.path.join(self.root, "zertifikate")],
                       check=True, capture_output=True)
        server = subprocess.Popen(
            ["/usr/bin/python3", MAIL_SERVER, "serve", "--certs", os.path.join(self.root, "zertifikate"),
             "--inbox", inbox, "--tls", "none", "--until-stdin-ends"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(server.wait, 10)
        self.addCleanup(server.stdin.close)
        ready = server.stdout.readline().split()
        self.assertEqual(ready[:1], ["READY"], ready)
        return inbox, int(ready[1])

    @staticmethod
    def received(inbox):
        mails = []
        for path in sorted(glob.glob(os.path.join(inbox, "*.json"))):
            with open(path, encoding="utf-8") as mail:
                mails.append(json.load(mail))
        return mails

    def failing_folder_that_mails(self, port):
        """A program folder whose database is cut short and whose notices go to the mail server
        on `port`; its folder, the database's path and the database's whole content."""
        folder, path, _ = self.program_folder(database="nwind-jet3.mdb")
        with open(os.path.join(folder, "BCK_Erweitert.ini"), "wb") as advanced:
            advanced.write(f"MailServer=127.0.0.1\r\nMailPort={port}\r\nMailSicherheit=keine\r\n"
                           "MailAbsender=backup@kestrel.example\r\nMailEmpfaenger=it@kestrel.example\r\n".encode())
        with open(path, "r+b") as data:
            whole = data.read()
            data.truncate(1024 * 1024)
        return folder, path, whole

    def test_failed_backup_is_mailed_and_so_is_the_next_good_one(self):
        inbox, port = self.mail_server()
        folder, path, whole = self.failing_folder_that_mails(port)

        # The real clock: libfaketime also bends the waits of the thread that sends the mail.
        done = self.run_program(folder, "--backup", real_clock=True)
        self.assertEqual(done.returncode, 1, done.stdout.decode() + done.stderr.decode())
        mails = self.received(inbox)
        self.assertEqual(len(mails), 1, (mails, self.log_lines(folder)))
        self.assertEqual(mails[0]["rcpt_tos"], ["it@kestrel.example"])
        self.assertEqual(mails[0]["headers"]["subject"], "KM_Backup: Backup von nwind-jet3.mdb fehlgeschlagen")
        self.assertIn("beschädigt", mails[0]["body"])

        # Whole again, the next run says that it works again.
        with open(path, "wb") as data:
            data.write(whole)
        done = self.run_program(folder, "--backup", real_clock=True)
        self.assertEqual(done.returncode, 0, done.stdout.decode() + done.stderr.decode())
        mails = self.received(inbox)
        self.assertEqual(len(mails), 2, mails)
        self.assertEqual(mails[1]["headers"]["subject"], "KM_Backup: Backup von nwind-jet3.mdb funktioniert wieder")

    def test_mail_waits_in_the_outbox_while_libcurl_cannot_be_loaded(self):
        installed = sorted(glob.glob("/usr/lib/*/libcurl.so.4"))
        self.assertTrue(installed, "libcurl4 is missing (scripts/setup installs it)")
        inbox, port = self.mail_server()
        folder, path, whole = self.failing_folder_that_mails(port)
        # libcurl is loaded only for a mail; a broken one comes first on the library path.
        broken = os.path.join(self.root, "bibliotheken")
        os.mkdir(broken)
        library = os.path.join(broken, "libcurl.so.4")
        with open(library, "wb") as junk:
            junk.write(b"keine Bibliothek")
        self.clock.set("2026-12-16 06:59:57")
        process = self.start(folder, "--dienst", extra_environment={"LD_LIBRARY_PATH": broken})

        state = os.path.join(folder, "BCK_Benachrichtigung.ini")
        notice = wait_for("the failed delivery of the 07:00 failure", lambda: os.path.exists(state) and re.search(
            r"Zustellfehler=.*libcurl.*", pathlib.Path(state).read_bytes().decode("cp1252")), timeout=60).group(0)
        self.assertIn(library, notice, "the loader's own reason is given")
        self.assertEqual(self.received(inbox), [])
        outbox = os.path.join(folder, "BCK_Postausgang")
        waiting = lambda: glob.glob(os.path.join(outbox, "*.txt"))  # beside the sender's lock file
        self.assertEqual(len(waiting()), 1)

        # libcurl is installed meanwhile and the database mended: the service, not restarted,
        # sends what waited with the next hour's notice.
        os.remove(library)
        os.symlink(installed[0], library)
        with open(path, "wb") as data:
            data.write(whole)
        self.clock.set("2026-12-16 07:59:57")
        mails = wait_for("both mails", lambda: len(self.received(inbox)) == 2 and self.received(inbox), timeout=60)
        self.assertEqual([mail["headers"]["subject"] for mail in mails],
                         ["KM_Backup: Backup von nwind-jet3.mdb fehlgeschlagen",
                          "KM_Backup: Backup von nwind-jet3.mdb funktioniert wieder"])
        self.assertEqual(waiting(), [])
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(10), 0)

    def test_wrong_call(self):
        folder, _, backups = self.program_folder()
        for arguments in (["--backup", "jetzt"], ["--dienst", "--backup"], ["--dienst-einrichten", "--konto"]):
            with self.subTest(arguments):
                done = self.run_program(folder, *arguments)
                self.assertEqual(done.returncode, 2)
                self.assertIn("Aufruf:", done.stderr.decode())
        self.assertEqual(os.listdir(backups), [])

    def test_service_backs_up_the_due_hours_only(self):
        folder, path, backups = self.program_folder()
        self.clock.set("2026-12-16 05:59:57")
        process = self.start(folder, "--dienst")
        wait_for("the next start",
                 lambda: "nächster Backup start : 16.12.2026 - 07:00:00" in self.printed(folder), timeout=20)
        # 06:00 lies before the window: nothing happens there.
        wait_for("06:00:04", lambda: "06:00:04" in subprocess.run(
            ["date", "+%T"], env=self.environment(folder), capture_output=True, text=True).stdout, timeout=20)
        self.assertEqual(os.listdir(backups), ["dates-jet4.mdb.kmb-dienst"],
                         "no backup before the window; the service announces itself")

        self.clock.set("2026-12-16 06:59:57")
        slot7 = os.path.join(backups, "dates-jet4_07_00.mdb")
        wait_for("the 07:00 backup", lambda: len(self.log_lines(folder)) == 1, timeout=20)
        self.clock.set("2026-12-16 07:59:57")
        # Its printed line comes once the whole job is done, after its log line.
        wait_for("the 08:00 backup", lambda: self.printed(folder).count("Backup erfolgreich beendet") == 2,
                 timeout=20)

        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(5), 0)
        lines = self.log_lines(folder)
        self.assertRegex(lines[0], r"^16\.12\.2026 07:00:0\d;Dienst;07:00;OK;")
        self.assertRegex(lines[1], r"^16\.12\.2026 08:00:0\d;Dienst;08:00;OK;")
        self.assertTrue(os.path.exists(slot7))
        self.assertTrue(os.path.exists(os.path.join(backups, "Archiv", "dates-jet4_2026-12-16.mdb")))
        printed = [line for line in self.printed(folder).splitlines() if "Backup erfolgreich beendet" in line]
        self.assertEqual(len(printed), 2, self.printed(folder))
        self.assertFalse(os.path.exists(os.path.join(backups, "dates-jet4.mdb.kmb-dienst")),
                         "a service that ended withdraws its presence")

    def test_sigterm_during_a_large_copy_leaves_the_previous_backup(self):
        folder, path, backups = self.program_folder(database_size=768 * 1024 * 1024)
        slot = os.path.join(backups, "dates-jet4_07_00.mdb")
        with open(slot, "wb") as previous:
            previous.write(b"voriges Backup")
        self.clock.set("2026-12-16 06:59:58")
        process = self.start(folder, "--dienst")
        wait_for("the copy under way", lambda: self.copying_into(process.pid, backups), timeout=60)
        process.send_signal(signal.SIGTERM)
        begun = time.monotonic()
        status = process.wait(10)
        self.assertLess(time.monotonic() - begun, 5.0, "the run ends within 5 s")
        self.assertEqual(status, 0)
        with open(slot, "rb") as previous:
            self.assertEqual(previous.read(), b"voriges Backup")
        self.assertEqual(sorted(os.listdir(backups)), ["dates-jet4.mdb.kmb-stunde", "dates-jet4_07_00.mdb"])
        lines = self.log_lines(folder)
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^16\.12\.2026 07:00:0\d;Dienst;07:00;Fehler;;;[\d,]+;Fehler: Das Backup "
                                   r"wurde abgebrochen, weil KM_Backup beendet wurde\.")
        self.assertIn("abgebrochen", self.printed(folder))

    def test_two_services_after_one_was_killed_holding_the_hour(self):
        backups = os.path.join(self.root, "Backup")
        first, path, _ = self.program_folder("erster", database_size=512 * 1024 * 1024)
        self.clock.set("2026-12-16 06:59:58")
        killed = self.start(first, "--dienst")
        wait_for("the copy under way", lambda: self.copying_into(killed.pid, backups), timeout=60)
        killed.kill()
        killed.wait(5)
        with open(os.path.join(backups, "dates-jet4.mdb.kmb-stunde"), "rb") as claim:
            self.assertIn("Stand=läuft", claim.read().decode())

        # Two services of one program folder, on the same hour of the same day again.
        second, _, _ = self.program_folder("zweiter")
        self.clock.set("2026-12-16 06:59:57")
        services = [self.start(second, "--dienst"), self.start(second, "--dienst")]
        wait_for("both services' lines", lambda: len(self.log_lines(second)) == 2, timeout=90)
        for service in services:
            service.send_signal(signal.SIGTERM)
            self.assertEqual(service.wait(5), 0)
        lines = self.log_lines(second)
        results = sorted(line.split(";")[3] for line in lines)
        self.assertEqual(results, ["Bereits gesichert", "OK"], lines)
        done_by = next(line for line in lines if ";Bereits gesichert;" in line)
        self.assertRegex(done_by, r";bereits von .+ gesichert \(Dienst\)$")
        self.assertEqual(sorted(name for name in os.listdir(backups) if name.endswith(".mdb")),
                         ["dates-jet4_07_00.mdb"])
        self.assertEqual(self.log_lines(first), [], "the killed service wrote no line")


if __name__ == "__main__":
    unittest.main(verbosity=2)
