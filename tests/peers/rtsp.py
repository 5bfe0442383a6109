"""RTSP peers for tests, demos and soaks: a source serving a generated test
pattern (Debian's GStreamer RTSP server, run under Debian's own interpreter,
where `gi` is installed), a receiver that accepts one published stream
(`ffmpeg -rtsp_flags listen`), a recorder that accepts many publishers on one
address at any paths (GStreamer's RTSP server in RECORD mode), and `probe` to
read what arrived.

Each peer is a child process, optionally started inside a network namespace
(`launcher`, e.g. `Netns.command([])`), and ends with `stop()`.
"""

import json
import os
import subprocess
import time

# Debian's interpreter: python3-gi and the RTSP server's typelib live there.
SYSTEM_PYTHON = "/usr/bin/python3"

_SOURCE_SCRIPT = r"""
import sys
import gi
gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import Gst, GstRtspServer, GLib

address, port, path, width, height, rate, encoder, pattern = sys.argv[1:9]
Gst.init(None)
if encoder == "h264":
    chain = "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15 ! rtph264pay name=pay0 pt=96"
else:
    chain = "jpegenc ! rtpjpegpay name=pay0 pt=26"
launch = (f"( videotestsrc is-live=true pattern={pattern} ! video/x-raw,width={width},height={height},"
          f"framerate={rate}/1 ! {chain} )")
factory = GstRtspServer.RTSPMediaFactory()
factory.set_launch(launch)
factory.set_shared(True)
server = GstRtspServer.RTSPServer()
server.set_address(address)
server.set_service(port)
server.get_mount_points().add_factory(path, factory)
if server.attach(None) == 0:
    sys.exit("cannot listen")
print("ready", flush=True)
GLib.MainLoop().run()
"""

_RECORDER_SCRIPT = r"""
import os
import sys
import gi
gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import Gst, GstRtspServer, GLib

address, port, folder = sys.argv[1:4]
Gst.init(None)
mounted = set()


def output_for(path):
    return os.path.join(folder, path.strip("/").replace("/", "_") + ".ts")


class AnyPath(GstRtspServer.RTSPMountPoints):
    # ANNOUNCE needs a factory mounted at the exact path: mount one for every
    # path asked for, before the server looks it up.
    def do_make_path(self, url):
        path = GstRtspServer.RTSPMountPoints.do_make_path(self, url)
        if path and path not in mounted and all(c.isalnum() or c in "/_-." for c in path) and ".." not in path:
            mounted.add(path)
            factory = GstRtspServer.RTSPMediaFactory()
            factory.set_transport_mode(GstRtspServer.RTSPTransportMode.RECORD)
            # The relay sends MPEG-4 Part 2 video: kept as it is, its headers repeated in band.
            factory.set_launch("( rtpmp4vdepay name=depay0 ! mpeg4videoparse config-interval=-1 ! mpegtsmux"
                               f" ! filesink location={output_for(path)} )")
            self.add_factory(path, factory)
            print(f"mounted {path}", flush=True)
        return path


server = GstRtspServer.RTSPServer()
server.set_address(address)
server.set_service(port)
server.set_mount_points(AnyPath())
if server.attach(None) == 0:
    sys.exit("cannot listen")
print("ready", flush=True)
GLib.MainLoop().run()
"""


def _wait_listening(port, launcher, deadline):
    """Waits until a TCP socket listens on `port` (in `launcher`'s namespace). Looks at the
    socket table: a probing connection would be taken as the one publisher."""
    while time.monotonic() < deadline:
        out = subprocess.run([*launcher, "ss", "-Hltn", f"sport = :{port}"], capture_output=True, text=True).stdout
        if out.strip():
            return True
        time.sleep(0.1)
    return False


class _Peer:
    proc = None

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
        if self.proc:
            self.proc.wait(timeout=10)
            for pipe in (self.proc.stdout, self.proc.stderr):
                if pipe:
                    pipe.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class RtspSource(_Peer):
    """Serves a generated test pattern at rtsp://ADDRESS:PORT/PATH (H.264, or JPEG with
    encoder="jpeg"); `pattern` is a videotestsrc pattern ("ball" moves, "snow" is noise)."""

    def __init__(
        self,
        address="127.0.0.1",
        port=8554,
        path="/cam",
        width=320,
        height=240,
        rate=15,
        encoder="h264",
        pattern="ball",
        launcher=(),
    ):
        self.url = f"rtsp://{address}:{port}{path}"
        self.width, self.height = width, height
        self.proc = subprocess.Popen(
            [
                *launcher,
                SYSTEM_PYTHON,
                "-c",
                _SOURCE_SCRIPT,
                address,
                str(port),
                path,
                str(width),
                str(height),
                str(rate),
                encoder,
                pattern,
            ],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        line = self.proc.stdout.readline()
        if line.strip() != "ready":
            self.proc.kill()
            reason = self.proc.stderr.read()
            self.stop()
            raise RuntimeError(f"RTSP source did not start: {reason}")


class RtspReceiver(_Peer):
    """Accepts one stream published to rtsp://ADDRESS:PORT/PATH and writes it to `output`
    (MPEG-TS, streams copied as they arrive, codec headers repeated in band); ends when the publisher goes away."""

    def __init__(self, output, address="127.0.0.1", port=8555, path="/relay", launcher=(), timeout=30):
        self.url = f"rtsp://{address}:{port}{path}"
        self.output = str(output)
        self.proc = subprocess.Popen(
            [
                *launcher,
                "ffmpeg",
                "-hide_banner",
                "-loglevel",
                "error",
                "-y",
                "-rtsp_flags",
                "listen",
                "-listen_timeout",
                str(timeout),
                "-i",
                self.url,
                "-c",
                "copy",
                "-bsf:v",
                "dump_extra",
                "-flush_packets",
                "1",
                "-f",
                "mpegts",
                self.output,
            ],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
        )
        if not _wait_listening(port, launcher, time.monotonic() + 10):
            self.stop()
            raise RuntimeError("RTSP receiver did not listen")

    def wait_for_data(self, size=20000, timeout=30):
        """True once `size` bytes have arrived."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(self.output) and os.path.getsize(self.output) >= size:
                return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.2)
        return os.path.exists(self.output) and os.path.getsize(self.output) >= size

    def wait_end(self, timeout=30):
        """The receiver's exit status once the publisher has gone, or None while it still receives."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None


class RtspRecorder(_Peer):
    """Accepts streams published to rtsp://ADDRESS:PORT/<any path>, several at once, as a
    relay server does, and writes each to a file of its own in `folder` (`output_for(url)`,
    MPEG-TS, MPEG-4 Part 2 video as the relay sends it). `mounted()` lists the paths published to."""

    def __init__(self, folder, address="127.0.0.1", port=8554, launcher=()):
        self.folder = os.path.abspath(str(folder))
        os.makedirs(self.folder, exist_ok=True)
        self.base_url = f"rtsp://{address}:{port}"
        self.log = os.path.join(self.folder, "recorder.log")
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(
                [*launcher, SYSTEM_PYTHON, "-c", _RECORDER_SCRIPT, address, str(port), self.folder],
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=log,
            )
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and self.proc.poll() is None and "ready" not in self._read_log():
            time.sleep(0.05)
        if "ready" not in self._read_log():
            self.stop()
            raise RuntimeError(f"RTSP recorder did not start: {self._read_log()}")

    def _read_log(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def mounted(self):
        return [line.split(" ", 1)[1] for line in self._read_log().splitlines() if line.startswith("mounted ")]

    def output_for(self, url):
        """The file that receives what is published to `url`."""
        path = url.split("://", 1)[-1].partition("/")[2].partition("?")[0]
        return os.path.join(self.folder, path.strip("/").replace("/", "_") + ".ts")

    def wait_for_data(self, url, size=20000, timeout=30):
        """True once `size` bytes published to `url` have arrived."""
        output = self.output_for(url)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(output) and os.path.getsize(output) >= size:
                return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.2)
        return os.path.exists(output) and os.path.getsize(output) >= size


def probe(path):
    """The first video stream of a file as ffprobe reads it: (codec name, width, height)."""
    out = subprocess.run(
        [
            "ffprobe",
            "-v",
            "error",
            "-select_streams",
            "v:0",
            "-show_entries",
            "stream=codec_name,width,height",
            "-of",
            "json",
            str(path),
        ],
        capture_output=True,
        text=True,
        check=True,
        timeout=30,
    ).stdout
    streams = json.loads(out).get("streams", [])
    if not streams:
        return None
    s = streams[0]
    return s.get("codec_name"), s.get("width"), s.get("height")
