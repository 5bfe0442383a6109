"""Tools run to completion read no console: one that asks a question fails
with its own error instead of waiting, though the host's standard input is a
terminal that stays open."""

import os

import pytest

from support import run_python

LINUX = "import platform; platform.system = lambda: 'Linux'\n"


@pytest.mark.parametrize(
    "code, asker, expected, seen",
    [
        pytest.param(
            LINUX + "from quorvi_vidara.wayline import Wayline\nprint(Wayline().connect_wifi('Home', 'pw'))",
            "nmcli",
            "False",
            "",  # captured and dropped
            id="wifi-join-captured",
        ),
        pytest.param(
            LINUX + "from quorvi_vidara.mkcert import MkcertInstaller\nprint(MkcertInstaller()._install_linux())",
            "sudo",
            "False",
            "Continue? [Y/n] no answer\n",  # the package manager's console is the host's
            id="package-manager-inherited",
        ),
        pytest.param(
            "from quorvi_vidara.guid import GUID\nprint(GUID.get_instance().__exec__('asker --id'))",
            "asker",
            "None",
            "",
            id="shell-command",
        ),
    ],
)
def test_a_tool_that_asks_fails_instead_of_waiting(stubs, home, code, asker, expected, seen):
    stubs.add("which", asker)
    stubs.answer("which", "apt-get")
    stubs.answer(asker, prompt="Continue? [Y/n] ", any_args=True)
    console, terminal = os.openpty()  # the host's input: open, never written
    try:
        proc = run_python(code, home=home, timeout=30, stdin=terminal, PATH=stubs.path)
    finally:
        os.close(terminal)
        os.close(console)
    assert proc.stdout == expected + "\n"
    assert proc.stderr == seen
    assert [c[0] for c in stubs.calls()].count(asker) == 1
