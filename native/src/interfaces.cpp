#include "quorvi/interfaces.hpp"

#include <ifaddrs.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace quorvi::net {

namespace {

std::optional<in_addr> ipv4_of(const sockaddr* sa) {
    if (sa == nullptr || sa->sa_family != AF_INET) return std::nullopt;
    sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof sin);
    return sin.sin_addr;
}

}  // namespace

std::vector<interface_entry> list_interfaces() {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) throw std::system_error(errno, std::generic_category(), "getifaddrs");
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);
    std::vector<interface_entry> out;
    for (const ifaddrs* i = list.get(); i != nullptr; i = i->ifa_next) {
        if (i->ifa_name == nullptr) continue;
        interface_entry e;
        e.name = i->ifa_name;
        e.flags = i->ifa_flags;
        e.ipv4 = ipv4_of(i->ifa_addr);
        if (e.ipv4) e.netmask = ipv4_of(i->ifa_netmask);
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace quorvi::net
