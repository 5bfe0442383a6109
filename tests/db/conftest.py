import sqlite3

import pytest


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
