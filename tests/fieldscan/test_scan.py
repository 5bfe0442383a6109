"""discover and scan against fake cameras announced by WS-Discovery responders
in the test's own namespace, checked in the store's file with sqlite3."""

import signal
import textwrap
import threading
import time

import pytest

import quorvi_vidara.fieldscan as fieldscan

pytestmark = pytest.mark.netns


def default_rows(cam, user, password, port=None):
    """The two rows that the fake camera's canned answers give."""
    port = cam.port if port is None else port
    common = ("", 0, "Acme Vision", "AV-2000", "V5.5.3 build 211203", "AV2000-0042", "1.0")
    return [
        (
            cam.host,
            port,
            user,
            password,
            f"rtsp://{cam.host}:554/media2/Profile_1",
            "Profile_1",
            *common,
            "1920x1080",
            25,
            4096,
            "H264",
            "IPC-Front",
        ),
        (
            cam.host,
            port,
            user,
            password,
            f"rtsp://{cam.host}:554/media2/Profile_2",
            "Profile_2",
            *common,
            "640x360",
            15,
            512,
            "H264",
            "IPC-Front",
        ),
    ]


def test_scan_stores_every_profile_of_every_camera_and_a_second_scan_changes_nothing(
    scanner, rows, lines, cameras, announce, xaddr, spy_client, footprint
):
    a = cameras("127.0.0.2", user="admin", password="first-pw")
    b = cameras("127.0.0.3", user="admin", password="first-pw")
    c = cameras("127.0.0.4", port=80, user="admin", password="first-pw")  # announced without a port
    announce(xaddr(a), xaddr(b), xaddr(c, port=False))
    before = footprint()

    assert scanner.scan("admin", "first-pw") is None
    stored = rows()
    assert stored == (
        default_rows(a, "admin", "first-pw")
        + default_rows(b, "admin", "first-pw")
        + default_rows(c, "admin", "first-pw", port=80)
    )
    assert sorted(lines()) == sorted(
        f"[*] Scanning device: {cam.host}:{port}" for cam, port in ((a, a.port), (b, b.port), (c, 80))
    )

    # The cameras now take other credentials; the stored rows stay as they were.
    for cam in (a, b, c):
        cam.user, cam.password = "operator", "second-pw"
    scanner.scan("operator", "second-pw")
    assert rows() == stored
    assert len(lines()) == 3  # the scanning lines alone
    assert all(cam.log for cam in (a, b, c))

    assert spy_client.record["disposed"] == 2
    assert before.settled() == (set(), set())


def test_discover_lists_ipv4_transport_addresses_with_duplicates(scanner, lines, announce, spy_client, footprint):
    announce("http://[fe80::1]/onvif http://10.0.0.2:8080/onvif http://10.0.0.2:8080/onvif")
    announce("http://camera.local/onvif")
    announce("http://10.0.0.9/onvif")
    before = footprint()
    found = scanner.discover()
    assert sorted(found, key=lambda d: (d["ip_address"], d["port"])) == [
        {"ip_address": "10.0.0.2", "port": 8080},
        {"ip_address": "10.0.0.2", "port": 8080},
        {"ip_address": "10.0.0.9", "port": 80},
    ]
    assert all(list(d) == ["ip_address", "port"] and type(d) is dict for d in found)
    assert lines() == []
    assert spy_client.record["disposed"] == 1
    assert before.settled() == (set(), set())


def test_discover_with_nothing_answering(scanner, lines, spy_client, footprint):
    before = footprint()
    first, second = scanner.discover(), scanner.discover()
    assert first == [] and second == [] and first is not second
    assert lines() == []
    # The engine ran a thread and a socket during the search and left neither.
    extra_threads, extra_sockets = spy_client.record["extra_in_search"]
    assert len(extra_threads) == 1 and len(extra_sockets) == 1
    assert spy_client.record["disposed"] == 2
    assert before.left() == (set(), set())


def test_a_device_announced_twice_is_scanned_twice_and_stored_once(scanner, rows, lines, cameras, announce, xaddr):
    cam = cameras("127.0.0.5")
    announce(f"{xaddr(cam)} {xaddr(cam)}")
    scanner.scan(cam.user, cam.password)
    assert lines() == [f"[*] Scanning device: 127.0.0.5:{cam.port}"] * 2
    assert rows() == default_rows(cam, cam.user, cam.password)


def test_scan_goes_on_after_devices_that_fail(scanner, rows, lines, cameras, announce, xaddr):
    refusing = cameras("127.0.0.6", password="other-secret")
    hanging = cameras("127.0.0.7")
    hanging.hang.add(("devicemgmt", "GetDeviceInformation"))
    good = cameras("127.0.0.8")
    announce(xaddr(refusing), xaddr(hanging), xaddr(good), "http://127.0.0.9:1/onvif/device_service")
    scanner.scan("admin", "secret")
    assert rows() == default_rows(good, "admin", "secret")
    out = lines()
    # Each device's lines: its scanning line, then the error's text for the three that fail.
    blocks = {}
    for line in out:
        if line.startswith("[*] Scanning device: "):
            current = blocks.setdefault(line[len("[*] Scanning device: ") :], [])
        else:
            current.append(line)
    assert {device: len(errors) for device, errors in blocks.items()} == {
        f"{refusing.host}:{refusing.port}": 1,
        f"{hanging.host}:{hanging.port}": 1,
        f"{good.host}:{good.port}": 0,
        "127.0.0.9:1": 1,
    }
    assert "secret" not in "\n".join(out)


def test_scan_calls_scan_device_through_the_object_with_four_positional_arguments(scanner, lines, announce):
    calls = []

    class Recording(fieldscan.Fieldscan):
        def scan_device(self, *args, **kwargs):
            calls.append((args, kwargs))
            return "ignored"

    announce("http://10.0.0.2:8080/onvif http://10.0.0.2:8080/onvif")
    recording = Recording()  # the tunnel service is initialised already (scanner), so nothing is printed
    assert recording.scan("admin", None) is None
    assert calls == [(("10.0.0.2", 8080, "admin", None), {})] * 2
    assert lines() == []


@pytest.mark.parametrize("operation", ["discover", "scan"])
def test_ctrl_c_during_the_search_ends_it_and_the_client_is_disposed(
    scanner, rows, lines, spy_client, footprint, operation
):
    import signal
    import time

    old = signal.signal(signal.SIGALRM, signal.default_int_handler)
    before = footprint()
    start = time.monotonic()
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    try:
        with pytest.raises(KeyboardInterrupt):
            getattr(scanner, operation)(*(("admin", "secret") if operation == "scan" else ()))
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    # The search lasts about 3 s; the interrupt ended it, not the search's own end.
    assert time.monotonic() - start < 2
    assert spy_client.record["disposed"] == 1
    assert before.settled() == (set(), set())
    assert rows() == [] and lines() == []


def search_error_client(base, error):
    class Failing(base):
        def search(self):
            super().search()
            raise error

    return Failing


def test_an_unreadable_transport_address_of_a_neighbour_costs_only_itself(
    scanner, rows, lines, cameras, announce, xaddr, spy_client, footprint
):
    cam = cameras("127.0.0.13")
    announce(xaddr(cam))
    announce("http://[fe80::1/onvif")
    before = footprint()
    assert scanner.discover() == [{"ip_address": cam.host, "port": cam.port}]
    scanner.scan(cam.user, cam.password)
    assert rows() == default_rows(cam, cam.user, cam.password)
    assert lines() == [f"[*] Scanning device: {cam.host}:{cam.port}"]
    assert spy_client.record["disposed"] == 2
    assert before.settled() == (set(), set())


@pytest.mark.parametrize(
    "error", [KeyboardInterrupt, SystemExit, RuntimeError("engine failed")], ids=["interrupt", "exit", "ordinary"]
)
@pytest.mark.parametrize("operation", ["discover", "scan"])
def test_an_error_of_search_passes_and_the_client_is_disposed(
    scanner, spy_client, footprint, monkeypatch, operation, error
):
    monkeypatch.setattr(fieldscan, "WsDiscoveryClient", search_error_client(spy_client, error))
    before = footprint()
    with pytest.raises(type(error) if isinstance(error, BaseException) else error):
        getattr(scanner, operation)(*(("admin", "secret") if operation == "scan" else ()))
    assert spy_client.record["disposed"] == 1
    assert before.settled() == (set(), set())


def test_a_failing_dispose_after_a_failed_search_keeps_the_search_error_as_context(scanner, monkeypatch):
    class Both(fieldscan.WsDiscoveryClient):
        def search(self):
            raise ValueError("search failed")

        def dispose(self):
            super().dispose()
            raise RuntimeError("dispose failed")

    monkeypatch.setattr(fieldscan, "WsDiscoveryClient", Both)
    with pytest.raises(RuntimeError, match="dispose failed") as caught:
        scanner.scan("admin", "secret")
    assert isinstance(caught.value.__context__, ValueError)


def scan_interrupted(scanner, monkeypatch, delay):
    """scan() while SIGALRM, `delay` seconds after each device's client opens,
    raises KeyboardInterrupt as Ctrl-C would; the interrupt must pass out."""
    real = fieldscan.Lenslink

    def open_and_alarm(*args):
        signal.setitimer(signal.ITIMER_REAL, delay)
        return real(*args)

    old = signal.signal(signal.SIGALRM, signal.default_int_handler)
    monkeypatch.setattr(fieldscan, "Lenslink", open_and_alarm)
    try:
        with pytest.raises(KeyboardInterrupt):
            scanner.scan("admin", "secret")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


def test_an_interrupt_during_a_device_scan_passes_out_of_scan_and_the_client_is_disposed(
    scanner, rows, lines, cameras, announce, xaddr, spy_client, footprint, monkeypatch
):
    hanging = cameras("127.0.0.10")
    hanging.hang.add(("devicemgmt", "GetHostname"))
    announce(xaddr(hanging))
    before = footprint()
    # The interrupt arrives while the exchange waits.
    scan_interrupted(scanner, monkeypatch, 0.3)
    assert lines() == [f"[*] Scanning device: 127.0.0.10:{hanging.port}"]
    assert rows() == []
    assert spy_client.record["disposed"] == 1
    hanging.stop()  # ends the camera's thread that still holds the unanswered request
    assert before.settled() == (set(), set())


# ---- devices side by side ----


def blocks_of(out):
    """The printed lines per device, in the order printed: each block begins with its scanning line."""
    blocks = []
    for line in out:
        if line.startswith("[*] Scanning device: "):
            blocks.append([line])
        else:
            assert blocks, f"{line!r} before any scanning line"
            blocks[-1].append(line)
    return blocks


def test_a_neighbour_announcing_dead_addresses_holds_no_camera_back(
    scanner, rows, lines, cameras, announce, xaddr, dead, spy_client, footprint
):
    cam = cameras("127.0.0.11")
    silent = dead(6)
    # One service of six addresses that never answer, answering before the camera does.
    announce(" ".join(f"http://{a}/onvif/device_service" for a in silent), xaddr(cam))
    before = footprint()
    scanner.scan(cam.user, cam.password)
    assert rows() == default_rows(cam, cam.user, cam.password)
    blocks = blocks_of(lines())
    # The camera was onboarded while the silent addresses were still waited on;
    # each device's lines stay together.
    assert blocks[0] == [f"[*] Scanning device: {cam.host}:{cam.port}"]
    assert sorted(b[0] for b in blocks[1:]) == sorted(f"[*] Scanning device: {a}:80" for a in silent)
    assert all(
        len(b) == 2 and b[1] == "GetSystemDateAndTime: HTTP exchange timed out after 10000 ms" for b in blocks[1:]
    )
    assert spy_client.record["disposed"] == 1
    assert before.settled() == (set(), set())


def test_devices_are_scanned_side_by_side_at_most_thirty_two_at_once_each_once(scanner, lines, announce):
    guard = threading.Lock()
    calls, running, peak = [], [0], [0]

    class Counting(fieldscan.Fieldscan):
        def scan_device(self, *args):
            with guard:
                calls.append(args)
                running[0] += 1
                peak[0] = max(peak[0], running[0])
            time.sleep(0.2)
            with guard:
                running[0] -= 1

    addresses = [f"10.0.{i // 100}.{i % 100 + 1}" for i in range(48)]
    announce(*(" ".join(f"http://{a}:8080/onvif" for a in addresses[k : k + 24]) for k in (0, 24)))
    Counting().scan("admin", None)
    assert sorted(calls) == sorted((a, 8080, "admin", None) for a in addresses)
    assert 1 < peak[0] <= 32
    assert lines() == []


def test_ctrl_c_ends_every_scan_that_waits_on_a_dead_address(
    scanner, rows, lines, announce, dead, spy_client, footprint, monkeypatch
):
    silent = dead(6)
    announce(" ".join(f"http://{a}/onvif/device_service" for a in silent))
    before = footprint()
    # The interrupt arrives half a second after the last device began.
    scan_interrupted(scanner, monkeypatch, 0.5)
    # Every device had begun; the interrupt, not the exchange's time-out, ended each.
    assert sorted(lines()) == sorted(f"[*] Scanning device: {a}:80" for a in silent)
    assert rows() == []
    assert spy_client.record["disposed"] == 1
    assert before.settled() == (set(), set())


@pytest.mark.parametrize(
    "error",
    [KeyboardInterrupt(), SystemExit(3), RuntimeError("replaced scan failed")],
    ids=["interrupt", "exit", "ordinary"],
)
def test_an_error_out_of_one_device_stops_the_others_and_passes(
    scanner, rows, lines, announce, dead, spy_client, footprint, error
):
    silent = dead(3)
    announce(" ".join(f"http://{a}/onvif/device_service" for a in silent) + " http://10.0.0.2:8080/onvif")

    class Failing(fieldscan.Fieldscan):
        def scan_device(self, ip_address, port, username, password):
            if ip_address == "10.0.0.2":
                time.sleep(0.5)  # while the others wait on their dead addresses
                raise error
            return super().scan_device(ip_address, port, username, password)

    before = footprint()
    with pytest.raises(type(error)) as raised:
        Failing().scan("admin", "secret")
    assert raised.value is error
    # The others were stopped, not timed out.
    assert sorted(lines()) == sorted(f"[*] Scanning device: {a}:80" for a in silent)
    assert rows() == []
    assert spy_client.record["disposed"] == 1
    assert before.settled() == (set(), set())


# A fresh interpreter with the store's tables and `Records`, a discovery client
# that finds `Records.n` records without any traffic (`Records.host`, ports 1..n).
CHILD = """
import sys
from quorvi_vidara.db import DB
DB().init_db()
import quorvi_vidara.fieldscan as fieldscan
from onvif.lenslink import SocketAddressIn

class Records:
    host, n = "10.0.0.1", 0

    def search(self):
        return [SocketAddressIn(self.host, port) for port in range(1, self.n + 1)]

    def dispose(self):
        pass
"""


@pytest.fixture
def run_in_child(fresh, home):
    return lambda code: fresh(CHILD + textwrap.dedent(code), home=home, check=False)


def test_threads_that_finish_together_never_take_the_same_or_a_missing_record(run_in_child):
    # Thread switches forced at every chance: several threads reach the end of
    # the records at once, round after round. A record taken twice, or one
    # past the last, shows as a wrong count or kills the interpreter.
    out = run_in_child(
        """
        sys.setswitchinterval(1e-6)
        fieldscan.WsDiscoveryClient = Records
        Records.n = 64
        seen = []

        class Quick(fieldscan.Fieldscan):
            def scan_device(self, ip_address, port, username, password):
                seen.append(port)

        scanner = Quick()
        for _ in range(60):
            seen.clear()
            scanner.scan("admin", None)
            assert sorted(seen) == list(range(1, 65)), sorted(seen)
        print("each once")
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[-1] == "each once"


def test_lines_a_replaced_scan_device_prints_around_the_scan_keep_their_order(scanner, lines, cameras, announce, xaddr):
    cam = cameras("127.0.0.12")
    announce(xaddr(cam))

    class Wrapping(fieldscan.Fieldscan):
        def scan_device(self, ip_address, port, username, password):
            print(f"[+] {ip_address} begins")
            super().scan_device(ip_address, port, username, password)
            print(f"[+] {ip_address} done")

    Wrapping().scan(cam.user, cam.password)
    assert lines() == [
        f"[+] {cam.host} begins",
        f"[*] Scanning device: {cam.host}:{cam.port}",
        f"[+] {cam.host} done",
    ]


def test_a_scan_left_by_a_second_interrupt_is_finished_before_the_interpreter_exits(run_in_child):
    # The first interrupt stops the scan; the second ends its wait for a
    # thread still in a replaced scan_device. The interpreter waits for that
    # thread at exit instead of killing it with its lines.
    out = run_in_child(
        """
        import os, signal, threading, time

        fieldscan.WsDiscoveryClient = Records
        Records.n = 1

        def interrupt_twice():
            for _ in range(2):
                time.sleep(0.3)
                os.kill(os.getpid(), signal.SIGINT)

        class Slow(fieldscan.Fieldscan):
            def scan_device(self, ip_address, port, username, password):
                threading.Thread(target=interrupt_twice).start()
                time.sleep(1.5)
                print("worker done", flush=True)

        scanner = Slow()
        try:
            scanner.scan("admin", None)
        except KeyboardInterrupt:
            print("scan left", flush=True)
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[-2:] == ["scan left", "worker done"]


@pytest.mark.parametrize(
    "daemon, finished", [(True, False), (False, True)], ids=["daemon-thread-stopped", "other-thread-waited-for"]
)
def test_at_exit_a_scan_of_a_daemon_thread_stops_cleanly_and_one_of_another_thread_ends(
    run_in_child, dead, daemon, finished
):
    host = dead(1)[0]
    out = run_in_child(
        f"""
        import threading, time

        fieldscan.WsDiscoveryClient = Records
        Records.host, Records.n = "{host}", 32
        scanner = fieldscan.Fieldscan()
        threading.Thread(target=scanner.scan, args=("admin", "secret"), daemon={daemon}).start()
        time.sleep(0.5)  # every device waits on its dead address when the interpreter exits
        """
    )
    assert out.returncode == 0, out.stderr
    timed_out = "GetSystemDateAndTime: HTTP exchange timed out after 10000 ms"
    expected = [f"[*] Scanning device: {host}:{port}" for port in range(1, 33)] + [timed_out] * 32 * finished
    assert sorted(line for line in out.stdout.splitlines() if "Burrow" not in line) == sorted(expected)


@pytest.mark.parametrize(
    "how",
    [
        "ctrl-c-before-the-thread-has-its-id",
        "ctrl-c-after-the-thread-runs",
        "error-after-the-thread-runs",
        "error-before-the-thread-runs",
    ],
)
def test_an_interrupt_inside_a_thread_start_ends_the_scan_whole(run_in_child, how):
    # The start of the first, then of the second scan thread is interrupted,
    # round after round in one process. Every scan thread that runs holds its
    # device until the interrupted start has ended; the interrupted one then
    # holds it on until scan has returned (a second at most). Ctrl-C may also
    # come while the new thread exists but has no ident yet, which nothing
    # outside the thread can tell from one that never started. Whatever way the
    # interrupt comes, scan passes it out only once no scan thread is left.
    out = run_in_child(
        f"""
        import faulthandler, os, signal, threading

        faulthandler.dump_traceback_later(40, exit=True)  # a scan that hangs fails the test
        fieldscan.WsDiscoveryClient = Records
        Records.n = 2
        HOW = {how!r}

        class Round:
            at = 0

        def interrupt(signum, frame):
            Round.interrupted.set()
            raise KeyboardInterrupt

        signal.signal(signal.SIGINT, interrupt)

        class Holding(fieldscan.Fieldscan):
            def scan_device(self, ip_address, port, username, password):
                Round.started.wait()
                if threading.current_thread() is Round.hit:
                    Round.returned.wait(1)

        class Interrupted(threading.Thread):
            def start(self):
                Round.starts += 1
                if Round.starts != Round.at:
                    return super().start()
                Round.hit = self
                if HOW == "error-before-the-thread-runs":
                    Round.started.set()
                    raise KeyboardInterrupt
                if HOW == "ctrl-c-before-the-thread-has-its-id":
                    Round.started.set()
                    return super().start()
                super().start()
                Round.started.set()
                if HOW == "ctrl-c-after-the-thread-runs":
                    signal.raise_signal(signal.SIGINT)
                else:
                    raise KeyboardInterrupt

            def _bootstrap(self):
                # The thread exists but has no ident yet until Ctrl-C has
                # been handled, wherever its starter waits.
                if self is Round.hit and HOW == "ctrl-c-before-the-thread-has-its-id":
                    os.kill(os.getpid(), signal.SIGINT)
                    Round.interrupted.wait()
                super()._bootstrap()

        threading.Thread = Interrupted
        scanner = Holding()
        for _ in range(2):
            for at in (1, 2):
                Round.at, Round.starts, Round.hit = at, 0, None
                Round.started, Round.returned, Round.interrupted = (threading.Event() for _ in range(3))
                try:
                    scanner.scan("admin", None)
                except KeyboardInterrupt:
                    pass
                else:
                    raise AssertionError("the interrupt did not pass")
                left = [t.name for t in threading.enumerate() if t.name.startswith("Fieldscan.scan")]
                Round.returned.set()
                assert left == [], (at, left)
        print("whole")
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[-1] == "whole"
