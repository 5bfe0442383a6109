#include "quorvi/url.hpp"

#include <gtest/gtest.h>

using namespace quorvi;

// Debug lines never show a password, whatever the address looks like: where
// a reading could put one before an "@", everything up to the last "@" goes.
TEST(Url, MaskUserinfo) {
    const struct {
        const char* address;
        const char* shown;
    } rows[] = {
        {"rtsp://admin:secret@10.0.0.5:554/stream", "rtsp://***@10.0.0.5:554/stream"},
        {"rtsp://admin@10.0.0.5/stream", "rtsp://***@10.0.0.5/stream"},
        {"rtsp://:pw@10.0.0.5/s", "rtsp://***@10.0.0.5/s"},
        {"rtsp://@10.0.0.5/s", "rtsp://***@10.0.0.5/s"},
        {"rtsp://admin:secret@", "rtsp://***@"},
        // A password as typed, with the characters that end an authority.
        {"rtsp://admin:se/cret@cam/Streaming/101", "rtsp://***@cam/Streaming/101"},
        {"rtsp://admin:pa?ss@10.0.0.5/s", "rtsp://***@10.0.0.5/s"},
        {"rtsp://admin:pa#ss@10.0.0.5/s", "rtsp://***@10.0.0.5/s"},
        {"rtsp://ad@min:p@ss@10.0.0.5/s", "rtsp://***@10.0.0.5/s"},
        {"rtsp://admin:a/b?c@cam/s", "rtsp://***@cam/s"},
        {"rtsp://admin:se cret@cam/s", "rtsp://***@cam/s"},
        {"rtsp://admin:x://y@cam/s", "rtsp://***@cam/s"},
        // Digits before a "/" read as host:port, the rest as path and query.
        {"rtsp://admin:1234/5?6@cam/101", "rtsp://***@cam/101"},
        {"rtsp://admin:1234/5#6@cam/101", "rtsp://***@cam/101"},
        {"rtsp://admin:12/ab#cd@127.0.0.1", "rtsp://***@127.0.0.1"},
        {"rtsp://10.0.0.5:554/101?owner=ops@site", "rtsp://***@site"},
        {"rtsp://[fe80::1]:554/101?owner=ops@site", "rtsp://***@site"},
        {"rtsp://cam/101#ops@site", "rtsp://***@site"},
        {"rtsp://admin:pw@cam:554/101?owner=ops@site", "rtsp://***@site"},
        {"rtsp://adm%40in:p%3Ass@[fe80::1]:554/s", "rtsp://***@[fe80::1]:554/s"},
        {"rtsp://us\xc3\xa9r:p\xc3\xa4ss@host/\xc3\xbc", "rtsp://***@host/\xc3\xbc"},
        // No "@": no user information by any reading.
        {"rtsp://10.0.0.5:554/stream", "rtsp://10.0.0.5:554/stream"},
        {"rtsp://10.0.0.5/a:b/c", "rtsp://10.0.0.5/a:b/c"},
        {"rtsp://10.0.0.5", "rtsp://10.0.0.5"},
        {"rtsp://adm%40in:pw%40cam/s", "rtsp://adm%40in:pw%40cam/s"},
        {"", ""},
        {"not an address", "not an address"},
        // No scheme, or an odd one.
        {"admin:secret@10.0.0.5:554/s", "***@10.0.0.5:554/s"},
        {"admin:1234/5?6@cam/101", "***@cam/101"},
        {"10.0.0.5:554/101?owner=ops@site", "***@site"},
        {"//admin:secret@10.0.0.5/s", "//***@10.0.0.5/s"},
        {"rtsp:/admin:secret@10.0.0.5/s", "***@10.0.0.5/s"},
        {"admin:pa://ss@cam/s", "***@cam/s"},
        {"RTSP+x.1://admin:secret@h/s", "RTSP+x.1://***@h/s"},
        {"1x://admin:secret@h/s", "***@h/s"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        EXPECT_EQ(url::mask_userinfo(row.address), row.shown);
    }
}

// The authority that an address moved to another host loses: what the mask
// hides, and the host and port up to the first "/" or "?".
TEST(Url, FindAuthority) {
    const struct {
        const char* address;
        const char* kept_before;
        const char* host_port;
        const char* kept_after;
    } rows[] = {
        {"rtsp://cam:554/live?x=1", "rtsp://", "cam:554", "/live?x=1"},
        {"rtsp://cam:554?channel=1", "rtsp://", "cam:554", "?channel=1"},
        {"rtsp://admin:pa/ss@cam:554/live", "rtsp://", "cam:554", "/live"},
        {"rtsp://cam/a?next=rtsp://b/c", "rtsp://", "cam", "/a?next=rtsp://b/c"},
        {"rtsp://cam/a?next=rtsp://u:pw@b/c", "rtsp://", "b", "/c"},
        {"//admin@cam/x", "//", "cam", "/x"},
        {"admin:secret@cam", "", "cam", ""},
        {"cam/a?next=rtsp://b/c", "", "cam", "/a?next=rtsp://b/c"},
        {"", "", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        std::string_view a = row.address;
        url::authority_span span = url::find_authority(a);
        EXPECT_EQ(a.substr(0, span.begin), row.kept_before);
        EXPECT_EQ(a.substr(span.host, span.end - span.host), row.host_port);
        EXPECT_EQ(a.substr(span.end), row.kept_after);
        EXPECT_EQ(span.has_userinfo(), a.find('@') != std::string_view::npos);
    }
}

TEST(Url, ValidHostAndPort) {
    const struct {
        std::string host;
        bool valid;
    } hosts[] = {
        {"127.0.0.1", true},
        {"localhost", true},
        {"cam-01.lan", true},
        {"cam_01.lan.", true},
        {"::1", true},
        {"[::1]", true},
        {"fe80::1", true},
        {"2001:db8::10:1", true},
        {std::string(63, 'a') + ".lan", true},
        {"", false},
        {".", false},
        {"a..b", false},
        {".lan", false},
        {std::string(64, 'a') + ".lan", false},
        {std::string(254, 'a'), false},
        {"127.0.0.1@localhost", false},
        {"admin:pw@cam", false},
        {"127.0.0.1/x?y#", false},
        {"cam?x", false},
        {"cam#x", false},
        {"cam x", false},
        {"cam\n", false},
        {"cam\t", false},
        {std::string("cam\0x", 5), false},
        {std::string("::1\0x", 5), false},
        {std::string("[::1\0]", 6), false},
        {std::string("fe80::1%eth0\0", 13), false},
        {"cam:80", false},
        {"[::1", false},
        {"::1]", false},
        {"[127.0.0.1]", false},
        {"fe80::1%eth0", true},
        {"[fe80::1%eth0]", true},
        {"::1%lo", true},
        {"fe80::1%", false},
        {"fe80::1%eth 0", false},
        {"fe80::1%eth0/x", false},
        {"fe80::1%a@cam", false},
        {"[fe80::1%eth0]:80", false},
        {"127.0.0.1%eth0", false},
        {"cam%eth0", false},
        {"caf\xc3\xa9", false},
    };
    for (const auto& row : hosts) {
        SCOPED_TRACE(row.host);
        EXPECT_EQ(url::valid_host(row.host), row.valid);
    }
    for (const char* port : {"1", "80", "554", "65535"}) EXPECT_TRUE(url::valid_port(port)) << port;
    for (const char* port : {"", "0", "65536", "99999", "123456", "-1", "+80", "80 ", "8o", "1@cam", "80/x"})
        EXPECT_FALSE(url::valid_port(port)) << port;
}
