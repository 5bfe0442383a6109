"""The process title: one owner of the command line's memory per process,
however many of the modules set a title."""

import json
import os
import site
import subprocess
import sys

from support import child_env

# Started as "p t.py", so the argument area is 7 bytes and every title runs on
# into the space of the environment strings, which must stay readable. An
# interpreter started so cannot find its virtual environment: the script adds
# the site folders of the one running the tests.
SCRIPT = r"""
import ctypes, json, os, site, subprocess, time

for folder in os.environ["QUORVI_SITE_FOLDERS"].split(os.pathsep):
    site.addsitedir(folder)

libc = ctypes.CDLL(None)
libc.getenv.restype = ctypes.c_char_p


def in_environment_area():
    # The entries of environ that still point into the original environment area.
    fields = open("/proc/self/stat").read().rsplit(")", 1)[1].split()
    low, high = int(fields[47]), int(fields[48])  # env_start and env_end, fields 50 and 51
    env = ctypes.POINTER(ctypes.c_void_p).in_dll(libc, "environ")
    inside = n = 0
    while env[n]:
        inside += low <= env[n] < high
        n += 1
    return inside


at_start = in_environment_area()
from quorvi_vidara.db import DB  # the first of the modules to load
after_first_load = in_environment_area()
from quorvi_vidara.burrow import Burrow
from quorvi_vidara.relaycast import Relaycast


class Up:
    def check_internet_access(self):
        return True


def stop(_seconds):
    raise KeyboardInterrupt


DB().init_db()
shown = []
for service, monitor in ((Burrow(), "monitor_tunnels"), (Relaycast(), "monitor_streams")):
    service.wayline = Up()
    real_sleep, time.sleep = time.sleep, stop  # one pass, then the pause ends the loop
    try:
        getattr(service, monitor)()
    finally:
        time.sleep = real_sleep
    with open("/proc/self/cmdline", "rb") as f:
        shown.append(f.read().decode("latin-1"))

# Set after the move and both titles, then seen by a child started now.
os.environ["QUORVI_SET_AFTER_TITLE"] = "set after both titles"
child = subprocess.run(["/usr/bin/env", "-0"], capture_output=True, check=True).stdout
child_env = dict(entry.split("=", 1) for entry in child.decode().split("\0") if entry)

print("@" + json.dumps({
    "at_start": at_start,
    "after_first_load": after_first_load,
    "shown": shown,
    "comm": open("/proc/self/comm").read(),
    "python": dict(os.environ),
    "c": {key: (libc.getenv(key.encode()) or b"").decode() for key in os.environ},
    "child": child_env,
}))
"""


def test_two_modules_share_one_title_and_the_environment_stays_intact(tmp_path, home):
    (tmp_path / "t.py").write_text(SCRIPT)
    probe = "".join(f"{i:04d}" for i in range(400))  # longer than any title
    proc = subprocess.run(
        ["p", "t.py"],
        executable=sys.executable,
        cwd=tmp_path,
        env=child_env(home, QUORVI_TITLE_PROBE=probe, QUORVI_SITE_FOLDERS=os.pathsep.join(site.getsitepackages())),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    [report] = [json.loads(line[1:]) for line in proc.stdout.splitlines() if line.startswith("@")]
    # The environment strings leave the area when the first module loads, before
    # any thread of ours could be reading them; no title has been set then.
    assert report["at_start"] > 0 and report["after_first_load"] == 0
    tunnel, stream = report["shown"]
    assert tunnel.split("\0")[0] == "vidara: Tunnel Monitor"
    assert stream.split("\0")[0] == "vidara: Stream Monitor" and "Tunnel" not in stream
    assert report["comm"] == "vidara: Stream \n"
    # The environment reads right from Python and from C after both titles.
    assert report["python"]["QUORVI_TITLE_PROBE"] == probe
    assert report["c"] == report["python"]
    # A child started after the titles gets the whole environment, a variable set since included.
    assert report["python"]["QUORVI_SET_AFTER_TITLE"] == "set after both titles"
    assert report["child"] == report["python"]
