"""The captive portal over real HTTP: a child process inside a namespace
serves 0.0.0.0:80 and :443; the client sits in the same namespace."""

import os
import socket
import sqlite3
import time
import urllib.parse

import pytest

from peers.netns import Netns
from peers.portal_client import PortalProcess, http_request, wait_for_port

pytestmark = pytest.mark.netns

HOTSPOT = "192.168.1.1"
OTHER = "10.77.0.1"

NETWORKS = [
    {"ssid": "Home", "signal": 72, "encrypted": True},
    {"ssid": "<script>alert('x')</script>", "signal": 40, "encrypted": False},
    {"signal": -61, "ssid": "Cafe & Bar", "encrypted": False},
    {"ssid": "", "signal": 10, "encrypted": True},
]

SERVER = """
import time
from quorvi_vidara.db import DB
from quorvi_vidara.wayline import Wayline
DB().init_db()
w = Wayline()
w.networks = {networks!r}
def scheduled():
    with open({mark!r}, "a") as f:
        f.write("scheduled\\n")
w._schedule_reboot = scheduled
w.start_captive_portal()
while True:
    time.sleep(1)
"""


def store_path(home):
    return os.path.join(home, ".local", "share", "Quorvi", "data.db")


def stored(home):
    with sqlite3.connect(store_path(home)) as conn:
        return dict(conn.execute("SELECT key, value FROM config").fetchall())


def hotspot_namespace(tag):
    ns = Netns(tag)
    ns.add_veth("hs0", "hsp", f"{HOTSPOT}/24")
    ns.add_veth("lan0", "lanp", f"{OTHER}/24")
    return ns


@pytest.fixture(scope="module")
def portal(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("portal")
    home = tmp / "home"
    home.mkdir()
    mark = tmp / "scheduled"
    ns = hotspot_namespace("p")
    no_tools = tmp / "no-tools"
    no_tools.mkdir()
    proc = PortalProcess(ns, home, SERVER.format(networks=NETWORKS, mark=str(mark)), str(no_tools), tmp)
    try:
        for port in (80, 443):
            wait_for_port(ns, HOTSPOT, port, proc.proc)
        yield ns, home, mark
    finally:
        proc.stop()
        ns.delete()


@pytest.fixture
def clean_store(portal):
    ns, home, mark = portal
    with sqlite3.connect(store_path(home)) as conn:
        conn.execute("DELETE FROM config")
    if mark.exists():
        mark.unlink()
    return portal


def get(ns, path, port=80, host=HOTSPOT):
    return http_request(ns, host, port, "GET", path)


@pytest.mark.parametrize("port", [80, 443])
@pytest.mark.parametrize("path", ["/", "/anything", "/a/b/c?x=1", "/hotspot-detect.html"])
def test_pages_list_the_networks(portal, port, path):
    ns, _, _ = portal
    status, headers, body = get(ns, path, port)
    assert status == 200
    assert headers["Content-Type"].startswith("text/html")
    page = body.decode()
    assert 'value="Home"' in page
    assert 'value="Cafe &amp; Bar"' in page
    assert 'value="custom"' in page
    assert 'name="custom_ssid"' in page and 'name="password"' in page
    # Network names are data, never markup.
    assert "<script>alert" not in page
    assert "&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt;" in page


@pytest.mark.parametrize(
    "path, status, body",
    [
        ("/generate_204", 204, b""),
        ("/ncsi.txt", 200, b"Microsoft NCSI"),
        ("/connecttest.txt", 200, b"Microsoft Connect Test"),
    ],
)
@pytest.mark.parametrize("port", [80, 443])
def test_connectivity_checks(portal, path, status, body, port):
    ns, _, _ = portal
    got_status, _, got_body = get(ns, path, port)
    assert (got_status, got_body) == (status, body)


def test_redirect(portal):
    ns, _, _ = portal
    status, headers, _ = get(ns, "/redirect")
    assert status == 302
    assert headers["Location"] == "/"


@pytest.mark.parametrize("host, status", [(HOTSPOT, 200), ("127.0.0.1", 200), (OTHER, 403)])
@pytest.mark.parametrize("path", ["/", "/generate_204"])
def test_only_the_hotspot_address_and_loopback_are_served(portal, host, status, path):
    ns, _, _ = portal
    got, _, body = get(ns, path, host=host)
    assert got == (204 if status == 200 and path == "/generate_204" else status)
    if status == 403:
        assert b"Home" not in body


def test_forged_post_from_another_network_stores_nothing(clean_store):
    ns, home, mark = clean_store
    status, _, _ = http_request(
        ns,
        OTHER,
        80,
        "POST",
        "/configure",
        "ssid=Evil&password=x",
        {"Content-Type": "application/x-www-form-urlencoded"},
    )
    assert status == 403
    assert stored(home) == {}
    assert not mark.exists()


FORM = {"Content-Type": "application/x-www-form-urlencoded"}


@pytest.mark.parametrize(
    "fields, expected",
    [
        pytest.param(
            {"ssid": "Home", "password": "pw 1&2"}, {"wifi_ssid": "Home", "wifi_password": "pw 1&2"}, id="listed"
        ),
        pytest.param(
            {"ssid": "custom", "custom_ssid": "Typed Net", "password": "p"},
            {"wifi_ssid": "Typed Net", "wifi_password": "p"},
            id="custom",
        ),
        pytest.param(
            {"ssid": "Custom", "custom_ssid": "x"}, {"wifi_ssid": "Custom", "wifi_password": ""}, id="case-sensitive"
        ),
        pytest.param(
            {"ssid": "Home", "custom_ssid": "Other", "password": ""},
            {"wifi_ssid": "Home", "wifi_password": ""},
            id="custom-ignored",
        ),
        pytest.param(
            {"ssid": "  Home  ", "password": " pw "},
            {"wifi_ssid": "  Home  ", "wifi_password": " pw "},
            id="blanks-kept",
        ),
        pytest.param(
            {"ssid": "Café ☕", "password": "pässwörd"},
            {"wifi_ssid": "Café ☕", "wifi_password": "pässwörd"},
            id="unicode",
        ),
    ],
)
def test_configure_stores_and_schedules(clean_store, fields, expected):
    ns, home, mark = clean_store
    status, _, body = http_request(ns, HOTSPOT, 80, "POST", "/configure", urllib.parse.urlencode(fields), FORM)
    assert status == 200
    assert b"Settings saved" in body
    assert stored(home) == expected
    assert mark.read_text() == "scheduled\n"


@pytest.mark.parametrize(
    "path, body, headers",
    [
        pytest.param("/configure", "", FORM, id="no-fields"),
        pytest.param("/configure", "ssid=custom&password=x", FORM, id="custom-without-name"),
        pytest.param("/configure?ssid=Home&password=x", "", FORM, id="query-string-only"),
        pytest.param("/configure", "ssid=Home", {"Content-Type": "text/plain"}, id="not-a-form"),
    ],
)
def test_configure_without_a_name_shows_the_form_again(clean_store, path, body, headers):
    ns, home, mark = clean_store
    status, _, page = http_request(ns, HOTSPOT, 80, "POST", path, body, headers)
    assert status == 400
    assert b'name="password"' in page and b'role="alert"' in page
    assert stored(home) == {}
    assert not mark.exists()


def test_configure_reads_multipart_forms(clean_store):
    ns, home, _ = clean_store
    boundary = "----qv1"
    parts = "".join(
        f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'
        for k, v in (("ssid", "Home"), ("password", "pw"))
    )
    body = parts + f"--{boundary}--\r\n"
    status, _, _ = http_request(
        ns, HOTSPOT, 80, "POST", "/configure", body, {"Content-Type": f"multipart/form-data; boundary={boundary}"}
    )
    assert status == 200
    assert stored(home) == {"wifi_ssid": "Home", "wifi_password": "pw"}


def test_other_methods_store_nothing(clean_store):
    ns, home, mark = clean_store
    assert get(ns, "/configure?ssid=Home&password=x")[0] == 200  # the catch-all page, nothing stored
    assert http_request(ns, HOTSPOT, 80, "PUT", "/configure", "ssid=Home", FORM)[0] >= 400
    assert http_request(ns, HOTSPOT, 80, "POST", "/", "ssid=Home", FORM)[0] >= 400
    assert stored(home) == {}
    assert not mark.exists()


def test_oversized_form_is_refused(clean_store):
    ns, home, _ = clean_store
    status, _, _ = http_request(ns, HOTSPOT, 80, "POST", "/configure", "ssid=Home&password=" + "x" * 200_000, FORM)
    assert status == 413
    assert stored(home) == {}


BROKEN = """
import time
from quorvi_vidara.wayline import Wayline
w = Wayline()
w.start_captive_portal()
print("started", flush=True)
while True:
    time.sleep(1)
"""


def test_failures_answer_without_error_text(netns, portal_process, tmp_path):
    """No `networks`, no `config` table and port 80 taken: 443 still serves,
    errors become a plain 500 page, and the process keeps running."""
    ns = netns("b")
    ns.add_veth("hs0", "hsp", f"{HOTSPOT}/24")
    home = tmp_path / "home"
    home.mkdir()
    with ns.entered():
        taken = socket.socket()
        taken.bind(("0.0.0.0", 80))
        taken.listen()
    try:
        p = portal_process(ns, home, BROKEN)
        wait_for_port(ns, HOTSPOT, 443, p.proc)
        status, _, body = get(ns, "/", 443)
        assert status == 500
        assert b"AttributeError" not in body and b"networks" not in body
        assert get(ns, "/generate_204", 443)[0] == 204
        assert get(ns, "/ncsi.txt", 443)[1:][1] == b"Microsoft NCSI"
        assert get(ns, "/redirect", 443)[0] == 302
        status, _, body = http_request(ns, HOTSPOT, 443, "POST", "/configure", "ssid=Home&password=pw", FORM)
        assert status == 500
        assert b"config" not in body and b"sqlite" not in body.lower()
        time.sleep(0.5)
        assert p.proc.poll() is None
        out, err = p.output()
        assert "started" in out
        assert "Address already in use" in err
        assert "Exception on /configure [POST]" in err
    finally:
        taken.close()
