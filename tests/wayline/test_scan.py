"""Wi-Fi scans through stub tools: dispatch, fallbacks, record shapes and
the errors that empty a scan."""

import subprocess

import pytest

from quorvi_vidara.wayline import Wayline

NMCLI_ARGS = ["-t", "-f", "SSID,SIGNAL,SECURITY", "device", "wifi", "list"]
AIRPORT = "/System/Library/PrivateFrameworks/Apple80211.framework/Versions/Current/Resources/airport"

IWLIST = (
    "wlan0     Scan completed :\n"
    "          Cell 01 - Address: 00:11:22:33:44:55\n"
    "                    Channel:6\n"
    "                    Quality=70/70  Signal level=-40 dBm  \n"
    "                    Encryption key:on\n"
    '                    ESSID:"Home"\n'
    "          Cell 02 - Address: 66:77:88:99:AA:BB\n"
    '                    ESSID:"Cafe"\n'
    "                    Quality=35/70  Signal level=-75 dBm  \n"
    "                    Encryption key:off\n"
)

NETSH = (
    "\r\nInterface name : Wi-Fi \r\nThere are 2 networks currently visible. \r\n\r\n"
    "SSID 1 : Home\r\n    Network type            : Infrastructure\r\n"
    "    Authentication          : WPA2-Personal\r\n    Encryption              : CCMP \r\n"
    "    BSSID 1                 : 00:11:22:33:44:55\r\n         Signal             : 90%  \r\n\r\n"
    "SSID 2 : Cafe\r\n    Authentication          : Open\r\n"
)


@pytest.mark.parametrize("name", ["Linux", "LINUX", "linux"])
def test_linux_scan_reads_nmcli(stubs, on_platform, name):
    on_platform(name)
    stubs.answer("nmcli", stdout="Home:72:WPA2\n:40:\nCafe\\: Guest:55:\n")
    result = Wayline().scan_wifi_networks()
    assert result == [
        {"ssid": "Home", "signal": 72, "encrypted": True},
        {"ssid": "", "signal": 40, "encrypted": False},
        {"ssid": "Cafe: Guest", "signal": 55, "encrypted": False},
    ]
    assert [list(r) for r in result] == [["ssid", "signal", "encrypted"]] * 3
    assert stubs.calls() == [["nmcli", *NMCLI_ARGS]]


def test_iwlist_records_keep_the_tool_order(stubs, on_platform):
    on_platform("Linux")
    stubs.answer("nmcli", rc=10)
    stubs.answer("iwlist", stdout=IWLIST)
    result = Wayline().scan_wifi_networks()
    assert result == [
        {"signal": -40, "ssid": "Home", "encrypted": True},
        {"ssid": "Cafe", "signal": -75, "encrypted": False},
    ]
    assert [list(r) for r in result] == [["signal", "ssid", "encrypted"], ["ssid", "signal", "encrypted"]]
    assert stubs.calls() == [["nmcli", *NMCLI_ARGS], ["iwlist", "scanning"]]


def test_windows_scan_reads_netsh(stubs, on_platform):
    on_platform("Windows")
    stubs.answer("netsh", stdout=NETSH)
    result = Wayline().scan_wifi_networks()
    assert result == [{"ssid": "Home", "signal": 90, "encrypted": True}, {"ssid": "Cafe", "encrypted": False}]
    assert stubs.calls() == [["netsh", "wlan", "show", "networks", "mode=Bssid"]]


def test_mac_scan_runs_the_airport_tool_by_its_path(on_platform):
    on_platform("Darwin")
    with pytest.raises(FileNotFoundError) as err:
        Wayline()._scan_wifi_mac()
    assert err.value.filename == AIRPORT
    assert Wayline().scan_wifi_networks() == []


def test_other_systems_run_nothing(stubs, on_platform):
    on_platform("FreeBSD")
    assert Wayline().scan_wifi_networks() == []
    assert stubs.calls() == []


@pytest.mark.parametrize(
    "setup, calls",
    [
        pytest.param(
            lambda s: (s.answer("nmcli", rc=10), s.answer("iwlist", rc=1)),
            [["nmcli", *NMCLI_ARGS], ["iwlist", "scanning"]],
            id="both-fail",
        ),
        pytest.param(lambda s: s.remove("nmcli"), [], id="nmcli-missing-no-fallback"),
        pytest.param(lambda s: s.answer("nmcli", stdout=b"Caf\xe9:50:WPA2\n"), [["nmcli", *NMCLI_ARGS]], id="not-utf8"),
        pytest.param(
            lambda s: (s.answer("nmcli", rc=8), s.answer("iwlist", stdout="Cell 01 - Address: x\n  ESSID:off/any\n")),
            [["nmcli", *NMCLI_ARGS], ["iwlist", "scanning"]],
            id="iwlist-essid-without-quote",
        ),
        pytest.param(
            lambda s: (
                s.answer("nmcli", rc=8),
                s.answer("iwlist", stdout="Cell 01 - Address: x\n  Quality=1/1 Signal level=1/1\n"),
            ),
            [["nmcli", *NMCLI_ARGS], ["iwlist", "scanning"]],
            id="iwlist-signal-not-a-number",
        ),
    ],
)
def test_failed_scans_give_the_empty_list(stubs, on_platform, setup, calls):
    on_platform("Linux")
    setup(stubs)
    assert Wayline().scan_wifi_networks() == []
    assert stubs.calls() == calls


GOOD_CELL = (
    "          Cell 01 - Address: 00:11:22:33:44:55\n"
    '                    ESSID:"Home"\n'
    "                    Quality=70/70  Signal level=-40 dBm\n"
    "                    Encryption key:on\n"
)


@pytest.mark.parametrize(
    "platform, tool, stdout, expected",
    [
        pytest.param(
            "Linux",
            "iwlist",
            GOOD_CELL + "          Cell 02 - Address: 66:77:88:99:AA:BB\n"
            '                    ESSID:"Relative"\n'
            "                    Quality=64/100  Signal level=64/100\n"
            "                    Encryption key:off\n",
            [{"ssid": "Home", "signal": -40, "encrypted": True}],
            id="iwlist-relative-signal",
        ),
        pytest.param(
            "Linux",
            "iwlist",
            "          Cell 01 - Address: 66:77:88:99:AA:BB\n                    ESSID:off/any\n" + GOOD_CELL,
            [{"ssid": "Home", "signal": -40, "encrypted": True}],
            id="iwlist-essid-without-quote",
        ),
        pytest.param(
            "Windows",
            "netsh",
            "SSID 1 : Home\r\n    Authentication : WPA2-Personal\r\n    BSSID 1 : 00:11:22:33:44:55\r\n"
            "         Signal : n/a\r\n"
            "SSID 2 : Cafe\r\n    Authentication : Open\r\n    BSSID 1 : 66:77:88:99:aa:bb\r\n"
            "         Signal : 50%\r\n",
            [{"ssid": "Cafe", "signal": 50, "encrypted": False}],
            id="netsh-signal-not-a-number",
        ),
    ],
)
def test_an_unreadable_record_costs_only_itself(stubs, on_platform, platform, tool, stdout, expected):
    on_platform(platform)
    if tool == "iwlist":
        stubs.answer("nmcli", rc=10)
    stubs.answer(tool, stdout=stdout)
    result = Wayline().scan_wifi_networks()
    assert result == expected
    assert [list(r) for r in result] == [list(r) for r in expected]


def test_output_that_is_not_utf8_raises_from_the_parser(stubs):
    stubs.answer("nmcli", stdout=b"\xff\xfe:1:\n")
    with pytest.raises(UnicodeDecodeError):
        Wayline()._scan_wifi_linux_nmcli()


def test_parser_failure_is_called_process_error(stubs):
    stubs.answer("netsh", rc=2, stdout="partial")
    with pytest.raises(subprocess.CalledProcessError) as err:
        Wayline()._scan_wifi_windows()
    assert err.value.returncode == 2
    assert err.value.cmd == ["netsh", "wlan", "show", "networks", "mode=Bssid"]


def test_hostile_names_pass_unchanged(stubs, on_platform):
    on_platform("Linux")
    name = "<script>alert('x')</script>&\"; rm -rf /"
    stubs.answer("nmcli", stdout=name.replace(":", "\\:") + ":61:WPA2\n")
    assert Wayline().scan_wifi_networks() == [{"ssid": name, "signal": 61, "encrypted": True}]


def test_dispatch_goes_through_the_object(on_platform):
    on_platform("Linux")
    w = Wayline()
    w._scan_wifi_linux = lambda: [{"ssid": "x", "signal": 1, "encrypted": False}]
    assert w.scan_wifi_networks() == [{"ssid": "x", "signal": 1, "encrypted": False}]
    w._scan_wifi_linux = lambda: 1 / 0
    assert w.scan_wifi_networks() == []
