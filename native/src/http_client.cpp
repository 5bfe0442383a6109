/*
 * Runs one HTTP exchange through curl's multi interface, so a caller-supplied cancel check can run
 * between polls. The body is collected into a size-bounded sink. WWW-Authenticate fields of the
 * final answer go into a second sink. Curl's results, overflow and cancellation are mapped onto
 * error kinds. Any answered status, including error statuses, comes back as a response rather than
 * an exception.
 */
#include "quorvi/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace quorvi::http {

namespace {

// curl_global_init must run once per process before any handle is made; call_once ensures that
// even when threads race here.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct sink {
    std::string body;
    std::size_t limit;
    bool overflow = false;
};

// Receives size*count body bytes. For example, with a limit of 1000, 900 bytes held and a chunk of
// 200, 1100 exceeds the limit. It then returns 0, which curl treats as a write error. overflow
// lets perform report too_large instead of a transport failure.
size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<sink*>(user);
    size_t n = size * count;
    if (s->body.size() + n > s->limit) {
        s->overflow = true;
        return 0;  // makes curl abort the transfer
    }
    s->body.append(data, n);
    return n;
}

// WWW-Authenticate fields of the last answer (an interim answer's are
// dropped at the next status line), bounded.
struct challenge_sink {
    std::vector<std::string> fields;
    std::size_t bytes = 0;
    bool last_was_challenge = false;
};

// Called for each header line, including status lines. A new status line resets the sink, so
// headers of an interim answer such as 100 Continue are dropped. Names are matched
// case-insensitively. All recorded lines together may hold 64 KiB; a line that would pass that is
// dropped, along with its continuations.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<challenge_sink*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    constexpr std::string_view name = "www-authenticate:";
    constexpr std::size_t limit = 64 * 1024;
    if (line.substr(0, 5) == "HTTP/") {
        *s = challenge_sink{};
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        // an obsolete folded continuation
        if (s->last_was_challenge && s->bytes + line.size() <= limit) {
            s->fields.back() += ' ';
            s->fields.back() += line;
            s->bytes += line.size();
        }
    } else {
        // The name is lowercased by hand, one ASCII character at a time, and compared with the
        // lowercase prefix, so "WWW-Authenticate:" matches.
        bool is_challenge = line.size() >= name.size();
        for (std::size_t i = 0; is_challenge && i < name.size(); ++i) {
            char c = line[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            is_challenge = c == name[i];
        }
        // Clearing the flag here also keeps any folded continuation of an unrecorded line out of
        // the previous field.
        s->last_was_challenge = is_challenge && s->bytes + line.size() <= limit;
        if (s->last_was_challenge) {
            std::string_view value = line.substr(name.size());
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            s->fields.emplace_back(value);
            s->bytes += line.size();
        }
    }
    return n;
}

struct easy_deleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct multi_deleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct slist_deleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Builds the easy handle from the request, drives it on a private multi handle, then turns the
// outcome into a response or an error.
response perform(const request& r, const cancel_check& cancelled) {
    global_init();
    std::unique_ptr<CURL, easy_deleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, multi_deleter> multi(curl_multi_init());
    if (!easy || !multi) throw error(error::kind::transport, "cannot set up an HTTP exchange");
    CURL* h = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    sink data{{}, r.max_body};
    challenge_sink challenges;

    // curl takes C strings: it would send what precedes a NUL as the whole.
    auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
    if (has_nul(r.url) || std::any_of(r.headers.begin(), r.headers.end(), has_nul))
        throw std::invalid_argument("an HTTP request's address or header holds a NUL");
    curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
    // Only http and https are allowed, redirects are not followed, and the empty proxy string
    // overrides proxy environment variables. NOSIGNAL keeps curl from using signals, which matters
    // when this runs off the main thread.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // never the environment's proxy
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The one timeout bounds both the whole exchange and the connect phase.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.timeout.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &data);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &challenges);
    // Lets curl stop early when the announced length already exceeds the limit; on_data catches
    // bodies whose length is not announced.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.max_body));
    if (r.post_body) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // curl does not copy POSTFIELDS, so r.post_body must stay alive until the transfer ends,
        // which it does for the whole call.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.post_body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.post_body->size()));
    }
    std::unique_ptr<curl_slist, slist_deleter> headers;
    for (const auto& line : r.headers) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) throw error(error::kind::transport, "cannot set up an HTTP exchange");
        // curl_slist_append returns the head of the list, which is the same pointer once the list
        // is non-empty. Resetting without the release would free the list just handed back. On
        // failure the old list is still owned and freed by the throw.
        headers.release();
        headers.reset(next);
    }
    // curl would add "Expect: 100-continue" to large POSTs and wait for it.
    if (r.post_body) {
        curl_slist* next = curl_slist_append(headers.get(), "Expect:");
        headers.release();
        headers.reset(next);
    }
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    curl_multi_add_handle(multi.get(), h);
    int running = 1;
    CURLcode result = CURLE_OK;
    bool was_cancelled = false;
    while (true) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        // The transfer is finished, and its result comes from the completion message. A missing
        // message or a non-DONE one is treated as CURLE_FAILED_INIT, so it surfaces as a transport
        // error.
        if (running == 0) {
            int left = 0;
            CURLMsg* msg = curl_multi_info_read(multi.get(), &left);
            result = msg && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_FAILED_INIT;
            break;
        }
        // Waits at most 100 ms for activity, so cancellation is checked about that often even
        // while the peer is silent.
        curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
        if (cancelled && cancelled()) {
            was_cancelled = true;
            break;
        }
    }
    long status = 0;
    // The status is read before the handle leaves the multi handle. It stays 0 when no answer
    // arrived.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_multi_remove_handle(multi.get(), h);

    if (was_cancelled) throw error(error::kind::cancelled, "HTTP exchange interrupted");
    // Overflow is checked before the generic failure, because an aborted write also leaves result
    // as an error code.
    if (data.overflow || result == CURLE_FILESIZE_EXCEEDED)
        throw error(error::kind::too_large,
                    "HTTP answer larger than " + std::to_string(r.max_body) + " bytes");
    if (result == CURLE_OPERATION_TIMEDOUT)
        throw error(error::kind::timeout,
                    "HTTP exchange timed out after " + std::to_string(r.timeout.count()) + " ms");
    if (result != CURLE_OK)
        throw error(error::kind::transport, std::string("HTTP exchange failed: ") +
                                                (errbuf[0] ? errbuf : curl_easy_strerror(result)));
    return response{status, std::move(data.body), std::move(challenges.fields)};
}

}  // namespace quorvi::http
