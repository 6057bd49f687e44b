#!/usr/bin/env python3
"""KM_Backup.com, the console companion of KM_Backup.exe, as an administrator meets it under Wine:
run through cmd in the folder of the unpacked zip, it prints the list of backups and ends with
the command's exit status (1 for a refused call, 2 for a wrong one), copies a backup out, takes
the database password piped in or typed on a terminal without echo, and without a command
starts the tray program. scripts/test-windows runs it.

    console_test.py <program folder> <Wine prefix> <fixtures folder> <result file>

The result file gets "console companion: passed" or "console companion: failed (<reason>)"."""

import os
import pty
import select
import shutil
import subprocess
import sys
import termios
import time

from checks import Failed, check, read, wait_for

FOLDER, PREFIX, FIXTURES, RESULT = (os.path.abspath(path) for path in sys.argv[1:5])
WINE = "/usr/lib/wine/wine64" if os.path.exists("/usr/lib/wine/wine64") else "wine"
ENV = dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all", WINELOADER=WINE,
           WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
# The zip alone must be enough: no DLL path of the build.
ENV.pop("WINEPATH", None)
DATA = os.path.join(PREFIX, "drive_c", "KMB-Konsole")
WINDOWS_DATA = "C:\\KMB-Konsole"
FIXTURE = os.path.join(FIXTURES, "nwind-jet3.mdb")


def text(data):
    # Redirected output is in the ANSI code page, with CR LF.
    return data.decode("cp1252", errors="replace").replace("\r\n", "\n")


def command(*args, program="KM_Backup.com", typed=b""):
    """Runs the program through cmd as typed at a prompt, with `typed` as its input; returns the
    exit status, the output and the error output."""
    done = subprocess.run([WINE, "cmd", "/c", program, *args], cwd=FOLDER, env=ENV, input=typed,
                          capture_output=True, timeout=300)
    return done.returncode, text(done.stdout), text(done.stderr)


def on_a_terminal(args, typed, prompt):
    """Runs the program through cmd on a terminal of its own, types `typed` once `prompt` shows,
    and returns the exit status and everything the terminal showed."""
    pid, terminal = pty.fork()
    if pid == 0:
        os.chdir(FOLDER)
        os.execve(WINE, [WINE, "cmd", "/c", "KM_Backup.com", *args], ENV)
    screen = b""
    sent = False
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        ready, _, _ = select.select([terminal], [], [], 1)
        if ready:
            try:
                chunk = os.read(terminal, 4096)
            except OSError:  # the program ended and the terminal closed
                break
            if not chunk:
                break
            screen += chunk
        # Typed once the terminal no longer echoes by itself (Wine's console takes it over a
        # moment after it shows the first text), as a person reading the prompt would.
        if not sent and prompt in screen and not termios.tcgetattr(terminal)[3] & termios.ECHO:
            os.write(terminal, typed)
            sent = True
    else:
        os.kill(pid, 9)
    _, status = os.waitpid(pid, 0)
    os.close(terminal)
    return os.waitstatus_to_exitcode(status), screen


def backup_lines(good, damaged):
    return [
        f"{WINDOWS_DATA}\\Backup\\kunden_08_00.mdb\t15.12.2026 08:00\t{len(damaged)}\tfehlerhaft: ",
        f"{WINDOWS_DATA}\\Backup\\kunden_07_00.mdb\t15.12.2026 07:00\t{len(good)}\tin Ordnung\tSicherungsordner",
    ]


def run():
    check(os.path.isfile(os.path.join(FOLDER, "KM_Backup.com")), "KM_Backup.com is not in the zip")
    check(os.path.exists(FIXTURE), f"the fixture {FIXTURE} is missing")
    shutil.rmtree(DATA, ignore_errors=True)
    os.makedirs(os.path.join(DATA, "Backup"))
    os.makedirs(os.path.join(DATA, "Ansicht"))
    good = read(FIXTURE)
    damaged = good[:4096]
    for name, content, hour in (("kunden.mdb", good, 9), ("Backup/kunden_07_00.mdb", good, 7),
                                ("Backup/kunden_08_00.mdb", damaged, 8)):
        path = os.path.join(DATA, name)
        with open(path, "wb") as stream:
            stream.write(content)
        written = time.mktime((2026, 12, 15, hour, 0, 0, 0, 0, -1))
        os.utime(path, (written, written))
    with open(os.path.join(FOLDER, "BCK_Settings.ini"), "wb") as stream:
        stream.write(f"Filename={WINDOWS_DATA}\\kunden.mdb\r\nTargetDir={WINDOWS_DATA}\\Backup\\\r\n"
                     "Von=07:00\r\nBis=18:00\r\n".encode("cp1252"))

    # cmd finds KM_Backup.com before KM_Backup.exe, so the bare name is the console program.
    for program in ("KM_Backup.com", "KM_Backup"):
        status, out, err = command("--list-backups", program=program)
        check(status == 0, f"{program} --list-backups ended with {status}: {err!r}")
        lines = out.splitlines()
        expected = backup_lines(good, damaged)
        check(len(lines) == 2 and lines[0].startswith(expected[0]) and lines[1] == expected[1],
              f"{program} --list-backups printed {out!r}, expected lines {expected!r}")
        check(err == "", f"{program} --list-backups wrote errors: {err!r}")

    for args, wanted, message in (
            (["--list-backups", "zuviel"], 2, "Aufruf: KM_Backup --list-backups"),
            (["--bogus"], 2, "Ungültiger Aufruf."),
            (["--restore", "fehlt.mdb"], 1, "Das Backup „fehlt.mdb“ gibt es nicht."),
            (["--restore", "kunden_07_00.mdb", "--to", f"{WINDOWS_DATA}\\kunden.mdb"], 1, "gibt es schon")):
        status, out, err = command(*args)
        check(status == wanted and message in err,
              f"KM_Backup.com {' '.join(args)} ended with {status} and {err!r}, expected {wanted} and {message!r}")

    status, out, err = command("--restore", "kunden_07_00.mdb", "--to", f"{WINDOWS_DATA}\\Ansicht")
    check(status == 0, f"--restore --to ended with {status}: {err!r}")
    copy = os.path.join(DATA, "Ansicht", "kunden_07_00.mdb")
    check(os.path.exists(copy) and read(copy) == good, "--restore --to made no copy of the backup")
    check("wurde nach" in out and "kopiert" in out, f"--restore --to printed {out!r}")

    status, out, err = command("--set-database-password", typed=b"geheimx\r\n")
    check(status == 0 and out == "Kennwort gespeichert.\n", f"piped password: {status}, {out!r}, {err!r}")

    status, screen = on_a_terminal(["--set-database-password"], b"geheimy\r", b"Kennwort f")
    check(b"geheimy" not in screen, f"the typed password was shown: {screen!r}")
    check(status == 0 and b"Kennwort gespeichert." in screen,
          f"password on a terminal: {status}, {screen!r}")

    status, out, err = command("--clear-database-password")
    check(status == 0 and out == "Kennwort entfernt.\n", f"--clear-database-password: {status}, {out!r}, {err!r}")

    # Without a command it is the tray program, which runs on after the console program ended.
    # Wine hands every process it starts the Unix error output of its starter (for its own
    # messages), which Windows does not: the error output goes to a file here, or the tray
    # program would hold the pipe open.
    with open(os.path.join(DATA, "alone-err.txt"), "w+b") as errors:
        done = subprocess.run([WINE, "cmd", "/c", "KM_Backup.com"], cwd=FOLDER, env=ENV, input=b"",
                              stdout=subprocess.PIPE, stderr=errors, timeout=300)
        errors.seek(0)
        status, out, err = done.returncode, text(done.stdout), text(errors.read())
    check(status == 0 and out == "" and err == "", f"KM_Backup.com alone: {status}, {out!r}, {err!r}")
    wait_for("KM_Backup.exe started by KM_Backup.com alone",
             lambda: "KM_Backup.exe" in subprocess.run(["ps", "-eo", "args"], capture_output=True,
                                                       text=True).stdout, 60)


def main():
    try:
        run()
        outcome = "passed"
    except (Failed, subprocess.TimeoutExpired) as failure:
        outcome = f"failed ({failure})"
    finally:
        subprocess.run(["wineserver", "-k"], env=ENV)
        subprocess.run(["wineserver", "-w"], env=ENV, timeout=60)
    with open(RESULT, "w") as stream:
        stream.write(f"console companion: {outcome}\n")
    return 0 if outcome == "passed" else 1


if __name__ == "__main__":
    sys.exit(main())
