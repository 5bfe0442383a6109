// WS-Discovery client engine: multicast Probe (SOAP 1.2, WS-Discovery
// 2005/04) from every multicast-capable IPv4 interface, ProbeMatches kept
// when they relate to the probe. One receiver thread from start() to stop().
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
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

struct service {
    std::string epr;  // endpoint reference address
    std::vector<std::string> types;
    std::vector<std::string> scopes;
    std::vector<std::string> xaddrs;
};

struct options {
    std::chrono::milliseconds window{3000};     // how long a search collects answers
    std::chrono::milliseconds repeat_gap{150};  // between the two sends of a probe
    int sends = 2;
    std::size_t max_services = 4096;
};

std::string build_probe(const std::vector<qname>& types, const std::string& message_id);

// The services of a ProbeMatches datagram that relates to `message_id`;
// nullopt for any other datagram, unparsable ones and ones with a DTD included.
std::optional<std::vector<service>> read_probe_matches(std::string_view datagram,
                                                       std::string_view message_id);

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

    // Probes for `types` and returns the answering services (one per
    // endpoint reference, in order of first answer) after the window.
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
    std::vector<service> found_;
    bool running_ = false;
    bool stopping_ = false;
};

}  // namespace quorvi::wsd
