"""Store accessors against the same statements through Python's own sqlite3.

Run by hand after a build, e.g.:
    QUORVI_PYTHONPATH=build/dev/python python3 bench/db_bench.py
Per accessor, interleaved rounds of the project and of sqlite3 with the same
pattern (one connection per statement, as the store does); min and median
microseconds per call and the ratio of the medians (project / sqlite3). The
same statements on one long-lived sqlite3 connection are printed as information.
"""

import os
import sqlite3
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "tests", "host")] + (
    [os.environ["QUORVI_PYTHONPATH"]] if os.environ.get("QUORVI_PYTHONPATH") else []
)

os.environ["HOME"] = tempfile.mkdtemp(prefix="quorvi-bench-")
from sidebyside import rotating  # noqa: E402

from quorvi_vidara.db import DB  # noqa: E402

ROUNDS, CALLS = 15, 40

db = DB()
db.init_db()
PATH = db._DB__database_path

CAMERA = {
    "ip_address": "10.0.0.1",
    "port_number": 80,
    "username": "u",
    "password": "p",
    "stream_url": "rtsp://10.0.0.1:554/s",
    "profile_token": "p0",
    "manufacturer": "M",
    "model": "X",
    "firmware_version": "1",
    "serial_number": "S",
    "hardware_id": "H",
    "resolution": "1920x1080",
    "fps": 25,
    "bitrate": 4096,
    "encoding": "H264",
    "hostname": "h",
}
for i in range(50):
    db.add_camera(dict(CAMERA, profile_token=f"p{i}"))
    db.add_tunnel(
        {
            "tunnel_key": f"t:{i}",
            "pid": str(1000 + i),
            "local_ip": "10.0.0.1",
            "local_port": "554",
            "remote_port": str(31000 + i),
            "ssh_user": "u",
            "camera_id": str(i),
        }
    )
    db.add_ffmpeg_stream(
        {"source_url": "rtsp://s", "remote_stream_url": f"rtsp://o/{i}", "pid": "1", "camera_id": str(i)}
    )
    db.add_remote_port_mapping({"ip_address": f"10.0.0.{i}", "port_number": 554, "remote_port": 31000 + i})
db.set("wifi_ssid", "Home")
# The columns add_camera writes, in its order.
CAMERA_COLUMNS = [
    "ip_address", "port_number", "username", "password", "stream_url", "profile_token", "remote_stream_url",
    "manufacturer", "model", "firmware_version", "serial_number", "hardware_id", "resolution", "fps", "bitrate",
    "encoding", "hostname",
]  # fmt: skip


LONG = None  # set: the statements run on this one connection


def py(sql, params=()):
    con = LONG or sqlite3.connect(PATH)
    try:
        cur = con.cursor()
        cur.execute(sql, params)
        rows = cur.fetchall()
        con.commit()
        return rows
    finally:
        if con is not LONG:
            con.close()


def py_first(sql, params=()):
    rows = py(sql, params)
    return rows[0] if rows else None


def on_long_lived(fn):
    def run():
        global LONG
        LONG = LONG_CONNECTION
        try:
            fn()
        finally:
            LONG = None

    return run


LONG_CONNECTION = sqlite3.connect(PATH)


CASES = [
    ("get_cameras", lambda: db.get_cameras(), lambda: py("SELECT * FROM cameras")),
    ("get_camera", lambda: db.get_camera(7), lambda: py_first("SELECT * FROM cameras WHERE id = ?", (7,))),
    (
        "get_cameras_by_ip_port",
        lambda: db.get_cameras_by_ip_port("10.0.0.1", 554),
        lambda: py("SELECT * FROM cameras WHERE stream_url like ?", ("%10.0.0.1:554%",)),
    ),
    (
        "update_camera_status",
        lambda: db.update_camera_status(3, 1),
        lambda: py("UPDATE cameras SET stream_status = ? WHERE id = ?", (1, 3)),
    ),
    (
        "add_camera (present)",
        lambda: db.add_camera(CAMERA),
        lambda: py(
            f"INSERT INTO cameras ({', '.join(CAMERA_COLUMNS)}) SELECT {', '.join('?' * len(CAMERA_COLUMNS))}"
            " WHERE NOT EXISTS (SELECT 1 FROM cameras WHERE ip_address = ? AND port_number = ? AND profile_token = ?)",
            tuple(CAMERA.get(c, "") for c in CAMERA_COLUMNS) + ("10.0.0.1", 80, "p0"),
        ),
    ),
    (
        "get_tunnel",
        lambda: db.get_tunnel("t:7"),
        lambda: py_first("SELECT * FROM tunnels WHERE tunnel_key = ?", ("t:7",)),
    ),
    (
        "get_tunnel_by_local_ip_port",
        lambda: db.get_tunnel_by_local_ip_port("10.0.0.1", 554),
        lambda: py_first("SELECT * FROM tunnels WHERE local_ip = ? AND local_port = ?", ("10.0.0.1", 554)),
    ),
    (
        "add_tunnel (update)",
        lambda: db.add_tunnel({"tunnel_key": "t:7", "pid": "5"}),
        lambda: py(
            "INSERT INTO tunnels (tunnel_key, pid) VALUES (?, ?)"
            " ON CONFLICT(tunnel_key) DO UPDATE SET pid = excluded.pid",
            ("t:7", "5"),
        ),
    ),
    ("get_all_tunnels", lambda: db.get_all_tunnels(), lambda: py("SELECT * FROM tunnels")),
    (
        "get_ffmpeg_stream",
        lambda: db.get_ffmpeg_stream("rtsp://o/7"),
        lambda: py_first("SELECT * FROM ffmpeg_streams WHERE remote_stream_url = ?", ("rtsp://o/7",)),
    ),
    ("get_all_ffmpeg_streams", lambda: db.get_all_ffmpeg_streams(), lambda: py("SELECT * FROM ffmpeg_streams")),
    (
        "get_remote_port_mapping",
        lambda: db.get_remote_port_mapping("10.0.0.7", 554),
        lambda: py_first(
            "SELECT * FROM remote_port_mapping WHERE ip_address = ? AND port_number = ?", ("10.0.0.7", 554)
        ),
    ),
    ("get", lambda: db.get("wifi_ssid"), lambda: py_first("SELECT * FROM config WHERE key = ?", ("wifi_ssid",))),
    (
        "set",
        lambda: db.set("wifi_ssid", "Home"),
        lambda: py(
            "INSERT INTO config (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
            ("wifi_ssid", "Home"),
        ),
    ),
]


def us(samples):
    return min(samples) * 1e6, statistics.median(samples) * 1e6


print(f"{ROUNDS} interleaved rounds of {CALLS} calls; microseconds per call, min / median")
print(f"{'accessor':28} {'project':>15} {'sqlite3 per-stmt':>17} {'ratio':>6} {'sqlite3 one conn':>17}")
ratios = []
for name, ours, theirs in CASES:
    for fn in (ours, theirs):
        fn()  # warm
    a, b, c = rotating([ours, theirs, on_long_lived(theirs)], ROUNDS, CALLS)
    ratio = statistics.median(a) / statistics.median(b)
    ratios.append(ratio)
    (a0, a1), (b0, b1), (c0, c1) = us(a), us(b), us(c)
    print(f"{name:28} {a0:6.1f} / {a1:6.1f} {b0:7.1f} / {b1:7.1f} {ratio:6.2f} {c0:7.1f} / {c1:7.1f}")
print(
    f"ratio project/sqlite3 (per statement), median over accessors {statistics.median(ratios):.2f}, "
    f"worst {max(ratios):.2f}"
)
LONG_CONNECTION.close()
