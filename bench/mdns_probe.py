"""Time of the device-number probe (MDNS.discover_existing_devices) with 0, 5 and
50 devices already announced by zeroconf in a second network namespace, side by
side with python-zeroconf doing the same probe: browse "_http._tcp.local." for
the same 2 s window, then check the names "Quorvi Vidara 1" to "Quorvi Vidara 99"
(resolving those the browse saw).

Run by hand as root after a build, e.g.:
    QUORVI_PYTHONPATH=build/dev/python python3 bench/mdns_probe.py
Creates two namespaces joined by a veth pair and removes them at the end; nothing
is sent outside them. Each round starts a fresh process per side (order
alternating) and times one probe in it; min, median and the ratio are printed.
"""

import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests")
sys.path[:0] = [HERE, TESTS]

from sidebyside import line  # noqa: E402

from peers.netns import Netns, join  # noqa: E402
from support import child_env  # noqa: E402

PEER = os.path.join(TESTS, "mdns", "peer.py")
ROUNDS = 3

PROJECT = """
import asyncio, json, threading, time
from quorvi_vidara.config import Config
from quorvi_vidara.mdns import MDNS
loop = asyncio.new_event_loop()
threading.Thread(target=loop.run_forever, daemon=True).start()
asyncio.set_event_loop(loop)
m = MDNS(Config(), "10.77.0.1")
t = time.perf_counter()
found = m.discover_existing_devices()
print(json.dumps({"time": time.perf_counter() - t, "found": found}))
"""

ZEROCONF = """
import asyncio, json, time
from zeroconf import IPVersion
from zeroconf.asyncio import AsyncServiceBrowser, AsyncServiceInfo, AsyncZeroconf
TYPE = "_http._tcp.local."

async def main():
    azc = AsyncZeroconf(ip_version=IPVersion.V4Only, interfaces=["10.77.0.1"])
    t = time.perf_counter()
    seen = set()
    browser = AsyncServiceBrowser(azc.zeroconf, TYPE, handlers=[lambda zeroconf, service_type, name, state_change:
                                                               seen.add(name)])
    await asyncio.sleep(2.0)
    found = []
    for n in range(1, 100):
        name = f"Quorvi Vidara {n}.{TYPE}"
        if name in seen and await AsyncServiceInfo(TYPE, name).async_request(azc.zeroconf, 2000):
            found.append(n)
    elapsed = time.perf_counter() - t
    await browser.async_cancel()
    await azc.async_close()
    print(json.dumps({"time": elapsed, "found": found}))

asyncio.run(main())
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
                server = subprocess.Popen(
                    peer.command([sys.executable, PEER, "serve", *map(str, numbers)]),
                    env=env,
                    stdin=subprocess.PIPE,
                    stdout=subprocess.PIPE,
                    text=True,
                )
                assert server.stdout.readline().strip() == "ready"
            runs = {"project": [], "zeroconf": []}
            try:
                for i in range(ROUNDS):
                    sides = [("project", PROJECT), ("zeroconf", ZEROCONF)]
                    for name, script in sides if i % 2 == 0 else sides[::-1]:
                        out = subprocess.run(
                            ours.command([sys.executable, "-c", script]),
                            env=env,
                            capture_output=True,
                            text=True,
                            timeout=120,
                            check=True,
                        ).stdout
                        runs[name].append(json.loads(out.strip().splitlines()[-1]))
            finally:
                if server:
                    server.stdin.close()
                    server.wait(timeout=20)
                    server.stdout.close()
            status = {
                name: "all found"
                if all(r["found"] == numbers for r in rs)
                else "found " + "/".join(str(len(r["found"])) for r in rs) + f" of {count}"
                for name, rs in runs.items()
            }
            print(f"{count:3d} devices (project: {status['project']}; zeroconf: {status['zeroconf']})")
            line(
                "    probe",
                [r["time"] for r in runs["project"]],
                [r["time"] for r in runs["zeroconf"]],
                "s",
                "zeroconf",
            )


if __name__ == "__main__":
    main()
