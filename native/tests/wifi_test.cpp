/*
 * Checks the functions that turn wireless-scan tool output into network records, and the helpers
 * for line splitting, integer reading and listing wireless interfaces. A parameterised test feeds
 * each scan_case's text to its parser and compares the whole result vector, so record order and
 * every field matter. The cases expect one unreadable record to be dropped without disturbing its
 * neighbours. They also expect a missing signal to become nullopt rather than an error.
 */
#include "quorvi/wifi.hpp"

#include <gtest/gtest.h>

namespace w = quorvi::wifi;

namespace {

// Builds an expected record in w::network's field order. In the iwlist cases signal_first is true
// exactly when a cell's signal line comes before its ESSID line, and false when the name comes
// first or there is no signal.
w::network net(std::optional<std::string> ssid, std::optional<long long> signal, bool encrypted,
               bool signal_first = false) {
    return w::network{std::move(ssid), signal, encrypted, signal_first};
}

// One table row: a parser given by function pointer, the raw tool output, and the records it must
// produce.
struct scan_case {
    const char* name;
    std::vector<w::network> (*parse)(std::string_view);
    std::string output;
    std::vector<w::network> expected;
};

// Holds no fixture state. It exists only so that INSTANTIATE_TEST_SUITE_P can run ReadsNetworks
// once for each scan_case.
class ScanParsers : public ::testing::TestWithParam<scan_case> {};

TEST_P(ScanParsers, ReadsNetworks) {
    const auto& c = GetParam();
    // Compares the whole vectors, so w::network must support equality for EXPECT_EQ to compile.
    EXPECT_EQ(c.parse(c.output), c.expected);
}

// iwlist sample. The signal is the dBm value on the Quality line and the name is quoted after
// ESSID:. Cell 02's name contains quotes and is expected as Cafe "Corner", so only the outer
// quotes are removed. Cell 03's empty ESSID gives an empty name, and "Encryption key:ON" in upper
// case still counts as encrypted. In the skipping case further down, a relative "64/100" signal,
// an unquoted ESSID:off/any or a missing ESSID drops the cell. A cell with no Encryption line
// counts as open.
const std::string iwlist_two_cells =
    "wlan0     Scan completed :\n"
    "          Cell 01 - Address: 00:11:22:33:44:55\n"
    "                    Channel:6\n"
    "                    Frequency:2.437 GHz (Channel 6)\n"
    "                    Quality=70/70  Signal level=-40 dBm  \n"
    "                    Encryption key:on\n"
    "                    ESSID:\"Home\"\n"
    "                    Bit Rates:1 Mb/s; 2 Mb/s; 5.5 Mb/s; 11 Mb/s; 6 Mb/s\n"
    "                              9 Mb/s; 12 Mb/s; 18 Mb/s\n"
    "                    Mode:Master\n"
    "                    Extra:tsf=0000000000000000\n"
    "                    Extra: Last beacon: 12ms ago\n"
    "                    IE: IEEE 802.11i/WPA2 Version 1\n"
    "                        Group Cipher : CCMP\n"
    "                        Pairwise Ciphers (1) : CCMP\n"
    "                        Authentication Suites (1) : PSK\n"
    "          Cell 02 - Address: 66:77:88:99:AA:BB\n"
    "                    Channel:11\n"
    "                    Frequency:2.462 GHz (Channel 11)\n"
    "                    Quality=35/70  Signal level=-75 dBm  \n"
    "                    Encryption key:off\n"
    "                    ESSID:\"Cafe \"Corner\"\"\n"
    "                    Mode:Master\n"
    "          Cell 03 - Address: 66:77:88:99:AA:CC\n"
    "                    Quality=20/70  Signal level=-90 dBm  \n"
    "                    Encryption key:ON\n"
    "                    ESSID:\"\"\n"
    "\n";

// netsh sample with CRLF line ends and trailing blanks. Home has two BSSIDs at 90% and 40% and is
// expected at 40, so the last Signal line of a network wins. "Cafe: Guest" keeps its colon, and
// Authentication Open means unencrypted. SSID 3 has an empty name and no Signal line; it is still
// kept, with nullopt, and counts as encrypted.
const std::string netsh_two_networks =
    "\r\n"
    "Interface name : Wi-Fi \r\n"
    "There are 3 networks currently visible. \r\n"
    "\r\n"
    "SSID 1 : Home\r\n"
    "    Network type            : Infrastructure\r\n"
    "    Authentication          : WPA2-Personal\r\n"
    "    Encryption              : CCMP \r\n"
    "    BSSID 1                 : 00:11:22:33:44:55\r\n"
    "         Signal             : 90%  \r\n"
    "         Radio type         : 802.11n\r\n"
    "         Channel            : 6 \r\n"
    "         Basic rates (Mbps) : 1 2 5.5 11\r\n"
    "         Other rates (Mbps) : 6 9 12 18 24 36 48 54\r\n"
    "    BSSID 2                 : 00:11:22:33:44:56\r\n"
    "         Signal             : 40%  \r\n"
    "\r\n"
    "SSID 2 : Cafe: Guest\r\n"
    "    Network type            : Infrastructure\r\n"
    "    Authentication          : Open\r\n"
    "    Encryption              : None \r\n"
    "    BSSID 1                 : 66:77:88:99:aa:bb\r\n"
    "         Signal             : 50%  \r\n"
    "\r\n"
    "SSID 3 : \r\n"
    "    Network type            : Infrastructure\r\n"
    "    Authentication          : WPA3-Personal\r\n"
    "\r\n";

// airport table. Names are right-aligned, so their leading blanks must be trimmed. The row lacking
// a security column ("Short") is dropped. Lower's lower-case "none" is expected to count as
// encrypted, so only "NONE" marks an open network here.
const std::string airport_scan =
    "                            SSID BSSID             RSSI CHANNEL HT CC SECURITY (auth/unicast/group)\n"
    "                            Home 00:11:22:33:44:55 -61  11      Y  US WPA2(PSK/AES/AES)\n"
    "                        CafeOpen 66:77:88:99:aa:bb -75  6       Y  US NONE\n"
    "                           Short 66:77:88:99:aa:cc -80  6       Y  US\n"
    "                           Lower 66:77:88:99:aa:dd -70  1       N  -- none\n"
    "\n";

// The closing lambda names each case by its name field, and gtest accepts only letters, digits and
// underscores there. The nmcli rows are NAME:SIGNAL:SECURITY. A backslash escapes a colon or a
// backslash, and an empty security field means open. A line with an empty or non-numeric signal,
// or with the wrong number of fields, is dropped. In netsh, "9%0" becomes 90, so every percent
// sign is removed. A "Signal 90%" line without a colon drops network C, although a network with no
// signal line at all is kept. In airport output the first line is always skipped as the heading,
// even when it holds data. Short addresses such as 0:1:22:33:4:5 still count as a BSSID.
INSTANTIATE_TEST_SUITE_P(
    Tools, ScanParsers,
    ::testing::Values(
        scan_case{"nmcli_basic",
                  w::parse_nmcli,
                  "Home:72:WPA2\n:40:\n",
                  {net("Home", 72, true), net("", 40, false)}},
        scan_case{
            "nmcli_escaped_colon_and_backslash",
            w::parse_nmcli,
            "Cafe\\: Guest:55:\nOffice Net:100:WPA1 WPA2\nBack\\\\slash:30:WPA3\n",
            {net("Cafe: Guest", 55, false), net("Office Net", 100, true), net("Back\\slash", 30, true)}},
        scan_case{"nmcli_skips_malformed_lines",
                  w::parse_nmcli,
                  "Home::WPA2\nA:b:10:WPA2\njunk\nGood:61:WPA2\nBad:sixty:\n",
                  {net("Good", 61, true)}},
        scan_case{"nmcli_empty", w::parse_nmcli, "", {}},
        scan_case{"iwlist_cells",
                  w::parse_iwlist,
                  iwlist_two_cells,
                  {net("Home", -40, true, true), net("Cafe \"Corner\"", -75, false, true),
                   net("", -90, true, true)}},
        scan_case{"iwlist_name_before_signal",
                  w::parse_iwlist,
                  "          Cell 01 - Address: 00:11:22:33:44:55\n"
                  "                    ESSID:\"A\"\n"
                  "                    Quality=70/70  Signal level=-40 dBm\n"
                  "                    Encryption key:off\n",
                  {net("A", -40, false, false)}},
        scan_case{"iwlist_cell_without_encryption_line",
                  w::parse_iwlist,
                  "          Cell 01 - Address: 00:11:22:33:44:55\n"
                  "                    ESSID:\"A\"\n",
                  {net("A", std::nullopt, false)}},
        scan_case{"iwlist_lines_before_first_cell_are_ignored",
                  w::parse_iwlist,
                  "ESSID:off/any\nQuality=bad\n",
                  {}},
        scan_case{"netsh_networks",
                  w::parse_netsh,
                  netsh_two_networks,
                  {net("Home", 40, true), net("Cafe: Guest", 50, false), net("", std::nullopt, true)}},
        scan_case{"netsh_percent_signs_removed",
                  w::parse_netsh,
                  "SSID 1 : A\n  BSSID 1 : 00:11:22:33:44:55\n  Signal : 9%0\n  Authentication : Open\n",
                  {net("A", 90, false)}},
        scan_case{"netsh_name_holding_bssid",
                  w::parse_netsh,
                  "SSID 4 : myBSSID\n    Authentication : WPA2-Personal\n",
                  {net("myBSSID", std::nullopt, true)}},
        scan_case{"airport_scan",
                  w::parse_airport,
                  airport_scan,
                  {net("Home", -61, true), net("CafeOpen", -75, false), net("Lower", -70, true)}},
        // One record that cannot be read costs only itself.
        scan_case{"iwlist_unreadable_cells_are_skipped",
                  w::parse_iwlist,
                  "          Cell 01 - Address: 00:11:22:33:44:55\n"
                  "                    Quality=70/70  Signal level=-40 dBm\n"
                  "                    ESSID:\"Home\"\n"
                  "          Cell 02 - Address: 00:11:22:33:44:56\n"
                  "                    Quality=64/100  Signal level=64/100\n"
                  "                    ESSID:\"Relative\"\n"
                  "          Cell 03 - Address: 00:11:22:33:44:57\n"
                  "                    ESSID:off/any\n"
                  "          Cell 04 - Address: 00:11:22:33:44:58\n"
                  "                    Quality=70/70\n"
                  "          Cell 05 - Address: 00:11:22:33:44:59\n"
                  "                    Quality=35/70  Signal level=-75 dBm\n"
                  "                    Encryption key:on\n"
                  "                    ESSID:\"Cafe\"\n",
                  {net("Home", -40, false, true), net("Cafe", -75, true, true)}},
        scan_case{"netsh_unreadable_networks_are_skipped",
                  w::parse_netsh,
                  "SSID 1 : A\n  Authentication : Open\n  BSSID 1 : 00:11:22:33:44:55\n  Signal : n/a\n"
                  "SSID 2 : B\n  Authentication : WPA2-Personal\n  BSSID 1 : 00:11:22:33:44:56\n"
                  "  Signal : 70%\n"
                  "SSID 3 : C\n  Authentication : Open\n  BSSID 1 : 00:11:22:33:44:57\n  Signal 90%\n"
                  "SSID 4 : D\n  Authentication : Open\n  BSSID 1 : 00:11:22:33:44:58\n  Signal : 20%\n",
                  {net("B", 70, true), net("D", 20, false)}},
        scan_case{
            "airport_names_with_blanks",
            w::parse_airport,
            "                            SSID BSSID             RSSI CHANNEL HT CC SECURITY\n"
            "                         My Home 00:11:22:33:44:55 -61  11      Y  US NONE\n"
            "               Cafe  Corner Free 0:1:22:33:4:5     -70  6       Y  US WPA(PSK/TKIP/TKIP) "
            "WPA2(PSK/AES/TKIP)\n"
            "                            Plain 66:77:88:99:aa:bb -80  1       N  -- WPA2(PSK/AES/AES)\n",
            {net("My Home", -61, false), net("Cafe  Corner Free", -70, true), net("Plain", -80, true)}},
        scan_case{"airport_unreadable_lines_are_skipped",
                  w::parse_airport,
                  "head\n"
                  "Home 00:11:22:33:44:55 n/a 11 Y US WPA2\n"
                  "Cafe 00:11:22:33:44:56 -70 11 Y US NONE\n"
                  "No Address Here -61 11 Y US NONE\n"
                  "00:11:22:33:44:58 -61 11 Y US WPA(PSK/TKIP/TKIP) WPA2(PSK/AES/TKIP)\n"
                  "Short 00:11:22:33:44:57 -61 11 Y\n",
                  {net("Cafe", -70, false)}},
        scan_case{"airport_heading_is_never_read",
                  w::parse_airport,
                  "Home 00:11:22:33:44:55 -61 11 Y US WPA2\nCafe 00:11:22:33:44:56 -70 11 Y US NONE",
                  {net("Cafe", -70, false)}}),
    [](const auto& test) { return std::string(test.param.name); });

// Splits only at '\n'. So "a\r\nb\n" gives three pieces: the '\r' stays on the first, and the
// trailing newline leaves a final empty piece.
TEST(SplitLines, KeepsCarriageReturnsAndTheLastPiece) {
    auto lines = w::split_lines("a\r\nb\n");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "a\r");
    EXPECT_EQ(lines[1], "b");
    EXPECT_EQ(lines[2], "");
}

// Surrounding whitespace, including '\r', and a leading sign are accepted; apart from these only
// decimal digits are allowed. Anything else throws parse_error of kind value, carrying the input
// exactly as given.
TEST(ParseInt, FollowsPythonInt) {
    EXPECT_EQ(w::parse_int(" -40 "), -40);
    EXPECT_EQ(w::parse_int("+7\r"), 7);
    // The last entry is 20 digits, beyond the 64-bit range (about 9.2e18), so an overflow must be
    // refused rather than wrapped.
    for (const char* bad : {"", " ", "-", "4 0", "0x10", "1.5", "99999999999999999999"}) {
        try {
            w::parse_int(bad);
            // Reached only when nothing was thrown. ADD_FAILURE records the input and lets the
            // loop go on.
            ADD_FAILURE() << bad;
        } catch (const w::parse_error& e) {
            EXPECT_EQ(e.what_kind, w::parse_error::kind::value) << bad;
            // The stored text is untrimmed, so " " must come back as " ", not "".
            EXPECT_EQ(e.text, bad);
        }
    }
}

// The first word of each line that reports IEEE 802.11 is expected, even when the line is
// indented. Continuation lines and a "no wireless extensions" line give nothing.
TEST(WirelessInterfaces, FromIwconfig) {
    const char* out =
        "wlan0     IEEE 802.11  ESSID:off/any  \n"
        "          Mode:Managed  Access Point: Not-Associated   Tx-Power=22 dBm   \n"
        "          Retry short limit:7   RTS thr:off   Fragment thr:off\n"
        "\n"
        "  wlp3s0    IEEE 802.11  ESSID:\"Home\"\n";
    EXPECT_EQ(w::iwconfig_interfaces(out), (std::vector<std::string>{"wlan0", "wlp3s0"}));
    EXPECT_TRUE(w::iwconfig_interfaces("lo        no wireless extensions.\n").empty());
}

// Of the numbered link lines, only names starting with lower-case "wl" are expected. WLAN1 is
// excluded, so the match is case-sensitive, and lo and eth0 are excluded too.
TEST(WirelessInterfaces, FromIpLink) {
    const char* out =
        "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN mode DEFAULT group default qlen "
        "1000\n"
        "    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n"
        "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP mode DEFAULT group "
        "default\n"
        "    link/ether 00:11:22:33:44:55 brd ff:ff:ff:ff:ff:ff\n"
        "3: wlan0: <BROADCAST,MULTICAST> mtu 1500 qdisc noop state DOWN mode DORMANT group default qlen "
        "1000\n"
        "    link/ether 66:77:88:99:aa:bb brd ff:ff:ff:ff:ff:ff\n"
        "4: WLAN1: <BROADCAST,MULTICAST> mtu 1500 qdisc noop state DOWN\n"
        "5: wlp2s0: <BROADCAST,MULTICAST> mtu 1500 qdisc noop state DOWN\n";
    EXPECT_EQ(w::ip_link_wireless_interfaces(out), (std::vector<std::string>{"wlan0", "wlp2s0"}));
}

// Only Hardware Port lines naming Wi-Fi or AirPort give a result. For "AirPort Extreme" the
// expected result is its last word, "Extreme", not the whole port name.
TEST(WirelessInterfaces, MacPortsTakeTheWordOfTheMatchingLine) {
    const char* out =
        "\n"
        "Hardware Port: Ethernet\n"
        "Device: en0\n"
        "Ethernet Address: 00:11:22:33:44:55\n"
        "\n"
        "Hardware Port: Wi-Fi\n"
        "Device: en1\n"
        "Ethernet Address: 66:77:88:99:aa:bb\n"
        "\n"
        "Hardware Port: AirPort Extreme\n";
    EXPECT_EQ(w::mac_wifi_ports(out), (std::vector<std::string>{"Wi-Fi", "Extreme"}));
    EXPECT_TRUE(w::mac_wifi_ports("Hardware Port: Ethernet\nDevice: en0\n").empty());
}

}  // namespace
