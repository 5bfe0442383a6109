"""Lenslink: connection, security, records, profiles and stream addresses."""

import os
import signal
import socket
import subprocess
import sys
import time

import pytest

import onvif.lenslink as lenslink_module
from onvif.lenslink import Lenslink, SoapClientError, to_plain
from peers.fake_camera import FakeCamera

pytestmark = pytest.mark.netns

SECRETS = ("secret",)


def media2_profiles(*tokens):
    profiles = "".join(f'<tr2:Profiles token="{t}"><tr2:Name>{t}</tr2:Name></tr2:Profiles>' for t in tokens)
    return f"<tr2:GetProfilesResponse>{profiles}</tr2:GetProfilesResponse>"


def media2_uri(uri):
    return f"<tr2:GetStreamUriResponse><tr2:Uri>{uri}</tr2:Uri></tr2:GetStreamUriResponse>"


def media_uri(inner):
    return f"<trt:GetStreamUriResponse><trt:MediaUri>{inner}</trt:MediaUri></trt:GetStreamUriResponse>"


def assert_no_secret(text, camera):
    for entry in camera.log:
        for piece in ("Nonce", "Password"):
            body = entry.get("body") or ""
            start = body.find(f"<wsse:{piece}")
            if start >= 0:
                value = body[body.index(">", start) + 1 : body.index("</", start)]
                assert value not in text
    assert camera.password not in text


# ---- construction and security ----


def test_constructor_attributes_and_setup_exchanges(camera):
    dev = Lenslink(camera.host, camera.port, camera.user, camera.password)
    assert set(vars(dev)) == {"_wsdl_dir_path", "_onvif_camera"}
    here = os.path.dirname(os.path.abspath(lenslink_module.__file__))
    assert dev._wsdl_dir_path == os.path.join(here, "wsdl")
    assert os.path.isdir(dev._wsdl_dir_path)
    # The clock is read without credentials, the services with them.
    first, second = camera.log[0], camera.log[1]
    assert first["op"] == "GetSystemDateAndTime" and "UsernameToken" not in first["body"]
    assert second["op"] == "GetServices" and "UsernameToken" in second["body"]
    assert not any(e.get("refused") for e in camera.log)


def test_keyword_construction(camera):
    dev = Lenslink(ip_address=camera.host, port=camera.port, user_name=camera.user, password=camera.password)
    assert dev.get_hostname()["Name"] == "IPC-Front"


def test_service_addresses_are_moved_to_the_constructed_host_and_port(device, camera):
    # The camera reports its services at 192.0.2.55:8899; they are asked here.
    assert camera.reported_host.startswith("192.0.2.55")
    assert device.get_profile_tokens() == ["Profile_1", "Profile_2"]
    assert [e["path"] for e in camera.log] == ["/onvif/Media2"]


def test_capabilities_serve_when_services_are_not_listed(camera):
    camera.get_services = False
    dev = Lenslink(camera.host, camera.port, camera.user, camera.password)
    assert camera.ops()[1:] == [("devicemgmt", "GetServices"), ("devicemgmt", "GetCapabilities")]
    camera.log.clear()
    # Capabilities name no Media2: the tokens come from Media.
    assert dev.get_profile_tokens() == ["Profile_1", "Profile_2"]
    assert camera.ops() == [("media", "GetProfiles")]


def test_device_clock_offset_corrects_the_token(camera):
    camera.clock_skew = 3 * 3600
    dev = Lenslink(camera.host, camera.port, camera.user, camera.password)
    assert dev.get_device_information()["Model"] == "AV-2000"


@pytest.mark.parametrize("http_digest", [False, True], ids=["ws-security", "http-digest"])
def test_wrong_password_fails_the_constructor_without_leaking(camera, http_digest):
    camera.http_digest = http_digest
    with pytest.raises(SoapClientError) as info:
        Lenslink(camera.host, camera.port, camera.user, "not-the-password")
    text = str(info.value) + repr(info.value)
    assert "not-the-password" not in text
    assert_no_secret(text, camera)


def test_http_digest_after_a_challenge(camera):
    camera.http_digest = True
    dev = Lenslink(camera.host, camera.port, camera.user, camera.password)
    camera.log.clear()
    assert dev.get_hostname().Name == "IPC-Front"
    # Once challenged, the device object answers challenges straight away.
    assert camera.log[-1]["authorization"].startswith("Digest ")
    assert not camera.log[-1].get("challenged")
    assert len(camera.log) <= 2


def test_unreachable_device():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # bound, never listening
        start = time.monotonic()
        with pytest.raises(SoapClientError) as info:
            Lenslink("127.0.0.1", port, "admin", "secret")
    assert info.value.kind == "transport"
    assert time.monotonic() - start < 5


@pytest.mark.parametrize(
    "host, port_text, named",
    [
        # would send to localhost with "127.0.0.1" as the user name
        ("127.0.0.1@localhost", None, "'***@localhost'"),
        ("admin:secret@127.0.0.1", None, "'***@127.0.0.1'"),
        # a password holding "/" and "#": an address's "host:port/path#…" in form, still masked
        ("admin:12/ab#cd@127.0.0.1", None, "'***@127.0.0.1'"),
        ("127.0.0.1/x?y#", None, "'127.0.0.1/x?y#'"),  # would go to port 80
        ("127.0.0.1?x", None, "'127.0.0.1?x'"),
        ("127.0.0.1#x", None, "'127.0.0.1#x'"),
        ("127.0.0.1 ", None, "'127.0.0.1 '"),
        ("127.0.0.1\n", None, "'127.0.0.1\\n'"),
        ("127.0.0.1\x00x", None, "'127.0.0.1\\x00x'"),
        ("127.0.0.1:80", None, "'127.0.0.1:80'"),
        ("[::1", None, "'[::1'"),
        ("::1%lo/x", None, "'::1%lo/x'"),  # a zone is letters, digits and "-._~" only
        ("", None, "''"),
        ("127.0.0.1", "1@localhost", "'1@localhost'"),
        ("127.0.0.1", "80/x", "'80/x'"),
        ("127.0.0.1", "0", "'0'"),
        ("127.0.0.1", "65536", "'65536'"),
    ],
)
def test_a_host_or_port_that_is_no_address_is_refused_before_any_request(camera, host, port_text, named):
    port = camera.port if port_text is None else port_text
    with pytest.raises(ValueError) as info:
        Lenslink(host, port, camera.user, camera.password)
    # Named as typed, but for its user information.
    assert named in str(info.value) and camera.password not in str(info.value)
    assert camera.log == []


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
    except OSError:
        return False
    return True


@pytest.mark.parametrize(
    "form", ["{host}", "[{host}]", "{host}%lo", "[{host}%lo]"], ids=["bare", "bracketed", "zone", "bracketed-zone"]
)
def test_ipv6_literal_host(form):
    if not ipv6_loopback():
        pytest.skip("no IPv6 loopback here")
    with FakeCamera(host="::1") as cam:
        dev = Lenslink(form.format(host=cam.host), cam.port, cam.user, cam.password)
        assert dev.get_hostname()["Name"] == "IPC-Front"
        assert not any(e.get("refused") for e in cam.log)


@pytest.mark.parametrize("host, port_type", [("localhost", int), ("127.0.0.1", str)])
def test_host_name_and_port_text(camera, host, port_type):
    # A port given as a text of decimal digits serves as the number does.
    dev = Lenslink(host, port_type(camera.port), camera.user, camera.password)
    assert dev.get_device_information()["Model"] == "AV-2000"


def test_no_user_sends_no_credentials(camera):
    camera.http_digest = False
    with pytest.raises(SoapClientError):
        Lenslink(camera.host, camera.port, None, None)
    assert all("UsernameToken" not in e["body"] for e in camera.log)


@pytest.mark.parametrize(
    "call",
    [
        lambda cam, dev: Lenslink(cam.host, cam.port, cam.user + "\0x", cam.password),  # would log in as "admin"
        lambda cam, dev: dev.get_streaming_uri("Profile_1\0x"),  # would ask for Profile_1
        lambda cam, dev: dev.get_snapshot_uri("Profile_1\x01"),
    ],
    ids=["user-name", "profile-token", "control-character"],
)
def test_texts_that_xml_cannot_carry_are_refused_before_they_are_sent(device, camera, call):
    with pytest.raises(ValueError, match="XML compatible"):
        call(camera, device)
    assert all("\0" not in e["body"] and "Profile_1" not in e["body"] for e in camera.log)


# ---- records ----


def test_records_by_subscript_attribute_and_plain_mappings(device):
    info = device.get_device_information()
    fields = ["Manufacturer", "Model", "FirmwareVersion", "SerialNumber", "HardwareId"]
    assert list(info) == fields
    assert [info[f] for f in fields] == [getattr(info, f) for f in fields]
    assert info["Manufacturer"] == "Acme Vision"
    plain = to_plain(info)
    assert type(plain) is dict and plain["SerialNumber"] == "AV2000-0042"
    with pytest.raises(KeyError):
        info["Nope"]
    with pytest.raises(AttributeError):
        info.Nope
    host = device.get_hostname()
    assert host and host["Name"] == "IPC-Front" and host.FromDHCP is False

    conf = device.get_video_encoder_configurations()[0]
    assert conf.token == "vec_main"
    assert conf.Resolution.Width == 1920 and isinstance(conf.Resolution.Width, int)
    assert conf.Quality == 5.0 and isinstance(conf.Quality, float)
    assert conf.Multicast.AutoStart is False
    nested = to_plain(conf)
    assert nested["RateControl"] == {"FrameRateLimit": 25, "EncodingInterval": 1, "BitrateLimit": 4096}
    assert type(nested["Resolution"]) is dict


def test_request_objects_refuse_unknown_fields(device):
    media = device._onvif_camera.create_media_service()
    req = media.create_type("GetStreamUri")
    with pytest.raises(AttributeError):
        req.NoSuchField = 1
    req.StreamSetup = {"Stream": "RTP-Unicast", "Transport": {"Protocol": "RTSP"}}
    assert req.StreamSetup.Transport.Protocol == "RTSP"
    with pytest.raises(AttributeError):
        req.StreamSetup = {"Bogus": 1}


# ---- profile tokens ----


@pytest.mark.parametrize(
    "setup, tokens, ops",
    [
        ({}, ["Profile_1", "Profile_2"], [("media2", "GetProfiles")]),
        ({"media2": False}, ["Profile_1", "Profile_2"], [("media", "GetProfiles")]),
        (
            {"faults": [("media2", "GetProfiles")]},
            ["Profile_1", "Profile_2"],
            [("media2", "GetProfiles"), ("media", "GetProfiles")],
        ),
        ({"answers": {("media2", "GetProfiles"): media2_profiles()}}, [], [("media2", "GetProfiles")]),
        ({"answers": {("media2", "GetProfiles"): media2_profiles("b", "a")}}, ["b", "a"], [("media2", "GetProfiles")]),
        (
            {"faults": [("media2", "GetProfiles"), ("media", "GetProfiles")]},
            [],
            [("media2", "GetProfiles"), ("media", "GetProfiles")],
        ),
        (
            {"raw": {("media2", "GetProfiles"): (200, b"<html>not soap</html>")}},
            ["Profile_1", "Profile_2"],
            [("media2", "GetProfiles"), ("media", "GetProfiles")],
        ),
    ],
    ids=["media2", "no-media2", "media2-fault", "media2-empty", "device-order", "both-fault", "media2-garbage"],
)
def test_profile_tokens(camera, setup, tokens, ops):
    dev = Lenslink(camera.host, camera.port, camera.user, camera.password)
    camera.log.clear()
    camera.media2 = setup.get("media2", True)
    camera.faults.update(setup.get("faults", []))
    camera.answers.update(setup.get("answers", {}))
    camera.raw.update(setup.get("raw", {}))
    assert dev.get_profile_tokens() == tokens
    assert camera.ops() == ops


def test_camera_without_media2_from_the_start():
    with FakeCamera(media2=False) as cam:
        dev = Lenslink(cam.host, cam.port, cam.user, cam.password)
        cam.log.clear()
        assert dev.get_profile_tokens() == ["Profile_1", "Profile_2"]
        assert cam.ops() == [("media", "GetProfiles")]  # Media2 is not even asked
        assert dev.get_streaming_uri("Profile_2").endswith("/Channels/Profile_2?transportmode=unicast")


def test_profile_without_token_raises_and_media_is_not_asked(device, camera):
    camera.answers[("media2", "GetProfiles")] = "<tr2:GetProfilesResponse><tr2:Profiles/></tr2:GetProfilesResponse>"
    with pytest.raises(AttributeError):
        device.get_profile_tokens()
    assert camera.ops() == [("media2", "GetProfiles")]


def test_hung_media2_times_out_into_the_media_fallback(device, camera):
    camera.hang.add(("media2", "GetProfiles"))
    start = time.monotonic()
    assert device.get_profile_tokens() == ["Profile_1", "Profile_2"]
    assert 8 < time.monotonic() - start < 15


def test_a_signal_interrupts_a_hung_exchange(device, camera):
    class Interrupted(Exception):
        pass

    def handler(signum, frame):
        raise Interrupted()

    camera.hang.add(("devicemgmt", "GetHostname"))
    old = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        start = time.monotonic()
        with pytest.raises(Interrupted):
            device.get_hostname()
        assert time.monotonic() - start < 2
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


# A child forked while another thread of the parent is inside an exchange of
# an object (it holds the object's turn) makes its own calls of that object.
# A failure shows as status 3 after the child's alarm, not as a hang.
FORK_DURING_AN_EXCHANGE = """
import os, signal, sys, threading, time
from onvif.lenslink import Lenslink
from peers.fake_camera import FakeCamera
cam = FakeCamera(http_digest=sys.argv[1] == "digest").start()
dev = Lenslink(cam.host, cam.port, cam.user, cam.password)
cam.hang.add(("devicemgmt", "GetHostname"))
threading.Thread(target=dev.get_hostname, daemon=True).start()
while not any(e.get("op") == "GetHostname" and not e.get("challenged") for e in cam.log):
    time.sleep(0.01)
pid = os.fork()
if pid == 0:
    signal.signal(signal.SIGALRM, lambda *_: os._exit(3))
    signal.alarm(30)
    ok = dev.get_device_information()["Model"] == "AV-2000" and dev.get_profile_tokens()
    os._exit(0 if ok else 2)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status), flush=True)
os._exit(0)  # the parent's own exchange still hangs
"""


@pytest.mark.parametrize("security", ["ws-security", "digest"])
def test_a_child_forked_during_an_exchange_makes_its_own_calls(security):
    from support import child_env

    proc = subprocess.run(
        [sys.executable, "-c", FORK_DURING_AN_EXCHANGE, security],
        env=child_env(),
        capture_output=True,
        text=True,
        timeout=90,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "0\n", proc.stderr


# ---- stream addresses ----

RTSP10 = "rtsp://10.0.0.5/main"


@pytest.mark.parametrize(
    "media2, media, expected",
    [
        (media2_uri("rtsp://cam/m2"), None, "rtsp://cam/m2"),
        (media2_uri("rtsp://"), None, "rtsp://"),
        (media2_uri("RTSP://cam/m2"), media_uri(f"<tt:Uri>{RTSP10}</tt:Uri>"), RTSP10),
        (media2_uri("rtsps://cam/m2"), media_uri(f"<tt:Uri>{RTSP10}</tt:Uri>"), RTSP10),
        (media2_uri("http://cam/m2"), media_uri("<tt:Uri>http://cam/m1</tt:Uri>"), None),
        ("fault", media_uri(f"<tt:Uri>{RTSP10}</tt:Uri>"), RTSP10),
        ("fault", media_uri('<tt:Uri xsi:nil="true"/>'), None),
        ("fault", "fault", None),
        ("missing", media_uri(f"<tt:Uri>{RTSP10}</tt:Uri>"), RTSP10),
    ],
    ids=[
        "media2",
        "bare-scheme",
        "capital-scheme",
        "secure-scheme",
        "neither-rtsp",
        "media2-fault",
        "media-uri-none",
        "both-fault",
        "no-media2-service",
    ],
)
def test_streaming_uri_fallbacks(device, camera, media2, media, expected):
    camera.shape("GetStreamUri", media2=media2, media=media)
    assert device.get_streaming_uri("Profile_1") == expected


def test_streaming_uri_requests(device, camera):
    camera.answers[("media2", "GetStreamUri")] = media2_uri("udp://x")
    device.get_streaming_uri("Profile_1")
    m2, m1 = (e["request"] for e in camera.log)
    assert [(c.tag.split("}")[1], c.text) for c in m2] == [("Protocol", "RTSP"), ("ProfileToken", "Profile_1")]
    assert [c.tag.split("}")[1] for c in m1] == ["StreamSetup", "ProfileToken"]
    tt = "{http://www.onvif.org/ver10/schema}"
    setup = m1[0]
    assert setup.findtext(f"{tt}Stream") == "RTP-Unicast"
    assert setup.findtext(f"{tt}Transport/{tt}Protocol") == "RTSP"


@pytest.mark.parametrize(
    "operation, call",
    [
        ("GetStreamUri", "get_streaming_uri"),
        ("GetSnapshotUri", "get_snapshot_uri"),
    ],
    ids=["stream", "snapshot"],
)
def test_media_answer_without_uri_raises_key_error(device, camera, operation, call):
    camera.faults.add(("media2", operation))
    camera.answers[("media", operation)] = (
        f"<trt:{operation}Response><trt:MediaUri><tt:Timeout>PT0S</tt:Timeout></trt:MediaUri></trt:{operation}Response>"
    )
    with pytest.raises(KeyError):
        getattr(device, call)("Profile_1")


@pytest.mark.parametrize(
    "url, valid",
    [
        ("rtsp://10.0.0.1/a", True),
        ("rtsp://", True),
        ("rtsp://-odd", True),
        (" rtsp://10.0.0.1", False),
        ("rtsps://10.0.0.1", False),
        ("rtsp:/10.0.0.1", False),
        ("RTSP://10.0.0.1", False),
        ("", False),
    ],
)
def test_validate_rtsp_url(device, url, valid):
    assert device.validate_rtsp_url(url) is valid


def test_validate_rtsp_url_needs_text(device):
    with pytest.raises(TypeError):
        device.validate_rtsp_url(None)


# ---- hostile answers ----

LAUGHS = (
    '<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol">'
    '<!ENTITY lol2 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">]>'
    '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://www.w3.org/2003/05/soap-envelope"><SOAP-ENV:Body>'
    '<tds:GetHostnameResponse xmlns:tds="http://www.onvif.org/ver10/device/wsdl"><tds:HostnameInformation>'
    "<Name>&lol2;</Name></tds:HostnameInformation></tds:GetHostnameResponse></SOAP-ENV:Body>"
    "</SOAP-ENV:Envelope>"
).encode()
EXTERNAL = LAUGHS.replace(b'<!ENTITY lol "lol">', b'<!ENTITY lol SYSTEM "file:///etc/passwd">')
HUGE = b"<a>" + b"x" * (5 << 20) + b"</a>"
DEEP = (
    b'<e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope"><e:Body><GetHostnameResponse>'
    b"<HostnameInformation><Extension>"
    + b"<a>" * 5000
    + b"</a>" * 5000
    + b"</Extension></HostnameInformation></GetHostnameResponse></e:Body></e:Envelope>"
)


@pytest.mark.parametrize(
    "status, body",
    [
        (200, LAUGHS),
        (200, EXTERNAL),
        (200, HUGE),
        (200, DEEP),
        (200, b"\x00\xff garbage"),
        (200, b""),
        (500, b"<html>Internal error</html>"),
        (403, b""),
    ],
    ids=["entity-expansion", "external-entity", "too-large", "too-deep", "garbage", "empty", "http-500", "http-403"],
)
def test_hostile_or_broken_answers_give_the_client_error(device, camera, status, body):
    camera.raw[("devicemgmt", "GetHostname")] = (status, body)
    with pytest.raises(SoapClientError):
        device.get_hostname()


def test_soap_fault_text(device, camera):
    camera.faults.add(("devicemgmt", "GetDeviceInformation"))
    with pytest.raises(SoapClientError) as info:
        device.get_device_information()
    assert info.value.kind == "fault"
    assert "ter:ActionNotSupported" in str(info.value)
    assert_no_secret(str(info.value), camera)


def test_fault_quoting_the_request_leaks_no_token(device, camera):
    camera.echo.add(("devicemgmt", "GetHostname"))
    with pytest.raises(SoapClientError) as info:
        device.get_hostname()
    assert "bad token *** ***" in str(info.value)  # the quote is there ...
    assert_no_secret(str(info.value), camera)  # ... without nonce or digest


# Where the 200-byte cut of the reason falls in the quote "<nonce> <digest>":
# the number of its characters that fit.
@pytest.mark.parametrize(
    "kept", [10, 24 + 1 + 14, 24 + 1 + 27], ids=["in-the-nonce", "in-the-digest", "one-character-short"]
)
def test_a_reason_cut_inside_a_quoted_secret_shows_no_part_of_it(device, camera, kept):
    camera.echo.add(("devicemgmt", "GetHostname"))
    camera.echo_pad = "-" * (200 - len("bad token ") - kept)
    with pytest.raises(SoapClientError) as info:
        device.get_hostname()
    text = str(info.value)
    assert text.endswith("***...")
    assert not [s for s in camera.log[-1]["quoted"].split() if s[:4] in text]


def test_nothing_is_printed(camera, capfd):
    dev = Lenslink(camera.host, camera.port, camera.user, camera.password)
    dev.get_hostname()
    dev.get_profile_tokens()
    camera.faults.add(("media2", "GetStreamUri"))
    dev.get_streaming_uri("Profile_1")
    dev.get_snapshot("http://127.0.0.1:1/x", "a", "b")
    out, err = capfd.readouterr()
    assert out == "" and err == ""
