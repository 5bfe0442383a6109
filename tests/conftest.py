import pytest

from support import HOST, PEERS, child_env, run_python  # noqa: F401  (re-exported for test folders)


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A private HOME, so the store and any user file land in a temporary folder."""
    h = tmp_path / "home"
    h.mkdir()
    monkeypatch.setenv("HOME", str(h))
    return h


@pytest.fixture
def fresh():
    return run_python
