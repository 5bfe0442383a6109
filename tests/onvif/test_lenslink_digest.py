"""Lenslink behind HTTP Digest: one exchange per operation once challenged,
every request with its body, the challenge forms devices send."""

import re
import threading

import pytest

from onvif.lenslink import Lenslink, SoapClientError

MD5 = 'Digest realm="fakecam", qop="auth", nonce="{nonce}", algorithm=MD5'
SHA256 = 'Digest realm="fakecam", qop="auth", nonce="{nonce}", algorithm=SHA-256'


@pytest.fixture
def digest_camera(camera):
    camera.http_digest = True
    camera.body_first = True  # a body-less POST would get a 400 fault, never a 401
    return camera


def exchanges(camera):
    """Requests past the clock request, which goes without credentials."""
    return [e for e in camera.log if e.get("op") != "GetSystemDateAndTime"]


def without_token(body):
    return re.sub(r"<[\w:]*Security\b.*</[\w:]*Security>", "", body, flags=re.S)


def assert_secrets_absent(text, camera):
    assert camera.password not in text
    for entry in camera.log:
        for key in ("response", "nonce", "cnonce"):
            value = (entry.get("digest") or {}).get(key)
            if value:
                assert value not in text


def test_every_operation_is_one_exchange_after_the_first_challenge(digest_camera):
    cam = digest_camera
    dev = Lenslink(cam.host, cam.port, cam.user, cam.password)
    # The first challenge is answered by the same request, body included.
    first, retry = exchanges(cam)
    assert first["challenged"] and first["authorization"] is None
    assert retry["op"] == first["op"] == "GetServices"
    assert without_token(retry["body"]) == without_token(first["body"]) and retry["length"] > 0
    assert not retry.get("challenged")
    cam.log.clear()

    assert dev.get_hostname()["Name"] == "IPC-Front"
    assert dev.get_device_information()["Model"] == "AV-2000"
    assert dev.get_profile_tokens() == ["Profile_1", "Profile_2"]
    assert dev.get_streaming_uri("Profile_1").startswith("rtsp://")
    assert dev.move_pan("Profile_1", 0.5) is True
    ops = cam.ops()
    assert ops[:3] == [("devicemgmt", "GetHostname"), ("devicemgmt", "GetDeviceInformation"), ("media2", "GetProfiles")]
    assert ops[-1] == ("ptz", "ContinuousMove")
    assert len(cam.log) == len(ops)  # one exchange per operation
    assert all(not e.get("challenged") and e["length"] > 0 for e in cam.log)
    # One nonce, counted up by one per request, a fresh cnonce each time.
    digests = [e["digest"] for e in cam.log]
    assert len({d["nonce"] for d in digests}) == 1
    assert [int(d["nc"], 16) for d in digests] == list(range(2, 2 + len(digests)))
    assert len({d["cnonce"] for d in digests}) == len(digests)


@pytest.mark.parametrize(
    "challenges, algorithm, qop",
    [
        ([MD5], "MD5", True),
        ([SHA256], "SHA-256", True),
        (['Digest realm="fakecam", nonce="{nonce}"'], None, False),
        (['Digest realm="fakecam", nonce="{nonce}", algorithm=SHA-256'], "SHA-256", False),
        (["Digest realm=fakecam, qop=auth, nonce={nonce}, algorithm=sha-256"], "sha-256", True),
        (['digest REALM="fakecam",QOP="auth-int, auth",Nonce="{nonce}",opaque="o\\"p"'], None, True),
        ([MD5 + ", " + SHA256], "SHA-256", True),
        ([SHA256 + ", " + MD5], "SHA-256", True),
        ([MD5, SHA256], "SHA-256", True),
        (['Basic realm="fakecam"', MD5], "MD5", True),
        (["Negotiate abc==, " + MD5.replace("algorithm=MD5", "algorithm=SHA-512-256"), MD5], "MD5", True),
    ],
    ids=[
        "md5",
        "sha-256",
        "rfc2069",
        "rfc2069-sha-256",
        "unquoted",
        "odd-case-auth-int-first",
        "two-in-one-md5-first",
        "two-in-one-sha-first",
        "two-headers",
        "basic-beside",
        "unknown-beside-known",
    ],
)
def test_challenge_forms(digest_camera, challenges, algorithm, qop):
    cam = digest_camera
    cam.digest_challenges = challenges
    dev = Lenslink(cam.host, cam.port, cam.user, cam.password)
    cam.log.clear()
    assert dev.get_hostname()["Name"] == "IPC-Front"
    assert dev.get_profile_tokens() == ["Profile_1", "Profile_2"]
    assert len(cam.log) == 2 and not any(e.get("challenged") for e in cam.log)
    for entry in cam.log:
        d = entry["digest"]
        assert d.get("algorithm") == algorithm
        assert ("qop" in d) == qop and ("nc" in d) == qop and ("cnonce" in d) == qop
    if "opaque" in challenges[0]:
        assert cam.log[0]["digest"]["opaque"] == 'o"p'


@pytest.mark.parametrize(
    "challenges, reason",
    [
        (['Digest realm="fakecam", qop="auth", nonce="{nonce}", algorithm=SHA-512-256'], "algorithm SHA-512-256"),
        (
            ['Digest realm="fakecam", qop="auth", nonce="{nonce}", algorithm=SHA-256-sess', 'Basic realm="x"'],
            "algorithm SHA-256-sess",
        ),
        (['Digest realm="fakecam", qop="auth-int", nonce="{nonce}"'], "qop auth-int"),
        (['Digest realm="fakecam", qop="auth"'], "without realm or nonce"),
    ],
    ids=["unknown-algorithm", "unknown-beside-basic", "auth-int-only", "no-nonce"],
)
def test_unanswerable_challenges_fail_clearly_without_guessing(digest_camera, challenges, reason):
    cam = digest_camera
    cam.digest_challenges = challenges
    with pytest.raises(SoapClientError) as info:
        Lenslink(cam.host, cam.port, cam.user, cam.password)
    assert info.value.kind == "http"
    assert "HTTP status 401" in str(info.value) and reason in str(info.value)
    assert all(e["authorization"] is None for e in cam.log)


@pytest.mark.parametrize("renew", ["stale", "new-nonce"])
def test_a_stale_or_new_nonce_is_answered_once(digest_camera, renew):
    cam = digest_camera
    dev = Lenslink(cam.host, cam.port, cam.user, cam.password)
    dev.get_hostname()
    if renew == "stale":
        cam.expire_digest_nonces()
    else:
        cam.forget_digest_nonces()  # as after a reboot: the old nonce is unknown
    cam.log.clear()
    assert dev.get_hostname()["Name"] == "IPC-Front"
    refused, answered = cam.log
    assert refused["challenged"] and not answered.get("challenged")
    assert answered["digest"]["nonce"] != refused["digest"]["nonce"] and answered["digest"]["nc"] == "00000001"
    assert answered["body"] and answered["length"] == len(answered["body"].encode())
    cam.log.clear()
    dev.get_device_information()
    assert len(cam.log) == 1 and cam.log[0]["digest"]["nc"] == "00000002"


def test_a_second_401_for_one_request_is_final(digest_camera):
    cam = digest_camera
    dev = Lenslink(cam.host, cam.port, cam.user, cam.password)
    cam.password = "changed on the camera"
    cam.log.clear()
    with pytest.raises(SoapClientError) as info:
        dev.get_hostname()
    assert info.value.kind == "http" and str(info.value) == "GetHostname: HTTP status 401"
    assert len(cam.log) == 2 and all(e["challenged"] for e in cam.log)
    assert_secrets_absent(str(info.value) + repr(info.value), cam)


def test_a_wrong_password_costs_no_more_than_two_exchanges_per_request(digest_camera):
    cam = digest_camera
    with pytest.raises(SoapClientError) as info:
        Lenslink(cam.host, cam.port, cam.user, "not-the-password")
    assert "not-the-password" not in str(info.value)
    assert_secrets_absent(str(info.value), cam)
    per_op = {}
    for e in exchanges(cam):
        per_op[e["op"]] = per_op.get(e["op"], 0) + 1
    assert per_op == {"GetServices": 2, "GetCapabilities": 2}


@pytest.mark.parametrize(
    "user, password",
    [
        ('ad"min', 'pa"ss'),
        ("ad\\min", "pa\\ss\\"),
        ('"\\', '\\"pw'),
        ("adm\u00efn", "p\u00e4ss"),
    ],
    ids=["quote", "backslash", "both", "utf-8"],
)
def test_user_names_and_passwords_with_quotes_and_backslashes(camera, user, password):
    camera.http_digest = True
    camera.user, camera.password = user, password
    dev = Lenslink(camera.host, camera.port, user, password)
    camera.log.clear()
    assert dev.get_hostname()["Name"] == "IPC-Front"
    header = camera.log[0]["authorization"].encode("latin-1").decode()
    escaped = user.replace("\\", "\\\\").replace('"', '\\"')
    assert header.startswith(f'Digest username="{escaped}", ')
    assert camera.log[0]["digest"]["username"] == user and password not in header


@pytest.mark.timeout(60, method="thread")  # the masking once looped for ever on a nonce like "*"
@pytest.mark.parametrize("nonce", ["*", "**", "0a"])
def test_a_fault_quoting_the_digest_answer_masks_it(digest_camera, nonce):
    cam = digest_camera
    cam.digest_nonce = nonce
    dev = Lenslink(cam.host, cam.port, cam.user, cam.password)
    cam.echo.add(("devicemgmt", "GetHostname"))
    cam.log.clear()
    with pytest.raises(SoapClientError) as info:
        dev.get_hostname()
    text = str(info.value)
    assert info.value.kind == "fault" and "bad token ***" in text
    assert cam.log[-1]["digest"]["nonce"] == nonce
    assert cam.log[-1]["digest"]["response"] not in text and cam.password not in text
    if "*" not in nonce:
        assert nonce not in text


def test_one_object_shared_by_threads_gives_every_answer_right(digest_camera):
    cam = digest_camera
    dev = Lenslink(cam.host, cam.port, cam.user, cam.password)
    cam.log.clear()
    start = threading.Barrier(8)
    results = []

    def rounds():
        start.wait()
        for _ in range(25):
            results.append((dev.get_profile_tokens(), dev.get_streaming_uri("Profile_1")))

    threads = [threading.Thread(target=rounds) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [(["Profile_1", "Profile_2"], f"rtsp://{cam.host}:554/media2/Profile_1")] * 200
    # The camera saw one count after the other, and refused none.
    assert not any(e.get("challenged") for e in cam.log)
    assert [int(e["digest"]["nc"], 16) for e in cam.log] == list(range(2, 2 + 400))
