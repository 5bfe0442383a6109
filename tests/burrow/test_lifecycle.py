"""Burrow's construction and the tunnel lifecycle, on the compiled ssh stand-in."""

import os
import signal
import subprocess

import pytest
from burrow.tunnels import stub_processes, tunnel_argv

from procinfo import cmdline, state, wait
from support import import_without


def row(b, port):
    return b.db.get_tunnel(f"127.0.0.1:{port}")


def ended(pid):
    """Gone, or a zombie that nobody but this process could reap."""
    return state(pid) in (None, "Z")


# ---- construction --------------------------------------------------------


def test_module_binds_its_names():
    from quorvi_vidara import burrow, db, wayline

    assert burrow.TUNNEL_HOST == "127.0.0.1"
    assert burrow.DB is db.DB and burrow.Wayline is wayline.Wayline
    assert burrow.TunnelTableIndex is db.TunnelTableIndex
    assert burrow.RemotePortMappingTableIndex is db.RemotePortMappingTableIndex
    assert burrow.Burrow._Burrow__ssh_path == tunnel_argv("a", 1, 2, "u")[:8]
    assert burrow.Burrow.DEBUG is False
    assert burrow.Burrow.PORT_ATTEMPT_LIMIT == 100


@pytest.mark.parametrize(
    "module, name",
    [
        ("quorvi_vidara.constants", "TUNNEL_HOST"),
        ("quorvi_vidara.db", "DB"),
        ("quorvi_vidara.db", "TunnelTableIndex"),
        ("quorvi_vidara.db", "RemotePortMappingTableIndex"),
        ("quorvi_vidara.wayline", "Wayline"),
    ],
)
def test_module_does_not_load_without_a_name_it_binds(home, module, name):
    out = import_without("quorvi_vidara.burrow", module, name, first="quorvi_vidara.wayline", home=home)
    assert out == ["ImportError True"]


def test_first_construction_removes_stale_rows_and_later_ones_change_nothing(fresh, home):
    out = fresh(
        """
        import os
        from quorvi_vidara.db import DB
        from quorvi_vidara.burrow import Burrow
        DB().init_db()
        DB().add_tunnel({"tunnel_key": "127.0.0.1:30000", "pid": str(os.getpid())})
        b = Burrow()
        print("rows", DB().get_all_tunnels())
        DB().add_tunnel({"tunnel_key": "127.0.0.1:30001", "pid": "1"})
        again = Burrow(True)
        print("same", again is b, b.DEBUG, len(DB().get_all_tunnels()))
        print("attrs", type(b.wayline).__name__, b.db is DB(), b._initialized)
        for bad in ("Burrow(1, 2)", "Burrow(verbose=True)"):
            try:
                eval(bad)
            except TypeError:
                print("TypeError", bad)
    """,
        home=home,
    ).stdout
    assert out.splitlines() == [
        "[*] Burrow initialized",
        "rows []",
        "same True False 1",
        "attrs Wayline True True",
        "TypeError Burrow(1, 2)",
        "TypeError Burrow(verbose=True)",
    ]


# ---- create_reverse_tunnel -----------------------------------------------


@pytest.mark.parametrize("camera_id, stored", [(None, "None"), (7, 7)])
def test_create_starts_ssh_and_records_the_tunnel(burrow, capsys, camera_id, stored):
    args = ("192.168.1.20", 554, 30000, "tunnel")
    assert burrow.create_reverse_tunnel(*args, camera_id=camera_id) == 1
    key, pid, local_ip, local_port, remote_port, user, camera = row(burrow, 30000)
    assert (key, local_ip, local_port, remote_port, user, camera) == (
        "127.0.0.1:30000",
        "192.168.1.20",
        554,
        30000,
        "tunnel",
        stored,
    )
    assert cmdline(pid) == tunnel_argv(*args)
    assert type(burrow)._Burrow__ssh_path == tunnel_argv(*args)[:8]  # the prefix is not extended
    assert os.getsid(pid) == pid  # leads a session of its own
    assert capsys.readouterr().out == "[*] Creating tunnel: 192.168.1.20:554 -> 127.0.0.1:30000\n"


def test_a_running_tunnel_is_adopted(burrow, capsys):
    assert burrow.create_reverse_tunnel("192.168.1.20", 554, 30000, "tunnel") == 1
    pid = row(burrow, 30000)[1]
    capsys.readouterr()
    assert burrow.create_reverse_tunnel("192.168.1.20", 554, 30000, "tunnel", 3) == 0
    assert row(burrow, 30000)[1] == pid and row(burrow, 30000)[6] == 3
    assert capsys.readouterr().out.splitlines()[-1] == f"[*] Tunnel already exists with PID: {pid}"
    burrow.DEBUG = False
    assert burrow.create_reverse_tunnel("192.168.1.20", 554, 30000, "tunnel") == 0
    assert capsys.readouterr().out == ""


def test_an_adopted_process_with_further_elements_is_the_tunnels_own(burrow, stub_ssh, capsys):
    """Adopted by the elements of the command in any order with extras, it is
    then reported alive, left alone by the monitor and ended by stop_tunnel."""
    argv = tunnel_argv("192.168.1.20", 554, 30001, "tunnel")
    shuffled = ["ssh", "-v", *reversed(argv[1:]), "-C"]
    other = subprocess.Popen(shuffled, executable=stub_ssh)
    try:
        assert wait(lambda: cmdline(other.pid) == shuffled)
        assert burrow.create_reverse_tunnel("192.168.1.20", 554, 30001, "tunnel") == 0
        recorded = row(burrow, 30001)
        assert recorded[1] == other.pid
        assert burrow.check_tunnel_status(30001) == "sleeping"
        capsys.readouterr()
        burrow._monitor_running_tunnels(burrow.db.get_all_tunnels())
        assert capsys.readouterr().out == ""
        assert row(burrow, 30001) == recorded
        assert burrow.stop_tunnel(30001) == 1
        assert row(burrow, 30001) is None
        assert other.wait(timeout=10) == -signal.SIGTERM
    finally:
        other.kill()
        other.wait()


def test_a_process_lacking_one_element_is_not_the_tunnels_own(burrow, stub_ssh, capsys):
    argv = tunnel_argv("192.168.1.20", 554, 30001, "tunnel")
    short = [*argv[:-1], "-v"]  # no destination
    other = subprocess.Popen(short, executable=stub_ssh)
    try:
        assert wait(lambda: cmdline(other.pid) == short)
        burrow.db.add_tunnel(
            {
                "tunnel_key": "127.0.0.1:30001",
                "pid": str(other.pid),
                "local_ip": "192.168.1.20",
                "local_port": "554",
                "remote_port": "30001",
                "ssh_user": "tunnel",
                "camera_id": "None",
            }
        )
        assert burrow.check_tunnel_status(30001) is None
        assert burrow.stop_tunnel(30001) == 0
        assert capsys.readouterr().out == "[-] Tunnel is already stopped.\n"
        assert other.poll() is None
    finally:
        other.kill()
        other.wait()


def test_an_element_that_only_contains_the_new_one_is_not_adopted(burrow):
    assert burrow.create_reverse_tunnel("192.168.1.20", 554, 30000, "tunnel") == 1
    first = row(burrow, 30000)[1]
    assert burrow.create_reverse_tunnel("192.168.1.20", 55, 30000, "tunnel") == 1
    second = row(burrow, 30000)[1]
    assert second != first and cmdline(second)[9] == "30000:192.168.1.20:55"


def test_user_beginning_with_dash_is_refused_before_anything(burrow, capsys, stub_ssh):
    before = stub_processes(stub_ssh)
    with pytest.raises(ValueError):
        burrow.create_reverse_tunnel("192.168.1.20", 554, 30000, "-oProxyCommand=touch /tmp/x")
    assert capsys.readouterr().out == ""
    assert burrow.db.get_all_tunnels() == []
    assert stub_processes(stub_ssh) == before


def test_missing_ssh_is_an_os_error_and_nothing_is_recorded(burrow, tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(FileNotFoundError):
        burrow.create_reverse_tunnel("192.168.1.20", 554, 30000, "tunnel")
    assert burrow.db.get_all_tunnels() == []


# ---- check_tunnel_status, stop_tunnel, restart_tunnel ---------------------


def test_status_of_live_stopped_and_ended_tunnels_reaps_its_children(burrow):
    burrow.create_reverse_tunnel("192.168.1.20", 554, 30000, "tunnel")
    pid = row(burrow, 30000)[1]
    assert wait(lambda: burrow.check_tunnel_status(30000) == "sleeping")
    os.kill(pid, signal.SIGSTOP)
    assert wait(lambda: burrow.check_tunnel_status(30000) == "stopped")
    os.kill(pid, signal.SIGKILL)
    assert wait(lambda: state(pid) == "Z")
    assert burrow.check_tunnel_status(30000) is None
    assert state(pid) is None  # reaped, no zombie left
    assert burrow.check_tunnel_status(30999) is None


def test_stop_tunnel(burrow, capsys):
    assert burrow.stop_tunnel(30000) == 0
    assert capsys.readouterr().out == ""
    burrow.create_reverse_tunnel("192.168.1.20", 554, 30000, "tunnel")
    pid = row(burrow, 30000)[1]
    assert burrow.stop_tunnel(30000) == 1
    assert row(burrow, 30000) is None
    assert wait(lambda: ended(pid))
    burrow.create_reverse_tunnel("192.168.1.20", 554, 30000, "tunnel")
    pid = row(burrow, 30000)[1]
    os.kill(pid, signal.SIGKILL)
    assert wait(lambda: ended(pid))
    capsys.readouterr()
    # The host's stop is final also for a tunnel whose ssh has gone: the row goes too.
    assert burrow.stop_tunnel(30000) == 0
    assert capsys.readouterr().out == "[-] Tunnel is already stopped.\n"
    assert row(burrow, 30000) is None


def test_row_without_process_id(burrow, capsys):
    burrow.db.add_tunnel({"tunnel_key": "127.0.0.1:30000", "pid": None})
    assert burrow.check_tunnel_status(30000) is None
    assert burrow.stop_tunnel(30000) == 0
    assert capsys.readouterr().out == ""
    assert row(burrow, 30000) is not None


def test_a_reused_process_id_is_never_signalled(burrow, capsys):
    stranger = subprocess.Popen(["sleep", "60"])
    record = {
        "tunnel_key": "127.0.0.1:30000",
        "pid": str(stranger.pid),
        "local_ip": "192.168.1.20",
        "local_port": "554",
        "remote_port": "30000",
        "ssh_user": "tunnel",
        "camera_id": "None",
    }
    try:
        burrow.db.add_tunnel(record)
        assert burrow.check_tunnel_status(30000) is None
        assert burrow.stop_tunnel(30000) == 0
        assert capsys.readouterr().out == "[-] Tunnel is already stopped.\n"
        assert row(burrow, 30000) is None
        burrow.db.add_tunnel(record)
        burrow._handle_internet_loss(burrow.db.get_all_tunnels())
        burrow.restart_tunnel(row(burrow, 30000))
        assert stranger.poll() is None and state(stranger.pid) == "S"
        assert row(burrow, 30000)[1] != stranger.pid  # a new ssh took the row
    finally:
        stranger.kill()
        stranger.wait()


@pytest.mark.netns
def test_ids_outside_the_range_are_never_signalled(fresh, home):
    # In a pid namespace of its own, so a wrong kill of 0 or -1 reaches nothing outside.
    out = fresh(
        """
        import signal
        from quorvi_vidara.db import DB
        from quorvi_vidara.burrow import Burrow
        import subprocess
        got = []
        signal.signal(signal.SIGTERM, lambda *a: got.append("TERM"))
        sleeper = subprocess.Popen(["sleep", "60"])
        DB().init_db()
        b = Burrow()
        for pid in ("0", "-1", "-2", "2147483648", "99999999999999999999"):
            DB().add_tunnel({"tunnel_key": "127.0.0.1:30000", "pid": pid, "local_ip": "192.168.1.20",
                             "local_port": "554", "remote_port": "30000", "ssh_user": "tunnel",
                             "camera_id": "None"})
            print(pid, b.check_tunnel_status(30000), b.stop_tunnel(30000), b._terminate_tunnel(30000))
        print("signals", got, sleeper.poll())
    """,
        home=home,
        launcher=("unshare", "--pid", "--fork", "--mount-proc"),
    ).stdout.splitlines()
    assert out[0] == "[*] Burrow initialized"
    for line in out[1:-1]:
        assert line == "[-] Tunnel is already stopped." or line.endswith(" None 0 0")
    assert out[-1] == "signals [] None"


def test_restart_of_an_ended_tunnel_updates_its_row_in_place(burrow, capsys):
    burrow.create_reverse_tunnel("192.168.1.20", 554, 30000, "tunnel")
    old = row(burrow, 30000)
    os.kill(old[1], signal.SIGKILL)
    assert wait(lambda: ended(old[1]))
    capsys.readouterr()
    assert burrow.restart_tunnel(old) is None
    assert capsys.readouterr().out.splitlines()[0] == "[-] Tunnel is already stopped."
    new = burrow.db.get_all_tunnels()
    assert len(new) == 1 and new[0][1] != old[1] and new[0][6] == "None"
    assert new[0][:1] + new[0][2:] == old[:1] + old[2:]
    assert state(new[0][1]) == "S"


@pytest.mark.parametrize("stop_first", [False, True], ids=["live", "stopped"])
def test_restart_of_a_live_tunnel_ends_it_and_keeps_the_row(burrow, stop_first):
    burrow.create_reverse_tunnel("192.168.1.20", 554, 30000, "tunnel")
    old = row(burrow, 30000)
    if stop_first:
        # A stopped ssh holds a SIGTERM pending for good unless it is woken.
        os.kill(old[1], signal.SIGSTOP)
        assert wait(lambda: state(old[1]) == "T")
    burrow.restart_tunnel(old)
    assert row(burrow, 30000) is not None
    assert wait(lambda: ended(old[1]))
    burrow._monitor_running_tunnels(burrow.db.get_all_tunnels())
    pid = row(burrow, 30000)[1]
    assert pid != old[1] and wait(lambda: burrow.check_tunnel_status(30000) == "sleeping")
    assert state(old[1]) is None


@pytest.mark.parametrize("stop_first", [False, True], ids=["live", "stopped"])
def test_restart_never_adopts_the_ssh_it_asked_to_end(burrow, monkeypatch, capsys, stop_first):
    """The ssh asked to end still shows the tunnel's command line for a moment
    (here 0.3 s): the restart starts a new one at once instead of recording the
    one that is ending, so the tunnel is back after this pass, not the next."""
    monkeypatch.setenv("QUORVI_SSH_STUB_LINGER", "1")
    burrow.create_reverse_tunnel("192.168.1.20", 554, 30000, "tunnel")
    old = row(burrow, 30000)
    if stop_first:
        os.kill(old[1], signal.SIGSTOP)
        assert wait(lambda: state(old[1]) == "T")
    capsys.readouterr()
    burrow.restart_tunnel(old)
    new = row(burrow, 30000)[1]
    assert new != old[1] and state(old[1]) in ("S", "R")  # still ending
    assert "Tunnel already exists" not in capsys.readouterr().out
    assert wait(lambda: ended(old[1]))
    assert burrow.check_tunnel_status(30000) == "sleeping" and row(burrow, 30000)[1] == new
    # Once gone, the id is forgotten: a tunnel running under it later is adopted again.
    assert burrow.stop_tunnel(30000) == 1 and wait(lambda: ended(new))


@pytest.mark.parametrize(
    "bad, error",
    [
        (("127.0.0.1:30000", 1, "192.168.1.20", 554, "x", "tunnel", "None"), ValueError),
        (("127.0.0.1:30000", 1, "192.168.1.20", None, 30000, "tunnel", "None"), TypeError),
        (("127.0.0.1:30000", 1, "192.168.1.20"), IndexError),
    ],
)
def test_restart_of_an_odd_row_raises(burrow, bad, error):
    with pytest.raises(error):
        burrow.restart_tunnel(bad)
    assert burrow.db.get_all_tunnels() == []


def test_a_row_too_short_to_name_its_command_is_no_process(burrow, capsys):
    burrow.create_reverse_tunnel("192.168.1.20", 554, 30000, "tunnel")
    pid = row(burrow, 30000)[1]
    real = burrow.db
    burrow.db = type(
        "Short",
        (),
        {"get_tunnel": lambda self, key: (key, pid), "_delete_tunnel_if_pid": lambda self, key, pid: True},
    )()
    try:
        capsys.readouterr()
        assert burrow.check_tunnel_status(30000) is None
        assert burrow.stop_tunnel(30000) == 0
        assert capsys.readouterr().out == "[-] Tunnel is already stopped.\n"
    finally:
        burrow.db = real
    assert state(pid) == "S"  # not signalled
