// Raw digests, Base64 and random bytes (OpenSSL). Every digest goes through
// OpenSSL's EVP interface here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvi::crypto {

// Raw digest bytes; lower-case hexadecimal digests are in machine.hpp.
// std::runtime_error when OpenSSL fails.
std::string sha1(std::string_view data);    // 20 raw bytes
std::string sha256(std::string_view data);  // 32 raw bytes
std::string md5(std::string_view data);     // 16 raw bytes (HTTP Digest only)
// RFC 4648 standard alphabet with "=" padding, no line breaks.
std::string base64_encode(std::string_view raw);
// Cryptographically strong; std::runtime_error when the generator fails.
std::string random_bytes(std::size_t n);
// Overwrites `secret` (in a way the compiler keeps) and empties it.
void wipe(std::string& secret) noexcept;

}  // namespace quorvi::crypto
