"""Local CA and certificate issue, with Debian's mkcert confined to a temporary CA folder."""

import datetime
import fcntl
import os
import signal
import subprocess
import sys
import threading
import time

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.serialization import NoEncryption
from cryptography.x509.oid import NameOID

from quorvi_vidara.mkcert import MkcertInstaller
from support import child_env

UTC = datetime.timezone.utc


def load(path):
    with open(path, "rb") as f:
        return x509.load_pem_x509_certificate(f.read())


def read(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


def host_names(cert):
    san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    return [str(n.value) for n in san]


@pytest.fixture
def pair(tmp_path):
    folder = tmp_path / "tls"
    folder.mkdir()
    return str(folder / "cert.pem"), str(folder / "key.pem")


@pytest.fixture
def recording(monkeypatch):
    """Records which of the installer's own steps ran (they are looked up on the object)."""

    def wrap(m, *names):
        calls = []
        for name in names:
            original = getattr(m, name)

            def step(*args, _name=name, _original=original, **kwargs):
                calls.append(_name)
                return _original(*args, **kwargs)

            setattr(m, name, step)
        return calls

    return wrap


# ---- CA folder ----


def test_get_local_ca_is_caroot(ca_env, capsys):
    assert MkcertInstaller(debug=True).get_local_ca() == str(ca_env)
    assert capsys.readouterr().out == ""


def test_get_local_ca_failure(stubs, capsys):
    stubs.add("mkcert")
    stubs.answer("mkcert", "-CAROOT", rc=1, stdout="/x\n")
    assert MkcertInstaller(debug=True).get_local_ca() is None
    assert MkcertInstaller().get_local_ca() is None
    assert capsys.readouterr().out == "[*] Failed to get local CA path\n"


def test_get_local_ca_strips_white_space(stubs):
    stubs.add("mkcert")
    stubs.answer("mkcert", "-CAROOT", stdout="  \n")
    assert MkcertInstaller().get_local_ca() == ""


def test_get_local_ca_missing_mkcert_passes(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(FileNotFoundError):
        MkcertInstaller().get_local_ca()
    with pytest.raises(FileNotFoundError):
        MkcertInstaller().setup_local_ca()


def test_setup_local_ca_creates_then_keeps(ca_env, capsys):
    m = MkcertInstaller(debug=True)
    assert m.setup_local_ca() == str(ca_env)
    root = ca_env / "rootCA.pem"
    assert root.exists()
    first = root.read_bytes()
    assert capsys.readouterr().out == (
        "[*] Checking if local CA is already set up\n"
        "[*] Setting up local CA\n"
        f"[*] Local CA set up successfully at: {ca_env}\n"
    )
    assert m.setup_local_ca() == str(ca_env)
    assert root.read_bytes() == first
    assert capsys.readouterr().out == (
        f"[*] Checking if local CA is already set up\n[*] Local CA is already set up at: {ca_env}\n"
    )


@pytest.mark.parametrize(
    "caroot_rc, install_rc, there, result, calls",
    [
        (0, 0, "its CA", "CA", [["mkcert", "-CAROOT"]]),
        (0, 0, "a folder", "CA", [["mkcert", "-CAROOT"], ["mkcert", "-install"]]),
        (0, 0, "a file", "CA", [["mkcert", "-CAROOT"], ["mkcert", "-install"]]),
        (0, 0, None, "CA", [["mkcert", "-CAROOT"], ["mkcert", "-install"]]),
        (0, 3, None, None, [["mkcert", "-CAROOT"], ["mkcert", "-install"]]),
        (1, 0, None, None, [["mkcert", "-CAROOT"]]),
    ],
)
def test_setup_local_ca_steps(stubs, tmp_path, capsys, caroot_rc, install_rc, there, result, calls):
    """The CA is set up unless its folder holds its certificate (rootCA.pem)."""
    caroot = tmp_path / "stub-ca"
    if there == "a file":
        caroot.write_text("no folder")
    elif there is not None:
        caroot.mkdir()
        if there == "its CA":
            (caroot / "rootCA.pem").write_text("the tool's own")
    stubs.add("mkcert")
    stubs.answer("mkcert", "-CAROOT", rc=caroot_rc, stdout=f"{caroot}\n")
    stubs.answer("mkcert", "-install", rc=install_rc, stdout="out", stderr="err")
    m = MkcertInstaller(debug=True)
    expected = str(caroot) if result else None
    assert m.setup_local_ca() == expected
    assert stubs.calls() == calls
    out = capsys.readouterr().out
    assert out.startswith("[*] Checking if local CA is already set up\n")
    assert ("[*] Failed to setup local CA\n" in out) == (result is None)
    assert ("[*] Local CA is already set up at: " in out) == (there == "its CA")
    assert MkcertInstaller().setup_local_ca() == expected
    assert capsys.readouterr().out == ""


def test_setup_local_ca_with_an_empty_caroot_sets_it_up(stubs, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "rootCA.pem").write_text("not the CA of an empty path")
    stubs.add("mkcert")
    stubs.answer("mkcert", "-CAROOT", stdout=" \n")
    assert MkcertInstaller().setup_local_ca() == ""
    assert stubs.calls() == [["mkcert", "-CAROOT"], ["mkcert", "-install"]]


# ---- expiry ----


def test_expiry_of_real_and_generated_certificates(ready_ca, pair, certificate, tmp_path):
    cert, key = pair
    subprocess.run(["mkcert", "-key-file", key, "-cert-file", cert, "localhost"], check=True, capture_output=True)
    m = MkcertInstaller()
    assert m.validate_certificate_expiry(cert) is False
    old = str(tmp_path / "old.pem")
    certificate(old, datetime.datetime(2021, 3, 4, 5, 6, 7, tzinfo=UTC))
    assert m.validate_certificate_expiry(ssl_cert_path=old) is True
    far = str(tmp_path / "far.pem")
    certificate(far, datetime.datetime(2099, 12, 31, 23, 59, 59, tzinfo=UTC))  # beyond 2038 and 2050
    assert m.validate_certificate_expiry(far) is False


def test_expiry_has_no_margin(certificate, tmp_path, monkeypatch):
    end = datetime.datetime(2031, 5, 6, 7, 8, 9, tzinfo=UTC)
    path = str(tmp_path / "c.pem")
    certificate(path, end)
    m = MkcertInstaller()
    for now, expired in [(end.timestamp(), False), (end.timestamp() - 1, False), (end.timestamp() + 0.001, True)]:
        monkeypatch.setattr(time, "time", lambda now=now: now)
        assert m.validate_certificate_expiry(path) is expired, now


@pytest.mark.parametrize(
    "content, error",
    [
        (b"not a certificate\n", ValueError),
        (b"", ValueError),
        (b"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", ValueError),
        (b"\x30\x82\x01\x00" + b"\x00" * 256, ValueError),  # DER is not PEM
    ],
)
def test_expiry_of_bad_files(tmp_path, content, error):
    path = tmp_path / "c.pem"
    path.write_bytes(content)
    with pytest.raises(error):
        MkcertInstaller().validate_certificate_expiry(str(path))


def test_expiry_file_errors(tmp_path):
    m = MkcertInstaller()
    with pytest.raises(FileNotFoundError) as info:
        m.validate_certificate_expiry(str(tmp_path / "missing.pem"))
    assert info.value.filename == str(tmp_path / "missing.pem")
    with pytest.raises(IsADirectoryError):
        m.validate_certificate_expiry(str(tmp_path))
    missing = os.fsencode(tmp_path / "missing.pem")
    with pytest.raises(FileNotFoundError) as info:
        m.validate_certificate_expiry(missing)
    assert info.value.filename == missing  # the caller's own path object, as open() gives it


def test_expiry_accepts_path_objects(certificate, tmp_path):
    certificate(tmp_path / "c.pem", datetime.datetime(2001, 1, 1, tzinfo=UTC))
    assert MkcertInstaller().validate_certificate_expiry(tmp_path / "c.pem") is True


# ---- run ----


def test_run_issues_pair_then_leaves_it(ready_ca, pair, capfd):
    cert, key = pair
    m = MkcertInstaller(debug=True)
    assert m.run(cert, key, ["localhost", "127.0.0.1", "vidara.local"]) is None
    assert sorted(host_names(load(cert))) == ["127.0.0.1", "localhost", "vidara.local"]
    assert os.path.getsize(key) > 0
    out = capfd.readouterr().out
    assert out.endswith("[*] Generating SSL certificate using mkcert\n")
    before = (read(cert), read(key))
    # A second run, even for other names, keeps the pair that has not expired.
    assert m.run(ssl_cert_path=cert, ssl_key_path=key, domains=["other.local"]) is None
    assert (read(cert), read(key)) == before
    assert "Generating" not in capfd.readouterr().out


def test_run_full_debug_transcript(ca_env, pair, capfd):
    cert, key = pair
    MkcertInstaller(debug=True).run(cert, key, ["localhost"])
    assert capfd.readouterr() == (
        "[*] mkcert is already installed\n"
        "[*] Verifying mkcert installation\n"
        "[*] mkcert verification successful\n"
        "[*] Checking if local CA is already set up\n"
        "[*] Setting up local CA\n"
        f"[*] Local CA set up successfully at: {ca_env}\n"
        "[*] Generating SSL certificate using mkcert\n",
        "",
    )


def test_run_prints_nothing_without_debug(ready_ca, pair, capfd):
    cert, key = pair
    MkcertInstaller().run(cert, key, ["localhost"])
    MkcertInstaller().run(cert, key, ["localhost"])
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("keep", ["cert", "key"])
def test_run_reissues_when_one_file_is_missing(ready_ca, pair, recording, keep):
    cert, key = pair
    kept = cert if keep == "cert" else key
    with open(kept, "w") as f:
        f.write("stale")
    m = MkcertInstaller()
    steps = recording(m, "validate_certificate_expiry")
    m.run(cert, key, ["localhost"])
    assert steps == []  # no expiry test unless both exist
    assert host_names(load(cert)) == ["localhost"]
    assert read(key, "r") != "stale"


def test_run_replaces_expired_pair(ready_ca, pair, certificate):
    cert, key = pair
    certificate(cert, datetime.datetime(2022, 1, 1, tzinfo=UTC))
    with open(key, "w") as f:
        f.write("old key")
    MkcertInstaller().run(cert, key, ["localhost"])
    assert load(cert).not_valid_after_utc > datetime.datetime.now(UTC)
    assert read(key, "r") != "old key"


def test_run_with_a_folder_at_the_certificate_path_fails_and_issues_nothing(ready_ca, pair):
    cert, key = pair
    os.mkdir(cert)
    with open(key, "w") as f:
        f.write("kept")
    with pytest.raises(IsADirectoryError):
        MkcertInstaller().run(cert, key, ["localhost"])
    assert read(key, "r") == "kept"


def test_run_without_tool_after_installation(stubs, on_platform, pair, capfd):
    on_platform("Linux")
    stubs.add("which", "mkcert", "sudo")
    stubs.answer("which", rc=1, any_args=True)  # neither mkcert nor any manager
    cert, key = pair
    assert MkcertInstaller(debug=True).run(cert, key, ["localhost"]) is None
    out, _ = capfd.readouterr()
    assert out.endswith("[*] mkcert is not installed correctly! Please install mkcert manually.\n")
    assert [c for c in stubs.calls() if c[0] != "which"] == []  # no version check, no CA, no issue
    assert not os.path.exists(cert)
    assert MkcertInstaller().run(cert, key, ["localhost"]) is None
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize(
    "install, verify, setup, steps",
    [
        (True, True, None, ["install", "verify_installation", "setup_local_ca", "is_installed"]),
        (True, False, "CA", ["install", "verify_installation", "is_installed"]),
        (False, True, "CA", ["install", "is_installed"]),
    ],
)
def test_run_goes_on_after_failed_preparation(ready_ca, pair, recording, install, verify, setup, steps):
    """The installation steps' results only gate each other; the tool's presence decides."""
    cert, key = pair
    m = MkcertInstaller()
    calls = recording(m, "is_installed")
    for name, value in (("install", install), ("verify_installation", verify), ("setup_local_ca", setup)):
        setattr(m, name, lambda name=name, value=value: calls.append(name) or value)
    m.run(cert, key, ["localhost"])
    assert calls == steps
    assert host_names(load(cert)) == ["localhost"]


def test_run_issue_failure_passes_with_status_and_output(stubs, pair):
    stubs.add("mkcert")
    stubs.answer("mkcert", "-CAROOT", stdout=f"{stubs.path}\n")
    stubs.answer("mkcert", "-key-file", rc=1, stdout="partial\n", stderr="ERROR: bad name \xff\n")
    cert, key = pair
    with pytest.raises(subprocess.CalledProcessError) as info:
        MkcertInstaller().run(cert, key, ["localhost", "::1"])
    e = info.value
    assert e.returncode == 1
    assert e.cmd == ["mkcert", "-key-file", key, "-cert-file", cert, "localhost", "::1"]
    assert e.output == "partial\n"
    assert "ERROR: bad name" in e.stderr


@pytest.mark.parametrize(
    "domains, error",
    [
        ([], ValueError),
        ((), ValueError),
        ("localhost", TypeError),
        (b"localhost", TypeError),
        (None, TypeError),
        ({"localhost"}, TypeError),
        (["localhost", "-install"], ValueError),
        (["-CAROOT"], ValueError),
        (["localhost", ""], ValueError),
        (["localhost", 127], TypeError),
        (["\ud800"], ValueError),  # a lone surrogate: no encoding gives it bytes
        (["localhost", "vidara\udcff.local"], ValueError),
    ],
)
def test_run_rejects_bad_domains_before_any_command(stubs, pair, domains, error):
    stubs.add("which", "mkcert", "sudo")
    cert, key = pair
    with pytest.raises(error) as info:
        MkcertInstaller(debug=True).run(cert, key, domains)
    assert type(info.value) is error and "domain" in str(info.value)
    assert stubs.calls() == []


def test_run_arguments_are_exactly_three(ready_ca, pair):
    cert, key = pair
    m = MkcertInstaller()
    with pytest.raises(TypeError):
        m.run(cert, key)
    with pytest.raises(TypeError):
        m.run(cert, key, ["localhost"], True)
    with pytest.raises(TypeError):
        m.run(cert_path=cert, ssl_key_path=key, domains=["localhost"])


# ---- the pair and the CA it must chain to ----


def chains(cert_path, key_path, caroot):
    """Whether the certificate was issued by the CA in `caroot` and holds the key's public key."""
    cert = load(cert_path)
    cert.verify_directly_issued_by(load(caroot / "rootCA.pem"))  # raises otherwise
    key = serialization.load_pem_private_key(read(key_path), None)
    return cert.public_key() == key.public_key()


def test_run_reissues_a_pair_of_another_ca(ready_ca, pair, certificate, tmp_path):
    """A pair that has not expired but does not chain to the CA in CAROOT is issued
    again: one that a CA made before this one issued, and one that signed itself."""
    cert, key = pair
    other = tmp_path / "other-ca"
    env = dict(os.environ, CAROOT=str(other))
    subprocess.run(
        ["mkcert", "-key-file", key, "-cert-file", cert, "localhost"], env=env, check=True, capture_output=True
    )
    MkcertInstaller().run(cert, key, ["localhost"])
    assert chains(cert, key, ready_ca)
    certificate(cert, datetime.datetime(2099, 1, 1, tzinfo=UTC))
    MkcertInstaller().run(cert, key, ["localhost"])
    assert chains(cert, key, ready_ca)


def new_key():
    return ec.generate_private_key(ec.SECP256R1())


def write_key(path, key):
    with open(path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, NoEncryption()))


def make_ca(folder):
    """A CA of our own in `folder` as mkcert lays it out (rootCA.pem, rootCA-key.pem)."""
    key = new_key()
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, f"test CA {folder.name}")])
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(datetime.datetime(2020, 1, 1, tzinfo=UTC))
        .not_valid_after(datetime.datetime(2099, 1, 1, tzinfo=UTC))
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .sign(key, hashes.SHA256())
    )
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "rootCA.pem").write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    write_key(folder / "rootCA-key.pem", key)
    return cert, key


def write_pair(ca, cert_path, key_path, not_after=datetime.datetime(2099, 1, 1, tzinfo=UTC)):
    """A key and a certificate for it that `ca` issued."""
    ca_cert, ca_key = ca
    key = new_key()
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
        .issuer_name(ca_cert.subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(datetime.datetime(2020, 1, 1, tzinfo=UTC))
        .not_valid_after(not_after)
        .sign(ca_key, hashes.SHA256())
    )
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    write_key(key_path, key)


def write_text(path, text):
    with open(path, "w") as f:
        f.write(text)


# What is at the CA folder and the pair before a run: (the CA folder, the CA, certificate, key).
CA_FOLDER_STATES = {
    "its own pair": lambda caroot, ca, cert, key: None,
    "the key of another pair": lambda caroot, ca, cert, key: write_key(key, new_key()),
    "an encrypted key": lambda caroot, ca, cert, key: write_text(
        key,
        serialization.load_pem_private_key(read(key), None)
        .private_bytes(
            serialization.Encoding.PEM,
            serialization.PrivateFormat.PKCS8,
            serialization.BestAvailableEncryption(b"pass phrase"),
        )
        .decode(),
    ),
    "a key that is not PEM": lambda caroot, ca, cert, key: write_text(key, "not pem"),
    "an empty certificate": lambda caroot, ca, cert, key: write_text(cert, ""),
    "a certificate that is not PEM": lambda caroot, ca, cert, key: write_text(cert, "not pem"),
    "an expired certificate": lambda caroot, ca, cert, key: write_pair(
        ca, cert, key, datetime.datetime(2022, 1, 1, tzinfo=UTC)
    ),
    "a pair of another CA": lambda caroot, ca, cert, key: write_pair(make_ca(caroot.parent / "other"), cert, key),
    "a folder without its CA": lambda caroot, ca, cert, key: os.remove(caroot / "rootCA.pem"),
}


@pytest.mark.parametrize(
    "state, install, issue",
    [
        ("its own pair", False, False),
        ("the key of another pair", False, True),
        ("an encrypted key", False, True),
        ("a key that is not PEM", False, True),
        ("an empty certificate", False, True),
        ("a certificate that is not PEM", False, True),
        ("an expired certificate", False, True),
        ("a pair of another CA", False, True),
        ("a folder without its CA", True, True),
    ],
)
def test_run_keeps_only_a_whole_pair_of_the_ca(stubs, tmp_path, pair, capfd, state, install, issue):
    """A pair is kept only while its certificate is the CA's own, unexpired, and
    the key is the certificate's; a CA folder without its CA is set up."""
    caroot = tmp_path / "ca"
    ca = make_ca(caroot)
    stubs.add("mkcert")
    stubs.answer("mkcert", "-CAROOT", stdout=f"{caroot}\n")
    cert, key = pair
    write_pair(ca, cert, key)
    CA_FOLDER_STATES[state](caroot, ca, cert, key)
    assert MkcertInstaller().run(cert, key, ["localhost"]) is None
    steps = [c[1] for c in stubs.calls() if c[0] == "mkcert"]
    assert ("-install" in steps) == install
    assert ("-key-file" in steps) == issue
    assert capfd.readouterr() == ("", "")  # nothing asked on the terminal, nothing printed


@pytest.mark.parametrize("state", ["the key of another pair", "an empty certificate", "a certificate that is not PEM"])
def test_run_issues_a_spoilt_pair_again_with_mkcert(ready_ca, pair, tmp_path, state):
    cert, key = pair
    MkcertInstaller().run(cert, key, ["localhost"])
    if state == "the key of another pair":
        other = (str(tmp_path / "other-cert.pem"), str(tmp_path / "other-key.pem"))
        MkcertInstaller().run(*other, ["localhost"])
        os.replace(other[1], key)
    else:
        write_text(cert, "" if state == "an empty certificate" else "not pem")
    MkcertInstaller().run(cert, key, ["localhost"])
    assert chains(cert, key, ready_ca)
    before = (read(cert), read(key))
    MkcertInstaller().run(cert, key, ["localhost"])
    assert (read(cert), read(key)) == before


def test_run_sets_up_a_ca_folder_without_its_ca(ca_env, pair, capfd):
    ca_env.mkdir()
    cert, key = pair
    MkcertInstaller(debug=True).run(cert, key, ["localhost"])
    assert f"[*] Local CA set up successfully at: {ca_env}\n" in capfd.readouterr().out
    assert chains(cert, key, ca_env)


LOCK_PATHS = {
    "a link to a missing file": lambda lock, target: os.symlink(target, lock),
    "a link to a file": lambda lock, target: (target.write_text(""), os.symlink(target, lock)),
    "a link to a folder": lambda lock, target: (target.mkdir(), os.symlink(target, lock)),
    "a folder": lambda lock, target: lock.mkdir(),
    "a pipe": lambda lock, target: os.mkfifo(lock),
}


@pytest.mark.parametrize("state", list(LOCK_PATHS))
def test_a_lock_path_that_cannot_serve_gives_a_run_without_its_turn(stubs, tmp_path, pair, capsys, state):
    caroot = tmp_path / "ca"
    stubs.add("mkcert")
    stubs.answer("mkcert", "-CAROOT", stdout=f"{caroot}\n")
    lock, target = tmp_path / "ca.lock", tmp_path / "target"
    LOCK_PATHS[state](lock, target)
    before = sorted(os.listdir(tmp_path))
    cert, key = pair
    assert MkcertInstaller(debug=True).run(cert, key, ["localhost"]) is None
    out = capsys.readouterr().out
    assert f"[*] {lock} cannot serve as the CA folder's lock" in out
    assert "this run takes no turn" in out
    assert [c[1] for c in stubs.calls() if c[0] == "mkcert"][-1] == "-key-file"
    assert sorted(os.listdir(tmp_path)) == before  # nothing made through a link
    MkcertInstaller().run(cert, key, ["localhost"])
    assert capsys.readouterr().out == ""


def test_a_run_waits_for_the_lock_beside_caroot_and_stays_interruptible(ready_ca, pair):
    cert, key = pair
    with open(f"{ready_ca}.lock", "a") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        waiting = threading.Thread(target=MkcertInstaller().run, args=(cert, key, ["localhost"]))
        waiting.start()
        time.sleep(1)
        assert waiting.is_alive() and not os.path.exists(cert)
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
        with pytest.raises(KeyboardInterrupt):
            MkcertInstaller().run(cert, key, ["localhost"])
    waiting.join(30)
    assert chains(cert, key, ready_ca)


# A child forked during a run, living on without exec (a worker of the
# host's): the lock must go with the run, not with the child. The fork comes
# while the run holds the lock, or while it waits for it (its descriptor open).
FORK_WHILE_THE_RUN_HOLDS = """
import fcntl, json, os, signal, sys, time
from quorvi_vidara.mkcert import MkcertInstaller
cert, key, lock = sys.argv[1:4]
m = MkcertInstaller()
setup, children = m.setup_local_ca, []
def setup_and_fork():
    ready_r, ready_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.write(ready_w, b"1")
        time.sleep(60)
        os._exit(0)
    children.append(pid)
    os.read(ready_r, 1)  # the child runs: its fork handlers are done
    return setup()
m.setup_local_ca = setup_and_fork
m.run(cert, key, ["localhost"])
"""

FORK_WHILE_THE_RUN_WAITS = """
import fcntl, json, os, signal, sys, threading, time
from quorvi_vidara.mkcert import MkcertInstaller
cert, key, lock = sys.argv[1:4]
def opens_of_the_lock():
    n = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            n += os.readlink(f"/proc/self/fd/{fd}") == os.path.realpath(lock)
        except OSError:
            pass
    return n
holder = open(lock, "a")
fcntl.flock(holder, fcntl.LOCK_EX)
run = threading.Thread(target=MkcertInstaller().run, args=(cert, key, ["localhost"]))
run.start()
while opens_of_the_lock() < 2:  # the run has opened the lock file and waits
    time.sleep(0.01)
ready_r, ready_w = os.pipe()
pid = os.fork()
if pid == 0:
    holder.close()  # the test's own lock stays with the test
    os.write(ready_w, b"1")
    time.sleep(60)
    os._exit(0)
children = [pid]
os.read(ready_r, 1)
holder.close()
run.join()
"""

LOCK_AFTER_THE_RUN = """
with open(lock) as f:
    try:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        state = "free"
    except BlockingIOError:
        state = "held"
os.kill(children[0], signal.SIGKILL)
os.waitpid(children[0], 0)
print(json.dumps(state))
"""


@pytest.mark.parametrize("script", [FORK_WHILE_THE_RUN_HOLDS, FORK_WHILE_THE_RUN_WAITS], ids=["holds", "waits"])
def test_a_child_forked_during_a_run_does_not_hold_the_lock(ready_ca, pair, script):
    cert, key = pair
    proc = subprocess.run(
        [sys.executable, "-c", script + LOCK_AFTER_THE_RUN, cert, key, f"{ready_ca}.lock"],
        env=child_env(),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == '"free"'
    assert chains(cert, key, ready_ca)


RUN_AT = """
import sys, time
from quorvi_vidara.mkcert import MkcertInstaller
at, cert, key = float(sys.argv[1]), sys.argv[2], sys.argv[3]
while time.time() < at:
    time.sleep(0.002)
MkcertInstaller().run(cert, key, ["localhost"])
"""


@pytest.mark.parametrize("shared", [True, False], ids=["one-pair", "a-pair-each"])
def test_runs_at_once_on_an_empty_caroot(ca_env, tmp_path, shared):
    """8 processes at once: one CA is made, and every pair chains to it."""
    at = time.time() + 1.5
    pairs = [(str(tmp_path / f"cert{i}.pem"), str(tmp_path / f"key{i}.pem")) for i in range(1 if shared else 8)]
    procs = [
        subprocess.Popen(
            [sys.executable, "-c", RUN_AT, str(at), *pairs[i % len(pairs)]],
            env=child_env(),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for i in range(8)
    ]
    outputs = [p.communicate(timeout=100) for p in procs]
    assert [p.returncode for p in procs] == [0] * 8, outputs
    assert all(o == ("", "") for o in outputs), outputs
    for cert, key in pairs:
        assert chains(cert, key, ca_env)
