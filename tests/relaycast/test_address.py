"""The relay address: the base, this machine's node number and the digest of a camera's address."""

import hashlib
import re
import uuid

import pytest

import quorvi_vidara.relaycast as relaycast_module
from support import run_python


def camera(ip="192.168.1.64", port=554, stream="rtsp://192.168.1.64:554/Streaming/Channels/101", **other):
    row = [1, ip, port, other.get("username", "admin"), other.get("password", "pw"), stream, "Profile_1"]
    return tuple(row) + ("", "Maker", "Model", "1.0", "SN", "HW", "1920x1080", 25, 4096, "H264", "cam", 0)


def expected(base, ip, port, stream):
    digest = hashlib.sha256(f"{ip}|{port}|{stream}".encode()).hexdigest()
    return f"{base}/{uuid.getnode()}/{digest}"


@pytest.mark.parametrize(
    "ip, port, stream",
    [
        ("192.168.1.64", 554, "rtsp://192.168.1.64:554/Streaming/Channels/101"),
        ("10.0.0.7", 8554, "rtsp://user:pass@10.0.0.7:8554/live/ch00_0"),
        ("10.0.0.7", 8554, ""),
        ("10.0.0.8", None, "rtsp://10.0.0.8/ü"),
    ],
)
def test_address_for_the_examples(relay, ip, port, stream):
    url = relay.get_remote_stream_url(camera(ip, port, stream))
    assert url == expected("rtsp://127.0.0.1:8554", ip, port, stream)
    assert re.fullmatch(r"rtsp://127\.0\.0\.1:8554/\d+/[0-9a-f]{64}", url)


def test_stable_and_keyed_by_the_three_columns_only(relay):
    base = relay.get_remote_stream_url(camera())
    assert relay.get_remote_stream_url(camera=camera()) == base
    assert relay.get_remote_stream_url(camera(username="other", password="x")) == base
    assert relay.get_remote_stream_url(list(camera(port="554"))) == base  # port as text: same input
    others = {
        relay.get_remote_stream_url(camera(ip="192.168.1.65")),
        relay.get_remote_stream_url(camera(port=555)),
        relay.get_remote_stream_url(camera(stream="rtsp://192.168.1.64:554/Streaming/Channels/102")),
    }
    assert base not in others and len(others) == 3


def test_stable_across_interpreters(relay):
    code = """
        from quorvi_vidara.relaycast import Relaycast
        print(Relaycast.__new__(Relaycast).get_remote_stream_url((0, "10.1.1.1", 554, "", "", "rtsp://10.1.1.1/s")))
    """
    first = run_python(code).stdout.strip()
    assert (
        first
        == run_python(code).stdout.strip()
        == expected("rtsp://127.0.0.1:8554", "10.1.1.1", 554, "rtsp://10.1.1.1/s")
    )


def test_base_is_read_at_each_call_and_used_unchanged(relay, monkeypatch):
    monkeypatch.setattr(relaycast_module, "RTSP_SERVER_BASE_URL", "rtsp://relay.example:8554/")
    url = relay.get_remote_stream_url(camera())
    assert (
        url.startswith("rtsp://relay.example:8554//") and url.count("/") == "rtsp://relay.example:8554/".count("/") + 2
    )


@pytest.mark.parametrize("row, error", [(None, TypeError), ((1, "10.0.0.1", 554, "", ""), IndexError)])
def test_bad_rows(relay, row, error):
    with pytest.raises(error):
        relay.get_remote_stream_url(row)


def test_arguments(relay):
    with pytest.raises(TypeError):
        relay.get_remote_stream_url()
    with pytest.raises(TypeError):
        relay.get_remote_stream_url(camera(), camera())
