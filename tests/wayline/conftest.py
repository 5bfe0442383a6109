"""Fixtures of the Wi-Fi tests: the stub tools, namespaces, portal processes
inside a namespace and an HTTP client there."""

import os
import time

import pytest

from peers.portal_client import PortalProcess

TOOLS = ("nmcli", "iwlist", "iwconfig", "ip", "rfkill", "which", "networksetup", "netsh")


@pytest.fixture(autouse=True)
def no_real_tools(tmp_path, monkeypatch):
    """No test reaches the machine's own Wi-Fi or network tools."""
    empty = tmp_path / "no-tools"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))


@pytest.fixture
def stub_names(no_real_tools):
    """`stubs` here: every Wi-Fi tool as a stub, and nothing else on PATH."""
    return TOOLS


@pytest.fixture
def pauses(monkeypatch, stubs):
    """time.sleep records its pause in the stub log instead of waiting."""
    monkeypatch.setattr(time, "sleep", lambda seconds: stubs.mark("<pause>", seconds))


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
