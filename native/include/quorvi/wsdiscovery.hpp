// WS-Discovery client engine: multicast Probe (SOAP 1.2, WS-Discovery
// 2005/04) from every multicast-capable IPv4 interface, ProbeMatches kept
// when they relate to the probe. One receiver thread from start() to stop().
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quorvi/fd.hpp"
#include "quorvi/stop_check.hpp"

namespace quorvi::wsd {

struct qname {
    std::string ns;
    std::string local;
};

// Every text of a service is valid UTF-8, whatever the peer sent.
struct service {
    std::string epr;  // endpoint reference address
    std::vector<std::string> types;
    std::vector<std::string> scopes;
    std::vector<std::string> xaddrs;
};

// What one search keeps of its answers is bounded, whatever the senders do;
// answers beyond a bound are ignored and the search ends after its window.
struct options {
    std::chrono::milliseconds window{3000};     // how long a search collects answers
    std::chrono::milliseconds repeat_gap{150};  // between the two sends of a probe
    int sends = 2;
    std::size_t max_services = 4096;
    std::size_t max_addresses_per_service = 32;  // a device names a handful
    std::size_t max_addresses = 4096;            // all services together
    std::size_t max_bytes = 8 << 20;             // memory of all services together
};

std::string build_probe(const std::vector<qname>& types, const std::string& message_id);

// The services of a ProbeMatches datagram that relates to `message_id`;
// nullopt for any other datagram, unparsable ones and ones with a DTD included.
std::optional<std::vector<service>> read_probe_matches(std::string_view datagram,
                                                       std::string_view message_id);

// The answers of one search: one service per endpoint reference (services
// without one told apart by their addresses), in order of first answer, kept
// within the bounds of `options`. A service keeps at most its first
// `max_addresses_per_service` addresses; the service that reaches the
// address bound of the whole search keeps what still fits; every later
// answer, and one that would pass the byte bound, is ignored. Addresses are
// never de-duplicated.
class answer_set {
public:
    explicit answer_set(const options& o) : opts_(o) {}

    void add(std::vector<service> matches);
    // Nothing more can be kept: later answers need not be read.
    bool full() const;
    std::vector<service> take();

private:
    options opts_;
    std::vector<service> services_;
    std::set<std::string> known_;  // endpoint references, or the addresses of one without
    std::size_t addresses_ = 0;
    std::size_t bytes_ = 0;
};

class engine {
public:
    explicit engine(options o = {});
    ~engine();  // stops the thread quietly
    engine(const engine&) = delete;
    engine& operator=(const engine&) = delete;

    // Opens one socket per multicast-capable IPv4 interface and starts the
    // receiver thread; std::system_error when that fails. Idempotent.
    void start();
    void stop();
    bool running() const;

    // Probes for `types` and returns the answering services (an answer_set's
    // content) after the window.
    // `cancelled` is polled about every 100 ms and ends the wait early.
    std::vector<service> search(const std::vector<qname>& types, const stop_check& cancelled = {});

private:
    void receive_loop();
    void close_all();

    options opts_;
    std::vector<fd_guard> sockets_;
    std::optional<wake_fd> wake_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::mutex search_mutex_;
    std::string current_id_;
    std::optional<answer_set> found_;  // during a search
    bool running_ = false;
    bool stopping_ = false;
};

}  // namespace quorvi::wsd
