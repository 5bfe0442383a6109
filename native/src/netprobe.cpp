#include "quorvi/netprobe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace quorvi::net {

interface_addresses ipv4_addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) throw std::system_error(errno, std::generic_category(), "getifaddrs");
    std::vector<std::string> order;
    std::vector<std::pair<std::string, std::optional<std::string>>> seen;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_name == nullptr) continue;
        std::string name = i->ifa_name;
        auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& e) { return e.first == name; });
        if (it == seen.end()) {
            seen.emplace_back(name, std::nullopt);
            it = std::prev(seen.end());
        }
        if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN] = {};
            auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) it->second = text;
        }
    }
    ::freeifaddrs(list);
    interface_addresses result;
    for (auto& [name, address] : seen) {
        if (address) result.emplace_back(name, *address);
    }
    return result;
}

namespace {

bool starts_with_nocase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

}  // namespace

std::optional<size_t> pick_lan_interface(const std::vector<std::string>& names) {
    static const char* const priority[] = {"eth", "en",  "enp",  "ens",   "enx", "Ethernet", "wl",
                                           "wlan", "wifi", "wi-fi", "wlp", "wls",      "wlx", "tun",
                                           "tap", "bridge", "br", "ppp", "docker", "veth"};
    for (const char* prefix : priority) {
        for (size_t i = 0; i < names.size(); ++i) {
            if (starts_with_nocase(names[i], prefix)) return i;
        }
    }
    return std::nullopt;
}

int resolve_ipv4(const std::string& host, in_addr& out) {
    if (::inet_pton(AF_INET, host.c_str(), &out) == 1) return 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) return rc;
    out = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return 0;
}

namespace {

class socket_fd {
public:
    explicit socket_fd(int fd) : fd_(fd) {}
    ~socket_fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    socket_fd(const socket_fd&) = delete;
    socket_fd& operator=(const socket_fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

int tcp_probe(const in_addr& addr, int port, std::optional<std::chrono::milliseconds> timeout,
              const std::function<bool()>& interrupted) {
    using clock = std::chrono::steady_clock;
    socket_fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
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
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock::now()).count();
            if (left <= 0) return ETIMEDOUT;
            slice = static_cast<int>(std::min<long long>(left, slice));
        }
        pollfd p{sock.get(), POLLOUT, 0};
        int n = ::poll(&p, 1, slice);
        if (n < 0 && errno != EINTR) return errno;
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
