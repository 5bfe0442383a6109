"""The captive portal under the hostile clients of one hotspot client: a
chunked POST /configure of a huge body, one GET with a huge number of small
headers, and a dozen connections each dribbling a request head. Needs root:
the portal runs in a namespace of its own, the client in another joined to it
as a hotspot client (192.168.1.50 to 192.168.1.1).

Run by hand after a build, e.g.:
    QUORVI_PYTHONPATH=build/dev/python python3 bench/portal_hostile.py [--chunked-mib N] [--headers N]
Prints, per client, the answer it got and the portal process's resident
memory before and at its peak (a fresh portal per client), and for the
dribblers how long another client waited for GET /generate_204.
"""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests")
sys.path[:0] = [os.path.join(TESTS, "host"), TESTS] + (
    [os.environ["QUORVI_PYTHONPATH"]] if os.environ.get("QUORVI_PYTHONPATH") else []
)

from peers.netns import Netns, join  # noqa: E402
from peers.portal_client import (  # noqa: E402
    chunked_configure,
    dribble,
    many_headers,
    send_until_answer,
    status_of,
    wait_for_port,
)
from support import child_env  # noqa: E402

HOTSPOT, CLIENT = "192.168.1.1", "192.168.1.50"

SERVER = """
import time
from quorvi_vidara.db import DB
from quorvi_vidara.wayline import Wayline
DB().init_db()
w = Wayline()
w.networks = [{"ssid": "Home", "signal": 70, "encrypted": True}]
w._schedule_reboot = lambda: None
w.start_captive_portal()
while True:
    time.sleep(1)
"""


def memory_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def with_portal(device, client, run):
    home = tempfile.mkdtemp(prefix="quorvi-hostile-")
    proc = subprocess.Popen(
        device.command([sys.executable, "-c", textwrap.dedent(SERVER)]),
        env=child_env(home, PATH="/nonexistent"),
        stdout=subprocess.DEVNULL,
    )
    try:
        wait_for_port(client, HOTSPOT, 80, proc)
        time.sleep(0.5)
        before = memory_kib(proc.pid, "VmRSS")
        outcome = run()
        peak = memory_kib(proc.pid, "VmHWM")
        alive = proc.poll() is None
    finally:
        proc.kill()
        proc.wait()
    return outcome, before, peak, alive


def connect(client):
    with client.entered():
        return socket.create_connection((HOTSPOT, 80), timeout=30)


def one_request(client, pieces):
    def run():
        start = time.monotonic()
        sock = connect(client)
        try:
            sent = send_until_answer(sock, pieces)
            status = status_of(sock, timeout=60)
        finally:
            sock.close()
        return f"answer {status}, {sent / 2**20:.1f} MiB sent, {time.monotonic() - start:.1f} s"

    return run


def dribblers(client, count=12, every=3.0, wait=30.0):
    def run():
        stop = threading.Event()
        socks = [connect(client) for _ in range(count)]
        threads = [threading.Thread(target=dribble, args=(s, stop, every)) for s in socks]
        for t in threads:
            t.start()
        time.sleep(1.0)
        start = time.monotonic()
        try:
            sock = connect(client)
            try:
                sock.settimeout(wait)
                sock.sendall(b"GET /generate_204 HTTP/1.1\r\nHost: 192.168.1.1\r\n\r\n")
                try:
                    status = status_of(sock, timeout=wait)
                except TimeoutError:
                    status = None
            finally:
                sock.close()
            waited = time.monotonic() - start
        finally:
            stop.set()
            for t in threads:
                t.join()
            for s in socks:
                s.close()
        return f"{count} dribblers (a byte every {every:.0f} s): GET /generate_204 -> {status} after {waited:.1f} s"

    return run


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--chunked-mib", type=int, default=256)
    parser.add_argument("--headers", type=int, default=2_000_000)
    args = parser.parse_args()
    with Netns("hd") as device, Netns("hc") as client:
        join(device, client, f"{HOTSPOT}/24", f"{CLIENT}/24")
        cases = [
            (
                f"chunked POST /configure of {args.chunked_mib} MiB",
                one_request(client, chunked_configure(args.chunked_mib << 20)),
            ),
            (f"GET / with {args.headers} headers", one_request(client, many_headers(args.headers))),
            ("dribbling heads", dribblers(client)),
        ]
        for name, run in cases:
            outcome, before, peak, alive = with_portal(device, client, run)
            print(f"{name}: {outcome}")
            print(
                f"  portal memory: {before / 1024:.1f} MiB before, peak {peak / 1024:.1f} MiB"
                f"{'' if alive else ' (process ended)'}"
            )


if __name__ == "__main__":
    main()
