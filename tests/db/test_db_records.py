"""Camera, tunnel, relay, setting and port-mapping records."""

import sqlite3

import pytest

REQUIRED_CAMERA = {
    "ip_address": "10.0.0.1",
    "port_number": 80,
    "stream_url": "rtsp://10.0.0.1:554/s1",
    "profile_token": "p1",
}

FULL_CAMERA = {
    "ip_address": "10.0.0.1",
    "port_number": 8000,
    "username": "admin",
    "password": "pw",
    "stream_url": "rtsp://10.0.0.1:554/s1",
    "profile_token": "p1",
    "manufacturer": "M",
    "model": "X1",
    "firmware_version": "1.0",
    "serial_number": "SN",
    "hardware_id": "HW",
    "resolution": "1920x1080",
    "fps": 25,
    "bitrate": 4096,
    "encoding": "H264",
    "hostname": "cam1",
}


def camera(**changes):
    record = dict(REQUIRED_CAMERA)
    record.update(changes)
    return record


# ---- cameras -------------------------------------------------------------


@pytest.mark.parametrize(
    "missing, message",
    [
        (
            ["ip_address", "port_number", "stream_url", "profile_token"],
            "Missing required camera details: ip_address, port_number, stream_url, profile_token",
        ),
        (["stream_url"], "Missing required camera details: stream_url"),
        (["profile_token", "ip_address"], "Missing required camera details: ip_address, profile_token"),
    ],
)
def test_add_camera_names_every_missing_key(db, peek, missing, message):
    record = {k: v for k, v in REQUIRED_CAMERA.items() if k not in missing}
    with pytest.raises(ValueError) as info:
        db.add_camera(record)
    assert str(info.value) == message
    assert peek("SELECT * FROM cameras") == []


def test_add_camera_full_and_minimal_records(db):
    db.add_camera(FULL_CAMERA)
    db.add_camera(camera(profile_token="p2", id=99, stream_status=7, extra="ignored"))
    full, minimal = db.get_cameras()
    assert full == (
        1,
        "10.0.0.1",
        8000,
        "admin",
        "pw",
        "rtsp://10.0.0.1:554/s1",
        "p1",
        "",
        0,
        "M",
        "X1",
        "1.0",
        "SN",
        "HW",
        "1920x1080",
        25,
        4096,
        "H264",
        "cam1",
    )
    assert minimal == (2, "10.0.0.1", 80, "", "", "rtsp://10.0.0.1:554/s1", "p2", "", 0) + ("",) * 10


def test_add_camera_keeps_the_first_record_of_a_triple(db):
    db.add_camera(FULL_CAMERA)
    assert db.add_camera(dict(FULL_CAMERA, password="other", model="Y")) is None
    assert len(db.get_cameras()) == 1 and db.get_camera(1)[4] == "pw"
    # A camera found stored takes no id: the next new one gets the next.
    db.add_camera(dict(FULL_CAMERA, profile_token="other"))
    assert [row[0] for row in db.get_cameras()] == [1, 2]


def test_add_camera_with_none_or_empty_values(db):
    db.add_camera(camera(profile_token=None))
    db.add_camera(camera(profile_token=None))
    db.add_camera(camera(stream_url="", username=None))
    rows = db.get_cameras()
    assert len(rows) == 3
    assert rows[2][3] is None and rows[2][5] == ""


def test_add_camera_unbindable_value_writes_nothing(db):
    with pytest.raises(sqlite3.ProgrammingError):
        db.add_camera(camera(model=object()))
    assert db.get_cameras() == []


def test_camera_reads_updates_and_deletes(db):
    assert db.get_cameras() == [] and db.get_camera(1) is None
    db.add_camera(FULL_CAMERA)
    assert db.get_camera("1") == db.get_camera(1) == db.get_camera(camera_id=1)
    db.update_camera_status(1, 2)
    db.update_camera_remote_stream_url(camera_id=1, remote_stream_url="rtsp://relay/x")
    row = db.get_camera(1)
    assert row[8] == 2 and row[7] == "rtsp://relay/x"
    for call in (
        lambda: db.update_camera_status(5, 1),
        lambda: db.update_camera_remote_stream_url(5, "x"),
        lambda: db.delete_camera(5),
    ):
        assert call() is None
    assert db.get_camera(1) == row
    db.delete_camera(1)
    assert db.get_cameras() == []


STREAMS = {
    "a": "rtsp://10.0.0.1:554/stream1",
    "b": "rtsp://110.0.0.1:554/stream1",
    "c": "rtsp://10.0.0.12:554/stream1",
    "d": "rtsp://user:pw@10.0.0.1:8554/x",
    "e": "rtsp://10.0.0.1/noport",
    "f": "rtsp://10.0.0.1:80/s",
    "g": "rtsp://10.0.0.1:5540/s",
    "h": "rtsp://10X0.0.1:554/s",
}


@pytest.mark.parametrize(
    "ip, port, found",
    [
        ("10.0.0.1", 554, "a"),  # not 110.0.0.1, not 10.0.0.12, not :5540
        ("10.0.0.1", 80, "adefg"),  # port 80 matches the address alone
        ("10.0.0.1", 80.0, "adefg"),
        ("10.0.0.1", "80", "f"),  # the text "80" keeps the port in the pattern
        ("10.0.0.1", 8554, "d"),  # user information is not the host
        ("10.0.0.1", "554", "a"),
        ("10.0.0.12", 554, "c"),
        ("10.0.0.1", 888, ""),  # the ONVIF port is not in the stream address
        ("10.0.0.9", 80, ""),
    ],
)
def test_get_cameras_by_ip_port(db, ip, port, found):
    for token, url in STREAMS.items():
        db.add_camera(camera(profile_token=token, stream_url=url, port_number=888))
    rows = db.get_cameras_by_ip_port(ip, port)
    assert "".join(r[6] for r in rows) == found


# ---- tunnels and relays ----------------------------------------------------

TUNNEL = {
    "tunnel_key": "tun.example:31000",
    "pid": "812",
    "local_ip": "10.0.0.1",
    "local_port": "554",
    "remote_port": "31000",
    "ssh_user": "relay",
    "camera_id": "7",
}
STREAM = {
    "source_url": "rtsp://10.0.0.1:554/s",
    "remote_stream_url": "rtsp://out/1",
    "pid": "4242",
    "camera_id": "None",
}


def test_tunnel_record_round_trip_and_update(db, peek):
    db.add_tunnel(TUNNEL)
    assert db.get_tunnel("tun.example:31000") == ("tun.example:31000", 812, "10.0.0.1", 554, 31000, "relay", 7)
    db.add_tunnel(dict(TUNNEL, pid="913", camera_id="None", ssh_user="other"))
    assert db.get_all_tunnels() == [("tun.example:31000", 913, "10.0.0.1", 554, 31000, "other", "None")]
    db.add_tunnel({"tunnel_key": "tun.example:31000", "pid": None})
    assert db.get_tunnel(tunnel_key="tun.example:31000")[1:3] == (None, "10.0.0.1")
    db.add_tunnel({"tunnel_key": "k2", "pid": "5"})
    assert db.get_tunnel("k2") == ("k2", 5, None, None, None, None, None)
    assert db.get_tunnel("TUN.EXAMPLE:31000") is None
    assert len(peek("SELECT * FROM tunnels")) == 2


def test_tunnel_without_key_value_inserts_each_time(db):
    db.add_tunnel({"tunnel_key": None, "pid": "1"})
    db.add_tunnel({"tunnel_key": None, "pid": "2"})
    assert len(db.get_all_tunnels()) == 2 and db.get_tunnel(None) is None


def test_relay_record_round_trip_and_update(db):
    db.add_ffmpeg_stream(STREAM)
    assert db.get_ffmpeg_stream("rtsp://out/1") == ("rtsp://10.0.0.1:554/s", "rtsp://out/1", 4242, "None")
    db.add_ffmpeg_stream(dict(STREAM, source_url="rtsp://new", pid="77", camera_id="3"))
    assert db.get_all_ffmpeg_streams() == [("rtsp://new", "rtsp://out/1", 77, 3)]
    assert db.get_ffmpeg_stream(output_url="rtsp://nope") is None


@pytest.mark.parametrize(
    "method, record, message",
    [
        ("add_tunnel", {"pid": "1"}, "Missing required tunnel detail: tunnel_key"),
        ("add_tunnel", {}, "Missing required tunnel detail: tunnel_key"),
        ("add_tunnel", {"tunnel_key": "k"}, "Missing required tunnel detail: pid"),
        ("_add_tunnel_if_new", {"tunnel_key": "k"}, "Missing required tunnel detail: pid"),
        ("_add_ffmpeg_stream_if_new", {"source_url": "s", "pid": "1"}, "Missing required key: remote_stream_url"),
        ("add_ffmpeg_stream", {"remote_stream_url": "o", "pid": "1"}, "Missing required key: source_url"),
        ("add_ffmpeg_stream", {"source_url": "s", "pid": "1"}, "Missing required key: remote_stream_url"),
        ("add_ffmpeg_stream", {"source_url": "s", "remote_stream_url": "o"}, "Missing required key: pid"),
        ("add_remote_port_mapping", {}, "Missing required mapping detail: ip_address"),
        (
            "add_remote_port_mapping",
            {"ip_address": "a", "remote_port": 1},
            "Missing required mapping detail: port_number",
        ),
        (
            "add_remote_port_mapping",
            {"ip_address": "a", "port_number": 1},
            "Missing required mapping detail: remote_port",
        ),
    ],
)
def test_missing_required_keys(bare_db, method, record, message):
    # No statement runs: a database without tables would otherwise fail differently.
    with pytest.raises(ValueError) as info:
        getattr(bare_db, method)(record)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call",
    [
        lambda db: db.add_tunnel(dict(TUNNEL, **{"pid) VALUES (1); DROP TABLE cameras; --": "x"})),
        lambda db: db.add_tunnel({"tunnel_key": "k", "pid": "1", 5: "x"}),
        lambda db: db.add_ffmpeg_stream(dict(STREAM, extra="x")),
        lambda db: db.update_tunnel("tun.example:31000", {"pid = 1 WHERE 1=1; --": "x"}),
        lambda db: db.update_ffmpeg_stream("rtsp://out/1", {"PID": 1}),
        lambda db: db.update_tunnel("tun.example:31000", {"pid\udcff": 1}),
        lambda db: db._add_tunnel_if_new(dict(TUNNEL, tunnel_key="k3", extra="x")),
        lambda db: db._update_tunnel_if_pid("tun.example:31000", {"pid = 1 WHERE 1=1; --": "x"}, 812),
        lambda db: db._add_ffmpeg_stream_if_new(dict(STREAM, remote_stream_url="o3", PID=1)),
        lambda db: db._update_ffmpeg_stream_if_pid("rtsp://out/1", {"source_url) --": "x"}, 4242),
    ],
)
def test_keys_that_are_not_columns_are_refused(db, peek, call):
    db.add_tunnel(TUNNEL)
    db.add_ffmpeg_stream(STREAM)
    before = peek("SELECT * FROM tunnels") + peek("SELECT * FROM ffmpeg_streams")
    with pytest.raises(ValueError, match="Not a column of"):
        call(db)
    assert peek("SELECT * FROM tunnels") + peek("SELECT * FROM ffmpeg_streams") == before
    assert peek("SELECT count(*) FROM cameras") == [(0,)]


@pytest.mark.parametrize(
    "family, record, key, updated",
    [
        ("tunnel", TUNNEL, "tun.example:31000", ("tun.example:31000", 100, "10.0.0.1", 554, 31000, "relay", 9)),
        ("ffmpeg_stream", STREAM, "rtsp://out/1", ("rtsp://10.0.0.1:554/s", "rtsp://out/1", 100, 9)),
    ],
    ids=["tunnels", "relays"],
)
def test_the_services_conditional_writes(db, peek, family, record, key, updated):
    """What the tunnel and relay services record and remove their children
    through: each writes only while the row is as the service read it, and
    says whether it wrote."""
    add, update, delete = (
        getattr(db, f"_{verb}_{family}_{how}")
        for verb, how in (("add", "if_new"), ("update", "if_pid"), ("delete", "if_pid"))
    )
    get = getattr(db, f"get_{family}")
    assert add(record) is True
    stored = get(key)
    assert add(dict(record, pid="99")) is False  # another create inserted the key first
    assert get(key) == stored
    assert update(key, dict(record, pid="100"), 99) is False  # the row names another process
    assert update("nothing", dict(record, pid="100"), int(record["pid"])) is False
    assert get(key) == stored
    assert update(key, dict(record, pid="100", camera_id="9"), int(record["pid"])) is True
    assert get(key) == updated
    assert delete(key, 99) is False
    assert get(key) is not None
    assert delete(key, 100) is True
    assert get(key) is None and delete(key, 100) is False
    # A row without a process id is named by None (pid IS NULL).
    add(dict(record, pid=None))
    assert update(key, dict(record, pid="5"), None) is True
    assert delete(key, 5) is True
    assert peek("SELECT count(*) FROM tunnels") + peek("SELECT count(*) FROM ffmpeg_streams") == [(0,), (0,)]


def test_update_by_key(db):
    db.add_tunnel(TUNNEL)
    db.update_tunnel("tun.example:31000", {"local_port": "8554", "tunnel_key": "renamed"})
    assert db.get_tunnel("renamed")[3] == 8554
    db.update_tunnel("missing", {"pid": "1"})
    db.add_ffmpeg_stream(STREAM)
    db.update_ffmpeg_stream(output_url="rtsp://out/1", stream_details={"pid": "9"})
    assert db.get_ffmpeg_stream("rtsp://out/1")[2] == 9


def test_empty_updates_run_no_statement(bare_db):
    assert bare_db.update_tunnel("k", {}) is None
    assert bare_db.update_ffmpeg_stream("o", {}) is None


def test_lookup_by_local_address(db):
    db.add_tunnel(TUNNEL)
    for port in (554, "554"):
        assert db.get_tunnel_by_local_ip_port("10.0.0.1", port)[0] == "tun.example:31000"
    assert db.get_tunnel_by_local_ip_port(local_ip="10.0.0.2", local_port=554) is None


def test_deletes(db):
    db.add_tunnel(TUNNEL)
    db.add_tunnel(dict(TUNNEL, tunnel_key="other"))
    db.add_ffmpeg_stream(STREAM)
    db.add_camera(REQUIRED_CAMERA)
    db.set("wifi_ssid", "Home")
    assert db.delete_tunnel("nope") is None and db.delete_ffmpeg_stream("nope") is None
    db.delete_tunnel("other")
    assert [r[0] for r in db.get_all_tunnels()] == ["tun.example:31000"]
    db.delete_all_tunnels()
    assert db.get_all_tunnels() == [] and len(db.get_all_ffmpeg_streams()) == 1
    db.delete_ffmpeg_stream("rtsp://out/1")
    db.delete_all_streams()
    db.delete_all_tunnels()
    assert db.get_all_ffmpeg_streams() == [] and len(db.get_cameras()) == 1 and db.get("wifi_ssid") == "Home"


# ---- settings and port mappings -------------------------------------------


@pytest.mark.parametrize("value, read_back", [("Home", "Home"), (None, None), (5, "5"), ("", ""), ("pä ss", "pä ss")])
def test_settings(db, peek, value, read_back):
    assert db.get("wifi_ssid") == ""
    db.set("wifi_ssid", "first")
    db.set(key="wifi_ssid", value=value)
    assert db.get(key="wifi_ssid") == read_back
    assert db.get("WIFI_SSID") == ""
    assert len(peek("SELECT * FROM config")) == 1


def test_undecodable_stored_text_is_an_error_without_the_text(db):
    con = sqlite3.connect(db._DB__database_path)
    con.execute("INSERT INTO config VALUES ('wifi_password', CAST(? AS TEXT))", ("Geheimnis-ä".encode("latin-1"),))
    con.commit()
    con.close()
    with pytest.raises(sqlite3.OperationalError) as info:
        db.get("wifi_password")
    assert str(info.value) == "Could not decode to UTF-8 column 'value'"


def test_port_mappings(db, peek):
    db.add_remote_port_mapping({"ip_address": "10.0.0.1", "port_number": "554", "remote_port": 31000, "x": 1})
    db.add_remote_port_mapping({"ip_address": "10.0.0.1", "port_number": 554, "remote_port": 31000})
    assert peek("SELECT * FROM remote_port_mapping") == [("10.0.0.1", 554, 31000)]
    for port in (554, "554"):
        assert db.get_remote_port_mapping("10.0.0.1", port) == ("10.0.0.1", 554, 31000)
    db.add_remote_port_mapping({"ip_address": "10.0.0.1", "port_number": 554, "remote_port": 32000})
    assert len(peek("SELECT * FROM remote_port_mapping")) == 2
    assert db.get_remote_port_mapping("10.0.0.1", 554)[2] in (31000, 32000)
    assert db.get_remote_port_mapping(ip_address="10.0.0.2", port_number=554) is None
