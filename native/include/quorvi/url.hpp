// Splitting of "scheme://[userinfo@]host[:port]/rest" addresses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quorvi/ascii.hpp"

namespace quorvi::url {

struct authority_parts {
    std::string scheme;    // without "://"
    std::string userinfo;  // without "@"; empty when absent
    bool has_userinfo = false;
    std::string host;  // IPv6 literals without their brackets
    std::string port;  // digits as written; empty when absent
    std::string rest;  // path, query and fragment, from the first "/", "?" or "#"
};

// Splits an address that has a "scheme://" prefix; nullopt otherwise.
std::optional<authority_parts> split(std::string_view address);

// ASCII case-insensitive equality (host names, schemes).
using ascii::iequals;

}  // namespace quorvi::url
