"""Onboarding benchmark (run by hand, as root):

    QUORVI_PYTHONPATH=build/dev/python python3 bench/fieldscan_bench.py

Fieldscan.scan() of 20 simulated cameras with 2 profiles each (fake cameras
and WS-Discovery responders on the loopback of a private network namespace,
the store in a temporary HOME). Reports the total time and the time per
camera beyond the length of one discovery search, measured alone just before.
Target: the scan adds less than 50 ms per camera beyond the search.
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
    return ok


def main():
    if os.geteuid() != 0:
        sys.exit("needs root: the benchmark runs in its own network namespace")
    with Netns("fsbench") as ns:
        ns.multicast_on_loopback()
        with ns.entered():
            ok = run()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
