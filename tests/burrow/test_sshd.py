"""Tunnels against a real OpenSSH server in a namespace of the test's own.

Each scenario runs in a fresh interpreter inside the namespace, where root's
~/.ssh is the test's own (key and known_hosts), so the `ssh` that Burrow
starts logs in to the test's sshd on 127.0.0.1:22 (TUNNEL_HOST)."""

import json
import random
import subprocess
import sys
import textwrap

import pytest
from burrow.tunnels import tunnel_argv

from peers.netns import IP
from support import child_env

pytestmark = pytest.mark.netns

# The local port of every tunnel of this run. The process listing that
# adoption reads is the whole machine's, so a fixed command line would adopt
# the ssh of another test run on the same machine.
LOCAL_PORT = random.SystemRandom().randrange(10000, 29000)

PRELUDE = (
    f"LOCAL = {LOCAL_PORT}\n"
    + """
import json, os, signal, socket, subprocess, threading, time
from quorvi_vidara.db import DB
from quorvi_vidara.burrow import Burrow
import procinfo
from procinfo import cmdline, report, state

real_sleep = time.sleep

def awake(status):
    # A live ssh reads "sleeping" between packets and, now and then, "running".
    return "sleeping" if status == "running" else status

def wait(pred, timeout=20):
    return procinfo.wait(pred, timeout, step=0.05)

def serve(port, handle):
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1" if port != 53 else "0.0.0.0", port))
    srv.listen(64)
    def loop():
        while True:
            conn, _ = srv.accept()
            threading.Thread(target=handle, args=(conn,), daemon=True).start()
    threading.Thread(target=loop, daemon=True).start()
    return srv

def echo(conn):
    with conn:
        conn.sendall(conn.recv(1024))

def echoes(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=3) as s:
            s.sendall(b"ping")
            return s.recv(1024) == b"ping"
    except OSError:
        return False

def row(port):
    return DB().get_tunnel(f"127.0.0.1:{port}")

DB().init_db()
"""
)


def run_client(sshd, code, tmp_path, timeout=120):
    """Runs `code` after the prelude as root inside sshd's namespace with the
    client's .ssh; its output goes to a file (the ssh children it leaves
    running share that output). Returns (plain lines, reports)."""
    out = tmp_path / f"client-{len(list(tmp_path.glob('client-*')))}.out"
    with open(out, "w") as f:
        proc = subprocess.run(
            [*sshd.client_launcher(), sys.executable, "-c", PRELUDE + textwrap.dedent(code)],
            env=child_env(sshd.home),
            stdout=f,
            stderr=subprocess.STDOUT,
            timeout=timeout,
        )
    text = out.read_text()
    assert proc.returncode == 0, f"{text}\n--- sshd log ---\n{sshd.read_log()}"
    lines = text.splitlines()
    return (
        [line for line in lines if not line.startswith("@")],
        [json.loads(line[1:]) for line in lines if line.startswith("@")],
    )


def test_a_tunnel_forwards_the_remote_port_to_a_local_server(sshd, tmp_path):
    lines, reports = run_client(
        sshd,
        """
        serve(LOCAL, echo)
        b = Burrow(debug=True)
        started = b.create_reverse_tunnel("127.0.0.1", LOCAL, 30000, "root")
        forwarded = wait(lambda: echoes(30000))
        status = b.check_tunnel_status(30000)
        pid = row(30000)[1]
        argv = cmdline(pid)
        stopped = b.stop_tunnel(30000)
        report(started=started, forwarded=forwarded, status=awake(status), argv=argv, stopped=stopped,
               row=row(30000), closed=wait(lambda: not echoes(30000)), gone=wait(lambda: state(pid) in (None, "Z")))
    """,
        tmp_path,
    )
    assert reports == [
        {
            "started": 1,
            "forwarded": True,
            "status": "sleeping",
            "argv": tunnel_argv("127.0.0.1", LOCAL_PORT, 30000, "root"),
            "stopped": 1,
            "row": None,
            "closed": True,
            "gone": True,
        }
    ]


def test_without_the_known_hosts_entry_ssh_exits_and_the_monitor_restarts_it(sshd, tmp_path):
    with open(sshd.known_hosts) as f:
        entry = f.read()
    sshd.forget_host_key()
    lines, reports = run_client(
        sshd,
        f"""
        serve(LOCAL, echo)
        b = Burrow(debug=True)
        b.create_reverse_tunnel("127.0.0.1", LOCAL, 30000, "root")
        first = row(30000)[1]
        refused = wait(lambda: b.check_tunnel_status(30000) is None)
        reaped = state(first) is None
        with open(os.path.expanduser("~/.ssh/known_hosts"), "w") as f:
            f.write({entry!r})
        b._monitor_running_tunnels(DB().get_all_tunnels())
        second = row(30000)[1]
        report(refused=refused, reaped=reaped, restarted=second != first, forwarded=wait(lambda: echoes(30000)),
               status=awake(b.check_tunnel_status(30000)))
        b.stop_tunnel(30000)
    """,
        tmp_path,
    )
    assert reports == [{"refused": True, "reaped": True, "restarted": True, "forwarded": True, "status": "sleeping"}]
    assert "[*] Restarting killed / stopped tunnel. Remote port: 30000" in lines
    assert "Host key verification failed." in lines


@pytest.mark.parametrize("prefix, exits", [(8, True), (6, False)], ids=["ExitOnForwardFailure", "without"])
def test_a_taken_remote_port_makes_ssh_exit(sshd, tmp_path, prefix, exits):
    """With ExitOnForwardFailure=yes the ssh whose remote port could not be
    bound ends, so the monitor sees a tunnel to restart; without it, it stays
    connected and reads "sleeping" while it forwards nothing."""
    lines, reports = run_client(
        sshd,
        f"""
        taken = serve(30000, echo)
        b = Burrow(debug=True)
        b._Burrow__ssh_path = type(b)._Burrow__ssh_path[:{prefix}]
        b.create_reverse_tunnel("127.0.0.1", LOCAL, 30000, "root")
        pid = row(30000)[1]
        ended = wait(lambda: b.check_tunnel_status(30000) is None, timeout={15 if exits else 4})
        report(ended=ended, status=awake(b.check_tunnel_status(30000)))
        if not ended:
            os.kill(pid, signal.SIGKILL)
    """,
        tmp_path,
    )
    assert reports == [{"ended": exits, "status": None if exits else "sleeping"}]
    assert "remote port forwarding failed for listen port 30000" in "\n".join(lines)


def test_a_fresh_interpreter_adopts_the_running_ssh(sshd, tmp_path):
    _, first = run_client(
        sshd,
        """
        b = Burrow()
        report(started=b.create_reverse_tunnel("127.0.0.1", LOCAL, 30000, "root", 5), pid=row(30000)[1])
    """,
        tmp_path,
    )
    pid = first[0]["pid"]
    lines, second = run_client(
        sshd,
        f"""
        serve(LOCAL, echo)
        b = Burrow(debug=True)
        kept = DB().get_all_tunnels()  # the row of the running ssh stays
        alive = state({pid}) in ("R", "S")
        adopted = b.create_reverse_tunnel("127.0.0.1", LOCAL, 30000, "root", 5)
        report(kept=kept, alive=alive, argv=cmdline({pid}), adopted=adopted, row=row(30000),
               forwarded=wait(lambda: echoes(30000)), stopped=b.stop_tunnel(30000),
               gone=wait(lambda: state({pid}) is None))
    """,
        tmp_path,
    )
    assert first == [{"started": 1, "pid": pid}]
    recorded = ["127.0.0.1:30000", pid, "127.0.0.1", LOCAL_PORT, 30000, "root", 5]
    assert second == [
        {
            "kept": [recorded],
            "alive": True,
            "argv": tunnel_argv("127.0.0.1", LOCAL_PORT, 30000, "root"),
            "adopted": 0,
            "row": recorded,
            "forwarded": True,
            "stopped": 1,
            "gone": True,
        }
    ]
    assert f"[*] Tunnel already exists with PID: {pid}" in lines


def test_internet_loss_and_restore(sshd, tmp_path):
    """The real internet check inside the namespace: 8.8.8.8 answers on port 53
    while it is an address of the namespace, and its packets (and those to
    1.1.1.1) are silently dropped while it is not. The loss ends the ssh and
    keeps its row; the restore opens the tunnel again; nothing is left over."""
    sshd.ns.add_sink("8.8.8.8/32", "1.1.1.1/32")
    lines, reports = run_client(
        sshd,
        f"""
        def internet(up):
            subprocess.run([{IP!r}, "addr", "add" if up else "del", "8.8.8.8/32", "dev", "lo"], check=True)

        serve(53, lambda conn: conn.close())
        internet(True)
        serve(LOCAL, echo)
        b = Burrow(debug=True)
        b.create_reverse_tunnel("127.0.0.1", LOCAL, 30000, "root")
        first = row(30000)[1]
        wait(lambda: echoes(30000))

        def after_up():
            report(step="up", same=row(30000)[1] == first, forwarded=echoes(30000))
            internet(False)

        def after_loss():
            report(step="loss", row=row(30000) is not None, ended=wait(lambda: state(first) in (None, "Z")),
                   forwarded=echoes(30000))

        def after_down():
            report(step="down", same=row(30000)[1] == first)
            internet(True)

        def after_restore():
            report(step="restore", new=row(30000)[1] != first, forwarded=wait(lambda: echoes(30000)),
                   reaped=state(first) is None)

        steps = iter([after_up, after_loss, after_down, after_restore])

        def pause(seconds):
            step = next(steps, None)
            if step is None:
                raise KeyboardInterrupt
            step()

        time.sleep = pause
        result = b.monitor_tunnels()
        time.sleep = real_sleep
        report(result=result)
        b.stop_tunnel(30000)
    """,
        tmp_path,
        timeout=180,
    )
    assert reports == [
        {"step": "up", "same": True, "forwarded": True},
        {"step": "loss", "row": True, "ended": True, "forwarded": False},
        {"step": "down", "same": True},
        {"step": "restore", "new": True, "forwarded": True, "reaped": True},
        {"result": None},
    ]
    assert "[*] Internet connection lost. Stopping all tunnels..." in lines
    assert "[*] Internet connection restored. Restarting all tunnels..." in lines


def test_one_remote_port_one_tunnel(sshd, tmp_path):
    """The camera's local port changed, so a create for a remote port whose row
    records a live tunnel to another target: that ssh ends before the new one
    starts, and the remote port then reaches the new target."""
    lines, reports = run_client(
        sshd,
        """
        def answer(tag):
            def handle(conn):
                with conn:
                    conn.recv(1024)
                    conn.sendall(tag)
            return handle

        def reached():
            try:
                with socket.create_connection(("127.0.0.1", 30000), timeout=3) as s:
                    s.sendall(b"ping")
                    return s.recv(1024).decode()
            except OSError:
                return None

        serve(LOCAL, answer(b"old"))
        serve(LOCAL + 1, answer(b"new"))
        b = Burrow(debug=True)
        b.create_reverse_tunnel("127.0.0.1", LOCAL, 30000, "root")
        old = row(30000)[1]
        first = wait(lambda: reached() == "old")
        started = b.create_reverse_tunnel("127.0.0.1", LOCAL + 1, 30000, "root")
        new = row(30000)[1]
        report(first=first, started=started, old_gone=state(old) in (None, "Z"), new_argv=cmdline(new),
               reached=wait(lambda: reached() == "new"), status=awake(b.check_tunnel_status(30000)),
               stopped=b.stop_tunnel(30000), closed=wait(lambda: reached() is None))
    """,
        tmp_path,
    )
    assert reports == [
        {
            "first": True,
            "started": 1,
            "old_gone": True,
            "new_argv": tunnel_argv("127.0.0.1", LOCAL_PORT + 1, 30000, "root"),
            "reached": True,
            "status": "sleeping",
            "stopped": 1,
            "closed": True,
        }
    ]
    assert not any("remote port forwarding failed" in line for line in lines)


# One of two hosts' processes that create the same tunnels at once (argv: the
# file that says it is ready, the file that says go, where its results go).
CREATOR = """
import json, os, sys, time
from quorvi_vidara.burrow import Burrow
b = Burrow()
open(sys.argv[1], "w").close()
while not os.path.exists(sys.argv[2]):
    time.sleep(0.001)
results = []
for port in range(30000, 30005):
    try:
        results.append(b.create_reverse_tunnel("127.0.0.1", LOCAL, port, "root"))
    except Exception as e:
        results.append(type(e).__name__)
with open(sys.argv[3], "w") as f:
    json.dump(results, f)
"""


def test_two_creates_of_one_new_tunnel_leave_the_recorded_ssh_forwarding(sshd, tmp_path):
    """Two processes create the same five new tunnels at the same moment. The
    server lets one ssh per remote port forward (ExitOnForwardFailure ends the
    other): neither create raises, each port ends with one ssh and it is the
    recorded one, and the host's stop closes the port."""
    lines, reports = run_client(
        sshd,
        f"""
        import sys
        serve(LOCAL, echo)
        b = Burrow()  # the first construction removes stale rows: before the creators record
        folder = os.environ["HOME"]
        files = [[os.path.join(folder, f"{{what}}{{n}}") for what in ("ready", "go", "results")] for n in range(2)]
        go = files[0][1]
        for f in files:
            f[1] = go
        creator = {CREATOR.replace("LOCAL", str(LOCAL_PORT))!r}
        procs = [subprocess.Popen([sys.executable, "-c", creator, *f]) for f in files]
        wait(lambda: all(os.path.exists(f[0]) for f in files))
        open(go, "w").close()
        for p in procs:
            p.wait(timeout=60)
        results = []
        for f in files:
            with open(f[2]) as r:
                results += json.load(r)
        command = list(b._Burrow__ssh_path)

        def ssh_of(port):
            argv = command + ["-R", f"{{port}}:127.0.0.1:{{LOCAL}}", "root@127.0.0.1"]
            return sorted(int(p) for p in os.listdir("/proc")
                          if p.isdigit() and cmdline(int(p)) == argv and state(int(p)) not in (None, "Z"))

        ports = range(30000, 30005)
        one_each = wait(lambda: all(ssh_of(port) == [row(port)[1]] for port in ports), timeout=20)
        forwarded = [wait(lambda: echoes(port)) for port in ports]
        stopped = [b.stop_tunnel(port) for port in ports]
        report(results=sorted(set(map(str, results))),
               one_each=one_each or [(ssh_of(port), row(port)[1]) for port in ports],
               forwarded=forwarded, stopped=stopped, closed=[wait(lambda: not echoes(port)) for port in ports],
               left=[ssh_of(port) for port in ports])
    """,
        tmp_path,
    )
    assert len(reports) == 1
    r = reports[0]
    assert set(r.pop("results")) <= {"0", "1"}, reports
    assert r == {
        "one_each": True,
        "forwarded": [True] * 5,
        "stopped": [1] * 5,
        "closed": [True] * 5,
        "left": [[]] * 5,
    }
