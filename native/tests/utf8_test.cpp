/*
 * Checks the UTF-8 helpers. valid() must keep well-formed input byte for byte and turn invalid
 * bytes into replacement sequences. prefix() must cut text to a byte budget without splitting a
 * multi-byte character.
 */
#include "quorvi/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace quorvi;

namespace {

// The sequence that each invalid part of the input is expected to become.
const std::string fffd = "\xEF\xBF\xBD";

}  // namespace

// The rows fix how many replacements appear. A sequence cut short becomes one replacement, whether
// it ends the input or is followed by ASCII. An overlong form, a surrogate, a code point past the
// limit, a five-byte form or a byte that never occurs gives one replacement per byte. A NUL byte
// is kept, so the strings are built with explicit lengths.
TEST(Utf8, InvalidPartsBecomeOneReplacementEach) {
    struct row {
        const char* name;
        std::string in, out;
    } rows[] = {
        {"ascii", "plain text", "plain text"},
        {"every length", "\xC3\xA9 \xE4\xB8\x8D \xF0\x9F\x93\xB7", "\xC3\xA9 \xE4\xB8\x8D \xF0\x9F\x93\xB7"},
        {"latin-1", "Op\xE9ration", "Op" + fffd + "ration"},
        {"lone continuation",
         "a\x80\xBF"
         "b",
         "a" + fffd + fffd + "b"},
        {"truncated at the end", "ab\xE4\xB8", "ab" + fffd},
        {"truncated before ascii", "\xF0\x9F\x93 x", fffd + " x"},
        {"overlong", "\xC0\xAF\xE0\x80\xAF", fffd + fffd + fffd + fffd + fffd},
        {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"past U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"five-byte form", "\xF8\x88\x80\x80\x80", fffd + fffd + fffd + fffd + fffd},
        {"bytes never in UTF-8", "\xFE\xFF", fffd + fffd},
        {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& r : rows) {
        // Labels any failure with the row's name, because the loop otherwise reports every row at
        // the same place.
        SCOPED_TRACE(r.name);
        EXPECT_EQ(utf8::valid(r.in), r.out);
    }
}

TEST(Utf8, PrefixEndsBetweenCharacters) {
    const std::string text = "ab\xE4\xB8\x8D\xF0\x9F\x93\xB7";  // 2 + 3 + 4 bytes
    EXPECT_EQ(utf8::prefix(text, 100), text);
    EXPECT_EQ(utf8::prefix(text, 9), text);
    // A budget of 8 ends inside the 4-byte character (bytes 6 to 9). So the cut falls back to byte
    // 5, the end of the 3-byte character, and no partial character is returned.
    EXPECT_EQ(utf8::prefix(text, 8), "ab\xE4\xB8\x8D");
    EXPECT_EQ(utf8::prefix(text, 5), "ab\xE4\xB8\x8D");
    // A budget of 4 ends inside the 3-byte character (bytes 3 to 5), so only the two ASCII bytes
    // survive.
    EXPECT_EQ(utf8::prefix(text, 4), "ab");
    EXPECT_EQ(utf8::prefix(text, 2), "ab");
    EXPECT_EQ(utf8::prefix(text, 0), "");
}
