/*
 * Reads the host's network interfaces. list_interfaces copies every getifaddrs record, so an
 * interface appears once per address it has, with IPv4 address and netmask filled only for IPv4
 * records. On Linux, addresses_by_index asks the kernel over a route netlink socket for a dump of
 * IPv4 addresses, returned with their interface indices. On other systems it returns an empty
 * list.
 */
#include "quorvi/interfaces.hpp"

#include <ifaddrs.h>
#include <sys/socket.h>
#ifdef __linux__
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#endif

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "quorvi/fd.hpp"

namespace quorvi::net {

namespace {

// The address is copied out with memcpy instead of being read through a cast sockaddr_in pointer.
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
        // The netmask is read only for IPv4 records; for other families it stays empty.
        if (e.ipv4) e.netmask = ipv4_of(i->ifa_netmask);
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<indexed_address> addresses_by_index() {
    std::vector<indexed_address> out;
#ifdef __linux__
    fd_guard fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd) throw std::system_error(errno, std::generic_category(), "netlink");
    struct {
        nlmsghdr head;
        ifaddrmsg body;
    } request{};
    // One dump request with the family set to IPv4; the kernel answers with a sequence of
    // RTM_NEWADDR messages ending in NLMSG_DONE.
    request.head.nlmsg_len = sizeof request;
    request.head.nlmsg_type = RTM_GETADDR;
    request.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.head.nlmsg_seq = 1;
    request.body.ifa_family = AF_INET;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
        0)
        throw std::system_error(errno, std::generic_category(), "netlink");
    // A dump can span several receives, so the loop keeps reading into the same buffer until
    // NLMSG_DONE arrives.
    std::vector<char> space(32768);
    const char* buf = space.data();
    for (;;) {
        ssize_t got = ::recv(fd.get(), space.data(), space.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw std::system_error(got < 0 ? errno : EIO, std::generic_category(), "netlink");
        const size_t size = static_cast<size_t>(got);
        for (size_t off = 0; off + sizeof(nlmsghdr) <= size;) {
            nlmsghdr head;
            std::memcpy(&head, buf + off, sizeof head);
            // Stops parsing this buffer at a header whose length is too short or runs past the
            // received bytes.
            if (head.nlmsg_len < sizeof head || off + head.nlmsg_len > size) break;
            if (head.nlmsg_type == NLMSG_DONE) return out;
            // A kernel error is reported as EIO; the error code inside the message is not read.
            if (head.nlmsg_type == NLMSG_ERROR)
                throw std::system_error(EIO, std::generic_category(), "netlink");
            const size_t body = off + NLMSG_HDRLEN;
            const size_t end = off + head.nlmsg_len;
            if (head.nlmsg_type == RTM_NEWADDR && body + sizeof(ifaddrmsg) <= end) {
                ifaddrmsg msg;
                std::memcpy(&msg, buf + body, sizeof msg);
                std::optional<in_addr> local, address;
                // Attributes start after the ifaddrmsg rounded up to netlink alignment.
                for (size_t at = body + NLMSG_ALIGN(sizeof msg); at + sizeof(rtattr) <= end;) {
                    rtattr attr;
                    std::memcpy(&attr, buf + at, sizeof attr);
                    if (attr.rta_len < sizeof attr || at + attr.rta_len > end) break;
                    // Only attributes large enough to hold an IPv4 address are read.
                    if (attr.rta_len >= RTA_LENGTH(sizeof(in_addr)) &&
                        (attr.rta_type == IFA_LOCAL || attr.rta_type == IFA_ADDRESS)) {
                        in_addr a;
                        std::memcpy(&a, buf + at + RTA_LENGTH(0), sizeof a);
                        (attr.rta_type == IFA_LOCAL ? local : address) = a;
                    }
                    // Each attribute, and each message below, is followed by padding to the next
                    // aligned offset.
                    at += RTA_ALIGN(attr.rta_len);
                }
                // IFA_ADDRESS is the peer's on a point-to-point link.
                if (local || address) out.push_back({msg.ifa_index, local ? *local : *address});
            }
            off += NLMSG_ALIGN(head.nlmsg_len);
        }
    }
#else
    return out;
#endif
}

}  // namespace quorvi::net
