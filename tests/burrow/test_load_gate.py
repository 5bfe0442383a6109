"""The load gate of create_reverse_tunnel, with the machine's CPU and memory
readings driven by prepared files bound over /proc/stat and /proc/meminfo in
a private mount namespace."""

import json

import pytest

# Private mount namespaces (root).
pytestmark = pytest.mark.netns

# The CPU reading is the busy share of the ticks since the previous reading,
# so each set_cpu() adds 100 ticks of which `percent` are busy.
LOADS = """
import json, os, signal, subprocess, tempfile, time
folder = tempfile.mkdtemp()
stat, meminfo = os.path.join(folder, "stat"), os.path.join(folder, "meminfo")
ticks = {"busy": 0, "total": 0}

def set_cpu(percent):
    ticks["busy"] += percent
    ticks["total"] += 100
    with open(stat, "w") as f:
        f.write(f"cpu  {ticks['busy']} 0 0 {ticks['total'] - ticks['busy']} 0 0 0 0 0 0\\ncpu0 0 0 0 0\\n")

def set_memory(percent):
    with open(meminfo, "w") as f:
        f.write(f"MemTotal: 100000 kB\\nMemFree: 0 kB\\nMemAvailable: {100000 - percent * 1000:.0f} kB\\n")

def load(cpu, memory):
    set_cpu(cpu)
    set_memory(memory)

load(0, 0)
for source, target in ((stat, "/proc/stat"), (meminfo, "/proc/meminfo")):
    subprocess.run(["mount", "--bind", source, target], check=True)

from quorvi_vidara.db import DB
from quorvi_vidara.burrow import Burrow
from procinfo import report, state

def row(port):
    return DB().get_tunnel(f"127.0.0.1:{port}")

DB().init_db()
b = Burrow()
"""


def run(fresh, home, code):
    proc = fresh(LOADS + code, home=home, launcher=("unshare", "--mount", "--propagation", "private"))
    lines = proc.stdout.splitlines()
    return (
        [line for line in lines if not line.startswith("@")],
        [json.loads(line[1:]) for line in lines if line.startswith("@")],
    )


REFUSAL = "[-] Error: CPU and memory usage is too high to start a new tunnel."


def test_a_mean_of_90_passes_and_above_it_refuses(fresh, home, stub_ssh):
    lines, reports = run(
        fresh,
        home,
        """
        load(100, 80)
        report(mean=90, result=b.create_reverse_tunnel("192.168.1.20", 554, 30000, "tunnel"), row=row(30000) is not None)
        load(100, 81)
        report(mean=90.5, result=b.create_reverse_tunnel("192.168.1.20", 554, 30001, "tunnel"), row=row(30001))
        load(81, 100)
        report(mean=90.5, result=b.create_reverse_tunnel("192.168.1.20", 554, 30001, "tunnel"), row=row(30001))
        load(100, 100)
        before = row(30000)[1]
        report(adopted=b.create_reverse_tunnel("192.168.1.20", 554, 30000, "tunnel"), same=row(30000)[1] == before)
    """.replace("\n        ", "\n"),
    )
    assert reports == [
        {"mean": 90, "result": 1, "row": True},
        {"mean": 90.5, "result": 0, "row": None},
        {"mean": 90.5, "result": 0, "row": None},
        {"adopted": 0, "same": True},
    ]
    assert lines == ["[*] Burrow initialized", REFUSAL, REFUSAL]


def test_a_refused_restart_keeps_the_row_for_the_next_pass(fresh, home, stub_ssh):
    lines, reports = run(
        fresh,
        home,
        """
        load(0, 0)
        b.create_reverse_tunnel("192.168.1.20", 554, 30000, "tunnel")
        b.create_reverse_tunnel("192.168.1.20", 555, 30001, "tunnel")
        ended, live = row(30000)[1], row(30001)[1]
        os.kill(ended, signal.SIGKILL)
        while state(ended) != "Z":
            time.sleep(0.01)
        load(100, 100)
        b._monitor_running_tunnels(DB().get_all_tunnels())    # the ended one is refused
        b.restart_tunnel(row(30001))                          # so is the live one, after its stop
        while state(live) not in (None, "Z"):
            time.sleep(0.01)
        report(rows=[r[1] for r in DB().get_all_tunnels()] == [ended, live])
        set_cpu(0)
        set_memory(0)
        b._monitor_running_tunnels(DB().get_all_tunnels())
        now = [r[1] for r in DB().get_all_tunnels()]
        report(restarted=ended not in now and live not in now, states=[state(p) for p in now],
               reaped=[state(ended), state(live)])
    """.replace("\n        ", "\n"),
    )
    assert reports == [{"rows": True}, {"restarted": True, "states": ["S", "S"], "reaped": [None, None]}]
    # The create right after the stop of the live one may still adopt it while it ends (then it refuses nothing).
    assert lines in (
        [
            "[*] Burrow initialized",
            "[-] Tunnel is already stopped.",
            REFUSAL,
            REFUSAL,
            "[-] Tunnel is already stopped.",
            "[-] Tunnel is already stopped.",
        ],
        [
            "[*] Burrow initialized",
            "[-] Tunnel is already stopped.",
            REFUSAL,
            "[-] Tunnel is already stopped.",
            "[-] Tunnel is already stopped.",
        ],
    )
