// One bounded HTTP exchange (libcurl): no proxy, only http and https, no
// redirects followed, a size limit on the answer and a time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvi/stop_check.hpp"

namespace quorvi::http {

class error : public std::runtime_error {
public:
    enum class kind { transport, timeout, too_large, cancelled };
    error(kind k, const std::string& message) : std::runtime_error(message), what_kind(k) {}
    kind what_kind;
};

struct request {
    std::string url;
    std::optional<std::string> post_body;  // POST when set, else GET
    std::vector<std::string> headers;      // "Name: value"
    std::chrono::milliseconds timeout{10000};
    std::size_t max_body = 4u << 20;
};

struct response {
    long status = 0;
    std::string body;
    std::vector<std::string> www_authenticate;  // field values of the final answer, in order
};

// Returning true abandons the exchange with error::kind::cancelled.
using cancel_check = stop_check;

// Error texts name the failure, never the address's user information or any header.
// An address or header holding a NUL is std::invalid_argument.
response perform(const request& r, const cancel_check& cancelled = {});

}  // namespace quorvi::http
