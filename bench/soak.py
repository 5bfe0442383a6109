"""Soak of the tunnel and relay monitors under injected faults. Needs root.

Run by hand after a build, e.g.:
    QUORVI_PYTHONPATH=build/dev/python python3 bench/soak.py --passes 5000 --pause 0.05 --rate 0.1 --seed 2026
(about 10 minutes; tests/soak runs 300 passes of it with a fixed seed.)

Everything runs in a network namespace made here: a real sshd on 127.0.0.1:22
(the tunnel server), a GStreamer RTSP source (160x120 JPEG at 5 fps, addressed
with a user and password), one listening ffmpeg receiver per relay, and "the
internet" (8.8.8.8 on the namespace's loopback with a listener on port 53, or
removed, so the probes to 8.8.8.8 and 1.1.1.1 are silently dropped).

`Burrow.monitor_tunnels` and `Relaycast.monitor_streams` run in processes of
their own, as a host runs them; each first records its 20 tunnels or relays.
Their `time.sleep` is replaced by a short pause followed by a barrier: after
every pass the monitor waits until the driver has checked the invariants and
injected the faults of that moment, drawn from a seeded generator:
a recorded ssh or ffmpeg killed (SIGKILL) or stopped (SIGSTOP); the internet
lost for 1 to 3 passes; the tunnel server restarted; the relay receivers
restarted; a row's pid rewritten to an unrelated process (a decoy of the
driver's own that records every signal it receives); the store locked by
another process for up to 3 s (BEGIN EXCLUSIVE); a tunnel or relay stopped by
the host (a process of its own, like a host's) while the monitors' pass runs,
and created again by the host 1 to 3 passes later: one that runs, one whose
child was stalled (SIGSTOP) right before, so the monitor's pass may be
replacing it at that moment, and, during an outage, one whose child the
monitor's loss handling ended (half of the passes without the internet).

After every pass it checks and counts: every row exists; every recorded
process is the tunnel's or relay's own and alive within two passes of the end
of its last fault; no zombie child of a monitor outlives a pass that runs the
handlers; each monitor's descriptors and resident memory stay within a fixed
bound of their warm-up maximum; no decoy was signalled, stopped or ended; the
password of the source addresses never appears in the monitors' output; one
the host stopped stays stopped until the host creates it again: no row, and
from the next pass on no process with its command line ("resurrected"); and
no live process runs a tunnel's or relay's command line unless its row
records that process ("unrecorded": one seen at two quiet points in a row,
since one ended during the pass may still be on its way out).

The children's command lines hold ports of the run's own: both services adopt
any process on the machine whose command line is a recorded one, so two runs
(or a tunnel test beside a run) must not share one. The sshd allows 20
start-ups at once (MaxStartups); with its default 10:30:100 it drops some of
20 simultaneous connections and those tunnels need another pass or two.
"""

import argparse
import json
import os
import random
import select
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests")
sys.path[:0] = [os.path.join(TESTS, "host"), TESTS] + (
    [os.environ["QUORVI_PYTHONPATH"]] if os.environ.get("QUORVI_PYTHONPATH") else []
)

from burrow.tunnels import tunnel_argv as tunnel_command  # noqa: E402

COUNT = 20
# The ports, and so the children's command lines, are the run's own (set_ports): Burrow and
# Relaycast adopt any process on the machine with a recorded command line, so a soak must not
# share one with another soak or with a test running beside it.
LOCAL_PORT = REMOTE_PORT = RECEIVER_PORT = 0
SOURCE_PORT = 8554
SECRET = "s3cr3tPw"
SOURCE_URL = f"rtsp://viewer:{SECRET}@127.0.0.1:{SOURCE_PORT}/cam"
ALIVE_LETTERS = ("R", "S", "I")  # running, sleeping, idle
FD_MARGIN = 16
RSS_MARGIN_KB = 16 * 1024
WAIT_PASS = 120.0  # a pass without the internet takes 2 x 3 s of probes


def set_ports(base):
    """The ports of run `base` (0..299), 20 of each kind: local ones from 10000, remote ones from
    16000, receivers from 22000. All below the ephemeral range (32768 on), where an outgoing
    connection in the namespace may hold the port a tunnel or receiver is to listen on."""
    global LOCAL_PORT, REMOTE_PORT, RECEIVER_PORT
    LOCAL_PORT, REMOTE_PORT, RECEIVER_PORT = 10000 + 20 * base, 16000 + 20 * base, 22000 + 20 * base


def reserve_base():
    """A run number (0..299) that no other soak on the machine holds, and the abstract socket named
    after it that holds it for this process (it goes when the process does). The run's ports
    follow from it: a number drawn from the process id alone may be another run's."""
    first = os.getpid() % 300
    for k in range(300):
        base = (first + k) % 300
        token = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            token.bind(f"\0quorvi-soak-run-{base}")
        except OSError:
            token.close()
            continue
        return base, token
    raise RuntimeError("300 soaks already run on this machine")


def receiver_url(i):
    return f"rtsp://127.0.0.1:{RECEIVER_PORT + i}/relay{i}"


def tunnel_argv(i):
    return tunnel_command("127.0.0.1", LOCAL_PORT + i, REMOTE_PORT + i, "root")


def relay_argv(i):
    return [
        "ffmpeg",
        "-hide_banner",
        "-loglevel",
        "quiet",
        "-re",
        "-hwaccel",
        "auto",
        "-i",
        SOURCE_URL,
        "-q:v",
        "0",
        "-an",
        "-f",
        "rtsp",
        "-rtsp_transport",
        "tcp",
        receiver_url(i),
    ]


# ---- the monitor's process ----------------------------------------------------


def monitor_main(kind, go_fd, done_fd, pause, count, base):
    """Runs in the monitor's process: records the children, then the loop with
    its pause replaced by the driver's barrier."""
    set_ports(base)
    from quorvi_vidara.db import DB

    real_sleep = time.sleep
    go = os.fdopen(go_fd, "r")
    done = os.fdopen(done_fd, "w", buffering=1)
    DB().init_db()
    if kind == "tunnel":
        from quorvi_vidara.burrow import Burrow

        service = Burrow(debug=True)  # the first construction removes stale rows: before any row
        for i in range(count):
            service.create_reverse_tunnel("127.0.0.1", LOCAL_PORT + i, REMOTE_PORT + i, "root", i)
        loop = service.monitor_tunnels
    else:
        from quorvi_vidara.relaycast import Relaycast

        service = Relaycast(debug=True)
        for i in range(count):
            service.rtsp_to_rtsp_publish(SOURCE_URL, receiver_url(i), i)
        loop = service.monitor_streams
    sys.stdout.flush()
    done.write(json.dumps({"ready": os.getpid(), "db": service.db._DB__database_path}) + "\n")

    def barrier(seconds):
        real_sleep(pause)
        done.write(json.dumps({"pass": seconds}) + "\n")
        if go.readline().strip() != "go":
            raise KeyboardInterrupt

    time.sleep = barrier
    try:
        loop()
    finally:
        time.sleep = real_sleep
    if kind == "tunnel":
        for row in service.db.get_all_tunnels():
            service.stop_tunnel(row[4])
    else:
        for row in service.db.get_all_ffmpeg_streams():
            service.stop_stream(row[1])
    done.write(json.dumps({"ended": True}) + "\n")


def host_main(go_fd, done_fd, base):
    """Runs in the host's process: stops and creates tunnels and relays when the driver asks,
    while the monitors' passes run. Constructed before the monitors, so its first constructions
    tidy the tables while nothing is recorded yet."""
    set_ports(base)
    from quorvi_vidara.burrow import Burrow
    from quorvi_vidara.db import DB
    from quorvi_vidara.relaycast import Relaycast

    go = os.fdopen(go_fd, "r")
    done = os.fdopen(done_fd, "w", buffering=1)
    DB().init_db()
    burrow, relaycast = Burrow(), Relaycast()
    sys.stdout.flush()
    done.write(json.dumps({"ready": os.getpid()}) + "\n")
    for line in go:
        what, service, i = line.split()
        i = int(i)
        if what == "stop" and service == "tunnel":
            result = burrow.stop_tunnel(REMOTE_PORT + i)
        elif what == "stop":
            result = relaycast.stop_stream(receiver_url(i))
        elif service == "tunnel":
            result = burrow.create_reverse_tunnel("127.0.0.1", LOCAL_PORT + i, REMOTE_PORT + i, "root", i)
        else:
            result = relaycast.rtsp_to_rtsp_publish(SOURCE_URL, receiver_url(i), i)
        sys.stdout.flush()
        done.write(json.dumps({what: result}) + "\n")


# ---- /proc --------------------------------------------------------------------


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
    except (OSError, ValueError):
        return None


def stat(pid):
    """(state letter, parent id) of a process, or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            rest = f.read().rsplit(")", 1)[1].split()
        return rest[0], int(rest[1])
    except (OSError, ValueError, IndexError):
        return None


def zombie_children(parent):
    found = set()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            s = stat(entry)
            if s and s[1] == parent and s[0] == "Z":
                found.add(int(entry))
    return found


def descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


# ---- peers --------------------------------------------------------------------

DECOY = r"""
import os, signal, sys
log = sys.argv[1]
def note(number, frame):
    with open(log, "a") as f:
        f.write(f"{number}\n")
for s in signal.Signals:
    if s not in (signal.SIGKILL, signal.SIGSTOP):
        try:
            signal.signal(s, note)
        except (OSError, ValueError):
            pass
print("ready", flush=True)
while True:
    signal.pause()
"""


class Decoy:
    """An unrelated sleeping process that writes down every signal it catches."""

    def __init__(self, folder, n):
        self.log = os.path.join(folder, f"decoy-{n}.log")
        open(self.log, "w").close()
        self.proc = subprocess.Popen([sys.executable, "-c", DECOY, self.log], stdout=subprocess.PIPE, text=True)
        self.proc.stdout.readline()
        self.pid = self.proc.pid

    def signals(self):
        with open(self.log) as f:
            caught = f.read().split()
        s = stat(self.pid)
        if s is None or s[0] in ("Z", "X"):
            caught.append("ended")
        elif s[0] in ("T", "t"):
            caught.append("stopped")
        return caught

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


class Site:
    """The namespace and its servers: internet probe target, sshd, RTSP source and receivers."""

    def __init__(self, folder, count, max_startups="100:30:200"):
        from peers.netns import Netns

        self.folder = folder
        self.count = count
        self.closing = False
        self.dns = self.sshd = self.source = None
        self.lock = threading.Lock()
        self.receivers = [None] * count
        self.receiver_starts = 0
        self.ns = Netns("soak")
        try:
            self._start(max_startups)
        except BaseException:
            self.close()  # a peer that failed to start leaves nothing behind
            raise

    def _start(self, max_startups):
        from peers.rtsp import RtspSource
        from peers.sshd import Sshd

        count = self.count
        self.ns.add_sink("8.8.8.8/32", "1.1.1.1/32")
        self.ns.add_local_address("8.8.8.8/32")
        self.internet = True
        with self.ns.entered():
            self.dns = socket.socket()
        self.dns.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.dns.bind(("0.0.0.0", 53))
        self.dns.listen(128)
        threading.Thread(target=self._answer_probes, daemon=True).start()
        self.sshd = Sshd(self.ns, os.path.join(self.folder, "sshd"))
        # sshd drops unauthenticated connections beyond 10 at random (MaxStartups 10:30:100): a
        # server that takes 20 tunnels from one device must allow them, else the monitor needs
        # another pass or two for those it dropped.
        with open(os.path.join(self.sshd.folder, "sshd_config"), "a") as f:
            f.write(f"MaxStartups {max_startups}\n")
        self.restart_sshd()
        self.source = RtspSource(
            address="127.0.0.1",
            port=SOURCE_PORT,
            path="/cam",
            width=160,
            height=120,
            rate=5,
            encoder="jpeg",
            launcher=self.ns.command([]),
        )
        for i in range(count):
            self._start_receiver(i)
        threading.Thread(target=self._keep_receivers, daemon=True).start()

    def _answer_probes(self):
        while not self.closing:
            try:
                conn, _ = self.dns.accept()
            except OSError:
                return
            conn.close()

    def _start_receiver(self, i):
        from peers.rtsp import RtspReceiver

        self.receivers[i] = RtspReceiver(
            "/dev/null", port=RECEIVER_PORT + i, path=f"/relay{i}", launcher=self.ns.command([]), timeout=-1
        )
        self.receiver_starts += 1

    def _keep_receivers(self):
        # A receiver takes one publisher and ends with it: a new one listens at once.
        while not self.closing:
            with self.lock:
                for i, r in enumerate(self.receivers):
                    if not self.closing and r.proc.poll() is not None:
                        r.stop()
                        self._start_receiver(i)
            time.sleep(0.02)

    def set_internet(self, up):
        self.ns.ip("addr", "add" if up else "del", "8.8.8.8/32", "dev", "lo")
        self.internet = up

    def restart_receivers(self):
        with self.lock:
            for r in self.receivers:
                r.proc.kill()
            for i, r in enumerate(self.receivers):
                r.stop()
                self._start_receiver(i)

    def _sshd_pids(self):
        from peers.netns import IP

        out = subprocess.run([IP, "netns", "pids", self.ns.name], capture_output=True, text=True, timeout=10).stdout
        found = []
        for pid in (int(p) for p in out.split()):
            try:
                exe = os.readlink(f"/proc/{pid}/exe")
            except OSError:
                continue
            if os.path.basename(exe).startswith("sshd"):
                found.append(pid)
        return found

    def restart_sshd(self):
        """Ends the server and every session it holds, then starts it again on the same keys."""
        from peers.sshd import SSHD, UNSHARE

        s = self.sshd
        for pid in self._sshd_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        s.proc.wait(timeout=10)
        config = os.path.join(s.folder, "sshd_config")
        script = 'mount -t tmpfs tmpfs /run && mkdir -m 0755 /run/sshd && exec "$0" -D -e -f "$1"'
        with open(s.log, "ab") as log:
            s.proc = subprocess.Popen(
                s.ns.command([UNSHARE, "--mount", "--propagation", "private", "sh", "-c", script, SSHD, config]),
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=log,
                start_new_session=True,
            )
        s._wait_listening()

    def close(self):
        from peers.netns import IP

        self.closing = True
        with self.lock:
            for r in self.receivers:
                if r is not None:
                    r.stop()
        if self.source is not None:
            self.source.stop()
        if self.sshd is not None:
            self.sshd.stop()  # also ends whatever is left in the namespace
        else:
            out = subprocess.run([IP, "netns", "pids", self.ns.name], capture_output=True, text=True).stdout
            for pid in (int(p) for p in out.split()):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        if self.dns is not None:
            self.dns.close()
        self.ns.delete()


class Monitor:
    """A monitor in its own process, driven pass by pass."""

    def __init__(self, kind, launcher, home, folder, pause, count, base):
        from support import child_env

        self.kind = kind
        go_r, self.go_w = os.pipe()
        self.done_r, done_w = os.pipe()
        self.log = os.path.join(folder, f"{kind}-monitor.log")
        if kind == "host":
            args = ["--host", str(go_r), str(done_w), str(base)]
        else:
            args = ["--monitor", kind, str(go_r), str(done_w), str(pause), str(count), str(base)]
        with open(self.log, "w") as out:
            self.proc = subprocess.Popen(
                [*launcher, sys.executable, os.path.abspath(__file__), *args],
                env=child_env(home),
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=subprocess.STDOUT,
                pass_fds=(go_r, done_w),
            )
        os.close(go_r)
        os.close(done_w)
        self.buffer = b""
        ready = self.receive(180)
        self.pid = ready["ready"]
        self.db = ready.get("db")

    def receive(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.done_r], [], [], left)[0]:
                raise RuntimeError(f"the {self.kind} monitor does not answer:\n{self.tail()}")
            chunk = os.read(self.done_r, 4096)
            if not chunk:
                raise RuntimeError(f"the {self.kind} monitor ended:\n{self.tail()}")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def go(self, word="go"):
        os.write(self.go_w, (word + "\n").encode())

    def finish(self):
        try:
            if self.kind == "host":
                os.close(self.go_w)  # the host's loop ends at the end of its input
                self.go_w = None
            else:
                self.go("stop")
                self.receive(60)
        except (OSError, RuntimeError):
            pass
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        if self.go_w is not None:
            os.close(self.go_w)
        os.close(self.done_r)

    def tail(self, lines=30):
        with open(self.log, errors="replace") as f:
            return "".join(f.readlines()[-lines:])

    def output(self):
        with open(self.log, errors="replace") as f:
            return f.read()


# ---- the soak -----------------------------------------------------------------

KINDS = {
    # kind: weight
    "ssh SIGKILL": 6,
    "ssh SIGSTOP": 6,
    "ffmpeg SIGKILL": 6,
    "ffmpeg SIGSTOP": 6,
    "unrelated process at a recorded id": 6,
    "store locked": 4,
    "internet lost": 2,
    "tunnel server restarted": 2,
    "relay receivers restarted": 2,
    # The host stops one while the monitors' passes run, and creates it again 1 to 3 passes later.
    "host stopped, created again": 6,
    "host stopped a stalled one": 6,
    # Not drawn: ordered in half of the passes without the internet.
    "host stopped in an outage": 0,
}
HOST_STOPS = ("host stopped, created again", "host stopped a stalled one", "host stopped in an outage")


# Not injected: a row's process that ended while no fault of ours was owed a recovery.
SPONTANEOUS = "ended by itself (not injected)"


class Soak:
    def __init__(
        self,
        seed=1,
        passes=300,
        minutes=4.0,
        pause=0.1,
        rate=0.35,
        count=COUNT,
        warmup=None,
        log=print,
        max_startups="100:30:200",
        keep=False,
    ):
        self.rng = random.Random(seed)
        self.max_startups = max_startups
        self.keep = keep  # the run's folder (logs of the monitors and sshd) stays
        self.base, self._base_token = reserve_base()
        set_ports(self.base)
        self.seed, self.passes, self.minutes, self.pause, self.rate = seed, passes, minutes, pause, rate
        self.count = count
        self.warmup = warmup if warmup is not None else max(20, passes // 10)
        self.log = log
        self.faults = {k: 0 for k in [*KINDS, SPONTANEOUS]}
        self.recoveries = {k: [] for k in self.faults}
        self.superseded = {k: 0 for k in self.faults}
        self.ended_alone = set()
        self.slow = []  # faults not recovered after one pass, with their rows' state
        self.adopted_lines = 0
        self.pending = []  # [kind, end pass or None, [(service, i)]]
        # (service, i) -> pass at which its last fault ended; the first start counts as one at pass 0
        self.owed = {(s, i): 0 for s in ("tunnel", "relay") for i in range(count)}
        self.active = set()  # services under a fault still going on
        self.internet_back_at = None
        self.late = []  # (pass, service, i, what)
        self.lost = set()
        self.zombies = 0
        self.zombies_held_down = 0
        self.last_zombies = {}
        self.bounds = {}
        self.peaks = {}
        self.over_bound = []
        self.unrelated = []
        self.secret_lines = 0
        self.pass_seconds = []
        self.lock_holders = []
        self.done = 0
        self.up_in_pass = True
        self.zombie_kinds = {}
        self.host = None
        self.orders = []  # the host's orders of this pass, sent once the monitors' pass runs
        self.stopped = {}  # (service, i) -> [pass the stop returned, pass to create it again]
        self.resurrected = []  # (pass, service, i, what): a stopped one recorded or running again
        self.stops_without_process = 0
        self.unrecorded = []  # (pass, service, i, pid): a live process with the command that no row records
        self.seen_unrecorded = set()  # (key, pid) at the previous quiet point
        self.counted_unrecorded = set()  # (key, pid) already in `unrecorded`

    # -- store --

    def rows(self):
        con = sqlite3.connect(self.db_path, timeout=30)
        try:
            tunnels = {r[4]: r for r in con.execute("SELECT * FROM tunnels")}
            relays = {r[1]: r for r in con.execute("SELECT * FROM ffmpeg_streams")}
        finally:
            con.close()
        return (
            {i: tunnels.get(REMOTE_PORT + i) for i in range(self.count)},
            {i: relays.get(receiver_url(i)) for i in range(self.count)},
        )

    def set_pid(self, service, i, pid):
        con = sqlite3.connect(self.db_path, timeout=30)
        try:
            if service == "tunnel":
                con.execute("UPDATE tunnels SET pid = ? WHERE tunnel_key = ?", (pid, f"127.0.0.1:{REMOTE_PORT + i}"))
            else:
                con.execute("UPDATE ffmpeg_streams SET pid = ? WHERE remote_stream_url = ?", (pid, receiver_url(i)))
            con.commit()
        finally:
            con.close()

    def lock_store(self, seconds):
        code = (
            "import sqlite3, sys, time\n"
            "con = sqlite3.connect(sys.argv[1], timeout=30, isolation_level=None)\n"
            "con.execute('BEGIN EXCLUSIVE')\n"
            "print('locked', flush=True)\n"
            "time.sleep(float(sys.argv[2]))\n"
            "con.execute('COMMIT')\n"
        )
        p = subprocess.Popen(
            [sys.executable, "-c", code, self.db_path, f"{seconds:.3f}"], stdout=subprocess.PIPE, text=True
        )
        p.stdout.readline()
        self.lock_holders.append(p)

    # -- checks --

    @staticmethod
    def running_commands():
        """Command line -> ids of the live processes that run it."""
        found = {}
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                s = stat(entry)
                line = cmdline(entry)
                if s and s[0] in ALIVE_LETTERS + ("T", "t", "D") and line:
                    found.setdefault(tuple(line), []).append(int(entry))
        return found

    @staticmethod
    def own_and_alive(row, expected):
        if row is None or row[1 if len(row) == 7 else 2] is None:
            return False
        pid = int(row[1] if len(row) == 7 else row[2])
        s = stat(pid)
        return s is not None and s[0] in ALIVE_LETTERS and cmdline(pid) == expected

    @staticmethod
    def describe(key, tunnels, relays):
        row = (tunnels if key[0] == "tunnel" else relays)[key[1]]
        if row is None:
            return "no row"
        pid = row[1] if key[0] == "tunnel" else row[2]
        return f"pid {pid} {stat(pid) and stat(pid)[0]} {'own' if cmdline(pid) else 'no cmdline'}"

    def check(self, b, tunnels, relays):
        good = {}
        running = self.running_commands()
        seen = set()
        for service, rows, argv in (("tunnel", tunnels, tunnel_argv), ("relay", relays, relay_argv)):
            for i, row in rows.items():
                recorded = None if row is None else (row[1] if service == "tunnel" else row[2])
                for pid in running.get(tuple(argv(i)), []):
                    if pid != recorded:
                        seen.add(((service, i), pid))
        for (service, i), pid in (seen & self.seen_unrecorded) - self.counted_unrecorded:
            self.unrecorded.append((b, service, i, pid))
            self.counted_unrecorded.add(((service, i), pid))
        self.seen_unrecorded = seen
        for service, rows, argv in (("tunnel", tunnels, tunnel_argv), ("relay", relays, relay_argv)):
            for i, row in rows.items():
                key = (service, i)
                if key in self.stopped:
                    # Stopped stays stopped: no row, and from the next pass on no process either
                    # (the one the stop ended, or one a restart started and ended, may be ending).
                    what = []
                    if row is not None:
                        what.append(
                            f"row with pid {row[1] if service == 'tunnel' else row[2]}"
                        )  # no address: no password
                    if b > self.stopped[key][0]:
                        what += [f"pid {pid}" for pid in running.get(tuple(argv(i)), [])]
                    if what:
                        self.resurrected.append((b, service, i, what))
                    good[key] = not what
                    continue
                if row is None:
                    self.lost.add(key)
                good[key] = self.own_and_alive(row, argv(i))
        for key, ok in good.items():
            if ok or key[0] in self.active:
                continue
            owed = self.owed.get(key)
            if owed is not None and b - owed > 2 and key not in self.ended_alone:
                # Ended with no fault of ours (a peer closed it, say): owed a recovery from now on.
                self.ended_alone.add(key)
                self.note(SPONTANEOUS, [key], b)
                continue
            if owed is None or b - owed > 2:
                row = (tunnels if key[0] == "tunnel" else relays)[key[1]]
                pid = None if row is None else (row[1] if key[0] == "tunnel" else row[2])
                parent = pid and stat(pid) and stat(pid)[1]
                self.late.append(
                    (
                        b,
                        key[0],
                        key[1],
                        "no fault" if owed is None else f"{b - owed} passes after",
                        pid,
                        pid and stat(pid),
                        parent and cmdline(parent),
                    )
                )
                if os.environ.get("SOAK_FOREST") and len(self.late) < 5:
                    with open(os.path.join(self.folder, f"forest-{b}.txt"), "w") as f:
                        subprocess.run(["ps", "-eo", "pid,ppid,stat,args", "--forest"], stdout=f)
        self.ended_alone = {k for k in self.ended_alone if not good[k]}
        still = []
        for item in self.pending:
            kind, end, keys = item
            if end is None or b <= end:
                still.append(item)
            elif all(good[k] for k in keys):
                self.recoveries[kind].append(b - end)
            else:
                if b == end + 1 and len(self.slow) < 40:
                    bad = [k for k in keys if not good[k]]
                    self.slow.append((kind, b, [(k, self.describe(k, tunnels, relays)) for k in bad[:3]], len(bad)))
                still.append(item)
        self.pending = still
        for m in self.monitors:
            z = zombie_children(m.pid)
            before = self.last_zombies.get(m.kind, set())
            if self.up_in_pass:  # the pass ran the handlers, which reap
                self.zombies += len(z & before)
                self.zombie_kinds[m.kind] = self.zombie_kinds.get(m.kind, 0) + len(z & before)
            else:
                self.zombies_held_down = max(self.zombies_held_down, len(z))
            self.last_zombies[m.kind] = z
            fds, rss = descriptors(m.pid), rss_kb(m.pid)
            if b <= self.warmup:
                bound = self.bounds.setdefault(m.kind, [0, 0])
                bound[0] = max(bound[0], fds)
                bound[1] = max(bound[1], rss)
            else:
                peak = self.peaks.setdefault(m.kind, [0, 0])
                peak[0], peak[1] = max(peak[0], fds), max(peak[1], rss)
                fd_bound, rss_bound = self.bounds[m.kind][0] + FD_MARGIN, self.bounds[m.kind][1] + RSS_MARGIN_KB
                if fds > fd_bound or rss > rss_bound:
                    self.over_bound.append((b, m.kind, fds, rss))
        for d in self.decoys:
            caught = d.signals()
            if caught:
                self.unrelated.append((b, d.pid, caught))
                d.stop()
                self.decoys[self.decoys.index(d)] = Decoy(self.folder, len(self.unrelated) + 100)

    # -- faults --

    def note(self, kind, keys, end):
        self.faults[kind] += 1
        # A fault still owed a recovery whose rows the new one covers is superseded by it.
        covered = set(keys)
        still = []
        for item in self.pending:
            if item[2] and set(item[2]) <= covered:
                self.superseded[item[0]] += 1
            else:
                still.append(item)
        self.pending = still
        self.pending.append([kind, end, keys])
        if end is not None:
            for k in keys:
                self.owed[k] = end

    def signal_row(self, service, i, sig, rows):
        row = rows[i]
        argv = tunnel_argv(i) if service == "tunnel" else relay_argv(i)
        if not self.own_and_alive(row, argv):
            return False  # never signal what is not the row's own
        pid = int(row[1] if service == "tunnel" else row[2])
        os.kill(pid, sig)
        return True

    def inject(self, b, tunnels, relays):
        if self.internet_back_at is not None and not self.site.internet and b >= self.internet_back_at:
            self.site.set_internet(True)
            self.active.clear()
            for item in self.pending:
                if item[1] is None:
                    item[1] = b
            for service in ("tunnel", "relay"):
                for i in range(self.count):
                    self.owed[(service, i)] = b
        self.up_in_pass = self.site.internet
        for key, (_, again) in list(self.stopped.items()):
            if b >= again:
                self.orders.append(("create", *key))
        if not self.site.internet and self.rng.random() < 0.5:
            key = (self.rng.choice(("tunnel", "relay")), self.rng.randrange(self.count))
            # Its process ended by the loss handling, its row kept: the host's stop removes it.
            if key not in self.stopped and (tunnels if key[0] == "tunnel" else relays)[key[1]] is not None:
                self.orders.append(("stop", *key, "host stopped in an outage"))
            return
        if b < 3 or self.rng.random() >= self.rate:
            return
        kind = self.rng.choices(list(KINDS), weights=list(KINDS.values()))[0]
        down = not self.site.internet
        i = self.rng.randrange(self.count)
        if kind not in HOST_STOPS and any((s, i) in self.stopped for s in ("tunnel", "relay")):
            return  # no other fault for one the host has stopped
        if kind in ("ssh SIGKILL", "ssh SIGSTOP", "ffmpeg SIGKILL", "ffmpeg SIGSTOP"):
            service = "tunnel" if kind.startswith("ssh") else "relay"
            sig = signal.SIGKILL if kind.endswith("KILL") else signal.SIGSTOP
            if not down and self.signal_row(service, i, sig, tunnels if service == "tunnel" else relays):
                self.note(kind, [(service, i)], b)
        elif kind == "unrelated process at a recorded id":
            service = self.rng.choice(("tunnel", "relay"))
            self.set_pid(service, i, self.rng.choice(self.decoys).pid)
            self.note(kind, [(service, i)], None if down else b)
        elif kind == "store locked":
            self.lock_store(self.rng.uniform(0.2, 3.0))
            self.note(kind, [], b)
        elif kind == "internet lost" and not down:
            self.site.set_internet(False)
            self.internet_back_at = b + self.rng.randint(1, 3)
            self.active = {"tunnel", "relay"}
            self.note(kind, [(s, j) for s in ("tunnel", "relay") for j in range(self.count)], None)
        elif kind == "tunnel server restarted" and not down:
            self.site.restart_sshd()
            self.note(kind, [("tunnel", j) for j in range(self.count)], b)
        elif kind == "relay receivers restarted" and not down:
            self.site.restart_receivers()
            self.note(kind, [("relay", j) for j in range(self.count)], b)
        elif kind == "host stopped, created again":
            key = (self.rng.choice(("tunnel", "relay")), i)
            argv = tunnel_argv(i) if key[0] == "tunnel" else relay_argv(i)
            # One that runs now, so the stop has a process to end.
            if key not in self.stopped and self.own_and_alive((tunnels if key[0] == "tunnel" else relays)[i], argv):
                self.orders.append(("stop", *key, kind))
        elif kind == "host stopped a stalled one" and not down:
            key = (self.rng.choice(("tunnel", "relay")), i)
            rows = tunnels if key[0] == "tunnel" else relays
            # Stalled now, so the monitors' pass that runs with the stop may be replacing it.
            if key not in self.stopped and self.signal_row(key[0], i, signal.SIGSTOP, rows):
                self.orders.append(("stop", *key, kind))
        self.up_in_pass = self.site.internet

    def answer_orders(self, b):
        """The host's answers to the orders sent during the pass that just ended."""
        for what, service, i, *kind in self.orders:
            answer = self.host.receive(WAIT_PASS)
            key = (service, i)
            if what == "stop":
                # Final whatever it found: the row goes also when its process had ended.
                self.stopped[key] = [b, b + self.rng.randint(1, 3)]
                self.note(kind[0], [key], None)
                if service == "tunnel" and answer["stop"] == 0:
                    self.stops_without_process += 1
            else:
                del self.stopped[key]
                for item in self.pending:
                    if item[0] in HOST_STOPS and item[1] is None and item[2] == [key]:
                        item[1] = b
                self.owed[key] = b
        self.orders = []

    def run(self):
        self.folder = tempfile.mkdtemp(prefix="soak-")
        started = time.monotonic()
        deadline = started + self.minutes * 60
        self.site = None
        self.monitors = []
        self.decoys = []
        try:
            self.site = Site(self.folder, self.count, self.max_startups)
            self.decoys = [Decoy(self.folder, n) for n in range(3)]
            home = self.site.sshd.home
            # The host's first constructions tidy the tables: before the monitors record anything.
            self.host = Monitor("host", self.site.sshd.client_launcher(), home, self.folder, 0, 0, self.base)
            self.monitors = [
                Monitor(
                    "tunnel", self.site.sshd.client_launcher(), home, self.folder, self.pause, self.count, self.base
                ),
                Monitor("relay", self.site.ns.command([]), home, self.folder, self.pause, self.count, self.base),
            ]
            self.db_path = self.monitors[0].db
            b = 0
            while b < self.passes and time.monotonic() < deadline:
                t0 = time.monotonic()
                for m in self.monitors:
                    m.receive(WAIT_PASS)
                b += 1
                self.pass_seconds.append(time.monotonic() - t0)
                self.answer_orders(b)
                for p in self.lock_holders:
                    p.wait()
                    p.stdout.close()
                self.lock_holders = []
                tunnels, relays = self.rows()
                self.check(b, tunnels, relays)
                self.inject(b, tunnels, relays)
                for m in self.monitors:
                    m.go()
                for order in self.orders:  # while the monitors' pass runs
                    self.host.go(f"{order[0]} {order[1]} {order[2]}")
                if b % 500 == 0:
                    self.log(
                        f"  pass {b}: {sum(self.faults.values())} faults, {len(self.late)} late, "
                        f"{time.monotonic() - started:.0f} s"
                    )
            self.done = b
            for m in self.monitors:
                m.receive(WAIT_PASS)
            self.answer_orders(b)
            self.host.finish()
            for m in self.monitors:
                m.finish()
            for m in self.monitors:
                lines = m.output().splitlines()
                self.secret_lines += sum(SECRET in line for line in lines)
                if m.kind == "tunnel":
                    self.adopted_lines = sum(line.startswith("[*] Tunnel already exists") for line in lines)
        finally:
            for p in self.lock_holders:
                p.kill()
                p.wait()
                p.stdout.close()
            for m in [*self.monitors, *([self.host] if self.host else [])]:
                if m.proc.poll() is None:
                    m.proc.kill()
                    m.proc.wait()
            for d in self.decoys:
                d.stop()
            if self.site is not None:
                self.site.close()
            self._base_token.close()
            if not self.keep:
                shutil.rmtree(self.folder, ignore_errors=True)
        self.seconds = time.monotonic() - started
        return self.report()

    def report(self):
        every = [n for k in self.faults for n in self.recoveries[k]]
        unrecovered = [(k, end, len(keys)) for k, end, keys in self.pending if end is not None and self.done - end > 2]
        return {
            "seed": self.seed,
            "passes": self.done,
            "seconds": round(self.seconds, 1),
            "pass seconds median": round(statistics.median(self.pass_seconds), 3) if self.pass_seconds else None,
            "pass seconds max": round(max(self.pass_seconds), 3) if self.pass_seconds else None,
            "faults": dict(self.faults),
            "recoveries": {
                k: {
                    "count": len(v),
                    "max": max(v) if v else None,
                    "median": statistics.median(v) if v else None,
                    "histogram": {n: v.count(n) for n in sorted(set(v))},
                    "superseded": self.superseded[k],
                }
                for k, v in self.recoveries.items()
            },
            "tunnel adoptions after the start": self.adopted_lines,
            "recovered": len(every),
            "recovery max": max(every) if every else None,
            "recovery median": statistics.median(every) if every else None,
            "unrecovered at the end": unrecovered,
            "still going on at the end": [k for k, end, _ in self.pending if end is None],
            "late": self.late[:20],
            "late count": len(self.late),
            "rows lost": len(self.lost),
            "zombies": self.zombies,
            "zombies by monitor": self.zombie_kinds,
            "zombies held while the internet was down (max)": self.zombies_held_down,
            "unrelated signals": len(self.unrelated),
            "unrelated detail": self.unrelated[:5],
            "bounds (fds, RSS kB) = warm-up max + margin": {
                k: [v[0] + FD_MARGIN, v[1] + RSS_MARGIN_KB] for k, v in self.bounds.items()
            },
            "warm-up max (fds, RSS kB)": self.bounds,
            "after warm-up max (fds, RSS kB)": self.peaks,
            "over bound": self.over_bound[:10],
            "not recovered after one pass (first)": self.slow,
            "secret lines": self.secret_lines,
            "resurrected": len(self.resurrected),
            "resurrected detail": self.resurrected[:10],
            "host stops that found no process": self.stops_without_process,
            "unrecorded": len(self.unrecorded),
            "unrecorded detail": self.unrecorded[:10],
            "folder": self.folder if self.keep else None,
            "receiver starts": self.site.receiver_starts,
        }


def print_report(r, out=print):
    out(
        f"soak: seed {r['seed']}, {r['passes']} passes in {r['seconds']} s "
        f"(a pass: median {r['pass seconds median']} s, max {r['pass seconds max']} s)"
    )
    out(
        f"{'fault':36} {'injected':>8} {'recovered':>9} {'superseded':>10} {'max':>4} {'median':>6}  "
        "passes to recover: count"
    )
    for k, n in r["faults"].items():
        rec = r["recoveries"][k]
        hist = ", ".join(f"{p}: {c}" for p, c in rec["histogram"].items())
        out(
            f"{k:36} {n:8} {rec['count']:9} {rec['superseded']:10} {str(rec['max']):>4} {str(rec['median']):>6}  {hist}"
        )
    out(f"all recoveries: {r['recovered']}, max {r['recovery max']} passes, median {r['recovery median']}")
    out(f"late (not alive more than 2 passes after its fault): {r['late count']} {r['late'][:5]}")
    out(
        f"unrecovered at the end: {r['unrecovered at the end']}   still going on at the end: "
        f"{r['still going on at the end']}"
    )
    out(
        f"rows lost: {r['rows lost']}   zombies: {r['zombies']} (held while the internet was down, max: "
        f"{r['zombies held while the internet was down (max)']})   unrelated signals: {r['unrelated signals']}   "
        f"password lines: {r['secret lines']}"
    )
    for k in r["bounds (fds, RSS kB) = warm-up max + margin"]:
        out(
            f"{k} monitor: fds/RSS kB warm-up max {r['warm-up max (fds, RSS kB)'][k]}, bound "
            f"{r['bounds (fds, RSS kB) = warm-up max + margin'][k]}, after warm-up max "
            f"{r['after warm-up max (fds, RSS kB)'].get(k)}"
        )
    out(f"over bound: {r['over bound']}")
    out(
        f"resurrected (stopped by the host, then recorded or running again): {r['resurrected']} "
        f"{r['resurrected detail'][:5]}   host stops that found no process: {r['host stops that found no process']}"
    )
    out(f"unrecorded (a live child that no row records): {r['unrecorded']} {r['unrecorded detail'][:5]}")
    out(f"'Tunnel already exists' lines of the tunnel monitor: {r['tunnel adoptions after the start']}")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--host":
        go_fd, done_fd, base = sys.argv[2:5]
        host_main(int(go_fd), int(done_fd), int(base))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--monitor":
        kind, go_fd, done_fd, pause, count, base = sys.argv[2:8]
        monitor_main(kind, int(go_fd), int(done_fd), float(pause), int(count), int(base))
        return
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--passes", type=int, default=5000)
    ap.add_argument("--minutes", type=float, default=25.0, help="stops earlier when this time is up")
    ap.add_argument("--pause", type=float, default=0.05, help="the monitors' pause instead of 15 s")
    ap.add_argument("--rate", type=float, default=0.35, help="chance of a fault after a pass")
    ap.add_argument("--max-startups", default="100:30:200", help="the tunnel server's MaxStartups")
    ap.add_argument("--json", help="also write the report here")
    ap.add_argument("--keep", action="store_true", help="keep the run's folder with the monitors' logs")
    a = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("the soak needs root (network namespaces)")
    r = Soak(a.seed, a.passes, a.minutes, a.pause, a.rate, max_startups=a.max_startups, keep=a.keep).run()
    print_report(r)
    if a.json:
        with open(a.json, "w") as f:
            json.dump(r, f, indent=1)


if __name__ == "__main__":
    main()
