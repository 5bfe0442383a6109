"""ONVIF client benchmark, side by side with baselines (run by hand, as root):

    QUORVI_PYTHONPATH=build/dev/python python3 bench/onvif_bench.py
    # with a build of an earlier commit for the Digest "before" column:
    QUORVI_BEFORE_PYTHONPATH=/path/to/old/build/python QUORVI_PYTHONPATH=... python3 bench/onvif_bench.py

Everything runs on the loopback of a network namespace made here.
1. WsDiscoveryClient.search() against the PyPI `wsdiscovery` library's
   searchServices() for the same types, on the same 20 responders: found
   count, wall time and CPU time per search.
2. Lenslink.get_profile_tokens() against a hand-written http.client SOAP call
   (the same Media2 GetProfiles with a WS-Security token, a new connection
   per call, the tokens read with ElementTree) to the same fake camera.
3. A camera behind HTTP Digest: exchanges and body-less requests per call,
   and time per call, for this build and (when given) an earlier one.
Each pair runs interleaved; min, median and the ratio (project / baseline) are printed.
"""

import base64
import datetime
import hashlib
import http.client
import json
import os
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [HERE, os.path.join(ROOT, "tests", "host"), os.path.join(ROOT, "tests", "peers")]
if os.environ.get("QUORVI_PYTHONPATH"):
    sys.path.insert(0, os.environ["QUORVI_PYTHONPATH"])

from fake_camera import FakeCamera  # noqa: E402
from sidebyside import interleaved, line  # noqa: E402

CAMERAS = 20
SEARCH_ROUNDS = 4
SOAP_ROUNDS, SOAP_CALLS = 30, 20
DIGEST_ROUNDS, DIGEST_CALLS = 6, 50

# wsdiscovery ignores loopback addresses: the search namespace has a veth
# pair of its own (multicast loops back locally; nothing leaves the namespace).
SEARCH_ADDRESS = "10.99.0.1"
NVT = ("http://www.onvif.org/ver10/network/wsdl", "NetworkVideoTransmitter")


# ---- 1. search ----


def our_search(expected):
    from onvif.lenslink import SocketAddressIn, WsDiscoveryClient

    client = WsDiscoveryClient()
    try:
        found = client.search()
    finally:
        client.dispose()
    return len(expected & {(r.ip_address, r.port) for r in found if type(r) is SocketAddressIn})


def library_search(expected):
    from urllib.parse import urlsplit

    from wsdiscovery.discovery import ThreadedWSDiscovery
    from wsdiscovery.qname import QName

    wsd = ThreadedWSDiscovery()
    wsd.start()
    try:
        services = wsd.searchServices(types=[QName(*NVT)], timeout=3)
    finally:
        wsd.stop()
    seen = set()
    for s in services:
        for x in s.getXAddrs():
            u = urlsplit(x)
            seen.add((u.hostname, u.port))
    return len(expected & seen)


def bench_search():
    from wsd_responder import Device, Responder

    devices = [Device(f"http://127.0.1.{i + 1}:{8000 + i}/onvif/device_service") for i in range(CAMERAS)]
    expected = {(f"127.0.1.{i + 1}", 8000 + i) for i in range(CAMERAS)}
    results = {"project": [], "wsdiscovery": []}
    with Responder(devices, interface=SEARCH_ADDRESS):
        for i in range(SEARCH_ROUNDS):
            order = [("project", our_search), ("wsdiscovery", library_search)]
            for name, fn in order if i % 2 == 0 else order[::-1]:
                wall, cpu = time.perf_counter(), time.process_time()
                found = fn(expected)
                results[name].append((found, time.perf_counter() - wall, time.process_time() - cpu))
    print(f"search ({CAMERAS} responders, {SEARCH_ROUNDS} rounds each, interleaved):")
    for name, runs in results.items():
        found = [r[0] for r in runs]
        print(
            f"  {name:12} found {min(found)}-{max(found)}/{CAMERAS}; "
            f"wall min {min(r[1] for r in runs):.3f} median {sorted(r[1] for r in runs)[len(runs) // 2]:.3f} s; "
            f"CPU min {min(r[2] for r in runs) * 1e3:.1f} median {sorted(r[2] for r in runs)[len(runs) // 2] * 1e3:.1f} ms"
        )
    ours, theirs = results["project"], results["wsdiscovery"]
    med = lambda runs, k: sorted(r[k] for r in runs)[len(runs) // 2]  # noqa: E731
    print(
        f"  ratio project/wsdiscovery: wall {med(ours, 1) / med(theirs, 1):.2f}, CPU {med(ours, 2) / med(theirs, 2):.2f}"
    )


# ---- 2. one SOAP call ----

GET_PROFILES = (
    '<?xml version="1.0" encoding="UTF-8"?>'
    '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Header>'
    '<wsse:Security xmlns:wsse="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd" '
    'xmlns:wsu="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd">'
    "<wsse:UsernameToken><wsse:Username>{user}</wsse:Username>"
    '<wsse:Password Type="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0'
    '#PasswordDigest">{digest}</wsse:Password>'
    '<wsse:Nonce EncodingType="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0'
    '#Base64Binary">{nonce}</wsse:Nonce><wsu:Created>{created}</wsu:Created></wsse:UsernameToken></wsse:Security>'
    '</s:Header><s:Body><GetProfiles xmlns="http://www.onvif.org/ver20/media/wsdl"/></s:Body></s:Envelope>'
)
TR2 = "{http://www.onvif.org/ver20/media/wsdl}"


def hand_written_profile_tokens(host, port, user, password):
    nonce = os.urandom(16)
    created = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"
    digest = base64.b64encode(hashlib.sha1(nonce + created.encode() + password.encode()).digest()).decode()
    body = GET_PROFILES.format(user=user, digest=digest, nonce=base64.b64encode(nonce).decode(), created=created)
    conn = http.client.HTTPConnection(host, port, timeout=10)
    try:
        conn.request(
            "POST",
            "/onvif/Media2",
            body.encode(),
            {
                "Content-Type": 'application/soap+xml; charset=utf-8; action="http://www.onvif.org/ver20/media/wsdl/GetProfiles"'
            },
        )
        resp = conn.getresponse()
        data = resp.read()
    finally:
        conn.close()
    if resp.status != 200:
        raise RuntimeError(f"HTTP status {resp.status}")
    root = ET.fromstring(data)
    return [p.get("token") for p in root.iter(f"{TR2}Profiles")]


def bench_soap_call():
    from onvif.lenslink import Lenslink

    with FakeCamera() as camera:
        device = Lenslink(camera.host, camera.port, camera.user, camera.password)
        ours = lambda: device.get_profile_tokens()  # noqa: E731
        theirs = lambda: hand_written_profile_tokens(camera.host, camera.port, camera.user, camera.password)  # noqa: E731
        assert ours() == theirs() == ["Profile_1", "Profile_2"]
        interleaved(ours, theirs, 4, 10)  # warm-up
        camera.log.clear()
        a, b = interleaved(ours, theirs, SOAP_ROUNDS, SOAP_CALLS)
        assert len(camera.log) == 2 * SOAP_ROUNDS * SOAP_CALLS  # one exchange per call on each side
    line(f"get_profile_tokens ({SOAP_ROUNDS} rounds x {SOAP_CALLS} calls, per call)", a, b, "ms", "http.client")


# ---- 3. HTTP Digest, before and after ----


def digest_run():
    """In a child: a Digest camera, a constructor, 3 calls and a PTZ move, then
    timed calls; prints JSON."""
    from onvif.lenslink import Lenslink

    with FakeCamera(http_digest=True) as camera:
        dev = Lenslink(camera.host, camera.port, camera.user, camera.password)
        dev.get_hostname()
        dev.get_device_information()
        dev.get_profile_tokens()
        dev.move_pan("Profile_1", 0.5)
        session = (len(camera.log), sum(1 for e in camera.log if e["length"] == 0))
        camera.log.clear()
        times = []
        for _ in range(DIGEST_CALLS):
            t = time.perf_counter()
            dev.get_hostname()
            times.append(time.perf_counter() - t)
        log = camera.log
        print(
            json.dumps(
                {
                    "session": session,
                    "exchanges": len(log) / DIGEST_CALLS,
                    "bodyless": sum(1 for e in log if e["length"] == 0) / DIGEST_CALLS,
                    "times": times,
                }
            )
        )


def bench_digest(ns):
    before = os.environ.get("QUORVI_BEFORE_PYTHONPATH")
    sides = {"after": os.environ.get("QUORVI_PYTHONPATH", "")}
    if before:
        sides["before"] = before
    runs = {k: [] for k in sides}
    for i in range(DIGEST_ROUNDS):
        for name in sides if i % 2 == 0 else list(sides)[::-1]:
            env = dict(os.environ, QUORVI_PYTHONPATH=sides[name])
            out = subprocess.run(
                ns.command([sys.executable, os.path.abspath(__file__), "--digest-run"]),
                env=env,
                capture_output=True,
                text=True,
                check=True,
                timeout=300,
            ).stdout
            runs[name].append(json.loads(out.strip().splitlines()[-1]))
    print(f"HTTP Digest camera ({DIGEST_ROUNDS} rounds of {DIGEST_CALLS} get_hostname calls):")
    for name, results in runs.items():
        r = results[0]
        print(
            f"  {name:6}: constructor + 3 calls + PTZ move = {r['session'][0]} exchanges "
            f"({r['session'][1]} body-less); steady state {r['exchanges']:.2f} exchanges per call "
            f"({r['bodyless']:.2f} body-less)"
        )
    if "before" in runs:
        line(
            "  Digest call time per call (after = project, before = baseline)",
            [t for r in runs["after"] for t in r["times"]],
            [t for r in runs["before"] for t in r["times"]],
            "ms",
            "before",
        )
    else:
        print("  before: not measured (set QUORVI_BEFORE_PYTHONPATH to the python folder of an earlier build)")


def main():
    if "--digest-run" in sys.argv:
        return digest_run()
    if os.geteuid() != 0:
        sys.exit("needs root: the benchmark runs in its own network namespace")
    from netns import Netns

    with Netns("wsdbench") as ns:
        ns.add_veth("wsd0", "wsd1", f"{SEARCH_ADDRESS}/24")
        ns.ip("route", "add", "224.0.0.0/4", "dev", "wsd0")
        with ns.entered():
            bench_search()
    with Netns("onvifbench") as ns:
        with ns.entered():
            bench_soap_call()
        bench_digest(ns)
    return 0


if __name__ == "__main__":
    sys.exit(main())
