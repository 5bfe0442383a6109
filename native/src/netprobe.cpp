/*
 * Answers IPv4 network questions with free functions that share no state: which interfaces have
 * IPv4 addresses, which interface name looks most like a LAN link, what address a host name
 * resolves to, and whether a TCP port accepts a connection. The TCP probe waits in short polls so
 * it can end on a deadline or on a caller's stop check.
 */
#include "quorvi/netprobe.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "quorvi/ascii.hpp"
#include "quorvi/fd.hpp"
#include "quorvi/interfaces.hpp"

namespace quorvi::net {

// Interfaces keep the order of their first listing; one listed several times keeps the last
// address that formats, and one with no IPv4 address is dropped.
interface_addresses ipv4_addresses() {
    std::vector<std::pair<std::string, std::optional<std::string>>> seen;
    for (const auto& entry : list_interfaces()) {
        auto it =
            std::find_if(seen.begin(), seen.end(), [&](const auto& e) { return e.first == entry.name; });
        if (it == seen.end()) {
            seen.emplace_back(entry.name, std::nullopt);
            it = std::prev(seen.end());
        }
        if (entry.ipv4) {
            char text[INET_ADDRSTRLEN] = {};
            if (::inet_ntop(AF_INET, &*entry.ipv4, text, sizeof text) != nullptr) it->second = text;
        }
    }
    interface_addresses result;
    for (auto& [name, address] : seen) {
        if (address) result.emplace_back(name, *address);
    }
    return result;
}

// The prefix list is the outer loop, so prefix order beats list order: for {"wlan0", "eth0"} the
// result is 1, because "eth" is tried before "wl". Matching ignores ASCII case.
std::optional<size_t> pick_lan_interface(const std::vector<std::string>& names) {
    static const char* const priority[] = {"eth",  "en",     "enp",   "ens", "enx",    "Ethernet", "wl",
                                           "wlan", "wifi",   "wi-fi", "wlp", "wls",    "wlx",      "tun",
                                           "tap",  "bridge", "br",    "ppp", "docker", "veth"};
    for (const char* prefix : priority) {
        for (size_t i = 0; i < names.size(); ++i) {
            if (ascii::istarts_with(names[i], prefix)) return i;
        }
    }
    return std::nullopt;
}

int resolve_ipv4(const std::string& host, in_addr& out) {
    // The C calls would resolve the name up to the NUL only.
    if (host.find('\0') != std::string::npos) return EAI_NONAME;
    // A dotted literal is parsed directly, with no lookup.
    if (::inet_pton(AF_INET, host.c_str(), &out) == 1) return 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) return rc;
    // Only the first result is used; the AF_INET hint is what makes ai_addr a sockaddr_in.
    out = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return 0;
}

// Returns 0 when the port accepts, otherwise an errno value: ETIMEDOUT past the timeout, EINTR
// when `interrupted` returns true. With no timeout it waits until the connect finishes or a check
// stops it.
int tcp_probe(const in_addr& addr, int port, std::optional<std::chrono::milliseconds> timeout,
              const stop_check& interrupted) {
    using clock = std::chrono::steady_clock;
    fd_guard sock = open_socket(AF_INET, SOCK_STREAM);
    if (sock.get() < 0) return errno;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr = addr;
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return 0;
    if (errno != EINPROGRESS) return errno;

    // Wait in slices so a pending signal can end the wait.
    const auto deadline = timeout ? std::optional(clock::now() + *timeout) : std::nullopt;
    for (;;) {
        int slice = 100;
        if (deadline) {
            // Rounding up keeps 0.4 ms left as a 1 ms wait instead of an early timeout; 250 ms
            // left still polls only 100.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock::now()).count();
            if (left <= 0) return ETIMEDOUT;
            slice = static_cast<int>(std::min<long long>(left, slice));
        }
        pollfd p{sock.get(), POLLOUT, 0};
        int n = ::poll(&p, 1, slice);
        if (n < 0 && errno != EINTR) return errno;
        // Writable means the connect finished, and SO_ERROR holds its outcome, with 0 for success.
        if (n > 0) {
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
            return err;
        }
        if (interrupted && interrupted()) return EINTR;
    }
}

}  // namespace quorvi::net
