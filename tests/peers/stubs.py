"""Stub command-line tools first on PATH: each logs its argument vector and
answers from files (standard output, standard error, exit status)."""
import os
import stat

_SCRIPT = """#!/bin/sh
# Logs "$0" and every argument, unit-separated, one record per call.
{ printf '%s\\037' "$(basename "$0")"; for a in "$@"; do printf '%s\\037' "$a"; done; printf '\\036'; } >> "__DIR__/calls.log"
name=$(basename "$0")
[ -f "__DIR__/$name.out" ] && cat "__DIR__/$name.out"
[ -f "__DIR__/$name.err" ] && cat "__DIR__/$name.err" >&2
exit "$(cat "__DIR__/$name.rc" 2>/dev/null || echo 0)"
"""


class Stubs:
    """A folder of stub tools put first on PATH (through monkeypatch)."""

    def __init__(self, folder, monkeypatch):
        self.dir = str(folder)
        os.makedirs(self.dir, exist_ok=True)
        monkeypatch.setenv("PATH", self.dir + os.pathsep + os.environ.get("PATH", ""))

    def add(self, name, stdout=b"", stderr=b"", rc=0):
        """Creates or changes the stub `name`; texts are written as UTF-8."""
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(_SCRIPT.replace("__DIR__", self.dir))
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
        for suffix, data in ((".out", stdout), (".err", stderr)):
            with open(path + suffix, "wb") as f:
                f.write(data.encode() if isinstance(data, str) else data)
        with open(path + ".rc", "w") as f:
            f.write(str(rc))
        return self

    def remove(self, name):
        os.unlink(os.path.join(self.dir, name))

    def calls(self):
        """Every call so far, in order, as argument vectors (program name first)."""
        try:
            with open(os.path.join(self.dir, "calls.log"), encoding="utf-8") as f:
                data = f.read()
        except FileNotFoundError:
            return []
        return [record.split("\x1f")[:-1] for record in data.split("\x1e")[:-1]]
