"""MDNS at the Python boundary: singleton, Config calls, odd input, event-loop misuse."""

import json
import os
import textwrap

import pytest

from support import run_python

INIT = "[*] MDNS service initialized"

# A Config that logs its calls and hands back a fixed value.
RECORDING_CONFIG = """
class Recording(Config):
    calls = []
    value = None
    def get_device_number(self):
        Recording.calls.append("get")
        return Recording.value
    def store_device_number(self, number):
        Recording.calls.append(["store", number])
"""


def recording(code):
    return RECORDING_CONFIG + textwrap.dedent(code)


@pytest.mark.parametrize(
    "existing, expected",
    [([], 1), ([1, 2], 3), ([2, 5], 1), (list(range(1, 100)), 100), ((1, 2, 3), 4), ({1: "x", 3: "y"}, 2)],
)
def test_lowest_free_number(existing, expected):
    from quorvi_vidara.mdns import MDNS

    n = MDNS.find_next_available_device_number(object(), existing)
    assert n == expected and type(n) is int


def test_operations_in_their_order():
    from quorvi_vidara.mdns import MDNS

    assert [k for k in vars(MDNS) if not k.startswith("_") and callable(getattr(MDNS, k))] == [
        "register_mdns",
        "get_or_assign_device_number",
        "discover_existing_devices",
        "find_next_available_device_number",
        "register_service",
        "unregister_service",
    ]


@pytest.mark.netns
def test_singleton_and_constructor_arguments(net):
    proc = net.run("""
        a = MDNS(Config(), "10.77.0.1", True)
        b = MDNS(config=None, lan_ip="10.9.9.9", debug=False)
        errors = []
        for args in [(), (Config(),), (Config(), "10.77.0.1", True, 1)]:
            try:
                MDNS(*args)
            except TypeError:
                errors.append(len(args))
        print(json.dumps({
            "same": a is b is MDNS._instance, "lan_ip": b.lan_ip, "debug": b.debug,
            "config": type(b.config).__name__, "initialized": b._initialized, "type_errors": errors,
            "class_debug": MDNS.debug, "type": MDNS.mdns_service_type,
            "annotations": sorted(MDNS.__annotations__),
        }))
    """)
    assert net.result(proc) == {
        "same": True,
        "lan_ip": "10.77.0.1",
        "debug": True,
        "config": "Config",
        "initialized": True,
        "type_errors": [0, 1, 4],
        "class_debug": False,
        "type": "_http._tcp.local.",
        "annotations": ["config", "debug", "lan_ip", "zeroconf"],
    }
    assert net.printed(proc) == [INIT]


@pytest.mark.netns
def test_no_lan_ip_does_nothing(net):
    proc = net.run(
        recording("""
        m = MDNS(Recording(), None, True)
        print(json.dumps([m.register_mdns(), Recording.calls]))
    """)
    )
    assert net.result(proc) == [None, []]
    assert net.printed(proc) == [INIT]


@pytest.mark.netns
@pytest.mark.parametrize("value", ["7", 12, 0, "", "1.5"], ids=repr)
def test_stored_number_is_used_as_the_host_gives_it(net, value):
    proc = net.run(
        recording(f"""
        Recording.value = {value!r}
        m = MDNS(Recording(), "10.77.0.1")
        n = m.get_or_assign_device_number()
        m.register_mdns()
        print(json.dumps([n, Recording.calls, answers(m, {value!r})]))
    """)
    )
    # get_device_number twice per call, the second result used unchanged; nothing stored.
    assert net.result(proc) == [value, ["get"] * 4, True]


@pytest.mark.netns
def test_a_name_too_long_for_dns_is_a_clear_error(net):
    proc = net.run(
        recording("""
        Recording.value = "9" * 80
        m = MDNS(Recording(), "10.77.0.1")
        try:
            m.register_mdns()
        except ValueError as e:
            print(json.dumps(str(e)))
    """)
    )
    assert "longer than 63 bytes" in net.result(proc)


@pytest.mark.netns
@pytest.mark.parametrize(
    "lan_ip, error", [("fe80::1", "OSError"), ("not an address", "OSError"), (3232235777, "TypeError")]
)
def test_lan_ip_that_is_not_ipv4_fails_at_the_address(net, lan_ip, error):
    proc = net.run(f"""
        m = MDNS(Config(), {lan_ip!r})
        try:
            m.register_mdns()
        except Exception as e:
            print(json.dumps([type(e).__name__, answers(m, 1)]))
    """)
    # The number was chosen and stored before the record was built; nothing was registered.
    assert net.result(proc) == [error, False]
    assert net.stored() == "1"


@pytest.mark.netns
def test_port_held_without_address_reuse(net):
    proc = net.run("""
        import socket
        holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        holder.bind(("0.0.0.0", 5353))
        try:
            MDNS(Config(), "10.77.0.1")
        except OSError as e:
            failure = [e.errno, str(e)]
        half = MDNS._instance
        state = [hasattr(half, "_initialized"), half.lan_ip]
        holder.close()
        m = MDNS(Config(), "10.77.0.9", True)
        print(json.dumps({"failure": failure, "state": state, "again": [m is half, m.lan_ip, m._initialized]}))
    """)
    got = net.result(proc)
    assert got["failure"][0] == 98  # EADDRINUSE
    assert "5353" in got["failure"][1]
    assert got["state"] == [False, "10.77.0.1"]
    assert got["again"] == [True, "10.77.0.9", True]
    assert net.printed(proc) == [INIT]


@pytest.mark.netns
def test_waits_that_cannot_end_raise_instead_of_hanging(net):
    proc = net.run(
        recording("""
        Recording.value = 5
        m = MDNS(Recording(), "10.77.0.1")
        out = {}
        def attempt(key, fn, *args):
            t = time.monotonic()
            try:
                fn(*args)
                out[key] = "returned"
            except RuntimeError as e:
                out[key] = str(e)
            out[key + "_s"] = round(time.monotonic() - t, 1)

        # On the loop's own thread.
        attempt("own_loop", lambda: on_loop(m.register_mdns))
        # A current loop that nothing runs.
        asyncio.set_event_loop(asyncio.new_event_loop())
        attempt("idle_loop", m.discover_existing_devices)
        # A thread without a loop: the probe fails at the lookup, the own-name
        # check makes a loop that nothing runs.
        def worker():
            attempt("no_loop_probe", m.discover_existing_devices)
            attempt("no_loop_check", m.register_service, 1, "Quorvi Vidara 1._http._tcp.local.")
            out["loop_made"] = asyncio.get_event_loop() is not None
        t = threading.Thread(target=worker)
        t.start(); t.join(30)
        # Withdrawal from plain code.
        attempt("unregister", m.unregister_service)
        out["calls"] = Recording.calls
        print(json.dumps(out))
    """)
    )
    got = net.result(proc)
    assert "running on the calling thread" in got["own_loop"]
    assert "not running" in got["idle_loop"]
    assert "no current event loop" in got["no_loop_probe"]
    assert "not running" in got["no_loop_check"]
    assert got["loop_made"] is True
    assert "no running event loop" in got["unregister"]
    # Each wait ends within its bound (1 s of a stopped loop, plus one slice).
    assert got["idle_loop_s"] <= 3 and got["no_loop_check_s"] <= 3
    assert got["calls"] == ["get", "get"]
    assert net.printed(proc) == [INIT]


# How the host ends its loop while a call waits on it: stopped and closed half a
# second into the wait, or stopped in the same pass of the loop that made the
# submitted task, so the task never takes its first step.
CLOSE_DURING_THE_WAIT = """
def close_loop():
    time.sleep(0.5)
    loop.call_soon_threadsafe(loop.stop)
    while loop.is_running():
        time.sleep(0.01)
    loop.close()
threading.Thread(target=close_loop).start()
"""
CLOSE_BEFORE_THE_FIRST_STEP = """
submit = loop.call_soon_threadsafe
def start_then_stop(callback, *args, **kwargs):
    loop.call_soon_threadsafe = submit
    def both():
        callback(*args)
        loop.stop()
    return submit(both, **kwargs)
loop.call_soon_threadsafe = start_then_stop
def close_loop():
    while loop.call_soon_threadsafe is not submit or loop.is_running():
        time.sleep(0.01)
    loop.close()
threading.Thread(target=close_loop).start()
"""


@pytest.mark.netns
@pytest.mark.parametrize("closing", [CLOSE_DURING_THE_WAIT, CLOSE_BEFORE_THE_FIRST_STEP], ids=["during", "first-step"])
@pytest.mark.parametrize("stored", ["5", None], ids=["own-name-check", "probe"])
def test_loop_closed_during_the_wait_raises_and_prints_nothing(net, stored, closing):
    """The host stops and closes its loop while the call waits: a RuntimeError,
    and nothing on standard error (also not when the leftovers are collected)."""
    if stored:
        net.store(stored)
    proc = net.run(
        closing
        + """
m = MDNS(Config(), "10.77.0.1")
try:
    m.register_mdns()
    outcome = "returned"
except RuntimeError as e:
    outcome = str(e)
import gc
gc.collect()
time.sleep(0.5)
print(json.dumps([outcome, loop.is_closed()]))
"""
    )
    outcome, closed = net.result(proc)
    assert "not running" in outcome and closed
    assert proc.stderr == ""
    assert net.printed(proc) == [INIT]


@pytest.mark.netns
def test_an_interrupt_ends_the_wait_for_the_probe(net):
    """The probe given up on is cancelled: nothing of it stays on the host's loop."""
    proc = net.run("""
        import os, signal
        m = MDNS(Config(), "10.77.0.1")
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
        t = time.monotonic()
        try:
            m.discover_existing_devices()
            outcome = "returned"
        except KeyboardInterrupt:
            outcome = "interrupted"
        fast = time.monotonic() - t < 1.5
        async def others():
            return len(asyncio.all_tasks() - {asyncio.current_task()})
        time.sleep(0.3)
        left = asyncio.run_coroutine_threadsafe(others(), loop).result(10)
        print(json.dumps([outcome, fast, left]))
    """)
    assert net.result(proc) == ["interrupted", True, 0]
    assert proc.stderr == ""


@pytest.mark.parametrize("missing", ["__version__", "Config"])
def test_module_does_not_load_without_the_host_names(tmp_path, missing):
    host = tmp_path / "quorvi_vidara"
    host.mkdir()
    init = "from pkgutil import extend_path\n__path__ = extend_path(__path__, __name__)\n"
    if missing != "__version__":
        init += '__version__ = "1"\n'
    (host / "__init__.py").write_text(init)
    (host / "config.py").write_text("" if missing == "Config" else "class Config: pass\n")
    proc = run_python(
        """
        import sys
        try:
            import quorvi_vidara.mdns
        except ImportError as e:
            print("ImportError", e, e.__cause__)
        """,
        PYTHONPATH=os.pathsep.join(
            [str(tmp_path), os.environ.get("QUORVI_PYTHONPATH", ""), os.environ.get("PYTHONPATH", "")]
        ),
    )
    assert proc.stdout.startswith("ImportError") and missing in proc.stdout


@pytest.mark.netns
def test_a_forked_child_gets_a_clear_error_and_the_parent_goes_on(net):
    """The child of a fork has neither the responder's thread nor the loop's."""
    net.store("6")
    proc = net.run("""
        import os, signal, warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
        m = MDNS(Config(), "10.77.0.1")
        m.register_mdns()
        time.sleep(1.5)
        pid = os.fork()
        if pid == 0:
            try:
                m.register_mdns()
                outcome = "returned"
            except RuntimeError as e:
                outcome = str(e)
            print(json.dumps({"child": outcome}), flush=True)
            sys.exit(0)  # and the interpreter's own clean-up must end too
        deadline = time.monotonic() + 15
        while not os.waitpid(pid, os.WNOHANG)[0]:
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                print(json.dumps({"child": "hung"}), flush=True)
                break
            time.sleep(0.05)
        m.register_mdns()
        print(json.dumps({"parent": answers(m, 6)}))
    """)
    lines = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    assert lines[-1] == {"parent": True}
    assert "forked" in lines[0]["child"], lines


@pytest.mark.netns
@pytest.mark.parametrize("gap", [0, 1.5], ids=["while-closing", "after-closing"])
def test_a_second_unregister_does_nothing_quietly(net, gap):
    net.store("8")
    proc = net.run(f"""
        m = MDNS(Config(), "10.77.0.1")
        m.register_mdns()
        time.sleep(1.5)
        on_loop(m.unregister_service)
        time.sleep({gap})
        on_loop(m.unregister_service)
        time.sleep(1.5)
        import gc
        gc.collect()
        time.sleep(0.2)
        print(json.dumps("done"))
    """)
    assert net.result(proc) == "done"
    assert proc.stderr == ""
    assert net.printed(proc) == [INIT, "[*] MDNS service unregistered", "[*] MDNS service unregistered"]
