"""The tunnel and relay services side by side, for tests that hold for both:
how each creates, stops and checks one of its children by a number, the
command line that child runs, and the row that records it. Ports and paths
are the run's own (adoption reads the whole machine's process table)."""

import random

from burrow.tunnels import tunnel_argv
from relaycast.relay_helpers import vector

BASE = random.SystemRandom().randrange(100) * 100


class Tunnel:
    kind = "tunnel"
    program = "ssh"
    module = "quorvi_vidara.burrow"
    class_name = "Burrow"
    first_line = "[*] Burrow initialized"
    read_all = "get_all_tunnels"
    monitor = "monitor_tunnels"
    running_pass = "_monitor_running_tunnels"
    loss, restore = "_handle_internet_loss", "_handle_internet_restore"
    monitor_end = "_terminate_tunnel"  # the monitor's own stop: the row stays
    get_row = "get_tunnel"
    insert_new = "_add_tunnel_if_new"
    # What the host's stop of one whose process is gone prints and gives.
    gone_stop = ("[-] Tunnel is already stopped.\n", 0)

    def __init__(self, base=BASE):
        self.base = base
        self.local, self.remote = 10000 + base, 30000 + base

    def make(self):
        from quorvi_vidara.burrow import Burrow

        return Burrow()

    def create(self, s, i):
        return s.create_reverse_tunnel("127.0.0.1", self.local + i, self.remote + i, "tunnel")

    def stop(self, s, i):
        return s.stop_tunnel(self.remote + i)

    def status(self, s, i):
        return s.check_tunnel_status(self.remote + i)

    def argv(self, i):
        return tunnel_argv("127.0.0.1", self.local + i, self.remote + i, "tunnel")

    def rows(self, db):
        return db.get_all_tunnels()

    def row(self, db, i):
        return db.get_tunnel(f"127.0.0.1:{self.remote + i}")

    @staticmethod
    def pid_of(row):
        return row[1]

    def record(self, db, i, pid, keyed=True):
        """Writes the row of number `i` naming `pid`; `keyed=False` leaves its key None."""
        db.add_tunnel(
            {
                "tunnel_key": f"127.0.0.1:{self.remote + i}" if keyed else None,
                "pid": pid,
                "local_ip": "127.0.0.1",
                "local_port": str(self.local + i),
                "remote_port": str(self.remote + i),
                "ssh_user": "tunnel",
                "camera_id": "None",
            }
        )


class Relay:
    kind = "relay"
    program = "ffmpeg"
    module = "quorvi_vidara.relaycast"
    class_name = "Relaycast"
    first_line = "[*] Relaycast initialized"
    read_all = "get_all_ffmpeg_streams"
    monitor = "monitor_streams"
    running_pass = "_monitor_running_streams"
    loss, restore = "_handle_internet_loss", "_handle_internet_restore"
    monitor_end = "_kill_stream"
    get_row = "get_ffmpeg_stream"
    insert_new = "_add_ffmpeg_stream_if_new"
    gone_stop = ("", 1)

    def __init__(self, base=BASE):
        self.base = base
        self.source = f"rtsp://192.0.2.10:554/run{base}"
        self.port = 20000 + base

    def make(self):
        from quorvi_vidara.relaycast import Relaycast

        return Relaycast()

    def out(self, i):
        return f"rtsp://127.0.0.1:{self.port + i}/relay"

    def create(self, s, i):
        return s.rtsp_to_rtsp_publish(self.source, self.out(i))

    def stop(self, s, i):
        return s.stop_stream(self.out(i))

    def status(self, s, i):
        return s.check_stream_status(self.out(i))

    def argv(self, i):
        return vector(self.source, self.out(i))

    def rows(self, db):
        return db.get_all_ffmpeg_streams()

    def row(self, db, i):
        return db.get_ffmpeg_stream(self.out(i))

    @staticmethod
    def pid_of(row):
        return row[2]

    def record(self, db, i, pid, keyed=True):
        out = self.out(i) if keyed else None
        db.add_ffmpeg_stream({"source_url": self.source, "remote_stream_url": out, "pid": pid, "camera_id": "None"})


SERVICES = {"tunnel": Tunnel, "relay": Relay}


class After:
    """The store as a service sees it, where `hooks[name]` runs once, right
    after the next call of the store method `name`; a hook may be added while
    the proxy is in use."""

    def __init__(self, db, **hooks):
        self._db, self.hooks = db, hooks

    def __getattr__(self, attr):
        value = getattr(self._db, attr)
        if attr not in self.hooks:
            return value

        def call(*args):
            result = value(*args)
            then = self.hooks.pop(attr, None)
            if then is not None:
                then()
            return result

        return call


def live_with(argvs):
    """Ids of the processes that are not zombies and run one of `argvs`."""
    wanted = {tuple(a) for a in argvs}
    return _live(lambda line: tuple(line) in wanted)


def live_ending_with(args):
    """Ids of the processes that are not zombies and whose command line ends with
    `args`, whatever runs them (a program of another name, a wrapper script)."""
    args = list(args)
    return _live(lambda line: len(line) > len(args) and line[-len(args) :] == args)


def _live(wanted):
    import os

    from procinfo import cmdline, state

    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            line = cmdline(int(name))
            if line and wanted(line) and state(int(name)) not in (None, "Z"):
                found.append(int(name))
    return sorted(found)
