"""The soak's short run (bench/soak.py with a fixed seed): both monitors in
processes of their own, against a real sshd, RTSP source and receivers in a
namespace, under every kind of fault the soak injects."""

import importlib.util
import os

import pytest

pytestmark = pytest.mark.netns

SOAK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "soak.py")


def load_soak():
    spec = importlib.util.spec_from_file_location("soak_driver", SOAK)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# About 2 minutes on an idle machine. The invariants count passes, not seconds: the time limit
# only stops a run that hangs, so a loaded machine (other tests at once) still runs every pass.
@pytest.mark.timeout(660)
def test_supervision_holds_under_faults():
    soak = load_soak()
    r = soak.Soak(seed=8, passes=300, minutes=9.0, pause=0.1, rate=0.35, log=lambda *a: None).run()
    soak.print_report(r)  # shown when the test fails
    assert r["passes"] == 300
    assert all(r["faults"][kind] > 0 for kind in soak.KINDS), r["faults"]
    assert r["rows lost"] == 0
    assert (r["late count"], r["unrecovered at the end"]) == (0, []), r["late"]
    assert r["recovery max"] <= 2
    assert r["zombies"] == 0
    assert (r["unrelated signals"], r["unrelated detail"]) == (0, [])
    assert r["over bound"] == []
    assert r["secret lines"] == 0
    assert (r["resurrected"], r["resurrected detail"]) == (0, [])
    assert (r["unrecorded"], r["unrecorded detail"]) == (0, [])
