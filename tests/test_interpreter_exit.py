"""A host's daemon thread that is inside a wait of ours when the interpreter
exits: the process ends with status 0, as with a wait of Python's own, and the
exiting thread's own waits still return."""

import textwrap

import pytest

# Each body starts `wait()` in a daemon thread; `ready` is set just before the
# thread enters the wait, and the main thread then returns.
CASES = {
    "soap-exchange": """
        import socket
        from onvif.lenslink import Lenslink
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)  # the connection completes; no answer ever comes

        def wait():
            ready.set()
            Lenslink("127.0.0.1", silent.getsockname()[1], "admin", "secret")
    """,
    "store-lock": """
        import sqlite3
        from quorvi_vidara.db import DB
        db = DB()
        db.init_db()
        holder = sqlite3.connect(db._DB__database_path, isolation_level=None)
        holder.execute("BEGIN EXCLUSIVE")  # the store's writes wait for its lock

        def wait():
            ready.set()
            db.set("k", "v")
    """,
    "child-run": """
        from quorvi_vidara.mkcert import MkcertInstaller
        installer = MkcertInstaller()

        def wait():
            ready.set()
            installer._run_command(["sh", "-c", "exec sleep 5 >/dev/null 2>&1"])
    """,
    # A Python wait that our code calls: the result of work on the host's
    # event loop, asked for every 100 ms.
    "loop-wait": """
        import asyncio
        import quorvi_vidara.mdns as mdns
        from quorvi_vidara.config import Config
        mdns.Responder = lambda: None  # nothing is announced
        announcer = mdns.MDNS(Config(), None)
        loop = asyncio.new_event_loop()
        threading.Thread(target=loop.run_forever, daemon=True).start()
        loop.call_soon_threadsafe(time.sleep, 3600)  # the loop never gets to the work

        def wait():
            asyncio.set_event_loop(loop)
            ready.set()
            announcer.discover_existing_devices()
    """,
}

# Standard output whose last flush, which the interpreter makes after it has
# cut its daemon threads loose, runs a wait of ours on the exiting thread: the
# exit lasts long enough for the daemon thread's wait to wake, and that wait
# of the exiting thread must return as usual.
PROLOGUE = """
    import sys, threading, time
    from quorvi_vidara.mkcert import MkcertInstaller

    class Output:
        def __init__(self, real):
            self.real, self.finalizing, self.waited = real, sys.is_finalizing, False
            self.run = MkcertInstaller()._run_command

        def write(self, text):
            return self.real.write(text)

        def flush(self):
            if self.finalizing() and not self.waited:
                self.waited = True
                self.real.write(f"exit waited {self.run(['sleep', '0.5'])}\\n")
            self.real.flush()

    sys.stdout = Output(sys.stdout)
    ready = threading.Event()
"""


@pytest.mark.parametrize("body", CASES.values(), ids=CASES.keys())
def test_the_process_exits_cleanly_while_a_daemon_thread_waits_inside_a_call(fresh, home, body):
    main = """
        threading.Thread(target=wait, daemon=True).start()
        ready.wait()
        time.sleep(0.3)
        print("main returns")
    """
    out = fresh(
        "".join(textwrap.dedent(part) for part in (PROLOGUE, body, main)),
        home=home,
        check=False,
        timeout=60,
    )
    assert (out.returncode, out.stdout.splitlines()[-2:]) == (0, ["main returns", "exit waited True"]), out.stderr
    assert "terminate called" not in out.stderr
