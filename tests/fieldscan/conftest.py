"""Fixtures of the onboarding tests: a namespace of their own with multicast on
its loopback, fake cameras on loopback addresses there, WS-Discovery
responders announcing them, and the cameras rows of the store."""

import contextlib
import os
import sqlite3
import time

import pytest

from peers.fake_camera import FakeCamera
from peers.netns import Netns
from peers.wsd_responder import Device, Responder

# Every column of `cameras` but `id`, in table order.
COLUMNS = (
    "ip_address, port_number, username, password, stream_url, profile_token, remote_stream_url, "
    "stream_status, manufacturer, model, firmware_version, serial_number, hardware_id, resolution, fps, "
    "bitrate, encoding, hostname"
)


@pytest.fixture(scope="module", autouse=True)
def fieldscan_netns():
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    with Netns("fscan") as ns:
        ns.multicast_on_loopback()
        with ns.entered():
            yield ns


@pytest.fixture(scope="module")
def dead(fieldscan_netns):
    """`dead(n)`: n addresses of the namespace at which connections are never answered."""
    fieldscan_netns.add_sink("10.253.0.0/24")
    return lambda n: [f"10.253.0.{i}" for i in range(1, n + 1)]


@pytest.fixture
def rows(store):
    """The camera rows of the store's file, read with Python's sqlite3, in a stable order."""

    def read():
        con = sqlite3.connect(store._DB__database_path)
        try:
            return con.execute(
                f"SELECT {COLUMNS} FROM cameras ORDER BY ip_address, port_number, profile_token"
            ).fetchall()
        finally:
            con.close()

    return read


@pytest.fixture
def scanner(store, capsys):
    from quorvi_vidara.fieldscan import Fieldscan

    f = Fieldscan()
    capsys.readouterr()  # the tunnel service's first line, when this is the process's first
    return f


@pytest.fixture
def lines(capsys):
    """The console lines printed since the last call."""
    return lambda: capsys.readouterr().out.splitlines()


@pytest.fixture
def cameras():
    """Starts fake cameras; `make(host, port=0, **options)`. All stop at the end."""
    with contextlib.ExitStack() as stack:
        yield lambda host="127.0.0.1", port=0, **kw: stack.enter_context(FakeCamera(host=host, port=port, **kw))


@pytest.fixture
def xaddr():
    """The device service address that a camera announces, with or without its port."""
    return lambda cam, port=True: f"http://{cam.host}{f':{cam.port}' if port else ''}/onvif/device_service"


@pytest.fixture
def announce():
    """Starts WS-Discovery responders; `announce(xaddrs, ...)`, one device per argument."""
    with contextlib.ExitStack() as stack:
        yield lambda *xaddrs: stack.enter_context(Responder([Device(x) for x in xaddrs]))


# ---- threads and descriptors of this process ----


def tasks():
    return set(os.listdir("/proc/self/task"))


def udp_sockets():
    """Descriptors of this process that are UDP sockets (the discovery engine's kind)."""
    inodes = set()
    for name in ("/proc/self/net/udp", "/proc/self/net/udp6"):
        with open(name) as f:
            inodes.update(line.split()[9] for line in list(f)[1:])
    found = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:[") and target[8:-1] in inodes:
            found.add(fd)
    return found


class Footprint:
    """Threads and UDP sockets of the process when taken; `settled()` waits
    (a few seconds at most) until no thread or UDP socket is left beyond them."""

    def __init__(self):
        self.tasks = tasks()
        self.udp = udp_sockets()

    def left(self):
        return tasks() - self.tasks, udp_sockets() - self.udp

    def settled(self, wait=5.0):
        deadline = time.monotonic() + wait
        while True:
            extra = self.left()
            if extra == (set(), set()) or time.monotonic() > deadline:
                return extra
            time.sleep(0.05)


@pytest.fixture
def footprint():
    return Footprint


@pytest.fixture
def spy_client(monkeypatch):
    """Replaces the module's WsDiscoveryClient by a subclass that records the
    threads and UDP sockets while it searches and each dispose call."""
    import quorvi_vidara.fieldscan as fieldscan

    base = fieldscan.WsDiscoveryClient
    record = {"disposed": 0, "extra_in_search": None}

    class Spy(base):
        before = None

        def __init__(self):
            Spy.before = Footprint()
            super().__init__()

        def search(self):
            record["extra_in_search"] = Spy.before.left()
            return super().search()

        def dispose(self):
            record["disposed"] += 1
            return super().dispose()

    monkeypatch.setattr(fieldscan, "WsDiscoveryClient", Spy)
    Spy.record = record
    return Spy
