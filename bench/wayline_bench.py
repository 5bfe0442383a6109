"""Internet probe with a silently dropped first endpoint, and captive-portal
page loads. Needs root: everything runs inside network namespaces made here.

Run by hand after a build, e.g.:
    QUORVI_PYTHONPATH=build/dev/python python3 bench/wayline_bench.py
Prints the probe's duration (expected: the 3 s time-out of 8.8.8.8, then
1.1.1.1 at once) and the latency of 200 page loads of "/" on loopback
(a new connection each); the target is a median under 2 ms.
"""
import http.client
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests")
sys.path[:0] = [os.path.join(TESTS, "host"), TESTS] + (
    [os.environ["QUORVI_PYTHONPATH"]] if os.environ.get("QUORVI_PYTHONPATH") else [])

from peers.netns import Netns  # noqa: E402
from peers.portal_client import wait_for_port  # noqa: E402
from support import child_env  # noqa: E402

from quorvi_vidara.wayline import Wayline  # noqa: E402

LOADS = 200


def bench_internet_probe():
    with Netns("bi") as ns:
        ns.add_sink("8.8.8.8/32")
        ns.add_local_address("1.1.1.1/32")
        with ns.entered():
            listener = socket.socket()
            listener.bind(("1.1.1.1", 53))
            listener.listen()
            try:
                runs = []
                for _ in range(3):
                    start = time.perf_counter()
                    result = Wayline().check_internet_access()
                    runs.append((time.perf_counter() - start, result))
            finally:
                listener.close()
    print("check_internet_access, 8.8.8.8 silently dropped, 1.1.1.1 answering:")
    for seconds, result in runs:
        print(f"  {seconds:.3f} s -> {result}")


SERVER = """
import time
from quorvi_vidara.wayline import Wayline
w = Wayline()
w.networks = [{"ssid": f"Network {i}", "signal": 90 - i, "encrypted": i % 3 != 0} for i in range(20)]
w.start_captive_portal()
while True:
    time.sleep(1)
"""


def bench_portal_pages():
    home = tempfile.mkdtemp(prefix="quorvi-bench-")
    with Netns("bp") as ns:
        proc = subprocess.Popen(ns.command([sys.executable, "-c", textwrap.dedent(SERVER)]),
                                env=child_env(home), stdout=subprocess.DEVNULL)
        try:
            wait_for_port(ns, "127.0.0.1", 80, proc)
            times = []
            with ns.entered():
                for _ in range(LOADS):
                    start = time.perf_counter()
                    conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=5)
                    conn.request("GET", "/")
                    resp = conn.getresponse()
                    body = resp.read()
                    conn.close()
                    times.append(time.perf_counter() - start)
                    assert resp.status == 200 and b"Network 19" in body
        finally:
            proc.kill()
            proc.wait()
    ms = sorted(t * 1000 for t in times)
    print(f"portal page loads ({LOADS}, {len(body)} bytes each, new connection per load):")
    print(f"  median {statistics.median(ms):.3f} ms, p95 {ms[int(0.95 * len(ms)) - 1]:.3f} ms, "
          f"max {ms[-1]:.3f} ms (target: median < 2 ms)")


if __name__ == "__main__":
    bench_internet_probe()
    bench_portal_pages()
