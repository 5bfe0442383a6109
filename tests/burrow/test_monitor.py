"""The tunnel monitor loop, driven pass by pass by a scripted internet check
and a time.sleep that runs the test's step instead of pausing."""

import json

import pytest

# Runs in a fresh interpreter (the loop renames its process): `script` holds
# the internet results of the passes; `steps[i]` runs in the pause after pass
# i and may print JSON lines prefixed "@"; the last pause ends the loop with
# an interrupt.
LOOP = """
import json, os, signal, time
from quorvi_vidara.db import DB
from quorvi_vidara.burrow import Burrow
from procinfo import report, state, wait

real_sleep = time.sleep

class Script:
    def __init__(self, results):
        self.results = list(results)
        self.calls = 0
    def check_internet_access(self):
        self.calls += 1
        return self.results.pop(0)

DB().init_db()
b = Burrow(debug=DEBUG)
b.wayline = Script(SCRIPT)

def pause(seconds):
    assert seconds == 15
    step = next(passes, None)
    if step is None:
        raise KeyboardInterrupt
    step()

SETUP
passes = iter(STEPS)
time.sleep = pause
try:
    result = b.monitor_tunnels()
finally:
    time.sleep = real_sleep
report(result=result, checks=b.wayline.calls)
"""


def run_loop(fresh, home, setup, steps, script, debug=True):
    code = (
        LOOP.replace("DEBUG", repr(debug))
        .replace("SCRIPT", repr(script))
        .replace("SETUP", setup)
        .replace("STEPS", steps)
    )
    proc = fresh(code, home=home)
    lines = proc.stdout.splitlines()
    reports = [json.loads(line[1:]) for line in lines if line.startswith("@")]
    return [line for line in lines if not line.startswith("@")], reports


def test_loss_down_restore_and_up(fresh, home, stub_ssh):
    """The state table with the tunnels that the table records: at the loss
    every live ssh is asked to end and every row stays; while down nothing is
    touched; the restore brings every row back (also one recorded while
    down); no zombie is left."""
    setup = """
b.create_reverse_tunnel("192.168.1.20", 554, 30000, "tunnel")
b.create_reverse_tunnel("192.168.1.21", 80, 30001, "tunnel", 4)
first = {r[0]: r[1] for r in b.db.get_all_tunnels()}
seen = set(first.values())

def rows():
    return {r[0]: r[1] for r in b.db.get_all_tunnels()}

def after_up():
    os.kill(first["127.0.0.1:30001"], signal.SIGKILL)   # this one ends before the loss
    wait(lambda: state(first["127.0.0.1:30001"]) == "Z")

def after_loss():
    a = first["127.0.0.1:30000"]
    report(step="loss", rows=rows(), ended=wait(lambda: state(a) in (None, "Z")))

def after_down():
    report(step="down", rows=rows())
    b.create_reverse_tunnel("192.168.1.22", 8554, 30002, "tunnel")   # recorded while down
    first.update(rows())
    seen.update(rows().values())

def after_restore():
    now = rows()
    seen.update(now.values())
    report(step="restore", rows=now, states={k: state(p) for k, p in now.items()})

def after_up_again():
    now = rows()
    seen.update(now.values())
    for k, p in now.items():
        wait(lambda: b.check_tunnel_status(int(k.split(":")[1])) == "sleeping")
    report(step="up", rows=now, states={k: state(p) for k, p in now.items()},
           leftovers=sorted(p for p in seen - set(now.values()) if state(p) is not None),
           title=open("/proc/self/comm").read().strip(),
           cmdline=open("/proc/self/cmdline").read().split("\\0")[0])

STEPS = [after_up, after_loss, after_down, after_restore, after_up_again]
"""
    lines, reports = run_loop(fresh, home, setup, "STEPS", [True, False, False, True, True, True])
    loss, down, restore, up, end = reports
    keys = ["127.0.0.1:30000", "127.0.0.1:30001"]
    assert sorted(loss["rows"]) == keys and loss["ended"]
    assert down["rows"] == loss["rows"]
    assert sorted(restore["rows"]) == keys + ["127.0.0.1:30002"]
    for key in keys:
        assert restore["rows"][key] != loss["rows"][key]
        assert restore["states"][key] == "S"
    assert all(state == "S" for state in up["states"].values())
    assert up["leftovers"] == []  # every ended ssh was reaped
    assert (up["title"], up["cmdline"]) == ("vidara: Tunnel", "vidara: Tunnel Monitor")
    assert end == {"result": None, "checks": 6}
    assert lines[:4] == [
        "[*] Burrow initialized",
        "[*] Creating tunnel: 192.168.1.20:554 -> 127.0.0.1:30000",
        "[*] Creating tunnel: 192.168.1.21:80 -> 127.0.0.1:30001",
        "[*] Monitoring tunnels...",
    ]
    rest = lines[4:]
    assert rest[:3] == [
        "[*] Internet connection lost. Stopping all tunnels...",
        "[-] Tunnel is already stopped.",
        "[*] Creating tunnel: 192.168.1.22:8554 -> 127.0.0.1:30002",
    ]
    assert rest[3] == "[*] Internet connection restored. Restarting all tunnels..."
    assert rest[4:9] == [
        "[-] Tunnel is already stopped.",
        "[*] Creating tunnel: 192.168.1.20:554 -> 127.0.0.1:30000",
        "[-] Tunnel is already stopped.",
        "[*] Creating tunnel: 192.168.1.21:80 -> 127.0.0.1:30001",
        "[*] Creating tunnel: 192.168.1.22:8554 -> 127.0.0.1:30002",
    ]


@pytest.mark.parametrize(
    "debug, expected",
    [
        (False, ["[*] Monitoring tunnels..."]),
        (
            True,
            [
                "[*] Monitoring tunnels...",
                "[*] Internet connection lost. Stopping all tunnels...",
                "[*] Internet connection restored. Restarting all tunnels...",
            ],
        ),
    ],
)
def test_empty_table_prints_only_the_debug_lines(fresh, home, debug, expected):
    lines, reports = run_loop(fresh, home, "", "[lambda: None] * 3", [False, False, True, True], debug)
    assert lines == ["[*] Burrow initialized"] + expected
    assert reports == [{"result": None, "checks": 4}]


def test_an_interrupt_in_the_internet_check_ends_the_loop_quietly(fresh, home):
    setup = """
def interrupted():
    raise KeyboardInterrupt
b.wayline.check_internet_access = interrupted
"""
    lines, reports = run_loop(fresh, home, setup, "[]", [])
    assert lines[-1] == "[*] Monitoring tunnels..."
    assert reports == [{"result": None, "checks": 0}]


def test_a_store_error_ends_the_loop(fresh, home):
    code = LOOP.replace("DEBUG", "False").replace("SCRIPT", "[True, True]").replace("STEPS", "[]")
    code = code.replace(
        "SETUP",
        """
import sqlite3
con = sqlite3.connect(b.db._DB__database_path)
con.execute("DROP TABLE tunnels")
con.commit()
con.close()
""",
    )
    proc = fresh(code, home=home, check=False)
    assert proc.returncode == 1
    assert "sqlite3.OperationalError: no such table: tunnels" in proc.stderr


# ---- the handlers, called on their own ---------------------------------


@pytest.fixture
def recorded(burrow, monkeypatch):
    """The instance's steps record their calls instead of acting."""
    calls = []
    for name in ("restart_tunnel", "_terminate_tunnel", "stop_tunnel"):
        monkeypatch.setattr(burrow, name, lambda *a, _n=name: calls.append((_n, *a)), raising=False)
    return calls


ROW = ("127.0.0.1:30000", 4242, "192.168.1.20", 554, 30000, "tunnel", "None")


@pytest.mark.parametrize(
    "state, restarted",
    [
        ("running", False),
        ("sleeping", False),
        ("waking", False),
        ("idle", False),
        ("stopped", True),
        ("zombie", True),
        ("disk-sleep", True),
        ("Sleeping", True),
        (None, True),
    ],
)
def test_running_pass_restarts_what_is_not_alive(burrow, recorded, capsys, state, restarted):
    burrow.check_tunnel_status = lambda port: state
    burrow._monitor_running_tunnels([ROW])
    assert recorded == ([("restart_tunnel", ROW)] if restarted else [])
    out = capsys.readouterr().out
    assert out == ("[*] Restarting killed / stopped tunnel. Remote port: 30000\n" if restarted else "")


def test_loss_takes_the_port_from_the_key(burrow, recorded):
    burrow._handle_internet_loss([("127.0.0.1:30005",) + ROW[1:], ROW])
    assert recorded == [("_terminate_tunnel", 30005), ("_terminate_tunnel", 30000)]
    with pytest.raises(ValueError):
        burrow._handle_internet_loss([("127.0.0.1:x",) + ROW[1:]])


def test_restore_restarts_every_row(burrow, recorded):
    burrow._handle_internet_restore([ROW, ROW])
    assert recorded == [("restart_tunnel", ROW)] * 2
