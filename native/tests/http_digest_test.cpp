/*
 * Checks the Digest client against worked examples with fixed client nonces and counts, the
 * challenge parser on several schemes, quoted pairs and malformed fields, the choice among
 * algorithms, the errors for unanswerable challenges, the quoting or encoding of user names, and
 * the nonce count of a session. choose takes a list of WWW-Authenticate field values and returns
 * an optional challenge or throws digest::error. authorization turns a challenge, user, password,
 * method, URI, count and client nonce into the response hash and the whole header field. Because
 * the count and client nonce are passed in, each expected field can be compared exactly.
 */
#include "quorvi/http_digest.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace quorvi::http;

namespace {

// The text lives in one static string, so the returned pointer is valid only until the next call;
// each caller hands it to choose before calling again.
const char* rfc_challenge(const char* alg) {
    static std::string text;
    text = std::string("Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=") + alg +
           ", nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
           "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
    return text.c_str();
}

}  // namespace

// RFC 7616 section 3.9.1: user "Mufasa", password "Circle of Life", GET /dir/index.html.
TEST(HttpDigest, Rfc7616Examples) {
    struct row {
        const char* alg;
        const char* response;
    };
    for (const row& r :
         {row{"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
          row{"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"}}) {
        // Only the algorithm token differs between the two rows; the expected field shows it
        // written back unquoted, as given.
        auto c = digest::choose({rfc_challenge(r.alg)});
        ASSERT_TRUE(c);
        EXPECT_TRUE(c->qop_auth);
        // The count 1 must appear as nc=00000001, eight hex digits, and the client nonce goes back
        // quoted.
        auto a = digest::authorization(*c, "Mufasa", "Circle of Life", "GET", "/dir/index.html", 1,
                                       "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ");
        EXPECT_EQ(a.response, r.response) << r.alg;
        EXPECT_EQ(a.field, std::string("Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
                                       "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
                                       "uri=\"/dir/index.html\", algorithm=") +
                               r.alg + ", response=\"" + r.response +
                               "\", opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\", qop=auth, "
                               "nc=00000001, cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\"");
    }
}

// RFC 2617 section 3.5 values; and its qop-less RFC 2069 form, checked by hand:
// MD5(MD5("Mufasa:testrealm@host.com:Circle Of Life") ":" nonce ":" MD5("GET:/dir/index.html")).
TEST(HttpDigest, Rfc2617AndTheFormWithoutQop) {
    const std::string nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
    auto c = digest::choose({"Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", nonce=\"" + nonce +
                             "\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""});
    ASSERT_TRUE(c);
    // The server offered auth and auth-int in one list without a space, and the answer must still
    // match the RFC's response value.
    auto a = digest::authorization(*c, "Mufasa", "Circle Of Life", "GET", "/dir/index.html", 1, "0a4f113b");
    EXPECT_EQ(a.response, "6629fae49393a05397450978507c4ef1");
    EXPECT_EQ(a.field.find("algorithm"), std::string::npos);  // not named when the server did not

    auto old = digest::choose({"Digest realm=\"testrealm@host.com\", nonce=\"" + nonce + "\""});
    ASSERT_TRUE(old);
    EXPECT_FALSE(old->qop_auth);
    // Without qop the count 7 and the client nonce "unused" must not reach the field: the three
    // checks below require that nc, cnonce and qop are all left out.
    auto b = digest::authorization(*old, "Mufasa", "Circle Of Life", "GET", "/dir/index.html", 7, "unused");
    EXPECT_EQ(b.response, "670fd8c2df070c60b045671b8b24ff02");
    EXPECT_EQ(b.field.find("nc="), std::string::npos);
    EXPECT_EQ(b.field.find("cnonce"), std::string::npos);
    EXPECT_EQ(b.field.find("qop"), std::string::npos);
}

TEST(HttpDigest, ParsesSeveralChallengesAndQuotedPairs) {
    // Two field values, each holding several challenges: a token followed by a space, not by '=',
    // starts a new challenge. The first field yields Newauth and Basic, the second Negotiate,
    // Digest and Bearer, five in all; the empty list element ",," is skipped.
    auto all = digest::parse_challenges({
        "Newauth realm=\"apps\", type=1, title=\"Login to \\\"apps\\\"\", Basic realm=\"simple\"",
        "Negotiate YIIB==, Digest Realm=x , nonce=\"n,1\",, Bearer",
    });
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].scheme, "Newauth");
    ASSERT_EQ(all[0].params.size(), 3u);
    EXPECT_EQ(all[0].params[2].second, "Login to \"apps\"");
    EXPECT_EQ(all[1].scheme, "Basic");
    EXPECT_EQ(all[2].scheme, "Negotiate");
    // The token68 blob after Negotiate is not stored as a parameter.
    EXPECT_TRUE(all[2].params.empty());
    EXPECT_EQ(all[3].scheme, "Digest");
    ASSERT_EQ(all[3].params.size(), 2u);
    // The name Realm comes back lowercased, and the space before the comma is dropped.
    EXPECT_EQ(all[3].params[0], (std::pair<std::string, std::string>{"realm", "x"}));
    // The comma inside the quoted nonce is part of the value, not a separator.
    EXPECT_EQ(all[3].params[1].second, "n,1");
    EXPECT_EQ(all[4].scheme, "Bearer");
    // Fields off the grammar are skipped whole: unterminated, control
    // characters, a value that is neither token nor quoted-string.
    for (const char* bad : {"Digest realm=\"open", "Digest realm=\"c\x01\", nonce=x",
                            "Digest realm=a\\b, nonce=x", "Digest realm=\"a\"b, nonce=x"})
        EXPECT_TRUE(digest::parse_challenges({bad}).empty()) << bad;
}

TEST(HttpDigest, ChoosesTheStrongestKnownAlgorithm) {
    auto pick = [](std::vector<std::string> fields) {
        auto c = digest::choose(fields);
        return c ? (c->alg == digest::algorithm::sha256 ? "SHA-256" : "MD5") : "none";
    };
    // The stronger algorithm wins, whether both challenges share one field or sit in two; an
    // unknown algorithm is passed over, and a lowercase md5 is still recognised.
    EXPECT_STREQ(pick({"Digest realm=r, nonce=n, algorithm=MD5, Digest realm=r, nonce=m, algorithm=SHA-256"}),
                 "SHA-256");
    EXPECT_STREQ(pick({"Digest realm=r, nonce=m, algorithm=SHA-256", "Digest realm=r, nonce=n"}), "SHA-256");
    EXPECT_STREQ(
        pick({"Digest realm=r, nonce=n, algorithm=SHA-512-256", "Digest realm=r, nonce=n, algorithm=md5"}),
        "MD5");
    // A list with no Digest challenge gives an empty optional, not an error, as does an empty list
    // below.
    EXPECT_STREQ(pick({"Basic realm=r"}), "none");
    // The algorithm goes back as the server wrote it.
    for (const char* alg : {"md5", "Sha-256", "SHA-256"}) {
        // The algorithm value is quoted here, yet the field must carry it unquoted and in the
        // server's case.
        auto c =
            digest::choose({std::string("Digest realm=r, nonce=n, qop=auth, algorithm=\"") + alg + "\""});
        ASSERT_TRUE(c);
        auto a = digest::authorization(*c, "u", "p", "POST", "/", 1, "c");
        EXPECT_NE(a.field.find(std::string(", algorithm=") + alg + ","), std::string::npos) << a.field;
    }
    EXPECT_STREQ(pick({}), "none");
    // TRUE sets stale even in capitals; userhash=false leaves userhash off.
    auto stale = digest::choose({"Digest realm=r, nonce=n, stale=TRUE, userhash=false"});
    ASSERT_TRUE(stale);
    EXPECT_TRUE(stale->stale);
    EXPECT_FALSE(stale->userhash);
}

TEST(HttpDigest, UnanswerableChallengesAreRefusedClearly) {
    struct row {
        std::vector<std::string> fields;
        const char* reason;
    };
    // Each row holds only Digest challenges that cannot be answered; a Basic challenge beside one
    // does not turn the refusal into an empty result. A repeated nonce parameter counts as having
    // no nonce.
    for (const row& r : {
             row{{"Digest realm=r, nonce=secretnonce, algorithm=SHA-512-256"}, "algorithm SHA-512-256"},
             row{{"Digest realm=r, nonce=secretnonce, algorithm=\"MD5-sess\"", "Basic realm=r"},
                 "algorithm MD5-sess"},
             row{{"Digest realm=r, nonce=secretnonce, qop=auth-int"}, "qop auth-int"},
             row{{"Digest realm=r"}, "without realm or nonce"},
             row{{"Digest realm=r, nonce=secretnonce, nonce=other"}, "without realm or nonce"},
         }) {
        try {
            digest::choose(r.fields);
            ADD_FAILURE() << r.reason;
        } catch (const digest::error& e) {
            // The error text must name the reason and must never repeat the nonce value.
            EXPECT_NE(std::string(e.what()).find(r.reason), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("secretnonce"), std::string::npos);
        }
    }
}

TEST(HttpDigest, UserNamesAreQuotedOrEncoded) {
    // Built by hand, so quoting is tested on realm and user name values that no parse produced.
    digest::challenge c;
    c.realm = "re\"al\\m";
    c.nonce = "n";
    c.qop_auth = true;
    auto a = digest::authorization(c, "a\"b\\c", "p\"w", "POST", "/", 1, "c");
    // Quote and backslash are escaped in both the user name and the realm; 52 characters reach
    // just past nonce=.
    EXPECT_EQ(a.field.substr(0, 52), "Digest username=\"a\\\"b\\\\c\", realm=\"re\\\"al\\\\m\", nonce=");
    // A control character cannot go in a quoted-string: RFC 8187 encoding.
    auto b = digest::authorization(c, "a\r\nX: y \xc3\xa4", "pw", "POST", "/", 1, "c");
    // The 45-character prefix ends at %C3, the first byte of the two-byte UTF-8 character; CR, LF,
    // colon and space are percent-encoded.
    EXPECT_EQ(b.field.substr(0, 45), "Digest username*=UTF-8''a%0D%0AX%3A%20y%20%C3");
    EXPECT_EQ(b.field.find('\r'), std::string::npos);
    c.userhash = true;
    // With userhash set the plain name must not appear, and the field says userhash=true.
    auto h = digest::authorization(c, "Mufasa", "pw", "POST", "/", 1, "c");
    EXPECT_EQ(h.field.find("Mufasa"), std::string::npos);
    EXPECT_NE(h.field.find("userhash=true"), std::string::npos);
}

TEST(HttpDigest, SessionCountsAndRenews) {
    digest::session s;
    // A new session has no challenge, so next gives an empty optional.
    EXPECT_FALSE(s.next("u", "p", "POST", "/"));
    s.adopt(*digest::choose({"Digest realm=r, nonce=one, qop=auth"}));
    std::set<std::string> cnonces;
    for (int i = 1; i <= 3; ++i) {
        // Counts 1 to 3 appear as nc=00000001 to nc=00000003; the set of everything from cnonce on
        // must reach three entries, so each call makes a new client nonce.
        auto a = s.next("u", "p", "POST", "/x");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->nonce, "one");
        char nc[32];
        std::snprintf(nc, sizeof nc, "nc=%08x,", i);
        EXPECT_NE(a->field.find(nc), std::string::npos) << a->field;
        auto at = a->field.find("cnonce=\"");
        cnonces.insert(a->field.substr(at));
    }
    EXPECT_EQ(cnonces.size(), 3u);
    // The same nonce again (a challenge that crossed another request): the
    // count goes on, so no count is sent twice with one nonce.
    s.adopt(*digest::choose({"Digest realm=r, nonce=one, qop=auth"}));
    auto again = s.next("u", "p", "POST", "/x");
    ASSERT_TRUE(again);
    EXPECT_NE(again->field.find("nc=00000004"), std::string::npos) << again->field;
    s.adopt(*digest::choose({"Digest realm=r, nonce=two, qop=auth, stale=true"}));
    // A different nonce restarts the count at 1.
    auto a = s.next("u", "p", "POST", "/x");
    EXPECT_EQ(a->nonce, "two");
    EXPECT_NE(a->field.find("nc=00000001"), std::string::npos);
    // After forget the session again has no challenge to answer.
    s.forget();
    EXPECT_FALSE(s.next("u", "p", "POST", "/x"));
}
