// Fuzz entry point of wsd::read_probe_matches: any datagram is either read
// or refused; nothing may escape. Every text read is valid UTF-8. What is
// read goes through a search's bounds, which must hold.

#include <cstdlib>
#include <string_view>

#include "quorvi/utf8.hpp"
#include "quorvi/wsdiscovery.hpp"

namespace {

void check_text(std::string_view t) {
    if (quorvi::utf8::valid(t) != t) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view datagram(reinterpret_cast<const char*>(data), size);
    auto matches = quorvi::wsd::read_probe_matches(datagram, "urn:uuid:4e0f8b9c-2a1d-4c3e-9f6a-7b5d2c1e0a93");
    if (!matches) return 0;
    for (const auto& s : *matches) {
        check_text(s.epr);
        for (const auto* list : {&s.types, &s.scopes, &s.xaddrs})
            for (const auto& t : *list) check_text(t);
    }
    quorvi::wsd::options bounds;
    bounds.max_services = 3;
    bounds.max_addresses_per_service = 2;
    bounds.max_addresses = 5;
    bounds.max_bytes = 512;
    quorvi::wsd::answer_set answers{bounds};
    answers.add(*matches);
    answers.add(std::move(*matches));
    std::size_t addresses = 0;
    auto kept = answers.take();
    for (const auto& s : kept) {
        if (s.xaddrs.size() > bounds.max_addresses_per_service) std::abort();
        addresses += s.xaddrs.size();
    }
    if (kept.size() > bounds.max_services || addresses > bounds.max_addresses) std::abort();
    return 0;
}
