/*
 * Fetches one snapshot over HTTP or HTTPS with Basic credentials, bounded by the snapshot timeout
 * and body limit. It returns the body only for a 2xx status; a NUL in the address, an unsplittable
 * address, another scheme, another status or an http error all give nullopt.
 */
#include "quorvi/snapshot.hpp"

#include "quorvi/crypto.hpp"
#include "quorvi/url.hpp"

namespace quorvi::http {

std::optional<std::string> fetch_snapshot(const std::string& url, const std::string& user,
                                          const std::string& password, const cancel_check& cancelled) {
    // An address holding NUL is refused before it is split or sent.
    if (url.find('\0') != std::string::npos) return std::nullopt;
    auto parts = url::split(url);
    if (!parts || !(url::iequals(parts->scheme, "http") || url::iequals(parts->scheme, "https")))
        return std::nullopt;
    request r;
    r.url = url;
    r.headers.push_back("Authorization: Basic " + crypto::base64_encode(user + ":" + password));
    r.timeout = snapshot_timeout;
    r.max_body = snapshot_max_body;
    try {
        response answer = perform(r, cancelled);
        if (answer.status < 200 || answer.status > 299) return std::nullopt;
        return std::move(answer.body);
    } catch (const error&) {
        return std::nullopt;
    }
}

}  // namespace quorvi::http
