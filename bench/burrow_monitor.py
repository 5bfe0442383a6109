"""One pass of the tunnel monitor over 50 recorded tunnels, all alive: read
the rows, then for each row its keyed read and the state of its process
(whose command line holds every element of the tunnel command), plus one
create that adopts a running tunnel (the listing of every process with its
command line, the match, the record). The internet check is left out.
Burrow's pass against the same pass written in Python with psutil.

Both passes read and write through the same store object: first the real
store (a new SQLite connection per statement, the same cost on both sides),
then an in-memory stand-in, which leaves the process work alone (listing,
command-line checks, states). The target is at most 0.5x for the process
work.

Run by hand after a build, e.g.:
    cmake -S . -B build/dev -G Ninja && cmake --build build/dev
    QUORVI_PYTHONPATH=$PWD/build/dev/python python3 bench/burrow_monitor.py
"""

import os
import shutil
import sys
import tempfile

import psutil
from sidebyside import best_of

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "host"), os.path.join(HERE, "..", "tests")] + (
    [os.environ["QUORVI_PYTHONPATH"]] if os.environ.get("QUORVI_PYTHONPATH") else []
)

from peers.stubtools import compile_stub  # noqa: E402

TUNNELS = 50
PASSES = 50
ALIVE = ("running", "sleeping", "waking", "idle")
STUB = "#include <unistd.h>\nint main(void) { for (;;) pause(); }\n"


class MemoryStore:
    """The store methods of a pass, on a dict."""

    def __init__(self, rows):
        self.rows = {r[0]: tuple(r) for r in rows}

    def get_all_tunnels(self):
        return list(self.rows.values())

    def get_tunnel(self, key):
        return self.rows.get(key)

    def add_tunnel(self, record):
        self.rows[record["tunnel_key"]] = tuple(record.values())

    def _update_tunnel_if_pid(self, key, record, pid):
        # The service's conditional record of an adopted tunnel.
        row = self.rows.get(key)
        if row is None or row[1] != pid:
            return False
        self.rows[key] = (key, *(v for k, v in record.items() if k != "tunnel_key"))
        return True


def python_pass(store, ssh_path, host):
    restarts = 0
    for row in store.get_all_tunnels():
        found = store.get_tunnel(f"{host}:{row[4]}")
        state = None
        if found is not None and found[1] is not None:
            expected = ssh_path + ["-R", f"{found[4]}:{found[2]}:{found[3]}", f"{found[5]}@{host}"]
            try:
                p = psutil.Process(int(found[1]))
                line = p.cmdline()
                if line and all(element in line for element in expected):
                    state = p.status()
            except (psutil.NoSuchProcess, psutil.AccessDenied):
                pass
        if state not in ALIVE:
            restarts += 1
    command = ssh_path + ["-R", "30000:192.168.1.10:554", f"tunnel@{host}"]
    for p in psutil.process_iter(["pid", "cmdline"]):
        line = p.info["cmdline"]
        if line and all(element in line for element in command):
            store.add_tunnel(
                {
                    "tunnel_key": f"{host}:30000",
                    "pid": str(p.info["pid"]),
                    "local_ip": "192.168.1.10",
                    "local_port": "554",
                    "remote_port": "30000",
                    "ssh_user": "tunnel",
                    "camera_id": "0",
                }
            )
            return restarts
    raise SystemExit("nothing adopted")


def main():
    work = tempfile.mkdtemp(prefix="burrow-bench-")
    os.environ["HOME"] = work
    stub_dir = os.path.join(work, "bin")
    os.makedirs(stub_dir)
    compile_stub(stub_dir, "ssh", STUB)
    os.environ["PATH"] = stub_dir + os.pathsep + os.environ["PATH"]

    from quorvi_vidara.burrow import TUNNEL_HOST, Burrow
    from quorvi_vidara.db import DB

    DB().init_db()
    b = Burrow()
    children = []
    try:
        for i in range(TUNNELS):
            b.create_reverse_tunnel(f"192.168.1.{i + 10}", 554, 30000 + i, "tunnel", i)
        children = [row[1] for row in b.db.get_all_tunnels()]
        ssh_path = list(Burrow._Burrow__ssh_path)
        # Every tunnel is alive: a pass that would restart one is a fault here.
        b.restart_tunnel = lambda row: sys.exit(f"restart of {row}")

        def burrow_pass():
            b._monitor_running_tunnels(b.db.get_all_tunnels())
            assert b.create_reverse_tunnel("192.168.1.10", 554, 30000, "tunnel", 0) == 0

        def psutil_pass():
            assert python_pass(b.db, ssh_path, TUNNEL_HOST) == 0

        print(f"processes on the machine: {len(psutil.pids())}, recorded tunnels: {TUNNELS}")
        for label, store in (
            ("with the SQLite store", DB()),
            ("process work alone", MemoryStore(DB().get_all_tunnels())),
        ):
            b.db = store
            native_ms, python_ms = (t * 1e3 for t in best_of(burrow_pass, psutil_pass, PASSES))
            print(f"{label}:")
            print(f"  Burrow pass:        {native_ms:8.3f} ms")
            print(f"  Python/psutil pass: {python_ms:8.3f} ms")
            print(f"  ratio: {native_ms / python_ms:.2f}x (target <= 0.5x for the process work)")
    finally:
        for pid in children:
            try:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
            except OSError:
                pass
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
