"""A small host program: what a device does at start, driven through the service modules.

It makes the store's tables, announces itself by mDNS, discovers and onboards the
cameras, gives each camera a relay and a reverse tunnel, runs one pass of each
monitor, prints the cameras, then stops every relay and tunnel and withdraws the
mDNS record. Settings come from `quorvi_vidara.constants` (the host's own module).

    python3 device.py --lan-ip 10.0.0.1 --ssh-user vidara

The camera password is read from the environment (VIDARA_CAMERA_PASSWORD), so it
never shows in a process listing.
"""

import argparse
import asyncio
import contextlib
import os
import re
import sys
import threading
import time

from quorvi_vidara import constants
from quorvi_vidara.burrow import Burrow
from quorvi_vidara.config import Config
from quorvi_vidara.db import DB, CameraTableIndex, RemotePortMappingTableIndex
from quorvi_vidara.fieldscan import Fieldscan
from quorvi_vidara.mdns import MDNS
from quorvi_vidara.relaycast import Relaycast


def step(text):
    print(f"==> {text}", flush=True)


@contextlib.contextmanager
def event_loop():
    """The host's asyncio loop on a thread of its own, current in the main thread (as MDNS needs)."""
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    asyncio.set_event_loop(loop)
    try:
        yield loop
    finally:
        loop.call_soon_threadsafe(loop.stop)
        thread.join(5)
        loop.close()
        asyncio.set_event_loop(None)


def on_loop(loop, fn):
    async def call():
        return fn()

    return asyncio.run_coroutine_threadsafe(call(), loop).result(10)


def one_pass(monitor):
    """Runs one pass of a monitor loop: its pause after the pass ends the loop."""

    def stop_after_pass(_seconds):
        raise KeyboardInterrupt

    real_sleep = time.sleep
    time.sleep = stop_after_pass
    try:
        monitor()
    finally:
        time.sleep = real_sleep


# Addresses as typed: a password may hold a bare "/", "?", "#" or "@", and a query an "@".
_SCHEME = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://")
_PLAIN_AUTHORITY = re.compile(r"(?:\[[A-Za-z0-9:.%]*\]|[A-Za-z0-9._~%-]*)(?::[0-9]*)?")
_HOST_PORT = re.compile(r"\[([^\]]*)\](?::([0-9]+))?|([^:]*)(?::([0-9]+))?")


def _split_scheme(url):
    """("scheme://" or "//" or "", the rest)."""
    m = _SCHEME.match(url)
    start = m.end() if m else (2 if url.startswith("//") else 0)
    return url[:start], url[start:]


def mask(url):
    """The address with everything up to its last "@" replaced by "***", for the console.
    No reading tells a password from a path or query ("admin:1234/5?6@cam/101" reads as
    host:port and query too), so every "@" may end user information and the last one does.
    The rule is the one of the modules' debug lines (mask_userinfo in
    native/include/quorvi/url.hpp), written here once because the modules do not offer it."""
    head, rest = _split_scheme(url)
    at = rest.rfind("@")
    return url if at < 0 else f"{head}***{rest[at:]}"


def _user_information_end(rest):
    """The index of the "@" that ends the user information of `rest` (the text after the
    scheme) where the stream is fetched from, or -1: the last "@" before the query, which
    starts at the first "?" or "#" after the first "/"; one inside the query only when the
    text before that "/" is no host[:port]."""
    slash = rest.find("/")
    query = -1 if slash < 0 else min((i for i in (rest.find("?", slash), rest.find("#", slash)) if i >= 0), default=-1)
    at = rest.rfind("@", 0, len(rest) if query < 0 else query)
    if at < 0 and query >= 0 and not _PLAIN_AUTHORITY.fullmatch(rest[:slash]):
        at = rest.rfind("@")
    return at


def stream_target(url, default_host, default_port):
    """(host, port) that a stream address names, read past its user information."""
    rest = _split_scheme(url)[1]
    rest = rest[_user_information_end(rest) + 1 :]
    authority = re.split(r"[/?#]", rest, maxsplit=1)[0]
    m = _HOST_PORT.fullmatch(authority)
    if not m:
        return default_host, default_port
    host, port = m.group(1) or m.group(3), m.group(2) or m.group(4)
    return host or default_host, int(port) if port else default_port


def tunnel_for(db, burrow, ip, port, stream_url):
    """The tunnel address of a camera's stream, its remote port and the camera's own (host, port)
    for the forward. The port comes from the store's mapping that get_remote_stream_url reads or
    makes, never from the rewritten address, whose query may hold anything."""
    mapped = db.get_remote_port_mapping(ip, port)
    tunnel_url = burrow.get_remote_stream_url(mapped, stream_url, constants.TUNNEL_HOST, ip, port)
    remote_port = int(db.get_remote_port_mapping(ip, port)[RemotePortMappingTableIndex.REMOTE_PORT])
    return tunnel_url, remote_port, stream_target(stream_url, ip, 554)


def shorten(url):
    """The relay address with its digest cut to 12 digits, to keep the table narrow."""
    head, _, last = url.rpartition("/")
    return f"{head}/{last[:12]}..." if len(last) == 64 else url


def print_table(cameras):
    columns = [
        ("camera", "camera"),
        ("model", "model"),
        ("profile", "profile"),
        ("resolution", "resolution"),
        ("local stream", "stream_url"),
        ("relay", "relay_url"),
        ("relay state", "relay_state"),
        ("tunnel", "tunnel_url"),
        ("tunnel state", "tunnel_state"),
    ]
    rows = [[title for title, _ in columns]]
    for cam in cameras:
        shown = {key: str(cam[key]) for _, key in columns}
        shown.update(
            stream_url=mask(shown["stream_url"]),
            tunnel_url=mask(shown["tunnel_url"]),
            relay_url=shorten(mask(shown["relay_url"])),
        )
        rows.append([shown[key] for _, key in columns])
    widths = [max(len(r[i]) for r in rows) for i in range(len(columns))]
    for n, r in enumerate(rows):
        print("  ".join(v.ljust(w) for v, w in zip(r, widths, strict=True)).rstrip())
        if n == 0:
            print("  ".join("-" * w for w in widths))


def run(lan_ip, ssh_user, camera_user, camera_password, before_stop=None):
    """The whole flow; returns the camera table as a list of dicts.
    `before_stop(cameras)` runs while every relay and tunnel is up."""
    print("Wi-Fi provisioning (hotspot and captive portal) is not exercised here: there is no radio.")
    step("Store: creating the tables")
    db = DB()
    db.init_db()

    with event_loop() as loop:
        step(f"mDNS: choosing the device number on {lan_ip} (probes take about 2 s each)")
        mdns = MDNS(Config(), lan_ip)
        mdns.register_mdns()
        print(f"    announced as Quorvi Vidara {Config().get_device_number()}._http._tcp.local.")

        cameras = []
        burrow = relaycast = None
        try:
            step("Cameras: WS-Discovery search and scan (the search waits about 3 s)")
            Fieldscan().scan(camera_user, camera_password)
            rows = db.get_cameras()
            print(f"    {len(rows)} camera profile(s) stored")

            relaycast = Relaycast()
            burrow = Burrow()
            for row in rows:
                ip = row[CameraTableIndex.IP_ADDRESS]
                port = row[CameraTableIndex.PORT_NUMBER]
                stream_url = row[CameraTableIndex.STREAM_URL]
                camera_id = row[CameraTableIndex.ID]

                relay_url = relaycast.get_remote_stream_url(row)
                cam = {
                    "id": camera_id,
                    "camera": f"{ip}:{port}",
                    "model": row[CameraTableIndex.MODEL],
                    "profile": row[CameraTableIndex.PROFILE_TOKEN],
                    "resolution": row[CameraTableIndex.RESOLUTION],
                    "stream_url": stream_url,
                    "relay_url": relay_url,
                }
                # Listed before its relay starts, so a failure further on still stops what started.
                cameras.append(cam)
                step(f"Relay for camera {camera_id}: {mask(stream_url)} -> {relay_url}")
                relaycast.rtsp_to_rtsp_publish(stream_url, relay_url, camera_id)

                tunnel_url, remote_port, (local_ip, local_port) = tunnel_for(db, burrow, ip, port, stream_url)
                cam.update(remote_port=remote_port, tunnel_url=tunnel_url)
                step(
                    f"Tunnel for camera {camera_id}: {constants.TUNNEL_HOST}:{remote_port} -> "
                    f"{local_ip}:{local_port} (ssh to {ssh_user}@{constants.TUNNEL_HOST})"
                )
                burrow.create_reverse_tunnel(local_ip, local_port, remote_port, ssh_user, camera_id)

            step("Waiting 3 s for ssh and ffmpeg to connect")
            time.sleep(3)
            step("Monitors: one pass each (the internet check takes up to 6 s)")
            one_pass(burrow.monitor_tunnels)
            one_pass(relaycast.monitor_streams)
            for cam in cameras:
                cam["relay_state"] = relaycast.check_stream_status(cam["relay_url"])
                cam["tunnel_state"] = burrow.check_tunnel_status(cam["remote_port"])
            print()
            print_table(cameras)
            print()
            if before_stop is not None:
                before_stop(cameras)
        finally:
            step("Stopping every relay and tunnel")
            for cam in cameras:
                relaycast.stop_stream(cam["relay_url"])
                if "remote_port" in cam:
                    burrow.stop_tunnel(cam["remote_port"])
            step("mDNS: withdrawing the record (1 s for the goodbye to go out)")
            on_loop(loop, mdns.unregister_service)
            asyncio.run_coroutine_threadsafe(asyncio.sleep(1), loop).result(5)
    return cameras


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lan-ip", required=True, help="this device's address on the camera network")
    parser.add_argument("--ssh-user", required=True, help="user on the tunnel server")
    parser.add_argument("--camera-user", default="admin")
    args = parser.parse_args(argv)
    run(args.lan_ip, args.ssh_user, args.camera_user, os.environ.get("VIDARA_CAMERA_PASSWORD"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
