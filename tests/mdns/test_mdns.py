"""MDNS against an independent mDNS implementation (zeroconf) across a veth pair."""

import pytest

pytestmark = pytest.mark.netns

INIT = "[*] MDNS service initialized"
UNREGISTERED = "[*] MDNS service unregistered"


@pytest.mark.parametrize(
    "taken, expected",
    [([], 1), ([1, 2], 3), ([2, 5], 1), (list(range(1, 100)), 100)],
    ids=["none-taken", "1-2-taken", "2-5-taken", "all-taken"],
)
def test_number_is_the_lowest_that_nobody_answers(net, taken, expected):
    with net.devices(taken):
        proc = net.run("""
            m = MDNS(Config(), "10.77.0.1")
            n = m.get_or_assign_device_number()
            m.register_mdns()   # Config now holds n: no second probe
            print(json.dumps({"n": n, "type": type(n).__name__, "registered": answers(m, n)}))
        """)
    assert net.result(proc) == {"n": expected, "type": "int", "registered": True}
    assert net.stored() == str(expected)
    assert net.printed(proc) == [INIT]


def test_record_as_the_other_side_sees_it_and_goodbye(net):
    net.store("7")
    watcher = net.watch(15)
    proc = net.run("""
        m = MDNS(Config(), "10.77.0.1")
        m.register_mdns()
        time.sleep(3)
        on_loop(m.unregister_service)
        time.sleep(1.5)
        print(json.dumps({"device_id": mdns.GUID.get_instance().id(), "version": mdns.__version__}))
    """)
    facts = net.result(proc)
    events = watcher.events()
    name = "Quorvi Vidara 7._http._tcp.local."
    kinds = [e["event"] for e in events]
    assert kinds[0] == "added" and kinds[-1] == "removed" and kinds.count("removed") == 1, events
    assert {e["name"] for e in events} == {name}
    expected = {
        "name": name,
        "server": "7-vidara-quorvi.local.",
        "port": 443,
        "addresses": ["10.77.0.1"],
        "txt": [
            ["path", "/"],
            ["version", facts["version"]],
            ["device_number", "7"],
            ["device_id", facts["device_id"]],
            ["device_name", "7-vidara-quorvi"],
            ["url", "https://7-vidara-quorvi.local"],
        ],
    }
    assert all(e["record"] == expected for e in events if e["event"] != "removed")
    # With the number stored nothing is probed or stored, and debug off prints two lines only.
    assert net.stored() == "7"
    assert net.printed(proc) == [INIT, UNREGISTERED]


def test_own_name_answering_skips_the_registration(net):
    net.store(4)
    with net.devices([4]):
        watcher = net.watch(15)
        proc = net.run("""
            m = MDNS(Config(), "10.77.0.1", True)
            print(repr(m.register_mdns()))
            time.sleep(2)
        """)
        events = watcher.events()
    assert net.printed(proc) == [
        INIT,
        "[*] MDNS service already registered. Skipping registration.",
        "[*] Registered MDNS service: Quorvi Vidara 4._http._tcp.local. on 10.77.0.1:443",
        "[*] MDNS Hostname: https://4-vidara-quorvi.local",
    ]
    assert proc.stdout.splitlines()[-1] == "None"
    # Only the device that held the name is seen, never a record of ours.
    records = [e["record"] for e in events if e["event"] in ("added", "updated")]
    assert records and "removed" not in [e["event"] for e in events]
    assert {(r["server"], r["port"]) for r in records} == {("peer-4.local.", 8443)}


def test_beside_another_responder_on_the_same_machine(net):
    """zeroconf holds port 5353 in our own namespace too, with number 1."""
    with net.devices([1], ns=net.ours):
        watcher = net.watch(15)
        proc = net.run("""
            m = MDNS(Config(), "10.77.0.1", True)
            m.register_mdns()
            time.sleep(2)
        """)
        events = watcher.events()
    assert "[*] MDNS Hostname: https://2-vidara-quorvi.local" in net.printed(proc)
    assert net.stored() == "2"
    seen = {e["name"]: e["record"]["port"] for e in events if e["event"] == "added"}
    assert seen == {"Quorvi Vidara 1._http._tcp.local.": 8443, "Quorvi Vidara 2._http._tcp.local.": 443}


def test_answers_legacy_unicast_questions(net):
    """A plain DNS client on another port gets a unicast answer (RFC 6762 6.7)."""
    net.store(3)
    with net.background("""
        m = MDNS(Config(), "10.77.0.1")
        m.register_mdns()
        time.sleep(1.5)
        print("ready", flush=True)
        sys.stdin.read()
    """):
        proc = net.run(
            """
            import json, socket
            from zeroconf import DNSIncoming, DNSOutgoing, DNSQuestion
            name = "Quorvi Vidara 3._http._tcp.local."
            out = DNSOutgoing(0, False, 0x5A5A)
            out.add_question(DNSQuestion(name, 33, 1))
            out.add_question(DNSQuestion(name, 16, 1))
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.settimeout(5)
            s.sendto(out.packets()[0], ("224.0.0.251", 5353))
            data, source = s.recvfrom(9000)
            reply = DNSIncoming(data)
            print(json.dumps({
                "source": list(source),
                "id": reply.id,
                "questions": [[q.name, q.type] for q in reply.questions],
                "answers": sorted([a.name, a.type, a.ttl] for a in reply.answers()),
                "srv_port": [a.port for a in reply.answers() if a.type == 33],
            }))
        """,
            ns=net.peer,
            prelude=False,
        )
    got = net.result(proc)
    name = "Quorvi Vidara 3._http._tcp.local."
    assert got["source"] == ["10.77.0.1", 5353]
    assert got["id"] == 0x5A5A
    assert got["questions"] == [[name, 33], [name, 16]]
    # zeroconf lists the additional A record with the answers; every TTL is capped at 10 s.
    assert got["answers"] == [["3-vidara-quorvi.local.", 1, 10], [name, 16, 10], [name, 33, 10]]
    assert got["srv_port"] == [443]


# Two devices that power on together: both probe the network at once, find the
# same number free and register under it; the one that loses the name while
# probing for it takes the next free number instead.
POWER_ON = """
m = MDNS(Config(), {ip!r})
while time.time() < {at}:
    time.sleep(0.005)
m.register_mdns()
time.sleep(12)
stored = m.config.get_device_number()
print(json.dumps({{"stored": stored, "answers": answers(m, stored)}}))
"""


@pytest.mark.parametrize(
    "taken, stored, chosen",
    [([], None, {"1", "2"}), ([2], None, {"1", "3"}), ([], "1", {"1", "2"})],
    # both-hold-1: two devices set up from one image, whose Config both hold "1"
    ids=["nobody-else", "2-taken", "both-hold-1"],
)
def test_devices_that_start_together_each_get_a_number(net, taken, stored, chosen):
    import json
    import time

    other_home = net.home.parent / "other-home"
    other_home.mkdir()
    if stored:
        for home in (net.home, other_home):
            (home / ".quorvi-host-config.json").write_text(json.dumps({"device_number": stored}))
    with net.devices(taken):
        watcher = net.watch(30)
        at = time.time() + 2
        ours = net.start(POWER_ON.format(ip="10.77.0.1", at=at))
        theirs = net.start(POWER_ON.format(ip="10.77.0.2", at=at), ns=net.peer, home=other_home)
        got = {ip: net.result(p.finish()) for ip, p in (("10.77.0.1", ours), ("10.77.0.2", theirs))}
        events = watcher.events()
    # Each device keeps its own number, stored through Config, and answers under it.
    assert {g["stored"] for g in got.values()} == chosen, got
    assert all(g["answers"] for g in got.values()), got
    assert net.stored() == got["10.77.0.1"]["stored"]
    assert net.stored(other_home) == got["10.77.0.2"]["stored"]
    # A browser on the link sees both, each name with its own device's address and number.
    seen = {}
    for e in events:
        if e["event"] in ("added", "updated") and e["record"] and e["record"]["port"] == 443:
            seen[e["name"]] = e["record"]
    assert len(seen) == 2, events
    for ip, g in got.items():
        record = seen[f"Quorvi Vidara {g['stored']}._http._tcp.local."]
        assert record["addresses"] == [ip]
        assert ["device_number", g["stored"]] in record["txt"]
