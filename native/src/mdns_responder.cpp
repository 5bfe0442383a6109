/*
 * Drives the mDNS engine over one UDP socket bound to the mDNS port, with a worker thread and the
 * mutex m_ guarding the engine. Each public call creates an operation, runs the matching engine
 * method under the lock, then wakes the thread. The thread loop ticks the engine, sends queued
 * packets outside the lock, and polls the socket and the wake descriptor until the next engine
 * deadline or the five-second interface rescan. A rescan joins the multicast group on new
 * interfaces, and received datagrams are checked for link-local origin before they reach the
 * engine. The owner's process id blocks use in a forked child.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "quorvi/interfaces.hpp"
#include "quorvi/mdns.hpp"

namespace quorvi::mdns {

namespace {

// Reads errno at the moment of the throw, so it must be called right after the failing system
// call.
[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Joins the mDNS group on one interface; true when the socket is a member.
bool join_group(int sock, int ifindex, uint32_t addr) {
#if defined(__linux__)
    // Linux selects the interface by index with ip_mreqn; other systems select it by local address
    // with ip_mreq.
    ip_mreqn req{};
    req.imr_multiaddr.s_addr = htonl(mdns_group);
    req.imr_address.s_addr = htonl(addr);
    req.imr_ifindex = ifindex;
#else
    (void)ifindex;
    ip_mreq req{};
    req.imr_multiaddr.s_addr = htonl(mdns_group);
    req.imr_interface.s_addr = htonl(addr);
#endif
    // EADDRINUSE: already a member on this interface.
    return ::setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) == 0 || errno == EADDRINUSE;
}

// Multicasts from this socket leave by this interface from now on.
bool send_by(int sock, int ifindex, uint32_t addr) {
#if defined(__linux__)
    (void)addr;
    // Linux selects the outgoing interface by index; other systems select it by the interface's
    // IPv4 address.
    ip_mreqn req{};
    req.imr_ifindex = ifindex;
#else
    (void)ifindex;
    in_addr req{};
    req.s_addr = htonl(addr);
#endif
    return ::setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) == 0;
}

}  // namespace

// Options are set and the port is bound before the thread starts. Any failure throws from the
// constructor before a thread exists. The first rescan runs while thread_ is not yet joinable, so
// it tells the engine about no new interfaces.
responder::responder() : sock_(open_socket(AF_INET, SOCK_DGRAM)), owner_(::getpid()) {
    if (!sock_) throw_errno("mDNS: cannot open a UDP socket");
    int one = 1;
    int ttl = 255;
    // Sets one socket option and throws with the given label when the kernel refuses it.
    auto set = [this](int level, int option, const int& value, const char* what) {
        if (::setsockopt(sock_.get(), level, option, &value, sizeof value) != 0) throw_errno(what);
    };
    set(SOL_SOCKET, SO_REUSEADDR, one, "mDNS: SO_REUSEADDR");
#ifdef SO_REUSEPORT
    set(SOL_SOCKET, SO_REUSEPORT, one, "mDNS: SO_REUSEPORT");
#endif
    set(IPPROTO_IP, IP_PKTINFO, one, "mDNS: IP_PKTINFO");
    set(IPPROTO_IP, IP_MULTICAST_TTL, ttl, "mDNS: IP_MULTICAST_TTL");
    set(IPPROTO_IP, IP_TTL, ttl, "mDNS: IP_TTL");
    // Loopback stays on, so responders on this machine hear us.
    set(IPPROTO_IP, IP_MULTICAST_LOOP, one, "mDNS: IP_MULTICAST_LOOP");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(mdns_port);
    // Binding to any address lets the one socket receive both group traffic and unicast replies.
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(sock_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw_errno("mDNS: cannot bind UDP port 5353 (held by a program without address reuse?)");
    rescan(clock::now());
    thread_ = std::thread([this] { run(); });
}

responder::~responder() {
    // The stop flag and the wake make the thread leave its loop. Only after the join does abandon
    // fail the operations still waiting, under the lock.
    stop_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(m_);
    engine_.abandon("mDNS responder stopped");
}

std::shared_ptr<responder> responder::create() {
    // In a forked child the worker thread does not exist, so the destructor's join cannot run
    // there. The child only closes its copy of the socket and leaves the rest of the object
    // undestroyed.
    return std::shared_ptr<responder>(new responder(), [](responder* r) {
        if (r->owner_ == ::getpid()) {
            delete r;
            return;
        }
        // The rest of the copy stays as it is, never to be used.
        r->sock_.reset();
    });
}

void responder::wake() { wake_.notify(); }

// In a forked child every request fails at once. Otherwise f runs under the lock while the
// responder is open. Once stopped or closed, withdraw_all and close succeed with 1 and the rest
// fail. The wake makes the thread recompute its deadline and send what f queued.
template <class F>
op_ptr responder::request(F&& f, bool done_when_closed) {
    auto op = std::make_shared<operation>();
    if (owner_ != ::getpid()) {
        op->finish(0, "mDNS responder of process " + std::to_string(owner_) +
                          " used in a process forked from it, where its thread does not run");
        return op;
    }
    {
        std::lock_guard lock(m_);
        if (!stop_ && !engine_.closed())
            f(op, clock::now());
        else if (done_when_closed)
            op->finish(1);
        else
            op->finish(0, "mDNS responder is closed");
    }
    wake();
    return op;
}

op_ptr responder::query(dns::name instance, milliseconds timeout) {
    // request calls f before it returns, so the by-reference captures are still alive when the
    // instance is moved into the engine.
    return request(
        [&](op_ptr op, clock::time_point now) { engine_.query(op, std::move(instance), timeout, now); });
}

op_ptr responder::browse(dns::name type, milliseconds window) {
    return request(
        [&](op_ptr op, clock::time_point now) { engine_.browse(op, std::move(type), window, now); });
}

op_ptr responder::add_service(service s) {
    return request([&](op_ptr op, clock::time_point now) { engine_.add_service(op, std::move(s), now); });
}

op_ptr responder::withdraw_all() {
    return request([&](op_ptr op, clock::time_point now) { engine_.withdraw_all(op, now); }, true);
}

op_ptr responder::close() {
    return request([&](op_ptr op, clock::time_point now) { engine_.close(op, now); }, true);
}

// Every IPv4 entry, down or loopback included, feeds local_addrs_ and subnets_ for the origin and
// own-packet checks. Only entries that are up, multicast-capable, not loopback and have an index
// become send interfaces, and for each index the first address wins. If listing fails, the
// previous sets stay as they are.
void responder::rescan(clock::time_point now) {
    std::vector<net::interface_entry> entries;
    try {
        entries = net::list_interfaces();
    } catch (const std::system_error&) {
        return;  // the next rescan tries again
    }
    std::vector<iface> found;
    std::vector<uint32_t> addrs;
    std::vector<subnet> subnets;
    for (const auto& entry : entries) {
        if (!entry.ipv4) continue;
        uint32_t a = ntohl(entry.ipv4->s_addr);
        addrs.push_back(a);
        int index = static_cast<int>(::if_nametoindex(entry.name.c_str()));
        // Without a netmask the subnet is /32, so only that exact address matches.
        uint32_t mask = entry.netmask ? ntohl(entry.netmask->s_addr) : 0xFFFFFFFFu;
        subnets.push_back({index, a, mask});
        if (!(entry.flags & IFF_UP) || !(entry.flags & IFF_MULTICAST) || (entry.flags & IFF_LOOPBACK))
            continue;
        if (index == 0) continue;
        if (std::any_of(found.begin(), found.end(), [&](const iface& f) { return f.index == index; }))
            continue;
        found.push_back({index, a});
    }
    std::vector<int> added;
    for (const auto& f : found) {
        bool had =
            std::any_of(ifaces_.begin(), ifaces_.end(), [&](const iface& o) { return o.index == f.index; });
        // A failed join leaves the interface unannounced this round.
        if (!join_group(sock_.get(), f.index, f.addr)) continue;
        if (!had) added.push_back(f.index);
    }
    ifaces_ = std::move(found);
    local_addrs_ = std::move(addrs);
    subnets_ = std::move(subnets);
    // thread_ is not joinable only during construction; the lock is taken because the thread may
    // be running.
    if (!added.empty() && thread_.joinable()) {
        std::lock_guard lock(m_);
        for (int index : added) engine_.interface_added(index, now);
    }
}

// Unicast goes straight to the endpoint. Multicast is sent on each matching interface (ifindex 0
// means all of them), and the outgoing interface is set before every send. Send errors are
// ignored.
void responder::send(const outgoing& out) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (out.unicast) {
        to.sin_addr.s_addr = htonl(out.unicast->addr);
        to.sin_port = htons(out.unicast->port);
        ::sendto(sock_.get(), out.bytes.data(), out.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
        return;
    }
    to.sin_addr.s_addr = htonl(mdns_group);
    to.sin_port = htons(mdns_port);
    for (const auto& f : ifaces_) {
        if (out.ifindex != 0 && out.ifindex != f.index) continue;
        if (!send_by(sock_.get(), f.index, f.addr)) continue;
        ::sendto(sock_.get(), out.bytes.data(), out.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
    }
}

void responder::run() {
    constexpr auto rescan_every = milliseconds(5000);
    auto next_rescan = clock::now() + rescan_every;
    // Datagrams larger than this buffer arrive truncated and are dropped in receive_waiting.
    std::vector<uint8_t> buf(9000);
    for (;;) {
        auto now = clock::now();
        std::vector<outgoing> outs;
        clock::time_point deadline;
        bool closed;
        {
            std::lock_guard lock(m_);
            try {
                engine_.tick(now);
            } catch (const std::exception&) {
                // Records were checked when they were added; nothing here is worth ending the thread.
            }
            outs = engine_.take_outgoing();
            deadline = engine_.next_deadline(now);
            closed = engine_.closed();
        }
        // Sending happens outside the lock, so callers are not held up by the system calls.
        for (const auto& o : outs) send(o);
        // Packets produced by the final tick, such as goodbyes, go out before the loop ends.
        if (closed || stop_) break;
        if (now >= next_rescan) {
            rescan(now);
            next_rescan = now + rescan_every;
            // Loops again at once so the engine is ticked with the new interface set before the
            // next wait.
            continue;
        }
        auto wait = std::min(deadline, next_rescan) - now;
        // Rounding up avoids waking just before the deadline and spinning; a past deadline gives a
        // wait of zero.
        int ms = static_cast<int>(std::chrono::ceil<milliseconds>(wait).count());
        pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
        int n = ::poll(fds, 2, std::max(ms, 0));
        if (n < 0) continue;  // EINTR
        // Draining the wake descriptor keeps it from making every later poll return at once.
        if (fds[1].revents & POLLIN) wake_.drain();
        if (!(fds[0].revents & POLLIN)) continue;
        receive_waiting(buf);
    }
    // Closed: release the port at once; the object stays until its owner drops it.
    sock_.reset();
}

// Hands the engine what the socket holds (at most 64 datagrams a turn, so
// due sends are not starved), with the receiving interface and whether the
// packet was sent to the group; packets from off the link are dropped unread.
void responder::receive_waiting(std::vector<uint8_t>& buf) {
    // Stops at the first failed read. A packet too big for the buffer or from off the link is
    // skipped but still counts towards the 64.
    for (int i = 0; i < 64; ++i) {
        sockaddr_in from{};
        iovec iov{buf.data(), buf.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t got = ::recvmsg(sock_.get(), &msg, 0);
        if (got < 0) return;
        int ifindex = 0;
        bool to_group = false;
        // IP_PKTINFO, enabled in the constructor, supplies the receiving interface and the
        // destination address, which tells group traffic from unicast.
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                ifindex = static_cast<int>(info.ipi_ifindex);
                to_group = ntohl(info.ipi_addr.s_addr) == mdns_group;
            }
        }
        if (msg.msg_flags & MSG_TRUNC) continue;
        endpoint src{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
        if (!from_local_link(src.addr, to_group, ifindex, subnets_)) continue;
        // Marks packets from our own addresses so the engine can check them against the packets it
        // sent.
        bool local = std::find(local_addrs_.begin(), local_addrs_.end(), src.addr) != local_addrs_.end();
        // The lock is taken per packet, so caller requests can interleave with a burst of packets.
        std::lock_guard lock(m_);
        try {
            engine_.receive(std::span<const uint8_t>(buf.data(), static_cast<size_t>(got)), src, ifindex,
                            local, clock::now());
        } catch (const std::exception&) {
            // A packet that cannot be handled is dropped; the thread goes on.
        }
    }
}

}  // namespace quorvi::mdns
