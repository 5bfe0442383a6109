"""Fixtures of the tests that hold for tunnels and relays alike: compiled
stand-ins for `ssh` and `ffmpeg` first on PATH, and the service under test."""

import os
import signal

import pytest
from burrow.tunnels import STUB_SOURCE as SSH_SOURCE
from relaycast.relay_helpers import STUB_SOURCE as FFMPEG_SOURCE
from relaycast.relay_helpers import wait_gone
from supervision.services import SERVICES

from peers.stubtools import compile_stub


@pytest.fixture(scope="session")
def stub_folder(tmp_path_factory):
    folder = tmp_path_factory.mktemp("stand-ins")
    compile_stub(folder, "ssh", SSH_SOURCE)
    compile_stub(folder, "ffmpeg", FFMPEG_SOURCE)
    return folder


def end_leftovers(argvs):
    from supervision.services import live_ending_with

    for pid in {p for argv in argvs for p in live_ending_with(argv[1:])}:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        wait_gone(pid)


@pytest.fixture(params=sorted(SERVICES))
def service(request, stub_folder, monkeypatch):
    """One service (tunnel or relay) with the stand-ins first on PATH; every
    child of its first 50 numbers left running is ended afterwards."""
    monkeypatch.setenv("PATH", f"{stub_folder}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.delenv("QUORVI_SSH_STUB_EXIT", raising=False)
    monkeypatch.delenv("STUB_FFMPEG_EXIT", raising=False)
    svc = SERVICES[request.param]()
    yield svc
    end_leftovers([svc.argv(i) for i in range(50)])


@pytest.fixture
def made(service, store, capsys):
    """The service object made afresh on the fresh store (debug off)."""
    cls = type(service.make())
    saved = cls._instance
    cls._instance = None
    s = service.make()
    capsys.readouterr()
    yield s
    cls._instance = saved


def reach_program(service, stub_folder, folder, monkeypatch, script):
    """Puts the service's program first on PATH as `script`, a shell script in
    which {real} is the stand-in's path (also there as "<program>-portable"),
    or, for None, as a link to "<program>-portable". Gives that entry and {real}."""
    real = folder / "real"
    real.mkdir()
    os.link(stub_folder / service.program, real / service.program)
    os.link(stub_folder / service.program, real / f"{service.program}-portable")
    wrappers = folder / "wrappers"
    wrappers.mkdir()
    entry = wrappers / service.program
    if script is None:
        entry.symlink_to(real / f"{service.program}-portable")
    else:
        entry.write_text(script.format(real=real / service.program))
        entry.chmod(0o755)
    monkeypatch.setenv("PATH", f"{wrappers}{os.pathsep}{os.environ['PATH']}")
    return entry, real / service.program
