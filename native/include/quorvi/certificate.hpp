// Reading X.509 certificates.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvi::certificate {

// The not-after time of the first PEM certificate in `pem`, in seconds since
// the Unix epoch (UTC). Throws std::invalid_argument when `pem` holds no
// readable PEM X.509 certificate.
std::int64_t not_after(std::string_view pem);

// Whether the first PEM certificate in `pem` names the first one in `ca_pem`
// as its issuer and carries its signature. False when either cannot be read.
bool issued_by(std::string_view pem, std::string_view ca_pem);

// Whether the private key in `key_pem` (PEM) is the one whose public key the
// first PEM certificate in `pem` holds. False when either cannot be read; an
// encrypted key is not decrypted (no pass phrase is asked for).
bool holds_key(std::string_view pem, std::string_view key_pem);

}  // namespace quorvi::certificate
