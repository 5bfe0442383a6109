"""Real peers in a namespace of the test's own: a GStreamer RTSP source, the real
`ffmpeg` started by Relaycast, and an `ffmpeg` receiver listening for the relay."""

import os
import signal
import socket
import time

import pytest
from relaycast.relay_helpers import vector, wait_gone

from peers.netns import Netns
from peers.rtsp import RtspReceiver, RtspSource, probe
from procinfo import cmdline

pytestmark = pytest.mark.netns


@pytest.fixture
def site(tmp_path):
    """A namespace with the RTSP source, and "the internet" (8.8.8.8:53) reachable."""
    ns = Netns("rv")
    ns.add_local_address("8.8.8.8/32")
    with ns.entered():
        dns = socket.socket()
        dns.bind(("8.8.8.8", 53))
        dns.listen()
    source = RtspSource(launcher=ns.command([]))
    receivers = []

    def receiver(name):
        r = RtspReceiver(tmp_path / name, launcher=ns.command([]), timeout=60)
        receivers.append(r)
        return r

    yield ns, source, receiver
    for r in receivers:
        r.stop()
    source.stop()
    dns.close()
    ns.delete()


@pytest.fixture
def clean_relays(relay, db):
    yield
    for row in db.get_all_ffmpeg_streams():
        relay.stop_stream(row[1])


def test_relay_publishes_the_stream_and_stop_ends_it(relay, db, site, clean_relays):
    ns, source, receiver = site
    rx = receiver("first.ts")
    with ns.entered():
        assert relay.rtsp_to_rtsp_publish(source.url, rx.url, 4) is None
    [row] = db.get_all_ffmpeg_streams()
    assert cmdline(row[2]) == vector(source.url, rx.url)
    assert rx.wait_for_data(20000, timeout=60), "no stream arrived at the receiver"
    assert relay.check_stream_status(rx.url) in ("running", "sleeping")
    assert relay.stop_stream(rx.url) == 1
    assert wait_gone(row[2]) and db.get_all_ffmpeg_streams() == []
    assert rx.wait_end(timeout=30) is not None, "the receiver still receives after the stop"
    # The vector re-encodes: what arrives is the RTSP muxer's default codec at the source's size.
    assert probe(rx.output) == ("mpeg4", source.width, source.height)


def test_monitor_restarts_a_killed_relay(relay, db, site, clean_relays, monkeypatch):
    ns, source, receiver = site
    first = receiver("before.ts")
    with ns.entered():
        relay.rtsp_to_rtsp_publish(source.url, first.url)
    [row] = db.get_all_ffmpeg_streams()
    assert first.wait_for_data(20000, timeout=60)
    os.kill(row[2], signal.SIGKILL)
    assert wait_gone(row[2]) and first.wait_end(timeout=30) is not None
    second = receiver("after.ts")
    arrived = []
    real_sleep = time.sleep

    def pause(seconds):
        monkeypatch.setattr(time, "sleep", real_sleep)
        arrived.append(second.wait_for_data(20000, timeout=60))
        raise KeyboardInterrupt

    monkeypatch.setattr(time, "sleep", pause)
    with ns.entered():
        relay.monitor_streams()
    [new] = db.get_all_ffmpeg_streams()
    assert new[:2] == row[:2] and new[2] != row[2] and cmdline(new[2]) == vector(source.url, second.url)
    assert arrived == [True]
    relay.stop_stream(second.url)
    assert second.wait_end(timeout=30) is not None
    assert probe(second.output) == ("mpeg4", source.width, source.height)
