"""RTSP peers for tests, demos and soaks: a source serving a generated test
pattern (Debian's GStreamer RTSP server, run under Debian's own interpreter,
where `gi` is installed), a receiver that accepts one published stream
(`ffmpeg -rtsp_flags listen`), and `probe` to read what arrived.

Each peer is a child process, optionally started inside a network namespace
(`launcher`, e.g. `Netns.command([])`), and ends with `stop()`.
"""
import json
import os
import subprocess
import sys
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

    def __init__(self, address="127.0.0.1", port=8554, path="/cam", width=320, height=240, rate=15,
                 encoder="h264", pattern="ball", launcher=()):
        self.url = f"rtsp://{address}:{port}{path}"
        self.width, self.height = width, height
        self.proc = subprocess.Popen(
            [*launcher, SYSTEM_PYTHON, "-c", _SOURCE_SCRIPT, address, str(port), path, str(width), str(height),
             str(rate), encoder, pattern],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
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
            [*launcher, "ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-rtsp_flags", "listen",
             "-listen_timeout", str(timeout), "-i", self.url, "-c", "copy", "-bsf:v", "dump_extra", "-flush_packets", "1", "-f", "mpegts", self.output],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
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


def probe(path):
    """The first video stream of a file as ffprobe reads it: (codec name, width, height)."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height",
         "-of", "json", str(path)], capture_output=True, text=True, check=True, timeout=30).stdout
    streams = json.loads(out).get("streams", [])
    if not streams:
        return None
    s = streams[0]
    return s.get("codec_name"), s.get("width"), s.get("height")
