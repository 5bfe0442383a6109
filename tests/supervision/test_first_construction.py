"""The first construction of a tunnel or relay service in a process: it
removes only the rows that no running process answers for any more (what a
reboot or a crash left), so a monitor started in a process of its own after
the host's creates supervises them, and the host's stops still end them; and a
construction that failed is tried again by the next one."""

import importlib
import os
import subprocess
import sys
import textwrap

import pytest
from supervision.services import After, live_with

from procinfo import wait
from support import child_env, run_python

MONITOR = """
import os, time
from supervision.services import SERVICES
from quorvi_vidara.db import DB

svc = SERVICES[KIND](BASE)
DB()._DB__database_path = STORE
s = svc.make()

class Up:
    def check_internet_access(self):
        return True

s.wayline = Up()

def pause(seconds):
    # After the first pass the monitor waits until the test lets it end.
    open(PASSED, "a").close()
    while not os.path.exists(STOP):
        time.sleep(0.01)
    raise KeyboardInterrupt

time.sleep = pause
getattr(s, svc.monitor)()
print("monitor ended", flush=True)
"""


@pytest.fixture
def unmade(service, store):
    """The service's class without its object, as in a process that has not
    constructed it yet; the object made in the test is dropped afterwards."""
    cls = type(service.make())
    saved = cls._instance
    cls._instance = None
    yield store
    cls._instance = saved


def leave_stale_rows(service, db):
    """Rows 3 and 4 name no process that runs their command: one whose process
    has ended, one whose id runs another program (this test's own); and so
    does a row without a key (the store's own callers may write one)."""
    ended = subprocess.Popen(["true"])
    ended.wait()
    service.record(db, 3, str(ended.pid))
    service.record(db, 4, str(os.getpid()))
    service.record(db, 5, str(ended.pid), keyed=False)


def test_a_monitor_started_after_the_host_creates_supervises_them(service, made, tmp_path):
    s = made
    for i in range(3):
        service.create(s, i)
    rows = [service.row(s.db, i) for i in range(3)]
    leave_stale_rows(service, s.db)
    passed, stop = tmp_path / "passed", tmp_path / "stop"
    code = MONITOR
    for name, value in (
        ("KIND", service.kind),
        ("BASE", service.base),
        ("STORE", s.db._DB__database_path),
        ("PASSED", str(passed)),
        ("STOP", str(stop)),
    ):
        code = code.replace(name, repr(value))
    log = tmp_path / "monitor.log"
    with open(log, "w") as out:
        monitor = subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(code)], env=child_env(), stdout=out, stderr=subprocess.STDOUT
        )
    try:
        assert wait(lambda: passed.exists() or monitor.poll() is not None, 60), log.read_text()
        assert monitor.poll() is None, log.read_text()
        # The monitor's construction kept the rows of the running children, and
        # its pass found them alive: nothing was restarted.
        assert sorted(service.rows(s.db), key=repr) == sorted(rows, key=repr)
        assert [service.stop(s, i) for i in range(3)] == [1, 1, 1]
        argvs = [service.argv(i) for i in range(3)]
        assert wait(lambda: live_with(argvs) == [], 10), live_with(argvs)
    finally:
        stop.touch()
        monitor.wait(timeout=60)
    assert log.read_text().splitlines()[0] == service.first_line
    assert service.rows(s.db) == []


def test_a_row_rewritten_while_the_construction_reads_is_kept(service, unmade, monkeypatch):
    """Another process records a new child under a stale row's key right after
    the construction read the rows: the construction removes the other stale
    row and leaves the rewritten one."""
    db = unmade
    leave_stale_rows(service, db)
    restarted = []

    def restart_elsewhere():
        child = subprocess.Popen(service.argv(3), stdin=subprocess.DEVNULL)
        restarted.append(child)
        service.record(db, 3, str(child.pid))

    module = importlib.import_module(service.module)
    monkeypatch.setattr(module, "DB", lambda: After(db, **{service.read_all: restart_elsewhere}))
    try:
        service.make()
        assert restarted and [service.pid_of(r) for r in service.rows(db)] == [restarted[0].pid]
    finally:
        for child in restarted:
            child.kill()
            child.wait()


@pytest.mark.parametrize(
    "fault, mend, error",
    [
        pytest.param(
            'os.environ["HOME"] = os.path.join(home, "a file"); open(os.environ["HOME"], "w").close()',
            'os.environ["HOME"] = home; DB().init_db()',
            "FileExistsError",
            id="the store cannot be made",
        ),
        pytest.param("", "DB().init_db()", "OperationalError", id="the table is missing"),
    ],
)
def test_a_failed_first_construction_is_tried_again(service, home, fault, mend, error):
    out = run_python(
        f"""
        import importlib, os
        from supervision.services import SERVICES
        from quorvi_vidara.db import DB
        svc = SERVICES[{service.kind!r}]()
        cls = getattr(importlib.import_module(svc.module), svc.class_name)
        home = os.environ["HOME"]
        {fault}
        for attempt in range(2):
            try:
                svc.make()
            except Exception as e:
                print("failed", type(e).__name__, hasattr(cls._instance, "_initialized"))
        {mend}
        s = svc.make()
        print("made", s.db is DB(), type(s.wayline).__name__, s._initialized, svc.make() is s)
        print("status", svc.status(s, 0), svc.stop(s, 0))
        """,
        home=home,
    ).stdout.splitlines()
    assert out == [
        f"failed {error} False",
        f"failed {error} False",
        service.first_line,
        "made True Wayline True True",
        "status None 0",
    ]
