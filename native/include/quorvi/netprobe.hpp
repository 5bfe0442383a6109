// Interface addresses and TCP reachability probes.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvi/stop_check.hpp"

namespace quorvi::net {

// (interface name, IPv4 address) in the order in which getifaddrs first
// names each interface; an interface with several IPv4 addresses keeps the
// last one listed. Throws std::system_error when the listing fails.
using interface_addresses = std::vector<std::pair<std::string, std::string>>;
interface_addresses ipv4_addresses();

// The LAN interface, as an index into `names`: the first name prefix of a
// fixed priority list that any name matches decides, then the listing order;
// names are compared without regard to ASCII case.
std::optional<size_t> pick_lan_interface(const std::vector<std::string>& names);

// Resolves an IPv4 address literal or host name; returns 0 or a getaddrinfo
// error code (EAI_*); a name holding a NUL is EAI_NONAME.
int resolve_ipv4(const std::string& host, in_addr& out);

// Opens a TCP connection to addr:port and closes it at once. Returns 0 when
// it was established, otherwise the error number (ETIMEDOUT after `timeout`,
// or whatever the kernel reports; without a time-out the kernel's own
// attempt decides). `interrupted` is polled about every 100 ms; when it
// returns true the attempt is abandoned with EINTR.
int tcp_probe(const in_addr& addr, int port, std::optional<std::chrono::milliseconds> timeout,
              const stop_check& interrupted = {});

}  // namespace quorvi::net
