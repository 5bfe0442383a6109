"""Captive-portal peers: the portal in a child inside a namespace, and an HTTP client in that namespace."""

import http.client
import socket
import subprocess
import sys
import textwrap
import time

from support import child_env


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
            self.proc = subprocess.Popen(
                ns.command([sys.executable, "-c", textwrap.dedent(code)]), env=env, stdout=out, stderr=err
            )

    def output(self):
        return self.stdout_path.read_text(errors="replace"), self.stderr_path.read_text(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
