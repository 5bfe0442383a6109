/*
 * Checks the WS-Discovery pieces. build_probe writes the Probe message. read_probe_matches accepts
 * only a ProbeMatches reply related to a given message ID. engine has a start/stop lifecycle.
 * answer_set merges services passed to add() and caps how many services, addresses and bytes
 * take() returns. The bound tests use deliberately large inputs so that each cap is the thing that
 * stops them.
 */
#include "quorvi/wsdiscovery.hpp"

#include <gtest/gtest.h>

using namespace quorvi::wsd;

namespace {

// Wraps a ProbeMatches body in a SOAP envelope. The RelatesTo value is padded with spaces, so the
// reader must trim it before comparing IDs.
std::string matches(const std::string& relates, const std::string& body) {
    return "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
           "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><e:Header><a:RelatesTo> " +
           relates + " </a:RelatesTo></e:Header><e:Body><d:ProbeMatches>" + body +
           "</d:ProbeMatches></e:Body></e:Envelope>";
}

}  // namespace

// The type's namespace is declared under the generated prefix dn0, and the type is written as
// dn0:local name.
TEST(WsDiscovery, ProbeNamesTheTypesAndTheMessage) {
    std::string probe =
        build_probe({{"http://www.onvif.org/ver10/network/wsdl", "NetworkVideoTransmitter"}}, "uuid:1234");
    EXPECT_NE(probe.find("xmlns:dn0=\"http://www.onvif.org/ver10/network/wsdl\""), std::string::npos);
    EXPECT_NE(probe.find("<d:Types>dn0:NetworkVideoTransmitter</d:Types>"), std::string::npos);
    EXPECT_NE(probe.find("<a:MessageID>uuid:1234</a:MessageID>"), std::string::npos);
    EXPECT_NE(probe.find("http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe<"), std::string::npos);
    EXPECT_NE(probe.find("urn:schemas-xmlsoap-org:ws:2005:04:discovery"), std::string::npos);
    // No type from the caller can break out of its attribute.
    std::string odd = build_probe({{"urn:\"x\"<", "T"}}, "uuid:1");
    // The quote and '<' in the namespace must come out as &quot; and &lt; inside the xmlns
    // attribute value.
    EXPECT_NE(odd.find("urn:&quot;x&quot;&lt;"), std::string::npos);
}

TEST(WsDiscovery, MatchesAreReadOnlyForTheirProbe) {
    std::string match =
        "<d:ProbeMatch><a:EndpointReference><a:Address>urn:uuid:cam1</a:Address></a:EndpointReference>"
        "<d:Types>tdn:NetworkVideoTransmitter tds:Device</d:Types><d:Scopes>onvif://a onvif://b</d:Scopes>"
        "<d:XAddrs> http://10.0.0.1/onvif\n\thttp://[fe80::1]/onvif </d:XAddrs></d:ProbeMatch>";
    // Two identical matches both come back, so the reader itself does not merge by endpoint; that
    // is answer_set's job.
    auto found = read_probe_matches(matches("uuid:1", match + match), "uuid:1");
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 2u);
    const service& s = (*found)[0];
    EXPECT_EQ(s.epr, "urn:uuid:cam1");
    EXPECT_EQ(s.types, (std::vector<std::string>{"tdn:NetworkVideoTransmitter", "tds:Device"}));
    EXPECT_EQ(s.scopes.size(), 2u);
    // XAddrs is split on any whitespace, including newline and tab, with outer blanks removed. A
    // bracketed IPv6 literal stays whole.
    EXPECT_EQ(s.xaddrs, (std::vector<std::string>{"http://10.0.0.1/onvif", "http://[fe80::1]/onvif"}));

    // Each of these must give an empty optional: another RelatesTo, no RelatesTo, non-XML bytes,
    // any DOCTYPE even before a valid match, or a body that is not ProbeMatches.
    const std::pair<const char*, std::string> refused[] = {
        {"other probe", matches("uuid:2", match)},
        {"no relation", "<e:Envelope xmlns:e=\"x\"><e:Body><ProbeMatches/></e:Body></e:Envelope>"},
        {"not xml", "\x01\x02garbage"},
        {"dtd", "<!DOCTYPE e [<!ENTITY x \"y\">]>" + matches("uuid:1", match)},
        {"probe, not matches",
         "<e:Envelope xmlns:e=\"x\"><e:Header><RelatesTo>uuid:1</RelatesTo></e:Header>"
         "<e:Body><Probe/></e:Body></e:Envelope>"},
    };
    for (const auto& [name, datagram] : refused) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(read_probe_matches(datagram, "uuid:1"));
    }
    // A matching reply with no ProbeMatch gives a present but empty vector, which differs from a
    // refused datagram.
    auto empty = read_probe_matches(matches("uuid:1", ""), "uuid:1");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// Searching before start throws logic_error. A second stop does nothing, and the engine can be
// started again after stopping.
TEST(WsDiscovery, EngineStartsAndStopsWithoutSearching) {
    engine e;
    EXPECT_FALSE(e.running());
    EXPECT_THROW(e.search({}), std::logic_error);
    e.start();
    EXPECT_TRUE(e.running());
    e.stop();
    e.stop();
    EXPECT_FALSE(e.running());
    e.start();  // a dropped running engine stops in its destructor
}

namespace {

service numbered(const std::string& epr, std::size_t addresses, const std::string& host = "10.0.0.1") {
    service s;
    s.epr = epr;
    s.types = {"tdn:NetworkVideoTransmitter"};
    for (std::size_t i = 1; i <= addresses; ++i)
        s.xaddrs.push_back("http://" + host + ":" + std::to_string(i));
    return s;
}

std::size_t address_count(const std::vector<service>& services) {
    std::size_t n = 0;
    for (const auto& s : services) n += s.xaddrs.size();
    return n;
}

}  // namespace

// With default options each 3300-address service is cut to its first 32. The address total stops
// at 4096, which is 128 services × 32. Reaching that makes full() true and refuses the late
// service.
TEST(WsDiscovery, AnswersAreBoundedByDefault) {
    // A flood: services that each name thousands of addresses.
    answer_set answers{options{}};
    // Stops as soon as full() reports it; 300 only bounds the loop.
    for (int i = 0; i < 300 && !answers.full(); ++i)
        answers.add({numbered("urn:uuid:" + std::to_string(i), 3300)});
    EXPECT_TRUE(answers.full());
    answers.add({numbered("urn:uuid:late", 1)});
    auto kept = answers.take();
    ASSERT_EQ(kept.size(), 128u);
    EXPECT_EQ(address_count(kept), 4096u);
    for (const auto& s : kept) {
        ASSERT_EQ(s.xaddrs.size(), 32u);
        EXPECT_EQ(s.xaddrs.front(), "http://10.0.0.1:1");  // the first ones, in order
        EXPECT_EQ(s.xaddrs.back(), "http://10.0.0.1:32");
    }

    answer_set many{options{}};
    std::vector<service> bare(5000);
    for (std::size_t i = 0; i < bare.size(); ++i) bare[i].epr = "urn:uuid:" + std::to_string(i);
    // Services without addresses use no address budget, so here the service bound alone stops the
    // set at 4096.
    many.add(bare);
    EXPECT_EQ(many.take().size(), 4096u);
}

TEST(WsDiscovery, AnswerSetMergesByEndpointAndKeepsWhatFits) {
    options small;
    small.max_services = 4;
    small.max_addresses_per_service = 3;
    small.max_addresses = 8;
    answer_set answers{small};
    answers.add(
        {numbered("urn:a", 2, "10.0.0.7"), numbered("urn:b", 2, "10.0.0.7")});  // same addresses: both
    answers.add({numbered("urn:a", 3, "10.0.0.9")});  // a known endpoint: its first answer stays
    answers.add(
        {numbered("", 5, "10.0.0.5"), numbered("", 5, "10.0.0.5")});  // no endpoint: told by addresses
    // So far there are 3 services (urn:a, urn:b, one address-less service) and 2 + 2 + 3 = 7
    // addresses, below both 4 and 8.
    EXPECT_FALSE(answers.full());
    answers.add({numbered("urn:c", 3, "10.0.0.3")});  // one address left for the whole search
    // urn:c took the last address slot and the fourth service slot, so both bounds are now
    // reached.
    EXPECT_TRUE(answers.full());
    answers.add({service{"urn:d", {}, {}, {}}});
    auto kept = answers.take();
    // Kept services come back in order of first arrival; urn:d arrived after the set was full.
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(kept[0].epr, "urn:a");
    EXPECT_EQ(kept[0].xaddrs, (std::vector<std::string>{"http://10.0.0.7:1", "http://10.0.0.7:2"}));
    EXPECT_EQ(kept[1].xaddrs, kept[0].xaddrs);
    EXPECT_EQ(kept[2].epr, "");
    EXPECT_EQ(kept[2].xaddrs.size(), 3u);
    EXPECT_EQ(kept[3].xaddrs, (std::vector<std::string>{"http://10.0.0.3:1"}));
    EXPECT_EQ(address_count(kept), 8u);

    // A service past the byte bound is ignored; a smaller one may still fit.
    options tight;
    // urn:big's 2000-byte scope alone exceeds 1000 bytes. Yet urn:y after it is still kept, so an
    // oversized service does not close the set.
    tight.max_bytes = 1000;
    answer_set sized{tight};
    service big = numbered("urn:big", 1);
    big.scopes.assign(1, std::string(2000, 's'));
    sized.add({numbered("urn:x", 1), big, numbered("urn:y", 1)});
    auto names = sized.take();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1].epr, "urn:y");
}

namespace {

// What a list really holds: its string objects, spare room included, and
// each text too long to sit inside its object.
std::size_t held(const std::vector<std::string>& items) {
    // Counts every slot of the vector's capacity, not just its size, because spare room is memory
    // too.
    std::size_t n = items.capacity() * sizeof(std::string);
    for (const auto& t : items)
        if (t.capacity() >= sizeof(std::string) / 2) n += t.capacity() + 1;
    return n;
}

// Items pushed one by one, as a datagram's reader makes them.
std::vector<std::string> items(std::size_t count, const std::string& item) {
    // Pushing one at a time lets capacity grow past count, as a real reader's vectors would.
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(item);
    return out;
}

}  // namespace

// The estimate counts capacities. Spare room in the vectors of kept services therefore weighs
// against the bound just as their content does.
TEST(WsDiscovery, AnswersKeptWeighNoMoreThanTheByteBound) {
    // Cheap to send, dear to keep: many one-letter items, or many addresses
    // of which a service keeps only its first.
    struct flood {
        const char* name;
        std::size_t types, scopes, xaddrs;
    };
    const flood floods[] = {{"scopes", 0, 3000, 1}, {"types", 3000, 0, 1}, {"addresses", 0, 0, 3000}};
    for (const auto& f : floods) {
        SCOPED_TRACE(f.name);
        options o;
        // 1 << 20 is 1,048,576 bytes.
        o.max_bytes = 1 << 20;
        answer_set answers{o};
        for (int i = 0; i < 64; ++i) {
            service s;
            s.epr = "urn:uuid:" + std::to_string(i);
            s.types = items(f.types, "t");
            s.scopes = items(f.scopes, "s");
            s.xaddrs = items(f.xaddrs, "http://10.0.0.1:" + std::to_string(i));
            answers.add({std::move(s)});
        }
        auto kept = answers.take();
        // Something must be kept, so the test cannot pass by keeping nothing.
        ASSERT_FALSE(kept.empty());
        std::size_t memory = 0;
        for (const auto& s : kept)
            memory += sizeof(service) + s.epr.capacity() + held(s.types) + held(s.scopes) + held(s.xaddrs);
        EXPECT_LE(memory, o.max_bytes);
    }
}

TEST(WsDiscovery, OrdinaryDevicesAllFitTheDefaultBounds) {
    // As many devices as a search keeps, each answering as a camera does:
    // the byte bound must never be what drops one.
    answer_set answers{options{}};
    std::vector<service> devices;
    for (int i = 0; i < 4096; ++i) {
        service s;
        // Adding i to a 12-digit number makes every endpoint distinct, so no two services merge.
        s.epr = "urn:uuid:2f3c7a1e-9b4d-4e8a-b0c6-" + std::to_string(100000000000 + i);
        s.types = {"dn:NetworkVideoTransmitter", "tds:Device"};
        for (const char* scope :
             {"type/video_encoder", "type/audio_encoder", "type/ptz", "Profile/Streaming", "Profile/T",
              "hardware/IPC-HX5442-ZE", "name/Front%20door%20camera%20left", "location/country/anywhere",
              "location/city/somewhere", "location/building/north-wing", "MAC/3c:ef:8c:12:34:56",
              "manufacturer/Example%20Camera%20Maker"})
            s.scopes.push_back(std::string("onvif://www.onvif.org/") + scope);
        // Host 10.1.(i/256).(i%256); for example, i = 300 gives 10.1.1.44. So every address is
        // distinct as well.
        s.xaddrs = {"http://10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
                    "/onvif/device_service"};
        devices.push_back(std::move(s));
    }
    answers.add(devices);
    // All 4096 must survive. With the default bounds, a full set of realistically sized answers is
    // never cut by bytes.
    EXPECT_EQ(answers.take().size(), 4096u);
}
