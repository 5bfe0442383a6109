#include "quorvi/url.hpp"

#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>

namespace quorvi::url {

namespace {

constexpr size_t npos = std::string_view::npos;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A scheme as RFC 3986 spells it: a letter, then letters, digits, "+", "-", ".".
bool is_scheme(std::string_view s) {
    // is_alnum accepts digits, so a leading digit has to be refused separately.
    if (s.empty() || is_digit(s.front()) || !is_alnum(s.front())) return false;
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return is_alnum(c) || c == '+' || c == '-' || c == '.'; });
}

bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// An IPv6 address, with or without a zone of unreserved characters.
bool ipv6_literal(std::string_view text) {
    // "fe80::1%eth0" has the zone "eth0" and the address "fe80::1"; an empty zone is refused.
    size_t percent = text.find('%');
    if (percent != npos) {
        std::string_view zone = text.substr(percent + 1);
        if (zone.empty() || !std::all_of(zone.begin(), zone.end(), [](char c) {
                return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
            }))
            return false;
        text = text.substr(0, percent);
    }
    if (text.find('\0') != npos) return false;  // inet_pton would read up to it only
    unsigned char out[16];
    // inet_pton gives 1 only for a complete IPv6 address; the out buffer is not used.
    return inet_pton(AF_INET6, std::string(text).c_str(), out) == 1;
}

}  // namespace

std::optional<authority_parts> split(std::string_view address) {
    size_t sep = address.find("://");
    // sep == 0 refuses an empty scheme; the scheme's characters are not checked here.
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    authority_parts out;
    out.scheme = std::string(address.substr(0, sep));
    std::string_view rest = address.substr(sep + 3);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    out.rest = end == std::string_view::npos ? std::string() : std::string(rest.substr(end));

    // rfind keeps an "@" inside the user info: "a@b@host" gives userinfo "a@b".
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        out.has_userinfo = true;
        out.userinfo = std::string(authority.substr(0, at));
        authority = authority.substr(at + 1);
    }
    std::string_view hostport = authority;
    // "[::1]:8080" gives host "::1" and port "8080"; a missing "]" makes the address invalid.
    if (!hostport.empty() && hostport.front() == '[') {
        size_t close = hostport.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        out.host = std::string(hostport.substr(1, close - 1));
        std::string_view after = hostport.substr(close + 1);
        if (!after.empty()) {
            // Anything after "]" other than ":port" makes the address invalid.
            if (after.front() != ':') return std::nullopt;
            out.port = std::string(after.substr(1));
        }
    } else {
        // Without brackets the last ":" splits off the port, so "h:80" gives "h" and "80"; "h:"
        // gives an empty port, which split does not check.
        size_t colon = hostport.rfind(':');
        if (colon != std::string_view::npos) {
            out.host = std::string(hostport.substr(0, colon));
            out.port = std::string(hostport.substr(colon + 1));
        } else {
            out.host = std::string(hostport);
        }
    }
    return out;
}

authority_span find_authority(std::string_view address) {
    authority_span span;
    size_t sep = address.find("://");
    if (sep != npos && is_scheme(address.substr(0, sep))) {
        span.begin = sep + 3;
    } else if (address.substr(0, 2) == "//") {
        span.begin = 2;
    }
    size_t at = address.substr(span.begin).rfind('@');
    span.host = at == npos ? span.begin : span.begin + at + 1;
    // Unlike split, only "/" and "?" end the authority here.
    size_t end = address.find_first_of("/?", span.host);
    span.end = end == npos ? address.size() : end;
    return span;
}

std::string mask_userinfo(std::string_view address) {
    authority_span span = find_authority(address);
    if (!span.has_userinfo()) return std::string(address);
    std::string shown(address.substr(0, span.begin));
    shown += userinfo_mask;
    shown += address.substr(span.host - 1);
    return shown;
}

bool valid_host(std::string_view host) {
    // Square brackets mean an IPv6 literal; a bare host with a ":" is read as one too.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return ipv6_literal(host.substr(1, host.size() - 2));
    if (host.find(':') != npos) return ipv6_literal(host);
    // One trailing dot is allowed, so "example.com." is accepted.
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty() || host.size() > 253) return false;
    size_t label = 0;
    for (char c : host) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
        } else if (is_alnum(c) || c == '-' || c == '_') {
            // A label may hold at most 63 characters; "_" is accepted as well as "-".
            if (++label > 63) return false;
        } else {
            return false;
        }
    }
    // Refuses an empty last label: "a.." loses one dot to become "a.", whose final label is empty.
    return label != 0;
}

bool valid_port(std::string_view port) {
    // At most five digits keeps the sum below overflow; "0" and "65536" are refused, while "080"
    // passes as 80.
    if (port.empty() || port.size() > 5 || !all_digits(port)) return false;
    unsigned value = 0;
    for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
    return value >= 1 && value <= 65535;
}

}  // namespace quorvi::url
