/*
 * Thin wrappers over OpenSSL for digests, base64, random bytes and wiping secrets. Every result is
 * raw bytes in a std::string, and each OpenSSL failure that the code checks throws runtime_error.
 */
#include "quorvi/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace quorvi::crypto {

namespace {

std::string digest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // One-shot digest; `len` receives its size, e.g. 20 bytes for SHA-1, 32 for SHA-256, 16 for
    // MD5.
    if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1)
        throw std::runtime_error("digest failed");
    return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::string sha1(std::string_view data) { return digest(EVP_sha1(), data); }
std::string sha256(std::string_view data) { return digest(EVP_sha256(), data); }
std::string md5(std::string_view data) { return digest(EVP_md5(), data); }

std::string base64_encode(std::string_view raw) {
    // Every 3 input bytes give 4 output characters, a partial group padded: 5 bytes give 4 * (7 /
    // 3) = 8 characters, and empty input gives an empty string.
    std::string out(4 * ((raw.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("the random generator failed");
    return out;
}

void wipe(std::string& secret) noexcept {
    // OPENSSL_cleanse overwrites the bytes in a way the compiler may not drop, before clear()
    // empties the string.
    OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

}  // namespace quorvi::crypto
