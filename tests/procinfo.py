"""Looks at processes through /proc, waits, and the "@" report lines of child
scripts: imported by the tests and by the fresh interpreters they start."""

import json
import os
import time

# Tests replace time.sleep to drive a monitor loop; waiting uses the real one.
_sleep = time.sleep


def state(pid):
    """The state letter of /proc/<pid>/stat, or None when the id is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def cmdline(pid):
    """The argument vector of /proc/<pid>/cmdline, or None when the id is gone."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            data = f.read()
    except OSError:
        return None
    if not data:
        return []  # a zombie or a kernel thread
    # Each argument ends with NUL, unless the process rewrote its argument area.
    return [os.fsdecode(a) for a in data.removesuffix(b"\0").split(b"\0")]


def wait(pred, timeout=10.0, step=0.02):
    """Polls `pred` until it holds or `timeout` seconds pass; its last value."""
    end = time.monotonic() + timeout
    while time.monotonic() < end and not pred():
        _sleep(step)
    return pred()


def report(**items):
    """One line "@<json>" on stdout, as child scripts hand results to the test."""
    print("@" + json.dumps(items), flush=True)


def real_user(pid):
    """The real user id of `pid` (the first field of "Uid:" in its status), or None when the id is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("Uid:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None
