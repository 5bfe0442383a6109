// Multicast DNS responder and querier (RFC 6762, DNS-SD per RFC 6763) for
// IPv4. `engine` is the protocol without sockets or threads, driven by packets
// and the clock; `responder` runs an engine on UDP port 5353 of every IPv4
// interface from a thread of its own. Callers start work with the request
// methods and learn its end through an `operation`, whose descriptor turns
// readable when it is done, so an event loop can wait for it without blocking.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quorvi/dns.hpp"
#include "quorvi/fd.hpp"

namespace quorvi::mdns {

// ---- The engine: protocol only (mdns_engine.cpp) ----

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint16_t mdns_port = 5353;
constexpr uint32_t mdns_group = 0xE00000FB;  // 224.0.0.251, host order

// How long a finished browse of a service type answers "nobody" for names of
// that type that it did not show, without asking the network again.
constexpr milliseconds browse_fresh{10000};

struct endpoint {
    uint32_t addr = 0;  // host order
    uint16_t port = 0;
};

// One IPv4 address of an interface, with its netmask (host order).
struct subnet {
    int ifindex = 0;
    uint32_t addr = 0;
    uint32_t mask = 0;
};

// RFC 6762 5.5 and 11: a packet sent to the mDNS group is from the local link
// whatever its source; one sent to this host directly only when its source is
// on a subnet of the receiving interface (any interface when `ifindex` is 0),
// link-local, or this host itself. Anything else is dropped unread.
bool from_local_link(uint32_t source, bool to_group, int ifindex, const std::vector<subnet>& subnets);

struct outgoing {
    int ifindex = 0;                  // 0: every interface
    std::optional<endpoint> unicast;  // set: to this address instead of the group
    std::vector<uint8_t> bytes;
};

struct service {
    dns::name instance;  // the full instance name, type included
    dns::name type;
    dns::name host;
    std::vector<std::array<uint8_t, 4>> addresses;
    uint16_t port = 0;
    std::vector<std::string> txt;  // in the order they go on the wire
};

// The end of one request. The first finish() wins; fd() becomes readable then
// and stays readable.
class operation {
public:
    operation() = default;
    operation(const operation&) = delete;
    operation& operator=(const operation&) = delete;

    // Created on first use; throws std::system_error when no descriptor is left.
    int fd();
    bool done() const;
    long value() const;
    // Empty unless the operation failed.
    std::string error() const;
    void finish(long value, std::string error = {});

private:
    mutable std::mutex m_;
    bool done_ = false;
    long value_ = 0;
    std::string error_;
    std::optional<wake_fd> wake_;
};

using op_ptr = std::shared_ptr<operation>;

// The value of an add_service that failed because another device holds one of
// the service's names.
constexpr long name_conflict = -1;

class engine {
public:
    explicit engine(uint64_t seed = std::random_device{}());
    ~engine();

    // Finishes with 1 when a device (this one included) answers under
    // `instance`, with 0 when none does by the time-out. Answered at once from
    // the cache, and negatively at once after a fresh browse of its type.
    void query(op_ptr op, dns::name instance, milliseconds timeout, clock::time_point now);
    // Asks for every instance of `type` and listens for `window`; finishes with
    // the number of instances then known.
    void browse(op_ptr op, dns::name type, milliseconds window, clock::time_point now);
    // Probes the service's names and announces it; finishes with 1 after the
    // first announcement, or with the value name_conflict and an error when
    // another device holds a name (the service is then dropped). Throws
    // std::invalid_argument when its records cannot be encoded.
    void add_service(op_ptr op, service s, clock::time_point now);
    // Sends goodbyes for every service and forgets them.
    void withdraw_all(op_ptr op, clock::time_point now);
    // Withdraws everything, flushes what is queued and stops; finishes then.
    // A closing of a closing or closed engine finishes with it, as a success.
    void close(op_ptr op, clock::time_point now);
    // Ends every pending operation with `error` (the runner is going away).
    void abandon(const std::string& error);

    // `from_local`: the source address belongs to this machine.
    void receive(std::span<const uint8_t> bytes, endpoint from, int ifindex, bool from_local,
                 clock::time_point now);
    void interface_added(int ifindex, clock::time_point now);
    void tick(clock::time_point now);
    clock::time_point next_deadline(clock::time_point now) const;
    std::vector<outgoing> take_outgoing();
    bool closed() const { return closed_; }
    size_t cache_size() const { return cache_.size(); }

private:
    enum class state { probing, announcing, live };
    struct entry {
        service svc;
        state st = state::probing;
        int step = 0;
        clock::time_point next;
        op_ptr op;
    };
    struct cached {
        dns::record rec;
        clock::time_point received;
        clock::time_point expires;
    };
    struct pending {
        dns::name target;  // instance name (query) or type (browse)
        bool is_browse = false;
        clock::time_point deadline;
        std::vector<clock::time_point> sends;  // still to come, ascending
        op_ptr op;
    };
    struct delayed {
        clock::time_point at;
        outgoing out;
    };

    std::vector<dns::record> records_of(const service& s, bool goodbye) const;
    bool known(const dns::name& instance, clock::time_point now) const;
    size_t instances_of(const dns::name& type, clock::time_point now) const;
    void emit(outgoing out);
    void emit_message(const dns::message& m, int ifindex = 0, std::optional<endpoint> to = std::nullopt);
    void send_probe(entry& e);
    void send_announcement(const entry& e, int ifindex);
    void send_goodbye(const service& s, clock::time_point now);
    void send_query(const pending& p, clock::time_point now);
    void handle_response(const dns::message& m, clock::time_point now);
    void handle_query(const dns::message& m, endpoint from, int ifindex, clock::time_point now);
    struct reply_records {
        std::vector<dns::record> answers;
        std::vector<dns::record> additionals;
    };
    reply_records answers_to(const std::vector<dns::question>& questions) const;
    void reply_legacy_unicast(const dns::message& query, reply_records r, endpoint to, int ifindex);
    void reply_on_link(const dns::message& query, reply_records r, endpoint from, int ifindex,
                       clock::time_point now);
    std::vector<dns::record> withhold_recent(const dns::message& query, std::vector<dns::record>& answers,
                                             int ifindex, clock::time_point now) const;
    void check_conflicts(const dns::message& m, clock::time_point now);
    void check_probe_tiebreak(const dns::message& m, clock::time_point now);
    void remember(const dns::record& r, clock::time_point now);
    void settle_queries(clock::time_point now);
    void purge(clock::time_point now);
    void note_multicast(const std::vector<dns::record>& records, int ifindex, clock::time_point now);
    bool multicast_within(const dns::record& r, int ifindex, milliseconds span, clock::time_point now) const;

    std::mt19937_64 rng_;
    std::vector<entry> services_;
    std::map<std::string, cached> cache_;
    std::vector<pending> pending_;
    std::map<std::string, clock::time_point> browsed_;    // type key -> end of its last browse
    std::map<std::string, clock::time_point> multicast_;  // record key and interface -> last multicast
    std::vector<delayed> delayed_;
    std::vector<outgoing> out_;
    std::deque<std::pair<size_t, clock::time_point>> sent_;  // hashes of recent sends
    std::vector<op_ptr> closing_;
    bool closed_ = false;
    clock::time_point last_purge_{};
    clock::time_point now_{};  // time of the call being handled
};

// ---- The responder: socket and thread (mdns_responder.cpp) ----

// An engine on UDP 5353 (address and port reuse on, so it shares the port with
// other responders) with multicast membership on every IPv4 interface that is
// up; interfaces are rescanned every few seconds. The thread never blocks a
// caller: requests take a short lock and return an operation.
//
// A process forked from the one that made it holds a copy without the thread:
// there every request fails at once, without the lock the thread may have held.
class responder {
public:
    // Throws std::system_error when the socket cannot be set up.
    responder();
    // Stops the thread at once (no goodbyes) and fails pending operations.
    ~responder();
    responder(const responder&) = delete;
    responder& operator=(const responder&) = delete;

    // A new responder whose owner, in a forked process, only closes the
    // copy's socket: the thread to join and the locks belong to the parent.
    static std::shared_ptr<responder> create();
    // The process that made it.
    pid_t owner() const { return owner_; }

    op_ptr query(dns::name instance, milliseconds timeout);
    op_ptr browse(dns::name type, milliseconds window);
    op_ptr add_service(service s);
    // Withdrawing and closing a closed responder do nothing and succeed.
    op_ptr withdraw_all();
    op_ptr close();

private:
    struct iface {
        int index;
        uint32_t addr;  // host order
    };
    template <class F>
    op_ptr request(F&& f, bool done_when_closed = false);
    void run();
    void receive_waiting(std::vector<uint8_t>& buf);
    void rescan(clock::time_point now);
    void send(const outgoing& out);
    void wake();

    // Members own every resource, so a constructor that throws (even when the
    // thread cannot start) leaves nothing open.
    fd_guard sock_;
    wake_fd wake_{"mDNS: cannot create a wake-up descriptor"};
    std::mutex m_;
    engine engine_;
    std::vector<iface> ifaces_;          // thread only
    std::vector<uint32_t> local_addrs_;  // thread only
    std::vector<subnet> subnets_;        // thread only
    std::atomic<bool> stop_{false};
    pid_t owner_;
    std::thread thread_;
};

}  // namespace quorvi::mdns
