"""Joining a network, opening the hotspot, and the whole provisioning cycle."""

import os
import sqlite3
import time
import urllib.parse
from contextlib import closing

import pytest

from peers.portal_client import http_request, wait_for_port
from quorvi_vidara import wayline
from quorvi_vidara.wayline import Wayline
from support import import_without


@pytest.mark.parametrize(
    "system, ssid, password, rc, expected, calls",
    [
        pytest.param(
            "Linux",
            "Home Net",
            "pw",
            0,
            True,
            [["nmcli", "device", "wifi", "connect", "Home Net", "password", "pw"]],
            id="linux",
        ),
        pytest.param(
            "linux",
            "Home",
            "pw",
            4,
            False,
            [["nmcli", "device", "wifi", "connect", "Home", "password", "pw"]],
            id="linux-refused",
        ),
        pytest.param(
            "Linux",
            "Open Cafe",
            "",
            0,
            True,
            [["nmcli", "device", "wifi", "connect", "Open Cafe"]],
            id="linux-open-network",
        ),
        pytest.param(
            "Darwin", "Home", "pw", 0, True, [["networksetup", "-setairportnetwork", "en0", "Home", "pw"]], id="mac"
        ),
        pytest.param(
            "Darwin",
            "Home",
            "",
            1,
            False,
            [["networksetup", "-setairportnetwork", "en0", "Home"]],
            id="mac-open-refused",
        ),
        pytest.param(
            "Windows",
            "Home Net",
            "ignored",
            0,
            True,
            [["netsh", "wlan", "connect", "name=Home Net", "ssid=Home Net"]],
            id="windows",
        ),
        pytest.param("FreeBSD", "Home", "pw", 0, False, [], id="other-system"),
    ],
)
def test_connect_wifi(stubs, on_platform, system, ssid, password, rc, expected, calls):
    on_platform(system)
    for tool in ("nmcli", "networksetup", "netsh"):
        stubs.answer(tool, rc=rc, stdout="noise", stderr="more noise", any_args=True)
    assert Wayline().connect_wifi(ssid=ssid, password=password) is expected
    assert stubs.calls() == calls


def test_connect_wifi_without_the_tool(stubs, on_platform, capsys):
    on_platform("Linux")
    stubs.remove("nmcli")
    assert Wayline().connect_wifi("Home", "pw") is False
    assert capsys.readouterr().out == ""


def recording(w):
    calls = []
    w.connect_wifi = lambda ssid, password: calls.append(("connect", ssid, password)) or w.join_result
    w.create_hotspot = lambda: calls.append(("hotspot",))
    return calls


@pytest.mark.parametrize(
    "ssid, password, joins, result, calls",
    [
        pytest.param(None, None, True, False, [("hotspot",)], id="nothing-stored"),
        pytest.param("Home", "pw", True, True, [("connect", "Home", "pw")], id="joined"),
        pytest.param("Home", "pw", False, False, [("connect", "Home", "pw"), ("hotspot",)], id="join-failed"),
        pytest.param("Open Cafe", "", True, True, [("connect", "Open Cafe", "")], id="open-network"),
        pytest.param("", "pw", True, False, [("hotspot",)], id="no-name"),
    ],
)
def test_auto_connect_wifi(store, capsys, ssid, password, joins, result, calls):
    if ssid is not None:
        store.set("wifi_ssid", ssid)
        store.set("wifi_password", password)
    w = Wayline()
    w.join_result = joins
    made = recording(w)
    assert w.auto_connect_wifi() is result
    assert made == calls
    out = capsys.readouterr().out
    assert out == f"Creds:  {ssid or ''}\n"
    if password:
        assert password not in out


def test_auto_connect_wifi_without_tables(home, monkeypatch, capsys):
    from quorvi_vidara.db import DB

    monkeypatch.setattr(DB(), "_DB__database_path", os.path.join(str(home), "bare.db"))
    w = Wayline()
    made = recording(w)
    assert w.auto_connect_wifi() is False
    assert made == [("hotspot",)]
    assert capsys.readouterr().out == ""


def test_auto_connect_wifi_reopens_after_a_failing_hotspot(store, monkeypatch):
    w = Wayline()
    attempts = []

    def failing():
        attempts.append(1)
        if len(attempts) == 1:
            raise OSError("first hotspot failed")

    w.create_hotspot = failing
    assert w.auto_connect_wifi() is False
    assert len(attempts) == 2


def test_auto_connect_wifi_error_of_the_join_result_opens_the_hotspot_once(store):
    class NoTruth:
        def __bool__(self):
            raise ValueError("no truth value")

    store.set("wifi_ssid", "Home")
    store.set("wifi_password", "pw")
    w = Wayline()
    w.join_result = NoTruth()
    made = recording(w)
    assert w.auto_connect_wifi() is False
    assert made == [("connect", "Home", "pw"), ("hotspot",)]


def test_auto_connect_wifi_uses_the_module_db(monkeypatch):
    class FakeDB:
        def get(self, key):
            return {"wifi_ssid": "Home", "wifi_password": "pw"}[key]

    monkeypatch.setattr(wayline, "DB", FakeDB)
    w = Wayline()
    w.join_result = True
    made = recording(w)
    assert w.auto_connect_wifi() is True
    assert made == [("connect", "Home", "pw")]


def hotspot_recorder(w, fail=None):
    made = []
    for name in ("_create_hotspot_linux", "_create_hotspot_mac", "_create_hotspot_windows"):

        def step(*args, _name=name):
            made.append((_name, *args))
            if fail:
                raise RuntimeError(fail)

        setattr(w, name, step)
    w.start_captive_portal = lambda: made.append(("portal",))
    w.scan_wifi_networks = lambda: [{"ssid": "Home", "signal": 50, "encrypted": True}]
    return made


@pytest.mark.parametrize(
    "system, made, printed",
    [
        pytest.param("Linux", [("_create_hotspot_linux", "Quorvi Vidara", "40962751"), ("portal",)], "", id="linux"),
        pytest.param(
            "Darwin",
            [("_create_hotspot_mac", "Quorvi Vidara"), ("portal",)],
            "[!] Setting specific IP range is not supported on macOS via script.\n",
            id="mac",
        ),
        pytest.param(
            "Windows",
            [("_create_hotspot_windows", "Quorvi Vidara", "40962751"), ("portal",)],
            "[!] Setting specific IP range is not supported on Windows via script.\n",
            id="windows",
        ),
        pytest.param("FreeBSD", [], "", id="other-system-no-portal"),
    ],
)
def test_create_hotspot_per_system(on_platform, system, made, printed, monkeypatch, capsys):
    on_platform(system)
    monkeypatch.delenv("QUORVI_HOTSPOT_PASSWORD", raising=False)
    w = Wayline()
    got = hotspot_recorder(w)
    assert w.create_hotspot() is None
    assert got == made
    assert w.networks == [{"ssid": "Home", "signal": 50, "encrypted": True}]
    assert capsys.readouterr().out == printed


@pytest.mark.parametrize("setting, expected", [("Str0ngSetting", "Str0ngSetting"), ("", "40962751")])
def test_hotspot_password_is_a_setting(on_platform, monkeypatch, setting, expected):
    on_platform("Linux")
    monkeypatch.setenv("QUORVI_HOTSPOT_PASSWORD", setting)
    w = Wayline()
    got = hotspot_recorder(w)
    w.create_hotspot()
    assert got[0] == ("_create_hotspot_linux", "Quorvi Vidara", expected)
    got.clear()
    w.create_hotspot("Mine", "given pw")
    assert got[0] == ("_create_hotspot_linux", "Mine", "given pw")


def test_failed_hotspot_reports_and_starts_no_portal(stubs, on_platform, pauses, capsys):
    on_platform("Linux")
    stubs.answer("nmcli", "-t", stdout="Home:50:WPA2\n")
    stubs.answer("which", "iwconfig", rc=0)
    stubs.answer("iwconfig", stdout="eth0   no wireless extensions.\n")
    w = Wayline()
    w.start_captive_portal = lambda: pytest.fail("portal started")
    assert w.create_hotspot() is None
    assert capsys.readouterr().out == "[-] Error creating hotspot: No wireless interfaces found\n"
    assert w.networks == [{"ssid": "Home", "signal": 50, "encrypted": True}]


def test_hotspot_error_never_shows_the_password(stubs, on_platform, pauses, capsys, monkeypatch):
    on_platform("Linux")
    monkeypatch.setenv("QUORVI_HOTSPOT_PASSWORD", "TopSecret99")
    stubs.answer("which", "iwconfig", rc=0)
    stubs.answer("iwconfig", stdout="wlan0     IEEE 802.11\n")
    stubs.answer("nmcli", "device", "wifi", "hotspot", rc=10)
    w = Wayline()
    w.create_hotspot()
    out = capsys.readouterr().out
    assert out.startswith("[-] Error creating hotspot: Command ")
    assert "TopSecret99" not in out
    assert "returned non-zero exit status 10" in out


FLOW = """
import time
from quorvi_vidara.db import DB
from quorvi_vidara.wayline import Wayline
DB().init_db()
print("result", Wayline().auto_connect_wifi(), flush=True)
while True:
    time.sleep(1)
"""

DOUBLE = """
import time
from quorvi_vidara.db import DB
from quorvi_vidara.wayline import Wayline
DB().init_db()
w = Wayline()
w.networks = []
w.start_captive_portal()
while True:
    time.sleep(1)
"""

FORM = {"Content-Type": "application/x-www-form-urlencoded"}


def _stored(home):
    path = os.path.join(str(home), ".local", "share", "Quorvi", "data.db")
    with closing(sqlite3.connect(path)) as conn, conn:
        return dict(conn.execute("SELECT key, value FROM config").fetchall())


def _wait_exit(proc, timeout=20):
    proc.wait(timeout=timeout)
    return time.monotonic()


@pytest.mark.netns
def test_whole_flow_from_empty_store_to_exit(netns, stubs, portal_process, tmp_path):
    """Nothing stored: scan, hotspot, portal; a user posts credentials; they
    are stored and the process ends with status 0 about 5 s later, after
    taking down the hotspot it opened."""
    ns = netns("f")
    ns.add_veth("wlan0", "hsp", "192.168.1.1/24")
    home = tmp_path / "home"
    home.mkdir()
    stubs.answer("nmcli", "-t", stdout="Home Net:80:WPA2\nCafe:30:\n")
    stubs.answer("which", "iwconfig", rc=0)
    stubs.answer("iwconfig", stdout="wlan0     IEEE 802.11  ESSID:off/any\n")
    p = portal_process(ns, home, FLOW, path=stubs.path)
    wait_for_port(ns, "192.168.1.1", 80, p.proc)
    wait_for_port(ns, "192.168.1.1", 443, p.proc)
    status, _, page = http_request(ns, "192.168.1.1", 80, "GET", "/")
    assert status == 200 and b'value="Home Net"' in page and b'value="Cafe"' in page

    body = urllib.parse.urlencode({"ssid": "Home Net", "password": "hunter2 pw"})
    status, _, page = http_request(ns, "192.168.1.1", 443, "POST", "/configure", body, FORM)
    posted = time.monotonic()
    assert status == 200 and b"Settings saved" in page
    assert _stored(home) == {"wifi_ssid": "Home Net", "wifi_password": "hunter2 pw"}
    assert p.proc.poll() is None
    ended = _wait_exit(p.proc)
    assert p.proc.returncode == 0
    assert 4.5 <= ended - posted < 10
    out, _ = p.output()
    assert out.splitlines() == ["Creds:  ", "result False"]
    calls = stubs.calls()
    assert calls[0][:2] == ["nmcli", "-t"]
    assert [
        "nmcli",
        "device",
        "wifi",
        "hotspot",
        "ifname",
        "wlan0",
        "con-name",
        "Quorvi Vidara",
        "ssid",
        "Quorvi Vidara",
        "password",
        "40962751",
    ] in calls
    assert calls[-1] == ["nmcli", "connection", "down", "Quorvi Vidara"]


@pytest.mark.netns
def test_second_post_wins_and_the_first_decides_the_exit(netns, stubs, portal_process, tmp_path):
    ns = netns("f")
    ns.add_veth("wlan0", "hsp", "192.168.1.1/24")
    home = tmp_path / "home"
    home.mkdir()
    p = portal_process(ns, home, DOUBLE, path=stubs.path)
    wait_for_port(ns, "192.168.1.1", 80, p.proc)
    first = urllib.parse.urlencode({"ssid": "First", "password": "one"})
    assert http_request(ns, "192.168.1.1", 80, "POST", "/configure", first, FORM)[0] == 200
    posted = time.monotonic()
    time.sleep(2)
    second = urllib.parse.urlencode({"ssid": "custom", "custom_ssid": "Second", "password": "two"})
    assert http_request(ns, "192.168.1.1", 80, "POST", "/configure", second, FORM)[0] == 200
    posted_again = time.monotonic()
    ended = _wait_exit(p.proc)
    assert p.proc.returncode == 0
    # About 5 s after the first post, so well before the second one's 5 s.
    assert ended - posted >= 4.5
    assert ended - posted_again < 4.5
    assert _stored(home) == {"wifi_ssid": "Second", "wifi_password": "two"}


def test_module_does_not_load_without_the_store_class(home):
    out = import_without("quorvi_vidara.wayline", "quorvi_vidara.db", "DB", first="quorvi_vidara.db", home=home)
    assert out == ["ImportError True"]
