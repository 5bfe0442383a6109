"""The relay monitor: passes driven one by one through the host's time.sleep,
the internet emulated in a network namespace of the test's own."""

import os
import signal
import socket
import sqlite3
import time

import pytest
from relaycast.relay_helpers import exists, vector, wait_gone, wait_settled

from peers.netns import Netns
from procinfo import cmdline

A = ("rtsp://192.0.2.1/a", "rtsp://pub:pw@127.0.0.1:8554/a")
B = ("rtsp://admin:secret@192.0.2.2/b", "rtsp://127.0.0.1:8554/b")
C = ("rtsp://192.0.2.3/c", "rtsp://127.0.0.1:8554/c")


class Internet:
    """8.8.8.8 on the namespace's loopback: up while something listens on port 53 there."""

    def __init__(self, ns):
        self.ns = ns
        ns.add_local_address("8.8.8.8/32")
        self.listener = None

    def up(self):
        with self.ns.entered():
            s = socket.socket()
            s.bind(("8.8.8.8", 53))
            s.listen()
        self.listener = s

    def down(self):
        self.listener.close()
        self.listener = None


@pytest.fixture
def internet():
    ns = Netns("rc")
    net = Internet(ns)
    yield net
    if net.listener:
        net.down()
    ns.delete()


def drive(monkeypatch, pauses):
    """time.sleep runs the next of `pauses` after each pass; after the last the loop is interrupted."""
    steps = iter(pauses)
    slept = []
    real = time.sleep

    def sleep(seconds):
        slept.append(seconds)
        step = next(steps, None)
        if step is None:
            monkeypatch.setattr(time, "sleep", real)  # for the clean-up that follows
            raise KeyboardInterrupt
        step()

    monkeypatch.setattr(time, "sleep", sleep)
    return slept


def table(db):
    """Output address -> (process id, whether that process runs the row's vector)."""
    return {
        row[1]: (row[2], exists(row[2]) and cmdline(row[2]) == vector(row[0], row[1]))
        for row in db.get_all_ffmpeg_streams()
    }


@pytest.mark.netns
def test_state_table(relay, db, stubs, internet, monkeypatch, capsys):
    monkeypatch.setattr(relay, "DEBUG", True)
    internet.up()
    with internet.ns.entered():
        relay.rtsp_to_rtsp_publish(*A, 1)
        relay.rtsp_to_rtsp_publish(*B)
    wait_settled([pid for pid, _ in table(db).values()])
    start = table(db)
    seen = []

    def look():
        seen.append(table(db))

    def kill_a():
        look()
        os.kill(start[A[1]][0], signal.SIGKILL)
        wait_gone(start[A[1]][0])

    def lose():
        look()
        internet.down()

    def publish_c_while_down():
        for row in db.get_all_ffmpeg_streams():
            wait_gone(row[2])  # killed, which does not wait for the end
        look()
        relay.rtsp_to_rtsp_publish(*C, 3)
        seen.append(table(db))

    def restore():
        look()
        internet.up()

    def settle_and_look():
        wait_settled([pid for pid, _ in table(db).values()])  # before the next pass reads their states
        look()

    slept = drive(monkeypatch, [kill_a, lose, publish_c_while_down, restore, settle_and_look, look])
    capsys.readouterr()
    with internet.ns.entered():
        assert relay.monitor_streams() is None
    assert slept == [15] * 7
    up1, up2, down1, c_added, down2, restored, up3 = seen

    # up, up: both alive, left alone
    assert up1 == start and all(alive for _, alive in start.values())
    # up, up: A was killed, so it is restarted under a new process; B is left alone
    assert up2[A[1]][1] and up2[A[1]][0] != start[A[1]][0] and up2[B[1]] == start[B[1]]
    # up, down: every relay's process ends and every row stays
    assert set(down1) == {A[1], B[1]} and not any(alive for _, alive in down1.values())
    assert {k: pid for k, (pid, _) in down1.items()} == {k: pid for k, (pid, _) in up2.items()}
    # down, down: nothing queried, stopped or started
    assert down2 == c_added and c_added[C[1]][1]
    # down, up: every recorded relay starts again, the one recorded while down too
    assert set(restored) == {A[1], B[1], C[1]} and all(alive for _, alive in restored.values())
    assert all(restored[k][0] != c_added[k][0] for k in restored)
    # up, up: alive, left alone
    assert up3 == restored
    assert [row[3] for row in db.get_all_ffmpeg_streams()] == [1, "None", 3]
    for pid in set(stubs.pids()) - {pid for pid, _ in restored.values()}:
        assert wait_gone(pid)

    assert capsys.readouterr().out.splitlines() == [
        "[*] Monitoring streams...",
        "[*] Restarting killed / stopped stream. Output: rtsp://***@127.0.0.1:8554/a",
        f"[*]Publishing: {A[0]} -> rtsp://***@127.0.0.1:8554/a",
        "[*] Internet connection lost. Stopping all streams...",
        f"[*]Publishing: {C[0]} -> {C[1]}",
        "[*] Internet connection restored. Restarting all streams...",
        f"[*]Publishing: {A[0]} -> rtsp://***@127.0.0.1:8554/a",
        f"[*]Publishing: rtsp://***@192.0.2.2/b -> {B[1]}",
        f"[*]Publishing: {C[0]} -> {C[1]}",
    ]
    with open("/proc/self/cmdline", "rb") as f:
        assert f.read().startswith(b"vidara: Stream Monitor")


@pytest.mark.netns
def test_internet_down_at_the_first_pass(relay, db, stubs, internet, monkeypatch, capsys):
    # No listener, and 1.1.1.1 not there at all: the first pass is a loss.
    with internet.ns.entered():
        relay.rtsp_to_rtsp_publish(*A)
    pid = db.get_all_ffmpeg_streams()[0][2]
    drive(monkeypatch, [])
    with internet.ns.entered():
        relay.monitor_streams()
    assert wait_gone(pid) and table(db) == {A[1]: (pid, False)}
    assert capsys.readouterr().out == "[*] Monitoring streams...\n"


class FakeWayline:
    def __init__(self, answers):
        self.answers = list(answers)

    def check_internet_access(self):
        return self.answers.pop(0)


@pytest.mark.parametrize(
    "state, restarted",
    [
        ("running", False),
        ("sleeping", False),
        ("waking", False),
        ("idle", False),
        ("Running", True),
        ("zombie", True),
        ("stopped", True),
        ("disk-sleep", True),
        (None, True),
    ],
)
def test_alive_states(relay, monkeypatch, state, restarted):
    calls = []
    monkeypatch.setattr(relay, "check_stream_status", lambda out: calls.append(("check", out)) or state)
    monkeypatch.setattr(relay, "restart_process", lambda row: calls.append(("restart", row)))
    row = (A[0], A[1], 5, 1)
    assert relay._monitor_running_streams([row]) is None
    assert calls == [("check", A[1])] + ([("restart", row)] if restarted else [])


def test_handlers_with_an_empty_table(relay, monkeypatch, capsys):
    monkeypatch.setattr(relay, "DEBUG", True)
    for handler in (relay._handle_internet_loss, relay._handle_internet_restore, relay._monitor_running_streams):
        assert handler([]) is None
    assert capsys.readouterr().out.splitlines() == [
        "[*] Internet connection lost. Stopping all streams...",
        "[*] Internet connection restored. Restarting all streams...",
    ]


def test_a_store_error_ends_the_loop(relay, db, monkeypatch, tmp_path):
    monkeypatch.setattr(relay, "wayline", FakeWayline([True]))
    db._DB__database_path = str(tmp_path / "bare.db")
    slept = drive(monkeypatch, [])
    with pytest.raises(sqlite3.OperationalError):
        relay.monitor_streams()
    assert slept == []


def test_monitor_takes_no_arguments(relay):
    with pytest.raises(TypeError):
        relay.monitor_streams(1)


def test_refused_restart_is_retried_at_the_next_pass(isolated):
    out = isolated(
        f"""
        import os, signal, time
        from quorvi_vidara.db import DB
        DB().init_db()
        from quorvi_vidara.relaycast import Relaycast
        r = Relaycast()
        class Up:
            def check_internet_access(self):
                return True
        r.wayline = Up()
        set_load(10, 10)
        r.rtsp_to_rtsp_publish({A[0]!r}, {A[1]!r}, 2)
        [row] = DB().get_all_ffmpeg_streams()
        os.kill(row[2], signal.SIGKILL)
        set_load(95, 95)
        passes = []
        from relaycast.relay_helpers import wait_settled
        def sleep(seconds):
            passes.append(DB().get_all_ffmpeg_streams())
            if len(passes) == 1:
                set_load(10, 10)
            else:
                wait_settled([passes[1][0][2]])
                raise KeyboardInterrupt
        time.sleep = sleep
        r.monitor_streams()
        print(passes[0] == [row], passes[1][0][:2] == row[:2], passes[1][0][2] != row[2],
              r.check_stream_status({A[1]!r}))
        r.stop_stream({A[1]!r})
    """,
        load=True,
    ).stdout.splitlines()
    assert out[1:] == [
        "[*] Monitoring streams...",
        "CPU and memory usage is too high to start a new stream.",
        "True True True sleeping",
    ]


@pytest.mark.netns
def test_a_relay_the_monitor_killed_is_reaped_by_the_next_pass(relay, db, stubs, internet, monkeypatch):
    """A stopped relay is killed and replaced; SIGKILL does not wait, so the
    old process ends after the restart's own reaping. The next pass reaps it,
    though that pass starts nothing: no zombie waits for some later start."""
    internet.up()
    with internet.ns.entered():
        relay.rtsp_to_rtsp_publish(*A, 1)
    first = db.get_all_ffmpeg_streams()[0][2]
    seen = []

    def stop_it():
        os.kill(first, signal.SIGSTOP)
        deadline = time.monotonic() + 5
        while relay.check_stream_status(A[1]) != "stopped" and time.monotonic() < deadline:
            pass

    def look():
        wait_gone(first)  # ended: a zombie until reaped
        seen.append((table(db)[A[1]], os.path.exists(f"/proc/{first}")))

    drive(monkeypatch, [stop_it, look, look])
    with internet.ns.entered():
        relay.monitor_streams()
    (second, alive), _ = seen[0]
    assert second != first and alive
    assert seen[1] == ((second, True), False)
