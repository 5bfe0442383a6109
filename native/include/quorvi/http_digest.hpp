// HTTP Digest access authentication (RFC 7616, and the RFC 2069 form
// without qop): reading WWW-Authenticate challenges and answering them.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvi::http::digest {

// A challenge this client cannot answer. The text names the offered
// algorithms or the fault, never a nonce or any credential.
class error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class algorithm { md5, sha256 };

struct challenge {
    algorithm alg = algorithm::md5;
    std::string algorithm_token;  // as the server wrote it, echoed so; empty when it named none
    std::string realm;
    std::string nonce;
    std::optional<std::string> opaque;
    bool qop_auth = false;  // false: the RFC 2069 form (no qop, nc or cnonce)
    bool stale = false;
    bool userhash = false;
};

// One challenge of a WWW-Authenticate field value as sent: scheme (as
// written) and parameters (names lower-cased, quoted values unescaped).
struct offered {
    std::string scheme;
    std::vector<std::pair<std::string, std::string>> params;
};

// Every challenge of one or several WWW-Authenticate field values. Fields
// that do not follow the grammar are skipped whole.
std::vector<offered> parse_challenges(const std::vector<std::string>& fields);

// The strongest Digest challenge this client can answer (SHA-256 over MD5);
// nullopt when none is a Digest challenge. Throws error when every Digest
// challenge asks for something unknown (algorithm, qop) or lacks realm or nonce.
std::optional<challenge> choose(const std::vector<std::string>& fields);

// The Authorization field value answering `c` for one request, and the
// values of it that must never reach an error text.
struct answer {
    std::string field;
    std::string nonce;
    std::string response;
};
answer authorization(const challenge& c, std::string_view user, std::string_view password,
                     std::string_view method, std::string_view uri, std::uint32_t nc,
                     std::string_view cnonce);

// The Digest state of one server: the challenge in use and its nonce count,
// shared by the requests of one client object (thread-safe).
class session {
public:
    // The field value for the next request; nullopt before any challenge.
    std::optional<answer> next(std::string_view user, std::string_view password, std::string_view method,
                               std::string_view uri);
    // Takes a challenge; a new nonce counts from 1 again, the nonce in use
    // goes on counting (another request may have sent its count already).
    void adopt(challenge c);
    void forget();

private:
    std::mutex mutex_;
    std::optional<challenge> current_;
    std::uint32_t nc_ = 0;
};

}  // namespace quorvi::http::digest
