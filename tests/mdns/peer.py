"""The independent mDNS side of the tests, on the `zeroconf` package.

peer.py serve N [N ...]   announce "Quorvi Vidara N._http._tcp.local." for each N,
                          print "ready", keep answering until stdin closes
peer.py watch SECONDS     browse "_http._tcp.local." until stdin closes (SECONDS at most)
                          and print one JSON line per event, with the resolved record
                          of each added or updated name
"""

import asyncio
import json
import select
import socket
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf
from zeroconf.asyncio import AsyncServiceInfo, AsyncZeroconf

TYPE = "_http._tcp.local."


def record(info):
    return {
        "name": info.name,
        "server": info.server,
        "port": info.port,
        "addresses": [socket.inet_ntoa(a) for a in info.addresses],
        "txt": [[k.decode(), None if v is None else v.decode()] for k, v in info.properties.items()],
    }


async def serve(numbers):
    azc = AsyncZeroconf(ip_version=IPVersion.V4Only)
    infos = [
        AsyncServiceInfo(
            TYPE,
            f"Quorvi Vidara {n}.{TYPE}",
            addresses=[socket.inet_aton("10.77.0.2")],
            port=8443,
            properties={"path": "/", "peer": "zeroconf"},
            server=f"peer-{n}.local.",
        )
        for n in numbers
    ]
    tasks = await asyncio.gather(*(azc.async_register_service(i) for i in infos))
    await asyncio.gather(*tasks)
    print("ready", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    await azc.async_close()


def watch(seconds):
    zc = Zeroconf(ip_version=IPVersion.V4Only)

    def changed(zeroconf, service_type, name, state_change):
        event = {"event": state_change.name.lower(), "name": name, "time": time.monotonic()}
        if state_change in (ServiceStateChange.Added, ServiceStateChange.Updated):
            info = zeroconf.get_service_info(service_type, name, timeout=3000)
            event["record"] = record(info) if info else None
        print(json.dumps(event), flush=True)

    ServiceBrowser(zc, TYPE, handlers=[changed])
    print(json.dumps({"event": "ready", "time": time.monotonic()}), flush=True)
    select.select([sys.stdin], [], [], seconds)
    zc.close()


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        asyncio.run(serve([int(n) for n in sys.argv[2:]]))
    else:
        watch(float(sys.argv[2]))
