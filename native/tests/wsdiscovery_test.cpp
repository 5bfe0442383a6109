#include "quorvi/wsdiscovery.hpp"

#include <gtest/gtest.h>

using namespace quorvi::wsd;

namespace {

std::string matches(const std::string& relates, const std::string& body) {
    return "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
           "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><e:Header><a:RelatesTo> " +
           relates + " </a:RelatesTo></e:Header><e:Body><d:ProbeMatches>" + body +
           "</d:ProbeMatches></e:Body></e:Envelope>";
}

}  // namespace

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
    EXPECT_NE(odd.find("urn:&quot;x&quot;&lt;"), std::string::npos);
}

TEST(WsDiscovery, MatchesAreReadOnlyForTheirProbe) {
    std::string match =
        "<d:ProbeMatch><a:EndpointReference><a:Address>urn:uuid:cam1</a:Address></a:EndpointReference>"
        "<d:Types>tdn:NetworkVideoTransmitter tds:Device</d:Types><d:Scopes>onvif://a onvif://b</d:Scopes>"
        "<d:XAddrs> http://10.0.0.1/onvif\n\thttp://[fe80::1]/onvif </d:XAddrs></d:ProbeMatch>";
    auto found = read_probe_matches(matches("uuid:1", match + match), "uuid:1");
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 2u);
    const service& s = (*found)[0];
    EXPECT_EQ(s.epr, "urn:uuid:cam1");
    EXPECT_EQ(s.types, (std::vector<std::string>{"tdn:NetworkVideoTransmitter", "tds:Device"}));
    EXPECT_EQ(s.scopes.size(), 2u);
    EXPECT_EQ(s.xaddrs, (std::vector<std::string>{"http://10.0.0.1/onvif", "http://[fe80::1]/onvif"}));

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
    auto empty = read_probe_matches(matches("uuid:1", ""), "uuid:1");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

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
