"""One WS-Discovery search against a flooding neighbour (run by hand, as root):

    QUORVI_PYTHONPATH=build/dev/python python3 bench/wsd_flood.py [datagrams] [addresses] [scopes]

Everything runs on the loopback of a network namespace made here. A responder
process answers each Probe with `datagrams` ProbeMatches (default 150), each
of a new service naming `addresses` distinct XAddrs (default 2500) and, when
given, `scopes` one-letter scopes (30000 make a datagram of about 60 KB). This
process runs one WsDiscoveryClient.search() and prints the records it
returned, the wall time of the search and the peak resident memory of this
process during it (above its size before the search).
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [os.path.join(ROOT, "tests", "host"), os.path.join(ROOT, "tests", "peers")]
if os.environ.get("QUORVI_PYTHONPATH"):
    sys.path.insert(0, os.environ["QUORVI_PYTHONPATH"])

from netns import Netns  # noqa: E402

RESPONDER = """
import sys, time
sys.path.insert(0, {peers!r})
from wsd_responder import Flood, Responder
with Responder([Flood({datagrams}, {addresses}, scopes={scopes})]):
    print("ready", flush=True)
    sys.stdin.read()
"""


def memory_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise LookupError(field)


def main():
    datagrams = int(sys.argv[1]) if len(sys.argv) > 1 else 150
    addresses = int(sys.argv[2]) if len(sys.argv) > 2 else 2500
    scopes = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    with Netns("wsdflood") as ns:
        ns.multicast_on_loopback()
        code = RESPONDER.format(
            peers=os.path.join(ROOT, "tests", "peers"), datagrams=datagrams, addresses=addresses, scopes=scopes
        )
        responder = subprocess.Popen(
            ns.command([sys.executable, "-c", code]), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
        )
        try:
            assert responder.stdout.readline() == "ready\n"
            with ns.entered():
                from onvif.lenslink import WsDiscoveryClient

                client = WsDiscoveryClient()
                try:
                    before = memory_kib("VmRSS")
                    with open("/proc/self/clear_refs", "w") as f:
                        f.write("5")  # the peak starts again from here
                    start = time.monotonic()
                    found = client.search()
                    elapsed = time.monotonic() - start
                    peak = memory_kib("VmHWM")
                finally:
                    client.dispose()
        finally:
            responder.stdin.close()
            responder.wait(10)
    services = len({r.ip_address for r in found})
    print(f"flood: {datagrams} datagrams per Probe, {addresses} addresses and {scopes} one-letter scopes each")
    print(f"records {len(found)} from {services} services, search {elapsed:.2f} s, ", end="")
    print(f"peak memory {(peak - before) / 1024:.1f} MiB above {before / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
