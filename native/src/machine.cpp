/*
 * Derives a node number from a time-based UUID and turns digests from the crypto module into
 * lowercase hex text.
 */
#include "quorvi/machine.hpp"

#include <uuid/uuid.h>

#include "quorvi/crypto.hpp"

namespace quorvi::machine {

std::uint64_t node_number() {
    uuid_t id;
    uuid_generate_time_safe(id);  // unsafe-but-valid results carry the same node
    std::uint64_t node = 0;
    // Bytes 10 to 15 of the UUID form its node field, packed here big-endian into the low 48 bits
    // of the result.
    for (int i = 10; i < 16; ++i) node = (node << 8) | id[i];
    return node;
}

namespace {

// Each byte becomes two lowercase digits, high nibble first, so a 32-byte SHA-256 digest yields 64
// characters.
std::string hex(std::string_view raw) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * raw.size());
    for (unsigned char c : raw) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

}  // namespace

std::string sha1_hex(std::string_view data) { return hex(crypto::sha1(data)); }
std::string sha256_hex(std::string_view data) { return hex(crypto::sha256(data)); }
std::string md5_hex(std::string_view data) { return hex(crypto::md5(data)); }

}  // namespace quorvi::machine
