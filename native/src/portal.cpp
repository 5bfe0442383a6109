#include "quorvi/portal.hpp"

#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <kainjow/mustache.hpp>
#include <mutex>
#include <sstream>

namespace quorvi::portal {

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

bool address_allowed(const application& app, const std::string& local_addr) {
    if (!app.hotspot_only) return true;
    return local_addr == "192.168.1.1" || local_addr.starts_with("127.");
}

struct listener::impl {
    std::shared_ptr<const application> app;
    httplib::Server server;
    bool bound = false;

    explicit impl(std::shared_ptr<const application> a) : app(std::move(a)) { routes(); }

    void failed(httplib::Response& res, const char* what) {
        if (what != nullptr && app->on.report) {
            try {
                app->on.report(what);
            } catch (...) {
            }
        }
        res.status = 500;
        res.set_content(server_error_page, html);
    }

    // Runs `answer`; any failure becomes the fixed error page.
    template <class F>
    void guarded(httplib::Response& res, F&& answer) {
        try {
            answer();
        } catch (const handled_error&) {
            failed(res, nullptr);
        } catch (const std::exception& e) {
            failed(res, e.what());
        } catch (...) {
            failed(res, "unknown error");
        }
    }

    void page(httplib::Response& res, bool name_missing) {
        guarded(res, [&] {
            auto networks = app->on.networks();
            res.set_content(render_network_page(app->templates, app->template_folder + "/wifi_config.html",
                                                networks, name_missing),
                            html);
            res.status = name_missing ? 400 : 200;
        });
    }

    void configure(const httplib::Request& req, httplib::Response& res) {
        fields form;
        if (req.is_multipart_form_data()) {
            for (const auto& [name, part] : req.files) form.emplace_back(name, part.content);
        } else if (req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded")) {
            form = parse_urlencoded(req.body);
        }
        std::string ssid = field(form, "ssid");
        std::string custom_ssid = field(form, "custom_ssid");
        std::string password = field(form, "password");
        if (ssid == "custom") ssid = custom_ssid;
        if (ssid.empty()) {
            page(res, true);
            return;
        }
        guarded(res, [&] {
            app->on.store(ssid, password);
            res.set_content(render_plain_page(app->templates, app->template_folder + "/success.html"), html);
            res.status = 200;
        });
    }

    void routes() {
        server.set_socket_options([](socket_t sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        server.set_payload_max_length(64 * 1024);
        server.set_default_headers({{"Cache-Control", "no-store"}});
        // Errors never carry their text into an answer.
        server.set_exception_handler([this](const httplib::Request&, httplib::Response& res,
                                            std::exception_ptr) { failed(res, "unhandled error"); });

        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (!address_allowed(*app, req.local_addr)) {
                res.status = 403;
                res.set_content("Forbidden", text);
                return httplib::Server::HandlerResponse::Handled;
            }
            if (req.ssl != nullptr) {
                std::string host = req.get_header_value("Host");
                res.set_redirect("http://" + host + req.target, 301);
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });

        server.Get("/generate_204",
                   [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        server.Get("/hotspot-detect.html",
                   [this](const httplib::Request&, httplib::Response& res) { page(res, false); });
        server.Get("/ncsi.txt", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("Microsoft NCSI", text);
        });
        server.Get("/connecttest.txt", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("Microsoft Connect Test", text);
        });
        server.Get("/redirect",
                   [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/", 302); });
        server.Post("/configure",
                    [this](const httplib::Request& req, httplib::Response& res) { configure(req, res); });
        server.Get("/.*", [this](const httplib::Request&, httplib::Response& res) { page(res, false); });
    }
};

listener::listener(std::shared_ptr<const application> app) : impl_(std::make_unique<impl>(std::move(app))) {}

listener::~listener() { impl_->server.stop(); }

int listener::bind(const std::string& host, int port) {
    errno = 0;
    if (impl_->server.bind_to_port(host, port)) {
        impl_->bound = true;
        return 0;
    }
    return errno != 0 ? errno : EADDRINUSE;
}

void listener::serve() {
    if (impl_->bound) impl_->server.listen_after_bind();
}

void listener::stop() { impl_->server.stop(); }

}  // namespace quorvi::portal
