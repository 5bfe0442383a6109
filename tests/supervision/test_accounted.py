"""Every child a tunnel or relay service starts is accounted for: one whose
record cannot be written ends again, two creates of one new key leave one
child and it is the recorded one, the host's stop also ends a child whose
record never got written, and the services load on a machine without a CPU
reading."""

import json
import os
import signal
import sqlite3
import subprocess
import sys
import textwrap

import pytest
from supervision.conftest import reach_program
from supervision.services import After, live_ending_with, live_with

from procinfo import state, wait
from support import child_env, run_python


class WriteLock:
    """Another program holds the store's write lock (BEGIN IMMEDIATE) while it lives."""

    def __init__(self, path):
        self.con = sqlite3.connect(path, isolation_level=None)
        self.con.execute("BEGIN IMMEDIATE")

    def release(self):
        self.con.execute("ROLLBACK")
        self.con.close()


@pytest.fixture(params=["direct", "through a wrapper that forks"])
def per_child(request, service, stub_folder, tmp_path, monkeypatch):
    """How many processes run one child's command: 1 with the program itself
    first on PATH, 2 with a wrapper script there that forks it."""
    if request.param == "direct":
        return 1
    reach_program(service, stub_folder, tmp_path, monkeypatch, '#!/bin/sh\n{real}-portable "$@"\n')
    return 2


@pytest.mark.parametrize("when", ["create", "restart"])
def test_a_child_whose_record_fails_does_not_run_on(service, made, per_child, when):
    """The store is locked by another program until the record gives up: the
    error reaches the caller and the child that was started has ended, with
    what it forked."""
    s = made
    args = service.argv(0)[1:]
    if when == "restart":
        service.create(s, 0)
        first = service.pid_of(service.row(s.db, 0))
        assert wait(lambda: len(live_ending_with(args)) == per_child)
        for pid in live_ending_with(args):
            os.kill(pid, signal.SIGKILL)
        assert wait(lambda: state(first) in (None, "Z") and live_ending_with(args) == [])
    lock = WriteLock(s.db._DB__database_path)
    try:
        with pytest.raises(sqlite3.OperationalError, match="database is locked"):
            if when == "create":
                service.create(s, 0)
            else:
                getattr(s, service.running_pass)(service.rows(s.db))
    finally:
        lock.release()
    assert wait(lambda: live_ending_with(args) == [], 5), live_ending_with(args)
    # The host's stop afterwards leaves nothing either.
    service.stop(s, 0)
    assert service.row(s.db, 0) is None


def test_a_stop_ends_a_child_whose_record_was_never_written(service, made, capsys):
    """A monitor died (SIGKILL) between the start of a child and its record: the
    row names the ended process while the new child runs. The host's stop ends
    that child too, and signals no process that does not run the row's
    arguments: another key's child, and one whose last argument differs."""
    s = made
    service.create(s, 0)
    service.create(s, 1)
    recorded = service.pid_of(service.row(s.db, 0))
    os.kill(recorded, signal.SIGKILL)
    assert wait(lambda: state(recorded) in (None, "Z"))
    unrecorded = subprocess.Popen(service.argv(0), stdin=subprocess.DEVNULL)
    argv = service.argv(0)
    near = subprocess.Popen([*argv[:-1], argv[-1] + "x"], stdin=subprocess.DEVNULL)
    try:
        assert wait(lambda: state(unrecorded.pid) == "S" and state(near.pid) == "S")
        capsys.readouterr()
        assert service.stop(s, 0) == service.gone_stop[1]
        assert capsys.readouterr().out == service.gone_stop[0]
        assert service.row(s.db, 0) is None
        assert unrecorded.wait(timeout=10) is not None
        assert state(near.pid) == "S"
        assert live_with([service.argv(1)]) == [service.pid_of(service.row(s.db, 1))]
    finally:
        for p in (unrecorded, near):
            p.kill()
            p.wait()


def test_the_create_that_loses_a_new_key_adopts_the_other_child(service, made, per_child, monkeypatch):
    """Two creates of a key without a row: the other one starts and records its
    child after this one found no row. Nothing raises, this create's child
    ends, with what it forked, and the other's, the recorded one, is the only
    one left."""
    s = made
    args = service.argv(0)[1:]
    db = s.db
    other = []

    def other_creates():
        other.append(service.create(s, 0))
        # This create's child, started next, has forked (where it forks) before its insert is refused.
        proxy.hooks[service.insert_new] = lambda: wait(lambda: len(live_ending_with(args)) == 2 * per_child)

    # Right after this create's first read of the row by key.
    proxy = After(db, **{service.get_row: other_creates})
    monkeypatch.setattr(s, "db", proxy)
    result = service.create(s, 0)
    monkeypatch.setattr(s, "db", db)
    recorded = service.pid_of(service.row(db, 0))
    assert other == [1 if service.kind == "tunnel" else None]
    assert result == (0 if service.kind == "tunnel" else None)
    assert wait(lambda: len(live_ending_with(args)) == per_child and recorded in live_ending_with(args), 5), (
        live_ending_with(args),
        recorded,
    )
    assert service.stop(s, 0) == 1
    assert wait(lambda: live_ending_with(args) == [], 10)


CREATOR = """
import json, os, sys, time
from supervision.services import SERVICES
from quorvi_vidara.db import DB

svc = SERVICES[KIND](BASE)
DB()._DB__database_path = STORE
s = svc.make()  # the first construction removes stale rows: before the barrier
open(READY, "w").close()
while not os.path.exists(GO):
    time.sleep(0.001)
results = []
for i in range(COUNT):
    try:
        results.append(svc.create(s, i))
    except Exception as e:
        results.append(type(e).__name__)
print(json.dumps(results), flush=True)
"""


@pytest.mark.timeout(180)
def test_two_processes_create_the_same_new_keys_at_once(service, made, home, tmp_path):
    """Two hosts' processes create the same 20 new keys at the same moment:
    neither raises, and each key ends with exactly one child, the recorded one,
    which the host's stop ends."""
    count = 20
    go = tmp_path / "go"
    procs = []
    for n in range(2):
        code = CREATOR
        ready = tmp_path / f"ready{n}"
        for name, value in (
            ("KIND", service.kind),
            ("BASE", service.base),
            ("READY", str(ready)),
            ("GO", str(go)),
            ("COUNT", count),
            ("STORE", made.db._DB__database_path),
        ):
            code = code.replace(name, repr(value))
        procs.append(
            subprocess.Popen(
                [sys.executable, "-c", textwrap.dedent(code)],
                env=child_env(home),
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                text=True,
            )
        )
    readies = [tmp_path / f"ready{n}" for n in range(2)]
    assert wait(lambda: all(r.exists() for r in readies) or any(p.poll() is not None for p in procs), 60)
    go.touch()
    outputs = [p.communicate(timeout=150)[0] for p in procs]
    results = [json.loads(out.splitlines()[-1]) for out in outputs]
    started = 1 if service.kind == "tunnel" else None
    assert all(r in (started, 0) for rs in results for r in rs), outputs
    s = made

    def one_recorded_child_each():
        return [live_with([service.argv(i)]) for i in range(count)] == [
            [service.pid_of(service.row(s.db, i))] for i in range(count)
        ]

    assert wait(one_recorded_child_each, 5), [live_with([service.argv(i)]) for i in range(count)]
    assert [service.stop(s, i) for i in range(count)] == [1] * count
    argvs = [service.argv(i) for i in range(count)]
    assert wait(lambda: live_with(argvs) == [], 10)


LOAD_WITHOUT_CPU = """
import os, subprocess, tempfile
stat = os.path.join(tempfile.mkdtemp(), "stat")
with open(stat, "w") as f:
    f.write("intr 0\\nctxt 0\\n")
subprocess.run(["mount", "--bind", stat, "/proc/stat"], check=True)

from supervision.services import SERVICES  # imports the module: no reading at its load
from quorvi_vidara.db import DB
svc = SERVICES[KIND](BASE)
DB().init_db()
s = svc.make()
try:
    svc.create(s, 0)
except OSError as e:
    print("OSError", e.errno, e.strerror)
print("row", svc.row(s.db, 0))
"""


@pytest.mark.netns  # a private mount namespace (root)
def test_the_services_load_on_a_machine_without_a_cpu_reading(service, home):
    """/proc/stat without its "cpu" line: the module loads and constructs, and
    the load gate's reading fails at the create, as an OSError that starts
    and records nothing."""
    code = LOAD_WITHOUT_CPU.replace("KIND", repr(service.kind)).replace("BASE", repr(service.base))
    out = run_python(code, home=home, check=False, launcher=("unshare", "--mount", "--propagation", "private"))
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[-2:] == ["OSError 5 Input/output error", "row None"], out.stdout
    assert live_with([service.argv(0)]) == []
