// Fuzz entry point of wsd::read_probe_matches: any datagram is either read
// or refused; nothing may escape.

#include <string_view>

#include "quorvi/wsdiscovery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view datagram(reinterpret_cast<const char*>(data), size);
    (void)quorvi::wsd::read_probe_matches(datagram, "urn:uuid:4e0f8b9c-2a1d-4c3e-9f6a-7b5d2c1e0a93");
    return 0;
}
