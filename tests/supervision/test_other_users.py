"""A process of another user is never a row's: whatever its command line, a
create does not adopt it, its state is not reported for a row, and no create,
stop, restart or loss handling signals it; with the host as root and with the
host as an unprivileged user."""

import pwd

import pytest

from support import run_python

# Run as root in a process-id namespace of its own (a wrong signal reaches
# nothing outside it): starts, as the other user, a look-alike of each of the
# first three commands (a shell whose line holds every element of the
# command), then the host scenario as the host's user with a HOME and PATH of
# its own, and last looks whether the look-alikes still run.
DRIVER = """
import importlib.util, os, shutil, subprocess, sys, tempfile
import support
from procinfo import cmdline, state, wait
from supervision.services import SERVICES

svc = SERVICES[KIND](BASE)
as_user = ["setpriv", f"--reuid={UID}", f"--regid={GID}", "--clear-groups"]
other, host = (as_user, []) if HOST_ROOT else ([], as_user)
home = tempfile.mkdtemp()
try:
    shutil.copytree(STUBS, os.path.join(home, "bin"))
    path = os.environ["PYTHONPATH"]
    if not HOST_ROOT:
        # The other user may not reach the checkout or this interpreter's site
        # folders (under root's home): it imports copies from its own home.
        shutil.copytree(support.HERE, os.path.join(home, "tests"), ignore=shutil.ignore_patterns("__pycache__"))
        for module in ("quorvi_vidara.db", "onvif.lenslink"):
            built = os.path.dirname(importlib.util.find_spec(module).origin)
            shutil.copytree(built, os.path.join(home, "lib", os.path.basename(built)))
        path = os.pathsep.join(os.path.join(home, *p) for p in (("tests", "host"), ("tests",), ("lib",)))
    for folder, _, files in os.walk(home):
        for name in [folder, *(os.path.join(folder, f) for f in files)]:
            os.chown(name, os.getuid() if HOST_ROOT else UID, os.getgid() if HOST_ROOT else GID)
    lines = [["sh", "-c", "sleep 1000; :", "x", *svc.argv(i)] for i in range(3)]
    looks = [subprocess.Popen([*other, *line]) for line in lines]
    for p, line in zip(looks, lines):
        assert wait(lambda: cmdline(p.pid) == line)
    env = dict(os.environ, HOME=home, PATH=os.path.join(home, "bin") + os.pathsep + os.environ["PATH"],
               PYTHONPATH=path, OTHERS=" ".join(str(p.pid) for p in looks))
    out = subprocess.run([*host, sys.executable, "-c", HOST_CODE], env=env, capture_output=True, text=True)
    print(out.stdout, end="")
    print(out.stderr, end="", file=sys.stderr)
    print("> host exit", out.returncode)
    print("> look-alikes run on", all(cmdline(p.pid) == line and state(p.pid) != "Z" for p, line in zip(looks, lines)))
finally:
    shutil.rmtree(home)
"""

# The host's side: key 0 has only the other user's look-alike running; the
# rows of keys 1 and 2 are made to name the other user's look-alikes (that of
# key 2 also before the first construction, which finds it stale). The
# stops and the loss handling end the host's own children of keys 0 and 1,
# each walking the table, where the look-alikes run the same commands.
HOST_CODE = """
import os
from procinfo import cmdline, real_user
from supervision.services import SERVICES
from quorvi_vidara.db import DB

svc = SERVICES[KIND](BASE)
others = [int(p) for p in os.environ["OTHERS"].split()]
DB().init_db()
svc.record(DB(), 2, others[2])
s = svc.make()
print("> the first construction drops a row of another's", svc.row(s.db, 2) is None, flush=True)

def own(i):
    pid = svc.pid_of(svc.row(s.db, i))
    return pid not in others and cmdline(pid) == svc.argv(i) and real_user(pid) == os.geteuid()

svc.create(s, 0)
print("> create starts its own", own(0), flush=True)
svc.record(s.db, 1, others[1])
print("> state of another's", svc.status(s, 1), flush=True)
getattr(s, svc.running_pass)(svc.rows(s.db))
print("> the pass restarts with its own", own(1), flush=True)
print("> stop of its own", svc.stop(s, 0), flush=True)
svc.record(s.db, 2, others[2])
getattr(s, svc.loss)(svc.rows(s.db))
print("> loss handled", flush=True)
print("> stop of another's as of a gone one", svc.stop(s, 2) == svc.gone_stop[1], flush=True)
print("> rows left", [svc.pid_of(row) == svc.pid_of(svc.row(s.db, 1)) for row in svc.rows(s.db)], flush=True)
"""


@pytest.mark.netns  # a process-id namespace and another user (root)
@pytest.mark.parametrize("host", ["root", "user"])
def test_another_users_process_is_never_the_rows(service, stub_folder, home, host):
    nobody = pwd.getpwnam("nobody")
    host_code = HOST_CODE.replace("KIND", repr(service.kind)).replace("BASE", repr(service.base))
    code = DRIVER
    for name, value in {
        "HOST_CODE": repr(host_code),
        "HOST_ROOT": repr(host == "root"),
        "STUBS": repr(str(stub_folder)),
        "KIND": repr(service.kind),
        "BASE": repr(service.base),
        "UID": repr(nobody.pw_uid),
        "GID": repr(nobody.pw_gid),
    }.items():
        code = code.replace(name, value)
    out = run_python(code, home=home, check=False, launcher=("unshare", "--pid", "--fork", "--mount-proc"))
    lines = [line for line in out.stdout.splitlines() if line.startswith("> ")]
    assert lines == [
        "> the first construction drops a row of another's True",
        "> create starts its own True",
        "> state of another's None",
        "> the pass restarts with its own True",
        "> stop of its own 1",
        "> loss handled",
        "> stop of another's as of a gone one True",
        "> rows left [True]",
        "> host exit 0",
        "> look-alikes run on True",
    ], out.stdout + out.stderr
