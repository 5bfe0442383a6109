import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers"))

from fake_camera import FakeCamera  # noqa: E402
from netns import Netns  # noqa: E402


def multicast_on_loopback(ns):
    ns.ip("link", "set", "lo", "multicast", "on")
    ns.ip("route", "add", "224.0.0.0/4", "dev", "lo")


@pytest.fixture(scope="module", autouse=True)
def onvif_netns():
    """Every test here runs inside its own network namespace, multicast routed on its loopback."""
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    with Netns("onvif") as ns:
        multicast_on_loopback(ns)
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
