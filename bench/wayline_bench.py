"""Internet probe with a silently dropped first endpoint, and captive-portal
page loads side by side with Python's http.server rendering the same template.
Needs root: everything runs inside network namespaces made here.

Run by hand after a build, e.g.:
    QUORVI_PYTHONPATH=build/dev/python python3 bench/wayline_bench.py
Prints the probe's duration (expected: the 3 s time-out of 8.8.8.8, then
1.1.1.1 at once), then for the portal's "/" and the baseline (a
ThreadingHTTPServer rendering wifi_config.html with chevron from the same 20
networks), in interleaved rounds, on the namespace's loopback:
- one client, a new connection per load: min, median and p95 latency;
- 8 concurrent client processes for a bounded time: requests per second.
"""

import http.client
import multiprocessing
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
sys.path[:0] = [HERE, os.path.join(TESTS, "host"), TESTS] + (
    [os.environ["QUORVI_PYTHONPATH"]] if os.environ.get("QUORVI_PYTHONPATH") else []
)

from sidebyside import line  # noqa: E402

from peers.netns import Netns  # noqa: E402
from peers.portal_client import wait_for_port  # noqa: E402
from quorvi_vidara.wayline import Wayline  # noqa: E402
from support import child_env  # noqa: E402

ROUNDS, LOADS = 10, 40  # latency: loads per side per round
LOAD_ROUNDS, CLIENTS, WINDOW = 3, 8, 2.0  # throughput: seconds per side per round
BASELINE_PORT = 8080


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

# The same page from Python's standard HTTP server: the template read again
# when it changes, the networks listed once per name, as the portal does.
BASELINE = """
import http.server, os, sys, chevron
import quorvi_vidara.wayline as wayline
TEMPLATE = os.path.join(os.path.dirname(wayline.__file__), "resources", "templates", "wifi_config.html")
NETWORKS = [{"ssid": f"Network {i}", "signal": 90 - i, "encrypted": i % 3 != 0} for i in range(20)]
cache = {}

def template():
    st = os.stat(TEMPLATE)
    key = (st.st_size, st.st_mtime_ns)
    if cache.get("key") != key:
        with open(TEMPLATE, encoding="utf-8") as f:
            cache.update(key=key, text=f.read())
    return cache["text"]

class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        listed, items = set(), []
        for n in NETWORKS:
            if not n.get("ssid") or n["ssid"] in listed:
                continue
            listed.add(n["ssid"])
            items.append({"id": f"net{len(items)}", "ssid": str(n["ssid"]), "signal": str(n["signal"]),
                          "encrypted": bool(n.get("encrypted"))})
        page = chevron.render(template(), {"networks": items, "has_networks": bool(items), "name_missing": False})
        data = page.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
server.daemon_threads = True
server.serve_forever()
"""


def load(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request("GET", "/")
        resp = conn.getresponse()
        body = resp.read()
    finally:
        conn.close()
    if resp.status != 200 or b"Network 19" not in body:
        raise AssertionError(f"bad page from port {port}: {resp.status}")
    return body


def client(port, until, counts):
    done = 0
    while time.monotonic() < until:
        load(port)
        done += 1
    counts.put(done)


def throughput(port):
    """Requests per second of CLIENTS processes loading for WINDOW seconds."""
    ctx = multiprocessing.get_context("fork")  # forked here: the children stay in this namespace
    counts = ctx.Queue()
    start = time.monotonic()
    until = start + WINDOW
    procs = [ctx.Process(target=client, args=(port, until, counts)) for _ in range(CLIENTS)]
    for p in procs:
        p.start()
    total = sum(counts.get(timeout=WINDOW + 30) for _ in procs)
    for p in procs:
        p.join(10)
    return total / (time.monotonic() - start)


def bench_portal_pages():
    home = tempfile.mkdtemp(prefix="quorvi-bench-")
    ports = {"project": 80, "http.server": BASELINE_PORT}
    with Netns("bp") as ns:
        procs = [
            subprocess.Popen(
                ns.command([sys.executable, "-c", textwrap.dedent(SERVER)]),
                env=child_env(home),
                stdout=subprocess.DEVNULL,
            ),
            subprocess.Popen(
                ns.command([sys.executable, "-c", textwrap.dedent(BASELINE), str(BASELINE_PORT)]),
                env=child_env(home),
                stdout=subprocess.DEVNULL,
            ),
        ]
        try:
            for proc, port in zip(procs, ports.values(), strict=True):
                wait_for_port(ns, "127.0.0.1", port, proc)
            times = {k: [] for k in ports}
            rates = {k: [] for k in ports}
            with ns.entered():
                pages = {k: load(p) for k, p in ports.items()}
                for i in range(ROUNDS):
                    for name in ports if i % 2 == 0 else list(ports)[::-1]:
                        for _ in range(LOADS):
                            start = time.perf_counter()
                            load(ports[name])
                            times[name].append(time.perf_counter() - start)
                for i in range(LOAD_ROUNDS):
                    for name in ports if i % 2 == 0 else list(ports)[::-1]:
                        rates[name].append(throughput(ports[name]))
        finally:
            for proc in procs:
                proc.kill()
                proc.wait()
    same = "the same page" if pages["project"] == pages["http.server"] else "pages differ"
    print(
        f'portal page "/" ({len(pages["project"])} and {len(pages["http.server"])} bytes, {same}), '
        f"{ROUNDS} interleaved rounds of {LOADS} loads, a new connection each:"
    )
    line("  latency", times["project"], times["http.server"], "ms", "http.server")
    p95 = {k: sorted(v)[int(0.95 * len(v)) - 1] * 1000 for k, v in times.items()}
    print(
        f"  p95: project {p95['project']:.3f} ms | http.server {p95['http.server']:.3f} ms | "
        f"ratio {p95['project'] / p95['http.server']:.2f}"
    )
    med = {k: statistics.median(v) for k, v in rates.items()}
    print(
        f"  {CLIENTS} concurrent clients, {LOAD_ROUNDS} rounds of {WINDOW:.0f} s: project min {min(rates['project']):.0f} "
        f"median {med['project']:.0f} req/s | http.server min {min(rates['http.server']):.0f} "
        f"median {med['http.server']:.0f} req/s | ratio {med['project'] / med['http.server']:.2f} (higher is better)"
    )


if __name__ == "__main__":
    bench_internet_probe()
    bench_portal_pages()
