/*
 * Tests the soap_xml layer in three parts: loading the schema from the WSDL directory, turning
 * SOAP answers into typed value trees, and writing values back as request envelopes. parse_answer
 * and operation_result do the reading; build_request does the writing. envelope() wraps sample
 * answers in a SOAP 1.2 envelope declaring every prefix they use. request_body cuts the operation
 * element out of a built request so the expected strings stay short. The cases cover typing leaves
 * by schema, list, record and null results, faults and malformed XML, entities left unexpanded,
 * schema field order on output, refusal of fields and texts that do not fit, and the WS-Security
 * header.
 */
#include "quorvi/soap_xml.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace quorvi::soap;

namespace {

// One parsed schema is shared by every test through the function-local static.
const schema& onvif() {
    static auto s = schema::load(QUORVI_SOURCE_DIR "/src/onvif/wsdl");
    return *s;
}

// Dereferences both lookups directly, so it is only called with service and operation names the
// schema is expected to have.
const operation_def& op(const char* service, const char* name) {
    return *onvif().service(service)->find(name);
}

std::string envelope(const std::string& body) {
    return "<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
           "xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
           "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
           "xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\" "
           "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><SOAP-ENV:Body>" +
           body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// nested(3) gives three opening <a> tags followed by three closing ones; at 200 levels inside an
// answer, the parser's depth limit must trip.
std::string nested(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<a>";
    for (int i = 0; i < depth; ++i) s += "</a>";
    return s;
}

// The offset 8 skips the length of the opening <s:Body> tag; the substring is what lies between it
// and the closing tag.
std::string request_body(const std::string& xml) {
    auto b = xml.find("<s:Body>");
    auto e = xml.find("</s:Body>");
    return xml.substr(b + 8, e - b - 8);
}

}  // namespace

TEST(SoapSchema, EveryServiceAndReferencedTypeIsDescribed) {
    for (const char* name : {"devicemgmt", "media", "media2", "ptz"})
        ASSERT_NE(onvif().service(name), nullptr);
    // Actions come from the WSDL: media2's GetStreamUri carries the ver20 media namespace in its
    // action.
    EXPECT_EQ(op("media2", "GetStreamUri").action, "http://www.onvif.org/ver20/media/wsdl/GetStreamUri");
    EXPECT_EQ(onvif().service_by_namespace("http://www.onvif.org/ver20/ptz/wsdl")->name, "ptz");
    EXPECT_THROW(schema::parse("<schema><type name=\"tt:A\"/></schema>"), schema_error);  // no namespace
    // A truncated schema document must also raise schema_error rather than yield a partial schema.
    EXPECT_THROW(schema::parse("<schema"), schema_error);
}

TEST(SoapRecords, TypedLeavesListsAndAttributes) {
    // The sample mixes cases. Height has spaces around its number, vec1 has text where Quality
    // expects a number, and Vendor holds elements the schema does not describe.
    auto answer = parse_answer(onvif(), op("media", "GetVideoEncoderConfigurations"), envelope(R"(
      <trt:GetVideoEncoderConfigurationsResponse>
        <trt:Configurations token="vec0" GuaranteedFrameRate="false">
          <tt:Name>Main</tt:Name><tt:UseCount>1</tt:UseCount><tt:Encoding>H264</tt:Encoding>
          <tt:Resolution><tt:Width>1920</tt:Width><tt:Height> 1080 </tt:Height></tt:Resolution>
          <tt:Quality>4.5</tt:Quality>
          <tt:RateControl><tt:FrameRateLimit>25</tt:FrameRateLimit><tt:EncodingInterval>1</tt:EncodingInterval>
            <tt:BitrateLimit>4096</tt:BitrateLimit></tt:RateControl>
          <tt:Vendor><tt:Knob>a</tt:Knob><tt:Knob>b</tt:Knob></tt:Vendor>
        </trt:Configurations>
        <trt:Configurations token="vec1"><tt:Quality>high</tt:Quality></trt:Configurations>
      </trt:GetVideoEncoderConfigurationsResponse>)"));
    value result = operation_result(onvif(), op("media", "GetVideoEncoderConfigurations"), answer);
    // Repeated Configurations elements become a list result whose items each carry the schema type
    // name.
    ASSERT_EQ(result.k, value::kind::list);
    ASSERT_EQ(result.items.size(), 2u);
    const value& first = result.items[0];
    EXPECT_EQ(first.type, "tt:VideoEncoderConfiguration");
    EXPECT_EQ(first.get("token")->s, "vec0");
    // Attribute values are typed too: GuaranteedFrameRate reads as a boolean from the text false.
    EXPECT_EQ(first.get("GuaranteedFrameRate")->k, value::kind::boolean);
    EXPECT_EQ(first.get("UseCount")->i, 1);
    // Whitespace around a number is trimmed before it is read, so " 1080 " gives the integer 1080.
    EXPECT_EQ(first.get("Resolution")->get("Height")->i, 1080);
    EXPECT_DOUBLE_EQ(first.get("Quality")->d, 4.5);
    EXPECT_EQ(first.get("RateControl")->get("BitrateLimit")->i, 4096);
    // Undescribed content is kept, repeated elements as a list.
    ASSERT_EQ(first.get("Vendor")->get("Knob")->items.size(), 2u);
    // Schema order: the attributes first, then the elements.
    EXPECT_EQ(first.fields[0].first, "token");
    // token sits at index 0 and Name at index 2, so the second attribute, GuaranteedFrameRate,
    // takes index 1, ahead of every element.
    EXPECT_EQ(first.fields[2].first, "Name");
    // A leaf that does not read as its type stays text.
    EXPECT_EQ(result.items[1].get("Quality")->s, "high");
    // An element absent from the answer is absent from the record, and get returns nullptr for it.
    EXPECT_EQ(result.items[1].get("Name"), nullptr);
}

TEST(SoapRecords, AbsentListsAreEmptyAndSingleElementsAreTheResult) {
    auto& gp = op("media", "GetProfiles");
    // GetProfiles' result stays a list even when no Profiles element came back: an empty list, not
    // null.
    value none =
        operation_result(onvif(), gp, parse_answer(onvif(), gp, envelope("<trt:GetProfilesResponse/>")));
    EXPECT_EQ(none.k, value::kind::list);
    EXPECT_TRUE(none.items.empty());

    auto& status = op("ptz", "GetStatus");
    // x and y read as reals, including the negative -1 and INF, which becomes infinity; space
    // stays text; xsi:nil makes Error a null value.
    value s = operation_result(onvif(), status, parse_answer(onvif(), status, envelope(R"(
      <tptz:GetStatusResponse><tptz:PTZStatus><tt:Position>
        <tt:PanTilt x="0.25" y="-1" space="http://pt"/><tt:Zoom x="INF" space="http://z"/>
      </tt:Position><tt:Error xsi:nil="true"/></tptz:PTZStatus></tptz:GetStatusResponse>)")));
    // A result made of one element is that element itself, typed tt:PTZStatus, not a one-item
    // list.
    EXPECT_EQ(s.type, "tt:PTZStatus");
    const value* pan = s.get("Position")->get("PanTilt");
    EXPECT_DOUBLE_EQ(pan->get("x")->d, 0.25);
    EXPECT_DOUBLE_EQ(pan->get("y")->d, -1.0);
    EXPECT_EQ(pan->get("space")->s, "http://pt");
    EXPECT_TRUE(std::isinf(s.get("Position")->get("Zoom")->get("x")->d));
    EXPECT_TRUE(s.get("Error")->is_null());

    auto& info = op("devicemgmt", "GetDeviceInformation");
    value di = operation_result(
        onvif(), info,
        parse_answer(
            onvif(), info,
            envelope("<tds:GetDeviceInformationResponse><tds:Manufacturer>Acme</tds:Manufacturer><tds:Model/>"
                     "</tds:GetDeviceInformationResponse>")));
    // Here the answer's children form a record of their own; the empty Model element reads as
    // empty text, not null.
    EXPECT_EQ(di.k, value::kind::record);
    EXPECT_EQ(di.get("Manufacturer")->s, "Acme");
    EXPECT_EQ(di.get("Model")->s, "");

    auto& set = op("media", "SetVideoEncoderConfiguration");
    // An answer element with no content gives a null result.
    EXPECT_TRUE(
        operation_result(onvif(), set,
                         parse_answer(onvif(), set, envelope("<trt:SetVideoEncoderConfigurationResponse/>")))
            .is_null());
}

TEST(SoapRecords, FaultsAndBadAnswers) {
    auto& gp = op("media", "GetProfiles");
    // Each row names an answer, the error kind it must raise and, where text is set, the exact
    // message.
    struct row {
        const char* name;
        std::string xml;
        error::kind kind;
        const char* text;
    } rows[] = {
        {"soap12 fault",
         envelope("<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Sender</"
                  "SOAP-ENV:Value><SOAP-ENV:Subcode>"
                  "<SOAP-ENV:Value>ter:NotAuthorized</SOAP-ENV:Value></SOAP-ENV:Subcode></SOAP-ENV:Code>"
                  "<SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">Sender not\nauthorized</SOAP-ENV:Text>"
                  "</SOAP-ENV:Reason></SOAP-ENV:Fault>"),
         error::kind::fault, "SOAP fault SOAP-ENV:Sender (ter:NotAuthorized): Sender not authorized"},
        {"soap11 fault",
         "<e:Envelope "
         "xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body><e:Fault><faultcode>e:Server"
         "</faultcode><faultstring>boom</faultstring></e:Fault></e:Body></e:Envelope>",
         error::kind::fault, "SOAP fault e:Server: boom"},
        {"not xml", "<html>oops", error::kind::parse, nullptr},
        {"no envelope", "<html/>", error::kind::parse, nullptr},
        {"other answer", envelope("<trt:GetProfileResponse/>"), error::kind::parse, nullptr},
        {"doctype", "<!DOCTYPE e [<!ENTITY x \"y\">]>" + envelope("<trt:GetProfilesResponse/>"),
         error::kind::parse, nullptr},
        {"deep",
         envelope("<trt:GetProfilesResponse><trt:Profiles token=\"a\"><tt:Extension>" + nested(200) +
                  "</tt:Extension></trt:Profiles></trt:GetProfilesResponse>"),
         error::kind::parse, "answer nested too deeply"},
    };
    // A SOAP 1.2 fault reports its code, the subcode in parentheses and the reason, with the
    // newline turned into a space; a SOAP 1.1 fault reports faultcode and faultstring. A DOCTYPE
    // is refused even when the rest is a valid answer, and a response element with the wrong name
    // is a parse error.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        try {
            // Only the throw is checked here; any parsed value is discarded.
            parse_answer(onvif(), gp, r.xml);
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            EXPECT_EQ(e.what_kind, r.kind);
            if (r.text) {
                EXPECT_EQ(std::string(e.what()), r.text);
            }
        }
    }
}

TEST(SoapRecords, EntitiesAreNotExpanded) {
    // &xxe; is never declared; it stays literal text while the predefined &amp; is decoded, as the
    // expected "&xxe;&cam" shows.
    auto& h = op("devicemgmt", "GetHostname");
    value v = operation_result(
        onvif(), h,
        parse_answer(
            onvif(), h,
            envelope(
                "<tds:GetHostnameResponse><tds:HostnameInformation><tt:FromDHCP>true</tt:FromDHCP>"
                "<tt:Name>&xxe;&amp;cam</tt:Name></tds:HostnameInformation></tds:GetHostnameResponse>")));
    EXPECT_EQ(v.get("Name")->s, "&xxe;&cam");
    // FromDHCP reads as boolean true from its text.
    EXPECT_TRUE(v.get("FromDHCP")->b);
}

TEST(SoapRequest, FieldsInSchemaOrderWithAttributes) {
    // The fields are set in an order unlike the schema's, yet the output follows the schema,
    // putting StreamSetup before ProfileToken. The angle brackets in the token are escaped as
    // entities.
    value req = value::record("trt:GetStreamUri");
    req.set("ProfileToken", value::text("p<0>"));
    value setup = value::record();
    setup.set("Stream", value::text("RTP-Unicast"));
    value transport = value::record();
    transport.set("Protocol", value::text("RTSP"));
    setup.set("Transport", transport);
    req.set("StreamSetup", setup);
    auto& gsu = op("media", "GetStreamUri");
    EXPECT_EQ(request_body(build_request(onvif(), *onvif().service("media"), gsu, &req, nullptr)),
              "<trt:GetStreamUri><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport>"
              "<tt:Protocol>RTSP</tt:Protocol></tt:Transport></trt:StreamSetup>"
              "<trt:ProfileToken>p&lt;0&gt;</trt:ProfileToken></trt:GetStreamUri>");

    value move = value::record();
    move.set("ProfileToken", value::text("p"));
    // The attributes of PanTilt and Zoom come out in the schema's order x, y, space, whatever
    // order they were set in; the integer 0 is written as 0 and the reals as 0.5 and -0.25.
    value velocity = value::record("tt:PTZVector");
    value pt = value::record();
    pt.set("space", value::text("http://pt"));
    pt.set("y", value::integer(0));
    pt.set("x", value::real(0.5));
    velocity.set("PanTilt", pt);
    value zoom = value::record();
    zoom.set("x", value::real(-0.25));
    zoom.set("space", value::text("http://z"));
    velocity.set("Zoom", zoom);
    move.set("Velocity", velocity);
    // An empty value for Timeout writes nothing: the expected body has no Timeout element.
    move.set("Timeout", value{});
    EXPECT_EQ(request_body(build_request(onvif(), *onvif().service("ptz"), op("ptz", "ContinuousMove"), &move,
                                         nullptr)),
              "<tptz:ContinuousMove><tptz:ProfileToken>p</tptz:ProfileToken><tptz:Velocity>"
              "<tt:PanTilt x=\"0.5\" y=\"0\" space=\"http://pt\"/><tt:Zoom x=\"-0.25\" space=\"http://z\"/>"
              "</tptz:Velocity></tptz:ContinuousMove>");

    // Stop's fields, set in reverse, still come out as ProfileToken, PanTilt, Zoom, with the
    // booleans written as true.
    value stop = value::record();
    stop.set("Zoom", value::boolean(true));
    stop.set("PanTilt", value::boolean(true));
    stop.set("ProfileToken", value::text("p"));
    EXPECT_EQ(
        request_body(build_request(onvif(), *onvif().service("ptz"), op("ptz", "Stop"), &stop, nullptr)),
        "<tptz:Stop><tptz:ProfileToken>p</tptz:ProfileToken><tptz:PanTilt>true</tptz:PanTilt>"
        "<tptz:Zoom>true</tptz:Zoom></tptz:Stop>");

    value cats = value::record();
    // A list value writes one Category element per item, in list order.
    cats.set("Category", value::list({value::text("Media"), value::text("PTZ")}));
    EXPECT_EQ(request_body(build_request(onvif(), *onvif().service("devicemgmt"),
                                         op("devicemgmt", "GetCapabilities"), &cats, nullptr)),
              "<tds:GetCapabilities><tds:Category>Media</tds:Category><tds:Category>PTZ</tds:Category>"
              "</tds:GetCapabilities>");
}

TEST(SoapRequest, RecordsReadFromAnAnswerGoBackUnchanged) {
    auto& get = op("media", "GetVideoEncoderConfiguration");
    // The answer carries a SmartCodec element in its own vendor namespace next to the described
    // fields.
    value conf = operation_result(onvif(), get, parse_answer(onvif(), get, envelope(R"(
      <trt:GetVideoEncoderConfigurationResponse><trt:Configuration token="v">
        <tt:Name>n</tt:Name><tt:UseCount>2</tt:UseCount><tt:Encoding>H264</tt:Encoding>
        <tt:Resolution><tt:Width>640</tt:Width><tt:Height>480</tt:Height></tt:Resolution><tt:Quality>5</tt:Quality>
        <vnd:SmartCodec xmlns:vnd="urn:vendor">on</vnd:SmartCodec>
      </trt:Configuration></trt:GetVideoEncoderConfigurationResponse>)")));
    // A vendor's element beyond the description is read, but not written back.
    ASSERT_NE(conf.get("SmartCodec"), nullptr);
    // Sending the read record back writes only described fields, in schema order, so the output
    // repeats the answer's values minus SmartCodec, and ForcePersistence follows Configuration.
    value set = value::record();
    set.set("ForcePersistence", value::boolean(true));
    set.set("Configuration", conf);
    EXPECT_EQ(
        request_body(build_request(onvif(), *onvif().service("media"),
                                   op("media", "SetVideoEncoderConfiguration"), &set, nullptr)),
        "<trt:SetVideoEncoderConfiguration><trt:Configuration token=\"v\"><tt:Name>n</tt:Name>"
        "<tt:UseCount>2</tt:UseCount><tt:Encoding>H264</tt:Encoding><tt:Resolution><tt:Width>640</tt:Width>"
        "<tt:Height>480</tt:Height></tt:Resolution><tt:Quality>5</tt:Quality></trt:Configuration>"
        "<trt:ForcePersistence>true</trt:ForcePersistence></trt:SetVideoEncoderConfiguration>");
}

TEST(SoapRequest, RefusesValuesThatDoNotFit) {
    auto& gp = op("media", "GetProfile");
    auto& media = *onvif().service("media");
    value unknown = value::record();
    unknown.set("Nope", value::text("x"));
    // An unknown field name, a record where text belongs and a list where a single element belongs
    // each throw invalid_argument.
    EXPECT_THROW(build_request(onvif(), media, gp, &unknown, nullptr), std::invalid_argument);
    value nested = value::record();
    nested.set("ProfileToken", value::record());
    EXPECT_THROW(build_request(onvif(), media, gp, &nested, nullptr), std::invalid_argument);
    value listed = value::record();
    listed.set("ProfileToken", value::list({value::text("a")}));
    EXPECT_THROW(build_request(onvif(), media, gp, &listed, nullptr), std::invalid_argument);
    // A record of another type: its own described fields do not fit.
    value profile = value::record("tt:Profile");
    // The tt:Profile record is checked against the field it fills, where a
    // VideoSourceConfiguration has no place.
    profile.set("VideoSourceConfiguration", value::record("tt:VideoSourceConfiguration"));
    value set = value::record();
    set.set("Configuration", profile);
    EXPECT_THROW(build_request(onvif(), media, op("media", "SetVideoEncoderConfiguration"), &set, nullptr),
                 std::invalid_argument);
}

TEST(SoapRequest, SecurityHeader) {
    // The token's fields are the user name, password digest, nonce and creation time, in that
    // order; the < in the user name checks escaping in the header.
    wsse_token t{"admin<", "ZGln", "bm9uY2U=", "2024-01-02T03:04:05.000Z"};
    std::string xml =
        build_request(onvif(), *onvif().service("devicemgmt"), op("devicemgmt", "GetHostname"), nullptr, &t);
    EXPECT_NE(xml.find("<wsse:Username>admin&lt;</wsse:Username>"), std::string::npos);
    EXPECT_NE(xml.find("#PasswordDigest\">ZGln</wsse:Password>"), std::string::npos);
    EXPECT_NE(xml.find("<wsu:Created>2024-01-02T03:04:05.000Z</wsu:Created>"), std::string::npos);
    // With no request value, the operation element is written empty and self-closed in the body.
    EXPECT_NE(xml.find("<s:Body><tds:GetHostname/></s:Body>"), std::string::npos);
}

// pugixml would end a text at a NUL: the device would get another token or
// user name than the caller gave. Control characters make no XML at all.
TEST(SoapRequest, RefusesTextsThatXmlCannotCarry) {
    using namespace std::string_literals;
    auto& media = *onvif().service("media");
    auto& ptz = *onvif().service("ptz");
    // Each text is tried in three places: an element's text, an attribute value and the user name
    // in the security header. Every one must raise unfit_text, including a NUL inside, at the end,
    // or alone.
    for (const std::string& text : {"p\0q"s, "p\x01"s, "\x1f"s, "\x0b"s, "\0"s}) {
        SCOPED_TRACE(::testing::PrintToString(text));
        value element = value::record();
        element.set("ProfileToken", value::text(text));
        EXPECT_THROW(build_request(onvif(), media, op("media", "GetProfile"), &element, nullptr), unfit_text);
        value move = value::record();
        move.set("ProfileToken", value::text("p"));
        value velocity = value::record("tt:PTZVector");
        value pt = value::record();
        pt.set("space", value::text(text));
        pt.set("x", value::real(0.5));
        velocity.set("PanTilt", pt);
        move.set("Velocity", velocity);
        EXPECT_THROW(build_request(onvif(), ptz, op("ptz", "ContinuousMove"), &move, nullptr), unfit_text);
        wsse_token t{"admin" + text, "ZGln", "bm9uY2U=", "2024-01-02T03:04:05.000Z"};
        EXPECT_THROW(build_request(onvif(), *onvif().service("devicemgmt"), op("devicemgmt", "GetHostname"),
                                   nullptr, &t),
                     unfit_text);
    }
    value spaced = value::record();
    // Tab, CR and LF are characters XML allows, so this text is accepted and written with the tab
    // kept as is.
    spaced.set("ProfileToken", value::text("a\tb\r\nc"));
    EXPECT_NE(build_request(onvif(), media, op("media", "GetProfile"), &spaced, nullptr).find("a\tb"),
              std::string::npos);
}
