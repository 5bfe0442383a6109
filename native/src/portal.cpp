#include "quorvi/portal.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <kainjow/mustache.hpp>
#include <mutex>
#include <new>
#include <sstream>
#include <system_error>
#include <unordered_set>

#include "quorvi/ascii.hpp"
#include "quorvi/fd.hpp"
#include "quorvi/interfaces.hpp"

namespace quorvi::portal {

namespace ascii = quorvi::ascii;
namespace net = quorvi::net;

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decode_component(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string read_template(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw template_error("template not found: " + path);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) throw template_error("template unreadable: " + path);
    return text.str();
}

}  // namespace

struct template_cache::impl {
    struct entry {
        std::string path;
        struct timespec mtime {};
        off_t size = 0;
        std::unique_ptr<kainjow::mustache::mustache> parsed;
    };
    // Rendering changes a parsed template's state, so it happens under the lock.
    std::mutex m;
    std::vector<entry> entries;

    std::string render(const std::string& path, const kainjow::mustache::data& data) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) throw template_error("template not found: " + path);
        std::lock_guard lock(m);
        auto it =
            std::find_if(entries.begin(), entries.end(), [&](const entry& e) { return e.path == path; });
        if (it == entries.end()) {
            entry fresh;
            fresh.path = path;
            entries.push_back(std::move(fresh));
            it = std::prev(entries.end());
        }
        if (!it->parsed || it->size != st.st_size || it->mtime.tv_sec != st.st_mtim.tv_sec ||
            it->mtime.tv_nsec != st.st_mtim.tv_nsec) {
            it->parsed = std::make_unique<kainjow::mustache::mustache>(read_template(path));
            it->size = st.st_size;
            it->mtime = st.st_mtim;
        }
        auto& tmpl = *it->parsed;
        if (!tmpl.is_valid()) throw template_error("template broken: " + path + ": " + tmpl.error_message());
        std::string page = tmpl.render(data);
        if (!tmpl.is_valid()) throw template_error("template broken: " + path + ": " + tmpl.error_message());
        return page;
    }
};

template_cache::template_cache() : impl_(std::make_unique<impl>()) {}
template_cache::~template_cache() = default;

namespace {

const char* const html = "text/html; charset=utf-8";
const char* const text = "text/plain; charset=utf-8";

const char* const server_error_page =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Error</title></head>"
    "<body><h1>Something went wrong</h1><p>Please try again.</p></body></html>";

}  // namespace

fields parse_urlencoded(std::string_view body) {
    fields out;
    size_t start = 0;
    while (start <= body.size()) {
        size_t amp = body.find('&', start);
        std::string_view pair =
            body.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!pair.empty()) {
            size_t eq = pair.find('=');
            if (eq == std::string_view::npos) {
                out.emplace_back(decode_component(pair), "");
            } else {
                out.emplace_back(decode_component(pair.substr(0, eq)), decode_component(pair.substr(eq + 1)));
            }
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

std::string field(const fields& form, std::string_view name) {
    for (const auto& [k, v] : form) {
        if (k == name) return v;
    }
    return {};
}

std::string render_network_page(template_cache& cache, const std::string& path,
                                const std::vector<network_view>& networks, bool name_missing) {
    using kainjow::mustache::data;
    // A hidden network has no name to pick, and a name seen on several
    // access points is listed once.
    data list{data::type::list};
    std::vector<std::string_view> listed;
    size_t index = 0;
    for (const auto& n : networks) {
        if (n.ssid.empty() || std::find(listed.begin(), listed.end(), n.ssid) != listed.end()) continue;
        listed.push_back(n.ssid);
        data item;
        item.set("id", "net" + std::to_string(index++));
        item.set("ssid", n.ssid);
        if (n.signal) item.set("signal", *n.signal);
        item.set("encrypted", data(n.encrypted));
        list.push_back(item);
    }
    data page;
    page.set("networks", list);
    page.set("has_networks", data(!listed.empty()));
    page.set("name_missing", data(name_missing));
    return cache.impl_->render(path, page);
}

std::string render_plain_page(template_cache& cache, const std::string& path) {
    return cache.impl_->render(path, kainjow::mustache::data{});
}

origin origin_of(int fd) {
    origin from;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET)
        from.client = peer.sin_addr;
#ifdef __linux__
    // An accepted socket keeps the interface its first packet arrived on;
    // IP_PKTOPTIONS reports it when the listener had IP_PKTINFO set.
    alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(in_pktinfo))];
    socklen_t size = sizeof buf;
    if (::getsockopt(fd, IPPROTO_IP, IP_PKTOPTIONS, buf, &size) != 0) return from;
    msghdr msg{};
    msg.msg_control = buf;
    msg.msg_controllen = size;
    int index = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        index = info.ipi_ifindex;
    }
    ifreq request{};
    if (index <= 0 || ::if_indextoname(static_cast<unsigned>(index), request.ifr_name) == nullptr)
        return from;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_LOOPBACK) != 0) {
        from.loopback_interface = true;
        return from;
    }
    try {
        for (const auto& entry : net::addresses_by_index()) {
            if (entry.index == static_cast<unsigned>(index) && ntohl(entry.address.s_addr) == hotspot_address)
                from.hotspot_interface = true;
        }
    } catch (const std::system_error&) {
        return origin{from.client};
    }
#endif
    return from;
}

bool origin_allowed(const application& app, const origin& from) {
    if (!app.hotspot_only) return true;
    if (from.loopback_interface) return true;
    bool in_hotspot_network =
        (ntohl(from.client.s_addr) & hotspot_netmask) == (hotspot_address & hotspot_netmask);
    return from.hotspot_interface && in_hotspot_network;
}

namespace {

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// An authority without the default port of its scheme ("http://h:80" is "h").
std::string_view without_port(std::string_view authority, std::string_view port) {
    if (authority.size() > port.size() + 1 && authority.substr(authority.size() - port.size()) == port &&
        authority[authority.size() - port.size() - 1] == ':' && authority.back() != ']')
        return authority.substr(0, authority.size() - port.size() - 1);
    return authority;
}

}  // namespace

bool form_source_allowed(std::optional<std::string_view> origin_field, std::optional<std::string_view> host,
                         std::optional<std::string_view> fetch_site) {
    if (fetch_site && ascii::iequals(trimmed(*fetch_site), "cross-site")) return false;
    if (!origin_field) return true;
    std::string_view value = trimmed(*origin_field);
    std::string_view scheme;
    for (std::string_view s : {"http://", "https://"}) {
        if (value.size() > s.size() && ascii::iequals(value.substr(0, s.size()), s)) scheme = s;
    }
    // "null" (an opaque origin: a sandboxed frame, a file, a data: page) and
    // anything that is no plain origin.
    if (scheme.empty() || !host) return false;
    std::string_view authority = value.substr(scheme.size());
    if (authority.empty() || authority.find_first_of("/?#@ \t") != std::string_view::npos) return false;
    std::string_view default_port = scheme.size() == 7 ? "80" : "443";
    return ascii::iequals(without_port(authority, default_port), without_port(trimmed(*host), default_port));
}

namespace {

using clock = std::chrono::steady_clock;

// One TCP connection. `fd` is our own duplicate of its socket, so ending an
// overdue connection never reaches a descriptor number the library has
// closed and the system handed out again.
struct connection_state {
    fd_guard fd;
    bool allowed = false;
    bool counted_refused = false;
    clock::time_point deadline;
    bool cut = false;
};

// The path of a request target: an absolute-form target loses its scheme
// and authority.
std::string_view target_path(std::string_view url) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (url.size() >= scheme.size() && ascii::iequals(url.substr(0, scheme.size()), scheme)) {
            std::string_view rest = url.substr(scheme.size());
            size_t slash = rest.find('/');
            return slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
        }
    }
    return url;
}

struct answer {
    unsigned status = 200;
    std::string body;
    const char* type = nullptr;
    std::vector<std::pair<const char*, std::string>> headers;
};

// One request of a connection.
struct request_state {
    std::optional<std::string> get_path;  // a GET or HEAD answered once it has arrived
    bool answered = false;
    std::string body;  // a form's, within the length its head announced
    // Made on the serving thread while the connection was suspended.
    std::optional<answer> ready;
};

MHD_Result send(MHD_Connection* conn, const answer& a) {
    MHD_Response* res = MHD_create_response_from_buffer(a.body.size(), const_cast<char*>(a.body.data()),
                                                        MHD_RESPMEM_MUST_COPY);
    if (res == nullptr) return MHD_NO;
    MHD_add_response_header(res, "Cache-Control", "no-store");
    if (a.type != nullptr) MHD_add_response_header(res, "Content-Type", a.type);
    for (const auto& [name, value] : a.headers) MHD_add_response_header(res, name, value.c_str());
    MHD_Result queued = MHD_queue_response(conn, a.status, res);
    MHD_destroy_response(res);
    return queued;
}

answer text_answer(unsigned status, const char* body) { return {status, body, text, {}}; }

// The fields of a multipart body, or that it is malformed. The library
// calls back from C: nothing may be thrown through it.
struct multipart_form {
    fields form;
    bool malformed = false;
};

MHD_Result collect_part(void* cls, MHD_ValueKind, const char* key, const char*, const char*, const char*,
                        const char* data, uint64_t off, size_t size) noexcept {
    auto& out = *static_cast<multipart_form*>(cls);
    if (key == nullptr) {  // a part without a name
        out.malformed = true;
        return MHD_NO;
    }
    try {
        std::string_view piece(data != nullptr ? data : "", data != nullptr ? size : 0);
        if (off > 0 && !out.form.empty() && out.form.back().first == key) {
            out.form.back().second.append(piece);
        } else {
            out.form.emplace_back(key, std::string(piece));
        }
        return MHD_YES;
    } catch (...) {
        out.malformed = true;
        return MHD_NO;
    }
}

struct post_processor_release {
    void operator()(MHD_PostProcessor* pp) const { MHD_destroy_post_processor(pp); }
};

// Reads a whole multipart body; nullopt when it is malformed (a part
// without a name or a head without a colon, a head over the processor's
// buffer, no closing boundary).
std::optional<fields> read_multipart(MHD_Connection* conn, const std::string& body) {
    multipart_form out;
    std::unique_ptr<MHD_PostProcessor, post_processor_release> pp(
        MHD_create_post_processor(conn, 4096, &collect_part, &out));
    if (!pp) return std::nullopt;  // no usable boundary
    bool read = MHD_post_process(pp.get(), body.data(), body.size()) == MHD_YES;
    // Ending the processor tells whether the body ended where it should.
    bool complete = MHD_destroy_post_processor(pp.release()) == MHD_YES;
    if (!read || !complete || out.malformed) return std::nullopt;
    return std::move(out.form);
}

std::optional<std::string_view> header(MHD_Connection* conn, const char* name) {
    const char* value = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

}  // namespace

struct listener::impl {
    std::shared_ptr<const application> app;
    limits bounds;
    fd_guard listen_fd;
    MHD_Daemon* daemon = nullptr;

    std::mutex m;  // connections, their deadlines and the refused count
    std::unordered_set<connection_state*> connections;
    unsigned refused_open = 0;

    // Work for the serving thread: a suspended connection and what makes
    // its answer.
    struct job {
        MHD_Connection* conn;
        request_state* req;
        std::function<answer()> make;
    };
    std::mutex serve_m;  // jobs, stopping, closed
    std::condition_variable serve_cv;
    std::deque<job> jobs;
    bool stopping = false;
    bool closed = false;  // takes no more jobs

    impl(std::shared_ptr<const application> a, limits b) : app(std::move(a)), bounds(b) {}

    ~impl() {
        if (daemon != nullptr) MHD_stop_daemon(daemon);
    }

    answer failed(const char* what) const {
        if (what != nullptr && app->on.report) {
            try {
                app->on.report(what);
            } catch (...) {
            }
        }
        return {500, server_error_page, html, {}};
    }

    // Runs `make`; any failure becomes the fixed error page, never its text.
    template <class F>
    answer guarded(F&& make) const {
        try {
            return make();
        } catch (const unavailable&) {
            return text_answer(503, "Service Unavailable");
        } catch (const handled_error&) {
            return failed(nullptr);
        } catch (const std::exception& e) {
            return failed(e.what());
        } catch (...) {
            return failed("unknown error");
        }
    }

    answer page(bool name_missing) const {
        auto networks = app->on.networks();
        return answer{name_missing ? 400u : 200u,
                      render_network_page(app->templates, app->template_folder + "/wifi_config.html",
                                          networks, name_missing),
                      html,
                      {}};
    }

    // A fixed answer, or nothing for the network page.
    static std::optional<answer> fixed(std::string_view path) {
        if (path == "/generate_204") return answer{204, "", nullptr, {}};
        if (path == "/ncsi.txt") return text_answer(200, "Microsoft NCSI");
        if (path == "/connecttest.txt") return text_answer(200, "Microsoft Connect Test");
        if (path == "/redirect") return answer{302, "", html, {{"Location", "/"}}};
        // "/", "/hotspot-detect.html" and every other path.
        return std::nullopt;
    }

    MHD_Result get(MHD_Connection* conn, request_state& req, std::string_view path) {
        if (auto a = fixed(path)) return respond(conn, req, *a);
        return defer(conn, req, [this] { return page(false); });
    }

    MHD_Result configure(MHD_Connection* conn, request_state& req) {
        fields form;
        std::string_view content_type = header(conn, "Content-Type").value_or("");
        if (ascii::istarts_with(content_type, "application/x-www-form-urlencoded")) {
            form = parse_urlencoded(req.body);
        } else if (ascii::istarts_with(content_type, "multipart/form-data")) {
            auto parts = read_multipart(conn, req.body);
            if (!parts) return respond(conn, req, text_answer(400, "Bad Request"));
            form = std::move(*parts);
        }
        std::string ssid = field(form, "ssid");
        std::string custom_ssid = field(form, "custom_ssid");
        std::string password = field(form, "password");
        if (ssid == "custom") ssid = custom_ssid;
        if (ssid.empty()) return defer(conn, req, [this] { return page(true); });
        return defer(conn, req, [this, ssid = std::move(ssid), password = std::move(password)] {
            app->on.store(ssid, password);
            return answer{
                200, render_plain_page(app->templates, app->template_folder + "/success.html"), html, {}};
        });
    }

    // Suspends the connection and queues its answer for the serving
    // thread, which resumes it; 503 once the listener is stopping. Queued
    // first: a connection is never left suspended without its job.
    MHD_Result defer(MHD_Connection* conn, request_state& req, std::function<answer()> make) {
        {
            std::lock_guard lock(serve_m);
            if (!closed) {
                jobs.push_back({conn, &req, std::move(make)});
                MHD_suspend_connection(conn);
                serve_cv.notify_one();
                return MHD_YES;
            }
        }
        return respond(conn, req, text_answer(503, "Service Unavailable"));
    }

    // On the serving thread: answers the jobs queued so far. Those queued
    // meanwhile wait for the next pass, so a steady stream of requests never
    // holds off the sweep or a stop.
    void run_jobs(std::unique_lock<std::mutex>& lock) {
        std::deque<job> batch;
        batch.swap(jobs);
        lock.unlock();
        for (job& j : batch) {
            j.req->ready = guarded(j.make);
            MHD_resume_connection(j.conn);
        }
        lock.lock();
    }

    // Refuses what is still queued; a suspended connection must be resumed
    // before the daemon stops.
    void close_jobs() {
        std::deque<job> left;
        {
            std::lock_guard lock(serve_m);
            closed = true;
            left.swap(jobs);
        }
        for (auto& j : left) {
            j.req->ready = text_answer(503, "Service Unavailable");
            MHD_resume_connection(j.conn);
        }
    }

    void set_deadline(connection_state* c, std::chrono::milliseconds after) {
        if (c == nullptr) return;
        std::lock_guard lock(m);
        c->deadline = clock::now() + after;
    }

    // Ends the connections whose head or request is overdue: a shutdown makes
    // the library see the end of the stream and close them.
    void sweep() {
        auto now = clock::now();
        std::lock_guard lock(m);
        for (connection_state* c : connections) {
            if (c->cut || now < c->deadline) continue;
            ::shutdown(c->fd.get(), SHUT_RDWR);
            c->cut = true;
        }
    }

    static connection_state* state_of(MHD_Connection* conn) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info != nullptr ? static_cast<connection_state*>(info->socket_context) : nullptr;
    }

    static void on_connection(void* cls, MHD_Connection* conn, void** socket_context,
                              MHD_ConnectionNotificationCode code) {
        auto* self = static_cast<impl*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
            if (info == nullptr) return;
            // A connection whose time cannot be kept is not served.
            auto* c = new (std::nothrow) connection_state;
            if (c == nullptr) {
                ::shutdown(info->connect_fd, SHUT_RDWR);
                return;
            }
            c->fd.reset(::fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 3));
            c->allowed = origin_allowed(*self->app, origin_of(info->connect_fd));
            c->deadline = clock::now() + self->bounds.head_time;
            if (!c->fd) {
                delete c;
                ::shutdown(info->connect_fd, SHUT_RDWR);
                return;
            }
            try {
                std::lock_guard lock(self->m);
                self->connections.insert(c);
                if (!c->allowed) {
                    if (self->refused_open >= self->bounds.refused_connections) {
                        // The library sees the end of the stream and closes it.
                        ::shutdown(info->connect_fd, SHUT_RDWR);
                        c->cut = true;
                    } else {
                        ++self->refused_open;
                        c->counted_refused = true;
                    }
                }
            } catch (...) {
                delete c;
                ::shutdown(info->connect_fd, SHUT_RDWR);
                return;
            }
            *socket_context = c;
        } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            auto* c = static_cast<connection_state*>(*socket_context);
            if (c == nullptr) return;
            {
                std::lock_guard lock(self->m);
                self->connections.erase(c);
                if (c->counted_refused) --self->refused_open;
            }
            delete c;
            *socket_context = nullptr;
        }
    }

    static void on_completed(void* cls, MHD_Connection* conn, void** con_cls, MHD_RequestTerminationCode) {
        auto* self = static_cast<impl*>(cls);
        delete static_cast<request_state*>(*con_cls);
        *con_cls = nullptr;
        // The next head has its own time, counted from the end of this request.
        self->set_deadline(state_of(conn), self->bounds.head_time);
    }

    // The first call for a request, with its head complete.
    MHD_Result head(MHD_Connection* conn, connection_state* c, request_state& req, std::string_view url,
                    std::string_view method) {
        set_deadline(c, bounds.body_time);
        // A connection that cannot be placed is refused like any other; a
        // refused connection ends with its answer.
        if (c == nullptr || !c->allowed) {
            answer refused = text_answer(403, "Forbidden");
            refused.headers.emplace_back("Connection", "close");
            return respond(conn, req, refused);
        }
        int count = MHD_get_connection_values(conn, MHD_HEADER_KIND, nullptr, nullptr);
        if (count < 0 || static_cast<unsigned>(count) > bounds.head_fields)
            return respond(conn, req, text_answer(431, "Request Header Fields Too Large"));
        std::string_view path = target_path(url);
        if (method == "POST" && path == "/configure") {
            if (!form_source_allowed(header(conn, "Origin"), header(conn, "Host"),
                                     header(conn, "Sec-Fetch-Site")))
                return respond(conn, req, text_answer(403, "Forbidden"));
            // A body is read only with its length announced, so one whose
            // end or size the library cannot tell is refused before it is read.
            if (auto coding = header(conn, "Transfer-Encoding")) {
                if (ascii::iequals(trimmed(*coding), "chunked"))
                    return respond(conn, req, text_answer(411, "Length Required"));
                return respond(conn, req, text_answer(501, "Not Implemented"));
            }
            auto length = header(conn, "Content-Length");
            if (length && std::strtoull(std::string(*length).c_str(), nullptr, 10) > bounds.body_bytes)
                return respond(conn, req, text_answer(413, "Payload Too Large"));
            return MHD_YES;
        }
        if (method == "GET" || method == "HEAD") {
            // An answer given before the request has fully arrived closes the
            // connection; one without a body arrives at once, so its answer
            // waits for that and the connection may carry further requests.
            if (announces_body(conn)) return get(conn, req, path);
            req.get_path = std::string(path);
            return MHD_YES;
        }
        return respond(conn, req,
                       {405,
                        "Method Not Allowed",
                        text,
                        {{"Allow", path == "/configure" ? "GET, HEAD, POST" : "GET, HEAD"}}});
    }

    static bool announces_body(MHD_Connection* conn) {
        auto length = header(conn, "Content-Length");
        return header(conn, "Transfer-Encoding").has_value() || (length && *length != "0");
    }

    MHD_Result respond(MHD_Connection* conn, request_state& req, const answer& a) {
        req.answered = true;
        return send(conn, a);
    }

    MHD_Result handle(MHD_Connection* conn, const char* url, const char* method, const char* upload,
                      size_t* upload_size, void** con_cls) {
        auto* req = static_cast<request_state*>(*con_cls);
        if (req == nullptr) {
            req = new request_state;
            *con_cls = req;
            return head(conn, state_of(conn), *req, url != nullptr ? url : "/",
                        method != nullptr ? method : "");
        }
        if (req->ready && !req->answered) {
            // Resumed; a body still arriving is dropped with the connection.
            *upload_size = 0;
            return respond(conn, *req, *req->ready);
        }
        if (*upload_size > 0) {
            // Only a form's body is read, and only with its length announced
            // and within the bound (head() answers every other request).
            req->body.append(upload, *upload_size);
            *upload_size = 0;
            return MHD_YES;
        }
        if (req->answered) return MHD_YES;
        if (req->get_path) return get(conn, *req, *req->get_path);
        return configure(conn, *req);
    }

    static MHD_Result on_request(void* cls, MHD_Connection* conn, const char* url, const char* method,
                                 const char* /*version*/, const char* upload, size_t* upload_size,
                                 void** con_cls) noexcept {
        auto* self = static_cast<impl*>(cls);
        try {
            return self->handle(conn, url, method, upload, upload_size, con_cls);
        } catch (...) {
            // What the request holds is owned by its state, which the
            // completion callback frees however the request ends.
            auto* req = static_cast<request_state*>(*con_cls);
            if (req == nullptr || req->answered) return MHD_NO;
            *upload_size = 0;
            req->answered = true;
            return send(conn, {500, server_error_page, html, {}});
        }
    }
};

listener::listener(std::shared_ptr<const application> app, limits bounds)
    : impl_(std::make_unique<impl>(std::move(app), bounds)) {}

listener::~listener() = default;

int listener::bind(const std::string& host, int port) {
    in_addr addr{};
    if (port < 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &addr) != 1) return EINVAL;
    fd_guard fd = open_socket(AF_INET, SOCK_STREAM);
    if (!fd) return errno;
    int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#ifdef __linux__
    // Accepted sockets then tell the interface their client came in on.
    ::setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &yes, sizeof yes);
#endif
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr = addr;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return errno;
    if (::listen(fd.get(), 128) != 0) return errno;
    impl_->listen_fd = std::move(fd);
    return 0;
}

int listener::serve() {
    auto& d = *impl_;
    if (!d.listen_fd) return 0;
    // The library closes the socket it is given, also when it fails to
    // start; it gets a duplicate, so ours is closed once, by us.
    fd_guard given(::fcntl(d.listen_fd.get(), F_DUPFD_CLOEXEC, 3));
    if (!given) return errno;
    errno = 0;
    const limits& b = d.bounds;
    d.daemon = MHD_start_daemon(
        MHD_USE_AUTO | MHD_USE_INTERNAL_POLLING_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr,
        &impl::on_request, &d, MHD_OPTION_LISTEN_SOCKET, given.release(), MHD_OPTION_THREAD_POOL_SIZE,
        b.threads, MHD_OPTION_CONNECTION_MEMORY_LIMIT, b.connection_memory, MHD_OPTION_CONNECTION_LIMIT,
        b.connections, MHD_OPTION_PER_IP_CONNECTION_LIMIT, b.connections_per_client,
        MHD_OPTION_CONNECTION_TIMEOUT, b.idle_seconds, MHD_OPTION_NOTIFY_CONNECTION, &impl::on_connection, &d,
        MHD_OPTION_NOTIFY_COMPLETED, &impl::on_completed, &d, MHD_OPTION_END);
    if (d.daemon == nullptr) return errno != 0 ? errno : EIO;
    d.listen_fd.reset();
    const auto every = std::chrono::milliseconds(250);
    auto swept = clock::now();
    std::unique_lock lock(d.serve_m);
    while (!d.stopping) {
        if (d.jobs.empty()) d.serve_cv.wait_until(lock, swept + every);
        d.run_jobs(lock);
        if (clock::now() - swept >= every) {
            lock.unlock();
            d.sweep();
            swept = clock::now();
            lock.lock();
        }
    }
    lock.unlock();
    d.close_jobs();
    MHD_stop_daemon(d.daemon);
    d.daemon = nullptr;
    return 0;
}

void listener::stop() {
    std::lock_guard lock(impl_->serve_m);
    impl_->stopping = true;
    impl_->serve_cv.notify_all();
}

}  // namespace quorvi::portal
