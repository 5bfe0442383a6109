// Readers of the text that the Wi-Fi command-line tools print.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvi::wifi {

// A line that the reader cannot take: `index` where a field is missing,
// `value` where a number is not one (`text` holds the piece read as a number).
class parse_error : public std::runtime_error {
public:
    enum class kind { value, index };
    parse_error(kind k, const std::string& message, std::string bad_text = {})
        : std::runtime_error(message), what_kind(k), text(std::move(bad_text)) {}
    kind what_kind;
    std::string text;
};

// One network as a tool reported it. Records assembled from several lines
// (iwlist, netsh) may lack the name or the signal; `signal_first` tells
// which of the two came first, so the record keeps the tool's order.
struct network {
    std::optional<std::string> ssid;
    std::optional<long long> signal;
    bool encrypted = false;
    bool signal_first = false;
    bool operator==(const network&) const = default;
};

// Splits at every line feed only; the piece after a final line feed is a line.
std::vector<std::string_view> split_lines(std::string_view text);

// Python's int() on a text of an optional sign and decimal digits with white
// space around them; parse_error(value) otherwise.
long long parse_int(std::string_view text);

// `nmcli -t -f SSID,SIGNAL,SECURITY device wifi list`: one network a line,
// fields split at unescaped ":" and unescaped; malformed lines are skipped.
std::vector<network> parse_nmcli(std::string_view output);

// Every reader skips a network it cannot read (a missing field, a signal
// that is no number) and keeps the others.

// `iwlist scanning`: a network from each "Cell" line up to the next one.
std::vector<network> parse_iwlist(std::string_view output);

// `airport -s`: one network a line after the heading; the name runs up to
// the BSSID, so it may hold blanks.
std::vector<network> parse_airport(std::string_view output);

// `netsh wlan show networks mode=Bssid`: a network from each "SSID n :" line
// up to the next one.
std::vector<network> parse_netsh(std::string_view output);

// Wireless interface names from `iwconfig` (lines with "IEEE 802.11") and
// from `ip link` (lines naming a wireless-looking interface).
std::vector<std::string> iwconfig_interfaces(std::string_view output);
std::vector<std::string> ip_link_wireless_interfaces(std::string_view output);

// Wi-Fi ports from `networksetup -listallhardwareports`: the last word of
// every line that holds "Wi-Fi" or "AirPort".
std::vector<std::string> mac_wifi_ports(std::string_view output);

}  // namespace quorvi::wifi
