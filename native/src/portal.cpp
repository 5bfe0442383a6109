#include "quorvi/portal.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
    char name[IF_NAMESIZE] = {};
    if (index <= 0 || ::if_indextoname(static_cast<unsigned>(index), name) == nullptr) return from;
    try {
        for (const auto& entry : net::list_interfaces()) {
            if (entry.name != name) continue;
            if ((entry.flags & IFF_LOOPBACK) != 0) from.loopback_interface = true;
            if (entry.ipv4 && ntohl(entry.ipv4->s_addr) == hotspot_address) from.hotspot_interface = true;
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

// One request of a connection.
struct request_state {
    bool configure = false;
    std::optional<std::string> get_path;  // a GET or HEAD answered once it has arrived
    bool answered = false;
    bool too_large = false;
    std::string body;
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

MHD_Result collect_part(void* cls, MHD_ValueKind, const char* key, const char*, const char*, const char*,
                        const char* data, uint64_t off, size_t size) {
    auto& form = *static_cast<fields*>(cls);
    std::string_view piece(data != nullptr ? data : "", data != nullptr ? size : 0);
    if (off > 0 && !form.empty() && form.back().first == key) {
        form.back().second.append(piece);
    } else {
        form.emplace_back(key, std::string(piece));
    }
    return MHD_YES;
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

    std::mutex stop_m;
    std::condition_variable stop_cv;
    bool stopping = false;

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
        } catch (const handled_error&) {
            return failed(nullptr);
        } catch (const std::exception& e) {
            return failed(e.what());
        } catch (...) {
            return failed("unknown error");
        }
    }

    answer page(bool name_missing) const {
        return guarded([&] {
            auto networks = app->on.networks();
            return answer{name_missing ? 400u : 200u,
                          render_network_page(app->templates, app->template_folder + "/wifi_config.html",
                                              networks, name_missing),
                          html,
                          {}};
        });
    }

    answer get(std::string_view path) const {
        if (path == "/generate_204") return {204, "", nullptr, {}};
        if (path == "/ncsi.txt") return text_answer(200, "Microsoft NCSI");
        if (path == "/connecttest.txt") return text_answer(200, "Microsoft Connect Test");
        if (path == "/redirect") return {302, "", html, {{"Location", "/"}}};
        // "/", "/hotspot-detect.html" and every other path.
        return page(false);
    }

    answer configure(MHD_Connection* conn, const std::string& body) const {
        fields form;
        const char* type = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, "Content-Type");
        std::string_view content_type = type != nullptr ? type : "";
        if (ascii::istarts_with(content_type, "application/x-www-form-urlencoded")) {
            form = parse_urlencoded(body);
        } else if (ascii::istarts_with(content_type, "multipart/form-data")) {
            MHD_PostProcessor* pp = MHD_create_post_processor(conn, 4096, &collect_part, &form);
            if (pp != nullptr) {
                MHD_post_process(pp, body.data(), body.size());
                MHD_destroy_post_processor(pp);
            }
        }
        std::string ssid = field(form, "ssid");
        std::string custom_ssid = field(form, "custom_ssid");
        std::string password = field(form, "password");
        if (ssid == "custom") ssid = custom_ssid;
        if (ssid.empty()) return page(true);
        return guarded([&] {
            app->on.store(ssid, password);
            return answer{
                200, render_plain_page(app->templates, app->template_folder + "/success.html"), html, {}};
        });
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
            const char* length = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, "Content-Length");
            if (length != nullptr && std::strtoull(length, nullptr, 10) > bounds.body_bytes)
                return respond(conn, req, text_answer(413, "Payload Too Large"));
            req.configure = true;
            return MHD_YES;
        }
        if (method == "GET" || method == "HEAD") {
            // An answer given before the request has fully arrived closes the
            // connection; one without a body arrives at once, so its answer
            // waits for that and the connection may carry further requests.
            if (announces_body(conn)) return respond(conn, req, get(path));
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
        const char* length = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, "Content-Length");
        return MHD_lookup_connection_value(conn, MHD_HEADER_KIND, "Transfer-Encoding") != nullptr ||
               (length != nullptr && std::string_view(length) != "0");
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
        if (*upload_size > 0) {
            // The library takes no answer before a body has arrived: an
            // oversized one is read on and dropped (within the request's
            // time), then refused.
            if (!req->too_large && req->body.size() + *upload_size <= bounds.body_bytes) {
                req->body.append(upload, *upload_size);
            } else if (!req->too_large) {
                req->too_large = true;
                std::string().swap(req->body);
            }
            *upload_size = 0;
            return MHD_YES;
        }
        if (req->answered) return MHD_YES;
        if (req->get_path) return respond(conn, *req, get(*req->get_path));
        if (req->too_large) return respond(conn, *req, text_answer(413, "Payload Too Large"));
        return respond(conn, *req, configure(conn, req->body));
    }

    static MHD_Result on_request(void* cls, MHD_Connection* conn, const char* url, const char* method,
                                 const char* /*version*/, const char* upload, size_t* upload_size,
                                 void** con_cls) {
        try {
            return static_cast<impl*>(cls)->handle(conn, url, method, upload, upload_size, con_cls);
        } catch (...) {
            return MHD_NO;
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
    errno = 0;
    const limits& b = d.bounds;
    d.daemon = MHD_start_daemon(
        MHD_USE_AUTO | MHD_USE_INTERNAL_POLLING_THREAD, 0, nullptr, nullptr, &impl::on_request, &d,
        MHD_OPTION_LISTEN_SOCKET, d.listen_fd.get(), MHD_OPTION_THREAD_POOL_SIZE, b.threads,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, b.connection_memory, MHD_OPTION_CONNECTION_LIMIT, b.connections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, b.connections_per_client, MHD_OPTION_CONNECTION_TIMEOUT,
        b.idle_seconds, MHD_OPTION_NOTIFY_CONNECTION, &impl::on_connection, &d, MHD_OPTION_NOTIFY_COMPLETED,
        &impl::on_completed, &d, MHD_OPTION_END);
    if (d.daemon == nullptr) return errno != 0 ? errno : EIO;
    d.listen_fd.release();  // the daemon closes it
    std::unique_lock lock(d.stop_m);
    while (!d.stopping) {
        d.stop_cv.wait_for(lock, std::chrono::milliseconds(250));
        lock.unlock();
        d.sweep();
        lock.lock();
    }
    lock.unlock();
    MHD_stop_daemon(d.daemon);
    d.daemon = nullptr;
    return 0;
}

void listener::stop() {
    std::lock_guard lock(impl_->stop_m);
    impl_->stopping = true;
    impl_->stop_cv.notify_all();
}

}  // namespace quorvi::portal
