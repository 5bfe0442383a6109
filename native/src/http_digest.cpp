/*
 * Parses WWW-Authenticate fields into offered schemes with lowercased parameters. It then chooses
 * one usable Digest challenge, preferring SHA-256 over MD5, and builds the Authorization field
 * that answers it. session keeps the current challenge and its nonce count under a mutex. adopt
 * installs a challenge, next spends one count per request, and forget clears both.
 */
#include "quorvi/http_digest.hpp"

#include <cstdio>
#include <limits>

#include "quorvi/crypto.hpp"
#include "quorvi/machine.hpp"
#include "quorvi/url.hpp"

namespace quorvi::http::digest {

namespace {

// The token characters of HTTP field syntax (RFC 9110 tchar).
bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

// token68 body characters; the trailing '=' padding is consumed separately by parse_field.
bool is_token68_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}

bool is_ctl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Lowercases ASCII letters only; other bytes pass through unchanged.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A cursor over one field value (RFC 9110 section 11.6.1 grammar).
class reader {
public:
    explicit reader(std::string_view s) : s_(s) {}
    bool done() const { return i_ >= s_.size(); }
    char peek() const { return done() ? '\0' : s_[i_]; }
    std::size_t pos() const { return i_; }
    void seek(std::size_t p) { i_ = p; }
    void skip_ows() {
        while (!done() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
    }
    std::string_view token() {
        std::size_t start = i_;
        while (!done() && is_tchar(s_[i_])) ++i_;
        return s_.substr(start, i_ - start);
    }
    // Returns the unescaped contents, so "a\"b" in quotes yields a"b. On an unterminated string,
    // or a control character other than tab, the cursor goes back to the opening quote and nothing
    // is returned.
    std::optional<std::string> quoted() {
        if (peek() != '"') return std::nullopt;
        std::size_t start = i_++;
        std::string out;
        while (!done()) {
            auto c = static_cast<unsigned char>(s_[i_++]);
            if (c == '"') return out;
            if (c == '\\') {
                if (done()) break;
                c = static_cast<unsigned char>(s_[i_++]);
            }
            // Checked after unescaping too, so an escaped control character is refused as well.
            if (is_ctl(c) && c != '\t') break;
            out += static_cast<char>(c);
        }
        i_ = start;
        return std::nullopt;
    }
    // After an item: the end or a comma must follow.
    bool at_item_end() {
        skip_ows();
        return done() || peek() == ',';
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

// "name = value" at the cursor; the cursor stays put when there is none.
std::optional<std::pair<std::string, std::string>> auth_param(reader& r) {
    // The rewind on failure lets the caller read the same text as a new scheme. In "Digest
    // realm=a, Basic realm=b", the text after the comma reads the token "basic" and then finds 'r'
    // rather than '='. It rewinds, and parse_field takes Basic as a scheme.
    std::size_t start = r.pos();
    std::string name = lower(r.token());
    if (!name.empty()) {
        r.skip_ows();
        if (r.peek() == '=') {
            r.seek(r.pos() + 1);
            r.skip_ows();
            std::optional<std::string> value = r.quoted();
            if (!value) {
                std::string_view t = r.token();
                if (!t.empty()) value = std::string(t);
            }
            if (value && r.at_item_end()) return std::pair{name, *value};
        }
    }
    r.seek(start);
    return std::nullopt;
}

// Items are collected in a local vector and appended to out only when the whole field parses. One
// malformed part drops every challenge in that field.
bool parse_field(std::string_view field, std::vector<offered>& out) {
    reader r(field);
    std::vector<offered> found;
    while (true) {
        r.skip_ows();
        while (r.peek() == ',') {
            r.seek(r.pos() + 1);
            r.skip_ows();
        }
        if (r.done()) break;
        // After the first scheme, a comma-separated name=value belongs to the latest scheme. Only
        // text that is not a parameter starts a new one.
        if (!found.empty()) {
            if (auto p = auth_param(r)) {
                found.back().params.push_back(std::move(*p));
                continue;
            }
        }
        std::string_view scheme = r.token();
        if (scheme.empty()) return false;
        found.push_back(offered{std::string(scheme), {}});
        // A scheme must be followed by a space, a comma or the end; any other character makes the
        // field malformed.
        if (r.peek() != ' ') {
            if (!r.at_item_end()) return false;
            continue;
        }
        r.skip_ows();
        if (r.done() || r.peek() == ',') continue;
        if (auto p = auth_param(r)) {
            found.back().params.push_back(std::move(*p));
            continue;
        }
        // token68 (as Basic and Negotiate send): carries nothing for Digest.
        std::size_t start = r.pos();
        while (!r.done() && is_token68_char(r.peek())) r.seek(r.pos() + 1);
        if (r.pos() == start) return false;
        while (r.peek() == '=') r.seek(r.pos() + 1);
        if (!r.at_item_end()) return false;
    }
    for (auto& o : found) out.push_back(std::move(o));
    return true;
}

// Keys are already lowercased, so the lowercase name matches any spelling the device sent. A
// second occurrence sets duplicate, and the last value is returned.
const std::string* param(const offered& o, const char* name, bool& duplicate) {
    const std::string* found = nullptr;
    for (const auto& [k, v] : o.params) {
        if (k != name) continue;
        if (found) duplicate = true;
        found = &v;
    }
    return found;
}

// Device-chosen text for an error message: token characters only, bounded.
std::string printable(std::string_view s) {
    std::string out;
    for (char c : s.substr(0, 32)) out += is_tchar(c) ? c : '?';
    return out.empty() ? "\"\"" : out;
}

std::string hash(algorithm a, std::string_view data) {
    return a == algorithm::sha256 ? machine::sha256_hex(data) : machine::md5_hex(data);
}

// quoted-string: '"' and '\' go as quoted-pairs.
std::string quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// RFC 8187 ext-value for a user name a quoted-string cannot carry.
std::string ext_value(std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "UTF-8''";
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        bool attr_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         std::string_view("!#$&+-.^_`|~").find(ch) != std::string_view::npos;
        if (attr_char) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::vector<offered> parse_challenges(const std::vector<std::string>& fields) {
    std::vector<offered> out;
    for (const auto& f : fields) parse_field(f, out);
    return out;
}

// Only Digest offers are weighed, with the scheme name matched case-insensitively. The first valid
// offer is kept, and a later one replaces it only when it upgrades MD5 to SHA-256. Nothing is
// returned when no Digest offer exists at all. When Digest was offered but none was usable, it
// throws with the first refusal reason.
std::optional<challenge> choose(const std::vector<std::string>& fields) {
    bool any_digest = false;
    std::optional<challenge> best;
    std::string refusal;
    for (const auto& o : parse_challenges(fields)) {
        if (!url::iequals(o.scheme, "Digest")) continue;
        any_digest = true;
        bool duplicate = false;
        const std::string* realm = param(o, "realm", duplicate);
        const std::string* nonce = param(o, "nonce", duplicate);
        const std::string* alg = param(o, "algorithm", duplicate);
        const std::string* qop = param(o, "qop", duplicate);
        const std::string* opaque = param(o, "opaque", duplicate);
        const std::string* stale = param(o, "stale", duplicate);
        const std::string* userhash = param(o, "userhash", duplicate);
        std::string why;
        challenge c;
        // A repeat of any of the seven looked-up parameters invalidates the offer, along with a
        // missing realm or an empty nonce.
        if (duplicate || !realm || !nonce || nonce->empty()) {
            why = "an HTTP Digest challenge without realm or nonce";
        } else if (alg && !url::iequals(*alg, "MD5") && !url::iequals(*alg, "SHA-256")) {
            why = "HTTP Digest with algorithm " + printable(*alg) + ", which this client does not support";
        } else {
            // A missing algorithm means MD5. The device's own spelling is kept so the answer
            // echoes it back exactly.
            c.alg = alg && url::iequals(*alg, "SHA-256") ? algorithm::sha256 : algorithm::md5;
            if (alg) c.algorithm_token = *alg;
            // qop is a comma list with blanks trimmed: "auth-int, auth" enables qop=auth, while
            // "auth-int" alone refuses the offer.
            if (qop) {
                std::string_view rest = *qop;
                while (!rest.empty()) {
                    auto comma = rest.find(',');
                    std::string_view item = rest.substr(0, comma);
                    while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
                        item.remove_prefix(1);
                    while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
                        item.remove_suffix(1);
                    if (url::iequals(item, "auth")) c.qop_auth = true;
                    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
                }
                if (!c.qop_auth)
                    why = "HTTP Digest with qop " + printable(*qop) + ", which this client does not support";
            }
        }
        if (!why.empty()) {
            if (refusal.empty()) refusal = why;
            continue;
        }
        c.realm = *realm;
        c.nonce = *nonce;
        if (opaque) c.opaque = *opaque;
        c.stale = stale && url::iequals(*stale, "true");
        c.userhash = userhash && url::iequals(*userhash, "true");
        if (!best || (c.alg == algorithm::sha256 && best->alg == algorithm::md5)) best = std::move(c);
    }
    if (!any_digest || best) return best;
    throw error("the device asks for " + refusal);
}

// HA1 hashes user:realm:password and HA2 hashes method:uri. With qop the response hashes
// HA1:nonce:nc:cnonce:auth:HA2; without it, HA1:nonce:HA2.
answer authorization(const challenge& c, std::string_view user, std::string_view password,
                     std::string_view method, std::string_view uri, std::uint32_t nc,
                     std::string_view cnonce) {
    auto join = [](std::initializer_list<std::string_view> parts) {
        std::string out;
        bool first = true;
        for (auto p : parts) {
            if (!first) out += ':';
            out += p;
            first = false;
        }
        return out;
    };
    std::string ha1 = hash(c.alg, join({user, c.realm, password}));
    std::string ha2 = hash(c.alg, join({method, uri}));
    char nc_text[9];
    // Eight lowercase hex digits plus the terminating NUL fill the buffer: a count of 1 becomes
    // 00000001.
    std::snprintf(nc_text, sizeof nc_text, "%08x", nc);
    std::string response = c.qop_auth ? hash(c.alg, join({ha1, c.nonce, nc_text, cnonce, "auth", ha2}))
                                      : hash(c.alg, join({ha1, c.nonce, ha2}));

    std::string field = "Digest ";
    bool plain_user = true;
    // A user name with a control character goes as username* in ext-value form. userhash takes
    // precedence, sending only the hash of user:realm.
    for (char ch : user) plain_user = plain_user && !is_ctl(static_cast<unsigned char>(ch));
    if (c.userhash)
        field += "username=" + quote(hash(c.alg, join({user, c.realm})));
    else if (plain_user)
        field += "username=" + quote(user);
    else
        field += "username*=" + ext_value(user);
    field += ", realm=" + quote(c.realm) + ", nonce=" + quote(c.nonce) + ", uri=" + quote(uri);
    // algorithm is echoed unquoted, and only when the challenge named one.
    if (!c.algorithm_token.empty()) field += ", algorithm=" + c.algorithm_token;
    field += ", response=" + quote(response);
    if (c.opaque) field += ", opaque=" + quote(*c.opaque);
    if (c.qop_auth) field += std::string(", qop=auth, nc=") + nc_text + ", cnonce=" + quote(cnonce);
    if (c.userhash) field += ", userhash=true";
    return answer{std::move(field), c.nonce, std::move(response)};
}

// The cnonce is 32 lowercase hex digits from 16 random bytes, made before the lock is taken. The
// count goes up on every call, so the first answer after adopt uses 1.
std::optional<answer> session::next(std::string_view user, std::string_view password, std::string_view method,
                                    std::string_view uri) {
    static const char hex[] = "0123456789abcdef";
    std::string cnonce;
    for (char ch : crypto::random_bytes(16)) {
        auto c = static_cast<unsigned char>(ch);
        cnonce += hex[c >> 4];
        cnonce += hex[c & 15];
    }
    std::lock_guard lock(mutex_);
    // A spent count waits for the server's next challenge.
    if (!current_ || nc_ == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return authorization(*current_, user, password, method, uri, ++nc_, cnonce);
}

// A challenge repeating the current nonce keeps the running count, so counts stay increasing. A
// new nonce, or a spent count, restarts from 0.
void session::adopt(challenge c) {
    std::lock_guard lock(mutex_);
    bool same = current_ && current_->nonce == c.nonce && nc_ != std::numeric_limits<std::uint32_t>::max();
    current_ = std::move(c);
    if (!same) nc_ = 0;
}

void session::forget() {
    std::lock_guard lock(mutex_);
    current_.reset();
    nc_ = 0;
}

}  // namespace quorvi::http::digest
