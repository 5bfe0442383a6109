"""What the tunnel and relay services share about their children, on compiled
stand-ins: detached children never read the host's terminal, a program
reached under another name through PATH (a link, a wrapper that execs or
forks) is still recognised, a row whose process id is no number counts as no
process, and an id the service ended is adopted again once a new process that
runs the command has it."""

import os
import re
import select
import subprocess
import sys
import termios
import textwrap
import time

import pytest
from supervision.conftest import compile_stub, reach_program
from supervision.services import live_ending_with

from procinfo import cmdline, state, wait
from support import child_env, run_python

# Behaves as ffmpeg does on a terminal: turns echo and line editing off and
# ends at a "q" typed there. Without a terminal it just runs. It writes the
# file named by STUB_READY once that is done.
TERMINAL_STUB = r"""
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>
int main(void) {
    int tty = isatty(0);
    if (tty) {
        struct termios t;
        tcgetattr(0, &t);
        t.c_lflag &= ~(tcflag_t)(ECHO | ICANON);
        tcsetattr(0, TCSANOW, &t);
    }
    const char *ready = getenv("STUB_READY");
    if (ready) close(open(ready, O_WRONLY | O_CREAT, 0600));
    char c;
    if (tty)
        while (read(0, &c, 1) == 1)
            if (c == 'q') return 0;
    for (;;) pause();
}
"""

HOST = """
import os, sys, time
from supervision.services import SERVICES
from quorvi_vidara.db import DB

svc = SERVICES[KIND](BASE)
DB().init_db()
s = svc.make()
svc.create(s, 0)
print("pid", svc.pid_of(svc.row(s.db, 0)), flush=True)
while not os.path.exists(STOP):
    time.sleep(0.02)
print("stopped", svc.stop(s, 0), flush=True)
"""


class Console:
    """The terminal side of a pty: what the host printed so far."""

    def __init__(self, fd):
        self.fd = fd
        self.seen = ""

    def wait_for(self, pattern, timeout=60):
        end = time.monotonic() + timeout
        while not (found := re.search(pattern, self.seen)):
            left = end - time.monotonic()
            assert left > 0 and select.select([self.fd], [], [], left)[0], self.seen
            self.seen += os.read(self.fd, 4096).decode(errors="replace")
        return found


def test_a_detached_child_reads_no_terminal(service, home, tmp_path):
    """On a pty, as a host's console: the child's standard input is /dev/null
    while its output goes to the host's terminal; echo stays on, and a "q"
    typed at the console reaches no child."""
    folder = tmp_path / "bin"
    folder.mkdir()
    compile_stub(folder, service.program, TERMINAL_STUB)
    ready, stop = tmp_path / "ready", tmp_path / "stop"
    code = HOST
    for name, value in (("KIND", service.kind), ("BASE", service.base), ("STOP", str(stop))):
        code = code.replace(name, repr(value))
    primary, secondary = os.openpty()
    assert termios.tcgetattr(secondary)[3] & termios.ECHO
    host = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code)],
        stdin=secondary,
        stdout=secondary,
        stderr=secondary,
        env=child_env(home, PATH=f"{folder}{os.pathsep}{os.environ['PATH']}", STUB_READY=ready),
        start_new_session=True,
    )
    console = Console(primary)
    try:
        pid = int(console.wait_for(r"pid (\d+)\r?\n").group(1))
        assert wait(ready.exists)
        assert os.readlink(f"/proc/{pid}/fd/0") == "/dev/null"
        assert os.readlink(f"/proc/{pid}/fd/1") == os.readlink(f"/proc/{host.pid}/fd/1")  # the host's terminal
        assert termios.tcgetattr(secondary)[3] & termios.ECHO
        os.write(primary, b"q")
        assert not wait(lambda: state(pid) in (None, "Z"), 0.5)  # nobody read it
        stop.touch()
        console.wait_for(r"stopped 1\r?\n")
        assert host.wait(timeout=30) == 0
        assert termios.tcgetattr(secondary)[3] & termios.ECHO
    finally:
        stop.touch()
        host.kill()
        host.wait()
        os.close(primary)
        os.close(secondary)


# How PATH reaches the program: the script first on PATH (None: a link), and
# what the recorded process's command line shows before the arguments.
REACHES = {
    "a wrapper that execs it under another path": ('#!/bin/sh\nexec {real} "$@"\n', ["{real}"]),
    "a wrapper that execs a program of another name": ('#!/bin/sh\nexec {real}-portable "$@"\n', ["{real}-portable"]),
    "a link to a program of another name": (None, ["{name}"]),
    "a wrapper that forks": ('#!/bin/sh\n{real}-portable "$@"\n', ["/bin/sh", "{entry}"]),
}


@pytest.mark.parametrize("how", sorted(REACHES))
def test_a_program_reached_under_another_name(service, made, stub_folder, tmp_path, monkeypatch, how):
    """Whatever PATH leads to, the child is checked, adopted and left alone by
    the monitor's passes (no second child); the loss of the internet leaves
    none of its processes and the restore brings back one child; the host's
    stop leaves none of its processes; a process that runs the same program
    with other arguments is never signalled."""
    script, leading = REACHES[how]
    entry, real = reach_program(service, stub_folder, tmp_path, monkeypatch, script)
    other_args = service.argv(1)[1:]
    other = subprocess.Popen([f"{real}-portable", *other_args], stdin=subprocess.DEVNULL)
    s = made
    try:
        service.create(s, 0)
        pid = service.pid_of(service.row(s.db, 0))
        args = service.argv(0)[1:]
        names = {"real": real, "name": service.program, "entry": entry}
        line = [*(e.format(**names) for e in leading), *args]
        # A wrapper that execs shows its own line, then (while the kernel loads
        # the program) an empty one, before the program's.
        assert wait(lambda: cmdline(pid) == line), cmdline(pid)
        # A wrapper that forks is one more process that runs the arguments.
        assert wait(lambda: len(live_ending_with(args)) == len(leading))
        running = live_ending_with(args)
        assert wait(lambda: service.status(s, 0) == "sleeping")
        service.create(s, 0)  # adopted, not doubled
        assert service.pid_of(service.row(s.db, 0)) == pid
        for _ in range(3):
            getattr(s, service.running_pass)(service.rows(s.db))
        assert service.pid_of(service.row(s.db, 0)) == pid
        assert live_ending_with(args) == running
        getattr(s, service.loss)(service.rows(s.db))
        assert wait(lambda: live_ending_with(args) == []), live_ending_with(args)
        getattr(s, service.restore)(service.rows(s.db))
        pid = service.pid_of(service.row(s.db, 0))
        assert wait(lambda: cmdline(pid) == line), cmdline(pid)
        # Just started, a wrapper is in disk-sleep for a moment (a pass would restart it).
        assert wait(lambda: service.status(s, 0) == "sleeping")
        getattr(s, service.running_pass)(service.rows(s.db))
        assert service.pid_of(service.row(s.db, 0)) == pid
        assert wait(lambda: len(live_ending_with(args)) == len(leading))
        assert service.stop(s, 0) == 1
        assert service.row(s.db, 0) is None
        assert wait(lambda: live_ending_with(args) == [])
        assert state(other.pid) == "S"
    finally:
        other.kill()
        other.wait()


@pytest.mark.parametrize("bad", ["", "abc", float("inf"), float("-inf")])
def test_a_process_id_that_is_no_number_is_no_process(service, made, capsys, bad):
    """Written by hand or by another program (also a number that is no integer
    of the id range): the row reads as no process, the monitor's pass restarts
    it and goes on, and no signal is sent for it."""
    s = made
    service.record(s.db, 0, bad)
    service.record(s.db, 1, bad)
    assert service.status(s, 0) is None
    getattr(s, service.running_pass)(service.rows(s.db))
    for i in (0, 1):
        pid = service.pid_of(service.row(s.db, i))
        assert isinstance(pid, int) and cmdline(pid) == service.argv(i)
    capsys.readouterr()
    service.record(s.db, 0, bad)
    # As for a process that is gone: the host's stop removes the row.
    assert service.stop(s, 0) == (0 if service.kind == "tunnel" else 1)
    assert capsys.readouterr().out == ("[-] Tunnel is already stopped.\n" if service.kind == "tunnel" else "")
    assert service.row(s.db, 0) is None


# Run in a process-id namespace of its own, where the next id can be chosen:
# the service ends the child of key 0, which is reaped; a process that runs
# the same command is then given that very id.
REUSED_ID = """
import os, subprocess, time
from supervision.services import SERVICES
from quorvi_vidara.db import DB
svc = SERVICES[KIND](BASE)
DB().init_db()
s = svc.make()
svc.create(s, 0)
ended = svc.pid_of(svc.row(s.db, 0))
# The clock past the child's start (in clock ticks since the boot), so the
# process given its id later starts later, as after a whole round of ids.
started = int(open(f"/proc/{ended}/stat").read().rsplit(")", 1)[1].split()[19])
while time.clock_gettime(time.CLOCK_BOOTTIME) * os.sysconf("SC_CLK_TCK") < started + 1:
    time.sleep(0.001)
svc.stop(s, 0)
try:
    os.waitpid(ended, 0)
except ChildProcessError:
    pass  # the service's own reaping came first: the id is free all the same
with open("/proc/sys/kernel/ns_last_pid", "w") as f:
    f.write(str(ended - 1))
running = subprocess.Popen(svc.argv(0), stdin=subprocess.DEVNULL)
# Popen returns before the kernel shows the new command line.
while open(f"/proc/{running.pid}/cmdline").read().split("\\0")[:-1] != svc.argv(0):
    time.sleep(0.001)
print("same id", running.pid == ended)
print("created", svc.create(s, 0))
print("recorded", svc.pid_of(svc.row(s.db, 0)) == running.pid)
print("live", len([p for p in os.listdir("/proc") if p.isdigit() and open(f"/proc/{p}/cmdline").read().split("\\0")[:-1] == svc.argv(0)]))
"""


@pytest.mark.netns  # a process-id namespace (root)
def test_an_ended_id_given_to_a_new_process_with_the_command_is_adopted(service, home):
    """The service remembers the ids it asked to end, so a dying process is
    not adopted; a new process at such an id is another process, and a create
    adopts it rather than start a second child."""
    code = REUSED_ID.replace("KIND", repr(service.kind)).replace("BASE", repr(service.base))
    out = run_python(code, home=home, check=False, launcher=("unshare", "--pid", "--fork", "--mount-proc"))
    assert out.returncode == 0, out.stderr
    adopted = 0 if service.kind == "tunnel" else None
    assert out.stdout.splitlines()[-4:] == ["same id True", f"created {adopted}", "recorded True", "live 1"], out.stdout
