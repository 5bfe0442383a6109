"""Onboarding benchmark (run by hand, as root):

    QUORVI_PYTHONPATH=build/dev/python python3 bench/fieldscan_bench.py

Fieldscan.scan() of 20 simulated cameras with 2 profiles each (fake cameras
and WS-Discovery responders on the loopback of a private network namespace,
the store in a temporary HOME). Reports the total time and the time per
camera beyond the length of one discovery search, measured alone just before.
Target: the scan adds less than 50 ms per camera beyond the search.

Then the same cameras behind a neighbour whose answer, first in the search,
names DEAD addresses that never answer (6, as a device with stale interfaces
does; 32, a whole answer; 64, two answers, which come first). Reports when the last camera's
rows were stored, counted from the end of the search. Target: the rule the
README states, 32 devices in hand at once and one exchange time-out (10 s)
for each full round of dead addresses ahead of a camera, plus 2 s.
"""

import contextlib
import io
import os
import sqlite3
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [os.path.join(ROOT, "tests", "host"), os.path.join(ROOT, "tests", "peers")]
if os.environ.get("QUORVI_PYTHONPATH"):
    sys.path.insert(0, os.environ["QUORVI_PYTHONPATH"])

from fake_camera import FakeCamera  # noqa: E402
from netns import Netns  # noqa: E402
from wsd_responder import Device, Responder  # noqa: E402

CAMERAS = 20
TARGET_MS = 50
DEAD = (6, 32, 64)
AT_ONCE = 32
EXCHANGE_TIMEOUT_S = 10


def run():
    os.environ["HOME"] = tempfile.mkdtemp(prefix="fieldscan-bench-")
    from onvif.lenslink import WsDiscoveryClient
    from quorvi_vidara.db import DB
    from quorvi_vidara.fieldscan import Fieldscan

    DB().init_db()
    with contextlib.redirect_stdout(io.StringIO()):
        scanner = Fieldscan()
    with contextlib.ExitStack() as stack:
        cams = [stack.enter_context(FakeCamera(host=f"127.0.1.{i + 1}")) for i in range(CAMERAS)]
        stack.enter_context(Responder([Device(f"http://{c.host}:{c.port}/onvif/device_service") for c in cams]))

        client = WsDiscoveryClient()
        try:
            start = time.perf_counter()
            found = client.search()
            search = time.perf_counter() - start
        finally:
            client.dispose()

        out = io.StringIO()
        start = time.perf_counter()
        with contextlib.redirect_stdout(out):
            scanner.scan("admin", "secret")
        total = time.perf_counter() - start

    con = sqlite3.connect(DB()._DB__database_path)
    stored = con.execute("SELECT COUNT(*) FROM cameras").fetchone()[0]
    con.close()
    per_camera_ms = (total - search) / CAMERAS * 1000
    errors = [line for line in out.getvalue().splitlines() if not line.startswith("[*] Scanning device: ")]
    ok = len(found) == CAMERAS and stored == 2 * CAMERAS and not errors and per_camera_ms < TARGET_MS
    print(f"search alone: {search:.3f} s, {len(found)}/{CAMERAS} cameras")
    print(
        f"scan: {total:.3f} s total, {stored}/{2 * CAMERAS} rows, "
        f"{per_camera_ms:.1f} ms per camera beyond the search (target: < {TARGET_MS} ms) "
        f"{'OK' if ok else 'MISSED'}"
    )
    for line in errors[:5]:
        print("  device error:", line)
    return ok, search


class TimedStore:
    """The store, with the time of each camera record stored."""

    def __init__(self, db):
        self.db, self.times = db, []

    def add_camera(self, details):
        self.db.add_camera(details)
        self.times.append(time.perf_counter())


def run_behind_dead_addresses(search):
    from quorvi_vidara.db import DB
    from quorvi_vidara.fieldscan import Fieldscan

    ok = True
    for dead in DEAD:
        con = sqlite3.connect(DB()._DB__database_path)
        con.execute("DELETE FROM cameras")
        con.commit()
        con.close()
        with contextlib.redirect_stdout(io.StringIO()):
            scanner = Fieldscan()
        store = scanner.db = TimedStore(DB())
        with contextlib.ExitStack() as stack:
            cams = [stack.enter_context(FakeCamera(host=f"127.0.1.{i + 1}")) for i in range(CAMERAS)]
            silent = [f"http://10.253.0.{i + 1}/onvif/device_service" for i in range(dead)]
            # One answer names at most 32 addresses: more take several.
            neighbours = [Device(" ".join(silent[k : k + AT_ONCE])) for k in range(0, dead, AT_ONCE)]
            cameras = [Device(f"http://{c.host}:{c.port}/onvif/device_service") for c in cams]
            stack.enter_context(Responder(neighbours + cameras))
            start = time.perf_counter()
            with contextlib.redirect_stdout(io.StringIO()):
                scanner.scan("admin", "secret")
            total = time.perf_counter() - start
        onboarded = max(store.times) - start - search if store.times else float("inf")
        target = (dead + CAMERAS - 1) // AT_ONCE * EXCHANGE_TIMEOUT_S + 2
        met = len(store.times) == 2 * CAMERAS and onboarded < target
        ok = ok and met
        print(
            f"behind {dead} dead addresses: {len(store.times)}/{2 * CAMERAS} rows, the last "
            f"{onboarded:.1f} s after the search (target: < {target} s) {'OK' if met else 'MISSED'}; "
            f"scan {total:.1f} s in all"
        )
    return ok


def main():
    if os.geteuid() != 0:
        sys.exit("needs root: the benchmark runs in its own network namespace")
    with Netns("fsbench") as ns:
        ns.multicast_on_loopback()
        ns.add_sink("10.253.0.0/24")
        with ns.entered():
            ok, search = run()
            ok = run_behind_dead_addresses(search) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
