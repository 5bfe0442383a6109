// ASCII case folding, independent of the locale: host names, schemes, DNS
// labels and interface names compare this way, and names made from column
// names take their capitals this way.
#pragma once

#include <string>
#include <string_view>

namespace quorvi::ascii {

constexpr char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr char to_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string lowered(std::string s) {
    for (auto& c : s) c = to_lower(c);
    return s;
}

inline std::string uppered(std::string s) {
    for (auto& c : s) c = to_upper(c);
    return s;
}

constexpr bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (to_lower(a[i]) != to_lower(b[i])) return false;
    }
    return true;
}

constexpr bool istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

}  // namespace quorvi::ascii
