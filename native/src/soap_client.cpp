#include "quorvi/soap_client.hpp"

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "quorvi/crypto.hpp"
#include "quorvi/url.hpp"

namespace quorvi::soap {

namespace {

// Seconds since the epoch of a UTC calendar time; nullopt when out of range.
std::optional<long long> utc_seconds(const value& dt) {
    const value* date = dt.get("Date");
    const value* time = dt.get("Time");
    if (!date || !time) return std::nullopt;
    auto num = [](const value* rec, const char* name) -> std::optional<long long> {
        const value* v = rec->get(name);
        if (!v || v->k != value::kind::integer) return std::nullopt;
        return v->i;
    };
    auto y = num(date, "Year"), mo = num(date, "Month"), d = num(date, "Day");
    auto h = num(time, "Hour"), mi = num(time, "Minute"), s = num(time, "Second");
    if (!y || !mo || !d || !h || !mi || !s || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *y < 1970 ||
        *y > 9999)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = static_cast<int>(*y - 1900);
    tm.tm_mon = static_cast<int>(*mo - 1);
    tm.tm_mday = static_cast<int>(*d);
    tm.tm_hour = static_cast<int>(*h);
    tm.tm_min = static_cast<int>(*mi);
    tm.tm_sec = static_cast<int>(*s);
    return static_cast<long long>(timegm(&tm));
}

// `text` with every secret masked, and also the start of one that a cut of
// the device's text left before the cut's mark "...". A start shorter than
// four characters stays: too short to tell anything, and masking it would
// hide text that merely looks like it.
std::string masked(std::string text, const std::vector<std::string>& secrets) {
    constexpr std::string_view mask = "***", cut_mark = "...";
    constexpr size_t shortest_start = 4;
    for (const auto& secret : secrets) {
        if (secret.empty()) continue;
        // The search goes on after each mask: a device-chosen nonce may be "*".
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + mask.size()))
            text.replace(at, secret.size(), mask);
    }
    for (auto at = text.find(cut_mark); at != std::string::npos;
         at = text.find(cut_mark, at + cut_mark.size())) {
        size_t longest = 0;
        for (const auto& secret : secrets) {
            for (size_t n = std::min(secret.size(), at); n >= shortest_start && n > longest; --n) {
                if (text.compare(at - n, n, secret, 0, n) == 0) {
                    longest = n;
                    break;
                }
            }
        }
        if (longest == 0) continue;
        text.replace(at - longest, longest, mask);
        at = at - longest + mask.size();
    }
    return text;
}

std::string format_created(std::chrono::system_clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms % 1000));
    return out;
}

// The request-target of an absolute address: path and query.
std::string request_target(const std::string& address) {
    auto parts = url::split(address);
    std::string rest = parts ? parts->rest : std::string();
    auto hash = rest.find('#');
    if (hash != std::string::npos) rest.resize(hash);
    if (rest.empty() || rest.front() != '/') rest.insert(0, "/");
    return rest;
}

// An IPv6 literal in brackets, its zone's "%" written as "%25".
std::string host_for_url(const std::string& host) {
    if (host.find(':') == std::string::npos) return host;
    size_t percent = host.find('%');
    if (percent == std::string::npos) return "[" + host + "]";
    return "[" + host.substr(0, percent) + "%25" + host.substr(percent + 1) + "]";
}

}  // namespace

std::string password_digest(const std::string& nonce_raw, const std::string& created,
                            const std::string& password) {
    return crypto::base64_encode(crypto::sha1(nonce_raw + created + password));
}

device::device(std::string host, std::string port, std::optional<std::string> user,
               std::optional<std::string> password, std::shared_ptr<const schema> s,
               const http::cancel_check& cancelled, device_options options)
    : host_(std::move(host)),
      port_(std::move(port)),
      user_(std::move(user)),
      password_(password.value_or("")),
      schema_(std::move(s)),
      options_(options) {
    // Everything the device object sends goes to this host and port: a text
    // that could end the authority early ("@", "/", "?", "#") never reaches an address.
    if (!url::valid_host(host_)) throw std::invalid_argument("not a host name or IP address");
    if (!url::valid_port(port_)) throw std::invalid_argument("not a port number");
    // Brackets only ever hold an IPv6 literal here; host_for_url puts them back.
    if (host_.front() == '[') host_ = host_.substr(1, host_.size() - 2);
    const service_def* dm = schema_->service("devicemgmt");
    if (!dm) throw error(error::kind::no_service, "the service description lacks device management");
    std::string dm_address = "http://" + host_for_url(host_) + ":" + port_ + dm->path;
    addresses_["devicemgmt"] = dm_address;

    // The device clock, asked without credentials: a device whose clock is
    // off would refuse every token otherwise.
    try {
        auto before = std::chrono::system_clock::now();
        value answer =
            exchange(*dm, *dm->find("GetSystemDateAndTime"), dm_address, nullptr, false, cancelled);
        auto after = std::chrono::system_clock::now();
        value sdt = operation_result(*schema_, *dm->find("GetSystemDateAndTime"), std::move(answer));
        if (const value* utc = sdt.get("UTCDateTime")) {
            if (auto device_now = utc_seconds(*utc)) {
                auto mid = before + (after - before) / 2;
                long long local =
                    std::chrono::duration_cast<std::chrono::seconds>(mid.time_since_epoch()).count();
                clock_offset_ = *device_now - local;
            }
        }
    } catch (const error& e) {
        // A device that refuses or garbles the clock is used with our own;
        // one that cannot be reached is not used at all.
        if (e.what_kind == error::kind::transport || e.what_kind == error::kind::timeout ||
            e.what_kind == error::kind::cancelled)
            throw;
    }

    try {
        value req = value::record();
        req.set("IncludeCapability", value::boolean(false));
        value services = call("devicemgmt", dm_address, "GetServices", &req, cancelled);
        for (const auto& svc : services.items) {
            const value* ns = svc.get("Namespace");
            const value* xaddr = svc.get("XAddr");
            if (!ns || !xaddr || ns->k != value::kind::text || xaddr->k != value::kind::text) continue;
            const service_def* known = schema_->service_by_namespace(ns->s);
            if (!known) continue;
            if (auto a = rebase(xaddr->s)) addresses_[known->name] = *a;
        }
    } catch (const error& e) {
        if (e.what_kind == error::kind::cancelled) throw;
        value req = value::record();
        req.set("Category", value::list({value::text("All")}));
        value caps = call("devicemgmt", dm_address, "GetCapabilities", &req, cancelled);
        for (auto [field, name] : {std::pair{"Device", "devicemgmt"}, {"Media", "media"}, {"PTZ", "ptz"}}) {
            const value* c = caps.get(field);
            const value* xaddr = c ? c->get("XAddr") : nullptr;
            if (!xaddr || xaddr->k != value::kind::text) continue;
            if (auto a = rebase(xaddr->s)) addresses_[name] = *a;
        }
    }
}

std::optional<std::string> device::rebase(const std::string& reported) const {
    auto parts = url::split(reported);
    if (!parts) return std::nullopt;
    std::string rest = parts->rest.empty() ? "/" : parts->rest;
    auto hash = rest.find('#');
    if (hash != std::string::npos) rest.resize(hash);
    return "http://" + host_for_url(host_) + ":" + port_ + rest;
}

std::string device::address(const std::string& service) const {
    auto it = addresses_.find(service);
    if (it == addresses_.end())
        throw error(error::kind::no_service, "the device offers no " + service + " service");
    return it->second;
}

std::chrono::system_clock::time_point device_time(std::chrono::system_clock::time_point now,
                                                  long long offset) {
    using namespace std::chrono;
    using point = system_clock::time_point;
    // In whole seconds, which cannot overflow: a device clock years past the
    // time point's end (year 2262 for nanoseconds) gives the last second it holds.
    // The sum is made in seconds too: an offset as long as the time point's
    // whole range would overflow on its way to nanoseconds.
    const seconds now_s = duration_cast<seconds>(now.time_since_epoch());
    const long long last =
        duration_cast<seconds>(point::max().time_since_epoch()).count() - now_s.count() - 1;
    const long long first =
        duration_cast<seconds>(point::min().time_since_epoch()).count() - now_s.count() + 1;
    const seconds shifted(now_s.count() + std::clamp(offset, first, last));
    return point(duration_cast<point::duration>(shifted)) + (now.time_since_epoch() - now_s);
}

wsse_token device::make_token() const {
    std::string nonce = crypto::random_bytes(16);
    auto now = device_time(std::chrono::system_clock::now(), clock_offset_);
    std::string created = format_created(now);
    return wsse_token{*user_, password_digest(nonce, created, password_), crypto::base64_encode(nonce),
                      created};
}

value device::call(const std::string& service, const std::string& address, const std::string& operation,
                   const value* request, const http::cancel_check& cancelled) const {
    const service_def* svc = schema_->service(service);
    if (!svc) throw error(error::kind::no_service, "unknown service " + service);
    const operation_def* op = svc->find(operation);
    if (!op)
        throw error(error::kind::no_service, "the " + service + " service has no operation " + operation);
    return operation_result(*schema_, *op, exchange(*svc, *op, address, request, true, cancelled));
}

value device::exchange(const service_def& svc, const operation_def& op, const std::string& address,
                       const value* request, bool authenticate, const http::cancel_check& cancelled) const {
    std::vector<std::string> sent;  // nonces and digests: never echoed into an error text
    auto send = [&](const std::optional<http::digest::answer>& digest) {
        std::optional<wsse_token> token;
        if (authenticate && user_) {
            token = make_token();
            sent.push_back(token->nonce);
            sent.push_back(token->password_digest);
        }
        http::request r;
        r.url = address;
        r.post_body = build_request(*schema_, svc, op, request, token ? &*token : nullptr);
        r.headers.push_back("Content-Type: application/soap+xml; charset=utf-8; action=\"" + op.action +
                            "\"");
        if (digest) {
            r.headers.push_back("Authorization: " + digest->field);
            sent.push_back(digest->nonce);
            sent.push_back(digest->response);
        }
        r.timeout = options_.timeout;
        r.max_body = options_.max_answer;
        try {
            return http::perform(r, cancelled);
        } catch (const http::error& e) {
            switch (e.what_kind) {
                case http::error::kind::timeout:
                    throw error(error::kind::timeout, op.name + ": " + e.what());
                case http::error::kind::cancelled:
                    throw error(error::kind::cancelled, e.what());
                default:
                    throw error(error::kind::transport, op.name + ": " + e.what());
            }
        }
    };
    const bool digest_allowed = authenticate && user_;
    turn::held held;
    if (digest_allowed) {
        turn::outcome got;
        while ((got = turn_.take_within(std::chrono::milliseconds(100))) == turn::outcome::busy) {
            if (cancelled && cancelled())
                throw error(error::kind::cancelled,
                            op.name + ": interrupted while waiting for another exchange");
        }
        held.adopt(turn_);
        // The parent's exchange may have been cut at the fork inside the
        // Digest state (its lock held, a challenge half copied): this process
        // starts a new one and leaves that one as it is.
        if (got == turn::outcome::taken_over) {
            (void)digest_.release();
            digest_ = std::make_unique<http::digest::session>();
        }
    }
    const std::string uri = request_target(address);
    std::optional<http::digest::answer> digest;
    if (digest_allowed) digest = digest_->next(*user_, password_, "POST", uri);
    http::response answer = send(digest);
    // A challenge is answered once per request, by the same request with its
    // body: the first one, a stale nonce or a new one. Another 401 is final.
    if (answer.status == 401 && digest_allowed) {
        std::optional<http::digest::challenge> challenge;
        try {
            challenge = http::digest::choose(answer.www_authenticate);
        } catch (const http::digest::error& e) {
            throw error(error::kind::http, op.name + ": HTTP status 401: " + e.what());
        }
        if (challenge && (!digest || challenge->stale || challenge->nonce != digest->nonce)) {
            digest_->adopt(std::move(*challenge));
            digest = digest_->next(*user_, password_, "POST", uri);
            if (digest) answer = send(digest);
        }
    }

    // A device may quote the request in its fault reason.
    auto scrubbed = [&](const error& e) {
        return error(e.what_kind, masked(op.name + ": " + e.what(), sent));
    };
    if (answer.status >= 200 && answer.status < 300) {
        try {
            return parse_answer(*schema_, op, answer.body);
        } catch (const error& e) {
            throw scrubbed(e);
        }
    }
    // SOAP faults come with 400 or 500; read them for their reason.
    if (answer.status == 400 || answer.status == 500) {
        try {
            parse_answer(*schema_, op, answer.body);
        } catch (const error& e) {
            if (e.what_kind == error::kind::fault) throw scrubbed(e);
        }
    }
    throw error(error::kind::http, op.name + ": HTTP status " + std::to_string(answer.status));
}

}  // namespace quorvi::soap
