// The captive portal's HTTP application: routes, the access rule, the form
// handler and the page templates. Knows nothing about Python: the owner
// supplies the network list and the store step as callbacks.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvi::portal {

// One network as the page shows it.
struct network_view {
    std::string ssid;
    std::optional<std::string> signal;
    bool encrypted = false;
};

using fields = std::vector<std::pair<std::string, std::string>>;

// Fields of an application/x-www-form-urlencoded body, in order ("+" is a
// blank, "%XX" a byte; a malformed escape stays as written).
fields parse_urlencoded(std::string_view body);

// The first value of `name`, or the empty text.
std::string field(const fields& form, std::string_view name);

class template_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parsed template files, parsed again when a file changes (time or size).
// Safe to share between threads.
class template_cache {
public:
    template_cache();
    ~template_cache();
    template_cache(const template_cache&) = delete;
    template_cache& operator=(const template_cache&) = delete;

    struct impl;
    std::unique_ptr<impl> impl_;
};

// Renders the template file `path` (Mustache, HTML-escaping) with the
// network list; an unreadable or broken template throws template_error.
std::string render_network_page(template_cache& cache, const std::string& path,
                                const std::vector<network_view>& networks, bool name_missing);
std::string render_plain_page(template_cache& cache, const std::string& path);

// Thrown by a callback that has reported its failure itself.
class handled_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown by a callback whose owner serves no more (its process is ending):
// the request gets 503.
class unavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Called only on the thread in listener::serve(), one call at a time per
// listener: the library's threads hand the request over and wait for its
// answer without holding a thread (the connection is suspended).
struct callbacks {
    // The networks to list; throws when they cannot be read.
    std::function<std::vector<network_view>()> networks;
    // Stores a submitted network and schedules the exit; throws on failure.
    std::function<void(const std::string& ssid, const std::string& password)> store;
    // Told about a failed request (a template error, an unexpected exception);
    // not called for handled_error.
    std::function<void(const std::string& what)> report;
};

// An application: routes over the callbacks and the template folder,
// shared by every listener that serves it.
struct application {
    std::string template_folder;
    callbacks on;
    // Serve only the hotspot's own clients and this machine (see origin_allowed).
    bool hotspot_only = false;
    mutable template_cache templates;
};

// The hotspot's address and network: 192.168.1.1 in 192.168.1.0/24.
inline constexpr std::uint32_t hotspot_address = 0xC0A80101;  // host order
inline constexpr std::uint32_t hotspot_netmask = 0xFFFFFF00;

// Where a connection came from: the client's address and the interface its
// first packet arrived on.
struct origin {
    in_addr client{};
    bool loopback_interface = false;  // a loopback interface: this machine itself
    bool hotspot_interface = false;   // the interface that holds the hotspot address
};

// The origin of an accepted TCP connection whose listener had IP_PKTINFO
// set (Linux); an origin with neither interface flag when it cannot be told.
// The arrival interface is compared by index, never by name: an address's
// label is not its interface's name.
origin origin_of(int fd);

// Whether requests from `from` may be served: always without hotspot_only;
// else only from this machine (the loopback interface) or from a client in
// the hotspot's network that arrived on the hotspot's interface.
bool origin_allowed(const application& app, const origin& from);

// Whether a form post may change anything, from its Origin, Host and
// Sec-Fetch-Site header fields (each absent or its value): not when the
// browser says it comes from another site, nor when its Origin is "null" or
// names another authority than Host. A captive portal answers every host
// name, so Host, not a fixed name, is the portal's own. Clients that send
// no Origin (not a browser's cross-site form) are let through.
bool form_source_allowed(std::optional<std::string_view> origin_field, std::optional<std::string_view> host,
                         std::optional<std::string_view> fetch_site);

// Bounds of one connection's requests.
struct limits {
    // One connection's memory: its request head, parsed, and its answer's
    // header must fit in it.
    std::size_t connection_memory = 16 * 1024;
    unsigned head_fields = 100;  // header lines of one request
    // A form body: it must announce its length (Content-Length); a body in a
    // transfer coding gets 411 (chunked) or 501 (any other) at once.
    std::size_t body_bytes = 64 * 1024;
    std::chrono::milliseconds head_time{5000};   // for a head to arrive
    std::chrono::milliseconds body_time{20000};  // for the rest of a request after its head
    unsigned idle_seconds = 10;                  // no byte in either direction
    // Each connection takes two descriptors (its socket and the duplicate
    // that ends it when overdue), so two listeners stay well inside a
    // process's usual limit of 1024.
    unsigned connections = 128;
    unsigned connections_per_client = 32;
    // Connections the access rule refuses, open at once; beyond them a refused
    // connection is closed unanswered, so refused clients, from however many
    // addresses, never take the places of allowed ones.
    unsigned refused_connections = 16;
    unsigned threads = 4;
};

// One HTTP listener for an application.
class listener {
public:
    explicit listener(std::shared_ptr<const application> app, limits bounds = {});
    ~listener();
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;

    // Binds host:port; returns 0 or an error number.
    int bind(const std::string& host, int port);
    // Serves until stop(): 0, or at once when not bound, or an error number
    // when the server cannot start. Requests are answered on the listener's
    // own threads; this thread runs the callbacks for them and ends
    // connections that overstay their time. A stop takes effect once the
    // callbacks already taken up have run; requests still waiting for one
    // end with the server, like every open connection.
    int serve();
    void stop();

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace quorvi::portal
