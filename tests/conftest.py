"""Fixtures and hooks shared by every test folder.

Tests marked `netns` are skipped unless run as root with iproute2; namespaces
that killed test processes left behind are removed as the session starts.
"""

import importlib.util
import os
import platform
import shutil
import sys

import pytest

from peers.netns import Netns, remove_stale
from peers.stubtools import StubTools
from support import HOST, PEERS, child_env, run_python  # noqa: F401  (re-exported for test folders)


def _can_make_namespaces():
    return hasattr(os, "geteuid") and os.geteuid() == 0 and shutil.which("ip") is not None


def pytest_configure(config):
    if _can_make_namespaces() and not hasattr(config, "workerinput"):
        remove_stale()


def pytest_collection_modifyitems(config, items):
    if _can_make_namespaces():
        return
    skip = pytest.mark.skip(reason="needs root and iproute2 to create network namespaces")
    for item in items:
        if item.get_closest_marker("netns"):
            item.add_marker(skip)


def pytest_report_header(config):
    """Which build of the modules the tests import: a build tree or the installed package."""
    try:
        spec = importlib.util.find_spec("quorvi_vidara.db")
    except ImportError as e:
        spec, problem = None, str(e)
    else:
        problem = "not found"
    if spec is None or not spec.origin:
        return f"quorvi_vidara.db: {problem}"
    origin = os.path.realpath(spec.origin)
    build = os.environ.get("QUORVI_PYTHONPATH")
    if build and origin.startswith(os.path.realpath(build) + os.sep):
        kind = "build tree (QUORVI_PYTHONPATH)"
    elif any(part in ("site-packages", "dist-packages") for part in origin.split(os.sep)):
        kind = "installed package"
    else:
        kind = "other"
    return f"quorvi_vidara.db: {origin} [{kind}]"


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A private HOME, so the store and any user file land in a temporary folder."""
    h = tmp_path / "home"
    h.mkdir()
    monkeypatch.setenv("HOME", str(h))
    return h


@pytest.fixture
def fresh():
    return run_python


@pytest.fixture
def store(home, tmp_path):
    """The process's DB object pointed at a fresh file, with the tables created."""
    from quorvi_vidara.db import DB

    db = DB()
    path = tmp_path / "store" / "data.db"
    path.parent.mkdir()
    saved = db._DB__database_path
    db._DB__database_path = str(path)
    db.init_db()
    yield db
    db._DB__database_path = saved


@pytest.fixture
def db(store):
    """`store` under the name the store's and the relay's tests use."""
    return store


@pytest.fixture
def netns():
    """Makes namespaces (`netns("x")`, tags as for peers.netns.Netns); all are deleted afterwards."""
    made = []

    def make(tag="t"):
        ns = Netns(tag)
        made.append(ns)
        return ns

    yield make
    for ns in made:
        ns.delete()


@pytest.fixture
def stub_names():
    """The tools `stubs` makes from the start; a test folder may override this."""
    return ()


@pytest.fixture
def stubs(tmp_path, monkeypatch, stub_names):
    """Stub tools (tests/peers/stubtools.py) in a folder put first on PATH."""
    tools = StubTools(tmp_path / "bin", *stub_names)
    monkeypatch.setenv("PATH", tools.path + os.pathsep + os.environ.get("PATH", ""))
    return tools


@pytest.fixture
def on_platform(monkeypatch):
    """Sets what the code under test sees of the platform: `on_platform("Darwin")`
    sets platform.system(), `on_platform(tag="win32")` sets sys.platform."""

    def use(system=None, *, tag=None):
        if system is not None:
            monkeypatch.setattr(platform, "system", lambda: system)
        if tag is not None:
            monkeypatch.setattr(sys, "platform", tag)

    return use
