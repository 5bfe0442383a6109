/*
 * Tests the crypto helpers and soap::device against loopback_device, a local httplib server. The
 * server records every request and picks a canned SOAP answer by searching the request body for an
 * operation name. After construction and the first address lookups, the device has sent two
 * requests: a clock query with no token, then one carrying a token dated by the device's clock.
 * The remaining cases cover refused host and port strings, clamping of far-future device clocks,
 * timeouts, cancellation, one exchange at a time per device, and an unreachable device.
 */
#include "quorvi/soap_client.hpp"

#include <gtest/gtest.h>

#include "quorvi/crypto.hpp"

using namespace quorvi;

TEST(Crypto, Base64AndRandom) {
    EXPECT_EQ(crypto::base64_encode(""), "");
    EXPECT_EQ(crypto::base64_encode(":"), "Og==");
    EXPECT_EQ(crypto::base64_encode("ad:min:\xc3\xa4"), "YWQ6bWluOsOk");
    EXPECT_EQ(crypto::random_bytes(16).size(), 16u);
    // Two draws of 16 random bytes are expected to differ; equal draws could only happen by
    // chance.
    EXPECT_NE(crypto::random_bytes(16), crypto::random_bytes(16));
}

TEST(SoapClient, PasswordDigestOfTheUsernameTokenProfile) {
    std::string nonce;
    // The nonce is fixed to the bytes 0 through 15 so the digest is reproducible; the password
    // holds a two-byte UTF-8 character and a space, so their encoding takes part in the hash.
    for (int i = 0; i < 16; ++i) nonce += static_cast<char>(i);
    EXPECT_EQ(soap::password_digest(nonce, "2024-01-02T03:04:05.678Z", "p\xc3\xa4 ss"),
              "E0g0FTi55Qn33NnShqCg0voU6lI=");
}

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <thread>

namespace {

// The function-local static loads the schema from the WSDL directory once and shares it across
// every test in this file.
const std::shared_ptr<const soap::schema>& onvif() {
    static auto s = soap::schema::load(QUORVI_SOURCE_DIR "/src/onvif/wsdl");
    return s;
}

// Wraps a body in a SOAP 1.2 envelope that declares the tt, tds and trt prefixes used by the
// canned answers below.
std::string envelope(const std::string& body) {
    return "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
           "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
           "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\"><e:Body>" +
           body + "</e:Body></e:Envelope>";
}

// A loopback device with one canned answer per operation.
class loopback_device {
public:
    // `clock`: the device's time, seconds since the epoch; 0: an hour ahead of ours.
    explicit loopback_device(std::time_t clock = 0) {
        // One handler serves every path. It first records the path and body under the mutex,
        // because several client threads may send at once, then chooses the answer by operation
        // name.
        server_.Post(R"(/.*)", [this, clock](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(requests_mutex_);
                requests_.push_back(req.path + " " + req.body);
            }
            if (req.body.find("GetSystemDateAndTime") != std::string::npos) {
                // With clock 0 the device reports our time plus 3600 seconds, which is why the
                // first test expects an offset near one hour.
                std::time_t t = clock != 0 ? clock : std::time(nullptr) + 3600;
                std::tm tm{};
                // gmtime_r fills UTC fields in which tm_year counts from 1900 and tm_mon from 0,
                // hence the +1900 and +1 below.
                gmtime_r(&t, &tm);
                res.set_content(
                    envelope("<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:UTCDateTime>"
                             "<tt:Time><tt:Hour>" +
                             std::to_string(tm.tm_hour) + "</tt:Hour><tt:Minute>" +
                             std::to_string(tm.tm_min) + "</tt:Minute><tt:Second>" +
                             std::to_string(tm.tm_sec) + "</tt:Second></tt:Time><tt:Date><tt:Year>" +
                             std::to_string(tm.tm_year + 1900) + "</tt:Year><tt:Month>" +
                             std::to_string(tm.tm_mon + 1) + "</tt:Month><tt:Day>" +
                             std::to_string(tm.tm_mday) +
                             "</tt:Day></tt:Date></tt:UTCDateTime></tds:SystemDateAndTime>"
                             "</tds:GetSystemDateAndTimeResponse>"),
                    "application/soap+xml");
            } else if (req.body.find("GetServices") != std::string::npos) {
                // The advertised media XAddr names another host, scheme and port; the first test
                // expects the client to keep only its path and query and apply them to the host
                // and port it was given.
                res.set_content(envelope("<tds:GetServicesResponse><tds:Service><tds:Namespace>"
                                         "http://www.onvif.org/ver10/media/wsdl</tds:Namespace><tds:XAddr>"
                                         "https://192.0.2.1:8443/onvif/Media?x=1</tds:XAddr></tds:Service>"
                                         "</tds:GetServicesResponse>"),
                                "application/soap+xml");
            } else if (req.body.find("GetProfiles") != std::string::npos) {
                // in_flight_ counts GetProfiles answers being prepared at this moment. The loop
                // raises most_in_flight_ to the new count unless a higher value is already stored,
                // retrying whenever compare_exchange_weak fails or loses a race.
                int now = ++in_flight_;
                for (int most = most_in_flight_;
                     now > most && !most_in_flight_.compare_exchange_weak(most, now);) {
                }
                // slow_ holds each GetProfiles answer for 800 ms, longer than the 300 ms timeout
                // used below, so timeouts, cancellation and queued callers become observable.
                if (slow_) std::this_thread::sleep_for(std::chrono::milliseconds(800));
                --in_flight_;
                res.set_content(envelope("<trt:GetProfilesResponse><trt:Profiles token=\"a\"/>"
                                         "<trt:Profiles token=\"b\"/></trt:GetProfilesResponse>"),
                                "application/soap+xml");
            } else {
                // Every other operation gets status 500 with an HTML body, which the timeout test
                // uses to see an HTTP status error.
                res.status = 500;
                res.set_content("<html/>", "text/html");
            }
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // A stop() before the listener runs would leave it waiting for good.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~loopback_device() {
        server_.stop();
        thread_.join();
    }
    std::string port() const { return std::to_string(port_); }
    // Each entry is the request path, one space and the body, in the order the server received
    // them.
    std::vector<std::string> requests_;
    std::mutex requests_mutex_;
    std::atomic<bool> slow_{false};
    std::atomic<int> in_flight_{0}, most_in_flight_{0};  // GetProfiles requests being answered

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace

TEST(SoapClient, DeviceReadsClockAndMovesServiceAddresses) {
    loopback_device peer;
    soap::device dev("127.0.0.1", peer.port(), "admin", "pw", onvif());
    // The offset is in seconds; two seconds of slack cover the gap between the server reading its
    // clock and the client reading its own.
    EXPECT_NEAR(static_cast<double>(dev.clock_offset()), 3600.0, 2.0);
    // The devicemgmt service does not appear in the canned GetServices answer, yet its address
    // resolves to the /onvif/device_service path on the given host and port.
    EXPECT_EQ(dev.address("media"), "http://127.0.0.1:" + peer.port() + "/onvif/Media?x=1");
    EXPECT_EQ(dev.address("devicemgmt"), "http://127.0.0.1:" + peer.port() + "/onvif/device_service");
    try {
        // media2 is absent from the canned GetServices answer, so the lookup must fail with
        // no_service.
        dev.address("media2");
        ADD_FAILURE() << "no error";
    } catch (const soap::error& e) {
        EXPECT_EQ(e.what_kind, soap::error::kind::no_service);
    }
    // The clock request carries no token, the others do, with the device's time.
    ASSERT_EQ(peer.requests_.size(), 2u);
    EXPECT_EQ(peer.requests_[0].find("UsernameToken"), std::string::npos);
    EXPECT_NE(peer.requests_[1].find("UsernameToken"), std::string::npos);
    // The token's created time is shifted by the device's clock offset, so its year must match our
    // clock plus one hour. A length of 24 fits a UTC timestamp with milliseconds and a trailing Z.
    auto created = dev.make_token().created;
    std::time_t later = std::time(nullptr) + 3600;
    std::tm tm{};
    gmtime_r(&later, &tm);
    EXPECT_EQ(created.substr(0, 4), std::to_string(tm.tm_year + 1900));
    EXPECT_EQ(created.size(), 24u);

    soap::value profiles = dev.call("media", dev.address("media"), "GetProfiles", nullptr);
    ASSERT_EQ(profiles.items.size(), 2u);
    EXPECT_EQ(profiles.items[1].get("token")->s, "b");
    // The recorded path shows the call went to the media address's path, not to the device
    // service.
    EXPECT_EQ(peer.requests_.back().substr(0, 13), "/onvif/Media ");
}

TEST(SoapClient, HostOrPortThatIsNoAddressSendsNothing) {
    loopback_device peer;
    // Each row is a host or port that would change which host, user or path the built URL names;
    // each must throw invalid_argument.
    const struct {
        std::string host, port;
    } rows[] = {
        {"127.0.0.1@localhost", peer.port()},  // "127.0.0.1" would go as a user name
        {"admin:pw@127.0.0.1", peer.port()},
        {"127.0.0.1/x?y#", peer.port()},
        {"127.0.0.1:" + peer.port(), peer.port()},
        {"[127.0.0.1]", peer.port()},
        {"::1%lo/x", peer.port()},
        {"", peer.port()},
        {"127.0.0.1", "1@127.0.0.1"},
        {"127.0.0.1", peer.port() + "/x"},
        {"127.0.0.1", "0"},
        {"127.0.0.1", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host + " " + row.port);
        EXPECT_THROW(soap::device(row.host, row.port, "admin", "pw", onvif()), std::invalid_argument);
    }
    // No row may reach the network, so the server recorded nothing at all.
    EXPECT_TRUE(peer.requests_.empty());
}

TEST(SoapClient, DeviceClockBeyondTheTimePointIsClamped) {
    // 9999-12-31T23:59:59Z: an offset that nanoseconds since the epoch cannot hold.
    loopback_device peer(253402300799);
    soap::device dev("127.0.0.1", peer.port(), "admin", "pw", onvif());
    // The offset is far past what the time point can add to now, which forces the clamping checked
    // on the next line.
    EXPECT_GT(dev.clock_offset(), 200LL * 365 * 86400);
    // The last second that the system clock's time point holds (2262-04-11T23:47:16Z).
    EXPECT_EQ(dev.make_token().created.substr(0, 16), "2262-04-11T23:47");
    // Calls still succeed with the clamped creation time in their token.
    soap::value profiles = dev.call("media", dev.address("media"), "GetProfiles", nullptr);
    EXPECT_EQ(profiles.items.size(), 2u);

    using clock = std::chrono::system_clock;
    const auto now = clock::now();
    const struct {
        long long offset;
        clock::time_point expected;
    } rows[] = {{0, now}, {3600, now + std::chrono::hours(1)}, {-3600, now - std::chrono::hours(1)}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.offset);
        EXPECT_EQ(soap::device_time(now, row.offset), row.expected);
    }
    // Past either end: within the last whole seconds that the time point holds.
    const auto near = std::chrono::seconds(3);
    // LLONG_MAX and LLONG_MIN seconds overflow any nanosecond duration, so device_time must
    // saturate near max() and min() instead of wrapping.
    EXPECT_GT(soap::device_time(now, LLONG_MAX), clock::time_point::max() - near);
    EXPECT_LT(soap::device_time(now, LLONG_MIN), clock::time_point::min() + near);
}

TEST(SoapClient, ExchangesAreBoundedAndCancellable) {
    loopback_device peer;
    soap::device_options quick;
    // 300 ms is shorter than the 800 ms the slow server holds GetProfiles, so this call must end
    // with a timeout.
    quick.timeout = std::chrono::milliseconds(300);
    soap::device dev("127.0.0.1", peer.port(), "admin", "pw", onvif(), {}, quick);
    peer.slow_ = true;
    auto started = std::chrono::steady_clock::now();
    try {
        dev.call("media", dev.address("media"), "GetProfiles", nullptr);
        ADD_FAILURE() << "no error";
    } catch (const soap::error& e) {
        EXPECT_EQ(e.what_kind, soap::error::kind::timeout);
    }
    // patient uses the default options; its cancel check returns true at once, so the call must
    // end as cancelled rather than wait out the slow answer.
    soap::device patient("127.0.0.1", peer.port(), "admin", "pw", onvif());
    try {
        patient.call("media", patient.address("media"), "GetProfiles", nullptr, [] { return true; });
        ADD_FAILURE() << "no error";
    } catch (const soap::error& e) {
        EXPECT_EQ(e.what_kind, soap::error::kind::cancelled);
    }
    // Both failures together must take under two seconds, so neither call may have waited for the
    // slow answer and then some.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    try {
        // GetHostname falls into the server's 500 branch; the message names only the operation and
        // the status.
        dev.call("devicemgmt", dev.address("devicemgmt"), "GetHostname", nullptr);
        ADD_FAILURE() << "no error";
    } catch (const soap::error& e) {
        EXPECT_EQ(e.what_kind, soap::error::kind::http);
        EXPECT_STREQ(e.what(), "GetHostname: HTTP status 500");
    }
}

TEST(SoapClient, ThreadsTakeTurnsAndAWaitingCallCanBeCancelled) {
    loopback_device peer;
    soap::device dev("127.0.0.1", peer.port(), "admin", "pw", onvif());
    peer.slow_ = true;
    // Every caller uses the same device object, so any turn-taking seen by the server comes from
    // that device.
    auto profiles = [&](const http::cancel_check& cancelled) {
        return dev.call("media", dev.address("media"), "GetProfiles", nullptr, cancelled);
    };
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) callers.emplace_back([&] { EXPECT_EQ(profiles({}).items.size(), 2u); });
    for (auto& t : callers) t.join();
    // With three callers against a slow server, at most one GetProfiles was ever being answered,
    // so the device runs its exchanges one at a time.
    EXPECT_EQ(peer.most_in_flight_, 1);

    // A call that waits for its turn ends when cancelled, before the exchange ahead of it.
    std::atomic<bool> ahead_done{false}, stop{false};
    std::thread ahead([&] {
        profiles({});
        ahead_done = true;
    });
    while (peer.in_flight_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::thread waiter([&] {
        try {
            profiles([&] { return stop.load(); });
            ADD_FAILURE() << "no error";
        } catch (const soap::error& e) {
            EXPECT_EQ(e.what_kind, soap::error::kind::cancelled);
            EXPECT_FALSE(ahead_done);
        }
    });
    // 100 ms lets the waiter block for its turn. Setting stop must then end it while ahead's 800
    // ms answer is still pending, which the ahead_done check confirms.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
    waiter.join();
    ahead.join();
    EXPECT_EQ(peer.most_in_flight_, 1);
}

TEST(SoapClient, UnreachableDeviceFailsConstruction) {
    // Port 1 on loopback: nothing listens there.
    try {
        // Construction itself talks to the device, so an unreachable port throws from the
        // constructor; the check on what() keeps the password out of the error text.
        soap::device dev("127.0.0.1", "1", "admin", "pw", onvif());
        ADD_FAILURE() << "no error";
    } catch (const soap::error& e) {
        EXPECT_EQ(e.what_kind, soap::error::kind::transport);
        EXPECT_EQ(std::string(e.what()).find("pw"), std::string::npos);
    }
}
