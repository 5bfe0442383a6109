#include "quorvi/portal.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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

TEST(FormSource, OnlyTheRequestsOwnHostMayPostAForm) {
    using opt = std::optional<std::string_view>;
    struct row {
        opt origin;
        opt host;
        opt fetch_site;
        bool allowed;
    };
    const row rows[] = {
        {std::nullopt, opt("192.168.1.1"), std::nullopt, true},  // no browser form: curl, scripts
        {opt("http://192.168.1.1"), opt("192.168.1.1"), opt("same-origin"), true},
        {opt("http://captive.example"), opt("Captive.Example"), std::nullopt,
         true},  // any name it was asked by
        {opt("http://192.168.1.1:443"), opt("192.168.1.1:443"), std::nullopt, true},
        {opt("http://192.168.1.1:80"), opt("192.168.1.1"), std::nullopt, true},
        {opt("http://[fe80::1]"), opt("[fe80::1]"), std::nullopt, true},
        {std::nullopt, opt("192.168.1.1"), opt("none"), true},  // typed into the address bar
        {opt("http://evil.example"), opt("192.168.1.1"), std::nullopt, false},
        {opt("http://evil.example"), opt("192.168.1.1"), opt("cross-site"), false},
        {std::nullopt, opt("192.168.1.1"), opt("Cross-Site"), false},
        {opt("http://192.168.1.1"), opt("192.168.1.1"), opt("cross-site"), false},
        {opt("null"), opt("192.168.1.1"), std::nullopt, false},
        {opt(""), opt("192.168.1.1"), std::nullopt, false},
        {opt("http://192.168.1.1.evil.example"), opt("192.168.1.1"), std::nullopt, false},
        {opt("http://192.168.1.1:8080"), opt("192.168.1.1"), std::nullopt, false},
        {opt("http://user@192.168.1.1"), opt("192.168.1.1"), std::nullopt, false},
        {opt("http://192.168.1.1/"), opt("192.168.1.1"), std::nullopt, false},
        {opt("ftp://192.168.1.1"), opt("192.168.1.1"), std::nullopt, false},
        {opt("http://192.168.1.1"), std::nullopt, std::nullopt, false},  // nothing to compare with
    };
    for (const auto& r : rows) {
        EXPECT_EQ(p::form_source_allowed(r.origin, r.host, r.fetch_site), r.allowed)
            << r.origin.value_or("-") << " " << r.host.value_or("-") << " " << r.fetch_site.value_or("-");
    }
}

// A listener whose server cannot start closes its socket once: the library
// closes what it was given, and the number may belong to someone else by
// the time the listener is dropped.
TEST(Listener, FailedStartClosesTheSocketOnce) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "address space limits and the sanitizer's shadow memory do not mix";
#else
    pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        ::alarm(20);  // a server that did start would serve for ever
        int victims[4] = {-1, -1, -1, -1};
        {
            p::listener l(std::make_shared<p::application>());
            if (l.bind("127.0.0.1", 0) != 0) ::_exit(10);
            // No room left for a thread's stack: the server cannot start. The
            // stacks are larger than any the process keeps from threads that
            // ended, so none is reused.
            pthread_attr_t big;
            ::pthread_attr_init(&big);
            ::pthread_attr_setstacksize(&big, std::size_t{256} << 20);
            ::pthread_setattr_default_np(&big);
            rlimit as{};
            ::getrlimit(RLIMIT_AS, &as);
            long pages = 0;
            if (FILE* f = std::fopen("/proc/self/statm", "r")) {
                if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
                std::fclose(f);
            }
            rlimit tight = as;
            tight.rlim_cur =
                static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (1u << 20);
            ::setrlimit(RLIMIT_AS, &tight);
            int err = l.serve();
            ::setrlimit(RLIMIT_AS, &as);
            if (err == 0) ::_exit(11);
            // The lowest free numbers, as another thread might open them now.
            for (int& v : victims) v = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        for (int v : victims) {
            if (v < 0 || ::fcntl(v, F_GETFD) == -1) ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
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
