#include "quorvi/portal.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace p = quorvi::portal;

namespace {

TEST(Form, DecodesUrlencodedFields) {
    auto f =
        p::parse_urlencoded("ssid=My+Home%21&custom_ssid=&password=p%26ss%3Dw0rd&ssid=second&flag&bad=%zz%4");
    EXPECT_EQ(p::field(f, "ssid"), "My Home!");
    EXPECT_EQ(p::field(f, "custom_ssid"), "");
    EXPECT_EQ(p::field(f, "password"), "p&ss=w0rd");
    EXPECT_EQ(p::field(f, "flag"), "");
    EXPECT_EQ(p::field(f, "bad"), "%zz%4");
    EXPECT_EQ(p::field(f, "absent"), "");
    EXPECT_TRUE(p::parse_urlencoded("").empty());
}

in_addr ipv4(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

TEST(Access, HotspotClientsOnItsInterfaceAndThisMachineOnly) {
    struct row {
        const char* client;
        bool loopback_interface;
        bool hotspot_interface;
        bool allowed;
    };
    const row rows[] = {
        {"127.0.0.1", true, false, true},       // this machine
        {"192.168.1.1", false, true, true},     // this machine to its own hotspot address
        {"192.168.1.10", false, true, true},    // a hotspot client
        {"192.168.1.255", false, true, true},   //
        {"192.168.1.10", false, false, false},  // a hotspot address from another interface, or none told
        {"192.168.2.10", false, true, false},   // another network on the hotspot's interface
        {"10.0.0.1", false, false, false},      // a LAN client
        {"0.0.0.0", false, false, false},
    };
    for (const auto& r : rows) {
        p::application app;
        app.hotspot_only = true;
        p::origin from{ipv4(r.client), r.loopback_interface, r.hotspot_interface};
        EXPECT_EQ(p::origin_allowed(app, from), r.allowed)
            << r.client << " " << r.loopback_interface << r.hotspot_interface;
        app.hotspot_only = false;
        EXPECT_TRUE(p::origin_allowed(app, from)) << r.client;
    }
}

class Templates : public ::testing::Test {
protected:
    p::template_cache cache;
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("portal_test_" + std::to_string(::getpid()));
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string write(const char* name, const std::string& text) {
        auto path = dir / name;
        std::ofstream(path) << text;
        return path.string();
    }
};

TEST_F(Templates, EscapesNamesAndListsEachNameOnce) {
    auto path =
        write("page.html",
              "{{#networks}}[{{ssid}}|{{#signal}}{{signal}}{{/signal}}|{{#encrypted}}lock{{/encrypted}}]"
              "{{/networks}}{{^has_networks}}none{{/has_networks}}{{#name_missing}}!{{/name_missing}}");
    std::vector<p::network_view> nets = {
        {"<script>alert('x')</script>&\"", std::string("72"), true},
        {"", std::string("40"), false},
        {"Home", std::nullopt, false},
        {"Home", std::string("10"), true},
    };
    EXPECT_EQ(p::render_network_page(cache, path, nets, false),
              "[&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt;&amp;&quot;|72|lock][Home||]");
    EXPECT_EQ(p::render_network_page(cache, path, {}, true), "none!");
    EXPECT_EQ(p::render_network_page(cache, path, {{"", std::nullopt, false}}, false), "none");
}

TEST_F(Templates, ChangedFilesAreReadAgain) {
    auto path = write("page.html", "one");
    EXPECT_EQ(p::render_plain_page(cache, path), "one");
    write("page.html", "second");
    EXPECT_EQ(p::render_plain_page(cache, path), "second");
    std::filesystem::remove(path);
    EXPECT_THROW(p::render_plain_page(cache, path), p::template_error);
}

TEST_F(Templates, MissingOrBrokenTemplatesThrow) {
    EXPECT_THROW(p::render_plain_page(cache, (dir / "absent.html").string()), p::template_error);
    auto broken = write("broken.html", "{{#networks}}unclosed");
    EXPECT_THROW(p::render_network_page(cache, broken, {}, false), p::template_error);
}

TEST(ShippedTemplates, RenderWithTheirVariables) {
    const std::string folder = std::string(QUORVI_SOURCE_DIR) + "/src/quorvi_vidara/resources/templates";
    p::template_cache cache;
    std::string page = p::render_network_page(cache, folder + "/wifi_config.html",
                                              {{"Cafe <Guest>", std::string("55"), false}}, true);
    EXPECT_NE(page.find("value=\"Cafe &lt;Guest&gt;\""), std::string::npos);
    EXPECT_NE(page.find("name=\"custom_ssid\""), std::string::npos);
    EXPECT_NE(page.find("name=\"password\""), std::string::npos);
    EXPECT_NE(page.find("value=\"custom\""), std::string::npos);
    EXPECT_NE(page.find("action=\"/configure\""), std::string::npos);
    EXPECT_NE(page.find("role=\"alert\""), std::string::npos);
    EXPECT_FALSE(p::render_plain_page(cache, folder + "/success.html").empty());
}

}  // namespace
