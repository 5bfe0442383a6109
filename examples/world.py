"""The world the host example runs in, all inside network namespaces made here
and removed at the end (root and iproute2 needed):

- "lan": the device (10.23.0.1) and simulated ONVIF cameras on its loopback
  (10.23.0.11, .12, ...), multicast routed there for WS-Discovery; each camera is
  the project's fake camera and WS-Discovery responder, its stream address
  pointing at a real RTSP source serving a test pattern on port 554;
- "cloud", joined to "lan" by a veth pair (10.23.0.2): the tunnel server
  (`sshd`, its host key in the known hosts of a private client home), the relay
  server (an RTSP recorder accepting every relay path on port 8554) and "the
  internet" (8.8.8.8 and 1.1.1.1 answering on port 53, routed from "lan").
  The tunnel and relay servers listen on an address of the run's own
  (`server_address()`, on the cloud's loopback, routed from "lan"): Burrow and
  Relaycast adopt any process on the machine whose command line is one they
  would start, so the ssh and ffmpeg of two worlds at once must differ.

The host program (examples/host/device.py) runs inside "lan", in a private
mount namespace where root's ~/.ssh is the client's own, with HOME in the
world's folder. `python3 examples/world.py` builds the world, runs the program
and checks its relays and tunnels while they are up; tests import `World`.
"""

import argparse
import contextlib
import ipaddress
import json
import os
import queue
import secrets
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOST_PACKAGE = os.path.join(ROOT, "examples", "host")
sys.path.insert(0, os.path.join(ROOT, "tests"))

from peers.fake_camera import FakeCamera, encoder_configuration, media2_profiles  # noqa: E402
from peers.netns import IP, Netns, join  # noqa: E402
from peers.rtsp import RtspRecorder, RtspSource, probe  # noqa: E402
from peers.sshd import Sshd  # noqa: E402
from peers.wsd_responder import Device, Responder  # noqa: E402

LAN_IP = "10.23.0.1"
CLOUD_IP = "10.23.0.2"
RELAY_PORT = 8554
INTERNET = ("8.8.8.8", "1.1.1.1")
CAMERA_USER = "admin"
SSH_USER = "root"
# address, manufacturer, model, width, height, test pattern
CAMERAS = (
    ("10.23.0.11", "Acme Vision", "AV-2000", 320, 240, "ball"),
    ("10.23.0.12", "Northlight", "NL-D31", 352, 288, "smpte"),
    ("10.23.0.13", "Acme Vision", "AV-1200", 320, 180, "snow"),
)
STREAM_PATH = "/Streaming/Channels/101"
HOLD = "@world-hold "

# Runs in the device's namespace: the host program, held while every relay and tunnel is up
# until the world has looked at them (a line on standard input).
_DEVICE_CHILD = """
import json, os, sys
sys.path.insert(0, os.environ["WORLD_HOST_PACKAGE"])
import device

def hold(cameras):
    path = os.path.join(os.environ["WORLD_FOLDER"], "cameras.json")
    with open(path, "w") as f:
        json.dump(cameras, f)
    print("@world-hold " + path, flush=True)
    sys.stdin.readline()

device.run(os.environ["WORLD_LAN_IP"], os.environ["WORLD_SSH_USER"], os.environ["WORLD_CAMERA_USER"],
           os.environ["VIDARA_CAMERA_PASSWORD"], before_stop=hold)
"""


def server_address(pid=None):
    """The tunnel and relay servers' address for the process `pid` (this one): 100.64.0.0/10 holds
    one address for every process id (pid_max is at most 2**22), so no two live worlds share one."""
    n = os.getpid() if pid is None else pid
    return str(ipaddress.IPv4Network("100.64.0.0/10")[n % 2**22])


def say(text):
    print(f"[world] {text}", flush=True)


class _Internet:
    """TCP listeners on port 53 of the internet's addresses, inside the cloud namespace."""

    def __init__(self, ns):
        self.sockets = []
        with ns.entered():
            for address in INTERNET:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind((address, 53))
                s.listen(16)
                s.settimeout(0.2)
                self.sockets.append(s)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            for s in self.sockets:
                try:
                    conn, _ = s.accept()
                except OSError:
                    continue
                conn.close()

    def close(self):
        self._stop.set()
        self._thread.join(5)
        for s in self.sockets:
            s.close()


class World:
    """Everything the device meets. Use as a context manager; `run_device()` runs the host
    program and returns its exit status; `checks` holds what `check()` saw while it held."""

    def __init__(self, folder, cameras=None, log=say):
        self.folder = os.path.abspath(str(folder))
        self.log = log
        self.cameras = CAMERAS[:cameras]
        self.camera_password = secrets.token_urlsafe(12)
        self.server_ip = server_address()
        self.relay_base_url = f"rtsp://{self.server_ip}:{RELAY_PORT}/live"
        self.checks = None
        self._stack = contextlib.ExitStack()
        self._outputs = []

    # ---- building and removing ----
    def __enter__(self):
        try:
            self._build()
        except BaseException:
            self._stack.close()
            raise
        return self

    def __exit__(self, *exc):
        self.log("removing the namespaces and every process in them")
        self._stack.close()
        for proc, reader in self._outputs:
            self._close_output(proc, reader)

    def _build(self):
        stack = self._stack
        self.log("namespaces: lan (device, cameras) and cloud (tunnel server, relay server, the internet)")
        self.lan = stack.enter_context(Netns("lan"))
        self.cloud = stack.enter_context(Netns("cloud"))
        join(self.lan, self.cloud, f"{LAN_IP}/24", f"{CLOUD_IP}/24")
        # Multicast (WS-Discovery, mDNS) stays on the lan's loopback, where the cameras are.
        self.lan.multicast_on_loopback()
        for address in (*INTERNET, self.server_ip):
            self.cloud.add_local_address(f"{address}/32")
            self.lan.ip("route", "add", f"{address}/32", "via", CLOUD_IP)
        internet = _Internet(self.cloud)
        stack.callback(internet.close)

        self.log(f"tunnel server: sshd on {self.server_ip}:22 (its host key goes into the client's known_hosts)")
        self.sshd = Sshd(self.cloud, os.path.join(self.folder, "sshd"), address=self.server_ip)
        stack.callback(self._end_namespace_processes)
        self.home = self.sshd.home

        self.log(f"relay server: RTSP recorder on {self.server_ip}:{RELAY_PORT} (waits up to 15 s for GStreamer)")
        self.recorder = stack.enter_context(
            RtspRecorder(
                os.path.join(self.folder, "relay"), self.server_ip, RELAY_PORT, launcher=self.inside(self.cloud)
            )
        )

        self.sources, self.fakes, xaddrs = [], [], []
        for address, maker, model, width, height, pattern in self.cameras:
            self.log(f"camera {address}: RTSP source ({pattern} pattern {width}x{height}) and ONVIF service")
            self.lan.add_local_address(f"{address}/32")
            source = stack.enter_context(
                RtspSource(
                    address, 554, STREAM_PATH, width, height, 15, pattern=pattern, launcher=self.inside(self.lan)
                )
            )
            self.sources.append(source)
            with self.lan.entered():
                cam = FakeCamera(host=address, port=8080, user=CAMERA_USER, password=self.camera_password)
            cam.reported_host = f"{address}:8080"
            cam.answers[("media2", "GetProfiles")] = media2_profiles("Profile_1")
            cam.configurations = {"vec_main": encoder_configuration("vec_main", "MainStream", width, height, 15, 512)}
            cam.answers[("devicemgmt", "GetDeviceInformation")] = (
                f"<tds:GetDeviceInformationResponse><tds:Manufacturer>{maker}</tds:Manufacturer>"
                f"<tds:Model>{model}</tds:Model><tds:FirmwareVersion>5.5.3</tds:FirmwareVersion>"
                f"<tds:SerialNumber>{model}-{address.rsplit('.', 1)[1]}</tds:SerialNumber>"
                "<tds:HardwareId>1.0</tds:HardwareId></tds:GetDeviceInformationResponse>"
            )
            cam.stream_uris = {"Profile_1": source.url}
            self.fakes.append(stack.enter_context(cam))
            xaddrs.append(f"http://{address}:8080/onvif/device_service")
        with self.lan.entered():
            stack.enter_context(Responder([Device(x) for x in xaddrs]))

    @staticmethod
    def inside(ns):
        return ns.command([])

    def _end_namespace_processes(self):
        self.sshd.stop()  # sshd and everything else in the cloud namespace
        out = subprocess.run([IP, "netns", "pids", self.lan.name], capture_output=True, text=True).stdout
        for pid in (int(p) for p in out.split()):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, 9)

    # ---- the host program ----
    def device_env(self):
        env = dict(os.environ)
        paths = [HOST_PACKAGE]
        if env.get("QUORVI_PYTHONPATH"):
            paths.append(env["QUORVI_PYTHONPATH"])
        env.update(
            {
                "PYTHONPATH": os.pathsep.join(paths),
                "PYTHONUNBUFFERED": "1",
                "HOME": self.home,
                "VIDARA_TUNNEL_HOST": self.server_ip,
                "VIDARA_RTSP_SERVER_BASE_URL": self.relay_base_url,
                "VIDARA_CAMERA_PASSWORD": self.camera_password,
                "WORLD_HOST_PACKAGE": HOST_PACKAGE,
                "WORLD_FOLDER": self.folder,
                "WORLD_LAN_IP": LAN_IP,
                "WORLD_SSH_USER": SSH_USER,
                "WORLD_CAMERA_USER": CAMERA_USER,
            }
        )
        return env

    def run_device(self, echo=print, timeout=120):
        """Runs the host program in the lan namespace; while it holds, `check()` looks at the relays
        and tunnels. Returns the program's exit status; its lines go to `echo`."""
        self.log("running the host program examples/host/device.py inside the lan namespace")
        argv = [*self.sshd.client_launcher(self.lan), sys.executable, "-c", _DEVICE_CHILD]
        proc = subprocess.Popen(
            argv,
            env=self.device_env(),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
        )
        self.device_pid = proc.pid
        # ssh and ffmpeg inherit the program's output: the pipe ends when the last of them does,
        # which is never for one left running. Lines are read on a thread until the program ends.
        lines = queue.Queue()
        reader = threading.Thread(target=lambda: [*map(lines.put, proc.stdout), lines.put(None)], daemon=True)
        reader.start()
        self._outputs.append((proc, reader))
        deadline = time.monotonic() + timeout
        ended = None
        try:
            while True:
                try:
                    line = lines.get(timeout=0.2)
                except queue.Empty:
                    if proc.poll() is not None:
                        ended = ended or time.monotonic()
                        if time.monotonic() - ended > 1:
                            break
                    elif time.monotonic() > deadline:
                        self.log(f"the host program did not end within {timeout} s: killed")
                        proc.kill()
                    continue
                if line is None:
                    break
                line = line.rstrip("\n")
                if line.startswith(HOLD):
                    with open(line[len(HOLD) :]) as f:
                        self.checks = self.check(json.load(f))
                    proc.stdin.write("\n")
                    proc.stdin.flush()
                else:
                    echo(line)
            return proc.wait()
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdin.close()

    @staticmethod
    def _close_output(proc, reader):
        # Once every process of the namespaces has ended, the pipe ends.
        reader.join(5)
        if not reader.is_alive():
            proc.stdout.close()

    # ---- what the world sees ----
    def store_path(self):
        return os.path.join(self.home, ".local", "share", "Quorvi", "data.db")

    def store_rows(self):
        """The rows of cameras, tunnels and ffmpeg_streams as dicts by column name, read with sqlite3."""
        con = sqlite3.connect(self.store_path())
        con.row_factory = sqlite3.Row
        try:
            return {
                table: [dict(r) for r in con.execute(f"SELECT * FROM {table} ORDER BY rowid")]
                for table in ("cameras", "tunnels", "ffmpeg_streams")
            }
        finally:
            con.close()

    def rtsp_options(self, port, url, timeout=5.0):
        """The status line of an RTSP OPTIONS sent to 127.0.0.1:`port` of the tunnel server."""
        with self.cloud.entered():
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.settimeout(timeout)
            s.connect(("127.0.0.1", port))
            s.sendall(f"OPTIONS {url} RTSP/1.0\r\nCSeq: 1\r\n\r\n".encode())
            data = b""
            while b"\r\n" not in data:
                chunk = s.recv(1024)
                if not chunk:
                    break
                data += chunk
            return data.split(b"\r\n", 1)[0].decode(errors="replace")
        except OSError as e:
            return f"no answer ({e.strerror or e})"
        finally:
            s.close()

    def check(self, cameras, wait=20):
        """What the relay server and the tunnel server see of each camera, and the store's rows."""
        self.log(f"checking each relay's output on the relay server (waits up to {wait} s for video)")
        result = {"cameras": cameras, "rows": self.store_rows(), "relays": {}, "tunnels": {}}
        for cam in cameras:
            url = cam["relay_url"]
            arrived = self.recorder.wait_for_data(url, timeout=wait)
            video = probe(self.recorder.output_for(url)) if arrived else None
            result["relays"][url] = video
            self.log(
                f"  relay {url.rsplit('/', 1)[1][:12]}...: "
                + (f"{video[0]} video {video[1]}x{video[2]} arrives" if video else "no video")
            )
        self.log("checking each tunnel: RTSP OPTIONS to its port on the tunnel server")
        for cam in cameras:
            status = self.rtsp_options(cam["remote_port"], cam["stream_url"])
            result["tunnels"][cam["remote_port"]] = status
            self.log(f"  {self.server_ip}:{cam['remote_port']} -> camera {cam['camera']}: {status}")
        return result

    def leftovers(self, rows):
        """Processes recorded in the store's tunnel and relay rows that still run their command,
        and every process in the lan namespace other than the RTSP sources."""
        alive = []
        for pid in [r["pid"] for r in rows["tunnels"] + rows["ffmpeg_streams"]]:
            try:
                with open(f"/proc/{int(pid)}/cmdline", "rb") as f:
                    cmd = f.read().split(b"\0")[0].decode()
                with open(f"/proc/{int(pid)}/stat") as f:
                    zombie = f.read().rsplit(")", 1)[1].split()[0] == "Z"
            except (FileNotFoundError, ProcessLookupError, ValueError):
                continue
            if cmd in ("ssh", "ffmpeg") and not zombie:
                alive.append((int(pid), cmd))
        sources = {s.proc.pid for s in self.sources}
        out = subprocess.run([IP, "netns", "pids", self.lan.name], capture_output=True, text=True).stdout
        for pid in (int(p) for p in out.split()):
            if pid in sources or _parent(pid) in sources:
                continue
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    alive.append((pid, f.read().replace(b"\0", b" ").decode(errors="replace").strip()))
            except FileNotFoundError:
                pass
        return alive


def _parent(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (FileNotFoundError, ValueError):
        return None


def main(argv=None):
    parser = argparse.ArgumentParser(description="Runs the host example in a world of network namespaces.")
    parser.add_argument("--cameras", type=int, default=len(CAMERAS), choices=range(1, len(CAMERAS) + 1))
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder (logs, store, recordings)")
    args = parser.parse_args(argv)
    if os.geteuid() != 0:
        sys.exit("the world needs root: it makes network namespaces")
    folder = tempfile.mkdtemp(prefix="vidara-demo-")
    say(f"temporary folder {folder}")
    say("not exercised: the Wi-Fi tools, the hotspot and the captive portal (no radio here)")
    status = 1
    try:
        with World(folder, args.cameras) as world:
            status = world.run_device()
            checks = world.checks
            left = world.leftovers(checks["rows"]) if checks else []
        ok = (
            status == 0
            and checks is not None
            and len(checks["cameras"]) == args.cameras
            and all(checks["relays"].values())
            and all(s.startswith("RTSP/1.0 200") for s in checks["tunnels"].values())
            and not left
        )
        for pid, cmd in left:
            say(f"left running after the stop: {pid} {cmd}")
        say("done: every relay played and every tunnel forwarded" if ok else "FAILED (see the lines above)")
        return 0 if ok else 1
    finally:
        if args.keep:
            say(f"kept {folder}")
        else:
            subprocess.run(["rm", "-rf", "--one-file-system", folder], check=False)


if __name__ == "__main__":
    sys.exit(main())
