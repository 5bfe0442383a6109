"""Texts that reach the system as C strings (file paths, host names, program
arguments): one holding a NUL is refused with the error the host's own library
gives (open(), subprocess, socket), never cut at the NUL and used for another
file, host or program argument; a path goes in the file system encoding. The
store's query texts and home folder: tests/db."""

import os
import shutil
import socket
from types import SimpleNamespace

import pytest


@pytest.fixture
def listener():
    """A loopback port; `accepted()` tells how many connections reached it."""
    with socket.create_server(("127.0.0.1", 0)) as sock:
        sock.settimeout(0.2)

        def accepted():
            count = 0
            while True:
                try:
                    sock.accept()[0].close()
                except TimeoutError:
                    return count
                count += 1

        yield SimpleNamespace(port=sock.getsockname()[1], accepted=accepted)


@pytest.fixture
def services(store, stubs, listener, tmp_path, monkeypatch, capsys):
    """The services on the fresh store, the tunnel server's name holding a NUL, and
    stubs for every program, so that anything started would show in their log."""
    from quorvi_vidara import burrow
    from quorvi_vidara.mkcert import MkcertInstaller
    from quorvi_vidara.relaycast import Relaycast
    from quorvi_vidara.wayline import Wayline

    stubs.add("ssh", "ffmpeg", "nmcli", "mkcert")
    monkeypatch.setattr(burrow, "TUNNEL_HOST", "127.0.0.1\0.example")
    objects = SimpleNamespace(
        db=store,
        wayline=Wayline(),
        burrow=burrow.Burrow(),
        relay=Relaycast(),
        mkcert=MkcertInstaller(),
        port=listener.port,
        cut=tmp_path / "cut",
    )
    capsys.readouterr()
    return objects


def store_path(s, call, *args):
    saved, s.db._DB__database_path = s.db._DB__database_path, f"{s.cut}\0.db"
    try:
        return getattr(s.db, call)(*args)
    finally:
        s.db._DB__database_path = saved


def portal_app(s):
    from quorvi_vidara.wayline import _portal

    return _portal.App("portal", "resources/templates\0/x")


NUL_BYTE = (ValueError, "^embedded null byte$")
NUL_HOST = (TypeError, "^host name must not contain null character$")

PLACES = [
    pytest.param(lambda s: store_path(s, "execute_query", "SELECT 1"), NUL_BYTE, id="store-path-query"),
    pytest.param(lambda s: store_path(s, "create_connection"), NUL_BYTE, id="store-path-connection"),
    pytest.param(lambda s: store_path(s, "init_db"), NUL_BYTE, id="store-path-init"),
    pytest.param(lambda s: s.mkcert.validate_certificate_expiry(f"{s.cut}\0.pem"), NUL_BYTE, id="certificate-path"),
    pytest.param(portal_app, NUL_BYTE, id="portal-templates"),
    pytest.param(lambda s: s.wayline.check_port_open("127.0.0.1\0.example", s.port), NUL_HOST, id="port-probe"),
    pytest.param(lambda s: s.wayline.check_port_open(b"127.0.0.1\0", s.port), NUL_HOST, id="port-probe-bytes"),
    pytest.param(lambda s: s.burrow.is_port_in_use(s.port), NUL_HOST, id="tunnel-server-probe"),
    pytest.param(lambda s: s.burrow.get_available_port((s.port, s.port)), NUL_HOST, id="tunnel-server-ports"),
    pytest.param(
        lambda s: s.burrow.create_reverse_tunnel("127.0.0.1", s.port, 30000, "root"), NUL_BYTE, id="ssh-destination"
    ),
    pytest.param(
        lambda s: s.relay.rtsp_to_rtsp_publish("rtsp://127.0.0.1\0.example/s", "rtsp://127.0.0.1:8554/o"),
        NUL_BYTE,
        id="ffmpeg-source",
    ),
]


@pytest.mark.parametrize("call, error", PLACES)
def test_a_nul_is_refused_where_a_text_becomes_a_c_string(services, stubs, listener, call, error):
    kind, message = error
    with pytest.raises(kind, match=message):
        call(services)
    assert not services.cut.exists() and not services.cut.with_suffix(".db").exists()
    assert listener.accepted() == 0
    assert stubs.calls() == []
    assert services.db.get_all_tunnels() == [] and services.db.get_all_ffmpeg_streams() == []


def test_a_wifi_join_refused_for_a_nul_starts_no_tool(services, stubs):
    # The join reports every failure by its value.
    assert services.wayline.connect_wifi("Home\0Other", "pw") is False
    assert stubs.calls() == []


def test_folders_whose_name_is_no_utf8_hold_templates_and_service_descriptions(tmp_path, monkeypatch):
    """The portal's templates and the ONVIF service descriptions lie beside the modules: their
    paths go to the system in the file system encoding (surrogate escapes as the bytes they
    stand for). The interpreter itself loads extension modules from such a folder only up to
    3.11, so the modules' own paths are pointed there."""
    from onvif import lenslink
    from quorvi_vidara import wayline

    folder = os.fsdecode(os.fsencode(tmp_path) + b"/lib\xff")
    for module, data in ((wayline, "resources"), (lenslink, "wsdl")):
        shutil.copytree(os.path.join(os.path.dirname(module.__file__), data), os.path.join(folder, data))
    monkeypatch.setattr(wayline, "__file__", os.path.join(folder, os.path.basename(wayline.__file__)))
    templates = wayline._portal.App("portal", "resources/templates").template_folder
    assert templates == os.path.join(folder, "resources", "templates")
    with socket.socket() as unused:
        unused.bind(("127.0.0.1", 0))  # bound, never listening: the description is read, the device unreachable
        with pytest.raises(lenslink.SoapClientError) as info:
            lenslink.OnvifDevice("127.0.0.1", unused.getsockname()[1], "admin", "secret", os.path.join(folder, "wsdl"))
    assert info.value.kind == "transport"
