#!/usr/bin/env python3
"""KM_Backup as a Windows service under Wine's Service Control Manager, with nobody logged in:
registered by "KM_Backup.exe --dienst-einrichten --konto", started and stopped with "net" and
"sc", one backup made through it at a full hour, stopped, and removed with
"--dienst-entfernen". The wall clock of every Wine process is moved with libfaketime through a
file, so the full hour comes within seconds. scripts/test-windows runs it.

    service_test.py <KM_Backup-windows-x64.zip> <work folder> <fixtures folder> <result file>

The result file gets "service: passed" or "service: failed (<reason>)"; the exit status is 0
only when it passed."""

import os
import re
import shutil
import subprocess
import sys
import time
import zipfile

from checks import Failed, check, read, wait_for

ZIP, WORK, FIXTURES, RESULT = (os.path.abspath(path) for path in sys.argv[1:5])
WINE = "/usr/lib/wine/wine64" if os.path.exists("/usr/lib/wine/wine64") else "wine"
PREFIX = os.path.join(WORK, "prefix")
FAKETIME_LIBRARY = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
# C:\kmb-dienst: the program folder, with its settings, the database and the backup folder.
FOLDER = os.path.join(PREFIX, "drive_c", "kmb-dienst")
CLOCK = os.path.join(WORK, "faketime")


def set_clock(when):
    """Moves the wall clock of every Wine process to a local date and time, from where it runs on."""
    offset = 0 if when is None else int(round(time.mktime(time.strptime(when, "%Y-%m-%d %H:%M:%S")) - time.time()))
    with open(CLOCK + ".new", "w") as offset_file:
        offset_file.write(f"{offset:+d}s\n")
    os.replace(CLOCK + ".new", CLOCK)


ENV = dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all", WINELOADER=WINE,
           WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d",
           LD_PRELOAD=FAKETIME_LIBRARY, FAKETIME_TIMESTAMP_FILE=CLOCK, FAKETIME_CACHE_DURATION="1",
           FAKETIME_DONT_FAKE_MONOTONIC="1")
for name in ("WINEPATH", "QT_QPA_PLATFORM"):
    ENV.pop(name, None)


def wine(*args, stdin=None, timeout=300):
    done = subprocess.run([WINE, *args], env=ENV, input=stdin, capture_output=True, timeout=timeout,
                          cwd=FOLDER if os.path.isdir(FOLDER) else WORK)
    return done.returncode, done.stdout.decode(errors="replace") + done.stderr.decode(errors="replace")


def state():
    """The service's state as "sc query" names it, or None when there is no such service."""
    _, output = wine("sc", "query", "KM_Backup")
    match = re.search(r"STATE\s*:\s*\d+\s+(\w+)", output)
    return match.group(1) if match else None


def stage(text):
    print(f"-- {text}", flush=True)


def main():
    result = "failed (no result)"
    try:
        run()
        result = "passed"
    except Failed as failure:
        result = f"failed ({failure})"
    except (OSError, subprocess.SubprocessError) as error:
        result = f"failed ({error})"
    finally:
        subprocess.run(["wineserver", "-k"], env=ENV, capture_output=True)
    with open(RESULT, "w") as stream:
        stream.write(f"service: {result}\n")
    print(f"service: {result}")
    return 0 if result == "passed" else 1


def run():
    check(os.path.exists(FAKETIME_LIBRARY), "libfaketime is missing (scripts/setup installs faketime)")
    fixture = os.path.join(FIXTURES, "dates-jet4.mdb")
    check(os.path.exists(fixture), f"the fixture {fixture} is missing")
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    set_clock(None)

    stage("a fresh Wine prefix")
    wine("wineboot", "-i", timeout=600)
    # Wine counts a service as a system process and ends it, and its Service Control Manager, a
    # few seconds after the last other program of the prefix: a server that stays is the machine
    # that stays on, with its services running between the commands below.
    subprocess.run(["wineserver", "-w"], env=ENV, timeout=120)
    subprocess.Popen(["wineserver", "-p"], env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The Service Control Manager started now stays, with the output of its starter: not a pipe
    # of a command below, whose end would never come.
    subprocess.run([WINE, "sc", "query"], env=ENV, cwd=WORK, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=300)
    os.makedirs(os.path.join(FOLDER, "Backup"))
    with zipfile.ZipFile(ZIP) as archive:
        archive.extractall(FOLDER)
    database = os.path.join(FOLDER, "dates-jet4.mdb")
    shutil.copyfile(fixture, database)
    with open(os.path.join(FOLDER, "BCK_Settings.ini"), "wb") as settings:
        settings.write(b"Filename=C:\\kmb-dienst\\dates-jet4.mdb\r\nTargetDir=C:\\kmb-dienst\\Backup\\\r\n"
                       b"Von=07:00\r\nBis=07:00\r\n")

    stage("--dienst-einrichten --konto, the password typed once")
    status, output = wine(r"C:\kmb-dienst\KM_Backup.exe", "--dienst-einrichten", "--konto", "sicherung",
                          stdin=b"Geheim-7\n")
    check(status == 0, f"--dienst-einrichten ended with {status}: {output.strip()}")
    # Wine's sc knows no "qc": the Service Control Manager's own registry key says the same.
    _, config = wine("reg", "query", r"HKLM\System\CurrentControlSet\Services\KM_Backup")
    check(re.search(r"ImagePath\s+REG_SZ\s+\"C:\\kmb-dienst\\KM_Backup\.exe\" --dienst\s*$", config, re.MULTILINE),
          f"the service does not run KM_Backup.exe --dienst of this folder: {config.strip()}")
    check(re.search(r"Start\s+REG_DWORD\s+0x2\b", config), f"the service does not start at boot: {config.strip()}")
    check(re.search(r"ObjectName\s+REG_SZ\s+\.\\sicherung\s*$", config, re.MULTILINE),
          f"the service does not run as .\\sicherung: {config.strip()}")
    check(b"Geheim-7" not in b"".join(read(os.path.join(FOLDER, name)) for name in os.listdir(FOLDER)
                                     if os.path.isfile(os.path.join(FOLDER, name))),
          "the password was written into the program folder")
    wait_for("the service to run", lambda: state() == "RUNNING", 60)

    stage("net stop, net start")
    status, output = wine("net", "stop", "KM_Backup")
    wait_for("the service to stop", lambda: state() == "STOPPED", 30)
    status, output = wine("net", "start", "KM_Backup")
    check(status == 0, f"net start ended with {status}: {output.strip()}")
    wait_for("the service to run again", lambda: state() == "RUNNING", 60)

    stage("one backup through the service at 07:00")
    # Some seconds ahead: the service looks at the clock every few seconds between the hours.
    set_clock("2026-12-16 06:59:50")
    log_path = os.path.join(FOLDER, "BCK_Backup.log")
    line = wait_for("the service's line for 07:00 in the log",
                    lambda: os.path.exists(log_path) and re.search(
                        r"^16\.12\.2026 07:00:0\d;Dienst;07:00;\w+;.*$",
                        read(log_path).decode("cp1252"), re.MULTILINE), 120).group(0)
    check(";Dienst;07:00;OK;" in line, f"the service's backup failed: {line}")
    slot = os.path.join(FOLDER, "Backup", "dates-jet4_07_00.mdb")
    check(os.path.exists(slot) and read(slot) == read(database), "the hour's file is not the database")
    check(os.path.exists(os.path.join(FOLDER, "Backup", "Archiv", "dates-jet4_2026-12-16.mdb")),
          "no generation of the day")
    check(os.path.exists(os.path.join(FOLDER, "Backup", "dates-jet4.mdb.kmb-dienst")),
          "the running service does not announce itself in the backup folder")

    stage("sc stop in the middle of the 08:00 copy")
    backups = os.path.join(FOLDER, "Backup")
    slot8 = os.path.join(backups, "dates-jet4_08_00.mdb")
    with open(slot8, "wb") as previous:
        previous.write(b"voriges Backup")
    # Unused pages at the end, as Access leaves them: a large database, quickly made.
    os.truncate(database, 512 * 1024 * 1024)
    with open(os.path.join(FOLDER, "BCK_Settings.ini"), "wb") as settings:
        settings.write(b"Filename=C:\\kmb-dienst\\dates-jet4.mdb\r\nTargetDir=C:\\kmb-dienst\\Backup\\\r\n"
                       b"Von=07:00\r\nBis=08:00\r\n")
    set_clock("2026-12-16 07:59:50")
    wait_for("the 08:00 copy under way", lambda: any(".kmb-tmp-" in name for name in os.listdir(backups)), 180)
    asked = time.monotonic()
    wine("sc", "stop", "KM_Backup")
    wait_for("the service to stop", lambda: state() == "STOPPED", 30)
    print(f"stopped {time.monotonic() - asked:.1f} s after sc stop", flush=True)
    check(read(slot8) == b"voriges Backup", "the stop during the copy changed the previous backup of 08:00")
    # The service reports STOPPED just before its process ends, and where a file that is open
    # cannot lose its name at once (Wine, a network share), the abandoned copy's name goes with
    # the process's last handle a moment later.
    try:
        wait_for("the abandoned copy's temporary file to go",
                 lambda: not [name for name in os.listdir(backups) if ".kmb-tmp-" in name], 10)
    except Failed:
        raise Failed(f"the stop during the copy left a temporary file: {os.listdir(backups)}")
    line = wait_for("the service's line for 08:00 in the log",
                    lambda: re.search(r"^16\.12\.2026 08:00:0\d;Dienst;08:00;.*$",
                                      read(log_path).decode("cp1252"), re.MULTILINE), 10).group(0)
    check(";Fehler;" in line and "abgebrochen" in line, f"the log does not say that the copy was abandoned: {line}")
    check(not os.path.exists(os.path.join(backups, "dates-jet4.mdb.kmb-dienst")),
          "the stopped service left its announcement")

    stage("--dienst-entfernen")
    set_clock(None)
    status, output = wine(r"C:\kmb-dienst\KM_Backup.exe", "--dienst-entfernen")
    check(status == 0, f"--dienst-entfernen ended with {status}: {output.strip()}")
    wait_for("the service to be gone", lambda: state() is None, 30)
    check(os.path.exists(log_path) and os.path.exists(slot), "removing the service removed the log or the backup")


if __name__ == "__main__":
    sys.exit(main())
