// A camera's still image over HTTP: the request a snapshot address takes.
#pragma once

#include <optional>
#include <string>

#include "quorvi/http_client.hpp"

namespace quorvi::http {

// Limits of one snapshot fetch.
inline constexpr std::chrono::seconds snapshot_timeout{10};
inline constexpr std::size_t snapshot_max_body = 32u << 20;

// GETs `url` (http or https only, no redirects) with HTTP Basic credentials
// `user`:`password`, within snapshot_timeout and snapshot_max_body. The body
// of a 2xx answer; nullopt for another scheme, an address that cannot be
// split, another status or a failed exchange (a cancel included: the caller
// looks at its own cancel reason).
std::optional<std::string> fetch_snapshot(const std::string& url, const std::string& user,
                                          const std::string& password, const cancel_check& cancelled = {});

}  // namespace quorvi::http
