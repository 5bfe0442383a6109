/*
 * Finds devices on the local network with WS-Discovery. It builds a SOAP Probe for the wanted
 * types, multicasts it from one socket per IPv4 interface, and collects the ProbeMatch replies. An
 * engine must be started before search is called: start opens the sockets and a receive thread,
 * and stop wakes that thread, joins it and closes everything. search publishes a fresh message id
 * and an answer_set under mutex_; the receive thread uses the id to drop replies to other probes
 * and stores matches in the set. search_mutex_ allows one search at a time and makes stop wait
 * until a running search has finished with the sockets.
 */
#include "quorvi/wsdiscovery.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <pugixml.hpp>
#include <set>
#include <sstream>

#include "quorvi/interfaces.hpp"
#include "quorvi/utf8.hpp"
#include "xml_names.hpp"

namespace quorvi::wsd {

namespace {

using xml::child_local;
using xml::local_name;

// The WS-Discovery IPv4 multicast group and port that every probe is sent to.
constexpr const char* group_address = "239.255.255.250";
constexpr int group_port = 3702;

// The items of a list a peer sent, each valid UTF-8.
std::vector<std::string> split_ws(std::string_view text) {
    std::vector<std::string> out;
    std::istringstream in{std::string(text)};
    std::string item;
    while (in >> item) out.push_back(utf8::valid(item));
    return out;
}

std::string new_message_id() {
    uuid_t id;
    uuid_generate_random(id);
    // uuid_unparse_lower writes 36 characters plus a terminating NUL, hence 37.
    char text[37];
    uuid_unparse_lower(id, text);
    return std::string("uuid:") + text;
}

std::string xml_escape(std::string_view t) {
    std::string out;
    for (char c : t) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

// Each wanted type gets its own namespace prefix, dn0, dn1 and so on. For example, two types give
// "dn0:A dn1:B" inside Types, with both namespaces declared on the Envelope. An empty list yields
// an empty Types element.
std::string build_probe(const std::vector<qname>& types, const std::string& message_id) {
    std::string decls, names;
    for (size_t i = 0; i < types.size(); ++i) {
        std::string prefix = "dn" + std::to_string(i);
        decls += " xmlns:" + prefix + "=\"" + xml_escape(types[i].ns) + "\"";
        if (!names.empty()) names += ' ';
        names += prefix + ":" + xml_escape(types[i].local);
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
           "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"" +
           decls +
           "><s:Header><a:Action s:mustUnderstand=\"1\">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe"
           "</a:Action><a:MessageID>" +
           xml_escape(message_id) +
           "</a:MessageID><a:ReplyTo><a:Address>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/"
           "anonymous"
           "</a:Address></a:ReplyTo><a:To "
           "s:mustUnderstand=\"1\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>"
           "</s:Header><s:Body><d:Probe><d:Types>" +
           names + "</d:Types></d:Probe></s:Body></s:Envelope>";
}

std::optional<std::vector<service>> read_probe_matches(std::string_view datagram,
                                                       std::string_view message_id) {
    pugi::xml_document doc;
    // parse_doctype keeps any DOCTYPE as a node, so the loop below can see it and refuse the whole
    // datagram.
    if (!doc.load_buffer(datagram.data(), datagram.size(), pugi::parse_default | pugi::parse_doctype))
        return std::nullopt;
    for (auto n : doc.children())
        if (n.type() == pugi::node_doctype) return std::nullopt;
    auto env = doc.document_element();
    if (local_name(env.name()) != "Envelope") return std::nullopt;
    auto relates = child_local(child_local(env, "Header"), "RelatesTo");
    // Only replies whose RelatesTo, after trimming, equals this probe's id are accepted; answers
    // to earlier or foreign probes yield nullopt.
    if (!relates || xml::trim(relates.text().get()) != message_id) return std::nullopt;
    auto matches = child_local(child_local(env, "Body"), "ProbeMatches");
    if (!matches) return std::nullopt;
    // A ProbeMatches element with no ProbeMatch children gives an empty vector, not nullopt.
    // Missing child elements give empty text and therefore empty fields.
    std::vector<service> out;
    for (auto m : matches.children()) {
        if (m.type() != pugi::node_element || local_name(m.name()) != "ProbeMatch") continue;
        service s;
        s.epr =
            utf8::valid(xml::trim(child_local(child_local(m, "EndpointReference"), "Address").text().get()));
        s.types = split_ws(child_local(m, "Types").text().get());
        s.scopes = split_ws(child_local(m, "Scopes").text().get());
        s.xaddrs = split_ws(child_local(m, "XAddrs").text().get());
        out.push_back(std::move(s));
    }
    return out;
}

namespace {

// The memory a kept list holds, near enough: one string object and its text
// per item, so a list of many one-letter items weighs what it costs. Its
// spare capacity is given back first.
std::size_t kept_size(std::vector<std::string>& items) {
    items.shrink_to_fit();
    std::size_t n = 0;
    for (const auto& t : items) n += sizeof(std::string) + t.size();
    return n;
}

}  // namespace

// Matches are taken in order until a limit is reached. Because full() is checked first, addresses_
// is below max_addresses and bytes_ is below max_bytes, so the subtractions below cannot wrap.
void answer_set::add(std::vector<service> matches) {
    for (auto& s : matches) {
        if (full()) return;
        // The per-service cap is applied before the key is built, so duplicates are compared on
        // their kept addresses.
        if (s.xaddrs.size() > opts_.max_addresses_per_service)
            s.xaddrs.resize(opts_.max_addresses_per_service);
        // Services are keyed by endpoint address when there is one, otherwise by their joined
        // XAddrs. The "e" and "a" prefixes keep the two kinds from matching each other, and every
        // service with neither an endpoint nor addresses shares the key "a".
        std::string key;
        if (!s.epr.empty()) {
            key = "e" + s.epr;
        } else {
            key = "a";
            for (const auto& x : s.xaddrs) key += " " + x;
        }
        if (known_.count(key) != 0) continue;
        // This trims to the remaining address budget. For example, with max_addresses 10, 8
        // already kept and 5 offered, only 2 are kept.
        std::size_t room = opts_.max_addresses - addresses_;
        if (s.xaddrs.size() > room) s.xaddrs.resize(room);
        std::size_t size = sizeof(service) + key.size() + s.epr.size() + kept_size(s.types) +
                           kept_size(s.scopes) + kept_size(s.xaddrs);
        // A service that does not fit in the remaining bytes is skipped, not truncated; later,
        // smaller ones may still fit.
        if (size > opts_.max_bytes - bytes_) continue;
        known_.insert(std::move(key));
        bytes_ += size;
        addresses_ += s.xaddrs.size();
        services_.push_back(std::move(s));
    }
}

bool answer_set::full() const {
    return services_.size() >= opts_.max_services || addresses_ >= opts_.max_addresses ||
           bytes_ >= opts_.max_bytes;
}

// take resets the set's counters and dedup keys and hands over the services, leaving services_
// moved-from.
std::vector<service> answer_set::take() {
    known_.clear();
    addresses_ = bytes_ = 0;
    return std::move(services_);
}

engine::engine(options o) : opts_(o) {}

engine::~engine() {
    try {
        stop();
    } catch (...) {
        // A destructor must not throw; the thread is joined in stop() before anything can fail.
    }
}

bool engine::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void engine::close_all() {
    sockets_.clear();
    wake_.reset();
}

namespace {

// One socket per multicast-capable IPv4 interface, bound to its address, so
// each probe leaves by that interface.
std::vector<fd_guard> open_probe_sockets() {
    // The seen set keeps only the first IPv4 entry for each interface name, so each interface gets
    // at most one socket.
    std::vector<fd_guard> out;
    std::set<std::string> seen;
    for (const auto& entry : net::list_interfaces()) {
        if (!entry.ipv4) continue;
        if (!(entry.flags & IFF_UP) || !(entry.flags & IFF_MULTICAST)) continue;
        if (!seen.insert(entry.name).second) continue;
        in_addr addr = *entry.ipv4;
        fd_guard fd = open_socket(AF_INET, SOCK_DGRAM);
        if (!fd) continue;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr = addr;
        // A TTL of 1 keeps probes on the local link. Loopback lets listeners on this host receive
        // the probe too.
        unsigned char ttl = 1, loop = 1;
        if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &addr, sizeof addr) != 0 ||
            setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
            setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0)
            continue;
        out.push_back(std::move(fd));
    }
    return out;
}

}  // namespace

void engine::start() {
    // Holding search_mutex_ keeps start from overlapping a search or a stop.
    std::lock_guard search_lock(search_mutex_);
    {
        std::lock_guard lock(mutex_);
        if (running_) return;
    }
    // The wake descriptor is made before the sockets, so receive_loop always has fds[0]. close_all
    // drops both if a later step throws.
    wake_.emplace("WS-Discovery: cannot create a wake-up descriptor");
    try {
        sockets_ = open_probe_sockets();
    } catch (...) {
        close_all();
        throw;
    }

    {
        std::lock_guard lock(mutex_);
        // running_ is set before the thread starts, so stop can see and join it. If thread
        // creation throws, the flag is cleared again.
        stopping_ = false;
        running_ = true;
    }
    try {
        thread_ = std::thread([this] { receive_loop(); });
    } catch (...) {
        std::lock_guard lock(mutex_);
        running_ = false;
        close_all();
        throw;
    }
}

void engine::stop() {
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        stopping_ = true;
    }
    // notify makes poll return in receive_loop, which then sees stopping_ and exits, so join does
    // not block forever.
    wake_->notify();
    if (thread_.joinable()) thread_.join();
    // Taken after the join, this waits for a search in progress to finish before its sockets are
    // closed.
    std::lock_guard search_lock(search_mutex_);
    std::lock_guard lock(mutex_);
    running_ = false;
    close_all();
}

void engine::receive_loop() {
    std::vector<pollfd> fds;
    // fds[0] is the wake descriptor; the probe sockets follow, which is why the scan below starts
    // at index 1.
    fds.push_back({wake_->fd(), POLLIN, 0});
    for (const auto& fd : sockets_) fds.push_back({fd.get(), POLLIN, 0});
    // 65536 bytes holds any UDP datagram whole.
    std::vector<char> buffer(65536);
    std::string id;
    while (true) {
        int ready = ::poll(fds.data(), fds.size(), -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            // The sockets are non-blocking, so recv is repeated until it fails, which drains every
            // queued datagram before polling again.
            while (true) {
                ssize_t got = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
                if (got < 0) break;
                {
                    std::lock_guard lock(mutex_);
                    // Without an active search, or once its set is full, datagrams are read and
                    // discarded.
                    if (!found_ || found_->full()) continue;
                    id = current_id_;
                }
                // Parsing happens outside the lock against a copied id. The id is checked again
                // before adding, so a reply parsed while a new search began is not stored in the
                // new set.
                auto matches =
                    read_probe_matches(std::string_view(buffer.data(), static_cast<size_t>(got)), id);
                if (!matches) continue;
                std::lock_guard lock(mutex_);
                if (found_ && current_id_ == id) found_->add(std::move(*matches));
            }
        }
    }
}

std::vector<service> engine::search(const std::vector<qname>& types, const stop_check& cancelled) {
    std::lock_guard search_lock(search_mutex_);
    {
        std::lock_guard lock(mutex_);
        if (!running_) throw std::logic_error("the discovery engine is not running");
    }
    std::string id = new_message_id();
    std::string probe = build_probe(types, id);
    {
        std::lock_guard lock(mutex_);
        current_id_ = id;
        found_.emplace(opts_);
    }
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(group_port);
    inet_pton(AF_INET, group_address, &group.sin_addr);

    using clock = std::chrono::steady_clock;
    auto start = clock::now();
    auto deadline = start + opts_.window;
    bool stop_early = false;
    // wait_until sleeps in slices of at most 100 ms so cancellation is noticed quickly. Once
    // cancelled, it and the send loop both stop early.
    auto wait_until = [&](clock::time_point until) {
        while (!stop_early && clock::now() < until) {
            auto slice = std::min<clock::duration>(until - clock::now(), std::chrono::milliseconds(100));
            std::this_thread::sleep_for(slice);
            if (cancelled && cancelled()) stop_early = true;
        }
    };
    // Probes go out at start, start + repeat_gap, start + 2×repeat_gap and so on, then listening
    // lasts until the window ends. For example, 3 sends with a 200 ms gap and a 1 s window send at
    // 0, 200 and 400 ms and return at 1 s.
    for (int i = 0; i < opts_.sends && !stop_early; ++i) {
        if (i > 0) wait_until(start + i * opts_.repeat_gap);
        for (const auto& fd : sockets_)
            ::sendto(fd.get(), probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&group),
                     sizeof group);
    }
    wait_until(deadline);

    std::lock_guard lock(mutex_);
    // Clearing the id makes the receive thread drop any reply that arrives after this point.
    current_id_.clear();
    auto services = found_->take();
    found_.reset();
    return services;
}

}  // namespace quorvi::wsd
