// Fuzz entry point of the HTTP Digest challenge reader: the input's lines are
// WWW-Authenticate field values. They are read or skipped, a challenge is
// chosen or refused with digest::error, and an answer to a chosen one is one
// header line: no control character of the challenge reaches it.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvi/http_digest.hpp"

using namespace quorvi::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> fields;
    while (!text.empty()) {
        auto nl = text.find('\n');
        fields.emplace_back(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    }
    for (const auto& o : digest::parse_challenges(fields)) {
        if (o.scheme.empty()) std::abort();
        for (const auto& [name, value] : o.params)
            if (name.empty()) std::abort();
    }
    std::optional<digest::challenge> c;
    try {
        c = digest::choose(fields);
    } catch (const digest::error&) {
        return 0;
    }
    if (!c) return 0;
    for (bool userhash : {false, true}) {
        c->userhash = userhash;
        auto a =
            digest::authorization(*c, "us\"er\\", "pass\"word", "POST", "/onvif/device_service", 1, "0a1b");
        for (char ch : a.field) {
            auto u = static_cast<unsigned char>(ch);
            if ((u < 0x20 && u != '\t') || u == 0x7f) {
                std::fprintf(stderr, "fuzz: a control character in the Authorization field\n");
                std::abort();
            }
        }
    }
    return 0;
}
