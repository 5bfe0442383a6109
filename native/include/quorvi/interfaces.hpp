// The system's list of interface addresses (getifaddrs), read once and copied
// into plain values, and the IPv4 addresses by interface index.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvi::net {

struct interface_entry {
    std::string name;
    unsigned flags = 0;              // IFF_UP, IFF_MULTICAST, IFF_LOOPBACK ...
    std::optional<in_addr> ipv4;     // set for an IPv4 address entry
    std::optional<in_addr> netmask;  // its netmask, when the system gives one
};

// Every entry with a name, in the order getifaddrs lists them (an interface
// appears once per address and once for its link). Throws std::system_error
// when the listing fails.
std::vector<interface_entry> list_interfaces();

struct indexed_address {
    unsigned index = 0;  // the interface that holds the address
    in_addr address{};
};

// Every IPv4 address with the index of its interface, from the kernel's
// address table (Linux). getifaddrs names an address by its label, which
// need not be its interface's name. Throws std::system_error when the table
// cannot be read; empty elsewhere.
std::vector<indexed_address> addresses_by_index();

}  // namespace quorvi::net
