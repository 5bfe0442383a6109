"""The access point's command sequences per system, and the stop that ends
the process (run in child processes)."""

import subprocess

import pytest

from quorvi_vidara.wayline import Wayline
from support import run_python

IWCONFIG = "wlan0     IEEE 802.11  ESSID:off/any  \n          Mode:Managed  Access Point: Not-Associated\n"
IP_LINK = (
    "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN\n"
    "    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n"
    "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500\n"
    "3: wlp2s0: <BROADCAST,MULTICAST> mtu 1500 qdisc noop state DOWN\n"
    "    link/ether 66:77:88:99:aa:bb brd ff:ff:ff:ff:ff:ff\n"
    "4: WLAN1: <BROADCAST,MULTICAST> mtu 1500\n"
)


@pytest.mark.parametrize(
    "which_iwconfig, iwconfig, which_ip, expected, calls",
    [
        pytest.param(
            0,
            IWCONFIG + "  wlan1     IEEE 802.11  ESSID:off/any\n",
            0,
            ["wlan0", "wlan1"],
            [["which", "iwconfig"], ["iwconfig"]],
            id="iwconfig",
        ),
        pytest.param(
            0,
            "lo        no wireless extensions.\n",
            0,
            [],
            [["which", "iwconfig"], ["iwconfig"]],
            id="iwconfig-without-wireless-no-ip",
        ),
        pytest.param(1, "", 0, ["wlp2s0"], [["which", "iwconfig"], ["which", "ip"], ["ip", "link"]], id="ip-link"),
        pytest.param(1, "", 1, [], [["which", "iwconfig"], ["which", "ip"]], id="neither"),
    ],
)
def test_linux_wireless_interfaces(stubs, which_iwconfig, iwconfig, which_ip, expected, calls):
    stubs.answer("which", "iwconfig", rc=which_iwconfig, stdout="/sbin/iwconfig\n")
    stubs.answer("which", "ip", rc=which_ip, stdout="/sbin/ip\n")
    stubs.answer("iwconfig", stdout=iwconfig)
    stubs.answer("ip", "link", stdout=IP_LINK)
    assert Wayline()._get_linux_wireless_interfaces() == expected
    assert stubs.calls() == calls


def test_linux_interface_listing_failure(stubs):
    stubs.answer("iwconfig", rc=1)
    with pytest.raises(subprocess.CalledProcessError):
        Wayline()._get_linux_wireless_interfaces()


def _linux_tools(stubs):
    stubs.answer("which", "iwconfig", rc=0)
    stubs.answer("iwconfig", stdout=IWCONFIG + "wlan1     IEEE 802.11\n")


def _hotspot_sequence(ssid, password):
    return [
        ["rfkill", "unblock", "wifi"],
        ["ip", "link", "set", "wlan0", "up"],
        ["nmcli", "radio", "wifi", "on"],
        ["<pause>", 2],
        ["nmcli", "device", "wifi", "hotspot", "ifname", "wlan0", "con-name", ssid, "ssid", ssid, "password", password],
        ["nmcli", "connection", "modify", ssid, "ipv4.addresses", "192.168.1.1/24"],
        ["nmcli", "connection", "modify", ssid, "ipv4.method", "shared"],
        ["nmcli", "connection", "up", ssid],
    ]


def test_linux_hotspot_runs_seven_tools_in_order(stubs, pauses):
    _linux_tools(stubs)
    w = Wayline()
    assert w._create_hotspot_linux("My Cafe", "s3cret pass") is None
    assert stubs.calls()[2:] == _hotspot_sequence("My Cafe", "s3cret pass")
    assert w._opened_hotspot == "My Cafe"


@pytest.mark.parametrize(
    "setup, error, message, ran",
    [
        pytest.param(
            lambda s: s.answer("iwconfig", stdout="eth0   no wireless extensions.\n"),
            RuntimeError,
            "No wireless interfaces found",
            0,
            id="no-interface",
        ),
        pytest.param(
            lambda s: s.answer("rfkill", rc=1),
            RuntimeError,
            "Failed to enable wireless interface - check RF kill switch",
            1,
            id="rfkill-fails",
        ),
        pytest.param(
            lambda s: s.answer("ip", "link", "set", rc=2),
            RuntimeError,
            "Failed to enable wireless interface - check RF kill switch",
            2,
            id="link-up-fails",
        ),
        pytest.param(lambda s: s.remove("rfkill"), FileNotFoundError, None, 0, id="rfkill-missing"),
        pytest.param(
            lambda s: s.answer("nmcli", "radio", rc=4), subprocess.CalledProcessError, None, 3, id="radio-fails"
        ),
        pytest.param(
            lambda s: s.answer("nmcli", "connection", "up", rc=4), subprocess.CalledProcessError, None, 8, id="up-fails"
        ),
    ],
)
def test_linux_hotspot_failures_stop_there(stubs, pauses, setup, error, message, ran):
    _linux_tools(stubs)
    setup(stubs)
    with pytest.raises(error) as err:
        Wayline()._create_hotspot_linux("Quorvi Vidara", "40962751")
    if message is not None:
        assert str(err.value) == message
    assert stubs.calls()[2:] == _hotspot_sequence("Quorvi Vidara", "40962751")[:ran]


def test_failed_hotspot_command_masks_the_password(stubs, pauses):
    _linux_tools(stubs)
    stubs.answer("nmcli", "device", "wifi", "hotspot", rc=10)
    with pytest.raises(subprocess.CalledProcessError) as err:
        Wayline()._create_hotspot_linux("Quorvi Vidara", "40962751")
    assert "40962751" not in str(err.value)
    assert "40962751" not in repr(err.value) and "40962751" not in repr(err.value.args)
    assert err.value.cmd[-2:] == ["password", "********"]
    assert err.value.args[1] == err.value.cmd


MAC_PORTS = (
    "\nHardware Port: Ethernet\nDevice: en0\nEthernet Address: 00:11:22:33:44:55\n\n"
    "Hardware Port: Wi-Fi\nDevice: en1\nEthernet Address: 66:77:88:99:aa:bb\n"
)


@pytest.mark.parametrize(
    "ports, create_rc, power_rc, error, calls",
    [
        pytest.param(
            MAC_PORTS,
            0,
            0,
            None,
            [
                ["networksetup", "-createnetworkservice", "Quorvi Vidara", "Wi-Fi"],
                ["networksetup", "-setairportpower", "Wi-Fi", "on"],
            ],
            id="ok",
        ),
        pytest.param(
            MAC_PORTS,
            3,
            0,
            None,
            [
                ["networksetup", "-createnetworkservice", "Quorvi Vidara", "Wi-Fi"],
                ["networksetup", "-setairportpower", "Wi-Fi", "on"],
            ],
            id="create-status-ignored",
        ),
        pytest.param(
            MAC_PORTS,
            0,
            5,
            subprocess.CalledProcessError,
            [
                ["networksetup", "-createnetworkservice", "Quorvi Vidara", "Wi-Fi"],
                ["networksetup", "-setairportpower", "Wi-Fi", "on"],
            ],
            id="power-fails",
        ),
        pytest.param("Hardware Port: Ethernet\nDevice: en0\n", 0, 0, RuntimeError, [], id="no-wifi-port"),
    ],
)
def test_mac_hotspot(stubs, ports, create_rc, power_rc, error, calls):
    stubs.answer("networksetup", "-listallhardwareports", stdout=ports)
    stubs.answer("networksetup", "-createnetworkservice", rc=create_rc)
    stubs.answer("networksetup", "-setairportpower", rc=power_rc)
    w = Wayline()
    if error is None:
        assert w._create_hotspot_mac("Quorvi Vidara") is None
        assert w._opened_hotspot == "Wi-Fi"
    else:
        with pytest.raises(error) as err:
            w._create_hotspot_mac("Quorvi Vidara")
        if error is RuntimeError:
            assert str(err.value) == "No Wi-Fi interfaces found"
    assert stubs.calls() == [["networksetup", "-listallhardwareports"]] + calls


@pytest.mark.parametrize("failing, ran", [(None, 3), ("mode=allow", 1), ("start", 3)])
def test_windows_hotspot(stubs, failing, ran):
    if failing == "mode=allow":
        stubs.answer("netsh", "wlan", "set", "hostednetwork", "mode=allow", rc=1)
    elif failing == "start":
        stubs.answer("netsh", "wlan", "start", rc=1)
    w = Wayline()
    sequence = [
        ["netsh", "wlan", "set", "hostednetwork", "mode=allow"],
        ["netsh", "wlan", "set", "hostednetwork", "mode=allow", "ssid=My Cafe", "key=pass word"],
        ["netsh", "wlan", "start", "hostednetwork"],
    ]
    if failing is None:
        assert w._create_hotspot_windows("My Cafe", "pass word") is None
    else:
        with pytest.raises(subprocess.CalledProcessError):
            w._create_hotspot_windows("My Cafe", "pass word")
    assert stubs.calls() == sequence[:ran]


def test_windows_key_is_masked_in_errors(stubs):
    stubs.answer("netsh", "wlan", "set", "hostednetwork", "mode=allow", "ssid=Q", rc=1)
    with pytest.raises(subprocess.CalledProcessError) as err:
        Wayline()._create_hotspot_windows("Q", "40962751")
    assert "40962751" not in str(err.value)
    assert "40962751" not in repr(err.value) and "40962751" not in repr(err.value.args)


STOP = """
import platform, sys
platform.system = lambda: {system!r}
from quorvi_vidara.wayline import Wayline
w = Wayline()
{setup}
w._stop_hotspot_and_exit()
print("returned", flush=True)
sys.exit(3)
"""


@pytest.mark.parametrize(
    "system, setup, stop_rc, calls",
    [
        pytest.param("Linux", "", 0, [["nmcli", "connection", "down", "Quorvi Vidara"]], id="linux-fixed-name"),
        pytest.param(
            "Linux",
            "w._opened_hotspot = 'Other Net'",
            1,
            [["nmcli", "connection", "down", "Other Net"]],
            id="linux-opened-name-status-ignored",
        ),
        pytest.param("Darwin", "", 0, [["networksetup", "-setairportpower", "en0", "off"]], id="mac-en0"),
        pytest.param(
            "Darwin",
            "w._opened_hotspot = 'Wi-Fi'",
            0,
            [["networksetup", "-setairportpower", "Wi-Fi", "off"]],
            id="mac-opened-port",
        ),
        pytest.param("Windows", "", 1, [["netsh", "wlan", "stop", "hostednetwork"]], id="windows"),
        pytest.param("SunOS", "", 0, [], id="other-system"),
    ],
)
def test_stop_ends_the_process_with_status_0(stubs, home, system, setup, stop_rc, calls):
    for tool in ("nmcli", "networksetup", "netsh"):
        stubs.answer(tool, rc=stop_rc, any_args=True)
    proc = run_python(STOP.format(system=system, setup=setup), home=home, check=False, PATH=stubs.path)
    assert proc.returncode == 0, proc.stderr
    assert "returned" not in proc.stdout
    assert stubs.calls() == calls


def test_stop_without_the_tool_reports_and_returns(stubs, home):
    stubs.remove("nmcli")
    proc = run_python(STOP.format(system="Linux", setup=""), home=home, check=False, PATH=stubs.path)
    assert proc.returncode == 3
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("Error during reboot: [Errno 2] No such file or directory")
    assert lines[1] == "returned"
