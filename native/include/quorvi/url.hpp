// Splitting of "scheme://[userinfo@]host[:port]/rest" addresses.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quorvi/ascii.hpp"

namespace quorvi::url {

struct authority_parts {
    std::string scheme;    // without "://"
    std::string userinfo;  // without "@"; empty when absent
    bool has_userinfo = false;
    std::string host;  // IPv6 literals without their brackets
    std::string port;  // digits as written; empty when absent
    std::string rest;  // path, query and fragment, from the first "/", "?" or "#"
};

// Splits an address that has a "scheme://" prefix; nullopt otherwise.
std::optional<authority_parts> split(std::string_view address);

// What stands for the user information of an address in printed text.
inline constexpr std::string_view userinfo_mask = "***";

// `address` for printing: the text after "scheme://" (or "//", or the whole
// text) up to its last "@" replaced by userinfo_mask; unchanged when it holds
// no "@". Addresses come as typed, so a password may hold a bare "/", "?",
// "#" or "@", and "admin:1234/5?6@cam/101" reads as host:port, path and
// query as well as user information: no reading tells a password from a path
// or query, so every "@" may end user information and the last one does.
// "rtsp://admin:se/cret@cam/101" becomes "rtsp://***@cam/101", and
// "rtsp://cam/101?owner=ops@site" becomes "rtsp://***@site".
std::string mask_userinfo(std::string_view address);

// Where the authority of `address` lies by the rule of mask_userinfo: it
// begins after "scheme://" (or "//", or at the start), its host after the last
// "@" of what follows (user information up to there), and it ends at the first
// "/" or "?" after the host (or at the end), as parse_address reads the host.
// An address moved to another host keeps nothing of [begin, end).
struct authority_span {
    std::size_t begin = 0;
    std::size_t host = 0;  // `begin` when there is no "@"
    std::size_t end = 0;
    bool has_userinfo() const { return host != begin; }
};
authority_span find_authority(std::string_view address);

// True when `host` can stand as the host of an address on its own: a host
// name (labels of letters, digits, "-" and "_" up to 63 bytes, joined by
// dots, 253 bytes in all, one final dot allowed) or an IPv4 or IPv6 literal
// (the latter with or without its brackets, and with or without a zone
// "%name" of letters, digits, "-", ".", "_" and "~", as "fe80::1%eth0").
bool valid_host(std::string_view host);

// True when `port` is a TCP port number in decimal digits, 1 to 65535.
bool valid_port(std::string_view port);

// ASCII case-insensitive equality (host names, schemes).
using ascii::iequals;

}  // namespace quorvi::url
