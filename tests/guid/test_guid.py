import hashlib
import os
import subprocess
import sys
import uuid

import pytest

from quorvi_vidara import guid as guid_module
from quorvi_vidara.guid import GUID
from support import child_env

NODE = str(uuid.getnode())
SUFFIX = "c18920"  # of the default tag


def suffix_of(tag):
    return hashlib.sha1(tag.upper().encode()).hexdigest()[:6]


@pytest.fixture
def g():
    return GUID()


@pytest.fixture
def fake_registry(monkeypatch):
    """A registry reader with the Windows interface, bound in place of the missing one."""

    class Key:
        def __init__(self, log, name):
            self.log, self.name = log, name

        def Close(self):
            self.log.append(("close", self.name))

    class Reader:
        HKEY_LOCAL_MACHINE = "HKLM"

        def __init__(self):
            self.values = {}
            self.log = []
            self.fail_open = None

        def ConnectRegistry(self, computer, root):
            self.log.append(("connect", computer, root))
            return Key(self.log, "root")

        def OpenKey(self, root, sub_key):
            self.log.append(("open", sub_key))
            if self.fail_open:
                raise self.fail_open
            return Key(self.log, sub_key)

        def QueryValueEx(self, key, name):
            self.log.append(("query", key.name, name))
            if (key.name, name) not in self.values:
                raise FileNotFoundError(2, "The system cannot find the file specified")
            return self.values[(key.name, name)], 1

    reader = Reader()
    monkeypatch.setattr(guid_module, "winreg", reader)
    return reader


# ---- the object, the tag and the suffix ----


def test_module_binds_no_registry_reader_here():
    assert guid_module.winreg is None


def test_get_instance_is_shared_and_direct_objects_are_separate():
    shared = GUID.get_instance()
    assert GUID.get_instance() is shared
    assert GUID._GUID__instance is shared
    own = GUID()
    assert own is not shared
    own.set_tag("other")
    assert shared._GUID__tag == "default"
    assert GUID._GUID__tag == "default"
    with pytest.raises(TypeError):
        GUID("x")


@pytest.mark.parametrize(
    "tag, suffix",
    [
        ("default", "c18920"),
        ("Default", "c18920"),
        ("DEFAULT", "c18920"),
        ("", "da39a3"),
        ("straße", suffix_of("STRASSE")),  # the full case mapping: ß becomes SS
        ("ünïcode", suffix_of("ÜNÏCODE")),
    ],
)
def test_suffix_from_upper_cased_tag(g, on_platform, tag, suffix):
    on_platform(tag="sunos5")  # no source: the node number is the base
    if tag != "default":
        assert g.set_tag(tag) is None
    assert g.id() == NODE + suffix


def test_set_tag_changes_only_the_suffix(g):
    first = g.id()
    g.set_tag("camera-42")
    second = g.id()
    assert first[:-6] == second[:-6]
    assert first[-6:] == SUFFIX and second[-6:] == suffix_of("camera-42")


def test_tag_that_is_no_valid_unicode_fails(g):
    g.set_tag("\ud800")
    with pytest.raises(UnicodeEncodeError):
        g.id()


def test_id_prints_nothing(g, capfd):
    g.id()
    g.id(win_registry=False)
    assert capfd.readouterr() == ("", "")


# ---- sanitising ----


@pytest.mark.parametrize(
    "raw, clean",
    [
        ("ab cd\tef\ngh\u00a0ij", "abcdefghij"),
        ("  12-34-AB  \r\n", "12-34-AB"),
        ("\x01\x1f\x7f\x80\x9f", ""),
        ("x\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000y\u0085z", "xyz"),
        ("\u200b\u00ad-Äß", "\u200b\u00ad-Äß"),  # zero-width space and soft hyphen are no white space
        ("\x1c\x1d\x1e\x1fa", "a"),
    ],
)
def test_sanitize(g, raw, clean):
    assert g.__sanitize__(raw) == clean
    assert g.__sanitize__(id=raw) == clean


def test_sanitize_removes_exactly_84_code_points(g):
    everything = "".join(chr(c) for c in range(0x3001))
    assert len(everything) - len(g.__sanitize__(everything)) == 84


def test_identifier_of_control_characters_alone_is_the_suffix(g, on_platform):
    on_platform(tag="linux")
    g._GUID__get_linux_id = lambda: "\x01\x02"
    assert g.id() == SUFFIX


def test_identifier_keeps_case_and_hyphens(g, on_platform):
    on_platform(tag="darwin")
    g._GUID__get_darwin_id = lambda: "AbC-12 34\t\u00a0ef"
    assert g.id() == "AbC-1234ef" + SUFFIX


# ---- choice of the source ----


@pytest.mark.parametrize(
    "tag, source",
    [
        ("darwin", "darwin"),
        ("win32", "windows"),
        ("cygwin", "windows"),
        ("msys", "windows"),
        ("linux", "linux"),
        ("linux2", "linux"),
        ("freebsd13", "bsd"),
        ("openbsd7", "bsd"),
        ("netbsd", None),
        ("Darwin", None),
        ("aix", None),
    ],
)
def test_source_by_platform_tag(g, on_platform, tag, source):
    on_platform(tag=tag)
    seen = []
    for name in ("darwin", "linux", "bsd"):
        setattr(g, f"_GUID__get_{name}_id", lambda name=name: seen.append(name) or f"ID-{name}")
    g._GUID__get_windows_id = lambda win_registry: seen.append("windows") or f"ID-windows-{win_registry}"
    expected = NODE if source is None else f"ID-{source}"
    if source == "windows":
        expected += "-False"
    assert g.id(win_registry=False) == expected + SUFFIX
    assert seen == ([source] if source else [])


def test_hardware_id_candidate_is_returned_unchanged(g, on_platform):
    on_platform(tag="linux")
    g._GUID__get_linux_id = lambda: ""
    assert g._GUID__get_hardware_id(win_registry=True) == ""
    assert g.id() == NODE + SUFFIX  # the empty text holds no value


# ---- macOS, Windows, BSD through stub tools ----


def test_darwin_reads_platform_uuid_through_ioreg_and_awk(g, stubs, on_platform):
    on_platform(tag="darwin")
    stubs.add("ioreg")
    stubs.answer(
        "ioreg",
        any_args=True,
        stdout='+-o Root  <class IORegistryEntry>\n  | {\n  |   "IOPlatformSerialNumber" = "C02XX"\n'
        '  |   "IOPlatformUUID" = "5C1E8B2A-0D3F-4A6B-9E7C-1F2A3B4C5D6E"\n  | }\n',
    )
    assert g.id() == "5C1E8B2A-0D3F-4A6B-9E7C-1F2A3B4C5D6E" + SUFFIX
    assert stubs.calls() == [["ioreg", "-d2", "-c", "IOPlatformExpertDevice"]]


def test_darwin_without_ioreg_uses_node_number(g, stubs, on_platform):
    on_platform(tag="darwin")
    # The pipeline's status is awk's: it succeeds with no output.
    assert g.id() == NODE + SUFFIX


POWERSHELL_LINE = (
    "powershell.exe -ExecutionPolicy bypass -command (Get-CimInstance -Class Win32_ComputerSystemProduct).UUID"
)
WMIC_LINE = "wmic csproduct get uuid"


def recording_exec(g, answers):
    runs = []
    g.__exec__ = lambda cmd: runs.append(cmd) or answers.get(cmd)
    return runs


def test_windows_registry_value_alone(g, on_platform, fake_registry):
    on_platform(tag="win32")
    fake_registry.values[("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid")] = " 1b2c3d4e-aaaa \r\n"
    runs = recording_exec(g, {POWERSHELL_LINE: "SHOULD-NOT-RUN"})
    assert g.id() == "1b2c3d4e-aaaa" + SUFFIX
    assert fake_registry.log == [
        ("connect", None, "HKLM"),
        ("open", "SOFTWARE\\Microsoft\\Cryptography"),
        ("query", "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid"),
        ("close", "SOFTWARE\\Microsoft\\Cryptography"),
        ("close", "root"),
    ]
    assert runs == []


def test_windows_missing_registry_value_gives_node_without_commands(g, on_platform, fake_registry):
    on_platform(tag="win32")
    runs = recording_exec(g, {POWERSHELL_LINE: "SHOULD-NOT-RUN"})
    assert g.id() == NODE + SUFFIX
    assert ("close", "root") in fake_registry.log
    assert runs == []


def test_windows_without_registry_runs_commands_even_when_reader_bound(g, on_platform, fake_registry):
    on_platform(tag="cygwin")
    fake_registry.values[("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid")] = "REG"
    runs = recording_exec(g, {POWERSHELL_LINE: "4C4C4544-0042"})
    assert g.id(win_registry=False) == "4C4C4544-0042" + SUFFIX
    assert runs == [POWERSHELL_LINE]
    assert fake_registry.log == []


def test_windows_powershell_printing_blank_tries_wmic(g, on_platform):
    on_platform(tag="win32")
    runs = recording_exec(g, {POWERSHELL_LINE: "", WMIC_LINE: "UUID\n\nW-1"})
    assert g.id() == "W-1" + SUFFIX
    assert runs == [POWERSHELL_LINE, WMIC_LINE]


@pytest.mark.parametrize(
    "wmic_out, wmic_rc, base",
    [
        ("UUID\r\n\r\nABCD-1234  \r\n", 0, "ABCD-1234"),
        ("UUID\n\nABCD-1234\nEXTRA\n", 0, "ABCD-1234"),
        ("UUID\r\rABCD-1234", 0, "ABCD-1234"),  # lone carriage returns are line ends too
        ("UUID\n\n", 0, NODE),  # trimmed first: fewer than three pieces
        ("UUID\nABCD", 0, NODE),
        ("UUID\n\nABCD", 1, NODE),
        ("", 0, NODE),
    ],
)
def test_windows_wmic_fallback(g, stubs, on_platform, wmic_out, wmic_rc, base):
    """Real shell runs: the unquoted PowerShell expression is a syntax error for the POSIX shell
    (the command interpreter of Windows takes it as it stands), so wmic decides here."""
    on_platform(tag="msys")
    stubs.add("powershell.exe")
    stubs.answer("powershell.exe", any_args=True, stdout="SHOULD-NOT-RUN")
    stubs.add("wmic")
    stubs.answer("wmic", any_args=True, stdout=wmic_out, rc=wmic_rc)
    assert g.id() == base + SUFFIX  # no reader bound: the commands run
    assert stubs.calls() == [["wmic", "csproduct", "get", "uuid"]]


@pytest.mark.parametrize(
    "hostid, kenv_out, kenv_rc, base",
    [
        ("0f0e-hostid\n", "K-UUID\n", 0, "0f0e-hostid"),
        (None, "K-UUID\n", 0, "K-UUID"),
        (None, "K-UUID\n", 1, NODE),
        ("   \n", "", 1, NODE),
    ],
)
def test_bsd_source(g, stubs, on_platform, tmp_path, hostid, kenv_out, kenv_rc, base):
    on_platform(tag="freebsd14")
    stubs.add("kenv")
    stubs.answer("kenv", any_args=True, stdout=kenv_out, rc=kenv_rc)
    real_read = g.__read__
    hostid_file = tmp_path / "hostid"
    if hostid is not None:
        hostid_file.write_text(hostid)
    # /etc/hostid of this machine stays untouched: its reads go to a temporary file.
    g.__read__ = lambda path: real_read(str(hostid_file) if path == "/etc/hostid" else path)
    assert g.id() == base + SUFFIX
    kenv_calls = [c for c in stubs.calls() if c[0] == "kenv"]
    assert kenv_calls == ([] if hostid and hostid.strip() else [["kenv", "-q", "smbios.system.uuid"]])


# ---- Linux sources ----


def linux_guid(g, files, execs=None):
    """Drives the Linux source with file contents (None: unreadable) and command outputs."""
    reads, runs = [], []

    def read(path):
        reads.append(path)
        return files.get(path)

    def run(cmd):
        runs.append(cmd)
        return (execs or {}).get(cmd)

    g.__read__ = read
    g.__exec__ = run
    return reads, runs


CGROUP_CMD = "head -1 /proc/self/cgroup | cut -d/ -f3"
MOUNT_CMD = "grep -oP '(?<=docker/containers/)([a-f0-9]+)(?=/hostname)' /proc/self/mountinfo"
WSL_CMD = "powershell.exe -ExecutionPolicy bypass -command '(Get-CimInstance -Class Win32_ComputerSystemProduct).UUID'"


@pytest.mark.parametrize(
    "files, execs, release, base, runs_expected",
    [
        ({"/var/lib/dbus/machine-id": "dbus-id", "/etc/machine-id": "etc-id"}, {}, "6.1", "dbus-id", []),
        ({"/var/lib/dbus/machine-id": "", "/etc/machine-id": "etc-id"}, {}, "6.1", "etc-id", []),
        (
            {"/proc/self/cgroup": "12:cpu:/docker/abc123\n"},
            {CGROUP_CMD: "abc123"},
            "6.1",
            "abc123",
            [CGROUP_CMD],
        ),
        # cgroup mentions docker but its command prints nothing: the mount table is not consulted
        (
            {"/proc/self/cgroup": "docker", "/proc/self/mountinfo": "docker/containers/ff/hostname"},
            {CGROUP_CMD: "", MOUNT_CMD: "ff", WSL_CMD: "WSL-UUID"},
            "5.15.0-microsoft-standard-WSL2",
            "WSL-UUID",
            [CGROUP_CMD, WSL_CMD],
        ),
        (
            {"/proc/self/cgroup": "0::/", "/proc/self/mountinfo": "x /docker/containers/aa/hostname"},
            {MOUNT_CMD: "aa\nbb"},
            "6.1",
            "aabb",  # several ids joined once the line feeds are removed
            [MOUNT_CMD],
        ),
        ({"/proc/self/cgroup": "Docker"}, {}, "6.1", NODE, []),  # case-sensitive
        ({}, {}, "5.15.0-Microsoft-standard", NODE, []),  # only lower-case "microsoft" counts
        ({}, {WSL_CMD: "WSL-UUID"}, "5.15.0-microsoft-standard-WSL2", "WSL-UUID", [WSL_CMD]),
        ({}, {}, "5.15.0-microsoft-standard-WSL2", NODE, [WSL_CMD]),
    ],
)
def test_linux_sources(g, on_platform, monkeypatch, files, execs, release, base, runs_expected):
    import platform

    on_platform(tag="linux")
    monkeypatch.setattr(platform, "release", lambda: release)
    reads, runs = linux_guid(g, files, execs)
    assert g.id() == base + SUFFIX
    assert runs == runs_expected
    if runs_expected[:1] == [CGROUP_CMD]:
        assert "/proc/self/mountinfo" not in reads


def test_container_command_runs_for_real(g, on_platform, monkeypatch):
    """The cgroup command reads the file itself: here its first line has no third field."""
    import platform

    on_platform(tag="linux")
    monkeypatch.setattr(platform, "release", lambda: "6.1")
    real_exec = g.__exec__
    reads, runs = linux_guid(g, {"/proc/self/cgroup": "1:name=docker:/"})
    g.__exec__ = lambda cmd: runs.append(cmd) or real_exec(cmd)
    with open("/proc/self/cgroup") as f:
        first = f.readline().rstrip("\n").split("/")
    expected = first[2] if len(first) > 2 else ""
    assert g._GUID__get_linux_container_id() == expected
    assert runs == [CGROUP_CMD]


# ---- the internal steps ----


def test_exec_trims_and_translates_line_endings(g):
    assert g.__exec__("printf '  a\\r\\nb\\rc \\n\\n'") == "a\nb\nc"
    assert g.__exec__(cmd="printf ' \\n'") == ""
    assert g.__exec__("echo out; echo err >&2; exit 7") is None


def test_exec_non_utf8_output_raises(g):
    with pytest.raises(UnicodeDecodeError):
        g.__exec__("printf '\\377'")


def test_exec_stderr_is_not_decoded(g):
    assert g.__exec__("printf '\\377' >&2; echo ok") == "ok"


def test_exec_unknown_command_gives_none(g):
    assert g.__exec__("quorvi-no-such-command-xyz") is None


def test_read(g, tmp_path):
    f = tmp_path / "id"
    f.write_bytes(b"  abc\r\ndef\n\n")
    assert g.__read__(str(f)) == "abc\ndef"
    assert g.__read__(path=str(tmp_path / "missing")) is None
    assert g.__read__(str(tmp_path)) is None  # a folder
    f.write_bytes(b"\xff\xfe")
    with pytest.raises(UnicodeDecodeError):
        g.__read__(str(f))


def test_reg_without_reader_is_none(g):
    assert g.__reg__("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography", "MachineGuid") is None


def test_reg_os_error_is_none_and_reader_closed(g, fake_registry):
    fake_registry.fail_open = PermissionError(13, "denied")
    assert g.__reg__(registry="HKEY_LOCAL_MACHINE\\SOFTWARE\\X", key="K") is None
    assert fake_registry.log[-1] == ("close", "root")


def test_reg_value_that_is_no_text_passes(g, fake_registry):
    fake_registry.values[("SOFTWARE\\X", "K")] = 42
    with pytest.raises(AttributeError):
        g.__reg__("HKEY_LOCAL_MACHINE\\SOFTWARE\\X", "K")
    assert fake_registry.log[-2:] == [("close", "SOFTWARE\\X"), ("close", "root")]


def test_reg_other_errors_pass(g, fake_registry):
    fake_registry.fail_open = RuntimeError("broken reader")
    with pytest.raises(RuntimeError):
        g.__reg__("HKEY_LOCAL_MACHINE\\SOFTWARE\\X", "K")


# ---- the machine files, swapped in a private mount namespace ----


NAMESPACE_SCRIPT = r"""
import os, subprocess, sys, platform
setup = sys.argv[1]
subprocess.run(["sh", "-c", setup], check=True)
platform.release = lambda: "6.1-test"
from quorvi_vidara.guid import GUID
print(GUID.get_instance().id())
"""


def run_in_mount_namespace(setup, tmp_path):
    proc = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", sys.executable, "-c", NAMESPACE_SCRIPT, setup],
        env=child_env(),
        capture_output=True,
        text=True,
        timeout=60,
    )
    if proc.returncode != 0 and "unshare" in proc.stderr and "Operation not permitted" in proc.stderr:
        pytest.skip("no mount namespaces here")
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip()


@pytest.fixture
def machine_files(tmp_path):
    if not (os.path.exists("/etc/machine-id") and os.path.isdir("/var/lib/dbus")):
        pytest.skip("machine-id files not present to cover")

    def make(name, content):
        p = tmp_path / name
        p.write_text(content)
        return str(p)

    return make


@pytest.mark.parametrize(
    "dbus, etc, base",
    [
        (None, "0123456789abcdef0123456789abcdef\n", "0123456789abcdef0123456789abcdef"),
        (
            "fedcba9876543210fedcba9876543210\n",
            "0123456789abcdef0123456789abcdef\n",
            "fedcba9876543210fedcba9876543210",
        ),
        (" \n\t\n", "0123456789abcdef0123456789abcdef\n", "0123456789abcdef0123456789abcdef"),
        (None, "   \n", NODE),  # white space only counts as missing: container, WSL, then the node number
    ],
)
def test_linux_machine_id_files(machine_files, tmp_path, dbus, etc, base):
    setup = [f"mount --bind {machine_files('etc', etc)} /etc/machine-id"]
    if dbus is None:
        setup.append("mount -t tmpfs none /var/lib/dbus")
    else:
        setup.append(f"mount --bind {machine_files('dbus', dbus)} /var/lib/dbus/machine-id")
    assert run_in_mount_namespace(" && ".join(setup), tmp_path) == base + SUFFIX
    assert os.path.exists("/var/lib/dbus/machine-id")  # the machine's own files are untouched


def test_linux_docker_cgroup_in_namespace(machine_files, tmp_path):
    """The module reads its own cgroup file: bound over the Python child's /proc entry."""
    blank = machine_files("blank", "")
    cgroup = machine_files("cgroup", "12:memory:/docker/0123abcd\n")
    setup = (
        f"mount --bind {blank} /etc/machine-id && mount -t tmpfs none /var/lib/dbus && "
        f"mount --bind {cgroup} /proc/$PPID/cgroup"
    )
    with open("/proc/self/cgroup") as f:
        first = f.readline().rstrip("\n").split("/")
    # The command reads the shell's own cgroup file, which is the real one.
    expected = first[2] if len(first) > 2 and first[2] else NODE
    assert run_in_mount_namespace(setup, tmp_path) == expected + SUFFIX


def test_exec_is_interruptible(fresh):
    """Ctrl-C during a command: the interrupt reaches the caller at once and the child is gone."""
    proc = fresh(
        """
        import os, signal, threading, time
        from quorvi_vidara.guid import GUID
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        start = time.monotonic()
        try:
            GUID().__exec__("exec sleep 30")
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - start < 5)
        try:
            os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            print("no child left")
        """
    )
    assert proc.stdout.split("\n")[:2] == ["interrupted True", "no child left"]
