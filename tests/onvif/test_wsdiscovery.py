"""WsDiscoveryClient and SocketAddressIn against WS-Discovery responders in the test's namespace."""

import dataclasses
import os
import time

import pytest

from onvif.lenslink import SocketAddressIn, WsDiscoveryClient
from peers.wsd_responder import NVT, Device, Flood, Responder

pytestmark = pytest.mark.netns


def task_count():
    return len(os.listdir("/proc/self/task"))


class StubService:
    def __init__(self, xaddrs):
        self.xaddrs = xaddrs

    def get_x_addrs(self):
        return iter(self.xaddrs)


class StubEngine:
    def __init__(self, services):
        self.services = services
        self.asked = []

    def search_services(self, types):
        self.asked.append(list(types))
        return [StubService(x) for x in self.services]

    def stop(self):
        pass


@pytest.fixture
def client():
    c = WsDiscoveryClient()
    engine = c._wsd
    yield c
    engine.stop()


def search_with(*devices):
    with Responder(devices) as responder:
        c = WsDiscoveryClient()
        try:
            return c.search(), responder
        finally:
            c.dispose()


# ---- SocketAddressIn ----


def test_socket_address_is_a_data_class():
    assert dataclasses.is_dataclass(SocketAddressIn)
    assert [f.name for f in dataclasses.fields(SocketAddressIn)] == ["ip_address", "port"]
    assert SocketAddressIn("10.0.0.1", None).port == 80
    assert SocketAddressIn("10.0.0.1", 0).port == 0
    assert SocketAddressIn(ip_address="10.0.0.1", port=8080) == SocketAddressIn("10.0.0.1", 8080)
    assert SocketAddressIn("10.0.0.1", 1) != SocketAddressIn("10.0.0.1", 2)
    rec = SocketAddressIn("10.0.0.1", 1)
    rec.port = "x"  # mutable, unchecked
    assert rec.port == "x"
    assert repr(SocketAddressIn("1.2.3.4", 5)) == "SocketAddressIn(ip_address='1.2.3.4', port=5)"
    with pytest.raises(TypeError):
        SocketAddressIn("10.0.0.1")


# ---- the client ----


def test_class_attributes_and_construction(client):
    assert WsDiscoveryClient.NVT_NAMESPACE == "http://www.onvif.org/ver10/network/wsdl"
    assert WsDiscoveryClient.NVT_LOCALNAME == "NetworkVideoTransmitter"
    assert (client._service_type.namespace, client._service_type.localname) == NVT
    assert client._wsd is not None


def test_nothing_answers():
    found, _ = search_with()
    assert found == []


@pytest.mark.parametrize(
    "xaddrs, expected",
    [
        ("http://192.168.1.10/onvif/device_service", [("192.168.1.10", 80)]),
        ("https://192.168.1.10/onvif/device_service", [("192.168.1.10", 80)]),
        ("http://192.168.1.10:8080/onvif/device_service", [("192.168.1.10", 8080)]),
        ("http://192.168.1.10:/onvif", [("192.168.1.10", 80)]),
        ("http://192.168.1.10:0/onvif", [("192.168.1.10", 0)]),
        ("http://admin:pw@192.168.1.10:81/onvif?x=1#f", [("192.168.1.10", 81)]),
        ("http://camera.local/onvif", []),
        ("http://[fe80::1]/onvif", []),
        ("http://[fe80::1]:80/onvif http://10.0.0.2/onvif", [("10.0.0.2", 80)]),
        ("http://192.168.1.10:70000/onvif", []),
        ("http://192.168.1.10:abc/onvif", []),
        ("http://256.1.1.1/onvif", []),
        ("http://1.2.3/onvif", []),
        ("/onvif/device_service", []),
        (
            "http://10.0.0.3/a\thttp://10.0.0.4:99/b\n http://10.0.0.3/a",
            [("10.0.0.3", 80), ("10.0.0.4", 99), ("10.0.0.3", 80)],
        ),
        ("", []),
    ],
    ids=[
        "plain",
        "secure-scheme",
        "port",
        "empty-port",
        "port-zero",
        "userinfo",
        "host-name",
        "ipv6",
        "ipv6-and-ipv4",
        "port-too-big",
        "port-not-number",
        "octet-too-big",
        "three-octets",
        "no-host",
        "white-space-and-duplicates",
        "no-xaddrs",
    ],
)
def test_transport_address_outcomes(client, xaddrs, expected):
    # The engine's answers as the responders' XAddrs split on white space.
    client._wsd = StubEngine([xaddrs.split()])
    found = client.search()
    assert [(r.ip_address, r.port) for r in found] == expected
    assert all(type(r) is SocketAddressIn for r in found)
    assert client._wsd.asked == [[client._service_type]]


@pytest.mark.parametrize(
    "unreadable", ["http://[fe80::1/onvif", "http://10.0.0.5]:80/onvif"], ids=["unclosed-bracket", "stray-bracket"]
)
def test_an_address_the_url_reader_refuses_costs_only_itself(unreadable):
    # A camera, then a neighbour whose one service names an unreadable address among good ones.
    found, _ = search_with(Device("http://10.0.0.9/onvif"), Device(f"{unreadable} http://10.0.0.8:8080/"))
    assert sorted((r.ip_address, r.port) for r in found) == [("10.0.0.8", 8080), ("10.0.0.9", 80)]


@pytest.mark.parametrize(
    "devices, expected",
    [
        (
            [Device("http://[fe80::1]/onvif http://10.0.0.2:8080/onvif https://10.0.0.2/x")],
            [SocketAddressIn("10.0.0.2", 8080), SocketAddressIn("10.0.0.2", 80)],
        ),
        (
            [Device("http://10.0.0.7/onvif"), Device("http://10.0.0.7/onvif")],
            [SocketAddressIn("10.0.0.7", 80), SocketAddressIn("10.0.0.7", 80)],
        ),
        (
            [
                Device("http://10.0.0.1/onvif"),
                Device("http://10.0.0.2/onvif", relates_to="uuid:00000000-0000-0000-0000-000000000000"),
                Device("http://10.0.0.3/onvif", raw=b'<!DOCTYPE x [<!ENTITY a "b">]><x/>'),
                Device("http://10.0.0.4/onvif", raw=b"\x00garbage"),
                Device("http://10.0.0.5/onvif", types=[("urn:other", "Printer")]),
            ],
            [SocketAddressIn("10.0.0.1", 80)],
        ),
        # Bytes that are not UTF-8 end no search: such an address is no IPv4 literal.
        (
            [Device(b"http://10.0.0.\xff/onvif http://10.0.0.6:8\xe9/onvif http://10.0.0.6/\xc0\xaf")],
            [SocketAddressIn("10.0.0.6", 80)],
        ),
    ],
    ids=[
        "transport-addresses",
        "two-services-one-address-two-records",
        "only-answers-to-this-probe",
        "addresses-not-utf-8",
    ],
)
def test_search_over_the_network(devices, expected):
    found, _ = search_with(*devices)
    assert found == expected


def test_probe_is_sent_twice_for_the_client_type():
    import threading

    ticks, done = [], threading.Event()

    def ticker():  # runs only if the search lets go of the GIL
        while not done.wait(0.05):
            ticks.append(1)

    with Responder([Device("http://10.0.0.1/onvif")]) as responder:
        c = WsDiscoveryClient()
        t = threading.Thread(target=ticker)
        t.start()  # ticks only for the time of the search
        try:
            found = c.search()
        finally:
            done.set()
            t.join()
            c.dispose()
    assert len(ticks) > 20
    assert len(found) == 1  # the device answered both sends, once in the result
    assert len(responder.probes) == 2
    (id1, types1, sender1), (id2, types2, sender2) = responder.probes
    assert id1 == id2 and id1.startswith("uuid:")
    assert types1 == types2 == [NVT]
    assert sender1[0] == "127.0.0.1"


def test_derived_class_attributes_choose_the_type():
    class Printers(WsDiscoveryClient):
        NVT_NAMESPACE = "urn:other"
        NVT_LOCALNAME = "Printer"

    with Responder(
        [Device("http://10.0.0.1/onvif"), Device("http://10.0.0.2/p", types=[("urn:other", "Printer")])]
    ) as r:
        c = Printers()
        try:
            assert c.search() == [SocketAddressIn("10.0.0.2", 80)]
        finally:
            c.dispose()
    assert r.probes[0][1] == [("urn:other", "Printer")]


def test_each_search_is_a_new_probe(client):
    with Responder([Device("http://10.0.0.1/onvif")]) as responder:
        start = time.monotonic()
        first = client.search()
        assert time.monotonic() - start < 6  # a guard against hangs, not a speed target
        second = client.search()
    assert first == second == [SocketAddressIn("10.0.0.1", 80)]
    assert len({p[0] for p in responder.probes}) == 2


def test_flooding_neighbour_gets_bounded_records_in_the_usual_time(client):
    # 300 services naming 2500 addresses each: far beyond both bounds.
    with Responder([Flood(datagrams=150, addresses=2500)]):
        start = time.monotonic()
        found = client.search()
        elapsed = time.monotonic() - start
    assert elapsed < 10  # about 3 s; a guard against hangs, not a speed target
    assert len(found) == 4096
    ports = {}
    for r in found:
        ports.setdefault(r.ip_address, []).append(r.port)
    # Each service keeps its first 32 addresses, in order.
    assert all(p == list(range(1, 33)) for p in ports.values()), {h: len(p) for h, p in ports.items()}


def test_disposed_client_refuses_search_and_dispose():
    c = WsDiscoveryClient()
    assert c.dispose() is None
    assert c._wsd is None
    with pytest.raises(AssertionError):
        c.search()
    with pytest.raises(AssertionError):
        c.dispose()


def test_dropped_client_stops_its_thread_quietly():
    before = task_count()
    c = WsDiscoveryClient()
    assert task_count() == before + 1
    del c
    assert task_count() == before


def test_dropped_client_in_a_fresh_interpreter_exits_cleanly(fresh):
    proc = fresh("""
        from onvif.lenslink import WsDiscoveryClient
        clients = [WsDiscoveryClient() for _ in range(3)]
        clients[0].dispose()
        print("done")
    """)
    assert proc.stdout == "done\n" and proc.returncode == 0


def test_without_assertions_a_disposed_client_fails_on_the_absent_engine():
    import subprocess
    import sys
    import textwrap

    from support import child_env

    code = textwrap.dedent("""
        from onvif.lenslink import WsDiscoveryClient
        c = WsDiscoveryClient()
        c.dispose()
        for step in (c.search, c.dispose):
            try:
                step()
            except AttributeError:
                print("AttributeError")
    """)
    proc = subprocess.run(
        [sys.executable, "-O", "-c", code], env=child_env(), capture_output=True, text=True, timeout=60
    )
    assert proc.stdout == "AttributeError\nAttributeError\n", proc.stderr
