/*
 * Tests quorvi::http's fetch_snapshot and perform against a local httplib server that each test
 * starts on its own. The /image handler sends back the Authorization header it received as the
 * body, so a test can see exactly which credentials went out. The cases check that a good fetch
 * returns that body. They also check that no body is returned, or an exception is thrown, for an
 * error status, a non-http scheme, an address with no scheme, a cancel check that says stop, or a
 * NUL byte in a URL or header.
 */
#include "quorvi/snapshot.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace h = quorvi::http;

namespace {

// A loopback HTTP server: /image answers the Authorization header it got,
// /missing answers 404.
class SnapshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.Get("/image", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.get_header_value("Authorization"), "image/jpeg");
        });
        server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        // Binding to any free port before listening avoids fixed ports; the assertion below stops
        // the test when no port could be bound.
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    void TearDown() override {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace

TEST_F(SnapshotTest, SendsBasicCredentialsAndReturnsTheBody) {
    auto body = h::fetch_snapshot(url("/image"), "admin", "secret");
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "Basic YWRtaW46c2VjcmV0");
}

TEST_F(SnapshotTest, RefusesWhatIsNoImageAnswer) {
    EXPECT_FALSE(h::fetch_snapshot(url("/missing"), "u", "p"));
    EXPECT_FALSE(h::fetch_snapshot("ftp://127.0.0.1:" + std::to_string(port_) + "/image", "u", "p"));
    EXPECT_FALSE(h::fetch_snapshot("127.0.0.1/image", "u", "p"));
    // The cancel check returns true at once, so the fetch must give no body even though /image
    // would answer.
    EXPECT_FALSE(h::fetch_snapshot(url("/image"), "u", "p", [] { return true; }));
    // curl would fetch /image, the address up to the NUL.
    EXPECT_FALSE(h::fetch_snapshot(url("/image") + std::string("\0/missing", 9), "u", "p"));
    h::request r;
    r.url = url("/image") + std::string("\0", 1);
    EXPECT_THROW(h::perform(r), std::invalid_argument);
    r.url = url("/image");
    r.headers.push_back(std::string("X-Token: a\0b", 13));
    EXPECT_THROW(h::perform(r), std::invalid_argument);
}
