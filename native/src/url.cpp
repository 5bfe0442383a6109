#include "quorvi/url.hpp"

namespace quorvi::url {

std::optional<authority_parts> split(std::string_view address) {
    size_t sep = address.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    authority_parts out;
    out.scheme = std::string(address.substr(0, sep));
    std::string_view rest = address.substr(sep + 3);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    out.rest = end == std::string_view::npos ? std::string() : std::string(rest.substr(end));

    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        out.has_userinfo = true;
        out.userinfo = std::string(authority.substr(0, at));
        authority = authority.substr(at + 1);
    }
    std::string_view hostport = authority;
    if (!hostport.empty() && hostport.front() == '[') {
        size_t close = hostport.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        out.host = std::string(hostport.substr(1, close - 1));
        std::string_view after = hostport.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            out.port = std::string(after.substr(1));
        }
    } else {
        size_t colon = hostport.rfind(':');
        if (colon != std::string_view::npos) {
            out.host = std::string(hostport.substr(0, colon));
            out.port = std::string(hostport.substr(colon + 1));
        } else {
            out.host = std::string(hostport);
        }
    }
    return out;
}

}  // namespace quorvi::url
