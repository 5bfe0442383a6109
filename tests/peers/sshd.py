"""A real OpenSSH server in a network namespace of the test's own, and the
client side that talks to it.

`Sshd(ns, folder)` starts `sshd` inside `ns` on one IPv4 address and port with
a host key of its own, a private /run (for /run/sshd) and `AddressFamily inet`
(otherwise it also binds [::1], and a remote forward whose IPv4 port is taken
still "succeeds"). It lets `root` log in with a key made for the test and
writes its host key into a `known_hosts` of a client home.

`ssh` takes `~` from the password database, not from HOME, so a client runs
in a private mount namespace where the client's .ssh folder is bound over
root's (`client_launcher()`); tests point HOME at the client home, so the
store lands beside it.
"""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from peers.netns import IP

SSHD = shutil.which("sshd") or "/usr/sbin/sshd"
SSH_KEYGEN = shutil.which("ssh-keygen") or "/usr/bin/ssh-keygen"
UNSHARE = shutil.which("unshare") or "/usr/bin/unshare"
USER = "root"


def _keygen(path, comment):
    subprocess.run(
        [SSH_KEYGEN, "-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", str(path)],
        check=True,
        capture_output=True,
        timeout=30,
    )


class Sshd:
    def __init__(self, ns, folder, address="127.0.0.1", port=22):
        self.ns = ns
        self.address = address
        self.port = port
        self.folder = os.path.abspath(str(folder))
        self.home = os.path.join(self.folder, "client-home")
        self.ssh_dir = os.path.join(self.home, ".ssh")
        os.makedirs(self.ssh_dir, mode=0o700, exist_ok=True)
        self.host_key = os.path.join(self.folder, "ssh_host_ed25519_key")
        _keygen(self.host_key, "test-host")
        client_key = os.path.join(self.ssh_dir, "id_ed25519")
        _keygen(client_key, "test-client")
        shutil.copy(client_key + ".pub", os.path.join(self.folder, "authorized_keys"))
        self.known_hosts = os.path.join(self.ssh_dir, "known_hosts")
        self.trust_host_key()
        self.log = os.path.join(self.folder, "sshd.log")
        config = os.path.join(self.folder, "sshd_config")
        with open(config, "w") as f:
            f.write(
                f"Port {port}\n"
                f"ListenAddress {address}\n"
                "AddressFamily inet\n"
                f"HostKey {self.host_key}\n"
                f"PidFile {self.folder}/sshd.pid\n"
                f"AuthorizedKeysFile {self.folder}/authorized_keys\n"
                "PermitRootLogin prohibit-password\n"
                "PubkeyAuthentication yes\n"
                "PasswordAuthentication no\n"
                "KbdInteractiveAuthentication no\n"
                "UsePAM no\n"
                "StrictModes no\n"
                "AllowTcpForwarding yes\n"
                "GatewayPorts no\n"
                "PrintMotd no\n"
                "LogLevel VERBOSE\n"
            )
        # A private /run, so /run/sshd exists without touching the machine's.
        script = 'mount -t tmpfs tmpfs /run && mkdir -m 0755 /run/sshd && exec "$0" -D -e -f "$1"'
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen(
                ns.command([UNSHARE, "--mount", "--propagation", "private", "sh", "-c", script, SSHD, config]),
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=log,
                start_new_session=True,
            )
        try:
            self._wait_listening()
        except BaseException:
            self.stop()  # one that runs but never listens is not left behind
            raise

    def _wait_listening(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"sshd ended ({self.proc.returncode}):\n{self.read_log()}")
            with self.ns.entered():
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                s.settimeout(0.5)
                if s.connect_ex((self.address, self.port)) == 0:
                    return
            finally:
                s.close()
            time.sleep(0.05)
        raise RuntimeError(f"sshd does not listen:\n{self.read_log()}")

    @property
    def known_hosts_name(self):
        return self.address if self.port == 22 else f"[{self.address}]:{self.port}"

    def trust_host_key(self):
        """Writes the server's host key into the client's known_hosts."""
        with open(self.host_key + ".pub") as f:
            kind, key = f.read().split()[:2]
        with open(self.known_hosts, "w") as f:
            f.write(f"{self.known_hosts_name} {kind} {key}\n")

    def forget_host_key(self):
        """Empties the client's known_hosts: ssh then refuses the server."""
        open(self.known_hosts, "w").close()

    def client_launcher(self, ns=None):
        """Put before a command: runs it inside the namespace (sshd's, or `ns`), in a private mount
        namespace where root's home shows the client's .ssh folder (an overlay
        of root's home with that folder bound onto it, so the interpreter and
        everything else under root's home stay visible)."""
        layer = tempfile.mkdtemp(prefix="overlay-", dir=self.folder)
        upper, work = os.path.join(layer, "upper"), os.path.join(layer, "work")
        os.makedirs(os.path.join(upper, ".ssh"))
        os.makedirs(work)
        root_home = os.path.expanduser(f"~{USER}")
        script = (
            'mount -t overlay overlay -o "lowerdir=$1,upperdir=$2,workdir=$3" "$1" '
            '&& mount --bind "$0" "$1/.ssh" && shift 3 && exec "$@"'
        )
        return (ns or self.ns).command(
            [UNSHARE, "--mount", "--propagation", "private", "sh", "-c", script, self.ssh_dir, root_home, upper, work]
        )

    def read_log(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self):
        """Ends sshd, its sessions and every other process left in the namespace."""
        out = subprocess.run([IP, "netns", "pids", self.ns.name], capture_output=True, text=True, timeout=10).stdout
        for pid in (int(p) for p in out.split()):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
