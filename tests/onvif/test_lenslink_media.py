"""Lenslink: snapshot addresses, snapshot fetches and video encoder configuration."""

import base64
import time

import pytest

from peers.fake_camera import JPEG

pytestmark = pytest.mark.netns

TT = "{http://www.onvif.org/ver10/schema}"


# ---- snapshot addresses ----


@pytest.mark.parametrize(
    "media2, media, expected",
    [
        (None, None, "/snapshot/Profile_1-v2.jpg"),
        ("<tr2:GetSnapshotUriResponse><tr2:Uri></tr2:Uri></tr2:GetSnapshotUriResponse>", None, ""),
        ("fault", None, "/snapshot/Profile_1.jpg"),
        ("missing", None, "/snapshot/Profile_1.jpg"),
        ("fault", "fault", None),
    ],
    ids=["media2", "media2-empty", "media2-fault", "no-media2", "both-fault"],
)
def test_snapshot_uri_fallbacks(device, camera, media2, media, expected):
    camera.shape("GetSnapshotUri", media2=media2, media=media)
    uri = device.get_snapshot_uri("Profile_1")
    if expected is None or expected == "":
        assert uri == expected
    else:
        assert uri == f"http://{camera.host}:{camera.port}{expected}"
    asked = [op for op in camera.ops()]
    assert asked[0][0] == "media2" or media2 == "missing"
    if media2 is None or media2.startswith("<"):
        assert asked == [("media2", "GetSnapshotUri")]  # Media is not asked


# ---- snapshot fetch ----


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


@pytest.mark.parametrize(
    "user, password",
    [
        ("admin", "secret"),
        ("admin", ""),
        ("", ""),
        ("ad:min", "pä$$wörd✓"),
        ("ädmin", "p:w"),
    ],
    ids=["plain", "empty-password", "empty-both", "colon-and-utf8", "utf8-user"],
)
def test_snapshot_sends_basic_credentials_on_the_first_request(device, camera, user, password):
    camera.user, camera.password = user, password
    url = f"http://{camera.host}:{camera.port}/snapshot/Profile_1.jpg"
    assert device.get_snapshot(url, user, password) == JPEG
    assert [e["authorization"] for e in camera.log] == [basic(user, password)]


@pytest.mark.parametrize(
    "make_url, credentials",
    [
        (lambda c: f"http://{c.host}:{c.port}/snapshot/Profile_1.jpg", ("admin", "wrong")),
        (lambda c: f"http://{c.host}:{c.port}/missing.jpg", ("admin", "secret")),
        (lambda c: f"http://{c.host}:{c.port}/redirect", ("admin", "secret")),
        (lambda c: f"ftp://{c.host}:{c.port}/snapshot/Profile_1.jpg", ("admin", "secret")),
        (lambda c: "file:///etc/hostname", ("admin", "secret")),
        (lambda c: f"gopher://{c.host}:{c.port}/", ("admin", "secret")),
        (lambda c: "http://[::1", ("admin", "secret")),
        (lambda c: "not a url", ("admin", "secret")),
        (lambda c: None, ("admin", "secret")),
        (lambda c: 42, ("admin", "secret")),
        (lambda c: f"http://{c.host}:{c.port}/snapshot/Profile_1.jpg", (None, "secret")),
        (lambda c: "http://127.0.0.1:1/snapshot.jpg", ("admin", "secret")),
        # curl would fetch the address up to the NUL
        (lambda c: f"http://{c.host}:{c.port}/snapshot/Profile_1.jpg\0/missing.jpg", ("admin", "secret")),
    ],
    ids=[
        "refused",
        "not-found",
        "redirect",
        "ftp",
        "file",
        "gopher",
        "malformed",
        "no-scheme",
        "none",
        "number",
        "user-none",
        "unreachable",
        "nul",
    ],
)
def test_failed_snapshots_give_none(device, camera, make_url, credentials):
    assert device.get_snapshot(make_url(camera), *credentials) is None


def test_redirects_are_not_followed(device, camera):
    assert device.get_snapshot(f"http://{camera.host}:{camera.port}/redirect", "admin", "secret") is None
    assert [e["path"] for e in camera.log] == ["/redirect"]


def test_snapshot_of_a_hung_camera_gives_none_after_the_time_out(device, camera):
    camera.snapshot_hang = True
    start = time.monotonic()
    assert device.get_snapshot(f"http://{camera.host}:{camera.port}/snapshot/x.jpg", "admin", "secret") is None
    assert 8 < time.monotonic() - start < 15


def test_snapshot_uses_only_its_own_arguments(device, camera):
    url = device.get_snapshot_uri("Profile_1")
    camera.log.clear()
    assert device.get_snapshot(url, "admin", "secret") == JPEG
    assert camera.ops() == []  # no SOAP exchange, no device credentials


# ---- video encoder configurations ----


def test_video_encoder_configurations(device, camera):
    confs = device.get_video_encoder_configurations()
    assert type(confs) is list and [c.token for c in confs] == ["vec_main", "vec_sub"]
    main = confs[0]
    assert (main.Resolution.Width, main.Resolution.Height) == (1920, 1080)
    assert (main.RateControl.FrameRateLimit, main.RateControl.BitrateLimit, main.Encoding) == (25, 4096, "H264")
    assert main["Resolution"]["Width"] == 1920
    assert camera.ops() == [("media", "GetVideoEncoderConfigurations")]


def test_video_encoder_configurations_after_a_fault_are_a_new_empty_list(device, camera):
    camera.faults.add(("media", "GetVideoEncoderConfigurations"))
    first, second = device.get_video_encoder_configurations(), device.get_video_encoder_configurations()
    assert first == [] and second == [] and first is not second


def test_one_video_encoder_configuration(device, camera):
    conf = device.get_video_encoder_configuration("vec_sub")
    assert conf.token == "vec_sub" and conf.Resolution.Width == 640
    assert camera.log[-1]["request"][0].text == "vec_sub"
    assert device.get_video_encoder_configuration("nope") is None


def test_set_video_encoder_configuration_round_trip(device, camera):
    conf = device.get_video_encoder_configuration("vec_main")
    conf.Resolution.Width = 1280
    conf.Resolution.Height = 720
    conf.RateControl.BitrateLimit = 2048
    camera.log.clear()
    assert device.set_video_encoder_configuration(conf) is True
    request = camera.log[-1]["request"]
    assert [c.tag.split("}")[1] for c in request] == ["Configuration", "ForcePersistence"]
    assert request[1].text == "true"
    assert request[0].get("token") == "vec_main"
    again = device.get_video_encoder_configuration("vec_main")
    assert (again.Resolution.Width, again.Resolution.Height, again.RateControl.BitrateLimit) == (1280, 720, 2048)


def test_configuration_with_a_vendor_element_goes_back_without_it(device, camera):
    camera.configurations["vec_main"] += '<vnd:SmartCodec xmlns:vnd="urn:vendor">on</vnd:SmartCodec>'
    conf = device.get_video_encoder_configuration("vec_main")
    assert conf.SmartCodec == "on"
    conf.Quality = 3.0
    camera.log.clear()
    assert device.set_video_encoder_configuration(conf) is True
    sent = camera.log[-1]["request"][0]
    assert [c.tag.split("}")[1] for c in sent][-2:] == ["Multicast", "SessionTimeout"]
    assert sent.findtext(f"{TT}Quality") == "3"


def test_set_video_encoder_configuration_from_a_mapping(device, camera):
    conf = {
        "token": "vec_sub",
        "Name": "Sub",
        "UseCount": 1,
        "Encoding": "H264",
        "Resolution": {"Width": 320, "Height": 180},
        "Quality": 3.5,
        "RateControl": {"FrameRateLimit": 10, "EncodingInterval": 1, "BitrateLimit": 256},
        "SessionTimeout": "PT60S",
    }
    assert device.set_video_encoder_configuration(conf) is True
    sent = camera.log[-1]["request"][0]
    # Written in schema order, whatever the mapping's order.
    assert [c.tag.split("}")[1] for c in sent] == [
        "Name",
        "UseCount",
        "Encoding",
        "Resolution",
        "Quality",
        "RateControl",
        "SessionTimeout",
    ]
    assert device.get_video_encoder_configuration("vec_sub").Resolution.Width == 320


def test_refused_configuration_gives_false(device, camera):
    conf = device.get_video_encoder_configuration("vec_main")
    conf.token = "unknown"
    assert device.set_video_encoder_configuration(conf) is False
    assert camera.ops()[-1] == ("media", "SetVideoEncoderConfiguration")
