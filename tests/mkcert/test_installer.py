"""Installation of the certificate tool: presence tests, package managers, version check."""

import os
import sys

import pytest

from quorvi_vidara.mkcert import MkcertInstaller

MANAGERS = ["apt-get", "yum", "dnf", "pacman", "zypper"]


def lookup(stubs, program, present=(), missing_rc=1):
    """A stub `which`/`where` that finds exactly the names in `present`."""
    stubs.add(program)
    stubs.answer(program, rc=missing_rc, any_args=True)
    for name in present:
        stubs.answer(program, name)


@pytest.fixture
def linux(on_platform):
    on_platform("Linux")


def test_constructor_sets_three_attributes(on_platform):
    on_platform("Linux")
    a = MkcertInstaller()
    b = MkcertInstaller(True)
    c = MkcertInstaller(debug=True)
    assert MkcertInstaller.debug is False
    assert a.debug is False and b.debug is True and c.debug is True
    assert a.system == "linux"
    assert a.package_managers == {
        "linux": ["apt-get", "yum", "dnf", "pacman", "zypper"],
        "darwin": ["brew"],
        "windows": ["choco", "scoop"],
    }
    assert list(a.package_managers) == ["linux", "darwin", "windows"]
    a.package_managers["linux"].append("apk")
    assert b.package_managers["linux"] == MANAGERS  # nothing shared between objects
    with pytest.raises(TypeError):
        MkcertInstaller(True, False)
    with pytest.raises(TypeError):
        MkcertInstaller(verbose=True)


def test_system_read_once_at_construction(on_platform):
    on_platform("Darwin")
    m = MkcertInstaller()
    on_platform("Windows")
    assert m.system == "darwin"


def test_run_command_inherits_output_and_reports_status(stubs, capfd):
    m = MkcertInstaller(debug=True)
    assert m._run_command(["sh", "-c", "echo child-out; echo child-err >&2"]) is True
    assert m._run_command(command=["sh", "-c", "exit 4"]) is False
    out, err = capfd.readouterr()
    assert out == (
        "[*] Running command: sh -c echo child-out; echo child-err >&2\n"
        "child-out\n"
        "[*] Running command: sh -c exit 4\n"
        "[*] Command failed: sh -c exit 4\n"
    )
    assert err == "child-err\n"


def test_run_command_with_console_that_cannot_flush(monkeypatch):
    """print needs only write(); a host console without flush() still runs the command."""

    class Console:
        def __init__(self):
            self.text = ""

        def write(self, s):
            self.text += s

    console = Console()
    monkeypatch.setattr(sys, "stdout", console)
    monkeypatch.setattr(sys, "stderr", Console())
    assert MkcertInstaller(debug=True)._run_command(["true"]) is True
    assert MkcertInstaller()._run_command(["false"]) is False
    assert console.text == "[*] Running command: true\n"


def test_run_command_missing_program_passes(stubs):
    with pytest.raises(FileNotFoundError) as info:
        MkcertInstaller()._run_command(["quorvi-no-such-manager", "install"])
    assert info.value.filename == "quorvi-no-such-manager"


@pytest.mark.parametrize("system, program", [("Linux", "which"), ("Darwin", "which"), ("Windows", "where")])
def test_check_package_manager_lookup(stubs, on_platform, capsys, system, program):
    lookup(stubs, program, present=["brew"])
    m = MkcertInstaller(debug=True)
    on_platform(system)  # read at the call, not at construction
    assert m._check_package_manager("brew") is True
    assert m._check_package_manager(pkg_manager="choco") is False
    assert stubs.calls() == [[program, "brew"], [program, "choco"]]
    assert capsys.readouterr().out == (
        "[*] Checking package manager: brew\n"
        "[*] Checking package manager: choco\n"
        "[*] Package manager not found: choco\n"
    )


def test_lookup_output_is_captured(stubs, capfd):
    stubs.add("which")
    stubs.answer("which", stdout="/usr/bin/apt-get\n", stderr="noise\n", any_args=True)
    assert MkcertInstaller()._check_package_manager("apt-get") is True
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("system, program", [("Linux", "which"), ("Windows", "where"), ("windows", "which")])
def test_is_installed(stubs, on_platform, capsys, system, program):
    on_platform(system)
    lookup(stubs, program, present=["mkcert"])
    m = MkcertInstaller(debug=True)
    assert m.is_installed() is True
    lookup(stubs, program, present=[])
    assert m.is_installed() is False
    assert stubs.calls() == [[program, "mkcert"]] * 2
    assert capsys.readouterr().out == ""


def test_missing_lookup_program_passes(tmp_path, monkeypatch, linux):
    monkeypatch.setenv("PATH", str(tmp_path))  # no `which` at all
    m = MkcertInstaller(debug=True)
    with pytest.raises(FileNotFoundError):
        m.is_installed()
    with pytest.raises(FileNotFoundError):
        m.install()


# ---- the Linux manager choice ----


@pytest.mark.parametrize(
    "present, failing, result, expected_calls",
    [
        (
            ["apt-get"],
            [],
            True,
            [["which", "apt-get"], ["sudo", "apt-get", "update"], ["sudo", "apt-get", "install", "-y", "mkcert"]],
        ),
        (
            ["apt-get", "yum"],
            [["apt-get", "update"]],
            False,  # no install after a failed update, and no other manager
            [["which", "apt-get"], ["sudo", "apt-get", "update"]],
        ),
        (
            ["apt-get"],
            [["apt-get", "install"]],
            False,
            [["which", "apt-get"], ["sudo", "apt-get", "update"], ["sudo", "apt-get", "install", "-y", "mkcert"]],
        ),
        (
            ["yum", "dnf"],
            [],
            True,
            [["which", "apt-get"], ["which", "yum"], ["sudo", "yum", "install", "-y", "mkcert"]],
        ),
        (
            ["dnf", "zypper"],
            [["dnf"]],
            False,  # a failed manager is not followed by the next one
            [["which", "apt-get"], ["which", "yum"], ["which", "dnf"], ["sudo", "dnf", "install", "-y", "mkcert"]],
        ),
        (
            ["pacman"],
            [],
            True,
            [["which", m] for m in MANAGERS[:4]] + [["sudo", "pacman", "-S", "--noconfirm", "mkcert"]],
        ),
        (
            ["zypper"],
            [],
            True,
            [["which", m] for m in MANAGERS] + [["sudo", "zypper", "install", "-y", "mkcert"]],
        ),
        ([], [], False, [["which", m] for m in MANAGERS]),
    ],
)
@pytest.mark.parametrize("debug", [True, False])
def test_linux_manager_choice(stubs, linux, capsys, present, failing, result, expected_calls, debug):
    lookup(stubs, "which", present=present)
    stubs.add("sudo")
    for args in failing:
        stubs.answer("sudo", *args, rc=100)
    m = MkcertInstaller(debug)
    assert m._install_linux() is result
    assert stubs.calls() == expected_calls
    out = capsys.readouterr().out
    if not debug:
        assert out == ""
    else:
        assert out.startswith("[*] Attempting Linux installation\n")
        assert ("[*] No suitable package manager found for Linux" in out) == (not present)
        for call in expected_calls:
            if call[0] == "sudo":
                assert f"[*] Running command: {' '.join(call)}\n" in out


def test_linux_managers_walked_afresh_from_the_attribute(stubs, linux):
    lookup(stubs, "which", present=["apk", "dnf"])
    stubs.add("sudo")
    m = MkcertInstaller()
    m.package_managers["linux"] = ["apk", "dnf"]
    assert m._install_linux() is True  # "apk" is present but no known manager: passed over
    assert stubs.calls() == [["which", "apk"], ["which", "dnf"], ["sudo", "dnf", "install", "-y", "mkcert"]]


def test_sudo_missing_passes_out_of_install(stubs, linux, tmp_path, monkeypatch):
    lookup(stubs, "which", present=["apt-get"])
    monkeypatch.setenv("PATH", stubs.path)  # the stubs alone: no sudo
    with pytest.raises(FileNotFoundError) as info:
        MkcertInstaller().install()
    assert info.value.filename == "sudo"


# ---- macOS and Windows ----


@pytest.mark.parametrize(
    "present, brew_rc, result, tail, line",
    [
        (["brew"], 0, True, [["brew", "install", "mkcert"]], None),
        (["brew"], 1, False, [["brew", "install", "mkcert"]], "[*] Command failed: brew install mkcert"),
        ([], 0, False, [], "[*] Homebrew not found on macOS"),
    ],
)
def test_macos(stubs, on_platform, capsys, present, brew_rc, result, tail, line):
    on_platform("Darwin")
    lookup(stubs, "which", present=present)
    stubs.add("brew", "sudo")
    stubs.answer("brew", rc=brew_rc, any_args=True)
    m = MkcertInstaller(True)
    assert m._install_macos() is result
    assert stubs.calls() == [["which", "brew"]] + tail
    out = capsys.readouterr().out
    assert out.startswith("[*] Attempting macOS installation\n")
    if line:
        assert line + "\n" in out


@pytest.mark.parametrize(
    "present, result, tail",
    [
        (["choco", "scoop"], True, [["choco", "install", "mkcert", "-y"]]),
        (["scoop"], True, [["where", "scoop"], ["scoop", "install", "mkcert"]]),
        ([], False, [["where", "scoop"]]),
    ],
)
def test_windows(stubs, on_platform, capsys, present, result, tail):
    on_platform("Windows")
    lookup(stubs, "where", present=present)
    stubs.add("choco", "scoop", "sudo")
    m = MkcertInstaller(debug=True)
    assert m._install_windows() is result
    assert stubs.calls() == [["where", "choco"]] + tail
    out = capsys.readouterr().out
    assert ("[*] No suitable package manager found for Windows\n" in out) == (not present)


# ---- install ----


def test_install_when_present_touches_no_manager(stubs, linux, capsys):
    lookup(stubs, "which", present=["mkcert", "apt-get"])
    stubs.add("sudo")
    m = MkcertInstaller(debug=True)
    assert m.install() is True
    assert stubs.calls() == [["which", "mkcert"]]
    assert capsys.readouterr().out == "[*] mkcert is already installed\n"


@pytest.mark.parametrize(
    "system, branch",
    [("Linux", "_install_linux"), ("Darwin", "_install_macos"), ("Windows", "_install_windows")],
)
def test_install_dispatches_on_system_attribute(stubs, on_platform, capsys, system, branch):
    on_platform(system)
    lookup(stubs, "where" if system == "Windows" else "which")
    m = MkcertInstaller(debug=True)
    setattr(m, branch, lambda: "branch result")
    assert m.install() == "branch result"
    assert capsys.readouterr().out == f"[*] Installing mkcert for {system.lower()}\n"


@pytest.mark.parametrize("found, result", [(True, True), (False, False)])
def test_install_on_unsupported_system(stubs, on_platform, capsys, found, result):
    on_platform("FreeBSD")
    lookup(stubs, "which", present=["mkcert"] if found else [])
    m = MkcertInstaller(debug=True)
    assert m.install() is result
    out = capsys.readouterr().out
    if found:
        assert out == "[*] mkcert is already installed\n"
    else:
        assert out == "[*] Installing mkcert for freebsd\n[*] Unsupported operating system: freebsd\n"


def test_install_nothing_printed_without_debug(stubs, linux, capfd):
    lookup(stubs, "which")
    stubs.add("sudo")
    m = MkcertInstaller()
    assert m.install() is False
    assert capfd.readouterr() == ("", "")


# ---- version check ----


def test_verify_installation_with_real_mkcert(ca_env, capsys):
    m = MkcertInstaller(debug=True)
    assert m.verify_installation() is True
    assert capsys.readouterr().out == ("[*] Verifying mkcert installation\n[*] mkcert verification successful\n")


def test_verify_installation_failing(stubs, capfd):
    stubs.add("mkcert")
    stubs.answer("mkcert", "--version", rc=2, stdout="x", stderr="broken")
    m = MkcertInstaller(debug=True)
    assert m.verify_installation() is False
    assert stubs.calls() == [["mkcert", "--version"]]
    assert capfd.readouterr() == ("[*] Verifying mkcert installation\n[*] mkcert verification failed\n", "")


def test_verify_installation_missing_program(tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("PATH", str(tmp_path))
    assert MkcertInstaller(debug=False).verify_installation() is False
    assert MkcertInstaller(debug=True).verify_installation() is False
    assert capsys.readouterr().out == "[*] Verifying mkcert installation\n[*] mkcert verification failed\n"


def test_verify_installation_other_os_errors_pass(stubs, monkeypatch):
    stubs.add("mkcert")
    os.chmod(os.path.join(stubs.path, "mkcert"), 0o644)  # present but not executable
    monkeypatch.setenv("PATH", stubs.path)
    with pytest.raises(PermissionError):
        MkcertInstaller().verify_installation()
