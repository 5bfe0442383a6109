"""Fixtures of the Wi-Fi tests: stub tools, the platform name, namespaces,
portal processes inside a namespace and an HTTP client there."""
import http.client
import os
import platform
import socket
import subprocess
import sys
import textwrap
import time

import pytest

from peers.netns import Netns
from peers.stubtools import StubTools
from support import child_env

TOOLS = ("nmcli", "iwlist", "iwconfig", "ip", "rfkill", "which", "networksetup", "netsh")


@pytest.fixture
def stubs(tmp_path, monkeypatch):
    """Every Wi-Fi tool as a stub, and nothing else on PATH."""
    tools = StubTools(tmp_path / "bin", *TOOLS)
    monkeypatch.setenv("PATH", tools.path)
    return tools


@pytest.fixture
def system(monkeypatch):
    """Sets the name that platform.system() gives."""
    def set_system(name):
        monkeypatch.setattr(platform, "system", lambda: name)
    return set_system


@pytest.fixture
def pauses(monkeypatch, stubs):
    """time.sleep records its pause in the stub log instead of waiting."""
    monkeypatch.setattr(time, "sleep", lambda seconds: stubs.mark("<pause>", seconds))


@pytest.fixture
def netns():
    made = []

    def make(tag="w"):
        ns = Netns(tag)
        made.append(ns)
        return ns

    yield make
    for ns in made:
        ns.delete()


def http_request(ns, host, port, method, path, body=None, headers=None, timeout=10):
    """One request from inside the namespace: (status, headers, body)."""
    with ns.entered():
        conn = http.client.HTTPConnection(host, port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            conn.close()


def wait_for_port(ns, host, port, proc=None, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise AssertionError(f"portal process ended early: {proc.returncode}")
        with ns.entered():
            try:
                socket.create_connection((host, port), timeout=1).close()
                return
            except OSError:
                pass
        time.sleep(0.05)
    raise AssertionError(f"nothing listens on {host}:{port}")


class PortalProcess:
    """A Python child inside a namespace that runs `code` (which starts the portal)."""

    def __init__(self, ns, home, code, path, tmp_path):
        self.ns = ns
        self.stdout_path = tmp_path / f"portal-{id(self)}.out"
        self.stderr_path = tmp_path / f"portal-{id(self)}.err"
        env = child_env(home, PATH=path)
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(ns.command([sys.executable, "-c", textwrap.dedent(code)]),
                                         env=env, stdout=out, stderr=err)

    def output(self):
        return self.stdout_path.read_text(errors="replace"), self.stderr_path.read_text(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)


@pytest.fixture
def portal_process(tmp_path):
    started = []

    def start(ns, home, code, path=None):
        p = PortalProcess(ns, home, code, path or os.environ.get("PATH", ""), tmp_path)
        started.append(p)
        return p

    yield start
    for p in started:
        p.stop()
