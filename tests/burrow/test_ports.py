"""Remote ports on the tunnel server and stream address rewriting."""

import random
import socket
import sqlite3
import time

import pytest

import quorvi_vidara.burrow as burrow_module

DEFAULTS = ("127.0.0.1", 80)


# ---- parse_address ---------------------------------------------------------


@pytest.mark.parametrize(
    "url, expected, complains",
    [
        ("rtsp://192.168.1.10:554/stream1", ("192.168.1.10", 554), False),
        ("rtsp://192.168.1.10/stream1", ("192.168.1.10", 80), False),
        ("192.168.1.10:554", ("192.168.1.10", 554), False),
        ("192.168.1.10", ("192.168.1.10", 80), False),
        ("rtsp://192.168.1.10:554?channel=1", ("192.168.1.10", 554), False),
        ("rtsp://:554/live", ("", 554), False),
        ("rtsp:///live", DEFAULTS, False),
        ("", DEFAULTS, False),
        ("rtsp://[::1]:554/live", DEFAULTS, True),
        ("rtsp://192.168.1.10:abc/live", DEFAULTS, True),
        ("rtsp://192.168.1.10:/live", DEFAULTS, True),
        # white space
        ("   ", DEFAULTS, False),
        ("  cam.local  /x", ("cam.local", 80), False),
        (" 192.168.1.10 : 554 ", ("192.168.1.10", 554), False),
        ("  :554", ("", 554), False),
        # user information, a sign
        ("rtsp://user:pass@192.168.1.10:554/live", ("192.168.1.10", 554), False),
        ("rtsp://user:p@ss@192.168.1.10:554/live", ("192.168.1.10", 554), False),
        ("192.168.1.10/a@b", ("b", 80), False),
        ("cam:+554", ("cam", 554), False),
        ("rtsp://a://b:1/c", ("a", 80), False),
        # not text
        (None, DEFAULTS, True),
        (554, DEFAULTS, True),
    ],
)
def test_parse_address(burrow, capsys, url, expected, complains):
    result = burrow.parse_address(url)
    assert result == expected and type(result) is tuple and type(result[1]) is int
    out = capsys.readouterr().out
    if complains:
        lines = out.splitlines()
        assert lines[0].startswith("[-] Error parsing address: ")
        assert lines[1] == "Traceback (most recent call last):"
        assert lines[-1].split(":")[0] in ("ValueError", "TypeError")
    else:
        assert out == ""
    burrow.DEBUG = False
    assert burrow.parse_address(url) == expected
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "url, shown, error",
    [
        (
            "rtsp://admin:secret@192.168.1.10:abc/live",
            "192.168.1.10:abc/live",
            "ValueError: invalid literal for int() with base 10: 'abc'",
        ),
        ("rtsp://admin:secret@[::1]:554/live", "[::1]:554/live", "ValueError: too many values to unpack (expected 2)"),
        (None, "None", "TypeError: argument of type 'NoneType' is not iterable"),
        # a password holding "://": the kept piece is user information
        ("rtsp://admin:se://cret@192.168.1.10:554/live", "rtsp://***@192.168.1.10:554/live", "ValueError"),
    ],
)
def test_parse_error_line_shows_the_address_without_user_information(burrow, capsys, url, shown, error):
    burrow.parse_address(url)
    out = capsys.readouterr().out
    assert out.splitlines()[0] == f"[-] Error parsing address: {shown}"
    assert out.splitlines()[-1] == error
    assert "secret" not in out and "se'" not in out


def test_parse_address_gives_back_the_defaults_as_passed(burrow):
    marker = object()
    assert burrow.parse_address("", "10.0.0.1", marker) == ("10.0.0.1", marker)
    assert burrow.parse_address(url="cam", default_port="8554") == ("cam", "8554")
    assert burrow.parse_address("x:1:2", default_ip="h", default_port=None) == ("h", None)
    with pytest.raises(TypeError):
        burrow.parse_address()


# ---- change_address --------------------------------------------------------


@pytest.mark.parametrize(
    "url, expected",
    [
        ("rtsp://192.168.1.10:554/stream1?channel=1", "rtsp://10.0.0.5:30000/stream1?channel=1"),
        ("rtsp://192.168.1.10:554/", "rtsp://10.0.0.5:30000/"),
        ("rtsp://192.168.1.10:554", "rtsp://10.0.0.5:30000"),
        ("192.168.1.10:554/stream1", "10.0.0.5:30000/stream1"),
        ("RTSP://192.168.1.10/live", "RTSP://10.0.0.5:30000/live"),
        ("rtsp://[fe80::1]:554/live", "rtsp://10.0.0.5:30000/live"),
        ("rtsp://192.168.1.10/a?x=1?y=2", "rtsp://10.0.0.5:30000/a?x=1?y=2"),
        ("", ""),
        # a query right after the authority, an address inside the query
        ("rtsp://192.168.1.10:554?channel=1&subtype=0", "rtsp://10.0.0.5:30000?channel=1&subtype=0"),
        ("rtsp://192.168.1.10/a?next=rtsp://b/c", "rtsp://10.0.0.5:30000/a?next=rtsp://b/c"),
        ("cam/a?next=rtsp://b/c", "10.0.0.5:30000/a?next=rtsp://b/c"),
        # user information ends at the last "@", whatever it holds before it
        ("rtsp://user:secret@192.168.1.10:554/live", "rtsp://10.0.0.5:30000/live"),
        ("rtsp://admin:pa/ss@192.168.1.10:554/live", "rtsp://10.0.0.5:30000/live"),
        ("rtsp://admin:pa?ss@192.168.1.10:554?channel=1", "rtsp://10.0.0.5:30000?channel=1"),
        ("rtsp://ad@min:p@ss@192.168.1.10/live", "rtsp://10.0.0.5:30000/live"),
        ("rtsp://admin:x://y@192.168.1.10/live", "rtsp://10.0.0.5:30000/live"),
        ("admin:secret@192.168.1.10:554/live", "10.0.0.5:30000/live"),
        ("//admin:secret@192.168.1.10/live", "//10.0.0.5:30000/live"),
        ("rtsp://cam/a?next=rtsp://u:pw@b/c", "rtsp://10.0.0.5:30000/c"),
        ("rtsp://us\udcff:p\u00e4ss@cam/\u00fc", "rtsp://10.0.0.5:30000/\u00fc"),
        (None, None),
        (5, 5),
        (b"rtsp://h/x", b"rtsp://h/x"),
    ],
)
def test_change_address(burrow, capsys, url, expected):
    assert burrow.change_address(url, "10.0.0.5", 30000) == expected
    assert capsys.readouterr().out == ""


def test_change_address_uses_the_new_host_as_given(burrow):
    assert burrow.change_address("rtsp://192.168.1.10/live", "fe80::2", 30000) == "rtsp://fe80::2:30000/live"
    assert burrow.change_address(url="rtsp://h/x", new_ip=10, new_port="p") == "rtsp://10:p/x"


# ---- probes: inside a namespace of the test's own ---------------------------


@pytest.fixture
def ns(netns):
    space = netns("p")
    with space.entered():
        yield space


def listen(port, host="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((host, port))
    s.listen(200)
    return s


@pytest.mark.netns
def test_is_port_in_use(burrow, ns, capsys):
    with listen(30000):
        assert burrow.is_port_in_use(30000) is True
        assert burrow.is_port_in_use(port=30001) is False
    assert capsys.readouterr().out == ""
    with pytest.raises(OverflowError):
        burrow.is_port_in_use(70000)
    with pytest.raises(TypeError):
        burrow.is_port_in_use("30000")


@pytest.mark.netns
def test_an_unresolvable_tunnel_host(burrow, ns, monkeypatch, capsys):
    # No route leaves the namespace, so the name look-up fails at once.
    monkeypatch.setattr(burrow_module, "TUNNEL_HOST", "tunnel.invalid")
    monkeypatch.setattr(type(burrow), "PORT_ATTEMPT_LIMIT", 3)
    assert burrow.is_port_in_use(30000) is False
    capsys.readouterr()
    with pytest.raises(RuntimeError, match="30000 to 65000.*3 attempts"):
        burrow.get_available_port()
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 6 and all(line.endswith(" is not available. Trying another port.") for line in lines[1::2])


@pytest.mark.netns
def test_a_port_that_never_answers_counts_as_free(burrow, ns, monkeypatch, capsys):
    ns.add_sink("10.99.0.1/32")
    monkeypatch.setattr(burrow_module, "TUNNEL_HOST", "10.99.0.1")
    started = time.monotonic()
    assert burrow.is_port_in_use(30000) is False
    assert 2.5 < time.monotonic() - started < 6
    assert burrow.get_available_port((30000, 30000)) == 30000
    assert capsys.readouterr().out == "Trying port 30000\n"


@pytest.mark.netns
def test_available_port_draws_until_one_is_free(burrow, ns, monkeypatch, capsys):
    draws = iter([30001, 30002, 30003])
    monkeypatch.setattr(random, "randint", lambda low, high: next(draws))
    with listen(30001), listen(30002):
        assert burrow.get_available_port() == 30003
    assert capsys.readouterr().out.splitlines() == [
        "Trying port 30001",
        "Port 30001 is in use. Trying another port.",
        "Trying port 30002",
        "Port 30002 is in use. Trying another port.",
        "Trying port 30003",
    ]


@pytest.mark.netns
def test_available_port_of_the_default_range(burrow, ns, capsys):
    port = burrow.get_available_port()
    assert 30000 <= port <= 65000
    assert capsys.readouterr().out == f"Trying port {port}\n"
    burrow.DEBUG = False
    assert burrow.get_available_port(port_range=(30000, 30000)) == 30000
    assert capsys.readouterr().out == ""


@pytest.mark.netns
def test_the_attempt_limit_ends_the_search(burrow, ns, capsys):
    with listen(30000):
        with pytest.raises(RuntimeError) as caught:
            burrow.get_available_port((30000, 30000))
    assert "30000 to 30000" in str(caught.value) and "100 attempts" in str(caught.value)
    lines = capsys.readouterr().out.splitlines()
    assert lines == ["Trying port 30000", "Port 30000 is in use. Trying another port."] * 100


@pytest.mark.netns
@pytest.mark.parametrize(
    "port_range, error",
    [
        ((65000, 30000), ValueError),
        ((1, 2, 3), ValueError),
        ((1,), ValueError),
        (5, TypeError),
        (("a", "b"), TypeError),
        ((70000, 70000), OverflowError),
    ],
)
def test_a_bad_range_fails_before_any_probe(burrow, ns, capsys, port_range, error):
    with pytest.raises(error):
        burrow.get_available_port(port_range)
    out = capsys.readouterr().out
    assert out == ("Trying port 70000\n" if error is OverflowError else "")


# ---- get_remote_stream_url -------------------------------------------------


def mappings(store):
    con = sqlite3.connect(store._DB__database_path)
    try:
        return con.execute("SELECT * FROM remote_port_mapping").fetchall()
    finally:
        con.close()


@pytest.mark.parametrize("remote_port", [30000, "30000", " 30000 "])
def test_a_stored_mapping_is_used_without_a_probe(burrow, store, remote_port):
    burrow.get_available_port = lambda *a: pytest.fail("probed")
    row = ("192.168.1.10", 554, remote_port)
    url = burrow.get_remote_stream_url(row, "rtsp://u:p@192.168.1.10:554/live", "10.0.0.5", "x", "y")
    assert url == "rtsp://10.0.0.5:30000/live"
    assert mappings(store) == []


@pytest.mark.netns
def test_without_a_mapping_a_port_is_drawn_and_stored(burrow, store, ns, monkeypatch):
    monkeypatch.setattr(random, "randint", lambda low, high: 30007)
    url = burrow.get_remote_stream_url(None, "rtsp://192.168.1.10:554/live", "10.0.0.5", "192.168.1.10", 554)
    assert url == "rtsp://10.0.0.5:30007/live"
    assert mappings(store) == [("192.168.1.10", 554, 30007)]
    assert (
        burrow.get_remote_stream_url(
            mapped_port=(), stream_url="", remote_ip="10.0.0.5", ip_address="192.168.1.11", port=80
        )
        == ""
    )
    assert mappings(store)[-1] == ("192.168.1.11", 80, 30007)


@pytest.mark.parametrize(
    "row, error",
    [
        (("192.168.1.10", 554), IndexError),
        (("192.168.1.10", 554, None), TypeError),
        (("192.168.1.10", 554, "x"), ValueError),
    ],
)
def test_an_odd_mapping_row_raises_and_stores_nothing(burrow, store, row, error):
    with pytest.raises(error):
        burrow.get_remote_stream_url(row, "rtsp://h/x", "10.0.0.5", "192.168.1.10", 554)
    assert mappings(store) == []


@pytest.mark.netns
def test_a_store_error_passes_after_the_probe(burrow, store, ns):
    con = sqlite3.connect(store._DB__database_path)
    con.execute("DROP TABLE remote_port_mapping")
    con.commit()
    con.close()
    with pytest.raises(sqlite3.OperationalError):
        burrow.get_remote_stream_url(None, "rtsp://h/x", "10.0.0.5", "192.168.1.10", 554)
