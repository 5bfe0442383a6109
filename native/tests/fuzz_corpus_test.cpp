// The seed corpus of the fuzz cases holds answers that the parsers read: a
// seed that stopped parsing would leave its mutations testing only the refusal.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "quorvi/dns.hpp"
#include "quorvi/http_digest.hpp"
#include "quorvi/soap_xml.hpp"
#include "quorvi/wsdiscovery.hpp"

using namespace quorvi;

namespace {

// A missing file is reported as a nonfatal failure naming target/file, and the read then returns
// an empty string.
std::string seed(const std::string& target, const std::string& file) {
    std::ifstream in(QUORVI_SOURCE_DIR "/native/tests/fuzz/corpus/" + target + "/" + file, std::ios::binary);
    EXPECT_TRUE(in) << target << "/" << file;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<dns::message> parse_dns(const std::string& file) {
    std::string b = seed("dns_parse", file);
    // The bytes of b are reinterpreted as uint8_t; b stays alive until parse returns.
    return dns::parse({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
}

}  // namespace

TEST(FuzzCorpus, DnsSeedsParse) {
    auto query = parse_dns("query-qu.bin");
    ASSERT_TRUE(query);
    ASSERT_EQ(query->questions.size(), 2u);
    // Question 0 must ask for a unicast response, and question 1's name must decode to dotted text
    // with a trailing dot.
    EXPECT_TRUE(query->questions[0].unicast_response);
    EXPECT_EQ(dns::to_text(query->questions[1].qname), "_http._tcp.local.");

    auto announce = parse_dns("announce.bin");
    ASSERT_TRUE(announce);
    ASSERT_EQ(announce->answers.size(), 4u);
    EXPECT_EQ(dns::to_text(announce->answers[1].owner), "Quorvi Vidara._quorvi._tcp.local.");
    EXPECT_EQ(dns::to_text(announce->answers[1].target), "quorvi-box.local.");
    // The empty third string requires that an empty TXT string is kept, not dropped.
    EXPECT_EQ(announce->answers[2].txt_strings(),
              (std::vector<std::string>{"txtvers=1", "path=/api/v1", ""}));

    auto probe = parse_dns("probe.bin");
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->authorities.size(), 1u);
    auto more = parse_dns("aaaa-nsec.bin");
    ASSERT_TRUE(more);
    EXPECT_EQ(more->additionals.size(), 2u);
    // This is the one DNS seed that must be refused, so its mutations start on the refusal path.
    EXPECT_FALSE(parse_dns("pointer-loop.bin"));
}

TEST(FuzzCorpus, SoapSeedsAreAnswersOrFaults) {
    auto onvif = soap::schema::load(QUORVI_SOURCE_DIR "/src/onvif/wsdl");
    const std::tuple<const char*, const char*, const char*> answers[] = {
        {"get-device-information.xml", "devicemgmt", "GetDeviceInformation"},
        {"capabilities-soap11.xml", "devicemgmt", "GetCapabilities"},
        {"get-profiles.xml", "media", "GetProfiles"},
        {"get-stream-uri.xml", "media", "GetStreamUri"},
        {"ptz-get-status.xml", "ptz", "GetStatus"},
    };
    for (const auto& [file, service, name] : answers) {
        SCOPED_TRACE(file);
        const auto& op = *onvif->service(service)->find(name);
        // An answer seed that throws fails the test with that exception; each must also give a
        // non-null operation result.
        soap::value v = soap::parse_answer(*onvif, op, seed("soap_answer", file));
        EXPECT_FALSE(soap::operation_result(*onvif, op, v).is_null());
    }
    for (const char* file : {"fault-soap11.xml", "fault-soap12.xml"}) {
        SCOPED_TRACE(file);
        try {
            // A fault seed must throw soap::error of kind fault; returning normally is a failure.
            soap::parse_answer(*onvif, *onvif->service("media")->find("GetProfiles"),
                               seed("soap_answer", file));
            ADD_FAILURE() << "no fault";
        } catch (const soap::error& e) {
            EXPECT_EQ(e.what_kind, soap::error::kind::fault);
        }
    }
}

TEST(FuzzCorpus, ProbeMatchSeedsRelateToTheFuzzedProbe) {
    // This must equal the message identifier that the fuzz target probes with, or the match counts
    // below would not describe what the fuzzer sees.
    const char* id = "urn:uuid:4e0f8b9c-2a1d-4c3e-9f6a-7b5d2c1e0a93";  // as in fuzz/probe_matches.cpp
    // A count of -1 marks a datagram that must be refused; 0 and up is the number of matches in an
    // accepted one.
    const std::pair<const char*, int> seeds[] = {
        {"one-match.xml", 1},    {"two-matches.xml", 2}, {"no-match.xml", 0},
        {"other-probe.xml", -1}, {"hello.xml", -1},
    };
    for (const auto& [file, count] : seeds) {
        SCOPED_TRACE(file);
        auto found = wsd::read_probe_matches(seed("probe_matches", file), id);
        if (count < 0) {
            EXPECT_FALSE(found);
        } else {
            ASSERT_TRUE(found);
            EXPECT_EQ(found->size(), static_cast<size_t>(count));
        }
    }
}

TEST(FuzzCorpus, DigestChallengeSeedsAreAnswerable) {
    struct row {
        const char* file;
        quorvi::http::digest::algorithm alg;
        bool qop;
    };
    using quorvi::http::digest::algorithm;
    for (const row& r :
         {row{"rfc7616-sha256.txt", algorithm::sha256, true}, row{"two-fields.txt", algorithm::sha256, true},
          row{"rfc2069.txt", algorithm::md5, false}, row{"mixed-quoted-pairs.txt", algorithm::md5, true},
          row{"several.txt", algorithm::md5, false}}) {
        std::string text = seed("http_digest_challenges", r.file);
        std::vector<std::string> fields;
        // Unlike the fuzz target's split, this also keeps an empty last field: for "a\n", at 0
        // yields "a", at 2 equals the size and yields "", then at becomes 3 and the loop ends. An
        // empty text gives one empty field.
        for (std::size_t at = 0; at <= text.size();) {
            auto nl = text.find('\n', at);
            fields.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
            at = nl == std::string::npos ? text.size() + 1 : nl + 1;
        }
        // Each seed must yield a chosen challenge with the listed algorithm and qop, so its
        // mutations start from an answerable case.
        auto c = quorvi::http::digest::choose(fields);
        ASSERT_TRUE(c) << r.file;
        EXPECT_EQ(c->alg, r.alg) << r.file;
        EXPECT_EQ(c->qop_auth, r.qop) << r.file;
    }
}
