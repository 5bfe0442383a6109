"""Fixtures of the tunnel tests: a compiled `ssh` stand-in, the Burrow object
on the fresh store (tests/conftest.py) and a real sshd in a namespace."""

import os
import signal

import pytest
from burrow.tunnels import STUB_SOURCE, stub_processes

from peers.sshd import Sshd
from peers.stubtools import compile_stub


@pytest.fixture(scope="session")
def ssh_stub(tmp_path_factory):
    folder = tmp_path_factory.mktemp("ssh-stub")
    compile_stub(folder, "ssh", STUB_SOURCE)
    return folder


@pytest.fixture
def stub_ssh(ssh_stub, monkeypatch):
    """`ssh` on PATH is the stand-in; every one left running is ended afterwards."""
    monkeypatch.setenv("PATH", f"{ssh_stub}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.delenv("QUORVI_SSH_STUB_EXIT", raising=False)
    stub = str(ssh_stub / "ssh")
    yield stub
    for pid in stub_processes(stub):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for pid in stub_processes(stub):
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass


@pytest.fixture
def burrow(store, stub_ssh, capsys):
    """A Burrow made afresh for the test (debug on), on the fresh store."""
    from quorvi_vidara.burrow import Burrow

    saved = Burrow._instance
    Burrow._instance = None
    b = Burrow(debug=True)
    capsys.readouterr()
    yield b
    Burrow._instance = saved


@pytest.fixture
def sshd(netns, tmp_path):
    """A real sshd on 127.0.0.1:22 of a namespace of the test's own."""
    ns = netns("s")
    server = Sshd(ns, tmp_path / "sshd")
    yield server
    server.stop()
