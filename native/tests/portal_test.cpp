/*
 * Tests the captive portal's form decoding, its checks on which clients may connect or post a
 * form, its listener's socket and thread handling, and its template rendering. Listener tests run
 * a real server through Served, which binds a free loopback port and runs serve() on a thread of
 * its own, handing back its result through a promise. Clients use connect_to, send_all and
 * read_answer, and a 10 s receive timeout keeps a stuck server from hanging a test. Tests that
 * change process limits run in a forked child and report through its exit code.
 */
#include "quorvi/portal.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "quorvi/fd.hpp"

namespace p = quorvi::portal;

namespace {

TEST(Form, DecodesUrlencodedFields) {
    auto f =
        p::parse_urlencoded("ssid=My+Home%21&custom_ssid=&password=p%26ss%3Dw0rd&ssid=second&flag&bad=%zz%4");
    // A repeated key keeps its first value. A key without '=' reads as empty, as does an absent
    // one, and malformed escapes stay verbatim.
    EXPECT_EQ(p::field(f, "ssid"), "My Home!");
    EXPECT_EQ(p::field(f, "custom_ssid"), "");
    EXPECT_EQ(p::field(f, "password"), "p&ss=w0rd");
    EXPECT_EQ(p::field(f, "flag"), "");
    EXPECT_EQ(p::field(f, "bad"), "%zz%4");
    EXPECT_EQ(p::field(f, "absent"), "");
    EXPECT_TRUE(p::parse_urlencoded("").empty());
}

// On unparsable text, inet_pton leaves the zero address set by the initializer.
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
    // With hotspot_only set, a client passes only through the loopback interface or from a
    // 192.168.1.x address on the hotspot's interface. Without it, every origin passes.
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
    // With no Origin, only a cross-site fetch_site (in any case) fails. An Origin must match the
    // Host ignoring case, with 80 for http and 443 for https counting as the default port on
    // either side. Other ports, a trailing dot, null or empty origins, user info, paths, other
    // schemes and a missing Host fail.
    const row rows[] = {
        {std::nullopt, opt("192.168.1.1"), std::nullopt, true},  // no browser form: curl, scripts
        {opt("http://192.168.1.1"), opt("192.168.1.1"), opt("same-origin"), true},
        {opt("http://captive.example"), opt("Captive.Example"), std::nullopt,
         true},  // any name it was asked by
        {opt("http://192.168.1.1:443"), opt("192.168.1.1:443"), std::nullopt, true},
        {opt("http://192.168.1.1:80"), opt("192.168.1.1"), std::nullopt, true},
        {opt("http://[fe80::1]"), opt("[fe80::1]"), std::nullopt, true},
        {opt("http://192.168.1.1"), opt("192.168.1.1:80"), std::nullopt,
         true},  // the default port either side
        {opt("http://[fe80::1]"), opt("[fe80::1]:80"), std::nullopt, true},
        {opt("HTTPS://192.168.1.1"), opt("192.168.1.1:443"), std::nullopt, true},
        {opt("http://192.168.1.1"), opt("192.168.1.1:443"), std::nullopt, false},  // another port
        {opt("http://[fe80::1]"), opt("[fe80::1]:8080"), std::nullopt, false},
        {opt("http://captive.example"), opt("captive.example."), std::nullopt, false},  // another origin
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
            // The current size in pages times the page size plus 1 MiB leaves no room for a 256
            // MiB stack. serve() must therefore fail, and exit 11 means it returned 0.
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

using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

// A listener on a free loopback port with a one-line network page, served
// on a thread of its own until stop().
class Served {
public:
    Served(p::callbacks on, p::limits bounds) {
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ / "wifi_config.html") << "networks";
        auto app = std::make_shared<p::application>();
        app->template_folder = dir_.string();
        app->on = std::move(on);
        listener_ = std::make_unique<p::listener>(app, bounds);
        // A port that was free can be taken before bind, so this retries up to 20 times. port()
        // stays 0 if every try fails, and the tests assert on that.
        for (int tries = 0; tries < 20 && port_ == 0; ++tries) {
            int candidate = free_port();
            if (candidate != 0 && listener_->bind("127.0.0.1", candidate) == 0) port_ = candidate;
        }
        if (port_ == 0) return;
        thread_ = std::thread([this] {
            int err = listener_->serve();
            served_.set_value(err);
        });
    }
    ~Served() {
        // stop() comes before join, since serve() returns only after a stop.
        listener_->stop();
        if (thread_.joinable()) thread_.join();
        std::filesystem::remove_all(dir_);
    }
    int port() const { return port_; }
    void stop() { listener_->stop(); }
    // serve()'s result once it has returned within `wait`.
    std::optional<int> returned(milliseconds wait) {
        // get() leaves the future without a value, so call this at most once after it has returned
        // a result.
        if (served_future_.wait_for(wait) != std::future_status::ready) return std::nullopt;
        return served_future_.get();
    }

private:
    static int free_port() {
        // The socket is bound to port 0 and closed by the guard on return, so the chosen port is
        // only likely to be free. Returns 0 if bind or getsockname fails.
        quorvi::fd_guard s(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            return 0;
        return ntohs(sa.sin_port);
    }

    // The pid and the object's address keep two Served objects, or two test processes, out of one
    // folder.
    std::filesystem::path dir_ =
        std::filesystem::temp_directory_path() / ("portal_listener_" + std::to_string(::getpid()) + "_" +
                                                  std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::unique_ptr<p::listener> listener_;
    int port_ = 0;
    // Declared before served_future_ so the promise exists when that member's initializer takes
    // its future.
    std::promise<int> served_;
    std::future<int> served_future_ = served_.get_future();
    std::thread thread_;
};

quorvi::fd_guard connect_to(int port) {
    quorvi::fd_guard s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // On a failed connect the guard is emptied, which callers test for.
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) s.reset();
    return s;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error result instead of SIGPIPE. Any result of
        // 0 or less ends the loop with false.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The status of one answer with its Content-Length body; 0 when the
// connection ends first, -1 when nothing more comes within 10 s.
int read_answer(int fd) {
    std::string got;
    char buf[4096];
    size_t head_end = std::string::npos;
    size_t total = 0;
    for (;;) {
        if (head_end == std::string::npos) {
            head_end = got.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                size_t length = 0;
                size_t at = got.find("Content-Length: ");
                if (at != std::string::npos && at < head_end) length = std::stoul(got.substr(at + 16));
                // Counts only an exactly spelled Content-Length inside the head, else 0. With the
                // blank line at offset 100 and a length of 8, total is 100 + 4 + 8 = 112.
                total = head_end + 4 + length;
            }
        }
        if (head_end != std::string::npos && got.size() >= total) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
        if (n <= 0) return 0;
        got.append(buf, static_cast<size_t>(n));
    }
    // The status is the three characters after "HTTP/1.1 ". Any other start of the reply gives -1.
    if (got.compare(0, 9, "HTTP/1.1 ") != 0) return -1;
    return std::stoi(got.substr(9, 3));
}

const char* const page_request = "GET / HTTP/1.1\r\nHost: portal\r\n\r\n";

// Page requests that keep the serving thread busy without a pause must not
// hold off the sweep of overdue connections, nor a stop.
TEST(Listener, KeepsTimeAndStopsWhileFloodedWithPageRequests) {
    p::callbacks on;
    // Each page takes at least 2 ms in the callback, so six clients keep the serving thread busy
    // with no pause.
    on.networks = [] {
        std::this_thread::sleep_for(milliseconds(2));
        return std::vector<p::network_view>{};
    };
    p::limits bounds;
    // The 300 ms head limit is what the slow client below must run into.
    bounds.head_time = milliseconds(300);
    Served s(on, bounds);
    ASSERT_NE(s.port(), 0);

    std::atomic<bool> flooding{true};
    std::atomic<long> answered{0};
    const auto flood_end = steady::now() + std::chrono::seconds(12);
    std::vector<std::thread> flood;
    for (int i = 0; i < 6; ++i) {
        // Each flooder reuses its connection while pages come back 200 and reconnects after any
        // failure. It stops when told or after 12 s.
        flood.emplace_back([&] {
            quorvi::fd_guard c;
            while (flooding && steady::now() < flood_end) {
                if (!c) c = connect_to(s.port());
                if (c && send_all(c.get(), page_request) && read_answer(c.get()) == 200) {
                    ++answered;
                } else {
                    c.reset();
                    std::this_thread::sleep_for(milliseconds(5));
                }
            }
        });
    }
    while (answered < 100 && steady::now() < flood_end) std::this_thread::sleep_for(milliseconds(10));

    // A head that trickles in is ended once its time is up.
    auto slow = connect_to(s.port());
    ASSERT_TRUE(slow);
    ASSERT_TRUE(send_all(slow.get(), "GET / HTTP/1.1\r\nHost: portal\r\nX-Slow: "));
    bool cut = false;
    // Sends one byte roughly every 100 ms. The connection counts as cut when a readable poll reads
    // end-of-stream or an error, or when a send fails.
    for (auto until = steady::now() + std::chrono::seconds(5); !cut && steady::now() < until;) {
        pollfd pfd{slow.get(), POLLIN, 0};
        if (::poll(&pfd, 1, 100) > 0) {
            char b;
            cut = ::recv(slow.get(), &b, 1, MSG_DONTWAIT) <= 0;
        }
        if (!cut) cut = !send_all(slow.get(), "a");
    }
    EXPECT_TRUE(cut) << "a head still arriving after 5 s; " << answered << " pages answered";

    s.stop();
    EXPECT_EQ(s.returned(std::chrono::seconds(3)), std::optional<int>(0)) << "serve() went on after stop()";
    flooding = false;
    for (auto& t : flood) t.join();
}

// A stop while requests wait for the serving thread (one inside its
// callback, others queued, one whose client has gone) ends the server and
// every one of them.
TEST(Listener, StopAnswersTheRequestsWaitingForTheServingThread) {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    int calls = 0;
    p::callbacks on;
    // Blocks every call until released and counts the calls. The first request therefore holds the
    // serving thread while the rest must wait.
    on.networks = [&] {
        std::unique_lock lock(m);
        ++calls;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
        return std::vector<p::network_view>{};
    };
    Served s(on, {});
    ASSERT_NE(s.port(), 0);

    auto first = connect_to(s.port());
    ASSERT_TRUE(first && send_all(first.get(), page_request));
    {
        std::unique_lock lock(m);
        // Waits until the first request is inside the callback before queuing three more and one
        // whose client will leave.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls == 1; }));
    }
    std::vector<quorvi::fd_guard> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(connect_to(s.port()));
        ASSERT_TRUE(waiting.back() && send_all(waiting.back().get(), page_request));
    }
    auto gone = connect_to(s.port());
    ASSERT_TRUE(gone && send_all(gone.get(), page_request));
    std::this_thread::sleep_for(milliseconds(300));  // queued behind the first
    gone.reset();

    // stop() comes while the callback still blocks. Releasing it afterwards lets the server finish
    // what it holds.
    s.stop();
    {
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    }
    EXPECT_EQ(s.returned(std::chrono::seconds(10)), std::optional<int>(0));
    // Answered, or ended with the server; none left hanging.
    for (int fd : {first.get(), waiting[0].get(), waiting[1].get(), waiting[2].get()}) {
        int status = read_answer(fd);
        // 0 means the connection ended. A -1, meaning nothing for 10 s, fails the test.
        EXPECT_TRUE(status == 200 || status == 503 || status == 0) << status;
    }
}

class Templates : public ::testing::Test {
protected:
    p::template_cache cache;
    // The folder carries only the pid, so it is shared by this fixture's tests in turn and is
    // created and removed around each one.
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
    // Specials in the name become entities. The empty name is dropped, and of the two named Home
    // only the first, with no signal and no lock, is listed.
    EXPECT_EQ(p::render_network_page(cache, path, nets, false),
              "[&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt;&amp;&quot;|72|lock][Home||]");
    // With no networks, the inverted has_networks section prints "none", and the last argument
    // turns on name_missing. A list whose only name is empty also counts as none.
    EXPECT_EQ(p::render_network_page(cache, path, {}, true), "none!");
    EXPECT_EQ(p::render_network_page(cache, path, {{"", std::nullopt, false}}, false), "none");
}

TEST_F(Templates, ChangedFilesAreReadAgain) {
    auto path = write("page.html", "one");
    EXPECT_EQ(p::render_plain_page(cache, path), "one");
    // The rewritten file is read again although a render cached it. Once the file is gone, the
    // render throws instead of using the cached text.
    write("page.html", "second");
    EXPECT_EQ(p::render_plain_page(cache, path), "second");
    std::filesystem::remove(path);
    EXPECT_THROW(p::render_plain_page(cache, path), p::template_error);
}

TEST_F(Templates, MissingOrBrokenTemplatesThrow) {
    EXPECT_THROW(p::render_plain_page(cache, (dir / "absent.html").string()), p::template_error);
    // An unclosed section is a template error, just like a missing file.
    auto broken = write("broken.html", "{{#networks}}unclosed");
    EXPECT_THROW(p::render_network_page(cache, broken, {}, false), p::template_error);
}

TEST(ShippedTemplates, RenderWithTheirVariables) {
    const std::string folder = std::string(QUORVI_SOURCE_DIR) + "/src/quorvi_vidara/resources/templates";
    p::template_cache cache;
    // Renders the shipped page from the source tree and checks that a name is escaped inside an
    // attribute value and that the form fields are present.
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
