"""Network namespaces for tests (root): made with `ip netns`, removed on exit.

A namespace can be entered by the calling thread for a moment (`entered()`),
so sockets opened there belong to it, or a child can be run inside it
(`command()`).

A name is q<tag><pid>n<serial>: the pid of the process that made it, which
holds a lock (flock) on LOCKS/<name> while the namespace lives. What a process
leaves behind (a test that never reached its clean-up) goes when the process
exits; what a killed process left goes with `remove_stale()`, which the test
session calls as it starts: a namespace whose lock nobody holds. The lock, not
the pid, tells: a pid seen from another process-id namespace, or reused, says
nothing of the run that made the namespace.
"""

import atexit
import contextlib
import ctypes
import fcntl
import itertools
import os
import re
import shutil
import subprocess

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)
_serial = itertools.count()
# The real tool, found before a test puts stub tools first on PATH.
IP = shutil.which("ip") or "/usr/sbin/ip"


_NAME = re.compile(r"q([a-z]*)(\d+)n(\d+)")
# One lock file per namespace, held by the process that made it.
LOCKS = "/run/quorvi-netns"
# Namespaces this process made and has not deleted yet: name -> lock descriptor.
_live = {}


def _lock(name):
    """Opens and locks LOCKS/<name>; the descriptor, or None when it is locked elsewhere."""
    os.makedirs(LOCKS, exist_ok=True)
    fd = os.open(os.path.join(LOCKS, name), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        return None
    return fd


def _delete(name, fd=None):
    subprocess.run([IP, "netns", "del", name], capture_output=True, timeout=10)
    if fd is not None:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(os.path.join(LOCKS, name))
        os.close(fd)


@atexit.register
def _delete_leftovers():
    for name, fd in list(_live.items()):
        m = _NAME.fullmatch(name)
        if m and int(m.group(2)) == os.getpid():  # not in a forked child
            _delete(name, fd)
    _live.clear()


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def remove_stale():
    """Deletes the namespaces that test processes no longer running left behind; returns their names."""
    try:
        listing = subprocess.run([IP, "netns", "list"], capture_output=True, text=True, timeout=10).stdout
    except (OSError, subprocess.SubprocessError):
        return []
    stale = []
    for line in listing.splitlines():
        name = line.split(" ", 1)[0]
        m = _NAME.fullmatch(name)
        if not m or name in _live:
            continue
        if os.path.exists(os.path.join(LOCKS, name)):
            fd = _lock(name)
            if fd is None:  # its maker still runs
                continue
        elif _alive(int(m.group(2))):  # made before the locks: the pid is all there is
            continue
        else:
            fd = None
        _delete(name, fd)
        stale.append(name)
    return stale


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


class Netns:
    def __init__(self, tag="t"):
        if not re.fullmatch("[a-z]*", tag):
            raise ValueError("a namespace tag is lower-case letters")  # the pid must stay readable
        # Unique per test run: the pid and a serial number.
        self.name = f"q{tag}{os.getpid()}n{next(_serial)}"
        # Locked before the namespace exists, so no remove_stale() can take it for a leftover.
        fd = _lock(self.name)
        if fd is None:
            raise RuntimeError(f"namespace {self.name} is in use")
        try:
            subprocess.run([IP, "netns", "add", self.name], check=True, capture_output=True, timeout=10)
        except BaseException:
            _delete(self.name, fd)
            raise
        _live[self.name] = fd
        try:
            self.ip("link", "set", "lo", "up")
        except BaseException:
            self.delete()
            raise

    def ip(self, *args):
        return subprocess.run(
            [IP, "-n", self.name, *args], check=True, capture_output=True, text=True, timeout=10
        ).stdout

    def add_veth(self, name, peer, *addresses):
        """A veth pair inside the namespace, both ends up; `addresses` go on `name`."""
        self.ip("link", "add", name, "type", "veth", "peer", "name", peer)
        self.ip("link", "set", peer, "up")
        self.ip("link", "set", name, "up")
        for a in addresses:
            self.ip("addr", "add", a, "dev", name)

    def multicast_on_loopback(self):
        """Multicast (WS-Discovery, mDNS) sent and received on the namespace's loopback."""
        self.ip("link", "set", "lo", "multicast", "on")
        self.ip("route", "replace", "224.0.0.0/4", "dev", "lo")

    def add_local_address(self, address):
        """An address on the namespace's loopback (e.g. 8.8.8.8/32)."""
        self.ip("addr", "add", address, "dev", "lo")

    def add_sink(self, *addresses):
        """Routes `addresses` to a neighbour that never answers: connections time out."""
        dev, peer = f"sk{next(_serial)}", f"sp{next(_serial)}"
        self.add_veth(dev, peer, "10.254.254.1/30")
        self.ip("neigh", "add", "10.254.254.2", "lladdr", "02:00:00:00:fe:02", "dev", dev, "nud", "permanent")
        for a in addresses:
            self.ip("route", "add", a, "via", "10.254.254.2", "dev", dev)

    @contextlib.contextmanager
    def entered(self):
        """Moves the calling thread into the namespace for the block."""
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open(f"/var/run/netns/{self.name}", os.O_RDONLY)
        try:
            _setns(target)
            try:
                yield self
            finally:
                _setns(own)
        finally:
            os.close(own)
            os.close(target)

    def command(self, argv):
        return [IP, "netns", "exec", self.name, *argv]

    def delete(self):
        fd = _live.pop(self.name, None)
        if fd is not None:  # once
            _delete(self.name, fd)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.delete()


def join(a, b, address_a, address_b, multicast=True):
    """Joins namespaces `a` and `b` by a veth pair, one end in each, up, with the
    addresses (CIDR) given and multicast routed over it (one such link per
    namespace; `multicast=False` for the others); returns the end names."""
    tag = f"{os.getpid()}x{next(_serial)}"
    end_a, end_b = f"va{tag}", f"vb{tag}"
    subprocess.run(
        [IP, "link", "add", end_a, "netns", a.name, "type", "veth", "peer", "name", end_b, "netns", b.name],
        check=True,
        capture_output=True,
        timeout=10,
    )
    for ns, end, address in ((a, end_a, address_a), (b, end_b, address_b)):
        ns.ip("addr", "add", address, "dev", end)
        ns.ip("link", "set", end, "up")
        if multicast:
            ns.ip("route", "add", "224.0.0.0/4", "dev", end)
    return end_a, end_b
