"""Helpers shared by the test folders: import paths and fresh interpreters."""

import os
import subprocess
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
HOST = os.path.join(HERE, "host")
PEERS = os.path.join(HERE, "peers")


def _import_path():
    """The stand-in host first; a development build tree (QUORVI_PYTHONPATH) before site-packages."""
    paths = [HOST, HERE]
    build = os.environ.get("QUORVI_PYTHONPATH")
    if build:
        paths.append(build)
    return paths


for _p in reversed(_import_path()):
    if _p not in sys.path:
        sys.path.insert(0, _p)


def child_env(home=None, **extra):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(_import_path() + [env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    if home is not None:
        env["HOME"] = str(home)
    env.update({k: str(v) for k, v in extra.items()})
    return env


def run_python(code, home=None, timeout=60, check=True, launcher=(), stdin=None, **extra_env):
    """Runs `code` in a fresh interpreter that sees the built modules and the stand-in host.
    `launcher` goes before the interpreter on the command line (e.g. `ip netns exec NS`);
    `stdin` is its standard input (a descriptor), else the caller's."""
    proc = subprocess.run(
        [*launcher, sys.executable, "-c", textwrap.dedent(code)],
        stdin=stdin,
        env=child_env(home, **extra_env),
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


def import_without(target, module, name, first, home=None):
    """Imports `first`, removes `name` from `module`, then imports `target`, in a fresh
    interpreter; its output: ["ImportError True"] when the import fails with ImportError
    and the error or its cause names `name`."""
    return run_python(
        f"""
        import importlib
        import {first}
        delattr(importlib.import_module({module!r}), {name!r})
        try:
            import {target}
        except ImportError as e:
            print("ImportError", {name!r} in f"{{e}} {{e.__cause__}}")
        """,
        home=home,
    ).stdout.splitlines()
