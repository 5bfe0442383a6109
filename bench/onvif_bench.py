"""ONVIF client benchmark (run by hand, as root):

    QUORVI_PYTHONPATH=build/dev/python python3 bench/onvif_bench.py

1. One WsDiscoveryClient.search() against 20 simulated cameras (WS-Discovery
   responders on the loopback of a private network namespace).
   Target: every camera found, in at most 3.5 s.
2. Lenslink.get_profile_tokens() against the fake camera on loopback: one
   SOAP round trip. Target: under 5 ms.
"""
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [os.path.join(ROOT, "tests", "host"), os.path.join(ROOT, "tests", "peers")]
if os.environ.get("QUORVI_PYTHONPATH"):
    sys.path.insert(0, os.environ["QUORVI_PYTHONPATH"])

from fake_camera import FakeCamera  # noqa: E402
from netns import Netns  # noqa: E402
from wsd_responder import Device, Responder  # noqa: E402

from onvif.lenslink import Lenslink, SocketAddressIn, WsDiscoveryClient  # noqa: E402

CAMERAS = 20
ROUND_TRIPS = 200


def bench_search():
    devices = [Device(f"http://127.0.1.{i + 1}:{8000 + i}/onvif/device_service") for i in range(CAMERAS)]
    expected = {(f"127.0.1.{i + 1}", 8000 + i) for i in range(CAMERAS)}
    with Responder(devices):
        client = WsDiscoveryClient()
        try:
            start = time.perf_counter()
            found = client.search()
            elapsed = time.perf_counter() - start
        finally:
            client.dispose()
    hits = len(expected & {(r.ip_address, r.port) for r in found if type(r) is SocketAddressIn})
    ok = hits == CAMERAS and len(found) == CAMERAS and elapsed <= 3.5
    print(f"search: {hits}/{CAMERAS} cameras found ({len(found)} records) in {elapsed:.3f} s "
          f"(target: all in <= 3.5 s) {'OK' if ok else 'MISSED'}")
    return ok


def bench_round_trip():
    with FakeCamera() as camera:
        device = Lenslink(camera.host, camera.port, camera.user, camera.password)
        for _ in range(10):
            device.get_profile_tokens()
        camera.log.clear()
        times = []
        for _ in range(ROUND_TRIPS):
            start = time.perf_counter()
            tokens = device.get_profile_tokens()
            times.append(time.perf_counter() - start)
        assert tokens == ["Profile_1", "Profile_2"]
        assert len(camera.log) == ROUND_TRIPS  # one exchange per call
    median = statistics.median(times) * 1000
    p95 = sorted(times)[int(len(times) * 0.95)] * 1000
    ok = median < 5
    print(f"get_profile_tokens: median {median:.2f} ms, p95 {p95:.2f} ms, min {min(times) * 1000:.2f} ms "
          f"over {ROUND_TRIPS} round trips (target: < 5 ms) {'OK' if ok else 'MISSED'}")
    return ok


def main():
    if os.geteuid() != 0:
        sys.exit("needs root: the benchmark runs in its own network namespace")
    with Netns("onvifbench") as ns:
        ns.ip("link", "set", "lo", "multicast", "on")
        ns.ip("route", "add", "224.0.0.0/4", "dev", "lo")
        with ns.entered():
            results = [bench_search(), bench_round_trip()]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
