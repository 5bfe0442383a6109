"""Fieldscan() and the module's load, each in a fresh interpreter: the first
construction of a process initialises the tunnel service once."""

import pytest

from support import import_without

FIRST_AND_SECOND = """
    import os, sqlite3
    from quorvi_vidara.db import DB
    DB().init_db()
    path = DB()._DB__database_path
    con = sqlite3.connect(path)
    con.execute("INSERT INTO tunnels VALUES ('h:30001', 11, '10.0.0.2', 554, 30001, 'u', 'None')")
    con.commit()
    from quorvi_vidara.fieldscan import Fieldscan
    first = Fieldscan()
    print("after first:", con.execute("SELECT COUNT(*) FROM tunnels").fetchone()[0])
    con.execute("INSERT INTO tunnels VALUES ('h:30002', 12, '10.0.0.3', 554, 30002, 'u', 'None')")
    con.commit()
    second = Fieldscan()
    print("after second:", con.execute("SELECT COUNT(*) FROM tunnels").fetchone()[0])
    con.close()
    from quorvi_vidara.burrow import Burrow
    print(first is not second, first.db is DB() is second.db, first.burrow is second.burrow is Burrow(),
          first.burrow.DEBUG, sorted(vars(first)))
"""


def test_first_construction_removes_stale_tunnels_and_prints_once(fresh, home):
    out = fresh(FIRST_AND_SECOND, home=home).stdout.splitlines()
    assert out == [
        "[*] Burrow initialized",
        "after first: 0",
        "after second: 1",
        "True True True False ['burrow', 'db']",
    ]


def test_without_the_tunnels_table_construction_fails(fresh, home):
    out = fresh(
        """
        import sqlite3
        from quorvi_vidara.fieldscan import Fieldscan
        try:
            Fieldscan()
        except sqlite3.OperationalError as e:
            print("failed:", e)
    """,
        home=home,
    ).stdout.splitlines()
    assert out == ["failed: no such table: tunnels"]


def test_construction_takes_no_arguments(fresh, home):
    out = fresh(
        """
        from quorvi_vidara.db import DB
        DB().init_db()
        from quorvi_vidara.fieldscan import Fieldscan
        try:
            Fieldscan(True)
        except TypeError:
            print("TypeError")
    """,
        home=home,
    ).stdout.splitlines()
    assert out == ["TypeError"]


def test_the_module_names_are_looked_up_at_each_use(fresh, home):
    out = fresh(
        """
        import quorvi_vidara.fieldscan as fs
        from quorvi_vidara.db import DB
        from quorvi_vidara.burrow import Burrow
        from onvif.lenslink import Lenslink, WsDiscoveryClient
        print(fs.DB is DB, fs.Burrow is Burrow, fs.Lenslink is Lenslink, fs.WsDiscoveryClient is WsDiscoveryClient)
        fs.DB = lambda: "store"
        fs.Burrow = lambda: "tunnels"
        f = fs.Fieldscan()
        print(f.db, f.burrow)
    """,
        home=home,
    ).stdout.splitlines()
    assert out == ["True True True True", "store tunnels"]


@pytest.mark.parametrize("missing", ["quorvi_vidara.db", "quorvi_vidara.burrow", "onvif.lenslink"])
def test_a_missing_module_fails_the_import(fresh, home, missing):
    out = fresh(
        f"""
        import sys
        sys.modules[{missing!r}] = None
        try:
            import quorvi_vidara.fieldscan
        except ImportError as e:
            print("ImportError")
    """,
        home=home,
    ).stdout.splitlines()
    assert out == ["ImportError"]


@pytest.mark.parametrize(
    "module, name",
    [
        ("quorvi_vidara.db", "DB"),
        ("quorvi_vidara.burrow", "Burrow"),
        ("onvif.lenslink", "Lenslink"),
        ("onvif.lenslink", "WsDiscoveryClient"),
    ],
)
def test_a_missing_name_fails_the_import(home, module, name):
    out = import_without(
        "quorvi_vidara.fieldscan", module, name, first="quorvi_vidara.burrow, onvif.lenslink", home=home
    )
    assert out == ["ImportError True"]
