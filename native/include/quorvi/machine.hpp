// Facts about this machine and the digests derived from them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvi::machine {

// The 48-bit hardware node number, from the same source as the host
// interpreter's uuid.getnode() (libuuid's time-based UUID).
std::uint64_t node_number();

// Lower-case hexadecimal digests (FIPS 180-4) of `data`.
std::string sha1_hex(std::string_view data);
std::string sha256_hex(std::string_view data);
// MD5 only where a peer's protocol demands it (HTTP Digest).
std::string md5_hex(std::string_view data);

}  // namespace quorvi::machine
