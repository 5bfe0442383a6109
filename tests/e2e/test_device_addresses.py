"""The host example's address handling: what it prints of a stream address, where its
tunnel forwards to, and which remote port it takes for the tunnel."""

import os
import sys

import pytest

HOST_EXAMPLE = os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "examples", "host"
)
# After the stand-in host, so `quorvi_vidara` stays the tests' one.
sys.path.append(HOST_EXAMPLE)

import device  # noqa: E402

ADDRESSES = [
    # address, printed, (host, port) of the forward with the defaults ("10.0.0.9", 554)
    ("rtsp://admin:secret@10.0.0.5:8554/s", "rtsp://***@10.0.0.5:8554/s", ("10.0.0.5", 8554)),
    ("rtsp://admin:se/cret@10.0.0.5/Streaming/101", "rtsp://***@10.0.0.5/Streaming/101", ("10.0.0.5", 554)),
    ("rtsp://admin:pa?ss@cam:10554/s", "rtsp://***@cam:10554/s", ("cam", 10554)),
    ("rtsp://ad@min:p#ss@cam/s", "rtsp://***@cam/s", ("cam", 554)),
    # An "@" in a query may as well end a password that holds "/" and "?": printed masked.
    ("rtsp://10.0.0.5:554/101?owner=ops@site", "rtsp://***@site", ("10.0.0.5", 554)),
    ("rtsp://admin:pw@10.0.0.5/101?owner=ops@site", "rtsp://***@site", ("10.0.0.5", 554)),
    ("rtsp://admin:1234/5?6@cam/101", "rtsp://***@cam/101", ("admin", 1234)),
    ("rtsp://[fe80::1]:8554/s", "rtsp://[fe80::1]:8554/s", ("fe80::1", 8554)),
    ("admin:secret@10.0.0.5:8554/s", "***@10.0.0.5:8554/s", ("10.0.0.5", 8554)),
    ("rtsp:///s", "rtsp:///s", ("10.0.0.9", 554)),
    ("", "", ("10.0.0.9", 554)),
]


@pytest.mark.parametrize("address, printed, target", ADDRESSES)
def test_printed_address_and_forward_target(address, printed, target):
    assert device.mask(address) == printed
    assert device.stream_target(address, "10.0.0.9", 554) == target


class Tunnels:
    """get_remote_stream_url as the tunnel service does it, with a fixed port instead of a probe."""

    def __init__(self, db):
        self.db, self.stored = db, 0

    def get_remote_stream_url(self, mapped_port, stream_url, remote_ip, ip_address, port):
        if mapped_port:
            remote_port = mapped_port[device.RemotePortMappingTableIndex.REMOTE_PORT]
        else:
            remote_port = 30123
            self.db.add_remote_port_mapping({"ip_address": ip_address, "port_number": port, "remote_port": remote_port})
            self.stored += 1
        return f"rtsp://{remote_ip}:{remote_port}/{stream_url.split('/', 3)[3]}"


def test_the_remote_port_comes_from_the_stored_mapping(store):
    # An "@" in the query made the rewritten address read as port 80 on host "site".
    stream_url = "rtsp://10.0.0.5:554/101?owner=ops@site"
    tunnels = Tunnels(store)
    for _ in range(2):  # a new mapping, then the stored one
        tunnel_url, remote_port, target = device.tunnel_for(store, tunnels, "10.0.0.5", 80, stream_url)
        assert remote_port == 30123 and target == ("10.0.0.5", 554)
        assert tunnel_url.endswith(":30123/101?owner=ops@site")
    assert tunnels.stored == 1
