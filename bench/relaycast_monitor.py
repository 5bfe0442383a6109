"""Relay monitor and relay cost. Needs root (the 1080p relay runs in a network namespace made here).

Run by hand after a build, e.g.:
    QUORVI_PYTHONPATH=build/dev/python python3 bench/relaycast_monitor.py [seconds]
1. One running-state pass of the monitor (`_monitor_running_streams`) over 50 recorded
   relays, every one alive (a compiled stand-in for ffmpeg), against the same pass
   written in Python with psutil (the same store reads, the command-line check and
   the state). Prints the best time per pass of each and the ratio; target <= 0.5.
   The same two passes without the store reads are printed too.
2. One relay of a 1920x1080 H.264 test stream, an easy and a hard pattern (GStreamer RTSP source -> the relay's
   ffmpeg -> a listening ffmpeg receiver): the relay process's CPU (percent of one
   core, averaged over `seconds`, default 20) and resident memory.
"""

import os
import pathlib
import socket
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests")
sys.path[:0] = [os.path.join(TESTS, "host"), TESTS] + (
    [os.environ["QUORVI_PYTHONPATH"]] if os.environ.get("QUORVI_PYTHONPATH") else []
)

import psutil  # noqa: E402
from relaycast.relay_helpers import STUB_SOURCE, Stubs, vector  # noqa: E402
from sidebyside import best_of  # noqa: E402

from peers.netns import Netns  # noqa: E402
from peers.rtsp import RtspReceiver, RtspSource, probe  # noqa: E402
from peers.stubtools import compile_stub  # noqa: E402

RELAYS = 50
PASSES = 200
ALIVE = ("running", "sleeping", "waking", "idle")


def python_state(row):
    """check_stream_status of one row without the store read, with psutil."""
    pid = row[2]
    if pid is None:
        return None
    try:
        p = psutil.Process(int(pid))
        if p.cmdline() != vector(row[0], row[1]):
            return None
        return p.status()
    except psutil.NoSuchProcess:
        return None


def monitor_pass(relay, db, work):
    """Work out the pass of the module's monitor with `work`."""

    def run():
        for row in db.get_all_ffmpeg_streams():
            state = python_state(db.get_ffmpeg_stream(row[1])) if work == "store" else python_state(row)
            if state not in ALIVE:
                raise AssertionError("a relay is not alive")

    return run


def bench_monitor(tmp):
    stub_dir = os.path.join(tmp, "bin")
    os.makedirs(stub_dir)
    compile_stub(stub_dir, "ffmpeg", STUB_SOURCE)
    os.environ["PATH"] = stub_dir + os.pathsep + os.environ["PATH"]
    os.environ["HOME"] = tmp

    from quorvi_vidara.db import DB
    from quorvi_vidara.relaycast import Relaycast

    db = DB()
    db.init_db()
    relay = Relaycast()
    stubs = Stubs(pathlib.Path(stub_dir))
    try:
        for i in range(RELAYS):
            relay.rtsp_to_rtsp_publish(f"rtsp://192.0.2.{i + 1}:554/stream1", f"rtsp://127.0.0.1:8554/relay/{i}", i)
        rows = db.get_all_ffmpeg_streams()
        assert len(rows) == RELAYS

        restarts = []
        relay.restart_process = restarts.append  # a restart would mean a relay was seen dead
        native_full, python_full = (
            t * 1e6
            for t in best_of(
                lambda: relay._monitor_running_streams(db.get_all_ffmpeg_streams()),
                monitor_pass(relay, db, "store"),
                PASSES,
            )
        )
        # Without the store: the state of every relay from the rows already read.
        relay.db = type("Rows", (), {"get_ffmpeg_stream": lambda self, out, _m={r[1]: r for r in rows}: _m[out]})()
        native_proc, python_proc = (
            t * 1e6
            for t in best_of(lambda: relay._monitor_running_streams(rows), monitor_pass(relay, db, "rows"), PASSES)
        )
        relay.db = db
        del relay.restart_process
        assert restarts == []

        print(f"monitor pass over {RELAYS} live relays (best of {PASSES}):")
        print(
            f"  with the store reads: native {native_full:9.1f} us, psutil {python_full:9.1f} us, "
            f"ratio {native_full / python_full:.3f}"
        )
        print(
            f"  process checks alone: native {native_proc:9.1f} us, psutil {python_proc:9.1f} us, "
            f"ratio {native_proc / python_proc:.3f}"
        )
        ratio = native_full / python_full
        print(f"  target <= 0.5: {'met' if ratio <= 0.5 else 'NOT met'}")
    finally:
        for row in db.get_all_ffmpeg_streams():
            relay.stop_stream(row[1])
        stubs.kill_all()
    return relay, db


def bench_relay(relay, db, tmp, seconds, pattern):
    ns = Netns("rb")
    try:
        with ns.entered():
            dns = socket.socket()
            dns.bind(("127.0.0.1", 53))
        with (
            RtspSource(width=1920, height=1080, rate=25, pattern=pattern, launcher=ns.command([])) as source,
            RtspReceiver(os.path.join(tmp, f"1080p-{pattern}.ts"), launcher=ns.command([]), timeout=60) as rx,
        ):
            with ns.entered():
                relay.rtsp_to_rtsp_publish(source.url, rx.url)
            [row] = db.get_all_ffmpeg_streams()
            if not rx.wait_for_data(100000, timeout=90):
                print("relay of 1080p: no stream arrived")
                return
            p = psutil.Process(row[2])
            p.cpu_percent()
            rss = []
            for _ in range(seconds):
                time.sleep(1)
                rss.append(p.memory_info().rss)
            cpu = p.cpu_percent()
            relay.stop_stream(rx.url)
            rx.wait_end(30)
            arrived = probe(rx.output)
            print(
                f"one relay of 1920x1080 H.264 at 25 fps, pattern {pattern}, over {seconds} s: ffmpeg CPU {cpu:.0f}% of one core "
                f"({psutil.cpu_count()} cores), resident memory {max(rss) / 2**20:.0f} MiB; "
                f"arrived as {arrived[0]} {arrived[1]}x{arrived[2]}"
            )
        dns.close()
    finally:
        ns.delete()


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    with tempfile.TemporaryDirectory() as tmp:
        relay, db = bench_monitor(tmp)
        os.environ["PATH"] = os.environ["PATH"].split(os.pathsep, 1)[1]  # the real ffmpeg again
        for pattern in ("ball", "snow"):  # a small moving ball; noise, the hardest content
            bench_relay(relay, db, tmp, seconds, pattern)


if __name__ == "__main__":
    main()
