// Reading X.509 certificates.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvi::certificate {

// The not-after time of the first PEM certificate in `pem`, in seconds since
// the Unix epoch (UTC). Throws std::invalid_argument when `pem` holds no
// readable PEM X.509 certificate.
std::int64_t not_after(std::string_view pem);

}  // namespace quorvi::certificate
