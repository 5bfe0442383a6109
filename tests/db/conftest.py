import os
import sqlite3

import pytest


@pytest.fixture
def db(home, tmp_path):
    """The process's DB object pointed at a fresh file, with the tables created."""
    from quorvi_vidara.db import DB

    store = DB()
    path = str(tmp_path / "store" / "data.db")
    os.makedirs(os.path.dirname(path))
    saved = store._DB__database_path
    store._DB__database_path = path
    store.init_db()
    yield store
    store._DB__database_path = saved


@pytest.fixture
def bare_db(home, tmp_path):
    """The DB object pointed at a file that has no tables yet."""
    from quorvi_vidara.db import DB

    store = DB()
    saved = store._DB__database_path
    store._DB__database_path = str(tmp_path / "bare.db")
    yield store
    store._DB__database_path = saved


@pytest.fixture
def peek(db):
    """Reads the store's file with Python's own sqlite3."""

    def query(sql, params=()):
        con = sqlite3.connect(db._DB__database_path)
        try:
            return con.execute(sql, params).fetchall()
        finally:
            con.close()

    return query
