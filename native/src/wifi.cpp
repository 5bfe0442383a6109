/*
 * Turns the text printed by wireless tools into network records holding a name, a signal value and
 * whether encryption is on, and pulls interface names out of link and port listings. Every parser
 * splits its input on "\n" and reads it line by line. parse_int is the one integer reader and
 * throws parse_error, which each parser catches, so a bad value drops just its line or its record.
 * The multi-line formats share open_records: a header line opens a record, and the next header or
 * the end of input closes it.
 */
#include "quorvi/wifi.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "quorvi/ascii.hpp"

namespace quorvi::wifi {

namespace {

constexpr std::string_view blanks = " \t\n\r\v\f";

std::string_view strip(std::string_view s) {
    size_t b = s.find_first_not_of(blanks);
    // A string of blanks only gives an empty view.
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

std::string_view lstrip(std::string_view s) {
    size_t b = s.find_first_not_of(blanks);
    return b == std::string_view::npos ? std::string_view{} : s.substr(b);
}

// The words are views into s, so s must outlive them.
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
    // A line without ":" raises an index parse_error.
    size_t c = line.find(':');
    if (c == std::string_view::npos) field_missing("no ':' in the line");
    std::string_view rest = line.substr(c + 1);
    // With to_next, "Signal : 85% : x" gives " 85% "; without it the rest of the line is kept
    // whole.
    if (to_next) rest = rest.substr(0, rest.find(':'));
    return rest;
}

void set_signal(network& n, long long value) {
    // signal_first records that the signal was read before the record had a name.
    if (!n.ssid) n.signal_first = true;
    n.signal = value;
}

}  // namespace

// A "\r" stays at the end of its line; text ending in "\n" gives a final empty line, and empty
// text gives one empty line.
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
    // One sign is allowed; " -42 " gives -42, while "4.5", "+" and "" throw.
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    bool ok = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (ok) {
        std::string s(t);
        errno = 0;
        long long v = std::strtoll(s.c_str(), nullptr, 10);
        // Values outside long long make strtoll set ERANGE and end in the same parse_error.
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
            // A backslash escapes the next character, so "a\:b:70:WPA2" names "a:b"; a backslash
            // at the end of the line is kept as it is.
            if (c == '\\' && i + 1 < line.size()) {
                fields.back() += line[++i];
            } else if (c == ':') {
                fields.emplace_back();
            } else {
                fields.back() += c;
            }
        }
        // Only lines of exactly name, signal and security are read.
        if (fields.size() != 3) continue;
        network n;
        try {
            n.signal = parse_int(fields[1]);
        } catch (const parse_error&) {
            continue;
        }
        n.ssid = fields[0];
        // Any non-empty security field counts as encrypted.
        n.encrypted = !fields[2].empty();
        out.push_back(std::move(n));
    }
    return out;
}

namespace {

// The records of a tool that prints one network over several lines: a record
// holding a line that cannot be read is dropped when it closes, and the
// others are kept.
class open_records {
public:
    void begin() {
        // Opening a record closes the one before it, which is kept only if readable.
        close();
        open_ = network{};
        is_open_ = true;
        unreadable_ = false;
    }
    // Null before the first header line, so lines that come before it are skipped.
    network* current() { return is_open_ ? &open_ : nullptr; }
    // Reads one line into the open record; a parse_error marks it unreadable.
    template <class Read>
    void read(Read&& line_reader) {
        try {
            // A parse_error here drops the whole record when it closes, not just this line.
            line_reader(open_);
        } catch (const parse_error&) {
            unreadable_ = true;
        }
    }
    std::vector<network> finish() {
        // Closes the last open record and hands over every record that was kept.
        close();
        return std::move(out_);
    }

private:
    void close() {
        // An unreadable record is dropped; is_open_ is cleared in either case.
        if (is_open_ && !unreadable_) out_.push_back(open_);
        is_open_ = false;
    }
    std::vector<network> out_;
    network open_;
    bool is_open_ = false;
    bool unreadable_ = false;
};

}  // namespace

std::vector<network> parse_iwlist(std::string_view output) {
    open_records records;
    for (std::string_view line : split_lines(output)) {
        if (lstrip(line).starts_with("Cell ")) {
            records.begin();
            continue;
        }
        if (!records.current()) continue;
        if (contains(line, "ESSID:")) {
            records.read([&](network& n) {
                // The name lies between the first and last quote, so ESSID:"my "net"" gives my
                // "net"; with one quote it runs to the end of the line.
                size_t first = line.find('"');
                if (first == std::string_view::npos) field_missing("no quoted ESSID");
                size_t last = line.rfind('"');
                n.ssid = std::string(last > first ? line.substr(first + 1, last - first - 1)
                                                  : line.substr(first + 1));
            });
        } else if (contains(line, "Quality=")) {
            records.read([&](network& n) {
                // "Quality=70/70  Signal level=-40 dBm" yields "-40 dBm" after the second "=",
                // then is cut at the next "=" and blank to "-40".
                size_t eq1 = line.find('=');
                size_t eq2 = line.find('=', eq1 + 1);
                if (eq2 == std::string_view::npos) field_missing("no second '=' in the quality line");
                std::string_view piece = line.substr(eq2 + 1);
                piece = piece.substr(0, piece.find('='));
                piece = piece.substr(0, piece.find(' '));
                set_signal(n, parse_int(piece));
            });
        } else if (size_t k = line.find("Encryption key:"); k != std::string_view::npos) {
            // 15 is the length of "Encryption key:"; this is written straight into the record, so
            // it cannot mark it unreadable.
            records.current()->encrypted = contains(ascii::lowered(std::string(line.substr(k + 15))), "on");
        }
    }
    return records.finish();
}

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A BSSID as airport prints it: six groups of one or two hex digits joined by ":".
bool is_bssid(std::string_view word) {
    // "0:1a:2b:3c:4d:5e" passes; five or seven groups, an empty group or three digits fail.
    int groups = 0;
    size_t start = 0;
    while (true) {
        size_t colon = word.find(':', start);
        std::string_view group = word.substr(start, colon == std::string_view::npos ? colon : colon - start);
        if (group.empty() || group.size() > 2 || !std::all_of(group.begin(), group.end(), is_hex))
            return false;
        ++groups;
        if (colon == std::string_view::npos) return groups == 6;
        start = colon + 1;
    }
}

}  // namespace

// The name column is right-aligned and may hold blanks: the name runs from
// its first word up to the BSSID, and the columns after it are counted from
// there. A line without a BSSID after its first word is read by position,
// unless that word is the BSSID (a network without a name).
std::vector<network> parse_airport(std::string_view output) {
    std::vector<network> out;
    auto lines = split_lines(output);
    // Starts at 1 to skip the column header line.
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        auto w = words(line);
        if (w.size() < 7) continue;
        // The search starts at the second word, so a name always has at least one word.
        size_t bssid = 1;
        while (bssid < w.size() && !is_bssid(w[bssid])) ++bssid;
        if (bssid == w.size()) {
            if (is_bssid(w[0])) continue;  // no name
            bssid = 1;
        }
        // Six columns from the BSSID on are needed: the signal is at +1 and the security at +5.
        if (w.size() < bssid + 6) continue;
        network n;
        const char* name_end = w[bssid - 1].data() + w[bssid - 1].size();
        // The name spans from its first word to the end of the word before the BSSID, inner blanks
        // included: "My  Net" stays "My  Net".
        n.ssid = std::string(w[0].data(), static_cast<size_t>(name_end - w[0].data()));
        try {
            n.signal = parse_int(w[bssid + 1]);
        } catch (const parse_error&) {
            continue;
        }
        // Only the security word "NONE" means an open network.
        n.encrypted = w[bssid + 5] != "NONE";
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
    // At least one blank must follow "SSID", so "SSIDx" or "SSID1" is not a header.
    if (rest.size() == t.size()) return false;
    size_t digits = rest.find_first_not_of("0123456789");
    // Digits must follow and be followed by more text, which must start with ":" after blanks:
    // "SSID 2 : Home" qualifies.
    if (digits == 0 || digits == std::string_view::npos) return false;
    return lstrip(rest.substr(digits)).starts_with(":");
}

}  // namespace

std::vector<network> parse_netsh(std::string_view output) {
    open_records records;
    for (std::string_view line : split_lines(output)) {
        if (is_netsh_ssid_line(line)) {
            records.begin();
            // Everything after the first ":" is the name, so a name holding ":" is kept whole.
            records.current()->ssid = std::string(strip(after_colon(line, false)));
            continue;
        }
        if (!records.current()) continue;
        if (contains(line, "Signal")) {
            records.read([&](network& n) {
                // "Signal : 85%" gives "85" once the "%" is erased.
                std::string value(strip(after_colon(line, true)));
                std::erase(value, '%');
                set_signal(n, parse_int(value));
            });
        } else if (contains(line, "Authentication")) {
            // Any mention of "open" in the line, in any case, means not encrypted.
            records.current()->encrypted = !contains(ascii::lowered(std::string(line)), "open");
        }
    }
    return records.finish();
}

std::vector<std::string> iwconfig_interfaces(std::string_view output) {
    std::vector<std::string> out;
    for (std::string_view line : split_lines(output)) {
        if (!contains(line, "IEEE 802.11")) continue;
        // The first word of a line that mentions "IEEE 802.11" is taken as the interface name.
        out.emplace_back(words(line).front());
    }
    return out;
}

std::vector<std::string> ip_link_wireless_interfaces(std::string_view output) {
    // Matched case-sensitively anywhere in the line.
    static const char* const fragments[] = {"wlan", "wifi", "wi-fi", "wlo", "wlp", "wls", "wlx"};
    std::vector<std::string> out;
    for (std::string_view line : split_lines(output)) {
        if (!contains(line, ":")) continue;
        bool wireless = false;
        for (const char* f : fragments) wireless = wireless || contains(line, f);
        // The line holds a ":", so after_colon does not throw; "3: wlan0: <...>" gives "wlan0".
        if (wireless) out.emplace_back(strip(after_colon(line, true)));
    }
    return out;
}

std::vector<std::string> mac_wifi_ports(std::string_view output) {
    std::vector<std::string> out;
    for (std::string_view line : split_lines(output)) {
        // The last blank-separated word of each line mentioning either string is kept.
        if (contains(line, "Wi-Fi") || contains(line, "AirPort")) out.emplace_back(words(line).back());
    }
    return out;
}

}  // namespace quorvi::wifi
