import datetime
import os
import shutil
import subprocess

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


@pytest.fixture(autouse=True)
def ca_env(tmp_path, monkeypatch):
    """Real mkcert confined to a temporary CA folder; no trust store is touched."""
    caroot = tmp_path / "caroot"
    monkeypatch.setenv("CAROOT", str(caroot))
    monkeypatch.setenv("TRUST_STORES", "none")
    home = tmp_path / "home"
    home.mkdir(exist_ok=True)
    monkeypatch.setenv("HOME", str(home))
    return caroot


@pytest.fixture(scope="session")
def made_ca(tmp_path_factory):
    """One local CA made by mkcert for the session (making a CA key takes a while)."""
    folder = tmp_path_factory.mktemp("made-ca")
    env = dict(os.environ, CAROOT=str(folder / "caroot"), TRUST_STORES="none", HOME=str(folder))
    subprocess.run(["mkcert", "-install"], env=env, check=True, capture_output=True, timeout=120)
    return folder / "caroot"


@pytest.fixture
def ready_ca(ca_env, made_ca):
    """ca_env holding a copy of the session's CA."""
    shutil.copytree(made_ca, ca_env)
    return ca_env


def write_certificate(path, not_after, not_before=None):
    """A self-signed PEM certificate with the given not-after time (UTC)."""
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "test")])
    not_before = not_before or min(not_after, datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc))
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before - datetime.timedelta(days=1))
        .not_valid_after(not_after)
        .sign(key, hashes.SHA256())
    )
    with open(path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    return cert


@pytest.fixture
def certificate():
    return write_certificate
