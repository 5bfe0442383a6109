"""Interface addresses, the LAN address and the TCP and internet probes,
inside namespaces made for each case."""

import signal
import socket
import time

import pytest

from quorvi_vidara.wayline import Wayline

pytestmark = pytest.mark.netns


@pytest.mark.parametrize(
    "interfaces, expected_map, expected_lan",
    [
        pytest.param([], {"lo": "127.0.0.1"}, None, id="loopback-only"),
        pytest.param(
            [("wlan0", ["10.1.0.1/24"]), ("eth0", ["10.2.0.1/24"])],
            {"lo": "127.0.0.1", "wlan0": "10.1.0.1", "eth0": "10.2.0.1"},
            "10.2.0.1",
            id="eth-over-wlan",
        ),
        pytest.param(
            [("enp3s0", ["10.3.0.1/24"]), ("eth1", ["10.4.0.1/24"])],
            {"lo": "127.0.0.1", "enp3s0": "10.3.0.1", "eth1": "10.4.0.1"},
            "10.4.0.1",
            id="eth-over-en",
        ),
        pytest.param(
            [("en1", ["10.5.0.1/24"]), ("en0", ["10.6.0.1/24"])],
            {"lo": "127.0.0.1", "en1": "10.5.0.1", "en0": "10.6.0.1"},
            "10.5.0.1",
            id="listing-order",
        ),
        pytest.param(
            [("br0", ["10.7.0.1/24"]), ("bridge0", ["10.8.0.1/24"])],
            {"lo": "127.0.0.1", "br0": "10.7.0.1", "bridge0": "10.8.0.1"},
            "10.8.0.1",
            id="bridge-over-br",
        ),
        pytest.param(
            [("ETH0", ["10.9.0.1/24", "10.9.0.2/24"])],
            {"lo": "127.0.0.1", "ETH0": "10.9.0.2"},
            "10.9.0.2",
            id="two-addresses-last-wins",
        ),
        pytest.param(
            [("docker0", ["172.17.0.1/16"]), ("tun0", ["10.10.0.1/24"]), ("x6", [])],
            {"lo": "127.0.0.1", "docker0": "172.17.0.1", "tun0": "10.10.0.1"},
            "10.10.0.1",
            id="tun-over-docker-ipv6-only-absent",
        ),
    ],
)
def test_interface_addresses_and_lan_ip(netns, interfaces, expected_map, expected_lan):
    ns = netns("a")
    for i, (name, addresses) in enumerate(interfaces):
        # The peer ends carry no IPv4 address and match no prefix.
        ns.add_veth(name, f"p{i}", *addresses)
    w = Wayline()
    with ns.entered():
        found = w.local_ipv4_addresses()
        lan = w.get_lan_ip()
    assert found == expected_map
    assert list(found) == list(expected_map)
    assert lan == expected_lan


def test_no_ipv4_at_all(netns):
    ns = netns("a")
    ns.ip("link", "set", "lo", "down")
    ns.ip("addr", "flush", "dev", "lo")
    w = Wayline()
    with ns.entered():
        assert w.local_ipv4_addresses() == {}
        assert w.get_lan_ip() is None


def test_lan_ip_goes_through_the_object():
    w = Wayline()
    w.local_ipv4_addresses = lambda: {"lo": "127.0.0.1", "wlp2s0": "192.168.4.7", "veth0": "172.18.0.1"}
    assert w.get_lan_ip() == "192.168.4.7"


def test_check_port_open_on_loopback():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    port = listener.getsockname()[1]
    w = Wayline()
    try:
        assert w.check_port_open("127.0.0.1", port) is True
        assert w.check_port_open(ip="127.0.0.1", port=port) is True
    finally:
        listener.close()
    assert w.check_port_open("127.0.0.1", port) is False


@pytest.mark.parametrize(
    "ip, port, error",
    [
        ("127.0.0.1", 70000, OverflowError),
        ("127.0.0.1", -1, OverflowError),
        ("127.0.0.1", "80", TypeError),
        (None, 80, TypeError),
    ],
)
def test_check_port_open_argument_errors(ip, port, error):
    with pytest.raises(error):
        Wayline().check_port_open(ip, port)


def _internet(ns, first, second):
    """Sets up 8.8.8.8 and 1.1.1.1 in the namespace: "up" (listener), "refused"
    (address, no listener), "silent" (routed into a sink) or "down" (no route)."""
    listeners = []
    silent = []
    for address, state in (("8.8.8.8", first), ("1.1.1.1", second)):
        if state in ("up", "refused"):
            ns.add_local_address(f"{address}/32")
        if state == "silent":
            silent.append(f"{address}/32")
        if state == "up":
            with ns.entered():
                s = socket.socket()
                s.bind((address, 53))
                s.listen()
                listeners.append(s)
    if silent:
        ns.add_sink(*silent)
    return listeners


@pytest.mark.parametrize(
    "first, second, expected, least, most",
    [
        pytest.param("up", "down", True, 0, 1, id="first-up"),
        pytest.param("refused", "up", True, 0, 1, id="first-refused-second-up"),
        pytest.param("silent", "up", True, 2.8, 4.5, id="first-silent-second-up"),
        pytest.param("silent", "silent", False, 5.8, 8, id="both-silent"),
        pytest.param("down", "down", False, 0, 1, id="no-network"),
    ],
)
def test_check_internet_access(netns, first, second, expected, least, most):
    ns = netns("i")
    listeners = _internet(ns, first, second)
    try:
        w = Wayline()
        with ns.entered():
            start = time.monotonic()
            result = w.check_internet_access()
            elapsed = time.monotonic() - start
    finally:
        for s in listeners:
            s.close()
    assert result is expected
    # The time-outs decide the path taken: about 3 s per silent endpoint.
    assert least <= elapsed < most


class Interrupted(Exception):
    pass


class InterruptedOS(OSError):
    pass


@pytest.mark.parametrize(
    "raised, outcome, least, most",
    [
        # An interrupt reaches the caller at once.
        pytest.param(KeyboardInterrupt, KeyboardInterrupt, 0, 2, id="interrupt-passes"),
        # Any other error of the first attempt is a failed probe, without the second attempt.
        pytest.param(Interrupted, False, 0, 2, id="ordinary-error-is-false"),
        # An OSError of the first attempt leads to the second, which times out.
        pytest.param(InterruptedOS, False, 3, 5, id="os-error-tries-the-second"),
    ],
)
def test_internet_probe_and_signal_handlers(netns, raised, outcome, least, most):
    ns = netns("i")
    ns.add_sink("8.8.8.8/32", "1.1.1.1/32")

    def on_alarm(signum, frame):
        raise raised()

    old = signal.signal(signal.SIGALRM, on_alarm)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        with ns.entered():
            start = time.monotonic()
            if outcome is KeyboardInterrupt:
                with pytest.raises(KeyboardInterrupt):
                    Wayline().check_internet_access()
            else:
                assert Wayline().check_internet_access() is outcome
        assert least <= time.monotonic() - start < most
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
