"""Several processes write the same new settings, cameras and records at the
same moment: every call returns as it would one after another (no constraint
error reaches a caller), one row per key is left, and it holds a value that
one of the writers gave."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from procinfo import wait
from support import child_env

WRITER = """
import json, os, sys, time
from quorvi_vidara.db import DB

db = DB()
db._DB__database_path = STORE
me = int(sys.argv[1])
open(READY + str(me), "w").close()
while not os.path.exists(GO):
    time.sleep(0.001)
errors = []
for i in range(COUNT):
    try:
        CALL
    except Exception as e:
        errors.append(f"{type(e).__name__}: {e}")
print(json.dumps(errors))
"""

CAMERA = (
    'db.add_camera({"ip_address": f"10.1.{i // 250}.{i % 250}", "port_number": 80, "username": f"u{me}",'
    ' "password": "p", "stream_url": f"rtsp://10.1.0.{i}:554/s", "profile_token": "main", "model": f"m{me}"})'
)
TUNNEL = (
    'db.add_tunnel({"tunnel_key": f"h:{30000 + i}", "pid": str(100 + me), "local_ip": f"10.0.0.{me}",'
    ' "local_port": "554", "remote_port": str(30000 + i), "ssh_user": "u", "camera_id": str(me)})'
)
STREAM = (
    'db.add_ffmpeg_stream({"source_url": f"rtsp://src/{me}", "remote_stream_url": f"rtsp://out/{i}",'
    ' "pid": str(100 + me), "camera_id": str(me)})'
)


def run_writers(store, tmp_path, call, writers, count):
    """Starts `writers` processes that each make `call` for i in range(count),
    all let go at once; gives each one's list of errors."""
    go = tmp_path / "go"
    ready = str(tmp_path / "ready")
    code = WRITER
    for name, value in (("STORE", store), ("READY", ready), ("GO", str(go)), ("COUNT", count)):
        code = code.replace(name, repr(value))
    code = textwrap.dedent(code).replace("CALL", call)
    procs = [
        subprocess.Popen([sys.executable, "-c", code, str(n)], env=child_env(), stdout=subprocess.PIPE, text=True)
        for n in range(writers)
    ]
    try:
        assert wait(lambda: all(os.path.exists(f"{ready}{n}") for n in range(writers)), 60)
        go.touch()
        outs = [p.communicate(timeout=110)[0] for p in procs]
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
    assert [p.returncode for p in procs] == [0] * writers, outs
    return [json.loads(out.splitlines()[-1]) for out in outs]


@pytest.mark.parametrize(
    "call, writers, count, read, key_of, value_of",
    [
        pytest.param(
            'db.set(f"key{i}", f"w{me}")',
            4,
            300,
            "SELECT key, value FROM config",
            lambda i: f"key{i}",
            lambda n: f"w{n}",
            id="set",
        ),
        pytest.param(
            CAMERA,
            4,
            150,
            "SELECT ip_address, username || model FROM cameras",
            lambda i: f"10.1.{i // 250}.{i % 250}",
            lambda n: f"u{n}m{n}",
            id="add_camera",
        ),
        pytest.param(
            TUNNEL,
            4,
            150,
            "SELECT tunnel_key, pid || local_ip || camera_id FROM tunnels",
            lambda i: f"h:{30000 + i}",
            lambda n: f"{100 + n}10.0.0.{n}{n}",
            id="add_tunnel",
        ),
        pytest.param(
            STREAM,
            4,
            150,
            "SELECT remote_stream_url, pid || source_url || camera_id FROM ffmpeg_streams",
            lambda i: f"rtsp://out/{i}",
            lambda n: f"{100 + n}rtsp://src/{n}{n}",
            id="add_ffmpeg_stream",
        ),
    ],
)
def test_writers_at_once_get_the_result_of_one_after_another(
    db, peek, tmp_path, call, writers, count, read, key_of, value_of
):
    errors = run_writers(db._DB__database_path, tmp_path, call, writers, count)
    assert errors == [[]] * writers
    rows = peek(read)
    assert sorted(key for key, _ in rows) == sorted(key_of(i) for i in range(count))
    # Each row holds one writer's record whole.
    assert {value for _, value in rows} <= {value_of(n) for n in range(writers)}
