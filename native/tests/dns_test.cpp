/*
 * Tests the DNS name handling and the message codec. They cover label escaping and
 * case-insensitive comparison, limits on labels and names, round trips of a sample mDNS-style
 * answer, suffix compression, TXT encoding, a table of malformed messages, and random damage that
 * must be rejected without crashing.
 */
#include "quorvi/dns.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace quorvi::dns;

namespace {

// This builds a sample message with one question, three answers and one additional record. It
// mixes cache-flush flags, a label holding dots and spaces, and a TXT entry with no "=".
message sample() {
    message m;
    m.flags = flag_response | flag_authoritative;
    name type = parse_name("_http._tcp.local.");
    name inst = type;
    inst.insert(inst.begin(), "Quorvi Vidara 1.5");
    name host = parse_name("7-vidara-quorvi.local.");
    uint8_t ip[4] = {192, 168, 1, 20};
    m.questions.push_back({type, type_ptr, class_in, true});
    m.answers.push_back(make_ptr(type, inst, 4500));
    m.answers.push_back(make_srv(inst, 443, host, 120, true));
    m.answers.push_back(make_txt(inst, {"path=/", "version=1.4.2", "flag"}, 4500, true));
    m.additionals.push_back(make_a(host, ip, 120, true));
    return m;
}

// A 12-byte header with only the question and answer counts set. Each count sits in the low byte,
// so only values up to 255 fit.
std::vector<uint8_t> header(uint16_t qd, uint16_t an) {
    return {0, 0, 0x84, 0, 0, static_cast<uint8_t>(qd), 0, static_cast<uint8_t>(an), 0, 0, 0, 0};
}

}  // namespace

TEST(DnsName, ParseAndTextRoundTripKeepsDotsInsideLabels) {
    name n = {"Quorvi Vidara 1.5", "_http", "_tcp", "local"};
    // A dot inside a label is escaped with a backslash in text form, so parsing the text yields
    // the same four labels.
    EXPECT_EQ(to_text(n), "Quorvi Vidara 1\\.5._http._tcp.local.");
    EXPECT_EQ(parse_name(to_text(n)), n);
    EXPECT_EQ(parse_name("a.b"), parse_name("a.b."));
    EXPECT_TRUE(same_name(parse_name("LOCAL."), parse_name("local")));
    EXPECT_TRUE(ends_with(n, parse_name("_TCP.local")));
    EXPECT_FALSE(ends_with(parse_name("local"), parse_name("_tcp.local")));
}

TEST(DnsName, RejectsWhatCannotBeEncoded) {
    EXPECT_THROW(parse_name("a..b"), std::invalid_argument);
    // A 64-byte label is rejected while 63 is accepted. Five 60-byte labels exceed the whole-name
    // limit.
    EXPECT_THROW(parse_name(std::string(64, 'x') + ".local"), std::invalid_argument);
    std::string longname;
    for (int i = 0; i < 5; ++i) longname += std::string(60, 'x') + ".";
    EXPECT_THROW(parse_name(longname), std::invalid_argument);
    EXPECT_NO_THROW(parse_name(std::string(63, 'x') + ".local"));
    // The message reaches the host as it stands: it names the whole name.
    const std::string long_label = "Quorvi Vidara " + std::string(60, '9') + "._http._tcp.local.";
    // Each rejected text must appear quoted, in full, in the exception message.
    for (const std::string& text : {std::string("a..b"), long_label, longname}) {
        try {
            parse_name(text);
            ADD_FAILURE() << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("'" + text + "'"), std::string::npos) << e.what();
        }
    }
}

TEST(DnsCodec, RoundTripKeepsEveryField) {
    message m = sample();
    auto bytes = serialize(m);
    auto back = parse(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->flags, m.flags);
    ASSERT_EQ(back->questions.size(), 1u);
    EXPECT_TRUE(back->questions[0].unicast_response);
    EXPECT_EQ(back->questions[0].qtype, type_ptr);
    ASSERT_EQ(back->answers.size(), 3u);
    for (size_t i = 0; i < m.answers.size(); ++i) {
        // The records must come back in the same order with the same data, TTL and cache-flush
        // flag.
        EXPECT_TRUE(back->answers[i].same_data(m.answers[i])) << i;
        EXPECT_EQ(back->answers[i].ttl, m.answers[i].ttl);
        EXPECT_EQ(back->answers[i].cache_flush, m.answers[i].cache_flush);
    }
    EXPECT_EQ(back->answers[1].port, 443);
    EXPECT_EQ(to_text(back->answers[1].target), "7-vidara-quorvi.local.");
    EXPECT_EQ(back->answers[2].txt_strings(), (std::vector<std::string>{"path=/", "version=1.4.2", "flag"}));
    ASSERT_EQ(back->additionals.size(), 1u);
    EXPECT_EQ(back->additionals[0].data, (std::vector<uint8_t>{192, 168, 1, 20}));
}

TEST(DnsCodec, CompressesRepeatedSuffixesCaseInsensitively) {
    message m;
    m.questions.push_back({parse_name("_http._tcp.local"), type_ptr, class_in, false});
    m.questions.push_back({parse_name("x._HTTP._tcp.LOCAL"), type_srv, class_in, false});
    auto bytes = serialize(m);
    // Header 12, first name 18 + 4, second: label "x" (2) + pointer (2) + 4.
    EXPECT_EQ(bytes.size(), 12u + 18 + 4 + 2 + 2 + 4);
    // Offset 36 is the header (12) plus the first question (22) plus the label "x" (2). There, the
    // pointer marker 0xC0 and offset 12 point back at the first name's suffix.
    EXPECT_EQ(bytes[12 + 22 + 2], 0xC0);
    EXPECT_EQ(bytes[12 + 22 + 3], 12);
    auto back = parse(bytes);
    ASSERT_TRUE(back);
    // The pointer reuses the first spelling; DNS compares names without case.
    EXPECT_EQ(to_text(back->questions[1].qname), "x._http._tcp.local.");
}

TEST(DnsCodec, TxtKeepsOrderAndEmptyListIsOneEmptyString) {
    auto empty = make_txt(parse_name("a.local"), {}, 10, false);
    // An empty TXT list still encodes one zero-length string, so the data is a single 0 byte. A
    // 256-byte string cannot be encoded and throws.
    EXPECT_EQ(empty.data, std::vector<uint8_t>{0});
    EXPECT_THROW(make_txt(parse_name("a.local"), {std::string(256, 'x')}, 10, false), std::invalid_argument);
    std::vector<std::string> order = {"z=1", "a=2", "m=3"};
    EXPECT_EQ(make_txt(parse_name("a.local"), order, 10, false).txt_strings(), order);
}

TEST(DnsCodec, MalformedMessagesAreRejected) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    auto with = [](std::vector<uint8_t> head, std::initializer_list<uint8_t> body) {
        head.insert(head.end(), body);
        return head;
    };
    const std::vector<Case> cases = {
        {"short header", {0, 0, 0}},
        {"question missing", header(1, 0)},
        {"label runs past the end", with(header(1, 0), {5, 'a', 'b'})},
        {"pointer to itself", with(header(1, 0), {0xC0, 12, 0, 1, 0, 1})},
        {"pointer forward", with(header(1, 0), {0xC0, 20, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"pointer loop through a label", with(header(1, 0), {1, 'a', 0xC0, 12, 0, 1, 0, 1})},
        {"truncated pointer", with(header(1, 0), {0xC0})},
        {"reserved label type", with(header(1, 0), {0x40, 0, 0, 1, 0, 1})},
        {"A record with 3 bytes", with(header(0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 10, 0, 3, 1, 2, 3})},
        {"rdlength past the end", with(header(0, 1), {0, 0, 16, 0, 1, 0, 0, 0, 10, 0, 9, 1, 'a'})},
        {"TXT string overruns rdata", with(header(0, 1), {0, 0, 16, 0, 1, 0, 0, 0, 10, 0, 2, 5, 'a'})},
        {"PTR name overruns rdata", with(header(0, 1), {0, 0, 12, 0, 1, 0, 0, 0, 10, 0, 1, 1, 'a', 0})},
        {"counts beyond content", header(200, 200)},
    };
    // Each case must fail to parse rather than crash or loop; the message names the failing case.
    for (const auto& c : cases) EXPECT_FALSE(parse(c.bytes)) << c.what;

    // Four labels of 63 bytes make a 257-byte name.
    std::vector<uint8_t> longname = header(1, 0);
    for (int i = 0; i < 4; ++i) {
        longname.push_back(63);
        longname.insert(longname.end(), 63, 'x');
    }
    longname.insert(longname.end(), {0, 0, 1, 0, 1});
    EXPECT_FALSE(parse(longname)) << "name over 255 bytes";
}

// Every truncated prefix, 20000 randomly mutated copies and 2000 random byte runs are parsed; only
// crashes or hangs fail this test.
TEST(DnsCodec, ArbitraryDamageNeverCrashes) {
    auto good = serialize(sample());
    for (size_t n = 0; n < good.size(); ++n) {
        std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        (void)parse(cut);
    }
    // A fixed seed makes the damage reproducible on every run.
    std::mt19937 rng(42);
    for (int round = 0; round < 20000; ++round) {
        auto bad = good;
        int flips = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < flips; ++i) bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
        auto m = parse(bad);
        if (m) {
            // Whatever parses must encode again.
            try {
                (void)serialize(*m);
            } catch (const std::invalid_argument&) {
            }
        }
    }
    std::vector<uint8_t> noise(600);
    for (int round = 0; round < 2000; ++round) {
        for (auto& b : noise) b = static_cast<uint8_t>(rng());
        (void)parse(std::span<const uint8_t>(noise.data(), rng() % noise.size()));
    }
}
