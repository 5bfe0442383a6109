"""The Wi-Fi pair a form stores, and what the portal holds at the ends of
its process: forms on both ports at once, the delayed exit landing among
forms, a store that stays locked, a forked child and a slow network page at
the interpreter's exit. Each portal runs in a child inside a namespace of
its own (the hotspot lab)."""

import functools
import http.client
import itertools
import os
import sqlite3
import threading
import time
import urllib.parse
from contextlib import closing

import pytest

from peers.portal_client import http_request, store_path, stored, wait_for_port

pytestmark = pytest.mark.netns

HOTSPOT = "192.168.1.1"
FORM = {"Content-Type": "application/x-www-form-urlencoded"}
OLD = {"wifi_ssid": "Old", "wifi_password": "old-pw"}

# The portal over a store that holds the old pair. {store} runs before the
# portal starts: it may wrap the store's statement runner of the one DB
# object the portal uses.
PORTAL = """
import os, sys, threading, time
from quorvi_vidara.db import DB
from quorvi_vidara.wayline import Wayline
db = DB()
db.init_db()
db.set("wifi_ssid", "Old")
db.set("wifi_password", "old-pw")
w = Wayline()
w.networks = []
{store}
w.start_captive_portal()
print("serving", flush=True)
{main}
"""

SCHEDULE_MARK = """
def scheduled():
    with open({mark!r}, "a") as f:
        f.write("scheduled\\n")
w._schedule_reboot = scheduled
"""

FOREVER = """
while True:
    time.sleep(1)
"""


def restore_old(home):
    with closing(sqlite3.connect(store_path(home))) as conn, conn:
        conn.execute("UPDATE config SET value = 'Old' WHERE key = 'wifi_ssid'")
        conn.execute("UPDATE config SET value = 'old-pw' WHERE key = 'wifi_password'")


def pair(ssid, password):
    return {"wifi_ssid": ssid, "wifi_password": password}


def status_of(ns, method, path, body=None, headers=None, port=80):
    """The status of one request, or None when the connection ended unanswered."""
    try:
        return http_request(ns, HOTSPOT, port, method, path, body, headers, timeout=60)[0]
    except (OSError, http.client.HTTPException):
        return None


def post(ns, port, ssid, password):
    body = urllib.parse.urlencode({"ssid": ssid, "password": password})
    return status_of(ns, "POST", "/configure", body, FORM, port)


@pytest.fixture
def lab(netns, portal_process, tmp_path):
    """Starts a portal in a namespace with a hotspot address; (ns, home, process)."""

    def start(store="", main=FOREVER, path=None):
        ns = netns("pp")
        ns.add_veth("hs0", "hsp", f"{HOTSPOT}/24")
        home = tmp_path / f"home-{ns.name}"
        home.mkdir()
        p = portal_process(ns, home, PORTAL.format(store=store, main=main), path=path)
        for port in (80, 443):
            wait_for_port(ns, HOTSPOT, port, p.proc)
        return ns, home, p

    return start


def run_side_by_side(*bodies):
    threads = [threading.Thread(target=body) for body in bodies]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)


def post_at_once(ns, forms):
    """Posts each port's form at the same moment; the status per port."""
    start = threading.Barrier(len(forms))
    status = {}

    def send(port):
        start.wait()
        status[port] = post(ns, port, *forms[port])

    run_side_by_side(*(functools.partial(send, port) for port in forms))
    return status


def test_forms_on_both_ports_at_once_store_one_whole_pair(lab, tmp_path):
    mark = tmp_path / "scheduled"
    ns, home, _ = lab(store=SCHEDULE_MARK.format(mark=str(mark)))
    forms = {80: ("A", "pw-A"), 443: ("B", "pw-B")}
    for attempt in range(100):
        restore_old(home)
        assert post_at_once(ns, forms) == {80: 200, 443: 200}, attempt
        assert stored(home) in [pair(*form) for form in forms.values()], attempt


def keep_posting(ns, port, proc, counter):
    """Posts form after form, each with the next number, until the process has ended."""
    while proc.poll() is None:
        n = next(counter)
        if post(ns, port, f"N{n}", f"pw-{n}") is None:
            return


# A slow store: a write of a form's pair notes the form's name in {log}; for
# every form but the first, the write then waits until the delayed exit has
# begun (the stub tools' call log {exit_begun} appears with its call of
# nmcli) and a second more before the statement runs.
SLOW_STORE = """
real = db.execute_query
def slow(query, params=None):
    names = [v for v in params or () if isinstance(v, str) and v.startswith("N")]
    if not names:
        return real(query, params)
    with open({log!r}, "a") as f:
        f.write(" ".join(names) + "\\n")
    if names != ["N0"]:
        for _ in range(600):
            if os.path.exists({exit_begun!r}):
                break
            time.sleep(0.05)
        time.sleep(1)
    return real(query, params)
db.execute_query = slow
"""


def test_the_delayed_exit_never_lands_inside_a_form(lab, stubs, tmp_path):
    """The first form schedules the exit; forms keep arriving on both ports,
    each with a pair of its own, and the one in its store step when the exit
    begins writes a second later: the process ends with the whole pair of the
    last form that reached the store."""
    stubs.answer("nmcli", rc=0, any_args=True)
    log = tmp_path / "names"
    store = SLOW_STORE.format(log=str(log), exit_begun=os.path.join(stubs.path, "calls.jsonl"))
    ns, home, p = lab(store=store, path=stubs.path)
    counter = itertools.count(1)
    assert post(ns, 80, "N0", "pw-0") == 200
    run_side_by_side(*(functools.partial(keep_posting, ns, port, p.proc, counter) for port in (80, 443)))
    p.proc.wait(timeout=60)
    assert p.proc.returncode == 0, p.output()[1]
    last = log.read_text().split()[-1]
    assert last != "N0"
    assert stored(home) == pair(last, "pw-" + last[1:])


# While the file {armed} is there, another program locks the store (for
# longer than the store waits) just before its write number {fail_at}.
LOCKED_AT = """
import sqlite3
real = db.execute_query
writes = 0
def locked(query, params=None):
    global writes
    if query.lstrip().upper().startswith("SELECT") or not os.path.exists({armed!r}):
        return real(query, params)
    writes += 1
    if writes != {fail_at}:
        return real(query, params)
    holder = sqlite3.connect(db._DB__database_path, isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
    try:
        return real(query, params)
    finally:
        holder.close()
db.execute_query = locked
"""


@pytest.mark.parametrize("fail_at", [1, 2], ids=["first-write", "second-write"])
def test_a_form_whose_store_stays_locked_leaves_the_old_pair_whole(lab, tmp_path, fail_at):
    """Either the form's pair is stored and the exit scheduled, or the form
    gets the error answer and the old pair is still there, whole."""
    mark, armed = tmp_path / "scheduled", tmp_path / "armed"
    armed.touch()
    ns, home, p = lab(store=LOCKED_AT.format(fail_at=fail_at, armed=str(armed)) + SCHEDULE_MARK.format(mark=str(mark)))
    status = post(ns, 80, "New", "pw-new")
    armed.unlink()
    assert (status, stored(home), mark.exists()) in [(200, pair("New", "pw-new"), True), (500, OLD, False)]
    # The portal goes on, and the next form is stored whole.
    assert post(ns, 443, "Next", "pw-next") == 200
    assert stored(home) == pair("Next", "pw-next")
    out, err = p.output()
    if status == 500:
        assert "database is locked" in err
    # The passwords are in no line the portal writes.
    assert "pw-new" not in out + err and "pw-next" not in out + err


# The portal's Python step of a request (the network page's read of the
# networks, or the store step of a form) waits until the main thread lets it
# go; meanwhile the main thread forks, and the child exits at once.
FORK_DURING_STEP = """
import signal
inside = threading.Event()
release = threading.Event()
class Networks:
    def __iter__(self):
        inside.set()
        release.wait()
        return iter([])
w.networks = Networks()
real = db.execute_query
def held(query, params=None):
    if not query.lstrip().upper().startswith("SELECT"):
        inside.set()
        release.wait()
    return real(query, params)
db.execute_query = held
"""

FORK_MAIN = """
inside.wait()
pid = os.fork()
if pid == 0:
    sys.exit(0)
for _ in range(300):
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        print("child ended", os.waitstatus_to_exitcode(status), flush=True)
        break
    time.sleep(0.1)
else:
    print("child still running", flush=True)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
release.set()
while True:
    time.sleep(1)
"""


@pytest.mark.parametrize("method, path", [("GET", "/"), ("POST", "/configure")], ids=["page", "form"])
def test_a_child_forked_during_a_request_exits(lab, tmp_path, method, path):
    mark = tmp_path / "scheduled"
    ns, home, p = lab(store=FORK_DURING_STEP + SCHEDULE_MARK.format(mark=str(mark)), main=FORK_MAIN)
    body, headers = ("ssid=Home&password=pw", FORM) if method == "POST" else (None, None)
    answers = []
    request = threading.Thread(target=lambda: answers.append(status_of(ns, method, path, body, headers)))
    request.start()
    while "child " not in p.output()[0]:
        assert p.proc.poll() is None, p.output()
        time.sleep(0.05)
    request.join(60)
    out, err = p.output()
    assert "child ended 0" in out.splitlines(), (out, err)
    assert answers == [200]


# The network page reads networks that never come ({wait} waits for good);
# the host's main returns once the page is inside that read.
SLOW_PAGE = """
class Networks:
    def __iter__(self):
        open({inside!r}, "w").close()
        {wait}
        return iter([])
w.networks = Networks()
"""

RETURN_ON_GO = """
while not os.path.exists({go!r}):
    time.sleep(0.05)
print("main returns", flush=True)
"""


@pytest.mark.parametrize(
    "wait",
    [
        "time.sleep(3600)",
        # Runs Python until the finalization ends the thread at a switch of the GIL.
        "while True: sum(range(1000))",
    ],
    ids=["sleeping", "running"],
)
def test_the_exit_does_not_wait_for_a_slow_network_page(lab, tmp_path, wait):
    inside, go = tmp_path / "inside", tmp_path / "go"
    ns, home, p = lab(store=SLOW_PAGE.format(inside=str(inside), wait=wait), main=RETURN_ON_GO.format(go=str(go)))
    answers = []
    page = threading.Thread(target=lambda: answers.append(status_of(ns, "GET", "/")))
    page.start()
    while not inside.exists():
        assert p.proc.poll() is None, p.output()
        time.sleep(0.05)
    go.touch()
    p.proc.wait(timeout=60)
    page.join(60)
    out, err = p.output()
    assert p.proc.returncode == 0, err
    assert "main returns" in out
    assert "terminate called" not in err
    assert answers == [None]
