"""A module that cannot load because the host's package lacks a piece says
which piece in its ImportError's own text (a host that logs `str(e)` keeps the
reason) and keeps the original error as `__cause__`."""

import os

import pytest

from support import run_python

INIT = 'from pkgutil import extend_path\n__path__ = extend_path(__path__, __name__)\n__version__ = "1.4.2"\n'
CONSTANTS = 'TUNNEL_HOST = "127.0.0.1"\nRTSP_SERVER_BASE_URL = "rtsp://127.0.0.1:8554"\n'
CONFIG = "class Config:\n    pass\n"


@pytest.fixture
def host(tmp_path, home):
    """A host package of the given files in a folder of its own; imports `target` from it in a
    fresh interpreter and gives the error's type, text and cause type."""

    def load(target, **files):
        pkg = tmp_path / "hostpkg" / "quorvi_vidara"
        pkg.mkdir(parents=True)
        for name, text in {"__init__": INIT, **files}.items():
            if text is not None:
                (pkg / f"{name}.py").write_text(text)
        paths = [str(pkg.parent)]
        if os.environ.get("QUORVI_PYTHONPATH"):
            paths.append(os.environ["QUORVI_PYTHONPATH"])
        return run_python(
            f"""
            try:
                import {target}
            except ImportError as e:
                print(type(e).__name__, type(e.__cause__).__name__)
                print(e)
            else:
                print("loaded")
            """,
            home=home,
            PYTHONPATH=os.pathsep.join(paths),
        ).stdout.splitlines()

    return load


@pytest.mark.parametrize(
    "target, files, cause, reason",
    [
        pytest.param(
            "quorvi_vidara.burrow",
            {"config": CONFIG},
            "ModuleNotFoundError",
            "No module named 'quorvi_vidara.constants'",
            id="burrow-no-constants",
        ),
        pytest.param(
            "quorvi_vidara.burrow",
            {"constants": 'RTSP_SERVER_BASE_URL = "rtsp://x"\n'},
            "ImportError",
            "cannot import name 'TUNNEL_HOST' from 'quorvi_vidara.constants'",
            id="burrow-constants-without-its-name",
        ),
        pytest.param(
            "quorvi_vidara.relaycast",
            {"constants": 'TUNNEL_HOST = "127.0.0.1"\n'},
            "ImportError",
            "cannot import name 'RTSP_SERVER_BASE_URL' from 'quorvi_vidara.constants'",
            id="relaycast-constants-without-its-name",
        ),
        # Through the tunnel module it imports: the reason once, not the wrapper twice.
        pytest.param(
            "quorvi_vidara.fieldscan",
            {},
            "ImportError",
            "No module named 'quorvi_vidara.constants'",
            id="fieldscan-through-burrow",
        ),
        pytest.param(
            "quorvi_vidara.mdns",
            {"constants": CONSTANTS},
            "ModuleNotFoundError",
            "No module named 'quorvi_vidara.config'",
            id="mdns-no-config",
        ),
        # A host module that fails on its own: the class of its error is part of the reason.
        pytest.param(
            "quorvi_vidara.mdns",
            {"config": "raise RuntimeError('no settings file')\n"},
            "RuntimeError",
            "RuntimeError: no settings file",
            id="mdns-config-raises",
        ),
    ],
)
def test_the_import_error_names_its_reason(host, target, files, cause, reason):
    assert host(target, **files) == [f"ImportError {cause}", f"initialization failed: {reason}"]


def test_a_complete_host_package_loads(host):
    assert host("quorvi_vidara.fieldscan", constants=CONSTANTS, config=CONFIG) == ["loaded"]
