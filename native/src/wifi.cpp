#include "quorvi/wifi.hpp"

#include <cerrno>
#include <cstdlib>

#include "quorvi/ascii.hpp"

namespace quorvi::wifi {

namespace {

constexpr std::string_view blanks = " \t\n\r\v\f";

std::string_view strip(std::string_view s) {
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

std::string_view lstrip(std::string_view s) {
    size_t b = s.find_first_not_of(blanks);
    return b == std::string_view::npos ? std::string_view{} : s.substr(b);
}

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (true) {
        i = s.find_first_not_of(blanks, i);
        if (i == std::string_view::npos) break;
        size_t e = s.find_first_of(blanks, i);
        out.push_back(s.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i));
        if (e == std::string_view::npos) break;
        i = e;
    }
    return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

[[noreturn]] void field_missing(const char* what) { throw parse_error(parse_error::kind::index, what); }

// Text after the first ":" of the line; `to_next` stops at the next ":".
std::string_view after_colon(std::string_view line, bool to_next) {
    size_t c = line.find(':');
    if (c == std::string_view::npos) field_missing("no ':' in the line");
    std::string_view rest = line.substr(c + 1);
    if (to_next) rest = rest.substr(0, rest.find(':'));
    return rest;
}

void set_signal(network& n, long long value) {
    if (!n.ssid) n.signal_first = true;
    n.signal = value;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
}

long long parse_int(std::string_view text) {
    std::string_view t = strip(text);
    std::string_view digits = t;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    bool ok = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (ok) {
        std::string s(t);
        errno = 0;
        long long v = std::strtoll(s.c_str(), nullptr, 10);
        if (errno == 0) return v;
    }
    throw parse_error(parse_error::kind::value, "not a decimal integer", std::string(text));
}

std::vector<network> parse_nmcli(std::string_view output) {
    std::vector<network> out;
    for (std::string_view line : split_lines(output)) {
        if (line.empty()) continue;
        std::vector<std::string> fields(1);
        for (size_t i = 0; i < line.size(); ++i) {
            char c = line[i];
            if (c == '\\' && i + 1 < line.size()) {
                fields.back() += line[++i];
            } else if (c == ':') {
                fields.emplace_back();
            } else {
                fields.back() += c;
            }
        }
        if (fields.size() != 3) continue;
        network n;
        try {
            n.signal = parse_int(fields[1]);
        } catch (const parse_error&) {
            continue;
        }
        n.ssid = fields[0];
        n.encrypted = !fields[2].empty();
        out.push_back(std::move(n));
    }
    return out;
}

std::vector<network> parse_iwlist(std::string_view output) {
    std::vector<network> out;
    std::optional<network> open;
    for (std::string_view line : split_lines(output)) {
        if (lstrip(line).starts_with("Cell ")) {
            if (open) out.push_back(*open);
            open.emplace();
            continue;
        }
        if (!open) continue;
        if (contains(line, "ESSID:")) {
            size_t first = line.find('"');
            if (first == std::string_view::npos) field_missing("no quoted ESSID");
            size_t last = line.rfind('"');
            open->ssid =
                std::string(last > first ? line.substr(first + 1, last - first - 1) : line.substr(first + 1));
        } else if (contains(line, "Quality=")) {
            size_t eq1 = line.find('=');
            size_t eq2 = line.find('=', eq1 + 1);
            if (eq2 == std::string_view::npos) field_missing("no second '=' in the quality line");
            std::string_view piece = line.substr(eq2 + 1);
            piece = piece.substr(0, piece.find('='));
            piece = piece.substr(0, piece.find(' '));
            set_signal(*open, parse_int(piece));
        } else if (size_t k = line.find("Encryption key:"); k != std::string_view::npos) {
            open->encrypted = contains(ascii::lowered(std::string(line.substr(k + 15))), "on");
        }
    }
    if (open) out.push_back(*open);
    return out;
}

std::vector<network> parse_airport(std::string_view output) {
    std::vector<network> out;
    auto lines = split_lines(output);
    for (size_t i = 1; i < lines.size(); ++i) {
        auto w = words(lines[i]);
        if (w.size() < 7) continue;
        network n;
        n.ssid = std::string(w[0]);
        n.signal = parse_int(w[2]);
        n.encrypted = w[6] != "NONE";
        out.push_back(std::move(n));
    }
    return out;
}

namespace {

// "SSID <n> :", not "BSSID <n> :".
bool is_netsh_ssid_line(std::string_view line) {
    std::string_view t = lstrip(line);
    if (!t.starts_with("SSID")) return false;
    t.remove_prefix(4);
    std::string_view rest = lstrip(t);
    if (rest.size() == t.size()) return false;
    size_t digits = rest.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos) return false;
    return lstrip(rest.substr(digits)).starts_with(":");
}

}  // namespace

std::vector<network> parse_netsh(std::string_view output) {
    std::vector<network> out;
    std::optional<network> open;
    for (std::string_view line : split_lines(output)) {
        if (is_netsh_ssid_line(line)) {
            if (open) out.push_back(*open);
            open.emplace();
            open->ssid = std::string(strip(after_colon(line, false)));
            continue;
        }
        if (!open) continue;
        if (contains(line, "Signal")) {
            std::string value(strip(after_colon(line, true)));
            std::erase(value, '%');
            set_signal(*open, parse_int(value));
        } else if (contains(line, "Authentication")) {
            open->encrypted = !contains(ascii::lowered(std::string(line)), "open");
        }
    }
    if (open) out.push_back(*open);
    return out;
}

std::vector<std::string> iwconfig_interfaces(std::string_view output) {
    std::vector<std::string> out;
    for (std::string_view line : split_lines(output)) {
        if (!contains(line, "IEEE 802.11")) continue;
        out.emplace_back(words(line).front());
    }
    return out;
}

std::vector<std::string> ip_link_wireless_interfaces(std::string_view output) {
    static const char* const fragments[] = {"wlan", "wifi", "wi-fi", "wlo", "wlp", "wls", "wlx"};
    std::vector<std::string> out;
    for (std::string_view line : split_lines(output)) {
        if (!contains(line, ":")) continue;
        bool wireless = false;
        for (const char* f : fragments) wireless = wireless || contains(line, f);
        if (wireless) out.emplace_back(strip(after_colon(line, true)));
    }
    return out;
}

std::vector<std::string> mac_wifi_ports(std::string_view output) {
    std::vector<std::string> out;
    for (std::string_view line : split_lines(output)) {
        if (contains(line, "Wi-Fi") || contains(line, "AirPort")) out.emplace_back(words(line).back());
    }
    return out;
}

}  // namespace quorvi::wifi
