"""Captive-portal peers: the portal in a child inside a namespace, and an HTTP client in that namespace."""

import http.client
import os
import socket
import sqlite3
import subprocess
import sys
import textwrap
import time
from contextlib import closing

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


def status_of(sock, timeout=10):
    """The status code of the answer read from `sock`, or None when the
    connection closed (or was reset) without one."""
    sock.settimeout(timeout)
    data = b""
    try:
        while b"\r\n" not in data:
            got = sock.recv(4096)
            if not got:
                break
            data += got
    except (ConnectionResetError, BrokenPipeError):
        pass
    if not data.startswith(b"HTTP/1."):
        return None
    return int(data.split(b" ", 2)[1])


def send_until_answer(sock, pieces):
    """Sends every piece of the iterable `pieces` while the server still reads;
    returns the number of bytes sent before it stopped reading or answered."""
    sent = 0
    try:
        for piece in pieces:
            sock.sendall(piece)
            sent += len(piece)
    except (BrokenPipeError, ConnectionResetError, TimeoutError):
        pass
    return sent


def chunked_configure(total, chunk=1 << 20):
    """A chunked POST /configure whose body is `total` bytes of one form field."""
    yield (
        b"POST /configure HTTP/1.1\r\nHost: 192.168.1.1\r\n"
        b"Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
    )
    block = b"%x\r\n" % chunk + b"ssid=" + b"x" * (chunk - 5) + b"\r\n"
    for _ in range(max(1, total // chunk)):
        yield block
    yield b"0\r\n\r\n"


def many_headers(count, batch=10_000):
    """A GET / with `count` small header lines."""
    yield b"GET / HTTP/1.1\r\nHost: 192.168.1.1\r\n"
    line = b"X-A: b\r\n"
    for start in range(0, count, batch):
        yield line * min(batch, count - start)
    yield b"\r\n"


def dribble(sock, stop, every=1.0):
    """Sends a request head one byte at a time, one byte every `every` seconds,
    until the event `stop` is set or the server closes the connection."""
    head = b"GET / HTTP/1.1\r\nHost: 192.168.1.1\r\nX-Slow: " + b"z" * 10_000
    try:
        for i in range(len(head)):
            if stop.wait(every if i else 0):
                return
            sock.sendall(head[i : i + 1])
    except OSError:
        pass


def store_path(home):
    """The store file of a host whose HOME is `home`."""
    return os.path.join(home, ".local", "share", "Quorvi", "data.db")


def stored(home):
    """The settings in that store, as a dict."""
    with closing(sqlite3.connect(store_path(home))) as conn, conn:
        return dict(conn.execute("SELECT key, value FROM config").fetchall())
