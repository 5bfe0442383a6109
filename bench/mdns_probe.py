"""Time of the device-number probe (MDNS.discover_existing_devices) with 0, 5 and
50 devices already announced by zeroconf in a second network namespace.

Run by hand as root after a build, e.g.:
    QUORVI_PYTHONPATH=build/dev/python python3 bench/mdns_probe.py
Creates two namespaces joined by a veth pair and removes them at the end; nothing
is sent outside them. Target: about 3 s or less for each count, with every device found.
"""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests")
sys.path[:0] = [TESTS]

from peers.netns import Netns, join  # noqa: E402
from support import child_env  # noqa: E402

PEER = os.path.join(TESTS, "mdns", "peer.py")
RUNS = 3

PROBE = """
import asyncio, json, threading, time
from quorvi_vidara.config import Config
from quorvi_vidara.mdns import MDNS
loop = asyncio.new_event_loop()
threading.Thread(target=loop.run_forever, daemon=True).start()
asyncio.set_event_loop(loop)
m = MDNS(Config(), "10.77.0.1")
times, found = [], None
for _ in range(%d):
    t = time.perf_counter()
    found = m.discover_existing_devices()
    times.append(time.perf_counter() - t)
print(json.dumps({"times": times, "found": found}))
"""


def main():
    home = tempfile.mkdtemp(prefix="quorvi-bench-")
    env = child_env(home)
    with Netns("b") as ours, Netns("b") as peer:
        join(ours, peer, "10.77.0.1/24", "10.77.0.2/24")
        for count in (0, 5, 50):
            numbers = list(range(1, count + 1))
            server = None
            if numbers:
                server = subprocess.Popen(peer.command([sys.executable, PEER, "serve", *map(str, numbers)]),
                                          env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                assert server.stdout.readline().strip() == "ready"
            try:
                out = subprocess.run(ours.command([sys.executable, "-c", PROBE % RUNS]), env=env,
                                     capture_output=True, text=True, timeout=120, check=True).stdout
            finally:
                if server:
                    server.stdin.close()
                    server.wait(timeout=20)
                    server.stdout.close()
            got = json.loads(out.strip().splitlines()[-1])
            times = ", ".join(f"{t:.2f}" for t in got["times"])
            status = "all found" if got["found"] == numbers else f"found {len(got['found'])} of {count}"
            print(f"{count:3d} devices: probe {times} s ({status})")


if __name__ == "__main__":
    main()
