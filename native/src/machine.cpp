#include "quorvi/machine.hpp"

#include <openssl/evp.h>
#include <uuid/uuid.h>

#include <stdexcept>

namespace quorvi::machine {

std::uint64_t node_number() {
    uuid_t id;
    uuid_generate_time_safe(id);  // unsafe-but-valid results carry the same node
    std::uint64_t node = 0;
    for (int i = 10; i < 16; ++i) node = (node << 8) | id[i];
    return node;
}

namespace {

std::string digest_hex(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1)
        throw std::runtime_error("digest failed");
    static const char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
        text += hex[out[i] >> 4];
        text += hex[out[i] & 15];
    }
    return text;
}

}  // namespace

std::string sha1_hex(std::string_view data) { return digest_hex(EVP_sha1(), data); }
std::string sha256_hex(std::string_view data) { return digest_hex(EVP_sha256(), data); }
std::string md5_hex(std::string_view data) { return digest_hex(EVP_md5(), data); }

}  // namespace quorvi::machine
