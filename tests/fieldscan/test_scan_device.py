"""scan_device, _extract_device_info and _process_profile against one fake
camera shaped per case: what is stored, what is printed, what passes."""

import re
import sqlite3

import pytest

import quorvi_vidara.fieldscan as fieldscan
from onvif.lenslink import Lenslink, SoapClientError
from peers.fake_camera import encoder_configuration, fault_answer, media2_profiles

pytestmark = pytest.mark.netns

DEFAULTS = {
    "Profile_1": {"resolution": "1920x1080", "fps": 25, "bitrate": 4096},
    "Profile_2": {"resolution": "640x360", "fps": 15, "bitrate": 512},
}


def row(cam, token, **changes):
    """One stored row (every column but `id`) as the canned answers give it."""
    values = {
        "ip_address": cam.host,
        "port_number": cam.port,
        "username": cam.user,
        "password": cam.password,
        "stream_url": f"rtsp://{cam.host}:554/media2/{token}",
        "profile_token": token,
        "remote_stream_url": "",
        "stream_status": 0,
        "manufacturer": "Acme Vision",
        "model": "AV-2000",
        "firmware_version": "V5.5.3 build 211203",
        "serial_number": "AV2000-0042",
        "hardware_id": "1.0",
        "resolution": None,
        "fps": None,
        "bitrate": None,
        "encoding": "H264",
        "hostname": "IPC-Front",
    }
    values.update(DEFAULTS.get(token, {}))
    values.update(changes)
    return tuple(values.values())


def without(tag, body):
    return re.sub(f"<tt:{tag}>.*?</tt:{tag}>", "", body)


DEVICE_INFO = (
    "<tds:GetDeviceInformationResponse><tds:Manufacturer>{m}</tds:Manufacturer><tds:Model>AV-2000"
    "</tds:Model><tds:FirmwareVersion>{f}</tds:FirmwareVersion><tds:SerialNumber>AV2000-0042"
    "</tds:SerialNumber>{h}</tds:GetDeviceInformationResponse>"
)
HOSTNAME = "<tds:GetHostnameResponse>{}</tds:GetHostnameResponse>"


def shape_answer(service, op, body):
    return lambda cam: cam.answers.__setitem__((service, op), body)


def shape_fault(service, op):
    return lambda cam: cam.faults.add((service, op))


def shape_config(token, body):
    return lambda cam: cam.configurations.__setitem__(token, body)


def shape_uri(token, uri):
    return lambda cam: cam.stream_uris.__setitem__(token, uri)


def three_profiles(cam):
    cam.answers[("media2", "GetProfiles")] = media2_profiles("Profile_1", "Profile_2", "Profile_3")


def media_only(cam):
    cam.media2 = False


def media_uri(cam, token):
    return f"rtsp://{cam.host}:554/Streaming/Channels/{token}?transportmode=unicast"


NAME_ONLY_DHCP = "<tds:HostnameInformation><tt:FromDHCP>true</tt:FromDHCP></tds:HostnameInformation>"
EMPTY_NAME = "<tds:HostnameInformation><tt:FromDHCP>true</tt:FromDHCP><tt:Name></tt:Name></tds:HostnameInformation>"
MAIN = encoder_configuration("vec_main", "MainStream", 1920, 1080, 25, 4096)
SUB = encoder_configuration("vec_sub", "SubStream", 640, 360, 15, 512)

# shape, expected rows (from the camera), expected text of the error line (a part of it), or None for no line
CASES = {
    "canned": (lambda cam: None, lambda c: [row(c, "Profile_1"), row(c, "Profile_2")], None),
    "no-host-name-answer": (
        shape_answer("devicemgmt", "GetHostname", HOSTNAME.format("")),
        lambda c: [row(c, "Profile_1", hostname=""), row(c, "Profile_2", hostname="")],
        None,
    ),
    "host-name-without-name": (
        shape_answer("devicemgmt", "GetHostname", HOSTNAME.format(NAME_ONLY_DHCP)),
        lambda c: [row(c, "Profile_1", hostname=""), row(c, "Profile_2", hostname="")],
        None,
    ),
    "empty-host-name": (
        shape_answer("devicemgmt", "GetHostname", HOSTNAME.format(EMPTY_NAME)),
        lambda c: [row(c, "Profile_1", hostname=""), row(c, "Profile_2", hostname="")],
        None,
    ),
    "empty-device-fields": (
        shape_answer(
            "devicemgmt", "GetDeviceInformation", DEVICE_INFO.format(m="", f="", h="<tds:HardwareId></tds:HardwareId>")
        ),
        lambda c: [row(c, t, manufacturer="", firmware_version="", hardware_id="") for t in ("Profile_1", "Profile_2")],
        None,
    ),
    "device-information-lacks-a-field": (
        shape_answer("devicemgmt", "GetDeviceInformation", DEVICE_INFO.format(m="A", f="1", h="")),
        lambda c: [],
        "has no field 'HardwareId'",
    ),
    "host-name-fault": (shape_fault("devicemgmt", "GetHostname"), lambda c: [], "Optional Action Not Implemented"),
    "device-information-fault": (
        shape_fault("devicemgmt", "GetDeviceInformation"),
        lambda c: [],
        "Optional Action Not Implemented",
    ),
    "second-configuration-lacks-resolution": (
        shape_config("vec_sub", without("Resolution", SUB)),
        lambda c: [row(c, "Profile_1")],
        "has no field 'Resolution'",
    ),
    "first-configuration-lacks-rate-control": (
        shape_config("vec_main", without("RateControl", MAIN)),
        lambda c: [],
        "has no field 'RateControl'",
    ),
    "resolution-lacks-width-and-height": (
        shape_config("vec_main", without("Height", without("Width", MAIN))),
        lambda c: [],
        "has no field 'Width'",
    ),
    "stream-address-not-rtsp": (shape_uri("Profile_1", "http://127.0.0.1/live"), lambda c: [row(c, "Profile_2")], None),
    "stream-address-upper-case-scheme": (
        shape_uri("Profile_1", "RTSP://127.0.0.1/live"),
        lambda c: [row(c, "Profile_2")],
        None,
    ),
    "no-profiles": (
        lambda cam: (cam.faults.add(("media2", "GetProfiles")), cam.faults.add(("media", "GetProfiles"))),
        lambda c: [],
        None,
    ),
    # A Media2 fault whose reason is cut in the middle of a character is still the client's error.
    "media2-profiles-fault-in-chinese": (
        lambda cam: cam.raw.__setitem__(("media2", "GetProfiles"), (500, fault_answer("不支持该操作" * 12))),
        lambda c: [row(c, "Profile_1"), row(c, "Profile_2")],
        None,
    ),
    "media-service-only": (
        media_only,
        lambda c: [row(c, t, stream_url=media_uri(c, t)) for t in ("Profile_1", "Profile_2")],
        None,
    ),
}


@pytest.mark.parametrize("shape, expected_rows, error", CASES.values(), ids=CASES.keys())
def test_scan_device_outcomes(scanner, rows, lines, cameras, shape, expected_rows, error):
    cam = cameras()
    shape(cam)
    assert scanner.scan_device(cam.host, cam.port, cam.user, cam.password) is None
    assert rows() == expected_rows(cam)
    out = lines()
    assert out[0] == f"[*] Scanning device: {cam.host}:{cam.port}"
    if error is None:
        assert out[1:] == []
    else:
        assert len(out) == 2 and error in out[1]


def media2_only(cam):
    cam.media = False


# shape, the tokens stored (in order), those of them that have no configuration
UNPAIRED = {
    "fewer-configurations-than-profiles": (three_profiles, ["Profile_1", "Profile_2", "Profile_3"], ["Profile_3"]),
    "configurations-unreadable": (
        shape_fault("media", "GetVideoEncoderConfigurations"),
        ["Profile_1", "Profile_2"],
        ["Profile_1", "Profile_2"],
    ),
    "media2-service-only": (media2_only, ["Profile_1", "Profile_2"], ["Profile_1", "Profile_2"]),
    # A profile without a stream address is skipped without a line, as ever.
    "unreadable-and-a-profile-without-stream": (
        lambda cam: (
            cam.faults.add(("media", "GetVideoEncoderConfigurations")),
            cam.stream_uris.__setitem__("Profile_1", "http://127.0.0.1/live"),
        ),
        ["Profile_2"],
        ["Profile_2"],
    ),
}


@pytest.mark.parametrize("shape, stored, unpaired", UNPAIRED.values(), ids=UNPAIRED.keys())
def test_every_profile_with_a_stream_is_stored_whatever_the_encoder_configurations(
    scanner, rows, lines, cameras, shape, stored, unpaired
):
    cam = cameras()
    shape(cam)
    scanner.scan_device(cam.host, cam.port, cam.user, cam.password)
    empty = dict(resolution="", fps="", bitrate="", encoding="")
    assert rows() == [row(cam, token, **(empty if token in unpaired else {})) for token in stored]
    assert lines() == [f"[*] Scanning device: {cam.host}:{cam.port}"] + [
        f"[!] Profile {token} has no video encoder configuration: resolution, fps, bitrate and encoding left empty"
        for token in unpaired
    ]


def test_refused_credentials_print_the_errors_text_alone_and_no_password(scanner, rows, lines, cameras):
    cam = cameras(password="Camera-Pw-71")
    with pytest.raises(SoapClientError) as refused:
        Lenslink(cam.host, cam.port, "admin", "Wrong-Pw-39")
    lines()
    scanner.scan_device(cam.host, cam.port, "admin", "Wrong-Pw-39")
    out = lines()
    assert out == [f"[*] Scanning device: {cam.host}:{cam.port}", str(refused.value)]
    assert "Pw-" not in out[1] and "SoapClientError" not in out[1]
    assert rows() == []


def test_keyword_arguments_and_credentials_of_none(scanner, lines, cameras):
    cam = cameras()
    scanner.scan_device(ip_address=cam.host, port=cam.port, username=None, password=None)
    out = lines()
    assert out[0] == f"[*] Scanning device: {cam.host}:{cam.port}" and len(out) == 2


def test_device_information_of_none_ends_the_scan_silently(scanner, rows, lines, cameras, monkeypatch):
    class NoInformation(Lenslink):
        def get_device_information(self):
            return None

        def get_profile_tokens(self):
            raise AssertionError("asked after no device information")

    monkeypatch.setattr(fieldscan, "Lenslink", NoInformation)
    cam = cameras()
    scanner.scan_device(cam.host, cam.port, cam.user, cam.password)
    assert lines() == [f"[*] Scanning device: {cam.host}:{cam.port}"]
    assert rows() == []


def test_an_error_of_the_store_is_printed_and_ends_the_device(scanner, store, rows, lines, cameras):
    cam = cameras()
    con = sqlite3.connect(store._DB__database_path)
    con.execute("DROP TABLE cameras")
    con.commit()
    con.close()
    scanner.scan_device(cam.host, cam.port, cam.user, cam.password)
    assert lines()[1:] == ["no such table: cameras"]


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)], ids=["interrupt", "exit"])
def test_an_interrupt_or_exit_passes_through_scan_device(scanner, lines, monkeypatch, error):
    def raising(*args):
        raise error

    monkeypatch.setattr(fieldscan, "Lenslink", raising)
    with pytest.raises(type(error)):
        scanner.scan_device("127.0.0.1", 80, "admin", "secret")
    assert lines() == ["[*] Scanning device: 127.0.0.1:80"]


def test_each_step_goes_through_the_objects_attributes(scanner, rows, lines, cameras, monkeypatch):
    cam = cameras()
    seen = []

    def extract(info):
        seen.append(("extract", type(info).__name__))
        return ("M", "", "F", "S", "H")

    def process(profile_data, video_configurations, lenslink, hostname):
        seen.append(("process", list(profile_data.items()), len(video_configurations), hostname["Name"]))
        assert isinstance(lenslink, Lenslink)

    scanner._extract_device_info = extract
    scanner._process_profile = process
    scanner.scan_device(cam.host, cam.port, "admin", "secret")
    assert lines() == [f"[*] Scanning device: {cam.host}:{cam.port}"]
    common = [
        ("ip_address", cam.host),
        ("port", cam.port),
        ("username", "admin"),
        ("password", "secret"),
        ("manufacturer", "M"),
        ("model", ""),
        ("firmware_version", "F"),
        ("serial_number", "S"),
        ("hardware_id", "H"),
    ]
    assert seen == [
        ("extract", "Record"),
        ("process", [("index", 0), ("profile_token", "Profile_1"), *common], 2, "IPC-Front"),
        ("process", [("index", 1), ("profile_token", "Profile_2"), *common], 2, "IPC-Front"),
    ]
    assert rows() == []


@pytest.mark.parametrize("result", [("a", "b"), ("a",) * 6], ids=["too-few", "too-many"])
def test_a_device_information_tuple_of_the_wrong_length_is_a_device_error(scanner, lines, cameras, result):
    cam = cameras()
    scanner._extract_device_info = lambda info: result
    scanner.scan_device(cam.host, cam.port, cam.user, cam.password)
    assert "values to unpack (expected 5" in lines()[1]


# ---- the two internal steps ----


class Info:
    def __init__(self, **fields):
        self.__dict__.update(fields)


@pytest.mark.parametrize(
    "fields, expected",
    [
        (
            dict(Manufacturer="A", Model="B", FirmwareVersion="C", SerialNumber="D", HardwareId="E"),
            ("A", "B", "C", "D", "E"),
        ),
        (
            dict(Manufacturer=None, Model="", FirmwareVersion=0, SerialNumber="D", HardwareId=None),
            ("", "", "", "D", ""),
        ),
    ],
)
def test_extract_device_info(scanner, fields, expected):
    assert scanner._extract_device_info(Info(**fields)) == expected
    assert type(scanner._extract_device_info(device_information=Info(**fields))) is tuple


def test_extract_device_info_lacking_a_field(scanner):
    with pytest.raises(AttributeError):
        scanner._extract_device_info(Info(Manufacturer="A", Model="B", FirmwareVersion="C", SerialNumber="D"))


class Link:
    def __init__(self, uri):
        self.uri = uri
        self.asked = []

    def get_streaming_uri(self, token):
        self.asked.append(token)
        return self.uri


def config(width=640, height=480, fps=25, bitrate=2048, encoding="H264"):
    return Info(
        Resolution=Info(Width=width, Height=height),
        RateControl=Info(FrameRateLimit=fps, BitrateLimit=bitrate),
        Encoding=encoding,
    )


def profile(**changes):
    data = {
        "index": 0,
        "profile_token": "P",
        "ip_address": "10.0.0.5",
        "port": 8000,
        "username": None,
        "password": None,
        "manufacturer": "",
        "model": "M",
        "firmware_version": "",
        "serial_number": "",
        "hardware_id": "",
    }
    data.update(changes)
    return data


def test_process_profile_builds_the_sixteen_key_record(scanner, monkeypatch):
    added = []
    monkeypatch.setattr(scanner, "db", Info(add_camera=lambda details: added.append(details) or "ignored"))
    link = Link("rtsp://10.0.0.5/s")
    assert (
        scanner._process_profile(
            profile(index=1), [config(), config(1280, 720, 30, 4000, "H265")], link, {"Name": "cam-1"}
        )
        is None
    )
    assert link.asked == ["P"]
    assert [list(d.items()) for d in added] == [
        [
            ("ip_address", "10.0.0.5"),
            ("port_number", 8000),
            ("username", None),
            ("password", None),
            ("stream_url", "rtsp://10.0.0.5/s"),
            ("profile_token", "P"),
            ("manufacturer", ""),
            ("model", "M"),
            ("firmware_version", ""),
            ("serial_number", ""),
            ("hardware_id", ""),
            ("resolution", "1280x720"),
            ("fps", 30),
            ("bitrate", 4000),
            ("encoding", "H265"),
            ("hostname", "cam-1"),
        ]
    ]


@pytest.mark.parametrize(
    "changes, uri",
    [
        ({"port": 0}, "rtsp://10.0.0.5/s"),
        ({"ip_address": ""}, "rtsp://10.0.0.5/s"),
        ({}, None),
        ({}, ""),
    ],
    ids=["port-0", "empty-address", "no-stream", "empty-stream"],
)
def test_process_profile_skips_silently(scanner, rows, lines, changes, uri):
    link = Link(uri)
    scanner._process_profile(profile(**changes), [config()], link, {})
    assert link.asked == ["P"]
    assert rows() == [] and lines() == []


def test_process_profile_reads_the_configuration_also_for_a_profile_without_stream(scanner, rows, lines):
    link = Link(None)
    with pytest.raises(AttributeError):
        scanner._process_profile(profile(), [Info(Resolution=None, RateControl=None, Encoding="x")], link, {})
    assert link.asked == ["P"] and rows() == []
    # Without a configuration at its position it is skipped like any profile without a stream.
    scanner._process_profile(profile(index=1), [config()], link, {})
    assert link.asked == ["P", "P"] and rows() == [] and lines() == []


@pytest.mark.parametrize(
    "hostname, stored",
    [
        ({}, ""),
        ({"Name": None}, ""),
        ({"Name": ""}, ""),
        ({"Name": "gate"}, "gate"),
        ({"Other": "x"}, ""),
    ],
)
def test_process_profile_host_name(scanner, rows, hostname, stored):
    scanner._process_profile(profile(), [config()], Link("rtsp://10.0.0.5/s"), hostname)
    assert [r[-1] for r in rows()] == [stored]


def test_process_profile_host_name_answer_that_is_no_mapping(scanner):
    with pytest.raises(TypeError):
        scanner._process_profile(profile(), [config()], Link("rtsp://x/"), None)


def test_process_profile_lacking_a_key(scanner):
    data = profile()
    del data["hardware_id"]
    with pytest.raises(KeyError):
        scanner._process_profile(data, [config()], Link("rtsp://x/"), {})
