// Fuzz entry point of dns::parse: any bytes either parse or are refused, and
// a parsed message encodes to bytes that parse again.

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "quorvi/dns.hpp"

using namespace quorvi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A refused input is an empty optional and ends the case with 0; only a parsed message goes on
    // to the accessors and the round trip.
    auto m = dns::parse({data, size});
    if (!m) return 0;
    for (const auto& q : m->questions) (void)dns::key_of(q.qname);
    // The results are discarded: these calls only have to run without a crash or sanitizer report
    // on every record of all three record sections.
    for (const auto* section : {&m->answers, &m->authorities, &m->additionals}) {
        for (const auto& r : *section) {
            (void)dns::to_text(r.owner);
            (void)r.txt_strings();
            (void)r.canonical_rdata();
            (void)r.same_data(r);
        }
    }
    std::vector<uint8_t> again;
    try {
        again = dns::serialize(*m);
    } catch (const std::invalid_argument&) {
        // serialize may refuse a parsed message with std::invalid_argument; that outcome is
        // accepted and ends the case.
        return 0;
    }
    auto reparsed = dns::parse(again);
    // Only section sizes are compared, not record contents.
    if (!reparsed || reparsed->questions.size() != m->questions.size() ||
        reparsed->answers.size() != m->answers.size() ||
        reparsed->authorities.size() != m->authorities.size() ||
        reparsed->additionals.size() != m->additionals.size()) {
        std::fprintf(stderr, "fuzz: a parsed DNS message does not survive serialize and parse\n");
        std::abort();
    }
    return 0;
}
