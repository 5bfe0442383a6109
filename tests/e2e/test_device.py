"""The whole service end to end: the host example (examples/host/device.py) run
in the world of examples/world.py, the same code as `tools/demo.sh`.

One run serves every test of the module: the world checks each relay and
tunnel while the program holds with everything up; the store is read then and
again after the program has ended."""

import hashlib
import os
import re
import subprocess
import sys
import time
import types

import pytest

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "examples")
sys.path.insert(0, EXAMPLES)

import world  # noqa: E402

from peers.netns import IP  # noqa: E402

pytestmark = pytest.mark.netns


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    lines = []
    with world.World(tmp_path_factory.mktemp("world"), log=lines.append) as w:
        status = w.run_device(echo=lines.append, timeout=90)
        assert w.checks is not None, "\n".join(lines)
        after, left = w.store_rows(), w.leftovers(w.checks["rows"])
        namespaces = (w.lan.name, w.cloud.name)
        inside = [p for ns in namespaces for p in namespace_pids(ns)]
    # The world's own clean-up: every namespace and every process in them go.
    listing = subprocess.run([IP, "netns", "list"], capture_output=True, text=True, check=True).stdout.split()
    yield types.SimpleNamespace(
        world=w,
        status=status,
        lines=lines,
        checks=w.checks,
        after=after,
        left=left,
        namespaces_left=[n for n in namespaces if n in listing],
        processes_left=still_running(inside),
    )


def still_running(pids, wait=3.0):
    """The processes of `pids` that still run (not zombies, which their parents have yet to reap)
    after up to `wait` seconds: a killed process takes a moment to go."""
    deadline = time.monotonic() + wait
    while True:
        left = []
        for pid in pids:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                        left.append(pid)
            except (FileNotFoundError, ProcessLookupError):
                pass
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.1)


def namespace_pids(name):
    out = subprocess.run([IP, "netns", "pids", name], capture_output=True, text=True, check=True).stdout
    return [int(p) for p in out.split()]


def camera_of(address):
    return next(c for c in world.CAMERAS if c[0] == address)


def test_the_program_ends_well_and_prints_every_camera(run):
    text = "\n".join(run.lines)
    assert run.status == 0, text
    assert "not exercised" in text
    table = text[text.index("camera  ") :]
    for address, _maker, model, width, height, _pattern in world.CAMERAS:
        row = next(line for line in table.splitlines() if line.startswith(f"{address}:8080 "))
        assert (
            model in row
            and f"{width}x{height}" in row
            and row.split().count("sleeping") + row.split().count("running") == 2
        ), row
    assert run.world.camera_password not in text


def test_the_store_holds_a_camera_a_tunnel_and_a_relay_per_camera(run):
    rows, cameras = run.checks["rows"], run.checks["cameras"]
    found = sorted(
        (r["ip_address"], r["port_number"], r["model"], r["resolution"], r["stream_url"]) for r in rows["cameras"]
    )
    assert found == [
        (c[0], 8080, c[2], f"{c[3]}x{c[4]}", f"rtsp://{c[0]}:554{world.STREAM_PATH}") for c in world.CAMERAS
    ]
    by_id = {r["id"]: r for r in rows["cameras"]}
    assert sorted(c["id"] for c in cameras) == sorted(by_id)

    tunnels = {r["remote_port"]: r for r in rows["tunnels"]}
    relays = {r["remote_stream_url"]: r for r in rows["ffmpeg_streams"]}
    assert len(tunnels) == len(relays) == len(world.CAMERAS)
    for cam in cameras:
        camera = by_id[cam["id"]]
        t = tunnels[cam["remote_port"]]
        assert (t["tunnel_key"], t["local_ip"], t["local_port"], t["ssh_user"], t["camera_id"]) == (
            f"{run.world.server_ip}:{cam['remote_port']}",
            camera["ip_address"],
            554,
            world.SSH_USER,
            cam["id"],
        )
        r = relays[cam["relay_url"]]
        assert (r["source_url"], r["camera_id"]) == (camera["stream_url"], cam["id"])
        digest = hashlib.sha256(f"{camera['ip_address']}|8080|{camera['stream_url']}".encode()).hexdigest()
        assert re.fullmatch(re.escape(run.world.relay_base_url) + rf"/\d+/{digest}", cam["relay_url"])
        assert cam["tunnel_url"] == f"rtsp://{run.world.server_ip}:{cam['remote_port']}{world.STREAM_PATH}"
        assert isinstance(t["pid"], int) and isinstance(r["pid"], int)


def test_each_relay_output_plays_on_the_relay_server(run):
    for cam in run.checks["cameras"]:
        _, _, _, width, height, _ = camera_of(cam["camera"].split(":")[0])
        assert run.checks["relays"][cam["relay_url"]] == ("mpeg4", width, height)


def test_each_tunnel_reaches_its_camera_rtsp_port(run):
    ports = [cam["remote_port"] for cam in run.checks["cameras"]]
    assert len(set(ports)) == len(ports)
    for port in ports:
        assert run.checks["tunnels"][port].startswith("RTSP/1.0 200"), run.checks["tunnels"]


def test_after_the_stop_no_child_of_the_run_is_left(run):
    assert run.left == []
    assert (run.namespaces_left, run.processes_left) == ([], [])
    assert run.after["tunnels"] == [] and run.after["ffmpeg_streams"] == []
    assert len(run.after["cameras"]) == len(world.CAMERAS)
