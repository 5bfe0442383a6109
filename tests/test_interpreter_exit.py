"""A host's daemon thread that is inside a wait of ours when the interpreter
exits: the process ends with status 0, as with a wait of Python's own."""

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
}


@pytest.mark.parametrize("body", CASES.values(), ids=CASES.keys())
def test_the_process_exits_cleanly_while_a_daemon_thread_waits_inside_a_call(fresh, home, body):
    out = fresh(
        body
        + """
        import threading, time
        ready = threading.Event()
        threading.Thread(target=wait, daemon=True).start()
        ready.wait()
        time.sleep(0.3)
        print("main returns", flush=True)
        """,
        home=home,
        check=False,
        timeout=60,
    )
    assert (out.returncode, out.stdout.splitlines()) == (0, ["main returns"]), out.stderr
    assert "terminate called" not in out.stderr
