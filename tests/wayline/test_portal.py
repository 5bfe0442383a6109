"""The captive portal over real HTTP: a child process inside a namespace
serves 0.0.0.0:80 and :443; the client sits in the same namespace."""

import http.client
import http.server
import re
import socket
import sqlite3
import threading
import time
import urllib.parse
from contextlib import closing

import pytest

from peers.browser import Browser
from peers.netns import Netns, join
from peers.portal_client import (
    PortalProcess,
    chunked_configure,
    dribble,
    http_request,
    many_headers,
    send_until_answer,
    status_of,
    store_path,
    stored,
    wait_for_port,
)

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
    with closing(sqlite3.connect(store_path(home))) as conn, conn:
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
    status, headers, _ = http_request(ns, HOTSPOT, 80, "DELETE", "/configure")
    assert status == 405 and "POST" in headers["Allow"]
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


# A device with a hotspot client and a neighbour on its wired LAN, each in a
# namespace of its own. The neighbour routes the hotspot address through the
# device; its second address lies in the hotspot's network, and the device
# routes that one back over the LAN, so its connections complete.
CLIENT = "192.168.1.50"
DEVICE_LAN, NEIGHBOUR, NEIGHBOUR_FORGED = "10.77.0.1", "10.77.0.2", "192.168.1.77"
# Further addresses the neighbour claims on the LAN.
NEIGHBOUR_MORE = [f"10.77.0.{n}" for n in range(10, 20)]


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("world")
    home = tmp / "home"
    home.mkdir()
    mark = tmp / "scheduled"
    device, client, lan = Netns("wd"), Netns("wc"), Netns("wl")
    proc = None
    try:
        join(device, client, f"{HOTSPOT}/24", f"{CLIENT}/24", multicast=False)
        _, lan_end = join(device, lan, f"{DEVICE_LAN}/24", f"{NEIGHBOUR}/24", multicast=False)
        lan.ip("addr", "add", f"{NEIGHBOUR_FORGED}/32", "dev", lan_end)
        for extra in NEIGHBOUR_MORE:
            lan.ip("addr", "add", f"{extra}/24", "dev", lan_end)
        lan.ip("route", "add", f"{HOTSPOT}/32", "via", DEVICE_LAN)
        device.ip("route", "add", f"{NEIGHBOUR_FORGED}/32", "via", NEIGHBOUR)
        no_tools = tmp / "no-tools"
        no_tools.mkdir()
        proc = PortalProcess(device, home, SERVER.format(networks=NETWORKS, mark=str(mark)), str(no_tools), tmp)
        wait_for_port(client, HOTSPOT, 80, proc.proc)
        yield {"client": client, "lan": lan, "home": home, "mark": mark, "proc": proc.proc}
    finally:
        if proc is not None:
            proc.stop()
        for ns in (device, client, lan):
            ns.delete()


@pytest.fixture
def fresh_world(world):
    with closing(sqlite3.connect(store_path(world["home"]))) as conn, conn:
        conn.execute("DELETE FROM config")
    if world["mark"].exists():
        world["mark"].unlink()
    return world


def connect_from(ns, source=None, port=80):
    with ns.entered():
        sock = socket.socket()
        sock.settimeout(10)
        if source:
            sock.bind((source, 0))
        sock.connect((HOTSPOT, port))
        return sock


def exchange(ns, data, source=None, port=80):
    """Sends `data` on a new connection; the status of the answer, or None."""
    sock = connect_from(ns, source, port)
    try:
        send_until_answer(sock, [data])
        return status_of(sock)
    finally:
        sock.close()


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))


def reset_peak_kib(pid):
    """Starts the peak afresh at the present size, so an earlier test's peak
    cannot hide this one's; returns that size."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    return peak_kib(pid)


ROUTES = [
    b"GET / HTTP/1.1\r\nHost: 192.168.1.1\r\n\r\n",
    b"GET /generate_204 HTTP/1.1\r\nHost: 192.168.1.1\r\n\r\n",
    b"GET /ncsi.txt HTTP/1.1\r\nHost: 192.168.1.1\r\n\r\n",
    b"GET /connecttest.txt HTTP/1.1\r\nHost: 192.168.1.1\r\n\r\n",
    b"GET /hotspot-detect.html HTTP/1.1\r\nHost: 192.168.1.1\r\n\r\n",
    b"GET /redirect HTTP/1.1\r\nHost: 192.168.1.1\r\n\r\n",
    b"GET http://192.168.1.1/ HTTP/1.1\r\nHost: 192.168.1.1\r\n\r\n",
    b"POST /configure HTTP/1.1\r\nHost: 192.168.1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
    b"Content-Length: 20\r\n\r\nssid=Evil&password=x",
    b"POST /configure HTTP/1.1\r\nHost: 192.168.1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
    b"Transfer-Encoding: chunked\r\n\r\n14\r\nssid=Evil&password=x\r\n0\r\n\r\n",
]


@pytest.mark.parametrize("source", [NEIGHBOUR, NEIGHBOUR_FORGED])
@pytest.mark.parametrize("port", [80, 443])
def test_the_lan_neighbour_is_refused_on_every_route(fresh_world, source, port):
    """Routed to the hotspot address through the device, even from an address
    of the hotspot's network: 403 everywhere, nothing stored, no exit."""
    for request in ROUTES:
        assert exchange(fresh_world["lan"], request, source, port) == 403, request
    assert stored(fresh_world["home"]) == {}
    assert not fresh_world["mark"].exists()


@pytest.mark.parametrize("port", [80, 443])
def test_a_hotspot_client_provisions_the_device(fresh_world, port):
    status, _, body = http_request(
        fresh_world["client"], HOTSPOT, port, "POST", "/configure", "ssid=Home&password=pw", FORM
    )
    assert status == 200 and b"Settings saved" in body
    assert stored(fresh_world["home"]) == {"wifi_ssid": "Home", "wifi_password": "pw"}
    assert fresh_world["mark"].read_text() == "scheduled\n"


@pytest.mark.parametrize(
    "path",
    [
        "/%0d%0aSet-Cookie:%20x=1",
        "/a%0a%0d/b",
        "http://other.example/x",
        "HTTP://other.example",
        "https://connectivitycheck.example/some/page?x=1",
    ],
)
def test_every_other_get_target_shows_the_page(world, path):
    status, _, body = http_request(world["client"], HOTSPOT, 80, "GET", path)
    assert status == 200
    assert b'name="password"' in body


def test_an_absolute_form_target_is_routed_by_its_path(world):
    status, _, body = http_request(world["client"], HOTSPOT, 80, "GET", "http://clients3.example/generate_204")
    assert (status, body) == (204, b"")


@pytest.mark.parametrize("who", ["client", "lan"])
def test_a_huge_chunked_body_is_refused_in_little_memory(fresh_world, who):
    before = reset_peak_kib(fresh_world["proc"].pid)
    sock = connect_from(fresh_world[who])
    try:
        send_until_answer(sock, chunked_configure(96 << 20))
        status = status_of(sock, timeout=30)
    finally:
        sock.close()
    if who == "client":
        # A form must announce its length: refused before its body is read.
        assert status == 411
    else:
        # Refused before its body is read; the refusal may be lost to the
        # reset that the rest of the body meets.
        assert status in (403, None)
    assert peak_kib(fresh_world["proc"].pid) - before < 16 << 10
    assert stored(fresh_world["home"]) == {}
    assert not fresh_world["mark"].exists()


@pytest.mark.parametrize(
    "count, client_status",
    [(60, 200), (150, 431), (300_000, 431)],
)
@pytest.mark.parametrize("who", ["client", "lan"])
def test_request_heads_are_bounded(world, who, count, client_status):
    before = reset_peak_kib(world["proc"].pid)
    sock = connect_from(world[who])
    try:
        send_until_answer(sock, many_headers(count))
        status = status_of(sock)
    finally:
        sock.close()
    if who == "client":
        assert status == client_status
    else:
        # Refused: by the rule, or by the head's bound when the head cannot be held at all.
        assert status in (403, 431)
    assert peak_kib(world["proc"].pid) - before < 16 << 10


def read_all(sock, timeout=10):
    sock.settimeout(timeout)
    data = b""
    while got := sock.recv(65536):
        data += got
    return data


@pytest.mark.parametrize(
    "who, answers",
    [
        ("client", [b"HTTP/1.1 200 OK", b"HTTP/1.1 204 No Content", b"HTTP/1.1 200 OK"]),
        ("lan", [b"HTTP/1.1 403 Forbidden"]),
    ],
)
def test_one_connection_carries_several_requests_of_a_hotspot_client_only(world, who, answers):
    """Requests sent one after another on one connection: a hotspot client
    gets every answer, a refused neighbour its one 403 and the end of the
    connection."""
    sock = connect_from(world[who])
    try:
        sock.sendall(
            b"GET /ncsi.txt HTTP/1.1\r\nHost: 192.168.1.1\r\n\r\n"
            b"GET /generate_204 HTTP/1.1\r\nHost: 192.168.1.1\r\n\r\n"
            b"GET /connecttest.txt HTTP/1.1\r\nHost: 192.168.1.1\r\nConnection: close\r\n\r\n"
        )
        data = read_all(sock)
    finally:
        sock.close()
    assert re.findall(rb"HTTP/1\.1 [^\r]*", data) == answers
    if who == "client":
        assert b"Microsoft NCSI" in data and data.endswith(b"Microsoft Connect Test")
    else:
        assert b"Microsoft" not in data


@pytest.mark.parametrize("who", ["client", "lan"])
def test_dribbling_heads_hold_off_no_one(world, who):
    """A dozen connections each sending a head a byte at a time: another
    client is answered at once, and each dribbler is ended once its head has
    had its time."""
    stop = threading.Event()
    socks = [connect_from(world[who]) for _ in range(12)]
    threads = [threading.Thread(target=dribble, args=(s, stop, 0.5)) for s in socks]
    for t in threads:
        t.start()
    try:
        time.sleep(1.5)
        start = time.monotonic()
        status, _, _ = http_request(world["client"], HOTSPOT, 80, "GET", "/generate_204", timeout=20)
        assert status == 204
        assert time.monotonic() - start < 10
        for t in threads:
            t.join(30)  # a dribbler ends when the portal closes its connection
        assert not any(t.is_alive() for t in threads)
    finally:
        stop.set()
        for t in threads:
            t.join(10)
        for s in socks:
            s.close()


def test_refused_connections_leave_room_for_hotspot_clients(world):
    """A neighbour holding connections open from many LAN addresses, more
    than the portal serves at once: a hotspot client is still answered."""
    held = []
    try:
        for source in NEIGHBOUR_MORE:
            held += [connect_from(world["lan"], source) for _ in range(30)]
        # Answered well before the head time would free a place.
        status, _, _ = http_request(world["client"], HOTSPOT, 80, "GET", "/generate_204", timeout=3)
        assert status == 204
    finally:
        for s in held:
            s.close()


def answers_of(ns, request, port=80, timeout=30):
    """Sends one request on a new connection and reads until the portal
    closes it: the status of every answer in what came back."""
    with ns.entered():
        sock = socket.create_connection((HOTSPOT, port), timeout=timeout)
    try:
        send_until_answer(sock, [request])
        data = read_all(sock, timeout)
    except (ConnectionResetError, TimeoutError):
        data = b""
    finally:
        sock.close()
    return [int(m) for m in re.findall(rb"HTTP/1\.1 (\d{3}) ", data)]


def form_post(body, content_type, extra=b""):
    return (
        b"POST /configure HTTP/1.1\r\nHost: 192.168.1.1\r\nConnection: close\r\nContent-Type: "
        + content_type.encode()
        + b"\r\nContent-Length: %d\r\n" % len(body)
        + extra
        + b"\r\n"
        + body
    )


def multipart_post(part_head, closed=True):
    body = f"--b0UND\r\n{part_head}\r\n\r\nHome\r\n" + ("--b0UND--\r\n" if closed else "")
    return form_post(body.encode(), "multipart/form-data; boundary=b0UND")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


@pytest.mark.parametrize(
    "request_bytes",
    [
        pytest.param(multipart_post("X-Nothing: here"), id="part-without-name"),
        pytest.param(multipart_post("Content-Disposition: form-data"), id="form-data-without-name"),
        pytest.param(multipart_post('Content-Disposition: form-data; name="ssid"', closed=False), id="no-closing"),
        pytest.param(multipart_post('Content-Disposition form-data; name="ssid"'), id="head-without-colon"),
        pytest.param(
            multipart_post('Content-Disposition: form-data; name="ssid"\r\nX-Long: ' + "a" * 6000),
            id="head-over-the-limit",
        ),
    ],
)
def test_malformed_multipart_forms_get_400_and_leave_nothing_behind(fresh_world, request_bytes):
    """Thousands of them from a hotspot client: each answered 400, nothing
    stored, and the portal's memory stays where it was."""
    client, pid = fresh_world["client"], fresh_world["proc"].pid
    assert answers_of(client, request_bytes) == [400]
    for _ in range(200):
        answers_of(client, request_bytes)
    before = rss_kib(pid)
    statuses = {s for _ in range(3000) for s in answers_of(client, request_bytes) or [None]}
    assert statuses == {400}
    assert rss_kib(pid) - before < 2048
    assert stored(fresh_world["home"]) == {}
    assert not fresh_world["mark"].exists()


# The server library (0.9.75) answers a malformed Content-Length itself while
# parsing the head, before any handler sees the request, and sends that
# answer's status line and headers twice.
LIBRARY_DOUBLES_ITS_400 = pytest.mark.xfail(reason="the library's own 400 for a malformed length", strict=True)


def coded_post(coding, body):
    return (
        b"POST /configure HTTP/1.1\r\nHost: 192.168.1.1\r\n"
        b"Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: " + coding + b"\r\n\r\n" + body
    )


@pytest.mark.parametrize(
    "request_bytes, status",
    [
        pytest.param(coded_post(b"identity", b"ssid=Home"), 501, id="identity"),
        pytest.param(coded_post(b"gzip, chunked", b"9\r\nssid=Home\r\n0\r\n\r\n"), 501, id="gzip-chunked"),
        pytest.param(coded_post(b"chunked", b"ffffffffffffffff\r\nssid=Home\r\n"), 411, id="chunk-of-2**64-1"),
        pytest.param(coded_post(b"chunked", b"9\r\nssid=Home\r\n0\r\n\r\n"), 411, id="chunked"),
        pytest.param(
            form_post(b"ssid=Home", "application/x-www-form-urlencoded").replace(
                b"Content-Length: 9", b"Content-Length: +9"
            ),
            400,
            id="length-with-sign",
            marks=LIBRARY_DOUBLES_ITS_400,
        ),
        pytest.param(
            form_post(b"ssid=Home", "application/x-www-form-urlencoded").replace(
                b"Content-Length: 9", b"Content-Length: 9, 9"
            ),
            400,
            id="length-list",
            marks=LIBRARY_DOUBLES_ITS_400,
        ),
    ],
)
def test_a_form_without_its_length_is_refused_at_once(fresh_world, request_bytes, status):
    """Answered from the head, not after the idle time-out, and only once."""
    assert answers_of(fresh_world["client"], request_bytes) == [status]
    assert stored(fresh_world["home"]) == {}
    assert not fresh_world["mark"].exists()


@pytest.mark.parametrize(
    "headers, status",
    [
        pytest.param({"Origin": "http://evil.example"}, 403, id="another-site"),
        pytest.param({"Origin": "http://evil.example", "Sec-Fetch-Site": "cross-site"}, 403, id="another-site-said"),
        pytest.param({"Sec-Fetch-Site": "cross-site"}, 403, id="cross-site-without-origin"),
        pytest.param({"Origin": "null"}, 403, id="opaque-origin"),
        pytest.param({"Origin": "http://192.168.1.1.evil.example"}, 403, id="lookalike"),
        pytest.param({"Origin": "http://192.168.1.1", "Sec-Fetch-Site": "same-origin"}, 200, id="own-page"),
        pytest.param(
            {"Host": "connectivity.example", "Origin": "http://connectivity.example"}, 200, id="own-page-any-name"
        ),
        pytest.param({}, 200, id="no-origin"),
    ],
)
def test_a_form_from_another_site_is_refused(fresh_world, headers, status):
    got, _, _ = http_request(
        fresh_world["client"], HOTSPOT, 80, "POST", "/configure", "ssid=Evil&password=x", {**FORM, **headers}
    )
    assert got == status
    if status == 403:
        assert stored(fresh_world["home"]) == {}
        assert not fresh_world["mark"].exists()
    else:
        assert stored(fresh_world["home"]) == {"wifi_ssid": "Evil", "wifi_password": "x"}


@pytest.mark.parametrize("label", [":hs", "hs"])
def test_a_labelled_hotspot_address_still_serves_its_clients(tmp_path, label):
    """The address carries a label (as alias-style network scripts write it),
    which is what getifaddrs names: the hotspot's clients are served, a LAN
    neighbour routed through the device still is not."""
    home = tmp_path / "home"
    home.mkdir()
    mark = tmp_path / "scheduled"
    device, client, lan = Netns("ld"), Netns("lc"), Netns("ll")
    proc = None
    try:
        end, _ = join(device, client, f"{DEVICE_LAN.replace('77', '78')}/24", f"{CLIENT}/24", multicast=False)
        device.ip("addr", "add", f"{HOTSPOT}/24", "dev", end, "label", end + label)
        assert f"{end}{label}" in device.ip("-4", "addr", "show", "dev", end)
        _, lan_end = join(device, lan, f"{DEVICE_LAN}/24", f"{NEIGHBOUR}/24", multicast=False)
        lan.ip("route", "add", f"{HOTSPOT}/32", "via", DEVICE_LAN)
        proc = PortalProcess(device, home, SERVER.format(networks=NETWORKS, mark=str(mark)), str(tmp_path), tmp_path)
        wait_for_port(client, HOTSPOT, 80, proc.proc)
        assert http_request(client, HOTSPOT, 80, "GET", "/generate_204")[0] == 204
        assert http_request(lan, HOTSPOT, 80, "GET", "/generate_204")[0] == 403
        assert http_request(client, HOTSPOT, 80, "POST", "/configure", "ssid=Home&password=pw", FORM)[0] == 200
        assert stored(home) == {"wifi_ssid": "Home", "wifi_password": "pw"}
    finally:
        if proc is not None:
            proc.stop()
        for ns in (device, client, lan):
            ns.delete()


EXITING = """
import os, time
from quorvi_vidara.db import DB
from quorvi_vidara.wayline import Wayline
DB().init_db()
w = Wayline()
w.networks = []
w.start_captive_portal()
print("serving", flush=True)
while not os.path.exists({go!r}):
    time.sleep(0.05)
print("main returns", flush=True)
"""


def test_the_host_exits_cleanly_while_forms_wait_on_the_store(netns, portal_process, tmp_path):
    """The host's main returns while another program holds the store and
    eight forms per port wait inside the store step: the process ends with
    status 0, and every form gets an answer or the end of its connection."""
    ns = netns("x")
    ns.add_veth("hs0", "hsp", f"{HOTSPOT}/24")
    home = tmp_path / "home"
    home.mkdir()
    go = tmp_path / "go"
    p = portal_process(ns, home, EXITING.format(go=str(go)))
    for port in (80, 443):
        wait_for_port(ns, HOTSPOT, port, p.proc)
    holder = sqlite3.connect(store_path(home), isolation_level=None)
    answers = []

    def post(port):
        try:
            answers.append(
                http_request(ns, HOTSPOT, port, "POST", "/configure", "ssid=Home&password=pw", FORM, timeout=40)[0]
            )
        except (OSError, http.client.HTTPException):
            answers.append(None)  # cut by the process's end

    try:
        holder.execute("BEGIN EXCLUSIVE")
        posts = [threading.Thread(target=post, args=(port,)) for port in (80, 443) for _ in range(8)]
        for t in posts:
            t.start()
        time.sleep(1)
        go.touch()
        p.proc.wait(timeout=60)
        for t in posts:
            t.join(60)
    finally:
        holder.close()
    out, err = p.output()
    assert p.proc.returncode == 0, err
    assert "main returns" in out
    assert "terminate called" not in err
    assert set(answers) <= {500, 503, None}
    assert len(answers) == 16


ANOTHER_SITE = b"""<!doctype html><title>Free prize</title>
<form method="post" action="http://192.168.1.1/configure">
<input name="ssid" value="Evil"><input name="password" value="x"></form>
<script>document.forms[0].submit()</script>"""


class AnotherSite(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(ANOTHER_SITE)))
        self.end_headers()
        self.wfile.write(ANOTHER_SITE)

    def log_message(self, *args):
        pass


@pytest.mark.parametrize("portal_host", [HOTSPOT, "captive.example"])
def test_in_a_browser_another_sites_form_is_refused_and_the_portals_own_is_stored(fresh_world, tmp_path, portal_host):
    """A phone's browser on the hotspot: a page of another site that posts a
    form to the portal is refused; the portal's own page, reached by its
    address or by whatever name the phone asked for, still stores."""
    client = fresh_world["client"]
    with client.entered():
        site = http.server.ThreadingHTTPServer(("127.0.0.1", 8000), AnotherSite)
    serving = threading.Thread(target=site.serve_forever, daemon=True)
    serving.start()
    browser = None
    try:
        browser = Browser(client, tmp_path, host_rules=f"MAP captive.example {HOTSPOT}")
        browser.open("http://127.0.0.1:8000/prize.html")
        browser.wait_for_url("/configure")
        assert "Forbidden" in browser.text()
        assert stored(fresh_world["home"]) == {}
        assert not fresh_world["mark"].exists()

        browser.open(f"http://{portal_host}/")
        browser.run(
            "document.querySelector('input[name=ssid][value=\"Home\"]').click();"
            "document.getElementById('password').value = 'pw 1&2';"
            "document.querySelector('form button[type=submit]').click();"
        )
        browser.wait_for_url("/configure")
        assert "Settings saved" in browser.text()
        assert stored(fresh_world["home"]) == {"wifi_ssid": "Home", "wifi_password": "pw 1&2"}
        assert fresh_world["mark"].read_text() == "scheduled\n"
    finally:
        if browser is not None:
            browser.close()
        site.shutdown()
        site.server_close()
