"""What the Windows tests under Wine share: a failed check with its reason, and waiting for a
condition."""

import time


class Failed(Exception):
    pass


def wait_for(what, condition, timeout):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failed(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.2)


def check(condition, reason):
    if not condition:
        raise Failed(reason)


def read(path):
    with open(path, "rb") as stream:
        return stream.read()
