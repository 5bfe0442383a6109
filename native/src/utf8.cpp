#include "quorvi/utf8.hpp"

namespace quorvi::utf8 {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

bool in(unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; }

// How far a sequence reaches before it fails (its maximal invalid part), or
// its length when valid.
struct reach {
    std::size_t length;
    bool valid;
};

reach scan(std::string_view s) {
    auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {1, true};
    std::size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (in(b0, 0xC2, 0xDF)) {
        need = 1;
    } else if (in(b0, 0xE0, 0xEF)) {
        need = 2;
        if (b0 == 0xE0) low = 0xA0;   // overlong
        if (b0 == 0xED) high = 0x9F;  // surrogates
    } else if (in(b0, 0xF0, 0xF4)) {
        need = 3;
        if (b0 == 0xF0) low = 0x90;   // overlong
        if (b0 == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
        return {1, false};
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= s.size()) return {i, false};
        auto b = static_cast<unsigned char>(s[i]);
        if (i == 1 ? !in(b, low, high) : !in(b, 0x80, 0xBF)) return {i, false};
    }
    return {need + 1, true};
}

}  // namespace

std::string valid(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        reach r = scan(bytes);
        if (r.valid)
            out.append(bytes.substr(0, r.length));
        else
            out.append(replacement);
        bytes.remove_prefix(r.length);
    }
    return out;
}

std::string_view prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    // Back over continuation bytes to the start of the character that does not fit.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace quorvi::utf8
