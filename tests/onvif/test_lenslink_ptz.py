"""Lenslink: PTZ moves, home position and stop."""

import pytest

from peers.fake_camera import PAN_TILT_SPACE, ZOOM_SPACE

pytestmark = pytest.mark.netns

TT = "{http://www.onvif.org/ver10/schema}"
TPTZ = "{http://www.onvif.org/ver20/ptz/wsdl}"


def velocity(request):
    """(pan x, pan y, pan space, zoom x, zoom space) of a ContinuousMove request."""
    pan = request.find(f"{TPTZ}Velocity/{TT}PanTilt")
    zoom = request.find(f"{TPTZ}Velocity/{TT}Zoom")
    return (float(pan.get("x")), float(pan.get("y")), pan.get("space"), float(zoom.get("x")), zoom.get("space"))


def axes(request):
    """The axes of a ContinuousMove request's velocity, each with its attributes."""
    return {c.tag.split("}")[1]: dict(c.attrib) for c in request.find(f"{TPTZ}Velocity")}


def children(request):
    return [(c.tag.split("}")[1], c.text) for c in request]


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda d: d.move_pan("Profile_1", 0.5), (0.5, 0.0, 0.0)),
        (lambda d: d.move_tilt("Profile_1", -0.25), (0.0, -0.25, 0.0)),
        (lambda d: d.move_zoom("Profile_1", 1.0), (0.0, 0.0, 1.0)),
        (lambda d: d._move("Profile_1"), (0.0, 0.0, 0.0)),
        (lambda d: d._move("Profile_1", tilt_velocity=0.75, pan_velocity=-1), (-1.0, 0.75, 0.0)),
        (lambda d: d.move_pan(profile_token="Profile_1", velocity=5.0), (5.0, 0.0, 0.0)),
    ],
    ids=["pan", "tilt", "zoom", "defaults", "keywords", "out-of-range-unchanged"],
)
def test_move_request_bodies(device, camera, call, expected):
    assert call(device) is True
    assert camera.ops() == [
        ("media", "GetProfile"),
        ("ptz", "GetStatus"),
        ("ptz", "GetConfigurationOptions"),
        ("ptz", "ContinuousMove"),
    ]
    get_profile, status, options, move = (e["request"] for e in camera.log)
    assert children(options) == [("ConfigurationToken", "ptz_conf")]
    pan, tilt, zoom = expected
    assert velocity(move) == (pan, tilt, PAN_TILT_SPACE, zoom, ZOOM_SPACE)
    # Nothing of the camera's position or any time-out goes with the move.
    assert [c.tag.split("}")[1] for c in move] == ["ProfileToken", "Velocity"]


def test_ptz_configuration_token(device, camera):
    assert device.get_ptz_configuration_token("Profile_1") == "ptz_conf"
    assert device.get_ptz_configuration_token("Profile_2") is None  # no PTZConfiguration
    assert device.get_ptz_configuration_token("nope") is None  # GetProfile faults
    assert camera.ops() == [("media", "GetProfile")] * 3


def test_move_without_a_configuration_token_still_asks_and_stops_at_the_fault(device, camera):
    assert device.move_pan("Profile_2", 0.5) is False
    assert camera.ops() == [("media", "GetProfile"), ("ptz", "GetStatus"), ("ptz", "GetConfigurationOptions")]
    assert children(camera.log[-1]["request"]) == []  # the token none is left out


def test_incomplete_ptz_status_stops_the_move(device, camera):
    camera.answers[("ptz", "GetStatus")] = (
        "<tptz:GetStatusResponse><tptz:PTZStatus><tt:MoveStatus><tt:PanTilt>IDLE</tt:PanTilt></tt:MoveStatus>"
        "</tptz:PTZStatus></tptz:GetStatusResponse>"
    )
    with pytest.raises(AttributeError):
        device.move_tilt("Profile_1", 0.5)
    assert ("ptz", "ContinuousMove") not in camera.ops()


def space(element, uri):
    return f"<tt:{element}><tt:URI>{uri}</tt:URI></tt:{element}>"


def options(*spaces):
    return (
        "<tptz:GetConfigurationOptionsResponse><tptz:PTZConfigurationOptions><tt:Spaces>"
        + "".join(spaces)
        + "</tt:Spaces></tptz:PTZConfigurationOptions></tptz:GetConfigurationOptionsResponse>"
    )


def status(pan_tilt=True, zoom=True):
    return (
        "<tptz:GetStatusResponse><tptz:PTZStatus><tt:Position>"
        + ('<tt:PanTilt x="0.1" y="0.2" space="http://position/pt"/>' if pan_tilt else "")
        + ('<tt:Zoom x="0.3" space="http://position/z"/>' if zoom else "")
        + "</tt:Position></tptz:PTZStatus></tptz:GetStatusResponse>"
    )


PAN_TILT = space("ContinuousPanTiltVelocitySpace", PAN_TILT_SPACE)
ZOOM = space("ContinuousZoomVelocitySpace", ZOOM_SPACE)


@pytest.mark.parametrize(
    "offered, position, call, sent",
    [
        pytest.param(
            options(PAN_TILT),
            status(zoom=False),
            lambda d: d.move_pan("Profile_1", 0.5),
            {"PanTilt": {"x": "0.5", "y": "0", "space": PAN_TILT_SPACE}},
            id="pan-tilt-only-camera",
        ),
        pytest.param(
            options(PAN_TILT),
            status(),
            lambda d: d.move_tilt("Profile_1", -0.5),
            {"PanTilt": {"x": "0", "y": "-0.5", "space": PAN_TILT_SPACE}},
            id="zoom-in-position-not-offered",
        ),
        pytest.param(
            options(ZOOM, space("ContinuousZoomVelocitySpace", "http://second/zoom")),
            status(pan_tilt=False),
            lambda d: d.move_zoom("Profile_1", 0.25),
            {"Zoom": {"x": "0.25", "space": ZOOM_SPACE}},
            id="zoom-only-camera",
        ),
    ],
)
def test_a_move_leaves_out_the_axis_the_camera_does_not_offer(device, camera, offered, position, call, sent):
    camera.answers[("ptz", "GetConfigurationOptions")] = offered
    camera.answers[("ptz", "GetStatus")] = position
    assert call(device) is True
    assert camera.ops()[-1] == ("ptz", "ContinuousMove")
    assert axes(camera.log[-1]["request"]) == sent


@pytest.mark.parametrize(
    "offered, position, call",
    [
        pytest.param(options(PAN_TILT), status(zoom=False), lambda d: d.move_zoom("Profile_1", 0.1), id="zoom"),
        pytest.param(
            options(PAN_TILT),
            status(),
            lambda d: d._move("Profile_1", pan_velocity=0.5, zoom_velocity=-0.2),
            id="pan-and-zoom",
        ),
        pytest.param(options(ZOOM), status(pan_tilt=False), lambda d: d.move_tilt("Profile_1", -0.5), id="tilt"),
        pytest.param(options(), status(), lambda d: d._move("Profile_1"), id="no-continuous-move"),
    ],
)
def test_a_move_on_an_axis_the_camera_does_not_offer_is_not_sent(device, camera, offered, position, call):
    camera.answers[("ptz", "GetConfigurationOptions")] = offered
    camera.answers[("ptz", "GetStatus")] = position
    assert call(device) is False
    assert ("ptz", "ContinuousMove") not in camera.ops()


def test_stop_and_home(device, camera):
    assert device.stop_ptz("Profile_1") is True
    assert device.goto_home_position("Profile_1") is True
    stop, home = (e["request"] for e in camera.log)
    assert children(stop) == [("ProfileToken", "Profile_1"), ("PanTilt", "true"), ("Zoom", "true")]
    assert children(home) == [("ProfileToken", "Profile_1")]  # no speed


COMMANDS = {
    "move": (lambda d: d.move_zoom("Profile_1", 0.1), ("ptz", "ContinuousMove")),
    "move-status": (lambda d: d.move_pan("Profile_1", 0.1), ("ptz", "GetStatus")),
    "stop": (lambda d: d.stop_ptz("Profile_1"), ("ptz", "Stop")),
    "home": (lambda d: d.goto_home_position("Profile_1"), ("ptz", "GotoHomePosition")),
    "encoder": (
        lambda d: d.set_video_encoder_configuration({"token": "vec_main", "Name": "Main"}),
        ("media", "SetVideoEncoderConfiguration"),
    ),
}


def soap_fault(camera, key):
    camera.faults.add(key)


def http_refusal(camera, key):
    camera.raw[key] = (403, b"forbidden")


def unreadable_answer(camera, key):
    camera.raw[key] = (200, b"<not a SOAP answer")


def unreachable(camera, key):
    camera.stop()


@pytest.mark.parametrize("command", COMMANDS)
@pytest.mark.parametrize(
    "shape, result",
    [
        (lambda camera, key: None, True),
        (soap_fault, False),
        (http_refusal, False),
        (unreadable_answer, False),
        (unreachable, False),
    ],
    ids=["accepted", "fault", "http-refusal", "unreadable-answer", "unreachable"],
)
def test_a_command_tells_whether_the_camera_accepted_it(device, camera, command, shape, result):
    call, key = COMMANDS[command]
    shape(camera, key)
    assert call(device) is result


def test_a_camera_without_ptz_refuses_every_ptz_command(camera, lenslink):
    camera.ptz = False
    dev = lenslink(camera.host, camera.port, camera.user, camera.password)
    for command in ("move", "stop", "home"):
        assert COMMANDS[command][0](dev) is False, command
    assert ("ptz", "ContinuousMove") not in camera.ops()


def test_a_client_error_of_the_token_lookup_is_swallowed_by_the_move(camera):
    from onvif.lenslink import Lenslink, SoapClientError

    class Refusing(Lenslink):
        def get_ptz_configuration_token(self, profile_token):
            raise SoapClientError("refused")

    dev = Refusing(camera.host, camera.port, camera.user, camera.password)
    camera.log.clear()
    assert dev.move_pan("Profile_1", 0.5) is False
    assert camera.ops() == []  # the move ends before any PTZ request
