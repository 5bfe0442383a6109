/*
 * Exercises the mDNS engine without sockets. A harness feeds it serialized DNS messages through
 * receive(), moves a steady clock forward with tick(), and keeps every packet drained from
 * take_outgoing(). Operations are shared objects that the engine finishes later, so the tests
 * check done(), value() and error() after time has passed. The tests cover probing and announcing,
 * name conflicts, queries and browses backed by the cache, goodbyes and closing, known-answer
 * suppression, per-record rate limits, legacy unicast, looped-back packets and the on-link source
 * check.
 */
#include <gtest/gtest.h>

#include "quorvi/mdns.hpp"

using namespace quorvi;
using namespace std::chrono_literals;
using steady = mdns::clock;

namespace {

const dns::name type = dns::parse_name("_http._tcp.local");

// Prepends one label to the shared service type. The type is copied, so each call leaves `type`
// untouched.
dns::name instance_of(const std::string& label) {
    dns::name n = type;
    n.insert(n.begin(), label);
    return n;
}

// Built afresh on each call so tests can compare what was sent with a pristine copy. The TXT
// strings are in the order the announcements must repeat.
mdns::service sample_service() {
    mdns::service s;
    s.type = type;
    s.instance = instance_of("Quorvi Vidara 3");
    s.host = dns::parse_name("3-vidara-quorvi.local");
    s.addresses.push_back({10, 77, 0, 1});
    s.port = 443;
    s.txt = {"path=/", "version=1.4.2", "device_number=3"};
    return s;
}

// Default sender for hear(). It uses the mDNS port, so it counts as a multicast peer; the tests
// use port 40000 for legacy unicast askers.
const mdns::endpoint peer{0x0A4D0002, mdns::mdns_port};

std::vector<uint8_t> bytes_of(const dns::message& m) { return dns::serialize(m); }

// Drives an engine through time in 10 ms steps and keeps what it sends.
struct harness {
    mdns::engine e{42};
    steady::time_point now = steady::time_point{} + 1h;
    std::vector<mdns::outgoing> sent;

    // Ticks once per 10 ms step until the end is reached and collects after each tick. A duration
    // that is not a multiple of 10 ms rounds up, 0 ms does nothing, and run_for(300ms) gives 30
    // ticks.
    void run_for(steady::duration d) {
        auto end = now + d;
        while (now < end) {
            now += 10ms;
            e.tick(now);
            collect();
        }
    }
    void collect() {
        for (auto& o : e.take_outgoing()) sent.push_back(std::move(o));
    }
    // Delivers the message as heard on interface index 1, with the flag that the loopback test
    // sets to true left false. It collects at once, so replies sent without waiting for a tick are
    // in `sent` before the next step.
    void hear(const dns::message& m, mdns::endpoint from = peer) {
        auto b = bytes_of(m);
        e.receive(b, from, 1, false, now);
        collect();
    }
    // Dereferences each parse result directly, so every packet the engine sent must parse.
    std::vector<dns::message> messages() const {
        std::vector<dns::message> out;
        for (const auto& o : sent) out.push_back(*dns::parse(o.bytes));
        return out;
    }
    mdns::op_ptr op() { return std::make_shared<mdns::operation>(); }
};

dns::message response_with(std::vector<dns::record> answers) {
    dns::message m;
    m.flags = dns::flag_response | dns::flag_authoritative;
    m.answers = std::move(answers);
    return m;
}

// An engine whose sample service has been probed and announced, with what
// that sent already cleared.
class MdnsAnnounced : public ::testing::Test {
protected:
    // Three seconds covers the three probes and two announcements counted by the first test.
    // Clearing `sent` leaves later steps with only the packets they cause.
    void SetUp() override {
        h.e.add_service(h.op(), sample_service(), h.now);
        h.run_for(3s);
        h.sent.clear();
    }
    harness h;
};

}  // namespace

TEST(MdnsEngine, ProbesThreeTimesThenAnnouncesTwiceWithTxtInOrder) {
    harness h;
    auto op = h.op();
    h.e.add_service(op, sample_service(), h.now);
    // Collects before the first tick, so a packet queued by add_service itself is kept too.
    h.collect();
    h.run_for(3s);
    EXPECT_TRUE(op->done());
    EXPECT_EQ(op->value(), 1);
    auto msgs = h.messages();
    ASSERT_EQ(msgs.size(), 5u);
    // Probes are queries with two questions that carry the proposed records as authorities. Only
    // the first probe asks for a unicast reply.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(msgs[i].is_response());
        ASSERT_EQ(msgs[i].questions.size(), 2u);
        EXPECT_EQ(msgs[i].questions[0].unicast_response, i == 0);
        EXPECT_EQ(msgs[i].authorities.size(), 3u);  // SRV, TXT, A
    }
    // Both announcements list PTR, SRV, TXT and A in this order, with the SRV marked cache-flush.
    for (int i = 3; i < 5; ++i) {
        const auto& a = msgs[i].answers;
        ASSERT_TRUE(msgs[i].is_response());
        ASSERT_EQ(a.size(), 4u);
        EXPECT_EQ(a[0].type, dns::type_ptr);
        EXPECT_TRUE(dns::same_name(a[0].target, sample_service().instance));
        EXPECT_EQ(a[1].type, dns::type_srv);
        EXPECT_EQ(a[1].port, 443);
        EXPECT_TRUE(a[1].cache_flush);
        EXPECT_EQ(a[2].txt_strings(), sample_service().txt);
        EXPECT_EQ(a[3].data, (std::vector<uint8_t>{10, 77, 0, 1}));
    }
}

TEST(MdnsEngine, ConflictWhileProbingFailsTheRegistration) {
    harness h;
    auto op = h.op();
    h.e.add_service(op, sample_service(), h.now);
    h.run_for(300ms);
    // At 300 ms the engine is still probing. A rival SRV with another port and target must end the
    // registration instead of letting it announce.
    h.hear(response_with(
        {dns::make_srv(sample_service().instance, 8443, dns::parse_name("other.local"), 120, true)}));
    h.run_for(3s);
    ASSERT_TRUE(op->done());
    EXPECT_EQ(op->value(), mdns::name_conflict);
    EXPECT_NE(op->error().find("already in use"), std::string::npos);
    for (const auto& m : h.messages()) EXPECT_FALSE(m.is_response()) << "announced despite the conflict";
}

TEST(MdnsEngine, OwnRecordsHeardBackAreNoConflict) {
    harness h;
    auto op = h.op();
    h.e.add_service(op, sample_service(), h.now);
    h.run_for(300ms);
    auto s = sample_service();
    // An SRV with our own port and host, as an echo of our probe would carry, must not count as a
    // conflict.
    h.hear(response_with({dns::make_srv(s.instance, 443, s.host, 120, true)}));
    h.run_for(3s);
    EXPECT_EQ(op->value(), 1);
    EXPECT_TRUE(op->error().empty());
}

TEST(MdnsEngine, QueryAnswersFromCacheOrAfterTimeout) {
    harness h;
    auto known = instance_of("Quorvi Vidara 1");
    // Caches a PTR whose target is `known`, so the query below finishes inside query() itself.
    h.hear(response_with({dns::make_ptr(type, known, 4500)}));

    auto hit = h.op();
    h.e.query(hit, known, 2000ms, h.now);
    EXPECT_TRUE(hit->done());
    EXPECT_EQ(hit->value(), 1);

    auto miss = h.op();
    // An uncached name stays pending for the whole 2000 ms: it is open at 1900 ms and finished
    // with 0 by 2100 ms.
    h.e.query(miss, instance_of("Quorvi Vidara 2"), 2000ms, h.now);
    h.collect();
    EXPECT_FALSE(miss->done());
    h.run_for(1900ms);
    EXPECT_FALSE(miss->done());
    h.run_for(200ms);
    EXPECT_TRUE(miss->done());
    EXPECT_EQ(miss->value(), 0);
    // Asked twice: at once and a second later.
    int questions = 0;
    for (const auto& m : h.messages()) questions += !m.is_response();
    EXPECT_EQ(questions, 2);

    // An answer that arrives while waiting ends the query at once.
    auto late = h.op();
    auto name = instance_of("Quorvi Vidara 5");
    h.e.query(late, name, 2000ms, h.now);
    h.run_for(100ms);
    h.hear(response_with({dns::make_txt(name, {"a=1"}, 4500, true)}));
    EXPECT_TRUE(late->done());
    EXPECT_EQ(late->value(), 1);
}

TEST(MdnsEngine, FreshBrowseAnswersUnseenNamesAtOnce) {
    harness h;
    auto browse = h.op();
    // The browse runs for 2000 ms. The single PTR heard at 500 ms makes it finish with 1 by 2100
    // ms.
    h.e.browse(browse, type, 2000ms, h.now);
    h.run_for(500ms);
    h.hear(response_with({dns::make_ptr(type, instance_of("Quorvi Vidara 4"), 4500)}));
    h.run_for(1600ms);
    ASSERT_TRUE(browse->done());
    EXPECT_EQ(browse->value(), 1);

    auto seen = h.op();
    h.e.query(seen, instance_of("Quorvi Vidara 4"), 2000ms, h.now);
    auto unseen = h.op();
    // While the browse is fresh, a name it never saw is answered 0 at once instead of waiting out
    // its timeout.
    h.e.query(unseen, instance_of("Quorvi Vidara 1"), 2000ms, h.now);
    EXPECT_EQ(seen->value(), 1);
    ASSERT_TRUE(unseen->done());
    EXPECT_EQ(unseen->value(), 0);

    // Past its freshness the browse no longer speaks for absent names.
    h.run_for(mdns::browse_fresh + 100ms);
    auto later = h.op();
    h.e.query(later, instance_of("Quorvi Vidara 1"), 2000ms, h.now);
    EXPECT_FALSE(later->done());
}

TEST(MdnsEngine, GoodbyeRemovesFromCacheAndResponsesFromOtherPortsAreIgnored) {
    harness h;
    auto name = instance_of("Quorvi Vidara 6");
    // A response from source port 40000 is not cached. The same record from the mDNS port adds one
    // entry, and a copy with TTL 0 removes it.
    h.hear(response_with({dns::make_ptr(type, name, 4500)}), {peer.addr, 40000});
    EXPECT_EQ(h.e.cache_size(), 0u);
    h.hear(response_with({dns::make_ptr(type, name, 4500)}));
    EXPECT_EQ(h.e.cache_size(), 1u);
    h.hear(response_with({dns::make_ptr(type, name, 0)}));
    EXPECT_EQ(h.e.cache_size(), 0u);
}

TEST_F(MdnsAnnounced, WithdrawSendsGoodbyesTwiceAndCloseWaitsForThem) {
    auto withdraw = h.op();
    auto close = h.op();
    // withdraw_all finishes at once. close waits until both goodbye responses have gone out on
    // later ticks.
    h.e.withdraw_all(withdraw, h.now);
    h.e.close(close, h.now);
    h.collect();
    EXPECT_EQ(withdraw->value(), 1);
    EXPECT_FALSE(close->done());
    h.run_for(300ms);
    EXPECT_TRUE(close->done());
    EXPECT_TRUE(h.e.closed());
    auto msgs = h.messages();
    ASSERT_EQ(msgs.size(), 2u);
    for (const auto& m : msgs) {
        ASSERT_EQ(m.answers.size(), 4u);
        for (const auto& r : m.answers) EXPECT_EQ(r.ttl, 0u);
    }
    auto after = h.op();
    // After closing, new work is refused with an error.
    h.e.query(after, sample_service().instance, 2000ms, h.now);
    EXPECT_FALSE(after->error().empty());
}

TEST_F(MdnsAnnounced, ClosingAgainEndsWithTheFirstClosingAndAfterItAtOnce) {
    auto first = h.op();
    auto again = h.op();
    h.e.close(first, h.now);
    // A second close issued while the first is pending finishes together with it.
    h.e.close(again, h.now);
    EXPECT_FALSE(again->done());
    h.run_for(300ms);
    ASSERT_TRUE(first->done() && again->done());
    EXPECT_EQ(again->value(), 1);
    EXPECT_EQ(again->error(), "");
    auto after = h.op();
    h.e.close(after, h.now);
    EXPECT_EQ(after->value(), 1);
    EXPECT_EQ(after->error(), "");
}

TEST_F(MdnsAnnounced, AnswersQuestionsWithKnownAnswerSuppression) {
    auto s = sample_service();
    dns::message q;
    // A multicast question for the type's PTR, which is a shared record.
    q.questions.push_back({type, dns::type_ptr, dns::class_in, false});
    h.hear(q);
    h.run_for(200ms);  // shared answers wait 20-120 ms
    auto msgs = h.messages();
    ASSERT_EQ(msgs.size(), 1u);
    ASSERT_EQ(msgs[0].answers.size(), 1u);
    EXPECT_EQ(msgs[0].answers[0].type, dns::type_ptr);
    EXPECT_EQ(msgs[0].additionals.size(), 3u);  // SRV, TXT, A

    h.sent.clear();
    // The asker now lists our PTR with TTL 4000 as a known answer, so no reply must follow.
    q.answers.push_back(dns::make_ptr(type, s.instance, 4000));
    h.hear(q);
    h.run_for(200ms);
    EXPECT_TRUE(h.sent.empty()) << "answer the asker already knows";

    h.sent.clear();
    dns::message a;
    a.questions.push_back({s.host, dns::type_a, dns::class_in, true});
    h.hear(a);
    ASSERT_EQ(h.sent.size(), 1u) << "unique records go out at once";
    // Goes by multicast although the question set the unicast-response bit.
    EXPECT_FALSE(h.sent[0].unicast);
}

TEST_F(MdnsAnnounced, LegacyUnicastGetsPlainDnsAnswer) {
    dns::message q;
    q.id = 0x1234;
    q.questions.push_back({sample_service().instance, dns::type_srv, dns::class_in, false});
    // Port 40000 makes this legacy unicast. The reply goes back to that port, keeps the query ID
    // and question like plain DNS, and uses TTL 10 without cache-flush.
    h.hear(q, {peer.addr, 40000});
    ASSERT_EQ(h.sent.size(), 1u);
    ASSERT_TRUE(h.sent[0].unicast);
    EXPECT_EQ(h.sent[0].unicast->port, 40000);
    auto m = *dns::parse(h.sent[0].bytes);
    EXPECT_EQ(m.id, 0x1234);
    ASSERT_EQ(m.questions.size(), 1u);
    ASSERT_EQ(m.answers.size(), 1u);
    EXPECT_EQ(m.answers[0].ttl, 10u);
    EXPECT_FALSE(m.answers[0].cache_flush);
}

TEST_F(MdnsAnnounced, OwnPacketsLoopedBackAreDropped) {
    // The browse's question goes out at once. Its bytes are then replayed as if looped back, with
    // the local flag set and a local address.
    h.e.browse(h.op(), type, 2000ms, h.now);
    h.collect();
    ASSERT_EQ(h.sent.size(), 1u);
    auto own = h.sent[0].bytes;
    const mdns::endpoint local{0x0A4D0001, mdns::mdns_port};

    h.sent.clear();
    h.e.receive(own, local, 1, true, h.now);
    h.run_for(200ms);
    EXPECT_TRUE(h.sent.empty()) << "our own question came back";

    // The same bytes from another host are a real question.
    h.e.receive(own, peer, 1, false, h.now);
    h.run_for(200ms);
    EXPECT_EQ(h.sent.size(), 1u);
}

TEST(MdnsSource, PacketsSentDirectlyFromOffLinkAreDropped) {
    // 10.77.0.1/24 on interface 2, 192.168.5.9/24 on interface 3, loopback on 1.
    const std::vector<mdns::subnet> subnets = {
        {1, 0x7F000001, 0xFF000000}, {2, 0x0A4D0001, 0xFFFFFF00}, {3, 0xC0A80509, 0xFFFFFF00}};
    // Source in host byte order, whether it was sent to the group, the receiving interface (0 when
    // unknown), and the expected result.
    struct row {
        uint32_t source;
        bool to_group;
        int ifindex;
        bool accepted;
    } rows[] = {
        {0x08080808, true, 2, true},    // anything sent to the group counts as on-link
        {0x0A4D0002, false, 2, true},   // same subnet as the receiving interface
        {0x0A4E0002, false, 2, false},  // another subnet
        {0x08080808, false, 2, false},  // far away
        {0xC0A80501, false, 2, false},  // on-link for interface 3, not for 2
        {0xC0A80501, false, 0, true},   // receiving interface unknown: any subnet
        {0xA9FE0102, false, 2, true},   // link-local
        {0x0A4D0001, false, 1, true},   // this host
    };
    for (const auto& r : rows) {
        EXPECT_EQ(mdns::from_local_link(r.source, r.to_group, r.ifindex, subnets), r.accepted)
            << std::hex << r.source << " to_group=" << r.to_group << " if=" << r.ifindex;
    }
}

TEST_F(MdnsAnnounced, RecordsAreMulticastAtMostOnceASecondExceptToProbes) {
    auto s = sample_service();
    dns::message q;
    q.questions.push_back({s.instance, dns::type_srv, dns::class_in, false});
    // The probe asks for ANY about our instance and proposes a rival SRV. `qu` is the plain
    // question with the unicast-response bit set.
    dns::message probe = q;
    probe.questions[0].qtype = dns::type_any;
    probe.authorities.push_back(dns::make_srv(s.instance, 8443, dns::parse_name("other.local"), 120, false));
    dns::message qu = q;
    qu.questions[0].unicast_response = true;

    // Rows run in order on one engine, so their delays add up. The answers come at 0 ms, 300 ms
    // (the probe), 1400 ms and 1700 ms, and the repeat at 300 ms is held back.
    struct row {
        const char* what;
        const dns::message* question;
        steady::duration after;  // since the previous row
        bool answered;
    } rows[] = {
        {"first question", &q, 0ms, true},
        {"same question 300 ms later", &q, 300ms, false},
        {"a probe 300 ms after the answer", &probe, 0ms, true},
        {"same question 1.1 s after the probe's answer", &q, 1100ms, true},
        {"same question with the QU bit 300 ms later", &qu, 300ms, true},
    };
    for (const auto& r : rows) {
        h.run_for(r.after);
        h.sent.clear();
        h.hear(*r.question);
        ASSERT_EQ(h.sent.size(), r.answered ? 1u : 0u) << r.what;
        // Only the QU asker gets a record multicast moments ago, by unicast.
        if (r.answered) {
            EXPECT_EQ(h.sent[0].unicast.has_value(), r.question == &qu) << r.what;
        }
    }
    // `sent` still holds the QU row's reply, which is addressed to the peer on the mDNS port.
    EXPECT_EQ(h.sent[0].unicast->addr, peer.addr);
    EXPECT_EQ(h.sent[0].unicast->port, mdns::mdns_port);
    // Legacy unicast is never held back.
    h.sent.clear();
    h.hear(q, {peer.addr, 40000});
    EXPECT_EQ(h.sent.size(), 1u);
}
