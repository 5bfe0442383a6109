import pytest

from peers.fake_camera import FakeCamera
from peers.netns import Netns


@pytest.fixture(scope="module", autouse=True)
def onvif_netns():
    """Every test here runs inside its own network namespace, multicast routed on its loopback
    (the test modules are marked `netns`, so they are skipped without root)."""
    with Netns("onvif") as ns:
        ns.multicast_on_loopback()
        with ns.entered():
            yield ns


@pytest.fixture
def camera():
    with FakeCamera() as cam:
        yield cam


@pytest.fixture
def lenslink():
    from onvif.lenslink import Lenslink

    return Lenslink


@pytest.fixture
def device(camera, lenslink):
    """A Lenslink on the fake camera, its set-up requests dropped from the log."""
    dev = lenslink(camera.host, camera.port, camera.user, camera.password)
    camera.log.clear()
    return dev
