"""mDNS fixtures: two network namespaces joined by a veth pair, our side in one,
the `zeroconf` package in the other. Nothing here binds 5353 or sends multicast
outside the namespaces that these fixtures create and remove."""

import contextlib
import json
import os
import subprocess
import sys
import textwrap

import pytest

from peers.netns import Netns, join
from support import child_env, run_python

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peer.py")
OUR_IP = "10.77.0.1"
PEER_IP = "10.77.0.2"

# Code that every child on our side starts with: the host's event loop runs on
# a thread of its own and is the main thread's current loop, as the host has it.
PRELUDE = """
import asyncio, json, sys, threading, time
from quorvi_vidara.config import Config
import quorvi_vidara.mdns as mdns
from quorvi_vidara.mdns import MDNS
loop = asyncio.new_event_loop()
threading.Thread(target=loop.run_forever, daemon=True).start()
asyncio.set_event_loop(loop)

def on_loop(fn, *args):
    async def call():
        return fn(*args)
    return asyncio.run_coroutine_threadsafe(call(), loop).result(10)

def answers(m, number, timeout=0.0):
    # Whether a device (this one included) answers under the name of `number`.
    info = mdns.ServiceRecord(MDNS.mdns_service_type, f"Quorvi Vidara {number}._http._tcp.local.")
    return asyncio.run_coroutine_threadsafe(info.async_request(m.zeroconf.core, timeout), loop).result(10)
"""


def _finish(proc):
    """Ends a child that reads its standard input, and closes its pipes."""
    if not proc.stdin.closed:
        proc.stdin.close()
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=10)
    for pipe in (proc.stdout, proc.stderr):
        if not pipe.closed:
            pipe.close()


class Net:
    """Our namespace and the peer's, with helpers to run code in each."""

    def __init__(self, ours, peer, home):
        self.ours = ours
        self.peer = peer
        self.home = home
        self._procs = []

    def run(self, code, ns=None, timeout=60, check=True, prelude=True):
        """Runs `code` (after PRELUDE) in a fresh interpreter inside our namespace."""
        source = (PRELUDE if prelude else "") + textwrap.dedent(code)
        return run_python(source, self.home, timeout, check, launcher=["ip", "netns", "exec", ns or self.ours])

    @staticmethod
    def result(proc):
        """The last line a child printed, as JSON."""
        return json.loads(proc.stdout.strip().splitlines()[-1])

    @staticmethod
    def printed(proc):
        """The console lines of the module (prefixed "[*] ", "[-] " or "[!] ")."""
        return [line for line in proc.stdout.splitlines() if line[:4] in ("[*] ", "[-] ", "[!] ")]

    def _spawn(self, ns, *args, home=None):
        proc = subprocess.Popen(
            ["ip", "netns", "exec", ns, sys.executable, *args],
            env=child_env(home or self.home),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self._procs.append(proc)
        return proc

    def start(self, code, ns=None, home=None):
        """Starts `code` (after PRELUDE) in our namespace (or `ns`) with HOME `home`
        (ours by default); `finish` on the result waits for it and gives it as `run` does."""
        proc = self._spawn(ns or self.ours, "-c", PRELUDE + textwrap.dedent(code), home=home)

        def finish(timeout=60):
            out, err = proc.communicate(timeout=timeout)
            assert proc.returncode == 0, err
            return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)

        proc.finish = finish
        return proc

    @contextlib.contextmanager
    def devices(self, numbers, ns=None):
        """zeroconf announces the instance names of `numbers` until the block ends."""
        if not numbers:
            yield
            return
        proc = self._spawn(ns or self.peer, PEER, "serve", *map(str, numbers))
        line = proc.stdout.readline()
        assert line.strip() == "ready", proc.stderr.read() if proc.poll() is not None else line
        try:
            yield
        finally:
            _finish(proc)

    @contextlib.contextmanager
    def background(self, code):
        """Runs `code` (after PRELUDE) on our side until the block ends; it prints
        "ready" when set up and then reads standard input until it closes."""
        proc = self._spawn(self.ours, "-c", PRELUDE + textwrap.dedent(code))
        for line in proc.stdout:
            if line.strip() == "ready":
                break
        else:
            raise AssertionError(proc.stderr.read())
        try:
            yield proc
        finally:
            _finish(proc)

    def watch(self, seconds):
        """Starts a zeroconf browser for `seconds` at most; `events()` on the result
        stops it and gives what it saw."""
        proc = self._spawn(self.peer, PEER, "watch", str(seconds))
        first = json.loads(proc.stdout.readline())
        assert first["event"] == "ready"

        def events():
            out, err = proc.communicate(timeout=seconds + 30)
            assert proc.returncode == 0, err
            return [json.loads(line) for line in out.splitlines() if line.strip()]

        proc.events = events
        return proc

    def stored(self, home=None):
        """What the stand-in Config holds (under our HOME or `home`), or None."""
        path = (home or self.home) / ".quorvi-host-config.json"
        if not path.exists():
            return None
        return json.loads(path.read_text()).get("device_number")

    def store(self, value):
        (self.home / ".quorvi-host-config.json").write_text(json.dumps({"device_number": value}))

    def close(self):
        for proc in self._procs:
            if proc.poll() is None:
                proc.kill()
            _finish(proc)


@pytest.fixture
def net(tmp_path):
    """Two joined namespaces (tests using this are marked `netns`)."""
    home = tmp_path / "home"
    home.mkdir()
    with Netns("m") as ours, Netns("m") as peer:
        join(ours, peer, OUR_IP + "/24", PEER_IP + "/24")
        n = Net(ours.name, peer.name, home)
        try:
            yield n
        finally:
            n.close()
