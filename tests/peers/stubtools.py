"""Stub command-line tools: executables in one folder (put it first on PATH)
that log their argument vector and answer from rules (exit status, output,
delay)."""

import json
import os
import subprocess
import sys

_STUB = """#!{python} -IS
import json, os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
name, args = os.path.basename(sys.argv[0]), sys.argv[1:]
with open(os.path.join(here, "calls.jsonl"), "a") as log:
    log.write(json.dumps([name] + args) + "\\n")
try:
    with open(os.path.join(here, "answers.json")) as f:
        rules = json.load(f).get(name, [])
except FileNotFoundError:
    rules = []
for rule in reversed(rules):
    if rule["args"] is None or args[:len(rule["args"])] == rule["args"]:
        if rule.get("prompt") is not None:
            sys.stderr.write(rule["prompt"])
            sys.stderr.flush()
            if not sys.stdin.readline():
                sys.stderr.write("no answer\\n")
                sys.exit(1)
        time.sleep(rule["delay"])
        sys.stdout.buffer.write(bytes.fromhex(rule["out"]))
        sys.stderr.buffer.write(bytes.fromhex(rule["err"]))
        sys.exit(rule["rc"])
"""


def compile_stub(folder, name, source):
    """Compiles the C `source` into the executable `folder`/`name` and returns
    its path: a stand-in whose /proc/<pid>/cmdline is its own argument vector,
    as a script's is not."""
    folder = os.fspath(folder)
    c_file = os.path.join(folder, f"{name}.c")
    with open(c_file, "w") as f:
        f.write(source)
    program = os.path.join(folder, name)
    subprocess.run(["cc", "-O2", "-o", program, c_file], check=True, timeout=60)
    return program


class StubTools:
    def __init__(self, folder, *names):
        self.folder = str(folder)
        os.makedirs(self.folder, exist_ok=True)
        self._answers = {}
        self._save()
        self.add(*names)

    @property
    def path(self):
        return self.folder

    def add(self, *names):
        for name in names:
            p = os.path.join(self.folder, name)
            with open(p, "w") as f:
                f.write(_STUB.format(python=sys.executable))
            os.chmod(p, 0o755)

    def remove(self, name):
        os.remove(os.path.join(self.folder, name))

    def answer(self, name, *args, rc=0, stdout=b"", stderr=b"", delay=0.0, any_args=False, prompt=None):
        """Answers calls of `name` whose arguments begin with `args`; the
        latest matching rule wins. With `prompt`, the tool first asks it on
        standard error and waits for a line of standard input; at the end of
        input it fails (status 1, "no answer")."""
        enc = lambda v: (v.encode() if isinstance(v, str) else v).hex()  # noqa: E731
        self._answers.setdefault(name, []).append(
            {
                "args": None if any_args else list(args),
                "rc": rc,
                "out": enc(stdout),
                "err": enc(stderr),
                "delay": delay,
                "prompt": prompt,
            }
        )
        self._save()

    def _save(self):
        with open(os.path.join(self.folder, "answers.json"), "w") as f:
            json.dump(self._answers, f)

    def mark(self, *items):
        """Adds a line of the test's own to the call log (e.g. a pause)."""
        with open(os.path.join(self.folder, "calls.jsonl"), "a") as log:
            log.write(json.dumps(list(items)) + "\n")

    def calls(self):
        try:
            with open(os.path.join(self.folder, "calls.jsonl")) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def clear(self):
        try:
            os.remove(os.path.join(self.folder, "calls.jsonl"))
        except FileNotFoundError:
            pass
