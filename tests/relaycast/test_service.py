"""Relaycast's construction, the start of a relay and the operations on its
recorded process, against a compiled stand-in for `ffmpeg`."""

import os
import random
import signal
import subprocess

import pytest
from relaycast.relay_helpers import vector, wait_gone, wait_settled

from procinfo import cmdline
from support import import_without

# Adoption reads the whole machine's process table: the source's path is this
# run's own, so a relay of another run beside this one is never taken.
SRC = f"rtsp://192.0.2.10:554/stream{random.SystemRandom().randrange(1 << 30)}"
OUT = "rtsp://127.0.0.1:8554/relay/1"


def rows(db):
    return db.get_all_ffmpeg_streams()


# ---- construction ----


def test_first_construction_removes_stale_rows_once_and_later_ones_change_nothing(isolated):
    out = isolated("""
        from quorvi_vidara.db import DB
        DB().init_db()
        DB().add_ffmpeg_stream({"source_url": "a", "remote_stream_url": "b", "pid": "1", "camera_id": "None"})
        from quorvi_vidara.relaycast import Relaycast
        assert Relaycast._instance is None and Relaycast.DEBUG is False
        r = Relaycast()
        print("rows", DB().get_all_ffmpeg_streams())
        DB().add_ffmpeg_stream({"source_url": "a", "remote_stream_url": "c", "pid": "1", "camera_id": "None"})
        again = Relaycast(debug=True)
        print(again is r, Relaycast._instance is r, r.DEBUG, r.db is DB(), type(r.wayline).__name__)
        print("rows", len(DB().get_all_ffmpeg_streams()))
        try:
            Relaycast(True, 2)
        except TypeError:
            print("TypeError")
    """).stdout.splitlines()
    assert out == ["[*] Relaycast initialized", "rows []", "True True False True Wayline", "rows 1", "TypeError"]


@pytest.mark.parametrize(
    "module, name",
    [
        ("quorvi_vidara.db", "DB"),
        ("quorvi_vidara.db", "CameraTableIndex"),
        ("quorvi_vidara.db", "FFMPEGTableIndex"),
        ("quorvi_vidara.wayline", "Wayline"),
        ("quorvi_vidara.constants", "RTSP_SERVER_BASE_URL"),
    ],
)
def test_module_does_not_load_without_a_name_it_binds(module, name):
    out = import_without("quorvi_vidara.relaycast", module, name, first="quorvi_vidara.wayline")
    assert out == ["ImportError True"]


def test_module_loads_without_the_tunnel_host():
    # The relay takes only the relay server's base address from the host's settings.
    assert (
        import_without(
            "quorvi_vidara.relaycast", "quorvi_vidara.constants", "TUNNEL_HOST", first="quorvi_vidara.wayline"
        )
        == []
    )


# ---- start ----


@pytest.mark.parametrize("camera_id, stored", [(None, "None"), (7, 7), ("12", 12)])
def test_publish_starts_the_exact_vector_and_records_it(relay, db, stubs, capsys, camera_id, stored):
    args = (SRC, OUT) if camera_id is None else (SRC, OUT, camera_id)
    assert relay.rtsp_to_rtsp_publish(*args) is None
    [row] = rows(db)
    assert row[:2] == (SRC, OUT) and row[3] == stored
    assert isinstance(row[2], int) and cmdline(row[2]) == vector(SRC, OUT)
    wait_settled([row[2]])
    assert relay.check_stream_status(OUT) == "sleeping"
    assert capsys.readouterr().out == ""


def test_publish_by_name(relay, db, stubs):
    assert relay.rtsp_to_rtsp_publish(out=OUT, source=SRC, camera_id=3) is None
    assert rows(db)[0][3] == 3
    with pytest.raises(TypeError):
        relay.rtsp_to_rtsp_publish(SRC)
    with pytest.raises(TypeError):
        relay.rtsp_to_rtsp_publish(SRC, OUT, 1, 2)


def test_debug_line_masks_credentials_while_vector_and_row_keep_them(relay, db, stubs, capsys, monkeypatch):
    monkeypatch.setattr(relay, "DEBUG", True)
    src = "rtsp://admin:s3cr#t@192.0.2.10:554/Streaming/Channels/101"
    out = "rtsp://pub:hunter2@127.0.0.1:8554/relay/9"
    relay.rtsp_to_rtsp_publish(src, out)
    printed = capsys.readouterr().out
    assert (
        printed
        == "[*]Publishing: rtsp://***@192.0.2.10:554/Streaming/Channels/101 -> rtsp://***@127.0.0.1:8554/relay/9\n"
    )
    [row] = rows(db)
    assert row[:2] == (src, out) and cmdline(row[2]) == vector(src, out)


MASKS = [
    ("rtsp://admin:secret@10.0.0.5:554/stream", "rtsp://***@10.0.0.5:554/stream"),
    ("rtsp://admin@10.0.0.5/stream", "rtsp://***@10.0.0.5/stream"),
    ("rtsp://:pw@10.0.0.5/s", "rtsp://***@10.0.0.5/s"),
    ("rtsp://ad@min:p@ss@10.0.0.5/s", "rtsp://***@10.0.0.5/s"),
    ("rtsp://admin:pa/ss@10.0.0.5/s", "rtsp://***@10.0.0.5/s"),
    ("rtsp://admin:pa?ss@10.0.0.5/s", "rtsp://***@10.0.0.5/s"),
    ("rtsp://admin:pa#ss@10.0.0.5/s", "rtsp://***@10.0.0.5/s"),
    ("rtsp://adm%40in:p%3Ass@[fe80::1]:554/s", "rtsp://***@[fe80::1]:554/s"),
    ("rtsp://usér:pässwörd@host/ü", "rtsp://***@host/ü"),
    # digits before a "/" read as host:port, and an "@" in what reads as a query
    ("rtsp://admin:1234/5?6@cam/101", "rtsp://***@cam/101"),
    ("rtsp://10.0.0.5:554/101?owner=ops@site", "rtsp://***@site"),
    ("rtsp://cam/101#ops@site", "rtsp://***@site"),
    ("admin:secret@10.0.0.5:554/s", "***@10.0.0.5:554/s"),
    ("//admin:secret@10.0.0.5/s", "//***@10.0.0.5/s"),
    ("RTSP+x.1://admin:secret@h/s", "RTSP+x.1://***@h/s"),
    ("rtsp://10.0.0.5:554/stream", "rtsp://10.0.0.5:554/stream"),
    ("rtsp://10.0.0.5/a:b/c", "rtsp://10.0.0.5/a:b/c"),
    ("", ""),
    ("not an address", "not an address"),
]


@pytest.mark.parametrize("address, shown", MASKS)
def test_masked_lines(relay, db, stubs, capsys, monkeypatch, address, shown):
    monkeypatch.setattr(relay, "DEBUG", True)
    relay.rtsp_to_rtsp_publish(address, OUT)
    relay._monitor_running_streams([(SRC, address, None, "None")])
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == f"[*]Publishing: {shown} -> {OUT}"
    assert f"[*] Restarting killed / stopped stream. Output: {shown}" in lines
    if "@" in address:
        head = address.split("://", 1)[-1].lstrip("/")
        user_information = head[: head.rindex("@")]
        assert all(user_information not in line for line in lines)


def test_out_beginning_with_dash_is_refused_before_anything_runs(relay, db, stubs, capsys, monkeypatch):
    monkeypatch.setattr(relay, "DEBUG", True)
    with pytest.raises(ValueError):
        relay.rtsp_to_rtsp_publish(SRC, "-y")
    assert rows(db) == [] and stubs.pids() == [] and capsys.readouterr().out == ""
    # A source beginning with "-" follows "-i" and is taken as its value.
    relay.rtsp_to_rtsp_publish("-src", OUT)
    assert cmdline(rows(db)[0][2]) == vector("-src", OUT)


def test_an_address_that_is_no_text_fails_where_the_child_starts(isolated):
    # The load gate and the debug line come first, as for any address.
    out = isolated(
        f"""
        from quorvi_vidara.db import DB
        DB().init_db()
        from quorvi_vidara.relaycast import Relaycast
        r = Relaycast(True)
        set_load(100, 100)
        print(r.rtsp_to_rtsp_publish(None, {OUT!r}))
        set_load(10, 10)
        try:
            r.rtsp_to_rtsp_publish(None, {OUT!r})
        except TypeError:
            print("TypeError", DB().get_all_ffmpeg_streams())
    """,
        load=True,
    ).stdout.splitlines()
    assert out[1:] == [
        "CPU and memory usage is too high to start a new stream.",
        "0",
        f"[*]Publishing: None -> {OUT}",
        "TypeError []",
    ]


def test_ffmpeg_missing_from_path(relay, db, tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(FileNotFoundError) as e:
        relay.rtsp_to_rtsp_publish(SRC, OUT)
    assert e.value.filename == "ffmpeg"
    assert rows(db) == []


def test_store_without_tables_lets_the_error_pass(relay, db, stubs, tmp_path):
    import sqlite3

    db._DB__database_path = str(tmp_path / "bare.db")
    with pytest.raises(sqlite3.OperationalError):
        relay.rtsp_to_rtsp_publish(SRC, OUT)
    with pytest.raises(sqlite3.OperationalError):
        relay.check_stream_status(OUT)
    assert stubs.pids() == []


# ---- one ffmpeg per output ----


def test_second_publish_of_the_same_relay_adopts_the_running_process(relay, db, stubs):
    relay.rtsp_to_rtsp_publish(SRC, OUT, 1)
    first = rows(db)[0][2]
    assert relay.rtsp_to_rtsp_publish(SRC, OUT, 2) is None
    assert rows(db) == [(SRC, OUT, first, 2)] and stubs.pids() == [first]


def test_publish_to_a_recorded_output_from_another_source_replaces_the_process(relay, db, stubs):
    relay.rtsp_to_rtsp_publish(SRC, OUT)
    first = rows(db)[0][2]
    other = "rtsp://192.0.2.11/main"
    relay.rtsp_to_rtsp_publish(other, OUT)
    [row] = rows(db)
    assert row[0] == other and row[2] != first
    assert wait_gone(first) and stubs.pids() == [row[2]]


def test_adoption_ends_the_recorded_relay_of_another_source(relay, db, stubs):
    relay.rtsp_to_rtsp_publish(SRC, OUT)
    first = rows(db)[0][2]
    other = "rtsp://192.0.2.11/main"
    running = stubs.start(vector(other, OUT))
    try:
        assert relay.rtsp_to_rtsp_publish(other, OUT, 2) is None
        assert rows(db) == [(other, OUT, running.pid, 2)]
        assert wait_gone(first) and stubs.pids() == [running.pid]
    finally:
        running.kill()
        running.wait()


@pytest.mark.parametrize("pid", [None, "garbage", "0", "99999999999999999999999"])
def test_publish_over_a_row_whose_process_id_names_no_relay(relay, db, stubs, pid):
    db.add_ffmpeg_stream(
        {"source_url": "rtsp://192.0.2.11/main", "remote_stream_url": OUT, "pid": pid, "camera_id": "None"}
    )
    assert relay.rtsp_to_rtsp_publish(SRC, OUT, 1) is None
    [row] = rows(db)
    assert row[:2] == (SRC, OUT) and row[3] == 1 and cmdline(row[2]) == vector(SRC, OUT)


def test_adoption_across_a_fresh_interpreter(isolated, stubs):
    # The first interpreter starts a relay and ends; the next one's first
    # construction keeps the row of that running relay, and its publish
    # records that very process again.
    code = f"""
        from quorvi_vidara.db import DB
        DB().init_db()
        from quorvi_vidara.relaycast import Relaycast
        r = Relaycast()
        print(r.rtsp_to_rtsp_publish({SRC!r}, {OUT!r}, 5), DB().get_all_ffmpeg_streams()[0][2])
    """
    first = isolated(code).stdout.splitlines()[1].split()
    second = isolated(code).stdout.splitlines()[1].split()
    assert first[0] == second[0] == "None"
    assert first[1] == second[1]
    assert stubs.pids() == [int(first[1])]


def test_adoption_comes_before_the_load_gate(isolated):
    out = isolated(
        f"""
        from quorvi_vidara.db import DB
        DB().init_db()
        from quorvi_vidara.relaycast import Relaycast
        r = Relaycast()
        set_load(10, 10)
        r.rtsp_to_rtsp_publish({SRC!r}, {OUT!r})
        pid = DB().get_all_ffmpeg_streams()[0][2]
        set_load(100, 100)
        print(r.rtsp_to_rtsp_publish({SRC!r}, {OUT!r}, 4), DB().get_all_ffmpeg_streams() == [({SRC!r}, {OUT!r}, pid, 4)])
        set_load(100, 100)
        print(r.rtsp_to_rtsp_publish({SRC!r}, "rtsp://127.0.0.1/other"))
        r.stop_stream({OUT!r})
    """,
        load=True,
    ).stdout.splitlines()
    assert out[1:] == ["None True", "CPU and memory usage is too high to start a new stream.", "0"]


# ---- the load gate ----


@pytest.mark.parametrize("cpu, memory, started", [(90, 90, True), (100, 80, True), (91, 90, False), (100, 100, False)])
def test_load_gate(isolated, cpu, memory, started):
    out = isolated(
        f"""
        from quorvi_vidara.db import DB
        DB().init_db()
        from quorvi_vidara.relaycast import Relaycast
        r = Relaycast()
        for debug in (False, True):
            r.DEBUG = debug
            set_load({cpu}, {memory})
            print(repr(r.rtsp_to_rtsp_publish({SRC!r}, "rtsp://127.0.0.1/out%d" % debug)))
        print(len(DB().get_all_ffmpeg_streams()))
        for row in DB().get_all_ffmpeg_streams():
            r.stop_stream(row[1])
    """,
        load=True,
    ).stdout.splitlines()
    refusal = "CPU and memory usage is too high to start a new stream."
    if started:
        assert out[1:] == ["None", f"[*]Publishing: {SRC} -> rtsp://127.0.0.1/out1", "None", "2"]
    else:
        assert out[1:] == [refusal, "0", refusal, "0", "0"]


# ---- state, stop, restart ----


def test_state_and_stop_of_a_running_relay(relay, db, stubs, capsys):
    relay.rtsp_to_rtsp_publish(SRC, OUT)
    pid = rows(db)[0][2]
    os.kill(pid, signal.SIGSTOP)
    try:
        os.waitpid(pid, os.WUNTRACED)  # the stop has taken effect
        assert relay.check_stream_status(OUT) == "stopped"
    finally:
        os.kill(pid, signal.SIGCONT)
    assert relay.stop_stream(OUT) == 1
    assert rows(db) == [] and wait_gone(pid)
    # The killed child is reaped by id before the next start, so no zombie stays behind.
    relay.rtsp_to_rtsp_publish(SRC, OUT + "/next")
    assert not os.path.exists(f"/proc/{pid}")
    relay.stop_stream(OUT + "/next")
    assert relay.stop_stream(OUT) == 0 and relay.check_stream_status(OUT) is None
    assert capsys.readouterr().out == ""


def test_relay_whose_process_has_ended(relay, db, stubs, monkeypatch):
    monkeypatch.setenv("STUB_FFMPEG_EXIT", "1")
    relay.rtsp_to_rtsp_publish(SRC, OUT)
    pid = rows(db)[0][2]
    assert wait_gone(pid)
    assert relay.check_stream_status(OUT) is None
    assert not os.path.exists(f"/proc/{pid}")  # reaped
    assert relay.stop_stream(OUT) == 1 and rows(db) == []


def test_row_without_process_id(relay, db, stubs):
    db.add_ffmpeg_stream({"source_url": SRC, "remote_stream_url": OUT, "pid": None, "camera_id": "None"})
    assert relay.check_stream_status(OUT) is None
    assert relay.stop_stream(OUT) == 0
    assert rows(db) == [(SRC, OUT, None, "None")]


def test_a_reused_process_id_is_never_signalled(relay, db, stubs):
    # The row names a live process that is not this relay: another program,
    # and the stub itself with another vector.
    others = [subprocess.Popen(["sleep", "60"]), stubs.start(vector("rtsp://192.0.2.99/x", OUT))]
    try:
        for proc in others:
            db.add_ffmpeg_stream(
                {"source_url": SRC, "remote_stream_url": OUT, "pid": str(proc.pid), "camera_id": "None"}
            )
            assert relay.check_stream_status(OUT) is None
            assert relay._kill_stream(OUT) == 1
            assert relay.stop_stream(OUT) == 1 and rows(db) == []
            assert proc.poll() is None
    finally:
        for proc in others:
            proc.kill()
            proc.wait()


def test_process_ids_outside_the_valid_range_are_never_signalled(isolated):
    # In a process-id namespace of its own, so a kill of 0, -1 or a group would show.
    out = isolated(
        f"""
        import subprocess
        from quorvi_vidara.db import DB
        DB().init_db()
        from quorvi_vidara.relaycast import Relaycast
        r = Relaycast()
        bystander = subprocess.Popen(["sleep", "60"])
        for pid in ("0", "-1", "-%d" % bystander.pid, "2147483648", "99999999999999999999999"):
            DB().add_ffmpeg_stream({{"source_url": {SRC!r}, "remote_stream_url": {OUT!r}, "pid": pid, "camera_id": "None"}})
            print(pid, r.check_stream_status({OUT!r}), r._kill_stream({OUT!r}), r.stop_stream({OUT!r}))
        print("alive", bystander.poll() is None)
        bystander.kill()
    """,
        pids=True,
    ).stdout.splitlines()
    assert out[1:-1] == [
        f"{p} None 1 1" for p in ("0", "-1", out[3].split()[0], "2147483648", "99999999999999999999999")
    ]
    assert out[-1] == "alive True"


def test_restart_of_a_row_with_camera_none(relay, db, stubs):
    relay.rtsp_to_rtsp_publish(SRC, OUT)
    [row] = rows(db)
    assert relay.restart_process(row) is None
    [new] = rows(db)
    assert new[:2] == row[:2] and new[3] == "None" and new[2] != row[2]
    assert wait_gone(row[2]) and stubs.pids() == [new[2]]


def test_refused_restart_keeps_the_row(isolated):
    out = isolated(
        f"""
        from quorvi_vidara.db import DB
        DB().init_db()
        from quorvi_vidara.relaycast import Relaycast
        r = Relaycast()
        set_load(10, 10)
        r.rtsp_to_rtsp_publish({SRC!r}, {OUT!r}, 3)
        [row] = DB().get_all_ffmpeg_streams()
        set_load(95, 95)
        print(r.restart_process(row))
        print(DB().get_all_ffmpeg_streams() == [row], r.check_stream_status({OUT!r}))
        set_load(10, 10)
        r.restart_process(row)
        [new] = DB().get_all_ffmpeg_streams()
        from relaycast.relay_helpers import wait_settled
        wait_settled([new[2]])
        print(new[:2] == row[:2], new[3], new[2] != row[2], r.check_stream_status({OUT!r}))
        r.stop_stream({OUT!r})
    """,
        load=True,
    ).stdout.splitlines()
    assert out[1:] == [
        "CPU and memory usage is too high to start a new stream.",
        "None",
        "True None",
        "True 3 True sleeping",
    ]
