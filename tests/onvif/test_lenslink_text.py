"""Texts that the client builds from a device's answer are valid UTF-8 whatever
bytes the device sent, and a failed exchange is SoapClientError, so the
Media2-then-Media fallback takes it."""

import pytest

from onvif.lenslink import Lenslink, SoapClientError, to_plain
from peers.fake_camera import answer, fault_answer

pytestmark = pytest.mark.netns

CHINESE = "不支持该操作" * 12  # 216 bytes of three-byte characters, as some makers write a reason
INVALID = b"bad \xff\xfe \xed\xa0\x80 \xf4\x90\x80\x80 \xe4\xb8 \xc0\xaf \xf8\x88\x80\x80\x80 end"


def cut(text, limit):
    """`text` cut to at most `limit` UTF-8 bytes on a character boundary, with the mark of a cut."""
    return text.encode()[:limit].decode("utf-8", "ignore") + "..."


# reason, code and subcode as the device sends them; the error's text after "GetProfiles: SOAP fault "
FAULTS = {
    "multi-byte-at-the-cut": (
        CHINESE.encode(),
        b"Receiver",
        b"ter:ActionNotSupported",
        f"SOAP-ENV:Receiver (ter:ActionNotSupported): {cut(CHINESE, 200)}",
    ),
    "latin-1": (
        "Opération non supportée".encode("latin-1"),
        b"Receiver",
        b"ter:ActionNotSupported",
        "SOAP-ENV:Receiver (ter:ActionNotSupported): Op\ufffdration non support\ufffde",
    ),
    # Each maximal invalid part is one U+FFFD, as the host's own "replace" decoding has it.
    "invalid-bytes": (
        INVALID,
        b"Receiver",
        b"ter:ActionNotSupported",
        f"SOAP-ENV:Receiver (ter:ActionNotSupported): {INVALID.decode('utf-8', 'replace')}",
    ),
    "code-and-subcode": (
        b"Not supported",
        "Receiv\u00e9r".encode("latin-1"),
        ("ter:" + "無效的操作" * 8).encode(),
        f"SOAP-ENV:Receiv\ufffdr ({cut('ter:' + '無效的操作' * 8, 80)}): Not supported",
    ),
}


@pytest.mark.parametrize("reason, code, subcode, expected", FAULTS.values(), ids=FAULTS.keys())
def test_a_media2_fault_in_any_encoding_is_the_client_error_and_media_serves(
    device, camera, reason, code, subcode, expected
):
    camera.raw[("media2", "GetProfiles")] = (500, fault_answer(reason, code, subcode))
    with pytest.raises(SoapClientError) as info:
        device._onvif_camera.create_media2_service().GetProfiles()
    assert info.value.kind == "fault"
    assert str(info.value) == f"GetProfiles: SOAP fault {expected}"
    str(info.value).encode("utf-8")  # no lone surrogate either

    camera.log.clear()
    assert device.get_profile_tokens() == ["Profile_1", "Profile_2"]
    assert camera.ops() == [("media2", "GetProfiles"), ("media", "GetProfiles")]


PROFILE = b'<tr2:Profiles token="%s" fixed="true"><tr2:Name>%s</tr2:Name>%s</tr2:Profiles>'


def profiles(*profile):
    return answer(b"<tr2:GetProfilesResponse>" + b"".join(profile) + b"</tr2:GetProfilesResponse>")


# a Media2 GetProfiles answer; the tokens, and the first profile as plain mappings
ANSWERS = {
    "element-name-not-utf-8": (
        profiles(PROFILE % (b"Profile_1", b"main", b"<tt:Ext\xff\xfe><tt:R\xe9f>1</tt:R\xe9f></tt:Ext\xff\xfe>")),
        ["Profile_1"],
        {"token": "Profile_1", "fixed": True, "Name": "main", "Ext\ufffd\ufffd": {"R\ufffdf": "1"}},
    ),
    "texts-not-utf-8": (
        profiles(PROFILE % (b"P\xe9_1", b"Cam\xe9ra \xe4\xb8", b"")),
        ["P\ufffd_1"],
        {"token": "P\ufffd_1", "fixed": True, "Name": "Cam\ufffdra \ufffd"},
    ),
    # A document that declares Latin-1 is read as Latin-1, not replaced.
    "declared-latin-1": (
        profiles(PROFILE % (b"Profile_1", b"Cam\xe9ra", b"")).replace(b'"UTF-8"', b'"ISO-8859-1"'),
        ["Profile_1"],
        {"token": "Profile_1", "fixed": True, "Name": "Caméra"},
    ),
}


@pytest.mark.parametrize("data, tokens, first", ANSWERS.values(), ids=ANSWERS.keys())
def test_an_answer_with_bytes_that_are_not_utf_8_is_read(device, camera, data, tokens, first):
    camera.raw[("media2", "GetProfiles")] = (200, data)
    assert device.get_profile_tokens() == tokens
    assert camera.ops() == [("media2", "GetProfiles")]
    assert to_plain(device._onvif_camera.create_media2_service().GetProfiles()[0]) == first


def test_a_refused_capabilities_request_fails_the_constructor_with_the_client_error(camera):
    camera.get_services = False
    camera.raw[("devicemgmt", "GetCapabilities")] = (500, fault_answer(CHINESE.encode()))
    with pytest.raises(SoapClientError) as info:
        Lenslink(camera.host, camera.port, camera.user, camera.password)
    assert info.value.kind == "fault"
    assert str(info.value).endswith(cut(CHINESE, 200))
