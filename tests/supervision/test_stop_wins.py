"""A host's stop is final, whatever state the stopped one's process is in:
with the monitor in a process of its own and no pause between its passes, the
host creates 40 tunnels or relays and stops them one after another; a stop
during an outage (the monitor's loss handling ended the process and kept the
row); a stop while the monitor replaces a stalled child. Once a stop has
returned, no pass brings that one back: no row is left and no process runs
its command line."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest
from supervision.services import After, live_with

from procinfo import state, wait
from support import child_env, run_python

COUNT = 40

MONITOR = """
import os, time
from supervision.services import SERVICES
from quorvi_vidara.db import DB

svc = SERVICES[KIND](BASE)
DB().init_db()
s = svc.make()

class Up:
    def check_internet_access(self):
        return True

s.wayline = Up()
passes = 0

def pause(seconds):
    # No pause: the next pass starts at once, until the test asks the loop to end.
    global passes
    passes += 1
    if passes == 1:
        open(STARTED, "w").close()
    if os.path.exists(STOP):
        raise KeyboardInterrupt

time.sleep = pause
getattr(s, svc.monitor)()
print("passes", passes, flush=True)
"""

HOST = """
from supervision.services import SERVICES
from quorvi_vidara.db import DB

svc = SERVICES[KIND](BASE)
DB().init_db()
s = svc.make()
for i in range(COUNT):
    svc.create(s, i)
print("stopped", [svc.stop(s, i) for i in range(COUNT)], flush=True)
"""


@pytest.mark.timeout(300)
def test_no_pass_brings_back_what_the_host_stopped(service, home, tmp_path):
    started, stop = tmp_path / "started", tmp_path / "stop"

    def code(text):
        for name, value in (
            ("KIND", service.kind),
            ("BASE", service.base),
            ("STARTED", str(started)),
            ("STOP", str(stop)),
            ("COUNT", COUNT),
        ):
            text = text.replace(name, repr(value))
        return textwrap.dedent(text)

    log = tmp_path / "monitor.log"
    with open(log, "w") as out:
        monitor = subprocess.Popen(
            [sys.executable, "-c", code(MONITOR)], env=child_env(home), stdout=out, stderr=subprocess.STDOUT
        )
    try:
        # The monitor's first construction removes stale rows: the host records after it.
        assert wait(lambda: started.exists() or monitor.poll() is not None, 60), log.read_text()
        host = run_python(code(HOST), home=home, timeout=240)
        assert host.stdout.splitlines()[-1] == f"stopped {[1] * COUNT}"
        time.sleep(0.5)  # passes go on after the last stop
    finally:
        stop.touch()
        monitor.wait(timeout=60)
    out = log.read_text()
    assert monitor.returncode == 0, out
    assert int(out.split("passes ")[-1]) > 1

    from quorvi_vidara.db import DB

    db = DB()
    db._DB__database_path = os.path.join(home, ".local", "share", "Quorvi", "data.db")
    assert service.rows(db) == []
    argvs = [service.argv(i) for i in range(COUNT)]
    # A process ended at the last moment may still be on its way out.
    assert wait(lambda: live_with(argvs) == [], 10), live_with(argvs)


def test_a_restart_recorded_while_the_host_creates_does_not_run_on(service, made, monkeypatch):
    """The host creates one whose process has ended while a monitor (another
    process) restarts it: the restart records its own child between the
    create's read and write. The create's record wins and that child ends,
    so the host's later stop leaves nothing running."""
    s = made
    db = s.db
    service.create(s, 0)
    ended = service.pid_of(service.row(db, 0))
    os.kill(ended, signal.SIGKILL)
    assert wait(lambda: state(ended) in (None, "Z"))
    restarted = []

    def monitor_restart():
        child = subprocess.Popen(service.argv(0), stdin=subprocess.DEVNULL)
        restarted.append(child)
        assert wait(lambda: state(child.pid) == "S")
        service.record(db, 0, str(child.pid))

    # Right after the create's first read of the row by key.
    monkeypatch.setattr(s, "db", After(db, **{service.get_row: monitor_restart}))
    service.create(s, 0)
    monkeypatch.setattr(s, "db", db)
    created = service.pid_of(service.row(db, 0))
    assert restarted and created != restarted[0].pid
    assert restarted[0].wait(timeout=30) is not None
    assert live_with([service.argv(0)]) == [created]
    assert service.stop(s, 0) == 1
    assert wait(lambda: live_with([service.argv(0)]) == [], 10)


def test_a_host_stop_during_an_outage_is_final(service, made, capsys):
    """The loss ended every child and kept the rows; the host stops one, so the
    restore brings back only the other, also when the restore's pass read the
    rows before the stop."""
    s = made
    for i in (0, 1):
        service.create(s, i)
    getattr(s, service.loss)(service.rows(s.db))
    ended = [service.pid_of(service.row(s.db, i)) for i in (0, 1)]
    assert wait(lambda: all(state(p) in (None, "Z") for p in ended))
    read_before_the_stop = service.rows(s.db)
    capsys.readouterr()
    assert service.stop(s, 0) == service.gone_stop[1]
    assert capsys.readouterr().out == service.gone_stop[0]
    assert service.row(s.db, 0) is None
    getattr(s, service.restore)(read_before_the_stop)
    assert service.row(s.db, 0) is None
    assert live_with([service.argv(0)]) == []
    assert live_with([service.argv(1)]) == [service.pid_of(service.row(s.db, 1))]


def test_a_host_stop_while_the_monitor_replaces_a_stalled_child(service, made, monkeypatch):
    """The child stalls (SIGSTOP); the monitor's pass ends it to start another,
    and the host's stop comes in between, when the stalled one is already gone.
    The stop is final all the same: no row, and the restart's child ends."""
    s = made
    service.create(s, 0)
    stalled = service.pid_of(service.row(s.db, 0))
    os.kill(stalled, signal.SIGSTOP)
    assert wait(lambda: state(stalled) == "T")
    monitor_end = getattr(s, service.monitor_end)
    stops = []

    def end_then_host_stops(key):
        result = monitor_end(key)
        assert wait(lambda: state(stalled) in (None, "Z"))
        stops.append(service.stop(s, 0))
        return result

    monkeypatch.setattr(s, service.monitor_end, end_then_host_stops)
    getattr(s, service.running_pass)(service.rows(s.db))
    assert stops == [service.gone_stop[1]]
    assert service.row(s.db, 0) is None
    assert wait(lambda: live_with([service.argv(0)]) == [], 10)
