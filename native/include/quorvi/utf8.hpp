// Text from a peer made fit to hand on: valid UTF-8 whatever bytes came, and
// cut only between characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvi::utf8 {

// `bytes` with each maximal part that is not valid UTF-8 replaced by U+FFFD,
// as the host's own "replace" decoding does it (overlong forms, surrogates
// and code points past U+10FFFF are not valid).
std::string valid(std::string_view bytes);

// The longest start of the valid text `text` that fits in `limit` bytes and
// ends between two characters.
std::string_view prefix(std::string_view text, std::size_t limit);

}  // namespace quorvi::utf8
