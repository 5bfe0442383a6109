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
    assert call(device) is None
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
    assert device.move_pan("Profile_2", 0.5) is None
    assert camera.ops() == [("media", "GetProfile"), ("ptz", "GetStatus"), ("ptz", "GetConfigurationOptions")]
    assert children(camera.log[-1]["request"]) == []  # the token none is left out


@pytest.mark.parametrize(
    "operation, answer, error, move",
    [
        (
            "GetConfigurationOptions",
            "<tptz:GetConfigurationOptionsResponse><tptz:PTZConfigurationOptions><tt:Spaces>"
            f"<tt:ContinuousPanTiltVelocitySpace><tt:URI>{PAN_TILT_SPACE}</tt:URI></tt:ContinuousPanTiltVelocitySpace>"
            "</tt:Spaces></tptz:PTZConfigurationOptions></tptz:GetConfigurationOptionsResponse>",
            IndexError,
            lambda d: d.move_pan("Profile_1", 0.5),
        ),
        (
            "GetStatus",
            "<tptz:GetStatusResponse><tptz:PTZStatus><tt:MoveStatus><tt:PanTilt>IDLE</tt:PanTilt></tt:MoveStatus>"
            "</tptz:PTZStatus></tptz:GetStatusResponse>",
            AttributeError,
            lambda d: d.move_tilt("Profile_1", 0.5),
        ),
    ],
    ids=["camera-without-zoom", "status-without-position"],
)
def test_incomplete_ptz_answers_stop_the_move(device, camera, operation, answer, error, move):
    camera.answers[("ptz", operation)] = answer
    with pytest.raises(error):
        move(device)
    assert ("ptz", "ContinuousMove") not in camera.ops()


@pytest.mark.parametrize("failing", ["GetStatus", "ContinuousMove"])
def test_refused_moves_give_none(device, camera, failing):
    camera.faults.add(("ptz", failing))
    assert device.move_zoom("Profile_1", 0.1) is None


def test_stop_and_home(device, camera):
    assert device.stop_ptz("Profile_1") is None
    assert device.goto_home_position("Profile_1") is None
    stop, home = (e["request"] for e in camera.log)
    assert children(stop) == [("ProfileToken", "Profile_1"), ("PanTilt", "true"), ("Zoom", "true")]
    assert children(home) == [("ProfileToken", "Profile_1")]  # no speed
    camera.ptz = False
    assert device.stop_ptz("Profile_1") is None
    assert device.goto_home_position("Profile_1") is None


def test_a_client_error_of_the_token_lookup_is_swallowed_by_the_move(camera):
    from onvif.lenslink import Lenslink, SoapClientError

    class Refusing(Lenslink):
        def get_ptz_configuration_token(self, profile_token):
            raise SoapClientError("refused")

    dev = Refusing(camera.host, camera.port, camera.user, camera.password)
    camera.log.clear()
    assert dev.move_pan("Profile_1", 0.5) is None
    assert camera.ops() == []  # the move ends before any PTZ request
