"""Fixtures of the relay tests: a compiled stand-in for `ffmpeg`, the
process's Relaycast on the fresh store, and fresh interpreters with the machine's
load or process ids of their own."""

import os
import textwrap

import pytest
from relaycast.relay_helpers import LOAD_PRELUDE, STUB_SOURCE, Stubs

from peers.stubtools import compile_stub
from support import run_python


@pytest.fixture(scope="session")
def stub_folder(tmp_path_factory):
    folder = tmp_path_factory.mktemp("stub-ffmpeg")
    compile_stub(folder, "ffmpeg", STUB_SOURCE)
    return folder


@pytest.fixture
def stubs(stub_folder, monkeypatch):
    """The stand-in `ffmpeg` first on PATH; every one left running is killed afterwards."""
    monkeypatch.setenv("PATH", f"{stub_folder}{os.pathsep}{os.environ['PATH']}")
    s = Stubs(stub_folder)
    s.kill_all()
    yield s
    s.kill_all()


@pytest.fixture
def relay(db, monkeypatch, capsys):
    """The process's Relaycast, debug off, on the fresh store."""
    from quorvi_vidara.relaycast import Relaycast

    r = Relaycast()
    monkeypatch.setattr(r, "DEBUG", False)
    capsys.readouterr()
    return r


@pytest.fixture
def isolated(home, tmp_path, stub_folder):
    """Runs a script in a fresh interpreter with the stub first on PATH, in a private
    mount namespace with `set_load(cpu, memory)` (load=True) and/or in a process-id
    namespace of its own (pids=True), so a wrong signal reaches nothing outside."""

    def run(code, load=False, pids=False, check=True):
        launcher = ["unshare", "--mount", "--propagation", "private"]
        if pids:
            launcher += ["--pid", "--fork", "--mount-proc"]
        script = (LOAD_PRELUDE if load else "") + textwrap.dedent(code)
        return run_python(
            script,
            home=home,
            launcher=launcher,
            check=check,
            PATH=f"{stub_folder}{os.pathsep}{os.environ['PATH']}",
            LOAD_STAT=tmp_path / "stat",
            LOAD_MEMINFO=tmp_path / "meminfo",
        )

    return run
