"""Construction, paths, the statement runner and the tables."""

import json
import os
import shutil
import sqlite3
import stat
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from support import child_env, run_python

TABLES = ("config", "cameras", "ffmpeg_streams", "tunnels", "remote_port_mapping")


@pytest.mark.parametrize(
    "index, table",
    [
        ("CameraTableIndex", "cameras"),
        ("FFMPEGTableIndex", "ffmpeg_streams"),
        ("TunnelTableIndex", "tunnels"),
        ("RemotePortMappingTableIndex", "remote_port_mapping"),
    ],
)
def test_index_classes_number_the_columns_of_their_table(db, peek, index, table):
    from quorvi_vidara import db as dbmod

    cls = getattr(dbmod, index)
    members = {k: v for k, v in vars(cls).items() if not k.startswith("_")}
    columns = [c[1] for c in peek(f"PRAGMA table_info({table})")]
    assert members == {name.upper(): i for i, name in enumerate(columns)}
    assert cls.__bases__ == (object,)
    assert list(members)[:3] == [name.upper() for name in columns[:3]]


@pytest.mark.parametrize("charset", ["UTF-8", "ISO-8859-9"])
def test_index_classes_are_named_alike_in_every_locale(tmp_path, charset):
    """In a Turkish locale the C library upper-cases "i" to a dotted capital (or
    leaves it): the names are ASCII whatever the host's locale."""
    if not shutil.which("localedef") or not os.path.exists("/usr/share/i18n/locales/tr_TR"):
        pytest.skip("no localedef or locale sources to build tr_TR from")
    name = f"tr_TR.{charset}"
    subprocess.run(["localedef", "-i", "tr_TR", "-f", charset, str(tmp_path / name)], check=True, timeout=60)
    out = run_python(
        """
        import json, locale
        from quorvi_vidara import db
        print(json.dumps([locale.setlocale(locale.LC_CTYPE), list(vars(db.CameraTableIndex))[:3]]))
        """,
        LOCPATH=tmp_path,
        LC_ALL=name,
    ).stdout
    assert json.loads(out) == [name, ["ID", "IP_ADDRESS", "PORT_NUMBER"]]


def test_init_db_keeps_rows(db):
    db.set("wifi_ssid", "Home")
    db.init_db()
    assert db.get("wifi_ssid") == "Home"


def test_first_construction_resolves_the_path_and_creates_only_the_folder(tmp_path):
    home = tmp_path / "u"
    home.mkdir()
    out = run_python(
        """
        import os
        from quorvi_vidara.db import DB
        a = DB()
        os.environ["HOME"] = "/elsewhere"
        b = DB()
        print(a is b, a._DB__database_path, b._DB__database_path)
        """,
        home=home,
    ).stdout.split()
    data = home / ".local" / "share" / "Quorvi"
    assert out == ["True", str(data / "data.db"), str(data / "data.db")]
    assert data.is_dir() and not (data / "data.db").exists()
    assert stat.S_IMODE(data.stat().st_mode) == 0o700


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1,), {}, "DB.__new__() takes 1 positional argument but 2 were given"),
        ((), {"home": "/x"}, "DB.__new__() got an unexpected keyword argument 'home'"),
    ],
)
def test_construction_takes_no_arguments(db, args, kwargs, message):
    from quorvi_vidara.db import DB

    with pytest.raises(TypeError) as info:
        DB(*args, **kwargs)
    assert str(info.value) == message
    assert DB() is db


@pytest.mark.parametrize(
    "system, appdata, expected",
    [
        ("Linux", None, "{home}/.local/share/Quorvi/data.db"),
        ("FreeBSD", None, "{home}/.local/share/Quorvi/data.db"),
        ("Darwin", None, "{home}/Library/Application Support/Quorvi/data.db"),
        ("Windows", "{home}/AppData", "{home}/AppData/Quorvi/data.db"),
        ("Windows", "", "Quorvi/data.db"),
    ],
)
def test_data_folder_per_system(tmp_path, system, appdata, expected):
    home = tmp_path / "u"
    home.mkdir()
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    env = {"QV_APPDATA": appdata.format(home=home)} if appdata is not None else {}
    proc = run_python(
        f"""
        import os, platform
        os.chdir({str(cwd)!r})
        os.environ.pop("APPDATA", None)
        if "QV_APPDATA" in os.environ:
            os.environ["APPDATA"] = os.environ["QV_APPDATA"]
        platform.system = lambda: {system!r}
        from quorvi_vidara.db import DB
        print(DB()._DB__database_path)
        """,
        home=home,
        **env,
    )
    path = expected.format(home=home)
    assert proc.stdout.strip() == path
    assert os.path.isdir(os.path.join(cwd, os.path.dirname(path)))


def test_windows_without_appdata_registers_nothing(tmp_path):
    proc = run_python(
        """
        import os, platform
        os.environ.pop("APPDATA", None)
        platform.system = lambda: "Windows"
        from quorvi_vidara.db import DB
        try:
            DB()
        except OSError as e:
            print(type(e).__name__, e)
        print(DB._DB__instance)
        os.environ["APPDATA"] = os.path.expanduser("~/ad")
        print(DB()._DB__database_path)
        """,
        home=tmp_path,
    )
    assert proc.stdout.splitlines() == [
        "OSError APPDATA environment variable is not set.",
        "None",
        f"{tmp_path}/ad/Quorvi/data.db",
    ]


@pytest.mark.parametrize("parent", [None, "", "sub"])
def test_get_data_path(db, home, parent):
    data = home / ".local" / "share" / "Quorvi"
    path = db.get_data_path("x.db", parent)
    expected = data / "sub" / "x.db" if parent else data / "x.db"
    assert path == str(expected)
    assert expected.parent.is_dir() and not expected.exists()
    assert db.get_data_path(filename="x.db") == str(data / "x.db")


class FailingTruth:
    """An object whose truth test raises."""

    def __bool__(self):
        raise ValueError("no truth here")


@pytest.mark.parametrize(
    "call",
    [
        lambda db: db.get_data_path("x.db", FailingTruth()),
        lambda db: db.execute_query("SELECT 1", FailingTruth()),
    ],
    ids=["parent_dir", "params"],
)
def test_a_failing_truth_test_passes_its_own_error(db, call):
    with pytest.raises(ValueError, match="no truth here"):
        call(db)


def test_execute_query_results(db):
    assert db.execute_query("CREATE TABLE t (a, b)") == []
    assert db.execute_query("INSERT INTO t VALUES (?, ?)", (1, "x")) == []
    assert db.execute_query("SELECT * FROM t WHERE a = ?", [2]) == []
    values = (None, True, -(2**63), 2.5, "ünï\0code", b"\x00\xff", bytearray(b"ab"))
    db.execute_query("CREATE TABLE v (" + ", ".join(f"c{i}" for i in range(len(values))) + ")")
    db.execute_query("INSERT INTO v VALUES (" + ", ".join("?" * len(values)) + ")", values)
    assert db.execute_query("SELECT * FROM v") == [(None, 1, -(2**63), 2.5, "ünï\0code", b"\x00\xff", b"ab")]
    assert db.execute_query(query="SELECT count(*) FROM t", params=None) == [(1,)]


@pytest.mark.parametrize(
    "query, params, error, message",
    [
        (
            "SELECT ?",
            None,
            sqlite3.ProgrammingError,
            "Incorrect number of bindings supplied. The current statement uses 1, and there are 0 supplied.",
        ),
        ("SELECT ?", (), sqlite3.ProgrammingError, "uses 1, and there are 0"),
        ("SELECT 1", (1,), sqlite3.ProgrammingError, "uses 0, and there are 1"),
        ("INSERT INTO t VALUES (?)", ({},), sqlite3.ProgrammingError, "type 'dict' is not supported"),
        ("INSERT INTO t VALUES (?)", (2**64,), OverflowError, "too large"),
        ("INSERT INTO t VALUES (?)", ("a\ud800",), UnicodeEncodeError, "surrogates not allowed"),
        ("INSERT INTO t VALUES ('\udcff')", None, UnicodeEncodeError, "surrogates not allowed"),
        ("INSERT INTO t VALUES (1); DELETE FROM t", None, sqlite3.ProgrammingError, "one statement at a time"),
        # SQLite would end the text at the NUL: the DELETE would lose its WHERE.
        ("DELETE FROM u\0 WHERE a = 2", None, sqlite3.ProgrammingError, "^the query contains a null character$"),
        ("INSERT INTO t VALUES (1)\0", None, sqlite3.ProgrammingError, "null character"),
        ("INSERT INTO t VALUES (?)\0, (?)", (1,), sqlite3.ProgrammingError, "null character"),
        ("INSERT INTO t VALUES (?)\0", ({},), sqlite3.ProgrammingError, "null character"),
        ("INSERT INTO nope VALUES (1)", None, sqlite3.OperationalError, "no such table: nope"),
        ("INSERT INTO u VALUES (1)", None, sqlite3.IntegrityError, "UNIQUE constraint failed: u.a"),
        ("SELEKT 1", None, sqlite3.OperationalError, "syntax error"),
    ],
)
def test_execute_query_errors_leave_the_database_unchanged(db, query, params, error, message):
    db.execute_query("CREATE TABLE t (a)")
    db.execute_query("CREATE TABLE u (a UNIQUE)")
    db.execute_query("INSERT INTO u VALUES (1)")
    with pytest.raises(error, match=message):
        db.execute_query(query, params)
    assert db.execute_query("SELECT * FROM t") == []
    assert db.execute_query("SELECT * FROM u") == [(1,)]


@pytest.mark.parametrize(
    "query, folder",
    [
        ("SELECT 1; SELECT 2", None),  # refused after SQLite prepared the first statement
        ("SELECT 1", "missing"),  # SQLite cannot open the file
        ("SELEKT 1", None),
        ("SELECT ?", None),
    ],
)
def test_failed_statements_leave_no_descriptor_open(db, tmp_path, query, folder):
    if folder:
        db._DB__database_path = str(tmp_path / folder / "data.db")
    before = len(os.listdir("/proc/self/fd"))
    for _ in range(20):
        with pytest.raises(sqlite3.Error):
            db.execute_query(query)
    assert len(os.listdir("/proc/self/fd")) == before


def test_a_home_whose_name_is_no_utf8_holds_the_store(tmp_path):
    home = os.fsdecode(os.fsencode(tmp_path) + b"/h\xff\xfe")  # surrogate escapes
    os.mkdir(home)
    proc = run_python(
        """
        import os
        from quorvi_vidara.db import DB
        db = DB()
        db.init_db()
        db.set("wifi_ssid", "Home")
        conn = db.create_connection()
        try:
            print(conn.execute("SELECT value FROM config").fetchall())
        finally:
            conn.close()
        db.re_init_db()
        db.set("wifi_password", "pw")
        print(db.execute_query("SELECT * FROM config"), os.path.exists(db._DB__database_path))
        """,
        home=home,
    )
    assert proc.stdout.splitlines() == ["[('Home',)]", "[('wifi_password', 'pw')] True"]
    data = os.fsencode(home) + b"/.local/share/Quorvi"
    assert os.listdir(data) == [b"data.db"]


def test_integrity_error_carries_sqlite_codes(db):
    db.add_tunnel({"tunnel_key": "k", "pid": "1"})
    with pytest.raises(sqlite3.IntegrityError) as info:
        db.execute_query("INSERT INTO tunnels (tunnel_key, pid) VALUES (?, ?)", ("k", 2))
    assert info.value.sqlite_errorcode == sqlite3.SQLITE_CONSTRAINT_UNIQUE
    assert info.value.sqlite_errorname == "SQLITE_CONSTRAINT_UNIQUE"


def test_accessors_before_init_db_fail_with_no_such_table(bare_db):
    calls = [
        lambda: bare_db.get_cameras(),
        lambda: bare_db.get_camera(1),
        lambda: bare_db.add_tunnel({"tunnel_key": "k", "pid": 1}),
        lambda: bare_db.get_all_ffmpeg_streams(),
        lambda: bare_db.get("wifi_ssid"),
        lambda: bare_db.get_remote_port_mapping("1.2.3.4", 80),
    ]
    for call in calls:
        with pytest.raises(sqlite3.OperationalError, match="no such table"):
            call()


def test_file_that_is_not_a_database(bare_db):
    with open(bare_db._DB__database_path, "wb") as f:
        f.write(b"this is not a database file, just text" * 100)
    with pytest.raises(sqlite3.DatabaseError, match="file is not a database"):
        bare_db.init_db()


def test_store_is_private_and_reinit_keeps_it_so(db):
    path = db._DB__database_path
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    db.add_camera(
        {
            "ip_address": "10.0.0.9",
            "port_number": 80,
            "stream_url": "rtsp://x",
            "profile_token": "a",
            "password": "secret",
        }
    )
    db.set("wifi_password", "pw")
    db.re_init_db()
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    for table in TABLES:
        assert db.execute_query(f"SELECT * FROM {table}") == []
    db.add_camera({"ip_address": "a", "port_number": 1, "stream_url": "s", "profile_token": "t"})
    assert db.get_cameras()[0][0] == 1


def test_the_journal_of_a_write_is_as_private_as_the_store(db):
    """The rollback journal holds the rows a write replaces: it takes the file's 0600."""
    journal = db._DB__database_path + "-journal"
    old_mask = os.umask(0o022)
    reader = sqlite3.connect(db._DB__database_path, isolation_level=None)
    try:
        # A read transaction held open keeps the writer waiting at its commit,
        # with its journal written.
        reader.execute("BEGIN")
        reader.execute("SELECT * FROM config").fetchall()
        writer = threading.Thread(target=db.set, args=("wifi_password", "pw"))
        writer.start()
        deadline = time.monotonic() + 4
        while not os.path.exists(journal) and time.monotonic() < deadline:
            time.sleep(0.01)
        mode = stat.S_IMODE(os.stat(journal).st_mode)
        reader.execute("COMMIT")
        writer.join(10)
    finally:
        reader.close()
        os.umask(old_mask)
    assert mode == 0o600
    assert db.get("wifi_password") == "pw" and not os.path.exists(journal)


@pytest.mark.parametrize("call", ["init_db", "create_connection"])
def test_store_is_never_created_through_a_dangling_link(bare_db, tmp_path, call):
    """SQLite would create the link's target with mode 0644: the store refuses instead."""
    target = tmp_path / "elsewhere" / "x.db"
    target.parent.mkdir()
    os.symlink(target, bare_db._DB__database_path)
    with pytest.raises(sqlite3.OperationalError) as info:
        getattr(bare_db, call)()
    assert str(info.value) == "unable to open database file: a symbolic link to a missing file is in its place"
    assert info.value.sqlite_errorname == "SQLITE_CANTOPEN"
    assert not target.exists() and os.path.islink(bare_db._DB__database_path)


def test_store_through_a_link_to_an_existing_database(bare_db, tmp_path):
    """A database the user put elsewhere and linked to stays in use, its mode as the user set it."""
    target = tmp_path / "elsewhere.db"
    sqlite3.connect(target).close()
    os.chmod(target, 0o640)
    os.symlink(target, bare_db._DB__database_path)
    bare_db.init_db()
    bare_db.set("wifi_ssid", "Home")
    assert bare_db.get("wifi_ssid") == "Home"
    con = sqlite3.connect(target)
    try:
        assert con.execute("SELECT value FROM config").fetchall() == [("Home",)]
    finally:
        con.close()
    assert os.path.islink(bare_db._DB__database_path)
    assert stat.S_IMODE(target.stat().st_mode) == 0o640


def test_re_init_db_without_a_file(bare_db):
    with pytest.raises(FileNotFoundError):
        bare_db.re_init_db()
    assert not os.path.exists(bare_db._DB__database_path)


def test_create_connection_is_a_host_connection(db):
    con = db.create_connection()
    try:
        assert isinstance(con, sqlite3.Connection)
        assert con.execute("SELECT count(*) FROM cameras").fetchone() == (0,)
    finally:
        con.close()


def test_locked_database_waits_then_fails_and_releases_the_gil(db):
    holder = sqlite3.connect(db._DB__database_path, isolation_level=None, check_same_thread=False)
    holder.execute("BEGIN EXCLUSIVE")
    try:
        with pytest.raises(sqlite3.OperationalError, match="database is locked"):
            db.set("k", "v")
        # A writer waiting for the lock lets other threads run, and gets through once it is free.
        # The lock is freed by Python code on another thread, which can run only while the
        # waiting writer has let go of the GIL; with the GIL held the write times out.
        result, ticks = {}, []
        calling = threading.Event()

        def free_the_lock():
            calling.wait()
            deadline = time.monotonic() + 0.5
            while time.monotonic() < deadline:
                ticks.append(1)
            holder.execute("COMMIT")

        releaser = threading.Thread(target=free_the_lock)
        releaser.start()
        try:
            calling.set()
            result["done"] = db.set("k", "v")
        finally:
            calling.set()
            releaser.join(10)
        assert not releaser.is_alive() and "done" in result
        assert len(ticks) > 1000
    finally:
        holder.close()
    assert db.get("k") == "v"


def test_waiting_for_a_lock_is_interruptible(db):
    holder = sqlite3.connect(db._DB__database_path, isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
    try:
        child = subprocess.Popen(
            [
                sys.executable,
                "-c",
                textwrap.dedent(f"""
                import sys
                from quorvi_vidara.db import DB
                d = DB()
                d._DB__database_path = {db._DB__database_path!r}
                print("ready", flush=True)
                try:
                    d.set("k", "v")
                except KeyboardInterrupt:
                    print("interrupted", flush=True)
            """),
            ],
            env=child_env(),
            stdout=subprocess.PIPE,
            text=True,
        )
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.3)
        child.send_signal(2)
        out, _ = child.communicate(timeout=4)
        assert out.strip() == "interrupted"
    finally:
        holder.close()


def test_a_second_process_shares_the_file(db, peek):
    db.add_camera(
        {"ip_address": "10.0.0.1", "port_number": 80, "stream_url": "rtsp://10.0.0.1/s", "profile_token": "p1"}
    )
    proc = run_python(f"""
        from quorvi_vidara.db import DB
        d = DB()
        d._DB__database_path = {db._DB__database_path!r}
        print(len(d.get_cameras()))
        d.add_camera({{"ip_address": "10.0.0.2", "port_number": 80, "stream_url": "s", "profile_token": "p2"}})
    """)
    assert proc.stdout.strip() == "1"
    assert [r[1] for r in peek("SELECT * FROM cameras ORDER BY id")] == ["10.0.0.1", "10.0.0.2"]
